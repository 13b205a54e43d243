// Modules/builtins/bltin_numeric.cpp: the numeric and reduction builtins. sum keeps machine integers
// and doubles while the items allow it, and sums doubles with a compensation term so that
// low-order bits are not lost (1e100 + 1.0 - 1e100 gives 1.0).

#include "bltin_internal.h"
#include "internal/ref.h"

#include <cmath>
#include <cstdint>

using kv::Ref;

namespace {

/// One compensated (Neumaier) step: total += x with the lost low bits kept in comp.
inline void neumaierAdd(double &total, double &comp, double x) {
    // With total 1.0 and x 1e100, t rounds to 1e100 and the second branch computes (1e100 - 1e100)
    // + 1.0, so the lost 1.0 lands in comp. Adding -1e100 next brings total to 0.0, with comp
    // still 1.0.
    double t = total + x;
    // The subtraction starts from the operand of larger magnitude, because the rounding in t drops
    // low bits of the smaller one. Taking the wrong branch would recover zero instead of the lost
    // part.
    if (std::fabs(total) >= std::fabs(x))
        comp += (total - t) + x;
    else
        comp += (x - t) + total;
    // Both branches above read the old total, so it may be replaced only after comp is updated.
    total = t;
}

// Once total is infinite, the step computes inf - inf and comp becomes NaN; returning total alone
// keeps the infinity. Skipping a zero comp also preserves a total of -0.0, which adding 0.0 would
// turn into 0.0.
inline double finishCompensated(double total, double comp) {
    return (comp != 0.0 && std::isfinite(comp)) ? total + comp : total;
}

/// min() and max(): `op` is the comparison an item must win to replace the best.
KvObject *minMax(const char *name, int op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) {
    if (nargs == 0) {
        KvErr_Format(KvExc_TypeError, "%s expected at least 1 argument, got 0", name);
        return nullptr;
    }
    KvObject *key = nullptr, *deflt = nullptr;
    // Keyword values follow the positional ones in args: for min(a, b, key=f), nargs is 2 and f is
    // args[2]. They are gathered into a dict because the parser used here takes a tuple and a
    // dict.
    if (kwnames != nullptr && KvTuple_GET_SIZE(kwnames) != 0) {
        static const char *const kwlist[] = {"key", "default", nullptr};
        // "|$OO:min" takes 8 characters and a terminator, so both callers' names fit; a longer
        // name would need a larger buffer.
        char format[16];
        KvOS_snprintf(format, sizeof format, "|$OO:%s", name);
        Ref empty{KvTuple_New(0)};
        Ref kw{KvDict_New()};
        if (!empty || !kw) return nullptr;
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(kwnames); i++)
            if (KvDict_SetItem(kw.get(), KvTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return nullptr;
        // kw is released at the end of this block and key and deflt are plain pointers, so they
        // rely on the caller keeping args alive for the whole call.
        if (!KvArg_ParseTupleAndKeywords(empty.get(), kw.get(), format, kwlist, &key, &deflt)) return nullptr;
    }
    if (nargs > 1 && deflt != nullptr) {
        KvErr_Format(KvExc_TypeError, "Cannot specify a default for %s() with multiple positional arguments", name);
        return nullptr;
    }
    // An explicit None key means no key. deflt gets no such treatment: None is a usable default,
    // and a null pointer marks its absence.
    if (key == Kv_None) key = nullptr;
    Ref it;
    // A single argument is iterated, while several are the candidates themselves: max([3, 1])
    // walks the list and max(3, 1) walks args.
    if (nargs == 1) {
        it.reset(KvObject_GetIter(args[0]));
        if (!it) return nullptr;
    }
    Ref best, bestKey;
    for (Kv_ssize_t i = 0;; i++) {
        Ref item;
        if (it) {
            item.reset(KvIter_Next(it.get()));
            if (!item) {
                // A null item means either the end or a failure, and the error indicator tells
                // them apart.
                if (KvErr_Occurred()) return nullptr;
                break;
            }
        } else {
            if (i >= nargs) break;
            item = Ref::borrow(args[i]);
        }
        Ref itemKey;
        if (key != nullptr) {
            itemKey.reset(KvObject_CallOneArg(key, item.get()));
            if (!itemKey) return nullptr;
        } else {
            itemKey = Ref::borrow(item.get());
        }
        // The first item is taken without a comparison, so a lone item need not support ordering.
        if (!best) {
            best = std::move(item);
            bestKey = std::move(itemKey);
            continue;
        }
        // op is a strict comparison, so a tie keeps the earlier item: max(1, 1.0) returns 1.
        // bestKey is stored beside best to avoid calling the key function on it again.
        int wins = KvObject_RichCompareBool(itemKey.get(), bestKey.get(), op);
        if (wins < 0) return nullptr;
        if (wins > 0) {
            best = std::move(item);
            bestKey = std::move(itemKey);
        }
    }
    if (best) return best.release();
    // Reached when the iterable gave no item. deflt is borrowed from the caller, so it needs a new
    // reference before being returned.
    if (deflt != nullptr) return Kv_NEWREF(deflt);
    KvErr_Format(KvExc_ValueError, "%s() iterable argument is empty", name);
    return nullptr;
}

}  // namespace

namespace kv::bltin {

KvObject *abs(KvObject *, KvObject *number) noexcept {
    if (number == nullptr) {
        KvErr_SetString(KvExc_SystemError, "null argument to internal routine");
        return nullptr;
    }
    // A type may lack the whole number suite or just this slot, so both pointers are tested before
    // the call.
    KvNumberSuite *num = KV_TYPE(number)->tp_as_num;
    if (num != nullptr && num->nb_absolute != nullptr) return num->nb_absolute(number);
    KvErr_Format(KvExc_TypeError, "bad operand type for abs(): '%.200s'", KV_TYPE(number)->tp_name);
    return nullptr;
}

KvObject *divmod(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("divmod", nargs, 2, 2)) return nullptr;
    return KvNumber_Divmod(args[0], args[1]);
}

KvObject *pow(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"base", "exp", "mod", nullptr};
    // mod starts as None, so pow(b, e) and pow(b, e, None) reach KvNumber_Power with the same
    // arguments.
    KvObject *base = nullptr, *exp = nullptr, *mod = Kv_None;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "OO|O:pow", kwlist, &base, &exp, &mod)) return nullptr;
    return KvNumber_Power(base, exp, mod);
}

