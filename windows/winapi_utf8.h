// windows/winapi_utf8.h: one code point in UTF-8, for the stand-in layer's conversions that
// may not allocate (the fatal path's debugger text among them).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::win {

/// Writes code point `c` (at most U+10FFFF, no surrogate) to `out`, which has room for four
/// bytes; returns how many it wrote.
inline size_t PutUtf8(uint32_t c, char *out) noexcept {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace kv::win
