// Modules/_apiprobe/getargs.cpp: the argument-parsing area of _apiprobe. Each one-unit probe parses
// its arguments with a single format unit and hands back exactly what the parser stored, so tests
// see conversions, ranges and errors of the parser one unit at a time.
#include "apiprobe.h"

#include <cstring>

namespace {

// Shared body of the one-unit probes. T must be exactly the C type that the format unit writes,
// because the parser receives only the address of value and cannot check its size. The convert
// callable runs only after a successful parse and returns the reference handed to the caller; a
// failed parse returns null with the parser's exception left in place.
template <typename T, typename Convert>
KvObject *oneUnit(KvObject *args, const char *format, Convert convert) noexcept {
    T value{};
    if (!KvArg_ParseTuple(args, format, &value)) return nullptr;
    return convert(value);
}

// Generates one probe per unit. The expression sees the parsed value under the name v, so each
// line below has to use that name. The lambda captures nothing, and the macro is undefined again
// after the last probe.
#define APIPROBE_UNIT(name, fmt, T, expr)                                                     \
    KvObject *name(KvObject *, KvObject *args) noexcept {                                     \
        return oneUnit<T>(args, fmt, [](T v) noexcept -> KvObject * { return expr; });        \
    }

// The unit string and the C type are chosen separately: b and B both store an unsigned char, so
// any difference in their results comes from the parser and not from the probe. The S, Y and U
// probes take a new reference, since the stored pointer is borrowed from the argument tuple. The c
// probe casts to unsigned char, so byte 0xFF comes back as 255 even where char is signed. Only z
// has a branch for a null pointer, which becomes None.
APIPROBE_UNIT(getargs_b, "b", unsigned char, KvLong_FromUnsignedLong(v))
APIPROBE_UNIT(getargs_B, "B", unsigned char, KvLong_FromUnsignedLong(v))
APIPROBE_UNIT(getargs_h, "h", short, KvLong_FromLong(v))
APIPROBE_UNIT(getargs_H, "H", unsigned short, KvLong_FromUnsignedLong(v))
APIPROBE_UNIT(getargs_I, "I", uint32_t, KvLong_FromUnsignedLong(v))
APIPROBE_UNIT(getargs_k, "k", Kv_ulong, KvLong_FromUnsignedLong(v))
APIPROBE_UNIT(getargs_i, "i", int32_t, KvLong_FromLong(v))
APIPROBE_UNIT(getargs_l, "l", Kv_long, KvLong_FromLong(v))
APIPROBE_UNIT(getargs_n, "n", Kv_ssize_t, KvLong_FromSsize_t(v))
APIPROBE_UNIT(getargs_p, "p", int32_t, KvLong_FromLong(v))
APIPROBE_UNIT(getargs_L, "L", long long, KvLong_FromLongLong(v))
APIPROBE_UNIT(getargs_K, "K", unsigned long long, KvLong_FromUnsignedLongLong(v))
APIPROBE_UNIT(getargs_f, "f", float, KvFloat_FromDouble(static_cast<double>(v)))
APIPROBE_UNIT(getargs_d, "d", double, KvFloat_FromDouble(v))
APIPROBE_UNIT(getargs_D, "D", KvComplexValue, KvComplex_FromCComplex(v))
APIPROBE_UNIT(getargs_S, "S", KvObject *, Kv_NewRef(v))
APIPROBE_UNIT(getargs_Y, "Y", KvObject *, Kv_NewRef(v))
APIPROBE_UNIT(getargs_U, "U", KvObject *, Kv_NewRef(v))
APIPROBE_UNIT(getargs_c, "c", char, KvLong_FromLong(static_cast<unsigned char>(v)))
APIPROBE_UNIT(getargs_C, "C", int32_t, KvLong_FromLong(v))
APIPROBE_UNIT(getargs_s, "s", const char *, KvBytes_FromString(v))
APIPROBE_UNIT(getargs_z, "z", const char *, v ? KvBytes_FromString(v) : Kv_NewRef(Kv_None))
APIPROBE_UNIT(getargs_y, "y", const char *, KvBytes_FromString(v))
#undef APIPROBE_UNIT

KvObject *bufferBytes(KvObject *args, const char *format) noexcept {
    // The view stays uninitialised until the parser fills it, so it may be read or released only
    // after a successful parse.
    KvBufferView view;
    if (!KvArg_ParseTuple(args, format, &view)) return nullptr;
    // The bytes are copied while the view is still held, because the memory belongs to the
    // exporter. A null data pointer is reported as None, which keeps it distinct from an empty
    // buffer.
    KvObject *result = view.data ? KvBytes_FromStringAndSize(static_cast<const char *>(view.data), view.byte_len)
                                 : Kv_NewRef(Kv_None);
    // Releasing comes after the copy and also happens when the copy failed and result is null, so
    // the exporter is given back on both outcomes.
    KvBuffer_Release(&view);
    return result;
}

// The three star probes differ only in their format; z* is the variant meant to reach the None
// branch of the helper.
KvObject *getargs_s_star(KvObject *, KvObject *args) noexcept { return bufferBytes(args, "s*"); }
KvObject *getargs_z_star(KvObject *, KvObject *args) noexcept { return bufferBytes(args, "z*"); }
KvObject *getargs_y_star(KvObject *, KvObject *args) noexcept { return bufferBytes(args, "y*"); }

// Handles the units that store a pointer and a length. Two outputs are written for one argument,
// in that order, and the length must be a Kv_ssize_t.
KvObject *hashBytes(KvObject *args, const char *format) noexcept {
    const char *str;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, format, &str, &size)) return nullptr;
    // The explicit length keeps embedded zero bytes: for the three bytes a, 0, b the size is 3 and
    // all three are copied, where the plain s probe builds its result from a pointer alone.
    return str ? KvBytes_FromStringAndSize(str, size) : Kv_NewRef(Kv_None);
}

