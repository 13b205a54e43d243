// tests/fuzz/harness.h: what every fuzz harness shares. Each harness brings one runtime up
// on its first input and keeps it for the whole run; an input may raise any Kavrel
// exception (that is the normal outcome for most inputs), only a crash or a sanitizer
// report is a finding.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "Kavrel.h"

namespace kvfuzz {

/// Starts the runtime once, with the source tree's library folder when none is named.
inline void startRuntime() {
    static bool started = false;
    if (started) return;
    started = true;
    setenv("KAVRELHOME", KV_FUZZ_SOURCE_DIR, 0);
    // The C allocator lets the address sanitizer see every block.
    setenv("KAVRELMALLOC", "malloc", 0);
    Kv_Initialize();
}

/// Drops the exception an input left behind.
inline void clearError() {
    if (KvErr_Occurred()) KvErr_Clear();
}

/// Ends the run as a finding: a check the harness makes on top of the sanitizers failed.
[[noreturn]] inline void finding(const char *what) {
    fprintf(stderr, "fuzz finding: %s\n", what);
    if (KvErr_Occurred()) KvErr_Print();
    abort();
}

}  // namespace kvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
