// Modules/_multibytecodec/multibytecodec.cpp: the _multibytecodec module: the codec object
// that wraps one definition record of a CJK codec module, the engines that drive a codec's
// functions over a whole input while growing the output, and the error policies.
// Invariant: an engine's output cursor always lies inside the writer's current buffer.

#include "multibytecodec.h"
#include "internal/module_slots.h"

#include <climits>
#include <cstring>

namespace kv::mbcs {

// The three built-in policies are shared markers that callers compare by identity; another name
// becomes a new string object. Null means that creating the string failed. The result must be
// handed to `policyRelease` once it is no longer needed.
ErrorPolicy parseErrors(const char *name) noexcept {
    if (!name || std::strcmp(name, "strict") == 0) return policyStrict();
    if (std::strcmp(name, "ignore") == 0) return policyIgnore();
    if (std::strcmp(name, "replace") == 0) return policyReplace();
    return KvUnicode_FromString(name);
}

namespace {

constexpr const char *kIllegal = "illegal multibyte sequence";
constexpr const char *kIncomplete = "incomplete multibyte sequence";

// Working state of one `encodeText` call. `cursor` and `end` point into the writer's memory and go
// stale whenever it is resized, so resizing goes through `growOutput`. `position` counts
// characters of `text`, not bytes, and `exception` stays null until a policy needs an error
// object.
struct EncodeBuffer {
    KvObject *exception;
    KvObject *text;
    Kv_ssize_t position;
    Kv_ssize_t length;
    KvBytesWriter *writer;
    unsigned char *cursor;
    unsigned char *end;
};

unsigned char *writerStart(EncodeBuffer *buf) noexcept {
    return static_cast<unsigned char *>(KvBytesWriter_GetData(buf->writer));
}

/// Makes room for `extra` more bytes (-1: "some"), growing by at least half the size.
int growOutput(EncodeBuffer *buf, Kv_ssize_t extra) noexcept {
    Kv_ssize_t size = KvBytesWriter_GetSize(buf->writer);
    // The cursor is kept as an offset across the resize because the writer may move its memory.
    Kv_ssize_t offset = buf->cursor - writerStart(buf);
    // Size 16 with -1 grows by 8|1 = 9 to 25 bytes, while a request for 100 grows by exactly 100.
    // The `| 1` keeps the step above zero for an empty buffer, so retry loops make progress.
    Kv_ssize_t increase = (extra < 0 || extra < size / 2) ? ((size / 2) | 1) : extra;
    // Comparing against the maximum minus the increase avoids computing a sum that could overflow.
    if (size > KV_SSIZE_T_MAX - increase) {
        KvErr_NoMemory();
        return -1;
    }
    if (KvBytesWriter_Resize(buf->writer, size + increase) < 0) return -1;
    buf->cursor = writerStart(buf) + offset;
    buf->end = writerStart(buf) + size + increase;
    return 0;
}

// Works for named policies only, since it reads the policy as a string. The result is a new
// reference, or null with an exception set.
KvObject *callErrorHandler(ErrorPolicy errors, KvObject *exc) noexcept {
    const char *name = KvUnicode_AsUTF8(errors);
    if (!name) return nullptr;
    KvObject *handler = KvCodec_LookupError(name);
    if (!handler) return nullptr;
    KvObject *result = KvObject_CallOneArg(handler, exc);
    Kv_DECREF(handler);
    return result;
}

// Turns a non-zero codec result into either 0, meaning the caller may call the codec again, or -1
// with an exception set. A positive `r` is the number of characters at fault, starting at
// `position`.
int encodeError(const KvMultibyteCodecDef *def, KvMultibyteState *state, EncodeBuffer *buf, ErrorPolicy errors,
                Kv_ssize_t r) noexcept {
    const char *reason;
    Kv_ssize_t size;
    if (r > 0) {
        reason = kIllegal;
        size = r;
    } else if (r == kMbErrTooSmall) {
        // A full buffer is not an encoding error: no policy is consulted and `position` stays put,
        // so the same character is tried again with more room.
        return growOutput(buf, -1);
    } else if (r == kMbErrToFew) {
        // The characters still waiting are the ones at fault, not those already written.
        reason = kIncomplete;
        size = buf->length - buf->position;
    } else if (r == kMbErrInternal) {
        KvErr_SetString(KvExc_RuntimeError, "internal codec error");
        return -1;
    } else {
        KvErr_SetString(KvExc_RuntimeError, "unknown runtime error");
        return -1;
    }

    // The question mark goes through the codec itself rather than being stored directly, so a
    // stateful encoding can emit whatever its current state requires first. One mark stands for
    // the whole faulty run, whatever its size.
    if (errors == policyReplace()) {
        static const unsigned char question[1] = {'?'};
        Kv_ssize_t rr;
        for (;;) {
            // Each attempt restarts at the first character, because the previous one stopped for
            // lack of room.
            Kv_ssize_t pos = 0;
            rr = def->encode(state, def, KvUnicode_1BYTE_KIND, question, &pos, 1, &buf->cursor,
                             buf->end - buf->cursor, 0);
            if (rr != kMbErrTooSmall) break;
            if (growOutput(buf, -1) < 0) return -1;
        }
        // The codec could not encode the mark, so a plain byte is stored instead.
        if (rr != 0) {
            if (buf->end - buf->cursor < 1 && growOutput(buf, 1) < 0) return -1;
            *buf->cursor++ = '?';
        }
    }
    if (errors == policyReplace() || errors == policyIgnore()) {
        buf->position += size;
        return 0;
    }

    Kv_ssize_t start = buf->position, end = buf->position + size;
    // The error object is built once per `encodeText` call and then only has its range and reason
    // updated. With `position` 3 and `r` 1 the range is 3 to 4, the end being exclusive.
    if (!buf->exception) {
        buf->exception = KvObject_CallFunction(KvExc_UnicodeEncodeError, "sOnns", def->encoding, buf->text, start,
                                               end, reason);
        if (!buf->exception) return -1;
    } else if (KvUnicodeEncodeError_SetStart(buf->exception, start) < 0 ||
               KvUnicodeEncodeError_SetEnd(buf->exception, end) < 0 ||
               KvUnicodeEncodeError_SetReason(buf->exception, reason) < 0) {
        return -1;
    }
    if (errors == policyStrict()) {
        KvCodec_StrictErrors(buf->exception);
        return -1;
    }

    KvObject *result = callErrorHandler(errors, buf->exception);
    if (!result) return -1;
    // The checks run in this order because the item macros need a tuple of known size. Unlike the
    // decoding side, bytes are accepted here as well as text.
    if (!KvTuple_Check(result) || KvTuple_GET_SIZE(result) != 2 ||
        !(KvUnicode_Check(KvTuple_GET_ITEM(result, 0)) || KvBytes_Check(KvTuple_GET_ITEM(result, 0))) ||
        !KvLong_Check(KvTuple_GET_ITEM(result, 1))) {
        KvErr_SetString(KvExc_TypeError, "encoding error handler must return (str, int) tuple");
        Kv_DECREF(result);
        return -1;
    }
    KvObject *replacement = KvTuple_GET_ITEM(result, 0);
    KvObject *encoded;
    if (KvUnicode_Check(replacement)) {
        // Strict policy keeps an unencodable replacement from calling the handler again without
        // end. The live `state` is passed on so the bytes fit the current point of the output, and
        // `kMbReset` is left out because the stream continues after them.
        encoded = encodeText(def, state, replacement, nullptr, policyStrict(), kMbFlush);
        if (!encoded) {
            Kv_DECREF(result);
            return -1;
        }
    } else {
        encoded = Kv_NEWREF(replacement);
    }
    Kv_ssize_t n = KvBytes_GET_SIZE(encoded);
    if (n > 0) {
        // Only the shortfall is requested: with 3 bytes free and 10 needed, that is 7, which
        // `growOutput` may round up to half the current size.
        if (buf->end - buf->cursor < n && growOutput(buf, n - (buf->end - buf->cursor)) < 0) {
            Kv_DECREF(encoded);
            Kv_DECREF(result);
            return -1;
        }
        std::memcpy(buf->cursor, KvBytes_AS_STRING(encoded), static_cast<size_t>(n));
        buf->cursor += n;
    }
    Kv_DECREF(encoded);

    // `replacement` and this item are borrowed from `result`, so the tuple is released only after
    // both have been used.
    Kv_ssize_t newpos = KvLong_AsSsize_t(KvTuple_GET_ITEM(result, 1));
    Kv_DECREF(result);
    // A negative position counts from the end: -1 in a text of 10 becomes 9. A failed conversion
    // also yields -1, but with an error set, so it is not adjusted and ends up as the IndexError
    // below.
    if (newpos < 0 && !KvErr_Occurred()) newpos += buf->length;
    // A position equal to the length is valid and ends the loop in `encodeText`. An earlier
    // position is valid too and makes the codec read those characters again.
    if (newpos < 0 || newpos > buf->length) {
        KvErr_Clear();
        KvErr_Format(KvExc_IndexError, "position %zd from error handler out of bounds", newpos);
        return -1;
    }
    buf->position = newpos;
    return 0;
}

}  // namespace

// Returns a new bytes object, or null with an exception set. `consumed` may be null and is left
// untouched on failure. `errors` is borrowed from the caller, and `text` must stay alive
// throughout because its data is read in place.
KvObject *encodeText(const KvMultibyteCodecDef *def, KvMultibyteState *state, KvObject *text, Kv_ssize_t *consumed,
                     ErrorPolicy errors, int flags) noexcept {
    Kv_ssize_t length = KvUnicode_GET_LENGTH(text);
    // An empty text with `kMbReset` must not leave early, since the encoder may still owe closing
    // bytes.
    if (length == 0 && !(flags & kMbReset)) {
        if (consumed) *consumed = 0;
        return KvBytes_FromStringAndSize(nullptr, 0);
    }
    // This bound keeps `length * 2 + 16` below from overflowing.
    if (length > (KV_SSIZE_T_MAX - 16) / 2) return KvErr_NoMemory();

    EncodeBuffer buf{};
    buf.text = text;
    buf.length = length;
    // Two bytes per character plus some slack is only a first guess: 5 characters start with 26
    // bytes, and `growOutput` covers anything longer.
    buf.writer = KvBytesWriter_Create(length * 2 + 16);
    if (!buf.writer) return nullptr;
    // This extra reference is balanced by the `policyRelease` after the loops, leaving the
    // caller's own reference alone.
    if (policyIsNamed(errors)) Kv_INCREF(errors);
    buf.cursor = writerStart(&buf);
    buf.end = buf.cursor + KvBytesWriter_GetSize(buf.writer);

    int kind = static_cast<int>(_KvUnicode_STATE_KIND(text));
    const void *data = _KvUnicode_DATA_ANY(text);
    bool failed = false;
    while (buf.position < length) {
        Kv_ssize_t r = def->encode(state, def, kind, data, &buf.position, length, &buf.cursor, buf.end - buf.cursor,
                                   flags);
        // Without `kMbFlush` an incomplete tail is not an error. It is left unread, and `consumed`
        // tells the caller where to resume.
        if (r == 0 || (r == kMbErrToFew && !(flags & kMbFlush))) break;
        if (encodeError(def, state, &buf, errors, r) < 0) {
            failed = true;
            break;
        }
        // With `kMbFlush` the incomplete tail has now been handled by the policy, and no more
        // input will come to complete it, so the loop ends here.
        if (r == kMbErrToFew) break;
    }
    // Closing bytes come after all the text. The hook reports a full buffer like the encoder does,
    // so `encodeError` grows the output and the loop calls it again.
    if (!failed && def->encoder_reset && (flags & kMbReset)) {
        for (;;) {
            Kv_ssize_t r = def->encoder_reset(state, def, &buf.cursor, buf.end - buf.cursor);
            if (r == 0) break;
            if (encodeError(def, state, &buf, errors, r) < 0) {
                failed = true;
                break;
            }
        }
    }
    Kv_XDECREF(buf.exception);
    policyRelease(errors);
    if (failed) {
        KvBytesWriter_Discard(buf.writer);
        return nullptr;
    }
    if (consumed) *consumed = buf.position;
    // The buffer is usually larger than needed, so the result is cut to the bytes written up to
    // the cursor.
    return KvBytesWriter_FinishWithSize(buf.writer, buf.cursor - writerStart(&buf));
}

// The decoding counterpart of `encodeError`: 0 lets the caller's loop go on from `cursor`, and -1
// means an exception is set. Here sizes and positions count bytes, and output goes to a text
// writer.
int decodeError(const KvMultibyteCodecDef *def, DecodeBuffer *buf, ErrorPolicy errors, Kv_ssize_t r) noexcept {
    const char *reason;
    Kv_ssize_t size;
    if (r > 0) {
        reason = kIllegal;
        size = r;
    } else if (r == kMbErrTooSmall) {
        return 0;
    } else if (r == kMbErrToFew) {
        reason = kIncomplete;
        // An incomplete sequence takes in all the remaining bytes, so skipping it ends the input.
        size = buf->end - buf->cursor;
    } else if (r == kMbErrInternal) {
        KvErr_SetString(KvExc_RuntimeError, "internal codec error");
        return -1;
    } else if (r == kMbErrException) {
        // The codec has already set the exception, for instance when the writer failed, so it is
        // passed on unchanged.
        return -1;
    } else {
        KvErr_SetString(KvExc_RuntimeError, "unknown runtime error");
        return -1;
    }

    if (errors == policyReplace()) {
        // One U+FFFD is written per reported error, not per faulty byte.
        if (_KvUnicodeWriter_WriteChar(buf->writer, 0xFFFD) < 0) return -1;
    }
    if (errors == policyReplace() || errors == policyIgnore()) {
        buf->cursor += size;
        return 0;
    }

    // The cursor becomes an offset from the start of the whole input: 4 bytes in with `r` 1 gives
    // the range 4 to 5.
    Kv_ssize_t start = buf->cursor - buf->start, end = start + size;
    if (!buf->exception) {
        // The object is given the entire input, not just the faulty part, so later errors in the
        // same call need only new positions.
        buf->exception = KvUnicodeDecodeError_Create(def->encoding, reinterpret_cast<const char *>(buf->start),
                                                     buf->end - buf->start, start, end, reason);
        if (!buf->exception) return -1;
    } else if (KvUnicodeDecodeError_SetStart(buf->exception, start) < 0 ||
               KvUnicodeDecodeError_SetEnd(buf->exception, end) < 0 ||
               KvUnicodeDecodeError_SetReason(buf->exception, reason) < 0) {
        return -1;
    }
    if (errors == policyStrict()) {
        KvCodec_StrictErrors(buf->exception);
        return -1;
    }

    KvObject *result = callErrorHandler(errors, buf->exception);
    if (!result) return -1;
    if (!KvTuple_Check(result) || KvTuple_GET_SIZE(result) != 2 || !KvUnicode_Check(KvTuple_GET_ITEM(result, 0)) ||
        !KvLong_Check(KvTuple_GET_ITEM(result, 1))) {
        KvErr_SetString(KvExc_TypeError, "decoding error handler must return (str, int) tuple");
        Kv_DECREF(result);
        return -1;
    }
    // The replacement is already text and goes straight to the writer without passing through the
    // codec.
    if (_KvUnicodeWriter_WriteStr(buf->writer, KvTuple_GET_ITEM(result, 0)) < 0) {
        Kv_DECREF(result);
        return -1;
    }
    Kv_ssize_t newpos = KvLong_AsSsize_t(KvTuple_GET_ITEM(result, 1));
    Kv_DECREF(result);
    Kv_ssize_t total = buf->end - buf->start;
    // Negative positions and failed conversions are treated as in `encodeError`, with the input's
    // byte count as the length.
    if (newpos < 0 && !KvErr_Occurred()) newpos += total;
    if (newpos < 0 || newpos > total) {
        KvErr_Clear();
        KvErr_Format(KvExc_IndexError, "position %zd from error handler out of bounds", newpos);
        return -1;
    }
    buf->cursor = buf->start + newpos;
    return 0;
}

namespace {

ModuleState *stateOf(KvObject *module) noexcept { return static_cast<ModuleState *>(KvModule_GetState(module)); }

CodecObject *asCodec(KvObject *op) noexcept { return reinterpret_cast<CodecObject *>(op); }

/// The errors argument of encode/decode: None, omitted or a str without NUL.
bool errorsArgument(const char *method, KvObject *arg, const char **name) noexcept {
    *name = nullptr;
    if (!arg || arg == Kv_None) return true;
    // The method name is passed in so that the message names the call the user made.
    if (!KvUnicode_Check(arg)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", method, "argument 'errors'",
                     "str or None", KV_TYPE(arg)->tp_name);
        return false;
    }
    *name = _KvUnicode_AsUTF8NoNUL(arg);
    // Null here means the conversion failed and set an exception. This differs from a null name
    // with a true result, which selects strict.
    return *name != nullptr;
}

const char *const kCodecKeywords[] = {"input", "errors", nullptr};
_KvArg_Parser encodeParser = {nullptr, kCodecKeywords, "encode", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser decodeParser = {nullptr, kCodecKeywords, "decode", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

// Encodes one complete input and returns the bytes with the number of characters read. Nothing is
// carried over between calls, because the codec state lives on this stack frame.
KvObject *codecEncode(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *argbuf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &encodeParser, 1, 2, 0, 0, argbuf);
    if (!argv) return nullptr;
    // If the parser returns the caller's own array, only `nargs` entries exist and reading
    // `argv[1]` could run past them. Otherwise `argv` is not that array and both slots can be
    // read, an omitted argument being null.
    Kv_ssize_t have = argv == args ? nargs : 2;
    const char *name;
    if (!errorsArgument("encode", have > 1 ? argv[1] : nullptr, &name)) return nullptr;

    KvObject *text;
    if (KvUnicode_Check(argv[0])) {
        text = Kv_NEWREF(argv[0]);
    } else {
        // Other objects are encoded through their string form, so the number 12 is encoded as the
        // text "12".
        text = KvObject_Str(argv[0]);
        if (!text) return nullptr;
        if (!KvUnicode_Check(text)) {
            Kv_DECREF(text);
            KvErr_SetString(KvExc_TypeError, "couldn't convert the object to unicode.");
            return nullptr;
        }
    }
    ErrorPolicy errors = parseErrors(name);
    if (!errors) {
        Kv_DECREF(text);
        return nullptr;
    }
    const KvMultibyteCodecDef *def = asCodec(op)->definition;
    KvMultibyteState state{};
    KvObject *result = nullptr;
    if (!def->encoder_init || def->encoder_init(&state, def) == 0) {
        // The input is complete, so an incomplete tail counts as an error and the encoder must
        // return to its initial state.
        KvObject *bytes = encodeText(def, &state, text, nullptr, errors, kMbFlush | kMbReset);
        if (bytes) {
            // The count is in characters of the converted text, so one two-byte Big5 character
            // gives two bytes and a count of 1.
            KvObject *count = KvLong_FromSsize_t(KvUnicode_GET_LENGTH(text));
            if (count) result = KvTuple_Pack(2, bytes, count);
            Kv_XDECREF(count);
            Kv_DECREF(bytes);
        }
    }
    policyRelease(errors);
    Kv_DECREF(text);
    return result;
}

// Mirrors `codecEncode` but drives the decoder itself. The buffer view must stay held until
// decoding ends, since `cursor` points into it, and it is released on every path after it has been
// acquired.
KvObject *codecDecode(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *argbuf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &decodeParser, 1, 2, 0, 0, argbuf);
    if (!argv) return nullptr;
    Kv_ssize_t have = argv == args ? nargs : 2;
    const char *name;
    if (!errorsArgument("decode", have > 1 ? argv[1] : nullptr, &name)) return nullptr;

    KvBufferView view;
    if (KvObject_GetBuffer(argv[0], &view, KvBUF_SIMPLE) < 0) {
        // The original error is replaced by a message that names the type of the argument.
        KvErr_Clear();
        KvErr_Format(KvExc_TypeError, "a bytes-like object is required, not '%.100s'", KV_TYPE(argv[0])->tp_name);
        return nullptr;
    }
    ErrorPolicy errors = parseErrors(name);
    if (!errors) {
        KvBuffer_Release(&view);
        return nullptr;
    }
    const KvMultibyteCodecDef *def = asCodec(op)->definition;
    Kv_ssize_t n = view.byte_len;
    KvObject *text = nullptr;
    // Empty input gives an empty string without calling any codec function.
    if (n == 0) {
        text = KvUnicode_New(0, 0);
    } else {
        _KvUnicodeWriter writer;
        _KvUnicodeWriter_Init(&writer);
        // Reserves one character per input byte up front.
        writer.min_capacity = n;
        DecodeBuffer buf{};
        buf.cursor = buf.start = static_cast<const unsigned char *>(view.data);
        buf.end = buf.start + n;
        buf.writer = &writer;
        KvMultibyteState state{};
        bool failed = def->decoder_init && def->decoder_init(&state, def) != 0;
        // With Big5 and "replace", the bytes 0x41 0xA4 decode to "A", then the lone lead byte is
        // reported as incomplete. `decodeError` writes U+FFFD and moves the cursor to the end, so
        // the loop stops.
        while (!failed && buf.cursor < buf.end) {
            Kv_ssize_t r = def->decode(&state, def, &buf.cursor, buf.end - buf.cursor, &writer);
            if (r == 0) break;
            if (decodeError(def, &buf, errors, r) < 0) failed = true;
        }
        Kv_XDECREF(buf.exception);
        // The writer is ended exactly once, by discarding it or by finishing it. Finishing can
        // also fail, which the null check on `text` below covers.
        if (failed) _KvUnicodeWriter_Dealloc(&writer);
        else text = _KvUnicodeWriter_Finish(&writer);
    }
    policyRelease(errors);
    KvBuffer_Release(&view);
    if (!text) return nullptr;
    KvObject *count = KvLong_FromSsize_t(n);
    KvObject *result = count ? KvTuple_Pack(2, text, count) : nullptr;
    Kv_XDECREF(count);
    Kv_DECREF(text);
    return result;
}

// Instances of a heap type own a reference to their type, so the type is visited along with the
// module.
int codecTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asCodec(op)->module);
    return 0;
}

