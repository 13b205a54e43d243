// Modules/_lsprof/lsprof_module.cpp: the `_lsprof` module: `Profiler`, which registers its five
// callbacks for nine events of sys.monitoring under the profiler's tool id, and hands out
// its statistics as `profiler_entry` records with `profiler_subentry` records per callee.

#include "lsprof_internal.h"

#include "internal/ref.h"

namespace kv::lsprof {
namespace {

// Strong references to the three types that lsprofExec creates. Keeping them per module rather
// than in static variables gives each interpreter its own set; lsprofClear releases them.
struct ModuleState {
    KvTypeObject *profiler_type;
    KvTypeObject *entry_type;
    KvTypeObject *subentry_type;
};

// One fixed id for all profilers, so two of them cannot record at the same time: enable has to
// claim the id before it registers anything.
constexpr int32_t kProfilerToolId = 2;
constexpr const char *kToolName = "cProfile";

// The events the profiler listens to and the method each one calls, in registration order.
struct EventCallback {
    // A bit position, not a mask: calls to sys.monitoring pass 1 << event, so 14 becomes 16384.
    int32_t event;
    const char *method;
};
// The first three rows open a call and the next three close one. A resume opens a call just as a
// start does and a yield closes it, so time spent suspended is not charged: a generator that
// yields twice and then returns counts as three calls. The last three rows do the same for
// built-ins.
constexpr EventCallback kEventCallbacks[] = {
    {0, "_kvstart_callback"},   // KV_START
    {1, "_kvstart_callback"},   // KV_RESUME
    {14, "_kvthrow_callback"},  // KV_THROW
    {2, "_kvreturn_callback"},  // KV_RETURN
    {3, "_kvreturn_callback"},  // KV_YIELD
    {13, "_kvreturn_callback"}, // KV_UNWIND
    {4, "_ccall_callback"},     // CALL
    {16, "_creturn_callback"},  // C_RETURN
    {17, "_creturn_callback"},  // C_RAISE
};

// The unpacker returns either the caller's own array, which ends after nargs items, or the zeroed
// buffer, where an omitted argument stays null. Comparing the pointers tells which one it is, so
// that argv[i] is not read past the end of the caller's array.
KvObject *argAt(KvObject *const *argv, KvObject *const *args, Kv_ssize_t nargs, int i) noexcept {
    return argv != args || i < nargs ? argv[i] : nullptr;
}

/// Sets or clears `flag` from the truth of `arg` (absent: set). 0, or -1 with the error set.
int truthArg(KvObject *arg, bool *out) noexcept {
    // Both recording options default to true, in the constructor as well as in enable.
    if (arg == nullptr) {
        *out = true;
        return 0;
    }
    // The truth test may run the argument's own code and raise, hence the third outcome below
    // zero.
    int truth = KvObject_IsTrue(arg);
    if (truth < 0) return -1;
    *out = truth != 0;
    return 0;
}

// Replaces both option bits and leaves kEnabled and kOutOfMemory as they were. With flags 0x3,
// subcalls false and builtins true, the mask leaves 0x1 and the result is 0x5.
void setRecordingFlags(ProfilerRecord *p, bool subcalls, bool builtins) noexcept {
    p->flags = (p->flags & ~(kSubcalls | kBuiltins)) | (subcalls ? kSubcalls : 0u) | (builtins ? kBuiltins : 0u);
}

// Raises the allocation failure that the recording code could only note in a flag, since callbacks
// do not raise for it. Returns null so that a method can return the result directly.
KvObject *failWithPendingMemoryError(ProfilerRecord *p) noexcept {
    // Cleared before raising, so the failure is reported once and the next getstats delivers what
    // was recorded in spite of it.
    p->flags &= ~kOutOfMemory;
    KvErr_SetString(KvExc_MemoryError, "memory was exhausted while profiling");
    return nullptr;
}

// Sets the error and returns true while the external timer is being called. profEnter and profStop
// still use their call record after the timer returns, so a timer that cleared or disabled the
// profiler would free that record under them.
bool refuseInTimer(ProfilerRecord *p, const char *what) noexcept {
    if (p->timer_depth <= 0) return false;
    KvErr_Format(KvExc_RuntimeError, "cannot %s profiler in external timer", what);
    return true;
}

/// Hands every event back: removes the nine callbacks, switches the tool's events off and
/// frees the tool id. 0, or -1 with the error of the first call that failed. Runs Kavrel code.
int unregisterCallbacks(ProfilerRecord *p) noexcept {
    // Looked up at each use instead of being kept in the profiler, so there is no further
    // reference to own or to visit.
    Ref monitoring{KvSys_GetAttrString("monitoring")};
    if (!monitoring) return -1;
    for (const EventCallback &c : kEventCallbacks) {
        // Registering None removes the callback, and with it the bound method through which
        // sys.monitoring keeps the profiler alive. The caller must therefore hold its own
        // reference or, as in profilerDealloc, already be destroying the object.
        Ref r{KvObject_CallMethod(monitoring.get(), "register_callback", "iiO", p->tool_id, 1 << c.event, Kv_None)};
        if (!r) return -1;
    }
    Ref events{KvObject_CallMethod(monitoring.get(), "set_events", "ii", p->tool_id, 0)};
    if (!events) return -1;
    // Last, because the calls above still act under this tool id.
    Ref freed{KvObject_CallMethod(monitoring.get(), "free_tool_id", "i", p->tool_id)};
    return freed ? 0 : -1;
}

// ---- the monitoring callbacks ----

KvObject *kvstartCallback(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("_kvstart_callback", nargs, 2, 2)) return nullptr;
    // The code object's address serves as the key. The function's record owns a reference to the
    // code object, so the address cannot pass to another one while the record exists.
    profEnter(asProfiler(self), reinterpret_cast<uintptr_t>(args[0]), args[0]);
    Kv_RETURN_NONE;
}

// Throwing an exception into a suspended generator makes it run again, so this opens a call
// exactly as a start or resume does. The exception itself is not used.
KvObject *kvthrowCallback(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("_kvthrow_callback", nargs, 3, 3)) return nullptr;
    profEnter(asProfiler(self), reinterpret_cast<uintptr_t>(args[0]), args[0]);
    Kv_RETURN_NONE;
}

