// Objects/bytearray_methods.cpp: the methods and slots that only a bytearray has —
// growth and removal of single bytes, extend, take_bytes, resize, reverse, copy, clear,
// the % operator, membership, pickling, the allocation and size queries, and the
// iterator. A failed operation leaves the visible contents unchanged.

#include "internal/bytearray.h"

#include <cstring>

#include "bytes_format.h"
#include "internal/bytes.h"
#include "internal/eval_services.h"
#include "internal/long.h"
#include "internal/method_args.h"
#include "internal/object_reduce.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Bounds the growth of the temporary in extendFromIterable, which tests against this limit before
// adding, so the sum cannot overflow.
constexpr Kv_ssize_t kMaxBytes = INT64_MAX - 33;
// What a backing bytes object costs beyond its payload: header, cached hash and the NUL.
constexpr Kv_ssize_t kBytesOverhead = static_cast<Kv_ssize_t>(offsetof(KvBytesObject, ob_sval)) + 1;

inline KvByteArrayObject *ba(KvObject *op) noexcept { return reinterpret_cast<KvByteArrayObject *>(op); }

KvObject *none() noexcept { return Kv_NEWREF(Kv_None); }

// The iterator owns a reference to the bytearray and stores a position, not a pointer. The
// position is checked against the current size at each step, so the array may be resized between
// two steps.
struct ByteArrayIter {
    KvObject ob_base;
    Kv_ssize_t iter_index;  // -1 once exhausted
    KvObject *iter_seq;     // null after exhaustion
};

inline ByteArrayIter *it(KvObject *op) noexcept { return reinterpret_cast<ByteArrayIter *>(op); }

// Untracking comes first, so the collector cannot visit the iterator while its reference is being
// dropped. The reference is already null if the iterator ran to its end.
void iterDealloc(KvObject *op) noexcept {
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(it(op)->iter_seq);
    KvObject_GC_Del(op);
}

int iterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(it(op)->iter_seq);
    return 0;
}

// Returning null with no exception set signals the end. Reaching it also drops the array, so bytes
// appended afterwards do not bring the iterator back to life.
KvObject *iterNext(KvObject *op) noexcept {
    ByteArrayIter *i = it(op);
    if (i->iter_index < 0 || !i->iter_seq) return nullptr;
    if (i->iter_index < KV_SIZE(i->iter_seq))
        return smallInt(static_cast<unsigned char>(ba(i->iter_seq)->ob_first[i->iter_index++]));
    i->iter_index = -1;
    Kv_CLEAR(i->iter_seq);
    return nullptr;
}

KvObject *iterLengthHint(KvObject *op, KvObject *) noexcept {
    ByteArrayIter *i = it(op);
    Kv_ssize_t len = 0;
    // The array may have shrunk behind the iterator. At index 8 with 5 bytes left the difference
    // is -3, which is reported as 0.
    if (i->iter_seq && i->iter_index >= 0) len = KV_SIZE(i->iter_seq) - i->iter_index;
    return KvLong_FromSsize_t(len < 0 ? 0 : len);
}

KvObject *iterReduce(KvObject *op, KvObject *) noexcept {
    Ref name{KvUnicode_FromString("iter")};
    if (!name) return nullptr;
    // The lookup comes before the iterator's fields are read, so the result describes the iterator
    // as it stands after the lookup. The N format hands this reference over to the tuple, so it is
    // not released here.
    KvObject *iter = _KvEval_GetBuiltin(name.get());
    if (!iter) return nullptr;
    ByteArrayIter *i = it(op);
    if (i->iter_seq && i->iter_index >= 0) return Kv_BuildValue("N(O)n", iter, i->iter_seq, i->iter_index);
    // An exhausted iterator has no array to name, so it pickles as a call of iter on an empty
    // tuple, which yields nothing either.
    return Kv_BuildValue("N(())", iter);
}

KvObject *iterSetState(KvObject *op, KvObject *state) noexcept {
    Kv_ssize_t index = KvLong_AsSsize_t(state);
    if (index == -1 && KvErr_Occurred()) return nullptr;
    ByteArrayIter *i = it(op);
    if (i->iter_seq && i->iter_index >= 0) {
        // Out-of-range positions are clamped instead of refused. For 4 bytes, 9 becomes 4 and ends
        // the iteration unless the array grows, while -7 becomes -1, which iterNext treats as
        // exhausted. An iterator that has already dropped its array ignores the state.
        if (index < -1) index = -1;
        if (index > KV_SIZE(i->iter_seq)) index = KV_SIZE(i->iter_seq);
        i->iter_index = index;
    }
    return none();
}

