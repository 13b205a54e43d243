// Modules/_cforeign/pointer.cpp: pointer types (an address of a `_type_` instance) and their
// instances. A pointer keeps what it points into alive through its keep-alive container;
// a pointer class may start without a target and get one later with set_type.

#include "cforeign.h"
#include "internal/eval_entry.h"

#include <string.h>

namespace kv::cforeign {
namespace {

CDataObject *asCData(KvObject *op) noexcept { return reinterpret_cast<CDataObject *>(op); }

// Copies the bytes instead of reading through a char **, so it relies on neither the alignment nor
// the declared type of the instance's buffer, which must hold at least sizeof(void *) bytes.
char *storedAddress(KvObject *self) noexcept {
    char *p;
    memcpy(&p, asCData(self)->data, sizeof p);
    return p;
}

// The value passed is the address stored in the instance, read now, not the address of its own
// buffer. The param holds a reference to the instance while the call uses it.
CArgObject *pointerParam(ForeignState *st, KvObject *instance) noexcept {
    CArgObject *param = newCallParam(st);
    if (!param) return nullptr;
    param->tag = "P";
    param->arg_ffi_type = &ffi_type_pointer;
    param->value.p = storedAddress(instance);
    param->obj = Kv_NewRef(instance);
    return param;
}

// Binds a pointer class to its target, for both pointerMetaInit and setType. Both checks come
// before the first write, so a rejected target leaves info as it was.
int setTarget(ForeignState *st, KvObject *self, StgInfo *info, KvObject *target) noexcept {
    if (!KvType_Check(target)) {
        KvErr_SetString(KvExc_TypeError, "_type_ must be a type");
        return -1;
    }
    StgInfo *tinfo = stginfoOfType(st, target);
    if (!tinfo) {
        KvErr_Format(KvExc_TypeError, "%R must have storage info", target);
        return -1;
    }
    Kv_XSETREF(info->item_type, Kv_NewRef(target));
    // The first pointer class bound to a target is remembered on the target's record; later ones
    // leave that entry alone.
    if (!tinfo->pointer_type) tinfo->pointer_type = Kv_NewRef(self);
    // The format is "&", then the target's shape if it has one, then the target's own format, or
    // "B" where it has none. For shape 2 by 3 and format "<i", n runs 2, 3, 5, 6, giving
    // "&(2,3)<i": head 6, total 9 with the terminator. Without dimensions it is "&<i".
    const char *inner = tinfo->format ? tinfo->format : "B";
    char buf[512];
    int n = 0;
    if (tinfo->ndim > 0) {
        n = snprintf(buf, sizeof buf, "&(");
        for (int32_t i = 0; i < tinfo->ndim && n < static_cast<int>(sizeof buf); ++i)
            n += snprintf(buf + n, sizeof buf - static_cast<size_t>(n), i ? ",%lld" : "%lld",
                          static_cast<long long>(tinfo->shape[i]));
        if (n < static_cast<int>(sizeof buf)) n += snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ")");
    } else {
        n = snprintf(buf, sizeof buf, "&");
    }
    // snprintf returns the length it wanted, not what it wrote, so n can pass the buffer's end.
    // This cap keeps the memcpy inside buf, at 511 characters or fewer.
    size_t head = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    size_t total = head + strlen(inner) + 1;
    auto *format = static_cast<char *>(KvMem_Malloc(total));
    if (!format) {
        KvErr_NoMemory();
        return -1;
    }
    memcpy(format, buf, head);
    memcpy(format + head, inner, strlen(inner) + 1);
    // Freed only after the copy: if a class is made its own target, inner is this very string. A
    // failed allocation also leaves the old format in place.
    KvMem_Free(info->format);
    info->format = format;
    return 0;
}

// Runs as a pointer class is created, with args holding name, bases and namespace, and records the
// class as one machine address.
int pointerMetaInit(KvObject *self, KvObject *args, KvObject *) noexcept {
    KvObject *ns = KvTuple_GetItem(args, 2);
    if (!ns) return -1;
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(self));
    if (!st) return -1;
    StgInfo *info = stginfoInit(st, reinterpret_cast<KvTypeObject *>(self));
    if (!info) return -1;
    info->size = sizeof(void *);
    info->align = formatLookup("P")->pffi->alignment;
    info->length = 1;
    info->ffi = ffi_type_pointer;
    info->ffi.elements = nullptr;
    info->flags |= STGFLAG_POINTER;
    info->param_maker = pointerParam;
    if (!KvDict_Check(ns)) return 0;
    KvObject *target = KvDict_GetItemString(ns, "_type_");   // an inherited _type_ does not count
    // A missing _type_ is no error: the class stands without a target, and until setType supplies
    // one, pointerNew refuses it and pointerFromParam takes nothing but None.
    if (!target) return KvErr_Occurred() ? -1 : 0;
    return setTarget(st, self, info, target);
}

