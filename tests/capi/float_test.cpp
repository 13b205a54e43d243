// tests/capi/float_test.cpp: floats: shortest repr, correctly rounded parsing, the
// formatting layouts, arithmetic rules, rounding, hex form and comparison with ints.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Kavrel.h"
#include "test_support.h"
#include "internal/floatobj.h"
#include "internal/freelist.h"
#include "internal/long.h"
#include "internal/state.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// repr of a new result, consuming it.
std::string reprOf(KvObject *o) {
    // The tables expect a failed call to read as "<error: Type: message>", so a NULL result is
    // legal here. That is why the release is the NULL-tolerant one, and it comes after the text
    // has been built from the live object.
    std::string s = repr(o);
    Kv_XDECREF(o);
    return s;
}

// Formats through KvOS_double_to_string and copies the text before freeing the buffer, which the
// caller owns. A NULL result becomes an "<error: ...>" string of the same shape as reprOf gives,
// so one string comparison covers both success and failure.
std::string fmt(double v, char code, int precision, int flags = 0) {
    char *s = KvOS_double_to_string(v, code, precision, flags, nullptr);
    if (!s) return "<error: " + pendingMessage() + ">";
    std::string r = s;
    KvMem_Free(s);
    return r;
}

// Overflow is reported through errno, so errno is cleared before the call; otherwise a leftover
// ERANGE would look like a result of this parse. The value is copied out straight after the call.
// The end pointer points into the given text, so it is valid only as long as that text.
double parse(const char *text, const char **endOut = nullptr, int *err = nullptr) {
    char *end;
    errno = 0;
    double v = _KvDtoa_StringToDouble(text, &end);
    if (err) *err = errno;
    if (endOut) *endOut = end;
    return v;
}

