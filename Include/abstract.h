/* Include/abstract.h: the call protocol and the object, number, sequence, mapping and
   iterator protocols. Object results are new references, or null with the error set;
   int results are -1 with the error set. Nearly everything here may run Kavrel code. */
#ifndef KV_ABSTRACT_H
#define KV_ABSTRACT_H

#include <stdarg.h>
#include "object.h"

/* Lets C code call, index, compute with, search, iterate over and type-check an object without
   knowing its concrete type. Calls take their arguments in two main forms: a tuple with a dict, or
   a flat array with a packed count word and a tuple of keyword names. The _KvStack functions
   convert keywords between those forms. Names with a leading underscore are hidden when
   Kv_LIMITED_INTERFACE is defined; several of them take a thread state, a slot offset or a va_list
   directly. Test each result for failure before using it or making the next call. */
KV_BEGIN_DECLS

struct KvThreadState;

/* ---- call protocol ------------------------------------------------------------------ */

/* Bit 63 of the count word: the slot before the argument array is lent to the callee. */
#define KV_VECTORCALL_OFFSET_FLAG ((size_t)1 << (8 * sizeof(size_t) - 1))

/* Clears the flag bit before the cast. With a 64-bit size_t, a count word of 2 with the flag set
   is 0x8000000000000002 and gives 2; cast without the mask it would come out as a huge negative
   number. Use this wherever a count is needed from nargsf, for instance before indexing args. */
KV_INLINE Kv_ssize_t KvVectorcall_NARGS(size_t nargsf) {
    return (Kv_ssize_t)(nargsf & ~KV_VECTORCALL_OFFSET_FLAG);
}

/* The instance's vectorcall pointer, or null (type without Kv_TPFLAGS_HAVE_VECTORCALL). */
KV_EXPORT KvVectorcallFn KvVectorcall_Function(KvObject *callable) KV_NOEXCEPT;
/* args holds the positional arguments first and then one value for each name in kwnames, in the
   same order. nargsf counts the positional ones only: for f(1, 2, k=3) the array is {1, 2, 3}, the
   count is 2 and kwnames is ('k',). The number of keyword values comes from the length of kwnames. */
KV_EXPORT KvObject *KvObject_Vectorcall(KvObject *callable, KvObject *const *args, size_t nargsf,
                                        KvObject *kwnames) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Same argument layout as KvObject_Vectorcall, but the caller supplies the thread state it already
   holds. */
KV_EXPORT KvObject *_KvObject_VectorcallWithThread(struct KvThreadState *tstate, KvObject *callable,
                                                   KvObject *const *args, size_t nargsf,
                                                   KvObject *kwnames) KV_NOEXCEPT;
/* keywords: a kwnames tuple (values after the positional ones), a dict, or null. */
KV_EXPORT KvObject *_KvObject_MakeTpCall(struct KvThreadState *tstate, KvObject *callable,
                                         KvObject *const *args, Kv_ssize_t nargs,
                                         KvObject *keywords) KV_NOEXCEPT;
#endif
/* Takes the tuple and dict form. To reach a vectorcall pointer, these arguments have to be spread
   into one array first, which is the job of _KvVectorcall_CallTupleDict and _KvStack_UnpackDict. */
KV_EXPORT KvObject *KvObject_Call(KvObject *callable, KvObject *args, KvObject *kwargs) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCFunction_Call(KvObject *callable, KvObject *args, KvObject *kwargs) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvObject_CallWithThread(struct KvThreadState *tstate, KvObject *callable,
                                             KvObject *args, KvObject *kwargs) KV_NOEXCEPT;
#endif
/* tp_call of types that carry a vectorcall pointer. */
KV_EXPORT KvObject *KvVectorcall_Call(KvObject *callable, KvObject *tuple, KvObject *dict) KV_NOEXCEPT;
/* A mixed form: positional arguments stay in the array, but keywords come as a dict, so args holds
   no keyword values after the positional ones. nargsf is still a count word and may carry the
   offset flag. */
KV_EXPORT KvObject *KvObject_VectorcallDict(KvObject *callable, KvObject *const *args, size_t nargsf,
                                            KvObject *kwdict) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvObject_VectorcallDictWithThread(struct KvThreadState *tstate,
                                                       KvObject *callable, KvObject *const *args,
                                                       size_t nargsf, KvObject *kwdict) KV_NOEXCEPT;
