// Kavrel/codegen_class.cpp: `class` statements, type-parameter lists with their lazy
// evaluators, and `type` alias statements.

#include "codegen_impl.h"

#include "listobject.h"
#include "longobject.h"
#include "setobject.h"
#include "tupleobject.h"

namespace kv::cg {
namespace {

// A dot cannot occur in a source identifier, so this hidden name and the next cannot clash with
// the program's own variables.
KvIdentifierRecord kTypeParamsHiddenId = KV_IDENTIFIER_INIT(".type_params");
KvIdentifierRecord kGenericBaseId = KV_IDENTIFIER_INIT(".generic_base");
KvIdentifierRecord kFirstLinenoId = KV_IDENTIFIER_INIT("__firstlineno__");
KvIdentifierRecord kClassDictId = KV_IDENTIFIER_INIT("__classdict__");
KvIdentifierRecord kCondAnnotationsId = KV_IDENTIFIER_INIT("__conditional_annotations__");
KvIdentifierRecord kStaticAttributesId = KV_IDENTIFIER_INIT("__static_attributes__");
KvIdentifierRecord kClassDictCellId = KV_IDENTIFIER_INIT("__classdictcell__");
KvIdentifierRecord kClassCellId = KV_IDENTIFIER_INIT("__classcell__");

// The default format of lazily evaluated bounds, constraints, defaults and alias values.
KvObject *defaultFormatTuple() {
    // Returns a new reference to the tuple (1,). KvTuple_Pack takes its own reference to the
    // integer, so the local one is dropped.
    KvObject *one = KvLong_FromLong(1);
    if (one == nullptr) return nullptr;
    KvObject *t = KvTuple_Pack(1, one);
    Kv_DECREF(one);
    return t;
}

int storeName(KvCompiler *c, Loc loc, KvIdentifierRecord *rec) {
    KvObject *name = ident(rec);
    return name == nullptr ? -1 : _KvEmit_NameAccess(c, loc, name, KvAst_Store);
}

int loadName(KvCompiler *c, Loc loc, KvIdentifierRecord *rec) {
    KvObject *name = ident(rec);
    return name == nullptr ? -1 : _KvEmit_NameAccess(c, loc, name, KvAst_Load);
}

// Finds the name's slot among the current unit's cell variables, adding it if absent. Failure
// gives a negative index, which callers must test before emitting.
int cellIndex(KvCompiler *c, KvIdentifierRecord *rec) {
    KvObject *name = ident(rec);
    if (name == nullptr) return -1;
    return static_cast<int>(_KvCompile_DictIndexAdd(c->unit->metadata.cellvars, name));
}

// Compiles one bound, constraint tuple or default into its own function, so that it is evaluated
// on demand. The defaults tuple is pushed before entering the new scope, because it belongs to the
// code that creates the function. The key must match the one under which the symbol table
// registered this scope.
int typeParamEvaluator(KvCompiler *c, KvAstExpr *e, KvObject *name, const void *key, bool allow_star) {
    Loc x = locOf(e);
    if (_KvEmit_LoadConstSteal(c, x, defaultFormatTuple()) < 0 || _KvGen_EnterAnnotateScope(c, x, key, name) < 0)
        return -1;
    bool ok;
    if (allow_star && e->kind == KvAstKind_Starred) {
        // A default such as `*Ts = *tuple[int, str]` is iterated and must yield exactly one item,
        // which becomes the evaluator's result.
        ok = _KvEmit_Expression(c, e->v.Starred.value, 0) == 0 && emit(c, x, UNPACK_SEQUENCE, 1) == 0;
    } else {
        ok = _KvEmit_Expression(c, e, 0) == 0;
    }
    if (!ok) {
        // _KvGen_LeaveAnnotateScope is not reached on this path, so the scope entered above has to
        // be popped here.
        _KvCompile_PopScope(c);
        return -1;
    }
    return _KvGen_LeaveAnnotateScope(c, x, 1, 1);
}

int staticAttributes(KvCompiler *c) {
    KvObject *set = c->unit->static_attributes;
    // With no recorded attributes the class still gets an empty tuple.
    KvObject *list = set ? KvSequence_List(set) : KvList_New(0);
    if (list == nullptr) return -1;
    // Sorting makes the constant independent of set iteration order, so the same source gives the
    // same code.
    if (KvList_Sort(list) < 0) {
        Kv_DECREF(list);
        return -1;
    }
    KvObject *tuple = KvList_AsTuple(list);
    Kv_DECREF(list);
    if (_KvEmit_LoadConstSteal(c, kNoLoc, tuple) < 0) return -1;
    return storeName(c, kNoLoc, &kStaticAttributesId);
}

int classBodyContents(KvCompiler *c, KvAstStmt *s, int firstlineno) {
    Loc f{firstlineno, firstlineno, 0, 0};
    KvCompileUnit *u = c->unit;
    KvSymtableEntry *ste = u->symtable_entry;
    // Fills in the names that class creation reads from the namespace before any user statement
    // runs, so the body can see or override them.
    if (_KvEmit_NameAccess(c, f, _Kv_STR(__name__), KvAst_Load) ||
        _KvEmit_NameAccess(c, f, _Kv_STR(__module__), KvAst_Store) ||
        _KvEmit_LoadConst(c, f, u->metadata.qualname) ||
        _KvEmit_NameAccess(c, f, _Kv_STR(__qualname__), KvAst_Store) ||
        _KvEmit_LoadConstSteal(c, f, KvLong_FromLong(u->metadata.firstlineno)) ||
        storeName(c, f, &kFirstLinenoId))
        return -1;
    // The value comes from the enclosing scope, where genericClass stored the tuple before
    // compiling this body.
    if (kvAstSeqLen(s->v.ClassDef.type_params) > 0 &&
        (loadName(c, f, &kTypeParamsHiddenId) || _KvEmit_NameAccess(c, f, _Kv_STR(__type_params__), KvAst_Store)))
        return -1;
    // Puts the live class namespace into a cell before the body runs, so that scopes nested in the
    // body can look names up in it.
    if (ste->needs_classdict) {
        int idx = cellIndex(c, &kClassDictId);
        if (idx < 0 || emit(c, f, LOAD_LOCALS) || emit(c, f, STORE_DEREF, idx)) return -1;
    }
    // The set must exist before the first annotated name in the body, because recordNameAnnotation
    // loads it from this cell to add an index.
    if (ste->has_conditional_annotations) {
        int idx = cellIndex(c, &kCondAnnotationsId);
        if (idx < 0 || emit(c, f, BUILD_SET, 0) || emit(c, f, STORE_DEREF, idx)) return -1;
    }
    // The static attributes are read from the unit after the body has been compiled, not before.
    if (_KvGen_Body(c, f, s->v.ClassDef.body, 0) < 0 || staticAttributes(c) < 0) return -1;
    if (ste->needs_classdict) {
        int idx = cellIndex(c, &kClassDictId);
        // LOAD_CLOSURE pushes the cell itself, not its contents, so class creation receives the
        // cell through the namespace.
        if (idx < 0 || emit(c, kNoLoc, LOAD_CLOSURE, idx) || storeName(c, kNoLoc, &kClassDictCellId)) return -1;
    }
    if (ste->needs_class_closure) {
        Kv_ssize_t cidx = _KvCompile_DictIndexAdd(u->metadata.cellvars, _Kv_STR(__class__));
        // The `__class__` cell is needed twice: one copy goes into the namespace so that type
        // creation can fill it with the finished class, and the other is the body's return value.
        // A body without such a cell returns None.
        if (cidx < 0 || emit(c, kNoLoc, LOAD_CLOSURE, static_cast<int>(cidx)) || emit(c, kNoLoc, COPY, 1) ||
            storeName(c, kNoLoc, &kClassCellId))
            return -1;
    } else if (_KvEmit_LoadConst(c, kNoLoc, Kv_None)) {
        return -1;
    }
    return emit(c, kNoLoc, RETURN_VALUE);
}

// Compiles the body and leaves the class builder, a null self slot, the body function and the
// class name on the stack. The last two count as arguments, which is why callers pass 2 as
// already_pushed to _KvEmit_CallArguments.
int classBody(KvCompiler *c, KvAstStmt *s, int firstlineno) {
    Loc loc = locOf(s);
    KvObject *name = s->v.ClassDef.name;
    if (_KvGen_EnterScope(c, name, UNIT_CLASS, s, firstlineno, name, nullptr) < 0) return -1;
    KvObject *code = nullptr;
    if (classBodyContents(c, s, firstlineno) == 0) code = _KvCompile_OptimizeAndAssemble(c, 1);
    // The scope is popped on success and failure alike. It must happen before the emits below,
    // which belong to the enclosing unit.
    _KvCompile_PopScope(c);
    if (code == nullptr) return -1;
    int r = (emit(c, loc, LOAD_BUILD_CLASS) || emit(c, loc, PUSH_NULL) || _KvGen_MakeClosure(c, loc, code, 0) ||
             _KvEmit_LoadConst(c, loc, name))
                ? -1 : 0;
    // The code object is owned here and released after the closure has been emitted, even if a
    // step failed.
    Kv_DECREF(code);
    return r;
}

// Wraps the class statement in a synthetic function that creates the type parameters, builds the
// class and is called straight away. The parameter names thus stay visible to the bases and body
// without leaking into the surrounding scope.
int genericClass(KvCompiler *c, KvAstStmt *s, int firstlineno) {
    Loc loc = locOf(s);
    KvObject *name = s->v.ClassDef.name;
    KvObject *scope_name = KvUnicode_FromFormat("<generic parameters of %U>", name);
    if (scope_name == nullptr) return -1;
    int r = _KvGen_EnterScope(c, scope_name, UNIT_ANNOTATIONS, s->v.ClassDef.type_params, firstlineno, name,
                              nullptr);
    Kv_DECREF(scope_name);
    if (r < 0) return -1;
    KvObject *generic_base = ident(&kGenericBaseId);
    // The order matters: the parameter tuple must be stored before the class body, which reads it.
    // The generic base is then made from the same tuple and stored, leaving the four values pushed
    // by classBody undisturbed, and is finally passed after the written bases.
    bool ok = generic_base != nullptr && _KvGen_TypeParams(c, s->v.ClassDef.type_params) == 0 &&
              storeName(c, loc, &kTypeParamsHiddenId) == 0 && classBody(c, s, firstlineno) == 0 &&
              loadName(c, loc, &kTypeParamsHiddenId) == 0 &&
              emit(c, loc, CALL_INTRINSIC_1, kv::INTRINSIC_SUBSCRIPT_GENERIC) == 0 &&
              _KvEmit_NameAccess(c, loc, generic_base, KvAst_Store) == 0 &&
              _KvEmit_CallArguments(c, loc, 2, s->v.ClassDef.bases, generic_base, s->v.ClassDef.keywords) == 0;
    KvObject *code = ok ? _KvCompile_OptimizeAndAssemble(c, 0) : nullptr;
    _KvCompile_PopScope(c);
    if (code == nullptr) return -1;
    // Runs the wrapper with no arguments, leaving its result, the class, on the enclosing stack.
    r = (_KvGen_MakeClosure(c, loc, code, 0) || emit(c, loc, PUSH_NULL) || emit(c, loc, CALL, 0)) ? -1 : 0;
    Kv_DECREF(code);
    return r;
}

// Needs the alias name and its type parameters, or None, already on the stack. The evaluator
// function becomes the third item, and the three are packed for the intrinsic that creates the
// alias.
int typeAliasValue(KvCompiler *c, KvAstStmt *s, KvObject *name) {
    Loc loc = locOf(s);
    if (_KvEmit_LoadConstSteal(c, loc, defaultFormatTuple()) < 0 || _KvGen_EnterAnnotateScope(c, loc, s, name) < 0)
        return -1;
    if (_KvEmit_Expression(c, s->v.TypeAlias.value, 0) < 0) {
        // Leaves the compiler in the scope it had on entry when the value fails to compile.
        _KvCompile_PopScope(c);
        return -1;
    }
    if (_KvGen_LeaveAnnotateScope(c, loc, 0, 1) < 0) return -1;
    if (emit(c, loc, BUILD_TUPLE, 3) || emit(c, loc, CALL_INTRINSIC_1, kv::INTRINSIC_TYPEALIAS)) return -1;
    return 0;
}

}  // namespace
}  // namespace kv::cg

