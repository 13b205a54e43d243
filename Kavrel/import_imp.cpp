// Kavrel/import_imp.cpp: the _imp module, through which the import machinery written in
// Kavrel reaches the native services: the import lock, built-in and frozen modules,
// extension modules, code file names, source hashes and lazy-import completion. It has
// no state of its own: every function acts on the current interpreter.

#include "import_impl.h"

#include <cstring>


using kv::Ref;

// Owned by the buffer layer; may be absent from a build (bytes then stand in).
extern "C" KV_EXPORT KvObject *KvMemoryView_FromMemory(char *mem, Kv_ssize_t size, int flags) KV_NOEXCEPT;

namespace kv::imp {
namespace {

constexpr const char kDoc[] = "(Extremely) low-level import machinery bits as used by importlib.";

// Kv_BuildValue makes a new list on each call, so a caller may change its copy freely. The tagged
// suffix stands before the plain ".kvd" that it also ends with, and an importer that tries
// suffixes in order meets the more specific one first.
KvObject *extensionSuffixes(KvObject *, KvObject *) noexcept {
    return Kv_BuildValue("[ss]", ".tl316-win_amd64.kvd", ".kvd");
}

KvObject *lockHeld(KvObject *, KvObject *) noexcept {
    return KvBool_FromLong(_KvImport_LockHeld(_KvInterpreterState_GET()));
}

KvObject *acquireLock(KvObject *, KvObject *) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    // The depth test comes before the lock is touched, so a refusal leaves nothing to release.
    // Both conditions must hold: one remaining level with no headroom raises RecursionError, while
    // one remaining level with some headroom still goes on to take the lock.
    if (tstate->recursion_remaining < 2 && tstate->recursion_headroom == 0) {
        KvErr_SetString(KvExc_RecursionError, "maximum recursion depth exceeded while acquiring the import lock");
        return nullptr;
    }
    _KvImport_AcquireLock(tstate->interp);
    Kv_RETURN_NONE;
}

KvObject *releaseLock(KvObject *, KvObject *) noexcept {
    // A negative result is turned into RuntimeError here, which is how a release without a
    // matching acquire shows up in Kavrel code.
    if (_KvImport_ReleaseLock(_KvInterpreterState_GET()) < 0) {
        KvErr_SetString(KvExc_RuntimeError, "not holding the import lock");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

// Returns None when there is no such frozen module, otherwise a tuple of data, package flag and
// original name. The data item is None unless the caller asked for it with withdata.
KvObject *findFrozen(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"", "withdata", nullptr};
    KvObject *name = nullptr;
    int withdata = 0;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "U|$p:find_frozen", kwlist, &name, &withdata))
        return nullptr;
    KvFrozenInfo info;
    int status = _KvImport_FindFrozen(name, &info);
    // An absent or unusable name is an ordinary answer for a finder, which then lets another
    // finder try. The other failure statuses mean that the module was recognised but cannot be
    // used, so they raise.
    if (status == KV_FROZEN_NOT_FOUND || status == KV_FROZEN_BAD_NAME) Kv_RETURN_NONE;
    if (status != KV_FROZEN_OKAY) {
        _KvImport_RaiseFrozenError(status, name);
        return nullptr;
    }
    Ref data;
    if (withdata) {
        // The view is laid directly over the frozen bytes and nothing is copied. The const_cast
        // only satisfies the signature; KvBUF_READ is what keeps the resulting view read-only.
        char *mem = const_cast<char *>(reinterpret_cast<const char *>(info.data));
        data.reset(KvMemoryView_FromMemory(mem, info.size, KvBUF_READ));
        if (!data) return nullptr;
    } else {
        data.reset(Kv_NewRef(Kv_None));
    }
    Ref orig;
    // A missing original name and an empty one are reported alike, as None, so callers have one
    // case to test for.
    if (info.origname != nullptr && info.origname[0] != '\0') {
        orig.reset(KvUnicode_FromString(info.origname));
        if (!orig) return nullptr;
    } else {
        orig.reset(Kv_NewRef(Kv_None));
    }
    // The "O" codes make the tuple take references of its own, so data and orig can drop theirs
    // when they go out of scope.
    return Kv_BuildValue("(OOO)", data.get(), info.is_package ? Kv_True : Kv_False, orig.get());
}

