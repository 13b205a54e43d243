// Modules/nt/nt_links.cpp: the `nt` functions for links (readlink, symlink, link), time
// stamps (utime), whole-file operations (truncate, fsync), pipes, the volume queries
// (_getfinalpathname, _getvolumepathname, _getdiskusage, listdrives), the console
// queries (get_terminal_size, device_encoding, _supports_virtual_terminal), the input
// hook, process basics (getppid, getlogin, _exit, abort, system) and
// waitstatus_to_exitcode, kill, the blocking flag of descriptors and _findfirstfile.
// The host file system is drive C:, so volume answers are about that one drive, and a
// host link target is shown in its Windows form.

#include "nt_internal.h"
#include "winapi_mapping.h"
#include "winapi_pipe.h"
#include "winapi_process.h"
#include "winapi_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "kvrun.h"
#include "../windows/winapi.h"

namespace kv::nt {
namespace {

// Mount points (junctions) carry this tag instead of the symbolic-link one, and readlink accepts
// both.
constexpr uint32_t kReparseTagMountPoint = 0xA0000003u;   // IO_REPARSE_TAG_MOUNT_POINT
// Both values are bits of the flags argument of CreateSymbolicLinkW and are combined with a
// bitwise or.
constexpr DWORD kSymbolicLinkDirectory = 0x1u, kSymbolicLinkAllowUnprivilegedCreate = 0x2u;

// The stack-held path record of one call, released on every exit.
struct PathHold {
    // The strings and references in the record belong to it. A function that returns early, even
    // after a failed conversion, relies on the destructor to give them back, so the record must
    // not be copied or released by hand.
    KvPathArg arg;
    ~PathHold() { releasePathArg(&arg); }
};

// Turns a Kavrel object into a path record. The names used in error messages and the descriptor
// permission are set first because the converter reads them from the record. The converter answers
// zero on failure and some nonzero value on success, which becomes -1 or 0 here. Nothing has to be
// released by the caller, since the hold does it.
int takePathArg(KvObject *obj, PathHold &hold, const char *func, const char *argName, bool acceptFd) noexcept {
    hold.arg.func_name = func;
    hold.arg.arg_name = argName;
    hold.arg.accept_fd = acceptFd;
    return convertPathArg(obj, &hold.arg) ? 0 : -1;
}

// OSError from the host errno, seen as the C runtime's errno.
KvObject *crtErrnoError(KvObject *filename = nullptr) noexcept {
    // The translation overwrites errno because the call below builds its exception from it. It has
    // to run straight after the failure, before anything else can change errno.
    errno = kv::win::CrtErrnoFromHost(errno);
    return KvErr_SetFromErrnoWithFilenameObjects(KvExc_OSError, filename, nullptr);
}

// OSError from the Windows error the failed host call stands for.
KvObject *hostFailure(KvObject *file1, KvObject *file2 = nullptr) noexcept {
    // Reads errno at the moment of the call, so no other host call may come between the failure
    // and this one.
    return raiseWinError(winErrorOfHost(errno), file1, file2);
}


// Owns the malloc'd string from hostPathOf until the end of the scope. A null text is fine, as
// free ignores it.
struct HostPath {
    char *text = nullptr;
    ~HostPath() { free(text); }
};

// Tells whether the caller passed bytes, in which case pathInMode must hand bytes back. A record
// without a path object counts as text.
bool isBytesArg(const KvPathArg &arg) noexcept { return arg.path_object && KvBytes_Check(arg.path_object); }

// Positional arguments of a METH_ARGTUPLE function, with the fixed-count message.
bool countIs(KvObject *args, const char *func, Kv_ssize_t lo, Kv_ssize_t hi) noexcept {
    // The wording depends on which bound was missed. Two arguments to get_terminal_size (0 to 1)
    // give "expected at most 1 argument, got 2"; one argument to set_blocking (exactly 2) gives
    // "expected 2 arguments, got 1".
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    if (n >= lo && n <= hi) return true;
    const char *qualifier = lo == hi ? "" : (n < lo ? "at least " : "at most ");
    Kv_ssize_t expected = n < lo ? lo : hi;
    KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", func, qualifier, expected,
                 expected == 1 ? "" : "s", n);
    return false;
}

// seconds and nanoseconds of one utime() item, rounding toward minus infinity.
bool splitSeconds(KvObject *item, struct timespec *out) noexcept {
    // Floats are split by hand and everything else must convert to an integer, so a float's
    // fraction survives while integers keep their full precision.
    if (KvFloat_Check(item)) {
        double v = KvFloat_AS_DOUBLE(item);
        // The first test catches NaN, which differs from itself. The bounds lie just inside the
        // 64-bit range, so the cast to long long below is defined; infinities fail them too.
        if (v != v || v > 9.2e18 || v < -9.2e18) {
            KvErr_SetString(KvExc_OverflowError, "timestamp out of range for platform time_t");
            return false;
        }
        // The cast cuts toward zero, which is too high for negative fractions, so those step down
        // by one. For -1.25 the whole part goes from -1 to -2 and the rest is 0.75, giving -2
        // seconds and 750000000 nanoseconds.
        double whole = static_cast<double>(static_cast<long long>(v));
        if (whole > v) whole -= 1.0;
        long long ns = static_cast<long long>((v - whole) * 1e9);
        // A tiny negative value can round up to a full second: for -1e-20 the whole part is -1 and
        // the difference comes out as exactly 1.0. The carry turns that into 0 seconds and 0
        // nanoseconds, keeping the nanoseconds below 10**9.
        if (ns >= 1000000000LL) {
            whole += 1.0;
            ns -= 1000000000LL;
        }
        out->tv_sec = static_cast<time_t>(whole);
        out->tv_nsec = static_cast<long>(ns);
        return true;
    }
    KvObject *index = KvNumber_Index(item);
    if (!index) {
        // The error from the index conversion is replaced by one that names the type of the item.
        KvErr_Clear();
        KvErr_Format(KvExc_TypeError, "unsupported type for timestamp: '%.200s'", Kv_TYPE(item)->tp_name);
        return false;
    }
    long long sec = KvLong_AsLongLong(index);
    Kv_DECREF(index);
    // -1 is also a valid time stamp, one second before 1970, so only a pending exception tells a
    // failure from it.
    if (sec == -1 && KvErr_Occurred()) return false;
    out->tv_sec = static_cast<time_t>(sec);
    out->tv_nsec = 0;
    return true;
}

// One item of the ns tuple split by divmod with 10**9.
bool splitNanoseconds(KvObject *module, KvObject *item, struct timespec *out) noexcept {
    // For integers divmod rounds down, so the remainder is not negative: -1 becomes the pair (-1,
    // 999999999), the same form splitSeconds produces. An item with its own __divmod__ may return
    // anything, hence the shape check below.
    KvObject *pair = KvNumber_Divmod(item, stateOf(module)->ns_per_second);
    if (!pair) return false;
    if (!KvTuple_Check(pair) || KvTuple_GET_SIZE(pair) != 2) {
        KvErr_Format(KvExc_TypeError, "%.200s.__divmod__() must return a 2-tuple, not %.200s",
                     Kv_TYPE(item)->tp_name, Kv_TYPE(pair)->tp_name);
        Kv_DECREF(pair);
        return false;
    }
    // Both items are borrowed from the pair, so it is released only after both have been read. The
    // one error check after that covers both conversions.
    long long sec = KvLong_AsLongLong(KvTuple_GET_ITEM(pair, 0));
    long ns = static_cast<long>(KvLong_AsLongLong(KvTuple_GET_ITEM(pair, 1)));
    Kv_DECREF(pair);
    if (KvErr_Occurred()) return false;
    out->tv_sec = static_cast<time_t>(sec);
    out->tv_nsec = ns;
    return true;
}

// Whether links may be made asking for no privilege: dropped once the system has shown
// whether it understands the flag.
std::atomic<int> unprivilegedLinks{1};

// Whether `src`, read from the folder of `dst` as a link there would read it, names a folder:
// looked at only while the names fit the 260 characters a path had.
bool targetIsFolder(const Kv_wchar *src, const Kv_wchar *dst) noexcept {
    // This runs while the interpreter lock is let go, so it works only on the wide strings and a
    // stack buffer and creates no Kavrel objects.
    constexpr size_t kMaxPath = 260;
    size_t dstLength = 0, srcLength = 0;
    while (dst[dstLength]) dstLength++;
    while (src[srcLength]) srcLength++;
    // The extra one is the terminator. Names that do not fit answer false, which leaves the choice
    // of link kind to the target_is_directory argument.
    if (dstLength + 1 > kMaxPath) return false;
    Kv_wchar target[kMaxPath];
    size_t cut = dstLength;
    while (cut > 0 && dst[cut - 1] != u'\\' && dst[cut - 1] != u'/') cut--;
    // For dst `C:\a\link` the loop stops at 5, just behind the separator, and this makes it 4,
    // leaving `C:\a`. With src `sub` the name looked up is then `C:\a\sub`. A bare `link` leaves
    // 0, and `sub` is looked up as it stands.
    cut = cut > 0 ? cut - 1 : 0;   // the text before the last separator, or nothing
    // A leading separator or a colon in second place means the source is used whole. The length
    // test comes first so that a one-character name is not read past its end.
    bool absolute = src[0] == u'\\' || src[0] == u'/' || (srcLength >= 2 && src[1] == u':');
    size_t n = 0;
    if (!absolute) {
        // The folder text, one separator if there is a folder, the source and the terminator must
        // all fit, or the copies below would run past the buffer.
        if (cut + (cut ? 1 : 0) + srcLength + 1 > kMaxPath) return false;
        memcpy(target, dst, cut * sizeof(Kv_wchar));
        n = cut;
        if (cut) target[n++] = u'\\';
    } else if (srcLength + 1 > kMaxPath) {
        return false;
    }
    // Copies the terminator along with the source, which ends the joined name. With an absolute
    // source n is still 0, so the copy starts at the front.
    memcpy(target + n, src, (srcLength + 1) * sizeof(Kv_wchar));
    kv::win::WIN32_FILE_ATTRIBUTE_DATA info;
    // A target that does not exist or cannot be queried counts as no folder, so a dangling link is
    // made as a file link unless the caller asked otherwise.
    return kv::win::GetFileAttributesExW(target, kv::win::GetFileExInfoStandard, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Opens the link itself instead of what it points to, fetches its raw reparse data and picks the
// target name out of that. The target is not checked for existence.
KvObject *ntReadlink(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", "dir_fd", nullptr};
    KvObject *pathObj = nullptr, *dirFdObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$O:readlink", kwlist, &pathObj, &dirFdObj)) return nullptr;
    PathHold path;
    // Descriptors are let through the conversion here so that they meet the NotImplementedError
    // below.
    if (takePathArg(pathObj, path, "readlink", nullptr, true) < 0) return nullptr;
    int dirFd = kNoDirFd;
    if (dirFdObj && !convertDirFd(dirFdObj, &dirFd)) return nullptr;
    if (path.arg.given_as_fd) {
        KvErr_SetString(KvExc_NotImplementedError, "readlink cannot read file descriptors on this platform");
        return nullptr;
    }
    constexpr DWORD kBufferSize = 16384;
    // Allocated while the interpreter lock is still held; from here on every way out passes the
    // single free at the end.
    auto *data = static_cast<unsigned char *>(KvMem_Malloc(kBufferSize));
    if (!data) return KvErr_NoMemory();
    // err stays 0 only if both the open and the query succeed, and the code after the lock is
    // retaken decides by it alone.
    DWORD err = 0, got = 0;
    Kv_BEGIN_ALLOW_THREADS
    HANDLE h = kv::win::CreateFileW(path.arg.wide_path, 0, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = kv::win::GetLastError();
    } else {
        if (!kv::win::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, kBufferSize, &got, nullptr))
            err = kv::win::GetLastError();
        // Closed only after the error of the query has been saved, since closing may change the
        // last error.
        kv::win::CloseFileHandle(h);
    }
    Kv_END_ALLOW_THREADS
    KvObject *result = nullptr;
    uint32_t tag = 0;
    // The tag is the first four bytes of the reparse data. It is read only after success, because
    // the buffer is not initialised before that.
    if (!err) memcpy(&tag, data, sizeof tag);
    if (err) {
        raiseWinError(err, path.arg.path_object);
    } else if (tag != IO_REPARSE_TAG_SYMLINK && tag != kReparseTagMountPoint) {
        // Other kinds of reparse point can be opened and queried the same way but hold no link
        // target in this layout.
        KvErr_SetString(KvExc_ValueError, "not a symbolic link");
    } else {
        // The names sit after the flags of a link, right after the lengths of a mount point.
        uint16_t offset = 0, length = 0;
        // The first eight bytes are the tag, the data length and a reserved field. The offset and
        // length of the substitute name follow, both counted in bytes and not in characters.
        memcpy(&offset, data + 8, 2);
        memcpy(&length, data + 10, 2);
        // Four 16-bit name fields end at byte 16, where a mount point's names begin. A symbolic
        // link has four bytes of flags in between, so its names begin at 20.
        size_t names = tag == IO_REPARSE_TAG_SYMLINK ? 20 : 16;
        std::u16string name(length / 2, u'\0');
        // The name is copied only if it lies wholly within the bytes the system returned. The
        // length is in bytes, so a length of 12 fills the 6 characters reserved above.
        if (names + offset + length <= got) memcpy(name.data(), data + names + offset, length);
        // The object-manager prefix reads back as the long-path prefix.
        if (name.size() > 4 && name.compare(0, 4, u"\\??\\") == 0) name[1] = u'\\';
        result = KvUnicode_FromWideChar(reinterpret_cast<const Kv_wchar *>(name.data()),
                                        static_cast<Kv_ssize_t>(name.size()));
        // A null from the conversion passes through with its error kept, so no check is needed in
        // between.
        result = pathInMode(result, isBytesArg(path.arg));
    }
    KvMem_Free(data);
    return result;
}

// Converts both names, works out whether the link should be a folder link, and creates it with as
// few privileges as the system allows. The link name goes first in the Windows call, its target
// second.
KvObject *ntSymlink(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"src", "dst", "target_is_directory", "dir_fd", nullptr};
    KvObject *srcObj = nullptr, *dstObj = nullptr, *dirObj = nullptr, *dirFdObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|O$O:symlink", kwlist, &srcObj, &dstObj, &dirObj, &dirFdObj))
        return nullptr;
    PathHold src, dst;
    if (takePathArg(srcObj, src, "symlink", "src", false) < 0) return nullptr;
    if (takePathArg(dstObj, dst, "symlink", "dst", false) < 0) return nullptr;
    int isDir = dirObj ? KvObject_IsTrue(dirObj) : 0;
    if (isDir < 0) return nullptr;
    int dirFd = kNoDirFd;
    if (dirFdObj && !convertDirFd(dirFdObj, &dirFd)) return nullptr;
    // The audit hook sees -1 for a missing directory descriptor, not the internal marker. It runs
    // before anything is created, so a hook that raises prevents the link.
    if (KvSys_Audit("os.symlink", "OOi", src.arg.path_object, dst.arg.path_object, dirFd == kNoDirFd ? -1 : dirFd) < 0)
        return nullptr;
    DWORD err;
    bool made = unlockedWinCall(&err, [&] {
        DWORD flags = isDir > 0 ? kSymbolicLinkDirectory : 0;
        // Windows keeps file links and folder links apart, so the target is looked up whenever the
        // caller did not ask for a folder link. An explicit False therefore still yields a folder
        // link if the target is a folder.
        if (isDir <= 0 && targetIsFolder(src.arg.wide_path, dst.arg.wide_path)) flags |= kSymbolicLinkDirectory;
        // Once an earlier call has found the flag unknown, a single attempt without it is enough.
        if (!unprivilegedLinks.load()) return kv::win::CreateSymbolicLinkW(dst.arg.wide_path, src.arg.wide_path, flags) != 0;
        if (kv::win::CreateSymbolicLinkW(dst.arg.wide_path, src.arg.wide_path, flags | kSymbolicLinkAllowUnprivilegedCreate))
            return true;
        // A system that knows no such flag refuses it as a parameter: asked again without it,
        // its answer settles the question for the rest of the process.
        if (kv::win::GetLastError() != ERROR_INVALID_PARAMETER) return false;
        BOOL again = kv::win::CreateSymbolicLinkW(dst.arg.wide_path, src.arg.wide_path, flags);
        // Success, or a different error, shows that the flag was the bad parameter, so it is
        // dropped for later calls. If the second attempt also reports a bad parameter, something
        // else is wrong and the flag stays in use.
        if (again || kv::win::GetLastError() != ERROR_INVALID_PARAMETER) unprivilegedLinks.store(0);
        return again != 0;
    });
    // The error belongs to the last attempt made, because unlockedWinCall reads it after the
    // lambda has returned.
    if (!made) return raiseWinError(err, src.arg.path_object, dst.arg.path_object);
    Kv_RETURN_NONE;
}

// Makes a hard link through CreateHardLinkW. The directory descriptors and follow_symlinks are
// accepted as arguments so that asking for them gives a clear NotImplementedError and not a
// complaint about an unknown keyword.
KvObject *ntLink(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"src", "dst", "src_dir_fd", "dst_dir_fd", "follow_symlinks", nullptr};
    KvObject *srcObj = nullptr, *dstObj = nullptr, *srcFdObj = nullptr, *dstFdObj = nullptr, *followObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOO:link", kwlist, &srcObj, &dstObj, &srcFdObj, &dstFdObj,
                                     &followObj))
        return nullptr;
    PathHold src, dst;
    if (takePathArg(srcObj, src, "link", "src", false) < 0) return nullptr;
    if (takePathArg(dstObj, dst, "link", "dst", false) < 0) return nullptr;
    int srcFd = kNoDirFd, dstFd = kNoDirFd;
    if (srcFdObj && !convertOptionalFd(srcFdObj, &srcFd)) return nullptr;
    if (dstFdObj && !convertOptionalFd(dstFdObj, &dstFd)) return nullptr;
    int follow = followObj ? KvObject_IsTrue(followObj) : 0;
    if (follow < 0) return nullptr;
    // Checked after all conversions, so an argument of the wrong type is reported first. The
    // pieces join to "link: src_dir_fd and dst_dir_fd unavailable on this platform".
    if (srcFd != kNoDirFd || dstFd != kNoDirFd) {
        KvErr_Format(KvExc_NotImplementedError, "%s%s%s unavailable on this platform", "link", ": ",
                     "src_dir_fd and dst_dir_fd");
        return nullptr;
    }
    if (follow) {
        KvErr_Format(KvExc_NotImplementedError, "%s%s%s unavailable on this platform", "link", ": ",
                     "follow_symlinks=True");
        return nullptr;
    }
    if (KvSys_Audit("os.link", "OOii", src.arg.path_object, dst.arg.path_object, -1, -1) < 0) return nullptr;
    DWORD err;
    // The new name comes first and the existing file second, the reverse of the Python-style
    // argument order.
    if (!unlockedWinCall(&err, [&] { return kv::win::CreateHardLinkW(dst.arg.wide_path, src.arg.wide_path, nullptr); }))
        return raiseWinError(err, src.arg.path_object, dst.arg.path_object);
    Kv_RETURN_NONE;
}

