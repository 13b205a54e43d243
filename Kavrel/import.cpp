// Kavrel/import.cpp: the native half of import for one interpreter: the modules mapping,
// the core entry every import statement reaches, relative-name resolution, waiting for
// modules another thread initialises, the import-time trace, traceback trimming, and
// the conveniences native code uses. Searching and loading live in _frozen_importlib.
// Invariant: every failed core import leaves the machinery's own frames out of the
// traceback (unless verbose), so users see their own code first.

#include "import_impl.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <string>

#include "internal/eval_entry.h"
#include "internal/eval_names.h"
#include "internal/frame.h"

using kv::Ref;

// Owned by the thread layer, which may be absent from a build.
extern "C" {
KV_EXPORT KvThreadState *KvEval_SaveThread(void) KV_NOEXCEPT;
KV_EXPORT void KvEval_RestoreThread(KvThreadState *tstate) KV_NOEXCEPT;
}

namespace kv::imp {

// Knows just the three names compared below; another name, a missing thread state or a negative
// stored value gives the fallback.
int configInt(const char *name, int fallback) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate == nullptr) return fallback;
    // Read straight from the interpreter's configuration: the import entry consults these
    // on every import, so no object is made for them. A record that was never filled
    // (an interpreter made without a configuration) gives the fallback.
    const KvConfig &config = tstate->interp->config;
    if (config._config_init == 0) return fallback;
    int value;
    if (std::strcmp(name, "verbose") == 0) value = config.verbose;
    else if (std::strcmp(name, "import_time") == 0) value = config.import_time;
    else if (std::strcmp(name, "use_frozen_modules") == 0) value = config.use_frozen_modules;
    else return fallback;
    return value < 0 ? fallback : value;
}

// Prefers the function saved on the interpreter, then __import__ from the builtins dict, and
// lastly None. The result is borrowed, so callers pass it on as an argument without releasing it.
KvObject *importFunc(KvInterpreterState *interp) noexcept {
    if (interp->imports.import_func != nullptr) return interp->imports.import_func;
    if (interp->builtins != nullptr && KvDict_Check(interp->builtins)) {
        KvObject *f = KvDict_GetItemWithError(interp->builtins, Ref(KvUnicode_FromString("__import__")).get());
        if (f != nullptr) return f;
        KvErr_Clear();
    }
    return Kv_None;
}

// Calls a function of the installed importlib by name. The arguments stay the caller's; the result
// is a new reference, or null with an error set, an ImportError when the machinery is not there
// yet.
KvObject *callImportlib(KvInterpreterState *interp, const char *attr, KvObject *const *args,
                        Kv_ssize_t nargs) noexcept {
    KvObject *importlib = interp->imports.importlib;
    if (importlib == nullptr) {
        KvErr_SetString(KvExc_ImportError, "the import machinery is not installed");
        return nullptr;
    }
    Ref fn{KvObject_GetAttrString(importlib, attr)};
    if (!fn) return nullptr;
    return KvObject_Vectorcall(fn.get(), args, static_cast<size_t>(nargs), nullptr);
}

// Null and non-string objects compare unequal instead of raising, so callers can hand in an
// attribute or an unset name unchecked.
bool strEquals(KvObject *str, const char *text) noexcept {
    return str != nullptr && KvUnicode_Check(str) && _KvUnicode_EqualToASCIIString(str, text);
}

// Searches the half-open range from start to end and returns an index or -1. Backwards through
// "a.b.c" with end 5 it finds 3; passing that 3 as the next end finds 1, which is how relative
// names climb package by package.
Kv_ssize_t findChar(KvObject *str, Kv_UCS4 ch, Kv_ssize_t start, Kv_ssize_t end, bool reverse) noexcept {
    if (reverse) {
        for (Kv_ssize_t i = end - 1; i >= start; i--)
            if (KvUnicode_ReadChar(str, i) == ch) return i;
    } else {
        for (Kv_ssize_t i = start; i < end; i++)
            if (KvUnicode_ReadChar(str, i) == ch) return i;
    }
    return -1;
}

uint64_t currentThreadId() noexcept { return static_cast<uint64_t>(pthread_self()); }

void writeStderr(const char *text) noexcept {
    // sys.stderr is the place users look; before it exists the C stream serves.
    if (_KvThreadState_GET() != nullptr && _KvInterpreterState_GET()->sysdict != nullptr) {
        // A pending exception is set aside while the text is written and put back afterwards, so a
        // message can be printed in the middle of error handling.
        KvObject *saved = KvErr_GetRaisedException();
        // Passed through "%s" so that percent signs in the text are not taken for format
        // directives.
        KvSys_WriteStderr("%s", text);
        KvErr_SetRaisedException(saved);
        return;
    }
    std::fputs(text, stderr);
}

}  // namespace kv::imp

