// tests/fuzz/zlib_fuzz.cpp: arbitrary bytes through zlib's decompressors (one-shot, the
// Decompress object under an output limit, _ZlibDecompressor in small steps) for every
// container, and through a compress/decompress round trip that must give the input back.

#include "harness.h"

namespace {

// Imports zlib on the first call and keeps that one reference for the whole run. The runtime must
// already be started, so the harness calls startRuntime() first.
KvObject *zlibModule() {
    static KvObject *module = nullptr;
    if (!module && !(module = KvImport_ImportModule("zlib"))) kvfuzz::finding("zlib does not import");
    return module;
}

// The format must take an object and then a long long, as "OL" does. Gives back a new reference,
// or null with the exception already dropped, so rejected data counts as a normal outcome.
KvObject *call(KvObject *target, const char *name, const char *format, KvObject *data, long long n) {
    KvObject *r = KvObject_CallMethod(target, name, format, data, n);
    if (!r) kvfuzz::clearError();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvfuzz::startRuntime();
    KvObject *zlib = zlibModule();
    KvObject *input = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(data), static_cast<Kv_ssize_t>(size));
    if (!input) kvfuzz::finding("no input bytes");
    // zlib's window-bits convention: 15 expects the zlib header, -15 raw deflate, 31 (15 + 16)
    // gzip, and 47 (15 + 32) detects zlib or gzip by the header.
    const long long containers[] = {15, -15, 31, 47};
    for (long long wbits : containers) {
        Kv_XDECREF(call(zlib, "decompress", "OL", input, wbits));
        // The object form with a small limit, feeding back what it left unconsumed.
        KvObject *d = KvObject_CallMethod(zlib, "decompressobj", "L", wbits);
        if (!d) kvfuzz::finding("decompressobj failed");
        KvObject *chunk = Kv_NewRef(input);
        // At most 64 steps of 13 bytes, so 832 bytes of output, which bounds the time spent on an
        // input that expands enormously.
        for (int step = 0; step < 64 && chunk && KvBytes_GET_SIZE(chunk) > 0; ++step) {
            Kv_XDECREF(call(d, "decompress", "OL", chunk, 13));
            KvObject *tail = KvObject_GetAttrString(d, "unconsumed_tail");
            // chunk takes over the tail's reference and the old chunk is released; a null tail
            // ends the loop.
            Kv_SETREF(chunk, tail);
        }
        Kv_XDECREF(chunk);
        Kv_XDECREF(KvObject_CallMethod(d, "flush", nullptr));
        kvfuzz::clearError();
        Kv_DECREF(d);
        KvObject *zd = KvObject_CallMethod(zlib, "_ZlibDecompressor", "L", wbits);
        if (!zd) kvfuzz::finding("_ZlibDecompressor failed");
        KvObject *first = call(zd, "decompress", "OL", input, 7);
        // The input went in whole above, so empty bytes now draw out what the object still holds,
        // 7 bytes at a time. An error makes first null and ends the loop.
        for (int step = 0; first && step < 64; ++step) {
            Kv_DECREF(first);
            KvObject *empty = KvBytes_FromStringAndSize(nullptr, 0);
            first = call(zd, "decompress", "OL", empty, 7);
            Kv_DECREF(empty);
        }
        Kv_XDECREF(first);
        Kv_DECREF(zd);
    }
    KvObject *packed = KvObject_CallMethod(zlib, "compress", "O", input);
    if (!packed) kvfuzz::finding("compress failed");
    KvObject *back = KvObject_CallMethod(zlib, "decompress", "O", packed);
    // The comparison gives -1 on error and 0 on a difference, so testing for anything but 1
    // catches both.
    if (!back || KvObject_RichCompareBool(back, input, KvCmp_EQUAL) != 1) kvfuzz::finding("round trip lost data");
    Kv_DECREF(back);
    Kv_DECREF(packed);
    Kv_DECREF(input);
    return 0;
}
