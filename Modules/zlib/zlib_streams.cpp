// Modules/zlib/zlib_streams.cpp: zlib's incremental coders: Compress and Decompress over one
// object record, and _ZlibDecompressor with its own input buffer and exact output limit.
// Each object serialises its methods with its own mutex; the interpreter lock is released
// around every library step.

#include "zlib_internal.h"

#include <string.h>

namespace kv::zlibmod {
namespace {

// Builds a record with no library stream behind it yet. initialised stays 0 until the caller's
// init or copy call succeeds, and that flag is what tells streamDealloc whether there is a stream
// to end. Both byte fields start as empty bytes objects, so later code can take their size or
// append to them without a null test.
ZlibStreamObject *streamNew(KvTypeObject *type) noexcept {
    auto *self = reinterpret_cast<ZlibStreamObject *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->eof = 0;
    self->initialised = 0;
    self->zdict = nullptr;
    self->unused_data = KvBytes_FromStringAndSize(nullptr, 0);
    self->unconsumed_tail = KvBytes_FromStringAndSize(nullptr, 0);
    self->lock = KvMutex{};
    // Both allocations are tested together. Dropping the record here runs streamDealloc, which
    // accepts a null in either field and, with initialised at 0, does not call the library.
    if (!self->unused_data || !self->unconsumed_tail) {
        Kv_DECREF(self);
        return nullptr;
    }
    prepareStream(&self->stream);
    return self;
}

// End is deflateEnd for Compress and inflateEnd for Decompress, so both types share one body. The
// type pointer is read at the start because the record is gone after tp_free, and the reference to
// the type that an instance of a heap type holds is dropped last.
template <int (*End)(z_streamp)>
void streamDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<ZlibStreamObject *>(op);
    KvTypeObject *type = KV_TYPE(op);
    // Untracking comes before any field is released, so that a collection set off by a decref
    // below cannot visit a half dismantled record.
    KvObject_GC_UnTrack(op);
    // The flag is 0 when setup failed or when a flush has already ended the stream; in both cases
    // the library has nothing left to free.
    if (self->initialised) End(&self->stream);
    Kv_XDECREF(self->unused_data);
    Kv_XDECREF(self->unconsumed_tail);
    Kv_XDECREF(self->zdict);
    type->tp_free(op);
    Kv_DECREF(type);
}

// Reports the references that could take part in a cycle: the heap type, and zdict, which may be
// any object with a buffer. The two byte fields are left out because bytes objects refer to
// nothing else.
int streamTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(reinterpret_cast<ZlibStreamObject *>(op)->zdict);
    return 0;
}

// The buffer of an optional zdict, refused above 32 bits.
int zdictBuffer(KvObject *zdict, BufferArg *view) noexcept {
    if (view->get(zdict) < 0) return -1;
    // The library takes the length as a uInt, so a longer buffer would be cut short by the casts
    // at the call sites. On refusal the view is given back here; on success it stays held for the
    // caller to read from.
    if (static_cast<uint64_t>(view->len()) > kMaxSlice) {
        view->release();
        KvErr_SetString(KvExc_OverflowError, "zdict length does not fit in an unsigned int");
        return -1;
    }
    return 0;
}

}  // namespace

