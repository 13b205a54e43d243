// Kavrel/codegen_annotate.cpp: annotate functions, the small functions that evaluate
// annotations on demand: one per annotated function, per module and per class body, with
// the shape shared by the lazy evaluators of type parameters and type aliases (one
// positional-only format parameter and a guard against unsupported formats).

#include "codegen_impl.h"

#include "codeobject.h"
#include "internal/ast_unparse.h"
#include "listobject.h"
#include "longobject.h"
#include "tupleobject.h"

namespace kv::cg {
namespace {

// Compiles annotations into functions that take a format and return a dict from names to values.
// _KvGen_EnterAnnotateScope opens the scope and emits the format guard, the body leaves a map on
// the stack, and _KvGen_LeaveAnnotateScope returns it, assembles the code and makes the closure in
// the enclosing unit. Function annotations are read from the argument tree, while those of modules
// and class bodies come from two parallel lists on the unit. Entering pops its scope on failure
// and leaving pops it in any case, so just a failure in between has to pop it explicitly.
KvIdentifierRecord kFormatId = KV_IDENTIFIER_INIT("format");
KvIdentifierRecord kReturnId = KV_IDENTIFIER_INIT("return");
KvIdentifierRecord kCondAnnotationsId = KV_IDENTIFIER_INIT("__conditional_annotations__");
KvIdentifierRecord kAnnotateFuncId = KV_IDENTIFIER_INIT("__annotate_func__");

bool futureAnnotations(KvCompiler *c) { return (c->future.features & KV_CO_FUTURE_ANNOTATIONS) != 0; }

// Pushes the name and then the value, the order BUILD_MAP expects, and counts the pair. A
// parameter without an annotation emits nothing and is not counted.
int argAnnotation(KvCompiler *c, Loc loc, KvObject *name, KvAstExpr *annotation, int *count) {
    if (annotation == nullptr) return 0;
    KvCompileUnit *u = c->unit;
    KvObject *mangled = _KvSymtable_MaybeMangle(u->private_name, u->symtable_entry, name);
    // A failed mangling gives null, which the load turns into -1, so no separate check is needed.
    if (_KvEmit_LoadConstSteal(c, loc, mangled) < 0) return -1;
    if (futureAnnotations(c)) {
        if (_KvGen_AnnotationAsText(c, annotation) < 0) return -1;
    } else if (annotation->kind == KvAstKind_Starred) {
        // For *args: *Ts the starred value is unpacked into exactly one item, and that item
        // becomes the annotation.
        if (_KvEmit_Expression(c, annotation->v.Starred.value, 0) || emit(c, loc, UNPACK_SEQUENCE, 1)) return -1;
    } else if (_KvEmit_Expression(c, annotation, 0) < 0) {
        return -1;
    }
    (*count)++;
    return 0;
}

int argAnnotations(KvCompiler *c, Loc loc, KvAstArgSeq *args, int *count) {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(args); i++) {
        KvAstArg *a = args->elements[i];
        if (argAnnotation(c, loc, a->arg, a->annotation, count) < 0) return -1;
    }
    return 0;
}

// The order of these calls is the order of the resulting dict: positional-only, ordinary, starred,
// keyword-only and double-starred parameters, then the return annotation. Since return is a
// keyword, its key cannot clash with a parameter.
int functionAnnotationPairs(KvCompiler *c, Loc loc, KvAstStmt *s, int *count) {
    KvAstArguments *a = s->v.FunctionDef.args;
    if (argAnnotations(c, loc, a->posonlyargs, count) || argAnnotations(c, loc, a->args, count) ||
        (a->vararg && argAnnotation(c, loc, a->vararg->arg, a->vararg->annotation, count)) ||
        argAnnotations(c, loc, a->kwonlyargs, count) ||
        (a->kwarg && argAnnotation(c, loc, a->kwarg->arg, a->kwarg->annotation, count)))
        return -1;
    if (s->v.FunctionDef.returns != nullptr) {
        KvObject *ret = ident(&kReturnId);
        if (ret == nullptr || argAnnotation(c, loc, ret, s->v.FunctionDef.returns, count) < 0) return -1;
    }
    return 0;
}

// Starts with an empty map and stores one annotation at a time, since some may be skipped at run
// time and no fixed count is known. The two lists must have the same length; the map is left on
// the stack.
int deferredBody(KvCompiler *c, Loc loc, KvObject *annotations, KvObject *conditional, int scope_kind) {
    KvCompileUnit *u = c->unit;
    if (emit(c, loc, BUILD_MAP, 0)) return -1;
    Kv_ssize_t n = KvList_GET_SIZE(annotations);
    for (Kv_ssize_t i = 0; i < n; i++) {
        // The list holds statement addresses as integers. The target is read as a plain name
        // below, so no other kind of target may be put in the list.
        auto *st = static_cast<KvAstStmt *>(KvLong_AsVoidPtr(KvList_GET_ITEM(annotations, i)));
        if (st == nullptr) return -1;
        Loc sl = locOf(st);
        KvObject *mangled = _Kv_Mangle(u->private_name, st->v.AnnAssign.target->v.Name.id);
        if (mangled == nullptr) return -1;
        int not_set = newLabel(c);
        KvObject *index = KvList_GET_ITEM(conditional, i);
        long cond = KvLong_AsLong(index);
        // The value -1 is both a legal entry and the conversion's failure mark, so the pending
        // error tells them apart.
        bool ok = !(cond == -1 && KvErr_Occurred());
        // An entry of -1 marks an unconditional annotation. Any other number is looked up at run
        // time in __conditional_annotations__, and the annotation is skipped if it is missing
        // there.
        if (ok && cond != -1) {
            KvObject *name = ident(&kCondAnnotationsId);
            ok = name != nullptr && _KvEmit_LoadConst(c, sl, index) == 0;
            // A class body's set is reached as a free variable, a module's as a global.
            // LOAD_GLOBAL keeps a flag in its lowest bit, so name index 3 is emitted as 6.
            if (ok && scope_kind == UNIT_CLASS) {
                Kv_ssize_t idx = _KvCompile_DictIndexAdd(u->metadata.freevars, name);
                ok = idx >= 0 && emit(c, sl, LOAD_DEREF, static_cast<int>(idx)) == 0;
            } else if (ok) {
                Kv_ssize_t idx = _KvCompile_DictIndexAdd(u->metadata.names, name);
                ok = idx >= 0 && emit(c, sl, LOAD_GLOBAL, static_cast<int>(idx << 1)) == 0;
            }
            ok = ok && emit(c, sl, CONTAINS_OP, 0) == 0 && emit(c, sl, POP_JUMP_IF_FALSE, not_set) == 0;
        }
        // With the map and the value on the stack, COPY 2 brings up the map again and the key
        // follows. STORE_SUBSCR consumes these three and leaves the original map for the next
        // round.
        ok = ok && _KvEmit_Expression(c, st->v.AnnAssign.annotation, 0) == 0 && emit(c, sl, COPY, 2) == 0 &&
             _KvEmit_LoadConst(c, sl, mangled) == 0 && emit(c, loc, STORE_SUBSCR) == 0 &&
             useLabel(c, not_set) == 0;
        Kv_DECREF(mangled);
        if (!ok) return -1;
    }
    return 0;
}

}  // namespace
}  // namespace kv::cg