KvMethodEntry iterMethods[] = {
    {"__length_hint__", KV_CFUNC(iterLengthHint), METH_ZEROARGS, "Private method returning an estimate of len(list(it))."},
    {"__reduce__", KV_CFUNC(iterReduce), METH_ZEROARGS, "Return state information for pickling."},
    {"__setstate__", KV_CFUNC(iterSetState), METH_ONEARG, "Set state information for unpickling."},
    {nullptr, nullptr, 0, nullptr},
};

KvObject *reduceCommon(KvObject *self, int proto) noexcept {
    // This reference is owned here. The N format passes it on in each of the successful returns,
    // so the failure of the text conversion below has to release it by hand.
    KvObject *state = _KvObject_CallGetState(self, 0);
    if (!state) return nullptr;
    KvObject *type = reinterpret_cast<KvObject *>(KV_TYPE(self));
    Kv_ssize_t n = KV_SIZE(self);
    if (n == 0) return Kv_BuildValue("(O()N)", type, state);
    // Pickle protocols below 3 have no opcode for bytes. Latin-1 maps the values 0 to 255 to the
    // code points of the same number, so encoding the text again restores the same bytes.
    if (proto < 3) {
        KvObject *text = _KvUnicode_FromLatin1Buffer(reinterpret_cast<const Kv_UCS1 *>(ba(self)->ob_first), n);
        if (!text) {
            Kv_DECREF(state);
            return nullptr;
        }
        return Kv_BuildValue("(O(Ns)N)", type, text, "latin-1", state);
    }
    return Kv_BuildValue("(O(y#)N)", type, ba(self)->ob_first, n, state);
}

/// The extend of a non-buffer iterable: collected apart first, so a failure changes nothing.
KvObject *extendFromIterable(KvObject *self, KvObject *iterable) noexcept {
    Ref iter{KvObject_GetIter(iterable)};
    if (!iter) {
        if (KvErr_ExceptionMatches(KvExc_TypeError)) {
            KvErr_Clear();
            KvErr_Format(KvExc_TypeError, "can't extend bytearray with %.100s", KV_TYPE(iterable)->tp_name);
        }
        return nullptr;
    }
    // The hint just sets the first size of the temporary, with 32 used when the object gives no
    // estimate. A wrong hint does no harm: the loop grows the temporary when it is full, and the
    // unused tail is cut off afterwards.
    Kv_ssize_t hint = KvObject_LengthHint(iterable, 32);
    if (hint == -1) return nullptr;
    Ref tmp{KvByteArray_FromStringAndSize(nullptr, hint)};
    if (!tmp) return nullptr;
    Kv_ssize_t stored = 0;
    for (;;) {
        Ref item{KvIter_Next(iter.get())};
        if (!item) break;
        int overflow = 0;
        Kv_long v = KvLong_AsLongAndOverflow(item.get(), &overflow);
        // A result of -1 is ambiguous: it may be the real value -1, an overflow or a failed
        // conversion. An exception is looked for only when it could be the last of these.
        if (v == -1 && !overflow && KvErr_Occurred()) {
            if (KvErr_ExceptionMatches(KvExc_TypeError) && KvUnicode_Check(iterable)) {
                KvErr_Clear();
                KvErr_SetString(KvExc_TypeError, "expected iterable of integers; got: 'str'");
            }
            return nullptr;
        }
        if (overflow || v < 0 || v > 255) {
            KvErr_SetString(KvExc_ValueError, "byte must be in range(0, 256)");
            return nullptr;
        }
        Kv_ssize_t len = KV_SIZE(tmp.get());
        if (stored >= len) {
            if (len >= kMaxBytes) return KvErr_NoMemory();
            // At least one byte more: half of a one-byte temporary is nothing.
            Kv_ssize_t step = len / 2 > 0 ? len / 2 : 1;
            // Growing by half keeps the number of reallocations low: 32 goes to 48, then 72, then
            // 108. Comparing with kMaxBytes - step avoids forming a sum that could overflow.
            Kv_ssize_t grown = len > kMaxBytes - step ? kMaxBytes : len + step;
            if (byteArrayResize(tmp.get(), grown) < 0) return nullptr;
        }
        ba(tmp.get())->ob_first[stored++] = static_cast<char>(v);
    }
    // KvIter_Next returns null both at the end and on an error, and the pending exception tells
    // the two apart.
    if (KvErr_Occurred()) return nullptr;
    // The temporary is cut to the bytes really stored, since the slice assignment copies its whole
    // length. The size of self is read only after the iteration, because the iterable's code may
    // have changed it.
    if (byteArrayResize(tmp.get(), stored) < 0) return nullptr;
    if (_KvByteArray_SetSlice(self, KV_SIZE(self), KV_SIZE(self), tmp.get()) < 0) return nullptr;
    return none();
}

}  // namespace

