// Modules/_cforeign/structure.cpp: structure and union classes. Setting `_fields_` asks
// cforeign._layout.get_layout for the members' places and installs the result (size,
// alignment, buffer format, the libffi element list, one CField per member); `_anonymous_`
// lifts the members of nested records into the outer class.

#include "cforeign.h"

#include <string.h>

namespace kv::cforeign {
namespace {

// Unchecked cast; op has to be a cforeign data instance.
CDataObject *asCData(KvObject *op) noexcept { return reinterpret_cast<CDataObject *>(op); }

// Item i of the exact list or tuple KvSequence_Fast returned (borrowed).
KvObject *fastItem(KvObject *seq, Kv_ssize_t i) noexcept {
    return KvList_CheckExact(seq) ? KvList_GET_ITEM(seq, i) : KvTuple_GET_ITEM(seq, i);
}

// ---- the structure parameter object (a by-value copy of a larger structure) ----

struct StructParam {
    KvObject ob_base;
    // Owned block with the bytes that are passed to the call; freed in structParamDealloc.
    void *copy;
    // Strong reference to the structure the bytes were copied from, so whatever that instance
    // keeps alive stays valid while the copy is in use.
    KvObject *keep;
};

int structParamTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    // An instance of a type made from a spec owns a reference to its type, so the collector has to
    // be shown that one as well as keep.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(reinterpret_cast<StructParam *>(op)->keep);
    return 0;
}

int structParamClear(KvObject *op) noexcept {
    Kv_CLEAR(reinterpret_cast<StructParam *>(op)->keep);
    return 0;
}

// The object is untracked first so the collector cannot visit it half torn down. The type is saved
// at the start and released last, because tp_free still needs it and the object's own header is
// gone afterwards.
void structParamDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    auto *self = reinterpret_cast<StructParam *>(op);
    Kv_CLEAR(self->keep);
    KvMem_Free(self->copy);
    type->tp_free(op);
    Kv_DECREF(type);
}

KvSlotEntry structParamSlots[] = {
    {Kv_tp_traverse, reinterpret_cast<void *>(structParamTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(structParamClear)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(structParamDealloc)},
    {0, nullptr},
};

// Packs a structure for a by-value argument. Up to 8 bytes, the record points straight at the
// instance's data and holds the instance. Anything larger is copied, so a 24-byte structure
// changed after this point still reaches the call with its earlier contents.
CArgObject *structParam(ForeignState *st, KvObject *instance) noexcept {
    StgInfo *info = stginfoOfObject(st, instance);
    CDataObject *cd = asCData(instance);
    CArgObject *param = newCallParam(st);
    if (!param) return nullptr;
    param->tag = "V";
    param->arg_ffi_type = &info->ffi;
    param->struct_size = cd->size;
    if (cd->size <= 8) {
        param->value.p = cd->data;
        param->obj = Kv_NewRef(instance);
        return param;
    }
    void *copy = KvMem_Malloc(static_cast<size_t>(cd->size));
    if (!copy) {
        Kv_DECREF(param);
        KvErr_NoMemory();
        return nullptr;
    }
    memcpy(copy, cd->data, static_cast<size_t>(cd->size));
    // Until the holder exists nothing owns the copy, which is why this failure path frees it by
    // hand. Once stored in the holder it is freed with it, and the holder itself belongs to
    // param->obj.
    auto *holder = reinterpret_cast<StructParam *>(st->struct_param_type->tp_alloc(st->struct_param_type, 0));
    if (!holder) {
        KvMem_Free(copy);
        Kv_DECREF(param);
        return nullptr;
    }
    holder->copy = copy;
    holder->keep = Kv_NewRef(instance);
    param->value.p = copy;
    param->obj = reinterpret_cast<KvObject *>(holder);
    return param;
}

// ---- anonymous members ----

int liftAnonymousMembers(ForeignState *st, KvObject *type, CFieldObject *descr, int64_t index,
                         int64_t offset) noexcept {
    Ref fields{KvObject_GetAttrString(descr->type, "_fields_")};
    if (!fields) return -1;
    Ref seq{KvSequence_Fast(fields.get(), "_fields_ must be a sequence")};
    if (!seq) return -1;
    Kv_ssize_t n = KvSequence_Fast_GET_SIZE(seq.get());
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvObject *entry = fastItem(seq.get(), i);
        KvObject *name, *ftype, *extra = nullptr;
        // An entry is a name and a type, with an optional third item that is accepted but not used
        // here. The parsed references are borrowed from the entry.
        if (!KvArg_ParseTuple(entry, "OO|O", &name, &ftype, &extra)) return -1;
        Ref inner{KvObject_GetAttr(descr->type, name)};
        if (!inner) return -1;
        if (!KV_IS_TYPE(inner.get(), st->cfield_type)) {
            KvErr_SetString(KvExc_TypeError, "unexpected type");
            return -1;
        }
        auto *f = reinterpret_cast<CFieldObject *>(inner.get());
        // A nested anonymous member is not copied itself; its own members are lifted instead, with
        // the positions added up. If the outer record sits at offset 8 and the inner one at 4
        // within it, the innermost members are lifted with offset 12.
        if (f->anonymous) {
            if (liftAnonymousMembers(st, type, f, index + f->index, offset + f->byte_offset) < 0) return -1;
            continue;
        }
        Ref lifted{newCFieldCopy(st, f, index, offset)};
        if (!lifted || KvObject_SetAttr(type, name, lifted.get()) < 0) return -1;
    }
    return 0;
}

