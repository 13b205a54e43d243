// Objects/rangeobject.cpp: range, an arithmetic sequence computed, never stored, with
// a 32-bit fast path and an int-object path, and its two iterators.
// The compact iterator's three 32-bit fields are advanced by the evaluation loop
// directly: their order and widths are fixed.

#include "Kavrel.h"
#include "internal/eval_services.h"
#include "internal/eval_handlers_support.h"
#include "internal/freelist.h"
#include "internal/long.h"
#include "internal/ref.h"
#include "internal/state.h"

namespace kv {
namespace {

// Passed as the limit for both the range list and the compact iterator list, which are kept
// separately.
constexpr Kv_ssize_t kRangeFreeListMax = 6;

KvFreeLists *freeLists() noexcept { return &_KvInterpreterState_GET()->freelists; }
KvRangeObj *asRange(KvObject *op) noexcept { return reinterpret_cast<KvRangeObj *>(op); }
KvObject *zero() noexcept { return smallInt(0); }
// itemAt and rangeIndex compare a step with this by pointer. A step of 1 held in some other object
// only misses the shortcut and still gives the right result.
KvObject *one() noexcept { return smallInt(1); }

// 1, 0 or -1 for a > 0 / a < b.
int isPositive(KvObject *v) noexcept { return KvObject_RichCompareBool(v, zero(), KvCmp_GREATER); }

// Item count in 32-bit arithmetic; false when a value does not fit.
bool fastCount(KvObject *start, KvObject *stop, KvObject *step, uint32_t *n, bool *failed) noexcept {
    *failed = false;
    // The overflow flags separate "too large for the fast path" from a real error. A return of -1
    // is ambiguous alone, so the pending exception is checked after each conversion.
    int o1, o2, o3;
    Kv_long lstart = KvLong_AsLongAndOverflow(start, &o1);
    if (lstart == -1 && KvErr_Occurred()) return *failed = true, false;
    Kv_long lstop = KvLong_AsLongAndOverflow(stop, &o2);
    if (lstop == -1 && KvErr_Occurred()) return *failed = true, false;
    Kv_long lstep = KvLong_AsLongAndOverflow(step, &o3);
    if (lstep == -1 && KvErr_Occurred()) return *failed = true, false;
    if (o1 || o2 || o3) return false;
    uint32_t count = 0;
    if (lstep > 0 && lstart < lstop) {
        // The subtraction is unsigned because the distance can exceed the signed range. For
        // range(0, 10, 3) it gives (10 - 0 - 1) / 3 + 1 = 4 items: 0, 3, 6, 9.
        count = (static_cast<uint32_t>(lstop) - static_cast<uint32_t>(lstart) - 1) / static_cast<uint32_t>(lstep) + 1;
    } else if (lstep < 0 && lstart > lstop) {
        // Subtracting from 0u gives the step's magnitude even for INT32_MIN, which has no positive
        // signed counterpart. For range(10, 0, -3) the count is (10 - 0 - 1) / 3 + 1 = 4.
        count = (static_cast<uint32_t>(lstart) - static_cast<uint32_t>(lstop) - 1) /
                    (0u - static_cast<uint32_t>(lstep)) + 1;
    }
    *n = count;
    // A count above INT32_MAX is refused even though all three inputs fit, as with a step of 1
    // from INT32_MIN to INT32_MAX.
    return count <= static_cast<uint32_t>(INT32_MAX);
}

// Returns the item count as an int object, trying 32-bit arithmetic first and using object
// arithmetic only when that does not fit. The step must not be zero; rangeFromArgs checks this.
KvObject *lengthOf(KvObject *start, KvObject *stop, KvObject *step) noexcept {
    uint32_t n;
    bool failed;
    if (fastCount(start, stop, step, &n, &failed)) return KvLong_FromLong(static_cast<Kv_long>(n));
    if (failed) return nullptr;
    int positive = isPositive(step);
    if (positive < 0) return nullptr;
    Ref lo, hi, s;
    // A falling range is turned into a rising one by swapping the bounds and negating the step, so
    // one formula serves both directions.
    if (positive) {
        lo = Ref::borrow(start);
        hi = Ref::borrow(stop);
        s = Ref::borrow(step);
    } else {
        lo = Ref::borrow(stop);
        hi = Ref::borrow(start);
        s.reset(KvNumber_Negative(step));
        if (!s) return nullptr;
    }
    int ge = KvObject_RichCompareBool(lo.get(), hi.get(), KvCmp_GREATER_EQUAL);
    if (ge < 0) return nullptr;
    // An empty range must stop here, because the formula below holds only when lo < hi.
    if (ge) return zero();
    // Computes (hi - lo - 1) // s + 1, the same formula as fastCount, with int objects that cannot
    // overflow.
    Ref diff(KvNumber_Subtract(hi.get(), lo.get()));
    if (!diff) return nullptr;
    Ref diff1(KvNumber_Subtract(diff.get(), one()));
    if (!diff1) return nullptr;
    Ref q(KvNumber_FloorDivide(diff1.get(), s.get()));
    if (!q) return nullptr;
    return KvNumber_Add(q.get(), one());
}

// Owns nothing on failure: the caller keeps start, stop and step.
KvObject *rangeMake(KvTypeObject *type, KvObject *start, KvObject *stop, KvObject *step) noexcept {
    // The length is computed before an object is taken, so a failure here leaves nothing to undo.
    KvObject *length = lengthOf(start, stop, step);
    if (!length) return nullptr;
    // A recycled object is used without looking at `type`, which matters only when the list is
    // empty.
    auto *r = static_cast<KvRangeObj *>(freeListPop(&freeLists()->ranges));
    if (r) {
        _Kv_NewReference(reinterpret_cast<KvObject *>(r));
    } else {
        r = reinterpret_cast<KvRangeObj *>(_KvObject_New(type));
        if (!r) {
            Kv_DECREF(length);
            return nullptr;
        }
    }
    // On success the range takes over the caller's three references, so callers must release their
    // own handles without decrementing. Every field is overwritten, since a recycled object still
    // holds stale pointers.
    r->start = start;
    r->stop = stop;
    r->step = step;
    r->length = length;
    return reinterpret_cast<KvObject *>(r);
}

// Shared by tp_new and the vectorcall entry, so both ways of calling range check and convert
// arguments identically.
KvObject *rangeFromArgs(KvTypeObject *type, KvObject *const *args, Kv_ssize_t n) noexcept {
    if (n == 0) {
        KvErr_SetString(KvExc_TypeError, "range expected at least 1 argument, got 0");
        return nullptr;
    }
    if (n > 3) {
        KvErr_Format(KvExc_TypeError, "range expected at most 3 arguments, got %zd", n);
        return nullptr;
    }
    Ref start, stop, step;
    if (n == 1) {
        // Conversion through the index protocol accepts integers and objects with `__index__`, and
        // raises for a float, for instance.
        stop.reset(KvNumber_Index(args[0]));
        if (!stop) return nullptr;
        start = Ref::borrow(zero());
        step = Ref::borrow(one());
    } else {
        start.reset(KvNumber_Index(args[0]));
        if (!start) return nullptr;
        stop.reset(KvNumber_Index(args[1]));
        if (!stop) return nullptr;
        if (n == 3) {
            step.reset(KvNumber_Index(args[2]));
            if (!step) return nullptr;
            // A zero step would never reach stop and would divide by zero in the count, so it is
            // rejected before rangeMake.
            if (_KvLong_Sign(step.get()) == 0) {
                KvErr_SetString(KvExc_ValueError, "range() arg 3 must not be zero");
                return nullptr;
            }
        } else {
            step.reset(KvLong_FromLong(1));
            if (!step) return nullptr;
        }
    }
    KvObject *r = rangeMake(type, start.get(), stop.get(), step.get());
    // Ownership moves to the range only if it was made; otherwise the Ref destructors release the
    // values.
    if (r) {
        start.release();
        stop.release();
        step.release();
    }
    return r;
}

KvObject *rangeNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    // range takes no keyword arguments; the vectorcall entry applies the same rule to its keyword
    // names.
    if (kwds && !_KvArg_NoKeywords("range", kwds)) return nullptr;
    return rangeFromArgs(type, KvTuple_ITEMS(args), KvTuple_GET_SIZE(args));
}

KvObject *rangeVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("range", kwnames)) return nullptr;
    // nargsf can carry flag bits beside the count, so the count has to be extracted from it.
    return rangeFromArgs(reinterpret_cast<KvTypeObject *>(type), args, KvVectorcall_NARGS(nargsf));
}

