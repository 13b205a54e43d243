// Kavrel/codegen_except.cpp: `try` with `except`, `except*`, `else` and `finally`, and
// `with` / `async with`. Protected regions are opened by SETUP_* pseudo-instructions naming
// their handler and closed by POP_BLOCK; the flow graph turns them into the exception table.

#include "codegen_impl.h"

namespace kv::cg {
namespace {

// Clears a handler's bound name so the exception (and its traceback) is not kept alive.
int clearName(KvCompiler *c, KvObject *name) {
    // The name is assigned None before it is deleted, so the deletion works even when the handler
    // body has already deleted it.
    if (_KvEmit_LoadConst(c, kNoLoc, Kv_None) || _KvEmit_NameAccess(c, kNoLoc, name, KvAst_Store) ||
        _KvEmit_NameAccess(c, kNoLoc, name, KvAst_Del))
        return -1;
    return 0;
}

// Runs the body under a cleanup region of its own, so that the name is cleared on the normal path
// and on the exceptional one. clearName is therefore emitted twice, once before the jump to end
// and once before the re-raise.
int handlerWithName(KvCompiler *c, KvAstExceptHandler *h, int end) {
    Loc hl = locOf(h);
    KvObject *name = h->v.ExceptHandler.name;
    int cleanup_end = newLabel(c), cleanup_body = newLabel(c);
    if (_KvEmit_NameAccess(c, hl, name, KvAst_Store) || emit(c, hl, SETUP_CLEANUP, cleanup_end) ||
        useLabel(c, cleanup_body) || pushBlock(c, KV_NEST_HANDLER_BODY, cleanup_body, hl, -1, name) ||
        statements(c, h->v.ExceptHandler.body))
        return -1;
    // popBlock updates the compiler's own record of nesting, while the POP_BLOCK instructions
    // close regions in the emitted code. Both have to be kept in step.
    popBlock(c, KV_NEST_HANDLER_BODY);
    // The first POP_BLOCK closes the region opened here, the second the SETUP_CLEANUP opened by
    // _KvGen_TryExcept. The bound name is cleared after both, outside either region.
    if (emit(c, kNoLoc, POP_BLOCK) || emit(c, kNoLoc, POP_BLOCK) || emit(c, kNoLoc, POP_EXCEPT) ||
        clearName(c, name) || emit(c, kNoLoc, JUMP_NO_INTERRUPT, end) || useLabel(c, cleanup_end) ||
        clearName(c, name) || emit(c, kNoLoc, RERAISE, 1))
        return -1;
    return 0;
}

// The exception is not bound, so it is dropped at once and no extra region is needed. That leaves
// a single POP_BLOCK, for the caller's cleanup.
int handlerWithoutName(KvCompiler *c, KvAstExceptHandler *h, int end) {
    Loc hl = locOf(h);
    int cleanup_body = newLabel(c);
    if (emit(c, hl, POP_TOP) || useLabel(c, cleanup_body) ||
        pushBlock(c, KV_NEST_HANDLER_BODY, cleanup_body, hl, -1, nullptr) ||
        statements(c, h->v.ExceptHandler.body))
        return -1;
    popBlock(c, KV_NEST_HANDLER_BODY);
    if (emit(c, kNoLoc, POP_BLOCK) || emit(c, kNoLoc, POP_EXCEPT) || emit(c, kNoLoc, JUMP_NO_INTERRUPT, end))
        return -1;
    return 0;
}

// The exceptional exit shared by `with` and `async with`: re-raise unless the exit
// method returned a true value.
int withExceptFinish(KvCompiler *c, int cleanup) {
    // The true branch removes the exception, leaves the handler with POP_EXCEPT and then drops
    // three more slots, among them the exit method and its object that have been waiting below.
    // The cleanup label takes over when the exit call or the re-raise raises, and exit2 lets the
    // suppressed path jump past it.
    int suppress = newLabel(c), exit2 = newLabel(c);
    if (emit(c, kNoLoc, TO_BOOL) || emit(c, kNoLoc, POP_JUMP_IF_TRUE, suppress) ||
        emit(c, kNoLoc, RERAISE, 2) || useLabel(c, suppress) || emit(c, kNoLoc, POP_TOP) ||
        emit(c, kNoLoc, POP_BLOCK) || emit(c, kNoLoc, POP_EXCEPT) || emit(c, kNoLoc, POP_TOP) ||
        emit(c, kNoLoc, POP_TOP) || emit(c, kNoLoc, POP_TOP) || emit(c, kNoLoc, JUMP_NO_INTERRUPT, exit2) ||
        useLabel(c, cleanup) || _KvEmit_PopExceptReraise(c, kNoLoc) || useLabel(c, exit2))
        return -1;
    return 0;
}

// Awaits the value on top of the stack and leaves its result there. None is the first value sent
// in. The callers pass kind 1 for the enter call and 2 for the exit call.
int awaitAfter(KvCompiler *c, Loc loc, int kind) {
    if (emit(c, loc, GET_AWAITABLE, kind) || emit(c, loc, PUSH_NULL) || _KvEmit_LoadConst(c, loc, Kv_None) ||
        _KvEmit_AwaitLoop(c, loc, 1))
        return -1;
    return 0;
}

// Emits finalbody twice: once for the path where the body ends normally, once in the handler that
// re-raises afterwards. The guard entry also carries finalbody, because a statement that leaves
// the body early needs it as well.
int tryFinallyCommon(KvCompiler *c, KvAstStmt *s, KvAstStmtSeq *finalbody, bool star) {
    Loc loc = locOf(s);
    int body = newLabel(c), end = newLabel(c), exit = newLabel(c), cleanup = newLabel(c);
    if (emit(c, loc, SETUP_FINALLY, end) || useLabel(c, body) ||
        pushBlock(c, KV_NEST_FINALLY_GUARD, body, loc, end, finalbody))
        return -1;
    // try and try* keep their parts in different members of the AST union, so star must match the
    // statement kind before any part is read.
    bool has_handlers = star ? kvAstSeqLen(s->v.TryStar.handlers) > 0 : kvAstSeqLen(s->v.Try.handlers) > 0;
    if (has_handlers) {
        // The whole try/except, else block included, is nested inside the finally region, so an
        // exception raised in a handler still runs finalbody. Without handlers only the body is
        // compiled.
        if ((star ? _KvGen_TryStarExcept(c, s) : _KvGen_TryExcept(c, s)) < 0) return -1;
    } else if (statements(c, star ? s->v.TryStar.body : s->v.Try.body) < 0) {
        return -1;
    }
    // The region is closed before the first copy of finalbody. Otherwise an exception raised in
    // there would enter the handler and run finalbody a second time.
    if (emit(c, kNoLoc, POP_BLOCK)) return -1;
    popBlock(c, KV_NEST_FINALLY_GUARD);
    // SETUP_CLEANUP comes before PUSH_EXC_INFO, so if the second copy of finalbody raises, the
    // cleanup code can restore the previous exception state before passing the new one on.
    if (statements(c, finalbody) || emit(c, kNoLoc, JUMP_NO_INTERRUPT, exit) || useLabel(c, end) ||
        emit(c, kNoLoc, SETUP_CLEANUP, cleanup) || emit(c, kNoLoc, PUSH_EXC_INFO) ||
        pushBlock(c, KV_NEST_FINALLY_RUN, end, kNoLoc, -1, nullptr) || statements(c, finalbody))
        return -1;
    popBlock(c, KV_NEST_FINALLY_RUN);
    // When finalbody ends normally, the original exception continues from here.
    if (emit(c, kNoLoc, RERAISE, 0) || useLabel(c, cleanup) || _KvEmit_PopExceptReraise(c, kNoLoc) ||
        useLabel(c, exit))
        return -1;
    return 0;
}

}  // namespace
}  // namespace kv::cg

