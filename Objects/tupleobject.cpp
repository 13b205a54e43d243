// Objects/tupleobject.cpp: the tuple object (storage, free lists, the empty tuple, hashing,
// comparison, representation), the tuple type and its iterator.
// Invariant: a tuple handed to other code never changes; only a tuple with one reference
// may have items stored (KvTuple_SetItem) or be resized (_KvTuple_Resize).

#include "internal/typing.h"
#include "internal/tuple.h"

#include <cstdarg>
#include <cstring>

#include "Kavrel.h"
#include "internal/freelist.h"
#include "internal/gc.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/call.h"
#include "internal/dict.h"
#include "internal/slice.h"

namespace kv {
namespace {

// Tuples of 1 to 20 items are recycled through one free list per size; longer ones go back to the
// allocator.
constexpr Kv_ssize_t kMaxTupleFreeSize = 20;
// Limit for each per-size list, not for the lists together.
constexpr int64_t kTupleFreeLimit = 2000;
constexpr int64_t kTupleIterFreeLimit = 10;
// Larger sizes are refused with MemoryError by allocRaw and _KvTuple_Resize before they reach the
// allocator.
constexpr Kv_ssize_t kMaxTupleItems = 0x0FFFFFFFFFFFFFFBLL;

// The lists belong to the current interpreter, so a recycled object is reused by the interpreter
// that freed it.
inline KvFreeLists *freeLists() noexcept { return &_KvInterpreterState_GET()->freelists; }

inline KvTupleObject *asTuple(KvObject *op) noexcept { return reinterpret_cast<KvTupleObject *>(op); }

/// Makes a recycled object live again: count word 1, reported to the tracer.
inline void revive(KvObject *op) noexcept {
    op->ob_refword = 1;
    _Kv_NewReference(op);
}

/// Tuples whose items are all of non-collected types cost the collector nothing.
inline bool anyGCItem(KvObject *const *items, Kv_ssize_t n) noexcept {
    // The items must not be null, because the type of each one is read.
    for (Kv_ssize_t i = 0; i < n; i++)
        if (KvType_HasFeature(KV_TYPE(items[i]), Kv_TPFLAGS_HAVE_GC)) return true;
    return false;
}

/// Adds n references at once; immortal objects are left alone.
inline void addRefs(KvObject *op, Kv_ssize_t n) noexcept {
    uint32_t c = op->ob_refcount;
    if (c & 0x80000000u) return;
    // The 64-bit sum keeps a large n from wrapping the 32-bit count. A sum that reaches 0x80000000
    // makes the object immortal: a count of 0x7FFFFFFF plus 1 does so.
    uint64_t sum = static_cast<uint64_t>(c) + static_cast<uint64_t>(n);
    op->ob_refcount = sum >= 0x80000000ull ? KV_IMMORTAL_REFCNT : static_cast<uint32_t>(sum);
}

// Returns an untracked tuple with an unset hash and uninitialized item slots. The caller must fill
// each slot before tracking the tuple or releasing it. A negative size is an internal error, and
// zero gives a new object, so callers that want the shared empty tuple test for it first.
KvObject *allocRaw(Kv_ssize_t n) noexcept {
    if (n < 0) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (n >= 1 && n <= kMaxTupleFreeSize) {
        // List n - 1 holds tuples of exactly n items, as _KvTuple_TryFreeListPush files them, so
        // the recycled object's size is not set again.
        void *p = freeListPop(&freeLists()->tuples[n - 1]);
        if (p) {
            KvObject *op = static_cast<KvObject *>(p);
            revive(op);
            // The object may still carry the hash of its former contents.
            asTuple(op)->ob_cachedhash = -1;
            return op;
        }
    }
    if (n > kMaxTupleItems) {
        KvErr_NoMemory();
        return nullptr;
    }
    KvVarSizeObject *op = _KvObject_GC_NewVar(&KvTuple_Type, n);
    if (!op) return nullptr;
    reinterpret_cast<KvTupleObject *>(op)->ob_cachedhash = -1;
    return reinterpret_cast<KvObject *>(op);
}

/// New tuple of new references to items[0..n); tracked only when an item is collected.
KvObject *fromArrayCopy(KvObject *const *items, Kv_ssize_t n) noexcept {
    // The shared empty tuple is returned without adding a reference; its storage is static and
    // tupleDealloc ignores it.
    if (n == 0) return emptyTuple();
    KvObject *t = allocRaw(n);
    if (!t) return nullptr;
    KvObject **dst = asTuple(t)->ob_elems;
    for (Kv_ssize_t i = 0; i < n; i++) dst[i] = Kv_NEWREF(items[i]);
    if (anyGCItem(dst, n)) KvObject_GC_Track(t);
    return t;
}

/// The stack guard: raises RecursionError when the machine stack runs low.
inline bool stackExhausted(const char *suffix) noexcept {
    return stackGuard(_KvThreadState_GET(), suffix) != 0;
}

// ---- slots ----------------------------------------------------------------

void tupleDealloc(KvObject *op) noexcept {
    // The shared empty tuple is static storage and must not reach a free list or tp_free, whatever
    // happens to its count.
    if (op == emptyTuple()) return;
    KvObject_GC_UnTrack(op);
    KvTupleObject *t = asTuple(op);
    // Slots may be null in a tuple that was made by KvTuple_New and dropped before it was filled.
    for (Kv_ssize_t i = KV_SIZE(op) - 1; i >= 0; i--) Kv_XDECREF(t->ob_elems[i]);
    // The free list refuses subclass instances, unsuitable sizes and tuples beyond its limit;
    // those go through the type's own tp_free.
    if (!_KvTuple_TryFreeListPush(op)) KV_TYPE(op)->tp_free(op);
}

KvObject *tupleRepr(KvObject *op) noexcept {
    Kv_ssize_t n = KV_SIZE(op);
    if (n == 0) return KvUnicode_FromString("()");
    // A positive result means this tuple is already being printed further up. If t holds a list
    // that contains t, the output is ([(...)],).
    int rc = Kv_ReprEnter(op);
    if (rc != 0) return rc > 0 ? KvUnicode_FromString("(...)") : nullptr;
    // The shortest possible text sets the starting size: n one-character items, n - 1 separators
    // of two characters and two brackets make 3n, so (1, 2) needs 6. A single item needs 4, as in
    // (1,).
    KvUnicodeWriter *w = KvUnicodeWriter_Create(n > 1 ? 3 * n : 4);
    if (!w) {
        Kv_ReprLeave(op);
        return nullptr;
    }
    if (KvUnicodeWriter_WriteChar(w, '(') < 0) goto error;
    for (Kv_ssize_t i = 0; i < KV_SIZE(op); i++) {
        if (i > 0 && KvUnicodeWriter_WriteASCII(w, ", ", 2) < 0) goto error;
        if (KvUnicodeWriter_WriteRepr(w, asTuple(op)->ob_elems[i]) < 0) goto error;
    }
    // The comma tells a one-item tuple from a bracketed expression.
    if (n == 1 && KvUnicodeWriter_WriteChar(w, ',') < 0) goto error;
    if (KvUnicodeWriter_WriteChar(w, ')') < 0) goto error;
    // Each exit after a successful Kv_ReprEnter must leave again, or later prints of this tuple
    // would show (...).
    Kv_ReprLeave(op);
    return KvUnicodeWriter_Finish(w);
error:
    KvUnicodeWriter_Discard(w);
    Kv_ReprLeave(op);
    return nullptr;
}

Kv_ssize_t tupleLength(KvObject *op) noexcept { return KV_SIZE(op); }

KvObject *tupleItem(KvObject *op, Kv_ssize_t i) noexcept {
    // A negative index becomes a huge unsigned number, so one comparison rejects both ends.
    if (static_cast<size_t>(i) >= static_cast<size_t>(KV_SIZE(op))) {
        KvErr_SetString(KvExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    return Kv_NEWREF(asTuple(op)->ob_elems[i]);
}

int tupleContains(KvObject *op, KvObject *value) noexcept {
    for (Kv_ssize_t i = 0; i < KV_SIZE(op); i++) {
        KvObject *item = asTuple(op)->ob_elems[i];
        // Identity counts as a match before equality is asked, so a NaN object is found in a tuple
        // that holds that same object.
        if (item == value) return 1;
        int cmp = KvObject_RichCompareBool(item, value, KvCmp_EQUAL);
        // Passes on 1 for a match and -1 for a failed comparison; 0 moves on to the next item.
        if (cmp != 0) return cmp;
    }
    return 0;
}

KvObject *tupleSubscript(KvObject *op, KvObject *key) noexcept {
    KvTypeObject *kt = KV_TYPE(key);
    if (kt->tp_as_num && kt->tp_as_num->nb_index) {
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        // -1 is also a valid index, so the pending error decides whether the conversion failed.
        if (i == -1 && KvErr_Occurred()) return nullptr;
        // The size is added once. With 3 items, -1 becomes 2, while -4 becomes -1 and is then
        // refused by tupleItem.
        if (i < 0) i += KV_SIZE(op);
        return tupleItem(op, i);
    }
    if (KvSlice_Check(key)) {
        Kv_ssize_t start, stop, step;
        if (KvSlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        Kv_ssize_t len = KvSlice_AdjustIndices(KV_SIZE(op), &start, &stop, step);
        if (len <= 0) return emptyTuple();
        // A slice that covers the whole of an exact tuple can share the object, as tuples do not
        // change. A subclass instance is copied, so the result is a plain tuple.
        if (start == 0 && step == 1 && len == KV_SIZE(op) && KvTuple_CheckExact(op))
            return Kv_NEWREF(op);
        KvObject *r = allocRaw(len);
        if (!r) return nullptr;
        KvObject **src = asTuple(op)->ob_elems;
        for (Kv_ssize_t i = 0; i < len; i++)
            asTuple(r)->ob_elems[i] = Kv_NEWREF(src[start + i * step]);
        KvObject_GC_Track(r);
        return r;
    }
    KvErr_Format(KvExc_TypeError, "tuple indices must be integers or slices, not %.200s",
                 kt->tp_name);
    return nullptr;
}

// Mixes the item hashes in order, so (1, 2) and (2, 1) take different paths through the
// accumulator, and then adds the length. The result is cached in the object, which works because
// the items do not change once the tuple is shared.
Kv_hash_t tupleHash(KvObject *op) noexcept {
    KvTupleObject *t = asTuple(op);
    if (t->ob_cachedhash != -1) return t->ob_cachedhash;
    // Nested tuples recurse through KvObject_Hash, so deep nesting must end in an exception before
    // the machine stack runs out.
    if (stackExhausted(" while hashing a tuple")) return -1;
    uint64_t acc = 0x27D4EB2F165667C5ull;
    Kv_ssize_t n = KV_SIZE(op);
    for (Kv_ssize_t i = 0; i < n; i++) {
        Kv_hash_t lane = KvObject_Hash(t->ob_elems[i]);
        // An unhashable item aborts the whole hash and leaves the cache unset, so the next call
        // tries again.
        if (lane == -1) return -1;
        acc += static_cast<uint64_t>(lane) * 0xC2B2AE3D27D4EB4Full;
        acc = (acc << 31) | (acc >> 33);
        acc *= 0x9E3779B185EBCA87ull;
    }
    acc += static_cast<uint64_t>(n) ^ 0x27D4EB2F1663B4B6ull;
    // -1 means both "error" and "not computed yet", so a sum that lands on it is replaced by a
    // fixed value.
    if (acc == ~0ull) acc = 1546275796;
    t->ob_cachedhash = static_cast<Kv_hash_t>(acc);
    return t->ob_cachedhash;
}

// Finds the first unequal pair and lets it decide. (1, 2, 3) < (1, 4) compares 2 with 4 and is
// true. If one tuple is a prefix of the other, the lengths decide: (1, 2) < (1, 2, 0) is true
// because 2 < 3.
KvObject *tupleRichCompare(KvObject *v, KvObject *w, int op) noexcept {
    if (!KvTuple_Check(v) || !KvTuple_Check(w)) Kv_RETURN_NOTIMPLEMENTED;
    Kv_ssize_t vlen = KV_SIZE(v), wlen = KV_SIZE(w);
    Kv_ssize_t i = 0;
    for (; i < vlen && i < wlen; i++) {
        int k = KvObject_RichCompareBool(asTuple(v)->ob_elems[i], asTuple(w)->ob_elems[i],
                                         KvCmp_EQUAL);
        if (k < 0) return nullptr;
        if (!k) break;
    }
    // One side ran out without a difference, so only the lengths matter from here.
    if (i >= vlen || i >= wlen) {
        bool r = false;
        switch (op) {
        case KvCmp_LESS: r = vlen < wlen; break;
        case KvCmp_LESS_EQUAL: r = vlen <= wlen; break;
        case KvCmp_EQUAL: r = vlen == wlen; break;
        case KvCmp_NOT_EQUAL: r = vlen != wlen; break;
        case KvCmp_GREATER: r = vlen > wlen; break;
        case KvCmp_GREATER_EQUAL: r = vlen >= wlen; break;
        default: Kv_RETURN_NOTIMPLEMENTED;
        }
        return Kv_NEWREF(r ? Kv_True : Kv_False);
    }
    // The items at i are known to differ, so equality operators need no further comparison; the
    // ordering ones ask the items themselves.
    if (op == KvCmp_EQUAL) return Kv_NEWREF(Kv_False);
    if (op == KvCmp_NOT_EQUAL) return Kv_NEWREF(Kv_True);
    return KvObject_RichCompare(asTuple(v)->ob_elems[i], asTuple(w)->ob_elems[i], op);
}

int tupleTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    for (Kv_ssize_t i = KV_SIZE(op) - 1; i >= 0; i--) Kv_VISIT(asTuple(op)->ob_elems[i]);
    return 0;
}

KvObject *tupleIter(KvObject *seq) noexcept;

/// Construction of a tuple subclass: the items of the argument copied into tp_alloc's object.
KvObject *subtypeNew(KvTypeObject *type, KvObject *iterable) noexcept {
    // Collecting into a plain tuple first gives the item count that tp_alloc needs. tmp releases
    // that tuple on each exit.
    Ref tmp(iterable ? KvSequence_Tuple(iterable) : Kv_NEWREF(emptyTuple()));
    if (!tmp) return nullptr;
    Kv_ssize_t n = KV_SIZE(tmp.get());
    KvObject *r = type->tp_alloc(type, n);
    if (!r) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) asTuple(r)->ob_elems[i] = Kv_NEWREF(asTuple(tmp.get())->ob_elems[i]);
    asTuple(r)->ob_cachedhash = -1;
    // The type's allocator may have tracked the object already, and it must not be tracked twice.
    if (!KvObject_GC_IsTracked(r)) KvObject_GC_Track(r);
    return r;
}

// A subclass gets a new object. The plain type can hand back an existing one: the shared empty
// tuple, or the argument itself if it is already a tuple.
KvObject *tupleNewImpl(KvTypeObject *type, KvObject *iterable) noexcept {
    if (type != &KvTuple_Type) return subtypeNew(type, iterable);
    if (!iterable) return emptyTuple();
    return KvSequence_Tuple(iterable);
}

KvObject *tooManyArgs(Kv_ssize_t n) noexcept {
    KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "tuple", "at most ",
                 static_cast<Kv_ssize_t>(1), "", n);
    return nullptr;
}

KvObject *tupleNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    // Keywords are refused for tuple itself and for subclasses that keep its tp_init. A subclass
    // with its own initializer may take keywords, so they pass here for it to handle.
    if ((type == &KvTuple_Type || type->tp_init == KvTuple_Type.tp_init) && kwargs &&
        KvDict_GET_SIZE(kwargs) != 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", "tuple");
        return nullptr;
    }
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    if (n > 1) return tooManyArgs(n);
    return tupleNewImpl(type, n ? KvTuple_GET_ITEM(args, 0) : nullptr);
}

KvObject *tupleVectorcall(KvObject *type, KvObject *const *args, size_t nargsf,
                          KvObject *kwnames) noexcept {
    if (kwnames && KvTuple_GET_SIZE(kwnames) != 0) {
        KvErr_Format(KvExc_TypeError, "%s() takes no keyword arguments", "tuple");
        return nullptr;
    }
    // The top bit of nargsf is a flag of the calling convention and not part of the count, so it
    // is masked off first.
    Kv_ssize_t n = static_cast<Kv_ssize_t>(nargsf & ~(static_cast<size_t>(1) << 63));
    if (n > 1) return tooManyArgs(n);
    return tupleNewImpl(reinterpret_cast<KvTypeObject *>(type), n ? args[0] : nullptr);
}

// ---- methods --------------------------------------------------------------

KvObject *tupleGetNewArgs(KvObject *self, KvObject *) noexcept {
    if (KvTuple_CheckExact(self)) return KvTuple_Pack(1, self);
    KvObject *copy = fromArrayCopy(asTuple(self)->ob_elems, KV_SIZE(self));
    if (!copy) return nullptr;
    // The reference in copy is handed over, also on failure, so it is not released here.
    return _KvTuple_FromArraySteal(&copy, 1);
}

/// Slice index of a bound that must not be None.
inline bool sliceIndexNotNone(KvObject *v, Kv_ssize_t *out) noexcept {
    return _KvEval_SliceIndexNotNone(v, out) != 0;
}

KvObject *arityError(const char *name, const char *bound, Kv_ssize_t limit, Kv_ssize_t got) noexcept {
    KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name, bound, limit,
                 limit == 1 ? "" : "s", got);
    return nullptr;
}

