// tests/capi/compile_test.cpp: the compiler driver end to end (source -> tree -> code object
// -> disassembly): implicit returns, code flags, qualified names, the constant cache,
// cell and free variable tables, the flags record, the unit stack, warnings suppression
// and docstring cleaning.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "codeobject.h"
#include "compile.h"
#include "disasm.h"
#include "internal/compiler.h"
#include "internal/instruction_sequence.h"
#include "internal/opcode.h"
#include "internal/parser.h"
#include "internal/symtable.h"
#include "symtable_tree.h"
#include "test_support.h"

namespace {

/// Parses and compiles source as a module (or an expression); owns the arena and code.
struct Compiled {
    // The parsed tree lives in this arena, so the arena must exist before the constructor body
    // runs and is freed only in the destructor.
    KvArena *arena = _KvArena_New();
    // Stays null when parsing or compiling fails; `error` then holds the message, so tests assert
    // on `code` first and print `error`.
    KvCodeObj *code = nullptr;
    std::string error;
    // Compilation gets a pointer to this member rather than a copy, so future bits found in the
    // source can be read back from it afterwards.
    KvCompileOptions flags = {0, 16};

    Compiled(const char *source, int startRule = Kv_file_input) {
        KvObject *filename = KvUnicode_FromString("<src>");
        KvAstMod *mod = _KvParser_ParseString(source, startRule, filename, nullptr, arena, nullptr, nullptr);
        if (mod == nullptr) {
            // The "parse: " prefix marks failures of the parser. Errors raised later by
            // compilation are stored bare, so an expected message without the prefix also shows
            // that the parser accepted the source.
            error = "parse: " + kvtest::pendingMessage();
        } else {
            code = reinterpret_cast<KvCodeObj *>(_KvAST_Compile(mod, filename, &flags, 0, arena, nullptr));
            if (code == nullptr) error = kvtest::pendingMessage();
        }
        // One reference is created above for both the parse and the compile call, and it is
        // released here whichever branch ran.
        Kv_DECREF(filename);
    }
    ~Compiled() {
        // The null-tolerant release is needed because `code` is null after a failure.
        Kv_XDECREF(reinterpret_cast<KvObject *>(code));
        _KvArena_Free(arena);
    }
    // A copy would release the same code reference and free the same arena a second time.
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;

    std::string listing() const { return kvtest::joined(kvtest::disassemble(code)); }
};

/// The code object among co's constants (searched depth first) whose name is `name`.
KvCodeObj *nested(KvCodeObj *co, const char *name) {
    // A null parent gives null, the same answer as a name that is not found.
    if (co == nullptr) return nullptr;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(co->co_consts); i++) {
        KvObject *k = KvTuple_GET_ITEM(co->co_consts, i);
        if (!KvCode_Check(k)) continue;
        auto *inner = reinterpret_cast<KvCodeObj *>(k);
        // The test is on the plain `co_name`, not the qualified name. A direct match is taken
        // before its own constants are searched, so with equal names the first in constant order
        // wins, an outer one before those nested inside it. The result is a borrowed pointer that
        // the enclosing code's constants keep alive.
        if (_KvUnicode_EqualToASCIIString(inner->co_name, name)) return inner;
        if (KvCodeObj *deeper = nested(inner, name)) return deeper;
    }
    return nullptr;
}

// Strings come back as bare text without quotes; null and other objects go through `repr` instead,
// so a wrong type shows up as a readable mismatch.
std::string str(KvObject *o) { return o && KvUnicode_Check(o) ? KvUnicode_AsUTF8(o) : kvtest::repr(o); }

/// Index of the first constant that is exactly `o` by type and value, or -1.
Kv_ssize_t constIndex(KvCodeObj *co, const char *reprText) {
    // The comparison is on repr text, which keeps 1, 1.0 and True apart although they are equal as
    // values. String constants must therefore be looked up with their quotes, as in "'with
    // space'".
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(co->co_consts); i++)
        if (kvtest::repr(KvTuple_GET_ITEM(co->co_consts, i)) == reprText) return i;
    return -1;
}

// ---- whole modules ----

