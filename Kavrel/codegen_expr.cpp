// Kavrel/codegen_expr.cpp: expressions: name access, displays, operators, comparisons,
// attributes, subscripts and slices, string formatting, await/yield and the pipe.

#include "codegen_impl.h"

#include "capsule.h"
#include "dictobject.h"
#include "errors.h"
#include "floatobject.h"
#include "listobject.h"
#include "longobject.h"
#include "setobject.h"
#include "sliceobject.h"
#include "tupleobject.h"
#include "bytesobject.h"
#include "internal/unicode.h"

namespace kv::cg {
namespace {

// Beyond this many stack items, displays, calls and f-strings are built incrementally.
constexpr Kv_ssize_t kStackUseGuideline = 30;

// The identifier objects for these two names come from ident(), which can return null. The super()
// helpers turn that into -1.
KvIdentifierRecord kSuperId = KV_IDENTIFIER_INIT("super");
KvIdentifierRecord kClassId = KV_IDENTIFIER_INIT("__class__");

// The access kind settles two things in _KvEmit_NameAccess: which name table supplies the index,
// and which opcode family uses it. An index taken from one table means nothing to the opcodes of
// another.
enum AccessKind { kFast, kCell, kGlobal, kByName };

// Returns -1 for an operator it does not know. binaryOp tests for that before it emits either
// operand, so a bad node leaves no half-built code behind.
int binaryOperand(int op) {
    switch (op) {
        case KvAst_Add: return kv::NB_ADD;
        case KvAst_BitAnd: return kv::NB_AND;
        case KvAst_FloorDiv: return kv::NB_FLOOR_DIVIDE;
        case KvAst_LShift: return kv::NB_LSHIFT;
        case KvAst_MatMult: return kv::NB_MATRIX_MULTIPLY;
        case KvAst_Mult: return kv::NB_MULTIPLY;
        case KvAst_Mod: return kv::NB_REMAINDER;
        case KvAst_BitOr: return kv::NB_OR;
        case KvAst_Pow: return kv::NB_POWER;
        case KvAst_RShift: return kv::NB_RSHIFT;
        case KvAst_Sub: return kv::NB_SUBTRACT;
        case KvAst_Div: return kv::NB_TRUE_DIVIDE;
        case KvAst_BitXor: return kv::NB_XOR;
        default: return -1;
    }
}

// Compares the text of the type's name, so an instance of a subclass with another name does not
// match.
bool typeNamed(KvObject *v, const char *name) { return strcmp(KV_TYPE(v)->tp_name, name) == 0; }

// A starred element that contributes nothing: *[], *(), *{}.
bool isEmptyStarred(const KvAstExpr *e) {
    if (e->kind != KvAstKind_Starred) return false;
    const KvAstExpr *v = e->v.Starred.value;
    switch (v->kind) {
        case KvAstKind_List: return kvAstSeqLen(v->v.List.elts) == 0;
        case KvAstKind_Tuple: return kvAstSeqLen(v->v.Tuple.elts) == 0;
        // A ** entry keeps its place in keys as a null element, so *{**m} has length 1 and is not
        // treated as empty.
        case KvAstKind_Dict: return kvAstSeqLen(v->v.Dict.keys) == 0;
        default: return false;
    }
}

// The codes start at 1 because interpolation() uses 0 for "no conversion". Callers test for the -1
// that the AST uses for an absent conversion before they call this, since here it would raise
// SystemError.
int conversionCode(KvCompiler *, int conversion) {
    switch (conversion) {
        case 's': return 1;
        case 'r': return 2;
        case 'a': return 3;
        default:
            KvErr_Format(KvExc_SystemError, "Unrecognized conversion character %d", conversion);
            return -1;
    }
}

// Walks the unit stack from its last entry back to its first and stops at the nearest class unit,
// so an attribute set in a method of a nested class is credited to the inner class. A class
// without a static_attributes set ends the search with success rather than passing the name
// outward, and finding no class at all is not an error. Repeated stores of one attribute collapse
// in the set.
int recordStaticAttribute(KvCompiler *c, KvObject *attr) {
    Kv_ssize_t n = KvList_GET_SIZE(c->unit_stack);
    for (Kv_ssize_t i = n - 1; i >= 0; i--) {
        auto *u = static_cast<KvCompileUnit *>(
            KvCapsule_GetPointer(KvList_GET_ITEM(c->unit_stack, i), "compile compiler unit"));
        if (u == nullptr) return -1;
        if (u->scope_kind == UNIT_CLASS) {
            if (u->static_attributes == nullptr) return 0;
            return KvSet_Add(u->static_attributes, attr);
        }
    }
    return 0;
}

// The conditional jump leaves the tested value on the stack, so the operand that decides the
// result is itself the result. For "a and b and c" the code is a, JUMP_IF_FALSE end, POP_TOP, b,
// JUMP_IF_FALSE end, POP_TOP, c, end. The POP_TOP runs only when the jump is not taken, so each
// path reaches end with exactly one value.
int boolOp(KvCompiler *c, KvAstExpr *e) {
    Loc loc = locOf(e);
    KvAstExprSeq *values = e->v.BoolOp.values;
    Kv_ssize_t n = kvAstSeqLen(values);
    int jump = e->v.BoolOp.op == KvAst_And ? JUMP_IF_FALSE : JUMP_IF_TRUE;
    int end = newLabel(c);
    for (Kv_ssize_t i = 0; i < n - 1; i++) {
        if (_KvEmit_Expression(c, values->elements[i], 0) || emit(c, loc, jump, end) ||
            emit(c, loc, POP_TOP))
            return -1;
    }
    // The last operand needs no test, because whatever it yields is the result.
    if (n > 0 && _KvEmit_Expression(c, values->elements[n - 1], 0)) return -1;
    return useLabel(c, end);
}

int unaryOp(KvCompiler *c, KvAstExpr *e) {
    Loc loc = locOf(e);
    if (_KvEmit_Expression(c, e->v.UnaryOp.operand, 0) < 0) return -1;
    switch (e->v.UnaryOp.op) {
        case KvAst_Invert: return emit(c, loc, UNARY_INVERT);
        // The operand is reduced to a bool by TO_BOOL first, so UNARY_NOT only has to flip it.
        case KvAst_Not: return (emit(c, loc, TO_BOOL) || emit(c, loc, UNARY_NOT)) ? -1 : 0;
        case KvAst_UAdd: return emit(c, loc, CALL_INTRINSIC_1, kv::INTRINSIC_UNARY_POSITIVE);
        case KvAst_USub: return emit(c, loc, UNARY_NEGATIVE);
        default:
            KvErr_Format(KvExc_SystemError, "unary op %d should not be possible", e->v.UnaryOp.op);
            return -1;
    }
}

int binaryOp(KvCompiler *c, KvAstExpr *e) {
    int operand = binaryOperand(e->v.BinOp.op);
    if (operand < 0) {
        KvErr_Format(KvExc_SystemError, "%s op %d should not be possible", "binary", e->v.BinOp.op);
        return -1;
    }
    if (_KvEmit_Expression(c, e->v.BinOp.left, 0) || _KvEmit_Expression(c, e->v.BinOp.right, 0))
        return -1;
    return emit(c, locOf(e), BINARY_OP, operand);
}

// Each operand of a chain is evaluated at most once, and evaluation stops at the first false
// comparison. A single comparison takes the short path, with no copies and no labels.
int comparison(KvCompiler *c, KvAstExpr *e) {
    Loc loc = locOf(e);
    KvAstIntSeq *ops = e->v.Compare.ops;
    KvAstExprSeq *cmps = e->v.Compare.comparators;
    Kv_ssize_t n = kvAstSeqLen(ops);
    // Runs before any operand is emitted, so a failure here stops the expression before its code
    // begins.
    if (_KvGen_CheckIdentityCompare(c, e) < 0) return -1;
    if (_KvEmit_Expression(c, e->v.Compare.left, 0) < 0) return -1;
    if (n == 1) {
        if (_KvEmit_Expression(c, cmps->elements[0], 0)) return -1;
        return _KvEmit_CompareOp(c, loc, ops->elements[0]);
    }
    int cleanup = newLabel(c);
    // Trace for "a < b < c". With a and b pushed, SWAP 2 gives b, a and COPY 2 gives b, a, b. The
    // comparison leaves b, result. COPY 1 and TO_BOOL make a throwaway truth value for the jump,
    // so the original result survives. If it is true, POP_TOP drops it and b remains as the left
    // operand of the next comparison.
    for (Kv_ssize_t i = 0; i < n - 1; i++) {
        if (_KvEmit_Expression(c, cmps->elements[i], 0) || emit(c, loc, SWAP, 2) ||
            emit(c, loc, COPY, 2) || _KvEmit_CompareOp(c, loc, ops->elements[i]) ||
            emit(c, loc, COPY, 1) || emit(c, loc, TO_BOOL) ||
            emit(c, loc, POP_JUMP_IF_FALSE, cleanup) || emit(c, loc, POP_TOP))
            return -1;
    }
    int end = newLabel(c);
    // The normal path ends with only the last result on the stack and must jump over the cleanup.
    // A path that arrives at cleanup still holds the middle operand under its false result, so
    // SWAP 2 and POP_TOP remove that operand. Both paths then meet at end with one value.
    if (_KvEmit_Expression(c, cmps->elements[n - 1], 0) ||
        _KvEmit_CompareOp(c, loc, ops->elements[n - 1]) || emit(c, kNoLoc, JUMP_NO_INTERRUPT, end) ||
        useLabel(c, cleanup) || emit(c, loc, SWAP, 2) || emit(c, loc, POP_TOP) || useLabel(c, end))
        return -1;
    return 0;
}

// Each arm leaves one value, and the jump after the body keeps the other arm from pushing a
// second. The test goes through _KvGen_JumpIf with alt as its target, so no value of the test is
// left under the result.
int ifExp(KvCompiler *c, KvAstExpr *e) {
    int end = newLabel(c), alt = newLabel(c);
    if (_KvGen_JumpIf(c, locOf(e), e->v.IfExp.test, alt, 0) ||
        _KvEmit_Expression(c, e->v.IfExp.body, 0) || emit(c, kNoLoc, JUMP_NO_INTERRUPT, end) ||
        useLabel(c, alt) || _KvEmit_Expression(c, e->v.IfExp.orelse, 0) || useLabel(c, end))
        return -1;
    return 0;
}

// Emits the pairs in [first, end) as one new dict on top of the stack. Every key in the range must
// be non-null; dictDisplay ensures this by ending a run at each ** entry. A pair takes two stack
// slots, so 15 pairs (30 items) are pushed together and closed by BUILD_MAP 15, while 16 pairs (32
// items) start from an empty map and use MAP_ADD after each pair.
int dictRun(KvCompiler *c, KvAstExpr *e, Kv_ssize_t first, Kv_ssize_t end) {
    Loc loc = locOf(e);
    Kv_ssize_t n = end - first;
    bool big = 2 * n > kStackUseGuideline;
    if (big && emit(c, loc, BUILD_MAP, 0)) return -1;
    for (Kv_ssize_t i = first; i < end; i++) {
        if (_KvEmit_Expression(c, e->v.Dict.keys->elements[i], 0) ||
            _KvEmit_Expression(c, e->v.Dict.values->elements[i], 0))
            return -1;
        if (big && emit(c, loc, MAP_ADD, 1)) return -1;
    }
    if (!big && emit(c, loc, BUILD_MAP, static_cast<int>(n))) return -1;
    return 0;
}

// Splits the display into runs of plain pairs and ** entries and merges them in source order, so a
// later duplicate key replaces an earlier one. pending counts pairs passed over but not yet
// emitted; built says that the result dict is on the stack. For {a: 1, **m, b: 2} it emits a
// one-pair map, updates it from m, then builds a second one-pair map and merges that in.
int dictDisplay(KvCompiler *c, KvAstExpr *e) {
    Loc loc = locOf(e);
    Kv_ssize_t n = kvAstSeqLen(e->v.Dict.values);
    Kv_ssize_t pending = 0;
    bool built = false;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstExpr *key = e->v.Dict.keys ? e->v.Dict.keys->elements[i] : nullptr;
        if (key == nullptr) {
            if (pending > 0) {
                // Pairs before the ** entry must be emitted first, to keep evaluation order. The
                // first run becomes the result dict itself; only later runs need DICT_UPDATE to be
                // merged into it.
                if (dictRun(c, e, i - pending, i) || (built && emit(c, loc, DICT_UPDATE, 1))) return -1;
                built = true;
                pending = 0;
            }
            if (!built) {
                // The display began with a ** entry, so there is no dict yet for DICT_UPDATE to
                // fill.
                if (emit(c, loc, BUILD_MAP, 0)) return -1;
                built = true;
            }
            if (_KvEmit_Expression(c, e->v.Dict.values->elements[i], 0) ||
                emit(c, loc, DICT_UPDATE, 1))
                return -1;
        } else if (2 * pending > kStackUseGuideline) {
            // Reached with 16 pairs pending, and the current pair is included, so the run holds
            // 17. Forty plain pairs are therefore emitted as runs of 17, 17 and 6, the last by the
            // code after the loop.
            if (dictRun(c, e, i - pending, i + 1) || (built && emit(c, loc, DICT_UPDATE, 1))) return -1;
            built = true;
            pending = 0;
        } else {
            pending++;
        }
    }
    if (pending > 0) {
        if (dictRun(c, e, n - pending, n) || (built && emit(c, loc, DICT_UPDATE, 1))) return -1;
        built = true;
    }
    // Only an empty display gets here without a dict.
    if (!built) return emit(c, loc, BUILD_MAP, 0);
    return 0;
}

// The operand order depends on the context. A load consumes the object and leaves the attribute. A
// store finds the assigned value already on the stack and pushes the object above it. A delete
// uses the store opcode with a NULL in the value's place.
int attribute(KvCompiler *c, KvAstExpr *e) {
    KvAstExpr *value = e->v.Attribute.value;
    KvObject *attr = e->v.Attribute.attr;
    int ctx = e->v.Attribute.ctx;
    KvObject *names = c->unit->metadata.names;
    if (ctx == KvAst_Load) {
        int plain = _KvEmit_IsPlainSuper(c, e);
        if (plain < 0) return -1;
        if (plain) {
            KvAstExpr *call = value;
            // The low operand bits tell LOAD_SUPER_ATTR which form was written: 2 for super(type,
            // obj), 0 for super() without arguments. Both forms have the same three operands on
            // the stack.
            int low = kvAstSeqLen(call->v.Call.args) ? 2 : 0;
            if (_KvEmit_SuperOperands(c, call) ||
                _KvEmit_NameIndexed(c, locOf(e), LOAD_SUPER_ATTR, names, attr, 2, low) ||
                emit(c, attributeStart(locOf(e), e), NOP))
                return -1;
            return 0;
        }
    } else if (ctx == KvAst_Store && value->kind == KvAstKind_Name &&
               isAsciiName(value->v.Name.id, "self")) {
        // Only a store through a bare name spelled "self" is recorded; loads, deletes and targets
        // such as self.a.b = 1 are not, because in the last one the object is an attribute and not
        // a name.
        if (recordStaticAttribute(c, attr) < 0) return -1;
    }
    Loc loc = attributeStart(locOf(e), e);
    switch (ctx) {
        case KvAst_Load:
            if (_KvEmit_Expression(c, value, 0)) return -1;
            return _KvEmit_NameIndexed(c, loc, LOAD_ATTR, names, attr, 1, 0);
        case KvAst_Store:
            if (_KvEmit_Expression(c, value, 0)) return -1;
            return _KvEmit_NameIndexed(c, loc, STORE_ATTR, names, attr, 0, 0);
        default:
            // The NULL has to go under the object, where a store would have its value; STORE_ATTR
            // then removes the attribute.
            if (emit(c, loc, PUSH_NULL) || _KvEmit_Expression(c, value, 0)) return -1;
            return _KvEmit_NameIndexed(c, loc, STORE_ATTR, names, attr, 0, 0);
    }
}

// The two warnings for subscripts that cannot work at run time.
int checkSubscripter(KvCompiler *c, KvAstExpr *value) {
    // A nonzero return means that issuing the warning failed, and subscript() then abandons the
    // expression. For a constant, the int check also covers True and False, since bool is a
    // subclass of int. Strings, bytes and tuples are left out because they can be subscripted.
    bool warn = false;
    switch (value->kind) {
        case KvAstKind_Lambda:
        case KvAstKind_Set:
        case KvAstKind_SetComp:
        case KvAstKind_GeneratorExp:
        case KvAstKind_Interpolation:
        case KvAstKind_TemplateStr:
            warn = true;
            break;
        case KvAstKind_Constant: {
            KvObject *v = value->v.Constant.value;
            warn = v == Kv_None || v == Kv_Ellipsis || KvLong_Check(v) || KvFloat_Check(v) ||
                   typeNamed(v, "complex") || KvAnySet_Check(v);
            break;
        }
        default:
            break;
    }
    if (!warn) return 0;
    return _KvCompile_IssueWarning(c, locOf(value),
                                   "'%.200s' object is not subscriptable; perhaps you missed a comma?",
                                   _KvEmit_StaticTypeName(value));
}

// Warns when a value that is plainly a sequence gets an index that is plainly of the wrong type.
// [1, 2][3, 4] parses as a list indexed by the tuple (3, 4) and draws the warning. Dict displays
// are not candidates, as their keys need not be integers.
int checkIndex(KvCompiler *c, KvAstExpr *value, KvAstExpr *index) {
    bool candidate = false;
    switch (value->kind) {
        case KvAstKind_ListComp:
        case KvAstKind_FormattedValue:
        case KvAstKind_JoinedStr:
        case KvAstKind_List:
        case KvAstKind_Tuple:
            candidate = true;
            break;
        case KvAstKind_Constant: {
            KvObject *v = value->v.Constant.value;
            candidate = KvUnicode_Check(v) || KvBytes_Check(v) || KvTuple_Check(v);
            break;
        }
        default:
            break;
    }
    if (!candidate) return 0;
    const char *index_type = _KvEmit_StaticTypeName(index);
    // No type can be told from the syntax, as for a name, a call or a written slice, so nothing is
    // reported.
    if (index_type == nullptr) return 0;
    if (index->kind == KvAstKind_Constant) {
        KvObject *v = index->v.Constant.value;
        // Bool constants pass as integers here, and folded constant slices are accepted as well.
        if (KvLong_Check(v) || KvSlice_Check(v)) return 0;
    }
    return _KvCompile_IssueWarning(
        c, locOf(value), "%.200s indices must be integers or slices, not %.200s; perhaps you missed a comma?",
        _KvEmit_StaticTypeName(value), index_type);
}

// Warnings are given for loads only. The container is emitted before the index, and for a store
// both go above the value being assigned.
int subscript(KvCompiler *c, KvAstExpr *e) {
    Loc loc = locOf(e);
    KvAstExpr *value = e->v.Subscript.value;
    KvAstExpr *index = e->v.Subscript.slice;
    int ctx = e->v.Subscript.ctx;
    if (ctx == KvAst_Load && (checkSubscripter(c, value) || checkIndex(c, value, index))) return -1;
    if (_KvEmit_Expression(c, value, 0) < 0) return -1;
    // x[a:b] pushes the two bounds and skips building a slice object. Deletion has no such short
    // form here, so del x[a:b] builds the slice and uses DELETE_SUBSCR. The same goes for slices
    // with a step and for slices with constant bounds, which fall through to the general path.
    if (ctx != KvAst_Del && _KvEmit_IsTwoPartSlice(index)) {
        if (_KvEmit_SliceBounds(c, index) < 0) return -1;
        return emit(c, loc, ctx == KvAst_Load ? BINARY_SLICE : STORE_SLICE);
    }
    if (_KvEmit_Expression(c, index, 0) < 0) return -1;
    switch (ctx) {
        case KvAst_Load: return emit(c, loc, BINARY_OP, kv::NB_SUBSCR);
        case KvAst_Store: return emit(c, loc, STORE_SUBSCR);
        default: return emit(c, loc, DELETE_SUBSCR);
    }
}

// An absent part counts as the constant None, so x[1:] loads one prebuilt slice(1, None, None) and
// x[:] loads slice(None, None, None). As soon as one part is not a constant, the parts are pushed
// and the slice is built at run time.
int sliceExpression(KvCompiler *c, KvAstExpr *e) {
    Loc loc = locOf(e);
    KvAstExpr *parts[3] = {e->v.Slice.lower, e->v.Slice.upper, e->v.Slice.step};
    bool all_const = true;
    for (KvAstExpr *p : parts) {
        if (p != nullptr && p->kind != KvAstKind_Constant) all_const = false;
    }
    if (all_const) {
        KvObject *vals[3];
        for (int i = 0; i < 3; i++) vals[i] = parts[i] ? parts[i]->v.Constant.value : Kv_None;
        return _KvEmit_LoadConstSteal(c, loc, KvSlice_New(vals[0], vals[1], vals[2]));
    }
    if (_KvEmit_SliceBounds(c, e) < 0) return -1;
    // BUILD_SLICE's operand must equal the number of values pushed: always two bounds, plus the
    // step if one was written.
    int n = 2;
    if (parts[2] != nullptr) {
        if (_KvEmit_Expression(c, parts[2], 0) < 0) return -1;
        n = 3;
    }
    return emit(c, loc, BUILD_SLICE, n);
}

// Conversion is applied before formatting, so the format spec acts on the converted string.
// {x!r:>10} gives x, CONVERT_VALUE 2, the spec, then FORMAT_WITH_SPEC. A conversion of -1 means
// that none was written.
int formattedValue(KvCompiler *c, KvAstExpr *e) {
    Loc loc = locOf(e);
    if (_KvEmit_Expression(c, e->v.FormattedValue.value, 0) < 0) return -1;
    int conversion = e->v.FormattedValue.conversion;
    if (conversion != -1) {
        int code = conversionCode(c, conversion);
        if (code < 0 || emit(c, loc, CONVERT_VALUE, code)) return -1;
    }
    if (e->v.FormattedValue.format_spec != nullptr) {
        if (_KvEmit_Expression(c, e->v.FormattedValue.format_spec, 0)) return -1;
        return emit(c, loc, FORMAT_WITH_SPEC);
    }
    return emit(c, loc, FORMAT_SIMPLE);
}

// With up to 30 parts, all are pushed and joined by BUILD_STRING. From 31 parts on, the code calls
// join on the empty string with a list that grows by one part at a time, which keeps the stack
// depth constant.
int joinedStr(KvCompiler *c, KvAstExpr *e) {
    Loc loc = locOf(e);
    KvAstExprSeq *parts = e->v.JoinedStr.values;
    Kv_ssize_t n = kvAstSeqLen(parts);
    if (n > kStackUseGuideline) {
        // The final 1 asks for the method form of LOAD_ATTR, which leaves the callable and its
        // self slot on the stack as CALL expects. The list built after it is the single argument,
        // hence CALL 1.
        if (_KvEmit_LoadConst(c, loc, _Kv_EMPTY_STR()) ||
            _KvEmit_NameIndexed(c, loc, LOAD_ATTR, c->unit->metadata.names, _Kv_STR(join), 1, 1) ||
            emit(c, loc, BUILD_LIST, 0))
            return -1;
        for (Kv_ssize_t i = 0; i < n; i++) {
            if (_KvEmit_Expression(c, parts->elements[i], 0) || emit(c, loc, LIST_APPEND, 1)) return -1;
        }
        return emit(c, loc, CALL, 1);
    }
    for (Kv_ssize_t i = 0; i < n; i++) {
        if (_KvEmit_Expression(c, parts->elements[i], 0)) return -1;
    }
    // A single part has already left its string on the stack and needs no joining. An f-string
    // with no parts still has to yield a value, so the empty string is loaded.
    if (n >= 2) return emit(c, loc, BUILD_STRING, static_cast<int>(n));
    if (n == 0) return _KvEmit_LoadConst(c, loc, _Kv_EMPTY_STR());
    return 0;
}

// Pushes the value, then its source text, then the format spec if there is one; the operand tells
// BUILD_INTERPOLATION what it will find. The conversion is checked before anything is emitted.
int interpolation(KvCompiler *c, KvAstExpr *e) {
    Loc loc = locOf(e);
    int conversion = e->v.Interpolation.conversion;
    int code = 0;
    if (conversion != -1) {
        code = conversionCode(c, conversion);
        if (code < 0) return -1;
    }
    if (_KvEmit_Expression(c, e->v.Interpolation.value, 0) ||
        _KvEmit_LoadConst(c, loc, e->v.Interpolation.str))
        return -1;
    // The conversion code sits above the two low bits, and bit 0 marks a format spec. With no
    // conversion and no spec the operand is 2; with !r and a spec it is 2 + 4 * 2 = 10, then 11.
    int oparg = 2 + 4 * code;
    if (e->v.Interpolation.format_spec != nullptr) {
        if (_KvEmit_Expression(c, e->v.Interpolation.format_spec, 0)) return -1;
        oparg |= 1;
    }
    return emit(c, loc, BUILD_INTERPOLATION, oparg);
}

// Makes two passes, because the string parts and the interpolations go into separate tuples and
// each tuple's items must be adjacent on the stack. Empty strings are added so that every
// interpolation has a string on both sides. For t"{a}{b}" that gives three empty strings and two
// interpolations.
int templateStr(KvCompiler *c, KvAstExpr *e) {
    Loc loc = locOf(e);
    KvAstExprSeq *parts = e->v.TemplateStr.values;
    Kv_ssize_t n = kvAstSeqLen(parts);
    int strings = 0, interpolations = 0;
    bool last_was_interp = true;  // a leading interpolation needs an empty string before it
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstExpr *part = parts->elements[i];
        if (part->kind == KvAstKind_Interpolation) {
            if (last_was_interp) {
                if (_KvEmit_LoadConst(c, loc, _Kv_EMPTY_STR())) return -1;
                strings++;
            }
            last_was_interp = true;
            interpolations++;
        } else {
            if (_KvEmit_Expression(c, part, 0)) return -1;
            strings++;
            last_was_interp = false;
        }
    }
    // Supplies the string after a final interpolation. The flag is also still true for a template
    // with no parts, which thus gets a tuple with one empty string.
    if (last_was_interp) {
        if (_KvEmit_LoadConst(c, loc, _Kv_EMPTY_STR())) return -1;
        strings++;
    }
    if (emit(c, loc, BUILD_TUPLE, strings)) return -1;
    // The second pass emits only the interpolations, in source order, so their expressions run
    // left to right after the string tuple exists.
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstExpr *part = parts->elements[i];
        if (part->kind == KvAstKind_Interpolation && _KvEmit_Expression(c, part, 0)) return -1;
    }
    if (emit(c, loc, BUILD_TUPLE, interpolations) || emit(c, loc, BUILD_TEMPLATE)) return -1;
    return 0;
}

