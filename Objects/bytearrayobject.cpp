// Objects/bytearrayobject.cpp: the mutable byte string — its storage in a bytes object,
// the resize rule, the slice-assignment core, item and slice access, creation and
// initialisation, concatenation, repetition, comparison, representation and buffer export.
// Invariant: ob_first[ob_size] is 0, and while ob_viewcount > 0 the storage never moves.
// Shrinking never fails: when the storage cannot be reallocated smaller, the bytearray
// keeps the larger storage, so an operation that already moved bytes cannot half-fail.

#include "bytearrayobject.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/bytearray.h"
#include "internal/bytes.h"
#include "internal/long.h"
#include "internal/state.h"

extern "C" {
KV_EXPORT int KvErr_WarnEx(KvObject *category, const char *message, Kv_ssize_t stack_level) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_AsEncodedString(KvObject *unicode, const char *encoding,
                                              const char *errors) KV_NOEXCEPT;
}

namespace kv {
namespace {

// The largest payload a bytes object can hold, and so the largest capacity.
constexpr Kv_ssize_t kMaxBytes = INT64_MAX - 33;

inline KvByteArrayObject *ba(KvObject *op) noexcept { return reinterpret_cast<KvByteArrayObject *>(op); }

KvObject *sharedEmpty() noexcept { return KvBytes_FromStringAndSize(nullptr, 0); }

// Overwrites the storage fields without releasing the old backing object. A caller replacing real
// storage has to save that object first and drop it afterwards, as settleShrunk does.
void installEmpty(KvByteArrayObject *b) noexcept {
    KvObject *e = sharedEmpty();  // immortal: the reference count does not matter
    b->ob_backing = e;
    b->ob_bufdata = b->ob_first = KvBytes_AS_STRING(e);
    b->ob_bufsize = 0;
    KV_SIZE(b) = 0;
}

int resizeRefused() noexcept {
    KvErr_SetString(KvExc_BufferError, "Existing exports of data: object cannot be re-sized");
    return -1;
}

int tooBig() noexcept {
    KvErr_NoMemory();
    return -1;
}

/// Moves the contents to the front and resizes the backing object to capacity cap.
/// On failure the unchanged contents sit at the front of the unchanged storage.
int reallocate(KvByteArrayObject *b, Kv_ssize_t request, Kv_ssize_t cap) noexcept {
    Kv_ssize_t n = KV_SIZE(b);
    char *oldFirst = b->ob_first;
    bool moved = false;
    if (oldFirst != b->ob_bufdata) {
        // Growing keeps the n existing bytes, shrinking just the first request of them. memmove is
        // needed because source and target can overlap within the same storage.
        std::memmove(b->ob_bufdata, oldFirst, static_cast<size_t>(n < request ? n : request));
        b->ob_first = b->ob_bufdata;
        moved = true;
    }
    // The resize works on a local pointer, and the fields are changed only once it has succeeded,
    // since the object may then be at a new address.
    KvObject *backing = b->ob_backing;
    if (_KvBytes_ResizeKeepOnError(&backing, cap) < 0) {
        if (moved && request < n)
            std::memmove(b->ob_bufdata + request, oldFirst + request, static_cast<size_t>(n - request));
        // Moving the contents to the front left the old terminator behind, so the
        // ob_first[ob_size] rule is restored before reporting failure.
        b->ob_first[n] = 0;
        return -1;
    }
    b->ob_backing = backing;
    b->ob_bufdata = b->ob_first = KvBytes_AS_STRING(backing);
    b->ob_bufsize = KvBytes_GET_SIZE(backing);
    return 0;
}

/// The contents are the request bytes at ob_first (ob_size may still be the old length):
/// make that the length, giving back storage when it falls below half the capacity.
void settleShrunk(KvByteArrayObject *b, Kv_ssize_t request) noexcept {
    // The size is set first, so reallocate takes request as the current length and moves just the
    // bytes that are kept.
    KV_SIZE(b) = request;
    if (request == 0) {
        // The empty object is installed before the old storage is released, so the array does not
        // point at freed memory. The early return also avoids writing a terminator into the shared
        // object.
        KvObject *old = b->ob_backing;
        installEmpty(b);
        Kv_DECREF(old);
        return;
    }
    // With a capacity of 100, shrinking to 50 keeps the storage, while shrinking to 49 reallocates
    // it to exactly 49. The gap before trims storage without reallocating for small removals.
    if (request < (b->ob_bufsize >> 1) && reallocate(b, request, request) < 0) {
        // The larger storage still holds the contents: keeping it is a success.
        KvErr_Clear();
    }
    b->ob_first[request] = 0;
}

KvObject *emptyLike() noexcept { return KvByteArray_FromStringAndSize(nullptr, 0); }

}  // namespace

int byteArrayResize(KvObject *self, Kv_ssize_t request) noexcept {
    KvByteArrayObject *b = ba(self);
    if (request < 0) {
        KvErr_Format(KvExc_ValueError, "Can only resize to positive sizes, got %zd", request);
        return -1;
    }
    Kv_ssize_t n = KV_SIZE(b);
    // An unchanged size succeeds even while views are open. A real change is refused below,
    // because the views hold pointers into the storage.
    if (request == n) return 0;
    if (b->ob_viewcount > 0) return resizeRefused();
    if (request < n) {
        settleShrunk(b, request);
        return 0;
    }
    Kv_ssize_t cap = b->ob_bufsize;
    // Bytes dropped from the front still take up capacity. With 10 bytes of storage and 4 skipped,
    // just 6 can be used without reallocating.
    Kv_ssize_t front = b->ob_first - b->ob_bufdata;
    Kv_ssize_t newCap;
    if (request > kMaxBytes) return tooBig();
    if (cap < front + request) {
        // A small step past the capacity gets spare room, so repeated appends do not reallocate
        // each time: from 100 to 101 the extra is 12 + 6 and the new capacity 119. A big step,
        // such as 100 to 200, gets exactly what it asks for. The test uses doubles so the product
        // cannot overflow.
        if (static_cast<double>(request) <= static_cast<double>(cap) * 1.125) {
            Kv_ssize_t extra = (request >> 3) + (request < 9 ? 3 : 6);
            if (request > kMaxBytes - extra) return tooBig();
            newCap = request + extra;
        } else {
            newCap = request;
        }
    } else {
        // The request fits, so just the length and terminator change. On this path as on the
        // reallocating one, the added bytes hold leftover values, and the caller must fill them.
        KV_SIZE(b) = request;
        b->ob_first[request] = 0;
        return 0;
    }
    if (reallocate(b, request, newCap) < 0) return -1;
    KV_SIZE(b) = request;
    // When the capacity equals the request, the terminating NUL of the bytes object itself already
    // sits at this position.
    if (request != newCap) b->ob_first[request] = 0;
    return 0;
}

// Replaces the bytes from lo up to hi with m new ones. It expects 0 <= lo <= hi <= size and does
// no clamping. bytes may be null when m is 0, which makes the call a deletion.
int byteArraySetSliceCore(KvObject *self, Kv_ssize_t lo, Kv_ssize_t hi, const char *bytes, Kv_ssize_t m) noexcept {
    KvByteArrayObject *b = ba(self);
    Kv_ssize_t n = KV_SIZE(b);
    Kv_ssize_t growth = m - (hi - lo);
    if (growth < 0) {
        // The check comes before the contents are touched, so a refusal leaves them as they were.
        if (b->ob_viewcount > 0) return resizeRefused();
        // Replacing the first 4 of 10 bytes with 1 gives a growth of -3. Advancing ob_first by 3
        // puts old position 4 at new position 1, and the new byte goes to position 0, so the 6
        // tail bytes stay where they are.
        if (lo == 0)
            b->ob_first += -growth;  // drop the front without moving the tail
        else
            std::memmove(b->ob_first + lo + m, b->ob_first + hi, static_cast<size_t>(n - hi));
        if (m > 0) std::memmove(b->ob_first + lo, bytes, static_cast<size_t>(m));
        settleShrunk(b, n + growth);
        return 0;
    }
    if (growth > 0) {
        if (n > kMaxBytes - growth) return tooBig();
        // The room must exist before the tail moves right. lo, hi and n still describe the old
        // contents, while ob_first is read again because the storage may have moved.
        if (byteArrayResize(self, n + growth) < 0) return -1;
        std::memmove(b->ob_first + lo + m, b->ob_first + hi, static_cast<size_t>(n - hi));
    }
    // An equal-length replacement reaches this line without a resize, so it works with open views.
    // memmove is needed because bytes may come from a view of this same array.
    if (m > 0) std::memmove(b->ob_first + lo, bytes, static_cast<size_t>(m));
    return 0;
}

// Converts an integer to a value from 0 to 255, returning false with an exception set for anything
// else. out is written on success only.
bool byteValue(KvObject *v, int *out) noexcept {
    int overflow = 0;
    Kv_long x = KvLong_AsLongAndOverflow(v, &overflow);
    // -1 is a legal result of the conversion, so it counts as a failure only when an exception is
    // pending. A real -1 goes on to the range check.
    if (x == -1 && !overflow && KvErr_Occurred()) return false;
    if (overflow || x < 0 || x > 255) {
        KvErr_SetString(KvExc_ValueError, "byte must be in range(0, 256)");
        return false;
    }
    *out = static_cast<int>(x);
    return true;
}

int byteArrayGetBuffer(KvObject *self, KvBufferView *view, int flags) noexcept {
    if (!view) {
        KvErr_SetString(KvExc_BufferError, "bytearray_getbuffer: view==NULL argument is obsolete");
        return -1;
    }
    KvByteArrayObject *b = ba(self);
    if (KvBuffer_FillInfo(view, self, b->ob_first, KV_SIZE(b), 0, flags) < 0) return -1;
    // Counted only after the view was filled, so a failed request leaves nothing to release. While
    // the count is above zero, size changes are refused, and byteArrayReleaseBuffer has to undo
    // each successful call.
    b->ob_viewcount++;
    return 0;
}

void byteArrayReleaseBuffer(KvObject *self, KvBufferView *) noexcept { ba(self)->ob_viewcount--; }

namespace {

// ---- slots --------------------------------------------------------------------------------

void byteArrayDealloc(KvObject *self) noexcept {
    KvByteArrayObject *b = ba(self);
    if (b->ob_viewcount > 0) {
        // The deallocation may happen while another exception is pending. It is set aside while
        // the error is printed and put back afterwards, so the caller's exception is not lost.
        KvObject *pending = KvErr_GetRaisedException();
        KvErr_SetString(KvExc_SystemError, "deallocated bytearray object has exported buffers");
        KvErr_PrintEx(0);
        KvErr_SetRaisedException(pending);
        // Open views still point into the storage: it must outlive them, so it is never freed.
        b->ob_backing = nullptr;
    }
    // The pointer is null when the storage was deliberately left to open views.
    Kv_XDECREF(b->ob_backing);
    KV_TYPE(self)->tp_free(self);
}

Kv_ssize_t byteArrayLength(KvObject *self) noexcept { return KV_SIZE(self); }

KvObject *indexError() noexcept {
    KvErr_SetString(KvExc_IndexError, "bytearray index out of range");
    return nullptr;
}

KvObject *byteArrayItem(KvObject *self, Kv_ssize_t i) noexcept {
    // Negative positions are refused here. byteArraySubscript adds the size before it calls, so -1
    // reaches this point as the last position.
    if (i < 0 || i >= KV_SIZE(self)) return indexError();
    return smallInt(static_cast<unsigned char>(ba(self)->ob_first[i]));
}

bool hasIndex(KvObject *o) noexcept { return KV_TYPE(o)->tp_as_num && KV_TYPE(o)->tp_as_num->nb_index; }

KvObject *badKey(KvObject *key) noexcept {
    KvErr_Format(KvExc_TypeError, "bytearray indices must be integers or slices, not %.200s", KV_TYPE(key)->tp_name);
    return nullptr;
}

KvObject *byteArraySubscript(KvObject *self, KvObject *key) noexcept {
    KvByteArrayObject *b = ba(self);
    if (hasIndex(key)) {
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return nullptr;
        if (i < 0) i += KV_SIZE(b);
        return byteArrayItem(self, i);
    }
    if (!KvSlice_Check(key)) return badKey(key);
    Kv_ssize_t start, stop, step;
    if (KvSlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    Kv_ssize_t len = KvSlice_AdjustIndices(KV_SIZE(b), &start, &stop, step);
    if (len <= 0) return emptyLike();
    // A contiguous slice is copied in one block. Other steps go through the loop below.
    if (step == 1) return KvByteArray_FromStringAndSize(b->ob_first + start, len);
    KvObject *r = KvByteArray_FromStringAndSize(nullptr, len);
    if (!r) return nullptr;
    char *out = ba(r)->ob_first;
    const char *src = ba(self)->ob_first;
    // KvSlice_AdjustIndices has limited len so that the positions lie inside the array. For 10
    // bytes sliced with [8::-3], len is 3 and positions 8, 5 and 2 are read.
    for (Kv_ssize_t i = 0; i < len; ++i) out[i] = src[start + i * step];
    return r;
}

int byteArrayAssItem(KvObject *self, Kv_ssize_t i, KvObject *value) noexcept {
    // A null value means deletion. It goes through the slice code, which refuses to shrink the
    // array while views are open.
    if (!value) {
        if (i < 0) i += KV_SIZE(self);
        if (i < 0 || i >= KV_SIZE(self)) {
            indexError();
            return -1;
        }
        return _KvByteArray_SetSlice(self, i, i + 1, nullptr);
    }
    int byte;
    // The conversion may run code that resizes the array, so the index is adjusted and checked
    // against the size afterwards.
    if (!byteValue(value, &byte)) return -1;
    if (i < 0) i += KV_SIZE(self);
    if (i < 0 || i >= KV_SIZE(self)) {
        indexError();
        return -1;
    }
    ba(self)->ob_first[i] = static_cast<char>(byte);
    return 0;
}

/// Removes `count` positions start, start + step, ... (step > 0) by closing the gaps. The
/// positions are all below the size, so only the next position (never one past the last,
/// which a huge step would overflow) is formed.
void deleteStepped(KvByteArrayObject *b, Kv_ssize_t start, Kv_ssize_t step, Kv_ssize_t count) noexcept {
    char *d = b->ob_first;
    Kv_ssize_t n = KV_SIZE(b);
    Kv_ssize_t cur = start;
    for (Kv_ssize_t i = 0; i < count; ++i) {
        // With 10 bytes, start 1, step 3 and count 3, positions 1, 4 and 7 go. Bytes 2 and 3 move
        // to 1, bytes 5 and 6 move to 3, and bytes 8 and 9 move to 5, which leaves 7 bytes. A run
        // moves left by one more than the removals before it.
        Kv_ssize_t end = i + 1 == count ? n : cur + step;  // the kept run lies between
        std::memmove(d + cur - i, d + cur + 1, static_cast<size_t>(end - cur - 1));
        cur = end;
    }
}

int byteArrayAssSubscript(KvObject *self, KvObject *key, KvObject *value) noexcept {
    KvByteArrayObject *b = ba(self);
    if (hasIndex(key)) {
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return -1;
        return byteArrayAssItem(self, i, value);
    }
    if (!KvSlice_Check(key)) {
        badKey(key);
        return -1;
    }
    // The value is converted before the slice is resolved: converting an iterable runs
    // Kavrel code that may resize this array, and the bounds must be those of the array
    // as it is when the bytes are stored.
    Ref conv;
    // Another bytearray is read directly. The array itself must be copied first, because the
    // assignment would move or overwrite the bytes it is still reading.
    if (value && (value == self || !KvByteArray_Check(value))) {
        // These are refused before the conversion, since KvByteArray_FromObject would take an
        // integer as a length and produce that many zero bytes.
        if (KvNumber_Check(value) || KvUnicode_Check(value)) {
            KvErr_SetString(KvExc_TypeError, "can assign only bytes, buffers, or iterables of ints in range(0, 256)");
            return -1;
        }
        conv.reset(KvByteArray_FromObject(value));
        if (!conv) return -1;
        value = conv.get();
    }
    Kv_ssize_t start, stop, step;
    if (KvSlice_Unpack(key, &start, &stop, &step) < 0) return -1;
    Kv_ssize_t len = KvSlice_AdjustIndices(KV_SIZE(b), &start, &stop, step);
    const char *bytes = value ? ba(value)->ob_first : nullptr;
    Kv_ssize_t m = value ? KV_SIZE(value) : 0;
    // A slice whose bounds cross selects nothing, but still names a place to insert. [5:2] becomes
    // the empty range at 5, which also gives byteArraySetSliceCore the lo <= hi it expects.
    if ((step < 0 && start < stop) || (step > 0 && start > stop)) stop = start;
    if (step == 1) return byteArraySetSliceCore(self, start, stop, bytes, m);
    if (m > 0) {
        // An extended slice cannot change the length of the array, so the sizes must match. No
        // resize takes place, and the assignment is allowed while views are open.
        if (m != len) {
            KvErr_Format(KvExc_ValueError, "attempt to assign bytes of size %zd to extended slice of size %zd", m, len);
            return -1;
        }
        for (Kv_ssize_t i = 0; i < len; ++i) b->ob_first[start + i * step] = bytes[i];
        return 0;
    }
    // Reached for deletion and also for an empty value, which deletes the selected positions too.
    // The refusal comes before the first byte moves.
    if (b->ob_viewcount > 0) return resizeRefused();
    if (len == 0) return 0;
    if (step < 0) {
        // deleteStepped needs ascending positions, so a backward slice is turned round. Start 8,
        // step -3 and length 3 become start 2 and step 3, naming the same positions.
        start = start + step * (len - 1);
        step = -step;
    }
    deleteStepped(b, start, step, len);
    settleShrunk(b, KV_SIZE(b) - len);
    return 0;
}

// ---- comparison, representation -------------------------------------------------------------

KvObject *byteArrayRichCompare(KvObject *self, KvObject *other, int op) noexcept {
    if (!KvObject_CheckBuffer(self) || !KvObject_CheckBuffer(other)) {
        // Only equality tests against a str give the warning. If the warning is turned into an
        // exception, the comparison fails with it.
        if ((KvUnicode_Check(self) || KvUnicode_Check(other)) && (op == KvCmp_EQUAL || op == KvCmp_NOT_EQUAL) &&
            _KvBytes_WarnIfEnabled("Comparison between bytearray and string") < 0)
            return nullptr;
        Kv_RETURN_NOTIMPLEMENTED;
    }
    KvBufferView va, vb;
    if (KvObject_GetBuffer(self, &va, KvBUF_SIMPLE) < 0) {
        KvErr_Clear();
        Kv_RETURN_NOTIMPLEMENTED;
    }
    if (KvObject_GetBuffer(other, &vb, KvBUF_SIMPLE) < 0) {
        KvErr_Clear();
        KvBuffer_Release(&va);
        Kv_RETURN_NOTIMPLEMENTED;
    }
    int result;
    // Different lengths settle equality without looking at the bytes.
    if (va.byte_len != vb.byte_len && (op == KvCmp_EQUAL || op == KvCmp_NOT_EQUAL)) {
        result = op == KvCmp_NOT_EQUAL;
    } else {
        // The shared prefix is compared as unsigned bytes, and on a tie the shorter operand is the
        // smaller, so b'ab' < b'abc'. With no common bytes memcmp is skipped.
        Kv_ssize_t common = va.byte_len < vb.byte_len ? va.byte_len : vb.byte_len;
        int c = common ? std::memcmp(va.data, vb.data, static_cast<size_t>(common)) : 0;
        if (c == 0) c = va.byte_len < vb.byte_len ? -1 : va.byte_len > vb.byte_len ? 1 : 0;
        switch (op) {
        case KvCmp_LESS: result = c < 0; break;
        case KvCmp_LESS_EQUAL: result = c <= 0; break;
        case KvCmp_EQUAL: result = c == 0; break;
        case KvCmp_NOT_EQUAL: result = c != 0; break;
        case KvCmp_GREATER: result = c > 0; break;
        default: result = c >= 0; break;
        }
    }
    KvBuffer_Release(&va);
    KvBuffer_Release(&vb);
    return KvBool_FromLong(result);
}

KvObject *byteArrayRepr(KvObject *self) noexcept {
    const char *name = KV_TYPE(self)->tp_name;
    const char *dot = std::strrchr(name, '.');
    // Keeps the part after the last dot, so a type named pkg.Sub is shown as Sub(...).
    if (dot) name = dot + 1;
    Ref text{_KvBytes_ReprBuffer(ba(self)->ob_first, KV_SIZE(self), 1, "bytearray")};
    if (!text) return nullptr;
    return KvUnicode_FromFormat("%s(%U)", name, text.get());
}

KvObject *byteArrayStr(KvObject *self) noexcept {
    if (_KvBytes_WarnIfEnabled("str() on a bytearray instance") < 0) return nullptr;
    return byteArrayRepr(self);
}

// ---- concatenation and repetition ------------------------------------------------------------

KvObject *concatRefused(KvObject *first, KvObject *second) noexcept {
    KvErr_Format(KvExc_TypeError, "can't concat %.100s to %.100s", KV_TYPE(first)->tp_name, KV_TYPE(second)->tp_name);
    return nullptr;
}

// Returns false both when the type has no buffer support, with no exception set, and when the
// request fails, with one set. Callers clear whatever is pending and raise their own error. A view
// obtained here must be released.
bool simpleView(KvObject *o, KvBufferView *view) noexcept {
    KvBufferSuite *s = KV_TYPE(o)->tp_as_buf;
    return s && s->bf_getbuffer && s->bf_getbuffer(o, view, KvBUF_SIMPLE) == 0;
}

KvObject *byteArrayInplaceConcat(KvObject *self, KvObject *other) noexcept {
    KvBufferView v;
    if (!simpleView(other, &v)) {
        KvErr_Clear();
        return concatRefused(other, self);
    }
    Kv_ssize_t n = KV_SIZE(self);
    if (n > kMaxBytes - v.byte_len) {
        KvBuffer_Release(&v);
        return KvErr_NoMemory();
    }
    // The view of `other` is still open here, so concatenating a bytearray with itself
    // meets the resize refusal instead of reading storage that moves.
    if (byteArrayResize(self, n + v.byte_len) < 0) {
        KvBuffer_Release(&v);
        return nullptr;
    }
    // ob_first is read after the resize, since the storage may have moved. The new bytes go right
    // behind the n old ones.
    if (v.byte_len) std::memcpy(ba(self)->ob_first + n, v.data, static_cast<size_t>(v.byte_len));
    KvBuffer_Release(&v);
    return Kv_NEWREF(self);
}

KvObject *repeatInto(KvObject *r, const char *src, Kv_ssize_t n, Kv_ssize_t total) noexcept {
    _KvBytes_RepeatBuffer(ba(r)->ob_first, total, src, n);
    return r;
}

KvObject *byteArrayRepeat(KvObject *self, Kv_ssize_t k) noexcept {
    if (k < 0) k = 0;
    Kv_ssize_t n = KV_SIZE(self);
    // Dividing the limit avoids forming n * k before it is known to fit, and the test on k avoids
    // a division by zero.
    if (k > 0 && n > kMaxBytes / k) return KvErr_NoMemory();
    Kv_ssize_t total = n * k;
    KvObject *r = KvByteArray_FromStringAndSize(nullptr, total);
    if (!r || total == 0) return r;
    return repeatInto(r, ba(self)->ob_first, n, total);
}

KvObject *byteArrayInplaceRepeat(KvObject *self, Kv_ssize_t k) noexcept {
    if (k == 1) return Kv_NEWREF(self);
    if (k < 0) k = 0;
    Kv_ssize_t n = KV_SIZE(self);
    if (k > 0 && n > kMaxBytes / k) return KvErr_NoMemory();
    Kv_ssize_t total = n * k;
    // With k of 1 already handled, an unchanged total means the array is empty. A count of zero or
    // less resizes to 0.
    if (total != n && byteArrayResize(self, total) < 0) return nullptr;
    // Source and target are the same storage: the first n bytes are already in place, and the
    // copies are laid out behind them.
    if (total > 0) _KvBytes_RepeatBuffer(ba(self)->ob_first, total, ba(self)->ob_first, n);
    return Kv_NEWREF(self);
}

// ---- creation and initialisation --------------------------------------------------------------

KvObject *byteArrayNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    KvObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    KvByteArrayObject *b = ba(self);
    installEmpty(b);
    b->ob_viewcount = 0;
    return self;
}

bool textArg(const char *what, KvObject *v, const char **out) noexcept {
    return _KvByteString_TextArg("bytearray", what, v, out) != 0;
}

/// Appends one byte, growing in place while the capacity allows.
bool appendByte(KvObject *self, int byte) noexcept {
    KvByteArrayObject *b = ba(self);
    Kv_ssize_t n = KV_SIZE(b);
    // Capacity counts from ob_bufdata, so the bytes skipped at the front are included. The strict
    // comparison sends an append that would fill the last place to byteArrayResize, which still
    // grows in place if the request fits.
    if ((b->ob_first - b->ob_bufdata) + n + 1 < b->ob_bufsize) {
        KV_SIZE(b) = n + 1;
        b->ob_first[n + 1] = 0;
    } else if (byteArrayResize(self, n + 1) < 0) {
        return false;
    }
    b->ob_first[n] = static_cast<char>(byte);
    return true;
}

int initFromIterable(KvObject *self, KvObject *source) noexcept {
    if ((KvList_CheckExact(source) || KvTuple_CheckExact(source))) {
        Kv_ssize_t count = KvSequence_Fast_GET_SIZE(source);
        if (byteArrayResize(self, count) < 0) return -1;
        bool fast = true;
        // The length of the source is read again at each step, so a list that got shorter is not
        // read past its end.
        for (Kv_ssize_t i = 0; i < count && i < KvSequence_Fast_GET_SIZE(source); ++i) {
            KvObject *item = KvList_CheckExact(source) ? KvList_GET_ITEM(source, i) : KvTuple_GET_ITEM(source, i);
            // Only exact integers are taken here, as converting other objects may run their own
            // code. Meeting one ends the fast path, the bytes written so far are thrown away, and
            // the general loop starts again from the first item.
            if (!KvLong_CheckExact(item)) {
                fast = false;
                break;
            }
            int byte;
            if (!byteValue(item, &byte)) {
                byteArrayResize(self, 0);
                return -1;
            }
            ba(self)->ob_first[i] = static_cast<char>(byte);
        }
        if (fast) return 0;
        if (byteArrayResize(self, 0) < 0) return -1;
    }
    KvObject *it = KvObject_GetIter(source);
    if (!it) {
        if (KvErr_ExceptionMatches(KvExc_TypeError)) {
            KvErr_Clear();
            KvErr_Format(KvExc_TypeError, "cannot convert '%.200s' object to bytearray", KV_TYPE(source)->tp_name);
        }
        return -1;
    }
    Ref iter{it};
    for (;;) {
        Ref item{KvIter_Next(it)};
        if (!item) break;
        int byte;
        if (!byteValue(item.get(), &byte) || !appendByte(self, byte)) return -1;
    }
    if (KvErr_Occurred()) {
        // The end normally comes as null with no exception, but a pending StopIteration is
        // accepted as the end too. Other exceptions are passed on.
        if (!KvErr_ExceptionMatches(KvExc_StopIteration)) return -1;
        KvErr_Clear();
    }
    return 0;
}

int initFromBuffer(KvObject *self, KvObject *source) noexcept {
    KvBufferView v;
    // KvBUF_FULL_RO also accepts read-only and strided sources. Their bytes are then flattened in
    // C order, so a view that skips elements still gives a dense array.
    if (KvObject_GetBuffer(source, &v, KvBUF_FULL_RO) < 0) return -1;
    int rc = byteArrayResize(self, v.byte_len);
    if (rc == 0 && KvBuffer_ToContiguous(ba(self)->ob_first, &v, v.byte_len, 'C') < 0) {
        // The resize left unset bytes in the array, so they are dropped when the copy fails.
        byteArrayResize(self, 0);
        rc = -1;
    }
    KvBuffer_Release(&v);
    return rc;
}

}  // namespace

int byteArrayInitCore(KvObject *self, KvObject *source, KvObject *encodingObj, KvObject *errorsObj) noexcept {
    KvByteArrayObject *b = ba(self);
    const char *encoding = nullptr, *errors = nullptr;
    // The text arguments are checked before the contents are dropped, so a wrong type leaves an
    // existing array untouched when its initialiser is called again.
    if (!textArg("argument 'encoding'", encodingObj, &encoding) || !textArg("argument 'errors'", errorsObj, &errors))
        return -1;
    if (b->ob_viewcount > 0) return resizeRefused();
    if (byteArrayResize(self, 0) < 0) return -1;
    auto withoutString = [&]() {
        // When both arguments were passed without a string, the message names encoding.
        KvErr_SetString(KvExc_TypeError, encodingObj ? "encoding without a string argument"
                                                     : "errors without a string argument");
        return -1;
    };
    if (!source) {
        if (encodingObj || errorsObj) return withoutString();
        return 0;
    }
    if (KvUnicode_Check(source)) {
        if (!encodingObj) {
            KvErr_SetString(KvExc_TypeError, "string argument without an encoding");
            return -1;
        }
        Ref encoded{KvUnicode_AsEncodedString(source, encoding, errors)};
        if (!encoded) return -1;
        if (!KvBytes_Check(encoded.get())) {
            KvErr_Format(KvExc_TypeError, "encoder did not return a bytes object (type=%.400s)",
                         KV_TYPE(encoded.get())->tp_name);
            return -1;
        }
        Kv_ssize_t len = KvBytes_GET_SIZE(encoded.get());
        // The encoder's result can become the storage without a copy when nobody else can notice
        // later changes to it: an exact bytes object, one reference, and no hash computed yet.
        // Otherwise its bytes are copied into the array, which is empty at this point.
        if (KvBytes_CheckExact(encoded.get()) && KV_REFCNT(encoded.get()) == 1 &&
            reinterpret_cast<KvBytesObject *>(encoded.get())->ob_cachedhash == -1 && len > 0) {
            KvObject *old = b->ob_backing;
            b->ob_backing = encoded.release();
            b->ob_bufdata = b->ob_first = KvBytes_AS_STRING(b->ob_backing);
            b->ob_bufsize = len;
            KV_SIZE(b) = len;
            // The old storage is released only after the fields point at the new one.
            Kv_DECREF(old);
            return 0;
        }
        return byteArraySetSliceCore(self, 0, 0, KvBytes_AS_STRING(encoded.get()), len);
    }
    if (encodingObj || errorsObj) return withoutString();
    if (hasIndex(source)) {
        Kv_ssize_t count = KvNumber_AsSsize_t(source, KvExc_OverflowError);
        if (count == -1 && KvErr_Occurred()) {
            // A TypeError from the index conversion does not end the call: the source gets another
            // chance as a buffer or an iterable. Other errors, such as a count that is too large,
            // are final.
            if (!KvErr_ExceptionMatches(KvExc_TypeError)) return -1;
            KvErr_Clear();
        } else {
            if (count < 0) {
                KvErr_SetString(KvExc_ValueError, "negative count");
                return -1;
            }
            if (count > 0) {
                if (byteArrayResize(self, count) < 0) return -1;
                // byteArrayResize does not clear the bytes it adds, and a count promises zeros.
                std::memset(b->ob_first, 0, static_cast<size_t>(count));
            }
            return 0;
        }
    }
    if (!KvObject_CheckBuffer(source)) return initFromIterable(self, source);
    return initFromBuffer(self, source);
}

namespace {

int byteArrayInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    static const char *kwlist[] = {"source", "encoding", "errors", nullptr};
    KvObject *source = nullptr, *encoding = nullptr, *errors = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "|OOO:bytearray", const_cast<char **>(kwlist), &source, &encoding,
                                     &errors))
        return -1;
    return byteArrayInitCore(self, source, encoding, errors);
}

