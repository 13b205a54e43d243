// Objects/type_deps.h: what the type machinery needs from the rest of the runtime.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <vector>

#include "Kavrel.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/typeobject.h"
#include "internal/typeslots.h"

#include "internal/dict.h"

extern "C" {
// The audit hook (the sys module has no header of its own yet).
KV_EXPORT int KvSys_Audit(const char *event, const char *format, ...) KV_NOEXCEPT;
}

#include "internal/late_bound.h"

namespace kv {
inline bool isInterned(KvObject *o) {
    return (reinterpret_cast<KvAsciiStrHeader *>(o)->state & KV_STR_INTERNED_MASK) != 0;
}
/// Borrowed, immortal interned name cached per text; null only when memory ran out.
KvObject *internedName(const char *text) noexcept;
/// Unraisable report with the given context text, for the pending exception.
void writeUnraisable(const char *fmt, ...) noexcept;
}  // namespace kv

namespace kv {
// Subclass registry links (type_state.cpp).
KvObject *newSubclassLink(KvTypeObject *sub) noexcept;
KvTypeObject *subclassLinkTarget(KvObject *value) noexcept;
/// Calls fn(sub) for each live immediate subclass in `registry` (a subclass registry dict),
/// in place and in registry order, until fn returns false; false when fn stopped the walk.
template <typename Fn>
bool forEachSubclassIn(KvObject *registry, Fn &&fn) {
    Kv_ssize_t pos = 0;
    KvObject *key, *value;
    while (KvDict_Next(registry, &pos, &key, &value))
        if (KvTypeObject *sub = subclassLinkTarget(value); sub && !fn(sub)) return false;
    return true;
}
void clearSubclassLink(KvObject *value) noexcept;
/// Fills `out` with strong references to the live immediate subclasses, in registry order (a
/// snapshot). False with MemoryError set when the snapshot does not fit in memory.
[[nodiscard]] bool subclassSnapshot(KvTypeObject *type, std::vector<Ref> &out) noexcept;
}  // namespace kv

namespace kv {
/// The default C3 order of `type` as a new list, or null (type_mro.cpp).
KvObject *defaultMroList(KvTypeObject *type) noexcept;
}  // namespace kv

namespace kv {
// Slots of `type`, defined by concept across the type_*.cpp files.
KvObject *typeCall(KvObject *self, KvObject *args, KvObject *kwds) noexcept;
int typeInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept;
KvObject *typeRepr(KvObject *self) noexcept;
int typeSetAttro(KvObject *self, KvObject *name, KvObject *value) noexcept;
void typeDealloc(KvObject *self) noexcept;
int typeTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept;
int typeClear(KvObject *self) noexcept;
int typeIsGc(KvObject *self) noexcept;
extern KvMethodEntry typeMethods[];
extern KvMemberEntry typeMembers[];
extern KvGetSetEntry typeGetSets[];
}  // namespace kv

namespace kv {
/// The next process-wide version tag, or 0 when that range is exhausted (type_cache.cpp).
uint32_t nextGlobalVersionTag() noexcept;
/// setdefault: stores value under key unless present. 0, or -1 with the error set.
int dictSetDefault(KvObject *dict, KvObject *key, KvObject *value) noexcept;
}  // namespace kv