// Handles `_anonymous_` for a class whose descriptors are already in place, since each name is
// looked up as an attribute. A class without the attribute has nothing to do and succeeds. Errors
// other than a missing attribute are passed on unchanged.
int processAnonymousList(ForeignState *st, KvObject *type) noexcept {
    KvObject *anon = nullptr;
    if (KvObject_GetOptionalAttrString(type, "_anonymous_", &anon) < 0) return -1;
    if (!anon) return 0;
    Ref anonRef{anon};
    Ref seq{KvSequence_Fast(anon, "_anonymous_ must be a sequence")};
    if (!seq) return -1;
    for (Kv_ssize_t i = 0; i < KvSequence_Fast_GET_SIZE(seq.get()); ++i) {
        KvObject *name = fastItem(seq.get(), i);
        Ref descr{KvObject_GetAttr(type, name)};
        if (!descr) {
            if (!KvErr_ExceptionMatches(KvExc_AttributeError)) return -1;
            KvErr_Clear();   // a name with no attribute at all is named the same way
        }
        if (!descr || !KV_IS_TYPE(descr.get(), st->cfield_type)) {
            KvErr_Format(KvExc_AttributeError, "'%U' is specified in _anonymous_ but not in _fields_", name);
            return -1;
        }
        auto *f = reinterpret_cast<CFieldObject *>(descr.get());
        // The mark is what liftAnonymousMembers tests when this class is later nested anonymously
        // in another one, so the lifting carries on through several levels.
        f->anonymous = 1;
        if (liftAnonymousMembers(st, type, f, f->index, f->byte_offset) < 0) return -1;
    }
    return 0;
}

// An array's own libffi record is that of a pointer, since arrays travel to calls as
// pointers. Inside a structure that would misplace whatever follows and send the members
// through the wrong registers, so an array member is spelled out down to the items of its
// innermost dimension: an array of two arrays of two floats is described as four floats,
// the way a C compiler sees the same bytes. Null when some level has no C type below it;
// *tooMany is set when the item count cannot be held.
StgInfo *innermostItem(ForeignState *st, KvObject *arrayType, int64_t *count, bool *tooMany) noexcept {
    *count = 1;
    *tooMany = false;
    KvObject *type = arrayType;
    StgInfo *info = stginfoOfType(st, type);
    // Each turn multiplies in one dimension and steps down to the item type. For two arrays of two
    // floats, count goes 1, 2, 4 and the loop stops at float.
    while (info && isArrayType(st, type)) {
        // Apart from overflow of the product itself, the count is capped well below the address
        // range, so that count + 1 pointers can still be expressed as a byte size later.
        if (__builtin_mul_overflow(*count, info->length, count) ||
            *count > static_cast<int64_t>(SIZE_MAX / (4 * sizeof(ffi_type *)))) {
            *tooMany = true;
            return nullptr;
        }
        type = info->item_type;
        info = type ? stginfoOfType(st, type) : nullptr;
    }
    return info;
}

