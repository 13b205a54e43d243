// Objects/typeobject.cpp: the metatype `type`: its record, attribute read and write on
// types, teardown of heap types and of static types per interpreter, traversal.
// Static types are immortal and never deallocated; the collector never sees them
// (tp_is_gc is true only for heap types).

#include "type_deps.h"
#include "internal/typing.h"
#include "internal/unicode.h"

#include <cstddef>
#include <cstring>


using namespace kv;

namespace {

KvTypeObject *asType(KvObject *o) { return reinterpret_cast<KvTypeObject *>(o); }
KvObject *asObj(KvTypeObject *t) { return reinterpret_cast<KvObject *>(t); }

// Special names: longer than 4 characters, one byte per character, "__x__".
bool isDunder(KvObject *name) {
    auto *h = reinterpret_cast<KvAsciiStrHeader *>(name);
    if (h->length <= 4 || ((h->state & KV_STR_KIND_MASK) >> KV_STR_KIND_SHIFT) != 1) return false;
    const char *s = static_cast<const char *>(KvUnicode_DATA(name));
    Kv_ssize_t n = h->length;
    return s[0] == '_' && s[1] == '_' && s[n - 1] == '_' && s[n - 2] == '_';
}

void callWatchers(KvTypeObject *type) {
    KvTypesState &st = _KvInterpreterState_GET()->types;
    for (int i = 0; i < kKvTypeMaxWatchers; i++) {
        if (!(type->tp_watcher_bits & (1u << i)) || !st.type_watchers[i]) continue;
        if (st.type_watchers[i](type) < 0)
            writeUnraisable("Exception ignored in type watcher callback #%d for %R", i, type);
    }
}

// `int | str` makes a union; any other right operand gets NotImplemented.
KvNumberSuite gTypeAsNumber = [] {
    KvNumberSuite s{};
    s.nb_or = _Kv_union_type_or;
    return s;
}();

struct NameCacheEntry {
    const char *text;
    KvObject *name;
};
NameCacheEntry gNames[64];

}  // namespace

// ---- helpers shared by the type files ----

KvObject *kv::internedName(const char *text) noexcept {
    if (_KvUnicode_HasOwnInterned()) return _KvUnicode_OwnImmortalName(text);
    for (NameCacheEntry &e : gNames) {
        if (e.text == text) return e.name;
        if (!e.text) {
            KvObject *name = KvUnicode_FromString(text);
            if (!name) return nullptr;
            KvUnicode_InternImmortal(&name);
            e.name = name;
            e.text = text;
            return name;
        }
    }
    // Table full: an uncached interned name still works, the caller keeps it briefly.
    KvObject *name = KvUnicode_InternFromString(text);
    if (name) _Kv_SetImmortal(name);
    return name;
}

// Called by finalisation once the interned strs were released (each cached name is then an
// ordinary str owned by this cache): the next runtime makes its own names.
extern "C" KV_EXPORT void _KvType_ClearNameCache(void) noexcept {
    for (NameCacheEntry &e : gNames) {
        Kv_XDECREF(e.name);
        e = NameCacheEntry{nullptr, nullptr};
    }
}

void kv::writeUnraisable(const char *fmt, ...) noexcept {
    // Making the text runs code (a class's repr) that may clear or replace the error being
    // reported: a class the collector tears down has already lost its dict, and its repr
    // clears the failed module lookup. The error is set aside meanwhile.
    KvObject *pending = KvErr_GetRaisedException();
    va_list ap;
    va_start(ap, fmt);
    KvObject *msg = KvUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    if (!msg) KvErr_Clear();
    KvErr_SetRaisedException(pending);
    if (msg)
        KvErr_FormatUnraisable("%U", msg);
    else
        KvErr_FormatUnraisable(nullptr);
    Kv_XDECREF(msg);
}

// ---- attribute read ----

