// Modules/zlib/zlib_internal.h: what the files of the zlib module share: the per-module state,
// the stream-object record, buffer arguments, the error rule and the memory hooks.
#pragma once

#include "Kavrel.h"
#include "internal/blocks_output_buffer.h"
#include "internal/ref.h"

#include <zlib.h>

namespace kv::zlibmod {

struct ZlibState {
    KvTypeObject *comp_type;
    KvTypeObject *decomp_type;
    KvTypeObject *zdecomp_type;
    KvObject *zlib_error;
};

// The record of Compress and Decompress.
struct ZlibStreamObject {
    KvObject ob_base;
    z_stream stream;
    KvObject *unused_data;
    KvObject *unconsumed_tail;
    char eof;
    char initialised;
    KvObject *zdict;
    KvMutex lock;
};

// A simple buffer held for the length of one call.
struct BufferArg {
    KvBufferView view{};
    bool held = false;
    BufferArg() = default;
    BufferArg(const BufferArg &) = delete;
    BufferArg &operator=(const BufferArg &) = delete;
    ~BufferArg() { release(); }
    int get(KvObject *o) noexcept {
        if (KvObject_GetBuffer(o, &view, KvBUF_SIMPLE) < 0) return -1;
        held = true;
        return 0;
    }
    void release() noexcept {
        if (held) KvBuffer_Release(&view);
        held = false;
    }
    Bytef *data() const noexcept { return static_cast<Bytef *>(view.data); }
    Kv_ssize_t len() const noexcept { return view.byte_len; }
};

// Locks an object's mutex for a scope; waiting gives up the interpreter lock.
struct MutexGuard {
    KvMutex *m;
    explicit MutexGuard(KvMutex *mutex) noexcept : m(mutex) { KvMutex_Lock(m); }
    ~MutexGuard() { KvMutex_Unlock(m); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;
};

constexpr uInt kMaxSlice = 0xFFFFFFFFu;
constexpr int DEF_BUF_SIZE = 16384;
constexpr int DEF_MEM_LEVEL = 8;

// The parsed argument i: on the fast path only the caller's positionals exist.
inline KvObject *argAt(KvObject *const *argv, KvObject *const *args, Kv_ssize_t nargs, int i) noexcept {
    return argv != args || i < nargs ? argv[i] : nullptr;
}

inline ZlibState *moduleState(KvObject *module) noexcept { return static_cast<ZlibState *>(KvModule_GetState(module)); }
inline ZlibState *classState(KvTypeObject *cls) noexcept { return static_cast<ZlibState *>(KvType_GetModuleState(cls)); }

/// Raises zlib.error for a library result code.
void reportError(ZlibState *st, z_stream *zst, int code, const char *context) noexcept;
/// Sets the raw-allocator hooks and clears the input.
void prepareStream(z_stream *zst) noexcept;
/// Hands the next input slice to the library; the flush mode for it.
int nextSlice(z_stream *zst, Kv_ssize_t *remaining) noexcept;
/// A C int argument; false with the error set.
bool intArg(KvObject *o, int *out) noexcept;
/// An __index__ argument as a signed 64-bit size; false with the error set.
bool ssizeArg(KvObject *o, Kv_ssize_t *out) noexcept;

KvObject *compressobj(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *decompressobj(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
extern KvType_Spec compSpec;
extern KvType_Spec decompSpec;
extern KvType_Spec zdecompSpec;

}  // namespace kv::zlibmod
