// Modules/_bufferprobe/ndarray.cpp: the ndarray exporter of the buffer-protocol probe. An
// array either owns its memory as a stack of base records (the newest is active) or re-exports
// the buffer of another object. Its buffer slot answers every request with the view or with
// the refusal the protocol asks for, so that consumers can be tested against it; its items
// are packed and unpacked through the `struct` module.
// Invariant of an owned record: every item the view addresses lies inside the data block; the
// construction checks this with overflow-checked arithmetic before anything is addressed.

#include "bufferprobe.h"

#include <cstring>

#include "structmember.h"

namespace bufprobe {

StructObjects structObjects = {nullptr, nullptr, nullptr, nullptr};

namespace {

inline NdArrayObject *nd(KvObject *op) noexcept { return reinterpret_cast<NdArrayObject *>(op); }

bool isListOrTuple(KvObject *o) noexcept { return KvList_Check(o) || KvTuple_Check(o); }

/// A strong reference dropped at scope exit unless released.
struct Owned {
    KvObject *p;
    ~Owned() { Kv_XDECREF(p); }
    // Hands the reference to the caller and clears p, so the destructor drops nothing.
    // ndarraySubscript ends this way, while its early returns let the destructor free the
    // half-sliced array.
    KvObject *release() noexcept {
        KvObject *r = p;
        p = nullptr;
        return r;
    }
};

/// The value count of a Struct object: how many values one item packs to. The Struct object
/// keeps it right after the item size.
struct StructHeader {
    // Laid over a Struct object to read one field; nothing is allocated as this type. The members
    // must follow the object's real layout up to valueCount, or another word would be taken for
    // the count.
    KvObject ob_base;
    Kv_ssize_t size;
    Kv_ssize_t valueCount;
};
Kv_ssize_t structValueCount(KvObject *s) noexcept { return reinterpret_cast<StructHeader *>(s)->valueCount; }

KvObject *newStruct(const char *format) noexcept {
    KvObject *text = KvUnicode_FromString(format);
    if (!text) return nullptr;
    KvObject *s = KvObject_CallFunctionObjArgs(structObjects.structClass, text, nullptr);
    Kv_DECREF(text);
    return s;
}

int overflow(const char *what) noexcept {
    KvErr_Format(KvExc_ValueError, "ndarray: %s overflows", what);
    return -1;
}

/// a * b into out; false when it does not fit.
bool mulFits(Kv_ssize_t a, Kv_ssize_t b, Kv_ssize_t *out) noexcept { return !__builtin_mul_overflow(a, b, out); }
// Takes a and b by value, so out may point at a variable that also supplied an operand, as when
// verifyStructure adds to imin or imax in place.
bool addFits(Kv_ssize_t a, Kv_ssize_t b, Kv_ssize_t *out) noexcept { return !__builtin_add_overflow(a, b, out); }

// True means the ValueError is set and the caller must return at once. head is null from
// ndarrayNew until ndarrayInit or a push succeeds.
bool uninitialised(NdArrayObject *self) noexcept {
    if (self->head) return false;
    KvErr_SetString(KvExc_ValueError, "ndarray is not initialised");
    return true;
}

// ---- records ----------------------------------------------------------------------------------

void freeRecord(NdBase *base) noexcept {
    // Each pointer may be null, so this also cleans up a record that pushRecord has only partly
    // built from zeroed memory. view.data is not freed, as it points into the block that
    // base->data owns.
    KvMem_Free(base->data);
    KvMem_Free(base->view.format);
    KvMem_Free(base->view.shape);
    KvMem_Free(base->view.strides);
    KvMem_Free(base->view.suboffsets);
    KvMem_Free(base);
}

// Works at any place in the stack. Of three records, removing the middle one joins its neighbours,
// while removing the newest makes the second the head with a null prev. The head moves before the
// record is freed, so self never points at freed memory.
void unlinkRecord(NdArrayObject *self, NdBase *base) noexcept {
    if (base->prev) base->prev->next = base->next;
    if (base->next) base->next->prev = base->prev;
    if (self->head == base) self->head = base->next;
    freeRecord(base);
}

// Only sets bits and never clears them. A caller that has changed the view, such as ndarrayItem or
// ndarraySubscript, must first clear the four layout bits, or a row taken out of an array would
// keep the array's old answers.
void deriveViewFlags(NdBase *base) noexcept {
    const KvBufferView *v = &base->view;
    if (v->ndim == 0) base->flags |= ND_SCALAR;
    if (v->suboffsets) base->flags |= ND_ZOR;
    if (KvBuffer_IsContiguous(v, 'C')) base->flags |= ND_CONTIG_C;
    if (KvBuffer_IsContiguous(v, 'F')) base->flags |= ND_FORTRAN;
}

/// Row-major (or, with fortran, column-major) strides of a shape. False when a stride does not
/// fit; it is then left wrapped, which matters only to a layout that addresses nothing.
bool stridesFromShape(int ndim, const Kv_ssize_t *shape, Kv_ssize_t itemsize, bool fortran,
                      Kv_ssize_t *strides) noexcept {
    if (ndim <= 0) return true;
    bool fits = true;
    // Each stride is its neighbour's times the extent that neighbour steps over. Shape (2, 3, 4)
    // with an itemsize of 2 gives 2, 4, 12 with fortran and 24, 8, 2 without. The results are
    // joined with &=, which has no short circuit, so each slot is written even after a product has
    // failed to fit.
    if (fortran) {
        strides[0] = itemsize;
        for (int i = 1; i < ndim; i++) fits &= mulFits(strides[i - 1], shape[i - 1], &strides[i]);
    } else {
        strides[ndim - 1] = itemsize;
        for (int i = ndim - 2; i >= 0; i--) fits &= mulFits(strides[i + 1], shape[i + 1], &strides[i]);
    }
    return fits;
}

bool hasEmptyDimension(const Kv_ssize_t *shape, int ndim) noexcept {
    for (int i = 0; i < ndim; i++)
        if (shape[i] == 0) return true;
    return false;
}

/// The byte length of a layout: the item size times every extent, 0 as soon as one extent is 0
/// however large the others are. False when it does not fit.
bool layoutLength(const Kv_ssize_t *shape, int ndim, Kv_ssize_t itemsize, Kv_ssize_t *out) noexcept {
    if (hasEmptyDimension(shape, ndim)) {
        *out = 0;
        return true;
    }
    Kv_ssize_t len = itemsize;
    for (int i = 0; i < ndim; i++)
        if (!mulFits(len, shape[i], &len)) return false;
    *out = len;
    return true;
}

/// The elements of a shape or strides sequence as a new array; null with the error set.
Kv_ssize_t *sequenceToArray(KvObject *seq, int ndim, bool isShape) noexcept {
    // The result belongs to the caller, who frees it with KvMem_Free. seq must be a tuple of at
    // least ndim entries, as KvTuple_GET_ITEM does not check its index; pushRecord passes
    // snapshots whose length it has compared.
    auto *out = static_cast<Kv_ssize_t *>(KvMem_Malloc(sizeof(Kv_ssize_t) * (ndim > 0 ? ndim : 1)));
    if (!out) {
        KvErr_NoMemory();
        return nullptr;
    }
    const char *kind = isShape ? "shape" : "strides";
    for (int i = 0; i < ndim; i++) {
        KvObject *item = KvTuple_GET_ITEM(seq, i);
        if (!KvLong_Check(item)) {
            KvErr_Format(KvExc_ValueError, "elements of %s must be integers", kind);
            KvMem_Free(out);
            return nullptr;
        }
        Kv_ssize_t v = KvLong_AsSsize_t(item);
        if (v == -1 && KvErr_Occurred()) {
            KvMem_Free(out);
            return nullptr;
        }
        if (isShape && v < 0) {
            KvErr_SetString(KvExc_ValueError, "elements of shape must be integers >= 0");
            KvMem_Free(out);
            return nullptr;
        }
        out[i] = v;
    }
    return out;
}

/// Whether the items of a layout stay within a block of m bytes. Every sum is overflow-checked,
/// so that a huge extent cannot wrap into a small range that passes.
int verifyStructure(Kv_ssize_t m, Kv_ssize_t itemsize, Kv_ssize_t offset, const Kv_ssize_t *shape,
                    const Kv_ssize_t *strides, int ndim) noexcept {
    auto invalid = [] {
        KvErr_SetString(KvExc_ValueError, "invalid combination of buffer, shape and strides");
        return -1;
    };
    if (ndim == 0) return (offset >= 0 && offset <= m - itemsize) ? 0 : invalid();
    for (int n = 0; n < ndim; n++) {
        // itemsize must not be 0 here, which pushRecord has ruled out. Since the offset is a
        // multiple of itemsize as well, each item of the layout lands on one packed item and never
        // straddles two.
        if (strides[n] % itemsize != 0) {
            KvErr_SetString(KvExc_ValueError, "strides must be a multiple of itemsize");
            return -1;
        }
    }
    // Without items nothing is read through the layout, so its bounds do not matter. The strides
    // have still had to pass the test above.
    for (int n = 0; n < ndim; n++)
        if (shape[n] == 0) return 0;
    // Negative strides extend the reach downwards into imin, positive ones upwards into imax. For
    // a block of 24 bytes, itemsize 2, shape (3, 4), strides (-8, 2) and offset 16, imin is 2 * -8
    // = -16 and imax is 3 * 2 = 6, so low is 0 and high is 16 + 6 + 2 = 24, which just fits.
    Kv_ssize_t imin = 0, imax = 0;
    for (int n = 0; n < ndim; n++) {
        Kv_ssize_t x;
        if (!mulFits(shape[n] - 1, strides[n], &x)) return invalid();
        if (!addFits(strides[n] <= 0 ? imin : imax, x, strides[n] <= 0 ? &imin : &imax)) return invalid();
    }
    Kv_ssize_t low, high;
    if (!addFits(imin, offset, &low) || !addFits(imax, offset, &high) || !addFits(high, itemsize, &high))
        return invalid();
    return (low >= 0 && high <= m) ? 0 : invalid();
}

/// Gives an owned record the indirect layout: a pointer per first-dimension entry in front of
/// the data, followed through suboffsets[0].
int toSuboffsetLayout(NdBase *base) noexcept {
    // Needs a layout of at least one dimension that verifyStructure has accepted. A failure can
    // leave the record half converted, fit only for freeRecord; pushRecord does just that, as the
    // record is not linked yet.
    KvBufferView *v = &base->view;
    Kv_ssize_t addsize, newLen;
    // Eight bytes are reserved per first-dimension entry for its pointer. Shape (2, 3) of one-byte
    // items gives addsize 16 and turns a 6-byte block into one of 22, with the items starting at
    // byte 16.
    if (!mulFits(v->shape[0], 8, &addsize) || !addFits(base->len, addsize, &newLen)) return overflow("data size");
    char *block = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(newLen > 0 ? newLen : 1)));
    if (!block) {
        KvErr_NoMemory();
        return -1;
    }
    // The items move up by addsize unchanged, so offset and the inner strides still hold relative
    // to that point. The old block can be freed only after the copy, and v->data must follow to
    // the new one.
    std::memcpy(block + addsize, base->data, static_cast<size_t>(base->len));
    KvMem_Free(base->data);
    base->data = block;
    base->len = newLen;
    v->data = block;

