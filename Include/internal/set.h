// Include/internal/set.h: the set table's operations, shared by the table and the
// set algebra built on it.
#pragma once

#include "setobject.h"
#include "objectops.h"

namespace kv {

inline KvSetObj *asSet(KvObject *op) noexcept { return reinterpret_cast<KvSetObj *>(op); }
/// A set, a frozenset, or an instance of a subclass of either.
bool isAnySet(KvObject *op) noexcept;
/// An exact set or an instance of a subclass of set (not frozenset).
bool isSetOrSubclass(KvObject *op) noexcept;

/// Consumes key. 0, or -1 with the error set. May run Kavrel code.
[[nodiscard]] int setInsertKey(KvSetObj *so, KvObject *key, Kv_hash_t hash) noexcept;
/// Hashes the key (rewriting a plain TypeError); does not consume it.
[[nodiscard]] int setAddObject(KvSetObj *so, KvObject *key) noexcept;
/// 1 present, 0 absent, -1 error.
[[nodiscard]] int setLookupKey(KvSetObj *so, KvObject *key, Kv_hash_t hash) noexcept;
/// 1 removed, 0 absent, -1 error.
[[nodiscard]] int setRemoveKey(KvSetObj *so, KvObject *key, Kv_hash_t hash) noexcept;
[[nodiscard]] int setRebuildTable(KvSetObj *so, Kv_ssize_t minused) noexcept;
int setClearAll(KvSetObj *so) noexcept;
/// Adds every element of other (a set, a dict or any iterable). 0 or -1.
[[nodiscard]] int setAbsorb(KvSetObj *so, KvObject *other) noexcept;
void setReportUnhashable(KvObject *key) noexcept;
/// Hashes a key for the table; false with the set-element TypeError when it cannot.
[[nodiscard]] inline bool setHashKey(KvObject *key, Kv_hash_t *hash) noexcept {
    *hash = KvObject_Hash(key);
    if (*hash != -1) return true;
    setReportUnhashable(key);
    return false;
}
/// As setHashKey, but an unhashable set key (a TypeError from a set or set subclass) is
/// hashed as the frozenset it equals, so it finds an equal frozenset element.
[[nodiscard]] bool setHashKeyOrFrozen(KvObject *key, Kv_hash_t *hash) noexcept;
Kv_hash_t frozensetComputeHash(KvSetObj *so) noexcept;
/// New untracked set of the type, filled from the iterable when given.
KvObject *setMake(KvTypeObject *type, KvObject *iterable) noexcept;
void frozensetUntrackIfAtomic(KvObject *so) noexcept;
void setSwapContents(KvSetObj *a, KvSetObj *b) noexcept;
/// The frozenset probe: no restarts, no reference on the slot key.
[[nodiscard]] int frozensetLookup(KvSetObj *so, KvObject *key, Kv_hash_t hash) noexcept;
KvObject *setPop(KvSetObj *so) noexcept;
/// Growth size for a set with `used` entries.
inline Kv_ssize_t setGrowthTarget(Kv_ssize_t used) noexcept { return used > 50000 ? used * 2 : used * 4; }
/// The next active slot at or after *pos; false at the end.
bool setNext(KvSetObj *so, Kv_ssize_t *pos, KvSetEntry **entry) noexcept;

void setDealloc(KvObject *op) noexcept;
int setTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept;
int setClearSlot(KvObject *op) noexcept;
KvObject *setIter(KvObject *op) noexcept;

}  // namespace kv
