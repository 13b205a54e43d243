// tests/capi/clinic_gen_test.cpp: the wrapper generator over a small table of declarations
// (clinic_gen_cases.kvsig): the generated wrappers are compiled here and called through
// function objects, with their documentation strings, parser records and type calls.

#include <gtest/gtest.h>

#include <cassert>
#include <string>
#include <utility>

#include "Kavrel.h"
#include "kavrel_fixture.h"

namespace {

/// "(args)" of what the body received, absent objects shown as None.
KvObject *show(const char *format, ...) {
    // Callers in this file pass a format wrapped in parentheses, so the result is one tuple and a
    // single comparison of its text covers every value the body received, as in "(1, 2.5)" for
    // g_pos(1).
    va_list va;
    va_start(va, format);
    KvObject *r = Kv_VaBuildValue(format, va);
    va_end(va);
    return r;
}

// Returns the pointer as it stands, without taking a reference. It is for parameters that can
// reach a body as null, namely the optional group of g_group; the other optional objects already
// arrive as None from the wrapper.
KvObject *orNone(KvObject *o) { return o ? o : Kv_None; }

}  // namespace

#include "clinic/_clinic_gen_cases.h"

// The bodies ignore their first parameter: SetUp creates the function objects with a null self. By
// the time a body runs, parsing, conversion and defaults are done, so what it shows is what the
// wrapper delivered.
static KvObject *g_pos_impl(KvObject *, int a, double b) { return show("(id)", a, b); }
// The last parameter is a plain int holding a truth value, so c=[1] arrives as 1 and an omitted c
// as 0.
static KvObject *g_kw_impl(KvObject *, KvObject *a, KvObject *b, int c) { return show("(OOi)", a, b, c); }
// The extra leading string tells this body apart from g_kw, which has the same parameters. A
// wrapper bound to the wrong body would show up as a missing 'clone'.
static KvObject *g_clone_impl(KvObject *, KvObject *a, KvObject *b, int c) { return show("(sOOi)", "clone", a, b, c); }
static KvObject *g_star_impl(KvObject *, KvObject *a, KvObject *rest, KvObject *k) { return show("(OOO)", a, rest, k); }
// Here the surplus arguments come as a C array and a count, not as a ready tuple as in g_star.
// With n equal to 0 the tuple is empty, which gives "(1, ())".
static KvObject *g_array_impl(KvObject *, KvObject *a, KvObject *const *rest, Kv_ssize_t n) {
    KvObject *t = KvTuple_FromArray(rest, n);
    // N hands the new tuple's reference over to the result, so no decref follows, while O leaves
    // the caller's reference to a untouched. If the tuple could not be made, null passes the
    // pending error on.
    return t ? show("(ON)", a, t) : nullptr;
}
static KvObject *g_kwds_impl(KvObject *, KvObject *a, KvObject *b, KvObject *kw) { return show("(OOO)", a, b, kw); }
// The group flag is 1 only when b and c were both supplied. The number of arguments decides where
// values go: with two, the second is d; with three, the second and third are b and c.
static KvObject *g_group_impl(KvObject *, KvObject *a, int group, KvObject *b, KvObject *c, KvObject *d) {
    return show("(OiOOO)", a, group, orNone(b), orNone(c), d);
}
// Plain char may be signed, so without the cast a byte such as 0xFF could be shown as -1 instead
// of 255.
static KvObject *g_char_impl(KvObject *, char c, int u) { return show("(ii)", static_cast<unsigned char>(c), u); }
// Returns a bare integer, not a tuple. The range check belongs to the wrapper: g_nonneg(-1) ends
// in ValueError before this body is reached.
static KvObject *g_nonneg_impl(KvObject *, Kv_ssize_t n) { return KvLong_FromSsize_t(n); }
static KvObject *g_kwonly_req_impl(KvObject *, KvObject *a, KvObject *b) { return show("(OO)", a, b); }
static KvObject *g_depr_star_impl(KvObject *, KvObject *a, KvObject *b, KvObject *c) { return show("(OOO)", a, b, c); }
static KvObject *g_depr_kwd_impl(KvObject *, KvObject *a, KvObject *b) { return show("(OO)", a, b); }
static KvObject *g_fast_impl(KvObject *, KvObject *a, KvObject *b) { return show("(OO)", a, b); }
// The argument belongs to the caller, whereas a function result must be a reference of its own,
// hence the new reference.
static KvObject *g_one_impl(KvObject *, KvObject *s) { return Kv_NewRef(s); }
// The parsed values are dropped on purpose of the tests' shape: they look at the type of the new
// object or at the error text, so only argument handling matters here.
static KvObject *GType_new_impl(KvTypeObject *type, KvObject *a, int b) { return type->tp_alloc(type, 0); }
static KvObject *GPos_new_impl(KvTypeObject *type, KvObject *a, KvObject *b) { return type->tp_alloc(type, 0); }
// Only c carries a length. The z format turns a null b into None, and y# builds bytes from exactly
// c_length characters, so the default is shown as b'xy'.
static KvObject *g_fmt_pos_impl(KvObject *, const char *a, const char *b, const char *c, Kv_ssize_t c_length) {
    return show("(szy#)", a, b, c, c_length);
}
static KvObject *g_fmt_kw_impl(KvObject *, KvObject *a, KvObject *b, const char *c, Kv_ssize_t c_length) {
    return show("(OOs#)", a, b, c, c_length);
}
static KvObject *g_fmt_kwd_impl(KvObject *, KvObject *a, KvObject *b, KvObject *c) { return show("(OOO)", a, b, c); }
// Reporting the view's length proves that the buffer was acquired. The unused b still matters: its
// conversion comes second, so it can fail while the view on a is already held.
static KvObject *g_fmt_views_impl(KvObject *, KvBufferView *a, const char *b) { return KvLong_FromSsize_t(a->byte_len); }
// Both strings are encoded text that the body only copies into bytes objects. The first ends at
// its null character, while b has a length, so 'a\x00b' keeps its embedded zero.
static KvObject *g_fmt_enc_impl(KvObject *, char *a, char *b, Kv_ssize_t b_length) {
    return show("(yy#)", a, b, b_length);
}
// Zero reports success to the init slot. GFmtInit parses its arguments here and not in tp_new,
// which is KvType_GenericNew.
static int GFmtInit_init_impl(KvObject *, KvObject *a, KvObject *b) { return 0; }
// The aliases 'alt' and 'count' have no parameters of their own. Their values arrive in a and n,
// so the body cannot tell which spelling the caller used.
static KvObject *g_alias_impl(KvObject *, KvObject *x, KvObject *a, KvObject *b, int n) {
    return show("(OOOi)", x, a, b, n);
}
static KvObject *g_removed_impl(KvObject *, KvObject *a, KvObject *b) { return show("(OO)", a, b); }

