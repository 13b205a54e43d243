// Modules/_functools/functools_internal.h: the pieces of the _functools module shared by its files: the
// module state and the type makers the exec step calls.
#pragma once

#include "Kavrel.h"

namespace kv::functools {

struct FunctoolsState {
    KvObject *keyword_mark;            // separates positional arguments from keywords in cache keys
    KvTypeObject *placeholder_type;
    KvObject *placeholder;             // the singleton, made by the first call of its type
    KvTypeObject *partial_type;
    KvTypeObject *key_wrapper_type;
    KvTypeObject *lru_link_type;
};

extern KvModuleDef functoolsModuleDef;

inline FunctoolsState *stateOfModule(KvObject *module) noexcept {
    return static_cast<FunctoolsState *>(KvModule_GetState(module));
}
/// The state of the module that defined `type` or one of its bases; null with TypeError.
FunctoolsState *stateOfType(KvTypeObject *type) noexcept;

/// Type creation for the module's exec step: new references, or null with the error set.
KvTypeObject *makePlaceholderType(KvObject *module) noexcept;
KvTypeObject *makePartialType(KvObject *module) noexcept;
KvTypeObject *makeKeyWrapperType(KvObject *module) noexcept;
KvTypeObject *makeLruCacheType(KvObject *module) noexcept;
KvTypeObject *makeLruLinkType(KvObject *module) noexcept;

/// A new key wrapper of the module's type around `compare`, or null with the error set.
KvObject *newKeyWrapper(FunctoolsState *st, KvObject *compare) noexcept;

/// The binding every callable of this module shares: read through an instance it gives a
/// bound method, otherwise the callable itself.
KvObject *bindToInstance(KvObject *self, KvObject *obj, KvObject *type) noexcept;

}  // namespace kv::functools
