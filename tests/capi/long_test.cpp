// tests/capi/long_test.cpp: ints (cache, conversions, arithmetic paths, text) and bools.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "test_support.h"
#include "internal/long.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Parses a literal (base 0) and keeps the reference in the fixture's pool.
KvObject *lit(const char *text) {
    // Base 0 lets the prefix choose the base, so "0x10" gives 16. The new reference belongs to the
    // caller, who releases it. A parse failure is only recorded here, and the null pointer still
    // goes back to the caller.
    KvObject *v = KvLong_FromString(text, nullptr, 0);
    EXPECT_NE(v, nullptr) << text;
    return v;
}

// Powers of two come from a shift alone, so tests of parsing, multiplication and division can use
// them as operands that do not depend on the code under test. The caller owns the result.
KvObject *pow2(int64_t n) {
    KvObject *one = KvLong_FromLong(1);
    KvObject *r = _KvLong_Lshift(one, n);
    Kv_DECREF(one);
    return r;
}

// The value lies between -5 and 1024, the ends that the cache test finds immortal, so the
// from_bytes test can append the result to a list without releasing it afterwards.
KvObject *smallIntOne() { return KvLong_FromLong(1); }
// A plain cast with no type check: the argument must already be an int object. No reference
// changes hands.
KvLongObject *asLongForTest(KvObject *o) { return reinterpret_cast<KvLongObject *>(o); }

// Only a result of 1 counts as equal, so any other return, an error code included, reads as not
// equal and fails the expectation around it.
bool equal(KvObject *a, KvObject *b) { return KvObject_RichCompareBool(a, b, KvCmp_EQUAL) == 1; }

// The cache is checked on both sides of each end: -5 and 1024 are shared objects, -6 and 1025 are
// not. After that come the values where the number of 30-bit digits grows.
TEST(LongTest, SmallIntCacheAndDigitBoundaries) {
    for (long v : {-5L, 0L, 1024L}) {
        KvObject *a = KvLong_FromLong(static_cast<Kv_long>(v));
        KvObject *b = KvLong_FromLongLong(v);
        // This compares pointers, not values: two different constructors must hand out the same
        // cached object.
        EXPECT_EQ(a, b) << v;
        EXPECT_TRUE(KvUnstable_IsImmortal(a));
        Kv_DECREF(a);
        Kv_DECREF(b);
    }
    for (long v : {-6L, 1025L}) {
        KvObject *a = KvLong_FromLong(static_cast<Kv_long>(v));
        KvObject *b = KvLong_FromLong(static_cast<Kv_long>(v));
        // Both objects are still alive here, so different addresses prove that there are two of
        // them. Had the first been released before the second was made, its memory could have been
        // reused.
        EXPECT_NE(a, b);
        EXPECT_EQ(kv::longDigitCount(kv::asLong(a)), 1);
        Kv_DECREF(a);
        Kv_DECREF(b);
    }
    // 2^30 is the first value that no longer fits one 30-bit digit: it is stored as 1 * 2^30 + 0,
    // hence two digits.
    KvObject *big = KvLong_FromLong(1 << 30);
    EXPECT_EQ(kv::longDigitCount(kv::asLong(big)), 2);
    Kv_DECREF(big);
    // The magnitude 2^63 is 8 * 2^60, which needs a third digit. It is also one more than
    // INT64_MAX, so neither conversion can simply negate a positive int64_t.
    KvObject *min = KvLong_FromLongLong(INT64_MIN);
    EXPECT_EQ(kv::longDigitCount(kv::asLong(min)), 3);
    EXPECT_EQ(KvLong_AsLongLong(min), INT64_MIN);
    EXPECT_EQ(repr(min), "-9223372036854775808");
    Kv_DECREF(min);
    // The range test itself holds at the ends of the type, where a subtraction overflows.
    for (int64_t v : {INT64_MIN, INT64_MIN + 4, int64_t{-6}, int64_t{1025}, INT64_MAX - 4, INT64_MAX})
        EXPECT_FALSE(kv::isSmallInt(v)) << v;
    for (int64_t v : {-5, 0, 1024}) EXPECT_TRUE(kv::isSmallInt(v)) << v;
}

