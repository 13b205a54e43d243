// Modules/_decimal/decimal_convert.cpp: Decimal allocation and every conversion into a Decimal:
// numeric text, ints through their native digits, floats through their exact ratio, sign and
// digit tuples, other Decimals, and the operands of arithmetic and comparisons.

#include <cmath>
#include <cstring>

#include "decimal_internal.h"

namespace kv::decimal {

namespace {

// The conditions that mean digits or exponent were altered on the way in. finishExact turns each
// of them into an invalid operation, because an exact conversion may not round or shift a value to
// make it fit.
constexpr uint32_t kExactLoss = MPD_Inexact | MPD_Rounded | MPD_Clamped;

// A libmpdec context with the widest precision and exponent range the library offers. The exact
// conversions calculate under it, so that the user's precision cannot round them; the user's
// context then serves just to record conditions.
struct MaxContext {
    mpd_context_t ctx;
    MaxContext() noexcept { mpd_maxcontext(&ctx); }
};

/// Records only the error conditions of an exact conversion; a value that could not be
/// represented exactly has become a NaN with InvalidOperation before.
KvObject *finishExact(KvObject *dec, uint32_t status, KvObject *context) noexcept {
    // mpd_seterror both makes the number a NaN and adds InvalidOperation to status, so it has to
    // run before the mask below. The mask then drops Inexact, Rounded and other conditions that
    // are not errors, which keeps them out of the user's context.
    if (status & kExactLoss) mpd_seterror(mpdOf(dec), MPD_Invalid_operation, &status);
    // A true result means that a trapped condition has raised. The half-made Decimal is owned
    // here, so it is released and callers can return the null directly.
    if (recordStatus(context, status & MPD_Errors)) {
        Kv_DECREF(dec);
        return nullptr;
    }
    return dec;
}

// Counterpart of finishExact for conversions that follow the user's context: rounding is
// legitimate there, so the whole status is recorded, Inexact and Rounded included. It takes over
// the reference to dec and gives it back or drops it.
KvObject *finishAll(KvObject *dec, uint32_t status, KvObject *context) noexcept {
    if (recordStatus(context, status)) {
        Kv_DECREF(dec);
        return nullptr;
    }
    return dec;
}

// The object is untracked first, so that the collector cannot visit it while it is being taken
// apart. The type is read at the start because self is gone by the time its reference is dropped.
void decimalDealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    mpd_t *m = mpdOf(self);
    // newDecimal starts with the coefficient in the object's inline words, marked MPD_STATIC_DATA.
    // libmpdec clears that flag when a larger coefficient moves to the heap, so a set data flag
    // means there is no heap block to free.
    if (!(m->flags & MPD_DATAFLAGS)) mpd_free(m->data);
    type->tp_free(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// ---- text ---------------------------------------------------------------------------------

/// The numeric text of a str as ASCII (freed with KvMem_Free); an unusable character gives the
/// empty text, which the parser rejects as a syntax error.
char *numericTextAsAscii(KvObject *u, bool strip, bool ignoreUnderscores) noexcept {
    // Each character yields at most one byte, as the loop below drops, copies or replaces it one
    // for one. The length plus a terminator is therefore enough room.
    Kv_ssize_t len = KvUnicode_GET_LENGTH(u);
    char *res = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(len) + 1));
    if (!res) {
        KvErr_NoMemory();
        return nullptr;
    }
    // Stripping works on the character range before anything is copied. A text of blanks alone
    // ends with start equal to end and gives the empty text, a syntax error like any other empty
    // input.
    Kv_ssize_t start = 0, end = len;
    if (strip) {
        while (end > start && _KvUnicode_IsWhitespace(KvUnicode_READ_CHAR(u, end - 1))) --end;
        while (start < end && _KvUnicode_IsWhitespace(KvUnicode_READ_CHAR(u, start))) ++start;
    }
    char *cp = res;
    for (Kv_ssize_t i = start; i < end; ++i) {
        Kv_UCS4 ch = KvUnicode_READ_CHAR(u, i);
        if (ch == '_' && ignoreUnderscores) continue;
        // NUL is kept out of the plain copy because it would end the C text early and let
        // "1\0junk" pass as 1. It is neither blank nor digit, so it falls through to the rejection
        // below.
        if (ch > 0 && ch < 128) {
            *cp++ = static_cast<char>(ch);
            continue;
        }
        // A non-ASCII blank inside the text becomes a plain space, which the parser refuses just
        // as it refuses an ASCII one.
        if (_KvUnicode_IsWhitespace(ch)) {
            *cp++ = ' ';
            continue;
        }
        // Decimal digits of other scripts are mapped by value: U+0663, the Arabic-Indic three,
        // becomes '3'. Anything else resets the whole result to the empty text, so digits copied
        // earlier cannot be taken for the number.
        int d = _KvUnicode_ToDecimalDigit(ch);
        if (d < 0) {
            *res = '\0';
            return res;
        }
        *cp++ = static_cast<char>('0' + d);
    }
    *cp = '\0';
    return res;
}

/// The numeric text of a (sign, digits, exponent) tuple, freed with KvMem_Free.
char *sequenceAsText(KvObject *tuple) noexcept {
    // The tuple is rewritten as text so that the string parser does the rest: (0, (1, 2, 3), -2)
    // becomes "+123E-2", which is 1.23, and (1, (1, 2), 'n') becomes "-NaN12". Shape errors are
    // raised as ValueError.
    if (KvTuple_GET_SIZE(tuple) != 3) {
        KvErr_SetString(KvExc_ValueError, "argument must be a sequence of length 3");
        return nullptr;
    }
    KvObject *signObj = KvTuple_GET_ITEM(tuple, 0);
    if (!KvLong_Check(signObj)) {
        KvErr_SetString(KvExc_ValueError, "sign must be an integer with the value 0 or 1");
        return nullptr;
    }
    Kv_long sign = KvLong_AsLong(signObj);
    // -1 is both the error return and a possible value. Without a pending exception it goes on to
    // the range check and gets the ordinary message.
    if (sign == -1 && KvErr_Occurred()) return nullptr;
    if (sign != 0 && sign != 1) {
        KvErr_SetString(KvExc_ValueError, "sign must be an integer with the value 0 or 1");
        return nullptr;
    }
    // A non-null special replaces the exponent. The three letters stand for infinity, quiet NaN
    // and signaling NaN.
    const char *special = nullptr;
    int64_t exponent = 0;
    KvObject *expObj = KvTuple_GET_ITEM(tuple, 2);
    if (KvUnicode_Check(expObj)) {
        if (KvUnicode_CompareWithASCIIString(expObj, "F") == 0) special = "Inf";
        else if (KvUnicode_CompareWithASCIIString(expObj, "n") == 0) special = "NaN";
        else if (KvUnicode_CompareWithASCIIString(expObj, "N") == 0) special = "sNaN";
        else {
            KvErr_SetString(KvExc_ValueError, "string argument in the third position must be 'F', 'n' or 'N'");
            return nullptr;
        }
    } else if (KvLong_Check(expObj)) {
        // An exponent outside 64 bits stops here with the error already set. A smaller one that is
        // still too large for libmpdec is left to the parser.
        if (KvLong_AsInt64(expObj, &exponent) < 0) return nullptr;
    } else {
        KvErr_SetString(KvExc_ValueError, "exponent must be an integer");
        return nullptr;
    }
    KvObject *digits = KvTuple_GET_ITEM(tuple, 1);
    // Both branches end with an owned reference to digits, a fresh tuple or an extra count on the
    // given one, so the exits below can all release it the same way.
    if (KvList_Check(digits)) {
        digits = KvList_AsTuple(digits);
        if (!digits) return nullptr;
    } else if (KvTuple_Check(digits)) {
        Kv_INCREF(digits);
    } else {
        KvErr_SetString(KvExc_ValueError, "coefficient must be a tuple of digits");
        return nullptr;
    }
    Kv_ssize_t n = KvTuple_GET_SIZE(digits);
    // Beyond the digits the longest case needs 24 bytes: the sign, a '0' for an empty coefficient,
    // and 22 for 'E', a minus, 19 exponent digits and the terminator.
    char *text = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(n) + 25));
    if (!text) {
        Kv_DECREF(digits);
        KvErr_NoMemory();
        return nullptr;
    }
    char *cp = text;
    *cp++ = sign ? '-' : '+';
    if (special) {
        std::strcpy(cp, special);
        cp += std::strlen(special);
    }
    // An infinity has no payload. Its digits are still checked in the loop but not written, so (0,
    // (1, 2), 'F') gives "+Inf" while (0, (1, 12), 'F') is an error.
    bool isInfinity = special && special[0] == 'I';
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvObject *item = KvTuple_GET_ITEM(digits, i);
        // An item that is not an int gets -1 with no exception pending, which sends it to the same
        // range error as 10 or -3. A failed conversion does have an exception pending and keeps
        // it.
        Kv_long d = KvLong_Check(item) ? KvLong_AsLong(item) : -1;
        if (d == -1 && KvErr_Occurred()) {
            KvMem_Free(text);
            Kv_DECREF(digits);
            return nullptr;
        }
        if (d < 0 || d > 9) {
            KvErr_SetString(KvExc_ValueError, "coefficient must be a tuple of digits");
            KvMem_Free(text);
            Kv_DECREF(digits);
            return nullptr;
        }
        if (!isInfinity) *cp++ = static_cast<char>('0' + d);
    }
    Kv_DECREF(digits);
    if (!special) {
        // An empty coefficient means zero: (0, (), 3) becomes "+0E3". A NaN with no digits needs
        // no such filler, since it simply has no payload.
        if (n == 0) *cp++ = '0';
        std::snprintf(cp, 24, "E%lli", static_cast<long long>(exponent));
    } else {
        *cp = '\0';
    }
    return text;
}

