// tests/capi/symtable_test.cpp: symbol tables (entries, flags, blocks, mangling), the scope
// analysis, the building pass's errors with their locations, and the future scan. Trees are
// built directly (symtable_tree.h), so these tests do not depend on the parser.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "compile.h"
#include "internal/compiler.h"
#include "internal/parser.h"
#include "internal/symtable.h"
#include "symtable_tree.h"
#include "test_support.h"

namespace {

using kvtest::TreeBuilder;

// Owns the symbol table pointer and carries the result of the future scan next to it. The
// destructor also runs after a failed build, when st is still null. Helpers take a Table by
// reference, because a copy would release the same pointer a second time.
struct Table {
    KvSymtable *st = nullptr;
    KvFutureSet future = {0, kvNoLocation};
    ~Table() { _KvSymtable_Release(st); }
};

/// Builds the table for mod (with the future scan first, as the driver does). On failure
/// the pending error is left for the caller.
bool build(Table &t, KvAstMod *mod, int flags = 0) {
    KvObject *filename = KvUnicode_FromString("<test>");
    // The caller's flags are placed in the feature set before the scan, and the same set is then
    // handed to the table pass. That is how KvCF_ALLOW_TOP_LEVEL_AWAIT gets from a test into the
    // analysis.
    t.future.features = flags;
    // A zero result means the scan raised an error. The table pass is then skipped, so that the
    // scan's exception is still the pending one when the caller looks.
    bool ok = _KvFuture_ScanModule(&t.future, mod, filename) != 0;
    if (ok) {
        // The pass needs the scan's result, not just the tree: with the annotations feature
        // recorded there, functions get no annotation block.
        t.st = _KvSymtable_FromModule(mod, filename, &t.future);
        ok = t.st != nullptr;
    }
    Kv_DECREF(filename);
    return ok;
}

// Finds a direct child block by name, where nth counts matches from zero. A null entry gives null,
// so lookups can be chained and checked once at the end. The result is borrowed from the children
// list, and callers do not release it.
KvSymtableEntry *child(KvSymtableEntry *e, const char *name, int nth = 0) {
    if (e == nullptr) return nullptr;
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(e->children); i++) {
        auto *c = reinterpret_cast<KvSymtableEntry *>(KvList_GET_ITEM(e->children, i));
        // The countdown sits behind the name test, so it moves on matching children alone. With
        // name "<listcomp>" and nth 1, the first match compares 1 with 0, fails and leaves 0; the
        // second match compares 0 with 0 and is returned.
        if (_KvUnicode_EqualToASCIIString(c->name, name) && nth-- == 0) return c;
    }
    return nullptr;
}

// Returns the whole flag word for a name, with definition and use bits low and the scope above
// them. The temporary string is needed because the lookup takes a string object.
int flagsOf(KvSymtableEntry *e, const char *name) {
    KvObject *n = KvUnicode_FromString(name);
    int f = _KvSymtable_LookupFlags(e, n);
    Kv_DECREF(n);
    return f;
}

// The analysed scope is packed into the same word as the flags. With SCOPE_OFF 12 and SCOPE_MASK
// 15, a CELL name (5) holds 0x5000 plus its flag bits, and shifting right by 12 and masking gives
// 5 again.
int scopeOf(KvSymtableEntry *e, const char *name) { return (flagsOf(e, name) >> kv::SCOPE_OFF) & kv::SCOPE_MASK; }

// Tells a name that was recorded from one that was not, which a flag or scope value of zero does
// not make explicit.
bool hasSymbol(KvSymtableEntry *e, const char *name) { return KvDict_GetItemString(e->symbols, name) != nullptr; }

/// "Type: message @line:offset" of the pending exception (taken).
std::string errorWithLocation() {
    // This takes ownership of the exception and leaves no error pending, so the attribute lookups
    // below run with a clean error state. The reference is dropped at the end of the function.
    KvObject *exc = KvErr_GetRaisedException();
    if (exc == nullptr) return "<none>";
    std::string s = std::string(KV_TYPE(exc)->tp_name) + ": ";
    // The message alone: str() of a SyntaxError appends the file and line.
    KvObject *msg = nullptr;
    // Zero means the attribute is absent and a negative result means the lookup failed; both fall
    // back to str(), as does a msg of None. A RuntimeError takes this path, since it has no msg
    // attribute.
    if (KvObject_GetOptionalAttrString(exc, "msg", &msg) <= 0 || msg == Kv_None) {
        Kv_XDECREF(msg);
        msg = KvObject_Str(exc);
    }
    s += msg ? KvUnicode_AsUTF8(msg) : "?";
    Kv_XDECREF(msg);
    KvObject *line = nullptr, *offset = nullptr;
    if (KvObject_GetOptionalAttrString(exc, "lineno", &line) > 0 &&
        KvObject_GetOptionalAttrString(exc, "offset", &offset) > 0)
        s += " @" + kvtest::repr(line) + ":" + kvtest::repr(offset);
    // A failed lookup above may have left an error of its own; clearing it keeps it out of the
    // next case's check.
    KvErr_Clear();
    Kv_XDECREF(line);
    Kv_XDECREF(offset);
    Kv_DECREF(exc);
    return s;
}

// Renders the parameter names in order as list text, such as "['self', '_C__x']", so that one
// string comparison covers content, order and count.
std::string varnames(KvSymtableEntry *e) { return kvtest::repr(e->varnames); }

// ---- scopes ----

TEST(Scopes, ClosureVariableIsCellOutsideAndFreeInside) {
    TreeBuilder b;
    // The tree stands for: def f(): x = 1; def g(): return x. The read in g is what turns f's x
    // from a plain local into a cell.
    KvAstMod *mod = b.module({b.func("f", {}, {b.assign("x", b.num(1)), b.func("g", {}, {b.ret(b.name("x"))})})});
    Table t;
    ASSERT_TRUE(build(t, mod)) << kvtest::pendingMessage();
    KvSymtableEntry *f = child(t.st->top, "f");
    ASSERT_NE(f, nullptr);
    KvSymtableEntry *g = child(f, "g");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(scopeOf(f, "x"), kv::CELL);
    EXPECT_EQ(scopeOf(g, "x"), kv::FREE);
    EXPECT_EQ(scopeOf(t.st->top, "f"), kv::LOCAL);
    EXPECT_EQ(f->type, kv::TYPE_FUNCTION);
    // Nested means inside another function block. g sits in f and gets 1; f sits directly in the
    // module and gets 0.
    EXPECT_EQ(g->nested, 1);
    EXPECT_EQ(f->nested, 0);
}

