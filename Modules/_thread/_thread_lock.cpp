// Modules/_thread/_thread_lock.cpp: _thread.lock and _thread.RLock, thin objects around the
// runtime's one-byte mutex, so waiting releases the GIL and inherits the hand-over rule.
// Invariant: an RLock's owner and level are written only by the thread holding its mutex.

#include "_thread_internal.h"

#include "internal/kvtime.h"
#include "internal/method_args.h"
#include "internal/thread.h"

namespace kv::thread_mod {
namespace {

// Two lock types are built here from the same pieces: a parser for acquire()'s arguments, a
// translator from mutex outcomes to result objects, and shared traverse and dealloc functions. An
// acquire call goes through lockAcquireParse to a timed mutex lock and then to acquireResult; the
// `with` form skips the parser and waits without limit. The plain lock keeps no owner, so its
// release asks only whether it is locked, while the reentrant one compares thread ids and counts
// holds. addLockTypes turns both specs into types and stores them in the module state, which
// rlockNew later reads back.
struct LockObject {
    KvObject ob_base;
    KvMutex lock;
};

// The `level` in the recursive mutex counts the holds beyond the first: 0 means held once, and
// also not held at all. The methods below therefore report `level + 1`, and only after
// establishing that the lock is held.
struct RLockObject {
    KvObject ob_base;
    _KvRecursiveMutex lock;
};

// In nanoseconds, so an explicit timeout=-1 converts to this same value and means the same as
// leaving the argument out. Other negative timeouts are refused by lockAcquireParse.
constexpr KvTime_t kUnsetTimeout = -1000000000;   // -1 second: the default of acquire()
// Used by acquire and `with` on both types: the waiting thread detaches, signals are handled
// during the wait, and the wait fails once the runtime is finalizing. rlockAcquireRestore passes
// the detach flag alone.
constexpr int32_t kAcquireFlags = _KvLock_DETACH | _KvLock_HANDLE_SIGNALS | _KvLock_FAIL_IF_FINALIZING;

// 1 True, 0 False, -1 error: the outcome of a timed mutex lock for acquire().
KvObject *acquireResult(int r) noexcept {
    if (r == KvLock_ACQUIRED) return Kv_NewRef(Kv_True);
    // An interrupted wait already carries the exception raised by the signal handler. The second
    // test catches other outcomes that set an error, so False is returned only when no exception
    // is pending.
    if (r == KvLock_INTR || KvErr_Occurred()) return nullptr;
    return Kv_NewRef(Kv_False);
}

// True means refused, with a TypeError set. Null or empty `args` and `kwargs` both pass, so
// callers may forward whatever the constructor received.
bool refuseArgs(const char *name, KvObject *args, KvObject *kwargs) noexcept {
    if (args && KvTuple_GET_SIZE(args) > 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no positional arguments", name);
        return true;
    }
    if (kwargs && KvDict_Check(kwargs) && KvDict_Size(kwargs) > 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", name);
        return true;
    }
    return false;
}

int objTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    // Instances of these types hold a reference to their type, so the collector must see it or a
    // cycle through the type could not be found. The mutex itself refers to no objects.
    Kv_VISIT(KV_TYPE(op));
    return 0;
}

void objDealloc(KvObject *op) noexcept {
    // The type is read first because the object's memory is gone after tp_free, and its reference
    // is dropped last because tp_free is reached through it. Untracking comes before anything is
    // torn down, so a collection cannot visit a half-dismantled object, and weak references are
    // cleared while the object is still whole.
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    KvObject_ClearWeakRefs(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// ---- lock ----

KvObject *lockNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    if (refuseArgs("lock", args, kwargs)) return nullptr;
    auto *self = reinterpret_cast<LockObject *>(type->tp_alloc(type, 0));
    // Zero bits are the unlocked state. A failed allocation skips this and returns null with the
    // error from tp_alloc.
    if (self) self->lock._bits = 0;
    return reinterpret_cast<KvObject *>(self);
}

KvObject *lockAcquire(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    KvTime_t timeout = 0;
    // Arguments are checked before the mutex is touched, so a bad call leaves the lock as it was.
    if (lockAcquireParse(args, kwargs, &timeout) < 0) return nullptr;
    auto *self = reinterpret_cast<LockObject *>(op);
    return acquireResult(_KvMutex_LockTimed(&self->lock, timeout, kAcquireFlags));
}

KvObject *lockEnter(KvObject *op, KvObject *) noexcept {
    auto *self = reinterpret_cast<LockObject *>(op);
    // A negative timeout waits without limit, as acquire() does by default. The result is True, or
    // null when a signal handler raised, in which case the `with` body does not run.
    return acquireResult(_KvMutex_LockTimed(&self->lock, -1, kAcquireFlags));
}

KvObject *lockRelease(KvObject *op, KvObject *) noexcept {
    auto *self = reinterpret_cast<LockObject *>(op);
    // There is no owner to compare: any thread may release, and only an already unlocked mutex is
    // an error. Trying the unlock, instead of testing first and unlocking afterwards, leaves no
    // gap in which another thread could release in between.
    if (_KvMutex_TryUnlock(&self->lock) < 0) {
        KvErr_SetString(KvExc_RuntimeError, "release unlocked lock");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *lockExit(KvObject *op, KvObject *const *, Kv_ssize_t nargs) noexcept {
    // The three exception arguments are counted but not looked at. Returning None from lockRelease
    // lets an exception from the `with` body carry on.
    if (!countArgs("__exit__", nargs, 3, 3)) return nullptr;
    return lockRelease(op, nullptr);
}

KvObject *lockLocked(KvObject *op, KvObject *) noexcept {
    // A snapshot only: another thread may lock or unlock before the caller acts on the answer.
    return KvBool_FromLong(KvMutex_IsLocked(&reinterpret_cast<LockObject *>(op)->lock));
}

KvObject *lockRepr(KvObject *op) noexcept {
    auto *self = reinterpret_cast<LockObject *>(op);
    return KvUnicode_FromFormat("<%s %s object at %p>", KvMutex_IsLocked(&self->lock) ? "locked" : "unlocked",
                                KV_TYPE(op)->tp_name, static_cast<void *>(op));
}

#define KV_ACQUIRE_DOC                                                                              \
    "acquire($self, /, blocking=True, timeout=-1)\n--\n\n"                                          \
    "Lock the lock.  Without argument, this blocks if the lock is already\n"                        \
    "locked (even by the same thread), waiting for another thread to release\n"                     \
    "the lock, and return True once the lock is acquired.\n"                                        \
    "With an argument, this will only block if the argument is true,\n"                             \
    "and the return value reflects whether the lock is acquired.\n"                                 \
    "The blocking operation is interruptible."

// Each flag must agree with the parameters of its function: METH_VECTOR passes an array and a
// count, METH_ARGTUPLE with METH_KWARGS a tuple and a dict. The entry of nulls ends the table.
KvMethodEntry lockMethods[] = {
    {"acquire", KV_CFUNC(lockAcquire), METH_ARGTUPLE | METH_KWARGS, KV_ACQUIRE_DOC},
    {"acquire_lock", KV_CFUNC(lockAcquire), METH_ARGTUPLE | METH_KWARGS,
     "acquire_lock($self, /, blocking=True, timeout=-1)\n--\n\nAn obsolete synonym of acquire()."},
    {"release", KV_CFUNC(lockRelease), METH_ZEROARGS,
     "release($self, /)\n--\n\nRelease the lock, allowing another thread that is blocked waiting for\n"
     "the lock to acquire the lock.  The lock must be in the locked state,\n"
     "but it needn't be locked by the same thread that unlocks it."},
    {"release_lock", KV_CFUNC(lockRelease), METH_ZEROARGS,
     "release_lock($self, /)\n--\n\nAn obsolete synonym of release()."},
    {"locked", KV_CFUNC(lockLocked), METH_ZEROARGS, "locked($self, /)\n--\n\nTest whether the lock is currently locked."},
    {"locked_lock", KV_CFUNC(lockLocked), METH_ZEROARGS, "locked_lock($self, /)\n--\n\nAn obsolete synonym of locked()."},
    {"__enter__", KV_CFUNC(lockEnter), METH_ZEROARGS, "__enter__($self, /)\n--\n\nLock the lock."},
    {"__exit__", KV_CFUNC(lockExit), METH_VECTOR, "__exit__($self, /, *exc_info)\n--\n\nRelease the lock."},
    {nullptr, nullptr, 0, nullptr},
};

// No clear slot is given, since a lock refers to no object but its type.
KvSlotEntry lockSlots[] = {
    {Kv_tp_doc, const_cast<char *>(
                    "lock()\n--\n\nA lock object is a synchronization primitive.  To create a lock,\n"
                    "call threading.Lock().  Methods are:\n\n"
                    "acquire() -- lock the lock, possibly blocking until it can be obtained\n"
                    "release() -- unlock of the lock\n"
                    "locked() -- test whether the lock is currently locked\n\n"
                    "A lock is not owned by the thread that locked it; another thread may\n"
                    "unlock it.  A thread attempting to lock a lock that it has already locked\n"
                    "will block until another thread unlocks it.  Deadlocks may ensue.")},
    {Kv_tp_new, reinterpret_cast<void *>(lockNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(objDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(objTraverse)},
    {Kv_tp_repr, reinterpret_cast<void *>(lockRepr)},
    {Kv_tp_methods, lockMethods},
    {0, nullptr},
};

// Without Kv_TPFLAGS_BASETYPE this type cannot be subclassed, so lockNew can refuse arguments
// outright, unlike rlockNew.
KvType_Spec lockSpec = {"_thread.lock", static_cast<int32_t>(sizeof(LockObject)), 0,
                        Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_MANAGED_WEAKREF, lockSlots};

// ---- RLock ----

uint64_t me() noexcept { return _KvThread_CurrentId(); }

// Other threads may change the owner during this read, hence the atomic load. Relaxed order is
// enough because the question concerns only the calling thread, which sees its own earlier stores.
bool ownedByMe(RLockObject *self) noexcept { return __atomic_load_n(&self->lock.thread, __ATOMIC_RELAXED) == me(); }

KvObject *rlockNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    ThreadModuleState *state = stateOfType(type);
    // Arguments are refused for RLock itself and for subclasses that inherit its tp_init. A
    // subclass with its own initializer may take arguments, so they pass through here untouched.
    if (state && (type == state->rlock_type || type->tp_init == state->rlock_type->tp_init) &&
        refuseArgs("RLock", args, kwargs))
        return nullptr;
    auto *self = reinterpret_cast<RLockObject *>(type->tp_alloc(type, 0));
    // Mutex unlocked, no owner, level 0.
    if (self) self->lock = _KvRecursiveMutex{{0}, 0, 0};
    return reinterpret_cast<KvObject *>(self);
}

KvObject *rlockAcquire(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    KvTime_t timeout = 0;
    if (lockAcquireParse(args, kwargs, &timeout) < 0) return nullptr;
    auto *self = reinterpret_cast<RLockObject *>(op);
    // If the caller already owns the lock this adds a level and does not wait, so the timeout
    // matters only when another thread holds it.
    return acquireResult(_KvRecursiveMutex_LockTimed(&self->lock, timeout, kAcquireFlags));
}

KvObject *rlockEnter(KvObject *op, KvObject *) noexcept {
    auto *self = reinterpret_cast<RLockObject *>(op);
    return acquireResult(_KvRecursiveMutex_LockTimed(&self->lock, -1, kAcquireFlags));
}

KvObject *rlockRelease(KvObject *op, KvObject *) noexcept {
    auto *self = reinterpret_cast<RLockObject *>(op);
    // Fails both when the lock is free and when another thread holds it. Otherwise one hold is
    // given up, so after three acquires the third release frees the mutex.
    if (_KvRecursiveMutex_TryRelease(&self->lock) < 0) {
        KvErr_SetString(KvExc_RuntimeError, "cannot release un-acquired lock");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *rlockExit(KvObject *op, KvObject *const *, Kv_ssize_t nargs) noexcept {
    if (!countArgs("__exit__", nargs, 3, 3)) return nullptr;
    return rlockRelease(op, nullptr);
}

KvObject *rlockLocked(KvObject *op, KvObject *) noexcept {
    // Looks at the mutex and not the owner, so it is true whichever thread holds the lock.
    return KvBool_FromLong(KvMutex_IsLocked(&reinterpret_cast<RLockObject *>(op)->lock.mutex));
}

KvObject *rlockIsOwned(KvObject *op, KvObject *) noexcept {
    return KvBool_FromLong(ownedByMe(reinterpret_cast<RLockObject *>(op)));
}

KvObject *rlockRecursionCount(KvObject *op, KvObject *) noexcept {
    auto *self = reinterpret_cast<RLockObject *>(op);
    // The level is read only once ownership is known, because then no other thread can be writing
    // it. Three nested acquires leave level 2 and give 3; a thread that is not the owner gets 0.
    return KvLong_FromLongLong(ownedByMe(self) ? self->lock.level + 1 : 0);
}

// Gives up every hold at once and returns what rlockAcquireRestore needs to bring them back, so a
// condition can wait with the lock free however deeply it was nested.
KvObject *rlockReleaseSave(KvObject *op, KvObject *) noexcept {
    auto *self = reinterpret_cast<RLockObject *>(op);
    if (!ownedByMe(self)) {
        KvErr_SetString(KvExc_RuntimeError, "cannot release un-acquired lock");
        return nullptr;
    }
    // Count and owner must be read before the unlock, after which another thread may overwrite
    // them. With three holds the level is 2 and the saved count 3.
    Kv_ssize_t count = self->lock.level + 1;
    unsigned long long owner = self->lock.thread;
    // With the level at 0 the single unlock below gives up the last hold. Left at 2, it would only
    // step the level down and the mutex would stay held.
    self->lock.level = 0;
    _KvRecursiveMutex_Unlock(&self->lock);
    return Kv_BuildValue("(nK)", count, owner);
}

KvObject *rlockAcquireRestore(KvObject *op, KvObject *state) noexcept {
    Kv_ssize_t count = 0;
    unsigned long long owner = 0;
    // Parsed before locking, so a malformed state raises without taking the lock.
    if (!KvArg_Parse(state, "(nK):_acquire_restore", &count, &owner)) return nullptr;
    auto *self = reinterpret_cast<RLockObject *>(op);
    (void)_KvRecursiveMutex_LockTimed(&self->lock, -1, _KvLock_DETACH);
    // These writes are allowed only because the mutex is now held. The wait above leaves out the
    // signal flag, since an interrupted wait would reach this point without the lock. A saved
    // count of 3 goes back to level 2.
    __atomic_store_n(&self->lock.thread, static_cast<uint64_t>(owner), __ATOMIC_RELAXED);
    self->lock.level = count - 1;
    Kv_RETURN_NONE;
}

KvObject *rlockRepr(KvObject *op) noexcept {
    auto *self = reinterpret_cast<RLockObject *>(op);
    bool locked = KvMutex_IsLocked(&self->lock.mutex);
    // The locked test is needed because `level + 1` would show a count of 1 for a free lock.
    Kv_ssize_t count = locked ? self->lock.level + 1 : 0;
    return KvUnicode_FromFormat("<%s %s object owner=%llu count=%zd at %p>", locked ? "locked" : "unlocked",
                                KV_TYPE(op)->tp_name, static_cast<unsigned long long>(self->lock.thread), count,
                                static_cast<void *>(op));
}

KvMethodEntry rlockMethods[] = {
    {"acquire", KV_CFUNC(rlockAcquire), METH_ARGTUPLE | METH_KWARGS,
     "acquire($self, /, blocking=True, timeout=-1)\n--\n\n"
     "Lock the lock.  The owning thread may lock it again without blocking; it must\n"
     "then release it as many times as it acquired it."},
    {"release", KV_CFUNC(rlockRelease), METH_ZEROARGS,
     "release($self, /)\n--\n\nRelease the lock once; the owner must call it.  When the\n"
     "recursion level reaches zero, the lock is free for other threads."},
    {"locked", KV_CFUNC(rlockLocked), METH_ZEROARGS, "locked($self, /)\n--\n\nWhether the lock is held by any thread."},
    {"_is_owned", KV_CFUNC(rlockIsOwned), METH_ZEROARGS, "_is_owned($self, /)\n--\n\nFor internal use by `threading.Condition`."},
    {"_recursion_count", KV_CFUNC(rlockRecursionCount), METH_ZEROARGS,
     "_recursion_count($self, /)\n--\n\nFor internal use by reentrancy checks."},
    {"_release_save", KV_CFUNC(rlockReleaseSave), METH_ZEROARGS,
     "_release_save($self, /)\n--\n\nFor internal use by `threading.Condition`."},
    {"_acquire_restore", KV_CFUNC(rlockAcquireRestore), METH_ONEARG,
     "_acquire_restore($self, state, /)\n--\n\nFor internal use by `threading.Condition`."},
    {"__enter__", KV_CFUNC(rlockEnter), METH_ZEROARGS, "__enter__($self, /)\n--\n\nLock the lock."},
    {"__exit__", KV_CFUNC(rlockExit), METH_VECTOR, "__exit__($self, /, *exc_info)\n--\n\nRelease the lock."},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry rlockSlots[] = {
    {Kv_tp_doc, const_cast<char *>("RLock()\n--\n\nA reentrant lock: the thread that holds it may acquire it again.")},
    {Kv_tp_new, reinterpret_cast<void *>(rlockNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(objDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(objTraverse)},
    {Kv_tp_repr, reinterpret_cast<void *>(rlockRepr)},
    {Kv_tp_methods, rlockMethods},
    {0, nullptr},
};

// Kv_TPFLAGS_BASETYPE allows subclasses, which is why rlockNew looks at the type it is given.
KvType_Spec rlockSpec = {"_thread.RLock", static_cast<int32_t>(sizeof(RLockObject)), 0,
                         Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE |
                             Kv_TPFLAGS_MANAGED_WEAKREF,
                         rlockSlots};

}  // namespace

// Fills `timeout` with a negative value to wait without limit, 0 to try once, or a positive limit
// in nanoseconds. On failure it returns -1 with an exception set and leaves `timeout` unwritten.
int lockAcquireParse(KvObject *args, KvObject *kwargs, KvTime_t *timeout) noexcept {
    static const char *const kwlist[] = {"blocking", "timeout", nullptr};
    int blocking = 1;
    KvObject *timeoutObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|pO:acquire", kwlist, &blocking, &timeoutObj)) return -1;
    KvTime_t t = kUnsetTimeout;
    if (timeoutObj && _KvTime_FromSecondsObject(&t, timeoutObj, KvTime_ROUND_TIMEOUT) < 0) return -1;
    // Any explicit timeout clashes with blocking=False, even 0; only -1 passes, being equal to the
    // default.
    if (!blocking && t != kUnsetTimeout) {
        KvErr_SetString(KvExc_ValueError, "can't specify a timeout for a non-blocking call");
        return -1;
    }
    // acquire(timeout=-0.5) gives -500000000 and is refused, while -1 gives kUnsetTimeout and
    // waits without limit.
    if (t < 0 && t != kUnsetTimeout) {
        KvErr_SetString(KvExc_ValueError, "timeout value must be a non-negative number");
        return -1;
    }
    // A non-blocking call becomes a timeout of 0, the same value that acquire(True, 0) produces.
    if (!blocking) {
        t = 0;
    } else if (t != kUnsetTimeout && _KvTime_AsMicroseconds(t, KvTime_ROUND_TIMEOUT) > KV_TIMEOUT_MAX_US) {
        KvErr_SetString(KvExc_OverflowError, "timeout value is too large");
        return -1;
    }
    *timeout = t;
    return 0;
}

// Returns 0, or -1 with an error set at the first step that fails. Each type is stored in `state`
// as soon as it exists, so one made before a later failure remains reachable from there.
int addLockTypes(KvObject *module, ThreadModuleState *state) noexcept {
    state->lock_type = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &lockSpec, nullptr));
    if (!state->lock_type) return -1;
    if (KvModule_AddType(module, state->lock_type) < 0) return -1;
    // A second module name for the same type object, not another type.
    if (KvModule_AddObjectRef(module, "LockType", reinterpret_cast<KvObject *>(state->lock_type)) < 0) return -1;
    state->rlock_type = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &rlockSpec, nullptr));
    if (!state->rlock_type) return -1;
    return KvModule_AddType(module, state->rlock_type);
}

}  // namespace kv::thread_mod
