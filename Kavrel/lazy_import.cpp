// Kavrel/lazy_import.cpp: lazy imports. A lazy import statement binds a lazy import
// object; the first load of that binding (or attribute lookup on a package whose child
// was imported lazily) runs the import and replaces the binding with the result.
// Invariant: a binding is replaced only while it still holds the very lazy object that
// was resolved, so concurrent resolutions cannot overwrite a newer value.

#include "import_impl.h"

#include <cstring>
#include <vector>

#include "internal/alloc_guard.h"
#include "internal/eval_entry.h"
#include "internal/eval_names.h"
#include "internal/frame.h"
#include "internal/traceback.h"

using kv::Ref;

// Puts off imports until a name is used. _KvImport_DeferModuleImport makes a lazy object and
// records its names in the interpreter's lazy_modules set and in lazy_import_pending, which maps a
// package name to a dict of its children. resolve() later runs the import and follows the lz_name
// links from the root down to the object asked for, and Reify then replaces the binding. Lookups
// on a package use _KvImport_ResolvePendingSubmoduleAttr, while _KvImport_PublishLazySubmodule
// settles entries after an import. The thread's lazy_resolving set holds the objects being
// resolved, so that a cycle is noticed.
struct KvLazyImportObject {
    KvObject ob_base;
    KvObject *lz_builtins;     // mapping whose __import__ runs the import; null when chained
    KvObject *lz_name;         // str (absolute name) or the parent lazy object
    KvObject *lz_fromlist;     // null, str (chained attribute) or tuple of str
    KvObject *lz_code;         // declaring code or null
    int32_t lz_instr;          // declaring instruction index, -1 without a frame
    int32_t lz_partial;        // only the top-level package was imported
};

namespace {

KvLazyImportObject *asLazy(KvObject *o) { return reinterpret_cast<KvLazyImportObject *>(o); }
bool isLazy(KvObject *o) { return o != nullptr && KV_TYPE(o) == &KvLazyImport_Type; }

bool nonEmptyTuple(KvObject *o) { return o != nullptr && KvTuple_Check(o) && KvTuple_GET_SIZE(o) > 0; }

/// 1 when the object is a module whose spec says it is still initialising, 0 when not,
/// -1 on error.
int isInitializing(KvObject *obj) {
    if (obj == nullptr || !KvModule_Check(obj)) return 0;
    KvObject *spec = nullptr;
    if (KvObject_GetOptionalAttrString(obj, "__spec__", &spec) < 0) return -1;
    Ref s{spec};
    if (!s || s.get() == Kv_None) return 0;
    KvObject *flag = nullptr;
    if (KvObject_GetOptionalAttrString(s.get(), "_initializing", &flag) < 0) return -1;
    Ref f{flag};
    return f ? KvObject_IsTrue(f.get()) : 0;
}

/// Initialising check whose failures (errors derived from Exception) count as "not".
int isInitializingLenient(KvObject *obj) {
    int r = isInitializing(obj);
    // KeyboardInterrupt and its like do not derive from Exception, so they stay set and come back
    // as -1.
    if (r < 0 && KvErr_ExceptionMatches(KvExc_Exception)) {
        KvErr_Clear();
        return 0;
    }
    return r;
}

// Null can mean that the name is not registered or that the lookup failed, so callers ask
// KvErr_Occurred to tell the two apart.
KvObject *lookupModule(KvObject *name) {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate->interp->modules == nullptr) return nullptr;
    return _KvImport_LookupModule(tstate, name);
}

KvObject *fullName(KvObject *op);

// The name for messages and the repr. A chained object shows its dotted path, and a from-import
// shows the module followed by dots because the wanted attribute is not known at this level. A
// plain import shows its whole dotted name, where fullName keeps just the first component.
KvObject *displayName(KvObject *op) {
    KvLazyImportObject *lz = asLazy(op);
    if (isLazy(lz->lz_name)) return fullName(op);
    bool fromlist = lz->lz_fromlist != nullptr &&
                    (KvUnicode_Check(lz->lz_fromlist) || nonEmptyTuple(lz->lz_fromlist));
    if (fromlist) return KvUnicode_FromFormat("%U...", lz->lz_name);
    return Kv_NewRef(lz->lz_name);
}

// The dotted name of what the object resolves to. A statement import a.b.c binds a, so a plain
// root gives a. A root with a from-list gives its module name in full. A chained object appends
// its attribute to its parent's name, so links b and c below that plain root give a.b.c.
KvObject *fullName(KvObject *op) {
    KvLazyImportObject *lz = asLazy(op);
    if (isLazy(lz->lz_name)) {
        // The recursion goes one level deeper for each link, so a very long chain raises an error
        // instead of running out of stack.
        if (Kv_EnterRecursiveCall(" while getting the name of a lazy import")) return nullptr;
        Ref parent{fullName(lz->lz_name)};
        Kv_LeaveRecursiveCall();
        if (!parent) return nullptr;
        return KvUnicode_FromFormat("%U.%U", parent.get(), lz->lz_fromlist);
    }
    if (lz->lz_fromlist != nullptr && (KvUnicode_Check(lz->lz_fromlist) || nonEmptyTuple(lz->lz_fromlist)))
        return Kv_NewRef(lz->lz_name);
    Kv_ssize_t len = KvUnicode_GetLength(lz->lz_name);
    Kv_ssize_t dot = kv::imp::findChar(lz->lz_name, '.', 0, len, false);
    return dot < 0 ? Kv_NewRef(lz->lz_name) : KvUnicode_Substring(lz->lz_name, 0, dot);
}

// ---- the type ----