// Turns times, ns or the current time into two stamps and sets them through a handle opened on the
// path. Seconds, nanoseconds and FILETIME units are three separate forms: the first two meet in a
// timespec, which is then converted to the third.
KvObject *ntUtime(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", "times", "ns", "dir_fd", "follow_symlinks", nullptr};
    KvObject *pathObj = nullptr, *timesObj = Kv_None, *nsObj = nullptr, *dirFdObj = nullptr, *followObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOO:utime", kwlist, &pathObj, &timesObj, &nsObj, &dirFdObj,
                                     &followObj))
        return nullptr;
    PathHold path;
    if (takePathArg(pathObj, path, "utime", nullptr, false) < 0) return nullptr;
    // Every argument is converted before the time stamps are looked at.
    int dirFd = kNoDirFd;
    if (dirFdObj && !convertDirFd(dirFdObj, &dirFd)) return nullptr;
    int follow = followObj ? KvObject_IsTrue(followObj) : 1;
    if (follow < 0) return nullptr;
    // Index 0 is the access time and index 1 the modification time, here and in the stamps further
    // down.
    struct timespec times[2];
    bool now = false;
    if (timesObj == Kv_None) {
        // Leaving ns out and passing None differ: None arrives as an object, is no tuple, and ends
        // in the TypeError.
        if (nsObj) {
            if (!KvTuple_CheckExact(nsObj) || KvTuple_GET_SIZE(nsObj) != 2) {
                KvErr_SetString(KvExc_TypeError, "utime: 'ns' must be a tuple of two ints");
                return nullptr;
            }
            if (!splitNanoseconds(module, KvTuple_GET_ITEM(nsObj, 0), &times[0]) ||
                !splitNanoseconds(module, KvTuple_GET_ITEM(nsObj, 1), &times[1]))
                return nullptr;
        } else {
            // Only a call with neither times nor ns uses the current time.
            now = true;
        }
    } else {
        if (nsObj) {
            KvErr_SetString(KvExc_ValueError, "utime: you may specify either 'times' or 'ns' but not both");
            return nullptr;
        }
        if (!KvTuple_CheckExact(timesObj) || KvTuple_GET_SIZE(timesObj) != 2) {
            KvErr_SetString(KvExc_TypeError, "utime: 'times' must be either a tuple of two numbers or None");
            return nullptr;
        }
        if (!splitSeconds(KvTuple_GET_ITEM(timesObj, 0), &times[0]) ||
            !splitSeconds(KvTuple_GET_ITEM(timesObj, 1), &times[1]))
            return nullptr;
    }
    // Refused only after the stamps have been converted, so a malformed times or ns argument is
    // reported ahead of this.
    if (!follow) {
        KvErr_Format(KvExc_NotImplementedError, "%s%s%s unavailable on this platform", "utime", ": ",
                     "follow_symlinks");
        return nullptr;
    }
    if (KvSys_Audit("os.utime", "OOOi", path.arg.path_object, timesObj, nsObj ? nsObj : Kv_None, -1) < 0)
        return nullptr;
    // The file is opened to have its attributes written, and its times set through the
    // handle in 100-nanosecond units since 1601, "now" included.
    kv::win::FILETIME stamps[2];
    if (now) {
        // The clock is read once and copied, so both stamps are exactly equal.
        kv::win::GetSystemTimeAsFileTime(&stamps[0]);
        stamps[1] = stamps[0];
    } else {
        for (int i = 0; i < 2; i++) {
            // The large constant is the distance from 1601 to 1970 in 100-nanosecond units. One
            // second and 500 nanoseconds after 1970 become 10000000 + 5 + 116444736000000000 =
            // 116444736010000005. Dividing by 100 drops what is finer than a unit.
            int64_t units = 0;
            // Past what a FILETIME holds: the top bit, which the system refuses.
            if (__builtin_mul_overflow(static_cast<int64_t>(times[i].tv_sec), int64_t{10000000}, &units) ||
                __builtin_add_overflow(units, int64_t{times[i].tv_nsec / 100} + 116444736000000000LL, &units))
                units = INT64_MIN;
            // The count is made unsigned before it is split into two 32-bit halves, so the shift
            // brings in no sign bits. The overflow marker comes out as low 0 and high 0x80000000.
            stamps[i].dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(units));
            stamps[i].dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(units) >> 32);
        }
    }
    // Asking only for the right to write attributes avoids opening the file for its data, and the
    // backup flag in the open lets folders be opened too.
    constexpr DWORD kFileWriteAttributes = 0x100;
    DWORD err = 0;
    Kv_BEGIN_ALLOW_THREADS
    HANDLE h = kv::win::CreateFileW(path.arg.wide_path, kFileWriteAttributes, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = kv::win::GetLastError();
    } else {
        // The null leaves the creation time as it is. The error is picked up before the handle is
        // closed.
        if (!kv::win::SetFileTime(h, nullptr, &stamps[0], &stamps[1])) err = kv::win::GetLastError();
        kv::win::CloseFileHandle(h);
    }
    Kv_END_ALLOW_THREADS
    if (err) return raiseWinError(err, path.arg.path_object);
    Kv_RETURN_NONE;
}

