// Include/internal/pathconfig.h: the process-wide path settings and the path calculation
// that fills the configuration's search path, prefixes and executable.
#pragma once

#include "../lifecycle.h"   // the public header (this folder has a namesake)
#include "tolvane/initconfig.h"

struct KvThreadState;

KV_BEGIN_DECLS

KV_EXPORT void _KvPathConfig_ClearGlobal(void) KV_NOEXCEPT;
/// Copies the settings into the configuration's unset fields.
KV_EXPORT KvStatus _KvPathConfig_ApplyGlobals(KvConfig *config) KV_NOEXCEPT;
/// Copies the configuration's results into the settings.
KV_EXPORT KvStatus _KvPathConfig_UpdateGlobal(const KvConfig *config) KV_NOEXCEPT;
/// First search-path entry from argv: 1 and a new str, 0 when none, -1 with the error set.
KV_EXPORT int _KvPathConfig_FirstPathEntry(const KvWideStringList *argv, KvObject **entry) KV_NOEXCEPT;
/// Writes the path-configuration report to sys.stderr, keeping the pending exception.
KV_EXPORT void _Kv_PrintPathConfigReport(struct KvThreadState *tstate) KV_NOEXCEPT;
/// The search path set with Kv_SetPath, or null (borrowed).
KV_EXPORT const Kv_wchar *_KvPathConfig_GetSetPath(void) KV_NOEXCEPT;

/// Applies the settings and, with `compute`, runs the calculation.
KV_EXPORT KvStatus _KvPathConfig_Calculate(KvConfig *config, int compute) KV_NOEXCEPT;
/// Installs the native helpers of the calculation into a dict; 0 or -1.
KV_EXPORT int _KvGetpath_InstallNatives(KvObject *globals, int warnings) KV_NOEXCEPT;
/// Runs the path-calculation program over a dict of inputs; inputs it lacks are None (or the
/// build constant), so the program can run over made-up values. 0, or -1 with the error set;
/// the results are written back into dict["config"].
KV_EXPORT int _KvGetpath_Run(KvObject *globals) KV_NOEXCEPT;
/// The path-calculation program (a new code object), or null with the error set.
KV_EXPORT KvObject *_Kv_Get_Getpath_CodeObject(void) KV_NOEXCEPT;
/// The full name of the core library file, or null (borrowed, process lifetime).
KV_EXPORT const Kv_wchar *_KvPathConfig_LibraryPath(void) KV_NOEXCEPT;

KV_END_DECLS
