// Include/internal/audit.h: the native audit hook list kept in the runtime record.
#pragma once

#include "../sysmodule.h"

/// One native hook; appended at the tail, freed only all together at final teardown.
struct KvAuditHookEntry {
    KvAuditHookEntry *next;
    Kv_AuditHookFunction hookCFunction;
    void *userData;
    // A hook may be added before start-up puts another allocator (the debug hooks) behind
    // the raw domain, so each node keeps the one that made it for the final teardown.
    void (*release)(void *ctx, void *ptr);
    void *releaseCtx;
};

KV_BEGIN_DECLS
/* sys.addaudithook(hook) and sys.audit(event, *args), for the sys method table. */
KV_EXPORT KvObject *_KvSys_AddAuditHookImpl(KvObject *module, KvObject *args, KvObject *kwargs) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSys_AuditImpl(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) KV_NOEXCEPT;
KV_END_DECLS
