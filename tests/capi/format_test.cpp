// tests/capi/format_test.cpp: the format-spec mini-language over str, int and float values:
// results, error messages, writer appends and the __format__ methods.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/format_spec.h"
#include "fail_alloc.h"
#include "test_support.h"

namespace {

// A value as a table cell: kind 'i' (decimal int text), 'f' (double), 's' (UTF-8 str), 'b' (bool).
struct Value {
    // Picks the constructor in make() and the entry point in format(), so a row with the wrong
    // kind would quietly test another engine.
    char kind;
    // Null for kind 'f', so the kind must be checked before this is read; bools hold "1" or "0".
    const char *text;
    double number;
};

// Takes text, not a C integer, so that a row can hold more than 64 bits, such as
// 1267650600228229401496703205376, which is 2 to the power 100.
Value I(const char *t) { return {'i', t, 0}; }
Value F(double d) { return {'f', nullptr, d}; }
Value S(const char *t) { return {'s', t, 0}; }
Value B(bool b) { return {'b', b ? "1" : "0", 0}; }

// Returns a reference the caller must release, or null when the constructor fails. True and False
// are shared objects, so they get an extra reference to make them follow the same rule.
KvObject *make(const Value &v) {
    switch (v.kind) {
    case 'i': return KvLong_FromString(v.text, nullptr, 10);
    case 'f': return KvFloat_FromDouble(v.number);
    case 'b': return Kv_NewRef(v.text[0] == '1' ? Kv_True : Kv_False);
    default: return KvUnicode_FromString(v.text);
    }
}

// Formats through the type's __format__ entry; "<error: Type: message>" on failure.
std::string format(const Value &v, const char *spec) {
    KvObject *obj = make(v);
    if (!obj) return "<make failed: " + kvtest::pendingMessage() + ">";
    KvObject *s = KvUnicode_FromString(spec);
    // Kind 'b' takes the last branch together with 'i': bools go through the int entry, which
    // gives "True" for an empty spec but "1" for "d".
    KvObject *r = v.kind == 's'   ? _KvUnicode_FormatMethod(obj, s)
                  : v.kind == 'f' ? _KvFloat_FormatMethod(obj, s)
                                  : _KvLong_FormatMethod(obj, s);
    Kv_DECREF(s);
    Kv_DECREF(obj);
    if (!r) return "<error: " + kvtest::pendingMessage() + ">";
    std::string out = KvUnicode_AsUTF8(r);
    Kv_DECREF(r);
    return out;
}

// Labels a failed row. Floats need their own branch because text is null for them and std::string
// cannot be built from null.
std::string describe(const Value &v, const char *spec) {
    std::string s = v.kind == 'f' ? std::to_string(v.number) : std::string(v.text);
    return std::string(1, v.kind) + " " + s + " with '" + spec + "'";
}

struct OkCase {
    Value value;
    const char *spec;
    const char *expected;
};

// Zero-padding counts the separators in the width: "010," turns 1234 into 00,001,234, eight digits
// plus two commas. If a separator would then come first, one more digit is added: "030_x" gives 31
// characters, a lone 0 and six groups of an underscore and four digits. Decimal digits group by
// three, binary and hexadecimal ones by four.
TEST(FormatSpec, ProducesExpectedText) {
    // Centring puts the odd fill character on the right: 42 under "*^7" gets two stars before and
    // three after. Fraction digits are grouped from the decimal point to the right, so ".4_f" ends
    // in 567_8. A 0 before the width pads a number after its sign and prefix, but a str at its
    // end, as in "ab000".
    const OkCase cases[] = {
        // ints: grouping, zero-extension through separators, prefixes, alignment, fill
        {I("1234"), "010,", "00,001,234"},
        {I("-1234"), "010,", "-0,001,234"},
        {I("1234567"), ",", "1,234,567"},
        {I("1234567"), "_", "1_234_567"},
        {I("1267650600228229401496703205376"), ",", "1,267,650,600,228,229,401,496,703,205,376"},
        {I("255"), "#_b", "0b1111_1111"},
        {I("1"), "08_b", "000_0001"},
        {I("1"), "040,", "0,000,000,000,000,000,000,000,000,000,001"},  // 41: no leading separator
        {I("255"), "030_x", "0_0000_0000_0000_0000_0000_00ff"},
        {I("3735928559"), "_x", "dead_beef"},
        {I("255"), "#X", "0XFF"},
        {I("255"), "x", "ff"},
        {I("255"), "#o", "0o377"},
        {I("-255"), "#x", "-0xff"},
        {I("-255"), "#010x", "-0x00000ff"},
        {I("255"), "#d", "255"},
        {I("5"), "._", "5"},
        {I("3"), "<<5", "3<<<<"},
        {I("42"), "", "42"},
        {I("42"), "+d", "+42"},
        {I("42"), " d", " 42"},
        {I("-42"), "-", "-42"},
        {I("42"), "*^8", "***42***"},
        {I("42"), "*^7", "**42***"},
        {I("42"), "=+6", "+   42"},
        {I("42"), "<6", "42    "},
        {I("42"), "6", "    42"},
        {I("65"), "c", "A"},
        {I("945"), "c", "\xce\xb1"},
        {I("65"), ">3c", "  A"},
        {I("65"), "03c", "00A"},
        {I("53"), "03c", "005"},  // the character "5" is never grouped as a digit
        {I("1234"), "n", "1234"},
        {I("10"), "e", "1.000000e+01"},
        {I("10"), "%", "1000.000000%"},
        {I("1234"), ",.1f", "1,234.0"},
        {I("7"), "\xd9\xa3", "  7"},  // width in Arabic-Indic digits
        {B(true), "", "True"},
        {B(true), "d", "1"},
        {B(false), "5", "    0"},
        // floats
        {F(1234.5678), ".4_f", "1234.567_8"},
        {F(1234.5), ",.2f", "1,234.50"},
        {F(1234.56789), ",.6,f", "1,234.567,890"},
        {F(1234.5), "._f", "1234.500_000"},
        {F(1234567.0), ",", "1,234,567.0"},
        {F(12345.678), "_.3f", "12_345.678"},
        {F(1.0), ".3", "1.0"},
        {F(1.5), "", "1.5"},
        {F(1.0), "", "1.0"},
        {F(1e16), "", "1e+16"},
        {F(0.5), "%", "50.000000%"},
        {F(0.25), ".1%", "25.0%"},
        {F(3.14159), "+.2f", "+3.14"},
        {F(-3.14159), "010.2f", "-000003.14"},
        {F(3.14159), "*<10.3f", "3.142*****"},
        {F(3.14159), "^9.2f", "  3.14   "},
        {F(1.5), "e", "1.500000e+00"},
        {F(1.5), "E", "1.500000E+00"},
        {F(1234.5), "g", "1234.5"},
        {F(1.0), "#.0f", "1."},
        {F(1234.5), "n", "1234.5"},
        {F(-0.0), "z.1f", "0.0"},
        {F(-0.0), ".1f", "-0.0"},
        {F(1.0 / 0.0), "010", "0000000inf"},
        {F(-1.0 / 0.0), "+", "-inf"},
        {F(1.0 / 0.0), "+", "+inf"},
        {F(12345.0), "012,.1f", "00,012,345.0"},
        // strs
        {S("ab"), "05", "ab000"},
        {S("ab"), "^5", " ab  "},
        {S("ab"), ">5", "   ab"},
        {S("abc"), ".2", "ab"},
        {S("abcdef"), "*>8.3", "*****abc"},
        {S("ab"), "", "ab"},
        {S("ab"), "s", "ab"},
        {S("ab"), "1", "ab"},
        {S("ab"), "._", "ab"},
        {S("\xce\xb1\xce\xb2\xce\xb3"), "<5", "\xce\xb1\xce\xb2\xce\xb3  "},
        {S("ab"), "\xe2\x82\xac^4", "\xe2\x82\xac" "ab" "\xe2\x82\xac"},
        {S("\xe2\x82\xac" "ab"), ".0", ""},
        {S("ab"), "{<4", "ab{{"},
    };
    for (const OkCase &c : cases)
        EXPECT_EQ(format(c.value, c.spec), c.expected) << describe(c.value, c.spec);
}

struct ErrCase {
    Value value;
    const char *spec;
    const char *message;  // "Type: message"
};

// Some rows pin down how odd characters are shown: U+0001 and U+0080 come out as unpadded escapes,
// while U+007F stays as it is. A spec without a type code is judged by the default of its value,
// so "," on a str is reported as ',' with 's'.
TEST(FormatSpec, RejectsWithExactMessages) {
    // Two number limits are kept apart. Twenty nines exceed the signed 64-bit maximum, about
    // 9.2e18, and fail while the digits are read. 3000000000 can be read, but it is above
    // 2147483647 and is then refused as a precision. For 'c', 1114112 is 0x110000, one past the
    // last Unicode code point.
    const ErrCase cases[] = {
        {I("255"), ",x", "ValueError: Cannot specify ',' with 'x'."},
        {I("1"), ",n", "ValueError: Cannot specify ',' with 'n'."},
        {I("1"), "_c", "ValueError: Cannot specify '_' with 'c'."},
        {I("1"), ",\x01", "ValueError: Cannot specify ',' with '\\x1'."},
        {F(1.5), ".2,n", "ValueError: Cannot specify ',' with 'n'."},
        {S("a"), ",", "ValueError: Cannot specify ',' with 's'."},
        {F(1.5), ".", "ValueError: Format specifier missing precision"},
        {I("1"), ",_", "ValueError: Cannot specify both ',' and '_'."},
        {I("1"), "_,", "ValueError: Cannot specify both ',' and '_'."},
        {F(1.5), ".2_,f", "ValueError: Cannot specify both ',' and '_'."},
        {F(1.5), ".2,_f", "ValueError: Cannot specify both ',' and '_'."},
        {I("1"), "xx", "ValueError: Invalid format specifier 'xx' for object of type 'int'"},
        {F(1.5), "<10.2fx", "ValueError: Invalid format specifier '<10.2fx' for object of type 'float'"},
        {I("1"), "\xce\xb1\xce\xb2", "ValueError: Invalid format specifier '\xce\xb1\xce\xb2' for object of type 'int'"},
        {I("1"), "99999999999999999999", "ValueError: Too many decimal digits in format string"},
        {F(1.5), ".99999999999999999999f", "ValueError: Too many decimal digits in format string"},
        {S("a"), "+", "ValueError: Sign not allowed in string format specifier"},
        {S("a"), "-", "ValueError: Sign not allowed in string format specifier"},
        {S("a"), " ", "ValueError: Space not allowed in string format specifier"},
        {S("a"), "z", "ValueError: Negative zero coercion (z) not allowed in string format specifier"},
        {S("a"), "#", "ValueError: Alternate form (#) not allowed in string format specifier"},
        {S("a"), "=5", "ValueError: '=' alignment not allowed in string format specifier"},
        {S("a"), "d", "ValueError: Unknown format code 'd' for object of type 'str'"},
        {I("1"), ".2", "ValueError: Precision not allowed in integer format specifier"},
        {I("1"), "z", "ValueError: Negative zero coercion (z) not allowed in integer format specifier"},
        {I("65"), "+c", "ValueError: Sign not allowed with integer format specifier 'c'"},
        {I("65"), "#c", "ValueError: Alternate form (#) not allowed with integer format specifier 'c'"},
        {I("-1"), "c", "OverflowError: %c arg not in range(0x110000)"},
        {I("1114112"), "c", "OverflowError: %c arg not in range(0x110000)"},
        {I("1"), "s", "ValueError: Unknown format code 's' for object of type 'int'"},
        {B(true), "s", "ValueError: Unknown format code 's' for object of type 'bool'"},
        {F(1.5), "d", "ValueError: Unknown format code 'd' for object of type 'float'"},
        {F(1.5), "\x7f", "ValueError: Unknown format code '\x7f' for object of type 'float'"},
        {F(1.5), "\xc2\x80", "ValueError: Unknown format code '\\x80' for object of type 'float'"},
        {F(1.5), ".3000000000f", "ValueError: precision too big"},
    };
    for (const ErrCase &c : cases)
        EXPECT_EQ(format(c.value, c.spec), std::string("<error: ") + c.message + ">") << describe(c.value, c.spec);
}

// A width no memory can hold fails cleanly for every engine.
TEST(FormatSpec, HugeWidthRaisesMemoryError) {
    // 9223372036854775807 is the largest signed 64-bit value, so it passes the digit limit and the
    // failure has to come from sizing the output. The expected field is not used here.
    const OkCase cases[] = {{S("ab"), "9223372036854775807", ""},
                            {I("5"), "9223372036854775807", ""},
                            {F(1.5), "9223372036854775807", ""},
                            {I("5"), "09223372036854775807,", ""},  // zero-extension through groups
                            {F(1.5), "0999999999999999999_.2f", ""},
                            {I("255"), "0999999999999999999_x", ""}};
    for (const OkCase &c : cases) {
        std::string r = format(c.value, c.spec);
        // rfind with position 0 can match only at the start, so this is a prefix test that ignores
        // any message after the exception type.
        EXPECT_EQ(r.rfind("<error: MemoryError", 0), 0u) << c.spec << ": " << r;
    }
}

// Tests the parser without an engine. The last two arguments are the type code and alignment to
// assume when the spec names none, and 1 means success.
TEST(FormatSpec, ParsesIntoRecord) {
    // Holds the optional parts in the order they must come: fill, alignment, sign, z, #, width,
    // integer separator, precision, fraction separator, type. The leading xx lies outside the
    // parsed range and would make the spec invalid if the start index were ignored.
    KvObject *spec = KvUnicode_FromString("xx*^+z#012_.3,e");
    KvObject *one = KvLong_FromLong(1);
    // Reused by the later parses without a reset, so each group of checks reads what the latest
    // call stored.
    KvParsedFormatSpec r;
    // Parse only the slice after the two leading characters.
    ASSERT_EQ(_KvFormatSpec_Parse(one, spec, 2, KvUnicode_GET_LENGTH(spec), &r, 'd', '>'), 1);
    EXPECT_EQ(r.fill, (Kv_UCS4)'*');
    EXPECT_EQ(r.align, (Kv_UCS4)'^');
    EXPECT_EQ(r.sign, (Kv_UCS4)'+');
    EXPECT_EQ(r.neg_zero_coerce, 1);
    EXPECT_EQ(r.alt_form, 1);
    EXPECT_EQ(r.width, 12);  // after an explicit fill the '0' is a width digit
    EXPECT_EQ(r.int_separator, (Kv_UCS4)'_');
    EXPECT_EQ(r.precision, 3);
    EXPECT_EQ(r.frac_separator, (Kv_UCS4)',');
    EXPECT_EQ(r.type_code, (Kv_UCS4)'e');

    // An underscore before type x groups by four digits, so the parser stores a separate marker in
    // place of '_'. The spec above, with type e, kept the plain character.
    KvObject *hex = KvUnicode_FromString("_x");
    ASSERT_EQ(_KvFormatSpec_Parse(one, hex, 0, 2, &r, 'd', '>'), 1);
    EXPECT_EQ(r.int_separator, (Kv_UCS4)KV_FORMAT_SEP_UNDERSCORE4);

    // Without an explicit fill, a 0 before the width acts as a flag: fill becomes '0', and a
    // default '>' turns into '=', which puts the zeros after the sign. The two parses differ only
    // in the defaults passed.
    KvObject *zero = KvUnicode_FromString("05");
    ASSERT_EQ(_KvFormatSpec_Parse(one, zero, 0, 2, &r, 's', '<'), 1);
    EXPECT_EQ(r.fill, (Kv_UCS4)'0');
    EXPECT_EQ(r.align, (Kv_UCS4)'<');  // a default left alignment stays
    ASSERT_EQ(_KvFormatSpec_Parse(one, zero, 0, 2, &r, 'd', '>'), 1);
    EXPECT_EQ(r.align, (Kv_UCS4)'=');
    Kv_DECREF(zero);
    Kv_DECREF(hex);
    Kv_DECREF(one);
    Kv_DECREF(spec);
}

// The entry points append after existing content and widen the writer when a fill needs it.
TEST(FormatSpec, AppendsToWriterSlice) {
    _KvUnicodeWriter w;
    _KvUnicodeWriter_Init(&w);
    ASSERT_EQ(_KvUnicodeWriter_WriteASCIIString(&w, "v=", 2), 0);
    // The slice bounds below count characters, not bytes: the euro sign is three bytes in UTF-8
    // but one position. Each end index is that of the closing brace, so the first spec runs from 2
    // up to, but not including, 6.
    KvObject *tmpl = KvUnicode_FromString("{:\xe2\x82\xac>7,}|{:.1%}|{:~^5}");
    KvObject *n = KvLong_FromLong(12345);
    KvObject *f = KvFloat_FromDouble(0.125);
    KvObject *s = KvUnicode_FromString("x");
    // 12345 grouped is 12,345, six characters, so width 7 leaves room for one euro sign. Until
    // here the writer held only ASCII, and this fill is what calls for wider storage.
    ASSERT_EQ(_KvLong_FormatSpecIntoWriter(&w, n, tmpl, 2, 6), 0) << kvtest::pendingMessage();
    ASSERT_EQ(_KvUnicodeWriter_WriteChar(&w, '|'), 0);
    ASSERT_EQ(_KvFloat_FormatSpecIntoWriter(&w, f, tmpl, 10, 13), 0) << kvtest::pendingMessage();
    ASSERT_EQ(_KvUnicodeWriter_WriteChar(&w, '|'), 0);
    ASSERT_EQ(_KvUnicode_FormatSpecIntoWriter(&w, s, tmpl, 17, 20), 0) << kvtest::pendingMessage();
    KvObject *r = _KvUnicodeWriter_Finish(&w);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(KvUnicode_AsUTF8(r), "v=\xe2\x82\xac" "12,345|12.5%|~~x~~");
    Kv_DECREF(r);

    Kv_DECREF(s);
    Kv_DECREF(f);
    Kv_DECREF(n);
    Kv_DECREF(tmpl);
}

TEST(FormatSpec, MethodRejectsNonStrSpec) {
    KvObject *n = KvLong_FromLong(1);
    // The int serves as both value and spec; the error must name the type of the second argument.
    KvObject *r = _KvLong_FormatMethod(n, n);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: __format__() argument must be str, not int");
    Kv_DECREF(n);
}

}  // namespace

