// Objects/funcobject.cpp: function objects — a code object with its globals, builtins,
// defaults and closure — plus the function watchers and the version cache the specialiser
// uses to find a function again. Every change that could invalidate a specialised call
// clears the function's version; watchers hear of a change after it is validated and
// before it is stored.

#include "funcobject.h"

#include "Kavrel.h"
#include "codeobject.h"
#include "internal/code.h"
#include "internal/eval_entry.h"
#include "internal/ref.h"
#include "internal/state.h"

#include <cstddef>
#include <utility>

using kv::Ref;

namespace {

// Versions below 2 mean there is nothing to look up: 0 is what allocate gives a new function, 1 is
// what clearVersion leaves behind. Both fail the func_version < 2 test, so clearing twice does no
// harm.
constexpr uint32_t kVersionCleared = 1;
// The version cache is indexed by the low 12 bits, so versions 4096 apart share an entry: 5 and
// 4101 both map to entry 5. Code that reads an entry has to check whose it is.
constexpr uint32_t kCacheMask = 0xFFF;
// Generator, coroutine and async-generator flags: code of another kind keeps a function
// working only by accident, hence the warning on assignment.
constexpr int32_t kGeneratorKindFlags = 0x2A0;

KvFunctionObj *asFunc(KvObject *op) { return reinterpret_cast<KvFunctionObj *>(op); }
KvObject *asObj(KvFunctionObj *f) { return reinterpret_cast<KvObject *>(f); }
KvCodeObj *codeOf(KvFunctionObj *f) { return reinterpret_cast<KvCodeObj *>(f->func_code); }

// Indexed directly by the event value in notify, so the order here must match
// KvFunction_WatchEvent, and a new event needs its name at the same position.
const char *const kEventNames[] = {
    "KvFunction_EVENT_CREATE",         "KvFunction_EVENT_DESTROY",
    "KvFunction_EVENT_MODIFY_CODE",    "KvFunction_EVENT_MODIFY_DEFAULTS",
    "KvFunction_EVENT_MODIFY_KWDEFAULTS", "KvFunction_EVENT_MODIFY_QUALNAME",
};

// Calls the watchers in slot order, one bit per slot, working from a copy of the active mask. With
// bits 0b101 it calls slots 0 and 2 and stops once the shifted mask is 0. A callback cannot veto
// the event: a negative result is reported as unraisable and the loop goes on.
void notify(KvFunction_WatchEvent event, KvFunctionObj *func, KvObject *newValue) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    uint8_t bits = interp->active_func_watchers;
    for (int i = 0; bits != 0 && i < 8; i++, bits >>= 1) {
        if (!(bits & 1)) continue;
        // The slot is read again on each pass, because the copied mask may still show a watcher
        // that has since been removed.
        auto cb = reinterpret_cast<KvFunction_WatchCallback>(interp->func_watchers[i]);
        if (cb == nullptr) continue;  // cleared by an earlier callback of this round
        if (cb(event, func, newValue) < 0) {
            KvErr_FormatUnraisable("Exception ignored in %s watcher callback for function %U at %p",
                                   kEventNames[event], func->func_qualname, func);
        }
    }
}

// Modifications are counted whether or not anyone watches: the optimiser reads the count
// to judge how often functions change, which has nothing to do with watchers.
inline void maybeNotify(KvFunction_WatchEvent event, KvFunctionObj *func, KvObject *newValue) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (interp->active_func_watchers != 0) notify(event, func, newValue);
    // Relies on the enum order: CREATE and DESTROY must stay below MODIFY_CODE, or they would be
    // counted as modifications. The count stops at 255 instead of wrapping to 0, so a
    // function-heavy program does not start to look stable again.
    if (event >= KvFunction_EVENT_MODIFY_CODE && interp->counters.function_changes < 255)
        interp->counters.function_changes++;
}

// Makes the function's current version unusable. Setters call it after maybeNotify and before the
// store, so no specialised call can match the old version once the new value is in place.
void clearVersion(KvFunctionObj *func) {
    if (func->func_version < 2) return;
    // The entry may by now belong to another function with the same low bits: if version 4101 was
    // cached after version 5, clearing 5 must leave the entry alone. That is why the function
    // pointer is compared before it is emptied.
    auto &entry = _KvInterpreterState_GET()->func_version_cache[func->func_version & kCacheMask];
    // Only the function goes: lookups by code may still find the code, whose own
    // deallocation empties the entry.
    if (entry.func == asObj(func)) entry.func = nullptr;
    func->func_version = kVersionCleared;
}

// Guards the C API entry points. A null pointer and an object of another type both raise the
// internal-call error, so callers just return their own failure value.
bool checkExact(KvObject *op) {
    if (op != nullptr && KvFunction_Check(op)) return true;
    KvErr_BadInternalCall();
    return false;
}

