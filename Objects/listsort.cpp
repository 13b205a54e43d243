// Objects/listsort.cpp: the stable in-place sort of lists: an adaptive merge sort over
// natural runs, merged in the order of the boundary-power rule, with galloping merges.
// While it sorts the list looks empty (size 0, no array, capacity -1) to any code that
// runs, so changes made meanwhile are detected and discarded.

#include <cstring>

#include "Kavrel.h"
#include "internal/list.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Sorts a list's pointer array in place, with an optional key per item. _KvList_SortInPlace
// detaches the array, computes the keys and has chooseLessThan pick one comparison for the whole
// sort. It then walks left to right: countRun finds a run, binaryInsertion lengthens a short one,
// foundNewRun merges earlier runs that are due, and the run goes on the pending stack.
// mergeForceCollapse merges what is left. MergeState carries the stack, merge buffer and gallop
// threshold between these steps. A failed comparison travels up as -1, with the array still
// holding each item once.
constexpr Kv_ssize_t kMinGallop = 7;
constexpr int kInlineSlots = 256;
constexpr int kMaxPending = 64;

// Keys and values move in step: a helper that moves a key also moves the value at the same index
// when values is set. With a key function the keys are temporary and the values are the list's
// items.
struct SortSlice {
    KvObject **keys;
    KvObject **values;  // null when the items are their own keys
};

struct Run {
    SortSlice base;
    Kv_ssize_t len;
    // Belongs to the boundary between this run and the next one on the stack. foundNewRun fills it
    // in just before that next run is pushed, so the top run's power means nothing yet.
    int power;
};

struct MergeState;
using LessThan = int (*)(KvObject *, KvObject *, MergeState *);

struct MergeState {
    // Carried from one merge to the next: it falls while galloping pays and rises when it stops
    // paying, so data that seldom gallops is merged mostly one element at a time.
    Kv_ssize_t minGallop = kMinGallop;
    Kv_ssize_t listLen = 0;
    // Start of the whole key array, used to turn a run's pointer back into an index for powerLoop.
    KvObject **basekeys = nullptr;
    SortSlice temp{};
    // Counted in keys: when temp.values is set, the same number of value slots exists beside them.
    Kv_ssize_t alloced = 0;
    int n = 0;
    Run pending[kMaxPending];
    // Serves as the first merge buffer and, for short lists with a key function, also holds the
    // keys themselves above that buffer.
    KvObject *inlineArray[kInlineSlots];
    LessThan lessThan = nullptr;
    KvRichCmpFn cachedCompare = nullptr;
    LessThan tupleElemLessThan = nullptr;
    // With shift and mask this forms a fixed-point running sum: the bits under mask are the
    // fraction carried from one minrunNext call to the next.
    Kv_ssize_t minrunAcc = 0;
    int shift = 0;
    Kv_ssize_t mask = 0;
};

// ---- the less-than family ---------------------------------------------------------

int genericLess(KvObject *v, KvObject *w, MergeState *) { return KvObject_RichCompareBool(v, w, KvCmp_LESS); }

// Calls the comparison slot directly, skipping the generic dispatch. The slot is checked again on
// each call because a comparison can run code that changes the type; a mismatch or a
// NotImplemented answer falls back to genericLess.
int sameTypeLess(KvObject *v, KvObject *w, MergeState *ms) {
    if (KV_TYPE(v)->tp_richcompare != ms->cachedCompare) return genericLess(v, w, ms);
    KvObject *res = ms->cachedCompare(v, w, KvCmp_LESS);
    if (res == Kv_NotImplemented) {
        Kv_DECREF(res);
        return genericLess(v, w, ms);
    }
    if (!res) return -1;
    int r;
    if (KV_IS_TYPE(res, &KvBool_Type)) r = res == Kv_True;
    else r = KvObject_IsTrue(res);
    Kv_DECREF(res);
    return r;
}

// Valid only for strings stored one byte per character, where memcmp's unsigned byte order equals
// code point order. On a common prefix the shorter string is less: "ab" against "abc" compares 2
// bytes as equal, then 2 < 3 gives 1.
int byteStringLess(KvObject *v, KvObject *w, MergeState *) {
    Kv_ssize_t lv = strLength(v), lw = strLength(w);
    Kv_ssize_t n = lv < lw ? lv : lw;
    int c = std::memcmp(strData(v), strData(w), static_cast<size_t>(n));
    if (c != 0) return c < 0;
    return lv < lw;
}

int smallIntLess(KvObject *v, KvObject *w, MergeState *) {
    return _KvLong_CompactValue(reinterpret_cast<KvLongObject *>(v)) <
           _KvLong_CompactValue(reinterpret_cast<KvLongObject *>(w));
}

