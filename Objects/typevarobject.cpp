// Objects/typevarobject.cpp: the objects behind the type-parameter syntax: TypeVar, ParamSpec
// (with P.args and P.kwargs), TypeVarTuple, the NoDefault marker, the constant evaluator,
// typing.Generic and typing.TypeAliasType, the intrinsics the compiler emits for them, and the
// seven per-interpreter typing types.
// Parameters made by the syntax start with evaluators only: a bound, constraints or default is
// computed on first read and cached; a failed evaluation caches nothing.

#include "internal/typing.h"

#include "internal/frame.h"
#include "internal/ref.h"
#include "internal/state.h"

#include <cstddef>

namespace kv {
namespace {

// Builds the run-time objects for type parameters and type aliases on heap types that
// _KvTyping_InitTypes creates from typingSpecs and stores by TypingSlot, so the enum order has to
// match the spec order. Explicit constructor calls parse and check their arguments, then go on to
// the allocators at the end; the lazy creators start from a name, and evaluators are attached to
// their result. The three parameter kinds share repr, default handling, traversal and deallocation
// through ParamView, which hides their two record layouts. The types must be initialised before a
// parameter is made, since typingType returns the slot unchecked.
enum TypingSlot { kGeneric, kTypeVar, kTypeVarTuple, kParamSpec, kParamSpecArgs, kParamSpecKwargs, kConstEvaluator };

// Returns a borrowed pointer owned by the interpreter's typing_types array. The answer depends on
// the current interpreter, so it must not be cached in a static.
KvTypeObject *typingType(TypingSlot slot) noexcept {
    return reinterpret_cast<KvTypeObject *>(_KvInterpreterState_GET()->typing_types[slot]);
}

// Each lazy attribute is a pair: the cached value and the evaluator that can produce it. Both null
// means the attribute was not given. Explicitly made variables fill the value side, lazily made
// ones the evaluator side.
struct TypeVarObj {
    KvObject ob_base;
    KvObject *name;
    // Null when no bound was given; _KvTypeVar_New does not store None here, and the getter turns
    // null back into None.
    KvObject *bound;
    KvObject *evaluate_bound;
    // Null or, when set by _KvTypeVar_New, a tuple of at least two items; one constraint is
    // rejected and zero is stored as null.
    KvObject *constraints;
    KvObject *evaluate_constraints;
    // Has three states: null (not evaluated, or no default on a lazily made parameter), the
    // NoDefault marker (made by a constructor call without a default), or a real default.
    KvObject *default_value;
    KvObject *evaluate_default;
    bool covariant;
    bool contravariant;
    bool infer_variance;
};

// ParamSpec and TypeVarTuple share this record.
struct ParamSpecObj {
    // The field order differs from TypeVarObj after bound, so a record must be reached through the
    // layout its exact type calls for; view() makes that choice.
    KvObject ob_base;
    KvObject *name;
    // Has no evaluator beside it, unlike the bound of a TypeVar. A constructor call without a
    // bound stores None, and lazy creation leaves null.
    KvObject *bound;
    KvObject *default_value;
    KvObject *evaluate_default;
    bool covariant;
    bool contravariant;
    bool infer_variance;
};

// Backs both P.args and P.kwargs; the two differ by their type object alone, which attrRepr uses
// to pick the suffix.
struct ParamSpecAttrObj {
    KvObject ob_base;
    // Strong reference to the object the pair was taken from. attrNew accepts an arbitrary object
    // here, so readers must check its type before treating it as a ParamSpec.
    KvObject *origin;
};

// Callable wrapper that lets an already computed value be handed out where callers expect an
// evaluator function.
struct ConstEvaluatorObj {
    KvObject ob_base;
    KvObject *value;
};

// Filled in one of two ways: _KvTypeAlias_NewCore sets value and module and leaves compute_value
// null, while _KvTypeAlias_FromIntrinsic sets compute_value and leaves value and module null until
// they are read or assigned.
struct TypeAliasObj {
    KvObject ob_base;
    KvObject *name;
    KvObject *qualname;
    // Null stands for "not generic"; both creators turn an empty tuple into null, so
    // typeAliasSubscript can decide with a plain null test.
    KvObject *type_params;
    KvObject *compute_value;
    KvObject *value;
    // Null makes the getter fall back to the module of compute_value, then to None.
    KvObject *module;
};

// An unchecked cast: the caller must already know the object's exact type.
template <class T>
T *as(KvObject *o) noexcept {
    return reinterpret_cast<T *>(o);
}

// Borrowed pointer to the static marker. Comparisons with it are by identity, so "no default"
// stays distinct from a default of None.
KvObject *noDefault() noexcept { return &_Kv_NoDefaultStruct; }

// Compares the type pointer and ignores subclasses. That is enough because the parameter specs do
// not carry the BASETYPE flag, so they cannot be subclassed.
bool isExactly(KvObject *o, TypingSlot slot) noexcept { return KV_TYPE(o) == typingType(slot); }

bool isTypeParam(KvObject *o) noexcept {
    return isExactly(o, kTypeVar) || isExactly(o, kParamSpec) || isExactly(o, kTypeVarTuple);
}

/// The shared pieces of every parameter record, wherever they sit.
struct ParamView {
    // The members are references into the object's own record, so assigning through a view changes
    // the object. A view must not outlive the object it was taken from.
    KvObject *&name;
    KvObject *&default_value;
    KvObject *&evaluate_default;
    bool &covariant;
    bool &contravariant;
    bool &infer_variance;
};

// Anything that is not a TypeVar is read as ParamSpecObj without a further check, so callers with
// an unchecked object have to test isTypeParam first, as _KvTypeParam_SetDefault does.
ParamView view(KvObject *o) noexcept {
    if (isExactly(o, kTypeVar)) {
        auto *t = as<TypeVarObj>(o);
        return {t->name, t->default_value, t->evaluate_default, t->covariant, t->contravariant, t->infer_variance};
    }
    auto *p = as<ParamSpecObj>(o);
    return {p->name, p->default_value, p->evaluate_default, p->covariant, p->contravariant, p->infer_variance};
}

// ---- shared behaviour of the three parameter kinds ----

/// A cached lazy value: the cache, else `fallback` without an evaluator, else the evaluator's
/// result, stored only when the call succeeds.
KvObject *lazyValue(KvObject *&cache, KvObject *evaluator, KvObject *fallback) noexcept {
    if (cache) return Kv_NewRef(cache);
    // The fallback is not written to the cache, so an evaluator attached later by
    // _KvTypeParam_SetDefault is still honoured on the next read.
    if (!evaluator) return Kv_NewRef(fallback);
    KvObject *value = KvObject_CallNoArgs(evaluator);
    if (!value) return nullptr;
    // Two references are needed, one for the cache and one for the caller. The evaluator may have
    // read the same attribute while running and filled the cache, so the old content is released
    // instead of just overwritten.
    Kv_XSETREF(cache, Kv_NewRef(value));
    return value;
}

/// The evaluator when there is one, else a constant evaluator of the value, else None.
KvObject *evaluatorOf(KvObject *evaluator, KvObject *value) noexcept {
    if (evaluator) return Kv_NewRef(evaluator);
    // A NoDefault marker counts as a value here, so evaluate_default of a parameter constructed
    // without a default yields an evaluator that returns NoDefault, not None.
    if (value) return _KvConstEvaluator_New(value);
    Kv_RETURN_NONE;
}

KvObject *paramRepr(KvObject *self) noexcept {
    ParamView v = view(self);
    // With inferred variance there is no sign to show, so T prints as "T". Otherwise a covariant T
    // prints as "+T", a contravariant one as "-T" and an invariant one as "~T".
    if (v.infer_variance) return Kv_NewRef(v.name);
    return KvUnicode_FromFormat("%c%U", v.covariant ? '+' : v.contravariant ? '-' : '~', v.name);
}

// Returns just the name: a string from __reduce__ tells pickle to store a reference to a global,
// so the parameter is found again by name in its module and keeps its identity.
KvObject *paramReduce(KvObject *self, KvObject *) noexcept { return Kv_NewRef(view(self).name); }

// Answers without running the evaluator. A pending evaluator counts as a default even before its
// first read, whereas a stored NoDefault marker does not.
KvObject *paramHasDefault(KvObject *self, KvObject *) noexcept {
    ParamView v = view(self);
    return KvBool_FromLong(v.evaluate_default || (v.default_value && v.default_value != noDefault()));
}

// Yields NoDefault when neither a value nor an evaluator exists. The first read of a lazy default
// runs user code and can therefore raise.
KvObject *paramGetDefault(KvObject *self, void *) noexcept {
    ParamView v = view(self);
    return lazyValue(v.default_value, v.evaluate_default, noDefault());
}

// Prefers the original evaluator even after the default has been cached, so callers can still run
// it themselves.
KvObject *paramEvaluateDefault(KvObject *self, void *) noexcept {
    ParamView v = view(self);
    return evaluatorOf(v.evaluate_default, v.default_value);
}

// Called when an instance appears in a class's base list. It raises instead of offering
// replacement bases, which turns "class C(T)" into a clear error.
KvObject *paramMroEntries(KvObject *self, KvObject *) noexcept {
    KvErr_Format(KvExc_TypeError, "Cannot subclass an instance of %s", _KvType_Name(KV_TYPE(self)));
    return nullptr;
}

// Installed for TypeVar and ParamSpec but not for TypeVarTuple. As a number slot it also runs when
// the parameter is the right operand, so left need not be a parameter.
KvObject *paramOr(KvObject *left, KvObject *right) noexcept { return _KvTypeParam_Or(left, right); }

/// Flags in the order covariant, contravariant, infer_variance, with the two variance checks.
bool readVariance(KvObject *const flags[3], bool out[3]) noexcept {
    for (int i = 0; i < 3; ++i) {
        // Truth testing can run user code and fail; a negative result means an exception is
        // already set.
        int t = KvObject_IsTrue(flags[i]);
        if (t < 0) return false;
        out[i] = t != 0;
    }
    if (out[0] && out[1]) {
        KvErr_SetString(KvExc_ValueError, "Bivariant types are not supported.");
        return false;
    }
    // Example: infer_variance with covariant gives {true, false, true} and is refused here, while
    // infer_variance alone passes.
    if (out[2] && (out[0] || out[1])) {
        KvErr_SetString(KvExc_ValueError, "Variance cannot be specified with infer_variance.");
        return false;
    }
    return true;
}

// Needed because the "O" format accepts an object of any type. fname is the callable's name for
// the error message.
bool checkName(KvObject *name, const char *fname) noexcept {
    if (KvUnicode_Check(name)) return true;
    _KvArg_BadArgument(fname, "argument 'name'", "str", name);
    return false;
}

// Goes through normal attribute setting, so the value lands in the instance's managed dict and
// __module__ stays writable.
int setModule(KvObject *self, KvObject *module) noexcept {
    return KvObject_SetAttrString(self, "__module__", module);
}

// Has to visit the same references that paramClear drops. A field added to either record must be
// added to both functions, or cycles through it will not be collected.
int paramTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    // Instances of heap types own a reference to their type, so the collector must be told about
    // it.
    Kv_VISIT(KV_TYPE(self));
    if (isExactly(self, kTypeVar)) {
        auto *t = as<TypeVarObj>(self);
        Kv_VISIT(t->bound);
        Kv_VISIT(t->evaluate_bound);
        Kv_VISIT(t->constraints);
        Kv_VISIT(t->evaluate_constraints);
    } else {
        Kv_VISIT(as<ParamSpecObj>(self)->bound);
    }
    ParamView v = view(self);
    Kv_VISIT(v.name);
    Kv_VISIT(v.default_value);
    Kv_VISIT(v.evaluate_default);
    return KvObject_VisitManagedDict(self, visit, arg);
}

// Kv_CLEAR sets each field to null before releasing it, so code triggered by the release does not
// meet a dangling pointer. Running it a second time does nothing, as happens when the collector
// clears an object that is deallocated later.
int paramClear(KvObject *self) noexcept {
    if (isExactly(self, kTypeVar)) {
        auto *t = as<TypeVarObj>(self);
        Kv_CLEAR(t->bound);
        Kv_CLEAR(t->evaluate_bound);
        Kv_CLEAR(t->constraints);
        Kv_CLEAR(t->evaluate_constraints);
    } else {
        Kv_CLEAR(as<ParamSpecObj>(self)->bound);
    }
    ParamView v = view(self);
    Kv_CLEAR(v.name);
    Kv_CLEAR(v.default_value);
    Kv_CLEAR(v.evaluate_default);
    KvObject_ClearManagedDict(self);
    return 0;
}

void paramDealloc(KvObject *self) noexcept {
    // Saved up front because self is gone by the time the type's reference is dropped, and the
    // type must stay alive through tp_free.
    KvTypeObject *type = KV_TYPE(self);
    // Untracking comes first so that a collection started by the releases below does not visit a
    // half-cleared object.
    KvObject_GC_UnTrack(self);
    paramClear(self);
    KvObject_ClearWeakRefs(self);
    type->tp_free(self);
    Kv_DECREF(type);
}

/// A new lazily made parameter of the interpreter's type: variance inferred, no module.
KvObject *newLazyParam(TypingSlot slot, KvObject *name) noexcept {
    KvTypeObject *type = typingType(slot);
    KvObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // Fields not assigned here, such as the evaluators, rely on tp_alloc returning zeroed memory;
    // null is what marks them as absent.
    ParamView v = view(self);
    v.name = Kv_NewRef(name);
    v.infer_variance = true;
    // The allocator may already have tracked the object, and tracking twice is an error, hence the
    // test. The same guard appears in the other functions that use tp_alloc.
    if (KvObject_GC_IsTracked(self) == 0) KvObject_GC_Track(self);
    return self;
}

// _KvTyping_CallerModule hands out a borrowed reference; this takes a strong one so the module
// survives the allocation and attribute setting that follow.
KvObject *callerModuleRef() noexcept { return Kv_NewRef(_KvTyping_CallerModule()); }

// ---- TypeVar ----

KvObject *typeVarNew(KvTypeObject *, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"name", "bound", "default", "covariant", "contravariant", "infer_variance",
                                         nullptr};
    // The signature mixes a name, a variable number of constraints and keyword-only options, which
    // the format string cannot express. The positional tuple is therefore split: ("T", int, str)
    // gives head ("T",) and constraints (int, str).
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    // With no positional arguments both slices are empty, and the parser then takes name from the
    // keywords or reports it missing.
    Ref head(KvTuple_GetSlice(args, 0, n > 0 ? 1 : 0));
    Ref constraints(KvTuple_GetSlice(args, n > 0 ? 1 : 0, n));
    if (!head || !constraints) return nullptr;
    KvObject *name = nullptr, *bound = Kv_None, *def = noDefault();
    KvObject *flags[3] = {Kv_False, Kv_False, Kv_False};
    // name, bound, def and flags receive borrowed references, valid while head and kwds are alive;
    // _KvTypeVar_New takes its own.
    if (!KvArg_ParseTupleAndKeywords(head.get(), kwds, "O|$OOOOO:typevar", kwlist, &name, &bound, &def, &flags[0],
                                     &flags[1], &flags[2]))
        return nullptr;
    if (!checkName(name, "typevar")) return nullptr;
    bool variance[3];
    if (!readVariance(flags, variance)) return nullptr;
    return _KvTypeVar_New(name, constraints.get(), bound, def, variance[0], variance[1], variance[2]);
}

