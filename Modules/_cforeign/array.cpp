// Modules/_cforeign/array.cpp: array types (a `_length_` of `_type_` items), the cache that
// gives C * n the same class while it lives, array instances, and the text attributes of
// byte- and wide-character arrays.

#include "cforeign.h"
#include "internal/typing.h"

#include <string.h>

namespace kv::cforeign {
namespace {

// Builds array classes and gives their instances indexing, slicing and assignment over one
// contiguous block of memory. arrayTypeFor looks a class up by item type and length or calls the
// metatype, whose arrayMetaInit derives size, shape and format from the item's storage info.
// Element access goes through arrayItem and arrayAssItem, which compute an address and leave the
// conversion to the item type. The cache holds weak proxies, and a DictRemover deletes an entry
// when its class dies. arraySetupMethods must fill the metatype's method table before that type is
// created.
CDataObject *asCData(KvObject *op) noexcept { return reinterpret_cast<CDataObject *>(op); }

CArgObject *arrayParam(ForeignState *st, KvObject *instance) noexcept {
    CArgObject *param = newCallParam(st);
    if (!param) return nullptr;
    param->tag = "P";
    param->arg_ffi_type = &ffi_type_pointer;
    // The parameter carries the address of the instance's own memory, not a copy, so a callee's
    // writes show up in the array. The reference in obj keeps the instance alive as long as the
    // parameter holds it.
    param->value.p = asCData(instance)->data;
    param->obj = Kv_NewRef(instance);
    return param;
}

// ---- character-array attributes ----

KvObject *charRawGet(KvObject *self, void *) noexcept {
    return KvBytes_FromStringAndSize(asCData(self)->data, asCData(self)->size);
}

int charRawSet(KvObject *self, KvObject *value, void *) noexcept {
    if (!value) {
        KvErr_Format(KvExc_AttributeError, "attribute 'raw' of '%.100s' objects cannot be deleted",
                     KV_TYPE(self)->tp_name);
        return -1;
    }
    KvBufferView view;
    if (KvObject_GetBuffer(value, &view, KvBUF_SIMPLE) < 0) return -1;
    int rc = 0;
    // Shorter input is allowed: it overwrites the front and leaves the rest as it was, with no
    // zero written after it. The view must be released on both paths, hence rc instead of an early
    // return.
    if (view.byte_len > asCData(self)->size) {
        KvErr_SetString(KvExc_ValueError, "byte string too long");
        rc = -1;
    } else {
        memcpy(asCData(self)->data, view.data, static_cast<size_t>(view.byte_len));
    }
    KvBuffer_Release(&view);
    return rc;
}

KvObject *charValueGet(KvObject *self, void *) noexcept {
    CDataObject *cd = asCData(self);
    // Without a zero byte the whole array is the value, so a full array needs no terminator. In an
    // 8-byte array holding abc and then a zero, the zero lies at offset 3 and n is 3.
    const void *nul = memchr(cd->data, 0, static_cast<size_t>(cd->size));
    Kv_ssize_t n = nul ? static_cast<const char *>(nul) - cd->data : cd->size;
    return KvBytes_FromStringAndSize(cd->data, n);
}

int charValueSet(KvObject *self, KvObject *value, void *) noexcept {
    if (!value) {
        KvErr_Format(KvExc_AttributeError, "attribute 'value' of '%.100s' objects cannot be deleted",
                     KV_TYPE(self)->tp_name);
        return -1;
    }
    if (!KvBytes_Check(value)) {
        KvErr_Format(KvExc_TypeError, "attribute 'value' must be bytes, not %T", value);
        return -1;
    }
    CDataObject *cd = asCData(self);
    Kv_ssize_t n = KvBytes_GET_SIZE(value);
    if (n > cd->size) {
        KvErr_SetString(KvExc_ValueError, "byte string too long");
        return -1;
    }
    memcpy(cd->data, KvBytes_AS_STRING(value), static_cast<size_t>(n));
    // The terminator is written only if there is room: 3 bytes put into an array of 8 set index 3
    // to zero and leave 4 to 7 alone, while 8 bytes fill the array without one.
    if (n < cd->size) cd->data[n] = '\0';
    return 0;
}

KvObject *wideValueGet(KvObject *self, void *) noexcept {
    CDataObject *cd = asCData(self);
    const auto *p = reinterpret_cast<const Kv_wchar *>(cd->data);
    // size counts bytes, so it is divided to get a limit in wide characters. Testing n < cap first
    // keeps the loop from reading past the end of an array that holds no zero.
    Kv_ssize_t cap = cd->size / static_cast<Kv_ssize_t>(sizeof(Kv_wchar)), n = 0;
    while (n < cap && p[n]) ++n;
    return KvUnicode_FromWideChar(p, n);
}

int wideValueSet(KvObject *self, KvObject *value, void *) noexcept {
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "can't delete attribute");
        return -1;
    }
    if (!KvUnicode_Check(value)) {
        KvErr_Format(KvExc_TypeError, "unicode string expected instead of %s instance", KV_TYPE(value)->tp_name);
        return -1;
    }
    CDataObject *cd = asCData(self);
    Kv_ssize_t cap = cd->size / static_cast<Kv_ssize_t>(sizeof(Kv_wchar));
    // With a null buffer the call returns the units needed including the terminator, which the
    // decrement removes. For cap 4, a string of 3 units gives 4, then 3, and is copied with its
    // terminator; one of 4 units fills the array without one; one of 5 is refused.
    Kv_ssize_t units = KvUnicode_AsWideChar(value, nullptr, 0);
    if (units < 0) return -1;
    --units;
    if (units > cap) {
        KvErr_SetString(KvExc_ValueError, "string too long");
        return -1;
    }
    if (KvUnicode_AsWideChar(value, reinterpret_cast<Kv_wchar *>(cd->data), units < cap ? units + 1 : units) < 0)
        return -1;
    return 0;
}

