// Modules/_codecsmodule.cpp: the built-in module `_codecs`, the language-level face of
// the codec registry and of the str type's built-in codecs. Each function converts its
// arguments, calls one native codec or registry operation and packs the result: encoders
// answer (bytes, characters consumed), decoders (str, bytes consumed).

#include <cstring>

#include "Kavrel.h"
#include "bytes_format.h"
#include "internal/codecs.h"
#include "internal/method_args.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "unicode_codecs.h"

namespace kv {
namespace {

using Args = KvObject *const *;

// ---- argument conversion ----

const char *typeNameOf(KvObject *v) noexcept { return v == Kv_None ? "None" : KV_TYPE(v)->tp_name; }

// Sets the TypeError and returns false in every case, so a converter can write "return
// badType(...)" and a condition can end in "|| badType(...)". Functions that return an object use
// the comma form "return badType(...), nullptr" to throw the bool away.
bool badType(const char *fname, const char *label, const char *expected, KvObject *v) noexcept {
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", fname, label, expected, typeNameOf(v));
    return false;
}

// Bounds are inclusive. Callers test this before anything else, because a true answer is what
// makes it valid to read args[0] up to args[min - 1].
bool countOk(const char *fname, Kv_ssize_t nargs, Kv_ssize_t min, Kv_ssize_t max) noexcept {
    if (nargs >= min && nargs <= max) return true;
    // The message names the bound that was missed. With limits 1 and 2, zero arguments give
    // "expected at least 1 argument, got 0" and three give "expected at most 2 arguments, got 3".
    // With equal limits of 2 the qualifier is dropped: "expected 2 arguments, got 1".
    Kv_ssize_t bound = nargs < min ? min : max;
    const char *how = min == max ? "" : nargs < min ? "at least " : "at most ";
    KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", fname, how, bound,
                 bound == 1 ? "" : "s", nargs);
    return false;
}

/// "argument N" for positional-only parameters (1-based).
struct Label {
    char text[16];
    // Only one digit is written, so n has to stay within 1 to 9; the callers here go no higher
    // than 3.
    explicit Label(int n) noexcept {
        // Copies the nine characters without their terminator. The digit then goes to index 9 and
        // the closing NUL to index 10, which fits the 16-byte array.
        std::memcpy(text, "argument ", 9);
        text[9] = static_cast<char>('0' + n);
        text[10] = '\0';
    }
};

// For arguments that must be given as a str: None is refused like any other type. On success *out
// points to the UTF-8 text obtained from v, and nothing is allocated here for the caller to free.
// A null from the conversion is passed on as failure without setting a further exception.
bool strArg(const char *fname, const char *label, KvObject *v, const char **out) noexcept {
    if (!KvUnicode_Check(v)) return badType(fname, label, "str", v);
    *out = _KvUnicode_AsUTF8NoNUL(v);
    return *out != nullptr;
}

/// Absent or None means "not given" (null).
bool errorsArg(const char *fname, const char *label, KvObject *v, const char **out) noexcept {
    *out = nullptr;
    // v is null when the caller passed too few arguments, so this test must come before the type
    // check, which would read through the pointer. Both cases succeed with *out left null.
    if (!v || v == Kv_None) return true;
    if (!KvUnicode_Check(v)) return badType(fname, label, "str or None", v);
    *out = _KvUnicode_AsUTF8NoNUL(v);
    return *out != nullptr;
}

bool textArg(const char *fname, const char *label, KvObject *v) noexcept {
    return KvUnicode_Check(v) || badType(fname, label, "str", v);
}

// Accepts whatever _KvNumber_Index can turn into an integer and narrows it to a C int. *out is
// written only on success, so a caller's preset default survives when this is not called or fails.
bool intArg(KvObject *v, int *out) noexcept {
    KvObject *index = _KvNumber_Index(v);
    if (!index) return false;
    int overflow = 0;
    long long value = KvLong_AsLongLongAndOverflow(index, &overflow);
    // The temporary integer is released as soon as its value has been read, before the checks, so
    // none of the returns below has to do it.
    Kv_DECREF(index);
    // -1 is also a legal value, so it counts as failure only when an exception is pending.
    if (value == -1 && KvErr_Occurred()) return false;
    // Two ranges are tested: overflow reports a number too big for long long, and the comparisons
    // catch one that fits there but not in 32 bits. For example, 2147483647 passes, while
    // 2147483648 gives overflow 0 and is stopped by the INT32_MAX comparison.
    if (overflow || value < INT32_MIN || value > INT32_MAX) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// A null v stands for an omitted argument and yields dflt. Any object is accepted as a flag
// through its truth value, not only a bool.
bool flagArg(KvObject *v, bool dflt, bool *out) noexcept {
    if (!v) {
        *out = dflt;
        return true;
    }
    int t = KvObject_IsTrue(v);
    // A negative answer means the truth test itself raised, so the call fails with that exception
    // instead of treating it as true or false.
    if (t < 0) return false;
    *out = t != 0;
    return true;
}

/// A contiguous byte buffer taken from an argument, released on every path.
struct Data {
    // Holds a real view only while held is true; before that it is just zero-initialised and must
    // not be released.
    KvBufferView view{};
    bool held = false;
    // ptr and len describe the input whichever way it was obtained, and are meaningful only after
    // take() has returned true. ptr must not be used once this object is gone, since the
    // destructor may give the buffer back.
    const char *ptr = nullptr;
    Kv_ssize_t len = 0;
    Data() = default;
    // Copying is forbidden because two copies with held set would release the same view twice.
    Data(const Data &) = delete;
    Data &operator=(const Data &) = delete;
    ~Data() {
        if (held) KvBuffer_Release(&view);
    }
    // Fills ptr and len from v, or sets an exception and returns false. Meant to be called once
    // per object, since a second successful call would overwrite a view that still has to be
    // released.
    bool take(KvObject *v, bool allowStr) noexcept {
        if (allowStr && KvUnicode_Check(v)) {
            // A str is read as its UTF-8 form, so len counts bytes and not characters: a
            // one-character "é" gives 2. No view is taken, so held stays false and the destructor
            // has nothing to release.
            ptr = KvUnicode_AsUTF8AndSize(v, &len);
            return ptr != nullptr;
        }
        if (KvObject_GetBuffer(v, &view, KvBUF_SIMPLE) < 0) {
            // Whatever error the buffer request raised is replaced by one uniform TypeError that
            // names the argument's type. It carries no function name or argument position.
            KvErr_Clear();
            KvErr_Format(KvExc_TypeError, "a bytes-like object is required, not '%.100s'", KV_TYPE(v)->tp_name);
            return false;
        }
        // Set only after the request succeeded, so a failed take() never leads to a release.
        held = true;
        ptr = static_cast<const char *>(view.data);
        len = view.byte_len;
        return true;
    }
};

// Takes over the reference to bytes and passes a null straight on, so callers can wrap the codec
// call directly. The second item is the length of the source in characters, not the size of the
// output: encoding "é" as UTF-8 gives two bytes but reports 1.
KvObject *encoded(KvObject *bytes, KvObject *str) noexcept {
    if (!bytes) return nullptr;
    // The N code hands the reference over to the tuple, which is why there is no decref here; n
    // takes a Kv_ssize_t.
    return Kv_BuildValue("(Nn)", bytes, KvUnicode_GET_LENGTH(str));
}

// The counterpart of encoded() for byte input, with the count supplied by the caller. It does not
// look at the type of its first argument, and the byte-escape functions use it to return bytes
// objects as well.
KvObject *decoded(KvObject *text, Kv_ssize_t consumed) noexcept {
    if (!text) return nullptr;
    return Kv_BuildValue("(Nn)", text, consumed);
}

// ---- shapes shared by the per-codec functions ----

/// (str, errors=None): encoder(str, errors). `first` is the position of str among the caller's
/// parameters, so that messages still count a leading code page the wrapper has taken off.
template <class Fn>
KvObject *encodeShape(const char *fname, Args args, Kv_ssize_t nargs, Fn fn, int first = 1) noexcept {
    // Left unset until errorsArg has run, and read only after the whole chain of checks has
    // passed.
    const char *errors;
    // The order matters: the count check guards the read of args[0], and || stops at the first
    // failure so that only one exception is set. Each temporary Label lives until the end of this
    // condition, long enough for its text to be formatted into a message.
    if (!countOk(fname, nargs, 1, 2) || !textArg(fname, Label(first).text, args[0]) ||
        !errorsArg(fname, Label(first + 1).text, nargs > 1 ? args[1] : nullptr, &errors))
        return nullptr;
    // The codec's result goes straight into encoded(), which turns a null into a null return and
    // so lets the codec's own exception through.
    return encoded(fn(args[0], errors), args[0]);
}

/// (data, errors=None, final=False): decoder(data, size, errors, consumed or null); `first` as
/// for encodeShape.
template <class Fn>
KvObject *statefulShape(const char *fname, Args args, Kv_ssize_t nargs, bool allowStr, bool finalDefault,
                        Fn fn, int first = 1) noexcept {
    // errors and final stay unset until the checks below have run, and neither is read if one of
    // them fails.
    const char *errors;
    bool final;
    Data data;
    // The buffer is taken before the other arguments are checked. If a later check fails, the
    // destructor of data gives it back on the way out.
    if (!countOk(fname, nargs, 1, 3) || !data.take(args[0], allowStr) ||
        !errorsArg(fname, Label(first + 1).text, nargs > 1 ? args[1] : nullptr, &errors) ||
        !flagArg(nargs > 2 ? args[2] : nullptr, finalDefault, &final))
        return nullptr;
    // Starts as the full length, because on a final call the decoder receives null and cannot
    // report a count; the answer then says that everything was consumed.
    Kv_ssize_t consumed = data.len;
    // Kept as its own statement so that the decoder has finished writing consumed before it is
    // read. Inside a single call to decoded(), the two arguments could be evaluated in either
    // order. In a non-final call where the decoder uses 3 of 4 bytes, the caller gets 3 and can
    // offer the last byte again with the next chunk.
    KvObject *text = fn(data.ptr, data.len, errors, final ? nullptr : &consumed);
    return decoded(text, consumed);
}

/// (data, errors=None): decoder(data, size, errors), the whole input consumed.
template <class Fn>
KvObject *plainDecodeShape(const char *fname, Args args, Kv_ssize_t nargs, Fn fn) noexcept {
    // Has no final flag and no partial result: if the decoder returns an object, the count is the
    // full byte length.
    const char *errors;
    Data data;
    if (!countOk(fname, nargs, 1, 2) || !data.take(args[0], false) ||
        !errorsArg(fname, "argument 2", nargs > 1 ? args[1] : nullptr, &errors))
        return nullptr;
    return decoded(fn(data.ptr, data.len, errors), data.len);
}

/// UTF-16/32 decoders with a fixed byte order.
template <class Fn>
KvObject *orderedDecode(const char *fname, Args args, Kv_ssize_t nargs, int order, Fn fn) noexcept {
    // The two false arguments mean that a str is not accepted as data and that an omitted final
    // means more input may follow.
    return statefulShape(fname, args, nargs, false, false,
                         [&](const char *s, Kv_ssize_t n, const char *errors, Kv_ssize_t *consumed) {
                             // The decoder wants a pointer to the byte order, so it gets a local
                             // copy. Anything it writes there is dropped; exDecode is the variant
                             // that reports it.
                             int bo = order;
                             return fn(s, n, errors, &bo, consumed);
                         });
}

/// (data, errors=None, byteorder=0, final=False) -> (str, consumed, byteorder).
template <class Fn>
KvObject *exDecode(const char *fname, Args args, Kv_ssize_t nargs, Fn fn) noexcept {
    const char *errors;
    // Zero is the default when the third argument is omitted; intArg overwrites it only when the
    // argument is present and valid.
    int order = 0;
    bool final;
    Data data;
    if (!countOk(fname, nargs, 1, 4) || !data.take(args[0], false) ||
        !errorsArg(fname, "argument 2", nargs > 1 ? args[1] : nullptr, &errors) ||
        (nargs > 2 && !intArg(args[2], &order)) || !flagArg(nargs > 3 ? args[3] : nullptr, false, &final))
        return nullptr;
    Kv_ssize_t consumed = data.len;
    // order is passed in and out: the decoder starts from the caller's value and may change it.
    // The value it leaves is the third item of the result, so a caller decoding in chunks can pass
    // it back as byteorder on the next call.
    KvObject *text = fn(data.ptr, data.len, errors, &order, final ? nullptr : &consumed);
    // Checked here because the result is a three-item tuple and does not go through decoded().
    if (!text) return nullptr;
    return Kv_BuildValue("(Nni)", text, consumed, order);
}

/// (str, errors=None, byteorder=0) or a fixed order.
template <class Fn>
KvObject *orderedEncode(const char *fname, Args args, Kv_ssize_t nargs, bool takesOrder, int order, Fn fn) noexcept {
    // The order parameter doubles as the default: with takesOrder set, a third argument overwrites
    // it. Without takesOrder the upper limit drops to 2, so a byteorder passed to a fixed-order
    // function is refused by the count check.
    const char *errors;
    if (!countOk(fname, nargs, 1, takesOrder ? 3 : 2) || !textArg(fname, "argument 1", args[0]) ||
        !errorsArg(fname, "argument 2", nargs > 1 ? args[1] : nullptr, &errors) ||
        (takesOrder && nargs > 2 && !intArg(args[2], &order)))
        return nullptr;
    return encoded(fn(args[0], errors, order), args[0]);
}

/// Errors validated, then not used: the codec has a single behaviour.
template <class Fn>
KvObject *errorlessEncode(const char *fname, Args args, Kv_ssize_t nargs, Fn fn) noexcept {
    // The small adapter gives a one-argument encoder the two-argument form encodeShape calls.
    // Capturing fn by reference is enough because the lambda is used only during this call.
    return encodeShape(fname, args, nargs, [&](KvObject *s, const char *) { return fn(s); });
}

// ---- registry functions ----

KvObject *codecRegister(KvObject *, KvObject *fn) noexcept {
    // Here, as in the other registry functions, a negative status becomes a null return with the
    // exception left as the registry set it. Success answers with a new reference to None.
    if (KvCodec_Register(fn) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

KvObject *codecUnregister(KvObject *, KvObject *fn) noexcept {
    if (KvCodec_Unregister(fn) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

// Passes the name on exactly as given; any normalizing of its spelling is up to the registry call.
KvObject *codecLookup(KvObject *, KvObject *arg) noexcept {
    const char *name;
    if (!strArg("lookup", "argument", arg, &name)) return nullptr;
    return _KvCodec_SearchEncoding(name);
}

/// encode/decode(obj, encoding='utf-8', errors=<not given>).
KvObject *encodeOrDecode(Args args, Kv_ssize_t nargs, KvObject *kwnames, bool encode) noexcept {
    static const char *const keywords[] = {"obj", "encoding", "errors", nullptr};
    // The two parsers share the keyword list and differ in the function name they carry. They are
    // static, so the same parser object is used again on each call.
    static _KvArg_Parser encodeParser = {nullptr, keywords, "encode", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    static _KvArg_Parser decodeParser = {nullptr, keywords, "decode", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    const char *fname = encode ? "encode" : "decode";
    KvObject *argv[3];
    // One argument is required and three are allowed. The tests below rely on omitted optional
    // arguments being null in argv.
    if (!unpackArgs(args, nargs, kwnames, encode ? &encodeParser : &decodeParser, 1, 3, argv)) return nullptr;
    const char *encoding = "utf-8", *errors = nullptr;
    // Uses strArg, so an explicit None for encoding or errors is a TypeError here, unlike the
    // per-codec functions, where None counts as not given. An omitted errors goes on as null.
    if (argv[1] && !strArg(fname, "argument 'encoding'", argv[1], &encoding)) return nullptr;
    if (argv[2] && !strArg(fname, "argument 'errors'", argv[2], &errors)) return nullptr;
    return encode ? KvCodec_Encode(argv[0], encoding, errors) : KvCodec_Decode(argv[0], encoding, errors);
}

KvObject *codecEncode(KvObject *, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return encodeOrDecode(args, nargs, kwnames, true);
}

KvObject *codecDecode(KvObject *, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return encodeOrDecode(args, nargs, kwnames, false);
}

// Only the name is converted here; the handler object is handed to the registry as it is.
KvObject *registerError(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    const char *name;
    if (!countOk("register_error", nargs, 2, 2) || !strArg("register_error", "argument 1", args[0], &name))
        return nullptr;
    if (KvCodec_RegisterError(name, args[1]) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

// The names that unregisterError refuses to remove. The comparison is exact and case-sensitive, so
// a new built-in handler has to be added here to get the same protection.
constexpr const char *kBuiltinHandlers[] = {"strict",           "ignore",      "replace",        "xmlcharrefreplace",
                                            "backslashreplace", "namereplace", "surrogatepass", "surrogateescape"};

// Runs in three steps: convert the name, refuse a built-in one, then remove the entry from the
// registry dictionary. The built-in check comes before the dictionary is touched, so a refused
// call changes nothing.
KvObject *unregisterError(KvObject *, KvObject *arg) noexcept {
    const char *name;
    if (!strArg("_unregister_error", "argument", arg, &name)) return nullptr;
    for (const char *builtin : kBuiltinHandlers) {
        if (std::strcmp(name, builtin) == 0) {
            KvErr_Format(KvExc_ValueError, "cannot un-register built-in error handler '%s'", name);
            return nullptr;
        }
    }
    KvObject *registry = _KvCodec_ErrorRegistry();
    if (!registry) return nullptr;
    // The null third argument means the removed handler is not wanted back. The result has three
    // outcomes: negative is an error, zero means no such name and answers False, positive means it
    // was removed and answers True.
    int r = KvDict_Pop(registry, arg, nullptr);
    if (r < 0) return nullptr;
    return Kv_NewRef(r ? Kv_True : Kv_False);
}

KvObject *lookupError(KvObject *, KvObject *arg) noexcept {
    const char *name;
    if (!strArg("lookup_error", "argument", arg, &name)) return nullptr;
    return KvCodec_LookupError(name);
}

KvObject *normalizeEncoding(KvObject *, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"encoding", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "_normalize_encoding", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[1];
    if (!unpackArgs(args, nargs, kwnames, &parser, 1, 1, argv)) return nullptr;
    KvObject *v = argv[0];
    // The type is checked by hand because strArg gives no length, and the length is needed below
    // to size the output.
    if (!KvUnicode_Check(v)) return badType("_normalize_encoding", "argument 'encoding'", "str", v), nullptr;
    Kv_ssize_t len;
    const char *s = KvUnicode_AsUTF8AndSize(v, &len);
    if (!s) return nullptr;
    // The output never outgrows the input, since each '_' stands for at least one dropped byte.
    // The extra byte keeps the request above zero for an empty name; no terminator is written, as
    // the length is passed explicitly.
    char *out = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(len) + 1));
    if (!out) return KvErr_NoMemory();
    // Letters, digits and dots are kept; each inner run of anything else becomes one '_'.
    Kv_ssize_t n = 0;
    // Remembers that unwanted bytes were passed since the last kept one. The '_' is written only
    // when another kept character follows, so a trailing run leaves nothing behind.
    bool skipped = false;
    // Stops at the end or at the first NUL byte. The scan is over UTF-8 bytes, so each byte of a
    // non-ASCII letter counts as a separator.
    for (Kv_ssize_t i = 0; i < len && s[i]; ++i) {
        char c = s[i];
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
        if (!keep) {
            skipped = true;
            continue;
        }
        // The n > 0 test drops a leading run. For example, " ISO--8859 1 " becomes "ISO_8859_1":
        // the first space is skipped with n at 0, the two dashes give one '_', and the last space
        // is never followed by a kept character.
        if (skipped && n > 0) out[n++] = '_';
        skipped = false;
        out[n++] = c;
    }
    // If nothing was kept, n is 0 and the result is an empty str. The buffer is freed afterwards
    // whether or not the str could be created.
    KvObject *result = KvUnicode_FromStringAndSize(out, n);
    KvMem_Free(out);
    return result;
}

// ---- byte escapes and buffers ----

KvObject *escapeEncode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    // Checked for its type and then not used, since every byte has an escape and nothing can fail
    // to encode. Only a real bytes object is accepted, not other buffer types.
    const char *errors;
    if (!countOk("escape_encode", nargs, 1, 2)) return nullptr;
    if (!KvBytes_Check(args[0])) return badType("escape_encode", "argument 1", "bytes", args[0]), nullptr;
    if (!errorsArg("escape_encode", "argument 2", nargs > 1 ? args[1] : nullptr, &errors)) return nullptr;
    Kv_ssize_t len = KvBytes_GET_SIZE(args[0]);
    // Each input byte can grow to four characters, so this rejects a length for which 4 * len
    // would overflow. KV_SSIZE_T_MAX / 4 itself is still allowed.
    if (len >= (KV_SSIZE_T_MAX / 4) + 1) {
        KvErr_SetString(KvExc_OverflowError, "string is too large to encode");
        return nullptr;
    }
    const auto *in = reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(args[0]));
    // Reserves the worst case up front, so the loop can write through p without checking for
    // space.
    KvBytesWriter *writer = KvBytesWriter_Create(4 * len);
    if (!writer) return nullptr;
    char *p = static_cast<char *>(KvBytesWriter_GetData(writer));
    char *start = p;
    static const char hex[] = "0123456789abcdef";
    for (Kv_ssize_t i = 0; i < len; ++i) {
        unsigned char c = in[i];
        // The single quote and the backslash are escaped by a backslash before them. The double
        // quote is not special and falls through to the printable case.
        if (c == '\'' || c == '\\') {
            *p++ = '\\';
            *p++ = static_cast<char>(c);
        } else if (c == '\t' || c == '\n' || c == '\r') {
            *p++ = '\\';
            *p++ = c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
        } else if (c >= 0x20 && c < 0x7F) {
            *p++ = static_cast<char>(c);
        } else {
            *p++ = '\\';
            *p++ = 'x';
            *p++ = hex[c >> 4];
            *p++ = hex[c & 0xF];
        }
    }
    // Passes the length really written, which is usually below the reserved size. The four input
    // bytes a, newline, 0xFF and single quote reserve 16 and produce 1 + 2 + 4 + 2 = 9 characters:
    // a\n\xff\'.
    KvObject *bytes = KvBytesWriter_FinishWithSize(writer, p - start);
    if (!bytes) return nullptr;
    // Reports the input length in bytes, so encoded(), which measures a str, does not fit here.
    return Kv_BuildValue("(Nn)", bytes, len);
}

KvObject *escapeDecode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    const char *errors;
    Data data;
    if (!countOk("escape_decode", nargs, 1, 2) || !data.take(args[0], true) ||
        !errorsArg("escape_decode", "argument 2", nargs > 1 ? args[1] : nullptr, &errors))
        return nullptr;
    // The first item is a bytes object. When the argument was a str, the count is the length of
    // its UTF-8 form.
    return decoded(KvBytes_DecodeEscape(data.ptr, data.len, errors, 0, nullptr), data.len);
}

// Copies the input bytes unchanged into a new bytes object; errors is checked but has no effect. A
// str is accepted too and contributes its UTF-8 bytes.
KvObject *readbufferEncode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    const char *errors;
    Data data;
    if (!countOk("readbuffer_encode", nargs, 1, 2) || !data.take(args[0], true) ||
        !errorsArg("readbuffer_encode", "argument 2", nargs > 1 ? args[1] : nullptr, &errors))
        return nullptr;
    return decoded(KvBytes_FromStringAndSize(data.ptr, data.len), data.len);
}

// ---- per-codec functions ----

KvObject *utf8Encode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    // The codec function already has the (str, errors) form that the shape calls, so it is passed
    // without an adapter.
    return encodeShape("utf_8_encode", args, nargs, _KvUnicode_AsUTF8String);
}

KvObject *utf8Decode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    // A str is refused as data, and final defaults to false, so by default the count may be less
    // than the input length.
    return statefulShape("utf_8_decode", args, nargs, false, false, KvUnicode_DecodeUTF8Stateful);
}

KvObject *utf7Encode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    return errorlessEncode("utf_7_encode", args, nargs, _KvUnicode_EncodeUTF7Bytes);
}

KvObject *utf7Decode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    return statefulShape("utf_7_decode", args, nargs, false, false, KvUnicode_DecodeUTF7Stateful);
}

