// Kavrel/codegen_func.cpp: `def`, `async def` and `lambda`: defaults, the body's code
// object, function creation with closure and attributes, decorators, generic functions,
// and the StopIteration guard of generator bodies.

#include "codegen_impl.h"

#include "codeobject.h"
#include "tupleobject.h"

namespace kv::cg {
namespace {

// Function attribute flags of SET_FUNCTION_ATTRIBUTE, in the order they are applied.
constexpr int kAttrDefaults = 1;
constexpr int kAttrKwDefaults = 2;
constexpr int kAttrAnnotations = 4;
constexpr int kAttrClosure = 8;
constexpr int kAttrAnnotate = 16;

KvCodeUnitMetadata metadataFor(KvAstArguments *args) {
    KvCodeUnitMetadata md{};
    md.argcount = kvAstSeqLen(args->args);
    md.posonlyargcount = kvAstSeqLen(args->posonlyargs);
    md.kwonlyargcount = kvAstSeqLen(args->kwonlyargs);
    return md;
}

// Leaves a map from parameter name to default value on the stack and returns 1, or emits nothing
// and returns 0 when no keyword-only parameter has a default.
int kwDefaults(KvCompiler *c, Loc loc, KvAstArgSeq *kwonly, KvAstExprSeq *defaults) {
    int count = 0;
    KvCompileUnit *u = c->unit;
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(kwonly); i++) {
        KvAstExpr *dflt = i < kvAstSeqLen(defaults) ? defaults->elements[i] : nullptr;
        // A null entry marks a required parameter: `def f(*, a, b=2)` gives a map with b alone and
        // a count of 1.
        if (dflt == nullptr) continue;
        KvObject *mangled =
            _KvSymtable_MaybeMangle(u->private_name, u->symtable_entry, kwonly->elements[i]->arg);
        if (_KvEmit_LoadConstSteal(c, loc, mangled) < 0 || _KvEmit_Expression(c, dflt, 0) < 0)
            return -1;
        count++;
    }
    if (count == 0) return 0;
    if (emit(c, loc, BUILD_MAP, count)) return -1;
    return 1;
}

int functionBodyStatements(KvCompiler *c, KvAstStmtSeq *body) {
    KvSymtableEntry *e = c->unit->symtable_entry;
    Kv_ssize_t first = 0;
    if (e->has_docstring && kvAstSeqLen(body) > 0) {
        KvAstExpr *doc = body->elements[0]->v.Expr.value;
        KvObject *cleaned = _KvCompile_CleanDoc(doc->v.Constant.value);
        if (cleaned == nullptr) return -1;
        // The cleaned docstring becomes a constant before any body statement is generated, and
        // `first` then skips the statement that held it.
        Kv_ssize_t idx = _KvCompile_AddConst(c, cleaned);
        Kv_DECREF(cleaned);
        if (idx < 0) return -1;
        first = 1;
    }
    int start = newLabel(c);
    if (useLabel(c, start)) return -1;
    bool gen = e->generator || e->coroutine;
    // The generator block has to enclose all body statements, and it is popped only after the
    // StopIteration handler has been appended.
    if (gen && pushBlock(c, KV_NEST_GENERATOR_BODY, start, kNoLoc, -1, nullptr)) return -1;
    for (Kv_ssize_t i = first; i < kvAstSeqLen(body); i++) {
        if (_KvGen_Statement(c, body->elements[i]) < 0) return -1;
    }
    if (gen) {
        if (_KvGen_WrapStopIteration(c) < 0) return -1;
        popBlock(c, KV_NEST_GENERATOR_BODY);
    }
    return 0;
}

int functionBody(KvCompiler *c, KvAstStmt *s, int is_async, int flags, int firstlineno) {
    KvAstArguments *args = s->v.FunctionDef.args;
    KvCodeUnitMetadata md = metadataFor(args);
    if (_KvGen_EnterScope(c, s->v.FunctionDef.name, is_async ? UNIT_ASYNC_FUNCTION : UNIT_FUNCTION, s,
                          firstlineno, nullptr, &md) < 0)
        return -1;
    if (functionBodyStatements(c, s->v.FunctionDef.body) < 0) {
        _KvCompile_PopScope(c);
        return -1;
    }
    KvObject *code = _KvCompile_OptimizeAndAssemble(c, 1);
    // The scope must be popped before the closure is made: _KvGen_MakeClosure emits into c->unit
    // and looks up the captured names there, and that has to be the enclosing scope.
    _KvCompile_PopScope(c);
    if (code == nullptr) return -1;
    int r = _KvGen_MakeClosure(c, locOf(s), code, flags);
    Kv_DECREF(code);
    return r;
}

// The generic-parameters scope of `def f[T](...)`: builds the type parameters, makes the
// function inside it and returns it, so defaults computed outside flow in as arguments.
int genericFunction(KvCompiler *c, KvAstStmt *s, int is_async, int flags, int firstlineno) {
    Loc loc = locOf(s);
    int n = ((flags & kAttrDefaults) ? 1 : 0) + ((flags & kAttrKwDefaults) ? 1 : 0);
    // The stack holds [defaults, kwdefaults] here. Swapping them now lets the later SWAP 3 put the
    // new function at the bottom with the two arguments in order, as [function, defaults,
    // kwdefaults].
    if (n == 2 && emit(c, loc, SWAP, 2)) return -1;
    KvObject *scope_name = KvUnicode_FromFormat("<generic parameters of %U>", s->v.FunctionDef.name);
    if (scope_name == nullptr) return -1;
    KvCodeUnitMetadata md{};
    md.argcount = n;
    int r = _KvGen_EnterScope(c, scope_name, UNIT_ANNOTATIONS, s->v.FunctionDef.type_params, firstlineno,
                              nullptr, &md);
    Kv_DECREF(scope_name);
    if (r < 0) return -1;
    // From here on failures are collected in `ok` instead of returning, so that the scope entered
    // above is popped on each path.
    bool ok = _KvGen_TypeParams(c, s->v.FunctionDef.type_params) == 0;
    for (int i = 0; ok && i < n; i++) ok = emit(c, loc, LOAD_FAST, i) == 0;
    if (ok) {
        int ann = _KvGen_FunctionAnnotations(c, loc, s);
        ok = ann >= 0 && functionBody(c, s, is_async, flags | ann, firstlineno) == 0;
    }
    // The stack is [type parameters, function]; the intrinsic takes the function first and leaves
    // it as the result.
    ok = ok && emit(c, loc, SWAP, 2) == 0 &&
         emit(c, loc, CALL_INTRINSIC_2, kv::INTRINSIC_SET_FUNCTION_TYPE_PARAMS) == 0;
    KvObject *code = ok ? _KvCompile_OptimizeAndAssemble(c, 0) : nullptr;
    _KvCompile_PopScope(c);
    if (code == nullptr) return -1;
    r = _KvGen_MakeClosure(c, loc, code, 0);
    Kv_DECREF(code);
    if (r < 0) return -1;
    // The first argument occupies the slot directly above the callable, so CALL counts one less:
    // two arguments use SWAP 3 and CALL 1, one uses SWAP 2 and CALL 0. With no arguments PUSH_NULL
    // fills that slot.
    if (n > 0) {
        if (emit(c, loc, SWAP, n + 1) || emit(c, loc, CALL, n - 1)) return -1;
    } else if (emit(c, loc, PUSH_NULL) || emit(c, loc, CALL, 0)) {
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace kv::cg

using namespace kv::cg;

// Decorator expressions are evaluated first, in source order, then the defaults, and both stay on
// the stack while the function is created above them. Applying the decorators then consumes them
// from the innermost outwards, and the final result is stored under the function's name.
int _KvGen_FunctionDef(KvCompiler *c, KvAstStmt *s, int is_async) noexcept {
    Loc loc = locOf(s);
    KvAstExprSeq *decorators = s->v.FunctionDef.decorator_list;
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(decorators); i++) {
        if (_KvEmit_Expression(c, decorators->elements[i], 0) < 0) return -1;
    }
    int firstlineno = kvAstSeqLen(decorators) ? decorators->elements[0]->lineno : s->lineno;
    int flags = _KvGen_Defaults(c, loc, s->v.FunctionDef.args);
    if (flags < 0) return -1;
    if (kvAstSeqLen(s->v.FunctionDef.type_params) > 0) {
        if (genericFunction(c, s, is_async, flags, firstlineno) < 0) return -1;
    } else {
        int ann = _KvGen_FunctionAnnotations(c, loc, s);
        if (ann < 0 || functionBody(c, s, is_async, flags | ann, firstlineno) < 0) return -1;
    }
    if (_KvGen_ApplyDecorators(c, decorators) < 0) return -1;
    return _KvEmit_NameAccess(c, loc, s->v.FunctionDef.name, KvAst_Store);
}

// Pushes the tuple of positional defaults and then the keyword-only map, each only if needed, and
// returns the flags of what was pushed. The flags must reach _KvGen_MakeClosure unchanged, since
// they tell it which values wait on the stack.
int _KvGen_Defaults(KvCompiler *c, KvSourceLocation loc, KvAstArguments *args) noexcept {
    int flags = 0;
    KvAstExprSeq *defaults = args->defaults;
    if (kvAstSeqLen(defaults) > 0) {
        for (Kv_ssize_t i = 0; i < kvAstSeqLen(defaults); i++) {
            if (_KvEmit_Expression(c, defaults->elements[i], 0) < 0) return -1;
        }
        if (emit(c, loc, BUILD_TUPLE, static_cast<int>(kvAstSeqLen(defaults)))) return -1;
        flags |= kAttrDefaults;
    }
    if (kvAstSeqLen(args->kwonlyargs) > 0) {
        int r = kwDefaults(c, loc, args->kwonlyargs, args->kw_defaults);
        if (r < 0) return -1;
        if (r > 0) flags |= kAttrKwDefaults;
    }
    return flags;
}

int _KvGen_Lambda(KvCompiler *c, KvAstExpr *e) noexcept {
    Loc loc = locOf(e);
    int n = e->lineno;
    KvAstArguments *args = e->v.Lambda.args;
    int flags = _KvGen_Defaults(c, loc, args);
    if (flags < 0) return -1;
    KvCodeUnitMetadata md = metadataFor(args);
    if (_KvCompile_PushScope(c, _Kv_STR(anon_lambda), UNIT_LAMBDA, e, n, nullptr, &md) < 0) return -1;
    KvSymtableEntry *ste = c->unit->symtable_entry;
    Loc gen_loc{n, n, -1, -1};
    Loc resume_loc{n, n, 0, 0};
    bool ok = _KvCompile_SetQualname(c) == 0;
    // A lambda pushes its scope directly, so it emits the entry sequence itself. For a generator
    // or coroutine, RETURN_GENERATOR and POP_TOP must come before RESUME.
    if (ok && (ste->generator || ste->coroutine)) {
        ok = emit(c, gen_loc, RETURN_GENERATOR) == 0 && emit(c, gen_loc, POP_TOP) == 0;
    }
    ok = ok && emit(c, resume_loc, RESUME, 0) == 0 && _KvEmit_Expression(c, e->v.Lambda.body, 0) == 0;
    KvObject *code = nullptr;
    if (ok) {
        if (!ste->generator) {
            if (emit(c, locOf(e->v.Lambda.body), RETURN_VALUE) == 0) code = _KvCompile_OptimizeAndAssemble(c, 1);
        } else {
            code = _KvCompile_OptimizeAndAssemble(c, 0);
        }
    }
    _KvCompile_PopScope(c);
    if (code == nullptr) return -1;
    int r = _KvGen_MakeClosure(c, loc, code, flags);
    Kv_DECREF(code);
    return r;
}

// Turns a code object into a function on top of the stack, consuming the attribute values that
// `flags` announces. The code object stays owned by the caller.
int _KvGen_MakeClosure(KvCompiler *c, KvSourceLocation loc, KvObject *code_obj, int flags) noexcept {
    auto *code = reinterpret_cast<KvCodeObj *>(code_obj);
    int nfree = code->co_freecount;
    if (nfree > 0) {
        KvObject *names = code->co_localsplusnames;
        Kv_ssize_t total = KvTuple_GET_SIZE(names);
        KvCompileUnit *u = c->unit;
        // The free variables are the last `nfree` names. Each is found in the enclosing unit,
        // either as a cell it owns or as a free variable it passes on, and the closure tuple keeps
        // the order the code object expects.
        for (Kv_ssize_t i = total - nfree; i < total; i++) {
            KvObject *name = KvTuple_GET_ITEM(names, i);
            int scope = _KvCompile_GetScope(c, name);
            if (scope < 0) return -1;
            KvObject *table = scope == kv::CELL ? u->metadata.cellvars : u->metadata.freevars;
            Kv_ssize_t idx = _KvCompile_DictIndex(table, name);
            if (idx < 0) {
                // A negative index without an exception means that the name is absent, which is
                // reported as an internal error.
                if (KvErr_Occurred()) return -1;
                KvObject *freevars = KvTuple_GetSlice(names, total - nfree, total);
                if (freevars == nullptr) KvErr_Clear();
                KvErr_Format(KvExc_SystemError,
                             "compiler_lookup_arg(name=%R) with reftype=%d failed in %S; "
                             "freevars of code %S: %R",
                             name, scope, u->metadata.name, code->co_name, freevars);
                Kv_XDECREF(freevars);
                return -1;
            }
            if (emit(c, loc, LOAD_CLOSURE, static_cast<int>(idx))) return -1;
        }
        if (emit(c, loc, BUILD_TUPLE, nfree)) return -1;
        flags |= kAttrClosure;
    }
    if (_KvEmit_LoadConst(c, loc, code_obj) || emit(c, loc, MAKE_FUNCTION)) return -1;
    // Each SET_FUNCTION_ATTRIBUTE takes the value just beneath the function, so this order must be
    // the reverse of the pushes. With [defaults, kwdefaults, closure, function], the closure is
    // attached first and the defaults last.
    static const int kOrder[] = {kAttrClosure, kAttrAnnotations, kAttrAnnotate, kAttrKwDefaults,
                                 kAttrDefaults};
    for (int attr : kOrder) {
        if ((flags & attr) && emit(c, loc, SET_FUNCTION_ATTRIBUTE, attr)) return -1;
    }
    return 0;
}

// With [d1, d2, f] on the stack, the first CALL 0 passes f to d2 and the second passes that result
// to d1. The loop runs backwards so that each call carries the location of the decorator it
// applies.
int _KvGen_ApplyDecorators(KvCompiler *c, KvAstExprSeq *decorators) noexcept {
    for (Kv_ssize_t i = kvAstSeqLen(decorators) - 1; i >= 0; i--) {
        if (emit(c, locOf(decorators->elements[i]), CALL, 0)) return -1;
    }
    return 0;
}

int _KvGen_WrapStopIteration(KvCompiler *c) noexcept {
    KvInstructionSequence *seq = c->unit->instr_sequence;
    int handler = newLabel(c);
    int pos = -1;
    for (int i = 0; i < seq->used; i++) {
        if (kv::seqInstr(seq, i)->opcode == RETURN_GENERATOR) {
            pos = i;
            break;
        }
    }
    if (pos < 0) {
        KvErr_SetString(KvExc_SystemError, "generator code without RETURN_GENERATOR");
        return -1;
    }
    // The position is two past RETURN_GENERATOR, after its POP_TOP, so the protected region begins
    // once the generator object exists. Normal completion returns None ahead of the handler; an
    // exception reaches it, is passed through the intrinsic and is raised again.
    if (_KvInstructionSequence_InsertAt(seq, pos + 2, SETUP_CLEANUP, handler, kNoLoc) < 0) return -1;
    if (_KvEmit_LoadConst(c, kNoLoc, Kv_None) || emit(c, kNoLoc, RETURN_VALUE) || useLabel(c, handler) ||
        emit(c, kNoLoc, CALL_INTRINSIC_1, kv::INTRINSIC_STOPITERATION_ERROR) || emit(c, kNoLoc, RERAISE, 1))
        return -1;
    return 0;
}
