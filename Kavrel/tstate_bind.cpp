// Kavrel/tstate_bind.cpp: binding thread states to OS threads, attaching and detaching
// them, and the three ways native code without a thread state of its own gets one: the
// GIL-state interface, interpreter guards and views, and the ensure interface.
// Invariant: the current slot is set only while the thread holds the interpreter lock:
// attach takes the lock before the state becomes current, detach clears the slot before
// dropping it.

#include "internal/gil.h"

#include <cstdio>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/parking_lot.h"
#include "internal/eval_entry.h"
#include "internal/state.h"
#include "internal/thread.h"
#include "winapi.h"

extern "C" {
// The state the GIL-state interface uses for this thread. Unlike the current slot it survives a
// detach, which is how KvGILState_Ensure finds the same state again.
KV_EXPORT constinit thread_local KvThreadState *_Kv_tss_gilstate KV_TLS_INITIAL_EXEC = nullptr;
KV_EXPORT constinit thread_local KvInterpreterState *_Kv_tss_interp KV_TLS_INITIAL_EXEC = nullptr;
}

// One open guard stands for one count in interp->finalization_guards; KvInterpreterGuard_Close
// gives the count back and frees the record.
struct KvInterpreterGuard {
    KvInterpreterState *interp;
};

// Holds only an id, so it keeps nothing alive. It has to be turned into a guard before use, and
// that fails once the interpreter is gone or its guards are closed.
struct KvInterpreterView {
    int64_t id;
};

namespace kv {
namespace {

// What KvThreadState_Ensure returns when no thread state was current: not a thread state,
// never dereferenced, distinct from null (which means failure).
KvThreadState *const kNoPrevious = reinterpret_cast<KvThreadState *>(uintptr_t{1});

[[noreturn]] void fatalWithPointer(const char *func, const char *format, void *p) noexcept {
    char msg[96];
    std::snprintf(msg, sizeof msg, format, p);
    _Kv_FatalErrorFunc(func, msg);
}

// Keeps the slot and the status bit in step: the state that leaves the slot loses its bit, so at
// most one state bound to a thread carries it. Attach relies on this to see whether the slot must
// be changed.
void makeGilstateThreadState(KvThreadState *tstate) noexcept {
    if (KvThreadState *previous = _Kv_tss_gilstate; previous && previous != tstate)
        previous->status &= ~kKvTstateBoundGilstate;
    _Kv_tss_gilstate = tstate;
    tstate->status |= kKvTstateBoundGilstate;
}

KvInterpreterGuard *guardFromView(int64_t id) noexcept {
    // Allocated before the mutex is taken, so the allocator and any hooks on it never run under
    // the runtime lock.
    auto *guard = static_cast<KvInterpreterGuard *>(KvMem_RawMalloc(sizeof(KvInterpreterGuard)));
    if (!guard) return nullptr;
    KvProcessRuntime *runtime = &_KvRuntime;
    KvInterpreterState *found = nullptr;
    runtime->interpreters_mutex.lock();
    for (KvInterpreterState *i = runtime->interpreters_head; i; i = i->next) {
        if (i->id == id) {
            // The guard is taken while the list is still locked, so finding the interpreter and
            // counting the guard are one step for other holders of that mutex. A refused guard
            // ends the search as well and gives null.
            if (_KvInterpreterState_TakeGuard(i)) found = i;
            break;
        }
    }
    runtime->interpreters_mutex.unlock();
    if (!found) {
        KvMem_RawFree(guard);
        return nullptr;
    }
    guard->interp = found;
    return guard;
}

void deleteEnsured(KvThreadState *tstate) noexcept {
    if (tstate == _KvThreadState_GET()) fatalWithPointer("KvThreadState_Delete", "tstate %p is still current", tstate);
    KvThreadState_Delete(tstate);
}

}  // namespace
}  // namespace kv

