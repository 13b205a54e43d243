/* Include/tolvane/initconfig.h: start-up status records, wide-string lists, the
   pre-configuration, the configuration record, the initialisation-configuration interface
   and run-time access to the configuration by option name. */
#ifndef KV_TOLVANE_INITCONFIG_H
#define KV_TOLVANE_INITCONFIG_H

#ifdef Kv_LIMITED_INTERFACE
#  error "initconfig.h is not part of the limited interface"
#endif

#include "../object.h"

KV_BEGIN_DECLS

/* ---- Status records ------------------------------------------------------------------ */

/* Returned by value; the texts are constants of the library and are never freed. */
typedef struct KvStatus {
    int32_t kind;           /* 0 ok, 1 error, 2 exit request */
    const char *origin;     /* the step that reported the error, or null */
    const char *message;    /* kind 1 only */
    int32_t exit_value;     /* kind 2 only */
} KvStatus;

KV_EXPORT KvStatus KvStatus_Ok(void) KV_NOEXCEPT;
KV_EXPORT KvStatus KvStatus_Error(const char *message) KV_NOEXCEPT;
KV_EXPORT KvStatus KvStatus_NoMemory(void) KV_NOEXCEPT;
KV_EXPORT KvStatus KvStatus_Exit(int exit_code) KV_NOEXCEPT;
KV_EXPORT int KvStatus_IsError(KvStatus status) KV_NOEXCEPT;
KV_EXPORT int KvStatus_IsExit(KvStatus status) KV_NOEXCEPT;
/* 1 for an error or an exit request. */
KV_EXPORT int KvStatus_Exception(KvStatus status) KV_NOEXCEPT;
/* Raises the exception an error status stands for; always null. Needs the interpreter lock. */
KV_EXPORT KvObject *_KvErr_SetFromKvStatus(KvStatus status) KV_NOEXCEPT;

/* ---- Wide-string lists ---------------------------------------------------------------- */

/* Owns its array and items, all in the raw domain. Empty: count 0, entries null. */
typedef struct KvWideStringList {
    Kv_ssize_t count;
    Kv_wchar **entries;
} KvWideStringList;

/* Insert a copy of item before index (clamped to count); origin "KvWideStringList_Insert". */
KV_EXPORT KvStatus KvWideStringList_Insert(KvWideStringList *list, Kv_ssize_t index,
                                           const Kv_wchar *item) KV_NOEXCEPT;
KV_EXPORT KvStatus KvWideStringList_Append(KvWideStringList *list, const Kv_wchar *item) KV_NOEXCEPT;
KV_EXPORT void _KvWideStringList_Release(KvWideStringList *list) KV_NOEXCEPT;
/* Deep copy replacing dst; 0, or -1 (dst unchanged) when memory runs out. */
KV_EXPORT int _KvWideStringList_Duplicate(KvWideStringList *dst, const KvWideStringList *src) KV_NOEXCEPT;
/* Appends copies in order; on failure the items appended before it stay. */
KV_EXPORT KvStatus _KvWideStringList_AppendAll(KvWideStringList *dst, const KvWideStringList *src) KV_NOEXCEPT;
/* 1 when some item equals item code unit for code unit. */
KV_EXPORT int _KvWideStringList_Contains(const KvWideStringList *list, const Kv_wchar *item) KV_NOEXCEPT;
/* New list of str, or null with the error set. Needs the interpreter lock. */
KV_EXPORT KvObject *_KvWideStringList_BuildStrList(const KvWideStringList *list) KV_NOEXCEPT;

/* ---- Arguments of the console entries and of pre-initialisation ----------------------- */

typedef struct KvMainArgs {
    Kv_ssize_t argc;
    int32_t use_bytes_argv;     /* 1: bytes_argv holds the arguments, else wchar_argv */
    char **bytes_argv;
    Kv_wchar **wchar_argv;
} KvMainArgs;

/* ---- Pre-configuration ---------------------------------------------------------------- */