namespace {

// int and float reach the engines through their __format__ methods.
TEST(FormatSpec, GenericFormatUsesFormatMethods) {
    // Each row owns a reference, made while the table is built and released at the end of its turn
    // in the loop.
    struct Case {
        KvObject *obj;
        const char *spec;
        const char *expected;
    } cases[] = {
        {KvLong_FromLong(1234567), "_", "1_234_567"},
        {KvFloat_FromDouble(2.5), "+08.2f", "+0002.50"},
        {Kv_NewRef(Kv_True), "", "True"},
        {Kv_NewRef(Kv_True), "03d", "001"},
    };
    for (const Case &c : cases) {
        ASSERT_NE(c.obj, nullptr);
        KvObject *spec = KvUnicode_FromString(c.spec);
        KvObject *r = KvObject_Format(c.obj, spec);
        EXPECT_EQ(kvtest::repr(r), std::string("'") + c.expected + "'") << c.spec;
        Kv_XDECREF(r);
        Kv_DECREF(spec);
        Kv_DECREF(c.obj);
    }
}

}  // namespace

namespace {

// Arguments shared by the template tables: positional (1, 2, [10, 20, 30], {1: 'one', 'x': 'ex',
// ':': 'colon'}, 2.5, 'hi') and keywords {name: 'kv', n: 42}.
class FieldFormat : public ::testing::Test {
protected:
    void SetUp() override {
        KvObject *list = KvList_New(3);
        // No release follows because the list takes over each new reference; the dict calls below
        // do not, so there the local references are dropped by hand.
        for (int i = 0; i < 3; ++i) KvList_SET_ITEM(list, i, KvLong_FromLong(10 * (i + 1)));
        KvObject *dict = KvDict_New();
        // An int key and str keys share one dict so that the tables can show how a bracketed key
        // is read: [1] looks up the int 1, [x] the str.
        KvObject *one = KvLong_FromLong(1), *oneText = KvUnicode_FromString("one");
        KvDict_SetItem(dict, one, oneText);
        Kv_DECREF(one);
        Kv_DECREF(oneText);
        setString(dict, "x", "ex");
        setString(dict, ":", "colon");
        KvObject *a = KvLong_FromLong(1), *b = KvLong_FromLong(2), *f = KvFloat_FromDouble(2.5),
                 *s = KvUnicode_FromString("hi");
        // The order fixes the field numbers in the templates, from 0 for a to 5 for s, so a new
        // item may only go at the end, and index 9 must stay out of range.
        args_ = KvTuple_Pack(6, a, b, list, dict, f, s);
        for (KvObject *o : {a, b, list, dict, f, s}) Kv_DECREF(o);
        kwargs_ = KvDict_New();
        setString(kwargs_, "name", "kv");
        KvObject *n = KvLong_FromLong(42);
        KvDict_SetItemString(kwargs_, "n", n);
        Kv_DECREF(n);
        ASSERT_NE(args_, nullptr);
    }
    void TearDown() override {
        Kv_XDECREF(args_);
        Kv_XDECREF(kwargs_);
    }
    static void setString(KvObject *d, const char *k, const char *v) {
        KvObject *vs = KvUnicode_FromString(v);
        KvDict_SetItemString(d, k, vs);
        Kv_DECREF(vs);
    }
    // mapOnly: format_map(kwargs) instead of format(*args, **kwargs).
    std::string run(const char *tmpl, bool mapOnly = false) {
        KvObject *t = KvUnicode_FromString(tmpl);
        // format_map gets no positional tuple at all, so a numbered or an empty field must fail
        // there, as the end of RejectsBadTemplates checks.
        KvObject *r = mapOnly ? _KvUnicode_FormatMapFields(t, kwargs_) : _KvUnicode_FormatFields(t, args_, kwargs_);
        Kv_DECREF(t);
        if (!r) return "<error: " + kvtest::pendingMessage() + ">";
        std::string out = KvUnicode_AsUTF8(r);
        Kv_DECREF(r);
        return out;
    }
    KvObject *args_ = nullptr;
    KvObject *kwargs_ = nullptr;
};

TEST_F(FieldFormat, ExpandsTemplates) {
    // Nested fields are expanded first and the result is then parsed as the spec. In "{n:{0}>5}"
    // the inner field yields 1, the spec becomes "1>5", and 42 is padded with ones to 11142. In
    // "{:{}}" argument 0 is the value 1 and argument 1 supplies the width 2.
    const struct {
        const char *tmpl;
        const char *expected;
    } cases[] = {
        {"{}{}", "12"},
        {"{0}{1}{0}", "121"},
        {"{}{name}{}", "1kv2"},
        {"{name}-{0}", "kv-1"},
        {"{2[1]}", "20"},            // sequence item
        {"{3[1]}", "one"},           // int key of a dict
        {"{3[x]}", "ex"},            // str key
        {"{3[:]}", "colon"},         // ':' inside brackets is part of the key
        {"{3[x]!s:^6}", "  ex  "},
        {"{4:.2f}|{4}", "2.50|2.5"},
        {"{4.real}", "2.5"},
        {"{5!r}", "'hi'"},
        {"{5!r:>6}", "  'hi'"},
        {"{!r}", "1"},
        {"{:{}}", " 1"},             // outer field takes number 0, the nested one number 1
        {"{0:{1}}", " 1"},
        {"{n:{0}>5}", "11142"},
        {"{n:,}", "42"},
        {"{{}}", "{}"},
        {"}}", "}"},
        {"a{{b", "a{b"},
        {"\xd9\xa0", "\xd9\xa0"},
        {"{\xd9\xa0}", "1"},         // Arabic-Indic zero is a field number
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.tmpl), c.expected) << c.tmpl;
    EXPECT_EQ(run("{name}:{n:03}", true), "kv:042");
}

