// Kavrel/version.cpp: the version and build-information texts.
// Both are formatted once per process into fixed buffers and never change afterwards,
// so callers may keep the pointers.

#include "lifecycle.h"

#include <cstdio>

namespace kv {
namespace {

constexpr const char kVersionText[] = "Ulmar 1.0.0 (NDRV Native Production Core) [Windows/MSVC]";

char versionBuffer[300];
char buildInfoBuffer[76];

}  // namespace
}  // namespace kv

extern "C" {

const char *Kv_GetVersion(void) KV_NOEXCEPT {
    // Function-local static: formatted exactly once, even with concurrent first calls.
    static const bool filled =
        (std::snprintf(kv::versionBuffer, sizeof kv::versionBuffer, "%s", kv::kVersionText), true);
    (void)filled;
    return kv::versionBuffer;
}

const char *Kv_GetBuildInfo(void) KV_NOEXCEPT {
    static const bool filled = (std::snprintf(kv::buildInfoBuffer, sizeof kv::buildInfoBuffer,
                                              "%s%s%s, %.20s, %.9s", "heads/ulmar-dirty", ":", "bcba58f",
                                              "Oct 30 2026", "19:11:32"),
                                true);
    (void)filled;
    return kv::buildInfoBuffer;
}

int _Kv_GetBuiltWithAssert(void) KV_NOEXCEPT { return 0; }

}  // extern "C"
