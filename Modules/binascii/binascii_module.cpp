// Modules/binascii/binascii_module.cpp: the built-in module binascii: its state and exec step, the
// argument kinds its functions share, the decode-table cache for custom alphabets, the line
// wrapper, and the method table whose wrappers hand the parsed arguments to the codecs.

#include "binascii_internal.h"

#include <cstring>

#include "internal/method_args.h"

namespace kv::binascii {

// Returns null with the exception already set, so a codec can fail in a single return statement.
// The class comes from the module state, so moduleExec must have filled it first.
KvObject *codecError(BinasciiModuleState *st, const char *message) noexcept {
    KvErr_SetString(st->error_class, message);
    return nullptr;
}

// On success data and len describe memory owned by o, so o has to outlive their use. A str is read
// straight from its own storage, where ASCII text takes one byte per character; other objects go
// through the buffer protocol. Failure returns -1 with an exception set.
int ByteArg::fromAscii(KvObject *o) noexcept {
    // Set before any check, so it records that an argument was passed, even one that is empty or
    // gets rejected.
    given = true;
    if (KvUnicode_Check(o)) {
        if (!_KvUnicode_IS_ASCII(o)) {
            KvErr_SetString(KvExc_ValueError, "string argument should contain only ASCII characters");
            return -1;
        }
        data = static_cast<const unsigned char *>(KvUnicode_DATA(o));
        len = KvUnicode_GET_LENGTH(o);
        return 0;
    }
    if (KvObject_GetBuffer(o, &view_, KvBUF_SIMPLE) < 0) {
        // Whatever made the buffer request fail, its error is replaced by a TypeError that names
        // the accepted kinds and the type received.
        KvErr_Clear();
        KvErr_Format(KvExc_TypeError, "argument should be bytes, buffer or ASCII string, not '%.100s'",
                     KV_TYPE(o)->tp_name);
        return -1;
    }
    // Set only once view_ really holds a buffer. The str path leaves it false because it acquires
    // nothing that would need releasing.
    held_ = true;
    data = static_cast<const unsigned char *>(view_.data);
    len = view_.byte_len;
    return 0;
}

// The variant for arguments that must be binary: a str exports no buffer, so it fails here, and
// the error from KvObject_GetBuffer is passed on unchanged.
int ByteArg::fromBuffer(KvObject *o) noexcept {
    given = true;
    if (KvObject_GetBuffer(o, &view_, KvBUF_SIMPLE) < 0) return -1;
    held_ = true;
    data = static_cast<const unsigned char *>(view_.data);
    len = view_.byte_len;
    return 0;
}

// Reads an optional flag: a null o, meaning the argument was absent, yields dflt. Any object is
// accepted by its truth value, and -1 is returned when evaluating that raises; *out is then left
// unwritten.
int truthArg(KvObject *o, bool dflt, bool *out) noexcept {
    if (!o) {
        *out = dflt;
        return 0;
    }
    int r = KvObject_IsTrue(o);
    if (r < 0) return -1;
    *out = r != 0;
    return 0;
}

// Reads an optional non-negative size, with 0 for an absent argument. Negative values fail in the
// conversion, and objects that offer an index are accepted as well as ints.
int sizeArg(KvObject *o, uint64_t *out) noexcept {
    *out = 0;
    if (!o) return 0;
    Kv_ssize_t need = KvLong_AsNativeBytes(o, out, 8, KV_NB_NATIVE_ENDIAN | KV_NB_UNSIGNED_OK | KV_NB_NO_NEGATIVE |
                                                          KV_NB_USE_INDEX);
    if (need < 0) return -1;
    // The conversion returns the number of bytes the value needs, and a result above 8 means the
    // stored value was cut short. 2**64 - 1 still fits because the buffer is declared unsigned;
    // 2**64 needs a ninth byte and raises OverflowError.
    if (need > 8) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large for C size_t");
        return -1;
    }
    return 0;
}

