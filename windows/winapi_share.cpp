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
// and no file of records can be left behind.
//
// Marking and looking are one step per file for all the user's programs: each takes the
// file's gate first, an exclusive lock on one byte of a gate file the user's programs share
// (picked by the file's identity; files that meet on one byte only wait for each other a
// moment). So the marks an open finds are those of opens let in, and of two that conflict the
// second finds the first's and only it is refused. The gate is a lock of this program's own
// open of the gate file, which the host drops however the program ends; it is held only while
// marking and looking, never while waiting for anything else. The gate lives apart from the
// files because a descriptor open only for reading can take no exclusive lock of its file.
// Without a gate (the gate file cannot be had, another user opens the file, or its holder is
// stopped or frozen and a short wait for it ends) two opens that race over one file may both
// be refused, never both let in: each marks before it looks, so the later look finds the
// earlier mark.
//
// A removal or rename weighs its open of the file, then acts by name, and the host takes
// whatever the name leads to when it acts. So it acts holding the act gate of the file it
// weighed (HeldNames), a byte of its own beside the one the file's opens are weighed under,
// after looking that the name still leads there: every other removal or rename that could
// take the name from that file holds the same act gate, so the name cannot change between the
// look and the act, and an act never takes a file made under the name since, which was never
// weighed against it. What keeps an act from taking a file from under an open is that open's
// record, which the removal's weighing met (or the open met the removal's), so an act need not
// keep opens out: a program stopped while it weighs an open holds up no removal, whose
// weighing goes on without that gate as any open's does. Acting without the act gate would
// not be safe (a program stopped there may be between its own look and act), so a removal
// whose act gate stays held is answered as for a busy file.
//
// A descriptor open for reading marks with a shared lock at a slot's first byte, which any
// number of opens can hold together. The host lets a descriptor open only for writing take
// exclusive locks alone, so such a descriptor marks one byte of its own, drawn at random from
// the rest of the slot; a look covers the whole slot.

#include "winapi_share.h"
#include "winapi_fork.h"
#include "winapi_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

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

// The mark of a mapping and its views: a shared lock on the byte past the last slot, which no
// open weighs itself against and unmark never reaches. Every view can read its file, so the
// shared lock is always to be had.
constexpr off_t kViewMark = slotStart(kSlots);
// The mark of an open that holds a temporary file without deleting it (one let in beside an
// open that deletes it), on the byte past the view's: with such a mark left and no open that
// deletes, the file's deletion is pending.
constexpr off_t kHolderMark = kViewMark + 1;

// Opens of this program mark and look one at a time: its threads share its open of the gate
// file, whose lock keeps out only the other programs.
std::mutex claimMutex;

// The gate file, this program's open of it (under claimMutex), once gateTried. A child forked
// since shares its parent's open and so its locks: it opens its own (SharingAtFork).
int gateFd = -1;
bool gateTried = false;
constexpr off_t kGateBytes = off_t{1} << 20;
// A removal or rename acts under a gate of its own for the file, in a second run of bytes past
// those of weighing: only acts wait for each other there, so that a program stopped while it
// weighs an open holds up no act, nor one stopped in an act any open.
constexpr off_t kActGates = kGateBytes;

/// This program's open of the user's gate file, or -1 when it cannot be had. A file that is not
/// the user's alone is not trusted with the gate. Caller holds claimMutex.
int gateFile() noexcept {
    if (gateTried) return gateFd;
    gateTried = true;
    char name[64];
    snprintf(name, sizeof name, "/kvshare-%lu", static_cast<unsigned long>(geteuid()));
    int fd = shm_open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        return -1;
    }
    return gateFd = OffLowNumbers(fd);
}

/// The byte of the gate file that stands for the file with identity (dev, ino).
off_t gateByteOf(dev_t dev, ino_t ino) noexcept {
    uint64_t x = static_cast<uint64_t>(ino) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(dev);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return static_cast<off_t>(x % static_cast<uint64_t>(kGateBytes));
}

// A gate is held for a few steps, so one held for longer than this has a holder that is stopped
// (a stop signal, a debugger) or frozen, which no take may wait for: it goes on without the
// gate, as Windows lets nobody wait for a suspended program. The wait is long enough that a
// holder that is only slow (a loaded machine) is rarely passed by.
constexpr int64_t kGateWaitNs = 250'000'000;
// A gate passed by is likely still held at the next take: that one waits only a moment, and
// so do the takes after it, until one takes the gate again. Under claimMutex.
constexpr int64_t kStuckGateWaitNs = 2'000'000;
off_t stuckGate = -1;

