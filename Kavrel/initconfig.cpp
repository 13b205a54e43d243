// Kavrel/initconfig.cpp: the configuration record: its field table, initialisers, setters,
// copy and conversion to and from a dict.
// Invariant: every text and list field is null/empty or owned by the record (raw domain);
// the field table is the one place that knows the fields, so copy, clear and the dict
// conversions cannot miss one.

#include "initconfig_impl.h"

#include "Kavrel.h"
#include "internal/ref.h"
#include "internal/state.h"

namespace kv::config {
namespace {

// Converter for the two rows whose flag has the opposite sense of the field, use_environment and
// write_bytecode: a true value gives 0, a false one 1. Null means the truth test raised.
KvObject *negate(KvObject *value) noexcept {
    int truth = KvObject_IsTrue(value);
    if (truth < 0) return nullptr;
    return KvLong_FromLong(!truth);
}

// Pre-initialisation settles the locale and UTF-8 mode that decode and store strings;
// start-up provides it.
KvStatus preInitialize(const KvConfig *config, const KvMainArgs *args) noexcept {
    return _KvConfig_PreInitialize(config, args);
}

// Reads or writes a field through its table offset. Nothing checks T, so it must fit the row's
// type: int32_t for INT, UINT and BOOL, Kv_ulong for ULONG, Kv_wchar * for both text types,
// KvWideStringList for lists.
template <class T>
T &member(KvConfig *config, const KvConfigMember *row) noexcept {
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(config) + row->offset);
}
template <class T>
const T &member(const KvConfig *config, const KvConfigMember *row) noexcept {
    return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(config) + row->offset);
}

// Both types are stored alike; they differ in _KvConfig_FromDict, where WSTR refuses null and
// WSTR_OPT accepts it.
bool isText(const KvConfigMember *row) noexcept {
    return row->type == KV_CONFIG_MEMBER_WSTR || row->type == KV_CONFIG_MEMBER_WSTR_OPT;
}

// Copies `src` with the raw allocator, without pre-initialising.
KvStatus storeString(Kv_wchar **field, const Kv_wchar *src) noexcept {
    // The copy is made before the old text is freed, so src may be the field's present value, and
    // a failed allocation leaves the field as it was. A null src empties the field.
    Kv_wchar *copy = nullptr;
    if (src) {
        copy = wdupRaw(src);
        if (!copy) return noMemory("KvConfig_SetString");
    }
    KvMem_RawFree(*field);
    *field = copy;
    return ok();
}

// A null text becomes None, which _KvConfig_FromDict turns back into null.
KvObject *wideToStr(const Kv_wchar *w) noexcept {
    if (!w) return Kv_NewRef(Kv_None);
    return KvUnicode_FromWideChar(w, -1);
}

// Raises the conversion error of a dict value in its final form.
int reportConversion(const char *name) noexcept {
    // An OverflowError is reported as a ValueError naming the key; exceptions other than these two
    // types stay as they were raised.
    if (KvErr_ExceptionMatches(KvExc_TypeError)) {
        KvErr_Format(KvExc_TypeError, "invalid config type: %s", name);
    } else if (KvErr_ExceptionMatches(KvExc_OverflowError)) {
        KvErr_Format(KvExc_ValueError, "invalid config value: %s", name);
    }
    return -1;
}

// A str object stored into a text field; -1 with MemoryError when that fails.
int setFromStr(KvConfig *config, Kv_wchar **field, KvObject *str) noexcept {
    // Two allocators are involved: the temporary buffer goes back through KvMem_Free, while
    // setString stores its own raw copy in the field.
    Kv_wchar *w = KvUnicode_AsWideCharString(str, nullptr);
    if (!w) return -1;
    KvStatus s = setString(config, field, w);
    KvMem_Free(w);
    // Whatever status setString fails with, pre-initialisation included, surfaces as MemoryError.
    if (failed(s)) {
        KvErr_NoMemory();
        return -1;
    }
    return 0;
}