using namespace kv::cg;

// Reads the format as local 0, so the scope must have it as its first parameter. Formats 1 and 2
// jump to supported; 3 is greater than 2 and raises NotImplementedError.
int _KvGen_AnnotateFormatCheck(KvCompiler *c, KvSourceLocation loc) noexcept {
    int supported = newLabel(c);
    if (emit(c, loc, LOAD_FAST, 0) || _KvEmit_LoadConstSteal(c, loc, KvLong_FromLong(2)) ||
        _KvEmit_CompareOp(c, loc, KvAst_Gt) || emit(c, loc, TO_BOOL) ||
        emit(c, loc, POP_JUMP_IF_FALSE, supported) ||
        emit(c, loc, LOAD_COMMON_CONSTANT, kv::CONSTANT_NOTIMPLEMENTEDERROR) || emit(c, loc, RAISE_VARARGS, 1) ||
        useLabel(c, supported))
        return -1;
    return 0;
}

int _KvGen_EnterAnnotateScope(KvCompiler *c, KvSourceLocation loc, const void *key, KvObject *name) noexcept {
    KvCodeUnitMetadata md{};
    md.posonlyargcount = 1;
    if (_KvGen_EnterScope(c, name, UNIT_ANNOTATIONS, const_cast<void *>(key), loc.lineno, nullptr, &md) < 0)
        return -1;
    if (_KvGen_AnnotateFormatCheck(c, loc) < 0) {
        _KvCompile_PopScope(c);
        return -1;
    }
    return 0;
}

// Changes the name of local 0 in a finished code object. The instructions address locals by index,
// so behaviour stays the same. Code without locals is left alone.
int _KvGen_RenameFormatParameter(KvObject *code_obj) noexcept {
    auto *code = reinterpret_cast<KvCodeObj *>(code_obj);
    KvObject *old = code->co_localsplusnames;
    Kv_ssize_t n = KvTuple_GET_SIZE(old);
    KvObject *format = ident(&kFormatId);
    if (format == nullptr || n == 0) return format == nullptr ? -1 : 0;
    KvObject *names = KvTuple_New(n);
    if (names == nullptr) return -1;
    // KvTuple_SET_ITEM takes over a reference, and both format and the items of the old tuple are
    // borrowed, so each needs one of its own.
    Kv_INCREF(format);
    KvTuple_SET_ITEM(names, 0, format);
    for (Kv_ssize_t i = 1; i < n; i++) {
        KvObject *item = KvTuple_GET_ITEM(old, i);
        Kv_INCREF(item);
        KvTuple_SET_ITEM(names, i, item);
    }
    // The code object takes ownership of the new tuple before the old one is released, so it does
    // not point to a freed tuple in between.
    code->co_localsplusnames = names;
    Kv_DECREF(old);
    return 0;
}

