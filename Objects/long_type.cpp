// Objects/long_type.cpp: the int type as programs see it: construction (tp_new and the
// vectorcall fast path), text input of the constructor, the method table and the
// computed attributes.

#include <cstring>

#include "Kavrel.h"
#include "internal/format_spec.h"
#include "internal/long.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// The value as an exact int: self when exactly int, else a copy.
KvObject *exactInt(KvObject *self) noexcept {
    // An exact int is shared through a new reference, while a subclass instance goes through
    // _KvLong_Copy, so callers own the result in both cases and hand out a plain int.
    if (KvLong_CheckExact(self)) return Kv_NEWREF(self);
    return _KvLong_Copy(asLong(self));
}

// Shared by the bytes and the str parser. It returns null so that a caller can return its result
// directly, and the precision in the format keeps a very long literal from flooding the message.
KvObject *invalidLiteral(int base, KvObject *shown) noexcept {
    KvErr_Format(KvExc_ValueError, "invalid literal for int() with base %d: %.200R", base, shown);
    return nullptr;
}

// A null x or obase means the argument was not given. Without a base any number-like object is
// accepted through KvNumber_Long; with a base only str, bytes and bytearray are.
KvObject *newExact(KvObject *x, KvObject *obase) noexcept {
    if (!x) {
        // A base with nothing to parse is an error, so int(base=10) fails while int() gives 0.
        if (obase) {
            KvErr_SetString(KvExc_TypeError, "int() missing string argument");
            return nullptr;
        }
        return smallInt(0);
    }
    if (!obase) return KvNumber_Long(x);
    // An index too large for Kv_ssize_t raises OverflowError here. Since -1 is also a possible
    // value, only the pending error tells a failure apart; a genuine -1 goes on and is rejected by
    // the range check.
    Kv_ssize_t base = KvNumber_AsSsize_t(obase, KvExc_OverflowError);
    if (base == -1 && KvErr_Occurred()) return nullptr;
    // Base 0 passes because it asks for the base to be read from the literal's prefix; 1 and
    // negative bases do not. The check also makes the later casts to int lossless.
    if ((base != 0 && base < 2) || base > 36) {
        KvErr_SetString(KvExc_ValueError, "int() base must be >= 2 and <= 36, or 0");
        return nullptr;
    }
    if (KvUnicode_Check(x)) return KvLong_FromUnicodeObject(x, static_cast<int>(base));
    // Bytes and bytearray hand over their length as well, so that _KvLong_FromByteText can tell a
    // zero byte inside the data from the end of the text.
    if (KvBytes_Check(x)) {
        return _KvLong_FromByteText(KvBytes_AS_STRING(x), KvBytes_GET_SIZE(x), static_cast<int>(base));
    }
    if (KvByteArray_Check(x)) {
        return _KvLong_FromByteText(KvByteArray_AS_STRING(x), KvByteArray_GET_SIZE(x), static_cast<int>(base));
    }
    KvErr_SetString(KvExc_TypeError, "int() can't convert non-string with explicit base");
    return nullptr;
}

// Parses into a temporary plain int first, then copies tag and digits into an object allocated by
// the subclass. The temporary is released on both the failure and the success path.
KvObject *subtypeNew(KvTypeObject *type, KvObject *x, KvObject *obase) noexcept {
    KvObject *tmp = newExact(x, obase);
    if (!tmp) return nullptr;
    KvLongObject *t = asLong(tmp);
    Kv_ssize_t n = longDigitCount(t);
    // Zero has a digit count of 0 but still gets room for one digit, because the memcpy below
    // copies at least one.
    KvObject *r = type->tp_alloc(type, n > 1 ? n : 1);
    if (!r) {
        Kv_DECREF(tmp);
        return nullptr;
    }
    // longDealloc takes any object with bit 4 set for a cached int and makes it immortal, so a
    // subclass instance that kept the bit would not be freed. For the value 5 the cached tag is 12
    // (one digit, flag, positive) and the copy gets 8.
    KvLongObject *nv = asLong(r);
    // Sign and digit count, never the small-int flag.
    nv->long_value.lv_tag = t->long_value.lv_tag & ~static_cast<uint64_t>(4);
    std::memcpy(nv->long_value.ob_digit, t->long_value.ob_digit, sizeof(digit) * static_cast<size_t>(n > 1 ? n : 1));
    Kv_DECREF(tmp);
    return r;
}

