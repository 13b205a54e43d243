/* Include/fileutils.h: text in the locale encoding and C streams opened from path objects. */
#ifndef KV_FILEUTILS_H
#define KV_FILEUTILS_H

#include <stdio.h>

#include "object.h"

KV_BEGIN_DECLS

/* Bytes -> wide string with undecodable bytes escaped as U+DC80..U+DCFF; raw domain.
   Null on failure, with *size (when given) set to (size_t)-1. */
KV_EXPORT Kv_wchar *Kv_DecodeLocale(const char *arg, size_t *size) KV_NOEXCEPT;
/* Wide string -> bytes (mem domain), escaped surrogates back to their bytes. Null on
   failure: *error_pos is the offending index, or (size_t)-1 when memory ran out. */
KV_EXPORT char *Kv_EncodeLocale(const Kv_wchar *text, size_t *error_pos) KV_NOEXCEPT;

/* Opens a non-inheritable C stream from a str/bytes/path-like object; null with an
   exception set (OSError carries the path object as file name). */
KV_EXPORT FILE *Kv_fopen(KvObject *path, const char *mode) KV_NOEXCEPT;
KV_EXPORT int Kv_fclose(FILE *file) KV_NOEXCEPT;

/* The file-system path an object stands for: str and bytes as they are, anything else
   through its __fspath__, which must give str or bytes. New reference, or null with an
   exception set. */
KV_EXPORT KvObject *KvOS_FSPath(KvObject *path) KV_NOEXCEPT;

/* Kept for native code written for hosts that fork; there is no fork here, so it does nothing. */
KV_EXPORT void KvOS_AfterFork(void) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_FILEUTILS_H */