// Shared end of the text and tuple routes. Syntax errors are not detected here: libmpdec reports
// them through status, and the finish function decides whether they raise or leave a NaN.
KvObject *fromCstring(ModuleState *st, KvTypeObject *type, const char *s, KvObject *context, bool exact) noexcept {
    KvObject *dec = newDecimal(st, type);
    if (!dec) return nullptr;
    uint32_t status = 0;
    if (exact) {
        // The maximum context still has limits. A number beyond them comes back rounded or
        // clamped, and finishExact refuses it instead of returning a changed value.
        MaxContext maxctx;
        mpd_qset_string(mpdOf(dec), s, &maxctx.ctx, &status);
        return finishExact(dec, status, context);
    }
    mpd_qset_string(mpdOf(dec), s, ctxOf(context), &status);
    return finishAll(dec, status, context);
}

KvObject *fromText(ModuleState *st, KvTypeObject *type, KvObject *u, KvObject *context, bool exact) noexcept {
    // Stripping and underscores are allowed in exact mode alone. " 1_000 " then reads as 1000,
    // while the context-bound route leaves the blanks and the underscore in place for the parser
    // to reject.
    char *s = numericTextAsAscii(u, exact, exact);
    if (!s) return nullptr;
    KvObject *dec = fromCstring(st, type, s, context, exact);
    KvMem_Free(s);
    return dec;
}

