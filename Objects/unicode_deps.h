// Objects/unicode_deps.h: services of subsystems that have not landed yet (the bytes
// type, the codec registry). They are looked up by name at run time, once per call
// site, so the library loads without them; a null result means "not available".
#pragma once

#include <dlfcn.h>

#include "kvport.h"
#include "object.h"

namespace kv::deps {
using BytesFromStringAndSizeFn = KvObject *(const char *, Kv_ssize_t) noexcept;
using BytesAsStringFn = char *(KvObject *) noexcept;
using BytesSizeFn = Kv_ssize_t(KvObject *) noexcept;
using CodecLookupErrorFn = KvObject *(const char *) noexcept;
}  // namespace kv::deps

/// The function named `name` of type `type`, or null while nobody defines it.
#define KV_SERVICE(type, name) \
    ([]() noexcept { \
        static type *const fn = reinterpret_cast<type *>(dlsym(RTLD_DEFAULT, #name)); \
        return fn; \
    }())

#ifndef KvBytes_Check
#define KvBytes_Check(op) KvType_FastSubclass(KV_TYPE(op), Kv_TPFLAGS_BYTES_SUBCLASS)
#endif
