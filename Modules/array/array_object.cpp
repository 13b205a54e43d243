// Modules/array/array_object.cpp: array.array storage and construction: creation, the one resize
// routine, the shared growth paths (insert, extend, bytes), buffer export, iteration,
// representation, comparison, and the type records. While a buffer view is exported the
// storage may not move, so every length change is refused then; writes in place are not.

#include <cstring>

#include "array_internal.h"

#include "internal/audit.h"
#include "internal/eval_services.h"
#include "internal/ref.h"
#include "internal/typeobject.h"

namespace kv::array {

// Gets the module through the type, then its state. Null means the lookup failed: arrayNew and
// arrayIter pass that on as their own failure, while arrayRichCompare clears the error and answers
// NotImplemented.
ArrayState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &arrayModuleDef);
    return module ? stateOfModule(module) : nullptr;
}

// Subclass instances count as arrays too, so a true result is what permits asArray on an object of
// unknown type.
bool isArray(ArrayState *st, KvObject *op) noexcept { return KV_TYPE(op) == st->array_type || KvType_IsSubtype(KV_TYPE(op), st->array_type); }

// Returns an array whose items are still uninitialised and which the collector does not track yet.
// The caller fills the items first and then calls KvObject_GC_Track, as slice and arrayNew do.
ArrayObject *newArray(KvTypeObject *type, Kv_ssize_t length, const ArrayDescr *descr) noexcept {
    if (length < 0) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    // Dividing the limit avoids the overflow that multiplying could cause: with 8-byte items, a
    // length above INT64_MAX / 8 is refused before length * itemsize is computed.
    if (length > INT64_MAX / descr->itemsize) {
        KvErr_NoMemory();
        return nullptr;
    }
    auto *a = asArray(_KvType_AllocNoTrack(type, 0));
    if (!a) return nullptr;
    // All fields are set before the allocation that can fail, because dropping the object on that
    // path runs arrayDealloc, which reads weakrefs and storage.
    a->descr = descr;
    a->capacity = length;
    a->ob_base.ob_size = length;
    a->weakrefs = nullptr;
    a->exports = 0;
    a->storage = nullptr;
    // A zero length leaves storage null, so code that touches storage must allow for an empty
    // array without a block.
    if (length > 0) {
        a->storage = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(length * descr->itemsize)));
        if (!a->storage) {
            a->capacity = 0;
            a->ob_base.ob_size = 0;
            Kv_DECREF(asObject(a));
            KvErr_NoMemory();
            return nullptr;
        }
    }
    return a;
}

int resizeRefused() noexcept {
    KvErr_SetString(KvExc_BufferError, "cannot resize an array that is exporting buffers");
    return -1;
}

// Sets the length in items; slots gained by growing hold no defined value until the caller writes
// them. On failure the length, capacity and storage are unchanged, but on success the block may
// have moved, so item pointers must be fetched again.
int resize(ArrayObject *a, Kv_ssize_t newLength) noexcept {
    // Asking for the current length passes even with exports and does not move the block: either
    // the capacity test accepts it, or there is no storage and the zero branch frees a null
    // pointer.
    if (a->exports > 0 && newLength != sizeOf(a)) return resizeRefused();
    // Growing within the capacity, or shrinking by fewer than 16 items, keeps the block.
    if (a->capacity >= newLength && sizeOf(a) < newLength + 16 && a->storage) {
        // With 20 items, a request for 5 stays here since 20 < 5 + 16. A request for 4 fails that
        // test and reallocates down to a capacity of 4 + 0 + 7 = 11.
        a->ob_base.ob_size = newLength;
        return 0;
    }
    // Reached with 16 or more items, or with no block at all; a shorter array set to zero length
    // keeps its block through the branch above.
    if (newLength == 0) {
        KvMem_Free(a->storage);
        a->storage = nullptr;
        a->ob_base.ob_size = 0;
        a->capacity = 0;
        return 0;
    }
    Kv_ssize_t itemsize = a->descr->itemsize;
    // Spare room is a sixteenth of the new length plus 3 or 7, chosen by the old length. Appending
    // one at a time from empty gives capacities 4, 8, 16, 25: for the last, 17 + (17 >> 4) + 7 =
    // 25.
    Kv_ssize_t extra = (newLength >> 4) + (sizeOf(a) < 8 ? 3 : 7);
    // Tests the addition before the product, so neither newLength + extra nor the byte count can
    // overflow below.
    if (newLength > INT64_MAX - extra || newLength + extra > INT64_MAX / itemsize) {
        KvErr_NoMemory();
        return -1;
    }
    Kv_ssize_t capacity = newLength + extra;
    // The result goes into a local first: if reallocation fails, a->storage still owns the old
    // block. A null storage makes this a plain allocation.
    auto *block = static_cast<char *>(KvMem_Realloc(a->storage, static_cast<size_t>(capacity * itemsize)));
    if (!block) {
        KvErr_NoMemory();
        return -1;
    }
    a->storage = block;
    a->ob_base.ob_size = newLength;
    a->capacity = capacity;
    return 0;
}