KvObject *getargs_s_hash(KvObject *, KvObject *args) noexcept { return hashBytes(args, "s#"); }
KvObject *getargs_z_hash(KvObject *, KvObject *args) noexcept { return hashBytes(args, "z#"); }
KvObject *getargs_y_hash(KvObject *, KvObject *args) noexcept { return hashBytes(args, "y#"); }

// Returns the very tuple the call received, not a copy, with a new reference for the caller. A
// null pointer is shown as None.
KvObject *get_args(KvObject *, KvObject *args) noexcept { return args ? Kv_NewRef(args) : Kv_NewRef(Kv_None); }

// Ignores the positional arguments and exposes whether a keyword dictionary was passed at all:
// null becomes None, while a dictionary is returned as it is.
KvObject *get_kwargs(KvObject *, KvObject *, KvObject *kwargs) noexcept {
    return kwargs ? Kv_NewRef(kwargs) : Kv_NewRef(Kv_None);
}

// Checks a nested unit group. The parentheses consume one tuple argument but two outputs, so a
// call with 1, (2, 3) fills a, b and c and returns the flat tuple (1, 2, 3).
KvObject *getargs_tuple(KvObject *, KvObject *args) noexcept {
    int32_t a, b, c;
    if (!KvArg_ParseTuple(args, "i(ii)", &a, &b, &c)) return nullptr;
    return Kv_BuildValue("iii", a, b, c);
}

// Mixes nested groups with keywords. The five names match the five top-level units, not the ten
// integers: arg1 fills v[0] and v[1], arg2 v[2], arg3 v[3] to v[5], arg4 v[6] to v[8], and arg5
// v[9].
KvObject *getargs_keywords(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static char *names[] = {const_cast<char *>("arg1"), const_cast<char *>("arg2"), const_cast<char *>("arg3"),
                            const_cast<char *>("arg4"), const_cast<char *>("arg5"), nullptr};
    // The parser leaves the outputs of omitted optional arguments alone, so -1 in the result marks
    // a value that was not supplied. With only arg1=(1, 2) and arg2=3 the result is 1, 2, 3
    // followed by seven times -1.
    int32_t v[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "(ii)i|(i(ii))(iii)i", names, &v[0], &v[1], &v[2], &v[3],
                                     &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]))
        return nullptr;
    return Kv_BuildValue("iiiiiiiiii", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
}