KvObject *round(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"number", "ndigits", nullptr};
    KvObject *number = nullptr, *ndigits = Kv_None;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "O|O:round", kwlist, &number, &ndigits)) return nullptr;
    KvObject *name = KvUnicode_InternFromString("__round__");
    if (name == nullptr) return nullptr;
    Ref method{_KvObject_LookupSpecial(number, name)};
    // The name is released before the result is examined, so no later return has to do it.
    Kv_DECREF(name);
    if (!method) {
        // The lookup also gives null when it raised; that error is kept, and the TypeError is set
        // just for a missing method.
        if (!KvErr_Occurred())
            KvErr_Format(KvExc_TypeError, "type %.100s doesn't define __round__ method", KV_TYPE(number)->tp_name);
        return nullptr;
    }
    // An omitted ndigits and an explicit None both call __round__ with no argument, which lets the
    // method tell this apart from ndigits=0.
    if (ndigits == Kv_None) return KvObject_CallNoArgs(method.get());
    return KvObject_CallOneArg(method.get(), ndigits);
}

KvObject *bin(KvObject *, KvObject *number) noexcept { return KvNumber_ToBase(number, 2); }
KvObject *oct(KvObject *, KvObject *number) noexcept { return KvNumber_ToBase(number, 8); }
KvObject *hex(KvObject *, KvObject *number) noexcept { return KvNumber_ToBase(number, 16); }

