// Modules/_multibytecodec/multibytecodec_classes.cpp: the incremental encoder and decoder and
// the stream reader and writer of _multibytecodec. Each keeps the codec state and the tail of
// its input that the codec could not convert yet (the pending input), joined to the next piece
// so that a sequence split between pieces converts as if it had come whole.
// Invariant: an encoder's pending str holds at most 2 characters, a decoder's pending bytes at
// most 16.

#include "multibytecodec.h"

#include <cstddef>
#include <cstring>

namespace kv::mbcs {
namespace {

/// The incremental encoder; the stream writer adds `stream`.
struct EncoderObject {
    // Must stay the first field: asEncoder() and asDecoder() turn a KvObject pointer into the
    // layout with a plain cast.
    KvObject ob_base;
    // Copied from the codec object at construction, so each call reaches the codec's functions
    // without going through `codec` again.
    const KvMultibyteCodecDef *definition;
    // Owned reference to the codec object that `definition` was read from; released in
    // encoderDealloc().
    KvObject *codec;
    // Carries the codec's progress from one call to the next. encoderGetstate() exports these 8
    // bytes and encoderSetstate() overwrites them.
    KvMultibyteState state;
    // Either one of the small built-in policy words or an owned str, so reference counting on it
    // must first ask policyIsNamed().
    ErrorPolicy errors;
    // Owned str, or null when nothing is waiting. After encoderSetstate() it can also be an empty
    // str, which encodeStateful() joins like any other.
    KvObject *pending;
    // Owned reference, set by setupObject() only when a stream was passed, so only the stream
    // writer has one.
    KvObject *stream;
};

/// The incremental decoder; the stream reader adds `stream`.
struct DecoderObject {
    KvObject ob_base;
    const KvMultibyteCodecDef *definition;
    KvObject *codec;
    KvMultibyteState state;
    ErrorPolicy errors;
    // Raw bytes held inside the object, so no allocation is needed to keep a tail. Only the first
    // `pending_size` of them mean anything.
    unsigned char pending[kMbMaxDecoderPending];
    // Between 0 and 16. Setting it to 0 is enough to drop the pending bytes.
    Kv_ssize_t pending_size;
    // Sits at another offset than the encoder's `stream`, because the pending fields before it
    // differ; that is why the reader and the writer have separate member tables.
    KvObject *stream;
};

// The fields every class shares sit at the same offsets in both layouts.
static_assert(offsetof(EncoderObject, errors) == offsetof(DecoderObject, errors));
static_assert(offsetof(EncoderObject, codec) == offsetof(DecoderObject, codec));

// The cast checks nothing, so the caller must hold an object of a fitting class. The `errors`
// accessors use it on decoders too, which the offset check on that field allows.
EncoderObject *asEncoder(KvObject *op) noexcept { return reinterpret_cast<EncoderObject *>(op); }
DecoderObject *asDecoder(KvObject *op) noexcept { return reinterpret_cast<DecoderObject *>(op); }

// ---- shared slots ------------------------------------------------------------------------

KvObject *errorsGet(KvObject *op, void *) noexcept {
    // Serves all four classes through the encoder layout. The three built-in words are not object
    // pointers, so they must be compared and answered before the last line may take a reference.
    ErrorPolicy p = asEncoder(op)->errors;
    if (p == policyStrict()) return KvUnicode_FromString("strict");
    if (p == policyIgnore()) return KvUnicode_FromString("ignore");
    if (p == policyReplace()) return KvUnicode_FromString("replace");
    return Kv_NEWREF(p);
}

// Replaces the error policy from a str. The new policy is built completely before the old one is
// released, so a bad value leaves the object with the policy it had.
int errorsSet(KvObject *op, KvObject *value, void *) noexcept {
    // A null value is how attribute deletion arrives here; it is refused because the object needs
    // a policy at all times.
    if (!value) {
        KvErr_SetString(KvExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    if (!KvUnicode_Check(value)) {
        KvErr_SetString(KvExc_TypeError, "errors must be a string");
        return -1;
    }
    const char *name = KvUnicode_AsUTF8(value);
    if (!name) return -1;
    ErrorPolicy p = parseErrors(name);
    if (!p) return -1;
    // Releases only a named handler; for the built-in words this does nothing.
    policyRelease(asEncoder(op)->errors);
    asEncoder(op)->errors = p;
    return 0;
}

// Shared by the slot tables of all four classes, which works because `errors` has the same offset
// in both layouts.
KvGetSetEntry classGetSets[] = {
    {"errors", errorsGet, errorsSet, "how to treat errors", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Accepts any arguments, since classNew() has already parsed and checked them; complaining here
// would reject calls that construction accepted.
int initAnything(KvObject *, KvObject *, KvObject *) noexcept { return 0; }

/// Fills the common fields of a new object of `type` from its class attribute `codec`.
bool setupObject(KvObject *self, KvTypeObject *type, const char *errorsName, KvObject *stream, bool decoding) noexcept {
    // The codec is looked up on the class and not passed as an argument, so a class can be
    // instantiated only if it or a base of it carries a `codec` attribute.
    KvObject *codec = KvObject_GetAttrString(reinterpret_cast<KvObject *>(type), "codec");
    if (!codec) return false;
    KvObject *module = KvType_GetModuleByDef(type, &moduleDef);
    if (!module) {
        Kv_DECREF(codec);
        return false;
    }
    auto *st = static_cast<ModuleState *>(KvModule_GetState(module));
    // The type must match exactly, because the next step reads the object as a CodecObject. The
    // expected type comes from the module state, hence the module lookup before it.
    if (KV_TYPE(codec) != st->codec_type) {
        Kv_DECREF(codec);
        KvErr_SetString(KvExc_TypeError, "codec is unexpected type");
        return false;
    }
    const KvMultibyteCodecDef *def = reinterpret_cast<CodecObject *>(codec)->definition;
    // A missing name arrives as null and gives the strict policy. From here on both the codec and
    // the policy are owned and must be released or handed over.
    ErrorPolicy errors = parseErrors(errorsName);
    if (!errors) {
        Kv_DECREF(codec);
        return false;
    }
    if (decoding) {
        // The references move into the object before decoder_init runs. If that fails, the
        // caller's release of the object frees them, so nothing is released here.
        DecoderObject *d = asDecoder(self);
        d->definition = def;
        d->codec = codec;
        d->errors = errors;
        if (stream) d->stream = Kv_NEWREF(stream);
        if (def->decoder_init && def->decoder_init(&d->state, def) != 0) return false;
    } else {
        EncoderObject *e = asEncoder(self);
        e->definition = def;
        e->codec = codec;
        e->errors = errors;
        if (stream) e->stream = Kv_NEWREF(stream);
        // A codec without an init function starts from the state the allocation left. As on the
        // decoder side, cleanup after a failure is left to the object's deallocation.
        if (def->encoder_init && def->encoder_init(&e->state, def) != 0) return false;
    }
    return true;
}

// One constructor for the four classes: Decoding selects the layout and Stream adds a required
// first argument. For example, <true, true> parses a stream and an optional errors name and builds
// a stream reader.
template <bool Decoding, bool Stream>
KvObject *classNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const streamKeywords[] = {"stream", "errors", nullptr};
    static const char *const plainKeywords[] = {"errors", nullptr};
    // Stays null when the caller gives no errors argument, which parseErrors() reads as strict.
    const char *errorsName = nullptr;
    KvObject *stream = nullptr;
    int ok;
    if (Stream)
        ok = KvArg_ParseTupleAndKeywords(args, kwargs, Decoding ? "O|s:StreamReader" : "O|s:StreamWriter",
                                         streamKeywords, &stream, &errorsName);
    else
        ok = KvArg_ParseTupleAndKeywords(args, kwargs, Decoding ? "|s:IncrementalDecoder" : "|s:IncrementalEncoder",
                                         plainKeywords, &errorsName);
    if (!ok) return nullptr;
    KvObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // On failure the object may be only partly filled. The deallocators cope with that: a zero
    // policy word is not a named one, and Kv_CLEAR accepts null fields.
    if (!setupObject(self, type, errorsName, stream, Decoding)) {
        Kv_DECREF(self);
        return nullptr;
    }
    return self;
}

// Reports the references through which a cycle could run. The pending text is left out because a
// str refers to no other object.
int encoderTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    EncoderObject *e = asEncoder(op);
    // Each instance owns a reference to its type, released at the end of encoderDealloc(), so the
    // collector has to be told about it.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    // The built-in policies are the numbers 1 to 3; visiting one as an object would read memory at
    // that address.
    if (policyIsNamed(e->errors)) Kv_VISIT(e->errors);
    Kv_VISIT(e->stream);
    Kv_VISIT(e->codec);
    return 0;
}

int decoderTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    DecoderObject *d = asDecoder(op);
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    // Same guard as in encoderTraverse(): only a named policy is a real object.
    if (policyIsNamed(d->errors)) Kv_VISIT(d->errors);
    Kv_VISIT(d->stream);
    Kv_VISIT(d->codec);
    return 0;
}

// Used by the incremental encoder and the stream writer alike. The type is fetched first because
// it is needed after the object's memory has been given back.
void encoderDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    EncoderObject *e = asEncoder(op);
    // Untracking comes before any field is cleared, so that a collection started by one of the
    // releases does not traverse a half-emptied object.
    KvObject_GC_UnTrack(op);
    policyRelease(e->errors);
    e->errors = nullptr;
    Kv_CLEAR(e->pending);
    Kv_CLEAR(e->stream);
    Kv_CLEAR(e->codec);
    type->tp_free(op);
    // Comes last: `tp_free` is read from the type, so the type must outlive the call that frees
    // the instance.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Same order as encoderDealloc(). The pending bytes are part of the object and go with it.
void decoderDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    DecoderObject *d = asDecoder(op);
    KvObject_GC_UnTrack(op);
    policyRelease(d->errors);
    d->errors = nullptr;
    Kv_CLEAR(d->stream);
    Kv_CLEAR(d->codec);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// ---- encoding ----------------------------------------------------------------------------

/// Encodes the pending text plus `input`, keeping an unconsumed tail as the new pending text.
/// May run Kavrel code.
KvObject *encodeStateful(EncoderObject *self, KvObject *input, bool final) noexcept {
    KvObject *text;
    if (KvUnicode_Check(input)) {
        // Takes a reference of its own, so that `text` can be released in the same way on each
        // path, whether it is the input, its str() or the joined text.
        text = Kv_NEWREF(input);
    } else {
        text = KvObject_Str(input);
        if (!text) return nullptr;
        if (!KvUnicode_Check(text)) {
            Kv_DECREF(text);
            KvErr_SetString(KvExc_TypeError, "couldn't convert the object to str.");
            return nullptr;
        }
    }
    KvObject *saved = nullptr;
    if (self->pending) {
        // The old pending text moves into `saved` so that it can be put back if joining or
        // encoding fails.
        saved = self->pending;   // keeps the reference
        self->pending = nullptr;
        // The join starts from a second reference, since KvUnicode_Append() replaces what `joined`
        // points to, or sets it to null on failure; `saved` must survive both.
        KvObject *joined = Kv_NEWREF(saved);
        KvUnicode_Append(&joined, text);
        Kv_DECREF(text);
        if (!joined) {
            self->pending = saved;
            return nullptr;
        }
        text = joined;
    }
    Kv_ssize_t consumed = 0;
    // Without `final` the codec may stop before the end and report how far it came in `consumed`.
    // With it, both flags are passed: the input ends here and the output must end in the initial
    // shift state.
    KvObject *bytes = encodeText(self->definition, &self->state, text, &consumed, self->errors,
                                 final ? (kMbFlush | kMbReset) : 0);
    if (!bytes) {
        // Puts back the text that was pending before the call, or null if there was none. The new
        // input is not kept, so the caller has to pass it again.
        self->pending = saved;
        Kv_DECREF(text);
        return nullptr;
    }
    Kv_XDECREF(saved);
    Kv_ssize_t length = KvUnicode_GET_LENGTH(text);
    // With 5 characters and `consumed` at 4, the last one becomes the new pending text; with
    // `consumed` at 5 nothing is kept.
    if (consumed < length) {
        // A longer tail is an error and not stored. With 5 characters and `consumed` at 2, three
        // are left, and the exception names the range 2 to 5.
        if (length - consumed > kMbMaxEncoderPending) {
            KvObject *exc = KvObject_CallFunction(KvExc_UnicodeEncodeError, "sOnns", self->definition->encoding, text,
                                                  consumed, length, "pending buffer overflow");
            // If building the exception failed, the error from that attempt is already set and is
            // the one the caller sees.
            if (exc) {
                KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
                Kv_DECREF(exc);
            }
            Kv_DECREF(bytes);
            Kv_DECREF(text);
            return nullptr;
        }
        self->pending = KvUnicode_Substring(text, consumed, length);
        if (!self->pending) {
            Kv_DECREF(bytes);
            Kv_DECREF(text);
            return nullptr;
        }
    }
    Kv_DECREF(text);
    return bytes;
}

// The names and their order match the argv indexes used in encoderEncode(): 0 is the input, 1 is
// `final`.
const char *const kEncodeKeywords[] = {"input", "final", nullptr};
_KvArg_Parser encodeParser = {nullptr, kEncodeKeywords, "encode", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
const char *const kDecodeKeywords[] = {"input", "final", nullptr};
_KvArg_Parser decodeParser = {nullptr, kDecodeKeywords, "decode", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *encoderEncode(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *argbuf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &encodeParser, 1, 2, 0, 0, argbuf);
    if (!argv) return nullptr;
    // When the arguments are used in place, only `nargs` entries exist, so argv[1] may not be read
    // after a call with one argument. When they were unpacked into argbuf, both entries exist and
    // an omitted one is null.
    Kv_ssize_t have = argv == args ? nargs : 2;
    bool final = false;
    if (have > 1 && argv[1]) {
        int truth = KvObject_IsTrue(argv[1]);
        if (truth < 0) return nullptr;
        final = truth != 0;
    }
    return encodeStateful(asEncoder(op), argv[0], final);
}

// Packs pending text and codec state into one int, read as little-endian bytes: a length byte, the
// pending text as UTF-8, then the 8 state bytes. With 3 bytes of pending text, byte 0 is 3, bytes
// 1 to 3 are the text and bytes 4 to 11 the state, 12 bytes in all.
KvObject *encoderGetstate(KvObject *op, KvObject *) noexcept {
    EncoderObject *self = asEncoder(op);
    unsigned char buf[1 + 8 + 8];
    Kv_ssize_t n = 0;
    if (self->pending) {
        Kv_ssize_t size;
        const char *utf8 = KvUnicode_AsUTF8AndSize(self->pending, &size);
        if (!utf8) return nullptr;
        // A character takes at most 4 bytes in UTF-8, so two fit in 8. The check protects the
        // fixed buffer from anything longer.
        if (size > 8) {
            KvObject *exc = KvObject_CallFunction(KvExc_UnicodeEncodeError, "sOnns", self->definition->encoding,
                                                  self->pending, static_cast<Kv_ssize_t>(0),
                                                  KvUnicode_GET_LENGTH(self->pending), "pending buffer too large");
            if (exc) {
                KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
                Kv_DECREF(exc);
            }
            return nullptr;
        }
        std::memcpy(buf + 1, utf8, static_cast<size_t>(size));
        n = size;
    }
    // Written even when nothing is pending: the 0 tells encoderSetstate() that the state begins at
    // byte 1.
    buf[0] = static_cast<unsigned char>(n);
    std::memcpy(buf + 1 + n, self->state.c, 8);
    return _KvLong_FromByteArray(buf, static_cast<size_t>(n + 9), 1, 0);
}

// Reverses encoderGetstate(). Everything that can fail is done before the first field changes, so
// a rejected value leaves the encoder as it was.
KvObject *encoderSetstate(KvObject *op, KvObject *arg) noexcept {
    EncoderObject *self = asEncoder(op);
    if (!KvLong_Check(arg)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "setstate", "argument", "int",
                     arg == Kv_None ? "None" : KV_TYPE(arg)->tp_name);
        return nullptr;
    }
    unsigned char buf[17];
    // Fills all 17 bytes whatever the size of the number. A negative int, or one that needs more
    // than 17 bytes, fails here.
    if (_KvLong_AsByteArray(reinterpret_cast<KvLongObject *>(arg), buf, sizeof buf, 1, 0, 1) < 0) return nullptr;
    Kv_ssize_t n = buf[0];
    // The length byte comes from the caller. Limiting it to 8 keeps the state copy inside the
    // buffer: 1 + 8 + 8 is exactly 17.
    if (n > 8) {
        KvErr_SetString(KvExc_UnicodeError, "pending buffer too large");
        return nullptr;
    }
    KvObject *pending = KvUnicode_DecodeUTF8(reinterpret_cast<const char *>(buf + 1), n, "strict");
    if (!pending) return nullptr;
    Kv_XSETREF(self->pending, pending);
    std::memcpy(self->state.c, buf + 1 + n, 8);
    Kv_RETURN_NONE;
}

// Drops the pending text and lets the codec return to its initial state. Bytes the codec writes
// while doing so go to a scratch buffer and are discarded, unlike in writerReset(), which sends
// its output to the stream.
KvObject *encoderReset(KvObject *op, KvObject *) noexcept {
    EncoderObject *self = asEncoder(op);
    if (self->definition->encoder_reset) {
        unsigned char scratch[4];
        unsigned char *cursor = scratch;
        // Any result but 0 is reported as an internal error, and the pending text is then still in
        // place.
        if (self->definition->encoder_reset(&self->state, self->definition, &cursor, sizeof scratch) != 0) {
            KvErr_SetString(KvExc_RuntimeError, "internal codec error");
            return nullptr;
        }
    }
    Kv_CLEAR(self->pending);
    Kv_RETURN_NONE;
}

// ---- decoding ----------------------------------------------------------------------------

/// Runs the codec over the buffer until it is used up or ends inside a sequence.
int decodeFeed(DecoderObject *self, DecodeBuffer *buf) noexcept {
    while (buf->cursor < buf->end) {
        // The codec moves `cursor` past what it converted and appends the characters to the
        // writer, so each round continues where the last one stopped.
        Kv_ssize_t r = self->definition->decode(&self->state, self->definition, &buf->cursor, buf->end - buf->cursor,
                                                buf->writer);
        // Stopping on a cut-off sequence is no error here. The cursor stays before the end, and
        // the caller decides whether the rest is an error or becomes pending.
        if (r == 0 || r == kMbErrToFew) break;
        if (r == kMbErrTooSmall) continue;
        if (r == kMbErrException) return -1;
        if (r == kMbErrInternal) {
            KvErr_SetString(KvExc_RuntimeError, "internal codec error");
            return -1;
        }
        // The known negative codes are handled above, so only an unlisted one gets here. Past this
        // test `r` is positive and counts the bytes that could not be decoded.
        if (r < 0) {
            KvErr_SetString(KvExc_RuntimeError, "unknown runtime error");
            return -1;
        }
        // The policy decides what a bad sequence becomes. When it returns 0 the loop goes on from
        // the cursor; otherwise the exception is already set.
        if (decodeError(self->definition, buf, self->errors, r) < 0) return -1;
    }
    return 0;
}

// Stores the unread end of the buffer behind the bytes already pending. The callers empty the
// pending buffer when they join it to new input, so the old bytes come back as part of this tail
// and are not stored twice.
int appendPending(DecoderObject *self, DecodeBuffer *buf) noexcept {
    Kv_ssize_t m = buf->end - buf->cursor;
    // Compares with the room left, so the copy below stays inside the 16-byte array. With 0
    // pending, a tail of 16 fits and one of 17 raises.
    if (m > kMbMaxDecoderPending - self->pending_size) {
        KvObject *exc = KvObject_CallFunction(KvExc_UnicodeDecodeError, "sy#nns", self->definition->encoding,
                                              reinterpret_cast<const char *>(buf->start),
                                              static_cast<Kv_ssize_t>(buf->end - buf->start),
                                              static_cast<Kv_ssize_t>(0),
                                              static_cast<Kv_ssize_t>(buf->end - buf->start),
                                              "pending buffer overflow");
        if (exc) {
            KvErr_SetObject(KvExc_UnicodeDecodeError, exc);
            Kv_DECREF(exc);
        }
        return -1;
    }
    std::memcpy(self->pending + self->pending_size, buf->cursor, static_cast<size_t>(m));
    self->pending_size += m;
    return 0;
}

// Decodes pending bytes plus input in one pass. An incomplete sequence at the end is kept for the
// next call, or goes to the error policy when `final` is true.
KvObject *decoderDecode(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    DecoderObject *self = asDecoder(op);
    KvObject *argbuf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &decodeParser, 1, 2, 0, 0, argbuf);
    if (!argv) return nullptr;
    Kv_ssize_t have = argv == args ? nargs : 2;
    bool final = false;
    KvBufferView view;
    if (KvObject_GetBuffer(argv[0], &view, KvBUF_SIMPLE) < 0) {
        // The original error is replaced so that any unsuitable argument gives the same TypeError.
        // The view was not acquired, so there is nothing to release.
        KvErr_Clear();
        KvErr_Format(KvExc_TypeError, "a bytes-like object is required, not '%.100s'", KV_TYPE(argv[0])->tp_name);
        return nullptr;
    }
    if (have > 1 && argv[1]) {
        int truth = KvObject_IsTrue(argv[1]);
        if (truth < 0) {
            // From the successful KvObject_GetBuffer() on, each way out has to release the view.
            KvBuffer_Release(&view);
            return nullptr;
        }
        final = truth != 0;
    }

    const unsigned char *data = static_cast<const unsigned char *>(view.data);
    Kv_ssize_t size = view.byte_len;
    unsigned char *joined = nullptr;
    unsigned char oldPending[kMbMaxDecoderPending];
    Kv_ssize_t oldSize = self->pending_size;
    if (self->pending_size > 0) {
        // The size test comes first because the sum in the allocation could otherwise overflow.
        if (size > KV_SSIZE_T_MAX - self->pending_size ||
            !(joined = static_cast<unsigned char *>(KvMem_Malloc(static_cast<size_t>(size + self->pending_size))))) {
            KvBuffer_Release(&view);
            return KvErr_NoMemory();
        }
        // The pending bytes are copied twice: into `oldPending`, to restore them if the final step
        // fails, and to the front of the joined input. One pending byte and 3 new ones give a
        // 4-byte input.
        std::memcpy(oldPending, self->pending, static_cast<size_t>(oldSize));
        std::memcpy(joined, self->pending, static_cast<size_t>(oldSize));
        std::memcpy(joined + oldSize, data, static_cast<size_t>(size));
        data = joined;
        size += oldSize;
        // The bytes now live in the joined input. Leaving the count as it was would make
        // appendPending() add a tail behind bytes that had already been used.
        self->pending_size = 0;
    }
    _KvUnicodeWriter writer;
    _KvUnicodeWriter_Init(&writer);
    writer.min_capacity = size;
    DecodeBuffer buf{data, data, data + size, &writer, nullptr};
    bool failed = decodeFeed(self, &buf) < 0;
    // With `final` no more input will complete the sequence, so the rest is reported as cut off. A
    // policy that tolerates this returns 0 and decoding ends normally.
    if (!failed && final && buf.cursor < buf.end) {
        if (decodeError(self->definition, &buf, self->errors, kMbErrToFew) < 0) {
            // Puts back the pending bytes from before the call, so a strict failure at the end of
            // input does not lose them.
            std::memcpy(self->pending, oldPending, static_cast<size_t>(oldSize));
            self->pending_size = oldSize;
            failed = true;
        }
    }
    if (!failed && buf.cursor < buf.end && appendPending(self, &buf) < 0) failed = true;
    Kv_XDECREF(buf.exception);
    // Freed only now because `buf` points into it until the tail has been stored. It is null when
    // nothing was pending.
    KvMem_Free(joined);
    KvBuffer_Release(&view);
    if (failed) {
        _KvUnicodeWriter_Dealloc(&writer);
        return nullptr;
    }
    return _KvUnicodeWriter_Finish(&writer);
}

// Returns the pending bytes and the codec state as a pair. The state is an int made from its 8
// bytes in little-endian order, the form decoderSetstate() reads back.
KvObject *decoderGetstate(KvObject *op, KvObject *) noexcept {
    DecoderObject *self = asDecoder(op);
    KvObject *bytes = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(self->pending), self->pending_size);
    if (!bytes) return nullptr;
    KvObject *number = _KvLong_FromByteArray(self->state.c, 8, 1, 0);
    if (!number) {
        Kv_DECREF(bytes);
        return nullptr;
    }
    // The tuple takes its own references, so both parts are released whether or not it could be
    // built.
    KvObject *result = KvTuple_Pack(2, bytes, number);
    Kv_DECREF(bytes);
    Kv_DECREF(number);
    return result;
}

KvObject *decoderSetstate(KvObject *op, KvObject *arg) noexcept {
    DecoderObject *self = asDecoder(op);
    if (!KvTuple_Check(arg)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "setstate", "argument", "tuple",
                     arg == Kv_None ? "None" : KV_TYPE(arg)->tp_name);
        return nullptr;
    }
    KvObject *bytes, *number;
    // Requires a bytes object and an int. Both are borrowed from the tuple, so they are not
    // released here.
    if (!KvArg_ParseTuple(arg, "SO!;setstate(): illegal state argument", &bytes, &KvLong_Type, &number))
        return nullptr;
    unsigned char state[8];
    // Converts into a local array first. The size check below can still fail, and the decoder must
    // not end up with a new state and old pending bytes.
    if (_KvLong_AsByteArray(reinterpret_cast<KvLongObject *>(number), state, 8, 1, 0, 1) < 0) return nullptr;
    Kv_ssize_t n = KvBytes_GET_SIZE(bytes);
    // The tuple can come from anywhere, so its length is checked against the fixed array before
    // the copy.
    if (n > kMbMaxDecoderPending) {
        KvObject *exc = KvObject_CallFunction(KvExc_UnicodeDecodeError, "sy#nns", self->definition->encoding,
                                              KvBytes_AS_STRING(bytes), n, static_cast<Kv_ssize_t>(0), n,
                                              "pending buffer too large");
        if (exc) {
            KvErr_SetObject(KvExc_UnicodeDecodeError, exc);
            Kv_DECREF(exc);
        }
        return nullptr;
    }
    std::memcpy(self->pending, KvBytes_AS_STRING(bytes), static_cast<size_t>(n));
    self->pending_size = n;
    std::memcpy(self->state.c, state, 8);
    Kv_RETURN_NONE;
}