    // imin leads from the item at offset down to the lowest address in use. The inner dimensions'
    // part of it is given back through suboffset0, as a row pointer names the row's lowest byte
    // while item 0 of a reversed dimension is its highest. Shape (2, 3) of one-byte items, strides
    // (3, -1), offset 2: imin is -2, suboffset0 is 2 and start is 16 + 2 - 2 = 16.
    Kv_ssize_t imin = 0, suboffset0 = 0;
    for (int n = 0; n < v->ndim; n++) {
        if (v->shape[n] == 0) break;
        if (v->strides[n] <= 0) {
            Kv_ssize_t x = (v->shape[n] - 1) * v->strides[n];  // bounded by the verified layout
            imin += x;
            if (n >= 1) suboffset0 -= x;
        }
    }
    Kv_ssize_t start = addsize + base->offset + imin;
    Kv_ssize_t step = v->strides[0] < 0 ? -v->strides[0] : v->strides[0];
    // The pointers are stored in ascending address order whatever the sign of the first stride;
    // the direction is put back further down by the sign of the table's stride. With start 16 and
    // a step of 3 they lead to bytes 16 and 19.
    for (Kv_ssize_t n = 0; n < v->shape[0]; n++) {
        char *p = block + start + n * step;
        std::memcpy(block + n * 8, &p, sizeof p);
    }
    auto *sub = static_cast<Kv_ssize_t *>(KvMem_Malloc(sizeof(Kv_ssize_t) * v->ndim));
    if (!sub) {
        KvErr_NoMemory();
        return -1;
    }
    // Only the first dimension is followed through a pointer; -1 marks the others as plain
    // stepping. For the (2, 3) example with strides (3, 1) and offset 0, item (1, 2) is reached by
    // reading the pointer at byte 8, which leads to 19, then adding 0 and 2: byte 21, the last
    // one.
    sub[0] = suboffset0;
    for (int n = 1; n < v->ndim; n++) sub[n] = -1;
    v->suboffsets = sub;
    // From now on the first stride walks the pointer table, not the items. For a reversed first
    // dimension it is -8 and data starts at the last pointer, so index 0 still names the row that
    // it named before.
    if (v->strides[0] >= 0) {
        v->strides[0] = 8;
    } else {
        v->strides[0] = -8;
        if (v->shape[0] > 0) v->data = static_cast<char *>(v->data) + (v->shape[0] - 1) * 8;
    }
    // An indirect layout counts as contiguous in no order, and the buffer slot compares these bits
    // with KvBuffer_IsContiguous. The offset becomes 0 because data now points into the pointer
    // table.
    base->flags &= ~(ND_CONTIG_C | ND_FORTRAN);
    base->offset = 0;
    return 0;
}

}  // namespace

// ---- packing and unpacking -----------------------------------------------------------------------

namespace {

/// The values one item gives pack_into: the item itself for a one-value format, else the
/// elements of a list or tuple of the format's value count. Appends them to args at slot 2.
KvObject *packArguments(KvObject *target, Kv_ssize_t offset, KvObject *item, Kv_ssize_t m) noexcept {
    // A bare value is accepted only for a format of one value. A one-element list works there as
    // well, so 5 and [5] both fit "B", while "hh" needs a list or tuple of exactly two. Anything
    // else, such as a str, falls through to the error.
    bool scalar = KvBytes_Check(item) || KvLong_Check(item) || KvFloat_Check(item) || KvComplex_Check(item);
    Kv_ssize_t count;
    if (scalar && m == 1) {
        count = 1;
    } else if (isListOrTuple(item) && KvSequence_Size(item) == m) {
        count = m;
    } else {
        if (!KvErr_Occurred())
            KvErr_SetString(KvExc_ValueError, "mismatch between initializer element and format string");
        return nullptr;
    }
    KvObject *args = KvTuple_New(count + 2);
    if (!args) return nullptr;
    KvTuple_SET_ITEM(args, 0, Kv_NewRef(target));
    KvObject *off = KvLong_FromSsize_t(offset);
    if (!off) {
        Kv_DECREF(args);
        return nullptr;
    }
    KvTuple_SET_ITEM(args, 1, off);
    // scalar tells a bare value from a list of length one, which also has count 1 but must be
    // opened. The tuple takes over the references stored in it, so dropping args releases the
    // values added so far.
    if (count == 1 && scalar) {
        KvTuple_SET_ITEM(args, 2, Kv_NewRef(item));
    } else {
        for (Kv_ssize_t i = 0; i < count; i++) {
            KvObject *v = KvSequence_GetItem(item, i);
            if (!v) {
                Kv_DECREF(args);
                return nullptr;
            }
            KvTuple_SET_ITEM(args, i + 2, v);
        }
    }
    return args;
}

/// Packs every item through Struct(format).pack_into into target, item i at i * itemsize.
int packItems(KvObject *target, KvObject *items, KvObject *format, Kv_ssize_t itemsize) noexcept {
    KvObject *s = KvObject_CallFunctionObjArgs(structObjects.structClass, format, nullptr);
    if (!s) return -1;
    Kv_ssize_t m = structValueCount(s);
    KvObject *packInto = KvObject_GetAttrString(s, "pack_into");
    Kv_DECREF(s);
    if (!packInto) return -1;
    Kv_ssize_t n = KvTuple_GET_SIZE(items);
    int status = 0;
    for (Kv_ssize_t i = 0; i < n && status == 0; i++) {
        KvObject *args = packArguments(target, i * itemsize, KvTuple_GET_ITEM(items, i), m);
        if (!args) {
            status = -1;
            break;
        }
        KvObject *r = KvObject_CallObject(packInto, args);
        Kv_DECREF(args);
        if (!r) status = -1;
        Kv_XDECREF(r);
    }
    Kv_DECREF(packInto);
    return status;
}

/// A memoryview over memory that must not outlive this call: released before it is dropped,
/// so that anything still holding it cannot reach the memory afterwards.
void dropTemporaryView(KvObject *mv) noexcept {
    KvObject *pending = KvErr_GetRaisedException();  // kept for the caller
    KvObject *r = KvObject_CallMethod(mv, "release", nullptr);
    if (r)
        Kv_DECREF(r);
    else
        KvErr_Clear();
    Kv_DECREF(mv);
    if (pending) KvErr_SetRaisedException(pending);
}

/// Packs one value into the item at ptr. The value is packed into a copy of the item first:
/// a failing pack_into leaves its target zeroed, and a refused assignment must not change the
/// array.
int packSingle(char *ptr, KvObject *value, const char *format, Kv_ssize_t itemsize) noexcept {
    KvObject *s = newStruct(format ? format : "B");
    if (!s) return -1;
    Kv_ssize_t m = structValueCount(s);
    char *scratch = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(itemsize > 0 ? itemsize : 1)));
    if (!scratch) {
        Kv_DECREF(s);
        KvErr_NoMemory();
        return -1;
    }
    std::memcpy(scratch, ptr, static_cast<size_t>(itemsize));
    // The view spans just itemsize bytes, so a format that needs more is refused by pack_into
    // instead of writing past the scratch memory.
    KvObject *target = KvMemoryView_FromMemory(scratch, itemsize, KvBUF_WRITE);
    KvObject *r = nullptr;
    if (target) {
        KvObject *args = packArguments(target, 0, value, m);
        if (args) {
            KvObject *packInto = KvObject_GetAttrString(s, "pack_into");
            if (packInto) r = KvObject_CallObject(packInto, args);
            Kv_XDECREF(packInto);
            Kv_DECREF(args);
        }
        dropTemporaryView(target);
    }
    Kv_DECREF(s);
    if (r) std::memcpy(ptr, scratch, static_cast<size_t>(itemsize));
    KvMem_Free(scratch);
    if (!r) return -1;
    Kv_DECREF(r);
    return 0;
}


}  // namespace

