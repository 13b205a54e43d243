// Kavrel/sys_access.cpp: reading and writing the attributes of the interpreter's sys module
// from native code. These run on error-reporting paths too, so the borrowed-lookup form
// never raises and keeps whatever exception is already pending.

#include "sysmodule.h"

#include "Kavrel.h"
#include "internal/ref.h"
#include "internal/state.h"

using kv::Ref;

namespace {

KvObject *sysDict() { return _KvInterpreterState_GET()->sysdict; }

int noSysModule() {
    KvErr_SetString(KvExc_RuntimeError, "no sys module");
    return -1;
}

}  // namespace

extern "C" {

int KvSys_GetOptionalAttr(KvObject *name, KvObject **result) noexcept {
    *result = nullptr;
    if (!KvUnicode_Check(name)) {
        KvErr_Format(KvExc_TypeError, "attribute name must be string, not '%T'", name);
        return -1;
    }
    KvObject *dict = sysDict();
    if (dict == nullptr) return 0;
    return KvDict_GetItemRef(dict, name, result);
}

int KvSys_GetOptionalAttrString(const char *name, KvObject **result) noexcept {
    *result = nullptr;
    KvObject *dict = sysDict();
    if (dict == nullptr) return 0;
    return KvDict_GetItemStringRef(dict, name, result);
}

KvObject *KvSys_GetAttr(KvObject *name) noexcept {
    if (!KvUnicode_Check(name)) {
        KvErr_Format(KvExc_TypeError, "attribute name must be string, not '%T'", name);
        return nullptr;
    }
    if (sysDict() == nullptr) {
        noSysModule();
        return nullptr;
    }
    KvObject *value = nullptr;
    int found = KvSys_GetOptionalAttr(name, &value);
    if (found == 0) KvErr_Format(KvExc_RuntimeError, "lost sys.%U", name);
    return value;
}

KvObject *KvSys_GetAttrString(const char *name) noexcept {
    if (sysDict() == nullptr) {
        noSysModule();
        return nullptr;
    }
    KvObject *value = nullptr;
    int found = KvSys_GetOptionalAttrString(name, &value);
    if (found == 0) KvErr_Format(KvExc_RuntimeError, "lost sys.%s", name);
    return value;
}

KvObject *KvSys_GetObject(const char *name) noexcept {
    KvObject *dict = sysDict();
    if (dict == nullptr) return nullptr;
    KvObject *saved = KvErr_GetRaisedException();
    KvObject *value = nullptr;
    if (KvDict_GetItemStringRef(dict, name, &value) < 0)
        KvErr_FormatUnraisable("Exception ignored in KvSys_GetObject()");
    KvErr_SetRaisedException(saved);
    // Borrowed: the sys dict keeps the value alive.
    Kv_XDECREF(value);
    return value;
}

int _KvSys_SetOrDeleteAttrString(KvInterpreterState *interp, const char *name, KvObject *value) noexcept {
    Ref key{value != nullptr ? KvUnicode_InternFromString(name) : KvUnicode_FromString(name)};
    if (!key) return -1;
    KvObject *dict = interp->sysdict;
    if (dict == nullptr) return noSysModule();
    if (value != nullptr) return KvDict_SetItem(dict, key.get(), value);
    KvObject *old = nullptr;
    return KvDict_Pop(dict, key.get(), &old) < 0 ? -1 : (Kv_XDECREF(old), 0);
}

int KvSys_SetObject(const char *name, KvObject *value) noexcept {
    return _KvSys_SetOrDeleteAttrString(_KvInterpreterState_GET(), name, value);
}

}  // extern "C"