void lazyDealloc(KvObject *op) {
    // The object leaves the collector first: releasing the fields can run other code, and a
    // collection at that point must not visit a half-cleared object.
    KvObject_GC_UnTrack(op);
    KvLazyImportObject *lz = asLazy(op);
    Kv_CLEAR(lz->lz_builtins);
    Kv_CLEAR(lz->lz_name);
    Kv_CLEAR(lz->lz_fromlist);
    Kv_CLEAR(lz->lz_code);
    KvObject_GC_Del(op);
}

int lazyTraverse(KvObject *op, KvVisitFn visit, void *arg) {
    KvLazyImportObject *lz = asLazy(op);
    Kv_VISIT(lz->lz_builtins);
    Kv_VISIT(lz->lz_name);
    Kv_VISIT(lz->lz_fromlist);
    Kv_VISIT(lz->lz_code);
    return 0;
}

int lazyClear(KvObject *op) {
    KvLazyImportObject *lz = asLazy(op);
    Kv_CLEAR(lz->lz_builtins);
    Kv_CLEAR(lz->lz_name);
    Kv_CLEAR(lz->lz_fromlist);
    Kv_CLEAR(lz->lz_code);
    return 0;
}

KvObject *lazyRepr(KvObject *op) {
    Ref shown{displayName(op)};
    if (!shown) return nullptr;
    return KvUnicode_FromFormat("<%T '%U'>", op, shown.get());
}

// Attributes of the lazy object itself, such as resolve, still work. A miss does not start the
// import; its AttributeError is just reworded to say that the import is unresolved.
KvObject *lazyGetAttr(KvObject *op, KvObject *name) {
    KvObject *r = KvObject_GenericGetAttr(op, name);
    if (r != nullptr || !KvErr_ExceptionMatches(KvExc_AttributeError)) return r;
    KvErr_Clear();
    Ref shown{displayName(op)};
    if (!shown) return nullptr;
    KvErr_Format(KvExc_AttributeError, "cannot access attribute %R on unresolved lazy import %R", name, shown.get());
    return nullptr;
}

KvObject *lazyResolveMethod(KvObject *op, KvObject *) {
    return _KvImport_LoadLazyImportTstate(_KvThreadState_GET(), op);
}

KvMethodEntry lazyMethods[] = {
    {"resolve", KV_CFUNC(lazyResolveMethod), METH_ZEROARGS, "Resolve the lazy import and return the imported object."},
    {nullptr, nullptr, 0, nullptr},
};

// The static type is completed on first use. _KvLazyImport_New calls this before it allocates an
// instance.
int ensureReady() {
    if (KvLazyImport_Type.tp_flags & Kv_TPFLAGS_READY) return 0;
    return KvType_Ready(&KvLazyImport_Type);
}

// ---- bookkeeping of lazily imported modules ----

KvObject *lazyModulesSet(KvInterpreterState *interp) {
    // The set is created on first use and returned as a borrowed reference; null means that the
    // creation failed. pendingTable follows the same rule.
    if (interp->lazy_modules == nullptr) interp->lazy_modules = KvSet_New(nullptr);
    return interp->lazy_modules;
}

KvObject *pendingTable(KvInterpreterState *interp) {
    if (interp->lazy_import_pending == nullptr) interp->lazy_import_pending = KvDict_New();
    return interp->lazy_import_pending;
}

/// Adds the name to sys.lazy_modules unless a fully initialised module is registered
/// under it; *entry receives the registered object (new reference) or null.
int noteLazyModule(KvInterpreterState *interp, KvObject *name, KvObject **entry) {
    *entry = lookupModule(name);
    if (*entry == nullptr && KvErr_Occurred()) return -1;
    int loaded = 1;
    // None in the module table counts as not loaded. An object that is no module has no
    // initialising state to ask about and counts as loaded.
    if (*entry == nullptr || *entry == Kv_None) {
        loaded = 0;
    } else if (KvModule_Check(*entry)) {
        int busy = isInitializing(*entry);
        if (busy < 0) return -1;
        loaded = !busy;
    }
    if (loaded) return 0;
    KvObject *set = lazyModulesSet(interp);
    return set == nullptr ? -1 : KvSet_Add(set, name);
}

// Walks the dotted name from the right and lists each component under its parent: a.b.c gives the
// child c under a.b, then b under a. The top-level name has no parent, which ends the loop.
int registerLazySubmodules(KvInterpreterState *interp, KvObject *name, KvObject *value) {
    KvObject *pending = pendingTable(interp);
    if (pending == nullptr) return -1;
    Kv_ssize_t end = KvUnicode_GetLength(name);
    for (;;) {
        Kv_ssize_t dot = kv::imp::findChar(name, '.', 0, end, true);
        if (dot < 0) return 0;
        Ref parent{KvUnicode_Substring(name, 0, dot)};
        Ref child{KvUnicode_Substring(name, dot + 1, end)};
        Ref upto{KvUnicode_Substring(name, 0, end)};
        if (!parent || !child || !upto) return -1;
        Ref fresh{KvDict_New()};
        if (!fresh) return -1;
        KvObject *children = nullptr;
        // If the parent already has a dict of children, that one is returned and fresh is thrown
        // away, so earlier entries are kept.
        if (KvDict_SetDefaultRef(pending, parent.get(), fresh.get(), &children) < 0) return -1;
        Ref kids{children};
        Ref registered{lookupModule(upto.get())};
        if (!registered && KvErr_Occurred()) return -1;
        // A child that is already registered needs no lazy object, just a None marker. The marker
        // is stored through SetDefault so that it cannot displace a lazy object listed earlier,
        // whereas a lazy object does replace what is there.
        KvObject *stored = (registered && registered.get() != Kv_None) ? Kv_None : value;
        if (stored == Kv_None) {
            KvObject *old = nullptr;
            if (KvDict_SetDefaultRef(kids.get(), child.get(), Kv_None, &old) < 0) return -1;
            Kv_XDECREF(old);
        } else if (KvDict_SetItem(kids.get(), child.get(), stored) < 0) {
            return -1;
        }
        end = dot;
    }
}