KvObject *ntFsync(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"fd", nullptr};
    KvObject *fdObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:fsync", kwlist, &fdObj)) return nullptr;
    int fd = KvObject_AsFileDescriptor(fdObj);
    if (fd < 0) return nullptr;
    // err takes a copy of errno while the lock is still let go, because retaking the lock may
    // change errno.
    int rc, err;
    // An interrupted commit is tried again as long as the signal handlers raise nothing. If one
    // does, the loop ends and the handler's exception is what the caller sees.
    do {
        Kv_BEGIN_ALLOW_THREADS
        rc = kv::win::crtCommit(fd);
        err = errno;
        Kv_END_ALLOW_THREADS
    } while (rc < 0 && err == EINTR && KvErr_CheckSignals() == 0);
    if (rc < 0 && KvErr_Occurred()) return nullptr;
    // Puts back the saved value, since the signal check and the lock may have changed errno and
    // the exception is built from it.
    errno = err;
    if (rc < 0) return KvErr_SetFromErrno(KvExc_OSError);
    Kv_RETURN_NONE;
}

// Works on the caller's descriptor if one was given and otherwise opens the path just for this
// call. Each route raises its own audit event before the file is touched.
KvObject *ntTruncate(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", "length", nullptr};
    KvObject *pathObj = nullptr, *lengthObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO:truncate", kwlist, &pathObj, &lengthObj)) return nullptr;
    PathHold path;
    if (takePathArg(pathObj, path, "truncate", nullptr, true) < 0) return nullptr;
    long long length = KvLong_AsLongLong(lengthObj);
    // -1 converts without an error as well, so the pending exception is what marks a failure; a
    // negative length is passed on to the resize call.
    if (length == -1 && KvErr_Occurred()) return nullptr;
    if (path.arg.given_as_fd) {
        if (KvSys_Audit("os.truncate", "in", path.arg.fd_value, static_cast<Kv_ssize_t>(length)) < 0) return nullptr;
        if (int rc = kv::win::crtChsize(path.arg.fd_value, length); rc != 0) {
            // A file that is mapped into memory gives a plain EACCES. The Windows error behind it
            // says more, so it is reported in its place.
            if (rc == EACCES && kv::win::GetLastError() == ERROR_USER_MAPPED_FILE)
                return raiseWinError(ERROR_USER_MAPPED_FILE, nullptr);
            return KvErr_SetFromErrno(KvExc_OSError);
        }
        Kv_RETURN_NONE;
    }
    if (KvSys_Audit("os.truncate", "On", path.arg.path_object, static_cast<Kv_ssize_t>(length)) < 0) return nullptr;
    HostPath host;
    host.text = hostPathOf(path.arg);
    // hostPathOf leaves its reason in errno, which is reported as a Windows error with the path
    // the caller gave.
    if (!host.text) return hostFailure(path.arg.path_object);
    // Through a C-runtime descriptor of its own, as _wopen, _chsize_s and _close would.
    int fd = kv::win::crtOpen(host.text, kv::win::CRT_O_WRONLY | kv::win::CRT_O_BINARY | kv::win::CRT_O_NOINHERIT, 0);
    if (fd < 0) return KvErr_SetFromErrnoWithFilenameObjects(KvExc_OSError, path.arg.path_object, nullptr);
    int rc = kv::win::crtChsize(fd, length);
    // Taken before the close, which may replace the last error.
    DWORD lastError = kv::win::GetLastError();
    kv::win::crtClose(fd);
    if (rc == EACCES && lastError == ERROR_USER_MAPPED_FILE)
        return raiseWinError(ERROR_USER_MAPPED_FILE, path.arg.path_object);
    if (rc != 0) {
        // The resize returned its error code as a value, and it is stored again here because the
        // close may have changed errno in the meantime.
        errno = rc;
        return KvErr_SetFromErrnoWithFilenameObjects(KvExc_OSError, path.arg.path_object, nullptr);
    }
    Kv_RETURN_NONE;
}

