// Modules/_cforeign/comserver.cpp: the entry points of an in-process COM server. A process
// that loads this library as a server asks it for class objects and whether it may be
// unloaded; both questions go to functions of the same names in the cforeign package, and
// any failure there becomes E_FAIL after it is reported, since no exception may leave.

#include "cforeign.h"
#include "winapi.h"

namespace kv::cforeign {
namespace {

constexpr int32_t kEFail = static_cast<int32_t>(0x80004005u);

int32_t forwardClassObjectRequest(const void *clsid, const void *iid, void **out) noexcept {
    Ref func{KvImport_ImportModuleAttrString("cforeign", "DllGetClassObject")};
    Ref a, b, c, result;
    long hr = -1;
    if (func && (a = Ref{KvLong_FromVoidPtr(const_cast<void *>(clsid))}) &&
        (b = Ref{KvLong_FromVoidPtr(const_cast<void *>(iid))}) && (c = Ref{KvLong_FromVoidPtr(out)}) &&
        (result = Ref{KvObject_CallFunctionObjArgs(func.get(), a.get(), b.get(), c.get(), nullptr)})) {
        hr = KvLong_AsLong(result.get());
        if (!(hr == -1 && KvErr_Occurred())) return static_cast<int32_t>(hr);
    }
    KvErr_FormatUnraisable("Exception ignored while calling cforeign.DllGetClassObject");
    return kEFail;
}

}  // namespace
}  // namespace kv::cforeign

extern "C" __attribute__((visibility("default"))) int32_t DllGetClassObject(const void *clsid, const void *iid,
                                                                          void **out) noexcept {
    if (!Kv_IsInitialized()) Kv_Initialize();
    KvGILState_STATE gil = KvGILState_Ensure();
    int32_t hr = kv::cforeign::forwardClassObjectRequest(clsid, iid, out);
    KvGILState_Release(gil);
    return hr;
}

extern "C" __attribute__((visibility("default"))) int32_t DllCanUnloadNow() noexcept {
    // A runtime that never started holds nothing of ours: unloading is safe, and taking the
    // interpreter lock of a runtime that does not exist would crash.
    if (!Kv_IsInitialized()) return 0;
    KvGILState_STATE gil = KvGILState_Ensure();
    int32_t hr = kv::cforeign::kEFail;
    kv::Ref func{KvImport_ImportModuleAttrString("cforeign", "DllCanUnloadNow")};
    kv::Ref result{func ? KvObject_CallNoArgs(func.get()) : nullptr};
    long value = result ? KvLong_AsLong(result.get()) : -1;
    if (result && !(value == -1 && KvErr_Occurred()))
        hr = static_cast<int32_t>(value);
    else
        KvErr_FormatUnraisable("Exception ignored while calling cforeign.DllCanUnloadNow");
    KvGILState_Release(gil);
    return hr;
}

// The library's entry hook: a shared object has no per-thread notifications to switch off,
// but the hook keeps the Windows contract for a loader that calls it.
extern "C" __attribute__((visibility("default"))) int _cforeign_DllEntryHook(void *module, uint32_t reason,
                                                                            void *) noexcept {
    if (reason == 1) kv::win::DisableThreadLibraryCalls(module);
    return 1;
}