KvObject *byteArrayVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    auto *tp = reinterpret_cast<KvTypeObject *>(type);
    // Keywords or too many arguments go through byteArrayInit, whose parser matches names and
    // raises the usual errors. Up to three positional arguments skip the tuple and dictionary.
    if (kwnames || nargs > 3) {
        Ref self{byteArrayNew(tp, nullptr, nullptr)};
        if (!self) return nullptr;
        Ref tuple{KvTuple_FromArray(args, nargs)};
        if (!tuple) return nullptr;
        Ref kwds;
        if (kwnames) {
            // In the vectorcall layout the keyword values follow the positional arguments
            // directly, in the order of kwnames.
            kwds.reset(_KvStack_AsDict(args + nargs, kwnames));
            if (!kwds) return nullptr;
        }
        if (byteArrayInit(self.get(), tuple.get(), kwds.get()) < 0) return nullptr;
        return self.release();
    }
    const char *unused;
    // A wrong encoding or errors type is reported before an object is created. The pointers are
    // discarded, because byteArrayInitCore converts the same arguments again.
    if ((nargs > 1 && !textArg("argument 'encoding'", args[1], &unused)) ||
        (nargs > 2 && !textArg("argument 'errors'", args[2], &unused)))
        return nullptr;
    Ref self{byteArrayNew(tp, nullptr, nullptr)};
    if (!self) return nullptr;
    if (byteArrayInitCore(self.get(), nargs > 0 ? args[0] : nullptr, nargs > 1 ? args[1] : nullptr,
                          nargs > 2 ? args[2] : nullptr) < 0)
        return nullptr;
    return self.release();
}