// Defines seven module functions for one code unit width. #bits builds the name used in messages
// and ##bits picks the codec function. The order argument is -1 for the little-endian forms, 1 for
// the big-endian ones and 0 for the plain ones; the plain encoder alone lets the caller override
// it. The plain decoder discards the order the codec reports, while the Ex form returns it.
#define KV_UTF_ENTRIES(bits)                                                                                         \
    KvObject *utf##bits##Encode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {                                 \
        return orderedEncode("utf_" #bits "_encode", args, nargs, true, 0, _KvUnicode_EncodeUTF##bits);              \
    }                                                                                                                \
    KvObject *utf##bits##LeEncode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {                               \
        return orderedEncode("utf_" #bits "_le_encode", args, nargs, false, -1, _KvUnicode_EncodeUTF##bits);         \
    }                                                                                                                \
    KvObject *utf##bits##BeEncode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {                               \
        return orderedEncode("utf_" #bits "_be_encode", args, nargs, false, 1, _KvUnicode_EncodeUTF##bits);          \
    }                                                                                                                \
    KvObject *utf##bits##Decode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {                                 \
        return orderedDecode("utf_" #bits "_decode", args, nargs, 0, KvUnicode_DecodeUTF##bits##Stateful);           \
    }                                                                                                                \
    KvObject *utf##bits##LeDecode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {                               \
        return orderedDecode("utf_" #bits "_le_decode", args, nargs, -1, KvUnicode_DecodeUTF##bits##Stateful);       \
    }                                                                                                                \
    KvObject *utf##bits##BeDecode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {                               \
        return orderedDecode("utf_" #bits "_be_decode", args, nargs, 1, KvUnicode_DecodeUTF##bits##Stateful);        \
    }                                                                                                                \
    KvObject *utf##bits##ExDecode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {                               \
        return exDecode("utf_" #bits "_ex_decode", args, nargs, KvUnicode_DecodeUTF##bits##Stateful);                \
    }