extern "C" {

KvThreadState *_KvThreadState_GetCurrent(void) KV_NOEXCEPT { return _KvThreadState_GET(); }

// Leaves the GIL-state slot alone; _KvThreadState_BindToOsThread also claims the slot, but only
// when it is empty.
void _KvThreadState_RecordOsThread(KvThreadState *tstate) KV_NOEXCEPT {
    uint32_t id = static_cast<uint32_t>(_KvThread_CurrentId());
    tstate->thread_id = id;
    tstate->native_thread_id = id;
    tstate->status |= kKvTstateBound;
}

void _KvThreadState_BindToOsThread(KvThreadState *tstate) KV_NOEXCEPT {
    _KvThreadState_RecordOsThread(tstate);
    if (!_Kv_tss_gilstate) kv::makeGilstateThreadState(tstate);
}

void _KvThreadState_Attach(KvThreadState *tstate) KV_NOEXCEPT {
    _Kv_EnsureTstateNotNULL(tstate, "_KvThreadState_Attach");
    if (_KvThreadState_GET()) _Kv_FatalErrorFunc("_KvThreadState_Attach", "non-NULL old thread state");
    // Done on first attach, so that the limits are computed on the thread that will use this
    // stack.
    if (tstate->c_stack_top == 0) _Kv_InitializeRecursionLimits(tstate);
    _KvEval_TakeGIL(tstate);
    _Kv_tss_tstate = tstate;
    __atomic_store_n(&tstate->attach_state, kKvTstateAttached, __ATOMIC_RELEASE);
    _Kv_tss_interp = tstate->interp;
    // Switching to a state of another interpreter therefore moves the GIL-state slot along with
    // it, and attaching the earlier state again moves it back.
    if (!(tstate->status & kKvTstateBoundGilstate)) kv::makeGilstateThreadState(tstate);
    tstate->status |= kKvTstateActive;
}

void _KvThreadState_DetachWithState(KvThreadState *tstate, int32_t attach_state) KV_NOEXCEPT {
    tstate->status &= ~kKvTstateActive;
    // A state marked shutting down keeps that mark: it must never run again.
    int32_t expected = kKvTstateAttached;
    // Changes the mark only if it is still "attached"; any other value stored meanwhile is left in
    // place.
    __atomic_compare_exchange_n(&tstate->attach_state, &expected, attach_state, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_RELAXED);
    _Kv_tss_tstate = nullptr;
    _Kv_tss_interp = nullptr;
    _KvEval_DropGIL(tstate->interp, tstate, 0);
}

void _KvThreadState_Detach(KvThreadState *tstate) KV_NOEXCEPT {
    _KvThreadState_DetachWithState(tstate, kKvTstateDetached);
}

// No stop-the-world is ever requested in this build.
void _KvThreadState_DetachSuspended(KvThreadState *tstate) KV_NOEXCEPT { _KvThreadState_Detach(tstate); }

// Returns a borrowed reference and creates the dict on first use. If that fails the exception is
// discarded, so callers get null with no error set.
KvObject *_KvThreadState_GetDict(KvThreadState *tstate) KV_NOEXCEPT {
    if (!tstate->dict) {
        tstate->dict = KvDict_New();
        if (!tstate->dict) {
            KvObject *exc = tstate->current_exception;
            tstate->current_exception = nullptr;
            Kv_XDECREF(exc);
        }
    }
    return tstate->dict;
}

KvThreadState *KvGILState_GetThisThreadState(void) KV_NOEXCEPT { return _Kv_tss_gilstate; }

// Always 1 while the check is disabled; otherwise the current state must also be the one in the
// GIL-state slot.
int KvGILState_Check(void) KV_NOEXCEPT {
    if (!_KvRuntime.gilstate_check_enabled) return 1;
    KvThreadState *tstate = _KvThreadState_GET();
    return tstate != nullptr && tstate == _Kv_tss_gilstate;
}

// The result tells KvGILState_Release what to undo: LOCKED means the state was already current,
// UNLOCKED that this call attached it. Each call adds one to gilstate_counter and needs one
// matching release.
KvGILState_STATE KvGILState_Ensure(void) KV_NOEXCEPT {
    KvThreadState *tstate = _Kv_tss_gilstate;
    if (tstate) {
        if (tstate == _KvThreadState_GET()) {
            tstate->gilstate_counter++;
            return KvGILState_LOCKED;
        }
        // Attaching may wait for the interpreter lock and change the last-error code, so the
        // caller's value is put back afterwards.
        DWORD lastError = kv::win::GetLastError();
        _KvThreadState_Attach(tstate);
        kv::win::SetLastError(lastError);
        tstate->gilstate_counter++;
        return KvGILState_UNLOCKED;
    }
    KvInterpreterGuard *guard = kv::guardFromView(0);
    // The main interpreter is gone or finalising: this thread must not run Kavrel code.
    if (!guard) _KvThread_HangForever();
    tstate = _KvThreadState_New(guard->interp, 4);
    if (!tstate) _Kv_FatalErrorFunc("KvGILState_Ensure", "Couldn't create thread-state for new thread");
    _KvThreadState_RecordOsThread(tstate);
    kv::makeGilstateThreadState(tstate);
    // Starts at 0 so that the increment below makes it 1, and the matching release brings it back
    // to 0 and deletes the state.
    tstate->gilstate_counter = 0;
    KvInterpreterGuard_Close(guard);
    DWORD lastError = kv::win::GetLastError();
    _KvThreadState_Attach(tstate);
    kv::win::SetLastError(lastError);
    tstate->gilstate_counter++;
    return KvGILState_UNLOCKED;
}

void KvGILState_Release(KvGILState_STATE old) KV_NOEXCEPT {
    KvThreadState *tstate = _Kv_tss_gilstate;
    if (!tstate)
        _Kv_FatalErrorFunc("KvGILState_Release", "auto-releasing thread-state, but no thread-state for this thread");
    if (tstate != _KvThreadState_GET())
        kv::fatalWithPointer("KvGILState_Release", "thread state %p must be current when releasing", tstate);
    if (--tstate->gilstate_counter > 0) {
        // An inner release: the state stays alive, and is detached only if the matching ensure had
        // attached it.
        if (old == KvGILState_UNLOCKED) KvEval_SaveThread();
        return;
    }
    // Clearing can run code that calls ensure and release again. With the counter held at 1, such
    // a pair goes 1, 2, 1 and never reaches the deletion below a second time.
    tstate->gilstate_counter = 1;
    KvThreadState_Clear(tstate);
    tstate->gilstate_counter = 0;
    KvThreadState_DeleteCurrent();
}

KvInterpreterGuard *KvInterpreterGuard_FromCurrent(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "KvInterpreterGuard_FromCurrent");
    auto *guard = static_cast<KvInterpreterGuard *>(KvMem_RawMalloc(sizeof(KvInterpreterGuard)));
    if (!guard) {
        KvErr_NoMemory();
        return nullptr;
    }
    // Once finalisation has closed the guards, this fails with an exception, and the unused record
    // is freed first.
    if (!_KvInterpreterState_TakeGuard(tstate->interp)) {
        KvMem_RawFree(guard);
        KvErr_SetString(KvExc_KavrelFinalizationError, "cannot acquire finalization guard anymore");
        return nullptr;
    }
    guard->interp = tstate->interp;
    return guard;
}