int floatLess(KvObject *v, KvObject *w, MergeState *) { return KvFloat_AS_DOUBLE(v) < KvFloat_AS_DOUBLE(w); }

// Finds the first position where the tuples differ by equality, then orders by that item. Only
// position 0 may use the specialised comparison, since chooseLessThan looked at first items alone.
// For (1, 5) and (1, 7) the items at 0 are equal, so 5 and 7 go through the generic comparison.
int tupleLess(KvObject *v, KvObject *w, MergeState *ms) {
    Kv_ssize_t vlen = KV_SIZE(v), wlen = KV_SIZE(w);
    Kv_ssize_t i = 0;
    for (; i < vlen && i < wlen; ++i) {
        KvObject *a = KvTuple_GET_ITEM(v, i), *b = KvTuple_GET_ITEM(w, i);
        if (a == b) continue;
        int k = KvObject_RichCompareBool(a, b, KvCmp_EQUAL);
        if (k < 0) return -1;
        if (!k) break;
    }
    // One tuple is a prefix of the other, so the lengths decide; equal tuples give 0.
    if (i >= vlen || i >= wlen) return vlen < wlen;
    if (i == 0) return ms->tupleElemLessThan(KvTuple_GET_ITEM(v, 0), KvTuple_GET_ITEM(w, 0), ms);
    return KvObject_RichCompareBool(KvTuple_GET_ITEM(v, i), KvTuple_GET_ITEM(w, i), KvCmp_LESS);
}

// Each helper below returns -1 on a failed comparison.
#define KV_ISLT(x, y) (k = ms->lessThan((x), (y), ms))
// Expands to two statements, so it must stand inside braces when it is the body of a loop or
// branch, though an else after it binds to its second if. The enclosing function must supply k, ms
// and a fail label.
#define KV_IFLT(x, y)           \
    if (KV_ISLT(x, y) < 0) goto fail; \
    if (k)

// hi is one past the end. An empty or one-element slice leaves the loop at once.
void reverseSlice(KvObject **lo, KvObject **hi) noexcept {
    for (--hi; lo < hi; ++lo, --hi) {
        KvObject *t = *lo;
        *lo = *hi;
        *hi = t;
    }
}

void reverseSortSlice(SortSlice *s, Kv_ssize_t n) noexcept {
    reverseSlice(s->keys, s->keys + n);
    if (s->values) reverseSlice(s->values, s->values + n);
}

void sliceCopy(SortSlice *dst, Kv_ssize_t i, SortSlice *src, Kv_ssize_t j) noexcept {
    dst->keys[i] = src->keys[j];
    if (dst->values) dst->values[i] = src->values[j];
}

// Needs ranges that do not overlap, which holds when one side is the merge buffer. Moves inside
// the list array go through sliceMemmove.
void sliceMemcpy(SortSlice *dst, Kv_ssize_t i, SortSlice *src, Kv_ssize_t j, Kv_ssize_t n) noexcept {
    std::memcpy(&dst->keys[i], &src->keys[j], static_cast<size_t>(n) * sizeof(KvObject *));
    if (dst->values) std::memcpy(&dst->values[i], &src->values[j], static_cast<size_t>(n) * sizeof(KvObject *));
}

void sliceMemmove(SortSlice *dst, Kv_ssize_t i, SortSlice *src, Kv_ssize_t j, Kv_ssize_t n) noexcept {
    std::memmove(&dst->keys[i], &src->keys[j], static_cast<size_t>(n) * sizeof(KvObject *));
    if (dst->values) std::memmove(&dst->values[i], &src->values[j], static_cast<size_t>(n) * sizeof(KvObject *));
}

// n may be negative; mergeHigh walks backwards this way.
void sliceAdvance(SortSlice *s, Kv_ssize_t n) noexcept {
    s->keys += n;
    if (s->values) s->values += n;
}

// Extends the sorted prefix lo[0..ok) to lo[0..n) by binary insertion.
int binaryInsertion(MergeState *ms, SortSlice *lo, Kv_ssize_t n, Kv_ssize_t ok) noexcept {
    int k;
    // A prefix of one element is sorted by definition, and starting at 1 avoids comparing the
    // first element with itself.
    if (ok < 1) ok = 1;
    for (Kv_ssize_t pos = ok; pos < n; ++pos) {
        KvObject *pivot = lo->keys[pos];
        Kv_ssize_t l = 0, r = pos;
        // Throughout the search the pivot is not less than anything in [0, l) and is less than
        // everything in [r, pos). An equal element sends l past it, which keeps the sort stable:
        // inserting 3 into 1, 3, 5 probes index 1, then index 2, and lands at 2, after the old 3.
        do {
            Kv_ssize_t m = (l + r) >> 1;
            KV_IFLT(pivot, lo->keys[m]) r = m;
            else l = m + 1;
        } while (l < r);
        // Elements move only once the search has finished, so a failed comparison leaves the array
        // a complete permutation.
        for (Kv_ssize_t p = pos; p > l; --p) lo->keys[p] = lo->keys[p - 1];
        lo->keys[l] = pivot;
        if (lo->values) {
            KvObject *pv = lo->values[pos];
            for (Kv_ssize_t p = pos; p > l; --p) lo->values[p] = lo->values[p - 1];
            lo->values[l] = pv;
        }
    }
    return 0;
fail:
    return -1;
}

