// Kavrel/eval_names.cpp: how the evaluation loop resolves names that are not fast
// locals, how import statements reach the import function, and the accessors through
// which native code sees the running frame's namespaces.
// Every accessor looks at the innermost complete frame, so a frame still in its
// prologue (or the loop's entry frame) is never reported.

#include "internal/eval_names.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "Kavrel.h"
#include "classobject.h"
#include "funcobject.h"
#include "internal/code.h"
#include "internal/eval_exceptions.h"
#include "internal/eval_services.h"
#include "internal/frame.h"
#include "internal/frameobject.h"
#include "internal/import.h"
#include "internal/initconfig.h"
#include "winapi.h"
#include "internal/ref.h"
#include "internal/state.h"

// The import system and the lazy-import objects may be missing from a build; they are
// reached by name.
extern "C" {
KV_EXPORT_DATA(KvTypeObject) KvLazyImport_Type;
KV_EXPORT KvObject *_KvLazyImport_Reify(KvThreadState *tstate, KvObject *lazy, KvObject *name,
                                        KvObject *dict) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_ImportModuleLevelObject(KvObject *name, KvObject *globals, KvObject *locals,
                                                     KvObject *fromlist, int level) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_DeferModuleImport(KvThreadState *tstate, KvObject *name, KvObject *builtins,
                                                KvObject *globals, KvObject *locals, KvObject *fromlist,
                                                int level) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_ResolveRelativeName(KvThreadState *tstate, KvObject *name, KvObject *globals,
                                                  int level) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_GetModule(KvObject *name) KV_NOEXCEPT;
KV_EXPORT int KvSys_Audit(const char *event, const char *format, ...) KV_NOEXCEPT;
}

using kv::Ref;