namespace {

using kv::imp::strEquals;

// Borrowed, and null before the mapping is set up or after shutdown. Callers must handle null,
// unlike those of KvImport_GetModuleDict, which aborts.
KvObject *modulesOf(KvInterpreterState *interp) noexcept { return interp->modules; }

// Returns null so that functions returning an object can raise and leave in one statement.
KvObject *noModulesError() noexcept {
    KvErr_SetString(KvExc_RuntimeError, "unable to get sys.modules");
    return nullptr;
}

// A monotonic clock keeps import timings unaffected by changes to the wall clock. A failed read
// gives 0.
int64_t monotonicNs() noexcept {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Rounds up, so a very short import does not show as zero: 1 ns gives 1, 1000 ns gives 1 and 1001
// ns gives 2. For negative input truncation already rounds up: -1500 gives -1.
int64_t ceilMicros(int64_t ns) noexcept { return ns >= 0 ? (ns + 999) / 1000 : -((-ns) / 1000); }

/// The name as UTF-8 bytes for the trace, or null when it cannot be encoded; keeps a pending
/// error. Printed straight from the bytes: the name is the program's, of any length.
Ref traceName(KvObject *name) {
    KvObject *saved = KvErr_GetRaisedException();
    // The backslashreplace handler writes characters that UTF-8 cannot encode, such as lone
    // surrogates, as escapes, so such names still appear in the trace.
    Ref bytes{_KvUnicode_EncodeUTF8WithHandler(name, KV_ERROR_BACKSLASHREPLACE, nullptr)};
    if (!bytes || !KvBytes_Check(bytes.get())) {
        bytes.reset();
        KvErr_Clear();
    }
    KvErr_SetRaisedException(saved);
    return bytes;
}

// The pointer reaches into the bytes object, so the Ref must outlive the print that uses it. A
// name that could not be encoded shows as "?".
const char *traceText(const Ref &name) { return name ? KvBytes_AS_STRING(name.get()) : "?"; }

// Prints the column titles once, before the first trace line, and clears the flag so later lines
// go without them.
void printTraceHeader(KvInterpreterState *interp) noexcept {
    if (interp->imports.header_pending) {
        std::fputs("import time: self [us] | cumulative | imported package\n", stderr);
        interp->imports.header_pending = 0;
    }
}

/// Before the machinery is installed only built-in and frozen modules can exist; they
/// are imported natively so that start-up code and embedders can import them.
KvObject *nativeFindAndLoad(KvThreadState *tstate, KvObject *absname) noexcept {
    if (_KvImport_IsBuiltin(absname) != 0) {
        // The spec is a bare namespace holding nothing but the name, because importlib, which
        // normally supplies specs, is not installed at this stage.
        Ref attrs{KvDict_New()};
        if (!attrs || KvDict_SetItemString(attrs.get(), "name", absname) < 0) return nullptr;
        Ref spec{_KvNamespace_New(attrs.get())};
        if (!spec) return nullptr;
        Ref mod{_KvImport_CreateBuiltin(tstate, absname, spec.get(), nullptr)};
        if (!mod || _KvImport_ExecBuiltinOrDynamic(mod.get()) < 0) return nullptr;
        // Creating or executing the module may already have registered an entry under this name.
        // That entry wins, and the new module is stored only when there is none.
        Ref registered{_KvImport_LookupModule(tstate, absname)};
        if (registered) return registered.release();
        if (KvErr_Occurred()) return nullptr;
        if (tstate->interp->modules == nullptr) return noModulesError();
        if (KvObject_SetItem(tstate->interp->modules, absname, mod.get()) < 0) return nullptr;
        return mod.release();
    }
    // Negative is an error, zero means no frozen module has this name, and positive means it was
    // imported and can be fetched from the modules mapping.
    int r = KvImport_ImportFrozenModuleObject(absname);
    if (r < 0) return nullptr;
    if (r > 0) return _KvImport_LookupModule(tstate, absname);
    Ref msg{KvUnicode_FromFormat("No module named %R", absname)};
    if (msg) KvErr_SetImportErrorSubclass(KvExc_ModuleNotFoundError, msg.get(), absname, nullptr);
    return nullptr;
}

/// Frames of the import machinery, recognised by their code's file name.
bool isImportlibEntry(KvObject *tb, KvObject **codeName) {
    *codeName = nullptr;
    // An entry whose frame or code cannot be read counts as user code, so doubt keeps it in the
    // traceback; the lookup error is cleared.
    Ref frame{KvObject_GetAttrString(tb, "tb_frame")};
    if (!frame) {
        KvErr_Clear();
        return false;
    }
    Ref code{KvObject_GetAttrString(frame.get(), "f_code")};
    if (!code || !KvCode_Check(code.get())) {
        KvErr_Clear();
        return false;
    }
    KvCodeObj *co = reinterpret_cast<KvCodeObj *>(code.get());
    bool machinery = strEquals(co->co_filename, "<frozen importlib._bootstrap>") ||
                     strEquals(co->co_filename, "<frozen importlib._bootstrap_external>");
    // Set for machinery frames only, and as a new reference that the caller must release.
    if (machinery) *codeName = Kv_NewRef(co->co_name);
    return machinery;
}

}  // namespace

extern "C" {

// ---- the modules mapping ----

KvObject *KvImport_GetModuleDict(void) noexcept {
    // Borrowed. A missing mapping aborts the process here, so this is for code that runs while the
    // import system is up; _KvImport_LookupModule reports the same state as an error.
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (interp->modules == nullptr) _Kv_FatalErrorFunc("get_modules_dict", "interpreter has no modules dictionary");
    return interp->modules;
}

int _KvImport_SetModule(KvObject *name, KvObject *module) noexcept {
    KvObject *modules = KvImport_GetModuleDict();
    return KvObject_SetItem(modules, name, module);
}

int _KvImport_SetModuleString(const char *name, KvObject *module) noexcept {
    KvObject *modules = KvImport_GetModuleDict();
    return KvMapping_SetItemString(modules, name, module);
}

// Returns a new reference. Null has two meanings: with no error set the name is absent, otherwise
// the lookup failed, so callers test KvErr_Occurred before treating it as missing.
KvObject *_KvImport_LookupModule(KvThreadState *tstate, KvObject *name) noexcept {
    KvObject *modules = modulesOf(tstate->interp);
    if (modules == nullptr) return noModulesError();
    KvObject *m = nullptr;
    // The quick path is for exact dicts; a subclass or another mapping goes through the mapping
    // protocol so that its own lookup is honoured.
    if (KvDict_CheckExact(modules)) {
        if (KvDict_GetItemRef(modules, name, &m) < 0) return nullptr;
        return m;
    }
    if (KvMapping_GetOptionalItem(modules, name, &m) < 0) return nullptr;
    return m;
}

// Returns a module that is already loaded and does not import it. Null without an error means not
// found. An entry that is None or not a module comes back as it is, with no wait.
KvObject *KvImport_GetModule(KvObject *name) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    Ref mod{_KvImport_LookupModule(tstate, name)};
    if (!mod) return nullptr;
    if (mod.get() == Kv_None || !KvModule_Check(mod.get())) return mod.release();
    if (_KvImport_AwaitModuleInit(tstate->interp, mod.get(), name) < 0) {
        _KvImport_TrimImportlibFrames(tstate);
        return nullptr;
    }
    // While this thread waited, the initialising one may have failed and removed the module, or
    // replaced it. The entry is therefore read again and must still be the same object.
    Ref again{_KvImport_LookupModule(tstate, name)};
    if (!again) {
        if (KvErr_Occurred()) _KvImport_TrimImportlibFrames(tstate);
        return nullptr;
    }
    // A replaced entry is reported as not found. Returning the replacement would mean waiting for
    // its initialisation too.
    if (again.get() != mod.get()) return nullptr;
    return mod.release();
}

// Returns a new reference to the module under name. An entry that is absent or is not a module is
// replaced by a fresh empty module.
KvObject *_KvImport_GetOrCreateModuleIn(KvObject *modules, KvObject *name) noexcept {
    KvObject *found = nullptr;
    int r = KvDict_CheckExact(modules) ? KvDict_GetItemRef(modules, name, &found)
                                        : KvMapping_GetOptionalItem(modules, name, &found);
    if (r < 0) return nullptr;
    if (found != nullptr && KvModule_Check(found)) return found;
    Kv_XDECREF(found);
    Ref m{KvModule_NewObject(name)};
    if (!m) return nullptr;
    if (KvObject_SetItem(modules, name, m.get()) < 0) return nullptr;
    return m.release();
}

KvObject *_KvImport_GetOrCreateModule(KvThreadState *tstate, KvObject *name) noexcept {
    KvObject *modules = modulesOf(tstate->interp);
    if (modules == nullptr) return noModulesError();
    return _KvImport_GetOrCreateModuleIn(modules, name);
}

// Gives the caller its own reference, so the result stays valid even if the entry is later removed
// from the mapping.
KvObject *KvImport_AddModuleRef(const char *name) noexcept {
    Ref nameobj{KvUnicode_FromString(name)};
    if (!nameobj) return nullptr;
    return _KvImport_GetOrCreateModule(_KvThreadState_GET(), nameobj.get());
}

KvObject *KvImport_AddModuleObject(KvObject *name) noexcept {
    Ref mod{_KvImport_GetOrCreateModule(_KvThreadState_GET(), name)};
    if (!mod) return nullptr;
    // The borrowed result is only sound while the mapping keeps the module alive; a
    // weak reference tells whether it does.
    Ref ref{KvWeakref_NewRef(mod.get(), nullptr)};
    if (!ref) return nullptr;
    // This function's own reference must go before the weak reference is asked; otherwise it would
    // itself keep the module alive and the test would prove nothing.
    mod.reset();
    KvObject *alive = nullptr;
    if (KvWeakref_GetRef(ref.get(), &alive) < 0) return nullptr;
    if (alive == nullptr) {
        KvErr_SetString(KvExc_RuntimeError, "sys.modules does not hold a strong reference to the module");
        return nullptr;
    }
    // Dropping the temporary reference makes the result borrowed. It stays usable only as long as
    // something else, normally the modules mapping, holds the module.
    Kv_DECREF(alive);
    return alive;
}

KvObject *KvImport_AddModule(const char *name) noexcept {
    Ref nameobj{KvUnicode_FromString(name)};
    if (!nameobj) return nullptr;
    return KvImport_AddModuleObject(nameobj.get());
}

// Removes a module after a failed step. The pending error is put aside so that the deletion runs
// with none set, and is handed to the chaining call at the end. A name that is already gone is not
// an error.
void _KvImport_DropModule(KvThreadState *tstate, KvObject *name) noexcept {
    KvObject *saved = KvErr_GetRaisedException();
    KvObject *modules = modulesOf(tstate->interp);
    if (modules != nullptr) {
        if (KvDict_CheckExact(modules)) {
            (void)KvDict_Pop(modules, name, nullptr);
        } else if (KvObject_DelItem(modules, name) < 0 && KvErr_ExceptionMatches(KvExc_KeyError)) {
            KvErr_Clear();
        }
    }
    _KvErr_ChainExceptions1(saved);
}

// ---- relative names ----

KvObject *_KvImport_ResolveRelativeName(KvThreadState *tstate, KvObject *name, KvObject *globals,
                                        int level) noexcept {
    // A relative name has meaning only against the importing module's namespace, so absent globals
    // are reported as a missing __name__.
    if (globals == nullptr) {
        KvErr_SetString(KvExc_KeyError, "'__name__' not in globals");
        return nullptr;
    }
    if (!KvDict_Check(globals) && !KV_IS_TYPE(globals, &KvFrozenDict_Type) &&
        !KvType_IsSubtype(KV_TYPE(globals), &KvFrozenDict_Type)) {
        KvErr_SetString(KvExc_TypeError, "globals must be a dict or a frozendict");
        return nullptr;
    }
    // The package name comes from the first usable source: __package__, then the parent of
    // __spec__, then __name__ combined with __path__.
    Ref package, spec;
    {
        KvObject *v = nullptr;
        if (KvMapping_GetOptionalItemString(globals, "__package__", &v) < 0) return nullptr;
        package.reset(v);
        // An explicit None counts as absent, so the search moves on to __spec__.
        if (package.get() == Kv_None) package.reset();
        v = nullptr;
        if (KvMapping_GetOptionalItemString(globals, "__spec__", &v) < 0) return nullptr;
        spec.reset(v);
    }
    if (package) {
        if (!KvUnicode_Check(package.get())) {
            KvErr_SetString(KvExc_TypeError, "package must be a string");
            return nullptr;
        }
        // When both sources exist __package__ wins and a mismatch just warns. The negative result
        // matters because a warning filter can turn the warning into an exception, which then
        // stops the import.
        if (spec && spec.get() != Kv_None) {
            Ref parent{KvObject_GetAttrString(spec.get(), "parent")};
            if (!parent) return nullptr;
            int eq = KvObject_RichCompareBool(package.get(), parent.get(), KvCmp_EQUAL);
            if (eq < 0) return nullptr;
            if (eq == 0 && KvErr_WarnFormat(KvExc_DeprecationWarning, 1, "__package__ != __spec__.parent") < 0)
                return nullptr;
        }
    } else if (spec && spec.get() != Kv_None) {
        package.reset(KvObject_GetAttrString(spec.get(), "parent"));
        if (!package) return nullptr;
        if (!KvUnicode_Check(package.get())) {
            KvErr_SetString(KvExc_TypeError, "__spec__.parent must be a string");
            return nullptr;
        }
    } else {
        // Last resort, announced by a warning that may itself be raised as an error.
        if (KvErr_WarnFormat(KvExc_ImportWarning, 1,
                             "can't resolve package from __spec__ or __package__, falling back on __name__ and "
                             "__path__") < 0)
            return nullptr;
        KvObject *v = nullptr;
        if (KvMapping_GetOptionalItemString(globals, "__name__", &v) < 0) return nullptr;
        package.reset(v);
        if (!package) {
            KvErr_SetString(KvExc_KeyError, "'__name__' not in globals");
            return nullptr;
        }
        if (!KvUnicode_Check(package.get())) {
            KvErr_SetString(KvExc_TypeError, "__name__ must be a string");
            return nullptr;
        }
        v = nullptr;
        if (KvMapping_GetOptionalItemString(globals, "__path__", &v) < 0) return nullptr;
        // A module without __path__ is not a package, so its last component is cut off: "pkg.mod"
        // resolves against "pkg". One with __path__ is the package and keeps its whole name.
        if (v == nullptr) {
            Kv_ssize_t len = KvUnicode_GetLength(package.get());
            Kv_ssize_t dot = kv::imp::findChar(package.get(), '.', 0, len, true);
            // A top-level module such as "__main__" has no dot and so no parent to import from.
            if (dot < 0) {
                KvErr_SetString(KvExc_ImportError, "attempted relative import with no known parent package");
                return nullptr;
            }
            package.reset(KvUnicode_Substring(package.get(), 0, dot));
            if (!package) return nullptr;
        }
        // The value of __path__ is not used; its presence alone decided the case.
        Kv_XDECREF(v);
    }
    Kv_ssize_t end = KvUnicode_GetLength(package.get());
    // An empty package name is what a top-level module carries, so there is nothing to be relative
    // to.
    if (end == 0) {
        KvErr_SetString(KvExc_ImportError, "attempted relative import with no known parent package");
        return nullptr;
    }
    // Level 1 is the package itself, and each further level cuts one component. For "a.b.c" at
    // level 3, end goes from 5 to 3 to 1 and leaves "a"; level 4 finds no dot and fails.
    for (int up = 1; up < level; up++) {
        end = kv::imp::findChar(package.get(), '.', 0, end, true);
        if (end < 0) {
            KvErr_SetString(KvExc_ImportError, "attempted relative import beyond top-level package");
            return nullptr;
        }
    }
    Ref base{KvUnicode_Substring(package.get(), 0, end)};
    if (!base) return nullptr;
    // "from . import x" has an empty name, so the base package itself is the module to import;
    // otherwise base "a" and name "x" give "a.x".
    if (KvUnicode_GetLength(name) == 0) return base.release();
    return KvUnicode_FromFormat("%U.%U", base.get(), name);
}

// At level 0 the name is already absolute and globals are not looked at. An empty name is allowed
// only in relative imports. The result is a new reference either way.
KvObject *_KvImport_AbsoluteName(KvThreadState *tstate, KvObject *name, KvObject *globals, int level) noexcept {
    if (level > 0) return _KvImport_ResolveRelativeName(tstate, name, globals, level);
    if (KvUnicode_GetLength(name) == 0) {
        KvErr_SetString(KvExc_ValueError, "Empty module name");
        return nullptr;
    }
    return Kv_NewRef(name);
}

// ---- waiting, loading, trimming ----

int _KvImport_AwaitModuleInit(KvInterpreterState *interp, KvObject *module, KvObject *name) noexcept {
    // Returns 1 if it had to wait for the module's initialisation, 0 if not, and -1 on error.
    // After waiting, callers look the module up again, because the initialisation may have failed
    // meanwhile.
    KvObject *specObj = nullptr;
    if (KvObject_GetOptionalAttrString(module, "__spec__", &specObj) < 0) return -1;
    Ref spec{specObj};
    int waited = 0;
    if (spec && spec.get() != Kv_None) {
        KvObject *initObj = nullptr;
        if (KvObject_GetOptionalAttrString(spec.get(), "_initializing", &initObj) < 0) return -1;
        Ref initializing{initObj};
        // A spec without _initializing counts as finished, as does a module with no spec at all.
        int busy = initializing ? KvObject_IsTrue(initializing.get()) : 0;
        if (busy < 0) return -1;
        if (busy) {
            KvObject *args[1] = {name};
            // The waiting happens inside this importlib function; its result matters only as a
            // sign of failure.
            Ref r{kv::imp::callImportlib(interp, "_lock_unlock_module", args, 1)};
            if (!r) return -1;
            waited = 1;
        }
    }
    // Level 1 traces loads only; from level 2 on, modules found already loaded get a line too,
    // without timings.
    if (kv::imp::configInt("import_time", 0) >= 2) {
        printTraceHeader(interp);
        Ref n = traceName(name);
        // Unlike the timed line, the name itself is padded to the field width (right-aligned), not indented.
        std::fprintf(stderr, "import time: cached    | cached     | %*s\n", 2 * interp->imports.import_depth, traceText(n));
    }
    return waited;
}

// Loads a module that is not in the mapping. funcname names the importlib function to call; before
// importlib is installed it is ignored and the native loader is used. The result is a new
// reference, or null with an error.
KvObject *_KvImport_CallFindAndLoad(KvThreadState *tstate, KvObject *absname, const char *funcname) noexcept {
    KvInterpreterState *interp = tstate->interp;
    if (interp->imports.importlib == nullptr) return nativeFindAndLoad(tstate, absname);
    KvObject *args[2] = {absname, kv::imp::importFunc(interp)};
    if (kv::imp::configInt("import_time", 0) == 0) return kv::imp::callImportlib(interp, funcname, args, 2);

    printTraceHeader(interp);
    // Nested imports run inside the call below and see the greater depth, so their lines are
    // indented further. They also finish first, so children appear above their parent.
    interp->imports.import_depth++;
    int64_t start = monotonicNs();
    // accumulated_ns sums the time of the direct children of the running import. It is saved and
    // zeroed here so that this import counts its own children apart from its siblings.
    int64_t savedChildren = interp->imports.accumulated_ns;
    interp->imports.accumulated_ns = 0;
    KvObject *result = kv::imp::callImportlib(interp, funcname, args, 2);
    int64_t elapsed = monotonicNs() - start;
    // Lowered before printing, so the line carries this import's own indentation and not that of
    // its children. A failed import is printed as well.
    interp->imports.import_depth--;
    Ref n = traceName(absname);
    std::fprintf(stderr, "import time: %9" PRId64 " | %10" PRId64 " | %*s%s\n",
                 ceilMicros(elapsed - interp->imports.accumulated_ns), ceilMicros(elapsed),
                 2 * interp->imports.import_depth, "", traceText(n));
    // Gives the whole time to the enclosing import. If this one took 10 ms and its children 4 and
    // 3, it shows 3 ms as self and 10 ms as cumulative, and adds 10 ms to its parent's children.
    interp->imports.accumulated_ns = savedChildren + elapsed;
    return result;
}

// Cuts the import machinery's frames out of the pending exception's traceback and leaves that
// exception pending. It does nothing without an exception or in verbose mode.
void _KvImport_TrimImportlibFrames(KvThreadState *tstate) noexcept {
    if (tstate->current_exception == nullptr) return;
    if (kv::imp::configInt("verbose", 0) != 0) return;
    // The exception is taken out of the thread state here, so every way out below has to put it
    // back.
    Ref exc{KvErr_GetRaisedException()};
    // Selects between two policies: an ImportError loses all machinery frames, while other errors
    // lose only those runs that passed through _call_with_frames_removed.
    bool importError = KvErr_GivenExceptionMatches(exc.get(), KvExc_ImportError);
    Ref tb{KvException_GetTraceback(exc.get())};
    if (!tb || tb.get() == Kv_None) {
        KvErr_SetRaisedException(exc.release());
        return;
    }
    // Collect the chain, decide which entries stay, and relink the survivors.
    Ref kept{KvList_New(0)};
    Ref run{KvList_New(0)};  // the current run of machinery entries
    if (!kept || !run) {
        KvErr_Clear();
        KvErr_SetRaisedException(exc.release());
        return;
    }
    bool failed = false;
    // Take user frame U1, machinery M1 and M2, then user frame U2. For an ImportError the run of
    // M1 and M2 is dropped on reaching U2. For another error the run is dropped if M2 is
    // _call_with_frames_removed, and otherwise all four entries stay.
    for (Ref cur = Ref::borrow(tb.get()); cur && cur.get() != Kv_None && !failed;) {
        KvObject *codeName = nullptr;
        bool machinery = isImportlibEntry(cur.get(), &codeName);
        Ref cn{codeName};
        if (machinery) {
            if (KvList_Append(run.get(), cur.get()) < 0) failed = true;
            if (!importError && strEquals(cn.get(), "_call_with_frames_removed")) {
                // drop the run up to and including this entry
                if (KvList_SetSlice(run.get(), 0, KvList_GET_SIZE(run.get()), nullptr) < 0) failed = true;
            }
        } else {
            // a run that ends before user code: ImportError drops it, others keep it
            if (!importError) {
                // No _call_with_frames_removed ended this run, so for errors other than
                // ImportError its entries go back in their original order, ahead of the user
                // entry.
                for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(run.get()); i++)
                    if (KvList_Append(kept.get(), KvList_GET_ITEM(run.get(), i)) < 0) failed = true;
            }
            // The run is emptied in both cases, so that the next stretch of machinery starts
            // afresh.
            if (KvList_SetSlice(run.get(), 0, KvList_GET_SIZE(run.get()), nullptr) < 0) failed = true;
            if (KvList_Append(kept.get(), cur.get()) < 0) failed = true;
        }
        Ref next{KvObject_GetAttrString(cur.get(), "tb_next")};
        if (!next) failed = true;
        cur = std::move(next);
    }
    // A run still open at the end means the error was raised within the machinery itself. Those
    // frames explain an unexpected error and stay, but for an ImportError they are left out.
    if (!failed && !importError) {
        for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(run.get()); i++)
            if (KvList_Append(kept.get(), KvList_GET_ITEM(run.get(), i)) < 0) failed = true;
    }
    if (!failed) {
        Kv_ssize_t n = KvList_GET_SIZE(kept.get());
        // Each survivor is pointed at the next and the last one at None, which closes the gaps
        // left by the removed entries.
        for (Kv_ssize_t i = 0; i < n && !failed; i++) {
            KvObject *next = i + 1 < n ? KvList_GET_ITEM(kept.get(), i + 1) : Kv_None;
            if (KvObject_SetAttrString(KvList_GET_ITEM(kept.get(), i), "tb_next", next) < 0) failed = true;
        }
        if (!failed) {
            // When no entry survives, the traceback becomes None.
            KvObject *head = n > 0 ? KvList_GET_ITEM(kept.get(), 0) : Kv_None;
            if (KvException_SetTraceback(exc.get(), head) < 0) failed = true;
        }
    }
    if (failed) KvErr_Clear();  // trimming is cosmetic: the original error wins
    KvErr_SetRaisedException(exc.release());
}