// Keeps the low 32 bits of the integer. Negative values are allowed, so -1 becomes 0xFFFFFFFF.
// There is no absent case as in sizeArg: o must not be null.
int uint32Arg(KvObject *o, uint32_t *out) noexcept {
    Kv_ssize_t need = KvLong_AsNativeBytes(o, out, 4, KV_NB_NATIVE_ENDIAN | KV_NB_UNSIGNED_OK | KV_NB_USE_INDEX);
    if (need < 0) return -1;
    // A value that is too wide only warns: 2**32 + 5 yields 5. The call fails just when the
    // warning itself is turned into an exception.
    if (need > 4 && KvErr_WarnEx(KvExc_DeprecationWarning, "integer value out of range", 1) < 0) return -1;
    return 0;
}

// A type check only; the length is checked later, in decodeTableFor, which reads the object with
// the bytes macros and so depends on this having passed. Subclasses of bytes are accepted.
int alphabetArg(const char *fname, KvObject *o) noexcept {
    if (KvBytes_Check(o)) return 0;
    _KvArg_BadArgument(fname, "argument 'alphabet'", "bytes", o);
    return -1;
}

// Returns a new reference to a 256-byte table that maps an input byte to its value, or null with
// an exception set. The cache key is the alphabet alone, so callers that use the same length must
// also agree on pad; otherwise they would get a table built for the other pad. A negative pad
// means there is none.
KvObject *decodeTableFor(BinasciiModuleState *st, KvObject *alphabet, int length, int pad) noexcept {
    if (KvBytes_GET_SIZE(alphabet) != length) {
        KvErr_Format(KvExc_ValueError, "alphabet must have length %d", length);
        return nullptr;
    }
    KvObject *table = nullptr;
    int r = KvDict_GetItemRef(st->decode_tables, alphabet, &table);
    if (r < 0) return nullptr;
    if (r > 0) {
        // Callers index the table with an arbitrary byte, so a cached entry must be exactly 256
        // bytes long. The reference obtained by the lookup passes to the caller here and is
        // dropped on the error path below.
        if (KvBytes_CheckExact(table) && KvBytes_GET_SIZE(table) == 256) return table;
        Kv_DECREF(table);
        KvErr_SetString(KvExc_RuntimeError, "Broken binascii cache");
        return nullptr;
    }
    unsigned char built[256];
    // 0xFF marks bytes outside the alphabet. It can't clash with a value or the pad mark, which
    // reach at most the alphabet's length.
    std::memset(built, 0xFF, sizeof built);
    const auto *chars = reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(alphabet));
    // When a character occurs twice, its later position wins: with 'A' at 0 and 5, built['A'] ends
    // up as 5.
    for (int i = 0; i < length; ++i) built[chars[i]] = static_cast<unsigned char>(i);
    // After the alphabet, so a pad character inside it never decodes as data.
    if (pad >= 0) built[pad] = static_cast<unsigned char>(length);
    table = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(built), sizeof built);
    if (!table) return nullptr;
    // The dictionary takes its own reference, so after success the one created above still belongs
    // to this function and is handed to the caller.
    if (KvDict_SetItem(st->decode_tables, alphabet, table) < 0) {
        Kv_DECREF(table);
        return nullptr;
    }
    return table;
}

// Tells whether c is to be skipped. Hits are remembered in a bitmap of 256 bits held in 64-bit
// words, so a frequent separator is searched for only once; misses search chars_ again.
bool IgnoreSet::contains(unsigned char c) noexcept {
    // The upper two bits of c pick the word and the lower six the bit: 'a' is 97, which is word 1,
    // bit 33.
    uint64_t bit = uint64_t{1} << (c & 63);
    if (found_[c >> 6] & bit) return true;
    // The test for an empty set comes first, so memchr is not called on a pointer that may be
    // null.
    if (n_ == 0 || !std::memchr(chars_, c, static_cast<size_t>(n_))) return false;
    found_[c >> 6] |= bit;
    return true;
}

// Returns the start of a writable area of bound bytes, or null on failure. The bound must cover
// the worst case, because the codecs write through the raw pointer without further checks.
unsigned char *Output::open(Kv_ssize_t bound) noexcept {
    writer_ = KvBytesWriter_Create(bound);
    return writer_ ? static_cast<unsigned char *>(KvBytesWriter_GetData(writer_)) : nullptr;
}