/// New function with every optional field empty; takes over the references passed in.
KvFunctionObj *allocate(KvObject *globals, KvObject *builtins, KvObject *name, KvObject *qualname, KvObject *code,
                        KvObject *doc, KvObject *module) {
    KvFunctionObj *op = KvObject_GC_New(KvFunctionObj, &KvFunction_Type);
    if (op == nullptr) {
        // The references were handed over by the caller, so they are dropped here on failure too,
        // and the caller must not release them again. The module may be null when the globals have
        // no __name__, hence the null-tolerant form.
        for (KvObject *o : {globals, builtins, name, qualname, code, doc, module}) Kv_XDECREF(o);
        return nullptr;
    }
    op->func_globals = globals;
    op->func_builtins = builtins;
    op->func_name = name;
    op->func_qualname = qualname;
    op->func_code = code;
    // The optional fields must be null before the object is tracked, since a traversal visits them
    // and would otherwise follow uninitialised pointers.
    op->func_defaults = nullptr;
    op->func_kwdefaults = nullptr;
    op->func_closure = nullptr;
    op->func_doc = doc;
    op->func_dict = nullptr;
    op->func_weakreflist = nullptr;
    op->func_module = module;
    op->func_annotations = nullptr;
    op->func_annotate = nullptr;
    op->func_typeparams = nullptr;
    op->vectorcall = _KvFunction_Vectorcall;
    op->func_version = 0;
    KvObject_GC_Track(op);
    // Sent once the object is complete enough to use. Defaults and closure are still null at this
    // point; funcNew and _KvFunction_NewFromParts fill them in after allocate returns.
    maybeNotify(KvFunction_EVENT_CREATE, op, nullptr);
    return op;
}

/// New reference to globals["__name__"], null when absent; -1 on error.
int moduleOfGlobals(KvObject *globals, KvObject **module) {
    KvObject *key = KvUnicode_InternFromString("__name__");
    if (key == nullptr) return -1;
    // A missing key is not an error: the result is 0 with a null module, which later reads as None
    // through __module__.
    int rc = KvDict_GetItemRef(globals, key, module);
    Kv_DECREF(key);
    return rc < 0 ? -1 : 0;
}

// ---- slots ----

int funcClear(KvObject *self) {
    KvFunctionObj *op = asFunc(self);
    // Goes first, so that a lookup by version cannot hand out a function whose globals and
    // defaults are already gone. funcClear serves both the collector and funcDealloc.
    clearVersion(op);
    Kv_CLEAR(op->func_globals);
    Kv_CLEAR(op->func_builtins);
    Kv_CLEAR(op->func_module);
    Kv_CLEAR(op->func_defaults);
    Kv_CLEAR(op->func_kwdefaults);
    Kv_CLEAR(op->func_doc);
    Kv_CLEAR(op->func_dict);
    Kv_CLEAR(op->func_closure);
    Kv_CLEAR(op->func_annotations);
    Kv_CLEAR(op->func_annotate);
    Kv_CLEAR(op->func_typeparams);
    // The names stay strs so a cleared function still prints; the code stays too.
    KvObject *empty = KvUnicode_FromString("");
    if (empty != nullptr) {
        // One new string fills two fields: the name takes an added reference and the qualified
        // name takes the original. If the string could not be made, the old names simply stay, so
        // both fields remain valid strs.
        Kv_SETREF(op->func_name, Kv_NEWREF(empty));
        Kv_SETREF(op->func_qualname, empty);
    }
    return 0;
}

// Runs in a fixed order: watchers first, while the function is still whole and may be revived,
// then untracking, weak references, the fields, and finally the memory.
void funcDealloc(KvObject *self) {
    KvFunctionObj *op = asFunc(self);
    if (_KvInterpreterState_GET()->active_func_watchers != 0) {
        bool immortal = KV_IS_IMMORTAL(self);
        // The count is 0 on entry. It is raised to 1 so that a watcher taking and dropping a
        // reference does not start a second deallocation. If a watcher keeps one, the count is 2,
        // the decrement below leaves 1, and the function lives on; otherwise it falls to 0 and
        // teardown continues. A revived function sends the event again when it next dies.
        if (!immortal) self->ob_refcount = 1;
        // A function often dies while an error propagates (the argument of a call that failed):
        // the watchers run with that error set aside, and it is back when they are done.
        KvObject *pending = KvErr_GetRaisedException();
        notify(KvFunction_EVENT_DESTROY, op, nullptr);
        KvErr_SetRaisedException(pending);
        // A watcher that kept a reference keeps the function alive.
        if (!immortal && --self->ob_refcount != 0) return;
    }
    // Must come before the fields are released: dropping them can run other code and start a
    // collection, which must not traverse a half-dismantled function.
    KvObject_GC_UnTrack(self);
    // Done while the fields are still set, so that weak reference callbacks run before the
    // function is emptied.
    if (op->func_weakreflist != nullptr) KvObject_ClearWeakRefs(self);
    funcClear(self);
    // funcClear leaves these three set, so their references are released here. The names may by
    // now be the empty string it stored.
    Kv_XDECREF(op->func_code);
    Kv_XDECREF(op->func_name);
    Kv_XDECREF(op->func_qualname);
    KvObject_GC_Del(self);
}

