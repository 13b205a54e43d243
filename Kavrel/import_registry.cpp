// Kavrel/import_registry.cpp: the structures that let single-phase modules (made by
// their init function, possibly with state in globals) work: the per-interpreter
// module-by-index list behind KvState_FindModule, and the process-wide extension cache
// keyed by "path:name" that remembers definition, init function, index and, for modules
// without per-module state, a copy of the module dict.
// Invariant: a definition in the cache is immortal, so the raw pointers the cache keeps
// stay valid for the life of the process.

#include "import_impl.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sched.h>

#include "internal/lifecycle.h"

using kv::Ref;

namespace {

// Created on the first store and set back to null by destroyExtensionCache, so readers treat null
// as an empty cache. Records are shared by the interpreters of the process, and their memory
// therefore comes from the raw allocator.
KvHashtable *cache = nullptr;
// 0 means free and 1 means held. It is constant-initialised, so it can be used before other static
// constructors have run.
std::atomic<uint8_t> cacheMutex{0};

// A scoped spin lock that yields the processor between attempts. It is not recursive: code that
// runs while it is held must not enter the cache again on the same thread, or it would wait for
// itself. The acquire and release orderings make one holder's table changes visible to the next.
struct CacheLock {
    CacheLock() {
        uint8_t expected = 0;
        while (!cacheMutex.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
            // A failed exchange writes the value it found into expected. Without the reset, the
            // next attempt would compare against 1 and could succeed while another thread holds
            // the lock.
            expected = 0;
            sched_yield();
        }
    }
    ~CacheLock() { cacheMutex.store(0, std::memory_order_release); }
};

Kv_uhash_t hashKey(const void *key) {
    const char *s = static_cast<const char *>(key);
    size_t n = std::strlen(s);
    if (n == 0) return 0;
    Kv_hash_t h = Kv_HashBuffer(s, static_cast<Kv_ssize_t>(n));
    // -1 is the customary error value for hashes, so it is moved to -2. The two then share a
    // bucket, which compareKeys sorts out.
    if (h == -1) h = -2;
    return static_cast<Kv_uhash_t>(h);
}

// The table wants non-zero for equal keys, the reverse of strcmp, hence the comparison with 0.
int compareKeys(const void *a, const void *b) {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

void freeKey(void *key) { KvMem_RawFree(key); }

// Destroys a record together with the references made for it by _KvImport_SetCachedExtension. Null
// is accepted, so the delete path can pass on the result of a failed lookup.
void freeRecord(void *value) {
    auto *rec = static_cast<KvCachedExtension *>(value);
    if (rec == nullptr) return;
    if (rec->copied != nullptr) Kv_XDECREF(rec->copied->dict);
    // The definition holds its own reference to the dict copy, apart from the record's, so both
    // have to be dropped. The definition itself is not freed.
    if (rec->def != nullptr) Kv_CLEAR(rec->def->m_base.m_dictcopy);
    KvMem_RawFree(rec);
}

/// "path:name" in raw memory, or null (MemoryError set when a thread state exists).
char *makeKey(KvObject *path, KvObject *name) {
    Kv_ssize_t plen = 0, nlen = 0;
    const char *p = KvUnicode_AsUTF8AndSize(path, &plen);
    if (p == nullptr) return nullptr;
    const char *n = KvUnicode_AsUTF8AndSize(name, &nlen);
    if (n == nullptr) return nullptr;
    // The two extra bytes are for the colon and the terminator. Path "sys" with name "sys" gives
    // "sys:sys", which needs 3 + 3 + 2 = 8 bytes.
    size_t size = static_cast<size_t>(plen) + static_cast<size_t>(nlen) + 2;
    auto *key = static_cast<char *>(KvMem_RawMalloc(size));
    if (key == nullptr) {
        KvErr_NoMemory();
        return nullptr;
    }
    std::memcpy(key, p, static_cast<size_t>(plen));
    key[plen] = ':';
    // Copies one byte more than the name's length to bring its terminator along, which strlen and
    // strcmp on the key depend on.
    std::memcpy(key + plen + 1, n, static_cast<size_t>(nlen) + 1);
    return key;
}

bool isMainInterp(KvInterpreterState *interp) { return interp == _KvRuntime.interpreters_main; }

KvObject *indexList(KvInterpreterState *interp) { return interp->imports.modules_by_index; }

}  // namespace

extern "C" {

// ---- module-by-index list ----

int _KvImport_SetIndexedModule(KvInterpreterState *interp, Kv_ssize_t index, KvObject *module) noexcept {
    // The list is created on demand, so other functions here must allow for a null list.
    if (interp->imports.modules_by_index == nullptr) {
        interp->imports.modules_by_index = KvList_New(0);
        if (interp->imports.modules_by_index == nullptr) return -1;
    }
    KvObject *list = interp->imports.modules_by_index;
    // Gaps are filled with None until the index exists: storing at index 3 in an empty list
    // appends four entries and then replaces the last one. None marks an unused slot throughout
    // this file.
    while (KvList_GET_SIZE(list) <= index)
        if (KvList_Append(list, Kv_None) < 0) return -1;
    // SetItem consumes the new reference and releases the previous occupant, so the list owns its
    // modules and the caller keeps its own reference.
    return KvList_SetItem(list, index, Kv_NewRef(module));
}

int _KvImport_ClearIndexedModule(KvInterpreterState *interp, Kv_ssize_t index) noexcept {
    KvObject *list = indexList(interp);
    // Indexes that were not assigned or were not reached by this interpreter's list count as
    // already cleared. KvState_RemoveModule treats the same cases as fatal.
    if (list == nullptr || index <= 0 || index >= KvList_GET_SIZE(list)) return 0;
    return KvList_SetItem(list, index, Kv_NewRef(Kv_None));
}

// Returns a borrowed reference, kept alive by the list, or null without setting an exception.
// Modules with slots have no entry, since one definition may then stand for several module
// objects.
KvObject *KvState_FindModule(KvModuleDef *def) noexcept {
    if (def == nullptr || def->m_slots != nullptr) return nullptr;
    Kv_ssize_t index = def->m_base.m_index;
    if (index <= 0) return nullptr;
    KvObject *list = indexList(_KvInterpreterState_GET());
    if (list == nullptr || index >= KvList_GET_SIZE(list)) return nullptr;
    KvObject *m = KvList_GET_ITEM(list, index);
    // A None placeholder must not leak out as if it were a module.
    return m == Kv_None ? nullptr : m;
}

// The variant that reports errors through its result. It does not look for an earlier
// registration, so a module already stored at the index is replaced.
int _KvState_AddModule(KvThreadState *tstate, KvObject *module, KvModuleDef *def) noexcept {
    if (def == nullptr) return -1;
    if (def->m_slots != nullptr) {
        KvErr_SetString(KvExc_SystemError, "KvState_AddModule called on module with slots");
        return -1;
    }
    return _KvImport_SetIndexedModule(tstate->interp, def->m_base.m_index, module);
}

int KvState_AddModule(KvObject *module, KvModuleDef *def) noexcept {
    if (def == nullptr) _Kv_FatalErrorFunc("KvState_AddModule", "module definition is NULL");
    KvThreadState *tstate = _KvThreadState_GET();
    KvObject *list = indexList(tstate->interp);
    Kv_ssize_t index = def->m_base.m_index;
    // Adding the very same module object twice stops the process. A different object at that index
    // passes this test and takes over the slot.
    if (list != nullptr && index > 0 && index < KvList_GET_SIZE(list) && KvList_GET_ITEM(list, index) == module) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "module %p already added", static_cast<void *>(module));
        _Kv_FatalErrorFunc("KvState_AddModule", msg);
    }
    return _KvState_AddModule(tstate, module, def);
}