TEST(Scopes, GlobalsExplicitAndImplicit) {
    TreeBuilder b;
    // The tree stands for: def f(p): global y; y = z; return p. It gives one name of each kind: y
    // is declared global, z is never bound and so falls through to the module, and p is a
    // parameter.
    KvAstMod *mod = b.module({b.func("f", {"p"}, {b.global({"y"}), b.assign("y", b.name("z")), b.ret(b.name("p"))})});
    Table t;
    ASSERT_TRUE(build(t, mod)) << kvtest::pendingMessage();
    KvSymtableEntry *f = child(t.st->top, "f");
    EXPECT_EQ(scopeOf(f, "y"), kv::GLOBAL_EXPLICIT);
    EXPECT_EQ(scopeOf(f, "z"), kv::GLOBAL_IMPLICIT);
    EXPECT_EQ(scopeOf(f, "p"), kv::LOCAL);
    EXPECT_TRUE(flagsOf(t.st->top, "y") & kv::DEF_GLOBAL) << "global is or-ed into the module's symbols";
    EXPECT_EQ(varnames(f), "['p']");
    ASSERT_NE(f->directives, nullptr);
    // The global statement leaves one record in the function's directives list, kept apart from
    // the symbol flags.
    EXPECT_EQ(KvList_GET_SIZE(f->directives), 1);
}

TEST(Scopes, SuperInMethodNeedsClassClosure) {
    TreeBuilder b;
    // The class has a method m that calls super(), and its own body also reads super. The method's
    // use implies a hidden read of __class__, which resolves as a free variable and makes the
    // class supply the closure; the body's use implies neither.
    KvAstMod *mod = b.module({b.cls("C", {b.func("m", {"self"}, {b.expr(b.call(b.name("super")))}),
                                           b.expr(b.name("super"))})});
    Table t;
    ASSERT_TRUE(build(t, mod)) << kvtest::pendingMessage();
    KvSymtableEntry *c = child(t.st->top, "C");
    KvSymtableEntry *m = child(c, "m");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(scopeOf(m, "__class__"), kv::FREE);
    EXPECT_TRUE(c->needs_class_closure);
    EXPECT_FALSE(hasSymbol(c, "__class__")) << "reading super in the class body itself records nothing";
    EXPECT_TRUE(m->method);
}

TEST(Scopes, NameFreeThroughAClassBody) {
    // def f(): x = 1; class C: [x = 2]; def m(self): return x
    for (bool classAssigns : {false, true}) {
        TreeBuilder b;
        KvAstStmt *m = b.func("m", {"self"}, {b.ret(b.name("x"))});
        // Both variants have m read the x of f through the class. Names bound in a class body are
        // not visible to its methods, so m must reach f's cell even when the class has an x of its
        // own.
        KvAstStmt *c = classAssigns ? b.cls("C", {b.assign("x", b.num(2)), m}) : b.cls("C", {m});
        KvAstMod *mod = b.module({b.func("f", {}, {b.assign("x", b.num(1)), c})});
        Table t;
        ASSERT_TRUE(build(t, mod)) << kvtest::pendingMessage();
        KvSymtableEntry *f = child(t.st->top, "f");
        KvSymtableEntry *ce = child(f, "C");
        EXPECT_EQ(scopeOf(f, "x"), kv::CELL);
        EXPECT_EQ(scopeOf(child(ce, "m"), "x"), kv::FREE);
        if (classAssigns) {
            EXPECT_EQ(scopeOf(ce, "x"), kv::LOCAL);
            // Here the class has two roles for one name: x is its own local and also has to be
            // passed on to m. The scope field can hold just LOCAL, so the second role is kept as a
            // separate flag.
            EXPECT_TRUE(flagsOf(ce, "x") & kv::DEF_FREE_CLASS);
        } else {
            // 0x4000 shifted right by 12 is a scope value of 4, and the bits below are all clear.
            // The class body neither reads nor binds x, so no use or definition flag may show up.
            EXPECT_EQ(flagsOf(ce, "x"), 0x4000) << "carried through without use flags";
        }
    }
}

TEST(Scopes, ComprehensionsInlinedOrNot) {
    TreeBuilder b;
    // The body of f is: y = 1; [y for a in seq]; (a for a in seq); [lambda: a for a in seq]. Two
    // of the three share the name <listcomp>, so the second is fetched with nth 1.
    KvAstMod *mod = b.module({b.func(
        "f", {}, {b.assign("y", b.num(1)), b.expr(b.comp('l', b.name("y"), "a", b.name("seq"))),
                  b.expr(b.comp('g', b.name("a"), "a", b.name("seq"))),
                  b.expr(b.comp('l', b.lambda({}, b.name("a")), "a", b.name("seq")))})});
    Table t;
    ASSERT_TRUE(build(t, mod)) << kvtest::pendingMessage();
    KvSymtableEntry *f = child(t.st->top, "f");
    KvSymtableEntry *lc = child(f, "<listcomp>");
    KvSymtableEntry *ge = child(f, "<genexpr>");
    KvSymtableEntry *lc2 = child(f, "<listcomp>", 1);
    ASSERT_TRUE(lc && ge && lc2);
    EXPECT_EQ(lc->type, kv::TYPE_INLINED_COMPREHENSION);
    // An inlined comprehension is not called, so it has no parameters. The generator expression
    // below is a real function and receives its outermost iterable as the parameter '.0'.
    EXPECT_EQ(varnames(lc), "[]");
    EXPECT_EQ(lc->comp_parent, f);
    // Compare the nested function case, where the same kind of read makes the outer variable a
    // cell. The comprehension's own entry still says FREE for y, so the two entries have to be
    // read together.
    EXPECT_EQ(scopeOf(f, "y"), kv::LOCAL) << "an inlined comprehension uses the local directly";
    EXPECT_EQ(scopeOf(lc, "y"), kv::FREE);
    EXPECT_EQ(ge->type, kv::TYPE_FUNCTION);
    EXPECT_EQ(varnames(ge), "['.0']");
    EXPECT_TRUE(ge->generator);
    EXPECT_EQ(scopeOf(lc2, "a"), kv::CELL) << "a lambda inside reads the iteration variable";
    EXPECT_EQ(scopeOf(child(lc2, "<lambda>"), "a"), kv::FREE);
}