namespace {

// Each METHODDEF macro brings its own trailing comma. The order is fixed by CallingConventions,
// which reads entries by index, such as 12 for g_one, so new entries belong at the end, before the
// null entry that stops the loop in SetUp.
KvMethodEntry methods[] = {
    g_pos_METHODDEF g_kw_METHODDEF g_clone_METHODDEF g_star_METHODDEF g_array_METHODDEF g_kwds_METHODDEF
    g_group_METHODDEF g_char_METHODDEF g_nonneg_METHODDEF g_kwonly_req_METHODDEF g_depr_star_METHODDEF
    g_depr_kwd_METHODDEF g_one_METHODDEF g_fast_METHODDEF
    g_fmt_pos_METHODDEF g_fmt_kw_METHODDEF g_fmt_kwd_METHODDEF g_fmt_views_METHODDEF g_fmt_enc_METHODDEF
    g_alias_METHODDEF g_removed_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};

// A generated type whose construction is generated both as tp_new and as a vectorcall.
#define CLINIC_GEN_VECTORCALL_TYPE(Name)                                                  \
    {                                                                                     \
        .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0), .tp_name = "clinic_gen." #Name, \
        .tp_basicsize = sizeof(KvObject), .tp_flags = Kv_TPFLAGS_IMMUTABLETYPE,           \
        .tp_new = Name##_new, .tp_vectorcall = Name##_new_vectorcall,                     \
    }
