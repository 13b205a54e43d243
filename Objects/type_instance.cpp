// Objects/type_instance.cpp: default traversal, clearing and deallocation of instances of
// classes, and the __dict__ / __weakref__ attributes class creation installs.
// Each function handles what the class chain added (slot members, dict, weak-reference
// list, the reference to the heap type) and leaves the rest to the nearest base whose
// slot is a different function.

#include "type_deps.h"

#include "internal/gc.h"

using namespace kv;

namespace {

KvObject *asObj(KvTypeObject *t) { return reinterpret_cast<KvObject *>(t); }

KvMemberEntry *classMembers(KvTypeObject *cls) {
    // The member entries live in the class object's own item area, after the heap record.
    return reinterpret_cast<KvMemberEntry *>(reinterpret_cast<char *>(cls) + KV_TYPE(cls)->tp_basicsize);
}

KvObject **memberSlot(KvObject *self, KvMemberEntry *m) {
    char *addr = reinterpret_cast<char *>(self) + m->offset;
    if (m->flags & Kv_OFFSET_AFTER_ITEMS) {
        KvTypeObject *tp = KV_TYPE(self);
        Kv_ssize_t items = tp->tp_itemsize * KV_SIZE(self);
        addr += (items + 7) & ~Kv_ssize_t{7};
    }
    return reinterpret_cast<KvObject **>(addr);
}

KvObject **managedDictPtr(KvObject *obj) { return reinterpret_cast<KvObject **>(obj) - 3; }

KvObject **weaklistPtr(KvObject *obj) {
    Kv_ssize_t off = KV_TYPE(obj)->tp_weaklistoffset;
    return reinterpret_cast<KvObject **>(reinterpret_cast<char *>(obj) + off);
}

KvTypeObject *baseWithDifferent(KvTypeObject *t, KvDestructorFn) {
    while (t && t->tp_dealloc == _KvClassInstance_Dealloc) t = t->tp_base;
    return t;
}

void clearSlotsOfChain(KvTypeObject *type, KvObject *self, bool (*isDefault)(KvTypeObject *)) {
    for (KvTypeObject *t = type; t && isDefault(t); t = t->tp_base)
        if (KV_SIZE(t)) _KvClassInstance_ClearSlotMembers(t, self);
}

bool defaultDealloc(KvTypeObject *t) { return t->tp_dealloc == _KvClassInstance_Dealloc; }

// The collector state of the calling thread's interpreter, read without a call when the thread
// has one; the general lookup otherwise.
inline KvGCState *threadGCState() {
    KvThreadState *ts = _KvThreadState_GET();
    KvInterpreterState *interp = ts ? ts->interp : nullptr;
    return interp && interp->gc.young_head ? &interp->gc : kv::currentGCState();
}

// A class whose instances, when freed, need nothing but their attributes released and their
// memory given back: an ordinary class over object (collected, values inline, freed by the
// collector's free function) with no finaliser and no slot members along its chain. Every
// class on the chain traverses with the default function too, so the collector sees such an
// instance as its dict or inline values and its class.
bool plainClassWalk(KvTypeObject *type) {
    constexpr unsigned long kShape =
        Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_INLINE_VALUES | Kv_TPFLAGS_HEAPTYPE;
    if ((type->tp_flags & kShape) != kShape || type->tp_finalize || type->tp_del || type->tp_free != KvObject_GC_Del ||
        type->tp_dictoffset == 0)
        return false;
    KvTypeObject *t = type;
    for (; t && t->tp_dealloc == _KvClassInstance_Dealloc; t = t->tp_base)
        if (KV_SIZE(t) || t->tp_traverse != _KvClassInstance_Traverse) return false;
    return t == &KvBaseObject_Type && t->tp_traverse == nullptr && t->tp_dictoffset == 0;
}

// The walk above, remembered under the class's version tag, the top bit set for a class that
// is not plain: every change to the class or to a base (a __del__ added later, new bases)
// withdraws the tag and clears what was remembered. Tags with the top bit set are never
// remembered; such classes take the walk each time.
constexpr uint32_t kNotPlain = 0x80000000u;

[[gnu::noinline]] bool plainClassSlow(KvTypeObject *type) {
    bool plain = plainClassWalk(type);
    uint32_t tag = type->tp_version_tag;
    if (tag != 0 && tag < kNotPlain) asHeap(type)->heap_plain_dealloc_tag = plain ? tag : tag | kNotPlain;
    return plain;
}

inline bool plainClass(KvTypeObject *type) {
    constexpr unsigned long kHeapGC = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_HEAPTYPE;
    if ((type->tp_flags & kHeapGC) != kHeapGC) return false;
    uint32_t tag = type->tp_version_tag;
    if (tag - 1 < kNotPlain - 1) {
        uint32_t known = asHeap(type)->heap_plain_dealloc_tag;
        if (known == tag) return true;
        if (known == (tag | kNotPlain)) return false;
    }
    return plainClassSlow(type);
}

// An instance of a plain class whose dict and weak references were never made.
inline bool plainInstance(KvTypeObject *type, KvObject *self) {
    if (!plainClass(type) || *managedDictPtr(self) != nullptr) return false;
    return type->tp_weaklistoffset == 0 || *weaklistPtr(self) == nullptr;
}

// The built-in base whose __dict__ descriptor serves instances of this class, or null.
KvTypeObject *builtinDictBase(KvTypeObject *t) {
    for (; t->tp_base; t = t->tp_base)
        if (t->tp_dictoffset != 0 && !isHeapType(t)) return t;
    return nullptr;
}

KvObject *dictDescriptorOf(KvTypeObject *base) {
    KvObject *name = internedName("__dict__");
    return name ? _KvType_Lookup(base, name) : nullptr;
}

}  // namespace

