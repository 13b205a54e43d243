// windows/winapi_file.cpp: the C runtime's descriptor layer and the handle calls made on
// its descriptors, over POSIX descriptors (a handle value lies in a range of its own, see
// winapi.h), and the few calls that name files: CreateFileW, GetFullPathNameW.
// Failures leave the Windows C runtime's errno numbers, which is what Kavrel code sees.

#include "winapi.h"
#include "winapi_fork.h"
#include "winapi_handles.h"
#include "winapi_inuse.h"
#include "winapi_programs.h"
#include "winapi_iocp.h"
#include "internal/alloc_guard.h"
#include "winapi_pipe.h"
#include "winapi_mapping.h"
#include "winapi_objects.h"
#include "winapi_share.h"
#include "winapi_temporary.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>
#include "internal/utf8_unit.h"

namespace kv::win {
namespace {

int failWithHostErrno() noexcept {
    errno = CrtErrnoFromHost(errno);
    return -1;
}
/// -1 with errno EACCES and `why` as the last error (and in *refusal); fd, if open, closed.
int refuseOpen(int fd, DWORD why, DWORD *refusal) noexcept {
    if (fd >= 0) {
        ReleaseSharing(fd);
        ::close(fd);
    }
    if (refusal) *refusal = why;
    SetLastError(why);
    errno = EACCES;
    return -1;
}

/// -1, fd closed, errno still that of the failure that made the caller give fd up.
int closeFailed(int fd) noexcept {
    int e = errno;
    ReleaseSharing(fd);
    ::close(fd);
    errno = e;
    return -1;
}

/// A new open file description of the file open as fd (fd stays open), with `flags`: reached
/// through the process's own descriptor folder, so it needs no name that still leads there.
int openAgain(int fd, int flags) noexcept {
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::open(self, flags);
}

/// ::open of an existing file or a new one, telling which (*created): a file this open makes
/// is nobody's read-only file yet, whatever mode it gets. A name that appears and vanishes
/// under the attempts, or a link to nowhere (which O_EXCL refuses), ends in a plain open
/// that counts as opening an existing file.
int openOrCreate(const char *host, int flags, mode_t mode, bool *created) noexcept {
    *created = false;
    if ((flags & O_CREAT) && !(flags & O_EXCL)) {
        for (int attempt = 0; attempt < 3; attempt++) {
            int fd = ::open(host, flags | O_EXCL, mode);
            if (fd >= 0) {
                *created = true;
                return fd;
            }
            if (errno != EEXIST) return -1;
            fd = ::open(host, flags & ~O_CREAT, mode);
            if (fd >= 0 || errno != ENOENT) return fd;
        }
        return ::open(host, flags, mode);
    }
    int fd = ::open(host, flags, mode);
    *created = fd >= 0 && (flags & O_CREAT);
    return fd;
}

/// Empties the regular file open as fd, unless a mapping of it stands in the way (*mapped):
/// through fd when it may write, else (a read-only open that asked to truncate) through a
/// writable descriptor of that same open file, which the name might no longer reach. 0, or
/// -1 with errno.
int emptyOpenFile(int fd, int access, bool *mapped) noexcept {
    if (access != O_RDONLY) return SetLengthUnlessMapped(fd, 0, mapped);
    *mapped = false;
    int writer = openAgain(fd, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (writer < 0) return -1;
    int rc = SetLengthUnlessMapped(fd, 0, mapped, writer);
    int e = errno;
    ::close(writer);
    errno = e;
    return rc;
}

/// What an open does with its file and lets others do (kShare* bits, see winapi_share.h),
/// and whether it deletes the file as it closes.
struct OpenSharing {
    unsigned access = 0;
    unsigned share = kShareAll;
    bool deleting = false;
    bool counted = false;   // a C runtime row's or a handle's, which tell the records of changes
};

/// `s` counted (see ClaimSharing): for the C runtime's rows and the handles CreateFileW makes,
/// which tell the records as their host descriptors change.
OpenSharing countedSharing(OpenSharing s) noexcept {
    s.counted = true;
    return s;
}

/// The C runtime's open: the access of its flags, reading and writing shared, deleting too
/// for a temporary file, which its open may delete.
OpenSharing crtSharing(int hostFlags, bool temporary) noexcept {
    OpenSharing s;
    int access = hostFlags & O_ACCMODE;
    s.access = (access == O_WRONLY ? 0u : kShareRead) | (access == O_RDONLY ? 0u : kShareWrite) |
               (temporary ? kShareDelete : 0u);
    s.share = kShareRead | kShareWrite | (temporary ? kShareDelete : 0u);
    s.deleting = temporary;
    return s;
}

/// Whether the file open as fd is a temporary one whose every open that deletes it has closed
/// while others still hold it: its deletion is pending, and on Windows no open reaches it
/// until it goes. Those holders carry a mark of their own (MarkHolder), which a program's
/// passing look at the file does not. A mapped file is left to its views, which hold it as a
/// deleting open does.
bool deletePending(int fd) noexcept {
    if (fgetxattr(fd, kTemporaryMark, nullptr, 0) < 0) return false;
    int saved = errno;
    bool pending = HolderMarkedByOthers(fd) == 1 && OthersDo(fd, kShareDelete) == 0 && MappedInAView(fd) != 1;
    errno = saved;
    return pending;
}

// ::open as Windows opens a file by name, refusing where the host would go ahead, each time
// with EACCES, the Windows error (also in *refusal) as the last error, and the file as it
// was: a folder, whatever the access (ERROR_ACCESS_DENIED); writing to or emptying a file
// with the read-only attribute, whoever asks, the super-user too (ERROR_ACCESS_DENIED);
// writing to the very file the caller holds open as `held` (a host descriptor, or -1), which
// it opened to read while letting nobody write, by whatever name or link this open came to
// it (ERROR_SHARING_VIOLATION); and emptying a file that a mapping in any of the user's
// programs reaches into, whose users would lose its pages (ERROR_USER_MAPPED_FILE). The file
// is looked at through the descriptor just opened, never by name beforehand, and emptied only
// after that: the name may be given another file or mode in between, the open file may not,
// so a read-only file, or the one held, is never emptied. An open that is to delete its file
// as it closes is refused a file with the read-only attribute too (ERROR_ACCESS_DENIED),
// unless it made the file, and the program file of a running process.
// Last, the open is weighed against the opens of the file already there (see winapi_share.h):
// a conflict refuses it (ERROR_SHARING_VIOLATION) before anything is emptied. *made, when
// asked for, tells whether this open made the file.
int openAsWindows(const char *host, int flags, mode_t mode, DWORD *refusal = nullptr, int held = -1,
                  const OpenSharing &sharing = OpenSharing{}, bool *made = nullptr) noexcept {
    const int access = flags & O_ACCMODE;
    const bool emptying = flags & O_TRUNC;
    const bool writing = access != O_RDONLY || emptying;
    bool created = false;
    if (made) *made = false;
    // An open that deletes and may make its file must know whether it did.
    const bool tellMade = writing || ((sharing.deleting || made) && (flags & O_CREAT));
    // An open that keeps others from deleting its file must find the file still under its
    // name once weighed: a removal or rename that weighed its own open first may have taken
    // the name meanwhile, and on Windows that open would have come after it, finding the name
    // gone or leading elsewhere. It opens again, a few times at most.
    const bool keepsName = sharing.access && !(sharing.share & kShareDelete);
    int fd = -1;
    struct stat st, heldSt;
    // From before the name resolves until what it holds is published: a folder rename above
    // it comes wholly before or wholly after.
    FolderGate gate(FolderGate::Opening);
    for (int attempt = 0;; attempt++) {
        fd = tellMade ? openOrCreate(host, flags & ~O_TRUNC, mode, &created) : ::open(host, flags, mode);
        if (fd < 0) return errno == EISDIR ? refuseOpen(-1, ERROR_ACCESS_DENIED, refusal) : -1;
        if (fstat(fd, &st) != 0) return closeFailed(fd);
        if (S_ISDIR(st.st_mode) || ((writing || sharing.deleting) && !created && HasReadOnlyAttribute(st.st_mode)))
            return refuseOpen(fd, ERROR_ACCESS_DENIED, refusal);
        if (sharing.deleting && !created && (ProgramFileInUse(st) || MappedInAView(fd) == 1))
            return refuseOpen(fd, ERROR_ACCESS_DENIED, refusal);
        if (!S_ISREG(st.st_mode)) break;
        DWORD conflict = ClaimSharing(fd, sharing.access, sharing.share, access, &st, sharing.counted);
        if (conflict) return refuseOpen(fd, conflict, refusal);
        if (!keepsName || NameLeadsTo(host, fd, !(flags & O_NOFOLLOW), &st)) break;
        if (attempt == 7) return refuseOpen(fd, ERROR_SHARING_VIOLATION, refusal);
        ReleaseSharing(fd);
        ::close(fd);
    }
    // A file on its way out is reached by no open, and emptied by none.
    if (S_ISREG(st.st_mode) && !created && deletePending(fd)) return refuseOpen(fd, ERROR_ACCESS_DENIED, refusal);
    if (made) *made = created;
    if (writing && held >= 0 && fstat(held, &heldSt) == 0 && heldSt.st_dev == st.st_dev && heldSt.st_ino == st.st_ino)
        return refuseOpen(fd, ERROR_SHARING_VIOLATION, refusal);
    PublishHeldDescriptor(fd);
    if (!emptying || !S_ISREG(st.st_mode)) return fd;
    bool mapped = false;
    if ((st.st_size != 0 || MappedFileExtent(fd) > 0) && emptyOpenFile(fd, access, &mapped) != 0)
        return mapped ? refuseOpen(fd, ERROR_USER_MAPPED_FILE, refusal) : closeFailed(fd);
    return fd;
}

bool isSep(Kv_wchar c) noexcept { return c == u'\\' || c == u'/'; }

/// The segments after a name's root as Windows reads them before any file system sees them:
/// each run of separators of either kind is one backslash; "." goes, and ".." takes the
/// segment before it away (at the root it goes; with nothing before it in a relative name it
/// stays, for the current folder to settle); a segment ending in a single dot loses that dot,
/// so "b.\c" is "b\c" while "b..\c" and "...\c" stay; and unless the name ends in a
/// separator, its last segment loses all its trailing dots and blanks: a blank before a
/// separator is the one way to keep it. A last segment left with nothing goes, and the name
/// then ends in a backslash, as it does when it ended in a separator. May throw bad_alloc.
std::u16string readSegments(const Kv_wchar *p, size_t n, bool keepClimbs) {
    std::u16string out;
    out.reserve(n);
    std::vector<size_t> starts;   // where each segment kept in `out` begins
    auto isClimb = [&](size_t at) { return out.compare(at, std::u16string::npos, u"..") == 0; };
    for (size_t i = 0; i < n;) {
        size_t end = i;
        while (end < n && !isSep(p[end])) end++;
        size_t len = end - i;
        const Kv_wchar *part = p + i;
        i = end + 1;
        if (len == 0 || (len == 1 && part[0] == u'.')) continue;
        bool climb = len == 2 && part[0] == u'.' && part[1] == u'.';
        if (climb && !starts.empty() && !isClimb(starts.back())) {
            out.resize(starts.back() ? starts.back() - 1 : 0);
            starts.pop_back();
            continue;
        }
        if (climb && !keepClimbs) continue;
        if (!climb && part[len - 1] == u'.' && part[len - 2] != u'.') len--;   // len >= 2 here
        if (!starts.empty()) out += u'\\';
        starts.push_back(out.size());
        out.append(part, len);
    }
    bool trailing = n > 0 && isSep(p[n - 1]);
    if (!trailing && !starts.empty() && !isClimb(starts.back())) {
        while (out.size() > starts.back() && (out.back() == u'.' || out.back() == u' ')) out.pop_back();
        if (out.size() == starts.back()) {
            out.resize(starts.back() ? starts.back() - 1 : 0);
            starts.pop_back();
            trailing = true;
        }
    }
    if (trailing && !starts.empty()) out += u'\\';
    return out;
}

/// Whether a name's last segment, as readSegments leaves it, is the null device: NUL in any
/// letter case, alone or with an extension after it.
bool namesNullDevice(const std::u16string &name) noexcept {
    size_t start = name.find_last_of(u'\\');
    start = start == std::u16string::npos ? 0 : start + 1;
    if (name.size() - start < 3 || (name.size() - start > 3 && name[start + 3] != u'.')) return false;
    static const char16_t nul[] = u"nul";
    for (int i = 0; i < 3; i++)
        if ((name[start + i] | 0x20) != nul[i]) return false;
    return true;
}

/// A write to a pipe whose reader is gone must fail with EPIPE as on Windows, not end the
/// process: the host's broken-pipe signal is ignored once, unless the embedder set a handler.
void ignoreBrokenPipeSignal() noexcept {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    struct sigaction current{};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}

/// FILETIME: 100 ns units since 1601-01-01.
FILETIME fileTimeOf(const struct timespec &ts) noexcept {
    uint64_t v = static_cast<uint64_t>(ts.tv_sec + 11644473600LL) * 10000000ULL +
                 static_cast<uint64_t>(ts.tv_nsec) / 100u;
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

int hostOpenFlags(int crt) noexcept {
    int f = 0;
    switch (crt & 3) {
        case CRT_O_WRONLY: f = O_WRONLY; break;
        case CRT_O_RDWR: f = O_RDWR; break;
        default: f = O_RDONLY; break;
    }
    if (crt & CRT_O_APPEND) f |= O_APPEND;
    if (crt & CRT_O_CREAT) f |= O_CREAT;
    if (crt & CRT_O_TRUNC) f |= O_TRUNC;
    if (crt & CRT_O_EXCL) f |= O_EXCL;
    if (crt & CRT_O_NOINHERIT) f |= O_CLOEXEC;
    return f;
}

}  // namespace

DWORD WinErrorFromHostPath(int e, const char *hostPath) noexcept {
    if (e != ENOENT || !hostPath) return WinErrorFromHost(e);
    if (!*hostPath) return ERROR_PATH_NOT_FOUND;   // an empty name has no folder to be found in
    // Windows tells a missing file from a missing folder on the way to it: the folder part
    // (up to the last separator, trailing ones aside) is looked at on its own.
    size_t n = strlen(hostPath);
    while (n > 1 && hostPath[n - 1] == '/') n--;
    size_t cut = n;
    while (cut > 0 && hostPath[cut - 1] != '/') cut--;
    if (cut <= 1) return ERROR_FILE_NOT_FOUND;   // in the current folder or the root
    char *folder = strndup(hostPath, cut);      // the separator stays: only a folder passes
    if (!folder) return ERROR_FILE_NOT_FOUND;
    struct stat st;
    bool missing = stat(folder, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    free(folder);
    return missing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
}

DWORD WinErrorOfNaming(int e, const char *hostPath) noexcept {
    if (e == EEXIST) return ERROR_ALREADY_EXISTS;
    if (e == EBUSY) return ERROR_SHARING_VIOLATION;
    return WinErrorFromHostPath(e, hostPath);
}

namespace {

/// HostPathFromWide, or with `asWritten` the name as it is written, read neither for dots nor
/// for the null device: the text a relative link holds.
char *hostPathOf(const Kv_wchar *path, bool asWritten) noexcept {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    size_t n = 0;
    while (path[n]) n++;
    const Kv_wchar *p = path, *end = path + n;
    // "\\?\" written with backslashes takes the rest as it is; "\\.\" (or "\\?\" with a
    // forward slash) is a device name read like any other. Both reach drive C: ("\\?\C:\x"
    // is "C:\x") and the null device.
    bool literal = n >= 4 && p[0] == u'\\' && p[1] == u'\\' && p[2] == u'?' && p[3] == u'\\';
    bool device = literal || (n >= 4 && isSep(p[0]) && isSep(p[1]) && (p[2] == u'?' || p[2] == u'.') && isSep(p[3]));
    if (device) {
        p += 4;
        if (end - p == 3 && namesNullDevice(std::u16string(p, end))) return strdup("/dev/null");
        if (end - p < 2 || p[1] != u':') {
            errno = ENOENT;   // devices other than drive C: do not exist here
            return nullptr;
        }
    } else if (n >= 2 && isSep(p[0]) && isSep(p[1])) {
        errno = ENOENT;  // UNC names do not exist here
        return nullptr;
    }
    if (end - p >= 2 && p[1] == u':') {
        if (p[0] != u'C' && p[0] != u'c') {
            errno = ENOENT;
            return nullptr;
        }
        p += 2;
        // A drive with nothing after it names the current folder of that drive.
        if (p == end) return strdup(".");
    }
    std::u16string name;
    try {
        if (literal || asWritten) {
            name.assign(p, end);
        } else {
            bool rooted = p < end && isSep(*p);
            name = readSegments(p + rooted, static_cast<size_t>(end - p) - rooted, !rooted);
            if (namesNullDevice(name)) return strdup("/dev/null");
            if (rooted) name.insert(name.begin(), u'/');
            // Dots and blanks alone name the folder they stand in.
            else if (name.empty() && n > 0) name = u".";
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t cap = name.size() * 3 + 1;
    char *out = static_cast<char *>(malloc(cap));
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t o = 0;
    p = name.data();
    end = p + name.size();
    while (p < end) {
        uint32_t c = *p++;
        if (c == u'\\') c = '/';
        if (c >= 0xD800 && c <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            out[o++] = static_cast<char>(c - 0xDC00);  // an escaped undecodable byte
            continue;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            free(out);
            errno = EINVAL;
            return nullptr;
        }
        o += kv::writeUtf8(c, out + o);
    }
    out[o] = '\0';
    return out;
}

}  // namespace

char *HostPathFromWide(const Kv_wchar *path) noexcept { return hostPathOf(path, false); }

char *HostNameToChange(const Kv_wchar *path) noexcept {
    char *host = hostPathOf(path, false);
    // Run by the super-user, a removal, move or mode change of the device would take it from
    // every program of the machine.
    if (host && strcmp(host, "/dev/null") == 0) {
        free(host);
        errno = EACCES;
        return nullptr;
    }
    return host;
}

bool HasReadOnlyAttribute(unsigned hostMode) noexcept { return S_ISREG(hostMode) && !(hostMode & S_IWUSR); }

namespace {
// A folder's read-only attribute is recorded apart from its permission bits, in the user
// namespace of extended attributes, which takes no privilege to set where the folder may be
// written.
constexpr char kFolderReadOnlyMark[] = "user.ulmar.readonly";

bool hasFolderMark(const char *host, int fd) noexcept {
    char value;
    ssize_t n = host ? getxattr(host, kFolderReadOnlyMark, &value, 1) : fgetxattr(fd, kFolderReadOnlyMark, &value, 1);
    return n >= 0;
}

int markFolder(const char *host, int fd, bool readOnly) noexcept {
    if (readOnly)
        return host ? setxattr(host, kFolderReadOnlyMark, "1", 1, 0) : fsetxattr(fd, kFolderReadOnlyMark, "1", 1, 0);
    return host ? removexattr(host, kFolderReadOnlyMark) : fremovexattr(fd, kFolderReadOnlyMark);
}
}  // namespace

bool ShowsReadOnlyAttribute(unsigned hostMode, const char *host, int fd) noexcept {
    if (!(hostMode & S_IWUSR)) return true;
    if (!S_ISDIR(hostMode)) return false;
    int saved = errno;
    bool marked = hasFolderMark(host, fd);
    errno = saved;
    return marked;
}

namespace {
constexpr char kLinkReadOnlyMark[] = "trusted.ulmar.readonly";
}  // namespace

bool LinkShowsReadOnly(const char *host) noexcept {
    int saved = errno;
    char value;
    bool marked = lgetxattr(host, kLinkReadOnlyMark, &value, 1) >= 0;
    errno = saved;
    return marked;
}

int SetLinkReadOnly(const char *host, bool readOnly) noexcept {
    int rc = readOnly ? lsetxattr(host, kLinkReadOnlyMark, "1", 1, 0) : lremovexattr(host, kLinkReadOnlyMark);
    if (rc == 0 || errno == EPERM || errno == ENOTSUP || (!readOnly && errno == ENODATA)) return 0;
    return -1;
}

DWORD HostFileAttributes(const char *host, unsigned hostMode) noexcept {
    int saved = errno;
    DWORD attrs = 0;
    bool link = S_ISLNK(hostMode);
    struct stat target;
    if (link) attrs |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISDIR(hostMode) || (link && stat(host, &target) == 0 && S_ISDIR(target.st_mode)))
        attrs |= FILE_ATTRIBUTE_DIRECTORY;
    // A link described as itself shows its own attribute, not its target's.
    if (link ? LinkShowsReadOnly(host) : ShowsReadOnlyAttribute(hostMode, host, -1)) attrs |= FILE_ATTRIBUTE_READONLY;
    errno = saved;
    return attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
}

DWORD GetFileAttributesW(const Kv_wchar *name) noexcept {
    char *host = name ? HostPathFromWide(name) : nullptr;
    if (!host) {
        SetLastError(!name ? ERROR_INVALID_PARAMETER : errno == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromHost(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    RemoveUnheldTemporary(host);   // what a killed holder left of a temporary file is gone
    struct stat st;
    DWORD attrs = INVALID_FILE_ATTRIBUTES;
    if (lstat(host, &st) == 0) {
        attrs = HostFileAttributes(host, st.st_mode);
        SetLastError(ERROR_SUCCESS);
    } else {
        SetLastError(WinErrorFromHostPath(errno, host));
    }
    free(host);
    return attrs;
}

BOOL SetFileAttributesW(const Kv_wchar *name, DWORD attributes) noexcept {
    char *host = name ? HostNameToChange(name) : nullptr;
    if (!host) {
        SetLastError(!name ? ERROR_INVALID_PARAMETER : errno == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromHost(errno));
        return 0;
    }
    RemoveUnheldTemporary(host);   // what a killed holder left of a temporary file is gone
    bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
    struct stat st;
    int rc = lstat(host, &st);
    if (rc == 0) rc = S_ISLNK(st.st_mode) ? SetLinkReadOnly(host, readOnly) : SetReadOnlyAttribute(host, -1, readOnly);
    DWORD err = rc < 0 ? WinErrorFromHostPath(errno, host) : 0;
    free(host);
    SetLastError(err);
    return rc == 0;
}

int SetReadOnlyAttribute(const char *host, int fd, bool readOnly) noexcept {
    struct stat st;
    if ((host ? ::stat(host, &st) : ::fstat(fd, &st)) != 0) return -1;
    mode_t bits = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
        if (markFolder(host, fd, readOnly) == 0) {
            if (readOnly) return 0;
        } else if (errno != ENOTSUP && !(errno == ENODATA && !readOnly)) {
            return -1;
        }
        // Taking the attribute away also gives back the owner's write bit of a folder made
        // read-only where no mark could be kept; a folder that has it keeps its mode as it
        // is, so whoever may write in it may clear the attribute, owner or not.
        if (!readOnly && (bits & S_IWUSR)) return 0;
    }
    mode_t want = readOnly ? (bits & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (bits | S_IWUSR);
    return host ? ::chmod(host, want) : ::fchmod(fd, want);
}

int OpenHostAsWindows(const char *host, int hostFlags, unsigned mode, DWORD *refusal, int held) noexcept {
    return openAsWindows(host, hostFlags, static_cast<mode_t>(mode), refusal, held, crtSharing(hostFlags, false));
}

size_t WidenHostBytes(const char *text, size_t n, Kv_wchar *out, bool backslashes) noexcept {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        uint32_t c = p[i];
        if (c < 0x80) {   // most names are ASCII throughout: a character a byte, no checks
            out[o++] = static_cast<Kv_wchar>(c == '/' && backslashes ? u'\\' : c);
            i++;
            continue;
        }
        size_t len = c < 0x80                  ? 1
                     : (c >= 0xC2 && c <= 0xDF) ? 2
                     : (c >= 0xE0 && c <= 0xEF) ? 3
                     : (c >= 0xF0 && c <= 0xF4) ? 4
                                                : 0;
        bool good = len > 0 && i + len <= n;
        if (good && len > 1) {
            c &= 0x7Fu >> len;
            for (size_t k = 1; k < len && good; k++) {
                good = (p[i + k] & 0xC0) == 0x80;
                c = (c << 6) | (p[i + k] & 0x3Fu);
            }
        }
        // Overlong forms, encoded surrogates and values past U+10FFFF are no UTF-8 either.
        if (good && len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) good = false;
        if (good && len == 4 && (c < 0x10000 || c > 0x10FFFF)) good = false;
        if (!good) {
            out[o++] = static_cast<Kv_wchar>(0xDC00 + p[i++]);  // keeps the byte recoverable
            continue;
        }
        i += len;
        if (c == '/' && backslashes) c = u'\\';
        if (c >= 0x10000) {
            c -= 0x10000;
            out[o++] = static_cast<Kv_wchar>(0xD800 + (c >> 10));
            out[o++] = static_cast<Kv_wchar>(0xDC00 + (c & 0x3FF));
        } else {
            out[o++] = static_cast<Kv_wchar>(c);
        }
    }
    return o;
}

Kv_wchar *WidePathFromHost(const char *path) noexcept {
    size_t n = strlen(path);
    Kv_wchar *out = static_cast<Kv_wchar *>(malloc((n + 3) * sizeof(Kv_wchar)));
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t o = 0;
    if (path[0] == '/') {
        out[o++] = u'C';
        out[o++] = u':';
    }
    o += WidenHostBytes(path, n, out + o, true);
    out[o] = 0;
    return out;
}

namespace {

// ---- the descriptor table ----
// A C-runtime descriptor is a row of a table indexed by its number, as on Windows, and the
// host descriptor behind a row is the layer's own, at a number the host chose (high, where
// code that passes a descriptor number to the host by mistake finds nothing). Sockets,
// mappings and the libraries' files never share numbers with descriptors, so the lowest free
// descriptor, and the number dup2 names, are what the C runtime would give.
//
// A row holds its binding: (generation << 32) | (host + 1), or 0 while free. The host
// descriptor behind a row has a record: (generation << 32) | references. The row holds one
// reference and each call inside holds one: a call takes the row's host descriptor once and
// keeps it until it leaves, close and dup2 only swap the row and drop the row's reference,
// and whoever drops the last one closes the host descriptor. A call's bytes never reach a
// file put under the number meanwhile, and the host number cannot go to anyone else while a
// call still uses it. The rows are one fixed array, as many as the C runtime has: nothing is
// allocated for a number and nothing needs freeing when it closes, so a lock-free reader (a
// signal handler among them) can never meet memory going away, and numbers used once and
// closed cost at most the pages of the array they touched. The records, one per host number
// (which the host keeps dense), grow a block at a time and never shrink, for the same
// readers. Rows are bound and freed only under modesMutex.
constexpr int kBlockSize = 1 << 12;
constexpr int kHostBlocks = kHostDescriptorLimit / kBlockSize;
constexpr uint64_t kRefMask = 0xFFFFFFFFu;

// What a descriptor may not do although its host descriptor could: a named-pipe end's copy
// of its connection is a socket, which reads and writes whatever rights the end was opened
// with. Kept with the host descriptor, so that a call sees the bits of the file it holds.
constexpr uint8_t kDenyRead = 1, kDenyWrite = 2;

struct HostRecord {
    std::atomic<uint64_t> state{0};
    int row = -1;   // the row this host descriptor is behind, -1 for none (under modesMutex)
    std::atomic<uint8_t> denied{0};   // kDeny* bits, set as the row is bound
};

std::atomic<uint64_t> rows[kCrtDescriptorLimit];
HostRecord firstRecords[kBlockSize];
std::atomic<HostRecord *> recordBlocks[kHostBlocks];

/// Row fd; null for a number no row has.
std::atomic<uint64_t> *rowOf(int fd) noexcept { return IsDescriptorNumber(fd) ? &rows[fd] : nullptr; }

/// The record of a host descriptor; null for a number the handles cannot carry, or whose block
/// does not exist (with `make`: only when memory ran out).
HostRecord *recordOf(int host, bool make = false) noexcept {
    if (!IsHostDescriptorNumber(host)) return nullptr;
    int block = host / kBlockSize;
    if (block == 0) return &firstRecords[host];
    HostRecord *items = recordBlocks[block].load(std::memory_order_acquire);
    if (!items && make) {
        HostRecord *fresh = new (std::nothrow) HostRecord[kBlockSize]();
        if (!fresh) return nullptr;
        if (recordBlocks[block].compare_exchange_strong(items, fresh, std::memory_order_acq_rel))
            items = fresh;
        else
            delete[] fresh;   // another thread's block won; `items` is that one
    }
    return items ? &items[host % kBlockSize] : nullptr;
}

// Which rows are in text mode, laid out as the rows are: the writer that runs in a signal
// handler must translate line ends without the lock of the mode table. The table stays the
// authority; this copy follows it under that lock (modesChanged).
std::atomic<bool> textMarks[kCrtDescriptorLimit];

std::atomic<bool> *textMarkOf(int fd) noexcept { return IsDescriptorNumber(fd) ? &textMarks[fd] : nullptr; }

void setTextMark(int fd, bool text) noexcept {
    if (std::atomic<bool> *mark = textMarkOf(fd)) mark->store(text, std::memory_order_release);
}

bool textMarked(int fd) noexcept {
    std::atomic<bool> *mark = textMarkOf(fd);
    return mark && mark->load(std::memory_order_acquire);
}

int hostOfBinding(uint64_t binding) noexcept { return static_cast<int>(static_cast<uint32_t>(binding)) - 1; }

/// The binding of row fd; 0 when it is free or out of range. Lock-free.
uint64_t bindingOf(int fd) noexcept {
    std::atomic<uint64_t> *row = rowOf(fd);
    return row ? row->load(std::memory_order_acquire) : 0;
}

/// Takes a reference to the host descriptor behind row fd: the row's binding, or 0 with errno
/// EBADF when the row is free. No lock and no allocation: safe in a signal handler.
uint64_t acquireRow(int fd) noexcept {
    std::atomic<uint64_t> *row = rowOf(fd);
    // A row swapped while this looks is looked at again (a dup2 onto a standard row holds
    // callers here for the moment it changes the file); the bound keeps a handler that
    // interrupted a thread in the middle of that from looping for good.
    for (int tries = 0; row && tries < (1 << 20); tries++) {
        uint64_t binding = row->load(std::memory_order_acquire);
        if (binding == 0) break;
        HostRecord *rec = recordOf(hostOfBinding(binding));
        uint64_t state = rec->state.load(std::memory_order_acquire);
        while ((state >> 32) == (binding >> 32) && (state & kRefMask) != 0)
            if (rec->state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) return binding;
    }
    errno = 9;  // EBADF
    return 0;
}

/// Drops a reference to host; the last one closes it. ::close's result when this closed it,
/// else 0. No lock: safe in a signal handler.
int releaseHost(int host) noexcept {
    if ((recordOf(host)->state.fetch_sub(1, std::memory_order_acq_rel) & kRefMask) != 1) return 0;
    return ::close(host);
}

/// A call's hold on a row's host descriptor, from the row's binding as the call began.
class RowCall {
public:
    explicit RowCall(int fd) noexcept : binding_(acquireRow(fd)) {}
    ~RowCall() {
        if (!binding_) return;
        int saved = errno;
        releaseHost(host());
        errno = saved;
    }
    RowCall(const RowCall &) = delete;
    RowCall &operator=(const RowCall &) = delete;
    explicit operator bool() const noexcept { return binding_ != 0; }
    int host() const noexcept { return hostOfBinding(binding_); }
    uint64_t binding() const noexcept { return binding_; }

private:
    uint64_t binding_;
};

/// What the descriptor a call holds may not do. Lock-free: safe in a signal handler.
uint8_t deniedOf(const RowCall &call) noexcept {
    return recordOf(call.host())->denied.load(std::memory_order_relaxed);
}

/// Whether the call's descriptor may do `what` (a kDeny* bit); false with errno EBADF, as for
/// a descriptor opened the other way. Lock-free: safe in a signal handler.
bool allowed(const RowCall &call, uint8_t what) noexcept {
    if (!(deniedOf(call) & what)) return true;
    errno = 9;  // EBADF
    return false;
}

// The layer's host descriptors go from here up where the host's limit allows.
constexpr int kHostFloor = 256;

/// A copy of host at kHostFloor or above (lower when nothing is free there), close-on-exec;
/// -1 with the host's errno.
int copyHigh(int host) noexcept {
    PinSharing(host);   // the copy may outlive the count of the open
    int copy = fcntl(host, F_DUPFD_CLOEXEC, kHostFloor);
    if (copy < 0 && (errno == EINVAL || errno == EMFILE)) copy = fcntl(host, F_DUPFD_CLOEXEC, 0);
    return copy;
}

/// A host descriptor just made, moved to kHostFloor or above (the original closed); itself
/// when it cannot move.
int movedHigh(int fd) noexcept {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, kHostFloor);
    if (high < 0) return fd;
    SharingMoved(fd, high);   // before the number is free for another open
    ::close(fd);
    return high;
}

/// The descriptor a temporary file's holder locks, for the file open as host: an open of its
/// own, which no other descriptor, map or child shares, so that the hold goes with this program
/// however it ends, killed too, and never stays with a program that inherited host. A file
/// that cannot be opened again (its permissions changed since) is held through a copy of host.
/// -1 with the host's errno.
int holderDescriptor(int host) noexcept {
    int own = openAgain(host, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (own < 0 && errno == EACCES) own = openAgain(host, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    return own >= 0 ? movedHigh(own) : copyHigh(host);
}

/// The file a descriptor names, to tell it from a later one under the same number.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId &o) const noexcept { return dev == o.dev && ino == o.ino; }
};

bool fileIdOf(int fd, FileId *id) noexcept {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *id = FileId{st.st_dev, st.st_ino};
    return true;
}

std::mutex modesMutex;

/// Bytes taken from the host that no reader has had yet, oldest first and as the host gave
/// them (before any line-end translation): the byte read ahead after a CR where the
/// descriptor cannot seek back, or all that a text read took before a signal cut it. A few
/// bytes live inline, so keeping the usual single byte can never fail; more go to the C
/// heap, where running out of memory is an answer instead of an abort.
class KeptBytes {
public:
    KeptBytes() noexcept = default;
    KeptBytes(KeptBytes &&other) noexcept { *this = std::move(other); }
    KeptBytes &operator=(KeptBytes &&other) noexcept {
        if (this == &other) return *this;
        free(heap_);
        heap_ = other.heap_;
        size_ = other.size_;
        memcpy(inline_, other.inline_, sizeof inline_);
        other.heap_ = nullptr;
        other.size_ = 0;
        return *this;
    }
    KeptBytes(const KeptBytes &) = delete;
    KeptBytes &operator=(const KeptBytes &) = delete;
    ~KeptBytes() { free(heap_); }

    bool empty() const noexcept { return size_ == 0; }
    unsigned char front() const noexcept { return data()[0]; }

    /// Moves up to `count` bytes from the front into buf; how many.
    size_t take(unsigned char *buf, size_t count) noexcept {
        size_t n = count < size_ ? count : size_;
        memcpy(buf, data(), n);
        drop(n);
        return n;
    }

    /// Forgets the first n bytes (n at most the size).
    void drop(size_t n) noexcept {
        unsigned char *from = data();
        size_t left = size_ - n;
        if (heap_ && left <= sizeof inline_) {
            memcpy(inline_, from + n, left);
            free(heap_);
            heap_ = nullptr;
        } else {
            memmove(from, from + n, left);
        }
        size_ = left;
    }

    /// Puts n bytes in front of those kept; false, nothing changed, when memory runs out.
    bool prepend(const unsigned char *bytes, size_t n) noexcept {
        size_t total = size_ + n;
        if (total <= sizeof inline_) {   // then nothing is on the heap either
            memmove(inline_ + n, inline_, size_);
            memcpy(inline_, bytes, n);
        } else {
            auto *grown = static_cast<unsigned char *>(malloc(total));
            if (!grown) return false;
            memcpy(grown, bytes, n);
            memcpy(grown + n, data(), size_);
            free(heap_);
            heap_ = grown;
        }
        size_ = total;
        return true;
    }

private:
    unsigned char *data() noexcept { return heap_ ? heap_ : inline_; }
    const unsigned char *data() const noexcept { return heap_ ? heap_ : inline_; }

    unsigned char *heap_ = nullptr;   // set exactly when size_ passes the inline room
    size_t size_ = 0;
    unsigned char inline_[16];
};

// How a descriptor in a translated mode reads and writes; binary descriptors (the default)
// How a descriptor in a translated mode reads and writes; binary descriptors (the default)
// have no entry. An entry belongs to one binding of its row: a call that began before a close
// or dup2 must not touch the state of the file put under the number since.
struct Translation {
    int mode = 0;           // CRT_O_TEXT, a Unicode mode (recorded only), or binary while
                            // bytes kept or given back wait
    uint64_t binding = 0;
    bool atCtrlZ = false;   // a text read met Ctrl+Z: the end of the data until a seek
    KeptBytes kept;         // come before anything the host has, whatever the mode
    // Bytes a reader took and gave back (crtPushBack) because it could not hand them on:
    // read already, so translated already; they come first of all, as they are.
    KeptBytes given;

    bool holdsBytes() const noexcept { return !kept.empty() || !given.empty(); }
};
std::map<int, Translation> modes;
// The entries of bindings a close or dup2 took out of their rows while calls were still inside:
// those calls finish in the mode they began in. Dropped once their host descriptor is closed.
std::map<uint64_t, Translation> retired;
// Whether any descriptor has an entry: reads and writes look only then, so binary I/O takes
// no lock. Stored under modesMutex.
std::atomic<bool> anyModes{false};

// A file opened with O_TEMPORARY goes when the last open of it closes, in whatever process.
// Each record is one holder: a shared flock on an open file description of its own (lockFd),
// which only this program has: the copies made by dup, a map or a handle count as uses of
// the record (holds), and a child that inherits a descriptor of the file never inherits the
// lock, so the hold ends with this program however it ends. The byte-range locks of
// msvcrt.locking never meet it. The holder that lets go last takes the lock exclusively:
// that succeeds only when no other description holds it, and that holder removes the file,
// under the name it was opened under (or, renamed since, the one it has by then). A program
// started from here gets a description of its own for each such file (see
// CrtTemporaryHandoff), so that it holds the file until it exits. Each holder is listed in
// this program's record of temporary files, so that what a killed program held goes at a
// later sweep (windows/winapi_temporary.h).
struct Temporary {
    int lockFd;     // -1 once let go
    FileId id;
    pid_t owner;    // a child forked without exec shares the description: it must not let go
    int holds;      // rows and maps sharing the record; the last one lets go
    bool untilExit; // handed over by the parent with no row to follow: held until exit
    TemporaryEntry *entry;   // its line in this program's record, or null
    Temporary *next;
};
Temporary *temporaries = nullptr;

// Handles made as copies of a descriptor's file (DuplicateHandle), by host descriptor: each
// holds the file as the descriptor does, until the handle is closed.
std::map<int, Temporary *> handleHolds;

// A handle that does something with its file without reaching the data (deleting it, say) is
// weighed as any other open, but its own host descriptor only looks at the file, so that
// ReadFile and WriteFile stay refused on it, and such a descriptor can keep no record. An open
// of its own carries the record, as long as the handle or a copy of it (DuplicateHandle) lasts.
struct Carrier {
    int fd;
    int uses;   // handles sharing it
};
std::map<int, Carrier *> carriers;   // by the handles' host descriptors

// The byte ranges this program locked (crtLocking) on one open file description of the host.
// Windows gives the locks to the open, not to a descriptor: every descriptor of it, however it
// was made (dup or dup2 before or after the first lock, a handle's descriptor), finds the same
// set, and the ranges stay until the last of those descriptors closes. They also stay the
// program's: a child that inherited the open holds none of them. The host's locks of an open
// file description go with the description, into children too, so they are not taken on the
// description itself but on the program's own open of the same file (the carrier), which
// nothing else shares; the host then keeps every other program, and every other open of this
// one, out of the ranges.
struct HeldRange {
    int64_t start;
    int64_t length;
};
struct HeldRanges {
    int rows = 0;       // the rows attached; when the last goes, another row of the open takes
                        // the set over, or it ends
    int witness = -1;   // a copy of the open, to tell which descriptors share it (sameOpen)
    int carrier = -1;   // where the host holds the ranges; -1 until the first lock
    std::vector<HeldRange> ranges;
    HeldRanges *next = nullptr;
};
HeldRanges *heldSets = nullptr;

// What a row has besides its host descriptor and mode.
struct RowExtras {
    // For a descriptor crtOpenOsfhandle made for a handle another descriptor owns: that
    // handle's host descriptor and file. While it still names that file, crtGetOsfhandle
    // gives that handle back, as on Windows, where the new descriptor wraps the handle itself.
    int wrappedFd = -1;
    FileId wrappedId{};
    HANDLE wrappedHandle = nullptr;
    bool ownsHandle = false;   // wrappedHandle is a named-pipe end whose close goes with the row
    bool tookHandle = false;   // the host descriptor is a handle given to crtOpenOsfhandle
    Temporary *temporary = nullptr;
    HeldRanges *held = nullptr;   // ranges crtLocking holds through the row, or null
    bool dead = false;   // its handle was closed through another descriptor that had it
};
std::map<int, RowExtras> extras;

// Rows 0, 1 and 2 have host descriptors 0, 1 and 2 themselves whenever those are free as they
// bind, as the C runtime keeps the standard handles in step with them: C code, the console
// layer and started programs find the standard streams there, and C code that points a
// standard number elsewhere moves the descriptor with it. A dup2 onto such a row therefore
// cannot swap host descriptors under a running call: it waits until no call is inside, as the
// C runtime's lock on a descriptor makes it wait.

int lowestFree = 0;   // every row below it is bound (under modesMutex)
// Opens under way that made sure of a free row before touching the file: freeRow leaves that
// many for them (under modesMutex).
int pendingOpens = 0;

// After row fd's entry changed (or went). Caller holds modesMutex.
void modesChanged(int fd) noexcept {
    anyModes.store(!modes.empty() || !retired.empty(), std::memory_order_release);
    auto it = modes.find(fd);
    setTextMark(fd, it != modes.end() && it->second.mode == CRT_O_TEXT);
}

/// The translation mode that open flags ask for, or `fallback` when they name none. Binary
/// wins over every text mode given with it.
int modeOfFlags(int flags, int fallback) noexcept {
    if (flags & CRT_O_BINARY) return CRT_O_BINARY;
    for (int unicode : {CRT_O_U8TEXT, CRT_O_U16TEXT, CRT_O_WTEXT})
        if (flags & unicode) return unicode;
    return (flags & CRT_O_TEXT) ? CRT_O_TEXT : fallback;
}

/// A fresh entry in `mode` for a row's binding.
Translation translationOf(uint64_t binding, int mode) noexcept {
    Translation t;
    t.mode = mode;
    t.binding = binding;
    return t;
}

/// The entry of row fd under `binding` (also one taken out of the row since), or null. Caller
/// holds modesMutex.
Translation *entryOf(int fd, uint64_t binding) noexcept {
    auto it = modes.find(fd);
    if (it != modes.end() && it->second.binding == binding) return &it->second;
    auto old = retired.find(binding);
    return old != retired.end() ? &old->second : nullptr;
}

/// The text-mode entry of fd under `binding`, or null. Caller holds modesMutex.
Translation *textEntry(int fd, uint64_t binding) noexcept {
    Translation *t = entryOf(fd, binding);
    return t && t->mode == CRT_O_TEXT ? t : nullptr;
}

/// The process lets go of what its temporary files' holders still hold as it exits.
void removeTemporariesAtExit() noexcept { CrtRemoveTemporaries(); }

/// The holder gives up its lock: the last one on the file, in any process, removes it.
/// A failed exclusive attempt drops the shared lock too, which is what letting go means.
/// Caller holds modesMutex.
void letGo(Temporary *t) noexcept {
    if (t->lockFd < 0) return;
    if (t->owner == getpid() && flock(t->lockFd, LOCK_EX | LOCK_NB) == 0) {
        RemoveHeldTemporary(t->lockFd, t->id.dev, t->id.ino);
        // Other descriptors of this open file (a map's, a child's copy) may outlive ours.
        flock(t->lockFd, LOCK_UN);
    }
    ::close(t->lockFd);
    t->lockFd = -1;
}

}  // namespace

void CrtRemoveTemporaries() noexcept {
    std::lock_guard<std::mutex> guard(modesMutex);
    for (Temporary *t = temporaries; t; t = t->next) letGo(t);
    CloseTemporaryRegister();
}

namespace {

/// A holder whose lock is on lockFd's open file description (the record owns lockFd), with
/// `holds` users, listed in this program's record; with `marking`, the file is made a
/// temporary one, marked once held, never before: a look elsewhere takes a mark without a lock
/// for what a killed holder left. Null with lockFd closed when there is no memory. Caller
/// holds modesMutex.
Temporary *newHolder(int lockFd, int holds, bool marking = false) noexcept {
    auto *t = static_cast<Temporary *>(calloc(1, sizeof(Temporary)));
    if (!t || !fileIdOf(lockFd, &t->id)) {
        free(t);
        ::close(lockFd);
        return nullptr;
    }
    // Not waiting: an exclusive lock is held only while the last holder removes the file.
    flock(lockFd, LOCK_SH | LOCK_NB);
    t->lockFd = lockFd;
    t->owner = getpid();
    t->holds = holds;
    t->next = temporaries;
    temporaries = t;
    static bool exitHookSet = false;
    if (!exitHookSet) exitHookSet = atexit(removeTemporariesAtExit) == 0;
    if (marking) MarkTemporary(lockFd);
    t->entry = RegisterTemporary(lockFd);
    return t;
}

/// This process's holder of the file with this id that still holds it, or null. Caller
/// holds modesMutex.
Temporary *holderOf(const FileId &id) noexcept {
    for (Temporary *t = temporaries; t; t = t->next)
        if (t->lockFd >= 0 && t->owner == getpid() && t->id == id) return t;
    return nullptr;
}

/// For an open without O_TEMPORARY: the holder that keeps the file while this open lasts
/// when it is a temporary one (this process's, one more use counted, or a new one while
/// another process holds the file), else null. Caller holds modesMutex.
Temporary *holderForOpen(int host, bool marked) noexcept {
    FileId id;
    if ((!temporaries && !marked) || !fileIdOf(host, &id)) return nullptr;
    // An open that does not delete holds the file with a mark of its holder's, which tells a
    // later open that the deletion is pending once no open deletes it.
    if (Temporary *t = holderOf(id)) {
        t->holds++;
        MarkHolder(t->lockFd);
        return t;
    }
    if (!marked) return nullptr;
    // Every holder's open deletes the file, or is a view of it. With none there, the mark is
    // what a holder that has ended left (killed, or closing while another program looked at
    // the file): the file is this open's as an ordinary one, which no later look may take from
    // under it or after it. A program in the act of removing the file holds the lock alone:
    // then the mark stays, since that program may be stopped there, and its removal, dropped,
    // would be owed to nobody.
    bool unlocked = flock(host, LOCK_EX | LOCK_NB) == 0;
    bool removing = !unlocked && flock(host, LOCK_SH | LOCK_NB) != 0;
    flock(host, LOCK_UN);
    if (removing) return nullptr;
    int deleting = OthersDo(host, kShareDelete);
    if ((deleting == 0 && MappedInAView(host) != 1) || (deleting < 0 && unlocked)) {
        fremovexattr(host, kTemporaryMark);
        return nullptr;
    }
    // Free for the exclusive lock: nobody holds the file.
    if (unlocked) return nullptr;
    int lockFd = holderDescriptor(host);
    if (lockFd >= 0) MarkHolder(lockFd);
    return lockFd < 0 ? nullptr : newHolder(lockFd, 1);
}

/// One use less of a holder; the last one lets go and frees it. Caller holds modesMutex.
void dropTemporary(Temporary *gone) noexcept {
    if (--gone->holds > 0 || gone->untilExit) return;
    letGo(gone);
    UnregisterTemporary(gone->entry);
    for (Temporary **p = &temporaries; *p; p = &(*p)->next)
        if (*p == gone) {
            *p = gone->next;
            break;
        }
    free(gone);
}

/// The hold of the handle on host descriptor `host` goes, if it has one. An entry whose
/// descriptor was closed some other way, its number now another file's, only goes away: its
/// holder lets go at exit. Caller holds modesMutex.
void dropHandleHold(int host) noexcept {
    auto carried = carriers.find(host);
    if (carried != carriers.end()) {
        Carrier *c = carried->second;
        carriers.erase(carried);
        if (--c->uses == 0) {
            ::close(c->fd);
            delete c;
        }
    }
    auto it = handleHolds.find(host);
    if (it == handleHolds.end()) return;
    Temporary *t = it->second;
    handleHolds.erase(it);
    FileId id;
    if (fileIdOf(host, &id) && id == t->id) dropTemporary(t);
}

/// The lowest free row, leaving as many free as opens under way were promised: its number, or
/// -1 with errno EMFILE. Caller holds modesMutex.
int freeRow() noexcept {
    const int limit = CrtDescriptorLimit();
    int lowest = -1, found = 0;
    for (int fd = lowestFree; fd < limit && found <= pendingOpens; fd++) {
        if (rows[fd].load(std::memory_order_relaxed) != 0) continue;
        if (lowest < 0) lowest = fd;
        found++;
    }
    if (found > pendingOpens) return lowestFree = lowest;
    errno = 24;  // EMFILE
    return -1;
}

/// Puts host behind row fd (free, or being replaced) in `mode`, with host's close-on-exec flag
/// from `inheritable`; a standard row takes its own number on the host when that is free, host
/// moving there (unless `hostStays`: a handle's), and what the descriptor may not do as
/// `denied`. False with errno ENOMEM, nothing changed (host stays the caller's). Caller holds
/// modesMutex.
bool bindRow(int fd, int host, int mode, bool inheritable, bool hostStays = false, uint8_t denied = 0) noexcept {
    if (fd < 3 && host != fd && !hostStays && fcntl(fd, F_GETFD) < 0 && recordOf(fd, true)) {
        // Taken unless another thread's descriptor got there first, which is left alone.
        int got = fcntl(host, F_DUPFD_CLOEXEC, fd);
        if (got == fd) {
            SharingMoved(host, fd);
            ::close(host);
            host = fd;
        } else if (got >= 0) {
            ::close(got);
        }
    }
    HostRecord *rec = recordOf(host, true);
    std::atomic<uint64_t> *row = rowOf(fd);
    if (!rec || !row || !textMarkOf(fd)) {
        errno = 12;  // ENOMEM
        return false;
    }
    int flags = fcntl(host, F_GETFD);
    if (flags >= 0) {
        int wanted = inheritable ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC;
        if (inheritable) PinSharing(host);   // it may live on in a program started from here
        if (wanted != flags) fcntl(host, F_SETFD, wanted);
    }
    uint64_t generation = static_cast<uint32_t>((rec->state.load(std::memory_order_acquire) >> 32) + 1);
    rec->state.store(generation << 32 | 1, std::memory_order_release);
    rec->row = fd;
    rec->denied.store(denied, std::memory_order_relaxed);   // published with the row below
    uint64_t binding = generation << 32 | static_cast<uint32_t>(host + 1);
    modes.erase(fd);
    extras.erase(fd);
    if (mode != CRT_O_BINARY) modes[fd] = translationOf(binding, mode);
    modesChanged(fd);
    row->store(binding, std::memory_order_release);
    if (fd == lowestFree) lowestFree = fd + 1;
    return true;
}

/// The lowest free row for host: its number, or -1 with errno, host closed. Caller holds
/// modesMutex.
int takeRow(int host, int mode, bool inheritable, uint8_t denied = 0) noexcept {
    int fd = freeRow();
    if (fd < 0 || !bindRow(fd, host, mode, inheritable, false, denied)) {
        int saved = errno;
        ReleaseSharing(host);
        ::close(host);
        errno = saved;
        return -1;
    }
    return fd;
}

/// Whether host descriptors a and b share one open file description. A host that will not
/// compare descriptors (kcmp refused) tells only a number from itself: a lock set then goes to
/// the copies made by dup and dup2 alone.
bool sameOpen(int a, int b) noexcept {
    if (a == b) return true;
    pid_t self = getpid();
    return syscall(SYS_kcmp, self, self, KCMP_FILE, a, b) == 0;
}

/// The lock set of the open behind row fd (host descriptor `host`), attaching the row to it
/// when it was made without the row knowing (a copy made before the first lock, a handle's
/// descriptor); with `make`, a new set when the open has none. Null when there is none, or
/// with errno (the host's) when one could not be made. Caller holds modesMutex.
HeldRanges *heldSetOf(int fd, int host, bool make) noexcept {
    auto it = extras.find(fd);
    if (it != extras.end() && it->second.held) return it->second.held;
    HeldRanges *set = heldSets;
    while (set && !sameOpen(host, set->witness)) set = set->next;
    if (!set && !make) return nullptr;
    HeldRanges *fresh = nullptr;
    if (!set) {
        fresh = new (std::nothrow) HeldRanges();
        if (!fresh) {
            errno = ENOMEM;
            return nullptr;
        }
        fresh->witness = copyHigh(host);
        if (fresh->witness < 0) {
            delete fresh;
            return nullptr;
        }
        set = fresh;
    }
    try {
        extras[fd].held = set;
    } catch (const std::bad_alloc &) {
        if (fresh) {
            ::close(fresh->witness);
            delete fresh;
        }
        errno = ENOMEM;
        return nullptr;
    }
    set->rows++;
    if (fresh) {
        fresh->next = heldSets;
        heldSets = fresh;
    }
    return set;
}

/// The host descriptor that holds set's ranges, opened at the first lock: a new open of the
/// file with the access of the set's own, so that no other program shares it. A file that
/// cannot be opened again (not a regular file, or its permissions changed since) holds them
/// on the set's own open, where a child that inherited it shares them as on the host. -1 with
/// the host's errno when it cannot be had. Caller holds modesMutex.
int carrierOf(HeldRanges *set) noexcept {
    if (set->carrier >= 0) return set->carrier;
    struct stat st;
    int access = fcntl(set->witness, F_GETFL);
    if (fstat(set->witness, &st) != 0 || access < 0) return -1;
    int carrier = -1;
    if (S_ISREG(st.st_mode))
        carrier = openAgain(set->witness, (access & O_ACCMODE) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    set->carrier = carrier >= 0 ? movedHigh(carrier) : set->witness;
    return set->carrier;
}

/// Ends set, giving back every range it holds. Caller holds modesMutex.
void endHeldSet(HeldRanges *set) noexcept {
    for (HeldRanges **link = &heldSets; *link; link = &(*link)->next)
        if (*link == set) {
            *link = set->next;
            break;
        }
    if (set->carrier >= 0 && set->carrier != set->witness) ::close(set->carrier);
    ::close(set->witness);
    delete set;
}

/// A row attached to set went. The ranges belong to the open, so while another row of this
/// program still has it (one that never locked, say a copy made before the first lock), that
/// row takes the set over; only then do they end. Caller holds modesMutex.
void dropHeldSet(HeldRanges *set) noexcept {
    if (--set->rows > 0) return;
    for (int block = 0; block < kHostBlocks; block++) {
        HostRecord *records = block == 0 ? firstRecords : recordBlocks[block].load(std::memory_order_acquire);
        if (!records) continue;
        for (int i = 0; i < kBlockSize; i++) {
            int row = records[i].row;
            if (row < 0 || !sameOpen(block * kBlockSize + i, set->witness)) continue;
            try {
                RowExtras &more = extras[row];
                if (more.held) continue;   // another set's row: the open's set is one
                more.held = set;
            } catch (const std::bad_alloc &) {
                continue;
            }
            set->rows = 1;
            return;
        }
    }
    endHeldSet(set);
}

/// What a row leaves when it goes; finishUnbind deals with it outside the lock.
struct Unbound {
    int host = -1;
    bool tookHandle = false;
    bool dead = false;              // its handle was closed already: the close fails
    HANDLE closeHandle = nullptr;   // a named-pipe end the row owned
};

/// Row fd, bound to host descriptor `host`, loses its handle: another descriptor that had
/// that handle closed it. The number stays taken (as on Windows, where the row keeps a handle
/// that is no longer open) until closed, and every call on it fails with EBADF; the host
/// descriptor becomes one that reaches nothing, so that the open file goes as the handle does
/// and the number cannot pass to another file. Caller holds modesMutex.
void loseHandle(int fd, int host) noexcept {
    int nothing = ::open("/", O_PATH | O_CLOEXEC);
    if (nothing >= 0) {
        ReleaseSharing(host);   // its open goes from the number now
        ::dup3(nothing, host, O_CLOEXEC);
        ::close(nothing);
    }
    recordOf(host)->denied.store(kDenyRead | kDenyWrite, std::memory_order_relaxed);
    RowExtras *more = nullptr;
    try {
        more = &extras[fd];
    } catch (const std::bad_alloc &) {
        return;   // its calls fail all the same; only its close succeeds
    }
    more->dead = true;
    more->wrappedFd = -1;
    if (more->temporary) dropTemporary(more->temporary);
    more->temporary = nullptr;
    HeldRanges *held = more->held;
    more->held = nullptr;
    if (held) dropHeldSet(held);
}

/// Closing a descriptor closes its handle, and with it every other descriptor that
/// crtOpenOsfhandle made for that same handle, and the one that lent it. `handle` is the host
/// descriptor of the handle (the lender's), `closing` the row going. Caller holds modesMutex.
void closeLentHandle(int handle, int closing) noexcept {
    std::vector<std::pair<int, int>> losing;   // row, host
    try {
        HostRecord *lender = recordOf(handle);
        if (lender && lender->row >= 0 && lender->row != closing) losing.emplace_back(lender->row, handle);
        for (auto &entry : extras) {
            if (entry.first == closing || entry.second.wrappedFd != handle) continue;
            uint64_t binding = bindingOf(entry.first);
            int host = binding ? hostOfBinding(binding) : -1;
            if (host >= 0 && !entry.second.ownsHandle && sameOpen(host, handle)) losing.emplace_back(entry.first, host);
        }
    } catch (const std::bad_alloc &) {
    }
    for (auto &[row, host] : losing) loseHandle(row, host);
}

/// Takes row fd out of the table; false when it is free. With `replacing` (a dup2 that puts
/// another file there at once) the row keeps its binding until bindRow overwrites it, so that
/// no call meanwhile finds the number free. Caller holds modesMutex.
bool unbindRow(int fd, Unbound *gone, bool replacing) noexcept {
    std::atomic<uint64_t> *row = rowOf(fd);
    uint64_t binding = row ? row->load(std::memory_order_acquire) : 0;
    if (!binding) return false;
    if (!replacing) row->store(0, std::memory_order_release);
    gone->host = hostOfBinding(binding);
    recordOf(gone->host)->row = -1;
    auto it = extras.find(fd);
    int lent = -1;   // the host descriptor of the handle another descriptor lent the row
    if (it != extras.end()) {
        gone->tookHandle = it->second.tookHandle;
        gone->dead = it->second.dead;
        if (it->second.ownsHandle) gone->closeHandle = it->second.wrappedHandle;
        else if (it->second.wrappedFd >= 0 && sameOpen(gone->host, it->second.wrappedFd)) lent = it->second.wrappedFd;
        if (it->second.temporary) dropTemporary(it->second.temporary);
        HeldRanges *held = it->second.held;
        extras.erase(it);
        if (held) dropHeldSet(held);
    }
    if (!gone->dead) closeLentHandle(lent >= 0 ? lent : gone->host, fd);
    dropHandleHold(gone->host);   // a handle crtOpenOsfhandle took over
    // Entries of bindings whose host descriptor has closed since are done with.
    for (auto old = retired.begin(); old != retired.end();) {
        uint64_t state = recordOf(hostOfBinding(old->first))->state.load(std::memory_order_acquire);
        if ((state >> 32) != (old->first >> 32) || (state & kRefMask) == 0) old = retired.erase(old);
        else ++old;
    }
    auto entry = modes.find(fd);
    if (entry != modes.end()) {
        // A call inside, or one that took the binding just before it went, keeps its mode to
        // the end; the entry goes with the host descriptor.
        retired[binding] = std::move(entry->second);
        modes.erase(entry);
    }
    modesChanged(fd);
    if (fd < lowestFree && !replacing) lowestFree = fd;
    return true;
}

/// Ends what unbindRow began: the row's reference goes, closing the host descriptor unless a
/// call still uses it. ::close's result when it closed now, else 0.
int finishUnbind(const Unbound &gone) noexcept {
    if (gone.tookHandle) ForgetHandleIo(handleOfFd(gone.host), gone.host);
    if (gone.closeHandle) CloseHandle(gone.closeHandle);
    ReleaseSharing(gone.host);   // a call still inside ends with the row's open
    return releaseHost(gone.host);
}

/// What a dup or dup2 copy shares with its source: a temporary file's row count and the
/// ranges locked through it. Caller holds modesMutex.
void shareExtras(int from, uint64_t binding, int to) noexcept {
    if (bindingOf(from) != binding) return;
    auto it = extras.find(from);
    if (it == extras.end() || (!it->second.temporary && !it->second.held)) return;
    Temporary *temporary = it->second.temporary;
    HeldRanges *held = it->second.held;
    RowExtras &copy = extras[to];
    if (temporary) {
        temporary->holds++;
        copy.temporary = temporary;
    }
    if (held) {
        held->rows++;
        copy.held = held;
    }
}

// In the child the calls other threads were inside never leave: each record keeps its row's
// reference alone, and a host descriptor left open only for such a call is closed now
// instead of never.
void freshTablesAfterFork() noexcept {
    for (int block = 0; block < kHostBlocks; block++) {
        HostRecord *records = block == 0 ? firstRecords : recordBlocks[block].load(std::memory_order_acquire);
        if (!records) continue;
        for (int i = 0; i < kBlockSize; i++) {
            uint64_t state = records[i].state.load(std::memory_order_relaxed);
            if ((state & kRefMask) == 0) continue;
            bool bound = records[i].row >= 0;
            records[i].state.store((state & ~kRefMask) | (bound ? 1 : 0), std::memory_order_relaxed);
            if (!bound) ::close(block * kBlockSize + i);
        }
    }
    // The child is another program: it holds none of the parent's ranges, and the carriers,
    // which it shares with the parent, must not give the parent's back.
    for (HeldRanges *set = heldSets; set; set = set->next) {
        if (set->carrier >= 0 && set->carrier != set->witness) ::close(set->carrier);
        set->carrier = -1;
        set->ranges.clear();
    }
    pendingOpens = 0;   // the threads opening are not in the child
    modesMutex.unlock();
}

/// The standard streams open as the library loads are the first rows, as the C runtime takes
/// its first three from the process's standard handles.
struct StandardDescriptors {
    StandardDescriptors() noexcept {
        std::lock_guard<std::mutex> guard(modesMutex);
        for (int fd = 0; fd < 3; fd++) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0) bindRow(fd, fd, CRT_O_BINARY, !(flags & FD_CLOEXEC));
        }
    }
} standardDescriptors;

/// The entry that bytes taken from fd are kept in: fd's own, or, when another thread set fd
/// binary meanwhile (which drops an entry with nothing kept), a fresh binary one, as
/// crtSetmode keeps one for bytes waiting. Null when the row has another binding by now: the
/// descriptor those bytes came from is gone. Caller holds modesMutex.
Translation *entryForKeeping(int fd, uint64_t binding) noexcept {
    if (Translation *t = entryOf(fd, binding)) return t;
    if (bindingOf(fd) != binding) return nullptr;
    Translation *t = &(modes[fd] = translationOf(binding, CRT_O_BINARY));
    modesChanged(fd);
    return t;
}

/// Drops fd's entry under `binding` once it is binary with nothing kept. It may be a retired
/// entry that a call begun before a close or dup2 still reads: then the row's entry belongs
/// to the file now under the number and stays. Caller holds modesMutex.
void dropSpentEntry(int fd, uint64_t binding) noexcept {
    auto spent = [](const Translation &t) { return t.mode == CRT_O_BINARY && !t.holdsBytes(); };
    auto it = modes.find(fd);
    if (it != modes.end() && it->second.binding == binding) {
        if (spent(it->second)) {
            modes.erase(it);
            modesChanged(fd);
        }
        return;
    }
    auto old = retired.find(binding);
    if (old != retired.end() && spent(old->second)) {
        retired.erase(old);
        modesChanged(fd);
    }
}

/// Puts bytes taken from fd back in front of what it keeps; false when memory ran out.
bool keepInFront(int fd, uint64_t binding, const unsigned char *bytes, size_t n) noexcept {
    std::lock_guard<std::mutex> guard(modesMutex);
    Translation *t = entryForKeeping(fd, binding);
    if (!t) return true;   // nobody can read them any more
    if (t->kept.prepend(bytes, n)) return true;
    dropSpentEntry(fd, binding);
    return false;
}

/// What fd has ready now, up to `room` bytes, without waiting for more: 0 when nothing is
/// there (a failure is left for the next read to meet).
size_t takeWaiting(int fd, unsigned char *buf, size_t room) noexcept {
    int saved = errno;
    size_t got = 0;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN)) {
        ssize_t n = ::read(fd, buf, room);
        if (n > 0) got = static_cast<size_t>(n);
    }
    errno = saved;
    return got;
}

/// CR LF becomes LF, in place, over the first `end` of the n bytes in buf; `after` is the
/// byte that follows the n (-1: not known, the CR stays). The length left.
size_t joinLineEnds(unsigned char *buf, size_t end, size_t n, int after) noexcept {
    size_t out = 0;
    for (size_t i = 0; i < end; i++) {
        unsigned char c = buf[i];
        if (c == '\r' && (i + 1 < n ? buf[i + 1] : after) == '\n') {
            c = '\n';
            if (i + 1 < end) i++;
        }
        buf[out++] = c;
    }
    return out;
}

// A read of a descriptor that has an entry. In text mode CR LF becomes LF, and Ctrl+Z ends
// the data of a file or pipe (not of a terminal, whose Ctrl+Z is a key like any other) until
// the next seek. A CR at the end of what the host gave is decided by the next byte, read
// ahead and put back (or kept where the descriptor cannot seek). Kept bytes come first in
// every mode, followed by what the host has ready then: the C runtime's read puts its
// look-ahead byte in front of what its one host read brings, but that read would wait for
// more while holding a byte the caller could have, and this one never does. False when fd
// has no entry, or only a binary one with nothing kept.
bool textRead(int fd, int host, uint64_t binding, unsigned char *buf, unsigned count, int *result) noexcept {
    bool text;
    size_t n;        // bytes in buf, as the host gave them
    int after = -1;  // the byte that follows them, where the kept bytes tell
    {
        std::lock_guard<std::mutex> guard(modesMutex);
        Translation *t = entryOf(fd, binding);
        if (!t) return false;
        text = t->mode == CRT_O_TEXT;
        if (!text && !t->holdsBytes()) return false;
        *result = 0;
        if (count == 0) return true;
        if (!t->given.empty()) {
            // Given back by a reader that could not hand them on: they were the next bytes
            // before Ctrl+Z or anything kept, and the reader translated them already.
            *result = static_cast<int>(t->given.take(buf, count));
            dropSpentEntry(fd, binding);
            return true;
        }
        if (text && t->atCtrlZ) return true;
        n = t->kept.take(buf, count);
        if (text && n > 0 && buf[n - 1] == '\r' && !t->kept.empty()) {
            // The byte that decides the CR is kept too: taken here, where no other read can
            // take it first.
            after = t->kept.front();
            if (after == '\n') t->kept.drop(1);
        }
        dropSpentEntry(fd, binding);
    }
    if (n == 0) {
        ssize_t got = ::read(host, buf, count);
        if (got < 0) {
            *result = failWithHostErrno();
            return true;
        }
        n = static_cast<size_t>(got);
    } else if (n < count) {
        n += takeWaiting(host, buf + n, count - n);
    }
    if (!text) {
        *result = static_cast<int>(n);
        return true;
    }
    size_t end = n;
    bool ctrlZ = false;
    if (isatty(host) != 1) {
        if (const void *z = memchr(buf, 0x1A, n)) {
            end = static_cast<size_t>(static_cast<const unsigned char *>(z) - buf);
            ctrlZ = true;
        }
    }
    int keep = -1;  // the byte read ahead after the CR, which the descriptor cannot take back
    if (!ctrlZ && end > 0 && buf[end - 1] == '\r' && after < 0) {
        unsigned char next = 0;
        ssize_t m = ::read(host, &next, 1);
        if (m < 0 && errno == EINTR) {
            // A signal while waiting for the byte after a CR: the read ends, failing with
            // EINTR so that the caller runs the signal handlers (a Ctrl+C must end a read
            // whose writer sends nothing more), and all it took waits for the next read: a
            // handler that raises must not cost the bytes before the CR.
            if (keepInFront(fd, binding, buf, n)) {
                errno = 4;  // EINTR
                *result = -1;
                return true;
            }
            // No memory to keep them: what came before the CR goes out now, the CR waits.
            if (n > 1 && keepInFront(fd, binding, buf + n - 1, 1)) end = --n;
        } else if (m == 1) {
            after = next;
            if (next != '\n' && ::lseek(host, -1, SEEK_CUR) < 0) keep = next;
        }
    }
    size_t out = joinLineEnds(buf, end, n, after);
    if (ctrlZ || keep >= 0) {
        std::lock_guard<std::mutex> guard(modesMutex);
        Translation *t = keep >= 0 ? entryForKeeping(fd, binding) : entryOf(fd, binding);
        if (t && t->mode == CRT_O_TEXT) t->atCtrlZ = t->atCtrlZ || ctrlZ;
        if (t && keep >= 0) {
            unsigned char byte = static_cast<unsigned char>(keep);
            (void)t->kept.prepend(&byte, 1);   // inline room, unless a racing read filled it
        }
    }
    *result = static_cast<int>(out);
    return true;
}

/// Writes count bytes with each LF as CR LF, translating through `chunk` (room for at least
/// two bytes) so that nothing is allocated. The result counts the caller's bytes, as the C
/// runtime's does: those whose translation went out whole; -1 with errno when nothing did.
int writeTranslated(int fd, const unsigned char *buf, unsigned count, unsigned char *chunk,
                    size_t room) noexcept {
    unsigned done = 0;  // the caller's bytes whose translation is written whole
    while (done < count) {
        unsigned take = 0;
        size_t len = 0;
        while (done + take < count && len + 2 <= room) {
            unsigned char c = buf[done + take++];
            if (c == '\n') chunk[len++] = '\r';
            chunk[len++] = c;
        }
        size_t written = 0;
        while (written < len) {
            ssize_t n = ::write(fd, chunk + written, len - written);
            if (n >= 0) {
                written += static_cast<size_t>(n);
                continue;
            }
            if (done == 0 && written == 0) return failWithHostErrno();
            // Report what went out: the caller's bytes wholly written before the failure.
            for (size_t i = 0, at = 0; i < take; i++) {
                at += buf[done + i] == '\n' ? 2 : 1;
                if (at > written) break;
                done++;
            }
            return static_cast<int>(done);
        }
        done += take;
    }
    return static_cast<int>(done);
}

// A write in text mode: each LF goes out as CR LF. False when fd is not in text mode.
bool textWrite(int fd, int host, uint64_t binding, const unsigned char *buf, unsigned count, int *result) noexcept {
    {
        std::lock_guard<std::mutex> guard(modesMutex);
        if (!textEntry(fd, binding)) return false;
    }
    unsigned char chunk[8192];
    *result = writeTranslated(host, buf, count, chunk, sizeof chunk);
    return true;
}

// ---- descriptors handed to a spawned or exec'd program ----
// The parent's inheritable descriptors travel to the child in one environment entry, each as
// "fd:host:mode:dev:ino;" (mode 't' or 'b'): the descriptor's number, the host descriptor that
// carries its file over, and that file. The child takes a listed pair only while the host
// descriptor names the same file there, so an entry carried on by a program that is not ours, past a
// redirection or into a process that embeds the runtime, never makes a stranger's
// descriptor a C-runtime one.

/// A growable text for the entry; `ok` turns false for good when memory runs out.
struct EntryText {
    char *text = nullptr;
    size_t length = 0, capacity = 0;
    bool ok = true;
    void append(const char *s, size_t n) noexcept {
        if (!ok) return;
        if (length + n + 1 > capacity) {
            size_t grown = capacity ? capacity * 2 : 256;
            while (grown < length + n + 1) grown *= 2;
            char *bigger = static_cast<char *>(realloc(text, grown));
            if (!bigger) {
                ok = false;
                return;
            }
            text = bigger;
            capacity = grown;
        }
        memcpy(text + length, s, n);
        length += n;
        text[length] = '\0';
    }
    void append(const char *s) noexcept { append(s, strlen(s)); }
    void appendNumber(uint64_t v) noexcept {
        char digits[21];
        size_t n = sizeof digits;
        do {
            digits[--n] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        append(digits + n, sizeof digits - n);
    }
};

/// Reads a decimal number at *p up to `stop`; false for anything else.
bool parseNumber(const char **p, char stop, uint64_t *value) noexcept {
    const char *s = *p;
    uint64_t v = 0;
    if (*s < '0' || *s > '9') return false;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<uint64_t>(*s - '0');
    }
    if (*s != stop) return false;
    *p = s + 1;
    *value = v;
    return true;
}

/// Takes the descriptors the parent listed, in their modes; a malformed entry ends the list
/// there. Runs while the library loads, before anything else looks at the descriptors.

/// Adds row fd to the entry when its file would survive the exec; caller holds modesMutex.
void describeInheritable(int fd, uint64_t binding, EntryText &out) noexcept {
    int host = hostOfBinding(binding);
    int flags = fcntl(host, F_GETFD);
    struct stat st;
    if (flags < 0 || (flags & FD_CLOEXEC) || fstat(host, &st) != 0) return;
    // Only the plain text mode goes over; a Unicode mode reaches the child as text, the
    // child's runtime knowing no more of a descriptor than text or binary.
    Translation *t = entryOf(fd, binding);
    bool text = t && t->mode != CRT_O_BINARY;
    out.appendNumber(static_cast<uint64_t>(fd));
    out.append(":");
    out.appendNumber(static_cast<uint64_t>(host));
    out.append(text ? ":t:" : ":b:");
    out.appendNumber(static_cast<uint64_t>(st.st_dev));
    out.append(":");
    out.appendNumber(static_cast<uint64_t>(st.st_ino));
    out.append(";");
}

/// Takes one listed pair: row `fd` for the host descriptor `host`, which names the listed
/// file. Caller holds modesMutex.
void adoptPair(int fd, int host, bool text) noexcept {
    int mode = text ? CRT_O_TEXT : CRT_O_BINARY;
    uint64_t binding = bindingOf(fd);
    if (binding != 0) {
        // A standard row made as the library loaded, over the same stream: it takes the
        // listed mode. Any other row already bound keeps its file.
        if (fd < 3 && host == fd && hostOfBinding(binding) == fd) {
            modes.erase(fd);
            if (text) modes[fd] = translationOf(binding, mode);
            modesChanged(fd);
        }
        return;
    }
    HostRecord *rec = recordOf(host, true);
    // A host descriptor already behind a row stays that row's.
    if (!rec || rec->row >= 0 || (rec->state.load() & kRefMask) != 0) return;
    int flags = fcntl(host, F_GETFD);
    if (flags >= 0) bindRow(fd, host, mode, !(flags & FD_CLOEXEC));
}

/// Takes the descriptors the parent listed, in their modes; a malformed entry ends the list
/// there. Runs while the library loads, before anything else looks at the descriptors.
void adoptListed(const char *list) noexcept {
    const char *p = list;
    while (*p) {
        uint64_t fd = 0, host = 0, dev = 0, ino = 0;
        if (!parseNumber(&p, ':', &fd) || !parseNumber(&p, ':', &host) || (p[0] != 't' && p[0] != 'b') ||
            p[1] != ':')
            return;
        bool text = p[0] == 't';
        p += 2;
        if (!parseNumber(&p, ':', &dev) || !parseNumber(&p, ';', &ino)) return;
        // A row past the table, or a host number no handle can carry, is not taken.
        if (fd >= static_cast<uint64_t>(kCrtDescriptorLimit) || host >= static_cast<uint64_t>(kHostDescriptorLimit))
            continue;
        int number = static_cast<int>(host);
        struct stat st;
        if (fcntl(number, F_GETFD) < 0 || fstat(number, &st) != 0 || static_cast<uint64_t>(st.st_dev) != dev ||
            static_cast<uint64_t>(st.st_ino) != ino)
            continue;
        std::lock_guard<std::mutex> guard(modesMutex);
        adoptPair(static_cast<int>(fd), number, text);
    }
}

/// Takes the holders the parent made for this process ("fd:dev:ino;..."): each listed
/// descriptor still open on the listed file, which carries the temporary mark, and behind no
/// row, holds that file for the rows on it, or until this process exits when there are none.
/// A malformed list ends there.
void adoptHolders(const char *list) noexcept {
    const char *p = list;
    while (*p) {
        uint64_t fd = 0, dev = 0, ino = 0;
        if (!parseNumber(&p, ':', &fd) || !parseNumber(&p, ':', &dev) || !parseNumber(&p, ';', &ino)) return;
        if (fd >= static_cast<uint64_t>(kHostDescriptorLimit)) continue;
        int number = static_cast<int>(fd);
        struct stat st;
        if (fcntl(number, F_GETFD) < 0 || fstat(number, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_dev) != dev || static_cast<uint64_t>(st.st_ino) != ino)
            continue;
        // Only a file an open made temporary: an entry naming any other file the program
        // inherited, forged or stale, must not make its exit remove that file.
        if (fgetxattr(number, kTemporaryMark, nullptr, 0) < 0) continue;
        std::lock_guard<std::mutex> guard(modesMutex);
        HostRecord *rec = recordOf(number);
        if (rec && rec->row >= 0) continue;   // letting go closes the holder's descriptor
        // A program started from here gets a holder of its own, never this one.
        fcntl(number, F_SETFD, FD_CLOEXEC);
        Temporary *t = newHolder(number, 0);
        if (!t) continue;
        for (int n = 0; n < kCrtDescriptorLimit; n++) {
            uint64_t binding = rows[n].load(std::memory_order_acquire);
            FileId id;
            if (!binding || !fileIdOf(hostOfBinding(binding), &id) || !(id == t->id)) continue;
            RowExtras &row = extras[n];
            if (row.temporary) continue;
            row.temporary = t;
            t->holds++;
        }
        t->untilExit = t->holds == 0;
    }
}

/// The host descriptors a started program inherits as things stand (those not close-on-exec)
/// added to `hosts`; false when there is no memory for them.
bool addInheritedHosts(int **hosts, size_t *n) noexcept {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return true;   // nothing to look at: nothing handed over
    int own = dirfd(dir);
    size_t capacity = *n;
    bool ok = true;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int fd = atoi(e->d_name);
        int flags = fcntl(fd, F_GETFD);
        if (fd == own || flags < 0 || (flags & FD_CLOEXEC)) continue;
        if (*n == capacity) {
            capacity = capacity ? capacity * 2 : 16;
            auto *bigger = static_cast<int *>(realloc(*hosts, capacity * sizeof(int)));
            if (!bigger) {
                ok = false;
                break;
            }
            *hosts = bigger;
        }
        (*hosts)[(*n)++] = fd;
    }
    closedir(dir);
    return ok;
}

/// Consumes the entries as the library loads: they are gone from the environment, in whatever
/// letter case, before any Kavrel code or environment snapshot can see them, and so before
/// anything this process starts could inherit them by accident. Defined after the tables they
/// fill.
struct InheritedDescriptors {
    InheritedDescriptors() noexcept {
        // The rows first: the holders follow the rows on their files.
        if (char *list = TakeEnvironmentEntry(kCrtInheritanceName)) {
            adoptListed(list);
            free(list);
        }
        if (char *list = TakeEnvironmentEntry(kCrtTemporaryName)) {
            adoptHolders(list);
            free(list);
        }
    }
} inheritedDescriptors;

}  // namespace

// A child forked without exec runs only the forking thread: the fork waits until no other
// thread is inside the tables, so that the child never finds modesMutex held for good or a
// table half changed. Only the lock of the sharing records is taken under modesMutex (as a
// temporary file goes), so it comes just before that one, last, in the one fork handler's order.
void DescriptorTableAtFork(ForkStep step) noexcept {
    switch (step) {
    case ForkStep::Prepare: modesMutex.lock(); break;
    case ForkStep::Parent: modesMutex.unlock(); break;
    case ForkStep::Child: freshTablesAfterFork(); break;
    }
}

void CrtAdoptInherited(const char *list) noexcept { adoptListed(list); }

void CrtAdoptTemporaries(const char *list) noexcept { adoptHolders(list); }

TemporaryHandoff::~TemporaryHandoff() {
    for (size_t i = 0; i < count; i++) ::close(fds[i]);
    free(fds);
    free(entry);
}

bool CrtTemporaryHandoff(const int *listed, size_t listedCount, bool inheritable, TemporaryHandoff *out) noexcept {
    std::lock_guard<std::mutex> guard(modesMutex);
    if (!temporaries) return true;
    size_t n = listedCount;
    auto *hosts = static_cast<int *>(malloc((n ? n : 1) * sizeof(int)));
    if (hosts && n) memcpy(hosts, listed, n * sizeof(int));
    bool ok = hosts && (!inheritable || addInheritedHosts(&hosts, &n));
    out->fds = ok && n ? static_cast<int *>(malloc(n * sizeof(int))) : nullptr;
    auto *given = ok && n ? static_cast<FileId *>(malloc(n * sizeof(FileId))) : nullptr;
    EntryText text;
    text.append(kCrtTemporaryName);
    text.append("=");
    if (!ok || (n && (!out->fds || !given)) || !text.ok) {
        free(hosts);
        free(given);
        free(text.text);
        errno = 12;  // ENOMEM
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        struct stat st;
        // Only regular files: opening a pipe again could wait for its other end.
        if (fstat(hosts[i], &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) continue;
        FileId id{st.st_dev, st.st_ino};
        Temporary *holder = holderOf(id);
        bool seen = false;
        for (size_t k = 0; k < out->count && !seen; k++) seen = given[k] == id;
        if (!holder || seen) continue;
        // Opened anew, not copied: the child's lock must be on an open file of its own.
        int keeper = openAgain(holder->lockFd, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (keeper < 0 && errno == EACCES) keeper = openAgain(holder->lockFd, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (keeper < 0) continue;
        keeper = movedHigh(keeper);
        flock(keeper, LOCK_SH | LOCK_NB);
        given[out->count] = id;
        out->fds[out->count++] = keeper;
        text.appendNumber(static_cast<uint64_t>(keeper));
        text.append(":");
        text.appendNumber(static_cast<uint64_t>(id.dev));
        text.append(":");
        text.appendNumber(static_cast<uint64_t>(id.ino));
        text.append(";");
    }
    free(given);
    free(hosts);
    if (!text.ok) {
        free(text.text);
        errno = 12;  // ENOMEM
        return false;
    }
    if (out->count) out->entry = text.text;
    else free(text.text);
    return true;
}

void CrtHoldersAcrossExec(bool failed) noexcept {
    std::lock_guard<std::mutex> guard(modesMutex);
    for (Temporary *t = temporaries; t; t = t->next) {
        if (t->lockFd < 0 || t->owner != getpid()) continue;
        if (failed) {
            flock(t->lockFd, LOCK_SH | LOCK_NB);
            continue;
        }
        // This program ends here as far as its files go: a file nobody else holds (the new
        // program holds the ones it inherits through its handoff) goes now, as at exit.
        flock(t->lockFd, LOCK_UN);
        if (flock(t->lockFd, LOCK_EX | LOCK_NB) == 0) {
            RemoveHeldTemporary(t->lockFd, t->id.dev, t->id.ino);
            flock(t->lockFd, LOCK_UN);
        }
    }
    TemporaryRegisterAcrossExec(failed);
}

void *HoldTemporaryFile(int fd) noexcept {
    std::lock_guard<std::mutex> guard(modesMutex);
    FileId id;
    if (!temporaries || !fileIdOf(fd, &id)) return nullptr;
    Temporary *t = holderOf(id);
    if (t) t->holds++;
    return t;
}

void ReleaseTemporaryFile(void *hold) noexcept {
    if (!hold) return;
    std::lock_guard<std::mutex> guard(modesMutex);
    dropTemporary(static_cast<Temporary *>(hold));
}

void CrtTemporaryRenamed(int fd) noexcept {
    // Under the layer's lock: a last holder letting go meanwhile removes the file under the
    // name the mark gives, which is either name, never half of one.
    std::lock_guard<std::mutex> guard(modesMutex);
    MarkTemporary(fd);
    FileId id;
    Temporary *t = temporaries && fileIdOf(fd, &id) ? holderOf(id) : nullptr;
    if (!t) return;
    // The new entry first: a program killed between the two still lists the file.
    TemporaryEntry *moved = RegisterTemporary(t->lockFd);
    if (!moved) return;   // the old entry stays; a look at the new name still takes the file
    UnregisterTemporary(t->entry);
    t->entry = moved;
}

namespace {

/// The handle CreateFileW just made on host descriptor fd holds its file as an open does: a
/// temporary one already, or with `deleteOnClose` one that it makes temporary, which goes
/// with its last handle or open.
void holdForNewHandle(int fd, bool deleteOnClose) noexcept {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // A handle that only looks has no open file to lock or mark: the holder opens its own.
    bool looking = fcntl(fd, F_GETFL) & O_PATH;
    int own = looking ? openAgain(fd, O_RDONLY | O_CLOEXEC | O_NOCTTY) : fd;
    if (own < 0) return;
    bool marked = deleteOnClose || fgetxattr(own, kTemporaryMark, nullptr, 0) >= 0;
    std::lock_guard<std::mutex> guard(modesMutex);
    dropHandleHold(fd);   // a stale entry under the number
    Temporary *t = nullptr;
    if (deleteOnClose) {
        int lockFd = looking ? own : holderDescriptor(fd);
        own = fd;
        t = lockFd < 0 ? nullptr : newHolder(lockFd, 1, true);
    } else {
        t = holderForOpen(own, marked);
    }
    if (own != fd) ::close(own);
    if (t) handleHolds[fd] = t;
}

}  // namespace

void HoldTemporaryForHandle(int copy) noexcept {
    std::lock_guard<std::mutex> guard(modesMutex);
    FileId id;
    if (temporaries && fileIdOf(copy, &id)) {
        dropHandleHold(copy);   // a stale entry under the number
        if (Temporary *t = holderOf(id)) {
            t->holds++;
            handleHolds[copy] = t;
        }
    } else if (!carriers.empty()) {
        dropHandleHold(copy);
    }
    // A copy of a handle whose record an open of its own carries shares that open.
    int status = carriers.empty() ? -1 : fcntl(copy, F_GETFL);
    if (status < 0 || !(status & O_PATH)) return;
    for (auto &entry : carriers)
        if (entry.first != copy && sameOpen(entry.first, copy)) {
            Carrier *c = entry.second;
            try {
                carriers[copy] = c;
            } catch (const std::bad_alloc &) {
                return;   // the copy goes unweighed
            }
            c->uses++;
            return;
        }
}

int CrtDescriptorLimit() noexcept {
    // Read each time: the host's soft limit can change while the process runs.
    struct rlimit host;
    if (getrlimit(RLIMIT_NOFILE, &host) != 0 || host.rlim_cur == RLIM_INFINITY ||
        host.rlim_cur >= static_cast<rlim_t>(kCrtDescriptorLimit))
        return kCrtDescriptorLimit;
    return static_cast<int>(host.rlim_cur);
}

int CrtRangeLock(int fd, int host, int64_t start, int64_t length, bool unlock,
                 int (*hostCall)(int host, int64_t start, int64_t length)) noexcept {
    std::lock_guard<std::mutex> guard(modesMutex);
    if (hostOfBinding(bindingOf(fd)) != host) return EBADF;   // closed or replaced meanwhile
    HeldRanges *held = heldSetOf(fd, host, !unlock);
    if (!held && !unlock) return errno;
    auto overlaps = [&](const HeldRange &r) { return start < r.start + r.length && r.start < start + length; };
    if (unlock) {
        // Only a range locked through this open, and only the whole of it: the host would
        // give back any part of any lock of the carrier.
        if (!held) return EACCES;
        for (size_t i = 0; i < held->ranges.size(); i++) {
            if (held->ranges[i].start != start || held->ranges[i].length != length) continue;
            int e = hostCall(held->carrier, start, length);
            if (e == 0) held->ranges.erase(held->ranges.begin() + static_cast<ptrdiff_t>(i));
            return e;
        }
        return EACCES;
    }
    // A lock overlapping one the open holds is refused, as another holder's would be: the
    // host would merge the two, and unlocking one would then give back part of the other.
    for (const HeldRange &r : held->ranges)
        if (overlaps(r)) return EACCES;
    int carrier = carrierOf(held);
    if (carrier < 0) return errno;
    try {
        held->ranges.reserve(held->ranges.size() + 1);   // so that what the host granted is kept
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    int e = hostCall(carrier, start, length);
    if (e == 0) held->ranges.push_back(HeldRange{start, length});
    return e;
}

bool IsCrtDescriptor(int fd) noexcept { return bindingOf(fd) != 0; }

int BeginCrtCall(int fd) noexcept {
    uint64_t binding = acquireRow(fd);
    return binding ? hostOfBinding(binding) : -1;
}

void EndCrtCall(int host) noexcept {
    int saved = errno;
    releaseHost(host);
    errno = saved;
}

int CrtHostDescriptor(int fd) noexcept {
    uint64_t binding = bindingOf(fd);
    return binding ? hostOfBinding(binding) : -1;
}

int MoveDescriptorHigh(int fd) noexcept { return movedHigh(fd); }

int CloseHandleDescriptor(int host) noexcept {
    Unbound gone;
    bool bound = false;
    {
        std::lock_guard<std::mutex> guard(modesMutex);
        int fd = -1;
        if (HostRecord *rec = recordOf(host)) fd = rec->row;
        bound = fd >= 0 && unbindRow(fd, &gone, false);
        if (!bound) dropHandleHold(host);
    }
    // Closing a descriptor's handle ends the descriptor, as on Windows.
    if (bound) return finishUnbind(gone);
    ReleaseSharing(host);
    return ::close(host);
}

char *CrtInheritanceEntry() noexcept {
    EntryText out;
    out.append(kCrtInheritanceName);
    out.append("=");
    size_t empty = out.length;
    {
        std::lock_guard<std::mutex> guard(modesMutex);
        for (int fd = 0; fd < kCrtDescriptorLimit; fd++)
            if (uint64_t binding = rows[fd].load(std::memory_order_acquire)) describeInheritable(fd, binding, out);
    }
    if (!out.ok || out.length == empty) {
        free(out.text);
        errno = out.ok ? 0 : 12;  // ENOMEM
        return nullptr;
    }
    return out.text;
}

int crtAdopt(int fd) noexcept {
    if (!IsDescriptorNumber(fd)) {
        errno = 9;  // EBADF
        return -1;
    }
    std::lock_guard<std::mutex> guard(modesMutex);
    if (IsCrtDescriptor(fd)) return 0;
    // The host descriptor under the same number becomes the row's, unless it is already the
    // layer's own (behind another row).
    int flags = fcntl(fd, F_GETFD);
    HostRecord *rec = flags < 0 ? nullptr : recordOf(fd, true);
    if (!rec || rec->row >= 0 || (rec->state.load() & kRefMask) != 0) {
        errno = 9;  // EBADF
        return -1;
    }
    return bindRow(fd, fd, CRT_O_BINARY, !(flags & FD_CLOEXEC)) ? 0 : -1;
}

int crtPipe(int fds[2]) noexcept {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) {
        SetLastError(WinErrorFromHost(errno));
        return failWithHostErrno();
    }
    ends[0] = movedHigh(ends[0]);
    ends[1] = movedHigh(ends[1]);
    Unbound gone;
    int readFd, writeFd = -1;
    {
        std::lock_guard<std::mutex> guard(modesMutex);
        readFd = takeRow(ends[0], CRT_O_BINARY, false);
        if (readFd >= 0) writeFd = takeRow(ends[1], CRT_O_BINARY, false);
        else ::close(ends[1]);
        if (readFd >= 0 && writeFd < 0) unbindRow(readFd, &gone, false);
    }
    if (writeFd < 0) {
        int saved = errno;
        if (readFd >= 0) finishUnbind(gone);
        SetLastError(WinErrorFromHost(saved));
        errno = saved;
        return -1;
    }
    fds[0] = readFd;
    fds[1] = writeFd;
    return 0;
}

namespace {

/// An open under way gives up the row it was promised; keeps errno. -1.
int openFailed() noexcept {
    int saved = errno;
    {
        std::lock_guard<std::mutex> guard(modesMutex);
        pendingOpens--;
    }
    errno = saved;
    return -1;
}

}  // namespace

int crtOpen(const char *utf8Path, int crtFlags, int pmode) noexcept {
    // Reading only, writing only, or both: the two bits together name no access at all, and
    // nothing is looked at, made or emptied for them.
    if ((crtFlags & 3) == 3) {
        errno = 22;  // EINVAL
        return -1;
    }
    {
        // A row first, as the C runtime takes its descriptor before it opens: a full table
        // fails with EMFILE before the file is created or emptied.
        std::lock_guard<std::mutex> guard(modesMutex);
        if (freeRow() < 0) return -1;
        pendingOpens++;
    }
    // What a killed holder left of a temporary file is gone before the open looks.
    RemoveUnheldTemporary(utf8Path);
    bool temporary = crtFlags & CRT_O_TEMPORARY;
    if (temporary) SweepTemporaryFiles();   // and what killed programs left anywhere, now and then
    // Close-on-exec until the row says otherwise, so that no program another thread starts
    // meanwhile inherits it.
    const int hostFlags = hostOpenFlags(crtFlags) | O_CLOEXEC;
    // An inheritable one is not counted: made so, it takes a record of its own (PinSharing).
    OpenSharing sharing = crtSharing(hostFlags, temporary);
    if (crtFlags & CRT_O_NOINHERIT) sharing = countedSharing(sharing);
    int host = openAsWindows(utf8Path, hostFlags, static_cast<mode_t>(pmode), nullptr, -1, sharing);
    if (host < 0) {
        failWithHostErrno();
        return openFailed();
    }
    host = movedHigh(host);
    bool marked = temporary || fgetxattr(host, kTemporaryMark, nullptr, 0) >= 0;
    std::lock_guard<std::mutex> guard(modesMutex);
    pendingOpens--;   // the row promised is this one's to take now
    Temporary *holder = nullptr;
    if (temporary) {
        int lockFd = holderDescriptor(host);
        // A host without marks leaves only this process's opens to know the file for one.
        holder = lockFd < 0 ? nullptr : newHolder(lockFd, 1, true);
        if (!holder) {
            ReleaseSharing(host);
            ::close(host);
            errno = lockFd < 0 ? CrtErrnoFromHost(errno) : 12;  // ENOMEM
            return -1;
        }
    } else {
        holder = holderForOpen(host, marked);
    }
    // Text unless the flags say otherwise, as the C runtime opens: callers that mean bytes
    // ask for binary.
    int fd = takeRow(host, modeOfFlags(crtFlags, CRT_O_TEXT), !(crtFlags & CRT_O_NOINHERIT));
    if (holder) {
        if (fd < 0) {
            int saved = errno;
            dropTemporary(holder);   // the last holder removes the file: nothing can reach it
            errno = saved;
            return -1;
        }
        extras[fd].temporary = holder;
    }
    return fd;
}

int crtWOpen(const Kv_wchar *path, int crtFlags, int pmode) noexcept {
    char *host = HostPathFromWide(path);
    if (!host) return failWithHostErrno();
    int fd = crtOpen(host, crtFlags, pmode);
    int saved = errno;
    free(host);
    errno = saved;
    return fd;
}

int crtRead(int fd, void *buf, unsigned count) noexcept {
    RowCall call(fd);
    if (!call || !allowed(call, kDenyRead)) return -1;
    int translated;
    if (anyModes.load(std::memory_order_acquire) &&
        textRead(fd, call.host(), call.binding(), static_cast<unsigned char *>(buf), count, &translated))
        return translated;
    ssize_t n = ::read(call.host(), buf, count);
    return n < 0 ? failWithHostErrno() : static_cast<int>(n);
}

int crtPushBack(int fd, const void *buf, unsigned count) noexcept {
    RowCall call(fd);
    if (!call) return -1;
    if (count == 0) return 0;
    std::lock_guard<std::mutex> guard(modesMutex);
    Translation *t = entryOf(fd, call.binding());
    // Binary with nothing waiting: a file that can seek takes its bytes back itself, so its
    // position stays true; anything else keeps them here.
    if (!t && ::lseek(call.host(), -static_cast<off_t>(count), SEEK_CUR) >= 0) return 0;
    if (!t) t = entryForKeeping(fd, call.binding());
    if (!t) {   // the row holds another file by now: nobody can read them from this one
        errno = 9;  // EBADF
        return -1;
    }
    if (t->given.prepend(static_cast<const unsigned char *>(buf), count)) return 0;
    auto own = modes.find(fd);
    if (t->mode == CRT_O_BINARY && !t->holdsBytes() && own != modes.end() && &own->second == t) {
        modes.erase(own);
        modesChanged(fd);
    }
    errno = 12;  // ENOMEM
    return -1;
}

int crtWrite(int fd, const void *buf, unsigned count) noexcept {
    RowCall call(fd);
    if (!call || !allowed(call, kDenyWrite)) return -1;
    ignoreBrokenPipeSignal();
    int translated;
    if (anyModes.load(std::memory_order_acquire) &&
        textWrite(fd, call.host(), call.binding(), static_cast<const unsigned char *>(buf), count, &translated))
        return translated;
    ssize_t n = ::write(call.host(), buf, count);
    return n < 0 ? failWithHostErrno() : static_cast<int>(n);
}

int crtWriteFromSignal(int fd, const void *buf, unsigned count) noexcept {
    RowCall call(fd);   // atomics, errno and close only: safe here too
    if (!call || !allowed(call, kDenyWrite)) return -1;
    ignoreBrokenPipeSignal();   // sigaction and an atomic flag: both safe here
    if (textMarked(fd)) {
        // Small: this may run on a signal handler's own stack.
        unsigned char chunk[256];
        return writeTranslated(call.host(), static_cast<const unsigned char *>(buf), count, chunk, sizeof chunk);
    }
    ssize_t n = ::write(call.host(), buf, count);
    return n < 0 ? failWithHostErrno() : static_cast<int>(n);
}

int crtClose(int fd) noexcept {
    Unbound gone;
    {
        // Only the call that takes the row out closes: two threads closing the same
        // descriptor must not both release its host descriptor.
        std::lock_guard<std::mutex> guard(modesMutex);
        if (!unbindRow(fd, &gone, false)) {
            errno = 9;  // EBADF
            return -1;
        }
    }
    int rc = finishUnbind(gone);
    if (gone.dead) {
        errno = 9;  // EBADF: the handle was closed already, with the descriptor that had it too
        return -1;
    }
    return rc < 0 ? failWithHostErrno() : 0;
}

void crtCloseRange(int first, int last) noexcept {
    if (first < 0) first = 0;
    if (last >= kCrtDescriptorLimit) last = kCrtDescriptorLimit - 1;
    for (int fd = first; fd <= last; fd++)
        if (bindingOf(fd)) crtClose(fd);
}

int64_t crtLseeki64(int fd, int64_t offset, int whence) noexcept {
    RowCall call(fd);
    if (!call) return -1;
    // Three origins only: the host's own further ones (data, holes) are no C-runtime origin.
    if (whence < 0 || whence > 2) {
        errno = 22;  // EINVAL
        return -1;
    }
    off_t r = ::lseek(call.host(), static_cast<off_t>(offset), whence);
    if (r < 0) return failWithHostErrno();
    if (anyModes.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(modesMutex);
        if (Translation *t = textEntry(fd, call.binding())) {  // a seek leaves Ctrl+Z and anything read ahead behind
            t->atCtrlZ = false;
            t->kept = KeptBytes();
            t->given = KeptBytes();
        }
    }
    return static_cast<int64_t>(r);
}

int crtChsize(int fd, int64_t size) noexcept {
    RowCall call(fd);
    if (!call) return errno;
    if (size < 0) {
        errno = EINVAL;
        return EINVAL;
    }
    // The size of a file changes only through a descriptor that may write to it.
    if (int flags = fcntl(call.host(), F_GETFL); flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
        SetLastError(ERROR_ACCESS_DENIED);
        errno = EACCES;
        return EACCES;
    }
    bool mapped = false;
    if (SetLengthUnlessMapped(call.host(), size, &mapped) != 0) {
        if (mapped) {   // a mapping would lose pages under its users
            SetLastError(ERROR_USER_MAPPED_FILE);
            errno = EACCES;
            return EACCES;
        }
        failWithHostErrno();
        return errno;
    }
    return 0;
}

int crtCommit(int fd) noexcept {
    RowCall call(fd);
    if (!call) return -1;
    // Flushing a file's buffers asks for write access to it, which a descriptor opened for
    // reading never has, though the host would flush through it.
    if (int flags = fcntl(call.host(), F_GETFL); flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
        SetLastError(ERROR_ACCESS_DENIED);
        errno = EBADF;
        return -1;
    }
    if (::fsync(call.host()) == 0) return 0;
    // What keeps nothing on a disk (a pipe, a terminal) has no buffers to flush: the C runtime
    // reports any refusal of the flush as a bad descriptor.
    if (errno != EINTR) errno = EBADF;
    return -1;
}

int crtIsatty(int fd) noexcept {
    RowCall call(fd);
    if (!call) return 0;
    int r = ::isatty(call.host());
    if (!r) errno = CrtErrnoFromHost(errno);
    return r;
}

// Text mode translates line ends on reads and writes (see textRead and textWrite); the
// Unicode modes are recorded and reported back, and their descriptors move bytes as they are.
int crtSetmode(int fd, int mode) noexcept {
    RowCall call(fd);
    if (!call) return -1;
    static constexpr int kModes[] = {CRT_O_TEXT, CRT_O_BINARY, CRT_O_WTEXT, CRT_O_U16TEXT, CRT_O_U8TEXT};
    bool known = false;
    for (int m : kModes) known = known || m == mode;
    if (!known) {
        errno = 22;  // EINVAL
        return -1;
    }
    std::lock_guard<std::mutex> guard(modesMutex);
    if (bindingOf(fd) != call.binding()) {   // closed or replaced meanwhile
        errno = 9;  // EBADF
        return -1;
    }
    Translation *t = entryOf(fd, call.binding());
    int previous = t ? t->mode : CRT_O_BINARY;
    if (mode == CRT_O_BINARY) {
        // Bytes a text read kept wait for the next read: a pipe cannot take them back.
        if (t && t->holdsBytes()) t->mode = CRT_O_BINARY;
        else modes.erase(fd);
    } else if (!t || t->mode != mode) {
        Translation fresh = translationOf(call.binding(), mode);
        if (t) {
            fresh.kept = std::move(t->kept);
            fresh.given = std::move(t->given);
        }
        modes[fd] = std::move(fresh);
    }
    modesChanged(fd);
    return previous;
}

int crtDup(int fd) noexcept {
    RowCall call(fd);
    if (!call) return -1;
    int copy = copyHigh(call.host());
    if (copy < 0) return failWithHostErrno();
    std::lock_guard<std::mutex> guard(modesMutex);
    // The copy starts in the original's mode, as the C runtime's copies do, and is inherited.
    Translation *t = entryOf(fd, call.binding());
    int r = takeRow(copy, t ? t->mode : CRT_O_BINARY, true, deniedOf(call));
    if (r >= 0) shareExtras(fd, call.binding(), r);
    return r;
}

int crtDup2(int fd, int fd2) noexcept {
    RowCall call(fd);
    if (!call || fd2 < 0 || fd2 >= CrtDescriptorLimit()) {
        errno = 9;  // EBADF
        return -1;
    }
    if (fd == fd2) return 0;
    int copy = copyHigh(call.host());
    if (copy < 0) return failWithHostErrno();
    for (;; sched_yield()) {
        Unbound gone;
        bool replaced;
        {
            std::lock_guard<std::mutex> guard(modesMutex);
            // The record's block first, so that the binding below cannot fail once fd2 is gone.
            if (!recordOf(copy, true)) {
                ::close(copy);
                errno = 12;  // ENOMEM
                return -1;
            }
            Translation *t = entryOf(fd, call.binding());
            int mode = t ? t->mode : CRT_O_BINARY;
            uint64_t old = bindingOf(fd2);
            if (fd2 < 3 && old && hostOfBinding(old) == fd2) {
                // A standard row on its own host number: the file changes there, once no call
                // is inside. The new generation makes a call that read the row meanwhile look
                // again, and find the new file.
                uint64_t idle = (old >> 32) << 32 | 1;
                if (!recordOf(fd2)->state.compare_exchange_strong(idle, idle + (uint64_t{1} << 32))) continue;   // unlocked, then again
                ReleaseSharing(fd2);   // its open goes from the number now
                int moved = ::dup3(copy, fd2, 0);
                ::close(copy);
                unbindRow(fd2, &gone, true);
                if (moved < 0) {
                    // The old file is gone from the number all the same: closed as crtClose would.
                    int saved = errno;
                    recordOf(fd2)->state.store(old, std::memory_order_release);
                    rowOf(fd2)->store(0, std::memory_order_release);
                    if (fd2 < lowestFree) lowestFree = fd2;
                    releaseHost(fd2);
                    errno = CrtErrnoFromHost(saved);
                    return -1;
                }
                bindRow(fd2, fd2, mode, true, false, deniedOf(call));
                shareExtras(fd, call.binding(), fd2);
                return 0;
            }
            // fd2 is closed first, as crtClose would close it, and then names fd's file in
            // fd's mode, as the C runtime's copies do.
            replaced = unbindRow(fd2, &gone, true);
            bindRow(fd2, copy, mode, true, false, deniedOf(call));
            shareExtras(fd, call.binding(), fd2);
        }
        if (replaced) finishUnbind(gone);
        return 0;
    }
}

INT_PTR crtGetOsfhandle(int fd) noexcept {
    RowCall call(fd);
    if (!call) {
        errno = 9;  // EBADF
        return -1;
    }
    std::lock_guard<std::mutex> guard(modesMutex);
    if (bindingOf(fd) == call.binding()) {
        auto it = extras.find(fd);
        FileId now{};
        if (it != extras.end() && it->second.wrappedFd >= 0 && fileIdOf(it->second.wrappedFd, &now) &&
            now == it->second.wrappedId)
            return reinterpret_cast<INT_PTR>(it->second.wrappedHandle);
    }
    return reinterpret_cast<INT_PTR>(handleOfFd(call.host()));
}

int crtOpenOsfhandle(INT_PTR handle, int flags) noexcept {
    HANDLE given = reinterpret_cast<HANDLE>(handle);
    int h = fdOfHandle(given);
    // A named-pipe end carries its connection, which stays the pipe end's: the descriptor
    // works on a copy of it and closes the handle as it goes.
    bool pipeEnd = h < 0;
    uint8_t denied = 0;
    if (pipeEnd) {
        bool reads = false, writes = false;
        h = PipeEndConnection(given, &reads, &writes);
        denied = static_cast<uint8_t>((reads ? 0 : kDenyRead) | (writes ? 0 : kDenyWrite));
    }
    int hFlags = h < 0 ? -1 : fcntl(h, F_GETFD);
    FileId id{};
    if (hFlags < 0 || !fileIdOf(h, &id)) {
        errno = 9;  // EBADF
        return -1;
    }
    // The new descriptor is inherited exactly when the handle is, and binary unless the
    // flags ask for a text mode: a handle carries no mode of its own.
    bool inheritable = !(hFlags & FD_CLOEXEC);
    int mode = modeOfFlags(flags, CRT_O_BINARY);
    std::lock_guard<std::mutex> guard(modesMutex);
    HostRecord *rec = recordOf(h, true);
    if (!rec) {
        errno = 12;  // ENOMEM
        return -1;
    }
    if (!pipeEnd && rec->row < 0 && (rec->state.load() & kRefMask) == 0) {
        // No descriptor owns the handle (one from CreateFile, CreatePipe or DuplicateHandle):
        // it passes to the new descriptor, and closing that closes the handle too.
        int fd = freeRow();
        if (fd < 0 || !bindRow(fd, h, mode, inheritable, true)) return -1;
        extras[fd].tookHandle = true;
        return fd;
    }
    // The handle stays its descriptor's and is the new descriptor's too, as on Windows, where
    // both wrap the one handle: closing either closes it for both (closeLentHandle). The new
    // descriptor works on a host descriptor of its own, so that no number goes to another
    // file while the other still names it, and hands that handle back while it is open.
    int copy = copyHigh(h);
    if (copy < 0) return failWithHostErrno();
    int fd = takeRow(copy, mode, inheritable, denied);
    if (fd >= 0) {
        RowExtras &more = extras[fd];
        more.wrappedFd = h;
        more.wrappedId = id;
        more.wrappedHandle = given;
        more.ownsHandle = pipeEnd;
    }
    return fd;
}

int crtWStatMode(const Kv_wchar *path, uint16_t *mode) noexcept {
    char *host = HostPathFromWide(path);
    if (!host) return failWithHostErrno();
    struct stat st;
    int r = ::stat(host, &st);
    int saved = errno;
    bool readOnly = r == 0 && ShowsReadOnlyAttribute(st.st_mode, host, -1);
    free(host);
    if (r < 0) {
        errno = CrtErrnoFromHost(saved);
        return -1;
    }
    // The Windows runtime's mode: type bits, owner permissions copied to all three classes.
    unsigned perm = readOnly ? 0444u : 0666u;
    if (S_ISDIR(st.st_mode)) perm |= 0111u;
    unsigned type = S_ISDIR(st.st_mode) ? 0x4000u : S_ISCHR(st.st_mode) ? 0x2000u : S_ISFIFO(st.st_mode) ? 0x1000u : 0x8000u;
    *mode = static_cast<uint16_t>(type | perm);
    return 0;
}

DWORD GetFileType(HANDLE h) noexcept {
    int fd = fdOfHandle(h);
    struct stat st;
    if (fd < 0 && IsNamedPipeEnd(h)) {   // either end, connected or still waiting for a client
        SetLastError(ERROR_SUCCESS);
        return FILE_TYPE_PIPE;
    }
    if (fd < 0 || fstat(fd, &st) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    SetLastError(ERROR_SUCCESS);
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISLNK(st.st_mode)) return FILE_TYPE_DISK;
    if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION *info) noexcept {
    int fd = fdOfHandle(h);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
        SetLastError(fd < 0 ? ERROR_INVALID_HANDLE : WinErrorFromHost(errno));
        return 0;
    }
    memset(info, 0, sizeof *info);
    DWORD attrs = 0;
    if (S_ISDIR(st.st_mode)) attrs |= FILE_ATTRIBUTE_DIRECTORY;
    if (ShowsReadOnlyAttribute(st.st_mode, nullptr, fd)) attrs |= FILE_ATTRIBUTE_READONLY;
    info->dwFileAttributes = attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
    info->ftCreationTime = fileTimeOf(HostCreationTime(fd, nullptr, false, st.st_mtim, st.st_ctim));
    info->ftLastAccessTime = fileTimeOf(st.st_atim);
    info->ftLastWriteTime = fileTimeOf(st.st_mtim);
    info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    uint64_t ino = static_cast<uint64_t>(st.st_ino);
    info->nFileIndexHigh = static_cast<DWORD>(ino >> 32);
    info->nFileIndexLow = static_cast<DWORD>(ino & 0xFFFFFFFFu);
    return 1;
}

struct timespec HostCreationTime(int fd, const char *path, bool follow, const struct timespec &mtime,
                                 const struct timespec &ctime) noexcept {
    struct statx sx;
    int flags = AT_STATX_SYNC_AS_STAT | (path ? (follow ? 0 : AT_SYMLINK_NOFOLLOW) : AT_EMPTY_PATH);
    if (statx(path ? AT_FDCWD : fd, path ? path : "", flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        return timespec{static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
    bool writeFirst = mtime.tv_sec < ctime.tv_sec || (mtime.tv_sec == ctime.tv_sec && mtime.tv_nsec < ctime.tv_nsec);
    return writeFirst ? mtime : ctime;
}

namespace {

/// The text of the link `name` in folder `dir` ("" with dir a descriptor of the link itself),
/// however long; false with the host's errno.
bool linkText(int dir, const char *name, std::string *out) noexcept {
    try {
        out->assign(256, '\0');
        for (;;) {
            ssize_t n = readlinkat(dir, name, out->data(), out->size());
            if (n < 0) return false;
            if (static_cast<size_t>(n) < out->size()) {
                out->resize(static_cast<size_t>(n));
                return true;
            }
            out->resize(out->size() * 2);
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
}

}  // namespace

DWORD GetFinalPathNameByHandleW(HANDLE h, Kv_wchar *buffer, DWORD size, DWORD flags) noexcept {
    if (flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int fd = fdOfHandle(h);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The kernel keeps the name the descriptor was reached by, links resolved, and follows
    // renames of it and of the folders above.
    char link[48];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string host;
    if (!linkText(AT_FDCWD, link, &host)) {
        SetLastError(WinErrorFromHost(errno));
        return 0;
    }
    // "pipe:[...]", "socket:[...]", "anon_inode:..." and devices (the null device, a console)
    // have no name in the file system.
    if (host.empty() || host[0] != '/' || S_ISCHR(st.st_mode)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    // A file whose last name went while it is open still has the name it had, as a file
    // waiting for deletion has on Windows.
    static constexpr char kDeleted[] = " (deleted)";
    constexpr size_t kDeletedLength = sizeof kDeleted - 1;
    if (st.st_nlink == 0 && host.size() > kDeletedLength &&
        host.compare(host.size() - kDeletedLength, kDeletedLength, kDeleted) == 0)
        host.resize(host.size() - kDeletedLength);
    Kv_wchar *wide = WidePathFromHost(host.c_str());
    if (!wide) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    static constexpr Kv_wchar kPrefix[] = {u'\\', u'\\', u'?', u'\\'};
    size_t n = 0;
    while (wide[n]) n++;
    size_t total = 4 + n;
    if (total >= size) {
        free(wide);
        return static_cast<DWORD>(total + 1);
    }
    memcpy(buffer, kPrefix, sizeof kPrefix);
    for (size_t i = 0; i < n; i++) buffer[4 + i] = wide[i] == u'/' ? u'\\' : wide[i];
    buffer[total] = 0;
    free(wide);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(total);
}

BOOL SetFileTime(HANDLE h, const FILETIME *, const FILETIME *access, const FILETIME *write) noexcept {
    constexpr int64_t kUnitsPerSecond = 10000000, kUnixEpoch = 116444736000000000LL;   // 1970 in units since 1601
    int fd = fdOfHandle(h);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // A device keeps no times of its own: those of the null device, say, are every program's.
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    struct timespec times[2];
    const FILETIME *given[2] = {access, write};
    for (int i = 0; i < 2; i++) {
        if (!given[i]) {
            times[i] = {0, UTIME_OMIT};
            continue;
        }
        uint64_t units = (uint64_t{given[i]->dwHighDateTime} << 32) | given[i]->dwLowDateTime;
        if (units >> 63) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        int64_t since = static_cast<int64_t>(units) - kUnixEpoch;
        int64_t seconds = since / kUnitsPerSecond, rest = since % kUnitsPerSecond;
        if (rest < 0) {   // before 1970: the fraction counts up from the second below
            rest += kUnitsPerSecond;
            seconds--;
        }
        times[i] = {static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
    }
    // Through the descriptor's own name in /proc: a handle that only looks at the file (no
    // data access) has a descriptor the host does not change times through.
    char self[48];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (utimensat(AT_FDCWD, self, times, 0) < 0) {
        SetLastError(WinErrorFromHost(errno));
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return 1;
}

BOOL GetHandleInformation(HANDLE h, DWORD *flags) noexcept {
    int fd = fdOfHandle(h);
    if (fd < 0) {
        // A kernel object of the handle table keeps its flag in its row.
        ObjectType type = ObjectTypeOf(h);
        if (type == ObjectType::Any) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        *flags = (ObjectMarksOf(h, type) & kMarkInherit) ? HANDLE_FLAG_INHERIT : 0u;
        return 1;
    }
    int f = fcntl(fd, F_GETFD);
    if (f < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    *flags = (f & FD_CLOEXEC) ? 0u : HANDLE_FLAG_INHERIT;
    return 1;
}

BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) noexcept {
    int fd = fdOfHandle(h);
    if (fd < 0) {
        bool live = !(mask & HANDLE_FLAG_INHERIT) ? ObjectTypeOf(h) != ObjectType::Any
                    : (flags & HANDLE_FLAG_INHERIT) ? MarkObject(h, kMarkInherit)
                                                    : UnmarkObject(h, kMarkInherit);
        if (!live) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        return 1;
    }
    int f = fcntl(fd, F_GETFD);
    if (f < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (mask & HANDLE_FLAG_INHERIT) {
        int nf = (flags & HANDLE_FLAG_INHERIT) ? (f & ~FD_CLOEXEC) : (f | FD_CLOEXEC);
        if (flags & HANDLE_FLAG_INHERIT) PinSharing(fd);   // it may live on in a started program
        if (nf != f && fcntl(fd, F_SETFD, nf) < 0) {
            SetLastError(WinErrorFromHost(errno));
            return 0;
        }
    }
    return 1;
}

DWORD GetACP() noexcept { return 65001u; }  // the host's locale text is UTF-8

DWORD GetCurrentDirectoryW(DWORD size, Kv_wchar *buffer) noexcept {
    char *cwd = getcwd(nullptr, 0);
    if (!cwd) {
        SetLastError(WinErrorFromHost(errno));
        return 0;
    }
    Kv_wchar *wide = WidePathFromHost(cwd);
    free(cwd);
    if (!wide) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    DWORD n = 0;
    while (wide[n]) n++;
    if (!buffer || size < n + 1) {
        free(wide);
        return n + 1;
    }
    memcpy(buffer, wide, (n + 1) * sizeof(Kv_wchar));
    free(wide);
    return n;
}

BOOL SetCurrentDirectoryW(const Kv_wchar *path) noexcept {
    constexpr DWORD kErrorDirectory = 267;   // ERROR_DIRECTORY: the name is no folder
    char *host = path ? HostPathFromWide(path) : nullptr;
    if (!host) {
        SetLastError(!path ? ERROR_INVALID_PARAMETER : errno == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromHost(errno));
        return 0;
    }
    int rc = chdir(host);
    DWORD err = 0;
    if (rc < 0) {
        int e = errno;
        struct stat st;
        // The name itself a file, not a file on the way to something further.
        err = e == ENOTDIR && stat(host, &st) == 0 && !S_ISDIR(st.st_mode) ? kErrorDirectory
                                                                           : WinErrorFromHostPath(e, host);
    }
    free(host);
    // The in-use checks of other programs read the folder this one publishes.
    if (rc == 0) PublishCurrentFolder();
    SetLastError(err);
    return rc == 0;
}

BOOL GetDiskFreeSpaceExW(const Kv_wchar *folder, uint64_t *freeToCaller, uint64_t *total, uint64_t *totalFree) noexcept {
    constexpr DWORD kErrorDirectory = 267;   // ERROR_DIRECTORY: the name is no folder
    char *host = folder ? HostPathFromWide(folder) : nullptr;
    if (!host) {
        SetLastError(!folder ? ERROR_INVALID_PARAMETER : errno == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromHost(errno));
        return 0;
    }
    struct stat st;
    struct statvfs vfs;
    DWORD err = 0;
    if (stat(host, &st) < 0)
        err = WinErrorFromHostPath(errno, host);
    else if (!S_ISDIR(st.st_mode))
        err = kErrorDirectory;
    else if (statvfs(host, &vfs) < 0)
        err = WinErrorFromHost(errno);
    free(host);
    if (err) {
        SetLastError(err);
        return 0;
    }
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (freeToCaller) *freeToCaller = static_cast<uint64_t>(vfs.f_bavail) * unit;
    if (total) *total = static_cast<uint64_t>(vfs.f_blocks) * unit;
    if (totalFree) *totalFree = static_cast<uint64_t>(vfs.f_bfree) * unit;
    SetLastError(ERROR_SUCCESS);
    return 1;
}

}  // namespace kv::win

// ---- files by name ----

namespace kv::win {
namespace {

/// Compares a wide string with an ASCII name, ignoring ASCII letter case.
bool sameName(const Kv_wchar *s, size_t n, const char *name) noexcept {
    size_t m = strlen(name);
    if (n != m) return false;
    for (size_t i = 0; i < n; i++) {
        Kv_wchar c = s[i];
        if (c >= u'a' && c <= u'z') c = static_cast<Kv_wchar>(c - 32);
        if (c != static_cast<unsigned char>(name[i])) return false;
    }
    return true;
}

size_t wideLength(const Kv_wchar *s) noexcept {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

/// "\\.\" or "\\?\" in front: the length of that prefix, else 0.
size_t devicePrefix(const Kv_wchar *s, size_t n) noexcept {
    return n >= 4 && isSep(s[0]) && isSep(s[1]) && (s[2] == u'.' || s[2] == u'?') && isSep(s[3]) ? 4 : 0;
}

/// Without a controlling terminal (a process in a session of its own) the console is the
/// terminal its standard streams still name, as a console program's inherited handles do:
/// input from the standard input, output from the standard output or else the standard
/// error. The terminal is opened afresh with `access`, since the console layer tells input
/// from output by a descriptor's access. -1 with errno ENXIO when no stream is a terminal.
int openStandardTerminal(bool input, int access) noexcept {
    static constexpr int kInput[] = {0}, kOutput[] = {1, 2};
    const int *first = input ? kInput : kOutput;
    const int *last = input ? kInput + 1 : kOutput + 2;
    for (const int *stream = first; stream != last; ++stream) {
        char path[256];
        if (isatty(*stream) != 1 || ttyname_r(*stream, path, sizeof path) != 0) continue;
        int fd = ::open(path, access);
        if (fd >= 0) return fd;
    }
    errno = ENXIO;
    return -1;
}

/// A new descriptor, with `flags`, of the file open as fd, which is closed either way.
int reopen(int fd, int flags) noexcept {
    int again = openAgain(fd, flags);
    int e = errno;
    ::close(fd);
    errno = e;
    return again;
}

// The access rights that reach a file's data; the others (0, the attribute rights,
// SYNCHRONIZE, ...) give a handle that only looks at the file.
constexpr DWORD kGenericAll = 0x10000000u, kReadData = 0x1u, kWriteData = 0x2u, kAppendData = 0x4u;
constexpr DWORD kExecute = 0x20u | 0x20000000u, kDelete = 0x10000u;   // FILE_EXECUTE, GENERIC_EXECUTE, DELETE
constexpr DWORD kCreateAlways = 2, kOpenAlways = 4;   // creation dispositions
constexpr DWORD kReadsData = GENERIC_READ | kGenericAll | kReadData;
constexpr DWORD kWritesData = GENERIC_WRITE | kGenericAll | kWriteData | kAppendData;

/// The folder at host, as backup semantics open it: readable when the handle may read (the
/// host opens no folder for writing), else only to be looked at. -1 with errno ENOTDIR
/// for anything but a folder: the folder test is the open's own, so nothing that is no folder
/// (a FIFO among them) is opened here.
int openFolder(const char *host, bool data) noexcept {
    return ::open(host, (data ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC);
}

/// A file opened to be looked at only (a host descriptor without data access), after making
/// or emptying it as the disposition's host flags ask: a reading open does that, with the same
/// refusals as any other, and gives way to the one that looks. A folder is refused, and so is
/// a file there already with the read-only attribute when the handle is to delete it. *made
/// tells whether the open made the file.
int openToLookAt(const char *host, int disposition, DWORD *refusal, bool deleting, bool *made) noexcept {
    *made = false;
    if (disposition & (O_CREAT | O_TRUNC)) {
        OpenSharing sharing;
        sharing.deleting = deleting;
        int fd = openAsWindows(host, O_RDONLY | O_CLOEXEC | O_NOCTTY | disposition, 0666, refusal, -1, sharing, made);
        return fd < 0 ? -1 : reopen(fd, O_PATH | O_CLOEXEC);
    }
    int fd = ::open(host, O_PATH | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) return closeFailed(fd);
    return S_ISDIR(st.st_mode) || (deleting && (HasReadOnlyAttribute(st.st_mode) || ProgramFileInUse(st)))
               ? refuseOpen(fd, ERROR_ACCESS_DENIED, refusal)
               : fd;
}

/// Weighs the open of a folder, or of a handle that does not reach the data, on host
/// descriptor fd: 0 or the refusal. A folder open to read keeps its record itself; a
/// descriptor that only looks cannot, so an open of its own (*carrier, for carryForHandle)
/// carries it. A file or folder that cannot be opened again goes unweighed.
DWORD weighWithoutData(int fd, const OpenSharing &sharing, int *carrier) noexcept {
    if (!sharing.access) return 0;
    int status = fcntl(fd, F_GETFL);
    if (status < 0) return 0;
    if (!(status & O_PATH)) return ClaimSharing(fd, sharing.access, sharing.share, status & O_ACCMODE);
    struct stat st;
    if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) return 0;
    const int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int own = openAgain(fd, O_RDONLY | common | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
    if (own < 0 && S_ISREG(st.st_mode)) own = openAgain(fd, O_WRONLY | common);
    if (own < 0) return 0;
    if (DWORD conflict = ClaimSharing(own, sharing.access, sharing.share)) {
        ::close(own);
        return conflict;
    }
    *carrier = movedHigh(own);
    return 0;
}

/// The handle on host descriptor fd keeps the carrier of its record until it closes.
void carryForHandle(int fd, int carrier) noexcept {
    std::lock_guard<std::mutex> guard(modesMutex);
    Carrier *c = new (std::nothrow) Carrier{carrier, 1};
    bool kept = false;
    if (c) {
        try {
            carriers[fd] = c;
            kept = true;
        } catch (const std::bad_alloc &) {
        }
    }
    if (!kept) {   // the handle goes unweighed rather than failing once let in
        ::close(carrier);
        delete c;
    }
}

}  // namespace

bool IsConsoleName(const Kv_wchar *name) noexcept {
    if (!name) return false;
    size_t n = wideLength(name);
    size_t skip = devicePrefix(name, n);
    return sameName(name + skip, n - skip, "CONIN$") || sameName(name + skip, n - skip, "CONOUT$") ||
           sameName(name + skip, n - skip, "CON");
}

HANDLE CreateFileW(const Kv_wchar *name, DWORD access, DWORD share, void *, DWORD disposition, DWORD flags,
                   HANDLE) noexcept {
    if (!name || disposition < 1 || disposition > 5) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // A pipe's client weighs its own rights: the specific ones (FILE_GENERIC_READ and the like)
    // give access to a pipe as the generic ones do.
    if (IsPipeName(name)) {
        HANDLE client = OpenNamedPipeClient(name, access);
        if (client != INVALID_HANDLE_VALUE) SetLastError(ERROR_SUCCESS);
        return client;
    }
    bool reading = access & GENERIC_READ, writing = access & GENERIC_WRITE;
    size_t n = wideLength(name);
    size_t skip = devicePrefix(name, n);
    bool console = IsConsoleName(name);
    // The console is opened for data, one way or both.
    if (console && !reading && !writing) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int fd;
    if (console) {
        // The console buffers are the controlling terminal; the direction is the access
        // mode of the descriptor, which is how the console layer tells input from output.
        bool input = sameName(name + skip, n - skip, "CONIN$") ||
                     (sameName(name + skip, n - skip, "CON") && reading);
        if (sameName(name + skip, n - skip, "CON") && reading && writing) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        int access = (input ? O_RDONLY : O_WRONLY) | O_NOCTTY | O_CLOEXEC;
        fd = ::open("/dev/tty", access);
        if (fd < 0 && errno == ENXIO) fd = openStandardTerminal(input, access);
        if (fd < 0) {
            SetLastError(errno == ENXIO ? ERROR_FILE_NOT_FOUND : WinErrorFromHost(errno));
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return handleOfFd(fd);
    }
    char *host = HostPathFromWide(name);
    if (!host) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromHost(errno));
        return INVALID_HANDLE_VALUE;
    }
    RemoveUnheldTemporary(host);   // what a killed holder left of a temporary file
    if (flags & FILE_FLAG_DELETE_ON_CLOSE) SweepTemporaryFiles();
    // A folder opened here is published only below; the gate holds until then.
    FolderGate gate(FolderGate::Opening);
    // CREATE_NEW 1, CREATE_ALWAYS 2, OPEN_EXISTING 3, OPEN_ALWAYS 4, TRUNCATE_EXISTING 5.
    static const int kDisposition[] = {0, O_CREAT | O_EXCL, O_CREAT | O_TRUNC, 0, O_CREAT, O_TRUNC};
    const int made = kDisposition[disposition];
    const bool readsData = access & kReadsData, writesData = access & kWritesData;
    DWORD refusal = 0;   // folders among them, unless backup semantics open them
    fd = -1;
    bool failed = false, madeFile = false;
    // Executing reads, as far as sharing goes; deleting as the handle closes asks for delete
    // access.
    const bool deleting = flags & FILE_FLAG_DELETE_ON_CLOSE;
    OpenSharing sharing;
    sharing.access = ((access & (kReadsData | kExecute)) ? kShareRead : 0u) | (writesData ? kShareWrite : 0u) |
                     ((access & (kDelete | kGenericAll)) || deleting ? kShareDelete : 0u);
    sharing.share = share & kShareAll;
    sharing.deleting = deleting;
    // Backup semantics open a folder that is there, never one to make, replace or empty; a
    // name that is no folder, or nothing yet, goes on as a file.
    bool folder = false;
    // A link opened as itself (its reparse point) is only named: the host opens no link for
    // its data, and such a handle takes no part in sharing, since it reaches no file's data.
    struct stat linkSt;
    if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) && !readsData && !writesData && !deleting && !(access & kDelete) &&
        (disposition == OPEN_EXISTING || disposition == kOpenAlways) && lstat(host, &linkSt) == 0 &&
        S_ISLNK(linkSt.st_mode)) {
        fd = ::open(host, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        DWORD failure = fd >= 0 ? 0 : WinErrorFromHostPath(errno, host);
        free(host);
        if (fd < 0) {
            SetLastError(failure);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(disposition == kOpenAlways ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return handleOfFd(fd);
    }
    if ((flags & FILE_FLAG_BACKUP_SEMANTICS) && (disposition == OPEN_EXISTING || disposition == kOpenAlways)) {
        fd = openFolder(host, readsData);
        folder = fd >= 0;
        failed = fd < 0 && errno != ENOTDIR && errno != ENOENT;
    }
    if (fd < 0 && !failed) {
        if (!readsData && !writesData) {
            fd = openToLookAt(host, made, &refusal, deleting, &madeFile);
        } else {
            int hostAccess = readsData && writesData ? O_RDWR : writesData ? O_WRONLY : O_RDONLY;
            if ((access & kAppendData) && !(access & (GENERIC_WRITE | kGenericAll | kWriteData)))
                hostAccess |= O_APPEND;
            fd = openAsWindows(host, hostAccess | O_CLOEXEC | O_NOCTTY | made, 0666, &refusal, -1,
                               countedSharing(sharing), &madeFile);
        }
    }
    // A folder, and a handle that does not reach the data, are weighed here.
    int carrier = -1;
    if (fd >= 0 && (folder || (!readsData && !writesData))) {
        if (DWORD conflict = weighWithoutData(fd, sharing, &carrier)) {
            ::close(fd);
            fd = -1;
            refusal = conflict;
        }
    }
    DWORD failure = fd >= 0 ? 0 : refusal ? refusal : WinErrorFromHostPath(errno, host);
    free(host);
    if (fd < 0) {
        SetLastError(failure);
        return INVALID_HANDLE_VALUE;
    }
    if (folder) PublishHeldDescriptor(fd);
    holdForNewHandle(fd, flags & FILE_FLAG_DELETE_ON_CLOSE);
    if (carrier >= 0) carryForHandle(fd, carrier);
    // Success says whether the dispositions that make a file or take the one there found it,
    // and leaves nothing of an earlier failure.
    const bool eitherWay = disposition == kCreateAlways || disposition == kOpenAlways;
    SetLastError(eitherWay && !madeFile ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handleOfFd(fd);
}

BOOL CloseFileHandle(HANDLE h) noexcept {
    // A pipe name opens a client end, an object of its own: it goes as CloseHandle closes it,
    // so that its server sees the client leave.
    if (IsNamedPipeEnd(h)) return CloseHandle(h);
    int fd = fdOfHandle(h);
    if (fd < 0 || CloseHandleDescriptor(fd) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

BOOL DeviceIoControl(HANDLE h, DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize, DWORD *returned,
                     void *) noexcept {
    if (returned) *returned = 0;
    int fd = fdOfHandle(h);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (code == FSCTL_QUERY_PERSISTENT_VOLUME_STATE) {
        // The one volume is no developer volume: the state asked for comes back with no flag set.
        if (!out || outSize < 16 || !in || inSize < 16) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        unsigned char state[16];
        memcpy(state, in, sizeof state);
        memset(state, 0, 4);   // the volume flags
        memcpy(out, state, sizeof state);
        if (returned) *returned = sizeof state;
        SetLastError(ERROR_SUCCESS);
        return 1;
    }
    if (code != FSCTL_GET_REPARSE_POINT) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
        SetLastError(ERROR_NOT_A_REPARSE_POINT);
        return 0;
    }
    std::string target;
    if (!linkText(fd, "", &target)) {
        SetLastError(WinErrorFromHost(errno));
        return 0;
    }
    bool absolute = !target.empty() && target[0] == '/';
    Kv_wchar *wide = absolute ? WidePathFromHost(target.c_str()) : nullptr;
    std::u16string print;
    if (absolute) {
        if (!wide) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        print = reinterpret_cast<const char16_t *>(wide);
        free(wide);
    } else {
        print.resize(target.size() + 1);
        print.resize(WidenHostBytes(target.data(), target.size(), reinterpret_cast<Kv_wchar *>(print.data()), true));
    }
    std::u16string substitute = absolute ? u"\\??\\" + print : print;
    // Tag, data length and a reserved word; then the four name offsets and lengths (bytes),
    // the flags and the names, substitute first.
    constexpr size_t kHead = 8, kLinkHead = 12;
    size_t subBytes = substitute.size() * 2, printBytes = print.size() * 2;
    size_t dataLength = kLinkHead + subBytes + printBytes;
    if (!out || kHead + dataLength > outSize || dataLength > 0xFFFF) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    auto *bytes = static_cast<unsigned char *>(out);
    auto put16 = [&](size_t at, size_t v) { uint16_t w = static_cast<uint16_t>(v); memcpy(bytes + at, &w, 2); };
    auto put32 = [&](size_t at, uint32_t v) { memcpy(bytes + at, &v, 4); };
    put32(0, IO_REPARSE_TAG_SYMLINK);
    put16(4, dataLength);
    put16(6, 0);
    put16(8, 0);                 // substitute name: offset, length
    put16(10, subBytes);
    put16(12, subBytes);         // print name: offset, length
    put16(14, printBytes);
    put32(16, absolute ? 0u : 1u);   // SYMLINK_FLAG_RELATIVE
    memcpy(bytes + 20, substitute.data(), subBytes);
    memcpy(bytes + 20 + subBytes, print.data(), printBytes);
    if (returned) *returned = static_cast<DWORD>(kHead + dataLength);
    SetLastError(ERROR_SUCCESS);
    return 1;
}

// The full name; its copies may throw bad_alloc, the name being the caller's, of any length.
static DWORD fullPathName(const Kv_wchar *name, DWORD size, Kv_wchar *buffer, Kv_wchar **filePart) {
    if (!name || !*name || filePart) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = wideLength(name);
    std::u16string full;
    bool literal = n >= 4 && name[0] == u'\\' && name[1] == u'\\' && name[2] == u'?' && name[3] == u'\\';
    if (literal) {
        full.assign(name, n);
    } else if (sameName(name, n, "CON") || sameName(name, n, "CONIN$") || sameName(name, n, "CONOUT$")) {
        full = u"\\\\.\\";
        full.append(name, n);
    } else {
        // The root first, which "..", dots and blanks never reach; then the rest read after it.
        std::u16string rest;
        if (devicePrefix(name, n)) {
            full = {u'\\', u'\\', name[2], u'\\'};
            rest.assign(name + 4, n - 4);
        } else if (n >= 2 && isSep(name[0]) && isSep(name[1])) {
            // A share's root holds its server and share names.
            full = u"\\\\";
            size_t at = 2;
            for (int kept = 0; kept < 2 && at < n; kept++) {
                size_t end = at;
                while (end < n && !isSep(name[end])) end++;
                full.append(name + at, end - at);
                if (end < n) full += u'\\';
                at = end < n ? end + 1 : end;
            }
            rest.assign(name + at, n - at);
        } else if (n >= 2 && name[1] == u':') {
            full.assign(name, 2);
            full += u'\\';
            bool rooted = n >= 3 && isSep(name[2]);
            if (!rooted && (name[0] == u'C' || name[0] == u'c')) {  // relative to drive C:'s folder
                DWORD need = GetCurrentDirectoryW(0, nullptr);
                std::u16string cwd(need, u'\0');
                DWORD got = need ? GetCurrentDirectoryW(need, cwd.data()) : 0;
                if (!got) return 0;
                cwd.resize(got);
                full = cwd.substr(0, 3);
                rest = cwd.substr(3);
                if (n > 2) rest += u'\\';   // "C:" alone is the folder itself
            }
            rest.append(name + (rooted ? 3 : 2), n - (rooted ? 3 : 2));
        } else if (isSep(name[0])) {
            full = u"C:\\";
            rest.assign(name + 1, n - 1);
        } else {
            DWORD need = GetCurrentDirectoryW(0, nullptr);
            std::u16string cwd(need, u'\0');
            DWORD got = need ? GetCurrentDirectoryW(need, cwd.data()) : 0;
            if (!got) return 0;
            cwd.resize(got);
            full = cwd.substr(0, 3);
            rest = cwd.substr(3) + u"\\" + std::u16string(name, n);
        }
        full += readSegments(rest.data(), rest.size(), false);
        // NUL in any folder, with any extension, is the null device.
        if (namesNullDevice(full)) full = u"\\\\.\\" + full.substr(full.find_last_of(u'\\') + 1, 3);
    }
    if (!buffer || size < full.size() + 1) return static_cast<DWORD>(full.size() + 1);
    memcpy(buffer, full.data(), full.size() * sizeof(Kv_wchar));
    buffer[full.size()] = 0;
    return static_cast<DWORD>(full.size());
}

DWORD GetFullPathNameW(const Kv_wchar *name, DWORD size, Kv_wchar *buffer, Kv_wchar **filePart) noexcept {
    DWORD n = 0;
    if (!kv::fitsInMemory([&] { n = fullPathName(name, size, buffer, filePart); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return n;
}

}  // namespace kv::win

namespace kv::win {
namespace {

/// Resolves "." and ".." and drops repeated separators of an absolute host path, in place,
/// by name alone; ".." at the root stays at the root.
void normalizeHostPath(char *path) noexcept {
    size_t whole = strlen(path);
    bool trailing = whole > 1 && path[whole - 1] == '/';
    size_t out = 1;   // the leading separator stays
    const char *p = path + 1;
    while (*p) {
        const char *end = strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (len == 0 || (len == 1 && p[0] == '.')) {
            // nothing to keep
        } else if (len == 2 && p[0] == '.' && p[1] == '.') {
            while (out > 1 && path[out - 1] != '/') out--;
            if (out > 1) out--;   // the separator before the dropped name
        } else {
            if (out > 1) path[out++] = '/';
            memmove(path + out, p, len);
            out += len;
        }
        p += len;
        if (*p == '/') p++;
    }
    if (trailing && out > 1) path[out++] = '/';   // a closing separator is kept, as Windows keeps it
    path[out] = '\0';
}

/// How a link call reads the name it links to: as a name it links (a hard link's), as a link's
/// full target, or as the text of a relative one.
enum class LinkedName { Changed, Target, AsWritten };

/// Both names on the host, or false with the last error set.
bool hostPair(const Kv_wchar *a, const Kv_wchar *b, char **hostA, char **hostB, LinkedName bIs) noexcept {
    *hostA = a ? HostNameToChange(a) : nullptr;
    *hostB = !*hostA || !b                  ? nullptr
             : bIs == LinkedName::Changed  ? HostNameToChange(b)
                                           : hostPathOf(b, bIs == LinkedName::AsWritten);
    if (*hostA && *hostB) return true;
    SetLastError(!a || !b ? ERROR_INVALID_PARAMETER : errno == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromHost(errno));
    free(*hostA);
    free(*hostB);
    return false;
}

}  // namespace

BOOL CreateSymbolicLinkW(const Kv_wchar *link, const Kv_wchar *target, DWORD flags) noexcept {
    constexpr DWORD kKnownFlags = 0x1u | 0x2u;   // directory, unprivileged create
    char *to, *from;
    if (flags & ~kKnownFlags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A relative target is kept as it was written, to be read from the link's folder when it
    // is followed; a full one is stored as its full path reads.
    bool relative = target && target[0] && !isSep(target[0]) && target[1] != u':';
    if (!hostPair(link, target, &to, &from, relative ? LinkedName::AsWritten : LinkedName::Target)) return 0;
    if (from[0] == '/') normalizeHostPath(from);
    RemoveUnheldTemporary(to);   // a killed program's temporary file is gone
    int rc = ::symlink(from, to);
    DWORD err = rc < 0 ? WinErrorOfNaming(errno, to) : 0;
    free(to);
    free(from);
    SetLastError(err);
    return rc == 0;
}

BOOL CreateHardLinkW(const Kv_wchar *link, const Kv_wchar *existing, void *) noexcept {
    char *to, *from;
    if (!hostPair(link, existing, &to, &from, LinkedName::Changed)) return 0;
    // Neither name leads to a temporary file a killed program left: it went with its handles,
    // and a link to it would keep its data for good.
    RemoveUnheldTemporary(from);
    RemoveUnheldTemporary(to);
    int rc = ::link(from, to);
    DWORD err = 0;
    if (rc < 0) {
        int e = errno;
        struct stat st;
        // A missing entry is the source while it is gone, else a folder on the way to the link.
        err = e == ENOENT && lstat(from, &st) == 0 ? WinErrorOfNaming(e, to) : WinErrorOfNaming(e, from);
    }
    free(to);
    free(from);
    SetLastError(err);
    return rc == 0;
}

}  // namespace kv::win

namespace kv::win {
namespace {

/// What ConvertStringSecurityDescriptorToSecurityDescriptorW hands out: the host mode that
/// stands for the access list.
struct SecurityDescriptor {
    uint32_t magic;
    mode_t mode;
};
constexpr uint32_t kSecurityDescriptorMagic = 0x4B565344;   // "KVSD"

}  // namespace

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(const Kv_wchar *text, DWORD revision, void **descriptor,
                                                          ULONG *size) noexcept {
    constexpr DWORD kErrorUnknownRevision = 1305;
    static constexpr char kOwnerOnly[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";
    if (revision != 1) {
        SetLastError(kErrorUnknownRevision);
        return 0;
    }
    size_t n = 0;
    bool same = text && descriptor;
    for (; same && kOwnerOnly[n]; n++) same = text[n] == static_cast<Kv_wchar>(kOwnerOnly[n]);
    if (!same || text[n] != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto *sd = static_cast<SecurityDescriptor *>(malloc(sizeof(SecurityDescriptor)));   // LocalFree frees it
    if (!sd) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    *sd = SecurityDescriptor{kSecurityDescriptorMagic, 0700};
    *descriptor = sd;
    if (size) *size = sizeof *sd;
    SetLastError(ERROR_SUCCESS);
    return 1;
}

BOOL CreateDirectoryW(const Kv_wchar *path, SECURITY_ATTRIBUTES *security) noexcept {
    char *host = path ? HostPathFromWide(path) : nullptr;
    if (!host) {
        SetLastError(!path ? ERROR_INVALID_PARAMETER : errno == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromHost(errno));
        return 0;
    }
    const auto *sd = security ? static_cast<const SecurityDescriptor *>(security->lpSecurityDescriptor) : nullptr;
    mode_t mode = sd && sd->magic == kSecurityDescriptorMagic ? sd->mode : 0777;
    RemoveUnheldTemporary(host);   // a killed program's temporary file is gone
    int rc = ::mkdir(host, mode);
    DWORD err = rc < 0 ? WinErrorOfNaming(errno, host) : 0;
    free(host);
    SetLastError(err);
    return rc == 0;
}

}  // namespace kv::win