// Both tp_new and the vectorcall path end here, apart from the one-argument shortcut for the exact
// type. The result is a new reference or null with the error set.
KvObject *construct(KvTypeObject *type, KvObject *x, KvObject *obase) noexcept {
    if (type != &KvLong_Type) return subtypeNew(type, x, obase);
    return newExact(x, obase);
}

KvObject *longNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    // x is positional-only, base may be named.
    static const char *const keywords[] = {"", "base", nullptr};
    // Static because the parser is passed by address on each call and has to outlive a single one.
    static _KvArg_Parser parser = {nullptr, keywords, "int", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {nullptr, nullptr};
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    KvObject *const *argv = _KvArg_UnpackKeywords(KvTuple_ITEMS(args), nargs, kwds, nullptr, &parser, 0, 2, 0, 0, buf);
    if (!argv) return nullptr;
    // Without keywords the arguments are the tuple's own items, as many as were given.
    bool named = kwds && KvDict_GET_SIZE(kwds) > 0;
    // Reading argv[1] after int("7") would run past the tuple's single item, hence the nargs
    // tests. With keywords the unpacked array has a slot for both parameters, so int("ff",
    // base=16) finds the base in argv[1] although nargs is 1.
    return construct(type, named || nargs > 0 ? argv[0] : nullptr, named || nargs > 1 ? argv[1] : nullptr);
}

// Positional calls skip building an argument tuple. kwnames is null when no keywords are passed;
// otherwise it is a tuple of names whose values follow the positional arguments in args.
KvObject *longVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    KvTypeObject *t = reinterpret_cast<KvTypeObject *>(type);
    if (kwnames) {
        // Keywords take the generic path, which ends in tp_new.
        KvObject *tuple = KvTuple_FromArray(args, nargs);
        if (!tuple) return nullptr;
        KvObject *kw = KvDict_New();
        // The value of keyword i sits at args[nargs + i]. A failed insertion clears kw, which ends
        // the loop and makes the call below yield null with the error still set.
        for (Kv_ssize_t i = 0; kw && i < KvTuple_GET_SIZE(kwnames); i++) {
            if (KvDict_SetItem(kw, KvTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) Kv_CLEAR(kw);
        }
        KvObject *r = kw ? longNew(t, tuple, kw) : nullptr;
        Kv_DECREF(tuple);
        Kv_XDECREF(kw);
        return r;
    }
    switch (nargs) {
        case 0: return construct(t, nullptr, nullptr);
        // For the exact type this is what newExact would do without a base, reached without the
        // checks in between.
        case 1: return t == &KvLong_Type ? KvNumber_Long(args[0]) : construct(t, args[0], nullptr);
        case 2: return construct(t, args[0], args[1]);
        default:
            KvErr_Format(KvExc_TypeError, "int expected at most 2 arguments, got %zd", nargs);
            return nullptr;
    }
}

// ---- methods

KvObject *longConjugate(KvObject *self, KvObject *) noexcept { return exactInt(self); }

// _KvLong_NumBits measures the magnitude, so -8 and 8 both give 4. A negative count is passed on
// as a failure.
KvObject *longBitLength(KvObject *self, KvObject *) noexcept {
    int64_t n = _KvLong_NumBits(self);
    if (n < 0) return nullptr;
    return KvLong_FromInt64(n);
}

// The digits hold the magnitude and the sign lives in the tag, so -7 gives 3 just as 7 does. Zero
// has no digits and the loop does not run.
KvObject *longBitCount(KvObject *self, KvObject *) noexcept {
    KvLongObject *v = asLong(self);
    int64_t count = 0;
    for (Kv_ssize_t i = 0; i < longDigitCount(v); i++) count += __builtin_popcount(v->long_value.ob_digit[i]);
    return KvLong_FromInt64(count);
}

