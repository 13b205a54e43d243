// Modules/faulthandler/faulthandler_internal.h: what the faulthandler module's functions share with the
// handlers in faulthandler_core.cpp. Callers hold the interpreter lock.
#pragma once

#include "internal/faulthandler.h"

namespace kv::faulthandler {

/// The process-wide record.
_KvFaultHandlerRecord &state() noexcept;
/// Installs the fatal-signal handlers and the exception filter once; 0, or -1 with
/// RuntimeError from errno (the signals installed so far stay installed, as recorded).
int enableHandlers() noexcept;
/// Restores the previous handlers and releases the kept file; false when not enabled.
bool disableHandlers() noexcept;
/// The watchdog thread's body (started by dump_traceback_later; never takes the lock).
void watchdogThread(void *) noexcept;
/// Stops a scheduled watchdog and waits for its thread; nothing when none was scheduled.
void cancelWatchdog() noexcept;

}  // namespace kv::faulthandler