// Copies the items from low up to but not including high into a new array. The result has the base
// array type even when a is an instance of a subclass.
KvObject *slice(ArrayState *st, ArrayObject *a, Kv_ssize_t low, Kv_ssize_t high) noexcept {
    Kv_ssize_t n = sizeOf(a);
    // Bounds are clamped, and a negative one becomes 0 instead of counting from the end. Low is
    // settled first, so high can never end up below it: with 5 items, (2, 9) gives items 2 to 4
    // and (4, 1) gives an empty array.
    if (low < 0) low = 0;
    if (low > n) low = n;
    if (high < low) high = low;
    if (high > n) high = n;
    ArrayObject *r = newArray(st->array_type, high - low, a->descr);
    if (!r) return nullptr;
    // An empty result has null storage, which must not be passed to memcpy even for zero bytes.
    if (high > low) std::memcpy(r->storage, itemPtr(a, low), static_cast<size_t>((high - low) * a->descr->itemsize));
    KvObject_GC_Track(r);
    return asObject(r);
}

// Closes the gap, then shortens the array. With 6 items, deleting from 1 to 3 moves items 3 to 5
// down to 1 and resizes to 4.
int deleteRange(ArrayObject *a, Kv_ssize_t low, Kv_ssize_t high) noexcept {
    Kv_ssize_t n = sizeOf(a);
    if (low < 0) low = 0;
    if (low > n) low = n;
    if (high < low) high = low;
    if (high > n) high = n;
    // An empty range succeeds before the export check, since it changes nothing.
    if (low == high) return 0;
    // Must come before the move: resize would refuse as well, but by then the tail would already
    // have been shifted.
    if (a->exports > 0) return resizeRefused();
    Kv_ssize_t itemsize = a->descr->itemsize;
    // The tail and its new place can overlap, hence memmove. It has to run before resize, which
    // may cut the block down and lose the tail.
    std::memmove(itemPtr(a, low), itemPtr(a, high), static_cast<size_t>((n - high) * itemsize));
    return resize(a, n - (high - low));
}

// Inserts before position where; a negative position counts from the end and one out of range is
// clamped. With 5 items, -2 becomes 3, -9 becomes 0 and 12 becomes 5, which appends.
int insertItem(ArrayObject *a, Kv_ssize_t where, KvObject *value) noexcept {
    if (!value) {
        KvErr_BadInternalCall();
        return -1;
    }
    // Convert before growing, and only once: the conversion may run code that changes
    // the array, and a second conversion could answer differently or fail.
    alignas(8) unsigned char item[kMaxItemSize];
    if (a->descr->convert(value, item, a, -1) < 0) return -1;
    // The length is read after the conversion, as that may have changed it. From here on n is the
    // length before growth, and negative positions are measured from it.
    Kv_ssize_t n = sizeOf(a);
    if (resize(a, n + 1) < 0) return -1;
    if (where < 0) {
        where += n;
        if (where < 0) where = 0;
    }
    if (where > n) where = n;
    Kv_ssize_t itemsize = a->descr->itemsize;
    // Shifts items where to n - 1 up by one into the slot resize added. The ranges overlap, so
    // memmove is needed; when appending, it moves zero bytes.
    std::memmove(itemPtr(a, where + 1), itemPtr(a, where), static_cast<size_t>((n - where) * itemsize));
    std::memcpy(itemPtr(a, where), item, static_cast<size_t>(itemsize));
    return 0;
}

// Appends item by item through insertItem. Items added before a failure stay in the array; nothing
// is rolled back.
int extendFromIterable(ArrayObject *a, KvObject *iterable) noexcept {
    Ref it{KvObject_GetIter(iterable)};
    if (!it) return -1;
    while (KvObject *raw = KvIter_Next(it.get())) {
        Ref value{raw};
        if (insertItem(a, sizeOf(a), value.get()) < 0) return -1;
    }
    // A null from KvIter_Next means either the end or an error, and the pending error tells them
    // apart.
    return KvErr_Occurred() ? -1 : 0;
}

