/* Include/sysmodule.h: native access to the interpreter's sys module, audit events, and
   writers to the standard streams that fall back to the C streams. */
#ifndef KV_SYSMODULE_H
#define KV_SYSMODULE_H

#include <stdarg.h>

#include "object.h"

KV_BEGIN_DECLS

struct KvInterpreterState;
struct KvThreadState;

/* New reference; RuntimeError "no sys module" / "lost sys.<name>" when missing. */
KV_EXPORT KvObject *KvSys_GetAttr(KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *KvSys_GetAttrString(const char *name) KV_NOEXCEPT;
/* 1 with *result a new reference, 0 (null) when absent or without sys, -1 on error. */
KV_EXPORT int KvSys_GetOptionalAttr(KvObject *name, KvObject **result) KV_NOEXCEPT;
KV_EXPORT int KvSys_GetOptionalAttrString(const char *name, KvObject **result) KV_NOEXCEPT;
/* Borrowed reference or null; never raises (a failed lookup is reported as unraisable). */
KV_EXPORT KvObject *KvSys_GetObject(const char *name) KV_NOEXCEPT;
/* Sets, or with a null value deletes, a sys attribute; 0 or -1. */
KV_EXPORT int KvSys_SetObject(const char *name, KvObject *value) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvSys_SetOrDeleteAttrString(struct KvInterpreterState *interp, const char *name,
                                           KvObject *value) KV_NOEXCEPT;
#endif

/* Warning and -X options. Before the runtime exists they wait in process-wide lists that
   the configuration reader drains. */
KV_EXPORT void KvSys_ResetWarnOptions(void) KV_NOEXCEPT;
KV_EXPORT void KvSys_AddWarnOption(const Kv_wchar *option) KV_NOEXCEPT;
KV_EXPORT void KvSys_AddWarnOptionUnicode(KvObject *option) KV_NOEXCEPT;
KV_EXPORT int KvSys_HasWarnOptions(void) KV_NOEXCEPT;
KV_EXPORT void KvSys_AddXOption(const Kv_wchar *option) KV_NOEXCEPT;
/* Borrowed; the _xoptions dict, made when missing; null with an error. */
KV_EXPORT KvObject *KvSys_GetXOptions(void) KV_NOEXCEPT;

/* For embedders; failures end the process. */
KV_EXPORT void KvSys_SetPath(const Kv_wchar *path) KV_NOEXCEPT;
KV_EXPORT void KvSys_SetArgvEx(int argc, Kv_wchar **argv, int updatepath) KV_NOEXCEPT;
KV_EXPORT void KvSys_SetArgv(int argc, Kv_wchar **argv) KV_NOEXCEPT;

/* printf-style, at most 1000 bytes; never raise and keep a pending exception. */
KV_EXPORT void KvSys_WriteStdout(const char *format, ...) KV_NOEXCEPT;
KV_EXPORT void KvSys_WriteStderr(const char *format, ...) KV_NOEXCEPT;
/* The str formatting rules (%U, %R, %S, %A ...), no length limit. */
KV_EXPORT void KvSys_FormatStdout(const char *format, ...) KV_NOEXCEPT;
KV_EXPORT void KvSys_FormatStderr(const char *format, ...) KV_NOEXCEPT;

/* Audit events: 0, or -1 with the hook's exception. */
typedef int (*Kv_AuditHookFunction)(const char *event, KvObject *args, void *userData);
KV_EXPORT int KvSys_Audit(const char *event, const char *format, ...) KV_NOEXCEPT;
KV_EXPORT int KvSys_AuditTuple(const char *event, KvObject *args) KV_NOEXCEPT;
KV_EXPORT int KvSys_AddAuditHook(Kv_AuditHookFunction hook, void *userData) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* Size of an object as sys.getsizeof reports it, or -1 with the error set. */
KV_EXPORT Kv_ssize_t _KvSys_GetSizeOf(KvObject *o) KV_NOEXCEPT;

/* Perf maps are not supported on this platform: these do nothing. */
KV_EXPORT int KvUnstable_PerfMapState_Init(void) KV_NOEXCEPT;
KV_EXPORT int KvUnstable_WritePerfMapEntry(const void *code_addr, unsigned int code_size,
                                           const char *entry_name) KV_NOEXCEPT;
KV_EXPORT int KvUnstable_CopyPerfMapFile(const char *parent_filename) KV_NOEXCEPT;
KV_EXPORT void KvUnstable_PerfMapState_Fini(void) KV_NOEXCEPT;
#endif

/* Fixed identification texts; owned by the library. */
KV_EXPORT const char *Kv_GetVersion(void) KV_NOEXCEPT;
KV_EXPORT const char *Kv_GetPlatform(void) KV_NOEXCEPT;
KV_EXPORT const char *Kv_GetCompiler(void) KV_NOEXCEPT;
KV_EXPORT const char *Kv_GetCopyright(void) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_SYSMODULE_H */