KvObject *chr(KvObject *, KvObject *i) noexcept {
    int overflow = 0;
    Kv_long v = KvLong_AsLongAndOverflow(i, &overflow);
    // -1 is also a legitimate converted value, so the error indicator decides. chr(-1) passes this
    // test and gets the ValueError below.
    if (v == -1 && KvErr_Occurred()) return nullptr;
    // An integer too big for Kv_long is reported through overflow, so it gets the same ValueError
    // as 0x110000, the first value past the last Unicode code point.
    if (overflow || v < 0 || v > 0x10FFFF) {
        KvErr_SetString(KvExc_ValueError, "chr() arg not in range(0x110000)");
        return nullptr;
    }
    return KvUnicode_FromOrdinal(static_cast<Kv_UCS4>(v));
}

KvObject *ord(KvObject *, KvObject *c) noexcept {
    // Each accepted type stores its length here and returns at length 1, so falling through leads
    // to the shared message: ord("ab") reports length 2.
    Kv_ssize_t size;
    if (KvBytes_Check(c)) {
        size = KvBytes_GET_SIZE(c);
        // Where char is signed, byte 0xFF would read as -1; the cast yields 255.
        if (size == 1) return KvLong_FromLong(static_cast<unsigned char>(KvBytes_AS_STRING(c)[0]));
    } else if (KvUnicode_Check(c)) {
        size = KvUnicode_GET_LENGTH(c);
        if (size == 1) return KvLong_FromLong(static_cast<Kv_long>(KvUnicode_READ_CHAR(c, 0)));
    } else {
        if (!KvType_IsSubtype(KV_TYPE(c), &KvByteArray_Type)) {
            KvErr_Format(KvExc_TypeError, "ord() expected string of length 1, but %.200s found", KV_TYPE(c)->tp_name);
            return nullptr;
        }
        size = KvObject_Size(c);
        if (size < 0) return nullptr;
        if (size == 1) {
            Ref item{KvSequence_GetItem(c, 0)};
            return item.release();
        }
    }
    KvErr_Format(KvExc_TypeError, "ord() expected a character, but string of length %zd found", size);
    return nullptr;
}

