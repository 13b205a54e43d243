// Kavrel/fileutils.cpp: locale text, stat records, inheritance and the descriptor calls
// (open, read, write, dup) that the whole runtime shares. Descriptor calls go through the
// Windows C runtime stand-ins (windows/winapi.h), so flags and errno values are the ones
// Kavrel code sees; interrupted calls are retried only after the signal handlers ran.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "Kavrel.h"
#include "internal/codecs.h"
#include "internal/fileutils.h"
#include "internal/state.h"
#include "winapi.h"

namespace kv {
namespace {

constexpr size_t kMaxIO = 2147483647u;    // one C-runtime read or write takes an int count
constexpr size_t kConsoleChunk = 32767u;  // consoles refuse larger writes

void freeWide(Kv_wchar *w) noexcept { KvMem_RawFree(w); }

bool holdsSurrogate(const Kv_wchar *w, size_t n) noexcept {
    for (size_t i = 0; i < n; i++)
        if (w[i] >= 0xD800 && w[i] <= 0xDFFF) return true;
    return false;
}

/// The text as the C runtime converts it (raw domain), or null: KV_LOCALE_NOMEM in *r when
/// memory ran out, else the text holds a byte sequence that is no character.
Kv_wchar *crtWide(const char *arg, size_t *wlen, int *r) noexcept {
    *r = KV_LOCALE_OK;
    size_t count = kv::win::crtMbstowcs(nullptr, arg, 0);
    if (count == static_cast<size_t>(-1)) return nullptr;
    if (count > SIZE_MAX / sizeof(Kv_wchar) - 1) {
        *r = KV_LOCALE_NOMEM;
        return nullptr;
    }
    auto *buf = static_cast<Kv_wchar *>(KvMem_RawMalloc((count + 1) * sizeof(Kv_wchar)));
    if (!buf) {
        *r = KV_LOCALE_NOMEM;
        return nullptr;
    }
    kv::win::crtMbstowcs(buf, arg, count + 1);
    *wlen = count;
    return buf;
}

/// Decoding through the C runtime: its whole conversion when that holds no surrogate unit
/// (a character past U+FFFF is a pair, so it is refused too), else byte by byte with ASCII
/// copied and other bytes escaped (or an error at the first of them when strict).
int decodeLocaleWithCrt(const char *arg, Kv_wchar **wstr, size_t *wlen, int errors) noexcept {
    size_t count = 0;
    int r;
    Kv_wchar *whole = crtWide(arg, &count, &r);
    if (r != KV_LOCALE_OK) return r;
    if (whole && !holdsSurrogate(whole, count)) {
        *wstr = whole;
        *wlen = count;
        return KV_LOCALE_OK;
    }
    freeWide(whole);
    size_t len = strlen(arg);
    if (len > SIZE_MAX / sizeof(Kv_wchar) - 1) return KV_LOCALE_NOMEM;
    auto *buf = static_cast<Kv_wchar *>(KvMem_RawMalloc((len + 1) * sizeof(Kv_wchar)));
    if (!buf) return KV_LOCALE_NOMEM;
    for (size_t i = 0; i < len; i++) {
        unsigned char b = static_cast<unsigned char>(arg[i]);
        if (b < 0x80) {
            buf[i] = b;
        } else if (errors == KV_ERROR_SURROGATEESCAPE) {
            buf[i] = static_cast<Kv_wchar>(0xDC00 + b);
        } else {
            freeWide(buf);
            *wlen = i;
            return KV_LOCALE_BADDATA;
        }
    }
    buf[len] = 0;
    *wstr = buf;
    *wlen = len;
    return KV_LOCALE_OK;
}

/// Encoding through the C runtime, one 16-bit unit at a time: a surrogate pair is two units
/// that have no form alone, so the pair fails at its high half.
int encodeLocaleWithCrt(const Kv_wchar *text, char **str, size_t *len, size_t *error_pos, int raw, int errors) noexcept {
    char one[MB_LEN_MAX];
    size_t total = 0;
    for (int pass = 0; pass < 2; pass++) {
        char *out = nullptr;
        if (pass == 1) {
            out = static_cast<char *>(raw ? KvMem_RawMalloc(total + 1) : KvMem_Malloc(total + 1));
            if (!out) return KV_LOCALE_NOMEM;
        }
        size_t o = 0;
        for (size_t i = 0; text[i]; i++) {
            Kv_wchar c = text[i];
            if (c >= 0xDC80 && c <= 0xDCFF) {
                if (errors != KV_ERROR_SURROGATEESCAPE) {
                    if (error_pos) *error_pos = i;
                    return KV_LOCALE_BADDATA;
                }
                if (out) out[o] = static_cast<char>(c - 0xDC00);
                o++;
                continue;
            }
            int n = kv::win::crtWctomb(one, c);
            if (n < 0) {
                if (out) raw ? KvMem_RawFree(out) : KvMem_Free(out);
                if (error_pos) *error_pos = i;
                return KV_LOCALE_BADDATA;
            }
            if (out) memcpy(out + o, one, static_cast<size_t>(n));
            o += static_cast<size_t>(n);
        }
        if (pass == 0) {
            total = o;
        } else {
            out[o] = '\0';
            *str = out;
            if (len) *len = o;
        }
    }
    return KV_LOCALE_OK;
}

/// Reads a path object (str, bytes or path-like) into a wide string (mem domain) through the
/// file-system decoder, so that bytes mean what the same bytes mean to `nt`: bytes the
/// file-system encoding refuses raise instead of naming some other file. -1 with the error set.
int pathToWide(KvObject *path, Kv_wchar **out) noexcept {
    KvObject *s = nullptr;
    if (!KvUnicode_FSDecoder(path, &s)) return -1;
    Kv_wchar *w = KvUnicode_AsWideCharString(s, nullptr);
    Kv_DECREF(s);
    if (!w) return -1;
    *out = w;
    return 0;
}

int64_t secondsOfTicks(uint64_t v, int32_t *nsec) noexcept {
    *nsec = static_cast<int32_t>((v % 10000000u) * 100u);
    return static_cast<int64_t>(v / 10000000u) - 11644473600LL;
}

int auditOpen(KvObject *path, KvObject *mode, int flags) noexcept {
    return KvSys_Audit("open", "OOi", path, mode ? mode : Kv_None, flags);
}

/// Runs one blocking system call with the interpreter lock released when this thread holds
/// it, and keeps the call's errno across the re-take of the lock.
template <typename Call>
int blockingWithoutLock(Call call) noexcept {
    if (_KvThreadState_GET() == nullptr) return call();
    int n, err;
    Kv_BEGIN_ALLOW_THREADS
    n = call();
    err = errno;
    Kv_END_ALLOW_THREADS
    errno = err;
    return n;
}

}  // namespace
}  // namespace kv

