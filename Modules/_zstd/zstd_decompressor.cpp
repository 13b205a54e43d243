// Modules/_zstd/zstd_decompressor.cpp: ZstdDecompressor, which decodes one Zstandard frame
// from input fed in chunks, optionally no more than a caller's limit per call. Input the
// library has not taken yet waits in a store of the object's own and goes first next time;
// whatever follows the frame becomes the unused data.

#include "zstd_internal.h"

#include <new>

#include "structmember.h"

namespace kv::zstdmod {
namespace {

// State of one decompressor, good for a single frame. next_in and pending_length describe one
// range and have to change together; eof, needs_input and unused_data tell the caller what to do
// after a call.
struct DecompressorObject {
    KvObject ob_base;
    ZSTD_DCtx *context;
    KvObject *dictionary;           // the zstd_dict argument as given
    codecstream::InputStore input;  // keeps input not yet consumed between calls
    // Moves forward by the bytes the library took in each call.
    const uint8_t *next_in;         // the pending input: null when nothing is pending
    uint64_t pending_length;
    // Starts as an empty bytes object, so a finished object has no null here.
    KvObject *unused_data;          // the input after the frame, once eof is set
    // A single char, like eof, because the member table exposes both as one-byte booleans.
    char needs_input;
    char eof;
    KvMutex lock;
};

bool applyDecompressionOptions(ZstdState *st, DecompressorObject *self, KvObject *options) noexcept {
    return applyOptions("ZstdDecompressor", options, st->compression_parameter_type,
                        "decompression options dictionary key must not be a CompressionParameter attribute",
                        [&](int key, int value) {
                            size_t r = ZSTD_DCtx_setParameter(self->context, static_cast<ZSTD_dParameter>(key), value);
                            if (!ZSTD_isError(r)) return true;
                            // false marks the key as a decompression parameter; the compressor
                            // passes true at the same place.
                            raiseParameterError(false, key, value);
                            return false;
                        });
}

bool loadDecompressionDictionary(ZstdState *st, DecompressorObject *self, KvObject *arg) noexcept {
    return loadZstdDict(st, arg, kDigested, ErrorKind::LoadDictForDecompression,
                        [&](ZstdDictObject *dict, int mode, size_t *r) {
                            size_t size = static_cast<size_t>(dict->content_size);
                            // As in the compressor, loading copies the content, while a prefix or
                            // a digest is only referenced and must outlive its use by the context.
                            // A prefix serves the next frame only.
                            if (mode == kUndigested) {
                                *r = ZSTD_DCtx_loadDictionary(self->context, dict->content, size);
                            } else if (mode == kPrefix) {
                                *r = ZSTD_DCtx_refPrefix(self->context, dict->content, size);
                            } else {
                                // No level is involved here, unlike for compression, so the
                                // dictionary may be loaded before the options are applied.
                                ZSTD_DDict *digest = decompressionDigest(st, dict);
                                if (!digest) return false;
                                *r = ZSTD_DCtx_refDDict(self->context, digest);
                            }
                            return true;
                        });
}

// Each field gets a value before obj takes ownership, so that a failure at any later step can go
// through decompressorDealloc. Both arguments are optional, and None counts as not given.
KvObject *decompressorNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"zstd_dict", "options", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "ZstdDecompressor", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    KvObject *const *argv = _KvArg_UnpackKeywords(KvTuple_ITEMS(args), nargs, kwargs, nullptr, &parser, 0, 2, 0, 0, buf);
    if (!argv) return nullptr;
    auto given = [&](int i) -> KvObject * {
        KvObject *o = argAt(argv, KvTuple_ITEMS(args), nargs, i);
        return o == Kv_None ? nullptr : o;
    };
    KvObject *zstdDict = given(0), *options = given(1);
    ZstdState *st = typeState(type);
    auto *self = reinterpret_cast<DecompressorObject *>(_KvObject_GC_New(type));
    if (!self) return nullptr;
    self->context = nullptr;
    self->dictionary = nullptr;
    // The allocation gives raw memory and runs no C++ constructor, so the store is constructed in
    // place; decompressorDealloc calls its destructor by hand to match.
    new (&self->input) codecstream::InputStore();
    self->next_in = nullptr;
    self->pending_length = 0;
    self->unused_data = nullptr;
    self->needs_input = 1;
    self->eof = 0;
    self->lock = KvMutex{};
    Ref obj{self};
    // If this fails, the context is still null, which decompressorDealloc allows for.
    if (!(self->unused_data = KvBytes_FromStringAndSize(nullptr, 0))) return nullptr;
    if (!(self->context = ZSTD_createDCtx())) {
        KvErr_SetString(st->ZstdError, "Unable to create ZSTD_DCtx instance.");
        return nullptr;
    }
    if (zstdDict) {
        if (!loadDecompressionDictionary(st, self, zstdDict)) return nullptr;
        self->dictionary = Kv_NewRef(zstdDict);
    }
    if (options && !applyDecompressionOptions(st, self, options)) return nullptr;
    KvObject_GC_Track(self);
    return obj.release();
}

// The context is freed before the dictionary reference is dropped, because it may still point into
// the dictionary's content. The type is released last, after the object that refers to it.
void decompressorDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<DecompressorObject *>(op);
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    if (self->context) ZSTD_freeDCtx(self->context);
    Kv_XDECREF(self->dictionary);
    self->input.~InputStore();
    Kv_XDECREF(self->unused_data);
    KvObject_GC_Del(op);
    Kv_DECREF(type);
}

