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
    // One version option prints the product line, two the full version text.
    int versions = 0;
    bool other = false;
    for (int i = 1; i < argc; i++) {
        if (kv::equals(argv[i], "-V") || kv::equals(argv[i], "--version")) versions++;
        else if (kv::equals(argv[i], "-VV")) versions += 2;
        else other = true;
    }
    if (versions > 0 && !other) {
        if (versions == 1) kv::printVersionLine();
        else std::printf("%s\n", Kv_GetVersion());
        std::fflush(stdout);
        return 0;
    }
    std::fprintf(stderr, "ulmar: running programs is not available yet\n");
    return 2;
}
