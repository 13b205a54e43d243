// Modules/_pickle/pickle_module.cpp: the built-in module _pickle: its state, the tables taken from
// copyreg, _compat_pickle, codecs and functools, and the module functions.

#include <cstring>

#include "pickle_internal.h"

#include "internal/eval_names.h"
#include "internal/ref.h"

namespace kv::pickle {

// Sets up the _pickle module and gives its types and functions one shared state record. moduleExec
// creates the types and exceptions, then imports the tables and callables kept in that record. The
// dump and load functions parse their arguments here and pass the work on together with the state.
// Code that has the module object reads the state directly, while type methods find it through
// their type, so those types must be created against this module. One clearing routine serves
// failed setup, garbage collection and module release. The lifetime functions of the memo proxies
// live here too.
PickleModState *stateOfModule(KvObject *module) noexcept {
    return static_cast<PickleModState *>(KvModule_GetState(module));
}

// Looks the module up by its definition rather than taking the type's own module, so a subclass
// defined elsewhere still leads to this state. Returns null when the lookup fails, and callers
// must check for that before using the result.
PickleModState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &pickleModuleDef);
    return module ? stateOfModule(module) : nullptr;
}

namespace {

// Drops each reference and nulls its field, so a second call does nothing. That matters because
// moduleClear may run during collection and moduleFree runs the same code again later. A new field
// in the state has to be added here as well.
void clearState(PickleModState *st) noexcept {
    Kv_CLEAR(st->PickleError);
    Kv_CLEAR(st->PicklingError);
    Kv_CLEAR(st->UnpicklingError);
    Kv_CLEAR(st->dispatch_table);
    Kv_CLEAR(st->extension_registry);
    Kv_CLEAR(st->extension_cache);
    Kv_CLEAR(st->inverted_registry);
    Kv_CLEAR(st->name_mapping);
    Kv_CLEAR(st->import_mapping);
    Kv_CLEAR(st->reverse_name_mapping);
    Kv_CLEAR(st->reverse_import_mapping);
    Kv_CLEAR(st->codecs_encode);
    Kv_CLEAR(st->getattr);
    Kv_CLEAR(st->partial);
    Kv_CLEAR(st->Pickler_Type);
    Kv_CLEAR(st->Unpickler_Type);
    Kv_CLEAR(st->Pdata_Type);
    Kv_CLEAR(st->PicklerMemoProxy_Type);
    Kv_CLEAR(st->UnpicklerMemoProxy_Type);
}

/// Takes the named attributes of a module, each of which must be exactly a dict.
int takeDicts(const char *modname, const char *const *names, KvObject **const *fields, int n) noexcept {
    Ref module{KvImport_ImportModule(modname)};
    if (!module) return -1;
    for (int i = 0; i < n; ++i) {
        KvObject *value = KvObject_GetAttrString(module.get(), names[i]);
        if (!value) return -1;
        *fields[i] = value;
        // The value is stored before its type is checked, so the state already owns it when this
        // test fails. The caller's clearState then releases it, and no separate release is needed
        // on this path.
        if (!KvDict_CheckExact(value)) {
            KvErr_Format(KvExc_RuntimeError, "%s.%s should be a dict, not %.200s", modname, names[i],
                         KV_TYPE(value)->tp_name);
            return -1;
        }
    }
    return 0;
}

int fillImports(PickleModState *st) noexcept {
    KvObject *builtins = KvEval_GetBuiltins();
    if (!builtins) return -1;
    // The lookup gives 0 for a missing name without setting an error, and a negative value with
    // one set. Both are failures here, so the message is added just when no error is pending.
    if (KvDict_GetItemStringRef(builtins, "getattr", &st->getattr) <= 0) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "builtins has no getattr");
        return -1;
    }
    // The names and the field addresses are matched by position: entry i of one list fills entry i
    // of the other. Reordering one list alone would put a table in the wrong field without an
    // error, since they are all dicts.
    static const char *const copyregNames[] = {"dispatch_table", "_extension_registry", "_inverted_registry",
                                               "_extension_cache"};
    KvObject **const copyregFields[] = {&st->dispatch_table, &st->extension_registry, &st->inverted_registry,
                                        &st->extension_cache};
    if (takeDicts("copyreg", copyregNames, copyregFields, 4) < 0) return -1;
    static const char *const compatNames[] = {"NAME_MAPPING", "IMPORT_MAPPING", "REVERSE_NAME_MAPPING",
                                              "REVERSE_IMPORT_MAPPING"};
    KvObject **const compatFields[] = {&st->name_mapping, &st->import_mapping, &st->reverse_name_mapping,
                                       &st->reverse_import_mapping};
    if (takeDicts("_compat_pickle", compatNames, compatFields, 4) < 0) return -1;
    Ref codecs{KvImport_ImportModule("codecs")};
    if (!codecs || !(st->codecs_encode = KvObject_GetAttrString(codecs.get(), "encode"))) return -1;
    // Checked at setup so that a replaced codecs.encode is reported on import of the module rather
    // than in the middle of a later dump.
    if (!KvCallable_Check(st->codecs_encode)) {
        KvErr_Format(KvExc_RuntimeError, "codecs.encode should be a callable, not %.200s",
                     KV_TYPE(st->codecs_encode)->tp_name);
        return -1;
    }
    Ref functools{KvImport_ImportModule("functools")};
    if (!functools || !(st->partial = KvObject_GetAttrString(functools.get(), "partial"))) return -1;
    return 0;
}

