// Include/internal/module.h: module-object internals shared by module creation and the
// import system.
#pragma once

#include "object.h"
#include "moduleobject.h"

KV_BEGIN_DECLS

/// __dir__ of modules: the dict's "__dir__" result, or the list of its keys.
KV_EXPORT KvObject *_KvModule_Dir(KvObject *module) KV_NOEXCEPT;
/// Looks key up in a module dict, resolving a lazy-import binding: 1 found (*value a new
/// reference), 0 absent, -1 error.
KV_EXPORT int _KvModule_DictLookupReify(KvObject *dict, KvObject *key, KvObject **value) KV_NOEXCEPT;

/// Sets the full dotted name of the single-phase module being initialised on this thread
/// (the extension loader does); returns the previous one. KvModule_Create2 consumes it.
KV_EXPORT const char *_KvImport_SwapPackageContext(const char *context) KV_NOEXCEPT;
/// Shared multi-phase creation: with a definition, `slots` are its legacy module entries;
/// without one, generic slot records. New object, or null with the error set.
KV_EXPORT KvObject *_KvModule_CreateFromSpecSlots(const void *slots, KvObject *spec, int apiver,
                                                  KvModuleDef *def) KV_NOEXCEPT;

KV_END_DECLS