TEST(Scopes, AssignmentExpressionInComprehensionBindsOutside) {
    // def f(): [(z := a) for a in seq]   and the same at module level
    for (bool inFunction : {true, false}) {
        TreeBuilder b;
        // The target z must not stay inside the comprehension. In a function it becomes a local of
        // the function and nonlocal in the comprehension; at module level it is marked global in
        // both entries.
        KvAstStmt *s = b.expr(b.comp('l', b.walrus("z", b.name("a")), "a", b.name("seq")));
        KvAstMod *mod = inFunction ? b.module({b.func("f", {}, {s})}) : b.module({s});
        Table t;
        ASSERT_TRUE(build(t, mod)) << kvtest::pendingMessage();
        KvSymtableEntry *owner = inFunction ? child(t.st->top, "f") : t.st->top;
        KvSymtableEntry *lc = child(owner, "<listcomp>");
        if (inFunction) {
            EXPECT_TRUE(flagsOf(owner, "z") & kv::DEF_LOCAL);
            EXPECT_TRUE(flagsOf(lc, "z") & kv::DEF_NONLOCAL);
        } else {
            EXPECT_TRUE(flagsOf(owner, "z") & kv::DEF_GLOBAL);
            EXPECT_TRUE(flagsOf(lc, "z") & kv::DEF_GLOBAL);
        }
        // The walrus is recorded as a directive of the comprehension in both variants, although no
        // global or nonlocal statement appears in the source.
        ASSERT_NE(lc->directives, nullptr);
    }
}

TEST(Scopes, AwaitInGeneratorExpressionOfPlainFunctionIsAsyncGenexp) {
    TreeBuilder b;
    // A generator expression is a block of its own, so the await makes that block asynchronous and
    // f may stay a plain function. The same await in a list comprehension is an error, as the
    // table of error cases shows.
    KvAstMod *mod = b.module({b.func("f", {}, {b.expr(b.comp('g', b.await(b.name("a")), "a", b.name("s")))})});
    Table t;
    ASSERT_TRUE(build(t, mod)) << kvtest::pendingMessage();
    KvSymtableEntry *ge = child(child(t.st->top, "f"), "<genexpr>");
    EXPECT_TRUE(ge->coroutine);
    EXPECT_TRUE(ge->generator);
}

TEST(Scopes, TopLevelAwaitMarksModuleCoroutine) {
    TreeBuilder b;
    KvAstMod *mod = b.module({b.expr(b.await(b.name("x")))});
    Table t;
    // Without this flag the same tree fails with "'await' outside function". With it the await is
    // accepted, and the module entry is marked so that later stages can treat it as a coroutine.
    ASSERT_TRUE(build(t, mod, KvCF_ALLOW_TOP_LEVEL_AWAIT)) << kvtest::pendingMessage();
    EXPECT_TRUE(t.st->top->coroutine);
}

TEST(Symtable, DocstringsAndMangling) {
    TreeBuilder b;
    // Three candidates for a docstring: a string opening the module, a string opening method m,
    // and a bytes constant opening g. The method also has a parameter __x, which must be mangled
    // with the class name.
    KvAstMod *mod = b.module(
        {b.expr(b.str("doc")), b.cls("C", {b.func("m", {"self", "__x"}, {b.expr(b.str("method doc")), b.pass()})}),
         b.func("g", {}, {b.expr(b.constant(KvBytes_FromString("b"))), b.ret()})});
    Table t;
    ASSERT_TRUE(build(t, mod)) << kvtest::pendingMessage();
    EXPECT_TRUE(t.st->top->has_docstring);
    KvSymtableEntry *m = child(child(t.st->top, "C"), "m");
    EXPECT_TRUE(m->has_docstring);
    // Parameters are stored under their mangled names. A lookup of plain "__x" in this block would
    // miss; the key is "_C__x".
    EXPECT_EQ(varnames(m), "['self', '_C__x']");
    EXPECT_FALSE(child(t.st->top, "g")->has_docstring) << "a bytes constant is no docstring";
    EXPECT_EQ(t.st->top->type, kv::TYPE_MODULE);
    EXPECT_EQ(kvtest::repr(t.st->top->name), "'top'");
}

TEST(Symtable, FunctionsGetAnAnnotationBlockUnlessTheFeatureIsOn) {
    for (bool feature : {false, true}) {
        TreeBuilder b;
        KvAstMod *mod = feature ? b.module({b.importFrom("__future__", {"annotations"}), b.func("f", {}, {b.pass()})})
                                : b.module({b.func("f", {}, {b.pass()})});
        Table t;
        ASSERT_TRUE(build(t, mod)) << kvtest::pendingMessage();
        // The function here has no annotations at all, yet the block is created when the feature
        // is off. Code that walks the children must expect it beside the function's own entry.
        KvSymtableEntry *ann = child(t.st->top, "__annotate__");
        if (feature) {
            EXPECT_EQ(ann, nullptr);
            EXPECT_TRUE(t.future.features & KV_CO_FUTURE_ANNOTATIONS);
        } else {
            ASSERT_NE(ann, nullptr);
            EXPECT_EQ(ann->type, kv::TYPE_ANNOTATION);
            EXPECT_EQ(varnames(ann), "['.format']");
            // Each such block is named __annotate__, so function_name is what ties one to its
            // function.
            EXPECT_EQ(kvtest::repr(ann->function_name), "'f'");
        }
    }
}

