// Modules/_cforeign/cdata.cpp: the storage record of foreign classes and the instances that
// hold native memory: creation over owned, borrowed or copied memory, the keep-alive tree
// that keeps everything the memory points into alive, moving values between Kavrel objects
// and memory, the buffer export, the class constructors and pickling by value.

#include "cforeign.h"
#include "internal/eval_entry.h"
#include "winapi.h"

#include <string.h>

namespace kv::cforeign {

// ---- state and StgInfo ----

ForeignState *stateOfModule(KvObject *module) noexcept {
    return static_cast<ForeignState *>(KvModule_GetState(module));
}

// Goes through the metatype, not the class: the metatypes belong to the module, so the lookup
// starts at KV_TYPE(type). Returns null when no module is found, and callers pass that failure
// straight on.
ForeignState *stateOfClass(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(KV_TYPE(type), &moduleDef);
    return module ? stateOfModule(module) : nullptr;
}

// Climbs two levels, from the instance to its class and from there to the metatype that
// stateOfClass searches.
ForeignState *stateOfObject(KvObject *obj) noexcept { return stateOfClass(KV_TYPE(obj)); }

// Returns null without setting an exception when the type is foreign to the module or its storage
// record has not been filled in. Each caller picks its own reaction, such as the "abstract class"
// error. The result points into the class object and is valid as long as that class lives.
StgInfo *stginfoOfType(ForeignState *st, KvObject *type) noexcept {
    if (!st || !type || !KvType_Check(type) || !KvType_IsSubtype(KV_TYPE(type), st->ctype_meta)) return nullptr;
    auto *info = static_cast<StgInfo *>(KvObject_GetTypeData(type, st->ctype_meta));
    return info && info->initialized ? info : nullptr;
}

// Claims the record for a new class exactly once; a second call is an error, so a finished layout
// cannot be silently reset. Only pointer_type, owner_module and the initialized mark are set here;
// size, item type, getters and the rest are left to the caller.
StgInfo *stginfoInit(ForeignState *st, KvTypeObject *type) noexcept {
    auto *obj = reinterpret_cast<KvObject *>(type);
    if (!KvType_IsSubtype(KV_TYPE(obj), st->ctype_meta)) {
        KvErr_Format(KvExc_SystemError, "'%s' is not a cforeign class.", type->tp_name);
        return nullptr;
    }
    auto *info = static_cast<StgInfo *>(KvObject_GetTypeData(obj, st->ctype_meta));
    if (info->initialized) {
        KvErr_Format(KvExc_SystemError, "StgInfo of '%s' is already initialized.", type->tp_name);
        return nullptr;
    }
    KvObject *module = KvType_GetModule(st->ctype_meta);
    if (!module) return nullptr;
    info->pointer_type = nullptr;
    // A strong reference of the class's own on the module; stginfoClearRefs drops it again.
    info->owner_module = Kv_NewRef(module);
    info->initialized = 1;
    return info;
}

// Runs from both metaClear and metaDealloc. Kv_CLEAR leaves null behind, so the second run finds
// nothing to release. The raw buffers (ffi.elements, format, shape) are not touched here;
// metaDealloc frees them.
void stginfoClearRefs(StgInfo *info) noexcept {
    Kv_CLEAR(info->item_type);
    Kv_CLEAR(info->argtypes);
    Kv_CLEAR(info->converters);
    Kv_CLEAR(info->restype);
    Kv_CLEAR(info->retval_checker);
    Kv_CLEAR(info->pointer_type);
    Kv_CLEAR(info->owner_module);
}

// Tolerates a null state by answering false, unlike the two class tests below, which dereference
// st directly.
bool isCData(ForeignState *st, KvObject *obj) noexcept {
    return st && KvType_IsSubtype(KV_TYPE(obj), st->cdata_base);
}

// Tests a class, not an instance: the argument must itself be a type whose metatype derives from
// array_meta. An array instance gives false.
bool isArrayType(ForeignState *st, KvObject *type) noexcept {
    return KvType_Check(type) && KvType_IsSubtype(KV_TYPE(type), st->array_meta);
}

bool isPointerType(ForeignState *st, KvObject *type) noexcept {
    return KvType_Check(type) && KvType_IsSubtype(KV_TYPE(type), st->pointer_meta);
}

// The copy comes from KvMem_Malloc and must be released with KvMem_Free. The length includes the
// terminator, so "abc" copies 4 bytes.
char *copyText(const char *text) noexcept {
    size_t n = strlen(text) + 1;
    auto *copy = static_cast<char *>(KvMem_Malloc(n));
    if (!copy) {
        KvErr_NoMemory();
        return nullptr;
    }
    memcpy(copy, text, n);
    return copy;
}

// ---- the metatype root ----

namespace {

// Finds the record by the spec token instead of through the module state, because the module may
// already be partly torn down while the collector runs. It does not look at the initialized mark,
// so callers have to cope with null fields.
StgInfo *stginfoDuringGC(KvObject *self) noexcept {
    KvTypeObject *root = nullptr;
    if (KvType_GetBaseByToken_DuringGC(KV_TYPE(self), &ctypeMetaSpec, &root) != 1 || !root) return nullptr;
    return static_cast<StgInfo *>(KvObject_GetTypeData_DuringGC(self, root));
}

int metaTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    if (StgInfo *info = stginfoDuringGC(self)) {
        Kv_VISIT(info->item_type);
        Kv_VISIT(info->argtypes);
        Kv_VISIT(info->converters);
        Kv_VISIT(info->restype);
        Kv_VISIT(info->retval_checker);
        Kv_VISIT(info->pointer_type);
        Kv_VISIT(info->owner_module);
    }
    // Instances of a heap type own a reference to their type. It is reported here to match the
    // Kv_DECREF(meta) at the end of metaDealloc.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(self)));
    return KvType_Type.tp_traverse(self, visit, arg);
}

int metaClear(KvObject *self) noexcept {
    if (StgInfo *info = stginfoDuringGC(self)) stginfoClearRefs(info);
    return KvType_Type.tp_clear(self);
}

// The order matters: the record lives inside the class object, so its buffers and references go
// first, and the base tp_dealloc then frees the object. The metatype is fetched up front because
// self cannot be read afterwards, and its reference is dropped last.
void metaDealloc(KvObject *self) noexcept {
    KvTypeObject *meta = KV_TYPE(self);
    if (StgInfo *info = stginfoDuringGC(self)) {
        KvMem_Free(info->ffi.elements);
        info->ffi.elements = nullptr;
        KvMem_Free(info->format);
        info->format = nullptr;
        KvMem_Free(info->shape);
        info->shape = nullptr;
        stginfoClearRefs(info);
    }
    KvType_Type.tp_dealloc(self);
    Kv_DECREF(meta);
}

KvObject *metaSizeof(KvObject *self, KvTypeObject *, KvObject *const *, Kv_ssize_t nargs,
                     KvObject *kwnames) noexcept {
    if (nargs || (kwnames && KvTuple_GET_SIZE(kwnames))) {
        KvErr_SetString(KvExc_TypeError, "__sizeof__() takes no arguments");
        return nullptr;
    }
    KvTypeObject *meta = KV_TYPE(self);
    Kv_ssize_t size = meta->tp_basicsize + meta->tp_itemsize * KV_SIZE(self);
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(self));
    if (!st) return nullptr;
    if (StgInfo *info = stginfoOfType(st, self)) {
        if (info->format) size += static_cast<Kv_ssize_t>(strlen(info->format)) + 1;
        // The element array has one entry more than the field count, for the null terminator that
        // libffi expects. With length 3 that is 4 pointers, or 32 bytes on a 64-bit build.
        if (info->ffi.elements) size += (info->length + 1) * static_cast<Kv_ssize_t>(sizeof(ffi_type *));
        // Accounts for the shape array, one 64-bit integer per dimension; a two-dimensional array
        // adds 16 bytes.
        size += info->ndim * static_cast<Kv_ssize_t>(sizeof(int64_t));
    }
    return KvLong_FromSsize_t(size);
}