// ---- the core entry ----

KvObject *KvImport_ImportModuleLevelObject(KvObject *name, KvObject *globals, KvObject *locals, KvObject *fromlist,
                                           int level) noexcept {
    // The order is: check the arguments, make the name absolute, look for a loaded module, load it
    // if needed, then choose which module to return. Failures here jump to one exit that trims the
    // traceback.
    KvThreadState *tstate = _KvThreadState_GET();
    KvInterpreterState *interp = tstate->interp;
    Ref absName, mod;
    if (name == nullptr) {
        KvErr_SetString(KvExc_ValueError, "Empty module name");
        goto error;
    }
    if (!KvUnicode_Check(name)) {
        KvErr_SetString(KvExc_TypeError, "module name must be a string");
        goto error;
    }
    if (level < 0) {
        KvErr_SetString(KvExc_ValueError, "level must be >= 0");
        goto error;
    }
    absName.reset(_KvImport_AbsoluteName(tstate, name, globals, level));
    if (!absName) goto error;

    mod.reset(_KvImport_LookupModule(tstate, absName.get()));
    if (!mod && KvErr_Occurred()) goto error;
    // A None entry does not count as loaded. The request goes on to _find_and_load, which decides
    // how to answer it.
    if (mod && mod.get() != Kv_None) {
        int waited = _KvImport_AwaitModuleInit(interp, mod.get(), absName.get());
        if (waited < 0) goto error;
        // Read again because the module may have been removed or replaced while this thread
        // waited. If it is not the same object any more, it is dropped and the name goes through a
        // full load.
        Ref again{_KvImport_LookupModule(tstate, absName.get())};
        if (!again && KvErr_Occurred()) goto error;
        if (again.get() == mod.get()) {
            // Needed only for a module found ready, and only once lazy imports have been used, so
            // ordinary imports pay for no more than a flag test.
            if (!waited && interp->imports.lazy_imports_used &&
                _KvImport_PublishLazySubmodule(tstate, absName.get(), 1) < 0)
                goto error;
        } else {
            mod.reset();
        }
    } else {
        mod.reset();
    }
    if (!mod) {
        mod.reset(_KvImport_CallFindAndLoad(tstate, absName.get(), "_find_and_load"));
        if (!mod) goto error;
    }

    if (fromlist != nullptr && fromlist != Kv_None) {
        int truth = KvObject_IsTrue(fromlist);
        if (truth < 0) goto error;
        // With a non-empty fromlist, as in "from a.b import c", the result is a.b itself and not
        // the top package a.
        if (truth) {
            KvObject *path = nullptr;
            if (KvObject_GetOptionalAttrString(mod.get(), "__path__", &path) < 0) goto error;
            // Without __path__ the module is not a package and has no submodules to load, so the
            // names in fromlist are left for the caller to look up.
            if (path == nullptr) return mod.release();
            Kv_DECREF(path);
            if (interp->imports.importlib == nullptr) return mod.release();
            // _handle_fromlist also receives the import function, so submodules named in fromlist
            // can be imported through it.
            KvObject *args[3] = {mod.get(), fromlist, kv::imp::importFunc(interp)};
            KvObject *r = kv::imp::callImportlib(interp, "_handle_fromlist", args, 3);
            if (r == nullptr) goto error;
            return r;
        }
    }
    {
        Kv_ssize_t len = KvUnicode_GetLength(name);
        // "from . import" with nothing listed asks for the package itself, which is what mod
        // already is.
        if (level > 0 && len == 0) return mod.release();
        Kv_ssize_t dot = kv::imp::findChar(name, '.', 0, len, false);
        if (dot < 0) return mod.release();
        if (level == 0) {
            // "import a.b.c" has loaded the whole path, but the statement binds the first name, so
            // "a" is returned. The nested call gets a name without a dot and therefore recurses no
            // further.
            Ref front{KvUnicode_Substring(name, 0, dot)};
            if (!front) goto error;
            return KvImport_ImportModuleLevelObject(front.get(), nullptr, nullptr, nullptr, 0);
        }
        // For a relative import the part after the first dot is cut from the absolute name as
        // well. Name "b.c" resolved to "pkg.b.c" has a cut of 2, and 7 - 2 leaves "pkg.b".
        Kv_ssize_t cut = len - dot;
        Kv_ssize_t absLen = KvUnicode_GetLength(absName.get());
        Ref toReturn{KvUnicode_Substring(absName.get(), 0, absLen - cut)};
        if (!toReturn) goto error;
        KvObject *modules = interp->modules;
        if (modules == nullptr) {
            noModulesError();
            goto error;
        }
        KvObject *found = nullptr;
        if (KvMapping_GetOptionalItem(modules, toReturn.get(), &found) < 0) goto error;
        // Loading a submodule should have left its parent in the mapping. If other code removed
        // it, this raises a KeyError.
        if (found == nullptr) {
            KvErr_Format(KvExc_KeyError, "%R not in sys.modules as expected", toReturn.get());
            goto error;
        }
        return found;
    }

error:
    _KvImport_TrimImportlibFrames(tstate);
    return nullptr;
}

