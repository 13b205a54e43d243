// Objects/listobject.cpp: the list object (storage, growth, slots, methods, iterators)
// and the operations that move runs of items (slices, extension, repetition).
// Invariant: 0 <= ob_size <= ob_capacity; items[0..ob_size) are owned references.
// Comparisons, __index__ and destructors run Kavrel code that may change the list, so
// every loop that calls out re-reads the size and holds its own reference to the item.

#include "internal/typing.h"
#include "internal/list.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/dict.h"
#include "internal/freelist.h"
#include "internal/ref.h"
#include "internal/slice.h"
#include "internal/eval_services.h"
#include "internal/state.h"

namespace kv {
namespace {

// Implements a growable array of object pointers and the type tables that expose it. Size changes
// mostly go through listResize, which decides when the array is reallocated; contiguous slice
// assignment and deletion meet in replaceRange, and extension picks a filler by the source's exact
// type. New result lists are reserved with size 0, filled, and only then given their size, so a
// half-filled list is never visible through its size. Code that removes items first brings the
// list to its final state and then drops the references, because a destructor can reach the list
// again. Dead lists and forward iterators are offered to pools of the current interpreter before
// their memory is given back.
constexpr Kv_ssize_t kListFreeListMax = 80;
// Applies to forward iterators only; reverse iterators are allocated and freed without a pool.
constexpr Kv_ssize_t kListIterFreeListMax = 10;
// The value is 2^60 - 1. At 8 bytes a pointer that makes 2^63 - 8 bytes, which still fits a signed
// 64-bit size, while one more item would not.
constexpr Kv_ssize_t kMaxListItems = 0x0FFFFFFFFFFFFFFF;  // item arrays stay addressable in bytes

// The pools belong to the current interpreter state, so the pointer is looked up at each use and
// not kept.
KvFreeLists *freeLists() noexcept { return &_KvInterpreterState_GET()->freelists; }

inline Kv_ssize_t listSize(KvObject *op) noexcept { return KV_SIZE(op); }
inline KvObject **items(KvObject *op) noexcept { return asList(op)->ob_elems; }

// Adds n references at once, saturating at immortality: a count that would reach 2^31
// becomes the immortal value, and immortal counts are left alone.
void addReferences(KvObject *op, Kv_ssize_t n) noexcept {
    // The count is 32 bits wide, and a set top bit, seen here as a negative signed value, marks an
    // immortal object.
    uint32_t c = op->ob_refcount;
    if (static_cast<int32_t>(c) < 0) return;
    // The sum is formed in 64 bits so that it can't wrap before the test. With c = 0x7FFFFFF0 and
    // n = 0x20 it is 0x80000010, which passes the limit and makes the object immortal.
    uint64_t sum = static_cast<uint64_t>(c) + static_cast<uint64_t>(n);
    op->ob_refcount = sum >= 0x80000000ull ? KV_IMMORTAL_REFCNT : static_cast<uint32_t>(sum);
}

// Fills dst[size..total) by doubling copies of dst[0..size).
void fillByDoubling(KvObject **dst, Kv_ssize_t size, Kv_ssize_t total) noexcept {
    // Needs size >= 1, since with size 0 each chunk would be 0 and the loop would not end. With
    // size 3 and total 10 the copies are 3 items (done 6) and then 4 (done 10). Each copy starts
    // at a multiple of size, so the pattern continues correctly even when the last chunk is cut
    // short.
    Kv_ssize_t done = size;
    while (done < total) {
        // Comparing with total - done avoids computing done * 2, which could overflow. A chunk is
        // never longer than done, so source and destination don't overlap and memcpy is allowed.
        Kv_ssize_t chunk = done <= total - done ? done : total - done;
        std::memcpy(dst + done, dst, static_cast<size_t>(chunk) * sizeof(KvObject *));
        done += chunk;
    }
}

// Returns null so that callers can set the error and leave in one statement.
KvObject *indexError() noexcept {
    KvErr_SetString(KvExc_IndexError, "list index out of range");
    return nullptr;
}

int assignIndexError() noexcept {
    KvErr_SetString(KvExc_IndexError, "list assignment index out of range");
    return -1;
}

// For a list without an array: room for n items rounded up to an even count.
int reserveExact(KvListObject *list, Kv_ssize_t n) noexcept {
    // 5 becomes 6 and 6 stays 6. The limit is checked after rounding, on the count that is really
    // allocated.
    n = (n + 1) & ~static_cast<Kv_ssize_t>(1);
    if (n > kMaxListItems) {
        KvErr_NoMemory();
        return -1;
    }
    auto **a = static_cast<KvObject **>(KvMem_Malloc(static_cast<size_t>(n) * sizeof(KvObject *)));
    if (!a) {
        KvErr_NoMemory();
        return -1;
    }
    // The size is left alone, so the caller decides whether the new slots count as items yet. An
    // existing array would be lost here, hence the need for a list without one.
    list->ob_elems = a;
    list->ob_capacity = n;
    return 0;
}

// Stores v at i, or deletes the item when v is null. The index is not wrapped: callers that accept
// negative indices add the size first. A new reference to v is taken, so the caller keeps its own.
int storeOrDeleteAt(KvObject *op, Kv_ssize_t i, KvObject *v) noexcept {
    KvListObject *list = asList(op);
    // The cast turns a negative index into a huge unsigned number, so one comparison rejects both
    // ends of the range.
    if (static_cast<size_t>(i) >= static_cast<size_t>(listSize(op))) return assignIndexError();
    KvObject *old = list->ob_elems[i];
    if (v) {
        // The new item is in place before the old one is released, because that release can run a
        // destructor that reads this slot.
        list->ob_elems[i] = Kv_NEWREF(v);
        Kv_XDECREF(old);
        return 0;
    }
    // Deleting index 1 of 4 items moves the 2 items behind it down by one. The old reference is
    // kept in a local and dropped only after the size is right.
    Kv_ssize_t n = listSize(op);
    std::memmove(list->ob_elems + i, list->ob_elems + i + 1,
                 static_cast<size_t>(n - i - 1) * sizeof(KvObject *));
    (void)listResize(list, n - 1);  // shrinking cannot fail
    Kv_XDECREF(old);
    return 0;
}

// ---- slots ------------------------------------------------------------------------

void listDealloc(KvObject *op) noexcept {
    KvListObject *list = asList(op);
    // The check is needed because KvList_New drops a list it has not tracked yet when its array
    // can't be allocated.
    if (KvObject_GC_IsTracked(op)) KvObject_GC_UnTrack(op);
    if (list->ob_elems) {
        // Slots can be null, since KvList_New(n) hands out a list with empty slots, so the
        // null-tolerant release is used.
        for (Kv_ssize_t i = KV_SIZE(op) - 1; i >= 0; --i) Kv_XDECREF(list->ob_elems[i]);
        KvMem_Free(list->ob_elems);
        list->ob_elems = nullptr;
    }
    // Only exact lists go to the pool, because KvList_New reuses its entries as plain lists. The
    // array is already freed, so a pooled entry is just the object header, and it is freed
    // normally when the push is refused.
    if (KV_IS_TYPE(op, &KvList_Type) && freeListPush(&freeLists()->lists, op, kListFreeListMax)) return;
    KvObject_GC_Del(op);
}

int listTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    for (Kv_ssize_t i = KV_SIZE(op) - 1; i >= 0; --i) Kv_VISIT(items(op)[i]);
    return 0;
}

// Called by the garbage collector to break reference cycles. Dropping the items is enough, as they
// are the references that listTraverse reports.
int listClear(KvObject *op) noexcept {
    listDropItems(asList(op));
    return 0;
}

KvObject *listRepr(KvObject *op) noexcept {
    if (KV_SIZE(op) == 0) return KvUnicode_FromString("[]");
    // A positive result means this list is already being printed further up the call chain, so a
    // list that contains itself prints as [...] instead of recursing without end. After a result
    // of 0, each way out must call Kv_ReprLeave.
    int rc = Kv_ReprEnter(op);
    if (rc != 0) return rc > 0 ? KvUnicode_FromString("[...]") : nullptr;
    // The estimate is the exact length when each item prints as one character: three items as "[1,
    // 2, 3]" take 9 characters.
    KvUnicodeWriter *w = KvUnicodeWriter_Create(3 * KV_SIZE(op));
    if (!w) {
        Kv_ReprLeave(op);
        return nullptr;
    }
    if (KvUnicodeWriter_WriteChar(w, '[') < 0) goto error;
    for (Kv_ssize_t i = 0; i < KV_SIZE(op); ++i) {
        if (i > 0 && KvUnicodeWriter_WriteASCII(w, ", ", 2) < 0) goto error;
        // An item's repr can run code that removes it from the list, so it is held for the
        // duration of the call.
        KvObject *item = Kv_XNEWREF(items(op)[i]);
        int wrc = KvUnicodeWriter_WriteRepr(w, item);
        Kv_XDECREF(item);
        if (wrc < 0) goto error;
    }
    if (KvUnicodeWriter_WriteChar(w, ']') < 0) goto error;
    Kv_ReprLeave(op);
    return KvUnicodeWriter_Finish(w);
error:
    KvUnicodeWriter_Discard(w);
    Kv_ReprLeave(op);
    return nullptr;
}

Kv_ssize_t listLength(KvObject *op) noexcept { return KV_SIZE(op); }

// A negative index is an error here; the wrapping of negative indices happens in listSubscript.
// Returns a new reference.
KvObject *listItem(KvObject *op, Kv_ssize_t i) noexcept {
    if (static_cast<size_t>(i) >= static_cast<size_t>(KV_SIZE(op))) return indexError();
    return Kv_NEWREF(items(op)[i]);
}

// Returns 1 when found, 0 when not and -1 when a comparison failed. The comparison's nonzero
// result is passed on unchanged, which covers both the match and the error.
int listContains(KvObject *op, KvObject *value) noexcept {
    for (Kv_ssize_t i = 0; i < KV_SIZE(op); ++i) {
        KvObject *item = Kv_NEWREF(items(op)[i]);
        int cmp = KvObject_RichCompareBool(item, value, KvCmp_EQUAL);
        Kv_DECREF(item);
        if (cmp != 0) return cmp;
    }
    return 0;
}

// Objects with an index slot are tried before slices, so integers and integer-like objects take
// the short path.
KvObject *listSubscript(KvObject *op, KvObject *key) noexcept {
    KvNumberSuite *nb = KV_TYPE(key)->tp_as_num;
    if (nb && nb->nb_index) {
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        // -1 is also a valid index, so only a pending exception tells a failed conversion from it.
        if (i == -1 && KvErr_Occurred()) return nullptr;
        // The size is read after the conversion, which may have run code that changed the list.
        // With 5 items, -2 becomes 3, while -7 becomes -2 and is rejected by the range check in
        // listItem.
        if (i < 0) i += KV_SIZE(op);
        return listItem(op, i);
    }
    if (KvSlice_Check(key)) return _KvList_SliceSubscript(op, key);
    KvErr_Format(KvExc_TypeError, "list indices must be integers or slices, not %.200s", KV_TYPE(key)->tp_name);
    return nullptr;
}

int listAssItem(KvObject *op, Kv_ssize_t i, KvObject *v) noexcept { return storeOrDeleteAt(op, i, v); }

// Replaces items [low, high) with those of v, or deletes them when v is null. The bounds are
// clamped to the list, and v must not be op itself: growing op may move the very array that is
// being read, so callers pass a copy in that case.
int replaceRange(KvObject *op, Kv_ssize_t low, Kv_ssize_t high, KvObject *v) noexcept;
// Makes the list hold n copies of its content; n <= 0 empties it.
int repeatInPlace(KvObject *op, Kv_ssize_t n) noexcept;

// Deletes an extended slice (step != 1) by closing each gap with one block move.
int deleteExtendedSlice(KvObject *op, Kv_ssize_t start, Kv_ssize_t step, Kv_ssize_t length) noexcept {
    KvListObject *list = asList(op);
    if (length < 1) return 0;
    // A negative step is turned into the same positions in rising order, as the block moves below
    // work from low to high. Start 9, step -3, length 4 names 9, 6, 3, 0 and becomes start 0, step
    // 3.
    if (step < 0) {
        Kv_ssize_t lowest = start + step * (length - 1);
        step = -step;
        start = lowest;
    }
    // 2^60 pointers of 8 bytes would be 2^63 bytes, beyond a signed size.
    if (length >= (Kv_ssize_t{1} << 60)) {
        KvErr_NoMemory();
        return -1;
    }
    // The removed references are parked here and released after the list has its final size. The
    // array is allocated before anything moves, so a failure leaves the list untouched.
    auto **held = static_cast<KvObject **>(KvMem_Malloc(static_cast<size_t>(length) * sizeof(KvObject *)));
    if (!held) {
        KvErr_NoMemory();
        return -1;
    }
    // The positions are all below the size, so only the next position (never one past the
    // last, which a huge step would overflow) is formed.
    Kv_ssize_t size = KV_SIZE(op);
    // After i deletions the kept run behind position cur moves down by i + 1 places. For ten items
    // with step 3 from 0, the removed positions are 0, 3, 6 and 9; the runs 1-2, 4-5 and 7-8 land
    // at 0, 2 and 4, and the last run is empty, leaving 6 items.
    Kv_ssize_t cur = start;
    for (Kv_ssize_t i = 0; i < length; ++i) {
        held[i] = list->ob_elems[cur];
        Kv_ssize_t end = i + 1 == length ? size : cur + step;  // the kept run lies between
        std::memmove(list->ob_elems + cur - i, list->ob_elems + cur + 1,
                     static_cast<size_t>(end - cur - 1) * sizeof(KvObject *));
        cur = end;
    }
    // The size must be lowered first, since listShrinkToFit takes the current size as its goal.
    KV_SET_SIZE(op, size - length);
    int rc = listShrinkToFit(list);
    for (Kv_ssize_t i = 0; i < length; ++i) Kv_XDECREF(held[i]);
    KvMem_Free(held);
    return rc;
}

// A null value means deletion, for an index as well as for a slice.
int listAssSubscript(KvObject *op, KvObject *key, KvObject *value) noexcept {
    KvNumberSuite *nb = KV_TYPE(key)->tp_as_num;
    if (nb && nb->nb_index) {
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return -1;
        // The size is read after the conversion for the same reason as in listSubscript.
        if (i < 0) i += KV_SIZE(op);
        return storeOrDeleteAt(op, i, value);
    }
    if (!KvSlice_Check(key)) {
        KvErr_Format(KvExc_TypeError, "list indices must be integers or slices, not %.200s", KV_TYPE(key)->tp_name);
        return -1;
    }
    Kv_ssize_t start, stop, step;
    // Unpacking may call __index__ on the bounds and so change the list. The bounds are therefore
    // fitted to the size in a later step, once that code has run.
    if (KvSlice_Unpack(key, &start, &stop, &step) < 0) return -1;
    if (!value) {
        Kv_ssize_t length = KvSlice_AdjustIndices(KV_SIZE(op), &start, &stop, step);
        // A plain slice whose stop lies before its start deletes nothing, as replaceRange raises
        // high to low.
        if (step == 1) return replaceRange(op, start, stop, nullptr);
        return deleteExtendedSlice(op, start, step, length);
    }
    if (step == 1 && value != op && (KvList_CheckExact(value) || KvTuple_CheckExact(value))) {
        // Taking the items of an exact list or tuple runs no code, so the bounds can be fixed
        // first; the range replacement takes the items itself.
        KvSlice_AdjustIndices(KV_SIZE(op), &start, &stop, step);
        return replaceRange(op, start, stop, value);
    }
    // Assigning a list to a slice of itself needs a copy, since reading and writing would
    // otherwise share one array. Other iterables are collected into a list or tuple, which may run
    // code.
    Ref source(value == op ? _KvList_CopyRange(op, 0, KV_SIZE(op))
                           : KvSequence_Fast(value, "must assign iterable to extended slice"));
    if (!source) return -1;
    // Done after the source has been collected, because the iteration may have resized the list
    // and older bounds could then lie outside it.
    Kv_ssize_t length = KvSlice_AdjustIndices(KV_SIZE(op), &start, &stop, step);
    if (step == 1) return replaceRange(op, start, stop, source.get());
    Kv_ssize_t n = KV_SIZE(source.get());
    // With step 1 the list can grow or shrink, but here each position takes exactly one item. For
    // ten items, [::3] covers 4 positions and needs a sequence of 4.
    if (n != length) {
        KvErr_Format(KvExc_ValueError, "attempt to assign sequence of size %zd to extended slice of size %zd",
                     n, length);
        return -1;
    }
    if (length == 0) return 0;
    if (length >= (Kv_ssize_t{1} << 60)) {
        KvErr_NoMemory();
        return -1;
    }
    auto **held = static_cast<KvObject **>(KvMem_Malloc(static_cast<size_t>(length) * sizeof(KvObject *)));
    if (!held) {
        KvErr_NoMemory();
        return -1;
    }
    KvObject **src = KvList_CheckExact(source.get()) ? items(source.get()) : KvTuple_ITEMS(source.get());
    KvListObject *list = asList(op);
    // The position is computed from i each time, so no index past the last one is formed. Old
    // items are parked while the new ones go in, and no destructor runs until the whole assignment
    // is complete.
    for (Kv_ssize_t i = 0; i < length; ++i) {
        Kv_ssize_t cur = start + i * step;
        held[i] = list->ob_elems[cur];
        list->ob_elems[cur] = Kv_NEWREF(src[i]);
    }
    for (Kv_ssize_t i = 0; i < length; ++i) Kv_XDECREF(held[i]);
    KvMem_Free(held);
    return 0;
}

KvObject *listRepeat(KvObject *op, Kv_ssize_t n) noexcept {
    Kv_ssize_t size = KV_SIZE(op);
    if (size == 0 || n < 1) return KvList_New(0);
    // Tests n * size > KV_SSIZE_T_MAX by division, because the product itself could overflow. n is
    // at least 1 at this point.
    if (KV_SSIZE_T_MAX / n < size) return KvErr_NoMemory();
    Kv_ssize_t total = n * size;
    // The result keeps size 0 until its slots are filled, so nothing that walks it by its size can
    // read uninitialised pointers.
    KvObject *res = _KvList_NewReserved(total);
    if (!res) return nullptr;
    KvObject **dst = items(res);
    if (size == 1) {
        KvObject *item = items(op)[0];
        // One addition for all n copies replaces n separate increments. The source list keeps its
        // own reference, so the result needs the full n.
        addReferences(item, n);
        for (Kv_ssize_t i = 0; i < total; ++i) dst[i] = item;
    } else {
        // The first run is copied by hand and each item is counted for all of its n places, after
        // which the remaining runs are plain pointer copies.
        for (Kv_ssize_t i = 0; i < size; ++i) {
            dst[i] = items(op)[i];
            addReferences(dst[i], n);
        }
        fillByDoubling(dst, size, total);
    }
    KV_SET_SIZE(res, total);
    return res;
}

// Accepts whatever can be iterated, unlike _KvList_Concat, which insists on a list. The list
// itself is returned with a new reference, as the result of an in-place operator is assigned back.
KvObject *listInplaceConcat(KvObject *op, KvObject *other) noexcept {
    if (_KvList_ExtendFromIterable(op, other) < 0) return nullptr;
    return Kv_NEWREF(op);
}

KvObject *listInplaceRepeat(KvObject *op, Kv_ssize_t n) noexcept {
    if (repeatInPlace(op, n) < 0) return nullptr;
    return Kv_NEWREF(op);
}

KvObject *listRichCompare(KvObject *v, KvObject *w, int op) noexcept {
    // Returning NotImplemented and not an error lets the other operand try the comparison.
    if (!KvList_Check(v) || !KvList_Check(w)) Kv_RETURN_NOTIMPLEMENTED;
    // Lists of different length can't be equal, so this is answered without calling any item's
    // comparison.
    if ((op == KvCmp_EQUAL || op == KvCmp_NOT_EQUAL) && KV_SIZE(v) != KV_SIZE(w)) {
        return Kv_NEWREF(op == KvCmp_EQUAL ? Kv_False : Kv_True);
    }
    Kv_ssize_t i = 0;
    // Finds the first pair that differs. Both sizes are re-read on each turn, since an item's
    // comparison may shorten either list.
    for (; i < KV_SIZE(v) && i < KV_SIZE(w); ++i) {
        KvObject *vi = items(v)[i];
        KvObject *wi = items(w)[i];
        // Identical objects count as equal without being asked, so a NaN compares equal to itself
        // inside a list.
        if (vi == wi) continue;
        Kv_INCREF(vi);
        Kv_INCREF(wi);
        int k = KvObject_RichCompareBool(vi, wi, KvCmp_EQUAL);
        if (k < 0) {
            Kv_DECREF(vi);
            Kv_DECREF(wi);
            return nullptr;
        }
        // The first unequal pair decides the result. For an ordering operator the pair is compared
        // again with that operator, and its result is returned as it is, whether or not it is a
        // bool.
        if (k == 0) {
            KvObject *res;
            if (op == KvCmp_EQUAL) res = Kv_NEWREF(Kv_False);
            else if (op == KvCmp_NOT_EQUAL) res = Kv_NEWREF(Kv_True);
            else res = KvObject_RichCompare(vi, wi, op);
            Kv_DECREF(vi);
            Kv_DECREF(wi);
            return res;
        }
        Kv_DECREF(vi);
        Kv_DECREF(wi);
    }
    // No differing pair was found, so length decides: [1, 2] < [1, 2, 3] gives 2 < 3, which is
    // true. The sizes are read afresh because the comparisons may have changed them.
    Kv_ssize_t a = KV_SIZE(v), b = KV_SIZE(w);
    bool r = false;
    switch (op) {
        case KvCmp_LESS: r = a < b; break;
        case KvCmp_LESS_EQUAL: r = a <= b; break;
        case KvCmp_EQUAL: r = a == b; break;
        case KvCmp_NOT_EQUAL: r = a != b; break;
        case KvCmp_GREATER: r = a > b; break;
        case KvCmp_GREATER_EQUAL: r = a >= b; break;
    }
    return Kv_NEWREF(r ? Kv_True : Kv_False);
}

int listInit(KvObject *op, KvObject *args, KvObject *kwds) noexcept {
    KvTypeObject *tp = KV_TYPE(op);
    // Keywords are refused for list itself and for subclasses that keep its constructor. A
    // subclass with its own __new__ may take keywords, and they are ignored here.
    if ((tp == &KvList_Type || tp->tp_new == KvList_Type.tp_new) && kwds && !_KvArg_NoKeywords("list", kwds)) {
        return -1;
    }
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    if (!_KvArg_CheckPositional("list", nargs, 0, 1)) return -1;
    // __init__ can be called again on a filled list, and its old content must go first. As a
    // result, passing the list to its own __init__ leaves it empty.
    if (asList(op)->ob_elems) listDropItems(asList(op));
    if (nargs == 1) return _KvList_ExtendFromIterable(op, KvTuple_GET_ITEM(args, 0));
    return 0;
}

// Creates and fills a list in one call, without the argument tuple that listInit works from. A
// failed extension releases the partly filled list.
KvObject *listVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("list", kwnames)) return nullptr;
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (!_KvArg_CheckPositional("list", nargs, 0, 1)) return nullptr;
    auto *tp = reinterpret_cast<KvTypeObject *>(type);
    // Subclasses go through the generic allocator, since KvList_New makes exact lists only.
    KvObject *list = tp == &KvList_Type ? KvList_New(0) : KvType_GenericAlloc(tp, 0);
    if (!list) return nullptr;
    if (nargs == 1 && _KvList_ExtendFromIterable(list, args[0]) < 0) {
        Kv_DECREF(list);
        return nullptr;
    }
    return list;
}