KvObject *pointerTypeGet(KvObject *self, void *) noexcept {
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(self));
    if (!st) return nullptr;
    StgInfo *info = stginfoOfType(st, self);
    if (!info) {
        KvErr_Format(KvExc_TypeError, "%R must have storage info", self);
        return nullptr;
    }
    // A missing pointer type is reported as AttributeError, so attribute lookups with a default
    // treat it as absent.
    if (!info->pointer_type) {
        KvErr_Format(KvExc_AttributeError, "%R has no attribute '__pointer_type__'", self);
        return nullptr;
    }
    return Kv_NewRef(info->pointer_type);
}

int pointerTypeSet(KvObject *self, KvObject *value, void *) noexcept {
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(self));
    if (!st) return -1;
    StgInfo *info = stginfoOfType(st, self);
    if (!info) {
        KvErr_Format(KvExc_TypeError, "%R must have storage info", self);
        return -1;
    }
    // Deleting the attribute arrives here with a null value. Kv_XNewRef passes the null on, the
    // field becomes empty, and the getter raises AttributeError from then on.
    Kv_XSETREF(info->pointer_type, Kv_XNewRef(value));
    return 0;
}

// Implements the repeat operator on classes: multiplying a class by 4 asks arrayTypeFor for the
// array class of 4 items. Zero is a legal length; negative ones are refused before the state is
// looked up.
KvObject *metaRepeat(KvObject *self, Kv_ssize_t length) noexcept {
    if (length < 0) {
        KvErr_Format(KvExc_ValueError, "Array length must be >= 0, not %zd", length);
        return nullptr;
    }
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(self));
    if (!st) return nullptr;
    return arrayTypeFor(st, self, length);
}