KvObject *unpackSingle(const char *ptr, const char *format, Kv_ssize_t itemsize) noexcept {
    // Both are replaced together: without a format only the first byte of the item is read, even
    // if itemsize is larger, because "B" unpacks exactly one byte.
    if (!format) {
        format = "B";
        itemsize = 1;
    }
    KvObject *unpackFrom = KvObject_GetAttrString(structObjects.module, "unpack_from");
    if (!unpackFrom) return nullptr;
    KvObject *mv = KvMemoryView_FromMemory(const_cast<char *>(ptr), itemsize, KvBUF_READ);
    if (!mv) {
        Kv_DECREF(unpackFrom);
        return nullptr;
    }
    KvObject *r = KvObject_CallFunction(unpackFrom, "sO", format, mv);
    Kv_DECREF(unpackFrom);
    dropTemporaryView(mv);
    // A format of one value gives that value, so "B" over a byte of 7 returns 7 and not (7,),
    // while "hh" returns its tuple of two. The inner reference is taken before the tuple is
    // dropped, or the value could go with it.
    if (r && KvTuple_Check(r) && KvTuple_GET_SIZE(r) == 1) {
        KvObject *only = Kv_NewRef(KvTuple_GET_ITEM(r, 0));
        Kv_DECREF(r);
        return only;
    }
    return r;
}

// ---- construction ------------------------------------------------------------------------------

namespace {

/// A tuple with the elements of a list or tuple, so that Kavrel code run later cannot change
/// its length under us. New reference, or null with the error set.
KvObject *snapshot(KvObject *seq) noexcept { return KvSequence_Tuple(seq); }

struct Snapshots {
    // Filled one by one in pushRecord; the destructor drops whatever is set on each way out, so
    // the error returns there need no cleanup for them. Locals such as shape and itemSeq only
    // borrow from here.
    KvObject *shape = nullptr, *strides = nullptr, *items = nullptr;
    ~Snapshots() {
        Kv_XDECREF(shape);
        Kv_XDECREF(strides);
        Kv_XDECREF(items);
    }
};

/// Builds a record from items and links it on top of the stack. 0, or -1 with nothing pushed.
int pushRecord(NdArrayObject *self, KvObject *items, KvObject *shapeArg, KvObject *stridesArg, Kv_ssize_t offset,
               KvObject *format, int flags) noexcept {
    Snapshots snap;
    if (!isListOrTuple(shapeArg)) {
        KvErr_SetString(KvExc_TypeError, "shape must be a list or a tuple");
        return -1;
    }
    if (!(snap.shape = snapshot(shapeArg))) return -1;
    KvObject *shape = snap.shape;
    Kv_ssize_t ndimSize = KvTuple_GET_SIZE(shape);
    if (ndimSize > kMaxNdim) {
        KvErr_Format(KvExc_ValueError, "ndim must not exceed %d", kMaxNdim);
        return -1;
    }
    int ndim = static_cast<int>(ndimSize);
    KvObject *strides = nullptr;
    if (stridesArg) {
        if (!isListOrTuple(stridesArg)) {
            KvErr_SetString(KvExc_TypeError, "strides must be a list or a tuple");
            return -1;
        }
        if (!(snap.strides = snapshot(stridesArg))) return -1;
        // An empty strides sequence counts as none given, so the strides are derived from the
        // shape. ND_FORTRAN only selects how they are derived, hence the conflict with explicit
        // ones.
        if (KvTuple_GET_SIZE(snap.strides) != 0) {
            strides = snap.strides;
            if (flags & ND_FORTRAN) {
                KvErr_SetString(KvExc_TypeError, "ND_FORTRAN cannot be used together with strides");
                return -1;
            }
            if (KvTuple_GET_SIZE(strides) != ndim) {
                KvErr_SetString(KvExc_ValueError, "len(shape) != len(strides)");
                return -1;
            }
        }
    }
    KvObject *size = KvObject_CallFunctionObjArgs(structObjects.calcsize, format, nullptr);
    if (!size) return -1;
    Kv_ssize_t itemsize = KvLong_AsSsize_t(size);
    Kv_DECREF(size);
    if (itemsize == -1 && KvErr_Occurred()) return -1;
    // The offset and stride tests divide by itemsize, so 0 is refused before them.
    if (itemsize == 0) {
        KvErr_SetString(KvExc_ValueError, "itemsize must not be zero");
        return -1;
    }
    if (ndim == 0) {
        // Without dimensions, items is itself the single item, even if it is a tuple for a
        // multi-value format. Wrapping it lets packItems treat both cases alike.
        snap.items = KvTuple_Pack(1, items);
    } else {
        if (!isListOrTuple(items)) {
            KvErr_SetString(KvExc_TypeError, "items must be a list or a tuple");
            return -1;
        }
        snap.items = snapshot(items);
    }
    if (!snap.items) return -1;
    KvObject *itemSeq = snap.items;
    Kv_ssize_t nitems = KvTuple_GET_SIZE(itemSeq);
    if (nitems == 0) {
        KvErr_SetString(KvExc_ValueError, "initializer list or tuple must not be empty");
        return -1;
    }
    if (offset % itemsize != 0) {
        KvErr_SetString(KvExc_ValueError, "offset must be a multiple of itemsize");
        return -1;
    }
    Kv_ssize_t blockSize;
    // The block holds exactly the given items, whether or not the shape reaches them all. Three
    // items of 4 bytes give 12, so offset may be 0, 4 or 8. As there is at least one item,
    // blockSize - itemsize is not negative.
    if (!mulFits(nitems, itemsize, &blockSize)) return overflow("data size");
    if (offset < 0 || offset > blockSize - itemsize) {
        KvErr_SetString(KvExc_ValueError, "offset out of bounds");
        return -1;
    }

    auto *base = static_cast<NdBase *>(KvMem_Malloc(sizeof(NdBase)));
    if (!base) {
        KvErr_NoMemory();
        return -1;
    }
    // Zeroed first, so that freeRecord finds null in each pointer not yet set and fail can be used
    // from any later step.
    std::memset(base, 0, sizeof *base);
    base->data = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(blockSize)));
    if (!base->data) {
        KvMem_Free(base);
        KvErr_NoMemory();
        return -1;
    }
    std::memset(base->data, 0, static_cast<size_t>(blockSize));
    auto fail = [base] {
        freeRecord(base);
        return -1;
    };
    base->len = blockSize;
    base->offset = offset;
    base->flags = flags;
    // For packing, the view describes the block as writable plain bytes: one dimension, itemsize
    // 1, no format or shape, and readonly still 0. That way the offsets given to pack_into count
    // bytes. The real layout is written only after the temporary memoryview has been dropped.
    KvBufferView *v = &base->view;
    v->data = base->data;
    v->byte_len = blockSize;
    v->itemsize = 1;
    v->ndim = 1;
    v->private_slot = base;

    KvObject *target = KvMemoryView_FromBuffer(v);
    if (!target) return fail();
    int packed = packItems(target, itemSeq, format, itemsize);
    dropTemporaryView(target);
    if (packed < 0) return fail();

    v->itemsize = itemsize;
    v->readonly = (flags & ND_WRITABLE) ? 0 : 1;
    KvObject *ascii = KvUnicode_AsASCIIString(format);
    if (!ascii) return fail();
    Kv_ssize_t flen = KvBytes_GET_SIZE(ascii);
    v->format = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(flen) + 1));
    if (!v->format) {
        Kv_DECREF(ascii);
        KvErr_NoMemory();
        return fail();
    }
    std::memcpy(v->format, KvBytes_AS_STRING(ascii), static_cast<size_t>(flen) + 1);
    Kv_DECREF(ascii);

    v->ndim = ndim;
    if (ndim == 0) {
        if (flags & ND_ZOR) {
            KvErr_SetString(KvExc_TypeError, "ndim = 0 cannot be used in conjunction with ND_ZOR");
            return fail();
        }
        base->flags |= ND_SCALAR | ND_CONTIG_C | ND_FORTRAN;
        v->data = base->data + offset;
        v->byte_len = itemsize;
    } else {
        v->shape = sequenceToArray(shape, ndim, true);
        if (!v->shape) return fail();
        if (strides) {
            v->strides = sequenceToArray(strides, ndim, false);
            if (!v->strides) return fail();
        } else {
            v->strides = static_cast<Kv_ssize_t *>(KvMem_Malloc(sizeof(Kv_ssize_t) * ndim));
            if (!v->strides) {
                KvErr_NoMemory();
                return fail();
            }
            if (!stridesFromShape(ndim, v->shape, itemsize, (flags & ND_FORTRAN) != 0, v->strides)) {
                // A stride beyond the size range spans more items than any block holds, so
                // the layout is refused as the bounds test would; with an empty dimension
                // it addresses nothing and is valid, but the stride cannot be represented.
                if (hasEmptyDimension(v->shape, ndim)) {
                    overflow("shape product");
                } else {
                    KvErr_SetString(KvExc_ValueError, "invalid combination of buffer, shape and strides");
                }
                return fail();
            }
        }
        // This must pass before data is moved, the length is computed or the pointer table is
        // built, as those steps rely on items inside the block. With 6 one-byte items, shape (2,
        // 3) passes at offset 0 and fails at offset 1, where the last item would end at byte 7.
        if (verifyStructure(blockSize, itemsize, offset, v->shape, v->strides, ndim) < 0) return fail();
        v->data = base->data + offset;
        Kv_ssize_t len;
        if (!layoutLength(v->shape, ndim, itemsize, &len)) {  // zero strides can repeat items past any size
            overflow("shape product");
            return fail();
        }
        v->byte_len = len;
        // The answers rest on byte_len, shape and strides, so all three have to be final here. One
        // dimension of adjacent items sets both bits.
        if (KvBuffer_IsContiguous(v, 'C')) base->flags |= ND_CONTIG_C;
        if (KvBuffer_IsContiguous(v, 'F')) base->flags |= ND_FORTRAN;
        if ((flags & ND_ZOR) && toSuboffsetLayout(base) < 0) return fail();
    }
    // Linked only when complete, so a failure leaves the stack as it was. The older records stay
    // below the new head, where pop finds them again and where their views go on using them.
    base->next = self->head;
    if (self->head) self->head->prev = base;
    self->head = base;
    base->prev = nullptr;
    return 0;
}

