/* Include/lifecycle.h: initialising and finalising the runtime, fatal errors, version
   information and the main entry. */
#ifndef KV_LIFECYCLE_H
#define KV_LIFECYCLE_H

#include "object.h"
#include "tolvane/initconfig.h"

KV_BEGIN_DECLS

#ifdef __cplusplus
#  define KV_NORETURN [[noreturn]]
#else
#  define KV_NORETURN _Noreturn
#endif

/* Brings the runtime up; does nothing when it is up already. A failure ends the process. */
KV_EXPORT void Kv_Initialize(void) KV_NOEXCEPT;
KV_EXPORT void Kv_InitializeEx(int install_signal_handlers) KV_NOEXCEPT;
/* 0, or -1 when flushing the standard streams failed. */
KV_EXPORT int Kv_FinalizeEx(void) KV_NOEXCEPT;
KV_EXPORT void Kv_Finalize(void) KV_NOEXCEPT;
KV_EXPORT int Kv_IsInitialized(void) KV_NOEXCEPT;
KV_EXPORT int Kv_IsFinalizing(void) KV_NOEXCEPT;
/* The console program's entry: the command line as NUL-terminated UTF-16 strings. */
KV_EXPORT int Kv_Main(int argc, Kv_wchar **argv) KV_NOEXCEPT;
/* Fixed texts; the same buffer on every call. */
KV_EXPORT const char *Kv_GetVersion(void) KV_NOEXCEPT;
KV_EXPORT const char *Kv_GetBuildInfo(void) KV_NOEXCEPT;
/* 0: internal assertions are not part of the build's contract. */
KV_EXPORT int _Kv_GetBuiltWithAssert(void) KV_NOEXCEPT;

/* Fatal errors: write "Fatal Kavrel error: [func: ]msg" and the runtime state to the
   standard error descriptor, then abort. They never return. */
KV_NORETURN KV_EXPORT void Kv_FatalError(const char *msg) KV_NOEXCEPT;
KV_NORETURN KV_EXPORT void _Kv_FatalErrorFunc(const char *func, const char *msg) KV_NOEXCEPT;
/* An error status ends the process with status 1, an exit status with its code. */
KV_NORETURN KV_EXPORT void Kv_ExitStatusException(KvStatus status) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_LIFECYCLE_H */