// Bounds count from the end when negative and are clamped, as in slicing. With 5 items a start of
// -2 becomes 3, and a start of -9 becomes -4 and then 0.
KvObject *tupleIndex(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (nargs < 1) return arityError("index", "at least ", 1, nargs);
    if (nargs > 3) return arityError("index", "at most ", 3, nargs);
    Kv_ssize_t start = 0, stop = KV_SSIZE_T_MAX;
    if (nargs >= 2 && !sliceIndexNotNone(args[1], &start)) return nullptr;
    if (nargs >= 3 && !sliceIndexNotNone(args[2], &stop)) return nullptr;
    Kv_ssize_t size = KV_SIZE(self);
    if (start < 0) {
        start += size;
        if (start < 0) start = 0;
    }
    // A stop that is still negative after adding the size needs no clamping, because the loop
    // below then does not run.
    if (stop < 0) stop += size;
    else if (stop > size) stop = size;
    for (Kv_ssize_t i = start; i < stop && i < KV_SIZE(self); i++) {
        int cmp = KvObject_RichCompareBool(asTuple(self)->ob_elems[i], args[0], KvCmp_EQUAL);
        if (cmp > 0) return KvLong_FromSsize_t(i);
        if (cmp < 0) return nullptr;
    }
    KvErr_SetString(KvExc_ValueError, "tuple.index(x): x not in tuple");
    return nullptr;
}

