// Include/internal/list.h: the list's growth rule and item-dropping, shared by the
// list operations and the sort.
#pragma once

#include "listobject.h"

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