// Small structures holding arrays are described to libffi with each array spelled out as a
// structure of its items, so that they travel in registers the way a C compiler passes them.
ffi_type **expandArrayElements(ForeignState *st, KvObject *fieldTuple, int64_t baseLength, const StgInfo *base) noexcept {
    // The first pass only measures and checks, the second fills. All of it goes into one block:
    // the element list, then the pointer pool for the expanded arrays, then one ffi_type per
    // array. A single KvMem_Free of the list therefore releases everything, just as for a list
    // built without expansion.
    Kv_ssize_t n = KvTuple_GET_SIZE(fieldTuple);
    int64_t arrays = 0, pool = 0;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        auto *f = reinterpret_cast<CFieldObject *>(KvTuple_GET_ITEM(fieldTuple, i));
        if (!isArrayType(st, f->type)) {
            pool += 1;
            continue;
        }
        int64_t count;
        bool tooMany;
        if (!innermostItem(st, f->type, &count, &tooMany)) {
            if (tooMany) {
                KvErr_NoMemory();
            } else {
                KvErr_Format(KvExc_TypeError, "second item in _fields_ tuple (index %zd) must be a C type", i);
            }
            return nullptr;
        }
        ++arrays;
        // The extra one is the null that ends each array's own element list. A small total size
        // does not bound the count, because items may have size zero, so the sums are checked here
        // and below.
        if (__builtin_add_overflow(pool, count + 1, &pool)) {
            KvErr_NoMemory();
            return nullptr;
        }
    }
    // For a float followed by an array of three floats and no base, listCount is 0 + 2 + 1 = 3 and
    // pool is 1 + (3 + 1) = 5. With 8-byte pointers that is 64 bytes, followed by one ffi_type.
    size_t listCount = static_cast<size_t>(baseLength + n + 1);
    size_t pointers, pointerBytes, recordBytes, bytes;
    if (__builtin_add_overflow(listCount, static_cast<size_t>(pool), &pointers) ||
        __builtin_mul_overflow(pointers, sizeof(ffi_type *), &pointerBytes) ||
        __builtin_mul_overflow(static_cast<size_t>(arrays), sizeof(ffi_type), &recordBytes) ||
        __builtin_add_overflow(pointerBytes, recordBytes, &bytes)) {
        KvErr_NoMemory();
        return nullptr;
    }
    auto *block = static_cast<char *>(KvMem_Calloc(1, bytes));
    if (!block) {
        KvErr_NoMemory();
        return nullptr;
    }
    auto **list = reinterpret_cast<ffi_type **>(block);
    ffi_type **poolNext = list + listCount;
    auto *records = reinterpret_cast<ffi_type *>(list + listCount + pool);
    // Members inherited from the base come first, in the base's order, and share the base's type
    // records by address.
    if (base && baseLength) memcpy(list, base->ffi.elements, static_cast<size_t>(baseLength) * sizeof(ffi_type *));
    for (Kv_ssize_t i = 0; i < n; ++i) {
        auto *f = reinterpret_cast<CFieldObject *>(KvTuple_GET_ITEM(fieldTuple, i));
        StgInfo *finfo = stginfoOfType(st, f->type);
        if (!isArrayType(st, f->type)) {
            list[baseLength + i] = &finfo->ffi;
            continue;
        }
        int64_t count;
        bool tooMany;
        // This cannot return null now: the first pass went over the same members and returned
        // early if it did.
        StgInfo *item = innermostItem(st, f->type, &count, &tooMany);
        // The array is presented as a structure whose elements are count times the same item
        // record. For three floats that is size 12, alignment 4 and four pool entries, the last
        // one null.
        ffi_type *rec = records++;
        rec->size = static_cast<size_t>(count) * item->ffi.size;
        rec->alignment = item->ffi.alignment;
        rec->type = FFI_TYPE_STRUCT;
        rec->elements = poolNext;
        for (int64_t k = 0; k < count; ++k) *poolNext++ = &item->ffi;
        *poolNext++ = nullptr;
        list[baseLength + i] = rec;
    }
    list[baseLength + n] = nullptr;
    return list;
}

}  // namespace

