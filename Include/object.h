/* Include/object.h: the object header, reference counting and the type record.
   Every object begins with KvObject; variable-size objects with KvVarSizeObject. */
#ifndef KV_OBJECT_H
#define KV_OBJECT_H

#include "kvport.h"

/* Defines the memory header that begins each object, the inline operations that count references
   to it, and the record of slots and flags that describes a type. An object reaches its behaviour
   through ob_type, whose record holds function pointers directly or in suites for numbers,
   sequences, mappings, buffers and async use. Dropping a reference lowers the count in place and
   calls _Kv_Dealloc only when it reaches zero. Immortal objects keep a count so high that both
   inline operations leave it alone. Kv_LIMITED_INTERFACE selects a narrower view in which the type
   record is opaque and flags are read through a call. */
KV_BEGIN_DECLS

struct KvTypeObject;
/* Only the tags are needed here: the slot signatures and the type record refer to these structs
   solely through pointers, so their layouts can stay in other headers. */
struct KvBufferView;
struct KvMethodEntry;
struct KvMemberEntry;
struct KvGetSetEntry;
struct KvTypeCacheTable;

/* Defining Kv_LIMITED_INTERFACE before including Kavrel.h restricts a module to the limited
   interface: the part of the native interface that keeps working unchanged from one runtime
   version to the next. The headers then declare nothing else, so any other call fails to
   compile. Of an object's memory such a module sees only the reference count and the type;
   every other layout, the type record's included, stays the runtime's own. */
#ifdef Kv_LIMITED_INTERFACE
typedef struct KvObject {
    /* This field and ob_reserved_ together fill the same 64 bits as ob_refword in the full layout.
       The inline count operations below are compiled against either layout, so the two must keep
       the count and ob_type at the same offsets. */
    uint32_t ob_refcount;
    uint32_t ob_reserved_;          /* the runtime's own: never read or written by a module */
    struct KvTypeObject *ob_type;
} KvObject;
/* An incomplete type, so a limited module can hold a pointer to one but cannot read ob_size;
   KV_SIZE and KV_SET_SIZE are left out for the same reason. */
typedef struct KvVarSizeObject KvVarSizeObject;
#else
/* The reference-count word is one 64-bit word read and written in pieces:
   bits 0-31 the count, bits 32-47 zero, bits 48-63 the life flags. */
typedef struct KvObject {
    union {
        /* Must stay the first member of the union: KvObject_HEAD_INIT uses braces without a member
           name, and C then initialises the first member. */
        uint64_t ob_refword;
        /* The pieces match the bit positions given above on a little-endian machine, where the
           lowest 32 bits come first in memory. Storing only ob_refcount leaves the life flags as
           they were, whereas a store to ob_refword replaces both. */
        struct {
            uint32_t ob_refcount;
            uint16_t ob_refpad;
            uint16_t ob_lifeflags;
        };
    };
    struct KvTypeObject *ob_type;
} KvObject;

typedef struct KvVarSizeObject {
    /* Must come first, so that a pointer to this struct can be cast to KvObject * and back. */
    KvObject ob_base;
    Kv_ssize_t ob_size;
} KvVarSizeObject;
#endif

/* The count at which _Kv_INCREF_impl stops adding. Its top bit is set, so it is negative as an
   int32_t, which is what _Kv_DECREF_impl tests. It also lies 0x40000000 above the lowest negative
   value. */
#define KV_IMMORTAL_REFCNT 0xC0000000u
#ifndef Kv_LIMITED_INTERFACE
#define KV_LIFEFLAG_IMMORTAL 1u
#define KV_LIFEFLAG_STATIC 4u
/* The whole word for static data: the low half 0xC0000000 is KV_IMMORTAL_REFCNT, bits 32-47 are
   zero, and the top 16 bits are 5, which is KV_LIFEFLAG_IMMORTAL (1) plus KV_LIFEFLAG_STATIC (4).
   The limited initialiser spells out the same word as two halves, so a change here must be made
   there too. */
#define KV_STATIC_REFWORD 0x00050000C0000000ull

