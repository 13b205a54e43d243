// Modules/_collections/collections_deque.cpp: collections.deque, a chain of 64-slot blocks that grows and
// shrinks at both ends, with its forward and reverse iterators. Element comparisons,
// finalisers and iterators may run Kavrel code that changes the deque under us: scans and
// iterators compare the mutation counter, clear detaches the elements before dropping
// them, and rotate works on local positions that it writes back once.

#include <cstring>

#include "collections_internal.h"

#include "internal/typing.h"
#include "internal/dict.h"
#include "internal/object_reduce.h"
#include "internal/ref.h"

namespace kv::collections {
namespace {

// Implements the deque and its iterators on a chain of blocks. Elements fill a contiguous run from
// first_index in first_block to last_index in last_block, both inclusive; the element count marks
// the end, since the outer links of the end blocks may be unset. Adding and removing go through
// appendRight, appendLeft, popRight and popLeft, while rotate brings an inner position to an end
// for insertion and deletion. These raise mutation_count, and scans and iterators compare it with
// the value they started from.
DequeObject *asDeque(KvObject *op) noexcept { return reinterpret_cast<DequeObject *>(op); }
Kv_ssize_t sizeOf(DequeObject *d) noexcept { return KV_SIZE(d); }
void setSize(DequeObject *d, Kv_ssize_t n) noexcept { Kv_SET_SIZE(&d->ob_base, n); }

// Prefers a cached spare, so a queue that grows at one end while it shrinks at the other reuses
// its blocks. Neither link is initialised; the caller sets the one facing the chain. Null comes
// with MemoryError set.
DequeBlock *getBlock(DequeObject *d) noexcept {
    if (d->spare_count > 0) return d->spare_blocks[--d->spare_count];
    auto *b = static_cast<DequeBlock *>(KvMem_Malloc(sizeof(DequeBlock)));
    if (!b) KvErr_NoMemory();
    return b;
}

// Keeps up to kMaxSpare blocks for getBlock and frees the rest. The slots are not looked at, so
// references in the block must have been moved or dropped before.
void releaseBlock(DequeObject *d, DequeBlock *b) noexcept {
    if (d->spare_count < kMaxSpare)
        d->spare_blocks[d->spare_count++] = b;
    else
        KvMem_Free(b);
}

// An empty deque still owns one block and has last_index equal to first_index - 1. Starting in the
// middle leaves room on both sides before another block is needed.
void centreEmpty(DequeObject *d) noexcept {
    d->first_index = kCentre + 1;
    d->last_index = kCentre;
}

/// The element count exceeds a set bound: -1 never trims, through the unsigned comparison.
bool overBound(DequeObject *d, Kv_ssize_t maxlen) noexcept {
    // The cast turns -1 into the largest size_t, which no count exceeds. With maxlen 3, a count of
    // 4 is over the bound and 3 is not.
    return static_cast<size_t>(maxlen) < static_cast<size_t>(sizeOf(d));
}

// Removes the last element and passes its reference to the caller, who has to drop it or return
// it. Since nothing is dropped here, no finaliser runs before the deque is consistent again.
KvObject *popRight(DequeObject *d) noexcept {
    if (sizeOf(d) == 0) {
        KvErr_SetString(KvExc_IndexError, "pop from an empty deque");
        return nullptr;
    }
    KvObject *item = d->last_block->items[d->last_index];
    --d->last_index;
    setSize(d, sizeOf(d) - 1);
    ++d->mutation_count;
    // The block is used up. If elements remain, they end in the last slot of the previous block.
    // If none remain, this is the sole block, so it is kept and recentred rather than released.
    if (d->last_index < 0) {
        if (sizeOf(d) > 0) {
            DequeBlock *prev = d->last_block->prev;
            releaseBlock(d, d->last_block);
            d->last_block = prev;
            d->last_index = kBlockLen - 1;
        } else {
            centreEmpty(d);
        }
    }
    return item;
}

// Works as popRight does from the other end, with the same transfer of the reference. appendRight
// uses it to trim a bounded deque.
KvObject *popLeft(DequeObject *d) noexcept {
    if (sizeOf(d) == 0) {
        KvErr_SetString(KvExc_IndexError, "pop from an empty deque");
        return nullptr;
    }
    KvObject *item = d->first_block->items[d->first_index];
    ++d->first_index;
    setSize(d, sizeOf(d) - 1);
    ++d->mutation_count;
    if (d->first_index == kBlockLen) {
        if (sizeOf(d) > 0) {
            DequeBlock *next = d->first_block->next;
            releaseBlock(d, d->first_block);
            d->first_block = next;
            d->first_index = 0;
        } else {
            centreEmpty(d);
        }
    }
    return item;
}

/// Takes over `item`. 0, or -1 with MemoryError.
int appendRight(DequeObject *d, KvObject *item, Kv_ssize_t maxlen) noexcept {
    // No slot is free on the right. The new block is linked on its left side, and last_index
    // becomes -1 so that the increment below writes slot 0. On failure the reference taken over is
    // dropped here, leaving callers nothing to clean up.
    if (d->last_index == kBlockLen - 1) {
        DequeBlock *b = getBlock(d);
        if (!b) {
            Kv_DECREF(item);
            return -1;
        }
        b->prev = d->last_block;
        d->last_block->next = b;
        d->last_block = b;
        d->last_index = -1;
    }
    // The element goes in before any trimming, so a bounded deque briefly holds maxlen + 1
    // elements: with maxlen 2, adding c to [a, b] makes [a, b, c], and popLeft then takes a out.
    // The trimmed element has left the deque before its reference is dropped.
    setSize(d, sizeOf(d) + 1);
    d->last_block->items[++d->last_index] = item;
    if (overBound(d, maxlen))
        Kv_DECREF(popLeft(d));   // the trimming pop counts as this addition's change
    else
        ++d->mutation_count;
    return 0;
}

// Takes over item as appendRight does. A new block starts at index kBlockLen so that the decrement
// writes its last slot, and a bounded deque is trimmed at the right end.
int appendLeft(DequeObject *d, KvObject *item, Kv_ssize_t maxlen) noexcept {
    if (d->first_index == 0) {
        DequeBlock *b = getBlock(d);
        if (!b) {
            Kv_DECREF(item);
            return -1;
        }
        b->next = d->first_block;
        d->first_block->prev = b;
        d->first_block = b;
        d->first_index = kBlockLen;
    }
    setSize(d, sizeOf(d) + 1);
    d->first_block->items[--d->first_index] = item;
    if (overBound(d, maxlen))
        Kv_DECREF(popRight(d));
    else
        ++d->mutation_count;
    return 0;
}

/// The end of an iteration: a pending StopIteration is consumed, any other error kept.
int finishIteration() noexcept {
    // An iterator may end with a plain null or with StopIteration set, and both have to count as a
    // normal end.
    if (KvErr_Occurred()) {
        if (!KvErr_ExceptionMatches(KvExc_StopIteration)) return -1;
        KvErr_Clear();
    }
    return 0;
}

// Feeds the items to one end one at a time, which reverses their order on the left: extending [1]
// on the left with [2, 3] gives [3, 2, 1]. Items added before an error stay in the deque.
int extendSide(DequeObject *d, KvObject *iterable, bool left) noexcept {
    if (iterable == reinterpret_cast<KvObject *>(d)) {
        // Extending from itself would chase its own growing tail.
        Ref copy{KvSequence_List(iterable)};
        if (!copy) return -1;
        return extendSide(d, copy.get(), left);
    }
    Ref it{KvObject_GetIter(iterable)};
    if (!it) return -1;
    KvObject *(*next)(KvObject *) = KV_TYPE(it.get())->tp_iternext;
    // A deque bounded to 0 keeps nothing, but the iterable still has to run to its end for its
    // side effects and errors.
    if (d->maxlen == 0) {
        while (KvObject *item = next(it.get())) Kv_DECREF(item);
        return finishIteration();
    }
    // The sole block is empty, so both ends can move to favour the growing side. Starting at slot
    // 1 for the right, or below slot 63 for the left, leaves 63 slots before another block is
    // needed.
    if (sizeOf(d) == 0) {
        d->first_index = left ? kBlockLen - 1 : 1;
        d->last_index = d->first_index - 1;
    }
    // Fetching an item may run code that changes this deque. No position is kept across the call;
    // the append helpers read blocks, indices and size afresh.
    while (KvObject *item = next(it.get())) {
        if ((left ? appendLeft(d, item, d->maxlen) : appendRight(d, item, d->maxlen)) < 0) return -1;
    }
    return finishIteration();
}

// Moves runs of pointers from one end to the other without touching reference counts. A positive n
// takes elements off the right and puts them on the left, a negative n the reverse. When a block
// cannot be allocated it returns -1, with the elements turned part of the way and none lost.
int rotate(DequeObject *d, Kv_ssize_t n) noexcept {
    Kv_ssize_t len = sizeOf(d), half = len / 2;
    if (len <= 1) return 0;
    // Picks the shorter direction: for 10 elements, 13 becomes 3, and 8 becomes 8 - 10 = -2. At
    // most len / 2 elements then have to move.
    if (n > half || n < -half) {
        n %= len;
        if (n > half)
            n -= len;
        else if (n < -half)
            n += len;
    }
    ++d->mutation_count;
    DequeBlock *leftblock = d->first_block, *rightblock = d->last_block;
    Kv_ssize_t leftindex = d->first_index, rightindex = d->last_index;
    // Holds a block emptied at one end until the other end needs one, so a long rotation passes
    // the same block round instead of allocating again.
    DequeBlock *hand = nullptr;
    int rv = 0;
    while (n > 0) {
        if (leftindex == 0) {
            DequeBlock *b = hand ? hand : getBlock(d);
            if (!b) {
                rv = -1;
                break;
            }
            hand = nullptr;
            b->next = leftblock;
            leftblock->prev = b;
            leftblock = b;
            leftindex = kBlockLen;
        }
        // A run ends at the first of three limits: steps left, elements in the source block, free
        // slots in the target. With n = 5, rightindex = 2 and leftindex = 10, m is 3; that empties
        // the right block, and the next pass moves the other 2.
        Kv_ssize_t m = n;
        if (m > rightindex + 1) m = rightindex + 1;
        if (m > leftindex) m = leftindex;
        rightindex -= m;
        leftindex -= m;
        for (Kv_ssize_t i = 0; i < m; ++i) leftblock->items[leftindex + i] = rightblock->items[rightindex + 1 + i];
        n -= m;
        // At most half of the elements move, so some always remain to the left of the emptied
        // block and prev is a real link here.
        if (rightindex < 0) {
            hand = rightblock;
            rightblock = rightblock->prev;
            rightindex = kBlockLen - 1;
        }
    }
    // The same steps with the ends exchanged. If the loop above stopped for lack of memory, n is
    // still positive and this one is skipped.
    while (n < 0) {
        if (rightindex == kBlockLen - 1) {
            DequeBlock *b = hand ? hand : getBlock(d);
            if (!b) {
                rv = -1;
                break;
            }
            hand = nullptr;
            b->prev = rightblock;
            rightblock->next = b;
            rightblock = b;
            rightindex = -1;
        }
        Kv_ssize_t m = -n;
        if (m > kBlockLen - leftindex) m = kBlockLen - leftindex;
        if (m > kBlockLen - 1 - rightindex) m = kBlockLen - 1 - rightindex;
        for (Kv_ssize_t i = 0; i < m; ++i) rightblock->items[rightindex + 1 + i] = leftblock->items[leftindex + i];
        leftindex += m;
        rightindex += m;
        n += m;
        if (leftindex == kBlockLen) {
            hand = leftblock;
            leftblock = leftblock->next;
            leftindex = 0;
        }
    }
    // The positions are written back after a failure too, because runs moved before it have
    // already left their old slots.
    if (hand) releaseBlock(d, hand);
    d->first_block = leftblock;
    d->last_block = rightblock;
    d->first_index = leftindex;
    d->last_index = rightindex;
    return rv;
}

/// Detaches every element onto a fresh block before dropping them, so that finalisers
/// find an empty deque that is safe to use.
void clearDeque(DequeObject *d) noexcept {
    if (sizeOf(d) == 0) return;
    // The block is obtained before anything is detached, since the deque needs a block of its own
    // in any state that a finaliser can see.
    DequeBlock *fresh = getBlock(d);
    if (!fresh) {
        // Without a fresh block the elements are popped one by one, which leaves a usable deque
        // before each drop. The MemoryError is cleared because this function has no way to report
        // it.
        KvErr_Clear();
        while (sizeOf(d) > 0) Kv_DECREF(popRight(d));
        return;
    }
    // The old chain is remembered in locals and the deque made empty before the first drop, so
    // code run by finalisers cannot reach the slots being walked here.
    Kv_ssize_t n = sizeOf(d);
    DequeBlock *b = d->first_block;
    Kv_ssize_t index = d->first_index;
    setSize(d, 0);
    d->first_block = d->last_block = fresh;
    centreEmpty(d);
    ++d->mutation_count;
    while (n > 0) {
        // The first run may start inside a block: with first_index 60 and 10 elements, the runs
        // are 4 and 6.
        Kv_ssize_t run = kBlockLen - index < n ? kBlockLen - index : n;
        for (Kv_ssize_t i = 0; i < run; ++i) Kv_DECREF(b->items[index + i]);
        n -= run;
        // For the last block this link may be unset; it is loaded but not followed, because n has
        // reached 0 by then.
        DequeBlock *next = b->next;
        releaseBlock(d, b);   // the finalisers above may have taken spare blocks; storing is still sound
        b = next;
        index = 0;
    }
}

/// The block and slot of element i (0 <= i < count), walking from the left end when
/// `fromLeft`, else from the right end.
KvObject **slotOf(DequeObject *d, Kv_ssize_t i, bool fromLeft) noexcept {
    // p counts slots from the start of first_block. With first_index 60 and i = 10, p is 70, which
    // means one block on and slot 6. From the right, the number of hops is the last element's
    // block number minus this one's.
    Kv_ssize_t p = i + d->first_index;
    DequeBlock *b;
    if (fromLeft) {
        b = d->first_block;
        for (Kv_ssize_t k = p / kBlockLen; k > 0; --k) b = b->next;
    } else {
        b = d->last_block;
        for (Kv_ssize_t k = (d->first_index + sizeOf(d) - 1) / kBlockLen - p / kBlockLen; k > 0; --k) b = b->prev;
    }
    return &b->items[p % kBlockLen];
}

bool checkIndex(DequeObject *d, Kv_ssize_t i) noexcept {
    // As size_t a negative index becomes huge, so one comparison checks both bounds.
    if (static_cast<size_t>(i) >= static_cast<size_t>(sizeOf(d))) {
        KvErr_SetString(KvExc_IndexError, "deque index out of range");
        return false;
    }
    return true;
}

// Both ends are read directly and inner elements are reached from the nearer end, so access costs
// most in the middle of a long deque.
KvObject *dequeItem(KvObject *op, Kv_ssize_t i) noexcept {
    DequeObject *d = asDeque(op);
    if (!checkIndex(d, i)) return nullptr;
    KvObject *item;
    if (i == 0)
        item = d->first_block->items[d->first_index];
    else if (i == sizeOf(d) - 1)
        item = d->last_block->items[d->last_index];
    else
        item = *slotOf(d, i, i < sizeOf(d) / 2);
    return Kv_NewRef(item);
}

// Turns element i to the left end, pops it and turns back. For index 1 of [a, b, c], rotate(-1)
// gives [b, c, a], the pop leaves [c, a], and rotate(1) gives [a, c]. The callers make sure that i
// is in range.
int delItem(DequeObject *d, Kv_ssize_t i) noexcept {
    if (rotate(d, -i) < 0) return -1;
    KvObject *item = popLeft(d);
    int rv = rotate(d, i);
    // Dropped after the order is restored, because the element's finaliser may look at the deque.
    Kv_XDECREF(item);
    return rv;
}

// A null v is a request to delete. Replacing an element leaves mutation_count alone, so iterators
// already running carry on and meet the new value.
int dequeAssItem(KvObject *op, Kv_ssize_t i, KvObject *v) noexcept {
    DequeObject *d = asDeque(op);
    if (!checkIndex(d, i)) return -1;
    if (!v) return delItem(d, i);
    KvObject **slot = slotOf(d, i, i <= (sizeOf(d) + 1) / 2);
    KvObject *old = *slot;
    *slot = Kv_NewRef(v);
    // The old element goes last, when the slot already holds the new one, because its finaliser
    // may read or change this deque.
    Kv_DECREF(old);
    return 0;
}

/// A left-to-right walk that survives code run between steps only while the counter holds.
struct Cursor {
    DequeBlock *block;
    Kv_ssize_t index;
    void step() noexcept {
        // Stepping past the last element can load an unset link, so loops using a cursor count
        // elements and read through block only while some remain.
        if (++index == kBlockLen) {
            block = block->next;
            index = 0;
        }
    }
};

bool mutated(DequeObject *d, uint64_t start) noexcept { return d->mutation_count != start; }

// The exception type depends on the caller: dequeRemove asks for IndexError, the other scans and
// the iterators for RuntimeError.
void raiseMutated(KvObject *kind) noexcept { KvErr_SetString(kind, "deque mutated during iteration"); }

/// Compares element `*c` with value: 1 equal, 0 not, -1 error; the element is held meanwhile.
int compareAt(Cursor &c, KvObject *value) noexcept {
    Ref item = Ref::borrow(c.block->items[c.index]);
    return KvObject_RichCompareBool(item.get(), value, KvCmp_EQUAL);
}

// A match or an error is returned before the counter is checked, so it stands even if the
// comparison changed the deque. An unchanged deque is required only for going on to the next
// element.
int dequeContains(KvObject *op, KvObject *value) noexcept {
    DequeObject *d = asDeque(op);
    Cursor c{d->first_block, d->first_index};
    uint64_t start = d->mutation_count;
    for (Kv_ssize_t n = sizeOf(d); n > 0; --n) {
        int cmp = compareAt(c, value);
        if (cmp != 0) return cmp;
        if (mutated(d, start)) {
            raiseMutated(KvExc_RuntimeError);
            return -1;
        }
        c.step();
    }
    return 0;
}

KvObject *dequeCount(KvObject *op, KvObject *value) noexcept {
    DequeObject *d = asDeque(op);
    Cursor c{d->first_block, d->first_index};
    uint64_t start = d->mutation_count;
    Kv_ssize_t found = 0;
    for (Kv_ssize_t n = sizeOf(d); n > 0; --n) {
        int cmp = compareAt(c, value);
        if (cmp < 0) return nullptr;
        // Checked after a match as well, unlike in dequeContains, because the total needs the walk
        // to go on.
        if (mutated(d, start)) {
            raiseMutated(KvExc_RuntimeError);
            return nullptr;
        }
        found += cmp;
        c.step();
    }
    return KvLong_FromSsize_t(found);
}

KvObject *dequeIndex(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("index", nargs, 1, 3)) return nullptr;
    DequeObject *d = asDeque(op);
    Kv_ssize_t start = 0, stop = KV_SSIZE_T_MAX;
    if (nargs > 1 && !_KvEval_SliceIndexNotNone(args[1], &start)) return nullptr;
    if (nargs > 2 && !_KvEval_SliceIndexNotNone(args[2], &stop)) return nullptr;
    // Read after both bounds are converted, because the conversion can run code that changes the
    // deque.
    Kv_ssize_t n = sizeOf(d);
    // Negative bounds count from the end and are then clamped: with n = 5, start -2 becomes 3 and
    // -9 becomes 0, while the default stop becomes 5.
    if (start < 0 && (start += n) < 0) start = 0;
    if (stop < 0 && (stop += n) < 0) stop = 0;
    if (stop > n) stop = n;
    if (start > stop) start = stop;
    Cursor c{d->first_block, d->first_index + start};
    // Hops over whole blocks without comparing their elements: first_index 10 and start 150 give
    // 160, which is two hops and slot 32.
    while (c.index >= kBlockLen) {
        c.block = c.block->next;
        c.index -= kBlockLen;
    }
    uint64_t startCount = d->mutation_count;
    for (Kv_ssize_t i = start; i < stop; ++i) {
        int cmp = compareAt(c, args[0]);
        if (cmp > 0) return KvLong_FromSsize_t(i);
        if (cmp < 0) return nullptr;
        if (mutated(d, startCount)) {
            raiseMutated(KvExc_RuntimeError);
            return nullptr;
        }
        c.step();
    }
    KvErr_SetString(KvExc_ValueError, "deque.index(x): x not in deque");
    return nullptr;
}

KvObject *dequeRemove(KvObject *op, KvObject *value) noexcept {
    DequeObject *d = asDeque(op);
    Cursor c{d->first_block, d->first_index};
    uint64_t start = d->mutation_count;
    Kv_ssize_t n = sizeOf(d);
    for (Kv_ssize_t i = 0; i < n; ++i) {
        int cmp = compareAt(c, value);
        if (cmp < 0) return nullptr;
        // The counter is tested before a match is used, because i was counted on the unchanged
        // deque and delItem could otherwise take out a different element.
        if (mutated(d, start)) {
            raiseMutated(KvExc_IndexError);
            return nullptr;
        }
        if (cmp > 0) {
            if (delItem(d, i) < 0) return nullptr;
            Kv_RETURN_NONE;
        }
        c.step();
    }
    KvErr_SetString(KvExc_ValueError, "deque.remove(x): x not in deque");
    return nullptr;
}

KvObject *dequeInsert(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("insert", nargs, 2, 2)) return nullptr;
    DequeObject *d = asDeque(op);
    Ref index{_KvNumber_Index(args[0])};
    if (!index) return nullptr;
    Kv_ssize_t i = KvLong_AsSsize_t(index.get());
    if (i == -1 && KvErr_Occurred()) return nullptr;
    Kv_ssize_t n = sizeOf(d);
    // A full deque refuses the insertion instead of trimming an element at one end. An unbounded
    // one has maxlen -1, which no size equals.
    if (d->maxlen == n) {
        KvErr_SetString(KvExc_IndexError, "deque already at its maximum size");
        return nullptr;
    }
    KvObject *value = args[1];
    // Indices at or beyond either end become a plain append on that side, which leaves a position
    // strictly inside for the rotation below.
    if (i >= n) {
        if (appendRight(d, Kv_NewRef(value), d->maxlen) < 0) return nullptr;
        Kv_RETURN_NONE;
    }
    if (i <= -n || i == 0) {
        if (appendLeft(d, Kv_NewRef(value), d->maxlen) < 0) return nullptr;
        Kv_RETURN_NONE;
    }
    // Brings the insertion point to an end, adds there and turns back. Inserting x at 1 in [a, b,
    // c, d] goes through [b, c, d, a] and [x, b, c, d, a] to [a, x, b, c, d]. At -1 the turn gives
    // [d, a, b, c], x is added on the right, and turning back gives [a, b, c, x, d].
    if (rotate(d, -i) < 0) return nullptr;
    int rv = i < 0 ? appendRight(d, Kv_NewRef(value), d->maxlen) : appendLeft(d, Kv_NewRef(value), d->maxlen);
    if (rv < 0 || rotate(d, i) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Swaps pairs from the outside in, so the middle element of an odd count stays where it is. The
// counter is not raised, and an iterator already running goes on over the swapped slots.
void reverseDeque(DequeObject *d) noexcept {
    Cursor l{d->first_block, d->first_index};
    DequeBlock *rb = d->last_block;
    Kv_ssize_t ri = d->last_index;
    for (Kv_ssize_t n = sizeOf(d) / 2; n > 0; --n) {
        KvObject *tmp = l.block->items[l.index];
        l.block->items[l.index] = rb->items[ri];
        rb->items[ri] = tmp;
        l.step();
        if (--ri < 0) {
            rb = rb->prev;
            ri = kBlockLen - 1;
        }
    }
}

// Sets up what the other functions rely on: one block, centred ends and no bound. If the block
// cannot be allocated, dropping obj runs dequeDealloc while first_block is still null, which is
// why that function tests for it.
KvObject *newEmptyDeque(KvTypeObject *type) noexcept {
    Ref obj{type->tp_alloc(type, 0)};
    if (!obj) return nullptr;
    DequeObject *d = asDeque(obj.get());
    auto *b = static_cast<DequeBlock *>(KvMem_Malloc(sizeof(DequeBlock)));
    if (!b) {
        KvErr_NoMemory();
        return nullptr;
    }
    d->first_block = d->last_block = b;
    centreEmpty(d);
    setSize(d, 0);
    d->mutation_count = 0;
    d->maxlen = -1;
    d->spare_count = 0;
    d->weakrefs = nullptr;
    return obj.release();
}

KvObject *dequeNew(KvTypeObject *type, KvObject *, KvObject *) noexcept { return newEmptyDeque(type); }

// __init__ can be called again on a filled deque, so old elements are cleared before new ones are
// added. The arguments are checked first, and a bad maxlen leaves the deque as it was.
int dequeInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"iterable", "maxlen", nullptr};
    KvObject *iterable = nullptr, *maxlenObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OO:deque", const_cast<char **>(keywords), &iterable,
                                     &maxlenObj))
        return -1;
    DequeObject *d = asDeque(op);
    Kv_ssize_t maxlen = -1;
    if (maxlenObj && maxlenObj != Kv_None) {
        maxlen = KvLong_AsSsize_t(maxlenObj);
        if (maxlen == -1 && KvErr_Occurred()) return -1;
        if (maxlen < 0) {
            KvErr_SetString(KvExc_ValueError, "maxlen must be non-negative");
            return -1;
        }
    }
    // The bound is in place before the items arrive, so extendSide trims as it goes: deque("abcd",
    // 2) ends up holding c and d.
    d->maxlen = maxlen;
    if (sizeOf(d) > 0) clearDeque(d);
    if (iterable && extendSide(d, iterable, false) < 0) return -1;
    return 0;
}