KvObject *listIter(KvObject *op) noexcept {
    if (!KvList_Check(op)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    // A pooled iterator is a dead object, so _Kv_NewReference has to bring it back to life before
    // use. Its fields are set before it is tracked, as the collector will follow iter_seq from
    // then on.
    auto *it = static_cast<KvListIterObject *>(freeListPop(&freeLists()->list_iters));
    if (it) {
        _Kv_NewReference(reinterpret_cast<KvObject *>(it));
    } else {
        it = reinterpret_cast<KvListIterObject *>(_KvObject_GC_New(&KvListIter_Type));
        if (!it) return nullptr;
    }
    it->iter_index = 0;
    it->iter_seq = reinterpret_cast<KvListObject *>(Kv_NEWREF(op));
    KvObject_GC_Track(it);
    return reinterpret_cast<KvObject *>(it);
}

// ---- methods ----------------------------------------------------------------------

// The index argument of insert and pop.
bool indexArgument(KvObject *arg, Kv_ssize_t *out) noexcept {
    // The conversion may run __index__, so callers must read the list's size after this call. The
    // temporary integer is released before the result is checked.
    KvObject *iobj = _KvNumber_Index(arg);
    if (!iobj) return false;
    Kv_ssize_t v = KvLong_AsSsize_t(iobj);
    Kv_DECREF(iobj);
    if (v == -1 && KvErr_Occurred()) return false;
    *out = v;
    return true;
}

KvObject *listGetItemMethod(KvObject *self, KvObject *key) noexcept { return listSubscript(self, key); }

KvObject *listReversed(KvObject *self, KvObject *) noexcept {
    auto *it = reinterpret_cast<KvListIterObject *>(_KvObject_GC_New(&KvListRevIter_Type));
    if (!it) return nullptr;
    // An empty list gives index -1, which listIterStep treats as finished from the start.
    it->iter_index = KV_SIZE(self) - 1;
    it->iter_seq = reinterpret_cast<KvListObject *>(Kv_NEWREF(self));
    KvObject_GC_Track(it);
    return reinterpret_cast<KvObject *>(it);
}

KvObject *listSizeof(KvObject *self, KvObject *) noexcept {
    // Counts the whole array, spare slots included, and not just the items in use.
    Kv_ssize_t cap = asList(self)->ob_capacity;
    if (cap < 0) cap = 0;  // mid-sort
    return KvLong_FromSsize_t(KV_TYPE(self)->tp_basicsize + cap * static_cast<Kv_ssize_t>(sizeof(KvObject *)));
}

KvObject *listClearMethod(KvObject *self, KvObject *) noexcept {
    listDropItems(asList(self));
    Kv_RETURN_NONE;
}

KvObject *listCopy(KvObject *self, KvObject *) noexcept { return _KvList_CopyRange(self, 0, KV_SIZE(self)); }

// Spare capacity is used directly. Otherwise the call receives a new reference that it consumes
// even when it fails, so there is nothing to undo here.
KvObject *listAppendMethod(KvObject *self, KvObject *v) noexcept {
    KvListObject *list = asList(self);
    if (KV_SIZE(self) < list->ob_capacity) {
        list->ob_elems[KV_SIZE(self)] = Kv_NEWREF(v);
        KV_SET_SIZE(self, KV_SIZE(self) + 1);
    } else if (_KvList_AppendTakeRefListResize(self, Kv_NEWREF(v)) < 0) {
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *listInsertMethod(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("insert", nargs, 2, 2)) return nullptr;
    Kv_ssize_t where;
    // The index is converted before _KvList_InsertAt reads the size, because __index__ may change
    // the list.
    if (!indexArgument(args[0], &where)) return nullptr;
    if (_KvList_InsertAt(self, where, args[1]) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *listExtendMethod(KvObject *self, KvObject *iterable) noexcept { return _KvList_Extend(self, iterable); }

KvObject *listPop(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("pop", nargs, 0, 1)) return nullptr;
    Kv_ssize_t i = -1;
    if (nargs == 1 && !indexArgument(args[0], &i)) return nullptr;
    KvListObject *list = asList(self);
    // Read only after the index was converted; an older size could let a stale position through.
    Kv_ssize_t size = KV_SIZE(self);
    if (size == 0) {
        KvErr_SetString(KvExc_IndexError, "pop from empty list");
        return nullptr;
    }
    if (i < 0) i += size;
    if (static_cast<size_t>(i) >= static_cast<size_t>(size)) {
        KvErr_SetString(KvExc_IndexError, "pop index out of range");
        return nullptr;
    }
    // The list's reference passes to the caller, so no count changes on the common path below.
    KvObject *item = list->ob_elems[i];
    // Popping the last remaining item also frees the array, through listDropItems.
    if (size == 1) {
        Kv_INCREF(item);  // the drop below releases the list's own reference
        listDropItems(list);
        return item;
    }
    std::memmove(list->ob_elems + i, list->ob_elems + i + 1, static_cast<size_t>(size - i - 1) * sizeof(KvObject *));
    (void)listResize(list, size - 1);  // shrinking cannot fail
    return item;
}

KvObject *listRemove(KvObject *self, KvObject *value) noexcept {
    for (Kv_ssize_t i = 0; i < KV_SIZE(self); ++i) {
        KvObject *item = Kv_NEWREF(items(self)[i]);
        int cmp = KvObject_RichCompareBool(item, value, KvCmp_EQUAL);
        Kv_DECREF(item);
        if (cmp < 0) return nullptr;
        if (cmp > 0) {
            // The comparison may have changed the list. replaceRange clamps the range to the
            // current size, so a list that became shorter can't be indexed past its end.
            if (replaceRange(self, i, i + 1, nullptr) < 0) return nullptr;
            Kv_RETURN_NONE;
        }
    }
    KvErr_SetString(KvExc_ValueError, "list.remove(x): x not in list");
    return nullptr;
}

KvObject *listIndex(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("index", nargs, 1, 3)) return nullptr;
    Kv_ssize_t start = 0, stop = KV_SSIZE_T_MAX;
    if (nargs >= 2 && !_KvEval_SliceIndexNotNone(args[1], &start)) return nullptr;
    if (nargs >= 3 && !_KvEval_SliceIndexNotNone(args[2], &stop)) return nullptr;
    // Negative bounds count from the end and stop at 0. With 5 items, -2 becomes 3 and -9 becomes
    // 0. Both arguments are converted before the size is read here.
    if (start < 0) {
        start += KV_SIZE(self);
        if (start < 0) start = 0;
    }
    if (stop < 0) {
        stop += KV_SIZE(self);
        if (stop < 0) stop = 0;
    }
    // stop may be far above the size, as its default is, so the current size is tested as well.
    for (Kv_ssize_t i = start; i < stop && i < KV_SIZE(self); ++i) {
        KvObject *item = Kv_NEWREF(items(self)[i]);
        int cmp = KvObject_RichCompareBool(item, args[0], KvCmp_EQUAL);
        Kv_DECREF(item);
        if (cmp < 0) return nullptr;
        if (cmp > 0) return KvLong_FromSsize_t(i);
    }
    KvErr_SetString(KvExc_ValueError, "list.index(x): x not in list");
    return nullptr;
}

KvObject *listCount(KvObject *self, KvObject *value) noexcept {
    Kv_ssize_t count = 0;
    for (Kv_ssize_t i = 0; i < KV_SIZE(self); ++i) {
        KvObject *item = items(self)[i];
        // An identical object counts as equal, which saves a reference and a call.
        if (item == value) {
            ++count;
            continue;
        }
        Kv_INCREF(item);
        int cmp = KvObject_RichCompareBool(item, value, KvCmp_EQUAL);
        Kv_DECREF(item);
        if (cmp < 0) return nullptr;
        count += cmp;
    }
    return KvLong_FromSsize_t(count);
}

// hi points one past the last item and is stepped back before the first comparison. Callers skip
// lists with fewer than two items, so the step never goes below the start of the array.
void reverseItems(KvObject **lo, KvObject **hi) noexcept {
    for (--hi; lo < hi; ++lo, --hi) {
        KvObject *t = *lo;
        *lo = *hi;
        *hi = t;
    }
}

KvObject *listReverseMethod(KvObject *self, KvObject *) noexcept {
    if (KV_SIZE(self) > 1) reverseItems(items(self), items(self) + KV_SIZE(self));
    Kv_RETURN_NONE;
}

KvObject *listSortMethod(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"key", "reverse", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "sort", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {nullptr, nullptr};
    // Counts keyword arguments along with positional ones. argv is read for values only when
    // something was passed.
    Kv_ssize_t given = nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0);
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 0, 0, 0, buf);
    if (!argv) return nullptr;
    KvObject *key = nullptr;
    int reverse = 0;
    if (given > 0) {
        // An explicit None means the same as no key.
        if (argv[0] && argv[0] != Kv_None) key = argv[0];
        if (argv[1]) {
            // The truth test can run code and fail, so it is done before the sort touches the
            // list.
            reverse = KvObject_IsTrue(argv[1]);
            if (reverse < 0) return nullptr;
        }
    }
    return _KvList_SortInPlace(self, key, reverse);
}