/* Header initialisers for objects in the library's static data (immortal and static). */
#define KvObject_HEAD_INIT(type) { { KV_STATIC_REFWORD }, (type) }
#define KvVarObject_HEAD_INIT(type, size) { KvObject_HEAD_INIT(type), (size) }
#endif
#ifdef Kv_LIMITED_INTERFACE
/* Static objects of a limited module are immortal, as the runtime's own static data is. */
#define KvObject_HEAD_INIT(type) { KV_IMMORTAL_REFCNT, 0x00050000u, (type) }
#endif

/* A plain C cast, so the compiler accepts a pointer of another kind without complaint; the caller
   must pass something that begins with a KvObject. */
#define _KvObject_CAST(op) ((KvObject *)(op))
#ifndef Kv_LIMITED_INTERFACE
#define _KvVarObject_CAST(op) ((KvVarSizeObject *)(op))
#endif

/* Slot function signatures. */
typedef void (*KvDestructorFn)(KvObject *);
typedef KvObject *(*KvUnaryFn)(KvObject *);
typedef KvObject *(*KvBinaryFn)(KvObject *, KvObject *);
typedef KvObject *(*KvTernaryFn)(KvObject *, KvObject *, KvObject *);
typedef int (*KvInquiryFn)(KvObject *);
typedef Kv_ssize_t (*KvLenFn)(KvObject *);
typedef KvObject *(*KvSsizeArgFn)(KvObject *, Kv_ssize_t);
typedef int (*KvSsizeObjArgFn)(KvObject *, Kv_ssize_t, KvObject *);
typedef int (*KvObjObjFn)(KvObject *, KvObject *);
typedef int (*KvObjObjArgFn)(KvObject *, KvObject *, KvObject *);
typedef KvObject *(*KvGetAttrFn)(KvObject *, char *);
typedef int (*KvSetAttrFn)(KvObject *, char *, KvObject *);
typedef KvObject *(*KvGetAttroFn)(KvObject *, KvObject *);
typedef int (*KvSetAttroFn)(KvObject *, KvObject *, KvObject *);
typedef KvObject *(*KvReprFn)(KvObject *);
typedef Kv_hash_t (*KvHashFn)(KvObject *);
typedef KvObject *(*KvRichCmpFn)(KvObject *, KvObject *, int);
typedef KvObject *(*KvGetIterFn)(KvObject *);
typedef KvObject *(*KvIterNextFn)(KvObject *);
typedef KvObject *(*KvDescrGetFn)(KvObject *, KvObject *, KvObject *);
typedef int (*KvDescrSetFn)(KvObject *, KvObject *, KvObject *);
typedef int (*KvInitFn)(KvObject *, KvObject *, KvObject *);
typedef KvObject *(*KvNewFn)(struct KvTypeObject *, KvObject *, KvObject *);
typedef KvObject *(*KvAllocFn)(struct KvTypeObject *, Kv_ssize_t);
typedef void (*KvFreeFn)(void *);
typedef int (*KvVisitFn)(KvObject *, void *);
typedef int (*KvTraverseFn)(KvObject *, KvVisitFn, void *);
typedef KvObject *(*KvVectorcallFn)(KvObject *callable, KvObject *const *args,
                                    size_t nargsf, KvObject *kwnames);
typedef int (*KvGetBufferFn)(KvObject *, struct KvBufferView *, int);
typedef void (*KvReleaseBufferFn)(KvObject *, struct KvBufferView *);
typedef int (*KvSendFn)(KvObject *iter, KvObject *value, KvObject **result);
#ifndef Kv_LIMITED_INTERFACE
/* For-loop iteration by index without an iterator object: (sequence, index) gives the
   item at that index (new reference) and the next index; a null item with a next index
   of 0 or more is the end, with a negative next index an error (exception set). */
typedef struct KvItemIndexPair {
    /* Test item before index: a null item with index 0 is a normal end, a null item with index -1
       is an error, and with a non-null item the index is simply the next one to pass in. */
    KvObject *item;
    Kv_ssize_t index;
} KvItemIndexPair;
typedef KvItemIndexPair (*KvVirtualIterFn)(KvObject *, Kv_ssize_t);

typedef struct KvAsyncSuite {
    KvUnaryFn am_await;
    KvUnaryFn am_aiter;
    KvUnaryFn am_anext;
    KvSendFn am_send;
} KvAsyncSuite;

