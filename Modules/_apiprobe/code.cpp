// Modules/_apiprobe/code.cpp: the code-extra area of _apiprobe: the per-interpreter slots in
// which native tools keep their own values on code objects. The module asks for its slot index
// once per interpreter and keeps it in the interpreter's dictionary.
#include "apiprobe.h"
#include "internal/eval_names.h"

#include <cstdint>

namespace {

constexpr const char kIndexKey[] = "_apiprobe.frame_evaluation.code_index";

/// This interpreter's slot index for the module, requested on first use; -1 on failure.
Kv_ssize_t codeExtraIndex(KvObject *interpDict) noexcept {
    KvObject *stored = nullptr;
    int found = KvDict_GetItemStringRef(interpDict, kIndexKey, &stored);
    if (found < 0) return -1;
    if (found > 0) {
        Kv_ssize_t index = KvLong_AsSsize_t(stored);
        Kv_DECREF(stored);
        return (index == -1 && KvErr_Occurred()) ? -1 : index;
    }
    Kv_ssize_t index = KvUnstable_Eval_RequestCodeExtraIndex(nullptr);
    if (index < 0 || KvErr_Occurred()) return -1;
    KvObject *value = KvLong_FromSsize_t(index);
    if (!value) return -1;
    int res = KvDict_SetItemString(interpDict, kIndexKey, value);
    Kv_DECREF(value);
    return res < 0 ? -1 : index;
}

KvObject *test_code_extra(KvObject *, KvObject *) noexcept {
    KvInterpreterState *interp = KvInterpreterState_Get();
    if (!interp) return nullptr;
    KvObject *interpDict = KvInterpreterState_GetDict(interp);
    KV_APIPROBE_ASSERT(interpDict != NULL);
    Kv_ssize_t index = codeExtraIndex(interpDict);
    if (KvErr_Occurred()) return nullptr;

    KvObject *func = KvImport_ImportModuleAttrString("test.test_capi.test_misc", "testfunction");
    if (!func) return nullptr;
    KvObject *code = KvFunction_GetCode(func);
    if (!code) {
        Kv_DECREF(func);
        return nullptr;
    }
    void *extra = UNINITIALIZED_PTR;
    bool ok = KvUnstable_Code_GetExtra(code, index, &extra) >= 0;
    if (ok) {
        KV_APIPROBE_ASSERT(extra == NULL);
        ok = KvUnstable_Code_SetExtra(code, index, reinterpret_cast<void *>(static_cast<uintptr_t>(77))) >= 0;
    }
    if (ok) ok = KvUnstable_Code_GetExtra(code, index, &extra) >= 0;
    if (ok) {
        KV_APIPROBE_ASSERT((uintptr_t)extra == 77);
        ok = KvUnstable_Code_SetExtra(code, index, nullptr) >= 0;
    }
    Kv_DECREF(func);
    if (!ok) return nullptr;
    Kv_RETURN_NONE;
}

KvMethodEntry codeMethods[] = {
    {"test_code_extra", KV_CFUNC(test_code_extra), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_code(KvObject *m) noexcept { return KvModule_AddFunctions(m, codeMethods); }
