// Modules/_internalprobe/internalprobemodule.cpp: the frame of _internalprobe, a test-only
// extension module that lets Kavrel tests drive the library's internal interfaces. The definition
// carries the main table, gathered in one fixed order from the areas that hold its functions; the
// exec adds the other areas' tables, the constants and the self-interrupting context manager type;
// the module state holds the list the recording frame evaluators fill.
#include "internalprobe.h"

#include <cstring>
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
    // Areas in a fixed order after the main table, which came with the definition; the first
    // failure ends the exec, keeping what was added before.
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

// The main table, in the order the module lists its functions. Its entries live with their areas;
// this list only orders them.
constexpr const char *kMainOrder[] = {
    "get_configs", "get_eval_frame_stats", "get_recursion_depth", "get_c_recursion_remaining",
    "get_stack_pointer", "get_stack_margin", "test_stop_the_world", "classify_stack_addresses",
    "get_jit_code_ranges", "get_jit_backend", "gnu_backtrace_unwind", "manual_frame_pointer_unwind",
    "test_bswap", "test_popcount", "test_bit_length", "test_hashtable", "reset_path_config", "test_edit_cost",
    "test_bytes_find", "normalize_path", "get_getpath_codeobject", "encode_locale", "decode_locale",
    "set_eval_frame_default", "set_eval_frame_interp", "set_eval_frame_record", "is_specialization_enabled",
    "compiler_cleandoc", "new_instruction_sequence", "compiler_codegen", "optimize_cfg", "assemble_code_object",
    "get_interp_settings", "clear_extension", "write_perf_map_entry", "perf_map_state_teardown",
    "iframe_getcode", "iframe_getline", "iframe_getlasti", "code_returns_only_none", "get_co_framesize",
    "get_co_localskinds", "get_code_var_counts", "verify_stateless_code", "pending_threadfunc",
    "pending_identify", "_KvTraceMalloc_GetTraceback", "test_tstate_capi",
    "_KvUnicode_TransformDecimalAndSpaceToASCII", "new_invalid_str", "check_kvobject_forbidden_bytes_is_freed",
    "check_kvobject_freed_is_freed", "check_kvobject_null_is_freed", "check_kvobject_uninitialized_is_freed",
    "kvmem_getallocatorsname", "get_object_dict_values", "hamt", "dict_getitem_knownhash", "create_interpreter",
    "destroy_interpreter", "exec_interpreter", "run_in_subinterp_with_config", "normalize_interp_id",
    "next_interpreter_id", "unused_interpreter_id", "interpreter_exists", "get_interpreter_refcount",
    "link_interpreter_refcount", "unlink_interpreter_refcount", "interpreter_refcount_linked",
    "compile_perf_trampoline_entry", "perf_trampoline_set_persist_after_fork", "get_crossinterp_data",
    "restore_crossinterp_data", "test_long_numbits", "get_rare_event_counters", "reset_rare_event_counters",
    "has_inline_values", "has_split_table", "type_assign_specific_version_unsafe", "kwtuple_getargs",
    "get_static_builtin_types", "identify_type_slot_wrappers", "has_deferred_refcount", "get_tracked_heap_size",
    "is_static_immortal", "incref_decref_delayed", "get_next_dict_keys_version", "simple_pending_call",
    "set_vectorcall_nop", "module_get_gc_hooks", "test_threadstate_set_stack_protection", "_kverr_setkeyerror",
    "test_interp_guard_countdown", "test_interp_view_countdown", "test_thread_state_ensure_from_view_interp_switch",
    "unicodewriter_overflow",
};
constexpr size_t kMainCount = sizeof(kMainOrder) / sizeof(kMainOrder[0]);

KvMethodEntry mainTable[kMainCount + 1] = {};

/// Fills the main table from the area tables. False when a listed name has no entry or an area
/// has an entry the list leaves out: the module would silently gain or lose a function.
bool fillMainTable() noexcept {
    const KvMethodEntry *areas[] = {internalprobe_compiler_methods(), internalprobe_config_methods(),
                                    internalprobe_bits_methods(),     internalprobe_evalframe_methods(),
                                    internalprobe_interp_methods(),   internalprobe_tstate_methods()};
    size_t entries = 0;
    for (const KvMethodEntry *table : areas)
        for (const KvMethodEntry *e = table; e->ml_name; e++) entries++;
    if (entries != kMainCount) return false;
    for (size_t i = 0; i < kMainCount; i++) {
        const KvMethodEntry *found = nullptr;
        for (const KvMethodEntry *table : areas)
            for (const KvMethodEntry *e = table; e->ml_name && !found; e++)
                if (std::strcmp(e->ml_name, kMainOrder[i]) == 0) found = e;
        if (!found) return false;
        mainTable[i] = *found;
    }
    return true;
}

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_internalprobe", nullptr, sizeof(ProbeState), mainTable,
                         moduleSlots, internalprobe_traverse, internalprobe_clear, internalprobe_free};

}  // namespace

extern "C" __attribute__((visibility("default"))) KvObject *KvInit__internalprobe(void) noexcept {
    static const bool filled = fillMainTable();
    if (!filled) {
        KvErr_SetString(KvExc_SystemError, "_internalprobe: the main method table does not match its areas");
        return nullptr;
    }
    return KvModuleDef_Init(&moduleDef);
}
