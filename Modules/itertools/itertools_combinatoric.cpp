// Modules/itertools/itertools_combinatoric.cpp: the combinatoric iterators product, combinations,
// combinations_with_replacement and permutations. Each reads its inputs whole into tuples when
// built and walks an array of machine indices into them in lexicographic order.
// Invariant: a step stores all its index updates before it replaces any slot of the result,
// because dropping a replaced item may run Kavrel code that calls back into the iterator.

#include <cstdint>

#include "itertools_internal.h"

#include "internal/ref.h"

namespace kv::itertools {
namespace {

// productNew compares its pool count with this before it multiplies, so nargs * repeat cannot
// overflow. At the limit, the indices would take (2^60 - 1) * 8 bytes, which still fits a signed
// 64-bit size.
constexpr Kv_ssize_t kMaxPools = (Kv_ssize_t{1} << 60) - 1;

/// An uninitialised array of n indices from the memory domain; null with MemoryError.
Kv_ssize_t *allocIndices(Kv_ssize_t n) noexcept {
    void *p = nullptr;
    // A count too large for its byte size skips the allocation, so p stays null and shares the
    // error path with a failed malloc. A count of zero asks for one byte, so that null means
    // failure and nothing else; r=0 and repeat=0 both come this way.
    if (n <= KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(Kv_ssize_t)))
        p = KvMem_Malloc(n ? static_cast<size_t>(n) * sizeof(Kv_ssize_t) : 1);
    if (!p) KvErr_NoMemory();
    return static_cast<Kv_ssize_t *>(p);
}

/// The stored result, ready to be refilled and returned: the same tuple while the iterator
/// holds it alone, else a copy that replaces it. New reference; null (stopped) on failure.
KvObject *refillable(KvObject **result, int *stopped) noexcept {
    // A caller that kept the last tuple must not see it change. The copy starts with the old items
    // because the steps rewrite just the slots from the leftmost changed index on.
    if (!reusable(*result)) {
        KvObject *copy = KvTuple_FromArray(KvTuple_ITEMS(*result), KvTuple_GET_SIZE(*result));
        // A failed copy ends the iterator for good. No index has moved yet, since the callers ask
        // for the result before they step.
        if (!copy) {
            *stopped = 1;
            return nullptr;
        }
        Kv_SETREF(*result, copy);
    }
    // The caller's reference also makes a re-entrant call copy rather than refill it meanwhile.
    return Kv_NewRef(*result);
}

/// Fills slots [from, r) of a refillable result with pool[indices[slot]] and marks it refilled.
KvObject *refillFrom(KvObject *result, KvObject *pool, const Kv_ssize_t *indices, Kv_ssize_t from,
                     Kv_ssize_t r) noexcept {
    for (Kv_ssize_t slot = from; slot < r; slot++)
        refill(result, slot, Kv_NewRef(KvTuple_GET_ITEM(pool, indices[slot])));
    refilled(result);
    return result;
}

/// The first result: slot i holds pool[indices[i]]. Stored in *result; new reference, or null (stopped).
KvObject *firstResult(KvObject **result, int *stopped, KvObject *pool, const Kv_ssize_t *indices,
                      Kv_ssize_t r) noexcept {
    *result = KvTuple_New(r);
    if (!*result) {
        *stopped = 1;
        return nullptr;
    }
    // indices[i] is used unchecked, so the constructors must have set stopped when the pool cannot
    // fill r places. With r == 0 the loop does nothing and the empty tuple is the first result.
    for (Kv_ssize_t i = 0; i < r; i++) KvTuple_SET_ITEM(*result, i, Kv_NewRef(KvTuple_GET_ITEM(pool, indices[i])));
    return Kv_NewRef(*result);
}

// The indices live in blocks of their own that tp_basicsize does not cover, so their bytes are
// added here.
KvObject *sizeWithIndices(KvObject *self, Kv_ssize_t slots) noexcept {
    return KvLong_FromSize_t(static_cast<size_t>(KV_TYPE(self)->tp_basicsize) +
                             static_cast<size_t>(slots) * sizeof(Kv_ssize_t));
}

// ---- product ----

struct ProductObject {
    KvObject ob_base;
    KvObject *pools;          // one tuple per input, repeated
    Kv_ssize_t *indices;      // one per pool
    KvObject *result;
    int stopped;
};

// Each input is read once, in full, into a tuple, and the repeats then refer to those same tuples.
// The object takes ownership last, so each earlier exit after the allocation frees indices by hand
// while the Ref drops the pools.
KvObject *productNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    Kv_ssize_t repeat = 1;
    // The positional arguments are the iterables themselves, so an empty tuple stands in for them
    // and the parser sees the keywords alone.
    if (kwds) {
        static const char *const kwlist[] = {"repeat", nullptr};
        Ref none{KvTuple_New(0)};
        if (!none || !KvArg_ParseTupleAndKeywords(none.get(), kwds, "|n:product", kwlist, &repeat)) return nullptr;
    }
    if (repeat < 0) {
        KvErr_SetString(KvExc_ValueError, "repeat argument cannot be negative");
        return nullptr;
    }
    // With repeat=0 the inputs are not read at all. That leaves zero pools, for which productNext
    // gives a single empty tuple.
    Kv_ssize_t nargs = repeat == 0 ? 0 : KvTuple_GET_SIZE(args);
    // Dividing keeps the test itself from overflowing, and repeat is at least 1 when the division
    // runs.
    if (repeat && nargs > kMaxPools / repeat) {
        KvErr_SetString(KvExc_OverflowError, "repeat argument too large");
        return nullptr;
    }
    Kv_ssize_t npools = nargs * repeat;
    Kv_ssize_t *indices = allocIndices(npools);
    if (!indices) return nullptr;
    Ref pools{KvTuple_New(npools)};
    if (!pools) {
        KvMem_Free(indices);
        return nullptr;
    }
    for (Kv_ssize_t i = 0; i < nargs; i++) {
        KvObject *pool = KvSequence_Tuple(KvTuple_GET_ITEM(args, i));
        if (!pool) {
            KvMem_Free(indices);
            return nullptr;
        }
        KvTuple_SET_ITEM(pools.get(), i, pool);
        indices[i] = 0;
    }
    // Slot i shares the tuple of slot i - nargs, so a one-shot iterator is read a single time. For
    // product(A, B, repeat=2), slot 2 takes A from slot 0 and slot 3 takes B from slot 1.
    for (Kv_ssize_t i = nargs; i < npools; i++) {
        KvTuple_SET_ITEM(pools.get(), i, Kv_NewRef(KvTuple_GET_ITEM(pools.get(), i - nargs)));
        indices[i] = 0;
    }
    // result and stopped are not set below: the code counts on tp_alloc giving zeroed memory,
    // since the first step tests result for null.
    auto *p = as<ProductObject>(type->tp_alloc(type, 0));
    if (!p) {
        KvMem_Free(indices);
        return nullptr;
    }
    p->pools = pools.release();
    p->indices = indices;
    return reinterpret_cast<KvObject *>(p);
}