// Parses every argument before creating the object, then sets up deflate and, last, the
// dictionary. Any failure after creation just returns: Ref drops the object and streamDealloc
// decides from initialised what has to be undone.
KvObject *compressobj(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"level", "method", "wbits", "memLevel", "strategy", "zdict", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "compressobj", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[6] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 6, 0, 0, buf);
    if (!argv) return nullptr;
    int values[5] = {Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY};
    // Positions 0 to 4 of keywords line up with values[0] to values[4], so the two orders must
    // change together. An omitted argument keeps its default: compressobj(9, wbits=-15) gives 9,
    // Z_DEFLATED, -15, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY.
    for (int i = 0; i < 5; ++i)
        if (KvObject *o = argAt(argv, args, nargs, i); o && !intArg(o, &values[i])) return nullptr;
    BufferArg zdict;
    // The view is held until the function returns because deflateSetDictionary reads from it. The
    // library copies what it needs, so the object stores no reference and its zdict field stays
    // null.
    if (KvObject *o = argAt(argv, args, nargs, 5); o && zdictBuffer(o, &zdict) < 0) return nullptr;
    ZlibState *st = moduleState(module);
    Ref obj{streamNew(st->comp_type)};
    if (!obj) return nullptr;
    auto *self = reinterpret_cast<ZlibStreamObject *>(obj.get());
    int err = deflateInit2(&self->stream, values[0], values[1], values[2], values[3], values[4]);
    // The returns in these three error branches leave initialised at 0, so deflateEnd is not
    // called for a stream that was not set up.
    if (err == Z_MEM_ERROR) {
        KvErr_SetString(KvExc_MemoryError, "Can't allocate memory for compression object");
        return nullptr;
    }
    if (err == Z_STREAM_ERROR) {
        KvErr_SetString(KvExc_ValueError, "Invalid initialization option");
        return nullptr;
    }
    if (err != Z_OK) {
        reportError(st, &self->stream, err, "while creating compression object");
        return nullptr;
    }
    // Set before the dictionary step, so that a failure there still frees the deflate state when
    // obj is dropped.
    self->initialised = 1;
    // The dictionary has to be in place before the first deflate call, which is why it is handled
    // here and not on the first compress().
    if (zdict.held) {
        err = deflateSetDictionary(&self->stream, zdict.data(), static_cast<uInt>(zdict.len()));
        if (err == Z_STREAM_ERROR) {
            KvErr_SetString(KvExc_ValueError, "Invalid dictionary");
            return nullptr;
        }
        if (err != Z_OK) {
            KvErr_SetString(KvExc_ValueError, "deflateSetDictionary()");
            return nullptr;
        }
    }
    return obj.release();
}

namespace {

// --- Compress ---

KvObject *compCompress(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                       KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("compress", kwnames) || !_KvArg_CheckPositional("compress", nargs, 1, 1)) return nullptr;
    BufferArg data;
    // The view is taken before the lock and outlives it. It pins the input while deflate reads it
    // with the interpreter lock released.
    if (data.get(args[0]) < 0) return nullptr;
    ZlibState *st = classState(cls);
    auto *self = reinterpret_cast<ZlibStreamObject *>(op);
    z_stream *zst = &self->stream;
    MutexGuard guard(&self->lock);
    _BlocksOutputBuffer out{};
    void *next = nullptr;
    // The -1 asks for output without a limit; the result is the size of the first block, or
    // negative on failure.
    int64_t first = _BlocksOutputBuffer_Begin(&out, -1, &next);
    if (first < 0) return nullptr;
    zst->next_in = data.data();
    zst->next_out = static_cast<Bytef *>(next);
    zst->avail_out = static_cast<uInt>(first);
    Kv_ssize_t remaining = data.len();
    // The outer loop feeds the input in slices because avail_in is only 32 bits wide while a
    // buffer can be longer. The inner loop repeats deflate until it leaves output space unused,
    // which shows that the slice has been consumed. As the tests come last, empty input still
    // makes one deflate call.
    do {
        nextSlice(zst, &remaining);
        do {
            // A full block means deflate may be holding more output, so a new block is added
            // before the next call. The pointers must be reset each time, since the new space is
            // not a continuation of the old.
            if (zst->avail_out == 0) {
                int64_t grown = _BlocksOutputBuffer_Grow(&out, &next, 0);
                if (grown < 0) {
                    _BlocksOutputBuffer_Discard(&out);
                    return nullptr;
                }
                zst->next_out = static_cast<Bytef *>(next);
                zst->avail_out = static_cast<uInt>(grown);
            }
            int err;
            Kv_BEGIN_ALLOW_THREADS
            err = deflate(zst, Z_NO_FLUSH);
            Kv_END_ALLOW_THREADS
            if (err == Z_STREAM_ERROR) {
                // Z_STREAM_ERROR is the one failure here. Z_BUF_ERROR passes, as it only says that
                // no progress was possible, for instance when the previous call filled its block
                // exactly and nothing was left to write. A compress() after a finishing flush()
                // lands here, because deflateEnd has dropped the state.
                reportError(st, zst, err, "while compressing data");
                _BlocksOutputBuffer_Discard(&out);
                return nullptr;
            }
        } while (zst->avail_out == 0);
    } while (remaining > 0);
    // avail_out is the unused end of the last block, which is how the final length becomes known.
    return _BlocksOutputBuffer_Complete(&out, zst->avail_out);
}

