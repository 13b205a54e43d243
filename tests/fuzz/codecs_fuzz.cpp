// tests/fuzz/codecs_fuzz.cpp: bytes through every decoder the runtime has, with every
// error handler, whole and in two incremental pieces. The choice is made by
// codec_list.kv from the input's first two bytes. A SystemError is a finding too: a
// decoder must reject bad data with the codec errors, not trip over its own state.

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvfuzz::startRuntime();
    static KvObject *runFunction = kvfuzz::loadRunFunction(KV_FUZZ_DIR "/codec_list.kv");
    return kvfuzz::feedBytes(runFunction, data, size, "a decoder raised SystemError");
}
