// Modules/_heapqmodule.cpp: the built-in module _heapq, binary heaps kept in plain lists.
// The functions work on the list's item array directly. Every ordering decision is one
// "<" comparison, and a comparison can run Kavrel code that grows, shrinks or
// reallocates the list: both operands are held across it, the array is read again after
// it, and a change of the count fails the operation instead of indexing stale slots.

#include "Kavrel.h"

#include "internal/ref.h"

namespace kv {
namespace {

// Keeps a min-heap or a max-heap in a list, using templates in which Max only swaps the two
// operands of a comparison. A call enters through the method table, has its arguments checked by
// withHeap or withHeapAndItem, and then runs one operation. push, pop and replace change the list
// first and restore the order afterwards with moveUp or moveDown, so a comparison that raises
// leaves the change in place and the order possibly unfinished. Apart from heapify, the operations
// take it for granted that the list is already a heap. The sift helpers report failure as -1,
// which the operations turn into a null result.
KvObject **itemsOf(KvObject *heap) noexcept { return _KvList_CAST(heap)->ob_elems; }

/// 1 when a < b, 0 when not, -1 with the error set. May run Kavrel code.
int lessThan(KvObject *a, KvObject *b) noexcept {
    // Without these references, a comparison that clears the list could free an operand while it
    // is still being compared.
    Ref left = Ref::borrow(a);
    Ref right = Ref::borrow(b);
    return KvObject_RichCompareBool(left.get(), right.get(), KvCmp_LESS);
}

/// Compares heap[i] < heap[j] (or the reverse for a max-heap test) and then checks that
/// the count is still `size`. 1, 0, or -1 with the error set.
int lessAt(KvObject *heap, Kv_ssize_t i, Kv_ssize_t j, Kv_ssize_t size) noexcept {
    // Both i and j must be below size, which the sifts guarantee by computing them from the count
    // they read at their start.
    int r = lessThan(itemsOf(heap)[i], itemsOf(heap)[j]);
    if (r < 0) return -1;
    // An equal count means that indexes computed from size are still in range for the next step.
    // It says nothing about whether the items kept their places.
    if (KvList_GET_SIZE(heap) != size) {
        KvErr_SetString(KvExc_RuntimeError, "list changed size during iteration");
        return -1;
    }
    return r;
}

// Exchanges two pointers and leaves the reference counts alone, since the list still owns each
// item once. No Kavrel code runs between reading the array and writing it, so items stays valid
// throughout.
void swapAt(KvObject *heap, Kv_ssize_t i, Kv_ssize_t j) noexcept {
    KvObject **items = itemsOf(heap);
    KvObject *tmp = items[i];
    items[i] = items[j];
    items[j] = tmp;
}

// Returns -1 so that the sifts can return the call directly; operations with a pointer result call
// it and then return nullptr.
int indexError() noexcept {
    KvErr_SetString(KvExc_IndexError, "index out of range");
    return -1;
}

/// Sifts the item at pos towards start while it is "better" than its parent: smaller
/// for the min-heap, larger for the max-heap. 0, or -1 with the error set.
template <bool Max>
int moveUp(KvObject *heap, Kv_ssize_t start, Kv_ssize_t pos) noexcept {
    // This count is the reference for the whole climb: lessAt compares against it after each
    // comparison and ends the climb if the list has changed.
    Kv_ssize_t size = KvList_GET_SIZE(heap);
    if (pos >= size) return indexError();
    while (pos > start) {
        // Both children map to one parent: positions 5 and 6 give (5-1)>>1 = 2 and (6-1)>>1 = 2.
        // As pos is above start here, pos - 1 cannot be negative when start is 0 or more.
        Kv_ssize_t parent = (pos - 1) >> 1;
        // Both forms ask whether the item at pos is strictly better than its parent, so an item
        // equal to its parent does not move.
        int r = Max ? lessAt(heap, parent, pos, size) : lessAt(heap, pos, parent, size);
        if (r < 0) return -1;
        // The ancestors are already in order among themselves, so the first parent that is not
        // worse ends the climb.
        if (r == 0) break;
        swapAt(heap, parent, pos);
        pos = parent;
    }
    return 0;
}

/// Bottom-up sift: carries the item at pos down to a leaf along the better children,
/// comparing only the children, then lets it rise back to its place.
template <bool Max>
int moveDown(KvObject *heap, Kv_ssize_t pos) noexcept {
    Kv_ssize_t end = KvList_GET_SIZE(heap);
    // The starting position is kept because the final climb must not rise above the subtree being
    // repaired.
    Kv_ssize_t start = pos;
    if (pos >= end) return indexError();
    // Positions from end / 2 onwards have no children. With end = 10 the limit is 5: position 4
    // still has the child 9, while position 5 would need 11.
    Kv_ssize_t limit = end / 2;
    while (pos < limit) {
        Kv_ssize_t child = 2 * pos + 1;
        // With an even count the last parent has a left child only. For end = 10 and pos = 4,
        // child is 9 and there is no position 10, so the left child is taken without a comparison.
        if (child + 1 < end) {
            // Equal children take the right one: the left is kept only when strictly better.
            int r = Max ? lessAt(heap, child + 1, child, end) : lessAt(heap, child, child + 1, end);
            if (r < 0) return -1;
            if (r == 0) ++child;
        }
        // Swapping at each level, instead of carrying the item in a variable, keeps the list
        // complete whenever a comparison lets other code look at it.
        swapAt(heap, child, pos);
        pos = child;
    }
    // Example for the min-heap: [3,2,8,5,4] first becomes [2,3,8,5,4], then [2,4,8,5,3] at the
    // leaf. The climb finds 3 < 4 and swaps back to [2,3,8,5,4], then stops because 3 < 2 is
    // false.
    return moveUp<Max>(heap, start, pos);
}

using MoveDownFn = int (*)(KvObject *, Kv_ssize_t) noexcept;

// Has to run before the operations, because itemsOf casts the object to a list without testing its
// type.
bool checkHeap(KvObject *heap, const char *fname, const char *displayName) noexcept {
    if (KvList_Check(heap)) return true;
    _KvArg_BadArgument(fname, displayName, "list", heap);
    return false;
}

// Appends the item and lets it climb. Pushing 0 onto the min-heap [1,3,2] gives [1,3,2,0], then
// [1,0,2,3], then [0,1,2,3].
template <bool Max>
KvObject *push(KvObject *heap, KvObject *item) noexcept {
    auto *list = _KvList_CAST(heap);
    Kv_ssize_t n = KvList_GET_SIZE(heap);
    // With spare capacity the slot is filled before the count grows, so the count never covers an
    // unset slot.
    if (n < list->ob_capacity) {
        list->ob_elems[n] = Kv_NewRef(item);
        Kv_SET_SIZE(&list->ob_base, n + 1);
    } else if (_KvList_AppendTakeRefListResize(heap, Kv_NewRef(item)) < 0) {
        return nullptr;
    }
    // If a comparison fails here the item stays in the list, at whatever position it had reached.
    if (moveUp<Max>(heap, 0, KvList_GET_SIZE(heap) - 1) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Moves the last item into the root and sifts it down, so only one path changes. Popping the
// min-heap [1,3,2,7] leaves [7,3,2], which becomes [2,3,7], and returns 1.
KvObject *pop(KvObject *heap, MoveDownFn down) noexcept {
    Kv_ssize_t n = KvList_GET_SIZE(heap);
    if (n == 0) {
        indexError();
        return nullptr;
    }
    // The reference is taken before the slice is deleted, because that deletion drops the one the
    // list holds.
    Ref last = Ref::borrow(itemsOf(heap)[n - 1]);
    if (KvList_SetSlice(heap, n - 1, n, nullptr) < 0) return nullptr;
    // The list had a single item, so the item just removed is also the root and nothing needs
    // sifting.
    if (KvList_GET_SIZE(heap) == 0) return last.release();
    // The array is read only now, since shrinking the list may have moved it.
    KvObject **items = itemsOf(heap);
    Ref result{items[0]};          // the list's reference moves to us
    items[0] = last.release();     // and ours to the list
    // On failure result releases the old root, which is not put back into the list.
    if (down(heap, 0) < 0) return nullptr;
    return result.release();
}

// Puts the item in the root's place without comparing it with the old root first. On the min-heap
// [2,5,3], replacing with 1 returns 2 and leaves [1,5,3]. The count does not change, so the list
// is never resized.
KvObject *replace(KvObject *heap, KvObject *item, MoveDownFn down) noexcept {
    if (KvList_GET_SIZE(heap) == 0) {
        indexError();
        return nullptr;
    }
    // The old root's reference passes to result and its slot is overwritten at once, before the
    // sift can run Kavrel code that might see an item the list no longer owns.
    KvObject **items = itemsOf(heap);
    Ref result{items[0]};
    items[0] = Kv_NewRef(item);
    if (down(heap, 0) < 0) return nullptr;
    return result.release();
}

// Gives the item straight back unless the root is strictly better. With the min-heap [2,5,3], item
// 2 is returned and the list is untouched, while item 4 returns 2 and leaves [3,5,4].
template <bool Max>
KvObject *pushPop(KvObject *heap, KvObject *item) noexcept {
    // An empty heap is no error here, unlike in pop and replace: the item would be the only one
    // and come straight out again.
    if (KvList_GET_SIZE(heap) == 0) return Kv_NewRef(item);
    // The item is not in the list, so lessAt and its count check cannot be used.
    int r = Max ? lessThan(item, itemsOf(heap)[0]) : lessThan(itemsOf(heap)[0], item);
    if (r < 0) return nullptr;
    if (r == 0) return Kv_NewRef(item);
    // The comparison may have emptied the list. Any other change of the count is harmless at this
    // point, because replace reads the list afresh.
    if (KvList_GET_SIZE(heap) == 0) {
        indexError();
        return nullptr;
    }
    return replace(heap, item, moveDown<Max>);
}

/// Sifts down at j, then keeps climbing while j was a left child: by then its right
/// sibling (visited just before, as the walk goes downwards) is done, so the parent can
/// follow while its subtree is still in the cache.
int moveDownClimbing(KvObject *heap, Kv_ssize_t j, MoveDownFn down) noexcept {
    for (;;) {
        if (down(heap, j) < 0) return -1;
        // An even j is a right child or the root, so the climb always ends at position 0 at the
        // latest.
        if ((j & 1) == 0) return 0;
        // For odd j this equals the parent (j - 1) / 2: from 11 the walk goes to 5, then to 2, and
        // stops there.
        j >>= 1;
    }
}

// Sifts down at each parent, and only after both of its subtrees are heaps, since moveDown relies
// on that. For an empty list or a single item n / 2 - 1 is -1 and the loop does not run.
KvObject *heapify(KvObject *heap, MoveDownFn down) noexcept {
    Kv_ssize_t n = KvList_GET_SIZE(heap);
    if (n <= 2500) {
        for (Kv_ssize_t i = n / 2 - 1; i >= 0; --i)
            if (down(heap, i) < 0) return nullptr;
        Kv_RETURN_NONE;
    }
    Kv_ssize_t m = n / 2;   // the first position without children
    // Ends as the largest power of two not above m + 1, which makes top - 1 the first position of
    // the tree row that contains m. For n = 3000, m is 1500, top is 1024 and leftmost is 1023.
    Kv_ssize_t top = 1;
    while (top * 2 <= m + 1) top *= 2;
    Kv_ssize_t leftmost = top - 1;
    // From half onwards a left child 2*i+1 is at least m, so these parents have only leaves below
    // them.
    Kv_ssize_t half = m / 2;
    // Covers the end of the row above, 1022 down to 750 for n = 3000. It must come first, because
    // the climbs of the second loop need these subtrees finished.
    for (Kv_ssize_t i = leftmost - 1; i >= half; --i)
        if (moveDownClimbing(heap, i, down) < 0) return nullptr;
    for (Kv_ssize_t i = m - 1; i >= leftmost; --i)
        if (moveDownClimbing(heap, i, down) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// ---- the module functions ----------------------------------------------------------------
// Each checks its arguments and hands the list to one of the operations above.

using HeapItemOp = KvObject *(*)(KvObject *heap, KvObject *item) noexcept;
using HeapOp = KvObject *(*)(KvObject *heap) noexcept;

// The argument count is checked before args[0] and args[1] are read.
KvObject *withHeapAndItem(const char *fname, KvObject *const *args, Kv_ssize_t nargs, HeapItemOp op) noexcept {
    if (!_KvArg_CheckPositional(fname, nargs, 2, 2)) return nullptr;
    if (!checkHeap(args[0], fname, "argument 1")) return nullptr;
    return op(args[0], args[1]);
}

KvObject *withHeap(const char *fname, KvObject *heap, HeapOp op) noexcept {
    if (!checkHeap(heap, fname, "argument")) return nullptr;
    return op(heap);
}

// pop, replace and heapify receive the sift as a pointer, so one body serves both orders; these
// wrappers fix the order and give them the signature of HeapOp or HeapItemOp. push and pushPop are
// templates instead, as they depend on Max directly.
template <bool Max>
KvObject *popOp(KvObject *heap) noexcept { return pop(heap, moveDown<Max>); }
template <bool Max>
KvObject *replaceOp(KvObject *heap, KvObject *item) noexcept { return replace(heap, item, moveDown<Max>); }
template <bool Max>
KvObject *heapifyOp(KvObject *heap) noexcept { return heapify(heap, moveDown<Max>); }

// The name passed along is used for argument errors only; the template argument selects the order,
// so the two must be kept in step.
KvObject *heappushFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return withHeapAndItem("heappush", args, nargs, push<false>);
}
KvObject *heappushMaxFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return withHeapAndItem("heappush_max", args, nargs, push<true>);
}
KvObject *heappushpopFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return withHeapAndItem("heappushpop", args, nargs, pushPop<false>);
}
KvObject *heappushpopMaxFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return withHeapAndItem("heappushpop_max", args, nargs, pushPop<true>);
}
KvObject *heapreplaceFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return withHeapAndItem("heapreplace", args, nargs, replaceOp<false>);
}
KvObject *heapreplaceMaxFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return withHeapAndItem("heapreplace_max", args, nargs, replaceOp<true>);
}
KvObject *heappopFn(KvObject *, KvObject *heap) noexcept { return withHeap("heappop", heap, popOp<false>); }
KvObject *heappopMaxFn(KvObject *, KvObject *heap) noexcept { return withHeap("heappop_max", heap, popOp<true>); }
KvObject *heapifyFn(KvObject *, KvObject *heap) noexcept { return withHeap("heapify", heap, heapifyOp<false>); }
KvObject *heapifyMaxFn(KvObject *, KvObject *heap) noexcept { return withHeap("heapify_max", heap, heapifyOp<true>); }

