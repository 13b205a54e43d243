// Include/internal/tuple.h: runtime-internal access to tuples (the empty tuple, raw
// building helpers).
#pragma once

#include "object.h"
#include "tupleobject.h"

#ifndef KV_TAGGED_REF_DEFINED
#define KV_TAGGED_REF_DEFINED
/// A reference word: bit 0 set means not counted (immortal or borrowed); the value 1 is null.
typedef struct KvTaggedRef {
    uintptr_t bits;
} KvTaggedRef;
#endif

KV_BEGIN_DECLS

/// The one exact tuple of size 0: static, immortal, never tracked.
KV_EXPORT_DATA(KvObject *const) _Kv_EmptyTuple;

/// The `tp_virtual_iter` of tuples: the item at the index (new reference) and the next
/// index, or a null item with the index unchanged at the end. Never fails.
KV_EXPORT KvItemIndexPair _KvTuple_VirtualIter(KvObject *t, Kv_ssize_t index) KV_NOEXCEPT;

/// A tuple of n tagged references: counted ones are taken over, uncounted ones get a new
/// reference. Null with the error set, consuming nothing, on failure.
KV_EXPORT KvObject *_KvTuple_FromStackRefStealOnSuccess(const KvTaggedRef *refs, Kv_ssize_t n) KV_NOEXCEPT;

KV_END_DECLS

namespace kv {

/// Borrowed; the shared empty tuple.
inline KvObject *emptyTuple() noexcept { return _Kv_EmptyTuple; }

/// Hash of the empty tuple (the algorithm's value for zero items).
constexpr Kv_hash_t kEmptyTupleHash = 0x4FA9D65E2CBA1C7BLL;

}  // namespace kv