using namespace kv::cg;

// Tests the handlers in source order as a chain: a failed type test jumps to the next handler, and
// a completed handler jumps to end. After the last one, an exception that matched nothing is
// re-raised.
int _KvGen_TryExcept(KvCompiler *c, KvAstStmt *s) noexcept {
    Loc loc = locOf(s);
    KvAstExceptHandlerSeq *handlers = s->v.Try.handlers;
    Kv_ssize_t n = kvAstSeqLen(handlers);
    int body = newLabel(c), except = newLabel(c), end = newLabel(c), cleanup = newLabel(c);
    if (emit(c, loc, SETUP_FINALLY, except) || useLabel(c, body) ||
        pushBlock(c, KV_NEST_TRY_BODY, body, loc, -1, nullptr) || statements(c, s->v.Try.body))
        return -1;
    popBlock(c, KV_NEST_TRY_BODY);
    // The else block follows POP_BLOCK, so its exceptions are not caught by the handlers of the
    // same statement.
    if (emit(c, kNoLoc, POP_BLOCK) || statements(c, s->v.Try.orelse) ||
        emit(c, kNoLoc, JUMP_NO_INTERRUPT, end) || useLabel(c, except) ||
        emit(c, kNoLoc, SETUP_CLEANUP, cleanup) || emit(c, kNoLoc, PUSH_EXC_INFO) ||
        pushBlock(c, KV_NEST_EXCEPT, -1, loc, -1, nullptr))
        return -1;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstExceptHandler *h = handlers->elements[i];
        Loc hl = locOf(h);
        // A handler without a type matches everything, so later ones could not be reached. With
        // two handlers, a missing type at index 0 is an error and at index 1 is allowed.
        if (h->v.ExceptHandler.type == nullptr && i < n - 1) {
            return _KvCompile_RaiseSyntaxError(c, hl, "default 'except:' must be last");
        }
        int next = newLabel(c);
        // A bare except skips the test and goes straight to its body.
        if (h->v.ExceptHandler.type != nullptr &&
            (_KvEmit_Expression(c, h->v.ExceptHandler.type, 0) || emit(c, hl, CHECK_EXC_MATCH) ||
             emit(c, hl, POP_JUMP_IF_FALSE, next)))
            return -1;
        // Both forms jump to end themselves, so the next label is reached from a failed type test
        // alone. The cleanup region is still open on that path.
        int r = h->v.ExceptHandler.name ? handlerWithName(c, h, end) : handlerWithoutName(c, h, end);
        if (r < 0 || useLabel(c, next)) return -1;
    }
    popBlock(c, KV_NEST_EXCEPT);
    if (emit(c, kNoLoc, RERAISE, 0) || useLabel(c, cleanup) || _KvEmit_PopExceptReraise(c, kNoLoc) ||
        useLabel(c, end))
        return -1;
    return 0;
}

