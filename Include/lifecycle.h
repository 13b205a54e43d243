/* Include/lifecycle.h: initialising and finalising the runtime, and the main entry. */
#ifndef KV_LIFECYCLE_H
#define KV_LIFECYCLE_H

#include "object.h"

KV_BEGIN_DECLS

KV_EXPORT void Kv_Initialize(void) KV_NOEXCEPT;
KV_EXPORT int Kv_FinalizeEx(void) KV_NOEXCEPT;
KV_EXPORT int Kv_IsInitialized(void) KV_NOEXCEPT;
/* The console program's entry: the command line as NUL-terminated UTF-16 strings. */
KV_EXPORT int Kv_Main(int argc, Kv_wchar **argv) KV_NOEXCEPT;
KV_EXPORT const char *Kv_GetVersion(void) KV_NOEXCEPT;
KV_EXPORT const char *Kv_GetBuildInfo(void) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_LIFECYCLE_H */