extern "C" {

int _KvClassInstance_Traverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    if (plainClass(type)) {
        // What the walk below visits for such a class: the managed dict, or the inline
        // values while they are in use, then the class.
        if (KvObject *dict = *managedDictPtr(self)) {
            Kv_VISIT(dict);
        } else {
            KvSplitValues *values = inlineValues(self);
            if (values->sv_valid)
                for (size_t i = 0; i < values->sv_capacity; i++) Kv_VISIT(values->sv_values[i]);
        }
        Kv_VISIT(asObj(type));
        return 0;
    }
    KvTypeObject *base = type;
    for (; base && base->tp_traverse == _KvClassInstance_Traverse; base = base->tp_base) {
        Kv_ssize_t n = KV_SIZE(base);
        KvMemberEntry *m = classMembers(base);
        for (Kv_ssize_t i = 0; i < n; i++, m++) {
            if (m->type != Kv_T_OBJREF) continue;
            Kv_VISIT(*memberSlot(self, m));
        }
    }
    Kv_ssize_t baseOffset = base ? base->tp_dictoffset : 0;
    if (type->tp_dictoffset != baseOffset) {
        if (type->tp_flags & Kv_TPFLAGS_MANAGED_DICT) {
            int r = KvObject_VisitManagedDict(self, visit, arg);
            if (r) return r;
        } else if (KvObject **ptr = _KvObject_ComputedDictPtr(self)) {
            Kv_VISIT(*ptr);
        }
    }
    if (isHeapType(type) && !(base && base->tp_traverse && isHeapType(base))) Kv_VISIT(asObj(type));
    return base && base->tp_traverse ? base->tp_traverse(self, visit, arg) : 0;
}

void _KvClassInstance_ClearSlotMembers(KvTypeObject *cls, KvObject *self) noexcept {
    Kv_ssize_t n = KV_SIZE(cls);
    KvMemberEntry *m = classMembers(cls);
    for (Kv_ssize_t i = 0; i < n; i++, m++) {
        if (m->type != Kv_T_OBJREF || (m->flags & Kv_READONLY)) continue;
        KvObject **slot = memberSlot(self, m);
        Kv_CLEAR(*slot);
    }
}

int _KvClassInstance_Clear(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    KvTypeObject *base = type;
    for (; base && base->tp_clear == _KvClassInstance_Clear; base = base->tp_base)
        if (KV_SIZE(base)) _KvClassInstance_ClearSlotMembers(base, self);
    if (type->tp_flags & Kv_TPFLAGS_MANAGED_DICT) {
        if (!(base && (base->tp_flags & Kv_TPFLAGS_MANAGED_DICT))) KvObject_ClearManagedDict(self);
    } else if (type->tp_dictoffset != (base ? base->tp_dictoffset : 0)) {
        if (KvObject **ptr = _KvObject_ComputedDictPtr(self)) Kv_CLEAR(*ptr);
    }
    return base && base->tp_clear ? base->tp_clear(self) : 0;
}