int KvState_RemoveModule(KvModuleDef *def) noexcept {
    if (def->m_slots != nullptr) {
        KvErr_SetString(KvExc_SystemError, "KvState_RemoveModule called on module with slots");
        return -1;
    }
    Kv_ssize_t index = def->m_base.m_index;
    // These checks abort where _KvImport_ClearIndexedModule returns quietly, because here an
    // extension itself claims that its module was registered.
    if (index <= 0) _Kv_FatalErrorFunc("_modules_by_index_clear_one", "invalid module index");
    KvObject *list = indexList(_KvInterpreterState_GET());
    if (list == nullptr) _Kv_FatalErrorFunc("_modules_by_index_clear_one", "Interpreters module-list not accessible.");
    if (index >= KvList_GET_SIZE(list)) _Kv_FatalErrorFunc("_modules_by_index_clear_one", "Module index out of bounds.");
    return KvList_SetItem(list, index, Kv_NewRef(Kv_None));
}

// Drops the dict copies held by the listed modules' definitions and then empties the list. The
// list object itself stays, with length 0.
void _KvImport_EmptyModuleIndexList(KvInterpreterState *interp) noexcept {
    KvObject *list = indexList(interp);
    if (list == nullptr) return;
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(list); i++) {
        KvObject *m = KvList_GET_ITEM(list, i);
        // Skips the None placeholders along with anything else that is not a module.
        if (!KvModule_Check(m)) continue;
        KvModuleObject *mo = reinterpret_cast<KvModuleObject *>(m);
        // The token may be something other than a definition, so token_is_def has to be checked
        // before the cast.
        if (mo->token_is_def && mo->module_token != nullptr)
            Kv_CLEAR(static_cast<KvModuleDef *>(mo->module_token)->m_base.m_dictcopy);
    }
    // A null replacement deletes the slice. A failure is reported and not returned, as this
    // function has no result through which to pass an error.
    if (KvList_SetSlice(list, 0, KvList_GET_SIZE(list), nullptr) < 0) {
        KvErr_FormatUnraisable("Exception ignored while clearing interpreters module list");
    }
}