KvObject *fromSequence(ModuleState *st, KvTypeObject *type, KvObject *v, KvObject *context, bool exact) noexcept {
    // A list is copied to a tuple and a tuple gets an extra reference, so the single release after
    // sequenceAsText is right in both cases.
    KvObject *tuple = KvList_Check(v) ? KvList_AsTuple(v) : Kv_NewRef(v);
    if (!tuple) return nullptr;
    char *s = sequenceAsText(tuple);
    Kv_DECREF(tuple);
    if (!s) return nullptr;
    KvObject *dec = fromCstring(st, type, s, context, exact);
    KvMem_Free(s);
    return dec;
}

/// The int's value into dec under ctx; the conditions are added to *status for the caller.
bool setFromInt(KvObject *dec, KvObject *v, const mpd_context_t *ctx, uint32_t *status) noexcept {
    // False means that the export failed with an exception set. Rounding and overflow do not count
    // as failure: they show up in *status.
    KvLongExportRecord rec;
    if (KvLong_Export(v, &rec) < 0) return false;
    // Without a digit array the whole int is in rec.value as a 64-bit number, and no digits have
    // to be imported.
    if (!rec.digits) {
        mpd_qset_i64(mpdOf(dec), rec.value, ctx, status);
        return true;
    }
    const KvLongLayoutRecord *layout = KvLong_GetNativeLayout();
    uint8_t sign = rec.negative ? MPD_NEG : MPD_POS;
    // Each native digit counts in units of the base to the power of its position. With 15-bit
    // digits the base is 32768, and the digits 5, 1 from the lowest up mean 5 + 32768 = 32773.
    uint32_t base = static_cast<uint32_t>(1) << layout->bits_per_digit;
    // The width of a native digit depends on how the interpreter was built, so the matching import
    // is picked at run time. The 16-bit branch reads the same memory through a narrower pointer.
    if (layout->digit_size == 4)
        mpd_qimport_u32(mpdOf(dec), rec.digits, static_cast<size_t>(rec.ndigits), sign, base, ctx, status);
    else
        mpd_qimport_u16(mpdOf(dec), reinterpret_cast<const uint16_t *>(rec.digits), static_cast<size_t>(rec.ndigits),
                        sign, base, ctx, status);
    // The exported digits must stay alive until the import above has read them, so they are
    // released last.
    KvLong_FreeExport(&rec);
    return true;
}

