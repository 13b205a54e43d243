// Modules/_io/textio_codecs.cpp: how text streams get their incremental encoder and
// decoder: through the codec registry when the runtime has one, else (and for the codecs
// every run needs: UTF-8, Latin-1, ASCII) through a small native codec object, so that the
// standard streams work before and without the registry. Also the built-in fast encoders
// chosen by an encoder's name.

#include <string.h>

#include "codecs.h"
#include "unicode_codecs.h"
#include "textio_impl.h"

namespace kv::io {
namespace {

// kNone doubles as "no native codec" in TextCodec::native, so it must stay distinct from the real
// kinds.
enum NativeKind { kNone = 0, kUtf8 = 1, kLatin1 = 2, kAscii = 3 };

/// The native codec behind an encoding name (any case, '_' or ' ' for '-'), or kNone.
int nativeKind(const char *name) noexcept {
    // The buffer holds 31 characters and the terminator. A longer name returns kNone before it can
    // overrun, which loses nothing because the longest alias below has 10 characters. For example
    // "UTF_8" becomes "utf-8" and "ISO 8859 1" becomes "iso-8859-1", and both then match by plain
    // strcmp.
    char norm[32];
    size_t n = 0;
    for (const char *p = name; *p; p++) {
        if (n + 1 >= sizeof norm) return kNone;
        char c = *p;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_' || c == ' ') c = '-';
        norm[n++] = c;
    }
    norm[n] = '\0';
    static const struct {
        const char *name;
        int kind;
    } aliases[] = {
        {"utf-8", kUtf8},      {"utf8", kUtf8},         {"u8", kUtf8},          {"utf", kUtf8},
        {"cp65001", kUtf8},    {"latin-1", kLatin1},    {"latin1", kLatin1},    {"latin", kLatin1},
        {"l1", kLatin1},       {"iso-8859-1", kLatin1}, {"iso8859-1", kLatin1}, {"8859", kLatin1},
        {"cp819", kLatin1},    {"ascii", kAscii},       {"us-ascii", kAscii},   {"646", kAscii},
    };
    for (const auto &a : aliases)
        if (strcmp(norm, a.name) == 0) return a.kind;
    return kNone;
}

/* ---- the native incremental codec object ---- */

struct NativeCodecObject {
    // The object header must come first, since asCodec() casts between KvObject and this struct.
    KvObject ob_base;
    int kind;
    // Only getstate() and setstate() look at this flag; the method table is shared by encoders and
    // decoders.
    int decoding;
    KvObject *errors;   // str, or null for strict
    KvObject *pending;  // decoder only: bytes of an incomplete UTF-8 sequence, or null
};

NativeCodecObject *asCodec(KvObject *o) noexcept { return reinterpret_cast<NativeCodecObject *>(o); }

// Can return null with an error set when the stored str has no UTF-8 form, so callers check the
// result before using it.
const char *errorsText(NativeCodecObject *self) noexcept {
    return self->errors ? KvUnicode_AsUTF8(self->errors) : "strict";
}

// *final gets its default before parsing because the argument is optional and an absent one leaves
// the variable untouched. *input is a borrowed reference owned by the caller's arguments.
bool parseInputAndFinal(const char *name, KvObject *args, KvObject *kwargs, KvObject **input, int *final) noexcept {
    static const char *const kwlist[] = {"input", "final", nullptr};
    char format[40];
    snprintf(format, sizeof format, "O|p:%s", name);
    *final = 0;
    return KvArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, input, final);
}

// Decodes the held bytes plus the new input in one pass, then keeps whatever UTF-8 tail is still
// incomplete. With final false, E2 82 yields an empty str and both bytes are held; a following AC
// is joined to them, the three bytes decode to one euro sign, and nothing stays held.
KvObject *codecDecode(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    NativeCodecObject *self = asCodec(op);
    KvObject *input;
    int final;
    if (!parseInputAndFinal("decode", args, kwargs, &input, &final)) return nullptr;
    const char *errors = errorsText(self);
    if (!errors) return nullptr;
    KvBufferView view;
    if (KvObject_GetBuffer(input, &view, KvBUF_SIMPLE) < 0) return nullptr;
    // Declared at function scope because data may point into this object until decoding ends.
    Ref joined;
    const char *data = static_cast<const char *>(view.data);
    Kv_ssize_t size = view.byte_len;
    if (self->pending && KvBytes_GET_SIZE(self->pending) > 0) {
        Kv_ssize_t held = KvBytes_GET_SIZE(self->pending);
        // The size is checked by subtraction before adding, so held + size cannot overflow.
        joined.reset(size <= KV_SSIZE_T_MAX - held ? KvBytes_FromStringAndSize(nullptr, held + size) : KvErr_NoMemory());
        if (joined) {
            memcpy(KvBytes_AS_STRING(joined.get()), KvBytes_AS_STRING(self->pending), static_cast<size_t>(held));
            memcpy(KvBytes_AS_STRING(joined.get()) + held, data, static_cast<size_t>(size));
        }
        if (!joined) {
            KvBuffer_Release(&view);
            return nullptr;
        }
        data = KvBytes_AS_STRING(joined.get());
        size = KvBytes_GET_SIZE(joined.get());
    }
    KvObject *result;
    if (self->kind == kUtf8) {
        // consumed starts at size and is passed only for a non-final call. With final set, a
        // truncated sequence therefore goes to the error handler, and a successful result leaves
        // nothing to hold.
        Kv_ssize_t consumed = size;
        result = KvUnicode_DecodeUTF8Stateful(data, size, errors, final ? nullptr : &consumed);
        if (result) {
            // The tail is copied out before pending is replaced. If that copy fails, the result is
            // dropped and the old pending bytes stay, so a failed call does not lose held input. A
            // failed decode leaves them alone as well.
            KvObject *rest = consumed < size ? KvBytes_FromStringAndSize(data + consumed, size - consumed) : nullptr;
            if (consumed < size && !rest) Kv_CLEAR(result);
            else Kv_XSETREF(self->pending, rest);
        }
    } else if (self->kind == kLatin1) {
        result = KvUnicode_DecodeLatin1(data, size, errors);
    } else {
        result = KvUnicode_DecodeASCII(data, size, errors);
    }
    // Released only here, because without held bytes data points straight into the view, both for
    // the decoding and for the copy of the tail.
    KvBuffer_Release(&view);
    return result;
}

// final is accepted to match the incremental encoder interface but has no effect: every call
// encodes its whole str and carries nothing over to the next one.
KvObject *codecEncode(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    NativeCodecObject *self = asCodec(op);
    KvObject *input;
    int final;
    if (!parseInputAndFinal("encode", args, kwargs, &input, &final)) return nullptr;
    if (!KvUnicode_Check(input)) {
        KvErr_Format(KvExc_TypeError, "encode() argument must be str, not %.200s", KV_TYPE(input)->tp_name);
        return nullptr;
    }
    const char *errors = errorsText(self);
    if (!errors) return nullptr;
    if (self->kind == kUtf8) return _KvUnicode_AsUTF8String(input, errors);
    if (self->kind == kLatin1) return _KvUnicode_EncodeLatin1WithErrors(input, errors);
    return _KvUnicode_EncodeASCIIWithErrors(input, errors);
}

KvObject *codecGetstate(KvObject *op, KvObject *) noexcept {
    NativeCodecObject *self = asCodec(op);
    if (!self->decoding) return KvLong_FromLong(0);
    if (self->pending) return Kv_BuildValue("(Oi)", self->pending, 0);
    return Kv_BuildValue("(y#i)", "", static_cast<Kv_ssize_t>(0), 0);
}

KvObject *codecSetstate(KvObject *op, KvObject *state) noexcept {
    NativeCodecObject *self = asCodec(op);
    if (!self->decoding) Kv_RETURN_NONE;  // encoders of these codecs keep no state
    KvObject *buffered;
    int flags;
    if (!KvTuple_Check(state) || !KvArg_ParseTuple(state, "Oi;setstate(): illegal state argument", &buffered, &flags))
        return nullptr;
    if (!KvBytes_Check(buffered)) {
        KvErr_Format(KvExc_TypeError, "setstate(): buffered input must be bytes, not %.200s",
                     KV_TYPE(buffered)->tp_name);
        return nullptr;
    }
    // Empty bytes are stored as null, the same form decode() leaves when it has no tail. The new
    // reference is needed because buffered is only borrowed from the state tuple.
    Kv_XSETREF(self->pending, KvBytes_GET_SIZE(buffered) > 0 ? Kv_NewRef(buffered) : nullptr);
    Kv_RETURN_NONE;
}

KvObject *codecReset(KvObject *op, KvObject *) noexcept {
    Kv_CLEAR(asCodec(op)->pending);
    Kv_RETURN_NONE;
}

KvObject *codecName(KvObject *op, void *) noexcept { return KvUnicode_FromString(nativeCodecName(asCodec(op)->kind)); }

KvObject *codecErrors(KvObject *op, void *) noexcept {
    NativeCodecObject *self = asCodec(op);
    return self->errors ? Kv_NewRef(self->errors) : KvUnicode_FromString("strict");
}

// Instances own a reference to their type, which is created from a spec at run time, so the
// collector has to see that edge.
int codecTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    return 0;
}