extern "C" KvTaggedRef _KvType_GetAttrCore(KvTypeObject *type, KvObject *name, int *suppress) noexcept {
    if (!KvUnicode_Check(name)) {
        KvErr_Format(KvExc_TypeError, "attribute name must be string, not '%.200s'", KV_TYPE(name)->tp_name);
        return kNullTaggedRef;
    }
    if (!_KvType_PeekDict(type) && KvType_Ready(type) < 0) return kNullTaggedRef;
    KvTypeObject *meta = KV_TYPE(type);
    Ref m{_KvType_LookupRef(meta, name)};
    KvDescrGetFn mget = m ? KV_TYPE(m.get())->tp_descr_get : nullptr;
    if (mget && KV_TYPE(m.get())->tp_descr_set) return taggedFromNew(mget(m.get(), asObj(type), asObj(meta)));
    Ref a{_KvType_LookupRef(type, name)};
    if (!a) {
        if (mget) return taggedFromNew(mget(m.get(), asObj(type), asObj(meta)));
        if (m) return taggedFromNew(m.release());
        if (suppress) {
            *suppress = 1;
            return kNullTaggedRef;
        }
        KvErr_Format(KvExc_AttributeError, "type object '%.100s' has no attribute '%U'", type->tp_name, name);
        return kNullTaggedRef;
    }
    m.reset();
    KvDescrGetFn aget = KV_TYPE(a.get())->tp_descr_get;
    if (!aget) return taggedFromNew(a.release());
    return taggedFromNew(aget(a.get(), nullptr, asObj(type)));
}

KvObject *kv::typeGetAttro(KvObject *self, KvObject *name) noexcept {
    return taggedToNew(_KvType_GetAttrCore(asType(self), name, nullptr));
}

KvObject *kv::typeGetAttrSuppress(KvTypeObject *type, KvObject *name, int *missing) noexcept {
    *missing = 0;
    return taggedToNew(_KvType_GetAttrCore(type, name, missing));
}

// ---- attribute write ----

int kv::typeSetAttro(KvObject *self, KvObject *name, KvObject *value) noexcept {
    KvTypeObject *type = asType(self);
    if (type->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE) {
        KvErr_Format(KvExc_TypeError, "cannot set %R attribute of immutable type '%s'", name, type->tp_name);
        return -1;
    }
    if (!KvUnicode_Check(name)) {
        KvErr_Format(KvExc_TypeError, "attribute name must be string, not '%.200s'", KV_TYPE(name)->tp_name);
        return -1;
    }
    KvObject *n = KvUnicode_CheckExact(name) ? Kv_NEWREF(name) : _KvUnicode_Copy(name);
    if (!n) return -1;
    if (!isInterned(n)) KvUnicode_InternInPlace(&n);
    Ref nameRef{n};
    if (!isInterned(n)) {
        KvErr_SetString(KvExc_MemoryError, "Out of memory interning an attribute name");
        return -1;
    }
    Ref d{_KvType_LookupRef(KV_TYPE(type), n)};
    if (d) {
        if (KvDescrSetFn set = KV_TYPE(d.get())->tp_descr_set) return set(d.get(), self, value);
    }
    KvObject *dict = type->tp_attrs;
    if (!dict) {
        dict = KvDict_New();
        if (!dict) return -1;
        type->tp_attrs = dict;
    }
    Ref hold = Ref::borrow(dict);
    KvObject *oldRaw = nullptr;
    if (KvDict_GetItemRef(dict, n, &oldRaw) < 0) return -1;
    // The old value dies only at the end, when the type already looks updated to any code
    // its destruction runs.
    Ref old{oldRaw};
    _KvType_PropagateModified(type);
    int res = value ? KvDict_SetItem(dict, n, value) : KvDict_DelItem(dict, n);
    if (res < 0) {
        KvErr_Clear();
        KvErr_Format(KvExc_AttributeError, "type object '%.50s' has no attribute '%U'", type->tp_name, n);
        _KvObject_SetAttributeErrorContext(self, n);
        return -1;
    }
    if (isDunder(n)) {
        if (_KvType_UpdateSlot(type, n) < 0) KvErr_Clear();
    }
    return res;
}

