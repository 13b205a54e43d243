// Kavrel/codegen.cpp: the code-generation framework: emission, labels, constants and
// names, the block stack with its exit sequences, scope entry, the await loop, yields and
// comparisons.
// Invariant: the block stack of a unit is unchanged by unwinding (every block popped for
// emission is pushed back), so generators can unwind any number of times.

#include "codegen_impl.h"

#include <assert.h>

#include "errors.h"
#include "internal/unicode.h"

namespace kv::cg {

// Appends instructions to the current unit's sequence and tracks the nested blocks that a jump may
// have to leave. Emission calls are chained with ||, so a helper must return 0 on success and
// nonzero on failure for the chain to stop at the right place. The shared state is c->unit:
// entering a scope replaces it, and later instructions go to the new unit. A statement that leaves
// blocks calls _KvGen_UnwindBlockStack, which takes them innermost first, lets _KvGen_UnwindBlock
// emit the exit code of each, and restores them.
int emit(KvCompiler *c, Loc loc, int opcode, int oparg) {
    return _KvInstructionSequence_Addop(c->unit->instr_sequence, opcode, oparg, loc);
}

// The number may be used as a jump operand before useLabel gives it a position, which is how
// forward jumps are written.
int newLabel(KvCompiler *c) { return _KvInstructionSequence_NewLabel(c->unit->instr_sequence); }

int useLabel(KvCompiler *c, int label) {
    return _KvInstructionSequence_PlaceLabel(c->unit->instr_sequence, label);
}

// The result is used as a borrowed reference, so callers do not release it. They do have to check
// for null.
KvObject *ident(KvIdentifierRecord *rec) { return _KvUnicode_FromId(rec); }

// Annotation, type alias, type parameter and type variable scopes count as functions here; any
// other block type does not.
bool isFunctionLike(int block_type) {
    return block_type == kv::TYPE_FUNCTION || block_type == kv::TYPE_ANNOTATION ||
           block_type == kv::TYPE_TYPE_ALIAS || block_type == kv::TYPE_TYPE_PARAMETERS ||
           block_type == kv::TYPE_TYPE_VARIABLE;
}

bool isFunctionLike(KvSymtableEntry *e) { return isFunctionLike(e->type); }

bool isConstantExpr(const KvAstExpr *e) { return e->kind == KvAstKind_Constant; }

// A null name, a non-string or a non-ASCII string is simply unequal, so only an ASCII string
// reaches the comparison.
bool isAsciiName(KvObject *name, const char *text) {
    return name != nullptr && KvUnicode_Check(name) && kv::strIsAscii(name) &&
           _KvUnicode_EqualToASCIIString(name, text);
}

// Stops at the first statement that fails. Also used to generate a finally body again at an exit
// that leaves it.
int statements(KvCompiler *c, KvAstStmtSeq *body) {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(body); i++) {
        if (_KvGen_Statement(c, body->elements[i]) < 0) return -1;
    }
    return 0;
}

// Records a block in the unit's fixed array. The payload is stored as a plain pointer without
// taking a reference, so it must outlive the block.
int pushBlock(KvCompiler *c, int kind, int body_label, Loc loc, int exit_label, const void *payload) {
    KvCompileUnit *u = c->unit;
    // Checked before anything is written, so a refused push leaves the stack and the warning
    // counter as they were.
    if (u->frame_block_count >= kvMaxNestedBlocks) {
        return _KvCompile_RaiseSyntaxError(c, loc, "too many statically nested blocks");
    }
    KvNestedBlock *b = &u->frame_blocks[u->frame_block_count++];
    b->kind = kind;
    b->body_label = body_label;
    b->block_loc = loc;
    b->exit_label = exit_label;
    b->block_payload = payload;
    // The exceptional copy of a finally clause is generated twice; warn once.
    if (kind == KV_NEST_FINALLY_RUN) c->suppress_warnings++;
    return 0;
}