KvObject *fromInt(ModuleState *st, KvTypeObject *type, KvObject *v, KvObject *context, bool exact) noexcept {
    KvObject *dec = newDecimal(st, type);
    if (!dec) return nullptr;
    uint32_t status = 0;
    MaxContext maxctx;
    // A failure here already carries its exception, and the empty Decimal is simply dropped. The
    // chosen context must agree with the finish function below: maximum with finishExact, the
    // user's with finishAll.
    if (!setFromInt(dec, v, exact ? &maxctx.ctx : ctxOf(context), &status)) {
        Kv_DECREF(dec);
        return nullptr;
    }
    return exact ? finishExact(dec, status, context) : finishAll(dec, status, context);
}

// Decimals are immutable, so the same object can stand for the result when both the source and the
// wanted type are exactly Decimal. With a subclass on either side a new object is made; its digits
// are copied without rounding, whatever the context's precision.
KvObject *fromDecimalExact(ModuleState *st, KvTypeObject *type, KvObject *v, KvObject *context) noexcept {
    if (type == st->decimalType && KV_TYPE(v) == st->decimalType) return Kv_NewRef(v);
    KvObject *dec = newDecimal(st, type);
    if (!dec) return nullptr;
    uint32_t status = 0;
    mpd_qcopy(mpdOf(dec), mpdOf(v), &status);
    return finishAll(dec, status, context);
}

// Reached when no value was given at all, which callers signal with a null pointer.
KvObject *zero(ModuleState *st, KvTypeObject *type, KvObject *context, bool exact) noexcept {
    KvObject *dec = newDecimal(st, type);
    if (!dec) return nullptr;
    uint32_t status = 0;
    MaxContext maxctx;
    const mpd_context_t *ctx = exact ? &maxctx.ctx : ctxOf(context);
    mpd_qset_ssize(mpdOf(dec), 0, ctx, &status);
    mpd_qfinalize(mpdOf(dec), ctx, &status);
    return exact ? finishExact(dec, status, context) : finishAll(dec, status, context);
}

KvObject *unsupported(KvObject *v) noexcept {
    KvErr_Format(KvExc_TypeError, "conversion from %s to Decimal is not supported", KV_TYPE(v)->tp_name);
    return nullptr;
}

bool isFloat(KvObject *v) noexcept { return KvFloat_Check(v); }

/// v times the rational's denominator, exactly, with v's exponent.
KvObject *scaleByDenominator(ModuleState *st, KvObject *v, KvObject *r, KvObject *context) noexcept {
    // Lets v be compared with n/d without dividing, since a quotient such as 1/3 has no finite
    // decimal form. For v = 1.5 and r = 1/2 the result is 3.0, which the caller compares with the
    // numerator 1. Order is kept because a rational's denominator is positive.
    KvObject *denom = KvObject_GetAttrString(r, "denominator");
    if (!denom) return nullptr;
    KvObject *d = decimalFromIntExact(st, st->decimalType, denom, context);
    Kv_DECREF(denom);
    if (!d) return nullptr;
    KvObject *result = newDecimal(st);
    // The work is done on a copy because v belongs to the caller and its exponent is about to
    // change.
    mpd_t *vv = result ? mpd_qncopy(mpdOf(v)) : nullptr;
    if (!vv) {
        Kv_DECREF(d);
        Kv_XDECREF(result);
        // The pointer is tested just for having been non-null: the object may already be gone. If
        // newDecimal failed, its own error stands; otherwise it was the copy that ran out of
        // memory.
        if (result) KvErr_NoMemory();
        return nullptr;
    }
    // With the exponent set aside, the product depends on the coefficients alone and cannot
    // overflow or underflow because v is near an exponent limit. The exponent is put back on the
    // result unchanged: 15 times 2 is 30, and exponent -1 makes it 3.0.
    mpd_ssize_t exp = vv->exp;
    vv->exp = 0;
    uint32_t status = 0;
    MaxContext maxctx;
    mpd_qmul(mpdOf(result), vv, mpdOf(d), &maxctx.ctx, &status);
    mpdOf(result)->exp = exp;
    mpd_del(vv);
    Kv_DECREF(d);
    // Any condition at all, even mere rounding, would make the comparison unreliable, so it ends
    // in an error.
    if (status) {
        Kv_DECREF(result);
        KvErr_SetString(KvExc_ValueError, "exact conversion for comparison failed");
        return nullptr;
    }
    return result;
}

