// Objects/bytesobject.cpp: the immutable byte string: shared empty and one-byte objects,
// allocation with its size limit, the native constructors and accessors, resizing,
// concatenation, repetition, hashing, comparison, indexing, buffer export and iteration.
// Invariant: ob_sval[ob_size] is 0, and the contents never change once published.

#include <array>
#include <climits>
#include <cstring>
#include <strings.h>
#include <utility>

#include "Kavrel.h"
#include "internal/eval_services.h"
#include "internal/long.h"
#include "internal/bytes.h"
#include "internal/codecs.h"
#include "internal/refcount.h"
#include "internal/state.h"

namespace kv {
namespace {

// Implements an immutable byte string as one block: header, cached hash, data and a terminating
// zero. Construction tries to hand out statically built objects for zero or one byte and otherwise
// allocates raw storage that the caller fills before sharing it. Python-style calls run through
// newExact and then asInstanceOf, which copies the contents when a subclass is wanted. Resizing
// and concatenation reuse a block in place only while a single reference exists and no hash is
// cached, and copy otherwise. The iterator at the end walks the same data by index and lets go of
// its sequence once it runs out.
constexpr Kv_ssize_t kHeaderSize = static_cast<Kv_ssize_t>(offsetof(KvBytesObject, ob_sval)) + 1;
// Chosen so that header plus size cannot pass INT64_MAX; the size checks before allocation and
// reallocation depend on it.
constexpr Kv_ssize_t kMaxBytesSize = INT64_MAX - kHeaderSize;

// Same layout as KvBytesObject for the statically allocated shared objects.
struct StaticBytes {
    KvVarSizeObject ob_base;
    Kv_hash_t ob_cachedhash;
    // One data byte and the terminator; the empty object uses only the first slot, as its
    // terminator.
    char ob_sval[2];
};

// A negative c builds the empty object; 0 to 255 builds the one-byte object with that value.
constexpr StaticBytes makeStatic(int c) {
    StaticBytes b{};
    b.ob_base.ob_base.ob_refword = KV_STATIC_REFWORD;
    b.ob_base.ob_base.ob_type = &KvBytes_Type;
    b.ob_base.ob_size = c < 0 ? 0 : 1;
    // -1 marks a hash not yet computed; bytesHash fills it in later, which is why the shared
    // objects are not const.
    b.ob_cachedhash = -1;
    b.ob_sval[0] = static_cast<char>(c < 0 ? 0 : c);
    b.ob_sval[1] = 0;
    return b;
}

// Expands to makeStatic(0), makeStatic(1) and so on, so an object's position in the array equals
// its byte value.
template <size_t... I>
constexpr std::array<StaticBytes, sizeof...(I)> makeSingles(std::index_sequence<I...>) {
    return {makeStatic(static_cast<int>(I))...};
}

// constinit has these built at compile time, so they are usable even from other static
// initialisers.
constinit StaticBytes emptyBytes = makeStatic(-1);
constinit std::array<StaticBytes, 256> singleBytes = makeSingles(std::make_index_sequence<256>{});

inline KvBytesObject *asBytes(KvObject *op) noexcept { return reinterpret_cast<KvBytesObject *>(op); }
inline KvObject *emptyObject() noexcept { return reinterpret_cast<KvObject *>(&emptyBytes); }
// The unsigned parameter keeps the index within 0 to 255, where a signed char holding 0xff would
// index at -1.
inline KvObject *singleObject(unsigned char c) noexcept { return reinterpret_cast<KvObject *>(&singleBytes[c]); }

// Returns null so that a function with an object result can report the error and leave in one
// statement.
KvObject *tooLarge() noexcept {
    KvErr_SetString(KvExc_OverflowError, "byte string is too large");
    return nullptr;
}

// A null object is a native caller's mistake, not a type to name in the message.
KvObject *expectedBytes(KvObject *op) noexcept {
    if (!op) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    KvErr_Format(KvExc_TypeError, "expected bytes, %.200s found", KV_TYPE(op)->tp_name);
    return nullptr;
}

// In-place reallocation of a uniquely referenced, unhashed bytes.
int reallocUnique(KvObject **pv, Kv_ssize_t newsize) noexcept {
    if (newsize > kMaxBytesSize) {
        tooLarge();
        return -1;
    }
    KvObject *v = *pv;
    // Moving the block ends the old object and starts a new one as far as the reference tracer
    // can tell; when the move fails the old object lives on and is reported alive again.
    kv::reportDestroy(v);
    KvObject *nv = static_cast<KvObject *>(KvObject_Realloc(v, static_cast<size_t>(kHeaderSize + newsize)));
    if (!nv) {
        kv::reportCreate(v);
        KvErr_NoMemory();
        return -1;
    }
    kv::reportCreate(nv);
    *pv = nv;
    // Size and terminator are updated only after the move has succeeded, so a failed call leaves
    // the old object consistent. Bytes gained by growing are uninitialised, and the caller must
    // fill them.
    KV_SIZE(nv) = newsize;
    asBytes(nv)->ob_sval[newsize] = '\0';
    return 0;
}

Kv_ssize_t bytesLength(KvObject *self) noexcept { return KV_SIZE(self); }

// Negative indices are refused here; counting from the end is done in bytesSubscript.
KvObject *bytesItem(KvObject *self, Kv_ssize_t i) noexcept {
    if (i < 0 || i >= KV_SIZE(self)) {
        KvErr_SetString(KvExc_IndexError, "index out of range");
        return nullptr;
    }
    return smallInt(static_cast<unsigned char>(asBytes(self)->ob_sval[i]));
}

int bytesContains(KvObject *self, KvObject *arg) noexcept {
    return _KvByteString_Contains(asBytes(self)->ob_sval, KV_SIZE(self), arg);
}

KvObject *bytesSubscript(KvObject *self, KvObject *item) noexcept {
    Kv_ssize_t n = KV_SIZE(self);
    const char *data = asBytes(self)->ob_sval;
    if (KV_TYPE(item)->tp_as_num && KV_TYPE(item)->tp_as_num->nb_index) {
        Kv_ssize_t i = KvNumber_AsSsize_t(item, KvExc_IndexError);
        // -1 is also a valid index, so only a pending exception tells a failure from a request for
        // the last byte.
        if (i == -1 && KvErr_Occurred()) return nullptr;
        // With 5 bytes, -2 becomes 3; -6 becomes -1 and fails the range check below.
        if (i < 0) i += n;
        if (i < 0 || i >= n) {
            KvErr_SetString(KvExc_IndexError, "index out of range");
            return nullptr;
        }
        return smallInt(static_cast<unsigned char>(data[i]));
    }
    if (KvSlice_Check(item)) {
        Kv_ssize_t start, stop, step;
        if (KvSlice_Unpack(item, &start, &stop, &step) < 0) return nullptr;
        // Brings start and stop within the length and returns how many items the slice selects, so
        // the copies below need no bounds checks.
        Kv_ssize_t len = KvSlice_AdjustIndices(n, &start, &stop, step);
        if (len <= 0) return emptyObject();
        if (step == 1) {
            // Immutable contents let a full slice return the object itself; a subclass instance is
            // copied so that the result is plain bytes.
            if (start == 0 && len == n && KvBytes_CheckExact(self)) return Kv_NEWREF(self);
            return _KvBytes_CopyFromData(data + start, len);
        }
        KvObject *r = _KvBytes_AllocRaw(static_cast<size_t>(len));
        if (!r) return nullptr;
        char *out = asBytes(r)->ob_sval;
        // A negative step walks backwards: for 5 bytes reversed, start is 4 and the indices run 4,
        // 3, 2, 1, 0.
        for (Kv_ssize_t i = 0; i < len; i++) out[i] = data[start + i * step];
        return r;
    }
    KvErr_Format(KvExc_TypeError, "byte indices must be integers or slices, not %.200s", KV_TYPE(item)->tp_name);
    return nullptr;
}

int bytesGetBuffer(KvObject *self, KvBufferView *view, int flags) noexcept {
    return KvBuffer_FillInfo(view, self, asBytes(self)->ob_sval, KV_SIZE(self), 1, flags);
}

Kv_hash_t bytesHash(KvObject *self) noexcept {
    KvBytesObject *b = asBytes(self);
    if (b->ob_cachedhash != -1) return b->ob_cachedhash;
    Kv_hash_t h = KV_SIZE(self) == 0 ? 0 : Kv_HashBuffer(b->ob_sval, KV_SIZE(self));
    // A true hash of -1 would look like "not computed" and, as a slot result, like an error, so it
    // is moved to -2.
    if (h == -1) h = -2;
    b->ob_cachedhash = h;
    return h;
}

KvObject *bytesRichCompare(KvObject *a, KvObject *b, int op) noexcept {
    if (!KvBytes_Check(a) || !KvBytes_Check(b)) {
        // Only equality tests warn about mixed types. The warning can be turned into an exception,
        // in which case the comparison fails instead of returning NotImplemented.
        if (op == KvCmp_EQUAL || op == KvCmp_NOT_EQUAL) {
            if (KvUnicode_Check(a) || KvUnicode_Check(b)) {
                if (_KvBytes_WarnIfEnabled("Comparison between bytes and string") < 0) return nullptr;
            } else if (KvLong_Check(a) || KvLong_Check(b)) {
                if (_KvBytes_WarnIfEnabled("Comparison between bytes and int") < 0) return nullptr;
            }
        }
        return Kv_NEWREF(Kv_NotImplemented);
    }
    // One object equals itself, so the answer follows from the operator without reading any data.
    if (a == b) {
        switch (op) {
            case KvCmp_EQUAL:
            case KvCmp_LESS_EQUAL:
            case KvCmp_GREATER_EQUAL: return Kv_NEWREF(Kv_True);
            case KvCmp_NOT_EQUAL:
            case KvCmp_LESS:
            case KvCmp_GREATER: return Kv_NEWREF(Kv_False);
            default: KvErr_BadArgument(); return nullptr;
        }
    }
    Kv_ssize_t na = KV_SIZE(a), nb = KV_SIZE(b);
    const unsigned char *da = reinterpret_cast<unsigned char *>(asBytes(a)->ob_sval);
    const unsigned char *db = reinterpret_cast<unsigned char *>(asBytes(b)->ob_sval);
    if (op == KvCmp_EQUAL || op == KvCmp_NOT_EQUAL) {
        // Lengths are compared first. Reading the first byte is valid even for empty strings,
        // because the terminator is there, and it spares most unequal pairs the memcmp call.
        bool eq = na == nb && da[0] == db[0] && std::memcmp(da, db, static_cast<size_t>(na)) == 0;
        // For NOT_EQUAL the right-hand side is false, so the outcome of eq is inverted.
        return KvBool_FromLong(eq == (op == KvCmp_EQUAL));
    }
    Kv_ssize_t m = na < nb ? na : nb;
    int c = 0;
    if (m > 0) {
        // Bytes are compared as unsigned values, so 0x80 sorts after 0x7f whatever the sign of
        // char.
        c = static_cast<int>(da[0]) - static_cast<int>(db[0]);
        if (c == 0) c = std::memcmp(da, db, static_cast<size_t>(m));
    }
    // When the common part is equal the shorter string sorts first: "ab" comes before "abc".
    if (c == 0) c = na < nb ? -1 : na > nb ? 1 : 0;
    bool r = false;
    switch (op) {
        case KvCmp_LESS: r = c < 0; break;
        case KvCmp_LESS_EQUAL: r = c <= 0; break;
        case KvCmp_GREATER: r = c > 0; break;
        case KvCmp_GREATER_EQUAL: r = c >= 0; break;
        default: KvErr_BadArgument(); return nullptr;
    }
    return KvBool_FromLong(r);
}

KvObject *bytesRepr(KvObject *self) noexcept { return KvBytes_Repr(self, 1); }

KvObject *bytesStr(KvObject *self) noexcept {
    if (_KvBytes_WarnIfEnabled("str() on a bytes instance") < 0) return nullptr;
    return KvBytes_Repr(self, 1);
}

KvObject *bytesAlloc(KvTypeObject *type, Kv_ssize_t nitems) noexcept {
    KvObject *r = KvType_GenericAlloc(type, nitems);
    // The hash must read as not computed; any other value, 0 included, would be returned by
    // bytesHash as the real one.
    if (r) asBytes(r)->ob_cachedhash = -1;
    return r;
}

// ---- construction from Kavrel objects (the common forms)

// A full request, so that strided and multi-dimensional views are accepted; the items are
// copied in row-major order.
KvObject *fromBuffer(KvObject *x) noexcept {
    KvBufferView view;
    if (KvObject_GetBuffer(x, &view, KvBUF_FULL_RO) < 0) return nullptr;
    // A null source gives fresh storage even for one byte, so the copy below doesn't write into a
    // shared object.
    KvObject *r = KvBytes_FromStringAndSize(nullptr, view.byte_len);
    if (r && KvBuffer_ToContiguous(KvBytes_AS_STRING(r), &view, view.byte_len, 'C') < 0) Kv_CLEAR(r);
    KvBuffer_Release(&view);
    return r;
}

// Consumes the iterator `it`, made from `x`.
KvObject *fromIterator(KvObject *it, KvObject *x) noexcept {
    // The hint is only asked for its errors: the writer grows as items come, so a
    // hostile hint cannot make it reserve memory up front.
    if (KvObject_LengthHint(x, 64) < 0) {
        Kv_DECREF(it);
        return nullptr;
    }
    KvBytesWriter *w = KvBytesWriter_Create(0);
    if (!w) {
        Kv_DECREF(it);
        return nullptr;
    }
    KvObject *item;
    // Null means either the end or an error raised by the iterator; the check after the loop tells
    // them apart.
    while ((item = KvIter_Next(it))) {
        Kv_ssize_t v = KvNumber_AsSsize_t(item, nullptr);
        Kv_DECREF(item);
        if (v == -1 && KvErr_Occurred()) break;
        // Both ends are tested before the cast, which would otherwise turn 256 into 0 without
        // notice.
        if (v < 0 || v >= 256) {
            KvErr_SetString(KvExc_ValueError, "bytes must be in range(0, 256)");
            break;
        }
        unsigned char c = static_cast<unsigned char>(v);
        if (KvBytesWriter_WriteBytes(w, &c, 1) < 0) break;
    }
    Kv_DECREF(it);
    // Each break above leaves an exception set, so this one test covers bad items, failed writes
    // and iterator errors.
    if (KvErr_Occurred()) {
        KvBytesWriter_Discard(w);
        return nullptr;
    }
    return KvBytesWriter_Finish(w);
}

/// bytes(source, encoding, errors) without the subclass step; each argument may be null.
KvObject *newExact(KvObject *x, KvObject *encoding, KvObject *errors) noexcept {
    const char *enc = nullptr, *err = nullptr;
    // Both text arguments are checked before the source is looked at, so a wrong type is reported
    // even when no source was given. A null argument leaves enc or err null.
    if (!_KvByteString_TextArg("bytes", "argument 'encoding'", encoding, &enc) ||
        !_KvByteString_TextArg("bytes", "argument 'errors'", errors, &err))
        return nullptr;
    if (!x) {
        if (encoding || errors) {
            KvErr_SetString(KvExc_TypeError, encoding ? "encoding without a string argument"
                                                      : "errors without a string argument");
            return nullptr;
        }
        return emptyObject();
    }
    if (encoding) {
        if (!KvUnicode_Check(x)) {
            KvErr_SetString(KvExc_TypeError, "encoding without a string argument");
            return nullptr;
        }
        return KvUnicode_AsEncodedString(x, enc, err);
    }
    if (errors) {
        KvErr_SetString(KvExc_TypeError, KvUnicode_Check(x) ? "string argument without an encoding"
                                                            : "errors without a string argument");
        return nullptr;
    }
    if (KvBytes_CheckExact(x)) return Kv_NEWREF(x);  // what its __bytes__ would give
    // An object's own conversion comes before its buffer and its integer value.
    if (KvObject *r = _KvObject_CallBytesMethod(x)) return r;
    if (KvErr_Occurred()) return nullptr;
    // Comes after the object's own conversion, so a str subclass that provides one doesn't need an
    // encoding.
    if (KvUnicode_Check(x)) {
        KvErr_SetString(KvExc_TypeError, "string argument without an encoding");
        return nullptr;
    }
    if (KV_TYPE(x)->tp_as_num && KV_TYPE(x)->tp_as_num->nb_index) {
        Kv_ssize_t n = KvNumber_AsSsize_t(x, KvExc_OverflowError);
        if (n == -1 && KvErr_Occurred()) {
            // Only a TypeError means the object may still be convertible in another way; an
            // overflow or any other exception goes to the caller.
            if (!KvErr_ExceptionMatches(KvExc_TypeError)) return nullptr;
            KvErr_Clear();  // not a count after all: converted as any other object
        } else if (n < 0) {
            KvErr_SetString(KvExc_ValueError, "negative count");
            return nullptr;
        } else {
            if (n == 0) return emptyObject();
            // A count gives that many zero bytes: 3 yields three. Raw storage is uninitialised,
            // hence the memset.
            KvObject *r = _KvBytes_AllocRaw(static_cast<size_t>(n));
            if (r) std::memset(asBytes(r)->ob_sval, 0, static_cast<size_t>(n));
            return r;
        }
    }
    return KvBytes_FromObject(x);
}

/// An instance of a subclass of bytes holding the contents of the exact bytes `exact`
/// (consumed); bytes itself gets `exact` back.
KvObject *asInstanceOf(KvTypeObject *type, KvObject *exact) noexcept {
    // A null input passes straight through, so callers can hand over newExact's result unchecked.
    if (!exact || type == &KvBytes_Type) return exact;
    Kv_ssize_t n = KV_SIZE(exact);
    KvObject *r = type->tp_alloc(type, n);
    if (r) {
        // The extra byte copies the terminator along with the data.
        std::memcpy(asBytes(r)->ob_sval, asBytes(exact)->ob_sval, static_cast<size_t>(n) + 1);
        // Equal contents have an equal hash, so a value already computed, or the -1 mark, carries
        // over.
        asBytes(r)->ob_cachedhash = asBytes(exact)->ob_cachedhash;
    }
    // The source is released whether or not the allocation worked, since this function owns it.
    Kv_DECREF(exact);
    return r;
}

KvObject *bytesNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"source", "encoding", "errors", nullptr};
    KvObject *x = nullptr, *encoding = nullptr, *errors = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "|OOO:bytes", const_cast<char **>(kwlist), &x, &encoding, &errors))
        return nullptr;
    return asInstanceOf(type, newExact(x, encoding, errors));
}