KvGetSetEntry charArrayGetSets[] = {
    {"raw", charRawGet, charRawSet, "value", nullptr},
    {"value", charValueGet, charValueSet, "string value", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvGetSetEntry wideArrayGetSets[] = {
    {"value", wideValueGet, wideValueSet, "string value", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int addGetSets(KvTypeObject *type, KvGetSetEntry *entries) noexcept {
    for (KvGetSetEntry *e = entries; e->name; ++e) {
        Ref descr{KvDescr_NewGetSet(type, e)};
        if (!descr) return -1;
        // Writing straight into the type's dict bypasses the attribute lookup caches, which is why
        // KvType_Modified follows the loop.
        if (KvDict_SetItemString(_KvType_GetDict(type), e->name, descr.get()) < 0) return -1;
    }
    KvType_Modified(type);
    return 0;
}

// ---- the metatype ----

int arrayMetaInit(KvObject *self, KvObject *, KvObject *) noexcept {
    // arrayTypeFor gets here by calling the metatype, and a class statement deriving from an array
    // class does the same. The two attributes are looked up on the finished class, so either may
    // be inherited from a base.
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(self));
    if (!st) return -1;
    KvObject *lengthObj = nullptr;
    if (KvObject_GetOptionalAttrString(self, "_length_", &lengthObj) < 0) return -1;
    if (!lengthObj) {
        KvErr_SetString(KvExc_AttributeError, "class must define a '_length_' attribute");
        return -1;
    }
    Ref lengthRef{lengthObj};
    if (!KvLong_Check(lengthObj)) {
        KvErr_SetString(KvExc_TypeError, "The '_length_' attribute must be an integer");
        return -1;
    }
    int overflow = 0;
    long long length = KvLong_AsLongLongAndOverflow(lengthObj, &overflow);
    if (length == -1 && KvErr_Occurred()) return -1;
    // When the number does not fit, the conversion returns -1 without an exception and puts the
    // sign in overflow. A huge negative number thus gets the same error as -5, and a huge positive
    // one gets its own. Zero is allowed.
    if (overflow < 0 || (!overflow && length < 0)) {
        KvErr_SetString(KvExc_ValueError, "The '_length_' attribute must not be negative");
        return -1;
    }
    if (overflow > 0) {
        KvErr_SetString(KvExc_OverflowError, "The '_length_' attribute is too large");
        return -1;
    }
    KvObject *itemType = nullptr;
    if (KvObject_GetOptionalAttrString(self, "_type_", &itemType) < 0) return -1;
    if (!itemType) {
        KvErr_SetString(KvExc_AttributeError, "class must define a '_type_' attribute");
        return -1;
    }
    Ref itemRef{itemType};
    auto *type = reinterpret_cast<KvTypeObject *>(self);
    StgInfo *info = stginfoInit(st, type);
    if (!info) return -1;
    StgInfo *item = stginfoOfType(st, itemType);
    if (!item) {
        KvErr_SetString(KvExc_TypeError, "_type_ must have storage info");
        return -1;
    }
    if (!(info->format = copyText(item->format ? item->format : "B"))) return -1;
    info->ndim = item->ndim + 1;
    info->shape = static_cast<int64_t *>(KvMem_Malloc(sizeof(int64_t) * static_cast<size_t>(info->ndim)));
    if (!info->shape) {
        KvErr_NoMemory();
        return -1;
    }
    // The new dimension goes first: an array of 3 over an item of shape [4, 5] has ndim 3 and
    // shape [3, 4, 5].
    info->shape[0] = length;
    for (int32_t i = 0; i < item->ndim; ++i) info->shape[i + 1] = item->shape[i];
    // Dividing keeps the test itself from overflowing: items of 8 bytes allow at most INT64_MAX /
    // 8 of them. A zero-sized item skips the test, since it would divide by zero and the product
    // is 0 anyway.
    if (item->size && INT64_MAX / item->size < length) {
        KvErr_SetString(KvExc_OverflowError, "array too large");
        return -1;
    }
    info->size = item->size * length;
    info->align = item->align;
    info->length = length;
    info->item_type = itemRef.release();
    info->param_maker = arrayParam;
    // Function calls pass an array as a pointer to its memory, in step with arrayParam, so the ffi
    // type is a pointer and does not describe the elements.
    info->ffi = ffi_type_pointer;
    info->ffi.elements = nullptr;
    // The mark spreads upward: an array whose items are or contain pointers contains pointers
    // itself, at whatever depth of nesting.
    if (item->flags & (STGFLAG_POINTER | STGFLAG_HAS_POINTER)) info->flags |= STGFLAG_HAS_POINTER;
    // Character items are recognised by comparing getter functions. The null test keeps an item
    // type without a getter from matching by accident.
    if (item->getter && item->getter == formatGetter('c')) return addGetSets(type, charArrayGetSets);
    if (item->getter && item->getter == formatGetter('u')) return addGetSets(type, wideArrayGetSets);
    return 0;
}

KvObject *arrayFromParam(KvObject *cls, KvObject *value) noexcept { return genericFromParam(cls, value); }

KvMethodEntry arrayMetaMethods[6];

KvSlotEntry arrayMetaSlots[] = {
    {Kv_tp_init, reinterpret_cast<void *>(arrayMetaInit)},
    {Kv_tp_methods, arrayMetaMethods},
    {Kv_tp_doc, const_cast<char *>("metatype for the Array Objects")},
    {0, nullptr},
};

// ---- instances ----

Kv_ssize_t arrayLength(KvObject *self) noexcept { return asCData(self)->length; }

KvObject *arrayItem(KvObject *self, Kv_ssize_t index) noexcept {
    CDataObject *cd = asCData(self);
    // An instance of length 0 lets no index through, so access to an empty array stops here, ahead
    // of the division by the class length below.
    if (index < 0 || index >= cd->length) {
        KvErr_SetString(KvExc_IndexError, "invalid index");
        return nullptr;
    }
    ForeignState *st = stateOfObject(self);
    if (!st) return nullptr;
    StgInfo *info = stginfoOfObject(st, self);
    // Four items of 4 bytes give a size of 16 and an elemSize of 4, so index 2 lies 8 bytes into
    // the data.
    int64_t elemSize = info->size / info->length;
    return cdataGetValue(st, info->item_type, nullptr, self, index, elemSize, cd->data + index * elemSize);
}

int arrayAssItem(KvObject *self, Kv_ssize_t index, KvObject *value) noexcept {
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "Array does not support item deletion");
        return -1;
    }
    CDataObject *cd = asCData(self);
    if (index < 0 || index >= cd->length) {
        KvErr_SetString(KvExc_IndexError, "invalid index");
        return -1;
    }
    ForeignState *st = stateOfObject(self);
    if (!st) return -1;
    StgInfo *info = stginfoOfObject(st, self);
    int64_t elemSize = info->size / info->length;
    return cdataSetValue(st, cd, info->item_type, nullptr, value, index, elemSize, cd->data + index * elemSize);
}

KvObject *arraySubscript(KvObject *self, KvObject *key) noexcept {
    CDataObject *cd = asCData(self);
    if (KvIndex_Check(key)) {
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return nullptr;
        // The length is added once: for length 5, -1 becomes 4, while -7 becomes -2 and is then
        // rejected by arrayItem.
        if (i < 0) i += cd->length;
        return arrayItem(self, i);
    }
    if (!KvSlice_Check(key)) {
        KvErr_SetString(KvExc_TypeError, "indices must be integers");
        return nullptr;
    }
    Kv_ssize_t start, stop, step;
    if (KvSlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    // Clamps start and stop to the array and returns the element count, so the copy loops below
    // need no bounds tests of their own. For length 5, the slice 4::-2 has count 3 and visits the
    // indices 4, 2 and 0.
    Kv_ssize_t count = KvSlice_AdjustIndices(cd->length, &start, &stop, step);
    ForeignState *st = stateOfObject(self);
    if (!st) return nullptr;
    StgInfo *info = stginfoOfObject(st, self);
    StgInfo *item = stginfoOfType(st, info->item_type);
    if (item && item->getter == formatGetter('c')) {
        if (count <= 0) return KvBytes_FromStringAndSize("", 0);
        if (step == 1) return KvBytes_FromStringAndSize(cd->data + start, count);
        Ref out{KvBytes_FromStringAndSize(nullptr, count)};
        if (!out) return nullptr;
        char *dst = KvBytes_AS_STRING(out.get());
        for (Kv_ssize_t k = 0; k < count; ++k) dst[k] = cd->data[start + k * step];
        return out.release();
    }
    if (item && item->getter == formatGetter('u')) {
        if (count <= 0) return KvUnicode_FromWideChar(nullptr, 0);
        auto *units = static_cast<Kv_wchar *>(KvMem_Malloc(sizeof(Kv_wchar) * static_cast<size_t>(count)));
        if (!units) return KvErr_NoMemory();
        const auto *src = reinterpret_cast<const Kv_wchar *>(cd->data);
        for (Kv_ssize_t k = 0; k < count; ++k) units[k] = src[start + k * step];
        // The conversion copies the units, so the temporary buffer is freed whether it succeeded
        // or returned null.
        KvObject *text = KvUnicode_FromWideChar(units, count);
        KvMem_Free(units);
        return text;
    }
    Ref list{KvList_New(count > 0 ? count : 0)};
    if (!list) return nullptr;
    for (Kv_ssize_t k = 0; k < count; ++k) {
        KvObject *v = arrayItem(self, start + k * step);
        if (!v) return nullptr;
        KvList_SET_ITEM(list.get(), k, v);
    }
    return list.release();
}

int arrayAssSubscript(KvObject *self, KvObject *key, KvObject *value) noexcept {
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "Array does not support item deletion");
        return -1;
    }
    CDataObject *cd = asCData(self);
    if (KvIndex_Check(key)) {
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return -1;
        if (i < 0) i += cd->length;
        return arrayAssItem(self, i, value);
    }
    if (!KvSlice_Check(key)) {
        KvErr_SetString(KvExc_TypeError, "indices must be integer");
        return -1;
    }
    Kv_ssize_t start, stop, step;
    if (KvSlice_Unpack(key, &start, &stop, &step) < 0) return -1;
    Kv_ssize_t count = KvSlice_AdjustIndices(cd->length, &start, &stop, step);
    Kv_ssize_t other = KvSequence_Length(value);
    if (other < 0) return -1;
    // The array cannot grow or shrink, so the lengths must match even for a step of 1. Elements
    // are then stored one at a time, and a failure partway leaves the earlier ones changed.
    if (other != count) {
        KvErr_SetString(KvExc_ValueError, "Can only assign sequence of same size");
        return -1;
    }
    for (Kv_ssize_t k = 0; k < count; ++k) {
        Ref item{KvSequence_GetItem(value, k)};
        if (!item || arrayAssItem(self, start + k * step, item.get()) < 0) return -1;
    }
    return 0;
}