// byteorder argument: 1 little, 0 big, -1 error.
int parseByteOrder(KvObject *arg, const char *fname) noexcept {
    // An omitted byteorder means big-endian, as the documented signatures of both conversions say.
    if (!arg) return 0;
    if (!KvUnicode_Check(arg)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", fname, "argument 'byteorder'",
                     "str", arg == Kv_None ? "None" : KV_TYPE(arg)->tp_name);
        return -1;
    }
    if (KvUnicode_EqualToUTF8(arg, "little")) return 1;
    if (KvUnicode_EqualToUTF8(arg, "big")) return 0;
    KvErr_SetString(KvExc_ValueError, "byteorder must be either 'little' or 'big'");
    return -1;
}

// The two conversions' arguments through the shared keyword unpacking: the first two may be
// positional, the signed flag is keyword-only; `minpos` is 1 where the first is required.
int unpackByteArgs(_KvArg_Parser *parser, int minpos, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames,
                   KvObject **first, KvObject **byteorder, KvObject **isSigned) noexcept {
    // argv may point into this local array, which is gone after the return, so the pointers are
    // copied to the out-parameters first. They are borrowed from the caller's arguments and must
    // not be released.
    KvObject *buf[3] = {nullptr, nullptr, nullptr};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, minpos, 2, 0, 0, buf);
    if (!argv) return -1;
    // Without keywords the arguments are the caller's own array, as many as were given.
    bool named = kwnames && KvTuple_GET_SIZE(kwnames) > 0;
    *first = named || nargs > 0 ? argv[0] : nullptr;
    *byteorder = named || nargs > 1 ? argv[1] : nullptr;
    *isSigned = named ? argv[2] : nullptr;
    return 0;
}

