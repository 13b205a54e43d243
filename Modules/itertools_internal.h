// Modules/itertools_internal.h: the pieces of the itertools module shared by its files: the
// module state, the argument rule of the positional-only constructors and the type makers.
#pragma once

#include "Kavrel.h"

namespace kv::itertools {

struct ItertoolsState {
    KvTypeObject *accumulate_type;
    KvTypeObject *batched_type;
    KvTypeObject *chain_type;
    KvTypeObject *compress_type;
    KvTypeObject *count_type;
    KvTypeObject *cycle_type;
    KvTypeObject *dropwhile_type;
    KvTypeObject *filterfalse_type;
    KvTypeObject *islice_type;
    KvTypeObject *pairwise_type;
    KvTypeObject *repeat_type;
    KvTypeObject *starmap_type;
    KvTypeObject *takewhile_type;
    KvTypeObject *zip_longest_type;
};

/// The state's slots in creation order, with the KvType_Spec record each one is made from.
struct TypeRow {
    KvTypeObject *ItertoolsState::*slot;
    KvType_Spec *spec;
};
extern const TypeRow simpleTypeRows[];
extern const Kv_ssize_t simpleTypeRowCount;

/// Refuses keywords for the module's own type and subclasses that keep its initialiser,
/// then checks the positional count; false with the error set.
bool positionalOnly(KvTypeObject *type, KvTypeObject *ItertoolsState::*own, KvObject *args, KvObject *kwds,
                    Kv_ssize_t min, Kv_ssize_t max) noexcept;

}  // namespace kv::itertools
