// Include/internal/native_services.h: run-time lookup of exported services that a
// partial build may lack (weak references, the import system, codecs, ...).
// Taking such a function's address directly would make the library fail to load while
// the function is still undefined, so callers look it up by name and test for null.
#pragma once

#include <dlfcn.h>

namespace kv {

/// The exported symbol of that name in the running process, or null.
inline void *nativeService(const char *name) noexcept { return dlsym(RTLD_DEFAULT, name); }

}  // namespace kv

/// Pointer to the named (declared) function or object, looked up once; null while it does
/// not exist.
#define KV_NATIVE_SVC(sym) \
    ([]() noexcept { \
        static auto ptr_ = reinterpret_cast<decltype(&::sym)>(::kv::nativeService(#sym)); \
        return ptr_; \
    }())
