// Modules/_bufferprobe/bufferprobe.cpp: a test-only single-phase module for the buffer
// protocol: the ndarray exporter (ndarray.cpp), staticarray, a minimal exporter over one fixed
// block that ignores the request flags, and functions that drive the core's buffer functions
// with arguments from a test. Every view obtained here is released on every path.

#include "bufferprobe.h"

#include <cstring>

namespace bufprobe {
namespace {

// ---- staticarray -------------------------------------------------------------------------------

struct StaticArrayObject {
    KvObject ob_base;
    int32_t legacyMode;  // views name no exporter
};

// One block serves each staticarray object. The shape, strides and format below describe exactly
// these 12 one-byte items, so a change of the block's size must also change staticShape and the
// byte_len of 12 in staticArrayGetBuffer.
char staticBlock[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
char staticFormat[] = "B";
Kv_ssize_t staticShape[1] = {12};
Kv_ssize_t staticStrides[1] = {1};

KvObject *staticArrayNew(KvTypeObject *type, KvObject *, KvObject *) noexcept { return _KvObject_New(type); }

// Runs after staticArrayNew and only sets the mode. legacy is compared by identity with Kv_False,
// so an argument such as 0 counts as true; only False itself, or no argument, leaves the mode off.
int staticArrayInit(KvObject *op, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"legacy_mode", nullptr};
    KvObject *legacy = Kv_False;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "|O", kwlist, &legacy)) return -1;
    reinterpret_cast<StaticArrayObject *>(op)->legacyMode = legacy != Kv_False;
    return 0;
}

void staticArrayDealloc(KvObject *op) noexcept { KvObject_Free(op); }

/// Deliberately ignores the request flags: the consumer gets the read-only description even
/// when it asked to write, so that consumers can be tested against a careless exporter.
int staticArrayGetBuffer(KvObject *op, KvBufferView *view, int) noexcept {
    view->data = staticBlock;
    view->byte_len = 12;
    view->itemsize = 1;
    view->readonly = 1;
    view->ndim = 1;
    view->format = staticFormat;
    view->shape = staticShape;
    view->strides = staticStrides;
    view->suboffsets = nullptr;
    view->private_slot = nullptr;
    // With legacyMode the view carries no owner, so it does not keep this object alive; the static
    // block outlives the view either way. Otherwise the view owns a new reference that its release
    // gives back.
    view->obj = reinterpret_cast<StaticArrayObject *>(op)->legacyMode ? nullptr : Kv_NewRef(op);
    return 0;
}

// There is no release slot, because a view owns nothing beyond the reference in view->obj, and the
// core's release drops that one.
KvBufferSuite staticArrayAsBuffer = {staticArrayGetBuffer, nullptr};

KvTypeObject staticArrayType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "staticarray",
    .tp_basicsize = sizeof(StaticArrayObject),
    .tp_dealloc = staticArrayDealloc,
    .tp_as_buf = &staticArrayAsBuffer,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_init = staticArrayInit,
    .tp_new = staticArrayNew,
};

// ---- module functions --------------------------------------------------------------------------

/// The order character of an argument: 'C', 'F' or 'A'; 0 with the error set.
char orderOf(KvObject *order) noexcept {
    if (!KvUnicode_Check(order)) {
        KvErr_SetString(KvExc_TypeError, "order must be a string");
        return 0;
    }
    // The conversion gives a new bytes object, dropped again once its first byte has been read. An
    // empty string yields the terminating zero there and is refused like any other wrong letter.
    KvObject *ascii = KvUnicode_AsASCIIString(order);
    if (!ascii) return 0;
    char c = KvBytes_AS_STRING(ascii)[0];
    Kv_DECREF(ascii);
    if (c != 'C' && c != 'F' && c != 'A') {
        KvErr_SetString(KvExc_ValueError, "invalid order, must be C, F or A");
        return 0;
    }
    return c;
}

KvObject *sliceIndices(KvObject *, KvObject *args) noexcept {
    KvObject *slice;
    Kv_ssize_t length;
    if (!KvArg_ParseTuple(args, "On", &slice, &length)) return nullptr;
    if (!KV_IS_TYPE(slice, &KvSlice_Type)) {
        KvErr_SetString(KvExc_TypeError, "first argument must be a slice object");
        return nullptr;
    }
    Kv_ssize_t start, stop, step;
    // Unpacking fills in defaults for omitted bounds; the adjustment clips them to the length and
    // returns the item count. With slice(None, None, -1) and a length of 5 the result is (4, -1,
    // -1, 5): this stop of -1 means before the first item, not the last one.
    if (KvSlice_Unpack(slice, &start, &stop, &step) < 0) return nullptr;
    Kv_ssize_t count = KvSlice_AdjustIndices(length, &start, &stop, step);
    KvObject *t = KvTuple_New(4);
    if (!t) return nullptr;
    Kv_ssize_t values[4] = {start, stop, step, count};
    for (int i = 0; i < 4; i++) {
        KvObject *x = KvLong_FromSsize_t(values[i]);
        if (!x) {
            Kv_DECREF(t);
            return nullptr;
        }
        // The tuple takes over the reference to x, so on a later failure dropping t frees the
        // values stored so far.
        KvTuple_SET_ITEM(t, i, x);
    }
    return t;
}