// Length of the natural run at lo, made ascending in place; -1 on failure.
Kv_ssize_t countRun(MergeState *ms, SortSlice *slo, Kv_ssize_t r) noexcept {
    int k;
    KvObject **lo = slo->keys;
    Kv_ssize_t n = 1;
    for (; n < r; ++n) {
        // Here the run is non-descending, so equal neighbours extend it without any reversal.
        KV_IFLT(lo[n], lo[n - 1]) break;
    }
    if (n == r) return r;
    // lo[n] < lo[n-1]
    if (n > 1) {
        // The prefix is non-descending, so first < last means it rises somewhere and cannot join a
        // descending run. Otherwise all its elements are equal.
        KV_IFLT(lo[0], lo[n - 1]) return n;
        // All of lo[0..n) are equal: reversed, they read as a descending run.
        reverseSortSlice(slo, n);
    }
    ++n;
    {
        // Counts the equal neighbours at the tail of the descending run. Reversing such a block
        // now and the whole run later restores its order. For 3, 2a, 2b, 1, 5 the block becomes
        // 2b, 2a, and the full reversal of four elements gives 1, 2a, 2b, 3.
        Kv_ssize_t neq = 0;
        for (; n < r; ++n) {
            KV_IFLT(lo[n], lo[n - 1]) {
                if (neq) {
                    // Close a block of equals so it keeps its order after the final reversal.
                    SortSlice s{slo->keys + n - neq - 1, slo->values ? slo->values + n - neq - 1 : nullptr};
                    reverseSortSlice(&s, neq + 1);
                    neq = 0;
                }
            }
            else {
                // Neither less nor equal means the sequence rises, which ends the descending run.
                KV_IFLT(lo[n - 1], lo[n]) break;
                ++neq;
            }
        }
        if (neq) {
            SortSlice s{slo->keys + n - neq - 1, slo->values ? slo->values + n - neq - 1 : nullptr};
            reverseSortSlice(&s, neq + 1);
        }
    }
    reverseSortSlice(slo, n);
    // The last element is now the largest of the run, so a following rise can still be absorbed:
    // in the example above 5 joins, and the run has length 5.
    for (; n < r; ++n) {
        KV_IFLT(lo[n], lo[n - 1]) break;
    }
    return n;
fail:
    return -1;
}

// Number of elements of a[0..n) that are < key.
Kv_ssize_t gallopLeft(MergeState *ms, KvObject *key, KvObject **a, Kv_ssize_t n, Kv_ssize_t hint) noexcept {
    int k;
    Kv_ssize_t ofs, lastofs = 0;
    a += hint;
    KV_IFLT(*a, key) {
        Kv_ssize_t maxofs = n - hint;
        ofs = 1;
        while (ofs < maxofs) {
            KV_IFLT(a[ofs], key) {
                lastofs = ofs;
                ofs = (ofs << 1) + 1;
            }
            else break;
        }
        if (ofs > maxofs) ofs = maxofs;
        lastofs += hint;
        ofs += hint;
    }
    else {
        Kv_ssize_t maxofs = hint + 1;
        ofs = 1;
        while (ofs < maxofs) {
            KV_IFLT(*(a - ofs), key) break;
            lastofs = ofs;
            ofs = (ofs << 1) + 1;
        }
        if (ofs > maxofs) ofs = maxofs;
        Kv_ssize_t t = lastofs;
        // Distances to the left of hint turn into indexes, so the two bounds trade places. If the
        // probe ran off the front, lastofs becomes -1, standing for an imaginary element below
        // every key.
        lastofs = hint - ofs;
        ofs = hint - t;
    }
    a -= hint;
    // From here a[lastofs - 1] < key <= a[ofs], with imaginary sentinels beyond both ends, and
    // each step halves the gap.
    ++lastofs;
    while (lastofs < ofs) {
        Kv_ssize_t m = lastofs + ((ofs - lastofs) >> 1);
        KV_IFLT(a[m], key) lastofs = m + 1;
        else ofs = m;
    }
    return ofs;
fail:
    return -1;
}

