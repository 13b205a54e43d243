// Include/internal/warnings.h: the per-interpreter warnings state and the engine behind
// the `_warnings` module and the KvErr_Warn* entry points.
// The filter list, the once registry and the default action are shared with the Kavrel
// `warnings` module: whenever that module is imported, the engine re-reads its attributes
// before it decides, so either side may replace the objects at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Kavrel.h"
#include "internal/state.h"

namespace kv::warn {

/// Recursive per-thread lock held across the whole handling of one warning, which may run
/// Kavrel code that warns again on the same thread. A thread that has to wait lets go of
/// the interpreter lock meanwhile, so a holder blocked on it cannot deadlock us.
class RecursiveLock {
public:
    void lock() noexcept;
    /// False (nothing changed) when the calling thread does not own the lock.
    bool release() noexcept;
    bool isLocked() const noexcept { return level_.load(std::memory_order_acquire) > 0; }
    bool ownedByMe() const noexcept;

private:
    std::mutex mutex_;
    std::atomic<uintptr_t> owner_{0};
    std::atomic<int64_t> level_{0};
};

/// Holds the lock for a scope.
class LockGuard {
public:
    explicit LockGuard(RecursiveLock &lock) noexcept : lock_(lock) { lock_.lock(); }
    ~LockGuard() { lock_.release(); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    RecursiveLock &lock_;
};

}  // namespace kv::warn

struct _KvInterpWarningState {
    KvObject *filters = nullptr;        // list of (action, message, category, module, lineno)
    KvObject *onceregistry = nullptr;   // dict of (text, category) pairs
    KvObject *defaultaction = nullptr;  // str
    KvObject *context = nullptr;        // the context variable "_warnings_context"
    kv::warn::RecursiveLock lock;
    int32_t version = 0;                // bumped by every filter mutation; resets registries
};

extern "C" {

/// The state of the interpreter, made (with its default filters) when missing; null with
/// MemoryError.
KV_EXPORT _KvInterpWarningState *_KvWarnings_GetState(KvInterpreterState *interp) KV_NOEXCEPT;
/// Start-up: makes the state and whatever of its objects is missing; 0, or -1 with
/// MemoryError. A second call keeps the existing objects.
KV_EXPORT int _KvWarnings_SetUpState(KvInterpreterState *interp) KV_NOEXCEPT;
/// Releases filters, once registry, default action and context variable; the record stays.
KV_EXPORT void _KvWarnings_ClearState(_KvInterpWarningState *state) KV_NOEXCEPT;
/// Start-up hook in KvStatus form (origin "_KvWarnings_InitState").
KV_EXPORT KvStatus _KvWarnings_InitState(KvInterpreterState *interp) KV_NOEXCEPT;
/// Interpreter teardown: clears the state and frees its record.
KV_EXPORT void _KvWarnings_FiniState(KvInterpreterState *interp) KV_NOEXCEPT;

/// Warns from a frame `stack_level` up the stack (prefixes: tuple of str, or null). None
/// (new reference) or null with an exception.
KV_EXPORT KvObject *_KvWarnings_Warn(KvObject *message, KvObject *category, Kv_ssize_t stack_level,
                                     KvObject *source, KvObject *skip_prefixes) KV_NOEXCEPT;
/// The engine; the caller holds the warnings lock. module and registry may be null.
KV_EXPORT KvObject *_KvWarnings_Explicit(KvThreadState *tstate, KvObject *category, KvObject *message,
                                         KvObject *filename, int lineno, KvObject *module, KvObject *registry,
                                         KvObject *sourceline, KvObject *source) KV_NOEXCEPT;
/// File name, line, module and registry (new references) of the frame stack_level up.
/// 1, or 0 with an exception.
KV_EXPORT int _KvWarnings_FrameContext(Kv_ssize_t stack_level, KvObject *skip_prefixes, KvObject **filename,
                                       int *lineno, KvObject **module, KvObject **registry) KV_NOEXCEPT;
/// Line `lineno` of the source of the module whose globals are given, through its loader;
/// null without an exception when there is none.
KV_EXPORT KvObject *_KvWarnings_SourceLineFromLoader(KvInterpreterState *interp, KvObject *globals,
                                                     int lineno) KV_NOEXCEPT;

/// As KvErr_WarnFormat with the object that caused the warning (a ResourceWarning's source).
KV_EXPORT int _KvErr_WarnFormatWithSource(KvObject *source, KvObject *category, Kv_ssize_t stack_level,
                                          const char *format, ...) KV_NOEXCEPT;

}  // extern "C"