// ---- teardown ----

extern "C" {

void _KvType_LeaveBases(KvTypeObject *type) noexcept {
    if (!type->tp_bases) return;
    KvObject *exc = KvErr_GetRaisedException();
    _KvType_UnlinkFromBases(type, type->tp_bases);
    KvErr_SetRaisedException(exc);
}

void _KvType_ReleaseInternals(KvTypeObject *type, int final) noexcept {
    if (final) Kv_CLEAR(type->tp_cache_unused);
    _KvTypeCache_Invalidate(type);
    KvObject *dict = _KvType_PeekDict(type);
    _KvType_StoreDict(type, nullptr);
    Kv_XDECREF(dict);
    auto releaseTuple = [&](KvObject *&field) {
        if (!isStaticBuiltin(type)) {
            Kv_CLEAR(field);
        } else if (final && field) {
            KvObject *t = field;
            field = nullptr;
            if (KvTuple_GET_SIZE(t) == 0) {
                Kv_DECREF(t);
            } else {
                // Immortal: destroy it directly.
                t->ob_refword = 0;
                KV_TYPE(t)->tp_dealloc(t);
            }
        }
    };
    releaseTuple(type->tp_bases);
    releaseTuple(type->tp_mro);
    if (_KvType_HasSubclassRegistry(type)) _KvType_DropSubclassRegistry(type);
}

void _KvStaticType_FiniForInterp(KvInterpreterState *interp, KvTypeObject *type, int isbuiltin,
                                 int final) noexcept {
    _KvType_LeaveBases(type);
    _KvType_ReleaseInternals(type, final);
    if (final) {
        type->tp_flags &= ~Kv_TPFLAGS_READY;
        type->tp_version_tag = 0;
    }
    // Weak references to the type live in this interpreter's record: their targets become None.
    _KvWeakref_ClearAllNoCallbacks(reinterpret_cast<KvObject *>(type));
    _KvStaticType_ReleaseState(interp, type, isbuiltin, final);
}

}  // extern "C"

void kv::typeDealloc(KvObject *self) noexcept {
    KvTypeObject *type = asType(self);
    if (type->tp_watcher_bits) {
        bool immortal = KV_IS_IMMORTAL(self);
        if (!immortal) self->ob_refcount = 1;
        callWatchers(type);
        if (!immortal) {
            // A watcher that stored the type keeps it alive.
            if (--self->ob_refcount != 0) return;
        }
    }
    KvObject_GC_UnTrack(self);
    _KvType_LeaveBases(type);
    KvObject_ClearWeakRefs(self);
    KvHeapType *ht = asHeap(type);
    Kv_XDECREF(type->tp_base);
    type->tp_base = nullptr;
    Kv_CLEAR(type->tp_attrs);
    Kv_CLEAR(type->tp_bases);
    Kv_CLEAR(type->tp_mro);
    Kv_CLEAR(type->tp_cache_unused);
    _KvType_DropSubclassRegistry(type);
    _KvTypeCache_Invalidate(type);
    KvMem_Free(const_cast<char *>(type->tp_doc));
    type->tp_doc = nullptr;
    Kv_CLEAR(ht->ht_name);
    Kv_CLEAR(ht->ht_qualname);
    Kv_CLEAR(ht->heap_slots);
    if (ht->heap_shared_keys) {
        // Later changes to the keys must no longer invalidate this type.
        reinterpret_cast<KvTypeObject **>(ht->heap_shared_keys)[-1] = nullptr;
        _KvDictKeys_Release(ht->heap_shared_keys);
        ht->heap_shared_keys = nullptr;
    }
    Kv_CLEAR(ht->heap_module);
    KvMem_Free(ht->heap_name_copy);
    ht->heap_name_copy = nullptr;
    ht->heap_token = nullptr;
    // A heap metatype's reference is released by the instance deallocator that called us.
    KV_TYPE(self)->tp_free(self);
}