KvObject *bytesVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    // Up to three positional arguments go directly to newExact without building a tuple. Anything
    // else is repacked for bytesNew, whose parser reports the errors.
    if (kwnames || nargs > 3) {
        // Keywords and argument-count errors take the general path.
        KvObject *tuple = KvTuple_FromArray(args, nargs);
        if (!tuple) return nullptr;
        KvObject *kw = nullptr;
        if (kwnames) {
            kw = KvDict_New();
            for (Kv_ssize_t i = 0; kw && i < KvTuple_GET_SIZE(kwnames); i++) {
                // Keyword values follow the positional ones in args: with one positional argument,
                // the first keyword's value is args[1]. Clearing kw on failure ends the loop and
                // lets the null test below cover both kinds of failure.
                if (KvDict_SetItem(kw, KvTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) Kv_CLEAR(kw);
            }
            if (!kw) {
                Kv_DECREF(tuple);
                return nullptr;
            }
        }
        KvObject *r = bytesNew(reinterpret_cast<KvTypeObject *>(type), tuple, kw);
        Kv_DECREF(tuple);
        Kv_XDECREF(kw);
        return r;
    }
    // Arguments not supplied are passed as null, as the parser in bytesNew leaves them.
    KvObject *exact = newExact(nargs > 0 ? args[0] : nullptr, nargs > 1 ? args[1] : nullptr,
                               nargs > 2 ? args[2] : nullptr);
    return asInstanceOf(reinterpret_cast<KvTypeObject *>(type), exact);
}