KvObject *tupleCount(KvObject *self, KvObject *value) noexcept {
    Kv_ssize_t count = 0;
    for (Kv_ssize_t i = 0; i < KV_SIZE(self); i++) {
        int cmp = KvObject_RichCompareBool(asTuple(self)->ob_elems[i], value, KvCmp_EQUAL);
        if (cmp > 0) count++;
        else if (cmp < 0) return nullptr;
    }
    return KvLong_FromSsize_t(count);
}

KvMethodEntry tupleMethods[] = {
    {"__getnewargs__", KV_CFUNC(tupleGetNewArgs), METH_ZEROARGS, nullptr},
    {"index", KV_CFUNC(tupleIndex), METH_VECTOR,
     "index($self, value, start=0, stop=sys.maxsize, /)\n--\n\n"
     "The position of the first item equal to value between start and stop;\n"
     "ValueError when there is none."},
    {"count", KV_CFUNC(tupleCount), METH_ONEARG,
     "count($self, value, /)\n--\n\nHow many items equal value."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "Tuples are generic over the types of their contents.\n\n"
     "For example, use ``tuple[int, str]`` for a pair whose first element\n"
     "is an int and second element is a string.\n\n"
     "Tuples also support the form ``tuple[T, ...]`` to indicate\n"
     "an arbitrary length tuple of elements of type T."},
    {nullptr, nullptr, 0, nullptr},
};