// Another array is copied as one block; anything else goes through its iterator with each item
// converted.
int extend(ArrayState *st, ArrayObject *a, KvObject *other) noexcept {
    if (!isArray(st, other)) return extendFromIterable(a, other);
    ArrayObject *b = asArray(other);
    // Descriptors are compared by address, so arrays with equal item sizes but different
    // descriptors are refused: their bytes could mean different values.
    if (b->descr != a->descr) {
        KvErr_SetString(KvExc_TypeError, "can only extend with array of same kind");
        return -1;
    }
    // Both sizes are taken before the resize. When a and b are one array of 3 items, it grows to 6
    // and items 0 to 2 are copied to 3 to 5; reading b's size afterwards would give 6.
    Kv_ssize_t oldSize = sizeOf(a), addSize = sizeOf(b);
    Kv_ssize_t itemsize = a->descr->itemsize;
    if (oldSize > INT64_MAX - addSize || oldSize + addSize > INT64_MAX / itemsize) {
        KvErr_NoMemory();
        return -1;
    }
    if (resize(a, oldSize + addSize) < 0) return -1;
    // b's storage is read after the resize: extending an array with itself doubles it.
    if (addSize > 0) std::memcpy(itemPtr(a, oldSize), b->storage, static_cast<size_t>(addSize * itemsize));
    return 0;
}

// Appends raw bytes as items, in the order they are stored, without converting values or byte
// order. Once the view is held, errors go through rc so that the one release at the end always
// runs.
int fromBytes(ArrayObject *a, KvObject *buffer) noexcept {
    KvBufferView view;
    KvBufferSuite *bf = KV_TYPE(buffer)->tp_as_buf;
    if (!bf || !bf->bf_getbuffer) {
        KvErr_Format(KvExc_TypeError, "a bytes-like object is required, not '%.100s'", KV_TYPE(buffer)->tp_name);
        return -1;
    }
    if (KvObject_GetBuffer(buffer, &view, KvBUF_SIMPLE) < 0) return -1;
    int rc = 0;
    Kv_ssize_t itemsize = a->descr->itemsize;
    if (view.itemsize != 1) {
        KvErr_SetString(KvExc_TypeError, "a bytes-like object is required");
        rc = -1;
    } else if (view.byte_len % itemsize != 0) {
        // With 4-byte items, 10 bytes leave a remainder of 2 and fail here, while 12 bytes add 3
        // items.
        KvErr_SetString(KvExc_ValueError, "bytes length not a multiple of item size");
        rc = -1;
    } else if (Kv_ssize_t n = view.byte_len / itemsize; n > 0) {
        // At least one item is to be added here; empty input matches no branch and succeeds
        // without touching the array.
        Kv_ssize_t old = sizeOf(a);
        if (old > INT64_MAX - n || old + n > INT64_MAX / itemsize) {
            KvErr_NoMemory();
            rc = -1;
        } else if (resize(a, old + n) < 0) {
            // An array of one-byte items passed its own buffer ends up here, because the view
            // taken above counts as an export and resize refuses to grow.
            rc = -1;
        } else {
            std::memcpy(itemPtr(a, old), view.data, static_cast<size_t>(n * itemsize));
        }
    }
    // Released only after the copy, since view.data may be used only while the view is held.
    KvBuffer_Release(&view);
    return rc;
}

KvObject *toList(ArrayObject *a) noexcept {
    Ref list{KvList_New(sizeOf(a))};
    if (!list) return nullptr;
    for (Kv_ssize_t i = 0; i < sizeOf(a); ++i) {
        KvObject *v = a->descr->get_item(a, i);
        if (!v) return nullptr;
        // The list takes over the reference to v, so it is not dropped here.
        KvList_SET_ITEM(list.get(), i, v);
    }
    return list.release();
}

