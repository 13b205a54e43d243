// Modules/nt/nt_fileops.cpp: the `nt` module's file status and the single-file operations
// (mkdir, rmdir, unlink, rename/replace, open/close/read/write). Each makes the Windows call
// the stand-in layer gives, and reports failures with the Windows error (or, for descriptor
// calls, the C runtime errno) that Windows reports.

#include "nt_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../windows/winapi.h"

namespace kv::nt {
namespace {

// The folder bit as Windows defines it for file attributes; markExecutable tests it so that a
// folder named "tools.exe" gets no execute bits.
constexpr uint32_t kAttrDirectory = 0x10;

// Runs a host call with the interpreter lock let go, keeping its errno: an open is weighed
// against other programs' opens, which may wait for another program.
template <class Call>
auto withoutLock(Call call) noexcept {
    // From here until KvEval_RestoreThread the callable runs without the interpreter lock, so it
    // may use plain C data but must not touch interpreter objects or raise.
    KvThreadState *save = KvEval_SaveThread();
    auto result = call();
    // errno is copied before the lock is taken back, because retaking it can overwrite errno, and
    // ntOpen tests errno for KV_EINTR straight after this returns.
    int err = errno;
    KvEval_RestoreThread(save);
    errno = err;
    return result;
}

// Windows marks these suffixes executable; trailing dots and blanks do not count unless
// the path bypasses name normalisation with the long-path prefix.
bool hasExecutableSuffix(const Kv_wchar *path) noexcept {
    if (!path) return false;
    size_t n = 0;
    while (path[n]) ++n;
    bool longPrefix = n >= 4 && path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\';
    if (!longPrefix)
        while (n > 0 && (path[n - 1] == u'.' || path[n - 1] == u' ')) --n;
    // Tested after the trimming, so the four reads below stay inside the string. "a.exe. " is cut
    // from 7 characters to 5 and its tail is ".exe"; a name that is just ".exe" also passes.
    if (n < 4) return false;
    char tail[5] = {0};
    for (int i = 0; i < 4; ++i) {
        Kv_wchar c = path[n - 4 + i];
        // A non-ASCII character is refused before the narrowing cast below; otherwise a wide
        // character whose low byte happened to equal a letter could match a suffix.
        if (c >= 0x80) return false;
        tail[i] = static_cast<char>(c >= u'A' && c <= u'Z' ? c + 32 : c);
    }
    return !strcmp(tail, ".exe") || !strcmp(tail, ".bat") || !strcmp(tail, ".cmd") || !strcmp(tail, ".com");
}

// seconds * 10**9 + nanoseconds, in 64 bits while that cannot overflow.
KvObject *nanoseconds(KvOSModuleState *state, const KvStatTime &t) noexcept {
    // The limits leave room for the nanoseconds: 9223372035 seconds plus 999999999 ns gives
    // 9223372035999999999, below the 64-bit maximum of 9223372036854775807, while one second more
    // could pass it. At the lower end, -9223372036 seconds still fits.
    if (t.sec >= -9223372036LL && t.sec <= 9223372035LL)
        return KvLong_FromLongLong(t.sec * 1000000000LL + t.nsec);
    // Outside that range the sum is made with interpreter integers, which do not overflow. Each
    // step runs only if the one before it succeeded, so a failure falls through to a null result
    // with the error still set, and the XDECREF calls accept the nulls.
    KvObject *sec = KvLong_FromLongLong(t.sec);
    KvObject *scaled = sec ? KvNumber_Multiply(sec, state->ns_per_second) : nullptr;
    Kv_XDECREF(sec);
    KvObject *ns = scaled ? KvLong_FromLong(t.nsec) : nullptr;
    KvObject *sum = ns ? KvNumber_Add(scaled, ns) : nullptr;
    Kv_XDECREF(scaled);
    Kv_XDECREF(ns);
    return sum;
}

// A double near 1.7 billion seconds resolves about 0.24 microseconds, so the fraction is rounded
// here; the exact value is the one that nanoseconds() gives.
KvObject *floatTime(const KvStatTime &t) noexcept {
    return KvFloat_FromDouble(static_cast<double>(t.sec) + t.nsec * 1e-9);
}

// One path argument parsed from "name" with the given options; 0, or -1 with the error set.
struct PathGuard {
    KvPathArg arg;
    // Runs on every return from the functions that hold a guard, also after a failed conversion,
    // so they need no cleanup of their own. Pointers taken from arg, such as wide_path, must not
    // be used after the guard's scope ends.
    ~PathGuard() { releasePathArg(&arg); }
};

// The options go into the guard before convertPathArg is called with it. That call returns nonzero
// for success, which is turned here into the 0 or -1 that callers test with "< 0".
int takePath(KvObject *obj, PathGuard &guard, const char *func, const char *argName, bool acceptFd,
             bool allowNone) noexcept {
    guard.arg.func_name = func;
    guard.arg.arg_name = argName;
    guard.arg.accept_fd = acceptFd;
    guard.arg.allow_none = allowNone;
    return convertPathArg(obj, &guard.arg) ? 0 : -1;
}

// followObj null: lstat, which never follows.
KvObject *statCommon(KvObject *module, const char *func, KvObject *pathObj, KvObject *dirFdObj,
                     KvObject *followObj, bool acceptFd) noexcept {
    PathGuard path;
    if (takePath(pathObj, path, func, nullptr, acceptFd, false) < 0) return nullptr;
    int dirFd = kNoDirFd;
    if (dirFdObj && !convertDirFd(dirFdObj, &dirFd)) return nullptr;
    // The truth test can run the object's own code and fail, hence the check for a negative
    // result. The null that ntLstat passes gives 0, which means do not follow.
    int follow = followObj ? KvObject_IsTrue(followObj) : 0;
    if (follow < 0) return nullptr;
    // An open descriptor already refers to its file, so a request not to follow links cannot be
    // honoured and is refused instead of being ignored.
    if (path.arg.given_as_fd && !follow) {
        KvErr_Format(KvExc_ValueError, "%s: cannot use fd and follow_symlinks together", func);
        return nullptr;
    }
    KvStatRecord st;
    DWORD err = 0;
    int rc;
    Kv_BEGIN_ALLOW_THREADS
    kv::win::SetLastError(0);
    // Both calls report failure through the thread's last error, which was set to 0 just before.
    // If it is still 0 after a failure, ERROR_INVALID_HANDLE is raised in its place.
    rc = path.arg.given_as_fd ? _Kv_fstat_noraise(path.arg.fd_value, &st) : statPath(path.arg.wide_path, &st, follow);
    // Read before the lock is retaken, since waiting for the lock may itself change the thread's
    // last error.
    err = kv::win::GetLastError();
    Kv_END_ALLOW_THREADS
    if (rc < 0) return raiseWinError(err ? err : ERROR_INVALID_HANDLE, path.arg.path_object);
    return makeStatResult(module, st);
}

// The body shared by unlink and remove: a folder's link or junction goes as a folder, by
// RemoveDirectoryW; anything else by DeleteFileW, which refuses a real folder.
KvObject *removeFile(KvObject *args, KvObject *kwargs, const char *func) noexcept {
    static const char *const kwlist[] = {"path", "dir_fd", nullptr};
    KvObject *pathObj = nullptr, *dirFdObj = nullptr;
    char format[32];
    // The text after the colon is the function name for argument errors, so "unlink" gives
    // "O|$O:unlink". The names passed in are short enough for the 32-byte buffer.
    snprintf(format, sizeof format, "O|$O:%s", func);
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &pathObj, &dirFdObj)) return nullptr;
    PathGuard path;
    if (takePath(pathObj, path, func, nullptr, false, false) < 0) return nullptr;
    int dirFd = kNoDirFd;
    if (dirFdObj && !convertDirFd(dirFdObj, &dirFd)) return nullptr;
    // The hooks run before anything is touched, so one that raises leaves the file in place. Both
    // unlink and remove announce themselves as "os.remove".
    if (KvSys_Audit("os.remove", "Oi", path.arg.path_object, -1) < 0) return nullptr;
    const Kv_wchar *name = path.arg.wide_path;
    DWORD err;
    if (!unlockedWinCall(&err, [&] {
            kv::win::WIN32_FILE_ATTRIBUTE_DATA info;
            bool folderLink = false;
            // This query describes a link itself, not its target. If it or the search below fails,
            // folderLink stays false and DeleteFileW produces the error that is reported.
            if (kv::win::GetFileAttributesExW(name, kv::win::GetFileExInfoStandard, &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                // The attributes say only that there is a reparse point, not which kind; the tag
                // comes from the directory entry, in dwReserved0.
                kv::win::WIN32_FIND_DATAW entry;
                HANDLE search = kv::win::FindFirstFileW(name, &entry);
                if (search != INVALID_HANDLE_VALUE) {
                    kv::win::FindClose(search);
                    // Only these two tags count as folder links. A folder with another kind of
                    // reparse point holds real content, so it goes to DeleteFileW and is refused.
                    folderLink = entry.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                                 entry.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
                }
            }
            // On a link or junction RemoveDirectoryW removes the link and leaves the target folder
            // and its files alone.
            return folderLink ? kv::win::RemoveDirectoryW(name) : kv::win::DeleteFileW(name);
        }))
        return raiseWinError(err, path.arg.path_object);
    Kv_RETURN_NONE;
}

KvObject *renameCommon(KvObject *args, KvObject *kwargs, const char *func, bool replace) noexcept {
    static const char *const kwlist[] = {"src", "dst", "src_dir_fd", "dst_dir_fd", nullptr};
    KvObject *srcObj = nullptr, *dstObj = nullptr, *srcFdObj = nullptr, *dstFdObj = nullptr;
    char format[32];
    snprintf(format, sizeof format, "OO|$OO:%s", func);
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &srcObj, &dstObj, &srcFdObj, &dstFdObj))
        return nullptr;
    PathGuard src, dst;
    if (takePath(srcObj, src, func, "src", false, false) < 0) return nullptr;
    if (takePath(dstObj, dst, func, "dst", false, false) < 0) return nullptr;
    int srcFd = kNoDirFd, dstFd = kNoDirFd;
    if (srcFdObj && !convertOptionalFd(srcFdObj, &srcFd)) return nullptr;
    if (dstFdObj && !convertOptionalFd(dstFdObj, &dstFd)) return nullptr;
    // A directory descriptor for either side is refused before the audit event and the move, so no
    // partial work is done.
    if (srcFd != kNoDirFd || dstFd != kNoDirFd) {
        KvErr_Format(KvExc_NotImplementedError, "%s%s%s unavailable on this platform", func, ": ",
                     "src_dir_fd and dst_dir_fd");
        return nullptr;
    }
    if (KvSys_Audit("os.rename", "OOii", src.arg.path_object, dst.arg.path_object, -1, -1) < 0) return nullptr;
    DWORD err;
    if (!unlockedWinCall(&err, [&] {
            // Without MOVEFILE_REPLACE_EXISTING the move fails when the destination exists, which
            // is the whole difference between rename and replace. Copying is not allowed by the
            // flags either, so moving a file to another volume fails.
            return kv::win::MoveFileExW(src.arg.wide_path, dst.arg.wide_path, replace ? MOVEFILE_REPLACE_EXISTING : 0);
        }))
        return raiseWinError(err, src.arg.path_object, dst.arg.path_object);
    Kv_RETURN_NONE;
}

}  // namespace