// Slots are filled by position, so the order of the entries must match the suite's declaration.
KvSequenceSuite tupleAsSequence = {
    tupleLength, _KvTuple_Concat, _KvTuple_Repeat, tupleItem, nullptr, nullptr, nullptr,
    tupleContains, nullptr, nullptr,
};

KvMappingSuite tupleAsMapping = {tupleLength, tupleSubscript, nullptr};

// ---- iterator -------------------------------------------------------------

inline KvTupleIterObject *asIter(KvObject *op) noexcept {
    return reinterpret_cast<KvTupleIterObject *>(op);
}

// Takes an iterator from the free list when there is one. Both fields are set on either path
// before tracking, since tupleIterTraverse reads iter_seq.
KvObject *tupleIter(KvObject *seq) noexcept {
    if (!KvTuple_Check(seq)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    KvObject *it = static_cast<KvObject *>(freeListPop(&freeLists()->tuple_iters));
    if (it) {
        revive(it);
    } else {
        it = _KvObject_GC_New(&KvTupleIter_Type);
        if (!it) return nullptr;
    }
    asIter(it)->iter_index = 0;
    asIter(it)->iter_seq = asTuple(Kv_NEWREF(seq));
    KvObject_GC_Track(it);
    return it;
}

void tupleIterDealloc(KvObject *op) noexcept {
    KvObject_GC_UnTrack(op);
    // iter_seq is null once the iterator has been exhausted.
    Kv_XDECREF(asIter(op)->iter_seq);
    if (!freeListPush(&freeLists()->tuple_iters, op, kTupleIterFreeLimit)) KvObject_GC_Del(op);
}

int tupleIterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(asIter(op)->iter_seq);
    return 0;
}

