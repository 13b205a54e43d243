// Modules/_operator/operator_functions.cpp: the built-in module _operator: the operators as plain
// functions, the timing-safe digest comparison, and the exec step that builds the getters.

#include <cstdint>
#include <cstring>

#include "operator_internal.h"

#include "internal/ref.h"

namespace kv::op {
namespace {

using Binary = KvObject *(*)(KvObject *, KvObject *);
using Unary = KvObject *(*)(KvObject *);

// Requires exactly two positional arguments. On false the callers return null at once, so the
// checker is expected to have set the exception.
bool twoArgs(const char *name, Kv_ssize_t nargs) noexcept { return _KvArg_CheckPositional(name, nargs, 2, 2); }

// One fast positional entry per binary protocol operation.
#define KV_OP_BINARY(name, fn)                                                          \
    KvObject *op_##name(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept { \
        if (!twoArgs(#name, nargs)) return nullptr;                                     \
        return fn(args[0], args[1]);                                                    \
    }
// One-operand entries take the operand directly instead of an argument array, so there is no count
// to check here. They must be registered through KV_OP_ENTRY1, whose METH_ONEARG flag matches this
// signature.
#define KV_OP_UNARY(name, fn) \
    KvObject *op_##name(KvObject *, KvObject *a) noexcept { return fn(a); }
// The comparisons share one call and differ only in the numeric code handed to
// KvObject_RichCompare. The result is returned as it comes and is not forced to a bool, so a type
// may answer with any object.
#define KV_OP_COMPARE(name, code)                                                       \
    KvObject *op_##name(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept { \
        if (!twoArgs(#name, nargs)) return nullptr;                                     \
        return KvObject_RichCompare(args[0], args[1], code);                            \
    }

// Each expansion defines op_<name>, and the method table below finds it by pasting the same name.
// Renaming one here therefore means renaming its table entry too.
KV_OP_BINARY(add, KvNumber_Add)
KV_OP_BINARY(sub, KvNumber_Subtract)
KV_OP_BINARY(mul, KvNumber_Multiply)
KV_OP_BINARY(matmul, KvNumber_MatrixMultiply)
KV_OP_BINARY(floordiv, KvNumber_FloorDivide)
KV_OP_BINARY(truediv, KvNumber_TrueDivide)
KV_OP_BINARY(mod, KvNumber_Remainder)
KV_OP_BINARY(lshift, KvNumber_Lshift)
KV_OP_BINARY(rshift, KvNumber_Rshift)
KV_OP_BINARY(and_, KvNumber_And)
KV_OP_BINARY(xor, KvNumber_Xor)
KV_OP_BINARY(or_, KvNumber_Or)
KV_OP_BINARY(iadd, KvNumber_InPlaceAdd)
KV_OP_BINARY(isub, KvNumber_InPlaceSubtract)
KV_OP_BINARY(imul, KvNumber_InPlaceMultiply)
KV_OP_BINARY(imatmul, KvNumber_InPlaceMatrixMultiply)
KV_OP_BINARY(ifloordiv, KvNumber_InPlaceFloorDivide)
KV_OP_BINARY(itruediv, KvNumber_InPlaceTrueDivide)
KV_OP_BINARY(imod, KvNumber_InPlaceRemainder)
KV_OP_BINARY(ilshift, KvNumber_InPlaceLshift)
KV_OP_BINARY(irshift, KvNumber_InPlaceRshift)
KV_OP_BINARY(iand, KvNumber_InPlaceAnd)
KV_OP_BINARY(ixor, KvNumber_InPlaceXor)
KV_OP_BINARY(ior, KvNumber_InPlaceOr)
KV_OP_BINARY(concat, KvSequence_Concat)
KV_OP_BINARY(iconcat, KvSequence_InPlaceConcat)
KV_OP_BINARY(getitem, KvObject_GetItem)
KV_OP_UNARY(index, KvNumber_Index)
KV_OP_UNARY(neg, KvNumber_Negative)
KV_OP_UNARY(pos, KvNumber_Positive)
KV_OP_UNARY(abs, KvNumber_Absolute)
KV_OP_UNARY(inv, KvNumber_Invert)
KV_OP_UNARY(invert, KvNumber_Invert)
KV_OP_COMPARE(lt, 0)
KV_OP_COMPARE(le, 1)
KV_OP_COMPARE(eq, 2)
KV_OP_COMPARE(ne, 3)
KV_OP_COMPARE(gt, 4)
KV_OP_COMPARE(ge, 5)

KvObject *op_pow(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!twoArgs("pow", nargs)) return nullptr;
    // The power call takes a third operand; None fills it because this entry accepts only a base
    // and an exponent.
    return KvNumber_Power(args[0], args[1], Kv_None);
}

KvObject *op_ipow(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!twoArgs("ipow", nargs)) return nullptr;
    return KvNumber_InPlacePower(args[0], args[1], Kv_None);
}

// Truth testing can run code of the operand and fail, so the answer has three states: negative for
// an error, which becomes null, then 0 and 1 for the bool.
KvObject *op_truth(KvObject *, KvObject *a) noexcept {
    int r = KvObject_IsTrue(a);
    if (r < 0) return nullptr;
    return KvBool_FromLong(r);
}

KvObject *op_not_(KvObject *, KvObject *a) noexcept {
    int r = KvObject_IsTrue(a);
    if (r < 0) return nullptr;
    // The negation comes after the error test. Negating first would turn a -1 failure into 0 and
    // return False with an exception still pending.
    return KvBool_FromLong(!r);
}

// A pure pointer comparison against the None singleton: no method of the operand runs and there is
// no error path.
KvObject *op_is_none(KvObject *, KvObject *a) noexcept { return KvBool_FromLong(a == Kv_None); }
KvObject *op_is_not_none(KvObject *, KvObject *a) noexcept { return KvBool_FromLong(a != Kv_None); }

KvObject *op_is_(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!twoArgs("is_", nargs)) return nullptr;
    // Identity is address equality, so two equal but distinct objects give False.
    return KvBool_FromLong(args[0] == args[1]);
}

KvObject *op_is_not(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!twoArgs("is_not", nargs)) return nullptr;
    return KvBool_FromLong(args[0] != args[1]);
}