// Visits the type and the dictionary only. unused_data is a bytes object, which cannot refer to
// other objects and so cannot be part of a cycle.
int decompressorTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(reinterpret_cast<DecompressorObject *>(op)->dictionary);
    return 0;
}

// Decodes from in into blocks of output, up to maxLength bytes when it is not negative;
// sets eof at the end of the frame. Lock held.
KvObject *outputLoop(ZstdState *st, DecompressorObject *self, ZSTD_inBuffer *in, int64_t maxLength) noexcept {
    _BlocksOutputBuffer buffer{};
    void *next = nullptr;
    // The limit goes to the block buffer at the start; a negative one means unlimited output.
    int64_t first = _BlocksOutputBuffer_Begin(&buffer, maxLength, &next);
    if (first < 0) return nullptr;
    ZSTD_outBuffer out{next, static_cast<size_t>(first), 0};
    for (;;) {
        size_t r;
        // The object lock stays held while the interpreter lock is released, so the context and
        // the pending input cannot change under the library.
        Kv_BEGIN_ALLOW_THREADS
        r = ZSTD_decompressStream(self->context, &out, in);
        Kv_END_ALLOW_THREADS
        if (ZSTD_isError(r)) {
            raiseZstdError(st, ErrorKind::Decompress, r);
            _BlocksOutputBuffer_Discard(&buffer);
            return nullptr;
        }
        // Zero means the frame is fully decoded and written out. Stopping here, even with input
        // left, keeps a following frame from being decoded; in->pos then marks where the bytes
        // after the frame begin.
        if (r == 0) {
            self->eof = 1;
            break;
        }
        // A full block first: the library may still hold output when the input is used up.
        if (out.pos == out.size) {
            // The used size is never negative, so with maxLength -1 this does not match and the
            // buffer grows. With a limit of 10, the loop stops once 10 bytes are out, even if the
            // library holds more.
            if (_BlocksOutputBuffer_UsedSize(&buffer, 0) == maxLength) break;
            int64_t grown = _BlocksOutputBuffer_Grow(&buffer, &next, 0);
            if (grown < 0) {
                _BlocksOutputBuffer_Discard(&buffer);
                return nullptr;
            }
            out = ZSTD_outBuffer{next, static_cast<size_t>(grown), 0};
        } else if (in->pos == in->size) {
            // There is room in the output and no input left, so only new data can bring the
            // decoding further.
            break;
        }
    }
    return _BlocksOutputBuffer_Complete(&buffer, static_cast<int64_t>(out.size - out.pos));
}

// Back to the start of a frame, dropping what was pending; a dictionary and parameters stay
// loaded, and the store is kept for reuse.
void resetAfterError(DecompressorObject *self) noexcept {
    self->next_in = nullptr;
    self->pending_length = 0;
    self->needs_input = 1;
    // Needed when outputLoop reached the end of the frame but settling the input failed
    // afterwards. If eof stayed set, the next call would raise EOFError instead of starting anew.
    self->eof = 0;
    ZSTD_DCtx_reset(self->context, ZSTD_reset_session_only);
}

// Runs one call under the lock: assemble joins pending and new input, outputLoop decodes from it,
// and settle deals with the rest and updates needs_input and unused_data. A failure in any of the
// three goes through resetAfterError.
KvObject *decompressStep(ZstdState *st, DecompressorObject *self, const uint8_t *data, uint64_t length,
                         int64_t maxLength) noexcept {
    // Returns without a reset, so eof and unused_data keep their values however often this is
    // called.
    if (self->eof) {
        KvErr_SetString(KvExc_EOFError, "Already at the end of a Zstandard frame.");
        return nullptr;
    }
    bool usingStore;
    if (self->input.assemble(self->next_in, self->pending_length, data, length, &usingStore) < 0) {
        resetAfterError(self);
        return nullptr;
    }
    ZSTD_inBuffer in{self->next_in, static_cast<size_t>(self->pending_length), 0};
    // The reference owns the output, so it is released if settling the input fails afterwards.
    Ref result{outputLoop(st, self, &in, maxLength)};
    if (result) {
        // With 100 bytes pending and 60 taken, next_in moves on by 60 and 40 remain. A failed step
        // skips this, as the reset clears both fields.
        self->next_in += in.pos;
        self->pending_length -= in.pos;
    }
    // A call that stopped at the limit may have output ready without new input.
    if (!result || self->input.settle(self->next_in, self->pending_length, usingStore, self->eof,
                                      KvBytes_GET_SIZE(result.get()) == maxLength, &self->needs_input,
                                      &self->unused_data) < 0) {
        // Output already decoded in this call is given up as well; the caller gets only the
        // exception.
        resetAfterError(self);
        return nullptr;
    }
    return result.release();
}