// Several rows turn on what a brace belongs to. In "{0[1}" it is part of the unclosed key, so the
// field never ends; in "{!}" it is taken as the conversion character. "{0]}" is neither a number
// nor a number with an accessor, so the whole text 0] is looked up as a keyword.
TEST_F(FieldFormat, RejectsBadTemplates) {
    // A field may stand inside a spec, but not inside the spec of such a nested field: "{:{:{}}}"
    // is one level too deep.
    const struct {
        const char *tmpl;
        const char *message;
    } cases[] = {
        {"}", "ValueError: Single '}' encountered in format string"},
        {"a}b", "ValueError: Single '}' encountered in format string"},
        {"a{", "ValueError: Single '{' encountered in format string"},
        {"{0{}", "ValueError: unexpected '{' in field name"},
        {"{0!", "ValueError: end of string while looking for conversion specifier"},
        {"{0!rx}", "ValueError: expected ':' after conversion specifier"},
        {"{!}", "ValueError: unmatched '{' in format spec"},
        {"{0!r", "ValueError: unmatched '{' in format spec"},
        {"{0:", "ValueError: unmatched '{' in format spec"},
        {"{0", "ValueError: expected '}' before end of string"},
        {"{0[1}", "ValueError: expected '}' before end of string"},
        {"{0!x}", "ValueError: Unknown conversion specifier x"},
        {"{0!\x01}", "ValueError: Unknown conversion specifier \\x1"},
        {"{0}{}", "ValueError: cannot switch from manual field specification to automatic field numbering"},
        {"{}{0}", "ValueError: cannot switch from automatic field numbering to manual field specification"},
        {"{:{:{}}}", "ValueError: Max string recursion exceeded"},
        {"{99999999999999999999}", "ValueError: Too many decimal digits in format string"},
        {"{9}", "IndexError: Replacement index 9 out of range for positional args tuple"},
        {"{0.}", "ValueError: Empty attribute in format string"},
        {"{0[]}", "ValueError: Empty attribute in format string"},
        {"{2[1]x}", "ValueError: Only '.' or '[' may follow ']' in format field specifier"},
        {"{missing}", "KeyError: 'missing'"},
        {"{0]}", "KeyError: '0]'"},
        {"{4:d}", "ValueError: Unknown format code 'd' for object of type 'float'"},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.tmpl), std::string("<error: ") + c.message + ">") << c.tmpl;
    EXPECT_EQ(run("{0}", true), "<error: ValueError: Format string contains positional fields>");
    EXPECT_EQ(run("{}", true), "<error: ValueError: Format string contains positional fields>");
}

}  // namespace