void rangeDealloc(KvObject *op) noexcept {
    KvRangeObj *r = asRange(op);
    Kv_DECREF(r->start);
    Kv_DECREF(r->stop);
    Kv_DECREF(r->step);
    Kv_DECREF(r->length);
    // The references are dropped before the object is pushed, so a listed object owns nothing and
    // rangeMake may overwrite its fields. If the push is refused, the memory is freed.
    if (!freeListPush(&freeLists()->ranges, op, kRangeFreeListMax)) KvObject_Free(op);
}

// Computes start + i * step without a bounds check. rangeSlice relies on that, since a slice's
// stop index may equal the length.
KvObject *itemAt(KvRangeObj *r, KvObject *i) noexcept {
    if (r->step == one()) return KvNumber_Add(r->start, i);
    Ref inc(KvNumber_Multiply(i, r->step));
    if (!inc) return nullptr;
    return KvNumber_Add(r->start, inc.get());
}

KvObject *indexItem(KvRangeObj *r, KvObject *arg) noexcept {
    Ref i = Ref::borrow(arg);
    int neg = KvObject_RichCompareBool(arg, zero(), KvCmp_LESS);
    if (neg < 0) return nullptr;
    if (neg) {
        // A negative index counts from the end: in a range of 5 items, -1 becomes 4, while -6
        // becomes -1 and is rejected below.
        i.reset(KvNumber_Add(r->length, arg));
        if (!i) return nullptr;
    }
    int below = KvObject_RichCompareBool(i.get(), zero(), KvCmp_LESS);
    if (below < 0) return nullptr;
    // The upper bound is compared only if the index is not already below zero.
    int beyond = below ? 0 : KvObject_RichCompareBool(i.get(), r->length, KvCmp_GREATER_EQUAL);
    if (beyond < 0) return nullptr;
    if (below || beyond) {
        KvErr_SetString(KvExc_IndexError, "range object index out of range");
        return nullptr;
    }
    return itemAt(r, i.get());
}

