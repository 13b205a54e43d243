// Objects/unicode_shortcopy.h: the byte copy and compare of short text runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kv {

/// Copies n bytes between blocks that do not overlap. Words, syllables and separators are a
/// few bytes long, where a library call costs more than the copy: up to 16 bytes move as two
/// loads and two stores that may overlap each other, never touching a byte outside either range.
inline void copyShortBytes(void *dst, const void *src, size_t n) noexcept {
    auto *d = static_cast<unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    if (n > 16) {
        std::memcpy(d, s, n);
    } else if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else if (n > 0) {
        // 1 to 3 bytes: the first, the middle and the last cover them all.
        unsigned char first = s[0], mid = s[n / 2], last = s[n - 1];
        d[0] = first;
        d[n / 2] = mid;
        d[n - 1] = last;
    }
}


/// Equality of two byte runs of the same length n <= 16, the length of most names and
/// words: two overlapping word compares instead of a loop over the bytes or a library call.
inline bool sameShortBytes(const void *x, const void *y, size_t n) noexcept {
    auto *a = static_cast<const unsigned char *>(x);
    auto *b = static_cast<const unsigned char *>(y);
    if (n >= 8) {
        uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 8);
        std::memcpy(&b0, b, 8);
        std::memcpy(&a1, a + n - 8, 8);
        std::memcpy(&b1, b + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n >= 4) {
        uint32_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 4);
        std::memcpy(&b0, b, 4);
        std::memcpy(&a1, a + n - 4, 4);
        std::memcpy(&b1, b + n - 4, 4);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n == 0) return true;
    return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

}  // namespace kv