// The names, flags and doc texts that Kavrel code sees. Functions registered with METH_ZEROARGS
// still have a second parameter, which they ignore.
KvMethodEntry listMethods[] = {
    {"__getitem__", KV_CFUNC(listGetItemMethod), METH_ONEARG | METH_REPLACE,
     "__getitem__($self, index, /)\n--\n\nThe item or slice at index."},
    {"__reversed__", KV_CFUNC(listReversed), METH_ZEROARGS,
     "__reversed__($self, /)\n--\n\nAn iterator from the last item to the first."},
    {"__sizeof__", KV_CFUNC(listSizeof), METH_ZEROARGS,
     "__sizeof__($self, /)\n--\n\nBytes of memory the list occupies."},
    {"clear", KV_CFUNC(listClearMethod), METH_ZEROARGS, "clear($self, /)\n--\n\nEmpty the list."},
    {"copy", KV_CFUNC(listCopy), METH_ZEROARGS, "copy($self, /)\n--\n\nA new list holding the same items."},
    {"append", KV_CFUNC(listAppendMethod), METH_ONEARG,
     "append($self, object, /)\n--\n\nAdd object after the last item."},
    {"insert", KV_CFUNC(listInsertMethod), METH_VECTOR,
     "insert($self, index, object, /)\n--\n\nPut object at position index, moving later items up."},
    {"extend", KV_CFUNC(listExtendMethod), METH_ONEARG,
     "extend($self, iterable, /)\n--\n\nAdd every item of iterable at the end."},
    {"pop", KV_CFUNC(listPop), METH_VECTOR,
     "pop($self, index=-1, /)\n--\n\nTake out the item at index (the last by default) and return it."},
    {"remove", KV_CFUNC(listRemove), METH_ONEARG,
     "remove($self, value, /)\n--\n\nDelete the first item equal to value; ValueError when there is none."},
    {"index", KV_CFUNC(listIndex), METH_VECTOR,
     "index($self, value, start=0, stop=sys.maxsize, /)\n--\n\nPosition of the first item equal to value; ValueError when there is none."},
    {"count", KV_CFUNC(listCount), METH_ONEARG,
     "count($self, value, /)\n--\n\nHow many items equal value."},
    {"reverse", KV_CFUNC(listReverseMethod), METH_ZEROARGS, "reverse($self, /)\n--\n\nTurn the list around in place."},
    {"sort", KV_CFUNC(listSortMethod), METH_VECTOR | METH_KWARGS,
     "sort($self, /, *, key=None, reverse=False)\n--\n\nOrder the items in place, stably: by key(item) when a key is given,\n"
     "largest first when reverse is true."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "lists are generic over the type of their contents"},
    {nullptr, nullptr, 0, nullptr},
};