/// FloatOperation for a float met by a comparison: flagged only for equality, recorded (and
/// raised when trapped) for orderings.
bool floatInComparison(KvObject *context, int op) noexcept {
    // Equality skips recordStatus, so that == and != between a Decimal and a float cannot raise
    // even with FloatOperation trapped. The flag is set directly instead.
    if (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL && recordStatus(context, MPD_Float_operation)) return false;
    ctxOf(context)->status |= MPD_Float_operation;
    return true;
}

}  // namespace

KvObject *newDecimal(ModuleState *st, KvTypeObject *type) noexcept {
    DecimalObject *d;
    // The exact type is allocated untracked and handed to the collector at the end, once its
    // fields are set. Subclasses go through their own tp_alloc, which may add room for instance
    // attributes.
    if (type == st->decimalType) d = KvObject_GC_New(DecimalObject, type);
    else d = reinterpret_cast<DecimalObject *>(type->tp_alloc(type, 0));
    if (!d) return nullptr;
    d->hash = -1;
    // MPD_STATIC keeps libmpdec from freeing the number's struct, which is part of the object, and
    // MPD_STATIC_DATA does the same for the inline words. A larger coefficient moves to the heap
    // by itself.
    d->number.flags = MPD_STATIC | MPD_STATIC_DATA;
    d->number.exp = 0;
    // With no digits and no words this is not yet a usable number. Callers must store a value in
    // it before anything reads it.
    d->number.digits = 0;
    d->number.len = 0;
    // Must agree with the number of inlineWords, as libmpdec writes up to this many words before
    // it reallocates.
    d->number.alloc = 4;
    d->number.data = d->inlineWords;
    if (type == st->decimalType) KvObject_GC_Track(d);
    return reinterpret_cast<KvObject *>(d);
}

KvObject *decimalFromIntExact(ModuleState *st, KvTypeObject *type, KvObject *v, KvObject *context) noexcept {
    // Checked here because callers also pass attributes taken from foreign objects, such as the
    // numerator of a rational, which could be of any type.
    if (!KvLong_Check(v)) {
        KvErr_SetString(KvExc_TypeError, "argument must be an integer");
        return nullptr;
    }
    return fromInt(st, type, v, context, true);
}

KvObject *decimalFromFloatExact(ModuleState *st, KvTypeObject *type, KvObject *v, KvObject *context) noexcept {
    // Ints are accepted as well and take the int route. FloatOperation is not recorded in this
    // function: callers for which it matters do so before the call.
    if (KvLong_Check(v)) return decimalFromIntExact(st, type, v, context);
    if (!isFloat(v)) {
        KvErr_SetString(KvExc_TypeError, "argument must be int or float");
        return nullptr;
    }
    double x = KvFloat_AsDouble(v);
    if (x == -1.0 && KvErr_Occurred()) return nullptr;
    // copysign also sees the sign of -0.0, which a comparison with zero would miss.
    uint8_t sign = std::copysign(1.0, x) == 1.0 ? MPD_POS : MPD_NEG;
    if (std::isnan(x) || std::isinf(x)) {
        KvObject *dec = newDecimal(st, type);
        if (!dec) return nullptr;
        // A NaN comes out positive and without payload, whatever the float's own bits were.
        if (std::isnan(x)) mpd_setspecial(mpdOf(dec), MPD_POS, MPD_NAN);
        else mpd_setspecial(mpdOf(dec), sign, MPD_INF);
        return dec;
    }
    // A finite float equals n / 2**k exactly, and that is n * 5**k / 10**k. For 0.75 the ratio is
    // 3/4, so k is 2, the coefficient is 3 * 25 = 75 and the exponent -2 gives 0.75. The sign is
    // left out until the end.
    KvObject *absval = st->floatAbsolute(v);
    if (!absval) return nullptr;
    KvObject *ratio = st->floatAsIntegerRatio(absval, nullptr);
    Kv_DECREF(absval);
    if (!ratio) return nullptr;
    KvObject *n = KvTuple_GET_ITEM(ratio, 0);
    KvObject *bitLength = st->longBitLength(KvTuple_GET_ITEM(ratio, 1), nullptr);
    if (!bitLength) {
        Kv_DECREF(ratio);
        return nullptr;
    }
    // The denominator is a power of two, and 2**k has k + 1 bits: 4 is 100 in binary, three bits,
    // so k is 2. The error value -1 has become -2 after the subtraction, hence the test below.
    Kv_ssize_t k = KvLong_AsSsize_t(bitLength) - 1;
    Kv_DECREF(bitLength);
    if (k == -2 && KvErr_Occurred()) {
        Kv_DECREF(ratio);
        return nullptr;
    }
    KvObject *dec = decimalFromIntExact(st, type, n, context);
    // n is borrowed from the ratio, so the ratio can be released only after n has been converted.
    Kv_DECREF(ratio);
    if (!dec) return nullptr;
    // The two helpers are plain libmpdec numbers rather than Decimal objects, so every exit from
    // here on must free them with mpd_del.
    mpd_t *five = mpd_qnew();
    mpd_t *power = five ? mpd_qnew() : nullptr;
    if (!power) {
        if (five) mpd_del(five);
        Kv_DECREF(dec);
        KvErr_NoMemory();
        return nullptr;
    }
    MaxContext maxctx;
    uint32_t status = 0;
    mpd_qset_uint(five, 5, &maxctx.ctx, &status);
    mpd_qset_ssize(power, k, &maxctx.ctx, &status);
    mpd_qpow(five, five, power, &maxctx.ctx, &status);
    if (recordStatus(context, status)) {
        mpd_del(five);
        mpd_del(power);
        Kv_DECREF(dec);
        return nullptr;
    }
    // Cleared so that conditions already recorded for the power are not recorded a second time
    // with the product.
    status = 0;
    mpd_qmul(mpdOf(dec), mpdOf(dec), five, &maxctx.ctx, &status);
    mpd_del(five);
    mpd_del(power);
    if (recordStatus(context, status)) {
        Kv_DECREF(dec);
        return nullptr;
    }
    // The product is an integer with exponent 0, so writing -k over it divides by 10**k without
    // touching a digit. Zero works too: 0.0 has the ratio 0/1, k is 0, and the sign set here keeps
    // -0.0 negative.
    mpd_set_sign(mpdOf(dec), sign);
    mpdOf(dec)->exp = -k;
    return dec;
}

