// Objects/floatobject.cpp: the float object: life cycle with the per-interpreter free
// list, conversions to and from C doubles and text, exact comparison with ints of any
// size, repr, hash, construction and the type object.

#include "internal/floatobj.h"

#include <cerrno>
#include <cfloat>
#include <cfenv>
#include <cmath>
#include <cstring>

#include "Kavrel.h"
#include "internal/float_fast.h"
#include "internal/freelist.h"
#include "internal/long.h"
#include "internal/unicode.h"
#include "internal/state.h"
#include "internal/typeobject.h"

namespace kv {

extern KvNumberSuite floatAsNumber;
extern KvMethodEntry floatMethods[];

namespace {

// The list is looked up through the running interpreter on each call, so a float is taken from and
// returned to the list of whichever interpreter is current at that moment.
KvFreeList *floatFreeList() noexcept { return &_KvInterpreterState_GET()->freelists.floats; }

// Only exact floats may go back to the free list, because KvFloat_FromDouble does not set the type
// again on a block it pops from there. Instances of subclasses are released through their own
// tp_free.
void floatDealloc(KvObject *op) noexcept {
    if (KV_IS_TYPE(op, &KvFloat_Type)) {
        _KvFloat_ExactDealloc(op);
    } else {
        KV_TYPE(op)->tp_free(op);
    }
}

KvObject *floatRepr(KvObject *v) noexcept {
    // The returned buffer belongs to this function, so it is freed once the string object has been
    // tried, whether or not that succeeded. The flag keeps a whole value such as 2.0 from reading
    // like the int 2.
    char *buf = KvOS_double_to_string(KvFloat_AS_DOUBLE(v), 'r', 0, KV_DBLFMT_ADD_DOT_0, nullptr);
    if (!buf) return nullptr;
    KvObject *result = KvUnicode_FromString(buf);
    KvMem_Free(buf);
    return result;
}

Kv_hash_t floatHash(KvObject *v) noexcept { return _Kv_HashDouble(v, KvFloat_AS_DOUBLE(v)); }

// The C operators supply the NaN rules: with a NaN on either side, every test gives false except
// not-equal, which gives true.
KvObject *compareDoubles(double a, double b, int op) noexcept {
    bool r = false;
    switch (op) {
        case KvCmp_LESS: r = a < b; break;
        case KvCmp_LESS_EQUAL: r = a <= b; break;
        case KvCmp_EQUAL: r = a == b; break;
        case KvCmp_NOT_EQUAL: r = a != b; break;
        case KvCmp_GREATER: r = a > b; break;
        case KvCmp_GREATER_EQUAL: r = a >= b; break;
    }
    return KvBool_FromLong(r);
}

// The exact float value of x for a subclass's construction (no argument: int 0).
KvObject *floatSubtypeNew(KvTypeObject *type, KvObject *x) noexcept;

// Shared end of floatNew and floatVectorcall; x is borrowed and null when no argument was given.
// An exact str goes straight to the parser, while everything else, str subclasses included, is
// left to KvNumber_Float.
KvObject *floatNewImpl(KvTypeObject *type, KvObject *x) noexcept {
    if (type != &KvFloat_Type) return floatSubtypeNew(type, x);
    if (!x) return KvFloat_FromDouble(0.0);
    if (KV_IS_TYPE(x, &KvUnicode_Type)) return KvFloat_FromString(x);
    return KvNumber_Float(x);
}

KvObject *floatSubtypeNew(KvTypeObject *type, KvObject *x) noexcept {
    // Passing KvFloat_Type makes floatNewImpl take its exact path, so the two functions call each
    // other at most once. The conversion comes before the allocation, so bad input fails without
    // creating a subclass instance.
    KvObject *tmp = floatNewImpl(&KvFloat_Type, x ? x : smallInt(0));
    if (!tmp) return nullptr;
    KvObject *self = type->tp_alloc(type, 0);
    if (!self) {
        Kv_DECREF(tmp);
        return nullptr;
    }
    // Only the C double is carried over, so the temporary float can be dropped right after this.
    reinterpret_cast<KvFloatObject *>(self)->ob_value = KvFloat_AS_DOUBLE(tmp);
    Kv_DECREF(tmp);
    return self;
}

KvObject *floatNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    // Keywords are refused for float itself and for subclasses that kept its tp_init. A subclass
    // with its own initialiser may take keywords; they are ignored here.
    if ((type == &KvFloat_Type || type->tp_init == KvFloat_Type.tp_init) && kwds) {
        if (!_KvArg_NoKeywords("float", kwds)) return nullptr;
    }
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    if (!_KvArg_CheckPositional("float", n, 0, 1)) return nullptr;
    return floatNewImpl(type, n ? KvTuple_GET_ITEM(args, 0) : nullptr);
}

// Calling the type can come through here instead of floatNew, so the argument checks of both have
// to agree: no keywords and at most one positional argument.
KvObject *floatVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("float", kwnames)) return nullptr;
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (!_KvArg_CheckPositional("float", nargs, 0, 1)) return nullptr;
    return floatNewImpl(reinterpret_cast<KvTypeObject *>(type), nargs ? args[0] : nullptr);
}