// ---- iteration

struct BytesIter {
    KvObject ob_base;
    // Position of the next byte to return, kept between 0 and the sequence's size.
    Kv_ssize_t iter_index;
    // Owned reference that becomes null at the end, after which the iterator stays exhausted.
    KvBytesObject *iter_seq;
};

KvObject *bytesIter(KvObject *seq) noexcept {
    if (!KvBytes_Check(seq)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    BytesIter *it = reinterpret_cast<BytesIter *>(_KvObject_GC_New(&KvBytesIter_Type));
    if (!it) return nullptr;
    it->iter_index = 0;
    it->iter_seq = asBytes(Kv_NEWREF(seq));
    // Tracking comes last, so the collector can't traverse the iterator before its fields are set.
    KvObject_GC_Track(reinterpret_cast<KvObject *>(it));
    return reinterpret_cast<KvObject *>(it);
}

// Steps through the bytes without an iterator object: the caller keeps the index and passes back
// the one returned. A null item with an unchanged index marks the end.
KvItemIndexPair bytesVirtualIter(KvObject *seq, Kv_ssize_t index) noexcept {
    if (index < KV_SIZE(seq)) return {smallInt(static_cast<unsigned char>(asBytes(seq)->ob_sval[index])), index + 1};
    return {nullptr, index};
}

void iterDealloc(KvObject *op) noexcept {
    BytesIter *it = reinterpret_cast<BytesIter *>(op);
    // Untracked before the reference is dropped, because releasing the sequence can run other code
    // while this object is half torn down.
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(reinterpret_cast<KvObject *>(it->iter_seq));
    KvObject_GC_Del(op);
}

int iterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(reinterpret_cast<BytesIter *>(op)->iter_seq));
    return 0;
}

