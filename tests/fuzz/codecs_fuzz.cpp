// tests/fuzz/codecs_fuzz.cpp: bytes through every decoder the runtime has, with every
// error handler, whole and in two incremental pieces. The choice is made by
// codec_list.kv from the input's first two bytes. A SystemError is a finding too: a
// decoder must reject bad data with the codec errors, not trip over its own state.

#include <string>

#include "harness.h"

namespace {

KvObject *runFunction = nullptr;

void loadCodecList() {
    FILE *f = fopen(KV_FUZZ_DIR "/codec_list.kv", "rb");
    if (f == nullptr) kvfuzz::finding("cannot open codec_list.kv");
    std::string text;
    char buf[4096];
    for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, got);
    fclose(f);
    KvObject *main = KvImport_AddModule("__main__");
    KvObject *globals = main ? KvModule_GetDict(main) : nullptr;
    KvObject *r = globals ? KvRun_String(text.c_str(), Kv_file_input, globals, globals) : nullptr;
    if (r == nullptr) kvfuzz::finding("codec_list.kv failed");
    Kv_DECREF(r);
    runFunction = KvDict_GetItemString(globals, "run");
    if (runFunction == nullptr) kvfuzz::finding("codec_list.kv defines no run()");
    Kv_INCREF(runFunction);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvfuzz::startRuntime();
    if (runFunction == nullptr) loadCodecList();
    KvObject *bytes = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(data), static_cast<Kv_ssize_t>(size));
    if (bytes == nullptr) kvfuzz::finding("no memory for the input");
    KvObject *r = KvObject_CallOneArg(runFunction, bytes);
    Kv_DECREF(bytes);
    if (r == nullptr && KvErr_ExceptionMatches(KvExc_SystemError)) kvfuzz::finding("a decoder raised SystemError");
    Kv_XDECREF(r);
    kvfuzz::clearError();
    return 0;
}