KvObject *kvreturnCallback(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("_kvreturn_callback", nargs, 3, 3)) return nullptr;
    // A return, a yield and an unwind are charged alike; the third argument, a value or an
    // exception, plays no part.
    profLeave(asProfiler(self), reinterpret_cast<uintptr_t>(args[0]));
    Kv_RETURN_NONE;
}

/// Key of a built-in: its method entry, shared by every bound copy of the function.
uintptr_t builtinKey(KvObject *cfunc) noexcept {
    // The object's own address would not do: profBuiltinBehind may bind a method descriptor afresh
    // for each event, so the call and its return can see two different objects. Both lead to the
    // same method entry and so to the same statistics.
    return reinterpret_cast<uintptr_t>(reinterpret_cast<KvCFunctionObject *>(cfunc)->m_ml);
}

// The events arrive even when built-ins are not recorded, so the option is tested here. args[0] is
// the calling code and is not used; args[2] and args[3] are the callable and its first argument,
// or MISSING.
KvObject *ccallCallback(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("_ccall_callback", nargs, 4, 4)) return nullptr;
    ProfilerRecord *p = asProfiler(self);
    if (p->flags & kBuiltins) {
        // Null for functions written in Kavrel, which are recorded through their start event;
        // entering them here as well would count them twice.
        if (Ref cfunc{profBuiltinBehind(args[2], args[3], p->missing)})
            profEnter(p, builtinKey(cfunc.get()), cfunc.get());
    }
    Kv_RETURN_NONE;
}

KvObject *creturnCallback(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("_creturn_callback", nargs, 4, 4)) return nullptr;
    ProfilerRecord *p = asProfiler(self);
    if (p->flags & kBuiltins) {
        // Resolves the function from the same arguments and under the same option as
        // ccallCallback, so that a recorded call gets its matching leave. A return and a raised
        // exception both end here.
        if (Ref cfunc{profBuiltinBehind(args[2], args[3], p->missing)}) profLeave(p, builtinKey(cfunc.get()));
    }
    Kv_RETURN_NONE;
}