KvObject *iterNext(KvObject *op) noexcept {
    BytesIter *it = reinterpret_cast<BytesIter *>(op);
    KvBytesObject *seq = it->iter_seq;
    if (!seq) return nullptr;
    if (it->iter_index < KV_SIZE(seq)) {
        return smallInt(static_cast<unsigned char>(seq->ob_sval[it->iter_index++]));
    }
    // The field is cleared before the release, so code run by the release sees an exhausted
    // iterator and not a dangling pointer. Null without an exception signals the end.
    it->iter_seq = nullptr;
    Kv_DECREF(reinterpret_cast<KvObject *>(seq));
    return nullptr;
}

KvObject *iterLengthHint(KvObject *op, KvObject *) noexcept {
    BytesIter *it = reinterpret_cast<BytesIter *>(op);
    // Counts what is left: 2 after three of five bytes were read, and 0 once the sequence has been
    // released.
    Kv_ssize_t len = it->iter_seq ? KV_SIZE(it->iter_seq) - it->iter_index : 0;
    return KvLong_FromSsize_t(len < 0 ? 0 : len);
}

KvObject *builtinIter() noexcept {
    KvObject *name = KvUnicode_FromString("iter");
    if (!name) return nullptr;
    KvObject *r = _KvEval_GetBuiltin(name);
    Kv_DECREF(name);
    return r;
}