TEST(Symtable, EntryObjectAndLookups) {
    TreeBuilder b;
    KvAstStmt *f = b.func("f", {}, {b.pass()});
    KvAstMod *mod = b.module({f});
    Table t;
    ASSERT_TRUE(build(t, mod)) << kvtest::pendingMessage();
    // Entries are found by the address of the syntax node that opened the block. This call returns
    // a new reference, released below, unlike the borrowed result of child().
    KvSymtableEntry *e = _KvSymtable_EntryForNode(t.st, f);
    ASSERT_NE(e, nullptr);
    KvObject *obj = reinterpret_cast<KvObject *>(e);
    EXPECT_EQ(std::string(KV_TYPE(obj)->tp_name), "symtable entry");
    std::string r = kvtest::repr(obj);
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // The part after the bracket varies from run to run and is left unchecked.
    EXPECT_EQ(r.rfind("<symtable entry f(", 0), 0u) << r;
    EXPECT_NE(r.find("), line 1>"), std::string::npos) << r;
    KvObject *type = KvObject_GetAttrString(obj, "type");
    EXPECT_EQ(kvtest::repr(type), "0");
    Kv_XDECREF(type);
    EXPECT_EQ(_KvSymtable_EntryKey(e), static_cast<const void *>(f));
    Kv_DECREF(obj);

    // One node can open more than one block, and the second argument of the key tells them apart.
    // No block was stored under number 1 for this function, so the lookup fails with a KeyError
    // and not with a plain null.
    EXPECT_EQ(_KvSymtable_EntryForNode(t.st, kvSymtableKey(f, 1)), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "KeyError: 'unknown symbol table entry'");
    KvObject *missing = KvUnicode_FromString("nope");
    // An unknown name gives scope 0 and raises nothing, so callers can tell "not recorded" from
    // any analysed scope.
    EXPECT_EQ(_KvST_GetScope(t.st->top, missing), 0);
    Kv_DECREF(missing);
}

// ---- errors ----

struct ErrorCase {
    const char *label;
    // A tree lives in its builder's arena, so a static table cannot hold finished trees. Each case
    // holds a function that makes the tree in the builder the loop hands over; the lambdas must
    // not capture anything, or they would not convert to this pointer type.
    KvAstMod *(*make)(TreeBuilder &);
    const char *expected;  // "Type: message @line:offset"
};

// The line given to at() is the one the message must report, which shows that an error is placed
// at the offending node and not at the start of its block. Offsets in messages count from 1.
const ErrorCase kErrorCases[] = {
    {"duplicate parameter",
     [](TreeBuilder &b) { return b.module({b.at(2).func("f", {"a", "b", "a"}, {b.pass()})}); },
     "SyntaxError: duplicate parameter 'a' in function definition @2:7"},
    {"nonlocal at module level", [](TreeBuilder &b) { return b.module({b.pass(), b.at(3).nonlocal({"x"})}); },
     "SyntaxError: nonlocal declaration not allowed at module level @3:1"},
    {"nonlocal without binding",
     [](TreeBuilder &b) { return b.module({b.func("f", {}, {b.at(4).nonlocal({"x"})})}); },
     "SyntaxError: no binding for nonlocal 'x' found @4:1"},
    {"nonlocal of a type parameter",
     [](TreeBuilder &b) {
         return b.module({b.genericFunc("f", "T", {b.func("g", {}, {b.at(5).nonlocal({"T"})})})});
     },
     "SyntaxError: nonlocal binding not allowed for type parameter 'T' @5:1"},
    {"assigned before global",
     [](TreeBuilder &b) { return b.module({b.func("f", {}, {b.assign("x", b.num(1)), b.at(2).global({"x"})})}); },
     "SyntaxError: name 'x' is assigned to before global declaration @2:1"},
    {"used before nonlocal",
     [](TreeBuilder &b) {
         // The inner function reads x before it declares it nonlocal. The binding in f exists, so
         // the order of the two statements is the sole thing wrong.
         return b.module({b.func("f", {}, {b.assign("x", b.num(1)),
                                            b.func("g", {}, {b.expr(b.name("x")), b.at(7).nonlocal({"x"})})})});
     },
     "SyntaxError: name 'x' is used prior to nonlocal declaration @7:1"},
    {"parameter and global",
     [](TreeBuilder &b) { return b.module({b.func("f", {"x"}, {b.global({"x"})})}); },
     "SyntaxError: name 'x' is parameter and global @1:1"},
    {"annotated global in function",
     [](TreeBuilder &b) {
         return b.module({b.func("f", {}, {b.global({"x"}), b.at(2).annAssign("x", b.name("int"))})});
     },
     "SyntaxError: annotated name 'x' can't be global @2:1"},
    {"import star in function",
     [](TreeBuilder &b) { return b.module({b.func("f", {}, {b.at(3).importFrom("m", {"*"})})}); },
     "SyntaxError: import * only allowed at module level @3:1"},
    {"assign to __debug__", [](TreeBuilder &b) { return b.module({b.at(2).assign("__debug__", b.num(1))}); },
     "SyntaxError: cannot assign to __debug__ @2:1"},
    {"keyword __debug__",
     [](TreeBuilder &b) { return b.module({b.expr(b.callKw(b.name("f"), "__debug__", b.num(1)))}); },
     "SyntaxError: cannot assign to __debug__ @1:1"},
    {"await outside function", [](TreeBuilder &b) { return b.module({b.expr(b.at(6).await(b.name("x")))}); },
     "SyntaxError: 'await' outside function @6:1"},
    {"await outside async function",
     [](TreeBuilder &b) { return b.module({b.func("f", {}, {b.expr(b.at(2).await(b.name("x")))})}); },
     "SyntaxError: 'await' outside async function @2:1"},
    {"yield in list comprehension",
     [](TreeBuilder &b) {
         return b.module({b.func("f", {}, {b.expr(b.comp('l', b.yield(b.name("a")), "a", b.name("s")))})});
     },
     "SyntaxError: 'yield' inside list comprehension @1:1"},
    {"async comprehension outside async function",
     [](TreeBuilder &b) {
         // The await turns the list comprehension asynchronous, and that needs an asynchronous
         // function around it. The message is therefore about the comprehension, not about the
         // await itself.
         return b.module({b.func("f", {}, {b.expr(b.comp('l', b.await(b.name("a")), "a", b.name("s")))})});
     },
     "SyntaxError: asynchronous comprehension outside of an asynchronous function @1:1"},
    {"walrus in class comprehension",
     [](TreeBuilder &b) {
         return b.module({b.cls("C", {b.expr(b.comp('l', b.walrus("z", b.name("a")), "a", b.name("s")))})});
     },
     "SyntaxError: assignment expression within a comprehension cannot be used in a class body @1:1"},
    {"walrus in comprehension iterable",
     [](TreeBuilder &b) {
         return b.module({b.expr(b.comp('l', b.name("a"), "a", b.walrus("z", b.name("s"))))});
     },
     "SyntaxError: assignment expression cannot be used in a comprehension iterable expression @1:1"},
    {"walrus rebinding iteration variable",
     [](TreeBuilder &b) { return b.module({b.expr(b.comp('l', b.walrus("a", b.num(1)), "a", b.name("s")))}); },
     "SyntaxError: assignment expression cannot rebind comprehension iteration variable 'a' @1:1"},
    {"late future import",
     [](TreeBuilder &b) { return b.module({b.assign("x", b.num(1)), b.at(2).importFrom("__future__", {"annotations"})}); },
     "SyntaxError: from __future__ imports must occur at the beginning of the file @2:1"},
    {"lazy import in try inside function",
     [](TreeBuilder &b) {
         // This import breaks two rules at once, being in a try block and in a function. The
         // expected text fixes which one is reported: the try block wins, and the next case
         // without a try gets the message about functions.
         return b.module({b.func("f", {}, {b.tryFinally({b.at(3).import("m", 1)}, {b.pass()})})});
     },
     "SyntaxError: lazy import not allowed inside try/except blocks @3:1"},
    {"lazy import in function",
     [](TreeBuilder &b) { return b.module({b.func("f", {}, {b.at(2).import("m", 1)})}); },
     "SyntaxError: lazy import not allowed inside functions @2:1"},
    {"lazy star import", [](TreeBuilder &b) { return b.module({b.importFrom("m", {"*"}, 0, 1)}); },
     "SyntaxError: lazy from ... import * is not allowed @1:1"},
    {"function type tree", [](TreeBuilder &b) { return _KvAST_MakeFunctionType(nullptr, b.name("x"), b.arena()); },
     "RuntimeError: this compiler does not handle FunctionTypes"},
};