// ---- methods ----

/// Registers the nine callbacks and switches their events on. 0, or -1 with the error set.
int registerCallbacks(KvObject *self, ProfilerRecord *p, KvObject *monitoring) noexcept {
    // Collects the bits of the registered events; for the table above the sum is 221215.
    int32_t mask = 0;
    for (const EventCallback &c : kEventCallbacks) {
        // Looked up on the object, so that a subclass may replace a callback.
        Ref method{KvObject_GetAttrString(self, c.method)};
        if (!method) return -1;
        // The bound method holds a reference to the profiler, so an enabled profiler stays alive
        // even if the program drops its last own reference.
        Ref r{KvObject_CallMethod(monitoring, "register_callback", "iiO", p->tool_id, 1 << c.event, method.get())};
        if (!r) return -1;
        mask |= 1 << c.event;
    }
    // Events are switched on in one step after all callbacks are in place. A failure earlier in
    // the loop therefore leaves none of them on.
    Ref events{KvObject_CallMethod(monitoring, "set_events", "ii", p->tool_id, mask)};
    return events ? 0 : -1;
}

KvObject *profilerEnable(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"subcalls", "builtins", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "enable", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    // Both arguments are optional and may be given by position or by keyword.
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 2, 0, 0, buf);
    if (!argv) return nullptr;
    bool subcalls, builtins;
    if (truthArg(argAt(argv, args, nargs, 0), &subcalls) < 0 || truthArg(argAt(argv, args, nargs, 1), &builtins) < 0)
        return nullptr;
    ProfilerRecord *p = asProfiler(self);
    // Set before any event can fire, because the callbacks read these bits at each event.
    setRecordingFlags(p, subcalls, builtins);
    Ref monitoring{KvSys_GetAttrString("monitoring")};
    if (!monitoring) return nullptr;
    // Fails while another tool holds the id; nothing has been registered at that point, so there
    // is nothing to undo.
    Ref claimed{KvObject_CallMethod(monitoring.get(), "use_tool_id", "is", p->tool_id, kToolName)};
    if (!claimed) return nullptr;
    if (registerCallbacks(self, p, monitoring.get()) < 0) {
        // Give the tool back with whatever was registered: a tool left claimed by a profiler
        // that is not enabled could never be freed by disable, and no profiler could start.
        KvObject *error = KvErr_GetRaisedException();
        Ref freed{KvObject_CallMethod(monitoring.get(), "free_tool_id", "i", p->tool_id)};
        if (!freed) KvErr_Clear();
        // The caller sees why registration failed, even when freeing the id failed as well.
        KvErr_SetRaisedException(error);
        return nullptr;
    }
    // Set only once everything has succeeded: disable and the destructor take this bit to mean
    // that there are callbacks and a tool id to give back.
    p->flags |= kEnabled;
    Kv_RETURN_NONE;
}

// Does nothing but report a pending allocation failure when the profiler is not enabled, so
// calling it twice is harmless.
KvObject *profilerDisable(KvObject *self, KvObject *) noexcept {
    ProfilerRecord *p = asProfiler(self);
    if (refuseInTimer(p, "disable")) return nullptr;
    if (p->flags & kEnabled) {
        // On failure kEnabled stays set and the open calls stay open, so disable can be called
        // again.
        if (unregisterCallbacks(p) < 0) return nullptr;
        p->flags &= ~kEnabled;
        // After the events are off, since reading the timer may run Kavrel code. Each closed call
        // adds its time to its caller: with main opened at 100, f inside it at 140 and clock
        // readings of 200 and 210, f gets 60, and main gets a total of 110, of which 50 is inline.
        profCloseOpenCalls(p);
    }
    // Checked last, so that the profiler is already off when the error is raised.
    if (p->flags & kOutOfMemory) return failWithPendingMemoryError(p);
    Kv_RETURN_NONE;
}