KvSequenceSuite byteArrayAsSequence = {
    .sq_length = byteArrayLength,
    .sq_concat = KvByteArray_Concat,
    .sq_repeat = byteArrayRepeat,
    .sq_item = byteArrayItem,
    .sq_ass_item = byteArrayAssItem,
    .sq_contains = _KvByteArray_Contains,
    .sq_inplace_concat = byteArrayInplaceConcat,
    .sq_inplace_repeat = byteArrayInplaceRepeat,
};

KvMappingSuite byteArrayAsMapping = {
    .mp_length = byteArrayLength,
    .mp_subscript = byteArraySubscript,
    .mp_ass_subscript = byteArrayAssSubscript,
};

KvBufferSuite byteArrayAsBuffer = {
    .bf_getbuffer = byteArrayGetBuffer,
    .bf_releasebuffer = byteArrayReleaseBuffer,
};

// nb_index stays null, so hasIndex is false for a bytearray and it is not mistaken for a count or
// an index.
KvNumberSuite byteArrayAsNumber = {
    .nb_remainder = _KvByteArray_Remainder,
};

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// A bytearray refers only to its bytes storage, which cannot form a cycle, so the type does not
// take part in garbage collection. Subclassing is allowed, which is why repr reads the name from
// the object's type.
KvTypeObject KvByteArray_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "bytearray",
    .tp_basicsize = sizeof(KvByteArrayObject),
    .tp_dealloc = kv::byteArrayDealloc,
    .tp_repr = kv::byteArrayRepr,
    .tp_as_num = &kv::byteArrayAsNumber,
    .tp_as_seq = &kv::byteArrayAsSequence,
    .tp_as_map = &kv::byteArrayAsMapping,
    .tp_str = kv::byteArrayStr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_as_buf = &kv::byteArrayAsBuffer,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | _Kv_TPFLAGS_MATCH_SELF,
    .tp_doc = "bytearray(iterable_of_ints) -> bytearray\n"
              "bytearray(string, encoding[, errors]) -> bytearray\n"
              "bytearray(bytes_or_buffer) -> mutable copy of bytes_or_buffer\n"
              "bytearray(int) -> bytes array of size given by the parameter initialized with null bytes\n"
              "bytearray() -> empty bytes array\n\n"
              "Construct a mutable bytearray object from an iterable of integers, text encoded with the given "
              "encoding, an object with the buffer protocol, or an integer size.",
    .tp_richcompare = kv::byteArrayRichCompare,
    .tp_iter = _KvByteArray_Iter,
    .tp_methods = _KvByteArray_Methods,
    .tp_init = kv::byteArrayInit,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = kv::byteArrayNew,
    .tp_free = KvObject_Free,
    .tp_version_tag = 9,
    .tp_vectorcall = kv::byteArrayVectorcall,
};

