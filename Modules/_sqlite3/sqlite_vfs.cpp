// Modules/_sqlite3/sqlite_vfs.cpp: the file layer SQLite opens databases through, over the
// host's own. It takes and gives Windows names: every name SQLite hands it (the one connect
// opens, those ATTACH and VACUUM INTO are given in SQL, paths inside URIs, the journals SQLite
// derives from them) names the host file the runtime's path translation gives, and the full
// names SQLite keeps, and reports in pragma database_list, are Windows paths.
// Two rules keep the read-only attribute as Windows keeps it. A file that has it is opened
// for reading only, whoever asks: the super-user's opens pass the host's permission checks,
// so without this a connection as that user would write into a database that Windows keeps
// unchanged. And the attribute stays the database's own: the files SQLite makes beside it
// are ordinary files, whatever mode it copies to them.
// Its opens share the files as SQLite's Windows layer opens them (the WAL index too), and a
// connection's locks belong to its own open, as a handle's do on Windows.

#include "sqlite_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/utf8_unit.h"
#include "../windows/winapi.h"
#include "../windows/winapi_programs.h"
#include "../windows/winapi_share.h"

namespace kv::sqlite {
namespace {

sqlite3_vfs *hostLayer = nullptr;
// The layer under the names SQLite's Windows build registers: "win32" (the default) and
// "win32-longpath", the same here, where names of any length reach the host; and the two with
// "-none", which take no locks on their databases. These are the only names a connection may
// ask for (the "vfs" parameter of a URI), besides the library's own in-memory layer: the
// host's layers ("unix" and its kin) are taken off the list, as SQLite on Windows has none of
// them, so naming one is refused with "no such vfs" before anything is opened, and no
// connection reaches a file past the rules of this layer.
sqlite3_vfs ownLayer, longPathLayer, unlockedLayer, unlockedLongPathLayer;
// An open file is the host's record followed by ours, which starts here.
int tailOffset = 0;

// ---- names ---------------------------------------------------------------------------------

/// UTF-8 -> UTF-16 (malloc'd, null when memory runs out). A byte that starts no UTF-8
/// sequence becomes the escape HostPathFromWide turns back into that byte, so a host name
/// reported by windowsName comes back as the same bytes.
Kv_wchar *widen(const char *s) noexcept {
    size_t n = strlen(s);
    auto *out = static_cast<Kv_wchar *>(malloc((n + 1) * sizeof(Kv_wchar)));  // a unit per byte is enough
    if (!out) return nullptr;
    out[win::WidenHostBytes(s, n, out, false)] = 0;
    return out;
}

/// The host file a Windows name (UTF-8) means (malloc'd), or null with errno: ENOENT for a
/// name off drive C:, ENOMEM.
char *hostName(const char *name) noexcept {
    // A URI spells the drive path "C:/x" as "/C:/x", and SQLite passes its path on as it is.
    if (name[0] == '/' && ((name[1] | 0x20) >= 'a' && (name[1] | 0x20) <= 'z') && name[2] == ':') name++;
    Kv_wchar *wide = widen(name);
    if (!wide) {
        errno = ENOMEM;
        return nullptr;
    }
    char *host = kv::win::HostPathFromWide(wide);
    int saved = errno;
    free(wide);
    errno = saved;
    return host;
}

/// Writes the Windows path of an absolute host path into out[0..size) as UTF-8, the bytes
/// that are no UTF-8 as they are. False with errno ENAMETOOLONG when it does not fit, ENOMEM.
bool windowsName(const char *host, char *out, int size) noexcept {
    Kv_wchar *wide = kv::win::WidePathFromHost(host);
    if (!wide) return false;
    int o = 0;
    bool fits = size > 0;
    for (size_t i = 0; fits && wide[i]; i++) {
        uint32_t c = wide[i];
        char unit[4];
        int n;
        if (c >= 0xDC80 && c <= 0xDCFF) {
            unit[0] = static_cast<char>(c - 0xDC00);
            n = 1;
        } else {
            if (c >= 0xD800 && c <= 0xDBFF && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF)
                c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00u);
            n = kv::writeUtf8(c, unit);
        }
        if (o + n >= size) {
            fits = false;
        } else {
            memcpy(out + o, unit, static_cast<size_t>(n));
            o += n;
        }
    }
    if (size > 0) out[o] = '\0';
    free(wide);
    if (!fits) errno = ENAMETOOLONG;
    return fits;
}

/// The name handed to the host's open, in the layout SQLite gives the names it opens: four
/// zero bytes, the host path, the URI parameters as key and value texts, an empty text to
/// end them (and empty journal names after). The host layer reads the parameters through the
/// name and keeps it while the file is open. A main database takes along the parameters of
/// `name`, "modeof" naming its file by the host path too. Malloc'd, or null with errno.
char *hostBlock(const char *name, int flags) noexcept {
    char *host = hostName(name);
    if (!host) return nullptr;
    // SQLite reads the first "modeof" only; that one is translated.
    char *modeOf = nullptr;
    int modeOfKey = -1;
    size_t size = 4 + strlen(host) + 1;
    int keys = 0;
    if (flags & SQLITE_OPEN_MAIN_DB) {
        for (const char *key; (key = sqlite3_uri_key(name, keys)) != nullptr; keys++) {
            const char *value = key + strlen(key) + 1;
            if (modeOfKey < 0 && strcmp(key, "modeof") == 0) {
                modeOfKey = keys;
                modeOf = hostName(value);  // a name off drive C: stays as it is, for the host to refuse
                if (modeOf) value = modeOf;
            }
            size += strlen(key) + 1 + strlen(value) + 1;
        }
    }
    size += 4;
    char *block = static_cast<char *>(malloc(size));
    if (!block) {
        free(host);
        free(modeOf);
        errno = ENOMEM;
        return nullptr;
    }
    char *at = block;
    memset(at, 0, 4);
    at += 4;
    at = stpcpy(at, host) + 1;
    for (int i = 0; i < keys; i++) {
        const char *key = sqlite3_uri_key(name, i);
        const char *value = key + strlen(key) + 1;
        if (i == modeOfKey && modeOf) value = modeOf;
        at = stpcpy(at, key) + 1;
        at = stpcpy(at, value) + 1;
    }
    memset(at, 0, 4);
    free(host);
    free(modeOf);
    return block;
}

// ---- files ---------------------------------------------------------------------------------

// Ours, after the host's record of an open file: the host's methods with our close, which
// frees the name the host kept, and, over the host's unix layer, our locks (see below).
struct FileTail {
    sqlite3_io_methods methods;
    const sqlite3_io_methods *hostMethods;
    char *block;
    int lockLevel;  // SQLITE_LOCK_NONE .. SQLITE_LOCK_EXCLUSIVE
};

FileTail *tailOf(sqlite3_file *file) noexcept {
    return reinterpret_cast<FileTail *>(reinterpret_cast<char *>(file) + tailOffset);
}

int closeFile(sqlite3_file *file) noexcept {
    FileTail *tail = tailOf(file);
    char *block = tail->block;
    int rc = tail->hostMethods->xClose(file);
    free(block);
    return rc;
}

// The start of the host layer's record of an open file, as its unix layers lay it out: the
// descriptor follows the methods, the layer and the file's shared record.
struct HostFileHead {
    const sqlite3_io_methods *methods;
    sqlite3_vfs *vfs;
    void *inode;
    int fd;
};

int hostDescriptor(sqlite3_file *file) noexcept { return reinterpret_cast<HostFileHead *>(file)->fd; }

// ---- locks ---------------------------------------------------------------------------------

// On Windows a byte-range lock belongs to the handle that took it: no other open or close of
// the file, in this program or another, touches it. The host's record locks belong to the
// program instead, and closing any descriptor of the file drops them all; a connection in a
// write transaction would lose its locks when the program merely read the database through
// another descriptor, or when the sharing looked at it before refusing a removal, and another
// program would then write beside it. So each open takes its locks on its own open file
// description (an OFD lock), which only its own close lets go.
//
// The bytes and the steps are the host layer's, so that programs locking the file with the
// host's record locks still exclude ours and ours theirs. The host counts the locks of all
// connections of the program to one file together and takes them through whichever
// descriptor comes first; with locks of an open that would leave one open holding another's
// lock. So the database's locks are ours altogether, each open alone, as each handle is on
// Windows; the host's own lock methods are never called.
constexpr off_t kPendingByte = 0x40000000;  // SQLite's, unless a test moves it
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

/// Sets (or with F_UNLCK clears) the lock of fd's open over [start, start + len): 0 or errno.
int setLock(int fd, short type, off_t start, off_t len) noexcept {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

/// SQLITE_BUSY when another open holds a conflicting lock, else the I/O error `ioerr`.
int lockError(int error, int ioerr) noexcept {
    switch (error) {
    case EAGAIN: case EACCES: case EBUSY: case EINTR: case ETIMEDOUT: case ENOLCK:
        return SQLITE_BUSY;
    default:
        return ioerr;
    }
}

int lockFile(sqlite3_file *file, int level) noexcept {
    FileTail *tail = tailOf(file);
    if (tail->lockLevel >= level) return SQLITE_OK;
    int fd = hostDescriptor(file);
    if (level == SQLITE_LOCK_SHARED) {
        // The pending byte, held for reading while the shared range is taken, keeps a new
        // reader out while a writer waits for the readers to go.
        if (int error = setLock(fd, F_RDLCK, kPendingByte, 1)) return lockError(error, SQLITE_IOERR_LOCK);
        int error = setLock(fd, F_RDLCK, kSharedFirst, kSharedSize);
        int dropped = setLock(fd, F_UNLCK, kPendingByte, 1);
        if (error) return lockError(error, SQLITE_IOERR_LOCK);
        if (dropped) {
            setLock(fd, F_UNLCK, kSharedFirst, kSharedSize);
            return SQLITE_IOERR_UNLOCK;
        }
        tail->lockLevel = SQLITE_LOCK_SHARED;
        return SQLITE_OK;
    }
    if (level == SQLITE_LOCK_RESERVED) {
        if (int error = setLock(fd, F_WRLCK, kReservedByte, 1)) return lockError(error, SQLITE_IOERR_LOCK);
        tail->lockLevel = SQLITE_LOCK_RESERVED;
        return SQLITE_OK;
    }
    // Exclusive: from a reserved lock by way of the pending byte, which keeps new readers out
    // until the ones there are gone (a busy attempt keeps it, and comes back to try again).
    if (tail->lockLevel == SQLITE_LOCK_RESERVED) {
        if (int error = setLock(fd, F_WRLCK, kPendingByte, 1)) return lockError(error, SQLITE_IOERR_LOCK);
        tail->lockLevel = SQLITE_LOCK_PENDING;
    }
    if (int error = setLock(fd, F_WRLCK, kSharedFirst, kSharedSize)) return lockError(error, SQLITE_IOERR_LOCK);
    tail->lockLevel = SQLITE_LOCK_EXCLUSIVE;
    return SQLITE_OK;
}

int unlockFile(sqlite3_file *file, int level) noexcept {
    FileTail *tail = tailOf(file);
    if (tail->lockLevel <= level) return SQLITE_OK;
    int fd = hostDescriptor(file);
    if (tail->lockLevel > SQLITE_LOCK_SHARED) {
        // An exclusive lock turns into a shared one in one step: no writer gets in between.
        if (level == SQLITE_LOCK_SHARED && setLock(fd, F_RDLCK, kSharedFirst, kSharedSize) != 0)
            return SQLITE_IOERR_RDLOCK;
        if (setLock(fd, F_UNLCK, kPendingByte, 2) != 0) return SQLITE_IOERR_UNLOCK;
        tail->lockLevel = SQLITE_LOCK_SHARED;
    }
    // Only SQLite's bytes: the sharing records of the open are locks of it too.
    if (level == SQLITE_LOCK_NONE) {
        if (setLock(fd, F_UNLCK, kPendingByte, kSharedFirst + kSharedSize - kPendingByte) != 0)
            return SQLITE_IOERR_UNLOCK;
        tail->lockLevel = SQLITE_LOCK_NONE;
    }
    return SQLITE_OK;
}

int checkReserved(sqlite3_file *file, int *reserved) noexcept {
    FileTail *tail = tailOf(file);
    if (tail->lockLevel > SQLITE_LOCK_SHARED) {
        *reserved = 1;
        return SQLITE_OK;
    }
    // The host reports the locks of every open but the one asking.
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kReservedByte;
    fl.l_len = 1;
    if (fcntl(hostDescriptor(file), F_OFD_GETLK, &fl) != 0) return SQLITE_IOERR_CHECKRESERVEDLOCK;
    *reserved = fl.l_type != F_UNLCK;
    return SQLITE_OK;
}

// The layers without locks let every connection read and write as if alone.
int lockNothing(sqlite3_file *, int) noexcept { return SQLITE_OK; }

int nothingReserved(sqlite3_file *, int *reserved) noexcept {
    *reserved = 0;
    return SQLITE_OK;
}

// The locks of the WAL index (the "-shm" file) are the host layer's own: one descriptor of the
// file serves all connections of the program, and the host shares its locks out among them.
// The host's locking calls on that descriptor are taken as locks of its open, so that no
// other open and close of the file drops them either. The host's calls on other descriptors
// (a database a connection opens through the host's layer by name) pass through as they are:
// there the host shares one program's locks among descriptors, which locks of an open would
// not follow.
using FcntlCall = int (*)(int, int, ...);
using CloseCall = int (*)(int);
FcntlCall hostFcntl = nullptr;
CloseCall hostClose = nullptr;

// The descriptors of the WAL indexes the host has open, each plus one, 0 in free places.
// Without a lock, so that a child forked while another thread is here still finds its way; a
// program with more WAL indexes open than there are places keeps the host's locks on the rest.
std::atomic<int> indexDescriptors[64];

bool isIndexDescriptor(int fd) noexcept {
    for (auto &d : indexDescriptors)
        if (d.load(std::memory_order_acquire) == fd + 1) return true;
    return false;
}

void addIndexDescriptor(int fd) noexcept {
    for (auto &d : indexDescriptors) {
        int free = 0;
        if (d.compare_exchange_strong(free, fd + 1, std::memory_order_acq_rel)) return;
    }
}

// Forgotten before the close, while no other open can have the number.
int closeForHost(int fd) noexcept {
    for (auto &d : indexDescriptors) {
        int known = fd + 1;
        if (d.compare_exchange_strong(known, 0, std::memory_order_acq_rel)) break;
    }
    return hostClose(fd);
}

// Where the sharing records start (see winapi_share.cpp): a lock "to the end of the file"
// stops short of them.
constexpr off_t kRecordsStart = off_t{0x7F} << 56;

int fcntlOfOpen(int fd, int command, ...) noexcept {
    va_list args;
    va_start(args, command);
    if (command == F_SETLK || command == F_SETLKW || command == F_GETLK) {
        auto *given = va_arg(args, struct flock *);
        va_end(args);
        if (!isIndexDescriptor(fd)) return hostFcntl(fd, command, given);
        struct flock fl = *given;
        fl.l_pid = 0;
        if (fl.l_whence == SEEK_SET && fl.l_len == 0 && fl.l_start < kRecordsStart)
            fl.l_len = kRecordsStart - fl.l_start;
        int ofd = command == F_SETLK ? F_OFD_SETLK : command == F_SETLKW ? F_OFD_SETLKW : F_OFD_GETLK;
        int rc = hostFcntl(fd, ofd, &fl);
        if (rc == 0 && command == F_GETLK) {
            given->l_type = fl.l_type;
            given->l_whence = fl.l_whence;
            given->l_start = fl.l_start;
            given->l_len = fl.l_len;
            given->l_pid = fl.l_pid;
        }
        return rc;
    }
    if (command == F_GETFD || command == F_GETFL) {
        va_end(args);
        return hostFcntl(fd, command);
    }
    int value = va_arg(args, int);  // SQLite passes nothing else
    va_end(args);
    return hostFcntl(fd, command, value);
}

/// Weighs the open just made against the other opens of its file, as Windows' SQLite opens
/// share reading and writing (see winapi_share.h): false when one of them forbids what this
/// one does or does what it forbids. The descriptor is taken from the host's record only
/// where it names the very file opened; otherwise the open is not weighed.
bool claimSharing(sqlite3_file *file, const char *host) noexcept {
    if (strncmp(hostLayer->zName, "unix", 4) != 0) return true;
    int fd = hostDescriptor(file);
    struct stat opened, named;
    if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || ::stat(host, &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return true;
    // The access the host got, which may be less than asked: a file it could only read.
    int hostAccess = fcntl(fd, F_GETFL) & O_ACCMODE;
    unsigned access = hostAccess == O_RDONLY ? win::kShareRead : win::kShareRead | win::kShareWrite;
    return win::ClaimSharing(fd, access, win::kShareRead | win::kShareWrite, hostAccess) == 0;
}

// The file is looked at by name just before the open: a file given the attribute later
// keeps the writer it already has, as an open handle does on Windows.
bool readOnlyFile(const char *host) noexcept {
    struct stat st;
    return ::stat(host, &st) == 0 && kv::win::HasReadOnlyAttribute(st.st_mode);
}

// Set while the host opens a file for openFile, whose own opens are weighed there; the host's
// other opens of files (the WAL index) are weighed as it makes them.
thread_local bool openingForLayer = false;

// A read-write open of a file with the attribute becomes a read-only one, which SQLite takes
// as a read-only database (a write then fails with SQLITE_READONLY), as it does where the
// system refuses the writer; the creation flag goes too, the file being there. So does a
// read-write open the sharing refuses (another open lets others only read), as SQLite's
// Windows layer tries again for reading only whenever its read-write open fails; a file it
// must make new (SQLITE_OPEN_EXCLUSIVE) gets no second try.
int openFile(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags) noexcept {
    if (!name) return hostLayer->xOpen(hostLayer, name, file, flags, outFlags);  // a temporary file
    char *block = hostBlock(name, flags);
    if (!block) return errno == ENOMEM ? SQLITE_NOMEM : SQLITE_CANTOPEN;
    const char *host = block + 4;
    if ((flags & SQLITE_OPEN_READWRITE) && readOnlyFile(host))
        flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    openingForLayer = true;
    int rc = hostLayer->xOpen(hostLayer, host, file, flags, outFlags);
    openingForLayer = false;
    if (rc != SQLITE_OK || !file->pMethods) {
        free(block);
        return rc;
    }
    FileTail *tail = tailOf(file);
    tail->hostMethods = file->pMethods;
    tail->methods = *file->pMethods;
    tail->methods.xClose = closeFile;
    tail->block = block;
    tail->lockLevel = SQLITE_LOCK_NONE;
    if (hostFcntl && hostDescriptor(file) >= 0) {
        tail->methods.xLock = lockFile;
        tail->methods.xUnlock = unlockFile;
        tail->methods.xCheckReservedLock = checkReserved;
    }
    if (vfs == &unlockedLayer || vfs == &unlockedLongPathLayer) {
        tail->methods.xLock = lockNothing;
        tail->methods.xUnlock = lockNothing;
        tail->methods.xCheckReservedLock = nothingReserved;
    }
    file->pMethods = &tail->methods;
    if (!claimSharing(file, host)) {
        file->pMethods->xClose(file);
        file->pMethods = nullptr;
        if ((flags & SQLITE_OPEN_READWRITE) && !(flags & SQLITE_OPEN_EXCLUSIVE)) {
            int reading = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
            return openFile(vfs, name, file, reading, outFlags);
        }
        return SQLITE_CANTOPEN;
    }
    // The database and its journals are held like any open of the program.
    if (hostFcntl && hostDescriptor(file) >= 0) kv::win::PublishHeldDescriptor(hostDescriptor(file));
    return rc;
}

int deleteFile(sqlite3_vfs *, const char *name, int syncDir) noexcept {
    char *host = hostName(name);
    if (!host) return errno == ENOMEM ? SQLITE_NOMEM : SQLITE_IOERR_DELETE_NOENT;
    int rc = hostLayer->xDelete(hostLayer, host, syncDir);
    free(host);
    return rc;
}

int accessFile(sqlite3_vfs *, const char *name, int flags, int *result) noexcept {
    char *host = hostName(name);
    if (!host) {
        *result = 0;  // nothing is there by a name off drive C:
        return errno == ENOMEM ? SQLITE_NOMEM : SQLITE_OK;
    }
    int rc = hostLayer->xAccess(hostLayer, host, flags, result);
    free(host);
    return rc;
}

// The host resolves the name (the current folder, links) and the result is given back as the
// Windows path, which SQLite keeps as the database's name and derives its journals' from.
int fullName(sqlite3_vfs *, const char *name, int size, char *out) noexcept {
    char *host = hostName(name);
    if (!host) return errno == ENOMEM ? SQLITE_NOMEM : SQLITE_CANTOPEN;
    int hostSize = hostLayer->mxPathname + 1;
    char *full = static_cast<char *>(malloc(static_cast<size_t>(hostSize)));
    if (!full) {
        free(host);
        return SQLITE_NOMEM;
    }
    int rc = hostLayer->xFullPathname(hostLayer, host, hostSize, full);
    // SQLITE_OK_SYMLINK is a success too: SQLite reads the detail.
    if ((rc & 0xFF) == SQLITE_OK && !windowsName(full, out, size))
        rc = errno == ENOMEM ? SQLITE_NOMEM : SQLITE_CANTOPEN;
    free(full);
    free(host);
    return rc;
}

// ---- the files the host opens by itself ------------------------------------------------------

// SQLite gives a journal, a WAL and a WAL index the mode of their database, as the host's
// open and, for a file found empty, its fchmod; "modeof=" gives a new database any file's.
// Copied from a database with the read-only attribute, the mode would pass the attribute on,
// and later connections would find these files unwritable and programs could not remove
// them. On Windows they are ordinary files: the host's creations and mode changes under SQLite
// keep the owner's write bit, the rest of the mode as SQLite chose it.
using OpenCall = int (*)(const char *, int, int);
using FchmodCall = int (*)(int, mode_t);
OpenCall hostOpen = nullptr;
FchmodCall hostFchmod = nullptr;

bool endsWith(const char *text, const char *end) noexcept {
    size_t n = strlen(text), m = strlen(end);
    return n >= m && memcmp(text + n - m, end, m) == 0;
}

// The WAL index is the one file the host opens by itself, not through openFile. SQLite's
// Windows layer opens it as it opens the database, reading and writing and letting others do
// both, so it is weighed the same way: while a connection holds it, it cannot be removed or
// renamed, nor opened by one that forbids reading or writing. A refused open fails as the
// host's does for a file it may not open (EACCES); the host then tries once more to read it.
int openForHost(const char *path, int flags, int mode) noexcept {
    int fd = hostOpen(path, flags, (flags & O_CREAT) ? (mode | S_IWUSR) : mode);
    if (fd < 0 || openingForLayer || !endsWith(path, "-shm")) return fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fd;
    int hostAccess = flags & O_ACCMODE;
    unsigned access = hostAccess == O_RDONLY ? win::kShareRead : win::kShareRead | win::kShareWrite;
    if (win::ClaimSharing(fd, access, win::kShareRead | win::kShareWrite, hostAccess) != 0) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    if (hostFcntl) addIndexDescriptor(fd);
    return fd;
}

int fchmodKeepingWriteBit(int fd, mode_t mode) noexcept { return hostFchmod(fd, mode | S_IWUSR); }

/// Registers the other Windows names of the layer and takes every other layer off the list but
/// the library's in-memory one. The host's layers stay where they are: the layer calls the
/// default one directly, and so does the in-memory layer.
void keepWindowsLayersOnly() noexcept {
    struct Named {
        sqlite3_vfs *layer;
        const char *name;
    };
    for (Named n : {Named{&longPathLayer, "win32-longpath"}, Named{&unlockedLayer, "win32-none"},
                    Named{&unlockedLongPathLayer, "win32-longpath-none"}}) {
        *n.layer = ownLayer;
        n.layer->zName = n.name;
        sqlite3_vfs_register(n.layer, 0);
    }
    // Gathered first: taking one off changes the list.
    sqlite3_vfs *others[32];
    int count = 0;
    for (sqlite3_vfs *v = sqlite3_vfs_find(nullptr); v && count < 32; v = v->pNext) {
        bool windows = v == &ownLayer || v == &longPathLayer || v == &unlockedLayer || v == &unlockedLongPathLayer;
        if (!windows && strcmp(v->zName, "memdb") != 0) others[count++] = v;
    }
    for (int i = 0; i < count; i++) sqlite3_vfs_unregister(others[i]);
}

bool replaceSystemCalls() noexcept {
    if (hostLayer->iVersion < 3 || !hostLayer->xGetSystemCall || !hostLayer->xSetSystemCall) return false;
    hostOpen = reinterpret_cast<OpenCall>(hostLayer->xGetSystemCall(hostLayer, "open"));
    hostFchmod = reinterpret_cast<FchmodCall>(hostLayer->xGetSystemCall(hostLayer, "fchmod"));
    if (!hostOpen || !hostFchmod) return false;
    auto replace = [](const char *call, sqlite3_syscall_ptr with) {
        return hostLayer->xSetSystemCall(hostLayer, call, with) == SQLITE_OK;
    };
    if (!replace("open", reinterpret_cast<sqlite3_syscall_ptr>(openForHost)) ||
        !replace("fchmod", reinterpret_cast<sqlite3_syscall_ptr>(fchmodKeepingWriteBit)))
        return false;
    // The locks are ours only over the host's unix layer with its record locks, whose file
    // records the descriptor where HostFileHead says; its closes and lock calls both pass
    // through us, or neither does.
    if (strcmp(hostLayer->zName, "unix") == 0) {
        auto fcntlCall = reinterpret_cast<FcntlCall>(hostLayer->xGetSystemCall(hostLayer, "fcntl"));
        auto closeCall = reinterpret_cast<CloseCall>(hostLayer->xGetSystemCall(hostLayer, "close"));
        if (fcntlCall && closeCall) {
            hostClose = closeCall;
            hostFcntl = fcntlCall;
            if (!replace("close", reinterpret_cast<sqlite3_syscall_ptr>(closeForHost))) {
                hostFcntl = nullptr;
            } else if (!replace("fcntl", reinterpret_cast<sqlite3_syscall_ptr>(fcntlOfOpen))) {
                replace("close", reinterpret_cast<sqlite3_syscall_ptr>(closeCall));
                hostFcntl = nullptr;
            }
        }
    }
    return true;
}

}  // namespace

bool installFileLayer() noexcept {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        hostLayer = sqlite3_vfs_find(nullptr);
        if (!hostLayer || !replaceSystemCalls()) return;
        // The rest, the layer's own data included, stays the host layer's. It becomes the
        // default, so every database a connection reaches (attached ones too) goes through it.
        ownLayer = *hostLayer;
        ownLayer.pNext = nullptr;
        ownLayer.zName = "win32";
        // Room for the drive the Windows form of a host path adds.
        ownLayer.mxPathname = hostLayer->mxPathname + 2;
        tailOffset = (hostLayer->szOsFile + 7) & ~7;
        ownLayer.szOsFile = tailOffset + static_cast<int>(sizeof(FileTail));
        ownLayer.xOpen = openFile;
        ownLayer.xDelete = deleteFile;
        ownLayer.xAccess = accessFile;
        ownLayer.xFullPathname = fullName;
        installed = sqlite3_vfs_register(&ownLayer, 1) == SQLITE_OK;
        if (installed) keepWindowsLayersOnly();
    });
    return installed;
}

}  // namespace kv::sqlite