TEST(CompileModule, EmptyModuleReturnsNoneWithoutLocation) {
    Compiled c("");
    ASSERT_NE(c.code, nullptr) << c.error;
    std::vector<std::string> lines = kvtest::disassemble(c.code);
    // The next lines index the second to last entry, so at least two must exist.
    ASSERT_GE(lines.size(), 2u) << c.listing();
    const std::string &load = lines[lines.size() - 2];
    // "(None)" is six characters long, so comparing the last six checks the loaded constant
    // whatever opcode and index come before it.
    EXPECT_EQ(load.substr(load.size() - 6), "(None)") << c.listing();
    EXPECT_EQ(lines.back(), "RETURN_VALUE") << c.listing();
    EXPECT_EQ(str(c.code->co_name), "<module>");
    EXPECT_EQ(c.code->co_firstlineno, 1);
    // Module code keeps its names in a namespace rather than in fast local slots, so the optimized
    // flag must be clear.
    EXPECT_EQ(c.code->co_flags & kv::kCoOptimized, 0);
}

TEST(CompileModule, ExpressionReturnsItsValueWithoutNone) {
    Compiled c("a + 1", Kv_eval_input);
    ASSERT_NE(c.code, nullptr) << c.error;
    // An expression's own value is what gets returned, so there is no implicit `return None` and
    // no reason for None to be among the constants.
    EXPECT_EQ(constIndex(c.code, "None"), -1) << c.listing();
    EXPECT_EQ(kvtest::disassemble(c.code).back(), "RETURN_VALUE") << c.listing();
}

TEST(CompileModule, FutureFeaturesReachTheCallersFlags) {
    Compiled c("from __future__ import annotations\nx = 1\n");
    ASSERT_NE(c.code, nullptr) << c.error;
    // The flags started at 0, so a set bit here can only have been written back during
    // compilation.
    EXPECT_TRUE(c.flags.flags & KV_CO_FUTURE_ANNOTATIONS);
    EXPECT_TRUE(c.code->co_flags & KV_CO_FUTURE_ANNOTATIONS) << "future bits are copied into code flags";
}

TEST(CompileModule, CodeFlags) {
    Compiled c("def plain(*a, **k): pass\n"
               "def gen(): yield 1\n"
               "async def coro(): pass\n"
               "async def agen(): yield 1\n"
               "def outer():\n    def inner(): '''doc'''\n    return inner\n"
               "class C:\n    def m(self): pass\n");
    ASSERT_NE(c.code, nullptr) << c.error;
    // Bits in `set` must all be present and bits in `clear` must all be absent. The `clear` column
    // keeps the kinds exclusive: an async generator has its own flag and carries neither the
    // generator nor the coroutine one. `inner` is nested because a function encloses it, while
    // `m`, inside a module-level class, is not.
    const struct {
        const char *name;
        int32_t set;
        int32_t clear;
    } cases[] = {
        {"plain", kv::kCoOptimized | kv::kCoNewLocals | kv::kCoVarargs | kv::kCoVarkeywords,
         kv::kCoNested | kv::kCoGenerator | kv::kCoMethod},
        {"gen", kv::kCoGenerator, kv::kCoCoroutine},
        {"coro", kv::kCoCoroutine, kv::kCoGenerator},
        {"agen", kv::kCoAsyncGenerator, kv::kCoGenerator | kv::kCoCoroutine},
        {"inner", kv::kCoNested | kv::kCoHasDocstring, 0},
        {"m", kv::kCoMethod, kv::kCoNested},
    };
    for (const auto &k : cases) {
        KvCodeObj *co = nested(c.code, k.name);
        ASSERT_NE(co, nullptr) << k.name;
        // Comparing with the whole mask requires every bit; a plain nonzero test would pass for
        // `plain` with only one of its four flags.
        EXPECT_EQ(co->co_flags & k.set, k.set) << k.name;
        EXPECT_EQ(co->co_flags & k.clear, 0) << k.name;
    }
    EXPECT_EQ(nested(c.code, "C")->co_flags & kv::kCoOptimized, 0) << "class bodies use a namespace";
}

