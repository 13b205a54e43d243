// Modules/_decimal/decimal_number.cpp: the Decimal type: its operators, value methods,
// comparison and hash, and its conversions out to ints, floats, ratios and tuples.

#include <climits>
#include <cstring>

#include "decimal_internal.h"

// Implements the Decimal type: operator slots, named methods, comparison, hashing and conversions
// out, bound together by decimalSlots and decimalSpec. A typical operation finds the module state,
// from the operands' types in a slot or from the defining class in a method, then obtains a
// context, converts the operands, lets libmpdec write into a new Decimal with a local status word,
// and hands that status to the context, which may raise. Context and converted operands are owned
// references that the function releases before it returns. No method here alters the number of
// self, which lets copies return self and the hash be cached.
extern "C" KV_EXPORT KvObject *_KvLong_GCD(KvObject *a, KvObject *b) KV_NOEXCEPT;

namespace kv::decimal {

namespace {

/// The module state by the first operand whose type derives from Decimal.
ModuleState *stateOfOperands(KvObject *a, KvObject *b, KvObject *c = nullptr) noexcept {
    // In an expression such as 1 + Decimal(2) the Decimal is the second operand, so the first one
    // alone cannot identify the module.
    KvObject *ops[3] = {a, b, c};
    for (KvObject *op : ops) {
        if (!op) continue;
        KvTypeObject *base = nullptr;
        // The token is the address of decimalSpec, set by Kv_tp_token in decimalSlots, so Decimal
        // is found as a base of subclasses too. The result is 1 when found, 0 when not, and
        // negative with an error set.
        int found = KvType_GetBaseByToken(KV_TYPE(op), &decimalSpec, &base);
        if (found < 0) return nullptr;
        if (found) {
            ModuleState *st = static_cast<ModuleState *>(KvType_GetModuleState(base));
            // The lookup returned a new reference. The state stays valid without it, because the
            // operand keeps its type alive and the type keeps its module alive.
            Kv_DECREF(reinterpret_cast<KvObject *>(base));
            return st;
        }
    }
    KvErr_SetString(KvExc_SystemError, "no Decimal operand");
    return nullptr;
}

// ---- number slots -------------------------------------------------------------------------

/// Both operands converted without raising: 1, or 0 with *result NotImplemented or null.
int slotOperands(ModuleState *st, KvObject *a, KvObject *b, KvObject *context, KvObject **x, KvObject **y,
                 KvObject **result) noexcept {
    // On failure *x is not an operand but the slot's answer. NotImplemented passed on this way
    // lets the interpreter try the other operand's reflected method before it raises TypeError.
    if (!convertOperand(st, false, a, x, context)) {
        *result = *x;
        return 0;
    }
    if (!convertOperand(st, false, b, y, context)) {
        // The first conversion succeeded, so its reference has to go. After a return of 0 the
        // caller owns only *result.
        Kv_DECREF(*x);
        *result = *y;
        return 0;
    }
    return 1;
}

// One instance per operator, with the libmpdec function fixed at compile time so that the instance
// has the plain two-argument form of a number slot. When slotOperands returns 0, r already holds
// the answer and x and y must not be touched.
template <BinaryOp Op>
KvObject *binarySlot(KvObject *a, KvObject *b) noexcept {
    ModuleState *st = stateOfOperands(a, b);
    if (!st) return nullptr;
    KvObject *context = currentContext(st);
    if (!context) return nullptr;
    KvObject *x, *y, *r;
    if (slotOperands(st, a, b, context, &x, &y, &r)) {
        r = applyBinary(st, Op, x, y, context);
        Kv_DECREF(x);
        Kv_DECREF(y);
    }
    Kv_DECREF(context);
    return r;
}

KvObject *divmodSlot(KvObject *a, KvObject *b) noexcept {
    ModuleState *st = stateOfOperands(a, b);
    if (!st) return nullptr;
    KvObject *context = currentContext(st);
    if (!context) return nullptr;
    KvObject *x, *y, *r;
    if (slotOperands(st, a, b, context, &x, &y, &r)) {
        // Quotient and remainder come from a single division and are returned as one pair.
        r = applyDivmod(st, x, y, context);
        Kv_DECREF(x);
        Kv_DECREF(y);
    }
    Kv_DECREF(context);
    return r;
}

// Serves both a ** b, where the interpreter passes None for m, and pow(a, b, m). The two need
// different libmpdec functions: plain power rounds to the context, whereas the modular form works
// on integers.
KvObject *powerSlot(KvObject *a, KvObject *b, KvObject *m) noexcept {
    // None is never a Decimal, so it is dropped from the search. A real modulus takes part,
    // because it may be the only Decimal of the three.
    ModuleState *st = stateOfOperands(a, b, m == Kv_None ? nullptr : m);
    if (!st) return nullptr;
    KvObject *context = currentContext(st);
    if (!context) return nullptr;
    KvObject *x, *y, *r;
    if (slotOperands(st, a, b, context, &x, &y, &r)) {
        if (m == Kv_None) {
            r = applyBinary(st, mpd_qpow, x, y, context);
        } else {
            KvObject *z;
            if (convertOperand(st, false, m, &z, context)) {
                r = applyTernary(st, mpd_qpowmod, x, y, z, context);
                Kv_DECREF(z);
            } else {
                // The failed conversion left NotImplemented or null in z. That becomes the result,
                // and x and y are still released below.
                r = z;
            }
        }
        Kv_DECREF(x);
        Kv_DECREF(y);
    }
    Kv_DECREF(context);
    return r;
}

// The operand of a unary slot is already a Decimal, so no conversion is needed. The result is
// rounded to the context even for plus: with a precision of 3, +Decimal('1.2345') gives 1.23.
template <UnaryOp Op>
KvObject *unarySlot(KvObject *a) noexcept {
    ModuleState *st = stateOfType(KV_TYPE(a));
    if (!st) return nullptr;
    KvObject *context = currentContext(st);
    if (!context) return nullptr;
    KvObject *r = applyUnary(st, Op, a, context);
    Kv_DECREF(context);
    return r;
}

// Infinities and NaNs count as true. They are tested first because mpd_iszerocoeff looks only at
// the coefficient, which says nothing about the truth of a special value.
int boolSlot(KvObject *a) noexcept { return mpd_isspecial(mpdOf(a)) || !mpd_iszerocoeff(mpdOf(a)); }

KvObject *toIntWith(KvObject *self, int round) noexcept;

// Drops the fraction toward zero: int(Decimal('-2.7')) is -2.
KvObject *intSlot(KvObject *a) noexcept { return toIntWith(a, MPD_ROUND_DOWN); }

// Goes through text, so the float parser does the correctly rounded conversion from decimal to
// binary.
KvObject *floatSlot(KvObject *a) noexcept {
    const mpd_t *m = mpdOf(a);
    KvObject *text;
    if (mpd_issnan(m)) {
        KvErr_SetString(KvExc_ValueError, "cannot convert signaling NaN to float");
        return nullptr;
    }
    if (mpd_isnan(m)) {
        // A NaN may carry digits, as in NaN123, which the float parser would reject. The payload
        // is dropped and only the sign is kept.
        text = KvUnicode_FromString(mpd_isnegative(m) ? "-nan" : "nan");
    } else {
        text = KvObject_Str(a);
    }
    if (!text) return nullptr;
    KvObject *f = KvFloat_FromString(text);
    Kv_DECREF(text);
    return f;
}

// ---- value methods ------------------------------------------------------------------------

/// Parses the method's parameters into out (absent ones null): positional or keyword.
bool methodArgs(_KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames, int minpos,
                int maxpos, KvObject **out) noexcept {
    // Room for four parameters, so maxpos must not exceed 4. The pointers handed out are borrowed
    // from the caller's arguments.
    KvObject *buf[4] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, minpos, maxpos, 0, 0, buf);
    if (!argv) return false;
    // Without keywords the unpacker may return args itself, and then only nargs entries exist.
    // Reading up to maxpos would run past the caller's array. Otherwise argv is buf, zeroed above,
    // where absent parameters are null.
    Kv_ssize_t have = argv == args ? nargs : maxpos;
    for (int i = 0; i < maxpos; ++i) out[i] = i < have ? argv[i] : nullptr;
    return true;
}

// The signature belongs to METH_METHOD | METH_VECTOR | METH_KWARGS, the flags that KWM sets. The
// argument cls is the class that defines the method, not the type of self, so the module state is
// found for instances of subclasses as well.
#define DEC_METHOD_HEAD(name) \
    KvObject *dec_##name(KvObject *self, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept

// Defines a method with an optional context parameter. The operand is self, already a Decimal, so
// it goes to applyUnary unconverted. The parser is static because it caches its keyword names
// after the first call.
#define DEC_CONTEXT_UNARY(name, op)                                                                     \
    DEC_METHOD_HEAD(name) {                                                                             \
        static const char *const keywords[] = {"context", nullptr};                                    \
        static _KvArg_Parser parser = {nullptr, keywords, #name, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr}; \
        KvObject *a[1];                                                                                 \
        if (!methodArgs(&parser, args, nargs, kwnames, 0, 1, a)) return nullptr;                         \
        ModuleState *st = stateOfDefining(cls);                                                         \
        KvObject *context = resolveContext(st, a[0]);                                                   \
        if (!context) return nullptr;                                                                   \
        KvObject *r = applyUnary(st, op, self, context);                                                \
        Kv_DECREF(context);                                                                             \
        return r;                                                                                       \
    }

/// self and the given operands converted under the resolved context.
bool operandsWithContext(ModuleState *st, KvObject *self, KvObject *const *others, int count, KvObject *ctxArg,
                         KvObject **context, KvObject **ops) noexcept {
    *context = resolveContext(st, ctxArg);
    if (!*context) return false;
    // Unused places stay null, and convertOperands is told to read only count + 1 of them. The
    // array limits count to 2, the number fma needs.
    KvObject *in[3] = {self, count > 0 ? others[0] : nullptr, count > 1 ? others[1] : nullptr};
    if (!convertOperands(st, in, count + 1, ops, *context)) {
        // Clearing, not just releasing, leaves the caller with null, so on false it has nothing to
        // free.
        Kv_CLEAR(*context);
        return false;
    }
    return true;
}

// The compute expression is pasted into the function body, so it can use st, context and the
// converted operands x[0] (self) and x[1] (other). It must yield a new reference or null with an
// error set, since both operands and the context are released right after it.
#define DEC_CONTEXT_BINARY_BODY(name, compute)                                                         \
    DEC_METHOD_HEAD(name) {                                                                             \
        static const char *const keywords[] = {"other", "context", nullptr};                           \
        static _KvArg_Parser parser = {nullptr, keywords, #name, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr}; \
        KvObject *a[2];                                                                                 \
        if (!methodArgs(&parser, args, nargs, kwnames, 1, 2, a)) return nullptr;                         \
        ModuleState *st = stateOfDefining(cls);                                                         \
        KvObject *context, *x[2];                                                                       \
        if (!operandsWithContext(st, self, a, 1, a[1], &context, x)) return nullptr;                    \
        KvObject *r = (compute);                                                                        \
        releaseOperands(x, 2);                                                                          \
        Kv_DECREF(context);                                                                             \
        return r;                                                                                       \
    }

#define DEC_CONTEXT_BINARY(name, op) DEC_CONTEXT_BINARY_BODY(name, applyBinary(st, op, x[0], x[1], context))

// Each line defines a function dec_<name>. KWM in the method table builds the same name, so a new
// method needs a line in both places. Here normalize is mpd_qreduce, which strips trailing zeros:
// 1.200 becomes 1.2.
DEC_CONTEXT_UNARY(exp, mpd_qexp)
DEC_CONTEXT_UNARY(ln, mpd_qln)
DEC_CONTEXT_UNARY(log10, mpd_qlog10)
DEC_CONTEXT_UNARY(next_minus, mpd_qnext_minus)
DEC_CONTEXT_UNARY(next_plus, mpd_qnext_plus)
DEC_CONTEXT_UNARY(normalize, mpd_qreduce)
DEC_CONTEXT_UNARY(sqrt, mpd_qsqrt)
DEC_CONTEXT_UNARY(logb, mpd_qlogb)
DEC_CONTEXT_UNARY(logical_invert, mpd_qinvert)

DEC_CONTEXT_BINARY(compare, compare)
DEC_CONTEXT_BINARY(compare_signal, compareSignal)
DEC_CONTEXT_BINARY(max, mpd_qmax)
DEC_CONTEXT_BINARY(max_mag, mpd_qmax_mag)
DEC_CONTEXT_BINARY(min, mpd_qmin)
DEC_CONTEXT_BINARY(min_mag, mpd_qmin_mag)
DEC_CONTEXT_BINARY(next_toward, mpd_qnext_toward)
DEC_CONTEXT_BINARY(remainder_near, mpd_qrem_near)
DEC_CONTEXT_BINARY(logical_and, mpd_qand)
DEC_CONTEXT_BINARY(logical_or, mpd_qor)
DEC_CONTEXT_BINARY(logical_xor, mpd_qxor)
DEC_CONTEXT_BINARY(rotate, mpd_qrotate)
DEC_CONTEXT_BINARY(scaleb, mpd_qscaleb)
DEC_CONTEXT_BINARY(shift, mpd_qshift)
DEC_CONTEXT_BINARY(copy_sign, copySign)
DEC_CONTEXT_BINARY_BODY(compare_total, quietCompareTotal(st, x[0], x[1], false))
DEC_CONTEXT_BINARY_BODY(compare_total_mag, quietCompareTotal(st, x[0], x[1], true))
DEC_CONTEXT_BINARY_BODY(same_quantum, KvBool_FromLong(mpd_same_quantum(mpdOf(x[0]), mpdOf(x[1]))))

DEC_METHOD_HEAD(fma) {
    // The product is not rounded before the addition. With a precision of 3, 1.01 * 1.01 - 1.02
    // gives 0.0001 here, while a separate multiplication would first round 1.0201 to 1.02 and
    // leave zero.
    static const char *const keywords[] = {"other", "third", "context", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "fma", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *a[3];
    if (!methodArgs(&parser, args, nargs, kwnames, 2, 3, a)) return nullptr;
    ModuleState *st = stateOfDefining(cls);
    KvObject *context, *x[3];
    if (!operandsWithContext(st, self, a, 2, a[2], &context, x)) return nullptr;
    KvObject *r = applyTernary(st, mpd_qfma, x[0], x[1], x[2], context);
    releaseOperands(x, 3);
    Kv_DECREF(context);
    return r;
}

/// The context's parameters with the rounding given by name (None keeps the context's).
bool workingContext(ModuleState *st, KvObject *rounding, KvObject *context, mpd_context_t *out) noexcept {
    *out = *ctxOf(context);
    // The override goes into the copy, so the caller's context keeps its own mode after the call.
    if (rounding && rounding != Kv_None) {
        int mode = roundingFromName(st, rounding);
        if (mode < 0) return false;
        out->round = mode;
    }
    return true;
}

// Gives self the exponent of the first argument: 3.14159 quantized to 0.01 becomes 3.14. Only the
// exponent of that argument matters, not its digits.
DEC_METHOD_HEAD(quantize) {
    static const char *const keywords[] = {"exp", "rounding", "context", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "quantize", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *a[3];
    if (!methodArgs(&parser, args, nargs, kwnames, 1, 3, a)) return nullptr;
    ModuleState *st = stateOfDefining(cls);
    KvObject *context = resolveContext(st, a[2]);
    if (!context) return nullptr;
    mpd_context_t work;
    KvObject *x[2];
    KvObject *in[2] = {self, a[0]};
    KvObject *r = nullptr;
    // The order matters for clean-up: x is filled only if the rounding name was accepted, so the
    // operands are released inside this branch and nowhere else.
    if (workingContext(st, a[1], context, &work) && convertOperands(st, in, 2, x, context)) {
        r = newDecimal(st);
        uint32_t status = 0;
        // Computation uses the working copy, but the conditions are collected in status and
        // recorded on the real context below. Flags set on the copy would be lost.
        if (r) mpd_qquantize(mpdOf(r), mpdOf(x[0]), mpdOf(x[1]), &work, &status);
        releaseOperands(x, 2);
        if (r && recordStatus(context, status)) Kv_CLEAR(r);
    }
    Kv_DECREF(context);
    return r;
}

/// The to_integral family: the value rounded to an integral value by the given or context rounding.
KvObject *toIntegral(const char *name, KvObject *self, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                     KvObject *kwnames, _KvArg_Parser *parser, bool exact) noexcept {
    (void)name;
    KvObject *a[2];
    if (!methodArgs(parser, args, nargs, kwnames, 0, 2, a)) return nullptr;
    ModuleState *st = stateOfDefining(cls);
    KvObject *context = resolveContext(st, a[1]);
    if (!context) return nullptr;
    mpd_context_t work;
    KvObject *r = nullptr;
    if (workingContext(st, a[0], context, &work)) {
        r = newDecimal(st);
        uint32_t status = 0;
        if (r) {
            // Both forms give the same value. The exact one also reports Inexact and Rounded when
            // digits are lost, so it can raise under a context that traps them.
            if (exact) mpd_qround_to_intx(mpdOf(r), mpdOf(self), &work, &status);
            else mpd_qround_to_int(mpdOf(r), mpdOf(self), &work, &status);
            if (recordStatus(context, status)) Kv_CLEAR(r);
        }
    }
    Kv_DECREF(context);
    return r;
}

// Each method gets its own static parser, since the parser carries the method's name for error
// messages. The shared work is done in toIntegral.
#define DEC_TO_INTEGRAL(name, exact)                                                                   \
    DEC_METHOD_HEAD(name) {                                                                             \
        static const char *const keywords[] = {"rounding", "context", nullptr};                        \
        static _KvArg_Parser parser = {nullptr, keywords, #name, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr}; \
        return toIntegral(#name, self, cls, args, nargs, kwnames, &parser, exact);                      \
    }

DEC_TO_INTEGRAL(to_integral, false)
DEC_TO_INTEGRAL(to_integral_value, false)
DEC_TO_INTEGRAL(to_integral_exact, true)

/// The predicates and text forms that read a context.
template <typename F>
KvObject *withContext(const char *name, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames,
                      KvTypeObject *cls, _KvArg_Parser *parser, F f) noexcept {
    (void)name;
    // The context stays owned here while f runs, so f may borrow it but must return a new
    // reference of its own.
    KvObject *a[1];
    if (!methodArgs(parser, args, nargs, kwnames, 0, 1, a)) return nullptr;
    ModuleState *st = stateOfDefining(cls);
    KvObject *context = resolveContext(st, a[0]);
    if (!context) return nullptr;
    KvObject *r = f(context);
    Kv_DECREF(context);
    return r;
}

// The expression runs inside a lambda that captures self and receives the resolved context, so
// those two names are what it can use.
#define DEC_WITH_CONTEXT(name, expr)                                                                   \
    DEC_METHOD_HEAD(name) {                                                                             \
        static const char *const keywords[] = {"context", nullptr};                                    \
        static _KvArg_Parser parser = {nullptr, keywords, #name, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr}; \
        return withContext(#name, args, nargs, kwnames, cls, &parser,                                   \
                           [self](KvObject *context) noexcept -> KvObject * { return (expr); });        \
    }

DEC_WITH_CONTEXT(is_normal, KvBool_FromLong(isNormal(mpdOf(self), ctxOf(context))))
DEC_WITH_CONTEXT(is_subnormal, KvBool_FromLong(isSubnormal(mpdOf(self), ctxOf(context))))
DEC_WITH_CONTEXT(number_class, numberClass(self, context))
DEC_WITH_CONTEXT(to_eng_string,
                 decimalText(self, reinterpret_cast<ContextObject *>(context)->capitals != 0, true))

#define DEC_PREDICATE(name, test) \
    KvObject *dec_##name(KvObject *self, KvObject *) noexcept { return KvBool_FromLong(test(mpdOf(self))); }

bool always(const mpd_t *) noexcept { return true; }
bool finite(const mpd_t *m) noexcept { return !mpd_isspecial(m); }

// Stored numbers are reported as canonical without looking at them. The other predicates pass on
// libmpdec's tests and neither read a context nor set a flag.
DEC_PREDICATE(is_canonical, always)
DEC_PREDICATE(is_finite, finite)
DEC_PREDICATE(is_infinite, mpd_isinfinite)
DEC_PREDICATE(is_nan, mpd_isnan)
DEC_PREDICATE(is_qnan, mpd_isqnan)
DEC_PREDICATE(is_snan, mpd_issnan)
DEC_PREDICATE(is_signed, mpd_isnegative)
DEC_PREDICATE(is_zero, mpd_iszero)

KvObject *dec_adjusted(KvObject *self, KvObject *) noexcept {
    const mpd_t *m = mpdOf(self);
    // This is the exponent of the leading digit. For 123.45 the coefficient has 5 digits and the
    // exponent is -2, so the result is -2 + 5 - 1 = 2. Infinities and NaNs have no such digit and
    // give 0.
    return KvLong_FromSsize_t(mpd_isspecial(m) ? 0 : mpd_adjexp(m));
}

DEC_METHOD_HEAD(radix) {
    (void)self;
    (void)args;
    if (!noArguments("radix() takes no arguments", nargs, kwnames)) return nullptr;
    return newRadix(stateOfDefining(cls));
}

/// copy_abs and copy_negate: no context; a memory shortage raises directly.
KvObject *signCopy(KvObject *self, KvTypeObject *cls, Kv_ssize_t nargs, KvObject *kwnames, const char *message,
                   bool negate) noexcept {
    if (!noArguments(message, nargs, kwnames)) return nullptr;
    // The result has the exact Decimal type even if self is of a subclass. Nothing is rounded, so
    // the value may have more digits than the current precision allows.
    KvObject *r = newDecimal(stateOfDefining(cls));
    if (!r) return nullptr;
    uint32_t status = 0;
    if (negate) mpd_qcopy_negate(mpdOf(r), mpdOf(self), &status);
    else mpd_qcopy_abs(mpdOf(r), mpdOf(self), &status);
    // No context is at hand to record the status, so the one condition that a plain copy can meet
    // is checked by hand.
    if (status & MPD_Malloc_error) {
        Kv_DECREF(r);
        return KvErr_NoMemory();
    }
    return r;
}

DEC_METHOD_HEAD(copy_abs) {
    (void)args;
    return signCopy(self, cls, nargs, kwnames, "copy_abs() takes no arguments", false);
}

DEC_METHOD_HEAD(copy_negate) {
    (void)args;
    return signCopy(self, cls, nargs, kwnames, "copy_negate() takes no arguments", true);
}

// Returning self is enough because the number does not change after construction. Subclass
// instances come back as themselves too.
KvObject *dec_self(KvObject *self, KvObject *) noexcept { return Kv_NewRef(self); }
KvObject *dec_deepcopy(KvObject *self, KvObject *) noexcept { return Kv_NewRef(self); }

KvObject *dec_real(KvObject *self, void *) noexcept { return Kv_NewRef(self); }

// Returns a fresh zero each time, of the exact Decimal type. The widest context is used so that
// storing 0 cannot be affected by the user's limits.
KvObject *dec_imag(KvObject *self, void *) noexcept {
    ModuleState *st = stateOfType(KV_TYPE(self));
    if (!st) return nullptr;
    KvObject *r = newDecimal(st);
    if (!r) return nullptr;
    uint32_t status = 0;
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    mpd_qset_ssize(mpdOf(r), 0, &maxctx, &status);
    return r;
}

// Pickles as a call of the object's own type on its text, which keeps subclasses. The text form is
// exact, so digits and exponent survive: 1.20 comes back as 1.20 and not as 1.2.
KvObject *dec_reduce(KvObject *self, KvObject *) noexcept {
    KvObject *text = KvObject_Str(self);
    if (!text) return nullptr;
    KvObject *r = Kv_BuildValue("O(O)", KV_TYPE(self), text);
    Kv_DECREF(text);
    return r;
}

KvObject *dec_sizeof(KvObject *self, KvObject *) noexcept {
    const mpd_t *m = mpdOf(self);
    Kv_ssize_t size = KV_TYPE(self)->tp_basicsize;
    // Coefficient words are added only when they lie in a separate heap block. With one of the
    // data flags set they are stored elsewhere, such as in inlineWords, which tp_basicsize already
    // counts.
    if (!(m->flags & MPD_DATAFLAGS)) size += m->alloc * static_cast<Kv_ssize_t>(sizeof(mpd_uint_t));
    return KvLong_FromSsize_t(size);
}

// ---- rounding and conversion out ----------------------------------------------------------

KvObject *currentFor(KvObject *self, ModuleState **st) noexcept {
    *st = stateOfType(KV_TYPE(self));
    return *st ? currentContext(*st) : nullptr;
}

// The mode is fixed by the caller, so the context's rounding has no influence on int, trunc,
// floor, ceil or one-argument round. The context is still needed to record the status.
KvObject *toIntWith(KvObject *self, int round) noexcept {
    ModuleState *st;
    KvObject *context = currentFor(self, &st);
    if (!context) return nullptr;
    KvObject *r = decimalToInt(st, self, context, round);
    Kv_DECREF(context);
    return r;
}

DEC_METHOD_HEAD(trunc) {
    (void)args;
    (void)cls;
    if (!noArguments("__trunc__() takes no arguments", nargs, kwnames)) return nullptr;
    return toIntWith(self, MPD_ROUND_DOWN);
}

// Rounds toward negative infinity, so -2.5 gives -3, where __trunc__ and __ceil__ both give -2.
DEC_METHOD_HEAD(floor) {
    (void)args;
    (void)cls;
    if (!noArguments("__floor__() takes no arguments", nargs, kwnames)) return nullptr;
    return toIntWith(self, MPD_ROUND_FLOOR);
}

DEC_METHOD_HEAD(ceil) {
    (void)args;
    (void)cls;
    if (!noArguments("__ceil__() takes no arguments", nargs, kwnames)) return nullptr;
    return toIntWith(self, MPD_ROUND_CEILING);
}

// Has two results: without an argument an int, rounded half to even (2.5 gives 2), and with one a
// Decimal that has that many places.
KvObject *dec_round(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("__round__", nargs, 0, 1)) return nullptr;
    if (nargs == 0) return toIntWith(self, MPD_ROUND_HALF_EVEN);
    if (!KvLong_Check(args[0])) {
        KvErr_SetString(KvExc_TypeError, "optional arg must be an integer");
        return nullptr;
    }
    int64_t n;
    if (KvLong_AsInt64(args[0], &n) < 0) return nullptr;
    ModuleState *st;
    KvObject *context = currentFor(self, &st);
    if (!context) return nullptr;
    mpd_uint_t oneWord = 1;
    // A stack number of value 1 with exponent -n, serving only as the pattern for mpd_qquantize.
    // The flags tell libmpdec that it owns neither the record nor the word. INT64_MIN has no
    // positive counterpart, so it maps to INT64_MAX instead of overflowing on negation.
    mpd_t one = {MPD_POS | MPD_STATIC | MPD_CONST_DATA, n == INT64_MIN ? INT64_MAX : -n, 1, 1, 1, &oneWord};
    KvObject *r = newDecimal(st);
    if (r) {
        uint32_t status = 0;
        // This path uses the context's own rounding mode. With half-even, round(Decimal('2.675'),
        // 2) quantizes to exponent -2: 267.5 becomes 268, and the result is 2.68.
        mpd_qquantize(mpdOf(r), mpdOf(self), &one, ctxOf(context), &status);
        if (recordStatus(context, status)) Kv_CLEAR(r);
    }
    Kv_DECREF(context);
    return r;
}

KvObject *dec_complex(KvObject *self, KvObject *) noexcept {
    // Follows the rules of the float conversion, including the ValueError for a signaling NaN. The
    // imaginary part is zero.
    KvObject *f = floatSlot(self);
    if (!f) return nullptr;
    double x = KvFloat_AsDouble(f);
    Kv_DECREF(f);
    return KvComplex_FromDoubles(x, 0.0);
}

// Splits the number into an integer coefficient n and a power of ten, then reduces the fraction.
// For -3.14 this means n = -314 and power = 100. Their greatest common divisor is 2, so the result
// is (-157, 50).
DEC_METHOD_HEAD(as_integer_ratio) {
    (void)args;
    if (!noArguments("as_integer_ratio() takes no arguments", nargs, kwnames)) return nullptr;
    const mpd_t *m = mpdOf(self);
    if (mpd_isnan(m)) {
        KvErr_SetString(KvExc_ValueError, "cannot convert NaN to integer ratio");
        return nullptr;
    }
    if (mpd_isinfinite(m)) {
        KvErr_SetString(KvExc_OverflowError, "cannot convert Infinity to integer ratio");
        return nullptr;
    }
    ModuleState *st = stateOfDefining(cls);
    KvObject *context = currentContext(st);
    if (!context) return nullptr;
    KvObject *copy = newDecimal(st);
    uint32_t status = 0;
    if (!copy || !mpd_qcopy(mpdOf(copy), m, &status)) {
        Kv_XDECREF(copy);
        Kv_DECREF(context);
        return copy ? KvErr_NoMemory() : nullptr;
    }
    // The exponent is saved before the copy's own is set to 0. A zero may carry a huge exponent,
    // as in 0E-999999, and treating it as 0 avoids computing a useless power of ten.
    mpd_ssize_t exp = mpd_iszerocoeff(m) ? 0 : m->exp;
    mpdOf(copy)->exp = 0;
    // With exponent 0 the copy is already an integer, so the rounding mode passed here has no
    // effect.
    KvObject *n = decimalToInt(st, copy, context, MPD_ROUND_FLOOR);
    Kv_DECREF(copy);
    Kv_DECREF(context);
    if (!n) return nullptr;
    KvObject *ten = KvLong_FromLong(10);
    KvObject *e = ten ? KvLong_FromSsize_t(exp < 0 ? -exp : exp) : nullptr;
    // The exponent's magnitude is used because a negative one would make the int power return a
    // float.
    KvObject *power = e ? st->longPower(ten, e, Kv_None) : nullptr;
    Kv_XDECREF(ten);
    Kv_XDECREF(e);
    KvObject *result = nullptr;
    if (power) {
        if (exp >= 0) {
            // Without a fractional part the denominator is 1: 1.2E+3 has n = 12 and power = 100,
            // so the result is (1200, 1).
            KvObject *num = st->longMultiply(n, power);
            KvObject *one = num ? KvLong_FromLong(1) : nullptr;
            if (one) result = _KvTuple_FromPairSteal(num, one);
            else Kv_XDECREF(num);
        } else {
            // Both divisions are exact because g divides n and power, so floor division does not
            // shift a negative numerator. The divisor is positive, which keeps the sign in the
            // numerator.
            KvObject *g = _KvLong_GCD(n, power);
            KvObject *num = g ? st->longFloorDivide(n, g) : nullptr;
            KvObject *den = num ? st->longFloorDivide(power, g) : nullptr;
            if (den) result = _KvTuple_FromPairSteal(num, den);
            else Kv_XDECREF(num);
            Kv_XDECREF(g);
        }
        Kv_DECREF(power);
    }
    Kv_DECREF(n);
    return result;
}

// Returns (sign, digits, exponent) with trailing zeros kept: 1.20 gives (0, (1, 2, 0), -2). A
// letter stands in the exponent's place for special values: F for infinity, n for a quiet and N
// for a signaling NaN.
DEC_METHOD_HEAD(as_tuple) {
    (void)args;
    if (!noArguments("as_tuple() takes no arguments", nargs, kwnames)) return nullptr;
    ModuleState *st = stateOfDefining(cls);
    // A private copy, because the digits are extracted below by altering flags and exponent.
    mpd_t *x = mpd_qncopy(mpdOf(self));
    if (!x) return KvErr_NoMemory();
    KvObject *sign = KvLong_FromLong(mpd_isnegative(x) ? 1 : 0);
    KvObject *exponent = nullptr, *digits = nullptr, *result = nullptr;
    if (!sign) goto out;
    if (mpd_isinfinite(x)) {
        exponent = KvUnicode_FromString("F");
        KvObject *zeroDigit = exponent ? KvLong_FromLong(0) : nullptr;
        if (zeroDigit) {
            // An infinity reports the single digit 0, whereas a NaN without payload reports an
            // empty tuple below.
            digits = KvTuple_Pack(1, zeroDigit);
            Kv_DECREF(zeroDigit);
        }
    } else {
        if (mpd_isqnan(x)) exponent = KvUnicode_FromString("n");
        else if (mpd_issnan(x)) exponent = KvUnicode_FromString("N");
        else exponent = KvLong_FromSsize_t(x->exp);
        if (!exponent) goto out;
        if (x->len == 0) {
            digits = KvTuple_New(0);
        } else {
            // With sign and NaN flags cleared and exponent 0, the text is nothing but the
            // coefficient's digits. NaN123 thus yields (1, 2, 3). The sign and the exponent were
            // read above, and this must stay after them.
            mpd_clear_flags(x);
            x->exp = 0;
            char *text = mpd_to_sci(x, 1);
            if (!text) {
                KvErr_NoMemory();
                goto out;
            }
            Kv_ssize_t n = static_cast<Kv_ssize_t>(std::strlen(text));
            digits = KvTuple_New(n);
            for (Kv_ssize_t i = 0; digits && i < n; ++i) {
                KvObject *d = KvLong_FromLong(text[i] - '0');
                if (!d) {
                    // Dropping the tuple also releases the digits already placed. The loop ends
                    // with break, not a jump, so that text is still freed.
                    Kv_CLEAR(digits);
                    break;
                }
                KvTuple_SET_ITEM(digits, i, d);
            }
            mpd_free(text);
        }
    }
    if (digits)
        result = KvObject_CallFunctionObjArgs(reinterpret_cast<KvObject *>(st->decimalTupleType), sign, digits,
                                              exponent, nullptr);
// Success and failure both leave here. Whatever was not reached is still null, which the releases
// accept, and after a failed step result is null with the error set.
out:
    mpd_del(x);
    Kv_XDECREF(sign);
    Kv_XDECREF(exponent);
    Kv_XDECREF(digits);
    return result;
}

KvObject *dec_str(KvObject *self) noexcept {
    ModuleState *st;
    KvObject *context = currentFor(self, &st);
    if (!context) return nullptr;
    // Capitals selects E or e in the exponent, so the same number can print differently under two
    // contexts.
    KvObject *r = decimalText(self, reinterpret_cast<ContextObject *>(context)->capitals != 0, false);
    Kv_DECREF(context);
    return r;
}

KvObject *dec_repr(KvObject *self) noexcept {
    KvObject *text = dec_str(self);
    if (!text) return nullptr;
    // The class name is fixed, so an instance of a subclass is also shown as Decimal('...').
    KvObject *r = KvUnicode_FromFormat("Decimal('%U')", text);
    Kv_DECREF(text);
    return r;
}

Kv_hash_t hashSlot(KvObject *self) noexcept {
    auto *d = reinterpret_cast<DecimalObject *>(self);
    // A stored -1 means not computed yet. Since decimalHash returns -1 only with an error set, a
    // failure is not cached as a valid hash and the next call tries again.
    if (d->hash == -1) d->hash = decimalHash(self);
    return d->hash;
}

KvObject *formatMethod(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return decimalFormat(self, args, nargs);
}

#define M(name, fn, flags, doc) {name, KV_CFUNC(fn), flags, doc}
// Only for functions made with DEC_METHOD_HEAD, because the flags select the calling convention.
// Used on a function with another signature, the cast in KV_CFUNC would hide the mismatch from the
// compiler.
#define KWM(name) M(#name, dec_##name, METH_METHOD | METH_VECTOR | METH_KWARGS, nullptr)

KvMethodEntry decimalMethods[] = {
    KWM(exp), KWM(ln), KWM(log10), KWM(next_minus), KWM(next_plus), KWM(normalize), KWM(sqrt), KWM(logb),
    KWM(logical_invert), KWM(compare), KWM(compare_signal), KWM(max), KWM(max_mag), KWM(min), KWM(min_mag),
    KWM(next_toward), KWM(remainder_near), KWM(logical_and), KWM(logical_or), KWM(logical_xor), KWM(rotate),
    KWM(scaleb), KWM(shift), KWM(copy_sign), KWM(compare_total), KWM(compare_total_mag), KWM(same_quantum),
    KWM(fma), KWM(quantize), KWM(to_integral), KWM(to_integral_value), KWM(to_integral_exact), KWM(is_normal),
    KWM(is_subnormal), KWM(number_class), KWM(to_eng_string), KWM(radix), KWM(copy_abs), KWM(copy_negate),
    KWM(as_integer_ratio), KWM(as_tuple),
    M("__trunc__", dec_trunc, METH_METHOD | METH_VECTOR | METH_KWARGS, nullptr),
    M("__floor__", dec_floor, METH_METHOD | METH_VECTOR | METH_KWARGS, nullptr),
    M("__ceil__", dec_ceil, METH_METHOD | METH_VECTOR | METH_KWARGS, nullptr),
    M("__round__", dec_round, METH_VECTOR, nullptr),
    M("__complex__", dec_complex, METH_ZEROARGS, nullptr),
    M("__format__", formatMethod, METH_VECTOR, nullptr),
    M("is_canonical", dec_is_canonical, METH_ZEROARGS, nullptr),
    M("is_finite", dec_is_finite, METH_ZEROARGS, nullptr),
    M("is_infinite", dec_is_infinite, METH_ZEROARGS, nullptr),
    M("is_nan", dec_is_nan, METH_ZEROARGS, nullptr),
    M("is_qnan", dec_is_qnan, METH_ZEROARGS, nullptr),
    M("is_snan", dec_is_snan, METH_ZEROARGS, nullptr),
    M("is_signed", dec_is_signed, METH_ZEROARGS, nullptr),
    M("is_zero", dec_is_zero, METH_ZEROARGS, nullptr),
    M("adjusted", dec_adjusted, METH_ZEROARGS, nullptr),
    M("canonical", dec_self, METH_ZEROARGS, nullptr),
    M("conjugate", dec_self, METH_ZEROARGS, nullptr),
    M("__copy__", dec_self, METH_ZEROARGS, nullptr),
    M("__deepcopy__", dec_deepcopy, METH_ONEARG, nullptr),
    M("__reduce__", dec_reduce, METH_ZEROARGS, nullptr),
    M("__sizeof__", dec_sizeof, METH_ZEROARGS, nullptr),
    M("from_float", decimalFromFloatMethod, METH_ONEARG | METH_CLASS,
      "from_float($type, f, /)\n--\n\nClass method that converts a float to a decimal number, exactly."),
    M("from_number", decimalFromNumberMethod, METH_ONEARG | METH_CLASS,
      "from_number($type, number, /)\n--\n\nClass method that converts a real number to a decimal number, exactly."),
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry decimalGetSet[] = {
    {"real", dec_real, nullptr, nullptr, nullptr},
    {"imag", dec_imag, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int decimalTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    // Instances of heap types own a reference to their type, so it has to be visited. The number
    // itself holds no objects.
    Kv_VISIT(KV_TYPE(self));
    return 0;
}

// The token entry is what lets stateOfOperands recognize Decimal and its subclasses. Operators
// share the binarySlot and unarySlot templates, while divmod and power have functions of their own
// because their shape differs.
KvSlotEntry decimalSlots[] = {
    {Kv_tp_token, Kv_TP_USE_SPEC},
    {Kv_tp_dealloc, reinterpret_cast<void *>(decimalRelease)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(decimalTraverse)},
    {Kv_tp_repr, reinterpret_cast<void *>(dec_repr)},
    {Kv_tp_hash, reinterpret_cast<void *>(hashSlot)},
    {Kv_tp_str, reinterpret_cast<void *>(dec_str)},
    {Kv_tp_doc, const_cast<char *>("Decimal(value='0', context=None)\n--\n\n"
                                   "Construct a new Decimal object. 'value' can be an integer, string, tuple,\n"
                                   "or another Decimal object. If no value is given, return Decimal('0'). The\n"
                                   "context does not affect the conversion and is only passed to determine if\n"
                                   "the InvalidOperation trap is active.")},
    {Kv_tp_richcompare, reinterpret_cast<void *>(decimalRichCompare)},
    {Kv_tp_methods, decimalMethods},
    {Kv_tp_getset, decimalGetSet},
    {Kv_tp_new, reinterpret_cast<void *>(decimalNew)},
    {Kv_tp_vectorcall, reinterpret_cast<void *>(decimalVectorcall)},
    {Kv_nb_add, reinterpret_cast<void *>(binarySlot<mpd_qadd>)},
    {Kv_nb_subtract, reinterpret_cast<void *>(binarySlot<mpd_qsub>)},
    {Kv_nb_multiply, reinterpret_cast<void *>(binarySlot<mpd_qmul>)},
    {Kv_nb_remainder, reinterpret_cast<void *>(binarySlot<mpd_qrem>)},
    {Kv_nb_divmod, reinterpret_cast<void *>(divmodSlot)},
    {Kv_nb_power, reinterpret_cast<void *>(powerSlot)},
    {Kv_nb_negative, reinterpret_cast<void *>(unarySlot<mpd_qminus>)},
    {Kv_nb_positive, reinterpret_cast<void *>(unarySlot<mpd_qplus>)},
    {Kv_nb_absolute, reinterpret_cast<void *>(unarySlot<mpd_qabs>)},
    {Kv_nb_bool, reinterpret_cast<void *>(boolSlot)},
    {Kv_nb_int, reinterpret_cast<void *>(intSlot)},
    {Kv_nb_float, reinterpret_cast<void *>(floatSlot)},
    {Kv_nb_floor_divide, reinterpret_cast<void *>(binarySlot<mpd_qdivint>)},
    {Kv_nb_true_divide, reinterpret_cast<void *>(binarySlot<mpd_qdiv>)},
    {0, nullptr},
};

}  // namespace

// The type can be subclassed, but the immutable flag forbids setting attributes on it from
// scripts.
KvType_Spec decimalSpec = {"decimal.Decimal", static_cast<int32_t>(sizeof(DecimalObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                           decimalSlots};

// ---- conversion to int --------------------------------------------------------------------

KvObject *decimalToInt(ModuleState *st, KvObject *dec, KvObject *context, int round) noexcept {
    (void)st;
    // Rounds to an integral value first, then takes a short way for numbers that fit a machine
    // word or exports the digits in the int type's own base.
    const mpd_t *m = mpdOf(dec);
    if (mpd_isspecial(m)) {
        if (mpd_isnan(m)) KvErr_SetString(KvExc_ValueError, "cannot convert NaN to integer");
        else KvErr_SetString(KvExc_OverflowError, "cannot convert Infinity to integer");
        return nullptr;
    }
    mpd_t *x = mpd_qnew();
    if (!x) return KvErr_NoMemory();
    // The rounding mode is set on a copy of the record, so the context's mode is left alone. The
    // status goes to the real one.
    mpd_context_t work = *ctxOf(context);
    work.round = round;
    uint32_t status = 0;
    mpd_qround_to_int(x, m, &work, &status);
    if (recordStatus(context, status)) {
        mpd_del(x);
        return nullptr;
    }
    status = 0;
    // Overflow is reported through status, not through the value, hence the reset just before:
    // what the rounding left there must not be mistaken for it. 10^19 exceeds the largest 64-bit
    // value, 9223372036854775807, and takes the long way.
    mpd_ssize_t small = mpd_qget_ssize(x, &status);
    if (!status) {
        mpd_del(x);
        return KvLong_FromInt64(small);
    }
    const KvLongLayoutRecord *layout = KvLong_GetNativeLayout();
    // The base follows the interpreter's layout. With 30 bits per digit it is 1073741824, and
    // 10^19 needs three such digits.
    uint32_t base = static_cast<uint32_t>(1) << layout->bits_per_digit;
    status = 0;
    size_t n;
    void *data = nullptr;
    // A null buffer with length 0 makes libmpdec allocate the result itself and return the digit
    // count. The word width has to match digit_size, because the block is copied byte for byte
    // below.
    if (layout->digit_size == 4) {
        uint32_t *words = nullptr;
        n = mpd_qexport_u32(&words, 0, base, x, &status);
        data = words;
    } else {
        uint16_t *words = nullptr;
        n = mpd_qexport_u16(&words, 0, static_cast<uint16_t>(base), x, &status);
        data = words;
    }
    // The sign is read before x is freed, since the exported digits hold only the magnitude.
    int negative = mpd_isnegative(x);
    mpd_del(x);
    // SIZE_MAX is the export's failure value. It must be caught before n is used as a length.
    if (n == SIZE_MAX) return KvErr_NoMemory();
    void *digits;
    KvLongWriter *writer = KvLongWriter_Create(negative, static_cast<Kv_ssize_t>(n), &digits);
    if (!writer) {
        mpd_free(data);
        return nullptr;
    }
    std::memcpy(digits, data, n * layout->digit_size);
    mpd_free(data);
    // Finishing consumes the writer and returns the int, so there is nothing left to release.
    return KvLongWriter_Finish(writer);
}

// ---- comparison and hashing ---------------------------------------------------------------

KvObject *decimalRichCompare(KvObject *v, KvObject *w, int op) noexcept {
    ModuleState *st = stateOfOperands(v, w);
    if (!st) return nullptr;
    KvObject *context = currentContext(st);
    if (!context) return nullptr;
    KvObject *a, *b;
    if (!convertComparisonOperand(st, v, w, op, context, &a, &b)) {
        Kv_DECREF(context);
        // After a return of 0, b is not an operand but the answer, NotImplemented or null, and a
        // holds nothing to release.
        return b;
    }
    const mpd_t *x = mpdOf(a), *y = mpdOf(b);
    KvObject *result;
    // NaNs are handled apart because they have no order. With a signaling NaN each operator
    // records InvalidOperation. With a quiet one == and != answer silently, and only the four
    // ordering operators record it. If the condition is not trapped, != is true and the others are
    // false.
    if (mpd_isnan(x) || mpd_isnan(y)) {
        bool signalling = mpd_issnan(x) || mpd_issnan(y);
        if (signalling) {
            result = recordStatus(context, MPD_Invalid_operation) ? nullptr : KvBool_FromLong(op == KvCmp_NOT_EQUAL);
        } else if (op == KvCmp_EQUAL || op == KvCmp_NOT_EQUAL) {
            result = KvBool_FromLong(op == KvCmp_NOT_EQUAL);
        } else {
            result = recordStatus(context, MPD_Invalid_operation) ? nullptr : KvBool_FromLong(0);
        }
    } else {
        uint32_t ignored = 0;
        // The comparison is exact and ignores the context's precision. No NaN gets this far, so r
        // is always a true ordering and the status needs no check.
        int r = mpd_qcmp(x, y, &ignored);
        bool t = false;
        switch (op) {
        case KvCmp_EQUAL: t = r == 0; break;
        case KvCmp_NOT_EQUAL: t = r != 0; break;
        case KvCmp_LESS: t = r < 0; break;
        case KvCmp_LESS_EQUAL: t = r <= 0; break;
        case KvCmp_GREATER: t = r > 0; break;
        default: t = r >= 0; break;
        }
        result = KvBool_FromLong(t);
    }
    Kv_DECREF(a);
    Kv_DECREF(b);
    Kv_DECREF(context);
    return result;
}

Kv_hash_t decimalHash(KvObject *v) noexcept {
    // Computes the value modulo the prime 2^61 - 1, so numerically equal Decimals hash alike
    // whatever their exponents: 1.2E+3 and 1200 both give 1200. The result is coefficient times
    // 10^exp, all reduced by that modulus.
    const mpd_t *m = mpdOf(v);
    if (mpd_issnan(m)) {
        KvErr_SetString(KvExc_TypeError, "Cannot hash a signaling NaN value");
        return -1;
    }
    // Quiet NaNs do not equal even themselves, so an identity-based hash breaks no rule.
    if (mpd_isnan(m)) return KvObject_GenericHash(v);
    if (mpd_isinfinite(m)) return mpd_isnegative(m) ? -KV_NUMHASH_INF : KV_NUMHASH_INF;
    static mpd_uint_t tenWord = 10;
    // The inverse of 10 for this modulus: ten times it is 9 * 2305843009213693951 + 1. Dividing by
    // ten thus becomes a multiplication, which keeps negative exponents in integers.
    static mpd_uint_t inverseWord = 2075258708292324556ULL;
    static mpd_uint_t modulusWord = 2305843009213693951ULL;
    mpd_t ten = {MPD_POS | MPD_STATIC | MPD_CONST_DATA, 0, 2, 1, 1, &tenWord};
    mpd_t inverse = {MPD_POS | MPD_STATIC | MPD_CONST_DATA, 0, 19, 1, 1, &inverseWord};
    mpd_t modulus = {MPD_POS | MPD_STATIC | MPD_CONST_DATA, 0, 19, 1, 1, &modulusWord};
    mpd_t *power = mpd_qnew();
    mpd_t *coeff = power ? mpd_qnew() : nullptr;
    if (!coeff) {
        if (power) mpd_del(power);
        KvErr_NoMemory();
        return -1;
    }
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    uint32_t status = 0;
    // At this point coeff is only scratch space for the exponent's magnitude. The real coefficient
    // is copied over it after the power is done.
    mpd_qset_ssize(coeff, m->exp >= 0 ? m->exp : -m->exp, &maxctx, &status);
    // For 0.5 the exponent is -1, so power is the inverse itself. Five times it, reduced, leaves
    // 1152921504606846976, which is 2^60.
    mpd_qpowmod(power, m->exp >= 0 ? &ten : &inverse, coeff, &modulus, &maxctx, &status);
    mpd_qcopy(coeff, m, &status);
    coeff->exp = 0;
    mpd_set_positive(coeff);
    // A coefficient may have up to MPD_MAX_PREC digits and the power up to 19 more. The widened
    // limits keep the product exact, for a rounded product would give a wrong remainder.
    maxctx.prec = MPD_MAX_PREC + 21;
    maxctx.emax = MPD_MAX_EMAX + 21;
    maxctx.emin = MPD_MIN_EMIN - 21;
    mpd_qmul(coeff, coeff, power, &maxctx, &status);
    mpd_qrem(coeff, coeff, &modulus, &maxctx, &status);
    // The remainder lies below 2^61, so it fits a signed 64-bit word.
    Kv_hash_t result = mpd_qget_ssize(coeff, &status);
    mpd_del(power);
    mpd_del(coeff);
    if (status & MPD_Malloc_error) {
        KvErr_NoMemory();
        return -1;
    }
    // The sign was removed before the reduction and returns here, so -x hashes to the negated hash
    // of x. The value -1 is reserved for errors, so Decimal(-1) hashes to -2.
    if (mpd_isnegative(m)) result = -result;
    return result == -1 ? -2 : result;
}

}  // namespace kv::decimal