KvObject *KvImport_ImportModuleLevel(const char *name, KvObject *globals, KvObject *locals, KvObject *fromlist,
                                     int level) noexcept {
    Ref nameobj{KvUnicode_FromString(name)};
    if (!nameobj) return nullptr;
    return KvImport_ImportModuleLevelObject(nameobj.get(), globals, locals, fromlist, level);
}

// Imports through the __import__ visible to the running code, so a replacement installed there is
// respected. Returns a new reference to the module with exactly this name.
KvObject *KvImport_Import(KvObject *name) noexcept {
    if (name == nullptr) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    // The empty fromlist makes __import__ return the top package for a dotted name, which is why
    // its result is only checked and the module is then read from the mapping.
    Ref fromlist{KvList_New(0)};
    if (!fromlist) return nullptr;
    Ref globals, builtins;
    if (KvObject *g = KvEval_GetGlobals(); g != nullptr) {
        globals = Ref::borrow(g);
        builtins.reset(KvObject_GetItem(g, Ref(KvUnicode_FromString("__builtins__")).get()));
        if (!builtins) return nullptr;
    } else {
        if (KvErr_Occurred()) return nullptr;
        // With no code running there are no globals to take __builtins__ from, so a small dict is
        // made to hold them.
        globals.reset(KvDict_New());
        if (!globals) return nullptr;
        Ref bname{KvUnicode_FromString("builtins")};
        if (!bname) return nullptr;
        // Calls the core entry directly: __import__ lives in builtins and cannot be used to find
        // builtins.
        builtins.reset(KvImport_ImportModuleLevelObject(bname.get(), nullptr, nullptr, nullptr, 0));
        if (!builtins) return nullptr;
        if (KvDict_SetItemString(globals.get(), "__builtins__", builtins.get()) < 0) return nullptr;
    }
    Ref import;
    // __builtins__ may be either a dict or a module, and each needs its own kind of lookup.
    if (KvDict_Check(builtins.get())) {
        KvObject *f = nullptr;
        if (KvDict_GetItemStringRef(builtins.get(), "__import__", &f) < 0) return nullptr;
        if (f == nullptr) {
            Ref key{KvUnicode_FromString("__import__")};
            KvErr_SetObject(KvExc_KeyError, key.get());
            return nullptr;
        }
        import.reset(f);
    } else {
        import.reset(KvObject_GetAttrString(builtins.get(), "__import__"));
        if (!import) return nullptr;
    }
    Ref zero{KvLong_FromLong(0)};
    if (!zero) return nullptr;
    // In the order __import__ expects: name, globals, locals, fromlist, level. The globals serve
    // as locals too, and level 0 makes the name absolute.
    KvObject *args[5] = {name, globals.get(), globals.get(), fromlist.get(), zero.get()};
    Ref r{KvObject_Vectorcall(import.get(), args, 5, nullptr)};
    if (!r) return nullptr;
    // For "a.b" the call above returned a, while the mapping holds a.b under its full name. A name
    // that is still missing becomes a KeyError.
    KvObject *modules = tstate->interp->modules;
    if (modules == nullptr) return noModulesError();
    KvObject *m = nullptr;
    if (KvMapping_GetOptionalItem(modules, name, &m) < 0) return nullptr;
    if (m == nullptr) KvErr_SetObject(KvExc_KeyError, name);
    return m;
}

