// Include/internal/float_fast.h: inline making and releasing of floats for the evaluation
// loop's float arithmetic, the float counterpart of int_fast.h: the common case is a
// free-list pop or push in line; a tracer, an empty or full list take the general functions.
// The stores that most often replace floats (locals, attributes, list items) drop the old
// value through here too.
#pragma once

#include <cerrno>
#include <cmath>

#include "floatobject.h"
#include "internal/opcode.h"
#include "internal/frame.h"
#include "internal/freelist.h"
#include "internal/int_fast.h"
#include "internal/refcount.h"
#include "internal/state.h"

namespace kv {

/// The most floats an interpreter keeps for reuse.
constexpr int64_t kFloatFreeListMax = 100;

/// A new float of value v, or null with MemoryError; what KvFloat_FromDouble gives.
KV_ALWAYS_INLINE KvObject *floatFromDoubleInline(double v) noexcept {
    if (refTracer.func == nullptr) {
        if (void *item = freeListPop(&_KvInterpreterState_GET()->freelists.floats)) {
            // Recycled floats keep their type; only the count word and the value are new.
            auto *op = static_cast<KvFloatObject *>(item);
            setFreshRefWord(reinterpret_cast<KvObject *>(op));
            op->ob_value = v;
            return reinterpret_cast<KvObject *>(op);
        }
    }
    return KvFloat_FromDouble(v);
}

/// Puts a dead exact float on the free list; false when it needs the general deallocation.
KV_ALWAYS_INLINE bool recycleFloat(KvObject *op) noexcept {
    return refTracer.func == nullptr &&
           freeListPush(&_KvInterpreterState_GET()->freelists.floats, op, kFloatFreeListMax);
}

/// Drops a reference to an object known to be an exact float.
KV_ALWAYS_INLINE void exactFloatDecref(KvObject *op) noexcept {
    if (dropRefIsLast(op) && !recycleFloat(op)) _Kv_Dealloc(op);
}

/// Drops a reference to an object of any type; the last reference of an exact float or of an
/// exact one-digit int goes straight back to its free list, as their deallocators would put
/// it. For stores, whose old values are often numbers.
KV_ALWAYS_INLINE void decrefRecyclingNumber(KvObject *op) noexcept {
    if (!dropRefIsLast(op)) return;
    KvTypeObject *tp = KV_TYPE(op);
    if (tp == &KvFloat_Type) {
        if (recycleFloat(op)) return;
    } else if (tp == &KvLong_Type) {
        // At most one digit (cached small ints are refused by the recycler).
        if (reinterpret_cast<KvLongObject *>(op)->long_value.lv_tag < (2 << _KvLong_NON_SIZE_BITS) &&
            recycleCompactInt(op))
            return;
    }
    _Kv_Dealloc(op);
}

/// The BINARY_OP operator `oparg` on the values of two exact floats: true with the result in
/// *v; false for the operators not done here and wherever the float type has a rule to apply
/// (a zero divisor; a power whose base is not a positive finite number, or whose result
/// overflows or is reported through errno). The float type's own slots give the same results.
KV_ALWAYS_INLINE bool floatWordOp(int oparg, double a, double b, double *v) noexcept {
    switch (oparg) {
        case NB_ADD:
        case NB_INPLACE_ADD: *v = a + b; return true;
        case NB_SUBTRACT:
        case NB_INPLACE_SUBTRACT: *v = a - b; return true;
        case NB_MULTIPLY:
        case NB_INPLACE_MULTIPLY: *v = a * b; return true;
        case NB_TRUE_DIVIDE:
        case NB_INPLACE_TRUE_DIVIDE:
            if (b == 0.0) return false;
            *v = a / b;
            return true;
        case NB_POWER:
        case NB_INPLACE_POWER: {
            if (!(a > 0.0 && std::isfinite(a) && std::isfinite(b))) return false;
            errno = 0;
            double r = std::pow(a, b);
            if (errno != 0 || std::isinf(r)) return false;
            *v = r;
            return true;
        }
        default: return false;
    }
}

}  // namespace kv