// Index access through this table does no wrapping of negative numbers; that is left to the
// mapping table's functions.
KvSequenceSuite listAsSequence = {
    .sq_length = listLength,
    .sq_concat = _KvList_Concat,
    .sq_repeat = listRepeat,
    .sq_item = listItem,
    .sq_ass_item = listAssItem,
    .sq_contains = listContains,
    .sq_inplace_concat = listInplaceConcat,
    .sq_inplace_repeat = listInplaceRepeat,
};

// Serves subscripts written with an arbitrary key, so these functions deal with both integers and
// slices.
KvMappingSuite listAsMapping = {
    .mp_length = listLength,
    .mp_subscript = listSubscript,
    .mp_ass_subscript = listAssSubscript,
};

// ---- iterators --------------------------------------------------------------------

KvListIterObject *asIter(KvObject *op) noexcept { return reinterpret_cast<KvListIterObject *>(op); }

// Each object with this dealloc can go to the pool, since the type does not allow subclasses and
// its instances all have the same layout. iter_seq is null once the iteration has run off the end.
void listIterDealloc(KvObject *op) noexcept {
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(asIter(op)->iter_seq);
    if (!freeListPush(&freeLists()->list_iters, op, kListIterFreeListMax)) KvObject_GC_Del(op);
}

void listRevIterDealloc(KvObject *op) noexcept {
    if (KvObject_GC_IsTracked(op)) KvObject_GC_UnTrack(op);
    Kv_XDECREF(asIter(op)->iter_seq);
    KvObject_GC_Del(op);
}

int listIterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(asIter(op)->iter_seq);
    return 0;
}

// One step of either iterator: the item at the index, which then moves by delta. A list
// that no longer reaches the index ends the iteration for good.
KvObject *listIterStep(KvObject *op, Kv_ssize_t delta) noexcept {
    KvListIterObject *it = asIter(op);
    Kv_ssize_t i = it->iter_index;
    // A negative index is the finished state, and returning null with no exception set signals the
    // end to the caller.
    if (i < 0) return nullptr;
    KvObject *seq = reinterpret_cast<KvObject *>(it->iter_seq);
    if (static_cast<size_t>(i) < static_cast<size_t>(KV_SIZE(seq))) {
        // The position is stepped before the item is returned. Items added to the list during
        // iteration are therefore reached by a forward iterator, as the size is checked anew on
        // each step.
        it->iter_index = i + delta;
        return Kv_NEWREF(items(seq)[i]);
    }
    // Both fields are reset before the list is released, because that release may run destructors
    // that use this iterator again. A list that grows later does not restart it.
    it->iter_index = -1;
    it->iter_seq = nullptr;
    Kv_DECREF(seq);
    return nullptr;
}

KvObject *listIterNext(KvObject *op) noexcept { return listIterStep(op, 1); }
KvObject *listRevIterNext(KvObject *op) noexcept { return listIterStep(op, -1); }

KvObject *listIterLengthHint(KvObject *op, KvObject *) noexcept {
    KvListIterObject *it = asIter(op);
    Kv_ssize_t n = 0;
    if (it->iter_index >= 0 && it->iter_seq) {
        // The list may have become shorter than the position: index 5 with 3 items gives -2, which
        // is reported as 0.
        n = KV_SIZE(it->iter_seq) - it->iter_index;
        if (n < 0) n = 0;
    }
    return KvLong_FromSsize_t(n);
}

KvObject *listRevIterLengthHint(KvObject *op, KvObject *) noexcept {
    KvListIterObject *it = asIter(op);
    // Index 4 means 5 items are left, 4 down to 0. If the list now has only 3 items the next step
    // would find index 4 out of range and end the iteration, so the hint is 0.
    Kv_ssize_t n = it->iter_index + 1;
    if (!it->iter_seq || KV_SIZE(it->iter_seq) < n) n = 0;
    return KvLong_FromSsize_t(n);
}

KvObject *iterReduce(KvObject *op, const char *builtin) noexcept {
    KvListIterObject *it = asIter(op);
    KvObject *name = KvUnicode_InternFromString(builtin);
    if (!name) return nullptr;
    KvObject *fn = _KvEval_GetBuiltin(name);
    Kv_DECREF(name);
    if (!fn) return nullptr;
    // The state is examined after the builtin lookup, which may run code. The N codes hand over
    // the reference to fn, and the O code adds one for the list, which the iterator keeps.
    if (it->iter_index >= 0 && it->iter_seq) return Kv_BuildValue("N(O)n", fn, it->iter_seq, it->iter_index);
    // A finished iterator is described as an iterator over a new empty list, so the copy is
    // finished too.
    KvObject *empty = KvList_New(0);
    if (!empty) {
        Kv_DECREF(fn);
        return nullptr;
    }
    return Kv_BuildValue("N(N)", fn, empty);
}

KvObject *listIterReduce(KvObject *op, KvObject *) noexcept { return iterReduce(op, "iter"); }
KvObject *listRevIterReduce(KvObject *op, KvObject *) noexcept { return iterReduce(op, "reversed"); }

// Sets the position from a saved state. An iterator that has already released its list ignores the
// call, but still rejects a state that isn't an integer.
KvObject *iterSetState(KvObject *op, KvObject *state, bool reversed) noexcept {
    Kv_ssize_t index = KvLong_AsSsize_t(state);
    if (index == -1 && KvErr_Occurred()) return nullptr;
    KvListIterObject *it = asIter(op);
    if (it->iter_seq) {
        // The forward limit is the size itself, one past the last item, so the next step ends the
        // iteration. The reverse limit is the last item. With 5 items a state of 9 becomes 5
        // forward and 4 in reverse; anything below -1 becomes -1.
        Kv_ssize_t hi = reversed ? KV_SIZE(it->iter_seq) - 1 : KV_SIZE(it->iter_seq);
        if (index < -1) index = -1;
        else if (index > hi) index = hi;
        it->iter_index = index;
    }
    Kv_RETURN_NONE;
}

KvObject *listIterSetState(KvObject *op, KvObject *state) noexcept { return iterSetState(op, state, false); }
KvObject *listRevIterSetState(KvObject *op, KvObject *state) noexcept { return iterSetState(op, state, true); }

