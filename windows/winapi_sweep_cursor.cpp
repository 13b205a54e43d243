// windows/winapi_sweep_cursor.cpp: the shared places of the looks for leftovers (see the
// header). A place is one word of a file of the user's, read and written whole with one call.
// The file is never mapped: anyone of the user's may cut it short or replace it, and a mapped
// page past its end would end the program at its next touch. A word read short or torn is
// only a poor place, which the host's folder position takes as well as any.

#include "winapi_sweep_cursor.h"

#include "winapi_own_files.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace kv::win {
namespace {

// This process's open of the places (shared with the children forked from it, whose reads and
// writes name their offsets), made at the first use: kUntried before, -1 when the file cannot
// be had. No lock guards it, so that a fork at any moment leaves nothing held.
constexpr int kUntried = -2;
std::atomic<int> placesFd{kUntried};
char customPath[PATH_MAX];
bool custom = false;

int places() noexcept {
    int fd = placesFd.load(std::memory_order_acquire);
    if (fd != kUntried) return fd;
    char path[PATH_MAX];
    if (custom) snprintf(path, sizeof path, "%s", customPath);
    else snprintf(path, sizeof path, "/dev/shm/kvsweep-%lu", static_cast<unsigned long>(geteuid()));
    int made = OpenOwnSharedFile(path);
    // Of two threads that open at once, one open stays.
    if (placesFd.compare_exchange_strong(fd, made, std::memory_order_acq_rel)) return made;
    if (made >= 0) ::close(made);
    return fd;
}

off_t offsetOf(SweptFolder which) noexcept { return static_cast<off_t>(which) * static_cast<off_t>(sizeof(uint64_t)); }

}  // namespace

DIR *OpenAtSweepCursor(SweptFolder which, const char *path, bool *fromFront) noexcept {
    int saved = errno;
    int fd = places();
    uint64_t place = 0;
    // A file cut short reads as the front.
    if (fd < 0 || pread(fd, &place, sizeof place, offsetOf(which)) != static_cast<ssize_t>(sizeof place)) place = 0;
    errno = saved;
    DIR *dir = opendir(path);
    // A place the host does not take leaves the stream at the front.
    if (dir && place != 0) seekdir(dir, static_cast<long>(place));
    if (fromFront) *fromFront = place == 0;
    return dir;
}

void SaveSweepCursor(SweptFolder which, DIR *dir) noexcept {
    int saved = errno;
    int fd = places();
    long at = dir ? telldir(dir) : 0;
    uint64_t place = at < 0 ? 0 : static_cast<uint64_t>(at);
    // Writing past the end of a file cut short grows it back; failing, the next look starts
    // where the file says, or at the front.
    if (fd >= 0) {
        ssize_t ignored = pwrite(fd, &place, sizeof place, offsetOf(which));
        (void)ignored;
    }
    errno = saved;
}

void UseSweepCursorFile(const char *path) noexcept {
    custom = path != nullptr;
    if (custom) snprintf(customPath, sizeof customPath, "%s", path);
    int fd = placesFd.exchange(kUntried, std::memory_order_acq_rel);
    if (fd >= 0) ::close(fd);
}

}  // namespace kv::win