// Appends str(item) to a list; -1 with the error set.
int appendStr(KvWideStringList *list, KvObject *str) noexcept {
    Kv_wchar *w = KvUnicode_AsWideCharString(str, nullptr);
    if (!w) return -1;
    KvStatus s = KvWideStringList_Append(list, w);
    KvMem_Free(w);
    if (failed(s)) {
        KvErr_NoMemory();
        return -1;
    }
    return 0;
}

// Builds a separate list and replaces *out only at the end, so a bad item leaves the old list
// intact. Returns -1 with an exception set.
int listFromObject(KvWideStringList *out, const KvConfigMember *row, KvObject *value) noexcept {
    const char *name = row->name;
    KvWideStringList list{0, nullptr};
    // xoptions is the one list that travels as a dict, the form _KvConfig_XOptionsAsDict produces.
    if (std::strcmp(name, "xoptions") == 0) {
        if (!KvDict_CheckExact(value)) {
            KvErr_Format(KvExc_TypeError, "invalid config type: %s", name);
            return -1;
        }
        Kv_ssize_t pos = 0;
        KvObject *k, *v;
        while (KvDict_Next(value, &pos, &k, &v)) {
            // Only the True object itself yields a bare key. {"dev": True, "level": 3} gives "dev"
            // and "level=3", while a value of 1 gives "key=1".
            Ref item{v == Kv_True ? KvObject_Str(k) : KvUnicode_FromFormat("%S=%S", k, v)};
            if (!item || appendStr(&list, item.get()) < 0) {
                _KvWideStringList_Release(&list);
                return -1;
            }
        }
    } else {
        // Exact types only: a subclass of list or tuple is refused.
        if (!KvList_CheckExact(value) && !KvTuple_CheckExact(value)) {
            KvErr_Format(KvExc_TypeError, "invalid config type: %s", name);
            return -1;
        }
        Kv_ssize_t n = KvList_CheckExact(value) ? KvList_GET_SIZE(value) : KvTuple_GET_SIZE(value);
        for (Kv_ssize_t i = 0; i < n; ++i) {
            KvObject *item = KvList_CheckExact(value) ? KvList_GET_ITEM(value, i) : KvTuple_GET_ITEM(value, i);
            // None is a bad value and another non-string a bad type, hence the two exception
            // classes. Only a successful append reaches continue; the other branches fall through
            // to the release below.
            if (item == Kv_None) {
                KvErr_Format(KvExc_ValueError, "invalid config value: %s", name);
            } else if (!KvUnicode_Check(item)) {
                KvErr_Format(KvExc_TypeError, "invalid config type: %s", name);
            } else if (appendStr(&list, item) == 0) {
                continue;
            }
            _KvWideStringList_Release(&list);
            return -1;
        }
    }
    // The old entries are freed, then the struct is copied, which hands the new entries to *out;
    // list must not be released after this.
    _KvWideStringList_Release(out);
    *out = list;
    return 0;
}

}  // namespace

// Pre-initialises before storing, as the public setters do; storeString alone skips that step.
KvStatus setString(KvConfig *config, Kv_wchar **field, const Kv_wchar *src) noexcept {
    KvStatus s = preInitialize(config, nullptr);
    if (failed(s)) return s;
    return storeString(field, src);
}

int xoption(const KvConfig *config, const char *name, const Kv_wchar **value) noexcept {
    return _Kv_FindXOption(&config->xoptions, name, value);
}

}  // namespace kv::config

using namespace kv::config;
using kv::Ref;

// The field name is spelled once and yields both the dict key and the offset, so the two cannot
// drift apart. The type is given by hand and must match the declaration in KvConfig.
#define KV_ROW(field, type, vis, sys, flag, conv)                                                   \
    {#field, offsetof(KvConfig, field), KV_CONFIG_MEMBER_##type, KV_CONFIG_MEMBER_##vis, sys, flag, \
     conv}
