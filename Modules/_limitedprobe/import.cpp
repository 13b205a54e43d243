// Modules/_limitedprobe/import.cpp: the import functions of the stable interface. Each module
// function bears the name of the interface function it calls.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// The exec probes hand their object to functions that read it as a code object without testing
// it, so anything else (None included) is refused first. The limited interface offers no code
// type to compare with; the type of a code object compiled here stands for it.
bool codeGiven(KvObject *code) noexcept {
    // A null code, which is what nullable makes of None, leaves here with the SystemError set by
    // objectGiven. The test has to come before Kv_TYPE(code), which reads the object.
    if (!objectGiven(code)) return false;
    // The sample is compiled anew on each call from the expression 0 in eval mode. If compiling
    // fails, the probe fails too and the compiler's own error is the one reported.
    KvObject *sample = Kv_CompileString("0", "<probe>", Kv_eval_input);
    if (!sample) return false;
    // The types must be identical, so a subtype would not pass. The answer is kept as a bool
    // because the sample is released on the next line, before the error is formatted.
    bool isCode = Kv_TYPE(sample) == Kv_TYPE(code);
    Kv_DECREF(sample);
    if (!isCode) KvErr_Format(KvExc_TypeError, "expected a code object, not %T", code);
    return isCode;
}

KvObject *get_magic_number(KvObject *, KvObject *) noexcept { return KvLong_FromLong(KvImport_GetMagicNumber()); }

// A null tag becomes None, not a failure: this probe sets no exception of its own.
KvObject *get_magic_tag(KvObject *, KvObject *) noexcept {
    const char *tag = KvImport_GetMagicTag();
    return tag ? KvUnicode_FromString(tag) : noneRef();
}

// The interface lends the dictionary without giving up a reference, so the probe takes its own
// before handing it to the caller.
KvObject *get_module_dict(KvObject *, KvObject *) noexcept { return newRefOrNull(KvImport_GetModuleDict()); }

// A module not imported yet gives the class KeyError, to tell it apart from an error.
KvObject *get_module(KvObject *, KvObject *name) noexcept {
    // An exception left over from earlier would make a module that is merely absent look like a
    // failed lookup below, since both give null and only the error indicator separates them.
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    KvObject *module = KvImport_GetModule(nullable(name));
    // A module comes back as the new reference the interface already made, hence no newRefOrNull.
    // Null with an exception set passes the failure on.
    if (module || KvErr_Occurred()) return module;
    // The class is returned as an ordinary value, not raised, so the caller compares the result
    // with KeyError instead of catching it.
    return Kv_NewRef(KvExc_KeyError);
}

// The result is borrowed, so it needs a new reference here. None as the name reaches the interface
// as null, and a null result passes through with its error.
KvObject *add_module_object(KvObject *, KvObject *name) noexcept {
    return newRefOrNull(KvImport_AddModuleObject(nullable(name)));
}

// The z# format turns None into a null pointer, which textGiven refuses with a TypeError. The
// parser needs somewhere to write the length, but the call takes the pointer alone, so the name
// ends at its first zero byte.
KvObject *add_module(KvObject *, KvObject *args) noexcept {
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "z#", &name, &size)) return nullptr;
    if (!textGiven(name, "name")) return nullptr;
    return newRefOrNull(KvImport_AddModule(name));
}

KvObject *add_module_ref(KvObject *, KvObject *args) noexcept {
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "z#", &name, &size)) return nullptr;
    if (!textGiven(name, "name")) return nullptr;
    // Unlike KvImport_AddModule, this function already returns a new reference. Wrapping it in
    // newRefOrNull would leak one on each call.
    return KvImport_AddModuleRef(name);
}

KvObject *import_import(KvObject *, KvObject *name) noexcept { return KvImport_Import(nullable(name)); }

KvObject *import_module(KvObject *, KvObject *args) noexcept {
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "z#", &name, &size)) return nullptr;
    if (!textGiven(name, "name")) return nullptr;
    return KvImport_ImportModule(name);
}