// Number of elements of a[0..n) that are <= key.
Kv_ssize_t gallopRight(MergeState *ms, KvObject *key, KvObject **a, Kv_ssize_t n, Kv_ssize_t hint) noexcept {
    int k;
    Kv_ssize_t ofs, lastofs = 0;
    a += hint;
    KV_IFLT(key, *a) {
        Kv_ssize_t maxofs = hint + 1;
        ofs = 1;
        while (ofs < maxofs) {
            KV_IFLT(key, *(a - ofs)) {
                lastofs = ofs;
                ofs = (ofs << 1) + 1;
            }
            else break;
        }
        if (ofs > maxofs) ofs = maxofs;
        Kv_ssize_t t = lastofs;
        lastofs = hint - ofs;
        ofs = hint - t;
    }
    else {
        Kv_ssize_t maxofs = n - hint;
        ofs = 1;
        while (ofs < maxofs) {
            KV_IFLT(key, a[ofs]) break;
            lastofs = ofs;
            ofs = (ofs << 1) + 1;
        }
        if (ofs > maxofs) ofs = maxofs;
        lastofs += hint;
        ofs += hint;
    }
    a -= hint;
    ++lastofs;
    while (lastofs < ofs) {
        Kv_ssize_t m = lastofs + ((ofs - lastofs) >> 1);
        KV_IFLT(key, a[m]) ofs = m;
        else lastofs = m + 1;
    }
    return ofs;
fail:
    return -1;
}

void freeMergeBuffer(MergeState *ms) noexcept {
    if (ms->temp.keys != ms->inlineArray) KvMem_Free(ms->temp.keys);
}

// Ensures room for need keys, and as many values when values are in use. Old contents are not
// preserved, so it must run before a merge fills the buffer.
int getMergeBuffer(MergeState *ms, Kv_ssize_t need) noexcept {
    if (need <= ms->alloced) return 0;
    bool multiplier = ms->temp.values != nullptr;
    freeMergeBuffer(ms);
    ms->temp.keys = ms->inlineArray;  // in case the allocation below fails
    // Zero capacity makes a later call allocate again instead of trusting the buffer just
    // released.
    ms->alloced = 0;
    Kv_ssize_t slots = multiplier ? 2 * need : need;
    if (need > KV_SSIZE_T_MAX / 16) {
        KvErr_NoMemory();
        return -1;
    }
    auto **mem = static_cast<KvObject **>(KvMem_Malloc(static_cast<size_t>(slots) * sizeof(KvObject *)));
    if (!mem) {
        KvErr_NoMemory();
        return -1;
    }
    ms->temp.keys = mem;
    ms->temp.values = multiplier ? mem + need : nullptr;
    ms->alloced = need;
    return 0;
}