// The None pushed last is the value for the first send; a coroutine that has not started yet
// accepts nothing else. The final argument, 1, marks the loop as an await, where yieldFrom passes
// 0.
int awaitExpr(KvCompiler *c, KvAstExpr *e) {
    Loc loc = locOf(e);
    if (_KvEmit_Expression(c, e->v.Await.value, 0) || emit(c, loc, GET_AWAITABLE, 0) ||
        emit(c, loc, PUSH_NULL) || _KvEmit_LoadConst(c, loc, Kv_None) || _KvEmit_AwaitLoop(c, loc, 1))
        return -1;
    return 0;
}

// A bare yield hands out None. The scope is checked first, so a misplaced yield is reported before
// its operand is compiled.
int yieldExpr(KvCompiler *c, KvAstExpr *e) {
    Loc loc = locOf(e);
    if (!isFunctionLike(c->unit->symtable_entry)) {
        return _KvCompile_RaiseSyntaxError(c, loc, "'yield' outside function");
    }
    if (e->v.Yield.value != nullptr) {
        if (_KvEmit_Expression(c, e->v.Yield.value, 0)) return -1;
    } else if (_KvEmit_LoadConst(c, loc, Kv_None)) {
        return -1;
    }
    return _KvEmit_Yield(c, loc);
}