// Builds a code object either from bytes the caller supplies or from the frozen tables. Passing
// None as the second argument is the same as leaving it out.
KvObject *getFrozenObject(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("get_frozen_object", nargs, 1, 2)) return nullptr;
    KvObject *name = args[0];
    if (!KvUnicode_Check(name)) {
        _KvArg_BadArgument("get_frozen_object", "argument 1", "str", name);
        return nullptr;
    }
    KvObject *dataobj = nargs > 1 ? args[1] : Kv_None;
    // Both structures start zeroed because the caller-supplied path fills in just three fields of
    // info; the remaining ones must read as null or zero.
    KvFrozenInfo info{};
    KvBufferView buf{};
    bool haveBuf = false;
    // The test is for the buffer interface and not for the bytes type, so other objects that
    // export a simple contiguous buffer are accepted too. The "bytes" in the error text below
    // names the expected kind.
    if (KvObject_CheckBuffer(dataobj)) {
        if (KvObject_GetBuffer(dataobj, &buf, KvBUF_SIMPLE) < 0) return nullptr;
        haveBuf = true;
        info.nameobj = name;
        // info.data points into the exporter's memory, so buf has to stay acquired until
        // unmarshalling has finished.
        info.data = static_cast<const unsigned char *>(buf.data);
        info.size = buf.byte_len;
    } else if (dataobj != Kv_None) {
        _KvArg_BadArgument("get_frozen_object", "argument 2", "bytes", dataobj);
        return nullptr;
    } else {
        // Unlike findFrozen, this treats a name that is not found as an error, because the caller
        // has asked for the code itself and there is nothing to return instead.
        int status = _KvImport_FindFrozen(name, &info);
        if (status != KV_FROZEN_OKAY) {
            _KvImport_RaiseFrozenError(status, name);
            return nullptr;
        }
    }
    KvObject *co = nullptr;
    // Empty data holds no code object, so it is reported as invalid before the unmarshaller sees
    // it. The second argument below tells the unmarshaller whether the bytes came from the frozen
    // tables (true) or from the caller (false).
    if (info.size == 0) _KvImport_RaiseFrozenError(KV_FROZEN_INVALID, name);
    else co = _KvImport_UnmarshalFrozen(&info, !haveBuf);
    // The release happens on success and failure alike, and co stays null when an error was raised
    // above, so one exit serves both outcomes.
    if (haveBuf) KvBuffer_Release(&buf);
    return co;
}

KvObject *isFrozenPackage(KvObject *, KvObject *name) noexcept {
    if (!KvUnicode_Check(name)) {
        _KvArg_BadArgument("is_frozen_package", "argument", "str", name);
        return nullptr;
    }
    KvFrozenInfo info;
    int status = _KvImport_FindFrozen(name, &info);
    // An excluded module still has a known package flag, so that status is let through here,
    // although isFrozen answers False for the same module.
    if (status != KV_FROZEN_OKAY && status != KV_FROZEN_EXCLUDED) {
        _KvImport_RaiseFrozenError(status, name);
        return nullptr;
    }
    return KvBool_FromLong(info.is_package);
}

// The two null arguments leave the optional inputs of the shared creation routine unset; the spec
// alone decides which module is made.
KvObject *createBuiltin(KvObject *, KvObject *spec) noexcept {
    return _KvImport_CreateBuiltin(_KvThreadState_GET(), nullptr, spec, nullptr);
}

KvObject *initFrozen(KvObject *, KvObject *name) noexcept {
    if (!KvUnicode_Check(name)) {
        _KvArg_BadArgument("init_frozen", "argument", "str", name);
        return nullptr;
    }
    // The result has three cases: negative is an error with its exception set, zero means no such
    // frozen module and gives None, and positive means the import ran, after which the module is
    // fetched by name.
    int r = KvImport_ImportFrozenModuleObject(name);
    if (r < 0) return nullptr;
    if (r == 0) Kv_RETURN_NONE;
    return _KvImport_GetOrCreateModule(_KvThreadState_GET(), name);
}