// The first call takes item 0 of each pool; later calls advance the indices and rewrite the
// changed tail. With 'ab' and range(3), indices [0, 2] become [0, 3], the last rolls over to 0 and
// the first moves to 1, which gives ('b', 0).
KvObject *productNext(KvObject *self) noexcept {
    auto *p = as<ProductObject>(self);
    if (p->stopped || !p->pools) return nullptr;
    Kv_ssize_t npools = KvTuple_GET_SIZE(p->pools);
    if (!p->result) {
        p->result = KvTuple_New(npools);
        if (!p->result) {
            p->stopped = 1;
            return nullptr;
        }
        for (Kv_ssize_t i = 0; i < npools; i++) {
            KvObject *pool = KvTuple_GET_ITEM(p->pools, i);
            // One empty pool makes the whole product empty. The partly filled tuple stays in
            // p->result with null slots, and stopped keeps it from being handed out or refilled.
            if (KvTuple_GET_SIZE(pool) == 0) {
                p->stopped = 1;
                return nullptr;
            }
            KvTuple_SET_ITEM(p->result, i, Kv_NewRef(KvTuple_GET_ITEM(pool, 0)));
        }
        return Kv_NewRef(p->result);
    }
    Ref result{refillable(&p->result, &p->stopped)};
    if (!result) return nullptr;
    // Count up like an odometer: the rightmost pool turns fastest, a full pool rolls over to 0.
    Kv_ssize_t i = npools - 1;
    for (; i >= 0; i--) {
        if (++p->indices[i] < KvTuple_GET_SIZE(KvTuple_GET_ITEM(p->pools, i))) break;
        p->indices[i] = 0;
    }
    // All pools rolled over, so the last tuple has been given. With zero pools i starts at -1,
    // which ends the iterator after its one empty tuple.
    if (i < 0) {
        p->stopped = 1;
        return nullptr;
    }
    for (Kv_ssize_t slot = i; slot < npools; slot++)
        refill(result.get(), slot, Kv_NewRef(KvTuple_GET_ITEM(KvTuple_GET_ITEM(p->pools, slot), p->indices[slot])));
    refilled(result.get());
    return result.release();
}