// The function check comes before the async check, so module and class code gets the "outside
// function" message. None again serves as the first value sent.
int yieldFrom(KvCompiler *c, KvAstExpr *e) {
    Loc loc = locOf(e);
    if (!isFunctionLike(c->unit->symtable_entry)) {
        return _KvCompile_RaiseSyntaxError(c, loc, "'yield from' outside function");
    }
    if (c->unit->scope_kind == UNIT_ASYNC_FUNCTION) {
        return _KvCompile_RaiseSyntaxError(c, loc, "'yield from' inside async function");
    }
    if (_KvEmit_Expression(c, e->v.YieldFrom.value, 0) || emit(c, loc, GET_ITER, 1) ||
        _KvEmit_LoadConst(c, loc, Kv_None) || _KvEmit_AwaitLoop(c, loc, 0))
        return -1;
    return 0;
}

// One AST shape serves three purposes. As a store target it unpacks the value on the stack; as a
// delete target each element deletes itself and nothing stays on the stack; as a load it builds a
// new object. Tuples pass the list opcodes too, because a tuple with stars is gathered in a list
// and converted at the end.
int sequenceDisplay(KvCompiler *c, KvAstExpr *e, KvAstExprSeq *elts, int ctx, bool is_tuple) {
    Loc loc = locOf(e);
    switch (ctx) {
        case KvAst_Store:
            return _KvEmit_UnpackTarget(c, loc, elts);
        case KvAst_Del:
            for (Kv_ssize_t i = 0; i < kvAstSeqLen(elts); i++) {
                if (_KvEmit_Expression(c, elts->elements[i], 0) < 0) return -1;
            }
            return 0;
        default:
            return _KvEmit_ElementsWithStars(c, loc, elts, nullptr, 0, BUILD_LIST, LIST_APPEND,
                                             LIST_EXTEND, is_tuple);
    }
}