namespace kv {
namespace {

// Subclasses of either type fail both tests, because a subclass may override its subscript and a
// raw dict lookup would bypass that override. They take the general mapping path instead.
bool isExactDictLike(KvObject *m) {
    return KvDict_CheckExact(m) || KV_TYPE(m) == &KvFrozenDict_Type;
}

/// Looks key up in a mapping: 1 found (*out new reference), 0 absent, -1 error. Exact
/// dicts use the dict lookup; other mappings their subscript, a KeyError meaning absent.
int mappingLookup(KvObject *m, KvObject *key, KvObject **out) {
    *out = nullptr;
    // The dict lookup reports absence as 0 without raising, so the common case never creates a
    // KeyError just to clear it.
    if (isExactDictLike(m)) return KvDict_GetItemRef(m, key, out);
    KvObject *v = KvObject_GetItem(m, key);
    if (v != nullptr) {
        *out = v;
        return 1;
    }
    // A KeyError raised inside a custom subscript counts as a miss, so the callers go on to their
    // next namespace. Other exceptions stay set and come back as -1.
    if (KvErr_ExceptionMatches(KvExc_KeyError)) {
        KvErr_Clear();
        return 0;
    }
    return -1;
}

// An exact type comparison: an instance of a subclass would not count as lazy.
bool isLazyImport(KvObject *v) {
    return KV_TYPE(v) == &KvLazyImport_Type;
}

/// Resolves a lazy-import value found in `where`; consumes value.
KvObject *reifyIfLazy(KvThreadState *ts, KvObject *value, KvObject *name, KvObject *where) {
    if (value == nullptr || !isLazyImport(value)) return value;
    // The wrapper owns the lazy object until the call returns, so its reference is released
    // whether resolving succeeds or fails.
    Ref lazy(value);
    return _KvLazyImport_Reify(ts, lazy.get(), name, where);
}

void raiseNameError(KvThreadState *ts, KvObject *name) {
    _KvEval_FormatExcCheckArg(ts, KvExc_NameError, "name '%.200s' is not defined", name);
}

KvEvalFrame *completeFrame() { return _KvEval_CurrentCompleteFrame(); }

int lazyImportsMode(KvThreadState *ts) { return ts->interp->lazy_imports_mode; }



// The folder that holds a module or package, from its origin: the last component is cut,
// and for a package's initialiser (under any source suffix) the package folder as well.
KvObject *holdingFolder(KvObject *origin) noexcept {
    Kv_ssize_t len = KvUnicode_GetLength(origin);
    auto lastSep = [&](Kv_ssize_t end) -> Kv_ssize_t {
        for (Kv_ssize_t i = end - 1; i >= 0; --i) {
            Kv_UCS4 c = KvUnicode_ReadChar(origin, i);
            if (c == '\\' || c == '/') return i;
        }
        return -1;
    };
    Kv_ssize_t cut = lastSep(len);
    if (cut < 0) return nullptr;
    Ref last(KvUnicode_Substring(origin, cut + 1, len));
    if (!last) return nullptr;
    static const char *const kInitNames[] = {"__init__.ulm", "__init__.ulmar", "__init__.kv", "__init__.kvw"};
    for (const char *init : kInitNames) {
        if (KvUnicode_CompareWithASCIIString(last.get(), init) == 0) {
            // The search ends just before the first cut, so it finds the separator in front of the
            // package folder and not the same one again.
            Kv_ssize_t up = lastSep(cut);
            if (up < 0) return nullptr;
            cut = up;
            break;
        }
    }
    return KvUnicode_Substring(origin, 0, cut);
}

// Whether a module found at `origin` may hide another of its name: it lies in the folder
// that start-up put first on the search path. -1 with an error set.
int originMayShadow(KvObject *origin) noexcept {
    const KvConfig *config = _Kv_GetConfig();
    // With no first path entry, or with the safe-path setting on, there is no start-up folder to
    // compare against, so the answer is no.
    if (config == nullptr || config->safe_path || config->sys_path_0 == nullptr) return 0;
    // The comparison below works on null-terminated strings, so a null inside the origin would cut
    // the path short and could make two different folders look equal.
    if (KvUnicode_FindChar(origin, 0, 0, KvUnicode_GetLength(origin), 1) >= 0) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return -1;
    }
    Ref folder(holdingFolder(origin));
    // Null has two meanings here: with an error set the substring failed, without one the origin
    // has no containing folder and so cannot shadow anything.
    if (!folder) return KvErr_Occurred() ? -1 : 0;
    Kv_wchar *wide = KvUnicode_AsWideCharString(folder.get(), nullptr);
    if (wide == nullptr) return -1;
    // Paths reach here in both the drive form and the host form, with either separator:
    // they are compared as the host names them.
    char *here = kv::win::HostPathFromWide(wide);
    // The wide buffer comes from the object allocator, while the host paths are released with the
    // C library's free. The two must not be mixed.
    KvMem_Free(wide);
    if (here == nullptr) return 0;
    char *first = nullptr;
    // An empty first entry stands for the current directory, so the working directory at the time
    // of this check is compared. If it cannot be read, first stays null and the result is 0 with
    // no error.
    if (config->sys_path_0[0] == 0) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) first = strdup(cwd);
    } else {
        first = kv::win::HostPathFromWide(config->sys_path_0);
    }
    int same = first != nullptr && strcmp(here, first) == 0;
    free(here);
    free(first);
    return same;
}
}  // namespace

// Returns -1 with an error set, 0 when the origin is not in the start-up folder, 1 when it is, and
// 2 when its name is also that of a standard library module. _KvEval_ImportFrom picks its message
// by this number, so 2 must remain distinct from 1.
int moduleShadowing(KvObject *origin, KvObject *name) noexcept {
    int shadows = originMayShadow(origin);
    if (shadows <= 0) return shadows;
    KvObject *names = KvSys_GetObject("stdlib_module_names");
    // Code may have deleted or replaced this attribute of the sys module. Without a usable set the
    // name cannot be checked, so the weaker answer 1 is given and no error is raised.
    if (names == nullptr || !KvAnySet_Check(names)) return 1;
    int has = KvSet_Contains(names, name);
    return has < 0 ? -1 : has ? 2 : 1;
}
}  // namespace kv

using namespace kv;

// ---- names ----