// Drains what deflate holds internally, in the given mode. With Z_FINISH, the default, it also
// ends the stream, after which the object can produce no further data.
KvObject *compFlush(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                    KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("flush", kwnames) || !_KvArg_CheckPositional("flush", nargs, 0, 1)) return nullptr;
    int mode = Z_FINISH;
    if (nargs > 0 && !intArg(args[0], &mode)) return nullptr;
    // Z_NO_FLUSH asks for nothing to be written, so it is answered without taking the lock or
    // calling deflate.
    if (mode == Z_NO_FLUSH) return KvBytes_FromStringAndSize(nullptr, 0);
    ZlibState *st = classState(cls);
    auto *self = reinterpret_cast<ZlibStreamObject *>(op);
    z_stream *zst = &self->stream;
    MutexGuard guard(&self->lock);
    _BlocksOutputBuffer out{};
    void *next = nullptr;
    int64_t first = _BlocksOutputBuffer_Begin(&out, -1, &next);
    if (first < 0) return nullptr;
    // A compress() that failed part way can leave avail_in above zero with next_in in a buffer
    // since released. Zero keeps deflate from reading there.
    zst->avail_in = 0;
    zst->next_out = static_cast<Bytef *>(next);
    zst->avail_out = static_cast<uInt>(first);
    // An err of 0 means that the exception is already set, as after a failed Grow, and only the
    // output has to be dropped.
    auto fail = [&](int err, const char *context) -> KvObject * {
        if (err) reportError(st, zst, err, context);
        _BlocksOutputBuffer_Discard(&out);
        return nullptr;
    };
    int err;
    for (;;) {
        Kv_BEGIN_ALLOW_THREADS
        err = deflate(zst, mode);
        Kv_END_ALLOW_THREADS
        if (err == Z_STREAM_ERROR) return fail(err, "while flushing");
        // Space left over means that deflate had nothing more to write. If the block came out
        // exactly full, one more round is needed to find that out, and that round may add no
        // bytes.
        if (zst->avail_out != 0) break;
        int64_t grown = _BlocksOutputBuffer_Grow(&out, &next, 0);
        if (grown < 0) return fail(0, nullptr);
        zst->next_out = static_cast<Bytef *>(next);
        zst->avail_out = static_cast<uInt>(grown);
    }
    // Only a completed Z_FINISH frees the deflate state. The other modes leave the stream open for
    // more compress() calls.
    if (err == Z_STREAM_END && mode == Z_FINISH) {
        err = deflateEnd(zst);
        if (err != Z_OK) return fail(err, "while finishing compression");
        // Cleared so that streamDealloc does not end the stream a second time.
        self->initialised = 0;
    } else if (err != Z_OK && err != Z_BUF_ERROR) {
        // Z_BUF_ERROR is let through above because it also comes back when there was simply
        // nothing to flush, as with the same flush mode twice in a row.
        return fail(err, "while flushing");
    }
    return _BlocksOutputBuffer_Complete(&out, zst->avail_out);
}

// The copy shares the byte fields; only the library stream is duplicated.
void adoptFields(ZlibStreamObject *copy, ZlibStreamObject *self) noexcept {
    // SETREF drops the empty bytes objects that streamNew stored. Sharing the source's objects is
    // sound because bytes are immutable, and saveUnconsumed replaces them instead of editing them.
    Kv_SETREF(copy->unused_data, Kv_NewRef(self->unused_data));
    Kv_SETREF(copy->unconsumed_tail, Kv_NewRef(self->unconsumed_tail));
    Kv_XSETREF(copy->zdict, Kv_XNewRef(self->zdict));
    copy->eof = self->eof;
    // Reached only after the library copy succeeded; from here on streamDealloc must end the
    // duplicate stream too.
    copy->initialised = 1;
}

