// Kavrel/preconfig.cpp: the pre-configuration (allocator, UTF-8 mode, locale, isolation)
// settled before any object exists, the command-line pre-scan, and the environment and
// -X helpers the whole configuration reading shares.
// Invariant: _KvPreConfig_Read always leaves the locale and _KvRuntime.preconfig as it
// found them; only _KvPreConfig_Write changes them for good.

#include "initconfig_impl.h"

#include <clocale>
#include <climits>
#include <cerrno>

#include "Kavrel.h"
#include "internal/state.h"

extern "C" {
// Resolves a KvPreConfig in three stages. An initialiser fills in defaults, with -1 for what is
// still undecided; _KvPreConfig_Read settles those fields from the command line, the -X options
// and the environment; _KvPreConfig_Write then makes the result the runtime's own. Reading may
// take two passes, because the arguments must be decoded before they can be scanned, yet the UTF-8
// mode found may call for another decoding. The option and environment lookups are shared by both
// passes and work on the prescan's lists.
int Kv_UTF8Mode = 0;
const char *Kv_FileSystemDefaultEncoding = nullptr;
// While this is 0, a non-null encoding pointer is taken to be raw memory, and
// _Kv_FreeFsEncodingGlobals frees it. Set it to nonzero for a string that must not be freed. The
// error-handler pair below follows the same rule.
int Kv_HasFileSystemDefaultEncoding = 0;
const char *Kv_FileSystemDefaultEncodeErrors = nullptr;
int _Kv_HasFileSystemDefaultEncodeErrors = 0;
}

