// Kavrel/sysmodule_impl.h: what the sys module's own files share: the method tables,
// the record types and the hook functions.
#pragma once

#include "object.h"
#include "methodobject.h"

namespace kv::sys {

extern KvMethodEntry sysMethods[];
extern KvMethodEntry jitMethods[];
extern const char kSysDoc[];

// Record types made ready per interpreter by the creation of sys.
extern KvTypeObject flagsType;
extern KvTypeObject versionInfoType;
extern KvTypeObject hashInfoType;
extern KvTypeObject windowsVersionType;
extern KvTypeObject asyncgenHooksType;

// Hooks (sysmodule_hooks.cpp).
KvObject *displayhook(KvObject *module, KvObject *obj) noexcept;
KvObject *excepthook(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *breakpointhook(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *unraisablehook(KvObject *module, KvObject *arg) noexcept;
KvObject *settrace(KvObject *module, KvObject *fn) noexcept;
KvObject *settraceAllThreads(KvObject *module, KvObject *fn) noexcept;
KvObject *setprofile(KvObject *module, KvObject *fn) noexcept;
KvObject *setprofileAllThreads(KvObject *module, KvObject *fn) noexcept;

}  // namespace kv::sys