// The container comes first and the item second, the reverse of the order in the expression "b in
// a".
KvObject *op_contains(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!twoArgs("contains", nargs)) return nullptr;
    int r = KvSequence_Contains(args[0], args[1]);
    if (r < 0) return nullptr;
    return KvBool_FromLong(r);
}

KvObject *op_indexOf(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!twoArgs("indexOf", nargs)) return nullptr;
    Kv_ssize_t r = KvSequence_Index(args[0], args[1]);
    // A result of -1 alone does not prove failure, so the pending exception decides. The same test
    // guards the other calls here that return a Kv_ssize_t.
    if (r == -1 && KvErr_Occurred()) return nullptr;
    return KvLong_FromSsize_t(r);
}

// Counts over the whole of a, in the argument order of contains and indexOf: container first, then
// the value looked for.
KvObject *op_countOf(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!twoArgs("countOf", nargs)) return nullptr;
    Kv_ssize_t r = KvSequence_Count(args[0], args[1]);
    if (r == -1 && KvErr_Occurred()) return nullptr;
    return KvLong_FromSsize_t(r);
}

// The only entry besides length_hint and call that does not take exactly two arguments, so it
// checks its count directly instead of through twoArgs.
KvObject *op_setitem(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("setitem", nargs, 3, 3)) return nullptr;
    if (KvObject_SetItem(args[0], args[1], args[2]) < 0) return nullptr;
    // The underlying call yields only a status, so success is reported as None.
    Kv_RETURN_NONE;
}

