// Objects/float_arith.cpp: float number slots, rounding, the hexadecimal form, exact
// integer ratios and the method table of float.

#include "internal/floatobj.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kavrel.h"
#include "internal/eval_services.h"
#include "internal/format_spec.h"
#include "internal/long.h"

namespace kv {
namespace {

// Operand conversion: 1 converted, 0 not a number we handle (NotImplemented), -1 error.
int toDouble(KvObject *obj, double *out) noexcept {
    // Floats are tested first, so the common case copies the stored value and cannot fail.
    if (KvFloat_Check(obj)) {
        *out = KvFloat_AS_DOUBLE(obj);
        return 1;
    }
    // Integers convert here, which is why mixed expressions such as 1 + 2.5 work in either operand
    // order.
    if (KvLong_Check(obj)) {
        *out = KvLong_AsDouble(obj);
        // -1.0 is also a legal value, so it signals failure only when an error is pending as well.
        // Without the second test the integer -1 could not take part in float arithmetic.
        if (*out == -1.0 && KvErr_Occurred()) return -1;
        return 1;
    }
    // No error is set here. The operand macro turns this 0 into NotImplemented, which leaves the
    // decision to the other operand's type.
    return 0;
}

// Both operands, left first; a null result with no error means NotImplemented.
#define KV_FLOAT_OPERANDS(a, b, x, y)             \
    double x, y;                                  \
    {                                             \
        int ok_ = toDouble(a, &x);                \
        if (ok_ <= 0) return ok_ < 0 ? nullptr : Kv_NEWREF(Kv_NotImplemented); \
        ok_ = toDouble(b, &y);                    \
        if (ok_ <= 0) return ok_ < 0 ? nullptr : Kv_NEWREF(Kv_NotImplemented); \
    }

// Returns null so that a slot can raise and leave in one statement.
KvObject *zeroDivision() noexcept {
    KvErr_SetString(KvExc_ZeroDivisionError, "division by zero");
    return nullptr;
}

// Floor quotient and remainder of a / b (b != 0).
void floorDivMod(double vx, double wx, double *floordiv, double *mod) noexcept {
    double m = std::fmod(vx, wx);
    // Taking the remainder off first makes the division come out at or very near a whole number,
    // which the rounding step further down relies on.
    double div = (vx - m) / wx;
    if (m) {
        // fmod gives its result the sign of the dividend. When that disagrees with the divisor,
        // one divisor moves from the quotient into the remainder, so the two adjustments must stay
        // together.
        if ((wx < 0) != (m < 0)) {
            m += wx;
            div -= 1.0;
        }
    } else {
        // An exact division may leave a zero with the dividend's sign; it is replaced by a zero
        // carrying the divisor's sign, so 6.0 and -3.0 give -0.0.
        m = std::copysign(0.0, wx);
    }
    double fd;
    if (div) {
        fd = std::floor(div);
        // The division can land just below the whole number it stands for, and floor would then be
        // one too small. A gap above one half shows that this happened.
        if (div - fd > 0.5) fd += 1.0;
    } else {
        // A zero quotient takes its sign from the true quotient, so -0.0 divided by 3.0 gives
        // -0.0.
        fd = std::copysign(0.0, vx / wx);
    }
    *floordiv = fd;
    *mod = m;
}

// The unary slots read the stored double directly, with no type check, so the argument must
// already be a float or a subclass instance.
KvObject *floatNeg(KvObject *v) noexcept { return KvFloat_FromDouble(-KvFloat_AS_DOUBLE(v)); }
KvObject *floatAbs(KvObject *v) noexcept { return KvFloat_FromDouble(std::fabs(KvFloat_AS_DOUBLE(v))); }
int floatBool(KvObject *v) noexcept { return KvFloat_AS_DOUBLE(v) != 0.0; }
KvObject *floatFloat(KvObject *v) noexcept {
    // Floats of the exact type are shared through a new reference. A subclass instance is rebuilt
    // as a plain float, so unary plus and float conversion do not return the subclass.
    if (KvFloat_CheckExact(v)) return Kv_NEWREF(v);
    return KvFloat_FromDouble(KvFloat_AS_DOUBLE(v));
}
KvObject *floatToInt(KvObject *v) noexcept { return KvLong_FromDouble(KvFloat_AS_DOUBLE(v)); }

// Fractions and infinities answer false: 2.5 leaves 0.5, and fmod of an infinity is NaN. 3.0 and
// -3.0 both leave 1.0 because the sign is dropped first.
bool isOddInteger(double w) noexcept { return std::fmod(std::fabs(w), 2.0) == 1.0; }

// ---------------------------------------------------------------- methods

double valueOf(KvObject *self) noexcept { return KvFloat_AS_DOUBLE(self); }

KvObject *floatConjugate(KvObject *self, KvObject *) noexcept { return floatFloat(self); }
KvObject *floatTrunc(KvObject *self, KvObject *) noexcept { return KvLong_FromDouble(valueOf(self)); }
KvObject *floatFloor(KvObject *self, KvObject *) noexcept { return KvLong_FromDouble(std::floor(valueOf(self))); }
KvObject *floatCeil(KvObject *self, KvObject *) noexcept { return KvLong_FromDouble(std::ceil(valueOf(self))); }

// An omitted argument is passed on as None, so round(x) and round(x, None) take the same path and
// give an integer, while any other argument gives a float.
KvObject *floatRound(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (nargs > 1) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "__round__", "at most ",
                     static_cast<Kv_ssize_t>(1), "", nargs);
        return nullptr;
    }
    return _KvFloat_Round(valueOf(self), nargs ? args[0] : Kv_None);
}