// A null data pointer gives size unset bytes, which the caller must fill before the array is used.
// A size of 0 takes the shared empty storage instead of allocating.
KvObject *KvByteArray_FromStringAndSize(const char *data, Kv_ssize_t size) noexcept {
    if (size < 0) {
        KvErr_SetString(KvExc_SystemError, "Negative size passed to KvByteArray_FromStringAndSize");
        return nullptr;
    }
    KvObject *backing = nullptr;
    if (size > 0) {
        // The storage is allocated before the object, so the array object is not created when the
        // larger allocation fails.
        backing = _KvBytes_AllocRaw(static_cast<size_t>(size));
        if (!backing) return nullptr;
        if (data) std::memcpy(KvBytes_AS_STRING(backing), data, static_cast<size_t>(size));
    }
    KvObject *self = _KvObject_New(&KvByteArray_Type);
    if (!self) {
        Kv_XDECREF(backing);
        return nullptr;
    }
    KvByteArrayObject *b = ba(self);
    b->ob_viewcount = 0;
    if (!backing) {
        installEmpty(b);
        return self;
    }
    b->ob_backing = backing;
    b->ob_bufdata = b->ob_first = KvBytes_AS_STRING(backing);
    b->ob_bufsize = size;
    KV_SIZE(b) = size;
    return self;
}

