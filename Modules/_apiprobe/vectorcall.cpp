// Modules/_apiprobe/vectorcall.cpp: the vectorcall area of _apiprobe. Tests call objects through the
// vectorcall entry points with hand-made argument arrays, install vectorcall functions on functions
// and instances, and check how method descriptors that support vectorcall bind.
#include "apiprobe.h"
#include "structmember.h"

#include <initializer_list>

namespace {

// Turns the test's argument object into a raw array and a count. The return value is only a
// success marker: non-null (None or the tuple itself, with no new reference) on success, or null
// with TypeError set. Callers test it and must not release it. For a tuple, items points into the
// tuple's own storage, so it is valid only while that tuple lives. None gives a null array with
// count 0, which lets tests pass a null pointer, while an empty tuple gives count 0 with a pointer
// taken from the tuple.
KvObject *argumentArray(KvObject *funcArgs, KvObject *const **items, Kv_ssize_t *count) noexcept {
    if (funcArgs == Kv_None) {
        *items = nullptr;
        *count = 0;
        return Kv_None;
    }
    if (KvTuple_Check(funcArgs)) {
        *items = &KvTuple_GET_ITEM(funcArgs, 0);
        *count = KvTuple_GET_SIZE(funcArgs);
        return funcArgs;
    }
    KvErr_SetString(KvExc_TypeError, "args must be None or a tuple");
    return nullptr;
}

KvObject *kvobject_fastcalldict(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("kvobject_fastcalldict", nargs, 3, 3)) return nullptr;
    KvObject *const *items;
    Kv_ssize_t count;
    if (!argumentArray(args[1], &items, &count)) return nullptr;
    KvObject *kwargs = args[2];
    // None becomes a null kwargs pointer, while an empty dict is passed on as a real dict, so
    // tests can exercise both forms.
    if (kwargs == Kv_None) return KvObject_VectorcallDict(args[0], items, static_cast<size_t>(count), nullptr);
    if (!KvDict_Check(kwargs)) {
        KvErr_SetString(KvExc_TypeError, "kwnames must be None or a dict");
        return nullptr;
    }
    return KvObject_VectorcallDict(args[0], items, static_cast<size_t>(count), kwargs);
}

// Here func_args holds the positional values followed by the keyword values, and kwnames names the
// trailing ones. The call target and both argument objects come straight from args.
KvObject *kvobject_vectorcall(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("kvobject_vectorcall", nargs, 3, 3)) return nullptr;
    KvObject *const *items;
    Kv_ssize_t count;
    if (!argumentArray(args[1], &items, &count)) return nullptr;
    KvObject *kwnames = args[2];
    if (kwnames == Kv_None) return KvObject_Vectorcall(args[0], items, static_cast<size_t>(count), nullptr);
    if (!KvTuple_Check(kwnames)) {
        KvErr_SetString(KvExc_TypeError, "kwnames must be None or a tuple");
        return nullptr;
    }
    Kv_ssize_t names = KvTuple_GET_SIZE(kwnames);
    // Has to come before the subtraction below: a negative difference cast to size_t would become
    // a huge positional count.
    if (count < names) {
        KvErr_SetString(KvExc_ValueError, "kwnames longer than args");
        return nullptr;
    }
    // The count passed covers positional arguments only. With func_args (1, 2, 3) and kwnames
    // ("x",), count is 3 and names is 1, so 2 is passed and the value 3 belongs to x.
    return KvObject_Vectorcall(args[0], items, static_cast<size_t>(count - names), kwnames);
}

// Ignores its arguments and returns a fixed string, so a test can tell that this function ran
// instead of the function's own body.
KvObject *overridden(KvObject *, KvObject *const *, size_t, KvObject *) noexcept {
    return KvUnicode_FromString("overridden");
}

KvObject *function_setvectorcall(KvObject *, KvObject *func) noexcept {
    if (!KvFunction_Check(func)) {
        KvErr_SetString(KvExc_TypeError, "'func' must be a function");
        return nullptr;
    }
    // Changes the function object that was passed in, and nothing here puts the earlier vectorcall
    // back, so tests should pass a function they can afford to lose.
    KvFunction_SetVectorcall(reinterpret_cast<KvFunctionObj *>(func), overridden);
    Kv_RETURN_NONE;
}

KvObject *kvvectorcall_call(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("kvvectorcall_call", nargs, 2, 3)) return nullptr;
    // Leaving out the third argument gives a null kwargs. An explicit None is not treated the same
    // way: it is non-null and not a dict, so it fails the check below with TypeError.
    KvObject *argstuple = args[1], *kwargs = nargs == 3 ? args[2] : nullptr;
    if (!KvTuple_Check(argstuple)) {
        KvErr_SetString(KvExc_TypeError, "args must be a tuple");
        return nullptr;
    }
    if (kwargs && !KvDict_Check(kwargs)) {
        KvErr_SetString(KvExc_TypeError, "kwargs must be a dict");
        return nullptr;
    }
    return KvVectorcall_Call(args[0], argstuple, kwargs);
}

// ---- classes whose instances carry a vectorcall pointer ------------------------------------

