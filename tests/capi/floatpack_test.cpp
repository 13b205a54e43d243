// tests/capi/floatpack_test.cpp: the IEEE 754 byte images: rounding and overflow at the
// edges of binary16 and binary32, NaN payloads (signalling NaNs must survive), byte order.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "Kavrel.h"
#include "floatpack.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;

double fromBits(uint64_t v) {
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}
uint64_t bitsOf(double d) {
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    return v;
}

// Big-endian image as a number, so that the tables read like the formats.
uint32_t pack2(double x) {
    char b[2];
    EXPECT_EQ(KvFloat_Pack2(x, b, 0), 0) << x << " " << pendingMessage();
    return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 8 | static_cast<unsigned char>(b[1]);
}
uint32_t pack4(double x) {
    char b[4];
    EXPECT_EQ(KvFloat_Pack4(x, b, 0), 0) << x << " " << pendingMessage();
    uint32_t v = 0;
    for (char c : b) v = v << 8 | static_cast<unsigned char>(c);
    return v;
}
double unpack2(uint32_t v) {
    char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    return KvFloat_Unpack2(b, 0);
}

TEST(FloatPack, HalfPrecisionRounding) {
    const struct {
        double x;
        uint32_t image;
    } cases[] = {
        {65504.0, 0x7BFF},
        {65519.99, 0x7BFF},
        {std::ldexp(1.0, -24), 0x0001},          // smallest subnormal
        {std::ldexp(1.0, -25), 0x0000},          // tie goes to even (zero)
        {3 * std::ldexp(1.0, -26), 0x0001},      // above the tie rounds up
        {std::ldexp(1.0, -30), 0x0000},          // far below: a zero
        {-std::ldexp(1.0, -30), 0x8000},         // ... of the right sign
        {std::ldexp(1023.5, -24), 0x0400},       // subnormal rounding into the first normal
        {1.0, 0x3C00},
        {-2.5, 0xC100},
        {1.0 + std::ldexp(1.0, -11), 0x3C00},    // tie, even fraction stays
        {1.0 + 3 * std::ldexp(1.0, -11), 0x3C02},  // tie, odd fraction rounds up
        {-0.0, 0x8000},
        {HUGE_VAL, 0x7C00},
        {-HUGE_VAL, 0xFC00},
        {fromBits(0x7FF0000000000001ull), 0x7E00},  // payload only in the low bits: still a NaN
        {fromBits(0xFFF8000000000000ull), 0xFE00},  // the NaN's sign is kept
    };
    for (const auto &c : cases) EXPECT_EQ(pack2(c.x), c.image) << c.x;
}

TEST(FloatPack, OverflowRaisesAndWritesNothing) {
    const struct {
        int width;
        double x;
        const char *msg;
    } cases[] = {
        {2, 65520.0, "OverflowError: float too large to pack with e format"},
        {2, 1e10, "OverflowError: float too large to pack with e format"},
        {4, 3.4028235677973366e38, "OverflowError: float too large to pack with f format"},
        {4, -1e300, "OverflowError: float too large to pack with f format"},
    };
    for (const auto &c : cases) {
        char b[4] = {'a', 'b', 'c', 'd'};
        int rc = c.width == 2 ? KvFloat_Pack2(c.x, b, 1) : KvFloat_Pack4(c.x, b, 1);
        EXPECT_EQ(rc, -1) << c.x;
        EXPECT_EQ(pendingMessage(), c.msg) << c.x;
        EXPECT_EQ(std::string(b, 4), "abcd") << c.x;
    }
}

TEST(FloatPack, HalfPrecisionUnpack) {
    EXPECT_EQ(unpack2(0x0001), std::ldexp(1.0, -24));
    EXPECT_EQ(unpack2(0xFC00), -HUGE_VAL);
    EXPECT_EQ(unpack2(0x7BFF), 65504.0);
    EXPECT_TRUE(std::signbit(unpack2(0x8000)));
    // A signalling half NaN stays signalling: its payload lands at the top of the double's.
    uint64_t bits = bitsOf(unpack2(0x7C01));
    EXPECT_EQ(bits, 0x7FF0040000000000ull);
    EXPECT_EQ(pack2(fromBits(bits)), 0x7C01u);
    for (uint32_t v = 0; v < 0x7C00; v += 7) EXPECT_EQ(pack2(unpack2(v)), v) << v;
}

TEST(FloatPack, SinglePrecision) {
    EXPECT_EQ(pack4(1e-50), 0u);  // underflow is not an error
    EXPECT_EQ(pack4(HUGE_VAL), 0x7F800000u);
    EXPECT_EQ(pack4(1.5), 0x3FC00000u);
    // A signalling binary32 NaN survives unpack and pack unchanged.
    for (uint32_t image : {0x7F800001u, 0xFFA00000u, 0x7FC00001u}) {
        char b[4] = {static_cast<char>(image), static_cast<char>(image >> 8), static_cast<char>(image >> 16),
                     static_cast<char>(image >> 24)};
        double d = KvFloat_Unpack4(b, 1);
        EXPECT_TRUE(std::isnan(d));
        EXPECT_EQ(pack4(d), image) << std::hex << image;
    }
    // A signalling double NaN whose payload lies below the single's reach becomes quiet
    // rather than infinite.
    EXPECT_EQ(pack4(fromBits(0x7FF0000000000001ull)), 0x7FC00000u);
}

TEST(FloatPack, ByteOrder) {
    char le[8], be[8];
    EXPECT_EQ(KvFloat_Pack8(1.0, le, 1), 0);
    EXPECT_EQ(KvFloat_Pack8(1.0, be, 0), 0);
    EXPECT_EQ(std::string(le, 8), std::string("\0\0\0\0\0\0\xF0\x3F", 8));
    EXPECT_EQ(std::string(be, 8), std::string("\x3F\xF0\0\0\0\0\0\0", 8));
    EXPECT_EQ(KvFloat_Unpack8(le, 1), 1.0);
    EXPECT_EQ(KvFloat_Unpack8(be, 0), 1.0);
    char h[2];
    ASSERT_EQ(KvFloat_Pack2(65504.0, h, 1), 0);
    EXPECT_EQ(std::string(h, 2), "\xFF\x7B");
    EXPECT_EQ(KvFloat_Unpack2(h, 1), 65504.0);
    char s[4];
    ASSERT_EQ(KvFloat_Pack4(-2.0, s, 1), 0);
    EXPECT_EQ(std::string(s, 4), std::string("\0\0\0\xC0", 4));
    EXPECT_EQ(KvFloat_Unpack4(s, 1), -2.0);
}

}  // namespace