// Turns the first used bytes into the result object. Call it once, after a successful open.
KvObject *Output::finish(Kv_ssize_t used) noexcept {
    KvBytesWriter *w = writer_;
    // Cleared before the call because finishing consumes the writer even when it fails; a pointer
    // kept here would refer to a writer that is gone.
    writer_ = nullptr;
    return KvBytesWriter_FinishWithSize(w, used);
}

// Inserts a newline after every width bytes except at the end, and returns the new length. The
// buffer needs room for the added newlines, and width must not be 0 when used is positive, since
// it is a divisor.
Kv_ssize_t wrapLinesInPlace(unsigned char *buf, Kv_ssize_t used, uint64_t width) noexcept {
    // Besides skipping the work for a single line, this makes the cast below lossless: past this
    // point width is smaller than used.
    if (width >= static_cast<uint64_t>(used)) return used;
    auto w = static_cast<Kv_ssize_t>(width);
    // Subtracting 1 avoids a newline after a full last line: 8 bytes at width 4 give 1 break, and
    // 10 bytes give 2.
    Kv_ssize_t breaks = (used - 1) / w;
    // From the end backwards, so every line moves once within the same buffer.
    Kv_ssize_t src = used, dst = used + breaks;
    // Length of the last line, the only one that may be short. For 10 bytes at width 4 it is 2:
    // those bytes move from 8 to 10, the middle four from 4 to 5, and the first four stay, giving
    // 12 bytes in all.
    Kv_ssize_t line = used - breaks * w;
    for (;;) {
        src -= line;
        dst -= line;
        std::memmove(buf + dst, buf + src, static_cast<size_t>(line));
        if (src == 0) break;
        buf[--dst] = '\n';
        line = w;
    }
    return used + breaks;
}

namespace {

using Args = KvObject *const *;

// Defines a function-local static parser, so each wrapper has its own, carrying the name used in
// its error messages. An empty keyword marks a positional-only argument. The order of the keywords
// is the order in which the codec finds its arguments in argv.
#define KV_PARSER(var, fname, ...)                                                                   \
    static const char *const var##Keywords[] = {__VA_ARGS__, nullptr};                              \
    static _KvArg_Parser var = {nullptr, var##Keywords, fname, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr}

/// Parses into argv (absent ones null) and runs the codec on the calling module's state.
template <size_t N>
KvObject *callCodec(KvObject *module, Args args, Kv_ssize_t nargs, KvObject *kwnames, _KvArg_Parser *parser,
                    int minpos, int maxpos, KvObject *(*codec)(BinasciiModuleState *, Args)) noexcept {
    // N has to equal the number of keywords in the parser, the positional-only one included; a
    // smaller N would let the unpacking write past the array.
    KvObject *argv[N];
    if (!unpackArgs(args, nargs, kwnames, parser, minpos, maxpos, argv)) return nullptr;
    BinasciiModuleState *st = stateOf(module);
    if (!st) return nullptr;
    return codec(st, argv);
}

// Takes exactly one argument, which the method flag METH_ONEARG delivers directly, so no parser is
// needed.
KvObject *a2bUu(KvObject *module, KvObject *data) noexcept {
    BinasciiModuleState *st = stateOf(module);
    return st ? uuDecode(st, data) : nullptr;
}

KvObject *b2aUu(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "b2a_uu", "", "backtick");
    return callCodec<2>(m, a, n, kw, &parser, 1, 1, uuEncode);
}

// With both positional limits at 1, the options can be given by keyword only. The same limits
// serve the other base-N codecs and the hex decoders.
KvObject *a2bBase64(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "a2b_base64", "", "strict_mode", "padded", "alphabet", "ignorechars", "canonical");
    return callCodec<6>(m, a, n, kw, &parser, 1, 1, base64Decode);
}

KvObject *b2aBase64(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "b2a_base64", "", "padded", "wrapcol", "newline", "alphabet");
    return callCodec<5>(m, a, n, kw, &parser, 1, 1, base64Encode);
}