// Takes over the caller's reference on every path, including failure, so the caller must not
// release it. Null passes through, which lets a failed call be handed in directly.
KvObject *_KvByteArray_FromBytesSteal(KvObject *bytes) noexcept {
    if (!bytes) return nullptr;
    Kv_ssize_t n = KvBytes_GET_SIZE(bytes);
    // Storage can be adopted only if its later changes go unseen. Other references or a cached
    // hash rule that out, as does a subclass, and an empty result uses the shared empty object.
    if (n == 0 || !KvBytes_CheckExact(bytes) || KV_REFCNT(bytes) != 1 ||
        reinterpret_cast<KvBytesObject *>(bytes)->ob_cachedhash != -1) {
        KvObject *r = KvByteArray_FromStringAndSize(KvBytes_AS_STRING(bytes), n);
        Kv_DECREF(bytes);
        return r;
    }
    KvObject *self = _KvObject_New(&KvByteArray_Type);
    if (!self) {
        Kv_DECREF(bytes);
        return nullptr;
    }
    KvByteArrayObject *b = ba(self);
    b->ob_viewcount = 0;
    b->ob_backing = bytes;
    b->ob_bufdata = b->ob_first = KvBytes_AS_STRING(bytes);
    b->ob_bufsize = n;
    KV_SIZE(b) = n;
    return self;
}