/// Makes self a consumer of obj's buffer, requested with flags.
int initFromExporter(NdArrayObject *self, KvObject *obj, int requestFlags) noexcept {
    NdBase *base = &self->staticBase;
    // The exporter writes straight into the embedded record's view. head is set only after
    // success, so an array whose request failed still counts as uninitialised and its deallocation
    // releases nothing.
    if (KvObject_GetBuffer(obj, &base->view, requestFlags) < 0) {
        base->view.obj = nullptr;  // a failing exporter may leave anything there
        return -1;
    }
    self->head = base;
    base->next = base->prev = nullptr;
    base->len = base->offset = -1;
    base->data = nullptr;
    base->exports = 0;
    base->flags = base->view.readonly ? 0 : ND_WRITABLE;
    deriveViewFlags(base);
    return 0;
}

/// A new array that consumes self's buffer (full read-only request). Null with the error set.
NdArrayObject *newConsumerOf(KvObject *self) noexcept {
    auto *r = reinterpret_cast<NdArrayObject *>(_KvObject_New(&ndarrayType));
    if (!r) return nullptr;
    // The object is made without ndarrayNew, so the fields that ndarrayDealloc reads are set
    // before anything can fail. staticBase needs no clearing: initFromExporter fills it, and with
    // a null head it is not looked at.
    r->flags = 0;
    r->head = nullptr;
    r->addedSuboffsets = nullptr;
    if (initFromExporter(r, self, KvBUF_FULL_RO) < 0) {
        Kv_DECREF(r);
        return nullptr;
    }
    return r;
}

KvObject *ndarrayNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    auto *self = reinterpret_cast<NdArrayObject *>(_KvObject_New(type));
    if (!self) return nullptr;
    self->flags = 0;
    self->head = nullptr;
    self->addedSuboffsets = nullptr;
    std::memset(&self->staticBase, 0, sizeof self->staticBase);
    return reinterpret_cast<KvObject *>(self);
}

// Marks an omitted getbuf. 0 cannot do so, because KvBUF_SIMPLE is a request that a caller may
// pass.
constexpr int kGetbufNotGiven = 0x10000;

int ndarrayInit(KvObject *op, KvObject *args, KvObject *kwds) noexcept {
    NdArrayObject *self = nd(op);
    static const char *const kwlist[] = {"obj", "shape", "strides", "offset", "format", "flags", "getbuf", nullptr};
    KvObject *obj = nullptr, *shape = nullptr, *strides = nullptr;
    KvObject *format = structObjects.defaultFormat;
    Kv_ssize_t offset = 0;
    int flags = 0, getbuf = kGetbufNotGiven;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "O|OOnOii", kwlist, &obj, &shape, &strides, &offset, &format,
                                     &flags, &getbuf))
        return -1;
    // A second initialisation would orphan the records or the view the array already holds.
    if (self->head) {
        KvErr_SetString(KvExc_TypeError, "ndarray is already initialised");
        return -1;
    }
    // An exporter without a shape makes this array a consumer of its buffer. With a shape, the
    // same object is taken as initial data, so a bytes object can be the single item of an array
    // with shape () and format "3s".
    if (KvObject_CheckBuffer(obj) && !shape) {
        if (strides || offset != 0 || format != structObjects.defaultFormat || (flags & ~ND_REDIRECT)) {
            KvErr_SetString(KvExc_TypeError,
                            "construction from exporter object only takes 'obj', 'getbuf' and 'flags' arguments");
            return -1;
        }
        if (initFromExporter(self, obj, getbuf == kGetbufNotGiven ? KvBUF_FULL_RO : getbuf) < 0) return -1;
        self->head->flags |= flags;
        return 0;
    }
    if (getbuf != kGetbufNotGiven) {
        KvErr_SetString(KvExc_TypeError, "getbuf argument only valid for construction from exporter object");
        return -1;
    }
    if (!shape) {
        KvErr_SetString(KvExc_TypeError, "shape is a required argument when constructing from list, tuple or scalar");
        return -1;
    }
    // ND_VAREXPORT concerns the whole array, so it is kept on the object and removed from what the
    // record gets.
    if (flags & ND_VAREXPORT) {
        self->flags |= ND_VAREXPORT;
        flags &= ~ND_VAREXPORT;
    }
    return pushRecord(self, obj, shape, strides, offset, format, flags);
}

void ndarrayDealloc(KvObject *op) noexcept {
    NdArrayObject *self = nd(op);
    if (self->head) {
        // Each view handed out by an owned record holds a reference to the array, so none is left
        // when this runs and all records can be freed.
        if (isConsumer(self)) {
            KvBufferView *v = &self->staticBase.view;
            Kv_ssize_t *shape = v->shape, *strides = v->strides, *suboffsets = v->suboffsets;
            // Released first: the exporter's release slot may still look at the view.
            KvBuffer_Release(v);
            // Only private arrays are freed; others belong to the exporter, and after indexing
            // they may even point into the middle of its arrays. The pointers were saved above
            // because the release may reset the view.
            if (self->staticBase.flags & ND_PRIVATE_ARRAYS) {
                KvMem_Free(shape);
                KvMem_Free(strides);
                KvMem_Free(suboffsets);
            }
        } else {
            while (self->head) unlinkRecord(self, self->head);
        }
    }
    KvMem_Free(self->addedSuboffsets);
    KvObject_Free(op);
}

}  // namespace

// ---- buffer export -----------------------------------------------------------------------------

namespace {

int refuse(const char *msg) noexcept {
    KvErr_SetString(KvExc_BufferError, msg);
    return -1;
}

// Starts from a copy of the record's view, removes what the consumer did not ask for, and refuses
// when the rest cannot describe the items correctly. The record itself changes only in its export
// count, at the very end.
int ndarrayGetBuffer(KvObject *op, KvBufferView *view, int flags) noexcept {
    NdArrayObject *self = nd(op);
    if (!self->head) return refuse("ndarray is not initialised");
    NdBase *base = self->head;
    const KvBufferView *own = &base->view;
    int baseFlags = base->flags;
    // True only if all given bits are present, which matters because requests are composite:
    // KvBUF_STRIDES includes the KvBUF_ND bit, so a request with KvBUF_ND alone does not count as
    // one for strides.
    auto has = [flags](int bits) { return (flags & bits) == bits; };

    // A redirecting consumer passes the request on, so the resulting view names the original
    // exporter and this array counts no export.
    if (own->obj && (baseFlags & ND_REDIRECT)) return KvObject_GetBuffer(own->obj, view, flags);

    *view = *own;
    // A refusal has to leave obj null, so the copied value is cleared before the first test and
    // the new reference is stored only on success.
    view->obj = nullptr;
    if (!view->format) view->format = const_cast<char *>("B");
    if (own->ndim != 0 && ((has(KvBUF_ND) && !own->shape) || (has(KvBUF_STRIDES) && !own->strides)))
        return refuse("re-exporter does not provide format, shape or strides");
    if (baseFlags & ND_GETBUF_FAIL) {
        KvErr_SetString(KvExc_BufferError, "ND_GETBUF_FAIL: forced test exception");
        // Leaves an obj that is neither null nor a real object, so a consumer that touches obj
        // after a failed request is exposed. It must never be dereferenced.
        if (baseFlags & ND_GETBUF_UNDEFINED) view->obj = reinterpret_cast<KvObject *>(static_cast<uintptr_t>(1));
        return -1;
    }
    if (has(KvBUF_WRITABLE) && own->readonly) return refuse("ndarray is not writable");
    if (!has(KvBUF_FORMAT)) view->format = nullptr;
    if (has(KvBUF_C_CONTIGUOUS) && !(baseFlags & kRowMajorMask)) return refuse("ndarray is not C-contiguous");
    if (has(KvBUF_F_CONTIGUOUS) && !(baseFlags & kColumnMajorMask)) return refuse("ndarray is not Fortran contiguous");
    if (has(KvBUF_ANY_CONTIGUOUS) && !(baseFlags & kAnyContiguousMask)) return refuse("ndarray is not contiguous");
    if (!has(KvBUF_INDIRECT) && (baseFlags & ND_ZOR))
        return refuse("ndarray cannot be represented without suboffsets");
    // Without strides a consumer has to assume row-major order, so any other layout is refused
    // rather than misread.
    if (!has(KvBUF_STRIDES)) {
        if (!(baseFlags & kRowMajorMask)) return refuse("ndarray is not C-contiguous");
        view->strides = nullptr;
    }
    // Without a shape the view is one run of bytes, which a format would contradict. So a request
    // for KvBUF_FORMAT without KvBUF_ND fails.
    if (!has(KvBUF_ND)) {
        if (view->format) return refuse("ndarray: cannot cast to unsigned bytes if the format flag is present");
        view->ndim = 1;
        view->shape = nullptr;
    }
    // Cross-check of the record flags against the core's reading of the view just built. Row-major
    // is compared each time, column-major only when format and shape are both present; a view with
    // neither is a bare byte run and must be column-major as well.
    bool rowMajor = (baseFlags & kRowMajorMask) != 0;
    bool columnMajor = (baseFlags & kColumnMajorMask) != 0;
    if (rowMajor != (KvBuffer_IsContiguous(view, 'C') != 0) ||
        (view->format && view->shape && columnMajor != (KvBuffer_IsContiguous(view, 'F') != 0)) ||
        (!view->format && !view->shape && !KvBuffer_IsContiguous(view, 'F')))
        return refuse("ndarray: contiguity mismatch in getbuf()");
    view->obj = Kv_NewRef(op);
    // Counted on the record and not on the array, so that push, pop and the release slot know
    // which layout is in use. The view's private_slot, copied from the record, leads the release
    // back to it.
    base->exports++;
    return 0;
}

void ndarrayReleaseBuffer(KvObject *op, KvBufferView *view) noexcept {
    NdArrayObject *self = nd(op);
    // A consumer's view carries the private_slot of its exporter, not a record of this array, and
    // its embedded record is never freed separately, so there is nothing to count down.
    if (!self->head || isConsumer(self)) return;
    auto *base = static_cast<NdBase *>(view->private_slot);
    // A record that was covered by a push while it still had views goes away with the last of
    // them. If one view is held, a second record pushed and the view released, exports falls from
    // 1 to 0 and the old record is unlinked. The head is kept even without views.
    if (--base->exports == 0 && base != self->head) unlinkRecord(self, base);
}

KvBufferSuite ndarrayAsBuffer = {ndarrayGetBuffer, ndarrayReleaseBuffer};

}  // namespace

