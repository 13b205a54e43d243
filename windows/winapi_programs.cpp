// windows/winapi_programs.cpp: the register of the programs that can hold something (see the
// header).
//
// The register is one file of fixed places. A program holds a place with a write lock of its
// own open file description on the place's bytes, which the host drops when the program ends.
// A place names the process it stands for by its id and by the moment it started (clock ticks
// since boot), which tells it from a later process given the same id. A place nobody locks is
// free once the process it names has ended; while that process runs, the place stays: it is a
// started program's whose starter ended first, and such a program goes on holding its folder
// and its file. Places are taken from the front, so the file is as long as the most programs
// that ever ran at once, and a look clears the free places it meets that name an ended
// process, so that the looks after it pass over them without asking the host.
//
// Each program opens the register twice: the places it holds are locks of the first open, and
// the second, from which a look asks about the locks, sees them as any other program's. A
// program of this runtime also publishes, in a file beside the register, what the in-use
// checks need of it (see PublishedHolds), so that a look reads that file rather than looking
// into the program. Both files are the user's to damage: a program never maps them, and it
// writes its places and its publication again when it finds them gone or changed. A program
// that does nothing after taking its place never finds anything, and waking every such
// program to look would cost each of them beside thousands: instead the program that finds
// the register damaged or made anew asks the host which programs lock places in it or in
// the one before, and lists them again (see askHost).
//
// An exec keeps the process, and with it the places, which stand for it while it runs: they
// are let go before the exec, so that nothing the new program starts inherits their locks,
// and a new program of this runtime takes its own back (see ProgramRegisterAcrossExec).

#include "winapi_programs.h"