int _KvGen_TryFinally(KvCompiler *c, KvAstStmt *s) noexcept {
    return tryFinallyCommon(c, s, s->v.Try.finalbody, false);
}

int _KvGen_TryStarFinally(KvCompiler *c, KvAstStmt *s) noexcept {
    return tryFinallyCommon(c, s, s->v.TryStar.finalbody, true);
}

// Unlike plain except, several handlers may run for one exception: each takes its matching part
// and leaves the remainder for the next. Errors raised by handler bodies are collected in a list,
// and what has to be raised is worked out once all have had their turn.
int _KvGen_TryStarExcept(KvCompiler *c, KvAstStmt *s) noexcept {
    Loc loc = locOf(s);
    KvAstExceptHandlerSeq *handlers = s->v.TryStar.handlers;
    Kv_ssize_t n = kvAstSeqLen(handlers);
    int body = newLabel(c), except = newLabel(c), orelse = newLabel(c), end = newLabel(c),
        cleanup = newLabel(c), reraise_star = newLabel(c);
    static const char kExceptHandler[] = "except handler";
    if (emit(c, loc, SETUP_FINALLY, except) || useLabel(c, body) ||
        pushBlock(c, KV_NEST_TRY_BODY, body, loc, -1, nullptr) || statements(c, s->v.TryStar.body))
        return -1;
    popBlock(c, KV_NEST_TRY_BODY);
    // The else block is emitted at the very end, outside the handler regions, so the normal path
    // has to jump there.
    if (emit(c, kNoLoc, POP_BLOCK) || emit(c, kNoLoc, JUMP_NO_INTERRUPT, orelse) || useLabel(c, except) ||
        emit(c, kNoLoc, SETUP_CLEANUP, cleanup) || emit(c, kNoLoc, PUSH_EXC_INFO) ||
        pushBlock(c, KV_NEST_EXCEPT_STAR, -1, loc, -1, kExceptHandler))
        return -1;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstExceptHandler *h = handlers->elements[i];
        Loc hl = locOf(h);
        KvObject *name = h->v.ExceptHandler.name;
        int next_except = newLabel(c), except_with_error = newLabel(c), no_match = newLabel(c);
        // Done once, before the first handler. Above the original exception this leaves the error
        // list and a copy of the exception, which serves as the remainder still to be matched.
        if (i == 0 && (emit(c, hl, BUILD_LIST, 0) || emit(c, hl, COPY, 2))) return -1;
        // The match result is copied because the jump consumes one. On None, the no_match path
        // drops the other and the handler body is skipped.
        if (h->v.ExceptHandler.type != nullptr &&
            (_KvEmit_Expression(c, h->v.ExceptHandler.type, 0) || emit(c, hl, CHECK_EG_MATCH) ||
             emit(c, hl, COPY, 1) || emit(c, hl, POP_JUMP_IF_NONE, no_match)))
            return -1;
        int cleanup_end = newLabel(c), cleanup_body = newLabel(c);
        if (name ? _KvEmit_NameAccess(c, hl, name, KvAst_Store) : emit(c, hl, POP_TOP)) return -1;
        if (emit(c, hl, SETUP_CLEANUP, cleanup_end) || useLabel(c, cleanup_body) ||
            pushBlock(c, KV_NEST_HANDLER_BODY, cleanup_body, hl, -1, name) ||
            statements(c, h->v.ExceptHandler.body))
            return -1;
        popBlock(c, KV_NEST_HANDLER_BODY);
        // A raised error is appended with operand 3 because the stack below it holds the list, the
        // remainder and one saved value, which the following POP_TOP removes. The paths for a
        // finished body, a failed body and no match then meet at except_with_error with the same
        // stack shape.
        if (emit(c, kNoLoc, POP_BLOCK) || (name && clearName(c, name)) ||
            emit(c, kNoLoc, JUMP_NO_INTERRUPT, next_except) || useLabel(c, cleanup_end) ||
            (name && clearName(c, name)) || emit(c, kNoLoc, LIST_APPEND, 3) || emit(c, kNoLoc, POP_TOP) ||
            emit(c, kNoLoc, JUMP_NO_INTERRUPT, except_with_error) || useLabel(c, next_except) ||
            emit(c, kNoLoc, NOP) || emit(c, kNoLoc, JUMP_NO_INTERRUPT, except_with_error) ||
            useLabel(c, no_match) || emit(c, hl, POP_TOP) || useLabel(c, except_with_error))
            return -1;
        // After the last handler, the unmatched remainder joins the collected errors. It is now
        // directly above the list, hence operand 1.
        if (i == n - 1 &&
            (emit(c, kNoLoc, LIST_APPEND, 1) || emit(c, kNoLoc, JUMP_NO_INTERRUPT, reraise_star)))
            return -1;
    }
    popBlock(c, KV_NEST_EXCEPT_STAR);
    int reraise = newLabel(c);
    // The intrinsic combines the original exception and the list. None means everything was
    // handled, so control goes to end; otherwise the swap puts the result below the saved state,
    // so that POP_EXCEPT takes that state and RERAISE gets the result.
    if (useLabel(c, reraise_star) ||
        emit(c, kNoLoc, CALL_INTRINSIC_2, kv::INTRINSIC_PREP_RERAISE_STAR) || emit(c, kNoLoc, COPY, 1) ||
        emit(c, kNoLoc, POP_JUMP_IF_NOT_NONE, reraise) || emit(c, kNoLoc, POP_TOP) ||
        emit(c, kNoLoc, POP_BLOCK) || emit(c, kNoLoc, POP_EXCEPT) || emit(c, kNoLoc, JUMP_NO_INTERRUPT, end) ||
        useLabel(c, reraise) || emit(c, kNoLoc, POP_BLOCK) || emit(c, kNoLoc, SWAP, 2) ||
        emit(c, kNoLoc, POP_EXCEPT) || emit(c, kNoLoc, RERAISE, 0) || useLabel(c, cleanup) ||
        _KvEmit_PopExceptReraise(c, kNoLoc) || useLabel(c, orelse) || statements(c, s->v.TryStar.orelse) ||
        useLabel(c, end))
        return -1;
    return 0;
}