KvObject *KvImport_ImportModule(const char *name) noexcept {
    Ref nameobj{KvUnicode_FromString(name)};
    if (!nameobj) return nullptr;
    return KvImport_Import(nameobj.get());
}

// Behaves like KvImport_ImportModule after a deprecation warning. If warnings are raised as
// errors, the import does not take place.
KvObject *KvImport_ImportModuleNoBlock(const char *name) noexcept {
    if (KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                         "KvImport_ImportModuleNoBlock() is deprecated and scheduled for removal in Kavrel 3.15. "
                         "Use KvImport_ImportModule() instead.") < 0)
        return nullptr;
    return KvImport_ImportModule(name);
}

KvObject *KvImport_ImportModuleAttr(KvObject *modname, KvObject *attrname) noexcept {
    // A missing name is the caller's error, reported rather than followed.
    if (modname == nullptr || attrname == nullptr) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    // Imports the module and then reads one attribute from it. The attribute is not itself tried
    // as a submodule to import.
    Ref mod{KvImport_Import(modname)};
    if (!mod) return nullptr;
    return KvObject_GetAttr(mod.get(), attrname);
}

KvObject *KvImport_ImportModuleAttrString(const char *modname, const char *attrname) noexcept {
    // Tested before the names are turned into string objects, because that conversion reads the C
    // strings.
    if (modname == nullptr || attrname == nullptr) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    Ref m{KvUnicode_FromString(modname)};
    if (!m) return nullptr;
    Ref a{KvUnicode_FromString(attrname)};
    if (!a) return nullptr;
    return KvImport_ImportModuleAttr(m.get(), a.get());
}