/// The attribute of a registered, fully initialised module when its dict holds it and it
/// is not itself lazy; null without an error otherwise (Exception-derived errors cleared).
KvObject *peekLoaded(KvObject *modname, KvObject *attr) {
    Ref mod{lookupModule(modname)};
    if (!mod || !KvModule_Check(mod.get())) {
        if (KvErr_Occurred() && KvErr_ExceptionMatches(KvExc_Exception)) KvErr_Clear();
        return nullptr;
    }
    // While the module body is still running it may rebind the name, so no value is taken yet. A
    // result of -1 also ends here, with its exception left set for the caller.
    if (isInitializingLenient(mod.get()) != 0) return nullptr;
    KvObject *d = KvModule_GetDict(mod.get());
    KvObject *value = nullptr;
    if (d == nullptr || KvDict_GetItemRef(d, attr, &value) <= 0) {
        if (KvErr_Occurred() && KvErr_ExceptionMatches(KvExc_Exception)) KvErr_Clear();
        return nullptr;
    }
    // An unresolved value counts as absent, because callers take what they get from here as the
    // finished object.
    if (isLazy(value)) {
        Kv_DECREF(value);
        return nullptr;
    }
    return value;
}

// Adds the place of the lazy statement to the raised exception, whose own traceback comes from the
// first use. An object made without a frame has no code to point at and is left alone.
void annotateError(KvLazyImportObject *lz, KvObject *self) {
    if (!KvErr_Occurred() || lz->lz_code == nullptr || lz->lz_instr < 0) return;
    KvCodeObj *co = reinterpret_cast<KvCodeObj *>(lz->lz_code);
    // lz_instr counts code units of two bytes, while the line lookup wants a byte offset: index 6
    // is offset 12.
    int line = KvCode_Addr2Line(co, lz->lz_instr * 2);
    // The exception is taken out while the text is built, since those calls can raise and clear
    // errors of their own. It must be put back on both ways out.
    Ref exc{KvErr_GetRaisedException()};
    Ref shown{displayName(self)};
    if (!shown) {
        KvErr_Clear();
        KvErr_SetRaisedException(exc.release());
        return;
    }
    auto *be = reinterpret_cast<KvBaseExceptionObject *>(exc.get());
    // An exception that already has a cause, a context or a suppressed context keeps it and gets a
    // note; a new cause would hide what it has to show.
    if (be->cause != nullptr || be->context != nullptr || be->suppress_context) {
        Ref note{KvUnicode_FromFormat("lazy import of '%U' declared in %U at %U:%d", shown.get(), co->co_name,
                                      co->co_filename, line)};
        bool present = false;
        // With nested resolutions the same exception can pass through here repeatedly, so an
        // identical note is not added again. A failed comparison counts as present.
        if (note && be->notes != nullptr && KvList_Check(be->notes)) {
            int has = KvSequence_Contains(be->notes, note.get());
            present = has != 0;
        }
        if (!note || (!present && _KvException_AddNote(exc.get(), note.get()) < 0)) KvErr_Clear();
    } else {
        Ref msg{KvUnicode_FromFormat("lazy import of '%U' raised an exception during resolution", shown.get())};
        Ref cause{msg ? KvObject_CallOneArg(KvExc_ImportError, msg.get()) : nullptr};
        const char *func = cause ? KvUnicode_AsUTF8(co->co_name) : nullptr;
        const char *file = func ? KvUnicode_AsUTF8(co->co_filename) : nullptr;
        if (file != nullptr) {
            // The cause's one traceback entry points at the declaration, which is where
            // the reader has to look; the failure itself is in the exception's own trace.
            KvErr_SetRaisedException(cause.release());
            _KvTraceback_Add(func, file, line);
            cause.reset(KvErr_GetRaisedException());
        }
        // A failure while building the cause is dropped, so that the original exception is the one
        // that gets reported.
        if (cause) KvException_SetCause(exc.get(), cause.release());
        else KvErr_Clear();
    }
    KvErr_SetRaisedException(exc.release());
}

/// 1 when the dict holds the key, 0 when not, -1 on error.
int dictHas(KvObject *dict, const char *key) {
    KvObject *v = nullptr;
    int r = dict == nullptr ? 0 : KvDict_GetItemStringRef(dict, key, &v);
    Kv_XDECREF(v);
    return r;
}

/// Whether resolving a plain lazy import of the dotted `name` should import only its first
/// component: 1 yes, 0 import the full name, -1 on error. Loaded packages along the path
/// keep the rest pending; a path through something that is no package, or a target that is
/// loaded already, gains nothing from waiting.
int importOnlyHead(KvObject *name) {
    Kv_ssize_t len = KvUnicode_GetLength(name);
    Kv_ssize_t dot = kv::imp::findChar(name, '.', 0, len, false);
    if (dot < 0) return 0;
    Ref nameKey{KvUnicode_FromString("__name__")};
    Ref pathKey{KvUnicode_FromString("__path__")};
    if (!nameKey || !pathKey) return -1;
    // For a.b.c the loop looks at a, then at a.b, and the code after it looks at the full name.
    // With only the package a loaded, a.b is not found and the answer is 1. If a has no __path__
    // the answer is 0, and importing the full name then brings up the error.
    for (; dot >= 0; dot = kv::imp::findChar(name, '.', dot + 1, len, false)) {
        Ref prefix{KvUnicode_Substring(name, 0, dot)};
        if (!prefix) return -1;
        Ref shown{peekLoaded(prefix.get(), nameKey.get())};
        // peekLoaded clears ordinary errors, so an exception that is still set here is one that
        // must not be swallowed.
        if (!shown) return KvErr_Occurred() ? -1 : 1;
        // A module registered under a name other than its own __name__ is an alias, and the full
        // name is then imported at once.
        int same = KvObject_RichCompareBool(shown.get(), prefix.get(), KvCmp_EQUAL);
        if (same < 0) return -1;
        if (!same) return 0;
        Ref path{peekLoaded(prefix.get(), pathKey.get())};
        if (!path) return KvErr_Occurred() ? -1 : 0;
    }
    Ref target{peekLoaded(name, nameKey.get())};
    if (target) return 0;
    return KvErr_Occurred() ? -1 : 1;
}