KvMethodEntry metaMethods[] = {
    {"__sizeof__", KV_CFUNC(metaSizeof), METH_METHOD | METH_VECTOR | METH_KWARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry metaGetSets[] = {
    {"__pointer_type__", pointerTypeGet, pointerTypeSet, "pointer type", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Kv_TP_USE_SPEC makes the address of ctypeMetaSpec the type's token, which is what
// stginfoDuringGC searches for. Without that slot the lookup would fail, and the traverse, clear
// and dealloc functions would skip the record.
KvSlotEntry ctypeMetaSlots[] = {
    {Kv_tp_traverse, reinterpret_cast<void *>(metaTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(metaClear)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(metaDealloc)},
    {Kv_tp_methods, metaMethods},
    {Kv_tp_getset, metaGetSets},
    {Kv_sq_repeat, reinterpret_cast<void *>(metaRepeat)},
    {Kv_tp_token, Kv_TP_USE_SPEC},
    {0, nullptr},
};

}  // namespace

// A negative basic size asks for that many bytes on top of the base type's own size. The StgInfo
// sits in this extra area and is reached through KvObject_GetTypeData, not through a fixed struct
// offset.
KvType_Spec ctypeMetaSpec = {"_cforeign.CType_Type", -static_cast<int32_t>(sizeof(StgInfo)), 0,
                             Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                             ctypeMetaSlots};

// ---- instances ----

namespace {

// Values of up to kInlineSize bytes live inside the object itself; larger ones get a zeroed heap
// block. owns_data is 1 in both cases, so cdataClear has to compare data with inline_buf before
// freeing. If the allocation fails, data is null and nothing is left to free.
bool cdataAllocMemory(CDataObject *obj, const StgInfo *info) noexcept {
    if (info->size > static_cast<int64_t>(kInlineSize)) {
        obj->data = static_cast<char *>(KvMem_Calloc(1, static_cast<size_t>(info->size)));
        if (!obj->data) {
            KvErr_NoMemory();
            return false;
        }
    } else {
        obj->data = obj->inline_buf;
    }
    obj->owns_data = 1;
    obj->size = info->size;
    return true;
}

// Common start of the creation paths. It fills in only the bookkeeping fields; data, size and
// owns_data are the caller's job, as they differ between owned and borrowed memory.
CDataObject *allocInstance(KvTypeObject *type, StgInfo *info) noexcept {
    // Creating an instance fixes the class layout. The mark is set before the allocation, so it
    // stays set even if that fails.
    info->final = 1;
    auto *obj = reinterpret_cast<CDataObject *>(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    obj->base = nullptr;
    obj->index = 0;
    obj->objects = nullptr;
    obj->length = info->length;
    return obj;
}

}  // namespace

// Creates an instance over its own memory. The constructor arguments are ignored at this level. A
// class without an initialized storage record has no known size and is rejected as abstract.
KvObject *cdataNewOwned(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    ForeignState *st = stateOfClass(type);
    if (!st) return nullptr;
    StgInfo *info = stginfoOfType(st, reinterpret_cast<KvObject *>(type));
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return nullptr;
    }
    CDataObject *obj = allocInstance(type, info);
    if (!obj) return nullptr;
    if (!cdataAllocMemory(obj, info)) {
        Kv_DECREF(obj);
        return nullptr;
    }
    return reinterpret_cast<KvObject *>(obj);
}

// With a base, the new object is a view: it shares the base's bytes at address, and writes through
// it show up in the base. Without one, it gets its own memory and a copy of info->size bytes from
// address.
KvObject *cdataFromBase(ForeignState *st, KvObject *type, KvObject *base, int64_t index, char *address) noexcept {
    StgInfo *info = stginfoOfType(st, type);
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return nullptr;
    }
    CDataObject *obj = allocInstance(reinterpret_cast<KvTypeObject *>(type), info);
    if (!obj) return nullptr;
    obj->size = info->size;
    if (base) {
        obj->data = address;
        obj->owns_data = 0;
        // The strong reference keeps the owner of the memory alive while the view exists. It also
        // forms the chain that cdataRoot climbs.
        obj->base = reinterpret_cast<CDataObject *>(Kv_NewRef(base));
    } else {
        if (!cdataAllocMemory(obj, info)) {
            Kv_DECREF(obj);
            return nullptr;
        }
        memcpy(obj->data, address, static_cast<size_t>(info->size));
    }
    // The position within the base; cdataKeepRef later uses it as one part of the keep-alive key.
    obj->index = index;
    return reinterpret_cast<KvObject *>(obj);
}

// Wraps memory the object does not own, without copying or checking the address. The caller must
// see to it that the memory outlives the instance; fromBuffer does so by attaching the memory view
// through cdataKeepRef. The audit hook runs first and can veto the access.
KvObject *cdataAtAddress(ForeignState *st, KvObject *type, void *address) noexcept {
    if (KvSys_Audit("cforeign.cdata", "n", reinterpret_cast<Kv_ssize_t>(address)) < 0) return nullptr;
    StgInfo *info = stginfoOfType(st, type);
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return nullptr;
    }
    CDataObject *obj = allocInstance(reinterpret_cast<KvTypeObject *>(type), info);
    if (!obj) return nullptr;
    obj->data = static_cast<char *>(address);
    obj->size = info->size;
    obj->owns_data = 0;
    return reinterpret_cast<KvObject *>(obj);
}

// ---- keep-alive ----

CDataObject *cdataRoot(CDataObject *obj) noexcept {
    while (obj->base) obj = obj->base;
    // Keep-alive references are stored on the outermost object, since views can come and go while
    // the memory stays. The store is created on first use: a dictionary when the root has a
    // non-zero length and so several slots, otherwise None as a placeholder for a single
    // reference.
    if (!obj->objects) {
        if (obj->length) {
            if (!(obj->objects = KvDict_New())) return nullptr;
        } else {
            obj->objects = Kv_NewRef(Kv_None);
        }
    }
    return obj;
}

// Returns a borrowed reference, or null with an exception set when the store could not be created.
// Callers that hand it out must take their own reference.
KvObject *cdataKeptObjects(CDataObject *obj) noexcept {
    CDataObject *root = cdataRoot(obj);
    return root ? root->objects : nullptr;
}

// Records on the root what the bytes just written to target point into. The reference in keep is
// consumed on every path, failures included, so callers must not release it. None means nothing
// needs keeping.
int cdataKeepRef(CDataObject *target, int64_t index, KvObject *keep) noexcept {
    Ref kept{keep};
    if (keep == Kv_None) return 0;
    CDataObject *root = cdataRoot(target);
    if (!root) return -1;
    // Without a dictionary the root has a single slot, so the new reference replaces the previous
    // one as a whole.
    if (!root->objects || !KvDict_CheckExact(root->objects)) {
        Kv_XSETREF(root->objects, kept.release());
        return 0;
    }
    char key[256];
    // The key spells the path from the written slot up to the root in hex. Writing index 1 of an
    // object at index 2 of another that sits at index 5 of the root gives "1:2:5". Equal paths
    // give equal keys, so a later write to the same slot replaces the old entry. A negative index
    // wraps: -1 becomes "ffffffff".
    int n = snprintf(key, sizeof key, "%x", static_cast<unsigned>(static_cast<int32_t>(index)));
    for (CDataObject *level = target; level->base; level = level->base) {
        // One step adds at most 9 characters, a colon and 8 hex digits, plus the terminator.
        // Requiring 16 free ensures that snprintf cannot cut the key short, which could make two
        // different paths collide.
        if (255 - n < 16) {
            KvErr_SetString(KvExc_ValueError, "cforeign object structure too deep");
            return -1;
        }
        n += snprintf(key + n, sizeof key - static_cast<size_t>(n), ":%x",
                      static_cast<unsigned>(static_cast<int32_t>(level->index)));
    }
    Ref keyObj{KvUnicode_FromString(key)};
    if (!keyObj) return -1;
    return KvDict_SetItem(root->objects, keyObj.get(), kept.get());
}

// ---- value transfer ----

bool simpleIsDerived(ForeignState *st, KvObject *type) noexcept {
    if (!KvType_Check(type)) return false;
    auto *t = reinterpret_cast<KvTypeObject *>(type);
    // True for a class that derives from simple_base through at least one other class. Direct
    // children of simple_base give false.
    return KvType_IsSubtype(KV_TYPE(type), st->simple_meta) && t->tp_base != st->simple_base;
}

KvObject *cdataGetValue(ForeignState *st, KvObject *type, Getter getter, KvObject *source, int64_t index,
                        int64_t size, char *address) noexcept {
    // A getter given by the caller wins, then the class's own getter. Classes derived further from
    // a simple type skip their getter and come back as instances, so that a user's subclass is not
    // lost. Everything else becomes a view on the source's memory, not a copy.
    if (getter) return getter(address, size);
    StgInfo *info = stginfoOfType(st, type);
    if (info && info->getter && !simpleIsDerived(st, type)) return info->getter(address, size);
    return cdataFromBase(st, type, source, index, address);
}

namespace {

KvObject *convertInto(ForeignState *st, KvObject *type, Setter setter, KvObject *value, int64_t size,
                      char *address) noexcept {
    // Writes value to address and returns a new reference to whatever must stay alive for those
    // bytes, None if nothing must, or null on error. The explicit setter comes first and receives
    // size unchanged, bit-field packing included.
    if (setter) return setter(address, value, size);
    if (isCData(st, value)) {
        auto *src = reinterpret_cast<CDataObject *>(value);
        int isInst = KvObject_IsInstance(value, type);
        if (isInst < 0) return nullptr;
        if (isInst) {
            // The copied bytes may contain addresses, so the source's whole keep-alive store is
            // handed to the target along with them.
            memcpy(address, src->data, static_cast<size_t>(size));
            KvObject *kept = cdataKeptObjects(src);
            return kept ? Kv_NewRef(kept) : nullptr;
        }
        if (isPointerType(st, type) && KvType_IsSubtype(KV_TYPE(value), st->array_base)) {
            StgInfo *pinfo = stginfoOfType(st, type);
            StgInfo *ainfo = stginfoOfObject(st, value);
            if (pinfo && ainfo && pinfo->item_type == ainfo->item_type) {
                // An array assigned to a pointer stores the address of its data, not its contents.
                // The item types must be the same class; a subclass is not enough.
                memcpy(address, &src->data, sizeof(void *));
                KvObject *kept = cdataKeptObjects(src);
                if (!kept) return nullptr;
                // Both parts are needed: the array object owns the memory now pointed at, and its
                // store keeps alive what the items themselves point to.
                return KvTuple_Pack(2, kept, value);
            }
        }
        KvErr_Format(KvExc_TypeError, "incompatible types, %s instance instead of %s instance",
                     KV_TYPE(value)->tp_name, reinterpret_cast<KvTypeObject *>(type)->tp_name);
        return nullptr;
    }
    StgInfo *info = stginfoOfType(st, type);
    if (info && info->setter) return info->setter(address, value, size);
    // A tuple is taken as constructor arguments: (1, 2) builds type(1, 2), and the instance then
    // takes the copy path above. The temporary is released on return, while the store returned
    // with it lives on. Errors from the constructor are prefixed with the class name.
    if (KvTuple_Check(value)) {
        Ref made{KvObject_Call(type, value, nullptr)};
        if (!made) {
            prefixCurrentError(KvExc_RuntimeError, "(%s) ", reinterpret_cast<KvTypeObject *>(type)->tp_name);
            return nullptr;
        }
        return convertInto(st, type, nullptr, made.get(), size, address);
    }
    // None assigned to a pointer class writes a null address. Classes with a setter of their own
    // have returned before this point and decide for themselves what None means.
    if (value == Kv_None && isPointerType(st, type)) {
        void *null = nullptr;
        memcpy(address, &null, sizeof null);
        return Kv_NewRef(Kv_None);
    }
    KvErr_Format(KvExc_TypeError, "expected %s instance, got %s", reinterpret_cast<KvTypeObject *>(type)->tp_name,
                 KV_TYPE(value)->tp_name);
    return nullptr;
}

}  // namespace

int cdataSetValue(ForeignState *st, CDataObject *target, KvObject *type, Setter setter, KvObject *value,
                  int64_t index, int64_t size, char *address) noexcept {
    if (!isCData(st, reinterpret_cast<KvObject *>(target))) {
        KvErr_SetString(KvExc_TypeError, "not a ctype instance");
        return -1;
    }
    // The previous bytes come back when the keep-alive entry cannot be recorded, so that no
    // stored address outlives what it points into.
    char saved[kInlineSize];
    char *heapSaved = nullptr;
    size_t span = static_cast<size_t>(size);
    // A non-zero upper part marks a packed bit-field size: 0x30005 shifts to 3, while a plain 8
    // shifts to 0. Packed sizes are no byte counts, so the span to save is taken from the class's
    // storage size.
    if (size >> 16) {   // a bit-field: its containing integer
        StgInfo *info = stginfoOfType(st, type);
        span = info ? static_cast<size_t>(info->size) : 0;
    }
    // Small values are saved on the stack; a heap block is needed only above kInlineSize bytes.
    if (span > sizeof saved) {
        heapSaved = static_cast<char *>(KvMem_Malloc(span));
        if (!heapSaved) {
            KvErr_NoMemory();
            return -1;
        }
    }
    char *keepCopy = heapSaved ? heapSaved : saved;
    memcpy(keepCopy, address, span);
    KvObject *keep = convertInto(st, type, setter, value, size, address);
    int rc = -1;
    if (keep) {
        // cdataKeepRef consumes keep, so there is nothing to release here. If convertInto failed,
        // rc is still -1 and the exception it set goes to the caller.
        rc = cdataKeepRef(target, index, keep);
        if (rc < 0) memcpy(address, keepCopy, span);
    }
    KvMem_Free(heapSaved);
    return rc;
}

// ---- _CData ----

namespace {

CDataObject *asCData(KvObject *op) noexcept { return reinterpret_cast<CDataObject *>(op); }

// Reports the three references an instance owns: its keep-alive store, its base and its class.
int cdataTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(asCData(op)->objects);
    Kv_VISIT(reinterpret_cast<KvObject *>(asCData(op)->base));
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    return 0;
}

int cdataClear(KvObject *op) noexcept {
    CDataObject *self = asCData(op);
    Kv_CLEAR(self->objects);
    // Frees the data only if it is an owned heap block. Borrowed memory belongs to someone else,
    // and the inline buffer is part of the object.
    if (self->owns_data && self->data && self->data != self->inline_buf) KvMem_Free(self->data);
    // With data and owns_data reset, a second run is harmless. This happens when the collector
    // clears the object and cdataDealloc follows.
    self->data = nullptr;
    self->owns_data = 0;
    Kv_CLEAR(self->base);
    return 0;
}

void cdataDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    // Untracking comes first so that the collector cannot visit the object while its fields are
    // being torn down. The class reference goes last, because tp_free is still needed from it.
    KvObject_GC_UnTrack(op);
    cdataClear(op);
    type->tp_free(op);
    Kv_DECREF(type);
}

int cdataGetBuffer(KvObject *op, KvBufferView *view, int) noexcept {
    if (!view) return 0;
    CDataObject *self = asCData(op);
    ForeignState *st = stateOfObject(op);
    if (!st) return -1;
    StgInfo *info = stginfoOfObject(st, op);
    KvObject *itemType = reinterpret_cast<KvObject *>(KV_TYPE(op));
    StgInfo *item = info;
    // Walks through nested arrays to the innermost item. For 2 rows of 3 four-byte integers it
    // steps from the outer array to the row to the integer, giving itemsize 4 while byte_len stays
    // 24.
    while (item && isArrayType(st, itemType) && item->item_type) {
        itemType = item->item_type;
        item = stginfoOfType(st, itemType);
    }
    view->data = self->data;
    // The view holds the object, and with it the exported memory, until the buffer is released.
    view->obj = Kv_NewRef(op);
    view->byte_len = self->size;
    view->itemsize = item ? item->size : self->size;
    view->readonly = 0;
    // Classes without a format string are exported as plain unsigned bytes.
    view->format = const_cast<char *>(info && info->format ? info->format : "B");
    view->ndim = info ? info->ndim : 0;
    // The shape is borrowed from the class's storage record, not copied; the exported object keeps
    // its class alive, and thereby the array.
    view->shape = info ? reinterpret_cast<Kv_ssize_t *>(info->shape) : nullptr;
    // Null strides tell the consumer that the data is C-contiguous, so the shape alone describes
    // the layout.
    view->strides = nullptr;
    view->suboffsets = nullptr;
    view->private_slot = nullptr;
    return 0;
}

KvObject *cdataReduce(KvObject *op, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (nargs || (kwnames && KvTuple_GET_SIZE(kwnames))) {
        KvErr_SetString(KvExc_TypeError, "__reduce__() takes no arguments");
        return nullptr;
    }
    ForeignState *st = stateOfObject(op);
    if (!st) return nullptr;
    StgInfo *info = stginfoOfObject(st, op);
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return nullptr;
    }
    // Addresses have no meaning in another process, so anything holding pointers, directly or in a
    // nested field, is refused.
    if (info->flags & (STGFLAG_POINTER | STGFLAG_HAS_POINTER)) {
        KvErr_SetString(KvExc_ValueError, "cforeign objects containing pointers cannot be pickled");
        return nullptr;
    }
    Ref dict{KvObject_GetAttrString(op, "__dict__")};
    if (!dict) return nullptr;
    CDataObject *self = asCData(op);
    // The result has the form (unpickle_func, (class, (dict, bytes))); the inner pair is the state
    // that cdataSetState parses. The N codes take over references, which is why dict is released
    // from its holder here.
    return Kv_BuildValue("O(O(NN))", st->unpickle_func, reinterpret_cast<KvObject *>(KV_TYPE(op)),
                         dict.release(), KvBytes_FromStringAndSize(self->data, self->size));
}