// These two lines create all the utf16... and utf32... functions named in the method table;
// searching for their definitions by full name finds nothing else.
KV_UTF_ENTRIES(16)
KV_UTF_ENTRIES(32)
#undef KV_UTF_ENTRIES

KvObject *unicodeEscapeEncode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    return errorlessEncode("unicode_escape_encode", args, nargs, KvUnicode_AsUnicodeEscapeString);
}

KvObject *unicodeEscapeDecode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    // The two true arguments differ from the UTF decoders: a str is accepted as data, and an
    // omitted final counts as true, so the decoder gets no place to report a partial count unless
    // the caller passes a false final.
    return statefulShape("unicode_escape_decode", args, nargs, true, true, _KvUnicode_DecodeUnicodeEscapePartial);
}

KvObject *rawUnicodeEscapeEncode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    return errorlessEncode("raw_unicode_escape_encode", args, nargs,
                           KvUnicode_AsRawUnicodeEscapeString);
}

KvObject *rawUnicodeEscapeDecode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    // Uses the same two settings as unicodeEscapeDecode, so str input and a final call are the
    // defaults here as well.
    return statefulShape("raw_unicode_escape_decode", args, nargs, true, true,
                         _KvUnicode_DecodeRawUnicodeEscapePartial);
}

KvObject *latin1Encode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    return encodeShape("latin_1_encode", args, nargs, _KvUnicode_EncodeLatin1WithErrors);
}