// Handles the item at the given index and recurses for the rest, so `with a, b` behaves like b
// nested in a: a failure while entering b reaches the exit method of a.
int _KvGen_With(KvCompiler *c, KvAstStmt *s, int item) noexcept {
    KvAstWithItemSeq *items = s->v.With.items;
    KvAstWithItem *wi = items->elements[item];
    Loc cl = locOf(wi->context_expr);
    int block = newLabel(c), final = newLabel(c), exit = newLabel(c), cleanup = newLabel(c);
    // With m as the manager, the stack goes m m, then m exit self, and after the two swaps exit
    // self m. The enter call consumes m and leaves its result above the waiting exit pair. The
    // exit method is looked up first, so a manager without one fails before it is entered, and
    // SETUP_WITH comes after the call, so a failed enter does not trigger the exit.
    if (_KvEmit_Expression(c, wi->context_expr, 0) || emit(c, cl, COPY, 1) ||
        emit(c, cl, LOAD_SPECIAL, kv::SPECIAL___EXIT__) || emit(c, cl, SWAP, 2) || emit(c, cl, SWAP, 3) ||
        emit(c, cl, LOAD_SPECIAL, kv::SPECIAL___ENTER__) || emit(c, cl, CALL, 0) ||
        emit(c, cl, SETUP_WITH, final) || useLabel(c, block) ||
        pushBlock(c, KV_NEST_WITH, block, cl, final, s))
        return -1;
    // The target is assigned inside the protected region, so a failing assignment still calls the
    // exit method.
    if (wi->optional_vars ? _KvEmit_Expression(c, wi->optional_vars, 0) : emit(c, cl, POP_TOP)) return -1;
    if (item == kvAstSeqLen(items) - 1 ? statements(c, s->v.With.body) : _KvGen_With(c, s, item + 1)) return -1;
    // Closed before the normal exit call, so an exception raised by the exit method is not handed
    // back to it.
    if (emit(c, kNoLoc, POP_BLOCK)) return -1;
    popBlock(c, KV_NEST_WITH);
    // On the normal path the result of the exit call is dropped; it matters just on the
    // exceptional path, where withExceptFinish tests it.
    if (_KvEmit_CallExitWithNones(c, cl) || emit(c, cl, POP_TOP) || emit(c, cl, JUMP, exit) ||
        useLabel(c, final) || emit(c, cl, SETUP_CLEANUP, cleanup) || emit(c, cl, PUSH_EXC_INFO) ||
        emit(c, cl, WITH_EXCEPT_START) || withExceptFinish(c, cleanup) || useLabel(c, exit))
        return -1;
    return 0;
}