KvObject *isBuiltin(KvObject *, KvObject *name) noexcept {
    if (!KvUnicode_Check(name)) {
        _KvArg_BadArgument("is_builtin", "argument", "str", name);
        return nullptr;
    }
    // The answer is passed on as an int and not as a bool, so a caller can tell apart more than
    // two results.
    return KvLong_FromLong(_KvImport_IsBuiltin(name));
}

KvObject *isFrozen(KvObject *, KvObject *name) noexcept {
    if (!KvUnicode_Check(name)) {
        _KvArg_BadArgument("is_frozen", "argument", "str", name);
        return nullptr;
    }
    // Null is passed for the info because the status alone matters. Each status other than
    // KV_FROZEN_OKAY gives False here and does not raise.
    return KvBool_FromLong(_KvImport_FindFrozen(name, nullptr) == KV_FROZEN_OKAY);
}

KvObject *frozenModuleNames(KvObject *, KvObject *) noexcept { return _KvImport_FrozenModuleNames(); }

KvObject *overrideFrozen(KvObject *, KvObject *arg) noexcept {
    int v = KvLong_AsInt(arg);
    // -1 is both a legal value and the conversion's error mark, so the pending exception decides.
    // Passing -1 itself goes through to the override.
    if (v == -1 && KvErr_Occurred()) return nullptr;
    _KvImport_SetFrozenModulesOverride(_KvInterpreterState_GET(), v);
    Kv_RETURN_NONE;
}

KvObject *overrideMultiInterp(KvObject *, KvObject *arg) noexcept {
    int v = KvLong_AsInt(arg);
    if (v == -1 && KvErr_Occurred()) return nullptr;
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // The main interpreter is refused before anything is written, so a rejected call leaves the
    // setting as it was.
    if (interp == _KvRuntime.interpreters_main) {
        KvErr_SetString(KvExc_RuntimeError,
                        "_imp._override_multi_interp_extensions_check() cannot be used in the main interpreter");
        return nullptr;
    }
    // The previous value is returned so that a caller can put it back later.
    // _KvImport_RejectLegacyExtensionInSubinterp reads this field: positive refuses, negative
    // allows, zero defers to the interpreter's feature flag.
    int old = interp->imports.override_multi_interp_extensions_check;
    interp->imports.override_multi_interp_extensions_check = v;
    return KvLong_FromLong(old);
}

KvObject *createDynamic(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("create_dynamic", nargs, 1, 2)) return nullptr;
    // An omitted file argument is passed on as a null pointer, which differs from an explicit
    // None; the latter arrives as the None object.
    return _KvImport_CreateDynamic(args[0], nargs > 1 ? args[1] : nullptr);
}

// Serves both exec_dynamic and exec_builtin in the method table. A negative result counts as
// failure when an exception is pending; otherwise the number goes back to the caller unchanged.
KvObject *execBuiltinOrDynamic(KvObject *, KvObject *mod) noexcept {
    int r = _KvImport_ExecBuiltinOrDynamic(mod);
    if (r < 0 && KvErr_Occurred()) return nullptr;
    return KvLong_FromLong(r);
}

KvObject *fixCoFilename(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("_fix_co_filename", nargs, 2, 2)) return nullptr;
    if (!KvCode_Check(args[0])) {
        _KvArg_BadArgument("_fix_co_filename", "argument 1", "code", args[0]);
        return nullptr;
    }
    if (!KvUnicode_Check(args[1])) {
        _KvArg_BadArgument("_fix_co_filename", "argument 2", "str", args[1]);
        return nullptr;
    }
    KvObject *current = reinterpret_cast<KvCodeObj *>(args[0])->co_filename;
    // RichCompareBool gives 1, 0 or -1, so the error case has to be taken out before the value is
    // used as a truth value. Equal names skip the renaming entirely.
    int eq = KvObject_RichCompareBool(current, args[1], KvCmp_EQUAL);
    if (eq < 0) return nullptr;
    if (!eq) {
        Ref old = Ref::borrow(current);  // renaming drops the code's own reference
        if (_KvImport_RenameCodeFiles(args[0], old.get(), args[1]) < 0) return nullptr;
    }
    Kv_RETURN_NONE;
}