KvObject *op_delitem(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!twoArgs("delitem", nargs)) return nullptr;
    if (KvObject_DelItem(args[0], args[1]) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Takes the object and an optional default. The default is converted and checked before the object
// is asked for anything, so a bad default fails even when the object could have given a length.
KvObject *op_length_hint(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("length_hint", nargs, 1, 2)) return nullptr;
    Kv_ssize_t fallback = 0;
    if (nargs == 2) {
        // The Ref owns the converted integer and drops it at the end of this block, on the error
        // returns as well.
        Ref index{_KvNumber_Index(args[1])};
        if (!index) return nullptr;
        fallback = KvLong_AsSsize_t(index.get());
        // A default of -1 is a legal conversion result. It is rejected only when the conversion
        // also left an exception, as with a value too large for Kv_ssize_t.
        if (fallback == -1 && KvErr_Occurred()) return nullptr;
    }
    Kv_ssize_t r = KvObject_LengthHint(args[0], fallback);
    if (r == -1 && KvErr_Occurred()) return nullptr;
    return KvLong_FromSsize_t(r);
}

// Forwards a call without building a tuple or dict. For call(f, 1, 2, k=3) the array is f, 1, 2, 3
// with nargs 3 and kwnames ('k',); f is then called with the array from 1 onward, a positional
// count of 2 and the same kwnames.
KvObject *op_call(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // At least one argument is required because args[0] is the callable. It also keeps nargs - 1
    // from going below zero before the cast to size_t.
    if (!_KvArg_CheckPositional("call", nargs, 1, KV_SSIZE_T_MAX)) return nullptr;
    // The offset flag tells the callee that the slot just before its arguments exists and may be
    // used temporarily. That holds here because args + 1 is preceded by the slot of the callable.
    return KvObject_Vectorcall(args[0], args + 1, static_cast<size_t>(nargs - 1) | KV_VECTORCALL_OFFSET_FLAG,
                               kwnames);
}

/// Equal exactly when the ranges are; the time taken depends on the right length only.
int timingSafeEqual(const unsigned char *left, Kv_ssize_t leftLen, const unsigned char *right,
                    Kv_ssize_t rightLen) noexcept {
    // volatile keeps the optimiser from shortening the loop or leaving it early.
    const volatile Kv_ssize_t length = rightLen;
    // The pointers themselves are volatile as well as the bytes they point to. lp starts unset;
    // the two length tests below are exact opposites, so one of them assigns both lp and result
    // before the loop.
    const volatile unsigned char *volatile lp;
    const volatile unsigned char *volatile rp = right;
    volatile unsigned char result;
    if (leftLen == length) {
        lp = left;
        result = 0;
    }
    // With unequal lengths the loop compares right with itself, so it still makes length steps and
    // cannot read past the end of a shorter left. Starting result at 1 fixes the answer as
    // unequal, since OR can never clear a bit.
    if (leftLen != length) {
        lp = right;
        result = 1;
    }
    // Differences are gathered with OR and there is no early exit. For "ab" against "ac" the steps
    // give 0x61 ^ 0x61 = 0 and 0x62 ^ 0x63 = 1, so result ends at 1 and the function returns 0.
    // Two empty ranges skip the loop and compare equal.
    for (Kv_ssize_t i = 0; i < length; i++) result = result | (lp[i] ^ rp[i]);
    return result == 0;
}

// Sets the BufferError itself but releases nothing; the caller still owns the view and must
// release it when this returns false. Views with zero dimensions pass.
bool singleDimension(const KvBufferView &view) noexcept {
    if (view.ndim > 1) {
        KvErr_SetString(KvExc_BufferError, "Buffer must be single dimension");
        return false;
    }
    return true;
}

