// Include/internal/thread.h: the thread layer's internals shared by the state layer and the
// thread module.
#pragma once

#include <cstdint>

#include "kvthread.h"

KV_BEGIN_DECLS

/// The calling thread's OS id; marks thread support initialised.
KV_EXPORT uint64_t _KvThread_CurrentId(void) KV_NOEXCEPT;
/// Frees a thread's TLS and lock allocations of the old runtime after a fork.
KV_EXPORT void _KvThread_AfterFork(void) KV_NOEXCEPT;
/// The running-thread count of the thread module for an interpreter.
KV_EXPORT int64_t _KvThread_RunningCount(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvThread_AddRunning(KvInterpreterState *interp, int64_t delta) KV_NOEXCEPT;
/// Whether the thread with that kernel thread id (gettid) was parked for good by
/// _KvThread_HangForever: such a thread never runs again, so nothing it holds will ever be
/// given back by it.
KV_EXPORT int _KvThread_IsParkedForever(uint64_t tid) KV_NOEXCEPT;

KV_END_DECLS
