// Objects/sliceobject.cpp: the slice object, the one definition of slice clamping,
// and the Ellipsis singleton.
// Invariant: start, stop and step of a finished slice are strong references, never null.

#include "Kavrel.h"
#include "internal/typing.h"
#include "internal/freelist.h"
#include "internal/ref.h"
#include "internal/slice.h"
#include "internal/state.h"

namespace kv {
namespace {

// One dead slice at most is parked in each interpreter; a second one that dies before the first
// has been taken back is freed normally.
constexpr Kv_ssize_t kSliceFreeListMax = 1;

// sliceDealloc pushes and _KvBuildSlice_ConsumeRefs pops through this lookup, so both work on the
// list of the current interpreter.
KvFreeList *sliceFreeList() noexcept { return &_KvInterpreterState_GET()->freelists.slices; }

// Releases the fields, then parks or frees the bare object. A parked object keeps three stale
// pointers, which is why the builder overwrites all of them before it tracks the object again.
void sliceDealloc(KvObject *op) noexcept {
    auto *s = reinterpret_cast<KvSliceObj *>(op);
    // Untracking comes first: a release below can run a destructor and start a collection, and the
    // collector must not traverse a slice whose fields are already gone.
    KvObject_GC_UnTrack(op);
    Kv_DECREF(s->step);
    Kv_DECREF(s->start);
    Kv_DECREF(s->stop);
    if (!freeListPush(sliceFreeList(), op, kSliceFreeListMax)) KvObject_GC_Del(op);
}

// Each reference the slice owns must be reported here, or a cycle through a field, such as a list
// holding a slice whose start is that same list, could not be recognised as garbage.
int sliceTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    auto *s = reinterpret_cast<KvSliceObj *>(op);
    Kv_VISIT(s->start);
    Kv_VISIT(s->stop);
    Kv_VISIT(s->step);
    return 0;
}

// An absent bound is stored as None and shows up as such: slice(5) prints as slice(None, 5, None).
KvObject *sliceRepr(KvObject *op) noexcept {
    auto *s = reinterpret_cast<KvSliceObj *>(op);
    return KvUnicode_FromFormat("slice(%R, %R, %R)", s->start, s->stop, s->step);
}

// Three-lane mixing without a length term: equal slices hash equally, and a slice is
// hashable exactly when its fields are.
Kv_hash_t sliceHash(KvObject *op) noexcept {
    auto *s = reinterpret_cast<KvSliceObj *>(op);
    uint64_t acc = 0x27D4EB2F165667C5ull;
    // The rotation after each field makes position count, so slice(1, 2) and slice(2, 1) are mixed
    // differently although they hold the same values.
    for (KvObject *field : {s->start, s->stop, s->step}) {
        Kv_hash_t h = KvObject_Hash(field);
        // -1 is the error result of a hash call. The exception of an unhashable field, a list for
        // example, stays set for the caller.
        if (h == -1) return -1;
        acc += static_cast<uint64_t>(h) * 0xC2B2AE3D27D4EB4Full;
        acc = (acc << 31) | (acc >> 33);
        acc *= 0x9E3779B185EBCA87ull;
    }
    // All ones would become -1 in the cast and be taken for an error, so this one value is
    // replaced by a fixed other one.
    if (acc == UINT64_MAX) return 1546275796;
    return static_cast<Kv_hash_t>(acc);
}

// Compares the fields as tuples, so order is lexicographic: slice(1, 5) < slice(2, 0) holds
// because 1 < 2 already decides it. If either operand is not a slice, the answer is
// NotImplemented.
KvObject *sliceRichCompare(KvObject *v, KvObject *w, int op) noexcept {
    if (!KV_IS_TYPE(v, &KvSlice_Type) || !KV_IS_TYPE(w, &KvSlice_Type)) Kv_RETURN_NOTIMPLEMENTED;
    if (v == w) {
        bool r = op == KvCmp_EQUAL || op == KvCmp_LESS_EQUAL || op == KvCmp_GREATER_EQUAL;
        return Kv_NEWREF(r ? Kv_True : Kv_False);
    }
    auto *a = reinterpret_cast<KvSliceObj *>(v);
    auto *b = reinterpret_cast<KvSliceObj *>(w);
    // The tuples own references to the fields, which keeps these alive while the comparison runs
    // code of their classes.
    KvObject *ta = KvTuple_Pack(3, a->start, a->stop, a->step);
    if (!ta) return nullptr;
    KvObject *tb = KvTuple_Pack(3, b->start, b->stop, b->step);
    if (!tb) {
        Kv_DECREF(ta);
        return nullptr;
    }
    KvObject *res = KvObject_RichCompare(ta, tb, op);
    Kv_DECREF(ta);
    Kv_DECREF(tb);
    return res;
}

KvObject *sliceNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    if (kwds && !_KvArg_NoKeywords("slice", kwds)) return nullptr;
    KvObject *start = nullptr, *stop = nullptr, *step = nullptr;
    if (!KvArg_UnpackTuple(args, "slice", 1, 3, &start, &stop, &step)) return nullptr;
    if (!stop) {  // one argument is the stop
        stop = start;
        start = nullptr;
    }
    return KvSlice_New(start, stop, step);
}