// Returns null without an error at the end. The tuple is released at that point and not when the
// iterator dies, and a null iter_seq marks the iterator as finished for good.
KvObject *tupleIterNext(KvObject *op) noexcept {
    KvTupleIterObject *it = asIter(op);
    KvTupleObject *seq = it->iter_seq;
    if (!seq) return nullptr;
    if (it->iter_index < seq->ob_base.ob_size) return Kv_NEWREF(seq->ob_elems[it->iter_index++]);
    // The field is cleared before the release, because dropping the last reference can run code
    // that calls this iterator again.
    it->iter_seq = nullptr;
    Kv_DECREF(seq);
    return nullptr;
}

KvObject *tupleIterLengthHint(KvObject *op, KvObject *) noexcept {
    KvTupleIterObject *it = asIter(op);
    Kv_ssize_t n = it->iter_seq ? it->iter_seq->ob_base.ob_size - it->iter_index : 0;
    return KvLong_FromSsize_t(n < 0 ? 0 : n);
}

KvObject *tupleIterReduce(KvObject *op, KvObject *) noexcept {
    KvTupleIterObject *it = asIter(op);
    // The lookup comes before iter_seq is read, since it may run code that advances or exhausts
    // this very iterator.
    KvObject *iter = builtinNamed("iter");
    if (!iter) return nullptr;
    // Yields iter, its one argument and the index that tupleIterSetState restores. An exhausted
    // iterator is rebuilt over an empty tuple instead.
    if (it->iter_seq) return Kv_BuildValue("N(O)n", iter, it->iter_seq, it->iter_index);
    return Kv_BuildValue("N(())", iter);
}

KvObject *tupleIterSetState(KvObject *op, KvObject *state) noexcept {
    Kv_ssize_t index = KvLong_AsSsize_t(state);
    if (index == -1 && KvErr_Occurred()) return nullptr;
    KvTupleIterObject *it = asIter(op);
    // An exhausted iterator stays exhausted; the state is ignored. Otherwise the index is clamped
    // to 0 through the size: for 3 items, -5 gives 0 and 9 gives 3, which is the end.
    if (it->iter_seq) {
        if (index < 0) index = 0;
        else if (index > it->iter_seq->ob_base.ob_size) index = it->iter_seq->ob_base.ob_size;
        it->iter_index = index;
    }
    Kv_RETURN_NONE;
}

KvMethodEntry tupleIterMethods[] = {
    {"__length_hint__", KV_CFUNC(tupleIterLengthHint), METH_ZEROARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", KV_CFUNC(tupleIterReduce), METH_ZEROARGS, "Return state information for pickling."},
    {"__setstate__", KV_CFUNC(tupleIterSetState), METH_ONEARG, "Set state information for unpickling."},
    {nullptr, nullptr, 0, nullptr},
};

/// Static storage of the empty tuple, with the (never used) collector link in front so
/// that tracking tests read a zero link.
struct alignas(16) EmptyTupleBlock {
    KvGCLink link;
    KvTupleObject tuple;
};

}  // namespace
}  // namespace kv

// Set up statically with its hash already filled in, so the empty tuple needs no allocation.
static kv::EmptyTupleBlock emptyTupleBlock = {
    {0, 0},
    {{{{KV_STATIC_REFWORD}, &KvTuple_Type}, 0}, kv::kEmptyTupleHash, {nullptr}},
};

