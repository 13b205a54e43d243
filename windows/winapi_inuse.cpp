// windows/winapi_inuse.cpp: folders and program files that running processes use (see
// winapi_inuse.h).
//
// The host's process folder tells what each program uses: its current folder ("cwd"), its
// program ("exe"), its open descriptors ("fd") and its maps ("maps"). Identity decides whether
// a program works in a folder or runs a program file; whether something lies below a folder is
// told by the name the host gives it, which is the resolved path of the file as it is now. A
// file removed while open has no name below the folder any more and does not count. Only the
// programs of the register are looked at (winapi_programs.h), each through its own folder
// there, so that a program that ends meanwhile, or whose id is given to another, counts for
// nothing; and of this runtime's programs only those whose publication says they work in the
// folder, run the file or may hold something below the folder, to make sure.

#include "winapi_inuse.h"

#include "winapi_programs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace kv::win {
namespace {

std::atomic<uint64_t> programsLooked{0}, descriptorsLooked{0}, mapsLooked{0}, publishedRead{0};
std::atomic<void (*)()> watcher{nullptr};

bool sameFile(const struct stat &a, const struct stat &b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Calls look(dir) with the program's folder of the host's process folder open as dir: what
/// look returns, false when the program has ended.
template <class Look>
bool lookInto(const RegisteredProgram &program, Look &&look) noexcept {
    int dir = OpenRegisteredProgram(program);
    if (dir < 0) return false;
    programsLooked.fetch_add(1, std::memory_order_relaxed);
    if (void (*watch)() = watcher.load(std::memory_order_acquire)) watch();
    bool found = look(dir);
    ::close(dir);
    return found;
}

/// Whether the program still runs (it is looked into for that).
bool stillRuns(const RegisteredProgram &program) noexcept {
    return lookInto(program, [](int) { return true; });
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

/// Whether the program (its folder open as dir) has a descriptor open on something below the
/// folder.
bool descriptorBelow(int dir, const char *folder, size_t m) noexcept {
    int fd = openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        if (entry->d_name[0] == '.') continue;
        descriptorsLooked.fetch_add(1, std::memory_order_relaxed);
        found = linkBelow(fd, entry->d_name, folder, m);
    }
    closedir(list);
    return found;
}

/// Whether the program maps a file below the folder (its program and libraries among them).
bool mapBelow(int dir, const char *folder, size_t m) noexcept {
    mapsLooked.fetch_add(1, std::memory_order_relaxed);
    return AnyMappedFile(dir, "maps", [&](const char *path, bool deleted) {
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

/// Whether the program (its folder open as dir) uses something below the folder: works there,
/// runs or maps a file from there, or has a file or folder there open.
bool usesBelow(int dir, const char *folder, size_t m) noexcept {
    return linkBelow(dir, "cwd", folder, m) || descriptorBelow(dir, folder, m) || mapBelow(dir, folder, m);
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
    AnyRegisteredProgram([&](const RegisteredProgram &program) {
        if (const PublishedHolds *holds = program.holds) {
            publishedRead.fetch_add(1, std::memory_order_relaxed);
            // A program that has just ended may still seem to hold its place for a moment: what
            // it published counts once it is seen to run.
            if (holds->cwdDev == folder.st_dev && holds->cwdIno == folder.st_ino && stillRuns(program)) {
                result = ERROR_SHARING_VIOLATION;
                return true;
            }
            // Only a program whose summary names the folder is looked into.
            if (real && !result && MayHoldBelow(*holds, real, m) &&
                lookInto(program, [&](int dir) { return usesBelow(dir, real, m); }))
                result = ERROR_ACCESS_DENIED;
            return false;
        }
        return lookInto(program, [&](int dir) {
            struct stat cwd;
            if (fstatat(dir, "cwd", &cwd, 0) == 0 && sameFile(cwd, folder)) {
                result = ERROR_SHARING_VIOLATION;   // the open that removes the folder meets this one
                return true;
            }
            // Once something below is found, only a current folder can change the answer.
            if (real && !result && usesBelow(dir, real, m)) result = ERROR_ACCESS_DENIED;
            return false;
        });
    });
    free(real);
    errno = saved;
    return result;
}

DWORD ProgramFileInUse(const struct stat &st) noexcept {
    if (!S_ISREG(st.st_mode) || !(st.st_mode & 0111)) return 0;
    int saved = errno;
    bool running = AnyRegisteredProgram([&](const RegisteredProgram &program) {
        if (const PublishedHolds *holds = program.holds) {
            publishedRead.fetch_add(1, std::memory_order_relaxed);
            return holds->exeDev == st.st_dev && holds->exeIno == st.st_ino && stillRuns(program);
        }
        return lookInto(program, [&](int dir) {
            struct stat file;
            return fstatat(dir, "exe", &file, 0) == 0 && sameFile(file, st);
        });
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

InUseLooks InUseLooksSoFar() noexcept {
    return InUseLooks{programsLooked.load(std::memory_order_relaxed), descriptorsLooked.load(std::memory_order_relaxed),
                      mapsLooked.load(std::memory_order_relaxed), publishedRead.load(std::memory_order_relaxed)};
}

void WatchInUseLooks(void (*watch)()) noexcept { watcher.store(watch, std::memory_order_release); }

}  // namespace kv::win