/* Allocator codes of KvPreConfig.allocator. */
#define KV_MEM_ALLOCATOR_NOT_SET 0
#define KV_MEM_ALLOCATOR_DEFAULT 1
#define KV_MEM_ALLOCATOR_DEBUG 2
#define KV_MEM_ALLOCATOR_MALLOC 3
#define KV_MEM_ALLOCATOR_MALLOC_DEBUG 4
#define KV_MEM_ALLOCATOR_KVMALLOC 5
#define KV_MEM_ALLOCATOR_KVMALLOC_DEBUG 6
#define KV_MEM_ALLOCATOR_MIMALLOC 7
#define KV_MEM_ALLOCATOR_MIMALLOC_DEBUG 8

/* Eleven 32-bit fields; -1 means not set yet. */
typedef struct KvPreConfig {
    int32_t _config_init;               /* 1 compatible, 2 normal, 3 isolated */
    int32_t parse_argv;
    int32_t isolated;
    int32_t use_environment;
    int32_t configure_locale;
    int32_t coerce_c_locale;
    int32_t coerce_c_locale_warn;
    int32_t legacy_windows_fs_encoding;
    int32_t utf8_mode;
    int32_t dev_mode;
    int32_t allocator;
} KvPreConfig;

KV_EXPORT void _KvPreConfig_InitCompatConfig(KvPreConfig *preconfig) KV_NOEXCEPT;
KV_EXPORT void KvPreConfig_InitKavrelConfig(KvPreConfig *preconfig) KV_NOEXCEPT;
KV_EXPORT void KvPreConfig_InitIsolatedConfig(KvPreConfig *preconfig) KV_NOEXCEPT;
/* Completes the pre-configuration from the arguments (or null) and the environment. */
KV_EXPORT KvStatus _KvPreConfig_Read(KvPreConfig *preconfig, const KvMainArgs *args) KV_NOEXCEPT;
/* Installs the allocator, the UTF-8 mode and the locale; stores it into the runtime record. */
KV_EXPORT KvStatus _KvPreConfig_Write(const KvPreConfig *preconfig) KV_NOEXCEPT;
/* Dict of the eleven fields; null with the error set. */
KV_EXPORT KvObject *_KvPreConfig_ToDict(const KvPreConfig *preconfig) KV_NOEXCEPT;
KV_EXPORT void _Kv_FreeFsEncodingGlobals(void) KV_NOEXCEPT;

/* Process-wide settings kept for embedding programs. */
KV_EXPORT_DATA(int) Kv_UTF8Mode;
KV_EXPORT_DATA(const char *) Kv_FileSystemDefaultEncoding;
KV_EXPORT_DATA(int) Kv_HasFileSystemDefaultEncoding;
KV_EXPORT_DATA(const char *) Kv_FileSystemDefaultEncodeErrors;
KV_EXPORT_DATA(int) _Kv_HasFileSystemDefaultEncodeErrors;

/* ---- Configuration record -------------------------------------------------------------- */

/* Integer fields are 32 bits; -1 means not set until the record is read. Texts are
   NUL-terminated UTF-16 strings in the raw domain; lists are KvWideStringList. */