// Visits the owned references. A new owned field has to be added here as well as in allocate and
// funcClear, or cycles through it cannot be collected. The weak reference list is left out because
// the function does not own what is on it.
int funcTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    KvFunctionObj *f = asFunc(self);
    Kv_VISIT(f->func_code);
    Kv_VISIT(f->func_globals);
    Kv_VISIT(f->func_builtins);
    Kv_VISIT(f->func_module);
    Kv_VISIT(f->func_defaults);
    Kv_VISIT(f->func_kwdefaults);
    Kv_VISIT(f->func_doc);
    Kv_VISIT(f->func_name);
    Kv_VISIT(f->func_dict);
    Kv_VISIT(f->func_closure);
    Kv_VISIT(f->func_annotations);
    Kv_VISIT(f->func_annotate);
    Kv_VISIT(f->func_typeparams);
    Kv_VISIT(f->func_qualname);
    return 0;
}

KvObject *funcRepr(KvObject *self) {
    // %U needs a str, which holds because allocate is given one, setQualname refuses other types
    // and funcClear stores an empty str instead of null.
    return KvUnicode_FromFormat("<function %U at %p>", asFunc(self)->func_qualname, self);
}

// Lookup through an instance gives a method bound to it; lookup with no instance, as on the class
// itself, gives back the plain function with a new reference.
KvObject *funcDescrGet(KvObject *self, KvObject *obj, KvObject *) {
    if (obj == nullptr || obj == Kv_None) return Kv_NEWREF(self);
    return KvMethod_New(self, obj);
}

// ---- annotations ----

/// Borrowed annotation dict (materialised from the tuple form or __annotate__), None, or null.
KvObject *annotationDict(KvFunctionObj *op) {
    if (op->func_annotations == nullptr) {
        // None here means there are no annotations and nothing to compute them from. It is
        // borrowed and is not stored, so the field stays null.
        if (op->func_annotate == nullptr || !KvCallable_Check(op->func_annotate)) return Kv_None;
        Ref one{KvLong_FromLong(1)};
        if (!one) return nullptr;
        // Runs arbitrary code. The argument 1 is the format asked of __annotate__, and a result
        // that is not a dict is refused.
        Ref result{KvObject_CallOneArg(op->func_annotate, one.get())};
        if (!result) return nullptr;
        if (!KvDict_Check(result.get())) {
            KvErr_Format(KvExc_TypeError, "__annotate__() must return a dict, not %T", result.get());
            return nullptr;
        }
        op->func_annotations = result.release();
        return op->func_annotations;
    }
    // The tuple form is flat, with names and values alternating: ("x", int, "y", str) becomes
    // {"x": int, "y": str}. The i + 1 bound keeps an unpaired last item from being read past the
    // end.
    if (KvTuple_CheckExact(op->func_annotations)) {
        KvObject *pairs = op->func_annotations;
        Ref dict{KvDict_New()};
        if (!dict) return nullptr;
        for (Kv_ssize_t i = 0; i + 1 < KvTuple_GET_SIZE(pairs); i += 2) {
            if (KvDict_SetItem(dict.get(), KvTuple_GET_ITEM(pairs, i), KvTuple_GET_ITEM(pairs, i + 1)) < 0)
                return nullptr;
        }
        // Swapped in only when the dict is complete: a failure part way leaves the tuple in place,
        // and a later read can try again. From then on the same dict is returned.
        Kv_SETREF(op->func_annotations, dict.release());
    }
    return op->func_annotations;
}

// ---- attributes ----

KvObject *getCode(KvObject *self, void *) {
    // An audit hook that raises stops the read, so the code object is not handed out.
    if (KvSys_Audit("object.__getattr__", "Os", self, "__code__") < 0) return nullptr;
    return Kv_NEWREF(asFunc(self)->func_code);
}

// Checks run before anything changes: type, audit hook, closure size, then code kind. A failure at
// any of them leaves the function with its old code and its version intact.
int setCode(KvObject *self, KvObject *value, void *) {
    KvFunctionObj *op = asFunc(self);
    if (value == nullptr || !KvCode_Check(value)) {
        KvErr_SetString(KvExc_TypeError, "__code__ must be set to a code object");
        return -1;
    }
    if (KvSys_Audit("object.__setattr__", "OsO", self, "__code__", value) < 0) return -1;
    KvCodeObj *code = reinterpret_cast<KvCodeObj *>(value);
    Kv_ssize_t closureLen = op->func_closure ? KvTuple_GET_SIZE(op->func_closure) : 0;
    // Free variables are bound to closure cells by position, so the counts must agree. A function
    // without a closure counts as 0: code with 2 free variables is refused there, and accepted
    // where the closure holds 2 cells.
    if (code->co_freecount != closureLen) {
        KvErr_Format(KvExc_ValueError, "%U() requires a code object with %zd free vars, not %d", op->func_name,
                     closureLen, code->co_freecount);
        return -1;
    }
    // Compares just the kind bits: going from 0x20 to 0 warns, while 0x20 to 0x20 passes silently
    // whatever the other flags are. A mismatch is allowed unless the warning itself is turned into
    // an error.
    if ((code->co_flags & kGeneratorKindFlags) != (codeOf(op)->co_flags & kGeneratorKindFlags)) {
        if (KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                             "Assigning a code object of non-matching type is deprecated "
                             "(e.g., from a generator to a plain function)") < 0)
            return -1;
    }
    // Watchers still see the old code in the function and get the new one as the argument, so they
    // can compare the two.
    maybeNotify(KvFunction_EVENT_MODIFY_CODE, op, value);
    clearVersion(op);
    Kv_SETREF(op->func_code, Kv_NEWREF(value));
    return 0;
}

