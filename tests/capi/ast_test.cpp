// tests/capi/ast_test.cpp: the compilation arena (block growth, rounding, owned objects,
// oversize requests), arena sequences, and the syntax-tree constructors (required-field
// errors, stored fields, kind numbers).

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "Kavrel.h"
#include "internal/arena.h"
#include "internal/ast.h"
#include "fail_alloc.h"
#include "test_support.h"

namespace {

// Drives the arena allocator, the arena sequences and the syntax-tree constructors, and checks
// results partly by reading the arena's own block list and offsets. Sequences and nodes are carved
// from the same blocks as raw requests, so a change in `current->offset` shows what a call
// consumed. Failures are checked as a pair: a null or -1 result, then the text from
// `kvtest::pendingMessage()`, which is also relied on to consume the pending error before the next
// step. The allocation-failure tests manage their arenas by hand and inject faults through
// `kvtest::FailNthAllocation`.
struct ArenaHolder {
    KvArena *a = _KvArena_New();
    // The null test covers a failed creation, so a test that stops at its first assertion still
    // unwinds without freeing a null arena.
    ~ArenaHolder() { if (a) _KvArena_Free(a); }
};

uintptr_t addr(void *p) { return reinterpret_cast<uintptr_t>(p); }

// Counts by following `next` from `head`, so full blocks are included as well as the current one.
int blockCount(KvArena *a) {
    int n = 0;
    for (KvArenaBlock *b = a->head; b; b = b->next) ++n;
    return n;
}

// ---- arena ----

TEST(Arena, NewArenaHasOneEmptyDefaultBlock) {
    ArenaHolder h;
    ASSERT_NE(h.a, nullptr);
    EXPECT_EQ(h.a->head, h.a->current);
    EXPECT_EQ(h.a->head->capacity, 8192u);
    EXPECT_EQ(h.a->head->offset, 0u);
    EXPECT_EQ(h.a->head->next, nullptr);
    EXPECT_EQ(KvList_Size(h.a->objects), 0);
}

// Offsets run 0, 8, 16, 24: the 5- and 3-byte requests each take 8 bytes and the 8-byte one takes
// exactly 8.
TEST(Arena, RequestsAreRoundedToEightAndAligned) {
    ArenaHolder h;
    void *zero = _KvArena_Malloc(h.a, 0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(h.a->current->offset, 0u) << "a 0-byte request consumes nothing";
    void *p5 = _KvArena_Malloc(h.a, 5);
    void *p3 = _KvArena_Malloc(h.a, 3);
    void *p8 = _KvArena_Malloc(h.a, 8);
    // The 0-byte request returned the current position without advancing it, so the next request
    // gets the same address. A non-null result from a 0-byte request is therefore not a unique
    // pointer.
    EXPECT_EQ(zero, p5);
    EXPECT_EQ(addr(p3) - addr(p5), 8u);
    EXPECT_EQ(addr(p8) - addr(p3), 8u);
    for (void *p : {p5, p3, p8}) EXPECT_EQ(addr(p) % 8, 0u);
    EXPECT_EQ(h.a->current->offset, 24u);
}

TEST(Arena, BlockGrowth) {
    ArenaHolder h;
    // Uses 16 bytes so that 8176 remain, just too few for the 8192-byte request that follows.
    ASSERT_NE(_KvArena_Malloc(h.a, 16), nullptr);
    // A full default block no longer fits the partly used first block.
    void *big = _KvArena_Malloc(h.a, 8192);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(blockCount(h.a), 2);
    EXPECT_EQ(h.a->current, h.a->head->next);
    EXPECT_EQ(h.a->current->capacity, 8192u);
    EXPECT_EQ(h.a->current->offset, 8192u);
    // The second block is filled to its last byte, so even one more byte has to open a third.
    ASSERT_NE(_KvArena_Malloc(h.a, 1), nullptr);
    EXPECT_EQ(blockCount(h.a), 3);

    // Oversize requests get a block of exactly their rounded size.
    struct { size_t request; uint64_t capacity; } cases[] = {{10000, 10000}, {10001, 10008}};
    // The third block holds only 8192 bytes, so 10000 cannot fit and gets its own block. 10001
    // rounds up to 10008. Each such block starts out full, which is why offset equals capacity and
    // the next request needs yet another block.
    for (auto c : cases) {
        void *p = _KvArena_Malloc(h.a, c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(h.a->current->capacity, c.capacity) << c.request;
        EXPECT_EQ(h.a->current->offset, c.capacity) << c.request;
        EXPECT_EQ(h.a->current->next, nullptr);
    }
    // Memory handed out is usable end to end.
    auto *bytes = static_cast<unsigned char *>(_KvArena_Malloc(h.a, 20000));
    ASSERT_NE(bytes, nullptr);
    // Touches each byte so that a block shorter than its stated size can show up under a memory
    // checker. The stored values wrap at 256, so the last byte holds 19999 % 256 = 31.
    for (int i = 0; i < 20000; ++i) bytes[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(bytes[19999], static_cast<unsigned char>(19999));
}

// Boundary case of the fit check: 8000 + 192 is exactly 8192, so a request equal to the remaining
// room must be accepted rather than moved to a new block.
TEST(Arena, RequestFillingTheRestOfABlockStaysInIt) {
    ArenaHolder h;
    ASSERT_NE(_KvArena_Malloc(h.a, 8000), nullptr);
    void *rest = _KvArena_Malloc(h.a, 192);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(blockCount(h.a), 1);
    EXPECT_EQ(addr(rest), addr(h.a->head->data) + 8000);
}

TEST(Arena, SizesThatCannotBeServedRaiseMemoryErrorAndLeaveTheArenaAlone) {
    ArenaHolder h;
    ASSERT_NE(_KvArena_Malloc(h.a, 40), nullptr);
    // SIZE_MAX and SIZE_MAX-6 would wrap to 0 when rounded up; the others round fine
    // but need a block larger than any allocation can be.
    size_t sizes[] = {SIZE_MAX, SIZE_MAX - 6, SIZE_MAX - 7, SIZE_MAX - 8,
                      static_cast<size_t>(INT64_MAX), static_cast<size_t>(INT64_MAX) - 16};
    // The 40 bytes taken beforehand give a non-zero offset to compare with, so a failed request
    // that moved the offset or linked a block would be noticed.
    for (size_t s : sizes) {
        EXPECT_EQ(_KvArena_Malloc(h.a, s), nullptr) << s;
        EXPECT_EQ(kvtest::pendingMessage(), "MemoryError: ") << s;
        EXPECT_EQ(blockCount(h.a), 1) << s;
        EXPECT_EQ(h.a->current->offset, 40u) << s;
    }
    // Still usable afterwards.
    EXPECT_NE(_KvArena_Malloc(h.a, 8), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
}

TEST(Arena, HandedOverObjectsLiveAsLongAsTheArena) {
    KvObject *obj = KvUnicode_FromString("arena-owned text that is not interned");
    ASSERT_NE(obj, nullptr);
    // The count is recorded rather than assumed, so the later checks depend only on differences
    // from it.
    Kv_ssize_t base = KV_REFCNT(obj);
    KvArena *a = _KvArena_New();
    ASSERT_NE(a, nullptr);
    // Two hand-overs: two list entries, two references, each consuming one of ours.
    Kv_INCREF(obj);
    Kv_INCREF(obj);
    // On success the arena takes over the caller's reference, so the count stays at base + 2
    // instead of rising again. The same object may be handed over twice; each entry then accounts
    // for its own reference.
    ASSERT_EQ(_KvArena_AddKvObject(a, obj), 0);
    ASSERT_EQ(_KvArena_AddKvObject(a, obj), 0);
    EXPECT_EQ(KV_REFCNT(obj), base + 2);
    EXPECT_EQ(KvList_Size(a->objects), 2);
    _KvArena_Free(a);
    // Freeing the arena dropped both handed-over references. The test's original one is still
    // held, which is what makes reading the count here valid.
    EXPECT_EQ(KV_REFCNT(obj), base);
    Kv_DECREF(obj);
}

// ---- sequences ----

TEST(ArenaSeq, LayoutZeroFillAndCounts) {
    ArenaHolder h;
    // A zero count still reserves one slot, so `slots[0]` is readable and null even though `count`
    // is 0.
    KvAstExprSeq *empty = _KvArenaSeq_NewExpr(0, h.a);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count, 0);
    EXPECT_EQ(empty->elements, empty->slots);
    EXPECT_EQ(empty->slots[0], nullptr);

    KvAstStmtSeq *three = _KvArenaSeq_NewStmt(3, h.a);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->count, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(three->elements[i], nullptr);
    EXPECT_EQ(kvAstSeqLen(three), 3);
    // A null sequence counts as empty, so code walking an optional sequence field can take its
    // length without a null check. The cast supplies the sequence type, which a bare `nullptr`
    // lacks.
    EXPECT_EQ(kvAstSeqLen(static_cast<KvAstStmtSeq *>(nullptr)), 0);

    // Every typed constructor shares the layout: header plus max(n, 1) pointer slots.
    size_t before = h.a->current->offset;
    ASSERT_NE(_KvArenaSeq_NewGeneric(1, h.a), nullptr);
    ASSERT_NE(_KvArenaSeq_NewIdentifier(0, h.a), nullptr);
    ASSERT_NE(_KvArenaSeq_NewKeyword(2, h.a), nullptr);
    ASSERT_NE(_KvArenaSeq_NewTypeParam(5, h.a), nullptr);
    // With a 16-byte header and 8-byte slots, counts 1, 0, 2 and 5 take 16 + 8, 16 + 8, 16 + 16
    // and 16 + 40 bytes. The subtraction only works because all four fit in the block that was
    // current at the start.
    EXPECT_EQ(h.a->current->offset - before, 24u + 24u + 32u + 56u);
}

TEST(ArenaSeq, IntSequencePacksEntriesAndKeepsPointerRoom) {
    ArenaHolder h;
    size_t before = h.a->current->offset;
    KvAstIntSeq *ops = _KvArenaSeq_NewInt(4, h.a);
    ASSERT_NE(ops, nullptr);
    // Four 32-bit entries need 16 bytes, but the sequence reserves four pointer slots, 32 bytes,
    // for a total of 48.
    EXPECT_EQ(h.a->current->offset - before, 16u + 4 * sizeof(void *));
    EXPECT_EQ(ops->count, 4);
    EXPECT_EQ(static_cast<void *>(ops->elements), static_cast<void *>(ops->slots));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ops->elements[i], 0);
    ops->elements[0] = KvAst_Lt;
    ops->elements[3] = KvAst_NotIn;
    // Reads the storage as plain 32-bit values to show that entries sit 4 bytes apart: entry 3 is
    // at byte 12, not at byte 24 as pointer-sized spacing would put it.
    const int32_t *raw = reinterpret_cast<const int32_t *>(ops->slots);
    EXPECT_EQ(raw[3], 10);
}

TEST(ArenaSeq, BadCountsRaiseMemoryError) {
    ArenaHolder h;
    // Covers negative counts and both overflow steps. INT64_MAX / 8 slots come to 2^63 - 8 bytes,
    // which still fits a signed size until the 16-byte header is added; two slots more already
    // exceed it in the multiplication.
    Kv_ssize_t counts[] = {-1, INT64_MIN, INT64_MAX, INT64_MAX / 8, INT64_MAX / 8 + 2};
    for (Kv_ssize_t n : counts) {
        EXPECT_EQ(_KvArenaSeq_NewExpr(n, h.a), nullptr) << n;
        EXPECT_EQ(kvtest::pendingMessage(), "MemoryError: ") << n;
        EXPECT_EQ(_KvArenaSeq_NewInt(n, h.a), nullptr) << n;
        EXPECT_EQ(kvtest::pendingMessage(), "MemoryError: ") << n;
    }
}

// ---- node records and constructors ----

TEST(AstNodes, KindAndEnumeratorNumbers) {
    // Numbering restarts at 1 in each category, so Module, FunctionDef, ExceptHandler and
    // TypeIgnore are all 1, and a kind number means nothing without its record type. Adding a row
    // ahead of a pinned one shifts its number and fails here.
    EXPECT_EQ(KvAstKind_Module, 1);
    EXPECT_EQ(KvAstKind_FunctionType, 4);
    EXPECT_EQ(KvAstKind_FunctionDef, 1);
    EXPECT_EQ(KvAstKind_Import, 21);
    EXPECT_EQ(KvAstKind_Continue, 28);
    EXPECT_EQ(KvAstKind_Pipe, 4);
    EXPECT_EQ(KvAstKind_Constant, 23);
    EXPECT_EQ(KvAstKind_Slice, 30);
    EXPECT_EQ(KvAstKind_ExceptHandler, 1);
    EXPECT_EQ(KvAstKind_MatchOr, 8);
    EXPECT_EQ(KvAstKind_TypeIgnore, 1);
    EXPECT_EQ(KvAstKind_TypeVarTuple, 3);
    EXPECT_EQ(KvAst_Del, 3);
    EXPECT_EQ(KvAst_Or, 2);
    EXPECT_EQ(KvAst_FloorDiv, 13);
    EXPECT_EQ(KvAst_USub, 4);
    EXPECT_EQ(KvAst_NotIn, 10);
}

TEST(AstNodes, TheFamilyHasSeventySevenRequiredFields) {
    int required = 0;
// Turns the requirement token of a field into text and adds 1 only for `REQ`; other tokens add 0.
// Expanded over the node rows, this becomes one long run of additions, so marking a field required
// or optional in the rows changes the total below.
#define KV_TEST_COUNT(c, type, name, req) required += std::string(#req) == "REQ";
#define AST_KIND(category, Kind, ctor, ...) KV_AST_EACH(KV_TEST_COUNT, Kind, __VA_ARGS__)
#define AST_RECORD(name, record, ctor, positions, ...) KV_AST_EACH(KV_TEST_COUNT, name, __VA_ARGS__)
#include "internal/ast_nodes.def"
#undef KV_TEST_COUNT
    EXPECT_EQ(required, 77);
}

// Gives each test a fresh arena, an interned identifier and a ready `Name` node to use as a valid
// child. The arena and identifier are created by the member initializers, before `SetUp` builds
// the node from them.
class AstCtor : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(arena, nullptr);
        name = _KvAST_MakeName(ident, KvAst_Load, 1, 0, 1, 1, arena);
        ASSERT_NE(name, nullptr);
    }
    void TearDown() override {
        // The identifier was not handed to the arena, so the fixture still owns its reference. It
        // is dropped only after the arena, so the nodes never point at a released name.
        _KvArena_Free(arena);
        Kv_DECREF(ident);
    }
    KvArena *arena = _KvArena_New();
    KvObject *ident = KvUnicode_InternFromString("x");
    KvAstExpr *name = nullptr;
};

TEST_F(AstCtor, MissingFieldMessages) {
    KvAstExpr *e = name;
    // Each entry builds one failing node; the message is read right after the call.
    struct Case {
        const char *message;
        // Returns true when the constructor gave null, as expected. The lambdas capture nothing,
        // which is what lets them convert to this plain function pointer; their inputs must come
        // in as arguments.
        bool (*call)(KvAstExpr *, KvObject *, KvArena *);
    };
    // Several rows leave more than one required field out, which pins the order of the checks: a
    // BinOp with nothing set reports `left`, and one with both operands but operator 0 reports
    // `op`. For enumerator fields, 0 is what counts as missing.
    Case cases[] = {
        {"field 'left' is required for BinOp",
         [](KvAstExpr *, KvObject *, KvArena *a) { return !_KvAST_MakeBinOp(nullptr, 0, nullptr, 1, 0, 1, 1, a); }},
        {"field 'op' is required for BinOp",
         [](KvAstExpr *x, KvObject *, KvArena *a) { return !_KvAST_MakeBinOp(x, 0, x, 1, 0, 1, 1, a); }},
        {"field 'name' is required for FunctionDef",
         [](KvAstExpr *, KvObject *, KvArena *a) {
             return !_KvAST_MakeFunctionDef(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 0,
                                            1, 1, a);
         }},
        {"field 'args' is required for FunctionDef",
         [](KvAstExpr *, KvObject *id, KvArena *a) {
             return !_KvAST_MakeFunctionDef(id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 0, 1, 1,
                                            a);
         }},
        {"field 'ctx' is required for List",
         [](KvAstExpr *, KvObject *, KvArena *a) { return !_KvAST_MakeList(nullptr, 0, 1, 0, 1, 1, a); }},
        {"field 'ctx' is required for Tuple",
         [](KvAstExpr *, KvObject *, KvArena *a) { return !_KvAST_MakeTuple(nullptr, 0, 1, 0, 1, 1, a); }},
        {"field 'ctx' is required for Name",
         [](KvAstExpr *, KvObject *id, KvArena *a) { return !_KvAST_MakeName(id, 0, 1, 0, 1, 1, a); }},
        {"field 'value' is required for Constant",
         [](KvAstExpr *, KvObject *, KvArena *a) { return !_KvAST_MakeConstant(nullptr, nullptr, 1, 0, 1, 1, a); }},
        {"field 'key' is required for DictComp",
         [](KvAstExpr *x, KvObject *, KvArena *a) {
             return !_KvAST_MakeDictComp(nullptr, x, nullptr, 1, 0, 1, 1, a);
         }},
        {"field 'right' is required for Pipe",
         [](KvAstExpr *x, KvObject *, KvArena *a) { return !_KvAST_Pipe(x, nullptr, 1, 0, 1, 1, a); }},
        {"field 'body' is required for Expression",
         [](KvAstExpr *, KvObject *, KvArena *a) { return !_KvAST_MakeExpression(nullptr, a); }},
        {"field 'str' is required for Interpolation",
         [](KvAstExpr *x, KvObject *, KvArena *a) {
             return !_KvAST_MakeInterpolation(x, nullptr, 0, nullptr, 1, 0, 1, 1, a);
         }},
        {"field 'tag' is required for TypeIgnore",
         [](KvAstExpr *, KvObject *, KvArena *a) { return !_KvAST_MakeTypeIgnore(3, nullptr, a); }},
        {"field 'op' is required for UnaryOp",
         [](KvAstExpr *x, KvObject *, KvArena *a) { return !_KvAST_MakeUnaryOp(0, x, 1, 0, 1, 1, a); }},
        {"field 'arg' is required for arg",
         [](KvAstExpr *x, KvObject *, KvArena *a) { return !_KvAST_MakeArg(nullptr, x, nullptr, 1, 0, 1, 1, a); }},
        {"field 'value' is required for keyword",
         [](KvAstExpr *, KvObject *id, KvArena *a) { return !_KvAST_MakeKeyword(id, nullptr, 1, 0, 1, 1, a); }},
        {"field 'iter' is required for comprehension",
         [](KvAstExpr *x, KvObject *, KvArena *a) {
             return !_KvAST_MakeComprehension(x, nullptr, nullptr, 0, a);
         }},
        {"field 'pattern' is required for match_case",
         [](KvAstExpr *x, KvObject *, KvArena *a) { return !_KvAST_MakeMatchCase(nullptr, x, nullptr, a); }},
        {"field 'target' is required for AugAssign",
         [](KvAstExpr *, KvObject *, KvArena *a) {
             return !_KvAST_MakeAugAssign(nullptr, 0, nullptr, 1, 0, 1, 1, a);
         }},
    };
    for (const Case &c : cases) {
        // Taken before each call to prove that a rejected node consumes no arena memory, meaning
        // required fields are checked before the record is allocated.
        uint64_t offset = arena->current->offset;
        EXPECT_TRUE(c.call(e, ident, arena)) << c.message;
        EXPECT_EQ(kvtest::pendingMessage(), std::string("ValueError: ") + c.message);
        EXPECT_EQ(arena->current->offset, offset) << c.message;
    }
}

TEST_F(AstCtor, OptionalSequenceAndIntFieldsMayBeAbsent) {
    KvAstExpr *e = name;
    EXPECT_NE(_KvAST_MakeAnnAssign(e, e, nullptr, 0, 1, 0, 1, 1, arena), nullptr);
    EXPECT_NE(_KvAST_MakeImport(nullptr, 0, 1, 0, 1, 1, arena), nullptr);
    EXPECT_NE(_KvAST_MakeList(nullptr, KvAst_Load, 1, 0, 1, 1, arena), nullptr);
    EXPECT_NE(_KvAST_MakeTuple(nullptr, KvAst_Store, 1, 0, 1, 1, arena), nullptr);
    EXPECT_NE(_KvAST_MakeConstant(Kv_None, nullptr, 1, 0, 1, 1, arena), nullptr);
    // Only the key is given: a missing value is accepted here, while a missing key is rejected in
    // the message table above.
    EXPECT_NE(_KvAST_MakeDictComp(e, nullptr, nullptr, 1, 0, 1, 1, arena), nullptr);
    EXPECT_NE(_KvAST_MakePass(1, 0, 1, 4, arena), nullptr);
    EXPECT_NE(_KvAST_MakeModule(nullptr, nullptr, arena), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
}

TEST_F(AstCtor, RecordsHoldKindFieldsAndPositions) {
    KvAstExpr *right = _KvAST_MakeName(ident, KvAst_Load, 2, 5, 2, 6, arena);
    ASSERT_NE(right, nullptr);
    KvAstExpr *pipe = _KvAST_Pipe(name, right, 1, 0, 2, 6, arena);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(addr(pipe) % 8, 0u);
    // Compared with the literal 4 rather than the enumerator, so the stored number itself is
    // checked.
    EXPECT_EQ(pipe->kind, 4);
    // Children are stored as the same pointers that were passed in, not as copies, so a parent and
    // its children must share a lifetime; here one arena owns them all.
    EXPECT_EQ(pipe->v.Pipe.left, name);
    EXPECT_EQ(pipe->v.Pipe.right, right);
    EXPECT_EQ(pipe->lineno, 1);
    EXPECT_EQ(pipe->col_offset, 0);
    EXPECT_EQ(pipe->end_lineno, 2);
    EXPECT_EQ(pipe->end_col_offset, 6);
    EXPECT_EQ(right->v.Name.id, ident);
    EXPECT_EQ(right->v.Name.ctx, KvAst_Load);

    KvAstIntSeq *ops = _KvArenaSeq_NewInt(1, arena);
    KvAstExprSeq *comparators = _KvArenaSeq_NewExpr(1, arena);
    ASSERT_TRUE(ops && comparators);
    // Operators and comparators are parallel: entry 0 of each describes `name is not right`, with
    // the leftmost operand held separately.
    ops->elements[0] = KvAst_IsNot;
    comparators->elements[0] = right;
    KvAstExpr *cmp = _KvAST_MakeCompare(name, ops, comparators, 3, 1, 3, 9, arena);
    ASSERT_NE(cmp, nullptr);
    EXPECT_EQ(cmp->kind, KvAstKind_Compare);
    EXPECT_EQ(cmp->v.Compare.ops->elements[0], KvAst_IsNot);
    EXPECT_EQ(cmp->v.Compare.comparators->elements[0], right);

    // Single records: fields in order, positions only for arg/keyword/alias.
    KvAstAlias *alias = _KvAST_MakeAlias(ident, nullptr, 7, 1, 7, 2, arena);
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->name, ident);
    EXPECT_EQ(alias->asname, nullptr);
    EXPECT_EQ(alias->end_col_offset, 2);
    KvAstComprehension *comp = _KvAST_MakeComprehension(name, right, nullptr, 1, arena);
    ASSERT_NE(comp, nullptr);
    EXPECT_EQ(comp->target, name);
    EXPECT_EQ(comp->iter, right);
    EXPECT_EQ(comp->is_async, 1);

    KvAstTypeIgnore *ti = _KvAST_MakeTypeIgnore(12, ident, arena);
    ASSERT_NE(ti, nullptr);
    EXPECT_EQ(ti->kind, KvAstKind_TypeIgnore);
    // This line number is a field inside the kind's union member, unlike the `lineno` of `pipe`,
    // which sits on the record itself.
    EXPECT_EQ(ti->v.TypeIgnore.lineno, 12);
    KvAstMod *mod = _KvAST_MakeExpression(pipe, arena);
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(mod->kind, KvAstKind_Expression);
    EXPECT_EQ(mod->v.Expression.body, pipe);
}

}  // namespace