// Shared by the incremental decoder and the stream reader. The pending bytes are dropped without
// being reported, and only after the codec has accepted the reset.
KvObject *decoderReset(KvObject *op, KvObject *) noexcept {
    DecoderObject *self = asDecoder(op);
    if (self->definition->decoder_reset && self->definition->decoder_reset(&self->state, self->definition) != 0) {
        KvErr_SetString(KvExc_RuntimeError, "internal codec error");
        return nullptr;
    }
    self->pending_size = 0;
    Kv_RETURN_NONE;
}

// ---- the stream reader -------------------------------------------------------------------

/// Reads through the stream's `method` and decodes; a size hint of 1 or more reads more bytes,
/// one at a time, until a character is complete. May run Kavrel code.
KvObject *streamRead(DecoderObject *self, const char *method, Kv_ssize_t hint) noexcept {
    // Nothing was asked for, so the stream is not touched and pending bytes stay where they are.
    if (hint == 0) return KvUnicode_New(0, 0);
    _KvUnicodeWriter writer;
    _KvUnicodeWriter_Init(&writer);
    // With a hint of 1 and a two-byte character, the first round decodes nothing and saves the
    // byte as pending. The second reads one more byte, joins the two and returns the character.
    for (;;) {
        KvObject *data = hint < 0 ? KvObject_CallMethod(self->stream, method, nullptr)
                                  : KvObject_CallMethod(self->stream, method, "n", hint);
        if (!data) break;
        // The size and data macros below read the object as bytes directly, so a stream that
        // returns anything else must be stopped here.
        if (!KvBytes_Check(data)) {
            KvErr_Format(KvExc_TypeError, "stream function returned a non-bytes object (%.100s)",
                         KV_TYPE(data)->tp_name);
            Kv_DECREF(data);
            break;
        }
        Kv_ssize_t got = KvBytes_GET_SIZE(data);
        // Taken before the pending bytes are joined, because afterwards the data can be non-empty
        // although the stream has ended.
        bool eof = got == 0;
        if (self->pending_size > 0) {
            if (got > KV_SSIZE_T_MAX - self->pending_size) {
                Kv_DECREF(data);
                KvErr_NoMemory();
                break;
            }
            KvObject *joined = KvBytes_FromStringAndSize(nullptr, got + self->pending_size);
            if (!joined) {
                Kv_DECREF(data);
                break;
            }
            std::memcpy(KvBytes_AS_STRING(joined), self->pending, static_cast<size_t>(self->pending_size));
            std::memcpy(KvBytes_AS_STRING(joined) + self->pending_size, KvBytes_AS_STRING(data),
                        static_cast<size_t>(got));
            Kv_SETREF(data, joined);
            // The joined object now holds these bytes; appendPending() stores again whatever part
            // stays undecoded.
            self->pending_size = 0;
        }
        Kv_ssize_t size = KvBytes_GET_SIZE(data);
        const unsigned char *start = reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(data));
        DecodeBuffer buf{start, start, start + size, &writer, nullptr};
        // Added to and not assigned, because one writer collects the characters of all rounds.
        writer.min_capacity += size;
        bool failed = size > 0 && decodeFeed(self, &buf) < 0;
        // After the end of the stream, or a read without a limit, no later piece is expected, so a
        // cut-off sequence goes to the error policy. With a positive hint it becomes pending and
        // the loop reads on.
        if (!failed && (eof || hint < 0) && buf.cursor < buf.end &&
            decodeError(self->definition, &buf, self->errors, kMbErrToFew) < 0)
            failed = true;
        if (!failed && buf.cursor < buf.end && appendPending(self, &buf) < 0) failed = true;
        Kv_XDECREF(buf.exception);
        Kv_DECREF(data);
        if (failed) break;
        // An empty result is returned only for an unlimited read or when there was no data at all.
        // If the policy drops a cut-off tail at the end of the stream, one more round reads
        // nothing, finds `size` 0 and returns the empty str.
        if (hint < 0 || writer.written > 0 || size == 0) return _KvUnicodeWriter_Finish(&writer);
        // The first read already used the caller's hint; what is missing is the rest of one
        // character, so further reads ask for a single byte.
        hint = 1;
    }
    // Reached only through a break, each of which follows an error, so the characters collected so
    // far are discarded.
    _KvUnicodeWriter_Dealloc(&writer);
    return nullptr;
}