// Public rows may name a sys attribute that holds the live value; a flag index of -1 means the row
// has no flag.
#define KV_ROW_PUBLIC(field, type, sys) KV_ROW(field, type, PUBLIC, sys, -1, nullptr)
// Flag rows carry an index and, where the flag has the opposite sense, a converter. They name no
// sys attribute, so _KvConfig_OptionValue falls back on the record for them, apart from
// write_bytecode.
#define KV_ROW_FLAG(field, type, index, conv) KV_ROW(field, type, PUBLIC, nullptr, index, conv)
// Read-only and init-only rows differ from public ones in visibility alone; copy, clear and both
// dict conversions treat them like the rest.
#define KV_ROW_RO(field, type) KV_ROW(field, type, READ_ONLY, nullptr, -1, nullptr)
#define KV_ROW_INIT(field, type) KV_ROW(field, type, INIT_ONLY, nullptr, -1, nullptr)

extern "C" {

// The rows are walked in this order until the null name, which must stay last. A new field needs a
// row here, or it will be missing from copies and dicts and its memory will not be released by
// KvConfig_Clear.
const KvConfigMember _KvConfig_Members[] = {
    KV_ROW_PUBLIC(argv, WSTR_LIST, "argv"),
    KV_ROW_PUBLIC(base_exec_prefix, WSTR_OPT, "base_exec_prefix"),
    KV_ROW_PUBLIC(base_executable, WSTR_OPT, "_base_executable"),
    KV_ROW_PUBLIC(base_prefix, WSTR_OPT, "base_prefix"),
    KV_ROW_FLAG(bytes_warning, UINT, 9, nullptr),
    KV_ROW_PUBLIC(cpu_count, INT, nullptr),
    KV_ROW_PUBLIC(lazy_imports, INT, nullptr),
    KV_ROW_PUBLIC(exec_prefix, WSTR_OPT, "exec_prefix"),
    KV_ROW_PUBLIC(executable, WSTR_OPT, "executable"),
    KV_ROW_FLAG(inspect, BOOL, 1, nullptr),
    KV_ROW_PUBLIC(int_max_str_digits, UINT, nullptr),
    KV_ROW_FLAG(interactive, BOOL, 2, nullptr),
    KV_ROW_PUBLIC(module_search_paths, WSTR_LIST, "path"),
    KV_ROW_FLAG(optimization_level, UINT, 3, nullptr),
    KV_ROW_FLAG(parser_debug, BOOL, 0, nullptr),
    KV_ROW_PUBLIC(platlibdir, WSTR, "platlibdir"),
    KV_ROW_PUBLIC(prefix, WSTR_OPT, "prefix"),
    KV_ROW_PUBLIC(kvcache_prefix, WSTR_OPT, "kvcache_prefix"),
    KV_ROW_FLAG(quiet, BOOL, 10, nullptr),
    KV_ROW_PUBLIC(stdlib_dir, WSTR_OPT, "_stdlib_dir"),
    KV_ROW_FLAG(use_environment, BOOL, 7, negate),
    KV_ROW_FLAG(verbose, UINT, 8, nullptr),
    KV_ROW_PUBLIC(warnoptions, WSTR_LIST, "warnoptions"),
    KV_ROW_FLAG(write_bytecode, BOOL, 4, negate),
    KV_ROW_PUBLIC(xoptions, WSTR_LIST, "_xoptions"),

    KV_ROW_RO(buffered_stdio, BOOL),
    KV_ROW_RO(check_hash_kvcs_mode, WSTR),
    KV_ROW_RO(code_debug_ranges, BOOL),
    KV_ROW_RO(configure_c_stdio, BOOL),
    KV_ROW_RO(dev_mode, BOOL),
    KV_ROW_RO(dump_refs, BOOL),
    KV_ROW_RO(dump_refs_file, WSTR_OPT),
    KV_ROW_RO(faulthandler, BOOL),
    KV_ROW_RO(filesystem_encoding, WSTR),
    KV_ROW_RO(filesystem_errors, WSTR),
    KV_ROW_RO(hash_seed, ULONG),
    KV_ROW_RO(home, WSTR_OPT),
    KV_ROW_RO(thread_inherit_context, INT),
    KV_ROW_RO(context_aware_warnings, INT),
    KV_ROW_RO(import_time, UINT),
    KV_ROW_RO(install_signal_handlers, BOOL),
    KV_ROW_RO(isolated, BOOL),
    KV_ROW_RO(legacy_windows_stdio, BOOL),
    KV_ROW_RO(malloc_stats, BOOL),
    KV_ROW_RO(kvmalloc_hugepages, BOOL),
    KV_ROW(orig_argv, WSTR_LIST, READ_ONLY, "orig_argv", -1, nullptr),
    KV_ROW_RO(parse_argv, BOOL),
    KV_ROW_RO(pathconfig_warnings, BOOL),
    KV_ROW_RO(perf_profiling, UINT),
    KV_ROW_RO(remote_debug, BOOL),
    KV_ROW_RO(program_name, WSTR),
    KV_ROW_RO(run_command, WSTR_OPT),
    KV_ROW_RO(run_filename, WSTR_OPT),
    KV_ROW_RO(run_module, WSTR_OPT),
    KV_ROW_RO(safe_path, BOOL),
    KV_ROW_RO(show_ref_count, BOOL),
    KV_ROW_RO(site_import, BOOL),
    KV_ROW_RO(skip_source_first_line, BOOL),
    KV_ROW_RO(stdio_encoding, WSTR_OPT),
    KV_ROW_RO(stdio_errors, WSTR),
    KV_ROW_RO(tracemalloc, UINT),
    KV_ROW_RO(use_frozen_modules, BOOL),
    KV_ROW_RO(use_hash_seed, BOOL),
    KV_ROW_RO(user_site_directory, BOOL),
    KV_ROW_RO(warn_default_encoding, BOOL),

    KV_ROW_INIT(_config_init, UINT),
    KV_ROW_INIT(_init_main, BOOL),
    KV_ROW_INIT(_install_importlib, BOOL),
    KV_ROW_INIT(_is_kavrel_build, BOOL),
    KV_ROW_INIT(module_search_paths_set, BOOL),
    KV_ROW_INIT(kavrelpath_env, WSTR_OPT),
    KV_ROW_INIT(sys_path_0, WSTR_OPT),
    KV_ROW_INIT(_deferred_cmdline_option, INT),
    {nullptr, 0, 0, 0, nullptr, -1, nullptr},
};

// Linear search by exact name. The result points into the given table, which must end in a row
// with a null name; an unknown name gives null without an exception.
const KvConfigMember *_KvConfig_FindMember(const KvConfigMember *table, const char *name) noexcept {
    for (const KvConfigMember *row = table; row->name; ++row)
        if (std::strcmp(row->name, name) == 0) return row;
    return nullptr;
}

// Overwrites the whole record without freeing anything, so use it on a fresh or cleared record;
// text it still owned would leak. Fields not named below become zero or null.
void _KvConfig_InitCompatConfig(KvConfig *c) noexcept {
    std::memset(c, 0, sizeof(*c));
    // The three public initialisers write 1, 2 and 3 here, and _KvConfig_FromDict refuses values
    // outside that range.
    c->_config_init = 1;
    // The value -1 lies outside the normal range of the UINT and BOOL fields. A UINT still at -1
    // leaves _KvConfig_AsDict as -1 and is refused by _KvConfig_FromDict; a BOOL at -1 comes out
    // as True.
    c->isolated = -1;
    c->use_environment = -1;
    c->dev_mode = -1;
    c->install_signal_handlers = 1;
    c->use_hash_seed = -1;
    c->faulthandler = -1;
    c->tracemalloc = -1;
    c->perf_profiling = -1;
    c->remote_debug = -1;
    c->import_time = -1;
    c->code_debug_ranges = 1;
    c->site_import = -1;
    c->bytes_warning = -1;
    c->inspect = -1;
    c->interactive = -1;
    c->optimization_level = -1;
    c->parser_debug = -1;
    c->write_bytecode = -1;
    c->verbose = -1;
    c->quiet = -1;
    c->user_site_directory = -1;
    c->buffered_stdio = -1;
    c->legacy_windows_stdio = -1;
    c->use_frozen_modules = 1;
    c->int_max_str_digits = -1;
    c->cpu_count = -1;
    c->lazy_imports = -1;
    c->pathconfig_warnings = -1;
    c->_install_importlib = 1;
    c->_init_main = 1;
}

// Shared start of the Kavrel and isolated setups. It replaces many of the -1 values with definite
// ones but leaves some, such as dev_mode, use_hash_seed, tracemalloc and cpu_count. It also leaves
// _config_init at 1, which its callers then change.
void _KvConfig_InitBaseDefaults(KvConfig *c) noexcept {
    _KvConfig_InitCompatConfig(c);
    c->isolated = 0;
    c->use_environment = 1;
    c->site_import = 1;
    c->bytes_warning = 0;
    c->inspect = 0;
    c->interactive = 0;
    c->optimization_level = 0;
    c->parser_debug = 0;
    c->write_bytecode = 1;
    c->verbose = 0;
    c->quiet = 0;
    c->user_site_directory = 1;
    c->buffered_stdio = 1;
    c->pathconfig_warnings = 1;
    c->legacy_windows_stdio = 0;
    c->thread_inherit_context = 0;
    c->context_aware_warnings = 0;
}

void KvConfig_InitKavrelConfig(KvConfig *c) noexcept {
    _KvConfig_InitBaseDefaults(c);
    c->_config_init = 2;
    // Both fields are zero in the other two setups, from the memset.
    c->configure_c_stdio = 1;
    c->parse_argv = 1;
}

// Switches off the environment, the user site directory and the signal handlers. The assignments
// must follow the base defaults, which turn the first two on. Some fields, such as faulthandler
// and cpu_count, still hold -1 afterwards.
void KvConfig_InitIsolatedConfig(KvConfig *c) noexcept {
    _KvConfig_InitBaseDefaults(c);
    c->_config_init = 3;
    c->isolated = 1;
    c->use_environment = 0;
    c->user_site_directory = 0;
    c->dev_mode = 0;
    c->install_signal_handlers = 0;
    c->use_hash_seed = 0;
    c->tracemalloc = 0;
    c->perf_profiling = 0;
    c->pathconfig_warnings = 0;
    c->int_max_str_digits = 4300;
    c->safe_path = 1;
}

// Releases the text and list fields only. Numbers keep their values, so a cleared record is not
// the same as an initialised one.
void KvConfig_Clear(KvConfig *c) noexcept {
    for (const KvConfigMember *row = _KvConfig_Members; row->name; ++row) {
        if (isText(row)) freeText(member<Kv_wchar *>(c, row));
        else if (row->type == KV_CONFIG_MEMBER_WSTR_LIST) _KvWideStringList_Release(&member<KvWideStringList>(c, row));
    }
    // Reset with the lists, because otherwise the record would still claim that the emptied
    // module_search_paths had been set.
    c->module_search_paths_set = 0;
}

KvStatus KvConfig_SetString(KvConfig *config, Kv_wchar **field, const Kv_wchar *str) noexcept {
    return setString(config, field, str);
}

}  // extern "C"