// ---- the extension cache ----

KvCachedExtension *_KvImport_GetCachedExtension(KvObject *path, KvObject *name) noexcept {
    if (cache == nullptr) return nullptr;
    char *key = makeKey(path, name);
    // A key that cannot be built is treated as a miss, and its exception is cleared, so null from
    // this function comes without a new error.
    if (key == nullptr) {
        KvErr_Clear();
        return nullptr;
    }
    KvCachedExtension *rec;
    {
        CacheLock lock;
        // The lock covers the lookup alone. The record returned stays the property of the cache,
        // and _KvImport_DeleteCachedExtension frees it, so callers must not free it or use it
        // after a delete.
        rec = static_cast<KvCachedExtension *>(_Kv_hashtable_get(cache, key));
    }
    KvMem_RawFree(key);
    return rec;
}

// Stores what a later import needs to recreate a single-phase module. If the key exists already,
// that record is returned unchanged and the arguments are ignored. Otherwise the record is filled
// first, the definition is updated next, and the table entry comes last, with the definition
// restored if that final step fails. Null means an error.
KvCachedExtension *_KvImport_SetCachedExtension(KvObject *path, KvObject *name, KvModuleDef *def,
                                                KvObject *(*initfunc)(void), Kv_ssize_t index, KvObject *dict,
                                                int32_t origin) noexcept {
    char *key = makeKey(path, name);
    if (key == nullptr) return nullptr;
    KvObject *defobj = reinterpret_cast<KvObject *>(def);
    // Saved so that any failure leaves the definition as it was.
    uint32_t savedRefcount = defobj->ob_refcount;
    KvObject *(*savedInit)(void) = def->m_base.m_initfunc;
    Kv_ssize_t savedIndex = def->m_base.m_index;
    KvObject *oldCopy = nullptr;
    KvCachedExtension *rec = nullptr;
    {
        CacheLock lock;
        if (cache == nullptr) {
            KvHashtableAllocator alloc{KvMem_RawMalloc, KvMem_RawFree};
            cache = _Kv_hashtable_new_full(hashKey, compareKeys, freeKey, freeRecord, &alloc);
            if (cache == nullptr) {
                KvMem_RawFree(key);
                KvErr_NoMemory();
                return nullptr;
            }
        }
        rec = static_cast<KvCachedExtension *>(_Kv_hashtable_get(cache, key));
        if (rec != nullptr) {
            KvMem_RawFree(key);
            return rec;
        }
        // Calloc leaves copied null, which is how a record without a dict copy is recognised
        // later.
        rec = static_cast<KvCachedExtension *>(KvMem_RawCalloc(1, sizeof(KvCachedExtension)));
        if (rec == nullptr) {
            KvMem_RawFree(key);
            KvErr_NoMemory();
            return nullptr;
        }
        rec->def = def;
        rec->initfunc = initfunc;
        rec->index = index;
        rec->origin = origin;
        if (dict != nullptr) {
            // A copy is taken so that later changes to the first module's namespace do not show up
            // in modules made from the record. The definition has not been touched yet, so a
            // failure here has only the record and key to free.
            KvObject *copy = KvDict_Copy(dict);
            if (copy == nullptr) {
                KvMem_RawFree(rec);
                KvMem_RawFree(key);
                return nullptr;
            }
            // copied points into the record itself, so it needs no allocation of its own and goes
            // away with the record.
            rec->copied = &rec->copied_storage;
            rec->copied->dict = copy;
            KvThreadState *ts = _KvThreadState_GET();
            rec->copied->interpid = ts ? ts->interp->id : -1;
        }
        if (!KV_IS_IMMORTAL(defobj)) _Kv_SetImmortalUntracked(defobj);
        def->m_base.m_initfunc = initfunc;
        if (def->m_base.m_index != index) def->m_base.m_index = index;
        if (rec->copied != nullptr) {
            // The old copy is kept aside, not released, because a failed insertion has to be able
            // to put it back. The definition gets a second reference beside the record's.
            oldCopy = def->m_base.m_dictcopy;
            def->m_base.m_dictcopy = Kv_NewRef(rec->copied->dict);
        }
        // On success the table owns both key and record. On failure both still belong to this
        // function, and the two references to the new dict copy are dropped one after the other.
        if (_Kv_hashtable_set(cache, key, rec) < 0) {
            defobj->ob_refcount = savedRefcount;
            def->m_base.m_initfunc = savedInit;
            def->m_base.m_index = savedIndex;
            if (rec->copied != nullptr) {
                Kv_DECREF(def->m_base.m_dictcopy);
                def->m_base.m_dictcopy = oldCopy;
                oldCopy = nullptr;
                Kv_DECREF(rec->copied->dict);
            }
            KvMem_RawFree(rec);
            KvMem_RawFree(key);
            KvErr_NoMemory();
            return nullptr;
        }
    }
    // Dropping the last reference to a dict can run finalisers, which might import and reach the
    // cache. It is done after the scope above has let go of the non-recursive lock.
    Kv_XDECREF(oldCopy);
    return rec;
}