KvObject *_KvEval_LoadName(KvThreadState *tstate, KvEvalFrame *frame, KvObject *name) noexcept {
    if (frame->frame_locals == nullptr) {
        KvErr_SetString(KvExc_SystemError, "no locals found");
        return nullptr;
    }
    KvObject *v = nullptr;
    // Locals may be an arbitrary mapping, such as one handed to exec or made by a metaclass for a
    // class body, hence the general lookup. Globals below are read with the dict lookup directly.
    int r = mappingLookup(frame->frame_locals, name, &v);
    if (r < 0) return nullptr;
    if (r > 0) return reifyIfLazy(tstate, v, name, frame->frame_locals);
    if (KvDict_GetItemRef(frame->frame_globals, name, &v) < 0) return nullptr;
    if (v != nullptr) return reifyIfLazy(tstate, v, name, frame->frame_globals);
    // A frame without builtins (embedders may run one) looks in its globals only.
    if (frame->frame_builtins != nullptr && KvMapping_GetOptionalItem(frame->frame_builtins, name, &v) < 0)
        return nullptr;
    if (v != nullptr) return reifyIfLazy(tstate, v, name, frame->frame_builtins);
    raiseNameError(tstate, name);
    return nullptr;
}

// Writes its result to *out instead of returning it; a null reference there means an error is set.
// Two exact dicts share one combined lookup, and any other pairing is searched one mapping after
// the other.
void _KvEval_LoadGlobalStackRef(KvObject *globals, KvObject *builtins, KvObject *name, KvTaggedRef *out) noexcept {
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *where = nullptr;
    KvObject *value = nullptr;
    if (isExactDictLike(globals) && isExactDictLike(builtins)) {
        where = _KvDict_LoadGlobalStackRef(reinterpret_cast<KvDictObject *>(globals),
                                           reinterpret_cast<KvDictObject *>(builtins), name, out);
        // The combined lookup leaves a null reference both for a missing name and for a failure.
        // The error indicator separates them, so an exception raised while hashing or comparing is
        // not replaced by a NameError.
        if (kvRefIsNull(*out)) {
            if (!KvErr_Occurred()) raiseNameError(ts, name);
            return;
        }
        KvObject *found = kvRefObject(*out);
        // For an ordinary value the reference is already in the slot and nothing remains to be
        // done. A lazy import has to be taken out, resolved and written back.
        if (!isLazyImport(found)) return;
        value = _KvRef_AsNewObject(*out);   // takes over the slot's reference
    } else {
        int r = mappingLookup(globals, name, &value);
        // Builtins are tried only when globals reported absence. An error from globals leaves r at
        // -1 and skips them, and the later test then stores a null reference without touching the
        // exception.
        if (r == 0) r = mappingLookup(builtins, name, &value), where = builtins;
        else where = globals;
        if (r <= 0) {
            if (r == 0) raiseNameError(ts, name);
            *out = kvRefNull;
            return;
        }
    }
    // If no source dict was reported, globals stand in as the namespace. The slot is written after
    // resolving has finished, so it never keeps the lazy object.
    KvObject *resolved = reifyIfLazy(ts, value, name, where ? where : globals);
    *out = resolved ? _KvRef_FromNewRef(resolved) : kvRefNull;
}

// A null value means delete. Returns 0 on success and -1 with an error set.
int _KvEval_StoreName(KvThreadState *tstate, KvObject *value, KvObject *name, KvObject *locals) noexcept {
    if (locals == nullptr) {
        KvErr_Format(KvExc_SystemError, value ? "no locals found when storing %R" : "no locals found when deleting %R",
                     name);
        return -1;
    }
    if (value == nullptr) {
        // Whatever exception the deletion raised is replaced by a NameError, so a failed del of a
        // name reads the same for a dict and for a custom mapping.
        if (KvObject_DelItem(locals, name) < 0) {
            KvErr_Clear();
            raiseNameError(tstate, name);
            return -1;
        }
        return 0;
    }
    // An exact dict is written directly; a subclass or other mapping goes through its own item
    // assignment, so an override is honoured.
    if (KvDict_CheckExact(locals)) return KvDict_SetItem(locals, name, value);
    return KvObject_SetItem(locals, name, value);
}

// ---- imports ----

