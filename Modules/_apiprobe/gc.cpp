// Modules/_apiprobe/gc.cpp: the collector area of _apiprobe: switching automatic collection,
// visiting every tracked object, objects with trailing extra data, and two ways of changing a
// heap type from outside (dropping its collector support, giving it a legacy finalizer).
#include "apiprobe.h"

namespace {

// Exercises the collector's switch, its object walk and its link to heap types. The walk calls a
// callback with an opaque pointer to a search record or counter; the callback returns 1 to go on
// and 0 to stop, and the caller reads the record afterwards. The same walk lets without_gc look
// for live instances before it alters a type. ObjExtraData stands apart: its methods all reach
// their one reference through extraSlot.
KvObject *test_gc_control(KvObject *, KvObject *) noexcept {
    int initial = KvGC_IsEnabled();
    const char *failed = nullptr;
    // Each switch call must return the state before it, and the chain stops at the first mismatch.
    // Starting enabled, the returns are 1, 1, 0 and collection ends enabled; starting disabled,
    // they are 0, 1, 0, and a last disable returning 1 switches it off again.
    if (KvGC_Enable() != initial)
        failed = "Enable(1)";
    else if (!KvGC_IsEnabled())
        failed = "IsEnabled(1)";
    else if (KvGC_Disable() != 1)
        failed = "disable(2)";
    else if (KvGC_IsEnabled())
        failed = "IsEnabled(2)";
    else if (KvGC_Enable() != 0)
        failed = "enable(3)";
    else if (!KvGC_IsEnabled())
        failed = "IsEnabled(3)";
    else if (!initial && KvGC_Disable() != 1)
        failed = "disable(4)";
    else if (!initial && KvGC_IsEnabled())
        failed = "IsEnabled(4)";
    if (!failed) Kv_RETURN_NONE;
    // Success has already restored the starting state, but a failure can stop the chain anywhere,
    // so it is put back here.
    if (initial)
        KvGC_Enable();
    else
        KvGC_Disable();
    KvErr_Format(KvExc_ValueError, "GC control failed in %s", failed);
    return nullptr;
}

// target is borrowed and only compared by address; the caller keeps the object alive during the
// walk.
struct FindTarget {
    KvObject *target;
    bool found;
};

int findObject(KvObject *obj, void *arg) noexcept {
    auto *search = static_cast<FindTarget *>(arg);
    if (obj != search->target) return 1;
    search->found = true;
    return 0;
}

KvObject *test_gc_visit_objects_basic(KvObject *, KvObject *) noexcept {
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    FindTarget search{list, false};
    KvUnstable_GC_VisitObjects(findObject, &search);
    // The list must live until the walk is over; after that only the found flag is needed.
    Kv_DECREF(list);
    if (!search.found) {
        KvErr_SetString(KvExc_AssertionError, "test_gc_visit_objects_basic: Didn't find live list");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

/// Calls gc.<name>() and drops the result; 0, or -1 with the error set.
int callGc(const char *name) noexcept {
    KvObject *gc = KvImport_ImportModule("gc");
    if (!gc) return -1;
    KvObject *res = KvObject_CallMethod(gc, name, nullptr);
    Kv_DECREF(gc);
    if (!res) return -1;
    Kv_DECREF(res);
    return 0;
}

// Like the basic test, but with the list moved out of the ordinary generations by gc.freeze()
// before the walk.
KvObject *test_gc_visit_objects_frozen(KvObject *, KvObject *) noexcept {
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    if (callGc("freeze") < 0) {
        Kv_DECREF(list);
        return nullptr;
    }
    FindTarget search{list, false};
    KvUnstable_GC_VisitObjects(findObject, &search);
    // Unfreezing comes before any result is checked, so a failed search does not leave the
    // process's objects frozen.
    int rc = callGc("unfreeze");
    Kv_DECREF(list);
    if (rc < 0) return nullptr;
    if (!search.found) {
        KvErr_SetString(KvExc_AssertionError, "test_gc_visit_objects_frozen: Didn't find frozen list");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

// The first call counts 1 and goes on, the second counts 2 and stops. A walk that ignored the stop
// would push the count to 3 or more, which the caller rejects.
int stopOnSecond(KvObject *, void *arg) noexcept {
    int *calls = static_cast<int *>(arg);
    return ++*calls == 1 ? 1 : 0;
}

KvObject *test_gc_visit_objects_exit_early(KvObject *, KvObject *) noexcept {
    int calls = 0;
    KvUnstable_GC_VisitObjects(stopOnSecond, &calls);
    if (calls != 2) {
        KvErr_SetString(KvExc_AssertionError, "test_gc_visit_objects_exit_early: did not exit when expected");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

// The type check comes first because tp_flags can be read only once obj is known to be a type.
// Static types are refused, since the callers modify the type in place.
bool requireHeapType(KvObject *obj) noexcept {
    if (KvType_Check(obj) && (reinterpret_cast<KvTypeObject *>(obj)->tp_flags & Kv_TPFLAGS_HEAPTYPE)) return true;
    KvErr_Format(KvExc_TypeError, "heap type expected, got %R", obj);
    return false;
}

struct InstanceSearch {
    KvTypeObject *type;
    bool found;
};

// Matches the exact type only; an instance of a subclass does not stop the walk.
int findInstance(KvObject *obj, void *arg) noexcept {
    auto *search = static_cast<InstanceSearch *>(arg);
    if (Kv_TYPE(obj) != search->type) return 1;
    search->found = true;
    return 0;
}

/// Dropping collector support changes how instances are laid out and freed, so it is refused
/// where that would break memory: instances already alive (made with the collector's header),
/// and types whose instance dict or weak references live in collector-managed memory.
bool canDropGc(KvTypeObject *type) noexcept {
    // Any one of these flags is enough to refuse.
    constexpr uint32_t kManaged = Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_MANAGED_WEAKREF | Kv_TPFLAGS_INLINE_VALUES;
    if (type->tp_flags & kManaged) {
        KvErr_Format(KvExc_TypeError, "%R keeps instance attributes in collector-managed memory", type);
        return false;
    }
    InstanceSearch search{type, false};
    KvUnstable_GC_VisitObjects(findInstance, &search);
    if (search.found) {
        KvErr_Format(KvExc_TypeError, "%R has live instances", type);
        return false;
    }
    return true;
}

// Changes the type in place and returns a new reference to it. A type that already lacks collector
// support comes back untouched.
KvObject *without_gc(KvObject *, KvObject *obj) noexcept {
    if (!requireHeapType(obj)) return nullptr;
    auto *type = reinterpret_cast<KvTypeObject *>(obj);
    if (type->tp_flags & Kv_TPFLAGS_HAVE_GC) {
        if (!canDropGc(type)) return nullptr;
        // The free function has to change together with the flag: later instances are allocated
        // without the collector's header, which the collector's own free function expects to find
        // in front of the object.
        type->tp_free = KvObject_Free;
        type->tp_flags &= ~Kv_TPFLAGS_HAVE_GC;
        type->tp_traverse = nullptr;
        type->tp_clear = nullptr;
        KV_APIPROBE_ASSERT(!KvType_HasFeature(type, Kv_TPFLAGS_HAVE_GC));
    }
    return Kv_NewRef(obj);
}

/// The legacy finalizer: resurrects the object for the length of a __tp_del__ call, which may
/// keep it alive for good.
void legacyFinalizer(KvObject *self) noexcept {
    KV_APIPROBE_ASSERT(Kv_REFCNT(self) == 0);
    // The call below needs a live object, so the finalizer holds one temporary reference of its
    // own.
    self->ob_refcount = 1;
    // Deallocation can happen while an exception is in flight; it is set aside so the lookup and
    // call start clean, and is restored on both ways out.
    KvObject *saved = KvErr_GetRaisedException();
    KvObject *name = KvUnicode_InternFromString("__tp_del__");
    if (!name) {
        KvErr_FormatUnraisable("Exception ignored while deallocating");
        KvErr_SetRaisedException(saved);
        // Without the name nothing can be called, so the count returns to 0 and deallocation goes
        // on as if there were no finalizer.
        self->ob_refcount = 0;
        return;
    }
    KvObject *del = _KvType_LookupRef(Kv_TYPE(self), name);
    Kv_DECREF(name);
    if (del) {
        // A finalizer has no caller to raise to, so a failure is reported as unraisable and then
        // dropped.
        KvObject *res = KvObject_CallOneArg(del, self);
        if (!res)
            KvErr_FormatUnraisable("Exception ignored while calling deallocator %R", del);
        else
            Kv_DECREF(res);
        Kv_DECREF(del);
    }
    KvErr_SetRaisedException(saved);
    KV_APIPROBE_ASSERT(Kv_REFCNT(self) > 0);
    // Gives back the temporary reference. If __tp_del__ stored the object once, the count goes
    // from 2 to 1 and the object survives; if not, it goes from 1 to 0 and deallocation continues.
    if (--self->ob_refcount == 0) return;
    _Kv_ResurrectReference(self);
    KV_APIPROBE_ASSERT(!KvType_HasFeature(Kv_TYPE(self), Kv_TPFLAGS_HAVE_GC) || KvObject_GC_IsTracked(self));
}

KvObject *with_tp_del(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    if (!KvArg_ParseTuple(args, "O:with_tp_del", &obj)) return nullptr;
    if (!requireHeapType(obj)) return nullptr;
    reinterpret_cast<KvTypeObject *>(obj)->tp_del = legacyFinalizer;
    return Kv_NewRef(obj);
}

KvMethodEntry gcMethods[] = {
    {"test_gc_control", KV_CFUNC(test_gc_control), METH_ZEROARGS, nullptr},
    {"test_gc_visit_objects_basic", KV_CFUNC(test_gc_visit_objects_basic), METH_ZEROARGS, nullptr},
    {"test_gc_visit_objects_frozen", KV_CFUNC(test_gc_visit_objects_frozen), METH_ZEROARGS, nullptr},
    {"test_gc_visit_objects_exit_early", KV_CFUNC(test_gc_visit_objects_exit_early), METH_ZEROARGS, nullptr},
    {"without_gc", KV_CFUNC(without_gc), METH_ONEARG, nullptr},
    {"with_tp_del", KV_CFUNC(with_tp_del), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- ObjExtraData: one object reference kept in extra data after the type's basic size ----

KvObject **extraSlot(KvObject *self) noexcept {
    // The slot starts where the instance's actual type ends, so it moves with subclasses: a basic
    // size of 16 puts it at byte 16, a subclass of size 32 at byte 32.
    return reinterpret_cast<KvObject **>(reinterpret_cast<char *>(self) + Kv_TYPE(self)->tp_basicsize);
}

// The extra bytes are requested on top of the basic size and hold one pointer. A null result with
// no exception set is turned into a memory error.
KvObject *extraDataNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    KvObject *obj = KvUnstable_Object_GC_NewWithExtraData(type, sizeof(KvObject *));
    if (!obj) return KvErr_Occurred() ? nullptr : KvErr_NoMemory();
    KvObject_GC_Track(obj);
    return obj;
}

KvObject *extraGet(KvObject *self, void *) noexcept {
    KvObject *value = *extraSlot(self);
    return Kv_NewRef(value ? value : Kv_None);
}

// Deleting the attribute arrives as a null value and leaves the slot empty, which extraGet then
// reports as None.
int extraSet(KvObject *self, KvObject *value, void *) noexcept {
    KvObject **slot = extraSlot(self);
    Kv_CLEAR(*slot);
    if (value) *slot = Kv_NewRef(value);
    return 0;
}

// Shows the collector the reference in the slot, without which a cycle through extra could not be
// found; a non-zero result from visit is returned to stop the traversal.
int extraTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    KvObject *value = *extraSlot(self);
    if (value) return visit(value, arg);
    return 0;
}

int extraClear(KvObject *self) noexcept {
    Kv_CLEAR(*extraSlot(self));
    return 0;
}

// Untracking comes first so the collector can't visit a half-destroyed object. The type is read
// before the memory is freed and released last, because an instance of a heap type owns a
// reference to its type.
void extraDealloc(KvObject *self) noexcept {
    KvTypeObject *type = Kv_TYPE(self);
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(*extraSlot(self));
    type->tp_free(self);
    Kv_DECREF(type);
}

KvGetSetEntry extraGetSet[] = {
    {"extra", extraGet, extraSet, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The free function must pair with the collector allocation in extraDataNew.
KvSlotEntry extraSlots[] = {
    {Kv_tp_getset, extraGetSet},
    {Kv_tp_dealloc, reinterpret_cast<void *>(extraDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(extraTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(extraClear)},
    {Kv_tp_new, reinterpret_cast<void *>(extraDataNew)},
    {Kv_tp_free, reinterpret_cast<void *>(KvObject_GC_Del)},
    {0, nullptr},
};

// The basic size covers the object header alone; the extra pointer is left out because
// extraDataNew asks for it separately.
KvType_Spec extraSpec = {"_apiprobe.ObjExtraData", static_cast<int32_t>(sizeof(KvObject)), 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC, extraSlots};

}  // namespace

int apiprobe_init_gc(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, gcMethods) < 0) return -1;
    return kv::apiprobe::addNewType(m, KvType_FromModuleAndSpec(m, &extraSpec, nullptr));
}