// Reads each item as a 4-byte code point, so it must be called only for arrays whose items have
// that layout; arrayRepr checks for typecode \"w\" first.
KvObject *toUnicode(ArrayObject *a) noexcept {
    // The stored code points exactly: no byte-order mark is looked for and a lone
    // surrogate stays, since every one-character str is a valid item.
    Kv_ssize_t n = sizeOf(a);
    for (Kv_ssize_t i = 0; i < n; ++i) {
        uint32_t c;
        std::memcpy(&c, itemPtr(a, i), 4);
        if (c > 0x10FFFF) {
            // The error gives byte offsets, not item indexes: a bad item 2 is reported as bytes 8
            // to 12.
            KvObject *exc = KvUnicodeDecodeError_Create("utf-32-le", a->storage, n * 4, i * 4, i * 4 + 4,
                                                        "code point not in range(0x110000)");
            if (exc) {
                KvErr_SetObject(KvExc_UnicodeDecodeError, exc);
                Kv_DECREF(exc);
            }
            return nullptr;
        }
    }
    return KvUnicode_FromKindAndData(KvUnicode_4BYTE_KIND, a->storage, n);
}

namespace {

/// Fills a new array from a list or tuple of the same length. 0 or -1.
int fillFromSequence(ArrayObject *a, KvObject *seq, Kv_ssize_t n) noexcept {
    // Here n is the length the array was created with, so items a list gains meanwhile are
    // ignored. Any failure leaves later slots unset, and arrayNew then discards the array.
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Ref item{KvSequence_GetItem(seq, i)};   // fails when a list shrank meanwhile
        if (!item || setItem(a, i, item.get()) < 0) return -1;
    }
    return 0;
}

// Always returns null with an error set, whether that is the ValueError or a failure while
// building its text, so the caller can return the result directly.
KvObject *badTypecode(ArrayState *st) noexcept {
    Ref sep{KvUnicode_FromString(", ")};
    if (!sep) return nullptr;
    Ref joined{KvUnicode_Join(sep.get(), st->typecodes)};
    if (joined) KvErr_Format(KvExc_ValueError, "bad typecode (must be: %S)", joined.get());
    return nullptr;
}

}  // namespace

KvObject *arrayNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    ArrayState *st = stateOfType(type);
    if (!st) return nullptr;
    // Keywords are refused for the base type and for subclasses that inherit its tp_init. A
    // subclass with its own tp_init may take keywords, which are ignored here.
    if ((type == st->array_type || type->tp_init == st->array_type->tp_init) &&
        !_KvArg_NoKeywords("array.array", kwds))
        return nullptr;
    const char *typecode;
    KvObject *initial = nullptr;
    if (!KvArg_ParseTuple(args, "s|O:array", &typecode, &initial)) return nullptr;
    if (KvSys_Audit("array.__new__", "sO", typecode, initial ? initial : Kv_None) < 0) return nullptr;
    bool isW = std::strcmp(typecode, "w") == 0;
    // This check precedes the typecode lookup, so a str given with an unknown typecode raises the
    // TypeError and not the ValueError about typecodes.
    if (initial && !isW) {
        if (KvUnicode_Check(initial)) {
            KvErr_Format(KvExc_TypeError, "cannot use a str to initialize an array with typecode '%s'", typecode);
            return nullptr;
        }
        if (isArray(st, initial) && std::strcmp(asArray(initial)->descr->typecode, "w") == 0) {
            KvErr_Format(KvExc_TypeError, "cannot use a unicode array to initialize an array with typecode '%s'",
                         typecode);
            return nullptr;
        }
    }
    // An equal typecode allows a block copy. An array of another typecode is not direct, so its
    // items are read through an iterator and converted one by one.
    bool sameArray = initial && isArray(st, initial) && std::strcmp(asArray(initial)->descr->typecode, typecode) == 0;
    bool direct = initial && (KvList_Check(initial) || KvByteArray_Check(initial) || KvTuple_Check(initial) ||
                              KvBytes_Check(initial) || (isW && KvUnicode_Check(initial)) || sameArray);
    Ref it;
    if (initial && !direct) {
        it.reset(KvObject_GetIter(initial));
        if (!it) return nullptr;
    }
    const ArrayDescr *descr = findDescr(typecode);
    if (!descr) return badTypecode(st);

    // The length is known up front for lists, tuples and arrays of the same typecode. Other
    // initializers start from an empty array that grows.
    Kv_ssize_t length = 0;
    if (initial && (KvList_Check(initial) || KvTuple_Check(initial) || sameArray)) length = KvObject_Size(initial);
    if (length < 0) return nullptr;
    // The owning reference frees the partly filled array on every early return below.
    Ref result{asObject(newArray(type, length, descr))};
    if (!result) return nullptr;
    ArrayObject *a = asArray(result.get());
    if (initial && (KvList_Check(initial) || KvTuple_Check(initial))) {
        if (fillFromSequence(a, initial, length) < 0) return nullptr;
    } else if (initial && (KvBytes_Check(initial) || KvByteArray_Check(initial))) {
        if (fromBytes(a, initial) < 0) return nullptr;
    } else if (initial && isW && KvUnicode_Check(initial)) {
        Kv_ssize_t n = KvUnicode_GetLength(initial);
        if (resize(a, n) < 0) return nullptr;
        // The final 0 asks for no terminator, so exactly n code points are written into the n
        // slots just made.
        if (n > 0 && !KvUnicode_AsUCS4(initial, reinterpret_cast<Kv_UCS4 *>(a->storage), n, 0)) return nullptr;
    } else if (sameArray && length > 0) {
        std::memcpy(a->storage, asArray(initial)->storage, static_cast<size_t>(length * descr->itemsize));
    }
    if (it && extendFromIterable(a, it.get()) < 0) return nullptr;
    // Tracking comes last, so the collector does not meet the array while it is being filled.
    KvObject_GC_Track(a);
    return result.release();
}