TEST(SymtableErrors, MessagesAndLocations) {
    for (const ErrorCase &c : kErrorCases) {
        // A fresh builder for each case gives each tree its own arena and starting position, so a
        // line set by one case cannot leak into the next.
        TreeBuilder b;
        KvAstMod *mod = c.make(b);
        ASSERT_NE(mod, nullptr) << c.label;
        Table t;
        EXPECT_FALSE(build(t, mod)) << c.label;
        // Taking the exception here also empties the error state, which the next round of the loop
        // relies on.
        EXPECT_EQ(errorWithLocation(), c.expected) << c.label;
    }
}

TEST(SymtableErrors, AcceptedNearMisses) {
    // Each of these is one step away from an error above and must build.
    KvAstMod *(*const cases[])(TreeBuilder &) = {
        [](TreeBuilder &b) { return b.module({b.global({"x"}), b.annAssign("x", b.name("int"))}); },
        [](TreeBuilder &b) {
            // A docstring may stand before a future import without ending the region in which such
            // imports are allowed.
            return b.module({b.expr(b.str("doc")), b.importFrom("__future__", {"annotations"}), b.pass()});
        },
        [](TreeBuilder &b) { return b.module({b.ifStmt(b.name("c"), {b.import("m", 1)})}); },
        [](TreeBuilder &b) {
            // The trailing true makes f asynchronous. That one change makes the comprehension with
            // await legal, where the same tree is rejected in a plain function.
            return b.module({b.func("f", {}, {b.expr(b.comp('l', b.await(b.name("a")), "a", b.name("s")))}, true)});
        },
        [](TreeBuilder &b) { return b.module({b.func("f", {}, {b.expr(b.yield(b.name("x")))})}); },
    };
    int i = 0;
    for (auto make : cases) {
        TreeBuilder b;
        Table t;
        EXPECT_TRUE(build(t, make(b))) << "case " << i << ": " << kvtest::pendingMessage();
        i++;
    }
}

// ---- future features ----

TEST(Future, ScanRecordsFeaturesAndTheLastLocation) {
    TreeBuilder b;
    KvAstMod *mod = b.module({b.at(1).expr(b.str("doc")), b.at(2).importFrom("__future__", {"generators"}),
                              b.at(3).importFrom("__future__", {"dravik_as_QWUMP", "annotations"}), b.at(4).pass(),
                              b.at(5).importFrom("__future__", {"division"})});
    KvFutureSet ff = {0, kvNoLocation};
    KvObject *fn = KvUnicode_FromString("<f>");
    EXPECT_EQ(_KvFuture_ScanModule(&ff, mod, fn), 1);
    EXPECT_EQ(ff.features, KV_CO_FUTURE_ALT_NE | KV_CO_FUTURE_ANNOTATIONS);
    EXPECT_EQ(ff.location.lineno, 3) << "the scan stops at the first other statement";

    KvFutureSet untouched = {0, kvNoLocation};
    // An expression tree has no statements to scan. The call still succeeds and leaves the set as
    // it was, so the line stays at the -1 of kvNoLocation.
    EXPECT_EQ(_KvFuture_ScanModule(&untouched, b.expression(b.name("x")), fn), 1);
    EXPECT_EQ(untouched.features, 0);
    EXPECT_EQ(untouched.location.lineno, -1);
    Kv_DECREF(fn);
}

TEST(Future, UnknownFeatures) {
    // An unknown feature is reported with its name, while "braces" has a fixed reply of its own.
    // Both are placed at the import statement.
    const struct {
        const char *feature;
        const char *message;
    } cases[] = {
        {"braces", "SyntaxError: not a chance @1:1"},
        {"no_such_thing", "SyntaxError: future feature 'no_such_thing' is not defined @1:1"},
    };
    for (const auto &c : cases) {
        TreeBuilder b;
        KvAstMod *mod = b.module({b.importFrom("__future__", {c.feature})});
        Table t;
        EXPECT_FALSE(build(t, mod));
        EXPECT_EQ(errorWithLocation(), c.message);
    }
}

TEST(Future, MisspeltFeatureGetsASuggestionWhenSuggestionsExist) {
    TreeBuilder b;
    KvAstMod *mod = b.module({b.importFrom("__future__", {"anotations"})});
    Table t;
    EXPECT_FALSE(build(t, mod));
    std::string msg = errorWithLocation();
    // Just the start is compared, because a suggestion and the location may follow it.
    EXPECT_EQ(msg.rfind("SyntaxError: future feature 'anotations' is not defined", 0), 0u) << msg;
}