// ---- the methods of the table --------------------------------------------------------------

KvObject *byteArrayAlloc(KvObject *self, KvObject *) noexcept {
    // A capacity of 0 means the array uses the shared empty bytes object, which is not charged to
    // it.
    Kv_ssize_t cap = ba(self)->ob_bufsize;
    return KvLong_FromSsize_t(cap ? cap + kBytesOverhead : 0);
}

// Protocol 2 selects the Latin-1 text form in reduceCommon.
KvObject *byteArrayReduce(KvObject *self, KvObject *) noexcept { return reduceCommon(self, 2); }

KvObject *byteArrayReduceEx(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!countArgs("__reduce_ex__", nargs, 0, 1)) return nullptr;
    int proto = 0;
    if (nargs == 1) {
        proto = KvLong_AsInt(args[0]);
        if (proto == -1 && KvErr_Occurred()) return nullptr;
    }
    return reduceCommon(self, proto);
}

KvObject *byteArraySizeOf(KvObject *self, KvObject *) noexcept {
    Kv_ssize_t size = KV_TYPE(self)->tp_basicsize;
    Kv_ssize_t cap = ba(self)->ob_bufsize;
    // The storage is a separate bytes object, so its payload and overhead are added to the size of
    // the array object itself. The shared empty object counts as nothing.
    if (cap >= 1) size += cap + kBytesOverhead;
    return KvLong_FromSsize_t(size);
}

KvObject *byteArrayAppend(KvObject *self, KvObject *item) noexcept {
    int byte;
    // Converting the item may run its own code, which could resize this array, so the size is read
    // after it. The same order is kept in insert, pop and remove.
    if (!byteValue(item, &byte)) return nullptr;
    Kv_ssize_t n = KV_SIZE(self);
    if (byteArrayResize(self, n + 1) < 0) return nullptr;
    ba(self)->ob_first[n] = static_cast<char>(byte);
    return none();
}

KvObject *byteArrayClear(KvObject *self, KvObject *) noexcept {
    // An array that is already empty passes even with open views, because byteArrayResize returns
    // before its export check when the size does not change.
    if (byteArrayResize(self, 0) < 0) return nullptr;
    return none();
}

// The result is a plain bytearray even when self belongs to a subclass.
KvObject *byteArrayCopy(KvObject *self, KvObject *) noexcept {
    return KvByteArray_FromStringAndSize(ba(self)->ob_first, KV_SIZE(self));
}

KvObject *byteArrayExtend(KvObject *self, KvObject *iterable) noexcept { return _KvByteArray_Extend(self, iterable); }

KvObject *byteArrayInsert(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!countArgs("insert", nargs, 2, 2)) return nullptr;
    Kv_ssize_t index;
    if (!sizeArg(args[0], &index)) return nullptr;
    int byte;
    if (!byteValue(args[1], &byte)) return nullptr;
    Kv_ssize_t n = KV_SIZE(self);
    if (byteArrayResize(self, n + 1) < 0) return nullptr;
    // The position is clamped instead of refused. With 5 bytes, -2 becomes 3, -9 becomes 0 and 9
    // becomes 5, which appends. The old size n is used, not the size after the resize.
    if (index < 0) {
        index += n;
        if (index < 0) index = 0;
    }
    if (index > n) index = n;
    // The pointer is taken after the resize, which may have moved the storage. For index 3 of 5
    // old bytes, the two bytes at 3 and 4 then shift to 4 and 5.
    char *d = ba(self)->ob_first;
    std::memmove(d + index + 1, d + index, static_cast<size_t>(n - index));
    d[index] = static_cast<char>(byte);
    return none();
}

KvObject *byteArrayPop(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!countArgs("pop", nargs, 0, 1)) return nullptr;
    Kv_ssize_t index = -1;
    if (nargs == 1 && !sizeArg(args[0], &index)) return nullptr;
    Kv_ssize_t n = KV_SIZE(self);
    if (n == 0) {
        KvErr_SetString(KvExc_IndexError, "pop from empty bytearray");
        return nullptr;
    }
    // With 4 bytes, -1 becomes 3, the last one, while -5 becomes -1 and is rejected below.
    if (index < 0) index += n;
    if (index < 0 || index >= n) {
        KvErr_SetString(KvExc_IndexError, "pop index out of range");
        return nullptr;
    }
    // The export check must come before the bytes move. byteArrayResize would refuse as well, but
    // by then the contents would already have been shifted.
    if (ba(self)->ob_viewcount > 0) {
        KvErr_SetString(KvExc_BufferError, "Existing exports of data: object cannot be re-sized");
        return nullptr;
    }
    char *d = ba(self)->ob_first;
    unsigned char byte = static_cast<unsigned char>(d[index]);
    std::memmove(d + index, d + index + 1, static_cast<size_t>(n - index - 1));
    byteArrayResize(self, n - 1);  // shrinking cannot fail once the export check passed
    return smallInt(byte);
}