KvObject *floatGetReal(KvObject *self, void *) noexcept {
    // An exact float is immutable and can stand for its own real part. A subclass instance is
    // turned into a plain float, so the result is an exact float in both cases.
    if (KvFloat_CheckExact(self)) return Kv_NEWREF(self);
    return KvFloat_FromDouble(KvFloat_AS_DOUBLE(self));
}

KvObject *floatGetImag(KvObject *, void *) noexcept { return KvFloat_FromDouble(0.0); }

KvGetSetEntry floatGetSet[] = {
    {"real", floatGetReal, nullptr, "the real part of a complex number", nullptr},
    {"imag", floatGetImag, nullptr, "the imaginary part of a complex number", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

KvObject *KvFloat_FromDouble(double fval) noexcept {
    // A recycled block still carries its type and only needs its reference count started again; a
    // fresh block needs the full KvObject_Init. The value is written afterwards on both paths,
    // since a recycled block holds the number of its former owner.
    KvFloatObject *op = static_cast<KvFloatObject *>(freeListPop(floatFreeList()));
    if (op) {
        _Kv_NewReference(reinterpret_cast<KvObject *>(op));
    } else {
        op = static_cast<KvFloatObject *>(KvObject_Malloc(sizeof(KvFloatObject)));
        if (!op) return KvErr_NoMemory();
        KvObject_Init(reinterpret_cast<KvObject *>(op), &KvFloat_Type);
    }
    op->ob_value = fval;
    return reinterpret_cast<KvObject *>(op);
}

void _KvFloat_ExactDealloc(KvObject *op) noexcept {
    // The push is refused once the list holds kFloatFreeListMax blocks, and then the memory is
    // really freed.
    if (!freeListPush(floatFreeList(), op, kFloatFreeListMax)) KvObject_Free(op);
}

// Returns -1.0 with an exception set on failure. As -1.0 is also an ordinary value, a caller that
// sees it must ask KvErr_Occurred before trusting it.
double KvFloat_AsDouble(KvObject *op) noexcept {
    if (!op) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return -1.0;
    }
    if (KvFloat_Check(op)) return KvFloat_AS_DOUBLE(op);
    KvNumberSuite *nb = KV_TYPE(op)->tp_as_num;
    if (!nb || (!nb->nb_float && !nb->nb_index)) {
        KvErr_Format(KvExc_TypeError, "must be real number, not %.50s", KV_TYPE(op)->tp_name);
        return -1.0;
    }
    // nb_float takes precedence; nb_index serves only types that lack it. An int too large for a
    // double makes KvLong_AsDouble fail, and its -1.0 and exception pass through unchanged.
    if (!nb->nb_float) {
        KvObject *res = _KvNumber_Index(op);
        if (!res) return -1.0;
        double val = KvLong_AsDouble(res);
        Kv_DECREF(res);
        return val;
    }
    KvObject *res = nb->nb_float(op);
    if (!res) return -1.0;
    if (!KvFloat_CheckExact(res)) {
        if (!KvFloat_Check(res)) {
            KvErr_Format(KvExc_TypeError, "%T.__float__() must return a float, not %T", op, res);
            Kv_DECREF(res);
            return -1.0;
        }
        // A strict subclass of float is still accepted, with a warning. The result is negative
        // when warnings are turned into exceptions, and then the conversion has to fail too.
        if (KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                             "%T.__float__() must return a float, not %T.  The ability to return an instance of "
                             "a strict subclass of float is deprecated, and may be removed in a future version "
                             "of Kavrel.",
                             op, res) < 0) {
            Kv_DECREF(res);
            return -1.0;
        }
    }
    double val = KvFloat_AS_DOUBLE(res);
    Kv_DECREF(res);
    return val;
}

