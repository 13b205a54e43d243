// Modules/_limitedprobe/unicode_codec.cpp: the encoding and decoding functions of the stable
// interface, members of the text area. Each probe makes one call and returns its result; the
// stateful decoders also return how many bytes they consumed, and a failing one must leave that
// count as it found it.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// The (text, consumed) result of a stateful decoder, or null after checking the count is untouched.
KvObject *statefulResult(KvObject *text, Kv_ssize_t consumed) noexcept {
    // The caller set consumed to UNINITIALIZED_SIZE before decoding, so any other value here means
    // the decoder wrote a count and then failed. Returning null passes the failure on to the
    // caller of the probe.
    if (!text) {
        KV_LIMITEDPROBE_ASSERT(consumed == UNINITIALIZED_SIZE);
        return nullptr;
    }
    // "N" puts the reference held in text into the tuple without taking another, so nothing here
    // releases text afterwards. With "O" the string would keep one reference too many.
    return Kv_BuildValue("(Nn)", text, consumed);
}

// ---- the codec registry and decoding by name ------------------------------------------------

KvObject *codec_incrementalencoder(KvObject *, KvObject *args) noexcept {
    // Only errors gets a starting value, because the parser leaves an optional argument's variable
    // untouched when it is omitted. A required one is filled whenever parsing succeeds.
    const char *encoding, *errors = nullptr;
    // "s" accepts a string but not None, so a null errors pointer can only come from leaving the
    // argument out. The text after the colon is the name the parser uses in its error messages.
    if (!KvArg_ParseTuple(args, "s|s:test_incrementalencoder", &encoding, &errors)) return nullptr;
    return KvCodec_IncrementalEncoder(encoding, errors);
}

KvObject *codec_incrementaldecoder(KvObject *, KvObject *args) noexcept {
    const char *encoding, *errors = nullptr;
    if (!KvArg_ParseTuple(args, "s|s:test_incrementaldecoder", &encoding, &errors)) return nullptr;
    return KvCodec_IncrementalDecoder(encoding, errors);
}

KvObject *unicode_fromencodedobject(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    const char *encoding, *errors = nullptr;
    // "z" accepts None as well as a string and turns it into a null pointer. The encoding must
    // therefore be given, but passing None hands the interface a null encoding.
    if (!KvArg_ParseTuple(args, "Oz|z", &obj, &encoding, &errors)) return nullptr;
    return KvUnicode_FromEncodedObject(nullable(obj), encoding, errors);
}

KvObject *unicode_decode(KvObject *, KvObject *args) noexcept {
    const char *data, *encoding, *errors = nullptr;
    Kv_ssize_t size;
    // "y#" stores a pointer into the caller's bytes together with their length, so zero bytes
    // inside the data survive. The pointer is borrowed from the argument and must not be kept
    // after the call.
    if (!KvArg_ParseTuple(args, "y#z|z", &data, &size, &encoding, &errors)) return nullptr;
    return KvUnicode_Decode(data, size, encoding, errors);
}

KvObject *unicode_asencodedstring(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    const char *encoding, *errors = nullptr;
    if (!KvArg_ParseTuple(args, "Oz|z", &text, &encoding, &errors)) return nullptr;
    return KvUnicode_AsEncodedString(nullable(text), encoding, errors);
}

// The table registers this with METH_ONEARG, so arg is the object itself and there is no tuple to
// parse.
KvObject *unicode_buildencodingmap(KvObject *, KvObject *arg) noexcept {
    return KvUnicode_BuildEncodingMap(nullable(arg));
}

// ---- the standard forms, the escapes, Latin-1 and ASCII ---------------------------------------

// A decoder of data and an optional error handler.
template <KvObject *(*Decode)(const char *, Kv_ssize_t, const char *)>
KvObject *decodePlain(KvObject *, KvObject *args) noexcept {
    const char *data, *errors = nullptr;
    Kv_ssize_t size;
    // The decoder is a template argument, not a run-time one, so each instantiation is an ordinary
    // function with the method signature and can stand in the table directly.
    if (!KvArg_ParseTuple(args, "y#|z", &data, &size, &errors)) return nullptr;
    return Decode(data, size, errors);
}