extern "C" {

/* ---- locale text ---- */

int _Kv_DecodeLocale(const char *arg, Kv_wchar **wstr, size_t *wlen, int current_locale, int errors) KV_NOEXCEPT {
    *wstr = nullptr;
    size_t dummy = 0;
    if (!wlen) wlen = &dummy;
    if (errors != KV_ERROR_STRICT && errors != KV_ERROR_SURROGATEESCAPE) {
        *wlen = 0;
        return KV_LOCALE_BADHANDLER;
    }
    int r = current_locale ? kv::decodeLocaleWithCrt(arg, wstr, wlen, errors)
                           : _Kv_UTF8ToWideAlloc(arg, static_cast<Kv_ssize_t>(strlen(arg)), wstr, wlen, errors);
    if (r != KV_LOCALE_OK) {
        *wstr = nullptr;
        if (r != KV_LOCALE_BADDATA) *wlen = 0;
    }
    return r;
}

Kv_wchar *Kv_DecodeLocale(const char *arg, size_t *size) KV_NOEXCEPT {
    Kv_wchar *w = nullptr;
    size_t n = 0;
    if (_Kv_DecodeLocale(arg, &w, &n, 0, KV_ERROR_SURROGATEESCAPE) != KV_LOCALE_OK) {
        if (size) *size = static_cast<size_t>(-1);
        return nullptr;
    }
    if (size) *size = n;
    return w;
}

int _Kv_EncodeLocale(const Kv_wchar *text, char **str, size_t *len, size_t *error_pos, int current_locale,
                     int errors) KV_NOEXCEPT {
    *str = nullptr;
    int r;
    size_t n = 0;
    if (errors != KV_ERROR_STRICT && errors != KV_ERROR_SURROGATEESCAPE)
        r = KV_LOCALE_BADHANDLER;
    else if (current_locale)
        r = kv::encodeLocaleWithCrt(text, str, &n, error_pos, 1, errors);
    else
        r = _Kv_WideToUTF8Alloc(text, str, &n, error_pos, 1, errors);
    // On failure nothing is handed out: no text, no length, and a position only for bad data.
    if (r != KV_LOCALE_OK) {
        *str = nullptr;
        n = 0;
        if (r != KV_LOCALE_BADDATA && error_pos) *error_pos = 0;
    }
    if (len) *len = n;
    return r;
}

char *Kv_EncodeLocale(const Kv_wchar *text, size_t *error_pos) KV_NOEXCEPT {
    char *s = nullptr;
    size_t n = 0, pos = 0;
    int r = _Kv_WideToUTF8Alloc(text, &s, &n, &pos, 0, KV_ERROR_SURROGATEESCAPE);
    if (r != 0) {
        if (error_pos) *error_pos = r == KV_LOCALE_BADDATA ? pos : static_cast<size_t>(-1);
        return nullptr;
    }
    return s;
}

Kv_wchar *_Kv_LocaleEncodingWide(void) KV_NOEXCEPT {
    char text[23];
    snprintf(text, sizeof text, "cp%u", static_cast<unsigned>(kv::win::GetACP()));
    size_t n = strlen(text);
    auto *w = static_cast<Kv_wchar *>(KvMem_RawMalloc((n + 1) * sizeof(Kv_wchar)));
    if (!w) return nullptr;
    for (size_t i = 0; i <= n; i++) w[i] = static_cast<Kv_wchar>(text[i]);
    return w;
}

KvObject *_Kv_LocaleEncodingName(void) KV_NOEXCEPT {
    Kv_wchar *w = _Kv_LocaleEncodingWide();
    if (!w) return KvErr_NoMemory();
    KvObject *r = KvUnicode_FromWideChar(w, -1);
    KvMem_RawFree(w);
    return r;
}

KvObject *_Kv_ConsoleEncodingOfFd(int fd) KV_NOEXCEPT {
    // A terminal is the host's console; its code page is UTF-8.
    if (kv::win::crtGetOsfhandle(fd) == -1) Kv_RETURN_NONE;
    HANDLE h = reinterpret_cast<HANDLE>(kv::win::crtGetOsfhandle(fd));
    DWORD saved = kv::win::GetLastError();
    bool console = kv::win::GetFileType(h) == FILE_TYPE_CHAR && kv::win::crtIsatty(fd);
    kv::win::SetLastError(saved);
    if (!console) Kv_RETURN_NONE;
    return KvUnicode_FromString("utf-8");
}

KvObject *_Kv_strerror(int err) KV_NOEXCEPT {
    // The numbers are the C runtime's, whose messages are not the host's for the same number.
    const char *text = kv::win::crtStrerror(err);
    return KvUnicode_DecodeUTF8(text, static_cast<Kv_ssize_t>(strlen(text)), "surrogateescape");
}

/* ---- stat ---- */

namespace {

// The mode a Windows file record gives: read-only or not, folder or file, and a symbolic link's
// type in place of either; execute bits come only with a folder.
uint16_t modeOfAttributes(uint32_t attributes, uint32_t tag) noexcept {
    uint16_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    mode |= (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 040111 : 0100000;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && tag == IO_REPARSE_TAG_SYMLINK)
        mode = static_cast<uint16_t>((mode & ~KV_S_IFMT) | KV_S_IFLNK);
    return mode;
}

void setTime(KvStatTime *out, int64_t ticks) noexcept {
    out->sec = kv::secondsOfTicks(static_cast<uint64_t>(ticks), &out->nsec);
}

}  // namespace

void _Kv_FileInfoToStat(const kv::win::FILE_STANDARD_INFO *standard, uint32_t tag,
                        const kv::win::FILE_BASIC_INFO *basic, const kv::win::FILE_ID_INFO *id,
                        KvStatRecord *out) noexcept {
    memset(out, 0, sizeof *out);
    out->st_size = standard->EndOfFile;
    out->st_nlink = standard->NumberOfLinks;
    setTime(&out->st_birthtime_t, basic->CreationTime);
    setTime(&out->st_ctime_t, basic->ChangeTime);
    setTime(&out->st_mtime_t, basic->LastWriteTime);
    setTime(&out->st_atime_t, basic->LastAccessTime);
    if (id) {
        out->st_dev = id->VolumeSerialNumber;
        memcpy(&out->st_ino, id->FileId, 8);
        memcpy(&out->st_ino_high, id->FileId + 8, 8);
    }
    out->st_file_attributes = basic->FileAttributes;
    out->st_reparse_tag = tag;
    out->st_mode = modeOfAttributes(basic->FileAttributes, tag);
}

void _Kv_FillStatFromBasicInfo(const kv::win::FILE_STAT_BASIC_INFORMATION *info, KvStatRecord *out) noexcept {
    memset(out, 0, sizeof *out);
    out->st_size = info->EndOfFile;
    out->st_nlink = info->NumberOfLinks;
    out->st_dev = info->VolumeSerialNumber;
    memcpy(&out->st_ino, info->FileId128, 8);
    memcpy(&out->st_ino_high, info->FileId128 + 8, 8);
    setTime(&out->st_birthtime_t, info->CreationTime);
    setTime(&out->st_ctime_t, info->ChangeTime);
    setTime(&out->st_mtime_t, info->LastWriteTime);
    setTime(&out->st_atime_t, info->LastAccessTime);
    out->st_file_attributes = info->FileAttributes;
    out->st_reparse_tag = info->ReparseTag;
    uint16_t mode = modeOfAttributes(info->FileAttributes, info->ReparseTag);
    // The device the name is on may say more than the attributes; the permission bits stay.
    uint16_t type = 0;
    switch (info->DeviceType) {
    case 3: case 8: case 20: type = KV_S_IFBLK; break;
    case 11: case 15: case 21: case 22: case 24: case 27: case 28: case 29: case 43: case 80: type = KV_S_IFCHR; break;
    case 17: type = KV_S_IFIFO; break;
    case 2: case 4: case 5: case 6: case 7: case 36: break;
    default:
        if (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) type = KV_S_IFDIR;
        break;
    }
    if (type) mode = static_cast<uint16_t>((mode & ~KV_S_IFMT) | type);
    out->st_mode = mode;
}

int _Kv_fstat_noraise(int fd, KvStatRecord *status) KV_NOEXCEPT {
    intptr_t h = _Kv_OsHandleOfFdQuiet(fd);
    if (h == -1) {
        kv::win::SetLastError(ERROR_INVALID_HANDLE);
        errno = KV_EBADF;
        return -1;
    }
    memset(status, 0, sizeof *status);
    kv::win::SetLastError(ERROR_SUCCESS);
    auto handle = reinterpret_cast<HANDLE>(h);
    DWORD type = kv::win::GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN) {
        DWORD e = kv::win::GetLastError();
        if (e != 0) {
            errno = e == ERROR_INVALID_HANDLE ? KV_EBADF : KV_EINVAL;
            return -1;
        }
        return 0;
    }
    if (type == FILE_TYPE_CHAR) {
        status->st_mode = KV_S_IFCHR;
        return 0;
    }
    if (type == FILE_TYPE_PIPE) {
        status->st_mode = KV_S_IFIFO;
        return 0;
    }
    // A descriptor's st_ctime is when the file last changed, its st_birthtime when it was made.
    kv::win::FILE_STANDARD_INFO standard;
    kv::win::FILE_BASIC_INFO basic;
    kv::win::FILE_ID_INFO id;
    if (!kv::win::GetFileInformationByHandleEx(handle, kv::win::FileStandardInfo, &standard, sizeof standard) ||
        !kv::win::GetFileInformationByHandleEx(handle, kv::win::FileBasicInfo, &basic, sizeof basic)) {
        errno = kv::win::GetLastError() == ERROR_INVALID_HANDLE ? KV_EBADF : KV_EACCES;
        return -1;
    }
    bool haveId = kv::win::GetFileInformationByHandleEx(handle, kv::win::FileIdInfo, &id, sizeof id);
    _Kv_FileInfoToStat(&standard, 0, &basic, haveId ? &id : nullptr, status);
    return 0;
}