// Hands the work to importlib.reload. The loaded importlib is used when there is one and imported
// only when the lookup found nothing and set no error.
KvObject *KvImport_ReloadModule(KvObject *module) noexcept {
    Ref name{KvUnicode_FromString("importlib")};
    if (!name) return nullptr;
    Ref importlib{KvImport_GetModule(name.get())};
    if (!importlib) {
        if (KvErr_Occurred()) return nullptr;
        importlib.reset(KvImport_Import(name.get()));
        if (!importlib) return nullptr;
    }
    return KvObject_CallMethod(importlib.get(), "reload", "O", module);
}

// ---- executing code as a module ----

KvObject *_KvImport_ModuleDictForExec(KvThreadState *tstate, KvObject *name) noexcept {
    // Returns the namespace in which a module's code will run. A module already in the mapping is
    // reused, so running code again under the same name works on the same namespace.
    Ref m{_KvImport_GetOrCreateModule(tstate, name)};
    if (!m) return nullptr;
    KvObject *d = KvModule_GetDict(m.get());
    if (d == nullptr) {
        _KvImport_DropModule(tstate, name);
        return nullptr;
    }
    KvObject *b = nullptr;
    // 1 means the namespace already has __builtins__, which is left alone; 0 means it must be
    // added; a negative value is an error.
    int has = KvDict_GetItemStringRef(d, "__builtins__", &b);
    Kv_XDECREF(b);
    if (has == 0) {
        // The builtins of the running thread come first, and those of the interpreter are the
        // fallback. With neither, the step fails with a RuntimeError.
        KvObject *builtins = _KvEval_ThreadBuiltins(tstate);
        if (builtins == nullptr) builtins = tstate->interp->builtins;
        if (builtins == nullptr || KvDict_SetItemString(d, "__builtins__", builtins) < 0) {
            if (builtins == nullptr && !KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "no builtins");
            has = -1;
        }
    }
    // The module is taken out again, so that later imports do not find one that was never
    // executed.
    if (has < 0) {
        _KvImport_DropModule(tstate, name);
        return nullptr;
    }
    // The dict was borrowed from the module, whose reference ends with this function, so the
    // caller gets a reference of its own.
    return Kv_NewRef(d);
}