extern "C" {

KvObject *const _Kv_EmptyTuple = reinterpret_cast<KvObject *>(&emptyTupleBlock.tuple);

// tp_basicsize stops where the items begin, and tp_itemsize adds one pointer for each item. There
// is no tp_clear, as a tuple's items stay fixed, so a cycle through a tuple has to be broken at
// another object in it.
KvTypeObject KvTuple_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "tuple",
    .tp_basicsize = static_cast<Kv_ssize_t>(offsetof(KvTupleObject, ob_elems)),
    .tp_itemsize = static_cast<Kv_ssize_t>(sizeof(KvObject *)),
    .tp_dealloc = kv::tupleDealloc,
    .tp_repr = kv::tupleRepr,
    .tp_as_seq = &kv::tupleAsSequence,
    .tp_as_map = &kv::tupleAsMapping,
    .tp_hash = kv::tupleHash,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_TUPLE_SUBCLASS | _Kv_TPFLAGS_MATCH_SELF | Kv_TPFLAGS_HAVE_GC |
                Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_SEQUENCE,
    .tp_doc = "tuple(iterable=(), /)\n--\n\nBuilt-in immutable sequence.\n\n"
              "If no argument is given, the constructor returns an empty tuple.\n"
              "If iterable is specified the tuple is initialized from iterable's items.\n\n"
              "If the argument is a tuple, the return value is the same object.",
    .tp_traverse = kv::tupleTraverse,
    .tp_richcompare = kv::tupleRichCompare,
    .tp_iter = kv::tupleIter,
    .tp_methods = kv::tupleMethods,
    .tp_new = kv::tupleNew,
    .tp_free = KvObject_GC_Del,
    .tp_version_tag = 4,
    .tp_vectorcall = kv::tupleVectorcall,
    .tp_virtual_iter = _KvTuple_VirtualIter,
};

KvTypeObject KvTupleIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "tuple_iterator",
    .tp_basicsize = static_cast<Kv_ssize_t>(sizeof(KvTupleIterObject)),
    .tp_dealloc = kv::tupleIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::tupleIterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::tupleIterNext,
    .tp_methods = kv::tupleIterMethods,
};

KvObject *_KvTuple_AllocRaw(Kv_ssize_t n) noexcept { return kv::allocRaw(n); }

// Gives the caller a tuple with null slots to fill. Zeroing comes before tracking because the
// collector may traverse the tuple while it is still being filled.
KvObject *KvTuple_New(Kv_ssize_t n) noexcept {
    if (n == 0) return kv::emptyTuple();
    KvObject *t = kv::allocRaw(n);
    if (!t) return nullptr;
    std::memset(kv::asTuple(t)->ob_elems, 0, static_cast<size_t>(n) * sizeof(KvObject *));
    KvObject_GC_Track(t);
    return t;
}

Kv_ssize_t KvTuple_Size(KvObject *t) noexcept {
    if (!t || !KvTuple_Check(t)) {
        KvErr_BadInternalCall();
        return -1;
    }
    return KV_SIZE(t);
}