void _KvImport_DeleteCachedExtension(KvObject *path, KvObject *name) noexcept {
    if (cache == nullptr) return;
    char *key = makeKey(path, name);
    if (key == nullptr) {
        KvErr_Clear();
        return;
    }
    void *value = nullptr;
    void *storedKey = nullptr;
    {
        CacheLock lock;
        KvHashtableEntry *entry = _Kv_hashtable_get_entry_generic(cache, key);
        if (entry != nullptr) {
            // Stealing takes the entry out without running the table's destructors, so the stored
            // key has to be picked up first; afterwards the entry can no longer be reached.
            storedKey = const_cast<void *>(entry->key);
            value = _Kv_hashtable_steal(cache, key);
        }
    }
    // Two separate allocations are freed: the key built for this lookup and the equal one the
    // table was holding. This and the record's destruction happen outside the lock.
    KvMem_RawFree(key);
    KvMem_RawFree(storedKey);
    freeRecord(value);
}

// Undoes the registration of one extension: it resets the definition, clears the slot in the
// current interpreter and then deletes the record. An extension that is not cached counts as
// success.
int _KvImport_ClearExtension(KvObject *name, KvObject *filename) noexcept {
    KvCachedExtension *rec = _KvImport_GetCachedExtension(filename, name);
    if (rec == nullptr) return KvErr_Occurred() ? -1 : 0;
    KvModuleDef *def = rec->def;
    def->m_base.m_initfunc = nullptr;
    Kv_CLEAR(def->m_base.m_dictcopy);
    def->m_base.m_index = 0;
    KvInterpreterState *interp = _KvInterpreterState_GET();
    KvObject *list = indexList(interp);
    // The index comes from the record because the one in the definition has just been reset to 0.
    // The record must therefore outlive this step, and its deletion comes last.
    if (list != nullptr && rec->index > 0 && rec->index < KvList_GET_SIZE(list) &&
        _KvImport_ClearIndexedModule(interp, rec->index) < 0)
        return -1;
    _KvImport_DeleteCachedExtension(filename, name);
    return 0;
}