void popBlock(KvCompiler *c, int kind) {
    KvCompileUnit *u = c->unit;
    // Popping an empty stack does nothing, so the count cannot go below zero.
    if (u->frame_block_count <= 0) return;
    KvNestedBlock *b = &u->frame_blocks[--u->frame_block_count];
    // Pushes and pops are paired by the generator that pushed; -1 pops whatever is on top.
    assert(kind < 0 || b->kind == kind);
    (void)kind;
    // Undoes the increment made by pushBlock. Unwinding pops and pushes the same block, and the
    // counter stays balanced through that.
    if (b->kind == KV_NEST_FINALLY_RUN) c->suppress_warnings--;
}

Loc attributeStart(Loc loc, const KvAstExpr *attribute) {
    if (attribute->end_lineno == loc.lineno) return loc;
    Loc r = loc;
    r.lineno = attribute->end_lineno;
    Kv_ssize_t len = KvUnicode_GET_LENGTH(attribute->v.Attribute.attr);
    Kv_ssize_t col = attribute->end_col_offset - len;
    // A name longer than its end column would give a negative start, so both columns are marked
    // unknown.
    if (col < 0) {
        r.col_offset = -1;
        r.end_col_offset = -1;
    } else {
        r.col_offset = static_cast<int32_t>(col);
    }
    // The start may have moved past the old end; these two steps pull the end along so that the
    // range never runs backwards.
    if (r.end_lineno < r.lineno) r.end_lineno = r.lineno;
    if (r.lineno == r.end_lineno && r.end_col_offset < r.col_offset) r.end_col_offset = r.col_offset;
    return r;
}

namespace {

KvIdentifierRecord kClassDictId = KV_IDENTIFIER_INIT("__classdict__");

bool isLoopKind(int kind) {
    return kind == KV_NEST_WHILE_LOOP || kind == KV_NEST_FOR_LOOP || kind == KV_NEST_ASYNC_FOR_LOOP;
}

// An operand of `is` that can never be a meaningful identity test.
bool isLiteral(const KvAstExpr *e) {
    if (e->kind == KvAstKind_Constant) {
        KvObject *v = e->v.Constant.value;
        // These four values are singletons, so testing identity against them is meaningful.
        return v != Kv_None && v != Kv_True && v != Kv_False && v != Kv_Ellipsis;
    }
    if (e->kind == KvAstKind_Tuple) {
        // A tuple counts when all its elements are constants, None included, so the empty tuple
        // counts too. A nested tuple is not a constant node and makes it fail.
        KvAstExprSeq *elts = e->v.Tuple.elts;
        for (Kv_ssize_t i = 0; i < kvAstSeqLen(elts); i++) {
            if (elts->elements[i]->kind != KvAstKind_Constant) return false;
        }
        return true;
    }
    return false;
}

}  // namespace
}  // namespace kv::cg

using namespace kv::cg;

// Adds the value to the unit's constants and loads it by index. The caller keeps its own
// reference.
int _KvEmit_LoadConst(KvCompiler *c, KvSourceLocation loc, KvObject *obj) noexcept {
    Kv_ssize_t idx = _KvCompile_AddConst(c, obj);
    if (idx < 0) return -1;
    return emit(c, loc, LOAD_CONST, static_cast<int>(idx));
}

// Accepts the result of a creating call directly: null means that call failed and becomes -1. The
// reference is released whether or not the load was emitted.
int _KvEmit_LoadConstSteal(KvCompiler *c, KvSourceLocation loc, KvObject *obj) noexcept {
    if (obj == nullptr) return -1;
    int r = _KvEmit_LoadConst(c, loc, obj);
    Kv_DECREF(obj);
    return r;
}

