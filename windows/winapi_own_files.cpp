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

/// Disposes of what stood at `path` (st, as lstat saw it), moved to a name of its own,
/// `staged`, first: a link, an empty folder and a file go; a folder that holds something (the
/// user's) goes to the one aside name beside `path`, over the last thing put there unless that
/// is such a folder too, beside which it keeps its staged name. 0, or the error.
int setAside(const char *path, const char *staged, const struct stat &st) noexcept {
    if (!S_ISDIR(st.st_mode)) return unlink(staged) == 0 || errno == ENOENT ? 0 : errno;
    if (rmdir(staged) == 0 || errno == ENOENT) return 0;
    if (errno != ENOTEMPTY && errno != EEXIST) return errno;
    char aside[PATH_MAX];
    if (asidePath(path, aside) && rename(staged, aside) != 0 && clearAside(aside)) rename(staged, aside);
    return 0;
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
        // What is judged here is held from the look to the move, and only that is moved: a
        // file looked at by name and gone meanwhile may give its identity to a good one another
        // program has just made there.
        int pin = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (pin < 0 || fstat(pin, &st) != 0) {
            int e = errno;
            if (pin >= 0) ::close(pin);
            if (e == ENOENT) continue;
            errno = e;
            return -1;
        }
        if (st.st_uid != geteuid()) {
            ::close(pin);
            errno = EACCES;
            return -1;
        }
        char staged[PATH_MAX];
        if (snprintf(staged, sizeof staged, "%s.aside-%d-%lld", path, static_cast<int>(getpid()),
                     static_cast<long long>(MonotonicNs())) >= static_cast<int>(sizeof staged)) {
            ::close(pin);
            errno = ENAMETOOLONG;
            return -1;
        }
        if (rename(path, staged) != 0) {
            int e = errno;
            ::close(pin);
            if (e == ENOENT) continue;
            errno = e;
            return -1;
        }
        struct stat now;
        if (lstat(staged, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            // Another file came to the name between the look and the move: it goes back, unless
            // yet another stands there by now.
            renameat2(AT_FDCWD, staged, AT_FDCWD, path, RENAME_NOREPLACE);
            ::close(pin);
            continue;
        }
        // A file others could have written says nothing to carry over; one the user made
        // unreadable still does. What it says is read through the open from then on, and its
        // name goes at once.
        if (moved && *moved < 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0) {
            if ((st.st_mode & 0400) == 0) chmod(staged, 0600);
            int was = ::open(staged, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            struct stat again;
            if (was >= 0 && fstat(was, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino)
                *moved = OffLowNumbers(was);
            else if (was >= 0)
                ::close(was);
            unlink(staged);
            ::close(pin);
            continue;
        }
        int error = setAside(path, staged, st);
        ::close(pin);
        if (error) {
            errno = error;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace kv::win