namespace {

// Every allocation the engines make can fail: the call then reports MemoryError, never crashes.
TEST(FormatSpec, SurvivesEachFailedAllocation) {
    KvObject *n = KvLong_FromString("-12345678901234567890", nullptr, 10);
    KvObject *f = KvFloat_FromDouble(-1234.5);
    KvObject *s = KvUnicode_FromString("\xce\xb1\xce\xb2");
    KvObject *twelve = KvLong_FromLong(12);
    KvObject *args = KvTuple_Pack(4, n, f, s, twelve);
    KvObject *kwargs = KvDict_New();
    KvDict_SetItemString(kwargs, "k", s);
    KvObject *specs[] = {KvUnicode_FromString("\xe2\x82\xac^40,"), KvUnicode_FromString("+015_.3f"),
                         KvUnicode_FromString("*^10.1"),
                         KvUnicode_FromString("{k}:{0:>30_}{1:*^{3}}{2!r}")};
    for (int op = 0; op < 4; ++op) {
        int failures = 0;
        // Lets the first allocation fail, then the second, and so on, repeating the same call
        // until it makes fewer than i allocations and succeeds. The bound of 500 only keeps the
        // loop finite.
        for (int i = 1; i < 500; ++i) {
            KvObject *r;
            bool fired;
            {
                // Lives for the call alone: the block ends before the checks, whose own
                // allocations must not be made to fail. fired is read inside because the guard is
                // gone afterwards.
                kvtest::FailNthAllocation fail(i);
                r = op == 0   ? _KvLong_FormatMethod(n, specs[0])
                    : op == 1 ? _KvFloat_FormatMethod(f, specs[1])
                    : op == 2 ? _KvUnicode_FormatMethod(s, specs[2])
                              : _KvUnicode_FormatFields(specs[3], args, kwargs);
                fired = fail.fired();
            }
            if (!fired) {
                ASSERT_NE(r, nullptr) << op << " at " << i << ": " << kvtest::pendingMessage();
                Kv_DECREF(r);
                break;
            }
            EXPECT_EQ(r, nullptr) << op << " at " << i;
            EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << op << " at " << i;
            Kv_XDECREF(r);
            // A pending error left here would carry over into the next round and blur its result.
            KvErr_Clear();
            ++failures;
        }
        // Guards against an empty pass: had the hook never fired, the first round would have left
        // the loop with nothing tested.
        EXPECT_GE(failures, 1) << op;
    }
    for (KvObject *o : specs) Kv_DECREF(o);
    for (KvObject *o : {n, f, s, twelve, args, kwargs}) Kv_DECREF(o);
}

}  // namespace

