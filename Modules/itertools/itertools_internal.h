// Modules/itertools/itertools_internal.h: the pieces of the itertools module shared by its files: the
// module state, the argument rules of the constructors, the result-tuple reuse and the type specs.
#pragma once

#include <cstdint>

#include "Kavrel.h"

namespace kv::itertools {

/// One owned reference per type, in the order the exec step creates them.
struct ItertoolsState {
    KvTypeObject *accumulate_type;
    KvTypeObject *batched_type;
    KvTypeObject *chain_type;
    KvTypeObject *combinations_type;
    KvTypeObject *compress_type;
    KvTypeObject *count_type;
    KvTypeObject *cwr_type;
    KvTypeObject *cycle_type;
    KvTypeObject *dropwhile_type;
    KvTypeObject *filterfalse_type;
    KvTypeObject *groupby_type;
    KvTypeObject *grouper_type;
    KvTypeObject *islice_type;
    KvTypeObject *pairwise_type;
    KvTypeObject *permutations_type;
    KvTypeObject *product_type;
    KvTypeObject *repeat_type;
    KvTypeObject *starmap_type;
    KvTypeObject *takewhile_type;
    KvTypeObject *tee_type;
    KvTypeObject *teedataobject_type;
    KvTypeObject *zip_longest_type;
};

template <class T>
T *as(KvObject *op) noexcept {
    return reinterpret_cast<T *>(op);
}

/// The part of the object's type name after the last dot.
const char *shortName(KvObject *self) noexcept;

/// Untracks, clears through tp_clear, frees through tp_free and drops the heap type last.
void genericDealloc(KvObject *self) noexcept;

/// The state of the module that made `type` or one of its bases; null with TypeError.
ItertoolsState *stateOfType(KvTypeObject *type) noexcept;

/// Refuses keywords for the module's own type and subclasses that keep its initialiser,
/// then checks the positional count; false with the error set. `name` overrides the type's
/// short name in the messages.
bool positionalOnly(KvTypeObject *type, KvTypeObject *ItertoolsState::*own, KvObject *args, KvObject *kwds,
                    Kv_ssize_t min, Kv_ssize_t max, const char *name = nullptr) noexcept;

/// Places the constructor's arguments in parameter order in out[], which the caller zeroes
/// (absent optional ones stay null; all borrowed); false with the error set.
bool unpackKeywords(KvObject *args, KvObject *kwds, _KvArg_Parser *parser, int minpos, int maxpos,
                    KvObject **out) noexcept;

/// An index argument as a machine size; -1 with the error set on failure (check KvErr_Occurred).
Kv_ssize_t indexArg(KvObject *value) noexcept;

// Result-tuple reuse: an iterator may refill the tuple it returned last only while it holds
// the sole reference, so a tuple a caller kept never changes under it.

/// True when only the iterator holds the tuple.
inline bool reusable(KvObject *tuple) noexcept { return Kv_REFCNT(tuple) == 1; }

/// Puts `item` (owned) into slot i of a refilled tuple and drops the old content.
void refill(KvObject *tuple, Kv_ssize_t i, KvObject *item) noexcept;

/// A refilled tuple is a new value: forget a cached hash and let the collector see it again.
void refilled(KvObject *tuple) noexcept;

/// The module function tee(iterable, n=2, /).
KvObject *teeFunction(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;

constexpr uint64_t kIterFlags =
    Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE;

extern KvType_Spec accumulateSpec, batchedSpec, chainSpec, combinationsSpec, compressSpec, countSpec, cwrSpec,
    cycleSpec, dropwhileSpec, filterfalseSpec, groupbySpec, grouperSpec, isliceSpec, pairwiseSpec,
    permutationsSpec, productSpec, repeatSpec, starmapSpec, takewhileSpec, teeSpec, teedataobjectSpec,
    zipLongestSpec;

}  // namespace kv::itertools

// The common slots of an iterator type; the extra rows come before the terminator.
#define KV_ITER_SLOTS(gc, newFn, nextFn, doc, ...)                           \
    {                                                                        \
        {Kv_tp_doc, const_cast<char *>(doc)},                                \
        {Kv_tp_dealloc, reinterpret_cast<void *>(genericDealloc)},           \
        {Kv_tp_traverse, reinterpret_cast<void *>(gc##Traverse)},            \
        {Kv_tp_clear, reinterpret_cast<void *>(gc##Clear)},                  \
        {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)}, \
        {Kv_tp_iter, reinterpret_cast<void *>(KvObject_SelfIter)},           \
        {Kv_tp_iternext, reinterpret_cast<void *>(nextFn)},                  \
        {Kv_tp_new, reinterpret_cast<void *>(newFn)},                        \
        {Kv_tp_free, reinterpret_cast<void *>(KvObject_GC_Del)},             \
        __VA_ARGS__{0, nullptr},                                             \
    }

#define KV_ITER_SPEC(var, name, record, slots) \
    KvType_Spec var = {"itertools." name, static_cast<int32_t>(sizeof(record)), 0, kIterFlags, slots};
