// tests/capi/import_test_ext.cpp: the extension library the import tests load
// (built as kvtest_ext.kvd). One library serves several module names, because the
// loader looks the entry up by the last component of the requested name.

#include "Kavrel.h"

namespace {

int singleInits = 0;

KvObject *initCount(KvObject *, KvObject *) noexcept { return KvLong_FromLong(singleInits); }

KvMethodEntry singleMethods[] = {
    {"init_count", KV_CFUNC(initCount), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Single phase, state in globals: the loader keeps a copy of its dict.
KvModuleDef singleDef = {KvModuleDef_HEAD_INIT, "kvtest_single", "single-phase fixture", -1, singleMethods,
                         nullptr, nullptr, nullptr, nullptr};

int multiExec(KvObject *m) noexcept { return KvModule_AddIntConstant(m, "answer", 42); }

KvSlotEntry multiSlots[] = {
    {Kv_mod_exec, reinterpret_cast<void *>(multiExec)},
    {0, nullptr},
};

KvModuleDef multiDef = {KvModuleDef_HEAD_INIT, "kvtest_multi", "multi-phase fixture", 0, nullptr, multiSlots,
                        nullptr, nullptr, nullptr};

KvModuleDef dashDef = {KvModuleDef_HEAD_INIT, "kvtest_dash", nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                       nullptr};

KvABIInfo exportAbi = {1, 0, KvABIInfo_GIL, 0, 0};
KvSlotRecord exportSlots[3];

}  // namespace

extern "C" {

__attribute__((visibility("default"))) KvObject *KvInit_kvtest_single(void) noexcept {
    singleInits++;
    KvObject *m = KvModule_Create(&singleDef);
    if (m != nullptr && KvModule_AddIntConstant(m, "value", 7) < 0) {
        Kv_DECREF(m);
        return nullptr;
    }
    return m;
}

__attribute__((visibility("default"))) KvObject *KvInit_kvtest_multi(void) noexcept {
    return KvModuleDef_Init(&multiDef);
}

// "kvtest-dash" is looked up with "_" in place of "-".
__attribute__((visibility("default"))) KvObject *KvInit_kvtest_dash(void) noexcept {
    return KvModuleDef_Init(&dashDef);
}

// Misbehaving init functions, one per failure the loader words.
__attribute__((visibility("default"))) KvObject *KvInit_kvtest_null(void) noexcept { return nullptr; }

__attribute__((visibility("default"))) KvObject *KvInit_kvtest_raises(void) noexcept {
    KvErr_SetString(KvExc_ValueError, "fixture refuses");
    return nullptr;
}

__attribute__((visibility("default"))) KvObject *KvInit_kvtest_unreported(void) noexcept {
    KvErr_SetString(KvExc_ValueError, "left pending");
    return KvLong_FromLong(1);
}

__attribute__((visibility("default"))) KvObject *KvInit_kvtest_notmodule(void) noexcept {
    return KvLong_FromLong(1);
}

__attribute__((visibility("default"))) KvSlotRecord *KvModExport_kvtest_export(void) noexcept {
    exportSlots[0].sl_id = Kv_mod_abi;
    exportSlots[0].sl_ptr = &exportAbi;
    exportSlots[1].sl_id = Kv_mod_name;
    exportSlots[1].sl_ptr = const_cast<char *>("kvtest_export");
    exportSlots[2].sl_id = 0;
    return exportSlots;
}

__attribute__((visibility("default"))) KvSlotRecord *KvModExport_kvtest_exportnull(void) noexcept { return nullptr; }

}  // extern "C"