typedef struct KvNumberSuite {
    KvBinaryFn nb_add;
    KvBinaryFn nb_subtract;
    KvBinaryFn nb_multiply;
    KvBinaryFn nb_remainder;
    KvBinaryFn nb_divmod;
    KvTernaryFn nb_power;
    KvUnaryFn nb_negative;
    KvUnaryFn nb_positive;
    KvUnaryFn nb_absolute;
    KvInquiryFn nb_bool;
    KvUnaryFn nb_invert;
    KvBinaryFn nb_lshift;
    KvBinaryFn nb_rshift;
    KvBinaryFn nb_and;
    KvBinaryFn nb_xor;
    KvBinaryFn nb_or;
    KvUnaryFn nb_int;
    /* Holds a position in the table. Removing it would shift nb_float and every later slot, which
       breaks tables filled by position and code compiled against the old offsets. */
    void *nb_unused;
    KvUnaryFn nb_float;
    KvBinaryFn nb_inplace_add;
    KvBinaryFn nb_inplace_subtract;
    KvBinaryFn nb_inplace_multiply;
    KvBinaryFn nb_inplace_remainder;
    KvTernaryFn nb_inplace_power;
    KvBinaryFn nb_inplace_lshift;
    KvBinaryFn nb_inplace_rshift;
    KvBinaryFn nb_inplace_and;
    KvBinaryFn nb_inplace_xor;
    KvBinaryFn nb_inplace_or;
    KvBinaryFn nb_floor_divide;
    KvBinaryFn nb_true_divide;
    KvBinaryFn nb_inplace_floor_divide;
    KvBinaryFn nb_inplace_true_divide;
    KvUnaryFn nb_index;
    KvBinaryFn nb_matrix_multiply;
    KvBinaryFn nb_inplace_matrix_multiply;
} KvNumberSuite;

typedef struct KvSequenceSuite {
    KvLenFn sq_length;
    KvBinaryFn sq_concat;
    KvSsizeArgFn sq_repeat;
    KvSsizeArgFn sq_item;
    void *sq_unused1;
    KvSsizeObjArgFn sq_ass_item;
    void *sq_unused2;
    KvObjObjFn sq_contains;
    KvBinaryFn sq_inplace_concat;
    KvSsizeArgFn sq_inplace_repeat;
} KvSequenceSuite;

typedef struct KvMappingSuite {
    KvLenFn mp_length;
    KvBinaryFn mp_subscript;
    KvObjObjArgFn mp_ass_subscript;
} KvMappingSuite;

typedef struct KvBufferSuite {
    KvGetBufferFn bf_getbuffer;
    KvReleaseBufferFn bf_releasebuffer;
} KvBufferSuite;
#endif

#ifdef Kv_LIMITED_INTERFACE
/* Limited modules can pass type pointers around but cannot read a slot or tp_flags, which is why
   KvType_HasFeature has a second form for them below. */
typedef struct KvTypeObject KvTypeObject;
#else
typedef struct KvTypeObject {
    /* A type is itself an object with a variable-size header, so the count operations and KV_TYPE
       work on types as well. */
    KvVarSizeObject ob_base;
    const char *tp_name;
    Kv_ssize_t tp_basicsize;
    Kv_ssize_t tp_itemsize;
    KvDestructorFn tp_dealloc;
    Kv_ssize_t tp_vectorcall_off;
    KvGetAttrFn tp_getattr;
    KvSetAttrFn tp_setattr;
    KvAsyncSuite *tp_as_async;
    KvReprFn tp_repr;
    KvNumberSuite *tp_as_num;
    KvSequenceSuite *tp_as_seq;
    KvMappingSuite *tp_as_map;
    KvHashFn tp_hash;
    KvTernaryFn tp_call;
    KvReprFn tp_str;
    KvGetAttroFn tp_getattro;
    KvSetAttroFn tp_setattro;
    KvBufferSuite *tp_as_buf;
    /* Holds the Kv_TPFLAGS_ bits. The highest, Kv_TPFLAGS_TYPE_SUBCLASS, is bit 31, so the field
       has to stay unsigned and 32 bits wide at least. */
    uint32_t tp_flags;
    const char *tp_doc;
    KvTraverseFn tp_traverse;
    KvInquiryFn tp_clear;
    KvRichCmpFn tp_richcompare;
    Kv_ssize_t tp_weaklistoffset;
    KvGetIterFn tp_iter;
    KvIterNextFn tp_iternext;
    struct KvMethodEntry *tp_methods;
    struct KvMemberEntry *tp_members;
    struct KvGetSetEntry *tp_getset;
    struct KvTypeObject *tp_base;
    KvObject *tp_attrs;
    KvDescrGetFn tp_descr_get;
    KvDescrSetFn tp_descr_set;
    Kv_ssize_t tp_dictoffset;
    KvInitFn tp_init;
    KvAllocFn tp_alloc;
    KvNewFn tp_new;
    KvFreeFn tp_free;
    /* Lets a type with Kv_TPFLAGS_HAVE_GC decide for each object; null means the flag alone
       answers. See KvObject_IS_GC. */
    KvInquiryFn tp_is_gc;
    KvObject *tp_bases;
    KvObject *tp_mro;
    KvObject *tp_cache_unused;
    /* Untyped because it does not always hold an object pointer: establish which kind of type this
       is before using it as a dict. With one added, record 0 is stored as 1 and cannot be mistaken
       for null. */
    void *tp_subclass_refs;      /* dict, or for static built-in types its record number plus one */
    KvObject *tp_weakrefs;
    KvDestructorFn tp_del;
    uint32_t tp_version_tag;
    KvDestructorFn tp_finalize;
    KvVectorcallFn tp_vectorcall;
    uint8_t tp_watcher_bits;
    uint16_t tp_version_count;
    struct KvTypeCacheTable *tp_typecache;
    KvVirtualIterFn tp_virtual_iter;   /* for-loop iteration without an iterator object; may be null */
} KvTypeObject;
#endif

