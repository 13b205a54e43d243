// Modules/_zstd/zstd_compressor.cpp: ZstdCompressor, which writes Zstandard frames from
// input fed in chunks: configured by a level or by advanced parameters, with an optional
// dictionary or prefix, a pledged frame size, and the library's worker threads on request.
// Every method holds the object's lock for its whole run, and the interpreter lock is
// released around each library step.

#include "zstd_internal.h"

#include "structmember.h"

namespace kv::zstdmod {
namespace {

// State of one compressor. The context carries the frame in progress, and finishCall brings
// last_mode and workers_may_hold_frame up to date after each step. level and multithreaded are
// settled while the object is built and stay fixed afterwards.
struct CompressorObject {
    KvObject ob_base;
    ZSTD_CCtx *context;
    KvObject *dictionary;           // the zstd_dict argument as given, kept while the context may use it
    int32_t last_mode;              // mode of the last successful call; FLUSH_FRAME initially and after a failure
    int32_t multithreaded;          // nb_workers was set to a non-zero value
    int32_t workers_may_hold_frame; // the workers may still hold part of an unfinished frame
    int32_t level;                  // the level last set: the key of digested dictionaries
    // compress and flush let go of the interpreter lock while they use the context, so this lock
    // is what keeps a second thread out of it.
    KvMutex lock;
};

// Checks the range here because the library clamps an out-of-range level instead of refusing it;
// both ends are inclusive. Runs only during construction, for the level argument or for a level
// among the options.
bool setCompressionLevel(ZstdState *st, CompressorObject *self, int level) noexcept {
    if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
        KvErr_Format(KvExc_ValueError, "illegal compression level %d; the valid range is [%d, %d]", level,
                     ZSTD_minCLevel(), ZSTD_maxCLevel());
        return false;
    }
    // Recorded before the library has answered. A refusal makes the constructor fail, so no
    // finished object has a level that differs from its context's.
    self->level = level;
    size_t r = ZSTD_CCtx_setParameter(self->context, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(r)) {
        raiseZstdError(st, ErrorKind::SetCompressionLevel, r);
        return false;
    }
    return true;
}

// Accepts int and its subclasses, so a bool passes while a float gets the TypeError.
bool levelArg(ZstdState *st, CompressorObject *self, KvObject *o) noexcept {
    if (!KvLong_Check(o)) {
        KvErr_SetString(KvExc_TypeError, "invalid type for level, expected int");
        return false;
    }
    int level = KvLong_AsInt(o);
    // -1 is both the error return and a valid negative level, so only a pending exception tells
    // them apart.
    if (level == -1 && KvErr_Occurred()) {
        // An int too large for a C int, such as 2**40, is reported as a ValueError with the range,
        // like any other level outside it.
        if (KvErr_ExceptionMatches(KvExc_OverflowError)) {
            KvErr_Clear();
            KvErr_Format(KvExc_ValueError, "illegal compression level; the valid range is [%d, %d]", ZSTD_minCLevel(),
                         ZSTD_maxCLevel());
        }
        return false;
    }
    return setCompressionLevel(st, self, level);
}

// The callback receives one key and value at a time and returns false once an exception is set;
// compressorNew then gives up the object.
bool applyCompressionOptions(ZstdState *st, CompressorObject *self, KvObject *options) noexcept {
    return applyOptions("ZstdCompressor", options, st->decompression_parameter_type,
                        "compression options dictionary key must not be a DecompressionParameter attribute",
                        [&](int key, int value) {
                            // Takes the same way as the level argument, so the same range applies
                            // and self->level is recorded for the dictionary digest.
                            if (key == ZSTD_c_compressionLevel) return setCompressionLevel(st, self, value);
                            // Any non-zero count selects the worker path: with nb_workers 1,
                            // compressorCompress already uses workerStep for CONTINUE. A value of
                            // 0 leaves the flag as it was.
                            if (key == ZSTD_c_nbWorkers && value != 0) self->multithreaded = 1;
                            size_t r = ZSTD_CCtx_setParameter(self->context, static_cast<ZSTD_cParameter>(key), value);
                            if (!ZSTD_isError(r)) return true;
                            raiseParameterError(true, key, value);
                            return false;
                        });
}

// The callback returns false when it has no digest to attach, and otherwise true with the
// library's result in *r, which may still be an error code.
bool loadCompressionDictionary(ZstdState *st, CompressorObject *self, KvObject *arg) noexcept {
    return loadZstdDict(st, arg, kUndigested, ErrorKind::LoadDictForCompression,
                        [&](ZstdDictObject *dict, int mode, size_t *r) {
                            size_t size = static_cast<size_t>(dict->content_size);
                            // loadDictionary copies the content into the context. A prefix or a
                            // digest is only referenced, so its memory must outlive the context's
                            // use of it. A prefix also serves just the next frame, while the other
                            // two stay for later frames.
                            if (mode == kUndigested) {
                                *r = ZSTD_CCtx_loadDictionary(self->context, dict->content, size);
                            } else if (mode == kPrefix) {
                                *r = ZSTD_CCtx_refPrefix(self->context, dict->content, size);
                            } else {
                                // The digest is made for one level, so self->level must be final
                                // by now.
                                ZSTD_CDict *digest = compressionDigestForLevel(st, dict, self->level);
                                if (!digest) return false;
                                *r = ZSTD_CCtx_refCDict(self->context, digest);
                            }
                            return true;
                        });
}

// Builds the object in an order that lets compressorDealloc run after any failure: plain fields
// first, then the owning obj, then context, parameters and dictionary. The object lock is not
// needed, as no other thread can see the object yet.
KvObject *compressorNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"level", "options", "zstd_dict", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "ZstdCompressor", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[3] = {};
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    KvObject *const *argv = _KvArg_UnpackKeywords(KvTuple_ITEMS(args), nargs, kwargs, nullptr, &parser, 0, 3, 0, 0, buf);
    if (!argv) return nullptr;
    // Turns an explicit None into null, so level=None counts the same as leaving level out.
    auto given = [&](int i) -> KvObject * {
        KvObject *o = argAt(argv, KvTuple_ITEMS(args), nargs, i);
        return o == Kv_None ? nullptr : o;
    };
    KvObject *level = given(0), *options = given(1), *zstdDict = given(2);
    ZstdState *st = typeState(type);
    auto *self = reinterpret_cast<CompressorObject *>(_KvObject_GC_New(type));
    if (!self) return nullptr;
    // The allocation does not set these fields, so each gets a value before anything can fail and
    // send the object to compressorDealloc.
    self->context = nullptr;
    self->dictionary = nullptr;
    self->last_mode = ZSTD_e_end;
    self->multithreaded = 0;
    self->workers_may_hold_frame = 0;
    self->level = ZSTD_CLEVEL_DEFAULT;
    self->lock = KvMutex{};
    Ref obj{self};
    if (!(self->context = ZSTD_createCCtx())) {
        KvErr_SetString(st->ZstdError, "Unable to create ZSTD_CCtx instance.");
        return nullptr;
    }
    // Refused even when the options hold no level of their own.
    if (level && options) {
        KvErr_SetString(KvExc_TypeError, "Only one of level or options should be used.");
        return nullptr;
    }
    if (level && !levelArg(st, self, level)) return nullptr;
    // Options before the dictionary: a level among them picks the digest.
    if (options && !applyCompressionOptions(st, self, options)) return nullptr;
    if (zstdDict) {
        if (!loadCompressionDictionary(st, self, zstdDict)) return nullptr;
        // The reference is taken only after a successful load. A failed one needs none: obj frees
        // the context before this function returns, while the caller still holds the argument.
        self->dictionary = Kv_NewRef(zstdDict);
    }
    // Comes last, so the garbage collector does not traverse an object still being built.
    KvObject_GC_Track(self);
    return obj.release();
}

