/* Include/bltinmodule.h: the builtins module and the iterator types it exposes. */
#ifndef KV_BLTINMODULE_H
#define KV_BLTINMODULE_H

#ifdef Kv_LIMITED_INTERFACE
#  error "bltinmodule.h is not part of the limited interface"
#endif

#include "object.h"

KV_BEGIN_DECLS

KV_EXPORT_DATA(KvTypeObject) KvFilter_Type;
KV_EXPORT_DATA(KvTypeObject) KvMap_Type;
KV_EXPORT_DATA(KvTypeObject) KvZip_Type;

struct KvInterpreterState;
/* The builtins module of an interpreter: new reference, or null with the error set. */
KV_EXPORT KvObject *_KvBuiltins_CreateModule(struct KvInterpreterState *interp) KV_NOEXCEPT;
/* Copies the names the frozen module _kvbuiltins exports into the builtins dict; 0 or -1. */
KV_EXPORT int _KvBuiltins_InstallFrozenExtras(KvObject *builtins) KV_NOEXCEPT;
/* The bases after __mro_entries__: `written` itself (not a new reference) when nothing
   changed, else a new tuple; null with the error set. May run Kavrel code. */
KV_EXPORT KvObject *_KvBuiltins_ResolveMroEntries(KvObject *written, KvObject *const *bases,
                                                 Kv_ssize_t n) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_BLTINMODULE_H */