KvObject *cdataSetState(KvObject *op, KvObject *args) noexcept {
    KvObject *dict;
    const char *data;
    Kv_ssize_t len;
    if (!KvArg_ParseTuple(args, "O!s#:__setstate__", &KvDict_Type, &dict, &data, &len)) return nullptr;
    CDataObject *self = asCData(op);
    // Copies the shorter of the two lengths, so the object's memory is not overrun. With 12 bytes
    // of state and an 8-byte object 8 are copied; with 4 bytes of state the last 4 of the object
    // stay as they are.
    memcpy(self->data, data, static_cast<size_t>(len < self->size ? len : self->size));
    Ref mydict{KvObject_GetAttrString(op, "__dict__")};
    if (!mydict) return nullptr;
    if (!KvDict_Check(mydict.get())) {
        KvErr_Format(KvExc_TypeError, "%.200s.__dict__ must be a dictionary, not %.200s", KV_TYPE(op)->tp_name,
                     KV_TYPE(mydict.get())->tp_name);
        return nullptr;
    }
    if (KvDict_Update(mydict.get(), dict) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

// The default hook hands back the instance itself with a new reference.
KvObject *cdataFromOutparam(KvObject *op, KvObject *) noexcept { return Kv_NewRef(op); }

KvMethodEntry cdataMethods[] = {
    {"__reduce__", KV_CFUNC(cdataReduce), METH_VECTOR | METH_KWARGS, nullptr},
    {"__setstate__", KV_CFUNC(cdataSetState), METH_ARGTUPLE, nullptr},
    {"__cforeign_from_outparam__", KV_CFUNC(cdataFromOutparam), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry cdataMembers[] = {
    {"_b_base_", Kv_T_OBJREF_OR_NONE, offsetof(CDataObject, base), Kv_READONLY, "the base object"},
    {"_b_needsfree_", Kv_T_INT, offsetof(CDataObject, owns_data), Kv_READONLY,
     "whether the object owns the memory or not"},
    {"_objects", Kv_T_OBJREF_OR_NONE, offsetof(CDataObject, objects), Kv_READONLY,
     "internal objects tree (NEVER CHANGE THIS OBJECT!)"},
    {nullptr, 0, 0, 0, nullptr},
};

// Hashing is switched off because the contents of an instance can change at any time.
KvSlotEntry cdataSlots[] = {
    {Kv_tp_traverse, reinterpret_cast<void *>(cdataTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(cdataClear)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(cdataDealloc)},
    {Kv_tp_hash, reinterpret_cast<void *>(KvObject_HashNotImplemented)},
    {Kv_bf_getbuffer, reinterpret_cast<void *>(cdataGetBuffer)},
    {Kv_tp_methods, cdataMethods},
    {Kv_tp_members, cdataMembers},
    {Kv_tp_doc, const_cast<char *>("The common base class of all cforeign data types.")},
    {0, nullptr},
};

}  // namespace

// The root class itself cannot be called to make instances; it has no storage record that would
// give a size.
KvType_Spec cdataSpec = {"_cforeign._CData", static_cast<int32_t>(sizeof(CDataObject)), 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE |
                             Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                         cdataSlots};

// ---- class constructors ----

namespace {

bool offsetArg(KvObject *obj, Kv_ssize_t *out) noexcept {
    Kv_ssize_t v = KvNumber_AsSsize_t(obj, KvExc_OverflowError);
    // -1 is both the error marker and a possible input, so the pending exception decides. A real
    // -1 falls through to the negative check. The output is written only on success.
    if (v == -1 && KvErr_Occurred()) return false;
    if (v < 0) {
        KvErr_SetString(KvExc_ValueError, "offset cannot be negative");
        return false;
    }
    *out = v;
    return true;
}

KvObject *fromAddress(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("from_address", nargs, 1, 1)) return nullptr;
    if (!KvLong_Check(args[0])) {
        KvErr_SetString(KvExc_TypeError, "integer expected");
        return nullptr;
    }
    void *address = KvLong_AsVoidPtr(args[0]);
    // Null is also what a plain 0 converts to, so it counts as a failure only if an exception is
    // pending.
    if (!address && KvErr_Occurred()) return nullptr;
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(cls));
    if (!st) return nullptr;
    return cdataAtAddress(st, cls, address);
}

KvObject *fromBuffer(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("from_buffer", nargs, 1, 2)) return nullptr;
    Kv_ssize_t offset = 0;
    if (nargs > 1 && !offsetArg(args[1], &offset)) return nullptr;
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(cls));
    if (!st) return nullptr;
    StgInfo *info = stginfoOfType(st, cls);
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return nullptr;
    }
    // The memory view holds the source's buffer export open. It is attached to the result below,
    // so the source cannot release or move the memory while the instance uses it.
    Ref mv{KvMemoryView_FromObject(args[0])};
    if (!mv) return nullptr;
    KvBufferView *view = KvMemoryView_GET_BUFFER(mv.get());
    // Writes to the instance go straight into the source's memory, so a read-only buffer is
    // refused; from_buffer_copy accepts those.
    if (view->readonly) {
        KvErr_SetString(KvExc_TypeError, "underlying buffer is not writable");
        return nullptr;
    }
    if (!KvBuffer_IsContiguous(view, 'C')) {
        KvErr_SetString(KvExc_TypeError, "underlying buffer is not C contiguous");
        return nullptr;
    }
    // Subtracting the offset, which is known not to be negative, avoids an overflow. For 10 bytes,
    // offset 4 and size 8 only 6 remain, and the message asks for at least 12.
    if (info->size > view->byte_len - offset) {
        KvErr_Format(KvExc_ValueError, "Buffer size too small (%zd instead of at least %zd bytes)", view->byte_len,
                     static_cast<Kv_ssize_t>(offset + info->size));
        return nullptr;
    }
    if (KvSys_Audit("cforeign.cdata/buffer", "nnn", reinterpret_cast<Kv_ssize_t>(view->data), view->byte_len,
                    offset) < 0)
        return nullptr;
    KvObject *result = cdataAtAddress(st, cls, static_cast<char *>(view->data) + offset);
    if (!result) return nullptr;
    // Index -1 gives the key "ffffffff", apart from those of small non-negative item indexes, so
    // assigning an item does not displace the memory view. The view's reference is consumed even
    // on failure.
    if (cdataKeepRef(asCData(result), -1, mv.release()) < 0) {
        Kv_DECREF(result);
        return nullptr;
    }
    return result;
}