namespace {

// Renders every item of an iterator by repr, joined with " ", or "<error: ...>" at the failing step.
std::string drain(KvObject *it) {
    // Takes over the caller's reference to it, which is released once the loop is done. Null means
    // that the iterator could not be created.
    if (!it) return "<error: " + kvtest::pendingMessage() + ">";
    std::string out;
    // KvIter_Next returns null both at the end and on an error; the check after the loop tells
    // them apart and puts the error text behind the items already produced.
    while (KvObject *item = KvIter_Next(it)) {
        if (!out.empty()) out += " ";
        out += kvtest::repr(item);
        Kv_DECREF(item);
    }
    Kv_DECREF(it);
    if (KvErr_Occurred()) out += (out.empty() ? "" : " ") + ("<error: " + kvtest::pendingMessage() + ">");
    return out;
}

// A tuple holds literal text, field name, spec and conversion. Text with no field after it has
// None in the last three places, while a field without a spec has an empty str there. Specs are
// passed on unexpanded, as {d} shows, and an escaped brace ends its chunk: "x}}y{}" gives 'x}' and
// then 'y'.
TEST(StringHelper, FormatterParserYieldsFieldTuples) {
    const struct {
        const char *tmpl;
        const char *expected;
    } cases[] = {
        {"a{0!r:>5}b", "('a', '0', '>5', 'r') ('b', None, None, None)"},
        {"{{", "('{', None, None, None)"},
        {"x}}y{}", "('x}', None, None, None) ('y', '', '', None)"},
        {"{a.b[c]:{d}}", "('', 'a.b[c]', '{d}', None)"},
        {"", ""},
        {"ab{", "<error: ValueError: Single '{' encountered in format string>"},
        {"a{0}b}", "('a', '0', '', None) <error: ValueError: Single '}' encountered in format string>"},
    };
    for (const auto &c : cases) {
        KvObject *t = KvUnicode_FromString(c.tmpl);
        EXPECT_EQ(drain(_KvString_FormatterParser(nullptr, t)), c.expected) << c.tmpl;
        Kv_DECREF(t);
    }
}

// The pair holds the first name and an iterator over the rest, where True marks an attribute and
// False an index. Text made of digits becomes an int, so in "0.x[1]" both 0 and 1 are numbers.
TEST(StringHelper, FieldNameSplitYieldsParts) {
    const struct {
        const char *name;
        const char *first;
        const char *rest;
    } cases[] = {
        {"0.x[1]", "0", "(True, 'x') (False, 1)"},
        {"name[key].attr", "'name'", "(False, 'key') (True, 'attr')"},
        {"", "''", ""},
        {"a.", "'a'", "<error: ValueError: Empty attribute in format string>"},
        {"a[1", "'a'", "<error: ValueError: Missing ']' in format string>"},
    };
    for (const auto &c : cases) {
        KvObject *n = KvUnicode_FromString(c.name);
        KvObject *pair = _KvString_FieldNameSplit(nullptr, n);
        // A malformed rest does not make the split itself fail: "a." and "a[1" still give a pair,
        // and their errors appear when the iterator is run.
        ASSERT_NE(pair, nullptr) << c.name << ": " << kvtest::pendingMessage();
        EXPECT_EQ(kvtest::repr(KvTuple_GetItem(pair, 0)), c.first) << c.name;
        // The tuple keeps its own reference to the iterator while drain() releases the one it is
        // given, so an extra one is made for it.
        EXPECT_EQ(drain(Kv_NewRef(KvTuple_GetItem(pair, 1))), c.rest) << c.name;
        Kv_DECREF(pair);
        Kv_DECREF(n);
    }
    KvObject *notStr = KvLong_FromLong(3);
    EXPECT_EQ(_KvString_FieldNameSplit(nullptr, notStr), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: expected str, got int");
    EXPECT_EQ(_KvString_FormatterParser(nullptr, notStr), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: expected str, got int");
    Kv_DECREF(notStr);
}

}  // namespace

namespace {

TEST(StringHelper, ModuleExposesBothFunctions) {
    // The init function returns a module definition, not a finished module, hence the cast below
    // and the two steps of creating the module and executing it.
    KvObject *def = KvInit__string();
    ASSERT_NE(def, nullptr);
    KvObject *spec = KvModule_New("spec");
    KvObject *name = KvUnicode_FromString("_string");
    KvObject_SetAttrString(spec, "name", name);
    Kv_DECREF(name);
    KvObject *mod = KvModule_FromDefAndSpec(reinterpret_cast<KvModuleDef *>(def), spec);
    Kv_DECREF(spec);
    ASSERT_NE(mod, nullptr) << kvtest::pendingMessage();
    ASSERT_EQ(KvModule_Exec(mod), 0);
    KvObject *parser = KvObject_GetAttrString(mod, "formatter_parser");
    KvObject *split = KvObject_GetAttrString(mod, "formatter_field_name_split");
    ASSERT_NE(parser, nullptr);
    ASSERT_NE(split, nullptr);
    // One string serves both functions: the parser splits it at the field, while the name splitter
    // finds no dot or bracket and returns it whole.
    KvObject *t = KvUnicode_FromString("<{x!s}>");
    EXPECT_EQ(drain(KvObject_CallOneArg(parser, t)), "('<', 'x', '', 's') ('>', None, None, None)");
    KvObject *pair = KvObject_CallOneArg(split, t);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(kvtest::repr(KvTuple_GetItem(pair, 0)), "'<{x!s}>'");
    Kv_DECREF(pair);
    Kv_DECREF(t);
    Kv_DECREF(split);
    Kv_DECREF(parser);
    Kv_DECREF(mod);
}

}  // namespace
