// Programs/ulmar.cpp: the console program. Its link to the runtime is Kv_Main, which takes
// the command line as UTF-16 strings, as the native interface does; before that, the
// runtime may claim the process as the holder of shared sockets that it starts from here.
// Plain C allocation only: the program then needs nothing of the C++ runtime, which would
// otherwise be loaded or linked in just for this.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kavrel.h"

namespace {
// Lossless for valid UTF-8; an invalid byte becomes a lone low surrogate
// (0xDC00 + byte) so that arguments that are not UTF-8 still round-trip.
// Writes at most strlen(s) units and a terminating zero to out.
void widen(const char *s, Kv_wchar *out) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    while (*p) {
        unsigned c = *p;
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        bool ok = extra >= 0;
        for (int i = 1; ok && i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (ok && extra > 0) {
            static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
            if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) ok = false;
        }
        if (!ok) {
            *out++ = static_cast<Kv_wchar>(0xDC00 + c);
            ++p;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            *out++ = static_cast<Kv_wchar>(0xD800 + (cp >> 10));
            *out++ = static_cast<Kv_wchar>(0xDC00 + (cp & 0x3FF));
        } else {
            *out++ = static_cast<Kv_wchar>(cp);
        }
        p += extra + 1;
    }
    *out = 0;
}
}  // namespace

int main(int argc, char **argv) {
    if (int status = _Kv_SocketHolderMain(argc, argv); status >= 0) return status;
    // One block: the pointer table, then every argument's units (never more than its bytes).
    size_t units = 0;
    for (int i = 0; i < argc; ++i) units += std::strlen(argv[i]) + 1;
    size_t table = (static_cast<size_t>(argc) + 1) * sizeof(Kv_wchar *);
    auto *block = static_cast<char *>(std::malloc(table + units * sizeof(Kv_wchar)));
    if (block == nullptr) {
        std::fputs("ulmar: out of memory\n", stderr);
        return 1;
    }
    auto **wargv = reinterpret_cast<Kv_wchar **>(block);
    auto *next = reinterpret_cast<Kv_wchar *>(block + table);
    for (int i = 0; i < argc; ++i) {
        wargv[i] = next;
        widen(argv[i], next);
        next += std::strlen(argv[i]) + 1;
    }
    wargv[argc] = nullptr;
    int status = Kv_Main(argc, wargv);
    std::free(block);
    return status;
}