// Makes dst an independent copy of src, used when a class inherits its layout unchanged. dst's old
// contents are released first, so dst and src must be different records. Returns -1 with an
// exception set if memory runs out.
int copyStorageInfo(StgInfo *dst, const StgInfo *src) noexcept {
    KvMem_Free(dst->ffi.elements);
    KvMem_Free(dst->format);
    KvMem_Free(dst->shape);
    dst->ffi.elements = nullptr;
    dst->format = nullptr;
    dst->shape = nullptr;
    // The references dst held have to be dropped before the assignment below overwrites the
    // pointers to them.
    stginfoClearRefs(dst);
    *dst = *src;
    // The copy is a new class's record: it may still be given fields of its own, and the pointer
    // type cached for src does not belong to it.
    dst->final = 0;
    dst->pointer_type = nullptr;
    // After the plain assignment these three point at src's blocks. They are cleared before the
    // first allocation, so if one fails, dst is left with null rather than with memory that src
    // would also free.
    dst->ffi.elements = nullptr;
    dst->format = nullptr;
    dst->shape = nullptr;
    // The assignment copied these pointers without counting them, so each gets its own reference
    // here.
    Kv_XINCREF(dst->item_type);
    Kv_XINCREF(dst->argtypes);
    Kv_XINCREF(dst->converters);
    Kv_XINCREF(dst->restype);
    Kv_XINCREF(dst->retval_checker);
    Kv_XINCREF(dst->owner_module);
    if (src->format && !(dst->format = copyText(src->format))) return -1;
    if (src->shape) {
        size_t bytes = sizeof(int64_t) * static_cast<size_t>(src->ndim);
        // Requesting at least one byte keeps a zero-dimensional shape from depending on what an
        // allocation of size zero returns.
        dst->shape = static_cast<int64_t *>(KvMem_Malloc(bytes ? bytes : 1));
        if (!dst->shape) {
            KvErr_NoMemory();
            return -1;
        }
        memcpy(dst->shape, src->shape, bytes);
    }
    if (src->ffi.elements) {
        // The list has one entry per member plus the closing null, so a structure with 3 members
        // copies 4 pointers. The records they point at are shared with src, not duplicated.
        size_t bytes = sizeof(ffi_type *) * static_cast<size_t>(src->length + 1);
        dst->ffi.elements = static_cast<ffi_type **>(KvMem_Malloc(bytes));
        if (!dst->ffi.elements) {
            KvErr_NoMemory();
            return -1;
        }
        memcpy(dst->ffi.elements, src->ffi.elements, bytes);
    }
    return 0;
}

