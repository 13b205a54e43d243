// Include/internal/context.h: the records of contexts, context variables and tokens, and
// the thread-state forms of entering and leaving a context.
#pragma once

#include <stdint.h>

#include "object.h"
#include "../context.h"  // the public header, not this one
#include "internal/hamt.h"

struct KvThreadState;

struct KvContextObject {
    KvObject ob_base;
    KvContextObject *ctx_prev;  // the context that was current before this one was entered
    KvHamtObject *ctx_vars;     // owned
    KvObject *ctx_weakreflist;
    int32_t ctx_entered;
};

struct KvContextVarObject {
    KvObject ob_base;
    KvObject *var_name;     // str, owned
    KvObject *var_default;  // owned, or null
    KvObject *var_cached;   // borrowed from the mapping that held it, or null
    uint64_t var_cached_tsid;
    uint64_t var_cached_tsver;
    Kv_hash_t var_hash;
};

struct KvContextTokenObject {
    KvObject ob_base;
    KvContextObject *tok_ctx;     // owned
    KvContextVarObject *tok_var;  // owned
    KvObject *tok_oldval;         // owned, or null when the variable had no value
    int32_t tok_used;
};

extern "C" {
/// The immortal marker for "no old value" (Token.MISSING).
KV_EXPORT_DATA(KvObject) _KvContextTokenMissing;
KV_EXPORT int _KvContext_Enter(KvThreadState *ts, KvObject *ctx) KV_NOEXCEPT;
KV_EXPORT int _KvContext_Exit(KvThreadState *ts, KvObject *ctx) KV_NOEXCEPT;
/// Binds Token.MISSING in the Token type's dict; 0, or -1 with the error set. Called at
/// interpreter start-up (failure: "can't init context types") and again harmlessly later.
KV_EXPORT int _KvContext_InitTypes(void) KV_NOEXCEPT;
}