KvObject *decimalFromFloatContext(ModuleState *st, KvTypeObject *type, KvObject *v, KvObject *context) noexcept {
    // Rounding happens once, from the exact value. At precision 3 the float 0.1, exactly
    // 0.1000000000000000055..., becomes 0.100 and sets Inexact and Rounded.
    KvObject *dec = decimalFromFloatExact(st, type, v, context);
    if (!dec) return nullptr;
    uint32_t status = 0;
    mpd_qfinalize(mpdOf(dec), ctxOf(context), &status);
    return finishAll(dec, status, context);
}

KvObject *decimalApplyContext(ModuleState *st, KvObject *v, KvObject *context) noexcept {
    KvObject *dec = newDecimal(st);
    if (!dec) return nullptr;
    uint32_t status = 0;
    // mpd_qfinalize rounds in place, and v may be shared, so the value is copied first. The copy
    // itself does not round; the finalize step applies precision and exponent limits.
    mpd_qcopy(mpdOf(dec), mpdOf(v), &status);
    if (recordStatus(context, status)) {
        Kv_DECREF(dec);
        return nullptr;
    }
    mpd_qfinalize(mpdOf(dec), ctxOf(context), &status);
    return finishAll(dec, status, context);
}

KvObject *decimalFromObjectExact(ModuleState *st, KvTypeObject *type, KvObject *v, KvObject *context) noexcept {
    // Order of the tests: no value, Decimal, text, int, sequence, float. The context has no
    // influence on the digits in this function; it receives the conditions and decides which of
    // them raise.
    if (!v) return zero(st, type, context, true);
    if (isDecimal(st, v)) return fromDecimalExact(st, type, v, context);
    if (KvUnicode_Check(v)) return fromText(st, type, v, context, true);
    if (KvLong_Check(v)) return fromInt(st, type, v, context, true);
    if (KvTuple_Check(v) || KvList_Check(v)) return fromSequence(st, type, v, context, true);
    if (isFloat(v)) {
        // Recorded before converting, so that a trapped FloatOperation raises without any
        // conversion work.
        if (recordStatus(context, MPD_Float_operation)) return nullptr;
        return decimalFromFloatExact(st, type, v, context);
    }
    return unsupported(v);
}

