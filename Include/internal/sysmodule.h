// Include/internal/sysmodule.h: creation of the sys module, its configuration step, its
// information records and the runtime's internal sys services.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include "../object.h"
#include "../sysmodule.h"
#include "../tolvane/initconfig.h"

struct KvInterpreterState;
struct KvThreadState;

KV_BEGIN_DECLS

/* Interpreter start-up: makes the modules dict and the sys module (new reference in
   *sysmod_p) before builtins and the import bootstrap exist. */
KV_EXPORT KvStatus _KvSys_Create(struct KvThreadState *tstate, KvObject **sysmod_p) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvSys_InitCore(struct KvThreadState *tstate, KvObject *sysdict) KV_NOEXCEPT;
/* The configuration-update step of start-up: paths, argv, options and flags; 0 or -1. */
KV_EXPORT int _KvSys_ApplyConfig(struct KvThreadState *tstate) KV_NOEXCEPT;
/* Interpreter finalisation: releases the record types made ready here. */
KV_EXPORT void _KvSys_FiniStructSeqTypes(struct KvInterpreterState *interp) KV_NOEXCEPT;
/* Interpreter clearing: drops the saved sys dict, the Kavrel-level audit hooks and the
   lazy-import tables kept in the sys block of the interpreter record. */
KV_EXPORT void _KvSys_ClearInterpreterState(struct KvInterpreterState *interp) KV_NOEXCEPT;

/* Information records; new references or null with the error set. */
KV_EXPORT KvObject *_KvSys_MakeFlags(struct KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT int _KvSys_FillFlagsFromConfig(struct KvInterpreterState *interp, KvObject *flags) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSys_MakeVersionInfo(void) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSys_MakeImplementation(KvObject *version_info) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSys_MakeAbiInfo(void) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSys_MakeHashInfo(void) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSys_MakeStdlibModuleNames(void) KV_NOEXCEPT;

/* Stores a new sys.flags whose field `index` (0..21) is `value`; 0 or -1. */
KV_EXPORT int _KvSys_ReplaceFlagField(int index, KvObject *value) KV_NOEXCEPT;
/* The setter behind sys.set_int_max_str_digits and the configuration setter; 0 or -1. */
KV_EXPORT int _KvSys_ApplyIntMaxStrDigits(int maxdigits) KV_NOEXCEPT;

/* Preliminary sys.stderr (a std printer) until the real streams exist. */
KV_EXPORT int _KvSys_SetPreliminaryStderr(KvObject *sysdict) KV_NOEXCEPT;

/* Audit dispatch on a given thread state (null: nothing is audited). */
KV_EXPORT int _KvSys_AuditThread(struct KvThreadState *tstate, const char *event,
                                 const char *format, ...) KV_NOEXCEPT;
KV_EXPORT int _KvSys_DispatchAudit(struct KvThreadState *tstate, const char *event,
                                   const char *format, va_list vargs) KV_NOEXCEPT;
/* Finalisation of the main interpreter's main thread: raises the last event
   "tolvane._KvSys_ClearAuditHooks" and frees the native hook list. */
KV_EXPORT void _KvSys_ClearAuditHooks(struct KvThreadState *tstate) KV_NOEXCEPT;

/* Warning list and -X dict of sys, made when missing. */
KV_EXPORT KvObject *_KvSys_GetWarnOptionsList(struct KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT int _KvSys_AddXOptionWithError(const Kv_wchar *option) KV_NOEXCEPT;

/* Options registered before the runtime existed, in registration order. The configuration
   reader takes a list (detaching it), copies the texts, then frees it. */
typedef struct KvPreinitEntry {
    Kv_wchar *value;                 /* C-library allocated */
    struct KvPreinitEntry *next;
} KvPreinitEntry;
KV_EXPORT KvPreinitEntry *_KvSys_TakePreinitWarnOptions(void) KV_NOEXCEPT;
KV_EXPORT KvPreinitEntry *_KvSys_TakePreinitXOptions(void) KV_NOEXCEPT;
KV_EXPORT void _KvSys_FreePreinitEntries(KvPreinitEntry *head) KV_NOEXCEPT;

/* Writers behind KvSys_Write* / KvSys_Format*: `name` is "stdout" or "stderr". */
KV_EXPORT void _KvSys_FormatTo(const char *name, FILE *fallback, const char *format,
                               va_list vargs) KV_NOEXCEPT;

/* Display of a value whose repr the stream's encoding cannot hold; 0 or -1. */
KV_EXPORT int _KvSys_DisplayUnencodable(KvObject *stream, KvObject *obj) KV_NOEXCEPT;
/* The evaluation loop's native trace / profile callbacks for Kavrel-level functions. */
KV_EXPORT int _KvSys_TraceTrampoline(KvObject *callback, KvObject *frame, int what,
                                     KvObject *arg) KV_NOEXCEPT;
KV_EXPORT int _KvSys_ProfileTrampoline(KvObject *callback, KvObject *frame, int what,
                                       KvObject *arg) KV_NOEXCEPT;

KV_END_DECLS