KvObject *latin1Decode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    // Every byte is a Latin-1 character, so the errors name is checked but never used.
    return plainDecodeShape("latin_1_decode", args, nargs,
                            [](const char *s, Kv_ssize_t n, const char *) { return KvUnicode_DecodeLatin1(s, n, nullptr); });
}

KvObject *asciiEncode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    return encodeShape("ascii_encode", args, nargs, _KvUnicode_EncodeASCIIWithErrors);
}

KvObject *asciiDecode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    return plainDecodeShape("ascii_decode", args, nargs, KvUnicode_DecodeASCII);
}

KvObject *charmapEncode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    // args[2] is read only when nargs shows that it exists, so this may come before the count
    // check. None and an omitted mapping both become null.
    KvObject *mapping = nargs > 2 && args[2] != Kv_None ? args[2] : nullptr;
    // Checked here against the real limit of 3, because the shape below knows only two parameters
    // and would report the wrong maximum.
    if (!countOk("charmap_encode", nargs, 1, 3)) return nullptr;
    // The mapping is hidden from the shape by capping the count at 2; the lambda carries it to the
    // codec instead.
    return encodeShape("charmap_encode", args, nargs > 2 ? 2 : nargs,
                       [&](KvObject *s, const char *errors) {
                           return _KvUnicode_CharmapEncodeWithErrors(s, mapping, errors);
                       });
}