int arrayInit(KvObject *self, KvObject *args, KvObject *) noexcept {
    if (!KvTuple_Check(args)) {
        KvErr_SetString(KvExc_TypeError, "args not a tuple?");
        return -1;
    }
    // A subclass that overrides item assignment has a different function in this slot, and its
    // arguments then go through KvSequence_SetItem so that the override is used. Fewer arguments
    // than elements are accepted; on the direct path, one too many fails with arrayAssItem's index
    // error.
    bool own = KV_TYPE(self)->tp_as_map && KV_TYPE(self)->tp_as_map->mp_ass_subscript == arrayAssSubscript;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(args); ++i) {
        KvObject *v = KvTuple_GET_ITEM(args, i);
        int rc = own ? arrayAssItem(self, i, v) : KvSequence_SetItem(self, i, v);
        if (rc < 0) return -1;
    }
    return 0;
}

KvObject *arrayClassGetItem(KvObject *cls, KvObject *arg) noexcept { return Kv_GenericAlias(cls, arg); }

KvMethodEntry arrayMethods[] = {
    {"__class_getitem__", KV_CFUNC(arrayClassGetItem), METH_ONEARG | METH_CLASS,
     "Arrays are generic over the type of their elements"},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry arraySlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(cdataNewOwned)},
    {Kv_tp_init, reinterpret_cast<void *>(arrayInit)},
    {Kv_sq_length, reinterpret_cast<void *>(arrayLength)},
    {Kv_sq_item, reinterpret_cast<void *>(arrayItem)},
    {Kv_sq_ass_item, reinterpret_cast<void *>(arrayAssItem)},
    {Kv_mp_length, reinterpret_cast<void *>(arrayLength)},
    {Kv_mp_subscript, reinterpret_cast<void *>(arraySubscript)},
    {Kv_mp_ass_subscript, reinterpret_cast<void *>(arrayAssSubscript)},
    {Kv_tp_methods, arrayMethods},
    {Kv_tp_doc, const_cast<char *>(
                    "Abstract base class for arrays.\n\n"
                    "The recommended way to create concrete array types is by multiplying any\n"
                    "cforeign data type with a non-negative integer. Alternatively, you can subclass\n"
                    "this type and define _length_ and _type_ class variables. Array elements can\n"
                    "be read and written using standard subscript and slice accesses for slice\n"
                    "reads, the resulting object is not itself an Array.")},
    {0, nullptr},
};

