// Modules/_zstd/zstd_internal.h: what the parts of the _zstd module share: the per-module
// state, the dictionary record and its digests, the library-error rule and argument helpers.
#pragma once

#include <stdint.h>

#include "Kavrel.h"
#include "internal/blocks_output_buffer.h"
#include "internal/ref.h"

#include "../codec_stream.h"

#include <zstd.h>

namespace kv::zstdmod {

using codecstream::BufferArg;
using codecstream::MutexGuard;

struct ZstdState {
    KvTypeObject *dict_type;
    KvTypeObject *compressor_type;
    KvTypeObject *decompressor_type;
    KvObject *ZstdError;
    KvObject *compression_parameter_type;    // registered by set_parameter_types, else null
    KvObject *decompression_parameter_type;
};

// The library calls whose failures the module reports, each with its own message.
enum class ErrorKind {
    Decompress,
    Compress,
    SetPledgedInputSize,
    LoadDictForDecompression,
    LoadDictForCompression,
    CompressionParameterBounds,
    DecompressionParameterBounds,
    SetCompressionLevel,
    TrainDict,
    FinalizeDict,
};

/// Raises ZstdError with the kind's message and the library's name for code.
void raiseZstdError(ZstdState *st, ErrorKind kind, size_t code) noexcept;
/// Raises ValueError for a parameter value the library refused, naming its valid range.
void raiseParameterError(bool isCompress, int key, int value) noexcept;

// How a stream object loads a dictionary.
enum DictMode : int { kDigested = 0, kUndigested = 1, kPrefix = 2 };

struct ZstdDictObject {
    KvObject ob_base;
    ZSTD_DDict *digest_for_decompression;  // made on first digested use by a decompressor
    KvObject *digests_by_level;            // dict: level -> capsule of a ZSTD_CDict
    char *content;                         // our own copy, never changed
    Kv_ssize_t content_size;               // at least 8
    uint32_t dict_id;                      // 0 for raw content
    KvMutex lock;                          // guards the digests and every loading into a context
};

/// Reads a zstd_dict argument: a ZstdDict (with defaultMode) or an exact (ZstdDict, mode)
/// tuple. The dictionary is borrowed from the argument. false with TypeError.
bool resolveZstdDict(ZstdState *st, KvObject *arg, int defaultMode, ZstdDictObject **dict, int *mode) noexcept;
/// The prepared compression dictionary for level, made once; the caller holds dict->lock.
/// Borrowed from the dictionary object; null with the error set.
ZSTD_CDict *compressionDigestForLevel(ZstdState *st, ZstdDictObject *dict, int level) noexcept;
/// The prepared decompression dictionary, made once; the caller holds dict->lock.
ZSTD_DDict *decompressionDigest(ZstdState *st, ZstdDictObject *dict) noexcept;

extern KvType_Spec dictSpec;
extern KvType_Spec compressorSpec;
extern KvType_Spec decompressorSpec;

inline ZstdState *moduleState(KvObject *module) noexcept { return static_cast<ZstdState *>(KvModule_GetState(module)); }
inline ZstdState *typeState(KvTypeObject *type) noexcept {
    return static_cast<ZstdState *>(KvType_GetModuleState(type));
}

// The parsed argument i, or null when absent (on the fast path only the caller's
// positionals exist).
inline KvObject *argAt(KvObject *const *argv, KvObject *const *args, Kv_ssize_t nargs, int i) noexcept {
    return argv != args || i < nargs ? argv[i] : nullptr;
}

/// A C int argument; false with the error set.
inline bool intArg(KvObject *o, int *out) noexcept {
    *out = KvLong_AsInt(o);
    return !(*out == -1 && KvErr_Occurred());
}

/// An __index__ argument as a signed 64-bit size; false with the error set.
inline bool ssizeArg(KvObject *o, Kv_ssize_t *out) noexcept {
    Ref index{_KvNumber_Index(o)};
    if (!index) return false;
    *out = KvLong_AsSsize_t(index.get());
    return !(*out == -1 && KvErr_Occurred());
}

inline bool isInstance(KvObject *o, KvTypeObject *type) noexcept {
    return KV_TYPE(o) == type || KvType_IsSubtype(KV_TYPE(o), type);
}

/// Walks an options dict in its order. A key whose exact type is `refused` (a registered
/// parameter type of the other direction) raises TypeError with refusedMessage; key and value
/// become C ints and go to set(key, value), which returns false with the error set. Each pair
/// is held meanwhile: the conversions may run Kavrel code that changes the dict.
template <class Set>
bool applyOptions(const char *typeName, KvObject *options, KvObject *refused, const char *refusedMessage,
                  Set set) noexcept {
    if (!KvDict_Check(options)) {
        KvErr_Format(KvExc_TypeError, "%s() argument 'options' must be dict, not %T", typeName, options);
        return false;
    }
    Kv_ssize_t pos = 0;
    KvObject *k, *v;
    while (KvDict_Next(options, &pos, &k, &v)) {
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        if (refused && reinterpret_cast<KvObject *>(KV_TYPE(key.get())) == refused) {
            KvErr_SetString(KvExc_TypeError, refusedMessage);
            return false;
        }
        int keyValue, valueValue;
        if (!intArg(key.get(), &keyValue) || !intArg(value.get(), &valueValue) || !set(keyValue, valueValue))
            return false;
    }
    return true;
}

/// Loads a zstd_dict argument into a context with the dictionary's lock held:
/// load(dict, mode, &result) makes the library call for the mode (false when making a digest
/// failed, with the error set); a library error raises ZstdError of kind.
template <class Load>
bool loadZstdDict(ZstdState *st, KvObject *arg, int defaultMode, ErrorKind kind, Load load) noexcept {
    ZstdDictObject *dict;
    int mode;
    if (!resolveZstdDict(st, arg, defaultMode, &dict, &mode)) return false;
    MutexGuard guard(&dict->lock);
    size_t r;
    if (!load(dict, mode, &r)) return false;
    if (!ZSTD_isError(r)) return true;
    raiseZstdError(st, kind, r);
    return false;
}

}  // namespace kv::zstdmod
