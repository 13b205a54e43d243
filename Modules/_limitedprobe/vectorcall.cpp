// Modules/_limitedprobe/vectorcall.cpp: vectorcall from a module that sees only the limited
// interface. Two functions make calls with a keyword argument and the arguments-offset flag set;
// two types are called through a vectorcall function of their own, one keeping it right after
// the object header, the other in its own data behind a base whose size it never learns.
#include "limitedprobe.h"
#include "structmember.h"

#include <cstddef>

namespace {

KvObject *vectorcallCalled(KvObject *, KvObject *const *, size_t, KvObject *) noexcept {
    return KvUnicode_FromString("vectorcall called");
}

KvObject *tpCallCalled(KvObject *, KvObject *, KvObject *) noexcept { return KvUnicode_FromString("tp_call called"); }

// Instances are made by the type's own allocator; constructor arguments are ignored.
KvObject *allocate(KvTypeObject *type) noexcept {
    auto alloc = reinterpret_cast<KvObject *(*)(KvTypeObject *, Kv_ssize_t)>(KvType_GetSlot(type, Kv_tp_alloc));
    return alloc ? alloc(type, 0) : nullptr;
}

// ---- the type with its function at a fixed place -------------------------------------------------

struct FixedInstance {
    KvObject ob_base;
    KvVectorcallFn vectorcall;
};

KvObject *fixedNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    KvObject *self = allocate(type);
    if (!self) return nullptr;
    reinterpret_cast<FixedInstance *>(self)->vectorcall = vectorcallCalled;
    return self;
}

KvMemberEntry fixedMembers[] = {
    {"__vectorcalloffset__", Kv_T_KVSSIZET, offsetof(FixedInstance, vectorcall), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry fixedSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(fixedNew)},
    {Kv_tp_call, reinterpret_cast<void *>(tpCallCalled)},
    {Kv_tp_members, fixedMembers},
    {0, nullptr},
};

KvType_Spec fixedSpec = {"_limitedprobe.LimitedVectorCallClass", static_cast<int32_t>(sizeof(FixedInstance)), 0,
                         Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_VECTORCALL, fixedSlots};

// ---- the type with its function in its own data ---------------------------------------------------

KvObject *relativeNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    KvObject *self = allocate(type);
    if (!self) return nullptr;
    void *data = KvObject_GetTypeData(self, type);
    if (!data) {
        Kv_DECREF(self);
        return nullptr;
    }
    *static_cast<KvVectorcallFn *>(data) = vectorcallCalled;
    return self;
}

KvMemberEntry relativeMembers[] = {
    {"__vectorcalloffset__", Kv_T_KVSSIZET, 0, Kv_READONLY | Kv_RELATIVE_OFFSET, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry relativeSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(relativeNew)},
    {Kv_tp_call, reinterpret_cast<void *>(tpCallCalled)},
    {Kv_tp_members, relativeMembers},
    {0, nullptr},
};

// Not a base type: a subclass's instances would not keep the function where this type looks.
KvType_Spec relativeSpec = {"_limitedprobe.LimitedRelativeVectorCallClass",
                            -static_cast<int32_t>(sizeof(KvVectorcallFn)), 0, Kv_TPFLAGS_HAVE_VECTORCALL,
                            relativeSlots};

// ---- calling ------------------------------------------------------------------------------------

// args[0] is left free for the callee (the offset flag); the rest is "foo", then "bar" for baz.
struct CallArgs {
    KvObject *slots[3] = {nullptr, nullptr, nullptr};
    KvObject *kwnames = nullptr;

    bool make() noexcept {
        slots[1] = KvUnicode_FromString("foo");
        if (!slots[1]) return false;
        slots[2] = KvUnicode_FromString("bar");
        if (!slots[2]) return false;
        KvObject *baz = KvUnicode_InternFromString("baz");
        if (!baz) return false;
        kwnames = KvTuple_New(1);
        if (!kwnames) {
            Kv_DECREF(baz);
            return false;
        }
        return KvTuple_SetItem(kwnames, 0, baz) == 0;
    }
    ~CallArgs() {
        Kv_XDECREF(slots[1]);
        Kv_XDECREF(slots[2]);
        Kv_XDECREF(kwnames);
    }
};

KvObject *call_vectorcall(KvObject *, KvObject *callable) noexcept {
    CallArgs call;
    if (!call.make()) return nullptr;
    return KvObject_Vectorcall(callable, call.slots + 1, 1 | KV_VECTORCALL_OFFSET_FLAG, call.kwnames);
}

KvObject *call_vectorcall_method(KvObject *, KvObject *obj) noexcept {
    KvObject *name = KvUnicode_FromString("f");
    if (!name) return nullptr;
    CallArgs call;
    KvObject *result = nullptr;
    if (call.make()) {
        call.slots[0] = obj;
        result = KvObject_VectorcallMethod(name, call.slots, 2 | KV_VECTORCALL_OFFSET_FLAG, call.kwnames);
        call.slots[0] = nullptr;
    }
    Kv_DECREF(name);
    return result;
}

KvMethodEntry vectorcallMethods[] = {
    {"call_vectorcall", KV_CFUNC(call_vectorcall), METH_ONEARG, "call_vectorcall($module, callable, /)\n--\n\n"},
    {"call_vectorcall_method", KV_CFUNC(call_vectorcall_method), METH_ONEARG,
     "call_vectorcall_method($module, callable, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_vectorcall(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, vectorcallMethods) < 0) return -1;
    if (kv::limitedprobe::addNewType(m, KvType_FromModuleAndSpec(m, &fixedSpec, nullptr)) < 0) return -1;
    return kv::limitedprobe::addNewType(m, KvType_FromModuleAndSpec(m, &relativeSpec, nullptr));
}