// Goes through the constructor, so the source follows the constructor's rules: an integer gives
// zero bytes and a str without an encoding fails.
KvObject *KvByteArray_FromObject(KvObject *obj) noexcept {
    KvObject *args[1] = {obj};
    return KvObject_Vectorcall(reinterpret_cast<KvObject *>(&KvByteArray_Type), args, 1, nullptr);
}

Kv_ssize_t KvByteArray_Size(KvObject *self) noexcept { return KV_SIZE(self); }

// The pointer leads into the array's own storage and may stop being valid at the next size change.
// The contents end with a NUL that is not part of the size.
char *KvByteArray_AsString(KvObject *self) noexcept { return ba(self)->ob_first; }

int KvByteArray_Resize(KvObject *self, Kv_ssize_t size) noexcept {
    if (!self || !KvByteArray_Check(self)) {  // the resize would write into any other object
        KvErr_BadInternalCall();
        return -1;
    }
    return kv::byteArrayResize(self, size);
}

int _KvByteArray_ResizeCore(KvObject *self, Kv_ssize_t size) noexcept { return kv::byteArrayResize(self, size); }

// Operands may be of any type that exports a simple buffer, and the result is a plain bytearray.
// Both views stay open until the bytes are copied, so neither operand's exported memory goes away
// in between.
KvObject *KvByteArray_Concat(KvObject *a, KvObject *b) noexcept {
    KvBufferView va, vb;
    if (!kv::simpleView(a, &va)) {
        KvErr_Clear();
        return kv::concatRefused(b, a);
    }
    if (!kv::simpleView(b, &vb)) {
        KvErr_Clear();
        KvBuffer_Release(&va);
        return kv::concatRefused(b, a);
    }
    KvObject *r = nullptr;
    if (va.byte_len > kv::kMaxBytes - vb.byte_len) {
        KvErr_NoMemory();
    } else {
        r = KvByteArray_FromStringAndSize(nullptr, va.byte_len + vb.byte_len);
        if (r) {
            if (va.byte_len) std::memcpy(ba(r)->ob_first, va.data, static_cast<size_t>(va.byte_len));
            if (vb.byte_len)
                std::memcpy(ba(r)->ob_first + va.byte_len, vb.data, static_cast<size_t>(vb.byte_len));
        }
    }
    KvBuffer_Release(&va);
    KvBuffer_Release(&vb);
    return r;
}