// Sends each node kind to its emitter. A load leaves one value on the stack, while a store target
// consumes one. result_discarded matters only to comprehensions; the other kinds ignore it.
int dispatch(KvCompiler *c, KvAstExpr *e, int result_discarded) {
    Loc loc = locOf(e);
    switch (e->kind) {
        case KvAstKind_BoolOp: return boolOp(c, e);
        case KvAstKind_NamedExpr:
            // The target's store consumes one copy of the value, and the other stays behind as the
            // value of the whole expression.
            if (_KvEmit_Expression(c, e->v.NamedExpr.value, 0) || emit(c, loc, COPY, 1)) return -1;
            return _KvEmit_Expression(c, e->v.NamedExpr.target, 0);
        case KvAstKind_BinOp: return binaryOp(c, e);
        case KvAstKind_Pipe:
            // The left side is evaluated before the right, and ULMAR_PIPE finds the right operand
            // on top.
            if (_KvEmit_Expression(c, e->v.Pipe.left, 0) || _KvEmit_Expression(c, e->v.Pipe.right, 0))
                return -1;
            return emit(c, loc, ULMAR_PIPE, 0);
        case KvAstKind_UnaryOp: return unaryOp(c, e);
        case KvAstKind_Lambda: return _KvGen_Lambda(c, e);
        case KvAstKind_IfExp: return ifExp(c, e);
        case KvAstKind_Dict: return dictDisplay(c, e);
        case KvAstKind_Set:
            return _KvEmit_ElementsWithStars(c, loc, e->v.Set.elts, nullptr, 0, BUILD_SET, SET_ADD,
                                             SET_UPDATE, 0);
        case KvAstKind_ListComp:
        case KvAstKind_SetComp:
        case KvAstKind_DictComp:
        case KvAstKind_GeneratorExp:
            return _KvEmit_Comprehension(c, e, result_discarded);
        case KvAstKind_Await: return awaitExpr(c, e);
        case KvAstKind_Yield: return yieldExpr(c, e);
        case KvAstKind_YieldFrom: return yieldFrom(c, e);
        case KvAstKind_Compare: return comparison(c, e);
        case KvAstKind_Call: return _KvEmit_Call(c, e);
        case KvAstKind_FormattedValue: return formattedValue(c, e);
        case KvAstKind_Interpolation: return interpolation(c, e);
        case KvAstKind_JoinedStr: return joinedStr(c, e);
        case KvAstKind_TemplateStr: return templateStr(c, e);
        case KvAstKind_Constant: return _KvEmit_LoadConst(c, loc, e->v.Constant.value);
        case KvAstKind_Attribute: return attribute(c, e);
        case KvAstKind_Subscript: return subscript(c, e);
        case KvAstKind_Starred:
            // Displays never send a starred element here; _KvEmit_ElementsWithStars emits the
            // inner value itself. A star that arrives at this point stands where no unpacking is
            // possible.
            return _KvCompile_RaiseSyntaxError(c, loc,
                                               e->v.Starred.ctx == KvAst_Store
                                                   ? "starred assignment target must be in a list or tuple"
                                                   : "can't use starred expression here");
        case KvAstKind_Name: return _KvEmit_NameAccess(c, loc, e->v.Name.id, e->v.Name.ctx);
        case KvAstKind_List: return sequenceDisplay(c, e, e->v.List.elts, e->v.List.ctx, false);
        case KvAstKind_Tuple: return sequenceDisplay(c, e, e->v.Tuple.elts, e->v.Tuple.ctx, true);
        case KvAstKind_Slice: return sliceExpression(c, e);
        // An unlisted kind emits nothing and reports success, so a new expression kind needs a
        // case above or its value will be missing from the stack.
        default: return 0;
    }
}

}  // namespace
}  // namespace kv::cg