/// Shared rules of __defaults__ and __kwdefaults__.
struct DefaultsField {
    // The attribute name as passed to audit hooks.
    const char *name;
    const char *typeError;
    KvFunction_WatchEvent event;
    // Pointer to member that selects which function field is read and replaced.
    KvObject *KvFunctionObj::*field;
    // Type test for a new value; the setter calls it only for a value that is neither null nor
    // None.
    bool (*accepts)(KvObject *);
};

const DefaultsField kDefaults{"__defaults__", "__defaults__ must be set to a tuple object",
                              KvFunction_EVENT_MODIFY_DEFAULTS, &KvFunctionObj::func_defaults,
                              [](KvObject *v) { return bool(KvTuple_Check(v)); }};
const DefaultsField kKwDefaults{"__kwdefaults__", "__kwdefaults__ must be set to a dict object",
                                KvFunction_EVENT_MODIFY_KWDEFAULTS, &KvFunctionObj::func_kwdefaults,
                                [](KvObject *v) { return bool(KvDict_Check(v)); }};

KvObject *getDefaultsField(KvObject *self, const DefaultsField &f) {
    if (KvSys_Audit("object.__getattr__", "Os", self, f.name) < 0) return nullptr;
    KvObject *v = asFunc(self)->*f.field;
    return Kv_NEWREF(v ? v : Kv_None);
}

int setDefaultsField(KvObject *self, KvObject *value, const DefaultsField &f) {
    KvFunctionObj *op = asFunc(self);
    // Assigning None and deleting the attribute mean the same, and both store null. As a result,
    // assigning None is audited as object.__delattr__, not object.__setattr__.
    if (value == Kv_None) value = nullptr;
    if (value == nullptr) {
        if (KvSys_Audit("object.__delattr__", "Os", self, f.name) < 0) return -1;
    } else if (f.accepts(value)) {
        if (KvSys_Audit("object.__setattr__", "OsO", self, f.name, value) < 0) return -1;
    } else {
        KvErr_SetString(KvExc_TypeError, f.typeError);
        return -1;
    }
    // The event, the version and the store keep this order: watchers can still read the old
    // defaults, and the version is gone before the new ones can be seen.
    maybeNotify(f.event, op, value);
    clearVersion(op);
    Kv_XSETREF(op->*f.field, Kv_XNEWREF(value));
    return 0;
}

KvObject *getDefaults(KvObject *self, void *) { return getDefaultsField(self, kDefaults); }
int setDefaults(KvObject *self, KvObject *v, void *) { return setDefaultsField(self, v, kDefaults); }
KvObject *getKwDefaults(KvObject *self, void *) { return getDefaultsField(self, kKwDefaults); }
int setKwDefaults(KvObject *self, KvObject *v, void *) { return setDefaultsField(self, v, kKwDefaults); }

KvObject *getAnnotations(KvObject *self, void *) {
    KvFunctionObj *op = asFunc(self);
    // With no annotations and no way to compute them, an empty dict is stored, not just returned.
    // An item added to f.__annotations__ therefore survives to the next read. This is where the
    // attribute differs from KvFunction_GetAnnotations, which returns None in that case.
    if (op->func_annotations == nullptr && (op->func_annotate == nullptr || !KvCallable_Check(op->func_annotate))) {
        op->func_annotations = KvDict_New();
        if (op->func_annotations == nullptr) return nullptr;
    }
    KvObject *d = annotationDict(op);
    // annotationDict gives a borrowed reference and attribute getters return owned ones; null
    // passes through with its error set.
    return Kv_XNEWREF(d);
}