KvObject *ntPipe(KvObject *, KvObject *) noexcept {
    // Neither end is inherited by child processes; each descriptor takes its handle over.
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    DWORD err;
    if (!unlockedWinCall(&err, [&] { return kv::win::CreatePipe(&readEnd, &writeEnd, nullptr, 0); }))
        return raiseWinError(err, nullptr);
    // -1 marks an end that has no descriptor yet, which the clean-up below depends on.
    int fds[2] = {-1, -1};
    int saved = 0;
    Kv_BEGIN_ALLOW_THREADS
    fds[0] = kv::win::crtOpenOsfhandle(reinterpret_cast<INT_PTR>(readEnd), kv::win::CRT_O_NOINHERIT);
    // The second descriptor is tried only if the first was made, so a negative fds[1] stands for a
    // failure of either.
    if (fds[0] >= 0)
        fds[1] = kv::win::crtOpenOsfhandle(reinterpret_cast<INT_PTR>(writeEnd),
                                           kv::win::CRT_O_WRONLY | kv::win::CRT_O_NOINHERIT);
    // Saved before the lock is retaken and the handles are closed, as both may change errno.
    saved = errno;
    Kv_END_ALLOW_THREADS
    if (fds[1] < 0) {
        // Both handles go: a descriptor made for one of them closes it with itself.
        if (fds[0] >= 0)
            kv::win::crtClose(fds[0]);
        else
            kv::win::CloseHandle(readEnd);
        // In this branch the write end did not get a descriptor, so its handle is still owned here
        // and is closed directly.
        kv::win::CloseHandle(writeEnd);
        errno = saved;
        return crtErrnoError();
    }
    return Kv_BuildValue("(ii)", fds[0], fds[1]);
}