KvObject *_KvEval_CallImportFunction(KvThreadState *tstate, KvObject *import_func, KvObject *globals,
                                     KvObject *locals, KvObject *name, KvObject *fromlist, KvObject *level) noexcept {
    if (locals == nullptr) locals = Kv_None;
    // When the function is the interpreter's own import function, the call goes straight to the C
    // implementation and skips building a Kavrel-level call. A replaced function gets the full
    // five-argument call below.
    if (import_func == tstate->interp->imports.import_func) {
        int overflow = 0;
        long long ilevel = KvLong_AsLongLongAndOverflow(level, &overflow);
        // The C entry point takes an int, so the range is checked before narrowing: a level of
        // 2147483648 raises OverflowError instead of wrapping to a negative number.
        if (overflow || ilevel > INT32_MAX || ilevel < INT32_MIN) {
            KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
            return nullptr;
        }
        // -1 is both a possible value and the conversion's failure mark, so it counts as an error
        // only if an exception is set.
        if (ilevel == -1 && KvErr_Occurred()) return nullptr;
        return KvImport_ImportModuleLevelObject(name, globals, locals, fromlist, static_cast<int>(ilevel));
    }
    KvObject *args[5] = {name, globals, locals, fromlist, level};
    return KvObject_Vectorcall(import_func, args, 5, nullptr);
}

// The import function is looked up in the given builtins on each call, so a replacement bound
// there takes effect at the next import statement. The lookup returns a new reference, held until
// the call ends because the import may rebind the name.
KvObject *_KvEval_ImportName(KvThreadState *tstate, KvObject *builtins, KvObject *globals, KvObject *locals,
                             KvObject *name, KvObject *fromlist, KvObject *level) noexcept {
    Ref key(KvUnicode_InternFromString("__import__"));
    if (!key) return nullptr;
    KvObject *func = nullptr;
    int r = mappingLookup(builtins, key.get(), &func);
    if (r < 0) return nullptr;
    if (r == 0) {
        KvErr_SetString(KvExc_ImportError, "__import__ not found");
        return nullptr;
    }
    Ref f(func);
    return _KvEval_CallImportFunction(tstate, f.get(), globals, locals, name, fromlist, level);
}

// Answers 1 if the module's own list names the import, 0 if it does not or no list exists, and -1
// on error. The level and name are examined only once a list was found, so modules without one pay
// for a single lookup.
int _KvEval_ModuleListsLazy(KvThreadState *tstate, KvObject *globals, KvObject *name, KvObject *level) noexcept {
    if (globals == nullptr) return 0;
    Ref key(KvUnicode_InternFromString("__lazy_modules__"));
    if (!key) return -1;
    KvObject *found = nullptr;
    int r = mappingLookup(globals, key.get(), &found);
    if (r <= 0) return r;
    Ref container(found);
    int ilevel = KvLong_AsInt(level);
    if (ilevel == -1 && KvErr_Occurred()) return -1;
    Ref absolute;
    // The list is compared against absolute names. For level 1 or more the name is first resolved
    // against the package described by globals, so a relative import matches an entry written in
    // full.
    if (ilevel >= 1) {
        absolute = Ref(_KvImport_ResolveRelativeName(tstate, name, globals, ilevel));
        if (!absolute) return -1;
    } else {
        if (KvUnicode_GET_LENGTH(name) == 0) {
            KvErr_SetString(KvExc_ValueError, "Empty module name");
            return -1;
        }
        absolute = Ref::borrow(name);
    }
    // The container's own membership test decides, so a list, tuple or set works. An object that
    // supports no such test yields -1.
    return KvSequence_Contains(container.get(), absolute.get());
}