// Accepts two ASCII strings or two buffer exporters and passes their bytes to timingSafeEqual. A
// mix of string and buffer falls out of the first branch and is refused by the buffer checks.
KvObject *op_compare_digest(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!twoArgs("_compare_digest", nargs)) return nullptr;
    KvObject *a = args[0], *b = args[1];
    if (KvUnicode_Check(a) && KvUnicode_Check(b)) {
        // With ASCII text the character count equals the byte count, which is what lets
        // KvUnicode_GET_LENGTH serve as the byte length below.
        if (!_KvUnicode_IS_ASCII(a) || !_KvUnicode_IS_ASCII(b)) {
            KvErr_SetString(KvExc_TypeError, "comparing strings with non-ASCII characters is not supported");
            return nullptr;
        }
        return KvBool_FromLong(timingSafeEqual(static_cast<const unsigned char *>(_KvUnicode_DATA_ANY(a)),
                                               KvUnicode_GET_LENGTH(a),
                                               static_cast<const unsigned char *>(_KvUnicode_DATA_ANY(b)),
                                               KvUnicode_GET_LENGTH(b)));
    }
    // The buffer table may be missing altogether, so it is tested before its getbuffer entry is
    // read.
    bool aExports = KV_TYPE(a)->tp_as_buf && KV_TYPE(a)->tp_as_buf->bf_getbuffer;
    bool bExports = KV_TYPE(b)->tp_as_buf && KV_TYPE(b)->tp_as_buf->bf_getbuffer;
    if (!aExports && !bExports) {
        KvErr_Format(KvExc_TypeError, "unsupported operand types(s) or combination of types: '%.100s' and '%.100s'",
                     KV_TYPE(a)->tp_name, KV_TYPE(b)->tp_name);
        return nullptr;
    }
    // Only a is tested by hand here. If b is the one that does not export, the KvObject_GetBuffer
    // call on b below fails and reports it.
    if (!aExports) {
        KvErr_Format(KvExc_TypeError, "a bytes-like object is required, not '%.100s'", KV_TYPE(a)->tp_name);
        return nullptr;
    }
    // From a successful KvObject_GetBuffer on, each exit must release the view. The left one is
    // taken first, so later failures release left alone or both, depending on how far they got.
    KvBufferView left{};
    if (KvObject_GetBuffer(a, &left, 0) < 0) return nullptr;
    if (!singleDimension(left)) {
        KvBuffer_Release(&left);
        return nullptr;
    }
    KvBufferView right{};
    if (KvObject_GetBuffer(b, &right, 0) < 0) {
        KvBuffer_Release(&left);
        return nullptr;
    }
    if (!singleDimension(right)) {
        KvBuffer_Release(&left);
        KvBuffer_Release(&right);
        return nullptr;
    }
    // The views must stay held until the comparison is done, because the data pointers belong to
    // them. The outcome is kept in a local so that both can be released before the result object
    // is made.
    int equal = timingSafeEqual(static_cast<const unsigned char *>(left.data), left.byte_len,
                                static_cast<const unsigned char *>(right.data), right.byte_len);
    KvBuffer_Release(&left);
    KvBuffer_Release(&right);
    return KvBool_FromLong(equal);
}