// Opens the path, following links, and asks the system for the name behind the handle, growing the
// buffer until the name fits.
KvObject *ntGetfinalpathname(KvObject *, KvObject *pathObj) noexcept {
    PathHold path;
    if (takePathArg(pathObj, path, "_getfinalpathname", nullptr, false) < 0) return nullptr;
    // No access and no data shared: the open only names the file, so it keeps nobody out.
    HANDLE h;
    DWORD err = 0;
    Kv_BEGIN_ALLOW_THREADS
    h = kv::win::CreateFileW(path.arg.wide_path, 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) err = kv::win::GetLastError();
    Kv_END_ALLOW_THREADS
    if (err) return raiseWinError(err, path.arg.path_object);
    // The call returns the length without the terminator if the name fits, and the size needed
    // with the terminator if not. A 300-character name first gives 301 against 256, then 300
    // against 301, which ends the loop.
    DWORD size = 256, n = 0;
    Kv_wchar *buffer = nullptr;
    for (;;) {
        auto *grown = static_cast<Kv_wchar *>(KvMem_Realloc(buffer, size * sizeof(Kv_wchar)));
        // A failed reallocation leaves the old buffer valid and still owned. After a first round,
        // size already equals n, so the test below takes this for lack of memory and not for a
        // finished name.
        if (!grown) break;
        buffer = grown;
        Kv_BEGIN_ALLOW_THREADS
        n = kv::win::GetFinalPathNameByHandleW(h, buffer, size, 0);
        if (n == 0) err = kv::win::GetLastError();
        Kv_END_ALLOW_THREADS
        if (n < size) break;
        size = n;
    }
    // Closed only after the loop, since every round queries the same handle.
    kv::win::CloseFileHandle(h);
    KvObject *name = nullptr;
    if (!buffer || n >= size)
        KvErr_NoMemory();
    else if (n == 0)
        raiseWinError(err, path.arg.path_object);
    else
        name = KvUnicode_FromWideChar(buffer, static_cast<Kv_ssize_t>(n));
    KvMem_Free(buffer);
    // Null passes through with its error, so the failures above need no return of their own.
    return pathInMode(name, isBytesArg(path.arg));
}

