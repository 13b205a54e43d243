// Modules/_limitedprobe/slice.cpp: the slice functions of the stable interface: the old index
// computation, the combined one, and the two halves that make up its inline form. Every
// out-parameter starts as a marker, so the probes can check which ones the interface wrote.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// The length of the sequence variants: the item count of a variable-size object. Integers keep
// their count in a form of their own. An object too small to hold a count (or a null one) is
// refused rather than read past its end.
bool sequenceLength(KvObject *seq, Kv_ssize_t *length) noexcept {
    if (!seq) {
        KvErr_SetString(KvExc_SystemError, "null sequence");
        return false;
    }
    KvObject *basicsize = KvObject_GetAttrString(reinterpret_cast<KvObject *>(Kv_TYPE(seq)), "__basicsize__");
    if (!basicsize) return false;
    Kv_ssize_t size = KvLong_AsSsize_t(basicsize);
    Kv_DECREF(basicsize);
    if (size == -1 && KvErr_Occurred()) return false;
    if (size < static_cast<Kv_ssize_t>(sizeof(KvObject) + sizeof(Kv_ssize_t))) {
        KvErr_SetString(KvExc_SystemError, "object too small to hold an item count");
        return false;
    }
    KV_LIMITEDPROBE_ASSERT(Kv_TYPE(seq) != &KvLong_Type);
    KV_LIMITEDPROBE_ASSERT(Kv_TYPE(seq) != &KvBool_Type);
    *length = Kv_SIZE(seq);
    return true;
}

// The slice functions read the slice's fields without testing what they were given: None and
// objects that are not slices are refused first (SystemError for null, TypeError otherwise).
bool sliceGiven(KvObject *slice) noexcept {
    if (!objectGiven(slice)) return false;
    if (Kv_TYPE(slice) == &KvSlice_Type) return true;
    KvErr_Format(KvExc_TypeError, "expected a slice, not %T", slice);
    return false;
}

KvObject *slice_check(KvObject *, KvObject *arg) noexcept { return KvLong_FromLong(Kv_TYPE(arg) == &KvSlice_Type); }

KvObject *slice_new(KvObject *, KvObject *args) noexcept {
    KvObject *start, *stop, *step;
    if (!KvArg_ParseTuple(args, "OOO", &start, &stop, &step)) return nullptr;
    return KvSlice_New(nullable(start), nullable(stop), nullable(step));
}

KvObject *slice_getindices(KvObject *, KvObject *args) noexcept {
    KvObject *slice;
    Kv_ssize_t length;
    if (!KvArg_ParseTuple(args, "On", &slice, &length)) return nullptr;
    Kv_ssize_t start = UNINITIALIZED_SIZE, stop = UNINITIALIZED_SIZE, step = UNINITIALIZED_SIZE;
    if (!sliceGiven(nullable(slice))) return nullptr;
    if (KvSlice_GetIndices(nullable(slice), length, &start, &stop, &step) < 0)
        return KvErr_Occurred() ? nullptr : noneRef();  // the old function may fail silently
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    KV_LIMITEDPROBE_ASSERT(start != UNINITIALIZED_SIZE);
    KV_LIMITEDPROBE_ASSERT(stop != UNINITIALIZED_SIZE);
    KV_LIMITEDPROBE_ASSERT(step != UNINITIALIZED_SIZE);
    return Kv_BuildValue("nnn", start, stop, step);
}

// The four results of a combined computation that succeeded; outside the sequence variants each
// must have been written.
KvObject *indicesResult(Kv_ssize_t start, Kv_ssize_t stop, Kv_ssize_t step, Kv_ssize_t slicelength,
                        bool fromSequence) noexcept {
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    if (!fromSequence) {
        KV_LIMITEDPROBE_ASSERT(start != UNINITIALIZED_SIZE);
        KV_LIMITEDPROBE_ASSERT(stop != UNINITIALIZED_SIZE);
        KV_LIMITEDPROBE_ASSERT(step != UNINITIALIZED_SIZE);
        KV_LIMITEDPROBE_ASSERT(slicelength != UNINITIALIZED_SIZE);
    }
    return Kv_BuildValue("nnnn", start, stop, step, slicelength);
}