// Everything is built aside and installed only once every step succeeded, so a failed
// assignment leaves the class without a layout or descriptors: a size, format or element list
// that disagree, or descriptors over memory the instances lack, would have native code read
// past an instance. What is safe to keep stays: the member types already taken in are final,
// and so is a class refused for containing itself.
int applyFieldsLayout(ForeignState *st, KvObject *type, KvObject *fields, bool isStruct) noexcept {
    // A null fields value means there is no layout to apply, which is not an error.
    if (!fields) return 0;
    StgInfo *info = stginfoOfType(st, type);
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "cforeign state is not initialized");
        return -1;
    }
    auto *tp = reinterpret_cast<KvTypeObject *>(type);
    KvObject *baseObj = reinterpret_cast<KvObject *>(tp->tp_base);
    StgInfo *base = baseObj ? stginfoOfType(st, baseObj) : nullptr;
    // A class becomes final once it has a layout or something else relies on its present one, and
    // it then rejects new fields.
    if (info->final) {
        KvErr_SetString(KvExc_AttributeError, "_fields_ is final");
        return -1;
    }
    Ref getLayout{KvImport_ImportModuleAttrString("cforeign._layout", "get_layout")};
    if (!getLayout) return -1;
    Ref kwnames{Kv_BuildValue("(ss)", "is_struct", "base")};
    if (!kwnames) return -1;
    // The first two entries are positional and the last two match kwnames in order, hence the
    // argument count of 2 in the call. The base is passed only if it has a storage record;
    // otherwise get_layout receives None.
    KvObject *callArgs[4] = {type, fields, isStruct ? Kv_True : Kv_False, base ? baseObj : Kv_None};
    Ref result{KvObject_Vectorcall(getLayout.get(), callArgs, 2, kwnames.get())};
    if (!result) return -1;
    auto readSize = [&](const char *name, const char *message, int64_t *out) {
        Ref v{KvObject_GetAttrString(result.get(), name)};
        if (!v) return false;
        long long x = KvLong_AsLongLong(v.get());
        // -1 is both the error marker and a possible value. With no exception pending it is a real
        // -1, and the test for negative numbers reports it.
        if (x == -1 && KvErr_Occurred()) return false;
        if (x < 0) {
            KvErr_SetString(KvExc_ValueError, message);
            return false;
        }
        *out = x;
        return true;
    };
    int64_t align, size;
    if (!readSize("align", "align must be a non-negative integer", &align) ||
        !readSize("size", "size must be a non-negative integer", &size))
        return -1;
    Ref formatObj{KvObject_GetAttrString(result.get(), "format_spec")};
    if (!formatObj) return -1;
    const char *formatText = KvUnicode_AsUTF8AndSize(formatObj.get(), nullptr);
    if (!formatText) return -1;
    // formatText points into formatObj, which is released on return. The record needs a block of
    // its own that it can later free.
    char *format = copyText(formatText);
    if (!format) return -1;
    struct FreeOnExit {
        void *p;
        ~FreeOnExit() { KvMem_Free(p); }
    } formatGuard{format};
    Ref fieldList{KvObject_GetAttrString(result.get(), "fields")};
    if (!fieldList) return -1;
    Ref fieldTuple{KvSequence_Tuple(fieldList.get())};
    if (!fieldTuple) return -1;
    Kv_ssize_t n = KvTuple_GET_SIZE(fieldTuple.get());
    int64_t baseLength = base ? base->length : 0;
    // Checked before the element list is sized, so that the base's members, the own members and
    // the closing null together still fit a byte count.
    if (static_cast<uint64_t>(baseLength) + static_cast<uint64_t>(n) + 1 > SIZE_MAX / sizeof(ffi_type *)) {
        KvErr_NoMemory();
        return -1;
    }
    // Each member is checked and its descriptor placed in turn, so that when two problems are
    // present the earlier member's is the one reported. Should anything fail after some
    // descriptors went in, they are taken out again.
    Kv_ssize_t placed = 0, taken = 0;
    // Sets the final mark on the types of the first upTo members, so their layout can no longer
    // change while this class's element list points into their records.
    auto makeFinal = [&](Kv_ssize_t upTo) {
        for (Kv_ssize_t k = 0; k < upTo; ++k) {
            auto *g = reinterpret_cast<CFieldObject *>(KvTuple_GET_ITEM(fieldTuple.get(), k));
            stginfoOfType(st, g->type)->final = 1;
        }
    };
    // Undoes the descriptors placed so far and returns -1, so callers can write return unplace().
    // The pending exception is set aside during the deletions, and errors from these are
    // discarded, so the original problem is what gets reported.
    auto unplace = [&]() {
        KvObject *exc = KvErr_GetRaisedException();
        for (Kv_ssize_t k = 0; k < placed; ++k) {
            auto *g = reinterpret_cast<CFieldObject *>(KvTuple_GET_ITEM(fieldTuple.get(), k));
            if (KvType_Type.tp_setattro(type, g->name, nullptr) < 0) KvErr_Clear();
        }
        makeFinal(taken);
        KvErr_SetRaisedException(exc);
        return -1;
    };
    bool hasArray = false, hasPointer = false, containsItself = false;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvObject *item = KvTuple_GET_ITEM(fieldTuple.get(), i);
        if (!KvType_IsSubtype(KV_TYPE(item), st->cfield_type)) {
            KvErr_Format(KvExc_TypeError, "fields must be of type CField, got %T", item);
            return unplace();
        }
        auto *f = reinterpret_cast<CFieldObject *>(item);
        // The index counts the class's own members from 0, without the base's. It has to match the
        // position, because the element list and the member's place in it are derived from the
        // tuple order.
        if (f->index != i) {
            KvErr_Format(KvExc_ValueError, "field %R index mismatch (expected %zd, got %zd)", f->name, i,
                         static_cast<Kv_ssize_t>(f->index));
            return unplace();
        }
        StgInfo *finfo = stginfoOfType(st, f->type);
        if (!finfo) {
            KvErr_Format(KvExc_TypeError, "type of field %R must be a C type", f->name);
            return unplace();
        }
        if (isArrayType(st, f->type)) hasArray = true;
        // Pointers matter at whatever depth they occur: a member that is one, or a record that
        // contains one, marks the whole class as holding pointers.
        if (finfo->flags & (STGFLAG_POINTER | STGFLAG_HAS_POINTER)) hasPointer = true;
        // A member of the type's own kind is only refused once every member has been looked at.
        if (f->type == type) containsItself = true;
        ++taken;   // the member's type is final from here on, even if its placing fails
        // The plain type's attribute setter is used instead of KvObject_SetAttr. This class's own
        // setter treats the name `_fields_` specially and would start a second layout from within
        // this one.
        if (KvType_Type.tp_setattro(type, f->name, item) < 0) return unplace();
        // taken and placed differ by one when the assignment fails. If that happens at the third
        // member, two descriptors are removed but three member types become final.
        ++placed;
    }
    ffi_type **elements;
    // Both branches yield the same shape: baseLength entries from the base, n of the class's own
    // and a null. Only a structure of at most 16 bytes in total has its array members spelled out;
    // in a larger one, each array is listed with its type's own libffi record.
    if (hasArray && size <= 16) {
        if (!(elements = expandArrayElements(st, fieldTuple.get(), baseLength, base))) return unplace();
    } else {
        elements = static_cast<ffi_type **>(
            KvMem_Calloc(static_cast<size_t>(baseLength + n + 1), sizeof(ffi_type *)));
        if (!elements) {
            KvErr_NoMemory();
            return unplace();
        }
        if (base && baseLength)
            memcpy(elements, base->ffi.elements, static_cast<size_t>(baseLength) * sizeof(ffi_type *));
        for (Kv_ssize_t i = 0; i < n; ++i) {
            auto *f = reinterpret_cast<CFieldObject *>(KvTuple_GET_ITEM(fieldTuple.get(), i));
            elements[baseLength + i] = &stginfoOfType(st, f->type)->ffi;
        }
    }
    // From here the list is freed on every early return, until the record takes it over below and
    // the guard is emptied.
    FreeOnExit elementsGuard{elements};
    if (containsItself) {
        KvErr_SetString(KvExc_AttributeError, "Structure or union cannot contain itself");
        return unplace();
    }
    // No check is left that could refuse the layout, so the steps from here to the final mark only
    // store values and hand over ownership. The record's old blocks are freed just before their
    // replacements go in.
    makeFinal(n);
    KvMem_Free(info->format);
    info->format = format;
    formatGuard.p = nullptr;
    KvMem_Free(info->ffi.elements);
    info->ffi.elements = elements;
    elementsGuard.p = nullptr;
    info->ffi.type = FFI_TYPE_STRUCT;
    info->ffi.alignment = static_cast<unsigned short>(align);
    info->ffi.size = static_cast<size_t>(size);
    info->size = size;
    info->align = align;
    // The length includes inherited members: a base with 2 and a class adding 3 give 5.
    // copyStorageInfo sizes the element list by it, and fillPositional uses it as the end position
    // for arguments.
    info->length = baseLength + n;
    KvMem_Free(info->shape);
    info->shape = nullptr;
    info->ndim = 0;
    // The flag is inherited as well, since the base's members are part of this class's memory even
    // if its own hold no pointers.
    if (hasPointer || (base && (base->flags & (STGFLAG_POINTER | STGFLAG_HAS_POINTER))))
        info->flags |= STGFLAG_HAS_POINTER;
    info->final = 1;
    // Runs last because the lifting reads the member descriptors back from the class.
    return processAnonymousList(st, type);
}

