// Include/internal/list.h: the list's growth rule and item-dropping, shared by the
// list operations and the sort.
#pragma once

#include "listobject.h"

// list[start:stop:step] for an exact list from a slice's unpacked numbers (step not 0, the None
// parts given their defaults): a new list, or null with MemoryError. Exported for the second
// build of the evaluation loop.
KV_BEGIN_DECLS
KV_EXPORT KvObject *_KvList_SliceByIndices(KvObject *list, Kv_ssize_t start, Kv_ssize_t stop,
                                            Kv_ssize_t step) KV_NOEXCEPT;
KV_END_DECLS

namespace kv {

inline KvListObject *asList(KvObject *op) noexcept { return reinterpret_cast<KvListObject *>(op); }

/// Every change of a list's length goes through here. Shrinking never fails; growing
/// fails with MemoryError and leaves the list unchanged. 0 or -1.
[[nodiscard]] int listResize(KvListObject *list, Kv_ssize_t newsize) noexcept;

/// Takes the array off the list first, then releases the items last to first: code run
/// by a destructor sees an empty list.
void listDropItems(KvListObject *list) noexcept;

/// After a shrink done by hand: give memory back when the size fell below half the
/// capacity above 32 slots. 0 or -1.
[[nodiscard]] int listShrinkToFit(KvListObject *list) noexcept;

}  // namespace kv
