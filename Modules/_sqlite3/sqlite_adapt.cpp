// Modules/_sqlite3/sqlite_adapt.cpp: the adapter and converter registries, the adaptation
// protocol (registered adapter, then __adapt__ of the protocol, then __conform__ of the
// object) and the PrepareProtocol type that names the default protocol.
#include "sqlite_internal.h"

namespace kv::sqlite {
namespace {

/// Calls an optional hook: 1 with *out set, 0 when absent or declined, -1 on error.
int tryHook(KvObject *owner, KvObject *name, KvObject *arg, KvObject **out) noexcept {
    // Starts as null so that a missing attribute, which is no error here, can be told from a hook
    // that was found.
    KvObject *hook = nullptr;
    if (KvObject_GetOptionalAttr(owner, name, &hook) < 0) return -1;
    if (!hook) return 0;
    KvObject *res = KvObject_CallOneArg(hook, arg);
    Kv_DECREF(hook);
    if (!res) {
        // A TypeError counts as the hook declining, even one raised deep inside it; other
        // exceptions reach the caller.
        if (!KvErr_ExceptionMatches(KvExc_TypeError)) return -1;
        KvErr_Clear();
        return 0;
    }
    if (res == Kv_None) {
        Kv_DECREF(res);
        return 0;
    }
    *out = res;
    return 1;
}

int protocolInit(KvObject *, KvObject *, KvObject *) noexcept { return 0; }

// Reads the type first, since the object is gone after tp_free. The instance owns a reference to
// its heap type, and that is dropped last because tp_free is reached through the type.
void protocolDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Reports the type because the instance holds a reference to it; without this the collector could
// not resolve cycles through the type.
int protocolTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    return 0;
}

KvSlotEntry protocolSlots[] = {
    {Kv_tp_init, reinterpret_cast<void *>(protocolInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(protocolDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(protocolTraverse)},
    {Kv_tp_doc, const_cast<char *>("The marker type an adapter is registered against: what __conform__ is asked to adapt to.")},
    {0, nullptr},
};

}  // namespace

// Instances carry no data beyond the object header: only the type's identity matters, as half of
// an adapter key.
KvType_Spec prepareProtocolSpec = {"sqlite3.PrepareProtocol", static_cast<int32_t>(sizeof(KvObject)), 0,
                                   Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE,
                                   protocolSlots};

// Takes the first answer in a fixed order and returns a new reference. A registered adapter is
// final: its result, None included, or its exception is returned without trying the hooks.
KvObject *adaptObject(ModuleState *st, KvObject *obj, KvObject *proto, KvObject *alt) noexcept {
    // The key uses the exact type, so an adapter registered for a class is not found for instances
    // of its subclasses.
    Ref key{KvTuple_Pack(2, reinterpret_cast<KvObject *>(KV_TYPE(obj)), proto)};
    if (!key) return nullptr;
    KvObject *adapter = nullptr;
    if (KvDict_GetItemRef(st->adapters, key.get(), &adapter) < 0) return nullptr;
    if (adapter) {
        KvObject *res = KvObject_CallOneArg(adapter, obj);
        Kv_DECREF(adapter);
        return res;
    }
    KvObject *res = nullptr;
    int rc = tryHook(proto, st->str_adapt, obj, &res);
    if (rc) return rc > 0 ? res : nullptr;
    rc = tryHook(obj, st->str_conform, proto, &res);
    if (rc) return rc > 0 ? res : nullptr;
    // The fallback is used only when both hooks are absent or declined, never to cover an
    // exception they raised.
    if (alt) return Kv_NEWREF(alt);
    KvErr_SetString(st->ProgrammingError, "can't adapt");
    return nullptr;
}

// Stores the adapter under the type and the default protocol. adapt(x) finds it, whereas adapt(x,
// Other) looks under a different key.
KvObject *moduleRegisterAdapter(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("register_adapter", nargs, 2, 2)) return nullptr;
    ModuleState *st = stateOfModule(module);
    KvObject *type = args[0];
    // Compares by identity, so subclasses of these four types leave the flag alone. Nothing in
    // this function resets it, even if storing the adapter fails.
    if (type == reinterpret_cast<KvObject *>(&KvLong_Type) || type == reinterpret_cast<KvObject *>(&KvFloat_Type) ||
        type == reinterpret_cast<KvObject *>(&KvUnicode_Type) ||
        type == reinterpret_cast<KvObject *>(&KvByteArray_Type))
        st->base_type_adapted = 1;
    Ref key{KvTuple_Pack(2, type, reinterpret_cast<KvObject *>(st->PrepareProtocolType))};
    if (!key || KvDict_SetItem(st->adapters, key.get(), args[1]) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *moduleRegisterConverter(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("register_converter", nargs, 2, 2)) return nullptr;
    if (!KvUnicode_Check(args[0])) {
        _KvArg_BadArgument("register_converter", "argument 1", "str", args[0]);
        return nullptr;
    }
    ModuleState *st = stateOfModule(module);
    // Upper-casing the key makes "point" and "POINT" one entry, and a later registration replaces
    // the earlier one.
    Ref name{KvObject_CallMethodObjArgs(args[0], st->str_upper, nullptr)};
    if (!name || KvDict_SetItem(st->converters, name.get(), args[1]) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *moduleAdapt(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("adapt", nargs, 1, 3)) return nullptr;
    ModuleState *st = stateOfModule(module);
    KvObject *proto = nargs > 1 ? args[1] : reinterpret_cast<KvObject *>(st->PrepareProtocolType);
    // An omitted third argument becomes null and lets adaptObject raise; an explicit None is a
    // real fallback and is returned.
    return adaptObject(st, args[0], proto, nargs > 2 ? args[2] : nullptr);
}

}  // namespace kv::sqlite