// Calling GType(...) uses the vectorcall slot and GType.__new__(GType, ...) uses tp_new. Filling
// both lets one type exercise two generated parsers that have to agree.
KvTypeObject gType = CLINIC_GEN_VECTORCALL_TYPE(GType);
KvTypeObject gPos = CLINIC_GEN_VECTORCALL_TYPE(GPos);
// Construction goes through tp_init here, and no vectorcall is set, so GFmtInit(...) has to pass
// through the generated init wrapper.
KvTypeObject gFmtInit = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "clinic_gen.GFmtInit",
    .tp_basicsize = sizeof(KvObject),
    .tp_init = GFmtInit_init,
    .tp_new = KvType_GenericNew,
};

// Fixture that publishes the generated functions and types as names in the globals of the
// evaluated code, so that each test row can be an ordinary expression.
class ClinicGen : public kvtest::KavrelCode {
public:
    // The base set-up has to come first, because the entries below are stored in the globals it
    // provides. GoogleTest runs this before each test of the fixture, while the method table and
    // the type objects are static and shared.
    void SetUp() override {
        KavrelCode::SetUp();
        for (KvMethodEntry *m = methods; m->ml_name; ++m) {
            KvObject *f = KvCFunction_New(m, nullptr);
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(KvDict_SetItemString(globals, m->ml_name, f), 0);
            // The dictionary keeps its own reference, so the one from KvCFunction_New is given
            // back here.
            Kv_DECREF(f);
        }
        // Writing std::pair on the first element fixes the element type, and the braced ones after
        // it convert to that type. The types are readied again for each test, so KvType_Ready must
        // also succeed on a type that is already prepared. No decref is needed, as these objects
        // are static.
        for (auto [name, type] : {std::pair{"GType", &gType}, {"GPos", &gPos}, {"GFmtInit", &gFmtInit}}) {
            ASSERT_EQ(KvType_Ready(type), 0) << name;
            ASSERT_EQ(KvDict_SetItemString(globals, name, reinterpret_cast<KvObject *>(type)), 0) << name;
        }
    }
    // Each row pairs an expression with the text expected from it: the repr of the value, or
    // "Type: message" when it raises. EXPECT lets the remaining rows run after a mismatch, and the
    // expression is printed to identify the row.
    void check(const char *const (*cases)[2], size_t n) {
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(eval(cases[i][0]), cases[i][1]) << cases[i][0];
    }
};

TEST_F(ClinicGen, ConvertersAndDefaults) {
    const char *const cases[][2] = {
        {"g_pos(1)", "(1, 2.5)"},
        {"g_pos(-3, 4)", "(-3, 4.0)"},
        {"g_pos()", "TypeError: g_pos expected at least 1 argument, got 0"},
        {"g_pos(1, 2, 3)", "TypeError: g_pos expected at most 2 arguments, got 3"},
        {"g_pos('x')", "TypeError: 'str' object cannot be interpreted as an integer"},
        {"g_pos(1, 'x')", "TypeError: must be real number, not str"},
        {"g_pos(a=1)", "TypeError: g_pos() takes no keyword arguments"},
        {"g_char()", "(10, 120)"},
        {"g_char(b'A', '\\u20ac')", "(65, 8364)"},
        {"g_char(b'AB')", "TypeError: g_char(): argument 1 must be a byte string of length 1, not a bytes object of length 2"},
        {"g_char(1)", "TypeError: g_char() argument 1 must be a byte string of length 1, not int"},
        {"g_char(b'A', 'xy')", "TypeError: g_char(): argument 2 must be a unicode character, not a string of length 2"},
        {"g_nonneg()", "7"},
        {"g_nonneg(-1)", "ValueError: n cannot be negative"},
        {"g_one('t')", "'t'"},
        {"g_one(1)", "TypeError: g_one() argument must be str, not int"},
    };
    check(cases, std::size(cases));
}