KvObject *productSizeof(KvObject *self, KvObject *) noexcept {
    auto *p = as<ProductObject>(self);
    return sizeWithIndices(self, p->pools ? KvTuple_GET_SIZE(p->pools) : 0);
}

// The type is visited because an instance of a type made from a spec owns a reference to it.
// indices holds plain numbers, so the collector has nothing to follow there.
int productTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<ProductObject>(self)->pools);
    Kv_VISIT(as<ProductObject>(self)->result);
    return 0;
}

// The order matters: stopped is set and indices is nulled before the references are dropped,
// because dropping them may run code that calls productNext, which must find the iterator ended.
// Nulling also lets a second clear do no harm.
int productClear(KvObject *self) noexcept {
    as<ProductObject>(self)->stopped = 1;   // a cleared object has nothing left to walk
    KvMem_Free(as<ProductObject>(self)->indices);
    as<ProductObject>(self)->indices = nullptr;
    Kv_CLEAR(as<ProductObject>(self)->pools);
    Kv_CLEAR(as<ProductObject>(self)->result);
    return 0;
}

// ---- combinations and combinations_with_replacement ----

struct CombinationsObject {
    KvObject ob_base;
    KvObject *pool;
    Kv_ssize_t *indices;   // r of them
    KvObject *result;
    Kv_ssize_t r;
    int stopped;
};

const char *const kCombinationKeywords[] = {"iterable", "r", nullptr};
// Both types take the same two keywords; the parsers are separate because each carries the name of
// its own function.
_KvArg_Parser combinationsParser = {nullptr, kCombinationKeywords, "combinations", nullptr, 0, 0, 0, 0, 0,
                                    nullptr, nullptr};
_KvArg_Parser cwrParser = {nullptr, kCombinationKeywords, "combinations_with_replacement", nullptr, 0, 0, 0, 0, 0,
                           nullptr, nullptr};

/// The common construction of both: r checked, the pool read, r indices allocated, none set.
CombinationsObject *combinationsMake(KvTypeObject *type, KvObject *args, KvObject *kwds,
                                     _KvArg_Parser *parser) noexcept {
    KvObject *argv[2] = {nullptr, nullptr};
    if (!unpackKeywords(args, kwds, parser, 2, 2, argv)) return nullptr;
    // r is checked before the iterable is read, so a bad r leaves the input untouched. A -1 may be
    // a real argument or a failure: KvErr_Occurred tells them apart, and a real -1 falls to the
    // range check below.
    Kv_ssize_t r = indexArg(argv[1]);
    if (r == -1 && KvErr_Occurred()) return nullptr;
    if (r < 0) {
        KvErr_SetString(KvExc_ValueError, "r cannot be negative");
        return nullptr;
    }
    Ref pool{KvSequence_Tuple(argv[0])};
    if (!pool) return nullptr;
    Kv_ssize_t *indices = allocIndices(r);
    if (!indices) return nullptr;
    auto *c = as<CombinationsObject>(type->tp_alloc(type, 0));
    if (!c) {
        KvMem_Free(indices);
        return nullptr;
    }
    c->pool = pool.release();
    c->indices = indices;
    c->r = r;
    return c;
}

// Starts at the first increasing choice, 0 .. r-1. When r exceeds the pool length there is no such
// choice and stopped must be set, because the indices would point past the pool: r=3 over two
// items gives index 2.
KvObject *combinationsNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    CombinationsObject *c = combinationsMake(type, args, kwds, &combinationsParser);
    if (!c) return nullptr;
    for (Kv_ssize_t i = 0; i < c->r; i++) c->indices[i] = i;
    c->stopped = c->r > KvTuple_GET_SIZE(c->pool);
    return reinterpret_cast<KvObject *>(c);
}

