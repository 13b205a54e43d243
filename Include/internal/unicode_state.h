// Include/internal/unicode_state.h: the text subsystem's per-interpreter record,
// embedded in KvInterpreterState as `unicode`. Kept light: state.h includes it.
#pragma once

#include "kvport.h"

struct KvObject;

namespace kv {

struct UnicodeInterpState {
    KvObject *interned = nullptr;        // dict str -> the same str; mortal entries uncounted
    Kv_ssize_t idsSize = 0;              // slots of `ids`
    KvObject **ids = nullptr;            // identifier cache by index, memory domain
    void *writerFree = nullptr;          // at most one cached public writer record
    Kv_ssize_t writerFreeCount = 0;
    // Names given as C text, by the text's address, with the immortal interned str they gave:
    // the same literal asked for again skips hashing and both table searches. An entry is used
    // only while the str's text still equals the bytes at that address.
    struct TextEntry {
        const char *text = nullptr;
        KvObject *str = nullptr;
    };
    static constexpr size_t kTextSlots = 256;
    TextEntry texts[kTextSlots] = {};
};

}  // namespace kv
