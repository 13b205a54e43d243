/* Include/sysmodule.h: native access to the attributes of the interpreter's sys module. */
#ifndef KV_SYSMODULE_H
#define KV_SYSMODULE_H

#include "object.h"

KV_BEGIN_DECLS

struct KvInterpreterState;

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
KV_EXPORT int _KvSys_SetOrDeleteAttrString(struct KvInterpreterState *interp, const char *name,
                                           KvObject *value) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_SYSMODULE_H */