KvObject *copyDeque(KvObject *op) noexcept {
    DequeObject *d = asDeque(op);
    CollectionsState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    // The exact type can be copied slot by slot. A subclass instance is built through its own
    // constructor instead, which may return anything, so the result's type is checked before
    // callers treat it as a DequeObject.
    if (KV_TYPE(op) == st->deque_type) {
        Ref result{newEmptyDeque(st->deque_type)};
        if (!result) return nullptr;
        DequeObject *r = asDeque(result.get());
        r->maxlen = d->maxlen;
        if (sizeOf(d) > 0) {
            // Just appends on the right follow, so the copy starts near the left edge of its
            // block.
            r->first_index = 1;
            r->last_index = 0;
            Cursor c{d->first_block, d->first_index};
            for (Kv_ssize_t n = sizeOf(d); n > 0; --n, c.step())
                if (appendRight(r, Kv_NewRef(c.block->items[c.index]), r->maxlen) < 0) return nullptr;
        }
        return result.release();
    }
    KvObject *type = reinterpret_cast<KvObject *>(KV_TYPE(op));
    // maxlen is passed along when a bound is set, so an unbounded subclass needs a constructor
    // that accepts just an iterable.
    Ref result{d->maxlen == -1 ? KvObject_CallOneArg(type, op) : KvObject_CallFunction(type, "On", op, d->maxlen)};
    if (!result) return nullptr;
    if (!KvType_IsSubtype(KV_TYPE(result.get()), st->deque_type)) {
        KvErr_Format(KvExc_TypeError, "%.200s() must return a deque, not %.200s", KV_TYPE(op)->tp_name,
                     KV_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return result.release();
}

KvObject *dequeCopyMethod(KvObject *op, KvObject *) noexcept { return copyDeque(op); }

// The left operand decides the type and bound of the result: [1, 2, 3] with maxlen 3 plus [4]
// gives [2, 3, 4]. The elements of other are added to the copy, and op stays as it was.
KvObject *dequeConcat(KvObject *op, KvObject *other) noexcept {
    CollectionsState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    int ok = KvObject_IsInstance(other, reinterpret_cast<KvObject *>(st->deque_type));
    if (ok < 0) return nullptr;
    if (!ok) {
        KvErr_Format(KvExc_TypeError, "can only concatenate deque (not \"%.200s\") to deque",
                     KV_TYPE(other)->tp_name);
        return nullptr;
    }
    Ref result{copyDeque(op)};
    if (!result || extendSide(asDeque(result.get()), other, false) < 0) return nullptr;
    return result.release();
}

int inplaceRepeat(DequeObject *d, Kv_ssize_t n) noexcept {
    Kv_ssize_t count = sizeOf(d);
    if (count == 0 || n == 1) return 0;
    if (n <= 0) {
        clearDeque(d);
        return 0;
    }
    // A single element is written straight into the free slots, with n first cut to the bound so
    // that no trimming is needed. If last_index is 60 and 10 more are wanted, the runs are 3 and
    // then 7.
    if (count == 1) {
        if (d->maxlen != -1 && n > d->maxlen) n = d->maxlen;
        ++d->mutation_count;
        KvObject *item = d->first_block->items[d->first_index];
        Kv_ssize_t added = 0, need = n - 1;
        int rv = 0;
        while (added < need) {
            if (d->last_index == kBlockLen - 1) {
                DequeBlock *b = getBlock(d);
                if (!b) {
                    rv = -1;
                    break;
                }
                b->prev = d->last_block;
                d->last_block->next = b;
                d->last_block = b;
                d->last_index = -1;
            }
            Kv_ssize_t run = kBlockLen - 1 - d->last_index;
            if (run > need - added) run = need - added;
            for (Kv_ssize_t i = 0; i < run; ++i) d->last_block->items[++d->last_index] = Kv_NewRef(item);
            added += run;
        }
        // The size is set from what was really added, so it matches the filled slots after a
        // failed allocation too.
        setSize(d, sizeOf(d) + added);
        return rv;
    }
    // Checks by division that count * n fits, so that the product taken below cannot overflow.
    if (static_cast<size_t>(count) > static_cast<size_t>(KV_SSIZE_T_MAX) / static_cast<size_t>(n)) {
        KvErr_NoMemory();
        return -1;
    }
    // A snapshot of the original elements, because the deque itself grows and may be trimmed while
    // it is extended.
    Ref items{KvSequence_List(reinterpret_cast<KvObject *>(d))};
    if (!items) return -1;
    // Repetitions that would be trimmed away again are skipped. With 3 elements, maxlen 7 and n =
    // 5, n becomes (7 + 2) / 3 = 3, and the 9 elements are trimmed to the same last 7 that 15
    // would leave.
    if (d->maxlen != -1 && n * count > d->maxlen) n = (d->maxlen + count - 1) / count;
    for (Kv_ssize_t i = 0; i < n - 1; ++i)
        if (extendSide(d, items.get(), false) < 0) return -1;
    return 0;
}

KvObject *dequeInplaceRepeat(KvObject *op, Kv_ssize_t n) noexcept {
    if (inplaceRepeat(asDeque(op), n) < 0) return nullptr;
    return Kv_NewRef(op);
}

KvObject *dequeRepeat(KvObject *op, Kv_ssize_t n) noexcept {
    Ref result{copyDeque(op)};
    if (!result || inplaceRepeat(asDeque(result.get()), n) < 0) return nullptr;
    return result.release();
}

KvObject *dequeInplaceConcat(KvObject *op, KvObject *other) noexcept {
    if (extendSide(asDeque(op), other, false) < 0) return nullptr;
    return Kv_NewRef(op);
}

Kv_ssize_t dequeLength(KvObject *op) noexcept { return sizeOf(asDeque(op)); }

KvObject *dequeRichCompare(KvObject *v, KvObject *w, int op) noexcept {
    CollectionsState *st = stateOfType(KV_TYPE(v));
    if (!st) return nullptr;
    if (!KvType_IsSubtype(KV_TYPE(v), st->deque_type) || !KvType_IsSubtype(KV_TYPE(w), st->deque_type)) Kv_RETURN_NOTIMPLEMENTED;
    // Equality is settled without comparing elements where possible: a deque equals itself
    // whatever it holds, and different lengths mean unequal.
    if (op == KvCmp_EQUAL || op == KvCmp_NOT_EQUAL) {
        bool eq = v == w;
        if (!eq && sizeOf(asDeque(v)) != sizeOf(asDeque(w))) return KvBool_FromLong(op == KvCmp_NOT_EQUAL);
        if (eq) return KvBool_FromLong(op == KvCmp_EQUAL);
    }
    Ref it1{KvObject_GetIter(v)};
    if (!it1) return nullptr;
    Ref it2{KvObject_GetIter(w)};
    if (!it2) return nullptr;
    Ref x, y;
    for (;;) {
        // The right side is advanced even when the left has ended, so that the switch below can
        // tell equal lengths from a shorter left side.
        x.reset(KvIter_Next(it1.get()));
        if (!x && KvErr_Occurred()) return nullptr;
        y.reset(KvIter_Next(it2.get()));
        if (!x || !y) break;
        int eq = KvObject_RichCompareBool(x.get(), y.get(), KvCmp_EQUAL);
        if (eq < 0) return nullptr;
        // The first unequal pair decides with the requested operator: [1, 5] < [2, 0] returns the
        // result of 1 < 2.
        if (!eq) return KvObject_RichCompare(x.get(), y.get(), op);
    }
    if (KvErr_Occurred()) return nullptr;
    bool leftHad = static_cast<bool>(x), rightHad = static_cast<bool>(y);
    bool r = false;
    // The shared elements were all equal, so length decides: in [1, 2] < [1, 2, 3] the left side
    // has ended while y holds 3, which makes rightHad true.
    switch (op) {
        case KvCmp_LESS: r = rightHad; break;
        case KvCmp_LESS_EQUAL: r = !leftHad; break;
        case KvCmp_EQUAL: r = !leftHad && !rightHad; break;
        case KvCmp_NOT_EQUAL: r = leftHad || rightHad; break;
        case KvCmp_GREATER: r = leftHad; break;
        case KvCmp_GREATER_EQUAL: r = !rightHad; break;
    }
    return KvBool_FromLong(r);
}

// A deque that contains itself comes back here while it is being printed, and the inner visit
// returns the dots. Once the outer call has entered, each way out has to leave again, or later
// calls would print the dots too.
KvObject *dequeRepr(KvObject *op) noexcept {
    int entered = Kv_ReprEnter(op);
    if (entered < 0) return nullptr;
    if (entered > 0) return KvUnicode_FromString("[...]");
    Ref items{KvSequence_List(op)};
    if (!items) {
        Kv_ReprLeave(op);
        return nullptr;
    }
    DequeObject *d = asDeque(op);
    const char *name = shortTypeName(KV_TYPE(op));
    KvObject *result = d->maxlen == -1 ? KvUnicode_FromFormat("%s(%R)", name, items.get())
                                       : KvUnicode_FromFormat("%s(%R, maxlen=%zd)", name, items.get(), d->maxlen);
    Kv_ReprLeave(op);
    return result;
}

// Returns type, constructor arguments, instance state and an iterator over the elements. A bounded
// deque gets an empty iterable and its maxlen as arguments, so the bound is set before the
// elements are added back. The N codes hand over state and it, so neither is dropped after that.
KvObject *dequeReduce(KvObject *op, KvObject *) noexcept {
    KvObject *state = _KvObject_CallGetState(op, 0);
    if (!state) return nullptr;
    KvObject *it = KvObject_GetIter(op);
    if (!it) {
        Kv_DECREF(state);
        return nullptr;
    }
    DequeObject *d = asDeque(op);
    KvObject *type = reinterpret_cast<KvObject *>(KV_TYPE(op));
    if (d->maxlen == -1) return Kv_BuildValue("O()NN", type, state, it);
    return Kv_BuildValue("O(()n)NN", type, d->maxlen, state, it);
}

KvObject *dequeSizeof(KvObject *op, KvObject *) noexcept {
    DequeObject *d = asDeque(op);
    // Counts the blocks that the elements span, rounded up: first_index 60 and 10 elements give
    // (60 + 10 + 63) / 64 = 2.
    Kv_ssize_t blocks = (d->first_index + sizeOf(d) + kBlockLen - 1) / kBlockLen;
    return KvLong_FromSize_t(static_cast<size_t>(KV_TYPE(op)->tp_basicsize) +
                             static_cast<size_t>(blocks) * sizeof(DequeBlock));
}

KvObject *dequeAppendMethod(KvObject *op, KvObject *item) noexcept {
    DequeObject *d = asDeque(op);
    // The argument is borrowed while appendRight takes over a reference, so a new one is made for
    // it.
    if (appendRight(d, Kv_NewRef(item), d->maxlen) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *dequeAppendLeftMethod(KvObject *op, KvObject *item) noexcept {
    DequeObject *d = asDeque(op);
    if (appendLeft(d, Kv_NewRef(item), d->maxlen) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// The reference taken out of the deque becomes the method's result; null means that popRight has
// set IndexError.
KvObject *dequePop(KvObject *op, KvObject *) noexcept { return popRight(asDeque(op)); }
KvObject *dequePopLeft(KvObject *op, KvObject *) noexcept { return popLeft(asDeque(op)); }

KvObject *dequeClearMethod(KvObject *op, KvObject *) noexcept {
    clearDeque(asDeque(op));
    Kv_RETURN_NONE;
}

KvObject *dequeExtend(KvObject *op, KvObject *iterable) noexcept {
    if (extendSide(asDeque(op), iterable, false) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *dequeExtendLeft(KvObject *op, KvObject *iterable) noexcept {
    if (extendSide(asDeque(op), iterable, true) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *dequeReverse(KvObject *op, KvObject *) noexcept {
    reverseDeque(asDeque(op));
    Kv_RETURN_NONE;
}

KvObject *dequeRotate(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("rotate", nargs, 0, 1)) return nullptr;
    Kv_ssize_t n = 1;
    if (nargs == 1) {
        Ref index{_KvNumber_Index(args[0])};
        if (!index) return nullptr;
        n = KvLong_AsSsize_t(index.get());
        if (n == -1 && KvErr_Occurred()) return nullptr;
    }
    if (rotate(asDeque(op), n) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Translates the internal -1 to None. The getter has no setter beside it in dequeGetSets, so the
// bound changes through __init__.
KvObject *dequeMaxlen(KvObject *op, void *) noexcept {
    DequeObject *d = asDeque(op);
    if (d->maxlen == -1) Kv_RETURN_NONE;
    return KvLong_FromSsize_t(d->maxlen);
}

// Visits the filled slots alone. Pops leave stale pointers behind in the other slots, and visiting
// those would report references the deque no longer owns.
int dequeTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    DequeObject *d = asDeque(op);
    Kv_VISIT(KV_TYPE(op));
    Cursor c{d->first_block, d->first_index};
    for (Kv_ssize_t n = sizeOf(d); n > 0; --n, c.step()) Kv_VISIT(c.block->items[c.index]);
    return 0;
}

int dequeGcClear(KvObject *op) noexcept {
    clearDeque(asDeque(op));
    return 0;
}

// first_block is null if construction failed before a block was set. clearDeque swaps in another
// block and may fill the spare cache, so first_block is read again afterwards and the spares are
// freed last. The type is held in a local because op is gone when its reference is dropped.
void dequeDealloc(KvObject *op) noexcept {
    DequeObject *d = asDeque(op);
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    if (d->weakrefs) KvObject_ClearWeakRefs(op);
    if (d->first_block) {
        clearDeque(d);
        KvMem_Free(d->first_block);
        d->first_block = d->last_block = nullptr;
    }
    for (Kv_ssize_t i = 0; i < d->spare_count; ++i) KvMem_Free(d->spare_blocks[i]);
    d->spare_count = 0;
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvObject *makeIterator(DequeObject *d, KvTypeObject *type, bool reverse) noexcept;

KvObject *dequeIter(KvObject *op) noexcept {
    CollectionsState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    return makeIterator(asDeque(op), st->deque_iterator_type, false);
}

KvObject *dequeReversed(KvObject *op, KvObject *) noexcept {
    CollectionsState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    return makeIterator(asDeque(op), st->deque_reverse_iterator_type, true);
}

KvMethodEntry dequeMethods[] = {
    {"append", KV_CFUNC(dequeAppendMethod), METH_ONEARG, "Add an element to the right side of the deque."},
    {"appendleft", KV_CFUNC(dequeAppendLeftMethod), METH_ONEARG, "Add an element to the left side of the deque."},
    {"clear", KV_CFUNC(dequeClearMethod), METH_ZEROARGS, "Remove all elements from the deque."},
    {"__copy__", KV_CFUNC(dequeCopyMethod), METH_ZEROARGS, "Return a shallow copy of a deque."},
    {"copy", KV_CFUNC(dequeCopyMethod), METH_ZEROARGS, "Return a shallow copy of a deque."},
    {"count", KV_CFUNC(dequeCount), METH_ONEARG, "Return number of occurrences of value."},
    {"extend", KV_CFUNC(dequeExtend), METH_ONEARG, "Extend the right side of the deque with elements from the iterable."},
    {"extendleft", KV_CFUNC(dequeExtendLeft), METH_ONEARG,
     "Extend the left side of the deque with elements from the iterable."},
    {"index", KV_CFUNC(dequeIndex), METH_VECTOR,
     "index($self, value, [start, [stop]])\n--\n\nReturn first index of value.\n\nRaises ValueError if the value is "
     "not present."},
    {"insert", KV_CFUNC(dequeInsert), METH_VECTOR, "insert($self, index, value, /)\n--\n\nInsert value before index."},
    {"pop", KV_CFUNC(dequePop), METH_ZEROARGS, "Remove and return the rightmost element."},
    {"popleft", KV_CFUNC(dequePopLeft), METH_ZEROARGS, "Remove and return the leftmost element."},
    {"__reduce__", KV_CFUNC(dequeReduce), METH_ZEROARGS, "Return state information for pickling."},
    {"remove", KV_CFUNC(dequeRemove), METH_ONEARG, "Remove first occurrence of value."},
    {"__reversed__", KV_CFUNC(dequeReversed), METH_ZEROARGS, "Return a reverse iterator over the deque."},
    {"reverse", KV_CFUNC(dequeReverse), METH_ZEROARGS, "Reverse *IN PLACE*."},
    {"rotate", KV_CFUNC(dequeRotate), METH_VECTOR,
     "rotate($self, n=1, /)\n--\n\nRotate the deque n steps to the right.  If n is negative, rotates left."},
    {"__sizeof__", KV_CFUNC(dequeSizeof), METH_ZEROARGS, "Return the size of the deque in memory, in bytes."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "deques are generic over the type of their contents"},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry dequeGetSets[] = {
    {"maxlen", dequeMaxlen, nullptr, "maximum size of a deque or None if unbounded", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMemberEntry dequeMembers[] = {
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(DequeObject, weakrefs), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Hashing is refused because deques compare by content and that content can change.
KvSlotEntry dequeSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(dequeDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(dequeRepr)},
    {Kv_tp_hash, reinterpret_cast<void *>(KvObject_HashNotImplemented)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_doc, const_cast<char *>("deque([iterable[, maxlen]])\n--\n\n"
                                   "A list-like sequence optimized for data accesses near its endpoints.")},
    {Kv_tp_traverse, reinterpret_cast<void *>(dequeTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(dequeGcClear)},
    {Kv_tp_richcompare, reinterpret_cast<void *>(dequeRichCompare)},
    {Kv_tp_iter, reinterpret_cast<void *>(dequeIter)},
    {Kv_tp_getset, dequeGetSets},
    {Kv_tp_init, reinterpret_cast<void *>(dequeInit)},
    {Kv_tp_alloc, reinterpret_cast<void *>(KvType_GenericAlloc)},
    {Kv_tp_new, reinterpret_cast<void *>(dequeNew)},
    {Kv_tp_free, reinterpret_cast<void *>(KvObject_GC_Del)},
    {Kv_tp_methods, dequeMethods},
    {Kv_tp_members, dequeMembers},
    {Kv_sq_length, reinterpret_cast<void *>(dequeLength)},
    {Kv_sq_concat, reinterpret_cast<void *>(dequeConcat)},
    {Kv_sq_repeat, reinterpret_cast<void *>(dequeRepeat)},
    {Kv_sq_item, reinterpret_cast<void *>(dequeItem)},
    {Kv_sq_ass_item, reinterpret_cast<void *>(dequeAssItem)},
    {Kv_sq_contains, reinterpret_cast<void *>(dequeContains)},
    {Kv_sq_inplace_concat, reinterpret_cast<void *>(dequeInplaceConcat)},
    {Kv_sq_inplace_repeat, reinterpret_cast<void *>(dequeInplaceRepeat)},
    {0, nullptr},
};

// Subclassing is allowed, which is why copyDeque and dequeRichCompare have to expect types other
// than deque_type. The sequence flag lets a deque match sequence patterns.
KvType_Spec dequeSpec = {"collections.deque", static_cast<int32_t>(sizeof(DequeObject)), 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE |
                             Kv_TPFLAGS_SEQUENCE,
                         dequeSlots};

// ---- the iterators ------------------------------------------------------------------------------

struct DequeIterObject {
    KvObject ob_base;
    DequeBlock *block;
    Kv_ssize_t index;
    KvObject *deque;
    uint64_t expected_count;
    Kv_ssize_t remaining;
};

static_assert(offsetof(DequeIterObject, block) == sizeof(KvObject) &&
              offsetof(DequeIterObject, index) < offsetof(DequeIterObject, deque) &&
              offsetof(DequeIterObject, deque) < offsetof(DequeIterObject, expected_count) &&
              offsetof(DequeIterObject, expected_count) < offsetof(DequeIterObject, remaining));

DequeIterObject *asIter(KvObject *op) noexcept { return reinterpret_cast<DequeIterObject *>(op); }

// Tracking comes last, because the new object's fields are not initialised by the allocation and
// the collector may visit them as soon as it is tracked.
KvObject *makeIterator(DequeObject *d, KvTypeObject *type, bool reverse) noexcept {
    DequeIterObject *it = KvObject_GC_New(DequeIterObject, type);
    if (!it) return nullptr;
    it->block = reverse ? d->last_block : d->first_block;
    it->index = reverse ? d->last_index : d->first_index;
    it->deque = Kv_NewRef(reinterpret_cast<KvObject *>(d));
    it->expected_count = d->mutation_count;
    it->remaining = sizeOf(d);
    KvObject_GC_Track(it);
    return reinterpret_cast<KvObject *>(it);
}

// Also sets remaining to 0, so the length hint drops to 0 and a reverse iterator ends quietly on
// later calls. iterNext compares the counter first and raises again.
bool iterMutated(DequeIterObject *it) noexcept {
    if (it->expected_count == asDeque(it->deque)->mutation_count) return false;
    it->remaining = 0;
    raiseMutated(KvExc_RuntimeError);
    return true;
}

KvObject *iterNext(KvObject *op) noexcept {
    DequeIterObject *it = asIter(op);
    // With the counter tested first, an iterator that has already finished still raises if the
    // deque has changed since.
    if (iterMutated(it) || it->remaining == 0) return nullptr;
    KvObject *item = it->block->items[it->index];
    ++it->index;
    --it->remaining;
    // Moves on only when an element remains there, because the last block's link may be unset.
    if (it->index == kBlockLen && it->remaining > 0) {
        it->block = it->block->next;
        it->index = 0;
    }
    return Kv_NewRef(item);
}

KvObject *revIterNext(KvObject *op) noexcept {
    DequeIterObject *it = asIter(op);
    // The order of tests differs from iterNext: a finished reverse iterator ends without looking
    // at the counter, even if the deque has changed.
    if (it->remaining == 0 || iterMutated(it)) return nullptr;
    KvObject *item = it->block->items[it->index];
    --it->index;
    --it->remaining;
    if (it->index < 0 && it->remaining > 0) {
        it->block = it->block->prev;
        it->index = kBlockLen - 1;
    }
    return Kv_NewRef(item);
}

// Rebuilds an iterator from the arguments that iterReduce produces, by stepping over the first
// index items. An index past the end leaves it exhausted without an error, and zero or a negative
// one skips nothing.
KvObject *iterNewKind(KvTypeObject *type, KvObject *args, bool reverse) noexcept {
    CollectionsState *st = stateOfType(type);
    if (!st) return nullptr;
    KvObject *deque;
    Kv_ssize_t index = 0;
    if (!KvArg_ParseTuple(args, "O!|n", st->deque_type, &deque, &index)) return nullptr;
    Ref it{makeIterator(asDeque(deque), type, reverse)};
    if (!it) return nullptr;
    KvObject *(*next)(KvObject *) = reverse ? revIterNext : iterNext;
    for (Kv_ssize_t i = 0; i < index; ++i) {
        KvObject *item = next(it.get());
        if (!item) {
            if (KvErr_Occurred()) return nullptr;
            break;
        }
        Kv_DECREF(item);
    }
    return it.release();
}

KvObject *iterNew(KvTypeObject *type, KvObject *args, KvObject *) noexcept { return iterNewKind(type, args, false); }
KvObject *revIterNew(KvTypeObject *type, KvObject *args, KvObject *) noexcept { return iterNewKind(type, args, true); }

KvObject *iterLengthHint(KvObject *op, KvObject *) noexcept { return KvLong_FromSsize_t(asIter(op)->remaining); }

// Saves the deque and the number of elements already passed: with 5 elements and 3 remaining, the
// position is 2.
KvObject *iterReduce(KvObject *op, KvObject *) noexcept {
    DequeIterObject *it = asIter(op);
    return Kv_BuildValue("O(On)", reinterpret_cast<KvObject *>(KV_TYPE(op)), it->deque,
                         sizeOf(asDeque(it->deque)) - it->remaining);
}

int iterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(asIter(op)->deque);
    return 0;
}

int iterClear(KvObject *op) noexcept {
    Kv_CLEAR(asIter(op)->deque);
    return 0;
}

// The memory is freed directly and not through tp_free, which fits types that cannot be
// subclassed: kIterFlags leaves out the base type flag.
void iterDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    Kv_CLEAR(asIter(op)->deque);
    KvObject_GC_Del(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMethodEntry iterMethods[] = {
    {"__length_hint__", KV_CFUNC(iterLengthHint), METH_ZEROARGS, "Private method returning an estimate of len(list(it))."},
    {"__reduce__", KV_CFUNC(iterReduce), METH_ZEROARGS, "Return state information for pickling."},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry iterSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(iterDealloc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(iterTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(iterClear)},
    {Kv_tp_iter, reinterpret_cast<void *>(KvObject_SelfIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(iterNext)},
    {Kv_tp_methods, iterMethods},
    {Kv_tp_new, reinterpret_cast<void *>(iterNew)},
    {0, nullptr},
};

// Matches iterSlots except for the step function and the constructor, so a change to another slot
// belongs in both tables.
KvSlotEntry revIterSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(iterDealloc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(iterTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(iterClear)},
    {Kv_tp_iter, reinterpret_cast<void *>(KvObject_SelfIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(revIterNext)},
    {Kv_tp_methods, iterMethods},
    {Kv_tp_new, reinterpret_cast<void *>(revIterNew)},
    {0, nullptr},
};

constexpr unsigned kIterFlags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE;
KvType_Spec iterSpec = {"collections._deque_iterator", static_cast<int32_t>(sizeof(DequeIterObject)), 0, kIterFlags,
                        iterSlots};
KvType_Spec revIterSpec = {"collections._deque_reverse_iterator", static_cast<int32_t>(sizeof(DequeIterObject)), 0,
                           kIterFlags, revIterSlots};

}  // namespace

KvTypeObject *makeDequeType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &dequeSpec, nullptr));
}

KvTypeObject *makeDequeIterType(KvObject *module, bool reverse) noexcept {
    return reinterpret_cast<KvTypeObject *>(
        KvType_FromModuleAndSpec(module, reverse ? &revIterSpec : &iterSpec, nullptr));
}

}  // namespace kv::collections
