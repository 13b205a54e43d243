// Kavrel/codegen_assign.cpp: unpacking targets, augmented assignment and annotated
// assignment.

#include "codegen_impl.h"

namespace kv::cg {
namespace {

// In a class body this name is a cell variable and elsewhere an ordinary name, so
// recordNameAnnotation chooses the load opcode by scope.
KvIdentifierRecord kCondAnnotationsId = KV_IDENTIFIER_INIT("__conditional_annotations__");

// Translates an AST operator into the operand of BINARY_OP. An operator outside the table gives
// -1, which _KvEmit_AugmentedAssign turns into a SystemError.
int inplaceOperand(int op) {
    switch (op) {
        case KvAst_Add: return kv::NB_INPLACE_ADD;
        case KvAst_BitAnd: return kv::NB_INPLACE_AND;
        case KvAst_FloorDiv: return kv::NB_INPLACE_FLOOR_DIVIDE;
        case KvAst_LShift: return kv::NB_INPLACE_LSHIFT;
        case KvAst_MatMult: return kv::NB_INPLACE_MATRIX_MULTIPLY;
        case KvAst_Mult: return kv::NB_INPLACE_MULTIPLY;
        case KvAst_Mod: return kv::NB_INPLACE_REMAINDER;
        case KvAst_BitOr: return kv::NB_INPLACE_OR;
        case KvAst_Pow: return kv::NB_INPLACE_POWER;
        case KvAst_RShift: return kv::NB_INPLACE_RSHIFT;
        case KvAst_Sub: return kv::NB_INPLACE_SUBTRACT;
        case KvAst_Div: return kv::NB_INPLACE_TRUE_DIVIDE;
        case KvAst_BitXor: return kv::NB_INPLACE_XOR;
        default: return -1;
    }
}

bool futureAnnotations(KvCompiler *c) { return (c->future.features & KV_CO_FUTURE_ANNOTATIONS) != 0; }

// Evaluates the expression for its side effects and errors, then pops the result, so the stack
// depth is the same afterwards.
int checkAnnotationOperand(KvCompiler *c, KvAstExpr *e) {
    if (_KvEmit_Expression(c, e, 0) < 0) return -1;
    return emit(c, locOf(e), POP_TOP);
}

// Walks an index without building the tuple or slice object it describes: tuples recurse, slices
// check whichever of their three parts are present, and anything else is evaluated and popped. For
// `x[a:b, c]: int`, the code evaluates and discards a, then b, then c.
int checkAnnotationIndex(KvCompiler *c, KvAstExpr *e) {
    if (e->kind == KvAstKind_Tuple) {
        KvAstExprSeq *elts = e->v.Tuple.elts;
        for (Kv_ssize_t i = 0; i < kvAstSeqLen(elts); i++) {
            if (checkAnnotationIndex(c, elts->elements[i]) < 0) return -1;
        }
        return 0;
    }
    if (e->kind == KvAstKind_Slice) {
        KvAstExpr *parts[3] = {e->v.Slice.lower, e->v.Slice.upper, e->v.Slice.step};
        for (KvAstExpr *p : parts) {
            if (p != nullptr && checkAnnotationOperand(c, p) < 0) return -1;
        }
        return 0;
    }
    return checkAnnotationOperand(c, e);
}

// A simple annotated name in a module or class body.
int recordNameAnnotation(KvCompiler *c, KvAstStmt *s) {
    Loc loc = locOf(s);
    KvCompileUnit *u = c->unit;
    // Under the future import the annotation is kept as text and stored at once, as
    // `__annotations__[name] = text`. STORE_SUBSCR wants the value lowest, then the container,
    // then the key on top, which fixes the order of the three pushes.
    if (futureAnnotations(c)) {
        KvObject *mangled =
            _KvSymtable_MaybeMangle(u->private_name, u->symtable_entry, s->v.AnnAssign.target->v.Name.id);
        if (mangled == nullptr) return -1;
        int r = _KvGen_AnnotationAsText(c, s->v.AnnAssign.annotation) ||
                _KvEmit_NameIndexed(c, loc, LOAD_NAME, u->metadata.names, _Kv_STR(__annotations__), 0, 0) ||
                _KvEmit_LoadConst(c, loc, mangled) || emit(c, loc, STORE_SUBSCR);
        // The mangled name is owned here and released whether or not the emission succeeded.
        Kv_DECREF(mangled);
        return r ? -1 : 0;
    }
    KvObject *index = nullptr;
    if (_KvCompile_DeferAnnotation(c, s, &index) < 0) return -1;
    // A null index after a successful call means there is nothing to record at run time, so no
    // code is emitted for this annotation.
    if (index == nullptr) return 0;
    KvObject *name = ident(&kCondAnnotationsId);
    int r = -1;
    if (name != nullptr) {
        int load_ok;
        // The class body creates this set in a cell during its prologue, in classBodyContents, so
        // it must be read with LOAD_DEREF. A module reaches it by name.
        if (u->scope_kind == UNIT_CLASS) {
            Kv_ssize_t idx = _KvCompile_DictIndexAdd(u->metadata.cellvars, name);
            load_ok = idx >= 0 && emit(c, loc, LOAD_DEREF, static_cast<int>(idx)) == 0;
        } else {
            Kv_ssize_t idx = _KvCompile_DictIndexAdd(u->metadata.names, name);
            load_ok = idx >= 0 && emit(c, loc, LOAD_NAME, static_cast<int>(idx)) == 0;
        }
        // Adds the annotation's index to the set when execution gets here, which marks the
        // annotation as reached. The intrinsic leaves a result behind, and POP_TOP removes it to
        // keep the statement stack-neutral.
        if (load_ok && _KvEmit_LoadConst(c, loc, index) == 0 &&
            emit(c, loc, CALL_INTRINSIC_2, kv::INTRINSIC_ADD_CONDITIONAL_ANNOTATION) == 0 &&
            emit(c, loc, POP_TOP) == 0)
            r = 0;
    }
    Kv_DECREF(index);
    return r;
}

}  // namespace
}  // namespace kv::cg