// Starts with r zeros, since an item may repeat, so r may exceed the pool length: 'A' with r=3
// gives ('A','A','A'). An empty pool has no item 0 and stops at once, except with r=0, which still
// gives one empty tuple.
KvObject *cwrNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    CombinationsObject *c = combinationsMake(type, args, kwds, &cwrParser);
    if (!c) return nullptr;
    for (Kv_ssize_t i = 0; i < c->r; i++) c->indices[i] = 0;
    c->stopped = KvTuple_GET_SIZE(c->pool) == 0 && c->r > 0;
    return reinterpret_cast<KvObject *>(c);
}

// Keeps the indices strictly increasing. For 4 items and r=3, [0, 1, 3] has its last index at its
// highest place, 3; the middle one is below its highest, 2, so it moves to 2 and the last follows
// as 3, giving [0, 2, 3].
KvObject *combinationsNext(KvObject *self) noexcept {
    auto *c = as<CombinationsObject>(self);
    if (c->stopped) return nullptr;
    if (!c->result) return firstResult(&c->result, &c->stopped, c->pool, c->indices, c->r);
    Ref result{refillable(&c->result, &c->stopped)};
    if (!result) return nullptr;
    Kv_ssize_t n = KvTuple_GET_SIZE(c->pool), r = c->r;
    // The rightmost index not yet at its highest place i + n - r moves on; those after it follow.
    Kv_ssize_t i = r - 1;
    while (i >= 0 && c->indices[i] == i + n - r) i--;
    // The indices stood at n-r .. n-1, the last choice. With r == 0, i starts at -1, so the second
    // call ends here.
    if (i < 0) {
        c->stopped = 1;
        return nullptr;
    }
    c->indices[i]++;
    // Each follower takes the smallest value that keeps the order. It stays below n because
    // indices[i] was below its highest place before it moved.
    for (Kv_ssize_t j = i + 1; j < r; j++) c->indices[j] = c->indices[j - 1] + 1;
    return refillFrom(result.release(), c->pool, c->indices, i, r);
}

// Keeps the indices non-decreasing, so each selection appears in one order only. For 3 items and
// r=2, [0, 2] has its last index at n - 1, so the first moves to 1 and the second takes 1 too,
// giving [1, 1].
KvObject *cwrNext(KvObject *self) noexcept {
    auto *c = as<CombinationsObject>(self);
    if (c->stopped) return nullptr;
    Kv_ssize_t n = KvTuple_GET_SIZE(c->pool), r = c->r;
    if (!c->result) return firstResult(&c->result, &c->stopped, c->pool, c->indices, r);
    Ref result{refillable(&c->result, &c->stopped)};
    if (!result) return nullptr;
    // The rightmost index below n - 1 moves on; the indices after it take its new value.
    Kv_ssize_t i = r - 1;
    while (i >= 0 && c->indices[i] == n - 1) i--;
    if (i < 0) {
        c->stopped = 1;
        return nullptr;
    }
    // The tail restarts at v, not at 0: [1, 0] would give the selection [0, 1] a second time.
    Kv_ssize_t v = c->indices[i] + 1;
    for (Kv_ssize_t j = i; j < r; j++) c->indices[j] = v;
    return refillFrom(result.release(), c->pool, c->indices, i, r);
}

KvObject *combinationsSizeof(KvObject *self, KvObject *) noexcept {
    return sizeWithIndices(self, as<CombinationsObject>(self)->r);
}

int combinationsTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<CombinationsObject>(self)->pool);
    Kv_VISIT(as<CombinationsObject>(self)->result);
    return 0;
}

// As in productClear, stopped comes first, so combinationsNext and cwrNext return before they
// reach the freed indices or the null pool.
int combinationsClear(KvObject *self) noexcept {
    as<CombinationsObject>(self)->stopped = 1;
    KvMem_Free(as<CombinationsObject>(self)->indices);
    as<CombinationsObject>(self)->indices = nullptr;
    Kv_CLEAR(as<CombinationsObject>(self)->pool);
    Kv_CLEAR(as<CombinationsObject>(self)->result);
    return 0;
}

// ---- permutations ----

struct PermutationsObject {
    KvObject ob_base;
    KvObject *pool;
    Kv_ssize_t *indices;   // a permutation of 0 .. n-1
    // Counts the candidates still to be seen at place i, the present one included; reaching 0
    // means the place must be reset.
    Kv_ssize_t *cycles;    // r of them, cycles[i] in 1 .. n - i
    KvObject *result;
    Kv_ssize_t r;
    int stopped;
};