TEST(CompileModule, QualifiedNames) {
    Compiled c("def f():\n"
               "    class C:\n        def m(self): pass\n"
               "    def g():\n        global h\n        def h(): pass\n"
               "    lam = lambda: 0\n"
               "def generic[T](x: T): pass\n");
    ASSERT_NE(c.code, nullptr) << c.error;
    // An enclosing function adds ".<locals>" to the path and an enclosing class adds only its
    // name, so `m` becomes f, then f.<locals>.C, then f.<locals>.C.m. `h` is declared global
    // inside `g`, so its path starts afresh as "h" instead of running through f and g. The type
    // parameter list of `generic` leaves no trace in its name.
    const struct {
        const char *name;
        const char *qualname;
    } cases[] = {
        {"f", "f"}, {"C", "f.<locals>.C"}, {"m", "f.<locals>.C.m"}, {"g", "f.<locals>.g"},
        {"h", "h"}, {"<lambda>", "f.<locals>.<lambda>"}, {"generic", "generic"},
    };
    for (const auto &k : cases) {
        KvCodeObj *co = nested(c.code, k.name);
        ASSERT_NE(co, nullptr) << k.name;
        EXPECT_EQ(str(co->co_qualname), k.qualname) << k.name;
    }
}

TEST(CompileModule, ConstantsMergeByIdentityKey) {
    // The variable x keeps the tuple in `f` from being folded into one constant, so 1 and 1.0 have
    // to appear as separate entries. The tuples in `g` and `h` are fully constant and can be
    // folded and shared.
    Compiled c("def f(x):\n    return (x, 1, 1.0, 2)\n"
               "def g(): return ('a', 'b')\n"
               "def h(): return ('a', 'b')\n");
    ASSERT_NE(c.code, nullptr) << c.error;
    KvCodeObj *g = nested(c.code, "g"), *h = nested(c.code, "h");
    ASSERT_TRUE(g && h);
    Kv_ssize_t gi = constIndex(g, "('a', 'b')"), hi = constIndex(h, "('a', 'b')");
    ASSERT_GE(gi, 0) << kvtest::joined(kvtest::disassemble(g));
    ASSERT_GE(hi, 0);
    // This compares addresses, not values: the two functions have separate constant tables, and
    // the indexes may differ, but both slots must hold the same object.
    EXPECT_EQ(KvTuple_GET_ITEM(g->co_consts, gi), KvTuple_GET_ITEM(h->co_consts, hi))
        << "equal tuples in two functions are one object";
    KvCodeObj *f = nested(c.code, "f");
    ASSERT_NE(f, nullptr);
    EXPECT_GE(constIndex(f, "1"), 0) << kvtest::joined(kvtest::disassemble(f));
    EXPECT_GE(constIndex(f, "1.0"), 0);
    // The two numbers are equal and hash alike, so a cache keyed on plain values would have merged
    // them.
    EXPECT_NE(constIndex(f, "1"), constIndex(f, "1.0"));
}

TEST(CompileModule, IdentifierLikeStringConstantsAreInterned) {
    Compiled c("a = 'plain_name1'\nb = 'with space'\n");
    ASSERT_NE(c.code, nullptr) << c.error;
    Kv_ssize_t plain = constIndex(c.code, "'plain_name1'"), spaced = constIndex(c.code, "'with space'");
    ASSERT_GE(plain, 0) << c.listing();
    ASSERT_GE(spaced, 0);
    KvObject *p = KvTuple_GET_ITEM(c.code->co_consts, plain);
    // Interning yields the single shared object for a given text, so pointer equality with this
    // probe proves that the compiler interned its constant.
    KvObject *probe = KvUnicode_InternFromString("plain_name1");
    EXPECT_EQ(p, probe);
    Kv_DECREF(probe);
    KvObject *s = KvTuple_GET_ITEM(c.code->co_consts, spaced);
    KvObject *other = KvUnicode_FromString("with space");
    KvObject *interned = other;
    // If the compiler had interned its constant, this call would swap `interned` for that very
    // object and the check below would fail. The call takes over the reference held through
    // `other`, so only `interned` is released at the end.
    KvUnicode_InternInPlace(&interned);
    EXPECT_NE(s, interned) << "a string with a space stays uninterned";
    Kv_DECREF(interned);
}

