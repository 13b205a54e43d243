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
// writes its places and its publication again when it finds them gone or changed.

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

/// Takes over the place an exec handed on (see ProgramRegisterAcrossExec): the descriptor
/// must be an inherited open of the register this process uses, and the place must name
/// this very process and be free or that open's. Anything else is left as it is: the entry may
/// come from a program this one is not (any text is safe here).
void adoptPlace(const char *value) noexcept {
    char *end = nullptr;
    errno = 0;
    long fd = strtol(value, &end, 10);
    if (errno || end == value || *end != ':' || fd < 3 || fd > INT_MAX) return;
    const char *at = end + 1;
    long long index = strtoll(at, &end, 10);
    if (errno || end == at || *end != '\0' || index < 0 || index >= kMaxPlaces) return;
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) return;
    int dir = openProcess(getpid());
    uint64_t start = 0;
    bool known = dir >= 0 && startOf(dir, &start);
    if (dir >= 0) ::close(dir);
    Place place{};
    struct stat handed, used;
    std::lock_guard<std::mutex> guard(placesMutex);
    if (!known || !ensureOpen() || fstat(static_cast<int>(fd), &handed) != 0 || fstat(lookFd, &used) != 0 ||
        handed.st_dev != used.st_dev || handed.st_ino != used.st_ino ||
        pread(static_cast<int>(fd), &place, sizeof place, static_cast<off_t>(index) * sizeof place) != sizeof place ||
        place.magic != kPlaceMagic || place.pid != getpid() || place.start != start ||
        !lockPlace(static_cast<int>(fd), static_cast<off_t>(index), F_WRLCK))
        return;
    // The handed open takes the place of the one just made, which holds nothing yet.
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    ::close(holdFd);
    holdFd = static_cast<int>(fd);
    heldCount = 0;
    if (heldCapacity == 0) {
        held = static_cast<Held *>(malloc(8 * sizeof(Held)));
        if (held) heldCapacity = 8;
    }
    if (heldCapacity > 0) held[heldCount++] = Held{static_cast<off_t>(index), getpid(), start};
    selfListed = heldCount > 0;
    // The new program maps and holds what the old one did not.
    if (selfListed) publishAfresh();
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

void ProgramRegisterAcrossExec(bool failed, char (&entry)[64]) noexcept {
    entry[0] = '\0';
    std::lock_guard<std::mutex> guard(placesMutex);
    if (owner != getpid() || holdFd < 0 || !selfListed) return;
    pid_t self = getpid();
    off_t own = -1;
    for (size_t k = 0; k < heldCount;) {
        if (held[k].pid == self) {
            own = held[k].index;
        } else if (!failed) {
            // Left to stand for the started program alone (it stays while that runs): the
            // new program knows nothing of it and would hold it for good.
            lockPlace(holdFd, held[k].index, F_UNLCK);
        } else if (!lockPlace(holdFd, held[k].index, F_WRLCK)) {
            held[k] = held[--heldCount];   // it stays all the same while its program runs
            continue;
        }
        k++;
    }
    fcntl(holdFd, F_SETFD, failed ? FD_CLOEXEC : 0);
    // What this program published is not the new program's, which may be one that publishes
    // nothing: the place stands for the process alone until the new program publishes.
    if (failed) {
        writeOwn();
        publishing.store(true, std::memory_order_relaxed);
    } else if (own >= 0) {
        publishing.store(false, std::memory_order_relaxed);
        Published none{};
        ssize_t ignored = pubFd >= 0 ? pwrite(pubFd, &none, offsetof(Published, holds), publishedAt(own)) : 0;
        (void)ignored;
        publishedIndex = -1;
    }
    if (!failed && own >= 0)
        snprintf(entry, sizeof entry, "%s=%d:%lld", kProgramPlaceName, holdFd, static_cast<long long>(own));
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
