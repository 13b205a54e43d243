/* Include/fileobject.h: treating any object with write/readline/flush/fileno as a file. */
#ifndef KV_FILEOBJECT_H
#define KV_FILEOBJECT_H

#include <stdio.h>

#include "object.h"

KV_BEGIN_DECLS

#define Kv_PRINT_RAW 1 /* write str() of the value instead of repr() */

/* open(fd, ...). A descriptor the host has open becomes one of the C runtime's: C code hands it over. */
KV_EXPORT KvObject *KvFile_FromFd(int fd, const char *name, const char *mode, int buffering, const char *encoding,
                                  const char *errors, const char *newline, int closefd) KV_NOEXCEPT;
/* f.readline(n); with n < 0 the trailing newline is stripped and EOFError raised at the end. */
KV_EXPORT KvObject *KvFile_GetLine(KvObject *f, int n) KV_NOEXCEPT;
KV_EXPORT int KvFile_WriteObject(KvObject *v, KvObject *f, int flags) KV_NOEXCEPT;
/* Does nothing (returning -1) while an exception is pending, so error paths may call it. */
KV_EXPORT int KvFile_WriteString(const char *s, KvObject *f) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvFile_CallFlush(KvObject *f) KV_NOEXCEPT;
#endif
KV_EXPORT int KvObject_AsFileDescriptor(KvObject *o) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvLong_FileDescriptor_Converter(KvObject *o, void *out) KV_NOEXCEPT;
KV_EXPORT int _Kv_Off_t_Converter(KvObject *o, void *out) KV_NOEXCEPT;
#endif
KV_EXPORT char *Kv_UniversalNewlineFgets(char *buf, int n, FILE *stream, KvObject *fobj) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT char *_Kv_UniversalNewlineFgetsWithSize(char *buf, int n, FILE *stream, KvObject *fobj,
                                                  size_t *size) KV_NOEXCEPT;
#endif
/* A printer for the standard output or error descriptor; null (no error) for any other fd. */
KV_EXPORT KvObject *KvFile_NewStdPrinter(int fd) KV_NOEXCEPT;
KV_EXPORT_DATA(KvTypeObject) KvStdPrinter_Type;

typedef KvObject *(*KvOpenCodeHookFunction)(KvObject *path, void *userData);
KV_EXPORT int KvFile_SetOpenCodeHook(KvOpenCodeHookFunction hook, void *userData) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFile_OpenCodeObject(KvObject *path) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFile_OpenCode(const char *utf8path) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_FILEOBJECT_H */
