// windows/winapi_own_files.cpp: the user's coordinating files, opened only as the user's own
// and made anew when something else stands at their name (see the header).

#include "winapi_own_files.h"

#include "winapi_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::win {
namespace {

bool ownAlone(const struct stat &st) noexcept {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

/// The one name beside `path` where what stood at it goes, into aside[]: false when too long.
bool asidePath(const char *path, char (&aside)[PATH_MAX]) noexcept {
    return snprintf(aside, sizeof aside, "%s.aside", path) < static_cast<int>(sizeof aside);
}

/// Clears the aside name for the next move: a file or a link goes, a folder only while empty
/// (what the user keeps in it is theirs). Whether the name is free.
bool clearAside(const char *aside) noexcept {
    struct stat st;
    if (lstat(aside, &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) return rmdir(aside) == 0 || errno == ENOENT;
    return unlink(aside) == 0 || errno == ENOENT;
}

/// Moves what stands at `path` (st, as lstat saw it) out of the way: into aside[] when it must
/// be kept there (a folder that holds something, or a file `keep` says is read yet), else
/// removed. 0, or the error.
int moveAside(const char *path, const struct stat &st, bool keep, char (&aside)[PATH_MAX]) noexcept {
    aside[0] = '\0';
    // A link is removed, never followed, and an empty folder holds nothing to keep.
    if (S_ISLNK(st.st_mode)) return unlink(path) == 0 || errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) {
        if (rmdir(path) == 0 || errno == ENOENT) return 0;
        if (errno != ENOTEMPTY && errno != EEXIST) return errno;
        keep = true;
    }
    if (!keep) return unlink(path) == 0 || errno == ENOENT ? 0 : errno;
    if (!asidePath(path, aside)) return ENAMETOOLONG;
    if (rename(path, aside) == 0) return 0;
    if (errno == ENOENT) return 0;
    // The last thing moved aside is in the way: it goes, unless it is a folder that holds
    // something, beside which the new one takes a name of its own.
    if (errno == EISDIR || errno == ENOTDIR || errno == ENOTEMPTY || errno == EEXIST) {
        if (clearAside(aside) && rename(path, aside) == 0) return 0;
        if (snprintf(aside, sizeof aside, "%s.aside-%d-%lld", path, static_cast<int>(getpid()),
                     static_cast<long long>(MonotonicNs())) >= static_cast<int>(sizeof aside))
            return ENAMETOOLONG;
        if (rename(path, aside) == 0 || errno == ENOENT) return 0;
    }
    return errno;
}

}  // namespace

int OpenOwnSharedFile(const char *path, int *moved) noexcept {
    if (moved) *moved = -1;
    // A few rounds: another program may move or make the file between two steps of this one.
    for (int round = 0; round < 4; round++) {
        int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
        struct stat st;
        if (fd >= 0) {
            bool fit = fstat(fd, &st) == 0 && ownAlone(st);
            if (fit) return OffLowNumbers(fd);
            ::close(fd);
        } else if (errno != ELOOP && errno != EISDIR && errno != EACCES && errno != EPERM && errno != ENXIO &&
                   errno != ENOTDIR) {
            return -1;
        }
        if (lstat(path, &st) != 0) {
            if (errno == ENOENT) continue;
            return -1;
        }
        if (st.st_uid != geteuid()) {
            errno = EACCES;
            return -1;
        }
        // A file others could have written says nothing to carry over; one the user made
        // unreadable still does.
        bool carry = moved && *moved < 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
        char aside[PATH_MAX];
        if (int error = moveAside(path, st, carry, aside)) {
            errno = error;
            return -1;
        }
        if (!carry || !aside[0]) continue;
        if ((st.st_mode & 0400) == 0) chmod(aside, 0600);
        int was = ::open(aside, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat again;
        if (was >= 0 && fstat(was, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino) {
            *moved = OffLowNumbers(was);
            // What it says is read through the open from now on: its name goes at once.
            struct stat named;
            if (lstat(aside, &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) unlink(aside);
        } else {
            if (was >= 0) ::close(was);
            clearAside(aside);
        }
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace kv::win