/* Type flags. */
#define Kv_TPFLAGS_DEFAULT 0u
/* Each flag is a single bit. Bits 15, 16 and 21 have no name here; in limited mode bits 1 and 22
   are also unnamed although the runtime uses them, so check the full list before giving a bit a
   new meaning. */
#define Kv_TPFLAGS_HAVE_FINALIZE 0x1u
#ifndef Kv_LIMITED_INTERFACE
#define _Kv_TPFLAGS_STATIC_BUILTIN 0x2u
#endif
#define Kv_TPFLAGS_INLINE_VALUES 0x4u
#define Kv_TPFLAGS_MANAGED_WEAKREF 0x8u
#define Kv_TPFLAGS_MANAGED_DICT 0x10u
#define Kv_TPFLAGS_SEQUENCE 0x20u
#define Kv_TPFLAGS_MAPPING 0x40u
#define Kv_TPFLAGS_DISALLOW_INSTANTIATION 0x80u
#define Kv_TPFLAGS_IMMUTABLETYPE 0x100u
#define Kv_TPFLAGS_HEAPTYPE 0x200u
#define Kv_TPFLAGS_BASETYPE 0x400u
#define Kv_TPFLAGS_HAVE_VECTORCALL 0x800u
#define Kv_TPFLAGS_READY 0x1000u
#define Kv_TPFLAGS_READYING 0x2000u
#define Kv_TPFLAGS_HAVE_GC 0x4000u
#define Kv_TPFLAGS_METHOD_DESCRIPTOR 0x20000u
#define Kv_TPFLAGS_HAVE_VERSION_TAG 0x40000u
#define Kv_TPFLAGS_VALID_VERSION_TAG 0x80000u
#define Kv_TPFLAGS_IS_ABSTRACT 0x100000u
#ifndef Kv_LIMITED_INTERFACE
#define _Kv_TPFLAGS_MATCH_SELF 0x400000u
#endif
#define Kv_TPFLAGS_ITEMS_AT_END 0x800000u
/* Bits 24 to 31 each mark one built-in family, so a subclass test is a single mask of tp_flags
   instead of a walk through the base types. */
#define Kv_TPFLAGS_LONG_SUBCLASS 0x1000000u
#define Kv_TPFLAGS_LIST_SUBCLASS 0x2000000u
#define Kv_TPFLAGS_TUPLE_SUBCLASS 0x4000000u
#define Kv_TPFLAGS_BYTES_SUBCLASS 0x8000000u
#define Kv_TPFLAGS_UNICODE_SUBCLASS 0x10000000u
#define Kv_TPFLAGS_DICT_SUBCLASS 0x20000000u
#define Kv_TPFLAGS_BASE_EXC_SUBCLASS 0x40000000u
#define Kv_TPFLAGS_TYPE_SUBCLASS 0x80000000u