// A null type means that its creation failed with the error already set, so that case is passed on
// as -1 without calling into the module.
int addType(KvObject *module, KvTypeObject *type) noexcept {
    return type ? KvModule_AddType(module, type) : -1;
}

// Runs the setup steps in order and stops at the first failure, leaving what was built so far in
// the state for moduleExec to clear. PickleError must exist before the two exceptions that use it
// as their base, and the imports come last.
int moduleExecBody(KvObject *module, PickleModState *st) noexcept {
    if (!(st->Pdata_Type = makePdataType(module)) || !(st->PicklerMemoProxy_Type = makePicklerMemoProxyType(module)) ||
        !(st->UnpicklerMemoProxy_Type = makeUnpicklerMemoProxyType(module)) ||
        !(st->Pickler_Type = makePicklerType(module)) || !(st->Unpickler_Type = makeUnpicklerType(module)))
        return -1;
    if (addType(module, &KvPickleBuffer_Type) < 0 || addType(module, st->Pickler_Type) < 0 ||
        addType(module, st->Unpickler_Type) < 0)
        return -1;
    st->PickleError = KvErr_NewException("_pickle.PickleError", nullptr, nullptr);
    if (!st->PickleError) return -1;
    st->PicklingError = KvErr_NewException("_pickle.PicklingError", st->PickleError, nullptr);
    if (!st->PicklingError) return -1;
    st->UnpicklingError = KvErr_NewException("_pickle.UnpicklingError", st->PickleError, nullptr);
    if (!st->UnpicklingError) return -1;
    // The module gets references of its own to the exceptions. The state keeps the originals, so
    // raising them from native code does not depend on the module's attributes staying unchanged.
    if (KvModule_AddObjectRef(module, "PickleError", st->PickleError) < 0 ||
        KvModule_AddObjectRef(module, "PicklingError", st->PicklingError) < 0 ||
        KvModule_AddObjectRef(module, "UnpicklingError", st->UnpicklingError) < 0)
        return -1;
    return fillImports(st);
}

// Either fills the whole state or leaves it cleared, so a failed import does not hold on to half
// of the tables.
int moduleExec(KvObject *module) noexcept {
    PickleModState *st = stateOfModule(module);
    if (moduleExecBody(module, st) < 0) {
        clearState(st);
        return -1;
    }
    return 0;
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<PickleModState *>(KvModule_GetState_DuringGC(module));
    if (!st) return 0;
    // Visits the state as a plain array of object pointers, which requires every member of
    // PickleModState to be pointer-sized and to hold an object or null. A member of another kind,
    // such as a counter, would be visited as if it were an object.
    KvObject **fields = reinterpret_cast<KvObject **>(st);
    for (size_t i = 0; i < sizeof(PickleModState) / sizeof(KvObject *); ++i) Kv_VISIT(fields[i]);
    return 0;
}

int moduleClear(KvObject *module) noexcept {
    // The state can be null if the module is torn down before it was allocated.
    if (PickleModState *st = stateOfModule(module)) clearState(st);
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

const char *const kDumpKeywords[] = {"obj", "file", "protocol", "fix_imports", "buffer_callback", nullptr};
const char *const kDumpsKeywords[] = {"obj", "protocol", "fix_imports", "buffer_callback", nullptr};
const char *const kLoadKeywords[] = {"file", "fix_imports", "encoding", "errors", "buffers", nullptr};
// The empty first name makes the data argument of loads positional-only, while load accepts its
// file by keyword.
const char *const kLoadsKeywords[] = {"", "fix_imports", "encoding", "errors", "buffers", nullptr};

// In the format, arguments after the bar are optional and those after the dollar sign are
// keyword-only. The defaults must be set before parsing, because the parser leaves the variables
// of omitted arguments untouched.
KvObject *moduleDump(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *obj, *file, *protocol = Kv_None, *cb = Kv_None;
    int fix = 1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|O$pO:dump", kDumpKeywords, &obj, &file, &protocol, &fix, &cb))
        return nullptr;
    return dumpToFile(stateOfModule(module), obj, file, protocol, fix, cb);
}

KvObject *moduleDumps(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *obj, *protocol = Kv_None, *cb = Kv_None;
    int fix = 1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|O$pO:dumps", kDumpsKeywords, &obj, &protocol, &fix, &cb))
        return nullptr;
    return dumpToBytes(stateOfModule(module), obj, protocol, fix, cb);
}

}  // namespace