namespace kv::config {

// Only exactly 1 turns the environment on, so an undecided -1 reads nothing. An empty variable
// counts as unset. The pointer belongs to the environment and must not be freed.
const char *getEnv(int useEnvironment, const char *name) noexcept {
    if (useEnvironment != 1) return nullptr;
    const char *v = std::getenv(name);
    return (v && v[0]) ? v : nullptr;
}

// A null result has two meanings: with *noMem at 0 the variable is unset or ignored, with 1
// widening it failed.
Kv_wchar *getEnvWide(int useEnvironment, const char *name, int *noMem) noexcept {
    *noMem = 0;
    const char *v = getEnv(useEnvironment, name);
    if (!v) return nullptr;
    Kv_wchar *w = widenRaw(v);
    if (!w) *noMem = 1;
    return w;
}

namespace {

// Accepts leading white space, one sign and then digits up to the end: " +12" gives 12, while "",
// "12 " and "1x" are refused. *out is written only on success.
template <class Ch>
bool parseIntImpl(const Ch *p, int32_t *out) noexcept {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    if (!(*p >= '0' && *p <= '9')) return false;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // One more than INT32_MAX is let through so that -2147483648 can be read; the range test
        // below refuses the same digits without a minus. Checking after each digit also keeps the
        // 64-bit value from overflowing on long input.
        if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    if (*p) return false;
    if (neg) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Decimal text of a flag variable: trailing text, negative or out-of-range values count as 1.
int32_t flagValue(const char *text) noexcept {
    int32_t v;
    if (!parseIntNarrow(text, &v) || v < 0) return 1;
    return v;
}

}  // namespace

bool parseInt(const Kv_wchar *text, int32_t *out) noexcept { return parseIntImpl(text, out); }
bool parseIntNarrow(const char *text, int32_t *out) noexcept { return parseIntImpl(text, out); }

// On a null result *decodeError tells the causes apart: 0 means memory ran out, 1 that the bytes
// could not be decoded or the decoder failed otherwise.
Kv_wchar *decodeLocale(const char *s, int *decodeError) noexcept {
    *decodeError = 0;
    Kv_wchar *w = nullptr;
    size_t len = 0;
    int r = _Kv_DecodeLocale(s, &w, &len, 0, 2 /* surrogate escape */);
    if (r == KV_LOCALE_OK) return w;
    *decodeError = r != KV_LOCALE_NOMEM;
    return nullptr;
}

}  // namespace kv::config

using namespace kv::config;

namespace {

// The row takes its name from the field itself and records the offset through which
// _KvPreConfig_ToDict reads the value.
#define KV_PRE_ROW(field, type, vis) \
    {#field, offsetof(KvPreConfig, field), KV_CONFIG_MEMBER_##type, KV_CONFIG_MEMBER_##vis, nullptr, -1, nullptr}

// Starting point of all three initialisers, which must call it before their own assignments
// because it clears the whole struct. A -1 marks a field that a later stage has yet to decide.
void setCommonDefaults(KvPreConfig *p) noexcept {
    std::memset(p, 0, sizeof(*p));
    p->_config_init = 1;
    p->parse_argv = 0;
    p->isolated = -1;
    p->use_environment = -1;
    p->configure_locale = 1;
    p->coerce_c_locale = 0;
    p->coerce_c_locale_warn = 0;
    p->legacy_windows_fs_encoding = -1;
    p->utf8_mode = 1;
    p->dev_mode = -1;
    p->allocator = KV_MEM_ALLOCATOR_NOT_SET;
}

struct AllocatorName {
    const char *name;
    int32_t code;
};
// Names are matched exactly, including case; the code goes into the allocator field and on to
// _KvMem_InstallAllocatorKind.
constexpr AllocatorName kAllocators[] = {
    {"default", 1}, {"debug", 2},    {"malloc", 3},         {"malloc_debug", 4},
    {"kvmalloc", 5}, {"kvmalloc_debug", 6}, {"mimalloc", 7}, {"mimalloc_debug", 8},
};

// The first source that decides wins: the legacy file-system encoding forces 0, then come a mode
// already set, the -X option, the environment and finally the default of 1.
KvStatus initUtf8Mode(KvPreConfig *p, const KvCmdlinePrescan *prescan) noexcept {
    if (p->legacy_windows_fs_encoding > 0) {
        p->utf8_mode = 0;
        return ok();
    }
    if (p->utf8_mode >= 0) return ok();
    const Kv_wchar *value = nullptr;
    if (_Kv_FindXOption(&prescan->xoptions, "utf8", &value)) {
        // A bare "-X utf8" turns the mode on like "utf8=1". "utf8=" gives an empty, non-null
        // value, which matches neither digit and is an error.
        if (!value || wequalAscii(value, "1")) p->utf8_mode = 1;
        else if (wequalAscii(value, "0")) p->utf8_mode = 0;
        else return error("preconfig_init_utf8_mode", "invalid -X utf8 option value");
        return ok();
    }
    const char *env = getEnv(p->use_environment, "KAVRELUTF8");
    // The value "1" needs no branch here, as it falls through to the default of 1 below.
    if (env && std::strcmp(env, "1") != 0) {
        if (std::strcmp(env, "0") == 0) {
            p->utf8_mode = 0;
            return ok();
        }
        return error("preconfig_init_utf8_mode", "invalid KAVRELUTF8 environment variable value");
    }
    p->utf8_mode = 1;
    return ok();
}

// The variable is read only while no allocator is chosen, and development mode picks the debug one
// only if there is still none. KAVRELMALLOC=default stores 1, so it also holds in development
// mode.
KvStatus initAllocator(KvPreConfig *p) noexcept {
    if (p->allocator == 0) {
        if (const char *env = getEnv(p->use_environment, "KAVRELMALLOC")) {
            int32_t code = -1;
            for (const auto &a : kAllocators)
                if (std::strcmp(a.name, env) == 0) code = a.code;
            if (code < 0) return error("preconfig_init_allocator", "KAVRELMALLOC: unknown allocator");
            p->allocator = code;
        }
    }
    if (p->dev_mode == 1 && p->allocator == 0) p->allocator = KV_MEM_ALLOCATOR_DEBUG;
    return ok();
}

// One full pass over the settings. The prescan comes first because its use_environment result
// decides whether the environment reads after it happen at all.
KvStatus readOnce(KvPreConfig *p, KvCmdlinePrescan *prescan) noexcept {
    KvStatus s = _KvCmdlinePrescan_Read(prescan, p);
    if (failed(s)) return s;
    p->isolated = prescan->isolated;
    p->use_environment = prescan->use_environment;
    p->dev_mode = prescan->dev_mode;
    if (p->use_environment == 1) _Kv_EnvFlag(&p->legacy_windows_fs_encoding, "KAVRELLEGACYWINDOWSFSENCODING");

    // Values set beforehand are kept; the variable only decides those still at -1. With "warn" and
    // both at -1, the warning becomes 1 and the coercion ends at 0.
    if (p->configure_locale == 1) {
        if (const char *env = getEnv(p->use_environment, "KAVRELCOERCECLOCALE")) {
            if (std::strcmp(env, "0") == 0) {
                if (p->coerce_c_locale < 0) p->coerce_c_locale = 0;
            } else if (std::strcmp(env, "warn") == 0) {
                if (p->coerce_c_locale_warn < 0) p->coerce_c_locale_warn = 1;
            } else if (p->coerce_c_locale < 0) {
                p->coerce_c_locale = 1;
            }
        }
        // There is no C locale to coerce on this platform: only an explicit 2 survives.
        if (p->coerce_c_locale < 0 || p->coerce_c_locale == 1) p->coerce_c_locale = 0;
        if (p->coerce_c_locale_warn < 0) p->coerce_c_locale_warn = 0;
    } else {
        p->coerce_c_locale = 0;
        p->coerce_c_locale_warn = 0;
    }
    // Has to follow the reading of the legacy encoding flag above, which overrides the UTF-8 mode.
    s = initUtf8Mode(p, prescan);
    if (failed(s)) return s;
    return initAllocator(p);
}

// The fields a second reading pass must start from again (all but the two the first
// pass may have settled on purpose).
void restoreSaved(KvPreConfig *p, const KvPreConfig &saved) noexcept {
    // Keeping the mode found by the first pass makes initUtf8Mode return early in the second, so
    // the text is scanned with the mode it was decoded with.
    int32_t utf8 = p->utf8_mode, coerce = p->coerce_c_locale;
    *p = saved;
    p->utf8_mode = utf8;
    p->coerce_c_locale = coerce;
}

}  // namespace

extern "C" {

// Ends with a row whose name is null. Each name listed in _KvPreConfig_ToDict needs a row here.
const KvConfigMember _KvPreConfig_Members[] = {
    KV_PRE_ROW(allocator, INT, READ_ONLY),
    KV_PRE_ROW(coerce_c_locale, BOOL, READ_ONLY),
    KV_PRE_ROW(coerce_c_locale_warn, BOOL, READ_ONLY),
    KV_PRE_ROW(configure_locale, BOOL, READ_ONLY),
    KV_PRE_ROW(legacy_windows_fs_encoding, BOOL, READ_ONLY),
    KV_PRE_ROW(utf8_mode, BOOL, READ_ONLY),
    KV_PRE_ROW(_config_init, INT, INIT_ONLY),
    KV_PRE_ROW(dev_mode, BOOL, INIT_ONLY),
    KV_PRE_ROW(isolated, BOOL, INIT_ONLY),
    KV_PRE_ROW(parse_argv, BOOL, INIT_ONLY),
    KV_PRE_ROW(use_environment, BOOL, INIT_ONLY),
    {nullptr, 0, 0, 0, nullptr, -1, nullptr},
};

void _KvPreConfig_InitCompatConfig(KvPreConfig *p) noexcept { setCommonDefaults(p); }

// The -1 values leave the UTF-8 mode and locale coercion to the command line and environment,
// which this kind of configuration reads.
void KvPreConfig_InitKavrelConfig(KvPreConfig *p) noexcept {
    setCommonDefaults(p);
    p->_config_init = 2;
    p->parse_argv = 1;
    p->isolated = 0;
    p->use_environment = 1;
    p->coerce_c_locale = -1;
    p->coerce_c_locale_warn = -1;
    p->legacy_windows_fs_encoding = 0;
    p->utf8_mode = -1;
}

// With the environment off and configure_locale at 0, variables are ignored and neither reading
// nor writing switches to the user's locale.
void KvPreConfig_InitIsolatedConfig(KvPreConfig *p) noexcept {
    setCommonDefaults(p);
    p->_config_init = 3;
    p->isolated = 1;
    p->use_environment = 0;
    p->configure_locale = 0;
    p->legacy_windows_fs_encoding = 0;
    p->utf8_mode = 1;
    p->dev_mode = 0;
}

// The kind of configuration selects the defaults, with any kind other than 2 or 3 treated as
// compatible; the explicit values are laid over them last, so they win.
void _KvPreConfig_InitFromConfig(KvPreConfig *p, const KvConfig *config) noexcept {
    switch (config->_config_init) {
    case 2: KvPreConfig_InitKavrelConfig(p); break;
    case 3: KvPreConfig_InitIsolatedConfig(p); break;
    default: _KvPreConfig_InitCompatConfig(p); break;
    }
    _KvPreConfig_GetConfig(p, config);
}

// Copies only the four fields both structs share, and skips -1 so that an undecided value does not
// erase a decided default.
void _KvPreConfig_GetConfig(KvPreConfig *p, const KvConfig *config) noexcept {
    if (config->parse_argv != -1) p->parse_argv = config->parse_argv;
    if (config->isolated != -1) p->isolated = config->isolated;
    if (config->use_environment != -1) p->use_environment = config->use_environment;
    if (config->dev_mode != -1) p->dev_mode = config->dev_mode;
}

// Only ever raises the flag: 1 with the variable at "2" becomes 2, while 2 with "1" or "0" stays
// 2. It does not check use_environment itself, so callers must do so first, as readOnce does.
void _Kv_EnvFlag(int32_t *flag, const char *name) noexcept {
    const char *v = getEnv(1, name);
    if (!v) return;
    int32_t value = flagValue(v);
    if (*flag < value) *flag = value;
}

// The name must match up to the end or an equals sign: "dev" finds "dev" and "dev=1" but not
// "develop". The first match wins. *value is null for a bare option and otherwise points into the
// list's entry, so it lasts only as long as that list.
int _Kv_FindXOption(const KvWideStringList *xoptions, const char *name, const Kv_wchar **value) noexcept {
    size_t n = std::strlen(name);
    for (Kv_ssize_t i = 0; i < xoptions->count; ++i) {
        const Kv_wchar *opt = xoptions->entries[i];
        size_t k = 0;
        while (k < n && opt[k] && opt[k] == static_cast<unsigned char>(name[k])) ++k;
        if (k == n && (opt[k] == 0 || opt[k] == '=')) {
            *value = opt[k] == '=' ? opt + k + 1 : nullptr;
            return 1;
        }
    }
    *value = nullptr;
    return 0;
}

// Puts the answer into one pointer: null means absent, and both "name" and "name=" give an empty
// text. Use _Kv_FindXOption where those two must be told apart.
const Kv_wchar *_Kv_GetXOption(const KvWideStringList *xoptions, const Kv_wchar *name) noexcept {
    static const Kv_wchar kEmpty[1] = {0};
    for (Kv_ssize_t i = 0; i < xoptions->count; ++i) {
        const Kv_wchar *opt = xoptions->entries[i];
        size_t k = 0;
        while (name[k] && opt[k] == name[k]) ++k;
        if (name[k] == 0 && (opt[k] == 0 || opt[k] == '=')) return opt[k] == '=' ? opt + k + 1 : kEmpty;
    }
    return nullptr;
}

// Both lists start empty, so _KvCmdlinePrescan_Clear can run even if decoding the arguments fails.
void _KvCmdlinePrescan_Init(KvCmdlinePrescan *prescan) noexcept {
    prescan->argv = KvWideStringList{0, nullptr};
    prescan->xoptions = KvWideStringList{0, nullptr};
    prescan->isolated = -1;
    prescan->use_environment = -1;
    prescan->dev_mode = -1;
    prescan->warn_default_encoding = 0;
}

void _KvCmdlinePrescan_Clear(KvCmdlinePrescan *prescan) noexcept {
    _KvWideStringList_Release(&prescan->argv);
    _KvWideStringList_Release(&prescan->xoptions);
}

// Values already decided in p are taken first, and -E or -I on the command line may then override
// them. The -X options are appended to the list, so a repeated scan must start with an empty one.
KvStatus _KvCmdlinePrescan_Read(KvCmdlinePrescan *prescan, const KvPreConfig *p) noexcept {
    if (p->isolated != -1) prescan->isolated = p->isolated;
    if (p->use_environment != -1) prescan->use_environment = p->use_environment;
    if (p->dev_mode != -1) prescan->dev_mode = p->dev_mode;

    if (p->parse_argv == 1) {
        KvOptionScanner scanner;
        _Kv_InitOptionScanner(&scanner, prescan->argv.count, prescan->argv.entries, 0);
        for (;;) {
            int c = _Kv_ScanOption(&scanner);
            // Scanning ends at -c or -m, because what follows belongs to the program being run.
            if (c == -1 || c == 'c' || c == 'm') break;
            if (c == 'E') {
                prescan->use_environment = 0;
            } else if (c == 'I') {
                prescan->isolated = 1;
            } else if (c == 'X') {
                KvStatus s = KvWideStringList_Append(&prescan->xoptions, scanner.option_argument);
                if (failed(s)) return s;
            }
        }
    }
    if (prescan->isolated == -1) prescan->isolated = 0;
    // Isolation switches the environment off even if it was asked for explicitly. This must come
    // before the lookups below, which would otherwise still read variables.
    if (prescan->isolated == 1) prescan->use_environment = 0;
    if (prescan->use_environment == -1) prescan->use_environment = 0;

    const Kv_wchar *value = nullptr;
    // An explicit value wins over both sources. The option counts by its presence alone, so "-X
    // dev=0" also turns the mode on, as does any non-empty KAVRELDEVMODE.
    if (prescan->dev_mode == -1) {
        if (_Kv_FindXOption(&prescan->xoptions, "dev", &value)) prescan->dev_mode = 1;
        else if (getEnv(prescan->use_environment, "KAVRELDEVMODE")) prescan->dev_mode = 1;
        else prescan->dev_mode = 0;
    }
    if (_Kv_FindXOption(&prescan->xoptions, "warn_default_encoding", &value))
        prescan->warn_default_encoding = 1;
    else if (getEnv(prescan->use_environment, "KAVRELWARNDEFAULTENCODING"))
        prescan->warn_default_encoding = 1;
    return ok();
}

// On success *p holds the resolved values. The undecided fields settled here come before the
// snapshot, so both passes start from the same values.
KvStatus _KvPreConfig_Read(KvPreConfig *p, const KvMainArgs *args) noexcept {
    KvStatus s = _KvRuntime_EnsureInitialized();
    if (failed(s)) return s;
    // For the compatible kind, a UTF-8 mode already switched on globally replaces the one in the
    // struct.
    if (p->_config_init == 1 && Kv_UTF8Mode > 0) p->utf8_mode = Kv_UTF8Mode;
    if (p->use_environment == -1) p->use_environment = 1;
    if (p->isolated == -1) p->isolated = 0;
    if (p->legacy_windows_fs_encoding == -1) p->legacy_windows_fs_encoding = 0;

    const char *current = std::setlocale(LC_CTYPE, nullptr);
    if (!current) return error("_KvPreConfig_Read", "failed to LC_CTYPE locale");
    // A later setlocale call may overwrite the string it returned, so the name has to be copied
    // before the locale is changed.
    char *savedLocale = _KvMem_RawCopyString(current);
    if (!savedLocale) return noMemory("_KvPreConfig_Read");

    KvPreConfig saved = *p;
    KvPreConfig savedRuntime = _KvRuntime.preconfig;
    if (p->configure_locale == 1) std::setlocale(LC_CTYPE, "");

    KvCmdlinePrescan prescan;
    _KvCmdlinePrescan_Init(&prescan);
    KvStatus status = ok();
    // The mode the current arguments were decoded with; -1 means undecided and is treated as not
    // being UTF-8.
    int decodedUtf8 = p->utf8_mode;
    bool localeCoerced = false;
    for (int pass = 0;; ++pass) {
        // The locale decoder reads the runtime's copy: decode with the mode of this pass.
        _KvRuntime.preconfig = *p;
        // Without arguments the list stays empty and only the environment and preset values count.
        if (args) {
            status = _KvArgv_AsWstrList(args, &prescan.argv);
            if (failed(status)) break;
        }
        status = readOnce(p, &prescan);
        if (failed(status)) break;
        // Starting at -1, a default mode of 1 calls for a second pass, which finds 1 again and
        // ends the loop. With "-X utf8=0" the mode goes from -1 to 0, the decoding stands, and one
        // pass is enough.
        bool changed = decodedUtf8 < 0 ? p->utf8_mode == 1 : p->utf8_mode != decodedUtf8;
        // An explicit coercion value forces one repeat; the local flag keeps it from counting as a
        // change again.
        if (!localeCoerced && p->coerce_c_locale != 0) {
            localeCoerced = true;
            changed = true;
        }
        if (!changed) break;
        // Two passes are the limit: settings that still disagree with their own decoding are an
        // error rather than an endless loop.
        if (pass == 1) {
            status = error("_KvPreConfig_Read", "Encoding changed twice while reading the configuration");
            break;
        }
        decodedUtf8 = p->utf8_mode;
        restoreSaved(p, saved);
        // The next scan appends its options again, so the first set must go or each would be
        // listed twice. The flags return to undecided for the same fresh start.
        _KvWideStringList_Release(&prescan.xoptions);
        prescan.isolated = prescan.use_environment = prescan.dev_mode = -1;
        prescan.warn_default_encoding = 0;
    }

    // Errors inside the loop use break, not return, so that they also reach this restoring of
    // locale and runtime copy.
    std::setlocale(LC_CTYPE, savedLocale);
    KvMem_RawFree(savedLocale);
    _KvRuntime.preconfig = savedRuntime;
    _KvCmdlinePrescan_Clear(&prescan);
    return status;
}

// Once the core is initialised this changes nothing and still reports success. It works on a copy,
// so the adjustment of the coercion field does not reach the caller's struct.
KvStatus _KvPreConfig_Write(const KvPreConfig *src) noexcept {
    if (_KvRuntime.core_initialized.load()) return ok();
    KvPreConfig p = *src;
    // Comes first, so an unknown allocator is refused before the UTF-8 global, the locale or the
    // runtime copy has changed.
    if (p.allocator != 0 && _KvMem_InstallAllocatorKind(p.allocator) < 0)
        return error("_KvPreConfig_Write", "Unknown KAVRELMALLOC allocator");
    if (p.utf8_mode >= 0) Kv_UTF8Mode = p.utf8_mode;
    if (p.configure_locale == 1) {
        std::setlocale(LC_CTYPE, "");
        p.coerce_c_locale = 0;
    }
    _KvRuntime.preconfig = p;
    return ok();
}

KvObject *_KvPreConfig_ToDict(const KvPreConfig *p) noexcept {
    static constexpr const char *kOrder[] = {
        "_config_init", "parse_argv", "isolated", "use_environment", "configure_locale", "coerce_c_locale",
        "coerce_c_locale_warn", "utf8_mode", "legacy_windows_fs_encoding", "dev_mode", "allocator",
    };
    KvObject *dict = KvDict_New();
    if (!dict) return nullptr;
    for (const char *name : kOrder) {
        // The field is read as a 32-bit integer at the row's offset, so a listed name must have a
        // row and be of that width.
        const KvConfigMember *row = _KvConfig_FindMember(_KvPreConfig_Members, name);
        int32_t v = *reinterpret_cast<const int32_t *>(reinterpret_cast<const char *>(p) + row->offset);
        KvObject *value = KvLong_FromLong(v);
        // The local reference is released on success as well as on failure; value may be null
        // here, hence the null-tolerant form.
        if (!value || KvDict_SetItemString(dict, name, value) < 0) {
            Kv_XDECREF(value);
            Kv_DECREF(dict);
            return nullptr;
        }
        Kv_DECREF(value);
    }
    return dict;
}

// Each pointer is nulled after its release, so a repeated call finds nothing to free.
void _Kv_FreeFsEncodingGlobals(void) noexcept {
    if (!Kv_HasFileSystemDefaultEncoding && Kv_FileSystemDefaultEncoding) {
        KvMem_RawFree(const_cast<char *>(Kv_FileSystemDefaultEncoding));
        Kv_FileSystemDefaultEncoding = nullptr;
    }
    if (!_Kv_HasFileSystemDefaultEncodeErrors && Kv_FileSystemDefaultEncodeErrors) {
        KvMem_RawFree(const_cast<char *>(Kv_FileSystemDefaultEncodeErrors));
        Kv_FileSystemDefaultEncodeErrors = nullptr;
    }
}

}  // extern "C"