KvObject *returnsVectorcall(KvObject *, KvObject *const *, size_t, KvObject *) noexcept {
    return KvUnicode_FromString("vectorcall");
}

// Installs returnsVectorcall in one instance. The type argument selects which slot is written,
// because an instance of a derived class can contain one slot for its own class and another for a
// base.
KvObject *set_vectorcall(KvObject *self, KvObject *type) noexcept {
    if (!KvType_Check(type)) {
        _KvArg_BadArgument("set_vectorcall", "argument", "type", type);
        return nullptr;
    }
    auto *tp = reinterpret_cast<KvTypeObject *>(type);
    // The offset below comes from tp but is applied to self, so self must have tp's layout as part
    // of its own. Without this check the write could land outside the object or on an unrelated
    // field.
    if (!KvType_IsSubtype(Kv_TYPE(self), tp)) {
        KvErr_Format(KvExc_TypeError, "expected %N instance", type);
        return nullptr;
    }
    // Zero means the type declares no slot; writing at offset 0 would overwrite the start of the
    // object header.
    if (tp->tp_vectorcall_off == 0) {
        KvErr_Format(KvExc_TypeError, "type %N has no vectorcall offset", type);
        return nullptr;
    }
    auto *slot = reinterpret_cast<KvVectorcallFn *>(reinterpret_cast<char *>(self) + tp->tp_vectorcall_off);
    *slot = returnsVectorcall;
    Kv_RETURN_NONE;
}

// Returns a different string from returnsVectorcall, so the result of a call shows which path was
// taken.
KvObject *vectorcallClassCall(KvObject *, KvObject *, KvObject *) noexcept { return KvUnicode_FromString("tp_call"); }

KvMemberEntry vectorcallClassMembers[] = {
    {"__vectorcalloffset__", Kv_T_KVSSIZET, 0, Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvMethodEntry vectorcallClassMethods[] = {
    {"set_vectorcall", KV_CFUNC(set_vectorcall), METH_ONEARG,
     "set_vectorcall($self, type, /)\n--\n\nSet self's vectorcall function for `type` to one that returns "
     "\"vectorcall\""},
    {nullptr, nullptr, 0, nullptr},
};

// Builds a class with one extra pointer-sized slot after the base's fields. Passing an earlier
// result as base stacks a second slot: if the base size is 16 and pointers take 8 bytes, the first
// class has its slot at 16 and size 24, and a class derived from it has its slot at 24 and size
// 32.
KvObject *make_vectorcall_class(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("make_vectorcall_class", nargs, 0, 1)) return nullptr;
    KvObject *base = nargs ? args[0] : reinterpret_cast<KvObject *>(&KvBaseObject_Type);
    if (!KvType_Check(base)) {
        _KvArg_BadArgument("make_vectorcall_class", "argument 1", "type", base);
        return nullptr;
    }
    Kv_ssize_t baseSize = reinterpret_cast<KvTypeObject *>(base)->tp_basicsize;
    // The member table is shared by all calls, so the offset must be rewritten for the current
    // base before the spec is used.
    vectorcallClassMembers[0].offset = baseSize;
    KvSlotEntry slots[] = {
        {Kv_tp_call, reinterpret_cast<void *>(vectorcallClassCall)},
        {Kv_tp_members, vectorcallClassMembers},
        {Kv_tp_methods, vectorcallClassMethods},
        {0, nullptr},
    };
    KvType_Spec spec = {"_apiprobe.VectorcallClass", static_cast<int32_t>(baseSize + sizeof(void *)), 0,
                        Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_VECTORCALL, slots};
    return KvType_FromSpecWithBases(&spec, base);
}

KvObject *has_vectorcall_flag(KvObject *, KvObject *type) noexcept {
    if (!KvType_Check(type)) {
        _KvArg_BadArgument("has_vectorcall_flag", "argument", "type", type);
        return nullptr;
    }
    return KvBool_FromLong(reinterpret_cast<KvTypeObject *>(type)->tp_flags & Kv_TPFLAGS_HAVE_VECTORCALL);
}

// ---- method descriptors --------------------------------------------------------------------

struct MethodDescriptorObject {
    KvObject ob_base;
    KvVectorcallFn vectorcall;
};

// The base struct comes first, so a pointer to this object can also be read as a
// MethodDescriptorObject. That leaves two separate pointers, vectorcall and vectorcall2.
struct MethodDescriptor2Object {
    MethodDescriptorObject base;
    KvVectorcallFn vectorcall2;
};

// Reports whether the first pointer, vectorcall, is set, whichever slot the call came through.
// Objects from descriptorNew give True; those from descriptor2New give False, since they leave
// that pointer null and are reached through vectorcall2.
KvObject *descriptorVectorcall(KvObject *callable, KvObject *const *, size_t, KvObject *) noexcept {
    return KvBool_FromLong(reinterpret_cast<MethodDescriptorObject *>(callable)->vectorcall != nullptr);
}

KvObject *descriptorNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    auto *op = reinterpret_cast<MethodDescriptorObject *>(type->tp_alloc(type, 0));
    if (!op) return nullptr;
    op->vectorcall = descriptorVectorcall;
    return reinterpret_cast<KvObject *>(op);
}

