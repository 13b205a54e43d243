// tests/fuzz/formats_fuzz.cpp: bytes through the data-format parsers: the JSON scanner,
// the CSV reader, struct formats and records, and the binascii decoders. format_list.kv
// picks the parser from the input's first byte. A SystemError is a finding: a parser
// must reject bad data with its own errors.

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvfuzz::startRuntime();
    static KvObject *runFunction = kvfuzz::loadRunFunction(KV_FUZZ_DIR "/format_list.kv");
    return kvfuzz::feedBytes(runFunction, data, size, "a parser raised SystemError");
}
