// Objects/unicode_shortcopy.h: the byte copy of the text builders.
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

}  // namespace kv
