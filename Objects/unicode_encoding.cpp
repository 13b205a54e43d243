// Objects/unicode_encoding.cpp: decoding and encoding by encoding name. The common
// encodings reach the built-in codecs directly after a cheap normalisation of the name;
// everything else goes through the codec registry.

#include <cstring>

#include "internal/codecs.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode.h"
#include "memoryobject.h"

#include "unicode_codecs.h"

namespace kv {
namespace {

// None stands for a name without a built-in shortcut, not for an invalid one; the registry decides
// about it.
enum class FastCodec { None, Utf8, Utf16, Utf32, Ascii, Mbcs, Latin1 };

/// Normalises into at most 10 characters (lower-case ASCII letters, digits and dots,
/// inner separator runs as one '_'); a longer name is not a fast-path name.
FastCodec fastCodecOf(const char *encoding) noexcept {
    // Ten characters and the terminator, which is just enough for "iso_8859_1", the longest name
    // in the table.
    char buf[11];
    int n = 0;
    bool pending = false;
    for (const char *p = encoding; *p; ++p) {
        char c = *p;
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.') {
            // A separator is only remembered here and written when another kept character follows,
            // so leading and trailing runs vanish. "UTF-8" becomes "utf_8" and " Latin--1 "
            // becomes "latin_1". Anything other than an ASCII letter, digit or dot counts as a
            // separator, including bytes above 0x7F.
            pending = true;
            continue;
        }
        if (pending && n > 0) {
            // The underscore and the character after it each take a slot, so the limit is tested
            // before each write; this keeps the last byte free for the terminator.
            if (n == 10) return FastCodec::None;
            buf[n++] = '_';
        }
        pending = false;
        if (n == 10) return FastCodec::None;
        buf[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    buf[n] = '\0';
    struct Row {
        const char *name;
        FastCodec codec;
    };
    // Normalising does not add separators, so spellings with and without them need their own rows.
    // The whole name must match: "utf-8-sig" becomes "utf_8_sig", finds no row and goes to the
    // registry.
    static const Row rows[] = {{"utf8", FastCodec::Utf8},       {"utf_8", FastCodec::Utf8},
                               {"utf16", FastCodec::Utf16},     {"utf_16", FastCodec::Utf16},
                               {"utf32", FastCodec::Utf32},     {"utf_32", FastCodec::Utf32},
                               {"ascii", FastCodec::Ascii},     {"us_ascii", FastCodec::Ascii},
                               {"mbcs", FastCodec::Mbcs},       {"latin1", FastCodec::Latin1},
                               {"latin_1", FastCodec::Latin1},  {"iso_8859_1", FastCodec::Latin1},
                               {"iso8859_1", FastCodec::Latin1}};
    for (const Row &r : rows)
        if (std::strcmp(buf, r.name) == 0) return r.codec;
    return FastCodec::None;
}

/// The fast decoder's result, or null with `handled` false when the registry must be used.
KvObject *fastDecode(FastCodec codec, const char *s, Kv_ssize_t size, const char *errors, bool *handled) noexcept {
    *handled = true;
    switch (codec) {
        case FastCodec::Utf8:
            // Without an errors name the handler is known to be strict; with one it is passed as
            // unknown, together with the name.
            return _KvUnicode_DecodeUTF8WithHandler(s, size, errors ? KV_ERROR_UNKNOWN : KV_ERROR_STRICT, errors,
                                                    nullptr);
        case FastCodec::Utf16:
            return KvUnicode_DecodeUTF16Stateful(s, size, errors, nullptr, nullptr);
        case FastCodec::Utf32:
            return KvUnicode_DecodeUTF32Stateful(s, size, errors, nullptr, nullptr);
        case FastCodec::Ascii:
            return KvUnicode_DecodeASCII(s, size, errors);
        case FastCodec::Mbcs:
            return _KvUnicode_DecodeCodePageChunks(0, s, size, errors, nullptr);
        case FastCodec::Latin1:
            // Each byte is a code point of its own in Latin-1, so no input is undecodable and
            // errors is not needed.
            return _KvUnicode_FromLatin1Buffer(reinterpret_cast<const Kv_UCS1 *>(s), size);
        case FastCodec::None:
            break;
    }
    *handled = false;
    return nullptr;
}

// The contract is that of fastDecode: null with handled set is a real failure, and null with
// handled cleared means that nothing was tried. Unlike in decoding, Latin-1 needs errors here,
// since characters above U+00FF have no byte.
KvObject *fastEncode(FastCodec codec, KvObject *unicode, const char *errors, bool *handled) noexcept {
    *handled = true;
    switch (codec) {
        case FastCodec::Utf8:
            return _KvUnicode_EncodeUTF8WithHandler(unicode, KV_ERROR_UNKNOWN, errors);
        case FastCodec::Utf16:
            return _KvUnicode_EncodeUTF16(unicode, errors, 0);
        case FastCodec::Utf32:
            return _KvUnicode_EncodeUTF32(unicode, errors, 0);
        case FastCodec::Ascii:
            return _KvUnicode_EncodeASCIIWithErrors(unicode, errors);
        case FastCodec::Mbcs:
            return KvUnicode_EncodeCodePage(0, unicode, errors);
        case FastCodec::Latin1:
            return _KvUnicode_EncodeLatin1WithErrors(unicode, errors);
        case FastCodec::None:
            break;
    }
    *handled = false;
    return nullptr;
}

/// A read-only memoryview of the caller's bytes for a registry decoder.
KvObject *viewOf(const char *s, Kv_ssize_t size) noexcept {
    // The view refers to the caller's memory without copying it, so it must be released before the
    // caller gets control back. The cast only satisfies the parameter type; KvBUF_READ keeps the
    // view read-only.
    return KvMemoryView_FromMemory(const_cast<char *>(s), size, KvBUF_READ);
}

/// Drops the decoder's view of the caller's memory at once, so that nothing can read it
/// after the call; an error already pending is kept.
void releaseView(KvObject *view) noexcept {
    // The pending error is set aside so that the method call starts without one, and is put back
    // last. A failure of release itself is dropped, so it can neither replace the decoder's error
    // nor spoil a good result.
    KvObject *pending = KvErr_GetRaisedException();
    KvObject *r = KvObject_CallMethod(view, "release", nullptr);
    if (r)
        Kv_DECREF(r);
    else
        KvErr_Clear();
    if (pending) KvErr_SetRaisedException(pending);
}

// Takes over the reference to result: it is either passed on or dropped on a type mismatch. Null
// passes straight through with the error already set, so callers need not test first.
KvObject *decodedStr(KvObject *result, const char *encoding) noexcept {
    if (!result) return nullptr;
    if (!KvUnicode_Check(result)) {
        // The message reads the type name from result, so it has to be built before the reference
        // is dropped.
        KvErr_Format(KvExc_TypeError,
                     "'%.400s' decoder returned '%.400s' instead of 'str'; use codecs.decode() to decode to "
                     "arbitrary types",
                     encoding, KV_TYPE(result)->tp_name);
        Kv_DECREF(result);
        return nullptr;
    }
    return _KvUnicode_ResultSingleton(result);
}

// Instances of bytearray subclasses count as well.
bool isByteArray(KvObject *o) noexcept {
    return KvType_IsSubtype(KV_TYPE(o), &KvByteArray_Type);
}

/// The object forms: no fast paths, no validation, the codec's function called directly.
KvObject *objectForm(KvObject *unicode, const char *encoding, const char *errors, int item) noexcept {
    if (!unicode || !KvUnicode_Check(unicode)) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return nullptr;
    }
    if (!encoding) encoding = "utf-8";
    // The item is the position in the codec's info tuple, 0 for the encoder and 1 for the decoder.
    // The reference in fn is handed to the call and not released here, just as KvUnicode_Decode
    // passes on a reference made for the call.
    KvObject *fn = _KvCodec_GetInfoItem(encoding, item);
    if (!fn) return nullptr;
    return item == 0 ? _KvCodec_CallEncoder(unicode, fn, encoding, errors)
                     : _KvCodec_CallDecoder(unicode, fn, encoding, errors);
}

}  // namespace
}  // namespace kv