// Callback for _KvOS_ParseNumberWithUnderscores. The text is given by s and len and need not end
// in a NUL; obj is the object the caller passed in and serves only for the error message, so that
// it shows the original input.
KvObject *_KvFloat_FromStringInner(const char *s, Kv_ssize_t len, void *obj) noexcept {
    const char *last = s + len;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (s < last && isSpace(*s)) s++;
    while (s < last && isSpace(last[-1])) last--;
    // Empty text and text made only of spaces both end here, so the engine gets at least one
    // character.
    if (s == last) {
        KvErr_Format(KvExc_ValueError, "could not convert string to float: %R", static_cast<KvObject *>(obj));
        return nullptr;
    }
    // The engine needs a terminated text; copy the stripped part.
    Kv_ssize_t n = last - s;
    // Short texts avoid the heap. The terminator needs one byte, so 63 characters still fit here
    // and 64 already take the allocated path.
    char small[64];
    char *text = small;
    if (n >= static_cast<Kv_ssize_t>(sizeof(small))) {
        text = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(n) + 1));
        if (!text) return KvErr_NoMemory();
    }
    std::memcpy(text, s, static_cast<size_t>(n));
    text[n] = '\0';
    char *end;
    // ENOMEM in errno is how a failed allocation inside the engine is told apart from bad text, so
    // a value left by an earlier call must be cleared first.
    errno = 0;
    double x = _KvDtoa_StringToDouble(text, &end);
    // An end that has not moved means that no number was recognised; only then are the spellings
    // of infinity and NaN tried.
    if (end == text) x = _KvOS_ParseInfNan(text, &end);
    bool nomem = errno == ENOMEM;
    // The whole stripped text must have been consumed: "1.5x" stops at the x, and a NUL inside the
    // text stops the scan before n characters. Both tests use pointers into text, so they are made
    // before it is freed.
    bool complete = end == text + n && end != text;
    if (text != small) KvMem_Free(text);
    if (nomem) return KvErr_NoMemory();
    if (!complete) {
        KvErr_Format(KvExc_ValueError, "could not convert string to float: %R", static_cast<KvObject *>(obj));
        return nullptr;
    }
    return KvFloat_FromDouble(x);
}

KvObject *KvFloat_FromString(KvObject *v) noexcept {
    if (KvUnicode_Check(v)) {
        Kv_ssize_t len = KvUnicode_GET_LENGTH(v);
        if (kv::strIsAscii(v)) {
            // This also overwrites len with the byte length, which for ASCII text equals the
            // number of characters.
            const char *s = KvUnicode_AsUTF8AndSize(v, &len);
            if (!s) return nullptr;
            return _KvOS_ParseNumberWithUnderscores(s, len, "float", v, v, _KvFloat_FromStringInner);
        }
        // Unicode digits become ASCII digits, Unicode spaces ASCII spaces; anything else
        // non-ASCII cannot be part of a number.
        char *buf = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(len) + 1));
        if (!buf) return KvErr_NoMemory();
        // Each character yields exactly one byte, so len plus one is enough room. For example, the
        // Arabic-Indic digit three (U+0663) becomes '3', while a letter such as é becomes '?',
        // which makes the parser reject the text.
        for (Kv_ssize_t i = 0; i < len; i++) {
            Kv_UCS4 ch = KvUnicode_READ_CHAR(v, i);
            if (ch < 128) {
                buf[i] = static_cast<char>(ch);
            } else if (_KvUnicode_IsWhitespace(ch)) {
                buf[i] = ' ';
            } else {
                int d = _KvUnicode_ToDecimalDigit(ch);
                buf[i] = d >= 0 ? static_cast<char>('0' + d) : '?';
            }
        }
        buf[len] = '\0';
        KvObject *r = _KvOS_ParseNumberWithUnderscores(buf, len, "float", v, v, _KvFloat_FromStringInner);
        KvMem_Free(buf);
        return r;
    }
    KvBufferView view;
    if (!KV_TYPE(v)->tp_as_buf || KvObject_GetBuffer(v, &view, KvBUF_SIMPLE) < 0) {
        // An exception can be pending only if KvObject_GetBuffer was called; it is replaced by the
        // general message about the argument type.
        if (KV_TYPE(v)->tp_as_buf) KvErr_Clear();
        KvErr_Format(KvExc_TypeError, "float() argument must be a string or a real number, not '%.200s'",
                     KV_TYPE(v)->tp_name);
        return nullptr;
    }
    // Copied so that the text ends in a NUL.
    char *buf = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(view.byte_len) + 1));
    if (!buf) {
        KvBuffer_Release(&view);
        return KvErr_NoMemory();
    }
    std::memcpy(buf, view.data, static_cast<size_t>(view.byte_len));
    buf[view.byte_len] = '\0';
    KvObject *r = _KvOS_ParseNumberWithUnderscores(buf, view.byte_len, "float", v, v, _KvFloat_FromStringInner);
    KvMem_Free(buf);
    KvBuffer_Release(&view);
    return r;
}