KvObject *byteArrayRemove(KvObject *self, KvObject *value) noexcept {
    int byte;
    if (!byteValue(value, &byte)) return nullptr;
    Kv_ssize_t n = KV_SIZE(self);
    char *d = ba(self)->ob_first;
    Kv_ssize_t where = -1;
    // Both searches give the lowest matching position. A missing value is reported before the
    // export check, so it raises ValueError even while views are open.
    if (n < 16) {
        for (Kv_ssize_t i = 0; i < n; ++i)
            if (static_cast<unsigned char>(d[i]) == byte) {
                where = i;
                break;
            }
    } else if (const void *hit = std::memchr(d, byte, static_cast<size_t>(n))) {
        where = static_cast<const char *>(hit) - d;
    }
    if (where < 0) {
        KvErr_SetString(KvExc_ValueError, "value not found in bytearray");
        return nullptr;
    }
    if (ba(self)->ob_viewcount > 0) {
        KvErr_SetString(KvExc_BufferError, "Existing exports of data: object cannot be re-sized");
        return nullptr;
    }
    // Closing the gap first leaves the wanted n - 1 bytes at the front of the contents, which is
    // what a shrinking resize keeps.
    std::memmove(d + where, d + where + 1, static_cast<size_t>(n - where - 1));
    byteArrayResize(self, n - 1);
    return none();
}

KvObject *byteArrayResizeMethod(KvObject *self, KvObject *sizeObj) noexcept {
    Kv_ssize_t size;
    if (!sizeArg(sizeObj, &size)) return nullptr;
    Kv_ssize_t n = KV_SIZE(self);
    if (byteArrayResize(self, size) < 0) return nullptr;
    // byteArrayResize leaves the added bytes unset, so they are cleared here. Going from 3 to 8
    // clears positions 3 to 7.
    if (size > n) std::memset(ba(self)->ob_first + n, 0, static_cast<size_t>(size - n));
    return none();
}

KvObject *byteArrayReverse(KvObject *self, KvObject *) noexcept {
    char *d = ba(self)->ob_first;
    // The size does not change, so this works with open views, which then see the reversed bytes.
    // The middle byte of an odd length stays put, and an empty array starts with j at -1 and skips
    // the loop.
    for (Kv_ssize_t i = 0, j = KV_SIZE(self) - 1; i < j; ++i, --j) {
        char c = d[i];
        d[i] = d[j];
        d[j] = c;
    }
    return none();
}