// Converts an optional str argument to UTF-8 text. A null value leaves the output as it was, so
// callers set their default first. The pointer belongs to the str object and is good for as long
// as the caller's arguments keep that object alive.
bool textArg(const char *fname, const char *argname, KvObject *value, const char **out) noexcept {
    if (!value) return true;
    if (!KvUnicode_Check(value)) {
        _KvArg_BadArgument(fname, argname, "str", value);
        return false;
    }
    Kv_ssize_t n;
    const char *s = KvUnicode_AsUTF8AndSize(value, &n);
    if (!s) return false;
    // A str may contain a null character, and C string functions would stop there. For instance, a
    // name of 7 bytes with a null at offset 3 has a strlen of 3, so the lengths differ and it is
    // refused instead of being cut short.
    if (static_cast<size_t>(n) != std::strlen(s)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return false;
    }
    *out = s;
    return true;
}

namespace {

// Serves both load and loads. The character at index 4 of the name tells them apart: it is 's' in
// "loads" and the terminating null in "load". The same test picks the format, and decides whether
// the source is passed on as a file or as in-memory data.
KvObject *moduleLoadCommon(KvObject *module, const char *fname, const char *const *kw, KvObject *args,
                           KvObject *kwargs) noexcept {
    KvObject *source, *enc = nullptr, *err = nullptr, *buffers = nullptr;
    int fix = 1;
    const char *format = fname[4] == 's' ? "O|$pOOO:loads" : "O|$pOOO:load";
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, kw, &source, &fix, &enc, &err, &buffers)) return nullptr;
    const char *encoding = "ASCII", *errors = "strict";
    if (!textArg(fname, "argument 'encoding'", enc, &encoding) || !textArg(fname, "argument 'errors'", err, &errors))
        return nullptr;
    bool isFile = fname[4] != 's';
    return loadFrom(stateOfModule(module), isFile ? source : nullptr, isFile ? nullptr : source, fix, encoding,
                    errors, buffers);
}

KvObject *moduleLoad(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    return moduleLoadCommon(module, "load", kLoadKeywords, args, kwargs);
}

KvObject *moduleLoads(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    return moduleLoadCommon(module, "loads", kLoadsKeywords, args, kwargs);
}

KvMethodEntry moduleMethods[] = {
    {"dump", KV_CFUNC(moduleDump), METH_ARGTUPLE | METH_KWARGS,
     "dump($module, /, obj, file, protocol=None, *, fix_imports=True, buffer_callback=None)\n--\n\n"
     "Write a pickled representation of obj to the open file object file."},
    {"dumps", KV_CFUNC(moduleDumps), METH_ARGTUPLE | METH_KWARGS,
     "dumps($module, /, obj, protocol=None, *, fix_imports=True, buffer_callback=None)\n--\n\n"
     "Return the pickled representation of the object as a bytes object."},
    {"load", KV_CFUNC(moduleLoad), METH_ARGTUPLE | METH_KWARGS,
     "load($module, /, file, *, fix_imports=True, encoding='ASCII', errors='strict', buffers=())\n--\n\n"
     "Read and return an object from the pickle data stored in a file."},
    {"loads", KV_CFUNC(moduleLoads), METH_ARGTUPLE | METH_KWARGS,
     "loads($module, data, /, *, fix_imports=True, encoding='ASCII', errors='strict', buffers=())\n--\n\n"
     "Read and return an object from the given pickle data."},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo pickleAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &pickleAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

}  // namespace

// The proxy holds a strong reference to its owner, so the memo outlives other references to the
// pickler or unpickler. Tracking starts after the owner is set, so the collector does not see an
// unset field.
KvObject *newMemoProxy(KvTypeObject *type, KvObject *owner) noexcept {
    auto *m = KvObject_GC_New(MemoProxy, type);
    if (!m) return nullptr;
    m->owner = Kv_NewRef(owner);
    KvObject_GC_Track(reinterpret_cast<KvObject *>(m));
    return reinterpret_cast<KvObject *>(m);
}

int memoProxyTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(reinterpret_cast<MemoProxy *>(op)->owner);
    return 0;
}

// Nulls the field before releasing the owner, because the release can run other code that reaches
// this proxy. After this the owner is null, which the proxy methods have to allow for.
int memoProxyClear(KvObject *op) noexcept {
    auto *m = reinterpret_cast<MemoProxy *>(op);
    KvObject *old = m->owner;
    m->owner = nullptr;
    Kv_XDECREF(old);
    return 0;
}

// Untracks first so the collector cannot visit a half-destroyed object. The type is read at the
// start and released last, since an instance of a heap type holds a reference to it and tp_free is
// still needed from it.
void memoProxyDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    memoProxyClear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvModuleDef pickleModuleDef = {
    KvModuleDef_HEAD_INIT,
    "_pickle",
    "Optimized native implementation of the pickle module.",
    sizeof(PickleModState),
    moduleMethods,
    moduleSlots,
    moduleTraverse,
    moduleClear,
    moduleFree,
};

}  // namespace kv::pickle

// Returns the definition, not a finished module: the import system creates the module from it and
// then runs the exec slot, moduleExec.
extern "C" KV_EXPORT KvObject *KvInit__pickle(void) noexcept { return KvModuleDef_Init(&kv::pickle::pickleModuleDef); }