KvObject *import_module_no_block(KvObject *, KvObject *args) noexcept {
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "z#", &name, &size)) return nullptr;
    if (!textGiven(name, "name")) return nullptr;
    return KvImport_ImportModuleNoBlock(name);
}

KvObject *import_module_ex(KvObject *, KvObject *args) noexcept {
    const char *name;
    Kv_ssize_t size;
    KvObject *globals, *locals, *fromlist;
    if (!KvArg_ParseTuple(args, "z#OOO", &name, &size, &globals, &locals, &fromlist)) return nullptr;
    if (!textGiven(name, "name")) return nullptr;
    // Only the name is guarded. None for globals, locals or fromlist is passed on as null, so
    // callers can exercise the interface with those arguments left out.
    return KvImport_ImportModuleEx(name, nullable(globals), nullable(locals), nullable(fromlist));
}

KvObject *import_module_level(KvObject *, KvObject *args) noexcept {
    const char *name;
    Kv_ssize_t size;
    KvObject *globals, *locals, *fromlist;
    int level;
    if (!KvArg_ParseTuple(args, "z#OOOi", &name, &size, &globals, &locals, &fromlist, &level)) return nullptr;
    if (!textGiven(name, "name")) return nullptr;
    return KvImport_ImportModuleLevel(name, nullable(globals), nullable(locals), nullable(fromlist), level);
}

KvObject *import_module_level_object(KvObject *, KvObject *args) noexcept {
    KvObject *name, *globals, *locals, *fromlist;
    int level;
    if (!KvArg_ParseTuple(args, "OOOOi", &name, &globals, &locals, &fromlist, &level)) return nullptr;
    // The name is an object here, not a C string, so textGiven does not apply: None goes through
    // as null and the interface itself answers for it. The level is passed on unchanged.
    return KvImport_ImportModuleLevelObject(nullable(name), nullable(globals), nullable(locals), nullable(fromlist),
                                            level);
}

KvObject *import_frozen_module(KvObject *, KvObject *args) noexcept {
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "z#", &name, &size)) return nullptr;
    if (!textGiven(name, "name")) return nullptr;
    // The status is an int: 0 and 1 both come back as integers, while -1 gives null and must have
    // an exception set, or intResult ends the process.
    return intResult(KvImport_ImportFrozenModule(name));
}

KvObject *import_frozen_module_object(KvObject *, KvObject *name) noexcept {
    return intResult(KvImport_ImportFrozenModuleObject(nullable(name)));
}

KvObject *exec_code_module(KvObject *, KvObject *args) noexcept {
    const char *name;
    Kv_ssize_t size;
    KvObject *code;
    if (!KvArg_ParseTuple(args, "z#O", &name, &size, &code)) return nullptr;
    // The name is tested before the code, so when both are None the caller sees the TypeError
    // about the name and not the SystemError about the code.
    if (!textGiven(name, "name")) return nullptr;
    if (!codeGiven(nullable(code))) return nullptr;
    return KvImport_ExecCodeModule(name, nullable(code));
}

KvObject *exec_code_module_ex(KvObject *, KvObject *args) noexcept {
    const char *name, *pathname;
    Kv_ssize_t size, pathSize;
    KvObject *code;
    if (!KvArg_ParseTuple(args, "z#Oz#", &name, &size, &code, &pathname, &pathSize)) return nullptr;
    if (!textGiven(name, "name")) return nullptr;
    if (!codeGiven(nullable(code))) return nullptr;
    // A pathname of None is not refused: it reaches the interface as a null pointer. By now the
    // code is known to be non-null, so nullable leaves it as it is.
    return KvImport_ExecCodeModuleEx(name, nullable(code), pathname);
}

