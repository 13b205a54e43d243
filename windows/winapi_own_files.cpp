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
        char aside[PATH_MAX];
        if (snprintf(aside, sizeof aside, "%s.aside-%d-%lld", path, static_cast<int>(getpid()),
                     static_cast<long long>(MonotonicNs())) >= static_cast<int>(sizeof aside)) {
            ::close(pin);
            errno = ENAMETOOLONG;
            return -1;
        }
        if (rename(path, aside) != 0) {
            int e = errno;
            ::close(pin);
            if (e == ENOENT) continue;
            errno = e;
            return -1;
        }
        struct stat now;
        if (lstat(aside, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            // Another file came to the name between the look and the move: it goes back, unless
            // yet another stands there by now.
            renameat2(AT_FDCWD, aside, AT_FDCWD, path, RENAME_NOREPLACE);
            ::close(pin);
            continue;
        }
        // A file others could have written says nothing to carry over; one the user made
        // unreadable still does.
        if (moved && *moved < 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0) {
            if ((st.st_mode & 0400) == 0) chmod(aside, 0600);
            int was = ::open(aside, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            struct stat again;
            if (was >= 0 && fstat(was, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino)
                *moved = OffLowNumbers(was);
            else if (was >= 0)
                ::close(was);
        }
        ::close(pin);
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace kv::win