KvObject *fromBufferCopy(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("from_buffer_copy", nargs, 1, 2)) return nullptr;
    KvBufferView view;
    if (KvObject_GetBuffer(args[0], &view, KvBUF_SIMPLE) < 0) return nullptr;
    // Declared right after the buffer was obtained, so every later return releases it, errors
    // included.
    struct Release {
        KvBufferView *v;
        ~Release() { KvBuffer_Release(v); }
    } release{&view};
    Kv_ssize_t offset = 0;
    if (nargs > 1 && !offsetArg(args[1], &offset)) return nullptr;
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(cls));
    if (!st) return nullptr;
    StgInfo *info = stginfoOfType(st, cls);
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return nullptr;
    }
    if (info->size > view.byte_len - offset) {
        KvErr_Format(KvExc_ValueError, "Buffer size too small (%zd instead of at least %zd bytes)", view.byte_len,
                     static_cast<Kv_ssize_t>(offset + info->size));
        return nullptr;
    }
    if (KvSys_Audit("cforeign.cdata/buffer", "nnn", reinterpret_cast<Kv_ssize_t>(view.data), view.byte_len,
                    offset) < 0)
        return nullptr;
    // The instance gets its own memory, so the source buffer can be released as soon as the bytes
    // are copied.
    KvObject *result = cdataNewOwned(reinterpret_cast<KvTypeObject *>(cls), nullptr, nullptr);
    if (!result) return nullptr;
    memcpy(asCData(result)->data, static_cast<char *>(view.data) + offset, static_cast<size_t>(info->size));
    return result;
}