using namespace kv::cg;

// Nested expressions come back through this function rather than calling dispatch directly, so
// guardStack runs at every level of nesting and a failure there unwinds as -1. Emitters return 0
// on success, which lets them chain calls with || and stop at the first error.
int _KvEmit_Expression(KvCompiler *c, KvAstExpr *e, int result_discarded) noexcept {
    if (guardStack() < 0) return -1;
    return dispatch(c, e, result_discarded);
}

// Works in three steps: find the scope of the mangled name, pick an access kind and its table,
// then emit the opcode for the context. The mangled name is a reference owned here, and it is
// released on the failure path and again right after the index is taken.
int _KvEmit_NameAccess(KvCompiler *c, KvSourceLocation loc, KvObject *name, int context) noexcept {
    KvCompileUnit *u = c->unit;
    KvObject *mangled = _KvSymtable_MaybeMangle(u->private_name, u->symtable_entry, name);
    if (mangled == nullptr) return -1;
    KvSymtableEntry *answered = u->symtable_entry;
    // The lookup may replace answered with a different entry from the one it was given. The scope
    // has to be read against answered, while own, below, stays the entry in force at this point in
    // the code.
    int scope = _KvCompile_ScopeThroughInlined(&answered, mangled);
    if (scope < 0) {
        Kv_DECREF(mangled);
        return -1;
    }
    // By-name access is the fallback: locals of a module or class body live in a namespace dict
    // and have no fast slot.
    AccessKind access = kByName;
    switch (scope) {
        case kv::LOCAL:
            if (isFunctionLike(answered) || answered->type == kv::TYPE_INLINED_COMPREHENSION)
                access = kFast;
            break;
        case kv::GLOBAL_EXPLICIT:
            access = kGlobal;
            break;
        case kv::GLOBAL_IMPLICIT: {
            // An implicit global inside inlined comprehensions is judged by the first enclosing
            // scope that is not one. In a function the name can go straight to the globals; in a
            // module or class body it stays by name, as the namespace there may hold it.
            KvSymtableEntry *outer = answered;
            while (outer->comp_parent != nullptr) outer = outer->comp_parent;
            if (isFunctionLike(outer)) access = kGlobal;
            break;
        }
        case kv::FREE:
        case kv::CELL:
            access = kCell;
            break;
        default:
            break;
    }
    KvObject *table;
    switch (access) {
        case kFast: table = u->metadata.varnames; break;
        // Free and cell variables are kept in separate tables, so the choice follows the scope and
        // not just the access kind.
        case kCell: table = scope == kv::FREE ? u->metadata.freevars : u->metadata.cellvars; break;
        default: table = u->metadata.names; break;
    }
    Kv_ssize_t idx = _KvCompile_DictIndexAdd(table, mangled);
    Kv_DECREF(mangled);
    if (idx < 0) return -1;
    int arg = static_cast<int>(idx);
    KvSymtableEntry *own = u->symtable_entry;
    switch (access) {
        case kFast:
            return emit(c, loc,
                        context == KvAst_Load ? LOAD_FAST : context == KvAst_Store ? STORE_FAST : DELETE_FAST,
                        arg);
        case kCell:
            if (context == KvAst_Store) return emit(c, loc, STORE_DEREF, arg);
            if (context == KvAst_Del) return emit(c, loc, DELETE_DEREF, arg);
            // A class body must see its own namespace first and fall back to the enclosing cell
            // only if the name is absent, so a plain LOAD_DEREF would miss a value assigned in the
            // class.
            if (own->type == kv::TYPE_CLASS) {
                return (emit(c, loc, LOAD_LOCALS) || emit(c, loc, LOAD_FROM_DICT_OR_DEREF, arg)) ? -1 : 0;
            }
            // This scope is not the class body but may see its names, so the class dict is fetched
            // through its cell instead of with LOAD_LOCALS.
            if (own->can_see_class_scope) {
                return (_KvEmit_LoadClassDictCell(c, loc) || emit(c, loc, LOAD_FROM_DICT_OR_DEREF, arg))
                           ? -1 : 0;
            }
            return emit(c, loc, LOAD_DEREF, arg);
        case kGlobal:
            if (context == KvAst_Store) return emit(c, loc, STORE_GLOBAL, arg);
            if (context == KvAst_Del) {
                // No delete opcode is used for globals; storing a NULL removes the name. The
                // by-name case below does the same.
                return (emit(c, loc, PUSH_NULL) || emit(c, loc, STORE_GLOBAL, arg)) ? -1 : 0;
            }
            // A name declared global explicitly must skip the class namespace, so only implicit
            // globals take this route.
            if (own->can_see_class_scope && scope == kv::GLOBAL_IMPLICIT) {
                return (_KvEmit_LoadClassDictCell(c, loc) || emit(c, loc, LOAD_FROM_DICT_OR_GLOBALS, arg))
                           ? -1 : 0;
            }
            // The low bit of LOAD_GLOBAL's operand asks for an extra NULL for a call, which is not
            // wanted here. Index 3 is therefore encoded as 6.
            return emit(c, loc, LOAD_GLOBAL, arg << 1);
        default:
            if (context == KvAst_Store) return emit(c, loc, STORE_NAME, arg);
            if (context == KvAst_Del) {
                return (emit(c, loc, PUSH_NULL) || emit(c, loc, STORE_NAME, arg)) ? -1 : 0;
            }
            // A comprehension inlined in a class body runs in the class's frame, yet it must not
            // see class variables. LOAD_NAME would find them, so the load goes to the globals.
            if (u->scope_kind == UNIT_CLASS && own->type == kv::TYPE_INLINED_COMPREHENSION) {
                return emit(c, loc, LOAD_GLOBAL, arg << 1);
            }
            return emit(c, loc, LOAD_NAME, arg);
    }
}

