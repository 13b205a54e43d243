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
#include "winapi_share.h"
#include "winapi_sync.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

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

// The folder gate: a byte of a file beside the register, locked shared by opens and
// exclusively by folder renames. Each kind has its own open of the file, so that this
// program's renames meet its own opens; its threads of one kind share the lock, counted.
struct Gate {
    std::mutex mutex;
    int fd = -1;
    pid_t owner = 0;
    unsigned generation = 0;
    unsigned count = 0;
};
Gate opening, renaming;
thread_local unsigned gateDepth = 0;

/// The gate's open for this process and register, or -1. Caller holds gate.mutex.
int gateFile(Gate &gate) noexcept {
    unsigned generation = ProgramRegisterGeneration();
    if (gate.owner != getpid() || gate.generation != generation || gate.fd < 0) {
        // A forked child's copy is its parent's open, whose lock closing it here leaves as is.
        if (gate.fd >= 0) ::close(gate.fd);
        gate.fd = OpenBesideRegister("gate");
        gate.owner = getpid();
        gate.generation = generation;
        gate.count = 0;
    }
    return gate.fd;
}

/// Locks (or, with F_UNLCK, unlocks) bytes [at, at + length) through fd once: whether it did;
/// *busy tells whether another open's lock stood in the way.
bool lockBytes(int fd, short type, off_t at, off_t length, bool *busy = nullptr) noexcept {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = length;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (busy) *busy = errno == EAGAIN || errno == EACCES;
        return false;
    }
}

// The gate's bytes. Opens hold the gate shared while they open; a rename holds it exclusively
// while it checks and moves. To come in, an open locks the gate and the turnstile together and
// lets the turnstile go at once; a rename takes the turnstile first, which keeps new opens out,
// then waits for the opens inside to leave: however many programs open without pause, a rename
// gets its turn.
constexpr off_t kGateByte = 0, kTurnstileByte = 1;

/// Locks bytes [at, at + length) through fd, waiting a bounded while for other programs' locks
/// to go: whether it did.
bool waitForLock(int fd, short type, off_t at, off_t length) noexcept {
    bool busy = false;
    if (lockBytes(fd, type, at, length, &busy)) return true;
    if (!busy) return false;
    // A rename holds the gate for one check, an open for one open: a holder still there after
    // this long is stopped, or stuck on a slow file system, and is not waited for.
    constexpr int64_t kGateWaitNs = 2000000000;
    const int64_t until = MonotonicNs() + kGateWaitNs;
    // Short naps: the gate is held for moments at a time.
    long nap = 5000;
    bool got = false;
    while (!got && busy && MonotonicNs() < until) {
        timespec pause{0, nap};
        nanosleep(&pause, nullptr);
        nap = nap < 100000 ? 2 * nap : 200000;
        got = lockBytes(fd, type, at, length, &busy);
    }
    return got;
}

/// Comes in through the gate open as fd: whether it did.
bool enterGate(int fd, FolderGate::Kind kind) noexcept {
    if (kind == FolderGate::Opening) {
        if (!waitForLock(fd, F_RDLCK, kGateByte, 2)) return false;
        lockBytes(fd, F_UNLCK, kTurnstileByte, 1);
        return true;
    }
    if (!waitForLock(fd, F_WRLCK, kTurnstileByte, 1)) return false;
    if (waitForLock(fd, F_WRLCK, kGateByte, 1)) return true;
    lockBytes(fd, F_UNLCK, kTurnstileByte, 1);
    return false;
}

void leaveGate(int fd) noexcept { lockBytes(fd, F_UNLCK, kGateByte, 2); }

// Where held files went (see NoteHeldFileMoving): slots of a file beside the register, each
// a whole note or zero. Notes are made inside the gate as Opening and cleared by checks, each
// under a lock of the file's first byte; a folder rename reads them inside the gate as
// Renaming, when no note is being made.
constexpr uint32_t kMovedMagic = 0x6D50764Bu;   // "KvPm"
constexpr size_t kMovedSlots = 256;

struct MovedNote {
    uint32_t magic;
    uint32_t length;   // of path; 0 for "somewhere not told" (a path too long, no slot left)
    uint64_t dev, ino;
    uint64_t check;
    char path[480];
};

