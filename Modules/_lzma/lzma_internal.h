// Modules/_lzma/lzma_internal.h: what the files of the _lzma module share: the module state, the
// status rule, the memory hooks, the integer converters and the filter chains built from
// filter specifications.
#pragma once

#include "Kavrel.h"
#include "../codec_stream.h"
#include "internal/blocks_output_buffer.h"

#include <lzma.h>

namespace kv::lzmamod {

struct LzmaState {
    KvTypeObject *compressor_type;
    KvTypeObject *decompressor_type;
    KvObject *LZMAError;
    KvObject *empty_args;  // positional arguments when a filter specification is parsed as keywords
};

constexpr int FORMAT_AUTO = 0;
constexpr int FORMAT_XZ = 1;
constexpr int FORMAT_ALONE = 2;
constexpr int FORMAT_RAW = 3;

// A chain holds at most this many filters, plus the terminator.
constexpr int kMaxFilters = LZMA_FILTERS_MAX;

inline LzmaState *moduleState(KvObject *module) noexcept { return static_cast<LzmaState *>(KvModule_GetState(module)); }
inline LzmaState *typeState(KvTypeObject *type) noexcept {
    return static_cast<LzmaState *>(KvType_GetModuleState(type));
}

/// 0, or 1 with the exception for a liblzma result set.
int raiseForStatus(LzmaState *st, lzma_ret status) noexcept;
/// The raw-domain hooks every stream object installs (the library allocates without the
/// interpreter lock).
lzma_allocator memoryHooks() noexcept;

/// "O&" converters: 1, or 0 with the error set.
int vliConverter(KvObject *o, void *out) noexcept;

/// 1, or 0 with the error set; the filter's options then are not allocated.
int filterSpecToFilter(LzmaState *st, KvObject *spec, lzma_filter *filter) noexcept;
/// 0, or -1 with the error set; on success the terminated chain's options belong to the caller.
int filterChainFromSpecs(LzmaState *st, lzma_filter filters[kMaxFilters + 1], KvObject *specs) noexcept;
/// Frees the options of each filter up to the terminator.
void releaseFilterChain(lzma_filter *filters) noexcept;

extern KvType_Spec compressorSpec;
extern KvType_Spec decompressorSpec;

}  // namespace kv::lzmamod
