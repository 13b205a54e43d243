// Modules/zlib/zlib_zdecomp.cpp: zlib._ZlibDecompressor, the decompressor with the interface of
// the file-oriented readers: an exact output limit per call, input it has not used kept in
// a buffer of its own, needs_input to say whether the next call must bring more data, and
// EOFError once the stream has ended.

#include "zlib_internal.h"

#include <string.h>

namespace kv::zlibmod {
namespace {

// Between calls, stream.next_in shows where pending input is: null means none, otherwise it points
// into input_copy with input_left bytes to go. During a call it may point into the caller's buffer
// instead.
struct ZDecompObject {
    KvObject ob_base;
    z_stream stream;
    KvObject *zdict;
    KvMutex lock;
    KvObject *unused_data;
    uint8_t *input_copy;
    // The capacity of input_copy, not the amount in use. The block is kept for reuse after its
    // contents have been consumed.
    int64_t input_copy_size;
    int64_t input_left;   // input not yet handed to the library
    char initialised;
    char eof;
    char needs_input;
};

constexpr Kv_ssize_t kMaxOutput = INT64_MAX;

// Fills in the fields before the steps that can fail, because dropping obj runs zdecompDealloc,
// which frees input_copy and releases zdict.
KvObject *zdecompNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"wbits", "zdict", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "_ZlibDecompressor", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    KvObject *const *argv = _KvArg_UnpackKeywords(KvTuple_ITEMS(args), nargs, kwargs, nullptr, &parser, 0, 2, 0, 0, buf);
    if (!argv) return nullptr;
    int wbits = MAX_WBITS;
    if (KvObject *o = argAt(argv, KvTuple_ITEMS(args), nargs, 0); o && !intArg(o, &wbits)) return nullptr;
    KvObject *zdict = argAt(argv, KvTuple_ITEMS(args), nargs, 1);
    ZlibState *st = static_cast<ZlibState *>(KvType_GetModuleState(type));
    Ref obj{type->tp_alloc(type, 0)};
    if (!obj) return nullptr;
    auto *self = reinterpret_cast<ZDecompObject *>(obj.get());
    self->eof = 0;
    self->needs_input = 1;
    self->input_left = 0;
    self->input_copy = nullptr;
    self->input_copy_size = 0;
    self->zdict = Kv_XNewRef(zdict);
    self->lock = KvMutex{};
    if (!(self->unused_data = KvBytes_FromStringAndSize(nullptr, 0))) return nullptr;
    prepareStream(&self->stream);
    int err = inflateInit2(&self->stream, wbits);
    if (err == Z_MEM_ERROR) {
        KvErr_SetString(KvExc_MemoryError, "Can't allocate memory for decompression object");
        return nullptr;
    }
    if (err == Z_STREAM_ERROR) {
        KvErr_SetString(KvExc_ValueError, "Invalid initialization option");
        return nullptr;
    }
    if (err != Z_OK) {
        reportError(st, &self->stream, err, "while creating decompression object");
        return nullptr;
    }
    // From here on, dropping obj also ends the library stream, including when the dictionary step
    // below fails.
    self->initialised = 1;
    // A raw stream has no header that could ask for a dictionary, so it is set before any data
    // arrives. The view is needed just for this call.
    if (zdict && wbits < 0) {
        BufferArg view;
        if (view.get(zdict) < 0) return nullptr;
        // The library takes the length as a uInt, so a longer buffer is refused before the cast.
        if (static_cast<uint64_t>(view.len()) > kMaxSlice) {
            KvErr_SetString(KvExc_OverflowError, "zdict length does not fit in an unsigned int");
            return nullptr;
        }
        err = inflateSetDictionary(&self->stream, view.data(), static_cast<uInt>(view.len()));
        if (err != Z_OK) {
            reportError(st, &self->stream, err, "while setting zdict");
            return nullptr;
        }
    }
    return obj.release();
}

// initialised is already 0 if fill reached the end of the stream, because it calls inflateEnd
// itself. The type reference goes last, after the record that used it.
void zdecompDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<ZDecompObject *>(op);
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    if (self->initialised) inflateEnd(&self->stream);
    KvMem_Free(self->input_copy);
    Kv_XDECREF(self->zdict);
    Kv_XDECREF(self->unused_data);
    type->tp_free(op);
    Kv_DECREF(type);
}

int zdecompTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(reinterpret_cast<ZDecompObject *>(op)->zdict);
    return 0;
}