namespace {

// Stores the decoded text directly, without the extra copy setString makes, so decodeLocale's
// buffer has to suit KvMem_RawFree. On failure the field keeps its old text; a null str empties
// it.
KvStatus configSetBytesString(KvConfig *config, Kv_wchar **field, const char *str, const char *decodeErrMsg) noexcept {
    // Has to come before decodeLocale, because pre-initialisation settles the locale that the
    // decoding uses.
    KvStatus s = kv::config::preInitialize(config, nullptr);
    if (failed(s)) return s;
    Kv_wchar *w = nullptr;
    if (str) {
        int decodeError = 0;
        w = decodeLocale(str, &decodeError);
        // A null result has two causes, and the flag tells undecodable bytes from a failed
        // allocation.
        if (!w) return decodeError ? error("config_set_bytes_string", decodeErrMsg) : noMemory("config_set_bytes_string");
    }
    KvMem_RawFree(*field);
    *field = w;
    return ok();
}

}  // namespace

extern "C" {

KvStatus KvConfig_SetBytesString(KvConfig *config, Kv_wchar **field, const char *str) noexcept {
    return configSetBytesString(config, field, str, "cannot decode string");
}

KvStatus KvConfig_SetWideStringList(KvConfig *config, KvWideStringList *list, Kv_ssize_t length,
                                    Kv_wchar **items) noexcept {
    KvStatus s = kv::config::preInitialize(config, nullptr);
    if (failed(s)) return s;
    // A negative length, or a positive one without items, is refused with the no-memory status. A
    // length of zero with null items is allowed and gives an empty list.
    if (length < 0 || (length > 0 && !items)) return noMemory("KvConfig_SetWideStringList");
    // Only a view of the caller's array for the call below; nothing here frees those items.
    KvWideStringList src{length, items};
    if (_KvWideStringList_Duplicate(list, &src) < 0) return noMemory("KvConfig_SetWideStringList");
    return ok();
}

KvStatus KvConfig_SetArgv(KvConfig *config, Kv_ssize_t argc, Kv_wchar *const *argv) noexcept {
    // The second value marks the kind of arguments: 0 for wide strings here, 1 for bytes in
    // KvConfig_SetBytesArgv. The unused pointer is null.
    KvMainArgs args{argc, 0, nullptr, const_cast<Kv_wchar **>(argv)};
    // Unlike the other setters, the argv ones hand the arguments to pre-initialisation, so it can
    // take the command line into account.
    KvStatus s = kv::config::preInitialize(config, &args);
    if (failed(s)) return s;
    return _KvArgv_AsWstrList(&args, &config->argv);
}

KvStatus KvConfig_SetBytesArgv(KvConfig *config, Kv_ssize_t argc, char *const *argv) noexcept {
    KvMainArgs args{argc, 1, const_cast<char **>(argv), nullptr};
    KvStatus s = kv::config::preInitialize(config, &args);
    if (failed(s)) return s;
    return _KvArgv_AsWstrList(&args, &config->argv);
}

// Replaces the contents of dst field by field. On failure dst holds the rows copied so far and the
// rest cleared or unchanged; it can still be passed to KvConfig_Clear.
KvStatus _KvConfig_Copy(KvConfig *dst, const KvConfig *src) noexcept {
    // Copying onto itself must stop here, since the clear below would free the very strings about
    // to be copied.
    if (dst == src) return ok();
    KvConfig_Clear(dst);
    for (const KvConfigMember *row = _KvConfig_Members; row->name; ++row) {
        // Depends on the numeric order of the type constants: those up to BOOL are copied as one
        // int32_t, and a constant added below it would be too. What is neither that nor text is
        // taken as a list.
        if (row->type <= KV_CONFIG_MEMBER_BOOL) {
            member<int32_t>(dst, row) = member<int32_t>(src, row);
        } else if (isText(row)) {
            KvStatus s = setString(dst, &member<Kv_wchar *>(dst, row), member<Kv_wchar *>(src, row));
            if (failed(s)) return s;
        } else if (_KvWideStringList_Duplicate(&member<KvWideStringList>(dst, row),
                                               &member<KvWideStringList>(src, row)) < 0) {
            return noMemory("_KvConfig_Copy");
        }
    }
    return ok();
}

// Splits each entry at its first equals sign. "level=3" has n = 7 and eq = 5, so the key takes 5
// units and the value the remaining 1. "a=b=c" gives "a" with "b=c", "x=" gives an empty string,
// and "dev" gives True. A repeated key keeps its last value.
KvObject *_KvConfig_XOptionsAsDict(const KvConfig *config) noexcept {
    Ref dict{KvDict_New()};
    if (!dict) return nullptr;
    for (Kv_ssize_t i = 0; i < config->xoptions.count; ++i) {
        const Kv_wchar *opt = config->xoptions.entries[i];
        size_t n = wlen(opt), eq = 0;
        while (eq < n && opt[eq] != '=') ++eq;
        Ref key{KvUnicode_FromWideChar(opt, static_cast<Kv_ssize_t>(eq))};
        if (!key) return nullptr;
        Ref value{eq < n ? KvUnicode_FromWideChar(opt + eq + 1, static_cast<Kv_ssize_t>(n - eq - 1))
                         : Kv_NewRef(Kv_True)};
        if (!value || KvDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Returns a new reference to one option, or null with an exception set. With use_sys the live
// value is preferred, and a missing one falls back to the record; without it the record alone is
// read.
KvObject *_KvConfig_OptionValue(const KvConfig *config, const KvConfigMember *row, int use_sys) noexcept {
    if (use_sys) {
        if (row->sys_attr) {
            // The sys attribute is the live value: programs may have replaced it.
            if (KvObject *live = KvSys_GetObject(row->sys_attr)) return Kv_NewRef(live);
        } else if (std::strcmp(row->name, "write_bytecode") == 0) {
            // sys holds this option with the opposite sense, so the answer is negated:
            // dont_write_bytecode set to True gives False.
            if (KvObject *dont = KvSys_GetObject("dont_write_bytecode")) {
                int truth = KvObject_IsTrue(dont);
                if (truth < 0) return nullptr;
                return KvBool_FromLong(!truth);
            }
        } else if (std::strcmp(row->name, "int_max_str_digits") == 0) {
            // The current limit lives in the interpreter, which may differ from the record;
            // without a thread state the record is used.
            if (KvThreadState *ts = _KvThreadState_GET())
                return KvLong_FromLong(ts->interp->int_max_str_digits);
        }
    }
    switch (row->type) {
    case KV_CONFIG_MEMBER_INT:
    case KV_CONFIG_MEMBER_UINT: return KvLong_FromLong(member<int32_t>(config, row));
    case KV_CONFIG_MEMBER_ULONG: return KvLong_FromUnsignedLong(member<Kv_ulong>(config, row));
    // Any nonzero number counts as True.
    case KV_CONFIG_MEMBER_BOOL: return KvBool_FromLong(member<int32_t>(config, row) != 0);
    case KV_CONFIG_MEMBER_WSTR:
    case KV_CONFIG_MEMBER_WSTR_OPT: return wideToStr(member<Kv_wchar *>(config, row));
    default: break;
    }
    // Among the list rows only xoptions becomes a dict; the others become tuples of str.
    if (std::strcmp(row->name, "xoptions") == 0) return _KvConfig_XOptionsAsDict(config);
    const KvWideStringList &list = member<KvWideStringList>(config, row);
    Ref tuple{KvTuple_New(list.count)};
    if (!tuple) return nullptr;
    for (Kv_ssize_t i = 0; i < list.count; ++i) {
        KvObject *item = KvUnicode_FromWideChar(list.entries[i], -1);
        // The Ref drops the partly filled tuple on this return.
        if (!item) return nullptr;
        KvTuple_SET_ITEM(tuple.get(), i, item);
    }
    return tuple.release();
}

// Passes use_sys as 0 to get the recorded values, not those a program changed later. Each row is
// included whatever its visibility, because _KvConfig_FromDict demands each key.
KvObject *_KvConfig_AsDict(const KvConfig *config) noexcept {
    Ref dict{KvDict_New()};
    if (!dict) return nullptr;
    for (const KvConfigMember *row = _KvConfig_Members; row->name; ++row) {
        Ref value{_KvConfig_OptionValue(config, row, 0)};
        if (!value || KvDict_SetItemString(dict.get(), row->name, value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Expects a key for each table row; extra keys are ignored. Fields are written as the walk goes
// on, so a failure leaves the earlier rows already changed. Returns 0, or -1 with an exception
// set.
int _KvConfig_FromDict(KvConfig *config, KvObject *dict) noexcept {
    if (!KvDict_Check(dict)) {
        KvErr_SetString(KvExc_TypeError, "dict expected");
        return -1;
    }
    for (const KvConfigMember *row = _KvConfig_Members; row->name; ++row) {
        const char *name = row->name;
        KvObject *raw = nullptr;
        // Three outcomes: a negative result is a lookup error, a null raw is a missing key, and
        // otherwise raw is a reference that the Ref below releases.
        if (KvDict_GetItemStringRef(dict, name, &raw) < 0) return -1;
        if (!raw) {
            KvErr_Format(KvExc_ValueError, "missing config key: %s", name);
            return -1;
        }
        Ref value{raw};
        switch (row->type) {
        case KV_CONFIG_MEMBER_INT:
        case KV_CONFIG_MEMBER_UINT:
        case KV_CONFIG_MEMBER_BOOL: {
            Kv_long v = KvLong_AsLong(value.get());
            // -1 is also a valid number, so only a pending exception marks a failed conversion.
            // The ULONG case does the same with its largest value.
            if (v == -1 && KvErr_Occurred()) return reportConversion(name);
            // Only INT rows may be negative, for example cpu_count at -1. For BOOL, numbers above
            // 1 pass and are stored unchanged.
            if (row->type != KV_CONFIG_MEMBER_INT && v < 0) {
                KvErr_Format(KvExc_ValueError, "invalid config value: %s", name);
                return -1;
            }
            member<int32_t>(config, row) = v;
            break;
        }
        case KV_CONFIG_MEMBER_ULONG: {
            Kv_ulong v = KvLong_AsUnsignedLong(value.get());
            if (v == static_cast<Kv_ulong>(-1) && KvErr_Occurred()) return reportConversion(name);
            member<Kv_ulong>(config, row) = v;
            break;
        }
        case KV_CONFIG_MEMBER_WSTR:
        case KV_CONFIG_MEMBER_WSTR_OPT: {
            Kv_wchar **field = &member<Kv_wchar *>(config, row);
            if (value.get() == Kv_None) {
                KvStatus s = setString(config, field, nullptr);
                if (failed(s)) return (KvErr_NoMemory(), -1);
            } else if (KvUnicode_Check(value.get())) {
                if (setFromStr(config, field, value.get()) < 0) return -1;
            } else {
                KvErr_Format(KvExc_TypeError, "invalid config type: %s", name);
                return -1;
            }
            // Tested after the store so that one check serves both branches. None given for a WSTR
            // row such as program_name has by then already emptied the field.
            if (row->type == KV_CONFIG_MEMBER_WSTR && !*field) {
                KvErr_Format(KvExc_ValueError, "invalid config value: %s", name);
                return -1;
            }
            break;
        }
        default:
            if (listFromObject(&member<KvWideStringList>(config, row), row, value.get()) < 0) return -1;
            break;
        }
    }
    // Checked after the loop, when the field has its new value. The loop has already refused
    // negative numbers, so this catches 0 and anything above 3.
    if (config->_config_init < 1 || config->_config_init > 3) {
        KvErr_SetString(KvExc_ValueError, "invalid config value: _config_init");
        return -1;
    }
    return 0;
}

}  // extern "C"
