// Kavrel/codegen_flow.cpp: conditional jumps, `if`, loops, `return` and `assert`.

#include "codegen_impl.h"

#include "errors.h"
#include "tupleobject.h"

namespace kv::cg {
namespace {

// Jumps to `label` when a chained comparison such as `a < b < c` has the truth value `cond`, and
// falls through otherwise. An operand is evaluated at most once, and a false link skips the
// operands after it.
int chainJump(KvCompiler *c, KvAstExpr *e, int label, bool cond) {
    Loc cl = locOf(e);
    KvAstIntSeq *ops = e->v.Compare.ops;
    KvAstExprSeq *cmps = e->v.Compare.comparators;
    Kv_ssize_t n = kvAstSeqLen(ops);
    if (_KvGen_CheckIdentityCompare(c, e) < 0) return -1;
    int cleanup = newLabel(c);
    if (_KvEmit_Expression(c, e->v.Compare.left, 0) < 0) return -1;
    // Once the operand is pushed, SWAP 2 and COPY 2 turn [a, b] into [b, a, b]. The comparison
    // consumes a and one b, and the other b stays as the left side of the next link, or as a
    // leftover when a false link jumps to `cleanup`.
    for (Kv_ssize_t i = 0; i < n - 1; i++) {
        if (_KvEmit_Expression(c, cmps->elements[i], 0) || emit(c, cl, SWAP, 2) ||
            emit(c, cl, COPY, 2) || _KvEmit_CompareOp(c, cl, ops->elements[i]) ||
            emit(c, cl, TO_BOOL) || emit(c, cl, POP_JUMP_IF_FALSE, cleanup))
            return -1;
    }
    if (_KvEmit_Expression(c, cmps->elements[n - 1], 0) ||
        _KvEmit_CompareOp(c, cl, ops->elements[n - 1]) || emit(c, cl, TO_BOOL) ||
        emit(c, cl, cond ? POP_JUMP_IF_TRUE : POP_JUMP_IF_FALSE, label))
        return -1;
    // The last link leaves no spare operand, so its fall-through must skip the POP_TOP that the
    // early exits need.
    int end = newLabel(c);
    if (emit(c, kNoLoc, JUMP_NO_INTERRUPT, end) || useLabel(c, cleanup) || emit(c, cl, POP_TOP))
        return -1;
    // An early exit means the chain is false, so it continues to `label` for a false `cond` and
    // runs into `end` for a true one.
    if (!cond && emit(c, kNoLoc, JUMP_NO_INTERRUPT, label)) return -1;
    return useLabel(c, end);
}

bool isNonEmptyTupleTest(const KvAstExpr *e) {
    if (e->kind == KvAstKind_Tuple) return kvAstSeqLen(e->v.Tuple.elts) > 0;
    if (e->kind == KvAstKind_Constant) {
        KvObject *v = e->v.Constant.value;
        return KvTuple_Check(v) && KvTuple_GET_SIZE(v) > 0;
    }
    return false;
}

}  // namespace
}  // namespace kv::cg

using namespace kv::cg;

