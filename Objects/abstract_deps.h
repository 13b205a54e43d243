// Objects/abstract_deps.h: the neighbour services that the generic operations and the
// abstract protocols call, for the objects whose files arrive later (generic aliases and
// unions). They are found by name in the loaded library on first use: a static reference
// would make the library fail to load while a service is missing (an address taken of an
// undefined function must be bound at load time). A missing service reads as null and
// its caller raises SystemError.
#pragma once

#include "internal/late_bound.h"
#include "object.h"

namespace kv::deps {

#define KV_DEP(ident, ret, params)                                        \
    inline auto ident() noexcept {                                         \
        using Fn = ret(*) params noexcept;                                 \
        static const Fn fn = reinterpret_cast<Fn>(::kv::lateBound(#ident));         \
        return fn;                                                         \
    }
// typing objects
KV_DEP(Kv_GenericAlias, KvObject *, (KvObject *, KvObject *))
KV_DEP(_KvUnion_Args, KvObject *, (KvObject *))
#undef KV_DEP

// Weak reference to data of a type whose file arrives later; a null address means absent.
static KvTypeObject unionType __attribute__((weakref("_KvUnion_Type")));

/// The type, when its file is in the library with a real record (placeholders are zero).
inline KvTypeObject *present(KvTypeObject *t) noexcept {
    return (t != nullptr && t->tp_name != nullptr) ? t : nullptr;
}

/// SystemError naming a service that is not in the library yet; null.
KvObject *missing(const char *what) noexcept;

}  // namespace kv::deps
