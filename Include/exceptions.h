/* Include/exceptions.h: the exception objects and their hierarchy. */
#ifndef KV_EXCEPTIONS_H
#define KV_EXCEPTIONS_H

#include "object.h"

KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
/* Every exception begins with these fields. The dictionary must stay the first field
   after the header: every exception class's dictionary offset points at it. */
#define KvException_HEAD \
    KvObject ob_base;    \
    KvObject *dict;      \
    KvObject *args;      \
    KvObject *notes;     \
    KvObject *traceback; \
    KvObject *context;   \
    KvObject *cause;     \
    char suppress_context;

typedef struct KvBaseExceptionObject {
    KvException_HEAD
} KvBaseExceptionObject;

typedef struct KvBaseExceptionGroupObject {
    KvException_HEAD
    KvObject *msg;
    KvObject *excs;
    KvObject *excs_str;   /* repr of a non-list, non-tuple second argument, or null */
} KvBaseExceptionGroupObject;

typedef struct KvSyntaxErrorObject {
    KvException_HEAD
    KvObject *msg;
    KvObject *filename;
    KvObject *lineno;
    KvObject *offset;
    KvObject *end_lineno;
    KvObject *end_offset;
    KvObject *text;
    KvObject *print_file_and_line;
    KvObject *metadata;
} KvSyntaxErrorObject;

typedef struct KvImportErrorObject {
    KvException_HEAD
    KvObject *msg;
    KvObject *name;
    KvObject *path;
    KvObject *name_from;
} KvImportErrorObject;

typedef struct KvUnicodeErrorObject {
    KvException_HEAD
    KvObject *encoding;
    KvObject *object;
    Kv_ssize_t start;
    Kv_ssize_t end;
    KvObject *reason;
} KvUnicodeErrorObject;

typedef struct KvSystemExitObject {
    KvException_HEAD
    KvObject *code;
} KvSystemExitObject;

typedef struct KvOSErrorObject {
    KvException_HEAD
    KvObject *myerrno;
    KvObject *strerror;
    KvObject *filename;
    KvObject *filename2;
    KvObject *winerror;
    Kv_ssize_t written;   /* characters written; -1 while unset */
} KvOSErrorObject;

typedef struct KvStopIterationObject {
    KvException_HEAD
    KvObject *value;
} KvStopIterationObject;

typedef struct KvNameErrorObject {
    KvException_HEAD
    KvObject *name;
} KvNameErrorObject;

typedef struct KvAttributeErrorObject {
    KvException_HEAD
    KvObject *obj;
    KvObject *name;
} KvAttributeErrorObject;
#endif

/* Exception classes and instances carry the base-exception flag. */
#define KvExceptionClass_Check(x) \
    (KvType_Check(x) && KvType_FastSubclass((KvTypeObject *)(x), Kv_TPFLAGS_BASE_EXC_SUBCLASS))
#define KvExceptionInstance_Check(x) \
    KvType_FastSubclass(KV_TYPE(x), Kv_TPFLAGS_BASE_EXC_SUBCLASS)
#define KvExceptionInstance_Class(x) _KvObject_CAST(KV_TYPE(x))
#ifndef Kv_LIMITED_INTERFACE
#define _KvBaseExceptionObject_cast(exc) ((KvBaseExceptionObject *)(exc))
#endif

/* The built-in exception classes. */
#define KV_EXC_DECL(name) KV_EXPORT_DATA(KvObject *) KvExc_##name;
KV_EXC_DECL(BaseException)
KV_EXC_DECL(BaseExceptionGroup)
KV_EXC_DECL(Exception)
KV_EXC_DECL(GeneratorExit)
KV_EXC_DECL(KeyboardInterrupt)
KV_EXC_DECL(SystemExit)
KV_EXC_DECL(ArithmeticError)
KV_EXC_DECL(AssertionError)
KV_EXC_DECL(AttributeError)
KV_EXC_DECL(BufferError)
KV_EXC_DECL(EOFError)
KV_EXC_DECL(ImportError)
KV_EXC_DECL(LookupError)
KV_EXC_DECL(MemoryError)
KV_EXC_DECL(NameError)
KV_EXC_DECL(OSError)
KV_EXC_DECL(ReferenceError)
KV_EXC_DECL(RuntimeError)
KV_EXC_DECL(StopAsyncIteration)
KV_EXC_DECL(StopIteration)
KV_EXC_DECL(SyntaxError)
KV_EXC_DECL(SystemError)
KV_EXC_DECL(TypeError)
KV_EXC_DECL(ValueError)
KV_EXC_DECL(Warning)
KV_EXC_DECL(FloatingPointError)
KV_EXC_DECL(OverflowError)
KV_EXC_DECL(ZeroDivisionError)
KV_EXC_DECL(BytesWarning)
KV_EXC_DECL(DeprecationWarning)
KV_EXC_DECL(EncodingWarning)
KV_EXC_DECL(FutureWarning)
KV_EXC_DECL(ImportWarning)
KV_EXC_DECL(PendingDeprecationWarning)
KV_EXC_DECL(ResourceWarning)
KV_EXC_DECL(RuntimeWarning)
KV_EXC_DECL(SyntaxWarning)
KV_EXC_DECL(UnicodeWarning)
KV_EXC_DECL(UserWarning)
KV_EXC_DECL(BlockingIOError)
KV_EXC_DECL(ChildProcessError)
KV_EXC_DECL(ConnectionError)
KV_EXC_DECL(FileExistsError)
KV_EXC_DECL(FileNotFoundError)
KV_EXC_DECL(InterruptedError)
KV_EXC_DECL(IsADirectoryError)
KV_EXC_DECL(NotADirectoryError)
KV_EXC_DECL(PermissionError)
KV_EXC_DECL(ProcessLookupError)
KV_EXC_DECL(TimeoutError)
KV_EXC_DECL(IndentationError)
KV_EXC_DECL(IndexError)
KV_EXC_DECL(KeyError)
KV_EXC_DECL(ImportCycleError)
KV_EXC_DECL(ModuleNotFoundError)
KV_EXC_DECL(NotImplementedError)
KV_EXC_DECL(KavrelFinalizationError)
KV_EXC_DECL(RecursionError)
KV_EXC_DECL(UnboundLocalError)
KV_EXC_DECL(UnicodeError)
KV_EXC_DECL(BrokenPipeError)
KV_EXC_DECL(ConnectionAbortedError)
KV_EXC_DECL(ConnectionRefusedError)
KV_EXC_DECL(ConnectionResetError)
KV_EXC_DECL(TabError)
KV_EXC_DECL(UnicodeDecodeError)
KV_EXC_DECL(UnicodeEncodeError)
KV_EXC_DECL(UnicodeTranslateError)
/* Aliases of OSError. */
KV_EXC_DECL(EnvironmentError)
KV_EXC_DECL(IOError)
KV_EXC_DECL(WindowsError)
#undef KV_EXC_DECL
#ifndef Kv_LIMITED_INTERFACE
/* The class object itself, not a pointer. */
KV_EXPORT_DATA(KvTypeObject) _KvExc_IncompleteInputError;
#endif

