/* Include/methodobject.h: built-in function objects and the method definition record. */
#ifndef KV_METHODOBJECT_H
#define KV_METHODOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

/* Native signatures of the calling conventions. Each returns a new reference,
   or null with an exception set. "self" is the bound object, or null for
   METH_STATIC entries. */
typedef KvObject *(*KvCFunction)(KvObject *self, KvObject *args);
typedef KvObject *(*KvCFunctionWithKeywords)(KvObject *self, KvObject *args, KvObject *kwargs);
typedef KvObject *(*KvCFunctionFast)(KvObject *self, KvObject *const *args, Kv_ssize_t nargs);
typedef KvObject *(*KvCFunctionFastWithKeywords)(KvObject *self, KvObject *const *args,
                                                 Kv_ssize_t nargs, KvObject *kwnames);
typedef KvObject *(*KvCMethod)(KvObject *self, KvTypeObject *defining_class, KvObject *const *args,
                               Kv_ssize_t nargs, KvObject *kwnames);

/* One method of a type or module; a table ends with an entry whose name is null.
   "impl" is stored as KvCFunction and cast to the convention's signature. */
typedef struct KvMethodEntry {
    const char *ml_name;
    KvCFunction ml_meth;
    int32_t ml_flags;
    const char *ml_doc;
} KvMethodEntry;

/* Cast helper for method tables: {"f", KV_CFUNC(impl), METH_VECTOR, doc}. */
#define KV_CFUNC(fn) ((KvCFunction)(void (*)(void))(fn))

/* Calling-convention and binding flags (fixed values). */
#define METH_ARGTUPLE 0x1
#define METH_KWARGS 0x2
#define METH_ZEROARGS 0x4
#define METH_ONEARG 0x8
#define METH_CLASS 0x10
#define METH_STATIC 0x20
#define METH_REPLACE 0x40
#define METH_VECTOR 0x80
#define METH_METHOD 0x200
/* The bits that select the calling convention. */
#define METH_CONVENTION_MASK 0x28F

#ifndef Kv_LIMITED_INTERFACE
/* The built-in function object. The entry is not owned and must outlive the object. */
typedef struct KvCFunctionObject {
    KvObject ob_base;
    KvMethodEntry *m_ml;
    KvObject *m_self;         /* owned, may be null */
    KvObject *m_module;       /* owned, may be null: __module__ */
    KvObject *m_weakreflist;
    KvVectorcallFn vectorcall;
} KvCFunctionObject;

typedef struct KvCMethodObject {
    KvCFunctionObject func;
    KvTypeObject *mm_class;   /* owned: the class handed to METH_METHOD functions */
} KvCMethodObject;
#endif

KV_EXPORT_DATA(KvTypeObject) KvCFunction_Type;
KV_EXPORT_DATA(KvTypeObject) KvCMethod_Type;

#define KvCFunction_CheckExact(op) KV_IS_TYPE((op), &KvCFunction_Type)
#define KvCMethod_CheckExact(op) KV_IS_TYPE((op), &KvCMethod_Type)

/// New reference, or null with the error set (bad flags, class/flag mismatch, memory).
KV_EXPORT KvObject *KvCFunction_New(KvMethodEntry *ml, KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCFunction_NewEx(KvMethodEntry *ml, KvObject *self, KvObject *module) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCMethod_New(KvMethodEntry *ml, KvObject *self, KvObject *module,
                                  KvTypeObject *cls) KV_NOEXCEPT;
/* Accessors: a non-built-in-function argument is a bad internal call. */
KV_EXPORT KvCFunction KvCFunction_GetFunction(KvObject *op) KV_NOEXCEPT;
/// Borrowed; null for METH_STATIC entries.
KV_EXPORT KvObject *KvCFunction_GetSelf(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvCFunction_GetFlags(KvObject *op) KV_NOEXCEPT;
/// Checks whether op is a built-in function object (exact type or subtype): 1 or 0.
KV_EXPORT int KvCFunction_Check(KvObject *op) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_METHODOBJECT_H */