// Slicing gives another range and produces no items. The slice is resolved against the length
// first, and the resulting indices are then mapped to values.
KvObject *rangeSlice(KvRangeObj *r, KvObject *slice) noexcept {
    KvObject *i, *j, *k;
    if (_KvSlice_GetLongIndices(slice, r->length, &i, &j, &k) < 0) return nullptr;
    // These take ownership of the three indices, so each early return below releases them.
    Ref ri(i), rj(j), rk(k);
    // For range(0, 10, 2)[1:4] the indices are 1, 4 and 1, which give start 2, stop 8 and step 2:
    // the items 2, 4, 6.
    Ref start(itemAt(r, i));
    if (!start) return nullptr;
    Ref stop(itemAt(r, j));
    if (!stop) return nullptr;
    Ref step(KvNumber_Multiply(r->step, k));
    if (!step) return nullptr;
    KvObject *res = rangeMake(KV_TYPE(r), start.get(), stop.get(), step.get());
    if (res) {
        start.release();
        stop.release();
        step.release();
    }
    return res;
}

// A range may hold more items than Kv_ssize_t can express. The conversion then fails and len()
// raises, although indexing and iteration still work with int objects.
Kv_ssize_t rangeLength(KvObject *op) noexcept { return KvLong_AsSsize_t(asRange(op)->length); }

// Tests the length object directly, so truth does not depend on the length fitting Kv_ssize_t.
int rangeBool(KvObject *op) noexcept { return KvObject_IsTrue(asRange(op)->length); }

KvObject *rangeItem(KvObject *op, Kv_ssize_t i) noexcept {
    // Wraps the C index in an int object so that indexItem stays the only place with bounds
    // checks.
    Ref arg(KvLong_FromSsize_t(i));
    if (!arg) return nullptr;
    return indexItem(asRange(op), arg.get());
}

KvObject *rangeSubscript(KvObject *op, KvObject *key) noexcept {
    KvNumberSuite *nb = KV_TYPE(key)->tp_as_num;
    // An object with nb_index is treated as an integer index; only after that is a slice
    // considered. The slice test is on the exact type.
    if (nb && nb->nb_index) {
        Ref i(KvNumber_Index(key));
        if (!i) return nullptr;
        return indexItem(asRange(op), i.get());
    }
    if (KV_IS_TYPE(key, &KvSlice_Type)) return rangeSlice(asRange(op), key);
    KvErr_Format(KvExc_TypeError, "range indices must be integers or slices, not %.200s", KV_TYPE(key)->tp_name);
    return nullptr;
}

// Decides membership by arithmetic, whatever the length: x must lie between start and stop, and
// its distance from start must be a multiple of step. Returns 1, 0 or -1 for an error.
int holdsInt(KvRangeObj *r, KvObject *x) noexcept {
    int positive = isPositive(r->step);
    if (positive < 0) return -1;
    int c1, c2;
    if (positive) {
        c1 = KvObject_RichCompareBool(r->start, x, KvCmp_LESS_EQUAL);
        c2 = KvObject_RichCompareBool(x, r->stop, KvCmp_LESS);
    } else {
        // With a negative step the bounds swap roles: start is the inclusive upper end and stop
        // the exclusive lower one.
        c1 = KvObject_RichCompareBool(x, r->start, KvCmp_LESS_EQUAL);
        c2 = KvObject_RichCompareBool(r->stop, x, KvCmp_LESS);
    }
    if (c1 < 0 || c2 < 0) return -1;
    if (!c1 || !c2) return 0;
    Ref diff(KvNumber_Subtract(x, r->start));
    if (!diff) return -1;
    // For range(0, 10, 3), 6 leaves remainder 0 and is in, while 7 leaves 1 and is not. A multiple
    // of step gives 0 whatever the signs, so both directions share this test.
    Ref rem(KvNumber_Remainder(diff.get(), r->step));
    if (!rem) return -1;
    return KvObject_RichCompareBool(rem.get(), zero(), KvCmp_EQUAL);
}

// An int subclass does not pass, because it may define its own equality, which the arithmetic test
// would ignore.
bool isExactIntOrBool(KvObject *x) noexcept { return KV_IS_TYPE(x, &KvLong_Type) || KV_IS_TYPE(x, &KvBool_Type); }

