// Include/internal/bytearray.h: the pieces of the bytearray that its object file and its
// method file share.
#pragma once

#include "../Kavrel.h"
#include "ref.h"

namespace kv {

/// The resize rule: 0, or -1 with the error set and the contents unchanged. Shrinking
/// (after the export check) always succeeds.
int byteArrayResize(KvObject *self, Kv_ssize_t request) noexcept;
/// Replaces [lo, hi) (already clamped) by m bytes; bytes may not point into self's storage
/// unless m equals hi - lo.
int byteArraySetSliceCore(KvObject *self, Kv_ssize_t lo, Kv_ssize_t hi, const char *bytes, Kv_ssize_t m) noexcept;
/// An int in 0..255 (through __index__), or false with the error set. May run Kavrel code.
bool byteValue(KvObject *v, int *out) noexcept;
/// Initialisation from (source, encoding, errors), each possibly null. May run Kavrel code.
int byteArrayInitCore(KvObject *self, KvObject *source, KvObject *encoding, KvObject *errors) noexcept;
int byteArrayGetBuffer(KvObject *self, KvBufferView *view, int flags) noexcept;
void byteArrayReleaseBuffer(KvObject *self, KvBufferView *view) noexcept;

/// Raises the export count for a scope, so code run meanwhile cannot move the storage.
class ExportHold {
public:
    explicit ExportHold(KvObject *self) noexcept : self_(KvByteArray_Check(self) ? self : nullptr) {
        if (self_) reinterpret_cast<KvByteArrayObject *>(self_)->ob_viewcount++;
    }
    ~ExportHold() {
        if (self_) reinterpret_cast<KvByteArrayObject *>(self_)->ob_viewcount--;
    }
    ExportHold(const ExportHold &) = delete;
    ExportHold &operator=(const ExportHold &) = delete;

private:
    KvObject *self_;
};

}  // namespace kv

extern "C" {
KV_EXPORT int _KvByteArray_Contains(KvObject *self, KvObject *arg) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteArray_Remainder(KvObject *self, KvObject *args) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteArray_Iter(KvObject *self) KV_NOEXCEPT;
}

namespace kv {
// The methods only a bytearray has (Objects/bytearray_methods.cpp); the shared ones and
// both tables are in Objects/bytes_methods.cpp.
KvObject *byteArrayAlloc(KvObject *self, KvObject *unused) noexcept;
KvObject *byteArrayReduce(KvObject *self, KvObject *unused) noexcept;
KvObject *byteArrayReduceEx(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *byteArraySizeOf(KvObject *self, KvObject *unused) noexcept;
KvObject *byteArrayAppend(KvObject *self, KvObject *item) noexcept;
KvObject *byteArrayClear(KvObject *self, KvObject *unused) noexcept;
KvObject *byteArrayCopy(KvObject *self, KvObject *unused) noexcept;
KvObject *byteArrayExtend(KvObject *self, KvObject *iterable) noexcept;
KvObject *byteArrayInsert(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *byteArrayPop(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *byteArrayRemove(KvObject *self, KvObject *value) noexcept;
KvObject *byteArrayResizeMethod(KvObject *self, KvObject *size) noexcept;
KvObject *byteArrayReverse(KvObject *self, KvObject *unused) noexcept;
KvObject *byteArrayTakeBytes(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;
}  // namespace kv