TEST_F(ClinicGen, ParameterKinds) {
    // Error rows pin which check answers first. In g_kwonly_req(1) the value fills the optional a,
    // so the required b is still missing. In g_kwds(1, 2, a=3, z=4) the parameter a is
    // positional-only, so its name is free and a=3 lands in the keyword dictionary instead of
    // clashing.
    const char *const cases[][2] = {
        {"g_kw(1)", "(1, None, 0)"},
        {"g_kw(1, 2, c=[1])", "(1, 2, 1)"},
        {"g_kw(b=2, a=1)", "(1, 2, 0)"},
        {"g_kw(1, 2, 3)", "TypeError: g_kw() takes at most 2 positional arguments (3 given)"},
        {"g_kw(1, a=1)", "TypeError: argument for g_kw() given by name ('a') and position (1)"},
        {"g_kw(1, d=1)", "TypeError: g_kw() got an unexpected keyword argument 'd'"},
        {"g_clone(1, c=1)", "('clone', 1, None, 1)"},
        {"g_clone()", "TypeError: g_clone() missing required argument 'a' (pos 1)"},
        {"g_kwonly_req(b=2)", "(None, 2)"},
        {"g_kwonly_req(1)", "TypeError: g_kwonly_req() missing required argument 'b' (pos 2)"},
        {"g_star(1)", "(1, (), None)"},
        {"g_star(1, 2, 3, k=4)", "(1, (2, 3), 4)"},
        {"g_star(a=1)", "(1, (), None)"},
        {"g_star()", "TypeError: g_star() missing required argument 'a' (pos 1)"},
        {"g_array(1, 2, 3)", "(1, (2, 3))"},
        {"g_array(1)", "(1, ())"},
        {"g_kwds(1)", "(1, None, {})"},
        {"g_kwds(1, 2, a=3, z=4)", "(1, 2, {'a': 3, 'z': 4})"},
        {"g_kwds()", "TypeError: g_kwds expected at least 1 argument, got 0"},
        {"g_group(1)", "(1, 0, None, None, None)"},
        {"g_group(1, 2)", "(1, 0, None, None, 2)"},
        {"g_group(1, 2, 3)", "(1, 1, 2, 3, None)"},
        {"g_group(1, 2, 3, 4)", "(1, 1, 2, 3, 4)"},
        {"g_group()", "TypeError: g_group requires 1 to 4 arguments"},
    };
    check(cases, std::size(cases));
}

TEST_F(ClinicGen, Deprecations) {
    // The helper returns the call's result together with the warning texts, so one row checks
    // both. The 'always' filter matters because the default handling may drop a repeated warning
    // from the same place, and catch_warnings puts the former filters back on exit.
    exec("import warnings\n"
         "def w(f, *a, **k):\n"
         "    with warnings.catch_warnings(record=True) as c:\n"
         "        warnings.simplefilter('always')\n"
         "        r = f(*a, **k)\n"
         "    return r, [str(x.message) for x in c]\n");
    // The warning depends on how a value is passed, not on which parameter it reaches:
    // g_depr_star(1, 2) has two positional arguments where one is still accepted silently, while
    // c=3 by keyword gives an empty list. The result is the same either way.
    const char *const cases[][2] = {
        {"w(g_depr_star, 1)", "((1, None, None), [])"},
        {"w(g_depr_star, 1, 2)",
         "((1, 2, None), [\"Passing more than 1 positional argument to g_depr_star() is deprecated. Parameters "
         "'b' and 'c' will become keyword-only parameters in Kavrel 9.9.\"])"},
        {"w(g_depr_star, 1, c=3)", "((1, None, 3), [])"},
        {"w(g_depr_kwd, 1, 2)", "((1, 2), [])"},
        {"w(g_depr_kwd, 1, b=2)",
         "((1, 2), [\"Passing keyword argument 'b' to g_depr_kwd() is deprecated. Parameter 'b' will become "
         "positional-only in Kavrel 9.9.\"])"},
    };
    check(cases, std::size(cases));
}