int rangeContains(KvObject *op, KvObject *x) noexcept {
    if (isExactIntOrBool(x)) return holdsInt(asRange(op), x);
    // Other types, such as floats, are searched for item by item, so the cost grows with the
    // length.
    return static_cast<int>(_KvSequence_ScanForItem(op, x, KV_ITERSEARCH_CONTAINS));
}

KvObject *rangeCount(KvObject *op, KvObject *x) noexcept {
    if (isExactIntOrBool(x)) {
        // The items of a range are distinct, so the count of an int is its membership result, 0 or
        // 1.
        int r = holdsInt(asRange(op), x);
        if (r < 0) return nullptr;
        return KvLong_FromLong(r);
    }
    Kv_ssize_t n = _KvSequence_ScanForItem(op, x, KV_ITERSEARCH_COUNT);
    if (n < 0) return nullptr;
    return KvLong_FromSsize_t(n);
}

KvObject *rangeIndex(KvObject *op, KvObject *x) noexcept {
    KvRangeObj *r = asRange(op);
    if (!isExactIntOrBool(x)) {
        Kv_ssize_t i = _KvSequence_ScanForItem(op, x, KV_ITERSEARCH_INDEX);
        if (i < 0) return nullptr;
        return KvLong_FromSsize_t(i);
    }
    int held = holdsInt(r, x);
    // Membership is settled first because the division below would give an index even for a value
    // that is not an item.
    if (held < 0) return nullptr;
    if (!held) {
        KvErr_SetString(KvExc_ValueError, "range.index(x): x not in range");
        return nullptr;
    }
    Ref idx(KvNumber_Subtract(x, r->start));
    if (!idx) return nullptr;
    // With step 1 the offset from start is already the index.
    if (r->step == one()) return idx.release();
    // The division is exact here: in range(10, 0, -3), the value 4 gives (4 - 10) // -3 = 2.
    return KvNumber_FloorDivide(idx.get(), r->step);
}

// 1 equal, 0 unequal, -1 error.
int rangeEquals(KvRangeObj *a, KvRangeObj *b) noexcept {
    // Two ranges are equal when they produce the same items, whatever their stops. Thus range(0,
    // 3, 2) equals range(0, 4, 2), as both give 0, 2.
    if (a == b) return 1;
    int c = KvObject_RichCompareBool(a->length, b->length, KvCmp_EQUAL);
    if (c <= 0) return c;
    int t = KvObject_IsTrue(a->length);
    if (t < 0) return -1;
    // The lengths already match, so if one is empty both are, and start and step no longer matter.
    if (!t) return 1;
    c = KvObject_RichCompareBool(a->start, b->start, KvCmp_EQUAL);
    if (c <= 0) return c;
    c = KvObject_RichCompareBool(a->length, one(), KvCmp_EQUAL);
    // With a single item the equal starts decide the result and step is ignored. A value of -1
    // also leaves here as an error.
    if (c != 0) return c;
    return KvObject_RichCompareBool(a->step, b->step, KvCmp_EQUAL);
}

KvObject *rangeRichCompare(KvObject *a, KvObject *b, int op) noexcept {
    // For any other type the comparison is declined, which lets the other operand try.
    if (!KV_IS_TYPE(b, &KvRange_Type)) Kv_RETURN_NOTIMPLEMENTED;
    switch (op) {
        case KvCmp_EQUAL:
        case KvCmp_NOT_EQUAL: {
            int r = rangeEquals(asRange(a), asRange(b));
            if (r < 0) return nullptr;
            return KvBool_FromLong(op == KvCmp_EQUAL ? r : !r);
        }
        case KvCmp_LESS:
        case KvCmp_LESS_EQUAL:
        case KvCmp_GREATER:
        case KvCmp_GREATER_EQUAL:
            // Ranges have no ordering, so these operators are declined too.
            Kv_RETURN_NOTIMPLEMENTED;
        default:
            KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
            return nullptr;
    }
}

// Must follow rangeEquals, since equal ranges need equal hashes: only the parts compared there go
// into the tuple.
Kv_hash_t rangeHash(KvObject *op) noexcept {
    KvRangeObj *r = asRange(op);
    int nonEmpty = KvObject_IsTrue(r->length);
    if (nonEmpty < 0) return -1;
    // An empty range hashes as (0, None, None) and a single item as (1, start, None). The None
    // entries stand for the values that equality ignores.
    KvObject *second = Kv_None, *third = Kv_None;
    if (nonEmpty) {
        second = r->start;
        int single = KvObject_RichCompareBool(r->length, one(), KvCmp_EQUAL);
        if (single < 0) return -1;
        if (!single) third = r->step;
    }
    Ref t(KvTuple_Pack(3, r->length, second, third));
    if (!t) return -1;
    return KvObject_Hash(t.get());
}

KvObject *rangeRepr(KvObject *op) noexcept {
    KvRangeObj *r = asRange(op);
    Kv_ssize_t step = KvNumber_AsSsize_t(r->step, nullptr);
    if (step == -1 && KvErr_Occurred()) return nullptr;
    // The default step is left out, so range(0, 5, 1) prints as range(0, 5).
    if (step == 1) return KvUnicode_FromFormat("range(%R, %R)", r->start, r->stop);
    return KvUnicode_FromFormat("range(%R, %R, %R)", r->start, r->stop, r->step);
}