using namespace kv::cg;

int _KvGen_ClassDef(KvCompiler *c, KvAstStmt *s) noexcept {
    Loc loc = locOf(s);
    KvAstExprSeq *decorators = s->v.ClassDef.decorator_list;
    // Decorators are evaluated in source order before the class is built and wait on the stack
    // beneath it. They run outside the type-parameter scope, so they cannot use its names.
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(decorators); i++) {
        if (_KvEmit_Expression(c, decorators->elements[i], 0) < 0) return -1;
    }
    int firstlineno = kvAstSeqLen(decorators) ? decorators->elements[0]->lineno : s->lineno;
    if (kvAstSeqLen(s->v.ClassDef.type_params) > 0) {
        // The wrapper has already called the class builder by the time it returns, so the argument
        // step is needed just for the non-generic form.
        if (genericClass(c, s, firstlineno) < 0) return -1;
    } else if (classBody(c, s, firstlineno) < 0 ||
               _KvEmit_CallArguments(c, loc, 2, s->v.ClassDef.bases, nullptr, s->v.ClassDef.keywords) < 0) {
        return -1;
    }
    // The name is bound after the decorators have been applied, so it refers to what they return.
    if (_KvGen_ApplyDecorators(c, decorators) < 0) return -1;
    return _KvEmit_NameAccess(c, loc, s->v.ClassDef.name, KvAst_Store);
}

