// Modules/_thread/_thread.cpp: the _thread module: starting threads that run a Kavrel callable on a
// thread state of their own, the shared handle record through which they are joined or
// detached exactly once, the list of running non-daemon threads that shutdown waits for,
// thread identity, and the default printer of exceptions that escape a thread.
// Invariant: a handle's ident, OS handle and state change only under its own mutex; the
// non-daemon list only under the runtime lock (taken before any handle mutex).

#include "_thread_internal.h"

#include <cstdio>

#include "internal/gil.h"
#include "internal/kvtime.h"
#include "internal/method_args.h"
#include "internal/signals.h"
#include "internal/state.h"
#include "internal/thread.h"
#include "internal/traceback.h"
#include "../../windows/winapi.h"

namespace kv::thread_mod {
namespace {

// Starts threads and tracks each through a reference-counted ThreadHandle, shared by the handle
// object, the starter and the thread itself. handleStart moves the record from not started through
// starting to running, and threadRun, on the new thread, makes the call and then sets the exiting
// event. Joining waits for that event first and for the OS thread second; join_once lets one of
// joining, detaching or a failed start finish the record. Non-daemon records also sit in a list in
// the module state, which shutdown empties by joining them one by one.
enum HandleState : int32_t { kNotStarted = 1, kStarting = 2, kRunning = 3, kDone = 4 };

// Allocated with the raw allocator and freed by the handleDecref that drops the last reference. It
// holds no Kavrel objects, so that last drop may come from a thread that no longer has a thread
// state.
struct ThreadHandle {
    // Must stay the first member: shutdown casts a list link straight to the ThreadHandle around
    // it.
    NondaemonLink nondaemon_link;
    // Zero until the thread has started, so the repr of a fresh handle shows ident=0.
    uint64_t ident;
    KvThreadHandleOS os_handle;
    // Tells whether os_handle still has to be joined or detached; cleared once that is done, so
    // that it is not done twice.
    int32_t has_os_handle;
    int32_t state;
    KvMutex mutex;
    // Set when the thread has finished its Kavrel work, which is slightly before the OS thread
    // ends. It is also set by a failed start and by _set_done, so that waiters wake.
    KvEvent exiting;
    // Guards the final step. forceDone, joinOsThread and detachOsThread all run through this one
    // flag, so after one has succeeded the others are skipped.
    _KvOnceFlag join_once;
    std::atomic<int64_t> refcount;
};

// Owns one reference to the record, given back in handleObjDealloc; several objects are never made
// for one record here.
struct HandleObject {
    KvObject ob_base;
    ThreadHandle *handle;
};

// Carries the call from the starter to the new thread. It owns references to the callable, its
// arguments and the handle, and the new thread frees it once started.
struct BootState {
    KvThreadState *tstate;
    KvObject *func;
    KvObject *args;
    KvObject *kwargs;
    ThreadHandle *handle;
    // Holds the new thread back until the starter has finished writing the ident and OS handle.
    KvEvent handle_ready;
};

// Holds the runtime lock for a scope. Copying is deleted because a second object would unlock the
// mutex twice.
class RuntimeLockHeld {
public:
    RuntimeLockHeld() noexcept { _KvRuntime.interpreters_mutex.lock(); }
    ~RuntimeLockHeld() { _KvRuntime.interpreters_mutex.unlock(); }
    RuntimeLockHeld(const RuntimeLockHeld &) = delete;
    RuntimeLockHeld &operator=(const RuntimeLockHeld &) = delete;
};

// ---- the handle record ----

ThreadHandle *handleNew() noexcept {
    void *mem = KvMem_RawCalloc(1, sizeof(ThreadHandle));
    if (!mem) {
        KvErr_NoMemory();
        return nullptr;
    }
    // The value initialisation zeroes the links, the ident and the OS handle flag; unlinkNondaemon
    // relies on null links meaning "not in the list".
    auto *h = new (mem) ThreadHandle{};
    h->state = kNotStarted;
    // This first reference belongs to the caller.
    h->refcount.store(1);
    return h;
}

void handleIncref(ThreadHandle *h) noexcept { h->refcount.fetch_add(1); }

void handleDecref(ThreadHandle *h) noexcept {
    // fetch_sub returns the count before the subtraction: 1 means this was the last reference,
    // while 2 means one holder remains.
    if (h->refcount.fetch_sub(1) != 1) return;
    // Never joined nor detached: let the OS forget the thread.
    if (h->state == kRunning && h->has_os_handle && KvThread_detach_thread(h->os_handle) != 0)
        std::fputs("detach_thread: failed detaching thread\n", stderr);
    // The object was made by placement new in raw memory, so destruction and release are two
    // separate steps.
    h->~ThreadHandle();
    KvMem_RawFree(h);
}

// Reads under the mutex because handleStart may be storing the ident on another thread at the same
// moment.
uint64_t handleIdent(ThreadHandle *h) noexcept {
    KvMutex_Lock(&h->mutex);
    uint64_t ident = h->ident;
    KvMutex_Unlock(&h->mutex);
    return ident;
}

// Inserts at the tail of a circular list whose head lives in the module state. The list takes no
// reference, so a record must be unlinked before its last reference goes.
void linkNondaemon(ThreadModuleState *state, ThreadHandle *h) noexcept {
    RuntimeLockHeld held;
    NondaemonLink *head = &state->nondaemon_handles;
    NondaemonLink *link = &h->nondaemon_link;
    link->prev = head->prev;
    link->next = head;
    head->prev->next = link;
    head->prev = link;
}

void unlinkNondaemon(ThreadHandle *h) noexcept {
    RuntimeLockHeld held;
    NondaemonLink *link = &h->nondaemon_link;
    // A null next means the record was never linked (a daemon thread) or has been unlinked
    // already, so the function can be called in either case.
    if (link->next) {
        link->prev->next = link->next;
        link->next->prev = link->prev;
        link->next = link->prev = nullptr;
    }
}

// Finishes a record whose thread could not be started. Anyone waiting on the event is woken, and
// the state becomes done, so the handle cannot be started again.
int forceDone(void *arg) noexcept {
    auto *h = static_cast<ThreadHandle *>(arg);
    _KvEvent_Notify(&h->exiting);
    KvMutex_Lock(&h->mutex);
    h->state = kDone;
    KvMutex_Unlock(&h->mutex);
    return 0;
}

// Runs under join_once after exiting has been set, so the OS join covers just the thread's last
// few steps.
int joinOsThread(void *arg) noexcept {
    auto *h = static_cast<ThreadHandle *>(arg);
    KvMutex_Lock(&h->mutex);
    int32_t has = h->has_os_handle;
    KvThreadHandleOS os = h->os_handle;
    // The mutex is dropped before the join, which may block; the copies in has and os are used
    // from here on.
    KvMutex_Unlock(&h->mutex);
    if (has) {
        // The thread state is given up for the wait so that other threads can run Kavrel code
        // meanwhile, and taken back before an exception is set.
        KvThreadState *saved = KvEval_SaveThread();
        int err = KvThread_join_thread(os);
        KvEval_RestoreThread(saved);
        if (err) {
            KvErr_SetString(KvExc_RuntimeError, "Failed joining thread");
            return -1;
        }
    }
    KvMutex_Lock(&h->mutex);
    // Clearing the flag keeps the final handleDecref from detaching an OS handle that has already
    // been joined.
    h->has_os_handle = 0;
    h->state = kDone;
    KvMutex_Unlock(&h->mutex);
    return 0;
}

// Gives up the OS thread without waiting for it and marks the record done. The thread itself may
// still be running afterwards.
int detachOsThread(void *arg) noexcept {
    auto *h = static_cast<ThreadHandle *>(arg);
    KvMutex_Lock(&h->mutex);
    if (h->has_os_handle) {
        if (KvThread_detach_thread(h->os_handle) != 0) {
            // Unlocked before the exception is raised, so no Kavrel code runs while the mutex is
            // held.
            KvMutex_Unlock(&h->mutex);
            std::fputs("detach_thread: failed detaching thread\n", stderr);
            KvErr_SetString(KvExc_RuntimeError, "failed detaching handle");
            return -1;
        }
        h->has_os_handle = 0;
    }
    KvMutex_Unlock(&h->mutex);
    // Wakes threads blocked in handleJoin. They then find join_once in use or used up and do not
    // join the detached OS thread.
    _KvEvent_Notify(&h->exiting);
    KvMutex_Lock(&h->mutex);
    h->state = kDone;
    KvMutex_Unlock(&h->mutex);
    return 0;
}

// Needs an attached thread state because it drops object references. The handle reference is not
// released here: both callers do that first, while boot can still be read.
void bootFree(BootState *boot) noexcept {
    Kv_XDECREF(boot->func);
    Kv_XDECREF(boot->args);
    Kv_XDECREF(boot->kwargs);
    KvMem_RawFree(boot);
}

void threadRun(void *arg) noexcept {
    auto *boot = static_cast<BootState *>(arg);
    // Nothing but the event may be relied on before this returns, since the starter is still
    // writing the thread state's ids and the handle.
    KvEvent_Wait(&boot->handle_ready);
    ThreadHandle *handle = boot->handle;
    // A second reference beside the one boot carries: boot's goes early, while the record is
    // needed until the exiting event has been set below.
    handleIncref(handle);
    KvThreadState *tstate = boot->tstate;
    // The acquire load pairs with the store made by another thread, so a shutdown that has begun
    // is seen before any attempt to attach.
    if (__atomic_load_n(&tstate->attach_state, __ATOMIC_ACQUIRE) == kKvTstateShuttingDown) {
        // The interpreter is finalising: run nothing. Without a thread state nothing may be
        // released but the raw memory; the objects go with the interpreter.
        handleDecref(boot->handle);
        KvMem_RawFree(boot);
        _KvThreadState_DropRecordRef(tstate);
    } else {
        _KvThreadState_Bind(tstate);
        _KvThreadState_Attach(tstate);
        KvInterpreterState *interp = tstate->interp;
        // Counts this thread for _count() from here until the matching -1, which comes after the
        // arguments have been released.
        _KvThread_AddRunning(interp, 1);
        KvObject *result = KvObject_Call(boot->func, boot->args, boot->kwargs);
        if (result) {
            Kv_DECREF(result);
        } else if (KvErr_ExceptionMatches(KvExc_SystemExit)) {
            // SystemExit, as raised by exit(), ends the thread without a message.
            KvErr_Clear();
        } else {
            // Prints the callable, so bootFree has to come after it.
            KvErr_FormatUnraisable("Exception ignored in thread started by %R", boot->func);
        }
        handleDecref(boot->handle);
        bootFree(boot);
        _KvThread_AddRunning(interp, -1);
        // Clearing may still run destructors and needs the attached state; deleting then detaches.
        // Past this point no Kavrel object may be touched.
        KvThreadState_Clear(tstate);
        KvThreadState_DeleteCurrent();
    }
    // Unlinking comes before the event. Otherwise shutdown could return from its join, rescan the
    // list and find the same record again, and the list must not outlast this thread's reference.
    unlinkNondaemon(handle);
    // Uses the thread's own reference, which is dropped last, because a woken joiner may release
    // its own at once.
    _KvEvent_Notify(&handle->exiting);
    handleDecref(handle);
}

// Returns 0 with the thread running, or -1 with an exception set. The caller's reference to h is
// left alone in both cases. A refusal by the two interpreter checks leaves the handle unstarted; a
// later failure leaves it done for good.
int handleStart(ThreadModuleState *state, ThreadHandle *h, KvObject *func, KvObject *args, KvObject *kwargs,
                bool daemon) noexcept {
    KvInterpreterState *interp = KvInterpreterState_Get();
    if (!(interp->feature_flags & KV_FEATURE_THREADS)) {
        KvErr_SetString(KvExc_RuntimeError, "thread is not supported for isolated subinterpreters");
        return -1;
    }
    if (_Kv_IsInterpreterFinalizing(interp)) {
        KvErr_SetString(KvExc_KavrelFinalizationError, "can't create new thread at interpreter shutdown");
        return -1;
    }
    KvMutex_Lock(&h->mutex);
    // Test and change happen under one lock, so of two threads starting the same handle one sees
    // kStarting and gets the error.
    if (h->state != kNotStarted) {
        KvMutex_Unlock(&h->mutex);
        KvErr_SetString(KvExc_RuntimeError, "thread already started");
        return -1;
    }
    h->state = kStarting;
    KvMutex_Unlock(&h->mutex);
    // Linked before the OS thread exists, so that a thread which ends at once cannot unlink itself
    // first and then be linked afterwards.
    if (!daemon) linkNondaemon(state, h);

    // Shared exit for failures after the state became kStarting. It expects the exception to be
    // set already.
    auto failStarted = [&]() noexcept {
        (void)_KvOnceFlag_CallOnce(&h->join_once, forceDone, h);
        unlinkNondaemon(h);
        return -1;
    };
    auto *boot = static_cast<BootState *>(KvMem_RawCalloc(1, sizeof(BootState)));
    if (!boot) {
        KvErr_NoMemory();
        return failStarted();
    }
    boot->tstate = _KvThreadState_New(interp, daemon ? 6 : 3);
    if (!boot->tstate) {
        KvMem_RawFree(boot);
        // Keeps a more precise exception if creating the thread state has set one.
        if (!KvErr_Occurred()) KvErr_NoMemory();
        return failStarted();
    }
    // The references are taken here on behalf of the new thread, which drops them when the call is
    // over; the caller may release its own as soon as this function returns.
    boot->func = Kv_NewRef(func);
    boot->args = Kv_NewRef(args);
    boot->kwargs = kwargs ? Kv_NewRef(kwargs) : nullptr;
    boot->handle = h;
    handleIncref(h);
    boot->handle_ready.v = 0;

    uint64_t ident = 0;
    KvThreadHandleOS os = 0;
    if (KvThread_start_joinable_thread(threadRun, boot, &ident, &os) < 0) {
        // The thread never ran, so the starter undoes the hand-over itself: thread state, handle
        // reference, then boot.
        KvThreadState_Clear(boot->tstate);
        KvThreadState_Delete(boot->tstate);
        handleDecref(h);
        bootFree(boot);
        // Set after the cleanup, as dropping references can run code that would disturb a pending
        // exception.
        KvErr_SetString(KvExc_RuntimeError, "can't start new thread");
        return failStarted();
    }
    // From here the record belongs to that thread too: a finalisation that finds it
    // unfinished leaves the last reference to the thread.
    boot->tstate->thread_id = static_cast<uint32_t>(ident);
    boot->tstate->native_thread_id = static_cast<uint32_t>(ident);
    boot->tstate->status |= kKvTstateBound;
    // Ident, OS handle and state change together under the mutex, so a reader that sees kRunning
    // also finds the handle filled in.
    KvMutex_Lock(&h->mutex);
    h->ident = ident;
    h->os_handle = os;
    h->has_os_handle = 1;
    h->state = kRunning;
    KvMutex_Unlock(&h->mutex);
    // The last use of boot by the starter: once notified, the thread may free it at any moment.
    _KvEvent_Notify(&boot->handle_ready);
    return 0;
}

// A negative timeout waits without limit. The result is 0 both when the thread was joined and when
// the time ran out; -1 means an exception is set.
int handleJoin(ThreadHandle *h, KvTime_t timeout) noexcept {
    KvMutex_Lock(&h->mutex);
    int32_t st = h->state;
    KvMutex_Unlock(&h->mutex);
    if (st == kNotStarted || st == kStarting) {
        KvErr_SetString(KvExc_RuntimeError, "thread not started");
        return -1;
    }
    // These checks apply while the thread is still at work; a finished one can be joined even
    // during finalisation.
    if (!_KvEvent_IsSet(&h->exiting)) {
        // A thread waiting for its own exiting event would never get to set it.
        if (handleIdent(h) == _KvThread_CurrentId()) {
            KvErr_SetString(KvExc_RuntimeError, "Cannot join current thread");
            return -1;
        }
        if (Kv_IsFinalizing()) {
            KvErr_SetString(KvExc_KavrelFinalizationError, "cannot join thread at interpreter shutdown");
            return -1;
        }
    }
    // A fixed deadline keeps interrupted waits from adding up: with a timeout of 5 seconds and an
    // interruption after 2, the next wait lasts 3.
    KvTime_t deadline = timeout >= 0 ? _KvDeadline_Init(timeout) : 0;
    KvTime_t wait = timeout;
    while (!KvEvent_WaitTimed(&h->exiting, wait, 1)) {
        if (timeout >= 0) {
            wait = _KvDeadline_Get(deadline);
            // Time is up, which is no error. A timeout of 0 ends here after one look at the event.
            if (wait <= 0) return 0;
        }
        // Lets pending work, such as signal handlers, run between waits. If it raises, the wait is
        // abandoned and the exception goes to the caller.
        if (Kv_MakePendingCalls() < 0) return -1;
    }
    // The first joiner does the OS join; later calls find the flag used and return at once.
    return _KvOnceFlag_CallOnce(&h->join_once, joinOsThread, h);
}

// ---- _ThreadHandle ----

ThreadHandle *handleOf(KvObject *op) noexcept { return reinterpret_cast<HandleObject *>(op)->handle; }

// Takes over the caller's reference to h, even on failure, when it is dropped here.
KvObject *wrapHandle(KvTypeObject *type, ThreadHandle *h) noexcept {
    auto *self = reinterpret_cast<HandleObject *>(type->tp_alloc(type, 0));
    if (!self) {
        handleDecref(h);
        return nullptr;
    }
    self->handle = h;
    return &self->ob_base;
}

// Creates an unstarted handle. The two argument pointers are never read, which is why
// startJoinableThread can pass nulls.
KvObject *handleObjNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    ThreadHandle *h = handleNew();
    return h ? wrapHandle(type, h) : nullptr;
}

// The object leaves the collector before it is taken apart. The type is saved first, as op is gone
// after tp_free, and its reference, held by the instance of a heap type, goes last.
void handleObjDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    handleDecref(handleOf(op));
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// The type is the one object the handle refers to; the record behind it holds none.
int handleObjTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(op));
    return 0;
}

