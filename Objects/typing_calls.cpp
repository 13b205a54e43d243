// Objects/typing_calls.cpp: the few decisions the typing objects leave to the standard
// library's typing module. The module is imported by name at each call, so ordinary unions
// and aliases never load it.

#include "internal/typing.h"

#include "internal/ref.h"

extern "C" KvObject *_KvTyping_CallByName(const char *name, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    kv::Ref module(KvImport_ImportModule("typing"));
    if (!module) return nullptr;
    kv::Ref fn(KvObject_GetAttrString(module.get(), name));
    if (!fn) return nullptr;
    return KvObject_Vectorcall(fn.get(), args, static_cast<size_t>(nargs), nullptr);
}