/* Comparison operator codes of tp_richcompare. */
#define KvCmp_LESS 0
#define KvCmp_LESS_EQUAL 1
#define KvCmp_EQUAL 2
#define KvCmp_NOT_EQUAL 3
#define KvCmp_GREATER 4
#define KvCmp_GREATER_EQUAL 5

#ifndef Kv_LIMITED_INTERFACE
/* Reference tracer events. */
typedef enum {
    KvRefTracer_CREATE = 0,
    KvRefTracer_DESTROY = 1,
    KvRefTracer_REPLACED = 2
} KvRefTracerEvent;
typedef int (*KvRefTracer)(KvObject *, KvRefTracerEvent, void *);
#endif

/* The singletons. True and False are integer objects (see longobject.h). */
KV_EXPORT_DATA(KvObject) _Kv_NoneStruct;
KV_EXPORT_DATA(KvObject) _Kv_NotImplementedStruct;
KV_EXPORT_DATA(KvObject) _Kv_EllipsisObject;
/* The incomplete type is enough, since Kv_True and Kv_False only take the address of these structs
   and cast it. */
struct KvLongObject;
KV_EXPORT_DATA(struct KvLongObject) _Kv_TrueStruct;
KV_EXPORT_DATA(struct KvLongObject) _Kv_FalseStruct;
#define Kv_None (&_Kv_NoneStruct)
#define Kv_NotImplemented (&_Kv_NotImplementedStruct)
#define Kv_Ellipsis (&_Kv_EllipsisObject)
#define Kv_True ((KvObject *)&_Kv_TrueStruct)
#define Kv_False ((KvObject *)&_Kv_FalseStruct)
/* The return macros below hand out a singleton without raising its count. That is sound because
   these objects are immortal, so a caller that later drops its reference changes nothing. */
#define Kv_RETURN_NONE return Kv_None
#define Kv_RETURN_NOTIMPLEMENTED return Kv_NotImplemented
#define Kv_RETURN_TRUE return Kv_True
#define Kv_RETURN_FALSE return Kv_False

KV_EXPORT_DATA(KvTypeObject) KvType_Type;
KV_EXPORT_DATA(KvTypeObject) KvBaseObject_Type;

/* Out-of-line half of a reference drop: the count has reached zero. */
KV_EXPORT void _Kv_Dealloc(KvObject *op) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT void _Kv_DeallocSlowPath(KvObject *op) KV_NOEXCEPT;
#endif