KvMethodEntry listIterMethods[] = {
    {"__length_hint__", KV_CFUNC(listIterLengthHint), METH_ZEROARGS,
     "How many items are left."},
    {"__reduce__", KV_CFUNC(listIterReduce), METH_ZEROARGS, "State for pickling."},
    {"__setstate__", KV_CFUNC(listIterSetState), METH_ONEARG, "Restore the position from pickled state."},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry listRevIterMethods[] = {
    {"__length_hint__", KV_CFUNC(listRevIterLengthHint), METH_ZEROARGS,
     "How many items are left."},
    {"__reduce__", KV_CFUNC(listRevIterReduce), METH_ZEROARGS, "State for pickling."},
    {"__setstate__", KV_CFUNC(listRevIterSetState), METH_ONEARG, "Restore the position from pickled state."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- runs of items ----------------------------------------------------------------

int replaceRange(KvObject *op, Kv_ssize_t low, Kv_ssize_t high, KvObject *v) noexcept {
    KvListObject *list = asList(op);
    Ref seq;
    Kv_ssize_t k = 0;
    KvObject **src = nullptr;
    if (v) {
        // An exact list or tuple is read in place: its items are all taken below before any
        // released item's finaliser could change it.
        KvObject *from = v;
        // Collecting other iterables may run code that changes op, which is why op's size is read
        // only afterwards.
        if (!KvList_CheckExact(v) && !KvTuple_CheckExact(v)) {
            seq.reset(KvSequence_Fast(v, "can only assign an iterable"));
            if (!seq) return -1;
            from = seq.get();
        }
        k = KV_SIZE(from);
        src = KvList_CheckExact(from) ? items(from) : KvTuple_ITEMS(from);
    }
    Kv_ssize_t size = KV_SIZE(op);
    // Out-of-range bounds are pulled in, and high is never below low, so an inverted range becomes
    // an insertion at low.
    if (low < 0) low = 0;
    else if (low > size) low = size;
    if (high < low) high = low;
    else if (high > size) high = size;
    // With 5 items, range [1, 3) and 4 new items, norig is 2, k is 4 and d is 2: the list grows to
    // 7 and the 2 items behind the range move from index 3 to index 5.
    Kv_ssize_t norig = high - low;
    Kv_ssize_t d = k - norig;
    // Nothing remains, so the array is freed as well.
    if (size + d == 0) {
        listDropItems(list);
        return 0;
    }
    // Ranges of up to 8 items are parked on the stack, which spares short assignments an
    // allocation.
    KvObject *inlineHeld[8];
    KvObject **held = inlineHeld;
    if (norig > 8) {
        held = static_cast<KvObject **>(KvMem_Malloc(static_cast<size_t>(norig) * sizeof(KvObject *)));
        if (!held) {
            KvErr_NoMemory();
            return -1;
        }
    }
    // The pointers move to held together with their references; no counts change.
    if (norig > 0) std::memcpy(held, list->ob_elems + low, static_cast<size_t>(norig) * sizeof(KvObject *));
    if (d < 0) {
        // The tail is moved down before the resize, as a smaller array could cut it off. When
        // growing, the order is the other way round, since the room has to exist first.
        std::memmove(list->ob_elems + low + k, list->ob_elems + high,
                     static_cast<size_t>(size - high) * sizeof(KvObject *));
        (void)listResize(list, size + d);  // shrinking cannot fail
    } else if (d > 0) {
        // A failed listResize leaves array and size as they were, so the parked pointers still
        // belong to the list and only the holding array is freed.
        if (listResize(list, size + d) < 0) {
            if (held != inlineHeld) KvMem_Free(held);
            return -1;
        }
        std::memmove(list->ob_elems + low + k, list->ob_elems + high,
                     static_cast<size_t>(size - high) * sizeof(KvObject *));
    }
    for (Kv_ssize_t i = 0; i < k; ++i) list->ob_elems[low + i] = Kv_XNEWREF(src[i]);
    // Released only now that the list is consistent: destructors may look at it.
    for (Kv_ssize_t i = norig - 1; i >= 0; --i) Kv_XDECREF(held[i]);
    if (held != inlineHeld) KvMem_Free(held);
    return 0;
}

int repeatInPlace(KvObject *op, Kv_ssize_t n) noexcept {
    KvListObject *list = asList(op);
    Kv_ssize_t size = KV_SIZE(op);
    // Repeating once, or repeating an empty list, changes nothing. An empty list has to leave here
    // in any case because fillByDoubling needs at least one item.
    if (size == 0 || n == 1) return 0;
    if (n <= 0) {
        listDropItems(list);
        return 0;
    }
    if (KV_SSIZE_T_MAX / n < size) {
        KvErr_NoMemory();
        return -1;
    }
    // The size already covers the new slots at this point. Nothing that could run other code may
    // come between here and the end of the fill.
    if (listResize(list, n * size) < 0) return -1;
    // One reference for each item is already held by the list, so n - 1 are added.
    for (Kv_ssize_t i = 0; i < size; ++i) addReferences(list->ob_elems[i], n - 1);
    fillByDoubling(list->ob_elems, size, n * size);
    return 0;
}

// Grows by `extra` slots (through the growth rule when there is an array) and returns
// the index of the first new slot, or -1.
Kv_ssize_t growBy(KvListObject *list, Kv_ssize_t extra) noexcept {
    // Needs extra > 0. On return the size already includes the new slots, whose content is
    // undefined, so the caller must fill them at once.
    Kv_ssize_t old = KV_SIZE(list);
    if (list->ob_elems) {
        if (listResize(list, old + extra) < 0) return -1;
    } else {
        // A list without an array is likely being built in one go, so it gets just the rounded
        // count: 5 new items give a capacity of 6. Its old size is 0, which makes extra the new
        // size.
        if (reserveExact(list, extra) < 0) return -1;
        KV_SET_SIZE(list, extra);
    }
    return old;
}

// Requires that iterable is not op, as growing op could move the array that src points to.
// _KvList_ExtendFromIterable handles that case before it comes here.
int extendFromSequence(KvObject *op, KvObject *iterable) noexcept {
    Ref seq(KvSequence_Fast(iterable, "argument must be iterable"));
    if (!seq) return -1;
    Kv_ssize_t n = KV_SIZE(seq.get());
    if (n == 0) return 0;
    KvObject **src = KvList_CheckExact(seq.get()) ? items(seq.get()) : KvTuple_ITEMS(seq.get());
    Kv_ssize_t at = growBy(asList(op), n);
    if (at < 0) return -1;
    for (Kv_ssize_t i = 0; i < n; ++i) items(op)[at + i] = Kv_NEWREF(src[i]);
    return 0;
}

// A set's size is known and walking it runs no code, so the slots are sized once by the
// growth rule (not exactly, as for a list or tuple) and filled in table order.
int extendFromSet(KvObject *op, KvObject *set) noexcept {
    KvListObject *list = asList(op);
    Kv_ssize_t old = KV_SIZE(op);
    Kv_ssize_t total = old + reinterpret_cast<KvSetObj *>(set)->used;
    // Avoids a resize when both the list and the set are empty.
    if (total == 0) return 0;
    if (listResize(list, total) < 0) return -1;
    Kv_ssize_t pos = 0, at = old;
    KvObject *key;
    Kv_hash_t hash;
    while (_KvSet_NextEntryRef(set, &pos, &key, &hash)) list->ob_elems[at++] = key;
    KV_SET_SIZE(op, total);
    return 0;
}

// Chooses which half of each dictionary entry is stored, so that one loop serves dictionaries, key
// views and value views.
enum class DictPart { Keys, Values };

int extendFromDict(KvObject *op, KvObject *dict, DictPart part) noexcept {
    Kv_ssize_t n = KvDict_GET_SIZE(dict);
    KvListObject *list = asList(op);
    Kv_ssize_t old = KV_SIZE(op);
    if (old + n == 0) return 0;
    if (listResize(list, old + n) < 0) return -1;
    Kv_ssize_t pos = 0, stored = 0;
    KvObject *key, *value;
    // The stored < n test keeps the writes inside the slots that were reserved, whatever the walk
    // returns.
    while (stored < n && _KvDict_NextEntry(dict, &pos, &key, &value, nullptr)) {
        // The walk lends its keys and values, so the list takes its own reference.
        list->ob_elems[old + stored++] = Kv_NEWREF(part == DictPart::Keys ? key : value);
    }
    // listResize set the size to old + n; the size is corrected to the number of items really
    // stored.
    KV_SET_SIZE(op, old + stored);
    return 0;
}

int extendFromDictItems(KvObject *op, KvObject *dict) noexcept {
    Kv_ssize_t n = KvDict_GET_SIZE(dict);
    KvListObject *list = asList(op);
    Kv_ssize_t old = KV_SIZE(op);
    if (listResize(list, old + n) < 0) return -1;
    Kv_ssize_t pos = 0, stored = 0;
    KvObject *key, *value;
    while (stored < n && _KvDict_NextEntry(dict, &pos, &key, &value, nullptr)) {
        KvObject *pair = _KvTuple_FromPairSteal(Kv_NEWREF(key), Kv_NEWREF(value));
        if (!pair) {
            // The pairs stored so far stay in the list, and the size is cut back so that the
            // unfilled slots are not counted.
            KV_SET_SIZE(op, old + stored);
            return -1;
        }
        list->ob_elems[old + stored++] = pair;
    }
    KV_SET_SIZE(op, old + stored);
    return 0;
}

// Handles iterables without a shortcut of their own, subclasses of the built-in containers
// included. Items become visible one by one, and those already added stay when the iterator fails
// later.
int extendGeneric(KvObject *op, KvObject *iterable) noexcept {
    KvListObject *list = asList(op);
    Ref it(KvObject_GetIter(iterable));
    if (!it) return -1;
    KvIterNextFn next = KV_TYPE(it.get())->tp_iternext;
    // The hint, 8 if the object offers none, only sizes the first reservation. Asking for it may
    // run code, so the list's size is read afterwards.
    Kv_ssize_t n = KvObject_LengthHint(iterable, 8);
    if (n < 0) return -1;
    Kv_ssize_t size = KV_SIZE(op);
    // If size + n would overflow, the reservation is skipped and the list grows as items arrive.
    if (size <= KV_SSIZE_T_MAX - n) {
        if (list->ob_elems) {
            if (listResize(list, size + n) < 0) return -1;
            KV_SET_SIZE(op, size);  // only the capacity was wanted
        } else if (n > 0 && reserveExact(list, n) < 0) {
            return -1;
        }
    }
    for (;;) {
        KvObject *item = next(it.get());
        // A null item with no error, or with StopIteration, is the normal end. Other exceptions
        // are passed to the caller.
        if (!item) {
            if (KvErr_Occurred()) {
                if (!KvErr_ExceptionMatches(KvExc_StopIteration)) return -1;
                KvErr_Clear();
            }
            break;
        }
        // Size and capacity are read on each turn because the iterator may itself change this
        // list. The item arrives as an owned reference and is stored without another increment.
        if (KV_SIZE(op) < list->ob_capacity) {
            list->ob_elems[KV_SIZE(op)] = item;
            KV_SET_SIZE(op, KV_SIZE(op) + 1);
        } else if (_KvList_AppendTakeRefListResize(op, item) < 0) {
            return -1;
        }
    }
    // Gives back memory that an overlarge hint reserved.
    return listShrinkToFit(list);
}

KvObject *viewDict(KvObject *view) noexcept { return reinterpret_cast<KvDictViewObject *>(view)->view_dict; }

}  // namespace

// Sets the size and reallocates only when needed. New slots are not initialised, and dropped items
// are not released; both are up to the caller. On failure, array, size and capacity are unchanged.
int listResize(KvListObject *list, Kv_ssize_t newsize) noexcept {
    Kv_ssize_t cap = list->ob_capacity;
    // The array is kept while it is large enough and at least half used. At 32 slots or fewer it
    // is kept however empty it gets, so small lists don't reallocate back and forth.
    if (cap >= newsize && (newsize >= (cap >> 1) || cap <= 32)) {
        KV_SET_SIZE(list, newsize);
        return 0;
    }
    // Adds about an eighth plus a little, rounded down to a multiple of 4. Appending one at a time
    // gives capacities of 4, 8, 16, 24, 32 and 40, so the cost of an append stays constant on
    // average.
    Kv_ssize_t target = (newsize + (newsize >> 3) + 6) & ~static_cast<Kv_ssize_t>(3);
    // A large jump gets no reserve beyond rounding up to a multiple of 4. Going from 0 to 10
    // items, the rule above gives 16, but the jump of 10 exceeds the 6 spare slots, so 12 are
    // allocated.
    if (newsize - KV_SIZE(list) > target - newsize) target = (newsize + 3) & ~static_cast<Kv_ssize_t>(3);
    if (newsize == 0) target = 0;
    if (target <= kMaxListItems) {
        auto **a = static_cast<KvObject **>(
            KvMem_Realloc(list->ob_elems, static_cast<size_t>(target) * sizeof(KvObject *)));
        if (a) {
            list->ob_elems = a;
            KV_SET_SIZE(list, newsize);
            list->ob_capacity = target;
            return 0;
        }
    }
    if (newsize < cap) {  // shrinking never fails: keep the larger array
        KV_SET_SIZE(list, newsize);
        return 0;
    }
    KvErr_NoMemory();
    return -1;
}

// Detaches the array and makes the list empty before any item is released. A destructor that looks
// at the list, or even appends to it, then meets a valid empty list, and the loop below works on
// its own copy of the pointer.
void listDropItems(KvListObject *list) noexcept {
    KvObject **a = list->ob_elems;
    if (!a) return;
    Kv_ssize_t n = KV_SIZE(list);
    list->ob_elems = nullptr;
    KV_SET_SIZE(list, 0);
    list->ob_capacity = 0;
    for (Kv_ssize_t i = n - 1; i >= 0; --i) Kv_XDECREF(a[i]);
    KvMem_Free(a);
}

// Reallocates only when capacity is above 32 and less than half of it is used: 100 items in 1000
// slots end up with 116. It always returns 0, since the size never exceeds the capacity and
// listResize can't fail when shrinking.
int listShrinkToFit(KvListObject *list) noexcept { return listResize(list, KV_SIZE(list)); }

}  // namespace kv

using kv::asList;

extern "C" {

// Lists are unhashable because their content, and with it their equality, can change. The type may
// be subclassed, which is why many functions above distinguish exact lists from subclasses.
KvTypeObject KvList_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "list",
    .tp_basicsize = sizeof(KvListObject),
    .tp_dealloc = kv::listDealloc,
    .tp_repr = kv::listRepr,
    .tp_as_seq = &kv::listAsSequence,
    .tp_as_map = &kv::listAsMapping,
    .tp_hash = KvObject_HashNotImplemented,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_LIST_SUBCLASS | _Kv_TPFLAGS_MATCH_SELF | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE |
                Kv_TPFLAGS_SEQUENCE,
    .tp_doc = "list(iterable=(), /)\n--\n\nBuilt-in mutable sequence.\n\n"
              "If no argument is given, the constructor creates a new empty list.\n"
              "The argument must be an iterable if specified.",
    .tp_traverse = kv::listTraverse,
    .tp_clear = kv::listClear,
    .tp_richcompare = kv::listRichCompare,
    .tp_iter = kv::listIter,
    .tp_methods = kv::listMethods,
    .tp_init = kv::listInit,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = KvType_GenericNew,
    .tp_free = KvObject_GC_Del,
    .tp_version_tag = 3,
    .tp_vectorcall = kv::listVectorcall,
    .tp_virtual_iter = _KvList_VirtualIter,
};

// Not open to subclassing, which listIterDealloc relies on when it pools instances.
KvTypeObject KvListIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "list_iterator",
    .tp_basicsize = sizeof(KvListIterObject),
    .tp_dealloc = kv::listIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::listIterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::listIterNext,
    .tp_methods = kv::listIterMethods,
};