// Without an instance the descriptor itself comes back as a new reference; otherwise it is bound
// to obj as a method.
KvObject *descriptorGet(KvObject *func, KvObject *obj, KvObject *) noexcept {
    if (obj == nullptr || obj == Kv_None) return Kv_NewRef(func);
    return KvMethod_New(func, obj);
}

KvObject *nopGet(KvObject *func, KvObject *, KvObject *) noexcept { return Kv_NewRef(func); }

// Hands back the argument tuple, so a test can see exactly which arguments arrived. Paired with
// nopGet, which drops the instance, obj.f(1) yields (1,) when lookup goes through that getter.
KvObject *nopCall(KvObject *, KvObject *args, KvObject *) noexcept { return Kv_NewRef(args); }

KvObject *descriptor2New(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    auto *op = reinterpret_cast<MethodDescriptor2Object *>(_KvObject_New(type));
    if (!op) return nullptr;
    // Both pointers are assigned explicitly, and the null here is what makes descriptorVectorcall
    // answer False.
    op->base.vectorcall = nullptr;
    op->vectorcall2 = descriptorVectorcall;
    return reinterpret_cast<KvObject *>(op);
}

KvTypeObject methodDescriptorBase = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "MethodDescriptorBase",
    .tp_basicsize = sizeof(MethodDescriptorObject),
    .tp_vectorcall_off = offsetof(MethodDescriptorObject, vectorcall),
    .tp_call = KvVectorcall_Call,
    .tp_flags = Kv_TPFLAGS_METHOD_DESCRIPTOR | Kv_TPFLAGS_HAVE_VECTORCALL | Kv_TPFLAGS_BASETYPE,
    .tp_descr_get = descriptorGet,
    .tp_new = descriptorNew,
};

// Sets no size, constructor or call of its own, so it depends on tp_base being filled in before
// KvType_Ready runs.
KvTypeObject methodDescriptorDerived = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "MethodDescriptorDerived",
    .tp_flags = Kv_TPFLAGS_BASETYPE,
};

KvTypeObject methodDescriptorNopGet = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "MethodDescriptorNopGet",
    .tp_call = nopCall,
    .tp_flags = Kv_TPFLAGS_BASETYPE,
    .tp_descr_get = nopGet,
};

// Moves the vectorcall offset to vectorcall2 and, unlike the base, does not list
// Kv_TPFLAGS_METHOD_DESCRIPTOR in its own flags.
KvTypeObject methodDescriptor2 = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "MethodDescriptor2",
    .tp_basicsize = sizeof(MethodDescriptor2Object),
    .tp_vectorcall_off = offsetof(MethodDescriptor2Object, vectorcall2),
    .tp_call = KvVectorcall_Call,
    .tp_flags = Kv_TPFLAGS_HAVE_VECTORCALL | Kv_TPFLAGS_BASETYPE,
    .tp_new = descriptor2New,
};

KvMethodEntry vectorcallMethods[] = {
    {"kvobject_fastcalldict", KV_CFUNC(kvobject_fastcalldict), METH_VECTOR,
     "kvobject_fastcalldict($module, func, func_args, kwargs, /)\n--\n\n"},
    {"kvobject_vectorcall", KV_CFUNC(kvobject_vectorcall), METH_VECTOR,
     "kvobject_vectorcall($module, func, func_args, kwnames, /)\n--\n\n"},
    {"function_setvectorcall", KV_CFUNC(function_setvectorcall), METH_ONEARG, nullptr},
    {"kvvectorcall_call", KV_CFUNC(kvvectorcall_call), METH_VECTOR,
     "kvvectorcall_call($module, func, argstuple, kwargs=<unrepresentable>, /)\n--\n\n"},
    {"make_vectorcall_class", KV_CFUNC(make_vectorcall_class), METH_VECTOR,
     "make_vectorcall_class($module, base=<unrepresentable>, /)\n--\n\n"
     "Create a class whose instances return \"tpcall\" when called.\n\n"
     "When the \"set_vectorcall\" method is called on an instance, a vectorcall\n"
     "function that returns \"vectorcall\" will be installed."},
    {"has_vectorcall_flag", KV_CFUNC(has_vectorcall_flag), METH_ONEARG,
     "has_vectorcall_flag($module, type, /)\n--\n\nReturn true iff Kv_TPFLAGS_HAVE_VECTORCALL is set on the class."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0 on success and -1 at the first failure, without removing what was already added to the
// module.
int apiprobe_init_vectorcall(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, vectorcallMethods) < 0) return -1;
    // The base has to be ready before the loop, because the three other types derive from it.
    if (KvType_Ready(&methodDescriptorBase) < 0 || KvModule_AddType(m, &methodDescriptorBase) < 0) return -1;
    for (KvTypeObject *type : {&methodDescriptorDerived, &methodDescriptorNopGet, &methodDescriptor2}) {
        // Must precede KvType_Ready, which works out inheritance from tp_base.
        type->tp_base = &methodDescriptorBase;
        if (KvType_Ready(type) < 0 || KvModule_AddType(m, type) < 0) return -1;
    }
    return 0;
}