// The text is defined further down. Without extern this line would be a definition, which an array
// of unknown size cannot have.
extern const char kAbout[];

int heapqExec(KvObject *module) noexcept {
    Ref about{KvUnicode_FromString(kAbout)};
    if (!about) return -1;
    // The local reference is passed with get() and not release(), so about still drops its own
    // reference on return.
    return KvModule_AddObjectRef(module, "__about__", about.get());
}

// The flag must match the parameters of the function: METH_VECTOR for an argument array with a
// count, METH_ONEARG for a single object. The null entry ends the table.
KvMethodEntry heapqMethods[] = {
    {"heappush", KV_CFUNC(heappushFn), METH_VECTOR,
     "heappush($module, heap, item, /)\n--\n\nPush item onto heap, maintaining the heap invariant."},
    {"heappushpop", KV_CFUNC(heappushpopFn), METH_VECTOR,
     "heappushpop($module, heap, item, /)\n--\n\n"
     "Push item on the heap, then pop and return the smallest item from the heap.\n\n"
     "The combined action runs more efficiently than heappush() followed by\n"
     "a separate call to heappop()."},
    {"heappop", KV_CFUNC(heappopFn), METH_ONEARG,
     "heappop($module, heap, /)\n--\n\nPop the smallest item off the heap, maintaining the heap invariant."},
    {"heapreplace", KV_CFUNC(heapreplaceFn), METH_VECTOR,
     "heapreplace($module, heap, item, /)\n--\n\n"
     "Pop and return the current smallest value, and add the new item.\n\n"
     "This is faster than a heappop() followed by a heappush(), and keeps the heap\n"
     "size the same. The value returned may be larger than the item added; use\n"
     "heappushpop() when the result must never exceed the new item. Raises\n"
     "IndexError on an empty heap."},
    {"heapify", KV_CFUNC(heapifyFn), METH_ONEARG,
     "heapify($module, heap, /)\n--\n\nTransform list into a heap, in-place, in O(len(heap)) time."},
    {"heappush_max", KV_CFUNC(heappushMaxFn), METH_VECTOR,
     "heappush_max($module, heap, item, /)\n--\n\nPush item onto max heap, maintaining the heap invariant."},
    {"heappushpop_max", KV_CFUNC(heappushpopMaxFn), METH_VECTOR,
     "heappushpop_max($module, heap, item, /)\n--\n\n"
     "Maxheap variant of heappushpop.\n\n"
     "The combined action runs more efficiently than heappush_max()\n"
     "followed by a separate call to heappop_max()."},
    {"heappop_max", KV_CFUNC(heappopMaxFn), METH_ONEARG,
     "heappop_max($module, heap, /)\n--\n\nMaxheap variant of heappop."},
    {"heapreplace_max", KV_CFUNC(heapreplaceMaxFn), METH_VECTOR,
     "heapreplace_max($module, heap, item, /)\n--\n\nMaxheap variant of heapreplace."},
    {"heapify_max", KV_CFUNC(heapifyMaxFn), METH_ONEARG,
     "heapify_max($module, heap, /)\n--\n\nMaxheap variant of heapify."},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo heapqAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// The operations keep no state of their own between calls, which fits the declared support for one
// GIL per interpreter. A static cache of objects would break that.
KvSlotEntry heapqSlots[] = {
    {Kv_mod_abi, &heapqAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(heapqExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

constexpr char kModuleDoc[] =
    "Heap queue algorithm (a.k.a. priority queue).\n"
    "\n"
    "A heap is a list in which every parent is no larger than its children:\n"
    "a[k] <= a[2*k+1] and a[k] <= a[2*k+2] for every k for which those\n"
    "positions exist. The smallest item is therefore always a[0].\n"
    "\n"
    "Usage:\n"
    "\n"
    "heap = []            # an empty list is a heap\n"
    "heappush(heap, item) # add an item, keeping the invariant\n"
    "item = heappop(heap) # remove and return the smallest item\n"
    "item = heap[0]       # look at the smallest item without removing it\n"
    "heapify(x)           # turn any list into a heap, in linear time\n"
    "item = heapreplace(heap, item) # pop the smallest, then push item\n"
    "\n"
    "The *_max functions keep the reverse order, largest item first.\n"
    "\n"
    "Two remarks: positions count from zero, so the children of k are 2*k+1\n"
    "and 2*k+2; and heappop returns the smallest item, not the largest, which\n"
    "makes a heap a ready-made priority queue and a tool for sorting.\n";

KvModuleDef heapqModuleDef = {KvModuleDef_HEAD_INIT, "_heapq", kModuleDoc, 0, heapqMethods, heapqSlots,
                              nullptr, nullptr, nullptr};

// The explanatory text published as __about__.
const char kAbout[] =
    "Heaps and tournaments\n"
    "—————————————————————\n"
    "\n"
    "Picture a knock-out tournament. Players meet in pairs, the winner of each\n"
    "match goes on to the next round, and after enough rounds a single champion\n"
    "is left. Lay the matches out as a binary tree, with the champion at the\n"
    "root and the first-round players at the leaves, and every inner position\n"
    "holds the winner of the two positions below it. A heap is that tree with\n"
    "one change of rule: a position holds the *smaller* of what lies below, and\n"
    "it is stored flat in a list, so that the children of position k sit at\n"
    "2*k+1 and 2*k+2 and the parent of position k sits at (k-1)//2.\n"
    "\n"
    "The invariant, a[k] <= a[2*k+1] and a[k] <= a[2*k+2], says only that each\n"
    "parent beats its own children. It says nothing about cousins or siblings,\n"
    "and that looseness is exactly what makes a heap cheap to keep: adding or\n"
    "removing one item disturbs a single path from the root to a leaf, and a\n"
    "path in a balanced binary tree of n items has about log2(n) steps. A list\n"
    "of a million items needs about twenty comparisons per change, not a\n"
    "million.\n"
    "\n"
    "Pushing an item puts it at the end of the list, on the first free leaf,\n"
    "and lets it climb: while it is smaller than its parent the two change\n"
    "places. Popping takes the root, which is the smallest item of all, moves\n"
    "the last leaf into the root's place and lets it sink back down. The sink\n"
    "used here walks all the way to the bottom first, always following the\n"
    "smaller child and comparing only the two children with each other, and\n"
    "then lets the moved item climb back to where it belongs. Because the item\n"
    "that came from a leaf usually belongs near the leaves again, this costs\n"
    "fewer comparisons than testing it against both children at every level on\n"
    "the way down.\n"
    "\n"
    "Turning an arbitrary list into a heap does not need n pushes. Every leaf is\n"
    "already a heap of one, so it is enough to sink each inner position, from\n"
    "the last parent back to the root. Most positions are near the bottom and\n"
    "sink only a step or two, and the whole pass takes time proportional to n.\n"
    "For long lists the positions are visited in a different order that gives\n"
    "the same result: as soon as both children of a parent are done, the parent\n"
    "follows, while the memory it touches is still warm.\n"
    "\n"
    "Tournaments also explain why heaps sort well. Run the tournament once and\n"
    "the champion is known; to find the runner-up you need not replay every\n"
    "match, only the matches the champion won, because the runner-up can only\n"
    "have lost to the champion. Repeating this gives every player in order with\n"
    "about log2(n) new matches each, which is the heap sort: n log n\n"
    "comparisons, no extra memory, and the first results available long before\n"
    "the last ones.\n"
    "\n"
    "That last property matters when the input is larger than memory. A sort of\n"
    "a huge file reads as many records as fit into a heap, then repeatedly\n"
    "writes out the smallest and reads the next record in its place. A record\n"
    "that is smaller than the one just written cannot join the current output\n"
    "run, so it is set aside for the next run; all others enter the heap. With\n"
    "random input, such runs come out about twice as long as the memory used,\n"
    "and if the input is already nearly in order they can be very long indeed.\n"
    "Merging the runs afterwards is again a tournament: a heap holds the front\n"
    "record of each run, and each step takes the smallest and refills from the\n"
    "run it came from.\n"
    "\n"
    "A heap is also the natural priority queue. Tasks with priorities go in with\n"
    "a push; the most urgent comes out with a pop; peeking at a[0] is free. A\n"
    "scheduler that must wait for the earliest of many timers keeps them in a\n"
    "heap keyed by their deadlines.\n"
    "\n"
    "Items are compared with < and nothing else, so any objects that order\n"
    "themselves that way can be stored. When two entries may tie and their\n"
    "payloads cannot be compared, store tuples of (priority, sequence number,\n"
    "payload): the counter breaks every tie before the payload is reached, and\n"
    "it also keeps entries of equal priority in the order they were added.\n"
    "\n"
    "The functions here keep the heap in an ordinary list that you own. You may\n"
    "read it, iterate over it and measure it like any list; only remember that\n"
    "beyond a[0] its order is the heap's order, not a sorted one. The *_max\n"
    "variants keep the mirror image, with the largest item at the root, for\n"
    "callers who want the biggest first without negating their keys.\n"
    "\n"
    "A last remark on counting from zero. Many books number heap positions from\n"
    "one, which gives the children of k as 2k and 2k+1. Counting from zero\n"
    "shifts both by one, to 2k+1 and 2k+2, and the parent becomes (k-1)//2;\n"
    "the structure is the same, only the arithmetic moves. The root is at\n"
    "position 0, and that is where you will always find the smallest item.\n";

}  // namespace
}  // namespace kv

// Creates no attributes itself: it passes on the definition, whose slots name heapqExec as the
// step that adds __about__. C linkage keeps the function's name unmangled, so it can be looked up
// by name.
extern "C" KV_EXPORT KvObject *KvInit__heapq(void) noexcept { return KvModuleDef_Init(&kv::heapqModuleDef); }