KvObject *handleObjRepr(KvObject *op) noexcept {
    return KvUnicode_FromFormat("<%s object: ident=%llu>", KV_TYPE(op)->tp_name,
                                static_cast<unsigned long long>(handleIdent(handleOf(op))));
}

KvObject *handleObjIdent(KvObject *op, void *) noexcept {
    return KvLong_FromUnsignedLongLong(handleIdent(handleOf(op)));
}

KvObject *handleObjJoin(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!countArgs("join", nargs, 0, 1)) return nullptr;
    // Stays -1, meaning no limit, when the argument is absent or None.
    KvTime_t timeout = -1;
    if (nargs == 1 && args[0] != Kv_None) {
        if (_KvTime_FromSecondsObject(&timeout, args[0], KvTime_ROUND_TIMEOUT) < 0) return nullptr;
        // Negative timeouts wait without limit, like None.
        if (timeout < 0) timeout = -1;
    }
    // None is returned after a timeout as well, so a caller has to ask is_done() whether the
    // thread has ended.
    if (handleJoin(handleOf(op), timeout) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Asks without waiting for the thread's Kavrel work. If that is over, the OS thread is joined
// before True is returned, unless the record was already finished another way.
KvObject *handleObjIsDone(KvObject *op, KvObject *) noexcept {
    ThreadHandle *h = handleOf(op);
    if (!_KvEvent_IsSet(&h->exiting)) return Kv_NewRef(Kv_False);
    if (_KvOnceFlag_CallOnce(&h->join_once, joinOsThread, h) < 0) return nullptr;
    return Kv_NewRef(Kv_True);
}

// Declares the thread done without joining it, by detaching it under join_once; if a join has
// already succeeded, this changes nothing.
KvObject *handleObjSetDone(KvObject *op, KvObject *) noexcept {
    ThreadHandle *h = handleOf(op);
    KvMutex_Lock(&h->mutex);
    int32_t st = h->state;
    KvMutex_Unlock(&h->mutex);
    if (st == kNotStarted || st == kStarting) {
        KvErr_SetString(KvExc_RuntimeError, "thread not started");
        return nullptr;
    }
    if (_KvOnceFlag_CallOnce(&h->join_once, detachOsThread, h) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvGetSetEntry handleGetSet[] = {
    {"ident", handleObjIdent, nullptr, "Thread identifier", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry handleMethods[] = {
    {"join", KV_CFUNC(handleObjJoin), METH_VECTOR, nullptr},
    {"is_done", KV_CFUNC(handleObjIsDone), METH_ZEROARGS, nullptr},
    {"_set_done", KV_CFUNC(handleObjSetDone), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry handleSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(handleObjNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(handleObjDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(handleObjTraverse)},
    {Kv_tp_repr, reinterpret_cast<void *>(handleObjRepr)},
    {Kv_tp_getset, handleGetSet},
    {Kv_tp_methods, handleMethods},
    {0, nullptr},
};

KvType_Spec handleSpec = {"_thread._ThreadHandle", static_cast<int32_t>(sizeof(HandleObject)), 0,
                          Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE, handleSlots};

// ---- _ExceptHookArgs and the default hook ----

KvStructSequence_FieldDef hookFields[] = {
    {"exc_type", "Exception type"},
    {"exc_value", "Exception value"},
    {"exc_traceback", "Exception traceback"},
    {"thread", "Thread"},
    {nullptr, nullptr},
};
// The field order is a contract: exceptHook reads the items by index, 0 for the type up to 3 for
// the thread.
KvStructSequence_Description hookDesc = {
    "_thread._ExceptHookArgs", "ExceptHookArgs\n\nType used to pass arguments to threading.excepthook.",
    hookFields, 4};

// Writes the thread's name, or the ident of the calling thread if there is no thread object or it
// has no name attribute.
int writeThreadName(KvObject *file, KvObject *thread) noexcept {
    if (thread != Kv_None) {
        KvObject *name = nullptr;
        // A missing attribute is not an error: it leaves name null and the code falls through to
        // the ident.
        if (KvObject_GetOptionalAttrString(thread, "name", &name) < 0) return -1;
        if (name) {
            int rc = KvFile_WriteObject(name, file, Kv_PRINT_RAW);
            Kv_DECREF(name);
            return rc;
        }
    }
    // The largest 64-bit ident has 20 digits, so 32 bytes leave room for it and the NUL.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(_KvThread_CurrentId()));
    return KvFile_WriteString(buf, file);
}

// ---- module functions ----

ThreadModuleState *modState(KvObject *module) noexcept { return stateOfModule(module); }

// Starts a daemon thread that cannot be joined: just its ident is returned. The handle made here
// is temporary, and whoever drops its last reference detaches the OS thread.
KvObject *startNewThread(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!countArgs("start_new_thread", nargs, 2, 3)) return nullptr;
    KvObject *func = args[0], *fargs = args[1], *fkwargs = nargs > 2 ? args[2] : nullptr;
    if (!KvTuple_Check(fargs)) {
        _KvArg_BadArgument("start_new_thread", "argument 2", "tuple", fargs);
        return nullptr;
    }
    if (fkwargs && !KvDict_Check(fkwargs)) {
        _KvArg_BadArgument("start_new_thread", "argument 3", "dict", fkwargs);
        return nullptr;
    }
    if (!KvCallable_Check(func)) {
        KvErr_SetString(KvExc_TypeError, "first arg must be callable");
        return nullptr;
    }
    // Audit hooks run before anything is allocated, and one that raises prevents the start. A
    // missing kwargs is shown to them as None.
    if (KvSys_Audit("_thread.start_new_thread", "OOO", func, fargs, fkwargs ? fkwargs : Kv_None) < 0) return nullptr;
    ThreadHandle *h = handleNew();
    if (!h) return nullptr;
    if (handleStart(modState(module), h, func, fargs, fkwargs, true) < 0) {
        handleDecref(h);
        return nullptr;
    }
    // Read while this function still holds its reference; after the drop below the record may be
    // gone if the thread has already ended.
    uint64_t ident = handleIdent(h);
    handleDecref(h);
    return KvLong_FromUnsignedLongLong(ident);
}

KvObject *startJoinableThread(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"function", "handle", "daemon", nullptr};
    KvObject *func = nullptr, *handleObj = Kv_None;
    int daemon = 1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|Op:start_joinable_thread", kwlist, &func, &handleObj, &daemon))
        return nullptr;
    if (!KvCallable_Check(func)) {
        KvErr_SetString(KvExc_TypeError, "thread function must be callable");
        return nullptr;
    }
    ThreadModuleState *state = modState(module);
    // Compares the type itself, so handleOf can read the record from the object without further
    // checks.
    if (handleObj != Kv_None && KV_TYPE(handleObj) != state->thread_handle_type) {
        KvErr_SetString(KvExc_TypeError, "'handle' must be a _ThreadHandle");
        return nullptr;
    }
    if (KvSys_Audit("_thread.start_joinable_thread", "OiO", func, daemon, handleObj) < 0) return nullptr;
    if (handleObj == Kv_None) {
        handleObj = handleObjNew(state->thread_handle_type, nullptr, nullptr);
        if (!handleObj) return nullptr;
    } else {
        // Makes both branches own one reference, so the failure path and the return need not know
        // where the handle came from.
        Kv_INCREF(handleObj);
    }
    // The callable is called without arguments, but KvObject_Call still needs a tuple. The thread
    // takes its own reference, so this one is dropped after the start.
    KvObject *empty = KvTuple_New(0);
    if (!empty || handleStart(state, handleOf(handleObj), func, empty, nullptr, daemon != 0) < 0) {
        Kv_XDECREF(empty);
        Kv_DECREF(handleObj);
        return nullptr;
    }
    Kv_DECREF(empty);
    return handleObj;
}

KvObject *daemonThreadsAllowed(KvObject *, KvObject *) noexcept {
    return KvBool_FromLong((KvInterpreterState_Get()->feature_flags & KV_FEATURE_DAEMON_THREADS) != 0);
}

KvObject *allocateLock(KvObject *module, KvObject *) noexcept {
    return KvObject_CallNoArgs(reinterpret_cast<KvObject *>(modState(module)->lock_type));
}

// Raises SystemExit in the calling thread; if nothing catches it, threadRun clears it and the
// thread ends quietly.
KvObject *exitThread(KvObject *, KvObject *) noexcept {
    KvErr_SetNone(KvExc_SystemExit);
    return nullptr;
}

KvObject *interruptMain(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!countArgs("interrupt_main", nargs, 0, 1)) return nullptr;
    // SIGINT, the default promised by the signature.
    int signum = 2;
    if (nargs == 1) {
        signum = KvLong_AsInt(args[0]);
        // -1 can be a converted value or a failure, so the pending exception decides.
        if (signum == -1 && KvErr_Occurred()) return nullptr;
    }
    if (KvErr_SetInterruptEx(signum) < 0) {
        KvErr_SetString(KvExc_ValueError, "signal number out of range");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *getIdent(KvObject *, KvObject *) noexcept {
    uint64_t id = _KvThread_CurrentId();
    // This value is treated as "no ident" and becomes an exception instead of a number.
    if (id == 0xFFFFFFFFu) {
        KvErr_SetString(KvExc_RuntimeError, "no current thread ident");
        return nullptr;
    }
    return KvLong_FromUnsignedLongLong(id);
}

KvObject *getNativeId(KvObject *, KvObject *) noexcept { return KvLong_FromUnsignedLong(KvThread_get_thread_native_id()); }

// The calling thread's description, as the system keeps it.
KvObject *getName(KvObject *, KvObject *) noexcept {
    Kv_wchar *text = nullptr;
    int32_t hr = kv::win::GetThreadDescription(kv::win::GetCurrentThread(), &text);
    // The call returns an HRESULT, in which negative values are failures.
    if (hr < 0) return KvErr_SetFromWindowsErr(hr);
    size_t length = 0;
    while (text[length] != 0) length++;
    KvObject *name = KvUnicode_FromWideChar(text, static_cast<Kv_ssize_t>(length));
    // The system allocated the text, so it goes back through LocalFree, also when building the str
    // failed and name is null.
    kv::win::LocalFree(text);
    return name;
}

// Counted in UTF-16 units without the final NUL. moduleExec publishes the same number as
// _NAME_MAXLEN, so the two must change together.
constexpr Kv_ssize_t kNameMaxUnits = 32766;

KvObject *setName(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"name", nullptr};
    KvObject *name = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:set_name", const_cast<char **>(kwlist), &name)) return nullptr;
    if (!KvUnicode_Check(name)) {
        _KvArg_BadArgument("set_name", "argument 'name'", "str", name);
        return nullptr;
    }
    Kv_ssize_t length = KvUnicode_GET_LENGTH(name);
    // Keeps the size computed below from overflowing: each character may need two units, and one
    // more is added for the NUL.
    if (length > (KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(Kv_wchar)) - 1) / 2) return KvErr_NoMemory();
    auto *units = static_cast<Kv_wchar *>(KvMem_Malloc((2 * length + 1) * sizeof(Kv_wchar)));
    if (units == nullptr) return KvErr_NoMemory();
    Kv_ssize_t n = 0;
    for (Kv_ssize_t i = 0; i < length; i++) {
        Kv_UCS4 c = KvUnicode_READ_CHAR(name, i);
        if (c > 0xFFFF) {
            // Splits a character above U+FFFF into a surrogate pair. U+1F600 becomes 0xF600; its
            // upper bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
            c -= 0x10000;
            units[n++] = static_cast<Kv_wchar>(0xD800 + (c >> 10));
            units[n++] = static_cast<Kv_wchar>(0xDC00 + (c & 0x3FF));
        } else {
            units[n++] = static_cast<Kv_wchar>(c);
        }
    }
    // Longer names are cut to the system's limit, never between the two halves of a pair.
    if (n > kNameMaxUnits) {
        n = kNameMaxUnits;
        // If the last unit kept is the first half of a pair, it goes too, which leaves 32765
        // units.
        if (units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF) n--;
    }
    units[n] = 0;
    int32_t hr = kv::win::SetThreadDescription(kv::win::GetCurrentThread(), units);
    // Freed before the result is tested, so the failure path does not leak it.
    KvMem_Free(units);
    if (hr < 0) return KvErr_SetFromWindowsErr(hr);
    Kv_RETURN_NONE;
}

KvObject *countThreads(KvObject *, KvObject *) noexcept {
    return KvLong_FromLongLong(_KvThread_RunningCount(KvInterpreterState_Get()));
}

KvObject *stackSize(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!countArgs("stack_size", nargs, 0, 1)) return nullptr;
    // Without an argument the size stays 0, and that 0 is still set below, so the call both
    // reports the old size and selects the default.
    Kv_ssize_t size = 0;
    if (nargs == 1 && !sizeArg(args[0], &size)) return nullptr;
    // Zero passes as the request for the default; 4096 is refused, being below 0xD000, which is
    // 53248.
    if (size != 0 && size < 0xD000) {
        KvErr_Format(KvExc_ValueError, "size must be at least %zi bytes", static_cast<Kv_ssize_t>(0xD000));
        return nullptr;
    }
    // Read before the change because the previous size is the result.
    size_t old = KvThread_get_stacksize();
    if (size < 0 || KvThread_set_stacksize(static_cast<size_t>(size)) < 0) {
        KvErr_Format(KvExc_ValueError, "size not valid: %zd bytes", size);
        return nullptr;
    }
    return KvLong_FromSsize_t(static_cast<Kv_ssize_t>(old));
}

KvObject *exceptHook(KvObject *module, KvObject *args) noexcept {
    ThreadModuleState *state = modState(module);
    if (KV_TYPE(args) != state->excepthook_args_type) {
        KvErr_SetString(KvExc_TypeError, "_thread.excepthook argument type must be ExceptHookArgs");
        return nullptr;
    }
    KvObject *excType = KvStructSequence_GetItem(args, 0);
    // Compares identity, so a subclass of SystemExit is still reported.
    if (excType == KvExc_SystemExit) Kv_RETURN_NONE;
    KvObject *excValue = KvStructSequence_GetItem(args, 1);
    KvObject *excTb = KvStructSequence_GetItem(args, 2);
    KvObject *thread = KvStructSequence_GetItem(args, 3);
    KvObject *file = nullptr;
    KvInterpreterState *interp = KvInterpreterState_Get();
    // On success file is a new reference or null if sys has no stderr; it is released on the paths
    // below.
    if (interp->sysdict && KvDict_GetItemStringRef(interp->sysdict, "stderr", &file) < 0) return nullptr;
    if (!file || file == Kv_None) {
        Kv_XDECREF(file);
        file = nullptr;
        // With no usable sys.stderr and no thread object to ask, the exception is dropped
        // silently.
        if (thread == Kv_None) Kv_RETURN_NONE;
        // Fallback: the stream the thread object keeps for itself. If that is None too, nothing is
        // printed.
        file = KvObject_GetAttrString(thread, "_stderr");
        if (!file) return nullptr;
        if (file == Kv_None) {
            Kv_DECREF(file);
            Kv_RETURN_NONE;
        }
    }
    // Evaluated from left to right and stopped at the first failed write, whose exception is then
    // returned to the caller.
    bool ok = KvFile_WriteString("Exception in thread ", file) == 0 && writeThreadName(file, thread) == 0 &&
              KvFile_WriteString(":\n", file) == 0;
    if (ok) {
        _KvErr_DisplayToFile(file, excValue, excTb);
        // Flushed at once, and a failing flush counts as failure of the hook.
        KvObject *r = KvObject_CallMethod(file, "flush", nullptr);
        ok = r != nullptr;
        Kv_XDECREF(r);
    }
    Kv_DECREF(file);
    if (!ok) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *isMainInterpreter(KvObject *, KvObject *) noexcept {
    return KvBool_FromLong(KvInterpreterState_Get() == _KvRuntime.interpreters_main);
}

// Joins one non-daemon thread per round and scans again from the head, because threads may have
// ended or been started during the join. It returns when no thread but the caller is left in the
// list.
KvObject *shutdown(KvObject *module, KvObject *) noexcept {
    ThreadModuleState *state = modState(module);
    uint64_t me = _KvThread_CurrentId();
    for (;;) {
        ThreadHandle *found = nullptr;
        {
            // Held for the search alone. Joining under it would deadlock, as an ending thread
            // needs the same lock to unlink itself.
            RuntimeLockHeld held;
            NondaemonLink *head = &state->nondaemon_handles;
            for (NondaemonLink *l = head->next; l != head; l = l->next) {
                auto *h = reinterpret_cast<ThreadHandle *>(l);
                // The calling thread may itself be in the list; joining it would fail with "Cannot
                // join current thread".
                if (handleIdent(h) != me) {
                    found = h;
                    // Taken while the lock still keeps the record linked, since the list itself
                    // does not keep it alive.
                    handleIncref(h);
                    break;
                }
            }
        }
        if (!found) Kv_RETURN_NONE;
        int rc = handleJoin(found, -1);
        handleDecref(found);
        // A failed join, for instance through an exception from a pending call, ends the waiting
        // with threads possibly still running.
        if (rc < 0) return nullptr;
    }
}

// Describes a thread started elsewhere. The record counts as running but has no OS handle, so a
// join waits for the event that _set_done sets and then has no OS thread to join.
KvObject *makeThreadHandle(KvObject *module, KvObject *identObj) noexcept {
    if (!KvLong_Check(identObj)) {
        KvErr_SetString(KvExc_TypeError, "ident must be an integer");
        return nullptr;
    }
    unsigned long long ident = KvLong_AsUnsignedLongLong(identObj);
    // The largest unsigned value is also the error result, so the pending exception tells them
    // apart.
    if (ident == static_cast<unsigned long long>(-1) && KvErr_Occurred()) return nullptr;
    ThreadHandle *h = handleNew();
    if (!h) return nullptr;
    // Written without the mutex because no other thread can know this new record yet.
    h->ident = ident;
    h->state = kRunning;
    return wrapHandle(modState(module)->thread_handle_type, h);
}

KvObject *getMainThreadIdent(KvObject *, KvObject *) noexcept {
    return KvLong_FromUnsignedLongLong(_KvRuntime.main_thread);
}

KvMethodEntry moduleMethods[] = {
    {"start_new_thread", KV_CFUNC(startNewThread), METH_VECTOR,
     "start_new_thread($module, function, args, kwargs={}, /)\n--\n\n"
     "Start a new thread and return its identifier.\n\n"
     "The thread will call the function with positional arguments from the\n"
     "tuple args and keyword arguments taken from the optional dictionary\n"
     "kwargs.  The thread exits when the function returns; the return value\n"
     "is ignored.  The thread will also exit when the function raises an\n"
     "unhandled exception; a stack trace will be printed unless the exception\n"
     "is SystemExit."},
    {"start_new", KV_CFUNC(startNewThread), METH_VECTOR,
     "start_new($module, function, args, kwargs={}, /)\n--\n\nAn obsolete synonym of start_new_thread()."},
    {"start_joinable_thread", KV_CFUNC(startJoinableThread), METH_ARGTUPLE | METH_KWARGS,
     "start_joinable_thread($module, /, function, handle=None, daemon=True)\n--\n\n"
     "*For internal use only*: start a new thread.\n\n"
     "Like start_new_thread(), this starts a new thread calling the given function.\n"
     "Unlike start_new_thread(), this returns a handle object with methods to join\n"
     "or detach the given thread.\n"
     "This function is not for third-party code, please use the\n"
     "`threading` module instead. During finalization the runtime will not wait\n"
     "until the thread completes."},
    {"daemon_threads_allowed", KV_CFUNC(daemonThreadsAllowed), METH_ZEROARGS,
     "daemon_threads_allowed($module, /)\n--\n\nCheck if daemon threads are allowed."},
    {"allocate_lock", KV_CFUNC(allocateLock), METH_ZEROARGS,
     "allocate_lock($module, /)\n--\n\nCreate a new lock object. See help(type(threading.Lock())) for\n"
     "information about locks."},
    {"allocate", KV_CFUNC(allocateLock), METH_ZEROARGS,
     "allocate($module, /)\n--\n\nAn obsolete synonym of allocate_lock()."},
    {"exit", KV_CFUNC(exitThread), METH_ZEROARGS,
     "exit($module, /)\n--\n\nThis is synonymous to ``raise SystemExit''.  It will cause the current\n"
     "thread to exit silently unless the exception is caught."},
    {"exit_thread", KV_CFUNC(exitThread), METH_ZEROARGS,
     "exit_thread($module, /)\n--\n\nAn obsolete synonym of exit()."},
    {"interrupt_main", KV_CFUNC(interruptMain), METH_VECTOR,
     "interrupt_main($module, signum=signal.SIGINT, /)\n--\n\n"
     "Simulate the arrival of the given signal in the main thread,\n"
     "where the corresponding signal handler will be executed.\n"
     "If *signum* is omitted, SIGINT is assumed.\n"
     "A subthread can use this function to interrupt the main thread.\n\n"
     "Note: the default signal handler for SIGINT raises ``KeyboardInterrupt``."},
    {"get_ident", KV_CFUNC(getIdent), METH_ZEROARGS,
     "get_ident($module, /)\n--\n\nReturn a non-zero integer that uniquely identifies the current thread\n"
     "amongst other threads that exist simultaneously."},
    {"_get_name", KV_CFUNC(getName), METH_ZEROARGS,
     "_get_name($module, /)\n--\n\nGet the name of the current thread."},
    {"set_name", KV_CFUNC(setName), METH_ARGTUPLE | METH_KWARGS,
     "set_name($module, /, name)\n--\n\nSet the name of the current thread."},
    {"get_native_id", KV_CFUNC(getNativeId), METH_ZEROARGS,
     "get_native_id($module, /)\n--\n\nReturn a non-negative integer identifying the thread as reported\n"
     "by the OS (kernel)."},
    {"_count", KV_CFUNC(countThreads), METH_ZEROARGS,
     "_count($module, /)\n--\n\nReturn the number of currently running Kavrel threads, excluding\n"
     "the main thread. The returned number comprises all threads created\n"
     "through `start_new_thread()` as well as `threading.Thread`, and not\n"
     "yet finished."},
    {"stack_size", KV_CFUNC(stackSize), METH_VECTOR,
     "stack_size($module, size=0, /)\n--\n\nReturn the thread stack size used when creating new threads.  The\n"
     "optional size argument specifies the stack size (in bytes) to be used\n"
     "for subsequently created threads, and must be 0 (use platform or\n"
     "configured default) or a positive integer value of at least 32,768 (32k)."},
    {"_excepthook", KV_CFUNC(exceptHook), METH_ONEARG,
     "_excepthook($module, args, /)\n--\n\nHandle uncaught Thread.run() exception."},
    {"_is_main_interpreter", KV_CFUNC(isMainInterpreter), METH_ZEROARGS,
     "_is_main_interpreter($module, /)\n--\n\nReturn True if the current interpreter is the main Kavrel interpreter."},
    {"_shutdown", KV_CFUNC(shutdown), METH_ZEROARGS,
     "_shutdown($module, /)\n--\n\nWait for all non-daemon threads (other than the calling thread) to stop."},
    {"_make_thread_handle", KV_CFUNC(makeThreadHandle), METH_ONEARG,
     "_make_thread_handle($module, ident, /)\n--\n\nInternal only. Make a thread handle for threads not started\n"
     "by the _thread module."},
    {"_get_main_thread_ident", KV_CFUNC(getMainThreadIdent), METH_ZEROARGS,
     "_get_main_thread_ident($module, /)\n--\n\nInternal only. Return a non-zero integer that uniquely identifies the main thread\n"
     "of the main interpreter."},
    {nullptr, nullptr, 0, nullptr},
};

int moduleExec(KvObject *module) noexcept {
    ThreadModuleState *state = stateOfModule(module);
    // An empty list is a head that points to itself. This comes before the steps that can fail, so
    // the list is valid however far the rest gets.
    state->nondaemon_handles.next = state->nondaemon_handles.prev = &state->nondaemon_handles;
    state->thread_handle_type = reinterpret_cast<KvTypeObject *>(KvType_FromSpec(&handleSpec));
    if (!state->thread_handle_type) return -1;
    // The dictionary takes its own reference; the one in state is kept for the type checks and for
    // creating handles.
    if (KvDict_SetItemString(KvModule_GetDict(module), "_ThreadHandle",
                             reinterpret_cast<KvObject *>(state->thread_handle_type)) < 0)
        return -1;
    if (addLockTypes(module, state) < 0) return -1;
    if (addLocalTypes(module, state) < 0) return -1;
    // The module's "error" is RuntimeError itself, so catching either name catches the same
    // exceptions.
    if (KvModule_AddObjectRef(module, "error", KvExc_RuntimeError) < 0) return -1;
    state->excepthook_args_type = KvStructSequence_NewType(&hookDesc);
    if (!state->excepthook_args_type) return -1;
    if (KvModule_AddType(module, state->excepthook_args_type) < 0) return -1;
    // The largest timeout the lock waits accept, in whole seconds.
    if (KvModule_Add(module, "TIMEOUT_MAX", KvFloat_FromDouble(4294967.0)) < 0) return -1;
    if (KvModule_AddIntConstant(module, "_NAME_MAXLEN", 32766) < 0) return -1;
    return 0;
}

// Visits the same six types that moduleClear drops; a type added to the state has to be added in
// both places.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *state = static_cast<ThreadModuleState *>(KvModule_GetState_DuringGC(module));
    if (!state) return 0;
    Kv_VISIT(state->excepthook_args_type);
    Kv_VISIT(state->lock_type);
    Kv_VISIT(state->rlock_type);
    Kv_VISIT(state->local_type);
    Kv_VISIT(state->local_dummy_type);
    Kv_VISIT(state->thread_handle_type);
    return 0;
}

int moduleClear(KvObject *module) noexcept {
    ThreadModuleState *state = stateOfModule(module);
    if (!state) return 0;
    Kv_CLEAR(state->excepthook_args_type);
    Kv_CLEAR(state->lock_type);
    Kv_CLEAR(state->rlock_type);
    Kv_CLEAR(state->local_type);
    Kv_CLEAR(state->local_dummy_type);
    Kv_CLEAR(state->thread_handle_type);
    // The list holds no references: just forget the handles still in it.
    RuntimeLockHeld held;
    NondaemonLink *head = &state->nondaemon_handles;
    // Null when moduleExec never ran, in which case there is no list to walk.
    if (head->next) {
        for (NondaemonLink *l = head->next; l != head;) {
            // Saved first, because the next line wipes the link being followed.
            NondaemonLink *next = l->next;
            // With null links, a thread that is still running will find nothing to do in
            // unlinkNondaemon and will not write into module state that has been freed.
            l->next = l->prev = nullptr;
            l = next;
        }
        head->next = head->prev = head;
    }
    return 0;
}

// Clearing may have happened before; a second pass finds null types and an empty list and changes
// nothing.
void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvABIInfo threadAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &threadAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

}  // namespace

// Reserves a ThreadModuleState for each module object, which moduleExec fills in; the last three
// entries let the collector visit, clear and free it.
KvModuleDef threadModuleDef = {
    KvModuleDef_HEAD_INIT,
    "_thread",
    "This module provides primitive operations to write multi-threaded programs.\n"
    "The 'threading' module provides a more convenient interface.",
    sizeof(ThreadModuleState),
    moduleMethods,
    moduleSlots,
    moduleTraverse,
    moduleClear,
    moduleFree};

// Finds the module state from a type created by this module, for code that is handed a type and no
// module. It returns null if the type does not belong to such a module.
ThreadModuleState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &threadModuleDef);
    return module ? stateOfModule(module) : nullptr;
}

}  // namespace kv::thread_mod

extern "C" KV_EXPORT KvObject *KvInit__thread(void) noexcept { return KvModuleDef_Init(&kv::thread_mod::threadModuleDef); }