namespace {

// Asking for attributes alone lets the stat open files whose contents the caller has no right to
// read.
constexpr DWORD kFileReadAttributes = 0x80u;
// A symbolic link's tag 0xA000000C and a junction's 0xA0000003 both contain this bit; a tag such
// as 0x8000001B does not, and such a point is treated as the file itself and not as a link.
constexpr uint32_t kNameSurrogate = 0x20000000u;   // the reparse tags of links and junctions

// The missing-file errors the stat of a name gives up on at once.
bool statMissing(DWORD e) noexcept { return e == 2 || e == 3 || e == 21 || e == 67; }

// Windows marks these suffixes executable on anything but a folder.
void markExecutable(const Kv_wchar *path, uint32_t attributes, KvStatRecord *st) noexcept {
    // Adds execute permission for owner, group and others at once, so a mode of 0100666 becomes
    // 0100777.
    if (!(attributes & kAttrDirectory) && hasExecutableSuffix(path)) st->st_mode |= 0111;
}

// The record of a name its parent folder's entry tells, for a file that cannot be opened to
// be looked at: 0, or -1 with the Windows error set (the open's `openError` where the entry
// says no more).
int statFromEntry(const Kv_wchar *path, KvStatRecord *st, bool traverse, DWORD openError) noexcept {
    size_t n = 0;
    while (path[n]) n++;
    auto isSep = [](Kv_wchar c) { return c == u'\\' || c == u'/'; };
    Kv_wchar *stripped = nullptr;
    const Kv_wchar *name = path;
    // FindFirstFileW does not accept a name that ends in a separator, so a trimmed copy is
    // searched. "C:\dir\" becomes "C:\dir", while "C:\" shrinks to "C:" and gives up with the
    // open's error.
    if (n > 0 && isSep(path[n - 1])) {
        stripped = static_cast<Kv_wchar *>(malloc((n + 1) * sizeof(Kv_wchar)));
        if (!stripped) {
            kv::win::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        memcpy(stripped, path, (n + 1) * sizeof(Kv_wchar));
        while (n > 0 && isSep(stripped[n - 1])) stripped[--n] = 0;
        // A root or a bare drive has no entry in a parent folder.
        if (n == 0 || (n == 2 && stripped[1] == u':')) {
            // Freed before the error is set, because free may change the last error.
            free(stripped);
            kv::win::SetLastError(openError);
            return -1;
        }
        name = stripped;
    }
    kv::win::WIN32_FIND_DATAW data;
    HANDLE search = kv::win::FindFirstFileW(name, &data);
    // Saved at once for the same reason: the free below could overwrite it. The copy can be freed
    // there because the search has already used the name.
    DWORD searchError = kv::win::GetLastError();
    free(stripped);
    if (search == INVALID_HANDLE_VALUE) {
        // If the name has vanished since the failed open, the missing-file error is the truer one;
        // any other search failure says less than the open's own error.
        kv::win::SetLastError(statMissing(searchError) ? searchError : openError);
        return -1;
    }
    kv::win::FindClose(search);
    bool reparse = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    // The entry describes the reparse point and not what it leads to. That is a right answer only
    // for a link the caller does not want followed; in the other cases the open's error stands.
    if (reparse && (traverse || !(data.dwReserved0 & kNameSurrogate))) {
        kv::win::SetLastError(openError);
        return -1;
    }
    statFromFindData(data, st);
    markExecutable(path, data.dwFileAttributes, st);
    return 0;
}

// The part of the stat of a name that opens it; 0, or -1 with the Windows error set.
int statPathByHandle(const Kv_wchar *path, KvStatRecord *st, bool traverse) noexcept {
    // Set once Windows has said that the reparse point cannot be followed. It then keeps the code
    // below from asking to follow it again.
    bool cantAccess = false;
    // Runs at most twice. A second pass starts only after a reparse point that is no link was
    // opened unfollowed, and it begins with traverse set; if following then fails, cantAccess
    // rules out a third.
    for (;;) {
        // FILE_FLAG_BACKUP_SEMANTICS is required to open a folder at all.
        // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself in place of its target.
        DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (traverse ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
        HANDLE h = kv::win::CreateFileW(path, kFileReadAttributes, 0, nullptr, OPEN_EXISTING, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD openError = kv::win::GetLastError();
            // The name exists but is locked or protected, so its entry in the parent folder is
            // used instead; reading that needs no handle to the file.
            if (openError == ERROR_ACCESS_DENIED || openError == ERROR_SHARING_VIOLATION)
                return statFromEntry(path, st, traverse, openError);
            if (openError == ERROR_INVALID_PARAMETER) {
                // What opens only with access to its data: a pipe, the console.
                h = kv::win::CreateFileW(path, GENERIC_READ | kFileReadAttributes, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, flags, nullptr);
            } else if (openError == ERROR_CANT_ACCESS_FILE) {
                cantAccess = true;
                // Reopens the point itself so that its tag can be read: a link is then reported as
                // a failure, other kinds are described as they are. If nothing was to be followed
                // there is no second way in, and h stays invalid.
                if (traverse) {
                    traverse = false;
                    h = kv::win::CreateFileW(path, kFileReadAttributes, 0, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
                }
            }
            if (h == INVALID_HANDLE_VALUE) {
                // The retry may have replaced the last error, so the first open's error is put
                // back. For other errors there was no retry and the last error still holds.
                if (openError == ERROR_INVALID_PARAMETER || openError == ERROR_CANT_ACCESS_FILE)
                    kv::win::SetLastError(openError);
                return -1;
            }
        }
        DWORD failure = 0;
        bool followAgain = false;
        // GetFileType returns FILE_TYPE_UNKNOWN both for an unknown kind and for a failure; only a
        // last error that started at 0 tells them apart.
        kv::win::SetLastError(0);
        DWORD type = kv::win::GetFileType(h);
        DWORD typeError = kv::win::GetLastError();
        if (type == FILE_TYPE_DISK) {
            // These defaults say "no reparse point" and stay in force when following, since the
            // handle is then on the target and the tag is not queried.
            kv::win::FILE_ATTRIBUTE_TAG_INFO tagged{FILE_ATTRIBUTE_NORMAL, 0};
            if (!traverse && !kv::win::GetFileInformationByHandleEx(h, kv::win::FileAttributeTagInfo, &tagged,
                                                                    sizeof tagged)) {
                DWORD e = kv::win::GetLastError();
                // These three errors mean that the device or file system does not support the
                // query, which counts as having no reparse point. Other errors end the stat.
                if (e != ERROR_INVALID_FUNCTION && e != ERROR_NOT_SUPPORTED && e != ERROR_INVALID_PARAMETER) failure = e;
                tagged = {FILE_ATTRIBUTE_NORMAL, 0};
            }
            if (!failure && (tagged.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                if (tagged.ReparseTag & kNameSurrogate) {
                    if (cantAccess) failure = ERROR_CANT_ACCESS_FILE;   // else the link itself is described
                } else if (!cantAccess) {
                    followAgain = true;   // a reparse point that is no link is followed
                }
            }
            if (!failure && !followAgain) {
                kv::win::FILE_STANDARD_INFO standard;
                kv::win::FILE_BASIC_INFO basic;
                kv::win::FILE_ID_INFO id;
                if (kv::win::GetFileInformationByHandleEx(h, kv::win::FileStandardInfo, &standard, sizeof standard) &&
                    kv::win::GetFileInformationByHandleEx(h, kv::win::FileBasicInfo, &basic, sizeof basic)) {
                    // Not every file system supplies this id, so its absence is no failure; a null
                    // is passed on instead.
                    bool haveId = kv::win::GetFileInformationByHandleEx(h, kv::win::FileIdInfo, &id, sizeof id);
                    _Kv_FileInfoToStat(&standard, tagged.ReparseTag, &basic, haveId ? &id : nullptr, st);
                    markExecutable(path, basic.FileAttributes, st);
                } else {
                    // The two queries are joined by &&, so the last error belongs to the first one
                    // that failed.
                    DWORD e = kv::win::GetLastError();
                    if (e != ERROR_INVALID_FUNCTION && e != ERROR_NOT_SUPPORTED && e != ERROR_INVALID_PARAMETER) {
                        failure = e;
                    } else {
                        memset(st, 0, sizeof *st);
                        st->st_mode = KV_S_IFBLK;   // a volume: a device without permission bits
                    }
                }
            }
        } else if (type != FILE_TYPE_UNKNOWN || typeError == 0) {
            // A device or a pipe has no file record: only its kind is told.
            memset(st, 0, sizeof *st);
            // Asked by name, not by handle. If no branch below matches, st_mode stays 0 from the
            // memset and the stat still succeeds.
            DWORD attributes = kv::win::GetFileAttributesW(path);
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                st->st_mode = KV_S_IFDIR;
            else if (type == FILE_TYPE_CHAR)
                st->st_mode = KV_S_IFCHR;
            else if (type == FILE_TYPE_PIPE)
                st->st_mode = KV_S_IFIFO;
        } else {
            failure = typeError;
        }
        // The handle is closed before the failure code is set, because closing may change the last
        // error. A failed close is reported only when nothing failed earlier.
        if (!kv::win::CloseFileHandle(h) && !failure) return -1;
        if (failure) {
            kv::win::SetLastError(failure);
            return -1;
        }
        if (!followAgain) return 0;
        traverse = true;
    }
}

}  // namespace

void statFromFindData(const kv::win::WIN32_FIND_DATAW &data, KvStatRecord *st) noexcept {
    auto ticks = [](const kv::win::FILETIME &t) {
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. The result counts 100-nanosecond steps.
        return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    // The values follow the structure's field order: creation, access, write, change, attributes.
    // A directory entry has no change time, so that field is 0.
    kv::win::FILE_BASIC_INFO basic{ticks(data.ftCreationTime), ticks(data.ftLastAccessTime),
                                   ticks(data.ftLastWriteTime), 0, data.dwFileAttributes};
    kv::win::FILE_STANDARD_INFO standard{};
    // A high half of 1 with a low half of 0 is 4294967296 bytes; using the low half alone would
    // report such a file as empty.
    standard.EndOfFile = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    // dwReserved0 holds a tag only when the reparse attribute is set; otherwise its content is
    // undefined, so 0 is used.
    uint32_t tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
    _Kv_FileInfoToStat(&standard, tag, &basic, nullptr, st);
}

int statPath(const Kv_wchar *path, KvStatRecord *st, bool traverse) noexcept {
    kv::win::FILE_STAT_BASIC_INFORMATION info;
    int rc;
    // One query by name, with no handle to open or close, answers for ordinary files. Where it
    // fails for a reason other than a missing name, the slower route through statPathByHandle is
    // tried.
    if (kv::win::GetFileInformationByName(path, kv::win::FileStatBasicByNameInfo, &info, sizeof info)) {
        // A link described as itself needs no open; anything to follow does.
        if (!(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || (!traverse && (info.ReparseTag & kNameSurrogate))) {
            _Kv_FillStatFromBasicInfo(&info, st);
            markExecutable(path, info.FileAttributes, st);
            rc = 0;
        } else {
            rc = statPathByHandle(path, st, traverse);
        }
    } else {
        // For a missing name the last error is left as the query set it, and statCommon reads it
        // from there.
        rc = statMissing(kv::win::GetLastError()) ? -1 : statPathByHandle(path, st, traverse);
    }
    errno = 0;
    // For names the change-time fields report the creation time, as on Windows.
    if (rc == 0) st->st_ctime_t = st->st_birthtime_t;
    return rc;
}

KvObject *makeStatResult(KvObject *module, const KvStatRecord &st) noexcept {
    KvOSModuleState *state = stateOf(module);
    KvObject *result = KvStructSequence_New(reinterpret_cast<KvTypeObject *>(state->stat_result_type));
    if (!result) return nullptr;
    KvObject *ino;
    // A file id wider than 64 bits is joined as high * 2^64 + low: high 1 and low 5 give
    // 18446744073709551621. Any null in the chain leaves ino null, which the loop below catches.
    if (st.st_ino_high) {
        KvObject *high = KvLong_FromUnsignedLongLong(st.st_ino_high);
        KvObject *shift = high ? KvLong_FromLong(64) : nullptr;
        KvObject *shifted = shift ? KvNumber_Lshift(high, shift) : nullptr;
        KvObject *low = shifted ? KvLong_FromUnsignedLongLong(st.st_ino) : nullptr;
        ino = low ? KvNumber_Add(shifted, low) : nullptr;
        Kv_XDECREF(high);
        Kv_XDECREF(shift);
        Kv_XDECREF(shifted);
        Kv_XDECREF(low);
    } else {
        ino = KvLong_FromUnsignedLongLong(st.st_ino);
    }
    // The position in this array is the slot in the result, so the order must match the fields of
    // stat_result_type. The entries are created without checks here; the loop below looks for
    // nulls.
    KvObject *items[20] = {
        KvLong_FromLong(st.st_mode),
        ino,
        KvLong_FromUnsignedLongLong(st.st_dev),
        KvLong_FromLong(static_cast<Kv_long>(st.st_nlink)),
        KvLong_FromLong(0),
        KvLong_FromLong(0),
        KvLong_FromLongLong(st.st_size),
        KvLong_FromLongLong(st.st_atime_t.sec),
        KvLong_FromLongLong(st.st_mtime_t.sec),
        KvLong_FromLongLong(st.st_ctime_t.sec),
        floatTime(st.st_atime_t),
        floatTime(st.st_mtime_t),
        floatTime(st.st_ctime_t),
        nanoseconds(state, st.st_atime_t),
        nanoseconds(state, st.st_mtime_t),
        nanoseconds(state, st.st_ctime_t),
        floatTime(st.st_birthtime_t),
        nanoseconds(state, st.st_birthtime_t),
        KvLong_FromUnsignedLongLong(st.st_file_attributes),
        KvLong_FromUnsignedLongLong(st.st_reparse_tag),
    };
    bool ok = true;
    for (int i = 0; i < 20; ++i) {
        if (!items[i]) {
            ok = false;
            items[i] = Kv_NewRef(Kv_None);   // keeps every slot valid for the drop below
        }
        // The result takes over the reference, which is why dropping the result is the only
        // cleanup after a failure.
        KvStructSequence_SetItem(result, i, items[i]);
    }
    if (!ok) {
        Kv_DECREF(result);
        return nullptr;
    }
    return result;
}

KvObject *ntStat(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", "dir_fd", "follow_symlinks", nullptr};
    KvObject *pathObj = nullptr, *dirFdObj = nullptr, *followObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:stat", kwlist, &pathObj, &dirFdObj, &followObj))
        return nullptr;
    // Links are followed unless the caller says otherwise, and a descriptor is accepted in place
    // of a path.
    return statCommon(module, "stat", pathObj, dirFdObj, followObj ? followObj : Kv_True, true);
}

KvObject *ntLstat(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", "dir_fd", nullptr};
    KvObject *pathObj = nullptr, *dirFdObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$O:lstat", kwlist, &pathObj, &dirFdObj)) return nullptr;
    // The null follow argument makes statCommon describe a link itself; descriptors are not
    // accepted here.
    return statCommon(module, "lstat", pathObj, dirFdObj, nullptr, false);
}

KvObject *ntFstat(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"fd", nullptr};
    KvObject *fdObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:fstat", kwlist, &fdObj)) return nullptr;
    int fd = -1;
    if (toCInt(fdObj, &fd) < 0) return nullptr;
    KvStatRecord st;
    kv::win::SetLastError(0);
    if (_Kv_fstat_noraise(fd, &st) < 0) {
        uint32_t code = kv::win::GetLastError();
        // Code 6 is the invalid-handle error, used when the failed call left no Windows error.
        // There is no path to name in the exception.
        return raiseWinError(code ? code : 6u, nullptr);
    }
    return makeStatResult(module, st);
}

KvObject *ntMkdir(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", "mode", "dir_fd", nullptr};
    KvObject *pathObj = nullptr, *modeObj = nullptr, *dirFdObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|O$O:mkdir", kwlist, &pathObj, &modeObj, &dirFdObj))
        return nullptr;
    PathGuard path;
    if (takePath(pathObj, path, "mkdir", nullptr, false, false) < 0) return nullptr;
    int mode = 511;
    if (modeObj && toCInt(modeObj, &mode) < 0) return nullptr;
    int dirFd = kNoDirFd;
    if (dirFdObj && !convertDirFd(dirFdObj, &dirFd)) return nullptr;
    if (KvSys_Audit("os.mkdir", "Oii", path.arg.path_object, mode, -1) < 0) return nullptr;
    // Only 0o700 means something: an access list for the owner alone (with the system and the
    // administrators); every other mode gets the default access.
    static const Kv_wchar kOwnerOnly[] = u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";
    // The descriptor pointer starts null and is filled only for mode 0700, so the LocalFree below
    // can run in either case: freeing null does nothing.
    kv::win::SECURITY_ATTRIBUTES security{sizeof(kv::win::SECURITY_ATTRIBUTES), nullptr, 0};
    DWORD err;
    auto convert = [&] {
        return kv::win::ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnly, 1,
                                                                             &security.lpSecurityDescriptor, nullptr);
    };
    // The access list is built before the folder is created. If that fails nothing is created, so
    // a folder asked for as private never appears with default access.
    if (mode == 0700 && !unlockedWinCall(&err, convert)) return raiseWinError(err, nullptr);
    bool ok = unlockedWinCall(&err, [&] {
        return kv::win::CreateDirectoryW(path.arg.wide_path, mode == 0700 ? &security : nullptr);
    });
    // Must come before the return on failure, or the descriptor would leak. err was captured
    // earlier, so this call cannot disturb it.
    kv::win::LocalFree(security.lpSecurityDescriptor);
    if (!ok) return raiseWinError(err, path.arg.path_object);
    Kv_RETURN_NONE;
}

KvObject *ntRmdir(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", "dir_fd", nullptr};
    KvObject *pathObj = nullptr, *dirFdObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$O:rmdir", kwlist, &pathObj, &dirFdObj)) return nullptr;
    PathGuard path;
    if (takePath(pathObj, path, "rmdir", nullptr, false, false) < 0) return nullptr;
    int dirFd = kNoDirFd;
    if (dirFdObj && !convertDirFd(dirFdObj, &dirFd)) return nullptr;
    if (KvSys_Audit("os.rmdir", "Oi", path.arg.path_object, -1) < 0) return nullptr;
    DWORD err;
    // RemoveDirectoryW refuses a folder that is not empty, and that error is passed on with the
    // path.
    if (!unlockedWinCall(&err, [&] { return kv::win::RemoveDirectoryW(path.arg.wide_path); }))
        return raiseWinError(err, path.arg.path_object);
    Kv_RETURN_NONE;
}

KvObject *ntUnlink(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return removeFile(args, kwargs, "unlink");
}

KvObject *ntRemove(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return removeFile(args, kwargs, "remove");
}

KvObject *ntRename(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return renameCommon(args, kwargs, "rename", false);
}

KvObject *ntReplace(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return renameCommon(args, kwargs, "replace", true);
}

KvObject *ntOpen(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", "flags", "mode", "dir_fd", nullptr};
    KvObject *pathObj = nullptr, *flagsObj = nullptr, *modeObj = nullptr, *dirFdObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|O$O:open", kwlist, &pathObj, &flagsObj, &modeObj,
                                     &dirFdObj))
        return nullptr;
    PathGuard path;
    if (takePath(pathObj, path, "open", nullptr, false, false) < 0) return nullptr;
    int flags = 0, mode = 511;
    if (toCInt(flagsObj, &flags) < 0) return nullptr;
    if (modeObj && toCInt(modeObj, &mode) < 0) return nullptr;
    int dirFd = kNoDirFd;
    if (dirFdObj && !convertDirFd(dirFdObj, &dirFd)) return nullptr;
    // Descriptors made here are never inherited by child processes.
    flags |= kv::win::CRT_O_NOINHERIT;
    // The hooks see the flags with the no-inherit bit already added, which are exactly the flags
    // used for the open.
    if (KvSys_Audit("open", "OOi", path.arg.path_object, Kv_None, flags) < 0) return nullptr;
    int fd;
    // An interrupted open is tried again once pending signal handlers have run. If a handler
    // raises, KvErr_CheckSignals returns nonzero and the loop ends.
    do {
        fd = withoutLock([&] { return kv::win::crtWOpen(path.arg.wide_path, flags, mode); });
    } while (fd < 0 && errno == KV_EINTR && KvErr_CheckSignals() == 0);
    if (fd < 0) {
        // An exception from a signal handler is kept, not replaced by an OSError for the
        // interruption.
        if (KvErr_Occurred()) return nullptr;
        return KvErr_SetFromErrnoWithFilenameObjects(KvExc_OSError, path.arg.path_object, nullptr);
    }
    return KvLong_FromLong(fd);
}

KvObject *ntClose(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"fd", nullptr};
    KvObject *fdObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:close", kwlist, &fdObj)) return nullptr;
    int fd = -1;
    if (toCInt(fdObj, &fd) < 0) return nullptr;
    if (kv::win::crtClose(fd) < 0) return KvErr_SetFromErrno(KvExc_OSError);
    Kv_RETURN_NONE;
}

KvObject *ntRead(KvObject *, KvObject *args) noexcept {
    KvObject *fdObj = nullptr, *lengthObj = nullptr;
    if (!KvArg_UnpackTuple(args, "read", 2, 2, &fdObj, &lengthObj)) return nullptr;
    int fd = -1;
    if (toCInt(fdObj, &fd) < 0) return nullptr;
    KvObject *index = KvNumber_Index(lengthObj);
    if (!index) return nullptr;
    Kv_ssize_t length = KvLong_AsSsize_t(index);
    Kv_DECREF(index);
    // -1 is both the error mark and a possible argument, so the error state decides. A genuine -1
    // goes on to the negative check and is reported as KV_EINVAL.
    if (length == -1 && KvErr_Occurred()) return nullptr;
    if (length < 0) {
        errno = KV_EINVAL;
        return KvErr_SetFromErrno(KvExc_OSError);
    }
    // The C runtime counts a read in 32 bits, so larger requests are cut to 2147483647 bytes. The
    // caller simply gets fewer bytes than it asked for.
    if (length > 0x7FFFFFFF) length = 0x7FFFFFFF;
    // The bytes object is made at full length with its content unset, and the read fills it in
    // place, which avoids a copy.
    KvObject *buffer = KvBytes_FromStringAndSize(nullptr, length);
    if (!buffer) return nullptr;
    Kv_ssize_t n = _Kv_ReadFd(fd, KvBytes_AS_STRING(buffer), static_cast<size_t>(length));
    if (n < 0) {
        Kv_DECREF(buffer);
        return nullptr;
    }
    // A short read, for instance at the end of a file, shrinks the object to the n bytes received,
    // so unset bytes never reach the caller. A failed resize leaves no buffer to release here.
    if (n != length && _KvBytes_Resize(&buffer, n) < 0) return nullptr;
    return buffer;
}

KvObject *ntWrite(KvObject *, KvObject *args) noexcept {
    KvObject *fdObj = nullptr, *dataObj = nullptr;
    if (!KvArg_UnpackTuple(args, "write", 2, 2, &fdObj, &dataObj)) return nullptr;
    int fd = -1;
    if (toCInt(fdObj, &fd) < 0) return nullptr;
    KvBufferView view;
    if (KvObject_GetBuffer(dataObj, &view, KvBUF_SIMPLE) < 0) {
        KvErr_Clear();
        KvErr_Format(KvExc_TypeError, "a bytes-like object is required, not '%.100s'", KV_TYPE(dataObj)->tp_name);
        return nullptr;
    }
    Kv_ssize_t n = _Kv_WriteFdCommon(fd, view.data, static_cast<size_t>(view.byte_len), 1);
    // Released before the result is checked, so the success and failure paths both let go of the
    // caller's data.
    KvBuffer_Release(&view);
    if (n < 0) return nullptr;
    // The count can be smaller than the data's length, so a caller that needs everything written
    // must compare it and send the rest.
    return KvLong_FromSsize_t(n);
}

}  // namespace kv::nt
