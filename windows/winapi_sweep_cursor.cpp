// windows/winapi_sweep_cursor.cpp: the shared places of the looks for leftovers (see the
// header). A place is one word of a file the user's programs map, read and written whole
// (atomically), so a look never starts at half of one place and half of another.

#include "winapi_sweep_cursor.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::win {
namespace {

constexpr off_t kBytes = 64;   // room for the places of every folder

/// The user's places, one word per folder, mapped once for the process (and the children
/// forked from it, which share the file); null when the file cannot be had.
uint64_t *places() noexcept {
    static uint64_t *const mapped = []() -> uint64_t * {
        char name[64];
        snprintf(name, sizeof name, "/kvsweep-%lu", static_cast<unsigned long>(geteuid()));
        int fd = shm_open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        struct stat st{};
        void *at = MAP_FAILED;
        // Each program grows the file itself before it maps it: a view past the end of the
        // file would fault on its first read.
        bool own = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
        if (own && (st.st_size >= kBytes || ftruncate(fd, kBytes) == 0))
            at = mmap(nullptr, static_cast<size_t>(kBytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return at == MAP_FAILED ? nullptr : static_cast<uint64_t *>(at);
    }();
    return mapped;
}

}  // namespace

DIR *OpenAtSweepCursor(SweptFolder which, const char *path, bool *fromFront) noexcept {
    uint64_t *p = places();
    uint64_t place = p ? __atomic_load_n(&p[static_cast<int>(which)], __ATOMIC_RELAXED) : 0;
    DIR *dir = opendir(path);
    // A place the host does not take leaves the stream at the front.
    if (dir && place != 0) seekdir(dir, static_cast<long>(place));
    if (fromFront) *fromFront = place == 0;
    return dir;
}

void SaveSweepCursor(SweptFolder which, DIR *dir) noexcept {
    uint64_t *p = places();
    if (!p) return;
    long place = dir ? telldir(dir) : 0;
    __atomic_store_n(&p[static_cast<int>(which)], place < 0 ? 0 : static_cast<uint64_t>(place), __ATOMIC_RELAXED);
}

}  // namespace kv::win
