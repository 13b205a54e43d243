// tests/fuzz/script_fuzz.cpp: a harness whose work is a Kavrel script under tests/fuzz: the
// build compiles this file once per such harness, naming the script in KV_FUZZ_SCRIPT.
// The script's run() gets each input as bytes and swallows the errors a parser is meant
// to raise; a SystemError, a crash or a sanitizer report is a finding.

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvfuzz::startRuntime();
    static KvObject *runFunction = kvfuzz::loadRunFunction(KV_FUZZ_DIR "/" KV_FUZZ_SCRIPT);
    return kvfuzz::feedBytes(runFunction, data, size, "SystemError from " KV_FUZZ_SCRIPT);
}