/// The size argument of the reader's methods: None or an int; -1 for none.
bool sizeArgument(KvObject *const *args, Kv_ssize_t nargs, const char *name, Kv_ssize_t *size) noexcept {
    if (nargs > 1) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name, "at most ",
                     static_cast<Kv_ssize_t>(1), "", nargs);
        return false;
    }
    *size = -1;
    // Leaves the size at -1, which streamRead() treats as no limit.
    if (nargs == 0 || args[0] == Kv_None) return true;
    if (!KvLong_Check(args[0])) {
        KvErr_SetString(KvExc_TypeError, "arg 1 must be an integer");
        return false;
    }
    *size = KvLong_AsSsize_t(args[0]);
    // -1 is also a valid argument, so only a pending exception tells a failed conversion from a
    // caller who passed -1.
    return !(*size == -1 && KvErr_Occurred());
}

KvObject *readerRead(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    Kv_ssize_t size;
    if (!sizeArgument(args, nargs, "read", &size)) return nullptr;
    return streamRead(asDecoder(op), "read", size);
}

// Differs from readerRead() only in the stream method called: the stream finds the end of the line
// in the raw bytes, and decoding follows.
KvObject *readerReadline(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    Kv_ssize_t size;
    if (!sizeArgument(args, nargs, "readline", &size)) return nullptr;
    return streamRead(asDecoder(op), "readline", size);
}

