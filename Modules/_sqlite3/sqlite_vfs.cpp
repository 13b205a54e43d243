// Modules/_sqlite3/sqlite_vfs.cpp: the file layer SQLite opens databases through: the host's
// own, except that a file with the read-only attribute is opened for reading only, whoever
// asks. The super-user's opens pass the host's permission checks, so without this a
// connection as that user would write into a database that Windows keeps unchanged. And the
// attribute stays the database's own: the files SQLite makes beside it are ordinary files,
// whatever mode it copies to them.

#include "sqlite_internal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

#include "../windows/winapi.h"

namespace kv::sqlite {
namespace {

sqlite3_vfs *hostLayer = nullptr;
sqlite3_vfs ownLayer;

// The file is looked at by name just before the open: a file given the attribute later
// keeps the writer it already has, as an open handle does on Windows.
bool readOnlyFile(const char *name) noexcept {
    struct stat st;
    return name && ::stat(name, &st) == 0 && kv::win::HasReadOnlyAttribute(st.st_mode);
}

// A read-write open of such a file becomes a read-only one, which SQLite takes as a read-only
// database (a write then fails with SQLITE_READONLY), as it does where the system refuses
// the writer; the creation flag goes too, the file being there.
int openHonouringAttribute(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags,
                           int *outFlags) noexcept {
    if ((flags & SQLITE_OPEN_READWRITE) && readOnlyFile(name))
        flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    return hostLayer->xOpen(hostLayer, name, file, flags, outFlags);
}

// ---- the modes of the files SQLite makes -------------------------------------------------------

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

int openKeepingWriteBit(const char *path, int flags, int mode) noexcept {
    return hostOpen(path, flags, (flags & O_CREAT) ? (mode | S_IWUSR) : mode);
}

int fchmodKeepingWriteBit(int fd, mode_t mode) noexcept { return hostFchmod(fd, mode | S_IWUSR); }

bool keepWriteBits() noexcept {
    if (hostLayer->iVersion < 3 || !hostLayer->xGetSystemCall || !hostLayer->xSetSystemCall) return false;
    hostOpen = reinterpret_cast<OpenCall>(hostLayer->xGetSystemCall(hostLayer, "open"));
    hostFchmod = reinterpret_cast<FchmodCall>(hostLayer->xGetSystemCall(hostLayer, "fchmod"));
    if (!hostOpen || !hostFchmod) return false;
    return hostLayer->xSetSystemCall(hostLayer, "open", reinterpret_cast<sqlite3_syscall_ptr>(openKeepingWriteBit)) ==
               SQLITE_OK &&
           hostLayer->xSetSystemCall(hostLayer, "fchmod", reinterpret_cast<sqlite3_syscall_ptr>(fchmodKeepingWriteBit)) ==
               SQLITE_OK;
}

}  // namespace

bool installFileLayer() noexcept {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        hostLayer = sqlite3_vfs_find(nullptr);
        if (!hostLayer || !keepWriteBits()) return;
        // Everything else, the layer's own data included, stays the host layer's; only the
        // open is wrapped. It becomes the default, so every database a connection reaches
        // (attached ones too) goes through it.
        ownLayer = *hostLayer;
        ownLayer.pNext = nullptr;
        ownLayer.zName = "ulmar-win";
        ownLayer.xOpen = openHonouringAttribute;
        installed = sqlite3_vfs_register(&ownLayer, 1) == SQLITE_OK;
    });
    return installed;
}

}  // namespace kv::sqlite