// Creates the parameters in order, binds each to its name and leaves a tuple of them on the stack.
// Binding happens before the next parameter is handled, in the current scope, which callers must
// have entered.
int _KvGen_TypeParams(KvCompiler *c, KvAstTypeParamSeq *params) noexcept {
    Kv_ssize_t n = kvAstSeqLen(params);
    bool seen_default = false;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstTypeParam *tp = params->elements[i];
        Loc p = locOf(tp);
        KvObject *name;
        KvAstExpr *dflt;
        switch (tp->kind) {
            case KvAstKind_TypeVar:
                name = tp->v.TypeVar.name;
                dflt = tp->v.TypeVar.default_value;
                break;
            case KvAstKind_ParamSpec:
                name = tp->v.ParamSpec.name;
                dflt = tp->v.ParamSpec.default_value;
                break;
            case KvAstKind_TypeVarTuple:
                name = tp->v.TypeVarTuple.name;
                dflt = tp->v.TypeVarTuple.default_value;
                break;
            default:
                continue;
        }
        // Once one parameter has a default, each later one needs it too, so `[T = int, U]` is
        // rejected at U.
        if (dflt == nullptr && seen_default) {
            return _KvCompile_RaiseSyntaxError(c, p, "non-default type parameter '%U' follows default type parameter",
                                               name);
        }
        // The name is the first operand of the creating intrinsic, with a bound's evaluator, if
        // any, pushed above it.
        if (_KvEmit_LoadConst(c, p, name) < 0) return -1;
        const void *default_key = tp;
        switch (tp->kind) {
            case KvAstKind_TypeVar: {
                KvAstExpr *bound = tp->v.TypeVar.bound;
                if (bound != nullptr) {
                    // A tuple lists alternatives, as in `T: (int, str)`; any other expression is a
                    // single upper bound.
                    int intrinsic = bound->kind == KvAstKind_Tuple ? kv::INTRINSIC_TYPEVAR_WITH_CONSTRAINTS
                                                                   : kv::INTRINSIC_TYPEVAR_WITH_BOUND;
                    if (typeParamEvaluator(c, bound, name, tp, false) || emit(c, p, CALL_INTRINSIC_2, intrinsic))
                        return -1;
                } else if (emit(c, p, CALL_INTRINSIC_1, kv::INTRINSIC_TYPEVAR)) {
                    return -1;
                }
                // The default's scope is registered under the node's address plus one.
                default_key = kvSymtableKey(tp, 1);
                break;
            }
            case KvAstKind_ParamSpec:
                if (emit(c, p, CALL_INTRINSIC_1, kv::INTRINSIC_PARAMSPEC)) return -1;
                break;
            default:
                if (emit(c, p, CALL_INTRINSIC_1, kv::INTRINSIC_TYPEVARTUPLE)) return -1;
                break;
        }
        if (dflt != nullptr) {
            seen_default = true;
            // Only a TypeVarTuple may have its default written with a star, so the other kinds do
            // not unpack one.
            bool star = tp->kind == KvAstKind_TypeVarTuple;
            // The intrinsic takes the parameter and the evaluator and leaves the parameter, so the
            // stack is as it was without a default.
            if (typeParamEvaluator(c, dflt, name, default_key, star) ||
                emit(c, p, CALL_INTRINSIC_2, kv::INTRINSIC_SET_TYPEPARAM_DEFAULT))
                return -1;
        }
        // One reference is bound to the name, and the other stays on the stack for BUILD_TUPLE.
        if (emit(c, p, COPY, 1) || _KvEmit_NameAccess(c, p, name, KvAst_Store)) return -1;
    }
    // An empty list has no first element to take a location from, and the result is then an empty
    // tuple.
    Loc first = n > 0 ? locOf(params->elements[0]) : kNoLoc;
    return emit(c, first, BUILD_TUPLE, static_cast<int>(n));
}

