// Objects/abstract_deps.h: the neighbour services that the generic operations and the
// abstract protocols call, for the objects whose files arrive later (lists, numbers,
// bytes, slices, the interpreter). They are found by name in the loaded library on first
// use: a static reference would make the library fail to load while a service is missing
// (an address taken of an undefined function must be bound at load time). A missing
// service reads as null and its caller raises SystemError.
#pragma once

#include "internal/late_bound.h"
#include "object.h"

struct KvThreadState;
struct KvInterpreterState;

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
// the interpreter
KV_DEP(_KvEval_SnapshotFrameLocals, KvObject *, (void))
KV_DEP(_KvEval_MainGlobalsIfRunningMain, KvObject *, (KvThreadState *))
KV_DEP(_KvEval_CurrentCompleteFrame, void *, (void))
KV_DEP(_KvGen_FetchStopIterationValue, int, (KvObject **))
KV_DEP(_KvEval_AddPendingCall, int, (KvInterpreterState *, int (*)(void *), void *, int))
// the import system
KV_DEP(KvImport_ImportModuleAttrString, KvObject *, (const char *, const char *))
#undef KV_DEP

// Weak references to data of types whose files arrive later; a null address means absent.
static KvTypeObject complexType __attribute__((weakref("KvComplex_Type")));
static KvTypeObject unionType __attribute__((weakref("_KvUnion_Type")));

/// The type, when its file is in the library with a real record (placeholders are zero).
inline KvTypeObject *present(KvTypeObject *t) noexcept {
    return (t != nullptr && t->tp_name != nullptr) ? t : nullptr;
}

/// SystemError naming a service that is not in the library yet; null.
KvObject *missing(const char *what) noexcept;

}  // namespace kv::deps