TEST(CompileModule, CellsAndFreeVariables) {
    Compiled c("def f():\n    b = a = 1\n    def g(): return a + b\n    return g\n"
               "class K:\n    def m(self): return __class__\n");
    ASSERT_NE(c.code, nullptr) << c.error;
    KvCodeObj *f = nested(c.code, "f"), *g = nested(c.code, "g"), *k = nested(c.code, "K");
    ASSERT_TRUE(f && g && k);
    KvObject *cells = KvCode_GetCellvars(f);
    // The source binds b before a, yet the tuple lists a first: the order is by name, not by first
    // appearance.
    EXPECT_EQ(kvtest::repr(cells), "('a', 'b')");
    Kv_XDECREF(cells);
    KvObject *frees = KvCode_GetFreevars(g);
    EXPECT_EQ(kvtest::repr(frees), "('a', 'b')");
    Kv_XDECREF(frees);
    // `K` owns a `__class__` cell because its method `m` reads that name.
    KvObject *classCells = KvCode_GetCellvars(k);
    // Methods' annotation blocks read the class namespace, so __classdict__ follows.
    EXPECT_EQ(kvtest::repr(classCells), "('__class__', '__classdict__')");
    Kv_XDECREF(classCells);
}

TEST(CompileModule, SyntaxErrorsFromTheSymbolTableCarryTheLocation) {
    Compiled c("x = 1\ndef f(a, a): pass\n");
    ASSERT_EQ(c.code, nullptr);
    EXPECT_EQ(c.error, "SyntaxError: duplicate parameter 'a' in function definition (<src>, line 2)");
}

// ---- driver operations without the parser ----

TEST(CompileDriver, ModuleKindsOutsideTheKnownOnes) {
    kvtest::TreeBuilder b;
    KvAstMod *functionType = _KvAST_MakeFunctionType(nullptr, b.name("x"), b.arena());
    KvObject *fn = KvUnicode_FromString("<t>");
    EXPECT_EQ(_KvAST_Compile(functionType, fn, nullptr, 0, b.arena(), nullptr), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "RuntimeError: this compiler does not handle FunctionTypes");

    KvAstMod *odd = b.module({});
    // The tree is built as a valid module and only its kind is overwritten, so the kind check is
    // what has to reject it. An impossible kind is reported as a SystemError, unlike the known but
    // unsupported function type above.
    odd->kind = 9;
    EXPECT_EQ(_KvAST_Compile(odd, fn, nullptr, 0, b.arena(), nullptr), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "SystemError: module kind 9 should not be possible");
    Kv_DECREF(fn);
}