// A variable without a bound reads as None, since None is the fallback passed to lazyValue.
KvObject *typeVarGetBound(KvObject *self, void *) noexcept {
    auto *t = as<TypeVarObj>(self);
    return lazyValue(t->bound, t->evaluate_bound, Kv_None);
}

KvObject *typeVarGetConstraints(KvObject *self, void *) noexcept {
    auto *t = as<TypeVarObj>(self);
    // The test guarantees a cache or an evaluator, so the null fallback is not reached. Without
    // constraints the attribute is an empty tuple, never None.
    if (t->constraints || t->evaluate_constraints) return lazyValue(t->constraints, t->evaluate_constraints, nullptr);
    return KvTuple_New(0);
}

// Gives None when there is neither an evaluator nor a bound; a stored bound is wrapped in a
// constant evaluator.
KvObject *typeVarEvaluateBound(KvObject *self, void *) noexcept {
    auto *t = as<TypeVarObj>(self);
    return evaluatorOf(t->evaluate_bound, t->bound);
}

KvObject *typeVarEvaluateConstraints(KvObject *self, void *) noexcept {
    auto *t = as<TypeVarObj>(self);
    return evaluatorOf(t->evaluate_constraints, t->constraints);
}

// Passes two borrowed arguments on and returns the helper's result, or null with its exception
// set.
KvObject *callTyping2(const char *fn, KvObject *a, KvObject *b) noexcept {
    KvObject *args[] = {a, b};
    return _KvTyping_CallByName(fn, args, 2);
}

