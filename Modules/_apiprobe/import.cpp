// Modules/_apiprobe/import.cpp: the import area of _apiprobe: importing a module's attribute in
// one call, the interpreter's lazy-import mode and filter, and the lazy-import hook called with
// no current frame.
#include "apiprobe.h"
#include "internal/state.h"

namespace {

using kv::apiprobe::nullable;

// Both names are borrowed from the argument tuple, so nothing is released here. The imported
// attribute, or null with the exception set, goes straight back to the caller.
KvObject *import_module_attr(KvObject *, KvObject *args) noexcept {
    KvObject *modname, *attrname;
    if (!KvArg_ParseTuple(args, "OO", &modname, &attrname)) return nullptr;
    return KvImport_ImportModuleAttr(nullable(modname), nullable(attrname));
}

KvObject *import_module_attr_string(KvObject *, KvObject *args) noexcept {
    const char *modname, *attrname;
    Kv_ssize_t modlen, attrlen;
    // Each z# fills a pointer and a length, hence four addresses for two names. The z code also
    // accepts None, which arrives as a null pointer; the import call takes just the pointers.
    if (!KvArg_ParseTuple(args, "z#z#", &modname, &modlen, &attrname, &attrlen)) return nullptr;
    return KvImport_ImportModuleAttrString(modname, attrname);
}

KvObject *set_lazy_imports_mode(KvObject *, KvObject *args) noexcept {
    KvObject *mode;
    if (!KvArg_ParseTuple(args, "U", &mode)) return nullptr;
    // The two names map to the numbers 0 and 1, and get_lazy_imports_mode holds the reverse
    // mapping, so a new mode has to be added in both places. Other text raises ValueError before
    // the setter is called, leaving the mode as it was.
    if (KvUnicode_EqualToUTF8(mode, "normal")) {
        KvImport_SetLazyImportsMode(0);
    } else if (KvUnicode_EqualToUTF8(mode, "all")) {
        KvImport_SetLazyImportsMode(1);
    } else {
        KvErr_SetString(KvExc_ValueError, "invalid mode");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *get_lazy_imports_mode(KvObject *, KvObject *) noexcept {
    // A mode set as "all" is held as 1 and comes back as "all". A number without a name here
    // raises ValueError instead of returning a guess.
    switch (KvImport_GetLazyImportsMode()) {
        case 0: return KvUnicode_FromString("normal");
        case 1: return KvUnicode_FromString("all");
        default: KvErr_SetString(KvExc_ValueError, "unknown mode"); return nullptr;
    }
}

KvObject *set_lazy_imports_filter(KvObject *, KvObject *args) noexcept {
    KvObject *filter;
    if (!KvArg_ParseTuple(args, "O", &filter)) return nullptr;
    if (KvImport_SetLazyImportsFilter(filter) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *get_lazy_imports_filter(KvObject *, KvObject *) noexcept {
    KvObject *filter = KvImport_GetLazyImportsFilter();
    // Null has two meanings here: with an exception set the call failed, and without one there is
    // no filter, which is reported as None.
    if (!filter) {
        if (KvErr_Occurred()) return nullptr;
        Kv_RETURN_NONE;
    }
    return filter;
}

KvObject *lazy_import_without_frame(KvObject *, KvObject *arg) noexcept {
    // The hook is fetched while the frame is still in place, so this import runs normally and just
    // the hook call below runs without a frame.
    KvObject *hook = KvImport_ImportModuleAttrString("builtins", "__lazy_import__");
    if (!hook) return nullptr;
    KvThreadState *tstate = KvThreadState_Get();
    // The frame pointer belongs to the running thread and must be put back before returning, or
    // the code that called this probe would go on without its frame.
    KvInterpreterFrame *saved = tstate->current_frame;
    tstate->current_frame = nullptr;
    // The result may be null. It is not tested here because an early return would skip the restore
    // on the next line; null and its exception simply pass to the caller.
    KvObject *result = KvObject_CallOneArg(hook, arg);
    tstate->current_frame = saved;
    // The hook is released after the restore, so whatever the release triggers sees the normal
    // frame again.
    Kv_DECREF(hook);
    return result;
}

// The entry with a null name ends the table, so new probes go above it.
KvMethodEntry importMethods[] = {
    {"KvImport_ImportModuleAttr", KV_CFUNC(import_module_attr), METH_ARGTUPLE, nullptr},
    {"KvImport_ImportModuleAttrString", KV_CFUNC(import_module_attr_string), METH_ARGTUPLE, nullptr},
    {"KvImport_SetLazyImportsMode", KV_CFUNC(set_lazy_imports_mode), METH_ARGTUPLE, nullptr},
    {"KvImport_GetLazyImportsMode", KV_CFUNC(get_lazy_imports_mode), METH_ZEROARGS, nullptr},
    {"KvImport_SetLazyImportsFilter", KV_CFUNC(set_lazy_imports_filter), METH_ARGTUPLE, nullptr},
    {"KvImport_GetLazyImportsFilter", KV_CFUNC(get_lazy_imports_filter), METH_ZEROARGS, nullptr},
    {"lazy_import_without_frame", KV_CFUNC(lazy_import_without_frame), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_import(KvObject *m) noexcept { return KvModule_AddFunctions(m, importMethods); }