// Recurses through `and`, `or`, `not` and conditional expressions so that they become pure control
// flow; other expressions are evaluated, converted with TO_BOOL and tested. Both outcomes leave
// the stack as it was on entry.
int _KvGen_JumpIf(KvCompiler *c, KvSourceLocation loc, KvAstExpr *e, int label, int cond) noexcept {
    if (guardStack() < 0) return -1;
    switch (e->kind) {
        case KvAstKind_BoolOp: {
            KvAstExprSeq *values = e->v.BoolOp.values;
            Kv_ssize_t n = kvAstSeqLen(values);
            bool is_or = e->v.BoolOp.op == KvAst_Or;
            int next = label;
            // `or` is settled by a true operand and `and` by a false one. If `cond` asks for that
            // same outcome, the operands jump directly to `label`; otherwise they need a label
            // past the last test. For `a or b` with cond 0, a true `a` jumps to `next` and a false
            // `b` jumps to `label`.
            if ((cond != 0) != is_or) next = newLabel(c);
            for (Kv_ssize_t i = 0; i < n - 1; i++) {
                if (_KvGen_JumpIf(c, loc, values->elements[i], next, is_or) < 0) return -1;
            }
            if (_KvGen_JumpIf(c, loc, values->elements[n - 1], label, cond) < 0) return -1;
            if (next != label && useLabel(c, next)) return -1;
            return 0;
        }
        case KvAstKind_UnaryOp:
            if (e->v.UnaryOp.op == KvAst_Not) {
                return _KvGen_JumpIf(c, loc, e->v.UnaryOp.operand, label, !cond);
            }
            break;
        case KvAstKind_IfExp: {
            int end = newLabel(c), next2 = newLabel(c);
            if (_KvGen_JumpIf(c, loc, e->v.IfExp.test, next2, 0) ||
                _KvGen_JumpIf(c, loc, e->v.IfExp.body, label, cond) ||
                emit(c, kNoLoc, JUMP_NO_INTERRUPT, end) || useLabel(c, next2) ||
                _KvGen_JumpIf(c, loc, e->v.IfExp.orelse, label, cond) || useLabel(c, end))
                return -1;
            return 0;
        }
        case KvAstKind_Compare:
            if (kvAstSeqLen(e->v.Compare.ops) >= 2) return chainJump(c, e, label, cond != 0);
            break;
        default:
            break;
    }
    Loc el = locOf(e);
    if (_KvEmit_Expression(c, e, 0) || emit(c, el, TO_BOOL) ||
        emit(c, el, cond ? POP_JUMP_IF_TRUE : POP_JUMP_IF_FALSE, label))
        return -1;
    return 0;
}

int _KvGen_If(KvCompiler *c, KvAstStmt *s) noexcept {
    Loc loc = locOf(s);
    int end = newLabel(c);
    bool has_else = kvAstSeqLen(s->v.If.orelse) > 0;
    int next = has_else ? newLabel(c) : end;
    if (_KvGen_JumpIf(c, loc, s->v.If.test, next, 0) || statements(c, s->v.If.body)) return -1;
    if (has_else) {
        if (emit(c, kNoLoc, JUMP_NO_INTERRUPT, end) || useLabel(c, next) ||
            statements(c, s->v.If.orelse))
            return -1;
    }
    return useLabel(c, end);
}

int _KvGen_While(KvCompiler *c, KvAstStmt *s) noexcept {
    Loc loc = locOf(s);
    int loop = newLabel(c), end = newLabel(c), anchor = newLabel(c);
    // A false test leaves through `anchor`, which precedes the else statements, while the block's
    // exit label `end` lies after them and so bypasses the else part.
    if (useLabel(c, loop) || pushBlock(c, KV_NEST_WHILE_LOOP, loop, loc, end, nullptr) ||
        _KvGen_JumpIf(c, loc, s->v.While.test, anchor, 0) || statements(c, s->v.While.body) ||
        emit(c, kNoLoc, JUMP, loop))
        return -1;
    popBlock(c, KV_NEST_WHILE_LOOP);
    if (useLabel(c, anchor) || statements(c, s->v.While.orelse) || useLabel(c, end)) return -1;
    return 0;
}

int _KvGen_For(KvCompiler *c, KvAstStmt *s) noexcept {
    Loc loc = locOf(s);
    Loc iloc = locOf(s->v.For.iter);
    Loc tloc = locOf(s->v.For.target);
    int start = newLabel(c), body = newLabel(c), cleanup = newLabel(c), end = newLabel(c);
    // The iterator stays on the stack throughout the loop, with the next item pushed above it. On
    // exhaustion FOR_ITER goes to `cleanup`, and POP_ITER drops the iterator before the else part
    // runs.
    if (pushBlock(c, KV_NEST_FOR_LOOP, start, loc, end, nullptr) ||
        _KvEmit_Expression(c, s->v.For.iter, 0) || emit(c, iloc, GET_ITER, 0) ||
        useLabel(c, start) || emit(c, iloc, FOR_ITER, cleanup) || emit(c, tloc, NOP) ||
        useLabel(c, body) || _KvEmit_Expression(c, s->v.For.target, 0) ||
        statements(c, s->v.For.body) || emit(c, kNoLoc, JUMP, start) || useLabel(c, cleanup) ||
        emit(c, kNoLoc, END_FOR) || emit(c, kNoLoc, POP_ITER))
        return -1;
    popBlock(c, KV_NEST_FOR_LOOP);
    if (statements(c, s->v.For.orelse) || useLabel(c, end)) return -1;
    return 0;
}

