// Objects/boolobject.cpp: the bool type and its two instances, ints of value 1 and 0.
// Everything but the few operations below is inherited from int.

#include "Kavrel.h"
#include "internal/typeslots.h"
#include "internal/long.h"

namespace kv {
namespace {

KvObject *boolRepr(KvObject *self) noexcept {
    // Interned once: the texts live as long as the runtime, like the two objects.
    static KvObject *texts[2] = {nullptr, nullptr};
    // Index 1 is True and 0 is False, in both the cache and the choice of text.
    int i = self == Kv_True;
    return _KvSlot_InternedName(&texts[i], i ? "True" : "False");
}

// Hands back one of the two existing objects and allocates nothing. The type argument is unused,
// as bool has no subclasses. No argument gives False, and a truth test that raises gives null.
KvObject *boolNew(KvTypeObject *, KvObject *args, KvObject *kwds) noexcept {
    if (kwds && !_KvArg_NoKeywords("bool", kwds)) return nullptr;
    KvObject *x = nullptr;
    if (!KvArg_UnpackTuple(args, "bool", 0, 1, &x)) return nullptr;
    if (!x) return Kv_False;
    int ok = KvObject_IsTrue(x);
    if (ok < 0) return nullptr;
    return KvBool_FromLong(ok);
}

// The same rules as boolNew for calls that pass an argument array, which spares building a tuple.
// The two must be kept in step, or `bool(x)` would depend on how it was called.
KvObject *boolVectorcall(KvObject *, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("bool", kwnames)) return nullptr;
    // `nargsf` can carry a flag beside the count, so it is not used as a number directly.
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (!_KvArg_CheckPositional("bool", nargs, 0, 1)) return nullptr;
    if (nargs == 0) return Kv_False;
    int ok = KvObject_IsTrue(args[0]);
    if (ok < 0) return nullptr;
    return KvBool_FromLong(ok);
}

// A count driven to zero by unbalanced native code must not free a static object.
void boolDealloc(KvObject *self) noexcept { _Kv_SetImmortal(self); }

// Exact type checks on both operands; a plain int 1 does not qualify even though it equals True.
bool bothBools(KvObject *a, KvObject *b) noexcept {
    return KV_IS_TYPE(a, &KvBool_Type) && KV_IS_TYPE(b, &KvBool_Type);
}

// Two bools give a bool, and a mix falls back to int arithmetic: `True & False` is False, while
// `True & 3` is the int 1. Either operand may be the one that is not a bool, as in `3 & True`.
KvObject *boolAnd(KvObject *a, KvObject *b) noexcept {
    if (!bothBools(a, b)) return longAsNumber.nb_and(a, b);
    return KvBool_FromLong(a == Kv_True && b == Kv_True);
}

KvObject *boolOr(KvObject *a, KvObject *b) noexcept {
    if (!bothBools(a, b)) return longAsNumber.nb_or(a, b);
    return KvBool_FromLong(a == Kv_True || b == Kv_True);
}

KvObject *boolXor(KvObject *a, KvObject *b) noexcept {
    if (!bothBools(a, b)) return longAsNumber.nb_xor(a, b);
    // With two singletons, exclusive or is just "exactly one is True".
    return KvBool_FromLong((a == Kv_True) != (b == Kv_True));
}

// The result comes from int, so `~True` is -2 and `~False` is -1, both truthy. When warnings are
// turned into errors the call stops with null before computing anything.
KvObject *boolInvert(KvObject *v) noexcept {
    if (KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                         "Bitwise inversion '~' on bool is deprecated and will be removed in Kavrel 3.16. "
                         "This returns the bitwise inversion of the underlying int object and is usually not "
                         "what you expect from negating a bool. Use the 'not' operator for boolean negation "
                         "or ~int(x) if you really want the bitwise inversion of the underlying int.") < 0) {
        return nullptr;
    }
    return longAsNumber.nb_invert(v);
}

// Only these four differ from int; arithmetic is inherited, so `True + True` is the int 2.
KvNumberSuite boolAsNumber = {
    .nb_invert = boolInvert,
    .nb_and = boolAnd,
    .nb_xor = boolXor,
    .nb_or = boolOr,
};

}  // namespace
}  // namespace kv

extern "C" {

KvTypeObject KvBool_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "bool",
    .tp_basicsize = static_cast<Kv_ssize_t>(offsetof(KvLongObject, long_value.ob_digit)),
    .tp_itemsize = sizeof(kv::digit),
    .tp_dealloc = kv::boolDealloc,
    .tp_repr = kv::boolRepr,
    .tp_as_num = &kv::boolAsNumber,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_doc = "bool(object=False, /)\n--\n\nReturns True when the argument is true, False otherwise.\n"
              "The builtins True and False are the only two instances of the class bool.\n"
              "The class bool is a subclass of the class int, and cannot be subclassed.",
    .tp_base = &KvLong_Type,
    .tp_new = kv::boolNew,
    .tp_vectorcall = kv::boolVectorcall,
};

// True has one digit of value 1; False has none.
KvLongObject _Kv_TrueStruct = {KvObject_HEAD_INIT(&KvBool_Type), {(1u << _KvLong_NON_SIZE_BITS) | 0u, {1}}};
// The tag 1 leaves the digit count, kept above the low _KvLong_NON_SIZE_BITS bits, at 0; the tag
// of True sets that count to 1.
KvLongObject _Kv_FalseStruct = {KvObject_HEAD_INIT(&KvBool_Type), {1u, {0}}};

// Any nonzero value, negative ones included, gives True. Since the same two objects are returned
// each time, bools can be compared by pointer.
KvObject *KvBool_FromLong(Kv_long ok) noexcept { return ok ? Kv_True : Kv_False; }

}  // extern "C"