KvObject *decompressorDecompress(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                                 KvObject *kwnames) noexcept {
    BufferArg data;
    int64_t maxLength;
    // Parsing comes before the lock, so a bad argument leaves the pending input and the frame as
    // they were.
    if (!codecstream::decompressArgs(args, nargs, kwnames, &data, &maxLength)) return nullptr;
    auto *self = reinterpret_cast<DecompressorObject *>(op);
    MutexGuard guard(&self->lock);
    return decompressStep(typeState(cls), self, data.data(), data.len(), maxLength);
}

KvMethodEntry decompressorMethods[] = {
    {"decompress", KV_CFUNC(decompressorDecompress), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "decompress($self, /, data, max_length=-1)\n--\n\n"
     "Decompress *data*, returning uncompressed bytes if possible, or b'' otherwise.\n\n"
     "  data\n    A bytes-like object, Zstandard data to be decompressed.\n"
     "  max_length\n    Maximum size of returned data. When it is negative, the size of\n"
     "    output buffer is unlimited. When it is nonnegative, returns at\n"
     "    most max_length bytes of decompressed data.\n\n"
     "If *max_length* is nonnegative, returns at most *max_length* bytes of\n"
     "decompressed data. If this limit is reached and further output can be\n"
     "produced, *self.needs_input* will be set to ``False``. In this case, the next\n"
     "call to *decompress()* may provide *data* as b'' to obtain more of the output.\n\n"
     "If all of the input data was decompressed and returned (either because this\n"
     "was less than *max_length* bytes, or because *max_length* was negative),\n"
     "*self.needs_input* will be set to True.\n\n"
     "Attempting to decompress data after the end of a frame is reached raises an\n"
     "EOFError. Any data found after the end of the frame is ignored and saved in\n"
     "the self.unused_data attribute."},
    {nullptr, nullptr, 0, nullptr},
};

// Callers can read both flags but not set them. needs_input starts as True and eof as False.
KvMemberEntry decompressorMembers[] = {
    {"eof", Kv_T_BOOLBYTE, offsetof(DecompressorObject, eof), Kv_READONLY,
     "True means the end of the first frame has been reached. If decompress data\n"
     "after that, an EOFError exception will be raised."},
    {"needs_input", Kv_T_BOOLBYTE, offsetof(DecompressorObject, needs_input), Kv_READONLY,
     "If the max_length output limit in .decompress() method has been reached,\n"
     "and the decompressor has (or may has) unconsumed input data, it will be set\n"
     "to False. In this case, passing b'' to the .decompress() method may output\n"
     "further data."},
    {nullptr, 0, 0, 0, nullptr},
};

// The null after the getter leaves the attribute without a setter, so assigning to it fails.
KvGetSetEntry decompressorGetSets[] = {
    {"unused_data", codecstream::unusedDataGetter<DecompressorObject>, nullptr,
     "A bytes object of un-consumed input data.\n\n"
     "When ZstdDecompressor object stops after a frame is\n"
     "decompressed, unused input data after the frame. Otherwise this will be b''.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kDecompressorDoc[] =
    "ZstdDecompressor(zstd_dict=None, options=None)\n--\n\n"
    "Create a decompressor object for decompressing data incrementally.\n\n"
    "  zstd_dict\n    A ZstdDict object, a pre-trained Zstandard dictionary.\n"
    "  options\n    A dict object that contains advanced decompression parameters.\n\n"
    "Thread-safe at method level. For one-shot decompression, use the decompress()\n"
    "function instead.";

// The slots must fit the spec's flags: the garbage collection flag calls for the traverse slot,
// and for a constructor and deallocator that use the GC allocation calls.
KvSlotEntry decompressorSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(decompressorNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(decompressorDealloc)},
    {Kv_tp_methods, decompressorMethods},
    {Kv_tp_members, decompressorMembers},
    {Kv_tp_getset, decompressorGetSets},
    {Kv_tp_doc, const_cast<char *>(kDecompressorDoc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(decompressorTraverse)},
    {0, nullptr},
};

}  // namespace

// Created immutable, unlike the compressor's type, which still receives its mode constants after
// creation. Without the base type flag, the type cannot be subclassed.
KvType_Spec decompressorSpec = {"compression.zstd.ZstdDecompressor",
                                static_cast<int32_t>(sizeof(DecompressorObject)), 0,
                                Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE,
                                decompressorSlots};

}  // namespace kv::zstdmod