KvObject *profilerClear(KvObject *self, KvObject *) noexcept {
    ProfilerRecord *p = asProfiler(self);
    if (refuseInTimer(p, "clear")) return nullptr;
    // Also drops the open calls, and is allowed while enabled: when a function entered before the
    // clear returns with no open call left, profLeave ignores it.
    profFreeAll(p);
    Kv_RETURN_NONE;
}

// getstats: the records are walked in key order and built without running Kavrel code
// (the struct-sequence types are the module's own), so the trees cannot change meanwhile.
struct StatsWalk {
    // The record type to build, profiler_entry or profiler_subentry.
    KvTypeObject *type;
    // Seconds per recorded unit: with 1e-9 a recorded 2500000 is reported as 0.0025.
    double factor;
    KvObject *list;  // borrowed
};

// Appends one callee's record to the caller's list. A function nested three deep in itself appears
// under itself with 2 calls, 1 of them recursive, because the outermost call came from elsewhere.
int appendSubentry(RotNode *node, void *arg) noexcept {
    auto *sub = reinterpret_cast<CallerStatsRecord *>(node);
    auto *walk = static_cast<StatsWalk *>(arg);
    // The key is the address of the callee's own record, as profEnter stored it. It stays valid
    // because function records are freed all together, along with the caller records that point to
    // them.
    auto *callee = reinterpret_cast<FunctionStatsRecord *>(sub->node.key);
    // The doubled parentheses pass one tuple as the single argument; with one pair the type would
    // be called with five separate arguments.
    Ref record{KvObject_CallFunction(reinterpret_cast<KvObject *>(walk->type), "((OLLdd))", callee->user_obj,
                                     static_cast<long long>(sub->call_count),
                                     static_cast<long long>(sub->rec_call_count), sub->total_time * walk->factor,
                                     sub->inline_time * walk->factor)};
    return record && KvList_Append(walk->list, record.get()) == 0 ? 0 : -1;
}

// What appendEntry needs beyond the walk itself: the type of the nested records, which it passes
// on with the same factor.
struct EntryWalk {
    StatsWalk entries;
    KvTypeObject *subentry_type;
};

// Appends one function's record, with the list of its callees nested inside. A function that
// recursed three deep shows 3 calls, 2 of them recursive, and a total time taken from the
// outermost call alone.
int appendEntry(RotNode *node, void *arg) noexcept {
    auto *entry = reinterpret_cast<FunctionStatsRecord *>(node);
    auto *walk = static_cast<EntryWalk *>(arg);
    if (entry->call_count == 0) return 0;  // entered but not returned yet
    Ref calls = Ref::borrow(Kv_None);
    if (entry->callees != nullptr) {
        // Created only when there are callee records, so None stands both for recording without
        // subcalls and for a function that made no recorded calls.
        calls.reset(KvList_New(0));
        if (!calls) return -1;
        StatsWalk subWalk{walk->subentry_type, walk->entries.factor, calls.get()};
        if (RotTree_Walk(entry->callees, appendSubentry, &subWalk) != 0) return -1;
    }
    double factor = walk->entries.factor;
    Ref record{KvObject_CallFunction(reinterpret_cast<KvObject *>(walk->entries.type), "((OLLddO))", entry->user_obj,
                                     static_cast<long long>(entry->call_count),
                                     static_cast<long long>(entry->rec_call_count), entry->total_time * factor,
                                     entry->inline_time * factor, calls.get())};
    return record && KvList_Append(walk->entries.list, record.get()) == 0 ? 0 : -1;
}

