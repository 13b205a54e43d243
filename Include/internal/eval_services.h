// Include/internal/eval_services.h: services of the evaluation loop that objects use.
#pragma once

#include "object.h"

KV_BEGIN_DECLS

/// New reference to the builtin of that name (the current frame's builtins, else the
/// interpreter's), or null with AttributeError.
KV_EXPORT KvObject *_KvEval_GetBuiltin(KvObject *name) KV_NOEXCEPT;

KV_END_DECLS

KV_BEGIN_DECLS
/// 0 when exc is an exception class or a tuple of them; else -1 with TypeError.
KV_EXPORT int _KvEval_CheckExceptTypeValid(KvObject *exc) KV_NOEXCEPT;
KV_END_DECLS