KvObject *iterReduce(KvObject *op, KvObject *) noexcept {
    BytesIter *it = reinterpret_cast<BytesIter *>(op);
    // Looked up before iter_seq is tested, so the result reflects the iterator's state once the
    // lookup is over.
    KvObject *iter = builtinIter();
    if (!iter) return nullptr;
    // N hands over the reference to iter, while O takes a new one to the sequence. The trailing
    // index is what __setstate__ receives on restoring.
    if (it->iter_seq) return Kv_BuildValue("N(O)n", iter, it->iter_seq, it->iter_index);
    // An exhausted iterator has no sequence left, so it is restored as an iterator over an empty
    // tuple.
    return Kv_BuildValue("N(())", iter);
}

KvObject *iterSetState(KvObject *op, KvObject *state) noexcept {
    BytesIter *it = reinterpret_cast<BytesIter *>(op);
    Kv_ssize_t index = KvLong_AsSsize_t(state);
    if (index == -1 && KvErr_Occurred()) return nullptr;
    if (it->iter_seq) {
        // Out-of-range positions are clamped, not refused: for 4 bytes, -5 becomes 0 and 9 becomes
        // 4, where the next step ends the iteration. An exhausted iterator ignores the state.
        if (index < 0) index = 0;
        if (index > KV_SIZE(it->iter_seq)) index = KV_SIZE(it->iter_seq);
        it->iter_index = index;
    }
    return Kv_NEWREF(Kv_None);
}

KvMethodEntry iterMethods[] = {
    {"__length_hint__", KV_CFUNC(iterLengthHint), METH_ZEROARGS, "Private method returning an estimate of len(list(it))."},
    {"__reduce__", KV_CFUNC(iterReduce), METH_ZEROARGS, "Return state information for pickling."},
    {"__setstate__", KV_CFUNC(iterSetState), METH_ONEARG, "Set state information for unpickling."},
    {nullptr, nullptr, 0, nullptr},
};

KvSequenceSuite bytesAsSequence = {
    .sq_length = bytesLength,
    .sq_concat = _KvBytes_ConcatBuffers,
    .sq_repeat = _KvBytes_Repeat,
    .sq_item = bytesItem,
    .sq_contains = bytesContains,
};

KvMappingSuite bytesAsMapping = {
    .mp_length = bytesLength,
    .mp_subscript = bytesSubscript,
};

// b"..." % args: the formatting itself lives with the other bytes formatting code.
KvNumberSuite bytesAsNumber = {.nb_remainder = _KvBytes_RemainderSlot};

// No release function is set, because the exported memory is part of the object and needs no
// cleanup of its own.
KvBufferSuite bytesAsBuffer = {
    .bf_getbuffer = bytesGetBuffer,
};

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// Sets the type and size only; the cached hash and the terminator are left to the caller, as
// _KvBytes_AllocRaw shows.
void _KvBytes_InitHeader(KvObject *op, Kv_ssize_t size) noexcept {
    KvObject_InitVar(reinterpret_cast<KvVarSizeObject *>(op), &KvBytes_Type, size);
}

// Returns a new, unshared object whose data is uninitialised apart from the terminator; the caller
// must fill it before anyone else reads it.
KvObject *_KvBytes_AllocRaw(size_t size) noexcept {
    // A negative length cast to size_t turns into a huge value, so this check rejects it too.
    if (size > static_cast<size_t>(kMaxBytesSize)) return tooLarge();
    KvBytesObject *op = static_cast<KvBytesObject *>(KvObject_Malloc(static_cast<size_t>(kHeaderSize) + size));
    if (!op) return KvErr_NoMemory();
    _KvBytes_InitHeader(reinterpret_cast<KvObject *>(op), static_cast<Kv_ssize_t>(size));
    op->ob_cachedhash = -1;
    op->ob_sval[size] = '\0';
    return reinterpret_cast<KvObject *>(op);
}

// The result may be a shared object for sizes 0 and 1, so it must not be written to.
KvObject *_KvBytes_CopyFromData(const void *data, Kv_ssize_t size) noexcept {
    if (size == 0) return emptyObject();
    if (size == 1) return singleObject(*static_cast<const unsigned char *>(data));
    KvObject *op = _KvBytes_AllocRaw(static_cast<size_t>(size));
    if (!op) return nullptr;
    std::memcpy(asBytes(op)->ob_sval, data, static_cast<size_t>(size));
    return op;
}

KvObject *KvBytes_FromStringAndSize(const char *str, Kv_ssize_t size) noexcept {
    if (size < 0) {
        KvErr_SetString(KvExc_SystemError, "Negative size passed to KvBytes_FromStringAndSize");
        return nullptr;
    }
    if (str) return _KvBytes_CopyFromData(str, size);
    if (size == 0) return emptyObject();
    // With no source the caller fills the bytes in. Size 1 therefore gets its own storage here and
    // not the shared one-byte object.
    return _KvBytes_AllocRaw(static_cast<size_t>(size));
}

KvObject *KvBytes_FromString(const char *str) noexcept {
    if (!str) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return _KvBytes_CopyFromData(str, static_cast<Kv_ssize_t>(std::strlen(str)));
}