// Serves copy(), __copy__() and __deepcopy__() of both types. A new record is made first, the
// library state is duplicated into it under the source's lock, and adoptFields then fills in the
// rest.
template <bool Compress>
KvObject *streamCopy(KvObject *op, KvTypeObject *cls) noexcept {
    ZlibState *st = classState(cls);
    auto *self = reinterpret_cast<ZlibStreamObject *>(op);
    Ref obj{streamNew(Compress ? st->comp_type : st->decomp_type)};
    if (!obj) return nullptr;
    auto *copy = reinterpret_cast<ZlibStreamObject *>(obj.get());
    // Only the source needs locking: the new record has not been handed to anyone yet.
    MutexGuard guard(&self->lock);
    // A stream that a flush has already ended has no state to copy, and the library answers
    // Z_STREAM_ERROR. Copying a finished Compress object therefore raises ValueError.
    int err = Compress ? deflateCopy(&copy->stream, &self->stream) : inflateCopy(&copy->stream, &self->stream);
    if (err == Z_STREAM_ERROR) {
        KvErr_SetString(KvExc_ValueError, "Inconsistent stream state");
        return nullptr;
    }
    // When memory runs out, the library releases its own partial duplicate. That fits initialised
    // still being 0 in the copy, whose dealloc will not end it again.
    if (err == Z_MEM_ERROR) {
        KvErr_SetString(KvExc_MemoryError, Compress ? "Can't allocate memory for compression object"
                                                    : "Can't allocate memory for decompression object");
        return nullptr;
    }
    if (err != Z_OK) {
        reportError(st, &self->stream, err, "while copying compression object");
        return nullptr;
    }
    adoptFields(copy, self);
    return obj.release();
}

// Arguments are checked by hand so that the message names the method. An empty kwnames tuple
// counts as no keywords.
template <bool Compress>
KvObject *copyMethod(KvObject *op, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (nargs || (kwnames && KvTuple_GET_SIZE(kwnames))) {
        KvErr_SetString(KvExc_TypeError, "copy() takes no arguments");
        return nullptr;
    }
    return streamCopy<Compress>(op, cls);
}

template <bool Compress>
KvObject *dunderCopy(KvObject *op, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (nargs || (kwnames && KvTuple_GET_SIZE(kwnames))) {
        KvErr_SetString(KvExc_TypeError, "__copy__() takes no arguments");
        return nullptr;
    }
    return streamCopy<Compress>(op, cls);
}

// The memo argument is required but not used: the result is the same as for copy(), with zdict
// shared and not cloned.
template <bool Compress>
KvObject *deepCopy(KvObject *op, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("__deepcopy__", kwnames) || !_KvArg_CheckPositional("__deepcopy__", nargs, 1, 1))
        return nullptr;
    return streamCopy<Compress>(op, cls);
}

// METH_METHOD makes the call pass the defining class, from which classState finds the module
// state. The handlers' cls parameter depends on this flag.
#define KV_DEFINING_METHOD METH_METHOD | METH_VECTOR | METH_KWARGS