KvObject *getargs_keyword_only(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static char *names[] = {const_cast<char *>("required"), const_cast<char *>("optional"),
                            const_cast<char *>("keyword_only"), nullptr};
    int32_t a = -1, b = -1, c = -1;
    // The bar starts the optional arguments and the dollar sign those accepted only by keyword, so
    // the third value cannot be given by position. Omitted ones keep -1.
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "i|i$i", names, &a, &b, &c)) return nullptr;
    return Kv_BuildValue("iii", a, b, c);
}

KvObject *getargs_positional_only_and_keywords(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static char *names[] = {const_cast<char *>(""), const_cast<char *>(""), const_cast<char *>("keyword"), nullptr};
    // The first value is required and the other two are optional. A call with 1 and keyword=3
    // leaves b untouched and returns (1, -1, 3).
    int32_t a = -1, b = -1, c = -1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "i|ii", names, &a, &b, &c)) return nullptr;
    return Kv_BuildValue("iii", a, b, c);
}

// Checks a function that accepts no arguments at all, through both parser entry points. The
// keyword parser is used only when the dictionary has entries; a null or empty one takes the
// positional path.
KvObject *getargs_empty(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static char *names[] = {nullptr};
    KV_APIPROBE_ASSERT(KvTuple_CheckExact(args));
    KV_APIPROBE_ASSERT(kwargs == NULL || KvDict_CheckExact(kwargs));
    int result;
    if (kwargs && KvDict_GET_SIZE(kwargs) > 0)
        result = KvArg_ParseTupleAndKeywords(args, kwargs, "|:getargs_empty", names);
    else
        result = KvArg_ParseTuple(args, "|:getargs_empty");
    if (!result) return nullptr;
    // The parser's own success value is returned, so a test can see what it reported.
    return KvLong_FromLong(result);
}

// Parses in two steps: the first takes the object and an optional encoding name, the second
// applies the encoding unit to that object alone. Without a second argument the encoding passed on
// is null.
KvObject *encodedText(KvObject *args, const char *format) noexcept {
    KvObject *arg;
    const char *encoding = nullptr;
    char *str = nullptr;
    if (!KvArg_ParseTuple(args, "O|s", &arg, &encoding)) return nullptr;
    if (!KvArg_Parse(arg, format, encoding, &str)) return nullptr;
    // The parser allocated str for this call, so it is copied into a bytes object and then freed,
    // whether or not the copy succeeded.
    KvObject *result = KvBytes_FromString(str);
    KvMem_Free(str);
    return result;
}

KvObject *getargs_es(KvObject *, KvObject *args) noexcept { return encodedText(args, "es"); }
KvObject *getargs_et(KvObject *, KvObject *args) noexcept { return encodedText(args, "et"); }

// Covers both ways of using the es# and et# units. Without a bytearray str starts as null and the
// parser allocates the text; with one, the parser writes into the caller's storage and size tells
// it the room available.
KvObject *encodedTextHash(KvObject *args, const char *format) noexcept {
    KvObject *arg, *buffer = nullptr;
    const char *encoding = nullptr;
    if (!KvArg_ParseTuple(args, "O|sY", &arg, &encoding, &buffer)) return nullptr;
    char *str = nullptr;
    Kv_ssize_t size = 0;
    // Both values must be set before the second parse, since the parser reads them as well as
    // writing them. On return size holds the length of the encoded text, which is what gets
    // copied.
    if (buffer) {
        str = KvByteArray_AS_STRING(buffer);
        size = KvByteArray_GET_SIZE(buffer);
    }
    if (!KvArg_Parse(arg, format, encoding, &str, &size)) return nullptr;
    KvObject *result = KvBytes_FromStringAndSize(str, size);
    // Only text the parser allocated is freed. With a bytearray str points into that object, and
    // freeing it would corrupt the heap.
    if (!buffer) KvMem_Free(str);
    return result;
}

KvObject *getargs_es_hash(KvObject *, KvObject *args) noexcept { return encodedTextHash(args, "es#"); }
KvObject *getargs_et_hash(KvObject *, KvObject *args) noexcept { return encodedTextHash(args, "et#"); }

