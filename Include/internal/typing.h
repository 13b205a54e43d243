// Include/internal/typing.h: the typing objects (generic aliases, unions, type parameters,
// type aliases) and the helpers they share: parameter collection and substitution, the short
// text of a type, and the calls into the standard library's typing module.
#pragma once

#include "Kavrel.h"

extern "C" {

// ---- generic alias ----
typedef struct KvGenericAliasObj {
    KvObject ob_base;
    KvObject *origin;      // never null
    KvObject *args;        // always a tuple
    KvObject *parameters;  // collected on first use, then kept
    KvObject *weakreflist;
    bool starred;
    KvVectorcallFn vectorcall;  // set only when the origin has a fast-call entry
} KvGenericAliasObj;

KV_EXPORT extern KvTypeObject _KvGenericAliasIter_Type;

// Kv_GenericAliasType and Kv_GenericAlias are in genericaliasobject.h.
/// New tuple of the distinct type parameters in a tuple or list of arguments. May run Kavrel code.
KV_EXPORT KvObject *_KvTyping_CollectParameters(KvObject *args) KV_NOEXCEPT;
/// New tuple: args with the parameters replaced by the items of `item`. May run Kavrel code.
KV_EXPORT KvObject *_KvTyping_SubstituteParameters(KvObject *self, KvObject *args, KvObject *parameters,
                                                   KvObject *item) KV_NOEXCEPT;
/// Appends the short form of a type to the writer; 0, or -1 with the error set. May run Kavrel code.
KV_EXPORT int _KvTyping_WriteTypeRepr(KvUnicodeWriter *writer, KvObject *obj) KV_NOEXCEPT;

// ---- union ----
typedef struct KvUnionObj {
    KvObject ob_base;
    KvObject *args;             // two or more members, in order of first appearance
    KvObject *hashable_args;    // frozenset
    KvObject *unhashable_args;  // tuple or null
    KvObject *parameters;
    KvObject *weakreflist;
} KvUnionObj;

typedef struct KvUnionBuilder {
    KvObject *args;             // list
    KvObject *hashable_args;    // set
    KvObject *unhashable_args;  // list or null
    bool checked;
} KvUnionBuilder;

KV_EXPORT extern KvTypeObject _KvUnion_Type;

KV_EXPORT bool _KvUnionBuilder_Init(KvUnionBuilder *b, bool checked) KV_NOEXCEPT;
KV_EXPORT void _KvUnionBuilder_Release(KvUnionBuilder *b) KV_NOEXCEPT;
KV_EXPORT bool _KvUnionBuilder_AddArg(KvUnionBuilder *b, KvObject *member) KV_NOEXCEPT;
KV_EXPORT bool _KvUnionBuilder_AddTuple(KvUnionBuilder *b, KvObject *tuple) KV_NOEXCEPT;
KV_EXPORT bool _KvUnionBuilder_AddUnchecked(KvUnionBuilder *b, KvObject *member) KV_NOEXCEPT;
/// Consumes the builder: a union, the one member itself, or null with the error set.
KV_EXPORT KvObject *_KvUnionBuilder_Build(KvUnionBuilder *b) KV_NOEXCEPT;
KV_EXPORT bool _KvUnion_IsUnionable(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnion_TypeCheck(KvObject *obj) KV_NOEXCEPT;
/// The or-operator of types, aliases and sentinels: NotImplemented unless both are unionable.
KV_EXPORT KvObject *_Kv_union_type_or(KvObject *left, KvObject *right) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnion_NumberOr(KvObject *left, KvObject *right) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnion_FromTuple(KvObject *obj) KV_NOEXCEPT;
/// Borrowed members of a union.
KV_EXPORT KvObject *_KvUnion_Args(KvObject *self) KV_NOEXCEPT;

// ---- type parameters and type aliases ----
KV_EXPORT extern KvTypeObject _KvNoDefault_Type;
KV_EXPORT extern KvObject _Kv_NoDefaultStruct;  // NoDefault, immortal
KV_EXPORT extern KvTypeObject _KvTypeAlias_Type;

/// TypeVar(name, *constraints, bound=..., default=...) after argument unpacking. May run Kavrel code.
KV_EXPORT KvObject *_KvTypeVar_New(KvObject *name, KvObject *constraints, KvObject *bound, KvObject *def,
                                   bool covariant, bool contravariant, bool infer_variance) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvParamSpec_Alloc(KvObject *name, KvObject *bound, KvObject *def, bool covariant,
                                       bool contravariant, bool infer_variance, KvObject *module) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTypeVarTuple_Alloc(KvObject *name, KvObject *bound, KvObject *def, bool covariant,
                                          bool contravariant, bool infer_variance, KvObject *module) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvParamSpecAttr_New(KvTypeObject *type, KvObject *origin) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvConstEvaluator_New(KvObject *value) KV_NOEXCEPT;
/// Borrowed module of the function running in the current frame, or None.
KV_EXPORT KvObject *_KvTyping_CallerModule(void) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTyping_Unpack(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTyping_UnpackTypeVarTuples(KvObject *params) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTypeParam_Or(KvObject *left, KvObject *right) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTypeParam_IterUnpacked(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTypeParam_GetDefault(KvThreadState *tstate, KvObject *param) KV_NOEXCEPT;

// What the compiler's type-parameter syntax runs (the intrinsics).
KV_EXPORT KvObject *_KvTypeVar_CreateLazy(KvObject *name, KvObject *evaluate_bound,
                                          KvObject *evaluate_constraints) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvParamSpec_CreateLazy(KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTypeVarTuple_CreateLazy(KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTypeParam_SetDefault(KvObject *param, KvObject *evaluator) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTyping_SubscriptGeneric(KvObject *params) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTypeAlias_FromIntrinsic(KvObject *args) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTypeAlias_NewCore(KvObject *name, KvObject *value, KvObject *type_params,
                                         KvObject *qualname) KV_NOEXCEPT;

/// The seven per-interpreter typing types: made at start-up (0, or -1 with the error set)
/// and released when the interpreter is cleared.
KV_EXPORT int _KvTyping_InitTypes(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvTyping_ClearInterpTypes(KvInterpreterState *interp) KV_NOEXCEPT;

// ---- calls into the typing module ----
/// typing.<name>(*args). May run Kavrel code.
KV_EXPORT KvObject *_KvTyping_CallByName(const char *name, KvObject *const *args, Kv_ssize_t nargs) KV_NOEXCEPT;
/// typing.<name>(cls, *args, **kwargs). May run Kavrel code.
KV_EXPORT KvObject *_KvTyping_CallWithClass(const char *name, KvObject *cls, KvObject *args,
                                            KvObject *kwargs) KV_NOEXCEPT;

}  // extern "C"