/// Takes the gate at `at` within the wait; false when it cannot be taken. Caller holds
/// claimMutex.
bool takeGate(int gate, off_t at) noexcept {
    int64_t wait = at == stuckGate ? kStuckGateWaitNs : kGateWaitNs;
    if (LockOneByteUntil(gate, F_WRLCK, at, MonotonicNs() + wait)) {
        if (at == stuckGate) stuckGate = -1;
        return true;
    }
    if (errno == EAGAIN) stuckGate = at;
    return false;
}

void giveGate(int gate, off_t at) noexcept { LockOneByte(gate, F_UNLCK, at, false); }

/// The gate of one file, held while it lives, unless it cannot be had. Caller holds
/// claimMutex.
class Gate {
public:
    Gate(int fd, const struct stat *known) noexcept {
        int gate = gateFile();
        struct stat st;
        if (gate < 0 || (!known && fstat(fd, &st) != 0)) return;
        const struct stat &of = known ? *known : st;
        off_t at = gateByteOf(of.st_dev, of.st_ino);
        if (takeGate(gate, at)) {
            gate_ = gate;
            at_ = at;
        }
    }
    ~Gate() {
        if (gate_ >= 0) giveGate(gate_, at_);
    }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

private:
    int gate_ = -1;
    off_t at_ = 0;
};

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

/// Whether an open other than fd's has marked a slot in [first, last]: 1 or 0, or -1 when the
/// host keeps no such locks for the file.
int marksInRange(int fd, unsigned first, unsigned last) noexcept {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = slotStart(first);
    fl.l_len = (last - first + 1) * kSlotSpan;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
    return fl.l_type != F_UNLCK;
}

bool othersInRange(int fd, unsigned first, unsigned last) noexcept { return marksInRange(fd, first, last) == 1; }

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

// ---- opens that share a record ----
// Every marked open file description is one more lock in the host's list for its file, and
// each mark, look and close of any open of the file walks that whole list: with thousands of
// opens of one file held, each of those steps, and each end of a program holding them, would
// cost in proportion to them all. So the opens of one file in one program (the C runtime's
// and CreateFileW's) that do and forbid the same share a record: the first marks its own
// description as any open does; once a second is let in beside it, an open of the program's
// own (the carrier) marks the slot for it and every later one, which mark nothing, and goes
// with the last open of all.
// A counted description must never outlive the program's count of it: before it is copied
// or made inheritable it takes a mark of its own (PinSharing). A child forked without exec
// shares the carrier as it shares the descriptions, and closes its copy as its own count ends.
struct CountKey {
    dev_t dev;
    ino_t ino;
    unsigned slot;
    bool reader;
    bool operator==(const CountKey &o) const noexcept {
        return dev == o.dev && ino == o.ino && slot == o.slot && reader == o.reader;
    }
};
struct CountKeyHash {
    size_t operator()(const CountKey &k) const noexcept {
        return static_cast<size_t>(k.ino * 0x9E3779B97F4A7C15ull ^ k.dev ^ (uint64_t{k.slot} << 1 | k.reader));
    }
};
struct CountGroup {
    int carrier = -1;     // marks the slot for the counted opens; -1 until the second open
    size_t counted = 0;   // opens that mark nothing
    size_t marked = 0;    // opens that mark their own description
};
struct CountedOpen {
    CountKey key;
    bool marked;
};
// Under claimMutex, as is everything below. Made on first use: the standard descriptors
// are bound, and may ask for a pin, while the library's globals are still being constructed.
struct CountTables {
    std::unordered_map<CountKey, CountGroup, CountKeyHash> groups;
    std::unordered_map<int, CountedOpen> opens;   // by host descriptor
};
CountTables &counts() noexcept {
    static CountTables tables;
    return tables;
}
size_t carriersOpen = 0;

/// A new open file description of the file open as fd, with `flags` (close-on-exec added),
/// reached through the process's own descriptor folder; -1 with errno.
int openAgain(int fd, int flags) noexcept {
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::open(self, flags | O_CLOEXEC | O_NOCTTY);
}