KvInterpreterGuard *KvInterpreterGuard_FromView(KvInterpreterView *view) KV_NOEXCEPT {
    return view ? kv::guardFromView(view->id) : nullptr;
}

void KvInterpreterGuard_Close(KvInterpreterGuard *guard) KV_NOEXCEPT {
    if (!guard) return;
    _KvInterpreterState_DropGuard(guard->interp);
    KvMem_RawFree(guard);
}

void _KvInterpreterGuard_Close(void *guard) KV_NOEXCEPT {
    KvInterpreterGuard_Close(static_cast<KvInterpreterGuard *>(guard));
}

KvInterpreterState *_KvInterpreterGuard_GetInterpreter(KvInterpreterGuard *guard) KV_NOEXCEPT {
    return guard->interp;
}

int64_t _KvInterpreterState_GuardCountdown(KvInterpreterState *interp) KV_NOEXCEPT {
    return interp->finalization_guards.load();
}

// Guards count up unless finalisation has closed them (-1).
int _KvInterpreterState_TakeGuard(KvInterpreterState *interp) KV_NOEXCEPT {
    // A failed exchange reloads n, so the closed test is repeated before each attempt and a count
    // is never added to a negative value.
    int64_t n = interp->finalization_guards.load();
    for (;;) {
        if (n < 0) return 0;
        if (interp->finalization_guards.compare_exchange_weak(n, n + 1)) return 1;
    }
}

void _KvInterpreterState_DropGuard(KvInterpreterState *interp) KV_NOEXCEPT {
    // fetch_sub returns the value before the subtraction, so 1 means the last guard has just gone;
    // threads parked on the counter are then woken.
    if (interp->finalization_guards.fetch_sub(1) == 1) _KvParkingLot_UnparkAll(&interp->finalization_guards);
}

KvInterpreterView *KvInterpreterView_FromCurrent(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "KvInterpreterView_FromCurrent");
    auto *view = static_cast<KvInterpreterView *>(KvMem_RawMalloc(sizeof(KvInterpreterView)));
    if (!view) {
        KvErr_NoMemory();
        return nullptr;
    }
    view->id = tstate->interp->id;
    return view;
}