// ---- mangling ----

TEST(Mangle, Table) {
    // Leading underscores of the class name are dropped and one is put back: "__C_" becomes "C_",
    // and "_" + "C_" + "__x" gives "_C___x". The name is unchanged if it ends in two underscores,
    // contains a dot or does not begin with two underscores, or if the class name consists of
    // underscores alone.
    const struct {
        const char *cls;
        const char *name;
        const char *expected;
    } cases[] = {
        {"C", "__x", "_C__x"},       {"_C", "__x", "_C__x"},     {"__C_", "__x", "_C___x"},
        {"C", "__x__", "__x__"},     {"C", "__a.b", "__a.b"},    {"___", "__x", "__x"},
        {"C", "_x", "_x"},           {"C", "__", "__"},          {"Ç", "__ω", "_Ç__ω"},
    };
    for (const auto &c : cases) {
        KvObject *cls = KvUnicode_FromString(c.cls), *name = KvUnicode_FromString(c.name);
        KvObject *m = _Kv_Mangle(cls, name);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(KvUnicode_AsUTF8(m), c.expected) << c.cls << " " << c.name;
        Kv_DECREF(m);
        Kv_DECREF(cls);
        Kv_DECREF(name);
    }
    KvObject *name = KvUnicode_FromString("__x");
    KvObject *same = _Kv_Mangle(nullptr, name);
    // Identity is checked, not equality. The call still returns a reference of its own, which is
    // why same and name are each released.
    EXPECT_EQ(same, name) << "without a class name the name comes back";
    Kv_DECREF(same);
    EXPECT_EQ(_Kv_IsPrivateName(name), 1);
    Kv_DECREF(name);
    for (const char *n : {"__", "__x__", "_x", "x"}) {
        KvObject *s = KvUnicode_FromString(n);
        EXPECT_EQ(_Kv_IsPrivateName(s), 0) << n;
        Kv_DECREF(s);
    }
    // A non-string is answered with "not private" instead of an error, so callers may pass an
    // object without checking its type first.
    EXPECT_EQ(_Kv_IsPrivateName(Kv_None), 0);
}

}  // namespace

// ---- from source text (through the parser) ----

namespace {

/// Parses source into its own arena and builds the table.
struct SourceTable {
    // The arena holds the parsed tree, and table entries are keyed by addresses in it. It must
    // therefore live at least as long as the table.
    KvArena *arena = _KvArena_New();
    Table t;
    bool ok = false;
    std::string parseError;
    // Two failures are kept apart. A parse failure puts its text in parseError and leaves nothing
    // pending; a table failure leaves parseError empty and its exception pending for the test to
    // read. In both cases ok stays false.
    explicit SourceTable(const char *source) {
        KvObject *filename = KvUnicode_FromString("<test>");
        KvAstMod *mod = _KvParser_ParseString(source, Kv_file_input, filename, nullptr, arena, nullptr, nullptr);
        Kv_DECREF(filename);
        if (mod == nullptr) {
            parseError = kvtest::pendingMessage();
            return;
        }
        ok = build(t, mod);
    }
    ~SourceTable() {
        // Members are destroyed after this body, so leaving the release to ~Table would run it
        // once the arena is gone. The table is released by hand first, and the pointer is set to
        // null so that ~Table does not release it again.
        _KvSymtable_Release(t.st);
        t.st = nullptr;
        _KvArena_Free(arena);
    }
    /// The entry at a '/'-separated path of block names below the module ("" = module).
    KvSymtableEntry *at(const std::string &path) {
        KvSymtableEntry *e = t.st ? t.st->top : nullptr;
        size_t start = 0;
        // For "f/g" the first round takes "f" and moves start to 2; the second finds no slash,
        // takes "g" and moves start to the end. An empty path skips the loop and gives the module.
        // A missing block ends the walk with null.
        while (e != nullptr && start < path.size()) {
            size_t slash = path.find('/', start);
            std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            e = child(e, part.c_str());
            start = slash == std::string::npos ? path.size() : slash + 1;
        }
        return e;
    }
};

}  // namespace

TEST(SourceScopes, Table) {
    // Generic definitions need care with paths: for "def f[T](...)", the path "f" is the type
    // parameter block, where T lives, and "f/f" is the function itself, where a lives. A class
    // with type parameters is nested in the same way.
    const struct {
        const char *source;
        const char *path;
        const char *name;
        int scope;
    } cases[] = {
        {"def f():\n x = 1\n def g():\n  nonlocal x\n  x = 2\n", "f/g", "x", kv::FREE},
        {"def f():\n x = 1\n def g():\n  nonlocal x\n  x = 2\n", "f", "x", kv::CELL},
        {"def f():\n del x\n", "f", "x", kv::LOCAL},
        {"def f():\n import a.b\n", "f", "a", kv::LOCAL},
        {"def f():\n try: pass\n except E as e: pass\n", "f", "e", kv::LOCAL},
        {"def f(v):\n match v:\n  case [a, *rest]: pass\n  case {'k': b, **more}: pass\n", "f", "rest", kv::LOCAL},
        {"def f(v):\n match v:\n  case [a, *rest]: pass\n  case {'k': b, **more}: pass\n", "f", "more", kv::LOCAL},
        {"class C:\n global x\n def m(self): return x\n", "C/m", "x", kv::GLOBAL_IMPLICIT},
        {"class C:\n global x\n def m(self): return x\n", "C", "x", kv::GLOBAL_EXPLICIT},
        // A block that sees the class namespace: class-bound names are implicit globals there.
        {"class C:\n y = 1\n global g\n x: y\n z: g\n", "C/__annotate__", "y", kv::GLOBAL_IMPLICIT},
        {"class C:\n y = 1\n global g\n x: y\n z: g\n", "C/__annotate__", "g", kv::GLOBAL_EXPLICIT},
        {"class C:\n y = 1\n global g\n x: y\n z: g\n", "C/__annotate__", "__classdict__", kv::FREE},
        {"def f[T](a: T) -> T: return a\n", "f", "T", kv::CELL},
        {"def f[T](a: T) -> T: return a\n", "f/__annotate__", "T", kv::FREE},
        {"def f[T](a: T) -> T: return a\n", "f/f", "a", kv::LOCAL},
        {"class C:\n type A = int\n", "C/A", "__classdict__", kv::FREE},
        {"def f():\n [[(z := a) for a in b] for b in c]\n", "f", "z", kv::LOCAL},  // all inlined: no cell
        {"x = 1\ndef f(): return x\n", "f", "x", kv::GLOBAL_IMPLICIT},
        {"x = 1\ndef f(): return x\n", "", "x", kv::LOCAL},
    };
    for (const auto &c : cases) {
        SourceTable s(c.source);
        // This has to come first: after a parse failure ok is false as well, and the next check
        // would blame the table pass with no error pending.
        ASSERT_EQ(s.parseError, "") << c.source;
        ASSERT_TRUE(s.ok) << c.source << ": " << kvtest::pendingMessage();
        KvSymtableEntry *e = s.at(c.path);
        ASSERT_NE(e, nullptr) << c.source << " path " << c.path;
        EXPECT_EQ(scopeOf(e, c.name), c.scope) << c.source << " " << c.path << " " << c.name;
    }
}

