// Programs/ulmar.cpp: the console program. Its only link to the runtime is Kv_Main,
// which takes the command line as UTF-16 strings, as the native interface does.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kavrel.h"

namespace {
// Lossless for valid UTF-8; an invalid byte becomes a lone low surrogate
// (0xDC00 + byte) so that arguments that are not UTF-8 still round-trip.
std::u16string widen(const char *s) {
    std::u16string out;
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
            out.push_back(static_cast<char16_t>(0xDC00 + c));
            ++p;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        p += extra + 1;
    }
    return out;
}
}  // namespace

int main(int argc, char **argv) {
    std::vector<std::u16string> args;
    args.reserve(argc);
    for (int i = 0; i < argc; ++i) args.push_back(widen(argv[i]));
    std::vector<Kv_wchar *> wargv;
    for (auto &a : args) wargv.push_back(a.data());
    wargv.push_back(nullptr);
    return Kv_Main(argc, wargv.data());
}
