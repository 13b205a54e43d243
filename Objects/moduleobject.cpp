// Objects/moduleobject.cpp: the module object: its dict, attribute lookup with the
// module-level __getattr__ hook and lazy imports, the diagnostics for missing names,
// annotations, native accessors, collector support and the shutdown wipe.
// Invariant: attr_dict is a dict from creation until the collector clears it; every
// module dict made here is watched with watcher 2.

#include "moduleobject.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/dict.h"
#include "internal/eval_names.h"
#include "internal/getargs.h"
#include "internal/module.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/typeobject.h"

extern "C" {
KV_EXPORT_DATA(KvTypeObject) KvLazyImport_Type;
KV_EXPORT KvObject *_KvLazyImport_Reify(KvThreadState *tstate, KvObject *lazy, KvObject *name,
                                        KvObject *dict) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_ResolvePendingSubmoduleAttr(KvObject *module, KvObject *name, int suppress,
                                                          int *has_pending) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_GetImportLib(void) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvThreadState_GetLazyResolving(KvThreadState *tstate) KV_NOEXCEPT;
}

namespace kv {
namespace {

constexpr int kModuleDictWatcher = 2;

KvModuleObject *asModule(KvObject *op) { return reinterpret_cast<KvModuleObject *>(op); }

// Compares the exact type, so an instance of a subtype would be treated as an ordinary value.
bool isLazyImport(KvObject *v) {
    return KV_TYPE(v) == &KvLazyImport_Type;
}

/// Resolves a lazy-import value found under `name`. Takes over `value`; returns a new
/// reference, or null (with an error, or without one when `checkResolving` finds the
/// object under resolution by this thread).
KvObject *reify(KvObject *dict, KvObject *name, KvObject *value, bool checkResolving) {
    // Ordinary values and null pass straight through, and their ownership moves on to the caller.
    // Only a lazy import is wrapped in a Ref, which drops the reference taken over on every later
    // return.
    if (value == nullptr || !isLazyImport(value)) return value;
    Ref lazy{value};
    KvThreadState *ts = _KvThreadState_GET();
    if (checkResolving) {
        KvObject *resolving = _KvThreadState_GetLazyResolving(ts);
        if (resolving != nullptr) {
            int c = KvSequence_Contains(resolving, lazy.get());
            // A failed containment test leaves its exception set, whereas a hit returns null with
            // none set. Callers tell the two apart with KvErr_Occurred.
            if (c < 0) return nullptr;
            if (c) return nullptr;  // our own resolution is asking: the name is absent for now
        }
    }
    return _KvLazyImport_Reify(ts, lazy.get(), name, dict);
}

// Looks up a key and resolves the value if it is a lazy import. Returns 1 with a new reference in
// out, 0 with null when there is nothing to use, and -1 with null and an exception on failure.
int dictLookupReify(KvObject *dict, KvObject *key, KvObject **out, bool checkResolving) {
    KvObject *value = nullptr;
    int rc = KvDict_GetItemRef(dict, key, &value);
    if (rc <= 0) {
        *out = nullptr;
        return rc;
    }
    *out = reify(dict, key, value, checkResolving);
    // With checkResolving set, reify can return null without an exception because this thread is
    // already resolving the value. That becomes 0 here, so the caller sees a missing key and not
    // an error.
    if (*out == nullptr) return KvErr_Occurred() ? -1 : 0;
    return 1;
}

// Stores the five standard entries, with a null doc recorded as None. The dict is a separate
// parameter, so it need not be the module's own. After a failure, the entries already written stay
// in it.
int initDict(KvModuleObject *mod, KvObject *dict, KvObject *name, KvObject *doc) {
    if (doc == nullptr) doc = Kv_None;
    if (KvDict_SetItemString(dict, "__name__", name) < 0 || KvDict_SetItemString(dict, "__doc__", doc) < 0 ||
        KvDict_SetItemString(dict, "__package__", Kv_None) < 0 ||
        KvDict_SetItemString(dict, "__loader__", Kv_None) < 0 || KvDict_SetItemString(dict, "__spec__", Kv_None) < 0)
        return -1;
    // Keeps a strong reference for the messages in moduleDealloc and moduleClear, which then need
    // no dict lookup during teardown. A str subclass is not cached, and any earlier cached name is
    // then kept. When __init__ runs again, the old reference is released here.
    if (KvUnicode_CheckExact(name)) Kv_XSETREF(mod->cached_name, Kv_NEWREF(name));
    return 0;
}

// Returns a module with an empty dict that the collector does not track yet. The caller must
// finish the setup and then call KvObject_GC_Track.
KvObject *moduleAlloc(KvTypeObject *type) {
    KvObject *op = _KvType_AllocNoTrack(type, 0);
    if (op == nullptr) return nullptr;
    KvModuleObject *m = asModule(op);
    // Every field is set before the first step that can fail, because dropping the object after a
    // failed KvDict_New runs moduleDealloc, which reads these fields.
    m->attr_dict = nullptr;
    m->state_block = nullptr;
    m->weakref_list = nullptr;
    m->cached_name = nullptr;
    m->token_is_def = 0;
    m->state_size = 0;
    m->state_traverse = nullptr;
    m->state_clear = nullptr;
    m->state_free = nullptr;
    m->module_token = nullptr;
    m->exec_func = nullptr;
    m->attr_dict = KvDict_New();
    if (m->attr_dict == nullptr) {
        Kv_DECREF(op);
        return nullptr;
    }
    return op;
}

// Ignores the constructor arguments, which moduleTypeInit handles. A module made by __new__ alone
// therefore has an empty dict and no __name__, a state the name and error code has to cope with.
KvObject *moduleTypeNew(KvTypeObject *type, KvObject *, KvObject *) {
    KvObject *op = moduleAlloc(type);
    if (op == nullptr) return nullptr;
    if (KvDict_Watch(kModuleDictWatcher, asModule(op)->attr_dict) < 0) {
        Kv_DECREF(op);
        return nullptr;
    }
    // Tracking comes last, so the collector cannot meet the object before its dict is in place and
    // watched.
    KvObject_GC_Track(op);
    return op;
}

int moduleTypeInit(KvObject *self, KvObject *args, KvObject *kwargs) {
    static const char *const keywords[] = {"name", "doc", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "module", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2];
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    Kv_ssize_t nkw = kwargs ? KvDict_GET_SIZE(kwargs) : 0;
    KvObject *const *fast = KvTuple_ITEMS(args);
    // One or two purely positional arguments are read directly from the tuple. Keywords or a wrong
    // count go through the parser, which fills buf in keyword order or reports the error.
    if (kwargs != nullptr || nargs < 1 || nargs > 2) {
        fast = _KvArg_UnpackKeywords(KvTuple_ITEMS(args), nargs, kwargs, nullptr, &parser, 1, 2, 0, 0, buf);
        if (fast == nullptr) return -1;
    }
    KvObject *name = fast[0];
    if (!KvUnicode_Check(name)) {
        _KvArg_BadArgument("module", "argument 'name'", "str", name);
        return -1;
    }
    // Counts both kinds of argument: module("a", doc="x") has nargs 1 and nkw 1, so fast[1] is the
    // doc. For module("a") the sum is 1 and fast[1] must not be read, since the tuple holds a
    // single item.
    KvObject *doc = (nargs + nkw > 1) ? fast[1] : Kv_None;
    KvModuleObject *m = asModule(self);
    if (m->attr_dict == nullptr) {
        m->attr_dict = KvDict_New();
        if (m->attr_dict == nullptr) return -1;
    }
    return initDict(m, m->attr_dict, name, doc);
}

void moduleDealloc(KvObject *op) {
    KvModuleObject *m = asModule(op);
    // Untracking comes first, so that a collection started by the releases below does not traverse
    // a module that is partly torn down.
    KvObject_GC_UnTrack(op);
    if (m->cached_name != nullptr) {
        KvThreadState *tstate = _KvThreadState_GET();
        if (tstate != nullptr && tstate->interp->config.verbose >= 1)
            KvSys_FormatStderr("# destroy %U\n", m->cached_name);
    }
    // Weak references are cleared while the state and dict still exist, so their callbacks do not
    // run in the middle of the teardown.
    if (m->weakref_list != nullptr) {
        KvObject_ClearWeakRefs(op);
    }
    // The hook runs if the module asks for no state memory or if its block exists. With state_size
    // 16 and a null state_block it is skipped, since the state it would release was never set up.
    // The block itself is freed only afterwards, because the hook may still read it.
    if (m->state_free != nullptr && (m->state_size <= 0 || m->state_block != nullptr)) m->state_free(op);
    Kv_XDECREF(m->attr_dict);
    Kv_XDECREF(m->cached_name);
    if (m->state_block != nullptr) KvMem_Free(m->state_block);
    KV_TYPE(op)->tp_free(op);
}

/// The representation when the import library cannot be asked.
KvObject *fallbackRepr(KvModuleObject *m) {
    // The dict is null once the collector has cleared the module; the name is then shown as None
    // and the file is left out.
    KvObject *dict = m->attr_dict;
    Ref name;
    Ref file;
    if (dict) {
        KvObject *v = nullptr;
        if (KvDict_GetItemStringRef(dict, "__name__", &v) < 0) return nullptr;
        name.reset(v);
        v = nullptr;
        if (KvDict_GetItemStringRef(dict, "__file__", &v) < 0) return nullptr;
        file.reset(v);
    }
    // A name of spam and a file of /x/spam.py give <module 'spam' from '/x/spam.py'>, as %R adds
    // the quotes. A missing name gives <module None>, and a file that is not a str is ignored.
    KvObject *shown = name ? name.get() : Kv_None;
    if (file && KvUnicode_Check(file.get()))
        return KvUnicode_FromFormat("<module %R from %R>", shown, file.get());
    return KvUnicode_FromFormat("<module %R>", shown);
}

KvObject *moduleRepr(KvObject *op) {
    KvObject *importlib = _KvImport_GetImportLib();
    // Once the import library exists its answer is final: an exception from _module_repr reaches
    // the caller and does not lead to the fallback.
    if (importlib != nullptr) return KvObject_CallMethod(importlib, "_module_repr", "O", op);
    return fallbackRepr(asModule(op));
}

int moduleTraverse(KvObject *op, KvVisitFn visit, void *arg) {
    KvModuleObject *m = asModule(op);
    // Objects held in the state block are known only to the module's own hook, so it has to report
    // them. It is skipped when a block is required but absent, the same test as in moduleClear and
    // moduleDealloc.
    if (m->state_traverse && (m->state_size <= 0 || m->state_block != nullptr)) {
        int rc = m->state_traverse(op, visit, arg);
        if (rc) return rc;
    }
    // cached_name is not visited because it is an exact str, which cannot be part of a reference
    // cycle.
    Kv_VISIT(m->attr_dict);
    return 0;
}

int moduleClear(KvObject *op) {
    KvModuleObject *m = asModule(op);
    if (m->state_clear && (m->state_size <= 0 || m->state_block != nullptr)) {
        int rc = m->state_clear(op);
        // An exception from the hook is reported and dropped here, so it does not leak into the
        // code that runs after the collection. A nonzero return code still ends the clear before
        // the dict is released.
        if (KvErr_Occurred()) {
            if (m->cached_name)
                KvErr_FormatUnraisable("Exception ignored in m_clear of module %U", m->cached_name);
            else
                KvErr_FormatUnraisable("Exception ignored in m_clear of module");
        }
        if (rc) return rc;
    }
    // From here on attr_dict is null although the module may still be reachable, which is why the
    // lookups in this file test it before use.
    Kv_CLEAR(m->attr_dict);
    return 0;
}

KvObject *moduleDir(KvObject *self, KvObject *) {
    Ref dict;
    // A plain module's dict can be read from the field. A subclass may supply its own __dict__, so
    // that case goes through attribute lookup and the result has to be checked.
    if (KvModule_CheckExact(self)) {
        dict = Ref::borrow(asModule(self)->attr_dict);
    } else {
        dict.reset(KvObject_GetAttrString(self, "__dict__"));
        if (!dict) return nullptr;
    }
    if (!dict || !KvDict_Check(dict.get())) {
        KvErr_SetString(KvExc_TypeError, "<module>.__dict__ is not a dictionary");
        return nullptr;
    }
    Ref dirName{KvUnicode_InternFromString("__dir__")};
    if (!dirName) return nullptr;
    KvObject *dirfunc = nullptr;
    // A __dir__ defined in the module replaces the default listing entirely, and its result is
    // returned unchecked. It may itself be a lazy import, hence the resolving lookup.
    if (dictLookupReify(dict.get(), dirName.get(), &dirfunc, false) < 0) return nullptr;
    if (dirfunc != nullptr) {
        Ref fn{dirfunc};
        return KvObject_CallNoArgs(fn.get());
    }
    return _KvDict_KeysAsList(dict.get());
}

KvObject *getAnnotate(KvObject *self, void *) {
    Ref dict{_KvModule_GetDictAttr(self)};
    if (!dict) return nullptr;
    KvObject *value = nullptr;
    if (KvDict_GetItemStringRef(dict.get(), "__annotate__", &value) < 0) return nullptr;
    if (value) return value;
    // The default None is written to the dict, so reading the attribute adds an __annotate__ entry
    // to a module that had none.
    if (KvDict_SetItemString(dict.get(), "__annotate__", Kv_None) < 0) return nullptr;
    Kv_RETURN_NONE;
}

int setAnnotate(KvObject *self, KvObject *value, void *) {
    if (value == nullptr) {
        KvErr_SetString(KvExc_TypeError, "cannot delete __annotate__ attribute");
        return -1;
    }
    if (value != Kv_None && KV_TYPE(value)->tp_call == nullptr) {
        KvErr_SetString(KvExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Ref dict{_KvModule_GetDictAttr(self)};
    if (!dict) return -1;
    if (KvDict_SetItemString(dict.get(), "__annotate__", value) < 0) return -1;
    // A new annotate function makes the stored __annotations__ stale, so the entry is removed and
    // the next read calls the function. Setting None leaves existing annotations alone. Popping an
    // absent key is not an error here.
    if (value != Kv_None) {
        Ref key{KvUnicode_FromString("__annotations__")};
        if (!key) return -1;
        if (KvDict_Pop(dict.get(), key.get(), nullptr) < 0) return -1;
    }
    return 0;
}

KvObject *getAnnotations(KvObject *self, void *) {
    Ref dict{_KvModule_GetDictAttr(self)};
    if (!dict) return nullptr;
    KvObject *value = nullptr;
    if (KvDict_GetItemStringRef(dict.get(), "__annotations__", &value) < 0) return nullptr;
    if (value) return value;

    // Finds out whether the module is still being imported. A missing __spec__ counts as finished.
    int initializing = 0;
    KvObject *spec = nullptr;
    KvObject *attrs = asModule(self)->attr_dict;
    if (attrs && KvDict_GetItemStringRef(attrs, "__spec__", &spec) < 0) return nullptr;
    if (spec) {
        initializing = _KvModuleSpec_InitializingFlag(spec);
        Kv_DECREF(spec);
        if (initializing < 0) return nullptr;
    }
    KvObject *annotate = nullptr;
    if (KvDict_GetItemStringRef(dict.get(), "__annotate__", &annotate) < 0) return nullptr;
    Ref annotateRef{annotate};
    Ref result;
    // Annotations are built on demand by calling __annotate__. If that is absent or not callable,
    // as with None, the result is a new empty dict.
    if (annotate && KV_TYPE(annotate)->tp_call != nullptr) {
        Ref one{KvLong_FromLong(1)};
        if (!one) return nullptr;
        result.reset(KvObject_CallOneArg(annotate, one.get()));
        if (!result) return nullptr;
        if (!KvDict_Check(result.get())) {
            KvErr_Format(KvExc_TypeError, "__annotate__() must return a dict, not %T", result.get());
            return nullptr;
        }
    } else {
        result.reset(KvDict_New());
        if (!result) return nullptr;
    }
    // The result is stored only once the import is over. During the import each read computes it
    // again, so an early read cannot fix an incomplete dict in place.
    if (!initializing && KvDict_SetItemString(dict.get(), "__annotations__", result.get()) < 0) return nullptr;
    return result.release();
}

int setAnnotations(KvObject *self, KvObject *value, void *) {
    Ref dict{_KvModule_GetDictAttr(self)};
    if (!dict) return -1;
    Ref annotations{KvUnicode_FromString("__annotations__")};
    Ref annotate{KvUnicode_FromString("__annotate__")};
    if (!annotations || !annotate) return -1;
    // Both setting and deleting end by removing __annotate__, so the old function cannot bring
    // back annotations that were replaced or deleted. Deleting annotations that are not stored
    // raises AttributeError and leaves __annotate__ untouched.
    if (value != nullptr) {
        if (KvDict_SetItem(dict.get(), annotations.get(), value) < 0) return -1;
    } else {
        int rc = KvDict_Pop(dict.get(), annotations.get(), nullptr);
        if (rc < 0) return -1;
        if (rc == 0) {
            KvErr_SetObject(KvExc_AttributeError, annotations.get());
            return -1;
        }
    }
    return KvDict_Pop(dict.get(), annotate.get(), nullptr) < 0 ? -1 : 0;
}

KvMethodEntry moduleMethods[] = {
    {"__dir__", KV_CFUNC(moduleDir), METH_ZEROARGS, "__dir__() -> list\nspecialized dir() implementation"},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry moduleMembers[] = {
    {"__dict__", Kv_T_OBJREF_OR_NONE, offsetof(KvModuleObject, attr_dict), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry moduleGetset[] = {
    {"__annotations__", getAnnotations, setAnnotations, nullptr, nullptr},
    {"__annotate__", getAnnotate, setAnnotate, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool checkModule(KvObject *m) {
    if (m != nullptr && KvModule_Check(m)) return true;
    KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
    return false;
}

/// The composed AttributeError of a failed module attribute lookup (mode 0).
void missingAttribute(KvModuleObject *m, KvObject *name) {
    // Tries explanations from the most specific to the plainest: a hidden standard library module,
    // a name clash during import, a circular import, an unfinished submodule, then the bare
    // message. If a lookup on the way fails, its own exception stands in place of the
    // AttributeError.
    KvObject *dict = m->attr_dict;
    KvObject *modName = nullptr;
    if (dict && KvDict_GetItemStringRef(dict, "__name__", &modName) < 0) return;
    Ref modNameRef{modName};
    if (!modName || !KvUnicode_Check(modName)) {
        KvErr_Format(KvExc_AttributeError, "module has no attribute '%U'", name);
        return;
    }
    KvObject *spec = nullptr;
    if (KvDict_GetItemStringRef(dict, "__spec__", &spec) < 0) return;
    Ref specRef{spec};
    if (!spec) {
        KvErr_Format(KvExc_AttributeError, "module '%U' has no attribute '%U'", modName, name);
        return;
    }
    KvObject *origin = nullptr;
    if (_KvModuleSpec_LocationOrigin(spec, &origin) < 0) return;
    Ref originRef{origin};
    // Without an origin there is no file to blame, so shadowing counts as 0. A result of 2 is
    // reported whether or not the import has finished, while other nonzero results matter only
    // during initialization.
    int shadows = origin ? moduleShadowing(origin, modName) : 0;
    if (shadows < 0) return;
    if (shadows == 2) {
        // A script named like a standard-library module hides it from every import.
        KvErr_Format(KvExc_AttributeError,
                     "module '%U' has no attribute '%U' (consider renaming '%U' since it has the same "
                     "name as the standard library module named '%U' and prevents importing that "
                     "standard library module)",
                     modName, name, origin, modName);
        return;
    }
    int initializing = _KvModuleSpec_InitializingFlag(spec);
    if (initializing < 0) return;
    if (initializing > 0 && shadows) {
        KvErr_Format(KvExc_AttributeError,
                     "module '%U' has no attribute '%U' (consider renaming '%U' if it has the same name "
                     "as a library you intended to import)",
                     modName, name, origin);
        return;
    }
    if (initializing > 0) {
        if (origin)
            KvErr_Format(KvExc_AttributeError,
                         "partially initialized module '%U' from '%U' has no attribute '%U' "
                         "(most likely due to a circular import)",
                         modName, origin, name);
        else
            KvErr_Format(KvExc_AttributeError,
                         "partially initialized module '%U' has no attribute '%U' "
                         "(most likely due to a circular import)",
                         modName, name);
        return;
    }
    // The spec may list submodules whose import has begun but not ended. If the requested name is
    // among them, the message speaks of the submodule and not of a missing attribute.
    KvObject *uninit = nullptr;
    if (KvObject_GetOptionalAttrString(spec, "_uninitialized_submodules", &uninit) < 0) return;
    Ref uninitRef{uninit};
    if (uninit) {
        int c = KvSequence_Contains(uninit, name);
        if (c < 0) return;
        if (c > 0) {
            KvErr_Format(KvExc_AttributeError,
                         "cannot access submodule '%U' of module '%U' (most likely due to a circular import)", name,
                         modName);
            return;
        }
    }
    KvErr_Format(KvExc_AttributeError, "module '%U' has no attribute '%U'", modName, name);
}

}  // namespace
}  // namespace kv

extern "C" {

// Reads go through _KvModule_GetAttro, which knows the __getattr__ hook and lazy imports, while
// writes and deletes take the generic path. Subclassing is allowed, so code that reads attr_dict
// directly must consider types that override __dict__.
KvTypeObject KvModule_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "module",
    .tp_basicsize = sizeof(KvModuleObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::moduleDealloc,
    .tp_repr = kv::moduleRepr,
    .tp_getattro = _KvModule_GetAttro,
    .tp_setattro = KvObject_GenericSetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE,
    .tp_doc = "module(name, doc=None)\n--\n\nCreate a module object.\n\n"
              "The name must be a string; the optional doc argument can have any type.",
    .tp_traverse = kv::moduleTraverse,
    .tp_clear = kv::moduleClear,
    .tp_weaklistoffset = offsetof(KvModuleObject, weakref_list),
    .tp_methods = kv::moduleMethods,
    .tp_members = kv::moduleMembers,
    .tp_getset = kv::moduleGetset,
    .tp_dictoffset = offsetof(KvModuleObject, attr_dict),
    .tp_init = kv::moduleTypeInit,
    .tp_new = kv::moduleTypeNew,
    .tp_free = KvObject_GC_Del,
};

// Accepts subclasses too and reads the type of op at once, so callers have to rule out null first.
int KvModule_Check(KvObject *op) noexcept {
    return KV_TYPE(op) == &KvModule_Type || KvType_IsSubtype(KV_TYPE(op), &KvModule_Type);
}

KvObject *KvModule_NewObject(KvObject *name) noexcept {
    kv::Ref op{kv::moduleAlloc(&KvModule_Type)};
    if (!op) return nullptr;
    KvModuleObject *m = kv::asModule(op.get());
    // The dict is filled before it is watched, so the watcher is not called for the standard
    // entries. On any failure the Ref releases the half-built module.
    if (kv::initDict(m, m->attr_dict, name, nullptr) < 0) return nullptr;
    if (KvDict_Watch(kv::kModuleDictWatcher, m->attr_dict) < 0) return nullptr;
    KvObject_GC_Track(op.get());
    return op.release();
}

KvObject *KvModule_New(const char *name) noexcept {
    kv::Ref nameObj{KvUnicode_FromString(name)};
    if (!nameObj) return nullptr;
    return KvModule_NewObject(nameObj.get());
}

int _KvModule_InitDict(KvObject *m, KvObject *dict, KvObject *name, KvObject *doc) noexcept {
    return kv::initDict(kv::asModule(m), dict, name, doc);
}

// Returns a borrowed reference. After the collector has cleared the module this is null with no
// exception set.
KvObject *KvModule_GetDict(KvObject *m) noexcept {
    if (m == nullptr || !KvModule_Check(m)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return kv::asModule(m)->attr_dict;
}

KvObject *KvModule_GetNameObject(KvObject *m) noexcept {
    if (!kv::checkModule(m)) return nullptr;
    KvObject *dict = kv::asModule(m)->attr_dict;
    KvObject *name = nullptr;
    if (dict != nullptr && KvDict_Check(dict)) {
        if (KvDict_GetItemStringRef(dict, "__name__", &name) < 0) return nullptr;
        if (name && KvUnicode_Check(name)) return name;
        Kv_XDECREF(name);
    }
    // One error covers a cleared dict, a missing __name__ and a __name__ that is not a str.
    if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "nameless module");
    return nullptr;
}

const char *KvModule_GetName(KvObject *m) noexcept {
    // The returned text belongs to the str object, so it must not be used after __name__ is
    // replaced or the module goes away.
    KvObject *name = KvModule_GetNameObject(m);
    if (name == nullptr) return nullptr;
    Kv_DECREF(name);  // the dict keeps the name alive
    return KvUnicode_AsUTF8(name);
}

// Returns the str, or None if __file__ is missing or not a str; null means that an exception is
// set. KvModule_GetFilenameObject turns the None into a SystemError, while _KvModule_CopyFileName
// treats it as an empty name.
KvObject *_KvModule_GetFileAttr(KvObject *m) noexcept {
    if (!kv::checkModule(m)) return nullptr;
    KvObject *dict = kv::asModule(m)->attr_dict;
    KvObject *file = nullptr;
    if (dict != nullptr && KvDict_GetItemStringRef(dict, "__file__", &file) < 0) return nullptr;
    if (file && KvUnicode_Check(file)) return file;
    Kv_XDECREF(file);
    Kv_RETURN_NONE;
}

KvObject *KvModule_GetFilenameObject(KvObject *m) noexcept {
    KvObject *file = _KvModule_GetFileAttr(m);
    if (file == nullptr) return nullptr;
    if (file == Kv_None) {
        KvErr_SetString(KvExc_SystemError, "module filename missing");
        return nullptr;
    }
    return file;
}

const char *KvModule_GetFilename(KvObject *m) noexcept {
    KvObject *file = KvModule_GetFilenameObject(m);
    if (file == nullptr) return nullptr;
    Kv_DECREF(file);  // the dict keeps it alive
    return KvUnicode_AsUTF8(file);
}

Kv_ssize_t _KvModule_CopyFileName(KvObject *m, char *buffer) noexcept {
    kv::Ref file{_KvModule_GetFileAttr(m)};
    if (!file) return -1;
    if (file.get() == Kv_None) {
        buffer[0] = '\0';
        return 0;
    }
    Kv_ssize_t len;
    const char *utf8 = KvUnicode_AsUTF8AndSize(file.get(), &len);
    if (utf8 == nullptr) return -1;
    if (len > 256) {
        KvErr_SetString(KvExc_ValueError, "__file__ too long");
        return -1;
    }
    std::memcpy(buffer, utf8, static_cast<size_t>(len) + 1);
    return len;
}

KvModuleDef *KvModule_GetDef(KvObject *m) noexcept {
    if (!kv::checkModule(m)) return nullptr;
    KvModuleObject *mod = kv::asModule(m);
    // The token is a KvModuleDef only when the flag says so; otherwise the cast would be wrong.
    // Null without an exception means a module that has no definition, whose token
    // KvModule_GetToken still returns.
    return mod->token_is_def ? static_cast<KvModuleDef *>(mod->module_token) : nullptr;
}

// Null has two meanings: a wrong argument, with an exception set, or a module without a state
// block, with none.
void *KvModule_GetState(KvObject *m) noexcept {
    if (!kv::checkModule(m)) return nullptr;
    return kv::asModule(m)->state_block;
}

// Sets no exception for a wrong argument, which suits the traverse, clear and free hooks that run
// during a collection.
void *KvModule_GetState_DuringGC(KvObject *m) noexcept {
    if (m == nullptr || !KvModule_Check(m)) return nullptr;
    return kv::asModule(m)->state_block;
}

int KvModule_GetStateSize(KvObject *m, Kv_ssize_t *size) noexcept {
    *size = -1;
    if (m == nullptr || !KvModule_Check(m)) {
        KvErr_Format(KvExc_TypeError, "expected module, got %T", m);
        return -1;
    }
    *size = kv::asModule(m)->state_size;
    return 0;
}

int KvModule_GetToken(KvObject *m, void **token) noexcept {
    *token = nullptr;
    if (m == nullptr || !KvModule_Check(m)) {
        KvErr_Format(KvExc_TypeError, "expected module, got %T", m);
        return -1;
    }
    *token = kv::asModule(m)->module_token;
    return 0;
}

int KvModule_GetToken_DuringGC(KvObject *m, void **token) noexcept {
    // Fails without an exception, unlike KvModule_GetToken, so the return code is the only sign of
    // failure.
    if (m == nullptr || !KvModule_Check(m)) return -1;
    *token = kv::asModule(m)->module_token;
    return 0;
}

// A null spec or a missing _initializing attribute counts as not initializing. The result is 1, 0,
// or -1 with an exception.
int _KvModuleSpec_InitializingFlag(KvObject *spec) noexcept {
    if (spec == nullptr) return 0;
    KvObject *value = nullptr;
    if (KvObject_GetOptionalAttrString(spec, "_initializing", &value) < 0) return -1;
    if (value == nullptr) return 0;
    int rc = KvObject_IsTrue(value);
    Kv_DECREF(value);
    return rc;
}

// Returns 1 with a new reference in origin. Returns 0 with null if the spec has no location or its
// origin is absent or not a str, and -1 on error.
int _KvModuleSpec_LocationOrigin(KvObject *spec, KvObject **origin) noexcept {
    *origin = nullptr;
    KvObject *has = nullptr;
    if (KvObject_GetOptionalAttrString(spec, "has_location", &has) < 0) return -1;
    if (has == nullptr) return 0;
    int truth = KvObject_IsTrue(has);
    Kv_DECREF(has);
    if (truth <= 0) return truth;
    KvObject *value = nullptr;
    if (KvObject_GetOptionalAttrString(spec, "origin", &value) < 0) return -1;
    if (value == nullptr) return 0;
    if (!KvUnicode_Check(value)) {
        Kv_DECREF(value);
        return 0;
    }
    *origin = value;
    return 1;
}

// Asks for the attribute and does not read the field, so a subclass that overrides __dict__ is
// respected. The result is a new reference that is known to be a dict.
KvObject *_KvModule_GetDictAttr(KvObject *m) noexcept {
    KvObject *dict = KvObject_GetAttrString(m, "__dict__");
    if (dict == nullptr) return nullptr;
    if (!KvDict_Check(dict)) {
        Kv_DECREF(dict);
        KvErr_SetString(KvExc_TypeError, "<module>.__dict__ is not a dictionary");
        return nullptr;
    }
    return dict;
}

KvObject *_KvModule_GetAttroImpl(KvObject *op, KvObject *name, int suppress) noexcept {
    KvModuleObject *m = kv::asModule(op);
    KvObject *attr = _KvObject_GenericGetAttrWithDict(op, name, nullptr, suppress);
    if (attr == nullptr) {
        // With suppress 0 the generic lookup reports a missing name by raising AttributeError,
        // which must be cleared before the fallbacks run. Any other exception is a real failure
        // and ends the lookup.
        if (suppress == 0) {
            if (!KvErr_ExceptionMatches(KvExc_AttributeError)) return nullptr;
            KvErr_Clear();
        } else if (KvErr_Occurred()) {
            return nullptr;
        }
        int pending = 0;
        // Three outcomes follow: an attribute to return, an exception, or neither. In the last
        // case pending tells whether the module dict has to be searched again.
        attr = _KvImport_ResolvePendingSubmoduleAttr(op, name, suppress, &pending);
        if (attr != nullptr) return attr;
        if (KvErr_Occurred()) return nullptr;
        if (pending && m->attr_dict != nullptr) {
            bool shadowedByDescriptor = false;
            // On a subclass, a descriptor on the type takes precedence over the module dict, so
            // the second lookup must not bypass it. For a plain module the check is skipped.
            if (KV_TYPE(op) != &KvModule_Type) {
                KvObject *descr = _KvType_Lookup(KV_TYPE(op), name);
                shadowedByDescriptor = descr != nullptr && KV_TYPE(descr)->tp_descr_get != nullptr;
            }
            if (!shadowedByDescriptor && KvDict_GetItemRef(m->attr_dict, name, &attr) < 0) return nullptr;
        }
    }
    if (attr != nullptr) {
        if (!kv::isLazyImport(attr)) return attr;
        // With suppress 1, a name this thread is already resolving yields null without an
        // exception, so the caller sees it as absent and the __getattr__ hook is not tried.
        return kv::reify(m->attr_dict, name, attr, suppress == 1);
    }
    if (m->attr_dict != nullptr) {
        kv::Ref hookName{KvUnicode_InternFromString("__getattr__")};
        if (!hookName) return nullptr;
        KvObject *hook = nullptr;
        if (kv::dictLookupReify(m->attr_dict, hookName.get(), &hook, suppress == 1) < 0) return nullptr;
        if (hook != nullptr) {
            kv::Ref hookRef{hook};
            KvObject *result = KvObject_CallOneArg(hook, name);
            // With suppress 1, an AttributeError from the hook just means the name is absent and
            // is cleared. Other exceptions still reach the caller.
            if (result == nullptr && suppress == 1 && KvErr_ExceptionMatches(KvExc_AttributeError)) KvErr_Clear();
            return result;
        }
    }
    // Only suppress 1 ends silently; other values get the composed AttributeError.
    if (suppress == 1) return nullptr;
    kv::missingAttribute(m, name);
    return nullptr;
}

KvObject *_KvModule_GetAttro(KvObject *m, KvObject *name) noexcept { return _KvModule_GetAttroImpl(m, name, 0); }

int _KvModule_DictWatcher(KvDict_WatchEvent event, KvObject *dict, KvObject *, KvObject *new_value) noexcept {
    // Only overwriting an entry with a lazy import resets the version of the key table. Other
    // events and values leave it alone.
    if (event == KvDict_EVENT_MODIFIED && new_value != nullptr && kv::isLazyImport(new_value))
        reinterpret_cast<KvDictObject *>(dict)->ma_keytable->kt_version = 0;
    return 0;
}

// Overwrites values with None and keeps the keys, because the dict is being iterated and deleting
// or adding keys would disturb KvDict_Next.
void _KvModule_WipeDict(KvObject *dict) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    const bool verbose = tstate != nullptr && tstate->interp->config.verbose >= 2;
    // Two passes: names with one leading underscore go first, so that objects the
    // module keeps private are gone before the public names their destructors use.
    for (int pass = 1; pass <= 2; pass++) {
        Kv_ssize_t pos = 0;
        KvObject *key;
        KvObject *value;
        while (KvDict_Next(dict, &pos, &key, &value)) {
            if (value == Kv_None || !KvUnicode_Check(key)) continue;
            Kv_ssize_t len = KvUnicode_GET_LENGTH(key);
            bool select;
            // Pass 1 takes "_" and "_x" but not "__name__", and the length test protects the empty
            // key. Pass 2 takes everything left except "__builtins__", which code run by the
            // remaining destructors may still need.
            if (pass == 1)
                select = len >= 1 && KvUnicode_READ_CHAR(key, 0) == '_' &&
                         (len == 1 || KvUnicode_READ_CHAR(key, 1) != '_');
            else
                select = !KvUnicode_EqualToUTF8(key, "__builtins__");
            if (!select) continue;
            if (verbose) {
                // A key that has no UTF-8 form is still wiped, only not named.
                if (const char *s = KvUnicode_AsUTF8(key))
                    KvSys_WriteStderr(pass == 1 ? "#   clear[1] %s\n" : "#   clear[2] %s\n", s);
                else
                    KvErr_Clear();
            }
            // A failure is reported and the loop goes on, so one bad entry does not keep the
            // others alive.
            if (KvDict_SetItem(dict, key, Kv_None) < 0)
                KvErr_FormatUnraisable("Exception ignored while clearing module dict");
        }
    }
}

}  // extern "C"

extern "C" {

KvObject *_KvModule_Dir(KvObject *module) noexcept { return kv::moduleDir(module, nullptr); }

// Passes false for checkResolving, so a value that this thread is already resolving goes on to
// _KvLazyImport_Reify and is not reported as absent.
int _KvModule_DictLookupReify(KvObject *dict, KvObject *key, KvObject **value) noexcept {
    return kv::dictLookupReify(dict, key, value, false);
}

}  // extern "C"