KvMethodEntry compMethods[] = {
    {"compress", KV_CFUNC(compCompress), KV_DEFINING_METHOD,
     "compress($self, data, /)\n--\n\nReturns a bytes object containing compressed data.\n\n"
     "  data\n    Binary data to be compressed.\n\nAfter calling this function, some of the input data may still\n"
     "be stored in internal buffers for later processing.\nCall the flush() method to clear these buffers."},
    {"flush", KV_CFUNC(compFlush), KV_DEFINING_METHOD,
     "flush($self, mode=zlib.Z_FINISH, /)\n--\n\nReturn a bytes object containing any remaining compressed data."},
    {"copy", KV_CFUNC(copyMethod<true>), KV_DEFINING_METHOD, "copy($self, /)\n--\n\nReturn a copy of the compression object."},
    {"__copy__", KV_CFUNC(dunderCopy<true>), KV_DEFINING_METHOD, "__copy__($self, /)\n--\n\n"},
    {"__deepcopy__", KV_CFUNC(deepCopy<true>), KV_DEFINING_METHOD, "__deepcopy__($self, memo, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The traverse slot is needed because compSpec sets the GC flag. The zero entry ends the table.
KvSlotEntry compSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(streamDealloc<deflateEnd>)},
    {Kv_tp_traverse, reinterpret_cast<void *>(streamTraverse)},
    {Kv_tp_methods, compMethods},
    {0, nullptr},
};

// --- Decompress ---

int setInflateDict(ZlibState *st, ZlibStreamObject *self) noexcept {
    // Needs a non-null self->zdict. The buffer is taken afresh on each call, so the bytes used are
    // those the object holds at that moment, and no view stays open between calls.
    BufferArg zdict;
    if (zdictBuffer(self->zdict, &zdict) < 0) return -1;
    int err = inflateSetDictionary(&self->stream, zdict.data(), static_cast<uInt>(zdict.len()));
    // In a stream with a zlib header the library compares the dictionary's checksum with the one
    // the stream asks for, so a wrong dictionary is reported here.
    if (err != Z_OK) {
        reportError(st, &self->stream, err, "while setting zdict");
        return -1;
    }
    return 0;
}

// Moves what the library left of the input into unused_data (after the end of the stream)
// or unconsumed_tail (under an output limit).
int saveUnconsumed(ZlibStreamObject *self, const Bytef *end, int err) noexcept {
    z_stream *zst = &self->stream;
    // A call made after the end gets Z_STREAM_END again without using any input, so the new bytes
    // are added behind those already kept.
    if (err == Z_STREAM_END && zst->avail_in > 0) {
        // Measured to the end of the caller's buffer, so slices not yet handed over are included.
        // If the stream ends after 10 of 25 bytes, leftover is 15; with 4 bytes kept earlier, the
        // joined object has 19.
        Kv_ssize_t leftover = end - zst->next_in;
        Kv_ssize_t old = KvBytes_GET_SIZE(self->unused_data);
        // Tested by subtraction, because old + leftover could overflow the signed size.
        if (leftover > INT64_MAX - old) {
            KvErr_NoMemory();
            return -1;
        }
        KvObject *joined = KvBytes_FromStringAndSize(nullptr, old + leftover);
        if (!joined) return -1;
        memcpy(KvBytes_AS_STRING(joined), KvBytes_AS_STRING(self->unused_data), static_cast<size_t>(old));
        memcpy(KvBytes_AS_STRING(joined) + old, zst->next_in, static_cast<size_t>(leftover));
        Kv_SETREF(self->unused_data, joined);
        // Moving next_in to the end makes the tail computed below empty, so the same bytes do not
        // land in both fields.
        zst->next_in += leftover;
        zst->avail_in = 0;
    }
    // The second test replaces a stale tail. If an earlier limited call left 7 bytes and this one
    // used all its input, end - next_in is 0 and the tail becomes empty.
    if (zst->avail_in > 0 || KvBytes_GET_SIZE(self->unconsumed_tail)) {
        KvObject *tail = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(zst->next_in), end - zst->next_in);
        if (!tail) return -1;
        Kv_SETREF(self->unconsumed_tail, tail);
    }
    return 0;
}

