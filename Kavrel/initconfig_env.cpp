// Kavrel/initconfig_env.cpp: the KAVREL* environment variables and the -X options, and the
// second half of the configuration reading that applies them.
// Precedence: a setting read here is only filled while still unset; for a setting with
// both a variable and an -X option the variable is read first and the option second, so
// the option wins.

#include "initconfig_impl.h"

#include <cerrno>
#include <climits>

#include "Kavrel.h"
#include "internal/state.h"

using namespace kv::config;

namespace {

// Turns environment variables and -X options into validated fields of a KvConfig, then gives
// defaults to what is still unset. _KvConfig_ResolveOptions drives it: plain variables first, then
// the GIL option, the valued settings, the import settings when they are wanted, and last the
// defaults and text encodings. An error status from a helper ends the whole pass. The command line
// must have been parsed and the -X list collected before, because some readers skip a field that
// an option has already set.
bool parseNonNegative(const Kv_wchar *text, int32_t *out) noexcept { return parseInt(text, out) && *out >= 0; }

// Accepts exactly one character. "1" succeeds without storing anything, "0" gets its own message,
// and null, empty or longer text falls through to the general error.
KvStatus readGil(const char *text) noexcept {
    if (text && text[0] && !text[1]) {
        if (text[0] == '1') return ok();
        if (text[0] == '0') return error("config_read_gil", "Disabling the GIL is not supported by this build");
    }
    return error("config_read_gil", "KAVREL_GIL / -X gil must be \"0\" or \"1\"");
}

// Reduces the wide value to at most one char so that both sources share readGil; "10" becomes "x"
// and is rejected. The test against 0x80 comes before the cast because U+0131, cut down to a byte,
// would read as "1".
KvStatus readGilOption(const Kv_wchar *value) noexcept {
    char narrow[2] = {0, 0};
    if (value && value[0] && value[0] < 0x80 && !value[1]) narrow[0] = static_cast<char>(value[0]);
    else if (value && value[0]) narrow[0] = 'x';  // longer or non-ASCII: never valid
    return readGil(value ? narrow : nullptr);
}

// Runs only while use_hash_seed is negative. Absent and "random" both store 0 in the two fields; a
// number stores 1 and the seed, so a fixed seed of 0 stays distinct from a random one.
KvStatus initHashSeed(KvConfig *config) noexcept {
    const char *seed = getEnv(config->use_environment, "KAVRELHASHSEED");
    if (!seed || std::strcmp(seed, "random") == 0) {
        config->use_hash_seed = 0;
        config->hash_seed = 0;
        return ok();
    }
    // Only plain digits: the C conversion would also take a sign and wrap a negative value.
    const char *p = seed;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    char *end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so a leftover
    // error would reject a good seed.
    errno = 0;
    // The sign is looked for behind the same blanks strtoull skips. Without the check,
    // "-18446744073709551615" would wrap to 1 with a 64-bit type and pass the range test below.
    unsigned long long v = (*p == '-') ? ULLONG_MAX : std::strtoull(seed, &end, 10);
    // The minus is tested first because end is still null in that case. After a conversion, end
    // equal to seed means no digits, and a non-zero *end means trailing text as in "12x".
    if (*p == '-' || errno || !end || *end || end == seed || v > 4294967295ull)
        return error("config_init_hash_seed",
                     "KAVRELHASHSEED must be \"random\" or an integer in range [0; 4294967295]");
    config->use_hash_seed = 1;
    config->hash_seed = static_cast<Kv_ulong>(v);
    return ok();
}

KvStatus setFromEnvWide(KvConfig *config, Kv_wchar **field, const char *name) noexcept {
    if (*field) return ok();
    int noMem = 0;
    Kv_wchar *value = getEnvWide(config->use_environment, name, &noMem);
    if (noMem) return noMemory("KvConfig_SetString");
    if (!value) return ok();
    KvStatus s = setString(config, field, value);
    KvMem_RawFree(value);
    return s;
}

// Collects the level in a local, so the field is written only after both sources have passed. Text
// that is no number, such as "yes", counts as 1, while 3 or -1 is refused. With the variable at 2
// and a bare -X importtime the result is 1; with neither source it is 0.
KvStatus initImportTime(KvConfig *config) noexcept {
    constexpr const char *kOrigin = "config_init_import_time";
    int32_t result = 0;
    if (const char *env = getEnv(config->use_environment, "KAVRELPROFILEIMPORTTIME")) {
        int32_t v;
        if (!parseIntNarrow(env, &v)) v = 1;
        else if (v < 0 || v > 2)
            return error(kOrigin, "KAVRELPROFILEIMPORTTIME: numeric values other than 1 and 2 are reserved for future use.");
        result = v;
    }
    const Kv_wchar *value = nullptr;
    if (xoption(config, "importtime", &value)) {
        int32_t v;
        if (!value || !value[0] || !parseInt(value, &v)) v = 1;
        else if (v < 0 || v > 2)
            return error(kOrigin, "-X importtime: values other than 1 and 2 are reserved for future use.");
        result = v;
    }
    config->import_time = result;
    return ok();
}

// -1 is both the value that lets _KvConfig_ReadValuedOptions call this and the result for
// "normal". An option of "normal" therefore takes back a variable of "all" (1, then -1), and a
// later reading may pass through here again.
KvStatus initLazyImports(KvConfig *config) noexcept {
    constexpr const char *kOrigin = "config_init_lazy_imports";
    if (const char *env = getEnv(config->use_environment, "KAVREL_LAZY_IMPORTS")) {
        if (std::strcmp(env, "all") == 0) config->lazy_imports = 1;
        else if (std::strcmp(env, "normal") == 0) config->lazy_imports = -1;
        else return error(kOrigin, "KAVREL_LAZY_IMPORTS: invalid value; expected 'all' or 'normal'");
    }
    const Kv_wchar *value = nullptr;
    if (xoption(config, "lazy_imports", &value)) {
        if (value && wequalAscii(value, "all")) config->lazy_imports = 1;
        else if (value && wequalAscii(value, "normal")) config->lazy_imports = -1;
        else return error(kOrigin, "-X lazy_imports: invalid value; expected 'all' or 'normal'");
    }
    return ok();
}

// Unlike the import time, a variable that is not a number is an error here. A bare option means 1.
// With neither source the field stays negative and _KvConfig_ResolveOptions turns it into 0.
KvStatus initTracemalloc(KvConfig *config) noexcept {
    constexpr const char *kOrigin = "config_init_tracemalloc";
    if (const char *env = getEnv(config->use_environment, "KAVRELTRACEMALLOC")) {
        int32_t v;
        if (!parseIntNarrow(env, &v) || v < 0) return error(kOrigin, "KAVRELTRACEMALLOC: invalid number of frames");
        config->tracemalloc = v;
    }
    const Kv_wchar *value = nullptr;
    if (xoption(config, "tracemalloc", &value)) {
        int32_t v = 1;
        if (value && !parseNonNegative(value, &v))
            return error(kOrigin, "-X tracemalloc=NFRAME: invalid number of frames");
        config->tracemalloc = v;
    }
    return ok();
}

// The tests run from weak to strong and a later one overwrites an earlier one: 1 from either perf
// source, then 2 from either perf_jit source, so asking for both gives 2. A variable that is zero
// or no number changes nothing. For the options presence alone counts, whatever follows the equals
// sign.
void initPerfProfiling(KvConfig *config) noexcept {
    int32_t v;
    const char *env = getEnv(config->use_environment, "KAVRELPERFSUPPORT");
    if (env && parseIntNarrow(env, &v) && v != 0) config->perf_profiling = 1;
    const Kv_wchar *value = nullptr;
    if (xoption(config, "perf", &value)) config->perf_profiling = 1;
    env = getEnv(config->use_environment, "KAVREL_PERF_JIT_SUPPORT");
    if (env && parseIntNarrow(env, &v) && v != 0) config->perf_profiling = 2;
    if (xoption(config, "perf_jit", &value)) config->perf_profiling = 2;
}

void initRemoteDebug(KvConfig *config) noexcept {
    const Kv_wchar *value = nullptr;
    // Set to anything, even the empty text: the Kv_GETENV rule, not use_environment.
    if (Kv_GETENV("KAVREL_DISABLE_REMOTE_DEBUG") || xoption(config, "disable-remote-debug", &value))
        config->remote_debug = 0;
    else
        config->remote_debug = 1;
}

// 0 stands for no limit; 640 is the smallest real one, so 639 and -1 both fail.
bool validDigitLimit(int32_t v) noexcept { return v == 0 || v >= 640; }

KvStatus initIntMaxStrDigits(KvConfig *config) noexcept {
    constexpr const char *kOrigin = "config_init_int_max_str_digits";
    if (const char *env = getEnv(config->use_environment, "KAVRELINTMAXSTRDIGITS")) {
        int32_t v;
        if (!parseIntNarrow(env, &v) || !validDigitLimit(v))
            return error(kOrigin, "KAVRELINTMAXSTRDIGITS: invalid limit; must be >= 640 or 0 for unlimited.");
        config->int_max_str_digits = v;
    }
    const Kv_wchar *value = nullptr;
    if (xoption(config, "int_max_str_digits", &value)) {
        int32_t v;
        if (!value || !parseInt(value, &v) || !validDigitLimit(v))
            return error(kOrigin, "-X int_max_str_digits: invalid limit; must be >= 640 or 0 for unlimited.");
        config->int_max_str_digits = v;
    }
    if (config->int_max_str_digits < 0) config->int_max_str_digits = 4300;
    return ok();
}

// -1 doubles as "not set", so "default" on the option cancels a number from the variable:
// KAVREL_CPU_COUNT=4 with -X cpu_count=default ends at -1. A typed -1 or 0 is refused.
KvStatus initCpuCount(KvConfig *config) noexcept {
    constexpr const char *kMessage = "-X cpu_count=n option: n is missing or an invalid number, n must be greater than 0";
    if (const char *env = getEnv(config->use_environment, "KAVREL_CPU_COUNT")) {
        int32_t v;
        if (std::strcmp(env, "default") == 0) v = -1;
        else if (!parseIntNarrow(env, &v) || v < 1) return error("config_init_cpu_count", kMessage);
        config->cpu_count = v;
    }
    const Kv_wchar *value = nullptr;
    if (xoption(config, "cpu_count", &value)) {
        int32_t v;
        if (value && wequalAscii(value, "default")) v = -1;
        else if (!value || !parseInt(value, &v) || v < 1) return error("config_init_cpu_count", kMessage);
        config->cpu_count = v;
    }
    return ok();
}

KvStatus initKvcachePrefix(KvConfig *config) noexcept {
    const Kv_wchar *value = nullptr;
    if (xoption(config, "kvcache_prefix", &value)) {
        // The option decides alone: without a value it keeps caches next to the sources.
        if (value && value[0]) {
            // The caller found the field null, so the copy can be stored directly with no older
            // text to release.
            Kv_wchar *copy = wdupRaw(value);
            if (!copy) return noMemory("config_init_kvcache_prefix");
            config->kvcache_prefix = copy;
        }
        return ok();
    }
    return setFromEnvWide(config, &config->kvcache_prefix, "KAVRELKVCACHEPREFIX");
}

// The 0-or-1 settings that both a variable and an option may set at any time.
KvStatus initBinary(KvConfig *config, int32_t *field, const char *origin, const char *env, const char *envMessage,
                    const char *option, const char *optionMessage) noexcept {
    // There is no test for an unset field: _KvConfig_Read has already given pathconfig_warnings a
    // 1, for one, and such a test would keep both sources from changing it. Without a source the
    // field keeps its value.
    if (const char *text = getEnv(config->use_environment, env)) {
        int32_t v;
        if (!parseIntNarrow(text, &v) || (v != 0 && v != 1)) return error(origin, envMessage);
        *field = v;
    }
    const Kv_wchar *value = nullptr;
    if (xoption(config, option, &value)) {
        int32_t v;
        if (!value || !parseInt(value, &v) || (v != 0 && v != 1)) return error(origin, optionMessage);
        *field = v;
    }
    return ok();
}

}  // namespace