// Writes through the view into the caller's object, then returns a copy of what it holds. The five
// bytes abcde become [bcd], as indexes 0 and 4 are overwritten. Views shorter than two bytes are
// left unchanged, because the two brackets need separate positions. The caller still has to
// release the view.
KvObject *bracketBuffer(KvBufferView *view) noexcept {
    if (view->byte_len >= 2) {
        auto *data = static_cast<char *>(view->data);
        data[0] = '[';
        data[view->byte_len - 1] = ']';
    }
    return KvBytes_FromStringAndSize(static_cast<const char *>(view->data), view->byte_len);
}

KvObject *getargs_w_star(KvObject *, KvObject *args) noexcept {
    KvBufferView view;
    if (!KvArg_ParseTuple(args, "w*:getargs_w_star", &view)) return nullptr;
    KvObject *result = bracketBuffer(&view);
    KvBuffer_Release(&view);
    return result;
}

KvObject *getargs_w_star_opt(KvObject *, KvObject *args) noexcept {
    KvBufferView view, second;
    second.obj = nullptr;
    int32_t flag = 1;
    // The second argument is optional and the parser leaves its view alone when it is omitted.
    // Zeroing before the parse makes second.obj null in that case, which is the test that decides
    // on the release below.
    std::memset(&second, 0, sizeof second);
    if (!KvArg_ParseTuple(args, "w*|w*i:getargs_w_star", &view, &second, &flag)) return nullptr;
    KvObject *result = bracketBuffer(&view);
    KvBuffer_Release(&view);
    // The second buffer is parsed only to exercise the unit, but it is held all the same and
    // must be given back, or its exporter stays locked.
    if (second.obj) KvBuffer_Release(&second);
    return result;
}

// Expects SystemError for each format with a w unit that lacks its star. The only positional
// argument fills a, and the one keyword belongs to the last unit, so the argument for w is never
// supplied: the parser must reject the unit even while passing over it.
KvObject *test_w_code_invalid(KvObject *, KvObject *) noexcept {
    static char *names[] = {const_cast<char *>("a"), const_cast<char *>("b"), const_cast<char *>("c"),
                            const_cast<char *>("d"), nullptr};
    static const char *const threeOutputs[] = {"O|w#$O", "O|w$O", "O|w#O", "O|wO"};
    static const char *const fourOutputs[] = {"O|w#O$O", "O|wO$O", "O|Ow#O", "O|OwO", "O|Ow#$O", "O|Ow$O"};
    // One scratch area serves for all outputs, as their contents are never read.
    char scratch[64];
    KvObject *args = Kv_BuildValue("(O)", Kv_None);
    if (!args) return nullptr;
    KvObject *kwargs = KvDict_New();
    if (!kwargs || KvDict_SetItemString(kwargs, "c", Kv_None) < 0) {
        Kv_DECREF(args);
        Kv_XDECREF(kwargs);
        return nullptr;
    }
    // Returns 0 only when the parse failed with SystemError, which it clears so that the next
    // format starts without a pending exception. Otherwise it returns -1 with an exception set: an
    // AssertionError if the format was accepted, or the unexpected exception itself.
    auto check = [&](const char *format, int outputs) noexcept -> int {
        int ok = outputs == 3 ? KvArg_ParseTupleAndKeywords(args, kwargs, format, names, scratch, scratch, scratch)
                              : KvArg_ParseTupleAndKeywords(args, kwargs, format, names, scratch, scratch, scratch,
                                                            scratch);
        if (ok) {
            KvErr_Format(KvExc_AssertionError, "test_w_code_invalid_suffix: %s", format);
            return -1;
        }
        if (!KvErr_ExceptionMatches(KvExc_SystemError)) return -1;
        KvErr_Clear();
        return 0;
    };
    int failed = 0;
    for (const char *format : threeOutputs)
        if ((failed = check(format, 3)) < 0) break;
    // The four-output formats end at d, so the keyword moves from c to d. That leaves both b and c
    // unsupplied, and w stands at one of these two positions in each of those formats.
    if (!failed && (KvDict_DelItemString(kwargs, "c") < 0 || KvDict_SetItemString(kwargs, "d", Kv_None) < 0))
        failed = -1;
    if (!failed)
        for (const char *format : fourOutputs)
            if ((failed = check(format, 4)) < 0) break;
    // Both objects are released on success and failure alike; a pending exception stays set and is
    // reported by the null return.
    Kv_DECREF(args);
    Kv_DECREF(kwargs);
    if (failed) return nullptr;
    Kv_RETURN_NONE;
}