KvObject *getPointer(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *seq;
    if (!KvArg_ParseTuple(args, "OO", &obj, &seq)) return nullptr;
    if (!KvList_Check(seq) && !KvTuple_Check(seq)) {
        KvErr_SetString(KvExc_TypeError, "seq must be a list or a tuple");
        return nullptr;
    }
    KvBufferView view;
    // From here on the view must be released, so each failure below goes through done. items
    // starts as null, which Kv_XDECREF there accepts.
    if (KvObject_GetBuffer(obj, &view, KvBUF_FULL_RO) < 0) return nullptr;
    KvObject *result = nullptr;
    Kv_ssize_t indices[kMaxNdim];
    KvObject *items = nullptr;
    if (view.ndim > kMaxNdim) {
        KvErr_Format(KvExc_ValueError, "get_pointer(): ndim > %d", kMaxNdim);
        goto done;
    }
    // A tuple of the indices has a fixed length, so the unchecked KvTuple_GET_ITEM below stays in
    // range once that length equals ndim. With ndim 0 it must be empty, and the loop does not run.
    items = KvSequence_Tuple(seq);
    if (!items) goto done;
    if (KvTuple_GET_SIZE(items) != view.ndim) {
        KvErr_SetString(KvExc_ValueError, "get_pointer(): len(indices) != ndim");
        goto done;
    }
    for (int i = 0; i < view.ndim; i++) {
        Kv_ssize_t index = KvLong_AsSsize_t(KvTuple_GET_ITEM(items, i));
        if (index == -1 && KvErr_Occurred()) goto done;
        // A view without a shape is one run of whole items: 12 bytes with an itemsize of 4 give an
        // extent of 3. An itemsize of 0 gives 0, which refuses any index instead of dividing by
        // zero. Negative indices are refused too, not counted from the end.
        Kv_ssize_t extent = view.shape ? view.shape[i] : (view.itemsize ? view.byte_len / view.itemsize : 0);
        if (index < 0 || index >= extent) {
            KvErr_Format(KvExc_ValueError, "get_pointer(): invalid index %zd at position %d", index, i);
            goto done;
        }
        indices[i] = index;
    }
    // The item is unpacked while the view is still held, as the pointer is valid only until the
    // release below.
    result = unpackSingle(static_cast<char *>(KvBuffer_GetPointer(&view, indices)), view.format, view.itemsize);
done:
    Kv_XDECREF(items);
    KvBuffer_Release(&view);
    return result;
}

KvObject *getSizeofVoidP(KvObject *, KvObject *) noexcept { return KvLong_FromSize_t(sizeof(void *)); }

KvObject *getContiguous(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *bufferType, *orderArg;
    if (!KvArg_ParseTuple(args, "OOO", &obj, &bufferType, &orderArg)) return nullptr;
    if (!KvLong_Check(bufferType)) {
        KvErr_SetString(KvExc_TypeError, "buffertype must be KvBUF_READ or KvBUF_WRITE");
        return nullptr;
    }
    Kv_long type = KvLong_AsLong(bufferType);
    if (type == -1 && KvErr_Occurred()) return nullptr;
    if (type != KvBUF_READ && type != KvBUF_WRITE) {
        KvErr_SetString(KvExc_ValueError, "invalid buffer type");
        return nullptr;
    }
    char order = orderOf(orderArg);
    if (!order) return nullptr;
    return KvMemoryView_GetContiguous(obj, static_cast<int>(type), order);
}

KvObject *kvBufferToContiguous(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *orderArg;
    int flags;
    if (!KvArg_ParseTuple(args, "OOi", &obj, &orderArg, &flags)) return nullptr;
    KvBufferView view;
    if (KvObject_GetBuffer(obj, &view, flags) < 0) return nullptr;
    KvObject *result = nullptr;
    char order = orderOf(orderArg);
    if (order) {
        // At least one byte is requested, so null can only mean that memory ran out, also for an
        // empty view.
        char *buf = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(view.byte_len > 0 ? view.byte_len : 1)));
        if (!buf) {
            KvErr_NoMemory();
        } else {
            // The bytes object gets its own copy of buf, so buf is freed in either case; a failed
            // conversion leaves result null with its error set.
            if (KvBuffer_ToContiguous(buf, &view, view.byte_len, order) == 0)
                result = KvBytes_FromStringAndSize(buf, view.byte_len);
            KvMem_Free(buf);
        }
    }
    KvBuffer_Release(&view);
    return result;
}

