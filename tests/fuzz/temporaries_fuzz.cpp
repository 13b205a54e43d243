// tests/fuzz/temporaries_fuzz.cpp: arbitrary text as the list of temporary-file holders a
// started program is handed, which reaches the runtime from the environment its parent (any
// program) gave it. The list reader must take only descriptors that are open on the regular
// file the list names, one an open made temporary, and end quietly at anything malformed.

#include <string>

#include "harness.h"
#include "winapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvfuzz::startRuntime();
    std::string list(reinterpret_cast<const char *>(data), size);   // NUL-terminated, cut at the first NUL
    kv::win::CrtAdoptTemporaries(list.c_str());
    return 0;
}