KvObject *rangeReduce(KvObject *op, KvObject *) noexcept {
    KvRangeObj *r = asRange(op);
    // Pickles as the type plus its three arguments; the length is computed again on loading.
    return Kv_BuildValue("(O(OOO))", reinterpret_cast<KvObject *>(KV_TYPE(op)), r->start, r->stop, r->step);
}

// ---- iterators --------------------------------------------------------------------

KvObject *fastIter(int32_t start, int32_t step, int32_t len) noexcept {
    // Takes a recycled iterator if there is one. All three fields are set below, as a recycled
    // object keeps its old values.
    auto *it = static_cast<KvRangeIterObj *>(freeListPop(&freeLists()->range_iters));
    if (it) {
        _Kv_NewReference(reinterpret_cast<KvObject *>(it));
    } else {
        it = reinterpret_cast<KvRangeIterObj *>(_KvObject_New(&KvRangeIter_Type));
        if (!it) return nullptr;
    }
    it->start = start;
    it->step = step;
    it->len = len;
    return reinterpret_cast<KvObject *>(it);
}

// Takes over the three references even when it fails, so callers never release them. This differs
// from rangeMake, which leaves them with the caller.
KvObject *longIter(KvObject *start, KvObject *step, KvObject *len) noexcept {
    auto *it = reinterpret_cast<KvLongRangeIterObj *>(_KvObject_New(&KvLongRangeIter_Type));
    if (!it) {
        Kv_DECREF(start);
        Kv_DECREF(step);
        Kv_DECREF(len);
        return nullptr;
    }
    it->start = start;
    it->step = step;
    it->len = len;
    return reinterpret_cast<KvObject *>(it);
}

// The three values as 32-bit integers; false (error cleared) when one overflows.
bool asInt32(KvRangeObj *r, Kv_long *start, Kv_long *stop, Kv_long *step) noexcept {
    *start = KvLong_AsLong(r->start);
    // Unlike in fastCount, overflow arrives here as an exception. It is cleared because it only
    // means that the int-object iterator is needed.
    if (*start == -1 && KvErr_Occurred()) {
        KvErr_Clear();
        return false;
    }
    *stop = KvLong_AsLong(r->stop);
    if (*stop == -1 && KvErr_Occurred()) {
        KvErr_Clear();
        return false;
    }
    *step = KvLong_AsLong(r->step);
    if (*step == -1 && KvErr_Occurred()) {
        KvErr_Clear();
        return false;
    }
    return true;
}

// Chooses the compact iterator when every value it will hold fits in 32 bits, and otherwise the
// iterator over int objects.
KvObject *rangeIter(KvObject *op) noexcept {
    KvRangeObj *r = asRange(op);
    Kv_long start, stop, step;
    if (asInt32(r, &start, &stop, &step)) {
        uint32_t n;
        bool failed;
        if (fastCount(r->start, r->stop, r->step, &n, &failed)) {
            bool guard = false;
            if (n > 0) {
                // The iterator steps once past its last item, so that value must fit too. In
                // range(2147483640, 2147483646, 5) the items are 2147483640 and 2147483645, but
                // the next start would be 2147483650; stop exceeds INT32_MAX - 5 + 1, so the
                // compact form is refused.
                if (step > 0) guard = stop > INT32_MAX - step + 1;
                else guard = stop < INT32_MIN + (-1 - step);
            }
            if (!guard) return fastIter(start, step, static_cast<int32_t>(n));
        } else if (failed) {
            return nullptr;
        }
    }
    // Each field gets its own new reference because longIter takes them over while the range keeps
    // its own.
    return longIter(Kv_NEWREF(r->start), Kv_NEWREF(r->step), Kv_NEWREF(r->length));
}

// Builds an iterator that starts at the last item and walks back by the negated step for the same
// count.
KvObject *rangeReversed(KvObject *op, KvObject *) noexcept {
    KvRangeObj *r = asRange(op);
    Kv_long start, stop, step;
    // INT32_MIN is excluded because its negation does not fit in 32 bits.
    if (asInt32(r, &start, &stop, &step) && step != INT32_MIN) {
        bool general = step > 0 ? static_cast<uint32_t>(start) + 0x80000000u < static_cast<uint32_t>(step)
                                : static_cast<uint32_t>(INT32_MAX - start) < 0u - static_cast<uint32_t>(step);
        uint32_t n;
        bool failed;
        if (!general && fastCount(r->start, r->stop, r->step, &n, &failed)) {
            // This is the last item, start + (n - 1) * step, computed in unsigned arithmetic so
            // that intermediate values may wrap. For range(0, 10, 3), 0 - 3 + 4 * 3 = 9, and the
            // iterator gives 9, 6, 3, 0.
            int32_t next = static_cast<int32_t>(static_cast<uint32_t>(start) - static_cast<uint32_t>(step) +
                                                n * static_cast<uint32_t>(step));
            return fastIter(next, -step, static_cast<int32_t>(n));
        }
        // A false result from fastCount can be an error or just a count that is too large; only a
        // pending exception stops the fallback.
        if (KvErr_Occurred()) return nullptr;
    }
    Ref len = Ref::borrow(r->length);
    // For an empty range this is -1 and the start computed from it is not an item, which does no
    // harm because the length of 0 yields nothing.
    Ref last(KvNumber_Subtract(r->length, one()));
    if (!last) return nullptr;
    Ref product(KvNumber_Multiply(last.get(), r->step));
    if (!product) return nullptr;
    Ref newStart(KvNumber_Add(r->start, product.get()));
    if (!newStart) return nullptr;
    Ref newStep(KvNumber_Negative(r->step));
    if (!newStep) return nullptr;
    // Releasing the handles passes their references to longIter, which consumes them on failure as
    // well.
    return longIter(newStart.release(), newStep.release(), len.release());
}

