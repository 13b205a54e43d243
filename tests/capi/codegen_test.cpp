// tests/capi/codegen_test.cpp: code generation from syntax trees. Trees are built directly
// (symtable_tree.h plus the builders below) and compiled by the driver up to the module
// unit's instruction sequence, whose records (labels resolved to instruction indexes) are
// compared with tables of expected lines. Nested code units are checked through the code
// objects the pipeline makes from them.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "codeobject.h"
#include "compile.h"
#include "disasm.h"
#include "fail_alloc.h"
#include "internal/codegen.h"
#include "internal/codegen_growarray.h"
#include "internal/compiler.h"
#include "internal/instruction_sequence.h"
#include "internal/parser.h"
#include "symtable_tree.h"
#include "test_support.h"

// Positions of a node made here: the builder's current line, columns 0 to 1.
#define KV_CG_POS line(), 0, line(), 1

namespace {

using Lines = std::vector<std::string>;

/// The shared builder plus the node kinds the code-generation tests need.
class Builder : public kvtest::TreeBuilder {
public:
    // KV_CG_POS calls line() unqualified, so it expands only inside the builder's members; test
    // bodies that make nodes by hand pass b.line() or fixed numbers instead.
    KvAstExpr *binop(KvAstExpr *l, int op, KvAstExpr *r) { return _KvAST_MakeBinOp(l, op, r, KV_CG_POS, arena()); }
    KvAstExpr *pipe(KvAstExpr *l, KvAstExpr *r) { return _KvAST_Pipe(l, r, KV_CG_POS, arena()); }
    // Operators and operands are parallel sequences: ops[i] stands between operand i and operand i
    // + 1, with l as operand 0. For a < b < c, l is a and rest is {Lt, b}, {Lt, c}.
    KvAstExpr *compare(KvAstExpr *l, std::initializer_list<std::pair<int, KvAstExpr *>> rest) {
        KvAstIntSeq *ops = _KvArenaSeq_NewInt(static_cast<Kv_ssize_t>(rest.size()), arena());
        KvAstExprSeq *cmps = _KvArenaSeq_NewExpr(static_cast<Kv_ssize_t>(rest.size()), arena());
        Kv_ssize_t i = 0;
        for (auto &[op, e] : rest) {
            ops->elements[i] = op;
            // The index advances only on this second store, so the operator and its operand land
            // in the same slot.
            cmps->elements[i++] = e;
        }
        return _KvAST_MakeCompare(l, ops, cmps, KV_CG_POS, arena());
    }
    // ctx marks the display itself, not its elements; a store target needs its elements built with
    // store() or a starred node in KvAst_Store as well.
    KvAstExpr *list(std::initializer_list<KvAstExpr *> elts, int ctx = KvAst_Load) {
        return _KvAST_MakeList(exprs(elts), ctx, KV_CG_POS, arena());
    }
    // Takes a vector where list() takes an initializer list, for tests that choose the element
    // count at run time, such as 30 against 31.
    KvAstExpr *listOf(const std::vector<KvAstExpr *> &elts) {
        return _KvAST_MakeList(seq(elts), KvAst_Load, KV_CG_POS, arena());
    }
    KvAstExpr *tuple(std::initializer_list<KvAstExpr *> elts, int ctx = KvAst_Load) {
        return _KvAST_MakeTuple(exprs(elts), ctx, KV_CG_POS, arena());
    }
    KvAstExpr *starred(KvAstExpr *v, int ctx = KvAst_Load) { return _KvAST_MakeStarred(v, ctx, KV_CG_POS, arena()); }
    // Keys and values are the numbers 0 to pairs - 1, so the keys are distinct and one pair costs
    // two loads. dictOf(16) therefore describes 32 operands.
    KvAstExpr *dictOf(int pairs) {
        std::vector<KvAstExpr *> k, v;
        for (int i = 0; i < pairs; i++) {
            k.push_back(num(i));
            v.push_back(num(i));
        }
        return _KvAST_MakeDict(seq(k), seq(v), KV_CG_POS, arena());
    }
    KvAstExpr *subscript(KvAstExpr *v, KvAstExpr *index, int ctx = KvAst_Load) {
        return _KvAST_MakeSubscript(v, index, ctx, KV_CG_POS, arena());
    }
    KvAstExpr *slice(KvAstExpr *lo, KvAstExpr *hi, KvAstExpr *step = nullptr) {
        return _KvAST_MakeSlice(lo, hi, step, KV_CG_POS, arena());
    }
    KvAstExpr *boolop(int op, std::initializer_list<KvAstExpr *> values) {
        return _KvAST_MakeBoolOp(op, exprs(values), KV_CG_POS, arena());
    }
    // For argument counts picked at run time; the null is the keyword sequence, so the call is
    // purely positional.
    KvAstExpr *callArgs(KvAstExpr *f, const std::vector<KvAstExpr *> &args) {
        return _KvAST_MakeCall(f, seq(args), nullptr, KV_CG_POS, arena());
    }
    // A null name in kws stands for a ** argument: {nullptr, k} is written **k. The order of kws
    // is kept, which matters because runs of named keywords on either side of a ** are merged in
    // turn.
    KvAstExpr *callKws(KvAstExpr *f, std::initializer_list<KvAstExpr *> args,
                       std::initializer_list<std::pair<const char *, KvAstExpr *>> kws) {
        KvAstKeywordSeq *k = _KvArenaSeq_NewKeyword(static_cast<Kv_ssize_t>(kws.size()), arena());
        Kv_ssize_t i = 0;
        for (auto &[n, v] : kws) k->elements[i++] = _KvAST_MakeKeyword(n ? id(n) : nullptr, v, KV_CG_POS, arena());
        return _KvAST_MakeCall(f, exprs(args), k, KV_CG_POS, arena());
    }

    KvAstStmt *del(KvAstExpr *target) { return _KvAST_MakeDelete(exprs({target}), KV_CG_POS, arena()); }
    KvAstStmt *assignMany(std::initializer_list<KvAstExpr *> targets, KvAstExpr *value) {
        return _KvAST_MakeAssign(exprs(targets), value, nullptr, KV_CG_POS, arena());
    }
    KvAstStmt *augAssign(KvAstExpr *target, int op, KvAstExpr *value) {
        return _KvAST_MakeAugAssign(target, op, value, KV_CG_POS, arena());
    }
    KvAstStmt *forStmt(const char *target, KvAstExpr *iter, std::initializer_list<KvAstStmt *> body) {
        return _KvAST_MakeFor(store(target), iter, stmts(body), nullptr, nullptr, KV_CG_POS, arena());
    }
    // An empty orelse is passed on as a null sequence, so a loop without an else part carries none
    // rather than an empty one.
    KvAstStmt *whileStmt(KvAstExpr *test, std::initializer_list<KvAstStmt *> body,
                         std::initializer_list<KvAstStmt *> orelse = {}) {
        return _KvAST_MakeWhile(test, stmts(body), orelse.size() ? stmts(orelse) : nullptr, KV_CG_POS, arena());
    }
    KvAstStmt *brk() { return _KvAST_MakeBreak(KV_CG_POS, arena()); }
    KvAstStmt *cont() { return _KvAST_MakeContinue(KV_CG_POS, arena()); }
    KvAstStmt *raise(KvAstExpr *e = nullptr) { return _KvAST_MakeRaise(e, nullptr, KV_CG_POS, arena()); }
    KvAstStmt *importAs(const char *name, const char *asname) {
        KvAstAliasSeq *a = _KvArenaSeq_NewAlias(1, arena());
        a->elements[0] = _KvAST_MakeAlias(id(name), id(asname), KV_CG_POS, arena());
        return _KvAST_MakeImport(a, 0, KV_CG_POS, arena());
    }
    // Builds exactly one handler and no else or finally part. A null name gives a handler that
    // binds nothing.
    KvAstStmt *tryExcept(std::initializer_list<KvAstStmt *> body, KvAstExpr *type, const char *name,
                         std::initializer_list<KvAstStmt *> handler) {
        KvAstExceptHandlerSeq *h = _KvArenaSeq_NewExceptHandler(1, arena());
        h->elements[0] = _KvAST_MakeExceptHandler(type, name ? id(name) : nullptr, stmts(handler), KV_CG_POS, arena());
        return _KvAST_MakeTry(stmts(body), h, nullptr, nullptr, KV_CG_POS, arena());
    }
    /// try: body, then one handler per (type or null, body); star: except* handlers.
    KvAstStmt *tryHandlers(std::initializer_list<KvAstStmt *> body,
                           std::initializer_list<std::pair<KvAstExpr *, std::initializer_list<KvAstStmt *>>> handlers,
                           bool star = false) {
        // The handlers keep the order given, and a null type is a bare except. The tree is built
        // without checking that order, which is what lets a test put a bare except first and
        // expect the generator to refuse it.
        KvAstExceptHandlerSeq *h = _KvArenaSeq_NewExceptHandler(static_cast<Kv_ssize_t>(handlers.size()), arena());
        Kv_ssize_t i = 0;
        for (auto &[type, hbody] : handlers)
            h->elements[i++] = _KvAST_MakeExceptHandler(type, nullptr, stmts(hbody), KV_CG_POS, arena());
        if (star) return _KvAST_MakeTryStar(stmts(body), h, nullptr, nullptr, KV_CG_POS, arena());
        return _KvAST_MakeTry(stmts(body), h, nullptr, nullptr, KV_CG_POS, arena());
    }
    // One manager per statement; a null target means the with statement has no "as" part.
    KvAstStmt *with(KvAstExpr *manager, KvAstExpr *target, std::initializer_list<KvAstStmt *> body) {
        KvAstWithItemSeq *items = _KvArenaSeq_NewWithItem(1, arena());
        items->elements[0] = _KvAST_MakeWithItem(manager, target, arena());
        return _KvAST_MakeWith(items, stmts(body), nullptr, KV_CG_POS, arena());
    }
    /// def n(params..., defaults for the last len(defaults) positional parameters, *, kwonly...)
    KvAstStmt *funcWithDefaults(const char *n, std::initializer_list<const char *> params,
                                std::initializer_list<KvAstExpr *> defaults,
                                std::initializer_list<std::pair<const char *, KvAstExpr *>> kwonly,
                                std::initializer_list<KvAstStmt *> body) {
        // The shared helper fills in the positional parameters; the defaults and keyword-only
        // parts are then set on the same arguments object before the function node takes it.
        KvAstArguments *a = arguments(params);
        a->defaults = exprs(defaults);
        KvAstArgSeq *k = _KvArenaSeq_NewArg(static_cast<Kv_ssize_t>(kwonly.size()), arena());
        KvAstExprSeq *kd = _KvArenaSeq_NewExpr(static_cast<Kv_ssize_t>(kwonly.size()), arena());
        Kv_ssize_t i = 0;
        // The names and their defaults stay parallel. A null default still takes its slot and
        // marks a required keyword-only parameter, as with d in DefaultsAndKeywordDefaults.
        for (auto &[name, dflt] : kwonly) {
            k->elements[i] = _KvAST_MakeArg(id(name), nullptr, nullptr, KV_CG_POS, arena());
            kd->elements[i++] = dflt;
        }
        a->kwonlyargs = k;
        a->kw_defaults = kd;
        return _KvAST_MakeFunctionDef(id(n), a, stmts(body), nullptr, nullptr, nullptr, nullptr, KV_CG_POS, arena());
    }

