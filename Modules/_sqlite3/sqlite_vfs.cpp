// Modules/_sqlite3/sqlite_vfs.cpp: the file layer SQLite opens databases through: the host's
// own, except that a file with the read-only attribute is opened for reading only, whoever
// asks. The super-user's opens pass the host's permission checks, so without this a
// connection as that user would write into a database that Windows keeps unchanged.

#include "sqlite_internal.h"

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

}  // namespace

bool installFileLayer() noexcept {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        hostLayer = sqlite3_vfs_find(nullptr);
        if (!hostLayer) return;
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