/// What the parser will do with the eight output areas for a format. A converter or a type
/// ("O&", "O!") would be read out of a zero-filled area and called or trusted, and a format with
/// more outputs than areas would make the parser write past them; both are refused before the
/// parser runs. Areas that will hold a buffer view or an encoded text the parser allocated are
/// noted, so that the probe gives them back once it has read the objects.
struct AreaPlan {
    bool buffer[8] = {};
    bool encoded[8] = {};
};

// Walks the format as the parser would and counts output areas. For s*es, the s takes area 0 and
// the star marks it as a buffer, e takes area 1 for the encoding name, and the last s marks area 2
// as encoded text, giving three areas. Returns false with ValueError set when the format is
// refused.
bool planAreas(const char *format, AreaPlan &plan) noexcept {
    int area = 0;
    bool encodedNext = false;
    // A colon or semicolon ends the units; the text after it is a function name or an error
    // message and takes no areas.
    for (const char *f = format; *f && *f != ':' && *f != ';'; f++) {
        char c = *f;
        if (c == '&' || c == '!') {
            KvErr_SetString(KvExc_ValueError,
                            "parse_tuple_and_keywords: units that take a converter or a type are not supported");
            return false;
        }
        if (c == '*') {
            // The letter before the star has already been counted, so its area is area - 1. The
            // bound keeps the write inside the plan, since the total is checked only after the
            // loop.
            if (area > 0 && area <= 8) plan.buffer[area - 1] = true;
            continue;
        }
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Brackets, the bar and the dollar sign take no output. A # does, because it stores a
        // length in an area of its own.
        if (!alnum && c != '#') continue;
        if (c == 'e') {
            area++;  // the encoding name comes first
            encodedNext = true;
            continue;
        }
        if (encodedNext && c != '#') {
            // Here area has not yet been advanced, so it is the index of the text pointer itself.
            // A following # then counts as one more area: es# needs three.
            if (area < 8) plan.encoded[area] = true;
            encodedNext = false;
        }
        area++;
    }
    if (area > 8) {
        KvErr_SetString(KvExc_ValueError, "parse_tuple_and_keywords: the format needs more than 8 output areas");
        return false;
    }
    return true;
}

// Each area holds the largest thing a unit stores, a buffer view.
constexpr size_t kAreaSize = sizeof(KvBufferView) > 32 ? (sizeof(KvBufferView) + 7) / 8 * 8 : 32;