int codecClear(KvObject *op) noexcept {
    Kv_CLEAR(asCodec(op)->module);
    return 0;
}

// Untracking comes first so the collector cannot visit a half-destroyed object. The type is read
// before the memory is freed and released last, because `tp_free` is reached through it.
void codecDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    codecClear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMethodEntry codecMethods[] = {
    {"encode", KV_CFUNC(codecEncode), METH_VECTOR | METH_KWARGS,
     "encode($self, /, input, errors=None)\n--\n\n"
     "Encode the text to bytes, returning (bytes, characters read).\n\n"
     "'errors' defaults to 'strict'; it may also name 'ignore', 'replace',\n"
     "'xmlcharrefreplace' or any handler registered with codecs.register_error."},
    {"decode", KV_CFUNC(codecDecode), METH_VECTOR | METH_KWARGS,
     "decode($self, /, input, errors=None)\n--\n\n"
     "Decode the bytes to text, returning (str, bytes read).\n\n"
     "'errors' defaults to 'strict'; it may also name 'ignore', 'replace'\n"
     "or any handler registered with codecs.register_error."},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry codecSlots[] = {
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(codecDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(codecTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(codecClear)},
    {Kv_tp_methods, codecMethods},
    {0, nullptr},
};

// Direct instantiation is disallowed because an object without a definition record would be
// unusable; `createCodec` fills it in.
KvType_Spec codecSpec = {"_multibytecodec.MultibyteCodec", static_cast<int32_t>(sizeof(CodecObject)), 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                             Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                         codecSlots};

/// The payload of a "multibytecodec.codec" capsule: a record and its owning module.
struct CodecCapsulePayload {
    const KvMultibyteCodecDef *definition;
    KvObject *module;
};

// The capsule name is checked before the pointer is fetched, because the cast below relies on the
// payload having this exact layout.
KvObject *createCodec(KvObject *module, KvObject *arg) noexcept {
    if (!KvCapsule_IsValid(arg, "multibytecodec.codec")) {
        KvErr_SetString(KvExc_ValueError, "argument type invalid");
        return nullptr;
    }
    auto *payload = static_cast<CodecCapsulePayload *>(KvCapsule_GetPointer(arg, "multibytecodec.codec"));
    const KvMultibyteCodecDef *def = payload->definition;
    // Running the codec's own setup before allocation means a failure leaves nothing to undo. It
    // runs for each codec object created, so it has to tolerate being repeated.
    if (def->codec_init && def->codec_init(def) != 0) return nullptr;
    ModuleState *st = stateOf(module);
    auto *self = KvObject_GC_New(CodecObject, st->codec_type);
    if (!self) return nullptr;
    self->definition = def;
    // The record belongs to the codec module, so holding that module keeps `definition` valid for
    // as long as this object uses it.
    self->module = Kv_NEWREF(payload->module);
    // Tracking starts only after the fields are set, since the collector may call `codecTraverse`
    // from then on.
    KvObject_GC_Track(reinterpret_cast<KvObject *>(self));
    return reinterpret_cast<KvObject *>(self);
}

KvMethodEntry moduleMethods[] = {
    {"__create_codec", KV_CFUNC(createCodec), METH_ONEARG, "__create_codec($module, arg, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

int moduleExec(KvObject *module) noexcept {
    ModuleState *st = stateOf(module);
    st->str_write = KvUnicode_InternFromString("write");
    if (!st->str_write) return -1;
    // `specs` and `slots` are parallel arrays: entry i of one must describe the type stored
    // through entry i of the other. A new type also means changing both loop bounds,
    // `moduleTraverse` and `moduleClear`.
    KvType_Spec *specs[] = {&codecSpec, &incrementalEncoderSpec, &incrementalDecoderSpec, &streamReaderSpec,
                            &streamWriterSpec};
    KvTypeObject **slots[] = {&st->codec_type, &st->incremental_encoder_type, &st->incremental_decoder_type,
                              &st->stream_reader_type, &st->stream_writer_type};
    for (size_t i = 0; i < 5; ++i) {
        *slots[i] = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, specs[i], nullptr));
        if (!*slots[i]) return -1;
    }
    // Starting at 1 leaves the codec type out of the module's namespace; it is reached only
    // through the module state.
    for (size_t i = 1; i < 5; ++i)
        if (KvModule_AddType(module, *slots[i]) < 0) return -1;
    return 0;
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    // The state can be null if the collector runs before it has been allocated. `str_write` is not
    // visited because a string cannot be part of a reference cycle.
    if (auto *st = static_cast<ModuleState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->incremental_encoder_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->incremental_decoder_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->stream_reader_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->stream_writer_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->codec_type));
    }
    return 0;
}

// Each field is set to null as it is released, so running this again, as `moduleFree` may do after
// a collection, has no further effect.
int moduleClear(KvObject *module) noexcept {
    if (auto *st = static_cast<ModuleState *>(KvModule_GetState_DuringGC(module))) {
        Kv_CLEAR(st->incremental_encoder_type);
        Kv_CLEAR(st->incremental_decoder_type);
        Kv_CLEAR(st->stream_reader_type);
        Kv_CLEAR(st->stream_writer_type);
        Kv_CLEAR(st->codec_type);
        Kv_CLEAR(st->str_write);
    }
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

}  // namespace

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_multibytecodec", nullptr, sizeof(ModuleState), moduleMethods,
                         moduleSlots, moduleTraverse, moduleClear, moduleFree};

}  // namespace kv::mbcs

// Returns the definition rather than a finished module; the import machinery creates the module
// and then runs `moduleExec` on it.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__multibytecodec(void) noexcept {
    return KvModuleDef_Init(&kv::mbcs::moduleDef);
}
