// windows/winapi_utf8.h: wide text as UTF-8 for the host calls of the stand-in layer.
#pragma once

#include <cstdint>

#include "kvport.h"
#include "internal/utf8_unit.h"

namespace kv::win {

/// What becomes of a surrogate unit that is not half of a pair.
enum class LoneSurrogate {
    Replaced,  // U+FFFD: the host gets valid UTF-8
    HostByte,  // an escaped host byte (U+DC80..U+DCFF) is that byte again; any other as it stands
};

/// The UTF-8 of a NUL-terminated wide text, pairs joined, in memory from malloc; null without
/// memory.
char *MallocUtf8(const Kv_wchar *text, LoneSurrogate lone) noexcept;

}  // namespace kv::win