// Enters the mangled name in table and emits opcode with its index. The index is shifted to leave
// room for flag bits in low, which must fit in shift bits: index 5, shift 1 and low 1 give 11.
int _KvEmit_NameIndexed(KvCompiler *c, KvSourceLocation loc, int opcode, KvObject *table,
                        KvObject *name, int shift, int low) noexcept {
    KvCompileUnit *u = c->unit;
    KvObject *mangled = _KvSymtable_MaybeMangle(u->private_name, u->symtable_entry, name);
    if (mangled == nullptr) return -1;
    Kv_ssize_t idx = _KvCompile_DictIndexAdd(table, mangled);
    Kv_DECREF(mangled);
    if (idx < 0) return -1;
    return emit(c, loc, opcode, static_cast<int>((idx << shift) | low));
}

// Adds the name to the unit's free variables if needed; the operand is its index in that table.
int _KvEmit_LoadClassDictCell(KvCompiler *c, KvSourceLocation loc) noexcept {
    KvObject *name = ident(&kClassDictId);
    if (name == nullptr) return -1;
    Kv_ssize_t idx = _KvCompile_DictIndexAdd(c->unit->metadata.freevars, name);
    if (idx < 0) return -1;
    return emit(c, loc, LOAD_DEREF, static_cast<int>(idx));
}

// Passes None for the exception type, value and traceback, which tells an exit method that the
// block ended without an exception. The call's result stays on the stack for the caller to await
// or drop.
int _KvEmit_CallExitWithNones(KvCompiler *c, KvSourceLocation loc) noexcept {
    if (_KvEmit_LoadConst(c, loc, Kv_None) || _KvEmit_LoadConst(c, loc, Kv_None) ||
        _KvEmit_LoadConst(c, loc, Kv_None) || emit(c, loc, CALL, 3))
        return -1;
    return 0;
}

// Copies the third stack item to the top for POP_EXCEPT to consume, which leaves the exception on
// top again for RERAISE.
int _KvEmit_PopExceptReraise(KvCompiler *c, KvSourceLocation loc) noexcept {
    if (emit(c, loc, COPY, 3) || emit(c, loc, POP_EXCEPT) || emit(c, loc, RERAISE, 1)) return -1;
    return 0;
}

// Expects the awaited iterator and the first value to send on the stack, and leaves the result.
// SEND goes to exit once the iterator has finished; otherwise the value is yielded and the loop
// sends what comes back.
int _KvEmit_AwaitLoop(KvCompiler *c, KvSourceLocation loc, int after_await) noexcept {
    int send = newLabel(c), fail = newLabel(c), exit = newLabel(c);
    // The handler at fail covers just the suspension, so an exception thrown in while suspended
    // goes to CLEANUP_THROW and then falls through to exit. RESUME gets 3 after an await and 2
    // after a yield from.
    if (useLabel(c, send) || emit(c, loc, SEND, exit) || emit(c, loc, SETUP_FINALLY, fail) ||
        emit(c, loc, YIELD_VALUE, 1) || emit(c, kNoLoc, POP_BLOCK) ||
        emit(c, loc, RESUME, after_await ? 3 : 2) || emit(c, loc, JUMP_NO_INTERRUPT, send) ||
        useLabel(c, fail) || emit(c, loc, CLEANUP_THROW) || useLabel(c, exit) ||
        emit(c, loc, END_SEND))
        return -1;
    return 0;
}

int _KvEmit_Yield(KvCompiler *c, KvSourceLocation loc) noexcept {
    KvSymtableEntry *e = c->unit->symtable_entry;
    // Both flags together mean an async generator, whose yielded values must be wrapped to tell
    // them apart from the suspensions of an await.
    if (e->generator && e->coroutine) {
        if (emit(c, loc, CALL_INTRINSIC_1, kv::INTRINSIC_ASYNC_GEN_WRAP)) return -1;
    }
    if (emit(c, loc, YIELD_VALUE, 0) || emit(c, loc, RESUME, 1)) return -1;
    return 0;
}