uint64_t checkOf(const MovedNote &note) noexcept {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    auto mix = [&](const void *data, size_t n) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < n; i++) x = (x ^ bytes[i]) * 0x100000001B3ull;
    };
    mix(&note, offsetof(MovedNote, check));
    mix(note.path, note.length < sizeof note.path ? note.length : sizeof note.path);
    return x | 1;
}

bool whole(const MovedNote &note) noexcept {
    return note.magic == kMovedMagic && note.length < sizeof note.path && note.check == checkOf(note);
}

bool isZero(const MovedNote &note) noexcept {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&note);
    for (size_t i = 0; i < sizeof note; i++)
        if (bytes[i]) return false;
    return true;
}

/// An open of the notes' file of the register in use, or -1. An open of its own each time:
/// the notes' lock is one of an open, so that this program's threads meet each other's.
int movedFile() noexcept { return OpenBesideRegister("moved"); }

/// The notes as far as the file goes, into *out (the caller frees it): their count.
size_t readNotes(int fd, MovedNote **out) noexcept {
    *out = static_cast<MovedNote *>(calloc(kMovedSlots, sizeof(MovedNote)));
    if (!*out) return 0;
    ssize_t n = pread(fd, *out, kMovedSlots * sizeof(MovedNote), 0);
    return n > 0 ? static_cast<size_t>(n) / sizeof(MovedNote) : 0;
}

/// Clears slot i, which held `was`, unless it changed since. Caller holds the notes' lock.
void clearNote(int fd, size_t i, const MovedNote &was) noexcept {
    MovedNote now{};
    auto at = static_cast<off_t>(i * sizeof now);
    if (pread(fd, &now, sizeof now, at) != sizeof now || memcmp(&now, &was, sizeof now) != 0) return;
    MovedNote none{};
    ssize_t ignored = pwrite(fd, &none, sizeof none, at);
    (void)ignored;
}

/// Whether the file a whole note names is still at its path and held by some open or view.
/// -1 when that cannot be told (the file cannot be opened to ask).
int noteHolds(const MovedNote &note) noexcept {
    char path[sizeof note.path + 1];
    memcpy(path, note.path, note.length);
    path[note.length] = '\0';
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : -1;
    struct stat st;
    int held = 0;
    if (fstat(fd, &st) == 0 && st.st_dev == note.dev && st.st_ino == note.ino)
        held = OthersDo(fd, kShareRead | kShareWrite | kShareDelete) == 1 || MappedInAView(fd) == 1;
    ::close(fd);
    return held;
}

/// What the notes say of the folder whose resolved path is folder[0..m): 1 when a held file
/// moved below it, -1 when a note cannot say where (the summaries then answer for nothing), 0
/// when none. Notes of files no longer there or no longer held go.
int movedBelow(const char *folder, size_t m) noexcept {
    int fd = movedFile();
    if (fd < 0) return 0;
    MovedNote *notes = nullptr;
    size_t count = readNotes(fd, &notes);
    int found = 0;
    bool locked = false;
    for (size_t i = 0; i < count && found != 1; i++) {
        const MovedNote &note = notes[i];
        if (isZero(note)) continue;
        if (!whole(note) || note.length == 0) {
            found = -1;
            continue;
        }
        if (!isBelow(note.path, note.length, folder, m)) continue;
        int held = noteHolds(note);
        if (held != 0) {
            found = 1;
            break;
        }
        if (!locked) locked = waitForLock(fd, F_WRLCK, 0, 1);
        if (locked) clearNote(fd, i, note);
    }
    if (locked) lockBytes(fd, F_UNLCK, 0, 1);
    free(notes);
    ::close(fd);
    return found;
}

}  // namespace

FolderGate::FolderGate(Kind kind) noexcept : kind_(kind) {
    if (gateDepth++ > 0) return;
    int saved = errno;
    Gate &gate = kind == Opening ? opening : renaming;
    std::lock_guard<std::mutex> guard(gate.mutex);
    int fd = gateFile(gate);
    if (fd >= 0 && (gate.count > 0 || enterGate(fd, kind))) {
        gate.count++;
        entered_ = true;
    }
    errno = saved;
}