KvObject *setType(KvObject *self, KvObject *target) noexcept {
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(self));
    if (!st) return nullptr;
    StgInfo *info = stginfoOfType(st, self);
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return nullptr;
    }
    if (setTarget(st, self, info, target) < 0) return nullptr;
    if (KvObject_SetAttrString(self, "_type_", target) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

// Tries in turn None, an instance of the target, a pointer or array with a fitting item type, the
// value's _as_parameter_, and last genericFromParam. None is passed on as itself, even before the
// class has a target.
KvObject *pointerFromParam(KvObject *cls, KvObject *value) noexcept {
    if (value == Kv_None) return Kv_NewRef(Kv_None);
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(cls));
    if (!st) return nullptr;
    StgInfo *info = stginfoOfType(st, cls);
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return nullptr;
    }
    if (!info->item_type) {
        KvErr_SetString(KvExc_TypeError, "cannot convert argument: POINTER _type_ type is not set");
        return nullptr;
    }
    int isTarget = KvObject_IsInstance(value, info->item_type);
    if (isTarget < 0) return nullptr;
    if (isTarget) {
        // An isinstance test can be answered by a class's own hook, so a match does not prove that
        // value has the CDataObject layout read below.
        if (!isCData(st, value)) {
            KvErr_SetString(KvExc_TypeError, "expected CData instance");
            return nullptr;
        }
        CArgObject *param = newCallParam(st);
        if (!param) return nullptr;
        param->tag = "P";
        param->arg_ffi_type = &ffi_type_pointer;
        // A target instance goes by reference: the callee gets the address of its own buffer, so
        // what it writes there changes value itself.
        param->value.p = asCData(value)->data;
        param->obj = Kv_NewRef(value);
        return reinterpret_cast<KvObject *>(param);
    }
    // A pointer or array is returned unchanged when its item type is the wanted one or derived
    // from it; a base-class item falls through.
    if (KvType_IsSubtype(KV_TYPE(value), st->pointer_base) || KvType_IsSubtype(KV_TYPE(value), st->array_base)) {
        StgInfo *vinfo = stginfoOfObject(st, value);
        if (vinfo && vinfo->item_type && KvType_Check(vinfo->item_type) && KvType_Check(info->item_type) &&
            KvType_IsSubtype(reinterpret_cast<KvTypeObject *>(vinfo->item_type),
                             reinterpret_cast<KvTypeObject *>(info->item_type)))
            return Kv_NewRef(value);
    }
    KvObject *asParam = nullptr;
    if (KvObject_GetOptionalAttrString(value, "_as_parameter_", &asParam) < 0) return nullptr;
    if (asParam) {
        Ref holder{asParam};
        // An _as_parameter_ that leads back to its own object would recurse without end; the guard
        // turns that into an exception. holder releases the attribute on both ways out.
        if (Kv_EnterRecursiveCall(" while processing _as_parameter_")) return nullptr;
        KvObject *result = pointerFromParam(cls, asParam);
        Kv_LeaveRecursiveCall();
        return result;
    }
    return genericFromParam(cls, value);
}

// Zeroed until pointerSetupMethods fills it, so that must run before a type is made from
// pointerMetaSpec; otherwise the first entry would read as the end of the table.
KvMethodEntry pointerMetaMethods[7];

KvSlotEntry pointerMetaSlots[] = {
    {Kv_tp_init, reinterpret_cast<void *>(pointerMetaInit)},
    {Kv_tp_methods, pointerMetaMethods},
    {Kv_tp_doc, const_cast<char *>("metatype for the Pointer Objects")},
    {0, nullptr},
};

// ---- instances ----