void _KvClassInstance_Dealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    if (plainInstance(type, self)) {
        // The general path below without the calls that would find nothing to do; what
        // object's deallocator and the collector's free function do is done in place.
        KvGCState *gcstate = threadGCState();
        kv::gcUntrack(gcstate, self);
        KvSplitValues *values = inlineValues(self);
        if (values->sv_valid) {
            values->sv_valid = 0;
            values->sv_size = 0;
            // Nothing can reach the instance now, so its capacity cannot change meanwhile.
            size_t capacity = values->sv_capacity;
            for (size_t i = 0; i < capacity; i++) Kv_CLEAR(values->sv_values[i]);
        }
        if (gcstate->generations[0].count > 0) gcstate->generations[0].count--;
        // The collector's link and the managed dict and weak-reference words precede it.
        constexpr size_t kPreHeader = sizeof(KvGCLink) + 16;
        KvObject_Free(reinterpret_cast<char *>(self) - kPreHeader);
        Kv_DECREF(type);
        return;
    }
    if (!(type->tp_flags & Kv_TPFLAGS_HAVE_GC)) {
        if (type->tp_finalize && KvObject_CallFinalizerFromDealloc(self) < 0) return;
        if (type->tp_del) {
            type->tp_del(self);
            if (KV_REFCNT(self) != 0) return;
        }
        KvTypeObject *base = baseWithDifferent(type, nullptr);
        KvTypeObject *current = KV_TYPE(self);
        // Decided before the base runs: a heap-type base drops the class reference itself,
        // and the class (with its bases) may be gone once it returns.
        bool dropClass = isHeapType(current) && !isHeapType(base);
        base->tp_dealloc(self);
        if (dropClass) Kv_DECREF(current);
        return;
    }
    KvObject_GC_UnTrack(self);
    KvTypeObject *base = baseWithDifferent(type, nullptr);
    bool hasFinalizer = type->tp_finalize || type->tp_del;
    if (type->tp_finalize) {
        KvObject_GC_Track(self);
        if (KvObject_CallFinalizerFromDealloc(self) < 0) return;
        KvObject_GC_UnTrack(self);
    }
    bool addsWeaklist = type->tp_weaklistoffset != 0 && base->tp_weaklistoffset == 0;
    if (addsWeaklist) KvObject_ClearWeakRefs(self);
    if (type->tp_del) {
        KvObject_GC_Track(self);
        type->tp_del(self);
        if (KV_REFCNT(self) != 0) return;
        KvObject_GC_UnTrack(self);
    }
    if (hasFinalizer && addsWeaklist) {
        // Partly finalised: drop references made meanwhile without running callbacks.
        KvObject **list = weaklistPtr(self);
        if (*list) _KvWeakref_ClearAllNoCallbacks(self);
    }
    clearSlotsOfChain(type, self, defaultDealloc);
    if (type->tp_flags & Kv_TPFLAGS_MANAGED_DICT) {
        KvObject_ClearManagedDict(self);
    } else if (type->tp_dictoffset != 0 && base->tp_dictoffset == 0) {
        if (KvObject **ptr = _KvObject_ComputedDictPtr(self)) Kv_CLEAR(*ptr);
    }
    KvTypeObject *current = KV_TYPE(self);
    bool dropClass = isHeapType(current) && !isHeapType(base);
    if (base->tp_flags & Kv_TPFLAGS_HAVE_GC) KvObject_GC_Track(self);
    base->tp_dealloc(self);
    // The instance's reference to its class goes last: the class may die with it.
    if (dropClass) Kv_DECREF(current);
}

KvObject *_KvClassInstance_GetDict(KvObject *self, void *closure) noexcept {
    KvTypeObject *base = builtinDictBase(KV_TYPE(self));
    if (!base) return KvObject_GenericGetDict(self, closure);
    KvObject *descr = dictDescriptorOf(base);
    if (descr && KV_TYPE(descr)->tp_descr_set && KV_TYPE(descr)->tp_descr_get)
        return KV_TYPE(descr)->tp_descr_get(descr, self, asObj(KV_TYPE(self)));
    KvErr_Format(KvExc_TypeError, "this __dict__ descriptor does not support '%.200s' objects",
                 KV_TYPE(self)->tp_name);
    return nullptr;
}

int _KvClassInstance_SetDict(KvObject *self, KvObject *value, void *closure) noexcept {
    KvTypeObject *base = builtinDictBase(KV_TYPE(self));
    if (!base) return _KvObject_StoreDict(self, value);
    KvObject *descr = dictDescriptorOf(base);
    if (descr && KV_TYPE(descr)->tp_descr_set) return KV_TYPE(descr)->tp_descr_set(descr, self, value);
    KvErr_Format(KvExc_TypeError, "this __dict__ descriptor does not support '%.200s' objects",
                 KV_TYPE(self)->tp_name);
    return -1;
}

int _KvObject_StoreDict(KvObject *self, KvObject *value) noexcept {
    if (value && !KvDict_Check(value)) {
        KvErr_Format(KvExc_TypeError, "__dict__ must be set to a dictionary, not a '%.200s'", KV_TYPE(value)->tp_name);
        return -1;
    }
    KvTypeObject *tp = KV_TYPE(self);
    if (tp->tp_flags & Kv_TPFLAGS_MANAGED_DICT) {
        if (tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES) return _KvObject_ReplaceManagedDict(self, value);
        Kv_XSETREF(*managedDictPtr(self), Kv_XNEWREF(value));
        return 0;
    }
    KvObject **ptr = _KvObject_ComputedDictPtr(self);
    if (!ptr) {
        KvErr_SetString(KvExc_AttributeError, "This object has no __dict__");
        return -1;
    }
    Kv_XSETREF(*ptr, Kv_XNEWREF(value));
    return 0;
}

KvObject *_KvClassInstance_GetWeakref(KvObject *self, void *closure) noexcept {
    if (KV_TYPE(self)->tp_weaklistoffset == 0) {
        KvErr_SetString(KvExc_AttributeError, "This object has no __weakref__");
        return nullptr;
    }
    KvObject *ref = *weaklistPtr(self);
    if (ref && KV_REFCNT(ref) != 0) return Kv_NEWREF(ref);
    Kv_RETURN_NONE;
}

}  // extern "C"
