// Include/internal/eval.h: what the evaluation loop's handler bodies (Kavrel/bytecodes.kvb)
// may use beyond frame.h: the shared lookups of common constants and names.
#pragma once

#include "object.h"
#include "internal/frame.h"

KV_BEGIN_DECLS

/// Entry `index` (0..13) of the interpreter's common constants: borrowed, or null with
/// SystemError for an index outside the table or an entry not available yet.
KV_EXPORT KvObject *_KvEval_CommonConstant(KvThreadState *tstate, int index) KV_NOEXCEPT;

KV_END_DECLS