// ---- the cache's remover ----

struct DictRemover {
    // Serves as the callback of the weak proxy to a cached class. The cache dict holds the proxy,
    // the proxy holds the remover, and the remover holds the dict; that cycle is why the type
    // supports garbage collection.
    KvObject ob_base;
    KvObject *key;
    KvObject *dict;
};

KvObject *removerCall(KvObject *op, KvObject *, KvObject *) noexcept {
    auto *self = reinterpret_cast<DictRemover *>(op);
    if (self->key && self->dict) {
        // This runs as a weak reference callback while the class is going away, where no caller
        // could receive an exception, so a failed delete is reported as unraisable.
        if (KvDict_DelItem(self->dict, self->key) < 0)
            KvErr_FormatUnraisable("Exception ignored while calling _cforeign.DictRemover");
    }
    Kv_CLEAR(self->key);
    Kv_CLEAR(self->dict);
    return Kv_NewRef(Kv_None);
}

int removerTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    auto *self = reinterpret_cast<DictRemover *>(op);
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(self->key);
    Kv_VISIT(self->dict);
    return 0;
}

int removerClear(KvObject *op) noexcept {
    auto *self = reinterpret_cast<DictRemover *>(op);
    Kv_CLEAR(self->key);
    Kv_CLEAR(self->dict);
    return 0;
}

void removerDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    // Untracked first, so that a collection set off by the releases below cannot visit a
    // half-cleared object.
    KvObject_GC_UnTrack(op);
    removerClear(op);
    type->tp_free(op);
    Kv_DECREF(type);
}

KvSlotEntry removerSlots[] = {
    {Kv_tp_call, reinterpret_cast<void *>(removerCall)},
    {Kv_tp_traverse, reinterpret_cast<void *>(removerTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(removerClear)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(removerDealloc)},
    {Kv_tp_doc, const_cast<char *>("deletes a key from a dictionary")},
    {0, nullptr},
};

}  // namespace

void arraySetupMethods() noexcept {
    // Must run before the metatype is created from arrayMetaSpec. Until then the first name in the
    // table is null, which reads as its end, and the type would get none of these methods.
    arrayMetaMethods[0] = {"from_param", KV_CFUNC(arrayFromParam), METH_ONEARG,
                           "Convert a Kavrel object into a function call parameter."};
    for (int i = 0; i < 4; ++i) arrayMetaMethods[i + 1] = constructorMethods[i];
    arrayMetaMethods[5] = {nullptr, nullptr, 0, nullptr};
}

KvObject *arrayTypeFor(ForeignState *st, KvObject *itemType, Kv_ssize_t length) noexcept {
    Ref key{Kv_BuildValue("(On)", itemType, length)};
    if (!key) return nullptr;
    KvObject *found = nullptr;
    if (KvDict_GetItemRef(st->array_type_cache, key.get(), &found) < 0) return nullptr;
    if (found) {
        Ref entry{found};
        if (KV_IS_TYPE(found, &_KvWeakref_ProxyType) || KV_IS_TYPE(found, &_KvWeakref_CallableProxyType)) {
            KvObject *target = nullptr;
            if (KvWeakref_GetRef(found, &target) < 0) return nullptr;
            // A proxy can still be in the cache after its class has died. A null target then falls
            // through, and the new class's proxy replaces the dead one under the same key.
            if (target) return target;
        } else {
            return entry.release();
        }
    }
    if (!KvType_Check(itemType)) {
        KvErr_SetString(KvExc_TypeError, "Expected a type object");
        return nullptr;
    }
    Ref name{KvUnicode_FromFormat("%.200s_Array_%zd", reinterpret_cast<KvTypeObject *>(itemType)->tp_name, length)};
    if (!name) return nullptr;
    Ref lengthObj{KvLong_FromSsize_t(length)};
    if (!lengthObj) return nullptr;
    Ref ns{Kv_BuildValue("{sOsO}", "_length_", lengthObj.get(), "_type_", itemType)};
    if (!ns) return nullptr;
    // This is the call a class statement makes, metatype(name, bases, namespace), so arrayMetaInit
    // validates the length and item type; a negative length raises its ValueError there.
    Ref cls{KvObject_CallFunction(reinterpret_cast<KvObject *>(st->array_meta), "O(O)O", name.get(),
                                  reinterpret_cast<KvObject *>(st->array_base), ns.get())};
    if (!cls) return nullptr;
    auto *remover = reinterpret_cast<DictRemover *>(st->dict_remover_type->tp_alloc(st->dict_remover_type, 0));
    if (!remover) return nullptr;
    Ref removerRef{remover};
    remover->key = Kv_NewRef(key.get());
    remover->dict = Kv_NewRef(st->array_type_cache);
    // The cache gets a weak proxy and so does not keep the class alive. The strong reference in
    // cls goes to the caller, and when the last one is dropped the remover is called.
    Ref proxy{KvWeakref_NewProxy(cls.get(), removerRef.get())};
    if (!proxy) return nullptr;
    if (KvDict_SetItem(st->array_type_cache, key.get(), proxy.get()) < 0) return nullptr;
    return cls.release();
}

// A basic size of 0 makes the type inherit the instance size of its base.
KvType_Spec arrayMetaSpec = {"_cforeign.KvCArrayType", 0, 0,
                             Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                             arrayMetaSlots};
KvType_Spec arraySpec = {"_cforeign.Array", 0, 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                         arraySlots};
KvType_Spec dictRemoverSpec = {"_cforeign.DictRemover", static_cast<int32_t>(sizeof(DictRemover)), 0,
                               Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE, removerSlots};

}  // namespace kv::cforeign
