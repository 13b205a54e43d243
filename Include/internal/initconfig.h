// Include/internal/initconfig.h: the configuration's field tables, the option scanner,
// the command-line pre-scan and the reading steps start-up calls one by one.
#pragma once

#include <stdio.h>

#include "tolvane/initconfig.h"

struct KvProcessRuntime;
struct KvInterpreterState;

KV_BEGIN_DECLS

/* ---- Field tables ---------------------------------------------------------------------- */

/* Type codes of a row. */
enum {
    KV_CONFIG_MEMBER_INT = 0,
    KV_CONFIG_MEMBER_UINT = 1,
    KV_CONFIG_MEMBER_ULONG = 2,
    KV_CONFIG_MEMBER_BOOL = 3,
    KV_CONFIG_MEMBER_WSTR = 10,
    KV_CONFIG_MEMBER_WSTR_OPT = 11,
    KV_CONFIG_MEMBER_WSTR_LIST = 12,
};

/* Visibility of a row at run time. */
enum {
    KV_CONFIG_MEMBER_INIT_ONLY = 0,
    KV_CONFIG_MEMBER_READ_ONLY = 1,
    KV_CONFIG_MEMBER_PUBLIC = 2,
};

/* Conversion of a value before it goes into sys.flags. */
typedef KvObject *(*KvConfigSysFlagFn)(KvObject *value);

typedef struct KvConfigMember {
    const char *name;           /* null ends the table */
    size_t offset;              /* place of the field in its record */
    int32_t type;               /* KV_CONFIG_MEMBER_* type code */
    int32_t visibility;         /* KV_CONFIG_MEMBER_INIT_ONLY .. PUBLIC */
    const char *sys_attr;       /* sys attribute mirroring the field, or null */
    int32_t flag_index;         /* index of the sys.flags field, or -1 */
    KvConfigSysFlagFn flag_conv; /* null: the value as an int */
} KvConfigMember;

/* The 73 rows of KvConfig in table order (public, read-only, init-only), then a null row. */
KV_EXPORT_DATA(const KvConfigMember) _KvConfig_Members[];
/* The eleven rows of KvPreConfig, then a null row. */
KV_EXPORT_DATA(const KvConfigMember) _KvPreConfig_Members[];

/* The row named `name`, or null. */
KV_EXPORT const KvConfigMember *_KvConfig_FindMember(const KvConfigMember *table, const char *name) KV_NOEXCEPT;
/* The field's value as an object; with `use_sys` the rows mirrored by sys read live state.
   New reference, or null with the error set. */
KV_EXPORT KvObject *_KvConfig_OptionValue(const KvConfig *config, const KvConfigMember *row,
                                          int use_sys) KV_NOEXCEPT;
/* xoptions as a dict: "name=value" -> value, "name" -> True. */
KV_EXPORT KvObject *_KvConfig_XOptionsAsDict(const KvConfig *config) KV_NOEXCEPT;
/* The current interpreter's configuration; a fatal error without a thread state. */
KV_EXPORT const KvConfig *_Kv_GetConfig(void) KV_NOEXCEPT;
/* Same as _Kv_GetConfig, writable; interpreter lock held. */
KV_EXPORT KvConfig *_KvInterpreterState_GetConfigMutable(struct KvInterpreterState *interp) KV_NOEXCEPT;

/* ---- Pre-configuration steps ------------------------------------------------------------ */

typedef struct KvCmdlinePrescan {
    KvWideStringList argv;
    KvWideStringList xoptions;
    int32_t isolated;                   /* -1 not set */
    int32_t use_environment;            /* -1 not set */
    int32_t dev_mode;                   /* -1 not set */
    int32_t warn_default_encoding;
} KvCmdlinePrescan;

KV_EXPORT void _KvCmdlinePrescan_Init(KvCmdlinePrescan *prescan) KV_NOEXCEPT;
KV_EXPORT void _KvCmdlinePrescan_Clear(KvCmdlinePrescan *prescan) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvCmdlinePrescan_Read(KvCmdlinePrescan *prescan, const KvPreConfig *preconfig) KV_NOEXCEPT;
/* A pre-configuration of the configuration's kind with its four shared fields. */
KV_EXPORT void _KvPreConfig_InitFromConfig(KvPreConfig *preconfig, const KvConfig *config) KV_NOEXCEPT;
KV_EXPORT void _KvPreConfig_GetConfig(KvPreConfig *preconfig, const KvConfig *config) KV_NOEXCEPT;
/* Raises *flag to the decimal value of the variable (trailing text, negative or out of
   range count as 1); unset or empty changes nothing. */