/* Checks a callee's result against the thread's error state; exactly one of callable
   and where is given. Consumes result; returns it, or null with SystemError. */
KV_EXPORT KvObject *_Kv_CheckFunctionResult(struct KvThreadState *tstate, KvObject *callable,
                                            KvObject *result, const char *where) KV_NOEXCEPT;
/* Returns nothing, so the caller must still return its own failure value after this call. */
KV_EXPORT void _KvObject_RaiseNotCallable(struct KvThreadState *tstate, KvObject *callable) KV_NOEXCEPT;
/* func is passed in apart from callable, so the caller looks it up beforehand, for example with
   KvVectorcall_Function, and has to deal with a null pointer before coming here. */
KV_EXPORT KvObject *_KvVectorcall_CallTupleDict(struct KvThreadState *tstate, KvVectorcallFn func,
                                                KvObject *callable, KvObject *tuple,
                                                KvObject *dict) KV_NOEXCEPT;
/* first travels apart from args, which spares the caller from building a longer tuple just to put
   a receiver in front. */
KV_EXPORT KvObject *_KvObject_CallWithFirst(struct KvThreadState *tstate, KvObject *callable,
                                            KvObject *first, KvObject *args,
                                            KvObject *kwargs) KV_NOEXCEPT;
/* The array counterpart of _KvObject_CallWithFirst. nargsf describes args alone, so first is not
   included in the count. */
KV_EXPORT KvObject *_KvObject_VectorcallWithFirst(struct KvThreadState *tstate, KvObject *callable,
                                                  KvObject *first, KvObject *const *args,
                                                  size_t nargsf, KvObject *kwnames) KV_NOEXCEPT;

/* Keyword conversions. */
KV_EXPORT KvObject *_KvStack_AsDict(KvObject *const *values, KvObject *kwnames) KV_NOEXCEPT;
/* Array of nargs borrowed positionals then new references to the dict's values; the
   slot before it is spare. Release with one of the two Free functions. */
KV_EXPORT KvObject *const *_KvStack_UnpackDict(struct KvThreadState *tstate, KvObject *const *args,
                                               Kv_ssize_t nargs, KvObject *kwargs,
                                               KvObject **p_kwnames) KV_NOEXCEPT;
/* nargs marks where the owned entries begin. With 2 positional arguments and 2 keywords, entries 0
   and 1 are borrowed and entries 2 and 3 are released. Too small a value here would drop
   references that the stack does not own, and too large a value would leak some. Pass the exact
   pointer that _KvStack_UnpackDict returned, since the spare slot lies before it. */
KV_EXPORT void _KvStack_UnpackDict_Free(KvObject *const *stack, Kv_ssize_t nargs,
                                        KvObject *kwnames) KV_NOEXCEPT;
/* For stacks whose keyword values have already been given away or released. It takes no nargs
   because it leaves the references in the array alone; calling it while they are still owned leaks
   them. */
KV_EXPORT void _KvStack_UnpackDict_FreeNoDecRef(KvObject *const *stack, KvObject *kwnames) KV_NOEXCEPT;
#endif

/* Convenience calls. */
KV_EXPORT KvObject *KvObject_CallNoArgs(KvObject *callable) KV_NOEXCEPT;
/* arg is passed as it is, even when it is a tuple. With t = (1, 2), KvObject_CallOneArg(f, t)
   calls f((1, 2)), while KvObject_CallObject(f, t) calls f(1, 2). */
KV_EXPORT KvObject *KvObject_CallOneArg(KvObject *callable, KvObject *arg) KV_NOEXCEPT;
KV_EXPORT KvObject *KvObject_CallObject(KvObject *callable, KvObject *args) KV_NOEXCEPT;
KV_EXPORT KvObject *KvEval_CallObjectWithKeywords(KvObject *callable, KvObject *args,
                                                  KvObject *kwargs) KV_NOEXCEPT;
/* The variadic arguments must agree with format in number and type. The compiler cannot check this
   through the prototype, and a mismatch is undefined behaviour. */
KV_EXPORT KvObject *KvObject_CallFunction(KvObject *callable, const char *format, ...) KV_NOEXCEPT;
KV_EXPORT KvObject *KvEval_CallFunction(KvObject *callable, const char *format, ...) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvObject_CallFunction_SizeT(KvObject *callable, const char *format, ...) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvObject_CallMethod(KvObject *obj, const char *name, const char *format,
                                        ...) KV_NOEXCEPT;