TEST(SourceScopes, ClassImplicitNamesThroughInlinedComprehensions) {
    // __class__ read by an inlined comprehension in a class body does not need a closure;
    // read by a lambda inside the comprehension it does.
    SourceTable direct("class C:\n a = [__class__ for _ in ()]\n");
    ASSERT_TRUE(direct.ok) << direct.parseError << kvtest::pendingMessage();
    // The comprehension is inlined into the class body, so its read of __class__ happens in the
    // body's own frame. A lambda is a separate function and can get the value just through a
    // closure, which sets the flag in the second case.
    EXPECT_FALSE(direct.at("C")->needs_class_closure);
    SourceTable viaLambda("class C:\n a = [lambda: __class__ for _ in ()]\n");
    ASSERT_TRUE(viaLambda.ok) << viaLambda.parseError << kvtest::pendingMessage();
    EXPECT_TRUE(viaLambda.at("C")->needs_class_closure);
    SourceTable typeParams("class C[T]: pass\n");
    ASSERT_TRUE(typeParams.ok) << typeParams.parseError << kvtest::pendingMessage();
    KvSymtableEntry *tp = typeParams.at("C");
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->type, kv::TYPE_TYPE_PARAMETERS);
    EXPECT_EQ(scopeOf(tp, ".type_params"), kv::CELL);
    // The type parameter block and the class inside it are both named C, hence the second step
    // down. The class block is the one that binds __type_params__.
    EXPECT_TRUE(flagsOf(tp->children ? child(tp, "C") : nullptr, "__type_params__") & kv::DEF_LOCAL);
}

TEST(SourceScopes, Errors) {
    const struct {
        const char *source;
        const char *expected;
    } cases[] = {
        {"def f():\n x = 1\n def g():\n  global x\n  nonlocal x\n",
         "SyntaxError: name 'x' is nonlocal and global @4:3"},
        {"class C[__classdict__]: pass\n",
         "SyntaxError: reserved name '__classdict__' cannot be used for type parameter @1:9"},
        {"type A = (yield)\n", "SyntaxError: yield expression cannot be used within a type alias @1:11"},
        {"def f[T: (yield)](): pass\n", "SyntaxError: yield expression cannot be used within a TypeVar bound @1:11"},
        {"def f[T, T](): pass\n", "SyntaxError: duplicate type parameter 'T' @1:10"},
        {"async with x: pass\n", "SyntaxError: 'async with' outside async function @1:1"},
        {"def f():\n [x for x in (y := [])]\n",
         "SyntaxError: assignment expression cannot be used in a comprehension iterable expression @2:15"},
    };
    for (const auto &c : cases) {
        SourceTable s(c.source);
        if (!s.parseError.empty()) {
            // The parser may reject some of these itself; its message then stands.
            ADD_FAILURE() << c.source << " did not parse: " << s.parseError;
            continue;
        }
        EXPECT_FALSE(s.ok) << c.source;
        EXPECT_EQ(errorWithLocation(), c.expected) << c.source;
    }
}

TEST(SymtableErrors, DeepNestingIsARecursionErrorNotACrash) {
    for (bool lambdas : {false, true}) {
        kvtest::TreeBuilder b;
        KvAstExpr *e = b.name("x");
        // The tree grows from the inside out in a loop, so building it needs no recursion and the
        // first deep descent is in the code under test. Additions nest expressions within one
        // block, whereas each lambda opens a further block, so both kinds of depth are covered.
        for (int i = 0; i < 200000; i++)
            e = lambdas ? b.lambda({}, e) : _KvAST_MakeBinOp(e, KvAst_Add, b.name("y"), 1, 0, 1, 1, b.arena());
        Table t;
        EXPECT_FALSE(build(t, b.module({b.expr(e)})));
        std::string msg = kvtest::pendingMessage();
        // The start and a later fragment are checked separately, which leaves the wording between
        // them open.
        EXPECT_EQ(msg.rfind("RecursionError: ", 0), 0u) << msg;
        EXPECT_NE(msg.find(" during compilation"), std::string::npos) << msg;
    }
}

// ---- the _symtable module ----

extern "C" KvObject *KvInit__symtable(void) noexcept;