// Runs the keyword parser with a format, arguments and names chosen by the test. The result is a
// tuple of the parsed objects if the format has only object units, and otherwise None, which just
// says that parsing succeeded.
KvObject *parse_tuple_and_keywords(KvObject *, KvObject *args) noexcept {
    KvObject *subArgs, *subKwargs, *subKeywords;
    const char *format;
    if (!KvArg_ParseTuple(args, "OOsO:parse_tuple_and_keywords", &subArgs, &subKwargs, &format, &subKeywords))
        return nullptr;
    // The exact type matters because the loop below reads items with the list or tuple macros,
    // which do no checking.
    if (!KvList_CheckExact(subKeywords) && !KvTuple_CheckExact(subKeywords)) {
        KvErr_SetString(KvExc_ValueError, "parse_tuple_and_keywords: sub_keywords must be either list or tuple");
        return nullptr;
    }
    alignas(KvBufferView) char buffers[8][kAreaSize];
    // Areas of omitted optional units stay zero, so they later read as null pointers.
    std::memset(buffers, 0, sizeof buffers);
    // Eight names at most plus the null that ends the list, which the initialiser provides and the
    // size check preserves.
    char *keywords[9] = {};
    Kv_ssize_t size = KvSequence_Size(subKeywords);
    if (size < 0) return nullptr;
    if (size > 8) {
        KvErr_SetString(KvExc_ValueError, "parse_tuple_and_keywords: too many keywords in sub_keywords");
        return nullptr;
    }
    // The name pointers are borrowed from the str and bytes objects in sub_keywords, so these must
    // stay alive until the parse is done.
    for (Kv_ssize_t i = 0; i < size; i++) {
        KvObject *o = KvList_CheckExact(subKeywords) ? KvList_GET_ITEM(subKeywords, i) : KvTuple_GET_ITEM(subKeywords, i);
        if (KvUnicode_Check(o)) {
            keywords[i] = const_cast<char *>(KvUnicode_AsUTF8(o));
            if (!keywords[i]) return nullptr;
        } else if (KvBytes_Check(o)) {
            keywords[i] = KvBytes_AS_STRING(o);
        } else {
            KvErr_SetString(KvExc_ValueError, "parse_tuple_and_keywords: keywords must be str or bytes");
            return nullptr;
        }
    }
    AreaPlan plan;
    if (!planAreas(format, plan)) return nullptr;
    // All eight areas are passed whatever the format needs. The parser takes as many as it has
    // units for, and the plan has already refused formats that need more.
    if (!KvArg_ParseTupleAndKeywords(subArgs, subKwargs, format, keywords, buffers[0], buffers[1], buffers[2],
                                     buffers[3], buffers[4], buffers[5], buffers[6], buffers[7]))
        return nullptr;
    // This runs before either way out below, so buffers and encoded texts are given back even when
    // the result is None.
    for (int i = 0; i < 8; i++) {
        if (plan.buffer[i]) KvBuffer_Release(reinterpret_cast<KvBufferView *>(buffers[i]));
        if (plan.encoded[i]) {
            char *text;
            // The area is raw char storage holding a pointer, so the pointer is copied out rather
            // than read through a cast.
            std::memcpy(&text, buffers[i], sizeof text);
            KvMem_Free(text);
        }
    }
    Kv_ssize_t count = 0;
    for (const char *f = format; *f; f++) {
        char c = *f;
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) continue;
        // Each of these letters takes exactly one area, so after the loop the object with index i
        // lies in area i. The first other letter or digit ends the probe with None.
        if (c == 'O' || c == 'S' || c == 'U' || c == 'Y')
            count++;
        else
            Kv_RETURN_NONE;
    }
    KvObject *result = KvTuple_New(count);
    if (!result) return nullptr;
    for (Kv_ssize_t i = 0; i < count; i++) {
        KvObject *item;
        std::memcpy(&item, buffers[i], sizeof item);
        // The tuple takes over one reference per slot, while the parser's pointer is borrowed,
        // hence the new reference. A null from an omitted optional argument becomes None.
        KvTuple_SET_ITEM(result, i, item ? Kv_NewRef(item) : Kv_NewRef(Kv_None));
    }
    return result;
}

// Checks the parser's cleanup when a later unit fails. If the first text was encoded and the
// second cannot be, the parser must free the first and set its pointer back to null.
KvObject *encoded_args_cleared(KvObject *, KvObject *args) noexcept {
    char *a = nullptr, *b = nullptr;
    if (!KvArg_ParseTuple(args, "eses", "idna", &a, "idna", &b)) {
        // A pointer left over replaces the parser's exception with AssertionError; otherwise the
        // original exception is passed on.
        if (a || b) {
            KvErr_Clear();
            KvErr_SetString(KvExc_AssertionError, "Arguments are not cleared.");
        }
        return nullptr;
    }
    // After success both texts belong to this probe.
    KvMem_Free(a);
    KvMem_Free(b);
    Kv_RETURN_NONE;
}