// Also runs for objects whose construction failed, hence the null checks. The context goes before
// the dictionary because it may still point into the dictionary's content.
void compressorDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<CompressorObject *>(op);
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    if (self->context) {
        if (self->workers_may_hold_frame) {
            // Abandon the frame the workers may still be busy with before the context goes.
            ZSTD_CCtx_reset(self->context, ZSTD_reset_session_only);
            // With empty buffers this step can neither take input nor hand out output. Its result
            // is dropped because a deallocator has no caller to report to.
            ZSTD_outBuffer out{nullptr, 0, 0};
            ZSTD_inBuffer in{nullptr, 0, 0};
            (void)ZSTD_compressStream2(self->context, &out, &in, ZSTD_e_continue);
        }
        ZSTD_freeCCtx(self->context);
    }
    Kv_XDECREF(self->dictionary);
    KvObject_GC_Del(op);
    Kv_DECREF(type);
}

int compressorTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    // An instance owns a reference to its heap type, so the collector has to see that one too.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(reinterpret_cast<CompressorObject *>(op)->dictionary);
    return 0;
}

// The largest input the library accepts.
constexpr uint64_t kMaxInput = 0xFF00FF00FF00FF00ULL;

// One call of compress or flush: the output of the input and the mode, in blocks that
// start at the library's bound for the input so one step normally fits. Lock held.
KvObject *streamStep(ZstdState *st, CompressorObject *self, const void *data, size_t length,
                     ZSTD_EndDirective mode) noexcept {
    // Refused before the context is touched, yet finishCall treats this like any failed step and
    // drops the frame in progress.
    if (length >= kMaxInput) return KvErr_NoMemory();
    size_t bound = ZSTD_compressBound(length);
    // The block buffer counts in int64_t, so a larger bound could not be passed on.
    if (ZSTD_isError(bound) || bound > static_cast<size_t>(INT64_MAX)) return KvErr_NoMemory();
    _BlocksOutputBuffer buffer{};
    void *next = nullptr;
    // The bound covers this call's input only. Data held back by earlier calls comes out too, so a
    // flush with length 0 can overflow its small first block, and the loop then grows the buffer.
    if (_BlocksOutputBuffer_BeginSized(&buffer, static_cast<int64_t>(bound), &next) < 0) return nullptr;
    ZSTD_inBuffer in{data, length, 0};
    ZSTD_outBuffer out{next, bound, 0};
    for (;;) {
        size_t r;
        // The caller's BufferArg keeps the input valid while the interpreter lock is released, and
        // the object lock keeps other calls off the context.
        Kv_BEGIN_ALLOW_THREADS
        r = ZSTD_compressStream2(self->context, &out, &in, mode);
        Kv_END_ALLOW_THREADS
        if (ZSTD_isError(r)) {
            raiseZstdError(st, ErrorKind::Compress, r);
            _BlocksOutputBuffer_Discard(&buffer);
            return nullptr;
        }
        // Zero means the library has nothing left to write for this mode. Testing it before the
        // room check lets output that fills the block exactly end here without growing.
        if (r == 0) break;
        if (out.pos == out.size) {
            int64_t grown = _BlocksOutputBuffer_Grow(&buffer, &next, 0);
            if (grown < 0) {
                _BlocksOutputBuffer_Discard(&buffer);
                return nullptr;
            }
            // Only the output is replaced; in keeps its position, so the next step resumes after
            // the bytes already taken.
            out = ZSTD_outBuffer{next, static_cast<size_t>(grown), 0};
        }
    }
    // The unused tail of the last block is passed so that it can be cut off: a 100-byte block
    // filled to 60 passes 40.
    return _BlocksOutputBuffer_Complete(&buffer, static_cast<int64_t>(out.size - out.pos));
}