KvObject *ntGetvolumepathname(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", nullptr};
    KvObject *pathObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:_getvolumepathname", kwlist, &pathObj)) return nullptr;
    PathHold path;
    if (takePathArg(pathObj, path, "_getvolumepathname", nullptr, false) < 0) return nullptr;
    // The buffer the volume's root is read into: 260 characters, or the path's length for a
    // longer path; the system takes its length as a 32-bit count.
    if (path.arg.path_length > int64_t{0xFFFFFFFF}) {
        KvErr_SetString(KvExc_OverflowError, "path too long");
        return nullptr;
    }
    // A path of 100 characters gets 260 and one of 300 gets 300. The volume root is normally a
    // leading part of the path, so the path's own length is the measure for long ones.
    size_t size = path.arg.path_length < 261 ? 260 : static_cast<size_t>(path.arg.path_length);
    auto *buffer = static_cast<Kv_wchar *>(KvMem_RawMalloc(size * sizeof(Kv_wchar)));
    if (!buffer) return KvErr_NoMemory();
    DWORD err;
    KvObject *result = nullptr;
    // The lambda writes straight into the raw buffer, which is freed below on success and failure
    // alike, after the text has been made from it.
    if (!unlockedWinCall(&err, [&] {
            return kv::win::GetVolumePathNameW(path.arg.wide_path, buffer, static_cast<DWORD>(size));
        }))
        raiseWinError(err, path.arg.path_object);
    else
        result = KvUnicode_FromWideChar(buffer, -1);
    KvMem_RawFree(buffer);
    return pathInMode(result, isBytesArg(path.arg));
}