/// Resolves the lazy object; new reference or null. *outModule (when given) receives the
/// imported module for the parent-binding repair.
KvObject *resolve(KvThreadState *tstate, KvObject *self, KvObject **outModule) {
    KvInterpreterState *interp = tstate->interp;
    KvLazyImportObject *lz = asLazy(self);
    KvObject *root = self;
    while (isLazy(asLazy(root)->lz_name)) root = asLazy(root)->lz_name;
    // self is what the caller wants, while the root holds the module name, the from-list and the
    // builtins. For an unchained import they are the same object.
    KvLazyImportObject *r = asLazy(root);

    // If this thread is already resolving the same object, the import has come back to itself and
    // would recurse without end. The set belongs to the thread, so two threads resolving one
    // object are not mistaken for a cycle.
    if (tstate->lazy_resolving != nullptr) {
        int busy = KvSet_Contains(tstate->lazy_resolving, self);
        if (busy < 0) return nullptr;
        if (busy) {
            Ref shown{displayName(self)};
            Ref msg{shown ? KvUnicode_FromFormat("cannot import name %R (most likely due to a circular import)",
                                                 shown.get())
                          : nullptr};
            if (msg) KvErr_SetImportErrorSubclass(KvExc_ImportCycleError, msg.get(), r->lz_name, nullptr);
            return nullptr;
        }
    }
    // A long line of different lazy objects is no cycle and passes the check above; the recursion
    // limit stops it. From here on each way out has to leave the recursive call again.
    if (Kv_EnterRecursiveCall(" while resolving a lazy import")) return nullptr;
    if (tstate->lazy_resolving == nullptr) tstate->lazy_resolving = KvSet_New(nullptr);
    if (tstate->lazy_resolving == nullptr || KvSet_Add(tstate->lazy_resolving, self) < 0) {
        Kv_LeaveRecursiveCall();
        return nullptr;
    }

    Ref result;
    bool ok = false;
    // The body runs once. A break is the way out on failure, so the clean-up below sees ok still
    // false and runs on both outcomes.
    do {
        // The chain element right below the root names the attribute of a from-import.
        KvObject *below = nullptr;
        for (KvObject *cur = self; cur != root; cur = asLazy(cur)->lz_name)
            if (asLazy(cur)->lz_name == root) below = cur;
        Ref fromlist;
        // Only the name in use is requested: after from pkg import x, y, resolving x passes (x,)
        // and leaves y alone.
        if (below != nullptr && nonEmptyTuple(r->lz_fromlist)) {
            fromlist.reset(KvTuple_Pack(1, asLazy(below)->lz_fromlist));
            if (!fromlist) break;
        } else {
            fromlist.reset(Kv_NewRef(r->lz_fromlist ? r->lz_fromlist : Kv_None));
        }
        // The builtins captured by the statement decide which __import__ runs, so a replacement
        // stored in that mapping takes effect at resolution time.
        KvObject *builtins = r->lz_builtins;
        Ref importFn;
        if (builtins != nullptr) {
            KvObject *f = nullptr;
            Ref key{KvUnicode_FromString("__import__")};
            if (!key || KvMapping_GetOptionalItem(builtins, key.get(), &f) < 0) break;
            importFn.reset(f);
        }
        if (!importFn) {
            KvErr_SetString(KvExc_ImportError, "__import__ not found");
            break;
        }
        // The globals are those of the code that runs now, not of the declaring module. That does
        // no harm to the name, which is already absolute and is imported with level 0.
        KvObject *globals = KvEval_GetGlobals();
        if (globals == nullptr) globals = Kv_None;
        Ref zero{KvLong_FromLong(0)};
        if (!zero) break;
        // True when the import goes through the interpreter's own import function. A custom
        // __import__ may do something quite different, so the head-only shortcut and the
        // publishing step are skipped for it.
        bool saved = importFn.get() == interp->imports.import_func;
        // An unchained import a.b.c without a from-list. It binds just the top-level package,
        // which is why its submodules can wait.
        bool plain = self == root && (r->lz_fromlist == nullptr || KvTuple_Check(r->lz_fromlist)) &&
                     !nonEmptyTuple(r->lz_fromlist);
        Ref head;
        if (plain && saved && r->lz_builtins == interp->builtins) {
            int first = importOnlyHead(r->lz_name);
            if (first < 0) break;
            if (first) {
                Kv_ssize_t len = KvUnicode_GetLength(r->lz_name);
                head.reset(KvUnicode_Substring(r->lz_name, 0, kv::imp::findChar(r->lz_name, '.', 0, len, false)));
                if (!head) break;
            }
        }
        // With head set, a.b.c is imported as a alone, and the rest stays in the pending table.
        result.reset(_KvEval_CallImportFunction(tstate, importFn.get(), globals, globals,
                                                head ? head.get() : r->lz_name, fromlist.get(), zero.get()));
        if (!result) break;
        if (head) {
            // The statement binds the top-level package; its submodules stay pending until
            // they are looked up. Something that is no package cannot hold them, though.
            r->lz_partial = 1;
            interp->imports.lazy_imports_used = 1;
            int package = 0;
            if (KvModule_CheckExact(result.get())) {
                package = dictHas(KvModule_GetDict(result.get()), "__path__");
                if (package < 0) break;
            }
            // The full name is imported after all. Dropping head also lets the publishing step
            // below run for that name.
            if (!package) {
                head.reset();
                result.reset(_KvEval_CallImportFunction(tstate, importFn.get(), globals, globals, r->lz_name,
                                                        fromlist.get(), zero.get()));
                if (!result) break;
            }
        }
        // A name imported in full is no longer pending. After a head-only import it still is, so
        // its entry must stay.
        if (!head && saved && _KvImport_PublishLazySubmodule(tstate, r->lz_name, 0) < 0) break;
        // The import can hand back another lazy object. Resolving it goes through the same cycle
        // and depth checks.
        if (isLazy(result.get())) {
            result.reset(resolve(tstate, result.get(), nullptr));
            if (!result) break;
        }
        // The caller gets a reference of its own here, even if a later step fails, and has to
        // release it in both cases.
        if (outModule != nullptr && saved && KvModule_Check(result.get())) *outModule = Kv_NewRef(result.get());
        // Walk down the chain: each element is one attribute of the previous result.
        if (self != root) {
            std::vector<KvObject *> chain;  // borrowed: self keeps the whole chain alive
            // As long as the program's chain of lazy attribute names.
            bool listed = kv::growOrNoMemory([&] {
                for (KvObject *cur = self; cur != root; cur = asLazy(cur)->lz_name) chain.push_back(cur);
            });
            if (!listed) break;
            bool failed = false;
            // The chain was collected from self upwards, so it is read backwards. For lazy import
            // a.b.c as x the result moves from a to a.b and then to a.b.c.
            for (size_t i = chain.size(); i-- > 0 && !failed;) {
                Ref next{_KvEval_ImportFrom(tstate, result.get(), asLazy(chain[i])->lz_fromlist)};
                // An attribute can be lazy itself and must be resolved before the next step looks
                // inside it.
                if (next && isLazy(next.get())) next.reset(resolve(tstate, next.get(), nullptr));
                if (!next) failed = true;
                else result = std::move(next);
            }
            if (failed) break;
        }
        // The name is taken off lazy_modules only once everything has worked; after a failure it
        // stays listed.
        Ref full{fullName(self)};
        if (!full) break;
        if (interp->lazy_modules != nullptr && KvSet_Discard(interp->lazy_modules, full.get()) < 0)
            break;
        ok = true;
    } while (false);

    // This works on the raised exception, so it has to run before the exception is set aside
    // below.
    if (!ok) annotateError(lz, self);
    // The clean-up calls run without a pending exception, and errors of their own are dropped. On
    // success saved is null, and putting it back leaves no exception set.
    KvObject *saved = KvErr_GetRaisedException();
    if (KvSet_Discard(tstate->lazy_resolving, self) < 0) KvErr_Clear();
    // An enclosing resolution still has its own object in the set, so the set goes away with the
    // outermost one.
    if (KvSet_Size(tstate->lazy_resolving) == 0) Kv_CLEAR(tstate->lazy_resolving);
    KvErr_SetRaisedException(saved);
    Kv_LeaveRecursiveCall();
    return ok ? result.release() : nullptr;
}


