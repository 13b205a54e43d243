/* Include/objectops.h: generic object operations: repr, str, comparison, hashing, truth,
   the None and NotImplemented singletons, the constants table and the repr guard.
   (Attribute access is declared in typeobject.h by its owner.) */
#ifndef KV_OBJECTOPS_H
#define KV_OBJECTOPS_H

#include <stdio.h>
#include "object.h"

KV_BEGIN_DECLS

struct KvThreadState;
struct KvInterpreterState;

#ifndef Kv_LIMITED_INTERFACE
/* Flag of KvObject_Print: str instead of repr. */
#define KvPrint_AS_STR 1
#endif

/* Text forms. New references, or null with the error set. May run Kavrel code. */
KV_EXPORT KvObject *KvObject_Repr(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvObject_Str(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvObject_ASCII(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvObject_Bytes(KvObject *o) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* 0, or -1 with the error set. */
KV_EXPORT int KvObject_Print(KvObject *o, FILE *stream, int flags) KV_NOEXCEPT;
KV_EXPORT void KvObject_Dump(KvObject *o) KV_NOEXCEPT;
/* 1 when the pointer (or the type read from it) looks like freed memory. Never raises. */
KV_EXPORT int _KvObject_IsFreed(KvObject *p) KV_NOEXCEPT;
/* Fatal assertion report; does not return. */
KV_EXPORT void _KvObject_AssertFailed(KvObject *obj, const char *expr, const char *msg,
                                      const char *file, int line, const char *function) KV_NOEXCEPT;
KV_EXPORT void _Kv_BreakPoint(void) KV_NOEXCEPT;
/* "qualname()" or "module.qualname()" of a callable, for messages. */
KV_EXPORT KvObject *_KvObject_FunctionStr(KvObject *f) KV_NOEXCEPT;
#endif

/* Comparison. May run Kavrel code. */
KV_EXPORT KvObject *KvObject_RichCompare(KvObject *a, KvObject *b, int op) KV_NOEXCEPT;
/* 1, 0, or -1 with the error set; a is b counts as equal. */
KV_EXPORT int KvObject_RichCompareBool(KvObject *a, KvObject *b, int op) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvObject_RichCompareWithThread(struct KvThreadState *tstate, KvObject *a,
                                                    KvObject *b, int op) KV_NOEXCEPT;
#endif

/* Hash, or -1 with the error set. */
KV_EXPORT Kv_hash_t KvObject_Hash(KvObject *o) KV_NOEXCEPT;
KV_EXPORT Kv_hash_t KvObject_HashNotImplemented(KvObject *o) KV_NOEXCEPT;
/* 1, 0, or -1 with the error set. */
KV_EXPORT int KvObject_IsTrue(KvObject *o) KV_NOEXCEPT;
KV_EXPORT int KvObject_Not(KvObject *o) KV_NOEXCEPT;
KV_EXPORT int KvCallable_Check(KvObject *o) KV_NOEXCEPT;
/* The tp_iter of iterators: the object itself, new reference. */
KV_EXPORT KvObject *KvObject_SelfIter(KvObject *o) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Placeholder tp_iternext of types that are not iterators: TypeError, null. */
KV_EXPORT KvObject *_KvObject_IterNextUnsupported(KvObject *o) KV_NOEXCEPT;
#endif
/* Sorted list of names; null means the current locals. */
KV_EXPORT KvObject *KvObject_Dir(KvObject *o) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvObject_DirOfObject(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_DirOfLocals(void) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_CallWithoutArguments(KvObject *callable) KV_NOEXCEPT;

/* None and NotImplemented: their types and slot functions. */
KV_EXPORT_DATA(KvTypeObject) _KvNone_Type;
KV_EXPORT_DATA(KvTypeObject) _KvNotImplemented_Type;
KV_EXPORT KvObject *_KvNone_Repr(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvNone_New(KvTypeObject *type, KvObject *args, KvObject *kwargs) KV_NOEXCEPT;
KV_EXPORT void _KvNone_Dealloc(KvObject *o) KV_NOEXCEPT;
KV_EXPORT int _KvNone_Bool(KvObject *o) KV_NOEXCEPT;
KV_EXPORT Kv_hash_t _KvNone_Hash(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvNotImplemented_Repr(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvNotImplemented_Reduce(KvObject *o, KvObject *unused) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvNotImplemented_New(KvTypeObject *type, KvObject *args,
                                          KvObject *kwargs) KV_NOEXCEPT;
KV_EXPORT void _KvNotImplemented_Dealloc(KvObject *o) KV_NOEXCEPT;
KV_EXPORT int _KvNotImplemented_Bool(KvObject *o) KV_NOEXCEPT;
#endif

/* The constants table of the limited interface. */
#define Kv_CONSTANT_NONE 0
#define Kv_CONSTANT_FALSE 1
#define Kv_CONSTANT_TRUE 2
#define Kv_CONSTANT_ELLIPSIS 3
#define Kv_CONSTANT_NOT_IMPLEMENTED 4
#define Kv_CONSTANT_INT_ZERO 5
#define Kv_CONSTANT_INT_ONE 6
#define Kv_CONSTANT_TEXT_EMPTY 7
#define Kv_CONSTANT_BYTES_EMPTY 8
#define Kv_CONSTANT_TUPLE_EMPTY 9
/* Immortal object for ids 0..9; SystemError and null for any other id. */
KV_EXPORT KvObject *Kv_GetConstant(unsigned int constant_id) KV_NOEXCEPT;
KV_EXPORT KvObject *Kv_GetConstantBorrowed(unsigned int constant_id) KV_NOEXCEPT;

/* Repr guard of containers: 1 when o's repr is already running on this thread,
   0 after recording it, -1 with the error set. Pair every 0 with Kv_ReprLeave. */
KV_EXPORT int Kv_ReprEnter(KvObject *o) KV_NOEXCEPT;
/* Never raises; keeps the caller's pending exception. */
KV_EXPORT void Kv_ReprLeave(KvObject *o) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_OBJECTOPS_H */