// Merges the na elements at ssa with the nb elements following them; na <= nb.
Kv_ssize_t mergeLow(MergeState *ms, SortSlice ssa, Kv_ssize_t na, SortSlice ssb, Kv_ssize_t nb) noexcept {
    int k;
    Kv_ssize_t result = -1;
    SortSlice dest = ssa;
    if (getMergeBuffer(ms, na) < 0) return -1;
    sliceMemcpy(&ms->temp, 0, &ssa, 0, na);
    ssa = ms->temp;
    sliceCopy(&dest, 0, &ssb, 0);
    sliceAdvance(&dest, 1);
    sliceAdvance(&ssb, 1);
    --nb;
    if (nb == 0) goto succeed;
    if (na == 1) goto copyB;
    {
        Kv_ssize_t minGallop = ms->minGallop;
        for (;;) {
            Kv_ssize_t acount = 0, bcount = 0;
            for (;;) {
                // Ties take the element from a, the earlier run, which keeps the merge stable.
                k = ms->lessThan(ssb.keys[0], ssa.keys[0], ms);
                if (k) {
                    if (k < 0) goto fail;
                    sliceCopy(&dest, 0, &ssb, 0);
                    sliceAdvance(&dest, 1);
                    sliceAdvance(&ssb, 1);
                    ++bcount;
                    acount = 0;
                    --nb;
                    if (nb == 0) goto succeed;
                    if (bcount >= minGallop) break;
                } else {
                    sliceCopy(&dest, 0, &ssa, 0);
                    sliceAdvance(&dest, 1);
                    sliceAdvance(&ssa, 1);
                    ++acount;
                    bcount = 0;
                    --na;
                    if (na == 1) goto copyB;
                    if (acount >= minGallop) break;
                }
            }
            // Offsets the first decrement in the loop below. Starting at 7, the value goes to 8,
            // back to 7 for the first round, down to 6 if a second round follows, and gains 1 on
            // leaving as the price of stopping.
            ++minGallop;
            do {
                minGallop -= minGallop > 1;
                ms->minGallop = minGallop;
                Kv_ssize_t kk = gallopRight(ms, ssb.keys[0], ssa.keys, na, 0);
                acount = kk;
                if (kk) {
                    if (kk < 0) goto fail;
                    sliceMemcpy(&dest, 0, &ssa, 0, kk);
                    sliceAdvance(&dest, kk);
                    sliceAdvance(&ssa, kk);
                    na -= kk;
                    if (na == 1) goto copyB;
                    if (na == 0) goto succeed;
                }
                sliceCopy(&dest, 0, &ssb, 0);
                sliceAdvance(&dest, 1);
                sliceAdvance(&ssb, 1);
                --nb;
                if (nb == 0) goto succeed;
                kk = gallopLeft(ms, ssa.keys[0], ssb.keys, nb, 0);
                bcount = kk;
                if (kk) {
                    if (kk < 0) goto fail;
                    // Source and destination both lie in the list array and may overlap, unlike
                    // the copy from the buffer above.
                    sliceMemmove(&dest, 0, &ssb, 0, kk);
                    sliceAdvance(&dest, kk);
                    sliceAdvance(&ssb, kk);
                    nb -= kk;
                    if (nb == 0) goto succeed;
                }
                sliceCopy(&dest, 0, &ssa, 0);
                sliceAdvance(&dest, 1);
                sliceAdvance(&ssa, 1);
                --na;
                if (na == 1) goto copyB;
            } while (acount >= kMinGallop || bcount >= kMinGallop);
            ++minGallop;
            ms->minGallop = minGallop;
        }
    }
succeed:
    result = 0;
fail:
    // Reached by success and failure alike: the remaining buffered elements go into the gap, so no
    // item is lost or duplicated even when a comparison fails.
    if (na) sliceMemcpy(&dest, 0, &ssa, 0, na);
    return result;
copyB:
    // The last element of a belongs at the end.
    sliceMemmove(&dest, 0, &ssb, 0, nb);
    sliceCopy(&dest, nb, &ssa, 0);
    return 0;
}

// Mirror image: nb < na; fills from the high end.
Kv_ssize_t mergeHigh(MergeState *ms, SortSlice ssa, Kv_ssize_t na, SortSlice ssb, Kv_ssize_t nb) noexcept {
    int k;
    Kv_ssize_t result = -1;
    SortSlice dest = ssb;
    sliceAdvance(&dest, nb - 1);
    if (getMergeBuffer(ms, nb) < 0) return -1;
    sliceMemcpy(&ms->temp, 0, &ssb, 0, nb);
    SortSlice basea = ssa;
    SortSlice baseb = ms->temp;
    ssb.keys = ms->temp.keys + nb - 1;
    ssb.values = ms->temp.values ? ms->temp.values + nb - 1 : nullptr;
    sliceAdvance(&ssa, na - 1);

    sliceCopy(&dest, 0, &ssa, 0);
    sliceAdvance(&dest, -1);
    sliceAdvance(&ssa, -1);
    --na;
    if (na == 0) goto succeed;
    if (nb == 1) goto copyA;
    {
        Kv_ssize_t minGallop = ms->minGallop;
        for (;;) {
            Kv_ssize_t acount = 0, bcount = 0;
            for (;;) {
                k = ms->lessThan(ssb.keys[0], ssa.keys[0], ms);
                if (k) {
                    if (k < 0) goto fail;
                    sliceCopy(&dest, 0, &ssa, 0);
                    sliceAdvance(&dest, -1);
                    sliceAdvance(&ssa, -1);
                    ++acount;
                    bcount = 0;
                    --na;
                    if (na == 0) goto succeed;
                    if (acount >= minGallop) break;
                } else {
                    sliceCopy(&dest, 0, &ssb, 0);
                    sliceAdvance(&dest, -1);
                    sliceAdvance(&ssb, -1);
                    ++bcount;
                    acount = 0;
                    --nb;
                    if (nb == 1) goto copyA;
                    if (bcount >= minGallop) break;
                }
            }
            ++minGallop;
            do {
                minGallop -= minGallop > 1;
                ms->minGallop = minGallop;
                Kv_ssize_t kk = gallopRight(ms, ssb.keys[0], basea.keys, na, na - 1);
                if (kk < 0) goto fail;
                // gallopRight counts the elements that stay below, so the difference is how many
                // at the top of a are greater than b's current element and move as one block.
                kk = na - kk;
                acount = kk;
                if (kk) {
                    sliceAdvance(&dest, -kk);
                    sliceAdvance(&ssa, -kk);
                    // After stepping back kk places the pointers sit one below the block, hence
                    // the offset of 1 on both sides.
                    sliceMemmove(&dest, 1, &ssa, 1, kk);
                    na -= kk;
                    if (na == 0) goto succeed;
                }
                sliceCopy(&dest, 0, &ssb, 0);
                sliceAdvance(&dest, -1);
                sliceAdvance(&ssb, -1);
                --nb;
                if (nb == 1) goto copyA;
                kk = gallopLeft(ms, ssa.keys[0], baseb.keys, nb, nb - 1);
                if (kk < 0) goto fail;
                kk = nb - kk;
                bcount = kk;
                if (kk) {
                    sliceAdvance(&dest, -kk);
                    sliceAdvance(&ssb, -kk);
                    sliceMemcpy(&dest, 1, &ssb, 1, kk);
                    nb -= kk;
                    if (nb == 1) goto copyA;
                    if (nb == 0) goto succeed;
                }
                sliceCopy(&dest, 0, &ssa, 0);
                sliceAdvance(&dest, -1);
                sliceAdvance(&ssa, -1);
                --na;
                if (na == 0) goto succeed;
            } while (acount >= kMinGallop || bcount >= kMinGallop);
            ++minGallop;
            ms->minGallop = minGallop;
        }
    }
succeed:
    result = 0;
fail:
    // dest is the highest free slot, so the nb buffered elements left start nb - 1 places below
    // it.
    if (nb) sliceMemcpy(&dest, -(nb - 1), &baseb, 0, nb);
    return result;
copyA:
    // The first element of b belongs at the front.
    sliceAdvance(&dest, -na);
    sliceAdvance(&ssa, -na);
    sliceMemmove(&dest, 1, &ssa, 1, na);
    sliceCopy(&dest, 0, &ssb, 0);
    return 0;
}