/// Loads the submodule `attr` of package `pkg` on behalf of the pending lazy object `lazy`:
/// through the same import function, and with errors pointing at its declaration. The
/// chain has one link per component, as `lazy import a.b.c as x` builds it. New reference
/// or null.
KvObject *resolveSubmodulePath(KvThreadState *tstate, KvObject *lazy, KvObject *pkg, KvObject *attr) {
    KvObject *root = lazy;
    while (isLazy(asLazy(root)->lz_name)) root = asLazy(root)->lz_name;
    Ref path{KvUnicode_FromFormat("%U.%U", pkg, attr)};
    if (!path) return nullptr;
    Kv_ssize_t len = KvUnicode_GetLength(path.get());
    // The path was built with a dot in it, so a first component and at least one link follow.
    Kv_ssize_t dot = kv::imp::findChar(path.get(), '.', 0, len, false);
    Ref first{KvUnicode_Substring(path.get(), 0, dot)};
    Ref link{first ? _KvLazyImport_New(nullptr, asLazy(root)->lz_builtins, first.get(), nullptr) : nullptr};
    // For pkg a.b and attr c this makes a root a, then a link b, then a link c. A new link keeps
    // its predecessor alive through lz_name, so replacing the held reference loses nothing. A
    // failed step leaves link null and ends the loop.
    while (link && dot >= 0) {
        Kv_ssize_t next = kv::imp::findChar(path.get(), '.', dot + 1, len, false);
        Ref part{KvUnicode_Substring(path.get(), dot + 1, next < 0 ? len : next)};
        link.reset(part ? _KvLazyImport_New(nullptr, nullptr, link.get(), part.get()) : nullptr);
        dot = next;
    }
    if (!link) return nullptr;
    // The new object was made without a frame, so it takes over the declaration from the old one;
    // otherwise annotateError would have nothing to point at.
    KvLazyImportObject *from = asLazy(lazy), *to = asLazy(link.get());
    to->lz_code = Kv_XNEWREF(from->lz_code);
    to->lz_instr = from->lz_instr;
    return resolve(tstate, link.get(), nullptr);
}
}  // namespace

extern "C" {

KvTypeObject KvLazyImport_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "lazy_import",
    .tp_basicsize = sizeof(KvLazyImportObject),
    .tp_itemsize = 0,
    .tp_dealloc = lazyDealloc,
    .tp_repr = lazyRepr,
    .tp_getattro = lazyGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "lazy_import(builtins, name, fromlist=None, /)\n--\n\nRepresents a lazy import that will be "
              "resolved on first use.\n\nInstances of this object accessed from the global scope will be\n"
              "automatically imported based upon their name and then replaced with\nthe imported value.",
    .tp_traverse = lazyTraverse,
    .tp_clear = lazyClear,
    .tp_methods = lazyMethods,
};

