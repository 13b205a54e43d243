// Objects/complexobject.cpp: the complex type: life cycle with the per-interpreter free
// list, the exported conversions, the __complex__ protocol, repr, hash, equality, the
// number slots, construction from numbers and text, and the methods.
// Mixed arithmetic never widens a float or int operand to a complex value: a missing
// imaginary part is not +0.0, and treating it so would flip the sign of zero results.

#include "complexobject.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "Kavrel.h"
#include "internal/floatobj.h"
#include "internal/freelist.h"
#include "internal/long.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode.h"


namespace kv {
namespace {

// Wraps the value arithmetic in an object type whose parts are read-only. Exact instances are
// recycled through a capped free list, while subclass instances use their type's own allocation
// slots. Operators sort their operands into complex, real or foreign, clear errno, call the value
// functions and turn the errno they leave into exceptions. Construction from one argument tries
// text, then __complex__, then a float conversion; the form with two arguments or keywords adds
// real and imag times j. Where -1.0 is an error result it is also a valid number, so it is always
// paired with a check for a pending exception.
constexpr int64_t kComplexFreeListMax = 100;

// Looked up on each use because the list belongs to the current interpreter.
KvFreeList *complexFreeList() noexcept { return &_KvInterpreterState_GET()->freelists.complexes; }

// The cast is unchecked, so the caller must already know that op is a complex or an instance of a
// subclass.
inline KvComplexValue valueOf(KvObject *op) noexcept { return reinterpret_cast<KvComplexObj *>(op)->cval; }

// Looks only at the slots and runs no conversion, so a later conversion can still fail. The
// complex type fills neither slot, hence the separate complex checks beside the calls to this.
inline bool hasRealConversion(KvObject *op) noexcept {
    KvNumberSuite *nb = KV_TYPE(op)->tp_as_num;
    return nb != nullptr && (nb->nb_float != nullptr || nb->nb_index != nullptr);
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

KV_EXPORT KvObject *_KvComplex_NewOfType(KvTypeObject *type, KvComplexValue value) noexcept;

// Makes exact complex objects only. The caller gets a new reference, or null with an exception
// set.
KvObject *KvComplex_FromCComplex(KvComplexValue value) noexcept {
    KvComplexObj *op = static_cast<KvComplexObj *>(freeListPop(complexFreeList()));
    if (op) {
        // A recycled object gets a fresh reference but no KvObject_Init. This relies on
        // complexDealloc putting only exact complex objects on the list, so the type needs no
        // change.
        _Kv_NewReference(reinterpret_cast<KvObject *>(op));
    } else {
        op = static_cast<KvComplexObj *>(KvObject_Malloc(sizeof(KvComplexObj)));
        if (!op) return KvErr_NoMemory();
        KvObject_Init(reinterpret_cast<KvObject *>(op), &KvComplex_Type);
    }
    // Runs on both paths, since a recycled object still holds an old value.
    op->cval = value;
    return reinterpret_cast<KvObject *>(op);
}

KvObject *KvComplex_FromDoubles(double real, double imag) noexcept { return KvComplex_FromCComplex({real, imag}); }

KvObject *_KvComplex_NewOfType(KvTypeObject *type, KvComplexValue value) noexcept {
    // Exact complex goes through the free list; a subclass needs its own tp_alloc, as its
    // instances may be larger than KvComplexObj.
    if (type == &KvComplex_Type) return KvComplex_FromCComplex(value);
    KvObject *op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    reinterpret_cast<KvComplexObj *>(op)->cval = value;
    return op;
}

// Returns a new reference or null. Null has two meanings, no such method or a failure, and callers
// tell them apart with KvErr_Occurred. A result that is not null is a complex or a subclass
// instance, so valueOf may be used on it.
KvObject *_KvComplex_CallDunderComplex(KvObject *op) noexcept {
    KvObject *method = _KvObject_LookupSpecial(op, _Kv_STR(__complex__));
    if (!method) return nullptr;
    KvObject *res = KvObject_CallNoArgs(method);
    Kv_DECREF(method);
    if (!res || KvComplex_CheckExact(res)) return res;
    if (KvComplex_Check(res)) {
        // A negative return means the warning was turned into an exception, so the result is
        // released and the call fails.
        if (KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                             "%T.__complex__() must return a complex, not %T.  The ability to return an instance "
                             "of a strict subclass of complex is deprecated, and may be removed in a future "
                             "version of Kavrel.",
                             op, res) < 0) {
            Kv_DECREF(res);
            return nullptr;
        }
        return res;
    }
    KvErr_Format(KvExc_TypeError, "%T.__complex__() must return a complex, not %T", op, res);
    Kv_DECREF(res);
    return nullptr;
}

// A complex or subclass instance is read directly, without calling its __complex__. Other objects
// try that method first and then the float conversion. On failure the result is -1.0 with an
// exception set.
double KvComplex_RealAsDouble(KvObject *op) noexcept {
    if (op && KvComplex_Check(op)) return valueOf(op).real;
    if (!op) return KvFloat_AsDouble(op);
    KvObject *c = _KvComplex_CallDunderComplex(op);
    if (c) {
        double r = valueOf(c).real;
        Kv_DECREF(c);
        return r;
    }
    // Without this check a failing __complex__ would fall through to the float conversion with an
    // exception already pending.
    if (KvErr_Occurred()) return -1.0;
    return KvFloat_AsDouble(op);
}

// Takes the same route as KvComplex_RealAsDouble, except that an object with only a float
// conversion yields 0.0 once that conversion has succeeded.
double KvComplex_ImagAsDouble(KvObject *op) noexcept {
    if (op && KvComplex_Check(op)) return valueOf(op).imag;
    if (!op) return KvFloat_AsDouble(op);
    KvObject *c = _KvComplex_CallDunderComplex(op);
    if (c) {
        double i = valueOf(c).imag;
        Kv_DECREF(c);
        return i;
    }
    if (KvErr_Occurred()) return -1.0;
    // Only validates the object: a real number has no imaginary part.
    double r = KvFloat_AsDouble(op);
    return (r == -1.0 && KvErr_Occurred()) ? -1.0 : 0.0;
}

// Returns both parts from a single __complex__ call, where the two functions above would call it
// once each. Failure gives a real part of -1.0 with an exception set, which complexFromNumber
// tests for.
KvComplexValue KvComplex_AsCComplex(KvObject *op) noexcept {
    if (op && KvComplex_Check(op)) return valueOf(op);
    if (!op) return {KvFloat_AsDouble(op), 0.0};
    KvObject *c = _KvComplex_CallDunderComplex(op);
    if (c) {
        KvComplexValue v = valueOf(c);
        Kv_DECREF(c);
        return v;
    }
    if (KvErr_Occurred()) return {-1.0, 0.0};
    return {KvFloat_AsDouble(op), 0.0};
}

}  // extern "C"

namespace kv {
namespace {

// Only exact instances may enter the free list, because KvComplex_FromCComplex hands them out
// again without setting their type. When the push is refused, as with a full list, the memory is
// freed.
void complexDealloc(KvObject *op) noexcept {
    if (KV_IS_TYPE(op, &KvComplex_Type)) {
        if (!freeListPush(complexFreeList(), op, kComplexFreeListMax)) KvObject_Free(op);
    } else {
        KV_TYPE(op)->tp_free(op);
    }
}

KvObject *complexRepr(KvObject *op) noexcept {
    KvComplexValue v = valueOf(op);
    char *re = nullptr;
    char *im;
    const char *lead = "";
    const char *tail = "";
    // Only a real part of +0.0 is left out: 0+2j prints as 2j, while a real part of -0.0 prints as
    // (-0+2j) so that its sign stays visible.
    if (v.real == 0.0 && !std::signbit(v.real)) {
        im = KvOS_double_to_string(v.imag, 'r', 0, 0, nullptr);
        if (!im) return KvErr_NoMemory();
    } else {
        re = KvOS_double_to_string(v.real, 'r', 0, 0, nullptr);
        if (!re) return KvErr_NoMemory();
        // The forced sign doubles as the separator between the parts, giving (1+2j) or (1-2j).
        im = KvOS_double_to_string(v.imag, 'r', 0, KV_DBLFMT_SIGN, nullptr);
        if (!im) {
            KvMem_Free(re);
            return KvErr_NoMemory();
        }
        lead = "(";
        tail = ")";
    }
    KvObject *r = KvUnicode_FromFormat("%s%s%sj%s", lead, re ? re : "", im, tail);
    KvMem_Free(re);
    KvMem_Free(im);
    return r;
}

// A zero imaginary part contributes nothing, as zero hashes to 0, so 2+0j hashes like the float
// 2.0 and they can be equal dictionary keys.
Kv_hash_t complexHash(KvObject *op) noexcept {
    KvComplexValue v = valueOf(op);
    Kv_uhash_t hr = static_cast<Kv_uhash_t>(_Kv_HashDouble(op, v.real));
    if (hr == static_cast<Kv_uhash_t>(-1)) return -1;
    Kv_uhash_t hi = static_cast<Kv_uhash_t>(_Kv_HashDouble(op, v.imag));
    if (hi == static_cast<Kv_uhash_t>(-1)) return -1;
    Kv_uhash_t combined = hr + KV_NUMHASH_IMAG * hi;
    // -1 is reserved for errors, so a sum that happens to equal it is moved to -2. The sum is
    // unsigned because it may wrap.
    if (combined == static_cast<Kv_uhash_t>(-1)) combined = static_cast<Kv_uhash_t>(-2);
    return static_cast<Kv_hash_t>(combined);
}

// Complex numbers have no order, so only equality and inequality are answered.
KvObject *complexRichCompare(KvObject *v, KvObject *w, int op) noexcept {
    if ((op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) || !KvComplex_Check(v)) Kv_RETURN_NOTIMPLEMENTED;
    KvComplexValue a = valueOf(v);
    bool equal;
    // A nonzero or NaN imaginary part settles the matter without looking at the int.
    if (KvLong_Check(w)) {
        if (a.imag != 0.0) {
            equal = false;
        } else {
            // The float-int comparison is exact, also for ints beyond the double range.
            KvObject *re = KvFloat_FromDouble(a.real);
            if (!re) return nullptr;
            // Passes op through, so the result already fits == or != and must not be inverted
            // again below.
            KvObject *r = KvObject_RichCompare(re, w, op);
            Kv_DECREF(re);
            return r;
        }
    } else if (KvFloat_Check(w)) {
        equal = a.real == KvFloat_AS_DOUBLE(w) && a.imag == 0.0;
    } else if (KvComplex_Check(w)) {
        KvComplexValue b = valueOf(w);
        equal = a.real == b.real && a.imag == b.imag;
    } else {
        Kv_RETURN_NOTIMPLEMENTED;
    }
    // True when the finding matches the question: for != with unequal values both sides of the
    // inner comparison are false, which gives True.
    return Kv_NEWREF((equal == (op == KvCmp_EQUAL)) ? Kv_True : Kv_False);
}

// Zeros of either sign are false. A NaN part makes the value true, because NaN == 0.0 does not
// hold.
int complexBool(KvObject *op) noexcept {
    KvComplexValue v = valueOf(op);
    return !(v.real == 0.0 && v.imag == 0.0);
}

KvObject *complexNegative(KvObject *op) noexcept { return KvComplex_FromCComplex(_Kv_c_neg(valueOf(op))); }

// An exact instance can be shared since it never changes; a subclass instance is reduced to plain
// complex.
KvObject *complexPositive(KvObject *op) noexcept {
    if (KvComplex_CheckExact(op)) return Kv_NEWREF(op);
    return KvComplex_FromCComplex(valueOf(op));
}

KvObject *complexAbsolute(KvObject *op) noexcept {
    // _Kv_c_abs puts the previous errno back on success, so a stale ERANGE would otherwise be
    // reported as an overflow.
    errno = 0;
    double r = _Kv_c_abs(valueOf(op));
    if (errno == ERANGE) {
        KvErr_SetString(KvExc_OverflowError, "absolute value too large");
        return nullptr;
    }
    return KvFloat_FromDouble(r);
}

// An arithmetic operand: 2 complex (in *c), 1 real (in *x), 0 foreign, -1 error.
int arithOperand(KvObject *o, KvComplexValue *c, double *x) noexcept {
    if (KvComplex_Check(o)) {
        *c = valueOf(o);
        // Subclass instances count as complex too, and their value is read without calling
        // __complex__.
        return 2;
    }
    if (KvFloat_Check(o)) {
        *x = KvFloat_AS_DOUBLE(o);
        return 1;
    }
    if (KvLong_Check(o)) {
        *x = KvLong_AsDouble(o);
        // An int too large for a double arrives here as -1.0 with an exception set, while a
        // genuine -1 has none.
        return (*x == -1.0 && KvErr_Occurred()) ? -1 : 1;
    }
    return 0;
}

enum class Op { Add, Sub, Mul, Div };

// Each operand's kind selects the value function, so a real operand never gains an imaginary zero.
// The result is an exact complex even when the operands are subclass instances.
KvObject *binaryOp(KvObject *v, KvObject *w, Op op) noexcept {
    KvComplexValue a{}, b{};
    double x = 0.0, y = 0.0;
    int ka = arithOperand(v, &a, &x);
    if (ka < 0) return nullptr;
    if (ka == 0) Kv_RETURN_NOTIMPLEMENTED;
    int kb = arithOperand(w, &b, &y);
    if (kb < 0) return nullptr;
    // At least one operand must be complex; two reals are declined like a foreign type.
    if (kb == 0 || (ka == 1 && kb == 1)) Kv_RETURN_NOTIMPLEMENTED;
    // Must come after the operand conversions and before the arithmetic, so that the EDOM test
    // below sees only what the arithmetic set.
    errno = 0;
    KvComplexValue r{};
    if (ka == 2 && kb == 2) {
        switch (op) {
            case Op::Add: r = _Kv_c_sum(a, b); break;
            case Op::Sub: r = _Kv_c_diff(a, b); break;
            case Op::Mul: r = _Kv_c_prod(a, b); break;
            case Op::Div: r = _Kv_c_quot(a, b); break;
        }
    } else if (ka == 2) {
        switch (op) {
            case Op::Add: r = _Kv_cr_sum(a, y); break;
            case Op::Sub: r = _Kv_cr_diff(a, y); break;
            case Op::Mul: r = _Kv_cr_prod(a, y); break;
            case Op::Div: r = _Kv_cr_quot(a, y); break;
        }
    } else {
        switch (op) {
            // Adds to the real part alone: 0.0 + complex(1, -0.0) keeps the imaginary -0.0.
            case Op::Add: r = {x + b.real, b.imag}; break;
            case Op::Sub: r = _Kv_rc_diff(x, b); break;
            case Op::Mul: r = {x * b.real, x * b.imag}; break;
            case Op::Div: r = _Kv_rc_quot(x, b); break;
        }
    }
    // Only the quotients set EDOM here. Overflow is not an error for these four operators, so
    // infinite parts are returned as they are.
    if (errno == EDOM) {
        KvErr_SetString(KvExc_ZeroDivisionError, "division by zero");
        return nullptr;
    }
    return KvComplex_FromCComplex(r);
}

KvObject *complexAdd(KvObject *v, KvObject *w) noexcept { return binaryOp(v, w, Op::Add); }
KvObject *complexSubtract(KvObject *v, KvObject *w) noexcept { return binaryOp(v, w, Op::Sub); }
KvObject *complexMultiply(KvObject *v, KvObject *w) noexcept { return binaryOp(v, w, Op::Mul); }
KvObject *complexTrueDivide(KvObject *v, KvObject *w) noexcept { return binaryOp(v, w, Op::Div); }

// An operand of power and comparison as a double: 1 done, 0 foreign type, -1 error.
int realOperand(KvObject *o, double *x) noexcept {
    if (KvFloat_Check(o)) {
        *x = KvFloat_AS_DOUBLE(o);
        return 1;
    }
    if (KvLong_Check(o)) {
        *x = KvLong_AsDouble(o);
        return (*x == -1.0 && KvErr_Occurred()) ? -1 : 1;
    }
    return 0;
}

// Unlike binaryOp, power does widen a real operand, to x + 0j. *c is written only when the result
// is 1.
int powerOperand(KvObject *o, KvComplexValue *c) noexcept {
    if (KvComplex_Check(o)) {
        *c = valueOf(o);
        return 1;
    }
    double x;
    int k = realOperand(o, &x);
    if (k > 0) *c = {x, 0.0};
    return k;
}

// Picks between repeated multiplication and the polar formula, then maps EDOM and ERANGE to
// exceptions.
KvObject *complexPower(KvObject *v, KvObject *w, KvObject *z) noexcept {
    KvComplexValue a, b;
    int k = powerOperand(v, &a);
    if (k < 0) return nullptr;
    if (k == 0) Kv_RETURN_NOTIMPLEMENTED;
    k = powerOperand(w, &b);
    if (k < 0) return nullptr;
    if (k == 0) Kv_RETURN_NOTIMPLEMENTED;
    // Checked after both operands, so a foreign operand still gets NotImplemented even when a
    // modulus is given.
    if (z != Kv_None) {
        KvErr_SetString(KvExc_ValueError, "complex modulo");
        return nullptr;
    }
    // The integer route and the early returns of _Kv_c_pow do not clear errno, so an old code
    // would raise a false error.
    errno = 0;
    KvComplexValue r;
    // Small integral exponents multiply out: exact for Gaussian integers, where the polar
    // formula would leave rounding noise.
    if (b.imag == 0.0 && b.real == std::floor(b.real) && std::fabs(b.real) <= 100.0) {
        Kv_ssize_t n = static_cast<Kv_ssize_t>(b.real);
        if (n == 0) {
            r = {1.0, 0.0};
        } else if (n > 0) {
            r = _KvComplex_IntPower(a, n);
        } else {
            // The positive power is computed first and inverted once. If it is zero, the quotient
            // sets EDOM, which becomes the error for a zero base.
            r = _Kv_rc_quot(1.0, _KvComplex_IntPower(a, -n));
        }
        // Infinite or NaN bases are skipped, as an infinite result is legitimate for them. With a
        // finite base such as 1e200+0j, squaring overflows and sets ERANGE. An EDOM from the
        // quotient is left alone.
        if (std::isfinite(a.real) && std::isfinite(a.imag)) _KvComplex_AdjustRangeError(r.real, r.imag);
    } else {
        r = _Kv_c_pow(a, b);
    }
    if (errno == EDOM) {
        KvErr_SetString(KvExc_ZeroDivisionError, "zero to a negative or complex power");
        return nullptr;
    }
    if (errno == ERANGE) {
        KvErr_SetString(KvExc_OverflowError, "complex exponentiation");
        return nullptr;
    }
    return KvComplex_FromCComplex(r);
}

// ---- construction -------------------------------------------------------------------------

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads a number at s; *end == s when there is none. -1 with MemoryError set on failure.
int readNumber(const char *s, char **end, double *out) noexcept {
    // Cleared so that the ENOMEM test sees only this call.
    errno = 0;
    double x = _KvDtoa_StringToDouble(s, end);
    if (errno == ENOMEM) {
        KvErr_NoMemory();
        return -1;
    }
    // Words such as inf and nan are tried only after the digit parser consumed nothing. If this
    // fails too, *end stays at s, which callers read as no number.
    if (*end == s) x = _KvOS_ParseInfNan(s, end);
    *out = x;
    return 0;
}

// Returns null so that parsers can set the error and leave in one statement.
KvObject *malformed() noexcept {
    KvErr_SetString(KvExc_ValueError, "complex() arg is a malformed string");
    return nullptr;
}

}  // namespace
}  // namespace kv

extern "C" {

// Accepts a real part, an imaginary part ending in j or J, or both, with optional parentheses and
// outer spaces. Spaces between the parts are refused: in "1 + 2j" the parse takes 1, skips the
// space and then finds + where the text should end.
KV_EXPORT KvObject *_KvComplex_ParseText(KvTypeObject *type, const char *s) noexcept {
    double x = 0.0, y = 0.0;
    const char *p = s;
    char *end;
    while (isSpace(*p)) p++;
    bool paren = false;
    if (*p == '(') {
        paren = true;
        p++;
        while (isSpace(*p)) p++;
    }
    double num;
    // The unit j cannot be told from bad text until a number has been looked for, so an empty
    // match is sorted out below.
    if (readNumber(p, &end, &num) < 0) return nullptr;
    if (end == p) {
        // Only an imaginary unit, perhaps signed: "j", "+j", "-J".
        double sign = 1.0;
        if (*p == '+' || *p == '-') {
            sign = *p == '-' ? -1.0 : 1.0;
            p++;
        }
        if (*p != 'j' && *p != 'J') return malformed();
        p++;
        y = sign;
    } else {
        p = end;
        // A sign after the first number makes that number the real part, and an imaginary part
        // must follow.
        if (*p == '+' || *p == '-') {
            x = num;
            double second;
            // Starts at the sign, so the number carries it: for "1-2j" second is -2. For "1-j"
            // nothing is read, and the sign alone gives y = -1.
            if (readNumber(p, &end, &second) < 0) return nullptr;
            if (end == p) {
                y = *p == '-' ? -1.0 : 1.0;
                p++;
            } else {
                y = second;
                p = end;
            }
            // Refuses two numbers without a unit, such as "1+2".
            if (*p != 'j' && *p != 'J') return malformed();
            p++;
        } else if (*p == 'j' || *p == 'J') {
            y = num;
            p++;
        } else {
            x = num;
        }
    }
    while (isSpace(*p)) p++;
    if (paren) {
        // An opening parenthesis must be closed. A stray closing one without it is caught by the
        // end test below.
        if (*p != ')') return malformed();
        p++;
        while (isSpace(*p)) p++;
    }
    if (*p != '\0') return malformed();
    return _KvComplex_NewOfType(type, {x, y});
}

}  // extern "C"

namespace kv {
namespace {

// Adapts _KvComplex_ParseText to the callback signature. The length is ignored because the parser
// stops at the terminating NUL.
KvObject *parseCallback(const char *s, Kv_ssize_t, void *type) noexcept {
    return _KvComplex_ParseText(static_cast<KvTypeObject *>(type), s);
}

// Normalises digits and spaces to ASCII first, so the parser only has to handle plain characters.
// The underscore helper then runs parseCallback, with type passed through as its context.
KvObject *fromText(KvTypeObject *type, KvObject *text) noexcept {
    KvObject *ascii = _KvUnicode_TransformDecimalAndSpaceToASCII(text);
    if (!ascii) return nullptr;
    Kv_ssize_t len;
    const char *s = KvUnicode_AsUTF8AndSize(ascii, &len);
    if (!s) {
        Kv_DECREF(ascii);
        return nullptr;
    }
    // A NUL inside the text would end the parse early and accept a truncated string.
    if (static_cast<Kv_ssize_t>(std::strlen(s)) != len) {
        Kv_DECREF(ascii);
        return malformed();
    }
    KvObject *r = _KvOS_ParseNumberWithUnderscores(s, len, "complex", text, type, parseCallback);
    // Released only after the parse, because s was obtained from ascii and is read until then.
    Kv_DECREF(ascii);
    return r;
}

// Returns the new float reference as well as its value, so the caller must release it; null means
// an exception is set and *out was not written.
KvObject *realFloat(KvObject *o, double *out) noexcept {
    KvObject *f = KvNumber_Float(o);
    if (!f) return nullptr;
    *out = KvFloat_AS_DOUBLE(f);
    return f;
}

// Computes real + imag * j, where either argument may itself be complex. For complex(1+2j, 3+4j)
// the real part is 1 - 4 = -3 and the imaginary part is 3 + 2 = 5. Text is not parsed here, so a
// string is only accepted as a single positional argument.
KvObject *newFromParts(KvTypeObject *type, KvObject *r, KvObject *i) noexcept {
    KvObject *viaDunder = _KvComplex_CallDunderComplex(r);
    // A null result with no exception only means that r has no __complex__, and r itself is then
    // used.
    if (!viaDunder && KvErr_Occurred()) return nullptr;
    // Owns the converted object, so the many returns below need no release of their own.
    Ref held(viaDunder);
    KvObject *value = viaDunder ? viaDunder : r;
    if (!KvComplex_Check(value) && !hasRealConversion(value)) {
        KvErr_Format(KvExc_TypeError, "complex() argument 'real' must be a real number, not %T", r);
        return nullptr;
    }
    // imag is checked before any conversion runs, and its __complex__ is never tried.
    if (i && !KvComplex_Check(i) && !hasRealConversion(i)) {
        KvErr_Format(KvExc_TypeError, "complex() argument 'imag' must be a real number, not %T", i);
        return nullptr;
    }
    KvComplexValue cr{0.0, 0.0}, ci{0.0, 0.0};
    bool realWasComplex = false;
    if (KvComplex_Check(value)) {
        cr = valueOf(value);
        realWasComplex = true;
        // Tests the original argument, not the converted value, so an object that offers both
        // __complex__ and a float conversion passes without a warning.
        if (!hasRealConversion(r) &&
            KvErr_WarnFormat(KvExc_DeprecationWarning, 1, "complex() argument 'real' must be a real number, not %T",
                             r) < 0)
            return nullptr;
    } else {
        KvObject *f = realFloat(value, &cr.real);
        if (!f) return nullptr;
        Kv_DECREF(f);
    }
    if (!i) {
        // With imag absent, the imaginary part of a complex real argument carries over unchanged,
        // without an addition that could turn -0.0 into +0.0.
        ci.real = cr.imag;
    } else if (KvComplex_Check(i)) {
        if (KvErr_WarnFormat(KvExc_DeprecationWarning, 1, "complex() argument 'imag' must be a real number, not %T",
                             i) < 0)
            return nullptr;
        ci = valueOf(i);
        // The imaginary part of imag, times j, is a negative real contribution, because j * j is
        // -1.
        cr.real -= ci.imag;
    } else {
        KvObject *f = realFloat(i, &ci.real);
        if (!f) return nullptr;
        Kv_DECREF(f);
    }
    // Skipped without imag, where the part was already copied and would be counted twice. It is
    // also skipped for a real first argument, so an imag of -0.0 keeps its sign.
    if (realWasComplex && i) ci.real += cr.imag;
    return _KvComplex_NewOfType(type, {cr.real, ci.real});
}

// The order of the tests matters: an exact complex is returned as the same object, and __complex__
// comes before the direct value read so that a subclass can override it.
KvObject *newFromOne(KvTypeObject *type, KvObject *r) noexcept {
    if (KvComplex_CheckExact(r) && type == &KvComplex_Type) return Kv_NEWREF(r);
    if (KvUnicode_Check(r)) return fromText(type, r);
    KvObject *c = _KvComplex_CallDunderComplex(r);
    if (c) {
        // Copies the value into the requested type, which also drops any subclass that __complex__
        // returned.
        KvObject *res = _KvComplex_NewOfType(type, valueOf(c));
        Kv_DECREF(c);
        return res;
    }
    if (KvErr_Occurred()) return nullptr;
    if (KvComplex_Check(r)) return _KvComplex_NewOfType(type, valueOf(r));
    if (hasRealConversion(r)) {
        double x = KvFloat_AsDouble(r);
        if (x == -1.0 && KvErr_Occurred()) return nullptr;
        return _KvComplex_NewOfType(type, {x, 0.0});
    }
    KvErr_Format(KvExc_TypeError, "complex() argument must be a string or a number, not %T", r);
    return nullptr;
}

// Any keyword, even real alone, selects the two-part route. No arguments at all gives 0+0j.
KvObject *complexNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    bool anyKeywords = kwds && KvDict_GET_SIZE(kwds) > 0;
    if (nargs > 1 || anyKeywords) {
        static const char *const kwlist[] = {"real", "imag", nullptr};
        KvObject *r = nullptr, *i = nullptr;
        if (!KvArg_ParseTupleAndKeywords(args, kwds, "|OO:complex", kwlist, &r, &i)) return nullptr;
        // r and i stay null when not given. A missing real becomes the int 0, while a missing imag
        // is passed on as null, which newFromParts treats differently from zero.
        return newFromParts(type, r ? r : smallInt(0), i);
    }
    if (nargs == 0) return _KvComplex_NewOfType(type, {0.0, 0.0});
    return newFromOne(type, KvTuple_GET_ITEM(args, 0));
}

// ---- methods --------------------------------------------------------------------------------

KvObject *complexFromNumber(KvObject *cls, KvObject *number) noexcept {
    KvTypeObject *type = reinterpret_cast<KvTypeObject *>(cls);
    if (type == &KvComplex_Type && KvComplex_CheckExact(number)) return Kv_NEWREF(number);
    KvComplexValue v = KvComplex_AsCComplex(number);
    if (v.real == -1.0 && KvErr_Occurred()) return nullptr;
    KvObject *c = KvComplex_FromCComplex(v);
    if (!c || type == &KvComplex_Type) return c;
    // A subclass is called with the finished complex, so its own constructor runs; the call makes
    // its own result and c is released afterwards.
    KvObject *r = KvObject_CallOneArg(cls, c);
    Kv_DECREF(c);
    return r;
}

// Flips the sign of the imaginary part even for zero, so 1+0j gives an imaginary part of -0.0. A
// subclass instance yields a plain complex.
KvObject *complexConjugate(KvObject *self, KvObject *) noexcept {
    KvComplexValue v = valueOf(self);
    return KvComplex_FromDoubles(v.real, -v.imag);
}

KvObject *complexDunderComplex(KvObject *self, KvObject *) noexcept {
    if (KvComplex_CheckExact(self)) return Kv_NEWREF(self);
    return KvComplex_FromCComplex(valueOf(self));
}

// Gives both parts as floats, which lets the two-argument constructor rebuild the value with the
// signs of its zeros.
KvObject *complexGetNewArgs(KvObject *self, KvObject *) noexcept {
    KvComplexValue v = valueOf(self);
    return Kv_BuildValue("(dd)", v.real, v.imag);
}

// The writer has to end in exactly one of two ways, released on failure or finished into a string
// on success.
KvObject *complexFormat(KvObject *self, KvObject *spec) noexcept {
    if (!KvUnicode_Check(spec)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "__format__", "argument", "str",
                     spec == Kv_None ? "None" : KV_TYPE(spec)->tp_name);
        return nullptr;
    }
    _KvUnicodeWriter writer;
    _KvUnicodeWriter_Init(&writer);
    if (_KvComplex_FormatSpecIntoWriter(&writer, self, spec, 0, KvUnicode_GET_LENGTH(spec)) < 0) {
        _KvUnicodeWriter_Dealloc(&writer);
        return nullptr;
    }
    return _KvUnicodeWriter_Finish(&writer);
}

// from_number is a class method, so its first argument is the type rather than an instance. The
// null entry ends the table.
KvMethodEntry complexMethods[] = {
    {"from_number", KV_CFUNC(complexFromNumber), METH_ONEARG | METH_CLASS,
     "from_number($type, number, /)\n--\n\nConvert number to a complex floating-point number."},
    {"conjugate", KV_CFUNC(complexConjugate), METH_ZEROARGS,
     "conjugate($self, /)\n--\n\nReturn the complex conjugate of its argument. (3-4j).conjugate() == 3+4j."},
    {"__complex__", KV_CFUNC(complexDunderComplex), METH_ZEROARGS,
     "__complex__($self, /)\n--\n\nConvert this value to exact type complex."},
    {"__getnewargs__", KV_CFUNC(complexGetNewArgs), METH_ZEROARGS, "__getnewargs__($self, /)\n--\n\n"},
    {"__format__", KV_CFUNC(complexFormat), METH_ONEARG,
     "__format__($self, format_spec, /)\n--\n\nConvert to a string according to format_spec."},
    {nullptr, nullptr, 0, nullptr},
};

// Both entries read straight from the stored value. They are read-only because equal values must
// keep their hash and instances are shared freely.
KvMemberEntry complexMembers[] = {
    {"real", Kv_T_FLOAT64, static_cast<Kv_ssize_t>(offsetof(KvComplexObj, cval.real)), Kv_READONLY,
     "the real part of a complex number"},
    {"imag", Kv_T_FLOAT64, static_cast<Kv_ssize_t>(offsetof(KvComplexObj, cval.imag)), Kv_READONLY,
     "the imaginary part of a complex number"},
    {nullptr, 0, 0, 0, nullptr},
};

// The float and index slots are absent, so hasRealConversion is false for a plain complex and
// newFromParts warns when one is passed as a part.
KvNumberSuite complexAsNumber = {
    .nb_add = complexAdd,
    .nb_subtract = complexSubtract,
    .nb_multiply = complexMultiply,
    .nb_power = complexPower,
    .nb_negative = complexNegative,
    .nb_positive = complexPositive,
    .nb_absolute = complexAbsolute,
    .nb_bool = complexBool,
    .nb_true_divide = complexTrueDivide,
};

}  // namespace
}  // namespace kv

extern "C" {

// Subclassing is allowed, which is why code that shares or recycles objects tests for the exact
// type. The allocation and free slots here serve subclass instances, while exact ones normally
// pass through the free list.
KvTypeObject KvComplex_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "complex",
    .tp_basicsize = sizeof(KvComplexObj),
    .tp_dealloc = kv::complexDealloc,
    .tp_repr = kv::complexRepr,
    .tp_as_num = &kv::complexAsNumber,
    .tp_hash = kv::complexHash,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | _Kv_TPFLAGS_MATCH_SELF,
    .tp_doc = "complex(real=0, imag=0)\n--\n\nCreate a complex number from a string or numbers.\n\n"
              "If a string is given, parse it as a complex number.\n"
              "If a single number is given, convert it to a complex number.\n"
              "If the 'real' or 'imag' arguments are given, create a complex number\n"
              "with the specified real and imaginary components.",
    .tp_richcompare = kv::complexRichCompare,
    .tp_methods = kv::complexMethods,
    .tp_members = kv::complexMembers,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = kv::complexNew,
    .tp_free = KvObject_Free,
    .tp_version_tag = 11,
};

}  // extern "C"