int mergeAt(MergeState *ms, int i) noexcept {
    SortSlice ssa = ms->pending[i].base;
    Kv_ssize_t na = ms->pending[i].len;
    SortSlice ssb = ms->pending[i + 1].base;
    Kv_ssize_t nb = ms->pending[i + 1].len;
    ms->pending[i].len = na + nb;
    // The merged pair can be the top two runs or the two below the top. In the second case the top
    // run slides down, and this must happen before the count drops.
    if (i == ms->n - 3) ms->pending[i + 1] = ms->pending[i + 2];
    --ms->n;
    // Leading elements of a that are not greater than b's first are already in place. With a = 1,
    // 2, 5, 8 and b = 3, 4, 9, this skips 2, and the search below cuts the 9, leaving 5, 8 to
    // merge with 3, 4.
    Kv_ssize_t k = gallopRight(ms, *ssb.keys, ssa.keys, na, 0);
    if (k < 0) return -1;
    sliceAdvance(&ssa, k);
    na -= k;
    if (na == 0) return 0;
    nb = gallopLeft(ms, ssa.keys[na - 1], ssb.keys, nb, nb - 1);
    // Zero means b has nothing left to move; a negative count passes the failure on.
    if (nb <= 0) return static_cast<int>(nb);
    if (na <= nb) return mergeLow(ms, ssa, na, ssb, nb) < 0 ? -1 : 0;
    return mergeHigh(ms, ssa, na, ssb, nb) < 0 ? -1 : 0;
}

// Depth of the boundary between two adjacent runs in a perfectly balanced merge tree.
int powerLoop(Kv_ssize_t s1, Kv_ssize_t n1, Kv_ssize_t n2, Kv_ssize_t n) noexcept {
    int result = 0;
    // a and b are twice the midpoints of the two runs, which avoids fractions. The loop produces
    // the binary digits of midpoint / n for both and stops at the first that differs. For n = 8
    // with runs of 2 and 2 at index 0, a = 2 and b = 6; both digits are 0, then 4 < 8 <= 12 gives
    // 2.
    Kv_ssize_t a = 2 * s1 + n1;
    Kv_ssize_t b = a + n1 + n2;
    for (;;) {
        ++result;
        if (a >= n) {
            a -= n;
            b -= n;
        } else if (b >= n) {
            break;
        }
        a <<= 1;
        b <<= 1;
    }
    return result;
}

// Must be called before the new run is pushed, as it looks at the run now on top. Merging while
// the boundary below has a greater power completes deeper subtrees first, so powers on the stack
// do not decrease from bottom to top.
int foundNewRun(MergeState *ms, Kv_ssize_t n2) noexcept {
    if (ms->n) {
        Run *p = ms->pending;
        Kv_ssize_t s1 = p[ms->n - 1].base.keys - ms->basekeys;
        Kv_ssize_t n1 = p[ms->n - 1].len;
        int power = powerLoop(s1, n1, n2, ms->listLen);
        while (ms->n > 1 && p[ms->n - 2].power > power) {
            if (mergeAt(ms, ms->n - 2) < 0) return -1;
        }
        p[ms->n - 1].power = power;
    }
    return 0;
}