KV_EXPORT KvObject *KvEval_CallMethod(KvObject *obj, const char *name, const char *format,
                                      ...) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvObject_CallMethod_SizeT(KvObject *obj, const char *name, const char *format,
                                               ...) KV_NOEXCEPT;
/* Here name is a string object, while KvObject_CallMethod takes a C string. Both parameters are
   pointers, but of different types, so mind which one is at hand. */
KV_EXPORT KvObject *_KvObject_CallMethod(KvObject *obj, KvObject *name, const char *format,
                                         ...) KV_NOEXCEPT;
#endif
/* Declared at file scope so that the prototype below refers to the same type as the rest of the
   program. In C, a struct first named inside a parameter list would be local to that prototype. */
struct KvIdentifierRecord;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvObject_CallMethodId(KvObject *obj, struct KvIdentifierRecord *id, const char *format,
                                           ...) KV_NOEXCEPT;
#endif
/* Objects up to a terminating null. */
KV_EXPORT KvObject *KvObject_CallFunctionObjArgs(KvObject *callable, ...) KV_NOEXCEPT;
/* The arguments must end with a null pointer. Write it as (KvObject *)NULL, because a plain 0 is
   passed as an int in a variadic call. A null value in the middle of the list ends it early, and
   the arguments after it are not seen. */
KV_EXPORT KvObject *KvObject_CallMethodObjArgs(KvObject *obj, KvObject *name, ...) KV_NOEXCEPT;
/* args[0] is the receiver; nargsf counts it. */
KV_EXPORT KvObject *KvObject_VectorcallMethod(KvObject *name, KvObject *const *args, size_t nargsf,
                                              KvObject *kwnames) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Once va has been handed over, its value is indeterminate in the caller if the callee read from
   it. The caller may only call va_end on it, so use va_copy beforehand when the arguments are
   needed twice. */
KV_EXPORT KvObject *_KvObject_CallByFormat(struct KvThreadState *tstate, KvObject *callable,
                                           const char *format, va_list va) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_CallMethodByFormat(struct KvThreadState *tstate, KvObject *obj,
                                                 KvObject *name, const char *format,
                                                 va_list va) KV_NOEXCEPT;
/* first comes before callable here, the reverse of _KvObject_CallWithFirst. Both are KvObject
   pointers, so the compiler does not notice when they are swapped. */
KV_EXPORT KvObject *_KvObject_CallObjArgList(struct KvThreadState *tstate, KvObject *first,
                                             KvObject *callable, va_list va) KV_NOEXCEPT;
#endif

/* ---- object protocol: sizes, items, formatting --------------------------------------- */

KV_EXPORT KvObject *KvObject_Type(KvObject *o) KV_NOEXCEPT;
/* A real size is not negative, so -1 is free to mark failure. Check for it before using the result
   in arithmetic or as an allocation size. */
KV_EXPORT Kv_ssize_t KvObject_Size(KvObject *o) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvObject_Length(KvObject *o) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvObject_HasLen(KvObject *o) KV_NOEXCEPT;
#endif
KV_EXPORT Kv_ssize_t KvObject_LengthHint(KvObject *o, Kv_ssize_t defaultvalue) KV_NOEXCEPT;
KV_EXPORT KvObject *KvObject_GetItem(KvObject *o, KvObject *key) KV_NOEXCEPT;
KV_EXPORT int KvObject_SetItem(KvObject *o, KvObject *key, KvObject *value) KV_NOEXCEPT;
KV_EXPORT int KvObject_DelItem(KvObject *o, KvObject *key) KV_NOEXCEPT;
KV_EXPORT int KvObject_DelItemString(KvObject *o, const char *key) KV_NOEXCEPT;
KV_EXPORT KvObject *KvObject_Format(KvObject *o, KvObject *format_spec) KV_NOEXCEPT;

/* ---- number protocol ------------------------------------------------------------------ */