// Returns a borrowed reference that lasts as long as the tuple keeps the item. Negative indexes
// are out of range here, not counted from the end.
KvObject *KvTuple_GetItem(KvObject *t, Kv_ssize_t i) noexcept {
    if (!t || !KvTuple_Check(t)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (static_cast<size_t>(i) >= static_cast<size_t>(KV_SIZE(t))) {
        KvErr_SetString(KvExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    return kv::asTuple(t)->ob_elems[i];
}

// Takes over v in each outcome, also when it fails, so the caller must not release it afterwards.
// The tuple must have a single reference, since other holders rely on its contents staying the
// same.
int KvTuple_SetItem(KvObject *t, Kv_ssize_t i, KvObject *v) noexcept {
    if (!t || !KvTuple_Check(t) || t->ob_refcount != 1) {
        Kv_XDECREF(v);
        KvErr_BadInternalCall();
        return -1;
    }
    if (static_cast<size_t>(i) >= static_cast<size_t>(KV_SIZE(t))) {
        Kv_XDECREF(v);
        KvErr_SetString(KvExc_IndexError, "tuple assignment index out of range");
        return -1;
    }
    // The new item is in place before the old one is released, because that release can run code
    // that looks at the tuple.
    KvObject *old = kv::asTuple(t)->ob_elems[i];
    kv::asTuple(t)->ob_elems[i] = v;
    Kv_XDECREF(old);
    return 0;
}

// Bounds are clamped and not counted from the end: with 5 items, lo = -2 means 0 and hi = 9 means
// 5. A reversed range gives the empty tuple.
KvObject *KvTuple_GetSlice(KvObject *t, Kv_ssize_t lo, Kv_ssize_t hi) noexcept {
    if (!t || !KvTuple_Check(t)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    Kv_ssize_t size = KV_SIZE(t);
    if (lo < 0) lo = 0;
    if (hi > size) hi = size;
    if (hi < lo) hi = lo;
    if (lo == 0 && hi == size && KvTuple_CheckExact(t)) return Kv_NEWREF(t);
    return kv::fromArrayCopy(kv::asTuple(t)->ob_elems + lo, hi - lo);
}

// The arguments stay the caller's, as the tuple adds its own references. There must be n of them
// and none may be null.
KvObject *KvTuple_Pack(Kv_ssize_t n, ...) noexcept {
    if (n == 0) return kv::emptyTuple();
    KvObject *t = kv::allocRaw(n);
    if (!t) return nullptr;
    va_list va;
    va_start(va, n);
    KvObject **dst = kv::asTuple(t)->ob_elems;
    for (Kv_ssize_t i = 0; i < n; i++) dst[i] = Kv_NEWREF(va_arg(va, KvObject *));
    va_end(va);
    if (kv::anyGCItem(dst, n)) KvObject_GC_Track(t);
    return t;
}

KvObject *KvTuple_FromArray(KvObject *const *items, Kv_ssize_t n) noexcept {
    if (n < 0 || (!items && n > 0)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return kv::fromArrayCopy(items, n);
}

KvObject *_KvTuple_FromPair(KvObject *a, KvObject *b) noexcept {
    return _KvTuple_FromPairSteal(Kv_NEWREF(a), Kv_NEWREF(b));
}

// Consumes both references, even when the allocation fails, which lets _KvTuple_FromPair pass on
// new ones without cleaning up.
KvObject *_KvTuple_FromPairSteal(KvObject *a, KvObject *b) noexcept {
    KvObject *t = kv::allocRaw(2);
    if (!t) {
        Kv_DECREF(a);
        Kv_DECREF(b);
        return nullptr;
    }
    kv::asTuple(t)->ob_elems[0] = a;
    kv::asTuple(t)->ob_elems[1] = b;
    if (kv::anyGCItem(kv::asTuple(t)->ob_elems, 2)) KvObject_GC_Track(t);
    return t;
}

// The references move by plain copying of the pointers, so no counts change on success. On failure
// they are released here, so the caller has given them up either way.
KvObject *_KvTuple_FromArraySteal(KvObject *const *items, Kv_ssize_t n) noexcept {
    if (n == 0) return kv::emptyTuple();
    KvObject *t = kv::allocRaw(n);
    if (!t) {
        for (Kv_ssize_t i = 0; i < n; i++) Kv_DECREF(items[i]);
        return nullptr;
    }
    std::memcpy(kv::asTuple(t)->ob_elems, items, static_cast<size_t>(n) * sizeof(KvObject *));
    KvObject_GC_Track(t);
    return t;
}

// References are taken over only on success; if the allocation fails, refs is untouched and still
// the caller's to release.
KvObject *_KvTuple_FromStackRefStealOnSuccess(const KvTaggedRef *refs, Kv_ssize_t n) noexcept {
    if (n == 0) return kv::emptyTuple();
    KvObject *t = kv::allocRaw(n);
    if (!t) return nullptr;
    KvObject **dst = kv::asTuple(t)->ob_elems;
    for (Kv_ssize_t i = 0; i < n; i++) {
        uintptr_t word = refs[i].bits;
        KvObject *o = reinterpret_cast<KvObject *>(word & ~static_cast<uintptr_t>(1));
        // A set low bit marks an entry that does not own a count, so the tuple needs one of its
        // own. An entry without it hands its count over.
        if (word & 1) Kv_INCREF(o);
        dst[i] = o;
    }
    if (kv::anyGCItem(dst, n)) KvObject_GC_Track(t);
    return t;
}

// Slices by two bounds without building a slice object. The full range returns t itself with a new
// reference.
KvObject *_KvTuple_BinarySlice(KvObject *t, KvObject *start, KvObject *stop) noexcept {
    Kv_ssize_t size = KV_SIZE(t);
    Kv_ssize_t lo, hi;
    if (!kv::binarySliceBounds(start, stop, t, &lo, &hi)) return nullptr;
    if (lo == 0 && hi == size) return Kv_NEWREF(t);
    if (hi <= lo) return kv::emptyTuple();
    return kv::fromArrayCopy(kv::asTuple(t)->ob_elems + lo, hi - lo);
}

KvObject *_KvTuple_Concat(KvObject *a, KvObject *b) noexcept {
    // With one side empty the other can be shared, provided it is an exact tuple; a subclass
    // instance is copied so that the result is a plain tuple.
    if (KV_SIZE(a) == 0 && KvTuple_CheckExact(b)) return Kv_NEWREF(b);
    if (!KvTuple_Check(b)) {
        KvErr_Format(KvExc_TypeError, "can only concatenate tuple (not \"%.200s\") to tuple",
                     KV_TYPE(b)->tp_name);
        return nullptr;
    }
    if (KV_SIZE(b) == 0 && KvTuple_CheckExact(a)) return Kv_NEWREF(a);
    Kv_ssize_t na = KV_SIZE(a), nb = KV_SIZE(b);
    // Reached when both sides are empty and sharing was ruled out above because of a subclass.
    if (na + nb == 0) return kv::emptyTuple();
    KvObject *t = kv::allocRaw(na + nb);
    if (!t) return nullptr;
    KvObject **dst = kv::asTuple(t)->ob_elems;
    for (Kv_ssize_t i = 0; i < na; i++) dst[i] = Kv_NEWREF(kv::asTuple(a)->ob_elems[i]);
    for (Kv_ssize_t i = 0; i < nb; i++) dst[na + i] = Kv_NEWREF(kv::asTuple(b)->ob_elems[i]);
    KvObject_GC_Track(t);
    return t;
}

KvObject *_KvTuple_Repeat(KvObject *t, Kv_ssize_t n) noexcept {
    Kv_ssize_t len = KV_SIZE(t);
    if (len == 0 || n == 1) {
        // A subclass instance repeated once is not shared; it falls through and is copied into a
        // plain tuple.
        if (KvTuple_CheckExact(t)) return Kv_NEWREF(t);
        if (len == 0) return kv::emptyTuple();
    }
    if (n < 1) return kv::emptyTuple();
    // Dividing avoids computing a product that could overflow. Past this check len * n fits.
    if (KV_SSIZE_T_MAX / n < len) {
        KvErr_NoMemory();
        return nullptr;
    }
    Kv_ssize_t total = len * n;
    KvObject *r = kv::allocRaw(total);
    if (!r) return nullptr;
    KvObject **dst = kv::asTuple(r)->ob_elems;
    KvObject **src = kv::asTuple(t)->ob_elems;
    if (len == 1) {
        // The counts for the n copies are added in one step, which is why the slots are then
        // filled without touching them.
        kv::addRefs(src[0], n);
        for (Kv_ssize_t i = 0; i < total; i++) dst[i] = src[0];
    } else {
        for (Kv_ssize_t i = 0; i < len; i++) {
            kv::addRefs(src[i], n);
            dst[i] = src[i];
        }
        Kv_ssize_t done = len;
        // Copies the filled part onto the rest, doubling it each round. For 3 items repeated 5
        // times, done goes 3, 6, 12, 15, with the last chunk cut to 3. The references were already
        // counted above.
        while (done < total) {
            Kv_ssize_t chunk = done <= total - done ? done : total - done;
            std::memcpy(dst + done, dst, static_cast<size_t>(chunk) * sizeof(KvObject *));
            done += chunk;
        }
    }
    KvObject_GC_Track(r);
    return r;
}

// Replaces *pt by a tuple of n items, which may lie at another address, so older pointers to the
// tuple must not be used afterwards. On failure *pt is null and the old tuple has been released.
int _KvTuple_Resize(KvObject **pt, Kv_ssize_t n) noexcept {
    KvObject *t = *pt;
    // Resizing changes the object in place, so it must be an exact tuple with one reference. An
    // empty one is exempt, because it is replaced and not altered.
    if (!t || !KvTuple_CheckExact(t) || n < 0 || (KV_SIZE(t) != 0 && t->ob_refcount != 1)) {
        *pt = nullptr;
        Kv_XDECREF(t);
        KvErr_BadInternalCall();
        return -1;
    }
    Kv_ssize_t old = KV_SIZE(t);
    if (n == old) return 0;
    if (n == 0) {
        Kv_DECREF(t);
        *pt = kv::emptyTuple();
        return 0;
    }
    // The shared empty tuple cannot grow, so a new tuple is made instead.
    if (old == 0) {
        Kv_DECREF(t);
        *pt = KvTuple_New(n);
        return *pt ? 0 : -1;
    }
    if (n > kv::kMaxTupleItems) {
        *pt = nullptr;
        Kv_DECREF(t);
        KvErr_NoMemory();
        return -1;
    }
    // The block may move, and the collector must not keep a link to the old address.
    KvObject_GC_UnTrack(t);
    KvObject **items = kv::asTuple(t)->ob_elems;
    // Shrinking drops the items from n on while their slots still exist. Growing skips this loop.
    for (Kv_ssize_t i = n; i < old; i++) {
        KvObject *o = items[i];
        items[i] = nullptr;
        Kv_XDECREF(o);
    }
    _Kv_ForgetReference(t);
    KvVarSizeObject *nt = _KvObject_GC_Resize(reinterpret_cast<KvVarSizeObject *>(t), n);
    // The old block is still valid when the resize fails. Its tail was released above, so only the
    // first min(n, old) items remain to be dropped.
    if (!nt) {
        *pt = nullptr;
        Kv_ssize_t keep = n < old ? n : old;
        for (Kv_ssize_t i = keep - 1; i >= 0; i--) Kv_XDECREF(items[i]);
        KvObject_GC_Del(t);
        return -1;
    }
    KvObject *r = reinterpret_cast<KvObject *>(nt);
    kv::revive(r);
    // New slots must be null before tracking: growing from 2 to 5 clears slots 2, 3 and 4.
    for (Kv_ssize_t i = old; i < n; i++) kv::asTuple(r)->ob_elems[i] = nullptr;
    *pt = r;
    KvObject_GC_Track(r);
    return 0;
}

// Returns 1 if the free list took the memory, 0 if the caller must free it. The items must be
// released and the tuple untracked beforehand. Subclass instances are refused, as allocRaw hands
// out recycled objects as plain tuples.
int _KvTuple_TryFreeListPush(KvObject *t) noexcept {
    if (!KvTuple_CheckExact(t)) return 0;
    Kv_ssize_t n = KV_SIZE(t);
    if (n < 1 || n > kv::kMaxTupleFreeSize) return 0;
    return kv::freeListPush(&kv::freeLists()->tuples[n - 1], t, kv::kTupleFreeLimit) ? 1 : 0;
}

// Frees the tuple without releasing its items, so their references must already have passed to
// another owner.
void _KvStolenTuple_Free(KvObject *t) noexcept {
    KvObject_GC_UnTrack(t);
    if (!_KvTuple_TryFreeListPush(t)) KV_TYPE(t)->tp_free(t);
}

// For reusing a tuple whose items were replaced in place: the cached hash would be stale, and the
// new items may need the collector.
void _KvTuple_Rearm(KvObject *t) noexcept {
    kv::asTuple(t)->ob_cachedhash = -1;
    if (!KvObject_GC_IsTracked(t)) KvObject_GC_Track(t);
}

// Steps through a tuple without an iterator object: the caller keeps the index and passes it back.
// For 2 items, index 1 returns the second item and 2; index 2 then returns null and 2, which means
// the end.
KvItemIndexPair _KvTuple_VirtualIter(KvObject *t, Kv_ssize_t index) noexcept {
    if (index >= 0 && index < KV_SIZE(t)) return {Kv_NEWREF(kv::asTuple(t)->ob_elems[index]), index + 1};
    return {nullptr, index};
}

}  // extern "C"