// Unpacking, then clipping to the length: the two halves of the combined computation.
KvObject *unpackAndAdjust(KvObject *slice, bool fromSequence, KvObject *seq, Kv_ssize_t length) noexcept {
    Kv_ssize_t start = UNINITIALIZED_SIZE, stop = UNINITIALIZED_SIZE, step = UNINITIALIZED_SIZE;
    if (KvSlice_Unpack(slice, &start, &stop, &step) < 0) {
        KV_LIMITEDPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    if (fromSequence && !sequenceLength(seq, &length)) return nullptr;
    Kv_ssize_t slicelength = KvSlice_AdjustIndices(length, &start, &stop, step);
    return indicesResult(start, stop, step, slicelength, fromSequence);
}

KvObject *slice_getindicesex_macro(KvObject *, KvObject *args) noexcept {
    KvObject *slice;
    Kv_ssize_t length;
    if (!KvArg_ParseTuple(args, "On", &slice, &length)) return nullptr;
    if (!sliceGiven(nullable(slice))) return nullptr;
    return unpackAndAdjust(nullable(slice), false, nullptr, length);
}

KvObject *slice_getindicesex_seq_macro(KvObject *, KvObject *args) noexcept {
    KvObject *slice, *seq;
    if (!KvArg_ParseTuple(args, "OO", &slice, &seq)) return nullptr;
    if (!sliceGiven(nullable(slice))) return nullptr;
    return unpackAndAdjust(nullable(slice), true, nullable(seq), 0);
}

KvObject *getIndicesEx(KvObject *slice, Kv_ssize_t length, bool fromSequence) noexcept {
    Kv_ssize_t start = UNINITIALIZED_SIZE, stop = UNINITIALIZED_SIZE, step = UNINITIALIZED_SIZE;
    Kv_ssize_t slicelength = UNINITIALIZED_SIZE;
    if (KvSlice_GetIndicesEx(slice, length, &start, &stop, &step, &slicelength) < 0) {
        KV_LIMITEDPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    return indicesResult(start, stop, step, slicelength, fromSequence);
}

KvObject *slice_getindicesex_func(KvObject *, KvObject *args) noexcept {
    KvObject *slice;
    Kv_ssize_t length;
    if (!KvArg_ParseTuple(args, "On", &slice, &length)) return nullptr;
    if (!sliceGiven(nullable(slice))) return nullptr;
    return getIndicesEx(nullable(slice), length, false);
}

KvObject *slice_getindicesex_seq_func(KvObject *, KvObject *args) noexcept {
    KvObject *slice, *seq;
    if (!KvArg_ParseTuple(args, "OO", &slice, &seq)) return nullptr;
    Kv_ssize_t length;
    if (!sliceGiven(nullable(slice))) return nullptr;
    if (!sequenceLength(nullable(seq), &length)) return nullptr;
    return getIndicesEx(nullable(slice), length, true);
}

KvObject *slice_unpack(KvObject *, KvObject *arg) noexcept {
    if (!sliceGiven(nullable(arg))) return nullptr;
    Kv_ssize_t start = UNINITIALIZED_SIZE, stop = UNINITIALIZED_SIZE, step = UNINITIALIZED_SIZE;
    if (KvSlice_Unpack(nullable(arg), &start, &stop, &step) < 0) {
        KV_LIMITEDPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    KV_LIMITEDPROBE_ASSERT(start != UNINITIALIZED_SIZE);
    KV_LIMITEDPROBE_ASSERT(stop != UNINITIALIZED_SIZE);
    KV_LIMITEDPROBE_ASSERT(step != UNINITIALIZED_SIZE);
    return Kv_BuildValue("nnn", start, stop, step);
}

KvObject *slice_adjustindices(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t length, start, stop, step;
    if (!KvArg_ParseTuple(args, "nnnn", &length, &start, &stop, &step)) return nullptr;
    // The adjustment divides by the step and negates it, and takes its values from an unpacking,
    // which never yields a zero step, a step below -KV_SSIZE_T_MAX or a negative length. Values
    // straight from the caller are held to the same terms: a zero step would end the process.
    if (step == 0) {
        KvErr_SetString(KvExc_ValueError, "slice step cannot be zero");
        return nullptr;
    }
    if (step < -KV_SSIZE_T_MAX) {
        KvErr_SetString(KvExc_ValueError, "slice step must be at least -sys.maxsize");
        return nullptr;
    }
    if (length < 0) {
        KvErr_SetString(KvExc_ValueError, "length must not be negative");
        return nullptr;
    }
    Kv_ssize_t slicelength = KvSlice_AdjustIndices(length, &start, &stop, step);
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    return Kv_BuildValue("nnn", slicelength, start, stop);
}

KvMethodEntry sliceMethods[] = {
    {"slice_check", KV_CFUNC(slice_check), METH_ONEARG, nullptr},
    {"slice_new", KV_CFUNC(slice_new), METH_ARGTUPLE, nullptr},
    {"slice_getindices", KV_CFUNC(slice_getindices), METH_ARGTUPLE, nullptr},
    {"slice_getindicesex_macro", KV_CFUNC(slice_getindicesex_macro), METH_ARGTUPLE, nullptr},
    {"slice_getindicesex_seq_macro", KV_CFUNC(slice_getindicesex_seq_macro), METH_ARGTUPLE, nullptr},
    {"slice_getindicesex_func", KV_CFUNC(slice_getindicesex_func), METH_ARGTUPLE, nullptr},
    {"slice_getindicesex_seq_func", KV_CFUNC(slice_getindicesex_seq_func), METH_ARGTUPLE, nullptr},
    {"slice_unpack", KV_CFUNC(slice_unpack), METH_ONEARG, nullptr},
    {"slice_adjustindices", KV_CFUNC(slice_adjustindices), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_slice(KvObject *m) noexcept { return KvModule_AddFunctions(m, sliceMethods) < 0 ? -1 : 0; }