KvObject *inDll(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("in_dll", nargs, 2, 2)) return nullptr;
    KvObject *dll = args[0];
    if (!KvUnicode_Check(args[1])) {
        _KvArg_BadArgument("in_dll", "argument 2", "str", args[1]);
        return nullptr;
    }
    Kv_ssize_t len;
    const char *name = KvUnicode_AsUTF8AndSize(args[1], &len);
    if (!name) return nullptr;
    // GetProcAddress stops at the first null character. A name of 4 characters with a null at the
    // third would have strlen 2 and would look up a different symbol, so it is refused.
    if (strlen(name) != static_cast<size_t>(len)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    if (KvSys_Audit("cforeign.dlsym", "Os", dll, name) < 0) return nullptr;
    Ref handleObj{KvObject_GetAttrString(dll, "_handle")};
    if (!handleObj) return nullptr;
    if (!KvLong_Check(handleObj.get())) {
        KvErr_SetString(KvExc_TypeError, "the _handle attribute of the second argument must be an integer");
        return nullptr;
    }
    void *handle = KvLong_AsVoidPtr(handleObj.get());
    // The exception is checked without regard to the value, since a null handle can be a valid
    // conversion result.
    if (KvErr_Occurred()) {
        KvErr_SetString(KvExc_ValueError, "could not convert the _handle attribute to a pointer");
        return nullptr;
    }
    void *address;
    // The lookup may wait for the loader, so other threads are allowed to run. No Kavrel object is
    // touched meanwhile, and name stays valid because the argument holding it is still referenced.
    Kv_BEGIN_ALLOW_THREADS
    address = win::GetProcAddress(static_cast<win::HMODULE>(handle), name);
    Kv_END_ALLOW_THREADS
    if (!address) {
        KvErr_Format(KvExc_ValueError, "symbol '%s' not found", name);
        return nullptr;
    }
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(cls));
    if (!st) return nullptr;
    // The instance refers to the variable inside the loaded module and owns nothing; the library
    // has to stay loaded while it is in use.
    return cdataAtAddress(st, cls, address);
}

}  // namespace