/// Closes a stack reference to an exact float (borrowed ones are left alone).
KV_ALWAYS_INLINE void kvRefCloseExactFloat(KvTaggedRef r) noexcept {
    if (!(r.bits & 1)) kv::exactFloatDecref(reinterpret_cast<KvObject *>(r.bits));
}

/// Closes a stack reference to an object of any type, recycling a dying float or small int in line.
KV_ALWAYS_INLINE void kvRefCloseRecyclingNumber(KvTaggedRef r) noexcept {
    if ((r.bits & 1) || r.bits < 3) return;  // borrowed, immortal, tagged int, null or the error marker
    kv::decrefRecyclingNumber(reinterpret_cast<KvObject *>(r.bits));
}

/// The reference to push for the float result v of an operation on the exact floats `left`
/// and `right` (stack references), which it consumes: an operand held only by its stack slot
/// takes the result in place, saving a free-list round trip; otherwise a new float is made
/// and both operands are closed. Null, with MemoryError and the operands untouched, when no
/// float can be made.
KV_ALWAYS_INLINE KvTaggedRef kvRefFloatResult(KvTaggedRef left, KvTaggedRef right, double v) noexcept {
    if (kv::refTracer.func == nullptr) {
        // Only an unborrowed reference may be reused, and only when it is the sole one (an
        // immortal object's count word is negative).
        auto *l = reinterpret_cast<KvFloatObject *>(left.bits);
        if (!(left.bits & 1) && static_cast<int32_t>(l->ob_base.ob_refcount) == 1) {
            l->ob_value = v;
            kvRefCloseExactFloat(right);
            return left;
        }
        auto *r = reinterpret_cast<KvFloatObject *>(right.bits);
        if (!(right.bits & 1) && static_cast<int32_t>(r->ob_base.ob_refcount) == 1) {
            r->ob_value = v;
            kvRefCloseExactFloat(left);
            return right;
        }
    }
    KvObject *res = kv::floatFromDoubleInline(v);
    if (res == nullptr) return kvRefNull;
    kvRefCloseExactFloat(right);
    kvRefCloseExactFloat(left);
    return KvTaggedRef{reinterpret_cast<uintptr_t>(res)};  // a new float is never immortal
}

/// For a float result v about to be stored into a local: when the local's slot `slot` holds
/// the one reference to an exact float (a counted one), that float takes v and true is
/// returned; the store can then keep the object it holds, and no float is made or freed. No
/// other reference can see the change: the compiler never leaves a borrowed load of a local
/// on the stack across a store into it. False, with nothing changed, otherwise.
KV_ALWAYS_INLINE bool kvRefFloatIntoSoleLocal(KvTaggedRef slot, double v) noexcept {
    // Borrowed and immortal references, tagged ints, null and the error marker all have one
    // of the two low bits set; an allocation tracer must see the float of every result.
    if ((slot.bits & 3) != 0 || kv::refTracer.func != nullptr) return false;
    auto *o = reinterpret_cast<KvObject *>(slot.bits);
    if (KV_TYPE(o) != &KvFloat_Type || static_cast<int32_t>(o->ob_refcount) != 1) return false;
    KvFloat_AS_DOUBLE(o) = v;
    return true;
}

/// The object of a stack reference as a new reference, for a store that takes the value off
/// the stack: an owned reference is handed over as it is, a borrowed one gains a count, and a
/// tagged int goes to the general conversion.
KV_ALWAYS_INLINE KvObject *kvRefTakeObject(KvTaggedRef r) noexcept {
    if (!(r.bits & 1)) return reinterpret_cast<KvObject *>(r.bits);
    if ((r.bits & 3) == 3) return _KvRef_AsNewObject(r);
    KvObject *o = reinterpret_cast<KvObject *>(r.bits & ~uintptr_t{1});
    Kv_INCREF(o);
    return o;
}