int _KvGen_TypeAlias(KvCompiler *c, KvAstStmt *s) noexcept {
    Loc loc = locOf(s);
    KvObject *name = s->v.TypeAlias.name->v.Name.id;
    KvAstTypeParamSeq *params = s->v.TypeAlias.type_params;
    if (kvAstSeqLen(params) == 0) {
        // Without type parameters no wrapper scope is needed, and None takes the place of the
        // parameter tuple.
        if (_KvEmit_LoadConst(c, loc, name) || _KvEmit_LoadConst(c, loc, Kv_None) || typeAliasValue(c, s, name))
            return -1;
        return _KvEmit_NameAccess(c, loc, name, KvAst_Store);
    }
    KvObject *scope_name = KvUnicode_FromFormat("<generic parameters of %U>", name);
    if (scope_name == nullptr) return -1;
    int r = _KvGen_EnterScope(c, scope_name, UNIT_ANNOTATIONS, params, s->lineno, nullptr, nullptr);
    Kv_DECREF(scope_name);
    if (r < 0) return -1;
    // Pushes the name and the parameter tuple inside the wrapper scope, so that the lazily
    // evaluated value can refer to the parameters.
    bool ok = _KvEmit_LoadConst(c, loc, name) == 0 && _KvGen_TypeParams(c, params) == 0 &&
              typeAliasValue(c, s, name) == 0;
    KvObject *code = ok ? _KvCompile_OptimizeAndAssemble(c, 0) : nullptr;
    // Popped on both outcomes, so the closure and its call are emitted into the enclosing unit.
    _KvCompile_PopScope(c);
    if (code == nullptr) return -1;
    r = (_KvGen_MakeClosure(c, loc, code, 0) || emit(c, loc, PUSH_NULL) || emit(c, loc, CALL, 0)) ? -1 : 0;
    Kv_DECREF(code);
    if (r < 0) return -1;
    // The alias is bound outside the wrapper, in the scope where the statement appears.
    return _KvEmit_NameAccess(c, loc, name, KvAst_Store);
}