TEST(CompileDriver, UnitStackQueriesAndExits) {
    kvtest::TreeBuilder b;
    // This builds `def f(p): x = p; return g`, giving one parameter, one assigned local and one
    // name that is bound nowhere.
    KvAstStmt *f = b.func("f", {"p"}, {b.assign("x", b.name("p")), b.ret(b.name("g"))});
    KvAstMod *mod = b.module({f});
    KvObject *fn = KvUnicode_FromString("<t>");
    KvCompiler *c = _KvCompiler_New(mod, fn, nullptr, 0, b.arena(), nullptr);
    ASSERT_NE(c, nullptr) << kvtest::pendingMessage();
    KvObject *modName = KvUnicode_FromString("<module>");
    // The fourth argument is the tree node under which the symbol table entry is looked up: the
    // module here, the function statement `f` in the next push.
    ASSERT_EQ(_KvCompile_PushScope(c, modName, UNIT_MODULE, mod, 1, nullptr, nullptr), 0);
    KvCompileUnit *moduleUnit = c->unit;
    KvObject *fname = KvUnicode_FromString("f");
    ASSERT_EQ(_KvCompile_PushScope(c, fname, UNIT_FUNCTION, f, 1, nullptr, nullptr), 0);
    ASSERT_EQ(_KvCompile_SetQualname(c), 0);
    EXPECT_EQ(str(c->unit->metadata.qualname), "f");
    // The stack holds only the suspended outer units. With `f` current in `c->unit`, the module
    // unit is its single element.
    EXPECT_EQ(KvList_GET_SIZE(c->unit_stack), 1);
    // Only the parameter has a slot so far; `x` is a local too, but no statement of the body has
    // been compiled yet.
    EXPECT_EQ(kvtest::repr(c->unit->metadata.varnames), "{'p': 0}");

    const struct {
        const char *name;
        int scope;
    } scopes[] = {{"p", kv::LOCAL}, {"x", kv::LOCAL}, {"g", kv::GLOBAL_IMPLICIT}};
    for (const auto &s : scopes) {
        KvObject *n = KvUnicode_FromString(s.name);
        EXPECT_EQ(_KvCompile_GetScope(c, n), s.scope) << s.name;
        Kv_DECREF(n);
    }
    KvObject *unknown = KvUnicode_FromString("nowhere");
    EXPECT_EQ(_KvCompile_GetScope(c, unknown), -1);
    std::string msg = kvtest::pendingMessage();
    // Searching with `rfind` from position 0 is a prefix test, so the text after the opening
    // parenthesis is left unchecked.
    EXPECT_EQ(msg.rfind("SystemError: _KvST_GetScope(name='nowhere') failed: unknown scope in unit f (", 0), 0u)
        << msg;
    Kv_DECREF(unknown);

    // Warnings are silent while suppressed; exits keep a pending exception.
    c->suppress_warnings = 1;
    // A return of 0 means the caller can carry on, just as if the warning had been issued without
    // being turned into an error.
    EXPECT_EQ(_KvCompile_IssueWarning(c, kvNoLocation, "never %s", "shown"), 0);
    c->suppress_warnings = 0;
    // Units are also popped on error paths while an exception is in flight, so the pop must
    // neither clear nor replace it.
    KvErr_SetString(KvExc_ValueError, "pending");
    _KvCompile_PopScope(c);
    EXPECT_EQ(c->unit, moduleUnit);
    EXPECT_EQ(KvList_GET_SIZE(c->unit_stack), 0);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: pending");

    // The return value is -1 so that callers can pass it straight on as their own failure. Only
    // the start line, 3, shows up in the message.
    EXPECT_EQ(_KvCompile_RaiseSyntaxError(c, KvSourceLocation{3, 3, 4, 6}, "bad %d", 7), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "SyntaxError: bad 7 (<t>, line 3)");

    KvObject *missingKey = KvUnicode_FromString("k");
    // A string object is not a node of the compiled tree, so no entry is found for it and the push
    // must fail without changing the current unit.
    EXPECT_EQ(_KvCompile_PushScope(c, missingKey, UNIT_FUNCTION, missingKey, 1, nullptr, nullptr), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "KeyError: 'unknown symbol table entry'");
    EXPECT_EQ(c->unit, moduleUnit) << "a failed entry keeps the current unit";
    Kv_DECREF(missingKey);

    // Popping the outermost unit leaves no current one. Both pushes that succeeded are now
    // balanced, and the compiler can be freed.
    _KvCompile_PopScope(c);
    EXPECT_EQ(c->unit, nullptr);
    _KvCompiler_Free(c);
    Kv_DECREF(fname);
    Kv_DECREF(modName);
    Kv_DECREF(fn);
}

TEST(CompileDriver, DeferredAnnotationsAreConditionalAtModuleLevel) {
    kvtest::TreeBuilder b;
    KvAstStmt *ann = b.annAssign("x", b.name("int"));
    KvAstMod *mod = b.module({ann});
    KvObject *fn = KvUnicode_FromString("<t>");
    KvCompiler *c = _KvCompiler_New(mod, fn, nullptr, 0, b.arena(), nullptr);
    ASSERT_NE(c, nullptr) << kvtest::pendingMessage();
    KvObject *modName = KvUnicode_FromString("<module>");
    // Deferred annotations are recorded on the current unit, so a module scope has to be entered
    // first.
    ASSERT_EQ(_KvCompile_PushScope(c, modName, UNIT_MODULE, mod, 1, nullptr, nullptr), 0);
    // The same statement is deferred twice on purpose: each call appends an entry and hands out
    // the next index, 0 and then 1, without merging duplicates.
    for (int expected = 0; expected < 2; expected++) {
        KvObject *index = nullptr;
        ASSERT_EQ(_KvCompile_DeferAnnotation(c, ann, &index), 0);
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(kvtest::repr(index), std::to_string(expected));
        // The index comes back as a reference owned by the caller.
        Kv_DECREF(index);
    }
    EXPECT_EQ(KvList_GET_SIZE(c->unit->deferred_annotations), 2);
    _KvCompile_PopScope(c);
    _KvCompiler_Free(c);
    Kv_DECREF(modName);
    Kv_DECREF(fn);
}

