// Modules/_thread/_thread_local.cpp: _thread._local, one object whose attributes live in a dict per
// thread, and _thread._localdummy, the per-thread key and sentinel objects.
// Invariant: a thread's entry in `localdicts` exists together with one weak reference to
// that thread's sentinel in `thread_watchdogs`; the sentinel's death removes both. The local
// object never keeps a thread state alive, and a thread never keeps the local object alive.

#include "_thread_internal.h"

#include <cstddef>

#include "internal/state.h"

namespace kv::thread_mod {
namespace {

// Gives one object a separate attribute dict for each thread that touches it. An attribute read or
// write first asks threadDict for the calling thread's dict; a miss goes through registerThread,
// which files a new dict in localdicts and arms a weak reference whose callback is clearLocals.
// Both the key and the sentinel live in the thread state and serve all local objects that thread
// uses. When the sentinel dies, clearLocals takes out that thread's dict and its watchdog.
// Creation registers the creating thread at once, so the later lookup path assumes both containers
// exist.
struct LocalObject {
    KvObject ob_base;
    KvObject *args;
    KvObject *kw;
    KvObject *weakreflist;
    KvObject *localdicts;        // thread key -> that thread's attribute dict
    KvObject *thread_watchdogs;  // weak references to the sentinels of the registered threads
};

// An empty object used for its identity and, through weakreflist, for being weakly referenced. It
// owns no other objects.
struct LocalDummyObject {
    KvObject ob_base;
    KvObject *weakreflist;
};

LocalObject *asLocal(KvObject *op) noexcept { return reinterpret_cast<LocalObject *>(op); }

KvObject *newDummy(KvTypeObject *type) noexcept {
    auto *d = reinterpret_cast<LocalDummyObject *>(type->tp_alloc(type, 0));
    if (d) d->weakreflist = nullptr;
    return reinterpret_cast<KvObject *>(d);
}

// The calling thread's key and sentinel, made together on first use.
bool ensureThreadKeys(ThreadModuleState *state) noexcept {
    KvThreadState *tstate = KvThreadState_Get();
    // Testing the key alone is enough, because key and sentinel are stored together only after
    // both allocations succeeded.
    if (tstate->local_dict_key) return true;
    KvObject *key = newDummy(state->local_dummy_type);
    if (!key) return false;
    // The sentinel must be separate from the key. localdicts and the callback's pair hold the key
    // strongly, so its death could not signal the end of the thread, while here only the thread
    // state gets a strong reference to the sentinel.
    KvObject *sentinel = newDummy(state->local_dummy_type);
    if (!sentinel) {
        Kv_DECREF(key);
        return false;
    }
    tstate->local_dict_key = key;
    tstate->local_sentinel = sentinel;
    return true;
}

void reportUnraisableKeeping(const char *format, KvObject *self) noexcept {
    KvErr_FormatUnraisable(format, self);
}

// Removes the thread's dict entry while an error is pending, keeping that error.
void dropEntryKeepingError(LocalObject *self, KvObject *key) noexcept {
    // The pending error is set aside first, since the deletion may raise an error of its own. That
    // second error is reported as unraisable, and the first one is put back for the caller.
    KvObject *exc = KvErr_GetRaisedException();
    if (KvDict_DelItem(self->localdicts, key) < 0)
        reportUnraisableKeeping("Exception ignored while deleting thread local of %R", &self->ob_base);
    KvErr_SetRaisedException(exc);
}

// clear_locals, bound to (weak reference to the local object, thread key): run when a
// thread's sentinel dies.
KvObject *clearLocals(KvObject *pair, KvObject *sentinelRef) noexcept {
    KvObject *obj = nullptr;
    // A strong reference is taken for the whole cleanup, because destroying the thread's values
    // can run arbitrary code that might drop the last other reference to the local object. If the
    // object has already gone, there is nothing to clean.
    if (KvWeakref_GetRef(KvTuple_GET_ITEM(pair, 0), &obj) < 0) return nullptr;
    if (!obj) Kv_RETURN_NONE;
    LocalObject *self = asLocal(obj);
    KvObject *key = KvTuple_GET_ITEM(pair, 1);
    // Either container may be null here, since localClear resets both fields while the object can
    // still be reached.
    if (self->localdicts) {
        KvObject *removed = nullptr;
        if (KvDict_Pop(self->localdicts, key, &removed) < 0)
            reportUnraisableKeeping("Exception ignored while clearing thread local %R", obj);
        // The dict is released only after it has left localdicts, so destructors run by this
        // release no longer find the entry.
        Kv_XDECREF(removed);
    }
    if (self->thread_watchdogs && KvSet_Discard(self->thread_watchdogs, sentinelRef) < 0)
        reportUnraisableKeeping("Exception ignored while clearing thread local %R", obj);
    Kv_DECREF(obj);
    Kv_RETURN_NONE;
}

// Shared by all callbacks; the pair passed as the bound object tells them apart. It has static
// storage because the function objects point to it.
KvMethodEntry clearLocalsEntry = {"clear_locals", KV_CFUNC(clearLocals), METH_ONEARG, nullptr};

// Registers the calling thread: a fresh dict under its key and a watchdog on its sentinel.
// Returns the dict (borrowed from localdicts) and the new watchdog (borrowed from the set).
KvObject *registerThread(LocalObject *self, ThreadModuleState *state, KvObject **watchdog) noexcept {
    if (!ensureThreadKeys(state)) return nullptr;
    KvThreadState *tstate = KvThreadState_Get();
    KvObject *key = tstate->local_dict_key;
    KvObject *dict = KvDict_New();
    if (!dict) return nullptr;
    int rc = KvDict_SetItem(self->localdicts, key, dict);
    // On success localdicts holds the remaining reference, which makes the returned pointer a
    // borrowed one; on failure this frees the dict.
    Kv_DECREF(dict);
    if (rc < 0) return nullptr;
    // The callback gets only a weak reference to the local object. A strong one would form a cycle
    // from the object through thread_watchdogs, the watchdog and its callback back to the object,
    // and keep it alive.
    KvObject *selfRef = KvWeakref_NewRef(&self->ob_base, nullptr);
    KvObject *pair = selfRef ? KvTuple_Pack(2, selfRef, key) : nullptr;
    Kv_XDECREF(selfRef);
    KvObject *callback = pair ? KvCFunction_NewEx(&clearLocalsEntry, pair, nullptr) : nullptr;
    Kv_XDECREF(pair);
    // Ownership is chained: the set holds the watchdog, the watchdog its callback, the callback
    // the pair. Each local reference can therefore be dropped once the next link is made, and a
    // failed link makes the later ones null.
    KvObject *wr = callback ? KvWeakref_NewRef(tstate->local_sentinel, callback) : nullptr;
    Kv_XDECREF(callback);
    if (!wr || KvSet_Add(self->thread_watchdogs, wr) < 0) {
        Kv_XDECREF(wr);
        // Undoes the dict insertion, so that no entry stays behind without a watchdog to remove
        // it.
        dropEntryKeepingError(self, key);
        return nullptr;
    }
    *watchdog = wr;
    Kv_DECREF(wr);   // the set keeps it
    return dict;
}

// Compares the type's slot with the base object's, so an inherited __init__ from an intermediate
// subclass counts too.
bool hasOwnInit(KvObject *op) noexcept { return KV_TYPE(op)->tp_init != KvBaseObject_Type.tp_init; }

// The calling thread's dict (borrowed), running a subclass __init__ on first use.
KvObject *threadDict(LocalObject *self, ThreadModuleState *state) noexcept {
    if (!ensureThreadKeys(state)) return nullptr;
    KvObject *key = KvThreadState_Get()->local_dict_key;
    KvObject *dict = nullptr;
    if (KvDict_GetItemRef(self->localdicts, key, &dict) < 0) return nullptr;
    if (dict) {
        Kv_DECREF(dict);   // localdicts keeps it
        return dict;
    }
    KvObject *watchdog = nullptr;
    dict = registerThread(self, state, &watchdog);
    if (!dict) return nullptr;
    // The dict is already registered at this point, so attribute access on the object inside
    // __init__ finds it above and does not start __init__ again.
    if (hasOwnInit(&self->ob_base)) {
        KvObject *args = self->args;
        KvObject *empty = nullptr;
        if (!args) {
            empty = KvTuple_New(0);
            if (!empty) return nullptr;
            args = empty;
        }
        // The set may hold the only reference to the watchdog, and __init__ can run code that
        // removes it; this reference keeps the pointer valid for the discard below.
        Kv_INCREF(watchdog);
        // Replays the arguments given at construction, so each new thread's __init__ receives the
        // same args and kw objects, not copies.
        int rc = KV_TYPE(&self->ob_base)->tp_init(&self->ob_base, args, self->kw);
        Kv_XDECREF(empty);
        if (rc < 0) {
            // The next access from this thread tries again.
            dropEntryKeepingError(self, key);
            KvObject *exc = KvErr_GetRaisedException();
            if (KvSet_Discard(self->thread_watchdogs, watchdog) < 0)
                reportUnraisableKeeping("Exception ignored while discarding thread watchdog of %R", &self->ob_base);
            KvErr_SetRaisedException(exc);
            Kv_DECREF(watchdog);
            return nullptr;
        }
        Kv_DECREF(watchdog);
    }
    return dict;
}

// The type check comes first because the name may be any object, and the comparison expects a
// string.
bool isDictName(KvObject *name) noexcept {
    return KvUnicode_Check(name) && KvUnicode_EqualToUTF8(name, "__dict__");
}

KvObject *localNew(KvTypeObject *type, KvObject *args, KvObject *kw) noexcept {
    // Without an __init__ to receive them, non-empty arguments are refused. For example, an empty
    // tuple with kw {"a": 1} gives argsTrue 0 and kwTrue 1, hence TypeError; with a non-empty
    // tuple kw is not even tested.
    if (type->tp_init == KvBaseObject_Type.tp_init) {
        int argsTrue = args ? KvObject_IsTrue(args) : 0;
        int kwTrue = (argsTrue == 0 && kw) ? KvObject_IsTrue(kw) : 0;
        if (argsTrue < 0 || kwTrue < 0) return nullptr;
        if (argsTrue || kwTrue) {
            KvErr_SetString(KvExc_TypeError, "Initialization arguments are not supported");
            return nullptr;
        }
    }
    ThreadModuleState *state = stateOfType(type);
    if (!state) return nullptr;
    KvObject *localdicts = KvDict_New();
    KvObject *watchdogs = localdicts ? KvSet_New(nullptr) : nullptr;
    LocalObject *self = watchdogs ? reinterpret_cast<LocalObject *>(type->tp_alloc(type, 0)) : nullptr;
    if (!self) {
        Kv_XDECREF(localdicts);
        Kv_XDECREF(watchdogs);
        return nullptr;
    }
    // The fields must be set before registerThread, which inserts into both containers and takes a
    // weak reference to the object.
    self->localdicts = localdicts;
    self->thread_watchdogs = watchdogs;
    self->weakreflist = nullptr;
    self->args = args ? Kv_NewRef(args) : nullptr;
    self->kw = kw ? Kv_NewRef(kw) : nullptr;
    KvObject *watchdog = nullptr;
    // The creating thread is registered without running __init__ here; ordinary construction calls
    // it after this function returns. On failure, dropping the object also releases the containers
    // and arguments it now owns.
    if (!registerThread(self, state, &watchdog)) {
        Kv_DECREF(&self->ob_base);
        return nullptr;
    }
    return &self->ob_base;
}

int localTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    LocalObject *self = asLocal(op);
    // Instances own a reference to their heap type, so the collector must see it to account for
    // cycles through the type.
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(self->args);
    Kv_VISIT(self->kw);
    Kv_VISIT(self->localdicts);
    Kv_VISIT(self->thread_watchdogs);
    return 0;
}

int localClear(KvObject *op) noexcept {
    LocalObject *self = asLocal(op);
    Kv_CLEAR(self->args);
    Kv_CLEAR(self->kw);
    Kv_CLEAR(self->localdicts);
    Kv_CLEAR(self->thread_watchdogs);
    return 0;
}

// Weak references are cleared while the object is still intact, and it is untracked before its
// fields go, so the collector cannot visit it half torn down. The type is released last because
// its tp_free is still needed.
void localDealloc(KvObject *op) noexcept {
    LocalObject *self = asLocal(op);
    KvTypeObject *type = KV_TYPE(op);
    if (self->weakreflist) KvObject_ClearWeakRefs(op);
    KvObject_GC_UnTrack(op);
    localClear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvObject *localGetAttr(KvObject *op, KvObject *name) noexcept {
    ThreadModuleState *state = stateOfType(KV_TYPE(op));
    if (!state) return nullptr;
    KvObject *dict = threadDict(asLocal(op), state);
    if (!dict) return nullptr;
    if (isDictName(name)) return Kv_NewRef(dict);
    // Shortcut for the exact type: a hit in the thread's dict is returned directly. Subclasses
    // skip it because they may define data descriptors, which must win over dict entries; the
    // generic lookup respects that order.
    if (KV_TYPE(op) == state->local_type) {
        KvObject *value = nullptr;
        if (KvDict_GetItemRef(dict, name, &value) < 0) return nullptr;
        if (value) return value;
    }
    // The borrowed dict is held during the lookup, which can run descriptor code that removes the
    // thread's entry.
    Kv_INCREF(dict);
    KvObject *result = _KvObject_GenericGetAttrWithDict(op, name, dict, 0);
    Kv_DECREF(dict);
    return result;
}

// A null value means deletion and takes the same path, so __dict__ can be neither replaced nor
// deleted. The thread's dict is fetched first, so even a refused write may run a subclass
// __init__.
int localSetAttr(KvObject *op, KvObject *name, KvObject *value) noexcept {
    ThreadModuleState *state = stateOfType(KV_TYPE(op));
    if (!state) return -1;
    KvObject *dict = threadDict(asLocal(op), state);
    if (!dict) return -1;
    if (isDictName(name)) {
        KvErr_Format(KvExc_AttributeError, "'%.100s' object attribute %R is read-only", KV_TYPE(op)->tp_name, name);
        return -1;
    }
    Kv_INCREF(dict);
    int rc = _KvObject_GenericSetAttrWithDict(op, name, value, dict);
    Kv_DECREF(dict);
    return rc;
}

// The offset tells the type machinery where the weak reference list lives; without it
// registerThread could not make its weak reference to the object.
KvMemberEntry localMembers[] = {
    {"__weaklistoffset__", Kv_T_KVSSIZET, static_cast<Kv_ssize_t>(offsetof(LocalObject, weakreflist)), Kv_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry localSlots[] = {
    {Kv_tp_doc, const_cast<char *>("_local()\n--\n\nThread-local data")},
    {Kv_tp_new, reinterpret_cast<void *>(localNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(localDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(localTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(localClear)},
    {Kv_tp_getattro, reinterpret_cast<void *>(localGetAttr)},
    {Kv_tp_setattro, reinterpret_cast<void *>(localSetAttr)},
    {Kv_tp_members, localMembers},
    {0, nullptr},
};

// Subclassing is allowed, which is how a type with its own __init__ comes about. The garbage
// collection flag goes with the traverse and clear slots above.
KvType_Spec localSpec = {"_thread._local", static_cast<int32_t>(sizeof(LocalObject)), 0,
                         Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE, localSlots};

// No untracking is needed, as the type is not garbage collected. Clearing the weak references of a
// sentinel is what sets off the clearLocals callbacks.
void dummyDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<LocalDummyObject *>(op);
    KvTypeObject *type = KV_TYPE(op);
    if (self->weakreflist) KvObject_ClearWeakRefs(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMemberEntry dummyMembers[] = {
    {"__weaklistoffset__", Kv_T_KVSSIZET, static_cast<Kv_ssize_t>(offsetof(LocalDummyObject, weakreflist)),
     Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry dummySlots[] = {
    {Kv_tp_doc, const_cast<char *>("Thread-local dummy")},
    {Kv_tp_dealloc, reinterpret_cast<void *>(dummyDealloc)},
    {Kv_tp_members, dummyMembers},
    {0, nullptr},
};

// Scripts cannot instantiate this type; newDummy gets around the ban by calling tp_alloc directly.
KvType_Spec dummySpec = {"_thread._localdummy", static_cast<int32_t>(sizeof(LocalDummyObject)), 0,
                         Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_DISALLOW_INSTANTIATION, dummySlots};

}  // namespace

// The local type is created with the module attached, which lets stateOfType find the state from
// it or a subclass. Only this type is published in the module; the dummy type stays in the state.
// On failure, types already made remain stored there.
int addLocalTypes(KvObject *module, ThreadModuleState *state) noexcept {
    state->local_dummy_type = reinterpret_cast<KvTypeObject *>(KvType_FromSpec(&dummySpec));
    if (!state->local_dummy_type) return -1;
    state->local_type = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &localSpec, nullptr));
    if (!state->local_type) return -1;
    return KvModule_AddType(module, state->local_type);
}

}  // namespace kv::thread_mod