int _Kv_fstat(int fd, KvStatRecord *status) KV_NOEXCEPT {
    if (_Kv_fstat_noraise(fd, status) == 0) return 0;
    KvErr_SetFromErrno(KvExc_OSError);
    return -1;
}

int _Kv_stat(KvObject *path, KvStatRecord *status) KV_NOEXCEPT {
    Kv_wchar *w = nullptr;
    if (kv::pathToWide(path, &w) < 0) return -2;
    memset(status, 0, sizeof *status);
    uint16_t mode = 0;
    int r = kv::win::crtWStatMode(w, &mode);
    int saved = errno;
    KvMem_Free(w);
    errno = saved;
    if (r == 0) status->st_mode = mode;
    return r;
}

/* ---- inheritance ---- */

int _Kv_GetHandleInheritable(int fd, int raise) KV_NOEXCEPT {
    intptr_t h = _Kv_OsHandleOfFdQuiet(fd);
    if (h == -1) {
        if (raise) {
            errno = KV_EBADF;
            KvErr_SetFromErrno(KvExc_OSError);
        }
        return -1;
    }
    DWORD flags = 0;
    if (!kv::win::GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) {
        if (raise) KvErr_SetFromWindowsErr(0);
        return -1;
    }
    return (flags & HANDLE_FLAG_INHERIT) ? 1 : 0;
}

