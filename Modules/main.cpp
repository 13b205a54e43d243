// Modules/main.cpp: the console entry. For now it answers the version options only;
// running programs arrives with the full start-up.

#include "lifecycle.h"

#include <cstdio>
#include <cstring>

namespace kv {
namespace {

bool equals(const Kv_wchar *arg, const char *ascii) noexcept {
    for (; *ascii; ++arg, ++ascii) {
        if (*arg != static_cast<Kv_wchar>(static_cast<unsigned char>(*ascii))) return false;
    }
    return *arg == 0;
}

// The version number: the word after the product name in the version text.
void printVersionLine() noexcept {
    const char *text = Kv_GetVersion();
    const char *start = std::strchr(text, ' ');
    start = start ? start + 1 : text;
    size_t len = std::strcspn(start, " ");
    std::printf("Kavrel %.*s\n", static_cast<int>(len), start);
}

}  // namespace
}  // namespace kv

extern "C" int Kv_Main(int argc, Kv_wchar **argv) KV_NOEXCEPT {
    if (argc == 2 && (kv::equals(argv[1], "-V") || kv::equals(argv[1], "--version"))) {
        kv::printVersionLine();
        std::fflush(stdout);
        return 0;
    }
    std::fprintf(stderr, "ulmar: running programs is not available yet\n");
    return 2;
}