// Same dispatch as decimalFromObjectExact, but the result is a plain Decimal rounded to the
// context, and text is read strictly, without stripping or underscores.
KvObject *decimalFromObject(ModuleState *st, KvObject *v, KvObject *context) noexcept {
    KvTypeObject *type = st->decimalType;
    if (!v) return zero(st, type, context, false);
    if (isDecimal(st, v)) {
        mpd_t *m = mpdOf(v);
        mpd_context_t *ctx = ctxOf(context);
        // A NaN's payload cannot be rounded like a coefficient, so one that is too long is a
        // conversion error. With precision 9 and clamp 1, eight payload digits pass and nine do
        // not; if the condition is not trapped, a NaN without payload is returned.
        if (mpd_isnan(m) && m->digits > ctx->prec - ctx->clamp) {
            if (recordStatus(context, MPD_Conversion_syntax)) return nullptr;
            KvObject *dec = newDecimal(st);
            if (dec) mpd_setspecial(mpdOf(dec), MPD_POS, MPD_NAN);
            return dec;
        }
        return decimalApplyContext(st, v, context);
    }
    if (KvUnicode_Check(v)) return fromText(st, type, v, context, false);
    if (KvLong_Check(v)) return fromInt(st, type, v, context, false);
    if (KvTuple_Check(v) || KvList_Check(v)) return fromSequence(st, type, v, context, false);
    if (isFloat(v)) {
        if (recordStatus(context, MPD_Float_operation)) return nullptr;
        return decimalFromFloatContext(st, type, v, context);
    }
    return unsupported(v);
}

int convertOperand(ModuleState *st, bool raise, KvObject *v, KvObject **out, KvObject *context) noexcept {
    // Returns 1 with a new reference in *out. On 0, *out is null with an exception set or a new
    // reference to NotImplemented, so the caller can return it as its own result. Floats are not
    // converted here: arithmetic does not mix them with Decimals implicitly.
    if (isDecimal(st, v)) {
        *out = Kv_NewRef(v);
        return 1;
    }
    if (KvLong_Check(v)) {
        *out = decimalFromIntExact(st, st->decimalType, v, context);
        return *out ? 1 : 0;
    }
    if (raise) {
        unsupported(v);
        *out = nullptr;
        return 0;
    }
    *out = Kv_NewRef(Kv_NotImplemented);
    return 0;
}

int convertComparisonOperand(ModuleState *st, KvObject *v, KvObject *w, int op, KvObject *context, KvObject **a,
                             KvObject **b) noexcept {
    *a = v;
    // On success both *a and *b are new references. Until the end *a merely borrows v, unless the
    // rational branch replaces it. *b carries the outcome: null for an exception, NotImplemented
    // for a type that cannot be compared.
    if (isDecimal(st, w)) {
        *b = Kv_NewRef(w);
    } else if (KvLong_Check(w)) {
        *b = decimalFromIntExact(st, st->decimalType, w, context);
    } else if (isFloat(w)) {
        *b = floatInComparison(context, op) ? decimalFromFloatExact(st, st->decimalType, w, context) : nullptr;
    } else if (KvComplex_Check(w) && (op == KvCmp_EQUAL || op == KvCmp_NOT_EQUAL)) {
        KvComplexValue c = KvComplex_AsCComplex(w);
        // -1.0 may be a real part or the error return, and the pending exception tells them apart.
        // A number with an imaginary part equals no Decimal, and NotImplemented leaves that answer
        // to the interpreter.
        if (c.real == -1.0 && KvErr_Occurred()) {
            *b = nullptr;
        } else if (c.imag != 0.0) {
            *b = Kv_NewRef(Kv_NotImplemented);
        } else {
            KvObject *real = KvFloat_FromDouble(c.real);
            *b = real && floatInComparison(context, op) ? decimalFromFloatExact(st, st->decimalType, real, context)
                                                        : nullptr;
            Kv_XDECREF(real);
        }
    } else {
        // A complex operand in an ordering also lands here and ends as NotImplemented, as it is no
        // rational.
        int r = KvObject_IsInstance(w, st->rationalType);
        if (r < 0) {
            *b = nullptr;
        } else if (!r) {
            *b = Kv_NewRef(Kv_NotImplemented);
        } else {
            // v against n/d is settled as v * d against n: *b takes the numerator and *a the
            // scaled v.
            KvObject *numerator = KvObject_GetAttrString(w, "numerator");
            *b = numerator ? decimalFromIntExact(st, st->decimalType, numerator, context) : nullptr;
            Kv_XDECREF(numerator);
            // Infinities and NaNs are left unscaled: multiplying by a positive denominator would
            // not change how they compare with a finite numerator.
            if (*b && !mpd_isspecial(mpdOf(v))) {
                *a = scaleByDenominator(st, v, w, context);
                // Failed scaling is reported through *b, so the common exit below handles it like
                // any other error.
                if (!*a) Kv_CLEAR(*b);
            }
        }
    }
    if (!*b || *b == Kv_NotImplemented) {
        // *a is released only when it is a scaled copy; v itself was merely borrowed.
        if (*a != v) Kv_XDECREF(*a);
        *a = nullptr;
        return 0;
    }
    if (*a == v) Kv_INCREF(v);
    return 1;
}