int mergeForceCollapse(MergeState *ms) noexcept {
    Run *p = ms->pending;
    while (ms->n > 1) {
        int n = ms->n - 2;
        // When the run below the pair is shorter than the top one, the lower pair is merged first,
        // which keeps the sizes closer. Lengths 30, 20, 50 give 50, 50 rather than 30, 70.
        if (n > 0 && p[n - 1].len < p[n + 1].len) --n;
        if (mergeAt(ms, n) < 0) return -1;
    }
    return 0;
}

// Spreads the list length over 1 << shift runs whose sizes differ by at most one. For 101 elements
// shift is 1: the first call returns 50 and keeps 1, the second returns 51, and together they
// cover the list exactly.
Kv_ssize_t minrunNext(MergeState *ms) noexcept {
    ms->minrunAcc += ms->listLen;
    Kv_ssize_t result = ms->minrunAcc >> ms->shift;
    ms->minrunAcc &= ms->mask;
    return result;
}

// Chooses the comparison for the keys from one pass over them.
void chooseLessThan(MergeState *ms, KvObject **keys, Kv_ssize_t n) noexcept {
    // Reads keys[0], so the caller must not pass an empty array. Types are matched exactly, so a
    // subclass with its own ordering does not take a built-in shortcut.
    KvTypeObject *keyType = KV_TYPE(keys[0]);
    bool inTuples = false;
    if (keyType == &KvTuple_Type && KV_SIZE(keys[0]) > 0) {
        inTuples = true;
        keyType = KV_TYPE(KvTuple_GET_ITEM(keys[0], 0));
    }
    bool sameType = true, intsCompact = true, strsLatin1 = true;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvObject *key = keys[i];
        if (inTuples && (!KV_IS_TYPE(key, &KvTuple_Type) || KV_SIZE(key) == 0)) {
            inTuples = false;
            sameType = false;
            break;
        }
        KvObject *value = inTuples ? KvTuple_GET_ITEM(key, 0) : key;
        if (KV_TYPE(value) != keyType) {
            sameType = false;
            if (!inTuples) break;
            continue;  // only checking that every key is still a non-empty tuple
        }
        if (!sameType) continue;
        if (keyType == &KvLong_Type && intsCompact &&
            !_KvLong_IsCompact(reinterpret_cast<KvLongObject *>(value))) {
            intsCompact = false;
        } else if (keyType == &KvUnicode_Type && strsLatin1 && strKind(value) != 1) {
            strsLatin1 = false;
        }
    }
    LessThan chosen;
    if (!sameType) chosen = genericLess;
    else if (keyType == &KvUnicode_Type && strsLatin1) chosen = byteStringLess;
    else if (keyType == &KvLong_Type && intsCompact) chosen = smallIntLess;
    else if (keyType == &KvFloat_Type) chosen = floatLess;
    else if (keyType->tp_richcompare) {
        ms->cachedCompare = keyType->tp_richcompare;
        chosen = sameTypeLess;
    } else {
        chosen = genericLess;
    }
    // For tuples the choice made from the first items becomes the position 0 comparison, and
    // tupleLess wraps it.
    if (inTuples) {
        ms->tupleElemLessThan = keyType == &KvTuple_Type ? genericLess : chosen;
        chosen = tupleLess;
    }
    ms->lessThan = chosen;
}

#undef KV_IFLT
#undef KV_ISLT

}  // namespace
}  // namespace kv