double KvFloat_GetMax(void) noexcept { return 1.7976931348623157e308; }
// The smallest positive normal value; denormal doubles lie still closer to zero.
double KvFloat_GetMin(void) noexcept { return 2.2250738585072014e-308; }

// Compares a float with a float or an int without rounding the int. Cheap tests on sign and bit
// length settle most cases; only a float and an int of equal magnitude class are compared as ints.
// Other types get NotImplemented, so the other operand can try.
KvObject *_KvFloat_RichCompare(KvObject *v, KvObject *w, int op) noexcept {
    double i = KvFloat_AS_DOUBLE(v);
    double j;
    if (KvFloat_Check(w)) return compareDoubles(i, KvFloat_AS_DOUBLE(w), op);
    if (!KvLong_Check(w)) return Kv_NEWREF(Kv_NotImplemented);
    // Infinity is beyond every int and NaN is unordered with all of them, so any finite number,
    // here 0.0, gives the right answer.
    if (!std::isfinite(i)) return compareDoubles(i, 0.0, op);
    int vsign = i == 0.0 ? 0 : i < 0.0 ? -1 : 1;
    int wsign = _KvLong_Sign(w);
    // From here on both signs are equal. Two zeros also pass and are settled by the short-int
    // branch.
    if (vsign != wsign) return compareDoubles(vsign, wsign, op);
    int64_t nbits = _KvLong_NumBits(w);
    // A finite double stays below 2 to the 1024th, so such an int has the larger magnitude. With
    // both negative this compares -1 with -2, and the float is rightly the greater.
    if (nbits > 1024) return compareDoubles(vsign, 2.0 * wsign, op);
    // A double has 53 bits of precision, so an int of up to 48 bits converts exactly and cannot
    // fail.
    if (nbits <= 48) {
        j = KvLong_AsDouble(w);
        return compareDoubles(i, j, op);
    }
    int exponent;
    std::frexp(i, &exponent);
    // frexp gives the exponent e with the magnitude in [2^(e-1), 2^e), the same scale as the bit
    // length. Fewer bits mean a smaller magnitude, so a positive float is less and a negative one
    // greater; comparing 0.0 with i yields both.
    if (exponent < nbits) return compareDoubles(0.0, i, op);
    if (exponent > nbits) return compareDoubles(i, 0.0, op);
    double intpart;
    double fracpart = std::modf(i, &intpart);
    // A float with a fraction equals no int, and the operator is adjusted so that the truncated
    // part gives the same answer. For 562949953421312.5 > 562949953421312, both sides have 50
    // bits; the test becomes intpart >= w, which is true. For negative values truncation moves
    // upwards, so the strictness is reversed.
    if (fracpart != 0.0) {
        if (op == KvCmp_EQUAL) return Kv_NEWREF(Kv_False);
        if (op == KvCmp_NOT_EQUAL) return Kv_NEWREF(Kv_True);
        if (i > 0) {
            op = (op == KvCmp_LESS || op == KvCmp_LESS_EQUAL) ? KvCmp_LESS : KvCmp_GREATER_EQUAL;
        } else {
            op = (op == KvCmp_LESS || op == KvCmp_LESS_EQUAL) ? KvCmp_LESS_EQUAL : KvCmp_GREATER;
        }
    }
    KvObject *vv = KvLong_FromDouble(intpart);
    if (!vv) return nullptr;
    KvObject *r = KvObject_RichCompare(vv, w, op);
    Kv_DECREF(vv);
    return r;
}

}  // extern "C"

extern "C" {
// Subclassing is allowed, which is why the construction, deallocation and "real" functions above
// each tell exact floats from subclass instances.
KvTypeObject KvFloat_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "float",
    .tp_basicsize = sizeof(KvFloatObject),
    .tp_dealloc = kv::floatDealloc,
    .tp_repr = kv::floatRepr,
    .tp_as_num = &kv::floatAsNumber,
    .tp_hash = kv::floatHash,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | _Kv_TPFLAGS_MATCH_SELF,
    .tp_doc = "float(x=0, /)\n--\n\nConvert a string or number to a floating-point number, if possible.",
    .tp_richcompare = _KvFloat_RichCompare,
    .tp_methods = kv::floatMethods,
    .tp_getset = kv::floatGetSet,
    .tp_new = kv::floatNew,
    .tp_free = KvObject_Free,
    .tp_version_tag = 2,
    .tp_vectorcall = kv::floatVectorcall,
};
}  // extern "C"

