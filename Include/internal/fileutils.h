// Include/internal/fileutils.h: descriptor, stat, path and locale helpers shared by the
// whole runtime. Descriptors are C-runtime descriptors; open flags are the Windows C
// runtime's (kv::win::O_*); errno values seen by callers are the Windows C runtime's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../fileutils.h"

struct KvInterpreterState;

KV_BEGIN_DECLS

/* Results of the locale functions. */
#define KV_LOCALE_OK 0
#define KV_LOCALE_NOMEM (-1)
#define KV_LOCALE_BADDATA (-2)
#define KV_LOCALE_BADHANDLER (-3)
/* Error handlers of the locale functions: KV_ERROR_STRICT (1), KV_ERROR_SURROGATEESCAPE (2). */

/* Seconds since 1970 and the nanoseconds inside that second. The fields are suffixed
   because the C library's stat header turns st_atime & co into macros. */
typedef struct KvStatTime {
    int64_t sec;
    int32_t nsec;
} KvStatTime;

/* The runtime's stat record (zeroed before filling). */
typedef struct KvStatRecord {
    uint64_t st_dev;            /* volume serial number */
    uint64_t st_ino;            /* low 64 bits of the file id */
    uint16_t st_mode;
    uint32_t st_nlink;
    uint32_t st_uid;            /* always 0 */
    uint32_t st_gid;            /* always 0 */
    uint32_t st_rdev;           /* always 0 */
    int64_t st_size;
    KvStatTime st_atime_t;
    KvStatTime st_mtime_t;
    KvStatTime st_ctime_t;
    KvStatTime st_birthtime_t;
    uint32_t st_file_attributes;
    uint32_t st_reparse_tag;
    uint64_t st_ino_high;
} KvStatRecord;

/* File type bits of st_mode. */
#define KV_S_IFMT 0xF000
#define KV_S_IFDIR 0x4000
#define KV_S_IFCHR 0x2000
#define KV_S_IFIFO 0x1000
#define KV_S_IFREG 0x8000
#define KV_S_IFBLK 0x6000
#define KV_S_IFLNK 0xA000

/* Windows C runtime errno values that callers test. */
#define KV_EINTR 4
#define KV_EBADF 9
#define KV_EAGAIN 11
#define KV_EACCES 13
#define KV_EISDIR 21
#define KV_EINVAL 22
#define KV_ENOSPC 28
#define KV_ESPIPE 29
#define KV_EPIPE 32

/* ---- locale text ---- */
KV_EXPORT int _Kv_DecodeLocale(const char *arg, Kv_wchar **wstr, size_t *wlen, int current_locale,
                               int errors) KV_NOEXCEPT;
KV_EXPORT int _Kv_EncodeLocale(const Kv_wchar *text, char **str, size_t *len, size_t *error_pos,
                               int current_locale, int errors) KV_NOEXCEPT;
KV_EXPORT Kv_wchar *_Kv_LocaleEncodingWide(void) KV_NOEXCEPT;
KV_EXPORT KvObject *_Kv_LocaleEncodingName(void) KV_NOEXCEPT;
KV_EXPORT KvObject *_Kv_ConsoleEncodingOfFd(int fd) KV_NOEXCEPT;
KV_EXPORT KvObject *_Kv_strerror(int err) KV_NOEXCEPT;
/* One text field of the C runtime's locale conventions as a str, read as the runtime's wide copy
   of the field holds it (a character past U+FFFF intact). A field that is no text in the current
   character type is decoded with the locale decoder and the given error handler instead. New
   reference, or null with the error set. */
KV_EXPORT KvObject *_Kv_LocaleConvText(const char *field, const char *errors) KV_NOEXCEPT;
/* The locale's decimal point and thousands separator as str objects; 0, or -1 with the error set. */
struct lconv;
KV_EXPORT int _Kv_LocaleNumericSeparators(struct lconv *lc, KvObject **decimal_point,
                                          KvObject **thousands_sep) KV_NOEXCEPT;