KvObject *readerReadlines(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    Kv_ssize_t size;
    if (!sizeArgument(args, nargs, "readlines", &size)) return nullptr;
    // Goes through the stream's read(), so the size limits the bytes asked for and not the number
    // of lines.
    KvObject *text = streamRead(asDecoder(op), "read", size);
    if (!text) return nullptr;
    // The 1 keeps the line ends, so joining the list gives the decoded text again.
    KvObject *lines = KvUnicode_Splitlines(text, 1);
    Kv_DECREF(text);
    return lines;
}

// ---- the stream writer -------------------------------------------------------------------

KvObject *streamWrite(EncoderObject *self, KvTypeObject *cls, KvObject *input) noexcept {
    // The module is found through the class passed in by the method call and not through the
    // object's own type, which may be a subclass defined elsewhere.
    KvObject *module = KvType_GetModule(cls);
    if (!module) return nullptr;
    auto *st = static_cast<ModuleState *>(KvModule_GetState(module));
    // Never final: a tail the codec cannot convert yet stays pending until the next write or
    // reset().
    KvObject *bytes = encodeStateful(self, input, false);
    if (!bytes) return nullptr;
    KvObject *stack[2] = {self->stream, bytes};
    KvObject *r = KvObject_VectorcallMethod(st->str_write, stack, 2 | KV_VECTORCALL_OFFSET_FLAG, nullptr);
    Kv_DECREF(bytes);
    if (!r) return nullptr;
    // Only a failure of the stream's write() matters here; its result is dropped.
    Kv_DECREF(r);
    Kv_RETURN_NONE;
}