KvObject *b2aAscii85(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "b2a_ascii85", "", "foldspaces", "wrapcol", "pad", "adobe");
    return callCodec<5>(m, a, n, kw, &parser, 1, 1, ascii85Encode);
}

KvObject *a2bAscii85(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "a2b_ascii85", "", "foldspaces", "adobe", "ignorechars", "canonical");
    return callCodec<5>(m, a, n, kw, &parser, 1, 1, ascii85Decode);
}

KvObject *a2bBase85(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "a2b_base85", "", "alphabet", "ignorechars", "canonical");
    return callCodec<4>(m, a, n, kw, &parser, 1, 1, base85Decode);
}

KvObject *b2aBase85(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "b2a_base85", "", "pad", "wrapcol", "alphabet");
    return callCodec<4>(m, a, n, kw, &parser, 1, 1, base85Encode);
}

KvObject *a2bBase32(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "a2b_base32", "", "padded", "alphabet", "ignorechars", "canonical");
    return callCodec<5>(m, a, n, kw, &parser, 1, 1, base32Decode);
}

KvObject *b2aBase32(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "b2a_base32", "", "padded", "wrapcol", "alphabet");
    return callCodec<4>(m, a, n, kw, &parser, 1, 1, base32Encode);
}

// Shares hexDecode with unhexlify. They are separate wrappers so that errors carry the name the
// caller used; a change to the arguments of one has to be repeated in the other.
KvObject *a2bHex(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "a2b_hex", "", "ignorechars");
    return callCodec<2>(m, a, n, kw, &parser, 1, 1, hexDecode);
}

KvObject *unhexlify(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "unhexlify", "", "ignorechars");
    return callCodec<2>(m, a, n, kw, &parser, 1, 1, hexDecode);
}

// The upper limit of 3 lets sep and bytes_per_sep be passed by position too, and the non-empty
// first keyword lets data be named. The hexlify wrapper must stay in step.
KvObject *b2aHex(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "b2a_hex", "data", "sep", "bytes_per_sep");
    return callCodec<3>(m, a, n, kw, &parser, 1, 3, hexEncode);
}

KvObject *hexlify(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "hexlify", "data", "sep", "bytes_per_sep");
    return callCodec<3>(m, a, n, kw, &parser, 1, 3, hexEncode);
}

// The checksum functions use no module state and take positional arguments only, so they bypass
// callCodec and its parser.
KvObject *crcHqxFunction(KvObject *, Args a, Kv_ssize_t n) noexcept {
    if (!_KvArg_CheckPositional("crc_hqx", n, 2, 2)) return nullptr;
    return crcHqx(a);
}

// The starting value is optional, and unlike callCodec this path does not fill absent slots with
// null. The count is passed along because a[1] exists only when n is 2.
KvObject *crc32Function(KvObject *, Args a, Kv_ssize_t n) noexcept {
    if (!_KvArg_CheckPositional("crc32", n, 1, 2)) return nullptr;
    return crc32(a, n);
}

// The limit of 2 makes header usable by position while strip_ws stays keyword-only, matching the
// star in the signature text below.
KvObject *a2bQp(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "a2b_qp", "data", "header", "strip_ws");
    return callCodec<3>(m, a, n, kw, &parser, 1, 2, qpDecode);
}

KvObject *b2aQp(KvObject *m, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    KV_PARSER(parser, "b2a_qp", "data", "quotetabs", "istext", "header");
    return callCodec<4>(m, a, n, kw, &parser, 1, 4, qpEncode);
}

#undef KV_PARSER

// Functions with these flags receive an argument array, its count and a tuple of keyword names,
// the parameter list the keyword wrappers above share.
constexpr int kVectorKeywords = METH_VECTOR | METH_KWARGS;