namespace {

// Sets up a new structure or union class. It ends in one of three states: without a storage record
// if marked abstract, with a layout from its own `_fields_`, or with a copy of its base's layout.
// Lookups go to the class's own dict, so an attribute inherited from the base does not count as
// its own.
int structMetaInitCommon(KvObject *self, bool isStruct) noexcept {
    auto *type = reinterpret_cast<KvTypeObject *>(self);
    ForeignState *st = stateOfClass(type);
    if (!st) return -1;
    KvObject *dict = _KvType_GetDict(type);
    if (!dict) return -1;
    if (KvDict_GetItemString(dict, "_abstract_")) return 0;
    if (KvErr_Occurred()) return -1;
    StgInfo *info = stginfoInit(st, type);
    if (!info) return -1;
    // Until fields are given, the class describes an empty record of size 0 and alignment 1 with a
    // plain byte format, so instances and buffers have something consistent to refer to.
    if (!(info->format = copyText("B"))) return -1;
    info->param_maker = structParam;
    info->ffi.type = FFI_TYPE_STRUCT;
    info->ffi.size = 0;
    info->ffi.alignment = 1;
    KvObject *fields = KvDict_GetItemString(dict, "_fields_");
    if (fields) {
        Ref hold = Ref::borrow(fields);
        if (applyFieldsLayout(st, self, fields, isStruct) < 0) return -1;
        return 0;
    }
    if (KvErr_Occurred()) return -1;
    KvObject *baseObj = reinterpret_cast<KvObject *>(type->tp_base);
    StgInfo *base = baseObj ? stginfoOfType(st, baseObj) : nullptr;
    if (base) {
        // The class's own module reference is taken out before the copy, which replaces the field
        // with a counted reference of the base's. It is released afterwards, so each of the two is
        // counted exactly once.
        KvObject *owner = info->owner_module;
        info->owner_module = nullptr;
        int rc = copyStorageInfo(info, base);
        Kv_XDECREF(owner);
        info->initialized = 1;
        if (rc < 0) return -1;
        // The copied element list may point at records inside the base's block, so the base must
        // not get a new layout that would free it.
        base->final = 1;
    }
    return 0;
}

int structMetaInit(KvObject *self, KvObject *, KvObject *) noexcept { return structMetaInitCommon(self, true); }
int unionMetaInit(KvObject *self, KvObject *, KvObject *) noexcept { return structMetaInitCommon(self, false); }

// Assigning `_fields_` after the class statement applies the layout first and stores the attribute
// only if that worked, so a refused list does not show up on the class. Deletion and other names
// go straight to the ordinary type setter.
int setattroCommon(KvObject *self, KvObject *name, KvObject *value, bool isStruct) noexcept {
    if (value && KvUnicode_Check(name) && KvUnicode_CompareWithASCIIString(name, "_fields_") == 0) {
        ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(self));
        if (!st || applyFieldsLayout(st, self, value, isStruct) < 0) return -1;
    }
    return KvType_Type.tp_setattro(self, name, value);
}

