/* Include/funcobject.h: wrappers that change how a callable stored in a class binds. */
#ifndef KV_FUNCOBJECT_H
#define KV_FUNCOBJECT_H

#ifdef Kv_LIMITED_INTERFACE
#  error "funcobject.h is not part of the limited interface"
#endif

#include "object.h"

KV_BEGIN_DECLS

/* classmethod and staticmethod share this layout. */
typedef struct KvCallableWrapperObject {
    KvObject ob_base;
    KvObject *cm_callable; /* owned; any object is accepted */
    KvObject *cm_dict;     /* owned instance dict, or null until first needed */
} KvCallableWrapperObject;

/* A function: a code object with the namespaces and defaults it runs with. */
typedef struct KvFunctionObj {
    KvObject ob_base;
    KvObject *func_globals;     /* owned dict */
    KvObject *func_builtins;    /* owned mapping */
    KvObject *func_name;        /* owned str */
    KvObject *func_qualname;    /* owned str */
    KvObject *func_code;        /* owned code object, never null */
    KvObject *func_defaults;    /* owned tuple or null */
    KvObject *func_kwdefaults;  /* owned dict or null */
    KvObject *func_closure;     /* owned tuple of cells or null */
    KvObject *func_doc;         /* owned or null */
    KvObject *func_dict;        /* owned dict or null */
    KvObject *func_weakreflist; /* weak-reference list head */
    KvObject *func_module;      /* owned or null */
    KvObject *func_annotations; /* owned dict, (name, value, ...) tuple, or null */
    KvObject *func_annotate;    /* owned callable, None, or null */
    KvObject *func_typeparams;  /* owned tuple or null */
    KvVectorcallFn vectorcall;
    uint32_t func_version;      /* 0 never set, 1 cleared, 2 and up valid */
} KvFunctionObj;

/* The parts the interpreter builds a function from. */
typedef struct KvFrameConstructor {
    KvObject *fc_globals;
    KvObject *fc_builtins;
    KvObject *fc_name;
    KvObject *fc_qualname;
    KvObject *fc_code;
    KvObject *fc_defaults;   /* may be null */
    KvObject *fc_kwdefaults; /* may be null */
    KvObject *fc_closure;    /* may be null */
} KvFrameConstructor;

typedef enum {
    KvFunction_EVENT_CREATE = 0,
    KvFunction_EVENT_DESTROY = 1,
    KvFunction_EVENT_MODIFY_CODE = 2,
    KvFunction_EVENT_MODIFY_DEFAULTS = 3,
    KvFunction_EVENT_MODIFY_KWDEFAULTS = 4,
    KvFunction_EVENT_MODIFY_QUALNAME = 5
} KvFunction_WatchEvent;

/* Negative with an exception set for failure; failures are reported, never propagated. */
typedef int (*KvFunction_WatchCallback)(KvFunction_WatchEvent event, KvFunctionObj *func, KvObject *new_value);

KV_EXPORT_DATA(KvTypeObject) KvFunction_Type;
#define KvFunction_Check(op) (KV_TYPE(op) == &KvFunction_Type)

KV_EXPORT KvObject *KvFunction_New(KvObject *code, KvObject *globals) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFunction_NewWithQualName(KvObject *code, KvObject *globals, KvObject *qualname) KV_NOEXCEPT;
KV_EXPORT KvFunctionObj *_KvFunction_NewFromParts(KvFrameConstructor *constr) KV_NOEXCEPT;
/* Borrowed fields of an exact function; null with SystemError for anything else. */
KV_EXPORT KvObject *KvFunction_GetCode(KvObject *op) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFunction_GetGlobals(KvObject *op) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFunction_GetModule(KvObject *op) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFunction_GetDefaults(KvObject *op) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFunction_GetKwDefaults(KvObject *op) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFunction_GetClosure(KvObject *op) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFunction_GetAnnotations(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvFunction_SetDefaults(KvObject *op, KvObject *defaults) KV_NOEXCEPT;
KV_EXPORT int KvFunction_SetKwDefaults(KvObject *op, KvObject *defaults) KV_NOEXCEPT;
KV_EXPORT int KvFunction_SetClosure(KvObject *op, KvObject *closure) KV_NOEXCEPT;
KV_EXPORT int KvFunction_SetAnnotations(KvObject *op, KvObject *annotations) KV_NOEXCEPT;
KV_EXPORT void KvFunction_SetVectorcall(KvFunctionObj *func, KvVectorcallFn vectorcall) KV_NOEXCEPT;
KV_EXPORT int _KvFunction_VerifyStateless(struct KvThreadState *tstate, KvObject *func) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFunction_SetTypeParams(struct KvThreadState *tstate, KvObject *func,
                                              KvObject *type_params) KV_NOEXCEPT;
/* The ordinary vectorcall entry of functions (the interpreter compares it by identity). */
KV_EXPORT KvObject *_KvFunction_Vectorcall(KvObject *func, KvObject *const *args, size_t nargsf,
                                           KvObject *kwnames) KV_NOEXCEPT;

KV_EXPORT int KvFunction_AddWatcher(KvFunction_WatchCallback callback) KV_NOEXCEPT;
KV_EXPORT int KvFunction_ClearWatcher(int watcher_id) KV_NOEXCEPT;
KV_EXPORT void _KvFunction_SetVersion(KvFunctionObj *func, uint32_t version) KV_NOEXCEPT;
KV_EXPORT uint32_t _KvFunction_GetVersionForCurrentState(KvFunctionObj *func) KV_NOEXCEPT;

KV_EXPORT_DATA(KvTypeObject) KvClassMethod_Type;
KV_EXPORT_DATA(KvTypeObject) KvStaticMethod_Type;

/* New wrapper of the exact type around callable (identity attributes copied), or null. */
KV_EXPORT KvObject *KvClassMethod_New(KvObject *callable) KV_NOEXCEPT;
KV_EXPORT KvObject *KvStaticMethod_New(KvObject *callable) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_FUNCOBJECT_H */