KvObject *floatIsInteger(KvObject *self, KvObject *) noexcept {
    double x = KvFloat_AsDouble(self);
    // A stored -1.0 is a valid input, hence the second test for a pending error.
    if (x == -1.0 && KvErr_Occurred()) return nullptr;
    // This must come before the floor comparison, because the floor of an infinity equals itself
    // and would pass as an integer.
    if (!std::isfinite(x)) return Kv_NEWREF(Kv_False);
    errno = 0;
    bool r = std::floor(x) == x;
    if (errno) {
        KvErr_SetFromErrno(errno == ERANGE ? KvExc_OverflowError : KvExc_ValueError);
        return nullptr;
    }
    return KvBool_FromLong(r);
}

KvObject *floatAsIntegerRatio(KvObject *self, KvObject *) noexcept { return _KvFloat_AsIntegerRatio(self); }
KvObject *floatHexMethod(KvObject *self, KvObject *) noexcept { return _KvFloat_Hex(self); }

KvObject *floatGetNewArgs(KvObject *self, KvObject *) noexcept {
    // The one-element tuple holds the value as a plain float, ready to be passed to the
    // constructor when a copy is rebuilt.
    return Kv_BuildValue("(d)", valueOf(self));
}

KvObject *floatGetFormat(KvObject *, KvObject *arg) noexcept {
    if (!KvUnicode_Check(arg)) {
        // None is named literally in the message instead of by its type name.
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "__getformat__", "argument", "str",
                     arg == Kv_None ? "None" : KV_TYPE(arg)->tp_name);
        return nullptr;
    }
    const char *s = _KvUnicode_AsUTF8NoNUL(arg);
    if (!s) return nullptr;
    // Both accepted names lead to the same answer, so the argument is checked only for being one
    // of the two.
    if (std::strcmp(s, "double") != 0 && std::strcmp(s, "float") != 0) {
        KvErr_SetString(KvExc_ValueError, "__getformat__() argument 1 must be 'double' or 'float'");
        return nullptr;
    }
    return KvUnicode_FromString("IEEE, little-endian");
}

