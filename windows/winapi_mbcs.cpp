// windows/winapi_mbcs.cpp: the C runtime's multibyte conversions on its 16-bit wide
// characters, in the C library's current character type (set by setlocale). The host's
// conversions work on 32-bit characters; here a character above U+FFFF is a surrogate pair,
// and a single unit converts alone, so no surrogate unit has a multibyte form.

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>

#include "winapi.h"

namespace kv::win {

size_t crtMbstowcs(Kv_wchar *out, const char *in, size_t size) noexcept {
    const size_t len = std::strlen(in);
    std::mbstate_t st{};
    size_t i = 0, k = 0;
    while (i < len) {
        wchar_t wc;
        size_t used = std::mbrtowc(&wc, in + i, len - i, &st);
        uint32_t c = static_cast<uint32_t>(wc);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) || c > 0x10FFFF) {
            errno = CRT_EILSEQ;
            return static_cast<size_t>(-1);
        }
        size_t need = c >= 0x10000 ? 2 : 1;
        if (out) {
            // A pair is never split: the output stops before a character it cannot hold whole.
            if (k + need > size) return k;
            if (need == 2) {
                c -= 0x10000;
                out[k] = static_cast<Kv_wchar>(0xD800 + (c >> 10));
                out[k + 1] = static_cast<Kv_wchar>(0xDC00 + (c & 0x3FF));
            } else {
                out[k] = static_cast<Kv_wchar>(c);
            }
        }
        k += need;
        i += used;
    }
    if (out && k < size) out[k] = 0;
    return k;
}

int crtWctomb(char *out, Kv_wchar unit) noexcept {
    if (unit >= 0xD800 && unit <= 0xDFFF) {
        errno = CRT_EILSEQ;
        return -1;
    }
    std::mbstate_t st{};
    size_t n = std::wcrtomb(out, static_cast<wchar_t>(unit), &st);
    if (n == static_cast<size_t>(-1)) {
        errno = CRT_EILSEQ;
        return -1;
    }
    return static_cast<int>(n);
}

}  // namespace kv::win
