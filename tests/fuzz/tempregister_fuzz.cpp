// tests/fuzz/tempregister_fuzz.cpp: arbitrary bytes as a record of the register of temporary
// files, which any program of the user's may have written (or a killed one cut short). The
// reader must stay within the record, offer only paths of marks that parse, and leave a record
// that reads back as itself: every entry that stays whole and parsed again.

#include <stdlib.h>
#include <string.h>

#include "harness.h"
#include "winapi_temporary.h"

namespace {

struct Offered {
    const char *begin, *end;   // the record's bytes
    size_t count;
};

bool keepSome(const char *path, void *context) {
    auto *o = static_cast<Offered *>(context);
    if (path < o->begin || path >= o->end) kvfuzz::finding("a path outside the record");
    if (path[0] != '/') kvfuzz::finding("a path that is not whole");
    if (!memchr(path, '\0', static_cast<size_t>(o->end - path))) kvfuzz::finding("a path not ended in the record");
    // Keeps every other one, so that both ways are taken.
    return ++o->count % 2 == 0;
}

bool keepAll(const char *, void *context) {
    ++static_cast<Offered *>(context)->count;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exactly the record and its closing zero byte, so that the sanitizer sees a read past it.
    auto *bytes = static_cast<char *>(malloc(size + 1));
    if (!bytes) return 0;
    memcpy(bytes, data, size);
    bytes[size] = '\0';
    Offered first{bytes, bytes + size + 1, 0};
    size_t kept = kv::win::KeepRecordEntries(bytes, size, keepSome, &first);
    if (kept > size) kvfuzz::finding("more kept than the record holds");
    if (kept != 0) {
        // What stays reads back whole: the entries kept, each parsed again and kept again.
        bytes[kept] = '\0';
        Offered again{bytes, bytes + kept + 1, 0};
        if (kv::win::KeepRecordEntries(bytes, kept, keepAll, &again) != kept)
            kvfuzz::finding("a kept record that does not read back as itself");
        if (again.count != first.count / 2) kvfuzz::finding("entries kept that were not asked for");
    }
    free(bytes);
    return 0;
}