// The type of result picks a loop for int, float or complex. An item that loop can't absorb is
// parked in item, the running total is written back to result, KvNumber_Add joins them, and the
// type is tested again. For [1, 2, 0.5, 0.25] the int loop reaches 3, the general add gives 3.5,
// and the float loop ends at 3.75.
KvObject *sum(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"", "start", nullptr};
    KvObject *iterable = nullptr, *start = nullptr;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "O|O:sum", kwlist, &iterable, &start)) return nullptr;
    Ref it{KvObject_GetIter(iterable)};
    if (!it) return nullptr;
    Ref result;
    if (start == nullptr) {
        result.reset(KvLong_FromLong(0));
        if (!result) return nullptr;
    } else {
        if (KvUnicode_Check(start)) {
            KvErr_SetString(KvExc_TypeError, "sum() can't sum strings [use ''.join(seq) instead]");
            return nullptr;
        }
        if (KvBytes_Check(start)) {
            KvErr_SetString(KvExc_TypeError, "sum() can't sum bytes [use b''.join(seq) instead]");
            return nullptr;
        }
        if (KvType_IsSubtype(KV_TYPE(start), &KvByteArray_Type)) {
            KvErr_SetString(KvExc_TypeError, "sum() can't sum bytearray [use b''.join(seq) instead]");
            return nullptr;
        }
        result = Ref::borrow(start);
    }

    Ref item;  // an item that left a fast path and still has to be added
    for (;;) {
        // The exact type is required because a subclass may define its own addition. The !item
        // test guards a parked item: a fast loop entered now would pull the next one first and
        // then overwrite it.
        if (!item && KV_TYPE(result.get()) == &KvLong_Type) {
            int overflow = 0;
            long long total = KvLong_AsLongLongAndOverflow(result.get(), &overflow);
            if (!overflow) {
                for (;;) {
                    Ref next{KvIter_Next(it.get())};
                    if (!next) {
                        if (KvErr_Occurred()) return nullptr;
                        return KvLong_FromLongLong(total);
                    }
                    KvTypeObject *t = KV_TYPE(next.get());
                    if (t == &KvLong_Type || t == &KvBool_Type) {
                        int ov = 0;
                        long long x = KvLong_AsLongLongAndOverflow(next.get(), &ov);
                        long long r;
                        // On overflow r is discarded and total still excludes x. With total
                        // 9223372036854775807 and x 1, that total goes back to result and the
                        // general add produces 9223372036854775808; later items then skip this
                        // loop while the sum stays out of range.
                        if (!ov && !__builtin_add_overflow(total, x, &r)) {
                            total = r;
                            continue;
                        }
                    }
                    result.reset(KvLong_FromLongLong(total));
                    if (!result) return nullptr;
                    item = std::move(next);
                    break;
                }
            }
        }
        if (!item && KV_TYPE(result.get()) == &KvFloat_Type) {
            double total = KvFloat_AS_DOUBLE(result.get()), comp = 0.0;
            for (;;) {
                Ref next{KvIter_Next(it.get())};
                if (!next) {
                    if (KvErr_Occurred()) return nullptr;
                    return KvFloat_FromDouble(finishCompensated(total, comp));
                }
                if (KV_TYPE(next.get()) == &KvFloat_Type) {
                    neumaierAdd(total, comp, KvFloat_AS_DOUBLE(next.get()));
                    continue;
                }
                if (KvLong_Check(next.get())) {
                    double x = KvLong_AsDouble(next.get());
                    // -1.0 may be a real value or a failed conversion, such as an int too large
                    // for a double, which ends the sum with that error.
                    if (x == -1.0 && KvErr_Occurred()) return nullptr;
                    neumaierAdd(total, comp, x);
                    continue;
                }
                // comp must be folded in here, since it is local to this loop and restarts at 0.0
                // on the next entry.
                result.reset(KvFloat_FromDouble(finishCompensated(total, comp)));
                if (!result) return nullptr;
                item = std::move(next);
                break;
            }
        }
        // The real and imaginary parts carry separate compensation terms; an int or float item
        // touches just the real one.
        if (!item && KV_TYPE(result.get()) == &KvComplex_Type) {
            double re = KvComplex_RealAsDouble(result.get()), im = KvComplex_ImagAsDouble(result.get());
            double reComp = 0.0, imComp = 0.0;
            for (;;) {
                Ref next{KvIter_Next(it.get())};
                if (!next) {
                    if (KvErr_Occurred()) return nullptr;
                    return KvComplex_FromDoubles(finishCompensated(re, reComp), finishCompensated(im, imComp));
                }
                KvObject *n = next.get();
                if (KV_TYPE(n) == &KvComplex_Type) {
                    neumaierAdd(re, reComp, KvComplex_RealAsDouble(n));
                    neumaierAdd(im, imComp, KvComplex_ImagAsDouble(n));
                    continue;
                }
                if (KvLong_Check(n) || KvFloat_Check(n)) {
                    double x = KvLong_Check(n) ? KvLong_AsDouble(n) : KvFloat_AsDouble(n);
                    if (x == -1.0 && KvErr_Occurred()) return nullptr;
                    neumaierAdd(re, reComp, x);
                    continue;
                }
                result.reset(KvComplex_FromDoubles(finishCompensated(re, reComp), finishCompensated(im, imComp)));
                if (!result) return nullptr;
                item = std::move(next);
                break;
            }
        }
        // With nothing parked, no fast loop handled this result, as with a list start or an int
        // beyond long long, so the item is fetched here.
        if (!item) {
            item.reset(KvIter_Next(it.get()));
            if (!item) {
                if (KvErr_Occurred()) return nullptr;
                return result.release();
            }
        }
        result.reset(KvNumber_Add(result.get(), item.get()));
        // Clearing item lets the fast loops run again on the new result type.
        item.reset(nullptr);
        if (!result) return nullptr;
    }
}

// KvCmp_LESS makes a smaller key replace the current best; max differs just in the operator and
// the name used in messages.
KvObject *min(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return minMax("min", KvCmp_LESS, args, nargs, kwnames);
}

KvObject *max(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return minMax("max", KvCmp_GREATER, args, nargs, kwnames);
}

}  // namespace kv::bltin
