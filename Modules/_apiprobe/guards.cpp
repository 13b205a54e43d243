// Modules/_apiprobe/guards.cpp: probes of _apiprobe's main table for finalisation guards,
// interpreter views and thread-state tokens. Each runs a fixed scenario on the calling thread,
// switching thread states and sub-interpreters, and states what it expects as assertions; the
// caller's thread state is always current again when a probe returns.
#include "apiprobe.h"

using namespace kv::apiprobe;

namespace {

// Takes two guards on the current interpreter, to show that one does not exclude another, and
// closes both. It needs a current thread state, and it leaves no guard open that could outlast the
// interpreter.
void guardPair() noexcept {
    KvInterpreterGuard *guard = KvInterpreterGuard_FromCurrent();
    KV_APIPROBE_ASSERT(guard != NULL);
    KvInterpreterGuard *guard_2 = KvInterpreterGuard_FromCurrent();
    KV_APIPROBE_ASSERT(guard_2 != NULL);
    KvInterpreterGuard_Close(guard_2);
    KvInterpreterGuard_Close(guard);
}

// Repeats the guard check in three interpreters: the caller's, a default sub-interpreter and one
// created from a configuration.
KvObject *test_interpreter_guards(KvObject *, KvObject *) noexcept {
    guardPair();
    // The caller's state is detached and remembered first; creating a sub-interpreter makes its
    // own new thread state current.
    KvThreadState *save_tstate = KvThreadState_Swap(nullptr);
    KvThreadState *interp_tstate = Kv_NewInterpreter();
    KV_APIPROBE_ASSERT(interp_tstate != NULL);
    // The new sub-interpreter is current here, so these guards refer to it and not to the caller's
    // interpreter. They are closed before it is ended.
    guardPair();
    Kv_EndInterpreter(interp_tstate);

    KvInterpreterConfig config = {};
    config.use_main_obmalloc = 0;
    config.allow_fork = 0;
    config.allow_exec = 0;
    config.allow_threads = 0;
    config.allow_daemon_threads = 0;
    config.check_multi_interp_extensions = 1;
    config.gil = 2;
    interp_tstate = nullptr;
    // Creation reports failure through the status and delivers the thread state through the
    // pointer, which is why the pointer is reset beforehand.
    KvStatus status = Kv_NewInterpreterFromConfig(&interp_tstate, &config);
    KV_APIPROBE_ASSERT(!KvStatus_Exception(status));
    guardPair();
    Kv_EndInterpreter(interp_tstate);
    // Ending an interpreter leaves no thread state current, so the caller's must be put back
    // before anything is returned to it.
    KvThreadState_Swap(save_tstate);
    Kv_RETURN_NONE;
}

// Checks that repeated ensures on one thread reuse its existing thread state, first one at a time
// and then ten deep.
KvObject *test_thread_state_ensure_nested(KvObject *, KvObject *) noexcept {
    // The guard is taken before detaching, because it is derived from the current thread state.
    KvInterpreterGuard *guard = KvInterpreterGuard_FromCurrent();
    KV_APIPROBE_ASSERT(guard != NULL);
    KvThreadState *save_tstate = KvThreadState_Swap(nullptr);
    // Detaching does not make the thread forget its state: the GIL-state lookup still finds it,
    // and this is the state the ensures below must attach again.
    KV_APIPROBE_ASSERT(KvGILState_GetThisThreadState() == save_tstate);
    KvThreadState *tokens[10];
    // Each round attaches and detaches completely, so every ensure starts with nothing current.
    for (int i = 0; i < 10; i++) {
        tokens[i] = KvThreadState_Ensure(guard);
        KV_APIPROBE_ASSERT(tokens[i] != NULL);
        KV_APIPROBE_ASSERT(KvThreadState_Get() == save_tstate);
        KvThreadState_Release(tokens[i]);
    }
    KV_APIPROBE_ASSERT(KvThreadState_GetUnchecked() == NULL);
    // Now all ten tokens are held together. Only the first ensure has to attach; the other nine
    // find the state already current.
    for (int i = 0; i < 10; i++) {
        tokens[i] = KvThreadState_Ensure(guard);
        KV_APIPROBE_ASSERT(tokens[i] != NULL);
        KV_APIPROBE_ASSERT(KvThreadState_Get() == save_tstate);
    }
    // Tokens are released in the reverse order of their creation. The state must remain current
    // until the last one, tokens[0], is released, so it is checked before each release.
    for (int i = 9; i >= 0; i--) {
        KV_APIPROBE_ASSERT(KvThreadState_Get() == save_tstate);
        KvThreadState_Release(tokens[i]);
    }
    KV_APIPROBE_ASSERT(KvThreadState_GetUnchecked() == NULL);
    KvInterpreterGuard_Close(guard);
    KvThreadState_Swap(save_tstate);
    Kv_RETURN_NONE;
}

// Uses a guard on the caller's interpreter while a sub-interpreter is current, so the ensure has
// to cross from one interpreter to the other.
KvObject *test_thread_state_ensure_crossinterp(KvObject *, KvObject *) noexcept {
    KvInterpreterGuard *guard = KvInterpreterGuard_FromCurrent();
    KV_APIPROBE_ASSERT(guard != NULL);
    KvThreadState *save_tstate = KvThreadState_Swap(nullptr);
    KvThreadState *interp_tstate = Kv_NewInterpreter();
    KV_APIPROBE_ASSERT(interp_tstate != NULL);

    KvThreadState *token = KvThreadState_Ensure(guard);
    KV_APIPROBE_ASSERT(token != NULL);
    KvThreadState *ensured_tstate = KvThreadState_Get();
    // The ensure attaches a state that is not the caller's saved one, and the GIL-state lookup
    // must follow the switch.
    KV_APIPROBE_ASSERT(ensured_tstate != save_tstate);
    KV_APIPROBE_ASSERT(KvGILState_GetThisThreadState() == ensured_tstate);

    // A second ensure with the same guard finds a matching state already current and must keep it
    // instead of making another.
    KvThreadState *other_token = KvThreadState_Ensure(guard);
    KV_APIPROBE_ASSERT(other_token != NULL);
    KV_APIPROBE_ASSERT(KvThreadState_Get() == ensured_tstate);
    KvThreadState_Release(other_token);
    KvThreadState_Release(token);
    // Releasing the outer token brings back the state that was current before it was ensured, here
    // that of the sub-interpreter.
    KV_APIPROBE_ASSERT(KvThreadState_Get() == interp_tstate);
    KV_APIPROBE_ASSERT(KvGILState_GetThisThreadState() == interp_tstate);

    KvThreadState_Swap(interp_tstate);
    Kv_EndInterpreter(interp_tstate);
    KvInterpreterGuard_Close(guard);
    KvThreadState_Swap(save_tstate);
    Kv_RETURN_NONE;
}

// A view may outlive its interpreter, and asking it for a guard must then give null. Failures
// while setting up are raised as MemoryError here instead of being asserted.
KvObject *test_interp_view_after_shutdown(KvObject *, KvObject *) noexcept {
    KvThreadState *save_tstate = KvThreadState_Swap(nullptr);
    KvThreadState *interp_tstate = Kv_NewInterpreter();
    if (!interp_tstate) {
        // The caller's thread state is restored before the exception is set, because exceptions
        // are recorded on the current thread state.
        KvThreadState_Swap(save_tstate);
        return KvErr_NoMemory();
    }
    KvInterpreterView *view = KvInterpreterView_FromCurrent();
    if (!view) {
        Kv_EndInterpreter(interp_tstate);
        KvThreadState_Swap(save_tstate);
        return KvErr_NoMemory();
    }
    KvInterpreterGuard *guard = KvInterpreterGuard_FromView(view);
    // The guard is closed before the interpreter ends, so that none is still open during its
    // shutdown.
    if (guard) KvInterpreterGuard_Close(guard);
    Kv_EndInterpreter(interp_tstate);
    // Only the view is left of the interpreter at this point, and no thread state is current.
    guard = KvInterpreterGuard_FromView(view);
    KV_APIPROBE_ASSERT(guard == NULL);
    KvInterpreterView_Close(view);
    KvThreadState_Swap(save_tstate);
    Kv_RETURN_NONE;
}

// Ensures through views, going from the sub-interpreter to the main one and back while the outer
// tokens are still held.
KvObject *test_thread_state_ensure_view(KvObject *, KvObject *) noexcept {
    KvThreadState *save_tstate = KvThreadState_Swap(nullptr);
    KvThreadState *interp_tstate = Kv_NewInterpreter();
    KV_APIPROBE_ASSERT(interp_tstate != NULL);
    KV_APIPROBE_ASSERT(KvInterpreterState_Get() == KvThreadState_GetInterpreter(interp_tstate));

    KvInterpreterView *main_view = KvInterpreterView_FromMain();
    KV_APIPROBE_ASSERT(main_view != NULL);
    KvInterpreterView *view = KvInterpreterView_FromCurrent();
    KV_APIPROBE_ASSERT(view != NULL);

    // With nothing attached, the first ensure has to bring back interp_tstate, the state this
    // thread already has for the sub-interpreter. The second then nests on it.
    KvThreadState *detached = KvEval_SaveThread();
    KvThreadState *token = KvThreadState_EnsureFromView(view);
    KV_APIPROBE_ASSERT(token != NULL);
    KV_APIPROBE_ASSERT(KvThreadState_Get() == interp_tstate);
    KvThreadState *token2 = KvThreadState_EnsureFromView(view);
    KV_APIPROBE_ASSERT(token2 != NULL);
    KV_APIPROBE_ASSERT(KvThreadState_Get() == interp_tstate);

    KvThreadState *main_token = KvThreadState_EnsureFromView(main_view);
    // The token is the thread state that was current before the switch, which is how the release
    // knows what to return to.
    KV_APIPROBE_ASSERT(main_token == interp_tstate);
    KV_APIPROBE_ASSERT(KvInterpreterState_Get() == KvInterpreterState_Main());

    KvThreadState *sub_token = KvThreadState_EnsureFromView(view);
    KV_APIPROBE_ASSERT(sub_token != NULL);
    KV_APIPROBE_ASSERT(KvInterpreterState_Get() == KvThreadState_GetInterpreter(interp_tstate));
    // The main interpreter's state is current now, so returning to the sub-interpreter yields a
    // further thread state instead of reusing the suspended interp_tstate.
    KV_APIPROBE_ASSERT(KvThreadState_Get() != interp_tstate);

    // The inner token goes first: its release returns to the main interpreter, and the next one to
    // interp_tstate.
    KvThreadState_Release(sub_token);
    KvThreadState_Release(main_token);
    KV_APIPROBE_ASSERT(KvThreadState_Get() == interp_tstate);

    KvThreadState *token3 = KvThreadState_EnsureFromView(view);
    KV_APIPROBE_ASSERT(token3 != NULL);
    KV_APIPROBE_ASSERT(KvThreadState_Get() == interp_tstate);
    KvThreadState_Release(token3);
    KvThreadState_Release(token2);
    KvThreadState_Release(token);
    // The first token was ensured with nothing attached, so its release detaches again.
    KV_APIPROBE_ASSERT(KvThreadState_GetUnchecked() == NULL);

    // The sub-interpreter must be current again before it can be ended.
    KvEval_RestoreThread(detached);
    KV_APIPROBE_ASSERT(KvThreadState_Get() == interp_tstate);
    KvInterpreterView_Close(view);
    KvInterpreterView_Close(main_view);
    Kv_EndInterpreter(interp_tstate);
    KvThreadState_Swap(save_tstate);
    Kv_RETURN_NONE;
}

// Ensures while a thread state is already attached: the same state must be kept, and the release
// must not detach it.
KvObject *test_thread_state_ensure_detachment(KvObject *, KvObject *) noexcept {
    KvThreadState *before = KvThreadState_Get();
    KV_APIPROBE_ASSERT(before != NULL);
    KvInterpreterGuard *guard = KvInterpreterGuard_FromCurrent();
    KV_APIPROBE_ASSERT(guard != NULL);
    KvThreadState *token = KvThreadState_Ensure(guard);
    KV_APIPROBE_ASSERT(token != NULL);
    KV_APIPROBE_ASSERT(KvThreadState_Get() == before);
    KvThreadState_Release(token);
    // The unchecked getter is used because it can report null, the very outcome the next assertion
    // rules out.
    KvThreadState *after = KvThreadState_GetUnchecked();
    KV_APIPROBE_ASSERT(after != NULL);
    KvInterpreterGuard_Close(guard);
    Kv_RETURN_NONE;
}

// Detaches and attaches again inside an open token, to show that an inner ensure leaves the outer
// one intact.
KvObject *test_thread_state_ensure_detached_gilstate(KvObject *, KvObject *) noexcept {
    KvInterpreterGuard *guard = KvInterpreterGuard_FromCurrent();
    KV_APIPROBE_ASSERT(guard != NULL);
    KvThreadState *gilstate = KvGILState_GetThisThreadState();
    KvThreadState *token = KvThreadState_Ensure(guard);
    KV_APIPROBE_ASSERT(token != NULL);
    KV_APIPROBE_ASSERT(KvThreadState_Get() == gilstate);

    KvThreadState *saved = KvEval_SaveThread();
    KV_APIPROBE_ASSERT(KvThreadState_GetUnchecked() == NULL);
    // Nothing is attached here, so this token attaches the thread's own state, and its release
    // must return to the detached condition.
    KvThreadState *token2 = KvThreadState_Ensure(guard);
    KV_APIPROBE_ASSERT(token2 != NULL);
    KV_APIPROBE_ASSERT(KvThreadState_Get() == gilstate);
    KvThreadState_Release(token2);
    KV_APIPROBE_ASSERT(KvThreadState_GetUnchecked() == NULL);

    KvEval_RestoreThread(saved);
    KV_APIPROBE_ASSERT(KvThreadState_Get() == gilstate);
    // The outer token was taken while attached, so the state stays current after its release.
    KvThreadState_Release(token);
    KV_APIPROBE_ASSERT(KvThreadState_Get() == gilstate);
    KvInterpreterGuard_Close(guard);
    Kv_RETURN_NONE;
}

/// Runs while the thread state that holds the capsule is being cleared: a token must still be
/// obtainable from the guard there.
void ensuringDestructor(KvObject *capsule) noexcept {
    KV_APIPROBE_ASSERT(capsule != NULL);
    // The name has to equal the one the capsule was created with. The capsule only carries the
    // pointer and does not close the guard, so the guard must still be open when this runs.
    auto *guard = static_cast<KvInterpreterGuard *>(KvCapsule_GetPointer(capsule, "x"));
    KvThreadState *token = KvThreadState_Ensure(guard);
    KV_APIPROBE_ASSERT(token != NULL);
    KvThreadState_Release(token);
}

// Puts a capsule into the dictionary of a fresh thread state, so that clearing this state runs
// ensuringDestructor.
KvObject *test_thread_state_release_with_destructor(KvObject *, KvObject *) noexcept {
    KvInterpreterGuard *guard = KvInterpreterGuard_FromCurrent();
    KV_APIPROBE_ASSERT(guard != NULL);
    KvThreadState *fresh_tstate = KvThreadState_New(KvInterpreterState_Get());
    KV_APIPROBE_ASSERT(fresh_tstate != NULL);
    // The fresh state belongs to the same interpreter and becomes current, so the dictionary
    // fetched below is its own.
    KvThreadState *save_tstate = KvThreadState_Swap(fresh_tstate);
    KV_APIPROBE_ASSERT(save_tstate != NULL);

    KvThreadState *token = KvThreadState_Ensure(guard);
    KV_APIPROBE_ASSERT(token != NULL);
    KvObject *capsule = KvCapsule_New(guard, "x", ensuringDestructor);
    KV_APIPROBE_ASSERT(capsule != NULL);
    KvObject *dict = KvThreadState_GetDict();
    KV_APIPROBE_ASSERT(dict != NULL);
    int res = KvDict_SetItemString(dict, "key", capsule);
    KV_APIPROBE_ASSERT(res == 0);
    // The dictionary now holds the only reference, so clearing the thread state destroys the
    // capsule.
    Kv_DECREF(capsule);

    KvThreadState_Release(token);
    // The destructor runs inside this call, so the guard is closed only afterwards. The state must
    // be cleared before it is deleted.
    KvThreadState_Clear(fresh_tstate);
    KvThreadState_DeleteCurrent();
    KvInterpreterGuard_Close(guard);
    // Deleting the current state leaves nothing attached, and the caller's state has to return
    // before the result is made.
    KvThreadState_Swap(save_tstate);
    Kv_RETURN_NONE;
}

KvMethodEntry guardMethods[] = {
    {"test_interpreter_guards", KV_CFUNC(test_interpreter_guards), METH_ZEROARGS, nullptr},
    {"test_thread_state_ensure_nested", KV_CFUNC(test_thread_state_ensure_nested), METH_ZEROARGS, nullptr},
    {"test_thread_state_ensure_crossinterp", KV_CFUNC(test_thread_state_ensure_crossinterp), METH_ZEROARGS,
     nullptr},
    {"test_interp_view_after_shutdown", KV_CFUNC(test_interp_view_after_shutdown), METH_ZEROARGS, nullptr},
    {"test_thread_state_ensure_view", KV_CFUNC(test_thread_state_ensure_view), METH_ZEROARGS, nullptr},
    {"test_thread_state_ensure_detachment", KV_CFUNC(test_thread_state_ensure_detachment), METH_ZEROARGS,
     nullptr},
    {"test_thread_state_ensure_detached_gilstate", KV_CFUNC(test_thread_state_ensure_detached_gilstate),
     METH_ZEROARGS, nullptr},
    {"test_thread_state_release_with_destructor", KV_CFUNC(test_thread_state_release_with_destructor),
     METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Hands out the table itself instead of adding it to a module; it has static storage, so the
// pointer stays valid.
const KvMethodEntry *apiprobe_guard_methods() noexcept { return guardMethods; }