// Omitted arguments arrive as null and leave the defaults in place: one byte, big-endian,
// unsigned. The arguments are checked before the output buffer is created, so those early exits
// have nothing to clean up.
KvObject *longToBytes(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *olength = nullptr, *obyteorder = nullptr, *osigned = nullptr;
    static const char *const keywords[] = {"length", "byteorder", "signed", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "to_bytes", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    if (unpackByteArgs(&parser, 0, args, nargs, kwnames, &olength, &obyteorder, &osigned) < 0) return nullptr;
    Kv_ssize_t length = 1;
    if (olength) {
        // Any object with __index__ may serve as the length. The temporary int is released before
        // the error test, which needs only the C value and the pending exception.
        KvObject *idx = _KvNumber_Index(olength);
        if (!idx) return nullptr;
        length = KvLong_AsSsize_t(idx);
        Kv_DECREF(idx);
        if (length == -1 && KvErr_Occurred()) return nullptr;
        if (length < 0) {
            KvErr_SetString(KvExc_ValueError, "length cannot be negative");
            return nullptr;
        }
    }
    int little = parseByteOrder(obyteorder, "to_bytes");
    if (little < 0) return nullptr;
    int isSigned = 0;
    if (osigned) {
        isSigned = KvObject_IsTrue(osigned);
        if (isSigned < 0) return nullptr;
    }
    KvBytesWriter *w = KvBytesWriter_Create(length);
    if (!w) return nullptr;
    // The bytes are written straight into the writer's buffer. From here the writer must be either
    // discarded, as when the value cannot be converted, or finished, which turns it into the
    // result.
    if (_KvLong_AsByteArray(asLong(self), static_cast<unsigned char *>(KvBytesWriter_GetData(w)),
                            static_cast<size_t>(length), little, isSigned, 1) < 0) {
        KvBytesWriter_Discard(w);
        return nullptr;
    }
    return KvBytesWriter_Finish(w);
}

// A class method: type is the class it was called on, and it decides at the end whether the plain
// int is converted. The bytes argument is required, so obytes is not null after unpacking.
KvObject *longFromBytes(KvObject *type, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *obytes = nullptr, *obyteorder = nullptr, *osigned = nullptr;
    static const char *const keywords[] = {"bytes", "byteorder", "signed", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "from_bytes", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    if (unpackByteArgs(&parser, 1, args, nargs, kwnames, &obytes, &obyteorder, &osigned) < 0) return nullptr;
    int little = parseByteOrder(obyteorder, "from_bytes");
    if (little < 0) return nullptr;
    int isSigned = 0;
    if (osigned) {
        isSigned = KvObject_IsTrue(osigned);
        if (isSigned < 0) return nullptr;
    }
    KvObject *result;
    if (KvBytes_CheckExact(obytes)) {
        result = _KvLong_FromByteArray(reinterpret_cast<unsigned char *>(KvBytes_AS_STRING(obytes)),
                                       static_cast<size_t>(KvBytes_GET_SIZE(obytes)), little, isSigned);
    } else if (KV_TYPE(obytes)->tp_as_buf && KV_TYPE(obytes)->tp_as_buf->bf_getbuffer) {
        KvBufferView view;
        // The view stays held while the digits are built from its memory and is released whether
        // or not the conversion succeeded.
        if (KvObject_GetBuffer(obytes, &view, KvBUF_SIMPLE) < 0) return nullptr;
        result = _KvLong_FromByteArray(static_cast<unsigned char *>(view.data), static_cast<size_t>(view.byte_len),
                                       little, isSigned);
        KvBuffer_Release(&view);
    } else {
        // Objects without a buffer are first turned into a bytes object. That temporary owns the
        // memory being read, so it is dropped only after the conversion.
        KvObject *tmp = KvObject_Bytes(obytes);
        if (!tmp) return nullptr;
        result = _KvLong_FromByteArray(reinterpret_cast<unsigned char *>(KvBytes_AS_STRING(tmp)),
                                       static_cast<size_t>(KvBytes_GET_SIZE(tmp)), little, isSigned);
        Kv_DECREF(tmp);
    }
    if (result && type != reinterpret_cast<KvObject *>(&KvLong_Type)) {
        // A subclass is built by calling it with the plain int, which is then released. If the
        // call fails, result becomes null and is returned with the call's error.
        Kv_SETREF(result, KvObject_CallOneArg(type, result));
    }
    return result;
}

KvObject *longAsIntegerRatio(KvObject *self, KvObject *) noexcept {
    KvObject *n = exactInt(self);
    if (!n) return nullptr;
    // The tuple takes its own reference to n, so the local one is dropped afterwards. The cached 1
    // is immortal and needs no release.
    KvObject *r = KvTuple_Pack(2, n, smallInt(1));
    Kv_DECREF(n);
    return r;
}

KvObject *longRound(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (nargs > 1) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "__round__", "at most ",
                     static_cast<Kv_ssize_t>(1), "", nargs);
        return nullptr;
    }
    // An explicit None counts as no argument, and both return the value itself as an exact int.
    if (nargs == 0 || args[0] == Kv_None) return exactInt(self);
    KvObject *ndigits = _KvNumber_Index(args[0]);
    if (!ndigits) return nullptr;
    // Rounding to zero or more decimal places cannot change an integer, so only a negative ndigits
    // needs arithmetic.
    if (!longIsNegative(asLong(ndigits))) {
        Kv_DECREF(ndigits);
        return exactInt(self);
    }
    KvObject *negated = _KvLong_NegativeOf(asLong(ndigits));
    Kv_DECREF(ndigits);
    if (!negated) return nullptr;
    // Ten to a power above the value's bit length exceeds twice the value, which therefore
    // rounds to 0; computing that power for a huge ndigits would take ages.
    int overflow = 0;
    long long places = KvLong_AsLongLongAndOverflow(negated, &overflow);
    // For 1234, which has 11 bits, an ndigits of -12 gives places 12 and the result 0 at once. An
    // ndigits too large for 64 bits sets overflow and takes the same exit. A zero value has 0 bits
    // and ends here too.
    if (overflow || places > _KvLong_NumBits(self)) {
        Kv_DECREF(negated);
        return smallInt(0);
    }
    KvObject *m = longAsNumber.nb_power(smallInt(10), negated, Kv_None);
    Kv_DECREF(negated);
    if (!m) return nullptr;
    // The second item is the signed distance from the nearest multiple of m, and subtracting it
    // gives that multiple. With ndigits -2, m is 100: 1234 leaves 34 and becomes 1200, while 1278
    // leaves -22 and becomes 1300.
    KvObject *qr = _KvLong_DivmodNear(self, m);
    Kv_DECREF(m);
    if (!qr) return nullptr;
    KvObject *r = _KvLong_Difference(asLong(self), asLong(KvTuple_GET_ITEM(qr, 1)));
    Kv_DECREF(qr);
    return r;
}