// As decodePlain, for decoders that may stop early at an incomplete sequence and report how far
// they got.
template <KvObject *(*Decode)(const char *, Kv_ssize_t, const char *, Kv_ssize_t *)>
KvObject *decodeStateful(KvObject *, KvObject *args) noexcept {
    // The marker has to be in place before the decoder runs, since statefulResult compares against
    // it when decoding fails.
    Kv_ssize_t consumed = UNINITIALIZED_SIZE;
    const char *data, *errors = nullptr;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "y#|z", &data, &size, &errors)) return nullptr;
    KvObject *text = Decode(data, size, errors, &consumed);
    // For UTF-8 input of the three bytes 61 E2 82, the last two begin a character that is not
    // complete, so the result is ("a", 1) and the caller can offer those two bytes again with more
    // data.
    return statefulResult(text, consumed);
}

// UTF-16 and UTF-32 take the byte order in and hand back the one the decoder settled on.
template <KvObject *(*Decode)(const char *, Kv_ssize_t, const char *, int *)>
KvObject *decodeOrdered(KvObject *, KvObject *args) noexcept {
    int byteorder;
    const char *data, *errors = nullptr;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "iy#|z", &byteorder, &data, &size, &errors)) return nullptr;
    // byteorder is both input and output: the decoder reads the caller's value through the pointer
    // and may overwrite it. Given 0 and the UTF-16 bytes FF FE 61 00, it finds the little-endian
    // mark and the probe returns (-1, "a").
    KvObject *text = Decode(data, size, errors, &byteorder);
    if (!text) return nullptr;
    return Kv_BuildValue("(iN)", byteorder, text);
}

// Joins the two previous forms, with the byte order passed both ways and a consumed count. The
// result has three items, so it cannot go through statefulResult and repeats that check itself.
template <KvObject *(*Decode)(const char *, Kv_ssize_t, const char *, int *, Kv_ssize_t *)>
KvObject *decodeOrderedStateful(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t consumed = UNINITIALIZED_SIZE;
    int byteorder;
    const char *data, *errors = nullptr;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "iy#|z", &byteorder, &data, &size, &errors)) return nullptr;
    KvObject *text = Decode(data, size, errors, &byteorder, &consumed);
    if (!text) {
        // Only the count is held to staying unchanged on failure; byteorder is not checked.
        KV_LIMITEDPROBE_ASSERT(consumed == UNINITIALIZED_SIZE);
        return nullptr;
    }
    // With byte order -1 and the UTF-16 bytes 61 00 62, the odd last byte is left over and the
    // result is (-1, "a", 2).
    return Kv_BuildValue("(iNn)", byteorder, text, consumed);
}

template <KvObject *(*Encode)(KvObject *)>
KvObject *encodeText(KvObject *, KvObject *arg) noexcept {
    // Encode runs only if objectGiven accepts the argument; otherwise the probe returns null
    // without making the interface call.
    return objectGiven(nullable(arg)) ? Encode(arg) : nullptr;
}

// ---- character maps, code pages, the locale and the file system -------------------------------

KvObject *unicode_decodecharmap(KvObject *, KvObject *args) noexcept {
    const char *data, *errors = nullptr;
    Kv_ssize_t size;
    KvObject *mapping;
    // The mapping is required and comes before the optional error handler, so it cannot be
    // omitted, only passed in whatever form nullable treats as null.
    if (!KvArg_ParseTuple(args, "y#O|z", &data, &size, &mapping, &errors)) return nullptr;
    return KvUnicode_DecodeCharmap(data, size, nullable(mapping), errors);
}

KvObject *unicode_ascharmapstring(KvObject *, KvObject *args) noexcept {
    KvObject *text, *mapping;
    // There is no optional part and no error handler here: both objects must be passed.
    if (!KvArg_ParseTuple(args, "OO", &text, &mapping)) return nullptr;
    return KvUnicode_AsCharmapString(nullable(text), nullable(mapping));
}

KvObject *unicode_decodecodepagestateful(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t consumed = UNINITIALIZED_SIZE;
    int codePage;
    const char *data, *errors = nullptr;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "iy#|z", &codePage, &data, &size, &errors)) return nullptr;
    KvObject *text = KvUnicode_DecodeCodePageStateful(codePage, data, size, errors, &consumed);
    // The code page changes only which decoder is called; the result and the check on failure are
    // the same as for decodeStateful.
    return statefulResult(text, consumed);
}

KvObject *unicode_encodecodepage(KvObject *, KvObject *args) noexcept {
    int codePage;
    KvObject *text;
    const char *errors = nullptr;
    if (!KvArg_ParseTuple(args, "iO|z", &codePage, &text, &errors)) return nullptr;
    return KvUnicode_EncodeCodePage(codePage, nullable(text), errors);
}