// ---- single-phase modules ----

int _KvImport_RejectLegacyExtensionInSubinterp(const char *name) noexcept {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    int override = interp->imports.override_multi_interp_extensions_check;
    // A non-zero override decides alone: 1 refuses even without the feature flag, and -1 allows
    // even with it. With 0, the flag decides.
    bool refuse = override != 0 ? override > 0 : (interp->feature_flags & KV_FEATURE_CHECK_MULTI_INTERP_EXTENSIONS) != 0;
    if (!refuse) return 0;
    KvErr_Format(KvExc_ImportError, "module %s does not support loading in subinterpreters", name);
    return -1;
}

namespace {
/// Back from the main interpreter to the importer; drops `mainModule` (made in the main
/// interpreter) first. What is still pending there stays there: a memory shortage is
/// dropped, anything else printed.
void leaveMainAfterInit(KvMainInterpreterStay *stay, KvObject *mainModule) noexcept {
    if (KvErr_Occurred()) {
        if (KvErr_ExceptionMatches(KvExc_MemoryError)) KvErr_Clear();
        else KvErr_Print();
    }
    // The reference is dropped while the main interpreter is still current, because the object was
    // made there and belongs to its memory.
    Kv_XDECREF(mainModule);
    _KvThreadState_LeaveMain(stay);
}
}  // namespace