typedef struct KvConfig {
    int32_t _config_init;
    int32_t isolated;
    int32_t use_environment;
    int32_t dev_mode;
    int32_t install_signal_handlers;
    int32_t use_hash_seed;
    Kv_ulong hash_seed;
    int32_t faulthandler;
    int32_t tracemalloc;
    int32_t perf_profiling;
    int32_t remote_debug;
    int32_t import_time;
    int32_t code_debug_ranges;
    int32_t show_ref_count;
    int32_t dump_refs;
    Kv_wchar *dump_refs_file;
    int32_t malloc_stats;
    int32_t kvmalloc_hugepages;
    Kv_wchar *filesystem_encoding;
    Kv_wchar *filesystem_errors;
    Kv_wchar *kvcache_prefix;
    int32_t parse_argv;                 /* 1 requested, 2 done */
    KvWideStringList orig_argv;
    KvWideStringList argv;
    KvWideStringList xoptions;
    KvWideStringList warnoptions;
    int32_t site_import;
    int32_t bytes_warning;
    int32_t warn_default_encoding;
    int32_t inspect;
    int32_t interactive;
    int32_t optimization_level;
    int32_t parser_debug;
    int32_t write_bytecode;
    int32_t verbose;
    int32_t quiet;
    int32_t user_site_directory;
    int32_t configure_c_stdio;
    int32_t buffered_stdio;
    Kv_wchar *stdio_encoding;
    Kv_wchar *stdio_errors;
    int32_t legacy_windows_stdio;
    Kv_wchar *check_hash_kvcs_mode;
    int32_t use_frozen_modules;
    int32_t safe_path;
    int32_t int_max_str_digits;
    int32_t thread_inherit_context;
    int32_t context_aware_warnings;
    int32_t cpu_count;
    int32_t lazy_imports;
    int32_t pathconfig_warnings;
    Kv_wchar *program_name;
    Kv_wchar *kavrelpath_env;
    Kv_wchar *home;
    Kv_wchar *platlibdir;
    int32_t module_search_paths_set;
    KvWideStringList module_search_paths;
    Kv_wchar *stdlib_dir;
    Kv_wchar *executable;
    Kv_wchar *base_executable;
    Kv_wchar *prefix;
    Kv_wchar *base_prefix;
    Kv_wchar *exec_prefix;
    Kv_wchar *base_exec_prefix;
    int32_t skip_source_first_line;
    Kv_wchar *run_command;              /* -c text with a newline appended */
    Kv_wchar *run_module;
    Kv_wchar *run_filename;             /* made absolute */
    Kv_wchar *sys_path_0;
    int32_t _install_importlib;
    int32_t _init_main;
    int32_t _is_kavrel_build;
    int32_t _deferred_cmdline_option;   /* a help/version/bad option waiting to be reported */
} KvConfig;

KV_EXPORT void _KvConfig_InitCompatConfig(KvConfig *config) KV_NOEXCEPT;
KV_EXPORT void _KvConfig_InitBaseDefaults(KvConfig *config) KV_NOEXCEPT;
KV_EXPORT void KvConfig_InitKavrelConfig(KvConfig *config) KV_NOEXCEPT;
KV_EXPORT void KvConfig_InitIsolatedConfig(KvConfig *config) KV_NOEXCEPT;
/* Frees every text and list; other fields keep their values. */
KV_EXPORT void KvConfig_Clear(KvConfig *config) KV_NOEXCEPT;
/* Setters pre-initialise the runtime from the configuration first; `field` is the address
   of one of the record's text fields (or lists). */
KV_EXPORT KvStatus KvConfig_SetString(KvConfig *config, Kv_wchar **field, const Kv_wchar *str) KV_NOEXCEPT;
KV_EXPORT KvStatus KvConfig_SetBytesString(KvConfig *config, Kv_wchar **field, const char *str) KV_NOEXCEPT;
KV_EXPORT KvStatus KvConfig_SetWideStringList(KvConfig *config, KvWideStringList *list, Kv_ssize_t length,
                                              Kv_wchar **items) KV_NOEXCEPT;
KV_EXPORT KvStatus KvConfig_SetArgv(KvConfig *config, Kv_ssize_t argc, Kv_wchar *const *argv) KV_NOEXCEPT;
KV_EXPORT KvStatus KvConfig_SetBytesArgv(KvConfig *config, Kv_ssize_t argc, char *const *argv) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvConfig_Copy(KvConfig *dst, const KvConfig *src) KV_NOEXCEPT;
/* New dict, one item per field in table order; null with the error set. */
KV_EXPORT KvObject *_KvConfig_AsDict(const KvConfig *config) KV_NOEXCEPT;
/* 0, or -1 with the error set; fills in place. */
KV_EXPORT int _KvConfig_FromDict(KvConfig *config, KvObject *dict) KV_NOEXCEPT;

/* ---- Reading the configuration ------------------------------------------------------------ */

/* Completes the configuration: command line, -X options, environment, defaults. */
KV_EXPORT KvStatus _KvConfig_Read(KvConfig *config) KV_NOEXCEPT;
KV_EXPORT KvStatus KvConfig_Read(KvConfig *config) KV_NOEXCEPT;
/* The arguments as a wide-string list (bytes decoded with the locale decoder). */
KV_EXPORT KvStatus _KvArgv_AsWstrList(const KvMainArgs *args, KvWideStringList *list) KV_NOEXCEPT;
/* The saved orig_argv of the last _KvConfig_Write; 0 and null before it. */
KV_EXPORT void Kv_GetArgcArgv(int *argc, Kv_wchar ***argv) KV_NOEXCEPT;
/* Frees the saved arguments (the console entry calls it at exit). */
KV_EXPORT void _Kv_ClearArgcArgv(void) KV_NOEXCEPT;