    // Copies the pointers into an arena sequence, so the vector may be a temporary while the nodes
    // live as long as the builder's arena.
    KvAstExprSeq *seq(const std::vector<KvAstExpr *> &v) {
        KvAstExprSeq *s = _KvArenaSeq_NewExpr(static_cast<Kv_ssize_t>(v.size()), arena());
        for (size_t i = 0; i < v.size(); i++) s->elements[i] = v[i];
        return s;
    }
};

/// Outcome of generating a module: the module unit's records, or the error.
struct Generated {
    // Stays empty when generation fails, and is not filled by compileFully, whose result is in
    // code.
    Lines lines;
    // Empty on success. Tests compare it with "" first, so that a failure shows the message
    // instead of a mismatch in the records.
    std::string error;
    // A strong reference, released by the destructor. Code objects found through it, by nestedCode
    // for example, are borrowed and must not be used after this struct is gone.
    KvObject *code = nullptr;  // set by compileFully
    // The null-tolerant release is needed because generate() never sets code and compileFully
    // leaves it null on error.
    ~Generated() { Kv_XDECREF(code); }
};

// Runs the driver only up to the module unit's instruction sequence, before the optimiser and the
// assembler. That is why expected tables still hold NOPs, unreachable jumps, LOAD_CONST for small
// numbers and no final return.
Generated generate(Builder &b, KvAstMod *mod, int optimize = 0) {
    Generated g;
    KvObject *filename = KvUnicode_FromString("<test>");
    // The builder's arena holds the tree, so the builder has to outlive this call.
    KvCompiler *c = _KvCompiler_New(mod, filename, nullptr, optimize, b.arena(), nullptr);
    Kv_DECREF(filename);
    if (c == nullptr) {
        g.error = kvtest::pendingMessage();
        return g;
    }
    // A negative result means an exception is set; pendingMessage() turns it into the text that
    // the error tables compare.
    if (_KvCompile_CodegenModule(c, mod) < 0) {
        g.error = kvtest::pendingMessage();
    } else {
        // Must run before the listing: jump operands are labels until then, and the expected
        // tables give them as instruction indexes.
        _KvInstructionSequence_ResolveLabels(c->unit->instr_sequence);
        g.lines = kvtest::listing(c->unit->instr_sequence);
    }
    // The module unit is still entered after code generation, since its sequence was read just
    // above, and may also be after an error. It is popped before the compiler itself is freed.
    if (c->unit != nullptr) _KvCompile_PopScope(c);
    _KvCompiler_Free(c);
    return g;
}

/// The whole pipeline: a code object (or the error).
Generated compileFully(Builder &b, KvAstMod *mod) {
    Generated g;
    KvObject *filename = KvUnicode_FromString("<test>");
    g.code = _KvAST_Compile(mod, filename, nullptr, 0, b.arena(), nullptr);
    Kv_DECREF(filename);
    if (g.code == nullptr) g.error = kvtest::pendingMessage();
    return g;
}

/// The records after the module prologue (RESUME 0, ANNOTATIONS_PLACEHOLDER).
Lines body(const Generated &g) {
    // A failed generation has no records; returning the short list as it is keeps the iterator
    // arithmetic below in range and lets the comparison report the difference.
    if (g.lines.size() < 2) return g.lines;
    // Dropping two records does not renumber the jumps. Entry i of the result is instruction i +
    // 2, so a target of 14 names entry 12 of an expected table.
    return Lines(g.lines.begin() + 2, g.lines.end());
}

// Matches whole lines, operand included: "CALL 3" does not count "CALL 30", and "BUILD_MAP 1" does
// not count "BUILD_MAP 15". Each comparison adds 0 or 1.
int count(const Lines &lines, const std::string &line) {
    int n = 0;
    for (const auto &l : lines) n += l == line;
    return n;
}

// ---- framework, simple statements and bodies ----

TEST(CodegenModule, EmptyModuleHasPrologueOnly) {
    // Pins the two prologue records that body() strips from the other listings; a longer prologue
    // would shift every jump target in this file.
    Builder b;
    Generated g = generate(b, b.module({}));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(kvtest::joined(g.lines), "RESUME 0\nANNOTATIONS_PLACEHOLDER\n");
}

TEST(CodegenModule, SimpleStatements) {
    struct Case {
        const char *what;
        std::function<KvAstStmt *(Builder &)> make;
        Lines expected;
    };
    // Points the table fixes: a chained assignment copies the value for each target but the last;
    // deletion of a name or attribute is a store of null; a constant as a statement is evaluated
    // by nobody and leaves only a NOP. The IMPORT_NAME operand tells the kinds of import apart: 0
    // for a plain one, 1 for a lazy one and 2 for a star import, each with the module's name at
    // index 0.
    const Case cases[] = {
        {"x = y = []", [](Builder &b) { return b.assignMany({b.store("x"), b.store("y")}, b.list({})); },
         {"BUILD_LIST 0", "COPY 1", "STORE_NAME 0", "STORE_NAME 1"}},
        {"del x", [](Builder &b) { return b.del(b.name("x", KvAst_Del)); }, {"PUSH_NULL", "STORE_NAME 0"}},
        {"del o.a", [](Builder &b) { return b.del(b.attr(b.name("o"), "a", KvAst_Del)); },
         {"PUSH_NULL", "LOAD_NAME 0", "STORE_ATTR 1"}},
        {"42", [](Builder &b) { return b.expr(b.num(42)); }, {"NOP"}},
        {"x + 1", [](Builder &b) { return b.expr(b.binop(b.name("x"), KvAst_Add, b.num(1))); },
         {"LOAD_NAME 0", "LOAD_CONST 0", "BINARY_OP 0", "POP_TOP"}},
        {"x // y", [](Builder &b) { return b.expr(b.binop(b.name("x"), KvAst_FloorDiv, b.name("y"))); },
         {"LOAD_NAME 0", "LOAD_NAME 1", "BINARY_OP 2", "POP_TOP"}},
        {"x |> f", [](Builder &b) { return b.expr(b.pipe(b.name("x"), b.name("f"))); },
         {"LOAD_NAME 0", "LOAD_NAME 1", "ULMAR_PIPE", "POP_TOP"}},
        {"pass", [](Builder &b) { return b.pass(); }, {"NOP"}},
        {"raise", [](Builder &b) { return b.raise(); }, {"RAISE_VARARGS 0"}},
        {"import a.b", [](Builder &b) { return b.import("a.b"); },
         {"LOAD_CONST 0", "LOAD_CONST 1", "IMPORT_NAME 0", "STORE_NAME 1"}},
        {"import a.b.c as d", [](Builder &b) { return b.importAs("a.b.c", "d"); },
         {"LOAD_CONST 0", "LOAD_CONST 1", "IMPORT_NAME 0", "IMPORT_FROM 1", "SWAP 2", "POP_TOP",
          "IMPORT_FROM 2", "STORE_NAME 3", "POP_TOP"}},
        {"from m import *", [](Builder &b) { return b.importFrom("m", {"*"}); },
         {"LOAD_CONST 0", "LOAD_CONST 1", "IMPORT_NAME 2", "CALL_INTRINSIC_1 2", "POP_TOP"}},
        {"from .. import x", [](Builder &b) { return b.importFrom(nullptr, {"x"}, 2); },
         {"LOAD_CONST 0", "LOAD_CONST 1", "IMPORT_NAME 0", "IMPORT_FROM 1", "STORE_NAME 1", "POP_TOP"}},
        {"lazy import m", [](Builder &b) { return b.import("m", 1); },
         {"LOAD_CONST 0", "LOAD_CONST 1", "IMPORT_NAME 1", "STORE_NAME 0"}},
    };
    for (const Case &c : cases) {
        // A fresh builder and compiler per case restart the name and constant indexes at 0, so
        // each table entry can be read on its own.
        Builder b;
        Generated g = generate(b, b.module({c.make(b)}));
        // A non-fatal check, so one broken case does not hide the rest of the table.
        EXPECT_EQ(g.error, "") << c.what;
        EXPECT_EQ(kvtest::joined(body(g)), kvtest::joined(c.expected)) << c.what;
    }
}

TEST(CodegenModule, InteractiveInputPrintsExpressions) {
    Builder b;
    // Equal constants share an entry: 'doc' is constant 0 and both operands of 1 + 1 load constant
    // 1. The sum stays a BINARY_OP because folding is not done at this stage.
    KvAstStmtSeq *stmts = b.stmts({b.expr(b.str("doc")), b.expr(b.binop(b.num(1), KvAst_Add, b.num(1)))});
    Generated g = generate(b, _KvAST_MakeInteractive(stmts, b.arena()));
    ASSERT_EQ(g.error, "");
    // A string at the prompt is printed like any value, never taken as a docstring.
    EXPECT_EQ(kvtest::joined(body(g)),
              kvtest::joined({"LOAD_CONST 0", "CALL_INTRINSIC_1 1", "POP_TOP", "LOAD_CONST 1", "LOAD_CONST 1",
                              "BINARY_OP 0", "CALL_INTRINSIC_1 1", "POP_TOP"}));
}

TEST(CodegenModule, ImportInsideTryIsEager) {
    Builder b;
    // The same statement at top level gives IMPORT_NAME 0; inside the try body the operand becomes
    // 2.
    Generated g = generate(b, b.module({b.tryFinally({b.import("m")}, {b.pass()})}));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(count(g.lines, "IMPORT_NAME 2"), 1) << kvtest::joined(g.lines);
}

TEST(CodegenModule, Errors) {
    struct Case {
        const char *what;
        std::function<KvAstMod *(Builder &)> make;
        const char *error;
    };
    // Each message is compared in full, including the file name and line, so a case also checks
    // where the error is reported. The bodies are as small as possible: anything else invalid in
    // the tree could be reported first.
    const Case cases[] = {
        {"break outside loop", [](Builder &b) { return b.module({b.brk()}); },
         "SyntaxError: 'break' outside loop (<test>, line 1)"},
        {"continue outside loop", [](Builder &b) { return b.module({b.cont()}); },
         "SyntaxError: 'continue' not properly in loop (<test>, line 1)"},
        {"return at module level", [](Builder &b) { return b.module({b.ret(b.num(1))}); },
         "SyntaxError: 'return' outside function (<test>, line 1)"},
        {"f(a=1, a=2)",
         [](Builder &b) { return b.module({b.expr(b.callKws(b.name("f"), {}, {{"a", b.num(1)}, {"a", b.num(2)}}))}); },
         "SyntaxError: keyword argument repeated: a (<test>, line 1)"},
        {"a, *b, *c = x",
         [](Builder &b) {
             // One starred target is legal, as UnpackAndAugmented shows; with two there is no
             // single way to divide the items between b and c.
             return b.module({b.assignTo(
                 b.tuple({b.store("a"), b.starred(b.store("b"), KvAst_Store), b.starred(b.store("c"), KvAst_Store)},
                         KvAst_Store),
                 b.name("x"))});
         },
         "SyntaxError: multiple starred expressions in assignment (<test>, line 1)"},
        {"bare except: before another handler",
         [](Builder &b) {
             // The null type is the bare except. It would catch everything, so the handler for E
             // after it could never run.
             return b.module({b.tryHandlers({b.pass()}, {{nullptr, {b.pass()}}, {b.name("E"), {b.pass()}}})});
         },
         "SyntaxError: default 'except:' must be last (<test>, line 1)"},
        {"break in an except* handler",
         [](Builder &b) {
             // The surrounding loop makes the break valid in itself, so the only rule left to
             // refuse it is the one about except* blocks.
             return b.module({b.whileStmt(b.name("c"), {b.tryHandlers({b.pass()}, {{b.name("E"), {b.brk()}}}, true)})});
         },
         "SyntaxError: 'break', 'continue' and 'return' cannot appear in an except* block (<test>, line 1)"},
        {"*a = x", [](Builder &b) { return b.module({b.assignTo(b.starred(b.store("a"), KvAst_Store), b.name("x"))}); },
         "SyntaxError: starred assignment target must be in a list or tuple (<test>, line 1)"},
    };
    for (const Case &c : cases) {
        Builder b;
        // The tree is made from the same builder that generate() takes, because the nodes and the
        // compilation share its arena.
        Generated g = generate(b, c.make(b));
        EXPECT_EQ(g.error, c.error) << c.what;
    }
}

// ---- expressions ----

TEST(CodegenExpr, ComparisonChainEvaluatesMiddleOnce) {
    Builder b;
    // Trace with a = 0, b = 1, c = 2 as name indexes: the stack goes a, b, then b, a, b after SWAP
    // and COPY, then b, (a < b). If that is false, the jump to 14 swaps and drops the spare b,
    // leaving the result. Otherwise it is popped and b < c is computed. Both ways meet at 16, the
    // statement's own POP_TOP.
    KvAstExpr *chain = b.compare(b.name("a"), {{KvAst_Lt, b.name("b")}, {KvAst_Lt, b.name("c")}});
    Generated g = generate(b, b.module({b.expr(chain)}));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(kvtest::joined(body(g)),
              kvtest::joined({"LOAD_NAME 0", "LOAD_NAME 1", "SWAP 2", "COPY 2", "COMPARE_OP 2", "COPY 1", "TO_BOOL",
                              "POP_JUMP_IF_FALSE 14", "POP_TOP", "LOAD_NAME 2", "COMPARE_OP 2",
                              "JUMP_NO_INTERRUPT 16", "SWAP 2", "POP_TOP", "POP_TOP"}));
}

TEST(CodegenExpr, ComparisonOperands) {
    // The identity and membership pairs share one opcode each, with operand 1 for the negated
    // form. The six ordering and equality operators all use COMPARE_OP and differ only in the
    // operand, so a wrong number here would silently change the comparison made.
    const std::pair<int, const char *> cases[] = {
        {KvAst_Lt, "COMPARE_OP 2"},   {KvAst_LtE, "COMPARE_OP 42"}, {KvAst_Eq, "COMPARE_OP 72"},
        {KvAst_NotEq, "COMPARE_OP 103"}, {KvAst_Gt, "COMPARE_OP 132"}, {KvAst_GtE, "COMPARE_OP 172"},
        {KvAst_Is, "IS_OP 0"},        {KvAst_IsNot, "IS_OP 1"},     {KvAst_In, "CONTAINS_OP 0"},
        {KvAst_NotIn, "CONTAINS_OP 1"},
    };
    for (auto &[op, line] : cases) {
        // A single comparison needs none of the stack juggling of a chain, so exactly one
        // instruction must match the expected line.
        Builder b;
        Generated g = generate(b, b.module({b.expr(b.compare(b.name("a"), {{op, b.name("b")}}))}));
        ASSERT_EQ(g.error, "");
        EXPECT_EQ(count(g.lines, line), 1) << line;
    }
}

TEST(CodegenExpr, DisplaysAreBuiltIncrementallyPastThirty) {
    struct Case {
        int pairs;
        // Zero means the map starts empty and is filled by MAP_ADD. The value 1 in the last case
        // is the small map made for the pair left over after 17.
        int build_map_n;  // the BUILD_MAP with this operand must appear
        int map_adds;
        int dict_updates;
    };
    // Fifteen pairs put 30 values on the stack and are built in one go. Sixteen would need 32, so
    // an empty map is made and each pair added. Additions come in chunks of 17: with 18 pairs, 17
    // are added and the last goes into its own BUILD_MAP 1, which DICT_UPDATE merges.
    const Case cases[] = {{15, 15, 0, 0}, {16, 0, 16, 0}, {17, 0, 17, 0}, {18, 1, 17, 1}};
    for (const Case &c : cases) {
        Builder b;
        Generated g = generate(b, b.module({b.expr(b.dictOf(c.pairs))}));
        ASSERT_EQ(g.error, "");
        EXPECT_EQ(count(g.lines, "BUILD_MAP " + std::to_string(c.build_map_n)), 1) << c.pairs;
        EXPECT_EQ(count(g.lines, "MAP_ADD 1"), c.map_adds) << c.pairs;
        EXPECT_EQ(count(g.lines, "DICT_UPDATE 1"), c.dict_updates) << c.pairs;
    }
    // The two sides of the limit: 30 elements are still loaded together, 31 are appended one at a
    // time to keep the stack shallow.
    for (int n : {30, 31}) {
        Builder b;
        std::vector<KvAstExpr *> elts;
        // Names rather than numbers, so each element is a real load and the display has no
        // constant parts.
        for (int i = 0; i < n; i++) elts.push_back(b.name("x"));
        Generated g = generate(b, b.module({b.expr(b.listOf(elts))}));
        ASSERT_EQ(g.error, "");
        if (n == 30) {
            EXPECT_EQ(count(g.lines, "BUILD_LIST 30"), 1);
            EXPECT_EQ(count(g.lines, "LIST_APPEND 1"), 0);
        } else {
            EXPECT_EQ(count(g.lines, "BUILD_LIST 0"), 1);
            EXPECT_EQ(count(g.lines, "LIST_APPEND 1"), 31);
        }
    }
}

TEST(CodegenExpr, StarredDisplays) {
    {
        Builder b;  // [*[], *(), 1] -> the constant alone
        // An empty list or tuple that is starred contributes no items, so no LIST_EXTEND is
        // emitted for it and BUILD_LIST counts only the element that remains.
        Generated g = generate(
            b, b.module({b.expr(b.list({b.starred(b.list({})), b.starred(b.tuple({})), b.num(1)}))}));
        ASSERT_EQ(g.error, "");
        EXPECT_EQ(kvtest::joined(body(g)), kvtest::joined({"LOAD_CONST 0", "BUILD_LIST 1", "POP_TOP"}));
    }
    {
        Builder b;  // (a, *b)
        // The length is not known until b has been iterated, so the items are collected in a list.
        // The intrinsic at the end turns it into the tuple that the expression must yield.
        Generated g = generate(b, b.module({b.expr(b.tuple({b.name("a"), b.starred(b.name("b"))}))}));
        ASSERT_EQ(g.error, "");
        EXPECT_EQ(kvtest::joined(body(g)), kvtest::joined({"LOAD_NAME 0", "BUILD_LIST 1", "LOAD_NAME 1",
                                                           "LIST_EXTEND 1", "CALL_INTRINSIC_1 6", "POP_TOP"}));
    }
}

TEST(CodegenExpr, Subscripts) {
    {
        Builder b;  // x[a:b] loads two bounds and slices
        // With variable bounds and no step, both bounds stay loose on the stack and no slice
        // object is built, which is what the delete form below cannot avoid.
        Generated g = generate(b, b.module({b.expr(b.subscript(b.name("x"), b.slice(b.name("a"), b.name("b"))))}));
        ASSERT_EQ(g.error, "");
        EXPECT_EQ(kvtest::joined(body(g)),
                  kvtest::joined({"LOAD_NAME 0", "LOAD_NAME 1", "LOAD_NAME 2", "BINARY_SLICE", "POP_TOP"}));
    }
    {
        Builder b;  // x[1:2] is one slice constant
        // Both bounds are constants, so the slice itself becomes constant 0 and the subscript is
        // an ordinary BINARY_OP on it.
        Generated g = generate(b, b.module({b.expr(b.subscript(b.name("x"), b.slice(b.num(1), b.num(2))))}));
        ASSERT_EQ(g.error, "");
        EXPECT_EQ(kvtest::joined(body(g)), kvtest::joined({"LOAD_NAME 0", "LOAD_CONST 0", "BINARY_OP 26", "POP_TOP"}));
    }
    {
        Builder b;  // del x[a:b] builds the slice
        // DELETE_SUBSCR takes a container and one index, so the bounds have to be packed into a
        // slice first.
        Generated g = generate(
            b, b.module({b.del(b.subscript(b.name("x"), b.slice(b.name("a"), b.name("b")), KvAst_Del))}));
        ASSERT_EQ(g.error, "");
        EXPECT_EQ(kvtest::joined(body(g)),
                  kvtest::joined({"LOAD_NAME 0", "LOAD_NAME 1", "LOAD_NAME 2", "BUILD_SLICE 2", "DELETE_SUBSCR"}));
    }
}

TEST(CodegenExpr, BoolOpKeepsDecidingValue) {
    Builder b;
    // JUMP_IF_TRUE leaves the tested value in place. If a is true, the jump to 6 arrives with a
    // itself as the result; otherwise POP_TOP drops it and b becomes the result. Index 6 is the
    // POP_TOP of the statement.
    Generated g = generate(b, b.module({b.expr(b.boolop(KvAst_Or, {b.name("a"), b.name("b")}))}));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(kvtest::joined(body(g)),
              kvtest::joined({"LOAD_NAME 0", "JUMP_IF_TRUE 6", "POP_TOP", "LOAD_NAME 1", "POP_TOP"}));
}

// ---- calls ----

TEST(CodegenCall, Forms) {
    struct Case {
        const char *what;
        std::function<KvAstExpr *(Builder &)> make;
        Lines expected;
    };
    // A callable is followed by one extra slot: null for a plain function, or the object for a
    // method. The LOAD_ATTR operand is the name index doubled, plus 1 for the method form: m has
    // index 1, so o.m(1) loads 2 * 1 + 1 = 3 and needs no PUSH_NULL. CALL counts the arguments
    // without that slot.
    const Case cases[] = {
        {"f(1)", [](Builder &b) { return b.call(b.name("f"), {b.num(1)}); },
         {"LOAD_NAME 0", "PUSH_NULL", "LOAD_CONST 0", "CALL 1"}},
        {"o.m(1)", [](Builder &b) { return b.call(b.attr(b.name("o"), "m"), {b.num(1)}); },
         {"LOAD_NAME 0", "LOAD_ATTR 3", "LOAD_CONST 0", "CALL 1"}},
        {"f(x=1)", [](Builder &b) { return b.callKws(b.name("f"), {}, {{"x", b.num(1)}}); },
         {"LOAD_NAME 0", "PUSH_NULL", "LOAD_CONST 0", "LOAD_CONST 1", "CALL_KW 1"}},
        {"f(*a)", [](Builder &b) { return b.call(b.name("f"), {b.starred(b.name("a"))}); },
         {"LOAD_NAME 0", "PUSH_NULL", "LOAD_NAME 1", "PUSH_NULL", "CALL_FUNCTION_EX"}},
        {"f(a=1, **k, b=2)",
         [](Builder &b) {
             // The ** argument splits the named keywords into two runs. Each run becomes its own
             // BUILD_MAP, and DICT_MERGE adds k and then {b: 2} to the first map, so the written
             // order is kept. The empty tuple stands for the absent positional arguments.
             return b.callKws(b.name("f"), {}, {{"a", b.num(1)}, {nullptr, b.name("k")}, {"b", b.num(2)}});
         },
         {"LOAD_NAME 0", "PUSH_NULL", "BUILD_TUPLE 0", "LOAD_CONST 0", "LOAD_CONST 1", "BUILD_MAP 1",
          "LOAD_NAME 1", "DICT_MERGE 1", "LOAD_CONST 2", "LOAD_CONST 3", "BUILD_MAP 1", "DICT_MERGE 1",
          "CALL_FUNCTION_EX"}},
    };
    for (const Case &c : cases) {
        Builder b;
        Generated g = generate(b, b.module({b.expr(c.make(b))}));
        EXPECT_EQ(g.error, "") << c.what;
        Lines expected = c.expected;
        // The call is compiled as an expression statement, which discards its result; the tables
        // list only the call itself.
        expected.push_back("POP_TOP");
        EXPECT_EQ(kvtest::joined(body(g)), kvtest::joined(expected)) << c.what;
    }
}

TEST(CodegenCall, MethodFormLimitAtThirtyArguments) {
    // Covers both limits: 29 arguments still use the method form, 30 fall back to a plain call,
    // and 31 are too many to load at once.
    for (int n : {29, 30, 31}) {
        Builder b;
        std::vector<KvAstExpr *> args;
        for (int i = 0; i < n; i++) args.push_back(b.name("x"));
        Generated g = generate(b, b.module({b.expr(b.callArgs(b.attr(b.name("o"), "m"), args))}));
        ASSERT_EQ(g.error, "");
        const std::string all = kvtest::joined(g.lines);
        if (n == 29) {
            // Operand 3 is name 1 with the method bit, as in the o.m(1) case above.
            EXPECT_EQ(count(g.lines, "LOAD_ATTR 3"), 1) << all;
            EXPECT_EQ(count(g.lines, "CALL 29"), 1) << all;
        } else if (n == 30) {
            // Operand 2 is the same name without the method bit, so the attribute is loaded as a
            // plain value and the PUSH_NULL checked next fills the slot beside it.
            EXPECT_EQ(count(g.lines, "LOAD_ATTR 2"), 1) << all;
            EXPECT_EQ(count(g.lines, "PUSH_NULL"), 1) << all;
            EXPECT_EQ(count(g.lines, "CALL 30"), 1) << all;
        } else {
            // Beyond the stack limit the arguments are appended to a list one by one, made into a
            // tuple by the intrinsic and passed through CALL_FUNCTION_EX.
            EXPECT_EQ(count(g.lines, "BUILD_LIST 0"), 1) << all;
            EXPECT_EQ(count(g.lines, "LIST_APPEND 1"), 31) << all;
            EXPECT_EQ(count(g.lines, "CALL_INTRINSIC_1 6"), 1) << all;
            EXPECT_EQ(count(g.lines, "CALL_FUNCTION_EX"), 1) << all;
        }
    }
}

// ---- control flow, blocks ----

TEST(CodegenFlow, ForLoopWithContinue) {
    Builder b;
    // The iterable is compiled before the target, so y is name 0 and x is name 1. The first JUMP 4
    // is the continue and the second is the loop's own back edge. The second is unreachable here,
    // but nothing has removed it yet. FOR_ITER leaves for END_FOR at 10.
    Generated g = generate(b, b.module({b.forStmt("x", b.name("y"), {b.cont()})}));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(kvtest::joined(body(g)),
              kvtest::joined({"LOAD_NAME 0", "GET_ITER 0", "FOR_ITER 10", "NOP", "STORE_NAME 1", "NOP", "JUMP 4",
                              "JUMP 4", "END_FOR", "POP_ITER"}));
}

TEST(CodegenFlow, BreakPopsTheIteratorPair) {
    Builder b;
    // A loop keeps two values on the stack while it runs. The break jumps to 14, past END_FOR at
    // 12 and POP_ITER at 13, so it has to drop both itself first. Index 14 is one past the last
    // record, as nothing follows the loop.
    Generated g = generate(b, b.module({b.forStmt("x", b.name("y"), {b.brk()})}));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(kvtest::joined(body(g)),
              kvtest::joined({"LOAD_NAME 0", "GET_ITER 0", "FOR_ITER 12", "NOP", "STORE_NAME 1", "NOP", "POP_TOP",
                              "POP_TOP", "JUMP 14", "JUMP 4", "END_FOR", "POP_ITER"}));
}

TEST(CodegenFlow, WhileElseAndIfNot) {
    Builder b;
    // The not leaves no instruction of its own: it reverses the jump, so a true x leaves the loop
    // for the else body at 7. Without it the test would end in POP_JUMP_IF_FALSE.
    KvAstExpr *notx = _KvAST_MakeUnaryOp(KvAst_Not, b.name("x"), 1, 0, 1, 1, b.arena());
    Generated g = generate(b, b.module({b.whileStmt(notx, {b.pass()}, {b.pass()})}));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(kvtest::joined(body(g)),
              kvtest::joined({"LOAD_NAME 0", "TO_BOOL", "POP_JUMP_IF_TRUE 7", "NOP", "JUMP 2", "NOP"}));
}

TEST(CodegenFlow, NestingLimitIsTwentyOneBlocks) {
    // The last depth that is accepted and the first that is refused.
    for (int depth : {21, 22}) {
        Builder b;
        KvAstStmt *inner = b.pass();
        for (int i = depth; i >= 1; i--) {
            b.at(i);
            inner = b.forStmt("x", b.name("y"), {inner});
        }
        Generated g = generate(b, b.module({inner}));
        if (depth == 21) {
            EXPECT_EQ(g.error, "");
        } else {
            EXPECT_EQ(g.error, "SyntaxError: too many statically nested blocks (<test>, line 22)");
        }
    }
}

TEST(CodegenFlow, TryExceptClearsBoundName) {
    Builder b;
    // Names are numbered as they are first used: a 0, E 1, e 2, b 3. Storing to e happens five
    // times: once to bind it, then two stores, None and null, on each of the two ways out, 1 + 2 *
    // 2 = 5. The null store is how a name is deleted.
    KvAstStmt *t = b.tryExcept({b.expr(b.call(b.name("a")))}, b.name("E"), "e", {b.expr(b.call(b.name("b")))});
    Generated g = generate(b, b.module({t}));
    ASSERT_EQ(g.error, "");
    // e is bound, then set to None and deleted on both ways out of the handler.
    EXPECT_EQ(count(g.lines, "STORE_NAME 2"), 5) << kvtest::joined(g.lines);
    EXPECT_EQ(count(g.lines, "CHECK_EXC_MATCH"), 1);
    EXPECT_EQ(count(g.lines, "RERAISE 1"), 2);
    EXPECT_EQ(count(g.lines, "PUSH_EXC_INFO"), 1);
}

TEST(CodegenFlow, WithBreakCallsExitBeforeJump) {
    Builder b;
    // The break leaves the with block early, so it carries its own call of the exit method.
    KvAstStmt *loop = b.whileStmt(b.name("c"), {b.with(b.name("m"), nullptr, {b.brk()})});
    Generated g = generate(b, b.module({loop}));
    ASSERT_EQ(g.error, "");
    // The body's exit call, the break's exit call: two CALL 3 on normal paths.
    EXPECT_EQ(count(g.lines, "CALL 3"), 2) << kvtest::joined(g.lines);
    // The exit method is looked up once and kept on the stack, however many paths call it. The
    // exceptional path calls it through WITH_EXCEPT_START, which is why it is absent from the CALL
    // 3 count.
    EXPECT_EQ(count(g.lines, "LOAD_SPECIAL 1"), 1);
    EXPECT_EQ(count(g.lines, "WITH_EXCEPT_START"), 1);
}

// ---- assignment targets ----

TEST(CodegenAssign, UnpackAndAugmented) {
    {
        Builder b;
        // One target before the starred one and one after it. UNPACK_EX packs both counts into its
        // operand, the count after the star in the next higher byte: 1 + 1 * 256 = 257.
        KvAstExpr *target = b.tuple({b.store("a"), b.starred(b.store("b"), KvAst_Store), b.store("c")}, KvAst_Store);
        Generated g = generate(b, b.module({b.assignTo(target, b.name("x"))}));
        ASSERT_EQ(g.error, "");
        EXPECT_EQ(kvtest::joined(body(g)),
                  kvtest::joined({"LOAD_NAME 0", "UNPACK_EX 257", "STORE_NAME 1", "STORE_NAME 2", "STORE_NAME 3"}));
    }
    {
        Builder b;  // o.a += 1 evaluates o once
        // COPY 1 keeps a second o for the store. After the addition the stack is o, result; SWAP 2
        // puts o on top, where STORE_ATTR expects it. LOAD_ATTR carries the doubled index, 2,
        // while STORE_ATTR carries the plain one, 1. The in-place addition has its own operand,
        // 13, where x + 1 uses 0.
        Generated g = generate(b, b.module({b.augAssign(b.attr(b.name("o"), "a", KvAst_Store), KvAst_Add, b.num(1))}));
        ASSERT_EQ(g.error, "");
        EXPECT_EQ(kvtest::joined(body(g)), kvtest::joined({"LOAD_NAME 0", "COPY 1", "LOAD_ATTR 2", "LOAD_CONST 0",
                                                           "BINARY_OP 13", "SWAP 2", "STORE_ATTR 1"}));
    }
}

// ---- functions (through the whole pipeline) ----

TEST(CodegenFunc, DefaultsAndKeywordDefaults) {
    Builder b;
    // The single positional default belongs to b, the last parameter, and goes into a tuple. Only
    // c has a keyword default; d has none and is simply left out of the map, so BUILD_MAP has
    // operand 1. The map is pushed last, so it is attached first, with 2, and the tuple after it,
    // with 1.
    KvAstStmt *f = b.funcWithDefaults("f", {"a", "b"}, {b.num(1)}, {{"c", b.num(2)}, {"d", nullptr}}, {b.pass()});
    Generated g = generate(b, b.module({f}));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(kvtest::joined(body(g)),
              kvtest::joined({"LOAD_CONST 0", "BUILD_TUPLE 1", "LOAD_CONST 1", "LOAD_CONST 2", "BUILD_MAP 1",
                              "LOAD_CONST 3", "MAKE_FUNCTION", "SET_FUNCTION_ATTRIBUTE 2",
                              "SET_FUNCTION_ATTRIBUTE 1", "STORE_NAME 0"}));
}

TEST(CodegenFunc, ClosureIsBuiltBeforeFunction) {
    Builder b;
    // g reads x from f, which makes x a cell variable of f and forces f to hand g a closure.
    KvAstMod *mod = b.module({b.func("f", {}, {b.assign("x", b.num(1)), b.func("g", {}, {b.ret(b.name("x"))})})});
    Generated g = compileFully(b, mod);
    ASSERT_EQ(g.error, "");
    auto *code = reinterpret_cast<KvCodeObj *>(g.code);
    KvCodeObj *f = nullptr;
    // The only code object among the module's constants is f; g is a constant of f and is not seen
    // by this flat search.
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(code->co_consts); i++) {
        KvObject *k = KvTuple_GET_ITEM(code->co_consts, i);
        if (KvCode_Check(k)) f = reinterpret_cast<KvCodeObj *>(k);
    }
    ASSERT_NE(f, nullptr);
    std::string text = kvtest::joined(kvtest::disassemble(f));
    // The tuple holds the one cell, for x, and attribute 8 attaches it to the function made for g.
    // A function without free variables would need neither.
    EXPECT_NE(text.find("BUILD_TUPLE 1"), std::string::npos) << text;
    EXPECT_NE(text.find("SET_FUNCTION_ATTRIBUTE 8"), std::string::npos) << text;
}