KV_EXPORT void _Kv_EnvFlag(int32_t *flag, const char *name) KV_NOEXCEPT;
/* Value of -X name in the list ("" for "name" alone), or null when absent. Borrowed. */
KV_EXPORT const Kv_wchar *_Kv_GetXOption(const KvWideStringList *xoptions, const Kv_wchar *name) KV_NOEXCEPT;
/* Whether -X name has a value: *value is the text after "=", or null. 1 found, 0 absent. */
KV_EXPORT int _Kv_FindXOption(const KvWideStringList *xoptions, const char *name,
                              const Kv_wchar **value) KV_NOEXCEPT;

/* ---- Option scanner --------------------------------------------------------------------- */

typedef struct KvOptionScanner {
    int32_t report_errors;
    Kv_ssize_t next_index;
    const Kv_wchar *option_argument;
    const Kv_wchar *cluster_rest;
    Kv_ssize_t arg_count;
    Kv_wchar *const *arg_vector;
} KvOptionScanner;

KV_EXPORT void _Kv_InitOptionScanner(KvOptionScanner *scanner, Kv_ssize_t argc, Kv_wchar *const *argv,
                                     int report_errors) KV_NOEXCEPT;
/* Next option code; -1 at the end of the options; '_' for a bad option. */
KV_EXPORT int _Kv_ScanOption(KvOptionScanner *scanner) KV_NOEXCEPT;

/* ---- Reading steps ---------------------------------------------------------------------- */

KV_EXPORT KvStatus _KvConfig_ReadCommandLine(KvConfig *config) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvConfig_EnvWarnOptions(KvConfig *config, KvWideStringList *warnoptions) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvConfig_MergeWarnOptions(KvConfig *config, KvWideStringList *options,
                                              const KvWideStringList *add) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvConfig_BuildWarnOptions(KvConfig *config, const KvWideStringList *cmdline,
                                              const KvWideStringList *env,
                                              const KvWideStringList *sys) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvConfig_ResolveOptions(KvConfig *config) KV_NOEXCEPT;
/* The path-configuration step (copy or calculate), then the frozen-modules setting. */
KV_EXPORT KvStatus _KvConfig_InitImportSettings(KvConfig *config, int compute_path_config) KV_NOEXCEPT;
/* Applies the configuration to the C streams and the process; saves orig_argv. */
KV_EXPORT KvStatus _KvConfig_Write(const KvConfig *config, struct KvProcessRuntime *runtime) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvConfig_ApplyEnvironment(KvConfig *config) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvConfig_ReadValuedOptions(KvConfig *config) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvConfig_DefaultFsEncoding(KvConfig *config, const KvPreConfig *preconfig) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvConfig_InitStdioEncoding(KvConfig *config, const KvPreConfig *preconfig) KV_NOEXCEPT;
/* Frozen-modules setting from KAVREL_FROZEN_MODULES and -X frozen_modules. */
KV_EXPORT KvStatus _KvConfig_InitFrozenModules(KvConfig *config) KV_NOEXCEPT;

/* ---- Usage texts ------------------------------------------------------------------------ */

KV_EXPORT int _Kv_UsageColorEnabled(FILE *stream) KV_NOEXCEPT;
KV_EXPORT void _Kv_WriteMarkedText(FILE *stream, const char *text, int color,
                                   const Kv_wchar *program) KV_NOEXCEPT;
/* The marked texts themselves, for the printers and the tests. */
KV_EXPORT_DATA(const char *const) _Kv_UsageLine;
KV_EXPORT_DATA(const char *const) _Kv_UsageOptionsText;
KV_EXPORT_DATA(const char *const) _Kv_UsageXOptionsText;
KV_EXPORT_DATA(const char *const) _Kv_UsageEnvText;

/* ---- Start-up entries the setters and the reading call (defined by start-up) ------------ */

KV_EXPORT KvStatus _KvRuntime_EnsureInitialized(void) KV_NOEXCEPT;
KV_EXPORT KvStatus _Kv_PreInitializeFromKvArgv(const KvPreConfig *preconfig, const KvMainArgs *args) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvConfig_PreInitialize(const KvConfig *config, const KvMainArgs *args) KV_NOEXCEPT;

KV_END_DECLS