TEST_F(ClinicGen, TypeCallMatchesCreationSlot) {
    // Most rows come in pairs, one through the type call and one through __new__, with the same
    // expected text. A change to one parser that is not matched in the other breaks one half of a
    // pair. GType(1, 2) fails because b is keyword-only.
    const char *const cases[][2] = {
        {"type(GType(1)).__name__", "'GType'"},
        {"type(GType(a=1, b=2)).__name__", "'GType'"},
        {"type(GType.__new__(GType, 1, b=2)).__name__", "'GType'"},
        {"GType()", "TypeError: GType() missing required argument 'a' (pos 1)"},
        {"GType.__new__(GType)", "TypeError: GType() missing required argument 'a' (pos 1)"},
        {"GType(1, 2)", "TypeError: GType() takes exactly 1 positional argument (2 given)"},
        {"GType.__new__(GType, 1, 2)", "TypeError: GType() takes exactly 1 positional argument (2 given)"},
        {"GType(1, b='x')", "TypeError: 'str' object cannot be interpreted as an integer"},
        {"GType.__new__(GType, 1, b='x')", "TypeError: 'str' object cannot be interpreted as an integer"},
        // Positional-only parameters: keywords are refused by both ways in.
        {"type(GPos(1, 2)).__name__", "'GPos'"},
        {"type(GPos.__new__(GPos, 1)).__name__", "'GPos'"},
        {"GPos(1, b=2)", "TypeError: GPos() got an unexpected keyword argument 'b'"},
        {"GPos.__new__(GPos, 1, b=2)", "TypeError: GPos() got an unexpected keyword argument 'b'"},
        {"GPos(1, 2, 3)", "TypeError: GPos() takes at most 2 arguments (3 given)"},
        {"GPos.__new__(GPos, 1, 2, 3)", "TypeError: GPos() takes at most 2 arguments (3 given)"},
        {"GPos()", "TypeError: GPos() takes at least 1 positional argument (0 given)"},
        {"GPos.__new__(GPos)", "TypeError: GPos() takes at least 1 positional argument (0 given)"},
    };
    check(cases, std::size(cases));
}

// The common call (positional arguments in range, no keywords) never touches the parser
// record; the first call that needs it initialises it once.
TEST_F(ClinicGen, FastPathLeavesParserRecordAlone) {
    // These two calls must come before any g_fast call that uses keywords or fails, as the record
    // is static and stays initialised. No other test here calls g_fast, which keeps the zero
    // checks below independent of test order.
    EXPECT_EQ(eval("g_fast(1, 2)"), "(1, 2)");
    EXPECT_EQ(eval("g_fast(1)"), "(1, None)");
    EXPECT_EQ(g_fast_parser.init_once, 0);
    EXPECT_EQ(g_fast_parser.kwtuple, nullptr);
    // A keyword has to be matched against parameter names, so this call leaves the fast path and
    // fills the record.
    EXPECT_EQ(eval("g_fast(1, b=2)"), "(1, 2)");
    EXPECT_NE(g_fast_parser.init_once, 0);
    // The pointer is kept to compare identity later: another keyword call and a failing call must
    // reuse this tuple and not build a second one.
    KvObject *kwtuple = g_fast_parser.kwtuple;
    ASSERT_NE(kwtuple, nullptr);
    EXPECT_EQ(kvtest::repr(kwtuple), "('a', 'b')");
    EXPECT_EQ(eval("g_fast(a=1)"), "(1, None)");
    EXPECT_EQ(eval("g_fast()"), "TypeError: g_fast() missing required argument 'a' (pos 1)");
    EXPECT_EQ(g_fast_parser.kwtuple, kwtuple);
    // A positional-only parameter has an empty name and no place in the keyword tuple.
    EXPECT_EQ(eval("g_depr_kwd(1, b=2) and None"), "None");
    // One leading parameter, a, is positional-only, so the tuple starts at b. The call above
    // passes b by keyword to make sure that this record has been filled.
    EXPECT_EQ(g_depr_kwd_parser.positional_only, 1);
    EXPECT_EQ(kvtest::repr(g_depr_kwd_parser.kwtuple), "('b',)");
}