// The text before the "--" line in each docstring is the signature shown to users. It is not
// derived from the parsers, so names, defaults and the star must be kept in agreement with
// KV_PARSER and the positional limits by hand. The null entry ends the table.
KvMethodEntry moduleMethods[] = {
    {"a2b_uu", KV_CFUNC(a2bUu), METH_ONEARG, "a2b_uu($module, data, /)\n--\n\nDecode a line of uuencoded data."},
    {"b2a_uu", KV_CFUNC(b2aUu), kVectorKeywords,
     "b2a_uu($module, data, /, *, backtick=False)\n--\n\nUuencode line of data."},
    {"a2b_base64", KV_CFUNC(a2bBase64), kVectorKeywords,
     "a2b_base64($module, data, /, *, strict_mode=<unrepresentable>, padded=True,\n"
     "           alphabet=BASE64_ALPHABET, ignorechars=<unrepresentable>,\n"
     "           canonical=False)\n--\n\n"
     "Decode a line of base64 data.\n\n"
     "  strict_mode\n    When set, the input must be strictly base64; by default it is strict exactly\n"
     "    when ignorechars is given.\n"
     "  padded\n    When set, a final partial group must be completed with \"=\" pads.\n"
     "  alphabet\n    The 64 bytes of the alphabet.\n"
     "  ignorechars\n    Bytes that strict decoding skips.\n"
     "  canonical\n    When set, the unused bits of the last group must be zero."},
    {"b2a_base64", KV_CFUNC(b2aBase64), kVectorKeywords,
     "b2a_base64($module, data, /, *, padded=True, wrapcol=0, newline=True,\n"
     "           alphabet=BASE64_ALPHABET)\n--\n\n"
     "Base64-code line of data.\n\n"
     "  wrapcol\n    The line width (rounded down to a multiple of 4); 0 for one line.\n"
     "  newline\n    Append a newline."},
    {"b2a_ascii85", KV_CFUNC(b2aAscii85), kVectorKeywords,
     "b2a_ascii85($module, data, /, *, foldspaces=False, wrapcol=0, pad=False,\n"
     "            adobe=False)\n--\n\n"
     "Ascii85-encode data.\n\n"
     "  foldspaces\n    Write \"y\" for four spaces.\n"
     "  wrapcol\n    The line width; 0 for one line.\n"
     "  pad\n    Write a full group for a partial final one.\n"
     "  adobe\n    Wrap the result in \"<~\" and \"~>\"."},
    {"a2b_ascii85", KV_CFUNC(a2bAscii85), kVectorKeywords,
     "a2b_ascii85($module, data, /, *, foldspaces=False, adobe=False,\n"
     "            ignorechars=b'', canonical=False)\n--\n\n"
     "Decode Ascii85 data.\n\n"
     "  foldspaces\n    Accept \"y\" for four spaces.\n"
     "  adobe\n    Require the closing \"~>\" and accept an opening \"<~\".\n"
     "  ignorechars\n    Bytes to skip.\n"
     "  canonical\n    Refuse input the encoder would not have written."},
    {"a2b_base85", KV_CFUNC(a2bBase85), kVectorKeywords,
     "a2b_base85($module, data, /, *, alphabet=BASE85_ALPHABET, ignorechars=b'',\n"
     "           canonical=False)\n--\n\nDecode a line of Base85 data."},
    {"b2a_base85", KV_CFUNC(b2aBase85), kVectorKeywords,
     "b2a_base85($module, data, /, *, pad=False, wrapcol=0,\n"
     "           alphabet=BASE85_ALPHABET)\n--\n\nBase85-code line of data."},
    {"a2b_base32", KV_CFUNC(a2bBase32), kVectorKeywords,
     "a2b_base32($module, data, /, *, padded=True, alphabet=BASE32_ALPHABET,\n"
     "           ignorechars=b'', canonical=False)\n--\n\nDecode a line of base32 data."},
    {"b2a_base32", KV_CFUNC(b2aBase32), kVectorKeywords,
     "b2a_base32($module, data, /, *, padded=True, wrapcol=0,\n"
     "           alphabet=BASE32_ALPHABET)\n--\n\nBase32-code line of data."},
    {"a2b_hex", KV_CFUNC(a2bHex), kVectorKeywords,
     "a2b_hex($module, hexstr, /, *, ignorechars=b'')\n--\n\n"
     "Binary data of hexadecimal representation.\n\n"
     "hexstr must contain an even number of hex digits (upper or lower case).\n"
     "This function is also available as \"unhexlify()\"."},
    {"b2a_hex", KV_CFUNC(b2aHex), kVectorKeywords,
     "b2a_hex($module, /, data, sep=<unrepresentable>, bytes_per_sep=1)\n--\n\n"
     "Hexadecimal representation of binary data.\n\n"
     "  sep\n    An optional single character or byte to separate hex bytes.\n"
     "  bytes_per_sep\n    How many bytes between separators.  Positive values count from the\n"
     "    right, negative values count from the left.\n\n"
     "The return value is a bytes object.  This function is also\n"
     "available as \"hexlify()\"."},
    {"hexlify", KV_CFUNC(hexlify), kVectorKeywords,
     "hexlify($module, /, data, sep=<unrepresentable>, bytes_per_sep=1)\n--\n\n"
     "Hexadecimal representation of binary data.\n\n"
     "  sep\n    An optional single character or byte to separate hex bytes.\n"
     "  bytes_per_sep\n    How many bytes between separators.  Positive values count from the\n"
     "    right, negative values count from the left.\n\n"
     "The return value is a bytes object.  This function is also\n"
     "available as \"b2a_hex()\"."},
    {"unhexlify", KV_CFUNC(unhexlify), kVectorKeywords,
     "unhexlify($module, hexstr, /, *, ignorechars=b'')\n--\n\n"
     "Binary data of hexadecimal representation.\n\n"
     "hexstr must contain an even number of hex digits (upper or lower case)."},
    {"crc_hqx", KV_CFUNC(crcHqxFunction), METH_VECTOR,
     "crc_hqx($module, data, crc, /)\n--\n\nCompute CRC-CCITT incrementally."},
    {"crc32", KV_CFUNC(crc32Function), METH_VECTOR,
     "crc32($module, data, crc=0, /)\n--\n\nCompute CRC-32 incrementally."},
    {"a2b_qp", KV_CFUNC(a2bQp), kVectorKeywords,
     "a2b_qp($module, /, data, header=False, *, strip_ws=False)\n--\n\n"
     "Decode a string of qp-encoded data.\n\n"
     "  strip_ws\n    Remove spaces and tabs at the ends of lines first."},
    {"b2a_qp", KV_CFUNC(b2aQp), kVectorKeywords,
     "b2a_qp($module, /, data, quotetabs=False, istext=True, header=False)\n--\n\n"
     "Encode a string using quoted-printable encoding.\n\n"
     "On encoding, when istext is set, newlines are not encoded, and white\n"
     "space at end of lines is.  When istext is not set, \\r and \\n (CR/LF)\n"
     "are both encoded.  When quotetabs is set, space and tabs are encoded."},
    {nullptr, nullptr, 0, nullptr},
};