// Follows the stack layout of _KvGen_With, with an await after the enter call and after either
// exit call. The enter result is awaited before SETUP_WITH, so an error during that await does not
// run the exit method.
int _KvGen_AsyncWith(KvCompiler *c, KvAstStmt *s, int item) noexcept {
    KvAstWithItemSeq *items = s->v.AsyncWith.items;
    KvAstWithItem *wi = items->elements[item];
    Loc cl = locOf(wi->context_expr);
    int block = newLabel(c), final = newLabel(c), exit = newLabel(c), cleanup = newLabel(c);
    if (_KvEmit_Expression(c, wi->context_expr, 0) || emit(c, cl, COPY, 1) ||
        emit(c, cl, LOAD_SPECIAL, kv::SPECIAL___AEXIT__) || emit(c, cl, SWAP, 2) || emit(c, cl, SWAP, 3) ||
        emit(c, cl, LOAD_SPECIAL, kv::SPECIAL___AENTER__) || emit(c, cl, CALL, 0) || awaitAfter(c, cl, 1) ||
        emit(c, cl, SETUP_WITH, final) || useLabel(c, block) ||
        pushBlock(c, KV_NEST_ASYNC_WITH, block, cl, final, s))
        return -1;
    if (wi->optional_vars ? _KvEmit_Expression(c, wi->optional_vars, 0) : emit(c, cl, POP_TOP)) return -1;
    if (item == kvAstSeqLen(items) - 1 ? statements(c, s->v.AsyncWith.body) : _KvGen_AsyncWith(c, s, item + 1))
        return -1;
    popBlock(c, KV_NEST_ASYNC_WITH);
    // On the exceptional path the await has to come before the truth test in withExceptFinish. An
    // unawaited coroutine object would count as true and suppress the exception.
    if (emit(c, cl, POP_BLOCK) || _KvEmit_CallExitWithNones(c, cl) || awaitAfter(c, cl, 2) ||
        emit(c, cl, POP_TOP) || emit(c, cl, JUMP, exit) || useLabel(c, final) ||
        emit(c, cl, SETUP_CLEANUP, cleanup) || emit(c, cl, PUSH_EXC_INFO) || emit(c, cl, WITH_EXCEPT_START) ||
        awaitAfter(c, cl, 2) || withExceptFinish(c, cleanup) || useLabel(c, exit))
        return -1;
    return 0;
}