/* Exported forms of the header operations (the inline forms below are what the runtime uses). */
KV_EXPORT void Kv_IncRef(KvObject *op) KV_NOEXCEPT;
KV_EXPORT void Kv_DecRef(KvObject *op) KV_NOEXCEPT;
KV_EXPORT void _Kv_IncRef(KvObject *op) KV_NOEXCEPT;
KV_EXPORT void _Kv_DecRef(KvObject *op) KV_NOEXCEPT;
KV_EXPORT KvObject *Kv_NewRef(KvObject *op) KV_NOEXCEPT;
KV_EXPORT KvObject *Kv_XNewRef(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int Kv_Is(KvObject *x, KvObject *y) KV_NOEXCEPT;
KV_EXPORT int Kv_IsNone(KvObject *x) KV_NOEXCEPT;
KV_EXPORT int Kv_IsTrue(KvObject *x) KV_NOEXCEPT;
KV_EXPORT int Kv_IsFalse(KvObject *x) KV_NOEXCEPT;
/* Differs from the macro KV_TYPE only in the case of one letter: this one is a call into the
   library, the macro reads the field in place. Kv_REFCNT, Kv_SIZE and Kv_IS_TYPE pair with macros
   in the same way. */
KV_EXPORT KvTypeObject *Kv_TYPE(KvObject *op) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t Kv_REFCNT(KvObject *op) KV_NOEXCEPT;
/* Available in limited mode, where the KV_SIZE macro is not, because the module cannot see ob_size
   there. */
KV_EXPORT Kv_ssize_t Kv_SIZE(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int Kv_IS_TYPE(KvObject *op, KvTypeObject *type) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT void Kv_SET_SIZE(KvVarSizeObject *op, Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT void _Kv_SetRefcnt(KvObject *op, Kv_ssize_t refcnt) KV_NOEXCEPT;
KV_EXPORT int KvUnstable_IsImmortal(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvUnstable_Object_IsUniquelyReferenced(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvUnstable_TryIncRef(KvObject *op) KV_NOEXCEPT;
KV_EXPORT void KvUnstable_EnableTryIncRef(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvUnstable_Object_EnableDeferredRefcount(KvObject *op) KV_NOEXCEPT;
KV_EXPORT void _Kv_ResurrectReference(KvObject *op) KV_NOEXCEPT;
KV_EXPORT void _Kv_ForgetReference(KvObject *op) KV_NOEXCEPT;
KV_EXPORT void _Kv_NewReference(KvObject *op) KV_NOEXCEPT;
KV_EXPORT void _Kv_NewReferenceNoTotal(KvObject *op) KV_NOEXCEPT;
KV_EXPORT void _Kv_SetImmortalUntracked(KvObject *op) KV_NOEXCEPT;
KV_EXPORT void _Kv_SetImmortal(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvUnstable_SetImmortal(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvUnstable_Object_IsUniqueReferencedTemporary(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int _KvObject_VisitType(KvObject *op, KvVisitFn visit, void *arg) KV_NOEXCEPT;
KV_EXPORT KvObject **KvObject_GET_WEAKREFS_LISTPTR(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvRefTracer_SetTracer(KvRefTracer tracer, void *data) KV_NOEXCEPT;
KV_EXPORT KvRefTracer KvRefTracer_GetTracer(void **data) KV_NOEXCEPT;
#endif

/* Inline forms: a load, one comparison and a store. */
KV_INLINE void _Kv_INCREF_impl(KvObject *op) {
    uint32_t c = op->ob_refcount;
    /* The store is skipped from KV_IMMORTAL_REFCNT upwards, so an immortal count never wraps to
       zero. The load and store are plain, not atomic, so two threads must not change one object's
       count at the same time through this path. */
    if (c < KV_IMMORTAL_REFCNT) op->ob_refcount = c + 1;
}
KV_INLINE void _Kv_DECREF_impl(KvObject *op) {
    int32_t c = (int32_t)op->ob_refcount;
    /* True for any count of 0x80000000 or more, not just for KV_IMMORTAL_REFCNT. A count that
       climbs to 0x80000000 can therefore still rise but no longer fall here, and the object is
       never freed by this path. */
    if (c < 0) return;
    /* The caller must own a reference, so the count is at least 1. From 0 this would store
       0xFFFFFFFF, which then reads as immortal. */
    op->ob_refcount = (uint32_t)(c - 1);
    /* Tests the count loaded before the subtraction, so 1 means the last reference has gone; the
       stored count is already 0 when _Kv_Dealloc runs. Deallocation can run other code, so callers
       should have their own data consistent before dropping a reference. */
    if (c == 1) _Kv_Dealloc(op);
}
/* The X forms accept null and do nothing; the plain forms read through the pointer at once and
   need a real object. */
KV_INLINE void _Kv_XINCREF_impl(KvObject *op) { if (op) _Kv_INCREF_impl(op); }
KV_INLINE void _Kv_XDECREF_impl(KvObject *op) { if (op) _Kv_DECREF_impl(op); }
/* Returns its argument so that taking a reference and storing or returning it fit in one
   expression. */
KV_INLINE KvObject *_Kv_NewRef_impl(KvObject *op) { _Kv_INCREF_impl(op); return op; }
KV_INLINE KvObject *_Kv_XNewRef_impl(KvObject *op) { _Kv_XINCREF_impl(op); return op; }

#define Kv_INCREF(op) _Kv_INCREF_impl(_KvObject_CAST(op))
#define Kv_DECREF(op) _Kv_DECREF_impl(_KvObject_CAST(op))
#define Kv_XINCREF(op) _Kv_XINCREF_impl(_KvObject_CAST(op))
#define Kv_XDECREF(op) _Kv_XDECREF_impl(_KvObject_CAST(op))
#define Kv_NEWREF(op) _Kv_NewRef_impl(_KvObject_CAST(op))
#define Kv_XNEWREF(op) _Kv_XNewRef_impl(_KvObject_CAST(op))

/* Drop the reference in a variable and null it first, so a deallocator that
   reaches the variable sees null. */
#define Kv_CLEAR(var) do { \
        KvObject *kv_clear_tmp_ = _KvObject_CAST(var); \
        if (kv_clear_tmp_ != NULL) { (var) = NULL; Kv_DECREF(kv_clear_tmp_); } \
    } while (0)
/* Takes over the caller's reference to src, with no increment. The new value is stored before the
   old one is dropped, so a deallocator that looks at dst finds the new value and not a dying
   object. The old value must not be null; use Kv_XSETREF where it may be. dst is evaluated twice,
   so it must have no side effects. */
#define Kv_SETREF(dst, src) do { \
        KvObject *kv_setref_tmp_ = _KvObject_CAST(dst); \
        (dst) = (src); Kv_DECREF(kv_setref_tmp_); \
    } while (0)
#define Kv_XSETREF(dst, src) do { \
        KvObject *kv_setref_tmp_ = _KvObject_CAST(dst); \
        (dst) = (src); Kv_XDECREF(kv_setref_tmp_); \
    } while (0)
/* For use inside a KvTraverseFn whose parameters are named exactly visit and arg. It skips null
   and returns from the enclosing function as soon as visit gives a nonzero result, so nothing that
   needs cleaning up may be pending at that point. */
#define Kv_VISIT(op) do { \
        if (op) { int kv_visit_rc_ = visit(_KvObject_CAST(op), arg); if (kv_visit_rc_) return kv_visit_rc_; } \
    } while (0)

/* Gives a borrowed pointer: the type's count is not raised, so take a reference if the type must
   outlive the object. */
#define KV_TYPE(op) (_KvObject_CAST(op)->ob_type)
#ifndef Kv_LIMITED_INTERFACE
/* Valid only for objects that begin with KvVarSizeObject; on any other object the cast would read
   whatever follows the header. */
#define KV_SIZE(op) (_KvVarObject_CAST(op)->ob_size)
#endif
/* For an immortal object this is a marker and not a number of owners: a static object reports
   0xC0000000 however many references exist. */
#define KV_REFCNT(op) ((Kv_ssize_t)_KvObject_CAST(op)->ob_refcount)
#define KV_IS_TYPE(op, type) (KV_TYPE(op) == (type))
#ifndef Kv_LIMITED_INTERFACE
#define KV_SET_SIZE(op, n) (_KvVarObject_CAST(op)->ob_size = (n))
/* Uses the same sign test as _Kv_DECREF_impl, so it is true exactly when an inline drop would
   leave the count alone. */
#define KV_IS_IMMORTAL(op) ((int32_t)_KvObject_CAST(op)->ob_refcount < 0)
#endif

#ifdef Kv_LIMITED_INTERFACE
KV_EXPORT uint32_t KvType_GetFlags(KvTypeObject *type) KV_NOEXCEPT;
/* Given several flags at once, both forms return 1 if any of them is set, not only when all are. */
KV_INLINE int KvType_HasFeature(KvTypeObject *t, uint32_t f) { return (KvType_GetFlags(t) & f) != 0; }
#else
KV_INLINE int KvType_HasFeature(KvTypeObject *t, uint32_t f) { return (t->tp_flags & f) != 0; }
#endif
#define KvType_FastSubclass(t, f) KvType_HasFeature((t), (f))
/* Accepts types whose own type derives from KvType_Type, going by the flag; KvType_CheckExact
   compares pointers and rejects those. */
#define KvType_Check(op) KvType_FastSubclass(KV_TYPE(op), Kv_TPFLAGS_TYPE_SUBCLASS)
#define KvType_CheckExact(op) KV_IS_TYPE((op), &KvType_Type)
#ifndef Kv_LIMITED_INTERFACE
/* The flag is tested first, so tp_is_gc is consulted only for types that have Kv_TPFLAGS_HAVE_GC.
   The macro evaluates op up to four times, so pass a plain variable. A function of the same name
   has to be declared or called with its name in parentheses to keep this macro from expanding. */
#define KvObject_IS_GC(op) (KvType_HasFeature(KV_TYPE(op), Kv_TPFLAGS_HAVE_GC) && \
        (KV_TYPE(op)->tp_is_gc == NULL || KV_TYPE(op)->tp_is_gc(_KvObject_CAST(op))))
#endif

KV_END_DECLS

#endif /* KV_OBJECT_H */