// The pointer's record and its target's; null with TypeError for a pointer made over memory
// (from_address and the like) whose class never got a target.
StgInfo *targetOf(ForeignState *st, KvObject *self, StgInfo **info) noexcept {
    *info = stginfoOfObject(st, self);
    // Callers may use *info only after a non-null result, as it is null when the instance has no
    // record.
    StgInfo *target = *info && (*info)->item_type ? stginfoOfType(st, (*info)->item_type) : nullptr;
    if (!target) KvErr_SetString(KvExc_TypeError, "abstract class");
    return target;
}

// Serves pointerInit and the contents setter. It stores the address of value's buffer, not a copy,
// so later changes to value show through the pointer. A null value is how attribute deletion
// arrives.
int setContents(ForeignState *st, KvObject *self, KvObject *value) noexcept {
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "Pointer does not support item deletion");
        return -1;
    }
    StgInfo *info;
    if (!targetOf(st, self, &info)) return -1;
    if (!isCData(st, value)) {
        KvErr_Format(KvExc_TypeError, "expected %s instead of %s",
                     reinterpret_cast<KvTypeObject *>(info->item_type)->tp_name, KV_TYPE(value)->tp_name);
        return -1;
    }
    CDataObject *cd = asCData(self);
    char *previous;
    memcpy(&previous, cd->data, sizeof previous);
    memcpy(cd->data, &asCData(value)->data, sizeof(void *));
    // Both entries or neither: a pointer whose keep-alive entry failed goes back to the
    // address it held, so it never refers to memory nothing keeps alive.
    if (cdataKeepRef(cd, 1, Kv_NewRef(value)) < 0) {
        memcpy(cd->data, &previous, sizeof previous);
        return -1;
    }
    KvObject *kept = cdataKeptObjects(asCData(value));
    if (!kept || cdataKeepRef(cd, 0, Kv_NewRef(kept)) < 0) {
        memcpy(cd->data, &previous, sizeof previous);
        return -1;
    }
    return 0;
}

KvObject *pointerNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    ForeignState *st = stateOfClass(type);
    if (!st) return nullptr;
    StgInfo *info = stginfoOfType(st, reinterpret_cast<KvObject *>(type));
    if (!info || !info->item_type) {
        KvErr_SetString(KvExc_TypeError, "Cannot create instance: has no _type_");
        return nullptr;
    }
    return cdataNewOwned(type, args, kwargs);
}

int pointerInit(KvObject *self, KvObject *args, KvObject *) noexcept {
    KvObject *value = nullptr;
    if (!KvArg_UnpackTuple(args, "POINTER", 0, 1, &value)) return -1;
    if (!value) return 0;
    ForeignState *st = stateOfObject(self);
    if (!st) return -1;
    return setContents(st, self, value);
}