// CONTINUE with worker threads: the library may return before it has taken all input, so
// the step goes on until it has; what the workers keep comes out with later calls.
KvObject *workerStep(ZstdState *st, CompressorObject *self, const void *data, size_t length) noexcept {
    _BlocksOutputBuffer buffer{};
    void *next = nullptr;
    // -1 sets no limit on the output. A bound for this input would say little here, since what
    // comes out may stem from earlier calls.
    int64_t first = _BlocksOutputBuffer_Begin(&buffer, -1, &next);
    if (first < 0) return nullptr;
    ZSTD_inBuffer in{data, length, 0};
    ZSTD_outBuffer out{next, static_cast<size_t>(first), 0};
    for (;;) {
        size_t r;
        // The inner loop keeps the interpreter lock released while there is both room and input,
        // and leaves on an error, a full block or the end of the input.
        Kv_BEGIN_ALLOW_THREADS
        do {
            r = ZSTD_compressStream2(self->context, &out, &in, ZSTD_e_continue);
        } while (out.pos != out.size && in.pos != in.size && !ZSTD_isError(r));
        Kv_END_ALLOW_THREADS
        if (ZSTD_isError(r)) {
            raiseZstdError(st, ErrorKind::Compress, r);
            _BlocksOutputBuffer_Discard(&buffer);
            return nullptr;
        }
        // A full block is handled first, even when all input is taken: more output may be ready,
        // and only a step that leaves room shows there is none for now.
        if (out.pos == out.size) {
            int64_t grown = _BlocksOutputBuffer_Grow(&buffer, &next, 0);
            if (grown < 0) {
                _BlocksOutputBuffer_Discard(&buffer);
                return nullptr;
            }
            out = ZSTD_outBuffer{next, static_cast<size_t>(grown), 0};
        } else if (in.pos == in.size) {
            break;
        }
    }
    return _BlocksOutputBuffer_Complete(&buffer, static_cast<int64_t>(out.size - out.pos));
}