// Builds a list, set or tuple from elements that may include stars. already_pushed items lie on
// the stack beforehand and become the first members; extra_name, if given, is loaded as the last
// one. For [a, b, *c, d] the code is a, b, BUILD_LIST 2, c, LIST_EXTEND 1, d, LIST_APPEND 1.
int _KvEmit_ElementsWithStars(KvCompiler *c, KvSourceLocation loc, KvAstExprSeq *elts,
                              KvObject *extra_name, int already_pushed, int build_op, int add_op,
                              int extend_op, int as_tuple) noexcept {
    Kv_ssize_t n = kvAstSeqLen(elts);
    Kv_ssize_t count = 0;
    bool has_stars = false;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstExpr *elt = elts->elements[i];
        // Empty stars are skipped in every loop below as well. The count becomes a build operand,
        // so it must match the number of values really pushed: [*[], a] ends in BUILD_LIST 1.
        if (isEmptyStarred(elt)) continue;
        count++;
        if (elt->kind == KvAstKind_Starred) has_stars = true;
    }
    Kv_ssize_t total = count + already_pushed + (extra_name ? 1 : 0);
    if (!has_stars && total <= kStackUseGuideline) {
        for (Kv_ssize_t i = 0; i < n; i++) {
            KvAstExpr *elt = elts->elements[i];
            if (isEmptyStarred(elt)) continue;
            if (_KvEmit_Expression(c, elt, 0)) return -1;
        }
        if (extra_name && _KvEmit_NameAccess(c, loc, extra_name, KvAst_Load)) return -1;
        // Without stars a tuple is built directly, and build_op is ignored.
        return emit(c, loc, as_tuple ? BUILD_TUPLE : build_op, static_cast<int>(total));
    }
    bool built = false;
    if (total > kStackUseGuideline) {
        // Over the limit, the container is made at once from the items already pushed, so each
        // element is added as soon as it is evaluated and the stack stays shallow.
        if (emit(c, loc, build_op, already_pushed)) return -1;
        built = true;
    }
    Kv_ssize_t seen = 0;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstExpr *elt = elts->elements[i];
        if (isEmptyStarred(elt)) continue;
        if (elt->kind == KvAstKind_Starred) {
            if (!built) {
                // The first star forces the container into being, taking in everything pushed so
                // far. From then on plain elements are added one by one.
                if (emit(c, loc, build_op, static_cast<int>(already_pushed + seen))) return -1;
                built = true;
            }
            if (_KvEmit_Expression(c, elt->v.Starred.value, 0) || emit(c, loc, extend_op, 1)) return -1;
        } else {
            if (_KvEmit_Expression(c, elt, 0)) return -1;
            if (built && emit(c, loc, add_op, 1)) return -1;
        }
        seen++;
    }
    // The container surely exists by now: this path is entered only with a non-empty star, which
    // builds it in the loop, or with a total over the limit, which builds it before the loop.
    if (extra_name &&
        (_KvEmit_NameAccess(c, loc, extra_name, KvAst_Load) || emit(c, loc, add_op, 1)))
        return -1;
    // The conversion expects a list, so a caller that sets as_tuple must pass the list opcodes.
    if (as_tuple && emit(c, loc, CALL_INTRINSIC_1, kv::INTRINSIC_LIST_TO_TUPLE)) return -1;
    return 0;
}