using namespace kv::cg;

// Expects the value to unpack on top of the stack. The first pass validates the star and emits one
// unpack instruction; the second handles the targets from left to right, matching the unpack order
// that leaves the leftmost item on top.
int _KvEmit_UnpackTarget(KvCompiler *c, KvSourceLocation loc, KvAstExprSeq *elts) noexcept {
    Kv_ssize_t n = kvAstSeqLen(elts);
    bool seen_star = false;
    for (Kv_ssize_t i = 0; i < n; i++) {
        if (elts->elements[i]->kind != KvAstKind_Starred) continue;
        if (seen_star) return _KvCompile_RaiseSyntaxError(c, loc, "multiple starred expressions in assignment");
        // The operand packs the count before the star into the low 8 bits and the count after it
        // into the bits above, so the first must stay below 256 and the second must not overflow
        // an int. For `a, b, *c, d` the star is at i = 2 with one target after it, giving 2 + 256
        // * 1 = 258.
        if (i >= 256 || n - i - 1 >= 8388607) {
            return _KvCompile_RaiseSyntaxError(c, loc, "too many expressions in star-unpacking assignment");
        }
        if (emit(c, loc, UNPACK_EX, static_cast<int>(i + 256 * (n - i - 1)))) return -1;
        seen_star = true;
    }
    // Without a star the length must match exactly. An empty target list still emits
    // UNPACK_SEQUENCE 0, which checks that the value is empty.
    if (!seen_star && emit(c, loc, UNPACK_SEQUENCE, static_cast<int>(n))) return -1;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstExpr *elt = elts->elements[i];
        // UNPACK_EX has already gathered the surplus items into one list, so the target inside the
        // star is treated like any other.
        if (elt->kind == KvAstKind_Starred) elt = elt->v.Starred.value;
        if (_KvEmit_Expression(c, elt, 0) < 0) return -1;
    }
    return 0;
}