const char *const kPermutationKeywords[] = {"iterable", "r", nullptr};
_KvArg_Parser permutationsParser = {nullptr, kPermutationKeywords, "permutations", nullptr, 0, 0, 0, 0, 0,
                                    nullptr, nullptr};

// The pool is read before r is checked, because r defaults to its length. indices covers all n
// items, not just r: the tail holds the unused ones that later steps swap in.
KvObject *permutationsNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    KvObject *argv[2] = {nullptr, nullptr};
    if (!unpackKeywords(args, kwds, &permutationsParser, 1, 2, argv)) return nullptr;
    Ref pool{KvSequence_Tuple(argv[0])};
    if (!pool) return nullptr;
    Kv_ssize_t n = KvTuple_GET_SIZE(pool.get());
    Kv_ssize_t r = n;
    if (argv[1] && argv[1] != Kv_None) {
        if (!KvLong_Check(argv[1])) {
            KvErr_SetString(KvExc_TypeError, "Expected int as r");
            return nullptr;
        }
        r = KvLong_AsSsize_t(argv[1]);
        if (r == -1 && KvErr_Occurred()) return nullptr;
    }
    if (r < 0) {
        KvErr_SetString(KvExc_ValueError, "r must be non-negative");
        return nullptr;
    }
    Kv_ssize_t *indices = allocIndices(n);
    Kv_ssize_t *cycles = indices ? allocIndices(r) : nullptr;
    // When the second allocation failed this frees the first; when the first failed it frees null,
    // which does nothing.
    if (!cycles) {
        KvMem_Free(indices);
        return nullptr;
    }
    for (Kv_ssize_t i = 0; i < n; i++) indices[i] = i;
    for (Kv_ssize_t i = 0; i < r; i++) cycles[i] = n - i;
    auto *p = as<PermutationsObject>(type->tp_alloc(type, 0));
    if (!p) {
        KvMem_Free(indices);
        KvMem_Free(cycles);
        return nullptr;
    }
    p->pool = pool.release();
    p->indices = indices;
    p->cycles = cycles;
    p->r = r;
    // With r > n some cycles start at 0 or below and indices has no slot for the extra places, so
    // the iterator must not start.
    p->stopped = r > n;
    return reinterpret_cast<KvObject *>(p);
}

// For n=3 and r=2 it starts with indices [0, 1, 2] and cycles [3, 2], giving (0, 1). The next call
// lowers cycles[1] to 1 and swaps places 1 and 2 for (0, 2). The call after lowers it to 0, so
// place 1 is rotated back to [0, 1, 2] and reset; cycles[0] drops to 2 and places 0 and 1 swap,
// giving (1, 0).
KvObject *permutationsNext(KvObject *self) noexcept {
    auto *p = as<PermutationsObject>(self);
    if (p->stopped) return nullptr;
    Kv_ssize_t n = KvTuple_GET_SIZE(p->pool), r = p->r;
    if (!p->result) return firstResult(&p->result, &p->stopped, p->pool, p->indices, r);
    if (n == 0) {
        p->stopped = 1;
        return nullptr;
    }
    Ref result{refillable(&p->result, &p->stopped)};
    if (!result) return nullptr;
    Kv_ssize_t *indices = p->indices, *cycles = p->cycles;
    for (Kv_ssize_t i = r - 1; i >= 0; i--) {
        if (--cycles[i] == 0) {
            // This place has seen every candidate: move its index to the end and reset it.
            Kv_ssize_t index = indices[i];
            // The rotation undoes the swaps made at this place and puts the tail back in ascending
            // order, on which the lexicographic order of the results depends.
            for (Kv_ssize_t j = i; j < n - 1; j++) indices[j] = indices[j + 1];
            indices[n - 1] = index;
            cycles[i] = n - i;
            continue;
        }
        // j lies in 1 .. n - i - 1, so n - j is always right of i and the swap brings in an item
        // from the tail.
        Kv_ssize_t j = cycles[i];
        Kv_ssize_t index = indices[i];
        indices[i] = indices[n - j];
        indices[n - j] = index;
        return refillFrom(result.release(), p->pool, indices, i, r);
    }
    // Each place ran out and was reset, so indices and cycles are back at their starting values;
    // without stopped the sequence would begin again.
    p->stopped = 1;
    return nullptr;
}

KvObject *permutationsSizeof(KvObject *self, KvObject *) noexcept {
    auto *p = as<PermutationsObject>(self);
    return sizeWithIndices(self, (p->pool ? KvTuple_GET_SIZE(p->pool) : 0) + p->r);
}

int permutationsTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<PermutationsObject>(self)->pool);
    Kv_VISIT(as<PermutationsObject>(self)->result);
    return 0;
}

// Both number blocks are freed and nulled before the references go, again with stopped set first.
int permutationsClear(KvObject *self) noexcept {
    as<PermutationsObject>(self)->stopped = 1;
    KvMem_Free(as<PermutationsObject>(self)->indices);
    as<PermutationsObject>(self)->indices = nullptr;
    KvMem_Free(as<PermutationsObject>(self)->cycles);
    as<PermutationsObject>(self)->cycles = nullptr;
    Kv_CLEAR(as<PermutationsObject>(self)->pool);
    Kv_CLEAR(as<PermutationsObject>(self)->result);
    return 0;
}

// ---- type specs ----

constexpr const char kSizeofDoc[] = "Returns size in memory, in bytes.";

KvMethodEntry productMethods[] = {
    {"__sizeof__", KV_CFUNC(productSizeof), METH_ZEROARGS, kSizeofDoc},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry combinationsMethods[] = {
    {"__sizeof__", KV_CFUNC(combinationsSizeof), METH_ZEROARGS, kSizeofDoc},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry permutationsMethods[] = {
    {"__sizeof__", KV_CFUNC(permutationsSizeof), METH_ZEROARGS, kSizeofDoc},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry productSlots[] = KV_ITER_SLOTS(product, productNew, productNext,
    "product(*iterables, repeat=1)\n--\n\n"
    "Cartesian product of input iterables.  Equivalent to nested for-loops.\n\n"
    "For example, product(A, B) returns the same as:  ((x,y) for x in A for y in B).\n"
    "The leftmost iterators are in the outermost for-loop, so the output tuples\n"
    "cycle in a manner similar to an odometer (with the rightmost element changing\n"
    "on every iteration).\n\n"
    "To compute the product of an iterable with itself, specify the number\n"
    "of repetitions with the optional repeat keyword argument. For example,\n"
    "product(A, repeat=4) means the same as product(A, A, A, A).\n\n"
    "product('ab', range(3)) --> ('a',0) ('a',1) ('a',2) ('b',0) ('b',1) ('b',2)\n"
    "product((0,1), (0,1), (0,1)) --> (0,0,0) (0,0,1) (0,1,0) (0,1,1) (1,0,0) ...",
    {Kv_tp_methods, productMethods},);
KvSlotEntry combinationsSlots[] = KV_ITER_SLOTS(combinations, combinationsNew, combinationsNext,
    "combinations(iterable, r)\n--\n\n"
    "Return successive r-length combinations of elements in the iterable.\n\n"
    "combinations(range(4), 3) --> (0,1,2), (0,1,3), (0,2,3), (1,2,3)",
    {Kv_tp_methods, combinationsMethods},);
// Passes combinations as the common name because its objects are CombinationsObject too; the
// constructor, the step and the text are what differ.
KvSlotEntry cwrSlots[] = KV_ITER_SLOTS(combinations, cwrNew, cwrNext,
    "combinations_with_replacement(iterable, r)\n--\n\n"
    "Return successive r-length combinations of elements in the iterable allowing individual elements to "
    "have successive repeats.\n\n"
    "combinations_with_replacement('ABC', 2) --> ('A','A'), ('A','B'), ('A','C'), ('B','B'), ('B','C'), "
    "('C','C')",
    {Kv_tp_methods, combinationsMethods},);
KvSlotEntry permutationsSlots[] = KV_ITER_SLOTS(permutations, permutationsNew, permutationsNext,
    "permutations(iterable, r=None)\n--\n\n"
    "Return successive r-length permutations of elements in the iterable.\n\n"
    "permutations(range(3), 2) --> (0,1), (0,2), (1,0), (1,2), (2,0), (2,1)",
    {Kv_tp_methods, permutationsMethods},);

}  // namespace

KV_ITER_SPEC(productSpec, "product", ProductObject, productSlots)
KV_ITER_SPEC(combinationsSpec, "combinations", CombinationsObject, combinationsSlots)
KV_ITER_SPEC(cwrSpec, "combinations_with_replacement", CombinationsObject, cwrSlots)
KV_ITER_SPEC(permutationsSpec, "permutations", PermutationsObject, permutationsSlots)

}  // namespace kv::itertools