namespace {

// ---- allocation failures ----

TEST(ArenaFailures, NewArenaReportsEveryFailedStep) {
    // Fails the first allocation, then the second, and so on until a run finishes without reaching
    // the nth. If creation made three allocations, n = 1 to 3 would each have to fail cleanly and
    // n = 4 would end the loop.
    for (int n = 1;; n++) {
        KvArena *a;
        bool fired;
        {
            // The inner scope ends the injection before any assertion runs, so the allocations
            // made by the test framework and the message helper are not affected.
            kvtest::FailNthAllocation fail(n);
            a = _KvArena_New();
            fired = fail.fired();
        }
        // The fault was never reached, so creation must have succeeded and this pass owns a real
        // arena that has to be freed.
        if (!fired) {
            ASSERT_NE(a, nullptr);
            _KvArena_Free(a);
            break;
        }
        EXPECT_EQ(a, nullptr) << n;
        EXPECT_EQ(kvtest::pendingMessage(), "MemoryError: ") << n;
    }
}

TEST(ArenaFailures, FailedBlockLeavesTheArenaValid) {
    KvArena *a = _KvArena_New();
    ASSERT_NE(a, nullptr);
    // Leave less room than one expression record.
    ASSERT_NE(_KvArena_Malloc(a, 8192 - 32), nullptr);
    // Guards the setup: 32 bytes remain in the block, so the test only forces a second block while
    // the expression record is larger than that.
    static_assert(sizeof(KvAstExpr) > 32);
    KvAstExpr *e = nullptr;
    {
        kvtest::FailNthAllocation fail(1);
        // Needs a second block, which cannot be had: MemoryError from the constructor.
        e = _KvAST_MakeConstant(Kv_None, nullptr, 1, 0, 1, 4, a);
        EXPECT_TRUE(fail.fired());
    }
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "MemoryError: ");
    // The failed block was neither linked nor made current, and the offset is unchanged, so the
    // arena is exactly as it was before the call.
    EXPECT_EQ(a->head->next, nullptr);
    EXPECT_EQ(a->current, a->head);
    EXPECT_EQ(a->current->offset, 8192u - 32);
    {
        kvtest::FailNthAllocation fail(1);
        // One hundred slots need 16 + 800 bytes, far more than the 32 left, so the sequence path
        // also has to ask for a new block and fail.
        EXPECT_EQ(_KvArenaSeq_NewExpr(100, a), nullptr);
    }
    EXPECT_EQ(kvtest::pendingMessage(), "MemoryError: ");
    // Still usable, and frees cleanly.
    EXPECT_NE(_KvAST_MakeConstant(Kv_None, nullptr, 1, 0, 1, 4, a), nullptr);
    _KvArena_Free(a);
}

TEST(ArenaFailures, FailedHandOverLeavesTheReferenceWithTheCaller) {
    KvArena *a = _KvArena_New();
    ASSERT_NE(a, nullptr);
    KvObject *obj = KvUnicode_FromString("handed over under memory pressure");
    ASSERT_NE(obj, nullptr);
    Kv_ssize_t base = KV_REFCNT(obj);
    int rc = 0;
    {
        kvtest::FailNthAllocation fail(1);  // the list's first growth
        rc = _KvArena_AddKvObject(a, obj);
        EXPECT_TRUE(fail.fired());
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(kvtest::pendingMessage(), "MemoryError: ");
    // No extra reference was taken beforehand, so an unchanged count together with the empty list
    // shows that a failed hand-over consumes nothing. The caller must still release the object, as
    // the last line does.
    EXPECT_EQ(KV_REFCNT(obj), base);
    EXPECT_EQ(KvList_Size(a->objects), 0);
    _KvArena_Free(a);
    // Freeing the arena must not touch an object it never accepted; a lower count here would mean
    // a double release.
    EXPECT_EQ(KV_REFCNT(obj), base);
    Kv_DECREF(obj);
}

}  // namespace