// Makes room for the output: the first block, or double the last when it is full.
// 0 to go on, 1 when the limit is reached, -1 with MemoryError.
int arrangeOutput(ZDecompObject *self, KvObject **result, Kv_ssize_t start, Kv_ssize_t hardLimit) noexcept {
    z_stream *zst = &self->stream;
    Kv_ssize_t used = 0;
    if (!*result) {
        *result = KvBytes_FromStringAndSize(nullptr, start);
        if (!*result) goto nomem;
    } else {
        // next_out marks how far the output has been written, so the used size needs no counter of
        // its own.
        used = reinterpret_cast<char *>(zst->next_out) - KvBytes_AS_STRING(*result);
        Kv_ssize_t len = KvBytes_GET_SIZE(*result);
        // A block longer than kMaxSlice can have avail_out at 0 while room remains. It is then not
        // resized; the code below just hands out the next portion.
        if (used == len) {
            if (len == hardLimit) return 1;
            // Comparing with half the limit avoids overflow in len * 2 and lands exactly on the
            // limit. With a limit of 100, a length of 40 grows to 80, and 80 grows to 100.
            Kv_ssize_t grown = len > hardLimit / 2 ? hardLimit : len * 2;
            if (_KvBytes_Resize(result, grown) < 0) goto nomem;
        }
    }
    {
        // Resizing can move the object, so next_out is rebuilt from the new start. The braces keep
        // room out of the scope that the gotos above jump through, since C++ forbids jumping past
        // an initialised variable.
        Kv_ssize_t room = KvBytes_GET_SIZE(*result) - used;
        zst->avail_out = room > static_cast<Kv_ssize_t>(kMaxSlice) ? kMaxSlice : static_cast<uInt>(room);
        zst->next_out = reinterpret_cast<Bytef *>(KvBytes_AS_STRING(*result)) + used;
    }
    return 0;
nomem:
    // Replaces the allocator's exception with one message for both allocation failures.
    KvErr_Clear();
    KvErr_SetString(KvExc_MemoryError, "Insufficient memory for buffer allocation");
    return -1;
}

// Runs inflate from next_in over input_left bytes and returns the output, or null with an
// exception. On success next_in is at the first unread byte and input_left counts what follows.
// The caller must hold the lock and keep the input buffer alive.
KvObject *fill(ZDecompObject *self, ZlibState *st, Kv_ssize_t maxLength) noexcept {
    z_stream *zst = &self->stream;
    Kv_ssize_t start, hardLimit;
    if (maxLength < 0 || maxLength == kMaxOutput) {
        start = DEF_BUF_SIZE;
        hardLimit = kMaxOutput;
    } else {
        // A large limit is not allocated up front. With max_length 100000000 the sizes go
        // 16777216, 33554432, 67108864 and then 100000000.
        start = maxLength < 16777216 ? maxLength : 16777216;
        hardLimit = maxLength;
    }
    KvObject *result = nullptr;
    int err = Z_OK;
    bool stop = false;
    auto failWith = [&]() -> KvObject * {
        Kv_XDECREF(result);
        return nullptr;
    };
    if (!(result = KvBytes_FromStringAndSize(nullptr, start))) return failWith();
    zst->next_out = reinterpret_cast<Bytef *>(KvBytes_AS_STRING(result));
    zst->avail_out = start > static_cast<Kv_ssize_t>(kMaxSlice) ? kMaxSlice : static_cast<uInt>(start);
    // With no input at all the loop is skipped and the result is empty bytes.
    while (!stop && err != Z_STREAM_END && self->input_left > 0) {
        uInt slice = self->input_left > static_cast<int64_t>(kMaxSlice) ? kMaxSlice
                                                                        : static_cast<uInt>(self->input_left);
        zst->avail_in = slice;
        // The slice counts as handed over at once; whatever inflate leaves of it is added back
        // after the loop.
        self->input_left -= slice;
        do {
            if (zst->avail_out == 0) {
                int r = arrangeOutput(self, &result, start, hardLimit);
                if (r < 0) return failWith();
                // The limit is reached. With max_length 0 this happens on the first round, before
                // any inflate call, so no input is consumed.
                if (r > 0) {
                    stop = true;
                    break;
                }
            }
            Kv_BEGIN_ALLOW_THREADS
            err = inflate(zst, Z_SYNC_FLUSH);
            Kv_END_ALLOW_THREADS
            if (err != Z_OK && err != Z_STREAM_END && err != Z_BUF_ERROR) break;
        } while (zst->avail_out == 0);
        // The break inside the inner loop leaves only that loop, so the same test is needed again
        // here.
        if (err != Z_OK && err != Z_STREAM_END && err != Z_BUF_ERROR) break;
    }
    if (err == Z_STREAM_END) {
        // Cleared before inflateEnd, so that the dealloc does not end the stream again even if the
        // call reports an error.
        self->initialised = 0;
        self->eof = 1;
        int e = inflateEnd(zst);
        if (e != Z_OK) {
            reportError(st, zst, e, "while finishing decompression");
            return failWith();
        }
    } else if (err != Z_OK && err != Z_BUF_ERROR) {
        // Includes a request for a preset dictionary, which this type cannot answer.
        reportError(st, zst, err, "while decompressing data");
        return failWith();
    }
    // For example, 1000 bytes handed over with 300 used leaves avail_in at 700, and input_left
    // goes from 0 back to 700.
    self->input_left += zst->avail_in;
    zst->avail_in = 0;
    Kv_ssize_t used = reinterpret_cast<char *>(zst->next_out) - KvBytes_AS_STRING(result);
    // Trims the block to the bytes actually written.
    if (_KvBytes_Resize(&result, used) < 0) return nullptr;
    return result;
}