namespace {

// Sets up the _symtable module by hand, without an import. Initialisation comes in two phases: the
// init function returns a definition, from which a module is created and then executed. The tests
// call into the module after both have succeeded.
class SymtableModule : public ::testing::Test {
protected:
    KvObject *mod = nullptr;
    void SetUp() override {
        KvObject *def = KvInit__symtable();
        ASSERT_NE(def, nullptr);
        // A module object serves as the spec because it accepts arbitrary attributes; name is the
        // one set here for the creation step.
        KvObject *spec = KvModule_New("spec");
        KvObject *name = KvUnicode_FromString("_symtable");
        KvObject_SetAttrString(spec, "name", name);
        Kv_DECREF(name);
        mod = KvModule_FromDefAndSpec(reinterpret_cast<KvModuleDef *>(def), spec);
        Kv_DECREF(spec);
        ASSERT_NE(mod, nullptr) << kvtest::pendingMessage();
        // Creating the module does not run its execution step, so this call must come before any
        // test reads a constant or calls symtable.
        ASSERT_EQ(KvModule_Exec(mod), 0) << kvtest::pendingMessage();
    }
    void TearDown() override { Kv_XDECREF(mod); }
    /// mod.symtable(*args, **kwargs) (both built by the caller and consumed); the entry or null.
    KvObject *call(KvObject *args, KvObject *kwargs = nullptr) {
        KvObject *f = KvObject_GetAttrString(mod, "symtable");
        // If building the arguments failed, args is null and the call is skipped; the result is
        // then null with that earlier error still pending. On success the caller owns the returned
        // entry.
        KvObject *r = f && args ? KvObject_Call(f, args, kwargs) : nullptr;
        Kv_XDECREF(f);
        Kv_XDECREF(args);
        Kv_XDECREF(kwargs);
        return r;
    }
    std::string constant(const char *name) {
        KvObject *v = KvObject_GetAttrString(mod, name);
        std::string s = kvtest::repr(v);
        Kv_XDECREF(v);
        return s;
    }
};

TEST_F(SymtableModule, Constants) {
    // These numbers tie the module's constants to the flag layout. SCOPE_MASK 15 moved up by
    // SCOPE_OFF 12 covers bits 12 to 15, above the 512 of DEF_COMP_ITER, so a scope never overlaps
    // those flags.
    const struct {
        const char *name;
        const char *value;
    } cases[] = {{"USE", "16"},          {"DEF_BOUND", "134"},     {"DEF_COMP_ITER", "512"}, {"TYPE_MODULE", "2"},
                 {"TYPE_INLINED_COMPREHENSION", "7"}, {"CELL", "5"}, {"SCOPE_OFF", "12"},  {"SCOPE_MASK", "15"}};
    for (const auto &c : cases) EXPECT_EQ(constant(c.name), c.value) << c.name;
}

TEST_F(SymtableModule, ReturnsTheAnalysedModuleEntry) {
    KvObject *top = call(Kv_BuildValue("(sss)", "def f():\n x = 1\n return lambda: x\n", "<m>", "exec"));
    ASSERT_NE(top, nullptr) << kvtest::pendingMessage();
    // The Python-level result is the entry struct itself, so the helpers for internal tables work
    // on it directly. Holding the top entry keeps its children reachable after the call has
    // returned.
    auto *e = reinterpret_cast<KvSymtableEntry *>(top);
    EXPECT_EQ(kvtest::repr(e->name), "'top'");
    EXPECT_EQ(e->type, kv::TYPE_MODULE);
    KvSymtableEntry *f = child(e, "f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(scopeOf(f, "x"), kv::CELL);
    EXPECT_NE(child(e, "__annotate__"), nullptr) << "annotation blocks are children without the feature";
    Kv_DECREF(top);

    // Two input paths are taken along the way: the source is given as bytes, and the module name
    // by keyword.
    KvObject *withFeature = call(
        Kv_BuildValue("(yss)", "from __future__ import annotations\ndef f(): pass\n", "<m>", "exec"),
        Kv_BuildValue("{ss}", "module", "pkg.mod"));
    ASSERT_NE(withFeature, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(child(reinterpret_cast<KvSymtableEntry *>(withFeature), "__annotate__"), nullptr);
    Kv_DECREF(withFeature);

    KvObject *eval = call(Kv_BuildValue("(sss)", "a + b", "<m>", "eval"));
    ASSERT_NE(eval, nullptr) << kvtest::pendingMessage();
    // In an expression nothing binds a, so the read resolves to an implicit global.
    EXPECT_EQ(scopeOf(reinterpret_cast<KvSymtableEntry *>(eval), "a"), kv::GLOBAL_IMPLICIT);
    Kv_DECREF(eval);
}

TEST_F(SymtableModule, ArgumentErrors) {
    // The argument objects are created once with the table and consumed by call(), so each row can
    // be used for a single call. The mode must match exactly: a trailing space or a capital letter
    // is refused. The explicit length 3 keeps the null byte inside the source.
    const struct {
        KvObject *args;
        KvObject *kwargs;
        const char *error;
    } cases[] = {
        {Kv_BuildValue("(sss)", "x", "<m>", "exec "), nullptr,
         "ValueError: symtable() arg 3 must be 'exec' or 'eval' or 'single'"},
        {Kv_BuildValue("(sss)", "x", "<m>", "Exec"), nullptr,
         "ValueError: symtable() arg 3 must be 'exec' or 'eval' or 'single'"},
        {Kv_BuildValue("(ssi)", "x", "<m>", 1), nullptr, "TypeError: symtable() argument 3 must be str, not int"},
        {Kv_BuildValue("(ssO)", "x", "<m>", Kv_None), nullptr,
         "TypeError: symtable() argument 3 must be str, not None"},
        {Kv_BuildValue("(sss)", "x", "<m>", "exec"), Kv_BuildValue("{si}", "module", 3),
         "TypeError: symtable() argument 'module' must be str or None, not int"},
        {Kv_BuildValue("(y#ss)", "a\0b", 3, "<m>", "exec"), nullptr,
         "ValueError: source code string cannot contain null bytes"},
        {Kv_BuildValue("(iss)", 5, "<m>", "exec"), nullptr,
         "TypeError: symtable() arg 1 must be a string, bytes or AST object"},
    };
    for (const auto &c : cases) {
        // The text for failure messages is taken now because call() releases the arguments, and
        // they must not be touched afterwards.
        std::string args = kvtest::repr(c.args);
        EXPECT_EQ(call(c.args, c.kwargs), nullptr) << args;
        EXPECT_EQ(kvtest::pendingMessage(), c.error) << args;
    }
    EXPECT_EQ(call(Kv_BuildValue("(ss)", "x", "<m>")), nullptr);
    // For a missing argument just the exception type is fixed, not the wording.
    EXPECT_EQ(kvtest::pendingMessage().rfind("TypeError: ", 0), 0u);
    EXPECT_EQ(call(Kv_BuildValue("(sss)", "def f(a, a): pass\n", "<m>", "exec")), nullptr);
    // Here the text comes from str() of the exception, so the file name and line are appended.
    // errorWithLocation() reads msg instead and would show the bare message.
    EXPECT_EQ(kvtest::pendingMessage(), "SyntaxError: duplicate parameter 'a' in function definition (<m>, line 1)");
}

}  // namespace
