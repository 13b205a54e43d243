// Modules/_internalprobe/internalprobemodule.cpp: the frame of _internalprobe, a test-only
// extension module that lets Kavrel tests drive the library's internal interfaces. The exec adds
// each area's table (one source file per area), then the constants and the self-interrupting
// context manager type; the module state holds the list the recording frame evaluators fill.
#include "internalprobe.h"

#include <ctime>

#include "internal/gil.h"
#include "internal/state.h"

namespace kv::internalprobe {

const char kUninitialized[] = "uninitialized";

KvObject *fail(const char *probe, const char *what) noexcept {
    KvErr_Format(KvExc_AssertionError, "%s: %s", probe, what);
    return nullptr;
}

KvObject *currentModule() noexcept {
    KvObject *name = KvUnicode_FromString("_internalprobe");
    if (name == nullptr) return nullptr;
    KvObject *m = KvImport_GetModule(name);
    Kv_DECREF(name);
    if (m == nullptr && !KvErr_Occurred())
        KvErr_SetString(KvExc_RuntimeError, "_internalprobe is not in the module table");
    return m;
}

void sleepMs(int ms) noexcept {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace kv::internalprobe

using namespace kv::internalprobe;

namespace {

// ---- the context manager that interrupts its own body ----

struct SelfInterruptingObject {
    KvObject ob_base;
    int32_t within_flag;
};

KvObject *sicmNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    KvObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<SelfInterruptingObject *>(self)->within_flag = 0;
    return self;
}

// Leaves KeyboardInterrupt pending as the thread's asynchronous exception: the loop raises it at
// its next look at the eval-breaker, which is inside the with body.
KvObject *sicmEnter(KvObject *self, KvObject *) noexcept {
    reinterpret_cast<SelfInterruptingObject *>(self)->within_flag = 1;
    KvThreadState *tstate = _KvThreadState_GET();
    KvObject *old = tstate->async_exc.exchange(Kv_NewRef(KvExc_KeyboardInterrupt));
    Kv_XDECREF(old);
    _KvThreadState_SetBreakerBits(tstate, kKvAsyncExceptionBit);
    return Kv_NewRef(self);
}

KvObject *sicmWithin(KvObject *self, KvObject *) noexcept {
    return KvBool_FromLong(reinterpret_cast<SelfInterruptingObject *>(self)->within_flag);
}

KvObject *sicmExit(KvObject *self, KvObject *) noexcept {
    reinterpret_cast<SelfInterruptingObject *>(self)->within_flag = 0;
    Kv_RETURN_NONE;
}

KvMethodEntry sicmMethods[] = {
    {"__enter__", KV_CFUNC(sicmEnter), METH_ZEROARGS, nullptr},
    {"within", KV_CFUNC(sicmWithin), METH_ZEROARGS, nullptr},
    {"__exit__", KV_CFUNC(sicmExit), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The type's name keeps the prefix the tests compare.
KvTypeObject selfInterruptingType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "_apiprobe.SelfInterruptingContextManager",
    .tp_basicsize = sizeof(SelfInterruptingObject),
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE,
    .tp_methods = sicmMethods,
    .tp_new = sicmNew,
};

// ---- module frame ----

int addSize(KvObject *m, const char *name, Kv_ssize_t value) noexcept {
    return KvModule_Add(m, name, KvLong_FromSsize_t(value));
}

int internalprobe_exec(KvObject *m) noexcept {
    KvInterpreterState *interp = KvInterpreterState_Get();
    // Areas in a fixed order; the first failure ends the exec, keeping what was added before.
    if (internalprobe_init_compiler(m) < 0 || internalprobe_init_config(m) < 0 || internalprobe_init_bits(m) < 0 ||
        internalprobe_init_evalframe(m) < 0 || internalprobe_init_interp(m) < 0 || internalprobe_init_tstate(m) < 0)
        return 1;
    if (internalprobe_init_test_lock(m) < 0 || internalprobe_init_time(m) < 0 || internalprobe_init_set(m) < 0 ||
        internalprobe_init_complex(m) < 0 || internalprobe_init_test_critical_sections(m) < 0 ||
        internalprobe_init_tokenizer(m) < 0 || internalprobe_init_tuple(m) < 0 ||
        internalprobe_init_typecache(m) < 0)
        return 1;

    // The adaptive counters' first values are 16 bits; the probes report them as the thresholds
    // the tests wait for.
    const uint16_t backward = static_cast<uint16_t>(interp->jump_backward_initial_value);
    const uint16_t resume = static_cast<uint16_t>(interp->resume_initial_value);
    if (KvModule_AddIntConstant(m, "_Kv_TYPECACHE_MINSIZE", 8) < 0 ||
        addSize(m, "SIZEOF_KVGC_HEAD", sizeof(KvGCLink)) < 0 || addSize(m, "SIZEOF_MANAGED_PRE_HEADER", 16) < 0 ||
        addSize(m, "SIZEOF_KVOBJECT", sizeof(KvObject)) < 0 || addSize(m, "SIZEOF_TIME_T", sizeof(int64_t)) < 0 ||
        KvModule_Add(m, "TIER2_THRESHOLD", KvLong_FromUnsignedLong(static_cast<Kv_ulong>(backward) + 2)) < 0 ||
        KvModule_Add(m, "TIER2_RESUME_THRESHOLD", KvLong_FromLong(static_cast<Kv_long>(resume) + 2)) < 0 ||
        KvModule_Add(m, "SPECIALIZATION_THRESHOLD", KvLong_FromLong(2)) < 0 ||
        KvModule_Add(m, "SPECIALIZATION_COOLDOWN", KvLong_FromLong(53)) < 0 ||
        KvModule_Add(m, "SHARED_KEYS_MAX_SIZE", KvLong_FromLong(30)) < 0 ||
        KvModule_AddIntConstant(m, "_KV_NSMALLPOSINTS", 1025) < 0)
        return 1;

    if (KvType_Ready(&selfInterruptingType) < 0) return 1;
    Kv_INCREF(&selfInterruptingType);
    if (KvModule_AddObject(m, "SelfInterruptingContextManager", reinterpret_cast<KvObject *>(&selfInterruptingType)) < 0)
        Kv_DECREF(&selfInterruptingType);
    return KvModule_AddIntConstant(m, "_Kv_MAX_UNICODE", 0x10FFFF) < 0 ? 1 : 0;
}

int internalprobe_traverse(KvObject *m, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(stateOf(m)->record_list);
    return 0;
}

int internalprobe_clear(KvObject *m) noexcept {
    Kv_CLEAR(stateOf(m)->record_list);
    return 0;
}

void internalprobe_free(void *m) noexcept { internalprobe_clear(static_cast<KvObject *>(m)); }

KvABIInfo abiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, 0x031000F0u, 0x031000F0u};

KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &abiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(internalprobe_exec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_internalprobe", nullptr, sizeof(ProbeState), nullptr,
                         moduleSlots, internalprobe_traverse, internalprobe_clear, internalprobe_free};

}  // namespace

extern "C" __attribute__((visibility("default"))) KvObject *KvInit__internalprobe(void) noexcept {
    return KvModuleDef_Init(&moduleDef);
}