TEST(CompileDriver, NameTablesAndConstantCache) {
    KvObject *d = KvDict_New();
    KvObject *a = KvUnicode_FromString("a"), *bname = KvUnicode_FromString("b");
    // A new name gets the table's current size as its index and a known name keeps its old one: a
    // gives 0, b gives 1, and a again gives 0.
    EXPECT_EQ(_KvCompile_DictIndexAdd(d, a), 0);
    EXPECT_EQ(_KvCompile_DictIndexAdd(d, bname), 1);
    EXPECT_EQ(_KvCompile_DictIndexAdd(d, a), 0);
    EXPECT_EQ(_KvCompile_DictIndex(d, bname), 1);
    KvObject *c = KvUnicode_FromString("c");
    EXPECT_EQ(_KvCompile_DictIndex(d, c), -1);
    // A missing name is reported as -1 with no exception set, so callers must check for a pending
    // error to tell absence from failure.
    EXPECT_EQ(KvErr_Occurred(), nullptr);

    // 1, 1.0, True and -0.0 / 0.0 stay apart; an equal second tuple maps to the first.
    KvObject *cache = KvDict_New();
    KvObject *one = KvLong_FromLong(1), *onef = KvFloat_FromDouble(1.0);
    KvObject *zero = KvFloat_FromDouble(0.0), *negzero = KvFloat_FromDouble(-0.0);
    // The returned keys, not the constants themselves, carry the distinction of type and sign of
    // zero. Used directly as dict keys, 1, 1.0 and True would collapse into one entry, and so
    // would 0.0 and -0.0.
    KvObject *keys[] = {_KvCompile_MergeConst(cache, one, 1), _KvCompile_MergeConst(cache, onef, 1),
                        _KvCompile_MergeConst(cache, Kv_True, 1), _KvCompile_MergeConst(cache, zero, 1),
                        _KvCompile_MergeConst(cache, negzero, 1)};
    KvObject *consts = KvDict_New();
    for (int i = 0; i < 5; i++) {
        ASSERT_NE(keys[i], nullptr);
        // Each key has to receive a fresh index. Had 1.0 merged with 1, the second add would
        // return 0 instead of 1.
        EXPECT_EQ(_KvCompile_DictIndexAdd(consts, keys[i]), i);
    }
    KvObject *list = _KvCompile_ConstsDictToList(consts);
    // The conversion turns keys back into the plain constants and puts them in index order, so
    // code can load them by position.
    EXPECT_EQ(kvtest::repr(list), "[1, 1.0, True, 0.0, -0.0]");
    // These are two separately built tuples with equal contents, so any sharing seen below comes
    // from the cache.
    KvObject *t1 = Kv_BuildValue("(is)", 5, "x"), *t2 = Kv_BuildValue("(is)", 5, "x");
    KvObject *k1 = _KvCompile_MergeConst(cache, t1, 1), *k2 = _KvCompile_MergeConst(cache, t2, 1);
    EXPECT_EQ(k1, k2);
    // The merge may replace the object behind this pointer, dropping the old reference and storing
    // a new one, so it is given a reference of its own. `canon` starts as t2 and ends as t1.
    KvObject *canon = Kv_NewRef(t2);
    ASSERT_EQ(_KvCompile_MergeIntoConstCache(cache, &canon), 0);
    EXPECT_EQ(canon, t1) << "the first tuple is the canonical instance";
    KvObject *none = _KvCompile_MergeConst(cache, Kv_None, 1);
    // None needs no wrapping to be told apart, so its key is None itself.
    EXPECT_EQ(none, Kv_None);
    for (KvObject *o : {d, a, bname, c, cache, one, onef, zero, negzero, consts, list, t1, t2, k1, k2, canon, none})
        Kv_XDECREF(o);
    for (KvObject *k : keys) Kv_XDECREF(k);
}

