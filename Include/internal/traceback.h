// Include/internal/traceback.h: the traceback record, the printer's building blocks, the
// display's file-level entry, the unraisable-exception machinery and name suggestions.
#pragma once

#include <stdarg.h>

#include "traceback.h"
#include "internal/state.h"
#include "tolvane/initconfig.h"  // KvStatus

struct KvFrameObj;

struct KvTracebackObject {
    KvObject ob_base;
    KvTracebackObject *tb_next;  // towards the frame that raised; null at the innermost entry
    struct KvFrameObj *tb_frame; // owned
    int32_t tb_lasti;            // byte offset of the frame's instruction
    int32_t tb_lineno;           // -1: computed from tb_lasti when asked for
};

KV_BEGIN_DECLS

// ---- entries ----
/// A new entry (tb_lineno -1) in front of next (a traceback or null). New reference, or null
/// with SystemError for wrong argument types.
KV_EXPORT KvObject *_KvTraceBack_FromFrame(KvObject *next, KvObject *frame_object) KV_NOEXCEPT;
/// Adds a synthetic entry (function, file, line) to the pending exception; never fails
/// visibly beyond chaining a creation error onto it.
KV_EXPORT void _KvTraceback_Add(const char *funcname, const char *filename, int lineno) KV_NOEXCEPT;

// ---- printing ----
/// KvTraceBack_Print without argument checks of the file: header, limit, entries.
KV_EXPORT int _KvTraceBack_PrintWithHeader(KvObject *traceback, KvObject *file) KV_NOEXCEPT;
/// Writes line `lineno` of the file, stripped of leading blanks and indented by `indent`
/// spaces. 0 (also when there is nothing to show) or -1. *truncation (may be null) gets the
/// stripped count minus indent, *line (may be null) a new reference to the raw line.
KV_EXPORT int _Kv_DisplaySourceLine(KvObject *file, KvObject *filename, int lineno, int indent,
                                    int *truncation, KvObject **line) KV_NOEXCEPT;
/// Prints value (with traceback, cause and context) to the file object. Never raises.
KV_EXPORT void _KvErr_DisplayToFile(KvObject *file, KvObject *value, KvObject *traceback) KV_NOEXCEPT;

// ---- unraisable exceptions ----
KV_EXPORT_DATA(KvTypeObject) _KvErr_UnraisableHookArgsType;  // "UnraisableHookArgs"
/// Readies UnraisableHookArgs for the interpreter (start-up, after the exception types).
KV_EXPORT KvStatus _KvErr_InitTypes(KvInterpreterState *interp) KV_NOEXCEPT;
/// Finalises UnraisableHookArgs (after the exception classes).
KV_EXPORT void _KvErr_FiniTypes(KvInterpreterState *interp) KV_NOEXCEPT;
/// The common core of the reports: takes the pending exception and hands it to
/// sys.unraisablehook (or prints it). format may be null. Never raises.
KV_EXPORT void format_unraisable_v(const char *format, va_list va, KvObject *obj) KV_NOEXCEPT;
/// The hook's argument record; references are not stolen; null values become None.
KV_EXPORT KvObject *_KvErr_MakeUnraisableHookArgs(KvThreadState *tstate, KvObject *type, KvObject *value,
                                                  KvObject *tb, KvObject *msg, KvObject *obj) KV_NOEXCEPT;
/// The default writer to sys.stderr (nothing when it is missing or None). 0 or -1.
KV_EXPORT int _KvErr_WriteUnraisableToStderr(KvThreadState *tstate, KvObject *type, KvObject *value,
                                             KvObject *tb, KvObject *msg, KvObject *obj) KV_NOEXCEPT;
KV_EXPORT int _KvErr_WriteUnraisableToFile(KvThreadState *tstate, KvObject *type, KvObject *value, KvObject *tb,
                                           KvObject *msg, KvObject *obj, KvObject *file) KV_NOEXCEPT;

// ---- name suggestions ----
/// The candidate (items of a list) closest to name: new reference, or null with an error
/// (bad argument, memory) or without one (nothing close enough).
KV_EXPORT KvObject *_Kv_CalculateSuggestions(KvObject *candidates, KvObject *name) KV_NOEXCEPT;
/// Weighted edit distance of two str (case changes cost 1, other edits 2); above
/// max_cost when further apart; max_cost -1 means twice the longer length. -1 on error.
KV_EXPORT Kv_ssize_t _Kv_UTF8_Edit_Cost(KvObject *a, KvObject *b, Kv_ssize_t max_cost) KV_NOEXCEPT;
/// The built-in module "_suggestions" (multi-phase).
KV_EXPORT KvObject *KvInit__suggestions(void) KV_NOEXCEPT;

KV_END_DECLS
