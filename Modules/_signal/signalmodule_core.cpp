// Modules/_signal/signalmodule_core.cpp: the process-wide signal record, the native handler that trips
// signals, and the services that run the Kavrel-level handlers on the main thread of the
// main interpreter (KvErr_CheckSignals and the eval breaker's signals-pending bit).
// Invariant: the native handler and KvErr_SetInterruptEx touch only atomics, the wakeup
// descriptor and the interrupt event: they allocate nothing and take no lock, so they are
// safe in an asynchronous signal handler on any thread and without a thread state.

#include "internal/signals.h"

#include <atomic>
#include <cerrno>

#include "internal/frame.h"
#include "internal/gc.h"
#include "internal/gil.h"
#include "internal/late_bound.h"
#include "internal/state.h"
#include "internal/thread.h"
#include "../windows/winapi.h"

namespace kv::sig {
namespace {

struct Entry {
    std::atomic<int32_t> tripped{0};        // arrived, handler not run yet
    std::atomic<KvObject *> handler{nullptr};  // owned; callable, marker, None or null
};

// The whole record lives as long as the process; finalisation empties it and start-up
// fills it again, so the runtime can be initialised more than once.
struct SignalState {
    Entry entries[kNsig];
    std::atomic<int32_t> wakeupFd{-1};
    std::atomic<int32_t> warnOnFullBuffer{1};
    std::atomic<int32_t> wakeupUseSend{0};
    std::atomic<int32_t> anyTripped{0};
    std::atomic<KvObject *> sigDfl{nullptr};
    std::atomic<KvObject *> sigIgn{nullptr};
    std::atomic<void *> interruptEvent{nullptr};
    // The thread state of another interpreter that the main thread runs in now (a switch
    // into a sub-interpreter), or null. The native handler asks it to stop too;
    // `guestReaders` counts handlers reading it, so that the switch back waits for them
    // before the state may be freed.
    std::atomic<KvThreadState *> mainGuest{nullptr};
    std::atomic<int32_t> guestReaders{0};
    // The exception a handler raised while the main thread ran a guest: owned, of the main
    // interpreter, and raised by the next check there.
    std::atomic<KvObject *> deferred{nullptr};
    // The guest last told of it: each guest on the way back ends its code once.
    std::atomic<KvThreadState *> toldGuest{nullptr};
    // How many guests the main thread is inside (0: none), and the depth down from which
    // guests still end their code for the waiting exception. A guest entered after that
    // exception was raised lies deeper, and has nothing to do with the signal: code that
    // caught its KeyboardInterrupt and went on to run code elsewhere must not see it again.
    // Both change on the main thread only.
    std::atomic<int32_t> guestDepth{0};
    std::atomic<int32_t> toldDepth{0};
};

SignalState state;

// A failed wakeup write cannot be reported inside the handler. It is parked here and
// reported on the main thread the next time handlers run. Slots are claimed with a
// compare-exchange, so the handler needs no lock (a lock it interrupted would never be
// released); when every slot is busy the report is dropped.
enum class ReportKind : int32_t { Write = 1, Send = 2 };
struct Report {
    std::atomic<int32_t> phase{0};  // 0 free, 1 being filled, 2 ready
    ReportKind kind{};
    int32_t code = 0;
};
constexpr int kReportSlots = 16;
Report reports[kReportSlots];

void parkReport(ReportKind kind, int code) noexcept {
    for (Report &r : reports) {
        int32_t expected = 0;
        if (!r.phase.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
        r.kind = kind;
        r.code = code;
        r.phase.store(2, std::memory_order_release);
        // Make sure the main thread looks, even if it already took this signal's trip.
        state.anyTripped.exchange(1);
        if (KvThreadState *main = _KvRuntime.main_tstate) _KvThreadState_SetBreakerBits(main, kKvSignalsPendingBit);
        return;
    }
}

void reportWakeupFailure(ReportKind kind, int code) noexcept {
    int savedErrno = errno;
    KvObject *saved = KvErr_GetRaisedException();
    if (kind == ReportKind::Write) {
        errno = code;
        KvErr_SetFromErrno(KvExc_OSError);
        KvErr_FormatUnraisable("Exception ignored while trying to write to the signal wakeup fd");
    } else {
        KvErr_SetExcFromWindowsErrWithFilenameObjects(KvExc_OSError, code, nullptr, nullptr);
        KvErr_FormatUnraisable("Exception ignored while trying to send to the signal wakeup fd");
    }
    KvErr_SetRaisedException(saved);
    errno = savedErrno;
}

void runParkedReports() noexcept {
    for (Report &r : reports) {
        if (r.phase.load(std::memory_order_acquire) != 2) continue;
        ReportKind kind = r.kind;
        int code = r.code;
        r.phase.store(0, std::memory_order_release);
        reportWakeupFailure(kind, code);
    }
}

constexpr int kCrtEintr = 4, kCrtEagain = 11, kCrtEwouldblock = 140;

void writeWakeupByte(int signum) noexcept {
    int fd = state.wakeupFd.load();
    if (fd == -1) return;
    int useSend = state.wakeupUseSend.load();
    int warn = state.warnOnFullBuffer.load();
    char byte = static_cast<char>(static_cast<unsigned char>(signum));
    if (useSend) {
        if (win::send(static_cast<SOCKET>(static_cast<uint32_t>(fd)), &byte, 1, 0) < 0) {
            int code = win::WSAGetLastError();
            if (!(warn == 0 && code == WSAEWOULDBLOCK)) parkReport(ReportKind::Send, code);
        }
        return;
    }
    int rc;
    do {
        errno = 0;
        // A signal number is never a line feed, so a descriptor in text mode would write it
        // as it is too; crtWrite itself may wait for a lock the interrupted thread holds.
        rc = win::crtWriteFromSignal(fd, &byte, 1);
    } while (rc < 0 && errno == kCrtEintr);
    if (rc < 0 && !(warn == 0 && (errno == kCrtEwouldblock || errno == kCrtEagain)))
        parkReport(ReportKind::Write, errno);
}

void trip(int signum) noexcept {
    state.entries[signum].tripped.exchange(1);
    state.anyTripped.exchange(1);
    if (KvThreadState *main = _KvRuntime.main_tstate) _KvThreadState_SetBreakerBits(main, kKvSignalsPendingBit);
    state.guestReaders.fetch_add(1);
    if (KvThreadState *guest = state.mainGuest.load()) _KvThreadState_SetBreakerBits(guest, kKvSignalsPendingBit);
    state.guestReaders.fetch_sub(1);
    writeWakeupByte(signum);
}

// The innermost frame a handler can be shown: entry frames and frames still in their
// prologue are skipped.
KvEvalFrame *completeFrame(KvThreadState *tstate) noexcept {
    KvEvalFrame *frame = tstate->current_frame;
    while (frame != nullptr && _KvFrame_IsUnfinished(frame)) frame = frame->previous;
    return frame;
}

}  // namespace

void cHandler(int signum) noexcept {
    int savedErrno = errno;
    trip(signum);
    // The C runtime put back the default action on delivery; take the next one too.
    win::crtSignal(signum, cHandler);
    errno = savedErrno;
    if (signum == win::CRT_SIGINT) {
        if (void *event = state.interruptEvent.load()) win::SetEventInSignal(event);
    }
}

KvObject *defaultMarker() noexcept { return state.sigDfl.load(); }
KvObject *ignoreMarker() noexcept { return state.sigIgn.load(); }

void ensureMarkers() noexcept {
    // Small ints are immortal: the markers need no reference of their own.
    if (!state.sigDfl.load()) state.sigDfl.store(KvLong_FromLong(0));
    if (!state.sigIgn.load()) state.sigIgn.store(KvLong_FromLong(1));
}

bool isMarker(KvObject *handler, KvObject *marker) noexcept {
    if (handler == nullptr || marker == nullptr || Kv_TYPE(handler) != &KvLong_Type) return false;
    if (handler == marker) return true;
    // Exact ints compare by value; overflow means "not equal" and sets no error.
    int overflow = 0;
    Kv_long a = KvLong_AsLongAndOverflow(handler, &overflow);
    if (overflow) return false;
    Kv_long b = KvLong_AsLongAndOverflow(marker, &overflow);
    return !overflow && a == b;
}

bool canHandleSignals(KvThreadState *tstate) noexcept {
    return tstate != nullptr && _KvThread_CurrentId() == _KvRuntime.main_thread &&
           tstate->interp == _KvRuntime.interpreters_main;
}

KvObject *handlerOf(int signum) noexcept { return state.entries[signum].handler.load(); }

KvObject *exchangeHandler(int signum, KvObject *handler) noexcept {
    return state.entries[signum].handler.exchange(Kv_XNewRef(handler));
}

int setWakeup(int fd, int warnOnFullBuffer, int useSend) noexcept {
    // A handler reads the descriptor first and the mode last: the mode is stored last.
    int old = state.wakeupFd.exchange(fd);
    state.warnOnFullBuffer.store(warnOnFullBuffer);
    state.wakeupUseSend.store(fd == -1 ? 0 : useSend);
    return old;
}

// Runs the handlers of the tripped signals in the main interpreter, each once: 0, or -1 with
// the first exception a handler raised (the signals after it stay tripped).
int runTrippedHandlers(KvThreadState *tstate) noexcept {
    KvEvalFrame *frame = completeFrame(tstate);
    for (int signum = 1; signum < kNsig; ++signum) {
        Entry &entry = state.entries[signum];
        if (entry.tripped.load() == 0) continue;
        entry.tripped.store(0);
        // A strong reference: the handler may replace itself while it runs.
        KvObject *handler = Kv_XNewRef(entry.handler.load());
        if (handler == nullptr || handler == Kv_None || isMarker(handler, state.sigIgn.load()) ||
            isMarker(handler, state.sigDfl.load())) {
            Kv_XDECREF(handler);
            KvErr_Format(KvExc_OSError, "Signal %i ignored due to race condition", signum);
            KvErr_FormatUnraisable("Exception ignored while calling signal handler");
            continue;
        }
        KvObject *frameObject = Kv_None;
        if (frame != nullptr && !(frameObject = _KvFrame_EnsureFrameObject(frame))) {
            Kv_DECREF(handler);
            state.anyTripped.exchange(1);
            return -1;
        }
        KvObject *number = KvLong_FromLong(signum);
        KvObject *args = number ? KvTuple_Pack(2, number, frameObject) : nullptr;
        Kv_XDECREF(number);
        KvObject *result = args ? _KvObject_CallWithThread(tstate, handler, args, nullptr) : nullptr;
        Kv_XDECREF(args);
        Kv_DECREF(handler);
        if (result == nullptr) {
            // The signals after this one stay tripped and run at the next check.
            state.anyTripped.exchange(1);
            return -1;
        }
        Kv_DECREF(result);
    }
    return 0;
}

// Whether a signal waits for its handler (not just for a handler's exception to be raised).
bool handlerWaits() noexcept {
    for (int signum = 1; signum < kNsig; ++signum)
        if (state.entries[signum].tripped.load() != 0) return true;
    return false;
}

}  // namespace kv::sig

extern "C" {

int _KvSignal_RunPendingHandlers(KvThreadState *tstate) KV_NOEXCEPT {
    using namespace kv::sig;
    // Long integer arithmetic checks for signals once per digit: with nothing tripped (a parked
    // report trips the flag too) this is one load. A report parked after the flag is cleared
    // trips it again, so it is seen at the next check.
    if (state.anyTripped.load() == 0) return 0;
    state.anyTripped.exchange(0);
    runParkedReports();
    if (KvObject *exc = state.deferred.exchange(nullptr)) {
        state.toldGuest.store(nullptr);
        state.toldDepth.store(0);
        // The signals not yet run stay tripped and run at the next check.
        state.anyTripped.exchange(1);
        KvErr_SetRaisedException(exc);
        return -1;
    }
    return runTrippedHandlers(tstate);
}

int KvErr_CheckSignals(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate == nullptr) return 0;
    uintptr_t bits = __atomic_load_n(&tstate->eval_breaker, __ATOMIC_SEQ_CST);
    // Text conversions and long arithmetic come here constantly: when nothing at all is
    // waiting, answer without the thread-identity test below.
    if (!(bits & (KV_GC_SCHEDULED_BIT | kKvAsyncExceptionBit)) &&
        __atomic_load_n(&tstate->remote_debugger_pending, __ATOMIC_SEQ_CST) != 1 &&
        kv::sig::state.anyTripped.load() == 0)
        return 0;
    // A safe point is also where a collection the allocator scheduled runs.
    if (bits & KV_GC_SCHEDULED_BIT) (void)_KvGC_RunScheduled(tstate);
    if ((bits & kKvAsyncExceptionBit) && _KvEval_RaiseAsyncExc(tstate) < 0) return -1;
    (void)_KvRemoteDebug_RunPendingScript(tstate);
    if (!kv::sig::canHandleSignals(tstate)) return _KvSignal_ServiceAsGuest(tstate);
    return _KvSignal_RunPendingHandlers(tstate) < 0 ? -1 : 0;
}

KvThreadState *_KvSignal_SetMainThreadGuest(KvThreadState *guest) KV_NOEXCEPT {
    using namespace kv::sig;
    KvThreadState *previous = state.mainGuest.exchange(guest);
    if (guest != nullptr) state.guestDepth.fetch_add(1);
    // A signal that came while nobody was registered must not wait for the switch back.
    if (guest != nullptr && state.anyTripped.load() != 0) _KvThreadState_SetBreakerBits(guest, kKvSignalsPendingBit);
    while (state.guestReaders.load() != 0) {
    }
    return previous;
}

void _KvSignal_RestoreMainThreadGuest(KvThreadState *previous) KV_NOEXCEPT {
    using namespace kv::sig;
    (void)state.mainGuest.exchange(previous);
    // Whatever is entered from here on lies no deeper than the guest left: it comes after
    // the waiting exception, if any, and is not told of it.
    int32_t depth = state.guestDepth.fetch_sub(1) - 1;
    if (state.toldDepth.load() > depth) state.toldDepth.store(depth);
    while (state.guestReaders.load() != 0) {
    }
}

int _KvSignal_ServiceAsGuest(KvThreadState *guest) KV_NOEXCEPT {
    using namespace kv::sig;
    if (state.anyTripped.load() == 0 || guest == nullptr || guest != state.mainGuest.load()) return 0;
    // Only a handler's exception waits for the main interpreter: each guest on the way back
    // to it (one that switched into another guest, say) ends its code once.
    if (!handlerWaits()) {
        if (state.deferred.load() == nullptr) return 0;
        if (state.guestDepth.load() > state.toldDepth.load()) return 0;
        if (state.toldGuest.exchange(guest) == guest) return 0;
        KvErr_SetNone(KvExc_KeyboardInterrupt);
        return -1;
    }
    KvThreadState *main = _KvRuntime.main_tstate;
    if (main == nullptr || main == guest || _KvThread_CurrentId() != _KvRuntime.main_thread) return 0;
    // The handlers belong to the main interpreter: they run there, on its thread state of
    // the main thread, which waits below in the call that switched into the guest. Each
    // signal runs its handler, also while an earlier one's exception still waits.
    _KvThreadState_Detach(guest);
    _KvThreadState_Attach(main);
    state.anyTripped.exchange(0);
    runParkedReports();
    int rc = runTrippedHandlers(main);
    if (rc < 0) {
        KvObject *exc = KvErr_GetRaisedException();
        KvObject *expected = nullptr;
        if (!state.deferred.compare_exchange_strong(expected, exc)) Kv_XDECREF(exc);   // the first one wins
        state.toldGuest.store(guest);
        state.toldDepth.store(state.guestDepth.load());
    }
    if (state.deferred.load() != nullptr) {
        state.anyTripped.exchange(1);
        _KvThreadState_SetBreakerBits(main, kKvSignalsPendingBit);
    }
    _KvThreadState_Detach(main);
    _KvThreadState_Attach(guest);
    if (rc == 0) return 0;
    // The guest's code ends as an interrupted program does; the handler's own exception
    // reaches the main interpreter's code once the switch back is made, unless that code
    // catches its KeyboardInterrupt (_KvSignal_GuestLeaving).
    KvErr_SetNone(KvExc_KeyboardInterrupt);
    return -1;
}

KvObject *_KvSignal_GuestLeaving(KvThreadState *guest, int interrupted) KV_NOEXCEPT {
    using namespace kv::sig;
    // Forgotten either way: the state goes, and a later one at its address is another guest.
    // A guest told since this one is the one that stopped, or will, on the way back.
    KvThreadState *told = guest;
    if (guest == nullptr || !state.toldGuest.compare_exchange_strong(told, nullptr)) return nullptr;
    return interrupted ? nullptr : state.deferred.exchange(nullptr);
}

int _KvSignal_PendingOnMainThread(void) KV_NOEXCEPT {
    return kv::sig::state.anyTripped.load() != 0 && _KvThread_CurrentId() == _KvRuntime.main_thread;
}

int KvErr_SetInterruptEx(int signum) KV_NOEXCEPT {
    using namespace kv::sig;
    if (signum < 1 || signum >= kNsig) return -1;
    KvObject *handler = state.entries[signum].handler.load();
    if (isMarker(handler, state.sigIgn.load()) || isMarker(handler, state.sigDfl.load())) return 0;
    trip(signum);
    return 0;
}

int KvErr_SetInterrupt(void) KV_NOEXCEPT { return KvErr_SetInterruptEx(kv::win::CRT_SIGINT); }

int _KvOS_InterruptOccurred(KvThreadState *tstate) KV_NOEXCEPT {
    _Kv_EnsureTstateNotNULL(tstate, "_KvOS_InterruptOccurred");
    if (!kv::sig::canHandleSignals(tstate)) return 0;
    auto &tripped = kv::sig::state.entries[kv::win::CRT_SIGINT].tripped;
    if (tripped.load() == 0) return 0;
    tripped.store(0);
    return 1;
}

int KvOS_InterruptOccurred(void) KV_NOEXCEPT { return _KvOS_InterruptOccurred(_KvThreadState_GET()); }

int _KvOS_IsMainThread(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    if (kv::sig::canHandleSignals(tstate)) return 1;
    return tstate != nullptr && tstate == kv::sig::state.mainGuest.load() &&
           _KvThread_CurrentId() == _KvRuntime.main_thread;
}

void *_KvOS_SigintEvent(void) KV_NOEXCEPT { return kv::sig::state.interruptEvent.load(); }

int KvSignal_SetWakeupFd(int fd) KV_NOEXCEPT {
    auto &s = kv::sig::state;
    // fd is a C-runtime descriptor (C code makes a host descriptor of its own one through
    // crtAdopt first): the handler writes through the C runtime's table only.
    int old = s.wakeupFd.exchange(fd < 0 ? -1 : fd);
    s.warnOnFullBuffer.store(1);
    return old;
}

void _Kv_RestoreSignals(void) KV_NOEXCEPT {}

KvStatus _KvSignal_Init(int install_signal_handlers) KV_NOEXCEPT {
    using namespace kv::sig;
    constexpr KvStatus kFailed{1, "init_interp_main", "can't initialize signals", 0};
    ensureMarkers();
    if (!state.interruptEvent.load()) {
        void *event = kv::win::CreateEventA(nullptr, 1, 0, nullptr);
        if (event == nullptr) {
            KvErr_SetFromWindowsErr(static_cast<int>(kv::win::GetLastError()));
            return kFailed;
        }
        state.interruptEvent.store(event);
    }
    for (int signum = 1; signum < kNsig; ++signum) state.entries[signum].tripped.store(0);
    // Ctrl+C must cut short the blocking reads of this thread, the one that runs the program.
    kv::win::SetConsoleControlThread();
    if (install_signal_handlers) {
        KvObject *module = KvImport_ImportModule("_signal");
        if (module == nullptr) return kFailed;
        Kv_DECREF(module);
    }
    return KvStatus{0, nullptr, nullptr, 0};
}

void _KvSignal_RestoreAndRelease(void) KV_NOEXCEPT {
    using namespace kv::sig;
    KvObject *dfl = state.sigDfl.load(), *ign = state.sigIgn.load();
    for (int signum = 1; signum < kNsig; ++signum) {
        Entry &entry = state.entries[signum];
        entry.tripped.store(0);
        KvObject *old = entry.handler.exchange(nullptr);
        if (old != nullptr && old != Kv_None && !isMarker(old, dfl) && !isMarker(old, ign))
            (void)kv::win::crtSignal(signum, kv::win::CRT_SIG_DFL);
        Kv_XDECREF(old);
    }
    kv::win::ClearConsoleControlThread();
    if (void *event = state.interruptEvent.exchange(nullptr)) kv::win::CloseEventHandle(event);
    Kv_XDECREF(state.sigDfl.exchange(nullptr));
    Kv_XDECREF(state.sigIgn.exchange(nullptr));
    Kv_XDECREF(state.deferred.exchange(nullptr));
    state.toldGuest.store(nullptr);
    state.toldDepth.store(0);
}

}  // extern "C"