// The locale decoder reads up to the first zero byte, whatever the object's length.
KvObject *unicode_decodelocale(KvObject *, KvObject *args) noexcept {
    const char *data, *errors = nullptr;
    Kv_ssize_t size;
    // "#" needs somewhere to store the length, so size is declared though it is not passed on. For
    // the bytes "ab", zero, "cd" it receives 5, while the decoder sees only "ab".
    if (!KvArg_ParseTuple(args, "y#|z", &data, &size, &errors)) return nullptr;
    return KvUnicode_DecodeLocale(data, errors);
}

KvObject *unicode_encodelocale(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    const char *errors = nullptr;
    if (!KvArg_ParseTuple(args, "O|z", &text, &errors)) return nullptr;
    return KvUnicode_EncodeLocale(nullable(text), errors);
}

KvObject *unicode_decodefsdefault(KvObject *, KvObject *args) noexcept {
    const char *data;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "y#", &data, &size)) return nullptr;
    // Only the pointer is passed, so decoding ends at the first zero byte here too; the sized
    // variant below is the one that takes a length.
    return KvUnicode_DecodeFSDefault(data);
}

KvObject *unicode_decodefsdefaultandsize(KvObject *, KvObject *args) noexcept {
    const char *data;
    Kv_ssize_t size;
    Kv_ssize_t count = -1;
    if (!KvArg_ParseTuple(args, "y#|n", &data, &size, &count)) return nullptr;
    // Counting the arguments, instead of testing count for -1, keeps an omitted count apart from
    // an explicit -1. For the bytes "abc" alone count becomes 3, with 2 it stays 2, and with -1 it
    // goes on to the error below.
    if (KvTuple_Size(args) < 2) count = size;
    // Unlike most sized interface functions this one does not test for a negative size.
    if (count < 0) {
        KvErr_SetString(KvExc_ValueError, "unicode_decodefsdefaultandsize: negative size");
        return nullptr;
    }
    // The decoder receives only count and cannot know where the buffer ends, so this check must
    // come first. For "abc" with a count of 5 it compares 5 with the real length 3, and a false
    // result ends the call before anything is decoded.
    if (!sizeWithin(data, count, size, "unicode_decodefsdefaultandsize")) return nullptr;
    return KvUnicode_DecodeFSDefaultAndSize(data, count);
}

}  // namespace