// One module constant: its name, its characters in order of value, and their number without the
// terminating zero.
struct Alphabet {
    const char *name;
    const char *chars;
    Kv_ssize_t length;
};

// The uu, BinHex, Base85 and Ascii85 alphabets are built from their character ranges.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from kBase64 only in the characters for 62 and 63.
constexpr char kUrlsafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The characters stand in ascending ASCII order, unlike in kBase64, so the same letter has a
// different value: 'A' is 12 here and 0 there.
constexpr char kCrypt[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Value v is the character 0x20 + v, the same mapping that uuEncode computes.
constexpr char kUu[] = " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
constexpr char kBinhex[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
constexpr char kBase85[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";
constexpr char kAscii85[] = "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstu";
// Lower case precedes upper case here, the reverse of kBase85, so text in one alphabet does not
// decode properly with the other.
constexpr char kZ85[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase32Hex[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

// The literals that are hard to count by eye are checked at compile time; the subtracted 1 is the
// terminating zero.
static_assert(sizeof kBinhex - 1 == 64 && sizeof kUu - 1 == 64 && sizeof kBase85 - 1 == 85 &&
              sizeof kAscii85 - 1 == 85 && sizeof kZ85 - 1 == 85);

// The lengths are written out and must match the strings, since moduleExec copies exactly that
// many characters.
constexpr Alphabet kAlphabets[] = {
    {"BASE64_ALPHABET", kBase64, 64},   {"URLSAFE_BASE64_ALPHABET", kUrlsafe, 64},
    {"CRYPT_ALPHABET", kCrypt, 64},     {"UU_ALPHABET", kUu, 64},
    {"BINHEX_ALPHABET", kBinhex, 64},   {"BASE85_ALPHABET", kBase85, 85},
    {"ASCII85_ALPHABET", kAscii85, 85}, {"Z85_ALPHABET", kZ85, 85},
    {"BASE32_ALPHABET", kBase32, 32},   {"BASE32HEX_ALPHABET", kBase32Hex, 32},
};

// Fills the state of a newly created module. On failure it returns -1 and leaves the remaining
// fields unset; stateRelease copes with such a partly filled state.
int moduleExec(KvObject *module) noexcept {
    BinasciiModuleState *st = stateOf(module);
    if (!st) return -1;
    st->error_class = KvErr_NewException("binascii.Error", KvExc_ValueError, nullptr);
    // Adding to the module takes a separate reference, so the one in the state stays valid even if
    // a program deletes or replaces the module's Error attribute.
    if (!st->error_class || KvModule_AddObjectRef(module, "Error", st->error_class) < 0) return -1;
    st->incomplete_class = KvErr_NewException("binascii.Incomplete", nullptr, nullptr);
    if (!st->incomplete_class || KvModule_AddObjectRef(module, "Incomplete", st->incomplete_class) < 0) return -1;
    for (const Alphabet &a : kAlphabets) {
        KvObject *value = KvBytes_FromStringAndSize(a.chars, a.length);
        int r = KvModule_AddObjectRef(module, a.name, value);
        // Drops the local reference, leaving the module as the owner; the state keeps no pointer
        // to the alphabets.
        Kv_XDECREF(value);
        if (r < 0) return -1;
    }
    st->decode_tables = KvDict_New();
    return st->decode_tables ? 0 : -1;
}

// Reports to the garbage collector each object the state owns. A new object field must be added
// here and in stateRelease. Kv_VISIT uses the parameters visit and arg by name, so they can't be
// renamed.
int stateVisit(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<BinasciiModuleState *>(KvModule_GetState_DuringGC(module));
    if (st) {
        Kv_VISIT(st->error_class);
        Kv_VISIT(st->incomplete_class);
        Kv_VISIT(st->decode_tables);
    }
    return 0;
}

// Kv_CLEAR sets each field to null and skips null ones, so this may run on a partly filled state
// and again from stateDispose.
int stateRelease(KvObject *module) noexcept {
    if (BinasciiModuleState *st = stateOf(module)) {
        Kv_CLEAR(st->error_class);
        Kv_CLEAR(st->incomplete_class);
        Kv_CLEAR(st->decode_tables);
    }
    return 0;
}

void stateDispose(void *module) noexcept { stateRelease(static_cast<KvObject *>(module)); }

KvABIInfo binasciiAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// The exec slot runs for each module object, and the classes and the cache live in that module's
// state, so interpreters do not share them.
KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &binasciiAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// Declaring the size makes the runtime allocate one zeroed state per module. The last three
// entries are positional: traverse, clear, free.
KvModuleDef binasciiModuleDef = {KvModuleDef_HEAD_INIT,
                                 "binascii",
                                 "Conversion between binary data and ASCII",
                                 sizeof(BinasciiModuleState),
                                 moduleMethods,
                                 moduleSlots,
                                 stateVisit,
                                 stateRelease,
                                 stateDispose};

}  // namespace
}  // namespace kv::binascii

// Returns the definition rather than a finished module; the import machinery then creates the
// module and runs moduleExec. The symbol needs C linkage and this exact name to be found.
extern "C" KV_EXPORT KvObject *KvInit_binascii(void) noexcept { return KvModuleDef_Init(&kv::binascii::binasciiModuleDef); }
