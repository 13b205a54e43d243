/* Include/lifecycle.h: initialising and finalising the runtime, sub-interpreter settings,
   the process-wide path settings, exit helpers, fatal errors and version information. */
#ifndef KV_LIFECYCLE_H
#define KV_LIFECYCLE_H

#include <stdio.h>

#include "object.h"
#ifndef Kv_LIMITED_INTERFACE
#include "tolvane/initconfig.h"
#endif

KV_BEGIN_DECLS

#ifdef __cplusplus
#  define KV_NORETURN [[noreturn]]
#else
#  define KV_NORETURN _Noreturn
#endif

#ifndef Kv_LIMITED_INTERFACE
/* ---- Start-up ------------------------------------------------------------------------ */

KV_EXPORT KvStatus Kv_PreInitialize(const KvPreConfig *preconfig) KV_NOEXCEPT;
KV_EXPORT KvStatus Kv_PreInitializeFromArgs(const KvPreConfig *preconfig, Kv_ssize_t argc,
                                            Kv_wchar **argv) KV_NOEXCEPT;
KV_EXPORT KvStatus Kv_PreInitializeFromBytesArgs(const KvPreConfig *preconfig, Kv_ssize_t argc,
                                                 char **argv) KV_NOEXCEPT;
/* Core phase, then the main phase unless the configuration's _init_main is 0. */
KV_EXPORT KvStatus Kv_InitializeFromConfig(const KvConfig *config) KV_NOEXCEPT;
/* The main phase after a core phase that ran with _init_main 0. */
KV_EXPORT KvStatus _Kv_InitializeMain(void) KV_NOEXCEPT;
#endif
/* Brings the runtime up; does nothing when it is up already. A failure ends the process. */
KV_EXPORT void Kv_Initialize(void) KV_NOEXCEPT;
KV_EXPORT void Kv_InitializeEx(int install_signal_handlers) KV_NOEXCEPT;
KV_EXPORT int Kv_IsInitialized(void) KV_NOEXCEPT;
KV_EXPORT int Kv_IsFinalizing(void) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* setlocale(category, "") and its result. */
KV_EXPORT char *_Kv_SetLocaleFromEnv(int category) KV_NOEXCEPT;
#endif

/* ---- Finalisation ---------------------------------------------------------------------- */

/* 0, or -1 when flushing the standard streams failed. */
KV_EXPORT int Kv_FinalizeEx(void) KV_NOEXCEPT;
KV_EXPORT void Kv_Finalize(void) KV_NOEXCEPT;
struct KvInterpreterState;
#ifndef Kv_LIMITED_INTERFACE
/* 1 when the runtime or that interpreter has a finalizing thread state. */
KV_EXPORT int _Kv_IsInterpreterFinalizing(struct KvInterpreterState *interp) KV_NOEXCEPT;

/* ---- Sub-interpreter settings -------------------------------------------------------- */

typedef struct KvInterpreterConfig {
    int32_t use_main_obmalloc;
    int32_t allow_fork;
    int32_t allow_exec;
    int32_t allow_threads;
    int32_t allow_daemon_threads;
    int32_t check_multi_interp_extensions;
    int32_t gil;                         /* 0 default, 1 shared, 2 own */
} KvInterpreterConfig;