int _KvEmit_CompareOp(KvCompiler *c, KvSourceLocation loc, int op) noexcept {
    // Rich-comparison code per tree operator, and the outcome mask per code.
    static const int kMask[6] = {2, 10, 8, 7, 4, 12};
    int code;
    switch (op) {
        // Identity and membership have opcodes of their own, where operand 1 inverts the test.
        case KvAst_Is: return emit(c, loc, IS_OP, 0);
        case KvAst_IsNot: return emit(c, loc, IS_OP, 1);
        case KvAst_In: return emit(c, loc, CONTAINS_OP, 0);
        case KvAst_NotIn: return emit(c, loc, CONTAINS_OP, 1);
        case KvAst_Lt: code = 0; break;
        case KvAst_LtE: code = 1; break;
        case KvAst_Eq: code = 2; break;
        case KvAst_NotEq: code = 3; break;
        case KvAst_Gt: code = 4; break;
        case KvAst_GtE: code = 5; break;
        default:
            KvErr_Format(KvExc_SystemError, "%s op %d should not be possible", "comparison", op);
            return -1;
    }
    // Puts the comparison code above five low bits that hold the accepted outcomes. Less is 2,
    // greater 4 and equal 8, so LtE has mask 10 and emits 1 * 32 + 10 = 42.
    return emit(c, loc, COMPARE_OP, (code << 5) | kMask[code]);
}

// Walks the chain pair by pair and warns about the first identity test with a literal operand,
// then returns, so a chain yields one warning at most.
int _KvGen_CheckIdentityCompare(KvCompiler *c, KvAstExpr *compare) noexcept {
    KvAstIntSeq *ops = compare->v.Compare.ops;
    KvAstExprSeq *comparators = compare->v.Compare.comparators;
    KvAstExpr *left = compare->v.Compare.left;
    Kv_ssize_t n = kvAstSeqLen(ops);
    for (Kv_ssize_t i = 0; i < n && i < kvAstSeqLen(comparators); i++) {
        int op = ops->elements[i];
        KvAstExpr *right = comparators->elements[i];
        if ((op == KvAst_Is || op == KvAst_IsNot) && (isLiteral(left) || isLiteral(right))) {
            const char *tname = _KvEmit_StaticTypeName(isLiteral(left) ? left : right);
            return _KvCompile_IssueWarning(
                c, locOf(compare),
                op == KvAst_Is ? "\"is\" with '%.200s' literal. Did you mean \"==\"?"
                               : "\"is not\" with '%.200s' literal. Did you mean \"!=\"?",
                tname);
        }
        // In a is b is 1 the second test compares b with 1, so the right operand moves over to the
        // left.
        left = right;
    }
    return 0;
}

int _KvGen_PushBlock(KvCompiler *c, int kind, int body_label, KvSourceLocation loc, int exit_label,
                     const void *payload) noexcept {
    return pushBlock(c, kind, body_label, loc, exit_label, payload);
}

void _KvGen_PopBlock(KvCompiler *c) noexcept { popBlock(c, -1); }