int _KvGen_AsyncFor(KvCompiler *c, KvAstStmt *s) noexcept {
    Loc loc = locOf(s);
    Loc iloc = locOf(s->v.AsyncFor.iter);
    int start = newLabel(c), send = newLabel(c), except = newLabel(c), end = newLabel(c);
    // An async iterator ends by raising StopAsyncIteration, so the await runs under SETUP_FINALLY
    // with `except` as its handler. POP_BLOCK closes that region before the target is stored,
    // which keeps exceptions from the target or the body away from END_ASYNC_FOR.
    if (_KvEmit_Expression(c, s->v.AsyncFor.iter, 0) || emit(c, iloc, GET_AITER) ||
        useLabel(c, start) || pushBlock(c, KV_NEST_ASYNC_FOR_LOOP, start, loc, end, nullptr) ||
        emit(c, loc, SETUP_FINALLY, except) || emit(c, loc, GET_ANEXT) || emit(c, loc, PUSH_NULL) ||
        _KvEmit_LoadConst(c, loc, Kv_None) || useLabel(c, send) || _KvEmit_AwaitLoop(c, loc, 1) ||
        emit(c, loc, POP_BLOCK) || emit(c, loc, NOT_TAKEN) ||
        _KvEmit_Expression(c, s->v.AsyncFor.target, 0) || statements(c, s->v.AsyncFor.body) ||
        emit(c, kNoLoc, JUMP, start))
        return -1;
    popBlock(c, KV_NEST_ASYNC_FOR_LOOP);
    if (useLabel(c, except) || emit(c, iloc, END_ASYNC_FOR, send) ||
        statements(c, s->v.AsyncFor.orelse) || useLabel(c, end))
        return -1;
    return 0;
}

int _KvGen_Return(KvCompiler *c, KvAstStmt *s) noexcept {
    Loc loc = locOf(s);
    KvAstExpr *value = s->v.Return.value;
    KvSymtableEntry *e = c->unit->symtable_entry;
    if (!isFunctionLike(e)) return _KvCompile_RaiseSyntaxError(c, loc, "'return' outside function");
    if (value != nullptr && e->generator && e->coroutine) {
        return _KvCompile_RaiseSyntaxError(c, loc, "'return' with value in async generator");
    }
    bool constant = value != nullptr && value->kind == KvAstKind_Constant;
    // A computed value must be evaluated before the enclosing blocks are unwound, and the
    // unwinding then has to preserve it on the stack. A constant can be loaded afterwards instead.
    bool keep = value != nullptr && !constant;
    if (keep) {
        if (_KvEmit_Expression(c, value, 0) < 0) return -1;
    } else if (constant) {
        loc = locOf(value);
        if (emit(c, loc, NOP)) return -1;
    }
    if (value == nullptr || value->lineno != s->lineno) {
        loc = locOf(s);
        if (emit(c, loc, NOP)) return -1;
    }
    if (_KvGen_UnwindBlockStack(c, &loc, keep, nullptr) < 0) return -1;
    if (value == nullptr) {
        if (_KvEmit_LoadConst(c, loc, Kv_None) < 0) return -1;
    } else if (constant) {
        if (_KvEmit_LoadConst(c, loc, value->v.Constant.value) < 0) return -1;
    }
    return emit(c, loc, RETURN_VALUE);
}

int _KvGen_Assert(KvCompiler *c, KvAstStmt *s) noexcept {
    Loc loc = locOf(s);
    KvAstExpr *test = s->v.Assert.test;
    // Checked before the `optimize` test, so the warning is issued even when the assertion
    // produces no code.
    if (isNonEmptyTupleTest(test) &&
        _KvCompile_IssueWarning(c, loc, "assertion is always true, perhaps remove parentheses?") < 0)
        return -1;
    if (c->optimize != 0) return 0;
    int end = newLabel(c);
    if (_KvGen_JumpIf(c, loc, test, end, 1) ||
        emit(c, loc, LOAD_COMMON_CONSTANT, kv::CONSTANT_ASSERTIONERROR))
        return -1;
    // The message sits directly above the exception class, in the slot for an optional first
    // argument, so CALL 0 still passes it. Without a message the class itself is raised.
    if (s->v.Assert.msg != nullptr &&
        (_KvEmit_Expression(c, s->v.Assert.msg, 0) || emit(c, loc, CALL, 0)))
        return -1;
    if (emit(c, locOf(test), RAISE_VARARGS, 1) || useLabel(c, end)) return -1;
    return 0;
}