KvObject *floatFromNumber(KvObject *type, KvObject *number) noexcept {
    // The shortcut needs both conditions: a subclass must still be called to build its own
    // instance, and a subclass value must still be reduced to a plain float.
    if (type == reinterpret_cast<KvObject *>(&KvFloat_Type) && KvFloat_CheckExact(number)) return Kv_NEWREF(number);
    double x = KvFloat_AsDouble(number);
    if (x == -1.0 && KvErr_Occurred()) return nullptr;
    KvObject *result = KvFloat_FromDouble(x);
    if (type != reinterpret_cast<KvObject *>(&KvFloat_Type) && result) {
        // For a subclass the plain float serves only as the constructor argument. If that call
        // fails, result becomes null and the error passes through to the caller.
        Kv_SETREF(result, KvObject_CallOneArg(type, result));
    }
    return result;
}

}  // namespace

// The binary entries may see the float on either side, so they convert both operands themselves.
// Unary plus and float conversion share one function. Slots not named here are zero-initialised.
KvNumberSuite floatAsNumber = {
    .nb_add = _KvFloat_Add,
    .nb_subtract = _KvFloat_Subtract,
    .nb_multiply = _KvFloat_Multiply,
    .nb_remainder = _KvFloat_Remainder,
    .nb_divmod = _KvFloat_DivMod,
    .nb_power = _KvFloat_Power,
    .nb_negative = floatNeg,
    .nb_positive = floatFloat,
    .nb_absolute = floatAbs,
    .nb_bool = floatBool,
    .nb_int = floatToInt,
    .nb_float = floatFloat,
    .nb_floor_divide = _KvFloat_FloorDivide,
    .nb_true_divide = _KvFloat_TrueDivide,
};