int _KvByteArray_SetSlice(KvObject *self, Kv_ssize_t lo, Kv_ssize_t hi, KvObject *source) noexcept {
    // A view of self would raise its own export count and make the resize fail. Copying first
    // avoids this, and the recursion stops at one level because the copy is a different object.
    if (source == self) {
        kv::Ref copy{KvByteArray_FromStringAndSize(ba(self)->ob_first, KV_SIZE(self))};
        if (!copy) return -1;
        return _KvByteArray_SetSlice(self, lo, hi, copy.get());
    }
    KvBufferView v;
    const char *bytes = nullptr;
    Kv_ssize_t m = 0;
    // A null source means deletion: bytes stays null and m stays 0.
    if (source) {
        if (KvObject_GetBuffer(source, &v, KvBUF_SIMPLE) < 0) {
            KvErr_Clear();
            KvErr_Format(KvExc_TypeError, "can't set bytearray slice from %.100s", KV_TYPE(source)->tp_name);
            return -1;
        }
        bytes = static_cast<const char *>(v.data);
        m = v.byte_len;
    }
    Kv_ssize_t n = KV_SIZE(self);
    // Bounds are clamped and negative ones do not count from the end. For 5 bytes, -3 and 9 become
    // 0 and 5, while 7 and 2 both become 5, an empty range at the end. The size is read after the
    // source's buffer request, which may have run code.
    if (lo < 0) lo = 0;
    if (lo > n) lo = n;
    if (hi < lo) hi = lo;
    if (hi > n) hi = n;
    int rc = kv::byteArraySetSliceCore(self, lo, hi, bytes, m);
    if (source) KvBuffer_Release(&v);
    return rc;
}

}  // extern "C"