// Receives the class that defines the method, not the type of self: the module state hangs on that
// class and would not be found directly on a subclass.
KvObject *profilerGetstats(KvObject *self, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs,
                           KvObject *kwnames) noexcept {
    // This calling convention passes arguments through unchecked, so they are refused here; an
    // empty tuple of keyword names is accepted.
    if (nargs != 0 || (kwnames != nullptr && KvTuple_GET_SIZE(kwnames) != 0)) {
        KvErr_SetString(KvExc_TypeError, "getstats() takes no arguments");
        return nullptr;
    }
    ProfilerRecord *p = asProfiler(self);
    if (p->flags & kOutOfMemory) return failWithPendingMemoryError(p);
    auto *st = static_cast<ModuleState *>(KvType_GetModuleState(cls));
    if (st == nullptr) return nullptr;
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    // Times are nanoseconds unless an external timer was given a unit. Any unit other than
    // zero scales the report, even one (negative or NaN) under which the readings were
    // taken as seconds.
    double factor = (p->timer != nullptr && p->timer_unit != 0.0) ? p->timer_unit : 1e-9;
    EntryWalk walk{{st->entry_type, factor, list.get()}, st->subentry_type};
    // A failed append ends up here as a nonzero result with its error set, and the partly filled
    // list is released.
    if (RotTree_Walk(p->entries, appendEntry, &walk) != 0) return nullptr;
    return list.release();
}

// ---- the type ----

int profilerInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"timer", "timeunit", "subcalls", "builtins", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "Profiler", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    ProfilerRecord *p = asProfiler(self);
    // Checked first because __init__ can be called again on a live profiler. Such a call replaces
    // the timer and the options but keeps the recorded statistics.
    if (refuseInTimer(p, "initialize")) return -1;
    KvObject *buf[4] = {};
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    KvObject *const *items = KvTuple_ITEMS(args);
    KvObject *const *argv = _KvArg_UnpackKeywords(items, nargs, kwargs, nullptr, &parser, 0, 4, 0, 0, buf);
    if (!argv) return -1;
    KvObject *timer = argAt(argv, items, nargs, 0);
    double timeunit = 0.0;
    if (KvObject *unit = argAt(argv, items, nargs, 1)) {
        timeunit = KvFloat_CheckExact(unit) ? KvFloat_AS_DOUBLE(unit) : KvFloat_AsDouble(unit);
        // -1.0 is also a valid unit, so only a pending error marks a failed conversion.
        if (timeunit == -1.0 && KvErr_Occurred()) return -1;
    }
    bool subcalls, builtins;
    if (truthArg(argAt(argv, items, nargs, 2), &subcalls) < 0 || truthArg(argAt(argv, items, nargs, 3), &builtins) < 0)
        return -1;
    // The profiler is changed only from here on, after all arguments have been converted, so a bad
    // argument leaves it as it was.
    setRecordingFlags(p, subcalls, builtins);
    p->timer_unit = timeunit;
    // Only an omitted timer selects the built-in clock; a given one, None too, is called.
    Kv_XSETREF(p->timer, Kv_XNewRef(timer));
    p->tool_id = kProfilerToolId;
    Ref monitoring{KvSys_GetAttrString("monitoring")};
    if (!monitoring) return -1;
    // Kept for the identity test in profBuiltinBehind, which would otherwise have to look it up at
    // each call of a built-in.
    KvObject *missing = KvObject_GetAttrString(monitoring.get(), "MISSING");
    Kv_XSETREF(p->missing, missing);
    return missing ? 0 : -1;
}

int profilerTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    ProfilerRecord *p = asProfiler(self);
    // An instance of a heap type owns a reference to its type, so the collector has to be told
    // about it.
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(p->timer);
    Kv_VISIT(p->missing);
    return 0;
}

// Breaks a cycle through the timer (a closure or bound method that refers to the profiler).
int profilerClearRefs(KvObject *self) noexcept {
    ProfilerRecord *p = asProfiler(self);
    // Leaves null, after which the clock falls back to the built-in one.
    Kv_CLEAR(p->timer);
    Kv_CLEAR(p->missing);
    return 0;
}

