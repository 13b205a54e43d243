// Objects/unicode_shortcopy.h: the byte copy and compare of short text runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kv {

namespace shortbytes {

// The first and the last W-sized words of an n-byte run (W <= n <= 2W): together they cover
// every byte, overlapping in the middle when n < 2W.
template <class W>
struct Ends {
    W head, tail;
    static Ends read(const unsigned char *p, size_t n) noexcept {
        Ends e;
        std::memcpy(&e.head, p, sizeof(W));
        std::memcpy(&e.tail, p + n - sizeof(W), sizeof(W));
        return e;
    }
    void write(unsigned char *p, size_t n) const noexcept {
        std::memcpy(p, &head, sizeof(W));
        std::memcpy(p + n - sizeof(W), &tail, sizeof(W));
    }
    bool operator==(const Ends &o) const noexcept { return ((head ^ o.head) | (tail ^ o.tail)) == 0; }
};

}  // namespace shortbytes

/// Copies n bytes between blocks that do not overlap. Words, syllables and separators are a
/// few bytes long, where a library call costs more than the copy: up to 16 bytes move as two
/// loads and two stores that may overlap each other, never touching a byte outside either range.
inline void copyShortBytes(void *dst, const void *src, size_t n) noexcept {
    auto *d = static_cast<unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    if (n > 16) {
        std::memcpy(d, s, n);
    } else if (n >= 8) {
        shortbytes::Ends<uint64_t>::read(s, n).write(d, n);
    } else if (n >= 4) {
        shortbytes::Ends<uint32_t>::read(s, n).write(d, n);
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
    if (n >= 8) return shortbytes::Ends<uint64_t>::read(a, n) == shortbytes::Ends<uint64_t>::read(b, n);
    if (n >= 4) return shortbytes::Ends<uint32_t>::read(a, n) == shortbytes::Ends<uint32_t>::read(b, n);
    if (n == 0) return true;
    return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

}  // namespace kv
