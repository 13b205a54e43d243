// Include/internal/signals.h: the runtime's signal machinery: tripped flags set by the native
// handler, the Kavrel-level handlers run on the main thread of the main interpreter, the
// wakeup descriptor, and the interrupt event that waits on the main thread also watch.
// Signal numbers are the Windows C runtime's (SIGINT 2 ... SIGABRT 22, 1..22 recordable).
#pragma once

#include "Kavrel.h"

KV_BEGIN_DECLS

/// Start-up, main interpreter only: the default/ignore markers, the interrupt event, the
/// tripped flags, and (when asked) `import _signal`, which installs the handlers. Failure:
/// "can't initialize signals" from "init_interp_main".
KV_EXPORT KvStatus _KvSignal_Init(int install_signal_handlers) KV_NOEXCEPT;
/// Finalisation, once: signals whose handler was a Kavrel callable get the default action
/// back; handler objects are released; the interrupt event is closed.
KV_EXPORT void _KvSignal_RestoreAndRelease(void) KV_NOEXCEPT;
/// Runs the Kavrel handlers of tripped signals, lowest number first. 0, or -1 with the
/// handler's exception set (the signals not yet run stay tripped). Runs Kavrel code.
/// The caller must be the main thread of the main interpreter.
KV_EXPORT int _KvSignal_RunPendingHandlers(KvThreadState *tstate) KV_NOEXCEPT;
/// The main thread enters `guest`, a thread state of another interpreter, and runs it from now
/// on; signals then ask it to stop as well. The previous one. Call it before the state
/// changes hands: it waits for handlers that may be reading the old one.
KV_EXPORT KvThreadState *_KvSignal_SetMainThreadGuest(KvThreadState *guest) KV_NOEXCEPT;
/// The main thread leaves its guest for `previous` (what SetMainThreadGuest gave, null for the
/// main interpreter). Call it before the guest is freed: it waits for handlers that may be
/// reading it.
KV_EXPORT void _KvSignal_RestoreMainThreadGuest(KvThreadState *previous) KV_NOEXCEPT;
/// For the registered guest on the main thread: runs the main interpreter's handlers of
/// tripped signals there. 0; or -1 with KeyboardInterrupt set in the guest when a handler
/// raised, its own exception then raised by the next check in the main interpreter. 0 for
/// any other thread state. Runs Kavrel code.
KV_EXPORT int _KvSignal_ServiceAsGuest(KvThreadState *guest) KV_NOEXCEPT;
/// For the registered guest as it leaves, `interrupted` when a KeyboardInterrupt is still
/// pending there. When the exception a handler raised waits for the main interpreter and this
/// guest was the last told of it, a guest that leaves without its KeyboardInterrupt caught it
/// and went on, so that signal has had its one exception: the waiting one is taken away, so
/// that the main interpreter does not raise it again, and returned (a new reference to an
/// object of the main interpreter). Null otherwise. No error set.
KV_EXPORT KvObject *_KvSignal_GuestLeaving(KvThreadState *guest, int interrupted) KV_NOEXCEPT;
/// 1 when a signal waits for its handler and the caller is the main thread; reads two
/// atomics only, so code that runs without the interpreter lock may poll it.
KV_EXPORT int _KvSignal_PendingOnMainThread(void) KV_NOEXCEPT;

// KvErr_SetInterrupt(Ex), KvOS_InterruptOccurred and KvSignal_SetWakeupFd are in errors.h.
KV_EXPORT int _KvOS_InterruptOccurred(KvThreadState *tstate) KV_NOEXCEPT;
/// 1 on the main thread of the main interpreter, and on the main thread in the interpreter it
/// switched into (whose signals the main interpreter's handlers serve, see
/// _KvSignal_ServiceAsGuest), else 0: where a wait should also end on an interrupt.
KV_EXPORT int _KvOS_IsMainThread(void) KV_NOEXCEPT;
/// The manual-reset event set on every interrupt (a windows/ event HANDLE), or null before
/// start-up and after finalisation. Waiters reset it themselves.
KV_EXPORT void *_KvOS_SigintEvent(void) KV_NOEXCEPT;
/// Nothing to restore on this platform (no signal is ignored on behalf of child processes).
KV_EXPORT void _Kv_RestoreSignals(void) KV_NOEXCEPT;

KV_END_DECLS

// ---- shared by the two halves of the signal module (Modules/signalmodule*.cpp) ----
namespace kv::sig {

constexpr int kNsig = 23;  // slots 1..22 are recordable, slot 0 is never used

/// The C-runtime handler of every signal with a Kavrel handler; only trips the signal.
void cHandler(int signum) noexcept;
/// The markers of the default and ignore actions (borrowed; null before start-up).
KvObject *defaultMarker() noexcept;
KvObject *ignoreMarker() noexcept;
/// Makes the markers when start-up has not (a runtime started without signals).
void ensureMarkers() noexcept;
/// An exact int equal to the marker (never a subclass); no error can come out.
bool isMarker(KvObject *handler, KvObject *marker) noexcept;
/// Main thread of the main interpreter.
bool canHandleSignals(KvThreadState *tstate) noexcept;
/// The stored handler (borrowed, may be null).
KvObject *handlerOf(int signum) noexcept;
/// Stores a new reference and hands back the previous one (owned, may be null).
KvObject *exchangeHandler(int signum, KvObject *handler) noexcept;
/// The wakeup fields, stored in the order a handler that reads them relies on.
int setWakeup(int fd, int warnOnFullBuffer, int useSend) noexcept;

}  // namespace kv::sig