int _KvByteString_TextArg(const char *func, const char *what, KvObject *v, const char **out) noexcept {
    // An absent argument counts as success and leaves *out alone, so the caller must have
    // initialised it.
    if (!v) return 1;
    if (!KvUnicode_Check(v)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", func, what, "str",
                     v == Kv_None ? "None" : KV_TYPE(v)->tp_name);
        return 0;
    }
    *out = _KvUnicode_AsUTF8NoNUL(v);
    return *out != nullptr;
}

KvObject *KvBytes_FromObject(KvObject *x) noexcept {
    if (!x) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (KvBytes_CheckExact(x)) return Kv_NEWREF(x);
    // The buffer is preferred to iteration: it copies the memory in bulk, where iterating would
    // convert item by item.
    if (KV_TYPE(x)->tp_as_buf && KV_TYPE(x)->tp_as_buf->bf_getbuffer) return fromBuffer(x);
    // A str is iterable but yields strings, not integers, so it is sent straight to the error
    // below.
    if (!KvUnicode_Check(x)) {
        KvObject *it = KvObject_GetIter(x);
        if (it) return fromIterator(it, x);
        // Only "not iterable" is replaced by the clearer message; other exceptions raised while
        // making the iterator are kept.
        if (!KvErr_ExceptionMatches(KvExc_TypeError)) return nullptr;
        KvErr_Clear();
    }
    KvErr_Format(KvExc_TypeError, "cannot convert '%.200s' object to bytes", KV_TYPE(x)->tp_name);
    return nullptr;
}

Kv_ssize_t KvBytes_Size(KvObject *op) noexcept {
    if (!op || !KvBytes_Check(op)) {
        expectedBytes(op);
        return -1;
    }
    return KV_SIZE(op);
}

char *KvBytes_AsString(KvObject *op) noexcept {
    if (!op || !KvBytes_Check(op)) {
        expectedBytes(op);
        return nullptr;
    }
    // Points into the object itself, so it is usable only while the caller keeps the object alive.
    return asBytes(op)->ob_sval;
}

int KvBytes_AsStringAndSize(KvObject *obj, char **s, Kv_ssize_t *len) noexcept {
    if (!s) {
        KvErr_BadInternalCall();
        return -1;
    }
    if (!obj || !KvBytes_Check(obj)) {
        expectedBytes(obj);
        return -1;
    }
    *s = asBytes(obj)->ob_sval;
    if (len) {
        *len = KV_SIZE(obj);
    } else if (std::strlen(*s) != static_cast<size_t>(KV_SIZE(obj))) {
        KvErr_SetString(KvExc_ValueError, "embedded null byte");
        return -1;
    }
    return 0;
}

KvObject *_KvBytes_ConcatBuffers(KvObject *a, KvObject *b) noexcept {
    KvBufferView va, vb;
    // Released by whether the request succeeded, never by what a refused request left in the view.
    bool haveA = false, haveB = false;
    KvObject *result = nullptr;
    // The second view is requested only if the first succeeded, and the flags record which ones
    // need releasing. The original exception is replaced by one naming both types.
    if (!(haveA = KvObject_GetBuffer(a, &va, KvBUF_SIMPLE) == 0) ||
        !(haveB = KvObject_GetBuffer(b, &vb, KvBUF_SIMPLE) == 0)) {
        KvErr_Format(KvExc_TypeError, "can't concat %.100s to %.100s", KV_TYPE(b)->tp_name, KV_TYPE(a)->tp_name);
    } else if (va.byte_len == 0 && KvBytes_CheckExact(b)) {
        result = Kv_NEWREF(b);
    } else if (vb.byte_len == 0 && KvBytes_CheckExact(a)) {
        result = Kv_NEWREF(a);
    } else if (va.byte_len > INT64_MAX - vb.byte_len) {
        KvErr_NoMemory();
    } else if (va.byte_len + vb.byte_len == 0) {
        // Reached when both sides are empty but neither is exactly bytes, such as two empty
        // bytearrays.
        result = emptyObject();
    } else {
        result = _KvBytes_AllocRaw(static_cast<size_t>(va.byte_len + vb.byte_len));
        if (result) {
            std::memcpy(asBytes(result)->ob_sval, va.data, static_cast<size_t>(va.byte_len));
            std::memcpy(asBytes(result)->ob_sval + va.byte_len, vb.data, static_cast<size_t>(vb.byte_len));
        }
    }
    if (haveA) KvBuffer_Release(&va);
    if (haveB) KvBuffer_Release(&vb);
    return result;
}

// Replaces *pv with the joined object and uses up the old reference. Any failure leaves *pv null
// with an exception set, and a null *pv on entry is a no-op, so several calls can be chained and
// checked once at the end.
void KvBytes_Concat(KvObject **pv, KvObject *w) noexcept {
    if (!*pv) return;
    if (!w) {
        Kv_CLEAR(*pv);
        return;
    }
    // With no other holder, the left side can be extended where it stands instead of copying both
    // parts. The resize tests the reference count again, so a view that holds *pv itself leads to
    // a copy.
    if (KV_REFCNT(*pv) == 1 && KvBytes_CheckExact(*pv)) {
        KvBufferView wb;
        if (KvObject_GetBuffer(w, &wb, KvBUF_SIMPLE) != 0) {
            KvErr_Format(KvExc_TypeError, "can't concat %.100s to %.100s", KV_TYPE(w)->tp_name, KV_TYPE(*pv)->tp_name);
            Kv_CLEAR(*pv);
            return;
        }
        Kv_ssize_t oldsize = KV_SIZE(*pv);
        if (oldsize > INT64_MAX - wb.byte_len) {
            KvErr_NoMemory();
        } else if (_KvBytes_Resize(pv, oldsize + wb.byte_len) == 0) {
            std::memcpy(asBytes(*pv)->ob_sval + oldsize, wb.data, static_cast<size_t>(wb.byte_len));
            KvBuffer_Release(&wb);
            return;
        }
        KvBuffer_Release(&wb);
        Kv_CLEAR(*pv);
        return;
    }
    KvObject *v = _KvBytes_ConcatBuffers(*pv, w);
    // A failed concatenation stores null here, the same outcome as on the in-place path.
    Kv_SETREF(*pv, v);
}

