/* Include/structmember.h: member definition records and member access by type code. */
#ifndef KV_STRUCTMEMBER_H
#define KV_STRUCTMEMBER_H

#include "object.h"

KV_BEGIN_DECLS

/* An attribute stored in the object record at a fixed offset; tables end with
   an entry whose name is null. */
typedef struct KvMemberEntry {
    const char *name;
    int32_t type;
    Kv_ssize_t offset;
    int32_t flags;
    const char *doc;
} KvMemberEntry;

/* Member flags. */
#define Kv_READONLY 0x1
#define Kv_AUDIT_ON_READ 0x2
#define Kv_RELATIVE_OFFSET 0x8
#define Kv_OFFSET_AFTER_ITEMS 0x10

/* Member type codes (long is 32 bits in this interface). */
#define Kv_T_INT16 0
#define Kv_T_INT 1
#define Kv_T_CLONG 2
#define Kv_T_FLOAT32 3
#define Kv_T_FLOAT64 4
#define Kv_T_CSTRPTR 5
#define Kv_T_OBJREF_OR_NONE 6
#define Kv_T_CHAR1 7
#define Kv_T_INT8 8
#define Kv_T_UINT8 9
#define Kv_T_UINT16 10
#define Kv_T_UINT32 11
#define Kv_T_CULONG 12
#define Kv_T_CSTRINLINE 13
#define Kv_T_BOOLBYTE 14
#define Kv_T_OBJREF 16
#define Kv_T_INT64 17
#define Kv_T_UINT64 18
#define Kv_T_KVSSIZET 19
#define Kv_T_ALWAYSNONE 20

/* A computed attribute; tables end with an entry whose name is null. */
typedef KvObject *(*KvGetterFn)(KvObject *self, void *closure);
typedef int (*KvSetterFn)(KvObject *self, KvObject *value, void *closure);

typedef struct KvGetSetEntry {
    const char *name;
    KvGetterFn get;     /* null: not readable */
    KvSetterFn set;     /* null: not writable; value null means delete */
    const char *doc;
    void *closure;
} KvGetSetEntry;

/// New reference, or null with the error set. obj is the address of the object record.
KV_EXPORT KvObject *KvMember_GetOne(const char *obj, KvMemberEntry *m) KV_NOEXCEPT;
/// 0, or -1 with the error set; value null deletes. May run Kavrel code (warnings, finalisers).
KV_EXPORT int KvMember_SetOne(char *obj, KvMemberEntry *m, KvObject *value) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_STRUCTMEMBER_H */