void rangeIterDealloc(KvObject *op) noexcept {
    // The compact iterator holds plain integers, so there are no references to drop before
    // recycling it.
    if (!freeListPush(&freeLists()->range_iters, op, kRangeFreeListMax)) KvObject_Free(op);
}

KvObject *rangeIterNext(KvObject *op) noexcept {
    auto *it = reinterpret_cast<KvRangeIterObj *>(op);
    if (it->len > 0) {
        int32_t result = it->start;
        // The addition is unsigned so that it is well defined even if it wraps. Setting state or
        // reducing uses the same arithmetic.
        it->start = static_cast<int32_t>(static_cast<uint32_t>(result) + static_cast<uint32_t>(it->step));
        it->len--;
        return KvLong_FromLong(result);
    }
    // Null without an exception set is how an iterator reports that it is exhausted.
    return nullptr;
}

KvObject *rangeIterLengthHint(KvObject *op, KvObject *) noexcept {
    return KvLong_FromLong(reinterpret_cast<KvRangeIterObj *>(op)->len);
}

// Describes an iterator as iter(range(start, stop, step)) over what is left. It consumes its three
// references on every path, so its callers do not clean up after it.
KvObject *reduceToIter(KvObject *start, KvObject *stop, KvObject *step) noexcept {
    KvObject *range = rangeMake(&KvRange_Type, start, stop, step);
    if (!range) {
        Kv_DECREF(start);
        Kv_DECREF(stop);
        Kv_DECREF(step);
        return nullptr;
    }
    Ref name(KvUnicode_InternFromString("iter"));
    if (!name) {
        Kv_DECREF(range);
        return nullptr;
    }
    // Looked up by name as a builtin, so the pickle holds the `iter` function and not the iterator
    // type.
    KvObject *iterFn = _KvEval_GetBuiltin(name.get());
    if (!iterFn) {
        Kv_DECREF(range);
        return nullptr;
    }
    // The N codes hand iterFn and range over to the result, while None is passed with O and keeps
    // its own count.
    return Kv_BuildValue("N(N)O", iterFn, range, Kv_None);
}

KvObject *rangeIterReduce(KvObject *op, KvObject *) noexcept {
    auto *it = reinterpret_cast<KvRangeIterObj *>(op);
    KvObject *start = KvLong_FromLong(it->start);
    if (!start) return nullptr;
    // The stop is rebuilt from what remains. After one item of range(0, 10, 3) the fields are
    // start 3, step 3, len 3, so stop is 12; range(3, 12, 3) yields the same 3, 6, 9.
    KvObject *stop = KvLong_FromLong(static_cast<int32_t>(static_cast<uint32_t>(it->start) +
                                                          static_cast<uint32_t>(it->len) * static_cast<uint32_t>(it->step)));
    if (!stop) {
        Kv_DECREF(start);
        return nullptr;
    }
    KvObject *step = KvLong_FromLong(it->step);
    if (!step) {
        Kv_DECREF(start);
        Kv_DECREF(stop);
        return nullptr;
    }
    return reduceToIter(start, stop, step);
}

// Skips ahead by the given number of items, counted from the current position and not from the
// original start.
KvObject *rangeIterSetState(KvObject *op, KvObject *state) noexcept {
    auto *it = reinterpret_cast<KvRangeIterObj *>(op);
    int overflow;
    Kv_long n = KvLong_AsLongAndOverflow(state, &overflow);
    if (overflow) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C long");
        return nullptr;
    }
    if (n == -1 && KvErr_Occurred()) return nullptr;
    // Clamping to 0..len keeps the length from going negative or growing; a state at or beyond the
    // length exhausts the iterator.
    if (n < 0) n = 0;
    else if (n > it->len) n = it->len;
    // start and len must change together, since the remaining items are defined by both. With
    // start 0, step 3, len 4 and state 2 they become 6 and 2.
    it->start = static_cast<int32_t>(static_cast<uint32_t>(it->start) + static_cast<uint32_t>(n) * static_cast<uint32_t>(it->step));
    it->len -= n;
    Kv_RETURN_NONE;
}