/* Field access; the caller guarantees that exc is an exception instance. */
/* New reference or null. */
KV_EXPORT KvObject *KvException_GetTraceback(KvObject *exc) KV_NOEXCEPT;
/* tb is a traceback or None (not stolen); 0, or -1 with TypeError. */
KV_EXPORT int KvException_SetTraceback(KvObject *exc, KvObject *tb) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvBaseException_SetTracebackChecked(KvObject *exc, KvObject *tb) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvException_GetCause(KvObject *exc) KV_NOEXCEPT;
/* Steals cause (may be null); also sets __suppress_context__. */
KV_EXPORT void KvException_SetCause(KvObject *exc, KvObject *cause) KV_NOEXCEPT;
KV_EXPORT KvObject *KvException_GetContext(KvObject *exc) KV_NOEXCEPT;
/* Steals ctx (may be null); no cycle check. */
KV_EXPORT void KvException_SetContext(KvObject *exc, KvObject *ctx) KV_NOEXCEPT;
/* New reference to args. */
KV_EXPORT KvObject *KvException_GetArgs(KvObject *exc) KV_NOEXCEPT;
/* args is not stolen and not checked. */
KV_EXPORT void KvException_SetArgs(KvObject *exc, KvObject *args) KV_NOEXCEPT;
KV_EXPORT const char *KvExceptionClass_Name(KvObject *cls) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Appends a str note to __notes__; 0, or -1 with the error set. May run Kavrel code. */
KV_EXPORT int _KvException_AddNote(KvObject *exc, KvObject *note) KV_NOEXCEPT;

/* Exception groups. New reference or null. The re-raise helpers take the exception an
   except* statement caught and the list of what each of its clauses raised (or None). */
KV_EXPORT KvObject *_KvExc_CreateExceptionGroup(const char *msg, KvObject *excs) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvExc_BuildReraiseStarGroup(KvObject *orig, KvObject *excs) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnstable_Exc_PrepReraiseStar(KvObject *orig, KvObject *excs) KV_NOEXCEPT;
#endif

/* The Unicode errors' fields, checked: the argument must be a UnicodeError (TypeError
   otherwise). Object results are new references or null; int results 0 or -1. The start
   and end getters clamp the stored value into the object; the setters store it as is. */
KV_EXPORT KvObject *KvUnicodeEncodeError_GetEncoding(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicodeDecodeError_GetEncoding(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicodeEncodeError_GetObject(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicodeDecodeError_GetObject(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicodeTranslateError_GetObject(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeEncodeError_GetStart(KvObject *exc, Kv_ssize_t *start) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeDecodeError_GetStart(KvObject *exc, Kv_ssize_t *start) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeTranslateError_GetStart(KvObject *exc, Kv_ssize_t *start) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeEncodeError_GetEnd(KvObject *exc, Kv_ssize_t *end) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeDecodeError_GetEnd(KvObject *exc, Kv_ssize_t *end) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeTranslateError_GetEnd(KvObject *exc, Kv_ssize_t *end) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeEncodeError_SetStart(KvObject *exc, Kv_ssize_t start) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeDecodeError_SetStart(KvObject *exc, Kv_ssize_t start) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeTranslateError_SetStart(KvObject *exc, Kv_ssize_t start) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeEncodeError_SetEnd(KvObject *exc, Kv_ssize_t end) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeDecodeError_SetEnd(KvObject *exc, Kv_ssize_t end) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeTranslateError_SetEnd(KvObject *exc, Kv_ssize_t end) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicodeEncodeError_GetReason(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicodeDecodeError_GetReason(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicodeTranslateError_GetReason(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeEncodeError_SetReason(KvObject *exc, const char *reason) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeDecodeError_SetReason(KvObject *exc, const char *reason) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeTranslateError_SetReason(KvObject *exc, const char *reason) KV_NOEXCEPT;
/* New UnicodeDecodeError for the bytes [object, object + length), or null. */
KV_EXPORT KvObject *KvUnicodeDecodeError_Create(const char *encoding, const char *object, Kv_ssize_t length,
                                                Kv_ssize_t start, Kv_ssize_t end, const char *reason) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_EXCEPTIONS_H */