FolderGate::~FolderGate() {
    gateDepth--;
    if (!entered_) return;
    int saved = errno;
    Gate &gate = kind_ == Opening ? opening : renaming;
    std::lock_guard<std::mutex> guard(gate.mutex);
    if (gate.owner == getpid() && gate.count > 0 && --gate.count == 0) leaveGate(gate.fd);
    errno = saved;
}

void FolderGateAtFork(ForkStep step) noexcept {
    if (step == ForkStep::Prepare) {
        opening.mutex.lock();
        renaming.mutex.lock();
        return;
    }
    renaming.mutex.unlock();
    opening.mutex.unlock();
}

void NoteHeldFileMoving(int fd, const char *to) noexcept {
    if (fd < 0 || !to) return;
    int saved = errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (OthersDo(fd, kShareRead | kShareWrite | kShareDelete) != 1 && MappedInAView(fd) != 1)) {
        errno = saved;
        return;
    }
    MovedNote note{};
    note.magic = kMovedMagic;
    note.dev = st.st_dev;
    note.ino = st.st_ino;
    // Where it goes, resolved as the checks resolve the folders they weigh.
    const char *slash = strrchr(to, '/');
    std::string_view name = slash ? slash + 1 : to;
    char *folder = nullptr;
    if (!slash) folder = realpath(".", nullptr);
    else if (slash == to) folder = strdup("/");
    else folder = realpath(std::string(to, slash).c_str(), nullptr);
    if (folder) {
        size_t f = strlen(folder);
        bool root = f == 1;
        size_t length = f + (root ? 0 : 1) + name.size();
        if (length < sizeof note.path && !name.empty()) {
            memcpy(note.path, folder, f);
            if (!root) note.path[f] = '/';
            memcpy(note.path + f + (root ? 0 : 1), name.data(), name.size());
            note.length = static_cast<uint32_t>(length);
        }
        free(folder);
    }
    note.check = checkOf(note);
    int file = movedFile();
    if (file >= 0 && waitForLock(file, F_WRLCK, 0, 1)) {
        MovedNote *notes = nullptr;
        size_t count = readNotes(file, &notes);
        // The slot of an earlier note of the same file, else the first free one, else one past
        // the last; with none left, a note that says "somewhere" in the last slot.
        size_t slot = kMovedSlots;
        for (size_t i = 0; i < count && notes; i++)
            if (whole(notes[i]) && notes[i].dev == note.dev && notes[i].ino == note.ino) slot = i;
        for (size_t i = 0; i < count && notes && slot == kMovedSlots; i++)
            if (isZero(notes[i])) slot = i;
        if (slot == kMovedSlots && count < kMovedSlots) slot = count;
        if (slot == kMovedSlots) {
            slot = kMovedSlots - 1;
            note.length = 0;
            memset(note.path, 0, sizeof note.path);
            note.check = checkOf(note);
        }
        ssize_t ignored = pwrite(file, &note, sizeof note, static_cast<off_t>(slot * sizeof note));
        (void)ignored;
        free(notes);
        lockBytes(file, F_UNLCK, 0, 1);
    }
    if (file >= 0) ::close(file);
    errno = saved;
}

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
    // A held file moved below the folder after its open is in no summary; a note that cannot
    // say where its file went leaves every summary unsure.
    int moved = real ? movedBelow(real, m) : 0;
    const SummaryBits bits = real ? SummaryBitsOf(real, m) : SummaryBits{};
    if (moved == 1) result = ERROR_ACCESS_DENIED;
    AnyRegisteredProgram([&](const RegisteredProgram &program) {
        if (const PublishedHolds *holds = moved == -1 ? nullptr : program.holds) {
            publishedRead.fetch_add(1, std::memory_order_relaxed);
            // A program that has just ended may still seem to hold its place for a moment: what
            // it published counts once it is seen to run.
            if (holds->cwdDev == folder.st_dev && holds->cwdIno == folder.st_ino && stillRuns(program)) {
                result = ERROR_SHARING_VIOLATION;
                return true;
            }
            // Only a program whose summary names the folder is looked into.
            if (real && !result && MayHoldBelow(*holds, bits) &&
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