KvInterpreterView *KvInterpreterView_FromMain(void) KV_NOEXCEPT {
    auto *view = static_cast<KvInterpreterView *>(KvMem_RawMalloc(sizeof(KvInterpreterView)));
    if (view) view->id = 0;
    return view;
}

void KvInterpreterView_Close(KvInterpreterView *view) KV_NOEXCEPT { KvMem_RawFree(view); }

// Returns what the matching KvThreadState_Release needs: the state that was current before,
// kNoPrevious if there was none, or null if no state could be created. The caller keeps ownership
// of the guard.
KvThreadState *KvThreadState_Ensure(KvInterpreterGuard *guard) KV_NOEXCEPT {
    KvInterpreterState *interp = guard->interp;
    KvThreadState *current = _KvThreadState_GET();
    if (current && current->interp == interp) {
        current->ensure_counter++;
        return current;
    }
    KvThreadState *gilstate = _Kv_tss_gilstate;
    // The thread's own detached state fits this interpreter, so it is reused and will not be
    // deleted on release.
    if (!current && gilstate && gilstate->interp == interp) {
        gilstate->ensure_counter++;
        _KvThreadState_Attach(gilstate);
        return kv::kNoPrevious;
    }
    KvThreadState *fresh = _KvThreadState_New(interp, 4);
    if (!fresh) return nullptr;
    _KvThreadState_RecordOsThread(fresh);
    if (!_Kv_tss_gilstate) kv::makeGilstateThreadState(fresh);
    fresh->ensure_counter = 1;
    fresh->delete_on_release = 1;
    if (current) {
        // The state of the other interpreter must go first, because attach stops the process when
        // a state is already current.
        _KvThreadState_Detach(current);
        _KvThreadState_Attach(fresh);
        return current;
    }
    _KvThreadState_Attach(fresh);
    return kv::kNoPrevious;
}

KvThreadState *KvThreadState_EnsureFromView(KvInterpreterView *view) KV_NOEXCEPT {
    KvInterpreterGuard *guard = KvInterpreterGuard_FromView(view);
    if (!guard) return nullptr;
    KvThreadState *previous = KvThreadState_Ensure(guard);
    if (!previous) {
        KvInterpreterGuard_Close(guard);
        return nullptr;
    }
    KvThreadState *now = _KvThreadState_GET();
    // The state keeps the guard until its last release. If it already holds one, the interpreter
    // is covered and the extra guard is closed at once.
    if (now && !now->finalization_guard) now->finalization_guard = guard;
    else KvInterpreterGuard_Close(guard);
    return previous;
}

void KvThreadState_Release(KvThreadState *old) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "KvThreadState_Release");
    if (tstate->ensure_counter == 0)
        _Kv_FatalErrorFunc("KvThreadState_Release", "KvThreadState_Release() called more times than KvThreadState_Ensure()");
    if (--tstate->ensure_counter > 0) {
        // An inner release detaches only when its own ensure had attached the state; otherwise the
        // outer user still needs it current.
        if (old == kv::kNoPrevious) _KvThreadState_Detach(tstate);
        return;
    }
    bool deleteIt = tstate->delete_on_release != 0;
    auto *guard = static_cast<KvInterpreterGuard *>(tstate->finalization_guard);
    // A reused state lives on, so the field is emptied to let a later KvThreadState_EnsureFromView
    // store a new guard. The local copy is closed at the end.
    if (!deleteIt) tstate->finalization_guard = nullptr;
    if (deleteIt) {
        // Held at 1 during the clear for the same reason as in KvGILState_Release: nested ensure
        // and release calls then do not reach zero.
        tstate->ensure_counter = 1;
        KvThreadState_Clear(tstate);
        tstate->ensure_counter = 0;
    }
    _KvThreadState_Detach(tstate);
    // old may be tstate itself, when ensure found a current state with a zero counter; it is then
    // simply attached again.
    if (old && old != kv::kNoPrevious) _KvThreadState_Attach(old);
    if (deleteIt) kv::deleteEnsured(tstate);
    // Closed last, so the interpreter's guard count stays above zero until the state is detached
    // and, if it was created here, deleted. A null guard is ignored.
    KvInterpreterGuard_Close(guard);
}

}  // extern "C"