static int setInheritable(int fd, int inheritable, int *atomic, int raise) noexcept {
    if (atomic && !inheritable) {
        if (*atomic == -1) {
            int cur = _Kv_GetHandleInheritable(fd, raise);
            if (cur < 0) return -1;
            *atomic = cur == 0 ? 1 : 0;
        }
        if (*atomic == 1) return 0;
    }
    intptr_t h = _Kv_OsHandleOfFdQuiet(fd);
    if (h == -1) {
        errno = KV_EBADF;
        if (raise) KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    if (!kv::win::SetHandleInformation(reinterpret_cast<HANDLE>(h), HANDLE_FLAG_INHERIT,
                                       inheritable ? HANDLE_FLAG_INHERIT : 0)) {
        if (raise) KvErr_SetFromWindowsErr(0);
        return -1;
    }
    return 0;
}

int _Kv_set_inheritable(int fd, int inheritable, int *atomic_flag_works) KV_NOEXCEPT {
    return setInheritable(fd, inheritable, atomic_flag_works, 1);
}

int _Kv_set_inheritable_async_safe(int fd, int inheritable, int *atomic_flag_works) KV_NOEXCEPT {
    return setInheritable(fd, inheritable, atomic_flag_works, 0);
}

/* ---- opening ---- */

int _Kv_open(const char *pathname, int flags) KV_NOEXCEPT {
    flags |= kv::win::CRT_O_NOINHERIT;
    KvObject *path = KvUnicode_DecodeFSDefault(pathname);
    if (!path) return -1;
    if (kv::auditOpen(path, nullptr, flags) < 0) {
        Kv_DECREF(path);
        return -1;
    }
    Kv_wchar *w = nullptr;
    if (kv::pathToWide(path, &w) < 0) {
        Kv_DECREF(path);
        return -1;
    }
    int fd;
    for (;;) {
        fd = kv::blockingWithoutLock([&] { return kv::win::crtWOpen(w, flags, 0666); });
        if (fd >= 0 || errno != KV_EINTR) break;
        if (KvErr_CheckSignals() < 0) break;
    }
    int saved = errno;
    KvMem_Free(w);
    if (fd < 0 && !KvErr_Occurred()) {
        errno = saved;
        KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, path);
    }
    Kv_DECREF(path);
    errno = saved;
    return fd;
}