KvObject *byteArrayTakeBytes(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!countArgs("take_bytes", nargs, 0, 1)) return nullptr;
    KvByteArrayObject *b = ba(self);
    Kv_ssize_t size = KV_SIZE(b);
    Kv_ssize_t count = size;
    KvObject *n = nargs ? args[0] : Kv_None;
    if (n != Kv_None) {
        if (!KV_TYPE(n)->tp_as_num || !KV_TYPE(n)->tp_as_num->nb_index) {
            KvErr_SetString(KvExc_TypeError, "n must be an integer or None");
            return nullptr;
        }
        count = KvNumber_AsSsize_t(n, KvExc_IndexError);
        if (count == -1 && KvErr_Occurred()) return nullptr;
        // A negative count leaves that many bytes behind: -2 on 10 bytes takes the first 8. A
        // count that is still negative after this is refused below.
        if (count < 0) count += size;
    }
    if (count < 0 || count > size) {
        KvErr_Format(KvExc_IndexError, "can't take %zd bytes outside size %zd", count, size);
        return nullptr;
    }
    if (b->ob_viewcount > 0) {
        KvErr_SetString(KvExc_BufferError, "Existing exports of data: object cannot be re-sized");
        return nullptr;
    }
    // This comes after the export check, so even taking nothing is refused while views are open.
    if (count == 0 || size == 0) return KvBytes_FromStringAndSize(nullptr, 0);
    Kv_ssize_t remaining = size - count;
    // A small piece is copied out and the start of the contents advances past it. Taking 3 of 10
    // bytes leaves 7 in place with the terminator untouched. The capacity does not change, and
    // byteArrayResize later counts the skipped bytes as used room.
    if (count < remaining) {
        KvObject *taken = KvBytes_FromStringAndSize(b->ob_first, count);
        if (!taken) return nullptr;
        b->ob_first += count;
        KV_SIZE(b) = remaining;
        return taken;
    }
    // Most of the contents go: hand the storage itself out and keep a copy of the rest.
    Ref rest{KvBytes_FromStringAndSize(b->ob_first + count, remaining)};
    // The copy of the rest exists before the storage is touched, so running out of memory here
    // changes nothing.
    if (!rest) return nullptr;
    // A bytes object's payload starts at ob_bufdata, so the contents must begin there before the
    // object is handed out. The full size is moved, not just the taken part, so a failed resize
    // still finds the contents complete.
    if (b->ob_first != b->ob_bufdata) {
        std::memmove(b->ob_bufdata, b->ob_first, static_cast<size_t>(size));
        b->ob_first = b->ob_bufdata;
    }
    KvObject *backing = b->ob_backing;
    if (_KvBytes_ResizeKeepOnError(&backing, count) < 0) {
        // The contents may have moved to the front, away from their old terminator, so a new one
        // is written. The array then goes on with the storage it had.
        b->ob_first[size] = 0;
        b->ob_backing = backing;
        b->ob_bufsize = KvBytes_GET_SIZE(backing);
        return nullptr;
    }
    // The array's reference to the old storage passes to the caller, and the copy of the rest
    // becomes the array's storage with no spare capacity.
    KvObject *taken = backing;
    KvObject *storage = rest.release();
    b->ob_backing = storage;
    b->ob_bufdata = b->ob_first = KvBytes_AS_STRING(storage);
    b->ob_bufsize = remaining;
    KV_SIZE(b) = remaining;
    return taken;
}

}  // namespace kv

using namespace kv;

extern "C" {

// The iterator holds a reference to another object, so it takes part in garbage collection. That
// ties it to _KvObject_GC_New for allocation and KvObject_GC_Del for release.
KvTypeObject KvByteArrayIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "bytearray_iterator",
    .tp_basicsize = sizeof(kv::ByteArrayIter),
    .tp_dealloc = kv::iterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::iterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::iterNext,
    .tp_methods = kv::iterMethods,
};

KvObject *_KvByteArray_Iter(KvObject *self) noexcept {
    if (!KvByteArray_Check(self)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    auto *i = reinterpret_cast<kv::ByteArrayIter *>(_KvObject_GC_New(&KvByteArrayIter_Type));
    if (!i) return nullptr;
    i->iter_index = 0;
    i->iter_seq = Kv_NEWREF(self);
    // Tracking comes last, because the collector may traverse the iterator from then on and
    // iter_seq must already be valid.
    KvObject_GC_Track(i);
    return reinterpret_cast<KvObject *>(i);
}

KvObject *_KvByteArray_Extend(KvObject *self, KvObject *iterable) noexcept {
    if (KvObject_CheckBuffer(iterable)) {
        // The empty range at the end turns the slice assignment into an append. Extending an array
        // with itself works, since _KvByteArray_SetSlice copies the source in that case.
        if (_KvByteArray_SetSlice(self, KV_SIZE(self), KV_SIZE(self), iterable) < 0) return nullptr;
        return kv::none();
    }
    return kv::extendFromIterable(self, iterable);
}

int _KvByteArray_Contains(KvObject *self, KvObject *arg) noexcept {
    // The search receives a raw pointer into the storage, and converting arg may run code. The
    // hold keeps the array from being resized until the search is done.
    kv::ExportHold hold(self);
    return _KvByteString_Contains(ba(self)->ob_first, KV_SIZE(self), arg);
}

KvObject *_KvByteArray_Remainder(KvObject *self, KvObject *args) noexcept {
    // A binary operator slot may be called with the bytearray on the right-hand side, so the left
    // operand has to be checked.
    if (!KvByteArray_Check(self)) Kv_RETURN_NOTIMPLEMENTED;
    KvObject *text;
    {
        kv::ExportHold hold(self);
        // Formatted as bytes, whose storage the new bytearray then adopts without a copy.
        text = _KvBytes_PercentFormat(ba(self)->ob_first, KV_SIZE(self), args, 0);
    }
    // A failed format arrives here as null and passes straight through with its exception still
    // set.
    return _KvByteArray_FromBytesSteal(text);
}

}  // extern "C"