KvObject *isContiguous(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *orderArg;
    if (!KvArg_ParseTuple(args, "OO", &obj, &orderArg)) return nullptr;
    char order = orderOf(orderArg);
    if (!order) return nullptr;
    int answer;
    auto *array = reinterpret_cast<NdArrayObject *>(obj);
    // An initialised ndarray is examined through its active record, without a buffer request. That
    // gives an answer even for an array whose buffer slot refuses KvBUF_FULL_RO, and leaves its
    // export count as it was. An uninitialised one takes the other path and ends in the TypeError.
    if (KV_IS_TYPE(obj, &ndarrayType) && array->head) {
        answer = KvBuffer_IsContiguous(&array->head->view, order);
    } else {
        KvBufferView view;
        if (KvObject_GetBuffer(obj, &view, KvBUF_FULL_RO) < 0) {
            KvErr_Clear();
            KvErr_SetString(KvExc_TypeError, "is_contiguous: object does not implement the buffer protocol");
            return nullptr;
        }
        answer = KvBuffer_IsContiguous(&view, order);
        KvBuffer_Release(&view);
    }
    return KvBool_FromLong(answer);
}

// With a shape given, a and b are strides, and entries of short dimensions are skipped: for shape
// (1, 4), strides (4, 1) and (99, 1) count as equal. Without it, each entry must match.
bool sameArrays(const Kv_ssize_t *a, const Kv_ssize_t *b, int n, const Kv_ssize_t *shape) noexcept {
    for (int i = 0; i < n; i++) {
        if (shape && shape[i] < 2) continue;  // the stride of a dimension of 0 or 1 items never matters
        if (a[i] != b[i]) return false;
    }
    return true;
}

bool sameLayoutAndBytes(const KvBufferView *a, const KvBufferView *b) noexcept {
    // Both views must be contiguous in the same order, as memcmp at the end compares raw memory
    // from data on. Two 2 by 3 views, one row-major and one column-major, are therefore different
    // even if they hold equal values.
    bool bothC = KvBuffer_IsContiguous(a, 'C') && KvBuffer_IsContiguous(b, 'C');
    bool bothF = KvBuffer_IsContiguous(a, 'F') && KvBuffer_IsContiguous(b, 'F');
    if (!bothC && !bothF) return false;
    if (a->byte_len != b->byte_len || a->itemsize != b->itemsize || a->ndim != b->ndim) return false;
    if (std::strcmp(a->format ? a->format : "B", b->format ? b->format : "B") != 0) return false;
    // The negations turn each pointer into present or absent, so an array that only one view has
    // makes them differ, and the comparisons below may read both sides after testing a's alone.
    if (!a->shape != !b->shape || !a->strides != !b->strides || !a->suboffsets != !b->suboffsets) return false;
    if (a->shape && !sameArrays(a->shape, b->shape, a->ndim, nullptr)) return false;
    if (a->strides && !sameArrays(a->strides, b->strides, a->ndim, a->shape)) return false;
    if (a->suboffsets && !sameArrays(a->suboffsets, b->suboffsets, a->ndim, nullptr)) return false;
    return a->byte_len == 0 || std::memcmp(a->data, b->data, static_cast<size_t>(a->byte_len)) == 0;
}

KvObject *cmpContig(KvObject *, KvObject *args) noexcept {
    KvObject *b1, *b2;
    if (!KvArg_ParseTuple(args, "OO", &b1, &b2)) return nullptr;
    KvBufferView v1, v2;
    if (KvObject_GetBuffer(b1, &v1, KvBUF_FULL_RO) < 0) {
        KvErr_Clear();
        KvErr_SetString(KvExc_TypeError, "cmp_contig: first argument does not implement the buffer protocol");
        return nullptr;
    }
    if (KvObject_GetBuffer(b2, &v2, KvBUF_FULL_RO) < 0) {
        KvErr_Clear();
        KvErr_SetString(KvExc_TypeError, "cmp_contig: second argument does not implement the buffer protocol");
        KvBuffer_Release(&v1);
        return nullptr;
    }
    bool equal = sameLayoutAndBytes(&v1, &v2);
    KvBuffer_Release(&v1);
    KvBuffer_Release(&v2);
    return KvBool_FromLong(equal);
}