int structSetattro(KvObject *self, KvObject *name, KvObject *value) noexcept {
    return setattroCommon(self, name, value, true);
}
int unionSetattro(KvObject *self, KvObject *name, KvObject *value) noexcept {
    return setattroCommon(self, name, value, false);
}

KvObject *structFromParam(KvObject *cls, KvObject *value) noexcept { return genericFromParam(cls, value); }

// Shared by the structure and union metatypes: from_param, four constructors and the terminator,
// filled in by structSetupMethods.
KvMethodEntry structMetaMethods[6];

KvSlotEntry structMetaSlots[] = {
    {Kv_tp_init, reinterpret_cast<void *>(structMetaInit)},
    {Kv_tp_setattro, reinterpret_cast<void *>(structSetattro)},
    {Kv_tp_methods, structMetaMethods},
    {Kv_tp_doc, const_cast<char *>("metatype for the CData Objects")},
    {0, nullptr},
};

KvSlotEntry unionMetaSlots[] = {
    {Kv_tp_init, reinterpret_cast<void *>(unionMetaInit)},
    {Kv_tp_setattro, reinterpret_cast<void *>(unionSetattro)},
    {Kv_tp_methods, structMetaMethods},
    {Kv_tp_doc, const_cast<char *>("metatype for the Union Objects")},
    {0, nullptr},
};

// ---- instances ----