// Asks for the disk figures of the path itself and, if the system answers that it is not a folder,
// once more for the folder that holds it.
KvObject *ntGetdiskusage(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", nullptr};
    KvObject *pathObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:_getdiskusage", kwlist, &pathObj)) return nullptr;
    PathHold path;
    if (takePathArg(pathObj, path, "_getdiskusage", nullptr, false) < 0) return nullptr;
    constexpr DWORD kErrorDirectory = 267, kMaxPath = 260;
    uint64_t total = 0, totalFree = 0;
    DWORD err;
    bool ok = unlockedWinCall(&err, [&] {
        // The null skips the amount available to the calling user, so the second figure returned
        // is the free space of the whole volume.
        return kv::win::GetDiskFreeSpaceExW(path.arg.wide_path, nullptr, &total, &totalFree);
    });
    if (!ok && err == kErrorDirectory) {
        // A file: the usage of the folder that holds it, named by the text before its last
        // separator; a name too long for that is not cut.
        std::u16string dir(reinterpret_cast<const char16_t *>(path.arg.wide_path));
        // If the name is too long, ok stays false and the first error is the one raised.
        if (dir.size() + 1 < kMaxPath) {
            size_t cut = dir.find_last_of(u"\\/");
            // The separator is kept: `C:\a\f.txt` has its last one at index 4 and is cut to the
            // five characters `C:\a\`. This matters for `C:\f.txt`, which must become the root
            // `C:\` and not `C:`.
            dir.resize(cut == std::u16string::npos ? 0 : cut + 1);
            if (dir.empty()) dir = u".";   // a bare name: the current folder holds it
            ok = unlockedWinCall(&err, [&] {
                return kv::win::GetDiskFreeSpaceExW(reinterpret_cast<const Kv_wchar *>(dir.c_str()), nullptr, &total,
                                                    &totalFree);
            });
        }
    }
    // err holds the result of the last attempt, so a failed retry replaces the first error.
    if (!ok) return raiseWinError(err, nullptr);
    return Kv_BuildValue("(KK)", static_cast<unsigned long long>(total), static_cast<unsigned long long>(totalFree));
}

KvObject *ntListdrives(KvObject *, KvObject *) noexcept {
    if (KvSys_Audit("os.listdrives", nullptr) < 0) return nullptr;
    return Kv_BuildValue("[s]", "C:\\");
}

KvObject *ntGetTerminalSize(KvObject *module, KvObject *args) noexcept {
    if (!countIs(args, "get_terminal_size", 0, 1)) return nullptr;
    // Standard output is the default when no descriptor is passed.
    int fd = STDOUT_FILENO;
    if (KvTuple_GET_SIZE(args) == 1 && toCInt(KvTuple_GET_ITEM(args, 0), &fd) < 0) return nullptr;
    // The quiet lookup answers -1 for a descriptor without a handle, which is turned into a
    // bad-descriptor error here before any console call is made.
    intptr_t h = _Kv_OsHandleOfFdQuiet(fd);
    if (h == -1) {
        errno = KV_EBADF;
        return KvErr_SetFromErrno(KvExc_OSError);
    }
    kv::win::CONSOLE_SCREEN_BUFFER_INFO info;
    DWORD err;
    if (!unlockedWinCall(&err, [&] { return kv::win::GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(h), &info); }))
        return raiseWinError(err, nullptr);
    KvObject *type = stateOf(module)->terminal_size_type;
    KvObject *result = KvStructSequence_New(reinterpret_cast<KvTypeObject *>(type));
    if (!result) return nullptr;
    // The size is that of the visible window, not of the scroll-back buffer. Its edges are
    // inclusive, hence the added one: left 0 and right 119 make 120 columns.
    KvObject *columns = KvLong_FromLong(info.srWindow.Right - info.srWindow.Left + 1);
    KvObject *lines = KvLong_FromLong(info.srWindow.Bottom - info.srWindow.Top + 1);
    // Until they are stored in the result both numbers are owned here, so a failure of either
    // releases all three objects. The storing calls below take the references over.
    if (!columns || !lines) {
        Kv_XDECREF(columns);
        Kv_XDECREF(lines);
        Kv_DECREF(result);
        return nullptr;
    }
    KvStructSequence_SetItem(result, 0, columns);
    KvStructSequence_SetItem(result, 1, lines);
    return result;
}

KvObject *ntDeviceEncoding(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"fd", nullptr};
    KvObject *fdObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:device_encoding", kwlist, &fdObj)) return nullptr;
    int fd = -1;
    if (toCInt(fdObj, &fd) < 0) return nullptr;
    return _Kv_ConsoleEncodingOfFd(fd);
}

KvObject *ntSupportsVirtualTerminal(KvObject *, KvObject *) noexcept {
    // A terminal on the host understands the escape sequences the Windows console
    // supports once virtual-terminal processing is on.
    return KvBool_FromLong(::isatty(STDERR_FILENO));
}

KvObject *ntInputhook(KvObject *, KvObject *) noexcept {
    // A hook runs without the interpreter lock, as it does for the line reader.
    if (KvOS_InputHook) {
        KvThreadState *saved = KvEval_SaveThread();
        KvOS_InputHook();
        KvEval_RestoreThread(saved);
    }
    // The answer is 0 whether or not a hook was installed.
    return KvLong_FromLong(0);
}