int setAnnotations(KvObject *self, KvObject *value, void *) {
    KvFunctionObj *op = asFunc(self);
    if (value == Kv_None) value = nullptr;
    if (value != nullptr && !KvDict_Check(value)) {
        KvErr_SetString(KvExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Kv_XSETREF(op->func_annotations, Kv_XNEWREF(value));
    // An explicit dict replaces the lazy source. Were __annotate__ kept, deleting the annotations
    // would bring the computed ones back on the next read.
    Kv_CLEAR(op->func_annotate);
    return 0;
}

KvObject *getAnnotate(KvObject *self, void *) {
    KvObject *v = asFunc(self)->func_annotate;
    return Kv_NEWREF(v ? v : Kv_None);
}

int setAnnotate(KvObject *self, KvObject *value, void *) {
    KvFunctionObj *op = asFunc(self);
    if (value == nullptr) {
        KvErr_Format(KvExc_AttributeError, "attribute '__annotate__' of '%.100s' objects cannot be deleted",
                     KV_TYPE(self)->tp_name);
        return -1;
    }
    // None switches off lazy computation but keeps annotations that are already there, unlike a
    // new callable, which discards them below.
    if (value == Kv_None) {
        Kv_XSETREF(op->func_annotate, Kv_NEWREF(value));
        return 0;
    }
    if (!KvCallable_Check(value)) {
        KvErr_SetString(KvExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Kv_XSETREF(op->func_annotate, Kv_NEWREF(value));
    // Drops the annotations produced by the previous source, so the next read calls the new
    // __annotate__.
    Kv_CLEAR(op->func_annotations);
    return 0;
}

KvObject *getTypeParams(KvObject *self, void *) {
    KvObject *v = asFunc(self)->func_typeparams;
    // An unset field reads as an empty tuple, so callers can iterate without a test for None.
    return v ? Kv_NEWREF(v) : KvTuple_New(0);
}

int setTypeParams(KvObject *self, KvObject *value, void *) {
    if (value == nullptr) {
        KvErr_Format(KvExc_AttributeError, "attribute '__type_params__' of '%.100s' objects cannot be deleted",
                     KV_TYPE(self)->tp_name);
        return -1;
    }
    if (!KvTuple_Check(value)) {
        KvErr_Format(KvExc_TypeError, "attribute '__type_params__' must be tuple, not %T", value);
        return -1;
    }
    Kv_XSETREF(asFunc(self)->func_typeparams, Kv_NEWREF(value));
    return 0;
}

KvObject *getName(KvObject *self, void *) { return Kv_NEWREF(asFunc(self)->func_name); }

// No event is sent and the version stays. The qualified name is separate and does not follow, so
// repr, which uses the latter, is unchanged.
int setName(KvObject *self, KvObject *value, void *) {
    if (value == nullptr || !KvUnicode_Check(value)) {
        KvErr_SetString(KvExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Kv_SETREF(asFunc(self)->func_name, Kv_NEWREF(value));
    return 0;
}

KvObject *getQualname(KvObject *self, void *) { return Kv_NEWREF(asFunc(self)->func_qualname); }

int setQualname(KvObject *self, KvObject *value, void *) {
    if (value == nullptr || !KvUnicode_Check(value)) {
        KvErr_SetString(KvExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    // Watchers are told of this change, but the function version is left as it is.
    maybeNotify(KvFunction_EVENT_MODIFY_QUALNAME, asFunc(self), value);
    Kv_SETREF(asFunc(self)->func_qualname, Kv_NEWREF(value));
    return 0;
}

KvObject *getOptionalField(KvObject *v) { return Kv_NEWREF(v ? v : Kv_None); }
KvObject *getDoc(KvObject *self, void *) { return getOptionalField(asFunc(self)->func_doc); }
int setDoc(KvObject *self, KvObject *value, void *) {
    // Deletion arrives as null and is stored as such; getDoc then reads it as None. __module__
    // works the same way.
    Kv_XSETREF(asFunc(self)->func_doc, Kv_XNEWREF(value));
    return 0;
}
KvObject *getModule(KvObject *self, void *) { return getOptionalField(asFunc(self)->func_module); }
int setModule(KvObject *self, KvObject *value, void *) {
    Kv_XSETREF(asFunc(self)->func_module, Kv_XNEWREF(value));
    return 0;
}

// ---- construction from Kavrel code ----

KvObject *funcNew(KvTypeObject *, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"code", "globals", "name", "argdefs", "closure", "kwdefaults", nullptr};
    KvObject *code = nullptr, *globals = nullptr;
    KvObject *name = Kv_None, *defaults = Kv_None, *closure = Kv_None, *kwdefaults = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOO:function", const_cast<char **>(kwlist), &code, &globals,
                                     &name, &defaults, &closure, &kwdefaults))
        return nullptr;
    auto wrongType = [](const char *arg, const char *expected, KvObject *v) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "function", arg, expected,
                     v == Kv_None ? "None" : KV_TYPE(v)->tp_name);
        return nullptr;
    };
    if (!KvCode_Check(code) && !KvType_IsSubtype(KV_TYPE(code), &KvCode_Type))
        return wrongType("argument 'code'", "code", code);
    if (!KvDict_Check(globals)) return wrongType("argument 'globals'", "dict", globals);
    KvCodeObj *co = reinterpret_cast<KvCodeObj *>(code);
    if (name != Kv_None && !KvUnicode_Check(name)) {
        KvErr_SetString(KvExc_TypeError, "arg 3 (name) must be None or string");
        return nullptr;
    }
    if (defaults != Kv_None && !KvTuple_Check(defaults)) {
        KvErr_SetString(KvExc_TypeError, "arg 4 (defaults) must be None or tuple");
        return nullptr;
    }
    // The two messages differ by cause: None with code that has free variables needs a tuple,
    // while any other non-tuple could also have been None. None with no free variables falls
    // through and counts as length 0.
    if (!KvTuple_Check(closure)) {
        if (closure == Kv_None && co->co_freecount != 0) {
            KvErr_SetString(KvExc_TypeError, "arg 5 (closure) must be tuple");
            return nullptr;
        }
        if (closure != Kv_None) {
            KvErr_SetString(KvExc_TypeError, "arg 5 (closure) must be None or tuple");
            return nullptr;
        }
    }
    if (kwdefaults != Kv_None && !KvDict_Check(kwdefaults)) {
        KvErr_SetString(KvExc_TypeError, "arg 6 (kwdefaults) must be None or dict");
        return nullptr;
    }
    Kv_ssize_t nclosure = closure == Kv_None ? 0 : KvTuple_GET_SIZE(closure);
    if (co->co_freecount != nclosure) {
        KvErr_Format(KvExc_ValueError, "%U requires closure of length %d, not %zd", co->co_name, co->co_freecount,
                     nclosure);
        return nullptr;
    }
    // Code reaches its free variables through cells, so a plain value in the tuple is refused
    // before the function exists.
    for (Kv_ssize_t i = 0; i < nclosure; i++) {
        KvObject *cell = KvTuple_GET_ITEM(closure, i);
        if (!KvCell_Check(cell)) {
            KvErr_Format(KvExc_TypeError, "arg 5 (closure) expected cell, found %s", KV_TYPE(cell)->tp_name);
            return nullptr;
        }
    }
    if (KvSys_Audit("function.__new__", "O", code) < 0) return nullptr;
    Ref fn{KvFunction_New(code, globals)};
    if (!fn) return nullptr;
    KvFunctionObj *op = asFunc(fn.get());
    // Overrides __name__ alone: naming code f as "g" gives __name__ "g" while __qualname__ still
    // comes from the code. These stores need no clearVersion, since a function fresh from allocate
    // has version 0.
    if (name != Kv_None) Kv_SETREF(op->func_name, Kv_NEWREF(name));
    if (defaults != Kv_None) Kv_XSETREF(op->func_defaults, Kv_NEWREF(defaults));
    if (closure != Kv_None) Kv_XSETREF(op->func_closure, Kv_NEWREF(closure));
    if (kwdefaults != Kv_None) Kv_XSETREF(op->func_kwdefaults, Kv_NEWREF(kwdefaults));
    return fn.release();
}

// Read-only because a plain member store would skip the version. The closure is replaced through
// KvFunction_SetClosure, which clears it.
KvMemberEntry funcMembers[] = {
    {"__closure__", Kv_T_OBJREF_OR_NONE, offsetof(KvFunctionObj, func_closure), Kv_READONLY, nullptr},
    {"__globals__", Kv_T_OBJREF_OR_NONE, offsetof(KvFunctionObj, func_globals), Kv_READONLY, nullptr},
    {"__builtins__", Kv_T_OBJREF_OR_NONE, offsetof(KvFunctionObj, func_builtins), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry funcGetSet[] = {
    {"__code__", getCode, setCode, nullptr, nullptr},
    {"__defaults__", getDefaults, setDefaults, nullptr, nullptr},
    {"__kwdefaults__", getKwDefaults, setKwDefaults, nullptr, nullptr},
    {"__annotations__", getAnnotations, setAnnotations, "Dict of annotations in a function object.", nullptr},
    {"__annotate__", getAnnotate, setAnnotate, nullptr, nullptr},
    {"__dict__", KvObject_GenericGetDict, KvObject_GenericSetDict, nullptr, nullptr},
    {"__doc__", getDoc, setDoc, nullptr, nullptr},
    {"__module__", getModule, setModule, nullptr, nullptr},
    {"__name__", getName, setName, nullptr, nullptr},
    {"__qualname__", getQualname, setQualname, nullptr, nullptr},
    {"__type_params__", getTypeParams, setTypeParams, "Get the declared type parameters for a function.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

// Calls go through the vectorcall pointer held in each function, found by its offset, so
// KvFunction_SetVectorcall can redirect one function without touching the type.
KvTypeObject KvFunction_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "function",
    .tp_basicsize = sizeof(KvFunctionObj),
    .tp_itemsize = 0,
    .tp_dealloc = funcDealloc,
    .tp_vectorcall_off = offsetof(KvFunctionObj, vectorcall),
    .tp_repr = funcRepr,
    .tp_call = KvVectorcall_Call,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_setattro = KvObject_GenericSetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_HAVE_VECTORCALL | Kv_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_doc = "function(code, globals, name=None, argdefs=None, closure=None, kwdefaults=None)\n--\n\n"
              "Create a function object.\n\n"
              "  code\n    a code object\n"
              "  globals\n    the globals dictionary\n"
              "  name\n    a string that overrides the name from the code object\n"
              "  argdefs\n    a tuple that specifies the default argument values\n"
              "  closure\n    a tuple that supplies the bindings for free variables\n"
              "  kwdefaults\n    a dictionary that specifies the default keyword argument values",
    .tp_traverse = funcTraverse,
    .tp_clear = funcClear,
    .tp_weaklistoffset = offsetof(KvFunctionObj, func_weakreflist),
    .tp_members = funcMembers,
    .tp_getset = funcGetSet,
    .tp_descr_get = funcDescrGet,
    .tp_dictoffset = offsetof(KvFunctionObj, func_dict),
    .tp_new = funcNew,
};

KvObject *KvFunction_NewWithQualName(KvObject *code, KvObject *globals, KvObject *qualname) noexcept {
    KvCodeObj *co = reinterpret_cast<KvCodeObj *>(code);
    Ref doc;
    // The flag says that constant 0 is the docstring. The size and type are tested as well, and if
    // either fails the doc is None instead of an unrelated constant.
    if ((co->co_flags & KV_CO_HAS_DOCSTRING) && KvTuple_GET_SIZE(co->co_consts) > 0 &&
        KvUnicode_Check(KvTuple_GET_ITEM(co->co_consts, 0))) {
        doc = Ref::borrow(KvTuple_GET_ITEM(co->co_consts, 0));
    } else {
        doc = Ref::borrow(Kv_None);
    }
    KvObject *module = nullptr;
    if (moduleOfGlobals(globals, &module) < 0) return nullptr;
    Ref moduleRef{module};
    KvObject *builtins = _KvDict_FindBuiltinsOfGlobals(globals);
    if (builtins == nullptr) return nullptr;
    // allocate takes over these references even when it fails, which is why the two Refs are
    // released into the call. A null result passes straight through asObj.
    KvFunctionObj *op = allocate(Kv_NEWREF(globals), builtins, Kv_NEWREF(co->co_name),
                                 Kv_NEWREF(qualname ? qualname : co->co_qualname), Kv_NEWREF(code), doc.release(),
                                 moduleRef.release());
    return asObj(op);
}

KvObject *KvFunction_New(KvObject *code, KvObject *globals) noexcept {
    return KvFunction_NewWithQualName(code, globals, nullptr);
}

// Builds from parts the caller already has, so builtins and names are taken as given and not
// looked up. The constructor keeps its own references, and the doc starts as None.
KvFunctionObj *_KvFunction_NewFromParts(KvFrameConstructor *c) noexcept {
    KvObject *module = nullptr;
    if (moduleOfGlobals(c->fc_globals, &module) < 0) return nullptr;
    KvFunctionObj *op = allocate(Kv_NEWREF(c->fc_globals), Kv_NEWREF(c->fc_builtins), Kv_NEWREF(c->fc_name),
                                 Kv_NEWREF(c->fc_qualname), Kv_NEWREF(c->fc_code), Kv_NEWREF(Kv_None), module);
    if (op == nullptr) return nullptr;
    op->func_defaults = Kv_XNEWREF(c->fc_defaults);
    op->func_kwdefaults = Kv_XNEWREF(c->fc_kwdefaults);
    op->func_closure = Kv_XNEWREF(c->fc_closure);
    return op;
}

// These return borrowed references. Null has two meanings: an empty field, with no error set, or
// an argument that is not a function, with one set. KvFunction_GetDefaults on a function without
// defaults is the first case.
#define KV_FUNC_GETTER(Name, field)                                  \
    KvObject *KvFunction_Get##Name(KvObject *op) noexcept {          \
        return checkExact(op) ? asFunc(op)->field : nullptr;         \
    }
KV_FUNC_GETTER(Code, func_code)
KV_FUNC_GETTER(Globals, func_globals)
KV_FUNC_GETTER(Module, func_module)
KV_FUNC_GETTER(Defaults, func_defaults)
KV_FUNC_GETTER(KwDefaults, func_kwdefaults)
KV_FUNC_GETTER(Closure, func_closure)
#undef KV_FUNC_GETTER

KvObject *KvFunction_GetAnnotations(KvObject *op) noexcept {
    // Borrowed as well, but this may run __annotate__ and so can fail with whatever error that
    // raises.
    return checkExact(op) ? annotationDict(asFunc(op)) : nullptr;
}

// None removes the defaults, but null is refused, unlike in the attribute setter, where null means
// deletion. No audit hook is called on this path.
int KvFunction_SetDefaults(KvObject *op, KvObject *defaults) noexcept {
    if (!checkExact(op)) return -1;
    if (defaults == Kv_None) {
        defaults = nullptr;
    } else if (defaults == nullptr || !KvTuple_Check(defaults)) {
        KvErr_SetString(KvExc_SystemError, "non-tuple default args");
        return -1;
    }
    maybeNotify(KvFunction_EVENT_MODIFY_DEFAULTS, asFunc(op), defaults);
    clearVersion(asFunc(op));
    Kv_XSETREF(asFunc(op)->func_defaults, Kv_XNEWREF(defaults));
    return 0;
}

int KvFunction_SetKwDefaults(KvObject *op, KvObject *defaults) noexcept {
    if (!checkExact(op)) return -1;
    if (defaults == Kv_None) {
        defaults = nullptr;
    } else if (defaults == nullptr || !KvDict_Check(defaults)) {
        KvErr_SetString(KvExc_SystemError, "non-dict keyword only default args");
        return -1;
    }
    maybeNotify(KvFunction_EVENT_MODIFY_KWDEFAULTS, asFunc(op), defaults);
    clearVersion(asFunc(op));
    Kv_XSETREF(asFunc(op)->func_kwdefaults, Kv_XNEWREF(defaults));
    return 0;
}

// There is no watcher event for closures, so clearing the version is the only signal. The length
// is not compared with the code here: the caller must pass as many cells as the code has free
// variables.
int KvFunction_SetClosure(KvObject *op, KvObject *closure) noexcept {
    if (!checkExact(op)) return -1;
    if (closure == Kv_None) {
        closure = nullptr;
    } else if (closure == nullptr || !KvTuple_Check(closure)) {
        KvErr_Format(KvExc_SystemError, "expected tuple for closure, got '%.100s'",
                     closure ? KV_TYPE(closure)->tp_name : "NULL");
        return -1;
    }
    clearVersion(asFunc(op));
    Kv_XSETREF(asFunc(op)->func_closure, Kv_XNEWREF(closure));
    return 0;
}

int KvFunction_SetAnnotations(KvObject *op, KvObject *annotations) noexcept {
    if (!checkExact(op)) return -1;
    if (annotations == Kv_None) {
        annotations = nullptr;
    } else if (annotations == nullptr || !KvDict_Check(annotations)) {
        KvErr_SetString(KvExc_SystemError, "non-dict annotations");
        return -1;
    }
    Kv_XSETREF(asFunc(op)->func_annotations, Kv_XNEWREF(annotations));
    Kv_CLEAR(asFunc(op)->func_annotate);
    return 0;
}

void KvFunction_SetVectorcall(KvFunctionObj *func, KvVectorcallFn vectorcall) noexcept {
    // A specialised call may bypass the vectorcall pointer, so the version is dropped before the
    // pointer changes.
    clearVersion(func);
    func->vectorcall = vectorcall;
}

// Checks what the function adds to its code, then leaves the code itself to
// _KvCode_VerifyStateless. The caller must pass a function, as the type is not checked.
int _KvFunction_VerifyStateless(KvThreadState *tstate, KvObject *func) noexcept {
    KvFunctionObj *op = asFunc(func);
    if (op->func_globals != nullptr && !KvDict_Check(op->func_globals)) {
        KvErr_Format(KvExc_TypeError, "unsupported globals %R", op->func_globals);
        return -1;
    }
    if (op->func_builtins != nullptr && !KvDict_Check(op->func_builtins)) {
        KvErr_Format(KvExc_TypeError, "unsupported builtins %R", op->func_builtins);
        return -1;
    }
    struct {
        KvObject *value;
        const char *message;
    } refusals[] = {{op->func_defaults, "defaults not supported"},
                    {op->func_kwdefaults, "keyword defaults not supported"},
                    {op->func_closure, "closures not supported"}};
    for (auto &r : refusals) {
        // An empty container counts as absent: defaults of () pass, while (1,) raises ValueError.
        if (r.value != nullptr && KvObject_Size(r.value) > 0) {
            KvErr_SetString(KvExc_ValueError, r.message);
            return -1;
        }
    }
    return _KvCode_VerifyStateless(tstate, codeOf(op), nullptr, op->func_globals, op->func_builtins);
}

KvObject *_KvFunction_SetTypeParams(KvThreadState *, KvObject *func, KvObject *typeParams) noexcept {
    // No type check here, unlike the __type_params__ setter, so the caller must pass a tuple. Both
    // arguments stay owned by the caller, and the function comes back as a new reference.
    Kv_XSETREF(asFunc(func)->func_typeparams, Kv_NEWREF(typeParams));
    return Kv_NEWREF(func);
}

KvObject *_KvFunction_Vectorcall(KvObject *func, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    KvFunctionObj *op = asFunc(func);
    // Optimised code gets fresh local slots, so no mapping is passed. Other code, such as a module
    // body, runs with the globals as its locals, and the names it assigns land there.
    KvObject *locals = (codeOf(op)->co_flags & KV_CO_OPTIMIZED) ? nullptr : op->func_globals;
    return _KvEval_RunFunctionVector(_KvThreadState_GET(), func, locals, args, static_cast<size_t>(KvVectorcall_NARGS(nargsf)), kwnames);
}

// Takes the lowest free slot and returns its index as the ID. IDs are reused: after ID 0 is
// cleared, the next watcher gets 0 again. Registration fails when the eight slots are taken.
int KvFunction_AddWatcher(KvFunction_WatchCallback callback) noexcept {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    for (int i = 0; i < 8; i++) {
        if (interp->func_watchers[i] == nullptr) {
            interp->func_watchers[i] = reinterpret_cast<void *>(callback);
            interp->active_func_watchers |= static_cast<uint8_t>(1u << i);
            return i;
        }
    }
    KvErr_SetString(KvExc_RuntimeError, "no more func watcher IDs available");
    return -1;
}

int KvFunction_ClearWatcher(int watcher_id) noexcept {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (watcher_id < 0 || watcher_id >= 8) {
        KvErr_Format(KvExc_ValueError, "invalid func watcher ID %d", watcher_id);
        return -1;
    }
    if (interp->func_watchers[watcher_id] == nullptr) {
        KvErr_Format(KvExc_ValueError, "no func watcher set for ID %d", watcher_id);
        return -1;
    }
    // Both the slot and its bit go. The empty slot stops a notify already under way, which works
    // from a copy of the mask; the bit stops later ones. For ID 3 the mask is 0xF7.
    interp->func_watchers[watcher_id] = nullptr;
    interp->active_func_watchers &= static_cast<uint8_t>(~(1u << watcher_id));
    return 0;
}

// Takes over the cache entry from whoever held it; that function keeps its version number but is
// no longer found by it. The entry holds no references, so clearVersion must run before the
// function dies. Pass 2 or more, since clearVersion skips lower values, and clear an earlier
// version first, since its entry is not looked for here.
void _KvFunction_SetVersion(KvFunctionObj *func, uint32_t version) noexcept {
    func->func_version = version;
    auto &entry = _KvInterpreterState_GET()->func_version_cache[version & kCacheMask];
    entry.func = asObj(func);
    entry.code = func->func_code;
}

// Reports the stored version and does not assign one: a result of 0 or 1 means the function has no
// version to specialise on.
uint32_t _KvFunction_GetVersionForCurrentState(KvFunctionObj *func) noexcept { return func->func_version; }

}  // extern "C"
