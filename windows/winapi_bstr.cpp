// windows/winapi_bstr.cpp: SysAllocStringLen, SysFreeString and SysStringLen. The block is
// the 4-byte length prefix (in bytes, not counting the terminator), the units and a zero
// unit; the string's address is the first unit, so the prefix sits just before it.

#include "winapi.h"

#include <stdlib.h>
#include <string.h>

namespace kv::win {

BSTR SysAllocStringLen(const Kv_wchar *text, uint32_t length) noexcept {
    uint64_t bytes = static_cast<uint64_t>(length) * sizeof(Kv_wchar);
    if (bytes > UINT32_MAX) return nullptr;
    auto *block = static_cast<char *>(malloc(sizeof(uint32_t) + bytes + sizeof(Kv_wchar)));
    if (!block) return nullptr;
    uint32_t prefix = static_cast<uint32_t>(bytes);
    memcpy(block, &prefix, sizeof prefix);
    auto *units = reinterpret_cast<Kv_wchar *>(block + sizeof(uint32_t));
    if (text) memcpy(units, text, bytes);
    units[length] = 0;
    return units;
}

void SysFreeString(BSTR text) noexcept {
    if (text) free(reinterpret_cast<char *>(text) - sizeof(uint32_t));
}

uint32_t SysStringLen(BSTR text) noexcept {
    if (!text) return 0;
    uint32_t prefix;
    memcpy(&prefix, reinterpret_cast<char *>(text) - sizeof(uint32_t), sizeof prefix);
    return prefix / static_cast<uint32_t>(sizeof(Kv_wchar));
}

}  // namespace kv::win