// The text area places these at three points of its table.
KvMethodEntry limitedprobe_codec_head[] = {
    {"codec_incrementalencoder", KV_CFUNC(codec_incrementalencoder), METH_ARGTUPLE, nullptr},
    {"codec_incrementaldecoder", KV_CFUNC(codec_incrementaldecoder), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A table of its own, with its own null terminator, so that this single entry can be placed apart
// from the others.
KvMethodEntry limitedprobe_codec_fromencoded[] = {
    {"unicode_fromencodedobject", KV_CFUNC(unicode_fromencodedobject), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The flag must match how the function reads its second parameter: METH_ARGTUPLE for those that
// call KvArg_ParseTuple, METH_ONEARG for encodeText and unicode_buildencodingmap, which use the
// object directly. New entries go before the null one, which marks the end.
KvMethodEntry limitedprobe_codec_run[] = {
    {"unicode_decode", KV_CFUNC(unicode_decode), METH_ARGTUPLE, nullptr},
    {"unicode_asencodedstring", KV_CFUNC(unicode_asencodedstring), METH_ARGTUPLE, nullptr},
    {"unicode_buildencodingmap", KV_CFUNC(unicode_buildencodingmap), METH_ONEARG, nullptr},
    {"unicode_decodeutf7", KV_CFUNC(decodePlain<KvUnicode_DecodeUTF7>), METH_ARGTUPLE, nullptr},
    {"unicode_decodeutf7stateful", KV_CFUNC(decodeStateful<KvUnicode_DecodeUTF7Stateful>), METH_ARGTUPLE, nullptr},
    {"unicode_decodeutf8", KV_CFUNC(decodePlain<KvUnicode_DecodeUTF8>), METH_ARGTUPLE, nullptr},
    {"unicode_decodeutf8stateful", KV_CFUNC(decodeStateful<KvUnicode_DecodeUTF8Stateful>), METH_ARGTUPLE, nullptr},
    {"unicode_asutf8string", KV_CFUNC(encodeText<KvUnicode_AsUTF8String>), METH_ONEARG, nullptr},
    {"unicode_decodeutf16", KV_CFUNC(decodeOrdered<KvUnicode_DecodeUTF16>), METH_ARGTUPLE, nullptr},
    {"unicode_decodeutf16stateful", KV_CFUNC(decodeOrderedStateful<KvUnicode_DecodeUTF16Stateful>), METH_ARGTUPLE,
     nullptr},
    {"unicode_asutf16string", KV_CFUNC(encodeText<KvUnicode_AsUTF16String>), METH_ONEARG, nullptr},
    {"unicode_decodeutf32", KV_CFUNC(decodeOrdered<KvUnicode_DecodeUTF32>), METH_ARGTUPLE, nullptr},
    {"unicode_decodeutf32stateful", KV_CFUNC(decodeOrderedStateful<KvUnicode_DecodeUTF32Stateful>), METH_ARGTUPLE,
     nullptr},
    {"unicode_asutf32string", KV_CFUNC(encodeText<KvUnicode_AsUTF32String>), METH_ONEARG, nullptr},
    {"unicode_decodeunicodeescape", KV_CFUNC(decodePlain<KvUnicode_DecodeUnicodeEscape>), METH_ARGTUPLE, nullptr},
    {"unicode_asunicodeescapestring", KV_CFUNC(encodeText<KvUnicode_AsUnicodeEscapeString>), METH_ONEARG, nullptr},
    {"unicode_decoderawunicodeescape", KV_CFUNC(decodePlain<KvUnicode_DecodeRawUnicodeEscape>), METH_ARGTUPLE,
     nullptr},
    {"unicode_asrawunicodeescapestring", KV_CFUNC(encodeText<KvUnicode_AsRawUnicodeEscapeString>), METH_ONEARG,
     nullptr},
    {"unicode_decodelatin1", KV_CFUNC(decodePlain<KvUnicode_DecodeLatin1>), METH_ARGTUPLE, nullptr},
    {"unicode_aslatin1string", KV_CFUNC(encodeText<KvUnicode_AsLatin1String>), METH_ONEARG, nullptr},
    {"unicode_decodeascii", KV_CFUNC(decodePlain<KvUnicode_DecodeASCII>), METH_ARGTUPLE, nullptr},
    {"unicode_asasciistring", KV_CFUNC(encodeText<KvUnicode_AsASCIIString>), METH_ONEARG, nullptr},
    {"unicode_decodecharmap", KV_CFUNC(unicode_decodecharmap), METH_ARGTUPLE, nullptr},
    {"unicode_ascharmapstring", KV_CFUNC(unicode_ascharmapstring), METH_ARGTUPLE, nullptr},
    {"unicode_decodembcs", KV_CFUNC(decodePlain<KvUnicode_DecodeMBCS>), METH_ARGTUPLE, nullptr},
    {"unicode_decodembcsstateful", KV_CFUNC(decodeStateful<KvUnicode_DecodeMBCSStateful>), METH_ARGTUPLE, nullptr},
    {"unicode_decodecodepagestateful", KV_CFUNC(unicode_decodecodepagestateful), METH_ARGTUPLE, nullptr},
    {"unicode_asmbcsstring", KV_CFUNC(encodeText<KvUnicode_AsMBCSString>), METH_ONEARG, nullptr},
    {"unicode_encodecodepage", KV_CFUNC(unicode_encodecodepage), METH_ARGTUPLE, nullptr},
    {"unicode_decodelocaleandsize", KV_CFUNC(decodePlain<KvUnicode_DecodeLocaleAndSize>), METH_ARGTUPLE, nullptr},
    {"unicode_decodelocale", KV_CFUNC(unicode_decodelocale), METH_ARGTUPLE, nullptr},
    {"unicode_encodelocale", KV_CFUNC(unicode_encodelocale), METH_ARGTUPLE, nullptr},
    {"unicode_decodefsdefault", KV_CFUNC(unicode_decodefsdefault), METH_ARGTUPLE, nullptr},
    {"unicode_decodefsdefaultandsize", KV_CFUNC(unicode_decodefsdefaultandsize), METH_ARGTUPLE, nullptr},
    {"unicode_encodefsdefault", KV_CFUNC(encodeText<KvUnicode_EncodeFSDefault>), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
