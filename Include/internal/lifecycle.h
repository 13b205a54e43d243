// Include/internal/lifecycle.h: the steps of start-up and finalisation that other parts
// of the runtime call one by one, the standard streams and the fatal-error helpers.
#pragma once

#include "../lifecycle.h"   // the public header (this folder has a namesake)
#include "tolvane/initconfig.h"

struct KvThreadState;
struct KvInterpreterState;

KV_BEGIN_DECLS

// ---- start-up ----
KV_EXPORT KvStatus _KvRuntime_EnsureInitialized(void) KV_NOEXCEPT;
KV_EXPORT KvStatus _Kv_PreInitializeFromKvArgv(const KvPreConfig *preconfig, const KvMainArgs *args) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvConfig_PreInitialize(const KvConfig *config, const KvMainArgs *args) KV_NOEXCEPT;
/// The core phase; *tstate_p is the main thread state on success.
KV_EXPORT KvStatus _KvLifecycle_InitCore(const KvConfig *config, struct KvThreadState **tstate_p) KV_NOEXCEPT;
/// Pushes the interpreter's configuration into the runtime (unless only_sys) and sys; 0 or -1.
KV_EXPORT int _KvInterpreter_UpdateFromConfig(struct KvThreadState *tstate, int only_sys) KV_NOEXCEPT;
/// Gives the interpreter a lock (2 own, else shared) and attaches the thread state.
KV_EXPORT KvStatus _KvInterpreter_InitGIL(struct KvThreadState *tstate, int gil) KV_NOEXCEPT;

// ---- sub-interpreters ----
/// Creates a sub-interpreter whose first thread state becomes current (*tstate_p); the
/// thread state current before stays detached. whence: 2 legacy, 3 from a configuration.
/// The interpreter stays marked as being made until _KvInterpreterState_FinishCreating.
KV_EXPORT KvStatus _KvLifecycle_NewInterpreter(struct KvThreadState **tstate_p, const KvInterpreterConfig *config,
                                               int whence) KV_NOEXCEPT;
/// Feature flags and the lock choice from an interpreter configuration.
KV_EXPORT KvStatus _KvLifecycle_InitInterpSettings(struct KvInterpreterState *interp,
                                                   const KvInterpreterConfig *config) KV_NOEXCEPT;

// ---- pending calls as finalisation sees them (Kavrel/gil.cpp) ----
KV_EXPORT void _KvEval_LockPendingCalls(struct KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvEval_UnlockPendingCalls(struct KvInterpreterState *interp) KV_NOEXCEPT;
/// 1 when calls wait for this thread state (its interpreter's ring, or the main-thread
/// ring on the main thread of the main interpreter).
KV_EXPORT int _KvEval_PendingCallsQueued(struct KvThreadState *tstate) KV_NOEXCEPT;

// ---- main module and standard streams ----
KV_EXPORT KvStatus _KvLifecycle_AddMainModule(struct KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvLifecycle_InitSysStreams(struct KvThreadState *tstate) KV_NOEXCEPT;
/// A text stream over descriptor fd; None when fd is not open; null with the error set.
KV_EXPORT KvObject *_KvStdio_CreateStream(const KvConfig *config, KvObject *io, int fd, int write_mode,
                                          const char *name, const Kv_wchar *encoding,
                                          const Kv_wchar *errors) KV_NOEXCEPT;

// ---- finalisation ----
/// Finalisation's last step: the next start-up sets the runtime record up again.
KV_EXPORT void _KvLifecycle_MarkRuntimeNotReady(void) KV_NOEXCEPT;
KV_EXPORT void _KvFinalize_DrainBeforeShutdown(struct KvThreadState *tstate, int include_subinterpreters) KV_NOEXCEPT;
KV_EXPORT void _KvFinalize_TearDownModules(struct KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvFinalize_ResetSpecialNames(struct KvThreadState *tstate, int verbose) KV_NOEXCEPT;
/// The module weak list (new reference), or null.
KV_EXPORT KvObject *_KvFinalize_ReplaceModulesWithNone(KvObject *modules, int verbose) KV_NOEXCEPT;
/// 0, or -1 when flushing sys.stdout or sys.stderr failed.
KV_EXPORT int _KvFinalize_FlushStdStreams(void) KV_NOEXCEPT;
KV_EXPORT int _KvFinalize_StreamIsClosed(KvObject *stream) KV_NOEXCEPT;
KV_EXPORT void _KvFinalize_InterpreterObjects(struct KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvFinalize_ClearInterpreter(struct KvThreadState *tstate) KV_NOEXCEPT;
/// Object blocks still allocated at the end of every runtime so far.
KV_EXPORT int64_t _KvFinalize_LeftoverBlocks(void) KV_NOEXCEPT;

// ---- fatal errors ----
KV_NORETURN KV_EXPORT void _Kv_FatalErrorReport(int fd, int header, const char *func, const char *msg,
                                                int status) KV_NOEXCEPT;
KV_EXPORT void _Kv_FatalErrorDumpRuntime(int fd) KV_NOEXCEPT;
KV_EXPORT void _Kv_WriteExtensionModuleList(int fd, struct KvInterpreterState *interp) KV_NOEXCEPT;

KV_END_DECLS