// There are two shapes. A root has a str name, builtins and perhaps a from-list; a chained object
// has a lazy object as name, one attribute as fromlist and no builtins, because resolve takes
// those from the root.
KvObject *_KvLazyImport_New(KvEvalFrame *frame, KvObject *builtins, KvObject *name, KvObject *fromlist) noexcept {
    if (name == nullptr || (!KvUnicode_Check(name) && !isLazy(name))) {
        KvErr_SetString(KvExc_TypeError, "expected str or lazy_import for name");
        return nullptr;
    }
    if (fromlist == Kv_None) fromlist = nullptr;
    if (fromlist != nullptr && !KvUnicode_Check(fromlist) && !KvTuple_Check(fromlist)) {
        KvErr_SetString(KvExc_TypeError, "lazy_import: fromlist must be None, a string, or a tuple");
        return nullptr;
    }
    if (ensureReady() < 0) return nullptr;
    KvLazyImportObject *lz = KvObject_GC_New(KvLazyImportObject, &KvLazyImport_Type);
    if (lz == nullptr) return nullptr;
    lz->lz_builtins = Kv_XNEWREF(builtins);
    lz->lz_name = Kv_NewRef(name);
    lz->lz_fromlist = Kv_XNEWREF(fromlist);
    lz->lz_code = nullptr;
    lz->lz_instr = -1;
    lz->lz_partial = 0;
    // Without a frame, or when the frame runs something other than a code object, lz_code stays
    // null and lz_instr stays -1.
    if (frame != nullptr && KvCode_Check(kvRefObject(frame->executable))) {
        KvCodeObj *co = kvFrameCode(frame);
        lz->lz_code = Kv_NewRef(reinterpret_cast<KvObject *>(co));
        // An index in code units from the start of the code, not a byte offset; annotateError does
        // the conversion.
        lz->lz_instr = static_cast<int32_t>(frame->instr_ptr - co->co_code_adaptive);
    }
    // Tracking comes last, when the fields are filled in, because a collection may traverse the
    // object from here on.
    KvObject_GC_Track(lz);
    return reinterpret_cast<KvObject *>(lz);
}

// Returns a new lazy object, or the result of a normal import when the filter says no. A relative
// name is made absolute now, while the globals of the importing module are at hand.
KvObject *_KvImport_DeferModuleImport(KvThreadState *tstate, KvObject *name, KvObject *builtins, KvObject *globals,
                                      KvObject *locals, KvObject *fromlist, int level) noexcept {
    KvInterpreterState *interp = tstate->interp;
    if (name == nullptr || !KvUnicode_Check(name)) {
        KvErr_Format(KvExc_TypeError, "module name must be a string, got %T", name);
        return nullptr;
    }
    if (level < 0) {
        KvErr_SetString(KvExc_ValueError, "level must be >= 0");
        return nullptr;
    }
    Ref absName;
    if (level > 0) {
        absName.reset(_KvImport_ResolveRelativeName(tstate, name, globals, level));
    } else if (KvUnicode_GetLength(name) == 0) {
        KvErr_SetString(KvExc_ValueError, "Empty module name");
        return nullptr;
    } else {
        absName.reset(Kv_NewRef(name));
    }
    if (!absName) return nullptr;
    KvEvalFrame *frame = tstate->current_frame;
    // At module level locals and globals are the same mapping; in a function or a class body they
    // are not.
    if (frame == nullptr || frame->frame_locals != frame->frame_globals) {
        KvErr_SetString(KvExc_SyntaxError, "'lazy import' is only allowed at module level");
        return nullptr;
    }
    Ref from;
    // A single name becomes a one-item tuple and a null from-list becomes None, so the filter and
    // the code below need not deal with a bare string.
    if (fromlist != nullptr && KvUnicode_Check(fromlist)) from.reset(KvTuple_Pack(1, fromlist));
    else from.reset(Kv_NewRef(fromlist ? fromlist : Kv_None));
    if (!from) return nullptr;

    // The filter is called with the importing module's name or None, the absolute module name and
    // the from-list. If it raises, the statement fails with that exception.
    if (interp->lazy_imports_filter != nullptr) {
        KvObject *modname = nullptr;
        if (globals != nullptr && KvMapping_GetOptionalItemString(globals, "__name__", &modname) < 0) return nullptr;
        Ref mn{modname ? modname : Kv_NewRef(Kv_None)};
        Ref verdict{KvObject_CallFunctionObjArgs(interp->lazy_imports_filter, mn.get(), absName.get(),
                                                 from.get(), nullptr)};
        if (!verdict) return nullptr;
        int yes = KvObject_IsTrue(verdict.get());
        if (yes < 0) return nullptr;
        // A false answer means a normal import at once. It gets the original name and level,
        // because that call resolves relative names itself.
        if (!yes) return KvImport_ImportModuleLevelObject(name, globals, locals, fromlist, level);
    }
    // Checked now, since a bad item would otherwise show up only at first use, far from the
    // statement.
    if (KvTuple_Check(from.get())) {
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(from.get()); i++) {
            KvObject *item = KvTuple_GET_ITEM(from.get(), i);
            if (!KvUnicode_Check(item)) {
                KvErr_Format(KvExc_TypeError, "Item in ``from list'' must be str, not %.200s", KV_TYPE(item)->tp_name);
                return nullptr;
            }
        }
    }
    // Besides building the object this refuses a from-list that is neither None nor a tuple, so
    // the code below may use the tuple macros once None is ruled out.
    Ref lazy{_KvLazyImport_New(frame, builtins, absName.get(), from.get())};
    if (!lazy) return nullptr;
    KvObject *entry = nullptr;
    if (noteLazyModule(interp, absName.get(), &entry) < 0) return nullptr;
    Ref registered{entry};
    // For import a.b.c the lazy object itself is listed, so that looking up b on a can resolve
    // through it.
    if (from.get() == Kv_None || (KvTuple_Check(from.get()) && KvTuple_GET_SIZE(from.get()) == 0)) {
        if (registerLazySubmodules(interp, absName.get(), lazy.get()) < 0) return nullptr;
    } else {
        KvObject *moddict = (registered && KvModule_Check(registered.get())) ? KvModule_GetDict(registered.get())
                                                                            : nullptr;
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(from.get()); i++) {
            KvObject *item = KvTuple_GET_ITEM(from.get(), i);
            if (moddict != nullptr) {
                int has = KvDict_Contains(moddict, item);
                if (has < 0) return nullptr;
                // The loaded module already has this name, so there is no submodule to wait for.
                if (has) continue;
            }
            Ref sub{KvUnicode_FromFormat("%U.%U", absName.get(), item)};
            if (!sub) return nullptr;
            KvObject *subEntry = nullptr;
            if (noteLazyModule(interp, sub.get(), &subEntry) < 0) return nullptr;
            Kv_XDECREF(subEntry);
            // Listed with None instead of a lazy object: whether the name is a submodule or a
            // plain attribute shows only when it is looked up.
            if (registerLazySubmodules(interp, sub.get(), Kv_None) < 0) return nullptr;
        }
    }
    return lazy.release();
}

