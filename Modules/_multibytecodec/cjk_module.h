// Modules/_multibytecodec/cjk_module.h: the skeleton every CJK codec module shares: the
// mapping-table formats and their lookups, the module state with its lists of maps and codec
// records, getcodec, and the borrowing of another module's maps.
#pragma once

#include "multibytecodec.h"
#include "internal/module_slots.h"

/// A two-level table from (first, second) index bytes to 16-bit (wide: 32-bit) values: 256
/// rows, then the values. Each row stores only its span [bottom, top] (bottom > top when the
/// row is empty) and where its values begin, in bytes from the first row. A table holds no
/// pointers, so the loader has nothing to fix up in it and its pages stay shared and
/// untouched until a codec reads them.
struct KvDecodeIndex {
    uint32_t offset;
    unsigned char bottom, top;
};
struct KvWideDecodeIndex {
    uint32_t offset;
    unsigned char bottom, top;
};
struct KvEncodeIndex {
    uint32_t offset;
    unsigned char bottom, top;
};
static_assert(sizeof(KvDecodeIndex) == 8 && sizeof(KvWideDecodeIndex) == 8 && sizeof(KvEncodeIndex) == 8);

struct KvCodecMapEntry {
    const char *name;
    const void *encode;
    const void *decode;
};

struct KvCJKModuleState {
    int32_t map_count;
    int32_t codec_count;
    KvCodecMapEntry *maps;
    KvMultibyteCodecDef *codecs;
};


/// One entry of the JIS X 0213 pair list: first << 16 | second (second 0 for the code a
/// pair-capable character has alone), and its 7-bit code.
struct KvPairEncodeEntry {
    uint32_t key;
    uint16_t code;
};

constexpr int kPairListSize = 46;
constexpr uint16_t kNoPair = 0xFFFD;

constexpr uint16_t kNoDecode = 0xFFFE;   // no character for this code
constexpr uint16_t kNoEncode = 0xFFFF;   // no code for this character

namespace kv::cjk {

/// The value of (first, second) in a table of `Value`s, or `missing` outside the row's span.
template <typename Value, typename Row>
inline Value mapLookup(const Row *table, unsigned first, unsigned second, Value missing) noexcept {
    const Row &row = table[first & 0xFF];
    if (second < row.bottom || second > row.top) return missing;
    const char *values = reinterpret_cast<const char *>(table) + row.offset;
    return reinterpret_cast<const Value *>(values)[second - row.bottom];
}

/// The character of (first, second), or kNoDecode.
inline uint16_t decodeLookup(const KvDecodeIndex *table, unsigned first, unsigned second) noexcept {
    return mapLookup<uint16_t>(table, first, second, kNoDecode);
}

/// The 32-bit value of (first, second), or kNoDecode.
inline uint32_t wideDecodeLookup(const KvWideDecodeIndex *table, unsigned first, unsigned second) noexcept {
    return mapLookup<uint32_t>(table, first, second, uint32_t{kNoDecode});
}

/// The code of a BMP character, or kNoEncode.
inline uint16_t encodeLookup(const KvEncodeIndex *table, uint32_t c) noexcept {
    return mapLookup<uint16_t>(table, (c >> 8) & 0xFF, c & 0xFF, kNoEncode);
}

/// The code of the pair (first, second) in a sorted pair list, or kNoPair.
inline uint16_t findPair(const KvPairEncodeEntry *list, uint32_t first, uint32_t second) noexcept {
    if (second > 0xFFFF) return kNoPair;
    uint32_t key = (first << 16) | second;
    int lo = 0, hi = kPairListSize;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (list[mid].key == key) return list[mid].code;
        if (list[mid].key < key) lo = mid + 1;
        else hi = mid;
    }
    return kNoPair;
}

/// Writes one character to the decoder's output: 0, or kMbErrException.
inline Kv_ssize_t writeChar(_KvUnicodeWriter *writer, Kv_UCS4 c) noexcept {
    return _KvUnicodeWriter_WriteChar(writer, c) < 0 ? kMbErrException : 0;
}

/// What one codec module contributes to the skeleton.
struct ModuleSpec {
    const KvCodecMapEntry *maps;
    int32_t map_count;
    const KvMultibyteCodecDef *codecs;
    int32_t codec_count;
};

/// The execution function of a codec module over its spec; the module state begins with
/// KvCJKModuleState.
int execModule(KvObject *module, const ModuleSpec &spec) noexcept;
void freeModule(void *module) noexcept;
/// The module function getcodec. May run Kavrel code (an import).
KvObject *getCodec(KvObject *module, KvObject *encoding) noexcept;
/// Copies the tables of map `attribute` of module `moduleName`; -1 with an exception.
/// Runs Kavrel code (an import).
int importMap(const char *moduleName, const char *attribute, const void **encode, const void **decode) noexcept;

/// getcodec, the one function every codec module has.
extern KvMethodEntry codecModuleMethods[];

/// The execution function of the codec module that `Spec` describes.
template <const ModuleSpec &Spec>
int execCodecModule(KvObject *module) noexcept {
    return execModule(module, Spec);
}

/// The definition of codec module `name` over `Spec`; its state has `stateSize` bytes and
/// begins with KvCJKModuleState.
template <const ModuleSpec &Spec>
KvModuleDef codecModuleDef(const char *name, Kv_ssize_t stateSize) noexcept {
    return {KvModuleDef_HEAD_INIT, name, nullptr, stateSize, codecModuleMethods,
            standardModuleSlots<execCodecModule<Spec>>, nullptr, nullptr, freeModule};
}

}  // namespace kv::cjk
