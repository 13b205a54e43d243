// tests/fuzz/hostnames_fuzz.cpp: arbitrary bytes as a host file name, which reaches the
// runtime from the file system (directory listings, links) and from SQLite's file layer. Its
// UTF-16 form must fit the room of a unit per byte, and must hold no high surrogate without
// its low one: a byte that starts no valid sequence becomes a lone low escape, which the way
// back turns into that byte again.

#include <stdlib.h>
#include <string.h>

#include "harness.h"
#include "winapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exactly the input's size, so that the sanitizer sees a unit written past the room.
    auto *out = static_cast<Kv_wchar *>(malloc((size ? size : 1) * sizeof(Kv_wchar)));
    if (!out) return 0;
    for (bool backslashes : {false, true}) {
        size_t n = kv::win::WidenHostBytes(reinterpret_cast<const char *>(data), size, out, backslashes);
        if (n > size) kvfuzz::finding("more units than bytes");
        for (size_t i = 0; i < n; i++) {
            bool high = out[i] >= 0xD800 && out[i] <= 0xDBFF;
            if (high && (i + 1 == n || out[i + 1] < 0xDC00 || out[i + 1] > 0xDFFF))
                kvfuzz::finding("a high surrogate without its low one");
            if (high) i++;
            else if (out[i] >= 0xDC00 && out[i] <= 0xDFFF && (out[i] < 0xDC80 || out[i] > 0xDCFF))
                kvfuzz::finding("a lone low surrogate that is no byte's escape");
            else if (backslashes && out[i] == u'/')
                kvfuzz::finding("a separator left unturned");
        }
    }
    free(out);
    return 0;
}
