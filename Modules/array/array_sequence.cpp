// Modules/array/array_sequence.cpp: array.array as a sequence: indexing, slicing, slice assignment
// and deletion, concatenation, repetition and membership. Slices, concatenations and
// repetitions are always exact arrays of the module's type, whatever the operands' type.

#include <cstring>

#include "array_internal.h"

#include "internal/ref.h"

namespace kv::array {
namespace {

// Finds the module state through the object's type. A null result means failure, and each caller
// here returns at once without setting an error of its own.
ArrayState *stateOf(KvObject *op) noexcept { return stateOfType(KV_TYPE(op)); }

// Returns -1 so that functions reporting failure as an int can return the call directly; arrayItem
// drops the value and returns null.
int indexError(const char *message) noexcept {
    KvErr_SetString(KvExc_IndexError, message);
    return -1;
}

int notIntegers() noexcept {
    KvErr_SetString(KvExc_TypeError, "array indices must be integers");
    return -1;
}

/// A slice key's start, stop and step adjusted to the length, and the selected count.
struct SliceRange {
    Kv_ssize_t start, stop, step, count;
};

// Fills r only as far as it succeeds, so callers must not read it after false. For length 5 and
// the key [::-2], start becomes 4, stop -1 and count 3.
bool unpackSlice(KvObject *key, Kv_ssize_t length, SliceRange &r) noexcept {
    if (KvSlice_Unpack(key, &r.start, &r.stop, &r.step) < 0) return false;
    r.count = KvSlice_AdjustIndices(length, &r.start, &r.stop, r.step);
    return true;
}

/// Deletes the items selected by a slice whose step is not 1.
int deleteExtended(ArrayObject *a, SliceRange r) noexcept {
    if (r.count <= 0) return 0;
    // A descending selection is rewritten as the same positions in ascending order, because the
    // loop below closes gaps from left to right. Start 4, step -2, count 3 becomes start 0, step
    // 2.
    if (r.step < 0) {
        r.start += r.step * (r.count - 1);
        r.step = -r.step;
    }
    Kv_ssize_t n = sizeOf(a);
    Kv_ssize_t itemsize = a->descr->itemsize;
    Kv_ssize_t cur = r.start;
    // With n = 6 and positions 0, 2, 4 selected, item 1 moves to 0, item 3 to 1 and item 5 to 2,
    // leaving the three survivors packed at the front.
    for (Kv_ssize_t i = 0; i < r.count; ++i) {
        // Close the gap left by the i + 1 removed so far: the items up to the next removed
        // position, or to the end after the last one, move down by i + 1. Only a position that
        // is selected is ever computed, so a step near the largest size cannot wrap.
        Kv_ssize_t next = i + 1 < r.count ? cur + r.step : n;
        std::memmove(itemPtr(a, cur - i), itemPtr(a, cur + 1), static_cast<size_t>((next - cur - 1) * itemsize));
        cur = next;
    }
    // Shrinking comes last, since the moves above still read items up to the old end.
    return resize(a, n - r.count);
}

}  // namespace

Kv_ssize_t arrayLength(KvObject *op) noexcept { return sizeOf(asArray(op)); }

// Negative positions are rejected here, not counted from the end; arraySubscript adds the length
// before calling. Index -7 on five items therefore arrives as -2 and raises IndexError.
KvObject *arrayItem(KvObject *op, Kv_ssize_t i) noexcept {
    ArrayObject *a = asArray(op);
    if (i < 0 || i >= sizeOf(a)) {
        indexError("array index out of range");
        return nullptr;
    }
    return a->descr->get_item(a, i);
}

KvObject *arraySubscript(KvObject *op, KvObject *key) noexcept {
    ArrayObject *a = asArray(op);
    if (KvIndex_Check(key)) {
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        // -1 is also a legitimate index, so only a pending error tells a failed conversion apart
        // from it.
        if (i == -1 && KvErr_Occurred()) return nullptr;
        if (i < 0) i += sizeOf(a);
        return arrayItem(op, i);
    }
    if (!KvSlice_Check(key)) {
        notIntegers();
        return nullptr;
    }
    SliceRange r;
    if (!unpackSlice(key, sizeOf(a), r)) return nullptr;
    ArrayState *st = stateOf(op);
    if (!st) return nullptr;
    // A contiguous range goes to slice; any other step is gathered item by item below.
    if (r.step == 1) return slice(st, a, r.start, r.stop);
    Kv_ssize_t count = r.count > 0 ? r.count : 0;
    ArrayObject *result = newArray(st->array_type, count, a->descr);
    if (!result) return nullptr;
    size_t itemsize = static_cast<size_t>(a->descr->itemsize);
    // Raw bytes are copied, with no objects made for the items. For start 4, step -2, count 3 the
    // reads are at 4, 2 and 0. The collector is told of the result only once it is filled.
    for (Kv_ssize_t i = 0; i < count; ++i)
        std::memcpy(itemPtr(result, i), itemPtr(a, r.start + i * r.step), itemsize);
    KvObject_GC_Track(result);
    return asObject(result);
}

// Serves both assignment and deletion: a null value means delete. An integer key with a value is
// stored directly; everything else is reduced to a range in r and a source array, or no source for
// deletion.
int arrayAssSubscript(KvObject *op, KvObject *key, KvObject *value) noexcept {
    ArrayObject *a = asArray(op);
    Kv_ssize_t n = sizeOf(a);
    SliceRange r;
    if (KvIndex_Check(key)) {
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return -1;
        if (i < 0) i += n;
        if (i < 0 || i >= n) return indexError("array assignment index out of range");
        if (value) return setItem(a, i, value);
        // Deleting one item is treated as deleting the slice i:i+1, so it shares the export check
        // and tail move below.
        r = {i, i + 1, 1, 1};
    } else if (KvSlice_Check(key)) {
        if (!unpackSlice(key, n, r)) return -1;
    } else {
        return notIntegers();
    }

    Ref copy;   // an array assigned to a slice of itself is copied first
    ArrayObject *other = nullptr;
    if (value) {
        ArrayState *st = stateOf(op);
        if (!st) return -1;
        if (!isArray(st, value)) {
            KvErr_Format(KvExc_TypeError, "can only assign array (not \"%.200s\") to array slice",
                         KV_TYPE(value)->tp_name);
            return -1;
        }
        // Without the copy, the moves and resize below would change the source before it is read.
        // The Ref keeps the copy alive until return, so other stays valid.
        if (value == op) {
            copy.reset(slice(st, a, 0, n));
            if (!copy) return -1;
            value = copy.get();
        }
        other = asArray(value);
        // Descriptors are compared by address and the bytes are later copied unconverted, so equal
        // item sizes alone are not enough.
        if (other->descr != a->descr) {
            KvErr_BadArgument();
            return -1;
        }
    }
    Kv_ssize_t needed = other ? sizeOf(other) : 0;
    // An empty range with crossed bounds collapses to its start. For [4:2], stop becomes 4, so
    // selected is 0 and new items are inserted at 4.
    if ((r.step > 0 && r.stop < r.start) || (r.step < 0 && r.stop > r.start)) r.stop = r.start;
    // While exports are outstanding, only a non-empty replacement of exactly the selected size may
    // proceed. A source of zero items is refused even when the slice selects nothing.
    if ((needed == 0 || needed != r.count) && a->exports > 0) return resizeRefused();

    Kv_ssize_t itemsize = a->descr->itemsize;
    if (r.step == 1) {
        Kv_ssize_t selected = r.stop - r.start;
        // When shrinking, the tail must move down before the resize cuts it off. With n = 6, range
        // 1:4 and one new item, items 4 and 5 move to 2 and 3, then the size becomes 4.
        if (selected > needed) {
            std::memmove(itemPtr(a, r.start + needed), itemPtr(a, r.stop), static_cast<size_t>((n - r.stop) * itemsize));
            if (resize(a, n + needed - selected) < 0) return -1;
        } else if (selected < needed) {
            // When growing, room must exist before the tail moves up, and itemPtr is evaluated
            // again after the resize because storage may have moved. With n = 4, range 1:2 and
            // three new items, the size becomes 6 and items 2 and 3 move to 4 and 5.
            if (resize(a, n + needed - selected) < 0) return -1;
            std::memmove(itemPtr(a, r.start + needed), itemPtr(a, r.stop), static_cast<size_t>((n - r.stop) * itemsize));
        }
        // The test also protects deletion, where other is null.
        if (needed > 0) std::memcpy(itemPtr(a, r.start), other->storage, static_cast<size_t>(needed * itemsize));
        return 0;
    }
    if (!other) return deleteExtended(a, r);
    // Scattered positions cannot absorb a different number of items, so the sizes must match
    // exactly before anything is written.
    if (needed != r.count) {
        KvErr_Format(KvExc_ValueError, "attempt to assign array of size %zd to extended slice of size %zd", needed,
                     r.count);
        return -1;
    }
    for (Kv_ssize_t i = 0; i < r.count; ++i)
        std::memcpy(itemPtr(a, r.start + i * r.step), itemPtr(other, i), static_cast<size_t>(itemsize));
    return 0;
}

// As in arrayItem, a negative index is an error; a null value deletes the item.
int arrayAssItem(KvObject *op, Kv_ssize_t i, KvObject *value) noexcept {
    ArrayObject *a = asArray(op);
    if (i < 0 || i >= sizeOf(a)) return indexError("array assignment index out of range");
    if (value) return setItem(a, i, value);
    return deleteRange(a, i, i + 1);
}

KvObject *arrayConcat(KvObject *op, KvObject *bb) noexcept {
    ArrayState *st = stateOf(op);
    if (!st) return nullptr;
    if (!isArray(st, bb)) {
        KvErr_Format(KvExc_TypeError, "can only append array (not \"%.200s\") to array", KV_TYPE(bb)->tp_name);
        return nullptr;
    }
    ArrayObject *a = asArray(op), *b = asArray(bb);
    if (a->descr != b->descr) {
        KvErr_BadArgument();
        return nullptr;
    }
    // Subtracting from the maximum tests the sum without overflowing it.
    if (sizeOf(a) > INT64_MAX - sizeOf(b)) {
        KvErr_NoMemory();
        return nullptr;
    }
    ArrayObject *r = newArray(st->array_type, sizeOf(a) + sizeOf(b), a->descr);
    if (!r) return nullptr;
    size_t abytes = static_cast<size_t>(sizeOf(a) * a->descr->itemsize);
    if (abytes) std::memcpy(r->storage, a->storage, abytes);
    if (sizeOf(b)) std::memcpy(r->storage + abytes, b->storage, static_cast<size_t>(sizeOf(b) * b->descr->itemsize));
    KvObject_GC_Track(r);
    return asObject(r);
}

KvObject *arrayRepeat(KvObject *op, Kv_ssize_t n) noexcept {
    ArrayState *st = stateOf(op);
    if (!st) return nullptr;
    ArrayObject *a = asArray(op);
    if (n < 0) n = 0;
    Kv_ssize_t size = sizeOf(a);
    // Dividing tests size * n without computing it; n = 0 is excluded to avoid dividing by zero.
    if (n > 0 && size > INT64_MAX / n) {
        KvErr_NoMemory();
        return nullptr;
    }
    ArrayObject *r = newArray(st->array_type, size * n, a->descr);
    if (!r) return nullptr;
    Kv_ssize_t itemsize = a->descr->itemsize;
    if (size * n > 0) _KvBytes_RepeatBuffer(r->storage, size * n * itemsize, a->storage, size * itemsize);
    KvObject_GC_Track(r);
    return asObject(r);
}

// Returns 1 on a match, 0 for none and -1 on error. The size is read again on each pass because a
// comparison can run code that changes the array.
int arrayContains(KvObject *op, KvObject *v) noexcept {
    ArrayObject *a = asArray(op);
    for (Kv_ssize_t i = 0; i < sizeOf(a); ++i) {
        Ref item{a->descr->get_item(a, i)};
        if (!item) return -1;
        int r = KvObject_RichCompareBool(item.get(), v, KvCmp_EQUAL);
        if (r != 0) return r;
    }
    return 0;
}

KvObject *arrayInplaceConcat(KvObject *op, KvObject *bb) noexcept {
    ArrayState *st = stateOf(op);
    if (!st) return nullptr;
    if (!isArray(st, bb)) {
        KvErr_Format(KvExc_TypeError, "can only extend array with array (not \"%.200s\")", KV_TYPE(bb)->tp_name);
        return nullptr;
    }
    // The left operand itself is extended, and the caller gets a new reference to it.
    if (extend(st, asArray(op), bb) < 0) return nullptr;
    return Kv_NewRef(op);
}

KvObject *arrayInplaceRepeat(KvObject *op, Kv_ssize_t n) noexcept {
    ArrayObject *a = asArray(op);
    Kv_ssize_t size = sizeOf(a);
    // An empty array or a factor of 1 leaves the contents unchanged, so the resize is skipped.
    if (size > 0 && n != 1) {
        if (n < 0) n = 0;
        Kv_ssize_t itemsize = a->descr->itemsize;
        // The limit is checked in bytes by two divisions, so neither product can overflow during
        // the test.
        if (n > 0 && (size > INT64_MAX / itemsize || size * itemsize > INT64_MAX / n)) {
            KvErr_NoMemory();
            return nullptr;
        }
        if (resize(a, size * n) < 0) return nullptr;
        // The original items already sit at the front of the resized storage and serve as the
        // pattern. Two 4-byte items repeated three times give 8 source bytes and 24 in total.
        // Storage is read after the resize, which may have moved it.
        if (n > 0) _KvBytes_RepeatBuffer(a->storage, size * n * itemsize, a->storage, size * itemsize);
    }
    return Kv_NewRef(op);
}

}  // namespace kv::array