void longRangeIterDealloc(KvObject *op) noexcept {
    auto *it = reinterpret_cast<KvLongRangeIterObj *>(op);
    Kv_XDECREF(it->start);
    Kv_XDECREF(it->step);
    Kv_XDECREF(it->len);
    // These iterators are not recycled, unlike the compact ones.
    KvObject_Free(op);
}

KvObject *longRangeIterNext(KvObject *op) noexcept {
    auto *it = reinterpret_cast<KvLongRangeIterObj *>(op);
    int more = KvObject_RichCompareBool(it->len, zero(), KvCmp_GREATER);
    // Covers both exhaustion, with no exception set, and a failed comparison, with one pending.
    if (more <= 0) return nullptr;
    KvObject *newStart = KvNumber_Add(it->start, it->step);
    if (!newStart) return nullptr;
    // Both new values are computed before either field changes, so a failure leaves the iterator
    // at its old position.
    KvObject *newLen = KvNumber_Subtract(it->len, one());
    if (!newLen) {
        Kv_DECREF(newStart);
        return nullptr;
    }
    // The reference held in the field passes to the caller, so start is overwritten below without
    // releasing the old value.
    KvObject *result = it->start;
    it->start = newStart;
    Kv_SETREF(it->len, newLen);
    return result;
}

KvObject *longRangeIterLengthHint(KvObject *op, KvObject *) noexcept {
    // The remaining length is already an int object, so any size can be reported.
    return Kv_NEWREF(reinterpret_cast<KvLongRangeIterObj *>(op)->len);
}

KvObject *longRangeIterReduce(KvObject *op, KvObject *) noexcept {
    auto *it = reinterpret_cast<KvLongRangeIterObj *>(op);
    // Rebuilds stop as start + len * step, as the compact iterator does, but in int objects that
    // cannot wrap.
    Ref product(KvNumber_Multiply(it->len, it->step));
    if (!product) return nullptr;
    KvObject *stop = KvNumber_Add(it->start, product.get());
    if (!stop) return nullptr;
    return reduceToIter(Kv_NEWREF(it->start), stop, Kv_NEWREF(it->step));
}

KvObject *longRangeIterSetState(KvObject *op, KvObject *state) noexcept {
    auto *it = reinterpret_cast<KvLongRangeIterObj *>(op);
    // Only an exact int is accepted, so the comparisons and arithmetic below use int behaviour
    // alone.
    if (!KV_IS_TYPE(state, &KvLong_Type)) {
        KvErr_Format(KvExc_TypeError, "state must be an int, not %T", state);
        return nullptr;
    }
    Ref n = Ref::borrow(state);
    int neg = KvObject_RichCompareBool(state, zero(), KvCmp_LESS);
    if (neg < 0) return nullptr;
    // The same clamp to 0..len as in the compact iterator, done on objects: n refers to zero, to
    // the length or to the given state.
    if (neg) {
        n = Ref::borrow(zero());
    } else {
        int above = KvObject_RichCompareBool(state, it->len, KvCmp_GREATER);
        if (above < 0) return nullptr;
        if (above) n = Ref::borrow(it->len);
    }
    Ref product(KvNumber_Multiply(n.get(), it->step));
    if (!product) return nullptr;
    Ref newStart(KvNumber_Add(it->start, product.get()));
    if (!newStart) return nullptr;
    Ref newLen(KvNumber_Subtract(it->len, n.get()));
    if (!newLen) return nullptr;
    // The fields are replaced only after all the arithmetic has succeeded, so an error leaves the
    // position unchanged.
    Kv_SETREF(it->start, newStart.release());
    Kv_SETREF(it->len, newLen.release());
    Kv_RETURN_NONE;
}

// range needs no `__iter__` or `__contains__` entry here, since those come from type slots; these
// are the operations without one.
KvMethodEntry rangeMethods[] = {
    {"__reversed__", KV_CFUNC(rangeReversed), METH_ZEROARGS, "Return a reverse iterator."},
    {"__reduce__", KV_CFUNC(rangeReduce), METH_ZEROARGS, nullptr},
    {"count", KV_CFUNC(rangeCount), METH_ONEARG,
     "rangeobject.count(value) -> integer -- return number of occurrences of value"},
    {"index", KV_CFUNC(rangeIndex), METH_ONEARG,
     "rangeobject.index(value) -> integer -- return index of value.\nRaise ValueError if the value is not present."},
    {nullptr, nullptr, 0, nullptr},
};