// ---- items ---------------------------------------------------------------------------------------

namespace {

/// The value of an index key; -1 with the error set (OverflowError for one beyond the size range).
Kv_ssize_t indexOf(KvObject *key) noexcept {
    // Uses the index protocol, so any object with an integer index works. A valid -1 looks like a
    // failure, hence callers also ask KvErr_Occurred.
    KvObject *i = KvNumber_Index(key);
    if (!i) return -1;
    Kv_ssize_t v = KvLong_AsSsize_t(i);
    Kv_DECREF(i);
    return v;
}

/// The address of item i of the first dimension; null with IndexError.
char *pointerFromIndex(const KvBufferView *v, Kv_ssize_t index) noexcept {
    Kv_ssize_t n;
    if (v->shape)
        n = v->shape[0];
    else
        n = v->itemsize > 0 ? v->byte_len / v->itemsize : 0;  // whole items only: never past the end
    if (index < 0) index += n;
    if (index < 0 || index >= n) {
        KvErr_SetString(KvExc_IndexError, "index out of bounds");
        return nullptr;
    }
    // A view without strides has its items side by side. For an indirect dimension this address
    // holds a pointer, which the next step follows before adding the suboffset.
    char *ptr = static_cast<char *>(v->data) + index * (v->strides ? v->strides[0] : v->itemsize);
    if (v->suboffsets && v->suboffsets[0] >= 0) ptr = *reinterpret_cast<char **>(ptr) + v->suboffsets[0];
    return ptr;
}

// One dimension gives an unpacked value; more give a new ndarray that consumes this one's buffer
// with the first dimension removed. From shape (2, 3) with strides (3, 1), index 1 gives data 3
// bytes further on, byte_len 6 / 2 = 3 and shape (3,).
KvObject *ndarrayItem(KvObject *op, Kv_ssize_t index) noexcept {
    NdArrayObject *self = nd(op);
    if (uninitialised(self)) return nullptr;
    const KvBufferView *v = &self->head->view;
    if (v->ndim == 0) {
        KvErr_SetString(KvExc_TypeError, "invalid indexing of scalar");
        return nullptr;
    }
    char *ptr = pointerFromIndex(v, index);
    if (!ptr) return nullptr;
    if (v->ndim == 1) return unpackSingle(ptr, v->format, v->itemsize);
    NdArrayObject *r = newConsumerOf(op);
    if (!r) return nullptr;
    NdBase *base = &r->staticBase;
    KvBufferView *rv = &base->view;
    if (rv->ndim != v->ndim || !rv->shape || !rv->strides) {
        // Only an exporter that ignores the request could answer with another layout.
        Kv_DECREF(r);
        KvErr_SetString(KvExc_BufferError, "ndarray: exporter returned an unexpected layout");
        return nullptr;
    }
    rv->data = ptr;
    // shape[0] is at least 1 here, since pointerFromIndex has accepted an index.
    rv->byte_len /= v->shape[0];
    rv->ndim--;
    // Only the pointers move on by one entry. The arrays remain the exporter's and are not
    // written, so no private copies are needed, and the reference in rv->obj keeps them alive.
    rv->shape++;
    rv->strides++;
    if (rv->suboffsets) rv->suboffsets++;
    base->flags &= ~(ND_SCALAR | ND_ZOR | ND_CONTIG_C | ND_FORTRAN);
    deriveViewFlags(base);
    return reinterpret_cast<KvObject *>(r);
}

/// Gives a consumer its own shape, strides and suboffsets arrays, so that slicing changes
/// nothing its exporter sees.
int makePrivateArrays(NdArrayObject *r) noexcept {
    KvBufferView *v = &r->staticBase.view;
    int n = v->ndim > 0 ? v->ndim : 1;
    size_t bytes = sizeof(Kv_ssize_t) * static_cast<size_t>(n);
    auto *shape = static_cast<Kv_ssize_t *>(KvMem_Malloc(bytes));
    auto *strides = static_cast<Kv_ssize_t *>(KvMem_Malloc(bytes));
    Kv_ssize_t *sub = v->suboffsets ? static_cast<Kv_ssize_t *>(KvMem_Malloc(bytes)) : nullptr;
    if (!shape || !strides || (v->suboffsets && !sub)) {
        KvMem_Free(shape);
        KvMem_Free(strides);
        KvMem_Free(sub);
        KvErr_NoMemory();
        return -1;
    }
    for (int i = 0; i < v->ndim; i++) {
        shape[i] = v->shape ? v->shape[i] : (v->itemsize ? v->byte_len / v->itemsize : 0);
        if (sub) sub[i] = v->suboffsets[i];
    }
    if (v->strides)
        std::memcpy(strides, v->strides, sizeof(Kv_ssize_t) * static_cast<size_t>(v->ndim));
    else
        stridesFromShape(v->ndim, shape, v->itemsize, false, strides);
    v->shape = shape;
    v->strides = strides;
    v->suboffsets = sub;
    r->staticBase.flags |= ND_PRIVATE_ARRAYS;
    return 0;
}

// Writes into the view's shape, strides and suboffsets, so it may be used only after
// makePrivateArrays. For 10 items at stride 2 the slice 8:2:-3 picks items 8 and 5: data moves by
// 16, the extent becomes 2 and the stride -6.
int sliceDimension(KvBufferView *v, KvObject *key, int dim) noexcept {
    Kv_ssize_t start, stop, step;
    if (KvSlice_Unpack(key, &start, &stop, &step) < 0) return -1;
    Kv_ssize_t length = KvSlice_AdjustIndices(v->shape[dim], &start, &stop, step);
    Kv_ssize_t move = v->strides[dim] * start;  // start lies within the verified extent
    // Behind an indirect dimension the shift must come after its pointer has been followed, so it
    // is added to the suboffset of the nearest earlier dimension that has one. With suboffsets (0,
    // -1), slicing the second dimension from item 1 at stride 1 makes them (1, -1) and leaves data
    // alone.
    if (!v->suboffsets || dim == 0) {
        v->data = static_cast<char *>(v->data) + move;
    } else {
        int n = dim - 1;
        while (n >= 0 && v->suboffsets[n] < 0) n--;
        if (n < 0)
            v->data = static_cast<char *>(v->data) + move;
        else
            v->suboffsets[n] += move;
    }
    v->shape[dim] = length;
    Kv_ssize_t stride;
    // A step too large to multiply leaves at most one item, whose stride never matters.
    if (mulFits(v->strides[dim], step, &stride)) v->strides[dim] = stride;
    return 0;
}

// An integer goes to ndarrayItem. A slice or a tuple of slices yields a new consumer of the same
// memory, with private arrays that sliceDimension adjusts, so writing through the result changes
// this array's items. Tuples that mix integers and slices are refused.
KvObject *ndarraySubscript(KvObject *op, KvObject *key) noexcept {
    NdArrayObject *self = nd(op);
    if (uninitialised(self)) return nullptr;
    const KvBufferView *v = &self->head->view;
    if (v->ndim == 0) {
        if (KvTuple_Check(key) && KvTuple_GET_SIZE(key) == 0) return unpackSingle(static_cast<char *>(v->data), v->format, v->itemsize);
        if (key == Kv_Ellipsis) return Kv_NewRef(op);
        KvErr_SetString(KvExc_TypeError, "invalid indexing of scalar");
        return nullptr;
    }
    if (KvIndex_Check(key)) {
        Kv_ssize_t index = indexOf(key);
        if (index == -1 && KvErr_Occurred()) return nullptr;
        return ndarrayItem(op, index);
    }
    NdArrayObject *r = newConsumerOf(op);
    if (!r) return nullptr;
    Owned result{reinterpret_cast<KvObject *>(r)};
    if (makePrivateArrays(r) < 0) return nullptr;
    NdBase *base = &r->staticBase;
    KvBufferView *rv = &base->view;
    auto badKey = [](KvObject *k) {
        KvErr_Format(KvExc_TypeError, "cannot index memory using \"%T\"", k);
        return nullptr;
    };
    if (KV_IS_TYPE(key, &KvSlice_Type)) {
        if (sliceDimension(rv, key, 0) < 0) return nullptr;
    } else if (KvTuple_Check(key)) {
        Kv_ssize_t n = KvTuple_GET_SIZE(key);
        // The private arrays hold ndim entries: more slices than that would write past them.
        if (n > rv->ndim) {
            KvErr_Format(KvExc_TypeError, "cannot slice %d-dimensional ndarray with %zd slices", rv->ndim, n);
            return nullptr;
        }
        for (Kv_ssize_t i = 0; i < n; i++) {
            KvObject *k = KvTuple_GET_ITEM(key, i);
            if (!KV_IS_TYPE(k, &KvSlice_Type)) return badKey(k);
            if (sliceDimension(rv, k, static_cast<int>(i)) < 0) return nullptr;
        }
    } else {
        return badKey(key);
    }
    // A slice never lengthens a dimension, so its length fits wherever the array's did.
    layoutLength(rv->shape, rv->ndim, rv->itemsize, &rv->byte_len);
    base->flags &= ~(ND_SCALAR | ND_ZOR | ND_CONTIG_C | ND_FORTRAN);
    deriveViewFlags(base);
    return result.release();
}

/// The extents and strides of a view, with the defaults of a view that has none.
struct Layout {
    int ndim;
    Kv_ssize_t shape[kMaxNdim];
    Kv_ssize_t strides[kMaxNdim];
};

int layoutOf(const KvBufferView *v, Layout *out) noexcept {
    if (v->ndim > kMaxNdim || v->ndim < 0) {
        KvErr_Format(KvExc_ValueError, "ndarray: views of more than %d dimensions are not supported", kMaxNdim);
        return -1;
    }
    out->ndim = v->ndim;
    for (int i = 0; i < v->ndim; i++)
        out->shape[i] = v->shape ? v->shape[i] : (v->itemsize ? v->byte_len / v->itemsize : 0);
    if (v->strides)
        for (int i = 0; i < v->ndim; i++) out->strides[i] = v->strides[i];
    else
        stridesFromShape(v->ndim, out->shape, v->itemsize, false, out->strides);
    return 0;
}

// Applied after a stride step: the address then holds a pointer if the dimension is indirect, else
// it is already the item or row.
inline char *follow(char *ptr, const KvBufferView *v, int dim) noexcept {
    if (v->suboffsets && v->suboffsets[dim] >= 0) return *reinterpret_cast<char **>(ptr) + v->suboffsets[dim];
    return ptr;
}

struct CopyWalk {
    const KvBufferView *d, *s;
    const Layout *dl, *sl;
    char *scratch;  // null when both last dimensions are contiguous
};

// Recurses through the outer dimensions and copies whole rows in the last. copyBuffer has made
// sure that both shapes agree, so one counter serves both sides, while each keeps its own strides.
void copyRows(const CopyWalk &w, int dim, char *dptr, char *sptr) noexcept {
    int last = w.dl->ndim - 1;
    Kv_ssize_t itemsize = w.d->itemsize;
    if (dim == last) {
        Kv_ssize_t count = w.dl->shape[last];
        if (!w.scratch) {
            // The two rows may overlap, as in assigning a[:-1] to a[1:], which memcpy does not
            // allow.
            std::memmove(dptr, sptr, static_cast<size_t>(count * itemsize));
            return;
        }
        // The whole source row is gathered before the first item is written, so reversing a row
        // onto itself works: 1, 2, 3 assigned from its own [::-1] becomes 3, 2, 1 and not 3, 2, 3.
        char *p = w.scratch;
        for (Kv_ssize_t i = 0; i < count; i++, p += itemsize, sptr += w.sl->strides[last])
            std::memcpy(p, follow(sptr, w.s, last), static_cast<size_t>(itemsize));
        p = w.scratch;
        for (Kv_ssize_t i = 0; i < count; i++, p += itemsize, dptr += w.dl->strides[last])
            std::memcpy(follow(dptr, w.d, last), p, static_cast<size_t>(itemsize));
        return;
    }
    for (Kv_ssize_t i = 0; i < w.dl->shape[dim]; i++) {
        copyRows(w, dim + 1, follow(dptr, w.d, dim), follow(sptr, w.s, dim));
        dptr += w.dl->strides[dim];
        sptr += w.sl->strides[dim];
    }
}

/// Copies the items of s into d, which must have the same structure.
int copyBuffer(const KvBufferView *d, const KvBufferView *s) noexcept {
    Layout dl, sl;
    if (layoutOf(d, &dl) < 0 || layoutOf(s, &sl) < 0) return -1;
    bool same = std::strcmp(d->format ? d->format : "B", s->format ? s->format : "B") == 0 &&
                d->itemsize == s->itemsize && d->ndim == s->ndim;
    // Extents after a shared empty dimension are not compared, because nothing is copied: (0, 3)
    // and (0, 5) match.
    for (int i = 0; same && i < d->ndim; i++) {
        if (dl.shape[i] != sl.shape[i]) same = false;
        if (dl.shape[i] == 0) break;
    }
    if (!same) {
        KvErr_SetString(KvExc_ValueError, "ndarray assignment: lvalue and rvalue have different structures");
        return -1;
    }
    if (d->ndim == 0) {
        std::memmove(d->data, s->data, static_cast<size_t>(d->itemsize));
        return 0;
    }
    for (int i = 0; i < d->ndim; i++)
        if (dl.shape[i] == 0) return 0;
    int last = d->ndim - 1;
    // True if neighbouring items of a row are adjacent in memory and reached without a pointer.
    // Both sides must qualify for a direct copy; otherwise rows go through scratch, which is sized
    // for one row.
    auto lastContiguous = [last](const KvBufferView *v, const Layout &l) {
        return (!v->suboffsets || v->suboffsets[last] < 0) && l.strides[last] == v->itemsize;
    };
    CopyWalk w{d, s, &dl, &sl, nullptr};
    if (!lastContiguous(d, dl) || !lastContiguous(s, sl)) {
        w.scratch = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(dl.shape[last] * d->itemsize)));
        if (!w.scratch) {
            KvErr_NoMemory();
            return -1;
        }
    }
    copyRows(w, 0, static_cast<char *>(d->data), static_cast<char *>(s->data));
    KvMem_Free(w.scratch);
    return 0;
}