extern "C" {

// Decides by the configuration of the current thread's interpreter, not by one still being read.
// Without a thread state or interpreter the process environment is read directly. The result
// belongs to the C library and must not be freed.
char *Kv_GETENV(const char *name) noexcept {
    if (KvThreadState *ts = _KvThreadState_GET())
        if (ts->interp && ts->interp->config.use_environment == 0) return nullptr;
    return std::getenv(name);
}

// Some variables push a setting one way only: KAVRELINSPECT never lowers inspect and
// KAVRELDONTWRITEBYTECODE can only clear write_bytecode, so neither undoes -i or -B.
KvStatus _KvConfig_ApplyEnvironment(KvConfig *config) noexcept {
    int env = config->use_environment;
    _Kv_EnvFlag(&config->parser_debug, "KAVRELDEBUG");
    _Kv_EnvFlag(&config->verbose, "KAVRELVERBOSE");
    _Kv_EnvFlag(&config->optimization_level, "KAVRELOPTIMIZE");
    if (config->inspect == 0 && getEnv(env, "KAVRELINSPECT")) config->inspect = 1;

    // These variables mean the opposite of their fields, so each is read into a scratch flag and
    // only a non-zero result clears the field. The flag goes back to 0 before each reuse, or one
    // variable would carry over into the next.
    int32_t flag = 0;
    _Kv_EnvFlag(&flag, "KAVRELDONTWRITEBYTECODE");
    if (flag) config->write_bytecode = 0;
    flag = 0;
    _Kv_EnvFlag(&flag, "KAVRELNOUSERSITE");
    if (flag) config->user_site_directory = 0;
    flag = 0;
    _Kv_EnvFlag(&flag, "KAVRELUNBUFFERED");
    if (flag) config->buffered_stdio = 0;
    _Kv_EnvFlag(&config->legacy_windows_stdio, "KAVRELLEGACYWINDOWSSTDIO");
    if (getEnv(env, "KAVRELDUMPREFS")) config->dump_refs = 1;
    if (getEnv(env, "KAVRELMALLOCSTATS")) config->malloc_stats = 1;
    flag = 0;
    _Kv_EnvFlag(&flag, "KAVREL_KVMALLOC_HUGEPAGES");
    // Presence decides whether the field is written at all, the flag decides the value; an absent
    // variable leaves a preset alone.
    if (getEnv(env, "KAVREL_KVMALLOC_HUGEPAGES")) config->kvmalloc_hugepages = flag != 0;

    KvStatus s = setFromEnvWide(config, &config->dump_refs_file, "KAVRELDUMPREFSFILE");
    if (failed(s)) return s;
    s = setFromEnvWide(config, &config->kavrelpath_env, "KAVRELPATH");
    if (failed(s)) return s;
    s = setFromEnvWide(config, &config->platlibdir, "KAVRELPLATLIBDIR");
    if (failed(s)) return s;
    // -R has already stored 0 here, and then KAVRELHASHSEED is not read.
    if (config->use_hash_seed < 0) {
        s = initHashSeed(config);
        if (failed(s)) return s;
    }
    if (getEnv(env, "KAVRELSAFEPATH")) config->safe_path = 1;
    if (const char *gil = getEnv(env, "KAVREL_GIL")) return readGil(gil);
    return ok();
}

// The tests on the fields protect values set by the embedding program or an earlier reading. Unset
// is negative for numbers, exactly -1 for lazy_imports and null for text. The debug ranges and the
// initBinary settings have no such test. The first failure returns and leaves the later fields as
// they were.
KvStatus _KvConfig_ReadValuedOptions(KvConfig *config) noexcept {
    const Kv_wchar *value = nullptr;
    KvStatus s = ok();
    if (config->faulthandler < 0) {
        if (getEnv(config->use_environment, "KAVRELFAULTHANDLER") || xoption(config, "faulthandler", &value))
            config->faulthandler = 1;
    }
    if (getEnv(config->use_environment, "KAVRELNODEBUGRANGES") || xoption(config, "no_debug_ranges", &value))
        config->code_debug_ranges = 0;
    if (config->import_time < 0 && failed(s = initImportTime(config))) return s;
    if (config->lazy_imports == -1 && failed(s = initLazyImports(config))) return s;
    if (config->tracemalloc < 0 && failed(s = initTracemalloc(config))) return s;
    if (config->perf_profiling < 0) initPerfProfiling(config);
    if (config->remote_debug < 0) initRemoteDebug(config);
    if (config->int_max_str_digits < 0 && failed(s = initIntMaxStrDigits(config))) return s;
    if (config->cpu_count < 0 && failed(s = initCpuCount(config))) return s;
    if (!config->kvcache_prefix && failed(s = initKvcachePrefix(config))) return s;
    s = initBinary(config, &config->thread_inherit_context, "config_init_thread_inherit_context",
                   "KAVREL_THREAD_INHERIT_CONTEXT", "KAVREL_THREAD_INHERIT_CONTEXT=N: N is missing or invalid",
                   "thread_inherit_context", "-X thread_inherit_context=n: n is missing or invalid");
    if (failed(s)) return s;
    s = initBinary(config, &config->context_aware_warnings, "config_init_context_aware_warnings",
                   "KAVREL_CONTEXT_AWARE_WARNINGS", "KAVREL_CONTEXT_AWARE_WARNINGS=N: N is missing or invalid",
                   "context_aware_warnings", "-X context_aware_warnings=n: n is missing or invalid");
    if (failed(s)) return s;
    return initBinary(config, &config->pathconfig_warnings, "config_init_pathconfig_warnings",
                      "KAVREL_PATHCONFIG_WARNINGS", "KAVREL_PATHCONFIG_WARNINGS=N: N is missing or invalid",
                      "pathconfig_warnings", "-X pathconfig_warnings=n: n is missing or invalid");
}

// The variable must say "on" or "off", while a bare or empty -X frozen_modules also means on.
KvStatus _KvConfig_InitFrozenModules(KvConfig *config) noexcept {
    if (const char *env = getEnv(config->use_environment, "KAVREL_FROZEN_MODULES")) {
        if (std::strcmp(env, "on") == 0) config->use_frozen_modules = 1;
        else if (std::strcmp(env, "off") == 0) config->use_frozen_modules = 0;
        else return KvStatus_Error("bad value for KAVREL_FROZEN_MODULES (expected \"on\" or \"off\")");
    }
    const Kv_wchar *value = nullptr;
    if (xoption(config, "frozen_modules", &value)) {
        if (!value || !value[0] || wequalAscii(value, "on")) config->use_frozen_modules = 1;
        else if (wequalAscii(value, "off")) config->use_frozen_modules = 0;
        else return KvStatus_Error("bad value for option -X frozen_modules (expected \"on\" or \"off\")");
    }
    return ok();
}

// The two halves are filled separately, so a caller may fix the encoding and still get the default
// error handler. An unset, negative legacy flag counts as off and selects utf-8 with
// surrogatepass.
KvStatus _KvConfig_DefaultFsEncoding(KvConfig *config, const KvPreConfig *preconfig) noexcept {
    bool legacy = preconfig->legacy_windows_fs_encoding > 0;
    KvStatus s = ok();
    if (!config->filesystem_encoding) {
        Kv_wchar *enc = widenRaw(legacy ? "mbcs" : "utf-8");
        if (!enc) return noMemory("KvConfig_SetString");
        s = setString(config, &config->filesystem_encoding, enc);
        KvMem_RawFree(enc);
        if (failed(s)) return s;
    }
    if (!config->filesystem_errors) {
        Kv_wchar *errors = widenRaw(legacy ? "replace" : "surrogatepass");
        if (!errors) return noMemory("KvConfig_SetString");
        s = setString(config, &config->filesystem_errors, errors);
        KvMem_RawFree(errors);
    }
    return s;
}

// Fills each half only while it is null, from KAVRELIOENCODING first and from defaults after.
// "latin-1:replace" gives both halves, "latin-1" and "latin-1:" imply strict errors, and
// ":replace" sets the errors alone.
KvStatus _KvConfig_InitStdioEncoding(KvConfig *config, const KvPreConfig *preconfig) noexcept {
    constexpr const char *kOrigin = "config_init_stdio_encoding";
    if (config->stdio_encoding && config->stdio_errors) return ok();
    if (const char *env = getEnv(config->use_environment, "KAVRELIOENCODING")) {
        char *copy = _KvMem_RawCopyString(env);
        if (!copy) return noMemory(kOrigin);
        // The copy is cut in two at the colon and errors then points into it, so it may be freed
        // only after both texts have been stored.
        char *errors = std::strchr(copy, ':');
        if (errors) {
            *errors++ = 0;
            if (!*errors) errors = nullptr;
        }
        KvStatus s = ok();
        if (copy[0]) {
            if (!config->stdio_encoding) s = KvConfig_SetBytesString(config, &config->stdio_encoding, copy);
            // Without this step a named encoding with no handler would end up with the
            // surrogateescape default further down.
            if (!failed(s) && !errors) errors = const_cast<char *>("strict");
        }
        if (!failed(s) && errors && !config->stdio_errors)
            s = KvConfig_SetBytesString(config, &config->stdio_errors, errors);
        KvMem_RawFree(copy);
        if (failed(s)) {
            if (s.message && std::strcmp(s.message, "cannot decode string") == 0)
                s.message = "cannot decode KAVRELIOENCODING environment variable";
            return s;
        }
    }
    // With legacy_windows_stdio on, a missing encoding stays null and only the error handler is
    // completed.
    if (!config->stdio_encoding && config->legacy_windows_stdio == 0) {
        Kv_wchar *enc = nullptr;
        if (preconfig->utf8_mode == 1) {
            enc = widenRaw("utf-8");
        } else {
            enc = _Kv_LocaleEncodingWide();
        }
        if (!enc) return noMemory("config_get_locale_encoding");
        KvStatus s = setString(config, &config->stdio_encoding, enc);
        KvMem_RawFree(enc);
        if (failed(s)) return s;
    }
    if (!config->stdio_errors) {
        Kv_wchar *errors = widenRaw("surrogateescape");
        if (!errors) return noMemory(kOrigin);
        KvStatus s = setString(config, &config->stdio_errors, errors);
        KvMem_RawFree(errors);
        if (failed(s)) return s;
    }
    return ok();
}

// Order counts here: variables before options, both before the import settings, and defaults last,
// since a default given earlier would make a field look set and hide its sources.
KvStatus _KvConfig_ResolveOptions(KvConfig *config) noexcept {
    KvStatus s = ok();
    if (config->use_environment == 1 && failed(s = _KvConfig_ApplyEnvironment(config))) return s;
    const Kv_wchar *value = nullptr;
    if (xoption(config, "showrefcount", &value)) config->show_ref_count = 1;
    if (xoption(config, "gil", &value) && failed(s = readGilOption(value))) return s;
    if (failed(s = _KvConfig_ReadValuedOptions(config))) return s;
    if (config->_install_importlib == 1 && failed(s = _KvConfig_InitImportSettings(config, 0))) return s;

    if (config->faulthandler < 0) config->faulthandler = config->dev_mode == 1 ? 1 : 0;
    if (config->tracemalloc < 0) config->tracemalloc = 0;
    if (config->lazy_imports < -1) config->lazy_imports = -1;
    if (config->perf_profiling < 0) config->perf_profiling = 0;
    if (config->remote_debug < -1) config->remote_debug = -1;
    // Still negative when the environment is switched off, because _KvConfig_ApplyEnvironment did
    // not run.
    if (config->use_hash_seed < 0) {
        config->use_hash_seed = 0;
        config->hash_seed = 0;
    }
    const KvPreConfig &pre = _KvRuntime.preconfig;
    if ((!config->filesystem_encoding || !config->filesystem_errors) &&
        failed(s = _KvConfig_DefaultFsEncoding(config, &pre)))
        return s;
    if (failed(s = _KvConfig_InitStdioEncoding(config, &pre))) return s;
    // Keeps argv from being empty after a reading: no arguments become one empty text, the same
    // shape updateArgv produces.
    if (config->argv.count == 0) {
        static const Kv_wchar kEmpty[1] = {0};
        if (failed(s = KvWideStringList_Append(&config->argv, kEmpty))) return s;
    }
    if (!config->check_hash_kvcs_mode) {
        Kv_wchar *mode = widenRaw("default");
        if (!mode) return noMemory("KvConfig_SetString");
        s = setString(config, &config->check_hash_kvcs_mode, mode);
        KvMem_RawFree(mode);
        if (failed(s)) return s;
    }
    if (config->configure_c_stdio < 0) config->configure_c_stdio = 1;
    // Marks argv as consumed once everything else has succeeded. By now it is the program's own
    // list, such as "x.kv" and "-v", and parsing it again would take that -v as an option.
    if (config->parse_argv == 1) config->parse_argv = 2;
    return ok();
}

}  // extern "C"