// All read-only: the stored length is computed once in rangeMake and would go stale if start, stop
// or step changed.
KvMemberEntry rangeMembers[] = {
    {"start", Kv_T_OBJREF, static_cast<Kv_ssize_t>(offsetof(KvRangeObj, start)), Kv_READONLY, nullptr},
    {"stop", Kv_T_OBJREF, static_cast<Kv_ssize_t>(offsetof(KvRangeObj, stop)), Kv_READONLY, nullptr},
    {"step", Kv_T_OBJREF, static_cast<Kv_ssize_t>(offsetof(KvRangeObj, step)), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Both iterators offer the same three methods. The prefix is pasted onto LengthHint, Reduce and
// SetState, so each iterator's functions must keep exactly those name endings.
#define KV_RANGE_ITER_METHODS(prefix)                                                                   \
    {                                                                                                   \
        {"__length_hint__", KV_CFUNC(prefix##LengthHint), METH_ZEROARGS,                                \
         "__length_hint__($self, /)\n--\n\nPrivate method returning an estimate of len(list(it))."},    \
            {"__reduce__", KV_CFUNC(prefix##Reduce), METH_ZEROARGS,                                     \
             "__reduce__($self, /)\n--\n\nReturn state information for pickling."},                     \
            {"__setstate__", KV_CFUNC(prefix##SetState), METH_ONEARG,                                   \
             "__setstate__($self, state, /)\n--\n\nSet state information for unpickling."},             \
        {                                                                                               \
            nullptr, nullptr, 0, nullptr                                                                \
        }                                                                                               \
    }

KvMethodEntry rangeIterMethods[] = KV_RANGE_ITER_METHODS(rangeIter);
KvMethodEntry longRangeIterMethods[] = KV_RANGE_ITER_METHODS(longRangeIter);
#undef KV_RANGE_ITER_METHODS

KvNumberSuite rangeAsNumber = {.nb_bool = rangeBool};
// These slots give len(), C-level indexing and `in`. sq_contains matters most, because it lets
// integer membership avoid a scan.
KvSequenceSuite rangeAsSequence = {
    .sq_length = rangeLength,
    .sq_item = rangeItem,
    .sq_contains = rangeContains,
};
KvMappingSuite rangeAsMapping = {
    .mp_length = rangeLength,
    .mp_subscript = rangeSubscript,
};

}  // namespace
}  // namespace kv

// The iterator that iterating range(start, stop, step) gives, made without the range
// object, for the evaluation loop's call of the range type straight into a loop. The three
// values are below 2^30 in magnitude and step is not zero, so the count and every value the
// iterator reaches fit its 32-bit fields; null with MemoryError.
KV_EXPORT KvObject *_KvRange_SmallIter(int32_t start, int32_t stop, int32_t step) noexcept {
    int64_t count = 0;
    // Widening to 64 bits makes the subtraction exact. For start 0, stop 10, step 4 the count is 9
    // / 4 + 1 = 3: 0, 4, 8.
    if (step > 0 && start < stop) count = (int64_t{stop} - start - 1) / step + 1;
    else if (step < 0 && start > stop) count = (int64_t{start} - stop - 1) / (-int64_t{step}) + 1;
    return kv::fastIter(start, step, static_cast<int32_t>(count));
}

extern "C" {

// Without Kv_TPFLAGS_BASETYPE the type does not admit subclasses, which is what allows rangeMake
// to recycle objects without regard to `type`.
KvTypeObject KvRange_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "range",
    .tp_basicsize = sizeof(KvRangeObj),
    .tp_dealloc = kv::rangeDealloc,
    .tp_repr = kv::rangeRepr,
    .tp_as_num = &kv::rangeAsNumber,
    .tp_as_seq = &kv::rangeAsSequence,
    .tp_as_map = &kv::rangeAsMapping,
    .tp_hash = kv::rangeHash,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_SEQUENCE,
    .tp_doc = "range(stop) -> range object\nrange(start, stop[, step]) -> range object\n\n"
              "Return an object that produces a sequence of integers from start (inclusive)\n"
              "to stop (exclusive) by step.  range(i, j) produces i, i+1, i+2, ..., j-1.\n"
              "start defaults to 0, and stop is omitted!  range(4) produces 0, 1, 2, 3.\n"
              "These are exactly the valid indices for a list of 4 elements.\n"
              "When step is given, it specifies the increment (or decrement).",
    .tp_richcompare = kv::rangeRichCompare,
    .tp_iter = kv::rangeIter,
    .tp_methods = kv::rangeMethods,
    .tp_members = kv::rangeMembers,
    .tp_new = kv::rangeNew,
    .tp_vectorcall = kv::rangeVectorcall,
};

// There is no tp_new; these iterators are made in fastIter, which keeps step and len consistent.
KvTypeObject KvRangeIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "range_iterator",
    .tp_basicsize = sizeof(KvRangeIterObj),
    .tp_dealloc = kv::rangeIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::rangeIterNext,
    .tp_methods = kv::rangeIterMethods,
};

// Used when values or counts do not fit in 32 bits. It offers the same methods as the compact
// iterator, so callers need not tell them apart.
KvTypeObject KvLongRangeIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "longrange_iterator",
    .tp_basicsize = sizeof(KvLongRangeIterObj),
    .tp_dealloc = kv::longRangeIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::longRangeIterNext,
    .tp_methods = kv::longRangeIterMethods,
};

}  // extern "C"