int kv::typeTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    KvTypeObject *type = asType(self);
    if (!isHeapType(type)) {
        char msg[200];
        std::snprintf(msg, sizeof msg, "type_traverse() called on non-heap type '%.100s'", type->tp_name);
        _KvObject_AssertFailed(self, nullptr, msg, "Objects/typeobject", 7110, "type_traverse");
        return 0;
    }
    Kv_VISIT(type->tp_attrs);
    Kv_VISIT(type->tp_cache_unused);
    Kv_VISIT(type->tp_mro);
    Kv_VISIT(type->tp_bases);
    Kv_VISIT(type->tp_base);
    Kv_VISIT(asHeap(type)->heap_module);
    return 0;
}

int kv::typeClear(KvObject *self) noexcept {
    KvTypeObject *type = asType(self);
    if (type->tp_version_tag) _KvType_PropagateModified(type);
    if (type->tp_attrs) KvDict_Clear(type->tp_attrs);
    if (isHeapType(type)) Kv_CLEAR(asHeap(type)->heap_module);
    Kv_CLEAR(type->tp_mro);
    return 0;
}

int kv::typeIsGc(KvObject *self) noexcept { return isHeapType(asType(self)) ? 1 : 0; }

// ---- the metatype ----

extern "C" {

KvTypeObject KvType_Type = {
    KvVarObject_HEAD_INIT(&KvType_Type, 0),
    "type",                                     // tp_name
    sizeof(KvHeapType),                         // tp_basicsize
    sizeof(KvMemberEntry),                      // tp_itemsize
    kv::typeDealloc,                            // tp_dealloc
    offsetof(KvTypeObject, tp_vectorcall),      // tp_vectorcall_off
    nullptr,                                    // tp_getattr
    nullptr,                                    // tp_setattr
    nullptr,                                    // tp_as_async
    kv::typeRepr,                               // tp_repr
    &gTypeAsNumber,                             // tp_as_num
    nullptr,                                    // tp_as_seq
    nullptr,                                    // tp_as_map
    nullptr,                                    // tp_hash
    kv::typeCall,                               // tp_call
    nullptr,                                    // tp_str
    kv::typeGetAttro,                           // tp_getattro
    kv::typeSetAttro,                           // tp_setattro
    nullptr,                                    // tp_as_buf
    Kv_TPFLAGS_TYPE_SUBCLASS | Kv_TPFLAGS_ITEMS_AT_END | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE |
        Kv_TPFLAGS_HAVE_VECTORCALL,             // tp_flags
    "type(object) -> the object's type\n"
    "type(name, bases, dict, **kwds) -> a new type",  // tp_doc
    kv::typeTraverse,                           // tp_traverse
    kv::typeClear,                              // tp_clear
    nullptr,                                    // tp_richcompare
    offsetof(KvTypeObject, tp_weakrefs),        // tp_weaklistoffset
    nullptr,                                    // tp_iter
    nullptr,                                    // tp_iternext
    kv::typeMethods,                            // tp_methods
    kv::typeMembers,                            // tp_members
    kv::typeGetSets,                            // tp_getset
    nullptr,                                    // tp_base
    nullptr,                                    // tp_attrs
    nullptr,                                    // tp_descr_get
    nullptr,                                    // tp_descr_set
    offsetof(KvTypeObject, tp_attrs),           // tp_dictoffset
    kv::typeInit,                               // tp_init
    KvType_GenericAlloc,                        // tp_alloc
    _KvType_NewType,                            // tp_new
    KvObject_GC_Del,                            // tp_free
    kv::typeIsGc,                               // tp_is_gc
    nullptr,                                    // tp_bases
    nullptr,                                    // tp_mro
    nullptr,                                    // tp_cache_unused
    nullptr,                                    // tp_subclass_refs
    nullptr,                                    // tp_weakrefs
    nullptr,                                    // tp_del
    0,                                          // tp_version_tag
    nullptr,                                    // tp_finalize
    _KvType_Vectorcall,                         // tp_vectorcall
};

}  // extern "C"