// True for a slice without a step where at least one bound is present and not a constant. x[a:]
// qualifies; x[1:2] and x[:] do not, so sliceExpression can load them as a single constant.
int _KvEmit_IsTwoPartSlice(KvAstExpr *s) noexcept {
    if (s->kind != KvAstKind_Slice || s->v.Slice.step != nullptr) return 0;
    KvAstExpr *lo = s->v.Slice.lower, *hi = s->v.Slice.upper;
    return (lo && lo->kind != KvAstKind_Constant) || (hi && hi->kind != KvAstKind_Constant);
}

// Always leaves exactly two values, lower below upper, with None for a missing bound.
// BINARY_SLICE, STORE_SLICE and BUILD_SLICE all rely on that count.
int _KvEmit_SliceBounds(KvCompiler *c, KvAstExpr *s) noexcept {
    Loc loc = locOf(s);
    KvAstExpr *bounds[2] = {s->v.Slice.lower, s->v.Slice.upper};
    for (KvAstExpr *b : bounds) {
        if (b != nullptr ? _KvEmit_Expression(c, b, 0) : _KvEmit_LoadConst(c, loc, Kv_None)) return -1;
    }
    return 0;
}

// Decides whether super().attr or super(T, obj).attr can be loaded without creating the super
// object. Returns 1 or 0, or -1 on error, so callers must test for a negative result before
// treating it as a truth value.
int _KvEmit_IsPlainSuper(KvCompiler *c, KvAstExpr *attr) noexcept {
    KvAstExpr *call = attr->v.Attribute.value;
    if (call->kind != KvAstKind_Call) return 0;
    KvAstExpr *func = call->v.Call.func;
    if (func->kind != KvAstKind_Name || !isAsciiName(func->v.Name.id, "super")) return 0;
    if (kvAstSeqLen(call->v.Call.keywords) != 0) return 0;
    // A super object answers __class__ with its own type instead of searching the parent classes,
    // so this attribute has to take the ordinary route.
    if (isAsciiName(attr->v.Attribute.attr, "__class__")) return 0;
    KvObject *super_name = ident(&kSuperId);
    if (super_name == nullptr) return -1;
    int flags = _KvSymtable_LookupFlags(c->unit->symtable_entry, super_name);
    if (flags < 0) return -1;
    // The name must be an implicit global here and have no scope recorded in the top-level table.
    // Otherwise super could be bound to something other than the builtin.
    if (((flags >> kv::SCOPE_OFF) & kv::SCOPE_MASK) != kv::GLOBAL_IMPLICIT) return 0;
    int top_flags = _KvSymtable_LookupFlags(c->symtable->top, super_name);
    if (top_flags < 0) return -1;
    if (((top_flags >> kv::SCOPE_OFF) & kv::SCOPE_MASK) != 0) return 0;
    KvAstExprSeq *args = call->v.Call.args;
    Kv_ssize_t nargs = kvAstSeqLen(args);
    if (nargs == 2) {
        // A starred argument could expand to any number of values, so the count of two would not
        // hold.
        return args->elements[0]->kind != KvAstKind_Starred &&
               args->elements[1]->kind != KvAstKind_Starred;
    }
    if (nargs != 0) return 0;
    // super() with no arguments takes its object from the first positional parameter, so a
    // function without one cannot use the short form.
    if (c->unit->metadata.argcount == 0 && c->unit->metadata.posonlyargcount == 0) return 0;
    KvObject *class_name = ident(&kClassId);
    if (class_name == nullptr) return -1;
    int scope = _KvCompile_GetScope(c, class_name);
    if (scope < 0) return -1;
    // The class is reached through the __class__ cell of an enclosing class body; any other scope
    // means that there is no such cell to read.
    return scope == kv::FREE;
}