// Shares the object layout and the traversal with the forward iterator; the direction of the step,
// the position methods and the deallocation differ.
KvTypeObject KvListRevIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "list_reverseiterator",
    .tp_basicsize = sizeof(KvListIterObject),
    .tp_dealloc = kv::listRevIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::listIterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::listRevIterNext,
    .tp_methods = kv::listRevIterMethods,
};

// For n > 0 the list is returned with size n and null slots, which the caller must fill before
// other code uses the items.
KvObject *KvList_New(Kv_ssize_t n) noexcept {
    if (n < 0) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    auto *list = static_cast<KvListObject *>(kv::freeListPop(&kv::freeLists()->lists));
    if (list) {
        _Kv_NewReference(reinterpret_cast<KvObject *>(list));
    } else {
        list = reinterpret_cast<KvListObject *>(_KvObject_GC_New(&KvList_Type));
        if (!list) return nullptr;
    }
    // A pooled object keeps old field values, so all three are reset. This also has to come before
    // the array allocation, because the failure path deallocates the list and reads ob_elems.
    list->ob_elems = nullptr;
    list->ob_capacity = 0;
    KV_SET_SIZE(list, 0);
    if (n > 0) {
        auto **a = n >= (Kv_ssize_t{1} << 60) ? nullptr
                                               : static_cast<KvObject **>(KvMem_Calloc(static_cast<size_t>(n), sizeof(KvObject *)));
        if (!a) {
            Kv_DECREF(list);
            return KvErr_NoMemory();
        }
        list->ob_elems = a;
        list->ob_capacity = n;
        KV_SET_SIZE(list, n);
    }
    KvObject_GC_Track(list);
    return reinterpret_cast<KvObject *>(list);
}

// Returns an empty list with room for exactly n items. Callers write the slots directly and set
// the size last, because the list is already known to the collector and its slots hold garbage
// until then.
KvObject *_KvList_NewReserved(Kv_ssize_t n) noexcept {
    KvObject *op = KvList_New(0);
    if (!op || n <= 0) return op;
    if (n > kv::kMaxListItems) {
        Kv_DECREF(op);
        return KvErr_NoMemory();
    }
    auto **a = static_cast<KvObject **>(KvMem_Malloc(static_cast<size_t>(n) * sizeof(KvObject *)));
    if (!a) {
        Kv_DECREF(op);
        return KvErr_NoMemory();
    }
    asList(op)->ob_elems = a;
    asList(op)->ob_capacity = n;
    return op;
}

Kv_ssize_t KvList_Size(KvObject *op) noexcept {
    if (!op || !KvList_Check(op)) {
        KvErr_BadInternalCall();
        return -1;
    }
    return KV_SIZE(op);
}