KvObject *charmapDecode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    KvObject *mapping = nargs > 2 && args[2] != Kv_None ? args[2] : nullptr;
    if (!countOk("charmap_decode", nargs, 1, 3)) return nullptr;
    // Same arrangement as charmapEncode: the mapping travels in the lambda and the shape sees at
    // most data and errors.
    return plainDecodeShape("charmap_decode", args, nargs > 2 ? 2 : nargs,
                            [&](const char *s, Kv_ssize_t n, const char *errors) {
                                return KvUnicode_DecodeCharmap(s, n, mapping, errors);
                            });
}

KvObject *charmapBuild(KvObject *, KvObject *arg) noexcept {
    if (!textArg("charmap_build", "argument", arg)) return nullptr;
    return KvUnicode_BuildEncodingMap(arg);
}

// args must already start at the str. first says which position that has in the caller's own
// parameter list and affects only the error messages.
KvObject *codePageEncodeWith(const char *fname, int cp, Args args, Kv_ssize_t nargs, int first = 1) noexcept {
    return encodeShape(fname, args, nargs, [cp](KvObject *s, const char *errors) {
        return KvUnicode_EncodeCodePage(cp, s, errors);
    }, first);
}

// As for the encoder, args starts at the data. Input is stateful with final defaulting to false,
// so the reported count can be below the input length.
KvObject *codePageDecodeWith(const char *fname, int cp, Args args, Kv_ssize_t nargs, int first = 1) noexcept {
    return statefulShape(fname, args, nargs, false, false,
                         [cp](const char *s, Kv_ssize_t n, const char *errors, Kv_ssize_t *consumed) {
                             return KvUnicode_DecodeCodePageStateful(cp, s, n, errors, consumed);
                         }, first);
}

