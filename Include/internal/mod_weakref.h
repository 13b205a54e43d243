// Include/internal/mod_weakref.h: the init function of the `_weakref` built-in module,
// for the built-in module table.
#pragma once

#include "object.h"

KV_BEGIN_DECLS
/// The module definition (multi-phase initialisation), readied.
KV_EXPORT KvObject *KvInit__weakref(void) KV_NOEXCEPT;
KV_END_DECLS