KvMethodEntry moduleMethods[] = {
    {"slice_indices", KV_CFUNC(sliceIndices), METH_ARGTUPLE, nullptr},
    {"get_pointer", KV_CFUNC(getPointer), METH_ARGTUPLE, nullptr},
    {"get_sizeof_void_p", KV_CFUNC(getSizeofVoidP), METH_ZEROARGS, nullptr},
    {"get_contiguous", KV_CFUNC(getContiguous), METH_ARGTUPLE, nullptr},
    {"kv_buffer_to_contiguous", KV_CFUNC(kvBufferToContiguous), METH_ARGTUPLE, nullptr},
    {"is_contiguous", KV_CFUNC(isContiguous), METH_ARGTUPLE, nullptr},
    {"cmp_contig", KV_CFUNC(cmpContig), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 states that the module keeps its state in globals, here structObjects and the two
// static types, and none per module object.
KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_bufferprobe", nullptr, -1, moduleMethods,
                         nullptr, nullptr, nullptr, nullptr};

struct IntConstant {
    const char *name;
    int value;
};

// Of the record flags only the construction flags are published. ND_CONTIG_C and ND_PRIVATE_ARRAYS
// are left out, though their bits can still show in an array's flags attribute.
constexpr IntConstant kConstants[] = {
    {"ND_MAX_NDIM", kMaxNdim},
    {"ND_VAREXPORT", ND_VAREXPORT},
    {"ND_WRITABLE", ND_WRITABLE},
    {"ND_FORTRAN", ND_FORTRAN},
    {"ND_SCALAR", ND_SCALAR},
    {"ND_ZOR", ND_ZOR},
    {"ND_GETBUF_FAIL", ND_GETBUF_FAIL},
    {"ND_GETBUF_UNDEFINED", ND_GETBUF_UNDEFINED},
    {"ND_REDIRECT", ND_REDIRECT},
    {"KvBUF_SIMPLE", KvBUF_SIMPLE},
    {"KvBUF_WRITABLE", KvBUF_WRITABLE},
    {"KvBUF_FORMAT", KvBUF_FORMAT},
    {"KvBUF_ND", KvBUF_ND},
    {"KvBUF_STRIDES", KvBUF_STRIDES},
    {"KvBUF_INDIRECT", KvBUF_INDIRECT},
    {"KvBUF_C_CONTIGUOUS", KvBUF_C_CONTIGUOUS},
    {"KvBUF_F_CONTIGUOUS", KvBUF_F_CONTIGUOUS},
    {"KvBUF_ANY_CONTIGUOUS", KvBUF_ANY_CONTIGUOUS},
    {"KvBUF_FULL", KvBUF_FULL},
    {"KvBUF_FULL_RO", KvBUF_FULL_RO},
    {"KvBUF_RECORDS", KvBUF_RECORDS},
    {"KvBUF_RECORDS_RO", KvBUF_RECORDS_RO},
    {"KvBUF_STRIDED", KvBUF_STRIDED},
    {"KvBUF_STRIDED_RO", KvBUF_STRIDED_RO},
    {"KvBUF_CONTIG", KvBUF_CONTIG},
    {"KvBUF_CONTIG_RO", KvBUF_CONTIG_RO},
    {"KvBUF_READ", KvBUF_READ},
    {"KvBUF_WRITE", KvBUF_WRITE},
};

int initialise(KvObject *m) noexcept {
    // The static type objects leave their own type null, so it is set before the type is readied
    // or added.
    KV_TYPE(&ndarrayType) = &KvType_Type;
    if (KvType_Ready(&ndarrayType) < 0 || KvModule_AddType(m, &ndarrayType) < 0) return -1;
    KV_TYPE(&staticArrayType) = &KvType_Type;
    if (KvModule_AddType(m, &staticArrayType) < 0) return -1;
    // Kept for the life of the process; a later initialisation replaces them, leaking the old.
    structObjects.module = KvImport_ImportModule("struct");
    if (!structObjects.module) return -1;
    structObjects.structClass = KvObject_GetAttrString(structObjects.module, "Struct");
    if (!structObjects.structClass) return -1;
    structObjects.calcsize = KvObject_GetAttrString(structObjects.module, "calcsize");
    if (!structObjects.calcsize) return -1;
    structObjects.defaultFormat = KvUnicode_FromString("B");
    if (!structObjects.defaultFormat) return -1;
    for (const IntConstant &c : kConstants)
        if (KvModule_AddIntConstant(m, c.name, c.value) < 0) return -1;
    return 0;
}

}  // namespace
}  // namespace bufprobe

extern "C" __attribute__((visibility("default"))) KvObject *KvInit__bufferprobe(void) noexcept {
    KvObject *m = KvModule_Create2(&bufprobe::moduleDef, 1013);
    if (!m) return nullptr;
    if (bufprobe::initialise(m) < 0) {
        Kv_DECREF(m);
        return nullptr;
    }
    return m;
}
