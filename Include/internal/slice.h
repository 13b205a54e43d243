// Include/internal/slice.h: slice arithmetic shared by the sequence types.
#pragma once

#include "object.h"

namespace kv {

/// Bounds of seq[start:stop] for the two-operand slice: None is an open end, a negative
/// bound counts from the end, both end up clamped to [0, len(seq)], the length taken after
/// both bounds are converted. False with the error set when a bound is no index.
[[nodiscard]] bool binarySliceBounds(KvObject *start, KvObject *stop, KvObject *seq, Kv_ssize_t *lo,
                                     Kv_ssize_t *hi) noexcept;

}  // namespace kv