KvObject *decompDecompress(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                           KvObject *kwnames) noexcept {
    // The empty keyword name makes the data argument positional-only.
    static const char *const keywords[] = {"", "max_length", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "decompress", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 2, 0, 0, buf);
    if (!argv) return nullptr;
    BufferArg data;
    if (data.get(argv[0]) < 0) return nullptr;
    Kv_ssize_t maxLength = 0;
    if (KvObject *o = argAt(argv, args, nargs, 1); o && !ssizeArg(o, &maxLength)) return nullptr;
    if (maxLength < 0) {
        KvErr_SetString(KvExc_ValueError, "max_length cannot be negative");
        return nullptr;
    }
    // For the caller 0 means no limit, while the output buffer uses -1 for that. The value -1 also
    // cannot equal a used size, so the limit test in the loop stays false.
    int64_t limit = maxLength == 0 ? -1 : maxLength;
    ZlibState *st = classState(cls);
    auto *self = reinterpret_cast<ZlibStreamObject *>(op);
    z_stream *zst = &self->stream;
    MutexGuard guard(&self->lock);
    zst->next_in = data.data();
    Kv_ssize_t remaining = data.len();
    _BlocksOutputBuffer out{};
    void *next = nullptr;
    int64_t first = _BlocksOutputBuffer_Begin(&out, limit, &next);
    if (first < 0) return nullptr;
    zst->next_out = static_cast<Bytef *>(next);
    zst->avail_out = static_cast<uInt>(first);
    int err = Z_OK;
    bool full = false;
    do {
        nextSlice(zst, &remaining);
        do {
            if (zst->avail_out == 0) {
                // Checked only when the current block is full. With max_length=10, ten bytes fill
                // the output, the used size equals the limit, and both loops stop before another
                // inflate call; the input left over goes to saveUnconsumed.
                if (_BlocksOutputBuffer_UsedSize(&out, 0) == limit) {
                    full = true;
                    break;
                }
                int64_t grown = _BlocksOutputBuffer_Grow(&out, &next, 0);
                if (grown < 0) {
                    _BlocksOutputBuffer_Discard(&out);
                    return nullptr;
                }
                zst->next_out = static_cast<Bytef *>(next);
                zst->avail_out = static_cast<uInt>(grown);
            }
            Kv_BEGIN_ALLOW_THREADS
            err = inflate(zst, Z_SYNC_FLUSH);
            Kv_END_ALLOW_THREADS
            if (err == Z_NEED_DICT && self->zdict) {
                // The stream names a preset dictionary and one was given. Without one, Z_NEED_DICT
                // falls through to the break below and is reported as an error.
                if (setInflateDict(st, self) < 0) {
                    _BlocksOutputBuffer_Discard(&out);
                    return nullptr;
                }
                // In a do-while, continue jumps to the condition. err is still Z_NEED_DICT there,
                // so inflate is called again on the rest of the same slice.
                continue;
            }
            // Z_BUF_ERROR is not a failure: inflate merely needs more input or more room, and the
            // loop conditions supply whichever it is.
            if (err != Z_OK && err != Z_STREAM_END && err != Z_BUF_ERROR) break;
        } while (zst->avail_out == 0 || err == Z_NEED_DICT);
    } while (!full && err != Z_STREAM_END && (err == Z_OK || err == Z_BUF_ERROR) && remaining > 0);
    // Runs before err is examined, so the unread input is also kept when the call goes on to raise
    // a data error.
    if (saveUnconsumed(self, data.data() + data.len(), err) < 0) {
        _BlocksOutputBuffer_Discard(&out);
        return nullptr;
    }
    if (err == Z_STREAM_END) {
        // The library stream is left open, so initialised stays 1 and a later flush() or the
        // dealloc ends it.
        self->eof = 1;
    } else if (err != Z_OK && err != Z_BUF_ERROR) {
        reportError(st, zst, err, "while decompressing data");
        _BlocksOutputBuffer_Discard(&out);
        return nullptr;
    }
    return _BlocksOutputBuffer_Complete(&out, zst->avail_out);
}