// After any call: a failed one abandons the frame (parameters and dictionary stay).
KvObject *finishCall(CompressorObject *self, KvObject *result, int mode) noexcept {
    if (result) {
        self->last_mode = mode;
    } else {
        self->last_mode = ZSTD_e_end;
        // Runs under the lock the caller still holds. The next call starts a new frame, and a
        // pledged size is forgotten with the old one.
        ZSTD_CCtx_reset(self->context, ZSTD_reset_session_only);
    }
    // With workers on, a successful CONTINUE or FLUSH_BLOCK gives 1, a successful FLUSH_FRAME
    // gives 0, and a failure gives 1 although last_mode then reads FLUSH_FRAME. Without workers it
    // stays 0. compressorDealloc relies on this flag.
    self->workers_may_hold_frame = self->multithreaded && !(result && mode == ZSTD_e_end);
    return result;
}

// Arguments are parsed and checked before the lock is taken, so a bad one leaves last_mode and the
// frame in progress untouched. Only a failing step abandons the frame, through finishCall.
KvObject *compressorCompress(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                             KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"data", "mode", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "compress", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 2, 0, 0, buf);
    if (!argv) return nullptr;
    BufferArg data;
    if (data.get(argv[0]) < 0) return nullptr;
    int mode = ZSTD_e_continue;
    if (KvObject *o = argAt(argv, args, nargs, 1); o && !intArg(o, &mode)) return nullptr;
    if (mode != ZSTD_e_continue && mode != ZSTD_e_flush && mode != ZSTD_e_end) {
        KvErr_SetString(KvExc_ValueError,
                        "mode argument wrong value, it should be one of ZstdCompressor.CONTINUE, "
                        "ZstdCompressor.FLUSH_BLOCK, ZstdCompressor.FLUSH_FRAME.");
        return nullptr;
    }
    ZstdState *st = typeState(cls);
    auto *self = reinterpret_cast<CompressorObject *>(op);
    // Declared after data, so the lock is released before the input buffer is.
    MutexGuard guard(&self->lock);
    // Only CONTINUE may leave output with the workers. The two flush modes have to drain them,
    // which streamStep does by repeating until the library returns zero.
    KvObject *result = self->multithreaded && mode == ZSTD_e_continue
                           ? workerStep(st, self, data.data(), data.len())
                           : streamStep(st, self, data.data(), data.len(), static_cast<ZSTD_EndDirective>(mode));
    return finishCall(self, result, mode);
}