// Expects the result on top of the stack. The scope is gone afterwards on success and failure
// alike, so callers must not pop it.
int _KvGen_LeaveAnnotateScope(KvCompiler *c, KvSourceLocation loc, int add_none, int flags) noexcept {
    KvObject *code = nullptr;
    if (emit(c, loc, RETURN_VALUE) == 0) code = _KvCompile_OptimizeAndAssemble(c, add_none);
    _KvCompile_PopScope(c);
    if (code == nullptr) return -1;
    int r = _KvGen_RenameFormatParameter(code);
    // Has to come after the scope is popped, because the closure is emitted into the unit that is
    // then current, the enclosing one.
    if (r == 0) r = _KvGen_MakeClosure(c, loc, code, flags);
    Kv_DECREF(code);
    return r;
}

// Returns 16 when an annotate function was left on the stack, 0 when there is nothing to evaluate
// and nothing was emitted, and -1 on failure.
int _KvGen_FunctionAnnotations(KvCompiler *c, KvSourceLocation loc, KvAstStmt *s) noexcept {
    KvAstArguments *args = s->v.FunctionDef.args;
    KvSymtableEntry *block = _KvSymtable_EntryForNode(c->symtable, args);
    if (block == nullptr) return -1;
    bool used = block->annotations_used;
    KvObject *name = block->name;
    // The name is kept with a reference of its own, because the entry it belongs to is released on
    // the next line.
    Kv_INCREF(name);
    Kv_DECREF(reinterpret_cast<KvObject *>(block));
    if (!used) {
        Kv_DECREF(name);
        return 0;
    }
    int r = _KvGen_EnterAnnotateScope(c, loc, args, name);
    Kv_DECREF(name);
    if (r < 0) return -1;
    int count = 0;
    // BUILD_MAP takes count pairs: two annotated parameters and a return annotation give 3 and
    // consume six stack items.
    if (functionAnnotationPairs(c, loc, s, &count) < 0 || emit(c, loc, BUILD_MAP, count)) {
        _KvCompile_PopScope(c);
        return -1;
    }
    if (_KvGen_LeaveAnnotateScope(c, loc, 1, 0) < 0) return -1;
    return 16;
}

// Builds the annotate function for the current module or class body and binds it there. Without
// the two lists nothing was deferred, and it returns 0 without emitting.
int _KvGen_DeferredAnnotations(KvCompiler *c, KvSourceLocation loc) noexcept {
    KvCompileUnit *u = c->unit;
    KvObject *annotations = u->deferred_annotations;
    KvObject *conditional = u->conditional_annotation_indices;
    if (annotations == nullptr || conditional == nullptr) return 0;
    KvSymtableEntry *ste = u->symtable_entry;
    if (ste->annotation_block == nullptr) {
        KvErr_SetString(KvExc_SystemError, "annotations deferred without an annotation block");
        return -1;
    }
    // Read before the annotate scope is entered, since deferredBody then runs with the annotate
    // unit as current and still has to know whether the outer unit is a class or a module.
    int scope_kind = u->scope_kind;
    bool module = scope_kind == UNIT_MODULE;
    KvInstructionSequence *setup = nullptr;
    if (module) {
        // The module's annotate function is bound before its first statement runs: its code
        // goes to a sequence of its own that replaces ANNOTATIONS_PLACEHOLDER later.
        setup = _KvInstructionSequence_New();
        if (setup == nullptr) return -1;
        u->stashed_instr_sequence = u->instr_sequence;
        u->instr_sequence = setup;
    }
    const void *key = kvSymtableKey(_KvSymtable_EntryKey(ste), 1);
    int r = _KvGen_EnterAnnotateScope(c, loc, key, ste->annotation_block->name);
    if (r == 0) {
        // The annotate scope inherits nothing from the lists: they stay with this unit.
        if (deferredBody(c, loc, annotations, conditional, scope_kind) < 0) {
            _KvCompile_PopScope(c);
            r = -1;
        } else {
            r = _KvGen_LeaveAnnotateScope(c, loc, 1, 0);
        }
    }
    // The annotate scope has been left by now, so the closure lies on this unit's stack and the
    // store binds it in this unit.
    if (r == 0) {
        KvObject *store = ste->type == kv::TYPE_CLASS ? ident(&kAnnotateFuncId) : _Kv_STR(__annotate__);
        r = store == nullptr ? -1 : _KvEmit_NameAccess(c, loc, store, KvAst_Store);
    }
    if (module) {
        // Restored on failure too, or later instructions would go to the setup sequence. The code
        // is attached only when complete, and the local reference to setup is dropped either way.
        u->instr_sequence = u->stashed_instr_sequence;
        u->stashed_instr_sequence = nullptr;
        if (r == 0) _KvInstructionSequence_SetAnnotationsCode(u->instr_sequence, setup);
        Kv_DECREF(reinterpret_cast<KvObject *>(setup));
    }
    return r;
}

// Turns the annotation back into source text and loads it as a string constant. If that fails, the
// null result becomes -1 in the load.
int _KvGen_AnnotationAsText(KvCompiler *c, KvAstExpr *annotation) noexcept {
    return _KvEmit_LoadConstSteal(c, locOf(annotation), _KvUnparse_ExprToStr(annotation, 1));
}