// Emits the code that leaves one block without touching that block's own stack entry. With
// keep_value a return value lies on top of the stack; it is swapped below whatever the block has
// to drop, and is on top again at the end.
int _KvGen_UnwindBlock(KvCompiler *c, KvSourceLocation *loc, KvNestedBlock *block,
                       int keep_value) noexcept {
    switch (block->kind) {
        case KV_NEST_WHILE_LOOP:
            return 0;
        case KV_NEST_FOR_LOOP:
            // The loop keeps two items under the value. SWAP 3 turns a, b, value into value, b, a,
            // and the two pops leave just the value.
            if (keep_value && emit(c, *loc, SWAP, 3)) return -1;
            if (emit(c, *loc, POP_TOP) || emit(c, *loc, POP_TOP)) return -1;
            return 0;
        case KV_NEST_ASYNC_FOR_LOOP:
            if (keep_value && emit(c, *loc, SWAP, 2)) return -1;
            return emit(c, *loc, POP_TOP);
        case KV_NEST_TRY_BODY:
            return emit(c, *loc, POP_BLOCK);
        case KV_NEST_FINALLY_GUARD: {
            if (emit(c, *loc, POP_BLOCK)) return -1;
            // The finally body is generated in place while the return value waits on the stack.
            // This entry makes a return, break or continue inside that body drop the waiting value
            // first.
            if (keep_value && pushBlock(c, KV_NEST_HELD_VALUE, -1, *loc, -1, nullptr)) return -1;
            if (statements(c, static_cast<KvAstStmtSeq *>(const_cast<void *>(block->block_payload)))) return -1;
            if (keep_value) popBlock(c, KV_NEST_HELD_VALUE);
            *loc = kNoLoc;
            return 0;
        }
        case KV_NEST_FINALLY_RUN:
            // From saved state, exception, value, the first swap and pop remove the exception; the
            // second swap lifts the saved state to the top, where POP_EXCEPT takes it.
            if (keep_value && emit(c, *loc, SWAP, 2)) return -1;
            if (emit(c, *loc, POP_TOP)) return -1;
            if (keep_value && emit(c, *loc, SWAP, 2)) return -1;
            if (emit(c, *loc, POP_BLOCK) || emit(c, *loc, POP_EXCEPT)) return -1;
            return 0;
        case KV_NEST_WITH:
        case KV_NEST_ASYNC_WITH: {
            *loc = block->block_loc;
            if (emit(c, *loc, POP_BLOCK)) return -1;
            // Moves the value below the two items of the exit call and restores their order: a, b,
            // value becomes value, b, a and then value, a, b.
            if (keep_value && (emit(c, *loc, SWAP, 3) || emit(c, *loc, SWAP, 2))) return -1;
            if (_KvEmit_CallExitWithNones(c, *loc)) return -1;
            if (block->kind == KV_NEST_ASYNC_WITH) {
                // The exit call of an async with returns an awaitable, so it is awaited before its
                // result is dropped.
                if (emit(c, *loc, GET_AWAITABLE, 2) || emit(c, *loc, PUSH_NULL) ||
                    _KvEmit_LoadConst(c, *loc, Kv_None) || _KvEmit_AwaitLoop(c, *loc, 1))
                    return -1;
            }
            if (emit(c, *loc, POP_TOP)) return -1;
            *loc = kNoLoc;
            return 0;
        }
        case KV_NEST_HANDLER_BODY: {
            KvObject *name = static_cast<KvObject *>(const_cast<void *>(block->block_payload));
            // A handler that binds a name has one more block around its body, so it needs a second
            // POP_BLOCK.
            if (name != nullptr && emit(c, *loc, POP_BLOCK)) return -1;
            if (keep_value && emit(c, *loc, SWAP, 2)) return -1;
            if (emit(c, *loc, POP_BLOCK) || emit(c, *loc, POP_EXCEPT)) return -1;
            if (name != nullptr) {
                // Storing None first makes the delete succeed even if the handler body has already
                // deleted the name.
                if (_KvEmit_LoadConst(c, *loc, Kv_None) ||
                    _KvEmit_NameAccess(c, *loc, name, KvAst_Store) ||
                    _KvEmit_NameAccess(c, *loc, name, KvAst_Del))
                    return -1;
            }
            return 0;
        }
        case KV_NEST_HELD_VALUE:
            // The new return value replaces the one that was waiting: old, new is swapped and the
            // old one popped.
            if (keep_value && emit(c, *loc, SWAP, 2)) return -1;
            return emit(c, *loc, POP_TOP);
        default:
            return 0;
    }
}

