// Include/internal/faulthandler.h: the fault handler: fatal-signal handlers that dump the
// Kavrel stacks when the process dies, the exception filter of the Windows personality, and
// the watchdog that dumps them after a time-out. The `faulthandler` module drives it.
#pragma once

#include <stdint.h>

#include "object.h"
#include "kvstate.h"
#include "kvthread.h"
#include "tolvane/initconfig.h"

/// The process-wide fault-handler state. The signal handlers and the watchdog read the
/// plain fields without any lock; they are written only by the thread holding the
/// interpreter lock, while no dump that reads them can start (handlers not yet installed,
/// watchdog cancelled first).
struct _KvFaultHandlerRecord {
    int enabled;
    KvObject *file;                 // kept alive so that fd stays open; null for a plain int
    int fd;
    int all_threads;
    KvInterpreterState *interp;
    void *exception_handler;        // the registered vectored exception handler, or null
    int c_stack;
    int64_t max_threads;

    struct {
        KvObject *file;
        int fd;
        int64_t timeout_us;
        int repeat;
        KvInterpreterState *interp;
        int exit;
        char *header;               // KvMem_Malloc'd "Timeout (h:mm:ss[.us])!\n"
        int64_t header_length;
        int64_t max_threads;
        KvThreadLock cancel_lock;   // held by the scheduling thread; released to cancel
        KvThreadLock running_lock;  // held while the watchdog thread runs
    } watchdog;
};

KV_BEGIN_DECLS

/// Start-up of the main interpreter: clears the watchdog fields; with `enable`, imports
/// faulthandler and calls its enable(). Error status "failed to enable faulthandler".
KV_EXPORT KvStatus _KvFaulthandler_Init(int enable) KV_NOEXCEPT;
/// Finalisation and fatal errors: cancels the watchdog, frees its locks, disables the
/// handlers (previous signal handlers back) and releases the kept files.
KV_EXPORT void _KvFaulthandler_Shutdown(void) KV_NOEXCEPT;

/// The descriptor named by a `file` argument (None: sys.stderr, an int, or an object with
/// fileno(); the latter is flushed and returned new in *kept so the descriptor stays open).
/// -1 with the error set. May run Kavrel code.
KV_EXPORT int _KvFaulthandler_FileDescriptor(KvObject *file, KvObject **kept) KV_NOEXCEPT;

/// The handler installed for the fatal signals (host signal number). Signal-safe.
KV_EXPORT void _KvFaulthandler_FatalSignal(int signum) KV_NOEXCEPT;

/// The record itself (tests read it).
KV_EXPORT struct _KvFaultHandlerRecord *_KvFaulthandler_Record(void) KV_NOEXCEPT;

KV_END_DECLS