// Pushes the three operands of LOAD_SUPER_ATTR in order: super itself, the class, the object. Call
// it only after _KvEmit_IsPlainSuper has returned 1, as it takes the callee to be a name and any
// argument count other than two to be zero.
int _KvEmit_SuperOperands(KvCompiler *c, KvAstExpr *call) noexcept {
    KvAstExpr *func = call->v.Call.func;
    if (_KvEmit_NameAccess(c, locOf(func), func->v.Name.id, KvAst_Load) < 0) return -1;
    KvAstExprSeq *args = call->v.Call.args;
    if (kvAstSeqLen(args) == 2) {
        if (_KvEmit_Expression(c, args->elements[0], 0) || _KvEmit_Expression(c, args->elements[1], 0))
            return -1;
        return 0;
    }
    Loc loc = locOf(call);
    KvObject *class_name = ident(&kClassId);
    if (class_name == nullptr) return -1;
    // The first parameter comes from the unit's own locals, not from the symbol-table entry in
    // force: inside an inlined comprehension that entry is the comprehension's, which has none.
    Kv_ssize_t pos = 0;
    KvObject *first = nullptr;
    // Takes the first entry of varnames, which relies on the dict keeping insertion order with the
    // parameters entered first. The key is a borrowed reference.
    if (!KvDict_Next(c->unit->metadata.varnames, &pos, &first, nullptr)) {
        KvErr_SetString(KvExc_SystemError, "super() without a first parameter");
        return -1;
    }
    // The parameter is loaded through _KvEmit_NameAccess and not with a fixed LOAD_FAST, because
    // an inner function may have captured it and turned it into a cell.
    if (_KvEmit_NameAccess(c, loc, class_name, KvAst_Load) || _KvEmit_NameAccess(c, loc, first, KvAst_Load))
        return -1;
    return 0;
}

// Names the type that the syntax alone guarantees, or returns null when it cannot tell. checkIndex
// relies on null to stay silent. The subscript checks also format the container's name without
// testing it, so any kind added to their switches needs a case here. The string is not owned by
// the caller.
const char *_KvEmit_StaticTypeName(KvAstExpr *e) noexcept {
    switch (e->kind) {
        case KvAstKind_Lambda: return "function";
        case KvAstKind_Dict:
        case KvAstKind_DictComp: return "dict";
        case KvAstKind_Set:
        case KvAstKind_SetComp: return "set";
        case KvAstKind_List:
        case KvAstKind_ListComp: return "list";
        case KvAstKind_Tuple: return "tuple";
        case KvAstKind_GeneratorExp: return "generator";
        case KvAstKind_FormattedValue:
        case KvAstKind_JoinedStr: return "str";
        case KvAstKind_Interpolation:
        case KvAstKind_TemplateStr: return "Template";
        case KvAstKind_Constant: return KV_TYPE(e->v.Constant.value)->tp_name;
        default: return nullptr;
    }
}

// With add_none at 0 the value to return must already be on the stack. Both instructions carry no
// source location, as they match no line that the user wrote.
int _KvEmit_ReturnNoneAtEnd(KvCompiler *c, int add_none) noexcept {
    if (add_none && _KvEmit_LoadConst(c, kNoLoc, Kv_None)) return -1;
    return emit(c, kNoLoc, RETURN_VALUE);
}