/// An open of the program's own of the file open as fd, marking `slot`; -1 when it cannot be
/// had (the file's permissions changed since, a host without such locks).
int newCarrier(int fd, bool reader, unsigned slot) noexcept {
    int carrier = openAgain(fd, (reader ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
    if (carrier < 0) return -1;
    carrier = OffLowNumbers(carrier);
    if (!mark(carrier, reader, slot)) {
        ::close(carrier);
        return -1;
    }
    carriersOpen++;
    return carrier;
}

/// One open fewer in the group under `key`; the group and its carrier go with the last of all.
/// The carrier stays while marked ones remain, so that opens and closes beside them (an
/// inheritable one's, say) do not make and drop a carrier each time.
void leaveGroup(const CountKey &key, bool marked) noexcept {
    auto it = counts().groups.find(key);
    if (it == counts().groups.end()) return;
    CountGroup &group = it->second;
    if (marked && group.marked) group.marked--;
    if (!marked && group.counted) group.counted--;
    if (group.counted != 0 || group.marked != 0) return;
    if (group.carrier >= 0) {
        ::close(group.carrier);
        carriersOpen--;
    }
    counts().groups.erase(it);
}

}  // namespace

int OthersDo(int fd, unsigned access) noexcept {
    uint64_t slots = 0;
    for (unsigned theirAccess = 0; theirAccess < 8; theirAccess++)
        if (theirAccess & access & kShareAll)
            for (unsigned theirForbids = 0; theirForbids < 8; theirForbids++)
                slots |= uint64_t{1} << slotOf(theirAccess, theirForbids);
    int saved = errno;
    int found = 0;
    for (unsigned first = 0; first < kSlots && found == 0; first++) {
        if (!(slots >> first & 1)) continue;
        unsigned last = first;
        while (last + 1 < kSlots && (slots >> (last + 1) & 1)) last++;
        found = marksInRange(fd, first, last);
        first = last;
    }
    errno = saved;
    return found;
}

namespace {

/// Whether an open of fd's file other than fd's own holds a lock on the byte at `at`: 1 or 0,
/// or -1 when the host keeps no such locks.
int lockedByOthers(int fd, off_t at) noexcept {
    int saved = errno;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    int found = fcntl(fd, F_OFD_GETLK, &fl) != 0 ? -1 : fl.l_type != F_UNLCK;
    errno = saved;
    return found;
}

}  // namespace

void MarkView(int fd) noexcept {
    int saved = errno;
    LockOneByte(fd, F_RDLCK, kViewMark, false);   // a host without such locks keeps no mark
    errno = saved;
}

int OpenForViews(int fd, bool writable) noexcept {
    int own = openAgain(fd, writable ? O_RDWR : O_RDONLY);
    if (own < 0) {
        PinSharing(fd);   // the copy may outlive the count of the open
        own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    if (own >= 0) MarkView(own);
    return own;
}

int MappedInAView(int fd) noexcept {
    return lockedByOthers(fd, kViewMark);
}

// A cut marks a span of its own past the view mark: a descriptor that reads with a shared lock
// on the span's first byte, one that only writes with a byte of its own drawn from the rest, as
// the opens' marks are made. A mapping's reach is a shared lock over as many bytes of the span
// after it as the mapping reaches into its file (past kReachCap it counts as reaching that far),
// so that one look at the byte `length` bytes in finds any mapping a cut to that length would
// cut into.
namespace {
constexpr off_t kCutMarks = slotStart(kSlots + 1);
constexpr off_t kReachMarks = slotStart(kSlots + 2);
constexpr off_t kReachCap = off_t{1} << 55;
static_assert(kReachMarks < INT64_MAX - kReachCap);
// A cut holds its mark for a look and a truncation, so one marked for longer than this belongs
// to a program that does not go on; the truncation of a large file takes its time, hence more
// than a gate's wait.
constexpr int64_t kCutWaitNs = 1'000'000'000;
}  // namespace

void MarkReach(int fd, int64_t extent, bool exact) noexcept {
    int saved = errno;
    struct flock fl{};
    fl.l_whence = SEEK_SET;
    off_t reach = extent <= 0 ? 0 : extent < kReachCap ? static_cast<off_t>(extent) : kReachCap;
    if (exact) {
        fl.l_type = F_UNLCK;
        fl.l_start = kReachMarks + reach;
        fl.l_len = kReachCap - reach;
        fcntl(fd, F_OFD_SETLK, &fl);
    }
    if (reach > 0) {
        fl.l_type = F_RDLCK;
        fl.l_start = kReachMarks;
        fl.l_len = reach;
        fcntl(fd, F_OFD_SETLK, &fl);   // a host without such locks keeps no mark
    }
    errno = saved;
}

int ReachedPast(int fd, int64_t length) noexcept {
    return lockedByOthers(fd, kReachMarks + (length < 0 ? 0 : length < kReachCap ? static_cast<off_t>(length) : kReachCap - 1));
}

bool MarkCut(int fd) noexcept {
    int saved = errno;
    int flags = fcntl(fd, F_GETFL);
    bool marked = false;
    if (flags >= 0 && !(flags & O_PATH)) {
        struct flock fl{};
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        if ((flags & O_ACCMODE) != O_WRONLY) {
            fl.l_type = F_RDLCK;
            fl.l_start = kCutMarks;
            marked = fcntl(fd, F_OFD_SETLK, &fl) == 0;
        } else {
            fl.l_type = F_WRLCK;
            for (int attempt = 0; attempt < 8 && !marked; attempt++) {
                fl.l_start = kCutMarks + drawnByte();
                marked = fcntl(fd, F_OFD_SETLK, &fl) == 0;
                if (!marked && errno != EAGAIN && errno != EACCES) break;
            }
        }
    }
    errno = saved;
    return marked;
}

void UnmarkCut(int fd) noexcept {
    int saved = errno;
    struct flock fl{};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kCutMarks;
    fl.l_len = kSlotSpan;
    fcntl(fd, F_OFD_SETLK, &fl);
    errno = saved;
}

bool AwaitCuts(int fd) noexcept {
    int saved = errno;
    const int64_t until = MonotonicNs() + kCutWaitNs;
    int64_t nap = 50'000;
    bool over = false;
    for (;;) {
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kCutMarks;
        fl.l_len = kSlotSpan;
        // A host that keeps no such locks keeps no marks of cuts either.
        if (fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) {
            over = true;
            break;
        }
        int64_t left = until - MonotonicNs();
        if (left <= 0) break;
        struct timespec pause{0, static_cast<long>(nap < left ? nap : left)};
        nanosleep(&pause, nullptr);
        if (nap < 2'000'000) nap *= 2;
    }
    errno = saved;
    return over;
}

void MarkHolder(int fd) noexcept {
    int saved = errno;
    LockOneByte(fd, F_RDLCK, kHolderMark, false);
    errno = saved;
}

int HolderMarkedByOthers(int fd) noexcept {
    return lockedByOthers(fd, kHolderMark);
}

DWORD ClaimSharing(int fd, unsigned access, unsigned share, int hostAccess, const struct stat *known,
                   bool counted) noexcept {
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
    const unsigned slot = slotOf(access, forbids);
    const bool reader = hostAccess != O_WRONLY;
    struct stat st;
    if (counted && !known) known = fstat(fd, &st) == 0 ? &st : nullptr;
    std::lock_guard<std::mutex> guard(claimMutex);
    Gate gate(fd, known);
    CountKey key{};
    CountGroup *group = nullptr;
    CountedOpen *entry = nullptr;
    if (counted && known) {
        key = CountKey{known->st_dev, known->st_ino, slot, reader};
        try {
            auto [at, fresh] = counts().opens.try_emplace(fd);
            // One left under the number by a close that was never told: it ends now.
            if (!fresh) leaveGroup(at->second.key, at->second.marked);
            entry = &at->second;
            group = &counts().groups[key];
        } catch (const std::bad_alloc &) {
            // The open marks its own description, as an uncounted one does.
            if (entry) counts().opens.erase(fd);
            entry = nullptr;
        }
    }
    // A second open beside one already let in gets the carrier, made (and marked) before it
    // looks, as a mark is.
    if (group && group->carrier < 0 && group->counted + group->marked > 0)
        group->carrier = newCarrier(fd, reader, slot);
    const bool byCarrier = group && group->carrier >= 0;
    // A host that keeps no such locks (a file system without them) leaves the open unweighed.
    DWORD result = 0;
    bool recorded = true;
    if (byCarrier) {
        if (othersIn(fd, conflictingSlots(access, forbids))) result = ERROR_SHARING_VIOLATION;
    } else if (!mark(fd, reader, slot)) {
        unmark(fd);
        recorded = false;
    } else if (othersIn(fd, conflictingSlots(access, forbids))) {
        unmark(fd);
        result = ERROR_SHARING_VIOLATION;
    }
    if (group) {
        if (result == 0 && recorded) {
            (byCarrier ? group->counted : group->marked)++;
            *entry = CountedOpen{key, !byCarrier};
        } else {
            // Nothing let in: a carrier made for this open alone goes, and so does a group
            // that has nothing else.
            counts().opens.erase(fd);
            group->counted++;
            leaveGroup(key, false);
        }
    }
    errno = saved;
    return result;
}

void ReleaseSharing(int fd) noexcept {
    std::lock_guard<std::mutex> guard(claimMutex);
    if (counts().opens.empty()) return;
    auto it = counts().opens.find(fd);
    if (it == counts().opens.end()) return;
    int saved = errno;
    CountedOpen gone = it->second;
    counts().opens.erase(it);
    leaveGroup(gone.key, gone.marked);
    errno = saved;
}

void SharingMoved(int fd, int to) noexcept {
    if (fd == to) return;
    std::lock_guard<std::mutex> guard(claimMutex);
    auto it = counts().opens.find(fd);
    if (it == counts().opens.end()) return;
    CountedOpen moved = it->second;
    counts().opens.erase(it);
    auto stale = counts().opens.find(to);
    if (stale != counts().opens.end()) {   // left by a close that was never told: it ends now
        leaveGroup(stale->second.key, stale->second.marked);
        counts().opens.erase(stale);
    }
    try {
        counts().opens[to] = moved;
    } catch (const std::bad_alloc &) {
        // Not counted any more: the open keeps a mark of its own instead.
        int saved = errno;
        if (!moved.marked && mark(to, moved.key.reader, moved.key.slot)) {
            auto group = counts().groups.find(moved.key);
            if (group != counts().groups.end()) group->second.marked++;
            leaveGroup(moved.key, false);
            moved.marked = true;
        }
        if (moved.marked) leaveGroup(moved.key, true);
        errno = saved;
    }
}

void PinSharing(int fd) noexcept {
    std::lock_guard<std::mutex> guard(claimMutex);
    if (counts().opens.empty()) return;
    auto it = counts().opens.find(fd);
    if (it == counts().opens.end() || it->second.marked) return;
    int saved = errno;
    // Marked as the carrier is, so the mark can be had whatever the others do meanwhile: a
    // conflicting open was refused against the carrier's mark.
    if (mark(fd, it->second.key.reader, it->second.key.slot)) {
        it->second.marked = true;
        auto group = counts().groups.find(it->second.key);
        if (group != counts().groups.end()) group->second.marked++;
        leaveGroup(it->second.key, false);
    }
    errno = saved;
}

void CountedSharing(size_t *opens, size_t *carriers) noexcept {
    std::lock_guard<std::mutex> guard(claimMutex);
    size_t n = 0;
    for (const auto &entry : counts().groups) n += entry.second.counted;
    *opens = n;
    *carriers = carriersOpen;
}

// A child forked without exec runs only the forking thread: the fork waits until no other
// thread weighs an open, so that the child never finds the lock held for good.
void SharingAtFork(ForkStep step) noexcept {
    if (step == ForkStep::Prepare) {
        claimMutex.lock();
        return;
    }
    if (step == ForkStep::Child && gateTried) {
        // The parent's open of the gate file, whose locks the child must not share.
        if (gateFd >= 0) ::close(gateFd);
        gateFd = -1;
        gateTried = false;
    }
    claimMutex.unlock();
}

namespace {

/// Opens, to weigh it, the file or folder held as `pin` (an O_PATH descriptor of what the host
/// name led to, whose fstat is `pinned`): read-only when the file allows it, else write-only;
/// either holds a record. Reached again through the process's own descriptor folder, so that
/// it is the very file held; without that folder by name, and then only when the name still
/// leads there. -1 with errno: EACCES (or the like) for a file it may not open, ESTALE when the
/// name leads elsewhere by now.
int openPinned(int pin, const char *host, const struct stat &pinned, int *access) noexcept {
    const int common = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const bool folder = S_ISDIR(pinned.st_mode);
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", pin);
    for (int byName = 0; byName < 2; byName++) {
        const char *name = byName ? host : self;
        const int flags = common | (byName ? O_NOFOLLOW : 0);
        *access = O_RDONLY;
        int fd = ::open(name, O_RDONLY | flags | (folder ? O_DIRECTORY : 0));
        if (fd < 0 && !folder) fd = ::open(name, (*access = O_WRONLY) | flags);
        if (fd < 0) {
            if (errno == ENOENT && !byName) continue;   // no descriptor folder to go through
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_dev == pinned.st_dev && st.st_ino == pinned.st_ino) return fd;
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return -1;
}

}  // namespace

int OpenToDelete(const char *host, bool replacing, DWORD *refusal, struct stat *opened, int *unweighed) noexcept {
    *refusal = 0;
    *unweighed = -1;
    *opened = {};
    int saved = errno;
    // What the name leads to is held from the first look on, and only that is weighed and
    // named as what the act takes: a file looked at by name and gone before it was held may
    // give its identity to a file made under the name the next moment, which nothing weighed.
    struct stat st{};
    int failure = 0, fd = -1, access = O_RDONLY;
    int pin = ::open(host, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pin >= 0 && fstat(pin, &st) != 0) {
        failure = errno;
        ::close(pin);
        pin = -1;
    } else if (pin < 0) {
        failure = errno;
    } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        fd = openPinned(pin, host, st, &access);
        if (fd < 0) failure = errno;
    }
    // Weighed through an open of its own; or off the name already, to be looked at again.
    if (pin >= 0 && (fd >= 0 || failure == ESTALE)) {
        ::close(pin);
        pin = -1;
    }
    if (fd >= 0 && ClaimSharing(fd, kShareDelete, replacing ? 0u : kShareAll, access, &st) != 0) {
        ::close(fd);
        fd = -1;
        *refusal = replacing ? ERROR_ACCESS_DENIED : ERROR_SHARING_VIOLATION;
    } else if (fd >= 0 && replacing && MappedInAView(fd) == 1) {
        ::close(fd);   // a mapped file is not deleted, to be replaced or otherwise
        fd = -1;
        *refusal = ERROR_ACCESS_DENIED;
    }
    if (fd >= 0 || pin >= 0) *opened = st;
    *unweighed = pin;
    errno = fd >= 0 || pin >= 0 || *refusal ? saved : failure;
    return fd;
}

void SharingGatesOf(dev_t dev, ino_t ino, off_t *weighing, off_t *acting) noexcept {
    *weighing = gateByteOf(dev, ino);
    *acting = kActGates + *weighing;
}

bool NameLeadsTo(const char *host, int fd, bool follow, const struct stat *known) noexcept {
    int saved = errno;
    struct stat named, opened;
    if (known) opened = *known;
    bool same = (follow ? ::stat(host, &named) : ::lstat(host, &named)) == 0 && (known || fstat(fd, &opened) == 0) &&
                named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
    errno = saved;
    return same;
}

void HeldNames::add(const char *host, const struct stat *weighed) noexcept {
    if (count_ >= 2) return;
    Name &n = names_[count_++];
    n.leaf = host;
    n.bound = weighed != nullptr;
    n.present = weighed && weighed->st_mode != 0;
    if (n.present) {
        n.dev = weighed->st_dev;
        n.ino = weighed->st_ino;
    }
    // The name is split into its folder, opened as it is now, and its last part; a name that
    // does not split so (a root, ".", "..", a file's name with a closing slash, which the host
    // refuses anyway) acts by the whole path.
    size_t length = strlen(host);
    if (length == 0 || length >= sizeof n.text) return;
    memcpy(n.text, host, length + 1);
    while (length > 1 && n.text[length - 1] == '/') {
        if (!n.present || !S_ISDIR(weighed->st_mode)) return;
        n.text[--length] = '\0';
    }
    char *slash = strrchr(n.text, '/');
    const char *leaf = slash ? slash + 1 : n.text;
    if (!*leaf || strcmp(leaf, ".") == 0 || strcmp(leaf, "..") == 0) return;
    const char *folder = ".";
    if (slash == n.text) {
        folder = "/";
    } else if (slash) {
        *slash = '\0';
        folder = n.text;
    }
    int saved = errno;
    n.folder = ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (n.folder >= 0) n.leaf = leaf;
    errno = saved;
}

bool HeldNames::hold() noexcept {
    int saved = errno;
    claimMutex.lock();
    locked_ = true;
    int gate = gateFile();
    if (gate >= 0) {
        // Taken in one order in every program, so that two acts on two files each never wait
        // for each other; a file under both names has one gate.
        for (int i = 0; i < count_; i++) {
            if (!names_[i].present) continue;
            off_t at = kActGates + gateByteOf(names_[i].dev, names_[i].ino);
            if (gateCount_ == 1 && gates_[0] == at) continue;
            gates_[gateCount_++] = at;
        }
        if (gateCount_ == 2 && gates_[1] < gates_[0]) std::swap(gates_[0], gates_[1]);
        for (int i = 0; i < gateCount_; i++) {
            if (takeGate(gate, gates_[i])) continue;
            while (i > 0) giveGate(gate, gates_[--i]);
            gateCount_ = 0;
            locked_ = false;
            claimMutex.unlock();
            errno = saved;
            return false;
        }
    }
    errno = saved;
    return true;
}

HeldNames::~HeldNames() {
    int saved = errno;
    for (int i = 0; i < gateCount_; i++) giveGate(gateFd, gates_[i]);
    if (locked_) claimMutex.unlock();
    for (int i = 0; i < count_; i++)
        if (names_[i].folder >= 0) ::close(names_[i].folder);
    errno = saved;
}

int HeldNames::dirOf(const Name &n) const noexcept { return n.folder >= 0 ? n.folder : AT_FDCWD; }

bool HeldNames::unchanged(int i) const noexcept {
    const Name &n = names_[i];
    if (!n.bound) return true;
    int saved = errno;
    struct stat now;
    bool same = fstatat(dirOf(n), n.leaf, &now, AT_SYMLINK_NOFOLLOW) == 0
                    ? n.present && now.st_dev == n.dev && now.st_ino == n.ino
                    : !n.present;   // a look that fails leaves the act to the host to refuse
    errno = saved;
    return same;
}

int HeldNames::unlink(int i, int flags) noexcept { return ::unlinkat(dirOf(names_[i]), names_[i].leaf, flags); }

int HeldNames::move() noexcept {
    const Name &from = names_[0], &to = names_[1];
    if (!to.bound || to.present) return ::renameat(dirOf(from), from.leaf, dirOf(to), to.leaf);
    int rc = ::renameat2(dirOf(from), from.leaf, dirOf(to), to.leaf, RENAME_NOREPLACE);
    // A host file system that cannot refuse to replace leaves a make meanwhile unseen.
    if (rc < 0 && errno == EINVAL) rc = ::renameat(dirOf(from), from.leaf, dirOf(to), to.leaf);
    return rc;
}

// The C runtime's offsets reach 2^63 + 2^31 (a range of up to 2^31 - 1 bytes from any
// position a seek gives). Those below kCrtFolded keep their place; the rest, a little over
// 2^57 of them, are folded two to a host byte into the room that is left under the records.
constexpr uint64_t kCrtFolded = uint64_t{0x7D} << 56;
constexpr uint64_t crtOffsetOnHost(uint64_t offset) noexcept {
    return offset < kCrtFolded ? offset : kCrtFolded + (offset - kCrtFolded) / 2;
}
static_assert(crtOffsetOnHost((uint64_t{1} << 63) + (uint64_t{1} << 31)) < static_cast<uint64_t>(kFirstSlot));

void CrtRangeOnHost(int64_t start, int64_t length, int64_t *hostStart, int64_t *hostLength) noexcept {
    uint64_t first = static_cast<uint64_t>(start < 0 ? 0 : start);
    uint64_t last = first + static_cast<uint64_t>(length > 0 ? length : 1) - 1;
    uint64_t from = crtOffsetOnHost(first), to = crtOffsetOnHost(last);
    *hostStart = static_cast<int64_t>(from);
    *hostLength = static_cast<int64_t>(to - from + 1);
}

}  // namespace kv::win