// Fills the fields of cls (its bases' first) from args starting at position k; the number
// of positions cls and its bases consumed, or -1.
Kv_ssize_t fillPositional(ForeignState *st, KvObject *self, KvTypeObject *cls, KvObject *args, KvObject *kwargs,
                          Kv_ssize_t k) noexcept {
    // Recursing into the base before touching cls makes positional arguments follow declaration
    // order from the topmost base down. k comes back as the position where cls's own members
    // begin.
    KvObject *baseObj = reinterpret_cast<KvObject *>(cls->tp_base);
    if (baseObj && stginfoOfType(st, baseObj)) {
        k = fillPositional(st, self, cls->tp_base, args, kwargs, k);
        if (k < 0) return -1;
    }
    KvObject *fields = KvDict_GetItemString(_KvType_GetDict(cls), "_fields_");
    // A class that adds no members leaves k as it was, provided the lookup itself did not fail.
    if (!fields) return KvErr_Occurred() ? -1 : k;
    Ref hold = Ref::borrow(fields);
    StgInfo *info = stginfoOfType(st, reinterpret_cast<KvObject *>(cls));
    Kv_ssize_t total = info ? info->length : 0;
    // i runs over positions in args, while i - k indexes the class's own list. With 2 base members
    // and 3 own ones, k is 2 and total is 5, so argument 2 goes to own entry 0 and argument 4 to
    // entry 2. Fewer arguments simply end the loop, and the remaining members are left untouched.
    for (Kv_ssize_t i = k; i < total && i < KvTuple_GET_SIZE(args); ++i) {
        Ref entry{KvSequence_GetItem(fields, i - k)};
        if (!entry) return -1;
        Ref name{KvSequence_GetItem(entry.get(), 0)};
        if (!name) return -1;
        if (kwargs) {
            // A member given by position and again by keyword is refused before it is set; members
            // before it have already been stored by then.
            int has = KvDict_Contains(kwargs, name.get());
            if (has < 0) return -1;
            if (has) {
                KvErr_Format(KvExc_TypeError, "duplicate values for field %R", name.get());
                return -1;
            }
        }
        if (KvObject_SetAttr(self, name.get(), KvTuple_GET_ITEM(args, i)) < 0) return -1;
    }
    // The result is the end of the member range, not the number of arguments stored. With 5
    // members, 2 arguments still return 5 and are accepted, while 6 arguments exceed it and
    // structInit reports too many.
    return total;
}

// Serves both structures and unions. Positional values are stored first, then keywords in dict
// order, each through ordinary attribute assignment, so a member's descriptor does the conversion.
// A keyword is not checked against `_fields_` here.
int structInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    if (!KvTuple_Check(args)) {
        KvErr_SetString(KvExc_TypeError, "args not a tuple?");
        return -1;
    }
    ForeignState *st = stateOfObject(self);
    if (!st) return -1;
    if (KvTuple_GET_SIZE(args)) {
        Kv_ssize_t used = fillPositional(st, self, KV_TYPE(self), args, kwargs, 0);
        if (used < 0) return -1;
        if (used < KvTuple_GET_SIZE(args)) {
            KvErr_SetString(KvExc_TypeError, "too many initializers");
            return -1;
        }
    }
    if (kwargs) {
        Kv_ssize_t pos = 0;
        KvObject *key, *value;
        while (KvDict_Next(kwargs, &pos, &key, &value))
            if (KvObject_SetAttr(self, key, value) < 0) return -1;
    }
    return 0;
}

KvSlotEntry structureSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(cdataNewOwned)},
    {Kv_tp_init, reinterpret_cast<void *>(structInit)},
    {Kv_tp_doc, const_cast<char *>("Structure base class")},
    {0, nullptr},
};

KvSlotEntry unionSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(cdataNewOwned)},
    {Kv_tp_init, reinterpret_cast<void *>(structInit)},
    {Kv_tp_doc, const_cast<char *>("Union base class")},
    {0, nullptr},
};

}  // namespace

// Has to run before the two metatypes are created from their specs, because both slot tables point
// at structMetaMethods.
void structSetupMethods() noexcept {
    structMetaMethods[0] = {"from_param", KV_CFUNC(structFromParam), METH_ONEARG,
                            "Convert a Kavrel object into a function call parameter."};
    for (int i = 0; i < 4; ++i) structMetaMethods[i + 1] = constructorMethods[i];
    structMetaMethods[5] = {nullptr, nullptr, 0, nullptr};
}

constexpr uint64_t kMetaFlags =
    Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE;
constexpr uint64_t kBaseFlags = kMetaFlags;

KvType_Spec structMetaSpec = {"_cforeign.KvCStructType", 0, 0, kMetaFlags, structMetaSlots};
KvType_Spec unionMetaSpec = {"_cforeign.UnionType", 0, 0, kMetaFlags, unionMetaSlots};
KvType_Spec structureSpec = {"_cforeign.Structure", 0, 0, kBaseFlags, structureSlots};
KvType_Spec unionSpec = {"_cforeign.Union", 0, 0, kBaseFlags, unionSlots};
// Unlike the specs above, this one states its own instance size, because it adds fields to the
// bare object header. Instantiation from Kavrel code is disabled; structParam allocates the
// holders directly through tp_alloc.
KvType_Spec structParamSpec = {"_cforeign.StructParam_Type", static_cast<int32_t>(sizeof(StructParam)), 0,
                               Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                                   Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                               structParamSlots};

}  // namespace kv::cforeign