namespace {

// ---- buffer export -------------------------------------------------------------------------

int arrayGetBuffer(KvObject *op, KvBufferView *view, int flags) noexcept {
    static char emptyBuffer[1];   // the data pointer is never null, even without storage
    if (!view) {
        KvErr_SetString(KvExc_BufferError, "array_buffer_getbuf: view==NULL argument is obsolete");
        return -1;
    }
    ArrayObject *a = asArray(op);
    view->data = a->storage ? a->storage : emptyBuffer;
    // The view owns a reference, so the array and its storage outlive every view.
    view->obj = Kv_NewRef(op);
    view->byte_len = sizeOf(a) * a->descr->itemsize;
    view->readonly = 0;
    view->ndim = 1;
    view->itemsize = a->descr->itemsize;
    view->format = (flags & KvBUF_FORMAT) ? const_cast<char *>(a->descr->typecode) : nullptr;
    // Points at the array's own length field. That stays correct while the view lives because
    // resize refuses to change the length when exports is above zero.
    view->shape = (flags & KvBUF_ND) ? &a->ob_base.ob_size : nullptr;
    // The stride equals the item size, so it points at the field inside the view itself. The whole
    // mask is compared because sharing some of its bits is not enough.
    view->strides = (flags & KvBUF_STRIDES) == KvBUF_STRIDES ? &view->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->private_slot = nullptr;
    ++a->exports;
    return 0;
}

// Undoes the count taken by arrayGetBuffer, once per view; at zero the array can change length
// again.
void arrayReleaseBuffer(KvObject *op, KvBufferView *) noexcept { --asArray(op)->exports; }

// ---- iteration -------------------------------------------------------------------------

ArrayIterObject *asIter(KvObject *op) noexcept { return reinterpret_cast<ArrayIterObject *>(op); }

KvObject *arrayIter(KvObject *op) noexcept {
    ArrayState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    if (!isArray(st, op)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    // The new object's fields hold nothing usable until set, so tracking waits until all three are
    // filled.
    auto *it = KvObject_GC_New(ArrayIterObject, st->array_iterator_type);
    if (!it) return nullptr;
    it->source_array = asArray(Kv_NewRef(op));
    it->next_index = 0;
    it->get_item = asArray(op)->descr->get_item;
    KvObject_GC_Track(it);
    return reinterpret_cast<KvObject *>(it);
}

// The length is read on each call, so items appended during iteration are still visited. Null with
// no error set marks the end.
KvObject *iterNext(KvObject *op) noexcept {
    ArrayIterObject *it = asIter(op);
    ArrayObject *a = it->source_array;
    if (!a) return nullptr;
    if (it->next_index < sizeOf(a)) return it->get_item(a, it->next_index++);
    // Exhaustion is final, even if the array grows later.
    it->source_array = nullptr;
    // The field is cleared before the reference is dropped, because dropping it may destroy the
    // array and run other code that reaches this iterator.
    Kv_DECREF(asObject(a));
    return nullptr;
}

int iterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    // Each instance holds a reference to its type, the one iterDealloc drops, so the collector
    // must be shown it.
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(asIter(op)->source_array);
    return 0;
}

void iterDealloc(KvObject *op) noexcept {
    // The type is saved first because op is gone by the time its reference is dropped, which must
    // come last. The source may be null after exhaustion, hence Kv_XDECREF.
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(asObject(asIter(op)->source_array));
    KvObject_GC_Del(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvObject *iterReduce(KvObject *op, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (nargs != 0 || (kwnames && KvTuple_GET_SIZE(kwnames) != 0)) {
        KvErr_SetString(KvExc_TypeError, "__reduce__() takes no arguments");
        return nullptr;
    }
    ArrayState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    KvObject *iterFn = _KvEval_GetBuiltin(st->str_iter);
    if (!iterFn) return nullptr;
    ArrayIterObject *it = asIter(op);
    // An exhausted iterator is described as iter(()), which is also empty. Otherwise the result is
    // iter, the array and the index that __setstate__ restores. The N format hands over the
    // reference to iterFn, while O adds one for the array.
    if (!it->source_array) return Kv_BuildValue("N(())", iterFn);
    return Kv_BuildValue("N(O)n", iterFn, asObject(it->source_array), it->next_index);
}

KvObject *iterSetState(KvObject *op, KvObject *state) noexcept {
    Kv_ssize_t index = KvLong_AsSsize_t(state);
    // The value -1 is also a legal argument, so only a pending error makes it a failure.
    if (index == -1 && KvErr_Occurred()) return nullptr;
    ArrayIterObject *it = asIter(op);
    if (it->source_array) {
        // With 5 items, -3 becomes 0 and 9 becomes 5, where the next step ends the iteration. An
        // exhausted iterator ignores the state and stays exhausted.
        if (index < 0) index = 0;
        if (index > sizeOf(it->source_array)) index = sizeOf(it->source_array);
        it->next_index = index;
    }
    Kv_RETURN_NONE;
}

KvMethodEntry iterMethods[] = {
    {"__reduce__", KV_CFUNC(iterReduce), METH_VECTOR | METH_KWARGS, "Return state information for pickling."},
    {"__setstate__", KV_CFUNC(iterSetState), METH_ONEARG, "Set state information for unpickling."},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry iterSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(iterDealloc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(iterTraverse)},
    {Kv_tp_iter, reinterpret_cast<void *>(KvObject_SelfIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(iterNext)},
    {Kv_tp_methods, iterMethods},
    {0, nullptr},
};

// Scripts cannot instantiate this type directly; arrayIter builds the objects and sets the fields
// that the other functions rely on.
KvType_Spec iterSpec = {"array.arrayiterator", static_cast<int32_t>(sizeof(ArrayIterObject)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                            Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                        iterSlots};

// ---- representation and comparison --------------------------------------------------------

KvObject *arrayRepr(KvObject *op) noexcept {
    ArrayObject *a = asArray(op);
    const char *name = KV_TYPE(op)->tp_name;
    // Keeps the part after the last dot, so \"array.array\" prints as array; a subclass name
    // without a dot is used whole.
    if (const char *dot = std::strrchr(name, '.')) name = dot + 1;
    // An empty array shows no initializer, as in array('i'), while one with items prints like
    // array('i', [1, 2]).
    if (sizeOf(a) == 0) return KvUnicode_FromFormat("%s('%s')", name, a->descr->typecode);
    Ref items{std::strcmp(a->descr->typecode, "w") == 0 ? toUnicode(a) : toList(a)};
    if (!items) return nullptr;
    return KvUnicode_FromFormat("%s('%s', %R)", name, a->descr->typecode, items.get());
}

bool compareSizes(Kv_ssize_t x, Kv_ssize_t y, int op) noexcept {
    switch (op) {
    case KvCmp_LESS: return x < y;
    case KvCmp_LESS_EQUAL: return x <= y;
    case KvCmp_EQUAL: return x == y;
    case KvCmp_NOT_EQUAL: return x != y;
    case KvCmp_GREATER: return x > y;
    default: return x >= y;
    }
}

// Compares like a sequence: the first differing pair decides, and if there is none the lengths do.
// NotImplemented for a non-array lets the other operand's type try.
KvObject *arrayRichCompare(KvObject *v, KvObject *w, int op) noexcept {
    ArrayState *st = stateOfType(KV_TYPE(v));
    if (!st) {
        KvErr_Clear();
        Kv_RETURN_NOTIMPLEMENTED;
    }
    if (!isArray(st, v) || !isArray(st, w)) Kv_RETURN_NOTIMPLEMENTED;
    ArrayObject *va = asArray(v), *wa = asArray(w);
    // Unequal lengths settle equality without looking at any item; the ordering operators still
    // need the items.
    if (sizeOf(va) != sizeOf(wa) && (op == KvCmp_EQUAL || op == KvCmp_NOT_EQUAL)) return KvBool_FromLong(op == KvCmp_NOT_EQUAL);
    if (va->descr == wa->descr && va->descr->compare_items) {
        Kv_ssize_t common = sizeOf(va) < sizeOf(wa) ? sizeOf(va) : sizeOf(wa);
        // Only the sign of r matters, and zero means the common part is equal. For [1, 2] and [1,
        // 2, 3] the common length is 2 and r is 0, so the sizes 2 < 3 make the first one less.
        int r = va->descr->compare_items(va->storage, wa->storage, common);
        if (r != 0) {
            bool result;
            switch (op) {
            case KvCmp_LESS:
            case KvCmp_LESS_EQUAL: result = r < 0; break;
            case KvCmp_EQUAL: result = false; break;
            case KvCmp_NOT_EQUAL: result = true; break;
            default: result = r > 0; break;
            }
            return KvBool_FromLong(result);
        }
        return KvBool_FromLong(compareSizes(sizeOf(va), sizeOf(wa), op));
    }
    // Item by item; the lengths are read again each step, since comparing runs code.
    for (Kv_ssize_t i = 0; i < sizeOf(va) && i < sizeOf(wa); ++i) {
        Ref vi{va->descr->get_item(va, i)};
        if (!vi) return nullptr;
        Ref wi{wa->descr->get_item(wa, i)};
        if (!wi) return nullptr;
        // Equality is used to find the first differing pair whatever op is; op itself is applied
        // just to that pair, and its result object is returned as it is.
        int k = KvObject_RichCompareBool(vi.get(), wi.get(), KvCmp_EQUAL);
        if (k < 0) return nullptr;
        if (k == 0) {
            if (op == KvCmp_EQUAL) Kv_RETURN_FALSE;
            if (op == KvCmp_NOT_EQUAL) Kv_RETURN_TRUE;
            return KvObject_RichCompare(vi.get(), wi.get(), op);
        }
    }
    return KvBool_FromLong(compareSizes(sizeOf(va), sizeOf(wa), op));
}

// ---- life cycle -------------------------------------------------------------------------

void arrayDealloc(KvObject *op) noexcept {
    ArrayObject *a = asArray(op);
    KvTypeObject *type = KV_TYPE(op);
    // The order matters: leave the collector's lists, clear weak references while the object is
    // still whole, free the storage, then the object, and drop the type reference last. No view
    // can remain, since each holds a reference to the array.
    KvObject_GC_UnTrack(op);
    if (a->weakrefs) KvObject_ClearWeakRefs(op);
    KvMem_Free(a->storage);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvObject *getTypecode(KvObject *op, void *) noexcept { return KvUnicode_FromString(asArray(op)->descr->typecode); }
KvObject *getItemsize(KvObject *op, void *) noexcept { return KvLong_FromLong(asArray(op)->descr->itemsize); }

// The null setters make both attributes read-only; the values come from the descriptor.
KvGetSetEntry arrayGetSets[] = {
    {"typecode", getTypecode, nullptr, "the typecode character used to create the array", nullptr},
    {"itemsize", getItemsize, nullptr, "the size, in bytes, of one array item", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Tells the runtime where the weak reference list sits in the object. newArray must set that field
// to null, and arrayDealloc clears the list.
KvMemberEntry arrayMembers[] = {
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(ArrayObject, weakrefs), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Users see this text as the type's documentation. Its sizes are minimums; the itemsize attribute
// reports the real size.
constexpr char kArrayDoc[] =
    "array(typecode [, initializer]) -> array\n"
    "\n"
    "Return a new array whose items are restricted by typecode, and\n"
    "initialized from the optional initializer value, which must be a list,\n"
    "bytes-like object, string, or iterable over elements of the appropriate type.\n"
    "\n"
    "Arrays represent basic values and behave very much like lists, except\n"
    "the type of objects stored in them is constrained. The type is specified\n"
    "at object creation time by using a type code, which is one or two characters.\n"
    "The following type codes are defined:\n"
    "\n"
    "    Type code   C Type                 Minimum size in bytes\n"
    "    'b'         signed integer         1\n"
    "    'B'         unsigned integer       1\n"
    "    'w'         Unicode character      4\n"
    "    'h'         signed integer         2\n"
    "    'H'         unsigned integer       2\n"
    "    'i'         signed integer         2\n"
    "    'I'         unsigned integer       2\n"
    "    'l'         signed integer         4\n"
    "    'L'         unsigned integer       4\n"
    "    'q'         signed integer         8\n"
    "    'Q'         unsigned integer       8\n"
    "    'e'         16-bit IEEE float      2\n"
    "    'f'         floating-point         4\n"
    "    'd'         floating-point         8\n"
    "    'Zf'        float complex          8\n"
    "    'Zd'        double complex         16\n"
    "\n"
    "Methods:\n"
    "\n"
    "append() -- append a new item to the end of the array\n"
    "buffer_info() -- return information giving the current memory info\n"
    "byteswap() -- byteswap all the items of the array\n"
    "count() -- return number of occurrences of an object\n"
    "extend() -- extend array by appending multiple elements from an iterable\n"
    "fromfile() -- read items from a file object\n"
    "fromlist() -- append items from the list\n"
    "frombytes() -- append items from the string\n"
    "index() -- return index of first occurrence of an object\n"
    "insert() -- insert a new item into the array at a provided position\n"
    "pop() -- remove and return item (default last)\n"
    "remove() -- remove first occurrence of an object\n"
    "reverse() -- reverse the order of the items in the array\n"
    "tofile() -- write all items to a file object\n"
    "tolist() -- return the array converted to an ordinary list\n"
    "tobytes() -- return the array converted to a string\n"
    "\n"
    "Attributes:\n"
    "\n"
    "typecode -- the typecode character used to create the array\n"
    "itemsize -- the length in bytes of one array item\n";

// Allocation without tracking goes with KvObject_GC_Del for freeing. Traversal visits just the
// type, because items are stored as raw values and not as object references.
KvSlotEntry arraySlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(arrayDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(arrayRepr)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_doc, const_cast<char *>(kArrayDoc)},
    {Kv_tp_richcompare, reinterpret_cast<void *>(arrayRichCompare)},
    {Kv_tp_iter, reinterpret_cast<void *>(arrayIter)},
    {Kv_tp_methods, arrayMethods},
    {Kv_tp_members, arrayMembers},
    {Kv_tp_getset, arrayGetSets},
    {Kv_tp_alloc, reinterpret_cast<void *>(_KvType_AllocNoTrack)},
    {Kv_tp_free, reinterpret_cast<void *>(KvObject_GC_Del)},
    {Kv_tp_new, reinterpret_cast<void *>(arrayNew)},
    {Kv_tp_traverse, reinterpret_cast<void *>(_KvObject_VisitType)},
    {Kv_sq_length, reinterpret_cast<void *>(arrayLength)},
    {Kv_sq_concat, reinterpret_cast<void *>(arrayConcat)},
    {Kv_sq_repeat, reinterpret_cast<void *>(arrayRepeat)},
    {Kv_sq_item, reinterpret_cast<void *>(arrayItem)},
    {Kv_sq_ass_item, reinterpret_cast<void *>(arrayAssItem)},
    {Kv_sq_contains, reinterpret_cast<void *>(arrayContains)},
    {Kv_sq_inplace_concat, reinterpret_cast<void *>(arrayInplaceConcat)},
    {Kv_sq_inplace_repeat, reinterpret_cast<void *>(arrayInplaceRepeat)},
    {Kv_mp_length, reinterpret_cast<void *>(arrayLength)},
    {Kv_mp_subscript, reinterpret_cast<void *>(arraySubscript)},
    {Kv_mp_ass_subscript, reinterpret_cast<void *>(arrayAssSubscript)},
    {Kv_bf_getbuffer, reinterpret_cast<void *>(arrayGetBuffer)},
    {Kv_bf_releasebuffer, reinterpret_cast<void *>(arrayReleaseBuffer)},
    {0, nullptr},
};

// Subclassing is allowed here, unlike for the iterator, which is why isArray accepts subtypes and
// arrayNew allocates with the type it is given.
KvType_Spec arraySpec = {"array.array", static_cast<int32_t>(sizeof(ArrayObject)), 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE |
                             Kv_TPFLAGS_SEQUENCE,
                         arraySlots};

}  // namespace

// The type is created for this module, which is what lets stateOfType get back from a type to the
// module state. Null means creation failed.
KvTypeObject *makeArrayType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &arraySpec, nullptr));
}

KvTypeObject *makeArrayIterType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &iterSpec, nullptr));
}

}  // namespace kv::array