KvObject *typeVarSubst(KvObject *self, KvObject *arg) noexcept { return callTyping2("_typevar_subst", self, arg); }

// Shared by the vector-call methods, which index args[0] and args[1] directly and so must check
// the count first.
bool twoArgs(Kv_ssize_t nargs) noexcept {
    return _KvArg_CheckPositional("__typing_prepare_subst__", nargs, 2, 2) != 0;
}

// Called with the generic alias and its argument tuple before substitution, to supply this
// variable's default when the arguments stop just short of it.
KvObject *typeVarPrepareSubst(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!twoArgs(nargs)) return nullptr;
    KvObject *alias = args[0], *items = args[1];
    Ref params(KvObject_GetAttrString(alias, "__parameters__"));
    if (!params) return nullptr;
    // The position of this variable among the alias's parameters decides whether an argument
    // exists for it. Not being found is an error already raised by the lookup.
    Kv_ssize_t i = KvSequence_Index(params.get(), self);
    if (i < 0) return nullptr;
    Kv_ssize_t n = KvSequence_Size(items);
    if (n < 0) return nullptr;
    if (i < n) return Kv_NewRef(items);
    // Defaults are filled one position at a time, so just the first missing one qualifies. With
    // parameters (T, U), arguments (int,) and U defaulting to str, U has i = 1 and n = 1, and the
    // result is (int, str).
    if (i == n) {
        Ref def(paramGetDefault(self, nullptr));
        if (!def) return nullptr;
        if (def.get() != noDefault()) {
            Ref one(KvTuple_Pack(1, def.get()));
            return one ? KvSequence_Concat(items, one.get()) : nullptr;
        }
    }
    // Reached when there is no default or when i is greater than n. For i = 1 and n = 0 the
    // message says actual 0, expected at least 1.
    KvErr_Format(KvExc_TypeError, "Too few arguments for %S; actual %zd, expected at least %zd", alias, n, i + 1);
    return nullptr;
}

