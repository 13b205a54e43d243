// Include/internal/memoryview.h: what the construction half of memoryview
// (Objects/memoryobject.cpp) and its operations (Objects/memoryobject_ops.cpp) share.
#pragma once

#include "../Kavrel.h"

namespace kv {

inline KvMemoryViewObj *mv(KvObject *op) noexcept { return reinterpret_cast<KvMemoryViewObj *>(op); }

/// True (with ValueError set) when the view or its managed buffer has been released.
bool mvReleased(KvObject *self) noexcept;
/// True (with ValueError set) when no new view may be made from self.
bool mvRestricted(KvObject *self) noexcept;
/// Recomputes the contiguity flags from the view's current shape and strides.
void mvDeriveFlags(KvMemoryViewObj *m) noexcept;
/// C order ('C' or 'A') or Fortran order ('F') strides for shape and itemsize.
void mvFillStrides(int ndim, Kv_ssize_t itemsize, const Kv_ssize_t *shape, Kv_ssize_t *strides,
                   char order) noexcept;
/// Copies S's items into D; both must have the same structure (ValueError otherwise).
int mvCopyBetweenViews(const KvBufferView *dest, const KvBufferView *src) noexcept;
/// The format without one leading '@'.
inline const char *adjustFormat(const char *fmt) noexcept { return fmt[0] == '@' ? fmt + 1 : fmt; }
/// Item size of a native format, or -1.
Kv_ssize_t nativeFormatSize(const char *fmt) noexcept;
/// Byte address of an element reached from p along dimension dim of view, after the stride.
inline char *followSuboffset(char *p, const KvBufferView *view, int dim) noexcept {
    if (view->suboffsets && view->suboffsets[dim] >= 0) p = *reinterpret_cast<char **>(p) + view->suboffsets[dim];
    return p;
}

}  // namespace kv