int _Kv_open_noraise(const char *pathname, int flags) KV_NOEXCEPT {
    return kv::win::crtOpen(pathname, flags | kv::win::CRT_O_NOINHERIT, 0666);
}

FILE *Kv_fopen(KvObject *path, const char *mode) KV_NOEXCEPT {
    KvObject *modeObj = KvUnicode_FromString(mode);
    if (!modeObj) return nullptr;
    int audit = kv::auditOpen(path, modeObj, 0);
    Kv_DECREF(modeObj);
    if (audit < 0) return nullptr;
    if (strlen(mode) > 10) {
        errno = KV_EINVAL;
        KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, path);
        return nullptr;
    }
    Kv_wchar *w = nullptr;
    if (kv::pathToWide(path, &w) < 0) return nullptr;
    char *host = kv::win::HostPathFromWide(w);
    KvMem_Free(w);
    if (!host) {
        errno = kv::win::CrtErrnoFromHost(errno);
        KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, path);
        return nullptr;
    }
    // The stream sits on a plain host descriptor opened as Windows opens by name, so a
    // read-only file or a folder is refused before anything is emptied; the host fopen would
    // let the super-user truncate it. 'e' (non-inheritable) is O_CLOEXEC; 't', 'N', 'b' and
    // the C runtime's other letters change nothing here.
    const char kind = mode[0];
    int flags = kind == 'r' ? 0 : kind == 'w' ? O_CREAT | O_TRUNC : kind == 'a' ? O_CREAT | O_APPEND : -1;
    if (flags < 0) {
        free(host);
        errno = KV_EINVAL;
        KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, path);
        return nullptr;
    }
    const bool update = strchr(mode + 1, '+') != nullptr;
    flags |= (update ? O_RDWR : kind == 'r' ? O_RDONLY : O_WRONLY) | O_CLOEXEC;
    if (kind == 'w' && strchr(mode + 1, 'x')) flags |= O_EXCL;
    const char streamMode[3] = {kind, update ? '+' : '\0', '\0'};
    int fd;
    for (;;) {
        errno = 0;
        fd = kv::blockingWithoutLock([&] { return kv::win::OpenHostAsWindows(host, flags, 0666); });
        if (fd >= 0 || errno != EINTR) break;
        if (KvErr_CheckSignals() < 0) {
            free(host);
            return nullptr;
        }
    }
    FILE *f = fd >= 0 ? fdopen(fd, streamMode) : nullptr;
    int saved = kv::win::CrtErrnoFromHost(errno);
    if (fd >= 0 && !f) ::close(fd);
    free(host);
    if (!f) {
        errno = saved;
        KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, path);
        return nullptr;
    }
    return f;
}

