// windows/winapi_remove.cpp: taking names away as Windows does: DeleteFileW, RemoveDirectoryW
// and MoveFileExW. Each opens what it removes or moves to delete it, weighed against the other
// opens of the file (winapi_share.h), keeps that open until the name is gone, refuses what is in
// use (winapi_inuse.h) or carries the read-only attribute, and takes only what it weighed.

#include "winapi.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "winapi_inuse.h"
#include "winapi_share.h"
#include "winapi_temporary.h"

namespace kv::win {
namespace {

/// As WinErrorOfNaming for a move: a missing entry is the source when `from` is gone, else a
/// folder on the way to `to`.
DWORD moveError(int e, const char *from, const char *to) noexcept {
    struct stat st;
    return WinErrorOfNaming(e, e == ENOENT && lstat(from, &st) == 0 ? to : from);
}

/// A host path that lives as long as the call.
struct HostName {
    char *text = nullptr;
    ~HostName() { free(text); }
};

/// The host path of a name, or false with the last error set.
bool hostOf(const Kv_wchar *name, HostName *out) noexcept {
    out->text = name ? HostNameToChange(name) : nullptr;
    if (out->text) return true;
    SetLastError(!name ? ERROR_INVALID_PARAMETER : errno == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromHost(errno));
    return false;
}

/// The result of a host call on `host`: success, or its Windows error.
BOOL done(int rc, const char *host) noexcept {
    SetLastError(rc < 0 ? WinErrorOfNaming(errno, host) : ERROR_SUCCESS);
    return rc == 0;
}

BOOL refuse(DWORD error) noexcept {
    SetLastError(error);
    return 0;
}

// An entry's folder resolved, followed by its own name (malloc'd): two spellings of one
// entry give the same key, two names of one file do not. Null when the folder cannot be
// resolved.
char *entryKey(const char *path) noexcept {
    const char *slash = strrchr(path, '/');
    char *dir = slash ? strndup(path, slash == path ? 1 : static_cast<size_t>(slash - path)) : strdup(".");
    char *real = dir ? realpath(dir, nullptr) : nullptr;
    free(dir);
    if (!real) return nullptr;
    const char *name = slash ? slash + 1 : path;
    size_t n = strlen(real) + strlen(name) + 2;
    char *key = static_cast<char *>(malloc(n));
    if (key) snprintf(key, n, "%s/%s", real, name);
    free(real);
    return key;
}

// Whether `from` and `to`, names of one file, are two of its names (hard links), not one name
// twice.
bool otherEntries(const char *from, const char *to) noexcept {
    int saved = errno;
    char *ka = entryKey(from), *kb = entryKey(to);
    bool other = ka && kb && strcmp(ka, kb) != 0;
    free(ka);
    free(kb);
    errno = saved;
    return other;
}

// The open a removal or rename makes of what it deletes (see winapi_share.h), kept until the
// name is gone: an open weighed meanwhile meets it and is refused, one weighed after finds
// the name gone and looks again. What this layer does not weigh (a link, a device) is held
// all the same, so that the act can tell it from a file made under the name since.
struct DeletingOpen {
    int fd = -1;
    int unweighed = -1;
    DWORD refusal = 0;
    bool missing = false;   // nothing under the name as it was weighed
    struct stat found{};    // what is held: the open file, or what was not weighed
    DeletingOpen() noexcept = default;
    DeletingOpen(const DeletingOpen &) = delete;
    DeletingOpen &operator=(const DeletingOpen &) = delete;
    ~DeletingOpen() { let(); }
    /// Opens the file at host to delete it (`replacing`: the target of a replacing rename):
    /// false with `refusal` set while an open stands in the way. A name given to another file
    /// between the look and the weighing is looked at again; one that keeps changing leaves the
    /// file busy.
    bool take(const char *host, bool replacing) noexcept {
        let();
        for (int attempt = 0; attempt < 8; attempt++) {
            fd = OpenToDelete(host, replacing, &refusal, &found, &unweighed);
            missing = fd < 0 && unweighed < 0 && refusal == 0 && errno == ENOENT;
            const bool moved = fd < 0 && unweighed < 0 && refusal == 0 && errno == ESTALE;
            if (!moved && (fd < 0 || NameLeadsTo(host, fd, false, &found))) return refusal == 0;
            let();
        }
        // Nothing held to act on: what was looked at last may be gone, and its identity free for
        // a file made since.
        found = {};
        missing = false;
        refusal = ERROR_SHARING_VIOLATION;
        return false;
    }
    /// Whether what is held is the file at `other`'s lstat.
    bool holds(const struct stat &other) const noexcept {
        return (fd >= 0 || unweighed >= 0) && found.st_dev == other.st_dev && found.st_ino == other.st_ino;
    }
    /// What the act must still find under the name (see HeldNames::add): the file held,
    /// nothing, or null when the name could not be looked at.
    const struct stat *weighed() const noexcept { return found.st_mode || missing ? &found : nullptr; }
    void let() noexcept {
        int saved = errno;
        if (fd >= 0) ::close(fd);
        if (unweighed >= 0) ::close(unweighed);
        errno = saved;
        fd = unweighed = -1;
    }
};

// A removal or rename acts on what it weighed (HeldNames) and weighs again when a name came to
// lead elsewhere meanwhile, as often as this; then, and when another program holds what it
// needs and is stopped there, it meets the file as busy.
constexpr int kActTries = 8;

// Removes what was weighed under host (a folder with AT_REMOVEDIR): the host's result, or 1
// when the name leads elsewhere now, or 2 when the act cannot be held.
int removeWeighed(const char *host, const struct stat *weighed, int flags) noexcept {
    HeldNames names;
    names.add(host, weighed);
    if (!names.hold()) return 2;
    if (!names.unchanged(0)) return 1;
    return names.unlink(0, flags);
}

/// Removes the file at host, or the folder with AT_REMOVEDIR, as Windows does: weighed against
/// its opens, refused while in use (a running program's file, a mapped one, a folder a process
/// works in), and taking only what was weighed. The host's result (errno set); or -1 with
/// *refusal the Windows error.
int removeAsWindows(const char *host, int flags, DWORD *refusal) noexcept {
    *refusal = 0;
    for (int attempt = 0;; attempt++) {
        DeletingOpen deleting;
        if (!deleting.take(host, false)) {
            *refusal = deleting.refusal;
            return -1;
        }
        *refusal = flags & AT_REMOVEDIR ? FolderInUse(host, true) : ProgramFileInUse(deleting.found);
        // A file mapped in a view, anywhere, is kept from removal as a running program's is.
        if (!*refusal && deleting.fd >= 0 && MappedInAView(deleting.fd) == 1) *refusal = ERROR_ACCESS_DENIED;
        if (*refusal) return -1;
        if (deleting.missing) {
            errno = ENOENT;
            return -1;
        }
        int rc = removeWeighed(host, deleting.weighed(), flags);
        if (rc == 2 || (rc == 1 && attempt + 1 == kActTries)) {
            *refusal = ERROR_SHARING_VIOLATION;
            return -1;
        }
        if (rc != 1) return rc;
    }
}

// The host's rename of `from` to `to` as MoveFileExW makes it (`replace`: over what is there);
// 0, or -1 with errno set or with *refusal the Windows error.
int moveAsWindows(const char *from, const char *to, bool replace, DWORD *refusal) noexcept {
    *refusal = 0;
    int rc = -1;
    // A folder's check and move come wholly before or after any open below it; a file's move
    // is an open of sorts, which a folder's check must meet as it notes where a held file went.
    struct stat before;
    const bool folder = lstat(from, &before) == 0 && S_ISDIR(before.st_mode);
    FolderGate gate(folder ? FolderGate::Renaming : FolderGate::Opening);
    for (int attempt = 0;; attempt++) {
        // The file moved must be one that its opens let others delete, and the one a replace
        // puts it over one that nothing holds open (another name of the same file aside).
        DeletingOpen moving, replaced;
        if (!moving.take(from, false)) {
            *refusal = moving.refusal;
            return -1;
        }
        if ((*refusal = FolderInUse(from, false))) return -1;
        // The target is the moved file itself (a name of it) only when it is the very file held.
        struct stat toSt;
        const bool sameFile = lstat(to, &toSt) == 0 && moving.holds(toSt);
        if (replace && !sameFile && !replaced.take(to, true)) {
            *refusal = replaced.refusal;
            return -1;
        }
        if (replace && !sameFile && (*refusal = ProgramFileInUse(replaced.found))) return -1;
        if (moving.missing) {
            errno = ENOENT;
            return -1;
        }
        struct stat hs;
        // Replacing never puts a file over a directory or over a file with the read-only
        // attribute (access denied on Windows); looked at by name, as removal is.
        if (replace && ((stat(to, &hs) == 0 && S_ISDIR(hs.st_mode)) ||
                        (lstat(to, &hs) == 0 && HasReadOnlyAttribute(hs.st_mode)))) {
            errno = EACCES;
            return -1;
        }
        // The host leaves both names of one file where Windows moves the one over the other:
        // the source name goes.
        const bool otherLink = replace && sameFile && !S_ISDIR(toSt.st_mode) && otherEntries(from, to);
        // A temporary file moved from the name its mark gives takes the mark along, and so
        // still goes when its holders end, killed or not.
        const bool marked = !otherLink && moving.fd >= 0 && MarkedUnderItsName(moving.fd);
        // Under the target a replace finds what it weighed there (the moved file itself, under
        // another name or the same), a plain rename nothing: it never replaces its target.
        struct stat nothing{};
        const struct stat *target = !replace ? &nothing : sameFile ? &toSt : replaced.weighed();
        bool elsewhere = false, busy = false;
        {
            HeldNames names;
            names.add(from, moving.weighed());
            names.add(to, target);
            if (!names.hold()) {
                busy = true;
            } else if (!names.unchanged(0)) {
                elsewhere = true;
            } else if (!names.unchanged(1)) {
                elsewhere = replace;
                errno = EEXIST;
            } else {
                if (!folder && !otherLink) NoteHeldFileMoving(moving.fd, to);
                rc = otherLink ? names.unlink(0, 0) : names.move();
                // Made under the target since it was weighed: weighed again.
                elsewhere = rc < 0 && errno == EEXIST && replace;
            }
        }
        // Once the names are let go: the mark's move takes the layer's lock, under which a
        // last holder letting go takes the names' gates.
        if (rc == 0 && marked) CrtTemporaryRenamed(moving.fd);
        if (busy || (elsewhere && attempt + 1 == kActTries)) {
            *refusal = ERROR_SHARING_VIOLATION;
            return -1;
        }
        if (elsewhere) continue;
        // Nor a folder over a file: the host answers that a folder is missing (only a folder
        // may replace one), which would read as a path not found.
        if (replace && rc < 0 && errno == ENOTDIR && lstat(from, &hs) == 0 && S_ISDIR(hs.st_mode) &&
            lstat(to, &hs) == 0 && !S_ISDIR(hs.st_mode))
            errno = EACCES;
        return rc;
    }
}

}  // namespace

BOOL DeleteFileW(const Kv_wchar *name) noexcept {
    HostName host;
    if (!hostOf(name, &host)) return 0;
    // A temporary file a killed program left is gone already, as its handles went with it.
    RemoveUnheldTemporary(host.text);
    // A folder, and a folder's link, are removed as folders; a file with the read-only
    // attribute is kept, whoever asks. The host removes by name only, so the look comes first:
    // a mode changed in between is not seen.
    struct stat hs, target;
    if (lstat(host.text, &hs) == 0 &&
        (S_ISDIR(hs.st_mode) || HasReadOnlyAttribute(hs.st_mode) ||
         (S_ISLNK(hs.st_mode) && (LinkShowsReadOnly(host.text) ||
                                  (stat(host.text, &target) == 0 && S_ISDIR(target.st_mode))))))
        return refuse(ERROR_ACCESS_DENIED);
    // An open of the file that does not let others delete it keeps it.
    DWORD refusal;
    int rc = removeAsWindows(host.text, 0, &refusal);
    return refusal ? refuse(refusal) : done(rc, host.text);
}

BOOL RemoveDirectoryW(const Kv_wchar *name) noexcept {
    HostName host;
    if (!hostOf(name, &host)) return 0;
    RemoveUnheldTemporary(host.text);
    // A folder with the read-only attribute is kept, whoever asks, though the host would let
    // it go: the attribute is a mark of ours (or the folder's own write bit), which the host's
    // removal never looks at. Looked at by name first, as removal of a file is.
    struct stat hs, target;
    bool found = lstat(host.text, &hs) == 0;
    int rc;
    if (found && S_ISDIR(hs.st_mode) && ShowsReadOnlyAttribute(hs.st_mode, host.text, -1))
        return refuse(ERROR_ACCESS_DENIED);
    if (found && S_ISLNK(hs.st_mode) && stat(host.text, &target) == 0 && S_ISDIR(target.st_mode)) {
        // A link to a folder is a folder's link on Windows, which removing the folder removes;
        // the host keeps no such kind on the link, so its target tells.
        if (LinkShowsReadOnly(host.text)) return refuse(ERROR_ACCESS_DENIED);
        // Taken only as the link it was looked at, held meanwhile so that no link made under the
        // name since can pass for it.
        int link = ::open(host.text, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat held;
        if (link < 0) {
            rc = -1;
        } else {
            rc = fstat(link, &held) == 0 && S_ISLNK(held.st_mode) && held.st_ino == hs.st_ino &&
                         held.st_dev == hs.st_dev
                     ? removeWeighed(host.text, &held, 0)
                     : 1;
            int saved = errno;
            ::close(link);
            errno = saved;
        }
        if (rc > 0) return refuse(ERROR_SHARING_VIOLATION);
    } else {
        // An open of the folder that does not let others delete it keeps it, as for a file.
        DWORD refusal;
        rc = removeAsWindows(host.text, AT_REMOVEDIR, &refusal);
        if (refusal) return refuse(refusal);
    }
    // A file is no folder to remove ("the directory name is invalid"); a file on the way to
    // the name leaves the path not found.
    if (rc < 0 && errno == ENOTDIR) {
        if (lstat(host.text, &hs) == 0) return refuse(ERROR_DIRECTORY);
        errno = ENOTDIR;
    }
    return done(rc, host.text);
}

BOOL MoveFileExW(const Kv_wchar *from, const Kv_wchar *to, DWORD flags) noexcept {
    if (flags & ~MOVEFILE_REPLACE_EXISTING) return refuse(ERROR_INVALID_PARAMETER);
    HostName source, target;
    if (!hostOf(from, &source) || !hostOf(to, &target)) return 0;
    // Neither name leads to a temporary file a killed program left: it went with its handles.
    RemoveUnheldTemporary(source.text);
    RemoveUnheldTemporary(target.text);
    DWORD refusal;
    int rc = moveAsWindows(source.text, target.text, flags & MOVEFILE_REPLACE_EXISTING, &refusal);
    if (refusal) return refuse(refusal);
    SetLastError(rc < 0 ? moveError(errno, source.text, target.text) : ERROR_SUCCESS);
    return rc == 0;
}

}  // namespace kv::win