namespace {

// The walk behind _KvGen_UnwindBlockStack. `stmt` is the location of the statement that
// leaves the blocks: the exits of `finally` and `with` blocks move the current location on
// (to nowhere), but an error about the statement itself is still reported at its line.
int unwindBlocksFrom(KvCompiler *c, KvSourceLocation *loc, int keep_value, KvNestedBlock **loop,
                     const KvSourceLocation &stmt) noexcept {
    KvCompileUnit *u = c->unit;
    // The end of the recursion. Here loop is not written, so a caller that wants to know whether a
    // loop was found must set it to null beforehand.
    if (u->frame_block_count == 0) return 0;
    KvNestedBlock *top = &u->frame_blocks[u->frame_block_count - 1];
    if (top->kind == KV_NEST_EXCEPT_STAR) {
        return _KvCompile_RaiseSyntaxError(
            c, stmt, "'break', 'continue' and 'return' cannot appear in an except* block");
    }
    // With a loop pointer, as for break and continue, the walk stops at the nearest loop and
    // leaves it in place. With null, loops are unwound like other blocks.
    if (loop != nullptr && isLoopKind(top->kind)) {
        *loop = top;
        return 0;
    }
    // A copy is needed because generating the exit code may push blocks into the slot just freed.
    KvNestedBlock copy = *top;
    // Popped before its exit code is generated, so a return inside a finally body unwinds just the
    // outer blocks and does not run into the same finally again.
    popBlock(c, copy.kind);
    if (_KvGen_UnwindBlock(c, loc, &copy, keep_value) < 0) return -1;
    if (unwindBlocksFrom(c, loc, keep_value, loop, stmt) < 0) return -1;
    // Runs as the recursion returns, so the outermost block goes back first and the original order
    // is restored. After a failure the blocks stay popped.
    return pushBlock(c, copy.kind, copy.body_label, copy.block_loc, copy.exit_label,
                     copy.block_payload);
}

}  // namespace

// For a return inside a with inside a for loop, this emits the exit call first and the two loop
// pops second, then leaves both blocks on the stack for the code that follows.
int _KvGen_UnwindBlockStack(KvCompiler *c, KvSourceLocation *loc, int keep_value,
                            KvNestedBlock **loop) noexcept {
    const KvSourceLocation stmt = *loc;
    return unwindBlocksFrom(c, loc, keep_value, loop, stmt);
}

// On success the new scope is current and the caller has to pop it; on failure it has already been
// popped here, so the caller must not pop it again.
int _KvGen_EnterScope(KvCompiler *c, KvObject *name, int scope_kind, void *key, int firstlineno,
                      KvObject *private_name, KvCodeUnitMetadata *metadata) noexcept {
    if (_KvCompile_PushScope(c, name, scope_kind, key, firstlineno, private_name, metadata) < 0)
        return -1;
    // Read after the push, so this is the entry of the new scope and not of the enclosing one.
    KvSymtableEntry *e = c->unit->symtable_entry;
    Loc gen_loc{firstlineno, firstlineno, -1, -1};
    Loc resume_loc{scope_kind == UNIT_MODULE ? 0 : firstlineno, firstlineno, 0, 0};
    // A generator or coroutine object is created before RESUME, so calling the function runs none
    // of the body; POP_TOP drops the value that the first resumption sends in. A module also gets
    // a placeholder where its annotation code is inserted later.
    if (_KvCompile_SetQualname(c) < 0 ||
        ((e->generator || e->coroutine) &&
         (emit(c, gen_loc, RETURN_GENERATOR) || emit(c, gen_loc, POP_TOP))) ||
        emit(c, resume_loc, RESUME, 0) ||
        (scope_kind == UNIT_MODULE && emit(c, resume_loc, ANNOTATIONS_PLACEHOLDER))) {
        _KvCompile_PopScope(c);
        return -1;
    }
    return 0;
}

int _KvGen_EnterModuleScope(KvCompiler *c, KvAstMod *mod) noexcept {
    return _KvGen_EnterScope(c, _Kv_STR(anon_module), UNIT_MODULE, mod, 1, nullptr, nullptr);
}