TEST_F(ClinicGen, FormatDrivenWrappers) {
    // The text allocated for the first argument is freed whether the second one fails or not.
    const char *const kSurrogate =
        "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed";
    const char *const cases[][2] = {
        {"g_fmt_pos('t')", "('t', None, b'xy')"},
        {"g_fmt_pos('t', 'u', b'abc')", "('t', 'u', b'abc')"},
        {"g_fmt_pos()", "TypeError: g_fmt_pos() takes at least 1 argument (0 given)"},
        {"g_fmt_pos('t', 1)", "TypeError: g_fmt_pos() argument 2 must be str or None, not int"},
        {"g_fmt_pos(a='t')", "TypeError: g_fmt_pos() takes no keyword arguments"},
        {"g_fmt_kw(1)", "(1, None, 'dflt')"},
        {"g_fmt_kw(1, c='xyz')", "(1, None, 'xyz')"},
        {"g_fmt_kw(a=1, b=2)", "(1, 2, 'dflt')"},
        {"g_fmt_kw(1, 2, 3)", "TypeError: g_fmt_kw() takes at most 2 positional arguments (3 given)"},
        {"g_fmt_kwd(1, 2, 3)", "(1, 2, 3)"},
        {"g_fmt_kwd(a=1)", "TypeError: g_fmt_kwd() takes at least 1 positional argument (0 given)"},
        {"g_fmt_views(bytearray(b'abc'), 's')", "3"},
        {"g_fmt_views(b'abc', 's')",
         "TypeError: g_fmt_views() argument 1 must be read-write bytes-like object, not bytes"},
        {"g_fmt_enc('\\u20ac', 'a\\x00b')", "(b'\\xe2\\x82\\xac', b'a\\x00b')"},
        {"g_fmt_enc('\\ud800', 'x')", kSurrogate},
        {"g_fmt_enc('x', '\\ud800')", kSurrogate},
        {"type(GFmtInit(1, 2)).__name__", "'GFmtInit'"},
        {"GFmtInit()", "TypeError: GFmtInit() takes at least 1 positional argument (0 given)"},
    };
    check(cases, std::size(cases));
    // A view is released after the body and after a failed conversion alike: the array can
    // be resized again.
    exec("ba = bytearray(b'ab')\n");
    // The view on ba is taken first, then the integer fails as the second argument. The next line
    // shows whether that view was let go.
    EXPECT_EQ(eval("g_fmt_views(ba, 1)"), "TypeError: g_fmt_views() argument 2 must be str, not int");
    // Tuple items are evaluated left to right: ba grows from 'ab' to 'abc', the call reports 3,
    // then ba grows to 'abcd'. A view still held would make either extend raise BufferError. The
    // slice drops the None of the first extend.
    EXPECT_EQ(eval("(ba.extend(b'c'), g_fmt_views(ba, 's'), ba.extend(b'd'), ba)[1:]"), "(3, None, bytearray(b'abcd'))");
}

TEST_F(ClinicGen, HiddenAliases) {
    // An alias shares its parameter's slot, so filling the slot twice is an error whether the
    // first value came by position or by name. Values given through an alias pass the same
    // conversion, as count='x' shows.
    const char *const cases[][2] = {
        {"g_alias(1)", "(1, None, None, 5)"},
        {"g_alias(1, 2, 3)", "(1, 2, 3, 5)"},
        {"g_alias(1, b=3)", "(1, None, 3, 5)"},
        {"g_alias(1, count=7)", "(1, None, None, 7)"},
        {"g_alias(1, n=7, b=3)", "(1, None, 3, 7)"},
        {"g_alias(1, 2, alt=3)", "TypeError: argument for g_alias() given by name ('alt') and position (2)"},
        {"g_alias(1, a=2, alt=3)", "TypeError: argument for g_alias() given by name ('alt') and name ('a')"},
        {"g_alias(1, n=7, count=8)", "TypeError: argument for g_alias() given by name ('count') and name ('n')"},
        {"g_alias(1, count='x')", "TypeError: 'str' object cannot be interpreted as an integer"},
        {"g_alias(1, 2, 3, 4)", "TypeError: g_alias() takes at most 3 positional arguments (4 given)"},
        {"g_alias(x=1, nope=2)", "TypeError: g_alias() got an unexpected keyword argument 'nope'"},
    };
    check(cases, std::size(cases));
}