extern "C" {

// Returns 0 if the names are acceptable or were not checked, and -1 with an exception set
// otherwise. A result of 0 therefore does not prove that the encoding exists.
int _KvUnicode_ValidateCodecNames(const char *encoding, const char *errors) KV_NOEXCEPT {
    if (!encoding && !errors) return 0;
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // Checking costs a registry lookup per call, so it is a development-mode aid only.
    if (!interp->config.dev_mode || !interp->fs_codec || !interp->fs_codec->encoding_name || interp->finalizing)
        return 0;
    // These three names need no lookup. The comparison is exact, so another spelling such as
    // "UTF-8" does go to the registry.
    if (encoding && std::strcmp(encoding, "utf-8") != 0 && std::strcmp(encoding, "utf8") != 0 &&
        std::strcmp(encoding, "ascii") != 0) {
        // Only the existence of the codec matters, so the info object is dropped at once.
        KvObject *info = _KvCodec_SearchEncoding(encoding);
        if (!info) return -1;
        Kv_DECREF(info);
    }
    if (errors) {
        static const char *const known[] = {"strict", "ignore", "replace", "surrogateescape", "surrogatepass"};
        // A match leaves the whole function, which is right only because the encoding has been
        // checked before. Other handler names are looked up in the registry.
        for (const char *k : known)
            if (std::strcmp(errors, k) == 0) return 0;
        KvObject *handler = KvCodec_LookupError(errors);
        if (!handler) return -1;
        Kv_DECREF(handler);
    }
    return 0;
}

KvObject *KvUnicode_Decode(const char *s, Kv_ssize_t size, const char *encoding, const char *errors) KV_NOEXCEPT {
    // Comes before the test for empty input, so that development mode reports bad names even when
    // there is nothing to decode. Outside that mode, empty input returns an empty string without a
    // look at the encoding.
    if (_KvUnicode_ValidateCodecNames(encoding, errors) < 0) return nullptr;
    if (size == 0) return KvUnicode_FromStringAndSize("", 0);
    if (!encoding) encoding = "utf-8";
    bool handled = false;
    KvObject *fast = kv::fastDecode(kv::fastCodecOf(encoding), s, size, errors, &handled);
    // The flag has to be tested, not the pointer: a null result with handled set is a decoding
    // error and must not lead to a second try through the registry.
    if (handled) return fast;
    kv::Ref view{kv::viewOf(s, size)};
    if (!view) return nullptr;
    KvObject *result = nullptr;
    if (kv::Ref info{_KvCodec_LookupTextEncoding(encoding, "codecs.decode()")}) {
        // The tuple only lends its item, so the decoder gets a reference of its own for the call.
        KvObject *decoder = Kv_NewRef(KvTuple_GET_ITEM(info.get(), 1));
        result = _KvCodec_CallDecoder(view.get(), decoder, encoding, errors);
    }
    // Runs whether or not decoding succeeded, and before the result is checked, so a decoder that
    // kept the view can no longer reach the caller's bytes through it.
    kv::releaseView(view.get());
    return kv::decodedStr(result, encoding);
}

// Bytes objects are read directly, str is refused with its own message, and everything else must
// offer a buffer.
KvObject *KvUnicode_FromEncodedObject(KvObject *obj, const char *encoding, const char *errors) KV_NOEXCEPT {
    if (!obj) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (KvBytes_Check(obj)) {
        if (KvBytes_GET_SIZE(obj) == 0) {
            if (_KvUnicode_ValidateCodecNames(encoding, errors) < 0) return nullptr;
            return KvUnicode_FromStringAndSize("", 0);
        }
        return KvUnicode_Decode(KvBytes_AS_STRING(obj), KvBytes_GET_SIZE(obj), encoding, errors);
    }
    if (KvUnicode_Check(obj)) {
        KvErr_SetString(KvExc_TypeError, "decoding str is not supported");
        return nullptr;
    }
    KvBufferView view;
    // Whatever error the buffer request raised, the caller sees this TypeError naming the object's
    // type.
    if (KvObject_GetBuffer(obj, &view, KvBUF_SIMPLE) < 0) {
        KvErr_Format(KvExc_TypeError, "decoding to str: need a bytes-like object, %.80s found", KV_TYPE(obj)->tp_name);
        return nullptr;
    }
    KvObject *result;
    if (view.byte_len == 0)
        result = _KvUnicode_ValidateCodecNames(encoding, errors) < 0 ? nullptr : KvUnicode_FromStringAndSize("", 0);
    else
        result = KvUnicode_Decode(static_cast<const char *>(view.data), view.byte_len, encoding, errors);
    // The buffer stays held until decoding is finished, because the decoder reads straight from
    // the object's memory. Both branches above end here, so failures release it too.
    KvBuffer_Release(&view);
    return result;
}

KvObject *KvUnicode_AsEncodedString(KvObject *unicode, const char *encoding, const char *errors) KV_NOEXCEPT {
    if (!unicode || !KvUnicode_Check(unicode)) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return nullptr;
    }
    if (_KvUnicode_ValidateCodecNames(encoding, errors) < 0) return nullptr;
    // Without an encoding the name matching is skipped and UTF-8 is used directly.
    if (!encoding) return _KvUnicode_EncodeUTF8WithHandler(unicode, KV_ERROR_UNKNOWN, errors);
    bool handled = false;
    KvObject *fast = kv::fastEncode(kv::fastCodecOf(encoding), unicode, errors, &handled);
    if (handled) return fast;
    kv::Ref info{_KvCodec_LookupTextEncoding(encoding, "codecs.encode()")};
    if (!info) return nullptr;
    // Unlike a built-in codec, a registered encoder may return any object, so the result type is
    // checked below. A bytes object is passed on with its reference.
    kv::Ref v{_KvCodec_CallEncoder(unicode, Kv_NewRef(KvTuple_GET_ITEM(info.get(), 0)), encoding, errors)};
    if (!v) return nullptr;
    if (KvBytes_Check(v.get())) return v.release();
    if (kv::isByteArray(v.get())) {
        // The warning can be turned into an exception, and the call then fails. Otherwise the
        // bytearray's content is copied into a new bytes object, so the caller still receives
        // bytes.
        if (KvErr_WarnFormat(KvExc_RuntimeWarning, 1,
                             "encoder %s returned bytearray instead of bytes; use codecs.encode() to encode to "
                             "arbitrary types",
                             encoding) < 0)
            return nullptr;
        return KvBytes_FromObject(v.get());
    }
    KvErr_Format(KvExc_TypeError,
                 "'%.400s' encoder returned '%.400s' instead of 'bytes'; use codecs.encode() to encode to "
                 "arbitrary types",
                 encoding, KV_TYPE(v.get())->tp_name);
    return nullptr;
}