// An int or an object with __index__; the arbitrary-size path has its own message.
KvObject *sliceIndexValue(KvObject *field) noexcept {
    KvNumberSuite *nb = KV_TYPE(field)->tp_as_num;
    if (nb && nb->nb_index) return KvNumber_Index(field);
    KvErr_SetString(KvExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    return nullptr;
}

// Resolves one bound in int objects of any size and returns a new reference. With length 5 and a
// negative step, lower is -1 and upper is 4: a bound of -7 becomes -2 and is raised to -1, while 9
// is cut to 4.
KvObject *clampLongIndex(KvObject *field, KvObject *length, KvObject *lower, KvObject *upper) noexcept {
    KvObject *v = sliceIndexValue(field);
    if (!v) return nullptr;
    int sign = 0;
    if (KvLong_GetSign(v, &sign) < 0) {
        Kv_DECREF(v);
        return nullptr;
    }
    // A negative bound counts from the end. With length added it is still below length, so only
    // the lower limit can be crossed; a bound that is zero or more can only cross the upper one.
    if (sign < 0) {
        KvObject *t = KvNumber_Add(v, length);
        Kv_DECREF(v);
        if (!t) return nullptr;
        v = t;
        int lt = KvObject_RichCompareBool(v, lower, KvCmp_LESS);
        if (lt < 0) {
            Kv_DECREF(v);
            return nullptr;
        }
        if (lt) Kv_SETREF(v, Kv_NEWREF(lower));
    } else {
        int gt = KvObject_RichCompareBool(v, upper, KvCmp_GREATER);
        if (gt < 0) {
            Kv_DECREF(v);
            return nullptr;
        }
        if (gt) Kv_SETREF(v, Kv_NEWREF(upper));
    }
    return v;
}

// Stays in int objects throughout, so a length beyond the range of Kv_ssize_t works too.
KvObject *sliceIndices(KvObject *self, KvObject *len) noexcept {
    KvObject *length = KvNumber_Index(len);
    if (!length) return nullptr;
    int sign = 0;
    if (KvLong_GetSign(length, &sign) < 0) {
        Kv_DECREF(length);
        return nullptr;
    }
    if (sign < 0) {
        Kv_DECREF(length);
        KvErr_SetString(KvExc_ValueError, "length should not be negative");
        return nullptr;
    }
    KvObject *start, *stop, *step;
    int rc = _KvSlice_GetLongIndices(self, length, &start, &stop, &step);
    Kv_DECREF(length);
    if (rc < 0) return nullptr;
    // N hands the three references over to the tuple, so none is released here.
    return Kv_BuildValue("(NNN)", start, stop, step);
}

// Rebuilding calls the type with the three fields; O leaves the slice its own references, unlike
// the N used in sliceIndices.
KvObject *sliceReduce(KvObject *self, KvObject *) noexcept {
    auto *s = reinterpret_cast<KvSliceObj *>(self);
    return Kv_BuildValue("O(OOO)", reinterpret_cast<KvObject *>(KV_TYPE(self)), s->start, s->stop, s->step);
}

KvMethodEntry sliceMethods[] = {
    {"indices", KV_CFUNC(sliceIndices), METH_ONEARG,
     "S.indices(len) -> (start, stop, stride)\n\n"
     "Assuming a sequence of length len, calculate the start and stop\n"
     "indices, and the stride length of the extended slice described by\n"
     "S. Out of bounds indices are clipped in a manner consistent with the\n"
     "handling of normal slices."},
    {"__reduce__", KV_CFUNC(sliceReduce), METH_ZEROARGS, "Return state information for pickling."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "slices are generic over the types of their start, end, and step values"},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only fields keep the hash of a slice stable while it serves as a dictionary key.
KvMemberEntry sliceMembers[] = {
    {"start", Kv_T_OBJREF_OR_NONE, static_cast<Kv_ssize_t>(offsetof(KvSliceObj, start)), Kv_READONLY, nullptr},
    {"stop", Kv_T_OBJREF_OR_NONE, static_cast<Kv_ssize_t>(offsetof(KvSliceObj, stop)), Kv_READONLY, nullptr},
    {"step", Kv_T_OBJREF_OR_NONE, static_cast<Kv_ssize_t>(offsetof(KvSliceObj, step)), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The singleton is never freed: an unbalanced release only restores immortality.
void ellipsisDealloc(KvObject *op) noexcept { _Kv_SetImmortal(op); }

KvObject *ellipsisRepr(KvObject *) noexcept { return KvUnicode_FromString("Ellipsis"); }

// A plain string tells pickle to look up the global of that name, so loading gives back the
// singleton and not a copy.
KvObject *ellipsisReduce(KvObject *, KvObject *) noexcept { return KvUnicode_FromString("Ellipsis"); }

KvObject *ellipsisNew(KvTypeObject *, KvObject *args, KvObject *kwds) noexcept {
    if (KvTuple_GET_SIZE(args) != 0 || (kwds && KvDict_Size(kwds) != 0)) {
        KvErr_SetString(KvExc_TypeError, "EllipsisType takes no arguments");
        return nullptr;
    }
    // Returned without taking a reference, which relies on the singleton being immortal.
    return Kv_Ellipsis;
}

KvMethodEntry ellipsisMethods[] = {
    {"__reduce__", KV_CFUNC(ellipsisReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace kv

extern "C" {

KvTypeObject KvSlice_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "slice",
    .tp_basicsize = sizeof(KvSliceObj),
    .tp_dealloc = kv::sliceDealloc,
    .tp_repr = kv::sliceRepr,
    .tp_hash = kv::sliceHash,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "slice(stop)\nslice(start, stop[, step])\n\nCreate a slice object.\n\n"
              "This is used for extended slicing (e.g. a[0:10:2]).",
    .tp_traverse = kv::sliceTraverse,
    .tp_richcompare = kv::sliceRichCompare,
    .tp_methods = kv::sliceMethods,
    .tp_members = kv::sliceMembers,
    .tp_new = kv::sliceNew,
};

KvTypeObject KvEllipsis_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "ellipsis",
    .tp_dealloc = kv::ellipsisDealloc,
    .tp_repr = kv::ellipsisRepr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_doc = "ellipsis()\n--\n\nThe type of the Ellipsis singleton.",
    .tp_methods = kv::ellipsisMethods,
    .tp_new = kv::ellipsisNew,
};

KvObject _Kv_EllipsisObject = KvObject_HEAD_INIT(&KvEllipsis_Type);

// Takes over one reference to each argument, on failure as well, so a caller must not release them
// afterwards. None of the three may be null; KvSlice_New is the entry that turns null into None.
KvObject *_KvBuildSlice_ConsumeRefs(KvObject *start, KvObject *stop, KvObject *step) noexcept {
    KvObject *op = static_cast<KvObject *>(kv::freeListPop(kv::sliceFreeList()));
    if (op) {
        _Kv_NewReference(op);
    } else {
        op = _KvObject_GC_New(&KvSlice_Type);
        if (!op) {
            Kv_DECREF(start);
            Kv_DECREF(stop);
            Kv_DECREF(step);
            return nullptr;
        }
    }
    auto *s = reinterpret_cast<KvSliceObj *>(op);
    s->start = start;
    s->stop = stop;
    s->step = step;
    // Tracking comes last, because the collector may visit the fields from here on.
    KvObject_GC_Track(op);
    return op;
}

// Takes its own references, so the caller keeps those it passed in.
KvObject *KvSlice_New(KvObject *start, KvObject *stop, KvObject *step) noexcept {
    if (!start) start = Kv_None;
    if (!stop) stop = Kv_None;
    if (!step) step = Kv_None;
    return _KvBuildSlice_ConsumeRefs(Kv_NEWREF(start), Kv_NEWREF(stop), Kv_NEWREF(step));
}

KvObject *_KvSlice_FromIndices(Kv_ssize_t istart, Kv_ssize_t istop) noexcept {
    KvObject *start = KvLong_FromSsize_t(istart);
    if (!start) return nullptr;
    KvObject *stop = KvLong_FromSsize_t(istop);
    if (!stop) {
        Kv_DECREF(start);
        return nullptr;
    }
    return _KvBuildSlice_ConsumeRefs(start, stop, Kv_None);
}

// Returns 1 on success and 0 with the error set, unlike the 0 and -1 of KvSlice_Unpack. The output
// is written only on success.
int _KvEval_SliceIndexNotNone(KvObject *v, Kv_ssize_t *pi) noexcept {
    if (KV_TYPE(v) == &KvLong_Type && _KvLong_IsCompact(reinterpret_cast<KvLongObject *>(v))) {
        // The usual bound, a one-digit int: its value as it is, no clamping needed.
        *pi = _KvLong_CompactValue(reinterpret_cast<KvLongObject *>(v));
        return 1;
    }
    KvNumberSuite *nb = KV_TYPE(v)->tp_as_num;
    if (!nb || !nb->nb_index) {
        KvErr_SetString(KvExc_TypeError, "slice indices must be integers or have an __index__ method");
        return 0;
    }
    Kv_ssize_t x = KvNumber_AsSsize_t(v, nullptr);  // clamps instead of raising
    // -1 is also an ordinary index, so only a pending exception marks a failure.
    if (x == -1 && KvErr_Occurred()) return 0;
    *pi = x;
    return 1;
}

// None leaves the output untouched, so the caller must store its default there beforehand.
int _KvEval_SliceIndex(KvObject *v, Kv_ssize_t *pi) noexcept {
    if (v == Kv_None) return 1;
    return _KvEval_SliceIndexNotNone(v, pi);
}

// Reads the fields without knowing a length. The step comes first because its sign picks the
// defaults for None: slice(None, None, -1) gives the largest value as start and the smallest as
// stop, which KvSlice_AdjustIndices turns into 4 and -1 for length 5.
int KvSlice_Unpack(KvObject *op, Kv_ssize_t *start, Kv_ssize_t *stop, Kv_ssize_t *step) noexcept {
    auto *s = reinterpret_cast<KvSliceObj *>(op);
    if (s->step == Kv_None) {
        *step = 1;
    } else {
        if (!_KvEval_SliceIndexNotNone(s->step, step)) return -1;
        if (*step == 0) {
            KvErr_SetString(KvExc_ValueError, "slice step cannot be zero");
            return -1;
        }
        // Negating the step must never overflow.
        if (*step < -KV_SSIZE_T_MAX) *step = -KV_SSIZE_T_MAX;
    }
    if (s->start == Kv_None) {
        *start = *step < 0 ? KV_SSIZE_T_MAX : 0;
    } else if (!_KvEval_SliceIndexNotNone(s->start, start)) {
        return -1;
    }
    if (s->stop == Kv_None) {
        *stop = *step < 0 ? KV_SSIZE_T_MIN : KV_SSIZE_T_MAX;
    } else if (!_KvEval_SliceIndexNotNone(s->stop, stop)) {
        return -1;
    }
    return 0;
}

// Clamps both bounds in place and returns the number of items. Length must not be negative and
// step must not be zero. Run it once per unpacked slice: an adjusted stop of -1 means "before the
// first item", but a second pass would read it as the last item.
Kv_ssize_t KvSlice_AdjustIndices(Kv_ssize_t length, Kv_ssize_t *start, Kv_ssize_t *stop,
                                 Kv_ssize_t step) noexcept {
    auto clamp = [&](Kv_ssize_t &i) {
        if (i < 0) {
            i += length;
            if (i < 0) i = step < 0 ? -1 : 0;
        } else if (i >= length) {
            i = step < 0 ? length - 1 : length;
        }
    };
    clamp(*start);
    clamp(*stop);
    if (step < 0) {
        // Start 8, stop 2, step -3 gives (8 - 2 - 1) / 3 + 1 = 2, the items 8 and 5. Negating the
        // step cannot overflow because KvSlice_Unpack limits it.
        if (*stop < *start) return (*start - *stop - 1) / (-step) + 1;
    } else if (*start < *stop) {
        // Start 0, stop 10, step 3 gives 9 / 3 + 1 = 4, the items 0, 3, 6 and 9.
        return (*stop - *start - 1) / step + 1;
    }
    return 0;
}

// The length is fixed before the fields are converted. If an __index__ method could resize the
// sequence, call KvSlice_Unpack first and read the length after it.
int KvSlice_GetIndicesEx(KvObject *slice, Kv_ssize_t length, Kv_ssize_t *start, Kv_ssize_t *stop,
                         Kv_ssize_t *step, Kv_ssize_t *slicelength) noexcept {
    if (KvSlice_Unpack(slice, start, stop, step) < 0) return -1;
    *slicelength = KvSlice_AdjustIndices(length, start, stop, *step);
    return 0;
}

// The older integer-only form reports bad fields by -1 without an exception. An int
// beyond 64 bits fails with its OverflowError kept, rather than computing on with a bogus
// -1 and reporting success with the error pending.
int KvSlice_GetIndices(KvObject *op, Kv_ssize_t length, Kv_ssize_t *start, Kv_ssize_t *stop,
                       Kv_ssize_t *step) noexcept {
    auto *s = reinterpret_cast<KvSliceObj *>(op);
    auto readInt = [](KvObject *field, Kv_ssize_t *out) {
        if (!KvLong_Check(field)) return false;
        Kv_ssize_t v = KvLong_AsSsize_t(field);
        if (v == -1 && KvErr_Occurred()) return false;
        *out = v;
        return true;
    };
    if (s->step == Kv_None) {
        *step = 1;
    } else if (!readInt(s->step, step)) {
        return -1;
    }
    if (s->start == Kv_None) {
        *start = *step < 0 ? length - 1 : 0;
    } else {
        if (!readInt(s->start, start)) return -1;
        if (*start < 0) *start += length;
    }
    if (s->stop == Kv_None) {
        *stop = *step < 0 ? -1 : length;
    } else {
        if (!readInt(s->stop, stop)) return -1;
        if (*stop < 0) *stop += length;
    }
    // Bounds are rejected here, not clamped: with length 10 a stop of 10 passes, but a stop of 12
    // or a start of 10 fails. The outputs have been written by then, so they mean nothing after
    // -1.
    if (*stop > length || *start >= length || *step == 0) return -1;
    return 0;
}

// The counterpart of unpacking and adjusting for ints of any size. Length must be an int object
// that is not negative. On success the caller owns the three outputs; on failure they are null.
int _KvSlice_GetLongIndices(KvObject *op, KvObject *length, KvObject **startOut, KvObject **stopOut,
                            KvObject **stepOut) noexcept {
    auto *s = reinterpret_cast<KvSliceObj *>(op);
    *startOut = *stopOut = *stepOut = nullptr;
    kv::Ref step, lower, upper, start, stop;
    bool negative = false;
    if (s->step == Kv_None) {
        step.reset(KvLong_FromLong(1));
        if (!step) return -1;
    } else {
        step.reset(kv::sliceIndexValue(s->step));
        if (!step) return -1;
        int sign = 0;
        if (KvLong_GetSign(step.get(), &sign) < 0) return -1;
        if (sign == 0) {
            KvErr_SetString(KvExc_ValueError, "slice step cannot be zero");
            return -1;
        }
        negative = sign < 0;
    }
    // For length 5 the limits are -1 and 4 when walking backwards, 0 and 5 otherwise, so
    // slice(None, None, -1).indices(5) gives (4, -1, -1).
    if (negative) {
        lower.reset(KvLong_FromLong(-1));
        if (!lower) return -1;
        upper.reset(KvNumber_Add(length, lower.get()));
    } else {
        lower.reset(KvLong_FromLong(0));
        if (!lower) return -1;
        upper = kv::Ref::borrow(length);
    }
    if (!upper) return -1;
    if (s->start == Kv_None) {
        start = kv::Ref::borrow(negative ? upper.get() : lower.get());
    } else {
        start.reset(kv::clampLongIndex(s->start, length, lower.get(), upper.get()));
        if (!start) return -1;
    }
    if (s->stop == Kv_None) {
        stop = kv::Ref::borrow(negative ? lower.get() : upper.get());
    } else {
        stop.reset(kv::clampLongIndex(s->stop, length, lower.get(), upper.get()));
        if (!stop) return -1;
    }
    *startOut = start.release();
    *stopOut = stop.release();
    *stepOut = step.release();
    return 0;
}

}  // extern "C"

// Bounds for a slice without a step. With size 5, [-2:9] gives 3 and 5. Each bound ends up within
// 0 to size, but they are not put in order: [4:2] stays 4 and 2, and the caller must handle that.
bool kv::binarySliceBounds(KvObject *start, KvObject *stop, KvObject *seq, Kv_ssize_t *lo,
                           Kv_ssize_t *hi) noexcept {
    *lo = 0;
    *hi = KV_SSIZE_T_MAX;
    if (start != Kv_None && !_KvEval_SliceIndexNotNone(start, lo)) return false;
    if (stop != Kv_None && !_KvEval_SliceIndexNotNone(stop, hi)) return false;
    // A bound's __index__ may have resized the sequence, so its size is read only now.
    const Kv_ssize_t size = KV_SIZE(seq);
    for (Kv_ssize_t *x : {lo, hi}) {
        if (*x < 0) {
            *x += size;
            if (*x < 0) *x = 0;
        } else if (*x > size) {
            *x = size;
        }
    }
    return true;
}