// The flags must agree with the signature: the functions with a third kwargs parameter need
// METH_KWARGS, and the others must not have it. The null entry ends the table.
KvMethodEntry getargsMethods[] = {
    {"get_args", KV_CFUNC(get_args), METH_ARGTUPLE, nullptr},
    {"get_kwargs", KV_CFUNC(get_kwargs), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"getargs_B", KV_CFUNC(getargs_B), METH_ARGTUPLE, nullptr},
    {"getargs_C", KV_CFUNC(getargs_C), METH_ARGTUPLE, nullptr},
    {"getargs_D", KV_CFUNC(getargs_D), METH_ARGTUPLE, nullptr},
    {"getargs_H", KV_CFUNC(getargs_H), METH_ARGTUPLE, nullptr},
    {"getargs_I", KV_CFUNC(getargs_I), METH_ARGTUPLE, nullptr},
    {"getargs_K", KV_CFUNC(getargs_K), METH_ARGTUPLE, nullptr},
    {"getargs_L", KV_CFUNC(getargs_L), METH_ARGTUPLE, nullptr},
    {"getargs_S", KV_CFUNC(getargs_S), METH_ARGTUPLE, nullptr},
    {"getargs_U", KV_CFUNC(getargs_U), METH_ARGTUPLE, nullptr},
    {"getargs_Y", KV_CFUNC(getargs_Y), METH_ARGTUPLE, nullptr},
    {"getargs_b", KV_CFUNC(getargs_b), METH_ARGTUPLE, nullptr},
    {"getargs_c", KV_CFUNC(getargs_c), METH_ARGTUPLE, nullptr},
    {"getargs_d", KV_CFUNC(getargs_d), METH_ARGTUPLE, nullptr},
    {"getargs_es", KV_CFUNC(getargs_es), METH_ARGTUPLE, nullptr},
    {"getargs_es_hash", KV_CFUNC(getargs_es_hash), METH_ARGTUPLE, nullptr},
    {"getargs_et", KV_CFUNC(getargs_et), METH_ARGTUPLE, nullptr},
    {"getargs_et_hash", KV_CFUNC(getargs_et_hash), METH_ARGTUPLE, nullptr},
    {"getargs_f", KV_CFUNC(getargs_f), METH_ARGTUPLE, nullptr},
    {"getargs_h", KV_CFUNC(getargs_h), METH_ARGTUPLE, nullptr},
    {"getargs_i", KV_CFUNC(getargs_i), METH_ARGTUPLE, nullptr},
    {"getargs_k", KV_CFUNC(getargs_k), METH_ARGTUPLE, nullptr},
    {"getargs_keyword_only", KV_CFUNC(getargs_keyword_only), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"getargs_keywords", KV_CFUNC(getargs_keywords), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"getargs_l", KV_CFUNC(getargs_l), METH_ARGTUPLE, nullptr},
    {"getargs_n", KV_CFUNC(getargs_n), METH_ARGTUPLE, nullptr},
    {"getargs_p", KV_CFUNC(getargs_p), METH_ARGTUPLE, nullptr},
    {"getargs_positional_only_and_keywords", KV_CFUNC(getargs_positional_only_and_keywords),
     METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"getargs_empty", KV_CFUNC(getargs_empty), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"getargs_s", KV_CFUNC(getargs_s), METH_ARGTUPLE, nullptr},
    {"getargs_s_hash", KV_CFUNC(getargs_s_hash), METH_ARGTUPLE, nullptr},
    {"getargs_s_star", KV_CFUNC(getargs_s_star), METH_ARGTUPLE, nullptr},
    {"getargs_tuple", KV_CFUNC(getargs_tuple), METH_ARGTUPLE, nullptr},
    {"getargs_w_star", KV_CFUNC(getargs_w_star), METH_ARGTUPLE, nullptr},
    {"getargs_w_star_opt", KV_CFUNC(getargs_w_star_opt), METH_ARGTUPLE, nullptr},
    {"getargs_y", KV_CFUNC(getargs_y), METH_ARGTUPLE, nullptr},
    {"getargs_y_hash", KV_CFUNC(getargs_y_hash), METH_ARGTUPLE, nullptr},
    {"getargs_y_star", KV_CFUNC(getargs_y_star), METH_ARGTUPLE, nullptr},
    {"getargs_z", KV_CFUNC(getargs_z), METH_ARGTUPLE, nullptr},
    {"getargs_z_hash", KV_CFUNC(getargs_z_hash), METH_ARGTUPLE, nullptr},
    {"getargs_z_star", KV_CFUNC(getargs_z_star), METH_ARGTUPLE, nullptr},
    {"parse_tuple_and_keywords", KV_CFUNC(parse_tuple_and_keywords), METH_ARGTUPLE, nullptr},
    {"test_w_code_invalid", KV_CFUNC(test_w_code_invalid), METH_ZEROARGS, nullptr},
    {"encoded_args_cleared", KV_CFUNC(encoded_args_cleared), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the table to the module and passes the result of that call straight back.
int apiprobe_init_getargs(KvObject *m) noexcept { return KvModule_AddFunctions(m, getargsMethods); }