KvObject *zdecompDecompress(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                            KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"data", "max_length", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "decompress", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 2, 0, 0, buf);
    if (!argv) return nullptr;
    BufferArg data;
    // The buffer is acquired before the lock and held until return, because next_in may point
    // straight into it while inflate runs.
    if (data.get(argv[0]) < 0) return nullptr;
    Kv_ssize_t maxLength = -1;
    if (KvObject *o = argAt(argv, args, nargs, 1); o && !ssizeArg(o, &maxLength)) return nullptr;
    ZlibState *st = classState(cls);
    auto *self = reinterpret_cast<ZDecompObject *>(op);
    z_stream *zst = &self->stream;
    MutexGuard guard(&self->lock);
    // Raised even for empty data. It also keeps later calls away from next_in, which is not reset
    // once the stream has ended.
    if (self->eof) {
        KvErr_SetString(KvExc_EOFError, "End of stream already reached");
        return nullptr;
    }
    Kv_ssize_t len = data.len();
    bool useInputBuffer;
    if (zst->next_in) {
        // Pending input lives in input_copy: append the new data behind it.
        Kv_ssize_t offset = zst->next_in - self->input_copy;
        Kv_ssize_t roomAtEnd = self->input_copy_size - (offset + self->input_left);
        Kv_ssize_t roomTotal = self->input_copy_size - self->input_left;
        // Take a capacity of 100 with 40 pending bytes at offset 60. Adding 80 exceeds the 60 free
        // bytes in total, so the block grows to 180. Adding 50 fits in total but not at the end,
        // so the pending bytes move to the front first.
        if (roomTotal < len) {
            if (len > INT64_MAX - self->input_left - offset) {
                KvErr_NoMemory();
                return nullptr;
            }
            Kv_ssize_t size = self->input_left + offset + len;
            auto *grown = static_cast<uint8_t *>(KvMem_Realloc(self->input_copy, static_cast<size_t>(size)));
            // A failed realloc leaves the old block untouched, so the pending input survives and
            // the call can be repeated.
            if (!grown) {
                KvErr_NoMemory();
                return nullptr;
            }
            self->input_copy = grown;
            self->input_copy_size = size;
            // The block may have moved, so next_in is set again at the same offset.
            zst->next_in = grown + offset;
        } else if (roomAtEnd < len) {
            // memmove is needed because the old and new positions can overlap.
            memmove(self->input_copy, zst->next_in, static_cast<size_t>(self->input_left));
            zst->next_in = self->input_copy;
        }
        // Empty data is valid here: it asks for more output from the pending input. The test
        // avoids a memcpy from a pointer that may be null.
        if (len) memcpy(zst->next_in + self->input_left, data.data(), static_cast<size_t>(len));
        self->input_left += len;
        useInputBuffer = true;
    } else {
        // With nothing pending, the caller's buffer is read in place and copied only if some of it
        // remains afterwards.
        zst->next_in = data.data();
        self->input_left = len;
        useInputBuffer = false;
    }
    KvObject *result = fill(self, st, maxLength);
    // After a failure the pending input is given up: a null next_in makes the next call start from
    // its own data and overwrite input_left.
    if (!result) {
        zst->next_in = nullptr;
        return nullptr;
    }
    if (self->eof) {
        self->needs_input = 0;
        // Bytes behind the end of the stream go to unused_data. One assignment is enough, since
        // the eof test above refuses further calls.
        if (self->input_left > 0) {
            KvObject *unused = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(zst->next_in), self->input_left);
            if (!unused) {
                Kv_DECREF(result);
                zst->next_in = nullptr;
                return nullptr;
            }
            Kv_SETREF(self->unused_data, unused);
        }
    } else if (self->input_left == 0) {
        // Nothing is pending, so the next call may again read straight from its caller's buffer.
        zst->next_in = nullptr;
        self->needs_input = 1;
    } else {
        self->needs_input = 0;
        // If the input was already in input_copy, next_in is still valid there and nothing has to
        // move.
        if (!useInputBuffer) {
            // The caller's buffer goes away after this call: keep the rest ourselves.
            if (self->input_copy_size < self->input_left) {
                KvMem_Free(self->input_copy);
                self->input_copy = static_cast<uint8_t *>(KvMem_Malloc(static_cast<size_t>(self->input_left)));
                if (!self->input_copy) {
                    // Pointer and capacity are reset together; otherwise a later call would write
                    // into a block that does not exist.
                    self->input_copy_size = 0;
                    KvErr_NoMemory();
                    Kv_DECREF(result);
                    zst->next_in = nullptr;
                    return nullptr;
                }
                self->input_copy_size = self->input_left;
            }
            memcpy(self->input_copy, zst->next_in, static_cast<size_t>(self->input_left));
            zst->next_in = self->input_copy;
        }
    }
    return result;
}

