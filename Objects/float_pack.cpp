// Objects/float_pack.cpp: IEEE 754 binary16/32/64 byte images of doubles.
// The host's doubles are binary64 little-endian, so no format probing is done. NaN
// payloads are carried over on purpose: binary formats must round-trip a signalling NaN
// rather than hand back the quiet NaN the hardware conversions produce.

#include "internal/floatpack.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "Kavrel.h"

namespace kv {
namespace {

constexpr uint64_t kDoubleQuietBit = uint64_t{1} << 51;
constexpr uint32_t kSingleQuietBit = uint32_t{1} << 22;

uint64_t doubleBits(double x) noexcept {
    uint64_t v;
    std::memcpy(&v, &x, sizeof v);
    return v;
}

double fromBits(uint64_t v) noexcept {
    double x;
    std::memcpy(&x, &v, sizeof x);
    return x;
}

// Stores the low `n` bytes of v in the requested order.
void store(uint64_t v, char *p, int n, int le) noexcept {
    for (int i = 0; i < n; ++i) {
        unsigned char b = static_cast<unsigned char>(v >> (8 * i));
        p[le ? i : n - 1 - i] = static_cast<char>(b);
    }
}

uint64_t load(const char *p, int n, int le) noexcept {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        unsigned char b = static_cast<unsigned char>(p[le ? i : n - 1 - i]);
        v |= static_cast<uint64_t>(b) << (8 * i);
    }
    return v;
}

int halfOverflow() noexcept {
    KvErr_SetString(KvExc_OverflowError, "float too large to pack with e format");
    return -1;
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

int KvFloat_Pack2(double x, char *p, int le) noexcept {
    unsigned sign = std::signbit(x) ? 1u : 0u;
    int e;
    unsigned bits;
    if (x == 0.0) {
        e = 0;
        bits = 0;
    } else if (std::isinf(x)) {
        e = 0x1f;
        bits = 0;
    } else if (std::isnan(x)) {
        e = 0x1f;
        // The quiet bit and the nine below it; an all-zero payload would read as infinity.
        bits = static_cast<unsigned>((doubleBits(x) >> 42) & 0x3ff);
        if (bits == 0) bits = 512;
    } else {
        double f = std::frexp(std::fabs(x), &e);
        if (f < 0.5 || f >= 1.0) {
            KvErr_SetString(KvExc_SystemError, "frexp() result out of range");
            return -1;
        }
        f *= 2.0;
        e--;
        if (e >= 16) return halfOverflow();
        if (e < -25) {
            f = 0.0;
            e = 0;
        } else if (e < -14) {
            f = std::ldexp(f, 14 + e);
            e = 0;
        } else {
            e += 15;
            f -= 1.0;
        }
        f *= 1024.0;
        bits = static_cast<unsigned>(f);
        f -= bits;
        if (f > 0.5 || (f == 0.5 && (bits & 1))) {
            if (++bits == 1024) {
                bits = 0;
                if (++e == 31) return halfOverflow();
            }
        }
    }
    store(bits | static_cast<unsigned>(e) << 10 | sign << 15, p, 2, le);
    return 0;
}

int KvFloat_Pack4(double x, char *p, int le) noexcept {
    float y = static_cast<float>(x);
    if (std::isinf(y) && !std::isinf(x)) {
        KvErr_SetString(KvExc_OverflowError, "float too large to pack with f format");
        return -1;
    }
    uint32_t u;
    std::memcpy(&u, &y, sizeof u);
    if (std::isnan(x) && !(doubleBits(x) & kDoubleQuietBit)) {
        // The narrowing quieted a signalling NaN; give it back its signalling state unless
        // that would leave no payload (an infinity).
        uint32_t cleared = u & ~kSingleQuietBit;
        if (cleared & 0x7fffff) u = cleared;
    }
    store(u, p, 4, le);
    return 0;
}

int KvFloat_Pack8(double x, char *p, int le) noexcept {
    store(doubleBits(x), p, 8, le);
    return 0;
}

double KvFloat_Unpack2(const char *p, int le) noexcept {
    unsigned v = static_cast<unsigned>(load(p, 2, le));
    bool negative = (v >> 15) & 1;
    int e = static_cast<int>((v >> 10) & 0x1f);
    unsigned frac = v & 0x3ff;
    if (e == 0x1f) {
        if (frac == 0) return negative ? -HUGE_VAL : HUGE_VAL;
        // The half's fraction becomes the top of the double's, so a signalling half stays
        // signalling.
        uint64_t bits = (negative ? uint64_t{1} << 63 : 0) | uint64_t{0x7ff} << 52 | static_cast<uint64_t>(frac) << 42;
        return fromBits(bits);
    }
    double x;
    if (e == 0) {
        x = std::ldexp(frac / 1024.0, -14);
    } else {
        x = std::ldexp(1.0 + frac / 1024.0, e - 15);
    }
    return negative ? -x : x;
}

double KvFloat_Unpack4(const char *p, int le) noexcept {
    uint32_t u = static_cast<uint32_t>(load(p, 4, le));
    float f;
    std::memcpy(&f, &u, sizeof f);
    double x = f;
    if (std::isnan(f) && !(u & kSingleQuietBit)) x = fromBits(doubleBits(x) & ~kDoubleQuietBit);
    return x;
}

double KvFloat_Unpack8(const char *p, int le) noexcept { return fromBits(load(p, 8, le)); }

}  // extern "C"