// ---- docstrings and small entries ----

TEST(CleanDoc, Table) {
    // The first line loses all its leading space, and later lines lose their smallest common
    // indentation. In the first case the later lines are indented by 4 and 6, so 4 is removed and
    // "third" keeps 2. The empty line in the second case does not pull that minimum down to 0. In
    // the last case the margin is 2, taken from y, so the line of four spaces keeps two.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"  first\n    second\n      third", "first\nsecond\n  third"},
        {"head\n    a\n\n    b\n", "head\na\n\nb\n"},
        {"one line", "one line"},
        {"x\n\ty", "x\ny"},
        {"  lead only", "lead only"},
        {"x\n    \n  y", "x\n  \ny"},
    };
    for (const auto &k : cases) {
        KvObject *in = KvUnicode_FromString(k.in);
        KvObject *out = _KvCompile_CleanDoc(in);
        ASSERT_NE(out, nullptr) << kvtest::pendingMessage();
        EXPECT_EQ(str(out), k.out) << kvtest::repr(in);
        Kv_DECREF(out);
        Kv_DECREF(in);
    }
    // A later line with no indentation makes the margin 0, so the text must come back unchanged.
    KvObject *plain = KvUnicode_FromString("no indent\nhere");
    KvObject *same = _KvCompile_CleanDoc(plain);
    EXPECT_EQ(str(same), "no indent\nhere");
    Kv_XDECREF(same);
    Kv_DECREF(plain);
}

TEST(CompileEntries, OptimizeReturnsItsArgument) {
    KvObject *o = KvLong_FromLong(12345);
    KvObject *r = KvCode_Optimize(o, Kv_None, Kv_None, Kv_None);
    EXPECT_EQ(r, o);
    // The result is a new reference to the same object, so both `r` and `o` have to be released.
    Kv_DECREF(r);
    Kv_DECREF(o);
}

}  // namespace

#include "fail_alloc.h"

namespace {

TEST(CompileMemory, EveryAllocationFailureIsAMemoryError) {
    // The source mixes a docstring, an import, a comprehension, a closure, a class cell and a
    // constant tuple, so that failures land in many different parts of the compiler.
    const char *source =
        "'''doc'''\n"
        "import os\n"
        "def f(a, *b, **c):\n"
        "    x = [i for i in a]\n"
        "    def g(): return x, super\n"
        "    return g\n"
        "class C:\n"
        "    def m(self): return __class__\n"
        "y = (1, 2.5, 'text')\n";
    KvObject *filename = KvUnicode_FromString("<mem>");
    int failures = 0;
    // Each round makes the nth allocation fail, with n growing by one. The loop has no bound of
    // its own; it ends in the first round where compilation finishes before reaching the nth
    // allocation.
    for (int n = 1;; n++) {
        KvArena *arena = _KvArena_New();
        // Parsing runs before the failure is armed, so n counts allocations made while compiling.
        // A fresh arena and tree per round keep a failed attempt from affecting the next one.
        KvAstMod *mod = _KvParser_ParseString(source, Kv_file_input, filename, nullptr, arena, nullptr, nullptr);
        ASSERT_NE(mod, nullptr) << kvtest::pendingMessage();
        KvObject *code;
        bool fired;
        {
            kvtest::FailNthAllocation fail(n);
            code = _KvAST_Compile(mod, filename, nullptr, 0, arena, nullptr);
            // This has to be read while the guard is still in scope; the block then ends, so the
            // cleanup and checks below run with normal allocation.
            fired = fail.fired();
        }
        _KvArena_Free(arena);
        // Nothing was made to fail, so this round is an ordinary compile and must succeed.
        if (!fired) {
            EXPECT_NE(code, nullptr) << kvtest::pendingMessage();
            Kv_XDECREF(code);
            break;
        }
        if (code != nullptr) {
            // Some failures are absorbed (a cache miss, an optional step); the result
            // must then still be complete.
            Kv_DECREF(code);
            continue;
        }
        failures++;
        EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << "allocation " << n << ": "
                                                               << kvtest::pendingMessage();
        // The exception is cleared so that the next round starts with none pending.
        KvErr_Clear();
    }
    // The lower bound guards against a loop that ends early or absorbs nearly every failure, which
    // would otherwise pass without testing much.
    EXPECT_GT(failures, 100);
    Kv_DECREF(filename);
}

}  // namespace