KV_EXPORT int KvNumber_Check(KvObject *o) KV_NOEXCEPT;
KV_EXPORT int KvIndex_Check(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Add(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Subtract(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Multiply(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_MatrixMultiply(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_FloorDivide(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_TrueDivide(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Remainder(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Divmod(KvObject *a, KvObject *b) KV_NOEXCEPT;
/* modulus: None when there is none. */
KV_EXPORT KvObject *KvNumber_Power(KvObject *base, KvObject *exp, KvObject *mod) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Has the same two-operand shape as the binary functions above, so the caller need not pass None
   as a modulus. */
KV_EXPORT KvObject *_KvNumber_PowerNoMod(KvObject *base, KvObject *exp) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvNumber_Negative(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Positive(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Absolute(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Invert(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Lshift(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Rshift(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_And(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Xor(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Or(KvObject *a, KvObject *b) KV_NOEXCEPT;
/* The in-place functions return a new reference, which need not be a itself: an immutable left
   operand cannot be changed, so its result is another object. Store the result where a was held,
   then release the old reference. On null, the caller still holds its reference to a. */
KV_EXPORT KvObject *KvNumber_InPlaceAdd(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_InPlaceSubtract(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_InPlaceMultiply(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_InPlaceMatrixMultiply(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_InPlaceFloorDivide(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_InPlaceTrueDivide(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_InPlaceRemainder(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_InPlacePower(KvObject *base, KvObject *exp, KvObject *mod) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvNumber_InPlacePowerNoMod(KvObject *base, KvObject *exp) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvNumber_InPlaceLshift(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_InPlaceRshift(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_InPlaceAnd(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_InPlaceXor(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_InPlaceOr(KvObject *a, KvObject *b) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* An int or int-subclass instance. */
KV_EXPORT KvObject *_KvNumber_Index(KvObject *o) KV_NOEXCEPT;
#endif
/* An exact int. */
KV_EXPORT KvObject *KvNumber_Index(KvObject *o) KV_NOEXCEPT;
/* exc null: clamp on overflow; else raise exc. -1 with the error set on failure. */
KV_EXPORT Kv_ssize_t KvNumber_AsSsize_t(KvObject *o, KvObject *exc) KV_NOEXCEPT;
/* An index-like object as a file offset (signed 64-bit); ValueError when it does not fit.
   -1 with the error set on failure. */
KV_EXPORT int64_t KvNumber_AsFileOffset(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Long(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_Float(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvNumber_ToBase(KvObject *n, int base) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* 1 when o's type is type or a subtype of it (MRO, else the tp_base chain). */
KV_EXPORT int _KvObject_HasTypeOrSubtype(KvObject *o, KvTypeObject *type) KV_NOEXCEPT;

/* Number-suite slots are named by their byte offset in KvNumberSuite. */
#define KV_NB_SLOT(name) offsetof(KvNumberSuite, name)
/* Result, null with the error set, or NotImplemented (new reference). */
KV_EXPORT KvObject *_KvNumber_BinarySlotDispatch(KvObject *a, KvObject *b, size_t slot) KV_NOEXCEPT;
/* slot is a plain byte offset made with KV_NB_SLOT. It carries no type, so the compiler accepts
   the offset of any member; it has to name one that holds a two-operand function. */
KV_EXPORT KvObject *_KvNumber_BinaryOpChecked(KvObject *a, KvObject *b, size_t slot,
                                              const char *name) KV_NOEXCEPT;
/* Needs no slot argument, since power is the only operation declared here that takes three
   operands. */
KV_EXPORT KvObject *_KvNumber_TernaryOpChecked(KvObject *base, KvObject *exp, KvObject *mod,
                                               const char *name) KV_NOEXCEPT;
/* islot is the offset of the in-place member and slot that of the ordinary operation. Both are
   size_t, so swapping them compiles without a warning. */
KV_EXPORT KvObject *_KvNumber_InPlaceSlotDispatch(KvObject *a, KvObject *b, size_t islot,
                                                  size_t slot) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvNumber_InPlaceOpChecked(KvObject *a, KvObject *b, size_t islot, size_t slot,
                                               const char *name) KV_NOEXCEPT;
/* repeat is the function pointer itself, not an offset. count is still an object, so it has to
   become a Kv_ssize_t before the repeat function can run, and that conversion can fail. */
KV_EXPORT KvObject *_KvNumber_RepeatSequence(KvSsizeArgFn repeat, KvObject *seq,
                                             KvObject *count) KV_NOEXCEPT;
#endif

/* ---- sequence protocol ---------------------------------------------------------------- */

KV_EXPORT int KvSequence_Check(KvObject *o) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvSequence_Size(KvObject *o) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvSequence_Length(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvSequence_Concat(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvSequence_Repeat(KvObject *o, Kv_ssize_t count) KV_NOEXCEPT;
KV_EXPORT KvObject *KvSequence_InPlaceConcat(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *KvSequence_InPlaceRepeat(KvObject *o, Kv_ssize_t count) KV_NOEXCEPT;
KV_EXPORT KvObject *KvSequence_GetItem(KvObject *o, Kv_ssize_t i) KV_NOEXCEPT;
KV_EXPORT int KvSequence_SetItem(KvObject *o, Kv_ssize_t i, KvObject *v) KV_NOEXCEPT;
KV_EXPORT int KvSequence_DelItem(KvObject *o, Kv_ssize_t i) KV_NOEXCEPT;
KV_EXPORT KvObject *KvSequence_GetSlice(KvObject *o, Kv_ssize_t i1, Kv_ssize_t i2) KV_NOEXCEPT;
KV_EXPORT int KvSequence_SetSlice(KvObject *o, Kv_ssize_t i1, Kv_ssize_t i2, KvObject *v) KV_NOEXCEPT;
KV_EXPORT int KvSequence_DelSlice(KvObject *o, Kv_ssize_t i1, Kv_ssize_t i2) KV_NOEXCEPT;
KV_EXPORT KvObject *KvSequence_Tuple(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvSequence_List(KvObject *o) KV_NOEXCEPT;
/* An exact list or tuple (o itself when it is one). */
KV_EXPORT KvObject *KvSequence_Fast(KvObject *o, const char *message) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvSequence_Count(KvObject *o, KvObject *value) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvSequence_Index(KvObject *o, KvObject *value) KV_NOEXCEPT;
/* The container comes first, the reverse of the order in which "ob in seq" is written. The result
   has three states, and -1 counts as true in a C condition, so compare it with 0 before treating
   it as yes or no. */
KV_EXPORT int KvSequence_Contains(KvObject *seq, KvObject *ob) KV_NOEXCEPT;
KV_EXPORT int KvSequence_In(KvObject *seq, KvObject *ob) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* The three modes differ in when a scan can stop. A count has to see every item, so it never
   finishes on an endless iterator, while a search for a position or for mere presence can end at
   the first match. */
#define KV_ITERSEARCH_COUNT 1
#define KV_ITERSEARCH_INDEX 2
#define KV_ITERSEARCH_CONTAINS 3
/* Kv_ssize_t is wide enough for a count, a position or a yes/no answer, so one function can serve
   the three modes. What a non-negative result means depends on operation, and -1 is failure with
   the error set. */
KV_EXPORT Kv_ssize_t _KvSequence_ScanForItem(KvObject *seq, KvObject *obj, int operation) KV_NOEXCEPT;

/* Size of the exact list or tuple returned by KvSequence_Fast (both keep it in the
   variable-size header). */
#define KvSequence_Fast_GET_SIZE(o) KV_SIZE(o)
#endif

/* ---- mapping protocol ----------------------------------------------------------------- */

KV_EXPORT int KvMapping_Check(KvObject *o) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvMapping_Size(KvObject *o) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvMapping_Length(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvMapping_GetItemString(KvObject *o, const char *key) KV_NOEXCEPT;
KV_EXPORT int KvMapping_SetItemString(KvObject *o, const char *key, KvObject *value) KV_NOEXCEPT;
/* 1 with *result a new reference, 0 with *result null (absent), -1 with the error set. */
KV_EXPORT int KvMapping_GetOptionalItem(KvObject *o, KvObject *key, KvObject **result) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* The same three outcomes as KvMapping_GetOptionalItem, with the roles swapped: the object is
   returned and the status goes to *status. A null return alone does not tell an absent key from an
   error, so read *status. */
KV_EXPORT KvObject *_KvMapping_GetOptionalItem2(KvObject *o, KvObject *key, int *status) KV_NOEXCEPT;
#endif
KV_EXPORT int KvMapping_GetOptionalItemString(KvObject *o, const char *key,
                                              KvObject **result) KV_NOEXCEPT;
/* Keeps failure apart from absence. Test for a negative result first, because -1 would pass as
   true in a plain if. */
KV_EXPORT int KvMapping_HasKeyWithError(KvObject *o, KvObject *key) KV_NOEXCEPT;
KV_EXPORT int KvMapping_HasKeyStringWithError(KvObject *o, const char *key) KV_NOEXCEPT;
/* Never leave an error: failures are reported as unraisable and give 0. */
KV_EXPORT int KvMapping_HasKey(KvObject *o, KvObject *key) KV_NOEXCEPT;
/* A 0 can mean either an absent key or a failed lookup. Where the difference matters, call
   KvMapping_HasKeyStringWithError instead. */
KV_EXPORT int KvMapping_HasKeyString(KvObject *o, const char *key) KV_NOEXCEPT;
KV_EXPORT KvObject *KvMapping_Keys(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvMapping_Items(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvMapping_Values(KvObject *o) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvMapping_MethodResultAsList(KvObject *o, KvObject *name) KV_NOEXCEPT;
#endif

/* ---- instance and subclass checks ----------------------------------------------------- */

KV_EXPORT int KvObject_IsInstance(KvObject *inst, KvObject *cls) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvObject_IsInstanceWithThread(struct KvThreadState *tstate, KvObject *inst,
                                             KvObject *cls) KV_NOEXCEPT;
#endif
KV_EXPORT int KvObject_IsSubclass(KvObject *derived, KvObject *cls) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvObject_IsSubclassWithThread(struct KvThreadState *tstate, KvObject *derived,
                                             KvObject *cls) KV_NOEXCEPT;
/* The outcome comes back as the int and the hook's answer through *result, so examine the int
   before relying on *result. */
KV_EXPORT int _KvObject_CallCheckHook(struct KvThreadState *tstate, KvObject *cls,
                                      KvObject *name, const char *suffix, KvObject *arg,
                                      KvObject **result) KV_NOEXCEPT;
KV_EXPORT int _KvObject_InstanceOfPlain(KvObject *inst, KvObject *cls) KV_NOEXCEPT;
KV_EXPORT int _KvObject_SubclassOfPlain(KvObject *derived, KvObject *cls) KV_NOEXCEPT;
/* Takes any KvObject rather than a KvTypeObject, which leaves room for class-like objects that are
   not types. _KvObject_BasesReach has untyped parameters for the same reason. */
KV_EXPORT KvObject *_KvObject_BasesTupleOf(KvObject *o) KV_NOEXCEPT;
KV_EXPORT int _KvObject_RequireClassLike(KvObject *o, const char *message) KV_NOEXCEPT;
KV_EXPORT int _KvObject_BasesReach(KvObject *derived, KvObject *cls) KV_NOEXCEPT;
#endif

/* ---- iterator protocol ---------------------------------------------------------------- */

KV_EXPORT KvObject *KvObject_GetIter(KvObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *KvObject_GetAIter(KvObject *o) KV_NOEXCEPT;
KV_EXPORT int KvIter_Check(KvObject *o) KV_NOEXCEPT;
KV_EXPORT int KvAIter_Check(KvObject *o) KV_NOEXCEPT;
/* Null with nothing pending: exhausted (a StopIteration is cleared). */
KV_EXPORT KvObject *KvIter_Next(KvObject *iter) KV_NOEXCEPT;
/* 1 with an item, 0 when exhausted, -1 with the error set. */
KV_EXPORT int KvIter_NextItem(KvObject *iter, KvObject **item) KV_NOEXCEPT;
/* 1 yielded a value, 0 returned (value in *result), -1 error. */
KV_EXPORT int KvIter_Send(KvObject *iter, KvObject *arg, KvObject **result) KV_NOEXCEPT;
/* Carries both results of a send by value, so _KvIter_Send needs no output pointer. */
typedef struct KvIterSendPair {
    /* The yielded or returned value, which the caller owns. There is none when status is -1. */
    KvObject *object;
    /* Uses the codes of KvIter_Send: 1 yielded, 0 returned, -1 error. Read it first, because a
       non-null object alone does not tell a yield from a return. */
    int32_t status;
} KvIterSendPair;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvIterSendPair _KvIter_Send(KvObject *iter, KvObject *arg) KV_NOEXCEPT;
#endif

/* Pairs with KV_BEGIN_DECLS at the top; new prototypes belong between the two. */
KV_END_DECLS

#endif /* KV_ABSTRACT_H */