// Chooses between an immediate and a deferred import. An import is deferred if the statement asks
// for it, if mode 1 is on and the code runs at module level, or if a module-level import is named
// in the module's list. Otherwise it goes to _KvEval_ImportName.
KvObject *_KvEval_LazyImportName(KvThreadState *tstate, KvObject *builtins, KvObject *globals, KvObject *locals,
                                 KvObject *name, KvObject *fromlist, KvObject *level, int lazy) noexcept {
    KvEvalFrame *frame = completeFrame();
    // A module body uses one dict as both locals and globals, so identity of the two marks module
    // level. Function and class bodies have other locals, or none, and fail the test.
    bool moduleLevel = frame != nullptr && frame->frame_locals == frame->frame_globals;
    bool deferred = lazy != 0 || (lazyImportsMode(tstate) == 1 && moduleLevel);
    if (!deferred) {
        // The list is not consulted outside module level, so an import inside a function stays
        // immediate even if its module is listed.
        if (!moduleLevel) return _KvEval_ImportName(tstate, builtins, globals, locals, name, fromlist, level);
        int listed = _KvEval_ModuleListsLazy(tstate, globals, name, level);
        if (listed < 0) return nullptr;
        if (listed == 0) return _KvEval_ImportName(tstate, builtins, globals, locals, name, fromlist, level);
    }
    Ref key(KvUnicode_InternFromString("__lazy_import__"));
    if (!key) return nullptr;
    KvObject *func = nullptr;
    int r = mappingLookup(builtins, key.get(), &func);
    if (r < 0) return nullptr;
    if (r == 0) {
        KvErr_SetString(KvExc_ImportError, "__lazy_import__ not found");
        return nullptr;
    }
    Ref f(func);
    // As with the ordinary import, the interpreter's own function is bypassed with a direct call,
    // while a replacement receives the same five arguments that __import__ would.
    if (f.get() == tstate->interp->imports.lazy_import_func) {
        int ilevel = KvLong_AsInt(level);
        if (ilevel == -1 && KvErr_Occurred()) return nullptr;
        return _KvImport_DeferModuleImport(tstate, name, builtins, globals, locals ? locals : Kv_None, fromlist, ilevel);
    }
    KvObject *args[5] = {name, globals, locals ? locals : Kv_None, fromlist, level};
    return KvObject_Vectorcall(f.get(), args, 5, nullptr);
}

// Tries the attribute, then an already loaded submodule, and then builds an ImportError as
// specific as the module's spec and origin allow. Returns a new reference or null with an error
// set.
KvObject *_KvEval_ImportFrom(KvThreadState *tstate, KvObject *module, KvObject *name) noexcept {
    KvObject *value = nullptr;
    if (KvObject_GetOptionalAttr(module, name, &value) != 0) return value;  // found, or an error

    KvObject *pkgname = nullptr;
    Ref nameKey(KvUnicode_InternFromString("__name__"));
    if (!nameKey || KvObject_GetOptionalAttr(module, nameKey.get(), &pkgname) < 0) return nullptr;
    Ref pkg(pkgname);
    // In a circular import a submodule can be registered before it is bound as an attribute of its
    // package. For package "a" and name "b" the loaded module "a.b" is therefore accepted here.
    if (pkg && KvUnicode_Check(pkg.get())) {
        Ref full(KvUnicode_FromFormat("%U.%U", pkg.get(), name));
        if (!full) return nullptr;
        KvObject *sub = KvImport_GetModule(full.get());
        if (sub != nullptr || KvErr_Occurred()) return sub;
    } else {
        // A missing or non-string name is replaced by a placeholder, since the messages below need
        // something to print.
        pkg = Ref(KvUnicode_FromString("<unknown module name>"));
        if (!pkg) return nullptr;
    }

    KvObject *specObj = nullptr;
    Ref specKey(KvUnicode_InternFromString("__spec__"));
    if (!specKey || KvObject_GetOptionalAttr(module, specKey.get(), &specObj) < 0) return nullptr;
    Ref spec(specObj);
    Ref origin;
    if (spec) {
        KvObject *where = nullptr;
        if (_KvModuleSpec_LocationOrigin(spec.get(), &where) < 0) return nullptr;
        origin = Ref(where);
    }
    // Without an origin from the spec, shadowing is not examined. The filename fetched further
    // down serves the message only, which is why it is read after this point.
    int shadows = origin ? moduleShadowing(origin.get(), pkg.get()) : 0;
    if (shadows < 0) return nullptr;
    const bool stdlibName = shadows == 2;
    if (!origin && KvModule_Check(module)) {
        // A module without a filename raises SystemError, which here just means the location is
        // unknown. Other errors are passed on.
        KvObject *file = KvModule_GetFilenameObject(module);
        if (file != nullptr) origin = Ref(file);
        else if (KvErr_ExceptionMatches(KvExc_SystemError)) KvErr_Clear();
        else return nullptr;
    }
    int initializing = 0;
    if (spec && spec.get() != Kv_None) {
        initializing = _KvModuleSpec_InitializingFlag(spec.get());
        if (initializing < 0) return nullptr;
    }
    Ref msg;
    // The cases run from most to least specific. A clash with a standard library name is reported
    // even after the module has finished loading, while a possible clash with some other library
    // is suggested only during initialisation. Reordering them would hide the renaming advice
    // behind the circular-import text.
    if (stdlibName) {
        msg = Ref(KvUnicode_FromFormat("cannot import name %R from %R (consider renaming %R since it has the same "
                                       "name as the standard library module named %R and prevents importing that "
                                       "standard library module)",
                                       name, pkg.get(), origin.get(), pkg.get()));
    } else if (spec && initializing && shadows) {
        msg = Ref(KvUnicode_FromFormat("cannot import name %R from %R (consider renaming %R if it has the same name "
                                       "as a library you intended to import)",
                                       name, pkg.get(), origin.get()));
    } else if (spec && initializing) {
        msg = origin ? Ref(KvUnicode_FromFormat("cannot import name %R from partially initialized module %R "
                                                "(most likely due to a circular import) (%S)",
                                                name, pkg.get(), origin.get()))
                     : Ref(KvUnicode_FromFormat("cannot import name %R from partially initialized module %R "
                                                "(most likely due to a circular import)",
                                                name, pkg.get()));
    } else if (origin) {
        msg = Ref(KvUnicode_FromFormat("cannot import name %R from %R (%S)", name, pkg.get(), origin.get()));
    } else {
        msg = Ref(KvUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, pkg.get()));
    }
    if (!msg) return nullptr;
    _KvErr_SetImportErrorFull(KvExc_ImportError, msg.get(), pkg.get(), origin.get(), name);
    return nullptr;
}

