/* Include/context.h: contexts and context variables. Each thread has a current context
   mapping variables to values; setting a variable returns a token that can undo it. */
#ifndef KV_CONTEXT_H
#define KV_CONTEXT_H

#ifdef Kv_LIMITED_INTERFACE
#  error "context.h is not part of the limited interface"
#endif

#include "object.h"

KV_BEGIN_DECLS

KV_EXPORT_DATA(KvTypeObject) KvContext_Type;       /* "_contextvars.Context" */
KV_EXPORT_DATA(KvTypeObject) KvContextVar_Type;    /* "_contextvars.ContextVar" */
KV_EXPORT_DATA(KvTypeObject) KvContextToken_Type;  /* "_contextvars.Token" */

#define KvContext_CheckExact(o) KV_IS_TYPE((o), &KvContext_Type)
#define KvContextVar_CheckExact(o) KV_IS_TYPE((o), &KvContextVar_Type)
#define KvContextToken_CheckExact(o) KV_IS_TYPE((o), &KvContextToken_Type)

/* New references, or null with the error set. */
KV_EXPORT KvObject *KvContext_New(void) KV_NOEXCEPT;
KV_EXPORT KvObject *KvContext_Copy(KvObject *ctx) KV_NOEXCEPT;
/* Creates and installs a current context first when the thread has none. */
KV_EXPORT KvObject *KvContext_CopyCurrent(void) KV_NOEXCEPT;
/* 0, or -1 with the error set. Announce the switch to the watchers (may run code). */
KV_EXPORT int KvContext_Enter(KvObject *ctx) KV_NOEXCEPT;
KV_EXPORT int KvContext_Exit(KvObject *ctx) KV_NOEXCEPT;

typedef enum { Kv_CONTEXT_SWITCHED = 1 } KvContextEvent;
/* Called with the event and the now-current context (None when there is none);
   a negative result reports an error (reported as unraisable). */
typedef int (*KvContext_WatchCallback)(KvContextEvent event, KvObject *ctx);
/* Watcher id 0..7, or -1 with RuntimeError. */
KV_EXPORT int KvContext_AddWatcher(KvContext_WatchCallback callback) KV_NOEXCEPT;
KV_EXPORT int KvContext_ClearWatcher(int watcher_id) KV_NOEXCEPT;

/* A new variable named by the UTF-8 name, with an optional default (null: none). */
KV_EXPORT KvObject *KvContextVar_New(const char *name, KvObject *default_value) KV_NOEXCEPT;
/* 0 with *value a new reference (null when the variable has no value and no default
   applies), or -1 with the error set. Never creates a context. */
KV_EXPORT int KvContextVar_Get(KvObject *var, KvObject *default_value, KvObject **value) KV_NOEXCEPT;
/* A new token, or null. */
KV_EXPORT KvObject *KvContextVar_Set(KvObject *var, KvObject *value) KV_NOEXCEPT;
/* 0, or -1 with the error set. */
KV_EXPORT int KvContextVar_Reset(KvObject *var, KvObject *token) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_CONTEXT_H */