/// The code object named `name` among the constants of `code`, searched depth first.
KvCodeObj *nestedCode(KvObject *code, const char *name) {
    auto *co = reinterpret_cast<KvCodeObj *>(code);
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(co->co_consts); i++) {
        KvObject *k = KvTuple_GET_ITEM(co->co_consts, i);
        if (!KvCode_Check(k)) continue;
        auto *inner = reinterpret_cast<KvCodeObj *>(k);
        if (_KvUnicode_EqualToASCIIString(inner->co_name, name)) return inner;
        if (KvCodeObj *found = nestedCode(k, name)) return found;
    }
    return nullptr;
}

/// Opcode names of a code object, without arguments and annotations.
Lines opnames(KvCodeObj *co) {
    Lines out;
    for (const std::string &line : kvtest::disassemble(co)) out.push_back(line.substr(0, line.find(' ')));
    return out;
}

TEST(CodegenFunc, GeneratorBodyIsGuardedAgainstStopIteration) {
    Builder b;
    KvAstMod *mod = b.module({b.func("g", {}, {b.expr(b.yield(b.num(1)))})});
    Generated g = compileFully(b, mod);
    ASSERT_EQ(g.error, "");
    KvCodeObj *gen = nestedCode(g.code, "g");
    ASSERT_NE(gen, nullptr);
    Lines ops = opnames(gen);
    // Guards the indexing below: with a shorter listing the test stops here instead of reading
    // past the end.
    ASSERT_GE(ops.size(), 3u);
    // Calling the function runs only up to this instruction, which hands back the generator
    // object. The POP_TOP after it drops the value sent in when the generator is first resumed.
    EXPECT_EQ(ops[0], "RETURN_GENERATOR");
    EXPECT_EQ(ops[1], "POP_TOP");
    std::string text = kvtest::joined(kvtest::disassemble(gen));
    // The intrinsic belongs to the handler wrapped round the whole body, which keeps a
    // StopIteration raised inside from passing for the generator's normal end.
    EXPECT_NE(text.find("CALL_INTRINSIC_1 3"), std::string::npos) << text;
    EXPECT_NE(text.find("YIELD_VALUE 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("SETUP_CLEANUP"), std::string::npos) << "pseudo-instructions must be gone\n" << text;
}

TEST(CodegenFunc, ReturnInsideTryFinallyRunsFinallyInline) {
    Builder b;
    // The try body always returns, so the finally body has to be emitted in front of the return as
    // well as on the exceptional path.
    KvAstStmt *body = b.tryFinally({b.ret(b.call(b.name("v")))}, {b.expr(b.call(b.name("f")))});
    Generated g = compileFully(b, b.module({b.func("h", {}, {body})}));
    ASSERT_EQ(g.error, "");
    KvCodeObj *h = nestedCode(g.code, "h");
    ASSERT_NE(h, nullptr);
    std::string text = kvtest::joined(kvtest::disassemble(h));
    // f() before the return and on the exceptional path; the normal-path copy after the
    // return is unreachable and removed by the optimiser.
    size_t calls = 0;
    // "(f + NULL)" is how the disassembler shows f loaded for a plain call, so counting it counts
    // the copies of the finally body. Restarting at p + 1 moves past the match just found; without
    // it the loop would not end.
    for (size_t p = text.find("(f + NULL)"); p != std::string::npos; p = text.find("(f + NULL)", p + 1)) calls++;
    EXPECT_EQ(calls, 2u) << text;
    // Compares the first copy of f() with the first return: the cleanup has to run before control
    // leaves the function.
    size_t ret = text.find("RETURN_VALUE"), first_f = text.find("(f + NULL)");
    EXPECT_LT(first_f, ret) << text;
}

// ---- comprehensions, classes, annotations (through the whole pipeline) ----

TEST(CodegenComprehension, InlinedInFunctionSavesLoopVariable) {
    Builder b;
    // The loop variable x is not a parameter or another local of f, so the comprehension has to
    // bring its own slot into the frame and put back whatever was there before.
    KvAstStmt *f = b.func("f", {"y"}, {b.ret(b.comp('l', b.name("x"), "x", b.name("y")))});
    Generated g = compileFully(b, b.module({f}));
    ASSERT_EQ(g.error, "");
    KvCodeObj *code = nestedCode(g.code, "f");
    ASSERT_NE(code, nullptr);
    std::string text = kvtest::joined(kvtest::disassemble(code));
    // This instruction saves the old content of the slot and empties it in one step, so the
    // comprehension cannot see or destroy an outer x.
    EXPECT_NE(text.find("LOAD_FAST_AND_CLEAR"), std::string::npos) << text;
    EXPECT_NE(text.find("LIST_APPEND 3"), std::string::npos) << text;  // below the iterator pair
    EXPECT_EQ(nestedCode(g.code, "<listcomp>"), nullptr) << "an inlined comprehension makes no code object";
}

TEST(CodegenComprehension, GeneratorExpressionIteratesInTheCaller) {
    Builder b;
    // Compiled at module level as a bare expression, so the generator is made and then dropped;
    // only the shape of the code matters.
    Generated g = compileFully(b, b.module({b.expr(b.comp('g', b.name("x"), "x", b.name("y")))}));
    ASSERT_EQ(g.error, "");
    KvCodeObj *gen = nestedCode(g.code, "<genexpr>");
    ASSERT_NE(gen, nullptr);
    Lines ops = opnames(gen);
    ASSERT_GE(ops.size(), 5u);
    // GET_ITER comes before RETURN_GENERATOR, so the iterator is taken while the generator is
    // being created. An y that cannot be iterated thus fails at once, not at the first item.
    EXPECT_EQ(Lines(ops.begin(), ops.begin() + 5),
              Lines({"RESUME", "LOAD_FAST", "GET_ITER", "RETURN_GENERATOR", "POP_TOP"}));
    std::string outer = kvtest::joined(kvtest::disassemble(reinterpret_cast<KvCodeObj *>(g.code)));
    // The iterable is passed in the slot after the callable, where a plain call has a null, so the
    // argument count is 0. AllOverGeneratorIsInlined shows the same sequence in full.
    EXPECT_NE(outer.find("CALL 0"), std::string::npos) << outer;
}

TEST(CodegenClass, PlainClassBody) {
    Builder b;
    Generated g = compileFully(b, b.module({b.cls("C", {b.pass()})}));
    ASSERT_EQ(g.error, "");
    std::string outer = kvtest::joined(opnames(reinterpret_cast<KvCodeObj *>(g.code)));
    // The class body is made into a function and passed to the class builder together with the
    // class name. The names are searched as one string, so they must follow each other without a
    // gap.
    EXPECT_NE(outer.find("LOAD_BUILD_CLASS\nPUSH_NULL\nLOAD_CONST\nMAKE_FUNCTION\nLOAD_CONST\nCALL\n"),
              std::string::npos)
        << outer;
    KvCodeObj *body = nestedCode(g.code, "C");
    ASSERT_NE(body, nullptr);
    std::string text = kvtest::joined(kvtest::disassemble(body));
    // Names that the class body stores by itself, even when its source is only a pass.
    for (const char *name : {"(__module__)", "(__qualname__)", "(__firstlineno__)", "(__static_attributes__)"}) {
        EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
    }
}

TEST(CodegenClass, StaticAttributesAreSorted) {
    Builder b;
    // The attributes are assigned in the order b, a, while the expected tuple is ('a', 'b'):
    // sorting makes the result independent of the order in which the methods assign them.
    KvAstStmt *m = b.func("m", {"self"}, {b.assignTo(b.attr(b.name("self"), "b", KvAst_Store), b.num(1)),
                                          b.assignTo(b.attr(b.name("self"), "a", KvAst_Store), b.num(2))});
    Generated g = compileFully(b, b.module({b.cls("C", {m})}));
    ASSERT_EQ(g.error, "");
    KvCodeObj *body = nestedCode(g.code, "C");
    ASSERT_NE(body, nullptr);
    std::string text = kvtest::joined(kvtest::disassemble(body));
    EXPECT_NE(text.find("('a', 'b')"), std::string::npos) << text;
}

TEST(CodegenAnnotate, ModuleAnnotationIsConditionalAndDeferred) {
    Builder b;
    // Nothing loads the name int: evaluating the annotation is left to the annotate function. The
    // statement itself only hands the set made at the start of the module, with a constant, to an
    // intrinsic, which records that this annotation was reached.
    Generated g = generate(b, b.module({b.annAssign("x", b.name("int"))}));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(kvtest::joined(body(g)),
              kvtest::joined({"BUILD_SET 0", "STORE_NAME 0", "LOAD_NAME 0", "LOAD_CONST 0", "CALL_INTRINSIC_2 6",
                              "POP_TOP"}));
    Builder b2;
    // The placeholder in the prologue can only be checked through the whole pipeline, since
    // generate() stops while it is still a placeholder.
    Generated full = compileFully(b2, b2.module({b2.annAssign("x", b2.name("int"))}));
    ASSERT_EQ(full.error, "");
    std::string text = kvtest::joined(kvtest::disassemble(reinterpret_cast<KvCodeObj *>(full.code)));
    // The annotate function is bound before the first statement.
    size_t annotate = text.find("(__annotate__)");
    size_t first = text.find("CALL_INTRINSIC_2");
    EXPECT_NE(annotate, std::string::npos) << text;
    // The position matters: code that runs later in the module body may already ask for the
    // annotations.
    EXPECT_LT(annotate, first) << text;
}


// ---- pattern matching ----

class MatchBuilder : public Builder {
public:
    KvAstPattern *value(KvAstExpr *v) { return _KvAST_MakeMatchValue(v, KV_CG_POS, arena()); }
    // A capture is an "as" pattern without an inner pattern. A null name makes it the wildcard,
    // which binds nothing.
    KvAstPattern *capture(const char *n) { return _KvAST_MakeMatchAs(nullptr, n ? id(n) : nullptr, KV_CG_POS, arena()); }
    KvAstPattern *wildcard() { return capture(nullptr); }
    // A null name is the *_ form, which accepts any number of items without keeping them.
    KvAstPattern *star(const char *n) { return _KvAST_MakeMatchStar(n ? id(n) : nullptr, KV_CG_POS, arena()); }
    KvAstPattern *sequence(std::initializer_list<KvAstPattern *> ps) {
        return _KvAST_MakeMatchSequence(patterns(ps), KV_CG_POS, arena());
    }
    KvAstPattern *alternatives(std::initializer_list<KvAstPattern *> ps) {
        return _KvAST_MakeMatchOr(patterns(ps), KV_CG_POS, arena());
    }
    // Keys and patterns are parallel: ps[i] is matched against the value found under keys[i]. The
    // null leaves out a **rest capture.
    KvAstPattern *mapping(std::initializer_list<KvAstExpr *> keys, std::initializer_list<KvAstPattern *> ps) {
        return _KvAST_MakeMatchMapping(exprs(keys), patterns(ps), nullptr, KV_CG_POS, arena());
    }
    // Only the class itself, without positional or keyword patterns, so it is written C().
    KvAstPattern *klass(KvAstExpr *cls) {
        return _KvAST_MakeMatchClass(cls, nullptr, nullptr, nullptr, KV_CG_POS, arena());
    }
    // A null guard means the case is chosen by its pattern alone.
    KvAstMatchCase *when(KvAstPattern *p, std::initializer_list<KvAstStmt *> body, KvAstExpr *guard = nullptr) {
        return _KvAST_MakeMatchCase(p, guard, stmts(body), arena());
    }
    // The cases are tried in the order given, so a pattern that always matches is accepted only in
    // the last one.
    KvAstStmt *match(KvAstExpr *subject, std::initializer_list<KvAstMatchCase *> cases) {
        KvAstMatchCaseSeq *s = _KvArenaSeq_NewMatchCase(static_cast<Kv_ssize_t>(cases.size()), arena());
        Kv_ssize_t i = 0;
        for (KvAstMatchCase *m : cases) s->elements[i++] = m;
        return _KvAST_MakeMatch(subject, s, KV_CG_POS, arena());
    }
    KvAstPatternSeq *patterns(std::initializer_list<KvAstPattern *> ps) {
        KvAstPatternSeq *s = _KvArenaSeq_NewPattern(static_cast<Kv_ssize_t>(ps.size()), arena());
        Kv_ssize_t i = 0;
        for (KvAstPattern *p : ps) s->elements[i++] = p;
        return s;
    }
};

TEST(CodegenMatch, ValueCasesAndDefault) {
    MatchBuilder b;
    // The first case compares a copy of the subject and drops the original at 8 once it matches.
    // The second needs no copy, because the wildcard after it never looks at the subject; on
    // failure it jumps to 17 with nothing left on the stack. Both bodies leave for 19, one past
    // the end.
    KvAstStmt *m = b.match(b.name("s"), {b.when(b.value(b.num(1)), {b.pass()}), b.when(b.value(b.num(2)), {b.pass()}),
                                         b.when(b.wildcard(), {b.pass()})});
    Generated g = generate(b, b.module({m}));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(kvtest::joined(body(g)),
              kvtest::joined({"LOAD_NAME 0", "COPY 1", "LOAD_CONST 0", "COMPARE_OP 72", "TO_BOOL",
                              "POP_JUMP_IF_FALSE 11", "POP_TOP", "NOP", "JUMP 19", "LOAD_CONST 1", "COMPARE_OP 72",
                              "TO_BOOL", "POP_JUMP_IF_FALSE 17", "NOP", "JUMP 19", "NOP", "NOP"}));
}

TEST(CodegenMatch, SequenceOfTwoCaptures) {
    MatchBuilder b;
    // MATCH_SEQUENCE and GET_LEN leave the subject in place, so both failed tests, at 4 and 8,
    // arrive at 16 with just the subject to drop. UNPACK_SEQUENCE consumes it on success. Each
    // capture then rotates its value down by one SWAP 2, and the pair cancels out. Names are
    // stored only after the whole pattern has matched.
    KvAstStmt *m = b.match(b.name("s"), {b.when(b.sequence({b.capture("a"), b.capture("b")}), {b.pass()})});
    Generated g = generate(b, b.module({m}));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(kvtest::joined(body(g)),
              kvtest::joined({"LOAD_NAME 0", "MATCH_SEQUENCE", "POP_JUMP_IF_FALSE 16", "GET_LEN", "LOAD_CONST 0",
                              "COMPARE_OP 72", "POP_JUMP_IF_FALSE 16", "UNPACK_SEQUENCE 2", "SWAP 2", "SWAP 2",
                              "STORE_NAME 1", "STORE_NAME 2", "NOP", "JUMP 17", "POP_TOP"}))
        << "a failed test jumps to the POP_TOP that drops the subject left under it";
}

TEST(CodegenMatch, StarWildcardUsesIndexing) {
    MatchBuilder b;
    // The items under the star are not wanted, so the sequence is not unpacked into a list for
    // them.
    KvAstStmt *m = b.match(b.name("s"), {b.when(b.sequence({b.capture("a"), b.star(nullptr), b.capture("b")}),
                                                {b.pass()})});
    Generated g = generate(b, b.module({m}));
    ASSERT_EQ(g.error, "");
    const std::string all = kvtest::joined(g.lines);
    // Operand 172 is the one ComparisonOperands lists for >=: with a star the subject needs at
    // least two items, not exactly two.
    EXPECT_EQ(count(g.lines, "COMPARE_OP 172"), 1) << all;
    // The one subtraction finds the index of b, which is counted back from the length; a is at a
    // fixed index and needs none.
    EXPECT_EQ(count(g.lines, "BINARY_OP 10"), 1) << all;
    // Two subscripts, one for each capture on either side of the star.
    EXPECT_EQ(count(g.lines, "BINARY_OP 26"), 2) << all;
    EXPECT_EQ(count(g.lines, "UNPACK_SEQUENCE 2"), 0) << all;
}

TEST(CodegenMatch, ClassWithoutArgumentsAndAlternatives) {
    {
        MatchBuilder b;
        // Without sub-patterns there are no attributes to fetch, so a plain test through the
        // intrinsic replaces MATCH_CLASS.
        KvAstStmt *m = b.match(b.name("s"), {b.when(b.klass(b.name("C")), {b.pass()})});
        Generated g = generate(b, b.module({m}));
        ASSERT_EQ(g.error, "");
        EXPECT_EQ(count(g.lines, "CALL_INTRINSIC_2 7"), 1);
        EXPECT_EQ(count(g.lines, "MATCH_CLASS 0"), 0);
    }
    {
        MatchBuilder b;  // [x, y] | [y, x]: both bind the same names in another order
        // Alternatives have to bind the same set of names, not in the same order. The generator
        // must reorder the captured values of the second alternative so that both reach the body
        // with x and y in the same places.
        KvAstPattern *alt = b.alternatives({b.sequence({b.capture("x"), b.capture("y")}),
                                            b.sequence({b.capture("y"), b.capture("x")})});
        Generated g = generate(b, b.module({b.match(b.name("s"), {b.when(alt, {b.pass()})})}));
        EXPECT_EQ(g.error, "");
    }
}

TEST(CodegenMatch, Errors) {
    struct Case {
        const char *what;
        std::function<KvAstStmt *(MatchBuilder &)> make;
        const char *error;
    };
    // A pattern that always matches is an error only when another case follows, which is why the
    // first two entries have a second case. A bare name is refused as a value because only dotted
    // names are looked up; written alone it would be a capture.
    const Case cases[] = {
        {"capture before another case",
         [](MatchBuilder &b) {
             // The message for a capture gives its name, while the wildcard in the next entry has
             // none to give and gets a wording of its own.
             return b.match(b.name("s"), {b.when(b.capture("x"), {b.pass()}), b.when(b.value(b.num(1)), {b.pass()})});
         },
         "SyntaxError: name capture 'x' makes remaining patterns unreachable (<test>, line 1)"},
        {"wildcard before another case",
         [](MatchBuilder &b) {
             return b.match(b.name("s"), {b.when(b.wildcard(), {b.pass()}), b.when(b.value(b.num(1)), {b.pass()})});
         },
         "SyntaxError: wildcard makes remaining patterns unreachable (<test>, line 1)"},
        {"duplicate capture",
         [](MatchBuilder &b) {
             return b.match(b.name("s"), {b.when(b.sequence({b.capture("x"), b.capture("x")}), {b.pass()})});
         },
         "SyntaxError: multiple assignments to name 'x' in pattern (<test>, line 1)"},
        {"alternatives bind different names",
         [](MatchBuilder &b) {
             // The message numbers the alternatives from 1 and lists what each binds, with
             // "nothing" for one that has no captures, such as the value 1.
             return b.match(b.name("s"), {b.when(b.alternatives({b.sequence({b.capture("x")}), b.value(b.num(1))}), {b.pass()})});
         },
         "SyntaxError: alternative patterns bind different names (pattern 1 binds ['x'], pattern 2 binds nothing) "
         "(<test>, line 1)"},
        {"duplicate mapping key",
         [](MatchBuilder &b) {
             // Duplicates are found by equality, not by spelling: True == 1, so the second key
             // repeats the first, and it is the second that the message shows.
             return b.match(b.name("s"), {b.when(b.mapping({b.num(1), b.constant(Kv_NewRef(Kv_True))},
                                                           {b.capture("a"), b.capture("b")}),
                                                 {b.pass()})});
         },
         "SyntaxError: mapping pattern checks duplicate key (True) (<test>, line 1)"},
        {"value pattern of a name",
         [](MatchBuilder &b) { return b.match(b.name("s"), {b.when(b.value(b.name("x")), {b.pass()})}); },
         "SyntaxError: patterns may only match literals and attribute lookups (<test>, line 1)"},
    };
    for (const Case &c : cases) {
        MatchBuilder b;
        Generated g = generate(b, b.module({c.make(b)}));
        EXPECT_EQ(g.error, c.error) << c.what;
    }
}


// ---- from source text (parser, driver, code generation, optimiser, assembler) ----

/// Disassembly of `src` compiled as a module, nested code objects included.
std::string compileSource(const char *src) {
    KvArena *arena = _KvArena_New();
    if (arena == nullptr) return "error: " + kvtest::pendingMessage();
    KvObject *filename = KvUnicode_FromString("<src>");
    std::string out;
    KvAstMod *mod = _KvParser_ParseString(src, Kv_file_input, filename, nullptr, arena, nullptr, nullptr);
    // A parse failure leaves mod null and skips the compilation; either way a null code object
    // leads to the one error branch, which reports whichever exception is pending.
    KvObject *code = mod ? _KvAST_Compile(mod, filename, nullptr, 0, arena, nullptr) : nullptr;
    if (code == nullptr) {
        out = "error: " + kvtest::pendingMessage();
    } else {
        // The code object is released once its text has been made, so the string returned does not
        // depend on it.
        out = kvtest::joined(kvtest::disassembleAll(reinterpret_cast<KvCodeObj *>(code)));
        Kv_DECREF(code);
    }
    Kv_DECREF(filename);
    // Freed last, since the tree that the compilation reads is allocated in this arena.
    _KvArena_Free(arena);
    return out;
}

TEST(CodegenSource, Disassemblies) {
    struct Case {
        const char *src;
        const char *expected;
    };
    // Jump operands count two-byte units from the following instruction, and the target in
    // brackets is a byte offset. In the range loop, FOR_ITER 11 ends at 26 and 26 + 22 = 48;
    // JUMP_BACKWARD 13 ends at 48 and 48 - 26 = 22. A return inside a loop must drop the two
    // iterator values: SWAP 3 first moves the result below them, while a bare return pops them and
    // loads None afterwards.
    const Case cases[] = {
        {"x |> f\n",
         "RESUME 0\nLOAD_NAME 0 (x)\nLOAD_NAME 1 (f)\nULMAR_PIPE\nPOP_TOP\nLOAD_COMMON_CONSTANT 7 (None)\n"
         "RETURN_VALUE\n"},
        {"y = x |> f |> g\n",
         "RESUME 0\nLOAD_NAME 0 (x)\nLOAD_NAME 1 (f)\nULMAR_PIPE\nLOAD_NAME 2 (g)\nULMAR_PIPE\nSTORE_NAME 3 (y)\n"
         "LOAD_COMMON_CONSTANT 7 (None)\nRETURN_VALUE\n"},
        {"def f(a):\n    return a |> g\n",
         "RESUME 0\nLOAD_CONST 0 (<code object f>)\nMAKE_FUNCTION\nSTORE_NAME 0 (f)\nLOAD_COMMON_CONSTANT 7 (None)\n"
         "RETURN_VALUE\n\nDisassembly of f:\nRESUME 0\nLOAD_FAST_BORROW 0 (a)\nLOAD_GLOBAL 0 (g)\nULMAR_PIPE\n"
         "RETURN_VALUE\n"},
        {"for i in range(3):\n    print(i)\n",
         "RESUME 0\nLOAD_NAME 0 (range)\nPUSH_NULL\nLOAD_SMALL_INT 3\nCALL 1\nGET_ITER 0\nFOR_ITER 11 (to 48)\n"
         "STORE_NAME 1 (i)\nLOAD_NAME 2 (print)\nPUSH_NULL\nLOAD_NAME 1 (i)\nCALL 1\nPOP_TOP\n"
         "JUMP_BACKWARD 13 (to 22)\nEND_FOR\nPOP_ITER\nLOAD_COMMON_CONSTANT 7 (None)\nRETURN_VALUE\n"},
        {"def f(y):\n    for x in y:\n        return x\n    for x in y:\n        return\n",
         "RESUME 0\nLOAD_CONST 0 (<code object f>)\nMAKE_FUNCTION\nSTORE_NAME 0 (f)\nLOAD_COMMON_CONSTANT 7 (None)\n"
         "RETURN_VALUE\n\nDisassembly of f:\nRESUME 0\nLOAD_FAST 0 (y)\nGET_ITER 0\nFOR_ITER 6 (to 26)\n"
         "STORE_FAST 1 (x)\nLOAD_FAST_BORROW 1 (x)\nSWAP 3\nPOP_TOP\nPOP_TOP\nRETURN_VALUE\nEND_FOR\nPOP_ITER\n"
         "LOAD_FAST 0 (y)\nGET_ITER 0\nFOR_ITER 5 (to 50)\nSTORE_FAST 1 (x)\nPOP_TOP\nPOP_TOP\n"
         "LOAD_COMMON_CONSTANT 7 (None)\nRETURN_VALUE\nEND_FOR\nPOP_ITER\nLOAD_COMMON_CONSTANT 7 (None)\nRETURN_VALUE\n"},
        {"\"\"\"Module doc.\"\"\"\nx = 1\n",
         "RESUME 0\nLOAD_CONST 0 ('Module doc.')\nSTORE_NAME 0 (__doc__)\nLOAD_SMALL_INT 1\nSTORE_NAME 1 (x)\n"
         "LOAD_COMMON_CONSTANT 7 (None)\nRETURN_VALUE\n"},
        {"match s:\n    case [a, b]: pass\n",
         "RESUME 0\nLOAD_NAME 0 (s)\nMATCH_SEQUENCE\nPOP_JUMP_IF_FALSE 14 (to 40)\nNOT_TAKEN\nGET_LEN\n"
         "LOAD_SMALL_INT 2\nCOMPARE_OP 72 (==)\nPOP_JUMP_IF_FALSE 7 (to 40)\nNOT_TAKEN\nUNPACK_SEQUENCE 2\n"
         "STORE_NAME 1 (a)\nSTORE_NAME 2 (b)\nLOAD_COMMON_CONSTANT 7 (None)\nRETURN_VALUE\nPOP_TOP\n"
         "LOAD_COMMON_CONSTANT 7 (None)\nRETURN_VALUE\n"},
    };
    // The listings are compared in full, offsets included, so any change in instruction choice,
    // size or order shows here.
    for (const Case &c : cases) EXPECT_EQ(compileSource(c.src), c.expected) << c.src;
}

// Each capture of a sequence pattern rotates its value down through all n items, so the n
// runs of swaps together leave the stack as it was: the optimiser must see the whole run,
// however deep, and drop every swap, leaving the stores in the order of the names.
TEST(CodegenMatch, DeepRunsOfCaptureSwapsAreMinimised) {
    for (int n : {2, 64, 65, 100, 200}) {
        std::string names, stores;
        for (int i = 0; i < n; ++i) {
            names += (i ? ", a" : "a") + std::to_string(i);
            // The subject s takes name index 0, so capture i is stored as name i + 1: for n = 2
            // the text is STORE_NAME 1 (a0), then STORE_NAME 2 (a1).
            stores += "STORE_NAME " + std::to_string(i + 1) + " (a" + std::to_string(i) + ")\n";
        }
        std::string module = compileSource(("match s:\n    case [" + names + "]: pass\n").c_str());
        EXPECT_EQ(module.find("SWAP"), std::string::npos) << n << " names";
        // The stores must follow the unpacking directly and in source order. The count is followed
        // by a newline in the searched text, so 2 cannot match 200.
        EXPECT_NE(module.find("UNPACK_SEQUENCE " + std::to_string(n) + "\n" + stores), std::string::npos)
            << n << " names";
        // In a function the captures are locals and get other store instructions, so only the
        // absence of swaps is checked.
        std::string function = compileSource(("def f(s):\n    match s:\n        case [" + names + "]: pass\n").c_str());
        EXPECT_EQ(function.find("SWAP"), std::string::npos) << n << " names in a function";
    }
}


TEST(CodegenAnnotate, FutureAnnotationsAreStoredAsText) {
    std::string text = compileSource(
        "from __future__ import annotations\ndef f(x: List[int]) -> a |> b: pass\ny: dict[str, int] = {}\n");
    // The function's annotate function maps names to source texts...
    EXPECT_NE(text.find("LOAD_CONST 2 ('List[int]')"), std::string::npos) << text;
    // The text is produced from the tree, so the pipe operator has to be written back as it is
    // spelled in the source.
    EXPECT_NE(text.find("LOAD_CONST 4 ('a |> b')"), std::string::npos) << text;
    // ...and the module stores its annotation text into __annotations__ at once.
    EXPECT_NE(text.find("SETUP_ANNOTATIONS"), std::string::npos) << text;
    // STORE_SUBSCR wants the value, then the container, then the key, which is the order of the
    // three loads. The annotation is its source text, so dict[str, int] is never evaluated.
    EXPECT_NE(text.find("LOAD_CONST 4 ('dict[str, int]')\nLOAD_NAME 5 (__annotations__)\nLOAD_CONST 5 ('y')\n"
                        "STORE_SUBSCR\n"),
              std::string::npos)
        << text;
}


// ---- built-in fast paths, type aliases and type parameters ----

TEST(CodegenCall, AllOverGeneratorIsInlined) {
    Builder b;
    // If all is still the built-in, IS_OP lets control fall through to the loop at 13, where a
    // true item goes back for the next one. A false item reaches 16, drops the iterator and loads
    // constant 1; running out goes to 19 and loads constant 2. Otherwise the jump to 23 makes the
    // ordinary call. All three ways meet at 29 with one value on the stack. The PUSH_NULL at 12
    // fills the second slot of the iterator pair.
    Generated g = generate(b, b.module({b.expr(b.call(b.name("all"), {b.comp('g', b.name("x"), "x", b.name("y"))}))}));
    ASSERT_EQ(g.error, "");
    // Guard against a rebound `all`, then a loop that stops at the first false item; the
    // ordinary call follows for the rebound case (the generator compiled twice gives two equal
    // code objects, merged into one constant).
    EXPECT_EQ(kvtest::joined(body(g)),
              kvtest::joined({"LOAD_NAME 0", "COPY 1", "LOAD_COMMON_CONSTANT 3", "IS_OP 0", "POP_JUMP_IF_FALSE 23",
                              "POP_TOP", "LOAD_CONST 0", "MAKE_FUNCTION", "LOAD_NAME 1", "CALL 0", "PUSH_NULL",
                              "FOR_ITER 19", "TO_BOOL", "POP_JUMP_IF_TRUE 13", "POP_ITER", "LOAD_CONST 1", "JUMP 29",
                              "END_FOR", "POP_ITER", "LOAD_CONST 2", "JUMP 29", "PUSH_NULL", "LOAD_CONST 0",
                              "MAKE_FUNCTION", "LOAD_NAME 1", "CALL 0", "CALL 1", "POP_TOP"}));
}

TEST(CodegenClass, TypeAliasAndTypeParameterDefaults) {
    {
        Builder b;  // type A = int
        // The value is wrapped in a function and not evaluated, so int is never loaded here. Of
        // the four constants, the third is attached to that function as its positional defaults
        // and the fourth is its code. This leaves the name, the type parameters and the function
        // for BUILD_TUPLE 3.
        KvAstStmt *alias = _KvAST_MakeTypeAlias(b.store("A"), nullptr, b.name("int"), b.line(), 0, b.line(), 1, b.arena());
        Generated g = generate(b, b.module({alias}));
        ASSERT_EQ(g.error, "");
        EXPECT_EQ(kvtest::joined(body(g)),
                  kvtest::joined({"LOAD_CONST 0", "LOAD_CONST 1", "LOAD_CONST 2", "LOAD_CONST 3", "MAKE_FUNCTION",
                                  "SET_FUNCTION_ATTRIBUTE 1", "BUILD_TUPLE 3", "CALL_INTRINSIC_1 11", "STORE_NAME 0"}));
    }
    {
        Builder b;  // def f[T = int, U](): pass
        KvAstTypeParamSeq *tps = _KvArenaSeq_NewTypeParam(2, b.arena());
        tps->elements[0] = _KvAST_MakeTypeVar(b.id("T"), nullptr, b.name("int"), b.line(), 0, b.line(), 1, b.arena());
        b.at(2);
        tps->elements[1] = _KvAST_MakeTypeVar(b.id("U"), nullptr, nullptr, b.line(), 0, b.line(), 1, b.arena());
        KvAstStmt *f = _KvAST_MakeFunctionDef(b.id("f"), b.arguments({}), b.stmts({b.pass()}), nullptr, nullptr,
                                              nullptr, tps, 1, 0, 1, 1, b.arena());
        Generated g = generate(b, b.module({f}));
        EXPECT_EQ(g.error, "SyntaxError: non-default type parameter 'U' follows default type parameter (<test>, line 2)");
    }
}

TEST(CodegenExpr, SuperAttributeInMethod) {
    Builder b;
    KvAstExpr *load = b.attr(b.call(b.name("super")), "x");
    // The method has to sit in a class, because super() without arguments takes the class from the
    // __class__ cell that the class body provides.
    KvAstStmt *m = b.func("m", {"self"}, {b.ret(load)});
    Generated g = compileFully(b, b.module({b.cls("C", {m})}));
    ASSERT_EQ(g.error, "");
    // The attribute operand is the name index times four, the low bits being flags: super is name
    // 0 and x is name 1, hence 4.
    KvCodeObj *code = nestedCode(g.code, "m");
    ASSERT_NE(code, nullptr);
    std::string text = kvtest::joined(kvtest::disassemble(code));
    // super, __class__ and the first parameter, then the attribute through the super object.
    EXPECT_NE(text.find("LOAD_GLOBAL 0 (super)\nLOAD_DEREF 1 (__class__)\nLOAD_FAST_BORROW 0 (self)\n"
                        "LOAD_SUPER_ATTR 4 (x)\n"),
              std::string::npos)
        << text;
}


TEST(CodegenSource, BuiltinFastPathsSurviveTheOptimiser) {
    const char *cases[] = {"all(x for x in y)\n", "any(x for x in y)\n", "tuple(x for x in y)\n",
                           "frozenset({1, 2})\n"};
    // The earlier test for all looks at the code before optimisation; here the guard has to be
    // present in the finished code too.
    for (const char *src : cases) {
        std::string text = compileSource(src);
        // rfind with position 0 matches only at the very start, so a source that merely mentions
        // the word would not trip it.
        EXPECT_EQ(text.rfind("error", 0), std::string::npos) << src << text;
        // IS_OP 0 is the guard that compares the name's current value with the built-in. Without
        // it, a rebound name would be ignored.
        EXPECT_NE(text.find("IS_OP 0"), std::string::npos) << src << text;
    }
}


TEST(CodegenSource, EveryConstructCompiles) {
    const char *cases[] = {
        "class C(B, metaclass=M):\n    def m(self, x):\n        self.y = x\n        return super().m(x)\n",
        "try:\n    a()\nexcept* E as e:\n    b(e)\n",
        "try:\n    a()\nexcept E as e:\n    b(e)\nexcept:\n    raise\nelse:\n    c()\nfinally:\n    d()\n",
        "async def f(x):\n    async with x as y:\n        await y\n    async for i in x:\n        pass\n"
        "    return [i async for i in x]\n",
        "f = lambda x, y=2, *a, k=3, **kw: x + y\ng = lambda: (yield)\n",
        "@dec\n@dec2(1)\ndef f[T: int, *Ts, **P](a: T, *b: *Ts) -> T:\n    \"\"\"Doc.\"\"\"\n    return a\n",
        "type A[T] = list[T]\ntype B = int\nclass G[T](Base):\n    x: T\n",
        "x: int = 1\nclass K:\n    y: str\n    if c:\n        z: int\n",
        "def f():\n    global g\n    x = 1\n    def h():\n        nonlocal x\n        x += 1\n        del g\n    return h\n",
        "a, *b, c = d\nx[1:2] += 3\nx[a:b] -= 1\no.z **= 2\n(p, [q, r]) = s\n",
        "y = f\"{x!r:>{w}} and {z}\"\nd = {k: v for k, v in items if k}\ns = {*a, *b}\nt = (*a, 1)\n",
        "with a as x, b as y:\n    pass\nwhile True:\n    try:\n        break\n    finally:\n        cleanup()\n",
        "match p:\n    case {\"k\": v, **rest}:\n        pass\n    case Point(x=0, y=yy) | Point(y=yy, x=1):\n"
        "        pass\n    case [1, *others] if others:\n        pass\n    case str() as s:\n        pass\n"
        "    case _:\n        pass\n",
        "def g():\n    x = yield 1\n    yield from x\n    return [y for y in x if y] + list(z for z in x)\n",
        "import a.b.c as d\nfrom . import m\nfrom m import (x as y, z)\nassert x, 'm'\nraise E from C\n",
        "for i in range(10):\n    if i % 2:\n        continue\n    elif i > 5:\n        break\nelse:\n    pass\n",
        "x = [[j for j in range(i)] for i in range(3)]\nv = a if b else c\nw = not a and b or c\n",
        "r = x |> f\nq = x |> (lambda v: v + 1)\n",
    };
    // Checks only that every source gets through all stages; what the code looks like is left to
    // the other tests.
    for (const char *src : cases) {
        std::string text = compileSource(src);
        EXPECT_EQ(text.rfind("error", 0), std::string::npos) << src << text;
    }
}


// Every allocation of a compilation failing in turn: the compilation reports MemoryError,
// never a code object together with an error, and never crashes.
TEST(CodegenSource, AllocationFailuresReportMemoryError) {
    // The source mixes classes, defaults, with, comprehensions, try/finally and patterns, so that
    // failures land in many different parts of the compiler.
    const char *src =
        "import m\n"
        "class C(B):\n    def f(self, a, b=1, *c, d=2, **e):\n        with a as x:\n"
        "            return [y for y in x if y] + list(z for z in b)\n"
        "try:\n    r = C().f(1) |> g\nexcept E as e:\n    pass\nfinally:\n    del r\n"
        "match r:\n    case [1, *rest] | {'k': rest}:\n        pass\n";
    KvArena *arena = _KvArena_New();
    ASSERT_NE(arena, nullptr);
    KvObject *filename = KvUnicode_FromString("<src>");
    // Parsed once, before any failure is injected, so only the compilation is exercised. The same
    // tree is compiled again in every round, which means a failed round must leave it usable.
    KvAstMod *mod = _KvParser_ParseString(src, Kv_file_input, filename, nullptr, arena, nullptr, nullptr);
    ASSERT_NE(mod, nullptr) << kvtest::pendingMessage();
    int failures = 0;
    // n is the number of the allocation that fails, from 1. The upper bound only keeps a
    // compilation that never gets through from looping for ever.
    for (int64_t n = 1; n < 20000; n++) {
        KvObject *code;
        bool fired;
        {
            // Lives in its own block so that the failing allocator is gone before the checks
            // below, which allocate for their messages. Whether it fired has to be read while the
            // object still exists.
            kvtest::FailNthAllocation fail(n);
            code = _KvAST_Compile(mod, filename, nullptr, 0, arena, nullptr);
            fired = fail.fired();
        }
        // Allocation n was never reached, so all of them have been tried. This round ran
        // undisturbed and must therefore succeed, which also shows that the earlier failures left
        // no damage behind.
        if (!fired) {
            EXPECT_NE(code, nullptr) << kvtest::pendingMessage();
            Kv_XDECREF(code);
            break;
        }
        failures++;
        // Reported without ending the test, then cleaned up: the object is released and the error
        // cleared so that the next round starts from a known state.
        if (code != nullptr) {
            ADD_FAILURE() << "a code object despite failing allocation " << n;
            Kv_DECREF(code);
            KvErr_Clear();
            continue;
        }
        // Must be tested before the error is cleared. Any other exception type means that the
        // failure was misreported on its way up.
        EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << "allocation " << n << ": "
                                                               << kvtest::pendingMessage();
        KvErr_Clear();
    }
    // Keeps the test from passing for nothing: if the injection never fired, the loop would end in
    // its first round with no failures counted.
    EXPECT_GT(failures, 100);
    Kv_DECREF(filename);
    _KvArena_Free(arena);
}


// ---- source locations ----

/// "NAME line:col-endline:endcol" of every record of the module unit.
Lines locatedRecords(Builder &b, KvAstMod *mod) {
    Lines out;
    KvObject *filename = KvUnicode_FromString("<test>");
    KvCompiler *c = _KvCompiler_New(mod, filename, nullptr, 0, b.arena(), nullptr);
    Kv_DECREF(filename);
    // Errors come back as a single line in the same list, so a comparison with the expected
    // records shows the message.
    if (c == nullptr) return {"error: " + kvtest::pendingMessage()};
    if (_KvCompile_CodegenModule(c, mod) < 0) {
        out.push_back("error: " + kvtest::pendingMessage());
    } else {
        KvInstructionSequence *seq = c->unit->instr_sequence;
        // Only the first used entries are instructions; the array behind the sequence can be
        // larger.
        for (int i = 0; i < seq->used; i++) {
            const KvInstruction &in = *kv::seqInstr(seq, i);
            out.push_back(std::string(_KvOpcode_OpName[in.opcode]) + " " + std::to_string(in.lineno) + ":" +
                          std::to_string(in.col_offset) + "-" + std::to_string(in.end_lineno) + ":" +
                          std::to_string(in.end_col_offset));
        }
    }
    if (c->unit != nullptr) _KvCompile_PopScope(c);
    _KvCompiler_Free(c);
    return out;
}

TEST(CodegenLocations, PrologueLoopExitAndMultiLineAttribute) {
    {
        Builder b;
        // Any line but 0 or 1 would do: it makes the loop's own position distinct from that of the
        // prologue.
        b.at(3);
        Lines recs = locatedRecords(b, b.module({b.forStmt("x", b.name("y"), {b.pass()})}));
        // The module prologue sits on line 0; the loop's exit instructions have no location.
        EXPECT_EQ(recs.front(), "RESUME 0:0-1:0");
        EXPECT_EQ(recs[1], "ANNOTATIONS_PLACEHOLDER 0:0-1:0");
        // A missing location is -1 in all four fields. The dash between start and end comes before
        // a negative number, hence the double dash.
        EXPECT_EQ(recs[recs.size() - 2], "END_FOR -1:-1--1:-1");
        EXPECT_EQ(recs.back(), "POP_ITER -1:-1--1:-1");
    }
    {
        Builder b;  // o.<newline>attr: the load is placed on the attribute name's line
        KvAstExpr *o = b.name("o");
        // The whole expression runs from 1:0 to 2:8. The name attr has four characters and ends at
        // column 8, so the load is placed at 2:4 to 2:8, counted back from the end.
        KvAstExpr *attr = _KvAST_MakeAttribute(o, b.id("attr"), KvAst_Load, 1, 0, 2, 8, b.arena());
        Lines recs = locatedRecords(b, b.module({_KvAST_MakeExpr(attr, 1, 0, 2, 8, b.arena())}));
        // The record wanted is number 3, after the two of the prologue and the load of o; the
        // check protects the indexing.
        ASSERT_GE(recs.size(), 4u);
        EXPECT_EQ(recs[3], "LOAD_ATTR 2:4-2:8");
    }
}


TEST(CodegenExpr, FStringsAndTemplates) {
    // One count for each way of building the string: a constant, a single formatted value,
    // BUILD_STRING, and a join once there are more than 30 parts.
    for (int n : {0, 1, 30, 31}) {
        Builder b;
        std::vector<KvAstExpr *> parts;
        for (int i = 0; i < n; i++)
            parts.push_back(_KvAST_MakeFormattedValue(b.name("x"), -1, nullptr, 1, 0, 1, 1, b.arena()));
        KvAstExpr *f = _KvAST_MakeJoinedStr(b.seq(parts), 1, 0, 1, 1, b.arena());
        Generated g = generate(b, b.module({b.expr(f)}));
        ASSERT_EQ(g.error, "");
        const std::string all = kvtest::joined(g.lines);
        switch (n) {
            case 0: EXPECT_EQ(kvtest::joined(body(g)), kvtest::joined({"LOAD_CONST 0", "POP_TOP"})); break;
            // One formatted value is already a string, so there is nothing to join.
            case 1: EXPECT_EQ(kvtest::joined(body(g)), kvtest::joined({"LOAD_NAME 0", "FORMAT_SIMPLE", "POP_TOP"})); break;
            case 30: EXPECT_EQ(count(g.lines, "BUILD_STRING 30"), 1) << all; break;
            default:
                EXPECT_EQ(count(g.lines, "LOAD_ATTR 1"), 1) << all;  // ''.join (name 0), method form
                // Past the limit the parts are appended to a list, which is then the single
                // argument of the join call.
                EXPECT_EQ(count(g.lines, "LIST_APPEND 1"), 31) << all;
                EXPECT_EQ(count(g.lines, "CALL 1"), 1) << all;
        }
    }
    Builder b;  // t"{a}{b}": three empty strings around two interpolations
    // Passes the name both as the expression and as its source text, because an interpolation
    // keeps the text beside the value. That is the extra constant loaded before each
    // BUILD_INTERPOLATION.
    auto interp = [&](const char *n) {
        return _KvAST_MakeInterpolation(b.name(n), b.id(n), -1, nullptr, 1, 0, 1, 1, b.arena());
    };
    // A template has one string more than it has interpolations, so two of them give three strings
    // even when there is no text between. The three are equal and share constant 0, so the texts
    // of a and b become constants 1 and 2.
    KvAstExpr *t = _KvAST_MakeTemplateStr(b.seq({interp("a"), interp("b")}), 1, 0, 1, 1, b.arena());
    Generated g = generate(b, b.module({b.expr(t)}));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(kvtest::joined(body(g)),
              kvtest::joined({"LOAD_CONST 0", "LOAD_CONST 0", "LOAD_CONST 0", "BUILD_TUPLE 3", "LOAD_NAME 0",
                              "LOAD_CONST 1", "BUILD_INTERPOLATION 2", "LOAD_NAME 1", "LOAD_CONST 2",
                              "BUILD_INTERPOLATION 2", "BUILD_TUPLE 2", "BUILD_TEMPLATE", "POP_TOP"}));
}


// ---- the growable array ----

TEST(CodegenGrowArray, GrowthSteps) {
    struct Case {
        int32_t first;   // index reserved on the empty array
        int32_t second;  // index reserved next (-1: none)
        int32_t allocated;
    };
    // With a step of 100: the first reservation gives 100 items, or index + 100 if the index does
    // not fit, so 150 gives 250. Later the size doubles, so index 100 turns 100 into 200, unless
    // that is still too small: index 250 gives 350. An index already inside, 99 after 99, changes
    // nothing.
    const Case cases[] = {{5, -1, 100}, {150, -1, 250}, {99, 100, 200}, {99, 250, 350}, {99, 99, 100}};
    for (const Case &c : cases) {
        // Starts empty, with items of 4 bytes to match the int32_t reads below.
        KvGrowArray a{nullptr, 0, 4, 100};
        ASSERT_EQ(_KvGrowArray_Reserve(&a, c.first), 0);
        if (c.second >= 0) {
            ASSERT_EQ(_KvGrowArray_Reserve(&a, c.second), 0);
        }
        EXPECT_EQ(a.allocated, c.allocated) << c.first << " then " << c.second;
        // Every item, old and new, reads as zero.
        const int32_t *items = static_cast<const int32_t *>(a.items);
        bool zero = true;
        // Runs over the whole allocation, not just up to the reserved index, so memory added by
        // the second step is checked too.
        for (int32_t i = 0; i < a.allocated; i++) zero = zero && items[i] == 0;
        EXPECT_TRUE(zero);
        // The array has no owner of its own, so whoever declares it frees the items.
        KvMem_Free(a.items);
    }
    // A hundred items of this size do not fit in 64 bits. The overflow has to be caught before
    // allocating and reported as MemoryError, with the array left untouched, so there is nothing
    // to free here.
    KvGrowArray huge{nullptr, 0, INT64_MAX / 2, 100};
    EXPECT_EQ(_KvGrowArray_Reserve(&huge, 5), -1);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError));
    KvErr_Clear();
    EXPECT_EQ(huge.items, nullptr);
}


TEST(CodegenModule, DeepNestingIsARecursionErrorNotACrash) {
    Builder b;
    KvAstExpr *e = b.name("x");
    // The tree is built in a loop from the inside out, so the test itself does not recurse; only
    // the compiler has to walk 300000 levels.
    for (int i = 0; i < 300000; i++) e = _KvAST_MakeUnaryOp(KvAst_USub, e, 1, 0, 1, 1, b.arena());
    Generated g = compileFully(b, b.module({b.expr(e)}));
    EXPECT_EQ(g.code, nullptr);
    // Only the start and a part of the message are checked, so the test does not depend on the
    // wording in between.
    EXPECT_EQ(g.error.rfind("RecursionError: ", 0), 0u) << g.error;
    EXPECT_NE(g.error.find(" during compilation"), std::string::npos) << g.error;
}

}  // namespace
#undef KV_CG_POS