// Emits load, operand, in-place operation and store. The object and index of an attribute or
// subscript target are evaluated once and duplicated with COPY, so their side effects do not
// happen twice.
int _KvEmit_AugmentedAssign(KvCompiler *c, KvAstStmt *s) noexcept {
    KvAstExpr *target = s->v.AugAssign.target;
    Loc tloc = locOf(target);
    Loc sloc = locOf(s);
    KvObject *names = c->unit->metadata.names;
    bool two_part = false;
    switch (target->kind) {
        case KvAstKind_Attribute: {
            Loc aloc = attributeStart(tloc, target);
            // The copy feeds LOAD_ATTR, while the original object stays beneath for STORE_ATTR.
            if (_KvEmit_Expression(c, target->v.Attribute.value, 0) || emit(c, tloc, COPY, 1) ||
                _KvEmit_NameIndexed(c, aloc, LOAD_ATTR, names, target->v.Attribute.attr, 1, 0))
                return -1;
            break;
        }
        case KvAstKind_Subscript: {
            KvAstExpr *index = target->v.Subscript.slice;
            if (_KvEmit_Expression(c, target->v.Subscript.value, 0) < 0) return -1;
            two_part = _KvEmit_IsTwoPartSlice(index);
            if (two_part) {
                // With container, lower and upper on the stack, COPY 3 repeated three times
                // duplicates the whole group in order. BINARY_SLICE consumes the copies and leaves
                // the originals under the current value.
                if (_KvEmit_SliceBounds(c, index) || emit(c, tloc, COPY, 3) || emit(c, tloc, COPY, 3) ||
                    emit(c, tloc, COPY, 3) || emit(c, tloc, BINARY_SLICE))
                    return -1;
            } else if (_KvEmit_Expression(c, index, 0) || emit(c, tloc, COPY, 2) || emit(c, tloc, COPY, 2) ||
                       emit(c, tloc, BINARY_OP, kv::NB_SUBSCR)) {
                return -1;
            }
            break;
        }
        case KvAstKind_Name:
            if (_KvEmit_NameAccess(c, tloc, target->v.Name.id, KvAst_Load) < 0) return -1;
            break;
        default:
            KvErr_Format(KvExc_SystemError, "invalid node type (%d) for augmented assignment", target->kind);
            return -1;
    }
    int operand = inplaceOperand(s->v.AugAssign.op);
    if (operand < 0) {
        KvErr_Format(KvExc_SystemError, "%s op %d should not be possible", "inplace", s->v.AugAssign.op);
        return -1;
    }
    if (_KvEmit_Expression(c, s->v.AugAssign.value, 0) || emit(c, sloc, BINARY_OP, operand)) return -1;
    switch (target->kind) {
        case KvAstKind_Attribute: {
            Loc aloc = attributeStart(tloc, target);
            // The stack holds object and result; STORE_ATTR needs the object on top.
            if (emit(c, aloc, SWAP, 2)) return -1;
            return _KvEmit_NameIndexed(c, aloc, STORE_ATTR, names, target->v.Attribute.attr, 0, 0);
        }
        case KvAstKind_Subscript:
            if (two_part) {
                // Moves the result below its operands. From [c, lo, hi, r], SWAP 4 gives [r, lo,
                // hi, c], SWAP 3 gives [r, c, hi, lo] and SWAP 2 gives [r, c, lo, hi], the order
                // STORE_SLICE takes.
                if (emit(c, tloc, SWAP, 4) || emit(c, tloc, SWAP, 3) || emit(c, tloc, SWAP, 2) ||
                    emit(c, tloc, STORE_SLICE))
                    return -1;
                return 0;
            }
            // From [c, i, r] the swaps give [r, i, c] and then [r, c, i], the order STORE_SUBSCR
            // takes.
            if (emit(c, tloc, SWAP, 3) || emit(c, tloc, SWAP, 2) || emit(c, tloc, STORE_SUBSCR)) return -1;
            return 0;
        // Just the Name kind can arrive here, because the first switch has rejected the kinds it
        // does not handle.
        default:
            return _KvEmit_NameAccess(c, tloc, target->v.Name.id, KvAst_Store);
    }
}

int _KvEmit_AnnotatedAssign(KvCompiler *c, KvAstStmt *s) noexcept {
    KvAstExpr *target = s->v.AnnAssign.target;
    KvAstExpr *value = s->v.AnnAssign.value;
    // The value is evaluated before the target, as in a plain assignment. Without a value nothing
    // is stored, and the switch below handles the annotation alone.
    if (value != nullptr && (_KvEmit_Expression(c, value, 0) || _KvEmit_Expression(c, target, 0))) return -1;
    switch (target->kind) {
        case KvAstKind_Name: {
            int kind = c->unit->scope_kind;
            // Names in function bodies, and targets not marked simple, emit nothing for the
            // annotation.
            if (s->v.AnnAssign.simple && (kind == UNIT_MODULE || kind == UNIT_CLASS)) {
                return recordNameAnnotation(c, s);
            }
            return 0;
        }
        case KvAstKind_Attribute:
            // A bare annotation still evaluates the object, so `f().x: int` calls f. When there is
            // a value, the store above has already evaluated it.
            if (value == nullptr) return checkAnnotationOperand(c, target->v.Attribute.value);
            return 0;
        case KvAstKind_Subscript:
            if (value == nullptr) {
                if (checkAnnotationOperand(c, target->v.Subscript.value) ||
                    checkAnnotationIndex(c, target->v.Subscript.slice))
                    return -1;
            }
            return 0;
        default:
            KvErr_Format(KvExc_SystemError, "invalid node type (%d) for annotated assignment", target->kind);
            return -1;
    }
}