/* ---- descriptors and files ---- */
KV_EXPORT int _Kv_fstat_noraise(int fd, KvStatRecord *status) KV_NOEXCEPT;
KV_EXPORT int _Kv_fstat(int fd, KvStatRecord *status) KV_NOEXCEPT;
/* 0, -1 (C library failure, errno set) or -2 (path conversion failed, error set);
   only st_mode is filled. */
KV_EXPORT int _Kv_stat(KvObject *path, KvStatRecord *status) KV_NOEXCEPT;
KV_EXPORT int _Kv_GetHandleInheritable(int fd, int raise) KV_NOEXCEPT;
KV_EXPORT int _Kv_set_inheritable(int fd, int inheritable, int *atomic_flag_works) KV_NOEXCEPT;
KV_EXPORT int _Kv_set_inheritable_async_safe(int fd, int inheritable, int *atomic_flag_works) KV_NOEXCEPT;
/* Path in the file-system encoding (UTF-8); flags are Windows C runtime open flags. */
KV_EXPORT int _Kv_open(const char *pathname, int flags) KV_NOEXCEPT;
KV_EXPORT int _Kv_open_noraise(const char *pathname, int flags) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _Kv_ReadFd(int fd, void *buf, size_t count) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _Kv_WriteFdCommon(int fd, const void *buf, size_t count, int gil_held) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _Kv_write(int fd, const void *buf, size_t count) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _Kv_write_noraise(int fd, const void *buf, size_t count) KV_NOEXCEPT;
KV_EXPORT int _Kv_dup(int fd) KV_NOEXCEPT;
KV_EXPORT intptr_t _Kv_get_osfhandle(int fd) KV_NOEXCEPT;
KV_EXPORT intptr_t _Kv_OsHandleOfFdQuiet(int fd) KV_NOEXCEPT;
KV_EXPORT int _Kv_FdFromOsHandleQuiet(intptr_t handle, int flags) KV_NOEXCEPT;
KV_EXPORT void _Kv_closerange(int first, int last) KV_NOEXCEPT;
KV_EXPORT int _Kv_IsValidFD(int fd) KV_NOEXCEPT;

/* ---- paths (wide strings; both / and \ separate) ---- */
KV_EXPORT Kv_wchar *_Kv_normpath(Kv_wchar *path, Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT Kv_wchar *_Kv_NormalizePathInPlace(Kv_wchar *path, Kv_ssize_t size, Kv_ssize_t *normsize) KV_NOEXCEPT;
KV_EXPORT void _Kv_MeasurePathRoot(const Kv_wchar *path, Kv_ssize_t size, Kv_ssize_t *drvsize,
                                   Kv_ssize_t *rootsize) KV_NOEXCEPT;
KV_EXPORT int _Kv_IsAbsolutePath(const Kv_wchar *path) KV_NOEXCEPT;
/* *abspath_p is raw-allocated; 0 or -1 (no exception). */
KV_EXPORT int _Kv_AbsolutePath(const Kv_wchar *path, Kv_wchar **abspath_p) KV_NOEXCEPT;

KV_END_DECLS

#ifdef __cplusplus
namespace kv::win {
struct FILE_STANDARD_INFO;
struct FILE_BASIC_INFO;
struct FILE_ID_INFO;
struct FILE_STAT_BASIC_INFORMATION;
}  // namespace kv::win
extern "C" {
/* The stat record of a file told by its handle's information (the identifier may be null: st_dev
   and st_ino stay 0), tag the reparse tag; the mode follows the attributes and a symbolic link's
   tag. */
void _Kv_FileInfoToStat(const kv::win::FILE_STANDARD_INFO *standard, uint32_t tag,
                        const kv::win::FILE_BASIC_INFO *basic, const kv::win::FILE_ID_INFO *id,
                        KvStatRecord *out) noexcept;
/* The stat record of a name told by its name query, the mode refined by the device it is on. */
void _Kv_FillStatFromBasicInfo(const kv::win::FILE_STAT_BASIC_INFORMATION *info, KvStatRecord *out) noexcept;
}  // extern "C"
#endif