// Decompresses what an earlier max_length left in unconsumed_tail, this time without an output
// limit, and ends the library stream if its end is reached. The length argument sets only the size
// of the first output window.
KvObject *decompFlush(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                      KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("flush", kwnames) || !_KvArg_CheckPositional("flush", nargs, 0, 1)) return nullptr;
    Kv_ssize_t length = DEF_BUF_SIZE;
    if (nargs > 0 && !ssizeArg(args[0], &length)) return nullptr;
    if (length <= 0) {
        KvErr_SetString(KvExc_ValueError, "length must be greater than zero");
        return nullptr;
    }
    ZlibState *st = classState(cls);
    auto *self = reinterpret_cast<ZlibStreamObject *>(op);
    z_stream *zst = &self->stream;
    MutexGuard guard(&self->lock);
    // The stream was already ended by an earlier flush(), so a repeated call gives empty bytes.
    if (!self->initialised) return KvBytes_FromStringAndSize(nullptr, 0);
    BufferArg tail;
    // The view keeps the old tail alive while saveUnconsumed replaces the field that referred to
    // it.
    if (tail.get(self->unconsumed_tail) < 0) return nullptr;
    zst->next_in = tail.data();
    Kv_ssize_t remaining = tail.len();
    _BlocksOutputBuffer out{};
    _BlocksOutputWindow window{};
    void *next = nullptr;
    uInt free32 = 0;
    if (_BlocksOutputWindow_Begin(&out, &window, length, &next, &free32) < 0) return nullptr;
    zst->next_out = static_cast<Bytef *>(next);
    // The window may be larger than avail_out can express, so its free space is handed over in
    // uInt portions.
    zst->avail_out = free32;
    int err = Z_OK;
    do {
        int mode = nextSlice(zst, &remaining);
        do {
            if (zst->avail_out == 0) {
                free32 = 0;
                if (_BlocksOutputWindow_Grow(&out, &window, &next, &free32) < 0) {
                    _BlocksOutputBuffer_Discard(&out);
                    return nullptr;
                }
                zst->next_out = static_cast<Bytef *>(next);
                zst->avail_out = free32;
            }
            Kv_BEGIN_ALLOW_THREADS
            err = inflate(zst, mode);
            Kv_END_ALLOW_THREADS
            if (err != Z_OK && err != Z_STREAM_END && err != Z_BUF_ERROR) break;
        } while (zst->avail_out == 0);
    } while (err != Z_STREAM_END && (err == Z_OK || err == Z_BUF_ERROR) && remaining > 0);
    // Must come before inflateEnd, while the stream fields still describe where reading stopped.
    if (saveUnconsumed(self, tail.data() + tail.len(), err) < 0) {
        _BlocksOutputBuffer_Discard(&out);
        return nullptr;
    }
    if (err == Z_STREAM_END) {
        self->eof = 1;
        // Cleared before inflateEnd, so that even if that call fails neither a later flush() nor
        // the dealloc tries again.
        self->initialised = 0;
        err = inflateEnd(zst);
        if (err != Z_OK) {
            reportError(st, zst, err, "while finishing decompression");
            _BlocksOutputBuffer_Discard(&out);
            return nullptr;
        }
    } else if (err != Z_OK && err != Z_BUF_ERROR) {
        // Z_OK and Z_BUF_ERROR are accepted: input that stops before the end of the stream yields
        // what could be decoded, and eof stays 0.
        reportError(st, zst, err, "while decompressing data");
        _BlocksOutputBuffer_Discard(&out);
        return nullptr;
    }
    return _BlocksOutputWindow_Complete(&out, &window, zst->avail_out);
}

// The lock covers both reading the pointer and taking the reference. Without it, another thread's
// saveUnconsumed could release the object between those two steps.
KvObject *lockedField(ZlibStreamObject *self, KvObject *ZlibStreamObject::*field) noexcept {
    MutexGuard guard(&self->lock);
    return Kv_NewRef(self->*field);
}

KvObject *getUnusedData(KvObject *op, void *) noexcept {
    return lockedField(reinterpret_cast<ZlibStreamObject *>(op), &ZlibStreamObject::unused_data);
}

KvObject *getUnconsumedTail(KvObject *op, void *) noexcept {
    return lockedField(reinterpret_cast<ZlibStreamObject *>(op), &ZlibStreamObject::unconsumed_tail);
}