KvObject *longGetNewArgs(KvObject *self, KvObject *) noexcept {
    // The copy is a plain int even for a subclass instance, so the constructor argument is not
    // another instance of that subclass. The N format passes the new reference on to the tuple.
    return Kv_BuildValue("(N)", _KvLong_Copy(asLong(self)));
}

KvObject *longSizeOf(KvObject *self, KvObject *) noexcept {
    Kv_ssize_t n = longDigitCount(asLong(self));
    // Counts at least one digit, matching the room subtypeNew asks for, so 0 and 1 report the same
    // size.
    Kv_ssize_t size = KV_TYPE(self)->tp_basicsize + KV_TYPE(self)->tp_itemsize * (n > 1 ? n : 1);
    return KvLong_FromSsize_t(size);
}

KvObject *longIsInteger(KvObject *, KvObject *) noexcept { return Kv_NEWREF(Kv_True); }

KvObject *longGetReal(KvObject *self, void *) noexcept { return exactInt(self); }
KvObject *longGetZero(KvObject *, void *) noexcept { return smallInt(0); }
KvObject *longGetOne(KvObject *, void *) noexcept { return smallInt(1); }

}  // namespace

// The flags of an entry must match the signature of its function, since KV_CFUNC hides the real
// type from the compiler. longConjugate also serves truncation, floor and ceiling, which all
// return the value as an exact int. The null entry ends the table.
KvMethodEntry longMethods[] = {
    {"conjugate", KV_CFUNC(longConjugate), METH_ZEROARGS, "Returns self, the complex conjugate of any int."},
    {"bit_length", KV_CFUNC(longBitLength), METH_ZEROARGS,
     "bit_length($self, /)\n--\n\nNumber of bits necessary to represent self in binary."},
    {"bit_count", KV_CFUNC(longBitCount), METH_ZEROARGS,
     "bit_count($self, /)\n--\n\nNumber of ones in the binary representation of the absolute value of self."},
    {"to_bytes", KV_CFUNC(longToBytes), METH_VECTOR | METH_KWARGS,
     "to_bytes($self, /, length=1, byteorder='big', *, signed=False)\n--\n\nReturn an array of bytes representing an integer."},
    {"from_bytes", KV_CFUNC(longFromBytes), METH_VECTOR | METH_KWARGS | METH_CLASS,
     "from_bytes($type, /, bytes, byteorder='big', *, signed=False)\n--\n\nReturn the integer represented by the given array of bytes."},
    {"as_integer_ratio", KV_CFUNC(longAsIntegerRatio), METH_ZEROARGS,
     "as_integer_ratio($self, /)\n--\n\nReturn a pair of integers, whose ratio is equal to the original int."},
    {"__trunc__", KV_CFUNC(longConjugate), METH_ZEROARGS, "Truncating an Integral returns itself."},
    {"__floor__", KV_CFUNC(longConjugate), METH_ZEROARGS, "Flooring an Integral returns itself."},
    {"__ceil__", KV_CFUNC(longConjugate), METH_ZEROARGS, "Ceiling of an Integral returns itself."},
    {"__round__", KV_CFUNC(longRound), METH_VECTOR,
     "__round__($self, ndigits=None, /)\n--\n\nRounding an Integral returns itself.\n\n"
     "Rounding with an ndigits argument also returns an integer."},
    {"__getnewargs__", KV_CFUNC(longGetNewArgs), METH_ZEROARGS, "__getnewargs__($self, /)\n--\n\n"},
    {"__format__", KV_CFUNC(_KvLong_FormatMethod), METH_ONEARG,
     "__format__($self, format_spec, /)\n--\n\nConvert to a string according to format_spec."},
    {"__sizeof__", KV_CFUNC(longSizeOf), METH_ZEROARGS,
     "__sizeof__($self, /)\n--\n\nReturns size in memory, in bytes."},
    {"is_integer", KV_CFUNC(longIsInteger), METH_ZEROARGS,
     "is_integer($self, /)\n--\n\nReturns True. Exists for duck type compatibility with float.is_integer."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only. An int is its own real part and numerator,
// with imaginary part 0 and denominator 1.
KvGetSetEntry longGetSet[] = {
    {"real", longGetReal, nullptr, "the real part of a complex number", nullptr},
    {"imag", longGetZero, nullptr, "the imaginary part of a complex number", nullptr},
    {"numerator", longGetReal, nullptr, "the numerator of a rational number in lowest terms", nullptr},
    {"denominator", longGetOne, nullptr, "the denominator of a rational number in lowest terms", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Gives the type object in another source file a name it can link to, since longNew itself has
// internal linkage. The vectorcall wrapper below does the same for longVectorcall.
KvObject *longTypeNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept { return longNew(type, args, kwds); }
KvObject *longTypeVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    return longVectorcall(type, args, nargsf, kwnames);
}

}  // namespace kv

using namespace kv;

extern "C" {

// The parser receives no length, so s must have a zero byte at s + len. Returns a new reference,
// or null with the error set.
KvObject *_KvLong_FromByteText(const char *s, Kv_ssize_t len, int base) noexcept {
    char *end = nullptr;
    KvObject *result = KvLong_FromString(s, &end, base);
    if (!end) return result;  // invalid base: its error stands
    // Parsing stops at a zero byte, so the three bytes "1", "2", zero would otherwise pass as 12.
    // Requiring end to equal s + len rejects them.
    if (result && end == s + len) return result;
    Kv_XDECREF(result);
    // The parser's own error gives way to one that shows the text as a bytes object, cut to 200
    // bytes.
    KvErr_Clear();
    KvObject *shown = KvBytes_FromStringAndSize(s, len < 200 ? len : 200);
    if (!shown) return nullptr;
    invalidLiteral(base, shown);
    Kv_DECREF(shown);
    return nullptr;
}

// Translates the string into ASCII for the parser shared with bytes. One character gives one byte,
// so a position in buf is also a position in the string.
KvObject *KvLong_FromUnicodeObject(KvObject *u, int base) noexcept {
    if (!u || !KvUnicode_Check(u)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    Kv_ssize_t len = KvUnicode_GET_LENGTH(u);
    // Unicode digits become ASCII digits and Unicode spaces ASCII spaces; any other
    // non-ASCII character ends the text at a '?', which no base accepts.
    char *buf = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(len) + 1));
    if (!buf) return KvErr_NoMemory();
    Kv_ssize_t n = 0;
    for (; n < len; n++) {
        Kv_UCS4 ch = KvUnicode_READ_CHAR(u, n);
        if (ch < 128) {
            buf[n] = static_cast<char>(ch);
        } else if (_KvUnicode_IsWhitespace(ch)) {
            buf[n] = ' ';
        } else {
            int d = _KvUnicode_ToDecimalDigit(ch);
            if (d < 0) {
                // The increment steps past the '?', so the terminator lands after it. It still
                // fits: n was below len, and the buffer has len + 1 bytes.
                buf[n++] = '?';
                break;
            }
            buf[n] = static_cast<char>('0' + d);
        }
    }
    buf[n] = '\0';
    char *end = nullptr;
    KvObject *result = KvLong_FromString(buf, &end, base);
    // A null end means the base was refused and that error is returned as it is. Otherwise the
    // parse must have reached the full string length, which also rejects a zero character in the
    // middle. Both tests come before the free because end points into buf.
    if (!end || (result && end == buf + len)) {
        KvMem_Free(buf);
        return result;
    }
    KvMem_Free(buf);
    Kv_XDECREF(result);
    KvErr_Clear();
    // The message shows the original string, not its ASCII translation.
    return invalidLiteral(base, u);
}

}  // extern "C"