void KvBytes_ConcatAndDel(KvObject **pv, KvObject *w) noexcept {
    KvBytes_Concat(pv, w);
    // Released whether or not the concatenation worked; null is accepted, so a failed call can be
    // passed directly as w.
    Kv_XDECREF(w);
}

// Gives *pv a new length and, on failure, leaves it pointing at the old, unchanged object. Callers
// must reread *pv on success, since the object may have moved.
int _KvBytes_ResizeKeepOnError(KvObject **pv, Kv_ssize_t newsize) noexcept {
    KvObject *v = *pv;
    if (!v || !KvBytes_Check(v) || newsize < 0) {
        KvErr_BadInternalCall();
        return -1;
    }
    Kv_ssize_t oldsize = KV_SIZE(v);
    if (oldsize == newsize) return 0;
    // An empty object may be the static one, which can't be reallocated; there is nothing to copy
    // either.
    if (oldsize == 0) {
        KvObject *nv = _KvBytes_AllocRaw(static_cast<size_t>(newsize));
        if (!nv) return -1;
        *pv = nv;
        Kv_DECREF(v);
        return 0;
    }
    if (newsize == 0) {
        *pv = emptyObject();
        Kv_DECREF(v);
        return 0;
    }
    // In-place change is allowed only if nobody else can see it: another holder would watch the
    // contents change, and a cached hash would no longer match them. A subclass instance is copied
    // into plain bytes.
    if (KV_REFCNT(v) == 1 && asBytes(v)->ob_cachedhash == -1 && KvBytes_CheckExact(v)) {
        return reallocUnique(pv, newsize);
    }
    KvObject *nv = _KvBytes_AllocRaw(static_cast<size_t>(newsize));
    if (!nv) return -1;
    // Copies the part both sizes share: growing 5 to 8 copies 5 bytes and leaves 3 for the caller
    // to fill.
    std::memcpy(asBytes(nv)->ob_sval, asBytes(v)->ob_sval,
                static_cast<size_t>(oldsize < newsize ? oldsize : newsize));
    *pv = nv;
    Kv_DECREF(v);
    return 0;
}

int _KvBytes_Resize(KvObject **pv, Kv_ssize_t newsize) noexcept {
    if (_KvBytes_ResizeKeepOnError(pv, newsize) == 0) return 0;
    // Drops the old object on failure, so callers have nothing left to release.
    Kv_CLEAR(*pv);
    return -1;
}

// Fills dest with src over and over by copying what is already there, so the filled part can
// double at each step. With len_dest above 0, len_src must be at least 1, or the loop would make
// no progress.
void _KvBytes_RepeatBuffer(char *dest, Kv_ssize_t len_dest, const char *src, Kv_ssize_t len_src) noexcept {
    if (len_dest == 0) return;
    if (len_src == 1) {
        std::memset(dest, src[0], static_cast<size_t>(len_dest));
        return;
    }
    // src may be dest itself, with the first unit already in place; memcpy must not be given
    // identical ranges.
    if (src != dest) std::memcpy(dest, src, static_cast<size_t>(len_src < len_dest ? len_src : len_dest));
    Kv_ssize_t copied = len_src < len_dest ? len_src : len_dest;
    while (copied < len_dest) {
        // A source of 3 and a target of 10 fill 3, then 6, then 10 bytes. The chunk never exceeds
        // copied, so source and destination don't overlap.
        Kv_ssize_t chunk = copied < len_dest - copied ? copied : len_dest - copied;
        std::memcpy(dest + copied, dest, static_cast<size_t>(chunk));
        copied += chunk;
    }
}

KvObject *_KvBytes_Repeat(KvObject *a, Kv_ssize_t n) noexcept {
    if (n < 0) n = 0;
    Kv_ssize_t size = KV_SIZE(a);
    // Dividing tests for overflow without performing the multiplication that could overflow.
    if (n > 0 && size > INT64_MAX / n) {
        KvErr_SetString(KvExc_OverflowError, "repeated bytes are too long");
        return nullptr;
    }
    Kv_ssize_t total = size * n;
    // Holds for n equal to 1 and for an empty a; a subclass instance goes on to get a plain bytes
    // result.
    if (total == size && KvBytes_CheckExact(a)) return Kv_NEWREF(a);
    if (total == 0) return emptyObject();
    KvObject *r = _KvBytes_AllocRaw(static_cast<size_t>(total));
    if (!r) {
        // A total between the object limit and INT64_MAX makes the allocation raise OverflowError;
        // it is turned into MemoryError here.
        if (!KvErr_ExceptionMatches(KvExc_MemoryError)) {
            KvErr_Clear();
            KvErr_NoMemory();
        }
        return nullptr;
    }
    _KvBytes_RepeatBuffer(asBytes(r)->ob_sval, total, asBytes(a)->ob_sval, size);
    return r;
}