KvMethodEntry decompMethods[] = {
    {"decompress", KV_CFUNC(decompDecompress), KV_DEFINING_METHOD,
     "decompress($self, data, /, max_length=0)\n--\n\nReturn a bytes object containing the decompressed version of the data.\n\n"
     "  data\n    The binary data to decompress.\n  max_length\n    The maximum allowable length of the decompressed data.\n"
     "    Unconsumed input data will be stored in\n    the unconsumed_tail attribute.\n\n"
     "After calling this function, some of the input data may still be stored in\n"
     "internal buffers for later processing.\nCall the flush() method to clear these buffers."},
    {"flush", KV_CFUNC(decompFlush), KV_DEFINING_METHOD,
     "flush($self, length=zlib.DEF_BUF_SIZE, /)\n--\n\nReturn a bytes object containing any remaining decompressed data.\n\n"
     "  length\n    the initial size of the output buffer."},
    {"copy", KV_CFUNC(copyMethod<false>), KV_DEFINING_METHOD, "copy($self, /)\n--\n\nReturn a copy of the decompression object."},
    {"__copy__", KV_CFUNC(dunderCopy<false>), KV_DEFINING_METHOD, "__copy__($self, /)\n--\n\n"},
    {"__deepcopy__", KV_CFUNC(deepCopy<false>), KV_DEFINING_METHOD, "__deepcopy__($self, memo, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry decompMembers[] = {
    {"eof", Kv_T_BOOLBYTE, offsetof(ZlibStreamObject, eof), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The null setters make both attributes read-only, and the getters go through lockedField because
// the objects can be replaced during a call.
KvGetSetEntry decompGetSets[] = {
    {"unused_data", getUnusedData, nullptr, nullptr, nullptr},
    {"unconsumed_tail", getUnconsumedTail, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry decompSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(streamDealloc<inflateEnd>)},
    {Kv_tp_traverse, reinterpret_cast<void *>(streamTraverse)},
    {Kv_tp_methods, decompMethods},
    {Kv_tp_members, decompMembers},
    {Kv_tp_getset, decompGetSets},
    {0, nullptr},
};

}  // namespace

// Sets up inflate and keeps a reference to zdict, since a stream with a zlib header asks for its
// dictionary only when data arrives.
KvObject *decompressobj(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"wbits", "zdict", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "decompressobj", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 2, 0, 0, buf);
    if (!argv) return nullptr;
    int wbits = MAX_WBITS;
    if (KvObject *o = argAt(argv, args, nargs, 0); o && !intArg(o, &wbits)) return nullptr;
    KvObject *zdict = argAt(argv, args, nargs, 1);
    // Checked now so that an unsuitable object is refused at construction and not in the middle of
    // a later decompress().
    if (zdict && !KvObject_CheckBuffer(zdict)) {
        KvErr_SetString(KvExc_TypeError, "zdict argument must support the buffer protocol");
        return nullptr;
    }
    ZlibState *st = moduleState(module);
    Ref obj{streamNew(st->decomp_type)};
    if (!obj) return nullptr;
    auto *self = reinterpret_cast<ZlibStreamObject *>(obj.get());
    self->zdict = Kv_XNewRef(zdict);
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
    // Set before the dictionary step, so that dropping obj on failure there also frees the inflate
    // state.
    self->initialised = 1;
    // A raw stream carries no dictionary request, so the dictionary is set now.
    if (zdict && wbits < 0 && setInflateDict(st, self) < 0) return nullptr;
    return obj.release();
}

// Direct instantiation is disallowed because a record made that way would have no deflate state;
// compressobj and the copy methods are the ways to get one.
KvType_Spec compSpec = {"zlib.Compress", static_cast<int32_t>(sizeof(ZlibStreamObject)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_DISALLOW_INSTANTIATION |
                            Kv_TPFLAGS_IMMUTABLETYPE,
                        compSlots};

KvType_Spec decompSpec = {"zlib.Decompress", static_cast<int32_t>(sizeof(ZlibStreamObject)), 0,
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_DISALLOW_INSTANTIATION |
                              Kv_TPFLAGS_IMMUTABLETYPE,
                          decompSlots};

}  // namespace kv::zlibmod