/* ---- Usage and help texts ------------------------------------------------------------------ */

/* Prints the text of a deferred help/version/bad option and resets it: -1 when none was
   deferred, 0 after help or version text, 2 after an error. */
KV_EXPORT int _KvConfig_ReportDeferredOption(KvConfig *config) KV_NOEXCEPT;
KV_EXPORT void _Kv_PrintEnvHelp(void) KV_NOEXCEPT;
KV_EXPORT void _Kv_PrintXOptionsHelp(void) KV_NOEXCEPT;

/* ---- Initialisation-configuration interface ----------------------------------------------- */

/* Opaque; UTF-8 texts and C integers, results 0 or -1 with the record's status set. */
typedef struct KvInitConfig KvInitConfig;

KV_EXPORT KvInitConfig *KvInitConfig_Create(void) KV_NOEXCEPT;
KV_EXPORT void KvInitConfig_Free(KvInitConfig *config) KV_NOEXCEPT;
/* 1 and the message when the status is an error, else 0 and null. */
KV_EXPORT int KvInitConfig_GetError(KvInitConfig *config, const char **err_msg) KV_NOEXCEPT;
/* 1 and the code when initialisation left an exit request, else 0. */
KV_EXPORT int KvInitConfig_GetExitCode(KvInitConfig *config, int *exitcode) KV_NOEXCEPT;
KV_EXPORT int KvInitConfig_HasOption(KvInitConfig *config, const char *name) KV_NOEXCEPT;
KV_EXPORT int KvInitConfig_GetInt(KvInitConfig *config, const char *name, int64_t *value) KV_NOEXCEPT;
/* *value is a C-library copy the caller frees, or null for an unset field. */
KV_EXPORT int KvInitConfig_GetStr(KvInitConfig *config, const char *name, char **value) KV_NOEXCEPT;
KV_EXPORT int KvInitConfig_GetStrList(KvInitConfig *config, const char *name, size_t *length,
                                      char ***items) KV_NOEXCEPT;
KV_EXPORT void KvInitConfig_FreeStrList(size_t length, char **items) KV_NOEXCEPT;
KV_EXPORT int KvInitConfig_SetInt(KvInitConfig *config, const char *name, int64_t value) KV_NOEXCEPT;
KV_EXPORT int KvInitConfig_SetStr(KvInitConfig *config, const char *name, const char *value) KV_NOEXCEPT;
KV_EXPORT int KvInitConfig_SetStrList(KvInitConfig *config, const char *name, size_t length,
                                      char *const *items) KV_NOEXCEPT;
/* The name pointer is kept (not copied) by the table of built-in modules. */
KV_EXPORT int KvInitConfig_AddModule(KvInitConfig *config, const char *name,
                                     KvObject *(*initfunc)(void)) KV_NOEXCEPT;
KV_EXPORT int Kv_InitializeFromInitConfig(KvInitConfig *config) KV_NOEXCEPT;

/* ---- Run-time configuration access (interpreter lock held) --------------------------------- */

/* New reference, or null with the error set. */
KV_EXPORT KvObject *KvConfig_Get(const char *name) KV_NOEXCEPT;
KV_EXPORT int KvConfig_GetInt(const char *name, int *value) KV_NOEXCEPT;
/* Frozenset of every option name visible at run time. */
KV_EXPORT KvObject *KvConfig_Names(void) KV_NOEXCEPT;
/* 0, or -1 with the error set. May run Kavrel code (audit hooks). */
KV_EXPORT int KvConfig_Set(const char *name, KvObject *value) KV_NOEXCEPT;
/* {"global_config", "pre_config", "config"}; null with the error set. */
KV_EXPORT KvObject *_Kv_GetConfigsAsDict(void) KV_NOEXCEPT;

/* ---- Environment -------------------------------------------------------------------------- */

/* The narrow value of a variable, or null when unset or when the current interpreter
   ignores the environment (-E/-I). Without a thread state the variable is always read. */
KV_EXPORT char *Kv_GETENV(const char *name) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_TOLVANE_INITCONFIG_H */