KvObject *compressorFlush(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                          KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"mode", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "flush", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 1, 0, 0, buf);
    if (!argv) return nullptr;
    int mode = ZSTD_e_end;
    if (KvObject *o = argAt(argv, args, nargs, 0); o && !intArg(o, &mode)) return nullptr;
    if (mode != ZSTD_e_flush && mode != ZSTD_e_end) {
        KvErr_SetString(KvExc_ValueError,
                        "mode argument wrong value, it should be ZstdCompressor.FLUSH_FRAME or "
                        "ZstdCompressor.FLUSH_BLOCK.");
        return nullptr;
    }
    ZstdState *st = typeState(cls);
    auto *self = reinterpret_cast<CompressorObject *>(op);
    MutexGuard guard(&self->lock);
    // Null input of length 0 makes the step only drain what is held and, for FLUSH_FRAME, close
    // the frame. Right after a finished frame, FLUSH_FRAME writes a new, empty one.
    return finishCall(self, streamStep(st, self, nullptr, 0, static_cast<ZSTD_EndDirective>(mode)), mode);
}

KvObject *compressorSetPledgedInputSize(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                                        KvObject *kwnames) noexcept {
    // This calling convention accepts keywords, so a positional-only method has to refuse them
    // itself.
    if (!_KvArg_NoKwnames("set_pledged_input_size", kwnames) ||
        !_KvArg_CheckPositional("set_pledged_input_size", nargs, 1, 1))
        return nullptr;
    constexpr unsigned long long kUnknown = ZSTD_CONTENTSIZE_UNKNOWN;
    unsigned long long size = kUnknown;
    if (args[0] != Kv_None) {
        size = KvLong_AsUnsignedLongLong(args[0]);
        // kUnknown is also the conversion's error return, so a pending exception is needed to tell
        // a failure from that very number.
        bool failed = size == kUnknown && KvErr_Occurred();
        if (failed && !KvErr_ExceptionMatches(KvExc_OverflowError)) return nullptr;
        // The two highest values are the library's marks for an unknown size and an error, so the
        // largest size accepted is 2**64 - 3. Negative and overflowing ints end in the same
        // ValueError, while a wrong type has already returned with its own exception.
        if (failed || size >= kUnknown - 1) {
            KvErr_Clear();
            KvErr_Format(KvExc_ValueError, "size argument should be a positive int less than %llu", kUnknown - 1);
            return nullptr;
        }
    }
    ZstdState *st = typeState(cls);
    auto *self = reinterpret_cast<CompressorObject *>(op);
    size_t r;
    {
        // One hold of the lock covers both the check and the call, so no other thread can begin a
        // frame between them.
        MutexGuard guard(&self->lock);
        // A CONTINUE call counts as an open frame even if its data was empty. After a failed call
        // last_mode is FLUSH_FRAME again, so a size can be pledged anew.
        if (self->last_mode != ZSTD_e_end) {
            KvErr_SetString(KvExc_ValueError,
                            "set_pledged_input_size() method must be called when last_mode == FLUSH_FRAME");
            return nullptr;
        }
        r = ZSTD_CCtx_setPledgedSrcSize(self->context, size);
    }
    if (ZSTD_isError(r)) {
        raiseZstdError(st, ErrorKind::SetPledgedInputSize, r);
        return nullptr;
    }
    return Kv_NewRef(Kv_None);
}