// Checks by hand what the calling convention of the writer's methods leaves open. An empty tuple
// of keyword names counts as no keywords.
bool oneArgumentNoKeywords(const char *name, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (kwnames && KvTuple_GET_SIZE(kwnames) != 0) {
        KvErr_Format(KvExc_TypeError, "%s() takes no keyword arguments", name);
        return false;
    }
    if (nargs != 1) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name, "", static_cast<Kv_ssize_t>(1),
                     "", nargs);
        return false;
    }
    return true;
}

KvObject *writerWrite(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                      KvObject *kwnames) noexcept {
    if (!oneArgumentNoKeywords("write", nargs, kwnames)) return nullptr;
    return streamWrite(asEncoder(op), cls, args[0]);
}

KvObject *writerWritelines(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                           KvObject *kwnames) noexcept {
    if (!oneArgumentNoKeywords("writelines", nargs, kwnames)) return nullptr;
    KvObject *lines = args[0];
    if (!KvSequence_Check(lines)) {
        KvErr_SetString(KvExc_TypeError, "arg must be a sequence object");
        return nullptr;
    }
    for (Kv_ssize_t i = 0;; ++i) {
        // The size is read again in each round because writing an item can run code that changes
        // the sequence.
        Kv_ssize_t n = KvSequence_Size(lines);
        if (n < 0) return nullptr;
        if (i >= n) break;
        KvObject *item = KvSequence_GetItem(lines, i);
        if (!item) return nullptr;
        // Each item is encoded and written before the next is fetched, so an error part way leaves
        // the earlier lines written. Pending text carries over from one item to the next.
        KvObject *r = streamWrite(asEncoder(op), cls, item);
        Kv_DECREF(item);
        if (!r) return nullptr;
        Kv_DECREF(r);
    }
    Kv_RETURN_NONE;
}