// ---- sys.float_info

namespace kv {
namespace {

KvTypeObject floatInfoType;

// The order here is the order of the items array in KvFloat_GetInfo, and the count in
// floatInfoDesc must match the entries before the terminator.
KvStructSequence_FieldDef floatInfoFields[] = {
    {"max", "DBL_MAX -- maximum representable finite float"},
    {"max_exp", "DBL_MAX_EXP -- maximum int e such that radix**(e-1) is representable"},
    {"max_10_exp", "DBL_MAX_10_EXP -- maximum int e such that 10**e is representable"},
    {"min", "DBL_MIN -- Minimum positive normalized float"},
    {"min_exp", "DBL_MIN_EXP -- minimum int e such that radix**(e-1) is a normalized float"},
    {"min_10_exp", "DBL_MIN_10_EXP -- minimum int e such that 10**e is a normalized float"},
    {"dig", "DBL_DIG -- maximum number of decimal digits that can be faithfully represented in a float"},
    {"mant_dig", "DBL_MANT_DIG -- mantissa digits"},
    {"epsilon", "DBL_EPSILON -- Difference between 1 and the next representable float"},
    {"radix", "FLT_RADIX -- radix of exponent"},
    {"rounds", "FLT_ROUNDS -- rounding mode used for arithmetic operations"},
    {nullptr, nullptr},
};

KvStructSequence_Description floatInfoDesc = {
    "sys.float_info",
    "sys.float_info\n\nA named tuple holding information about the float type. It contains low level\n"
    "information about the precision and internal representation. Please study\nyour system's :file:`float.h` "
    "for more information.",
    floatInfoFields,
    11,
};

// The C runtime's rounding-mode number: 1 for round to nearest.
int roundingModeNumber() noexcept {
    // The FE_ constants differ between platforms, so they are mapped to the numbering of
    // FLT_ROUNDS, where -1 means the mode cannot be determined.
    switch (std::fegetround()) {
        case FE_TOWARDZERO: return 0;
        case FE_TONEAREST: return 1;
        case FE_UPWARD: return 2;
        case FE_DOWNWARD: return 3;
        default: return -1;
    }
}

}  // namespace
}  // namespace kv

extern "C" {

KvStatus _KvFloat_InitTypes(KvInterpreterState *interp) noexcept {
    if (_KvStructSequence_ReadyBuiltin(interp, &kv::floatInfoType, &kv::floatInfoDesc, 0) < 0) {
        return KvStatus{1, "_KvFloat_InitTypes", "can't init float info type", 0};
    }
    return KvStatus{0, nullptr, nullptr, 0};
}

void _KvFloat_FiniInfoType(KvInterpreterState *interp) noexcept {
    // A null name means the type was never set up, for instance when start-up stopped before
    // _KvFloat_InitTypes, so there is nothing to tear down.
    if (!kv::floatInfoType.tp_name) return;
    _KvStaticType_FiniForInterp(interp, &kv::floatInfoType, 1, _KvInterpreterState_Main() == interp);
}

// Returns a new reference, or null with an exception set. _KvFloat_InitTypes must have succeeded
// first, since it makes floatInfoType usable.
KvObject *KvFloat_GetInfo(void) noexcept {
    KvObject *info = KvStructSequence_New(&kv::floatInfoType);
    if (!info) return nullptr;
    KvObject *items[11] = {
        KvFloat_FromDouble(DBL_MAX), KvLong_FromLong(DBL_MAX_EXP), KvLong_FromLong(DBL_MAX_10_EXP),
        KvFloat_FromDouble(DBL_MIN), KvLong_FromLong(DBL_MIN_EXP), KvLong_FromLong(DBL_MIN_10_EXP),
        KvLong_FromLong(DBL_DIG),    KvLong_FromLong(DBL_MANT_DIG), KvFloat_FromDouble(DBL_EPSILON),
        KvLong_FromLong(FLT_RADIX),  KvLong_FromLong(kv::roundingModeNumber()),
    };
    bool failed = false;
    // The loop goes on after a null item so that info takes over every object that was created;
    // releasing info then releases them all.
    for (int i = 0; i < 11; i++) {
        if (!items[i]) failed = true;
        KvStructSequence_SetItem(info, i, items[i]);
    }
    if (failed) {
        Kv_DECREF(info);
        return nullptr;
    }
    return info;
}

}  // extern "C"