/* New dict, or null with the error set. */
KV_EXPORT KvObject *_KvInterpreterConfig_AsDict(const KvInterpreterConfig *config) KV_NOEXCEPT;
/* 0, or -1 with the error set; every key is required. */
KV_EXPORT int _KvInterpreterConfig_InitFromDict(KvInterpreterConfig *config, KvObject *dict) KV_NOEXCEPT;
/* Changes only the fields whose keys are present; 0 or -1. */
KV_EXPORT int _KvInterpreterConfig_UpdateFromDict(KvInterpreterConfig *config, KvObject *dict) KV_NOEXCEPT;
KV_EXPORT int _KvInterpreterConfig_InitFromState(KvInterpreterConfig *config,
                                                 struct KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT int _KvInterpreterConfig_ReadDict(KvObject *dict, KvInterpreterConfig *config, int update) KV_NOEXCEPT;
/* "default", "shared" or "own"; null with SystemError for any other value. */
KV_EXPORT const char *_KvInterpreterConfig_GilName(int gil) KV_NOEXCEPT;
#endif

/* ---- Sub-interpreters ------------------------------------------------------------------ */

struct KvThreadState;
#ifndef Kv_LIMITED_INTERFACE
/* A sub-interpreter from a configuration; its first thread state becomes current. */
KV_EXPORT KvStatus Kv_NewInterpreterFromConfig(struct KvThreadState **tstate_p,
                                               const KvInterpreterConfig *config) KV_NOEXCEPT;
#endif
/* A sub-interpreter sharing the main lock and allocator; a failure ends the process. */
KV_EXPORT struct KvThreadState *Kv_NewInterpreter(void) KV_NOEXCEPT;
/* Ends the interpreter of tstate, which must be current and run no frame. */
KV_EXPORT void Kv_EndInterpreter(struct KvThreadState *tstate) KV_NOEXCEPT;

/* ---- Process-wide path settings ------------------------------------------------------- */

KV_EXPORT void Kv_SetPath(const Kv_wchar *path) KV_NOEXCEPT;
KV_EXPORT void Kv_SetKavrelHome(const Kv_wchar *home) KV_NOEXCEPT;
KV_EXPORT void Kv_SetProgramName(const Kv_wchar *name) KV_NOEXCEPT;
/* Borrowed texts, valid until the next update; null when unset. */
KV_EXPORT Kv_wchar *Kv_GetPath(void) KV_NOEXCEPT;
KV_EXPORT Kv_wchar *Kv_GetPrefix(void) KV_NOEXCEPT;
KV_EXPORT Kv_wchar *Kv_GetExecPrefix(void) KV_NOEXCEPT;
KV_EXPORT Kv_wchar *Kv_GetProgramFullPath(void) KV_NOEXCEPT;
KV_EXPORT Kv_wchar *Kv_GetKavrelHome(void) KV_NOEXCEPT;
KV_EXPORT Kv_wchar *Kv_GetProgramName(void) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT Kv_wchar *_Kv_GetStdlibDir(void) KV_NOEXCEPT;
#endif

/* ---- Exit helpers ---------------------------------------------------------------------- */

/* 0, or -1 when 32 functions are registered already. */
KV_EXPORT int Kv_AtExit(void (*func)(void)) KV_NOEXCEPT;
KV_NORETURN KV_EXPORT void Kv_Exit(int status) KV_NOEXCEPT;
KV_EXPORT int Kv_FdIsInteractive(FILE *fp, const char *filename) KV_NOEXCEPT;
typedef void (*KvOS_sighandler_t)(int);
KV_EXPORT KvOS_sighandler_t KvOS_getsig(int sig) KV_NOEXCEPT;
KV_EXPORT KvOS_sighandler_t KvOS_setsig(int sig, KvOS_sighandler_t handler) KV_NOEXCEPT;

/* The console program's entry: the command line as NUL-terminated UTF-16 strings. */
KV_EXPORT int Kv_Main(int argc, Kv_wchar **argv) KV_NOEXCEPT;
/* The same entry for a command line of byte strings. */
KV_EXPORT int Kv_BytesMain(int argc, char **argv) KV_NOEXCEPT;
/* For an embedding program that has initialised the runtime with its own configuration: runs
   what that configuration names, finalises the runtime and returns the process exit code. */
KV_EXPORT int Kv_RunMain(void) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* For the console program, first thing: given the arguments with which the runtime starts
   it as the holder of shared sockets, serves as that holder and never returns; otherwise
   notes that this program can be started so, and returns -1. */
KV_EXPORT int _Kv_SocketHolderMain(int argc, char **argv) KV_NOEXCEPT;
#endif

/* ---- Version information -------------------------------------------------------------- */

/* Fixed texts; the same buffer on every call. */
KV_EXPORT const char *Kv_GetVersion(void) KV_NOEXCEPT;
KV_EXPORT const char *Kv_GetBuildInfo(void) KV_NOEXCEPT;
/* 0: internal assertions are not part of the build's contract. */
KV_EXPORT int _Kv_GetBuiltWithAssert(void) KV_NOEXCEPT;

/* ---- Fatal errors ---------------------------------------------------------------------- */

/* Write "Fatal Kavrel error: [func: ]msg", the runtime state and what can be learnt about
   the failure to the standard error descriptor, then abort. They never return. */
KV_NORETURN KV_EXPORT void Kv_FatalError(const char *msg) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_NORETURN KV_EXPORT void _Kv_FatalErrorFunc(const char *func, const char *msg) KV_NOEXCEPT;
KV_NORETURN KV_EXPORT void _Kv_FatalErrorPrintf(const char *func, const char *format, ...) KV_NOEXCEPT;
KV_NORETURN KV_EXPORT void _Kv_FatalRefcountErrorFunc(const char *func, const char *msg) KV_NOEXCEPT;
/* An error status ends the process with status 1, an exit status with its code. */
KV_NORETURN KV_EXPORT void Kv_ExitStatusException(KvStatus status) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_LIFECYCLE_H */
