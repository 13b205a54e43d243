// Modules/_apiprobe/watchers.cpp: the watchers area of _apiprobe. Fixed native callbacks record what
// the runtime tells them about dicts, types, code objects, functions and contexts, so tests can
// compare the recorded events with the changes they made.
#include "apiprobe.h"
#include "internal/context.h"
#include "internal/eval_names.h"
#include "internal/lock.h"
#include "internal/state.h"

namespace {

/// The integer a watcher probe takes (a kind, a slot or a watcher id). The value comes from the
/// caller, so another object is a TypeError rather than a broken assertion; false with the error.
bool intArgument(KvObject *arg, const char *probe, Kv_long *out) noexcept {
    // The type test comes first so that a wrong object gets a message naming the probe and the
    // object's type, and the conversion below only ever sees an int.
    if (!KvLong_Check(arg)) {
        KvErr_Format(KvExc_TypeError, "%s: expected an int, not %T", probe, arg);
        return false;
    }
    *out = KvLong_AsLong(arg);
    // -1 is both a legal value and the error mark, so the pending exception decides. A caller
    // passing -1 gets true with *out == -1; an int too large for Kv_long gets false with the error
    // set.
    return !(*out == -1 && KvErr_Occurred());
}

// ---- dict watchers -------------------------------------------------------------------------

KvObject *g_dict_watch_events = nullptr;
// Guards the one creation of g_dict_watch_events. The list is never created a second time, so the
// code that retires watchers may empty it but must not release it.
_KvOnceFlag g_dict_watch_once = {0};
// Number of dict watchers added and not yet cleared. It is changed and read with atomic
// operations, and it, not the list pointer, tells whether recording is active.
int64_t dict_watcher_count = 0;

// Runs under g_dict_watch_once. A -1 return carries the allocation error back through
// _KvOnceFlag_CallOnce to add_dict_watcher.
int makeDictEventList(void *) noexcept {
    g_dict_watch_events = KvList_New(0);
    return g_dict_watch_events ? 0 : -1;
}

// Takes over the caller's reference to event and releases it whether or not the append works. Null
// is accepted and answered with -1, so callbacks can pass the result of a string constructor
// straight in without testing it.
int appendEvent(KvObject *event) noexcept {
    if (!event) return -1;
    KV_APIPROBE_ASSERT(KvList_Check(g_dict_watch_events));
    int rc = KvList_Append(g_dict_watch_events, event);
    Kv_DECREF(event);
    return rc;
}

// Turns an event into a short string, using only the arguments that the event carries: newValue
// for cases 0 and 1, key for cases 0 to 2, neither for the rest. Adding key a with value 1 records
// "new:a:1", and deleting it afterwards records "del:a".
int dictWatchRecorder(KvDict_WatchEvent event, KvObject *, KvObject *key, KvObject *newValue) noexcept {
    switch (static_cast<int>(event)) {
    case 0: return appendEvent(KvUnicode_FromFormat("new:%S:%S", key, newValue));
    case 1: return appendEvent(KvUnicode_FromFormat("mod:%S:%S", key, newValue));
    case 2: return appendEvent(KvUnicode_FromFormat("del:%S", key));
    case 3: return appendEvent(KvUnicode_FromString("clone"));
    case 4: return appendEvent(KvUnicode_FromString("clear"));
    case 5: return appendEvent(KvUnicode_FromString("dealloc"));
    default: return appendEvent(KvUnicode_FromString("unknown"));
    }
}

// Records the same fixed word for every event, so a test with two watchers on one dict can tell
// from the list which of them ran.
int dictWatchSecond(KvDict_WatchEvent, KvObject *, KvObject *, KvObject *) noexcept {
    return appendEvent(KvUnicode_FromString("second"));
}

// Leaves the event list untouched and returns -1 with an exception set, which lets a test observe
// how the runtime handles a failing callback.
int dictWatchFailing(KvDict_WatchEvent, KvObject *, KvObject *, KvObject *) noexcept {
    KvErr_SetString(KvExc_RuntimeError, "boom!");
    return -1;
}

// Maps kind 2 to the fixed-word callback and kind 1 to the failing one; every other int, negative
// ones included, gets the recorder. The returned id is what the watch, unwatch and clear probes
// expect.
KvObject *add_dict_watcher(KvObject *, KvObject *kind) noexcept {
    Kv_long which;
    if (!intArgument(kind, "add_dict_watcher", &which)) return nullptr;
    KvDictWatcherFn callback = which == 2 ? dictWatchSecond : which == 1 ? dictWatchFailing : dictWatchRecorder;
    int id = KvDict_AddWatcher(callback);
    if (id < 0) return nullptr;
    // The first successful registration creates the shared list; later ones find it already there.
    // It has to exist before a dict is watched, because appendEvent asserts that it is a list.
    if (_KvOnceFlag_CallOnce(&g_dict_watch_once, makeDictEventList, nullptr) < 0) return nullptr;
    __atomic_add_fetch(&dict_watcher_count, 1, __ATOMIC_SEQ_CST);
    return KvLong_FromLong(id);
}

KvObject *clear_dict_watcher(KvObject *, KvObject *id) noexcept {
    Kv_long watcher = KvLong_AsLong(id);
    if (watcher == -1 && KvErr_Occurred()) return nullptr;
    if (KvDict_ClearWatcher(watcher)) return nullptr;
    // The fetch returns the count before the subtraction, so 1 means the last watcher has just
    // gone. The list is then emptied in place, since the once flag would not build another, and a
    // caller still holding it sees it become empty.
    if (__atomic_fetch_sub(&dict_watcher_count, 1, __ATOMIC_SEQ_CST) == 1 && g_dict_watch_events)
        if (KvList_Clear(g_dict_watch_events) < 0) return nullptr;
    Kv_RETURN_NONE;
}

/// The two-argument (watcher id, object) calls shared by the watch and unwatch probes.
template <int (*Call)(int, KvObject *)>
KvObject *watchCall(const char *name, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    // Exactly two arguments are required; name is used only for the error text, which is why each
    // wrapper passes its own.
    if (!_KvArg_CheckPositional(name, nargs, 2, 2)) return nullptr;
    int32_t id = KvLong_AsInt(args[0]);
    if (id == -1 && KvErr_Occurred()) return nullptr;
    // Any non-zero result counts as failure, and the exception set by Call is passed on unchanged.
    if (Call(id, args[1])) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *watch_dict(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return watchCall<KvDict_Watch>("watch_dict", args, nargs);
}
KvObject *unwatch_dict(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return watchCall<KvDict_Unwatch>("unwatch_dict", args, nargs);
}

KvObject *get_dict_watcher_events(KvObject *, KvObject *) noexcept {
    // The count is tested rather than the pointer because the list outlives its watchers: after
    // the last clear it still exists but is no longer offered.
    if (__atomic_load_n(&dict_watcher_count, __ATOMIC_SEQ_CST) < 1) {
        KvErr_SetString(KvExc_RuntimeError, "no watchers active");
        return nullptr;
    }
    // Hands out the live list, not a copy, so events recorded later show up in the object the
    // caller already holds.
    return Kv_NewRef(g_dict_watch_events);
}

// ---- type watchers -------------------------------------------------------------------------

KvObject *g_type_modified_events = nullptr;
// Number of type watchers now registered. g_type_modified_events exists while this is above zero
// and is null at zero, unlike the dict list, which stays allocated.
int type_watcher_count = 0;

// Same ownership rule as appendEvent: the reference to item is consumed on success and on failure,
// and null becomes -1.
int recordType(KvObject *item) noexcept {
    if (!item) return -1;
    KV_APIPROBE_ASSERT(KvList_Check(g_type_modified_events));
    int rc = KvList_Append(g_type_modified_events, item);
    Kv_DECREF(item);
    return rc;
}

// Stores the type object itself, so the event list keeps that type alive until the list is
// released.
int typeWatchObject(KvTypeObject *type) noexcept { return recordType(Kv_NewRef(reinterpret_cast<KvObject *>(type))); }

int typeWatchFailing(KvTypeObject *) noexcept {
    KvErr_SetString(KvExc_RuntimeError, "boom!");
    return -1;
}

// Records the type inside a one-element list. With typeWatchObject active as well, one change to T
// leaves both T and [T] in the events, which tells the two callbacks apart.
int typeWatchWrapped(KvTypeObject *type) noexcept {
    KvObject *list = KvList_New(1);
    if (!list) return -1;
    // The list takes over the reference it is given, hence the new one. The slot must be filled
    // before the list is visible to other code, as KvList_New(1) leaves it empty.
    KvList_SET_ITEM(list, 0, Kv_NewRef(reinterpret_cast<KvObject *>(type)));
    return recordType(list);
}

// Keeps only the name as a string, so this callback does not prolong the life of the type.
int typeWatchName(KvTypeObject *type) noexcept { return recordType(KvUnicode_FromString(type->tp_name)); }

KvObject *add_type_watcher(KvObject *, KvObject *kind) noexcept {
    Kv_long which;
    if (!intArgument(kind, "add_type_watcher", &which)) return nullptr;
    // Kinds 3, 2 and 1 pick the name, wrapped and failing callbacks; any other int picks the one
    // that records the type.
    KvType_WatchCallback callback = which == 3   ? typeWatchName
                                    : which == 2 ? typeWatchWrapped
                                    : which == 1 ? typeWatchFailing
                                                 : typeWatchObject;
    int id = KvType_AddWatcher(callback);
    if (id < 0) return nullptr;
    // The first watcher brings the list into being. The count is raised only after that has
    // worked, so a count above zero implies that the list is there.
    if (type_watcher_count == 0) {
        KV_APIPROBE_ASSERT(g_type_modified_events == NULL);
        g_type_modified_events = KvList_New(0);
        if (!g_type_modified_events) return nullptr;
    }
    type_watcher_count++;
    return KvLong_FromLong(id);
}

KvObject *clear_type_watcher(KvObject *, KvObject *id) noexcept {
    Kv_long watcher = KvLong_AsLong(id);
    if (watcher == -1 && KvErr_Occurred()) return nullptr;
    if (KvType_ClearWatcher(watcher)) return nullptr;
    // The comparison uses the count before the decrement: going from 1 to 0 drops the module's
    // reference. A list handed out earlier stays valid for its holder, and the next first watcher
    // starts a new one.
    if (type_watcher_count-- == 1) {
        KV_APIPROBE_ASSERT(g_type_modified_events != NULL);
        Kv_CLEAR(g_type_modified_events);
    }
    Kv_RETURN_NONE;
}

KvObject *watch_type(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return watchCall<KvType_Watch>("watch_type", args, nargs);
}
KvObject *unwatch_type(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return watchCall<KvType_Unwatch>("unwatch_type", args, nargs);
}

KvObject *get_type_modified_events(KvObject *, KvObject *) noexcept {
    if (!g_type_modified_events) {
        KvErr_SetString(KvExc_RuntimeError, "no watchers active");
        return nullptr;
    }
    return Kv_NewRef(g_type_modified_events);
}

// ---- code watchers -------------------------------------------------------------------------

constexpr int NUM_CODE_WATCHERS = 2;
// One counting watcher's record: the runtime id it was given, or -1 while free, and the events
// seen since it was last registered.
struct CodeSlot {
    int id = -1;
    int created = 0;
    int destroyed = 0;
} codeSlots[NUM_CODE_WATCHERS];

// The callback receives no user data, so the slot is fixed at compile time: each instance of the
// template is a separate function that counts into its own entry of codeSlots.
template <int Slot>
int codeWatchCounter(KvCodeEvent event, KvCodeObj *) noexcept {
    switch (static_cast<int>(event)) {
    case 0: codeSlots[Slot].created++; return 0;
    case 1: codeSlots[Slot].destroyed++; return 0;
    default: return -1;
    }
}

int codeWatchFailing(KvCodeEvent, KvCodeObj *) noexcept {
    KvErr_SetString(KvExc_RuntimeError, "boom!");
    return -1;
}

// Does nothing and succeeds; it serves only to occupy watcher places in fillUp.
int codeWatchNop(KvCodeEvent, KvCodeObj *) noexcept { return 0; }

KvObject *add_code_watcher(KvObject *, KvObject *which) noexcept {
    Kv_long slot;
    if (!intArgument(which, "add_code_watcher", &slot)) return nullptr;
    int id;
    if (slot == 0 || slot == 1) {
        id = KvCode_AddWatcher(slot == 0 ? codeWatchCounter<0> : codeWatchCounter<1>);
        if (id < 0) return nullptr;
        // Registering resets both counters, so a test reads only events from its own watcher and
        // not those of an earlier one.
        codeSlots[slot] = {id, 0, 0};
    } else if (slot == 2) {
        // The failing watcher has no entry in codeSlots. Its id is known only to the caller, and
        // clearing it later changes no counters.
        id = KvCode_AddWatcher(codeWatchFailing);
        if (id < 0) return nullptr;
    } else {
        KvErr_Format(KvExc_ValueError, "invalid watcher %d", static_cast<int>(slot));
        return nullptr;
    }
    return KvLong_FromLong(id);
}

KvObject *clear_code_watcher(KvObject *, KvObject *id) noexcept {
    Kv_long watcher;
    if (!intArgument(id, "clear_code_watcher", &watcher)) return nullptr;
    if (KvCode_ClearWatcher(static_cast<int>(watcher)) < 0) return nullptr;
    // The test for a non-negative id keeps -1 from matching slots that are free. A match returns
    // the slot to its initial state, so its counters read 0 afterwards.
    for (auto &slot : codeSlots)
        if (watcher >= 0 && slot.id == watcher) slot = CodeSlot{};
    Kv_RETURN_NONE;
}

/// The counter slot a probe reads: an index into codeSlots, so one outside it is refused.
bool codeSlotNumber(KvObject *arg, const char *probe, Kv_long *out) noexcept {
    if (!intArgument(arg, probe, out)) return false;
    if (*out < 0 || *out >= NUM_CODE_WATCHERS) {
        KvErr_Format(KvExc_ValueError, "invalid watcher %d", static_cast<int>(*out));
        return false;
    }
    return true;
}

KvObject *get_code_watcher_num_created_events(KvObject *, KvObject *arg) noexcept {
    Kv_long slot;
    if (!codeSlotNumber(arg, "get_code_watcher_num_created_events", &slot)) return nullptr;
    return KvLong_FromLong(codeSlots[slot].created);
}

KvObject *get_code_watcher_num_destroyed_events(KvObject *, KvObject *arg) noexcept {
    Kv_long slot;
    if (!codeSlotNumber(arg, "get_code_watcher_num_destroyed_events", &slot)) return nullptr;
    return KvLong_FromLong(codeSlots[slot].destroyed);
}

/// Registers the no-op callback until the runtime refuses, then clears what it registered, so a
/// test sees the runtime's error for one watcher too many and nothing is left behind.
template <typename Callback>
KvObject *fillUp(int (*add)(Callback), int (*clear)(int), Callback nop, const char *clearText) noexcept {
    // The array size equals the loop bound, so at most nine ids are stored and each successful
    // registration has a place.
    int ids[9];
    int count = 0;
    for (; count < 9; count++) {
        int id = add(nop);
        if (id < 0) break;
        ids[count] = id;
    }
    // Takes the refusal off the thread before cleaning up, so that the clear calls do not run with
    // an exception already pending.
    KvObject *raised = KvErr_GetRaisedException();
    for (int i = 0; i < count; i++) {
        // A failing clear is reported as unraisable rather than raised, which keeps it from
        // replacing the registration error held in raised; the remaining ids are then left alone.
        if (clear(ids[i]) < 0) {
            KvErr_FormatUnraisable(clearText);
            break;
        }
    }
    // The expected outcome: registration was refused and the test gets exactly that exception. If
    // all nine registrations succeed there is nothing to raise, and None is returned.
    if (raised) {
        KvErr_SetRaisedException(raised);
        return nullptr;
    }
    if (KvErr_Occurred()) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *allocate_too_many_code_watchers(KvObject *, KvObject *) noexcept {
    return fillUp<KvCode_WatchCallback>(KvCode_AddWatcher, KvCode_ClearWatcher, codeWatchNop,
                                        "Exception ignored while clearing code watcher");
}

// ---- function watchers ---------------------------------------------------------------------

struct FuncSlot {
    // A slot is free while id is -1. The callable is a strong reference, held from registration
    // until clear_func_watcher.
    int id = -1;
    KvObject *callable = nullptr;
} funcSlots[2];

// Calls the slot's Python function with three arguments: the event number, the watched function
// (or its id for event 1) and the new value, with None where the runtime passed null. The result
// is dropped; an exception becomes -1.
int forwardFuncEvent(int slot, KvFunction_WatchEvent event, KvFunctionObj *func, KvObject *newValue) noexcept {
    KvObject *eventNumber = KvLong_FromLong(static_cast<Kv_long>(event));
    if (!eventNumber) return -1;
    KvObject *value = newValue ? Kv_NewRef(newValue) : Kv_NewRef(Kv_None);
    KvObject *funcArg;
    if (static_cast<int>(event) == 1) {
        // The function is being destroyed: the callable gets its identity, never the object.
        KvObject *idName = KvUnicode_FromString("id");
        // The id is computed by calling the builtin of that name. A failure in any of these steps
        // leaves funcArg null, and the one check below then releases what is owned so far.
        KvObject *idFunc = idName ? KvObject_GetItem(KvEval_GetBuiltins(), idName) : nullptr;
        Kv_XDECREF(idName);
        KvObject *funcObj = reinterpret_cast<KvObject *>(func);
        funcArg = idFunc ? KvObject_Vectorcall(idFunc, &funcObj, 1, nullptr) : nullptr;
        Kv_XDECREF(idFunc);
        if (!funcArg) {
            Kv_DECREF(eventNumber);
            Kv_DECREF(value);
            return -1;
        }
    } else {
        funcArg = Kv_NewRef(reinterpret_cast<KvObject *>(func));
    }
    KvObject *stack[3] = {eventNumber, funcArg, value};
    KvObject *result = KvObject_Vectorcall(funcSlots[slot].callable, stack, 3, nullptr);
    Kv_DECREF(eventNumber);
    Kv_DECREF(funcArg);
    Kv_DECREF(value);
    if (!result) return -1;
    Kv_DECREF(result);
    return 0;
}

// Supplies the slot number that the runtime's callback signature has no room for.
template <int Slot>
int funcWatchForward(KvFunction_WatchEvent event, KvFunctionObj *func, KvObject *newValue) noexcept {
    return forwardFuncEvent(Slot, event, func, newValue);
}

int funcWatchNop(KvFunction_WatchEvent, KvFunctionObj *, KvObject *) noexcept { return 0; }

KvObject *add_func_watcher(KvObject *, KvObject *func) noexcept {
    if (!KvFunction_Check(func)) {
        KvErr_SetString(KvExc_TypeError, "'func' must be a function");
        return nullptr;
    }
    // Takes the lowest free slot. There is one template instance for each of the two slots, so a
    // third watcher is refused here before the runtime is asked.
    int slot = funcSlots[0].id == -1 ? 0 : funcSlots[1].id == -1 ? 1 : -1;
    if (slot < 0) {
        KvErr_SetString(KvExc_RuntimeError, "no free test watchers");
        return nullptr;
    }
    // The result goes straight into the slot: a failing call that returns -1 leaves it marked
    // free, and the callable is stored only after success.
    funcSlots[slot].id = KvFunction_AddWatcher(slot == 0 ? funcWatchForward<0> : funcWatchForward<1>);
    if (funcSlots[slot].id < 0) return nullptr;
    funcSlots[slot].callable = Kv_NewRef(func);
    return KvLong_FromLong(funcSlots[slot].id);
}

KvObject *clear_func_watcher(KvObject *, KvObject *id) noexcept {
    Kv_long watcher = KvLong_AsLong(id);
    if (watcher == -1 && KvErr_Occurred()) return nullptr;
    if (KvFunction_ClearWatcher(watcher) < 0) return nullptr;
    FuncSlot *found = nullptr;
    // Finds the slot by runtime id, so the id must be one that add_func_watcher returned and that
    // has not been cleared since.
    for (auto &slot : funcSlots)
        if (slot.id == watcher) found = &slot;
    KV_APIPROBE_ASSERT(found != NULL);
    Kv_CLEAR(found->callable);
    // Makes the slot available to add_func_watcher again; the callable has already been released.
    found->id = -1;
    Kv_RETURN_NONE;
}

// Adapts a C setter taking (function, value) to a two-argument probe, so tests can change a
// function through the C API instead of by attribute assignment.
template <int (*Set)(KvObject *, KvObject *)>
KvObject *setViaCapi(const char *name, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional(name, nargs, 2, 2)) return nullptr;
    if (Set(args[0], args[1]) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *set_func_defaults_via_capi(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return setViaCapi<KvFunction_SetDefaults>("set_func_defaults_via_capi", args, nargs);
}
KvObject *set_func_kwdefaults_via_capi(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return setViaCapi<KvFunction_SetKwDefaults>("set_func_kwdefaults_via_capi", args, nargs);
}

KvObject *allocate_too_many_func_watchers(KvObject *, KvObject *) noexcept {
    return fillUp<KvFunction_WatchCallback>(KvFunction_AddWatcher, KvFunction_ClearWatcher, funcWatchNop,
                                            "Exception ignored while clearing function watcher");
}

// ---- context watchers ----------------------------------------------------------------------

struct ContextSlot {
    // A recording watcher's id, -1 while free, and the list of contexts it has been told about,
    // null while no recording is active.
    int id = -1;
    KvObject *switches = nullptr;
} contextSlots[2];

template <int Slot>
int contextWatchRecorder(KvContextEvent event, KvObject *ctx) noexcept {
    // Only event 1 is recorded; other event numbers are answered with -1.
    if (static_cast<int>(event) != 1) return -1;
    // The runtime may call back before add_context_watcher has built the list, so null is
    // tolerated. No context is recorded as None, and a failed append is cleared so that recording
    // never makes the callback fail.
    if (contextSlots[Slot].switches) {
        if (KvList_Append(contextSlots[Slot].switches, ctx ? ctx : Kv_None) < 0) KvErr_Clear();
    }
    return 0;
}

int contextWatchFailing(KvContextEvent, KvObject *) noexcept {
    KvErr_SetString(KvExc_RuntimeError, "boom!");
    return -1;
}

int contextWatchNop(KvContextEvent, KvObject *) noexcept { return 0; }

KvObject *add_context_watcher(KvObject *, KvObject *which) noexcept {
    Kv_long slot;
    if (!intArgument(which, "add_context_watcher", &slot)) return nullptr;
    if (slot < 0 || slot > 2) {
        KvErr_Format(KvExc_ValueError, "invalid watcher %d", static_cast<int>(slot));
        return nullptr;
    }
    KvContext_WatchCallback callback =
        slot == 0 ? contextWatchRecorder<0> : slot == 1 ? contextWatchRecorder<1> : contextWatchFailing;
    int id = KvContext_AddWatcher(callback);
    if (id < 0) return nullptr;
    // Slots 0 and 1 record. Slot 2 is the failing callback, which keeps no state here and is known
    // only by the returned id.
    if (slot < 2) {
        contextSlots[slot].id = id;
        // Replaces a list left from an earlier registration, so each new watcher starts with an
        // empty record.
        Kv_XSETREF(contextSlots[slot].switches, KvList_New(0));
        if (!contextSlots[slot].switches) return nullptr;
    }
    return KvLong_FromLong(id);
}

KvObject *clear_context_watcher(KvObject *, KvObject *id) noexcept {
    Kv_long watcher;
    if (!intArgument(id, "clear_context_watcher", &watcher)) return nullptr;
    if (KvContext_ClearWatcher(static_cast<int>(watcher)) < 0) return nullptr;
    for (auto &slot : contextSlots) {
        if (watcher >= 0 && slot.id == watcher) {
            slot.id = -1;
            Kv_CLEAR(slot.switches);
        }
    }
    Kv_RETURN_NONE;
}

KvObject *clear_context_stack(KvObject *, KvObject *) noexcept {
    KvThreadState *tstate = KvThreadState_Get();
    if (!tstate->context) Kv_RETURN_NONE;
    // A previous context means at least one entered context has not been exited. Dropping the
    // current one would then break the chain that its exit needs, so only the base context may be
    // cleared.
    if (reinterpret_cast<KvContextObject *>(tstate->context)->ctx_prev) {
        KvErr_SetString(KvExc_RuntimeError, "must first exit all non-base contexts");
        return nullptr;
    }
    Kv_CLEAR(tstate->context);
    Kv_RETURN_NONE;
}

KvObject *get_context_switches(KvObject *, KvObject *which) noexcept {
    Kv_long slot;
    if (!intArgument(which, "get_context_switches", &slot)) return nullptr;
    if (slot < 0 || slot > 1) {
        KvErr_Format(KvExc_ValueError, "invalid watcher %d", static_cast<int>(slot));
        return nullptr;
    }
    // Before registration and after clearing, the answer is a fresh empty list rather than an
    // error. While a watcher is active the caller gets the live list.
    if (!contextSlots[slot].switches) return KvList_New(0);
    return Kv_NewRef(contextSlots[slot].switches);
}

KvObject *allocate_too_many_context_watchers(KvObject *, KvObject *) noexcept {
    return fillUp<KvContext_WatchCallback>(KvContext_AddWatcher, KvContext_ClearWatcher, contextWatchNop,
                                           "Exception ignored while clearing context watcher");
}

// The flag in each row has to match the function's parameters, since KV_CFUNC erases the type:
// ONEARG passes one object, ZEROARGS leaves the second parameter unused, VECTOR passes an array
// and a count. The all-null row ends the table.
KvMethodEntry watcherMethods[] = {
    {"add_dict_watcher", KV_CFUNC(add_dict_watcher), METH_ONEARG, nullptr},
    {"clear_dict_watcher", KV_CFUNC(clear_dict_watcher), METH_ONEARG, nullptr},
    {"watch_dict", KV_CFUNC(watch_dict), METH_VECTOR, "watch_dict($module, watcher_id, dict, /)\n--\n\n"},
    {"unwatch_dict", KV_CFUNC(unwatch_dict), METH_VECTOR, "unwatch_dict($module, watcher_id, dict, /)\n--\n\n"},
    {"get_dict_watcher_events", KV_CFUNC(get_dict_watcher_events), METH_ZEROARGS, nullptr},
    {"add_type_watcher", KV_CFUNC(add_type_watcher), METH_ONEARG, nullptr},
    {"clear_type_watcher", KV_CFUNC(clear_type_watcher), METH_ONEARG, nullptr},
    {"watch_type", KV_CFUNC(watch_type), METH_VECTOR, "watch_type($module, watcher_id, type, /)\n--\n\n"},
    {"unwatch_type", KV_CFUNC(unwatch_type), METH_VECTOR, "unwatch_type($module, watcher_id, type, /)\n--\n\n"},
    {"get_type_modified_events", KV_CFUNC(get_type_modified_events), METH_ZEROARGS, nullptr},
    {"add_code_watcher", KV_CFUNC(add_code_watcher), METH_ONEARG, nullptr},
    {"clear_code_watcher", KV_CFUNC(clear_code_watcher), METH_ONEARG, nullptr},
    {"get_code_watcher_num_created_events", KV_CFUNC(get_code_watcher_num_created_events), METH_ONEARG, nullptr},
    {"get_code_watcher_num_destroyed_events", KV_CFUNC(get_code_watcher_num_destroyed_events), METH_ONEARG,
     nullptr},
    {"allocate_too_many_code_watchers", KV_CFUNC(allocate_too_many_code_watchers), METH_ZEROARGS, nullptr},
    {"add_func_watcher", KV_CFUNC(add_func_watcher), METH_ONEARG, nullptr},
    {"clear_func_watcher", KV_CFUNC(clear_func_watcher), METH_ONEARG, nullptr},
    {"set_func_defaults_via_capi", KV_CFUNC(set_func_defaults_via_capi), METH_VECTOR,
     "set_func_defaults_via_capi($module, func, defaults, /)\n--\n\n"},
    {"set_func_kwdefaults_via_capi", KV_CFUNC(set_func_kwdefaults_via_capi), METH_VECTOR,
     "set_func_kwdefaults_via_capi($module, func, defaults, /)\n--\n\n"},
    {"allocate_too_many_func_watchers", KV_CFUNC(allocate_too_many_func_watchers), METH_ZEROARGS, nullptr},
    {"add_context_watcher", KV_CFUNC(add_context_watcher), METH_ONEARG, nullptr},
    {"clear_context_watcher", KV_CFUNC(clear_context_watcher), METH_ONEARG, nullptr},
    {"clear_context_stack", KV_CFUNC(clear_context_stack), METH_ZEROARGS, nullptr},
    {"get_context_switches", KV_CFUNC(get_context_switches), METH_ONEARG, nullptr},
    {"allocate_too_many_context_watchers", KV_CFUNC(allocate_too_many_context_watchers), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_watchers(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, watcherMethods) < 0) return -1;
    static const struct {
        const char *name;
        Kv_long value;
    } events[] = {{"KVFUNC_EVENT_CREATE", 0},          {"KVFUNC_EVENT_DESTROY", 1},
                  {"KVFUNC_EVENT_MODIFY_CODE", 2},     {"KVFUNC_EVENT_MODIFY_DEFAULTS", 3},
                  {"KVFUNC_EVENT_MODIFY_KWDEFAULTS", 4}, {"KVFUNC_EVENT_MODIFY_QUALNAME", 5}};
    // The numbers are the ones forwardFuncEvent passes to the callable, so tests can compare by
    // name. The new int is not released here: KvModule_Add is relied on to take it over.
    for (auto &event : events)
        if (KvModule_Add(m, event.name, KvLong_FromLong(event.value))) return -1;
    return 0;
}