// ---- frame accessors ----

KvObject *KvEval_GetFrame(void) noexcept {
    KvEvalFrame *f = completeFrame();
    if (f == nullptr) return nullptr;
    KvObject *fo = _KvFrame_EnsureFrameObject(f);
    if (fo == nullptr) KvErr_Clear();
    return fo;
}

// Borrowed, and null without an error when no frame runs. KvEval_GetFrameGlobals is the variant
// that gives the caller a reference.
KvObject *KvEval_GetGlobals(void) noexcept {
    KvEvalFrame *f = completeFrame();
    return f ? f->frame_globals : nullptr;
}

KvObject *_KvEval_ThreadBuiltins(KvThreadState *tstate) noexcept {
    KvEvalFrame *f = completeFrame();
    // The current frame belongs to the calling thread, so it says nothing about another thread's
    // state. For such a state, or with no frame, the interpreter's builtins are used. The result
    // is borrowed and may be null for a frame without builtins.
    if (f != nullptr && tstate == _KvThreadState_GET()) return f->frame_builtins;
    return tstate->interp->builtins;
}

KvObject *KvEval_GetBuiltins(void) noexcept { return _KvEval_ThreadBuiltins(_KvThreadState_GET()); }

// Returns a borrowed reference. Module and class frames hand out their real namespace, while a
// function's proxy is copied into a dict, so writing to that dict does not change the function's
// variables.
KvObject *KvEval_GetLocals(void) noexcept {
    KvEvalFrame *f = completeFrame();
    if (f == nullptr) {
        KvErr_SetString(KvExc_SystemError, "frame does not exist");
        return nullptr;
    }
    Ref mapping(_KvFrame_LocalsForFrame(f));
    if (!mapping) return nullptr;
    if (!KvFrameLocalsProxy_Check(mapping.get())) return f->frame_locals;  // the frame keeps it
    // Native callers get a borrowed dict: a snapshot the frame object keeps and refreshes.
    auto *fo = reinterpret_cast<KvFrameObj *>(_KvFrame_EnsureFrameObject(f));
    if (fo == nullptr) return nullptr;
    if (fo->locals_snapshot == nullptr) {
        fo->locals_snapshot = KvDict_New();
        if (fo->locals_snapshot == nullptr) return nullptr;
    }
    // The same dict is returned on repeated calls for one frame, and this merge overwrites its
    // entries with current values. A dict obtained earlier therefore changes when the function is
    // called again.
    if (KvDict_Merge(fo->locals_snapshot, mapping.get(), 1) < 0) return nullptr;
    return fo->locals_snapshot;
}

// Unlike KvEval_GetLocals this returns an owned reference, and for a function frame a fresh dict
// each time, so later calls leave earlier results alone. Other frames give their actual namespace,
// not a copy.
KvObject *_KvEval_SnapshotFrameLocals(KvThreadState *) noexcept {
    KvEvalFrame *f = completeFrame();
    if (f == nullptr) {
        KvErr_SetString(KvExc_SystemError, "frame does not exist");
        return nullptr;
    }
    Ref mapping(_KvFrame_LocalsForFrame(f));
    if (!mapping || !KvFrameLocalsProxy_Check(mapping.get())) return mapping.release();
    Ref copy(KvDict_New());
    if (!copy || KvDict_Merge(copy.get(), mapping.get(), 1) < 0) return nullptr;
    return copy.release();
}

