// windows/winapi_share.cpp: the sharing records of open files (see winapi_share.h).
//
// Each open keeps its record as a lock of the host's open file description (an OFD lock) on
// the file itself, far past any offset data or a byte-range lock reaches. What the open does
// and what it forbids (three bits each) pick one of 64 slots, and the open marks that slot
// alone. It then looks for marks of others in the slots it conflicts with: those of opens
// that forbid something it does or do something it forbids. The slots are numbered so that
// those fall into few runs of neighbours (see slotOf), and a file nobody else has open takes
// one look in all. The host never reports an open's own locks to itself and reports every
// other open's, whichever program holds it, so one look covers this program and the others
// alike. The host drops the locks with the open file description: when its last descriptor,
// mapping or inherited copy goes, or its programs end, killed ones too. Nothing needs removing
// and no file of records can be left behind. Marking before looking means that two opens
// racing over one file may both be refused, never both let in.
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

#include <array>
#include <atomic>
#include <mutex>

namespace kv::win {
namespace {

constexpr off_t kSlotSpan = off_t{1} << 40;
constexpr off_t kFirstSlot = off_t{0x7F} << 56;
constexpr int kSlots = 64;

constexpr off_t slotStart(unsigned slot) noexcept { return kFirstSlot + static_cast<off_t>(slot) * kSlotSpan; }
// The slot of an open, from high bit to low: forbids deleting, deletes, forbids reading, forbids
// writing, reads, writes. Then the opens that let others delete are the lower half (one look
// finds what keeps a file from being removed), and the opens that conflict with the C
// runtime's reading or reading and writing open make two runs.
constexpr unsigned slotOf(unsigned access, unsigned forbids) noexcept {
    return (forbids & kShareDelete) << 3 | (access & kShareDelete) << 2 | (forbids & kShareRead) << 3 |
           (forbids & kShareWrite) << 1 | (access & kShareRead) << 1 | (access & kShareWrite) >> 1;
}
static_assert(slotOf(kShareAll, kShareAll) == kSlots - 1 && slotOf(0, kShareDelete) == kSlots / 2);

// Opens of this program mark and look one at a time, so that two of them racing over one
// file are never both refused for each other's marks.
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

bool mark(int fd, bool reader, unsigned slot) noexcept {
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

void unmark(int fd) noexcept {
    struct flock fl{};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kFirstSlot;
    fl.l_len = kSlots * kSlotSpan;
    fcntl(fd, F_OFD_SETLK, &fl);
}

/// Whether an open other than fd's has marked a slot in [first, last].
bool othersInRange(int fd, unsigned first, unsigned last) noexcept {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = slotStart(first);
    fl.l_len = (last - first + 1) * kSlotSpan;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

/// Whether an open other than fd's has marked a slot of `slots` (bit n: slot n). A file that
/// nobody else has open, the usual case, takes one look over the span from the first slot to
/// the last; otherwise each run of neighbouring slots takes one.
bool othersIn(int fd, uint64_t slots) noexcept {
    if (!slots) return false;
    unsigned lowest = static_cast<unsigned>(__builtin_ctzll(slots));
    unsigned highest = 63 - static_cast<unsigned>(__builtin_clzll(slots));
    if (!othersInRange(fd, lowest, highest)) return false;
    for (unsigned first = lowest; first <= highest;) {
        if (!(slots >> first & 1)) {
            first++;
            continue;
        }
        unsigned last = first;
        while (last < highest && (slots >> (last + 1) & 1)) last++;
        if (first == lowest && last == highest) return true;   // the span was the one run
        if (othersInRange(fd, first, last)) return true;
        first = last + 1;
    }
    return false;
}

/// The slots of the opens that conflict with one that does `access` and forbids `forbids`.
constexpr uint64_t slotsInConflict(unsigned access, unsigned forbids) noexcept {
    uint64_t slots = 0;
    for (unsigned theirForbids = 0; theirForbids < 8; theirForbids++)
        for (unsigned theirAccess = 0; theirAccess < 8; theirAccess++)
            if ((access & theirForbids) || (forbids & theirAccess))
                slots |= uint64_t{1} << slotOf(theirAccess, theirForbids);
    return slots;
}

// Every open weighs itself against one row of this table, which the compiler makes.
constexpr auto kConflicts = [] {
    std::array<uint64_t, kSlots> table{};
    for (unsigned access = 0; access < 8; access++)
        for (unsigned forbids = 0; forbids < 8; forbids++)
            table[slotOf(access, forbids)] = slotsInConflict(access, forbids);
    return table;
}();

constexpr uint64_t conflictingSlots(unsigned access, unsigned forbids) noexcept {
    return kConflicts[slotOf(access, forbids)];
}

/// Whether another open of the file at host has marked a slot of `slots`, looked at through a
/// fresh open file description, which marks nothing itself. False when it is no regular file
/// or cannot be opened.
bool namedFileMarked(const char *host, uint64_t slots) noexcept {
    int saved = errno;
    struct stat named;
    bool found = false;
    if (lstat(host, &named) == 0 && S_ISREG(named.st_mode)) {
        int fd = ::open(host, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) fd = ::open(host, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            found = othersIn(fd, slots);
            ::close(fd);
        }
    }
    errno = saved;
    return found;
}

}  // namespace

DWORD ClaimSharing(int fd, unsigned access, unsigned share, int hostAccess) noexcept {
    access &= kShareAll;
    if (!access) return 0;
    int saved = errno;
    if (hostAccess < 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_PATH)) {
            errno = saved;
            return 0;
        }
        hostAccess = flags & O_ACCMODE;
    }
    const unsigned forbids = ~share & kShareAll;
    std::lock_guard<std::mutex> guard(claimMutex);
    // A host that keeps no such locks (a file system without them) leaves the open unweighed.
    DWORD result = 0;
    if (!mark(fd, hostAccess != O_WRONLY, slotOf(access, forbids))) {
        unmark(fd);
    } else if (othersIn(fd, conflictingSlots(access, forbids))) {
        unmark(fd);
        result = ERROR_SHARING_VIOLATION;
    }
    errno = saved;
    return result;
}

// A child forked without exec runs only the forking thread: the fork waits until no other
// thread weighs an open, so that the child never finds the lock held for good.
void SharingAtFork(ForkStep step) noexcept {
    if (step == ForkStep::Prepare) claimMutex.lock();
    else claimMutex.unlock();
}

DWORD SharingAllowsDelete(const char *host) noexcept {
    // Removing or renaming opens the file to delete it, letting the others do everything.
    return namedFileMarked(host, conflictingSlots(kShareDelete, 0)) ? ERROR_SHARING_VIOLATION : 0;
}

DWORD SharingAllowsReplace(const char *host) noexcept {
    return namedFileMarked(host, ~uint64_t{0}) ? ERROR_ACCESS_DENIED : 0;
}

}  // namespace kv::win
