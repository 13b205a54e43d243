// Modules/_datetime/datetime_delta.cpp: the timedelta constructor from Kavrel code, its arithmetic on
// exact microsecond counts, total_seconds and pickling.
// Invariant: every result goes through dt_make_delta or deltaFromMicrosObj, so it is
// normalised and within the day limit; binary results are always exactly timedelta.

#include <cmath>

#include "datetime_internal.h"

#include "internal/long.h"

namespace kv::dt {
namespace {

// Owns a reference for the length of a scope.
struct Ref {
    // An owned reference or null. Copying is deleted because two holders would each drop the same
    // reference.
    KvObject *p;
    explicit Ref(KvObject *o = nullptr) noexcept : p(o) {}
    ~Ref() { Kv_XDECREF(p); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    KvObject *get() const noexcept { return p; }
    KvObject *release() noexcept {
        KvObject *r = p;
        p = nullptr;
        return r;
    }
    explicit operator bool() const noexcept { return p != nullptr; }
};

// Adds num * factor to *total (both ints); a float also feeds its sub-microsecond fraction
// into *leftover.
int accumulate(KvObject **total, KvObject *num, KvObject *factor, double *leftover, const char *name) noexcept {
    // An integer component is exact, so it never touches *leftover.
    if (KvLong_Check(num)) {
        Ref prod(KvNumber_Multiply(num, factor));
        if (!prod) return -1;
        KvObject *sum = KvNumber_Add(*total, prod.get());
        if (sum == nullptr) return -1;
        // *total is replaced only once the new sum exists, so after any failure it still holds a
        // valid reference that the caller must release.
        Kv_SETREF(*total, sum);
        return 0;
    }
    if (KvFloat_Check(num)) {
        double dnum = KvFloat_AsDouble(num);
        double intpart;
        // The whole part is multiplied as an integer object and stays exact however large it is;
        // only the fraction goes through double arithmetic. Both parts keep the sign of dnum.
        double fracpart = std::modf(dnum, &intpart);
        Ref whole(KvLong_FromDouble(intpart));
        if (!whole) return -1;
        Ref prod(KvNumber_Multiply(whole.get(), factor));
        if (!prod) return -1;
        KvObject *sum = KvNumber_Add(*total, prod.get());
        if (sum == nullptr) return -1;
        Kv_SETREF(*total, sum);
        if (fracpart == 0.0) return 0;
        double dfactor = KvLong_AsDouble(factor);
        // -1.0 is also a legitimate conversion result, so the error indicator decides.
        if (dfactor == -1.0 && KvErr_Occurred()) return -1;
        fracpart *= dfactor;
        // Splits again, now in microseconds. With milliseconds=0.0625 and factor 1000 the product
        // is 62.5, so 62 joins *total and 0.5 goes to *leftover.
        fracpart = std::modf(fracpart, &intpart);
        Ref more(KvLong_FromDouble(intpart));
        if (!more) return -1;
        sum = KvNumber_Add(*total, more.get());
        if (sum == nullptr) return -1;
        Kv_SETREF(*total, sum);
        *leftover += fracpart;
        return 0;
    }
    KvErr_Format(KvExc_TypeError, "unsupported type for timedelta %s component: %s", name, KV_TYPE(num)->tp_name);
    return -1;
}

KvObject *plainMicros(KvObject *delta) noexcept { return deltaToMicrosObj(delta); }

// Consumes the reference to count and passes null through, so callers can nest an arithmetic call
// here without checking it first.
KvObject *fromMicros(KvObject *count) noexcept {
    if (count == nullptr) return nullptr;
    KvObject *r = deltaFromMicrosObj(count, &KvDateTime_DeltaType);
    Kv_DECREF(count);
    return r;
}

KvObject *divideNearest(KvObject *a, KvObject *b) noexcept {
    Ref pair(_KvLong_DivmodNear(a, b));
    if (!pair) return nullptr;
    // The item is borrowed from the tuple that pair drops on return, so the caller needs a
    // reference of its own.
    return Kv_NewRef(KvTuple_GET_ITEM(pair.get(), 0));
}

// (n, d) of a float's as_integer_ratio, checked.
KvObject *integerRatio(KvObject *f) noexcept {
    // This is a method call on the object, which a float subclass can override, so type and size
    // are checked before the unchecked KvTuple_GET_ITEM reads in scaleByFloat.
    KvObject *ratio = KvObject_CallMethod(f, "as_integer_ratio", nullptr);
    if (ratio == nullptr) return nullptr;
    if (!KvTuple_Check(ratio)) {
        KvErr_Format(KvExc_TypeError, "unexpected return type from as_integer_ratio(): expected tuple, not '%.200s'",
                     KV_TYPE(ratio)->tp_name);
        Kv_DECREF(ratio);
        return nullptr;
    }
    if (KvTuple_GET_SIZE(ratio) != 2) {
        KvErr_SetString(KvExc_ValueError, "as_integer_ratio() must return a 2-tuple");
        Kv_DECREF(ratio);
        return nullptr;
    }
    return ratio;
}

// delta * (n/d) or delta / (n/d), rounded to nearest with ties to even.
KvObject *scaleByFloat(KvObject *delta, KvObject *f, bool divide) noexcept {
    Ref ratio(integerRatio(f));
    if (!ratio) return nullptr;
    KvObject *n = KvTuple_GET_ITEM(ratio.get(), 0), *d = KvTuple_GET_ITEM(ratio.get(), 1);
    Ref us(plainMicros(delta));
    if (!us) return nullptr;
    // Dividing by n/d is multiplying by d/n, so both cases are one exact product followed by one
    // rounding division. For 3 microseconds * 0.5 the ratio is (1, 2), and 3 * 1 / 2 = 1.5 rounds
    // to 2.
    Ref prod(KvNumber_Multiply(us.get(), divide ? d : n));
    if (!prod) return nullptr;
    return fromMicros(divideNearest(prod.get(), divide ? n : d));
}

KvObject *deltaAdd(KvObject *a, KvObject *b) noexcept {
    if (!isDelta(a) || !isDelta(b)) Kv_RETURN_NOTIMPLEMENTED;
    DeltaObj *x = asDelta(a), *y = asDelta(b);
    // Adding field by field cannot overflow an int, as two day counts of at most 999999999 sum to
    // 1999999998. The flag 1 asks for normalising, since seconds such as 86399 + 2 run past a day.
    return dt_make_delta(x->days + y->days, x->seconds + y->seconds, x->microseconds + y->microseconds, 1,
                         &KvDateTime_DeltaType);
}

KvObject *deltaSubtract(KvObject *a, KvObject *b) noexcept {
    if (!isDelta(a) || !isDelta(b)) Kv_RETURN_NOTIMPLEMENTED;
    DeltaObj *x = asDelta(a), *y = asDelta(b);
    return dt_make_delta(x->days - y->days, x->seconds - y->seconds, x->microseconds - y->microseconds, 1,
                         &KvDateTime_DeltaType);
}

KvObject *deltaNegative(KvObject *self) noexcept {
    DeltaObj *d = asDelta(self);
    // Negated seconds and microseconds fall outside their ranges and must be normalised: minus one
    // microsecond becomes days -1, seconds 86399, microseconds 999999.
    return dt_make_delta(-d->days, -d->seconds, -d->microseconds, 1, &KvDateTime_DeltaType);
}

KvObject *deltaPositive(KvObject *self) noexcept {
    DeltaObj *d = asDelta(self);
    // The fields are already normalised, hence the flag 0. Building a new object turns a subclass
    // instance into a plain timedelta.
    return dt_make_delta(d->days, d->seconds, d->microseconds, 0, &KvDateTime_DeltaType);
}

KvObject *deltaAbsolute(KvObject *self) noexcept {
    // The sign sits in days alone, because normalised seconds and microseconds are never negative.
    return asDelta(self)->days < 0 ? deltaNegative(self) : deltaPositive(self);
}

int deltaBool(KvObject *self) noexcept {
    DeltaObj *d = asDelta(self);
    return d->days != 0 || d->seconds != 0 || d->microseconds != 0;
}

KvObject *deltaMultiply(KvObject *a, KvObject *b) noexcept {
    // The slot may be called with the duration on either side, as in 3 * delta. If neither operand
    // is a duration, delta ends up as b and the next check rejects it.
    KvObject *delta = isDelta(a) ? a : b;
    KvObject *other = delta == a ? b : a;
    if (!isDelta(delta) || isDelta(other)) Kv_RETURN_NOTIMPLEMENTED;
    if (KvLong_Check(other)) {
        Ref us(plainMicros(delta));
        if (!us) return nullptr;
        return fromMicros(KvNumber_Multiply(us.get(), other));
    }
    if (KvFloat_Check(other)) return scaleByFloat(delta, other, false);
    Kv_RETURN_NOTIMPLEMENTED;
}

KvObject *deltaTrueDivide(KvObject *a, KvObject *b) noexcept {
    if (!isDelta(a)) Kv_RETURN_NOTIMPLEMENTED;
    if (isDelta(b)) {
        Ref x(plainMicros(a)), y(plainMicros(b));
        if (!x || !y) return nullptr;
        // The ratio of two durations is a plain number, not a duration: one second by two seconds
        // gives 0.5.
        return KvNumber_TrueDivide(x.get(), y.get());
    }
    if (KvFloat_Check(b)) return scaleByFloat(a, b, true);
    if (KvLong_Check(b)) {
        Ref us(plainMicros(a));
        if (!us) return nullptr;
        // True division by an integer rounds to the nearest microsecond with ties to even, whereas
        // deltaFloorDivide rounds down: 3 microseconds give 2 for / 2 but 1 for // 2.
        return fromMicros(divideNearest(us.get(), b));
    }
    Kv_RETURN_NOTIMPLEMENTED;
}

KvObject *deltaFloorDivide(KvObject *a, KvObject *b) noexcept {
    if (!isDelta(a)) Kv_RETURN_NOTIMPLEMENTED;
    if (isDelta(b)) {
        Ref x(plainMicros(a)), y(plainMicros(b));
        if (!x || !y) return nullptr;
        return KvNumber_FloorDivide(x.get(), y.get());
    }
    if (KvLong_Check(b)) {
        Ref us(plainMicros(a));
        if (!us) return nullptr;
        return fromMicros(KvNumber_FloorDivide(us.get(), b));
    }
    // A float divisor also ends here, as floor division takes only a duration or an integer.
    Kv_RETURN_NOTIMPLEMENTED;
}

KvObject *deltaRemainder(KvObject *a, KvObject *b) noexcept {
    if (!isDelta(a) || !isDelta(b)) Kv_RETURN_NOTIMPLEMENTED;
    Ref x(plainMicros(a)), y(plainMicros(b));
    if (!x || !y) return nullptr;
    return fromMicros(KvNumber_Remainder(x.get(), y.get()));
}

// Returns a new reference to a tuple proven to have two items, so callers may use KvTuple_GET_ITEM
// on it; those items live only as long as the tuple.
KvObject *checkedDivmod(KvObject *a, KvObject *b) noexcept {
    KvObject *r = KvNumber_Divmod(a, b);
    if (r == nullptr) return nullptr;
    if (!KvTuple_Check(r)) {
        KvErr_Format(KvExc_TypeError, "divmod() returned non-tuple (type %.200s)", KV_TYPE(r)->tp_name);
        Kv_DECREF(r);
        return nullptr;
    }
    if (KvTuple_GET_SIZE(r) != 2) {
        KvErr_Format(KvExc_TypeError, "divmod() returned a tuple of size %zd", KvTuple_GET_SIZE(r));
        Kv_DECREF(r);
        return nullptr;
    }
    return r;
}

KvObject *deltaDivmod(KvObject *a, KvObject *b) noexcept {
    if (!isDelta(a) || !isDelta(b)) Kv_RETURN_NOTIMPLEMENTED;
    Ref x(plainMicros(a)), y(plainMicros(b));
    if (!x || !y) return nullptr;
    Ref qr(checkedDivmod(x.get(), y.get()));
    if (!qr) return nullptr;
    KvObject *rest = deltaFromMicrosObj(KvTuple_GET_ITEM(qr.get(), 1), &KvDateTime_DeltaType);
    if (rest == nullptr) return nullptr;
    // "O" takes a new reference to the quotient, which qr still owns, while "N" hands over rest,
    // so rest must not be released here.
    return Kv_BuildValue("(ON)", KvTuple_GET_ITEM(qr.get(), 0), rest);
}

KvObject *deltaTotalSeconds(KvObject *self, KvObject *) noexcept {
    DateTimeModuleState *st = nullptr;
    Ref module(currentModule(&st));
    if (!module) return nullptr;
    Ref us(plainMicros(self));
    if (!us) return nullptr;
    // Dividing the exact integer count rounds only once, at the end: 86400500000 microseconds give
    // 86400.5.
    return KvNumber_TrueDivide(us.get(), st->us_per_second);
}

KvObject *deltaReduce(KvObject *self, KvObject *) noexcept {
    DeltaObj *d = asDelta(self);
    // The state follows the order of the first three parameters of deltaNew, so calling the class
    // with it rebuilds the value; KV_TYPE(self) keeps a subclass.
    return Kv_BuildValue("(O(iii))", KV_TYPE(self), d->days, d->seconds, d->microseconds);
}

}  // namespace

// Works on integer objects because the full range does not fit in 64 bits: 999999999 days are
// about 8.6e19 microseconds, while a long long ends near 9.2e18.
KvObject *deltaToMicrosObj(KvObject *delta) noexcept {
    DeltaObj *d = asDelta(delta);
    Ref days(KvLong_FromLong(d->days));
    if (!days) return nullptr;
    Ref perDay(KvLong_FromLongLong(86400000000LL));
    if (!perDay) return nullptr;
    Ref scaled(KvNumber_Multiply(days.get(), perDay.get()));
    if (!scaled) return nullptr;
    // The LL constant widens the product, which can reach 86399000000 and would overflow an int.
    Ref rest(KvLong_FromLongLong(d->seconds * 1000000LL + d->microseconds));
    if (!rest) return nullptr;
    return KvNumber_Add(scaled.get(), rest.get());
}

// Two floor divisions split the count into normalised fields, negative counts included. For -1,
// the first gives (-1, 999999) and the second (-1, 86399), so the result is days -1, seconds
// 86399, microseconds 999999.
KvObject *deltaFromMicrosObj(KvObject *count, KvTypeObject *type) noexcept {
    Ref perSecond(KvLong_FromLong(1000000));
    if (!perSecond) return nullptr;
    Ref qr(checkedDivmod(count, perSecond.get()));
    if (!qr) return nullptr;
    int us = KvLong_AsInt(KvTuple_GET_ITEM(qr.get(), 1));
    if (us == -1 && KvErr_Occurred()) return nullptr;
    Ref perDay(KvLong_FromLong(86400));
    if (!perDay) return nullptr;
    Ref ds(checkedDivmod(KvTuple_GET_ITEM(qr.get(), 0), perDay.get()));
    if (!ds) return nullptr;
    int s = KvLong_AsInt(KvTuple_GET_ITEM(ds.get(), 1));
    if (s == -1 && KvErr_Occurred()) return nullptr;
    // dt_make_delta is called below without normalising, so out-of-range fields must be stopped
    // here.
    if (us < 0 || us > 999999 || s < 0 || s > 86399) {
        KvErr_SetString(KvExc_TypeError, "divmod() returned a value out of range");
        return nullptr;
    }
    KvObject *days = KvTuple_GET_ITEM(ds.get(), 0);
    int overflow = 0;
    long long d = KvLong_AsLongLongAndOverflow(days, &overflow);
    if (d == -1 && KvErr_Occurred()) return nullptr;
    // This only ensures that the day count fits an int; the tighter limit of 999999999 days is
    // left to dt_make_delta.
    if (overflow || d < INT32_MIN || d > INT32_MAX) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
        return nullptr;
    }
    return dt_make_delta(static_cast<int>(d), s, us, 0, type);
}

KvObject *deltaNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    // The order must match the pointers passed to the parser below, since it also defines the
    // positional arguments.
    static const char *const kwlist[] = {"days", "seconds", "microseconds", "milliseconds",
                                         "minutes", "hours", "weeks", nullptr};
    KvObject *days = nullptr, *seconds = nullptr, *us = nullptr, *ms = nullptr, *minutes = nullptr,
             *hours = nullptr, *weeks = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOO:__new__", kwlist, &days, &seconds, &us, &ms, &minutes,
                                     &hours, &weeks))
        return nullptr;
    DateTimeModuleState *st = nullptr;
    // Held until return, because the factors in parts are borrowed from this module's state.
    Ref module(currentModule(&st));
    if (!module) return nullptr;
    // Owned by hand rather than by a Ref, since accumulate swaps the object through its address;
    // each early return from here on must release it.
    KvObject *total = KvLong_FromLong(0);
    if (total == nullptr) return nullptr;
    // Sub-microsecond fractions of all components gather here and are rounded once.
    // Milliseconds=0.0625 with microseconds=0.5 leaves 62 and 1.0, giving 63; rounding each part
    // to even would give 62.
    double leftover = 0.0;
    struct Part {
        KvObject *value;
        KvObject *factor;
        const char *name;
    };
    Ref one(KvLong_FromLong(1));
    if (!one) {
        Kv_DECREF(total);
        return nullptr;
    }
    // Runs from the smallest unit to the largest, unlike kwlist. This order decides which
    // component is reported when several have a bad type.
    const Part parts[] = {{us, one.get(), "microseconds"},      {ms, st->us_per_ms, "milliseconds"},
                          {seconds, st->us_per_second, "seconds"}, {minutes, st->us_per_minute, "minutes"},
                          {hours, st->us_per_hour, "hours"},      {days, st->us_per_day, "days"},
                          {weeks, st->us_per_week, "weeks"}};
    for (const Part &p : parts) {
        if (p.value == nullptr) continue;
        if (accumulate(&total, p.value, p.factor, &leftover, p.name) < 0) {
            Kv_DECREF(total);
            return nullptr;
        }
    }
    if (leftover != 0.0) {
        // Round the whole sum half to even: the parity of the total decides a tie.
        double whole = std::round(leftover);
        // std::round moves ties away from zero, so a distance of exactly 0.5 marks a tie that
        // needs the parity of total.
        if (std::fabs(whole - leftover) == 0.5) {
            Ref low(KvNumber_And(total, one.get()));
            if (!low) {
                Kv_DECREF(total);
                return nullptr;
            }
            int odd = KvObject_IsTrue(low.get());
            // Picks the neighbour that makes the sum even. With total 3 and leftover 0.5,
            // round(0.75) = 1 gives whole 1 and a sum of 4; with total 2, round(0.25) = 0 gives
            // whole 0 and the sum stays 2.
            whole = 2.0 * std::round((leftover + odd) * 0.5) - odd;
        }
        Ref add(KvLong_FromDouble(whole));
        KvObject *sum = add ? KvNumber_Add(total, add.get()) : nullptr;
        // The old total is released whether or not the addition worked, so the failure return
        // below has nothing left to free.
        Kv_DECREF(total);
        if (sum == nullptr) return nullptr;
        total = sum;
    }
    // Passes the requested type, so constructing a subclass yields that subclass, unlike the
    // arithmetic results.
    KvObject *r = deltaFromMicrosObj(total, type);
    Kv_DECREF(total);
    return r;
}

// Binary slots answer NotImplemented for operands they do not handle. The unary ones cast self
// unchecked and rely on being called with a duration.
KvNumberSuite deltaAsNumber = {
    .nb_add = deltaAdd,
    .nb_subtract = deltaSubtract,
    .nb_multiply = deltaMultiply,
    .nb_remainder = deltaRemainder,
    .nb_divmod = deltaDivmod,
    .nb_negative = deltaNegative,
    .nb_positive = deltaPositive,
    .nb_absolute = deltaAbsolute,
    .nb_bool = deltaBool,
    .nb_floor_divide = deltaFloorDivide,
    .nb_true_divide = deltaTrueDivide,
};

// The all-null entry ends the table and must stay last.
KvMethodEntry deltaMethods[] = {
    {"total_seconds", KV_CFUNC(deltaTotalSeconds), METH_ZEROARGS, "Total seconds in the duration."},
    {"__reduce__", KV_CFUNC(deltaReduce), METH_ZEROARGS, "__reduce__() -> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kv::dt