// Untracking comes first so that the collector cannot visit a half-cleared object. The type is
// read before tp_free() and released after it, because the instance's memory is gone by then and
// its reference to the type must still be dropped.
void codecDealloc(KvObject *op) noexcept {
    KvTypeObject *tp = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    Kv_CLEAR(asCodec(op)->errors);
    Kv_CLEAR(asCodec(op)->pending);
    tp->tp_free(op);
    Kv_DECREF(tp);
}

KvMethodEntry codecMethods[] = {
    {"decode", KV_CFUNC(codecDecode), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"encode", KV_CFUNC(codecEncode), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"getstate", KV_CFUNC(codecGetstate), METH_ZEROARGS, nullptr},
    {"setstate", KV_CFUNC(codecSetstate), METH_ONEARG, nullptr},
    {"reset", KV_CFUNC(codecReset), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Neither entry has a setter, so both attributes are read-only.
KvGetSetEntry codecGetset[] = {
    {"name", codecName, nullptr, nullptr, nullptr},
    {"errors", codecErrors, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry codecSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(codecDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(codecTraverse)},
    {Kv_tp_methods, codecMethods},
    {Kv_tp_getset, codecGetset},
    {0, nullptr},
};

// Returns a new codec object, or null with an error set. "strict" is stored as null, the same as
// no handler at all; errorsText() and the errors attribute turn null back into "strict".
KvObject *newNativeCodec(TextIOObject *self, int kind, bool decoding, const char *errors) noexcept {
    KvTypeObject *type = self->state ? self->state->NativeCodec : nullptr;
    if (!type) {
        KvErr_SetString(KvExc_SystemError, "the I/O module has no fallback codec");
        return nullptr;
    }
    Ref errorsObj;
    if (errors && strcmp(errors, "strict") != 0) {
        errorsObj.reset(KvUnicode_FromString(errors));
        if (!errorsObj) return nullptr;
    }
    // Allocated directly because the type forbids instantiation by calling it. The errors string
    // already exists at this point, so no failure can leave a partly filled object behind.
    KvObject *o = KvType_GenericAlloc(type, 0);
    if (!o) return nullptr;
    NativeCodecObject *c = asCodec(o);
    c->kind = kind;
    c->decoding = decoding ? 1 : 0;
    c->errors = errorsObj.release();
    c->pending = nullptr;
    return o;
}

/* ---- fast encoders ---- */

KvObject *fastAscii(KvObject *t, const char *e, bool) noexcept { return _KvUnicode_EncodeASCIIWithErrors(t, e); }
// The bool is unused here; it is present so that all these functions share the FastEncoder
// signature.
KvObject *fastLatin1(KvObject *t, const char *e, bool) noexcept { return _KvUnicode_EncodeLatin1WithErrors(t, e); }
KvObject *fastUtf8(KvObject *t, const char *e, bool) noexcept { return _KvUnicode_AsUTF8String(t, e); }

// The UTF-16/UTF-32 encoders take a byte order: -1 little, 1 big, 0 native with a mark.
KvObject *fastUtf16be(KvObject *t, const char *e, bool) noexcept { return _KvUnicode_EncodeUTF16(t, e, 1); }
KvObject *fastUtf16le(KvObject *t, const char *e, bool) noexcept { return _KvUnicode_EncodeUTF16(t, e, -1); }
// The mark is due only when the output lands at byte 0; this platform is little-endian.
KvObject *fastUtf16(KvObject *t, const char *e, bool start) noexcept { return _KvUnicode_EncodeUTF16(t, e, start ? 0 : -1); }
KvObject *fastUtf32be(KvObject *t, const char *e, bool) noexcept { return _KvUnicode_EncodeUTF32(t, e, 1); }
KvObject *fastUtf32le(KvObject *t, const char *e, bool) noexcept { return _KvUnicode_EncodeUTF32(t, e, -1); }
// Same rule as for UTF-16: away from the start it writes little-endian without a mark.
KvObject *fastUtf32(KvObject *t, const char *e, bool start) noexcept { return _KvUnicode_EncodeUTF32(t, e, start ? 0 : -1); }

}  // namespace

KvType_Spec nativeCodecSpec = {"_io._NativeIncrementalCodec", static_cast<int32_t>(sizeof(NativeCodecObject)), 0,
                               Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                                   Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                               codecSlots};

// These spellings must match rows of the table in fastEncoderFor(), which compares exactly; a
// changed name would lose its fast encoder.
const char *nativeCodecName(int kind) noexcept {
    switch (kind) {
        case kUtf8: return "utf-8";
        case kLatin1: return "iso8859-1";
        default: return "ascii";
    }
}

// On success either out->info is set (registry codec) or out->native is a real kind, and the two
// factories below choose by testing info. On failure neither is set and the registry's exception
// remains.
bool lookupTextCodec(const char *encoding, TextCodec *out) noexcept {
    out->info.reset();
    out->native = kNone;
    KvObject *info = _KvCodec_LookupTextEncoding(encoding, "codecs.open()");
    if (info) {
        out->info.reset(info);
        return true;
    }
    // The codecs every run needs stay usable when the registry cannot find them yet
    // (no search function registered, encodings package missing).
    int kind = nativeKind(encoding);
    // Only a LookupError is replaced by the native codec. Other errors, such as a failed
    // allocation or an interrupt, reach the caller even for "utf-8".
    if (kind == kNone || !KvErr_ExceptionMatches(KvExc_LookupError)) return false;
    KvErr_Clear();
    out->native = kind;
    return true;
}

KvObject *makeIncrementalDecoder(TextIOObject *self, const TextCodec &codec, const char *errors) noexcept {
    if (!codec.info) return newNativeCodec(self, codec.native, true, errors);
    return _KvCodecInfo_GetIncrementalDecoder(codec.info.get(), errors);
}

// A null errors means the factory is called without an argument, which leaves the codec's own
// default in force.
KvObject *makeIncrementalEncoder(TextIOObject *self, const TextCodec &codec, const char *errors) noexcept {
    if (!codec.info) return newNativeCodec(self, codec.native, false, errors);
    if (errors) return KvObject_CallMethod(codec.info.get(), "incrementalencoder", "s", errors);
    return KvObject_CallMethod(codec.info.get(), "incrementalencoder", nullptr);
}

// Returns null when there is no fast encoder, without an error set, so the caller must fall back
// to the encoder object. The match is exact and not normalized: "utf-8" is found, "UTF-8" or
// "utf8" is not.
FastEncoder fastEncoderFor(KvObject *name, bool *asciiCompatible) noexcept {
    *asciiCompatible = false;
    if (!name || !KvUnicode_Check(name) || !_KvUnicode_IS_ASCII(name)) return nullptr;
    const char *text = KvUnicode_AsUTF8(name);
    if (!text) {
        // Having no fast path is not an error here, so the exception must not leak to the caller.
        KvErr_Clear();
        return nullptr;
    }
    static const struct {
        const char *name;
        FastEncoder fn;
        bool ascii;
    } table[] = {
        {"ascii", fastAscii, true},       {"iso8859-1", fastLatin1, true},  {"utf-8", fastUtf8, true},
        {"utf-16-be", fastUtf16be, false}, {"utf-16-le", fastUtf16le, false}, {"utf-16", fastUtf16, false},
        {"utf-32-be", fastUtf32be, false}, {"utf-32-le", fastUtf32le, false}, {"utf-32", fastUtf32, false},
    };
    for (const auto &row : table) {
        if (strcmp(text, row.name) != 0) continue;
        *asciiCompatible = row.ascii;
        // asciiCompatible is true for the rows where ASCII text encodes to the same bytes; UTF-16,
        // for instance, spends two bytes on "A".
        return row.fn;
    }
    return nullptr;
}

}  // namespace kv::io