// The text up to the "--" line is the signature and the rest is the doc string. The #name and
// op_##name pasting ties the public name to the function, so the two cannot drift apart.
#define KV_OP_ENTRY2(name, doc) \
    {#name, KV_CFUNC(op_##name), METH_VECTOR, #name "($module, a, b, /)\n--\n\n" doc}
#define KV_OP_ENTRY1(name, doc) \
    {#name, KV_CFUNC(op_##name), METH_ONEARG, #name "($module, a, /)\n--\n\n" doc}

// Each flag must agree with the C signature behind KV_CFUNC, since the cast hides a mismatch from
// the compiler. The all-null row ends the table and must stay last.
KvMethodEntry moduleMethods[] = {
    KV_OP_ENTRY1(truth, "Return True if a is true, False otherwise."),
    KV_OP_ENTRY2(contains, "Same as b in a (note reversed operands)."),
    KV_OP_ENTRY2(indexOf, "Return the first index of b in a."),
    KV_OP_ENTRY2(countOf, "Return the number of items in a which are, or which equal, b."),
    KV_OP_ENTRY2(is_, "Same as a is b."),
    KV_OP_ENTRY2(is_not, "Same as a is not b."),
    KV_OP_ENTRY1(is_none, "Same as a is None."),
    KV_OP_ENTRY1(is_not_none, "Same as a is not None."),
    KV_OP_ENTRY1(index, "Same as a.__index__()"),
    KV_OP_ENTRY2(add, "Same as a + b."),
    KV_OP_ENTRY2(sub, "Same as a - b."),
    KV_OP_ENTRY2(mul, "Same as a * b."),
    KV_OP_ENTRY2(matmul, "Same as a @ b."),
    KV_OP_ENTRY2(floordiv, "Same as a // b."),
    KV_OP_ENTRY2(truediv, "Same as a / b."),
    KV_OP_ENTRY2(mod, "Same as a % b."),
    KV_OP_ENTRY1(neg, "Same as -a."),
    KV_OP_ENTRY1(pos, "Same as +a."),
    KV_OP_ENTRY1(abs, "Same as abs(a)."),
    KV_OP_ENTRY1(inv, "Same as ~a."),
    KV_OP_ENTRY1(invert, "Same as ~a."),
    KV_OP_ENTRY2(lshift, "Same as a << b."),
    KV_OP_ENTRY2(rshift, "Same as a >> b."),
    KV_OP_ENTRY1(not_, "Same as not a."),
    KV_OP_ENTRY2(and_, "Same as a & b."),
    KV_OP_ENTRY2(xor, "Same as a ^ b."),
    KV_OP_ENTRY2(or_, "Same as a | b."),
    KV_OP_ENTRY2(iadd, "Same as a += b."),
    KV_OP_ENTRY2(isub, "Same as a -= b."),
    KV_OP_ENTRY2(imul, "Same as a *= b."),
    KV_OP_ENTRY2(imatmul, "Same as a @= b."),
    KV_OP_ENTRY2(ifloordiv, "Same as a //= b."),
    KV_OP_ENTRY2(itruediv, "Same as a /= b."),
    KV_OP_ENTRY2(imod, "Same as a %= b."),
    KV_OP_ENTRY2(ilshift, "Same as a <<= b."),
    KV_OP_ENTRY2(irshift, "Same as a >>= b."),
    KV_OP_ENTRY2(iand, "Same as a &= b."),
    KV_OP_ENTRY2(ixor, "Same as a ^= b."),
    KV_OP_ENTRY2(ior, "Same as a |= b."),
    KV_OP_ENTRY2(concat, "Same as a + b, for a and b sequences."),
    KV_OP_ENTRY2(iconcat, "Same as a += b, for a and b sequences."),
    KV_OP_ENTRY2(getitem, "Same as a[b]."),
    {"setitem", KV_CFUNC(op_setitem), METH_VECTOR, "setitem($module, a, b, c, /)\n--\n\nSame as a[b] = c."},
    KV_OP_ENTRY2(delitem, "Same as del a[b]."),
    KV_OP_ENTRY2(pow, "Same as a ** b."),
    KV_OP_ENTRY2(ipow, "Same as a **= b."),
    KV_OP_ENTRY2(eq, "Same as a == b."),
    KV_OP_ENTRY2(ne, "Same as a != b."),
    KV_OP_ENTRY2(lt, "Same as a < b."),
    KV_OP_ENTRY2(le, "Same as a <= b."),
    KV_OP_ENTRY2(gt, "Same as a > b."),
    KV_OP_ENTRY2(ge, "Same as a >= b."),
    {"_compare_digest", KV_CFUNC(op_compare_digest), METH_VECTOR,
     "_compare_digest($module, a, b, /)\n--\n\n"
     "Return 'a == b'.\n\n"
     "This function uses an approach designed to prevent\n"
     "timing analysis, making it appropriate for cryptography.\n\n"
     "a and b must both be of the same type: either str (ASCII only),\n"
     "or any bytes-like object.\n\n"
     "Note: If a and b are of different lengths, or if an error occurs,\n"
     "a timing attack could theoretically reveal information about the\n"
     "types and lengths of a and b--but not their values."},
    {"length_hint", KV_CFUNC(op_length_hint), METH_VECTOR,
     "length_hint($module, obj, default=0, /)\n--\n\n"
     "Return an estimate of the number of items in obj.\n\n"
     "This is useful for presizing containers when building from an iterable.\n\n"
     "If the object supports len(), the result will be exact.\n"
     "Otherwise, it may over- or under-estimate by an arbitrary amount.\n"
     "The result will be an integer >= 0."},
    {"call", KV_CFUNC(op_call), METH_VECTOR | METH_KWARGS,
     "call($module, obj, /, *args, **kwargs)\n--\n\nSame as obj(*args, **kwargs)."},
    {nullptr, nullptr, 0, nullptr},
};

// The state lives in memory sized by sizeof(OperatorState) in the module definition, so each
// module object has its own set of getter types.
OperatorState *stateOf(KvObject *module) noexcept { return static_cast<OperatorState *>(KvModule_GetState(module)); }

// Stores the new type in the state before looking at it, so the state owns the reference from the
// start and moduleClear can drop it even if adding the type to the module fails. A null made means
// the factory already failed, and the error is passed on.
int addType(KvObject *module, KvTypeObject **slot, KvTypeObject *made) noexcept {
    *slot = made;
    if (!made) return -1;
    return KvModule_AddType(module, made);
}

// Runs once the module object exists. The types are made in sequence and the first failure stops
// it; slots filled by then stay in the state for moduleClear to empty.
int moduleExec(KvObject *module) noexcept {
    OperatorState *st = stateOf(module);
    if (!st) return -1;
    if (addType(module, &st->attrgetter_type, makeAttrGetterType(module)) < 0) return -1;
    if (addType(module, &st->itemgetter_type, makeItemGetterType(module)) < 0) return -1;
    return addType(module, &st->methodcaller_type, makeMethodCallerType(module));
}

// Reports the three type references so that the collector can see cycles that run from the module
// through a type and back. A reference added to OperatorState needs a line here and another in
// moduleClear.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<OperatorState *>(KvModule_GetState_DuringGC(module));
    // The state can be absent, for instance before it has been allocated, and then there is
    // nothing to visit.
    if (st) {
        Kv_VISIT(st->attrgetter_type);
        Kv_VISIT(st->itemgetter_type);
        Kv_VISIT(st->methodcaller_type);
    }
    return 0;
}

// Kv_CLEAR nulls each slot as it drops the reference, so running this again from moduleFree after
// the collector has called it does no harm.
int moduleClear(KvObject *module) noexcept {
    if (OperatorState *st = stateOf(module)) {
        Kv_CLEAR(st->attrgetter_type);
        Kv_CLEAR(st->itemgetter_type);
        Kv_CLEAR(st->methodcaller_type);
    }
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvABIInfo operatorAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// The exec slot points to moduleExec, which fills the state; the zero row ends the list. Declaring
// support for one interpreter lock per interpreter relies on the types being kept in module state
// and not in globals.
KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &operatorAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef operatorModuleDef = {
    KvModuleDef_HEAD_INIT,
    "_operator",
    "Operator interface.\n\n"
    "This module exports a set of functions implemented in C corresponding\n"
    "to the intrinsic operators of Kavrel.  For example, operator.add(x, y)\n"
    "is equivalent to the expression x+y.  The function names are those\n"
    "used for special methods; variants without leading and trailing\n"
    "'__' are also provided for convenience.",
    sizeof(OperatorState),
    moduleMethods,
    moduleSlots,
    moduleTraverse,
    moduleClear,
    moduleFree,
};

}  // namespace
}  // namespace kv::op

// Returns the definition, not a finished module. Creating the module and running the exec slot is
// left to the import machinery, and the C linkage keeps the symbol name findable.
extern "C" KV_EXPORT KvObject *KvInit__operator(void) noexcept {
    return KvModuleDef_Init(&kv::op::operatorModuleDef);
}
