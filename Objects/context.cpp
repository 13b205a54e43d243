// Objects/context.cpp: contexts (immutable variable bindings per thread or task),
// context variables with their per-variable read cache, tokens that undo a set, and the
// watchers told about context switches.
// The read cache of a variable is valid only while the reading thread's state id and
// context version equal the cached ones; every switch bumps the version and every
// binding made here refreshes or clears the bound variable's cache.

#include "internal/typing.h"
#include "internal/context.h"

#include "Kavrel.h"
#include "internal/dict.h"
#include "internal/freelist.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "structmember.h"

namespace kv {
namespace {

// Equals the number of bits in the uint8_t mask of active watchers; raising it needs a wider mask
// as well.
constexpr int kMaxWatchers = 8;

KvContextObject *asCtx(KvObject *o) { return reinterpret_cast<KvContextObject *>(o); }
KvContextVarObject *asVar(KvObject *o) { return reinterpret_cast<KvContextVarObject *>(o); }
KvContextTokenObject *asToken(KvObject *o) { return reinterpret_cast<KvContextTokenObject *>(o); }
KvObject *obj(void *p) { return reinterpret_cast<KvObject *>(p); }

// ---- contexts ----

constexpr int64_t kContextFreeListMax = 255;

KvFreeList *contextFreeList() { return &_KvInterpreterState_GET()->freelists.contexts; }

// Takes over the caller's reference to `vars` in every outcome: the new context keeps it, or it is
// dropped here when allocation fails. Callers must not release it again.
KvContextObject *newContext(KvHamtObject *vars /* stolen */) {
    // Released contexts are recycled: creating and dropping contexts is frequent in
    // event loops (one copy per scheduled callback).
    auto *ctx = static_cast<KvContextObject *>(freeListPop(contextFreeList()));
    if (ctx != nullptr) {
        // A recycled object comes back without a live reference count, so it gets a fresh one. Its
        // fields are all written below, just as for a newly allocated object.
        _Kv_NewReference(obj(ctx));
    } else {
        ctx = reinterpret_cast<KvContextObject *>(_KvObject_GC_New(&KvContext_Type));
        if (ctx == nullptr) {
            Kv_DECREF(obj(vars));
            return nullptr;
        }
    }
    ctx->ctx_prev = nullptr;
    ctx->ctx_vars = vars;
    ctx->ctx_weakreflist = nullptr;
    ctx->ctx_entered = 0;
    // Tracking comes last because a collection may call ctxTraverse from then on, and that reads
    // the fields set above.
    KvObject_GC_Track(ctx);
    return ctx;
}

KvContextObject *newEmptyContext() { return newContext(_KvHamt_New()); }

/// The thread's current context (borrowed), created and installed when absent.
KvContextObject *currentContext(KvThreadState *ts) {
    if (ts->context == nullptr) {
        KvContextObject *ctx = newEmptyContext();
        if (ctx == nullptr) return nullptr;
        // The new reference is handed to the thread state. Installing a first context is not
        // announced: the version stays the same and no watcher is called.
        ts->context = obj(ctx);
    }
    return asCtx(ts->context);
}

// Callers must have put the new context into `ts->context` before calling, since that is what the
// watchers receive; None stands for a thread left without a context.
void announceSwitch(KvThreadState *ts) {
    // Bumped ahead of the callbacks, so a watcher that reads a variable does not get a value
    // cached under the previous context.
    ts->context_ver++;
    // Each interpreter has its own eight watchers, changed and called only under its lock.
    KvInterpreterState *interp = ts->interp;
    // The mask is read once. A watcher added by a callback is therefore not called for this
    // switch, and one that gets cleared meanwhile is caught by the null test below.
    uint8_t active = interp->active_context_watchers;
    if (active == 0) return;
    KvObject *now = ts->context ? ts->context : Kv_None;
    for (int i = 0; i < kMaxWatchers; i++) {
        if (!(active & (1u << i))) continue;
        auto callback = reinterpret_cast<KvContext_WatchCallback>(interp->context_watchers[i]);
        if (callback == nullptr) continue;
        // A failing watcher is reported and the loop goes on: it can neither undo the switch nor
        // silence the watchers after it.
        if (callback(Kv_CONTEXT_SWITCHED, now) < 0)
            KvErr_FormatUnraisable("Exception ignored in %s watcher callback for %R", "Kv_CONTEXT_SWITCHED", now);
    }
}

// `ctx_prev` is an owned reference, moved here from the thread state on entry, so the collector
// has to see it along with the map.
int ctxTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    Kv_VISIT(obj(asCtx(self)->ctx_prev));
    Kv_VISIT(obj(asCtx(self)->ctx_vars));
    return 0;
}
int ctxClear(KvObject *self) {
    // Both fields are emptied before either reference is dropped, because dropping one can run
    // other code that must not find a half-released context.
    KvContextObject *c = asCtx(self);
    KvObject *prev = obj(c->ctx_prev), *vars = obj(c->ctx_vars);
    c->ctx_prev = nullptr;
    c->ctx_vars = nullptr;
    Kv_XDECREF(prev);
    Kv_XDECREF(vars);
    return 0;
}
void ctxDealloc(KvObject *self) {
    // Untracking comes first so the collector cannot visit a context that is being taken apart.
    // Weak references and contents go next, so an object put on the free list holds nothing; if
    // the list does not accept it, the memory is freed.
    KvObject_GC_UnTrack(self);
    if (asCtx(self)->ctx_weakreflist != nullptr) KvObject_ClearWeakRefs(self);
    ctxClear(self);
    if (!freeListPush(contextFreeList(), self, kContextFreeListMax)) KvObject_GC_Del(self);
}

KvObject *ctxNew(KvTypeObject *, KvObject *args, KvObject *kwargs) {
    if ((args && KvTuple_GET_SIZE(args) > 0) || (kwargs && KvDict_Size(kwargs) > 0)) {
        KvErr_SetString(KvExc_TypeError, "Context() does not accept any arguments");
        return nullptr;
    }
    return obj(newEmptyContext());
}

/// The variable key check of the mapping-like slots; false with TypeError set.
bool checkVarKey(KvObject *key) {
    if (KvContextVar_CheckExact(key)) return true;
    KvErr_Format(KvExc_TypeError, "a ContextVar key was expected, got %R", key);
    return false;
}

KvObject *ctxSubscript(KvObject *self, KvObject *key) {
    if (!checkVarKey(key)) return nullptr;
    KvObject *val = nullptr;
    int r = _KvHamt_Find(asCtx(self)->ctx_vars, key, &val);
    if (r == KV_HAMT_ERROR) return nullptr;
    if (r == KV_HAMT_NOT_FOUND) {
        _KvErr_SetKeyError(key);
        return nullptr;
    }
    // The lookup lends its result, so the caller is given a reference of its own.
    return Kv_NewRef(val);
}

int ctxContains(KvObject *self, KvObject *key) {
    if (!checkVarKey(key)) return -1;
    KvObject *val = nullptr;
    int r = _KvHamt_Find(asCtx(self)->ctx_vars, key, &val);
    return r == KV_HAMT_ERROR ? -1 : r == KV_HAMT_FOUND;
}

Kv_ssize_t ctxLength(KvObject *self) { return _KvHamt_Len(asCtx(self)->ctx_vars); }
KvObject *ctxIter(KvObject *self) { return _KvHamt_NewIterKeys(asCtx(self)->ctx_vars); }

KvObject *ctxRichCompare(KvObject *a, KvObject *b, int op) {
    if (!KvContext_CheckExact(a) || !KvContext_CheckExact(b) || (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL))
        Kv_RETURN_NOTIMPLEMENTED;
    // Contexts are equal when their maps are equal, no matter which is entered or where it came
    // from.
    int eq = _KvHamt_Eq(asCtx(a)->ctx_vars, asCtx(b)->ctx_vars);
    if (eq < 0) return nullptr;
    // Equal maps give True for == and False for !=: the answer is true exactly when "maps are
    // equal" and "equality was asked" agree.
    return Kv_NewRef((eq == 1) == (op == KvCmp_EQUAL) ? Kv_True : Kv_False);
}

KvObject *ctxGet(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    if (!_KvArg_CheckPositional("get", nargs, 1, 2)) return nullptr;
    if (!checkVarKey(args[0])) return nullptr;
    KvObject *val = nullptr;
    int r = _KvHamt_Find(asCtx(self)->ctx_vars, args[0], &val);
    if (r == KV_HAMT_ERROR) return nullptr;
    if (r == KV_HAMT_FOUND) return Kv_NewRef(val);
    // A missing binding gives the second argument or None. The variable's own default is not
    // consulted here, unlike in KvContextVar_Get.
    return Kv_NewRef(nargs == 2 ? args[1] : Kv_None);
}

KvObject *ctxItems(KvObject *self, KvObject *) { return _KvHamt_NewIterItems(asCtx(self)->ctx_vars); }
KvObject *ctxKeys(KvObject *self, KvObject *) { return _KvHamt_NewIterKeys(asCtx(self)->ctx_vars); }
KvObject *ctxValues(KvObject *self, KvObject *) { return _KvHamt_NewIterValues(asCtx(self)->ctx_vars); }
KvObject *ctxCopy(KvObject *self, KvObject *) { return KvContext_Copy(self); }

// Runs a callable inside this context. For run(f, 1, 2), `nargs` is 3, the callable is `args[0]`,
// and the call receives the remaining 2 positional arguments with the keyword names passed
// through.
KvObject *ctxRun(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) {
    if (nargs < 1) {
        KvErr_SetString(KvExc_TypeError, "run() missing 1 required positional argument");
        return nullptr;
    }
    KvThreadState *ts = _KvThreadState_GET();
    if (_KvContext_Enter(ts, self) < 0) return nullptr;
    KvObject *result = KvObject_Vectorcall(args[0], args + 1, static_cast<size_t>(nargs - 1), kwnames);
    // The exit happens whether or not the call succeeded, so an exception raised by the callable
    // leaves with the previous context restored. If the exit itself fails, for instance because
    // the callable entered another context without leaving it, the result is dropped and that
    // error is reported.
    if (_KvContext_Exit(ts, self) < 0) {
        Kv_XDECREF(result);
        return nullptr;
    }
    return result;
}

KvMethodEntry ctxMethods[] = {
    {"get", KV_CFUNC(ctxGet), METH_VECTOR, nullptr},
    {"items", KV_CFUNC(ctxItems), METH_ZEROARGS, nullptr},
    {"keys", KV_CFUNC(ctxKeys), METH_ZEROARGS, nullptr},
    {"values", KV_CFUNC(ctxValues), METH_ZEROARGS, nullptr},
    {"copy", KV_CFUNC(ctxCopy), METH_ZEROARGS, nullptr},
    {"run", KV_CFUNC(ctxRun), METH_VECTOR | METH_KWARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSequenceSuite ctxAsSequence = {.sq_contains = ctxContains};
// There is no slot for item assignment: bindings change only through a variable's set and reset,
// which also look after the read cache.
KvMappingSuite ctxAsMapping = {.mp_length = ctxLength, .mp_subscript = ctxSubscript};

// ---- variables ----

Kv_hash_t varHash(KvObject *name, KvObject *var) {
    Kv_hash_t nameHash = KvObject_Hash(name);
    if (nameHash == -1) return -1;
    uintptr_t p = reinterpret_cast<uintptr_t>(var);
    // Rotates the address right by 4 bits, moving the low bits, which alignment tends to leave
    // zero, to the top. With 64-bit pointers 0x1000 becomes 0x100.
    Kv_hash_t pointerHash = static_cast<Kv_hash_t>((p >> 4) | (p << (8 * sizeof(p) - 4)));
    if (pointerHash == -1) pointerHash = -2;
    Kv_hash_t h = nameHash ^ pointerHash;
    // -1 is the error signal of a hash function, so a real result of -1 is turned into -2. It can
    // arise here even from valid inputs: 5 ^ -6 is -1.
    return h == -1 ? -2 : h;
}

KvObject *newVar(KvObject *name, KvObject *def) {
    if (!KvUnicode_Check(name)) {
        KvErr_SetString(KvExc_TypeError, "context variable name must be a str");
        return nullptr;
    }
    auto *v = reinterpret_cast<KvContextVarObject *>(_KvObject_GC_New(&KvContextVar_Type));
    if (v == nullptr) return nullptr;
    v->var_name = Kv_NewRef(name);
    v->var_default = Kv_XNewRef(def);
    // A borrowed pointer: the cache never owns its value and relies on the context's map to keep
    // it alive.
    v->var_cached = nullptr;
    v->var_cached_tsid = 0;
    v->var_cached_tsver = 0;
    // Computed once and stored, because it mixes in the object's own address and later lookups
    // should not have to hash the name again.
    v->var_hash = varHash(name, obj(v));
    // Dropping the object runs varDealloc, which reads the name and default, so those fields have
    // to be filled in before this point.
    if (v->var_hash == -1) {
        Kv_DECREF(obj(v));
        return nullptr;
    }
    // A plain str name holds nothing, but an instance of a str subclass has a dict and can lead
    // back to the variable, as can any collected default.
    if (KvObject_IS_GC(name) || (def != nullptr && KvObject_IS_GC(def))) KvObject_GC_Track(v);
    return obj(v);
}

// `var_cached` is left out on purpose: it is not an owned reference, and reporting it would make
// the collector count one that does not exist.
int varTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    Kv_VISIT(asVar(self)->var_name);
    Kv_VISIT(asVar(self)->var_default);
    return 0;
}
int varClear(KvObject *self) {
    // Only forgotten, not released, since the variable holds no reference to it.
    asVar(self)->var_cached = nullptr;
    Kv_CLEAR(asVar(self)->var_name);
    Kv_CLEAR(asVar(self)->var_default);
    return 0;
}
void varDealloc(KvObject *self) {
    KvObject_GC_UnTrack(self);
    varClear(self);
    KvObject_GC_Del(self);
}
Kv_hash_t varHashSlot(KvObject *self) { return asVar(self)->var_hash; }

KvObject *varRepr(KvObject *self) {
    KvContextVarObject *v = asVar(self);
    if (v->var_default != nullptr)
        return KvUnicode_FromFormat("<ContextVar name=%R default=%R at %p>", v->var_name, v->var_default, self);
    return KvUnicode_FromFormat("<ContextVar name=%R at %p>", v->var_name, self);
}

KvObject *varNew(KvTypeObject *, KvObject *args, KvObject *kwargs) {
    // The empty first name makes the variable's name positional only, and the '$' in the format
    // makes `default` keyword only.
    static const char *const kwlist[] = {"", "default", nullptr};
    KvObject *name = nullptr, *def = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$O:ContextVar", kwlist, &name, &def)) return nullptr;
    return newVar(name, def);
}

/// Drops every cached read of the variable.
void clearCache(KvContextVarObject *v) { v->var_cached = nullptr; }

/// Binds the variable in the current context (created when absent). 0 or -1.
int bindVar(KvContextVarObject *v, KvObject *val) {
    // Cleared before any step that can fail, so after an error the next read goes to the map.
    clearCache(v);
    KvThreadState *ts = _KvThreadState_GET();
    KvContextObject *ctx = currentContext(ts);
    if (ctx == nullptr) return -1;
    // The result is a new map and the old one stays as it was, which is why contexts that share it
    // after a copy do not see this binding.
    KvHamtObject *vars = _KvHamt_Assoc(ctx->ctx_vars, obj(v), val);
    if (vars == nullptr) return -1;
    // Cache and map are both updated before the old map is released. Releasing it can destroy
    // values and run code that sets this variable again; filling the cache afterwards would then
    // overwrite the newer entry.
    v->var_cached = val;
    v->var_cached_tsid = ts->id;
    v->var_cached_tsver = ts->context_ver;
    KvHamtObject *old = ctx->ctx_vars;
    ctx->ctx_vars = vars;
    Kv_DECREF(obj(old));
    return 0;
}

/// Removes the variable from the current context. 0; -1 with LookupError when it was
/// not bound, or with the error of the removal.
int unbindVar(KvContextVarObject *v) {
    // Without this, a read in the same thread and version would go on returning the value that is
    // being removed.
    clearCache(v);
    KvContextObject *ctx = currentContext(_KvThreadState_GET());
    if (ctx == nullptr) return -1;
    KvHamtObject *vars = _KvHamt_Without(ctx->ctx_vars, obj(v));
    if (vars == nullptr) return -1;
    // Getting the same map back means there was nothing to remove. The call still returned a
    // reference, which has to be dropped before reporting.
    if (vars == ctx->ctx_vars) {
        Kv_DECREF(obj(vars));
        KvErr_SetObject(KvExc_LookupError, obj(v));
        return -1;
    }
    KvHamtObject *old = ctx->ctx_vars;
    ctx->ctx_vars = vars;
    Kv_DECREF(obj(old));
    return 0;
}

KvObject *varGet(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    if (!_KvArg_CheckPositional("get", nargs, 0, 1)) return nullptr;
    KvObject *val = nullptr;
    if (KvContextVar_Get(self, nargs == 1 ? args[0] : nullptr, &val) < 0) return nullptr;
    // KvContextVar_Get treats "no value and no default" as success with a null result; for Python
    // callers it becomes a LookupError here.
    if (val == nullptr) KvErr_SetObject(KvExc_LookupError, self);
    return val;
}

KvObject *varSet(KvObject *self, KvObject *val) { return KvContextVar_Set(self, val); }

KvObject *varReset(KvObject *self, KvObject *token) {
    // Checked ahead of KvContextVar_Reset so that the message can show the offending object.
    if (!KvContextToken_CheckExact(token)) {
        KvErr_Format(KvExc_TypeError, "expected an instance of Token, got %R", token);
        return nullptr;
    }
    if (KvContextVar_Reset(self, token) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

KvMethodEntry varMethods[] = {
    {"get", KV_CFUNC(varGet), METH_VECTOR, nullptr},
    {"set", KV_CFUNC(varSet), METH_ONEARG, nullptr},
    {"reset", KV_CFUNC(varReset), METH_ONEARG, nullptr},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry varMembers[] = {
    {"name", Kv_T_OBJREF_OR_NONE, offsetof(KvContextVarObject, var_name), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- tokens ----

KvObject *newToken(KvContextObject *ctx, KvContextVarObject *var, KvObject *oldval) {
    auto *t = reinterpret_cast<KvContextTokenObject *>(_KvObject_GC_New(&KvContextToken_Type));
    if (t == nullptr) return nullptr;
    t->tok_ctx = reinterpret_cast<KvContextObject *>(Kv_NewRef(obj(ctx)));
    t->tok_var = reinterpret_cast<KvContextVarObject *>(Kv_NewRef(obj(var)));
    t->tok_oldval = Kv_XNewRef(oldval);
    t->tok_used = 0;
    KvObject_GC_Track(t);
    return obj(t);
}

int tokenTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    Kv_VISIT(obj(asToken(self)->tok_ctx));
    Kv_VISIT(obj(asToken(self)->tok_var));
    Kv_VISIT(asToken(self)->tok_oldval);
    return 0;
}
int tokenClear(KvObject *self) {
    KvContextTokenObject *t = asToken(self);
    // The references are moved into locals first, so code run by the releases finds an empty token
    // instead of dangling fields.
    KvObject *c = obj(t->tok_ctx), *v = obj(t->tok_var), *o = t->tok_oldval;
    t->tok_ctx = nullptr;
    t->tok_var = nullptr;
    t->tok_oldval = nullptr;
    Kv_XDECREF(c);
    Kv_XDECREF(v);
    Kv_XDECREF(o);
    return 0;
}
void tokenDealloc(KvObject *self) {
    KvObject_GC_UnTrack(self);
    tokenClear(self);
    KvObject_GC_Del(self);
}

// Refuses creation from Python, because a token is meaningful only with the context and old value
// recorded by KvContextVar_Set.
KvObject *tokenNew(KvTypeObject *, KvObject *, KvObject *) {
    KvErr_SetString(KvExc_RuntimeError, "Tokens can only be created by ContextVars");
    return nullptr;
}

KvObject *tokenRepr(KvObject *self) {
    KvContextTokenObject *t = asToken(self);
    return KvUnicode_FromFormat("<Token%s var=%R at %p>", t->tok_used ? " used" : "", obj(t->tok_var), self);
}

KvObject *tokenGetVar(KvObject *self, void *) { return Kv_NewRef(obj(asToken(self)->tok_var)); }
KvObject *tokenGetOldValue(KvObject *self, void *) {
    KvObject *o = asToken(self)->tok_oldval;
    // The marker object stands for "was not bound", which keeps that case distinct from an old
    // value of None.
    return Kv_NewRef(o ? o : &_KvContextTokenMissing);
}
KvObject *tokenEnter(KvObject *self, KvObject *) { return Kv_NewRef(self); }
// Leaving a with block undoes the set, whether or not the block raised; the three arguments are
// only counted. Returning None lets an exception from the block continue. If the token was already
// used inside the block, the reset fails and so does the exit.
KvObject *tokenExit(KvObject *self, KvObject *const *, Kv_ssize_t nargs) {
    if (!_KvArg_CheckPositional("__exit__", nargs, 3, 3)) return nullptr;
    if (KvContextVar_Reset(obj(asToken(self)->tok_var), self) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

KvGetSetEntry tokenGetSet[] = {
    {"var", tokenGetVar, nullptr, nullptr, nullptr},
    {"old_value", tokenGetOldValue, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry tokenMethods[] = {
    {"__enter__", KV_CFUNC(tokenEnter), METH_ZEROARGS, nullptr},
    {"__exit__", KV_CFUNC(tokenExit), METH_VECTOR, nullptr},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Token.MISSING ----

KvObject *missingRepr(KvObject *) { return KvUnicode_FromString("<Token.MISSING>"); }
// Does nothing because the marker is a static object whose memory must not be given to an
// allocator.
void missingDealloc(KvObject *) {}

}  // namespace
}  // namespace kv

using namespace kv;

KvTypeObject _KvContextTokenMissing_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "Token.MISSING",
    .tp_basicsize = sizeof(KvObject),
    .tp_dealloc = kv::missingDealloc,
    .tp_repr = kv::missingRepr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
};

KvObject _KvContextTokenMissing = KvObject_HEAD_INIT(&_KvContextTokenMissing_Type);

// Equality compares bindings, and those can change, so hashing is refused. Of the types defined
// here this is the one that supports weak references, through the list cleared in ctxDealloc.
KvTypeObject KvContext_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "_contextvars.Context",
    .tp_basicsize = sizeof(KvContextObject),
    .tp_dealloc = kv::ctxDealloc,
    .tp_as_seq = &kv::ctxAsSequence,
    .tp_as_map = &kv::ctxAsMapping,
    .tp_hash = KvObject_HashNotImplemented,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::ctxTraverse,
    .tp_clear = kv::ctxClear,
    .tp_richcompare = kv::ctxRichCompare,
    .tp_weaklistoffset = offsetof(KvContextObject, ctx_weakreflist),
    .tp_iter = kv::ctxIter,
    .tp_methods = kv::ctxMethods,
    .tp_new = kv::ctxNew,
    .tp_free = KvObject_GC_Del,
};

// No comparison slot is set, so variables compare by identity: two variables of the same name are
// different keys in a context.
KvTypeObject KvContextVar_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "_contextvars.ContextVar",
    .tp_basicsize = sizeof(KvContextVarObject),
    .tp_dealloc = kv::varDealloc,
    .tp_repr = kv::varRepr,
    .tp_hash = kv::varHashSlot,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::varTraverse,
    .tp_clear = kv::varClear,
    .tp_methods = kv::varMethods,
    .tp_members = kv::varMembers,
    .tp_new = kv::varNew,
    .tp_free = KvObject_GC_Del,
};

KvTypeObject KvContextToken_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "_contextvars.Token",
    .tp_basicsize = sizeof(KvContextTokenObject),
    .tp_dealloc = kv::tokenDealloc,
    .tp_repr = kv::tokenRepr,
    .tp_hash = KvObject_HashNotImplemented,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::tokenTraverse,
    .tp_clear = kv::tokenClear,
    .tp_methods = kv::tokenMethods,
    .tp_getset = kv::tokenGetSet,
    .tp_new = kv::tokenNew,
    .tp_free = KvObject_GC_Del,
};

// The ready flags are tested so that a repeated call does not prepare the same type twice. Both
// types have to be ready before the marker is stored as an attribute of the token type.
int _KvContext_InitTypes(void) noexcept {
    if (!(KvContextToken_Type.tp_flags & Kv_TPFLAGS_READY) && KvType_Ready(&KvContextToken_Type) < 0) return -1;
    if (!(_KvContextTokenMissing_Type.tp_flags & Kv_TPFLAGS_READY) && KvType_Ready(&_KvContextTokenMissing_Type) < 0)
        return -1;
    KvObject *dict = _KvType_GetDict(&KvContextToken_Type);
    if (dict == nullptr) return 0;
    if (KvDict_SetItemString(dict, "MISSING", &_KvContextTokenMissing) < 0) return -1;
    // The attribute was written straight into the type's dictionary, so the type must be told
    // about the change.
    KvType_Modified(&KvContextToken_Type);
    return 0;
}

KvObject *KvContext_New(void) noexcept { return obj(newEmptyContext()); }

KvObject *KvContext_Copy(KvObject *ctx) noexcept {
    if (!KvContext_CheckExact(ctx)) {
        KvErr_SetString(KvExc_TypeError, "an instance of Context was expected");
        return nullptr;
    }
    // The copy shares the map instead of duplicating it, so its cost does not grow with the number
    // of bindings. It starts unentered and without a predecessor, which means a copy of the
    // running context can itself be entered.
    return obj(newContext(reinterpret_cast<KvHamtObject *>(Kv_NewRef(obj(asCtx(ctx)->ctx_vars)))));
}

KvObject *KvContext_CopyCurrent(void) noexcept {
    // A thread without a context gets an empty one here, so the copy always has something to start
    // from.
    KvContextObject *cur = currentContext(_KvThreadState_GET());
    if (cur == nullptr) return nullptr;
    return KvContext_Copy(obj(cur));
}

int _KvContext_Enter(KvThreadState *ts, KvObject *octx) noexcept {
    if (!KvContext_CheckExact(octx)) {
        KvErr_SetString(KvExc_TypeError, "an instance of Context was expected");
        return -1;
    }
    KvContextObject *ctx = asCtx(octx);
    // A context has room for one predecessor only. Entering it twice, in this thread or another,
    // would overwrite `ctx_prev` and lose the way back.
    if (ctx->ctx_entered) {
        KvErr_Format(KvExc_RuntimeError, "cannot enter context: %R is already entered", octx);
        return -1;
    }
    ctx->ctx_entered = 1;
    // Entered contexts form a chain: with A current, entering B stores A in B and makes B current.
    // The predecessor is null when the thread had no context, and exiting then restores that
    // state.
    ctx->ctx_prev = asCtx(ts->context);  // the thread's reference moves here
    ts->context = Kv_NewRef(octx);
    announceSwitch(ts);
    return 0;
}

int _KvContext_Exit(KvThreadState *ts, KvObject *octx) noexcept {
    if (!KvContext_CheckExact(octx)) {
        KvErr_SetString(KvExc_TypeError, "an instance of Context was expected");
        return -1;
    }
    KvContextObject *ctx = asCtx(octx);
    if (!ctx->ctx_entered) {
        KvErr_Format(KvExc_RuntimeError, "cannot exit context: %R has not been entered", octx);
        return -1;
    }
    // Contexts must be left in the reverse order of entry. With B entered on top of A, exiting A
    // is refused until B has been left, since otherwise the chain would break.
    if (ts->context != octx) {
        KvErr_SetString(KvExc_RuntimeError, "cannot exit context: thread state references a different context object");
        return -1;
    }
    ts->context = obj(ctx->ctx_prev);  // the reference moves back
    ctx->ctx_prev = nullptr;
    ctx->ctx_entered = 0;
    Kv_DECREF(octx);  // the thread's reference to this context
    announceSwitch(ts);
    return 0;
}

int KvContext_Enter(KvObject *ctx) noexcept { return _KvContext_Enter(_KvThreadState_GET(), ctx); }
int KvContext_Exit(KvObject *ctx) noexcept { return _KvContext_Exit(_KvThreadState_GET(), ctx); }

// Hands out the lowest free slot as the ID, so the ID of a cleared watcher is used again by a
// later registration.
int KvContext_AddWatcher(KvContext_WatchCallback callback) noexcept {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    for (int i = 0; i < kv::kMaxWatchers; i++) {
        if (interp->active_context_watchers & (1u << i)) continue;
        interp->context_watchers[i] = reinterpret_cast<void *>(callback);
        interp->active_context_watchers |= static_cast<uint8_t>(1u << i);
        return i;
    }
    KvErr_SetString(KvExc_RuntimeError, "no more context watcher IDs available");
    return -1;
}

int KvContext_ClearWatcher(int watcher_id) noexcept {
    if (watcher_id < 0 || watcher_id >= kv::kMaxWatchers) {
        KvErr_Format(KvExc_ValueError, "Invalid context watcher ID %d", watcher_id);
        return -1;
    }
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (!(interp->active_context_watchers & (1u << watcher_id))) {
        KvErr_Format(KvExc_ValueError, "No context watcher set for ID %d", watcher_id);
        return -1;
    }
    // The pointer is nulled as well as the bit, because a notification loop already running works
    // from its own copy of the mask and recognises a removed watcher by the null.
    interp->context_watchers[watcher_id] = nullptr;
    // Keeps the other bits: for ID 2 the mask is 0xFB, which clears only bit 2.
    interp->active_context_watchers &= static_cast<uint8_t>(~(1u << watcher_id));
    return 0;
}

KvObject *KvContextVar_New(const char *name, KvObject *default_value) noexcept {
    Ref n(KvUnicode_FromString(name));
    if (!n) return nullptr;
    return newVar(n.get(), default_value);
}

// Looks in the read cache, then the current context, then takes the caller's default and last the
// variable's own. Returns 0 with a new reference, or with null when none of them has a value; -1
// is kept for real errors.
int KvContextVar_Get(KvObject *ovar, KvObject *default_value, KvObject **value) noexcept {
    if (!KvContextVar_CheckExact(ovar)) {
        KvErr_SetString(KvExc_TypeError, "an instance of ContextVar was expected");
        *value = nullptr;
        return -1;
    }
    KvContextVarObject *v = asVar(ovar);
    KvThreadState *ts = _KvThreadState_GET();
    if (ts->context != nullptr) {
        // The thread ID guards against a value cached by another thread, and the version against
        // one cached before this thread switched contexts.
        if (v->var_cached != nullptr && v->var_cached_tsid == ts->id && v->var_cached_tsver == ts->context_ver) {
            *value = Kv_NewRef(v->var_cached);
            return 0;
        }
        KvHamtObject *vars = asCtx(ts->context)->ctx_vars;
        if (_KvHamt_Len(vars) > 0) {
            KvObject *found = nullptr;
            int r = _KvHamt_Find(vars, ovar, &found);
            if (r == KV_HAMT_ERROR) {
                *value = nullptr;
                return -1;
            }
            if (r == KV_HAMT_FOUND) {
                // Only values found in the context are cached. Defaults are not, as they depend on
                // the argument of each call.
                v->var_cached = found;
                v->var_cached_tsid = ts->id;
                v->var_cached_tsver = ts->context_ver;
                *value = Kv_NewRef(found);
                return 0;
            }
        }
    }
    KvObject *fallback = default_value ? default_value : v->var_default;
    *value = Kv_XNewRef(fallback);
    return 0;
}

KvObject *KvContextVar_Set(KvObject *ovar, KvObject *value) noexcept {
    if (!KvContextVar_CheckExact(ovar)) {
        KvErr_SetString(KvExc_TypeError, "an instance of ContextVar was expected");
        return nullptr;
    }
    // A set needs a context to write to, so one is created here; a plain read leaves a thread
    // without one as it is.
    KvContextObject *ctx = currentContext(_KvThreadState_GET());
    if (ctx == nullptr) return nullptr;
    KvObject *old = nullptr;
    int r = _KvHamt_Find(ctx->ctx_vars, ovar, &old);
    if (r == KV_HAMT_ERROR) return nullptr;
    // The token is made before the binding changes. It takes its own reference to the old value
    // while the old map still holds it, and if creating it fails the variable keeps its previous
    // value.
    Ref token(newToken(ctx, asVar(ovar), r == KV_HAMT_FOUND ? old : nullptr));
    if (!token) return nullptr;
    if (bindVar(asVar(ovar), value) < 0) return nullptr;
    return token.release();
}

int KvContextVar_Reset(KvObject *ovar, KvObject *otoken) noexcept {
    if (!KvContextVar_CheckExact(ovar)) {
        KvErr_SetString(KvExc_TypeError, "an instance of ContextVar was expected");
        return -1;
    }
    if (!KvContextToken_CheckExact(otoken)) {
        KvErr_SetString(KvExc_TypeError, "an instance of Token was expected");
        return -1;
    }
    KvContextTokenObject *t = asToken(otoken);
    // A token undoes its set once; a second use could bring back a value that later sets have
    // replaced.
    if (t->tok_used) {
        KvErr_Format(KvExc_RuntimeError, "%R has already been used once", otoken);
        return -1;
    }
    if (obj(t->tok_var) != ovar) {
        KvErr_Format(KvExc_ValueError, "%R was created by a different ContextVar", otoken);
        return -1;
    }
    KvContextObject *ctx = currentContext(_KvThreadState_GET());
    if (ctx == nullptr) return -1;
    // Contexts are compared by identity, so a token made before a copy is refused inside the copy
    // even though both started with the same bindings.
    if (ctx != t->tok_ctx) {
        KvErr_Format(KvExc_ValueError, "%R was created in a different Context", otoken);
        return -1;
    }
    // Marked before the binding is changed, so the token counts as used even if the step below
    // fails.
    t->tok_used = 1;
    // An old value is bound again. Without one the variable is removed, so that reads fall back to
    // defaults as they did before the set.
    if (t->tok_oldval != nullptr) return bindVar(asVar(ovar), t->tok_oldval);
    return unbindVar(asVar(ovar));
}