#include "winapi_fork.h"
#include "winapi_inuse.h"
#include "winapi_own_files.h"
#include "winapi_sync.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace kv::win {
namespace {

constexpr uint32_t kPlaceMagic = 0x7250764Bu;   // "KvPr"
constexpr off_t kMaxPlaces = off_t{1} << 16;

struct Place {
    uint32_t magic;
    int32_t pid;
    uint64_t start;
};

/// A place this program holds: its own, or a started program's.
struct Held {
    off_t index;
    pid_t pid;
    uint64_t start;
};

std::atomic<unsigned> registerGeneration{0};

// Under placesMutex, which also orders the clearing of free places by this program's looks.
std::mutex placesMutex;
char customPath[PATH_MAX];
bool custom = false;
bool opened = false;     // the opens below were tried
int holdFd = -1;         // holds the places
int lookFd = -1;         // asks about them
int pubFd = -1;          // what this program and the others publish
pid_t owner = 0;         // the process the opens and places belong to
bool selfListed = false;
Held *held = nullptr;
size_t heldCount = 0, heldCapacity = 0;
// What this program's last look read, for carrying the programs it found over to a register
// the user cut short or wrote over since, whose places no longer say who holds them.
Place *known = nullptr;
size_t knownCount = 0;

// What a program publishes for place i lies at i * sizeof(Published) of a file of its own
// beside the register (pubFd), so that the register stays as long as its places and programs
// that know only the places read it as before. It counts only while it names the same process
// as the place: a later holder of the place that publishes nothing leaves the last holder's in
// the file, which then names another process.
constexpr uint32_t kPublishedMagic = 0x6850764Bu;   // "KvPh"

struct Published {
    uint32_t magic;
    int32_t pid;
    uint64_t start;
    PublishedHolds holds;
    // Over all of the above, written last. A record cut short and grown back, written over in
    // part, or caught half written keeps a well-formed head over a summary that says "no" of
    // everything; only the check word tells it from a whole one.
    uint64_t check;
};

constexpr off_t publishedAt(off_t index) noexcept { return index * static_cast<off_t>(sizeof(Published)); }

static_assert(offsetof(Published, check) % 8 == 0 && sizeof(Published) % 8 == 0, "a record is whole words");

/// A word at a time: a check reads every program's record.
uint64_t checkOf(const Published &record) noexcept {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
    for (size_t i = 0; i < offsetof(Published, check); i += 8) {
        uint64_t word;
        memcpy(&word, bytes + i, sizeof word);
        x = (x ^ word) * 0xFF51AFD7ED558CCDull;
        x ^= x >> 31;
    }
    return x | 1;   // never the zero of a record cut short
}

/// Whether the record read is whole and stands for the process named.
bool wholeFor(const Published &record, pid_t pid, uint64_t start) noexcept {
    return record.magic == kPublishedMagic && record.pid == pid && record.start == start &&
           record.check == checkOf(record);
}

// This program's publication, under placesMutex. `publishing` lets the hooks pass by without
// the lock in a process that has no place.
std::atomic<bool> publishing{false};
PublishedHolds ownHolds{};
off_t publishedIndex = -1;     // the place whose publication carries its head
unsigned addsSinceRead = 0;    // paths added since what it holds was last read afresh

bool lockPlace(int fd, off_t index, short type) noexcept {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = index * static_cast<off_t>(sizeof(Place));
    fl.l_len = sizeof(Place);
    while (fcntl(fd, F_OFD_SETLK, &fl) != 0)
        if (errno != EINTR) return false;
    return true;
}

/// Whether some program's open other than fd's holds the place; one that cannot be asked
/// about counts as held.
bool placeHeld(int fd, off_t index) noexcept {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = index * static_cast<off_t>(sizeof(Place));
    fl.l_len = sizeof(Place);
    return fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

/// The register's path.
void registerPath(char (&path)[PATH_MAX]) noexcept {
    if (custom) snprintf(path, sizeof path, "%s", customPath);
    else snprintf(path, sizeof path, "/dev/shm/kvprog-%lu", static_cast<unsigned long>(geteuid()));
}

/// An open of the register, or -1. A file that others may write is not trusted: what it
/// names is looked at by every in-use check. Anything else found at its name is moved aside
/// (see OpenOwnSharedFile), *moved then an open of the register moved, if it was one.
/// The path of the publications beside the register.
void publishedPath(char (&path)[PATH_MAX + 16]) noexcept {
    if (custom) snprintf(path, sizeof path, "%s.published", customPath);
    else snprintf(path, sizeof path, "/dev/shm/kvpub-%lu", static_cast<unsigned long>(geteuid()));
}

int openRegister(int *moved = nullptr) noexcept {
    char path[PATH_MAX];
    registerPath(path);
    return OpenOwnSharedFile(path, moved);
}

/// An open of the publications, or -1: without it, this program publishes nothing and looks
/// into every program.
int openPublished() noexcept {
    char path[PATH_MAX + 16];
    publishedPath(path);
    return OpenOwnSharedFile(path);
}

/// Back to no opens and no places; the places held through holdFd go with its last open.
/// Caller holds placesMutex.
void forgetOpens() noexcept {
    if (holdFd >= 0) ::close(holdFd);
    if (lookFd >= 0) ::close(lookFd);
    if (pubFd >= 0) ::close(pubFd);
    holdFd = lookFd = pubFd = -1;
    opened = false;
    selfListed = false;
    heldCount = 0;
    knownCount = 0;
    publishing.store(false, std::memory_order_relaxed);
    publishedIndex = -1;
}

/// Carries the programs that an earlier register (`from`, any open of it) lists and that
/// still run over to this one, as free places naming them, which stay while those run: the
/// programs holding places in the old one are found here until they enter again themselves.
/// Those listed here already are left. Caller holds placesMutex, with the register open.
void carryOver(int from) noexcept;

/// Asks the host which programs lock places of this register, or of one that stood at its name
/// before, and makes sure the register lists each that still runs (see the definition). Caller
/// holds placesMutex, with the register open.
void askHost() noexcept;

/// Whether the register open as fd says less than its places' locks: made anew, or cut short.
bool madeAnewOrCut(int fd) noexcept {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(sizeof(Place));
}

/// Whether the register is open in this process; opened at the first call. A child forked
/// without exec shares its parent's opens, whose places stand for the parent: it opens its
/// own. Caller holds placesMutex.
bool ensureOpen() noexcept {
    if (owner != getpid()) {
        forgetOpens();
        owner = getpid();
    }
    if (!opened) {
        opened = true;
        int moved = -1;
        holdFd = openRegister(&moved);
        lookFd = holdFd >= 0 ? openRegister() : -1;
        if (lookFd < 0 && holdFd >= 0) {
            ::close(holdFd);
            holdFd = -1;
        }
        pubFd = lookFd >= 0 ? openPublished() : -1;
        if (moved >= 0) {
            if (lookFd >= 0) carryOver(moved);
            ::close(moved);
        }
        // An empty register was just made, or the user cut it short or removed it: programs
        // that hold places in what it was, idle ones too, are found through the host.
        if (lookFd >= 0 && madeAnewOrCut(lookFd)) askHost();
    }
    return lookFd >= 0;
}

/// The folder of process pid in the host's process folder, open, or -1.
int openProcess(pid_t pid) noexcept {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

/// When the process whose folder (see openProcess) is open as dir started, and, with `code`,
/// where its program's code starts (0 while an exec has not mapped it yet): false when it has
/// ended (a zombie holds nothing) or cannot be looked at. What is read through dir is of that
/// process alone, whatever later process is given its id.
bool startOf(int dir, uint64_t *start, uint64_t *code = nullptr) noexcept {
    int fd = openat(dir, "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t n;
    do {
        n = read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // The name in parentheses may hold anything: the fields follow its last ')'. The first of
    // them is the state, the start is the twentieth and the start of the code the twenty-fourth.
    const char *p = strrchr(text, ')');
    if (!p) return false;
    p++;
    for (int field = 0;; field++) {
        while (*p == ' ') p++;
        if (!*p) return false;
        if (field == 0 && (*p == 'Z' || *p == 'X')) return false;
        if (field == 19 || field == 23) {
            char *end = nullptr;
            errno = 0;
            unsigned long long value = strtoull(p, &end, 10);
            if (end == p || errno) return false;
            if (field == 19) *start = value;
            else *code = value;
            if (field == 23 || !code) return true;
        }
        while (*p && *p != ' ') p++;
    }
}

/// Whether process pid runs, started at `start`.
bool runs(pid_t pid, uint64_t start) noexcept {
    int dir = openProcess(pid);
    if (dir < 0) return false;
    uint64_t now = 0;
    bool same = startOf(dir, &now) && now == start;
    ::close(dir);
    return same;
}

/// Whether place `index` names a process that still runs: a free place that does is a started
/// program's whose starter has ended, and stays.
bool standsForRunning(int fd, off_t index) noexcept {
    Place place{};
    return pread(fd, &place, sizeof place, index * static_cast<off_t>(sizeof place)) == sizeof place &&
           place.magic == kPlaceMagic && place.pid > 0 && runs(place.pid, place.start);
}

bool holds(off_t index) noexcept {
    for (size_t i = 0; i < heldCount; i++)
        if (held[i].index == index) return true;
    return false;
}

/// Takes the first free place for the process: whether it did. Caller holds placesMutex, with
/// the register open.
bool takePlace(pid_t pid, uint64_t start) noexcept {
    if (heldCount == heldCapacity) {
        size_t capacity = heldCapacity ? 2 * heldCapacity : 8;
        auto *grown = static_cast<Held *>(realloc(held, capacity * sizeof(Held)));
        if (!grown) return false;
        held = grown;
        heldCapacity = capacity;
    }
    for (off_t i = 0; i < kMaxPlaces; i++) {
        // A place this open holds already would be given again: its locks are its own.
        if (holds(i)) continue;
        if (!lockPlace(holdFd, i, F_WRLCK)) {
            if (errno == EAGAIN || errno == EACCES) continue;   // another program's
            return false;
        }
        if (standsForRunning(holdFd, i)) {
            lockPlace(holdFd, i, F_UNLCK);
            continue;
        }
        Place place{kPlaceMagic, static_cast<int32_t>(pid), start};
        if (pwrite(holdFd, &place, sizeof place, i * static_cast<off_t>(sizeof place)) != sizeof place) {
            lockPlace(holdFd, i, F_UNLCK);
            return false;
        }
        held[heldCount++] = Held{i, pid, start};
        return true;
    }
    return false;
}

/// Lets go of held[k], cleared first so that looks pass over it. Caller holds placesMutex.
void letGo(size_t k) noexcept {
    Place none{};
    off_t at = held[k].index * static_cast<off_t>(sizeof none);
    // Should the clearing fail, a look finds the place free and passes over it all the same.
    ssize_t ignored = pwrite(holdFd, &none, sizeof none, at);
    (void)ignored;
    lockPlace(holdFd, held[k].index, F_UNLCK);
    held[k] = held[--heldCount];
}

/// The places of started programs that have ended go. Caller holds placesMutex.
void letGoOfEnded() noexcept {
    for (size_t k = 0; k < heldCount;) {
        if (held[k].pid != getpid() && !runs(held[k].pid, held[k].start)) letGo(k);
        else k++;
    }
}

/// Clears place `index`, which no program held when fd asked, unless one took it since or it
/// names a process that still runs.
void clearFree(int fd, off_t index) noexcept {
    std::lock_guard<std::mutex> guard(placesMutex);
    if (!lockPlace(fd, index, F_WRLCK)) return;
    // Under the lock nobody else writes the place: what it says now is either an ended
    // program's or a started program's that outlived its starter (written since the look).
    Place none{};
    if (!standsForRunning(fd, index)) {
        // Failing, the next look asks again.
        ssize_t ignored = pwrite(fd, &none, sizeof none, index * static_cast<off_t>(sizeof none));
        (void)ignored;
    }
    lockPlace(fd, index, F_UNLCK);
}

/// The summary's three bits of a folder's resolved path.
void bitsOf(const char *path, size_t length, unsigned (&bits)[3]) noexcept {
    uint64_t x = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < length; i++) x = (x ^ static_cast<unsigned char>(path[i])) * 0x100000001B3ull;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    for (int k = 0; k < 3; k++) bits[k] = static_cast<unsigned>(x >> (21 * k)) % PublishedHolds::kBits;
}

bool addFolder(PublishedHolds &holds, const char *path, size_t length) noexcept {
    unsigned bits[3];
    bitsOf(path, length, bits);
    bool added = false;
    for (unsigned b : bits) {
        uint64_t mask = uint64_t{1} << (b % 64);
        added |= !(holds.below[b / 64] & mask);
        holds.below[b / 64] |= mask;
    }
    return added;
}

/// Adds the folders that hold the absolute path (the root, and each one on the way): whether
/// the summary changed.
bool addBelow(PublishedHolds &holds, const char *path) noexcept {
    if (path[0] != '/') return false;
    bool added = addFolder(holds, "/", 1);
    for (size_t i = 1; path[i]; i++)
        if (path[i] == '/') added |= addFolder(holds, path, i);
    return added;
}

/// Adds what the link at `link` (opened relative to dir) names, unless it names no file's
/// path or a file removed since.
void addLinked(PublishedHolds &holds, int dir, const char *link) noexcept {
    char path[PATH_MAX + 1];
    ssize_t n = readlinkat(dir, link, path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
    if (!CutDeletedMark(path)) addBelow(holds, path);
}

/// What this process holds now, read from the host's account of it.
void readHoldsAfresh(PublishedHolds &holds) noexcept {
    holds = PublishedHolds{};
    struct stat st;
    if (stat("/proc/self/cwd", &st) == 0) {
        holds.cwdDev = st.st_dev;
        holds.cwdIno = st.st_ino;
    }
    if (stat("/proc/self/exe", &st) == 0) {
        holds.exeDev = st.st_dev;
        holds.exeIno = st.st_ino;
    }
    addLinked(holds, AT_FDCWD, "/proc/self/cwd");
    addLinked(holds, AT_FDCWD, "/proc/self/exe");
    if (int fds = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC); fds >= 0) {
        if (DIR *list = fdopendir(fds)) {
            while (struct dirent *entry = readdir(list))
                if (entry->d_name[0] != '.') addLinked(holds, fds, entry->d_name);
            closedir(list);
        } else {
            ::close(fds);
        }
    }
    AnyMappedFile(AT_FDCWD, "/proc/self/maps", [&](const char *path, bool deleted) {
        if (!deleted) addBelow(holds, path);
        return false;
    });
}

/// This process's own place, or null. Caller holds placesMutex.
const Held *ownPlace() noexcept {
    pid_t self = getpid();
    for (size_t k = 0; k < heldCount; k++)
        if (held[k].pid == self) return &held[k];
    return nullptr;
}

/// Writes this process's publication beside its place, whole. Caller holds placesMutex.
void writeOwn() noexcept {
    const Held *own = owner == getpid() ? ownPlace() : nullptr;
    if (!own || pubFd < 0) return;
    off_t at = publishedAt(own->index);
    Published record{kPublishedMagic, static_cast<int32_t>(own->pid), own->start, ownHolds, 0};
    record.check = checkOf(record);
    // The check word goes last: a reader meeting the record half written finds it not whole
    // and looks into the program, as it does for one that publishes nothing.
    ssize_t ignored = pwrite(pubFd, &record, offsetof(Published, check), at);
    ignored = pwrite(pubFd, &record.check, sizeof record.check, at + static_cast<off_t>(offsetof(Published, check)));
    (void)ignored;
    publishedIndex = own->index;
}

/// Reads what this process holds afresh and publishes it. Caller holds placesMutex.
void publishAfresh() noexcept {
    readHoldsAfresh(ownHolds);
    addsSinceRead = 0;
    writeOwn();
    publishing.store(ownPlace() != nullptr, std::memory_order_relaxed);
}

/// The places of the register open as fd, as far as they go, into *out (the caller frees
/// it): their count.
size_t readPlaces(int fd, Place **out) noexcept {
    *out = nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return 0;
    off_t size = st.st_size < kMaxPlaces * static_cast<off_t>(sizeof(Place)) ? st.st_size
                                                                           : kMaxPlaces * static_cast<off_t>(sizeof(Place));
    auto *places = static_cast<Place *>(malloc(static_cast<size_t>(size)));
    ssize_t n = places ? pread(fd, places, static_cast<size_t>(size), 0) : -1;
    if (n < static_cast<ssize_t>(sizeof(Place))) {
        free(places);
        return 0;
    }
    *out = places;
    return static_cast<size_t>(n) / sizeof(Place);
}

/// Writes `place` to a free place of the register that names no running program; the lock
/// taken through lookFd keeps out every program's taking, this one's too. Caller holds
/// placesMutex, with the register open.
void writeFreePlace(const Place &place) noexcept {
    for (off_t i = 0; i < kMaxPlaces; i++) {
        if (!lockPlace(lookFd, i, F_WRLCK)) {
            if (errno == EAGAIN || errno == EACCES) continue;
            return;
        }
        bool taken = standsForRunning(lookFd, i);
        if (!taken) {
            ssize_t ignored = pwrite(lookFd, &place, sizeof place, i * static_cast<off_t>(sizeof place));
            (void)ignored;
        }
        lockPlace(lookFd, i, F_UNLCK);
        if (!taken) return;
    }
}

/// The same for places read before (see known).
void carryOver(const Place *was, size_t wasCount) noexcept {
    Place *now = nullptr;
    size_t nowCount = readPlaces(lookFd, &now);
    pid_t self = getpid();
    for (size_t i = 0; i < wasCount; i++) {
        const Place &p = was[i];
        if (p.magic != kPlaceMagic || p.pid <= 0 || p.pid == self) continue;
        bool listed = false;
        for (size_t j = 0; j < nowCount && !listed; j++)
            listed = now[j].magic == kPlaceMagic && now[j].pid == p.pid && now[j].start == p.start;
        if (!listed && runs(p.pid, p.start)) writeFreePlace(p);
    }
    free(now);
}

void carryOver(int from) noexcept {
    Place *was = nullptr;
    size_t count = readPlaces(from, &was);
    carryOver(was, count);
    free(was);
}

/// Places gathered by askHost: for the register itself, the program that locks each place
/// that says nothing (the first started of those that share the lock's open: a program, not
/// the children it forked); for another, what its locked places say.
struct Gathered {
    Place *items = nullptr;
    off_t *at = nullptr;   // the place in this register, or -1 for one to carry over
    size_t count = 0, capacity = 0;

    ~Gathered() {
        free(items);
        free(at);
    }
    void add(const Place &place, off_t index) noexcept {
        for (size_t i = 0; i < count; i++) {
            if (at[i] != index) continue;
            if (index < 0 && (items[i].pid != place.pid || items[i].start != place.start)) continue;
            if (place.start < items[i].start) items[i] = place;
            return;
        }
        if (count == capacity) {
            size_t grown = capacity ? 2 * capacity : 16;
            auto *moreItems = static_cast<Place *>(realloc(items, grown * sizeof(Place)));
            if (moreItems) items = moreItems;
            auto *moreAt = static_cast<off_t *>(realloc(at, grown * sizeof(off_t)));
            if (moreAt) at = moreAt;
            if (!moreItems || !moreAt) return;
            capacity = grown;
        }
        items[count] = place;
        at[count++] = index;
    }
};

/// The byte ranges the open description of `fd` (in the fd folder open as fds, of the
/// process whose folder is dir) holds write locks of its own on, as the host lists them with
/// the description: calls range(first, last) for each.
template <class Range>
void lockedRanges(int dir, const char *fd, Range &&range) noexcept {
    char name[sizeof "fdinfo/" + sizeof(dirent::d_name)];
    snprintf(name, sizeof name, "fdinfo/%s", fd);
    int info = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (info < 0) return;
    // A program that holds many places lists as many lines; the stack may be a helper's, small.
    constexpr size_t kCapacity = 65536;
    auto *text = static_cast<char *>(malloc(kCapacity));
    if (!text) {
        ::close(info);
        return;
    }
    size_t length = 0;
    for (ssize_t n; length < kCapacity - 1 && (n = read(info, text + length, kCapacity - 1 - length)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        length += static_cast<size_t>(n);
    }
    ::close(info);
    text[length] = '\0';
    // "lock:\t1: OFDLCK ADVISORY  WRITE -1 00:1b:15 32 47": the range is the last two fields.
    for (char *line = text; line && *line;) {
        char *next = strchr(line, '\n');
        if (next) *next++ = '\0';
        if (strncmp(line, "lock:", 5) == 0 && strstr(line, "OFDLCK") && strstr(line, "WRITE") && !strstr(line, "->")) {
            char *last = strrchr(line, ' ');
            if (last && last > line) {
                *last = '\0';
                char *first = strrchr(line, ' ');
                char *end = nullptr;
                unsigned long long from = first ? strtoull(first + 1, &end, 10) : 0;
                bool fromOk = first && end != first + 1 && *end == '\0';
                unsigned long long to = strtoull(last + 1, &end, 10);
                if (fromOk && end != last + 1 && *end == '\0' && to >= from) range(from, to);
            }
        }
        line = next;
    }
    free(text);
}

/// Whether the host's table of locks, read once, lists a lock of a range of a file on `device`
/// that could be a place (whole places, for writing).
bool tableListsPlacesOn(dev_t device) noexcept {
    int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char mark[32];
    snprintf(mark, sizeof mark, " %02x:%02x:", major(device), minor(device));
    constexpr size_t kCapacity = 65536;
    auto *text = static_cast<char *>(malloc(kCapacity));
    if (!text) {
        ::close(fd);
        return true;
    }
    bool found = false;
    size_t kept = 0;
    for (;;) {
        ssize_t n = read(fd, text + kept, kCapacity - 1 - kept);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t length = kept + static_cast<size_t>(n);
        text[length] = '\0';
        char *line = text;
        for (char *next; !found && (next = strchr(line, '\n')); line = next + 1) {
            *next = '\0';
            // "2: OFDLCK ADVISORY  WRITE -1 00:1b:15 32 47"
            if (!strstr(line, "OFDLCK") || !strstr(line, "WRITE") || !strstr(line, mark)) continue;
            char *last = strrchr(line, ' ');
            if (!last || last == line) continue;
            *last = '\0';
            char *first = strrchr(line, ' ');
            char *end = nullptr;
            unsigned long long from = first ? strtoull(first + 1, &end, 10) : 1;
            unsigned long long to = strtoull(last + 1, nullptr, 10);
            found = first && from % sizeof(Place) == 0 && (to + 1) % sizeof(Place) == 0 && to > from;
        }
        if (found) break;
        kept = length - static_cast<size_t>(line - text);
        if (kept >= kCapacity / 2) kept = 0;   // no line is that long
        memmove(text, line, kept);
    }
    free(text);
    ::close(fd);
    return found;
}

/// Whether any open description locks what could be a place of a file on `device`: else
/// nobody holds a place in any register there, and asking program by program, which costs the
/// host a look through every process of the user, can be spared. The table is read a page at
/// a time, and locks that go meanwhile shift the pages after them, so that a line may be passed
/// over: a second reading makes missing it both times unlikely.
bool placesLockedOn(dev_t device) noexcept { return tableListsPlacesOn(device) || tableListsPlacesOn(device); }

/// Asks the host, program by program of this user, which of them lock places of a register
/// in this one's folder: this register, whose places the user may have cut short or written
/// over under the locks, or an earlier one they removed or moved away while programs held
/// places in it. A program that holds a place and does nothing else never reads the register
/// again, so nothing of its own brings it back: a place here that says nothing is written
/// again naming the program that locks it, and what an earlier register's locked places say is
/// carried over (see carryOver). It costs a look through every program of the user, and is
/// asked only when the register is found damaged or made anew. Caller holds placesMutex, with
/// the register open.
void askHost() noexcept {
    char path[PATH_MAX];
    registerPath(path);
    const char *slash = strrchr(path, '/');
    struct stat current;
    if (!slash || fstat(lookFd, &current) != 0) return;
    size_t folderLength = static_cast<size_t>(slash - path) + 1, nameLength = strlen(path);
    DIR *proc = placesLockedOn(current.st_dev) ? opendir("/proc") : nullptr;
    uid_t me = geteuid();
    pid_t self = getpid();
    Gathered gathered;
    while (struct dirent *entry = proc ? readdir(proc) : nullptr) {
        char *end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
        int dir = openProcess(static_cast<pid_t>(pid));
        struct stat owner;
        uint64_t start = 0;
        if (dir < 0) continue;
        if (fstat(dir, &owner) != 0 || owner.st_uid != me) {
            ::close(dir);
            continue;
        }
        int fds = openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *list = fds >= 0 ? fdopendir(fds) : nullptr;
        if (!list) {
            if (fds >= 0) ::close(fds);
            ::close(dir);
            continue;
        }
        while (struct dirent *fd = readdir(list)) {
            if (fd->d_name[0] == '.') continue;
            char target[PATH_MAX + 1];
            ssize_t n = readlinkat(fds, fd->d_name, target, sizeof target - 1);
            if (n <= 0 || static_cast<size_t>(n) < nameLength) continue;
            target[n] = '\0';
            // Only files that had the register's name, on its file system (not another's at the
            // same path in a mount of its own): the register, one removed (its name marked so),
            // one moved aside, or one the user renamed to a longer name beside it. Any other
            // register, a test's own, say, is not this one's to list.
            struct stat file;
            if (memcmp(target, path, nameLength) != 0 || strchr(target + folderLength, '/') ||
                fstatat(fds, fd->d_name, &file, 0) != 0 || !S_ISREG(file.st_mode) || file.st_uid != me ||
                file.st_dev != current.st_dev)
                continue;
            if (start == 0 && !startOf(dir, &start)) break;   // ended meanwhile
            bool here = file.st_ino == current.st_ino;
            int other = -1;
            lockedRanges(dir, fd->d_name, [&](unsigned long long first, unsigned long long last) {
                if (first % sizeof(Place) != 0 || (last + 1) % sizeof(Place) != 0) return;
                for (unsigned long long i = first / sizeof(Place); i <= last / sizeof(Place) &&
                                                                   i < static_cast<unsigned long long>(kMaxPlaces); i++) {
                    auto index = static_cast<off_t>(i);
                    off_t at = index * static_cast<off_t>(sizeof(Place));
                    Place place{};
                    if (here) {
                        bool says = pread(lookFd, &place, sizeof place, at) == sizeof place &&
                                    place.magic == kPlaceMagic && place.pid > 0;
                        if (!says) gathered.add(Place{kPlaceMagic, static_cast<int32_t>(pid), start}, index);
                        continue;
                    }
                    if (other < 0) other = openat(fds, fd->d_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
                    if (other >= 0 && pread(other, &place, sizeof place, at) == sizeof place &&
                        place.magic == kPlaceMagic && place.pid > 0)
                        gathered.add(place, -1);
                }
            });
            if (other >= 0) ::close(other);
        }
        closedir(list);
        ::close(dir);
    }
    if (proc) closedir(proc);
    Place *carried = gathered.count ? static_cast<Place *>(malloc(gathered.count * sizeof(Place))) : nullptr;
    size_t carriedCount = 0;
    for (size_t i = 0; i < gathered.count; i++) {
        if (gathered.at[i] < 0) {
            if (carried) carried[carriedCount++] = gathered.items[i];
            continue;
        }
        // The lock's holder may have written its place meanwhile, or let go of a place it
        // only tried.
        off_t at = gathered.at[i] * static_cast<off_t>(sizeof(Place));
        Place is{};
        if (pread(lookFd, &is, sizeof is, at) == sizeof is && is.magic == kPlaceMagic && is.pid > 0) continue;
        if (!placeHeld(lookFd, gathered.at[i])) continue;
        ssize_t ignored = pwrite(lookFd, &gathered.items[i], sizeof(Place), at);
        (void)ignored;
    }
    if (carriedCount) carryOver(carried, carriedCount);
    free(carried);
    // What is left of the damage, in places nobody locks, is cleared, down to a place cut
    // through: else every program that opens the register would find it damaged and ask.
    constexpr auto size = static_cast<off_t>(sizeof(Place));
    struct stat st;
    off_t count = fstat(lookFd, &st) == 0 ? (st.st_size + size - 1) / size : 0;
    if (count > kMaxPlaces) count = kMaxPlaces;
    static constexpr Place cleared{};
    for (off_t index = 0; index < count; index++) {
        off_t at = index * size;
        Place is{};
        auto unsaid = [&] {
            ssize_t n = pread(lookFd, &is, sizeof is, at);
            return n >= 0 && (n != sizeof is || ((is.magic != kPlaceMagic || is.pid <= 0) &&
                                                 memcmp(&is, &cleared, sizeof is) != 0));
        };
        if (!unsaid() || !lockPlace(lookFd, index, F_WRLCK)) continue;
        if (unsaid()) {
            ssize_t ignored = pwrite(lookFd, &cleared, sizeof cleared, at);
            (void)ignored;
        }
        lockPlace(lookFd, index, F_UNLCK);
    }
}

/// Whether fd is an open of the register that stands at its name now.
bool sameAsNamed(int fd, const struct stat &named) noexcept {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino;
}

/// The publications at their name again, and this program's own as it wrote them, should the
/// user have replaced the file or written over it since. Caller holds placesMutex, with the
/// register open.
void refreshPublished() noexcept {
    char path[PATH_MAX + 16];
    publishedPath(path);
    struct stat named;
    if (pubFd < 0 || lstat(path, &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != geteuid() ||
        (named.st_mode & 077) != 0 || !sameAsNamed(pubFd, named)) {
        int fresh = openPublished();
        if (fresh < 0) return;
        if (pubFd >= 0) ::close(pubFd);
        pubFd = fresh;
        publishedIndex = -1;
    }
    const Held *own = owner == getpid() ? ownPlace() : nullptr;
    if (!own) return;
    Published is{};
    if (publishedIndex == own->index &&
        (pread(pubFd, &is, sizeof is, publishedAt(own->index)) != sizeof is || !wholeFor(is, own->pid, own->start) ||
         memcmp(&is.holds, &ownHolds, sizeof ownHolds) != 0))
        publishedIndex = -1;
    if (publishedIndex != own->index) writeOwn();
}

/// The register at its name again, should the user have replaced it since this program
/// opened it (moved, removed, made a folder or a link, given to others to read): this program
/// takes its places anew there, and carries over every other program the old one lists that
/// still runs (see carryOver), so that programs that do nothing meanwhile are found too. Its
/// own places, cut short or written over, are written again. Caller holds placesMutex, with
/// the register open.
void refresh() noexcept {
    refreshPublished();
    char path[PATH_MAX];
    registerPath(path);
    struct stat named;
    if (lstat(path, &named) == 0 && S_ISREG(named.st_mode) && named.st_uid == geteuid() &&
        (named.st_mode & 077) == 0 && sameAsNamed(lookFd, named) && sameAsNamed(holdFd, named)) {
        bool damaged = false;
        for (size_t k = 0; k < heldCount; k++) {
            Place want{kPlaceMagic, static_cast<int32_t>(held[k].pid), held[k].start}, is{};
            off_t at = held[k].index * static_cast<off_t>(sizeof want);
            if (pread(holdFd, &is, sizeof is, at) != sizeof is || memcmp(&is, &want, sizeof is) != 0) {
                damaged = true;
                ssize_t ignored = pwrite(holdFd, &want, sizeof want, at);
                (void)ignored;
            }
        }
        // What the other programs' places said is likely gone too, and so is what this one
        // published.
        if (damaged) {
            carryOver(known, knownCount);
            askHost();
            publishedIndex = -1;
            writeOwn();
        }
        return;
    }
    int moved = -1;
    int hold = openRegister(&moved);
    int look = hold >= 0 ? openRegister() : -1;
    size_t count = heldCount;
    auto *was = static_cast<Held *>(malloc((count ? count : 1) * sizeof(Held)));
    if (look < 0 || !was) {   // the old register goes on for now
        for (int fd : {hold, look, moved})
            if (fd >= 0) ::close(fd);
        free(was);
        return;
    }
    memcpy(was, held, count * sizeof(Held));
    int oldHold = holdFd, oldLook = lookFd;
    holdFd = hold;
    lookFd = look;
    heldCount = 0;
    selfListed = false;
    for (size_t k = 0; k < count; k++)
        if (takePlace(was[k].pid, was[k].start) && was[k].pid == getpid()) selfListed = true;
    publishedIndex = -1;
    writeOwn();
    carryOver(oldLook);
    carryOver(known, knownCount);
    if (moved >= 0) {
        carryOver(moved);
        ::close(moved);
    }
    // Programs this one never looked at, idle ones that hold places in the old register or
    // in one the user moved away before, are known to the host alone.
    askHost();
    ::close(oldHold);
    ::close(oldLook);
    free(was);
}

/// Takes this process's place. Caller holds placesMutex.
void listSelf() noexcept {
    if (!ensureOpen()) return;
    int dir = openProcess(getpid());
    uint64_t start = 0;
    bool known = dir >= 0 && startOf(dir, &start);
    if (dir >= 0) ::close(dir);
    selfListed = known && takePlace(getpid(), start);
    if (selfListed) publishAfresh();
}

struct Listed {
    pid_t pid;
    uint64_t start;
    const PublishedHolds *holds;   // within the publications read with it, or null
};

/// By process, and of one process's places the published first.
int byProcess(const void *a, const void *b) noexcept {
    const auto *x = static_cast<const Listed *>(a), *y = static_cast<const Listed *>(b);
    if (x->pid != y->pid) return x->pid < y->pid ? -1 : 1;
    if (x->start != y->start) return x->start < y->start ? -1 : 1;
    return static_cast<int>(y->holds != nullptr) - static_cast<int>(x->holds != nullptr);
}

/// Whether the user cut the register open as fd short or wrote over it (`places`, count of
/// them, as read; past them the file ends): it ends inside a place, or a place says neither
/// who holds it nor nothing at all (a cleared place is all zeros), or some other program's
/// open locks a place that says nothing. One question to the host per run of places that say
/// nothing, which are few beside the places that say who holds them.
bool damaged(int fd, const Place *places, size_t count) noexcept {
    auto says = [](const Place &p) { return p.magic == kPlaceMagic && p.pid > 0; };
    constexpr auto size = static_cast<off_t>(sizeof(Place));
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < size || st.st_size % size != 0) return true;
    static constexpr Place cleared{};
    for (size_t i = 0; i < count; i++)
        if (!says(places[i]) && memcmp(&places[i], &cleared, sizeof cleared) != 0) return true;
    for (size_t i = 0; i <= count;) {
        if (i < count && says(places[i])) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < count && !says(places[j])) j++;
        auto first = static_cast<off_t>(i);
        off_t last = j < count ? static_cast<off_t>(j) - 1 : kMaxPlaces - 1;
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = first * size;
        fl.l_len = (last - first + 1) * size;
        if (first <= last && fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) {
            // A program taking a place locks it before it writes it: only a place that still
            // says nothing under its lock counts.
            off_t from = fl.l_start / size > first ? fl.l_start / size : first;
            off_t to = fl.l_len == 0 ? last : (fl.l_start + fl.l_len - 1) / size;
            if (to > last) to = last;
            for (off_t k = from; k <= to; k++) {
                Place now{};
                bool unsaid = true;
                for (int round = 0; round < 3 && unsaid; round++) {
                    if (round > 0) {
                        timespec nap{0, 100000};
                        nanosleep(&nap, nullptr);
                    }
                    unsaid = pread(fd, &now, sizeof now, k * size) != sizeof now || !says(now);
                }
                if (unsaid) return true;
            }
        }
        if (j >= count) break;
        i = j;
    }
    return false;
}

/// A digest of what a look read, so that a damage the host could not mend is asked about once.
uint64_t digestOf(int fd, const Place *places, size_t count) noexcept {
    struct stat st;
    uint64_t x = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
    x = (x ^ count) * 0x100000001B3ull;
    const auto *bytes = reinterpret_cast<const unsigned char *>(places);
    for (size_t i = 0; i < count * sizeof(Place); i++) x = (x ^ bytes[i]) * 0x100000001B3ull;
    return x;
}

// What the last look that asked the host read afterwards, under placesMutex.
uint64_t askedAt = 0;

/// The programs the register lists, this process aside, sorted, into *out, with what they
/// published in *read (the caller frees both): their count. Free places that name an ended
/// program are cleared. A place with a publication of its own is listed without asking whether
/// it is still held, which costs the host a look through every place's lock: what it published
/// says "in use" only of a program seen to run (see OpenRegisteredProgram), and a few such
/// places at each look are cleared once their process is gone.
size_t listedPrograms(Listed **out, Published **read) noexcept {
    *out = nullptr;
    *read = nullptr;
    int fd, pub;
    {
        std::lock_guard<std::mutex> guard(placesMutex);
        if (!ensureOpen()) return 0;
        refresh();
        // Copies of the same opens, which a change of register meanwhile leaves usable.
        fd = fcntl(lookFd, F_DUPFD_CLOEXEC, 256);
        pub = pubFd >= 0 ? fcntl(pubFd, F_DUPFD_CLOEXEC, 256) : -1;
    }
    if (fd < 0) {
        if (pub >= 0) ::close(pub);
        return 0;
    }
    size_t listed = 0;
    Place *places = nullptr;
    size_t count = readPlaces(fd, &places);
    if (damaged(fd, places, count)) {
        // Programs that hold places there and do nothing else never write them again, and
        // those carried over to it never will: the host tells who they are.
        std::lock_guard<std::mutex> guard(placesMutex);
        if (digestOf(fd, places, count) != askedAt && ensureOpen()) {
            askHost();
            free(places);
            count = readPlaces(fd, &places);
            askedAt = digestOf(fd, places, count);
        }
    }
    auto *programs = count ? static_cast<Listed *>(malloc(count * sizeof(Listed))) : nullptr;
    // What the programs published, as far as it goes.
    // Zeroed only past what is read: beside thousands of programs, clearing it all costs as
    // much as reading it.
    auto *published = count && pub >= 0 ? static_cast<Published *>(malloc(count * sizeof(Published))) : nullptr;
    if (published) {
        ssize_t n = pread(pub, published, count * sizeof(Published), 0);
        for (size_t i = n > 0 ? static_cast<size_t>(n) / sizeof(Published) : 0; i < count; i++) published[i] = {};
    }
    constexpr size_t kPublishedAskedPerLook = 64;
    static std::atomic<size_t> askedFrom{0};
    size_t firstAsked = count ? askedFrom.fetch_add(kPublishedAskedPerLook, std::memory_order_relaxed) % count : 0;
    pid_t self = getpid();
    for (size_t i = 0; programs && i < count; i++) {
        const Place &p = places[i];
        if (p.magic != kPlaceMagic || p.pid <= 0 || p.pid == self) continue;
        auto index = static_cast<off_t>(i);
        const Published *what = published ? &published[i] : nullptr;
        // Only a whole record answers for its program; any other is looked into.
        bool own = what && wholeFor(*what, p.pid, p.start);
        // A published place is asked about only in the cheapest way, whether its process is gone,
        // and only a few of them at each look, in turn.
        bool asked = own && (i + count - firstAsked) % count < kPublishedAskedPerLook;
        bool gone = own ? asked && kill(p.pid, 0) != 0 && errno == ESRCH
                        : !placeHeld(fd, index) && !runs(p.pid, p.start);
        if (gone) {
            clearFree(fd, index);
            continue;
        }
        programs[listed++] = Listed{p.pid, p.start, own ? &what->holds : nullptr};
    }
    *read = published;
    free(places);
    ::close(fd);
    if (pub >= 0) ::close(pub);
    if (listed > 0) {
        std::lock_guard<std::mutex> guard(placesMutex);
        if (auto *kept = static_cast<Place *>(realloc(known, listed * sizeof(Place)))) {
            for (size_t i = 0; i < listed; i++) kept[i] = Place{kPlaceMagic, programs[i].pid, programs[i].start};
            known = kept;
            knownCount = listed;
        }
    }
    if (listed > 1) qsort(programs, listed, sizeof(Listed), byProcess);
    *out = programs;
    return listed;
}

/// Locks place `index` through holdFd again, waiting out a look of another program's that
/// locks it for a moment to ask whether it is free: whether it did. Caller holds placesMutex.
bool relockPlace(off_t index) noexcept {
    for (int round = 0; round < 1000; round++) {
        if (lockPlace(holdFd, index, F_WRLCK)) return true;
        if (errno != EAGAIN && errno != EACCES) return false;
        timespec nap{0, 100000};
        nanosleep(&nap, nullptr);
    }
    return false;
}

/// Whether the file at `program` is this runtime's own program file: only such a program
/// knows the entry an exec hands the place over with; any other would pass it on to all
/// it starts.
bool ofThisRuntime(const char *program) noexcept {
    struct stat target, self;
    return program && stat(program, &target) == 0 && stat("/proc/self/exe", &self) == 0 &&
           target.st_dev == self.st_dev && target.st_ino == self.st_ino;
}

/// Takes over the place an exec handed on (see ProgramRegisterAcrossExec): the entry names
/// the place, which must name this very process (by its id and start, which an exec keeps)
/// and be free. Anything else is left as it is: the entry may come from a program this one is
/// not (any text is safe here).
void adoptPlace(const char *value) noexcept {
    char *end = nullptr;
    errno = 0;
    long long index = strtoll(value, &end, 10);
    if (errno || end == value || *end != '\0' || index < 0 || index >= kMaxPlaces) return;
    int dir = openProcess(getpid());
    uint64_t start = 0;
    bool known = dir >= 0 && startOf(dir, &start);
    if (dir >= 0) ::close(dir);
    std::lock_guard<std::mutex> guard(placesMutex);
    if (!known || !ensureOpen() || heldCount > 0) return;
    auto at = static_cast<off_t>(index);
    if (heldCapacity == 0) {
        held = static_cast<Held *>(malloc(8 * sizeof(Held)));
        if (!held) return;
        heldCapacity = 8;
    }
    if (!relockPlace(at)) return;
    Place place{};
    if (pread(holdFd, &place, sizeof place, at * static_cast<off_t>(sizeof place)) != sizeof place ||
        place.magic != kPlaceMagic || place.pid != getpid() || place.start != start) {
        lockPlace(holdFd, at, F_UNLCK);
        return;
    }
    held[heldCount++] = Held{at, getpid(), start};
    selfListed = true;
    // The new program maps and holds what the old one did not.
    publishAfresh();
}

/// Consumes the entry as the library loads, before Kavrel code or a program this one starts
/// could see it.
struct HandedPlace {
    HandedPlace() noexcept {
        int saved = errno;
        if (char *value = TakeEnvironmentEntry(kProgramPlaceName)) {
            adoptPlace(value);
            free(value);
        }
        errno = saved;
    }
} handedPlace;
}  // namespace

void RegisterThisProgram() noexcept {
    int saved = errno;
    std::lock_guard<std::mutex> guard(placesMutex);
    if (!(selfListed && owner == getpid())) listSelf();
    else refresh();
    errno = saved;
}

void RegisterStartedProgram(pid_t pid) noexcept {
    int saved = errno;
    int dir = openProcess(pid);
    uint64_t start = 0, code = 0;
    bool known = dir >= 0 && startOf(dir, &start, &code);
    if (known) {
        std::lock_guard<std::mutex> guard(placesMutex);
        if (ensureOpen()) {
            refresh();
            letGoOfEnded();
            takePlace(pid, start);
        }
    }
    // The host lets the starter go on once the exec has begun, before the program's file is
    // mapped; Windows maps a process's image before CreateProcess returns, so a look made
    // right after must find the file in use. The exec's last steps take moments: a bound
    // only guards against a program held up in them.
    constexpr int64_t kExecWaitNs = 2000000000;
    for (int64_t until = MonotonicNs() + kExecWaitNs; known && code == 0 && MonotonicNs() < until;) {
        timespec nap{0, 100000};
        nanosleep(&nap, nullptr);
        uint64_t again = 0;
        known = startOf(dir, &again, &code) && again == start;
    }
    if (dir >= 0) ::close(dir);
    errno = saved;
}

void ProgramRegisterAcrossExec(bool failed, const char *program, char (&entry)[64]) noexcept {
    entry[0] = '\0';
    std::lock_guard<std::mutex> guard(placesMutex);
    if (owner != getpid() || holdFd < 0 || !selfListed) return;
    pid_t self = getpid();
    off_t own = -1;
    for (size_t k = 0; k < heldCount;) {
        if (held[k].pid == self) own = held[k].index;
        if (!failed) {
            // Left to stand for its process alone, which keeps it while it runs: the opens
            // close with the exec, and nothing the new program starts inherits a lock.
            lockPlace(holdFd, held[k].index, F_UNLCK);
        } else if (!relockPlace(held[k].index)) {
            held[k] = held[--heldCount];   // it stays all the same while its program runs
            continue;
        }
        k++;
    }
    // What this program published is not the new program's, which may be one that publishes
    // nothing: the place stands for the process alone until the new program publishes.
    if (failed) {
        writeOwn();
        publishing.store(ownPlace() != nullptr, std::memory_order_relaxed);
    } else if (own >= 0) {
        publishing.store(false, std::memory_order_relaxed);
        Published none{};
        ssize_t ignored = pubFd >= 0 ? pwrite(pubFd, &none, offsetof(Published, holds), publishedAt(own)) : 0;
        (void)ignored;
        publishedIndex = -1;
    }
    if (!failed && own >= 0 && ofThisRuntime(program))
        snprintf(entry, sizeof entry, "%s=%lld", kProgramPlaceName, static_cast<long long>(own));
}

SummaryBits SummaryBitsOf(const char *folder, size_t length) noexcept {
    SummaryBits bits;
    bitsOf(folder, length, bits.bits);
    return bits;
}

bool MayHoldBelow(const PublishedHolds &holds, const SummaryBits &folder) noexcept {
    for (unsigned b : folder.bits)
        if (!(holds.below[b / 64] & (uint64_t{1} << (b % 64)))) return false;
    return true;
}

int OpenRegisteredProgram(const RegisteredProgram &program) noexcept {
    int dir = openProcess(program.pid);
    if (dir < 0 || program.start == 0) return dir;
    uint64_t start = 0;
    if (startOf(dir, &start) && start == program.start) return dir;
    ::close(dir);
    return -1;
}

bool AnyRegisteredProgram(bool (*visit)(const RegisteredProgram &program, void *context), void *context) noexcept {
    // This process first, listed or not: what it holds counts in its own looks whatever the
    // register says.
    int saved = errno;
    bool found = visit(RegisteredProgram{getpid(), 0, nullptr}, context);
    Listed *programs = nullptr;
    Published *read = nullptr;
    size_t count = found ? 0 : listedPrograms(&programs, &read);
    for (size_t i = 0; i < count && !found; i++) {
        if (i > 0 && programs[i].pid == programs[i - 1].pid && programs[i].start == programs[i - 1].start)
            continue;   // a started program of ours that holds a place of its own too
        const Listed &p = programs[i];
        found = visit(RegisteredProgram{p.pid, p.start, p.holds}, context);
    }
    free(programs);
    free(read);
    errno = saved;
    return found;
}

void PublishHeldDescriptor(int fd) noexcept {
    if (!publishing.load(std::memory_order_relaxed)) return;
    int saved = errno;
    char link[32], path[PATH_MAX + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0 && path[0] == '/') {
        path[n] = '\0';
        std::lock_guard<std::mutex> guard(placesMutex);
        if (owner == getpid() && addBelow(ownHolds, path)) {
            // A summary filled with what the program once held but holds no more says
            // "maybe" of every folder: it is read afresh now and then.
            constexpr unsigned kAddsBeforeReading = 256;
            if (++addsSinceRead >= kAddsBeforeReading) {
                readHoldsAfresh(ownHolds);
                addsSinceRead = 0;
            }
            writeOwn();
        }
    }
    errno = saved;
}

void PublishCurrentFolder() noexcept {
    if (!publishing.load(std::memory_order_relaxed)) return;
    int saved = errno;
    char path[PATH_MAX];
    struct stat st;
    bool known = getcwd(path, sizeof path) != nullptr && stat(".", &st) == 0;
    std::lock_guard<std::mutex> guard(placesMutex);
    if (owner == getpid()) {
        if (known) {
            ownHolds.cwdDev = st.st_dev;
            ownHolds.cwdIno = st.st_ino;
            addBelow(ownHolds, path);
        } else {
            readHoldsAfresh(ownHolds);
        }
        writeOwn();
    }
    errno = saved;
}

void PublishHeldAfresh() noexcept {
    if (!publishing.load(std::memory_order_relaxed)) return;
    int saved = errno;
    std::lock_guard<std::mutex> guard(placesMutex);
    if (owner == getpid()) publishAfresh();
    errno = saved;
}

int OpenBesideRegister(const char *name) noexcept {
    char path[PATH_MAX + 32];
    {
        std::lock_guard<std::mutex> guard(placesMutex);
        if (custom) snprintf(path, sizeof path, "%s.%s", customPath, name);
        else snprintf(path, sizeof path, "/dev/shm/kv%s-%lu", name, static_cast<unsigned long>(geteuid()));
    }
    return OpenOwnSharedFile(path);
}

unsigned ProgramRegisterGeneration() noexcept { return registerGeneration.load(std::memory_order_acquire); }

void ProgramsAtFork(ForkStep step) noexcept {
    // The folder gate's own lock comes first, as an entry into the gate opens its file here.
    if (step == ForkStep::Prepare) {
        FolderGateAtFork(step);
        placesMutex.lock();
        return;
    }
    // A child forked without exec holds no place of its own: it publishes nothing.
    if (step == ForkStep::Child) publishing.store(false, std::memory_order_relaxed);
    placesMutex.unlock();
    FolderGateAtFork(step);
}

void UseProgramRegister(const char *path) noexcept {
    std::lock_guard<std::mutex> guard(placesMutex);
    bool listed = selfListed && owner == getpid();
    forgetOpens();
    owner = getpid();
    custom = path != nullptr;
    if (custom) snprintf(customPath, sizeof customPath, "%s", path);
    registerGeneration.fetch_add(1, std::memory_order_acq_rel);
    if (listed) listSelf();
}

}  // namespace kv::win