KvObject *_KvImport_ExecCodeInModule(KvThreadState *tstate, KvObject *name, KvObject *dict,
                                     KvObject *code) noexcept {
    // One dict serves as both globals and locals, as module-level code requires.
    Ref r{KvEval_EvalCode(code, dict, dict)};
    if (!r) {
        // A module whose code raised must not stay in the mapping, or the next import would take
        // it as loaded.
        _KvImport_DropModule(tstate, name);
        return nullptr;
    }
    r.reset();
    // Code may replace its own entry in sys.modules while it runs, so the result is whatever is
    // registered now. A vanished entry is an ImportError.
    Ref m{_KvImport_LookupModule(tstate, name)};
    if (!m) {
        if (!KvErr_Occurred()) KvErr_Format(KvExc_ImportError, "Loaded module %R not found in sys.modules", name);
        return nullptr;
    }
    return m.release();
}

KvObject *KvImport_ExecCodeModuleObject(KvObject *name, KvObject *code, KvObject *pathname,
                                        KvObject *cpathname) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    Ref d{_KvImport_ModuleDictForExec(tstate, name)};
    if (!d) return nullptr;
    // Without a path the name recorded in the code object is used. The cast is unchecked, so code
    // must be a real code object.
    if (pathname == nullptr) pathname = reinterpret_cast<KvCodeObj *>(code)->co_filename;
    // Before importlib is installed None takes its place, and the attribute lookup then fails with
    // an ordinary error instead of dereferencing null.
    Ref external{KvObject_GetAttrString(tstate->interp->imports.importlib ? tstate->interp->imports.importlib
                                                                          : Kv_None,
                                        "_bootstrap_external")};
    if (!external) return nullptr;
    // _fix_up_module gets the namespace before the code runs in it, and the cached path is passed
    // only when there is one.
    Ref r{cpathname ? KvObject_CallMethod(external.get(), "_fix_up_module", "OOOO", d.get(), name, pathname,
                                          cpathname)
                    : KvObject_CallMethod(external.get(), "_fix_up_module", "OOO", d.get(), name, pathname)};
    if (!r) return nullptr;
    return _KvImport_ExecCodeInModule(tstate, name, d.get(), code);
}

KvObject *KvImport_ExecCodeModuleWithPathnames(const char *name, KvObject *code, const char *pathname,
                                               const char *cpathname) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    // The interpreter is needed further down to reach importlib, so a call without a current
    // thread state aborts.
    if (tstate == nullptr) _Kv_FatalErrorFunc("KvImport_ExecCodeModuleWithPathnames", "no current interpreter");
    Ref nameobj{KvUnicode_FromString(name)};
    if (!nameobj) return nullptr;
    Ref cpath, path;
    if (cpathname != nullptr) {
        cpath.reset(KvUnicode_FromString(cpathname));
        if (!cpath) return nullptr;
    }
    if (pathname != nullptr) {
        path.reset(KvUnicode_FromString(pathname));
        if (!path) return nullptr;
    } else if (cpath && tstate->interp->imports.importlib != nullptr) {
        // With just the cached file known, importlib is asked for the matching source path. This
        // is best effort: a failure is cleared and the path stays null, so the name in the code
        // object is used later.
        Ref external{KvObject_GetAttrString(tstate->interp->imports.importlib, "_bootstrap_external")};
        if (external) path.reset(KvObject_CallMethod(external.get(), "_get_sourcefile", "O", cpath.get()));
        if (!path) KvErr_Clear();
    }
    return KvImport_ExecCodeModuleObject(nameobj.get(), code, path.get(), cpath.get());
}

KvObject *KvImport_ExecCodeModuleEx(const char *name, KvObject *code, const char *pathname) noexcept {
    return KvImport_ExecCodeModuleWithPathnames(name, code, pathname, nullptr);
}

KvObject *KvImport_ExecCodeModule(const char *name, KvObject *code) noexcept {
    return KvImport_ExecCodeModuleWithPathnames(name, code, nullptr, nullptr);
}

// Replaces the file name in a code object and in the code nested in it. Returns 0 also when the
// name did not match, and -1 when a comparison failed.
int _KvImport_RenameCodeFiles(KvObject *code, KvObject *oldname, KvObject *newname) noexcept {
    KvCodeObj *co = reinterpret_cast<KvCodeObj *>(code);
    int eq = KvObject_RichCompareBool(co->co_filename, oldname, KvCmp_EQUAL);
    // A code object with another file name is left alone together with its constants, so nested
    // code below it is not visited.
    if (eq <= 0) return eq;
    KvObject *old = co->co_filename;
    // The new name is in place before the old one is released, so the field does not point at a
    // freed object.
    co->co_filename = Kv_NewRef(newname);
    Kv_DECREF(old);
    KvObject *consts = co->co_consts;
    // Functions and class bodies are code objects among the constants of the code that contains
    // them, so recursion reaches them at any depth.
    for (Kv_ssize_t i = 0; consts != nullptr && i < KvTuple_GET_SIZE(consts); i++) {
        KvObject *c = KvTuple_GET_ITEM(consts, i);
        if (KvCode_Check(c) && _KvImport_RenameCodeFiles(c, oldname, newname) < 0) return -1;
    }
    return 0;
}

// ---- path importers ----

KvObject *_KvImport_PathImporterFor(KvInterpreterState *interp, KvObject *cache, KvObject *hooks,
                                    KvObject *path) noexcept {
    if (!KvList_Check(hooks)) {
        KvErr_SetString(KvExc_RuntimeError, "sys.path_hooks is not a list");
        return nullptr;
    }
    if (!KvDict_Check(cache)) {
        KvErr_SetString(KvExc_RuntimeError, "sys.path_importer_cache is not a dict");
        return nullptr;
    }
    KvObject *cached = nullptr;
    if (KvDict_GetItemRef(cache, path, &cached) != 0) return cached;  // found (None too), or an error
    // None first, so a hook that recurses on the same path sees it.
    if (KvDict_SetItem(cache, path, Kv_None) < 0) return nullptr;
    Ref finder;
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(hooks); i++) {
        // The hook is held in its own Ref because calling it may change the list. For the same
        // reason the list size is read again on every pass.
        Ref hook = Ref::borrow(KvList_GET_ITEM(hooks, i));
        finder.reset(KvObject_CallOneArg(hook.get(), path));
        if (finder) break;
        // ImportError is how a hook declines a path, so the next one is tried. Other exceptions
        // end the search and reach the caller.
        if (!KvErr_ExceptionMatches(KvExc_ImportError)) return nullptr;
        KvErr_Clear();
    }
    // The None stored before the loop remains, so a path that no hook accepts is not offered to
    // the hooks again while the entry lasts.
    if (!finder) return Kv_NewRef(Kv_None);
    if (KvDict_SetItem(cache, path, finder.get()) < 0) return nullptr;
    return finder.release();
}

// Looks up the finder for a path with the current sys.path_importer_cache and sys.path_hooks, so
// replacements made by the program take effect.
KvObject *KvImport_GetImporter(KvObject *path) noexcept {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    Ref cache{KvSys_GetAttrString("path_importer_cache")};
    if (!cache) return nullptr;
    Ref hooks{KvSys_GetAttrString("path_hooks")};
    if (!hooks) return nullptr;
    return _KvImport_PathImporterFor(interp, cache.get(), hooks.get(), path);
}