// Flushes the pending text to the stream and ends in the initial shift state. With nothing pending
// it returns at once, without calling the codec or the stream.
KvObject *writerReset(KvObject *op, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs,
                      KvObject *kwnames) noexcept {
    if (nargs != 0 || (kwnames && KvTuple_GET_SIZE(kwnames) != 0)) {
        KvErr_SetString(KvExc_TypeError, "reset() takes no arguments");
        return nullptr;
    }
    EncoderObject *self = asEncoder(op);
    if (!self->pending) Kv_RETURN_NONE;
    // The pending text is detached before encoding and not put back on failure, so calling reset()
    // again after an error does not meet the same text.
    KvObject *pending = self->pending;
    self->pending = nullptr;
    // With the flush flag no tail is expected, so no place for the consumed count is passed.
    KvObject *bytes = encodeText(self->definition, &self->state, pending, nullptr, self->errors, kMbFlush | kMbReset);
    Kv_DECREF(pending);
    if (!bytes) return nullptr;
    // An error policy can leave nothing to write, and the stream is then not called.
    if (KvBytes_GET_SIZE(bytes) > 0) {
        KvObject *module = KvType_GetModule(cls);
        if (!module) {
            Kv_DECREF(bytes);
            return nullptr;
        }
        auto *st = static_cast<ModuleState *>(KvModule_GetState(module));
        KvObject *stack[2] = {self->stream, bytes};
        KvObject *r = KvObject_VectorcallMethod(st->str_write, stack, 2 | KV_VECTORCALL_OFFSET_FLAG, nullptr);
        Kv_DECREF(bytes);
        if (!r) return nullptr;
        Kv_DECREF(r);
        Kv_RETURN_NONE;
    }
    Kv_DECREF(bytes);
    Kv_RETURN_NONE;
}