// Picks one name out of a lazy from-import. If the module is loaded and has the name, the real
// value is returned at once; otherwise a new lazy object chained to the first stands for that
// name.
KvObject *_KvEval_LazyImportFrom(KvThreadState *tstate, KvEvalFrame *frame, KvObject *lazy, KvObject *name) noexcept {
    KvLazyImportObject *lz = asLazy(lazy);
    if (KvUnicode_Check(lz->lz_name) && nonEmptyTuple(lz->lz_fromlist)) {
        KvObject *value = peekLoaded(lz->lz_name, name);
        if (value != nullptr) return value;
        if (KvErr_Occurred()) return nullptr;
    }
    return _KvLazyImport_New(frame, nullptr, lazy, name);
}

KvObject *_KvImport_LoadLazyImportTstate(KvThreadState *tstate, KvObject *lazy) noexcept {
    return resolve(tstate, lazy, nullptr);
}

// The result is a new reference in both cases, so the caller can release it without asking which
// one it got.
KvObject *_KvLazyImport_ResolveIfLazy(KvThreadState *tstate, KvObject *obj) noexcept {
    if (isLazy(obj)) return resolve(tstate, obj, nullptr);
    return Kv_NewRef(obj);
}

// The resolved value is returned even when the binding has changed in the meantime and is
// therefore left alone. With a null dict nothing is stored.
KvObject *_KvLazyImport_Reify(KvThreadState *tstate, KvObject *lazy, KvObject *name, KvObject *dict) noexcept {
    KvObject *mod = nullptr;
    Ref value{resolve(tstate, lazy, &mod)};
    Ref module{mod};
    if (!value) return nullptr;
    // An exact dict has one call that compares and replaces. Another mapping is read first and
    // written only if it still yields this very lazy object.
    if (dict != nullptr && KvDict_CheckExact(dict)) {
        if (_KvDict_ReplaceIfSame(dict, name, lazy, value.get()) < 0) return nullptr;
    } else if (dict != nullptr) {
        KvObject *current = nullptr;
        if (KvMapping_GetOptionalItem(dict, name, &current) < 0) return nullptr;
        Ref cur{current};
        if (cur.get() == lazy && KvObject_SetItem(dict, name, value.get()) < 0) return nullptr;
    }
    return value.release();
}

int KvImport_SetLazyImportsMode(int mode) noexcept {
    _KvInterpreterState_GET()->lazy_imports_mode = mode;
    return 0;
}

int KvImport_GetLazyImportsMode(void) noexcept { return _KvInterpreterState_GET()->lazy_imports_mode; }

int KvImport_SetLazyImportsFilter(KvObject *filter) noexcept {
    if (filter == Kv_None) filter = nullptr;
    if (filter != nullptr && KV_TYPE(filter)->tp_call == nullptr) {
        KvErr_SetString(KvExc_ValueError, "filter provided but is not callable");
        return -1;
    }
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // The new filter gets its reference before the old one is released, so setting the same filter
    // again does not destroy it.
    Kv_XINCREF(filter);
    Kv_XSETREF(interp->lazy_imports_filter, filter);
    return 0;
}

// Returns a new reference, or null without an exception when no filter is set.
KvObject *KvImport_GetLazyImportsFilter(void) noexcept {
    return Kv_XNEWREF(_KvInterpreterState_GET()->lazy_imports_filter);
}

// The reference is borrowed. It is null while the thread resolves nothing, because resolve drops
// the set once it is empty.
KvObject *_KvThreadState_GetLazyResolving(KvThreadState *tstate) noexcept { return tstate->lazy_resolving; }