KvObject *ntIsInputhookInstalled(KvObject *, KvObject *) noexcept { return KvBool_FromLong(KvOS_InputHook != nullptr); }

KvObject *ntGetppid(KvObject *, KvObject *) noexcept { return KvLong_FromLong(static_cast<Kv_long>(::getppid())); }

KvObject *ntGetlogin(KvObject *, KvObject *) noexcept {
    // The name of the account the process runs as, as the user-name query answers it: no
    // terminal needed, and the environment has no say in it.
    struct passwd entry{}, *found = nullptr;
    // The strings of the account entry point into this buffer, so it must outlive the last use of
    // name at the end of the function.
    char buf[4096];
    const char *name = nullptr;
    if (getpwuid_r(geteuid(), &entry, buf, sizeof buf, &found) == 0 && found && found->pw_name && *found->pw_name)
        name = found->pw_name;
    // Reached when the account has no entry, its name is empty or the entry does not fit the
    // buffer.
    if (!name) name = ::getlogin();
    if (!name) return raiseWinError(1168, nullptr);   // ERROR_NOT_FOUND
    // Account names are bytes on the host; those that are not valid UTF-8 are kept as surrogates
    // and do not make the call fail.
    return KvUnicode_DecodeUTF8(name, static_cast<Kv_ssize_t>(strlen(name)), "surrogateescape");
}

KvObject *ntExit(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"status", nullptr};
    KvObject *statusObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:_exit", kwlist, &statusObj)) return nullptr;
    int status = 0;
    if (toCInt(statusObj, &status) < 0) return nullptr;
    // Does not return, which is why the function has no return statement. The process ends without
    // the interpreter being shut down. A status of -1 becomes 4294967295 as an unsigned exit code.
    kv::win::ExitProcess(static_cast<unsigned>(status));
}

KvObject *ntAbort(KvObject *, KvObject *) noexcept { ::abort(); }

}  // namespace kv::nt

namespace kv::nt {

namespace {

/// The descriptor's handle and its pipe state, or -1 with OSError set: EBADF for a
/// descriptor without a handle, the Windows error for a handle that is no pipe.
int pipeStateOfFd(int fd, HANDLE *handle, DWORD *state) noexcept {
    // The descriptor is checked first, so a bad one gives EBADF and the pipe query runs only on a
    // real handle.
    intptr_t h = _Kv_OsHandleOfFdQuiet(fd);
    if (h == -1) {
        errno = KV_EBADF;
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    *handle = reinterpret_cast<HANDLE>(h);
    DWORD err;
    // Only the state word is asked for; the nulls skip the instance count, the collection settings
    // and the user name. The handle is handed back as well, so set_blocking can write to the same
    // pipe.
    if (!unlockedWinCall(&err, [&] {
            return kv::win::GetNamedPipeHandleStateW(*handle, state, nullptr, nullptr, nullptr, nullptr, 0);
        })) {
        raiseWinError(err, nullptr);
        return -1;
    }
    return 0;
}

}  // namespace

KvObject *ntGetBlocking(KvObject *, KvObject *fdObj) noexcept {
    int fd = -1;
    if (toCInt(fdObj, &fd) < 0) return nullptr;
    HANDLE h = nullptr;
    DWORD state = 0;
    if (pipeStateOfFd(fd, &h, &state) < 0) return nullptr;
    // The pipe stores the opposite of what is asked: a set PIPE_NOWAIT bit means not blocking.
    return KvBool_FromLong(!(state & PIPE_NOWAIT));
}

KvObject *ntSetBlocking(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "set_blocking", 2, 2)) return nullptr;
    int fd = -1;
    if (toCInt(KvTuple_GET_ITEM(args, 0), &fd) < 0) return nullptr;
    int blocking = KvObject_IsTrue(KvTuple_GET_ITEM(args, 1));
    if (blocking < 0) return nullptr;
    HANDLE h = nullptr;
    DWORD state = 0;
    // The current state is read first because the call below writes the whole mode word, and the
    // other bits have to be carried over.
    if (pipeStateOfFd(fd, &h, &state) < 0) return nullptr;
    // Only the no-wait bit changes. A message-mode pipe with state 2 becomes 3 when blocking is
    // turned off and 2 again when it is turned on.
    state = blocking ? (state & ~PIPE_NOWAIT) : (state | PIPE_NOWAIT);
    DWORD err;
    // The two nulls leave the collection count and timeout as they are.
    if (!unlockedWinCall(&err, [&] { return kv::win::SetNamedPipeHandleState(h, &state, nullptr, nullptr); }))
        return raiseWinError(err, nullptr);
    Kv_RETURN_NONE;
}

// Looks the path up as a directory search and returns the name stored in the first entry found,
// without its folder. This gives the spelling the file system holds, which may differ in case from
// the argument.
KvObject *ntFindfirstfile(KvObject *, KvObject *pathObj) noexcept {
    PathHold path;
    if (takePathArg(pathObj, path, "_findfirstfile", nullptr, false) < 0) return nullptr;
    kv::win::WIN32_FIND_DATAW data;
    DWORD err;
    HANDLE search = INVALID_HANDLE_VALUE;
    if (!unlockedWinCall(&err, [&] {
            search = kv::win::FindFirstFileW(path.arg.wide_path, &data);
            return search != INVALID_HANDLE_VALUE;
        }))
        return raiseWinError(err, path.arg.path_object);
    // Only the first entry is wanted. Its data has already been copied into the local record, so
    // the search can be closed before the name is read.
    kv::win::FindClose(search);
    return KvUnicode_FromWideChar(data.cFileName, -1);
}

}  // namespace kv::nt