TEST_F(ClinicGen, FormatAliasAndRemovalDeprecations) {
    // The helper is defined again so that this test does not depend on Deprecations having run.
    exec("import warnings\n"
         "def w(f, *a, **k):\n"
         "    with warnings.catch_warnings(record=True) as c:\n"
         "        warnings.simplefilter('always')\n"
         "        r = f(*a, **k)\n"
         "    return r, [str(x.message) for x in c]\n");
    // Removal warnings appear only when the argument is really passed, so g_removed(1) stays
    // silent. Of the two aliases only 'alt' warns; 'count' is accepted quietly in the same call.
    // The lambda rows reduce the object to its type name, because the result must have a
    // predictable text.
    const char *const cases[][2] = {
        {"w(g_fmt_kw, 1, 2)",
         "((1, 2, 'dflt'), [\"Passing 2 positional arguments to g_fmt_kw() is deprecated. Parameter 'b' will "
         "become a keyword-only parameter in Kavrel 9.9.\"])"},
        {"w(g_fmt_kw, 1, b=2)", "((1, 2, 'dflt'), [])"},
        {"w(g_fmt_kwd, 1, b=2)",
         "((1, 2, None), [\"Passing keyword argument 'b' to g_fmt_kwd() is deprecated. Parameter 'b' will "
         "become positional-only in Kavrel 9.9.\"])"},
        {"w(g_fmt_kwd, 1, c=3)", "((1, None, 3), [])"},
        {"w(g_fmt_kwd, 1, 2, c=3)", "((1, 2, 3), [])"},
        {"w(lambda *a, **k: type(GFmtInit(*a, **k)).__name__, 1, b=2)",
         "('GFmtInit', [\"Passing keyword argument 'b' to clinic_gen.GFmtInit() is deprecated. Parameter 'b' "
         "will become positional-only in Kavrel 9.9.\"])"},
        {"w(lambda *a, **k: type(GFmtInit(*a, **k)).__name__, 1, 2)", "('GFmtInit', [])"},
        {"w(g_alias, 1, alt=2, count=8)",
         "((1, 2, None, 8), [\"Passing the argument 'alt' to g_alias() is deprecated. Use 'a' instead. It will "
         "be removed in Kavrel 9.9.\"])"},
        {"w(g_alias, 1, a=2, count=8)", "((1, 2, None, 8), [])"},
        {"w(g_removed, 1)", "((1, None), [])"},
        {"w(g_removed, 1, 2)",
         "((1, 2), [\"Passing the argument 'b' to g_removed() is deprecated. It will be removed in Kavrel 9.9.\"])"},
    };
    check(cases, std::size(cases));
    // With this filter a warning becomes an exception, so the wrapper has to give up and return
    // the error instead of going on to the body.
    exec("warnings.simplefilter('error')\n");
    EXPECT_EQ(eval("g_removed(1, 2)"),
              "DeprecationWarning: Passing the argument 'b' to g_removed() is deprecated. It will be removed in "
              "Kavrel 9.9.");
    EXPECT_EQ(eval("g_fmt_kwd(1, b=2)"),
              "DeprecationWarning: Passing keyword argument 'b' to g_fmt_kwd() is deprecated. Parameter 'b' will "
              "become positional-only in Kavrel 9.9.");
    // Filters are interpreter state and could outlast this test, so the 'error' filter is removed.
    // The checks above use EXPECT, so this line is reached even when they fail.
    exec("warnings.resetwarnings()\n");
}

