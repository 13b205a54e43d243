// Modules/_apiprobe/threads.cpp: the thread, thread-state, pending-call and sub-interpreter probes
// of _apiprobe's main table. Several start native threads that attach through the GIL-state calls;
// the probe always waits for them with its own thread state detached, through a lock each thread
// releases last.
#include "apiprobe.h"
#include "internal/eval_names.h"

#include <cstring>

namespace {

// ---- threads attaching through the GIL-state calls -------------------------------------------

KvThreadLock threadDone = nullptr;

// The callable is borrowed: test_thread_state waits for this thread, so its argument tuple keeps
// the callable alive. An exception is dropped here, as this thread has nobody to hand it to.
void ensuredCallThread(void *callable) noexcept {
    KvGILState_STATE state = KvGILState_Ensure();
    KvObject *result = KvObject_CallNoArgs(static_cast<KvObject *>(callable));
    Kv_XDECREF(result);
    if (!result) KvErr_Clear();
    KvGILState_Release(state);
    // Comes last, after the thread state is given up, because the waiting probe may free the lock
    // once it has it.
    KvThread_release_lock(threadDone);
}

/// A thread that cannot start releases nothing, so its lock is released here instead: the wait
/// for it must end rather than hang.
void startEnsuredThread(KvObject *callable) noexcept {
    // The start call reports failure as the largest Kv_ulong value, which is -1 converted to that
    // type.
    if (KvThread_start_new_thread(ensuredCallThread, callable) == static_cast<Kv_ulong>(-1))
        KvThread_release_lock(threadDone);
}

/// Calls the callable between Ensure and Release; true when it returned an object. A failure's
/// exception stays set for the caller to hand back.
bool ensuredCall(KvObject *callable) noexcept {
    // Works from an attached as well as a detached thread: Ensure attaches if needed, and Release
    // puts back the state it found. test_thread_state relies on both.
    KvGILState_STATE state = KvGILState_Ensure();
    KvObject *result = KvObject_CallNoArgs(callable);
    Kv_XDECREF(result);
    KvGILState_Release(state);
    return result != nullptr;
}

// Calls the callable five times if both threads start: three times from this thread, once attached
// and twice detached, and once from each new thread. The first exception seen in this thread is
// kept and raised only after both waits are over.
KvObject *test_thread_state(KvObject *, KvObject *args) noexcept {
    KvObject *callable;
    if (!KvArg_ParseTuple(args, "O:test_thread_state", &callable)) return nullptr;
    if (!KvCallable_Check(callable)) {
        KvErr_Format(KvExc_TypeError, "'%T' object is not callable", callable);
        return nullptr;
    }
    threadDone = KvThread_allocate_lock();
    if (!threadDone) return KvErr_NoMemory();
    // The lock works as a signal: it is held from here on, each thread releases it when finished,
    // and the matching acquire below blocks until then.
    KvThread_acquire_lock(threadDone, 1);
    startEnsuredThread(callable);
    bool ok = ensuredCall(callable);

    // Taken out of the thread state so that the next call does not start with an exception
    // pending.
    KvObject *raised = KvErr_GetRaisedException();
    KvThreadState *save = KvEval_SaveThread();
    bool second = ensuredCall(callable);
    // Waits while detached, since the new thread needs to attach before it can finish. Afterwards
    // the lock is held again, ready for the second thread.
    KvThread_acquire_lock(threadDone, 1);
    KvEval_RestoreThread(save);
    // Stores this failure only if the first call left none; the clear below then discards any
    // later exception.
    if (!second && !raised) raised = KvErr_GetRaisedException();
    KvErr_Clear();

    save = KvEval_SaveThread();
    // This time the thread is started while the probe is already detached, so the new thread can
    // attach at once.
    startEnsuredThread(callable);
    bool third = ensuredCall(callable);
    KvThread_acquire_lock(threadDone, 1);
    KvEval_RestoreThread(save);
    if (!third && !raised) raised = KvErr_GetRaisedException();
    KvErr_Clear();

    // The last acquire left the lock held, so it is released before being freed.
    KvThread_release_lock(threadDone);
    KvThread_free_lock(threadDone);
    threadDone = nullptr;
    if (!ok || !second || !third) {
        if (raised) KvErr_SetRaisedException(raised);
        return nullptr;
    }
    Kv_XDECREF(raised);
    Kv_RETURN_NONE;
}

KvObject *gilstate_ensure_release(KvObject *, KvObject *) noexcept {
    // The calling thread is already attached, so this is a nested pair that must leave its state
    // unchanged.
    KvGILState_Release(KvGILState_Ensure());
    Kv_RETURN_NONE;
}

// ---- pending calls ---------------------------------------------------------------------------

int pendingCallback(void *arg) noexcept {
    // Each scheduled call owns one reference to the callable and gives it up here, whether the
    // call succeeds or not. Returning -1 leaves the exception set for whoever runs the pending
    // calls.
    auto *callable = static_cast<KvObject *>(arg);
    KvObject *result = KvObject_CallNoArgs(callable);
    Kv_DECREF(callable);
    if (!result) return -1;
    Kv_DECREF(result);
    return 0;
}

KvObject *pending_threadfunc(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static char *names[] = {const_cast<char *>("callback"), const_cast<char *>("num"),
                            const_cast<char *>("blocking"), const_cast<char *>("ensure_added"), nullptr};
    KvObject *callable;
    uint32_t num = 1;
    int32_t blocking = 0, ensureAdded = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|I$pp:_pending_threadfunc", names, &callable, &num, &blocking,
                                     &ensureAdded))
        return nullptr;
    // One reference per planned call is taken beforehand, while attached. The loop below may run
    // detached, where reference counts must not be touched, and a scheduled call may run and drop
    // its reference before the loop ends.
    for (uint32_t i = 0; i < num; i++) Kv_INCREF(callable);
    // With blocking set, the thread stays attached while it schedules; otherwise it detaches so
    // that other threads can run.
    KvThreadState *save = blocking ? nullptr : KvEval_SaveThread();
    uint32_t scheduled = 0;
    for (; scheduled < num; scheduled++) {
        int rc;
        do {
            // With ensure_added a refused call is tried again until it is accepted; without it the
            // first refusal ends the loop.
            rc = Kv_AddPendingCall(pendingCallback, callable);
        } while (rc < 0 && ensureAdded);
        if (rc < 0) break;
    }
    if (!blocking) KvEval_RestoreThread(save);
    // Gives back the references of calls that were never scheduled, once attached again. With num
    // 5 and a refusal after three, two are dropped and 3 is returned.
    for (uint32_t i = scheduled; i < num; i++) Kv_DECREF(callable);
    return KvLong_FromUnsignedLong(scheduled);
}