// ---- cache identity, trampolines ----

Kv_long KvImport_GetMagicNumber(void) noexcept { return kKvImportMagicNumber; }
const char *KvImport_GetMagicTag(void) noexcept { return kKvImportMagicTag; }
int KvUnstable_PerfTrampoline_CompileCode(KvObject *) noexcept { return 0; }
int KvUnstable_PerfTrampoline_SetPersistAfterFork(int) noexcept { return 0; }

// ---- the import lock ----

int _KvImport_AcquireLock(KvInterpreterState *interp) noexcept {
    auto &st = interp->imports;
    uint64_t me = static_cast<uint64_t>(kv::imp::currentThreadId());
    // The owner just counts one level deeper. Trying the exchange again would make the thread wait
    // for itself.
    if (st.lock_level > 0 && st.lock_owner == me) {
        st.lock_level++;
        return 0;
    }
    uint8_t expected = 0;
    if (!st.lock_mutex.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        // Another thread holds it: wait without the interpreter lock, so that thread can
        // run to its release.
        KvThreadState *saved = KvEval_SaveThread();
        do {
            // A failed exchange overwrites expected with the value it saw. Without this reset the
            // next try would compare against 1, succeed on a lock that is still held and give it
            // two owners.
            expected = 0;
            sched_yield();
        } while (!st.lock_mutex.compare_exchange_weak(expected, 1, std::memory_order_acquire));
        if (saved != nullptr) KvEval_RestoreThread(saved);
    }
    // Owner and level are written only after the exchange has succeeded, so just the holder sets
    // them.
    st.lock_owner = me;
    st.lock_level = 1;
    return 0;
}

// Returns -1 without setting an exception when the calling thread does not hold the lock.
int _KvImport_ReleaseLock(KvInterpreterState *interp) noexcept {
    auto &st = interp->imports;
    uint64_t me = static_cast<uint64_t>(kv::imp::currentThreadId());
    if (st.lock_level <= 0 || st.lock_owner != me) return -1;
    if (--st.lock_level == 0) {
        // The owner is cleared before the mutex is given up; done afterwards, it could wipe out
        // the id a new owner has just written. The release store pairs with the acquire exchange
        // in _KvImport_AcquireLock.
        st.lock_owner = 0;
        st.lock_mutex.store(0, std::memory_order_release);
    }
    return 0;
}

// Tells whether some thread holds the lock, not whether the caller does.
int _KvImport_LockHeld(KvInterpreterState *interp) noexcept {
    return interp->imports.lock_mutex.load(std::memory_order_acquire) != 0;
}

// ---- shutdown ----

static void clearSysAttr(KvInterpreterState *interp, const char *name, const char *context) noexcept {
    if (interp->sysdict == nullptr) return;
    if (kv::imp::configInt("verbose", 0)) std::fprintf(stderr, "# clear sys.%s\n", name);
    if (KvDict_SetItemString(interp->sysdict, name, Kv_None) < 0) {
        KvErr_FormatUnraisable("%s", context);
    }
}

void _KvImport_ShutdownPathHooks(KvInterpreterState *interp) noexcept {
    clearSysAttr(interp, "path_importer_cache", "Exception ignored while clearing sys.path_importer_cache");
    clearSysAttr(interp, "path_hooks", "Exception ignored while clearing sys.path_hooks");
}

// The sys attributes are set to None first, while the interpreter still owns its own references,
// which are then released in one go.
void _KvImport_ShutdownCore(KvInterpreterState *interp) noexcept {
    clearSysAttr(interp, "meta_path", "Exception ignored while clearing sys.meta_path");
    clearSysAttr(interp, "modules", "Exception ignored while clearing sys.modules");
    _KvImport_ReleaseCoreRefs(interp);
}

// Drops the references the import system holds. From then on module lookups report that
// sys.modules is unavailable and callImportlib raises ImportError, so nothing should import after
// this.
void _KvImport_ReleaseCoreRefs(KvInterpreterState *interp) noexcept {
    auto &st = interp->imports;
    Kv_CLEAR(interp->modules);
    Kv_CLEAR(st.modules_by_index);
    Kv_CLEAR(st.importlib);
    Kv_CLEAR(st.import_func);
    Kv_CLEAR(st.lazy_import_func);
    Kv_CLEAR(interp->lazy_import_pending);
    Kv_CLEAR(interp->lazy_modules);
    Kv_CLEAR(interp->lazy_imports_filter);
}

// The new references are taken before the old ones are released, so passing the function already
// stored is harmless. A null import_func makes importFunc fall back to __import__ in builtins.
void _KvImport_SetSavedImportFunctions(KvInterpreterState *interp, KvObject *import_func,
                                       KvObject *lazy_import_func) noexcept {
    Kv_XINCREF(import_func);
    Kv_XSETREF(interp->imports.import_func, import_func);
    Kv_XINCREF(lazy_import_func);
    Kv_XSETREF(interp->imports.lazy_import_func, lazy_import_func);
}

// Borrowed; null without a thread state or before importlib is installed.
KvObject *_KvImport_GetImportLib(void) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    return tstate ? tstate->interp->imports.importlib : nullptr;
}

}  // extern "C"

extern "C" {

// Returns a new reference to __main__, or None when there is none. Null is kept for real errors,
// so callers need not consult the error state to tell the two apart.
KvObject *_KvImport_FetchMainModule(KvThreadState *tstate) noexcept {
    // Before the import system has its module dict, and after it is gone, there is no __main__.
    if (modulesOf(tstate->interp) == nullptr) return Kv_NewRef(Kv_None);
    Ref name{KvUnicode_InternFromString("__main__")};
    if (!name) return nullptr;
    KvObject *m = _KvImport_LookupModule(tstate, name.get());
    if (m == nullptr && !KvErr_Occurred()) return Kv_NewRef(Kv_None);
    return m;
}

// Returns 0 for a real module and -1 with an error set otherwise. It can be given the result of
// _KvImport_FetchMainModule directly, whether that is a module, None or null.
int _KvImport_ValidateMainModule(KvObject *module) noexcept {
    if (module == nullptr || module == Kv_None) {
        // A null module may come from a lookup that failed: its error says more than ours would.
        if (KvErr_Occurred()) return -1;
        Ref name{KvUnicode_FromString("__main__")};
        Ref msg{KvUnicode_FromString("No module named '__main__'")};
        // Built with the name attached, so handlers can read from the exception which module was
        // missing. If making the strings failed, that error stays set instead.
        if (name && msg) KvErr_SetImportErrorSubclass(KvExc_ModuleNotFoundError, msg.get(), name.get(), nullptr);
        return -1;
    }
    if (!KvModule_Check(module)) {
        Ref name{KvUnicode_FromString("__main__")};
        Ref msg{KvUnicode_FromString("invalid __main__ module")};
        if (name && msg) KvErr_SetImportError(msg.get(), name.get(), nullptr);
        return -1;
    }
    return 0;
}

}  // extern "C"