// Offsets are into TypeVarObj, so this table must not be shared with the types built on
// ParamSpecObj. Bound, constraints and default are absent because reading them may have to run an
// evaluator.
KvMemberEntry typeVarMembers[] = {
    {"__name__", Kv_T_OBJREF, offsetof(TypeVarObj, name), Kv_READONLY, nullptr},
    {"__covariant__", Kv_T_BOOLBYTE, offsetof(TypeVarObj, covariant), Kv_READONLY, nullptr},
    {"__contravariant__", Kv_T_BOOLBYTE, offsetof(TypeVarObj, contravariant), Kv_READONLY, nullptr},
    {"__infer_variance__", Kv_T_BOOLBYTE, offsetof(TypeVarObj, infer_variance), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Null setters make these attributes read-only; the cache behind them changes solely through the
// first successful read.
KvGetSetEntry typeVarGetSets[] = {
    {"__bound__", typeVarGetBound, nullptr, nullptr, nullptr},
    {"__constraints__", typeVarGetConstraints, nullptr, nullptr, nullptr},
    {"__default__", paramGetDefault, nullptr, nullptr, nullptr},
    {"evaluate_bound", typeVarEvaluateBound, nullptr, nullptr, nullptr},
    {"evaluate_constraints", typeVarEvaluateConstraints, nullptr, nullptr, nullptr},
    {"evaluate_default", paramEvaluateDefault, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry typeVarMethods[] = {
    {"__typing_subst__", KV_CFUNC(typeVarSubst), METH_ONEARG, nullptr},
    {"__typing_prepare_subst__", KV_CFUNC(typeVarPrepareSubst), METH_VECTOR, nullptr},
    {"__reduce__", KV_CFUNC(paramReduce), METH_ZEROARGS, nullptr},
    {"has_default", KV_CFUNC(paramHasDefault), METH_ZEROARGS, nullptr},
    {"__mro_entries__", KV_CFUNC(paramMroEntries), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- ParamSpec and TypeVarTuple ----

KvObject *newParamSpecLike(const char *format, TypingSlot slot, KvObject *args, KvObject *kwds,
                           const char *const *kwlist, bool defaultLast) noexcept {
    // The defaults stand when an option is omitted: bound stays None and def stays the NoDefault
    // marker, both of which are then stored as they are.
    KvObject *name = nullptr, *bound = Kv_None, *def = noDefault();
    KvObject *flags[3] = {Kv_False, Kv_False, Kv_False};
    // The output pointers must follow the order of kwlist, which differs between the two callers:
    // ParamSpec lists default third, TypeVarTuple lists it last. A mismatch would silently put the
    // default into a variance flag.
    bool ok = defaultLast ? KvArg_ParseTupleAndKeywords(args, kwds, format, kwlist, &name, &bound, &flags[0],
                                                        &flags[1], &flags[2], &def)
                          : KvArg_ParseTupleAndKeywords(args, kwds, format, kwlist, &name, &bound, &def, &flags[0],
                                                        &flags[1], &flags[2]);
    if (!ok || !checkName(name, slot == kParamSpec ? "paramspec" : "typevartuple")) return nullptr;
    bool variance[3];
    if (!readVariance(flags, variance)) return nullptr;
    // Taken here, while the frame that called the constructor is still the current one; it becomes
    // the parameter's __module__.
    Ref module(callerModuleRef());
    return slot == kParamSpec
               ? _KvParamSpec_Alloc(name, bound, def, variance[0], variance[1], variance[2], module.get())
               : _KvTypeVarTuple_Alloc(name, bound, def, variance[0], variance[1], variance[2], module.get());
}

// Passes false because default comes before the variance flags in this kwlist.
KvObject *paramSpecNew(KvTypeObject *, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"name", "bound", "default", "covariant", "contravariant", "infer_variance",
                                         nullptr};
    return newParamSpecLike("O|$OOOOO:paramspec", kParamSpec, args, kwds, kwlist, false);
}

// Passes true because default is the last entry in this kwlist.
KvObject *typeVarTupleNew(KvTypeObject *, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"name", "bound", "covariant", "contravariant", "infer_variance", "default",
                                         nullptr};
    return newParamSpecLike("O|$OOOOO:typevartuple", kTypeVarTuple, args, kwds, kwlist, true);
}

// Builds a new object on each access, so P.args is P.args is false; attrRichCompare makes the two
// compare equal through their origin.
KvObject *paramSpecArgs(KvObject *self, void *) noexcept {
    return _KvParamSpecAttr_New(typingType(kParamSpecArgs), self);
}

KvObject *paramSpecKwargs(KvObject *self, void *) noexcept {
    return _KvParamSpecAttr_New(typingType(kParamSpecKwargs), self);
}

KvObject *paramSpecSubst(KvObject *self, KvObject *arg) noexcept { return callTyping2("_paramspec_subst", self, arg); }

// Puts self in front of the two received arguments, so the helper is called as fn(self, alias,
// args).
KvObject *prepareByName(const char *fn, KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!twoArgs(nargs)) return nullptr;
    KvObject *call[] = {self, args[0], args[1]};
    return _KvTyping_CallByName(fn, call, 3);
}

KvObject *paramSpecPrepareSubst(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return prepareByName("_paramspec_prepare_subst", self, args, nargs);
}

// Always raises: a TypeVarTuple stands for several types, so a single argument cannot replace it.
KvObject *typeVarTupleSubst(KvObject *, KvObject *) noexcept {
    KvErr_SetString(KvExc_TypeError, "Substitution of bare TypeVarTuple is not supported");
    return nullptr;
}

KvObject *typeVarTuplePrepareSubst(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return prepareByName("_typevartuple_prepare_subst", self, args, nargs);
}

// Used by both ParamSpec and TypeVarTuple, which is valid because both are ParamSpecObj records.
// The bound can be read directly here since it has no evaluator; lazy creation leaves it null,
// which is why its entry uses the OR_NONE kind.
KvMemberEntry paramSpecMembers[] = {
    {"__name__", Kv_T_OBJREF, offsetof(ParamSpecObj, name), Kv_READONLY, nullptr},
    {"__bound__", Kv_T_OBJREF_OR_NONE, offsetof(ParamSpecObj, bound), Kv_READONLY, nullptr},
    {"__covariant__", Kv_T_BOOLBYTE, offsetof(ParamSpecObj, covariant), Kv_READONLY, nullptr},
    {"__contravariant__", Kv_T_BOOLBYTE, offsetof(ParamSpecObj, contravariant), Kv_READONLY, nullptr},
    {"__infer_variance__", Kv_T_BOOLBYTE, offsetof(ParamSpecObj, infer_variance), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry paramSpecGetSets[] = {
    {"args", paramSpecArgs, nullptr, nullptr, nullptr},
    {"kwargs", paramSpecKwargs, nullptr, nullptr, nullptr},
    {"__default__", paramGetDefault, nullptr, nullptr, nullptr},
    {"evaluate_default", paramEvaluateDefault, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Leaves out args and kwargs, which make sense for a ParamSpec alone; this is why the two types
// have separate tables.
KvGetSetEntry typeVarTupleGetSets[] = {
    {"__default__", paramGetDefault, nullptr, nullptr, nullptr},
    {"evaluate_default", paramEvaluateDefault, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry paramSpecMethods[] = {
    {"__typing_subst__", KV_CFUNC(paramSpecSubst), METH_ONEARG, nullptr},
    {"__typing_prepare_subst__", KV_CFUNC(paramSpecPrepareSubst), METH_VECTOR, nullptr},
    {"has_default", KV_CFUNC(paramHasDefault), METH_ZEROARGS, nullptr},
    {"__reduce__", KV_CFUNC(paramReduce), METH_ZEROARGS, nullptr},
    {"__mro_entries__", KV_CFUNC(paramMroEntries), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry typeVarTupleMethods[] = {
    {"__typing_subst__", KV_CFUNC(typeVarTupleSubst), METH_ONEARG, nullptr},
    {"__typing_prepare_subst__", KV_CFUNC(typeVarTuplePrepareSubst), METH_VECTOR, nullptr},
    {"__reduce__", KV_CFUNC(paramReduce), METH_ZEROARGS, nullptr},
    {"has_default", KV_CFUNC(paramHasDefault), METH_ZEROARGS, nullptr},
    {"__mro_entries__", KV_CFUNC(paramMroEntries), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- ParamSpecArgs and ParamSpecKwargs ----

KvObject *attrNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"origin", nullptr};
    KvObject *origin = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "O:ParamSpecArgs", kwlist, &origin)) return nullptr;
    return _KvParamSpecAttr_New(type, origin);
}

KvObject *attrRepr(KvObject *self) noexcept {
    KvObject *origin = as<ParamSpecAttrObj>(self)->origin;
    const char *which = KV_TYPE(self) == typingType(kParamSpecArgs) ? "args" : "kwargs";
    // A ParamSpec origin prints by bare name, as in "P.args", avoiding the variance sign its own
    // repr might add ("~P"). Other origins fall back to their repr.
    if (KV_TYPE(origin) == typingType(kParamSpec))
        return KvUnicode_FromFormat("%U.%s", as<ParamSpecObj>(origin)->name, which);
    return KvUnicode_FromFormat("%R.%s", origin, which);
}

KvObject *attrRichCompare(KvObject *a, KvObject *b, int op) noexcept {
    // P.args and P.kwargs have different types, so they are never compared by origin.
    // NotImplemented lets the other operand try, and for ordering operators ends in a TypeError.
    if (KV_TYPE(a) != KV_TYPE(b) || (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL)) Kv_RETURN_NOTIMPLEMENTED;
    // Passing op through serves both cases: equality of origins gives equality, and inequality
    // gives inequality.
    return KvObject_RichCompare(as<ParamSpecAttrObj>(a)->origin, as<ParamSpecAttrObj>(b)->origin, op);
}

int attrTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<ParamSpecAttrObj>(self)->origin);
    return 0;
}

int attrClear(KvObject *self) noexcept {
    Kv_CLEAR(as<ParamSpecAttrObj>(self)->origin);
    return 0;
}

/// Deallocation of the single-field heap types (ParamSpecArgs, ParamSpecKwargs, the evaluator).
void singleDealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    // Dispatches through the type because the field to release is attrClear's for two of the types
    // and constEvalClear's for the third.
    type->tp_clear(self);
    // The evaluator's spec lacks the weak-reference flag, so the call is made just for types whose
    // instances carry that storage.
    if (type->tp_flags & Kv_TPFLAGS_MANAGED_WEAKREF) KvObject_ClearWeakRefs(self);
    type->tp_free(self);
    Kv_DECREF(type);
}

// Reuses the parameter version, whose message takes the type name from self and so fits these
// types too.
KvObject *attrMroEntries(KvObject *self, KvObject *) noexcept { return paramMroEntries(self, nullptr); }

KvMemberEntry attrMembers[] = {
    {"__origin__", Kv_T_OBJREF, offsetof(ParamSpecAttrObj, origin), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvMethodEntry attrMethods[] = {
    {"__mro_entries__", KV_CFUNC(attrMroEntries), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- the constant evaluator ----

KvObject *constEvalCall(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    // An empty keyword dict is accepted, since a call such as f(4, **{}) may still pass one.
    if (kwds && KvDict_GET_SIZE(kwds) != 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", "constevaluator.__call__");
        return nullptr;
    }
    int format = 0;
    if (!KvArg_ParseTuple(args, "i:constevaluator.__call__", &format)) return nullptr;
    KvObject *value = as<ConstEvaluatorObj>(self)->value;
    // The argument picks the form of the result: 4 produces text, while every other integer
    // returns the stored object itself.
    if (format != 4) return Kv_NewRef(value);
    KvUnicodeWriter *w = KvUnicodeWriter_Create(5);
    if (!w) return nullptr;
    bool ok = true;
    if (KvTuple_Check(value)) {
        // Tuples, such as constraints, are written item by item so that each gets its type form. A
        // tuple of X and Y becomes "(X, Y)", and an empty one "()".
        ok = KvUnicodeWriter_WriteChar(w, '(') == 0;
        for (Kv_ssize_t i = 0; ok && i < KvTuple_GET_SIZE(value); ++i)
            ok = (i == 0 || KvUnicodeWriter_WriteASCII(w, ", ", 2) == 0) &&
                 _KvTyping_WriteTypeRepr(w, KvTuple_GET_ITEM(value, i)) == 0;
        ok = ok && KvUnicodeWriter_WriteChar(w, ')') == 0;
    } else {
        ok = _KvTyping_WriteTypeRepr(w, value) == 0;
    }
    // The writer is given up on exactly one path: Discard after a failure, Finish after success.
    if (!ok) {
        KvUnicodeWriter_Discard(w);
        return nullptr;
    }
    return KvUnicodeWriter_Finish(w);
}

KvObject *constEvalRepr(KvObject *self) noexcept {
    return KvUnicode_FromFormat("<constevaluator %R>", as<ConstEvaluatorObj>(self)->value);
}

// Visits the value as well as the type, because a stored value may refer back to the parameter it
// came from and form a cycle.
int constEvalTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<ConstEvaluatorObj>(self)->value);
    return 0;
}

int constEvalClear(KvObject *self) noexcept {
    Kv_CLEAR(as<ConstEvaluatorObj>(self)->value);
    return 0;
}

// ---- typing.Generic ----

KvObject *genericClassGetItem(KvObject *cls, KvObject *args, KvObject *kwds) noexcept {
    return _KvTyping_CallWithClass("_generic_class_getitem", cls, args, kwds);
}

// Runs for each new subclass of Generic; class keyword arguments are passed on unchanged in kwds.
KvObject *genericInitSubclass(KvObject *cls, KvObject *args, KvObject *kwds) noexcept {
    return _KvTyping_CallWithClass("_generic_init_subclass", cls, args, kwds);
}

// No fields to clear, but the type reference must still be released after the memory, as for the
// other heap types.
void genericDealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    type->tp_free(self);
    Kv_DECREF(type);
}

int genericTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    return 0;
}

KvMethodEntry genericMethods[] = {
    {"__class_getitem__", KV_CFUNC(genericClassGetItem), METH_ARGTUPLE | METH_KWARGS | METH_CLASS, nullptr},
    {"__init_subclass__", KV_CFUNC(genericInitSubclass), METH_ARGTUPLE | METH_KWARGS | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- the specs of the seven per-interpreter types ----

#define KV_SLOT(id, fn) {id, reinterpret_cast<void *>(fn)}

// Has no tp_clear, since a plain instance holds nothing besides its type.
KvSlotEntry genericSlots[] = {
    KV_SLOT(Kv_tp_doc, const_cast<char *>("Abstract base class for generic types.")),
    KV_SLOT(Kv_tp_methods, genericMethods),
    KV_SLOT(Kv_tp_dealloc, genericDealloc),
    KV_SLOT(Kv_tp_alloc, KvType_GenericAlloc),
    KV_SLOT(Kv_tp_free, KvObject_GC_Del),
    KV_SLOT(Kv_tp_traverse, genericTraverse),
    {0, nullptr},
};

// The union operator, repr and lifetime functions are the shared parameter versions; members,
// getters and constructor are specific to TypeVarObj.
KvSlotEntry typeVarSlots[] = {
    KV_SLOT(Kv_tp_doc, const_cast<char *>("Type variable.")),
    KV_SLOT(Kv_tp_methods, typeVarMethods),
    KV_SLOT(Kv_nb_or, paramOr),
    KV_SLOT(Kv_tp_repr, paramRepr),
    KV_SLOT(Kv_tp_members, typeVarMembers),
    KV_SLOT(Kv_tp_getset, typeVarGetSets),
    KV_SLOT(Kv_tp_new, typeVarNew),
    KV_SLOT(Kv_tp_dealloc, paramDealloc),
    KV_SLOT(Kv_tp_alloc, KvType_GenericAlloc),
    KV_SLOT(Kv_tp_free, KvObject_GC_Del),
    KV_SLOT(Kv_tp_traverse, paramTraverse),
    KV_SLOT(Kv_tp_clear, paramClear),
    {0, nullptr},
};

// Has an iterator slot and no union operator. Iterating is what makes *Ts work, through
// _KvTypeParam_IterUnpacked.
KvSlotEntry typeVarTupleSlots[] = {
    KV_SLOT(Kv_tp_doc, const_cast<char *>("Type variable tuple.")),
    KV_SLOT(Kv_tp_methods, typeVarTupleMethods),
    KV_SLOT(Kv_tp_iter, _KvTypeParam_IterUnpacked),
    KV_SLOT(Kv_tp_repr, paramRepr),
    KV_SLOT(Kv_tp_members, paramSpecMembers),
    KV_SLOT(Kv_tp_getset, typeVarTupleGetSets),
    KV_SLOT(Kv_tp_new, typeVarTupleNew),
    KV_SLOT(Kv_tp_dealloc, paramDealloc),
    KV_SLOT(Kv_tp_alloc, KvType_GenericAlloc),
    KV_SLOT(Kv_tp_free, KvObject_GC_Del),
    KV_SLOT(Kv_tp_traverse, paramTraverse),
    KV_SLOT(Kv_tp_clear, paramClear),
    {0, nullptr},
};

KvSlotEntry paramSpecSlots[] = {
    KV_SLOT(Kv_tp_doc, const_cast<char *>("Parameter specification variable.")),
    KV_SLOT(Kv_tp_methods, paramSpecMethods),
    KV_SLOT(Kv_nb_or, paramOr),
    KV_SLOT(Kv_tp_repr, paramRepr),
    KV_SLOT(Kv_tp_members, paramSpecMembers),
    KV_SLOT(Kv_tp_getset, paramSpecGetSets),
    KV_SLOT(Kv_tp_new, paramSpecNew),
    KV_SLOT(Kv_tp_dealloc, paramDealloc),
    KV_SLOT(Kv_tp_alloc, KvType_GenericAlloc),
    KV_SLOT(Kv_tp_free, KvObject_GC_Del),
    KV_SLOT(Kv_tp_traverse, paramTraverse),
    KV_SLOT(Kv_tp_clear, paramClear),
    {0, nullptr},
};

KvSlotEntry paramSpecArgsSlots[] = {
    KV_SLOT(Kv_tp_doc, const_cast<char *>("The args for a ParamSpec object.")),
    KV_SLOT(Kv_tp_new, attrNew),
    KV_SLOT(Kv_tp_dealloc, singleDealloc),
    KV_SLOT(Kv_tp_alloc, KvType_GenericAlloc),
    KV_SLOT(Kv_tp_free, KvObject_GC_Del),
    KV_SLOT(Kv_tp_traverse, attrTraverse),
    KV_SLOT(Kv_tp_clear, attrClear),
    KV_SLOT(Kv_tp_repr, attrRepr),
    KV_SLOT(Kv_tp_richcompare, attrRichCompare),
    KV_SLOT(Kv_tp_members, attrMembers),
    KV_SLOT(Kv_tp_methods, attrMethods),
    {0, nullptr},
};

KvSlotEntry paramSpecKwargsSlots[] = {
    KV_SLOT(Kv_tp_doc, const_cast<char *>("The kwargs for a ParamSpec object.")),
    KV_SLOT(Kv_tp_new, attrNew),
    KV_SLOT(Kv_tp_dealloc, singleDealloc),
    KV_SLOT(Kv_tp_alloc, KvType_GenericAlloc),
    KV_SLOT(Kv_tp_free, KvObject_GC_Del),
    KV_SLOT(Kv_tp_traverse, attrTraverse),
    KV_SLOT(Kv_tp_clear, attrClear),
    KV_SLOT(Kv_tp_repr, attrRepr),
    KV_SLOT(Kv_tp_richcompare, attrRichCompare),
    KV_SLOT(Kv_tp_members, attrMembers),
    KV_SLOT(Kv_tp_methods, attrMethods),
    {0, nullptr},
};

// Has no tp_new, in keeping with the flag that forbids instantiation; instances come from
// _KvConstEvaluator_New.
KvSlotEntry constEvaluatorSlots[] = {
    KV_SLOT(Kv_tp_doc, const_cast<char *>("A constant value evaluator.")),
    KV_SLOT(Kv_tp_dealloc, singleDealloc),
    KV_SLOT(Kv_tp_traverse, constEvalTraverse),
    KV_SLOT(Kv_tp_clear, constEvalClear),
    KV_SLOT(Kv_tp_repr, constEvalRepr),
    KV_SLOT(Kv_tp_call, constEvalCall),
    KV_SLOT(Kv_tp_alloc, KvType_GenericAlloc),
    KV_SLOT(Kv_tp_free, KvObject_GC_Del),
    {0, nullptr},
};

#undef KV_SLOT

// The managed dict is needed for __module__, which setModule stores on the instance. Omitting
// BASETYPE is what makes the exact type checks sufficient.
constexpr uint32_t kParamFlags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                                 Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_MANAGED_WEAKREF;
// These instances have no dict, so setModule must not be used on them.
constexpr uint32_t kAttrFlags =
    Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_MANAGED_WEAKREF;

// Position i ends up in typing_types[i], so each entry must stand at the index of its TypingSlot.
// Each basic size must also match the record its slot functions cast to.
KvType_Spec typingSpecs[] = {
    {"typing.Generic", static_cast<int32_t>(sizeof(KvObject)), 0,
     Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC, genericSlots},
    {"typing.TypeVar", static_cast<int32_t>(sizeof(TypeVarObj)), 0, kParamFlags, typeVarSlots},
    {"typing.TypeVarTuple", static_cast<int32_t>(sizeof(ParamSpecObj)), 0, kParamFlags, typeVarTupleSlots},
    {"typing.ParamSpec", static_cast<int32_t>(sizeof(ParamSpecObj)), 0, kParamFlags, paramSpecSlots},
    {"typing.ParamSpecArgs", static_cast<int32_t>(sizeof(ParamSpecAttrObj)), 0, kAttrFlags, paramSpecArgsSlots},
    {"typing.ParamSpecKwargs", static_cast<int32_t>(sizeof(ParamSpecAttrObj)), 0, kAttrFlags, paramSpecKwargsSlots},
    {"_typing._ConstEvaluator", static_cast<int32_t>(sizeof(ConstEvaluatorObj)), 0,
     Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_DISALLOW_INSTANTIATION,
     constEvaluatorSlots},
};
// Catches an entry added to or missing from just one of the lists. It compares counts, not order,
// so swapped entries would still compile.
static_assert(std::size(typingSpecs) == kConstEvaluator + 1);

// ---- NoDefault ----

KvObject *noDefaultNew(KvTypeObject *, KvObject *args, KvObject *kwds) noexcept {
    if (KvTuple_GET_SIZE(args) != 0 || (kwds && KvDict_GET_SIZE(kwds) != 0)) {
        KvErr_SetString(KvExc_TypeError, "NoDefaultType takes no arguments");
        return nullptr;
    }
    return noDefault();  // immortal
}

KvObject *noDefaultRepr(KvObject *) noexcept { return KvUnicode_FromString("typing.NoDefault"); }

// Gives pickle a global name, so that loading yields the singleton and not a copy.
KvObject *noDefaultReduce(KvObject *, KvObject *) noexcept { return KvUnicode_FromString("NoDefault"); }

// The marker is a static object and must not be freed. If unbalanced releases bring its count to
// zero, the count is restored.
void noDefaultDealloc(KvObject *self) noexcept { _Kv_SetImmortal(self); }

KvMethodEntry noDefaultMethods[] = {
    {"__reduce__", KV_CFUNC(noDefaultReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- typing.TypeAliasType ----

KvObject *aliasNew(KvTypeObject *, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"name", "value", "type_params", "qualname", nullptr};
    // Null marks an omitted option, and _KvTypeAlias_NewCore interprets it; the value is mandatory
    // here because there is no evaluator to produce it later.
    KvObject *name = nullptr, *value = nullptr, *typeParams = nullptr, *qualname = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "OO|$OO:typealias", kwlist, &name, &value, &typeParams, &qualname))
        return nullptr;
    if (!KvUnicode_Check(name)) {
        _KvArg_BadArgument("typealias", "argument 'name'", "str", name);
        return nullptr;
    }
    return _KvTypeAlias_NewCore(name, value, typeParams, qualname);
}

// Does not release the type, unlike the deallocators above: _KvTypeAlias_Type is a static object,
// and its instances hold no counted reference to it. For the same reason typeAliasTraverse does
// not visit it.
void typeAliasDealloc(KvObject *self) noexcept {
    KvObject_GC_UnTrack(self);
    KV_TYPE(self)->tp_clear(self);
    KV_TYPE(self)->tp_free(self);
}

int typeAliasTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    auto *a = as<TypeAliasObj>(self);
    Kv_VISIT(a->name);
    Kv_VISIT(a->qualname);
    Kv_VISIT(a->type_params);
    Kv_VISIT(a->compute_value);
    Kv_VISIT(a->value);
    Kv_VISIT(a->module);
    return 0;
}

// Must cover the same fields as typeAliasTraverse. It also runs from typeAliasDealloc, possibly a
// second time, which the null assignments make harmless.
int typeAliasClear(KvObject *self) noexcept {
    auto *a = as<TypeAliasObj>(self);
    Kv_CLEAR(a->name);
    Kv_CLEAR(a->qualname);
    Kv_CLEAR(a->type_params);
    Kv_CLEAR(a->compute_value);
    Kv_CLEAR(a->value);
    Kv_CLEAR(a->module);
    return 0;
}

KvObject *typeAliasRepr(KvObject *self) noexcept { return Kv_NewRef(as<TypeAliasObj>(self)->qualname); }

KvObject *typeAliasReduce(KvObject *self, KvObject *) noexcept { return Kv_NewRef(as<TypeAliasObj>(self)->name); }

// The first read of an alias made by the type statement runs its function here, so an alias can
// mention names defined after it. An error leaves the cache empty and the next read tries again.
KvObject *typeAliasValue(KvObject *self, void *) noexcept {
    auto *a = as<TypeAliasObj>(self);
    return lazyValue(a->value, a->compute_value, Kv_None);
}

KvObject *typeAliasEvaluateValue(KvObject *self, void *) noexcept {
    auto *a = as<TypeAliasObj>(self);
    return evaluatorOf(a->compute_value, a->value);
}

// Turns the null used for non-generic aliases back into an empty tuple.
KvObject *typeAliasTypeParams(KvObject *self, void *) noexcept {
    KvObject *p = as<TypeAliasObj>(self)->type_params;
    return p ? Kv_NewRef(p) : KvTuple_New(0);
}

// Differs from __type_params__ by replacing each TypeVarTuple Ts with Unpack[Ts]: parameters (T,
// Ts) read as (T, Unpack[Ts]).
KvObject *typeAliasParameters(KvObject *self, void *) noexcept {
    KvObject *p = as<TypeAliasObj>(self)->type_params;
    return p ? _KvTyping_UnpackTypeVarTuples(p) : KvTuple_New(0);
}

KvObject *typeAliasGetModule(KvObject *self, void *) noexcept {
    auto *a = as<TypeAliasObj>(self);
    if (a->module) return Kv_NewRef(a->module);
    if (a->compute_value) {
        // A borrowed result, so it needs a new reference. Null may mean either "no module" or a
        // failure, and the error check tells them apart.
        KvObject *m = KvFunction_GetModule(a->compute_value);
        if (m) return Kv_NewRef(m);
        if (KvErr_Occurred()) return nullptr;
    }
    Kv_RETURN_NONE;
}

// Deleting the attribute arrives as a null value and empties the field, after which the getter
// uses its fallback again.
int typeAliasSetModule(KvObject *self, KvObject *value, void *) noexcept {
    Kv_XSETREF(as<TypeAliasObj>(self)->module, Kv_XNewRef(value));
    return 0;
}

KvObject *typeAliasSubscript(KvObject *self, KvObject *args) noexcept {
    // The creators store null for an empty parameter list, so this rejects those aliases as well.
    // The number of arguments is not checked here.
    if (!as<TypeAliasObj>(self)->type_params) {
        KvErr_SetString(KvExc_TypeError, "Only generic type aliases are subscriptable");
        return nullptr;
    }
    return Kv_GenericAlias(self, args);
}

KvMemberEntry typeAliasMembers[] = {
    {"__name__", Kv_T_OBJREF, offsetof(TypeAliasObj, name), Kv_READONLY, nullptr},
    {"__qualname__", Kv_T_OBJREF, offsetof(TypeAliasObj, qualname), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry typeAliasGetSets[] = {
    {"__parameters__", typeAliasParameters, nullptr, nullptr, nullptr},
    {"__type_params__", typeAliasTypeParams, nullptr, nullptr, nullptr},
    {"__value__", typeAliasValue, nullptr, nullptr, nullptr},
    {"evaluate_value", typeAliasEvaluateValue, nullptr, nullptr, nullptr},
    {"__module__", typeAliasGetModule, typeAliasSetModule, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry typeAliasMethods[] = {
    {"__reduce__", KV_CFUNC(typeAliasReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Starts from a zeroed suite and sets one entry, leaving all other number operations unsupported.
KvNumberSuite typeAliasAsNumber = [] {
    KvNumberSuite s{};
    s.nb_or = _Kv_union_type_or;
    return s;
}();

// Fills the subscript entry alone, so Alias[int] works while length and item assignment do not.
KvMappingSuite typeAliasAsMapping = {nullptr, typeAliasSubscript, nullptr};

}  // namespace
}  // namespace kv

extern "C" {

KvTypeObject _KvNoDefault_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "NoDefaultType",
    .tp_basicsize = sizeof(KvObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::noDefaultDealloc,
    .tp_repr = kv::noDefaultRepr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_doc = "NoDefaultType()\n--\n\nThe type of the NoDefault singleton.",
    .tp_methods = kv::noDefaultMethods,
    .tp_new = kv::noDefaultNew,
};

KvObject _Kv_NoDefaultStruct = KvObject_HEAD_INIT(&_KvNoDefault_Type);

KvTypeObject _KvTypeAlias_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "typing.TypeAliasType",
    .tp_basicsize = sizeof(kv::TypeAliasObj),
    .tp_itemsize = 0,
    .tp_dealloc = kv::typeAliasDealloc,
    .tp_repr = kv::typeAliasRepr,
    .tp_as_num = &kv::typeAliasAsNumber,
    .tp_as_map = &kv::typeAliasAsMapping,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "Type alias.\n\nType aliases are created through the type statement::\n\n    type Alias = int\n",
    .tp_traverse = kv::typeAliasTraverse,
    .tp_clear = kv::typeAliasClear,
    .tp_iter = _KvTypeParam_IterUnpacked,
    .tp_methods = kv::typeAliasMethods,
    .tp_members = kv::typeAliasMembers,
    .tp_getset = kv::typeAliasGetSets,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = kv::aliasNew,
    .tp_free = KvObject_GC_Del,
};

// Returns a borrowed reference and never null; None stands for "no caller known". No exception is
// left set by a failed module lookup.
KvObject *_KvTyping_CallerModule(void) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    // Frames still being set up have no usable function yet, so the walk goes back to the nearest
    // finished one.
    KvEvalFrame *f = tstate ? tstate->current_frame : nullptr;
    while (f && _KvFrame_IsUnfinished(f)) f = f->previous;
    if (!f || kvRefIsNull(f->func_ref)) return Kv_None;
    KvObject *func = kvRefObject(f->func_ref);
    if (!KvFunction_Check(func)) return Kv_None;
    KvObject *module = KvFunction_GetModule(func);
    if (module) return module;
    KvErr_Clear();
    return Kv_None;
}

// Both null and None mean "no bound" and null constraints count as an empty tuple, so other C++
// code can call this directly. def is stored as given; NoDefault must be passed to say there is
// none.
KvObject *_KvTypeVar_New(KvObject *name, KvObject *constraints, KvObject *bound, KvObject *def, bool covariant,
                         bool contravariant, bool infer_variance) noexcept {
    using kv::Ref;
    Ref checkedBound;
    if (bound && bound != Kv_None) {
        Ref message(KvUnicode_FromString("Bound must be a type."));
        if (!message) return nullptr;
        KvObject *args[] = {bound, message.get()};
        // The check may return a different object from the one passed in, so its result is what
        // gets stored.
        checkedBound.reset(_KvTyping_CallByName("_type_check", args, 2));
        if (!checkedBound) return nullptr;
    }
    Kv_ssize_t n = constraints ? KvTuple_GET_SIZE(constraints) : 0;
    if (n == 1) {
        KvErr_SetString(KvExc_TypeError, "A single constraint is not allowed");
        return nullptr;
    }
    // Tested after the bound check, so an invalid bound is reported first. TypeVar("T", int, str,
    // bound=object) passes that check and fails here.
    if (n > 1 && checkedBound) {
        KvErr_SetString(KvExc_TypeError, "Constraints cannot be combined with bound=...");
        return nullptr;
    }
    Ref module(kv::callerModuleRef());
    KvTypeObject *type = kv::typingType(kv::kTypeVar);
    Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *t = kv::as<kv::TypeVarObj>(self.get());
    t->name = Kv_NewRef(name);
    // Hands the owned reference to the record; the other fields take new references because their
    // arguments are borrowed.
    t->bound = checkedBound.release();
    t->constraints = n > 1 ? Kv_NewRef(constraints) : nullptr;
    t->default_value = Kv_XNewRef(def);
    t->covariant = covariant;
    t->contravariant = contravariant;
    t->infer_variance = infer_variance;
    if (!KvObject_GC_IsTracked(self.get())) KvObject_GC_Track(self.get());
    // On failure the Ref releases the half-finished variable, and its deallocator drops the fields
    // set above.
    if (kv::setModule(self.get(), module.get()) < 0) return nullptr;
    return self.release();
}

// A null module skips setting __module__, and a null bound or default stays null. Names and
// variance flags are taken as valid, since newParamSpecLike has checked them.
static KvObject *allocParamSpecLike(KvTypeObject *type, KvObject *name, KvObject *bound, KvObject *def,
                                    bool covariant, bool contravariant, bool infer_variance,
                                    KvObject *module) noexcept {
    kv::Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *p = kv::as<kv::ParamSpecObj>(self.get());
    p->name = Kv_NewRef(name);
    p->bound = Kv_XNewRef(bound);
    p->default_value = Kv_XNewRef(def);
    p->covariant = covariant;
    p->contravariant = contravariant;
    p->infer_variance = infer_variance;
    if (!KvObject_GC_IsTracked(self.get())) KvObject_GC_Track(self.get());
    if (module && kv::setModule(self.get(), module) < 0) return nullptr;
    return self.release();
}

KvObject *_KvParamSpec_Alloc(KvObject *name, KvObject *bound, KvObject *def, bool covariant, bool contravariant,
                             bool infer_variance, KvObject *module) noexcept {
    return allocParamSpecLike(kv::typingType(kv::kParamSpec), name, bound, def, covariant, contravariant,
                              infer_variance, module);
}

KvObject *_KvTypeVarTuple_Alloc(KvObject *name, KvObject *bound, KvObject *def, bool covariant, bool contravariant,
                                bool infer_variance, KvObject *module) noexcept {
    return allocParamSpecLike(kv::typingType(kv::kTypeVarTuple), name, bound, def, covariant, contravariant,
                              infer_variance, module);
}

// type must be one of the two attribute types, as the result is written through ParamSpecAttrObj.
KvObject *_KvParamSpecAttr_New(KvTypeObject *type, KvObject *origin) noexcept {
    KvObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    kv::as<kv::ParamSpecAttrObj>(self)->origin = Kv_NewRef(origin);
    if (!KvObject_GC_IsTracked(self)) KvObject_GC_Track(self);
    return self;
}

// The value must not be null; evaluatorOf tests for that before calling.
KvObject *_KvConstEvaluator_New(KvObject *value) noexcept {
    KvTypeObject *type = kv::typingType(kv::kConstEvaluator);
    KvObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    kv::as<kv::ConstEvaluatorObj>(self)->value = Kv_NewRef(value);
    if (!KvObject_GC_IsTracked(self)) KvObject_GC_Track(self);
    return self;
}

// Looks Unpack up in typing on each call and subscripts it, giving Unpack[obj].
KvObject *_KvTyping_Unpack(KvObject *obj) noexcept {
    kv::Ref module(KvImport_ImportModule("typing"));
    if (!module) return nullptr;
    kv::Ref unpack(KvObject_GetAttrString(module.get(), "Unpack"));
    if (!unpack) return nullptr;
    return KvObject_GetItem(unpack.get(), obj);
}

// params must be a tuple, since its items are read without a check. The result is a new reference,
// to the same tuple when nothing needs replacing.
KvObject *_KvTyping_UnpackTypeVarTuples(KvObject *params) noexcept {
    Kv_ssize_t n = KvTuple_GET_SIZE(params);
    bool any = false;
    for (Kv_ssize_t i = 0; i < n && !any; ++i) any = kv::isExactly(KvTuple_GET_ITEM(params, i), kv::kTypeVarTuple);
    if (!any) return Kv_NewRef(params);
    kv::Ref out(KvTuple_New(n));
    if (!out) return nullptr;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvObject *p = KvTuple_GET_ITEM(params, i);
        KvObject *item = kv::isExactly(p, kv::kTypeVarTuple) ? _KvTyping_Unpack(p) : Kv_NewRef(p);
        // Leaving early releases the partly filled tuple through out; slots not yet set are still
        // null.
        if (!item) return nullptr;
        // Transfers ownership of item to the tuple, so it is not released here.
        KvTuple_SET_ITEM(out.get(), i, item);
    }
    return out.release();
}

// Keeps the operands in written order, so None | T and T | None are both built correctly.
KvObject *_KvTypeParam_Or(KvObject *left, KvObject *right) noexcept {
    kv::Ref pair(KvTuple_Pack(2, left, right));
    return pair ? _KvUnion_FromTuple(pair.get()) : nullptr;
}

// Yields exactly one element, Unpack[self], so unpacking with a star inside a subscript
// contributes that single item.
KvObject *_KvTypeParam_IterUnpacked(KvObject *self) noexcept {
    kv::Ref unpacked(_KvTyping_Unpack(self));
    if (!unpacked) return nullptr;
    kv::Ref one(KvTuple_Pack(1, unpacked.get()));
    return one ? KvObject_GetIter(one.get()) : nullptr;
}

// Either evaluator may be null. The object is already tracked here, which is fine because the
// unset fields are null.
KvObject *_KvTypeVar_CreateLazy(KvObject *name, KvObject *evaluate_bound, KvObject *evaluate_constraints) noexcept {
    KvObject *self = kv::newLazyParam(kv::kTypeVar, name);
    if (!self) return nullptr;
    auto *t = kv::as<kv::TypeVarObj>(self);
    t->evaluate_bound = Kv_XNewRef(evaluate_bound);
    t->evaluate_constraints = Kv_XNewRef(evaluate_constraints);
    return self;
}

KvObject *_KvParamSpec_CreateLazy(KvObject *name) noexcept { return kv::newLazyParam(kv::kParamSpec, name); }

KvObject *_KvTypeVarTuple_CreateLazy(KvObject *name) noexcept { return kv::newLazyParam(kv::kTypeVarTuple, name); }

KvObject *_KvTypeParam_SetDefault(KvObject *param, KvObject *evaluator) noexcept {
    if (!kv::isTypeParam(param)) {
        KvErr_Format(KvExc_TypeError, "Expected a type param, got %R", param);
        return nullptr;
    }
    // Replaces an earlier evaluator but leaves the cached default alone, and lazyValue looks at
    // the cache first. The evaluator therefore has to be attached before the default has been
    // read.
    Kv_XSETREF(kv::view(param).evaluate_default, Kv_NewRef(evaluator));
    // A new reference to the same parameter, not a copy.
    return Kv_NewRef(param);
}

// Checks the type before view() is applied, and may run the evaluator. The thread state is
// ignored, so _KvTypeAlias_NewCore can pass null.
KvObject *_KvTypeParam_GetDefault(KvThreadState *, KvObject *param) noexcept {
    if (!kv::isTypeParam(param)) {
        KvErr_Format(KvExc_TypeError, "Expected a type param, got %R", param);
        return nullptr;
    }
    return kv::paramGetDefault(param, nullptr);
}

KvObject *_KvTyping_CallWithClass(const char *name, KvObject *cls, KvObject *args, KvObject *kwargs) noexcept {
    using kv::Ref;
    Ref module(KvImport_ImportModule("typing"));
    if (!module) return nullptr;
    Ref fn(KvObject_GetAttrString(module.get(), name));
    if (!fn) return nullptr;
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    // Builds (cls, *args): two arguments give a tuple of three, with item i moved to position i +
    // 1. New references are taken because SET_ITEM consumes them.
    Ref all(KvTuple_New(n + 1));
    if (!all) return nullptr;
    KvTuple_SET_ITEM(all.get(), 0, Kv_NewRef(cls));
    for (Kv_ssize_t i = 0; i < n; ++i) KvTuple_SET_ITEM(all.get(), i + 1, Kv_NewRef(KvTuple_GET_ITEM(args, i)));
    return KvObject_Call(fn.get(), all.get(), kwargs);
}

KvObject *_KvTyping_SubscriptGeneric(KvObject *params) noexcept {
    KvObject *generic = _KvInterpreterState_GET()->typing_types[kv::kGeneric];
    // The slot is read directly and tested, so a missing type gives an exception here instead of a
    // null argument.
    if (!generic) {
        KvErr_SetString(KvExc_SystemError, "Cannot find Generic type");
        return nullptr;
    }
    // Unpack must be applied first, so that a class declared with [T, *Ts] gets the base
    // Generic[T, Unpack[Ts]].
    kv::Ref unpacked(_KvTyping_UnpackTypeVarTuples(params));
    if (!unpacked) return nullptr;
    KvObject *args[] = {generic, unpacked.get()};
    return _KvTyping_CallByName("_GenericAlias", args, 2);
}

KvObject *_KvTypeAlias_NewCore(KvObject *name, KvObject *value, KvObject *type_params, KvObject *qualname) noexcept {
    if (type_params && !KvTuple_Check(type_params)) {
        KvErr_SetString(KvExc_TypeError, "type_params must be a tuple");
        return nullptr;
    }
    // Normalised to null because a null type_params field is how the rest of the code recognises a
    // non-generic alias.
    if (type_params && KvTuple_GET_SIZE(type_params) == 0) type_params = nullptr;
    bool seenDefault = false;
    for (Kv_ssize_t i = 0; type_params && i < KvTuple_GET_SIZE(type_params); ++i) {
        KvObject *p = KvTuple_GET_ITEM(type_params, i);
        // Also validates the item: something that is not a type parameter raises here. Reading a
        // lazy default runs its evaluator at this point.
        kv::Ref def(_KvTypeParam_GetDefault(nullptr, p));
        if (!def) return nullptr;
        if (def.get() != kv::noDefault()) {
            seenDefault = true;
        } else if (seenDefault) {
            KvErr_Format(KvExc_TypeError, "non-default type parameter '%R' follows default type parameter", p);
            return nullptr;
        }
    }
    if (!qualname || qualname == Kv_None) {
        qualname = name;
    } else if (!KvUnicode_Check(qualname)) {
        KvErr_SetString(KvExc_TypeError, "qualname must be a string");
        return nullptr;
    }
    KvObject *module = _KvTyping_CallerModule();
    auto *a = KvObject_GC_New(kv::TypeAliasObj, &_KvTypeAlias_Type);
    if (!a) return nullptr;
    // Every field is assigned, the empty ones explicitly, because KvObject_GC_New does not zero
    // the record. Tracking comes last, so the collector never visits unset pointers.
    a->name = Kv_NewRef(name);
    a->qualname = Kv_NewRef(qualname);
    a->type_params = Kv_XNewRef(type_params);
    a->compute_value = nullptr;
    a->value = Kv_NewRef(value);
    a->module = Kv_NewRef(module);
    KvObject_GC_Track(a);
    return reinterpret_cast<KvObject *>(a);
}

// args holds name, parameters and compute function, in that order, and is read without a size
// check. Parameters are not checked for default order as in _KvTypeAlias_NewCore.
KvObject *_KvTypeAlias_FromIntrinsic(KvObject *args) noexcept {
    KvObject *params = KvTuple_GET_ITEM(args, 1);
    KvObject *compute = KvTuple_GET_ITEM(args, 2);
    if (params == Kv_None || (KvTuple_Check(params) && KvTuple_GET_SIZE(params) == 0)) params = nullptr;
    // The qualified name comes from the compute function's code object. Either lookup failing
    // leaves the Ref empty with the exception set, and the single test below covers both.
    kv::Ref qualname(KvObject_GetAttrString(compute, "__code__"));
    if (qualname) qualname.reset(KvObject_GetAttrString(qualname.get(), "co_qualname"));
    if (!qualname) return nullptr;
    auto *a = KvObject_GC_New(kv::TypeAliasObj, &_KvTypeAlias_Type);
    if (!a) return nullptr;
    a->name = Kv_NewRef(KvTuple_GET_ITEM(args, 0));
    // Ownership moves into the record, so no extra reference is taken.
    a->qualname = qualname.release();
    a->type_params = Kv_XNewRef(params);
    a->compute_value = Kv_NewRef(compute);
    a->value = nullptr;
    // Left null so that typeAliasGetModule finds the module through the compute function.
    a->module = nullptr;
    KvObject_GC_Track(a);
    return reinterpret_cast<KvObject *>(a);
}

// Each slot takes over the reference from KvType_FromSpec. It expects empty slots, because it
// stores over them. After a failure the types made so far stay in place for
// _KvTyping_ClearInterpTypes to release.
int _KvTyping_InitTypes(KvInterpreterState *interp) noexcept {
    for (size_t i = 0; i < std::size(kv::typingSpecs); ++i) {
        KvObject *type = KvType_FromSpec(&kv::typingSpecs[i]);
        if (!type) return -1;
        interp->typing_types[i] = type;
    }
    return 0;
}

void _KvTyping_ClearInterpTypes(KvInterpreterState *interp) noexcept {
    for (KvObject *&slot : interp->typing_types) {
        KvObject *type = slot;
        // Emptied before the release, so that code run by the type's destruction finds null and
        // not a dying type. Empty slots are accepted, which also makes a repeated call harmless.
        slot = nullptr;
        Kv_XDECREF(type);
    }
}

}  // extern "C"