// ---- a temporary native thread ---------------------------------------------------------------

struct TemporaryThread {
    KvThreadLock start_event;
    KvThreadLock exit_event;
    KvObject *callback;
} temporary;

void temporaryThreadMain(void *) noexcept {
    // Released before attaching, so the creator learns that the thread runs without waiting for
    // the callback.
    KvThread_release_lock(temporary.start_event);
    KvGILState_STATE state = KvGILState_Ensure();
    KvObject *result = KvObject_CallNoArgs(temporary.callback);
    // Dropped while still attached, as reference counts require; clearTemporary then finds a null
    // callback.
    Kv_CLEAR(temporary.callback);
    // The callback's exception cannot travel to another thread, so it is printed here.
    if (!result)
        KvErr_Print();
    else
        Kv_DECREF(result);
    KvGILState_Release(state);
    // The thread's last use of the record: after this the waiter may free both locks.
    KvThread_release_lock(temporary.exit_event);
}

// May run only when no thread uses the record any more, and with the caller attached, since it may
// drop the callback. It copes with a lock that was never allocated, and the null locks open the
// record for the next call.
void clearTemporary() noexcept {
    Kv_CLEAR(temporary.callback);
    if (temporary.start_event) KvThread_free_lock(temporary.start_event);
    if (temporary.exit_event) KvThread_free_lock(temporary.exit_event);
    temporary.start_event = temporary.exit_event = nullptr;
}

// Detaches first because the thread must attach to run its callback. The lock is released again
// right after the acquire so that clearTemporary frees it unheld.
void waitForExit() noexcept {
    KvThreadState *save = KvEval_SaveThread();
    KvThread_acquire_lock(temporary.exit_event, 1);
    KvThread_release_lock(temporary.exit_event);
    KvEval_RestoreThread(save);
}