// Hashes the source with the key and returns the result as eight bytes, lowest byte first,
// whatever the byte order of the machine.
KvObject *sourceHash(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"key", "source", nullptr};
    long long key = 0;
    KvObject *source = nullptr;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "LO:source_hash", kwlist, &key, &source)) {
        // The key takes 64 bits; an oversized one is reported with the long conversion wording
        // rather than the generic text of the 64-bit conversion.
        if (KvErr_ExceptionMatches(KvExc_OverflowError)) {
            KvErr_Clear();
            KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C long");
        }
        return nullptr;
    }
    KvBufferView view{};
    if (KvObject_GetBuffer(source, &view, KvBUF_SIMPLE) < 0) return nullptr;
    // The signed key is reinterpreted as 64 unsigned bits, so a key of -1 becomes 2^64 - 1. The
    // hash reads the exporter's memory directly, which is why the view is released after it and
    // not before.
    Kv_hash_t h = _KvHash_SipHash13Bytes(static_cast<uint64_t>(key), 0, view.data, view.byte_len);
    KvBuffer_Release(&view);
    unsigned char out[8];
    uint64_t v = static_cast<uint64_t>(h);
    // Shifting fixes the order without depending on memory layout: a hash of 0x0102 gives 02, 01
    // and then six zero bytes. Casting to unsigned first keeps the right shifts from dragging in a
    // sign bit.
    for (int i = 0; i < 8; i++) out[i] = static_cast<unsigned char>(v >> (8 * i));
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(out), 8);
}

