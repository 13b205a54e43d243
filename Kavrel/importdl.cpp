// Kavrel/importdl.cpp: extension modules: the loader record, the symbol form of a
// module name, finding the export hook or init function in a library, calling the init
// function and classifying what it returned, and the wording of every failure.

#include "import_impl.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "internal/module.h"
#include "winapi.h"

using kv::Ref;

// Owned by the codec registry and the thread layer, which may be absent from a build.
extern "C" {
KV_EXPORT KvObject *KvUnicode_AsEncodedString(KvObject *unicode, const char *encoding, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvThreadState *KvEval_SaveThread(void) KV_NOEXCEPT;
KV_EXPORT void KvEval_RestoreThread(KvThreadState *tstate) KV_NOEXCEPT;
}

namespace {

// Both tables keep the same order because callers index them: slot 0 is the init function prefix,
// slot 1 the export hook prefix. The address of a table carries meaning too:
// _KvExtLoader_RunInitFunction compares hook_prefixes with nonAsciiPrefixes to learn how the name
// was encoded, so the pointer must stay that of the original array.
const char *const asciiPrefixes[2] = {"KvInit", "KvModExport"};
const char *const nonAsciiPrefixes[2] = {"KvInitU", "KvModExportU"};

bool forwardersTried = false;

/// The folder of this library as UTF-16 with a trailing separator, or empty.
std::basic_string<Kv_wchar> ownFolderWide() {
    // The function's own address tells the system which loaded module to look up.
    // UNCHANGED_REFCOUNT leaves the load count alone, so this handle needs no FreeLibrary.
    kv::win::HMODULE self = nullptr;
    if (!kv::win::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                     reinterpret_cast<const Kv_wchar *>(&ownFolderWide), &self))
        return {};
    Kv_wchar buf[512];
    DWORD n = kv::win::GetModuleFileNameW(self, buf, 512);
    // A path that fills the buffer may have been cut short, so lengths from 511 up count as
    // failure. loadForwarders then goes straight to the application directory.
    if (n == 0 || n >= 511) return {};
    std::basic_string<Kv_wchar> path(buf, n);
    size_t sep = path.find_last_of(u"/\\");
    return sep == std::basic_string<Kv_wchar>::npos ? std::basic_string<Kv_wchar>() : path.substr(0, sep + 1);
}

// Widens byte by byte, which is right for ASCII only; the literal names in loadForwarders meet
// that.
std::basic_string<Kv_wchar> wide(const char *ascii) {
    std::basic_string<Kv_wchar> w;
    for (; *ascii; ascii++) w += static_cast<Kv_wchar>(*ascii);
    return w;
}

/// The stable-interface forwarding libraries: tried once per process, failures silent.
void loadForwarders() {
    if (forwardersTried) return;
    // Set before the attempts, so a failed load is not repeated on later imports. The handles are
    // neither kept nor freed, so whatever loads here stays loaded.
    forwardersTried = true;
    std::basic_string<Kv_wchar> folder = ownFolderWide();
    for (const char *lib : {"kavrel3.dll", "kavrel3t.dll"}) {
        kv::win::HMODULE h = nullptr;
        if (!folder.empty()) {
            std::basic_string<Kv_wchar> full = folder + wide(lib);
            h = kv::win::LoadLibraryExW(full.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        }
        if (h == nullptr) h = kv::win::LoadLibraryExW(wide(lib).c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    }
}

/// The dependency check: a library built against another version of the core library
/// must not be mixed with this one. Host library names are "lib<name>.so[...]"; the
/// "lib" prefix is dropped and ".so" plays the part of ".dll".
struct VersionCheck {
    // Empty means no conflict. It is a copy of the import name, because the message is built after
    // the enumeration has finished.
    std::string conflict;
    // Set by the first versioned core library seen, matching or not; names after it are ignored.
    bool done = false;
};

// Called for the imports of a freshly loaded library, with a VersionCheck as ctx.
// "libkavrel316.so.1" becomes "kavrel316.so.1", matches and ends the check without a conflict;
// "libkavrel315.so" is recorded as one; "libkavrel3t.so" has a letter after its digits and is
// passed over.
void visitImport(const char *name, void *ctx) {
    auto *check = static_cast<VersionCheck *>(ctx);
    if (check->done) return;
    const char *n = std::strncmp(name, "lib", 3) == 0 ? name + 3 : name;
    if (std::strlen(n) <= 5 || std::strncmp(n, "kavrel", 6) != 0 || std::strcmp(n, "kavrel3.so") == 0) return;
    const char *p = n + 6;
    while (*p >= '0' && *p <= '9') p++;
    if (*p != '\0' && *p != '.') return;
    // The character after the twelve compared ones must end the name or begin a suffix:
    // "kavrel316.so.1" matches, "kavrel316.sox" does not.
    if (strncasecmp(n, "kavrel316.so", 12) == 0 && (n[12] == '\0' || n[12] == '.')) {
        check->done = true;
        return;
    }
    check->conflict = name;
    check->done = true;
}

}  // namespace

extern "C" {

// Returns 0 with info owning its references, or -1 with an exception set and nothing left to
// release. spec is read only when name is null or the origin is dynamic, so other callers may pass
// a null spec along with a name.
int _KvExtLoader_InitInfo(KvExtLoaderInfo *info, KvObject *name, KvObject *spec, int32_t origin) noexcept {
    *info = KvExtLoaderInfo{};
    Ref nameobj;
    if (name != nullptr) {
        nameobj = Ref::borrow(name);
    } else {
        nameobj.reset(KvObject_GetAttrString(spec, "name"));
        if (!nameobj) return -1;
    }
    if (!KvUnicode_Check(nameobj.get())) {
        KvErr_Format(KvExc_TypeError, "module name must be a string, not %T", nameobj.get());
        return -1;
    }
    if (KvUnicode_GetLength(nameobj.get()) == 0) {
        KvErr_SetString(KvExc_ValueError, "module name must not be empty");
        return -1;
    }
    // From here on info owns the name, so later failures must leave through the fail label; the
    // returns above had nothing in info to release.
    info->name = nameobj.release();
    info->origin = origin;
    info->name_encoded = _KvExtLoader_EncodedName(info->name, &info->hook_prefixes);
    if (info->name_encoded == nullptr) goto fail;
    // A pointer the record does not own: _KvExtLoader_ClearInfo only nulls it, and does so along
    // with dropping the name it came from.
    info->newcontext = KvUnicode_AsUTF8(info->name);
    if (info->newcontext == nullptr) goto fail;
    if (origin == KV_EXT_ORIGIN_DYNAMIC) {
        info->filename = KvObject_GetAttrString(spec, "origin");
        if (info->filename == nullptr) goto fail;
        if (!KvUnicode_Check(info->filename)) {
            KvErr_SetString(KvExc_TypeError, "module filename must be a string");
            goto fail;
        }
        // A second reference, because _KvExtLoader_ClearInfo drops filename and path separately.
        // For other origins the name stands in for the path.
        info->path = Kv_NewRef(info->filename);
    } else {
        info->path = Kv_NewRef(info->name);
    }
    return 0;
fail:
    _KvExtLoader_ClearInfo(info);
    return -1;
}

// Works on a partly filled record, which is how _KvExtLoader_InitInfo uses it after a failure.
void _KvExtLoader_ClearInfo(KvExtLoaderInfo *info) noexcept {
    Kv_CLEAR(info->filename);
    Kv_CLEAR(info->name);
    Kv_CLEAR(info->name_encoded);
    Kv_CLEAR(info->path);
    info->newcontext = nullptr;
}

// Returns new bytes for the last component of a dotted name and sets *prefixes to the matching
// table. "pkg.spam" gives "spam" with the ASCII prefixes; "mañana" goes through punycode as
// "maana-pta" and ends as "maana_pta" with the other table. On failure the result is null with an
// exception set, and *prefixes may already have been written.
KvObject *_KvExtLoader_EncodedName(KvObject *name, const char *const **prefixes) noexcept {
    if (!KvUnicode_Check(name)) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return nullptr;
    }
    Kv_ssize_t len = KvUnicode_GetLength(name);
    Kv_ssize_t dot = kv::imp::findChar(name, '.', 0, len, true);
    Ref last{KvUnicode_Substring(name, dot + 1, len)};
    if (!last) return nullptr;
    bool ascii = true;
    for (Kv_ssize_t i = 0; i < KvUnicode_GetLength(last.get()); i++)
        if (KvUnicode_ReadChar(last.get(), i) >= 0x80) ascii = false;
    Ref encoded;
    if (ascii) {
        encoded.reset(KvUnicode_AsASCIIString(last.get()));
        *prefixes = asciiPrefixes;
    } else {
        encoded.reset(KvUnicode_AsEncodedString(last.get(), "punycode", nullptr));
        *prefixes = nonAsciiPrefixes;
    }
    if (!encoded) return nullptr;
    if (!KvBytes_Check(encoded.get())) {
        KvErr_SetString(KvExc_TypeError, "the module name did not encode to bytes");
        return nullptr;
    }
    // The replacement below writes into the buffer, so it works on a private copy rather than on
    // the object the encoder returned.
    Ref copy{KvBytes_FromStringAndSize(KvBytes_AS_STRING(encoded.get()), KvBytes_GET_SIZE(encoded.get()))};
    if (!copy) return nullptr;
    char *s = KvBytes_AS_STRING(copy.get());
    // A hyphen cannot appear in a C identifier, and punycode uses one as its delimiter, so both
    // encodings get underscores here.
    for (Kv_ssize_t i = 0; i < KvBytes_GET_SIZE(copy.get()); i++)
        if (s[i] == '-') s[i] = '_';
    return copy.release();
}

// Loads the library and looks up prefix_shortname in it. A null result has two meanings that
// callers must tell apart with KvErr_Occurred: with an exception, loading or the version check
// failed; without one, the library loaded but does not export the symbol.
void *_KvDynload_FindExportSymbol(const char *prefix, const char *shortname, KvObject *path) noexcept {
    loadForwarders();
    Kv_ssize_t wlen = 0;
    Kv_wchar *wpath = KvUnicode_AsWideCharString(path, &wlen);
    if (wpath == nullptr) return nullptr;
    char symbol[256];
    // The limits add up to 20 + 1 + 200 characters, which fits the 256-byte buffer; a longer short
    // name is cut to its first 200 bytes.
    std::snprintf(symbol, sizeof symbol, "%.20s_%.200s", prefix, shortname);

    // Keeps the system from showing its critical-error dialog during the load; the old mode is put
    // back below.
    kv::win::UINT oldMode = kv::win::SetErrorMode(SEM_FAILCRITICALERRORS);
    // The library's start-up code runs during the load; it may take long or block.
    KvThreadState *save = KvEval_SaveThread();
    kv::win::HMODULE h = kv::win::LoadLibraryExW(wpath, nullptr,
                                                 LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
    // Read before KvEval_RestoreThread, whose own system calls could overwrite the code, and put
    // back afterwards.
    DWORD code = kv::win::GetLastError();
    KvEval_RestoreThread(save);
    kv::win::SetLastError(code);
    kv::win::SetErrorMode(oldMode);
    KvMem_Free(wpath);

    if (h == nullptr) {
        Kv_wchar text[256];
        DWORD n = kv::win::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                                   code, 0, text, 256, nullptr);
        Ref msg;
        // Without a system text for the code, the message carries the bare number instead.
        if (n == 0) {
            msg.reset(KvUnicode_FromFormat("DLL load failed with error code %u while importing %s", code, shortname));
        } else {
            // System messages end in a line break, which would split the exception text: "Not
            // found.\r\n" goes from 12 units to 10.
            if (n > 1 && text[n - 2] == u'\r' && text[n - 1] == u'\n') n -= 2;
            Ref detail{KvUnicode_FromWideChar(text, n)};
            if (detail)
                msg.reset(KvUnicode_FromFormat("DLL load failed while importing %s: %U", shortname, detail.get()));
        }
        // A null msg means that building the text failed, and that exception is the one reported.
        if (!msg) return nullptr;
        Ref nameobj{KvUnicode_FromString(shortname)};
        if (!nameobj) return nullptr;
        KvErr_SetImportError(msg.get(), nameobj.get(), path);
        return nullptr;
    }

    // The imports are examined once the library is loaded, so its start-up code has already run; a
    // conflict unloads it again.
    VersionCheck check;
    kv::win::EnumImportedLibraries(h, visitImport, &check);
    if (!check.conflict.empty()) {
        KvErr_Format(KvExc_ImportError, "Module use of %.150s conflicts with this version of Kavrel.",
                     check.conflict.c_str());
        kv::win::FreeLibrary(h);
        return nullptr;
    }
    void *address = kv::win::GetProcAddress(h, symbol);
    return address;
}

// Returns 0 with a module or a definition in res, or -1 with the failure in res->err. Exceptions
// are moved out of the thread state into res, to be raised later by _KvExtLoader_ApplyInitError,
// which also gives the wording for each error number used here.
int _KvExtLoader_RunInitFunction(KvObject *(*initfunc)(void), KvExtLoaderInfo *info,
                                 KvExtInitResult *res) noexcept {
    *res = KvExtInitResult{};
    // The context is in place only while the init function runs, and the previous one is restored
    // before the result is looked at, so the failure returns cannot leave it behind.
    const char *old = _KvImport_SwapPackageContext(info->newcontext);
    KvObject *m = initfunc();
    _KvImport_SwapPackageContext(old);
    auto fail = [&](int32_t kind, int32_t errkind) {
        res->kind = kind;
        res->err = &res->err_storage;
        res->err->kind = errkind;
        return -1;
    };
    if (m == nullptr) {
        res->kind = 1;
        res->err = &res->err_storage;
        if (KvErr_Occurred()) {
            res->err->kind = 0;
            res->err->exc = KvErr_GetRaisedException();
        } else {
            res->err->kind = 1;
        }
        return -1;
    }
    // An object returned together with a pending exception counts as failure: the object is
    // released and the exception kept as the cause of the later SystemError.
    if (KvErr_Occurred()) {
        Kv_DECREF(m);
        fail(1, 2);
        res->err->exc = KvErr_GetRaisedException();
        return -1;
    }
    if (KV_TYPE(m) == nullptr) return fail(3, 3);  // never released: it is not an object
    // The returned object is itself the definition, so no module exists yet. Its reference is not
    // dropped here.
    if (KV_TYPE(m) == &KvModuleDef_Type || KvType_IsSubtype(KV_TYPE(m), &KvModuleDef_Type)) {
        res->kind = 2;
        res->def = reinterpret_cast<KvModuleDef *>(m);
        return 0;
    }
    // A name encoded by punycode must yield a definition; a finished module is refused here.
    if (info->hook_prefixes == nonAsciiPrefixes) {
        Kv_DECREF(m);
        return fail(2, 4);
    }
    res->kind = 1;
    if (KvModule_Check(m)) {
        KvModuleDef *def = KvModule_GetDef(m);
        if (def != nullptr) {
            res->module = m;
            res->def = def;
            return 0;
        }
        // Drops any exception from the definition lookup, so that error 6 is what gets reported.
        KvErr_Clear();
        Kv_DECREF(m);
        return fail(1, 6);
    }
    Kv_DECREF(m);
    return fail(1, 5);
}

// Turns a recorded failure into the current exception and consumes it: res is reset, so a second
// call finds err null and does nothing.
void _KvExtLoader_ApplyInitError(KvExtInitResult *res, const char *name) noexcept {
    // The copied err still points into *res, which is zeroed next. It therefore serves only as a
    // null test, and the details are read from copy.err_storage.
    KvExtInitResult copy = *res;
    *res = KvExtInitResult{};
    if (copy.err == nullptr) return;
    int32_t kind = copy.err_storage.kind;
    KvObject *exc = copy.err_storage.exc;
    const char *msg;
    switch (kind) {
    case 0:
        KvErr_SetRaisedException(exc);
        return;
    case 1: msg = "initialization of %s failed without raising an exception"; break;
    case 2: msg = "initialization of %s raised unreported exception"; break;
    case 3: msg = "init function of %s returned uninitialized object"; break;
    case 4: msg = "initialization of %s did not return KvModuleDef"; break;
    case 5: msg = "initialization of %s did not return an extension module"; break;
    case 6: msg = "initialization of %s did not return a valid extension module"; break;
    default:
        Kv_XDECREF(exc);
        KvErr_Format(KvExc_SystemError, "loading %s failed due to init function", name);
        return;
    }
    // Of the failures recorded above, only error 2 brings an exception to this point; it becomes
    // the cause of the SystemError.
    if (exc != nullptr) {
        KvErr_SetRaisedException(exc);
        _KvErr_FormatFromCause(KvExc_SystemError, msg, name);
    } else {
        KvErr_Format(KvExc_SystemError, msg, name);
    }
}

// Tries the extension cache first, then the export hook, then the init function. For "pkg.spam"
// that means KvModExport_spam before KvInit_spam. Returns a new module or definition result, or
// null with an exception set.
KvObject *_KvImport_CreateDynamic(KvObject *spec, KvObject *file) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    KvExtLoaderInfo info;
    if (_KvExtLoader_InitInfo(&info, nullptr, spec, KV_EXT_ORIGIN_DYNAMIC) < 0) return nullptr;
    // Declared up here because C++ does not let the jumps to done pass over an initialised
    // variable.
    FILE *fp = nullptr;
    KvObject *result = nullptr;
    const char *encoded = nullptr;
    void *hook = nullptr;

    KvCachedExtension *cached = _KvImport_GetCachedExtension(info.path, info.name);
    if (cached != nullptr && _KvImport_RejectLegacyExtensionInSubinterp(KvUnicode_AsUTF8(info.name)) == 0) {
        result = _KvImport_ReloadSinglePhaseExtension(tstate, cached, &info);
        if (result != nullptr) {
            if (kv::imp::configInt("verbose", 0))
                KvSys_FormatStderr("import %U # previously loaded (%R)\n", info.name, info.path);
            goto done;
        }
    }
    // Separates a refused or failed reload, which ends the import, from one that gave nothing
    // without an exception. In that case the stale cache entry is dropped and the library is
    // loaded afresh.
    if (KvErr_Occurred()) goto done;
    if (cached != nullptr) _KvImport_DeleteCachedExtension(info.path, info.name);

    // Raised before the file is opened or loaded, so an audit hook can stop the import before any
    // code of the library runs.
    if (KvSys_Audit("import", "OOOOO", info.name, info.filename, Kv_None, Kv_None, Kv_None) < 0) goto done;
    // Only the presence of file matters; the object itself is not read. The stream is opened to
    // raise an OSError for an unreadable path, and closed at done without being used.
    if (file != nullptr) {
        const char *fname = KvUnicode_AsUTF8(info.filename);
        if (fname == nullptr) goto done;
        fp = std::fopen(fname, "r");
        if (fp == nullptr) {
            KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, info.filename);
            goto done;
        }
    }
    // Points into info.name_encoded, so it must not be used after _KvExtLoader_ClearInfo.
    encoded = KvBytes_AS_STRING(info.name_encoded);
    hook = _KvDynload_FindExportSymbol(info.hook_prefixes[1], encoded, info.filename);
    if (hook != nullptr) {
        // The hook's own type: calling it through another is undefined.
        auto exportFn = reinterpret_cast<KvSlotRecord *(*)(void)>(hook);
        void *slots = exportFn();
        if (slots == nullptr) {
            if (!KvErr_Occurred())
                KvErr_Format(KvExc_SystemError, "module export hook for module %R failed without setting an exception",
                             info.name);
            goto done;
        }
        if (KvErr_Occurred()) {
            _KvErr_FormatFromCause(KvExc_SystemError, "module export hook for module %R raised unreported exception",
                                   info.name);
            goto done;
        }
        result = _KvModule_CreateFromSpecSlots(slots, spec, KAVREL_API_VERSION, nullptr);
        if (result != nullptr && KvModule_Check(result)) {
            auto *m = reinterpret_cast<KvModuleObject *>(result);
            // A module that has no token yet gets the address of its slot array as one.
            if (m->module_token == nullptr) m->module_token = slots;
        }
        goto done;
    }
    // Goes on to the init function only if the export hook was merely absent; a load failure or
    // version conflict is reported as it stands.
    if (KvErr_Occurred()) goto done;
    hook = _KvDynload_FindExportSymbol(info.hook_prefixes[0], encoded, info.filename);
    if (hook != nullptr) {
        result = _KvImport_RunExtensionInit(tstate, reinterpret_cast<KvObject *(*)(void)>(hook), &info, spec);
        goto done;
    }
    // The library loaded twice without trouble but exports neither symbol, so the message names
    // both in the order they were tried.
    if (!KvErr_Occurred()) {
        Ref msg{KvUnicode_FromFormat("dynamic module does not define module export function (%s_%s or %s_%s)",
                                     info.hook_prefixes[1], encoded, info.hook_prefixes[0], encoded)};
        if (msg) KvErr_SetImportError(msg.get(), info.name, info.filename);
    }
done:
    if (fp != nullptr) std::fclose(fp);
    _KvExtLoader_ClearInfo(&info);
    return result;
}

}  // extern "C"