// Takes the profiler apart in a fixed order: events first, since that step needs the tool id and
// runs Kavrel code, then the timer, the records and the memory itself.
void profilerDealloc(KvObject *self) noexcept {
    ProfilerRecord *p = asProfiler(self);
    KvTypeObject *type = KV_TYPE(self);
    // Before any field is released, so that a collection started by the code below does not visit
    // a half-destroyed object.
    KvObject_GC_UnTrack(self);
    if (p->flags & kEnabled) {
        // Still enabled, so sys.monitoring no longer holds our callbacks (someone cleared the
        // tool): give the tool id and its events back, or the next profiler cannot start.
        KvObject *pending = KvErr_GetRaisedException();
        if (unregisterCallbacks(p) < 0) KvErr_FormatUnraisable("Exception ignored while destroying _lsprof profiler");
        KvErr_SetRaisedException(pending);
        p->flags &= ~kEnabled;
    }
    Kv_CLEAR(p->timer);  // first: open calls are closed on the built-in clock, running no code
    profCloseOpenCalls(p);
    profFreeAll(p);
    Kv_CLEAR(p->missing);
    // The type was read at the start because self is gone after this call. Its reference is
    // dropped last, since tp_free is reached through it.
    type->tp_free(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMethodEntry profilerMethods[] = {
    {"getstats", KV_CFUNC(profilerGetstats), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "getstats($self, /)\n--\n\n"
     "The statistics gathered so far, as a list with one profiler_entry per function\n"
     "that has returned at least once: its code object (or a name for a built-in),\n"
     "call count, recursive call count, total time, time spent in the function itself,\n"
     "and either None or a list of profiler_subentry records, one per function it\n"
     "called, with the same counts and times for those calls only. Times are seconds."},
    {"enable", KV_CFUNC(profilerEnable), METH_VECTOR | METH_KWARGS,
     "enable($self, /, subcalls=True, builtins=True)\n--\n\n"
     "Start recording calls through sys.monitoring.\n\n"
     "  subcalls\n    Also keep statistics per calling function.\n"
     "  builtins\n    Also record calls of built-in functions."},
    {"disable", KV_CFUNC(profilerDisable), METH_ZEROARGS,
     "disable($self, /)\n--\n\nStop recording; calls still open are counted as returning now."},
    {"clear", KV_CFUNC(profilerClear), METH_ZEROARGS,
     "clear($self, /)\n--\n\nForget everything recorded so far."},
    {"_kvstart_callback", KV_CFUNC(kvstartCallback), METH_VECTOR,
     "_kvstart_callback($self, code, instruction_offset, /)\n--\n\n"},
    {"_kvthrow_callback", KV_CFUNC(kvthrowCallback), METH_VECTOR,
     "_kvthrow_callback($self, code, instruction_offset, exception, /)\n--\n\n"},
    {"_kvreturn_callback", KV_CFUNC(kvreturnCallback), METH_VECTOR,
     "_kvreturn_callback($self, code, instruction_offset, retval, /)\n--\n\n"},
    {"_ccall_callback", KV_CFUNC(ccallCallback), METH_VECTOR,
     "_ccall_callback($self, code, instruction_offset, callable, self_arg, /)\n--\n\n"},
    {"_creturn_callback", KV_CFUNC(creturnCallback), METH_VECTOR,
     "_creturn_callback($self, code, instruction_offset, callable, self_arg, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// traverse and clear belong to the GC flag in the spec below; the collector needs both to find and
// break a cycle through the timer.
KvSlotEntry profilerSlots[] = {
    {Kv_tp_doc, const_cast<char *>(
                    "Profiler(timer=None, timeunit=0.0, subcalls=True, builtins=True)\n\n"
                    "A deterministic profiler: it records every call and return of Kavrel functions\n"
                    "(and of built-in functions unless builtins is false) while it is enabled.\n\n"
                    "The default timer is a fast built-in one based on real time. A custom\n"
                    "timer is called with no arguments; when timeunit is greater than 0 it\n"
                    "must return an int, a count of units of timeunit seconds each, else\n"
                    "it returns seconds as an int or a float.")},
    {Kv_tp_init, reinterpret_cast<void *>(profilerInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(profilerDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(profilerTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(profilerClearRefs)},
    {Kv_tp_methods, profilerMethods},
    {0, nullptr},
};

// Subclassing is allowed, which is why enable looks the callbacks up on the object, while the type
// itself cannot be modified.
KvType_Spec profilerSpec = {"_lsprof.Profiler", static_cast<int32_t>(sizeof(ProfilerRecord)), 0,
                            Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                            profilerSlots};

// ---- the statistics records ----

KvStructSequence_FieldDef entryFields[] = {
    {"code", "code object or built-in function name"},
    {"callcount", "how many times this was called"},
    {"reccallcount", "how many times called recursively"},
    {"totaltime", "total time in this entry"},
    {"inlinetime", "inline time in this entry (not in subcalls)"},
    {"calls", "details of the calls"},
    {nullptr, nullptr},
};

// The order must match the "((OLLdd))" format in appendSubentry, as the fields above must match
// the one in appendEntry: values are assigned by position.
KvStructSequence_FieldDef subentryFields[] = {
    {"code", "called code object or built-in function name"},
    {"callcount", "how many times this is called"},
    {"reccallcount", "how many times this is called recursively"},
    {"totaltime", "total time spent in this call"},
    {"inlinetime", "inline time (not in further subcalls)"},
    {nullptr, nullptr},
};

// The last number is how many fields show as tuple items. It must be changed together with the
// field table and the format string.
KvStructSequence_Description entryDesc = {"_lsprof.profiler_entry", nullptr, entryFields, 6};
KvStructSequence_Description subentryDesc = {"_lsprof.profiler_subentry", nullptr, subentryFields, 5};

// ---- the module ----

ModuleState *stateOf(KvObject *module) noexcept { return static_cast<ModuleState *>(KvModule_GetState(module)); }

// Fills the state of a new module. The module's attributes take references of their own, so
// deleting one from the module does not affect getstats. On failure the types made so far stay in
// the state, where lsprofClear releases them.
int lsprofExec(KvObject *module) noexcept {
    ModuleState *st = stateOf(module);
    st->profiler_type = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &profilerSpec, nullptr));
    if (st->profiler_type == nullptr || KvModule_AddType(module, st->profiler_type) < 0) return -1;
    st->entry_type = _KvStructSequence_NewType(&entryDesc, 0);
    if (st->entry_type == nullptr || KvModule_AddObjectRef(module, "profiler_entry",
                                                           reinterpret_cast<KvObject *>(st->entry_type)) < 0)
        return -1;
    st->subentry_type = _KvStructSequence_NewType(&subentryDesc, 0);
    if (st->subentry_type == nullptr || KvModule_AddObjectRef(module, "profiler_subentry",
                                                              reinterpret_cast<KvObject *>(st->subentry_type)) < 0)
        return -1;
    return 0;
}

// The types refer to the module and the module to the types; reporting them lets the collector
// find that cycle.
int lsprofTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<ModuleState *>(KvModule_GetState_DuringGC(module));
    // The state can be null if the module is visited before it has been allocated.
    if (st) {
        Kv_VISIT(st->profiler_type);
        Kv_VISIT(st->entry_type);
        Kv_VISIT(st->subentry_type);
    }
    return 0;
}

// Sets each pointer to null as it releases it, so it copes with a half-filled state and with
// running a second time from lsprofFree.
int lsprofClear(KvObject *module) noexcept {
    if (ModuleState *st = stateOf(module)) {
        Kv_CLEAR(st->profiler_type);
        Kv_CLEAR(st->entry_type);
        Kv_CLEAR(st->subentry_type);
    }
    return 0;
}

void lsprofFree(void *module) noexcept { lsprofClear(static_cast<KvObject *>(module)); }

KvABIInfo lsprofAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// Separate interpreters can each load the module because its types live in the module state.
KvSlotEntry lsprofModuleSlots[] = {
    {Kv_mod_abi, &lsprofAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(lsprofExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// The state size makes the runtime allocate a ModuleState per module object; the last three
// functions manage the references in it.
KvModuleDef lsprofModuleDef = {KvModuleDef_HEAD_INIT,
                               "_lsprof",
                               "Fast profiler",
                               sizeof(ModuleState),
                               nullptr,
                               lsprofModuleSlots,
                               lsprofTraverse,
                               lsprofClear,
                               lsprofFree};

}  // namespace
}  // namespace kv::lsprof

// Returns only the definition. The runtime creates the module from it and then runs lsprofExec,
// once for each module object.
extern "C" KV_EXPORT KvObject *KvInit__lsprof(void) noexcept { return KvModuleDef_Init(&kv::lsprof::lsprofModuleDef); }
