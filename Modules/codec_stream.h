// Modules/codec_stream.h: what the _lzma and _bz2 stream objects share: buffer arguments,
// the object lock held for a method's whole run, the decompress argument rule, and the store
// that keeps input the library has not consumed from one decompress call to the next.
// Header-only, since each module is a library of its own.
#pragma once

#include "Kavrel.h"
#include "internal/ref.h"

#include <stdint.h>
#include <string.h>

namespace kv::codecstream {

// A simple contiguous buffer held for the length of one call.
struct BufferArg {
    KvBufferView view{};
    bool held = false;
    BufferArg() = default;
    BufferArg(const BufferArg &) = delete;
    BufferArg &operator=(const BufferArg &) = delete;
    ~BufferArg() {
        if (held) KvBuffer_Release(&view);
    }
    int get(KvObject *o) noexcept {
        if (KvObject_GetBuffer(o, &view, KvBUF_SIMPLE) < 0) return -1;
        held = true;
        return 0;
    }
    const uint8_t *data() const noexcept { return static_cast<const uint8_t *>(view.data); }
    uint64_t len() const noexcept { return static_cast<uint64_t>(view.byte_len); }
};

// Locks an object's mutex for a scope; waiting gives up the interpreter lock.
struct MutexGuard {
    KvMutex *m;
    explicit MutexGuard(KvMutex *mutex) noexcept : m(mutex) { KvMutex_Lock(m); }
    ~MutexGuard() { KvMutex_Unlock(m); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;
};

// decompress(data, max_length=-1), by position or keyword; a negative max_length is no limit.
inline bool decompressArgs(KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames, BufferArg *data,
                           int64_t *maxLength) noexcept {
    static const char *const keywords[] = {"data", "max_length", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "decompress", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 2, 0, 0, buf);
    if (!argv) return false;
    // Parameters are converted in their order: the data first, then the limit.
    if (data->get(argv[0]) != 0) return false;
    *maxLength = -1;
    KvObject *limit = argv != args || nargs > 1 ? argv[1] : nullptr;
    if (limit) {
        Ref index{_KvNumber_Index(limit)};
        if (!index) return false;
        Kv_ssize_t v = KvLong_AsSsize_t(index.get());
        if (v == -1 && KvErr_Occurred()) return false;
        *maxLength = v;
    }
    return true;
}

// Input the library has not consumed yet. Between calls the pending bytes lie in `store`;
// `next` (the library's input pointer) is null exactly when nothing is pending and `left`
// counts them. P and N are the library's pointer and count types.
struct InputStore {
    uint8_t *store = nullptr;
    uint64_t size = 0;

    ~InputStore() { KvMem_Free(store); }

    // Joins the pending bytes and this call's data into one input. Sets *usingStore when the
    // input lies in the store (else it is the caller's buffer, valid for this call only).
    // 0, or -1 with MemoryError and nothing changed.
    template <class P, class N>
    int assemble(P &next, N &left, const uint8_t *data, uint64_t len, bool *usingStore) noexcept {
        if (!next) {
            next = reinterpret_cast<P>(const_cast<uint8_t *>(data));
            left = static_cast<N>(len);
            *usingStore = false;
            return 0;
        }
        auto *at = const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(next));
        uint64_t pending = static_cast<uint64_t>(left);
        uint64_t offset = static_cast<uint64_t>(at - store);
        uint64_t freeAtEnd = size - offset - pending;
        uint64_t freeTotal = size - pending;
        if (freeTotal < len) {
            if (len > static_cast<uint64_t>(INT64_MAX) - offset - pending) {
                KvErr_NoMemory();
                return -1;
            }
            uint64_t grown = size + len - freeAtEnd;
            auto *p = static_cast<uint8_t *>(KvMem_Realloc(store, static_cast<size_t>(grown)));
            if (!p) {
                KvErr_NoMemory();
                return -1;
            }
            store = p;
            size = grown;
            at = p + offset;
        } else if (freeAtEnd < len) {
            memmove(store, at, static_cast<size_t>(pending));
            at = store;
        }
        if (len) memcpy(at + pending, data, static_cast<size_t>(len));
        next = reinterpret_cast<P>(at);
        left = static_cast<N>(pending + len);
        *usingStore = true;
        return 0;
    }