// Returns a borrowed reference, valid only as long as the list keeps the item. KvList_GetItemRef
// returns an owned one.
KvObject *KvList_GetItem(KvObject *op, Kv_ssize_t i) noexcept {
    if (!op || !KvList_Check(op)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (static_cast<size_t>(i) >= static_cast<size_t>(KV_SIZE(op))) return kv::indexError();
    return asList(op)->ob_elems[i];
}

KvObject *KvList_GetItemRef(KvObject *op, Kv_ssize_t i) noexcept {
    if (!op || !KvList_Check(op)) {
        KvErr_SetString(KvExc_TypeError, "expected a list");
        return nullptr;
    }
    if (static_cast<size_t>(i) >= static_cast<size_t>(KV_SIZE(op))) return kv::indexError();
    return Kv_NEWREF(asList(op)->ob_elems[i]);
}

// Sets no exception when the index is out of range, so null means just that there is no such item.
// The argument is not checked to be a list.
KvObject *_KvList_GetItemRef(KvObject *op, Kv_ssize_t i) noexcept {
    if (static_cast<size_t>(i) >= static_cast<size_t>(KV_SIZE(op))) return nullptr;
    return Kv_NEWREF(asList(op)->ob_elems[i]);
}

// Takes over the caller's reference to v, on failure too, which is why the error paths release it.
// A null v is accepted and leaves an empty slot.
int KvList_SetItem(KvObject *op, Kv_ssize_t i, KvObject *v) noexcept {
    if (!op || !KvList_Check(op)) {
        Kv_XDECREF(v);
        KvErr_BadInternalCall();
        return -1;
    }
    if (static_cast<size_t>(i) >= static_cast<size_t>(KV_SIZE(op))) {
        Kv_XDECREF(v);
        return kv::assignIndexError();
    }
    KvObject *old = asList(op)->ob_elems[i];
    asList(op)->ob_elems[i] = v;
    Kv_XDECREF(old);
    return 0;
}

int _KvList_InsertAt(KvObject *op, Kv_ssize_t where, KvObject *v) noexcept {
    if (!v) {
        KvErr_BadInternalCall();
        return -1;
    }
    Kv_ssize_t n = KV_SIZE(op);
    // Growing first means that a failure leaves the items untouched. From here on the list counts
    // one slot more than it has items, until the insertion is complete.
    if (kv::listResize(asList(op), n + 1) < 0) return -1;
    // Positions are clamped and never rejected. With 3 items, -1 becomes 2, -9 becomes 0 and 7
    // becomes 3, which appends.
    if (where < 0) {
        where += n;
        if (where < 0) where = 0;
    }
    if (where > n) where = n;
    KvObject **a = asList(op)->ob_elems;
    // Moves from the end downwards so that no item is overwritten before it is copied. Inserting
    // at 1 into three items copies index 2 to 3 and then 1 to 2.
    for (Kv_ssize_t i = n; --i >= where;) a[i + 1] = a[i];
    a[where] = Kv_NEWREF(v);
    return 0;
}

int KvList_Insert(KvObject *op, Kv_ssize_t where, KvObject *v) noexcept {
    if (!op || !KvList_Check(op)) {
        KvErr_BadInternalCall();
        return -1;
    }
    return _KvList_InsertAt(op, where, v);
}

int KvList_Append(KvObject *op, KvObject *v) noexcept {
    if (!op || !KvList_Check(op) || !v) {
        KvErr_BadInternalCall();
        return -1;
    }
    KvListObject *list = asList(op);
    Kv_ssize_t n = KV_SIZE(op);
    if (n < list->ob_capacity) {
        list->ob_elems[n] = Kv_NEWREF(v);
        KV_SET_SIZE(op, n + 1);
        return 0;
    }
    return _KvList_AppendTakeRefListResize(op, Kv_NEWREF(v));
}

// Consumes the reference to v whether it succeeds or not. The size must be read before listResize,
// which already raises it by one.
int _KvList_AppendTakeRefListResize(KvObject *op, KvObject *v) noexcept {
    Kv_ssize_t n = KV_SIZE(op);
    if (kv::listResize(asList(op), n + 1) < 0) {
        Kv_DECREF(v);
        return -1;
    }
    asList(op)->ob_elems[n] = v;
    return 0;
}

// Needs 0 <= low and high <= size, as nothing is clamped here. An empty or inverted range gives a
// new empty list.
KvObject *_KvList_CopyRange(KvObject *op, Kv_ssize_t low, Kv_ssize_t high) noexcept {
    Kv_ssize_t n = high - low;
    if (n < 1) return KvList_New(0);
    KvObject *res = _KvList_NewReserved(n);
    if (!res) return nullptr;
    KvObject **src = asList(op)->ob_elems + low;
    KvObject **dst = asList(res)->ob_elems;
    for (Kv_ssize_t i = 0; i < n; ++i) dst[i] = Kv_NEWREF(src[i]);
    KV_SET_SIZE(res, n);
    return res;
}

KvObject *KvList_GetSlice(KvObject *op, Kv_ssize_t low, Kv_ssize_t high) noexcept {
    if (!op || !KvList_Check(op)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    Kv_ssize_t size = KV_SIZE(op);
    // Negative bounds are raised to 0 and not counted from the end: low -2 on a list of 5 starts
    // at 0, not at 3.
    if (low < 0) low = 0;
    else if (low > size) low = size;
    if (high < low) high = low;
    else if (high > size) high = size;
    return _KvList_CopyRange(op, low, high);
}

KvObject *_KvList_BinarySlice(KvObject *op, KvObject *start, KvObject *stop) noexcept {
    Kv_ssize_t lo, hi;
    if (!kv::binarySliceBounds(start, stop, op, &lo, &hi)) return nullptr;
    return _KvList_CopyRange(op, lo, hi);
}

// Returns 1 when the assignment was done, 0 when the operands don't suit this shortcut and nothing
// was changed, and -1 on error. Bounds are limited to None and exact integers, so no __index__
// written in Kavrel runs here.
int _KvList_StoreBinarySlice(KvObject *op, KvObject *start, KvObject *stop, KvObject *v) noexcept {
    auto plainBound = [](KvObject *b) { return b == Kv_None || KvLong_CheckExact(b); };
    if (!KvList_CheckExact(op) || !(KvList_CheckExact(v) || KvTuple_CheckExact(v)) || !plainBound(start) ||
        !plainBound(stop))
        return 0;
    // As the slice assignment does it, without the slice object: bounds clamped to the list,
    // a list given its own items copies them first.
    Kv_ssize_t lo, hi;
    if (!kv::binarySliceBounds(start, stop, op, &lo, &hi)) return -1;
    return KvList_SetSlice(op, lo, hi, v) < 0 ? -1 : 1;
}

KvObject *_KvList_SliceSubscript(KvObject *op, KvObject *slice) noexcept {
    Kv_ssize_t start, stop, step;
    if (KvSlice_Unpack(slice, &start, &stop, &step) < 0) return nullptr;
    return _KvList_SliceByIndices(op, start, stop, step);
}

// Takes the bounds as unpacked from a slice and fits them to the list. For 10 items, start 9 and
// step -3, with stop before the first item, the length is 4 and the items are 9, 6, 3 and 0.
KvObject *_KvList_SliceByIndices(KvObject *op, Kv_ssize_t start, Kv_ssize_t stop, Kv_ssize_t step) noexcept {
    Kv_ssize_t length = KvSlice_AdjustIndices(KV_SIZE(op), &start, &stop, step);
    if (length < 1) return KvList_New(0);
    if (step == 1) return _KvList_CopyRange(op, start, stop);
    KvObject *res = _KvList_NewReserved(length);
    if (!res) return nullptr;
    KvObject **src = asList(op)->ob_elems;
    KvObject **dst = asList(res)->ob_elems;
    // Index by i * step: a running index would overflow one step past the last item.
    for (Kv_ssize_t i = 0; i < length; ++i) dst[i] = Kv_NEWREF(src[start + i * step]);
    KV_SET_SIZE(res, length);
    return res;
}

// A null v deletes the range. Bounds are clamped and negative ones are not counted from the end.
int KvList_SetSlice(KvObject *op, Kv_ssize_t low, Kv_ssize_t high, KvObject *v) noexcept {
    if (!op || !KvList_Check(op)) {
        KvErr_BadInternalCall();
        return -1;
    }
    // The copy keeps the source stable while op's own array is moved and rewritten.
    if (v == op) {
        kv::Ref copy(_KvList_CopyRange(op, 0, KV_SIZE(op)));
        if (!copy) return -1;
        return kv::replaceRange(op, low, high, copy.get());
    }
    return kv::replaceRange(op, low, high, v);
}

int _KvList_ExtendFromIterable(KvObject *op, KvObject *iterable) noexcept {
    // Must come first: a list extended with itself would be read while its array grows and moves.
    // Doubling it in place gives the same result.
    if (iterable == op) return kv::repeatInPlace(op, 2);
    KvTypeObject *tp = KV_TYPE(iterable);
    // These tests ask for the exact type, because a subclass may define its own iteration, which
    // only the generic path respects.
    if (tp == &KvList_Type || tp == &KvTuple_Type) return kv::extendFromSequence(op, iterable);
    if (tp == &KvSet_Type || tp == &KvFrozenSet_Type) return kv::extendFromSet(op, iterable);
    if (tp == &KvDict_Type) return kv::extendFromDict(op, iterable, kv::DictPart::Keys);
    if (tp == &KvDictKeys_Type) return kv::extendFromDict(op, kv::viewDict(iterable), kv::DictPart::Keys);
    if (tp == &KvDictValues_Type) return kv::extendFromDict(op, kv::viewDict(iterable), kv::DictPart::Values);
    if (tp == &KvDictItems_Type) return kv::extendFromDictItems(op, kv::viewDict(iterable));
    return kv::extendGeneric(op, iterable);
}

int KvList_Extend(KvObject *op, KvObject *iterable) noexcept {
    if (!op || !KvList_Check(op) || !iterable) {
        KvErr_BadInternalCall();
        return -1;
    }
    return _KvList_ExtendFromIterable(op, iterable);
}

KvObject *_KvList_Extend(KvObject *op, KvObject *iterable) noexcept {
    if (_KvList_ExtendFromIterable(op, iterable) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// The left operand is taken to be a list; only the right one is checked. Both may be the same
// list, as the result has its own array.
KvObject *_KvList_Concat(KvObject *a, KvObject *b) noexcept {
    if (!KvList_Check(b)) {
        KvErr_Format(KvExc_TypeError, "can only concatenate list (not \"%.200s\") to list", KV_TYPE(b)->tp_name);
        return nullptr;
    }
    Kv_ssize_t na = KV_SIZE(a), nb = KV_SIZE(b);
    Kv_ssize_t total = na + nb;
    if (total == 0) return KvList_New(0);
    KvObject *res = _KvList_NewReserved(total);
    if (!res) return nullptr;
    KvObject **dst = asList(res)->ob_elems;
    for (Kv_ssize_t i = 0; i < na; ++i) dst[i] = Kv_NEWREF(asList(a)->ob_elems[i]);
    for (Kv_ssize_t i = 0; i < nb; ++i) dst[na + i] = Kv_NEWREF(asList(b)->ob_elems[i]);
    KV_SET_SIZE(res, total);
    return res;
}

int KvList_Clear(KvObject *op) noexcept {
    if (!op || !KvList_Check(op)) {
        KvErr_BadInternalCall();
        return -1;
    }
    kv::listDropItems(asList(op));
    return 0;
}

int KvList_Reverse(KvObject *op) noexcept {
    if (!op || !KvList_Check(op)) {
        KvErr_BadInternalCall();
        return -1;
    }
    if (KV_SIZE(op) > 1) kv::reverseItems(asList(op)->ob_elems, asList(op)->ob_elems + KV_SIZE(op));
    return 0;
}

KvObject *KvList_AsTuple(KvObject *op) noexcept {
    if (!op || !KvList_Check(op)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return KvTuple_FromArray(asList(op)->ob_elems, KV_SIZE(op));
}

KvObject *_KvList_AsTupleAndClear(KvObject *op) noexcept {
    KvListObject *list = asList(op);
    if (!list->ob_elems) return KvTuple_New(0);
    Kv_ssize_t n = KV_SIZE(op);
    // The references pass to the tuple without any counting, so the list must stop claiming them
    // first. The array stays with the list as spare capacity.
    KV_SET_SIZE(op, 0);
    return _KvTuple_FromArraySteal(list->ob_elems, n);
}

// Turns tagged stack words into list items. Bit 0 marks a borrowed reference and is masked off to
// get the pointer; words without it already own a reference, which moves into the list. When the
// list can't be created no word has been touched, so the references still belong to the caller.
KvObject *_KvList_FromStackRefStealOnSuccess(const uintptr_t *refs, Kv_ssize_t n) noexcept {
    if (n == 0) return KvList_New(0);
    KvObject *op = KvList_New(n);
    if (!op) return nullptr;
    KvObject **dst = asList(op)->ob_elems;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        uintptr_t w = refs[i];
        auto *o = reinterpret_cast<KvObject *>(w & ~static_cast<uintptr_t>(1));
        if (w & 1) Kv_INCREF(o);  // a borrowed word becomes an owned reference
        dst[i] = o;
    }
    return op;
}

// Iterates without an iterator object: the caller keeps the index and passes back the one
// returned. The size is checked on each call, so a list changed in between is handled, and a null
// item means the end.
KvItemIndexPair _KvList_VirtualIter(KvObject *op, Kv_ssize_t index) noexcept {
    if (static_cast<size_t>(index) < static_cast<size_t>(KV_SIZE(op))) {
        return {Kv_NEWREF(asList(op)->ob_elems[index]), index + 1};
    }
    return {nullptr, index + 1};
}

}  // extern "C"