KvObject *KvEval_GetFrameLocals(void) noexcept { return _KvEval_SnapshotFrameLocals(_KvThreadState_GET()); }

KvObject *KvEval_GetFrameGlobals(void) noexcept { return Kv_XNewRef(KvEval_GetGlobals()); }

KvObject *KvEval_GetFrameBuiltins(void) noexcept { return Kv_XNewRef(KvEval_GetBuiltins()); }

// Native code that names a builtin (an iterator's pickled form names `iter`) sees the running
// frame's builtins, so code run with builtins of its own gets its own binding.
KvObject *_KvEval_GetBuiltin(KvObject *name) noexcept {
    KvObject *value = nullptr;
    KvObject *builtins = _KvThreadState_GET() ? KvEval_GetBuiltins() : nullptr;
    if (builtins != nullptr && mappingLookup(builtins, name, &value) < 0) return nullptr;
    // A miss, and having no thread state or no builtins at all, end in the same AttributeError
    // carrying the name.
    if (value == nullptr) KvErr_SetObject(KvExc_AttributeError, name);
    return value;
}

// Null without an exception means the interpreter is not running its main module, so callers need
// to check the error indicator.
KvObject *_KvEval_MainGlobalsIfRunningMain(void) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    if (!_KvInterpreterState_IsRunningMain(tstate->interp)) return nullptr;
    Ref main{_KvImport_FetchMainModule(tstate)};
    if (_KvImport_ValidateMainModule(main.get()) < 0) return nullptr;
    // Borrowed: sys.modules keeps the module, and so its dict, alive.
    return KvModule_GetDict(main.get());
}

KvObject *_KvGlobals_LookupBuiltins(KvObject *globals) noexcept {
    Ref key(KvUnicode_InternFromString("__builtins__"));
    if (!key) return nullptr;
    KvObject *v = nullptr;
    // Dict and frozendict subclasses are read with the dict lookup here, so an overridden
    // subscript is not consulted. Null without an error means the key is absent, which
    // _KvEval_SetDefaultBuiltins relies on.
    if (KvDict_Check(globals) || KvType_IsSubtype(KV_TYPE(globals), &KvFrozenDict_Type)) {
        if (KvDict_GetItemRef(globals, key.get(), &v) < 0) return nullptr;
        return v;
    }
    return mappingLookup(globals, key.get(), &v) < 0 ? nullptr : v;
}

int _KvGlobals_StoreBuiltins(KvObject *globals, KvObject *builtins) noexcept {
    if (KvDict_Check(globals)) return KvDict_SetItemString(globals, "__builtins__", builtins);
    if (KvMapping_SetItemString(globals, "__builtins__", builtins) == 0) return 0;
    // The generic failure from the mapping call is replaced by a TypeError that names the cause,
    // since a frozendict cannot take the new key.
    if (KvType_IsSubtype(KV_TYPE(globals), &KvFrozenDict_Type)) {
        KvErr_Clear();
        KvErr_SetString(KvExc_TypeError, "cannot assign __builtins__ to frozendict globals");
    }
    return -1;
}

// Leaves an existing entry alone, whatever it holds, so globals prepared with restricted or custom
// builtins keep them. If no builtins can be found, it stores nothing and still reports success.
int _KvEval_SetDefaultBuiltins(KvThreadState *tstate, KvObject *globals) noexcept {
    KvObject *existing = _KvGlobals_LookupBuiltins(globals);
    if (existing != nullptr) {
        Kv_DECREF(existing);
        return 0;
    }
    if (KvErr_Occurred()) return -1;
    KvObject *builtins = _KvEval_ThreadBuiltins(tstate);
    if (builtins == nullptr) return 0;
    return _KvGlobals_StoreBuiltins(globals, builtins);
}

// ---- other services ----