// The lock keeps a decompress() in another thread from replacing the object before its reference
// is taken.
KvObject *getUnusedData(KvObject *op, void *) noexcept {
    auto *self = reinterpret_cast<ZDecompObject *>(op);
    MutexGuard guard(&self->lock);
    return Kv_NewRef(self->unused_data);
}

KvMethodEntry zdecompMethods[] = {
    {"decompress", KV_CFUNC(zdecompDecompress), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "decompress($self, /, data, max_length=-1)\n--\n\n"
     "Decompress *data*, returning uncompressed data as bytes.\n\n"
     "If *max_length* is nonnegative, returns at most *max_length* bytes of\ndecompressed data. If this limit is "
     "reached and further output can be\nproduced, *self.needs_input* will be set to ``False``. In this case, the "
     "next\ncall to *decompress()* may provide *data* as b'' to obtain more of the output.\n\n"
     "If all of the input data was decompressed and returned (either because this\nwas less than *max_length* "
     "bytes, or because *max_length* was negative),\n*self.needs_input* will be set to True.\n\n"
     "Attempting to decompress data after the end of stream is reached raises an\nEOFError.  Any data found after "
     "the end of the stream is ignored and saved in\nthe unused_data attribute."},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry zdecompMembers[] = {
    {"eof", Kv_T_BOOLBYTE, offsetof(ZDecompObject, eof), Kv_READONLY,
     "True if the end-of-stream marker has been reached."},
    {"needs_input", Kv_T_BOOLBYTE, offsetof(ZDecompObject, needs_input), Kv_READONLY,
     "True if more input is needed before more decompressed data can be produced."},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry zdecompGetSets[] = {
    {"unused_data", getUnusedData, nullptr, "Data found after the end of the compressed stream.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kZdecompDoc[] =
    "_ZlibDecompressor(wbits=MAX_WBITS, zdict=b'')\n--\n\n"
    "Create a decompressor object for decompressing data incrementally.\n\n"
    "  wbits = 15\n  zdict\n     The predefined compression dictionary. This is a sequence of bytes\n"
    "     (such as a bytes object) containing subsequences that are expected\n"
    "     to occur frequently in the data that is to be compressed. Those\n"
    "     subsequences that are expected to be most common should come at the\n"
    "     end of the dictionary. This must be the same dictionary as used by the\n"
    "     compressor that produced the input data.";

KvSlotEntry zdecompSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(zdecompDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(zdecompTraverse)},
    {Kv_tp_members, zdecompMembers},
    {Kv_tp_getset, zdecompGetSets},
    {Kv_tp_new, reinterpret_cast<void *>(zdecompNew)},
    {Kv_tp_doc, const_cast<char *>(kZdecompDoc)},
    {Kv_tp_methods, zdecompMethods},
    {0, nullptr},
};

}  // namespace

// Unlike the two stream types, this one may be instantiated directly, because its tp_new slot sets
// up the inflate state.
KvType_Spec zdecompSpec = {"zlib._ZlibDecompressor", static_cast<int32_t>(sizeof(ZDecompObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE, zdecompSlots};

}  // namespace kv::zlibmod