KvObject *mbcsEncode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    // The code page is fixed, so no argument is taken off and positions in messages count from 1.
    return codePageEncodeWith("mbcs_encode", 0, args, nargs);
}
KvObject *mbcsDecode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    return codePageDecodeWith("mbcs_decode", 0, args, nargs);
}
KvObject *oemEncode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    return codePageEncodeWith("oem_encode", 1, args, nargs);
}
KvObject *oemDecode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    return codePageDecodeWith("oem_decode", 1, args, nargs);
}

KvObject *codePageEncode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    int cp;
    // Counts the full argument list, code page included, so a message shows the numbers the caller
    // used. The shape's own check on nargs - 1 then cannot fail.
    if (!countOk("code_page_encode", nargs, 2, 3) || !intArg(args[0], &cp)) return nullptr;
    // Steps past the code page and passes 2 as the position of the str. For example,
    // code_page_encode(1252, 5) reports "code_page_encode() argument 2 must be str, not int".
    return codePageEncodeWith("code_page_encode", cp, args + 1, nargs - 1, 2);
}

KvObject *codePageDecode(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    int cp;
    // Two to four arguments here become one to three after the code page is removed, which is
    // exactly the range statefulShape accepts.
    if (!countOk("code_page_decode", nargs, 2, 4) || !intArg(args[0], &cp)) return nullptr;
    return codePageDecodeWith("code_page_decode", cp, args + 1, nargs - 1, 2);
}