// A scalar array, or an integer key on one dimension, packs value as a single item. Other keys
// need a value that exports a buffer of the same structure as the selected part, which copyBuffer
// checks.
int ndarrayAssign(KvObject *op, KvObject *key, KvObject *value) noexcept {
    NdArrayObject *self = nd(op);
    if (uninitialised(self)) return -1;
    const KvBufferView *v = &self->head->view;
    if (v->readonly) {
        KvErr_SetString(KvExc_TypeError, "ndarray is not writable");
        return -1;
    }
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "ndarray data cannot be deleted");
        return -1;
    }
    if (v->ndim == 0) {
        if (key == Kv_Ellipsis || (KvTuple_Check(key) && KvTuple_GET_SIZE(key) == 0))
            return packSingle(static_cast<char *>(v->data), value, v->format, v->itemsize);
        KvErr_SetString(KvExc_TypeError, "invalid indexing of scalar");
        return -1;
    }
    if (v->ndim == 1 && KvIndex_Check(key)) {
        Kv_ssize_t index = indexOf(key);
        if (index == -1 && KvErr_Occurred()) return -1;
        char *ptr = pointerFromIndex(v, index);
        if (!ptr) return -1;
        return packSingle(ptr, value, v->format, v->itemsize);
    }
    KvBufferView src;
    if (KvObject_GetBuffer(value, &src, KvBUF_FULL_RO) < 0) return -1;
    // For the keys that get this far a result is an ndarray on the same memory, so nd(dest) is
    // valid and copying into it changes this array. It was obtained through a read-only request;
    // the readonly test above is what permits the write.
    KvObject *dest = ndarraySubscript(op, key);
    if (!dest) {
        KvBuffer_Release(&src);
        return -1;
    }
    int status = copyBuffer(&nd(dest)->head->view, &src);
    Kv_DECREF(dest);
    KvBuffer_Release(&src);
    return status;
}

// ---- conversion ----------------------------------------------------------------------------------

struct ListWalk {
    KvObject *unpackFrom;
    KvObject *scratchView;
    char *scratch;
    Kv_ssize_t itemsize;
    const Kv_ssize_t *shape, *strides, *suboffsets;
};

KvObject *unpackScratch(const ListWalk &w, const char *ptr) noexcept {
    // Replacing the bytes under scratchView is enough to present the next item, so no memoryview
    // is needed per item.
    std::memcpy(w.scratch, ptr, static_cast<size_t>(w.itemsize));
    KvObject *r = KvObject_CallFunctionObjArgs(w.unpackFrom, w.scratchView, nullptr);
    if (r && KvTuple_Check(r) && KvTuple_GET_SIZE(r) == 1) {
        KvObject *only = Kv_NewRef(KvTuple_GET_ITEM(r, 0));
        Kv_DECREF(r);
        return only;
    }
    return r;
}

KvObject *listOf(const ListWalk &w, char *ptr, int ndim, int dim) noexcept {
    // All dimensions are used up, so ptr is an item. A scalar array arrives here at once and gives
    // a bare value, while shape (2, 0) gives [[], []] without unpacking anything.
    if (ndim == 0) return unpackScratch(w, ptr);
    Kv_ssize_t n = w.shape[dim];
    KvObject *list = KvList_New(n);
    if (!list) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) {
        char *p = ptr + i * w.strides[dim];
        if (w.suboffsets && w.suboffsets[dim] >= 0) p = *reinterpret_cast<char **>(p) + w.suboffsets[dim];
        KvObject *item = listOf(w, p, ndim - 1, dim + 1);
        if (!item) {
            Kv_DECREF(list);
            return nullptr;
        }
        KvList_SET_ITEM(list, i, item);
    }
    return list;
}

