// windows/winapi_share.cpp: the sharing records of open files (see winapi_share.h).
//
// Each open keeps its record as locks of the host's open file description (OFD locks) on the
// file itself, far past any offset data or a byte-range lock reaches. Six slots, one per
// right: "does read", "does write", "does delete", and "forbids read", "forbids write",
// "forbids delete". An open marks the slots that describe it and looks for marks of others
// in the slots it conflicts with: an open that does X meets the opens that forbid X, and one
// that forbids X meets the opens that do X. The host never reports an open's own locks to
// itself and reports every other open's, whichever program holds it, so one look covers this
// program and the others alike. The host drops the locks with the open file description:
// when its last descriptor, mapping or inherited copy goes, or its programs end, killed ones
// too. Nothing needs removing and no file of records can be left behind.
//
// A descriptor open for reading marks with a shared lock at a slot's first byte, which any
// number of opens can hold together. The host lets a descriptor open only for writing take
// exclusive locks alone, so such a descriptor marks one byte of its own, drawn at random from
// the rest of the slot; a look covers the whole slot.

#include "winapi_share.h"
#include "winapi_fork.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace kv::win {
namespace {

constexpr off_t kSlotSpan = off_t{1} << 40;
constexpr off_t kFirstSlot = off_t{0x7F} << 56;
constexpr int kDoes = 0, kForbids = 3;   // slot of "does read" and of "forbids read"

constexpr off_t slotStart(int slot) noexcept { return kFirstSlot + slot * kSlotSpan; }

// Opens of this program mark and look one at a time, so that two of them racing over one
// file are never both refused for each other's marks (marks come before looks, so the race
// could at worst refuse both, never let both in).
std::mutex claimMutex;

/// A byte of the slot past its first, for a writer's own mark.
off_t drawnByte() noexcept {
    static std::atomic<uint64_t> state{0};
    uint64_t x = state.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) ^
                 (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&x));
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    return 1 + static_cast<off_t>(x % static_cast<uint64_t>(kSlotSpan - 1));
}

bool mark(int fd, bool reader, int slot) noexcept {
    struct flock fl{};
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (reader) {
        fl.l_type = F_RDLCK;
        fl.l_start = slotStart(slot);
        return fcntl(fd, F_OFD_SETLK, &fl) == 0;
    }
    fl.l_type = F_WRLCK;
    for (int attempt = 0; attempt < 8; attempt++) {
        fl.l_start = slotStart(slot) + drawnByte();
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EAGAIN && errno != EACCES) return false;
    }
    return false;
}

/// Whether an open other than fd's has marked any slot from `first` to `last`.
bool othersMarked(int fd, int first, int last) noexcept {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = slotStart(first);
    fl.l_len = (last - first + 1) * kSlotSpan;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

void unmarkAll(int fd) noexcept {
    struct flock fl{};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kFirstSlot;
    fl.l_len = 6 * kSlotSpan;
    fcntl(fd, F_OFD_SETLK, &fl);
}

/// Whether any slot in `bits` (as kShare*) relative to `base` is marked by another open,
/// looking once per run of neighbouring slots.
bool othersIn(int fd, int base, unsigned bits) noexcept {
    for (int i = 0; i < 3;) {
        if (!(bits & (1u << i))) {
            i++;
            continue;
        }
        int j = i;
        while (j + 1 < 3 && (bits & (1u << (j + 1)))) j++;
        if (othersMarked(fd, base + i, base + j)) return true;
        i = j + 1;
    }
    return false;
}

/// A descriptor of the file at host to look at its marks with (a fresh open file description,
/// which marks nothing itself), or -1 when it is no regular file or cannot be opened.
int lookingDescriptor(const char *host) noexcept {
    struct stat named;
    if (lstat(host, &named) != 0 || !S_ISREG(named.st_mode)) return -1;
    int fd = ::open(host, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fd = ::open(host, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    return fd;
}

}  // namespace

DWORD ClaimSharing(int fd, unsigned access, unsigned share) noexcept {
    access &= kShareAll;
    if (!access) return 0;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH)) return 0;
    const bool reader = (flags & O_ACCMODE) != O_WRONLY;
    const unsigned forbids = ~share & kShareAll;
    int saved = errno;
    std::lock_guard<std::mutex> guard(claimMutex);
    bool marked = true;
    for (int i = 0; i < 3 && marked; i++) {
        if (access & (1u << i)) marked = mark(fd, reader, kDoes + i);
        if (marked && (forbids & (1u << i))) marked = mark(fd, reader, kForbids + i);
    }
    // A host that keeps no such locks (a file system without them) leaves the open unweighed.
    if (!marked) {
        unmarkAll(fd);
        errno = saved;
        return 0;
    }
    if (othersIn(fd, kForbids, access) || othersIn(fd, kDoes, forbids)) {
        unmarkAll(fd);
        errno = saved;
        return ERROR_SHARING_VIOLATION;
    }
    errno = saved;
    return 0;
}

// A child forked without exec runs only the forking thread: the fork waits until no other
// thread weighs an open, so that the child never finds the lock held for good.
void SharingAtFork(ForkStep step) noexcept {
    if (step == ForkStep::Prepare) claimMutex.lock();
    else claimMutex.unlock();
}

DWORD SharingAllowsDelete(const char *host) noexcept {
    int saved = errno;
    int fd = lookingDescriptor(host);
    if (fd < 0) {
        errno = saved;
        return 0;
    }
    bool forbidden = othersMarked(fd, kForbids + 2, kForbids + 2);
    ::close(fd);
    errno = saved;
    return forbidden ? ERROR_SHARING_VIOLATION : 0;
}

DWORD SharingAllowsReplace(const char *host) noexcept {
    int saved = errno;
    int fd = lookingDescriptor(host);
    if (fd < 0) {
        errno = saved;
        return 0;
    }
    bool open = othersMarked(fd, 0, 5);
    ::close(fd);
    errno = saved;
    return open ? ERROR_ACCESS_DENIED : 0;
}

}  // namespace kv::win
