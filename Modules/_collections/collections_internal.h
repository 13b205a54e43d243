// Modules/_collections/collections_internal.h: the pieces of the _collections module shared by its files:
// the module state, the deque record and the type makers the exec step calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kavrel.h"

namespace kv::collections {

struct CollectionsState {
    KvTypeObject *deque_type;
    KvTypeObject *defaultdict_type;
    KvTypeObject *deque_iterator_type;
    KvTypeObject *deque_reverse_iterator_type;
    KvTypeObject *tuplegetter_type;
};

inline constexpr Kv_ssize_t kBlockLen = 64;
inline constexpr Kv_ssize_t kCentre = (kBlockLen - 1) / 2;   // 31: an empty deque's last index
inline constexpr Kv_ssize_t kMaxSpare = 16;

/// The outermost links are left stale; every walk is bounded by counts.
struct DequeBlock {
    DequeBlock *prev;
    KvObject *items[kBlockLen];
    DequeBlock *next;
};

struct DequeObject {
    KvVarSizeObject ob_base;      // ob_size: the number of elements
    DequeBlock *first_block;
    DequeBlock *last_block;
    Kv_ssize_t first_index;       // slot of the leftmost element in first_block
    Kv_ssize_t last_index;        // slot of the rightmost element in last_block
    uint64_t mutation_count;      // structural changes, compared by iterators and scans
    Kv_ssize_t maxlen;            // -1: unbounded
    Kv_ssize_t spare_count;
    DequeBlock *spare_blocks[kMaxSpare];
    KvObject *weakrefs;
};

static_assert(offsetof(DequeBlock, prev) == 0 && offsetof(DequeBlock, items) == sizeof(void *) &&
              offsetof(DequeBlock, next) == sizeof(void *) * (kBlockLen + 1));
static_assert(offsetof(DequeObject, first_block) == sizeof(KvVarSizeObject) &&
              offsetof(DequeObject, last_block) < offsetof(DequeObject, first_index) &&
              offsetof(DequeObject, first_index) < offsetof(DequeObject, last_index) &&
              offsetof(DequeObject, last_index) < offsetof(DequeObject, mutation_count) &&
              offsetof(DequeObject, mutation_count) < offsetof(DequeObject, maxlen) &&
              offsetof(DequeObject, maxlen) < offsetof(DequeObject, spare_count) &&
              offsetof(DequeObject, spare_count) < offsetof(DequeObject, spare_blocks) &&
              offsetof(DequeObject, spare_blocks) < offsetof(DequeObject, weakrefs));

extern KvModuleDef collectionsModuleDef;

inline CollectionsState *stateOfModule(KvObject *module) noexcept {
    return static_cast<CollectionsState *>(KvModule_GetState(module));
}
/// The state of the module that defined `type` or one of its bases; null with TypeError.
CollectionsState *stateOfType(KvTypeObject *type) noexcept;

/// Type creation for the module's exec step: new references, or null with the error set.
KvTypeObject *makeDequeType(KvObject *module) noexcept;
KvTypeObject *makeDequeIterType(KvObject *module, bool reverse) noexcept;
KvTypeObject *makeDefaultDictType(KvObject *module) noexcept;
KvTypeObject *makeTupleGetterType(KvObject *module) noexcept;

/// The part of a type's name after its last dot.
const char *shortTypeName(KvTypeObject *type) noexcept;

}  // namespace kv::collections
