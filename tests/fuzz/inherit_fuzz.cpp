// tests/fuzz/inherit_fuzz.cpp: arbitrary text as the list of descriptors a started program
// inherits, which reaches the runtime from the environment its parent (any program) gave it.
// The list reader must take only numbers that are open and name the listed file, and end
// quietly at anything malformed.

#include <string>

#include "harness.h"
#include "winapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvfuzz::startRuntime();
    std::string list(reinterpret_cast<const char *>(data), size);   // NUL-terminated, cut at the first NUL
    kv::win::CrtAdoptInherited(list.c_str());
    return 0;
}
