// Include/internal/utf8_unit.h: one code point written as UTF-8, for the small converters
// of start-up, status records and the platform layer that cannot use str objects.
#pragma once

#include <cstdint>

namespace kv {

/// Writes the UTF-8 form of c (at most 4 bytes) to dst; the number of bytes written.
/// Surrogates are written like any other code point: callers that must reject them do so.
constexpr int writeUtf8(uint32_t c, char *dst) noexcept {
    if (c < 0x80) {
        dst[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        dst[0] = static_cast<char>(0xC0 | (c >> 6));
        dst[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        dst[0] = static_cast<char>(0xE0 | (c >> 12));
        dst[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        dst[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    dst[0] = static_cast<char>(0xF0 | (c >> 18));
    dst[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    dst[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    dst[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace kv