KvObject *call_in_temporary_c_thread(KvObject *, KvObject *args) noexcept {
    KvObject *callback;
    int32_t wait = 1;
    if (!KvArg_ParseTuple(args, "O|i", &callback, &wait)) return nullptr;
    if (temporary.start_event) {
        // One record serves one thread at a time; a second call would lose the first thread's locks.
        KvErr_SetString(KvExc_RuntimeError, "a temporary thread is still pending");
        return nullptr;
    }
    KvObject *result = nullptr;
    temporary.start_event = KvThread_allocate_lock();
    temporary.exit_event = KvThread_allocate_lock();
    if (!temporary.start_event || !temporary.exit_event) {
        KvErr_SetString(KvExc_RuntimeError, "could not allocate lock");
        clearTemporary();
        return nullptr;
    }
    // The record needs its own reference: with wait 0 this call returns, and its arguments may go,
    // before the callback has run.
    temporary.callback = Kv_NewRef(callback);
    // Both must be held before the thread starts; otherwise the waits would succeed at once and
    // mean nothing.
    KvThread_acquire_lock(temporary.start_event, 1);
    KvThread_acquire_lock(temporary.exit_event, 1);
    if (KvThread_start_new_thread(temporaryThreadMain, nullptr) == static_cast<Kv_ulong>(-1)) {
        KvErr_SetString(KvExc_RuntimeError, "unable to start the thread");
        // No thread exists to release the locks, so this is done here before they are freed.
        KvThread_release_lock(temporary.start_event);
        KvThread_release_lock(temporary.exit_event);
        clearTemporary();
        return nullptr;
    }
    KvThreadState *save = KvEval_SaveThread();
    KvThread_acquire_lock(temporary.start_event, 1);
    KvThread_release_lock(temporary.start_event);
    KvEval_RestoreThread(save);
    // Without waiting, the record stays in use, and new calls are refused until
    // join_temporary_c_thread clears it.
    if (!wait) Kv_RETURN_NONE;
    waitForExit();
    result = Kv_NewRef(Kv_None);
    clearTemporary();
    return result;
}

// Finishes a call made with wait 0. Without a pending thread the lock pointer is null and an error
// is raised instead of waiting.
KvObject *join_temporary_c_thread(KvObject *, KvObject *) noexcept {
    if (!temporary.exit_event) {
        KvErr_SetString(KvExc_RuntimeError, "no temporary thread to join");
        return nullptr;
    }
    waitForExit();
    clearTemporary();
    Kv_RETURN_NONE;
}

// ---- thread-specific storage and thread states -----------------------------------------------

KvObject *test_kvthread_tss_key_state(KvObject *self, KvObject *) noexcept {
    // The error class comes from the module's own state, so self must be the module object.
    KvObject *error = static_cast<kv::apiprobe::ProbeState *>(KvModule_GetState(self))->error;
    auto fail = [&](const char *message) noexcept -> KvObject * {
        KvErr_Format(error, "test_kvthread_tss_key_state: %s", message);
        return nullptr;
    };
    KvThreadTssKey key = KV_tss_NEEDS_INIT;
    if (KvThread_tss_is_created(&key)) return fail("TSS key not in an uninitialized state at creation time");
    if (KvThread_tss_create(&key) != 0) {
        KvErr_SetString(KvExc_RuntimeError, "KvThread_tss_create failed");
        return nullptr;
    }
    if (!KvThread_tss_is_created(&key))
        return fail("KvThread_tss_create succeeded, but with TSS key in an uninitialized state");
    // Creating a key twice must succeed and leave it created.
    if (KvThread_tss_create(&key) != 0) return fail("KvThread_tss_create unsuccessful with an already initialized key");
    KvThread_tss_set(&key, nullptr);
    if (!KvThread_tss_is_created(&key))
        return fail("TSS key initialization state was not preserved after calling KvThread_tss_set(&tss_key, NULL)");
    (void)KvThread_tss_get(&key);
    if (!KvThread_tss_is_created(&key))
        return fail("TSS key initialization state was not preserved after calling KvThread_tss_get(&tss_key)");
    KvThread_tss_delete(&key);
    if (KvThread_tss_is_created(&key))
        return fail("KvThread_tss_delete called, but did not set the key state to uninitialized");
    KvThreadTssKey *allocated = KvThread_tss_alloc();
    if (!allocated) {
        KvErr_SetString(KvExc_RuntimeError, "KvThread_tss_alloc failed");
        return nullptr;
    }
    // The answer is read before the key is freed and judged after, so a failure does not leak the
    // key.
    bool created = KvThread_tss_is_created(allocated);
    KvThread_tss_free(allocated);
    if (created) return fail("TSS key not in an uninitialized state at allocation time");
    Kv_RETURN_NONE;
}