int Kv_fclose(FILE *file) KV_NOEXCEPT { return fclose(file); }

/* ---- reading and writing ---- */

Kv_ssize_t _Kv_ReadFd(int fd, void *buf, size_t count) KV_NOEXCEPT {
    if (count > kv::kMaxIO) count = kv::kMaxIO;
    int n;
    for (;;) {
        errno = 0;
        // A read may block for long (pipes, consoles): the other threads run meanwhile.
        n = kv::blockingWithoutLock([&] { return kv::win::crtRead(fd, buf, static_cast<unsigned>(count)); });
        if (n >= 0 || errno != KV_EINTR) break;
        if (KvErr_CheckSignals() < 0) {
            // Whatever the handler did to errno, callers must not take its exception for
            // "no data now" (EAGAIN) and clear it.
            errno = KV_EINTR;
            return -1;
        }
    }
    if (n < 0) {
        int saved = errno;
        KvErr_SetFromErrno(KvExc_OSError);
        errno = saved;
        return -1;
    }
    return n;
}

Kv_ssize_t _Kv_WriteFdCommon(int fd, const void *buf, size_t count, int gil_held) KV_NOEXCEPT {
    if (count > kv::kConsoleChunk && kv::win::crtIsatty(fd)) count = kv::kConsoleChunk;
    else if (count > kv::kMaxIO) count = kv::kMaxIO;
    int n;
    for (;;) {
        errno = 0;
        n = gil_held ? kv::blockingWithoutLock([&] { return kv::win::crtWrite(fd, buf, static_cast<unsigned>(count)); })
                     : kv::win::crtWrite(fd, buf, static_cast<unsigned>(count));
        if (n >= 0) break;
        if (errno == KV_EINTR) {
            if (gil_held && KvErr_CheckSignals() < 0) {
                errno = KV_EINTR;
                return -1;
            }
            continue;
        }
        break;
    }
    if (n < 0) {
        int saved = errno;
        if (gil_held) KvErr_SetFromErrno(KvExc_OSError);
        errno = saved;
        return -1;
    }
    return n;
}

