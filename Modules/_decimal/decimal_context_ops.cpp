// Modules/_decimal/decimal_context_ops.cpp: the arithmetic of a Context as methods taking their
// operands explicitly, and the method table of the Context type.

#include "decimal_internal.h"

namespace kv::decimal {

// Allocates the result before calling op, because mpd-style operations write into an existing
// number. Conditions collect in a local status and reach the context through recordStatus; when
// that returns true the half-finished result is dropped and nullptr goes back to the caller. The
// operands are only borrowed, so whoever converted them still has to release them.
KvObject *applyUnary(ModuleState *st, UnaryOp op, KvObject *a, KvObject *context) noexcept {
    KvObject *r = newDecimal(st);
    if (!r) return nullptr;
    // Has to start at zero: libmpdec functions OR their condition bits into status and never clear
    // it, so a stale bit would be reported as if this operation had raised it.
    uint32_t status = 0;
    op(mpdOf(r), mpdOf(a), ctxOf(context), &status);
    if (recordStatus(context, status)) {
        Kv_DECREF(r);
        return nullptr;
    }
    return r;
}

// Two-operand form of the same contract: a new reference on success, nullptr on failure, and a and
// b left untouched in both cases. The power method also comes here when it has no modulus.
KvObject *applyBinary(ModuleState *st, BinaryOp op, KvObject *a, KvObject *b, KvObject *context) noexcept {
    KvObject *r = newDecimal(st);
    if (!r) return nullptr;
    uint32_t status = 0;
    op(mpdOf(r), mpdOf(a), mpdOf(b), ctxOf(context), &status);
    if (recordStatus(context, status)) {
        Kv_DECREF(r);
        return nullptr;
    }
    return r;
}

// Three-operand form, used for fma and for power with a modulus. Order matters to op: fma reads
// the operands as a * b + c, while the modular power reads them as base, exponent, modulus.
KvObject *applyTernary(ModuleState *st, TernaryOp op, KvObject *a, KvObject *b, KvObject *c,
                       KvObject *context) noexcept {
    KvObject *r = newDecimal(st);
    if (!r) return nullptr;
    uint32_t status = 0;
    op(mpdOf(r), mpdOf(a), mpdOf(b), mpdOf(c), ctxOf(context), &status);
    if (recordStatus(context, status)) {
        Kv_DECREF(r);
        return nullptr;
    }
    return r;
}

// Needs two result objects because quotient and remainder come out of a single division. Both are
// filled by one call with one status, so a trapped condition discards the pair and a caller never
// sees one half without the other.
KvObject *applyDivmod(ModuleState *st, KvObject *a, KvObject *b, KvObject *context) noexcept {
    KvObject *q = newDecimal(st);
    // If q could not be allocated, r stays null as well, so the one test on r covers both
    // failures. That is why the cleanup uses the null-tolerant XDECREF for q.
    KvObject *r = q ? newDecimal(st) : nullptr;
    if (!r) {
        Kv_XDECREF(q);
        return nullptr;
    }
    uint32_t status = 0;
    mpd_qdivmod(mpdOf(q), mpdOf(r), mpdOf(a), mpdOf(b), ctxOf(context), &status);
    if (recordStatus(context, status)) {
        Kv_DECREF(q);
        Kv_DECREF(r);
        return nullptr;
    }
    // The tuple takes over both references, so neither q nor r may be released after this call.
    return _KvTuple_FromPairSteal(q, r);
}

// All or nothing: on success out holds count owned references that the caller must hand to
// releaseOperands; on failure it holds none, and the caller must simply return.
bool convertOperands(ModuleState *st, KvObject *const *in, int count, KvObject **out, KvObject *context) noexcept {
    for (int i = 0; i < count; ++i) {
        if (!convertOperand(st, true, in[i], &out[i], context)) {
            // Index i is the one that failed, so exactly the i entries before it are owned. With
            // three operands and a failure at i = 2, out[0] and out[1] are released.
            releaseOperands(out, i);
            return false;
        }
    }
    return true;
}

// Each of the first count entries must be a non-null owned reference, since Kv_DECREF does not
// accept null. Pass the same count that was given to convertOperands.
void releaseOperands(KvObject **ops, int count) noexcept {
    for (int i = 0; i < count; ++i) Kv_DECREF(ops[i]);
}

// The context matters because its emin separates the normal from the subnormal classes. mpd_class
// returns a constant string, so there is nothing to free after the text object is built.
KvObject *numberClass(KvObject *dec, KvObject *context) noexcept {
    return KvUnicode_FromString(mpd_class(mpdOf(dec), ctxOf(context)));
}

// Compares the adjusted exponent, exponent + digits - 1, with emin. With emin = -10, 123E-12 gives
// -12 + 3 - 1 = -10 and is normal, while 12E-12 gives -11 and is not. The special test comes first
// because infinities have no coefficient to inspect.
bool isNormal(const mpd_t *m, const mpd_context_t *ctx) noexcept {
    return !mpd_isspecial(m) && !mpd_iszerocoeff(m) && mpd_adjexp(m) >= ctx->emin;
}

// Complement of isNormal among finite nonzero numbers only: zeros, infinities and NaNs answer
// false to both, so !isNormal cannot stand in for this test.
bool isSubnormal(const mpd_t *m, const mpd_context_t *ctx) noexcept {
    return !mpd_isspecial(m) && !mpd_iszerocoeff(m) && mpd_adjexp(m) < ctx->emin;
}

KvObject *quietCompareTotal(ModuleState *st, KvObject *a, KvObject *b, bool magnitude) noexcept {
    KvObject *r = newDecimal(st);
    if (!r) return nullptr;
    if (magnitude) mpd_compare_total_mag(mpdOf(r), mpdOf(a), mpdOf(b));
    else mpd_compare_total(mpdOf(r), mpdOf(a), mpdOf(b));
    return r;
}

KvObject *newRadix(ModuleState *st) noexcept {
    KvObject *r = newDecimal(st);
    if (!r) return nullptr;
    uint32_t status = 0;
    // The widest context is used so that 10 is stored exactly; under a precision of 1 it would
    // round to 1E+1. As nothing can be rounded here, status is not passed on to a context.
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    mpd_qset_uint(mpdOf(r), 10, &maxctx, &status);
    return r;
}

namespace {

/// The operands of a method called with exactly count positional arguments, converted.
bool methodOperands(const char *name, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames,
                    int count, KvObject **ops, ModuleState **st, KvObject *context) noexcept {
    // Arguments are checked before any conversion, so a wrong call has no effect on the context.
    // After a false return ops holds no references and callers return nullptr at once, without
    // releasing.
    if (!_KvArg_NoKwnames(name, kwnames) || !_KvArg_CheckPositional(name, nargs, count, count)) return false;
    *st = stateOfDefining(cls);
    // The state must be stored through st before this point, because conversion needs it and the
    // caller goes on to use it for allocating the result.
    return convertOperands(*st, args, count, ops, context);
}

// Parameter list for METH_METHOD | METH_VECTOR | METH_KWARGS. cls is the class that defines the
// method, which leads to the module state even when self is an instance of a subclass; self is the
// context to compute under.
#define CTX_METHOD_HEAD(name) \
    KvObject *ctx_##name(KvObject *self, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept

// Here self plays two parts, as the context for converting the operand and as the one for the
// operation. The operand is released whether or not r is null, so a trapped condition leaks
// nothing. The stringized name is what argument errors show.
#define CTX_UNARY(name, op)                                                                    \
    CTX_METHOD_HEAD(name) {                                                                    \
        KvObject *x[1];                                                                        \
        ModuleState *st;                                                                       \
        if (!methodOperands(#name, cls, args, nargs, kwnames, 1, x, &st, self)) return nullptr; \
        KvObject *r = applyUnary(st, op, x[0], self);                                          \
        releaseOperands(x, 1);                                                                 \
        return r;                                                                              \
    }

// Both operands are converted before the operation starts; if the second fails, convertOperands
// has already released the first.
#define CTX_BINARY(name, op)                                                                   \
    CTX_METHOD_HEAD(name) {                                                                    \
        KvObject *x[2];                                                                        \
        ModuleState *st;                                                                       \
        if (!methodOperands(#name, cls, args, nargs, kwnames, 2, x, &st, self)) return nullptr; \
        KvObject *r = applyBinary(st, op, x[0], x[1], self);                                   \
        releaseOperands(x, 2);                                                                 \
        return r;                                                                              \
    }

// The test is an expression that may use the local names m and ctx. It is evaluated into result
// before the release, because m points into x[0] and could dangle afterwards. The cast to void
// silences the unused warning for tests that only look at m.
#define CTX_PREDICATE(name, test)                                                              \
    CTX_METHOD_HEAD(name) {                                                                    \
        KvObject *x[1];                                                                        \
        ModuleState *st;                                                                       \
        if (!methodOperands(#name, cls, args, nargs, kwnames, 1, x, &st, self)) return nullptr; \
        const mpd_t *m = mpdOf(x[0]);                                                          \
        const mpd_context_t *ctx = ctxOf(self);                                                \
        (void)ctx;                                                                             \
        bool result = (test);                                                                  \
        releaseOperands(x, 1);                                                                 \
        return KvBool_FromLong(result);                                                        \
    }

// to_integral and to_integral_value share mpd_qround_to_int, which does not report Inexact or
// Rounded; to_integral_exact uses the variant that does. normalize maps to mpd_qreduce, which
// strips trailing zeros, so 1.200 becomes 1.2.
CTX_UNARY(abs, mpd_qabs)
CTX_UNARY(exp, mpd_qexp)
CTX_UNARY(ln, mpd_qln)
CTX_UNARY(log10, mpd_qlog10)
CTX_UNARY(minus, mpd_qminus)
CTX_UNARY(plus, mpd_qplus)
CTX_UNARY(next_minus, mpd_qnext_minus)
CTX_UNARY(next_plus, mpd_qnext_plus)
CTX_UNARY(normalize, mpd_qreduce)
CTX_UNARY(to_integral, mpd_qround_to_int)
CTX_UNARY(to_integral_value, mpd_qround_to_int)
CTX_UNARY(to_integral_exact, mpd_qround_to_intx)
CTX_UNARY(sqrt, mpd_qsqrt)
CTX_UNARY(logb, mpd_qlogb)
CTX_UNARY(logical_invert, mpd_qinvert)
CTX_UNARY(copy_abs, copyAbs)
CTX_UNARY(copy_negate, copyNegate)

CTX_BINARY(add, mpd_qadd)
CTX_BINARY(subtract, mpd_qsub)
CTX_BINARY(multiply, mpd_qmul)
CTX_BINARY(divide, mpd_qdiv)
CTX_BINARY(divide_int, mpd_qdivint)
CTX_BINARY(remainder, mpd_qrem)
CTX_BINARY(remainder_near, mpd_qrem_near)
CTX_BINARY(compare, compare)
CTX_BINARY(compare_signal, compareSignal)
CTX_BINARY(max, mpd_qmax)
CTX_BINARY(max_mag, mpd_qmax_mag)
CTX_BINARY(min, mpd_qmin)
CTX_BINARY(min_mag, mpd_qmin_mag)
CTX_BINARY(next_toward, mpd_qnext_toward)
CTX_BINARY(quantize, mpd_qquantize)
CTX_BINARY(logical_and, mpd_qand)
CTX_BINARY(logical_or, mpd_qor)
CTX_BINARY(logical_xor, mpd_qxor)
CTX_BINARY(rotate, mpd_qrotate)
CTX_BINARY(scaleb, mpd_qscaleb)
CTX_BINARY(shift, mpd_qshift)
CTX_BINARY(copy_sign, copySign)

CTX_PREDICATE(is_finite, !mpd_isspecial(m))
CTX_PREDICATE(is_infinite, mpd_isinfinite(m))
CTX_PREDICATE(is_nan, mpd_isnan(m))
CTX_PREDICATE(is_qnan, mpd_isqnan(m))
CTX_PREDICATE(is_snan, mpd_issnan(m))
CTX_PREDICATE(is_signed, mpd_isnegative(m))
CTX_PREDICATE(is_zero, mpd_iszero(m))
CTX_PREDICATE(is_normal, isNormal(m, ctx))
CTX_PREDICATE(is_subnormal, isSubnormal(m, ctx))

CTX_METHOD_HEAD(fma) {
    // The product is not rounded before the addition. With precision 2 and half-even rounding,
    // fma(1.5, 1.5, 0.05) computes 2.25 + 0.05 = 2.30 and gives 2.3, while a separate multiply and
    // add gives 2.2 + 0.05 = 2.25, then 2.2.
    KvObject *x[3];
    ModuleState *st;
    if (!methodOperands("fma", cls, args, nargs, kwnames, 3, x, &st, self)) return nullptr;
    KvObject *r = applyTernary(st, mpd_qfma, x[0], x[1], x[2], self);
    releaseOperands(x, 3);
    return r;
}

// self serves only to convert the operands here; the comparison itself leaves the context alone.
CTX_METHOD_HEAD(compare_total) {
    KvObject *x[2];
    ModuleState *st;
    if (!methodOperands("compare_total", cls, args, nargs, kwnames, 2, x, &st, self)) return nullptr;
    KvObject *r = quietCompareTotal(st, x[0], x[1], false);
    releaseOperands(x, 2);
    return r;
}

CTX_METHOD_HEAD(compare_total_mag) {
    KvObject *x[2];
    ModuleState *st;
    if (!methodOperands("compare_total_mag", cls, args, nargs, kwnames, 2, x, &st, self)) return nullptr;
    KvObject *r = quietCompareTotal(st, x[0], x[1], true);
    releaseOperands(x, 2);
    return r;
}

CTX_METHOD_HEAD(same_quantum) {
    KvObject *x[2];
    ModuleState *st;
    if (!methodOperands("same_quantum", cls, args, nargs, kwnames, 2, x, &st, self)) return nullptr;
    bool r = mpd_same_quantum(mpdOf(x[0]), mpdOf(x[1]));
    releaseOperands(x, 2);
    return KvBool_FromLong(r);
}

CTX_METHOD_HEAD(number_class) {
    KvObject *x[1];
    ModuleState *st;
    if (!methodOperands("number_class", cls, args, nargs, kwnames, 1, x, &st, self)) return nullptr;
    KvObject *r = numberClass(x[0], self);
    releaseOperands(x, 1);
    return r;
}

CTX_METHOD_HEAD(copy_decimal) {
    KvObject *x[1];
    ModuleState *st;
    if (!methodOperands("copy_decimal", cls, args, nargs, kwnames, 1, x, &st, self)) return nullptr;
    // Hands the converted operand's reference straight to the caller, so unlike the sibling
    // methods this one must not call releaseOperands.
    return x[0];
}

CTX_METHOD_HEAD(_apply) {
    KvObject *x[1];
    ModuleState *st;
    if (!methodOperands("_apply", cls, args, nargs, kwnames, 1, x, &st, self)) return nullptr;
    // The result is a reference of its own, separate from the operand, which is why x[0] is still
    // released below.
    KvObject *r = decimalApplyContext(st, x[0], self);
    releaseOperands(x, 1);
    return r;
}

// Shared body of the two string methods, which differ only in the engineering flag and the name
// used in errors. Letter case follows the capitals field of the context.
KvObject *textMethod(const char *name, KvObject *self, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                     KvObject *kwnames, bool engineering) noexcept {
    KvObject *x[1];
    ModuleState *st;
    if (!methodOperands(name, cls, args, nargs, kwnames, 1, x, &st, self)) return nullptr;
    KvObject *r = decimalText(x[0], reinterpret_cast<ContextObject *>(self)->capitals != 0, engineering);
    releaseOperands(x, 1);
    return r;
}

CTX_METHOD_HEAD(to_sci_string) { return textMethod("to_sci_string", self, cls, args, nargs, kwnames, false); }
CTX_METHOD_HEAD(to_eng_string) { return textMethod("to_eng_string", self, cls, args, nargs, kwnames, true); }

/// is_canonical and canonical take a Decimal only: an int is not converted.
KvObject *decimalArgument(const char *name, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                          KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames(name, kwnames) || !_KvArg_CheckPositional(name, nargs, 1, 1)) return nullptr;
    if (!isDecimal(stateOfDefining(cls), args[0])) {
        KvErr_SetString(KvExc_TypeError, "argument must be a Decimal");
        return nullptr;
    }
    // Returns a borrowed reference, still owned by the argument array. A caller that passes it on
    // as a result has to take a new reference first.
    return args[0];
}

CTX_METHOD_HEAD(is_canonical) {
    (void)self;
    // Only the argument check can fail: every Decimal is reported as canonical, so its value is
    // never looked at.
    if (!decimalArgument("is_canonical", cls, args, nargs, kwnames)) return nullptr;
    return KvBool_FromLong(1);
}

CTX_METHOD_HEAD(canonical) {
    (void)self;
    KvObject *x = decimalArgument("canonical", cls, args, nargs, kwnames);
    // Kv_NewRef turns the borrowed argument into an owned result; null means the error is already
    // set and is passed through.
    return x ? Kv_NewRef(x) : nullptr;
}

CTX_METHOD_HEAD(radix) {
    (void)self;
    (void)args;
    if (!noArguments("radix() takes no arguments", nargs, kwnames)) return nullptr;
    return newRadix(stateOfDefining(cls));
}

// Accepts its arguments by position or keyword, so it unpacks them itself and calls
// convertOperands directly, bypassing methodOperands.
CTX_METHOD_HEAD(power) {
    static const char *const keywords[] = {"a", "b", "modulo", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "power", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[3] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 2, 3, 0, 0, buf);
    if (!argv) return nullptr;
    // When unpacking returns args itself, only nargs entries exist, so argv[2] must not be read
    // after power(2, 3). When it returns buf, all three slots exist and an omitted modulo is null,
    // as in power(2, b=3).
    Kv_ssize_t have = argv == args ? nargs : 3;
    KvObject *modulo = have > 2 && argv[2] ? argv[2] : Kv_None;
    ModuleState *st = stateOfDefining(cls);
    KvObject *in[3] = {argv[0], argv[1], modulo};
    KvObject *x[3];
    // A modulo of None counts as absent, so in[2] is never converted and x[2] stays uninitialized.
    // The same count must therefore drive the conversion, the choice of operation and the release.
    int count = modulo == Kv_None ? 2 : 3;
    if (!convertOperands(st, in, count, x, self)) return nullptr;
    // power(2, 10) goes through mpd_qpow and gives 1024; power(2, 10, 1000) goes through
    // mpd_qpowmod and gives 24.
    KvObject *r = count == 2 ? applyBinary(st, mpd_qpow, x[0], x[1], self)
                             : applyTernary(st, mpd_qpowmod, x[0], x[1], x[2], self);
    releaseOperands(x, count);
    return r;
}

KvObject *ctx_divmod(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("divmod", nargs, 2, 2)) return nullptr;
    // Without METH_METHOD no defining class is passed in, so the module state comes from the
    // context object itself.
    ModuleState *st = reinterpret_cast<ContextObject *>(self)->state;
    KvObject *x[2];
    if (!convertOperands(st, args, 2, x, self)) return nullptr;
    KvObject *r = applyDivmod(st, x[0], x[1], self);
    releaseOperands(x, 2);
    return r;
}

KvObject *ctx_create_decimal(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("create_decimal", nargs, 0, 1)) return nullptr;
    // An omitted argument is passed on as nullptr, because args[0] may not be read when nargs is
    // 0.
    return decimalFromObject(reinterpret_cast<ContextObject *>(self)->state, nargs ? args[0] : nullptr, self);
}

KvObject *ctx_create_decimal_from_float(KvObject *self, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                                        KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("create_decimal_from_float", kwnames) ||
        !_KvArg_CheckPositional("create_decimal_from_float", nargs, 1, 1))
        return nullptr;
    ModuleState *st = stateOfDefining(cls);
    // Passes the module's own Decimal type as the type to create, and self as the context that
    // governs the conversion.
    return decimalFromFloatContext(st, st->decimalType, args[0], self);
}

// Fits only functions with the CTX_METHOD_HEAD parameter list, since the flags decide how the
// pointer is called. The text becomes a signature line: ENTRY(abs, "x, /") yields "abs($self, x,
// /)" followed by the "--" marker.
#define ENTRY(name, sig) \
    {#name, KV_CFUNC(ctx_##name), METH_METHOD | METH_VECTOR | METH_KWARGS, #name "($self, " sig ")\n--\n\n"}

}  // namespace

// Each row's flags must agree with its function's parameters. divmod and create_decimal are
// written out because they take neither cls nor kwnames and so need plain METH_VECTOR. The null
// row ends the table, so new methods go above it.
KvMethodEntry contextArithmeticMethods[] = {
    ENTRY(abs, "x, /"),
    ENTRY(exp, "x, /"),
    ENTRY(ln, "x, /"),
    ENTRY(log10, "x, /"),
    ENTRY(minus, "x, /"),
    ENTRY(plus, "x, /"),
    ENTRY(next_minus, "x, /"),
    ENTRY(next_plus, "x, /"),
    ENTRY(normalize, "x, /"),
    ENTRY(to_integral, "x, /"),
    ENTRY(to_integral_value, "x, /"),
    ENTRY(to_integral_exact, "x, /"),
    ENTRY(sqrt, "x, /"),
    ENTRY(logb, "x, /"),
    ENTRY(logical_invert, "x, /"),
    ENTRY(copy_abs, "x, /"),
    ENTRY(copy_negate, "x, /"),
    ENTRY(add, "x, y, /"),
    ENTRY(subtract, "x, y, /"),
    ENTRY(multiply, "x, y, /"),
    ENTRY(divide, "x, y, /"),
    ENTRY(divide_int, "x, y, /"),
    ENTRY(remainder, "x, y, /"),
    ENTRY(remainder_near, "x, y, /"),
    ENTRY(compare, "x, y, /"),
    ENTRY(compare_signal, "x, y, /"),
    ENTRY(max, "x, y, /"),
    ENTRY(max_mag, "x, y, /"),
    ENTRY(min, "x, y, /"),
    ENTRY(min_mag, "x, y, /"),
    ENTRY(next_toward, "x, y, /"),
    ENTRY(quantize, "x, y, /"),
    ENTRY(logical_and, "x, y, /"),
    ENTRY(logical_or, "x, y, /"),
    ENTRY(logical_xor, "x, y, /"),
    ENTRY(rotate, "x, y, /"),
    ENTRY(scaleb, "x, y, /"),
    ENTRY(shift, "x, y, /"),
    ENTRY(copy_sign, "x, y, /"),
    ENTRY(compare_total, "x, y, /"),
    ENTRY(compare_total_mag, "x, y, /"),
    ENTRY(same_quantum, "x, y, /"),
    ENTRY(fma, "x, y, z, /"),
    ENTRY(is_finite, "x, /"),
    ENTRY(is_infinite, "x, /"),
    ENTRY(is_nan, "x, /"),
    ENTRY(is_qnan, "x, /"),
    ENTRY(is_snan, "x, /"),
    ENTRY(is_signed, "x, /"),
    ENTRY(is_zero, "x, /"),
    ENTRY(is_normal, "x, /"),
    ENTRY(is_subnormal, "x, /"),
    ENTRY(is_canonical, "x, /"),
    ENTRY(canonical, "x, /"),
    ENTRY(copy_decimal, "x, /"),
    ENTRY(_apply, "x, /"),
    ENTRY(number_class, "x, /"),
    ENTRY(to_sci_string, "x, /"),
    ENTRY(to_eng_string, "x, /"),
    {"radix", KV_CFUNC(ctx_radix), METH_METHOD | METH_VECTOR | METH_KWARGS, "radix($self, /)\n--\n\n"},
    {"power", KV_CFUNC(ctx_power), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "power($self, /, a, b, modulo=None)\n--\n\n"},
    {"divmod", KV_CFUNC(ctx_divmod), METH_VECTOR, "divmod($self, x, y, /)\n--\n\n"},
    {"create_decimal", KV_CFUNC(ctx_create_decimal), METH_VECTOR, "create_decimal($self, num='0', /)\n--\n\n"},
    ENTRY(create_decimal_from_float, "f, /"),
    {"Etiny", KV_CFUNC(contextEtiny), METH_ZEROARGS, "Etiny($self, /)\n--\n\n"},
    {"Etop", KV_CFUNC(contextEtop), METH_ZEROARGS, "Etop($self, /)\n--\n\n"},
    {"clear_flags", KV_CFUNC(contextClearFlags), METH_ZEROARGS, "clear_flags($self, /)\n--\n\n"},
    {"clear_traps", KV_CFUNC(contextClearTraps), METH_ZEROARGS, "clear_traps($self, /)\n--\n\n"},
    {"copy", KV_CFUNC(contextCopyMethod), METH_METHOD | METH_VECTOR | METH_KWARGS, "copy($self, /)\n--\n\n"},
    {"__copy__", KV_CFUNC(contextCopyDunder), METH_METHOD | METH_VECTOR | METH_KWARGS, "__copy__($self, /)\n--\n\n"},
    {"__reduce__", KV_CFUNC(contextReduce), METH_METHOD | METH_VECTOR | METH_KWARGS, "__reduce__($self, /)\n--\n\n"},
    {"__replace__", KV_CFUNC(contextReplace), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "__replace__($self, /, **kwargs)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kv::decimal