KvObject *setLazyAttributes(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("_set_lazy_attributes", nargs, 2, 2)) return nullptr;
    KvObject *name = args[1];
    if (!KvUnicode_Check(name)) {
        _KvArg_BadArgument("_set_lazy_attributes", "argument 2", "str", name);
        return nullptr;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    // The set of lazy modules may not exist, in which case there is nothing to discard and the
    // publishing step still runs.
    KvObject *lazy = tstate->interp->lazy_modules;
    // Discarding a name that is absent is not an error; a negative result alone stops the call.
    // The name leaves the set before it is published, so a failure while publishing does not put
    // it back.
    if (lazy != nullptr && KvSet_Discard(lazy, name) < 0) return nullptr;
    if (_KvImport_PublishLazySubmodule(tstate, name, 0) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Runs through the Kv_mod_exec slot for a newly made module object and adds the two values that
// depend on configuration or build. Returning -1 requires a pending exception, which the failed
// call has set.
int impExec(KvObject *module) noexcept {
    const KvConfig &config = _KvInterpreterState_GET()->config;
    // The configured mode is a wide string; -1 asks for its length to be measured up to the
    // terminator. Without a configured mode, "default" is published.
    Ref mode{config.check_hash_kvcs_mode != nullptr ? KvUnicode_FromWideChar(config.check_hash_kvcs_mode, -1)
                                                    : KvUnicode_FromString("default")};
    // AddObjectRef takes a reference of its own, so the Ref still drops the one made here on both
    // paths.
    if (!mode || KvModule_AddObjectRef(module, "check_hash_based_kvcs", mode.get()) < 0) return -1;
    Ref magic{KvLong_FromLong(kKvImportMagicNumber)};
    if (!magic || KvModule_AddObjectRef(module, "kvc_magic_number_token", magic.get()) < 0) return -1;
    return 0;
}

// The flags must agree with the C++ signature behind KV_CFUNC, since the cast hides a mismatch
// from the compiler: METH_ZEROARGS and METH_ONEARG functions take two objects, METH_VECTOR adds an
// array with a count, and METH_KWARGS adds the keyword names. The null entry ends the table.
KvMethodEntry impMethods[] = {
    {"extension_suffixes", KV_CFUNC(extensionSuffixes), METH_ZEROARGS,
     "extension_suffixes($module, /)\n--\n\nReturns the list of file suffixes used to identify extension modules."},
    {"lock_held", KV_CFUNC(lockHeld), METH_ZEROARGS,
     "lock_held($module, /)\n--\n\nReturn True if the import lock is currently held, else False."},
    {"acquire_lock", KV_CFUNC(acquireLock), METH_ZEROARGS,
     "acquire_lock($module, /)\n--\n\nAcquires the interpreter's import lock for the current thread."},
    {"release_lock", KV_CFUNC(releaseLock), METH_ZEROARGS,
     "release_lock($module, /)\n--\n\nRelease the interpreter's import lock."},
    {"find_frozen", KV_CFUNC(findFrozen), METH_VECTOR | METH_KWARGS,
     "find_frozen($module, name, /, *, withdata=False)\n--\n\nReturn info about the corresponding frozen module."},
    {"get_frozen_object", KV_CFUNC(getFrozenObject), METH_VECTOR,
     "get_frozen_object($module, name, data=None, /)\n--\n\nCreate a code object for a frozen module."},
    {"is_frozen_package", KV_CFUNC(isFrozenPackage), METH_ONEARG,
     "is_frozen_package($module, name, /)\n--\n\nReturns True if the module name is of a frozen package."},
    {"create_builtin", KV_CFUNC(createBuiltin), METH_ONEARG,
     "create_builtin($module, spec, /)\n--\n\nCreate an extension module."},
    {"init_frozen", KV_CFUNC(initFrozen), METH_ONEARG,
     "init_frozen($module, name, /)\n--\n\nInitializes a frozen module."},
    {"is_builtin", KV_CFUNC(isBuiltin), METH_ONEARG,
     "is_builtin($module, name, /)\n--\n\nReturns True if the module name corresponds to a built-in module."},
    {"is_frozen", KV_CFUNC(isFrozen), METH_ONEARG,
     "is_frozen($module, name, /)\n--\n\nReturns True if the module name corresponds to a frozen module."},
    {"_frozen_module_names", KV_CFUNC(frozenModuleNames), METH_ZEROARGS,
     "_frozen_module_names($module, /)\n--\n\nReturns the list of available frozen modules."},
    {"_override_frozen_modules_for_tests", KV_CFUNC(overrideFrozen), METH_ONEARG,
     "_override_frozen_modules_for_tests($module, override, /)\n--\n\n(internal-only) Override frozen modules."},
    {"_override_multi_interp_extensions_check", KV_CFUNC(overrideMultiInterp), METH_ONEARG,
     "_override_multi_interp_extensions_check($module, override, /)\n--\n\n(internal-only) Override the "
     "multi-interpreter extensions check."},
    {"create_dynamic", KV_CFUNC(createDynamic), METH_VECTOR,
     "create_dynamic($module, spec, file=<unrepresentable>, /)\n--\n\nCreate an extension module."},
    {"exec_dynamic", KV_CFUNC(execBuiltinOrDynamic), METH_ONEARG,
     "exec_dynamic($module, mod, /)\n--\n\nInitialize an extension module."},
    {"exec_builtin", KV_CFUNC(execBuiltinOrDynamic), METH_ONEARG,
     "exec_builtin($module, mod, /)\n--\n\nInitialize a built-in module."},
    {"_fix_co_filename", KV_CFUNC(fixCoFilename), METH_VECTOR,
     "_fix_co_filename($module, code, path, /)\n--\n\nChanges code.co_filename to specify the passed-in file path."},
    {"source_hash", KV_CFUNC(sourceHash), METH_VECTOR | METH_KWARGS,
     "source_hash($module, /, key, source)\n--\n\n"},
    {"_set_lazy_attributes", KV_CFUNC(setLazyAttributes), METH_VECTOR,
     "_set_lazy_attributes($module, modobj, name, /)\n--\n\nSets attributes to lazy submodules on the module, "
     "as side effects."},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo impAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// Having slots makes this a multi-phase module: the definition is handed over first and impExec
// fills in the module afterwards. The entry with id 0 ends the list.
KvSlotEntry impSlots[] = {
    {Kv_mod_abi, &impAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(impExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef impModuleDef = {KvModuleDef_HEAD_INIT, "_imp", kDoc, 0, impMethods, impSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv::imp

// Returns the prepared definition and not a finished module. No interpreter state is touched here;
// that waits for impExec.
extern "C" KV_EXPORT KvObject *KvInit__imp(void) noexcept { return KvModuleDef_Init(&kv::imp::impModuleDef); }