// The address is tested before an object is made, so a null pointer raises ValueError instead of
// yielding an object over address zero.
KvObject *contentsGet(KvObject *self, void *) noexcept {
    char *address = storedAddress(self);
    if (!address) {
        KvErr_SetString(KvExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    ForeignState *st = stateOfObject(self);
    if (!st) return nullptr;
    StgInfo *info;
    if (!targetOf(st, self, &info)) return nullptr;
    return cdataFromBase(st, info->item_type, self, 0, address);
}

int contentsSet(KvObject *self, KvObject *value, void *) noexcept {
    ForeignState *st = stateOfObject(self);
    if (!st) return -1;
    return setContents(st, self, value);
}

// address is a char *, so the index is scaled by the target's size: with size 4, index 3 reads at
// address + 12 and index -1 at address - 4. The index itself is not checked, since a pointer knows
// no length.
KvObject *pointerItem(KvObject *self, Kv_ssize_t index) noexcept {
    char *address = storedAddress(self);
    if (!address) {
        KvErr_SetString(KvExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    ForeignState *st = stateOfObject(self);
    if (!st) return nullptr;
    StgInfo *info;
    StgInfo *target = targetOf(st, self, &info);
    if (!target) return nullptr;
    int64_t size = target->size;
    return cdataGetValue(st, info->item_type, nullptr, self, index, size, address + index * size);
}

// Writes at the place pointerItem would read: with size 8, index 2 goes to address + 16.
// pointerSlots has no slot for slice assignment.
int pointerAssItem(KvObject *self, Kv_ssize_t index, KvObject *value) noexcept {
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "Pointer does not support item deletion");
        return -1;
    }
    char *address = storedAddress(self);
    if (!address) {
        KvErr_SetString(KvExc_ValueError, "NULL pointer access");
        return -1;
    }
    ForeignState *st = stateOfObject(self);
    if (!st) return -1;
    StgInfo *info;
    StgInfo *target = targetOf(st, self, &info);
    if (!target) return -1;
    int64_t size = target->size;
    return cdataSetValue(st, asCData(self), info->item_type, nullptr, value, index, size, address + index * size);
}

// -1 is both a valid bound and the error return, so the error state decides. A bound too large for
// Kv_ssize_t raises ValueError rather than being clamped, and *out is then left untouched.
bool sliceBound(KvObject *v, Kv_ssize_t *out) noexcept {
    Kv_ssize_t x = KvNumber_AsSsize_t(v, KvExc_ValueError);
    if (x == -1 && KvErr_Occurred()) return false;
    *out = x;
    return true;
}

// Slices are worked out by hand, because without a length there is nothing to count negative
// bounds from or to clip to: p[-2:1] means elements -2, -1 and 0. The target's getter decides
// between bytes, text and a list.
KvObject *pointerSubscript(KvObject *self, KvObject *key) noexcept {
    if (KvIndex_Check(key)) {
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return nullptr;
        return pointerItem(self, i);
    }
    if (!KvSlice_Check(key)) {
        KvErr_SetString(KvExc_TypeError, "Pointer indices must be integer");
        return nullptr;
    }
    KvObject *startObj = KvObject_GetAttrString(key, "start");
    KvObject *stopObj = KvObject_GetAttrString(key, "stop");
    KvObject *stepObj = KvObject_GetAttrString(key, "step");
    Ref a{startObj}, b{stopObj}, c{stepObj};
    if (!startObj || !stopObj || !stepObj) return nullptr;
    Kv_ssize_t start = 0, stop, step = 1;
    if (stepObj != Kv_None && !sliceBound(stepObj, &step)) return nullptr;
    if (step == 0) {
        KvErr_SetString(KvExc_ValueError, "slice step cannot be zero");
        return nullptr;
    }
    // Going upward, a missing start means element 0; going downward it would mean the last
    // element, which a pointer cannot know. A missing stop is refused for either direction.
    if (startObj == Kv_None) {
        if (step < 0) {
            KvErr_SetString(KvExc_ValueError, "slice start is required for step < 0");
            return nullptr;
        }
    } else if (!sliceBound(startObj, &start)) {
        return nullptr;
    }
    if (stopObj == Kv_None) {
        KvErr_SetString(KvExc_ValueError, "slice stop is required");
        return nullptr;
    }
    if (!sliceBound(stopObj, &stop)) return nullptr;
    // Counted in unsigned words: the distance between two far bounds, or a step of the most
    // negative size, does not fit a signed one. No slice that long can be held.
    uint64_t span = 0, stride = 1;
    // If the bounds do not lie in the direction of the step, as in p[4:4] or p[5:2], span stays 0
    // and the slice is empty.
    if (step > 0 && start < stop) {
        span = static_cast<uint64_t>(stop) - static_cast<uint64_t>(start);
        stride = static_cast<uint64_t>(step);
    } else if (step < 0 && start > stop) {
        span = static_cast<uint64_t>(start) - static_cast<uint64_t>(stop);
        stride = 0 - static_cast<uint64_t>(step);
    }
    // Rounds up: p[1:8:3] has span 7 and stride 3, so 6 / 3 + 1 = 3 items, at 1, 4 and 7;
    // p[5:0:-2] has span 5 and stride 2, so 4 / 2 + 1 = 3 items, at 5, 3 and 1. Span 0 is split
    // off because span - 1 would wrap.
    uint64_t items = span ? (span - 1) / stride + 1 : 0;
    if (items > static_cast<uint64_t>(KV_SSIZE_T_MAX)) return KvErr_NoMemory();
    Kv_ssize_t count = static_cast<Kv_ssize_t>(items);
    ForeignState *st = stateOfObject(self);
    if (!st) return nullptr;
    StgInfo *info;
    StgInfo *target = targetOf(st, self, &info);
    if (!target) return nullptr;
    char *address = storedAddress(self);
    if (target->getter == formatGetter('c')) {
        // Tested before the address, so an empty slice of a null pointer gives empty bytes and no
        // error.
        if (count == 0) return KvBytes_FromStringAndSize("", 0);
        if (!address) {
            KvErr_SetString(KvExc_ValueError, "NULL pointer access");
            return nullptr;
        }
        if (step == 1) return KvBytes_FromStringAndSize(address + start, count);
        Ref out{KvBytes_FromStringAndSize(nullptr, count)};
        if (!out) return nullptr;
        char *dst = KvBytes_AS_STRING(out.get());
        for (Kv_ssize_t k = 0; k < count; ++k) dst[k] = address[start + k * step];
        return out.release();
    }
    if (target->getter == formatGetter('u')) {
        if (count == 0) return KvUnicode_FromWideChar(nullptr, 0);
        if (!address) {
            KvErr_SetString(KvExc_ValueError, "NULL pointer access");
            return nullptr;
        }
        auto *units = static_cast<Kv_wchar *>(KvMem_Malloc(sizeof(Kv_wchar) * static_cast<size_t>(count)));
        if (!units) return KvErr_NoMemory();
        const auto *src = reinterpret_cast<const Kv_wchar *>(address);
        for (Kv_ssize_t k = 0; k < count; ++k) units[k] = src[start + k * step];
        KvObject *text = KvUnicode_FromWideChar(units, count);
        KvMem_Free(units);
        return text;
    }
    Ref list{KvList_New(count)};
    if (!list) return nullptr;
    for (Kv_ssize_t k = 0; k < count; ++k) {
        // pointerItem repeats the null check, so a null pointer fails at the first element, while
        // an empty slice skips the loop and returns an empty list.
        KvObject *v = pointerItem(self, start + k * step);
        if (!v) return nullptr;
        KvList_SET_ITEM(list.get(), k, v);
    }
    return list.release();
}

// Looks at the stored address alone and does not read what it points to, so it works without a
// target as well.
int pointerBool(KvObject *self) noexcept { return storedAddress(self) != nullptr; }

KvGetSetEntry pointerGetSets[] = {
    {"contents", contentsGet, contentsSet, "the object this pointer points to (read-write)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry pointerSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(pointerNew)},
    {Kv_tp_init, reinterpret_cast<void *>(pointerInit)},
    {Kv_sq_item, reinterpret_cast<void *>(pointerItem)},
    {Kv_sq_ass_item, reinterpret_cast<void *>(pointerAssItem)},
    {Kv_mp_subscript, reinterpret_cast<void *>(pointerSubscript)},
    {Kv_nb_bool, reinterpret_cast<void *>(pointerBool)},
    {Kv_tp_getset, pointerGetSets},
    {Kv_tp_doc, const_cast<char *>(
                    "Private, abstract base class for pointers.\n\n"
                    "Concrete pointer types are made by the pointer factory. Elements of the array a\n"
                    "pointer points into are read and written by subscripts and slices; pointers have\n"
                    "no length. Negative subscripts read memory before the pointer, and subscripts\n"
                    "past the end of the pointed-to data may crash the process.")},
    {0, nullptr},
};

}  // namespace

void pointerSetupMethods() noexcept {
    pointerMetaMethods[0] = {"from_param", KV_CFUNC(pointerFromParam), METH_ONEARG,
                             "Convert a Kavrel object into a function call parameter."};
    // Fills places 1 to 4. A further method means enlarging the array and keeping the null entry
    // last.
    for (int i = 0; i < 4; ++i) pointerMetaMethods[i + 1] = constructorMethods[i];
    pointerMetaMethods[5] = {"set_type", KV_CFUNC(setType), METH_ONEARG, nullptr};
    pointerMetaMethods[6] = {nullptr, nullptr, 0, nullptr};
}

KvType_Spec pointerMetaSpec = {"_cforeign.KvCPointerType", 0, 0,
                               Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE |
                                   Kv_TPFLAGS_IMMUTABLETYPE,
                               pointerMetaSlots};
KvType_Spec pointerSpec = {"_cforeign._Pointer", 0, 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                           pointerSlots};

}  // namespace kv::cforeign