KvObject *ndarrayToList(KvObject *op, KvObject *) noexcept {
    NdArrayObject *self = nd(op);
    if (uninitialised(self)) return nullptr;
    const KvBufferView *v = &self->head->view;
    if (!v->format) {
        KvErr_SetString(KvExc_ValueError, "ndarray: tolist() does not support format=NULL, use tobytes()");
        return nullptr;
    }
    Layout l;
    int ndim = v->ndim;
    if (ndim == 0) {
        l.ndim = 0;
    } else if (!v->shape) {
        ndim = 1;
        // One dimension of whole items; reading len items of a larger size would overrun.
        l.ndim = 1;
        l.shape[0] = v->itemsize ? v->byte_len / v->itemsize : 0;
        l.strides[0] = v->itemsize;
    } else if (layoutOf(v, &l) < 0) {
        return nullptr;
    }
    KvObject *s = newStruct(v->format);
    if (!s) return nullptr;
    KvObject *unpackFrom = KvObject_GetAttrString(s, "unpack_from");
    Kv_DECREF(s);
    if (!unpackFrom) return nullptr;
    char *scratch = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(v->itemsize > 0 ? v->itemsize : 1)));
    if (!scratch) {
        Kv_DECREF(unpackFrom);
        return KvErr_NoMemory();
    }
    KvObject *scratchView = KvMemoryView_FromMemory(scratch, v->itemsize, KvBUF_WRITE);
    KvObject *r = nullptr;
    if (scratchView) {
        ListWalk w{unpackFrom, scratchView, scratch, v->itemsize, l.shape, l.strides, v->shape ? v->suboffsets : nullptr};
        r = listOf(w, static_cast<char *>(v->data), ndim, 0);
        dropTemporaryView(scratchView);
    }
    KvMem_Free(scratch);
    Kv_DECREF(unpackFrom);
    return r;
}

KvObject *ndarrayToBytes(KvObject *op, KvObject *) noexcept {
    NdArrayObject *self = nd(op);
    if (uninitialised(self)) return nullptr;
    NdBase *base = self->head;
    const KvBufferView *v = &base->view;
    if (base->flags & kRowMajorMask) return KvBytes_FromStringAndSize(static_cast<char *>(v->data), v->byte_len);
    Layout l;
    if (layoutOf(v, &l) < 0) return nullptr;
    char *scratch = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(v->byte_len > 0 ? v->byte_len : 1)));
    if (!scratch) return KvErr_NoMemory();
    // dest only describes scratch: row-major strides, no suboffsets, and the format and itemsize
    // of v, so copyBuffer finds equal structures. It is never released, as it was not obtained
    // from an exporter. A 2 by 2 column-major array stored as 1, 3, 2, 4 comes out as 1, 2, 3, 4.
    KvBufferView dest = *v;
    Kv_ssize_t strides[kMaxNdim];
    stridesFromShape(l.ndim, l.shape, v->itemsize, false, strides);
    dest.data = scratch;
    dest.suboffsets = nullptr;
    dest.shape = l.shape;
    dest.strides = strides;
    KvObject *r = nullptr;
    if (copyBuffer(&dest, v) == 0) r = KvBytes_FromStringAndSize(scratch, v->byte_len);
    KvMem_Free(scratch);
    return r;
}

Kv_hash_t ndarrayHash(KvObject *op) noexcept {
    NdArrayObject *self = nd(op);
    if (uninitialised(self)) return -1;
    const KvBufferView *v = &self->head->view;
    if (!v->readonly) {
        KvErr_SetString(KvExc_ValueError, "cannot hash writable ndarray object");
        return -1;
    }
    // The exporter has to be hashable itself, but its hash serves only as a test. The result is
    // the hash of the items in row-major order, so two arrays with equal bytes hash alike whatever
    // their strides.
    if (v->obj && KvObject_Hash(v->obj) == -1) return -1;
    KvObject *bytes = ndarrayToBytes(op, nullptr);
    if (!bytes) return -1;
    Kv_hash_t h = KvObject_Hash(bytes);
    Kv_DECREF(bytes);
    return h;
}

}  // namespace

// ---- methods -------------------------------------------------------------------------------------

namespace {

int structureChange(Kv_ssize_t exports) noexcept {
    KvErr_Format(KvExc_BufferError, "cannot change structure: %zd exported buffer%s", exports,
                 exports == 1 ? "" : "s");
    return -1;
}

KvObject *ndarrayPush(KvObject *op, KvObject *args, KvObject *kwds) noexcept {
    NdArrayObject *self = nd(op);
    static const char *const kwlist[] = {"items", "shape", "strides", "offset", "format", "flags", nullptr};
    KvObject *items = nullptr, *shape = nullptr, *strides = nullptr;
    KvObject *format = structObjects.defaultFormat;
    Kv_ssize_t offset = 0;
    int flags = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "OO|OnOi", kwlist, &items, &shape, &strides, &offset, &format,
                                     &flags))
        return nullptr;
    if (flags & ND_VAREXPORT) {
        KvErr_SetString(KvExc_ValueError, "ND_VAREXPORT flag can only be used during object creation");
        return nullptr;
    }
    if (isConsumer(self)) {
        KvErr_SetString(KvExc_BufferError, "structure of re-exporting object is immutable");
        return nullptr;
    }
    // Views keep the layout fixed unless the array was created with ND_VAREXPORT; then the old
    // record stays in the stack below the new one for as long as it has views. An array without
    // any record may be pushed to, which makes it initialised.
    if (!(self->flags & ND_VAREXPORT) && self->head && self->head->exports > 0) {
        structureChange(self->head->exports);
        return nullptr;
    }
    if (pushRecord(self, items, shape, strides, offset, format, flags) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *ndarrayPop(KvObject *op, KvObject *) noexcept {
    NdArrayObject *self = nd(op);
    if (uninitialised(self)) return nullptr;
    if (isConsumer(self)) {
        KvErr_SetString(KvExc_BufferError, "structure of re-exporting object is immutable");
        return nullptr;
    }
    // Here ND_VAREXPORT does not help: popping frees the record's memory, and views may still
    // point into it.
    if (self->head->exports > 0) {
        structureChange(self->head->exports);
        return nullptr;
    }
    if (!self->head->next) {
        KvErr_SetString(KvExc_BufferError, "list only has a single base");
        return nullptr;
    }
    unlinkRecord(self, self->head);
    Kv_RETURN_NONE;
}

KvObject *ndarrayAddSuboffsets(KvObject *op, KvObject *) noexcept {
    NdArrayObject *self = nd(op);
    if (uninitialised(self)) return nullptr;
    NdBase *base = self->head;
    KvBufferView *v = &base->view;
    if (v->suboffsets) {
        KvErr_SetString(KvExc_TypeError, "cannot add suboffsets to ZOR-style array");
        return nullptr;
    }
    if (!v->strides) {
        KvErr_SetString(KvExc_TypeError, "cannot add suboffsets to array without strides");
        return nullptr;
    }
    auto *sub = static_cast<Kv_ssize_t *>(KvMem_Malloc(sizeof(Kv_ssize_t) * static_cast<size_t>(v->ndim > 0 ? v->ndim : 1)));
    if (!sub) return KvErr_NoMemory();
    // -1 means that no dimension is followed through a pointer, so items keep their addresses. The
    // mere presence of the array makes KvBuffer_IsContiguous answer no, which is why the
    // contiguity bits are cleared below.
    for (int i = 0; i < v->ndim; i++) sub[i] = -1;
    v->suboffsets = sub;
    // An owned record frees its arrays itself, a consumer with private arrays too; a consumer
    // that shares its exporter's arrays keeps this one aside.
    if (isConsumer(self) && !(base->flags & ND_PRIVATE_ARRAYS)) self->addedSuboffsets = sub;
    base->flags &= ~(ND_CONTIG_C | ND_FORTRAN);
    Kv_RETURN_NONE;
}

/// What a memoryview from memoryview_from_buffer refers to: a copy of the array's memory and
/// description of its own, freed once the memoryview and everything derived from it are gone.
/// Each call makes a new one, so that earlier memoryviews neither change nor dangle.
struct PrivateCopy {
    char *data;
    char format[kMaxNdim + 1];
    Kv_ssize_t shape[kMaxNdim];
    Kv_ssize_t strides[kMaxNdim];
    Kv_ssize_t suboffsets[kMaxNdim];
};

constexpr const char kCopyCapsule[] = "_bufferprobe.memoryview_copy";

void freePrivateCopy(KvObject *capsule) noexcept {
    auto *copy = static_cast<PrivateCopy *>(KvCapsule_GetPointer(capsule, kCopyCapsule));
    if (!copy) {
        KvErr_Clear();
        return;
    }
    KvMem_Free(copy->data);
    KvMem_Free(copy);
}

KvObject *ndarrayMemoryviewFromBuffer(KvObject *op, KvObject *) noexcept {
    NdArrayObject *self = nd(op);
    if (uninitialised(self)) return nullptr;
    const KvBufferView *v = &self->head->view;
    const NdBase *owner = self->head;
    if (isConsumer(self)) {
        KvObject *exporter = v->obj;
        // Only an owned record knows its whole data block, so a consumer must take its buffer
        // directly from an ndarray that owns its memory; a consumer of a consumer is refused.
        if (!exporter || !KV_IS_TYPE(exporter, &ndarrayType) || !nd(exporter)->head || isConsumer(nd(exporter))) {
            KvErr_SetString(KvExc_TypeError,
                            "memoryview_from_buffer(): ndarray must be original exporter or consumer from "
                            "ndarray/original exporter");
            return nullptr;
        }
        // The record the view came from, which is the exporter's head only until it pushes.
        owner = static_cast<const NdBase *>(v->private_slot);
    }
    if (v->format && std::strlen(v->format) > static_cast<size_t>(kMaxNdim)) {
        KvErr_Format(KvExc_TypeError, "memoryview_from_buffer: format is limited to %d characters", kMaxNdim);
        return nullptr;
    }
    if (v->ndim > kMaxNdim) {
        KvErr_Format(KvExc_TypeError, "memoryview_from_buffer: ndim is limited to %d", kMaxNdim);
        return nullptr;
    }
    auto *copy = static_cast<PrivateCopy *>(KvMem_Malloc(sizeof(PrivateCopy)));
    if (!copy) return KvErr_NoMemory();
    // The whole block is copied, not just byte_len bytes from data, because strides may reach to
    // either side of data.
    copy->data = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(owner->len > 0 ? owner->len : 1)));
    if (!copy->data) {
        KvMem_Free(copy);
        return KvErr_NoMemory();
    }
    std::memcpy(copy->data, owner->data, static_cast<size_t>(owner->len));
    // An indirect record keeps absolute pointers in front of its data: they must lead into
    // the copy, not back into the array's own block.
    if (owner->flags & ND_ZOR) {
        for (Kv_ssize_t n = 0; n < owner->view.shape[0]; n++) {
            char *p;
            std::memcpy(&p, copy->data + n * 8, sizeof p);
            // A pointer into the old block keeps its distance from the start: with the block at
            // 1000 and the copy at 5000, 1016 becomes 5016. One that leads elsewhere is left
            // alone.
            auto at = reinterpret_cast<uintptr_t>(p), start = reinterpret_cast<uintptr_t>(owner->data);
            if (at >= start && at - start < static_cast<uintptr_t>(owner->len)) p = copy->data + (at - start);
            std::memcpy(copy->data + n * 8, &p, sizeof p);
        }
    }
    KvBufferView info = *v;
    info.obj = nullptr;
    // Keeps the view's start at the same distance into the block, which covers an offset, a slice
    // or a reversed pointer table.
    info.data = copy->data + (static_cast<char *>(v->data) - owner->data);
    if (v->format) {
        std::strcpy(copy->format, v->format);
        info.format = copy->format;
    }
    for (int i = 0; i < v->ndim; i++) {
        if (v->shape) copy->shape[i] = v->shape[i];
        if (v->strides) copy->strides[i] = v->strides[i];
        if (v->suboffsets) copy->suboffsets[i] = v->suboffsets[i];
    }
    if (v->shape) info.shape = copy->shape;
    if (v->strides) info.strides = copy->strides;
    if (v->suboffsets) info.suboffsets = copy->suboffsets;
    // The capsule takes over copy once it exists, so a later failure drops only keeper, and
    // freePrivateCopy frees both blocks.
    KvObject *keeper = KvCapsule_New(copy, kCopyCapsule, freePrivateCopy);
    if (!keeper) {
        KvMem_Free(copy->data);
        KvMem_Free(copy);
        return nullptr;
    }
    KvObject *mv = KvMemoryView_FromBuffer(&info);
    if (!mv) {
        Kv_DECREF(keeper);
        return nullptr;
    }
    // The managed buffer drops its master's owner when the last view derived from it goes;
    // the memoryview itself still reports no exporter.
    reinterpret_cast<KvMemoryViewObj *>(mv)->mv_mbuf->mb_master.obj = keeper;
    return mv;
}