extern "C" KvObject *_KvList_SortInPlace(KvObject *op, KvObject *keyfunc, int reverse) noexcept {
    using namespace kv;
    KvListObject *list = asList(op);
    MergeState ms;
    KvObject *result = nullptr;
    Kv_ssize_t savedSize = KV_SIZE(op);
    KvObject **savedItems = list->ob_elems;
    Kv_ssize_t savedCapacity = list->ob_capacity;
    // Key calls, comparisons and destructors can run code that touches this list. An array stored
    // meanwhile brings a capacity other than -1, which the check after the sort looks for.
    KV_SET_SIZE(op, 0);
    list->ob_elems = nullptr;
    list->ob_capacity = -1;

    KvObject **keys = nullptr;
    SortSlice lo;
    if (!keyfunc) {
        lo = {savedItems, nullptr};
    } else {
        if (savedSize < kInlineSlots / 2) {
            // Leaves savedSize + 1 slots below for the merge buffer's two halves. With 127 items
            // the keys fill slots 128 to 254, and the buffer uses 0 to 127.
            keys = &ms.inlineArray[savedSize + 1];
        } else {
            keys = static_cast<KvObject **>(KvMem_Malloc(static_cast<size_t>(savedSize) * sizeof(KvObject *)));
            if (!keys) {
                KvErr_NoMemory();
                goto keyfunc_fail;
            }
        }
        for (Kv_ssize_t i = 0; i < savedSize; ++i) {
            keys[i] = KvObject_CallOneArg(keyfunc, savedItems[i]);
            if (!keys[i]) {
                for (--i; i >= 0; --i) Kv_DECREF(keys[i]);
                if (savedSize >= kInlineSlots / 2) KvMem_Free(keys);
                goto keyfunc_fail;
            }
        }
        lo = {keys, savedItems};
    }

    if (savedSize > 1) chooseLessThan(&ms, lo.keys, savedSize);

    if (keyfunc) {
        // A merge buffers the shorter of two runs, so half the list is enough. Short lists
        // therefore do not outgrow the inline buffer that shares its array with their keys.
        ms.alloced = (savedSize + 1) / 2;
        if (ms.alloced > kInlineSlots / 2) ms.alloced = kInlineSlots / 2;
        ms.temp = {ms.inlineArray, ms.inlineArray + ms.alloced};
    } else {
        ms.alloced = kInlineSlots;
        ms.temp = {ms.inlineArray, nullptr};
    }
    ms.listLen = savedSize;
    ms.basekeys = lo.keys;
    while ((savedSize >> ms.shift) >= kMaxPending) ++ms.shift;
    ms.mask = (Kv_ssize_t{1} << ms.shift) - 1;

    if (savedSize < 2) goto succeed;
    if (reverse) {
        // Reversing before and after an ascending sort gives descending order with equals kept in
        // place: 1a, 1b, 2 becomes 2, 1b, 1a, sorts to 1b, 1a, 2, and ends as 2, 1a, 1b.
        if (keys) reverseSlice(keys, keys + savedSize);
        reverseSlice(savedItems, savedItems + savedSize);
    }
    {
        // The braces keep the earlier jumps to labels below from passing an initialised variable
        // in the same scope, which C++ forbids.
        Kv_ssize_t nremaining = savedSize;
        do {
            Kv_ssize_t n = countRun(&ms, &lo, nremaining);
            if (n < 0) goto fail;
            Kv_ssize_t minrun = minrunNext(&ms);
            if (n < minrun) {
                Kv_ssize_t force = nremaining <= minrun ? nremaining : minrun;
                if (binaryInsertion(&ms, &lo, force, n) < 0) goto fail;
                n = force;
            }
            if (foundNewRun(&ms, n) < 0) goto fail;
            ms.pending[ms.n].base = lo;
            ms.pending[ms.n].len = n;
            ++ms.n;
            sliceAdvance(&lo, n);
            nremaining -= n;
        } while (nremaining);
    }
    if (mergeForceCollapse(&ms) < 0) goto fail;

succeed:
    result = Kv_None;
fail:
    if (keys) {
        for (Kv_ssize_t i = 0; i < savedSize; ++i) Kv_DECREF(keys[i]);
        if (savedSize >= kInlineSlots / 2) KvMem_Free(keys);
    }
    // Comes after the keys are released, since their destructors can also change the list. An
    // error already set takes precedence.
    if (list->ob_capacity != -1 && !KvErr_Occurred()) {
        KvErr_SetString(KvExc_ValueError, "list modified during sort");
        result = nullptr;
    }
    if (reverse && savedSize > 1) reverseSlice(savedItems, savedItems + savedSize);
    freeMergeBuffer(&ms);

keyfunc_fail: {
    // Whatever was added during the sort is discarded; the items come back.
    KvObject **finalItems = list->ob_elems;
    Kv_ssize_t finalSize = KV_SIZE(op);
    // The list is whole again before the discarded items are released, so destructors running here
    // see the restored contents.
    KV_SET_SIZE(op, savedSize);
    list->ob_elems = savedItems;
    list->ob_capacity = savedCapacity;
    if (finalItems) {
        for (Kv_ssize_t i = finalSize - 1; i >= 0; --i) Kv_XDECREF(finalItems[i]);
        KvMem_Free(finalItems);
    }
}
    return result;  // None is immortal: no reference to take
}

extern "C" int KvList_Sort(KvObject *op) noexcept {
    if (!op || !KvList_Check(op)) {
        KvErr_BadInternalCall();
        return -1;
    }
    KvObject *r = _KvList_SortInPlace(op, nullptr, 0);
    if (!r) return -1;
    Kv_DECREF(r);
    return 0;
}