// Kv_long is treated as a 32-bit type here, whatever the width of the host's long: INT32_MAX and
// INT32_MIN convert, and 2^31 is the first value to overflow.
TEST(LongTest, BoundedConversionsAndTheirMessages) {
    KvObject *maxLong = KvLong_FromLongLong(INT32_MAX), *minLong = KvLong_FromLongLong(INT32_MIN);
    KvObject *over = KvLong_FromLongLong(1LL << 31), *minusOne = KvLong_FromLong(-1);
    EXPECT_EQ(KvLong_AsLong(maxLong), INT32_MAX);
    EXPECT_EQ(KvLong_AsLong(minLong), INT32_MIN);
    // -1 is also a legal converted value, so only the pending exception marks this as a failure.
    // Reading it through pendingMessage also clears it, which the KvErr_Occurred check below
    // relies on.
    EXPECT_EQ(KvLong_AsLong(over), -1);
    EXPECT_EQ(pendingMessage(), "OverflowError: Kavrel int too large to convert to C long");
    int overflow = 0;
    // This variant reports the overflow through the flag, 1 for a value that is too large, and
    // leaves no exception pending.
    EXPECT_EQ(KvLong_AsLongAndOverflow(over, &overflow), -1);
    EXPECT_EQ(overflow, 1);
    EXPECT_FALSE(KvErr_Occurred());
    EXPECT_EQ(KvLong_AsUnsignedLong(minusOne), static_cast<Kv_ulong>(-1));
    EXPECT_EQ(pendingMessage(), "OverflowError: can't convert negative value to unsigned int");
    // The mask variant wraps modulo 2^32 instead of failing, so -1 becomes 0xFFFFFFFF. That is the
    // same bit pattern the checked conversion above returns as its error value.
    EXPECT_EQ(KvLong_AsUnsignedLongMask(minusOne), 0xFFFFFFFFu);
    EXPECT_EQ(KvLong_AsSsize_t(Kv_None), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: an integer is required");
    KvObject *huge = pow2(64);
    EXPECT_EQ(KvLong_AsLongLong(huge), -1);
    EXPECT_EQ(pendingMessage(), "OverflowError: int too big to convert");
    for (KvObject *o : {maxLong, minLong, over, minusOne, huge}) Kv_DECREF(o);
}

// Every conversion handed a null object reports a bad internal call and returns its error
// value instead of reading through the pointer.
TEST(LongTest, NullArgumentIsABadInternalCall) {
    // The lambdas in the table capture nothing, so they convert to plain function pointers. Each
    // returns true when the call gave its own error value; the exception is checked afterwards, in
    // one place for the whole table.
    struct Case {
        const char *name;
        bool (*call)();
    };
    const Case cases[] = {
        {"AsLong", [] { return KvLong_AsLong(nullptr) == -1; }},
        {"AsInt", [] { return KvLong_AsInt(nullptr) == -1; }},
        {"AsLongAndOverflow", [] { int o = 0; return KvLong_AsLongAndOverflow(nullptr, &o) == -1; }},
        {"AsLongLong", [] { return KvLong_AsLongLong(nullptr) == -1; }},
        {"AsLongLongAndOverflow", [] { int o = 0; return KvLong_AsLongLongAndOverflow(nullptr, &o) == -1; }},
        {"AsSsize_t", [] { return KvLong_AsSsize_t(nullptr) == -1; }},
        {"AsUnsignedLong", [] { return KvLong_AsUnsignedLong(nullptr) == static_cast<Kv_ulong>(-1); }},
        {"AsSize_t", [] { return KvLong_AsSize_t(nullptr) == static_cast<size_t>(-1); }},
        {"AsUnsignedLongLong", [] { return KvLong_AsUnsignedLongLong(nullptr) == static_cast<unsigned long long>(-1); }},
        {"AsUnsignedLongMask", [] { return KvLong_AsUnsignedLongMask(nullptr) == static_cast<Kv_ulong>(-1); }},
        {"AsUnsignedLongLongMask",
         [] { return KvLong_AsUnsignedLongLongMask(nullptr) == static_cast<unsigned long long>(-1); }},
        {"AsVoidPtr", [] { return KvLong_AsVoidPtr(nullptr) == nullptr; }},
        {"AsDouble", [] { return KvLong_AsDouble(nullptr) == -1.0; }},
        {"GetSign", [] { int s = 7; return KvLong_GetSign(nullptr, &s) == -1; }},
        {"IsPositive", [] { return KvLong_IsPositive(nullptr) == -1; }},
        {"IsNegative", [] { return KvLong_IsNegative(nullptr) == -1; }},
        {"IsZero", [] { return KvLong_IsZero(nullptr) == -1; }},
        // The native-bytes pair: a null buffer is bad even where nothing would be written.
        {"AsNativeBytes", [] { unsigned char b[1]; return KvLong_AsNativeBytes(nullptr, b, 1, -1) == -1; }},
        {"AsNativeBytes null buffer", [] { return KvLong_AsNativeBytes(Kv_True, nullptr, 0, -1) == -1; }},
        {"AsNativeBytes null buffer n=4", [] { return KvLong_AsNativeBytes(Kv_True, nullptr, 4, -1) == -1; }},
        {"AsNativeBytes negative n", [] { unsigned char b[1]; return KvLong_AsNativeBytes(Kv_True, b, -1, -1) == -1; }},
        {"FromNativeBytes", [] { return KvLong_FromNativeBytes(nullptr, 0, -1) == nullptr; }},
        {"FromUnsignedNativeBytes", [] { return KvLong_FromUnsignedNativeBytes(nullptr, 0, -1) == nullptr; }},
    };
    // Each pass takes the pending exception away with pendingMessage, so a case cannot pass on the
    // error its predecessor left.
    for (const Case &c : cases) {
        EXPECT_TRUE(c.call()) << c.name;
        std::string m = pendingMessage();
        // rfind with position 0 can match only at the start of the string, which makes this a
        // starts-with test.
        EXPECT_EQ(m.rfind("SystemError: ", 0), 0u) << c.name << ": " << m;
        EXPECT_NE(m.find("bad argument to internal function"), std::string::npos) << c.name << ": " << m;
        // The source is named from the top of the tree, the same whatever folder or compiler
        // cache the runtime was built through.
        EXPECT_EQ(m.rfind("SystemError: Objects/", 0), 0u) << c.name << ": " << m;
        // The file in the message must be named without its .cpp extension before the colon.
        EXPECT_EQ(m.find(".cpp:"), std::string::npos) << c.name << ": " << m;
    }
}
// The roundings are checked where they are hardest to get right: an exact tie, a value that rounds
// past the largest double, and fractions or NaN on the way back.
TEST(LongTest, DoubleConversionsRoundHalfToEven) {
    KvObject *p53 = pow2(53);
    KvObject *one = KvLong_FromLong(1);
    KvObject *p53plus1 = KvNumber_Add(p53, one);
    // 2^53 + 1 lies exactly between the doubles 2^53 and 2^53 + 2. The tie goes to the one with
    // the even last bit, 2^53 = 9007199254740992.
    EXPECT_EQ(KvLong_AsDouble(p53plus1), 9007199254740992.0);
    KvObject *p1024 = pow2(1024);
    // 2^1024 - 1 has 1024 one bits, far more than the 53 a double keeps. It rounds up to 2^1024,
    // which is out of range, so the overflow shows only after rounding.
    KvObject *almost = KvNumber_Subtract(p1024, one);
    EXPECT_EQ(KvLong_AsDouble(almost), -1.0);
    EXPECT_EQ(pendingMessage(), "OverflowError: int too large to convert to float");
    // A double this large has no fraction, so the int holds its exact value and the way back must
    // give the same double.
    KvObject *fromDouble = KvLong_FromDouble(1e300);
    EXPECT_EQ(KvLong_AsDouble(fromDouble), 1e300);
    // The fraction is cut off toward zero, and the result must be the cached zero object itself,
    // not just an equal int.
    KvObject *half = KvLong_FromDouble(-0.5);
    EXPECT_EQ(half, KvLong_FromLong(0));
    EXPECT_EQ(KvLong_FromDouble(NAN), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: cannot convert float NaN to integer");
    for (KvObject *o : {p53, one, p53plus1, p1024, almost, fromDouble, half}) Kv_DECREF(o);
}

// The expected values are parsed and compared as ints, so rows can be written in hex, where the
// bit patterns are easier to check than in decimal.
TEST(LongTest, ShiftsAndBitwiseOperationsTable) {
    struct Case {
        std::string a;
        char op;
        std::string b;
        std::string want;
    };
    // These build long runs of hex zeros. Shifting left by 77 = 4 * 19 + 1 bits doubles the number
    // and appends 19 hex zeros.
    const std::string zeros19(19, '0'), zeros20(20, '0');
    // Negative numbers act as endless two's complement. -6 is ...11010, so -6 & 3 is 010 = 2.
    // Right shifts round down: -5 >> 1 is -3, and -(2^64 + 1) >> 64 is -2 because a one bit is
    // shifted out. -(2^80 - 1) has only its lowest bit set in the low 80, which leaves the single
    // 1 at the end of the masked result.
    const Case cases[] = {
        {"-1", '>', "1000", "-1"},
        {"-5", '>', "1", "-3"},
        {"-6", '&', "3", "2"},
        {"-6", '|', "3", "-5"},
        {"-6", '^', "3", "-7"},
        {"-0x10000000000000000", '>', "3", "-0x2000000000000000"},
        {"-0x10000000000000001", '>', "64", "-2"},
        {"0x123456789abcdef0123", '<', "77", "0x2468acf13579bde0246" + zeros19},
        {"-0xffffffffffffffffffff", '&', "0xff00ff00ff00ff00ff00ff", "0xff" + zeros19 + "1"},
        {"-0xffffffffffffffffffff", '|', "0x1234", "-0xffffffffffffffffedcb"},
        {"0xffffffffffffffffffff", '^', "-0x1", "-0x1" + zeros20},
    };
    for (const Case &c : cases) {
        KvObject *a = lit(c.a.c_str()), *b = lit(c.b.c_str()), *want = lit(c.want.c_str());
        KvObject *r = c.op == '>' ? KvNumber_Rshift(a, b)
                      : c.op == '<' ? KvNumber_Lshift(a, b)
                      : c.op == '&' ? KvNumber_And(a, b)
                      : c.op == '|' ? KvNumber_Or(a, b)
                                    : KvNumber_Xor(a, b);
        // A null result ends the test here, because the lines after it compare and release r.
        ASSERT_NE(r, nullptr) << c.a << c.op << c.b;
        EXPECT_TRUE(equal(r, want)) << c.a << ' ' << c.op << ' ' << c.b << " gave " << repr(r);
        for (KvObject *o : {a, b, want, r}) Kv_DECREF(o);
    }
    KvObject *x = lit("123"), *neg = lit("-1"), *huge = pow2(70);
    EXPECT_EQ(KvNumber_Rshift(x, neg), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: negative shift count");
    // A right shift count of 2^70 does not fit 64 bits but is no error: every bit of 123 is gone,
    // so the answer is 0. For a left shift, 2^63 below must fail instead.
    KvObject *zeroed = KvNumber_Rshift(x, huge);
    EXPECT_EQ(repr(zeroed), "0");
    KvObject *p63 = pow2(63);
    EXPECT_EQ(KvNumber_Lshift(x, p63), nullptr);
    EXPECT_EQ(pendingMessage(), "OverflowError: too many digits in integer");
    // The digit limit applies to the digits a left shift really needs: a count that is a whole
    // number of digits needs no extra top digit, so reaching exactly the limit is only a failed
    // allocation, and one digit more is the overflow.
    const struct {
        long long count;
        const char *want;
    } limits[] = {
        {30LL * (kv::kMaxLongDigits - 1), "MemoryError: "},
        {30LL * kv::kMaxLongDigits, "OverflowError: too many digits in integer"},
        {30LL * (kv::kMaxLongDigits - 2) + 29, "MemoryError: "},
        {30LL * (kv::kMaxLongDigits - 1) + 1, "OverflowError: too many digits in integer"},
    };
    // 123 takes one digit. Shifted by 30 * (max - 1) bits it gets max - 1 zero digits below it and
    // lands exactly on the limit, so only the allocation fails. One bit more also counts an extra
    // top digit, which makes max + 1 and gives the overflow.
    for (const auto &l : limits) {
        KvObject *count = KvLong_FromLongLong(l.count);
        EXPECT_EQ(KvNumber_Lshift(x, count), nullptr) << l.count;
        EXPECT_EQ(pendingMessage(), l.want) << l.count;
        Kv_DECREF(count);
    }
    // Inversion is -x - 1, so 123 becomes -124.
    KvObject *inv = KvNumber_Invert(x);
    EXPECT_EQ(repr(inv), "-124");
    for (KvObject *o : {x, neg, huge, zeroed, p63, inv}) Kv_DECREF(o);
}

// The expected hashes follow from reducing the magnitude modulo 2^61 - 1 and putting the sign
// back: 2^61 - 1 gives 0 and 2^61 gives 1. A result of -1 is replaced by -2, so -1 and -(2^61)
// share a hash. 2^30 needs two digits and still hashes to itself.
TEST(LongTest, HashAgreesAcrossDigitBoundaries) {
    struct Case {
        const char *value;
        Kv_hash_t want;
    };
    const Case cases[] = {
        {"-1", -2},
        {"0x1fffffffffffffff", 0},   // 2^61 - 1
        {"0x2000000000000000", 1},   // 2^61
        {"-0x2000000000000000", -2},  // -(2^61) hashes like -1
        {"0x40000000", 1 << 30},
    };
    for (const Case &c : cases) {
        KvObject *v = lit(c.value);
        EXPECT_EQ(KvObject_Hash(v), c.want) << c.value;
        Kv_DECREF(v);
    }
}

TEST(LongTest, MultiplicationPathsAgreeWithShiftIdentities) {
    // (2^k - 1) * (2^m - 1) = 2^(k+m) - 2^k - 2^m + 1, computed through shifts only.
    struct Case {
        int64_t kBits, mBits;  // 71 digits: Karatsuba; 141 squared: Karatsuba square; 100 x 1000: lopsided
    };
    // Each width is a multiple of 30 bits, so 2^k - 1 fills its digits with ones and makes carries
    // run through the whole product.
    const Case cases[] = {{30 * 71, 30 * 71}, {30 * 141, 30 * 141}, {30 * 100, 30 * 1000}, {30 * 5, 30 * 300}};
    KvObject *one = KvLong_FromLong(1);
    for (const Case &c : cases) {
        KvObject *pk = pow2(c.kBits), *pm = pow2(c.mBits);
        KvObject *a = KvNumber_Subtract(pk, one);
        // For equal widths, b is the same object as a, so the multiplication is given a square.
        // The extra reference lets the release loop below treat a and b alike.
        KvObject *b = c.kBits == c.mBits ? Kv_NEWREF(a) : KvNumber_Subtract(pm, one);
        KvObject *product = KvNumber_Multiply(a, b);
        KvObject *pkm = pow2(c.kBits + c.mBits);
        KvObject *t1 = KvNumber_Subtract(pkm, pk);
        KvObject *t2 = KvNumber_Subtract(t1, pm);
        // The identity with small numbers: k = 2 and m = 3 give 3 * 7 = 21, and 32 - 4 - 8 + 1 =
        // 21.
        KvObject *want = KvNumber_Add(t2, one);
        EXPECT_TRUE(equal(product, want)) << c.kBits << "x" << c.mBits;
        for (KvObject *o : {pk, pm, a, b, product, pkm, t1, t2, want}) Kv_DECREF(o);
    }
    Kv_DECREF(one);
}

TEST(LongTest, TextConversionBothWays) {
    struct Out {
        const char *value;
        int base;
        const char *want;
    };
    // Base 10 gets no prefix; the other bases do, and a minus sign goes in front of it: -31 in
    // base 16 is "-0x1f". Zero keeps its prefix and one digit, "0o0".
    const Out outs[] = {
        {"0", 10, "0"},       {"-1", 10, "-1"},       {"1000000000", 10, "1000000000"},
        {"-31", 16, "-0x1f"}, {"5", 2, "0b101"},      {"0", 8, "0o0"},
        {"123456789012345678901234567890", 10, "123456789012345678901234567890"},
    };
    for (const Out &o : outs) {
        KvObject *v = lit(o.value);
        KvObject *s = _KvLong_Format(v, o.base);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(KvUnicode_AsUTF8(s), o.want);
        Kv_DECREF(s);
        Kv_DECREF(v);
    }
    struct In {
        const char *text;
        int base;
        const char *want;  // repr, or the ValueError message
    };
    // An underscore may stand singly between digits or right after a prefix, but not doubled,
    // first or last. With base 0 a prefix settles the base, and the message names the base it
    // settled on. Base 0 refuses "010" but accepts "00", while an explicit base 10 accepts both
    // forms of leading zero. "zz" in base 36 is 35 * 36 + 35 = 1295.
    const In ins[] = {
        {" -0x_1F\n", 0, "-31"},
        {"0x1__F", 0, "invalid literal for int() with base 16: '0x1__F'"},
        {"1_", 0, "invalid literal for int() with base 10: '1_'"},
        {"_1", 0, "invalid literal for int() with base 10: '_1'"},
        {"010", 0, "invalid literal for int() with base 0: '010'"},
        {"00", 0, "0"},
        {"0_0", 0, "0"},
        {"010", 10, "10"},
        {"0x", 0, "invalid literal for int() with base 16: '0x'"},
        {"zz", 36, "1295"},
        {"1", 37, "int() arg 2 must be >= 2 and <= 36"},
    };
    for (const In &i : ins) {
        KvObject *v = KvLong_FromString(i.text, nullptr, i.base);
        if (v) {
            EXPECT_EQ(repr(v), i.want) << i.text;
            Kv_DECREF(v);
        } else {
            // A bad base is a ValueError too, so the prefix added here fits both kinds of failing
            // row.
            EXPECT_EQ(pendingMessage(), std::string("ValueError: ") + i.want) << i.text;
        }
    }
}

// 4300 digits is the largest decimal text allowed in either direction, and both directions are
// tried at the limit and one digit past it.
TEST(LongTest, DecimalDigitLimitBothWays) {
    std::string digits(4300, '9');
    KvObject *v = KvLong_FromString(digits.c_str(), nullptr, 10);
    ASSERT_NE(v, nullptr);
    KvObject *s = KvObject_Repr(v);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(KvUnicode_GET_LENGTH(s), 4300);
    KvObject *one = KvLong_FromLong(1);
    // 4300 nines plus one is 10^4300, which has 4301 digits: the arithmetic succeeds and only the
    // conversion to text fails.
    KvObject *bigger = KvNumber_Add(v, one);
    EXPECT_EQ(KvObject_Repr(bigger), nullptr);
    EXPECT_EQ(pendingMessage().rfind("ValueError: Exceeds the limit (4300 digits) for integer string conversion", 0), 0u);
    std::string tooMany(4301, '1');
    EXPECT_EQ(KvLong_FromString(tooMany.c_str(), nullptr, 10), nullptr);
    EXPECT_EQ(pendingMessage(),
              "ValueError: Exceeds the limit (4300 digits) for integer string conversion: value has 4301 digits; "
              "use sys.set_int_max_str_digits() to increase the limit");
    // The limit covers decimal text only. 5000 hex digits are more than 4300 and still parse,
    // since the base is a power of two.
    std::string hex = "0x" + std::string(5000, 'f');
    KvObject *h = KvLong_FromString(hex.c_str(), nullptr, 0);
    EXPECT_NE(h, nullptr);
    // The null check on h does not stop the test, so the release must tolerate a null pointer.
    for (KvObject *o : {v, s, one, bigger, h}) Kv_XDECREF(o);
}

// Bitwise operations give a bool only when both operands are bools. One plain int makes the result
// an int, and addition gives an int even for two bools.
TEST(BoolTest, OperationsStayBoolOnlyBetweenBools) {
    EXPECT_EQ(repr(Kv_True), "True");
    EXPECT_EQ(repr(Kv_False), "False");
    KvObject *one = KvLong_FromLong(1);
    EXPECT_EQ(KvObject_Hash(Kv_True), KvObject_Hash(one));
    KvObject *tt = KvNumber_And(Kv_True, Kv_True);
    EXPECT_EQ(tt, Kv_True);
    KvObject *t1 = KvNumber_And(Kv_True, one);
    EXPECT_TRUE(KvLong_CheckExact(t1));
    KvObject *tx = KvNumber_Xor(Kv_True, Kv_True);
    EXPECT_EQ(tx, Kv_False);
    KvObject *sum = KvNumber_Add(Kv_True, Kv_True);
    EXPECT_EQ(repr(sum), "2");
    EXPECT_EQ(KvObject_RichCompareBool(Kv_True, one, KvCmp_EQUAL), 1);
    // An immortal object's count is a fixed value, so the references taken to True earlier in this
    // test have not moved it.
    EXPECT_EQ(Kv_REFCNT(Kv_True), 3221225472);
    for (KvObject *o : {one, tt, t1, tx, sum}) Kv_DECREF(o);

    KvObject *args = KvTuple_Pack(2, Kv_True, Kv_True);
    EXPECT_EQ(KvObject_Call(reinterpret_cast<KvObject *>(&KvBool_Type), args, nullptr), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: bool expected at most 1 argument, got 2");
    Kv_DECREF(args);
    KvObject *none = KvObject_CallNoArgs(reinterpret_cast<KvObject *>(&KvBool_Type));
    EXPECT_EQ(none, Kv_False);
}

}  // namespace

namespace {

TEST(LongTest, FloorDivisionPowerGcdTable) {
    // want holds either the repr or the exception text, so rows that succeed and rows that raise
    // go through the same comparison.
    struct Case {
        char op;  // '/' floor division, '%' remainder, 'p' pow with modulus, 'g' gcd, 'n' divmod-near
        const char *a, *b, *c;
        const char *want;  // repr, or the exception text
    };
    // Quotients round down and the remainder takes the divisor's sign: -7 = -4 * 2 + 1 and 7 = -4
    // * -2 - 1. The same holds for the modulus: 2^10 = 1024 leaves 2 modulo 7, so modulo -7 it is
    // 2 - 7 = -5. A negative exponent uses the inverse: 3 * 5 = 15 leaves 1 modulo 7, but 2 has no
    // inverse modulo 4. In the 'n' rows a tie goes to the even quotient: 3.5 becomes 4 with
    // remainder -1, and 2.5 becomes 2 with remainder 1.
    const Case cases[] = {
        {'/', "-7", "2", nullptr, "-4"},
        {'%', "-7", "2", nullptr, "1"},
        {'/', "7", "-2", nullptr, "-4"},
        {'%', "7", "-2", nullptr, "-1"},
        {'/', "0x123456789abcdef0123456789abcdef", "-0x1000000000000000000000001", nullptr, "-19088744"},
        {'/', "1", "0", nullptr, "ZeroDivisionError: division by zero"},
        {'p', "3", "-1", "7", "5"},
        {'p', "2", "-1", "4", "ValueError: base is not invertible for the given modulus"},
        {'p', "2", "10", "-7", "-5"},
        {'p', "5", "0", "1", "0"},
        {'p', "7", "0x400000000000000001", "13", "11"},
        {'p', "2", "100", nullptr, "1267650600228229401496703205376"},
        {'p', "2", "3", "0", "ValueError: pow() 3rd argument cannot be 0"},
        {'g', "0", "0", nullptr, "0"},
        {'g', "-12", "18", nullptr, "6"},
        {'g', "0x1000000000000000000000000000", "0x3000000000000000000000000000000", nullptr,
         "324518553658426726783156020576256"},
        {'n', "7", "2", nullptr, "(4, -1)"},
        {'n', "5", "2", nullptr, "(2, 1)"},
        {'n', "-7", "2", nullptr, "(-4, 1)"},
    };
    for (const Case &c : cases) {
        KvObject *a = lit(c.a), *b = lit(c.b);
        // Only the 'p' rows use m. The others still get a counted reference to None, so the
        // releases at the end are the same for each row.
        KvObject *m = c.c ? lit(c.c) : Kv_NEWREF(Kv_None);
        KvObject *r = nullptr;
        switch (c.op) {
            case '/': r = KvNumber_FloorDivide(a, b); break;
            case '%': r = KvNumber_Remainder(a, b); break;
            case 'p': r = KvNumber_Power(a, b, m); break;
            case 'g': r = _KvLong_GCD(a, b); break;
            case 'n': r = _KvLong_DivmodNear(a, b); break;
        }
        // pendingMessage is called only when r is null, and it clears the error before the next
        // row runs.
        std::string got = r ? repr(r) : pendingMessage();
        EXPECT_EQ(got, c.want) << c.op << ' ' << c.a << ' ' << c.b;
        Kv_XDECREF(r);
        Kv_DECREF(a);
        Kv_DECREF(b);
        Kv_DECREF(m);
    }
}

TEST(LongTest, LargeDivisionInvertsMultiplication) {
    // (q * d + r) // d == q and % d == r for multi-digit divisors.
    KvObject *q = lit("0x1234567890abcdef1234567890abcdef1234567890abcdef1234567890abcdef1234567890abcdef");
    // r has far fewer hex digits than d, so 0 <= r < d holds. Without that, q and r would not be
    // the one quotient and remainder that the division must give back.
    KvObject *d = lit("0xfedcba0987654321fedcba0987654321fedcba09");
    KvObject *r = lit("0x1111111111111111111111111111");
    KvObject *qd = KvNumber_Multiply(q, d);
    KvObject *n = KvNumber_Add(qd, r);
    KvObject *q2 = KvNumber_FloorDivide(n, d);
    KvObject *r2 = KvNumber_Remainder(n, d);
    EXPECT_TRUE(equal(q, q2));
    EXPECT_TRUE(equal(r, r2));
    // With a negative divisor the remainder takes its sign: n == q3 * (-d) + r3, -d < r3 <= 0.
    KvObject *negd = KvNumber_Negative(d);
    // The same rule with small numbers: 7 divided by 2 gives 3 remainder 1, but divided by -2 it
    // gives -4 remainder -1. A non-zero remainder therefore moves the quotient by one as well.
    KvObject *q3 = KvNumber_FloorDivide(n, negd);
    KvObject *r3 = KvNumber_Remainder(n, negd);
    KvObject *back = KvNumber_Multiply(q3, negd);
    KvObject *sum = KvNumber_Add(back, r3);
    EXPECT_TRUE(equal(sum, n));
    EXPECT_EQ(KvObject_RichCompareBool(r3, negd, KvCmp_GREATER), 1);
    EXPECT_EQ(KvLong_IsPositive(r3), 0);
    for (KvObject *o : {negd, q3, r3, back, sum}) Kv_DECREF(o);
    for (KvObject *o : {q, d, r, qd, n, q2, r2}) Kv_DECREF(o);
}

}  // namespace

namespace {

// int / int gives a correctly rounded float, with signed zeros and overflow errors.
TEST(LongTest, TrueDivisionToFloat) {
    // 10^400 and 3 * 10^399 are both beyond the largest double, yet their quotient is about 3.33.
    // The division has to scale the ints first and cannot convert each operand to a float.
    KvObject *p400 = KvNumber_Power(lit("10"), lit("400"), Kv_None);
    KvObject *p399 = KvNumber_Power(lit("10"), lit("399"), Kv_None);
    KvObject *p399x3 = KvNumber_Multiply(lit("3"), p399);
    Kv_DECREF(p399);
    // Each row owns its two operands, and the loop below releases them. Tiny quotients become a
    // zero that keeps the sign, so -1 / 2^1100 is "-0.0", and 2^53 + 1 divided by 1 rounds to the
    // even neighbour.
    struct {
        KvObject *a, *b;
        const char *result;
    } cases[] = {
        {lit("1"), lit("3"), "0.3333333333333333"},
        {p400, p399x3, "3.3333333333333335"},
        {pow2(1024), lit("1"), "<error: OverflowError: integer division result too large for a float>"},
        {lit("1"), pow2(1100), "0.0"},
        {lit("-1"), pow2(1100), "-0.0"},
        {lit("0"), lit("-5"), "-0.0"},
        {lit("1"), lit("0"), "<error: ZeroDivisionError: division by zero>"},
        {lit("9007199254740993"), lit("1"), "9007199254740992.0"},
    };
    for (auto &c : cases) {
        KvObject *r = KvNumber_TrueDivide(c.a, c.b);
        EXPECT_EQ(r ? repr(r) : "<error: " + pendingMessage() + ">", c.result) << repr(c.a) << " / " << repr(c.b);
        Kv_XDECREF(r);
        Kv_DECREF(c.a);
        Kv_DECREF(c.b);
    }
}

TEST(LongTest, NegativePowerGivesFloat) {
    KvObject *two = lit("2"), *m2 = lit("-2"), *zero = lit("0");
    // Without a modulus a negative exponent leaves the ints: 2 to the power -2 is the float 0.25,
    // which is exact and can be compared directly.
    KvObject *r = KvNumber_Power(two, m2, Kv_None);
    ASSERT_NE(r, nullptr) << pendingMessage();
    EXPECT_TRUE(KvFloat_CheckExact(r));
    EXPECT_EQ(KvFloat_AsDouble(r), 0.25);
    Kv_DECREF(r);
    r = KvNumber_Power(zero, m2, Kv_None);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(pendingMessage(), "ZeroDivisionError: zero to a negative power");
    Kv_DECREF(two);
    Kv_DECREF(m2);
    Kv_DECREF(zero);
}

}  // namespace

namespace {

// Calls `callable` with positional args and optional keyword names; returns the repr or the error.
std::string callRepr(KvObject *callable, std::initializer_list<KvObject *> args, KvObject *kwnames = nullptr) {
    // The function takes over one reference for each argument and releases them all below, so
    // callers can pass freshly made objects inline. callable and kwnames are only borrowed.
    std::vector<KvObject *> v(args);
    // The count passed is that of the positional arguments. Keyword values sit at the end of the
    // same array, one for each name: {"z", 36} with the names ("base",) is one positional argument
    // and base=36. There must be at least as many arguments as names.
    KvObject *r = KvObject_Vectorcall(callable, v.data(), v.size() - (kwnames ? KvTuple_GET_SIZE(kwnames) : 0),
                                      kwnames);
    // The arguments are released before the result is examined, so the error path gives them up as
    // well.
    for (KvObject *o : v) Kv_DECREF(o);
    if (!r) return "<error: " + pendingMessage() + ">";
    std::string s = repr(r);
    Kv_DECREF(r);
    return s;
}

KvObject *str(const char *s) { return KvUnicode_FromString(s); }
// The explicit length lets the data contain zero bytes, as the "1\0" "2" case below needs.
KvObject *bytes(const char *s, Kv_ssize_t n) { return KvBytes_FromStringAndSize(s, n); }
// Takes over the reference to self and gives it up even when the lookup fails. In that case the
// result is null and the exception stays pending for the caller to read.
KvObject *method(KvObject *self, const char *name) {
    KvObject *m = KvObject_GetAttrString(self, name);
    Kv_DECREF(self);
    return m;
}

// Calls the method `name` of `self` (whose reference it takes) like callRepr, releasing the bound method.
std::string methodRepr(KvObject *self, const char *name, std::initializer_list<KvObject *> args,
                       KvObject *kwnames = nullptr) {
    KvObject *m = method(self, name);
    if (!m) {
        // callRepr is not reached on this path, so the arguments it would have released are
        // released here. The caller has given up its references either way.
        for (KvObject *o : args) Kv_DECREF(o);
        return "<error: " + pendingMessage() + ">";
    }
    std::string s = callRepr(m, args, kwnames);
    Kv_DECREF(m);
    return s;
}

TEST(LongTypeTest, ConstructionTable) {
    KvObject *intType = reinterpret_cast<KvObject *>(&KvLong_Type);
    EXPECT_EQ(callRepr(intType, {}), "0");
    EXPECT_EQ(callRepr(intType, {str("ff"), lit("16")}), "255");
    EXPECT_EQ(callRepr(intType, {bytes("  12  ", 6)}, nullptr), "12");
    EXPECT_EQ(callRepr(intType, {bytes("0x10", 4), lit("0")}), "16");
    EXPECT_EQ(callRepr(intType, {lit("12"), lit("10")}),
              "<error: TypeError: int() can't convert non-string with explicit base>");
    // Base 1 and base 37 lie just outside the accepted range 2 to 36, with 0 allowed on top of it.
    EXPECT_EQ(callRepr(intType, {str("1"), lit("1")}),
              "<error: ValueError: int() base must be >= 2 and <= 36, or 0>");
    EXPECT_EQ(callRepr(intType, {str("1"), lit("37")}),
              "<error: ValueError: int() base must be >= 2 and <= 36, or 0>");
    EXPECT_EQ(callRepr(intType, {str(" -42 ")}), "-42");
    EXPECT_EQ(callRepr(intType, {str("\xd9\xa3\xd9\xa4")}), "34");  // Arabic-Indic digits
    EXPECT_EQ(callRepr(intType, {str("12a")}), "<error: ValueError: invalid literal for int() with base 10: '12a'>");
    // The literal is split so that the compiler does not read "\02" as one octal escape. The three
    // bytes are '1', zero and '2', and the message shows all of them, so the text is not cut at
    // the zero byte.
    EXPECT_EQ(callRepr(intType, {bytes("1\0" "2", 3), lit("10")}),
              "<error: ValueError: invalid literal for int() with base 10: b'1\\x002'>");
    // Floats are cut toward zero, so -2.7 gives -2 and not the -3 that rounding down would give.
    EXPECT_EQ(callRepr(intType, {KvFloat_FromDouble(-2.7)}), "-2");
    KvObject *kw = KvTuple_Pack(1, str("base"));
    // The single argument belongs to the keyword name, so this is int(base=10) with no positional
    // argument at all.
    EXPECT_EQ(callRepr(intType, {lit("10")}, kw), "<error: TypeError: int() missing string argument>");
    EXPECT_EQ(callRepr(intType, {str("z"), lit("36")}, kw), "35");
    // The tuple holds its own reference to the string, and this gives up the one str() returned.
    // It comes first because the item is read out of the tuple, which the next line releases.
    Kv_DECREF(KvTuple_GET_ITEM(kw, 0));
    Kv_DECREF(kw);
    EXPECT_EQ(callRepr(intType, {lit("1"), lit("2"), lit("3")}),
              "<error: TypeError: int expected at most 2 arguments, got 3>");
}

TEST(LongTypeTest, BytesMethodsAndRounding) {
    KvObject *kwSigned = KvTuple_Pack(1, str("signed"));
    // The byte order defaults to big: 1024 is 0x0400, so the bytes are 04 00. The default length
    // is one byte and the default is unsigned, which is why 256 and -1 fail below without
    // arguments.
    EXPECT_EQ(methodRepr(lit("1024"), "to_bytes", {lit("2")}), "b'\\x04\\x00'");
    EXPECT_EQ(methodRepr(lit("-1"), "to_bytes", {lit("2"), str("little"), Kv_NEWREF(Kv_True)}, kwSigned),
              "b'\\xff\\xff'");
    EXPECT_EQ(methodRepr(lit("256"), "to_bytes", {}), "<error: OverflowError: int too big to convert>");
    EXPECT_EQ(methodRepr(lit("-1"), "to_bytes", {}),
              "<error: OverflowError: can't convert negative int to unsigned>");
    EXPECT_EQ(methodRepr(lit("1"), "to_bytes", {lit("-1")}), "<error: ValueError: length cannot be negative>");
    EXPECT_EQ(methodRepr(lit("1"), "to_bytes", {lit("1"), str("middle")}),
              "<error: ValueError: byteorder must be either 'little' or 'big'>");
    KvObject *intType = reinterpret_cast<KvObject *>(&KvLong_Type);
    KvObject *list = KvList_New(0);
    KvList_Append(list, smallIntOne());
    KvObject *zero = lit("0");
    KvList_Append(list, zero);
    Kv_DECREF(zero);
    // from_bytes also takes a list of ints: 1 and 0 read as big-endian bytes are 1 * 256 + 0 =
    // 256. The type gets an extra reference because methodRepr gives up the one it is handed.
    EXPECT_EQ(methodRepr(Kv_NEWREF(intType), "from_bytes", {list}), "256");
    // 0x8000 has its top bit set, so read as a signed 16-bit number it is 32768 - 65536 = -32768.
    EXPECT_EQ(methodRepr(Kv_NEWREF(intType), "from_bytes", {bytes("\x80\x00", 2), str("big"), Kv_NEWREF(Kv_True)},
                       kwSigned),
              "-32768");
    Kv_DECREF(KvTuple_GET_ITEM(kwSigned, 0));
    Kv_DECREF(kwSigned);
    struct {
        const char *v, *nd, *r;
    } rounds[] = {{"15", "-1", "20"}, {"25", "-1", "20"}, {"-15", "-1", "-20"}, {"7", "2", "7"},
                  {"123456789012345678901234567890", "-20", "123456789000000000000000000000"}};
    // A negative digit count rounds to tens and beyond, with ties going to the even neighbour: 15
    // and 25 both become 20. A positive count leaves an int unchanged.
    for (auto &c : rounds) EXPECT_EQ(methodRepr(lit(c.v), "__round__", {lit(c.nd)}), c.r) << c.v;
    EXPECT_EQ(methodRepr(lit("0"), "bit_length", {}), "0");
    // The bits of the magnitude are counted, and 255 has eight ones. The sign plays no part.
    EXPECT_EQ(methodRepr(lit("-255"), "bit_count", {}), "8");
    EXPECT_EQ(methodRepr(lit("7"), "__sizeof__", {}), "28");
    KvObject *real = KvObject_GetAttrString(Kv_True, "real");
    EXPECT_TRUE(real && KvLong_CheckExact(real));
    EXPECT_EQ(repr(real), "1");
    Kv_XDECREF(real);
}

TEST(LongTypeTest, ByteArraysAndNativeBytes) {
    const unsigned char ff = 0xff;
    // The last argument selects signed reading: the byte 0xff is 255 without it and -1 with it.
    // With a length of zero no byte is read and the value is 0.
    EXPECT_EQ(repr(_KvLong_FromByteArray(&ff, 1, 1, 0)), "255");
    EXPECT_EQ(repr(_KvLong_FromByteArray(&ff, 1, 1, 1)), "-1");
    EXPECT_EQ(repr(_KvLong_FromByteArray(&ff, 0, 1, 1)), "0");
    KvObject *v128 = lit("128"), *m128 = lit("-128");
    KvObject *p39 = pow2(39);
    unsigned char out[8];
    EXPECT_EQ(_KvLong_AsByteArray(asLongForTest(v128), out, 1, 1, 0, 1), 0);
    EXPECT_EQ(out[0], 0x80);
    // 128 fits one unsigned byte but not a signed one, whose largest value is 127. The final 0
    // asks for a silent failure, so -1 comes back with no exception pending.
    EXPECT_EQ(_KvLong_AsByteArray(asLongForTest(v128), out, 1, 1, 1, 0), -1);
    EXPECT_FALSE(KvErr_Occurred());
    EXPECT_EQ(_KvLong_AsByteArray(asLongForTest(m128), out, 1, 1, 1, 1), 0);
    EXPECT_EQ(out[0], 0x80);
    // expected is the number of bytes the value needs, which may exceed the buffer size n; with n
    // = 0 the call only asks for the size. 255 as a signed native value needs a second byte for
    // its sign bit, -(2^39) just fits 40 bits, and 2^64 needs a ninth byte.
    struct {
        KvObject *v;
        Kv_ssize_t n;
        int flags;
        Kv_ssize_t expected;
    } cases[] = {
        {lit("5"), 0, -1, 8},       {pow2(32), 0, -1, 5},        {lit("255"), 1, KV_NB_UNSIGNED_OK, 1},
        {lit("255"), 1, -1, 1},     {lit("255"), 1, KV_NB_NATIVE, 2}, {KvNumber_Negative(p39), 5, -1, 5},
        {lit("-1"), 4, -1, 4},      {pow2(64), 8, -1, 9},
    };
    for (auto &c : cases) {
        EXPECT_EQ(KvLong_AsNativeBytes(c.v, out, c.n, c.flags), c.expected) << repr(c.v) << " n=" << c.n;
        Kv_DECREF(c.v);
    }
    Kv_DECREF(p39);
    uint32_t u32;
    KvObject *max32 = lit("4294967295"), *p32 = pow2(32), *neg = lit("-1"), *p31 = pow2(31), *v256 = lit("256");
    EXPECT_EQ(KvLong_AsUInt32(max32, &u32), 0);
    EXPECT_EQ(u32, 4294967295u);
    EXPECT_EQ(KvLong_AsUInt32(p32, &u32), -1);
    EXPECT_EQ(pendingMessage(), "OverflowError: Kavrel int too large to convert to C uint32_t");
    EXPECT_EQ(KvLong_AsUInt32(neg, &u32), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: Cannot convert negative int");
    int32_t i32;
    EXPECT_EQ(KvLong_AsInt32(p31, &i32), -1);
    EXPECT_EQ(pendingMessage(), "OverflowError: Kavrel int too large to convert to C int32_t");
    uint8_t u8;
    // The converter signals failure with 0, unlike the conversions above, which return -1.
    EXPECT_EQ(_KvLong_UInt8_Converter(v256, &u8), 0);
    EXPECT_EQ(pendingMessage(), "OverflowError: Kavrel int too large for C uint8_t");
    KvObject *p63 = pow2(63);
    KvLongExportRecord rec;
    // 2^63 does not fit an int64_t, so the export gives three digits and keeps the object in
    // _reserved until KvLong_FreeExport. -(2^63) below does fit: it comes back in value, _reserved
    // stays null and there is nothing to free.
    ASSERT_EQ(KvLong_Export(p63, &rec), 0);
    EXPECT_EQ(rec.ndigits, 3);
    EXPECT_EQ(rec._reserved, p63);
    KvLong_FreeExport(&rec);
    KvObject *m63 = KvNumber_Negative(p63);
    ASSERT_EQ(KvLong_Export(m63, &rec), 0);
    EXPECT_EQ(rec.value, INT64_MIN);
    EXPECT_EQ(rec._reserved, nullptr);
    void *digits;
    EXPECT_EQ(KvLongWriter_Create(0, 0, &digits), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: ndigits must be positive");
    // Both digits must be filled in before the writer is finished. Two zero digits are a longer
    // form of 0 than needed, and finishing must reduce them to the cached zero object.
    KvLongWriter *w = KvLongWriter_Create(1, 2, &digits);
    static_cast<uint32_t *>(digits)[0] = 0;
    static_cast<uint32_t *>(digits)[1] = 0;
    KvObject *z = KvLongWriter_Finish(w);
    EXPECT_EQ(z, KvLong_FromLong(0));
    for (KvObject *o : {v128, m128, max32, p32, neg, p31, v256, p63, m63, z}) Kv_DECREF(o);
}

}  // namespace

namespace {

TEST(LongTest, TextIntoBytesWriter) {
    // The two bytes asked for are the brackets. Each conversion below makes room for its own text
    // and moves p past it; p is passed by address because the buffer may move when it grows.
    KvBytesWriter *w = KvBytesWriter_Create(2);
    char *p = static_cast<char *>(KvBytesWriter_GetData(w));
    p[0] = '[';
    p++;
    KvObject *big = KvNumber_Power(lit("10"), lit("30"), Kv_None), *neg = lit("-255");
    ASSERT_EQ(_KvLong_ToDecimalText(big, nullptr, nullptr, w, &p), 0);
    // The text follows the decimal digits directly, with the sign before the prefix: "-0xff".
    ASSERT_EQ(_KvLong_FormatPow2Base(neg, 16, 1, nullptr, nullptr, w, &p), 0);
    *p++ = ']';
    // The result ends where p stands, so p must point just past the last byte written. The writer
    // is used up by this call and is not released separately.
    KvObject *r = KvBytesWriter_FinishWithPointer(w, p);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(KvBytes_AS_STRING(r)), "[1000000000000000000000000000000-0xff]");
    Kv_DECREF(r);
    Kv_DECREF(big);
    Kv_DECREF(neg);
}

}  // namespace