namespace {

TEST(CompileProbes, AssembleBuildsCodeFromASequence) {
    KvInstructionSequence *seq = _KvInstructionSequence_New();
    ASSERT_NE(seq, nullptr);
    KvSourceLocation loc = {1, 1, 0, 1};
    ASSERT_EQ(_KvInstructionSequence_Addop(seq, kv::Op::RESUME, 0, loc), 0);
    // The operand is an index into the metadata's `consts` list, so 0 selects 42 and the listing
    // shows "LOAD_CONST 0 (42)".
    ASSERT_EQ(_KvInstructionSequence_Addop(seq, kv::Op::LOAD_CONST, 0, loc), 0);
    ASSERT_EQ(_KvInstructionSequence_Addop(seq, kv::Op::RETURN_VALUE, 0, loc), 0);
    // The constants are given as a list in index order, while the four name tables are dicts and
    // are left empty because these instructions use no names.
    KvObject *metadata = Kv_BuildValue("{s:s,s:s,s:[i],s:{},s:{},s:{},s:{},s:i}", "name", "probe", "qualname", "probe",
                                       "consts", 42, "names", "varnames", "cellvars", "freevars", "firstlineno", 1);
    ASSERT_NE(metadata, nullptr) << kvtest::pendingMessage();
    KvObject *filename = KvUnicode_FromString("<probe>");
    KvObject *code = _KvCompile_Assemble(metadata, filename, reinterpret_cast<KvObject *>(seq));
    ASSERT_NE(code, nullptr) << kvtest::pendingMessage();
    std::vector<std::string> lines = kvtest::disassemble(reinterpret_cast<KvCodeObj *>(code));
    EXPECT_EQ(kvtest::joined(lines).find("LOAD_CONST 0 (42)") != std::string::npos, true) << kvtest::joined(lines);
    Kv_DECREF(code);

    // Both entries take untyped objects, so they must check the type themselves and raise a
    // TypeError before treating the argument as a sequence or a tree.
    EXPECT_EQ(_KvCompile_Assemble(metadata, filename, Kv_None), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: expected an instruction sequence");
    EXPECT_EQ(_KvCompile_CodeGen(Kv_None, filename, nullptr, 0, 0), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: expected an AST");
    Kv_DECREF(metadata);
    Kv_DECREF(filename);
    Kv_DECREF(reinterpret_cast<KvObject *>(seq));
}

}  // namespace

namespace {

TEST(CompileModule, InteractiveStatementsAndFutureLocations) {
    // Interactive input goes through its own start rule and module kind, but its code must still
    // end in a return.
    Compiled single("x = 1\n", Kv_single_input);
    ASSERT_NE(single.code, nullptr) << single.error;
    EXPECT_EQ(kvtest::disassemble(single.code).back(), "RETURN_VALUE") << single.listing();

    // Two future imports on one line are both leading; a docstring may come first.
    Compiled twoOnOneLine("'''doc'''\nfrom __future__ import annotations; from __future__ import generator_stop\nx = 1\n");
    EXPECT_NE(twoOnOneLine.code, nullptr) << twoOnOneLine.error;
    Compiled late("x = 1\nfrom __future__ import annotations\n");
    EXPECT_EQ(late.code, nullptr);
    EXPECT_EQ(late.error,
              "SyntaxError: from __future__ imports must occur at the beginning of the file (<src>, line 2)");
}

}  // namespace