// ---- type specs --------------------------------------------------------------------------

KvMethodEntry encoderMethods[] = {
    {"encode", KV_CFUNC(encoderEncode), METH_VECTOR | METH_KWARGS, "encode($self, /, input, final=False)\n--\n\n"},
    {"getstate", KV_CFUNC(encoderGetstate), METH_ZEROARGS, "getstate($self, /)\n--\n\n"},
    {"setstate", KV_CFUNC(encoderSetstate), METH_ONEARG, "setstate($self, state, /)\n--\n\n"},
    {"reset", KV_CFUNC(encoderReset), METH_ZEROARGS, "reset($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The names match encoderMethods, but the state objects differ: here getstate() and setstate() use
// a tuple, there a single int.
KvMethodEntry decoderMethods[] = {
    {"decode", KV_CFUNC(decoderDecode), METH_VECTOR | METH_KWARGS, "decode($self, /, input, final=False)\n--\n\n"},
    {"getstate", KV_CFUNC(decoderGetstate), METH_ZEROARGS, "getstate($self, /)\n--\n\n"},
    {"setstate", KV_CFUNC(decoderSetstate), METH_ONEARG, "setstate($self, state, /)\n--\n\n"},
    {"reset", KV_CFUNC(decoderReset), METH_ZEROARGS, "reset($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// reset() is the incremental decoder's function, which works because both classes use
// DecoderObject.
KvMethodEntry readerMethods[] = {
    {"read", KV_CFUNC(readerRead), METH_VECTOR, "read($self, sizeobj=None, /)\n--\n\n"},
    {"readline", KV_CFUNC(readerReadline), METH_VECTOR, "readline($self, sizeobj=None, /)\n--\n\n"},
    {"readlines", KV_CFUNC(readerReadlines), METH_VECTOR, "readlines($self, sizehintobj=None, /)\n--\n\n"},
    {"reset", KV_CFUNC(decoderReset), METH_ZEROARGS, "reset($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// METH_METHOD makes the call pass the defining class, which streamWrite() and writerReset() need
// to find the module state.
KvMethodEntry writerMethods[] = {
    {"write", KV_CFUNC(writerWrite), METH_METHOD | METH_VECTOR | METH_KWARGS, "write($self, strobj, /)\n--\n\n"},
    {"writelines", KV_CFUNC(writerWritelines), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "writelines($self, lines, /)\n--\n\n"},
    {"reset", KV_CFUNC(writerReset), METH_METHOD | METH_VECTOR | METH_KWARGS, "reset($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// For the stream writer. The offset is only right for EncoderObject, so the reader cannot share
// this table.
KvMemberEntry streamMembers[] = {
    {"stream", Kv_T_OBJREF_OR_NONE, offsetof(EncoderObject, stream), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
// The reader's counterpart, with the offset taken from DecoderObject. Read-only, so the stream
// given at construction stays for the object's lifetime.
KvMemberEntry readerMembers[] = {
    {"stream", Kv_T_OBJREF_OR_NONE, offsetof(DecoderObject, stream), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Subclassing must stay allowed, since the `codec` attribute that setupObject() needs can come
// from a subclass. The GC flag goes with the traverse slots and the untracking in the
// deallocators.
constexpr uint64_t kClassFlags =
    Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE;

KvSlotEntry encoderSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(classNew<false, false>)},
    {Kv_tp_init, reinterpret_cast<void *>(initAnything)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(encoderDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(encoderTraverse)},
    {Kv_tp_methods, encoderMethods},
    {Kv_tp_getset, classGetSets},
    {0, nullptr},
};

// Shares the encoder's dealloc and traverse functions, which already handle `stream`; only the
// constructor, methods and members differ.
KvSlotEntry writerSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(classNew<false, true>)},
    {Kv_tp_init, reinterpret_cast<void *>(initAnything)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(encoderDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(encoderTraverse)},
    {Kv_tp_methods, writerMethods},
    {Kv_tp_members, streamMembers},
    {Kv_tp_getset, classGetSets},
    {0, nullptr},
};

KvSlotEntry decoderSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(classNew<true, false>)},
    {Kv_tp_init, reinterpret_cast<void *>(initAnything)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(decoderDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(decoderTraverse)},
    {Kv_tp_methods, decoderMethods},
    {Kv_tp_getset, classGetSets},
    {0, nullptr},
};

// Reuses the decoder's dealloc and traverse functions in the same way, since the layout is the
// same.
KvSlotEntry readerSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(classNew<true, true>)},
    {Kv_tp_init, reinterpret_cast<void *>(initAnything)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(decoderDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(decoderTraverse)},
    {Kv_tp_methods, readerMethods},
    {Kv_tp_members, readerMembers},
    {Kv_tp_getset, classGetSets},
    {0, nullptr},
};

}  // namespace

// The instance size must be that of the layout which the slot table's functions cast to:
// EncoderObject for the encoder and the writer, DecoderObject for the decoder and the reader.
KvType_Spec incrementalEncoderSpec = {"_multibytecodec.MultibyteIncrementalEncoder",
                                      static_cast<int32_t>(sizeof(EncoderObject)), 0, kClassFlags, encoderSlots};
KvType_Spec incrementalDecoderSpec = {"_multibytecodec.MultibyteIncrementalDecoder",
                                      static_cast<int32_t>(sizeof(DecoderObject)), 0, kClassFlags, decoderSlots};
KvType_Spec streamReaderSpec = {"_multibytecodec.MultibyteStreamReader", static_cast<int32_t>(sizeof(DecoderObject)),
                                0, kClassFlags, readerSlots};
KvType_Spec streamWriterSpec = {"_multibytecodec.MultibyteStreamWriter", static_cast<int32_t>(sizeof(EncoderObject)),
                                0, kClassFlags, writerSlots};

}  // namespace kv::mbcs