Kv_ssize_t _Kv_write(int fd, const void *buf, size_t count) KV_NOEXCEPT {
    return _Kv_WriteFdCommon(fd, buf, count, 1);
}

Kv_ssize_t _Kv_write_noraise(int fd, const void *buf, size_t count) KV_NOEXCEPT {
    return _Kv_WriteFdCommon(fd, buf, count, 0);
}

int _Kv_dup(int fd) KV_NOEXCEPT {
    if (_Kv_OsHandleOfFdQuiet(fd) == -1) {
        errno = KV_EBADF;
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    int nfd = kv::win::crtDup(fd);
    if (nfd < 0) {
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    if (_Kv_set_inheritable(nfd, 0, nullptr) < 0) {
        kv::win::crtClose(nfd);
        return -1;
    }
    return nfd;
}

intptr_t _Kv_get_osfhandle(int fd) KV_NOEXCEPT {
    intptr_t h = kv::win::crtGetOsfhandle(fd);
    if (h == -1) KvErr_SetFromErrno(KvExc_OSError);
    return h;
}

intptr_t _Kv_OsHandleOfFdQuiet(int fd) KV_NOEXCEPT {
    int saved = errno;
    intptr_t h = kv::win::crtGetOsfhandle(fd);
    errno = saved;
    return h;
}

int _Kv_FdFromOsHandleQuiet(intptr_t handle, int flags) KV_NOEXCEPT {
    int saved = errno;
    int fd = kv::win::crtOpenOsfhandle(handle, flags);
    errno = saved;
    return fd;
}

void _Kv_closerange(int first, int last) KV_NOEXCEPT {
    int saved = errno;
    kv::win::crtCloseRange(first, last);
    errno = saved;
}

int _Kv_IsValidFD(int fd) KV_NOEXCEPT {
    if (fd < 0) return 0;
    intptr_t h = _Kv_OsHandleOfFdQuiet(fd);
    if (h == -1) return 0;
    DWORD saved = kv::win::GetLastError();
    int ok = kv::win::GetFileType(reinterpret_cast<HANDLE>(h)) != FILE_TYPE_UNKNOWN;
    kv::win::SetLastError(saved);
    return ok;
}

}  // extern "C"

extern "C" KvObject *_Kv_LocaleConvText(const char *field, const char *errors) KV_NOEXCEPT {
    if (!field) field = "";
    size_t n = 0;
    int r;
    Kv_wchar *w = kv::crtWide(field, &n, &r);
    if (r == KV_LOCALE_NOMEM) return KvErr_NoMemory();
    if (!w) return KvUnicode_DecodeLocale(field, errors);
    KvObject *s = KvUnicode_FromWideChar(w, static_cast<Kv_ssize_t>(n));
    KvMem_RawFree(w);
    return s;
}

extern "C" int _Kv_LocaleNumericSeparators(struct lconv *lc, KvObject **decimal_point,
                                           KvObject **thousands_sep) KV_NOEXCEPT {
    *decimal_point = _Kv_LocaleConvText(lc->decimal_point, "surrogateescape");
    if (!*decimal_point) return -1;
    *thousands_sep = _Kv_LocaleConvText(lc->thousands_sep, "surrogateescape");
    if (!*thousands_sep) {
        Kv_CLEAR(*decimal_point);
        return -1;
    }
    return 0;
}
