/* Include/structseq.h: struct sequences, tuple subtypes with named read-only fields. */
#ifndef KV_STRUCTSEQ_H
#define KV_STRUCTSEQ_H

#include "object.h"

KV_BEGIN_DECLS

struct KvInterpreterState;

typedef struct KvStructSequence_FieldDef {
    const char *name;   /* KvStructSequence_UnnamedField: reachable by index only */
    const char *doc;
} KvStructSequence_FieldDef;

typedef struct KvStructSequence_Description {
    const char *name;                    /* kept by the type as tp_name */
    const char *doc;                     /* kept by the type as tp_doc */
    KvStructSequence_FieldDef *fields;   /* ends with an entry whose name is null */
    int32_t visible_count;               /* the leading fields that form the tuple view */
} KvStructSequence_Description;

/* Compared by pointer, not by text. */
KV_EXPORT_DATA(const char *const) KvStructSequence_UnnamedField;

/* 0, or -1 with the error set. The record must be zero-filled and not yet in use. */
KV_EXPORT int KvStructSequence_InitType2(KvTypeObject *type, KvStructSequence_Description *desc) KV_NOEXCEPT;
KV_EXPORT void KvStructSequence_InitType(KvTypeObject *type, KvStructSequence_Description *desc) KV_NOEXCEPT;
/* New heap type, or null with the error set. */
KV_EXPORT KvTypeObject *KvStructSequence_NewType(KvStructSequence_Description *desc) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvTypeObject *_KvStructSequence_NewType(KvStructSequence_Description *desc,
                                                  uint32_t tp_flags) KV_NOEXCEPT;
/* For the runtime's own static struct-sequence types, once per interpreter. */
KV_EXPORT int _KvStructSequence_ReadyBuiltin(struct KvInterpreterState *interp, KvTypeObject *type,
                                             KvStructSequence_Description *desc,
                                             uint32_t tp_flags) KV_NOEXCEPT;
#endif
/* New instance with empty slots (not tracked yet), or null with the error set. */
KV_EXPORT KvObject *KvStructSequence_New(KvTypeObject *type) KV_NOEXCEPT;
/* Steals v; no checks, and a previous value is not released. */
KV_EXPORT void KvStructSequence_SetItem(KvObject *p, Kv_ssize_t i, KvObject *v) KV_NOEXCEPT;
/* Borrowed; no checks. */
KV_EXPORT KvObject *KvStructSequence_GetItem(KvObject *p, Kv_ssize_t i) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* The int stored under name in the type dict, or -1 with the error set. */
KV_EXPORT Kv_ssize_t _KvStructSequence_FieldCount(KvTypeObject *type, KvObject *name) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_STRUCTSEQ_H */