KvObject *_KvBytes_ReprBuffer(const char *data, Kv_ssize_t length, int smartquotes, const char *type_name) noexcept {
    // Starts at 3 for the b prefix and two quotes. The first pass measures the text exactly, so
    // the string can be allocated once.
    Kv_ssize_t newsize = 3;
    Kv_ssize_t squotes = 0, dquotes = 0;
    for (Kv_ssize_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        Kv_ssize_t incr = 1;
        switch (c) {
            case '\'': squotes++; break;
            case '"': dquotes++; break;
            case '\\': case '\t': case '\n': case '\r': incr = 2; break;
            default:
                // Other bytes outside printable ASCII take four characters, as in \x7f.
                if (c < ' ' || c >= 0x7f) incr = 4;
        }
        if (newsize > INT64_MAX - incr) {
            KvErr_Format(KvExc_OverflowError, "%s object is too large to make repr", type_name);
            return nullptr;
        }
        newsize += incr;
    }
    char quote = '\'';
    // Double quotes are chosen only when they avoid escaping altogether. The bytes a, newline and
    // ' measure 3+1+2+1 = 7, which is the length of b"a\n'".
    if (smartquotes && squotes && !dquotes) {
        quote = '"';
    } else if (squotes) {
        if (newsize > INT64_MAX - squotes) {
            KvErr_Format(KvExc_OverflowError, "%s object is too large to make repr", type_name);
            return nullptr;
        }
        // Each single quote was counted as one character and needs one more for its backslash.
        newsize += squotes;
    }
    // A maximum character of 127 gives one byte per character, which lets the text be written
    // through a char pointer.
    KvObject *v = KvUnicode_New(newsize, 127);
    if (!v) return nullptr;
    char *p = static_cast<char *>(KvUnicode_DATA(v));
    *p++ = 'b';
    *p++ = quote;
    for (Kv_ssize_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        // These branches must match the first pass case by case, because the string has room for
        // exactly newsize characters.
        if (c == quote || c == '\\') {
            *p++ = '\\';
            *p++ = static_cast<char>(c);
        } else if (c == '\t') {
            *p++ = '\\';
            *p++ = 't';
        } else if (c == '\n') {
            *p++ = '\\';
            *p++ = 'n';
        } else if (c == '\r') {
            *p++ = '\\';
            *p++ = 'r';
        } else if (c < ' ' || c >= 0x7f) {
            *p++ = '\\';
            *p++ = 'x';
            *p++ = Kv_hexdigits[(c & 0xf0) >> 4];
            *p++ = Kv_hexdigits[c & 0xf];
        } else {
            *p++ = static_cast<char>(c);
        }
    }
    *p++ = quote;
    return v;
}

KvObject *KvBytes_Repr(KvObject *op, int smartquotes) noexcept {
    if (!op || !KvBytes_Check(op)) {  // any other object has no byte array where this reads one
        KvErr_BadInternalCall();
        return nullptr;
    }
    return _KvBytes_ReprBuffer(asBytes(op)->ob_sval, KV_SIZE(op), smartquotes, "bytes");
}

KvObject *KvBytes_Join(KvObject *sep, KvObject *iterable) noexcept {
    if (!sep) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (!KvBytes_Check(sep)) {
        KvErr_Format(KvExc_TypeError, "sep: expected bytes, got %T", sep);
        return nullptr;
    }
    // Only the separator is checked here; the iterable and its items are left to the join itself.
    return _KvBytes_JoinIterable(sep, iterable);
}

}  // extern "C"

extern "C" {
// The basic size already counts the terminator, so an instance of n items has room for n + 1
// bytes, which asInstanceOf relies on when it copies. Subclasses that inherit tp_alloc also start
// with an uncomputed hash.
KvTypeObject KvBytes_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "bytes",
    .tp_basicsize = kv::kHeaderSize,
    .tp_itemsize = 1,
    .tp_repr = kv::bytesRepr,
    .tp_as_num = &kv::bytesAsNumber,
    .tp_as_seq = &kv::bytesAsSequence,
    .tp_as_map = &kv::bytesAsMapping,
    .tp_hash = kv::bytesHash,
    .tp_str = kv::bytesStr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_as_buf = &kv::bytesAsBuffer,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | _Kv_TPFLAGS_MATCH_SELF | Kv_TPFLAGS_BYTES_SUBCLASS,
    .tp_doc = "bytes(iterable_of_ints) -> bytes\nbytes(string, encoding[, errors]) -> bytes\n"
              "bytes(bytes_or_buffer) -> immutable copy of bytes_or_buffer\n"
              "bytes(int) -> bytes object of size given by the parameter initialized with null bytes\n"
              "bytes() -> empty bytes object\n\nConstruct an immutable array of bytes from:\n"
              "  - an iterable yielding integers in range(256)\n"
              "  - a text string encoded using the specified encoding\n"
              "  - any object implementing the buffer API.\n  - an integer",
    .tp_richcompare = kv::bytesRichCompare,
    .tp_iter = kv::bytesIter,
    .tp_methods = _KvBytes_Methods,
    .tp_alloc = kv::bytesAlloc,
    .tp_new = kv::bytesNew,
    .tp_free = KvObject_Free,
    .tp_version_tag = 10,
    .tp_vectorcall = kv::bytesVectorcall,
    .tp_virtual_iter = kv::bytesVirtualIter,
};
}  // extern "C"

extern "C" {
// Takes part in garbage collection because the sequence may be a subclass instance whose
// attributes lead back to the iterator.
KvTypeObject KvBytesIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "bytes_iterator",
    .tp_basicsize = sizeof(kv::BytesIter),
    .tp_dealloc = kv::iterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::iterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::iterNext,
    .tp_methods = kv::iterMethods,
};
}  // extern "C"

extern "C" int _KvBytes_WarnIfEnabled(const char *message) KV_NOEXCEPT {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (!interp || interp->config.bytes_warning <= 0) return 0;
    // A negative result means the warning became an exception, and callers must then return an
    // error themselves.
    return KvErr_WarnEx(KvExc_BytesWarning, message, 1);
}
