/* Include/errors.h: the error indicator and raising helpers.
   The indicator holds one exception instance per thread. Raising functions return
   null (or the documented failure value) so a failing function can return their result. */
#ifndef KV_ERRORS_H
#define KV_ERRORS_H

#include <stdarg.h>

#include "object.h"

KV_BEGIN_DECLS

/* Steals exc (may be null); the previous exception is released after the store. */
KV_EXPORT void KvErr_SetRaisedException(KvObject *exc) KV_NOEXCEPT;
/* The pending exception (new reference) or null; the indicator is cleared. */
KV_EXPORT KvObject *KvErr_GetRaisedException(void) KV_NOEXCEPT;
/* Borrowed type of the pending exception, or null. */
KV_EXPORT KvObject *KvErr_Occurred(void) KV_NOEXCEPT;
KV_EXPORT void KvErr_Clear(void) KV_NOEXCEPT;
/* The legacy three-part interface. Fetch hands out new references; Restore steals. */
KV_EXPORT void KvErr_Fetch(KvObject **ptype, KvObject **pvalue, KvObject **ptraceback) KV_NOEXCEPT;
KV_EXPORT void KvErr_Restore(KvObject *type, KvObject *value, KvObject *traceback) KV_NOEXCEPT;
KV_EXPORT void KvErr_NormalizeException(KvObject **ptype, KvObject **pvalue, KvObject **ptb) KV_NOEXCEPT;

/* Raising. May run Kavrel code (the class's constructor). */
KV_EXPORT void KvErr_SetObject(KvObject *exception, KvObject *value) KV_NOEXCEPT;
KV_EXPORT void KvErr_SetNone(KvObject *exception) KV_NOEXCEPT;
KV_EXPORT void KvErr_SetString(KvObject *exception, const char *message) KV_NOEXCEPT;
/* Always null. A pending exception is discarded first (not chained). */
KV_EXPORT KvObject *KvErr_Format(KvObject *exception, const char *format, ...) KV_NOEXCEPT;
KV_EXPORT KvObject *KvErr_FormatV(KvObject *exception, const char *format, va_list vargs) KV_NOEXCEPT;
/* Raises TypeError "bad argument type for built-in operation"; returns 0. */
KV_EXPORT int KvErr_BadArgument(void) KV_NOEXCEPT;
KV_EXPORT void KvErr_BadInternalCall(void) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT void _KvErr_BadInternalCall(const char *filename, int lineno) KV_NOEXCEPT;
#endif
#if defined(KV_BUILD_CORE)
/* The core's own misuse reports: the compiler's file name is cut to the path in the source
   tree without its extension, so the text does not depend on where the library was built. */
void _KvErr_BadInternalCallInTree(const char *filename, int lineno) KV_NOEXCEPT;
#endif
/* Raises MemoryError without allocating; always null. */
KV_EXPORT KvObject *KvErr_NoMemory(void) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Like KvErr_SetString, the message decoded from the locale encoding ("surrogateescape"). */
KV_EXPORT void _KvErr_SetLocaleString(KvObject *exception, const char *message) KV_NOEXCEPT;
/* Raises KeyError(key); a tuple key stays one argument. */
KV_EXPORT void _KvErr_SetKeyError(KvObject *key) KV_NOEXCEPT;
/* Adds a formatted note to the pending exception (nothing pending: no-op). */
KV_EXPORT void _KvErr_FormatNote(const char *format, ...) KV_NOEXCEPT;
/* Raises the class with the message; the pending exception becomes cause and context. */
KV_EXPORT KvObject *_KvErr_FormatFromCause(KvObject *exception, const char *format, ...) KV_NOEXCEPT;
/* Steals exc: chains it as context of the pending exception, or makes it pending. */
KV_EXPORT void _KvErr_ChainExceptions1(KvObject *exc) KV_NOEXCEPT;
#endif

/* Operating-system errors: call the class with (errno, message[, file names]) or, for a
   Windows code (0 = the thread's last error), (0, message, file name, code, file name 2),
   and raise the result. Always null. */
KV_EXPORT KvObject *KvErr_SetFromErrno(KvObject *cls) KV_NOEXCEPT;
KV_EXPORT KvObject *KvErr_SetFromErrnoWithFilenameObject(KvObject *cls, KvObject *filename) KV_NOEXCEPT;
KV_EXPORT KvObject *KvErr_SetFromErrnoWithFilenameObjects(KvObject *cls, KvObject *filename,
                                                          KvObject *filename2) KV_NOEXCEPT;
KV_EXPORT KvObject *KvErr_SetFromErrnoWithFilename(KvObject *cls, const char *filename) KV_NOEXCEPT;
KV_EXPORT KvObject *KvErr_SetExcFromWindowsErrWithFilenameObjects(KvObject *cls, int code, KvObject *filename,
                                                                  KvObject *filename2) KV_NOEXCEPT;
KV_EXPORT KvObject *KvErr_SetExcFromWindowsErrWithFilenameObject(KvObject *cls, int code,
                                                                 KvObject *filename) KV_NOEXCEPT;