KvMethodEntry constructorMethods[] = {
    {"from_address", KV_CFUNC(fromAddress), METH_VECTOR,
     "C.from_address(integer) -> C instance\n\nAccess a C instance at the specified address."},
    {"from_buffer", KV_CFUNC(fromBuffer), METH_VECTOR,
     "C.from_buffer(object, offset=0) -> C instance\n\nCreate a C instance from a writeable buffer."},
    {"from_buffer_copy", KV_CFUNC(fromBufferCopy), METH_VECTOR,
     "C.from_buffer_copy(object, offset=0) -> C instance\n\nCreate a C instance from a readable buffer."},
    {"in_dll", KV_CFUNC(inDll), METH_VECTOR, "C.in_dll(dll, name) -> C instance\n\nAccess a C instance in a dll."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- the generic from_param ----

KvObject *genericFromParam(KvObject *cls, KvObject *value) noexcept {
    // Accepted in this order: an instance of cls as it is, a matching argument wrapper, then
    // whatever the value's _as_parameter_ attribute offers. The result is a new reference.
    int isInst = KvObject_IsInstance(value, cls);
    if (isInst < 0) return nullptr;
    if (isInst) return Kv_NewRef(value);
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(cls));
    if (!st) return nullptr;
    auto *clsType = reinterpret_cast<KvTypeObject *>(cls);
    if (KV_IS_TYPE(value, st->carg_type)) {
        auto *param = reinterpret_cast<CArgObject *>(value);
        StgInfo *info = stginfoOfType(st, cls);
        // A wrapper fits if cls has an item type and the wrapped object is an instance of it. The
        // wrapper itself is then passed on, without building a pointer object.
        if (info && param->obj && info->item_type) {
            int ok = KvObject_IsInstance(param->obj, info->item_type);
            if (ok < 0) return nullptr;
            if (ok) return Kv_NewRef(value);
        }
        KvErr_Format(KvExc_TypeError, "expected %s instance instead of pointer to %s", clsType->tp_name,
                     param->obj ? KV_TYPE(param->obj)->tp_name : "???");
        return nullptr;
    }
    KvObject *asParam = nullptr;
    // A missing attribute leaves asParam null without an exception; a negative result means that
    // the lookup itself raised one.
    if (KvObject_GetOptionalAttrString(value, "_as_parameter_", &asParam) < 0) return nullptr;
    if (asParam) {
        Ref holder{asParam};
        // An object whose _as_parameter_ leads back to itself would otherwise recurse until the
        // native stack runs out; the guard turns that into an exception.
        if (Kv_EnterRecursiveCall(" while processing _as_parameter_")) return nullptr;
        KvObject *result = genericFromParam(cls, asParam);
        Kv_LeaveRecursiveCall();
        return result;
    }
    KvErr_Format(KvExc_TypeError, "expected %s instance instead of %s", clsType->tp_name, KV_TYPE(value)->tp_name);
    return nullptr;
}

}  // namespace kv::cforeign
