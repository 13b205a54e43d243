// windows/winapi_inuse.cpp: folders and program files that running processes use (see
// winapi_inuse.h).
//
// The host's process folder tells what each process uses: its current folder ("cwd"), its
// program ("exe"), its open descriptors ("fd") and its maps ("maps"). Identity decides whether
// a process works in a folder or runs a program; whether something lies below a folder is told
// by the name the host gives it, which is the resolved path of the file as it is now. A file
// removed while open has no name below the folder any more and does not count. Processes that
// cannot be looked into (another user's), and those that end meanwhile, count for nothing.

#include "winapi_inuse.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace kv::win {
namespace {

bool sameFile(const struct stat &a, const struct stat &b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isProcessName(const char *name) noexcept {
    if (*name < '1' || *name > '9') return false;
    while (*name >= '0' && *name <= '9') name++;
    return *name == '\0';
}

/// Calls visit(proc, pid) with the host's process folder open as proc and each process's
/// entry name, until it returns true; whether one did.
template <class Visit>
bool anyProcess(Visit &&visit) noexcept {
    DIR *list = opendir("/proc");
    if (!list) return false;
    int proc = dirfd(list);
    bool found = false;
    while (!found) {
        struct dirent *entry = readdir(list);
        if (!entry) break;
        if (isProcessName(entry->d_name)) found = visit(proc, entry->d_name);
    }
    closedir(list);
    return found;
}

/// Whether the path text[0..n) names something strictly below the folder whose resolved path
/// is folder[0..m).
bool isBelow(const char *text, size_t n, const char *folder, size_t m) noexcept {
    if (m == 1) return n > 1 && text[0] == '/';   // the root
    return n > m && text[m] == '/' && memcmp(text, folder, m) == 0;
}

/// Whether the link `name` in the folder open as dir leads below the folder; a file removed
/// since it was opened (no links left) does not.
bool linkBelow(int dir, const char *name, const char *folder, size_t m) noexcept {
    char text[PATH_MAX + 1];
    ssize_t n = readlinkat(dir, name, text, sizeof text - 1);
    if (n <= 0) return false;
    text[n] = '\0';
    bool deleted = CutDeletedMark(text);
    if (!isBelow(text, strlen(text), folder, m)) return false;
    struct stat st;
    return !deleted || (fstatat(dir, name, &st, 0) == 0 && st.st_nlink > 0);
}

/// Whether a process has a descriptor open on something below the folder.
bool descriptorBelow(int proc, const char *pid, const char *folder, size_t m) noexcept {
    char at[sizeof(dirent::d_name) + 8];
    snprintf(at, sizeof at, "%s/fd", pid);
    int fd = openat(proc, at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR *list = fdopendir(fd);
    if (!list) {
        ::close(fd);
        return false;
    }
    bool found = false;
    while (!found) {
        struct dirent *entry = readdir(list);
        if (!entry) break;
        if (entry->d_name[0] != '.') found = linkBelow(fd, entry->d_name, folder, m);
    }
    closedir(list);
    return found;
}

/// Whether a process maps a file below the folder (its program and libraries among them).
bool mapBelow(int proc, const char *pid, const char *folder, size_t m) noexcept {
    char at[sizeof(dirent::d_name) + 8];
    snprintf(at, sizeof at, "%s/maps", pid);
    return AnyMappedFile(proc, at, [&](const char *path, bool deleted) {
               return !deleted && isBelow(path, strlen(path), folder, m);
           }) == 1;
}

/// Whether the folder at host holds any entry; one that cannot be listed is taken to.
bool holdsEntries(const char *host) noexcept {
    DIR *list = opendir(host);
    if (!list) return true;
    bool any = false;
    while (struct dirent *entry = readdir(list)) {
        const char *n = entry->d_name;
        if (!(n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))) {
            any = true;
            break;
        }
    }
    closedir(list);
    return any;
}

/// Whether a process uses something below the folder: works there, runs or maps a file from
/// there, or has a file or folder there open.
bool usesBelow(int proc, const char *pid, const char *folder, size_t m) noexcept {
    char at[sizeof(dirent::d_name) + 8];
    snprintf(at, sizeof at, "%s/cwd", pid);
    return linkBelow(proc, at, folder, m) || descriptorBelow(proc, pid, folder, m) || mapBelow(proc, pid, folder, m);
}

}  // namespace

bool CutDeletedMark(char *path) noexcept {
    constexpr char kDeleted[] = " (deleted)";
    constexpr size_t kDeletedLength = sizeof kDeleted - 1;
    size_t length = strlen(path);
    if (length <= kDeletedLength || strcmp(path + length - kDeletedLength, kDeleted) != 0) return false;
    path[length - kDeletedLength] = '\0';
    return true;
}

char *ReadProcText(int dir, const char *path) noexcept {
    int f = openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (f < 0) return nullptr;
    size_t size = 0, room = 64 * 1024;
    auto *text = static_cast<char *>(malloc(room));
    while (text) {
        if (size + 1 == room) {
            auto *grown = static_cast<char *>(realloc(text, 2 * room));
            if (!grown) {
                free(text);
                text = nullptr;
                break;
            }
            text = grown;
            room *= 2;
        }
        ssize_t n = read(f, text + size, room - size - 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            free(text);
            text = nullptr;
        }
        if (n <= 0) break;
        size += static_cast<size_t>(n);
    }
    ::close(f);
    if (text) text[size] = '\0';
    return text;
}

DWORD FolderInUse(const char *host, bool removing) noexcept {
    int saved = errno;
    struct stat folder;
    if (!host || lstat(host, &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        errno = saved;
        return 0;
    }
    // Renaming looks below the folder too, by its resolved path, unless nothing is there.
    char *real = removing || !holdsEntries(host) ? nullptr : realpath(host, nullptr);
    size_t m = real ? strlen(real) : 0;
    DWORD result = 0;
    anyProcess([&](int proc, const char *pid) {
        char at[sizeof(dirent::d_name) + 8];
        snprintf(at, sizeof at, "%s/cwd", pid);
        struct stat cwd;
        if (fstatat(proc, at, &cwd, 0) == 0 && sameFile(cwd, folder)) {
            result = ERROR_SHARING_VIOLATION;   // the open that removes the folder meets this one
            return true;
        }
        // Once something below is found, only a current folder can change the answer.
        if (real && !result && usesBelow(proc, pid, real, m)) result = ERROR_ACCESS_DENIED;
        return false;
    });
    free(real);
    errno = saved;
    return result;
}

DWORD ProgramFileInUse(const struct stat &st) noexcept {
    if (!S_ISREG(st.st_mode) || !(st.st_mode & 0111)) return 0;
    int saved = errno;
    bool running = anyProcess([&](int proc, const char *pid) {
        char at[sizeof(dirent::d_name) + 8];
        snprintf(at, sizeof at, "%s/exe", pid);
        struct stat program;
        return fstatat(proc, at, &program, 0) == 0 && sameFile(program, st);
    });
    errno = saved;
    return running ? ERROR_ACCESS_DENIED : 0;
}

DWORD ProgramFileInUse(const char *host) noexcept {
    int saved = errno;
    struct stat st;
    bool found = host && lstat(host, &st) == 0;
    errno = saved;
    return found ? ProgramFileInUse(st) : 0;
}

}  // namespace kv::win