KvObject *_KvImport_RunExtensionInit(KvThreadState *tstate, KvObject *(*initfunc)(void), KvExtLoaderInfo *info,
                                     KvObject *spec) noexcept {
    // Every init function, built-in or from a file, runs in the main interpreter: a
    // single-phase module keeps what it makes in C globals, which must not hold objects of an
    // interpreter that may end first. A multi-phase module is still made where it is imported.
    // The names' UTF-8 forms are made here, so that the main interpreter only reads them.
    if (KvUnicode_AsUTF8(info->name) == nullptr || KvUnicode_AsUTF8(info->path) == nullptr) return nullptr;
    KvMainInterpreterStay stay{tstate, nullptr, 0};
    if (_KvThreadState_EnterMain(tstate, &stay) < 0) return nullptr;
    // A temporary thread state exists just when the importer was not already in the main
    // interpreter. From here on, switched decides whether mainModule may be handed to the caller.
    const bool switched = stay.temp != nullptr;
    KvExtInitResult res{};
    const char *encoded = KvBytes_AS_STRING(info->name_encoded);
    KvObject *mainModule = nullptr;
    KvCachedExtension *cached = nullptr;
    bool failed = false;
    if (_KvExtLoader_RunInitFunction(initfunc, info, &res) < 0) {
        _KvExtLoader_ApplyInitError(&res, encoded);
        // Kind 2 is the multi-phase result: it carries a definition and no module, so there is
        // nothing to cache. Other kinds have a finished module in res.module, owned by this
        // function from now on.
        failed = true;
    } else if (res.kind != 2) {
        mainModule = res.module;
        KvModuleDef *def = res.def;
        if (info->filename != nullptr) {
            // Another interpreter's str is copied rather than shared.
            KvObject *file = switched ? _KvUnicode_Copy(info->filename) : Kv_NewRef(info->filename);
            if (file != nullptr) {
                KvUnicode_InternInPlace(&file);
                // The file name is set before the dict is copied below, so the cached copy
                // contains it as well. Failing to set it does not fail the import.
                if (KvObject_SetAttrString(mainModule, "__file__", file) < 0) KvErr_Clear();
                Kv_DECREF(file);
            } else {
                KvErr_Clear();
            }
        }
        // A size of -1 marks a module that keeps its state in globals: its init function is not to
        // be run again, so the dict is recorded in its place. For other sizes the init function is
        // recorded and no dict is copied.
        bool globalState = def->m_size == -1;
        KvObject *dict = globalState ? KvModule_GetDict(mainModule) : nullptr;
        cached = _KvImport_SetCachedExtension(info->path, info->name, def, globalState ? nullptr : initfunc,
                                              def->m_base.m_index, dict, info->origin);
        failed = cached == nullptr;
    }
    if (switched) {
        // The exception belongs to the main interpreter and cannot travel to the importer. It is
        // reported there, and once the switch back is done a plain ImportError is raised in its
        // place.
        if (failed) KvErr_FormatUnraisable("Exception while importing from subinterpreter");
        leaveMainAfterInit(&stay, mainModule);
        mainModule = nullptr;
        if (failed) {
            KvErr_SetString(KvExc_ImportError, "failed to import from subinterpreter due to exception");
            return nullptr;
        }
    } else if (failed) {
        Kv_XDECREF(mainModule);
        return nullptr;
    }
    // The module is created here, after leaving the main interpreter, so its objects belong to the
    // interpreter that imports it.
    if (res.kind == 2) return KvModule_FromDefAndSpec2(res.def, spec, KAVREL_API_VERSION);

    // Whether a module is single-phase is known only after its init function has run, so the
    // refusal has to wait until this point. Multi-phase modules have returned already.
    if (_KvImport_RejectLegacyExtensionInSubinterp(KvUnicode_AsUTF8(info->name)) < 0) {
        Kv_XDECREF(mainModule);
        return nullptr;
    }
    // Another interpreter gets its module from the record just made, as a later import would.
    if (switched) return _KvImport_ReloadSinglePhaseExtension(tstate, cached, info);
    Ref mod{mainModule};
    KvModuleDef *def = res.def;
    // The Ref owns the module until release, so a failure in either registration drops this
    // function's reference on the way out.
    if (_KvImport_SetIndexedModule(tstate->interp, def->m_base.m_index, mod.get()) < 0) return nullptr;
    if (tstate->interp->modules != nullptr && KvObject_SetItem(tstate->interp->modules, info->name, mod.get()) < 0)
        return nullptr;
    return mod.release();
}