void KvThreadState_EnterTracing(KvThreadState *tstate) noexcept { tstate->tracing++; }
// The field is a counter, so nested pairs work: after two enters and one leave it is still 1. Each
// leave must match one earlier enter.
void KvThreadState_LeaveTracing(KvThreadState *tstate) noexcept { tstate->tracing--; }

namespace {
// The audit event comes first, so an audit hook that raises leaves the old hook in place. The slot
// takes its own reference before the old one is dropped, and a null hook clears it.
int replaceHook(const char *event, KvObject **slot, KvObject *hook) {
    if (KvSys_Audit(event, nullptr) < 0) return -1;
    Kv_XSETREF(*slot, Kv_XNewRef(hook));
    return 0;
}
}  // namespace

int _KvEval_ReplaceAsyncGenFirstIterHook(KvObject *hook) noexcept {
    return replaceHook("sys.set_asyncgen_hook_firstiter", &_KvThreadState_GET()->async_gen_firstiter, hook);
}

int _KvEval_ReplaceAsyncGenFinalizerHook(KvObject *hook) noexcept {
    return replaceHook("sys.set_asyncgen_hook_finalizer", &_KvThreadState_GET()->async_gen_finalizer, hook);
}

Kv_ssize_t KvUnstable_Eval_RequestCodeExtraIndex(KvCodeExtraFree free_func) noexcept {
    // The code objects keep the one registry of slots and their free functions: an index
    // handed out anywhere else would be refused when a value is stored under it.
    return _KvCode_RequestExtraIndex(free_func);
}

// Lets code compiled at run time inherit the future features of the code that is running. Just the
// future bits are copied. The result is 1 if flags were set on entry or any were inherited,
// otherwise 0.
int KvEval_MergeCompilerFlags(KvCompileOptions *flags) noexcept {
    int result = flags->flags != 0;
    KvEvalFrame *f = completeFrame();
    if (f != nullptr) {
        int32_t future = kvFrameCode(f)->co_flags & KV_CO_FUTURE_MASK;
        if (future) {
            flags->flags |= future;
            result = 1;
        }
    }
    return result;
}

// The returned text is borrowed from the function, its method table or its type, so it must not be
// freed or used after the object is gone. Bound methods are unwrapped first, and a name that
// cannot be encoded becomes "?" with the error cleared.
const char *KvEval_GetFuncName(KvObject *func) noexcept {
    while (KvMethod_Check(func)) func = reinterpret_cast<KvMethodObject *>(func)->im_func;
    if (KvFunction_Check(func)) {
        const char *s = KvUnicode_AsUTF8(reinterpret_cast<KvFunctionObj *>(func)->func_name);
        if (s == nullptr) KvErr_Clear();
        return s ? s : "?";
    }
    if (KvCFunction_Check(func)) return reinterpret_cast<KvCFunctionObject *>(func)->m_ml->ml_name;
    return KV_TYPE(func)->tp_name;
}

// Meant to be appended to the result of KvEval_GetFuncName, giving "f()" for a callable of these
// kinds and "Foo object" for an instance of another type.
const char *KvEval_GetFuncDesc(KvObject *func) noexcept {
    if (KvMethod_Check(func) || KvFunction_Check(func) || KvCFunction_Check(func)) return "()";
    return " object";
}

// Turns slice bounds into positions from 0 to length. With length 5, a start of -2 becomes 3, a
// start of -9 becomes -4 and then 0, and a stop of None starts as the maximum and is clamped to 5.
// The start may still exceed the stop, so callers must handle an empty range. Returns 0 on
// failure, and then neither output is written.
int _KvEval_UnpackIndices(KvObject *start, KvObject *stop, Kv_ssize_t length, Kv_ssize_t *out_start,
                          Kv_ssize_t *out_stop) noexcept {
    if (length < 0) return 0;
    Kv_ssize_t s = 0, e = KV_SSIZE_T_MAX;
    if (start != Kv_None && !_KvEval_SliceIndexNotNone(start, &s)) return 0;
    if (stop != Kv_None && !_KvEval_SliceIndexNotNone(stop, &e)) return 0;
    auto adjust = [length](Kv_ssize_t v) {
        if (v < 0) {
            v += length;
            if (v < 0) v = 0;
        } else if (v > length) {
            v = length;
        }
        return v;
    };
    *out_start = adjust(s);
    *out_stop = adjust(e);
    return 1;
}