// METH_METHOD makes the interpreter pass the defining class, from which typeState gets the module
// state. In each text, the part before the "--" line is the signature shown by introspection.
KvMethodEntry compressorMethods[] = {
    {"compress", KV_CFUNC(compressorCompress), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "compress($self, /, data, mode=ZstdCompressor.CONTINUE)\n--\n\n"
     "Provide data to the compressor object.\n\n"
     "  mode\n    Can be these 3 values ZstdCompressor.CONTINUE,\n"
     "    ZstdCompressor.FLUSH_BLOCK, ZstdCompressor.FLUSH_FRAME\n\n"
     "Return a chunk of compressed data if possible, or b'' otherwise. When you have\n"
     "finished providing data to the compressor, call the flush() method to finish\n"
     "the compression process."},
    {"flush", KV_CFUNC(compressorFlush), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "flush($self, /, mode=ZstdCompressor.FLUSH_FRAME)\n--\n\n"
     "Finish the compression process.\n\n"
     "  mode\n    Can be these 2 values ZstdCompressor.FLUSH_FRAME,\n"
     "    ZstdCompressor.FLUSH_BLOCK\n\n"
     "Flush any remaining data left in internal buffers. Since Zstandard data\n"
     "consists of one or more independent frames, the compressor object can still\n"
     "be used after this method is called."},
    {"set_pledged_input_size", KV_CFUNC(compressorSetPledgedInputSize), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "set_pledged_input_size($self, size, /)\n--\n\n"
     "Set the uncompressed content size to be written into the frame header.\n\n"
     "  size\n    The size of the uncompressed data to be provided to the compressor.\n\n"
     "This method can be used to ensure the header of the frame about to be written\n"
     "includes the size of the data, unless the CompressionParameter.content_size_flag\n"
     "is set to False. If last_mode != FLUSH_FRAME, then a RuntimeError is raised.\n\n"
     "It is important to ensure that the pledged data size matches the actual data\n"
     "size. If they do not match the compressed output data may be corrupted and the\n"
     "final chunk written may be lost."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only to callers. After construction finishCall alone writes the field, so a reader sees the
// mode of the last finished call, not of one still running.
KvMemberEntry compressorMembers[] = {
    {"last_mode", Kv_T_INT, offsetof(CompressorObject, last_mode), Kv_READONLY,
     "The last mode used to this compressor object, its value can be .CONTINUE,\n"
     ".FLUSH_BLOCK, .FLUSH_FRAME. Initialized to .FLUSH_FRAME.\n\n"
     "It can be used to get the current state of a compressor, such as, data\n"
     "flushed, or a frame ended."},
    {nullptr, 0, 0, 0, nullptr},
};

const char kCompressorDoc[] =
    "ZstdCompressor(level=None, options=None, zstd_dict=None)\n--\n\n"
    "Create a compressor object for compressing data incrementally.\n\n"
    "  level\n    The compression level to use. Defaults to COMPRESSION_LEVEL_DEFAULT.\n"
    "  options\n    A dict object that contains advanced compression parameters.\n"
    "  zstd_dict\n    A ZstdDict object, a pre-trained Zstandard dictionary.\n\n"
    "Thread-safe at method level. For one-shot compression, use the compress()\n"
    "function instead.";

// The zero entry ends the table. The traverse slot is required by the garbage collection flag in
// the spec below.
KvSlotEntry compressorSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(compressorNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(compressorDealloc)},
    {Kv_tp_methods, compressorMethods},
    {Kv_tp_members, compressorMembers},
    {Kv_tp_doc, const_cast<char *>(kCompressorDoc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(compressorTraverse)},
    {0, nullptr},
};

}  // namespace

// Not immutable here: the module adds the mode constants and then freezes the type.
KvType_Spec compressorSpec = {"compression.zstd.ZstdCompressor", static_cast<int32_t>(sizeof(CompressorObject)), 0,
                              Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC, compressorSlots};

}  // namespace kv::zstdmod