KV_EXPORT KvObject *KvErr_SetExcFromWindowsErr(KvObject *cls, int code) KV_NOEXCEPT;
KV_EXPORT KvObject *KvErr_SetFromWindowsErr(int code) KV_NOEXCEPT;
KV_EXPORT KvObject *KvErr_SetExcFromWindowsErrWithFilename(KvObject *cls, int code, const char *filename) KV_NOEXCEPT;
KV_EXPORT KvObject *KvErr_SetFromWindowsErrWithFilename(int code, const char *filename) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Import errors with their keyword fields (null fields become None). Always null. */
KV_EXPORT KvObject *_KvErr_SetImportErrorFull(KvObject *cls, KvObject *msg, KvObject *name, KvObject *path,
                                              KvObject *from_name) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvErr_SetImportErrorSubclass(KvObject *cls, KvObject *msg, KvObject *name,
                                                 KvObject *path) KV_NOEXCEPT;
KV_EXPORT KvObject *KvErr_SetImportError(KvObject *msg, KvObject *name, KvObject *path) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* 0 when ModuleNotFoundError was raised, -1 when something else failed. */
KV_EXPORT int _KvErr_RaiseModuleNotFound(KvObject *name) KV_NOEXCEPT;
#endif

/* Matching; never fails. */
KV_EXPORT int KvErr_GivenExceptionMatches(KvObject *given, KvObject *exc) KV_NOEXCEPT;
KV_EXPORT int KvErr_ExceptionMatches(KvObject *exc) KV_NOEXCEPT;

/* The exception being handled (new reference), or null when none. */
KV_EXPORT KvObject *KvErr_GetHandledException(void) KV_NOEXCEPT;
/* exc is not stolen; None or null clears. */
KV_EXPORT void KvErr_SetHandledException(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT void KvErr_GetExcInfo(KvObject **ptype, KvObject **pvalue, KvObject **ptraceback) KV_NOEXCEPT;
KV_EXPORT void KvErr_SetExcInfo(KvObject *type, KvObject *value, KvObject *traceback) KV_NOEXCEPT;

/* Runs pending signal handlers; 0, or -1 with the handler's exception set. */
KV_EXPORT int KvErr_CheckSignals(void) KV_NOEXCEPT;
/* Acts as if the signal had arrived for the main thread (no native raise): 0, or -1 for a
   number outside 1..22. Nothing happens while the signal's action is the default or the
   ignore action. Needs no thread state. The plain form simulates SIGINT. */
KV_EXPORT int KvErr_SetInterruptEx(int signum) KV_NOEXCEPT;
KV_EXPORT int KvErr_SetInterrupt(void) KV_NOEXCEPT;
/* 1 when an interrupt (SIGINT) was pending on the main thread of the main interpreter and is
   now consumed (its handler does not run), else 0. Needs a thread state. */
KV_EXPORT int KvOS_InterruptOccurred(void) KV_NOEXCEPT;
/* Sets the descriptor written to when a signal arrives (negative: none), without checking
   it; returns the previous one. A descriptor the host has open becomes one of the C
   runtime's: C code hands it over. */
KV_EXPORT int KvSignal_SetWakeupFd(int fd) KV_NOEXCEPT;

/* Adds a location to the pending exception (one must be pending): line, column, end line and
   end column (negative: unknown) and, with a file name (an object, or a C string in the
   file-system encoding; may be null), the name and the text of that line of the file. The
   forms without an end take the line as end line and no end column; the plain form has no
   column either. Failures on the way are cleared. */
KV_EXPORT void KvErr_SyntaxLocation(const char *filename, int lineno) KV_NOEXCEPT;
KV_EXPORT void KvErr_SyntaxLocationEx(const char *filename, int lineno, int col_offset) KV_NOEXCEPT;
KV_EXPORT void KvErr_SyntaxLocationObject(KvObject *filename, int lineno, int col_offset) KV_NOEXCEPT;
KV_EXPORT void KvErr_RangedSyntaxLocationObject(KvObject *filename, int lineno, int col_offset, int end_lineno,
                                                int end_col_offset) KV_NOEXCEPT;
/* The text of a line of a source file (a new str), or null; never leaves an exception set. */
KV_EXPORT KvObject *KvErr_ProgramText(const char *filename, int lineno) KV_NOEXCEPT;
KV_EXPORT KvObject *KvErr_ProgramTextObject(KvObject *filename, int lineno) KV_NOEXCEPT;
/* Creates an exception class "module.Name" at run time; new reference or null. */
KV_EXPORT KvObject *KvErr_NewException(const char *name, KvObject *base, KvObject *dict) KV_NOEXCEPT;
KV_EXPORT KvObject *KvErr_NewExceptionWithDoc(const char *name, const char *doc, KvObject *base,
                                              KvObject *dict) KV_NOEXCEPT;

#if defined(KV_BUILD_CORE)
#define KvErr_BadInternalCall() _KvErr_BadInternalCallInTree(__FILE__, __LINE__)
#elif !defined(Kv_LIMITED_INTERFACE)
#define KvErr_BadInternalCall() _KvErr_BadInternalCall(__FILE__, __LINE__)
#endif

KV_END_DECLS


/* requested by slots */
KV_BEGIN_DECLS
/* Issues a warning of the category; -1 when the warning was turned into an exception. */
KV_EXPORT int KvErr_WarnFormat(KvObject *category, Kv_ssize_t stack_level, const char *format, ...) KV_NOEXCEPT;
/* Reports the current exception through the unraisable hook with the message, and clears it. */
KV_EXPORT void KvErr_FormatUnraisable(const char *format, ...) KV_NOEXCEPT;
KV_END_DECLS
#endif /* KV_ERRORS_H */