    // After the output loop: at the end of the stream the rest of the input becomes
    // unused_data; otherwise what is left is kept (copied into the store when it still lies
    // in the caller's buffer). `moreOutput` says the library may have output ready without
    // new input. 0, or -1 with MemoryError; the caller then drops the pending input.
    template <class P, class N>
    int settle(P &next, N &left, bool usingStore, bool eof, bool moreOutput, char *needsInput,
               KvObject **unusedData) noexcept {
        auto *at = const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(next));
        uint64_t pending = static_cast<uint64_t>(left);
        if (eof) {
            *needsInput = 0;
            if (pending > 0) {
                KvObject *unused = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(at),
                                                             static_cast<Kv_ssize_t>(pending));
                if (!unused) return -1;
                Kv_SETREF(*unusedData, unused);
            }
            return 0;
        }
        if (pending == 0) {
            next = nullptr;
            *needsInput = moreOutput ? 0 : 1;
            return 0;
        }
        *needsInput = 0;
        if (usingStore) return 0;
        if (store && size < pending) {
            KvMem_Free(store);
            store = nullptr;
            size = 0;
        }
        if (!store) {
            store = static_cast<uint8_t *>(KvMem_Malloc(static_cast<size_t>(pending)));
            if (!store) {
                KvErr_NoMemory();
                return -1;
            }
            size = pending;
        }
        memcpy(store, at, static_cast<size_t>(pending));
        next = reinterpret_cast<P>(store);
        return 0;
    }
};

// Points a library stream at a new output block of the blocks output buffer; false when the
// buffer could not begin or grow (the free count is then left at its largest value, and the
// call fails). `next` is read only after `size` is known, so both may come from one call.
template <class Stream>
bool takeBlock(Stream *s, int64_t size, void *const *next) noexcept {
    using Count = decltype(s->avail_out);
    if (size < 0) {
        s->avail_out = static_cast<Count>(~Count{0});
        return false;
    }
    s->next_out = static_cast<decltype(s->next_out)>(*next);
    s->avail_out = static_cast<Count>(size);
    return true;
}

// The unused_data getter of a decompressor record with eof, unused_data and lock: empty
// until the end of the stream, then read under the lock.
template <class Decompressor>
KvObject *unusedDataGetter(KvObject *op, void *) noexcept {
    auto *self = reinterpret_cast<Decompressor *>(op);
    if (!self->eof) return KvBytes_FromStringAndSize(nullptr, 0);
    MutexGuard guard(&self->lock);
    return Kv_NewRef(self->unused_data);
}

// compress(data) and flush() of a compressor record with flush_done and lock, over its coding
// step: data goes in until the one flush, which ends the stream, after which both refuse.
template <class C, class Action, KvObject *(*Step)(C *, const uint8_t *, uint64_t, Action), Action Run>
KvObject *compressMethod(KvObject *op, KvObject *arg) noexcept {
    BufferArg data;
    if (data.get(arg) < 0) return nullptr;
    auto *self = reinterpret_cast<C *>(op);
    MutexGuard guard(&self->lock);
    if (self->flush_done) {
        KvErr_SetString(KvExc_ValueError, "Compressor has been flushed");
        return nullptr;
    }
    return Step(self, data.data(), data.len(), Run);
}

template <class C, class Action, KvObject *(*Step)(C *, const uint8_t *, uint64_t, Action), Action Finish>
KvObject *flushMethod(KvObject *op, KvObject *) noexcept {
    auto *self = reinterpret_cast<C *>(op);
    MutexGuard guard(&self->lock);
    if (self->flush_done) {
        KvErr_SetString(KvExc_ValueError, "Repeated call to flush()");
        return nullptr;
    }
    // A failed flush ends the object's use as well.
    self->flush_done = 1;
    return Step(self, nullptr, 0, Finish);
}

inline constexpr char kCompressDoc[] =
    "compress($self, data, /)\n--\n\n"
    "Provide data to the compressor object.\n\n"
    "Returns a chunk of compressed data if possible, or b'' otherwise.\n\n"
    "When you have finished providing data to the compressor, call the\n"
    "flush() method to finish the compression process.";

inline constexpr char kFlushDoc[] =
    "flush($self, /)\n--\n\n"
    "Finish the compression process.\n\n"
    "Returns the compressed data left in internal buffers.\n\n"
    "The compressor object may not be used after this method is called.";

inline constexpr char kDecompressDoc[] =
    "decompress($self, /, data, max_length=-1)\n--\n\n"
    "Decompress *data*, returning uncompressed data as bytes.\n\n"
    "If *max_length* is nonnegative, returns at most *max_length* bytes of\n"
    "decompressed data. If this limit is reached and further output can be\n"
    "produced, *self.needs_input* will be set to ``False``. In this case, the next\n"
    "call to *decompress()* may provide *data* as b'' to obtain more of the output.\n\n"
    "If all of the input data was decompressed and returned (either because this\n"
    "was less than *max_length* bytes, or because *max_length* was negative),\n"
    "*self.needs_input* will be set to True.\n\n"
    "Attempting to decompress data after the end of stream is reached raises an\n"
    "EOFError.  Any data found after the end of the stream is ignored and saved in\n"
    "the unused_data attribute.";

// The 32-bit-counted libraries take long inputs in slices of at most this many bytes.
constexpr uint64_t kMaxSlice32 = 0xFFFFFFFFu;

}  // namespace kv::codecstream