KvObject *exec_code_module_with_pathnames(KvObject *, KvObject *args) noexcept {
    const char *name, *pathname, *cpathname;
    Kv_ssize_t size, pathSize, cpathSize;
    KvObject *code;
    if (!KvArg_ParseTuple(args, "z#Oz#z#", &name, &size, &code, &pathname, &pathSize, &cpathname, &cpathSize))
        return nullptr;
    if (!textGiven(name, "name")) return nullptr;
    if (!codeGiven(nullable(code))) return nullptr;
    return KvImport_ExecCodeModuleWithPathnames(name, nullable(code), pathname, cpathname);
}

KvObject *exec_code_module_object(KvObject *, KvObject *args) noexcept {
    KvObject *name, *code, *pathname, *cpathname;
    if (!KvArg_ParseTuple(args, "OOOO", &name, &code, &pathname, &cpathname)) return nullptr;
    // Only the code is checked. The name and both paths may be None and then arrive as null.
    if (!codeGiven(nullable(code))) return nullptr;
    return KvImport_ExecCodeModuleObject(nullable(name), nullable(code), nullable(pathname), nullable(cpathname));
}

// The flag in each row must fit how the function reads its second parameter: METH_ZEROARGS probes
// ignore it, METH_ONEARG probes use it as the argument itself, and METH_ARGTUPLE probes unpack it
// with KvArg_ParseTuple. A wrong flag would hand a probe the wrong kind of object. The row of
// nulls ends the table, so new probes go above it.
KvMethodEntry importMethods[] = {
    {"KvImport_GetMagicNumber", KV_CFUNC(get_magic_number), METH_ZEROARGS, nullptr},
    {"KvImport_GetMagicTag", KV_CFUNC(get_magic_tag), METH_ZEROARGS, nullptr},
    {"KvImport_GetModuleDict", KV_CFUNC(get_module_dict), METH_ZEROARGS, nullptr},
    {"KvImport_GetModule", KV_CFUNC(get_module), METH_ONEARG, nullptr},
    {"KvImport_AddModuleObject", KV_CFUNC(add_module_object), METH_ONEARG, nullptr},
    {"KvImport_AddModule", KV_CFUNC(add_module), METH_ARGTUPLE, nullptr},
    {"KvImport_AddModuleRef", KV_CFUNC(add_module_ref), METH_ARGTUPLE, nullptr},
    {"KvImport_Import", KV_CFUNC(import_import), METH_ONEARG, nullptr},
    {"KvImport_ImportModule", KV_CFUNC(import_module), METH_ARGTUPLE, nullptr},
    {"KvImport_ImportModuleNoBlock", KV_CFUNC(import_module_no_block), METH_ARGTUPLE, nullptr},
    {"KvImport_ImportModuleEx", KV_CFUNC(import_module_ex), METH_ARGTUPLE, nullptr},
    {"KvImport_ImportModuleLevel", KV_CFUNC(import_module_level), METH_ARGTUPLE, nullptr},
    {"KvImport_ImportModuleLevelObject", KV_CFUNC(import_module_level_object), METH_ARGTUPLE, nullptr},
    {"KvImport_ImportFrozenModule", KV_CFUNC(import_frozen_module), METH_ARGTUPLE, nullptr},
    {"KvImport_ImportFrozenModuleObject", KV_CFUNC(import_frozen_module_object), METH_ONEARG, nullptr},
    {"KvImport_ExecCodeModule", KV_CFUNC(exec_code_module), METH_ARGTUPLE, nullptr},
    {"KvImport_ExecCodeModuleEx", KV_CFUNC(exec_code_module_ex), METH_ARGTUPLE, nullptr},
    {"KvImport_ExecCodeModuleWithPathnames", KV_CFUNC(exec_code_module_with_pathnames), METH_ARGTUPLE, nullptr},
    {"KvImport_ExecCodeModuleObject", KV_CFUNC(exec_code_module_object), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// It stands outside the unnamed namespace because the module's exec calls it from another source
// file. A negative result there stops the registration of the areas that follow.
int limitedprobe_init_import(KvObject *m) noexcept { return KvModule_AddFunctions(m, importMethods) < 0 ? -1 : 0; }