// Looks for a submodule of the module that still waits to be loaded. After a plain null, found
// tells whether the module has a pending table at all: it becomes 1 even if the name is not listed
// there. Null without an exception means that nothing was found here; otherwise the result is a
// new reference.
KvObject *_KvImport_ResolvePendingSubmoduleAttr(KvObject *module, KvObject *name, int suppress, int *found) noexcept {
    *found = 0;
    KvThreadState *tstate = _KvThreadState_GET();
    KvObject *pending = tstate->interp->lazy_import_pending;
    if (pending == nullptr || KvDict_GET_SIZE(pending) == 0) return nullptr;
    KvObject *d = KvModule_GetDict(module);
    if (d == nullptr) {
        KvErr_Clear();
        return nullptr;
    }
    KvObject *mn = nullptr;
    if (KvDict_GetItemStringRef(d, "__name__", &mn) < 0) return nullptr;
    Ref modname{mn};
    if (!modname || !KvUnicode_Check(modname.get())) return nullptr;
    KvObject *kids = nullptr;
    if (KvDict_GetItemRef(pending, modname.get(), &kids) <= 0) return nullptr;
    Ref children{kids};
    *found = 1;
    KvObject *v = nullptr;
    int has = KvDict_GetItemRef(children.get(), name, &v);
    if (has <= 0) return nullptr;
    Ref value{v};
    Ref full{KvUnicode_FromFormat("%U.%U", modname.get(), name)};
    if (!full) return nullptr;
    Ref sub;
    bool viaLazy = false;
    // Going through the lazy object makes errors point at its declaration. A module with a
    // __getattr__ of its own takes the direct route instead, unless lz_partial shows that the
    // statement has so far imported just the top-level package. A non-zero suppress also forces
    // the direct route.
    if (isLazy(value.get()) && !suppress) {
        int hook = asLazy(value.get())->lz_partial ? 0 : dictHas(d, "__getattr__");
        if (hook < 0) return nullptr;
        viaLazy = hook == 0;
    }
    if (viaLazy) {
        sub.reset(resolveSubmodulePath(tstate, value.get(), modname.get(), name));
    } else {
        // A submodule that is already registered is taken as it is; the loader runs only when
        // there is none and the lookup raised nothing.
        sub.reset(KvImport_GetModule(full.get()));
        if (!sub && !KvErr_Occurred())
            sub.reset(_KvImport_CallFindAndLoad(tstate, full.get(), "_find_and_load_lazy_submodule"));
    }
    if (!sub) {
        // A half-finished load may have bound the submodule already: take back exactly
        // that binding and keep the entry pending, so that a later lookup tries again.
        Ref exc{KvErr_GetRaisedException()};
        Ref loaded{KvImport_GetModule(full.get())};
        if (!loaded) KvErr_Clear();
        if (loaded && loaded.get() != Kv_None) {
            KvObject *bound = nullptr;
            if (KvDict_GetItemRef(d, name, &bound) < 0) KvErr_Clear();
            // Identity decides: another value under this name was bound by the package itself and
            // has to stay.
            if (bound == loaded.get() && KvDict_DelItem(d, name) < 0) KvErr_Clear();
            Kv_XDECREF(bound);
            // The load may have taken the entry out of the table, so it is written again with its
            // old value.
            if (KvDict_SetItem(children.get(), name, value.get()) < 0) KvErr_Clear();
        }
        KvErr_SetRaisedException(exc.release());
        _KvImport_TrimImportlibFrames(tstate);
        return nullptr;
    }
    // None: the loader found no such submodule, so the attribute is simply absent.
    if (sub.get() == Kv_None) return nullptr;
    // A submodule whose body still runs is returned but neither bound nor taken off the list, so
    // the next lookup comes here again. The binding is made before the entry is removed, so if
    // binding fails the name is still pending.
    if (isInitializingLenient(sub.get()) == 0) {
        if (KvDict_SetItem(d, name, sub.get()) < 0) return nullptr;
        KvObject *gone = nullptr;
        if (KvDict_Pop(children.get(), name, &gone) < 0) return nullptr;
        Kv_XDECREF(gone);
    }
    return sub.release();
}

// Settles the pending entry of a name once it has been imported. Only the last step counts: for
// a.b.c the parent is a.b and the child is c. Having nothing to do is a success and returns 0.
int _KvImport_PublishLazySubmodule(KvThreadState *tstate, KvObject *name, int fromImport) noexcept {
    KvObject *pending = tstate->interp->lazy_import_pending;
    if (pending == nullptr || KvDict_GET_SIZE(pending) == 0) return 0;
    Kv_ssize_t len = KvUnicode_GetLength(name);
    Kv_ssize_t dot = kv::imp::findChar(name, '.', 0, len, true);
    if (dot < 0) return 0;
    Ref parent{KvUnicode_Substring(name, 0, dot)};
    Ref child{KvUnicode_Substring(name, dot + 1, len)};
    if (!parent || !child) return -1;
    KvObject *kids = nullptr;
    if (KvDict_GetItemRef(pending, parent.get(), &kids) <= 0) return KvErr_Occurred() ? -1 : 0;
    Ref children{kids};
    int listed = KvDict_Contains(children.get(), child.get());
    if (listed <= 0) return listed;
    Ref sub{lookupModule(name)};
    if (!sub && KvErr_Occurred()) return -1;
    // The submodule is still running its body, so its entry stays as it is for a later call.
    if (sub && isInitializingLenient(sub.get()) != 0) return KvErr_Occurred() ? -1 : 0;
    Ref parentMod{lookupModule(parent.get())};
    if (!parentMod && KvErr_Occurred()) return -1;
    int parentBusy = parentMod ? isInitializingLenient(parentMod.get()) : 0;
    if (parentBusy < 0) return -1;
    if (fromImport && !parentBusy) {
        // Without a registered parent there is nothing to bind the child to, and the entry is just
        // dropped.
        if (!parentMod) {
            KvObject *gone = nullptr;
            if (KvDict_Pop(children.get(), child.get(), &gone) < 0) return -1;
            Kv_XDECREF(gone);
            return 0;
        }
        if (sub && KvModule_CheckExact(parentMod.get())) {
            KvObject *old = nullptr;
            // SetDefault keeps a value that the package has already bound under this name.
            if (KvDict_SetDefaultRef(KvModule_GetDict(parentMod.get()), child.get(), sub.get(), &old) < 0) return -1;
            Kv_XDECREF(old);
        }
    }
    // The entry stays while the parent is still initialising, but as None. A later lookup then
    // takes the registered module by name and does not resolve the old lazy object again.
    if (parentBusy) return KvDict_SetItem(children.get(), child.get(), Kv_None);
    KvObject *gone = nullptr;
    if (KvDict_Pop(children.get(), child.get(), &gone) < 0) return -1;
    Kv_XDECREF(gone);
    return 0;
}

}  // extern "C"