// The decoder is given the str itself, and its result is returned whatever its type;
// KvUnicode_AsDecodedUnicode adds the check for str.
KvObject *KvUnicode_AsDecodedObject(KvObject *unicode, const char *encoding, const char *errors) KV_NOEXCEPT {
    return kv::objectForm(unicode, encoding, errors, 1);
}

KvObject *KvUnicode_AsDecodedUnicode(KvObject *unicode, const char *encoding, const char *errors) KV_NOEXCEPT {
    // The default name is repeated because objectForm replaces only its own copy of a null
    // encoding, and the error message needs a name to print.
    return kv::decodedStr(kv::objectForm(unicode, encoding, errors, 1), encoding ? encoding : "utf-8");
}

KvObject *KvUnicode_AsEncodedObject(KvObject *unicode, const char *encoding, const char *errors) KV_NOEXCEPT {
    return kv::objectForm(unicode, encoding, errors, 0);
}

KvObject *KvUnicode_AsEncodedUnicode(KvObject *unicode, const char *encoding, const char *errors) KV_NOEXCEPT {
    KvObject *v = kv::objectForm(unicode, encoding, errors, 0);
    // Null is returned as it is with the encoder's error still set. Only a str passes the check,
    // so an encoder that returns bytes ends in the TypeError below.
    if (!v || KvUnicode_Check(v)) return v;
    KvErr_Format(KvExc_TypeError,
                 "'%.400s' encoder returned '%.400s' instead of 'str'; use codecs.encode() to encode to arbitrary "
                 "types",
                 encoding ? encoding : "utf-8", KV_TYPE(v)->tp_name);
    Kv_DECREF(v);
    return nullptr;
}

}  // extern "C"