// ---- the module ----

#define KV_SIG(name, params) name "($module, " params ")\n--\n\n"

// The flags must match each function's C++ signature: METH_ONEARG takes the module and one object,
// METH_VECTOR an array and a count, and METH_KWARGS adds the keyword names. Defaults shown in the
// signature texts are documentation only; the real ones are in the wrappers, so both must change
// together. The entry of nulls ends the table.
KvMethodEntry codecsMethods[] = {
    {"register", KV_CFUNC(codecRegister), METH_ONEARG,
     KV_SIG("register", "search_function, /") "Register a codec search function.\n\nSearch functions are called with "
                                             "one argument, the normalized encoding name, and return a CodecInfo "
                                             "object or None."},
    {"unregister", KV_CFUNC(codecUnregister), METH_ONEARG,
     KV_SIG("unregister", "search_function, /") "Unregister a codec search function and clear the registry's "
                                               "cache.\n\nIf the search function is not registered, do nothing."},
    {"lookup", KV_CFUNC(codecLookup), METH_ONEARG,
     KV_SIG("lookup", "encoding, /") "Looks up a codec tuple in the Kavrel codec registry and returns a CodecInfo "
                                    "object."},
    {"encode", KV_CFUNC(codecEncode), METH_VECTOR | METH_KWARGS,
     KV_SIG("encode", "/, obj, encoding='utf-8', errors='strict'") "Encodes obj using the codec registered for "
                                                                    "encoding.\n\nDefault encoding is 'utf-8'."},
    {"decode", KV_CFUNC(codecDecode), METH_VECTOR | METH_KWARGS,
     KV_SIG("decode", "/, obj, encoding='utf-8', errors='strict'") "Decodes obj using the codec registered for "
                                                                    "encoding.\n\nDefault encoding is 'utf-8'."},
    {"escape_encode", KV_CFUNC(escapeEncode), METH_VECTOR, KV_SIG("escape_encode", "data, errors=None, /")},
    {"escape_decode", KV_CFUNC(escapeDecode), METH_VECTOR, KV_SIG("escape_decode", "data, errors=None, /")},
    {"utf_8_encode", KV_CFUNC(utf8Encode), METH_VECTOR, KV_SIG("utf_8_encode", "str, errors=None, /")},
    {"utf_8_decode", KV_CFUNC(utf8Decode), METH_VECTOR, KV_SIG("utf_8_decode", "data, errors=None, final=False, /")},
    {"utf_7_encode", KV_CFUNC(utf7Encode), METH_VECTOR, KV_SIG("utf_7_encode", "str, errors=None, /")},
    {"utf_7_decode", KV_CFUNC(utf7Decode), METH_VECTOR, KV_SIG("utf_7_decode", "data, errors=None, final=False, /")},
    {"utf_16_encode", KV_CFUNC(utf16Encode), METH_VECTOR,
     KV_SIG("utf_16_encode", "str, errors=None, byteorder=0, /")},
    {"utf_16_le_encode", KV_CFUNC(utf16LeEncode), METH_VECTOR, KV_SIG("utf_16_le_encode", "str, errors=None, /")},
    {"utf_16_be_encode", KV_CFUNC(utf16BeEncode), METH_VECTOR, KV_SIG("utf_16_be_encode", "str, errors=None, /")},
    {"utf_16_decode", KV_CFUNC(utf16Decode), METH_VECTOR,
     KV_SIG("utf_16_decode", "data, errors=None, final=False, /")},
    {"utf_16_le_decode", KV_CFUNC(utf16LeDecode), METH_VECTOR,
     KV_SIG("utf_16_le_decode", "data, errors=None, final=False, /")},
    {"utf_16_be_decode", KV_CFUNC(utf16BeDecode), METH_VECTOR,
     KV_SIG("utf_16_be_decode", "data, errors=None, final=False, /")},
    {"utf_16_ex_decode", KV_CFUNC(utf16ExDecode), METH_VECTOR,
     KV_SIG("utf_16_ex_decode", "data, errors=None, byteorder=0, final=False,\n                 /")},
    {"utf_32_encode", KV_CFUNC(utf32Encode), METH_VECTOR,
     KV_SIG("utf_32_encode", "str, errors=None, byteorder=0, /")},
    {"utf_32_le_encode", KV_CFUNC(utf32LeEncode), METH_VECTOR, KV_SIG("utf_32_le_encode", "str, errors=None, /")},
    {"utf_32_be_encode", KV_CFUNC(utf32BeEncode), METH_VECTOR, KV_SIG("utf_32_be_encode", "str, errors=None, /")},
    {"utf_32_decode", KV_CFUNC(utf32Decode), METH_VECTOR,
     KV_SIG("utf_32_decode", "data, errors=None, final=False, /")},
    {"utf_32_le_decode", KV_CFUNC(utf32LeDecode), METH_VECTOR,
     KV_SIG("utf_32_le_decode", "data, errors=None, final=False, /")},
    {"utf_32_be_decode", KV_CFUNC(utf32BeDecode), METH_VECTOR,
     KV_SIG("utf_32_be_decode", "data, errors=None, final=False, /")},
    {"utf_32_ex_decode", KV_CFUNC(utf32ExDecode), METH_VECTOR,
     KV_SIG("utf_32_ex_decode", "data, errors=None, byteorder=0, final=False,\n                 /")},
    {"unicode_escape_encode", KV_CFUNC(unicodeEscapeEncode), METH_VECTOR,
     KV_SIG("unicode_escape_encode", "str, errors=None, /")},
    {"unicode_escape_decode", KV_CFUNC(unicodeEscapeDecode), METH_VECTOR,
     KV_SIG("unicode_escape_decode", "data, errors=None, final=True, /")},
    {"raw_unicode_escape_encode", KV_CFUNC(rawUnicodeEscapeEncode), METH_VECTOR,
     KV_SIG("raw_unicode_escape_encode", "str, errors=None, /")},
    {"raw_unicode_escape_decode", KV_CFUNC(rawUnicodeEscapeDecode), METH_VECTOR,
     KV_SIG("raw_unicode_escape_decode", "data, errors=None, final=True, /")},
    {"latin_1_encode", KV_CFUNC(latin1Encode), METH_VECTOR, KV_SIG("latin_1_encode", "str, errors=None, /")},
    {"latin_1_decode", KV_CFUNC(latin1Decode), METH_VECTOR, KV_SIG("latin_1_decode", "data, errors=None, /")},
    {"ascii_encode", KV_CFUNC(asciiEncode), METH_VECTOR, KV_SIG("ascii_encode", "str, errors=None, /")},
    {"ascii_decode", KV_CFUNC(asciiDecode), METH_VECTOR, KV_SIG("ascii_decode", "data, errors=None, /")},
    {"charmap_encode", KV_CFUNC(charmapEncode), METH_VECTOR,
     KV_SIG("charmap_encode", "str, errors=None, mapping=None, /")},
    {"charmap_decode", KV_CFUNC(charmapDecode), METH_VECTOR,
     KV_SIG("charmap_decode", "data, errors=None, mapping=None, /")},
    {"charmap_build", KV_CFUNC(charmapBuild), METH_ONEARG, KV_SIG("charmap_build", "map, /")},
    {"readbuffer_encode", KV_CFUNC(readbufferEncode), METH_VECTOR,
     KV_SIG("readbuffer_encode", "data, errors=None, /")},
    {"mbcs_encode", KV_CFUNC(mbcsEncode), METH_VECTOR, KV_SIG("mbcs_encode", "str, errors=None, /")},
    {"mbcs_decode", KV_CFUNC(mbcsDecode), METH_VECTOR, KV_SIG("mbcs_decode", "data, errors=None, final=False, /")},
    {"oem_encode", KV_CFUNC(oemEncode), METH_VECTOR, KV_SIG("oem_encode", "str, errors=None, /")},
    {"oem_decode", KV_CFUNC(oemDecode), METH_VECTOR, KV_SIG("oem_decode", "data, errors=None, final=False, /")},
    {"code_page_encode", KV_CFUNC(codePageEncode), METH_VECTOR,
     KV_SIG("code_page_encode", "code_page, str, errors=None, /")},
    {"code_page_decode", KV_CFUNC(codePageDecode), METH_VECTOR,
     KV_SIG("code_page_decode", "codepage, data, errors=None, final=False, /")},
    {"register_error", KV_CFUNC(registerError), METH_VECTOR,
     KV_SIG("register_error", "errors, handler, /") "Register the specified error handler under the name "
                                                   "errors.\n\nhandler must be a callable object that is called with "
                                                   "the exception and returns a (replacement, new position) tuple."},
    {"_unregister_error", KV_CFUNC(unregisterError), METH_ONEARG,
     KV_SIG("_unregister_error", "errors, /") "Un-register the specified error handler for the error handling "
                                             "`errors'.\n\nOnly custom handlers can be removed; the answer tells "
                                             "whether one was registered."},
    {"lookup_error", KV_CFUNC(lookupError), METH_ONEARG,
     KV_SIG("lookup_error", "name, /") "lookup_error(errors) -> handler\n\nReturn the error handler for the specified "
                                      "error handling name or raise\na LookupError, if no handler exists under this "
                                      "name."},
    {"_normalize_encoding", KV_CFUNC(normalizeEncoding), METH_VECTOR | METH_KWARGS,
     KV_SIG("_normalize_encoding", "/, encoding") "Normalize an encoding name *encoding*.\n\nUsed for "
                                                 "encodings.normalize_encoding. Does not convert to lower case."},
    {nullptr, nullptr, 0, nullptr},
};

#undef KV_SIG

// Lives at namespace scope because codecsSlots stores its address.
KvABIInfo codecsAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// Declares support for interpreters that each have their own GIL. Static data in this module is
// shared by all of them, so keep that in mind before adding any that changes at run time. The
// entry with id 0 ends the list.
KvSlotEntry codecsSlots[] = {
    {Kv_mod_abi, &codecsAbiInfo},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// Ties the module name to the method table and the slots. All three are referred to by address, so
// they need to exist as long as the module does.
KvModuleDef codecsModuleDef = {KvModuleDef_HEAD_INIT, "_codecs", nullptr, 0, codecsMethods,
                               codecsSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

// C linkage keeps the exported name unmangled so it can be found as KvInit__codecs. It sits
// outside the namespaces and reaches the definition through kv::, which works because the unnamed
// namespace belongs to this same translation unit.
extern "C" KV_EXPORT KvObject *KvInit__codecs(void) noexcept { return KvModuleDef_Init(&kv::codecsModuleDef); }