KvObject *decimalText(KvObject *dec, bool capitals, bool engineering) noexcept {
    char *cp = nullptr;
    // libmpdec allocates the text, so it goes back through mpd_free, not KvMem_Free. A negative
    // size means that the allocation failed.
    mpd_ssize_t n = engineering ? mpd_to_eng_size(&cp, mpdOf(dec), capitals) : mpd_to_sci_size(&cp, mpdOf(dec), capitals);
    if (n < 0) return KvErr_NoMemory();
    KvObject *s = KvUnicode_FromStringAndSize(cp, n);
    mpd_free(cp);
    return s;
}

// ---- construction and the class methods ---------------------------------------------------

namespace {

KvObject *construct(KvTypeObject *type, KvObject *value, KvObject *context) noexcept {
    // Common path of decimalNew and decimalVectorcall, so both calling conventions give the same
    // result. The resolved context is an owned reference and is held until the conversion has
    // recorded its conditions.
    ModuleState *st = stateOfType(type);
    if (!st) return nullptr;
    KvObject *c = resolveContext(st, context);
    if (!c) return nullptr;
    KvObject *r = decimalFromObjectExact(st, type, value, c);
    Kv_DECREF(c);
    return r;
}

/// The result of a class method, handed to a subclass's constructor when cls is one.
KvObject *forClass(ModuleState *st, KvTypeObject *cls, KvObject *dec) noexcept {
    // Takes over the reference to dec; a null from a failed conversion passes straight through.
    // For a subclass the Decimal becomes the constructor's argument, so that the subclass's own
    // construction code runs.
    if (!dec || cls == st->decimalType) return dec;
    KvObject *r = KvObject_CallOneArg(reinterpret_cast<KvObject *>(cls), dec);
    Kv_DECREF(dec);
    return r;
}

}  // namespace

KvObject *decimalFromFloatMethod(KvObject *cls, KvObject *f) noexcept {
    ModuleState *st = stateOfType(reinterpret_cast<KvTypeObject *>(cls));
    if (!st) return nullptr;
    KvObject *context = currentContext(st);
    if (!context) return nullptr;
    // No FloatOperation is recorded on this route, unlike in decimalFromNumberMethod, because
    // calling it states the wish to convert a float.
    KvObject *dec = decimalFromFloatExact(st, st->decimalType, f, context);
    Kv_DECREF(context);
    return forClass(st, reinterpret_cast<KvTypeObject *>(cls), dec);
}

KvObject *decimalFromNumberMethod(KvObject *cls, KvObject *number) noexcept {
    ModuleState *st = stateOfType(reinterpret_cast<KvTypeObject *>(cls));
    if (!st) return nullptr;
    KvObject *context = currentContext(st);
    if (!context) return nullptr;
    KvObject *dec;
    // Text and tuples are refused here, although the constructor accepts them.
    if (isDecimal(st, number)) {
        dec = fromDecimalExact(st, st->decimalType, number, context);
    } else if (KvLong_Check(number)) {
        dec = decimalFromIntExact(st, st->decimalType, number, context);
    } else if (isFloat(number)) {
        dec = recordStatus(context, MPD_Float_operation) ? nullptr
                                                         : decimalFromFloatExact(st, st->decimalType, number, context);
    } else {
        dec = unsupported(number);
    }
    Kv_DECREF(context);
    return forClass(st, reinterpret_cast<KvTypeObject *>(cls), dec);
}


KvObject *decimalNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    static const char *const keywords[] = {"value", "context", nullptr};
    // value stays null when the argument is missing, which yields zero. An explicit None is a real
    // object and ends in the TypeError for unsupported types.
    KvObject *value = nullptr, *context = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "|OO:Decimal", keywords, &value, &context)) return nullptr;
    return construct(type, value, context);
}

KvObject *decimalVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"value", "context", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "Decimal", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 2, 0, 0, buf);
    if (!argv) return nullptr;
    // When the unpacker hands back args itself, just nargs entries exist, and reading further
    // would leave the caller's array. Otherwise argv is buf, whose two slots are both readable,
    // with null for a missing argument.
    Kv_ssize_t have = argv == args ? nargs : 2;
    KvObject *value = have > 0 ? argv[0] : nullptr;
    KvObject *context = have > 1 ? argv[1] : nullptr;
    return construct(reinterpret_cast<KvTypeObject *>(type), value, context);
}

void decimalRelease(KvObject *self) noexcept { decimalDealloc(self); }


}  // namespace kv::decimal