TEST(ClinicGenDocs, DocumentationStringsAreExact) {
    // The signature comes first, closed by a "--" line and an empty line, with any prose after it.
    // These strings are static data, so the test needs no fixture. Position of the slash carries
    // meaning: right after $module, every parameter may be named.
    EXPECT_STREQ(g_pos__doc__, "g_pos($module, a, b=2.5, /)\n--\n\n");
    EXPECT_STREQ(g_kw__doc__, "g_kw($module, /, a, b=None, *, c=False)\n--\n\n");
    EXPECT_STREQ(g_clone__doc__, "g_clone($module, /, a, b=None, *, c=False)\n--\n\n");
    EXPECT_STREQ(g_star__doc__, "g_star($module, /, a, *rest, k=None)\n--\n\n");
    EXPECT_STREQ(g_kwds__doc__, "g_kwds($module, a, b=None, /, **kw)\n--\n\n");
    // Optional groups in brackets have no equivalent in signature syntax, so this text has neither
    // $module nor the "--" separator.
    EXPECT_STREQ(g_group__doc__, "g_group(a, [b, c,] d=None)");
    EXPECT_STREQ(g_char__doc__, "g_char($module, c=b'\\n', u='x', /)\n--\n\n");
    EXPECT_STREQ(g_one__doc__, "g_one($module, s, /)\n--\n\nOne text.\nTwo lines of it.");
    EXPECT_STREQ(g_fmt_pos__doc__, "g_fmt_pos($module, a, b=None, c='xy', /)\n--\n\n");
    // The deprecation note is part of the generated text, and its line breaks are compared too.
    EXPECT_STREQ(g_fmt_kwd__doc__,
                 "g_fmt_kwd($module, a, /, b=None, c=None)\n--\n\n"
                 "Note: Passing keyword argument 'b' to g_fmt_kwd() is deprecated.\n"
                 "Parameter 'b' will become positional-only in Kavrel 9.9.\n");
    // Neither 'alt' nor 'count' appears: aliases are accepted but left out of the documented
    // signature.
    EXPECT_STREQ(g_alias__doc__, "g_alias($module, /, x, a=None, b=None, *, n=5)\n--\n\n");
    EXPECT_STREQ(g_removed__doc__, "g_removed($module, a, b=None, /)\n--\n\n");
    EXPECT_STREQ(g_depr_star__doc__,
                 "g_depr_star($module, /, a, b=None, c=None)\n--\n\n"
                 "Note: Passing more than 1 positional argument to g_depr_star() is\n"
                 "deprecated. Parameters 'b' and 'c' will become keyword-only parameters\n"
                 "in Kavrel 9.9.\n");
    EXPECT_STREQ(g_depr_kwd__doc__,
                 "g_depr_kwd($module, a, /, b=None)\n--\n\n"
                 "Note: Passing keyword argument 'b' to g_depr_kwd() is deprecated.\n"
                 "Parameter 'b' will become positional-only in Kavrel 9.9.\n");
}

TEST(ClinicGenDocs, CallingConventions) {
    // The flags follow from the kinds of parameters. Positional-only functions take a bare vector,
    // and accepting names adds METH_KWARGS. The **kw of g_kwds goes with the tuple convention, and
    // a single positional-only parameter needs no array at all.
    EXPECT_EQ(methods[0].ml_flags, METH_VECTOR);                    // g_pos
    EXPECT_EQ(methods[1].ml_flags, METH_VECTOR | METH_KWARGS);      // g_kw
    EXPECT_EQ(methods[5].ml_flags, METH_ARGTUPLE | METH_KWARGS);    // g_kwds
    EXPECT_EQ(methods[12].ml_flags, METH_ONEARG);                   // g_one
    EXPECT_EQ(methods[14].ml_flags, METH_VECTOR);                   // g_fmt_pos
    EXPECT_EQ(methods[15].ml_flags, METH_VECTOR | METH_KWARGS);     // g_fmt_kw
}

// A format-driven record carries the format, whose tail names the function; an alias takes a
// keyword name after every declared parameter.
TEST(ClinicGenDocs, FormatAndAliasRecords) {
    // In the format, a bar starts the optional parameters and a dollar sign the keyword-only ones.
    // So "O|O$s#" reads as a required, b optional, and c a keyword-only string with its length.
    EXPECT_STREQ(g_fmt_kw_parser.format_string, "O|O$s#:g_fmt_kw");
    EXPECT_STREQ(g_fmt_kwd_parser.format_string, "O|OO:g_fmt_kwd");
    EXPECT_STREQ(GFmtInit_init_parser.format_string, "O|O:GFmtInit");
    // The array ends with a null pointer, which stops the loop. Each name gets a comma after it,
    // so the expected text ends in one as well.
    const char *const *names = g_alias_keywords;
    std::string all;
    for (; *names; ++names) all += std::string(*names) + ",";
    EXPECT_EQ(all, "x,a,b,n,alt,count,");
}

}  // namespace
