#include "internal/typing.h"
// Objects/typeobject.cpp: the metatype `type`: its record, attribute read and write on
#include "internal/typing.h"
// types, teardown of heap types and of static types per interpreter, traversal.
#include "internal/typing.h"
// Static types are immortal and never deallocated; the collector never sees them
#include "internal/typing.h"
// (tp_is_gc is true only for heap types).
#include "internal/typing.h"

#include "internal/typing.h"
#include "type_deps.h"
#include "internal/typing.h"

#include "internal/typing.h"
#include <cstddef>
#include "internal/typing.h"
#include <cstring>
#include "internal/typing.h"

#include "internal/typing.h"

#include "internal/typing.h"
using namespace kv;
#include "internal/typing.h"

#include "internal/typing.h"
namespace {
#include "internal/typing.h"

#include "internal/typing.h"
KvTypeObject *asType(KvObject *o) { return reinterpret_cast<KvTypeObject *>(o); }
#include "internal/typing.h"
KvObject *asObj(KvTypeObject *t) { return reinterpret_cast<KvObject *>(t); }
#include "internal/typing.h"

#include "internal/typing.h"
// Special names: longer than 4 characters, one byte per character, "__x__".
#include "internal/typing.h"
bool isDunder(KvObject *name) {
#include "internal/typing.h"
    auto *h = reinterpret_cast<KvAsciiStrHeader *>(name);
#include "internal/typing.h"
    if (h->length <= 4 || ((h->state & KV_STR_KIND_MASK) >> KV_STR_KIND_SHIFT) != 1) return false;
#include "internal/typing.h"
    const char *s = static_cast<const char *>(KvUnicode_DATA(name));
#include "internal/typing.h"
    Kv_ssize_t n = h->length;
#include "internal/typing.h"
    return s[0] == '_' && s[1] == '_' && s[n - 1] == '_' && s[n - 2] == '_';
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
void callWatchers(KvTypeObject *type) {
#include "internal/typing.h"
    KvTypesState &st = _KvInterpreterState_GET()->types;
#include "internal/typing.h"
    for (int i = 0; i < kKvTypeMaxWatchers; i++) {
#include "internal/typing.h"
        if (!(type->tp_watcher_bits & (1u << i)) || !st.type_watchers[i]) continue;
#include "internal/typing.h"
        if (st.type_watchers[i](type) < 0)
#include "internal/typing.h"
            writeUnraisable("Exception ignored in type watcher callback #%d for %R", i, type);
#include "internal/typing.h"
    }
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
// `int | str` makes a union; any other right operand gets NotImplemented.
#include "internal/typing.h"
KvNumberSuite gTypeAsNumber = [] {
#include "internal/typing.h"
    KvNumberSuite s{};
#include "internal/typing.h"
    s.nb_or = _Kv_union_type_or;
#include "internal/typing.h"
    return s;
#include "internal/typing.h"
}();
#include "internal/typing.h"

#include "internal/typing.h"
struct NameCacheEntry {
#include "internal/typing.h"
    const char *text;
#include "internal/typing.h"
    KvObject *name;
#include "internal/typing.h"
};
#include "internal/typing.h"
NameCacheEntry gNames[64];
#include "internal/typing.h"

#include "internal/typing.h"
}  // namespace
#include "internal/typing.h"

#include "internal/typing.h"
// ---- helpers shared by the type files ----
#include "internal/typing.h"

#include "internal/typing.h"
KvObject *kv::internedName(const char *text) noexcept {
#include "internal/typing.h"
    for (NameCacheEntry &e : gNames) {
#include "internal/typing.h"
        if (e.text == text) return e.name;
#include "internal/typing.h"
        if (!e.text) {
#include "internal/typing.h"
            KvObject *name = KvUnicode_FromString(text);
#include "internal/typing.h"
            if (!name) return nullptr;
#include "internal/typing.h"
            KvUnicode_InternImmortal(&name);
#include "internal/typing.h"
            e.name = name;
#include "internal/typing.h"
            e.text = text;
#include "internal/typing.h"
            return name;
#include "internal/typing.h"
        }
#include "internal/typing.h"
    }
#include "internal/typing.h"
    // Table full: an uncached interned name still works, the caller keeps it briefly.
#include "internal/typing.h"
    KvObject *name = KvUnicode_InternFromString(text);
#include "internal/typing.h"
    if (name) _Kv_SetImmortal(name);
#include "internal/typing.h"
    return name;
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
// Called by finalisation once the interned strs were released (each cached name is then an
#include "internal/typing.h"
// ordinary str owned by this cache): the next runtime makes its own names.
#include "internal/typing.h"
extern "C" KV_EXPORT void _KvType_ClearNameCache(void) noexcept {
#include "internal/typing.h"
    for (NameCacheEntry &e : gNames) {
#include "internal/typing.h"
        Kv_XDECREF(e.name);
#include "internal/typing.h"
        e = NameCacheEntry{nullptr, nullptr};
#include "internal/typing.h"
    }
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
void kv::writeUnraisable(const char *fmt, ...) noexcept {
#include "internal/typing.h"
    va_list ap;
#include "internal/typing.h"
    va_start(ap, fmt);
#include "internal/typing.h"
    KvObject *msg = KvUnicode_FromFormatV(fmt, ap);
#include "internal/typing.h"
    va_end(ap);
#include "internal/typing.h"
    if (!msg) {
#include "internal/typing.h"
        Kv_XDECREF(msg);
#include "internal/typing.h"
        KvErr_Clear();
#include "internal/typing.h"
        return;
#include "internal/typing.h"
    }
#include "internal/typing.h"
    KvErr_FormatUnraisable("%U", msg);
#include "internal/typing.h"
    Kv_DECREF(msg);
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
// ---- attribute read ----
#include "internal/typing.h"

#include "internal/typing.h"
extern "C" KvTaggedRef _KvType_GetAttrCore(KvTypeObject *type, KvObject *name, int *suppress) noexcept {
#include "internal/typing.h"
    if (!KvUnicode_Check(name)) {
#include "internal/typing.h"
        KvErr_Format(KvExc_TypeError, "attribute name must be string, not '%.200s'", KV_TYPE(name)->tp_name);
#include "internal/typing.h"
        return kNullTaggedRef;
#include "internal/typing.h"
    }
#include "internal/typing.h"
    if (!_KvType_BorrowDict(type) && KvType_Ready(type) < 0) return kNullTaggedRef;
#include "internal/typing.h"
    KvTypeObject *meta = KV_TYPE(type);
#include "internal/typing.h"
    Ref m{_KvType_LookupRef(meta, name)};
#include "internal/typing.h"
    KvDescrGetFn mget = m ? KV_TYPE(m.get())->tp_descr_get : nullptr;
#include "internal/typing.h"
    if (mget && KV_TYPE(m.get())->tp_descr_set) return taggedFromNew(mget(m.get(), asObj(type), asObj(meta)));
#include "internal/typing.h"
    Ref a{_KvType_LookupRef(type, name)};
#include "internal/typing.h"
    if (!a) {
#include "internal/typing.h"
        if (mget) return taggedFromNew(mget(m.get(), asObj(type), asObj(meta)));
#include "internal/typing.h"
        if (m) return taggedFromNew(m.release());
#include "internal/typing.h"
        if (suppress) {
#include "internal/typing.h"
            *suppress = 1;
#include "internal/typing.h"
            return kNullTaggedRef;
#include "internal/typing.h"
        }
#include "internal/typing.h"
        KvErr_Format(KvExc_AttributeError, "type object '%.100s' has no attribute '%U'", type->tp_name, name);
#include "internal/typing.h"
        return kNullTaggedRef;
#include "internal/typing.h"
    }
#include "internal/typing.h"
    m.reset();
#include "internal/typing.h"
    KvDescrGetFn aget = KV_TYPE(a.get())->tp_descr_get;
#include "internal/typing.h"
    if (!aget) return taggedFromNew(a.release());
#include "internal/typing.h"
    return taggedFromNew(aget(a.get(), nullptr, asObj(type)));
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
KvObject *kv::typeGetAttro(KvObject *self, KvObject *name) noexcept {
#include "internal/typing.h"
    return taggedToNew(_KvType_GetAttrCore(asType(self), name, nullptr));
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
KvObject *kv::typeGetAttrSuppress(KvTypeObject *type, KvObject *name, int *missing) noexcept {
#include "internal/typing.h"
    *missing = 0;
#include "internal/typing.h"
    return taggedToNew(_KvType_GetAttrCore(type, name, missing));
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
// ---- attribute write ----
#include "internal/typing.h"

#include "internal/typing.h"
int kv::typeSetAttro(KvObject *self, KvObject *name, KvObject *value) noexcept {
#include "internal/typing.h"
    KvTypeObject *type = asType(self);
#include "internal/typing.h"
    if (type->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE) {
#include "internal/typing.h"
        KvErr_Format(KvExc_TypeError, "cannot set %R attribute of immutable type '%s'", name, type->tp_name);
#include "internal/typing.h"
        return -1;
#include "internal/typing.h"
    }
#include "internal/typing.h"
    if (!KvUnicode_Check(name)) {
#include "internal/typing.h"
        KvErr_Format(KvExc_TypeError, "attribute name must be string, not '%.200s'", KV_TYPE(name)->tp_name);
#include "internal/typing.h"
        return -1;
#include "internal/typing.h"
    }
#include "internal/typing.h"
    KvObject *n = KvUnicode_CheckExact(name) ? Kv_NEWREF(name) : _KvUnicode_Copy(name);
#include "internal/typing.h"
    if (!n) return -1;
#include "internal/typing.h"
    if (!isInterned(n)) KvUnicode_InternInPlace(&n);
#include "internal/typing.h"
    Ref nameRef{n};
#include "internal/typing.h"
    if (!isInterned(n)) {
#include "internal/typing.h"
        KvErr_SetString(KvExc_MemoryError, "Out of memory interning an attribute name");
#include "internal/typing.h"
        return -1;
#include "internal/typing.h"
    }
#include "internal/typing.h"
    Ref d{_KvType_LookupRef(KV_TYPE(type), n)};
#include "internal/typing.h"
    if (d) {
#include "internal/typing.h"
        if (KvDescrSetFn set = KV_TYPE(d.get())->tp_descr_set) return set(d.get(), self, value);
#include "internal/typing.h"
    }
#include "internal/typing.h"
    KvObject *dict = type->tp_attrs;
#include "internal/typing.h"
    if (!dict) {
#include "internal/typing.h"
        dict = KvDict_New();
#include "internal/typing.h"
        if (!dict) return -1;
#include "internal/typing.h"
        type->tp_attrs = dict;
#include "internal/typing.h"
    }
#include "internal/typing.h"
    Ref hold = Ref::borrow(dict);
#include "internal/typing.h"
    KvObject *oldRaw = nullptr;
#include "internal/typing.h"
    if (KvDict_GetItemRef(dict, n, &oldRaw) < 0) return -1;
#include "internal/typing.h"
    // The old value dies only at the end, when the type already looks updated to any code
#include "internal/typing.h"
    // its destruction runs.
#include "internal/typing.h"
    Ref old{oldRaw};
#include "internal/typing.h"
    _KvType_PropagateModified(type);
#include "internal/typing.h"
    int res = value ? KvDict_SetItem(dict, n, value) : KvDict_DelItem(dict, n);
#include "internal/typing.h"
    if (res < 0) {
#include "internal/typing.h"
        KvErr_Clear();
#include "internal/typing.h"
        KvErr_Format(KvExc_AttributeError, "type object '%.50s' has no attribute '%U'", type->tp_name, n);
#include "internal/typing.h"
        _KvObject_SetAttributeErrorContext(self, n);
#include "internal/typing.h"
        return -1;
#include "internal/typing.h"
    }
#include "internal/typing.h"
    if (isDunder(n)) {
#include "internal/typing.h"
        if (_KvType_UpdateSlot(type, n) < 0) KvErr_Clear();
#include "internal/typing.h"
    }
#include "internal/typing.h"
    return res;
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
// ---- teardown ----
#include "internal/typing.h"

#include "internal/typing.h"
extern "C" {
#include "internal/typing.h"

#include "internal/typing.h"
void _KvType_LeaveBases(KvTypeObject *type) noexcept {
#include "internal/typing.h"
    if (!type->tp_bases) return;
#include "internal/typing.h"
    KvObject *exc = KvErr_GetRaisedException();
#include "internal/typing.h"
    _KvType_UnlinkFromBases(type, type->tp_bases);
#include "internal/typing.h"
    KvErr_SetRaisedException(exc);
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
void _KvType_ReleaseInternals(KvTypeObject *type, int final) noexcept {
#include "internal/typing.h"
    if (final) Kv_CLEAR(type->tp_cache_unused);
#include "internal/typing.h"
    _KvTypeCache_Invalidate(type);
#include "internal/typing.h"
    KvObject *dict = _KvType_BorrowDict(type);
#include "internal/typing.h"
    _KvType_StoreDict(type, nullptr);
#include "internal/typing.h"
    Kv_XDECREF(dict);
#include "internal/typing.h"
    auto releaseTuple = [&](KvObject *&field) {
#include "internal/typing.h"
        if (!isStaticBuiltin(type)) {
#include "internal/typing.h"
            Kv_CLEAR(field);
#include "internal/typing.h"
        } else if (final && field) {
#include "internal/typing.h"
            KvObject *t = field;
#include "internal/typing.h"
            field = nullptr;
#include "internal/typing.h"
            if (KvTuple_GET_SIZE(t) == 0) {
#include "internal/typing.h"
                Kv_DECREF(t);
#include "internal/typing.h"
            } else {
#include "internal/typing.h"
                // Immortal: destroy it directly.
#include "internal/typing.h"
                t->ob_refword = 0;
#include "internal/typing.h"
                KV_TYPE(t)->tp_dealloc(t);
#include "internal/typing.h"
            }
#include "internal/typing.h"
        }
#include "internal/typing.h"
    };
#include "internal/typing.h"
    releaseTuple(type->tp_bases);
#include "internal/typing.h"
    releaseTuple(type->tp_mro);
#include "internal/typing.h"
    if (_KvType_HasSubclassRegistry(type)) _KvType_DropSubclassRegistry(type);
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
void _KvStaticType_FiniForInterp(KvInterpreterState *interp, KvTypeObject *type, int isbuiltin,
#include "internal/typing.h"
                                 int final) noexcept {
#include "internal/typing.h"
    _KvType_LeaveBases(type);
#include "internal/typing.h"
    _KvType_ReleaseInternals(type, final);
#include "internal/typing.h"
    if (final) {
#include "internal/typing.h"
        type->tp_flags &= ~Kv_TPFLAGS_READY;
#include "internal/typing.h"
        type->tp_version_tag = 0;
#include "internal/typing.h"
    }
#include "internal/typing.h"
    // Weak references to the type live in this interpreter's record: their targets become None.
#include "internal/typing.h"
    _KvWeakref_ClearAllNoCallbacks(reinterpret_cast<KvObject *>(type));
#include "internal/typing.h"
    _KvStaticType_ReleaseState(interp, type, isbuiltin, final);
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
}  // extern "C"
#include "internal/typing.h"

#include "internal/typing.h"
void kv::typeDealloc(KvObject *self) noexcept {
#include "internal/typing.h"
    KvTypeObject *type = asType(self);
#include "internal/typing.h"
    if (type->tp_watcher_bits) {
#include "internal/typing.h"
        bool immortal = KV_IS_IMMORTAL(self);
#include "internal/typing.h"
        if (!immortal) self->ob_refcount = 1;
#include "internal/typing.h"
        callWatchers(type);
#include "internal/typing.h"
        if (!immortal) {
#include "internal/typing.h"
            // A watcher that stored the type keeps it alive.
#include "internal/typing.h"
            if (--self->ob_refcount != 0) return;
#include "internal/typing.h"
        }
#include "internal/typing.h"
    }
#include "internal/typing.h"
    KvObject_GC_UnTrack(self);
#include "internal/typing.h"
    _KvType_LeaveBases(type);
#include "internal/typing.h"
    KvObject_ClearWeakRefs(self);
#include "internal/typing.h"
    KvHeapType *ht = asHeap(type);
#include "internal/typing.h"
    Kv_XDECREF(type->tp_base);
#include "internal/typing.h"
    type->tp_base = nullptr;
#include "internal/typing.h"
    Kv_CLEAR(type->tp_attrs);
#include "internal/typing.h"
    Kv_CLEAR(type->tp_bases);
#include "internal/typing.h"
    Kv_CLEAR(type->tp_mro);
#include "internal/typing.h"
    Kv_CLEAR(type->tp_cache_unused);
#include "internal/typing.h"
    _KvType_DropSubclassRegistry(type);
#include "internal/typing.h"
    _KvTypeCache_Invalidate(type);
#include "internal/typing.h"
    KvMem_Free(const_cast<char *>(type->tp_doc));
#include "internal/typing.h"
    type->tp_doc = nullptr;
#include "internal/typing.h"
    Kv_CLEAR(ht->ht_name);
#include "internal/typing.h"
    Kv_CLEAR(ht->ht_qualname);
#include "internal/typing.h"
    Kv_CLEAR(ht->heap_slots);
#include "internal/typing.h"
    if (ht->heap_shared_keys) {
#include "internal/typing.h"
        // Later changes to the keys must no longer invalidate this type.
#include "internal/typing.h"
        reinterpret_cast<KvTypeObject **>(ht->heap_shared_keys)[-1] = nullptr;
#include "internal/typing.h"
        _KvDictKeys_Release(ht->heap_shared_keys);
#include "internal/typing.h"
        ht->heap_shared_keys = nullptr;
#include "internal/typing.h"
    }
#include "internal/typing.h"
    Kv_CLEAR(ht->heap_module);
#include "internal/typing.h"
    KvMem_Free(ht->heap_name_copy);
#include "internal/typing.h"
    ht->heap_name_copy = nullptr;
#include "internal/typing.h"
    ht->heap_token = nullptr;
#include "internal/typing.h"
    // A heap metatype's reference is released by the instance deallocator that called us.
#include "internal/typing.h"
    KV_TYPE(self)->tp_free(self);
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
int kv::typeTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
#include "internal/typing.h"
    KvTypeObject *type = asType(self);
#include "internal/typing.h"
    if (!isHeapType(type)) {
#include "internal/typing.h"
        char msg[200];
#include "internal/typing.h"
        std::snprintf(msg, sizeof msg, "type_traverse() called on non-heap type '%.100s'", type->tp_name);
#include "internal/typing.h"
        _KvObject_AssertFailed(self, nullptr, msg, "Objects/typeobject", 7110, "type_traverse");
#include "internal/typing.h"
        return 0;
#include "internal/typing.h"
    }
#include "internal/typing.h"
    Kv_VISIT(type->tp_attrs);
#include "internal/typing.h"
    Kv_VISIT(type->tp_cache_unused);
#include "internal/typing.h"
    Kv_VISIT(type->tp_mro);
#include "internal/typing.h"
    Kv_VISIT(type->tp_bases);
#include "internal/typing.h"
    Kv_VISIT(type->tp_base);
#include "internal/typing.h"
    Kv_VISIT(asHeap(type)->heap_module);
#include "internal/typing.h"
    return 0;
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
int kv::typeClear(KvObject *self) noexcept {
#include "internal/typing.h"
    KvTypeObject *type = asType(self);
#include "internal/typing.h"
    if (type->tp_version_tag) _KvType_PropagateModified(type);
#include "internal/typing.h"
    if (type->tp_attrs) KvDict_Clear(type->tp_attrs);
#include "internal/typing.h"
    if (isHeapType(type)) Kv_CLEAR(asHeap(type)->heap_module);
#include "internal/typing.h"
    Kv_CLEAR(type->tp_mro);
#include "internal/typing.h"
    return 0;
#include "internal/typing.h"
}
#include "internal/typing.h"

#include "internal/typing.h"
int kv::typeIsGc(KvObject *self) noexcept { return isHeapType(asType(self)) ? 1 : 0; }
#include "internal/typing.h"

#include "internal/typing.h"
// ---- the metatype ----
#include "internal/typing.h"

#include "internal/typing.h"
extern "C" {
#include "internal/typing.h"

#include "internal/typing.h"
KvTypeObject KvType_Type = {
#include "internal/typing.h"
    KvVarObject_HEAD_INIT(&KvType_Type, 0),
#include "internal/typing.h"
    "type",                                     // tp_name
#include "internal/typing.h"
    sizeof(KvHeapType),                         // tp_basicsize
#include "internal/typing.h"
    sizeof(KvMemberEntry),                      // tp_itemsize
#include "internal/typing.h"
    kv::typeDealloc,                            // tp_dealloc
#include "internal/typing.h"
    offsetof(KvTypeObject, tp_vectorcall),      // tp_vectorcall_off
#include "internal/typing.h"
    nullptr,                                    // tp_getattr
#include "internal/typing.h"
    nullptr,                                    // tp_setattr
#include "internal/typing.h"
    nullptr,                                    // tp_as_async
#include "internal/typing.h"
    kv::typeRepr,                               // tp_repr
#include "internal/typing.h"
    &gTypeAsNumber,                             // tp_as_num
#include "internal/typing.h"
    nullptr,                                    // tp_as_seq
#include "internal/typing.h"
    nullptr,                                    // tp_as_map
#include "internal/typing.h"
    nullptr,                                    // tp_hash
#include "internal/typing.h"
    kv::typeCall,                               // tp_call
#include "internal/typing.h"
    nullptr,                                    // tp_str
#include "internal/typing.h"
    kv::typeGetAttro,                           // tp_getattro
#include "internal/typing.h"
    kv::typeSetAttro,                           // tp_setattro
#include "internal/typing.h"
    nullptr,                                    // tp_as_buf
#include "internal/typing.h"
    Kv_TPFLAGS_TYPE_SUBCLASS | Kv_TPFLAGS_ITEMS_AT_END | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE |
#include "internal/typing.h"
        Kv_TPFLAGS_HAVE_VECTORCALL,             // tp_flags
#include "internal/typing.h"
    "type(object) -> the object's type\n"
#include "internal/typing.h"
    "type(name, bases, dict, **kwds) -> a new type",  // tp_doc
#include "internal/typing.h"
    kv::typeTraverse,                           // tp_traverse
#include "internal/typing.h"
    kv::typeClear,                              // tp_clear
#include "internal/typing.h"
    nullptr,                                    // tp_richcompare
#include "internal/typing.h"
    offsetof(KvTypeObject, tp_weakrefs),        // tp_weaklistoffset
#include "internal/typing.h"
    nullptr,                                    // tp_iter
#include "internal/typing.h"
    nullptr,                                    // tp_iternext
#include "internal/typing.h"
    kv::typeMethods,                            // tp_methods
#include "internal/typing.h"
    kv::typeMembers,                            // tp_members
#include "internal/typing.h"
    kv::typeGetSets,                            // tp_getset
#include "internal/typing.h"
    nullptr,                                    // tp_base
#include "internal/typing.h"
    nullptr,                                    // tp_attrs
#include "internal/typing.h"
    nullptr,                                    // tp_descr_get
#include "internal/typing.h"
    nullptr,                                    // tp_descr_set
#include "internal/typing.h"
    offsetof(KvTypeObject, tp_attrs),           // tp_dictoffset
#include "internal/typing.h"
    kv::typeInit,                               // tp_init
#include "internal/typing.h"
    KvType_GenericAlloc,                        // tp_alloc
#include "internal/typing.h"
    _KvType_NewType,                            // tp_new
#include "internal/typing.h"
    KvObject_GC_Del,                            // tp_free
#include "internal/typing.h"
    kv::typeIsGc,                               // tp_is_gc
#include "internal/typing.h"
    nullptr,                                    // tp_bases
#include "internal/typing.h"
    nullptr,                                    // tp_mro
#include "internal/typing.h"
    nullptr,                                    // tp_cache_unused
#include "internal/typing.h"
    nullptr,                                    // tp_subclass_refs
#include "internal/typing.h"
    nullptr,                                    // tp_weakrefs
#include "internal/typing.h"
    nullptr,                                    // tp_del
#include "internal/typing.h"
    0,                                          // tp_version_tag
#include "internal/typing.h"
    nullptr,                                    // tp_finalize
#include "internal/typing.h"
    _KvType_Vectorcall,                         // tp_vectorcall
#include "internal/typing.h"
};
#include "internal/typing.h"

#include "internal/typing.h"
}  // extern "C"
#include "internal/typing.h"