// Makes a module from a cache record in one of two ways. A definition of size -1 gets a new or
// existing module filled from the saved dict; another size has its init function run once more.
// Both ways end with the module in the interpreter's module mapping and in its index list.
KvObject *_KvImport_ReloadSinglePhaseExtension(KvThreadState *tstate, KvCachedExtension *cached,
                                               KvExtLoaderInfo *info) noexcept {
    if (_KvImport_RejectLegacyExtensionInSubinterp(KvUnicode_AsUTF8(info->name)) < 0) return nullptr;
    KvModuleDef *def = cached->def;
    KvInterpreterState *interp = tstate->interp;
    Ref mod;
    if (def->m_size == -1) {
        KvObject *source = def->m_base.m_dictcopy;
        // These two core modules take their contents from the current interpreter's own dicts. The
        // pointer comparison of path and name picks out modules registered under their name alone,
        // with no file.
        if (cached->origin == KV_EXT_ORIGIN_CORE && info->path == info->name) {
            if (kv::imp::strEquals(info->name, "sys")) source = interp->sysdict;
            else if (kv::imp::strEquals(info->name, "builtins")) source = interp->builtins;
        }
        if (source == nullptr) return nullptr;
        mod.reset(_KvImport_GetOrCreateModule(tstate, info->name));
        if (!mod) return nullptr;
        KvObject *d = KvModule_GetDict(mod.get());
        // When the module already uses the source dict, there is nothing to copy. Otherwise the
        // entries are merged in, so the modules share the values but not the dict.
        if (d != source && KvDict_Update(d, source) < 0) return nullptr;
    } else {
        if (def->m_base.m_initfunc == nullptr) return nullptr;
        KvExtInitResult res{};
        if (_KvExtLoader_RunInitFunction(def->m_base.m_initfunc, info, &res) < 0) {
            _KvExtLoader_ApplyInitError(&res, KvUnicode_AsUTF8(info->name));
            return nullptr;
        }
        mod.reset(res.module);
        if (info->filename != nullptr && KvObject_SetAttrString(mod.get(), "__file__", info->filename) < 0)
            KvErr_Clear();
        // This branch has to add the module to the mapping itself; in the other one
        // _KvImport_GetOrCreateModule has seen to it.
        if (interp->modules == nullptr || KvObject_SetItem(interp->modules, info->name, mod.get()) < 0) return nullptr;
    }
    if (_KvImport_SetIndexedModule(interp, static_cast<Kv_ssize_t>(cached->index), mod.get()) < 0) {
        if (interp->modules != nullptr) {
            // The pending exception is set aside while the half-registered module is removed, and
            // is put back afterwards, so the caller sees the original cause and not a failure of
            // the clean-up.
            KvObject *saved = KvErr_GetRaisedException();
            if (KvObject_DelItem(interp->modules, info->name) < 0) KvErr_Clear();
            KvErr_SetRaisedException(saved);
        }
        return nullptr;
    }
    return mod.release();
}

// Registers an already made core module so that later imports find it. Passing null for modules
// leaves out the mapping step and does just the cache and index list.
int _KvImport_RegisterBuiltinModuleObject(KvThreadState *tstate, KvObject *module, const char *name,
                                          KvObject *modules) noexcept {
    Ref nameobj{KvUnicode_InternFromString(name)};
    if (!nameobj) return -1;
    KvModuleDef *def = nullptr;
    if (module != nullptr && KvModule_Check(module) && reinterpret_cast<KvModuleObject *>(module)->token_is_def)
        def = static_cast<KvModuleDef *>(reinterpret_cast<KvModuleObject *>(module)->module_token);
    if (def == nullptr) {
        KvErr_Format(KvExc_SystemError, "%s:%d: bad argument to internal function", "Kavrel/import", __LINE__);
        return -1;
    }
    // The name serves as both path and name, so "sys" is stored under "sys:sys".
    KvCachedExtension *rec = _KvImport_GetCachedExtension(nameobj.get(), nameobj.get());
    if (rec == nullptr) {
        if (KvErr_Occurred()) return -1;
        // Outside the main interpreter, a module with per-module state gets no record here, and
        // its index is then read from the definition below. The dict and init function are passed
        // as null.
        if (isMainInterp(tstate->interp) || def->m_size == -1) {
            rec = _KvImport_SetCachedExtension(nameobj.get(), nameobj.get(), def, nullptr, def->m_base.m_index,
                                               nullptr, KV_EXT_ORIGIN_CORE);
            if (rec == nullptr) return -1;
        }
    }
    Kv_ssize_t index = rec ? static_cast<Kv_ssize_t>(rec->index) : def->m_base.m_index;
    if (_KvImport_SetIndexedModule(tstate->interp, index, module) < 0) return -1;
    if (modules != nullptr && KvObject_SetItem(modules, nameobj.get(), module) < 0) return -1;
    return 0;
}

}  // extern "C"

namespace kv::imp {
/// Runtime finalisation: the cache and its records go with the process state.
void destroyExtensionCache() noexcept {
    // The lock is held for the whole teardown, during which the table runs freeKey and freeRecord
    // on its entries. Setting the pointer to null makes later lookups miss, and a later store
    // would start a new table.
    CacheLock lock;
    if (cache != nullptr) {
        _Kv_hashtable_destroy(cache);
        cache = nullptr;
    }
}
}  // namespace kv::imp