// ---- attributes ----------------------------------------------------------------------------------

KvObject *tupleOfArray(const Kv_ssize_t *array, int n) noexcept {
    if (!array) return KvTuple_New(0);
    KvObject *t = KvTuple_New(n);
    if (!t) return nullptr;
    for (int i = 0; i < n; i++) {
        KvObject *x = KvLong_FromSsize_t(array[i]);
        if (!x) {
            Kv_DECREF(t);
            return nullptr;
        }
        KvTuple_SET_ITEM(t, i, x);
    }
    return t;
}

const KvBufferView *viewOf(KvObject *op) noexcept {
    NdArrayObject *self = nd(op);
    if (uninitialised(self)) return nullptr;
    return &self->head->view;
}

KvObject *getFlags(KvObject *op, void *) noexcept {
    return uninitialised(nd(op)) ? nullptr : KvLong_FromLong(nd(op)->head->flags);
}
KvObject *getOffset(KvObject *op, void *) noexcept {
    // Gives -1 for a consumer and 0 for an indirect record, whatever offset was passed at
    // construction.
    return uninitialised(nd(op)) ? nullptr : KvLong_FromSsize_t(nd(op)->head->offset);
}
KvObject *getObj(KvObject *op, void *) noexcept {
    const KvBufferView *v = viewOf(op);
    if (!v) return nullptr;
    return Kv_NewRef(v->obj ? v->obj : Kv_None);
}
KvObject *getNbytes(KvObject *op, void *) noexcept {
    const KvBufferView *v = viewOf(op);
    return v ? KvLong_FromSsize_t(v->byte_len) : nullptr;
}
KvObject *getReadonly(KvObject *op, void *) noexcept {
    const KvBufferView *v = viewOf(op);
    return v ? KvBool_FromLong(v->readonly) : nullptr;
}
KvObject *getItemsize(KvObject *op, void *) noexcept {
    const KvBufferView *v = viewOf(op);
    return v ? KvLong_FromSsize_t(v->itemsize) : nullptr;
}
KvObject *getFormat(KvObject *op, void *) noexcept {
    const KvBufferView *v = viewOf(op);
    if (!v) return nullptr;
    return KvUnicode_FromString(v->format ? v->format : "");
}
KvObject *getNdim(KvObject *op, void *) noexcept {
    const KvBufferView *v = viewOf(op);
    return v ? KvLong_FromSsize_t(v->ndim) : nullptr;
}
KvObject *getShape(KvObject *op, void *) noexcept {
    const KvBufferView *v = viewOf(op);
    return v ? tupleOfArray(v->shape, v->ndim) : nullptr;
}
KvObject *getStrides(KvObject *op, void *) noexcept {
    const KvBufferView *v = viewOf(op);
    return v ? tupleOfArray(v->strides, v->ndim) : nullptr;
}
KvObject *getSuboffsets(KvObject *op, void *) noexcept {
    const KvBufferView *v = viewOf(op);
    return v ? tupleOfArray(v->suboffsets, v->ndim) : nullptr;
}

/// The core's contiguity answer, checked against what the record flags claim.
KvObject *contiguity(KvObject *op, char order, int mask) noexcept {
    const KvBufferView *v = viewOf(op);
    if (!v) return nullptr;
    int core = KvBuffer_IsContiguous(v, order);
    // The masked bits are reduced to true or false first, because core is 0 or 1 while the flag
    // bits have other values.
    if (core != ((nd(op)->head->flags & mask) != 0)) {
        KvErr_SetString(KvExc_RuntimeError, "results from KvBuffer_IsContiguous() and flags differ");
        return nullptr;
    }
    return KvBool_FromLong(core);
}
KvObject *getCContiguous(KvObject *op, void *) noexcept { return contiguity(op, 'C', kRowMajorMask); }
KvObject *getFContiguous(KvObject *op, void *) noexcept { return contiguity(op, 'F', kColumnMajorMask); }
KvObject *getContiguous(KvObject *op, void *) noexcept { return contiguity(op, 'A', kAnyContiguousMask); }

KvGetSetEntry ndarrayGetSet[] = {
    {"flags", getFlags, nullptr, nullptr, nullptr},
    {"offset", getOffset, nullptr, nullptr, nullptr},
    {"obj", getObj, nullptr, nullptr, nullptr},
    {"nbytes", getNbytes, nullptr, nullptr, nullptr},
    {"readonly", getReadonly, nullptr, nullptr, nullptr},
    {"itemsize", getItemsize, nullptr, nullptr, nullptr},
    {"format", getFormat, nullptr, nullptr, nullptr},
    {"ndim", getNdim, nullptr, nullptr, nullptr},
    {"shape", getShape, nullptr, nullptr, nullptr},
    {"strides", getStrides, nullptr, nullptr, nullptr},
    {"suboffsets", getSuboffsets, nullptr, nullptr, nullptr},
    {"c_contiguous", getCContiguous, nullptr, nullptr, nullptr},
    {"f_contiguous", getFContiguous, nullptr, nullptr, nullptr},
    {"contiguous", getContiguous, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry ndarrayMethods[] = {
    {"tolist", KV_CFUNC(ndarrayToList), METH_ZEROARGS, nullptr},
    {"tobytes", KV_CFUNC(ndarrayToBytes), METH_ZEROARGS, nullptr},
    {"push", KV_CFUNC(ndarrayPush), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"pop", KV_CFUNC(ndarrayPop), METH_ZEROARGS, nullptr},
    {"add_suboffsets", KV_CFUNC(ndarrayAddSuboffsets), METH_ZEROARGS, nullptr},
    {"memoryview_from_buffer", KV_CFUNC(ndarrayMemoryviewFromBuffer), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Besides indexing from C this allows iteration, which calls sq_item with 0, 1, 2 and so on until
// pointerFromIndex raises IndexError.
KvSequenceSuite ndarrayAsSequence = {
    .sq_item = ndarrayItem,
};

KvMappingSuite ndarrayAsMapping = {
    .mp_subscript = ndarraySubscript,
    .mp_ass_subscript = ndarrayAssign,
};

}  // namespace

KvTypeObject ndarrayType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "ndarray",
    .tp_basicsize = sizeof(NdArrayObject),
    .tp_dealloc = ndarrayDealloc,
    .tp_as_seq = &ndarrayAsSequence,
    .tp_as_map = &ndarrayAsMapping,
    .tp_hash = ndarrayHash,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_as_buf = &ndarrayAsBuffer,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_methods = ndarrayMethods,
    .tp_getset = ndarrayGetSet,
    .tp_init = ndarrayInit,
    .tp_new = ndarrayNew,
};

}  // namespace bufprobe
