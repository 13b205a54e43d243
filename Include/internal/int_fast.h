// Include/internal/int_fast.h: inline making and releasing of ints of up to three digits
// for the evaluation loop's arithmetic. Integer loops make and drop an int per operation;
// done out of line that is a call chain (result builder, free-list pop or allocator, tracer
// report; then reference drop, deallocator dispatch, type and size checks, free-list push or
// allocator) costing more than the arithmetic. These forms do the common case in a few loads
// and stores (one-digit ints through their free list, wider ones straight from and back to
// the small-object allocator's pools) and hand everything else to the general functions,
// with the same results.
#pragma once

#include <array>

#include "internal/frame.h"
#include "internal/freelist.h"
#include "internal/long.h"
#include "internal/obmalloc_inline.h"
#include "internal/refcount.h"
#include "internal/state.h"

namespace kv {

// The cached objects for kSmallIntMin..kSmallIntMax (longobject.cpp).
// Exported for the test module that builds the evaluation loop a second time.
KV_EXPORT_BOUND_DATA extern std::array<KvLongObject, kSmallIntCount> smallInts;

KV_ALWAYS_INLINE KvObject *smallIntInline(Kv_ssize_t v) noexcept {
    return reinterpret_cast<KvObject *>(&smallInts[static_cast<size_t>(v - kSmallIntMin)]);
}

/// A new exact int of magnitude `mag` (2^30 <= mag < 2^64, so two or three digits), its
/// block taken in line from `st` (the calling interpreter's allocator state); null, with
/// nothing changed and no error set, when the general path must make it. The caller has
/// checked that no reference tracer is installed.
KV_ALWAYS_INLINE KvObject *wideIntInline(KvObmallocState *st, uint64_t mag, bool negative) noexcept {
    bool three = (mag >> (2 * kDigitBits)) != 0;
    void *block = objectBlockInline(st, longBlockSize(three ? 3 : 2));
    if (block == nullptr) return nullptr;
    auto *r = static_cast<KvLongObject *>(block);
    r->ob_base.ob_type = &KvLong_Type;  // static and immortal: no count to take
    setFreshRefWord(reinterpret_cast<KvObject *>(r));
    r->long_value.lv_tag = (uint64_t{three ? 3u : 2u} << _KvLong_NON_SIZE_BITS) | (negative ? 2 : 0);
    r->long_value.ob_digit[0] = static_cast<digit>(mag & kDigitMask);
    r->long_value.ob_digit[1] = static_cast<digit>((mag >> kDigitBits) & kDigitMask);
    if (three) r->long_value.ob_digit[2] = static_cast<digit>(mag >> (2 * kDigitBits));
    return reinterpret_cast<KvObject *>(r);
}

/// wideIntInline for a signed value v past one digit, with the allocator state of `interp`.
KV_ALWAYS_INLINE KvObject *wideSignedInline(KvInterpreterState *interp, int64_t v) noexcept {
    uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return wideIntInline(interp->obmalloc, mag, v < 0);
}

/// The int of value v as a new reference (or the cached object), with MemoryError and
/// null on failure; exactly what _KvLong_FromWideSigned gives.
KV_ALWAYS_INLINE KvObject *longFromWideInline(int64_t v) noexcept {
    if (isSmallInt(v)) return smallIntInline(v);
    if (refTracer.func == nullptr) {
        KvInterpreterState *interp = _KvInterpreterState_GET();
        if (-static_cast<int64_t>(kDigitBase) < v && v < static_cast<int64_t>(kDigitBase)) {
            if (void *item = freeListPop(&interp->freelists.ints)) {
                // Recycled ints keep their type; only the count word and the value are new.
                KvLongObject *r = static_cast<KvLongObject *>(item);
                setFreshRefWord(reinterpret_cast<KvObject *>(r));
                r->long_value.lv_tag = v < 0 ? 10 : 8;
                r->long_value.ob_digit[0] = static_cast<digit>(v < 0 ? -v : v);
                return reinterpret_cast<KvObject *>(r);
            }
        } else if (KvObject *r = wideSignedInline(interp, v)) {
            return r;
        }
    }
    return _KvLong_FromWideSigned(v);
}

/// The tagged word the compact fast paths give (see _KvCompactLong_Add): a borrowed cached
/// object, a new one-digit int, or the null word 1 when the result needs the general path.
KV_ALWAYS_INLINE uintptr_t compactResultInline(int64_t r) noexcept {
    if (isSmallInt(r)) return reinterpret_cast<uintptr_t>(smallIntInline(r)) | 1;
    if (-static_cast<int64_t>(kDigitBase) < r && r < static_cast<int64_t>(kDigitBase)) {
        KvObject *o = longFromWideInline(r);
        if (o) return reinterpret_cast<uintptr_t>(o);
        KvErr_Clear();  // the loop falls back to the general path, which reports it
    }
    return 1;
}

/// Puts a dead one-digit int on the free list; false when it needs the general deallocation
/// (a tracer, a cached int driven to zero, a full list).
KV_ALWAYS_INLINE bool recycleCompactInt(KvObject *op) noexcept {
    return refTracer.func == nullptr && !(reinterpret_cast<KvLongObject *>(op)->long_value.lv_tag & 4) &&
           freeListPush(&_KvInterpreterState_GET()->freelists.ints, op, kIntFreeListMax);
}

/// Drops a reference to an object known to be an exact one-digit int. The last reference
/// of an ordinary one goes straight back to the free list; anything unusual takes the
/// general deallocation.
KV_ALWAYS_INLINE void compactIntDecref(KvObject *op) noexcept {
    if (dropRefIsLast(op) && !recycleCompactInt(op)) _Kv_Dealloc(op);
}

/// Drops a reference to an exact int: the one-digit ones as above; the last reference of a
/// wider one gives its block back to the allocator at once, in line where the allocator's
/// common case applies (as the int deallocator would, with no tracer to tell).
KV_ALWAYS_INLINE void wordIntDecref(KvObject *op) noexcept {
    if (reinterpret_cast<KvLongObject *>(op)->long_value.lv_tag < (2 << _KvLong_NON_SIZE_BITS)) {
        compactIntDecref(op);
        return;
    }
    if (!dropRefIsLast(op)) return;
    if (refTracer.func != nullptr) {
        _Kv_Dealloc(op);
        return;
    }
    objectFreeInline(_KvInterpreterState_GET()->obmalloc, op, longBlockSize(longDigitCount(asLong(op))));
}

}  // namespace kv

/// Closes a stack reference to an exact one-digit int (borrowed ones are left alone).
KV_ALWAYS_INLINE void kvRefCloseCompactInt(KvTaggedRef r) noexcept {
    if (!(r.bits & 1)) kv::compactIntDecref(reinterpret_cast<KvObject *>(r.bits));
}

/// Closes a stack reference to an exact int or a tagged int, recycling one-digit ints.
KV_ALWAYS_INLINE void kvRefCloseWordInt(KvTaggedRef r) noexcept {
    if (!(r.bits & 1)) kv::wordIntDecref(reinterpret_cast<KvObject *>(r.bits));
}