KvObject *crash_no_current_thread(KvObject *, KvObject *) noexcept {
    // Ends the process on purpose: the runtime's fatal path for a missing thread state.
    (void)KvEval_SaveThread();
    (void)KvThreadState_Get();
    Kv_RETURN_NONE;
}

KvObject *test_current_tstate_matches(KvObject *, KvObject *) noexcept {
    KvThreadState *orig = KvThreadState_Get();
    if (orig != KvGILState_GetThisThreadState()) {
        KvErr_SetString(KvExc_RuntimeError, "current thread state doesn't match GILState");
        return nullptr;
    }
    // Detaches the original state before the sub-interpreter is made; each way out below swaps it
    // back in.
    KvThreadState_Swap(nullptr);
    KvThreadState *sub = Kv_NewInterpreter();
    if (!sub) {
        KvThreadState_Swap(orig);
        KvErr_SetString(KvExc_RuntimeError, "sub-interpreter creation failed");
        return nullptr;
    }
    // Only a message is noted while the sub-interpreter is current. The exception is raised after
    // the original state is back, since it would otherwise be set in the state about to be
    // destroyed.
    const char *failure = nullptr;
    if (sub != KvThreadState_Get())
        failure = "subinterpreter thread state not current";
    else if (sub != KvGILState_GetThisThreadState())
        failure = "subinterpreter thread state doesn't match GILState";
    Kv_EndInterpreter(sub);
    KvThreadState_Swap(orig);
    if (failure) {
        KvErr_SetString(KvExc_RuntimeError, failure);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *run_in_subinterp(KvObject *, KvObject *args) noexcept {
    const char *code;
    if (!KvArg_ParseTuple(args, "s:run_in_subinterp", &code)) return nullptr;
    // The code string belongs to the argument tuple of this interpreter and stays valid during the
    // swap. Only the int result crosses back, no object of the sub-interpreter.
    KvThreadState *main = KvThreadState_Swap(nullptr);
    KvThreadState *sub = Kv_NewInterpreter();
    if (!sub) {
        KvThreadState_Swap(main);
        KvErr_SetString(KvExc_RuntimeError, "sub-interpreter creation failed");
        return nullptr;
    }
    KvCompileFlags flags;
    std::memset(&flags, 0, sizeof flags);
    int rc = KvRun_SimpleStringFlags(code, &flags);
    Kv_EndInterpreter(sub);
    KvThreadState_Swap(main);
    return KvLong_FromLong(rc);
}

KvObject *test_tstate_capi(KvObject *, KvObject *) noexcept {
    KvThreadState *tstate = KvThreadState_Get();
    KV_APIPROBE_ASSERT(tstate != NULL);
    KV_APIPROBE_ASSERT(KvThreadState_Get() == tstate);
    KV_APIPROBE_ASSERT(KvThreadState_GetUnchecked() == tstate);
    // Entering and leaving tracing must be paired, or the thread would stay marked as tracing.
    KvThreadState_EnterTracing(tstate);
    KvThreadState_LeaveTracing(tstate);
    // The dictionary is borrowed, so it is not released, while the frame below is a new reference
    // and is. The frame check needs a script caller, for without a running frame it fails.
    KvObject *dict = KvThreadState_GetDict();
    KV_APIPROBE_ASSERT(dict != NULL && KvDict_Check(dict));
    KV_APIPROBE_ASSERT(KvThreadState_GetInterpreter(tstate) != NULL);
    KvObject *frame = reinterpret_cast<KvObject *>(KvThreadState_GetFrame(tstate));
    KV_APIPROBE_ASSERT(frame != NULL && KvFrame_Check(frame));
    Kv_DECREF(frame);
    KV_APIPROBE_ASSERT(KvThreadState_GetID(tstate) >= 1);
    Kv_RETURN_NONE;
}

// The callable is expected never to return. If it does, with a result or an exception, the process
// is ended by the fatal error, which is why no return statement follows.
KvObject *finalize_thread_hang(KvObject *, KvObject *callable) noexcept {
    KvObject *result = KvObject_CallNoArgs(callable);
    Kv_XDECREF(result);
    _Kv_FatalErrorFunc("finalize_thread_hang", "thread unexpectedly did not hang");
}

// Lives on the stack of test_atexit, which is enough because the callbacks run inside
// Kv_EndInterpreter, before that function returns.
struct AtExitData {
    int called;
    KvThreadState *tstate;
    KvInterpreterState *interp;
};

void atexitCallback(void *data) noexcept {
    auto *at_data = static_cast<AtExitData *>(data);
    // At exit, the callback must still see the thread state and interpreter that were current when
    // it was registered.
    KV_APIPROBE_ASSERT(KvThreadState_Get() == at_data->tstate);
    KV_APIPROBE_ASSERT(KvInterpreterState_Get() == at_data->interp);
    at_data->called++;
}

KvObject *test_atexit(KvObject *, KvObject *) noexcept {
    KvThreadState *main = KvThreadState_Swap(nullptr);
    KvThreadState *sub = Kv_NewInterpreter();
    if (!sub) {
        KvThreadState_Swap(main);
        KvErr_SetString(KvExc_RuntimeError, "sub-interpreter creation failed");
        return nullptr;
    }
    // Filled in after the sub-interpreter became current, so the recorded pointers are its own.
    AtExitData data = {0, KvThreadState_Get(), KvInterpreterState_Get()};
    for (int i = 0; i < 10; i++) {
        // The same callback and data are registered ten times, and each registration must count.
        // If one fails, ending the interpreter still runs those already made, with data still
        // alive.
        if (KvUnstable_AtExit(KvInterpreterState_Get(), atexitCallback, &data) < 0) {
            Kv_EndInterpreter(sub);
            KvThreadState_Swap(main);
            KvErr_SetString(KvExc_RuntimeError, "atexit callback failed");
            return nullptr;
        }
    }
    Kv_EndInterpreter(sub);
    KvThreadState_Swap(main);
    // Looked at only after the interpreter has ended, because that is when the callbacks run; ten
    // registrations must give exactly ten calls.
    if (data.called != 10) {
        KvErr_SetString(KvExc_RuntimeError, "atexit callback not called");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvMethodEntry threadMethods[] = {
    {"_test_thread_state", KV_CFUNC(test_thread_state), METH_ARGTUPLE, nullptr},
    {"gilstate_ensure_release", KV_CFUNC(gilstate_ensure_release), METH_ZEROARGS, nullptr},
    {"_pending_threadfunc", KV_CFUNC(pending_threadfunc), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"crash_no_current_thread", KV_CFUNC(crash_no_current_thread), METH_ZEROARGS, nullptr},
    {"test_current_tstate_matches", KV_CFUNC(test_current_tstate_matches), METH_ZEROARGS, nullptr},
    {"run_in_subinterp", KV_CFUNC(run_in_subinterp), METH_ARGTUPLE, nullptr},
    {"call_in_temporary_c_thread", KV_CFUNC(call_in_temporary_c_thread), METH_ARGTUPLE,
     "set_error_class(error_class) -> None"},
    {"join_temporary_c_thread", KV_CFUNC(join_temporary_c_thread), METH_ZEROARGS, nullptr},
    {"test_kvthread_tss_key_state", KV_CFUNC(test_kvthread_tss_key_state), METH_ARGTUPLE, nullptr},
    {"test_tstate_capi", KV_CFUNC(test_tstate_capi), METH_ZEROARGS, nullptr},
    {"finalize_thread_hang", KV_CFUNC(finalize_thread_hang), METH_ONEARG, nullptr},
    {"test_atexit", KV_CFUNC(test_atexit), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the table itself, not a copy. It has static lifetime and ends with a null entry, so a
// reader needs no length.
const KvMethodEntry *apiprobe_thread_methods() noexcept { return threadMethods; }