// Comparing bits instead of values tells -0.0 from 0.0, which == treats as equal. memcpy reads the
// representation without breaking the aliasing rules.
uint64_t bitsOf(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

// Base 0 takes the base from the text's prefix, so the plain digit strings used here read as
// decimal. The caller owns the result.
KvObject *lit(const char *text) { return KvLong_FromString(text, nullptr, 0); }

// The table pins where the layout switches to an exponent: 1e15 is still written out but 1e16 is
// not, and 0.0001 is but 1e-5 is not. The literal 9007199254740993.0 is 2^53 + 1, which no double
// holds; it is already 9007199254740992 before repr sees it.
TEST(FloatTest, ReprIsShortestRoundTrip) {
    struct {
        double v;
        const char *text;
    } cases[] = {
        {0.1, "0.1"},           {1e16, "1e+16"},         {1e15, "1000000000000000.0"},
        {1e-7, "1e-07"},        {0.0001, "0.0001"},      {1e-5, "1e-05"},
        {-0.0, "-0.0"},         {1.5, "1.5"},            {100.0, "100.0"},
        {0.1 + 0.2, "0.30000000000000004"},              {1.0 / 3, "0.3333333333333333"},
        {5e-324, "5e-324"},     {1.7976931348623157e308, "1.7976931348623157e+308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {HUGE_VAL, "inf"},      {-HUGE_VAL, "-inf"},     {NAN, "nan"},
        {123456789012345678.0, "1.2345678901234568e+17"}, {9007199254740993.0, "9007199254740992.0"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(reprOf(KvFloat_FromDouble(c.v)), c.text);
    }
}

TEST(FloatTest, ReprReadsBackExactlyOverManyValues) {
    // A deterministic walk over bit patterns: every repr must parse to the same bits.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    // The xorshift steps map a nonzero state to another nonzero state, so the walk never gets
    // stuck at 0. With the fixed start value a failure repeats on every run.
    for (int i = 0; i < 3000; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        double d;
        std::memcpy(&d, &x, 8);
        // Infinities and NaNs cannot make this round trip: the parser behind parse() consumes
        // nothing of "inf", and the text "nan" does not carry the payload bits.
        if (!std::isfinite(d)) continue;
        // Code 'r' picks the number of digits itself and must be given precision 0; FormatLayouts
        // shows that 3 is refused.
        char *s = KvOS_double_to_string(d, 'r', 0, KV_DBLFMT_ADD_DOT_0, nullptr);
        ASSERT_NE(s, nullptr);
        double back = parse(s);
        EXPECT_EQ(bitsOf(back), bitsOf(d)) << s;
        KvMem_Free(s);
    }
}

// Doubles near 2^53 are 2 apart, so 9007199254740993 lies midway between ...992 and ...994 and
// goes to the even significand, ...992. With a single 1 far behind the point the value is above
// the midpoint and must give ...994, so the parser may not ignore distant digits. The 309-digit
// case sits just under the midpoint between the largest double and 2^1024 and must therefore stay
// finite.
TEST(FloatTest, ParsingRoundsCorrectlyOnHardCases) {
    struct {
        const char *text;
        double expected;
    } cases[] = {
        {"0.1", 0.1},
        {"1e23", 1e23},
        {"2.2250738585072011e-308", 2.225073858507201e-308},
        {"9007199254740993", 9007199254740992.0},  // tie -> even
        {"9007199254740995", 9007199254740996.0},  // tie -> even (up)
        {"9007199254740993.0000000000000000000000000000000000000000000000000001", 9007199254740994.0},
        {"4.9406564584124654e-324", 5e-324},
        {"2.4703282292062327e-324", 0.0},          // exactly half the smallest subnormal rounds to even 0
        {"2.4703282292062328e-324", 5e-324},
        {"7.4109846876186982e-324", 1e-323},       // halfway between 1 and 2 units -> 2 (even)
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497791.9999999", 1.7976931348623157e308},
        {"0.000000000000000000000000000000000000000000001e-280", 0.0},
        {"123456789e-5", 1234.56789},
        {"1.", 1.0},
        {".5", 0.5},
        {"-0", -0.0},
    };
    for (auto &c : cases) {
        double v = parse(c.text);
        // A value comparison would let "-0" pass as plain 0.0, and the bit comparison does not.
        EXPECT_EQ(bitsOf(v), bitsOf(c.expected)) << c.text;
    }
    int err;
    // The two range failures are reported differently: overflow gives infinity with ERANGE, while
    // underflow gives a zero of the right sign and leaves errno at 0.
    EXPECT_TRUE(std::isinf(parse("1e400", nullptr, &err)));
    EXPECT_EQ(err, ERANGE);
    EXPECT_EQ(bitsOf(parse("-1e-400", nullptr, &err)), bitsOf(-0.0));
    EXPECT_EQ(err, 0);
    // 2^1024 - 2^970 is the first value that rounds to infinity.
    EXPECT_TRUE(std::isinf(parse("1.7976931348623159e308", nullptr, &err)));
    EXPECT_EQ(err, ERANGE);
}

// An exponent counts only if a digit follows it, so "1e+" ends after the "1", and "1.e" ends after
// the point. A text with no digit at all consumes nothing. Leading spaces, underscores and "inf"
// are not part of this grammar; the layers tested further down accept them.
TEST(FloatTest, ParserStopsWhereTheGrammarEnds) {
    struct {
        const char *text;
        size_t used;
    } cases[] = {{"1e", 1}, {"1e+", 1}, {"1.e", 2}, {".", 0}, {"-", 0}, {"0.", 2},
                 {".0", 2}, {"1e5x", 3}, {" 1", 0}, {"1_0", 1}, {"inf", 0}};
    for (auto &c : cases) {
        const char *end;
        parse(c.text, &end);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
    }
    const char *end;
    // The exponent does not fit in a 32-bit int. It has to saturate, because a wrapped value could
    // turn a huge number into a small or negative power.
    EXPECT_EQ(parse("1e999999999999", &end), HUGE_VAL);
}

TEST(FloatTest, DigitModes) {
    struct {
        double v;
        int mode, n;
        const char *digits;
        int decpt;
    } cases[] = {
        {0.1, 0, 0, "1", 0},      {1e22, 0, 0, "1", 23},   {5e-324, 0, 0, "5", -323},
        {0.5, 3, 0, "", 0},       {1.5, 3, 0, "2", 1},     {2.675, 3, 2, "267", 1},
        {1234.5, 2, 4, "1234", 4}, {1235.5, 2, 4, "1236", 4}, {9.99, 2, 2, "1", 2},
        {3.14159, 2, 0, "3", 1},  {0.0, 0, 0, "0", 1},     {0.001, 3, 1, "", -1},
    };
    for (auto &c : cases) {
        int decpt, sign;
        char *end;
        char *d = _KvDtoa_DoubleToDigits(c.v, c.mode, c.n, &decpt, &sign, &end);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d, c.digits) << c.v << " mode " << c.mode << " n " << c.n;
        EXPECT_EQ(decpt, c.decpt) << c.v << " mode " << c.mode << " n " << c.n;
        // The digit string goes back through its own release function, unlike the KvMem_Free used
        // for formatted text.
        _KvDtoa_FreeDigits(d);
    }
}

TEST(FloatTest, FormatLayouts) {
    EXPECT_EQ(fmt(1.5, 'f', 0), "2");
    EXPECT_EQ(fmt(1.5, 'f', 0, KV_DBLFMT_ALT), "2.");
    // The sign is judged after rounding: -0.001 to two places is a zero, and only the flag removes
    // its minus. The next check shows the sign kept without the flag.
    EXPECT_EQ(fmt(-0.001, 'f', 2, KV_DBLFMT_NO_NEG_0), "0.00");
    EXPECT_EQ(fmt(-0.001, 'f', 2), "-0.00");
    // 1234.5 is exact, so cutting it to 1.234 or 1.235 is a true tie, and the even last digit
    // wins.
    EXPECT_EQ(fmt(1234.5, 'e', 3), "1.234e+03");
    EXPECT_EQ(fmt(0.000123, 'e', 2), "1.23e-04");
    // For 'g', precision 0 counts as one significant digit.
    EXPECT_EQ(fmt(3.14159, 'g', 0), "3");
    EXPECT_EQ(fmt(1e-5, 'g', 6), "1e-05");
    EXPECT_EQ(fmt(123456789.0, 'g', 6), "1.23457e+08");
    EXPECT_EQ(fmt(100.0, 'g', 6), "100");
    EXPECT_EQ(fmt(HUGE_VAL, 'G', 6), "INF");
    // A NaN prints without its sign, unlike an infinity.
    EXPECT_EQ(fmt(-NAN, 'g', 6), "nan");
    EXPECT_EQ(fmt(2.0, 'f', 3, KV_DBLFMT_SIGN), "+2.000");
    // 1e300 has 301 digits before the point, and 'f' must write them all without switching to an
    // exponent.
    EXPECT_EQ(fmt(1e300, 'f', 0).size(), 301u);
    EXPECT_EQ(fmt(1.0, 'f', 2147482624), "<error: ValueError: precision too big>");
    EXPECT_EQ(fmt(1.0, 'r', 3).rfind("<error: SystemError", 0), 0u);
}

TEST(FloatTest, StringToDoubleFrontEnd) {
    const char *ok[] = {"nan", "-NaN", "+inf", "-Infinity", "iNfInItY"};
    for (const char *t : ok) {
        double v = KvOS_string_to_double(t, nullptr, nullptr);
        // -1.0 is the error return but also a possible value, so it signals failure only together
        // with a pending exception.
        EXPECT_FALSE(v == -1.0 && KvErr_Occurred()) << t << pendingMessage();
    }
    char *end;
    // With an end pointer a partial read succeeds: "inf" is taken because "infinit" is not the
    // full word, and the end is left at "init". The loop below passes no end pointer, so the same
    // text is an error there.
    EXPECT_EQ(KvOS_string_to_double("infinit", &end, nullptr), HUGE_VAL);
    EXPECT_STREQ(end, "init");
    for (const char *t : {"infinit", "nanx", " 1", ""}) {
        EXPECT_EQ(KvOS_string_to_double(t, nullptr, nullptr), -1.0);
        EXPECT_EQ(pendingMessage(), std::string("ValueError: could not convert string to float: '") + t + "'");
    }
    // The third argument decides what overflow does: an exception type is raised, while nullptr
    // yields infinity without an error. Underflow to 0.0 is not an error in either case.
    EXPECT_EQ(KvOS_string_to_double("1e500", nullptr, KvExc_OverflowError), -1.0);
    EXPECT_EQ(pendingMessage(), "OverflowError: value too large to convert to float: '1e500'");
    EXPECT_EQ(KvOS_string_to_double("1e500", nullptr, nullptr), HUGE_VAL);
    EXPECT_EQ(KvOS_string_to_double("1e-500", nullptr, KvExc_OverflowError), 0.0);
    // This covers the two calls just above, and it can hold only because reading the earlier
    // messages also cleared those exceptions.
    EXPECT_FALSE(KvErr_Occurred());
}

// Surrounding whitespace is ignored, and an underscore is legal only between two digits: "1_000.5"
// passes, but "1_e5" and "1._5" fail because one neighbour is not a digit. The error quotes the
// text as it was given, so the three spaces appear in it. Overflow gives inf here instead of an
// exception.
TEST(FloatTest, FromStringStripsSpacesAndUnderscores) {
    struct {
        const char *text;
        const char *result;
    } cases[] = {
        {" 12_3.5\n", "123.5"},
        {"1e500", "inf"},
        {"-nan", "nan"},
        {"1_000.5", "1000.5"},
        {"", "<error: ValueError: could not convert string to float: ''>"},
        {"   ", "<error: ValueError: could not convert string to float: '   '>"},
        {"1__0", "<error: ValueError: could not convert string to float: '1__0'>"},
        {"_1", "<error: ValueError: could not convert string to float: '_1'>"},
        {"1_", "<error: ValueError: could not convert string to float: '1_'>"},
        {"1_e5", "<error: ValueError: could not convert string to float: '1_e5'>"},
        {"1._5", "<error: ValueError: could not convert string to float: '1._5'>"},
        {"1.5x", "<error: ValueError: could not convert string to float: '1.5x'>"},
    };
    for (auto &c : cases) {
        KvObject *s = KvUnicode_FromString(c.text);
        EXPECT_EQ(reprOf(KvFloat_FromString(s)), c.result) << c.text;
        Kv_DECREF(s);
    }
}

// Calls a binary number slot through the abstract protocol and returns the repr.
std::string binop(KvObject *(*op)(KvObject *, KvObject *), double a, double b) {
    // The operands stay owned by this function whether the operation succeeds or fails; reprOf
    // consumes only the result.
    KvObject *x = KvFloat_FromDouble(a), *y = KvFloat_FromDouble(b);
    std::string r = reprOf(op(x, y));
    Kv_DECREF(x);
    Kv_DECREF(y);
    return r;
}

// The remainder takes the sign of the divisor and the quotient is floored to match: 7 = (-3) *
// (-3) + (-2). A zero remainder takes the divisor's sign too, which is why 0.0 % -1.0 is -0.0.
TEST(FloatTest, DivisionAndRemainderSigns) {
    EXPECT_EQ(binop(KvNumber_Remainder, 7.0, -3.0), "-2.0");
    EXPECT_EQ(binop(KvNumber_Remainder, -7.0, 3.0), "2.0");
    EXPECT_EQ(binop(KvNumber_Remainder, 0.0, -1.0), "-0.0");
    EXPECT_EQ(binop(KvNumber_Remainder, 6.0, 3.0), "0.0");
    EXPECT_EQ(binop(KvNumber_Divmod, 7.0, -3.0), "(-3.0, -2.0)");
    EXPECT_EQ(binop(KvNumber_FloorDivide, -0.0, 1.0), "-0.0");
    EXPECT_EQ(binop(KvNumber_FloorDivide, 1.0, 0.0), "<error: ZeroDivisionError: division by zero>");
    EXPECT_EQ(binop(KvNumber_Remainder, 1.0, 0.0), "<error: ZeroDivisionError: division by zero>");
    EXPECT_EQ(binop(KvNumber_TrueDivide, 1.0, 4.0), "0.25");
}

// Calls the float slot directly, with None standing for the missing third argument.
std::string power(double a, double b) {
    KvObject *x = KvFloat_FromDouble(a), *y = KvFloat_FromDouble(b);
    std::string r = reprOf(_KvFloat_Power(x, y, Kv_None));
    Kv_DECREF(x);
    Kv_DECREF(y);
    return r;
}

TEST(FloatTest, PowerSpecialCases) {
    EXPECT_EQ(power(0.0, -1.0), "<error: ZeroDivisionError: zero to a negative power>");
    EXPECT_EQ(power(-2.0, 3.0), "-8.0");
    // An exponent of 0 or a base of 1 gives 1.0 even when the other operand is NaN.
    EXPECT_EQ(power(NAN, 0.0), "1.0");
    EXPECT_EQ(power(1.0, NAN), "1.0");
    EXPECT_EQ(power(-1.0, HUGE_VAL), "1.0");
    EXPECT_EQ(power(0.5, HUGE_VAL), "0.0");
    EXPECT_EQ(power(-0.0, 3.0), "-0.0");
    EXPECT_EQ(power(-HUGE_VAL, 3.0), "-inf");
    // An odd integer exponent keeps the base's sign, so the result is a negative zero and not just
    // 0.0.
    EXPECT_EQ(power(-HUGE_VAL, -3.0), "-0.0");
    // Only the exception type is checked. Overflow raises, whereas the underflow in the next check
    // quietly gives 0.0.
    EXPECT_EQ(power(10.0, 400.0).rfind("<error: OverflowError", 0), 0u);
    EXPECT_EQ(power(10.0, -400.0), "0.0");
    KvObject *x = KvFloat_FromDouble(2.0);
    EXPECT_EQ(reprOf(_KvFloat_Power(x, x, x)),
              "<error: TypeError: pow() 3rd argument not allowed unless all arguments are integers>");
    Kv_DECREF(x);
}

TEST(FloatTest, MixedOperandsWithInts) {
    KvObject *one = KvFloat_FromDouble(1.0), *three = KvLong_FromLong(3), *big = lit("10" "0000000000" "0000000000");
    KvObject *huge = KvNumber_Power(KvLong_FromLong(10), KvLong_FromLong(400), Kv_None);
    EXPECT_EQ(reprOf(KvNumber_Add(one, Kv_True)), "2.0");
    EXPECT_EQ(reprOf(KvNumber_Multiply(three, one)), "3.0");
    // 10^400 is far above the largest double, about 1.8e308. The conversion must raise and not
    // turn into infinity.
    EXPECT_EQ(reprOf(KvNumber_Add(one, huge)), "<error: OverflowError: int too large to convert to float>");
    KvObject *s = KvUnicode_FromString("x");
    // The slot is called directly to see NotImplemented itself. It is a result and not an
    // exception, and this call hands over a reference that must be released.
    KvObject *r = _KvFloat_Add(one, s);
    EXPECT_EQ(r, Kv_NotImplemented);
    Kv_XDECREF(r);
    Kv_DECREF(s);
    Kv_DECREF(one);
    Kv_DECREF(three);
    Kv_DECREF(big);
    Kv_DECREF(huge);
}

std::string roundOf(double x, KvObject *nd) {
    std::string r = reprOf(_KvFloat_Round(x, nd));
    return r;
}

TEST(FloatTest, Rounding) {
    // With None the result is an int, with halves going to the even neighbour. An int has no
    // negative zero, so -0.5 gives plain "0".
    EXPECT_EQ(roundOf(2.5, Kv_None), "2");
    EXPECT_EQ(roundOf(3.5, Kv_None), "4");
    EXPECT_EQ(roundOf(-0.5, Kv_None), "0");
    EXPECT_EQ(roundOf(HUGE_VAL, Kv_None).rfind("<error: OverflowError", 0), 0u);
    // With a digit count the result stays a float. 2.675 is stored slightly below its decimal text
    // and so gives 2.67, while 0.125 and 0.375 are exact ties that go to the even digit, 0.12 and
    // 0.38. For -301 digits the unit is 1e301, and 1e300 is less than half of it, so the result is
    // zero. 1.7e308 would round to 2e308, which is out of range.
    struct {
        double x;
        long nd;
        const char *r;
    } cases[] = {{2.675, 2, "2.67"}, {1e300, -301, "0.0"}, {-1e300, -310, "-0.0"}, {1.5, 400, "1.5"},
                 {1.7e308, -308, "<error: OverflowError: rounded value too large to represent>"},
                 {1234.5678, -2, "1200.0"}, {0.125, 2, "0.12"}, {0.375, 2, "0.38"}};
    for (auto &c : cases) {
        KvObject *nd = KvLong_FromLong(static_cast<Kv_long>(c.nd));
        EXPECT_EQ(roundOf(c.x, nd), c.r) << c.x << " " << c.nd;
        Kv_DECREF(nd);
    }
}

std::string hexOf(double v) {
    KvObject *f = KvFloat_FromDouble(v);
    KvObject *h = _KvFloat_Hex(f);
    Kv_DECREF(f);
    if (!h) return "<error: " + pendingMessage() + ">";
    // The text is copied before h is released, because the UTF-8 buffer belongs to the string
    // object. No repr is involved, so the expected values carry no quotes.
    std::string s = KvUnicode_AsUTF8(h);
    Kv_DECREF(h);
    return s;
}

std::string fromHex(const char *text) {
    KvObject *s = KvUnicode_FromString(text);
    std::string r = reprOf(_KvFloat_FromHex(reinterpret_cast<KvObject *>(&KvFloat_Type), s));
    Kv_DECREF(s);
    return r;
}

TEST(FloatTest, HexadecimalFormBothWays) {
    EXPECT_EQ(hexOf(1.0), "0x1.0000000000000p+0");
    EXPECT_EQ(hexOf(-0.1), "-0x1.999999999999ap-4");
    // Subnormals are written with a leading 0 and the fixed exponent -1022: the last of 13 hex
    // digits is worth 2^-52, and 2^-52 * 2^-1022 is 2^-1074, the smallest double.
    EXPECT_EQ(hexOf(5e-324), "0x0.0000000000001p-1022");
    EXPECT_EQ(hexOf(-0.0), "-0x0.0p+0");
    EXPECT_EQ(hexOf(-HUGE_VAL), "-inf");
    const char *invalid = "<error: ValueError: invalid hexadecimal floating-point string>";
    const char *tooLarge = "<error: OverflowError: hexadecimal value too large to represent as a float>";
    // Ties go to even here as well. 0x1p-1075 is half the smallest subnormal and becomes 0, and
    // 0x3p-1075 is one and a half of them and becomes two, 1e-323. 0x1.fffffffffffff8p1023 is
    // midway between the largest double and 2^1024, so it rounds up and overflows. The prefix is
    // optional and its case is free.
    struct {
        const char *text;
        const char *r;
    } cases[] = {{"  0x1.8p1 ", "3.0"}, {"1.8p1", "3.0"}, {"-0x0p0", "-0.0"}, {"0x.8", "0.5"},
                 {"-inf", "-inf"}, {"0x1p-1075", "0.0"}, {"0x3p-1075", "1e-323"}, {"0x1p1024", tooLarge},
                 {"0x1.fffffffffffff8p1023", tooLarge}, {"0x1p", invalid}, {"", invalid},
                 {"0x1.fffffffffffffp1023", "1.7976931348623157e+308"}, {"0X10P-4", "1.0"}};
    for (auto &c : cases) EXPECT_EQ(fromHex(c.text), c.r) << c.text;
}

// The digit cap counts every hexadecimal digit, leading zeros and fraction digits included, and a text
// with exactly the capped number of digits is already refused.
/// fromhex of "0x" and `digits` hexadecimal digits, all 0 but the last, `last`, with a point
/// after the first `point` of them when `point` is not negative. The text is written straight
/// into the string object: at the digit cap it is a quarter of a gigabyte, and every copy of
/// it more costs seconds on a loaded machine.
std::string fromLongHex(Kv_ssize_t digits, Kv_ssize_t point, char last) {
    // The length covers the prefix, the digits and the optional point. For 4 digits, point 1 and
    // last '1' it is 7, and the text becomes "0x0.001".
    Kv_ssize_t length = 2 + digits + (point >= 0 ? 1 : 0);
    // A maximum character of 127 gives one byte per character, which is what allows the buffer to
    // be filled as plain chars below.
    KvObject *s = KvUnicode_New(length, 127);
    if (!s) return "<error: " + pendingMessage() + ">";
    char *text = static_cast<char *>(KvUnicode_DATA(s));
    std::memcpy(text, "0x", 2);
    // Everything after the prefix is filled with zeros first, then the point and the last digit
    // overwrite their places. The point must be smaller than the digit count, or both would fall
    // on the same position and the point would be lost.
    std::memset(text + 2, '0', static_cast<size_t>(length - 2));
    if (point >= 0) text[2 + point] = '.';
    text[length - 1] = last;
    std::string r = reprOf(_KvFloat_FromHex(reinterpret_cast<KvObject *>(&KvFloat_Type), s));
    Kv_DECREF(s);
    return r;
}

TEST(FloatTest, HexadecimalDigitCap) {
    const Kv_ssize_t cap = 268435188;
    const char *tooLong = "<error: ValueError: hexadecimal string too long to convert>";
    // One digit below the cap the text is still converted, and the leading zeros do not change the
    // value.
    EXPECT_EQ(fromLongHex(cap - 1, -1, '1'), "1.0");
    EXPECT_EQ(fromLongHex(cap, -1, '1'), tooLong);
    EXPECT_EQ(fromLongHex(cap, 1000, '0'), tooLong);   // the fraction's digits count too
}

// The ratio is in lowest terms with a positive denominator, so the sign sits on the numerator:
// -2.5 is (-5, 2).
TEST(FloatTest, IntegerRatio) {
    struct {
        double v;
        const char *r;
    } cases[] = {{0.75, "(3, 4)"}, {-2.5, "(-5, 2)"}, {0.0, "(0, 1)"},
                 {HUGE_VAL, "<error: OverflowError: cannot convert Infinity to integer ratio>"},
                 {NAN, "<error: ValueError: cannot convert NaN to integer ratio>"}};
    for (auto &c : cases) {
        KvObject *f = KvFloat_FromDouble(c.v);
        EXPECT_EQ(reprOf(_KvFloat_AsIntegerRatio(f)), c.r);
        Kv_DECREF(f);
    }
    KvObject *f = KvFloat_FromDouble(1e300);
    KvObject *ratio = _KvFloat_AsIntegerRatio(f);
    ASSERT_NE(ratio, nullptr);
    // The tuple item is a borrowed reference, so this uses repr and not reprOf, which would
    // release it. Doubles this large are whole numbers, hence the denominator 1.
    EXPECT_EQ(repr(KvTuple_GET_ITEM(ratio, 1)), "1");
    Kv_DECREF(ratio);
    Kv_DECREF(f);
}

// The comparison returns 1 or 0, and -1 on an error. The tests compare with the exact number so
// that an error cannot pass as true.
int cmp(double f, KvObject *i, int op) {
    KvObject *x = KvFloat_FromDouble(f);
    int r = KvObject_RichCompareBool(x, i, op);
    Kv_DECREF(x);
    return r;
}

// Converting the int to a double first would give wrong answers: 2^53 + 1 would round to 2^53 and
// compare equal, and 10^400 would not convert at all. Such pairs have to be ordered without that
// conversion and without raising.
TEST(FloatTest, ComparisonWithIntsIsExact) {
    KvObject *one = KvLong_FromLong(1);
    KvObject *p53plus1 = lit("9007199254740993");
    KvObject *big = KvNumber_Power(KvLong_FromLong(10), KvLong_FromLong(400), Kv_None);
    KvObject *negBig = KvNumber_Negative(big);
    KvObject *p49 = lit("562949953421312");
    KvObject *p49plus1 = lit("562949953421313");
    EXPECT_EQ(cmp(1.0, one, KvCmp_EQUAL), 1);
    EXPECT_EQ(cmp(9007199254740992.0, p53plus1, KvCmp_EQUAL), 0);
    EXPECT_EQ(cmp(9007199254740992.0, p53plus1, KvCmp_LESS), 1);
    EXPECT_EQ(cmp(1e308, big, KvCmp_LESS), 1);
    EXPECT_EQ(cmp(-1e308, negBig, KvCmp_GREATER), 1);
    EXPECT_EQ(cmp(0.5, one, KvCmp_LESS), 1);
    EXPECT_EQ(cmp(HUGE_VAL, big, KvCmp_GREATER), 1);
    // The loop relies on the comparison codes being consecutive. With a NaN, "not equal" is the
    // one comparison that holds.
    for (int op = KvCmp_LESS; op <= KvCmp_GREATER_EQUAL; op++) {
        EXPECT_EQ(cmp(NAN, one, op), op == KvCmp_NOT_EQUAL) << op;
    }
    // 562949953421312 is 2^49, where a double still has bits left for the .5. The whole parts are
    // equal, so the fraction must decide the order.
    EXPECT_EQ(cmp(562949953421312.5, p49, KvCmp_GREATER), 1);
    EXPECT_EQ(cmp(562949953421312.5, p49plus1, KvCmp_LESS), 1);
    EXPECT_EQ(cmp(562949953421312.5, p49, KvCmp_EQUAL), 0);
    EXPECT_EQ(cmp(562949953421312.5, p49plus1, KvCmp_EQUAL), 0);
    KvObject *negP49 = KvNumber_Negative(p49);
    // Below zero the fraction works the other way: dropping it gives the same int, but the float
    // is the smaller of the two.
    EXPECT_EQ(cmp(-562949953421312.5, negP49, KvCmp_LESS), 1);
    for (KvObject *o : {one, p53plus1, big, negBig, p49, p49plus1, negP49}) Kv_DECREF(o);
}

TEST(FloatTest, HashMatchesInts) {
    KvObject *f = KvFloat_FromDouble(1.0), *one = KvLong_FromLong(1);
    // 1.0 == 1, so both must hash alike to be the same dictionary key.
    EXPECT_EQ(KvObject_Hash(f), KvObject_Hash(one));
    Kv_DECREF(f);
    f = KvFloat_FromDouble(-1.0);
    // -1 is the hash function's error return, so a value that would hash to it gets -2.
    EXPECT_EQ(KvObject_Hash(f), -2);
    Kv_DECREF(f);
    f = KvFloat_FromDouble(HUGE_VAL);
    EXPECT_EQ(KvObject_Hash(f), 314159);
    Kv_DECREF(f);
    Kv_DECREF(one);
}

TEST(FloatTest, AsDoubleAndConstruction) {
    KvObject *seven = KvLong_FromLong(7);
    EXPECT_EQ(KvFloat_AsDouble(seven), 7.0);
    KvObject *s = KvUnicode_FromString("x");
    EXPECT_EQ(KvFloat_AsDouble(s), -1.0);
    EXPECT_EQ(pendingMessage(), "TypeError: must be real number, not str");
    // A null argument has to come back as an ordinary TypeError, with the same -1.0 error return
    // as a wrong type.
    EXPECT_EQ(KvFloat_AsDouble(nullptr), -1.0);
    EXPECT_EQ(pendingMessage(), "TypeError: bad argument type for built-in operation");
    KvObject *type = reinterpret_cast<KvObject *>(&KvFloat_Type);
    EXPECT_EQ(reprOf(KvObject_CallNoArgs(type)), "0.0");
    EXPECT_EQ(reprOf(KvObject_CallOneArg(type, seven)), "7.0");
    KvObject *text = KvUnicode_FromString(" 2.5 ");
    EXPECT_EQ(reprOf(KvObject_CallOneArg(type, text)), "2.5");
    KvObject *list = KvList_New(0);
    EXPECT_EQ(reprOf(KvObject_CallOneArg(type, list)),
              "<error: TypeError: float() argument must be a string or a real number, not 'list'>");
    // The array only borrows its entries, so seven is released once below although it is passed
    // twice.
    KvObject *args[2] = {seven, seven};
    EXPECT_EQ(reprOf(KvObject_Vectorcall(type, args, 2, nullptr)),
              "<error: TypeError: float expected at most 1 argument, got 2>");
    for (KvObject *o : {seven, s, text, list}) Kv_DECREF(o);
}

TEST(FloatTest, FreeListKeepsAtMostAHundred) {
    KvFreeList *fl = &_KvInterpreterState_GET()->freelists.floats;
    constexpr int kCount = 1000;
    KvObject *objs[kCount];
    // All the objects must be alive at once before the first is released. If each were freed
    // before the next was made, the list would keep handing out the same entry and never reach its
    // limit. Of the 1000 releases, those beyond the limit leave the count at 100.
    for (auto &o : objs) o = KvFloat_FromDouble(1.25);
    for (auto &o : objs) Kv_DECREF(o);
    EXPECT_EQ(fl->count, 100);
}

}  // namespace

namespace {

TEST(FloatTest, InfoRecords) {
    KvObject *info = KvFloat_GetInfo();
    ASSERT_NE(info, nullptr) << pendingMessage();
    // The records are read by position, so this also fixes the field order. Items are borrowed and
    // go through repr alone, while the attribute fetched below is an owned reference and is
    // released. Index 8 is 2^-52, the gap between 1.0 and the next double.
    EXPECT_EQ(repr(KvStructSequence_GetItem(info, 0)), "1.7976931348623157e+308");
    EXPECT_EQ(repr(KvStructSequence_GetItem(info, 3)), "2.2250738585072014e-308");
    EXPECT_EQ(repr(KvStructSequence_GetItem(info, 8)), "2.220446049250313e-16");
    EXPECT_EQ(repr(KvStructSequence_GetItem(info, 10)), "1");
    KvObject *mant = KvObject_GetAttrString(info, "mant_dig");
    EXPECT_EQ(repr(mant), "53");
    Kv_XDECREF(mant);
    Kv_DECREF(info);
    info = KvLong_GetInfo();
    ASSERT_NE(info, nullptr) << pendingMessage();
    EXPECT_EQ(repr(info), "sys.int_info(bits_per_digit=30, sizeof_digit=4, default_max_str_digits=4300, "
                          "str_digits_check_threshold=640)");
    Kv_DECREF(info);
}

}  // namespace

namespace {

// Looks the method up as an attribute, so it also serves class methods when self is the type. A
// null arg means a call without arguments, and a failed lookup gives the same "<error: ...>" text
// as a failed call.
std::string callMethod(KvObject *self, const char *name, KvObject *arg = nullptr) {
    KvObject *m = KvObject_GetAttrString(self, name);
    if (!m) return "<error: " + pendingMessage() + ">";
    KvObject *r = arg ? KvObject_CallOneArg(m, arg) : KvObject_CallNoArgs(m);
    Kv_DECREF(m);
    return reprOf(r);
}

TEST(FloatTest, MethodsThroughAttributes) {
    KvObject *cls = reinterpret_cast<KvObject *>(&KvFloat_Type);
    KvObject *f25 = KvFloat_FromDouble(2.5), *f2 = KvFloat_FromDouble(2.0), *inf = KvFloat_FromDouble(HUGE_VAL);
    EXPECT_EQ(callMethod(f25, "is_integer"), "False");
    EXPECT_EQ(callMethod(f2, "is_integer"), "True");
    EXPECT_EQ(callMethod(inf, "is_integer"), "False");
    EXPECT_EQ(callMethod(f25, "__trunc__"), "2");
    EXPECT_EQ(callMethod(f25, "__floor__"), "2");
    EXPECT_EQ(callMethod(f25, "__ceil__"), "3");
    EXPECT_EQ(callMethod(f25, "__round__"), "2");
    EXPECT_EQ(callMethod(f25, "as_integer_ratio"), "(5, 2)");
    EXPECT_EQ(callMethod(f25, "hex"), "'0x1.4000000000000p+1'");
    EXPECT_EQ(callMethod(f25, "conjugate"), "2.5");
    KvObject *real = KvObject_GetAttrString(f25, "real");
    // The attribute must be the very same object and not an equal copy, so pointers are compared.
    EXPECT_EQ(real, f25);
    Kv_XDECREF(real);
    EXPECT_EQ(reprOf(KvObject_GetAttrString(f25, "imag")), "0.0");
    KvObject *dbl = KvUnicode_FromString("double"), *other = KvUnicode_FromString("int");
    // The expected text holds only on a little-endian machine.
    EXPECT_EQ(callMethod(cls, "__getformat__", dbl), "'IEEE, little-endian'");
    EXPECT_EQ(callMethod(cls, "__getformat__", other),
              "<error: ValueError: __getformat__() argument 1 must be 'double' or 'float'>");
    // Unlike calling the type, which parses strings, from_number accepts only numbers.
    EXPECT_EQ(callMethod(cls, "from_number", dbl), "<error: TypeError: must be real number, not str>");
    KvObject *seven = KvLong_FromLong(7);
    EXPECT_EQ(callMethod(cls, "from_number", seven), "7.0");
    KvObject *hexText = KvUnicode_FromString("0x1.8p1");
    EXPECT_EQ(callMethod(cls, "fromhex", hexText), "3.0");
    for (KvObject *o : {f25, f2, inf, dbl, other, seven, hexText}) Kv_DECREF(o);
}

}  // namespace

namespace {

// The C library's strtod and printf are correctly rounded on this platform: use them as
// an independent oracle over many random decimal texts and doubles.
TEST(FloatTest, AgreesWithTheCLibraryOnRandomInputs) {
    uint64_t x = 0x243F6A8885A308D3ull;
    // The state is captured by reference, so both loops below draw from one continuing, repeatable
    // sequence.
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    char text[128];
    for (int i = 0; i < 4000; i++) {
        // Every fourth text has up to 60 digits and the others up to 20, so many go beyond the 17
        // digits that identify a double and test how the surplus is rounded.
        int ndigits = 1 + static_cast<int>(next() % (i % 4 == 0 ? 60 : 20));
        int len = 0;
        for (int d = 0; d < ndigits; d++) text[len++] = static_cast<char>('0' + next() % 10);
        if (i % 3 == 0) {
            // Push some digit strings onto exact ties: ...5 followed by zeros.
            text[len - 1] = '5';
        }
        // The exponent runs from -360 to 339, reaching both underflow and overflow. The longest
        // text is 60 digits plus "e-360", which fits the buffer easily.
        int exp = static_cast<int>(next() % 700) - 360;
        std::snprintf(text + len, sizeof(text) - static_cast<size_t>(len), "e%d", exp);
        double mine = parse(text);
        double theirs = std::strtod(text, nullptr);
        ASSERT_EQ(bitsOf(mine), bitsOf(theirs)) << text;
    }
    for (int i = 0; i < 4000; i++) {
        uint64_t bits = next();
        double d;
        std::memcpy(&d, &bits, 8);
        if (!std::isfinite(d)) continue;
        int precision = static_cast<int>(next() % 25);
        char expected[64];
        std::snprintf(expected, sizeof(expected), "%.*e", precision, d);
        EXPECT_EQ(fmt(d, 'e', precision), expected);
        std::snprintf(expected, sizeof(expected), "%.*f", precision % 8, d);
        // Larger values would not fit in expected, and snprintf would cut them short. Below 1e30
        // the longest text is a sign, 30 digits, a point and 7 decimals, 39 characters in all.
        if (std::fabs(d) < 1e30) {
            EXPECT_EQ(fmt(d, 'f', precision % 8), expected);
        }
    }
}

}  // namespace