// The flags must agree with each function's parameters: METH_VECTOR goes with the array and count
// of __round__, and METH_CLASS makes the first argument the type instead of an instance. The
// all-null row ends the table.
KvMethodEntry floatMethods[] = {
    {"from_number", KV_CFUNC(floatFromNumber), METH_ONEARG | METH_CLASS,
     "Convert real number to a floating-point number."},
    {"conjugate", KV_CFUNC(floatConjugate), METH_ZEROARGS, "Return self, the complex conjugate of any float."},
    {"__trunc__", KV_CFUNC(floatTrunc), METH_ZEROARGS, "Return the Integral closest to x between 0 and x."},
    {"__floor__", KV_CFUNC(floatFloor), METH_ZEROARGS, "Return the floor as an Integral."},
    {"__ceil__", KV_CFUNC(floatCeil), METH_ZEROARGS, "Return the ceiling as an Integral."},
    {"__round__", KV_CFUNC(floatRound), METH_VECTOR,
     "Return the Integral closest to x, rounding half toward even.\n\n"
     "When an argument is passed, work like built-in round(x, ndigits)."},
    {"as_integer_ratio", KV_CFUNC(floatAsIntegerRatio), METH_ZEROARGS,
     "Return a pair of integers, whose ratio is exactly equal to the original float."},
    {"fromhex", KV_CFUNC(_KvFloat_FromHex), METH_ONEARG | METH_CLASS,
     "Create a floating-point number from a hexadecimal string."},
    {"hex", KV_CFUNC(floatHexMethod), METH_ZEROARGS, "Return a hexadecimal representation of a floating-point number."},
    {"is_integer", KV_CFUNC(floatIsInteger), METH_ZEROARGS, "Return True if the float is an integer."},
    {"__getnewargs__", KV_CFUNC(floatGetNewArgs), METH_ZEROARGS, nullptr},
    {"__getformat__", KV_CFUNC(floatGetFormat), METH_ONEARG | METH_CLASS,
     "You probably don't want to use this function.\n\n"
     "It exists mainly to be used in the test suite."},
    {"__format__", KV_CFUNC(_KvFloat_FormatMethod), METH_ONEARG,
     "__format__($self, format_spec, /)\n--\n\nFormats the float according to format_spec."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kv

using namespace kv;

extern "C" {

// The operand macro declares both doubles and can return from the enclosing function, so nothing
// that needs releasing may be acquired before it. A sum beyond the double range becomes an
// infinity without an error; subtraction and multiplication behave alike.
KvObject *_KvFloat_Add(KvObject *a, KvObject *b) noexcept {
    KV_FLOAT_OPERANDS(a, b, x, y)
    return KvFloat_FromDouble(x + y);
}

KvObject *_KvFloat_Subtract(KvObject *a, KvObject *b) noexcept {
    KV_FLOAT_OPERANDS(a, b, x, y)
    return KvFloat_FromDouble(x - y);
}

KvObject *_KvFloat_Multiply(KvObject *a, KvObject *b) noexcept {
    KV_FLOAT_OPERANDS(a, b, x, y)
    return KvFloat_FromDouble(x * y);
}

// Both zeros raise, since -0.0 compares equal to 0.0. An overflowing quotient such as 1e300 /
// 1e-300 is returned as an infinity.
KvObject *_KvFloat_TrueDivide(KvObject *a, KvObject *b) noexcept {
    KV_FLOAT_OPERANDS(a, b, x, y)
    if (y == 0.0) return zeroDivision();
    return KvFloat_FromDouble(x / y);
}

// Applies the same sign rule as floorDivMod without computing a quotient. The two must stay in
// step, or a % b would differ from the second item of divmod(a, b). For -7.0 and 3.0, fmod gives
// -1.0, which becomes 2.0.
KvObject *_KvFloat_Remainder(KvObject *a, KvObject *b) noexcept {
    KV_FLOAT_OPERANDS(a, b, vx, wx)
    if (wx == 0.0) return zeroDivision();
    double m = std::fmod(vx, wx);
    if (m) {
        if ((wx < 0) != (m < 0)) m += wx;
    } else {
        m = std::copysign(0.0, wx);
    }
    return KvFloat_FromDouble(m);
}

// The zero divisor is rejected first because floorDivMod requires a nonzero one.
KvObject *_KvFloat_DivMod(KvObject *a, KvObject *b) noexcept {
    KV_FLOAT_OPERANDS(a, b, vx, wx)
    if (wx == 0.0) return zeroDivision();
    double fd, m;
    floorDivMod(vx, wx, &fd, &m);
    return Kv_BuildValue("(dd)", fd, m);
}

// Uses the same helper as divmod, so the quotient agrees with the first item of that pair; the
// remainder is discarded.
KvObject *_KvFloat_FloorDivide(KvObject *a, KvObject *b) noexcept {
    KV_FLOAT_OPERANDS(a, b, vx, wx)
    if (wx == 0.0) return zeroDivision();
    double fd, m;
    floorDivMod(vx, wx, &fd, &m);
    return KvFloat_FromDouble(fd);
}

KvObject *_KvFloat_Power(KvObject *v, KvObject *w, KvObject *z) noexcept {
    if (z != Kv_None) {
        KvErr_SetString(KvExc_TypeError, "pow() 3rd argument not allowed unless all arguments are integers");
        return nullptr;
    }
    KV_FLOAT_OPERANDS(v, w, iv, iw)
    if (iw == 0) return KvFloat_FromDouble(1.0);
    if (std::isnan(iv)) return KvFloat_FromDouble(iv);
    if (std::isnan(iw)) return KvFloat_FromDouble(iv == 1.0 ? 1.0 : iw);
    if (std::isinf(iw)) {
        // Only the magnitude matters for an infinite exponent, so -1.0 also gives 1.0.
        iv = std::fabs(iv);
        if (iv == 1.0) return KvFloat_FromDouble(1.0);
        // The result grows without bound when a base above 1 meets +inf or a base below 1 meets
        // -inf. The remaining pairs shrink to zero: 0.5 with +inf gives 0.0, and with -inf it
        // gives inf.
        if ((iw > 0.0) == (iv > 1.0)) return KvFloat_FromDouble(std::fabs(iw));
        return KvFloat_FromDouble(0.0);
    }
    if (std::isinf(iv)) {
        // An odd integer exponent keeps the sign of an infinite base: -inf to the 3rd is -inf, to
        // the 2nd is inf, and to the -3rd is -0.0.
        bool odd = isOddInteger(iw);
        if (iw > 0.0) return KvFloat_FromDouble(odd ? iv : std::fabs(iv));
        return KvFloat_FromDouble(odd ? std::copysign(0.0, iv) : 0.0);
    }
    if (iv == 0.0) {
        bool odd = isOddInteger(iw);
        if (iw < 0.0) {
            KvErr_SetString(KvExc_ZeroDivisionError, "zero to a negative power");
            return nullptr;
        }
        // An odd exponent returns the base itself, which preserves -0.0; otherwise the zero is
        // positive.
        return KvFloat_FromDouble(odd ? iv : 0.0);
    }
    bool negateResult = false;
    if (iv < 0.0) {
        if (iw != std::floor(iw)) {
            // A negative base to a fractional power is complex: the complex type decides.
            KvObject *complexName = KvUnicode_FromString("complex");
            KvObject *complexType = complexName ? _KvEval_GetBuiltin(complexName) : nullptr;
            Kv_XDECREF(complexName);
            if (complexType && KvType_Check(complexType)) {
                KvNumberSuite *nb = reinterpret_cast<KvTypeObject *>(complexType)->tp_as_num;
                // The complex slot is called directly with the original operands, so (-8.0) ** 0.5
                // can yield a complex result. A missing slot leaves r null with no error set,
                // which falls through to the ValueError below.
                KvObject *r = nb && nb->nb_power ? nb->nb_power(v, w, Kv_None) : nullptr;
                Kv_DECREF(complexType);
                if (r || KvErr_Occurred()) return r;
            } else {
                Kv_XDECREF(complexType);
                // A failed lookup of the builtin is not reported as such; its error is cleared and
                // replaced by the ValueError.
                KvErr_Clear();
            }
            KvErr_SetString(KvExc_ValueError, "negative number cannot be raised to a fractional power");
            return nullptr;
        }
        iv = -iv;
        // The power is computed on the magnitude and the sign put back afterwards: (-2.0) ** 3.0
        // becomes -(2.0 ** 3.0) = -8.0.
        negateResult = isOddInteger(iw);
    }
    if (iv == 1.0) return KvFloat_FromDouble(negateResult ? -1.0 : 1.0);
    errno = 0;
    double ix = std::pow(iv, iw);
    // Underflow to zero is an acceptable result, so its range error is dropped. The next line does
    // the reverse, turning an infinity that came without errno into an overflow.
    if (errno == ERANGE && ix == 0.0) errno = 0;
    if (!errno && std::isinf(ix)) errno = ERANGE;
    if (errno) {
        KvErr_SetFromErrno(errno == ERANGE ? KvExc_OverflowError : KvExc_ValueError);
        return nullptr;
    }
    if (negateResult) ix = -ix;
    return KvFloat_FromDouble(ix);
}

KvObject *_KvFloat_Round(double x, KvObject *o_ndigits) noexcept {
    if (o_ndigits == Kv_None) {
        double rounded = std::round(x);
        // std::round moves halves away from zero, so ties are redone to the even neighbour: 2.5
        // first gives 3.0, then 2 * round(1.25) = 2.0. 3.5 gives 2 * round(1.75) = 4.0.
        if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
        return KvLong_FromDouble(rounded);
    }
    Kv_ssize_t ndigits = KvNumber_AsSsize_t(o_ndigits, nullptr);
    if (ndigits == -1 && KvErr_Occurred()) return nullptr;
    // NaN and infinities come back unchanged here, unlike the None path, which must produce an
    // integer. Past 323 places the rounding cannot change a double.
    if (!std::isfinite(x) || ndigits > 323) return KvFloat_FromDouble(x);
    // Below -308 the rounding unit is at least 1e309, and half of that exceeds the largest double,
    // so the result is zero. Multiplying by x keeps its sign.
    if (ndigits < -308) return KvFloat_FromDouble(0.0 * x);
    int decpt, sign;
    char *end;
    // Rounding works on the exact decimal value, not by scaling with a power of ten. 2.675 to 2
    // places gives digits "267" with decpt 1, which is rebuilt below as "0267e-2" and read back as
    // 2.67.
    char *digits = _KvDtoa_DoubleToDigits(x, 3, static_cast<int>(ndigits), &decpt, &sign, &end);
    if (!digits) return KvErr_NoMemory();
    Kv_ssize_t nd = end - digits;
    char small[100];
    char *buf = small;
    size_t size = sizeof(small);
    if (nd > 92) {
        // Besides the digits the text needs a sign, a leading zero, the letter e, an exponent of
        // up to four characters and the NUL. That makes 8, so 92 digits just fit the 100-byte
        // array.
        size = static_cast<size_t>(nd) + 8 + 16;
        buf = static_cast<char *>(KvMem_Malloc(size));
        if (!buf) {
            _KvDtoa_FreeDigits(digits);
            return KvErr_NoMemory();
        }
    }
    // The leading zero keeps the text a valid number when rounding leaves no digits at all.
    std::snprintf(buf, size, "%s0%se%d", sign ? "-" : "", digits, decpt - static_cast<int>(nd));
    _KvDtoa_FreeDigits(digits);
    errno = 0;
    char *e2;
    double rounded = _KvDtoa_StringToDouble(buf, &e2);
    // Saved before the buffer is released, because freeing may change errno.
    int err = errno;
    if (buf != small) KvMem_Free(buf);
    if (err == ENOMEM) return KvErr_NoMemory();
    // ERANGE can also report underflow, so the size of the result tells the two apart. Rounding
    // the largest double to -308 digits asks for 2e308 and ends here.
    if (err == ERANGE && std::fabs(rounded) >= 1.0) {
        KvErr_SetString(KvExc_OverflowError, "rounded value too large to represent");
        return nullptr;
    }
    return KvFloat_FromDouble(rounded);
}

KvObject *_KvFloat_Hex(KvObject *self) noexcept {
    double x = KvFloat_AsDouble(self);
    if (x == -1.0 && KvErr_Occurred()) return nullptr;
    if (std::isnan(x) || std::isinf(x)) {
        return KvUnicode_FromString(std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf");
    }
    // -0.0 compares equal to 0.0, so the sign bit has to be read separately. Zero has no leading 1
    // for the steps below to work with.
    if (x == 0.0) return KvUnicode_FromString(std::signbit(x) ? "-0x0.0p+0" : "0x0.0p+0");
    int e;
    double m = std::frexp(std::fabs(x), &e);
    // Normal values get a leading digit of 1; subnormal ones keep the exponent at -1022 and a
    // leading 0. For 2^-1074, frexp gives 0.5 and -1073, so shift is 1 - 52 = -51, m becomes 2^-52
    // and e becomes -1022.
    int shift = 1 - (-1021 - e > 0 ? -1021 - e : 0);
    m = std::ldexp(m, shift);
    e -= shift;
    char digits[32];
    int si = 0;
    int lead = static_cast<int>(m);
    digits[si++] = Kv_hexdigits[lead];
    m -= lead;
    digits[si++] = '.';
    // The 52 fraction bits fill exactly 13 hex digits. Multiplying by 16 and removing the integer
    // part are both exact, so no rounding is needed.
    for (int i = 0; i < 13; i++) {
        m *= 16.0;
        int d = static_cast<int>(m);
        digits[si++] = Kv_hexdigits[d];
        m -= d;
    }
    digits[si] = '\0';
    int esign = e < 0 ? '-' : '+';
    int emag = e < 0 ? -e : e;
    return KvUnicode_FromFormat(x < 0 ? "-0x%sp%c%d" : "0x%sp%c%d", digits, esign, emag);
}

KvObject *_KvFloat_FromHex(KvObject *type, KvObject *string) noexcept {
    auto invalid = []() -> KvObject * {
        KvErr_SetString(KvExc_ValueError, "invalid hexadecimal floating-point string");
        return nullptr;
    };
    auto overflow = []() -> KvObject * {
        KvErr_SetString(KvExc_OverflowError, "hexadecimal value too large to represent as a float");
        return nullptr;
    };
    if (!KvUnicode_Check(string)) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return nullptr;
    }
    Kv_ssize_t length;
    const char *s = KvUnicode_AsUTF8AndSize(string, &length);
    if (!s) return nullptr;
    // The real end is kept because scanning stops at a NUL. An embedded NUL then fails the final
    // comparison.
    const char *s_end = s + length;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (isSpace(*s)) s++;
    double x;
    char *coeff_end;
    // Infinity and NaN words come with their own sign handling. An unmoved end pointer means no
    // match, and the sign is then read again below.
    x = _KvOS_ParseInfNan(s, &coeff_end);
    if (coeff_end != s) {
        s = coeff_end;
    } else {
        bool negate = false;
        if (*s == '-') {
            s++;
            negate = true;
        } else if (*s == '+') {
            s++;
        }
        const char *s_store = s;
        if (*s == '0') {
            s++;
            if (*s == 'x' || *s == 'X') s++;
            else s = s_store;
        }
        auto hexValue = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const char *coeff_start = s;
        while (hexValue(*s) >= 0) s++;
        s_store = s;
        const char *intEnd = s_store;
        const char *fracEnd = s;
        Kv_ssize_t fdigits = 0;
        if (*s == '.') {
            s++;
            while (hexValue(*s) >= 0) s++;
            fracEnd = s;
            fdigits = fracEnd - intEnd - 1;
        }
        // Digits in all, and fraction digits.
        Kv_ssize_t ndigits = (intEnd - coeff_start) + fdigits;
        // Catches the empty string, a lone "0x" and a lone point.
        if (ndigits == 0) return invalid();
        // The cap keeps four times the digit count more than 1074 below 2^30, so the early exits
        // further down can judge by the written exponent alone.
        if (ndigits >= 268435188) {
            KvErr_SetString(KvExc_ValueError, "hexadecimal string too long to convert");
            return nullptr;
        }
        long long exp = 0;
        if (*s == 'p' || *s == 'P') {
            s++;
            const char *exp_start = s;
            if (*s == '-' || *s == '+') s++;
            if (!(*s >= '0' && *s <= '9')) return invalid();
            s++;
            while (*s >= '0' && *s <= '9') s++;
            errno = 0;
            long long v = std::strtoll(exp_start, nullptr, 10);
            if (v > INT32_MAX) v = INT32_MAX;
            if (v < INT32_MIN) v = INT32_MIN;
            exp = v;
        }
        // The j-th digit counted from the least significant (skipping the point).
        auto hexDigit = [&](Kv_ssize_t j) -> int {
            // Skips the point: in "1.8", j = 0 is the 8 and j = 1 is the 1.
            const char *p = j < fdigits ? fracEnd - 1 - j : intEnd - 1 - (j - fdigits);
            return hexValue(*p);
        };
        while (ndigits > 0 && hexDigit(ndigits - 1) == 0) ndigits--;
        if (ndigits == 0 || exp < -(1LL << 30)) {
            x = 0.0;
        } else {
            if (exp > (1LL << 30) - 1) return overflow();
            long long e = exp - 4LL * fdigits;
            // After the loop the value lies in [2^(top-1), 2^top). "1.8" has e = -4, so top starts
            // at 0 and the digit 1 raises it to 1, matching 1.5.
            long long top = e + 4LL * (ndigits - 1);
            for (int d = hexDigit(ndigits - 1); d; d /= 2) top++;
            // The value is below half the smallest subnormal, so it rounds to zero.
            if (top < DBL_MIN_EXP - DBL_MANT_DIG) {
                x = 0.0;
            } else if (top > DBL_MAX_EXP) {
                return overflow();
            } else {
                // Exponent of the last bit the result can hold; it stops falling once the value is
                // subnormal.
                long long lsb = (top > DBL_MIN_EXP ? top : DBL_MIN_EXP) - DBL_MANT_DIG;
                x = 0.0;
                if (e >= lsb) {
                    for (Kv_ssize_t i = ndigits - 1; i >= 0; i--) x = 16.0 * x + hexDigit(i);
                    x = std::ldexp(x, static_cast<int>(e));
                } else {
                    // half_eps is the bit worth half a unit in the last place, within digit
                    // key_digit. For "1.00000000000008", e = -56 and lsb = -52, so the offset 3
                    // gives half_eps = 8 in digit 0.
                    long long half_eps = 1LL << ((lsb - e - 1) % 4);
                    Kv_ssize_t key_digit = static_cast<Kv_ssize_t>((lsb - e - 1) / 4);
                    for (Kv_ssize_t i = ndigits - 1; i > key_digit; i--) x = 16.0 * x + hexDigit(i);
                    int digit = hexDigit(key_digit);
                    x = 16.0 * x + static_cast<double>(digit & (16 - 2 * half_eps));
                    if ((digit & half_eps) != 0) {
                        bool roundUp = false;
                        // Rounds up if bits below the half bit are set, or if the last kept bit is
                        // odd. With half_eps 8 that bit sits in the next higher digit. In the
                        // example above it is 0 with nothing below, so the tie stays at 1.0.
                        if ((digit & (3 * half_eps - 1)) != 0 ||
                            (half_eps == 8 && key_digit + 1 < ndigits && (hexDigit(key_digit + 1) & 1) != 0)) {
                            roundUp = true;
                        } else {
                            for (Kv_ssize_t i = key_digit - 1; i >= 0; i--) {
                                if (hexDigit(i) != 0) {
                                    roundUp = true;
                                    break;
                                }
                            }
                        }
                        if (roundUp) {
                            x += static_cast<double>(2 * half_eps);
                            // A carry out of 53 one bits reaches the next power of two, which at
                            // the top exponent is beyond the double range.
                            if (top == DBL_MAX_EXP &&
                                x == std::ldexp(static_cast<double>(2 * half_eps), DBL_MANT_DIG)) {
                                return overflow();
                            }
                        }
                    }
                    x = std::ldexp(x, static_cast<int>(e + 4 * key_digit));
                }
            }
        }
        if (negate) x = -x;
    }
    while (s < s_end && isSpace(*s)) s++;
    // Trailing text other than whitespace is an error, also after an infinity or NaN word.
    if (s != s_end) return invalid();
    KvObject *result = KvFloat_FromDouble(x);
    if (type != reinterpret_cast<KvObject *>(&KvFloat_Type) && result) {
        Kv_SETREF(result, KvObject_CallOneArg(type, result));
    }
    return result;
}

KvObject *_KvFloat_AsIntegerRatio(KvObject *self) noexcept {
    double self_double = KvFloat_AS_DOUBLE(self);
    if (std::isinf(self_double)) {
        KvErr_SetString(KvExc_OverflowError, "cannot convert Infinity to integer ratio");
        return nullptr;
    }
    if (std::isnan(self_double)) {
        KvErr_SetString(KvExc_ValueError, "cannot convert NaN to integer ratio");
        return nullptr;
    }
    int exponent;
    double float_part = std::frexp(self_double, &exponent);
    // Each doubling is exact and is paid for in the exponent. 0.75 goes through 1.5 to 3.0 with
    // exponent -2, giving 3 / 4. Stopping at the first integer leaves an odd numerator, so the
    // ratio is in lowest terms.
    for (int i = 0; i < 300 && float_part != std::floor(float_part); i++) {
        float_part *= 2.0;
        exponent--;
    }
    KvObject *numerator = KvLong_FromDouble(float_part);
    if (!numerator) return nullptr;
    KvObject *denominator;
    if (exponent > 0) {
        // A value with binary places to spare becomes an integer over 1, with the power of two
        // moved into the numerator.
        Kv_SETREF(numerator, _KvLong_Lshift(numerator, exponent));
        if (!numerator) return nullptr;
        denominator = KvLong_FromLong(1);
    } else {
        denominator = _KvLong_Lshift(smallInt(1), -exponent);
    }
    if (!denominator) {
        Kv_DECREF(numerator);
        return nullptr;
    }
    KvObject *result = KvTuple_Pack(2, numerator, denominator);
    Kv_DECREF(numerator);
    Kv_DECREF(denominator);
    return result;
}

}  // extern "C"
