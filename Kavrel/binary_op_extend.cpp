// Kavrel/binary_op_extend.cpp: the table behind BINARY_OP_EXTEND. Each row names an operator,
// the operands it serves (a guard, or two exact types) and an action that computes what the
// generic operator would for those operands, without its slot dispatch. The specialiser stores
// a pointer to the first row that serves the warm operands; the handler re-runs only the row's
// guard. Rows are searched in order, so a narrower row must come before a wider one.

#include <cmath>

#include "Kavrel.h"
#include "internal/opcode.h"
#include "internal/specialize.h"

namespace kv {
namespace {

KvLongObject *asLong(KvObject *o) { return reinterpret_cast<KvLongObject *>(o); }
int64_t compactValue(KvObject *o) { return _KvLong_CompactValue(asLong(o)); }
double floatValue(KvObject *o) { return reinterpret_cast<KvFloatObject *>(o)->ob_value; }

// ---- guards: never raise, never run code ----

int bothCompact(KvObject *l, KvObject *r) { return isCompactInt(l) && isCompactInt(r); }

// A NaN operand is left to the generic path, which owns every rule about it.
bool plainFloat(KvObject *o) { return KvFloat_CheckExact(o) && !std::isnan(floatValue(o)); }

int floatThenInt(KvObject *l, KvObject *r) { return plainFloat(l) && isCompactInt(r); }
int intThenFloat(KvObject *l, KvObject *r) { return isCompactInt(l) && plainFloat(r); }
// Division by zero raises: the generic path's error, not this row's.
int floatThenNonzeroInt(KvObject *l, KvObject *r) { return floatThenInt(l, r) && compactValue(r) != 0; }
int intThenNonzeroFloat(KvObject *l, KvObject *r) { return intThenFloat(l, r) && floatValue(r) != 0.0; }

// ---- actions: a new reference, or null with the error set ----

// One-digit ints fit in 31 bits, so no bitwise result overflows a machine word.
KvObject *orInts(KvObject *l, KvObject *r) { return KvLong_FromLongLong(compactValue(l) | compactValue(r)); }
KvObject *andInts(KvObject *l, KvObject *r) { return KvLong_FromLongLong(compactValue(l) & compactValue(r)); }
KvObject *xorInts(KvObject *l, KvObject *r) { return KvLong_FromLongLong(compactValue(l) ^ compactValue(r)); }

// A one-digit int converts to a double exactly, as the float type's own slots convert it.
double leftDouble(KvObject *l) { return KvFloat_CheckExact(l) ? floatValue(l) : static_cast<double>(compactValue(l)); }
double rightDouble(KvObject *r) { return KvFloat_CheckExact(r) ? floatValue(r) : static_cast<double>(compactValue(r)); }
KvObject *addMixed(KvObject *l, KvObject *r) { return KvFloat_FromDouble(leftDouble(l) + rightDouble(r)); }
KvObject *subtractMixed(KvObject *l, KvObject *r) { return KvFloat_FromDouble(leftDouble(l) - rightDouble(r)); }
KvObject *multiplyMixed(KvObject *l, KvObject *r) { return KvFloat_FromDouble(leftDouble(l) * rightDouble(r)); }
KvObject *divideMixed(KvObject *l, KvObject *r) { return KvFloat_FromDouble(leftDouble(l) / rightDouble(r)); }

KvObject *concatList(KvObject *l, KvObject *r) { return KvList_Type.tp_as_seq->sq_concat(l, r); }
KvObject *concatTuple(KvObject *l, KvObject *r) { return KvTuple_Type.tp_as_seq->sq_concat(l, r); }
KvObject *concatBytes(KvObject *l, KvObject *r) { return KvBytes_Type.tp_as_seq->sq_concat(l, r); }

// The count goes through the same conversion as the generic operator's: a count that does not
// fit a signed size raises the same OverflowError.
template <KvTypeObject *Seq>
KvObject *repeatSeqInt(KvObject *l, KvObject *r) {
    return _KvNumber_RepeatSequence(Seq->tp_as_seq->sq_repeat, l, r);
}
template <KvTypeObject *Seq>
KvObject *repeatIntSeq(KvObject *l, KvObject *r) {
    return _KvNumber_RepeatSequence(Seq->tp_as_seq->sq_repeat, r, l);
}

KvObject *unionDicts(KvObject *l, KvObject *r) { return KvNumber_Or(l, r); }
KvObject *updateDict(KvObject *l, KvObject *r) { return KvNumber_InPlaceOr(l, r); }

KvTypeObject *const kInt = &KvLong_Type;
KvTypeObject *const kFloat = &KvFloat_Type;

// Bitwise operators and mixed float/int arithmetic carry guards; the rest match exact types.
#define BITWISE(op, fn) {op, bothCompact, fn, kInt, 1, kInt, kInt}
#define FLOAT_INT(op, guard, fn) {op, guard, fn, kFloat, 1, kFloat, kInt}
#define INT_FLOAT(op, guard, fn) {op, guard, fn, kFloat, 1, kInt, kFloat}
#define EXACT(op, fn, res, isNew, lt, rt) {op, nullptr, fn, res, isNew, lt, rt}

const KvBinaryOpExtension kTable[] = {
    BITWISE(NB_OR, orInts),
    BITWISE(NB_AND, andInts),
    BITWISE(NB_XOR, xorInts),
    BITWISE(NB_INPLACE_OR, orInts),
    BITWISE(NB_INPLACE_AND, andInts),
    BITWISE(NB_INPLACE_XOR, xorInts),

    FLOAT_INT(NB_ADD, floatThenInt, addMixed),
    FLOAT_INT(NB_SUBTRACT, floatThenInt, subtractMixed),
    FLOAT_INT(NB_TRUE_DIVIDE, floatThenNonzeroInt, divideMixed),
    FLOAT_INT(NB_MULTIPLY, floatThenInt, multiplyMixed),
    FLOAT_INT(NB_INPLACE_ADD, floatThenInt, addMixed),
    FLOAT_INT(NB_INPLACE_SUBTRACT, floatThenInt, subtractMixed),
    FLOAT_INT(NB_INPLACE_TRUE_DIVIDE, floatThenNonzeroInt, divideMixed),
    FLOAT_INT(NB_INPLACE_MULTIPLY, floatThenInt, multiplyMixed),

    INT_FLOAT(NB_ADD, intThenFloat, addMixed),
    INT_FLOAT(NB_SUBTRACT, intThenFloat, subtractMixed),
    INT_FLOAT(NB_TRUE_DIVIDE, intThenNonzeroFloat, divideMixed),
    INT_FLOAT(NB_MULTIPLY, intThenFloat, multiplyMixed),
    INT_FLOAT(NB_INPLACE_ADD, intThenFloat, addMixed),
    INT_FLOAT(NB_INPLACE_SUBTRACT, intThenFloat, subtractMixed),
    INT_FLOAT(NB_INPLACE_TRUE_DIVIDE, intThenNonzeroFloat, divideMixed),
    INT_FLOAT(NB_INPLACE_MULTIPLY, intThenFloat, multiplyMixed),

    EXACT(NB_ADD, concatList, &KvList_Type, 1, &KvList_Type, &KvList_Type),
    EXACT(NB_ADD, concatTuple, &KvTuple_Type, 0, &KvTuple_Type, &KvTuple_Type),

    EXACT(NB_MULTIPLY, repeatSeqInt<&KvUnicode_Type>, &KvUnicode_Type, 0, &KvUnicode_Type, kInt),
    EXACT(NB_MULTIPLY, repeatIntSeq<&KvUnicode_Type>, &KvUnicode_Type, 0, kInt, &KvUnicode_Type),
    EXACT(NB_INPLACE_MULTIPLY, repeatSeqInt<&KvUnicode_Type>, &KvUnicode_Type, 0, &KvUnicode_Type, kInt),
    EXACT(NB_INPLACE_MULTIPLY, repeatIntSeq<&KvUnicode_Type>, &KvUnicode_Type, 0, kInt, &KvUnicode_Type),

    EXACT(NB_ADD, concatBytes, &KvBytes_Type, 0, &KvBytes_Type, &KvBytes_Type),
    EXACT(NB_INPLACE_ADD, concatBytes, &KvBytes_Type, 0, &KvBytes_Type, &KvBytes_Type),

    EXACT(NB_MULTIPLY, repeatSeqInt<&KvBytes_Type>, &KvBytes_Type, 0, &KvBytes_Type, kInt),
    EXACT(NB_MULTIPLY, repeatIntSeq<&KvBytes_Type>, &KvBytes_Type, 0, kInt, &KvBytes_Type),
    EXACT(NB_INPLACE_MULTIPLY, repeatSeqInt<&KvBytes_Type>, &KvBytes_Type, 0, &KvBytes_Type, kInt),
    EXACT(NB_INPLACE_MULTIPLY, repeatIntSeq<&KvBytes_Type>, &KvBytes_Type, 0, kInt, &KvBytes_Type),

    EXACT(NB_MULTIPLY, repeatSeqInt<&KvTuple_Type>, &KvTuple_Type, 0, &KvTuple_Type, kInt),
    EXACT(NB_MULTIPLY, repeatIntSeq<&KvTuple_Type>, &KvTuple_Type, 0, kInt, &KvTuple_Type),
    EXACT(NB_INPLACE_MULTIPLY, repeatSeqInt<&KvTuple_Type>, &KvTuple_Type, 0, &KvTuple_Type, kInt),
    EXACT(NB_INPLACE_MULTIPLY, repeatIntSeq<&KvTuple_Type>, &KvTuple_Type, 0, kInt, &KvTuple_Type),

    EXACT(NB_OR, unionDicts, &KvDict_Type, 1, &KvDict_Type, &KvDict_Type),
    EXACT(NB_INPLACE_OR, updateDict, &KvDict_Type, 0, &KvDict_Type, &KvDict_Type),
};
static_assert(sizeof kTable / sizeof kTable[0] == 40, "the extension table has forty rows");

#undef BITWISE
#undef FLOAT_INT
#undef INT_FLOAT
#undef EXACT

}  // namespace
}  // namespace kv

const KvBinaryOpExtension *_KvBinaryOp_FindExtension(int oparg, KvObject *left, KvObject *right) noexcept {
    for (const KvBinaryOpExtension &row : kv::kTable) {
        if (row.oparg != oparg) continue;
        bool serves = row.guard ? row.guard(left, right) != 0
                                : KV_TYPE(left) == row.left_type && KV_TYPE(right) == row.right_type;
        if (serves) return &row;
    }
    return nullptr;
}
