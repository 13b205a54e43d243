// windows/winapi_pipe.cpp: named pipes over Unix-domain sockets and overlapped I/O over
// worker threads.
//
// A pipe name's file in the user's pipe folder is the name's record, shared by every program
// that serves it: the modes of the first instance and one entry per instance, of any
// program, that says whether a client has claimed it. Every decision about the name (is it
// served, may one more instance come, may a client open) is taken under a lock on that file,
// never by connecting to anybody. Each instance listens on a socket of its own beside the
// record; a client claims one free instance in the record and then connects to that
// instance's socket, so its open succeeds only where an instance will take it, and fails
// with ERROR_PIPE_BUSY otherwise. An instance's socket only ever holds its own client, so
// closing one instance never touches the client of another. The server end takes the client
// that waits at its first read, write, peek, connect or descriptor, so the server never has
// to have asked first. Message pipes use SOCK_SEQPACKET, whose reads take a whole message at
// once: what does not fit the caller's buffer is kept in the end's record for the next
// read, and a message-mode read reports ERROR_MORE_DATA.
//
// A program may end at any step, killed too: a socket bound but not yet in a record, a
// record whose programs have all ended. A look at a name (a server made, a client's open, a
// wait) removes what ended programs left of that name, and the servers made and the clients'
// opens look through the whole folder, a few files each (see sweepFolder). No look waits
// more than a moment for a program that is stopped or frozen while it holds a record: the
// call is busy instead. The socket's file name says which program made it, and in which
// process group, so that what the suite's own programs left can be told from what programs
// beside it left (tools/leftovers.sh).

#include "winapi_pipe.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "helper_thread.h"
#include "winapi_fork.h"
#include "winapi_handles.h"
#include "winapi_process.h"
#include "winapi_system.h"
#include "winapi_sweep_cursor.h"
#include "winapi_sync.h"
#include "winapi_iocp.h"
#include "winapi_objects.h"
#include "internal/utf8_unit.h"

namespace kv::win {
namespace {

constexpr uintptr_t kStatusPending = 0x103;

/// A server end's instance: its own socket, where the one client that claims it connects.
struct Instance {
    char *path;       // the name's record
    char *socket;     // where the instance listens
    int fd;
    // The program that made the instance: only it speaks for it in the record and removes
    // its socket (a forked child has a copy of the end, not the instance).
    pid_t owner;
    uint32_t serial;
};

struct PipeEnd {
    Instance *instance;   // server ends only
    int fd;               // the connection, -1 until a client came
    int message;          // SOCK_SEQPACKET underneath
    int readMessages;     // PIPE_READMODE_MESSAGE
    char *left;           // rest of a message a short read did not take
    size_t leftSize, leftAt;
    // Guards the three fields above: a peek may look at them while a worker reads.
    pthread_mutex_t leftLock = PTHREAD_MUTEX_INITIALIZER;
    // What the end was opened for: the server's direction, or the client's access rights.
    bool canRead = true, canWrite = true;
    // A C-runtime descriptor holds a copy of the connection: closing the handle must leave
    // the connection to it, so the handle's close no longer shuts the socket down.
    bool lent = false;
    // A server end's eventfd, written when the end takes its client: a connect waiting on the
    // instance's socket wakes for a client that the end's own read or write took first.
    int adopted = -1;
    // PIPE_NOWAIT: reads and writes take what is there and never wait. The connection's
    // O_NONBLOCK follows it, so that a descriptor holding a copy of it does not wait either.
    bool noWait = false;
};

pthread_mutex_t pipeLock = PTHREAD_MUTEX_INITIALIZER;   // the list of open ends
PipeEnd **ends = nullptr;
size_t endCount = 0, endCapacity = 0;

template <typename T>
bool push(T *&array, size_t &count, size_t &capacity, const T &item) noexcept {
    if (count == capacity) {
        size_t want = capacity ? capacity * 2 : 8;
        auto *grown = static_cast<T *>(realloc(array, want * sizeof(T)));
        if (!grown) return false;
        array = grown;
        capacity = want;
    }
    array[count++] = item;
    return true;
}

template <typename T>
void drop(T **array, size_t &count, T *item) noexcept {
    for (size_t i = 0; i < count; i++)
        if (array[i] == item) {
            array[i] = array[--count];
            return;
        }
}

void cancelOperationsOf(HANDLE h) noexcept;

bool isSep(Kv_wchar c) noexcept { return c == u'\\' || c == u'/'; }

/// The user's pipe folder, made when it is missing; false with the error set when it cannot
/// be made or is not the user's alone.
bool pipeFolder(char (&folder)[64]) noexcept {
    snprintf(folder, sizeof folder, "/tmp/kv-pipes-%u", static_cast<unsigned>(getuid()));
    if (mkdir(folder, 0700) < 0 && errno != EEXIST) {
        SetLastError(WinErrorFromHost(errno));
        return false;
    }
    struct stat st;
    if (lstat(folder, &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077)) {
        SetLastError(ERROR_ACCESS_DENIED);   // the folder must be ours alone
        return false;
    }
    return true;
}

/// The path of a pipe name's record, in the user's private folder; null with the error set.
char *socketPath(const Kv_wchar *name) noexcept {
    if (!IsPipeName(name)) {
        SetLastError(123u);
        return nullptr;
    }
    const Kv_wchar *rest = name + 9;
    char folder[64];
    if (!pipeFolder(folder)) return nullptr;
    char out[sizeof(sockaddr_un{}.sun_path)];
    size_t o = static_cast<size_t>(snprintf(out, sizeof out, "%s/", folder));
    for (; *rest; rest++) {
        uint32_t c = *rest;
        // Separators and other bytes a file name cannot hold are written as escapes.
        char unit[8];
        int n;
        if (c == '/' || c == '%' || c < 0x20) n = snprintf(unit, sizeof unit, "%%%02X", c & 0xFF);
        else if (c >= 0xD800 && c <= 0xDFFF) n = snprintf(unit, sizeof unit, "%%%04X", c);
        else n = kv::writeUtf8(c, unit);
        if (o + static_cast<size_t>(n) + 1 > sizeof out) {
            SetLastError(206u);
            return nullptr;
        }
        memcpy(out + o, unit, static_cast<size_t>(n));
        o += static_cast<size_t>(n);
    }
    out[o] = 0;
    return strdup(out);
}

sockaddr_un addressOf(const char *path) noexcept {
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path, strnlen(path, sizeof a.sun_path - 1));
    return a;
}

// ---- the name's record ----

constexpr uint32_t kRecordMagic = 0x6b76500bu;   // one entry per instance
// The largest limit a server can name; it also means no limit at all.
constexpr DWORD kUnlimitedInstances = 255;
// How many instances a name can have when its first server set no limit: far more than any
// program makes, only so that a damaged record cannot make a reader take all memory.
constexpr uint32_t kMaxEntries = 1u << 20;
constexpr DWORD kDefaultWaitMs = 50;              // what a server that names no default wait gets

struct RecordHead {
    uint32_t magic, direction, message, maxInstances, defaultTimeout, count;
};

/// One instance: it listens on its socket "%sock-PID-START-SERIAL-GROUP" beside the record.
/// The program's id and start come first, where tools/leftovers.sh reads them.
struct RecordEntry {
    int32_t pid;
    uint32_t serial;    // the instance's, one of its program's
    uint64_t started;   // the program's start, so that a later program of its number is not it
    uint32_t free;      // 1 until a client claims the instance
    int32_t group;      // the program's process group
};
static_assert(sizeof(RecordHead) == 24 && sizeof(RecordEntry) == 24, "the layout tools/leftovers.sh reads");

/// A record as read: the head, then head.count entries in a block that has room for `room`.
struct Record {
    RecordHead head;
    RecordEntry *entries;
    uint32_t room;
};

Record *newRecord() noexcept { return static_cast<Record *>(calloc(1, sizeof(Record))); }

void freeRecord(Record *r) noexcept {
    if (r) free(r->entries);
    free(r);
}

/// Room for `count` entries; false when there is no memory for them.
bool roomFor(Record &r, uint32_t count) noexcept {
    if (count <= r.room) return true;
    uint32_t want = r.room ? r.room : 8;
    while (want < count) want *= 2;
    auto *grown = static_cast<RecordEntry *>(realloc(r.entries, want * sizeof(RecordEntry)));
    if (!grown) return false;
    r.entries = grown;
    r.room = want;
    return true;
}

/// One more entry; false when the name has all it may have, or there is no memory.
bool addEntry(Record &r, const RecordEntry &e) noexcept {
    if (r.head.count >= kMaxEntries || !roomFor(r, r.head.count + 1)) return false;
    r.entries[r.head.count++] = e;
    return true;
}

/// When the process started (clock ticks since boot), 0 when it is gone or a zombie, and
/// UINT64_MAX when that cannot be told (the caller then takes it for alive).
uint64_t startOf(pid_t pid) noexcept {
    char path[48], text[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ESRCH ? 0 : UINT64_MAX;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return n == 0 ? 0 : UINT64_MAX;
    text[n] = 0;
    // The command name may hold anything, spaces and parentheses too: the fields start after
    // its last ')'. The state is the first of them and the start time the twentieth.
    char *at = strrchr(text, ')');
    if (!at || at[1] != ' ') return UINT64_MAX;
    at += 2;
    if (*at == 'Z' || *at == 'X') return 0;
    for (int field = 1; field < 20; field++) {
        at = strchr(at, ' ');
        if (!at) return UINT64_MAX;
        at++;
    }
    return strtoull(at, nullptr, 10);
}

uint64_t ownStart() noexcept {
    static pid_t cachedFor = 0;
    static uint64_t cached = 0;
    pid_t self = getpid();
    if (__atomic_load_n(&cachedFor, __ATOMIC_ACQUIRE) != self) {
        __atomic_store_n(&cached, startOf(self), __ATOMIC_RELAXED);
        __atomic_store_n(&cachedFor, self, __ATOMIC_RELEASE);
    }
    return __atomic_load_n(&cached, __ATOMIC_RELAXED);
}

/// Whether the program that started at `started` with that id still runs.
bool programAlive(pid_t pid, uint64_t started) noexcept {
    if (pid == getpid()) return started == ownStart();
    uint64_t start = startOf(pid);
    return start == UINT64_MAX || (start != 0 && (started == UINT64_MAX || start == started));
}

bool entryAlive(const RecordEntry &e) noexcept { return programAlive(e.pid, e.started); }

/// The socket of an instance, beside the record. A pipe name writes every '%' as an escape
/// of two hex digits, so "%sock" is never the record of a name. The start time keeps a later
/// program of the same number from taking (and a look at an old record from removing) a
/// socket of the same name.
void socketNameOf(const char *path, const RecordEntry &e, char (&out)[sizeof(sockaddr_un{}.sun_path)]) noexcept {
    const char *slash = strrchr(path, '/');
    int folder = static_cast<int>(slash - path);
    snprintf(out, sizeof out, "%.*s/%%sock-%d-%llx-%u-%d", folder, path, static_cast<int>(e.pid),
             static_cast<unsigned long long>(e.started), e.serial, static_cast<int>(e.group));
}

/// The bound of a wait for a record's lock, and the longer one while its holder is seen running:
/// under load the lock passes among many takers, and a waiter that only lost its turns to them
/// for a while is not refused.
constexpr int64_t kRecordWaitNs = 1000000000, kRecordRunningWaitNs = 10000000000;

/// How long a lock on a record is waited for.
enum class RecordWait {
    // While its holder runs: a program holds a record only for a few steps, unless it is
    // stopped (by a stop signal or a debugger) or frozen (by a cgroup freezer), for as long as
    // someone pleases. A holder seen stopped or frozen ends the wait at once; one that cannot
    // be seen (that does not say it holds the record, or another user's) is waited for about a
    // second, and one seen running ten seconds at most. Either way the caller gets EWOULDBLOCK, as no pipe call waits for a
    // program that does not go on.
    UnlessStopped,
    Briefly,   // about a second, whatever the holder: at the end of a program, where the
               // holder may be one of its own threads that will never let go
    Never,     // one try: EWOULDBLOCK when another holds it
};

/// The state letter of the process as the host shows it ('T' stopped by a signal, 't' by a
/// debugger), or 0 when that cannot be told.
char processState(pid_t pid) noexcept {
    char path[48], text[512];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    char *at = strrchr(text, ')');   // the command name may hold anything
    return at && at[1] == ' ' ? at[2] : 0;
}

/// What the programs that hold a lock on a file are seen doing.
enum class HolderSeen { None, Unknown, Running, Stopped };

// A program that holds a record says so with a lock of its own process on the record's first
// byte, which a waiter elsewhere asks the host about (the holder's process id comes with the
// answer; the record's own lock names nobody). A waiter in the holder's program gets no
// answer about its own process, so the program also keeps the records its threads hold.
struct HeldHere {
    pid_t pid;
    dev_t dev;
    ino_t ino;
    int count;
};
constexpr int kHeldHereSlots = 64;
HeldHere heldHere[kHeldHereSlots];
pthread_mutex_t heldHereLock = PTHREAD_MUTEX_INITIALIZER;

/// Counts one more (`by` 1) or one less (-1) hold of the record open at fd in this program.
void noteHeldHere(int fd, int by) noexcept {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    pid_t self = getpid();
    pthread_mutex_lock(&heldHereLock);
    HeldHere *free = nullptr;
    for (HeldHere &h : heldHere) {
        if (h.count > 0 && h.pid == self && h.dev == st.st_dev && h.ino == st.st_ino) {
            h.count += by;
            free = nullptr;
            by = 0;
            break;
        }
        if (!free && (h.count <= 0 || h.pid != self)) free = &h;
    }
    if (by > 0 && free) *free = HeldHere{self, st.st_dev, st.st_ino, by};
    pthread_mutex_unlock(&heldHereLock);
}

bool heldByThisProgram(const struct stat &st) noexcept {
    pid_t self = getpid();
    pthread_mutex_lock(&heldHereLock);
    bool held = false;
    for (const HeldHere &h : heldHere)
        if (h.count > 0 && h.pid == self && h.dev == st.st_dev && h.ino == st.st_ino) held = true;
    pthread_mutex_unlock(&heldHereLock);
    return held;
}

/// The holder's word on the record open at fd: taken (`take`) or given back.
void sayHolder(int fd, bool take) noexcept {
    struct flock fl{};
    fl.l_type = take ? F_WRLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fcntl(fd, F_SETLK, &fl);
    noteHeldHere(fd, take ? 1 : -1);
}

/// What the program that holds the record open at fd is doing: Stopped when it is stopped or
/// frozen, Running when it is neither, Unknown when it cannot be looked at, and None when no
/// program says it holds the record (it let go, has not said so yet, or is no program of
/// ours). The host's table of every lock is never read: on a host with many locks one read
/// takes seconds and holds up every lock call of every program meanwhile.
HolderSeen lockHolderSeen(int fd) noexcept {
    struct stat st;
    if (fstat(fd, &st) != 0) return HolderSeen::Unknown;
    if (heldByThisProgram(st)) return HolderSeen::Running;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK || fl.l_pid <= 0) return HolderSeen::None;
    char state = processState(fl.l_pid);
    if (state == 'T' || state == 't' || ThreadFrozen(fl.l_pid)) return HolderSeen::Stopped;
    return state != 0 ? HolderSeen::Running : HolderSeen::Unknown;
}

/// Opens the record and locks it for this caller alone: the descriptor, or -1 with errno
/// (ENOENT when there is none and `create` is false, EWOULDBLOCK when a program that holds
/// it is stopped, or holds it past the wait asked for).
int lockRecord(const char *path, bool create, RecordWait wait = RecordWait::UnlessStopped) noexcept {
    const int64_t start = MonotonicNs();
    bool holderRuns = false;
    for (int attempt = 0; attempt < 1000; attempt++) {
        int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
        if (fd < 0) {
            // A socket or other file of an older layout stands in the way: a server replaces it.
            if (create && (errno == ENXIO || errno == ELOOP) && unlink(path) == 0) continue;
            return -1;
        }
        int rc;
        for (int tries = 0;; tries++) {
            rc = flock(fd, LOCK_EX | LOCK_NB);
            if (rc == 0 || (errno != EWOULDBLOCK && errno != EINTR)) break;
            if (errno == EINTR) continue;
            // The holder is looked at now and then, not at every try.
            if (wait == RecordWait::UnlessStopped && tries % 8 == 0) {
                HolderSeen seen = lockHolderSeen(fd);
                if (seen == HolderSeen::Stopped) {
                    errno = EWOULDBLOCK;
                    break;
                }
                // Once seen going on, the holder is one that runs: the lock only passes among
                // others meanwhile.
                holderRuns = holderRuns || seen == HolderSeen::Running;
            }
            int64_t bound = start + (holderRuns ? kRecordRunningWaitNs : kRecordWaitNs);
            if (wait == RecordWait::Never || MonotonicNs() >= bound) {
                errno = EWOULDBLOCK;
                break;
            }
            usleep(1000);
        }
        if (rc < 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        // The last instance's program removes the record under its lock: a caller that
        // opened it meanwhile finds it unlinked, and looks again.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && held.st_nlink > 0 && S_ISREG(held.st_mode) && lstat(path, &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            sayHolder(fd, true);
            return fd;
        }
        flock(fd, LOCK_UN);
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

/// Lets go of the record. The lock goes explicitly: a forked child may hold a copy of the
/// descriptor, which would keep it otherwise.
void unlockRecord(int fd) noexcept {
    sayHolder(fd, false);
    flock(fd, LOCK_UN);
    close(fd);
}

/// What the file says; a file of another layout (or none) reads as a record of no instance.
void readRecord(int fd, Record &r) noexcept {
    memset(&r.head, 0, sizeof r.head);
    ssize_t n = pread(fd, &r.head, sizeof r.head, 0);
    if (n < static_cast<ssize_t>(sizeof r.head) || r.head.magic != kRecordMagic || r.head.count > kMaxEntries ||
        !roomFor(r, r.head.count)) {
        memset(&r.head, 0, sizeof r.head);
        return;
    }
    size_t want = r.head.count * sizeof(RecordEntry);
    if (want && pread(fd, r.entries, want, sizeof r.head) != static_cast<ssize_t>(want))
        memset(&r.head, 0, sizeof r.head);
}

/// Reads the record without its lock, which a program stopped meanwhile (by a signal or a
/// debugger) may keep for as long as it stays stopped: what it says now is all such a look
/// can know. Without `all`, only the entries of programs that still run. False when there is
/// no record.
bool peekRecord(const char *path, Record &r, bool all = false) noexcept {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    readRecord(fd, r);
    close(fd);
    for (uint32_t i = 0; i < r.head.count && !all;) {
        if (entryAlive(r.entries[i])) i++;
        else r.entries[i] = r.entries[--r.head.count];
    }
    return true;
}

void writeRecord(int fd, const Record &r) noexcept {
    iovec parts[2] = {{const_cast<RecordHead *>(&r.head), sizeof r.head},
                      {r.entries, r.head.count * sizeof(RecordEntry)}};
    ssize_t ignored = pwritev(fd, parts, 2, 0);
    (void)ignored;
    int ignored2 = ftruncate(fd, static_cast<off_t>(sizeof r.head + r.head.count * sizeof(RecordEntry)));
    (void)ignored2;
}

void removeEntry(Record &r, uint32_t i) noexcept { r.entries[i] = r.entries[--r.head.count]; }

/// Forgets the programs that ended, and removes their sockets: only a program that is gone
/// loses its place. Whether anything changed.
bool prune(Record &r, const char *path) noexcept {
    bool changed = false;
    for (uint32_t i = 0; i < r.head.count;) {
        if (entryAlive(r.entries[i])) {
            i++;
            continue;
        }
        char socket[sizeof(sockaddr_un{}.sun_path)];
        socketNameOf(path, r.entries[i], socket);
        unlink(socket);
        removeEntry(r, i);
        changed = true;
    }
    return changed;
}

/// Locks a name's record, reads it and forgets the programs that ended: the descriptor, with
/// `changed` telling whether the record now differs from the file; or -1 with `err` set
/// (ERROR_FILE_NOT_FOUND when the name has no record).
int lockPruned(const char *path, Record &r, bool &changed, DWORD &err) noexcept {
    int rec = lockRecord(path, false);
    if (rec < 0) {
        // A stopped program holds the record: no instance can be claimed for now, as if all were busy.
        err = errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == EWOULDBLOCK ? ERROR_PIPE_BUSY : WinErrorFromHost(errno);
        return -1;
    }
    readRecord(rec, r);
    changed = prune(r, path);
    return rec;
}

RecordEntry *entryOf(Record &r, const Instance *in) noexcept {
    for (uint32_t i = 0; i < r.head.count; i++)
        if (r.entries[i].pid == in->owner && r.entries[i].serial == in->serial && r.entries[i].started == ownStart())
            return &r.entries[i];
    return nullptr;
}

/// Saves the record, or removes it with its last instance.
void putRecord(int fd, Record &r, const char *path) noexcept {
    if (r.head.count == 0) unlink(path);
    else writeRecord(fd, r);
}

// What ended programs left in the user's pipe folder is looked for by every program that
// serves or opens a pipe, a few files at a time: the records whose every program has ended,
// whose names nobody may look at again, the sockets those records name, and the socket of a
// program killed between making it and naming it in a record, which no record leads to.
// Looking at a file costs a few system calls, and the user may serve many thousands of
// names, so a call looks at kSweepSlice files at most (a record counts once more for each
// instance it names), from where the last call of any of the user's programs left off (see
// winapi_sweep_cursor.h), so that programs that make one call each reach files behind many
// live ones too; a program starts a pass at most once a second, and a pass goes once round
// the folder from where it starts. A wait never sweeps: its time is the caller's. What a look
// needs of its own name, its record pruned, it does itself.
//
// A record that another program holds locked is left for a later pass, and so are the
// sockets it names; so is a file of another layout: a sweep never waits, and never takes
// what it cannot read. A socket whose program ended therefore goes only at the end of the
// pass, once every record has been read, and only when none of them names it.
constexpr int kSweepSlice = 64;
constexpr int kSweepEntries = 1024;   // entries of the folder read by one call
constexpr int64_t kSweepEveryNs = 1000000000;
std::atomic<pid_t> sweeper{0};        // the process whose thread sweeps now, 0 when none
std::atomic<uint64_t> pipeFilesSwept{0};

struct SocketPath {
    char path[sizeof(sockaddr_un{}.sun_path)];
};

/// The pass under way, the sweeping thread's alone.
struct SweepPass {
    pid_t pid = 0;          // the process it is of: a forked child starts one of its own
    DIR *dir = nullptr;     // null between passes
    char folder[64];
    int64_t last = 0;       // when the last pass began
    uint64_t *named = nullptr;   // hashes of the sockets the records read so far name
    size_t namedCount = 0, namedRoom = 0;
    SocketPath *ended = nullptr;   // sockets of ended programs
    size_t endedCount = 0, endedRoom = 0;
    bool incomplete = false;   // a list could not grow: no socket is taken for unnamed
    bool fromFront = true;     // begun at the front of the folder, else where another stopped
    bool wrapped = false;      // begun elsewhere, and gone on at the front after the end
    char first[256];           // the first file it read: once round when it comes again
} pass;

uint64_t socketHash(const char *path) noexcept {
    uint64_t hash = 1469598103934665603ull;
    for (const char *p = path; *p; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    return hash;
}

/// Notes the sockets the record names, which stay with it.
void noteNamed(const char *path, const Record &r) noexcept {
    for (uint32_t i = 0; i < r.head.count; i++) {
        char socket[sizeof(sockaddr_un{}.sun_path)];
        socketNameOf(path, r.entries[i], socket);
        if (!push(pass.named, pass.namedCount, pass.namedRoom, socketHash(socket))) {
            pass.incomplete = true;
            return;
        }
    }
}

/// Prunes the record unless another program holds it, and notes what it names then.
void sweepRecord(const char *path, Record &r) noexcept {
    r.head.count = 0;
    int rec = lockRecord(path, false, RecordWait::Never);
    if (rec < 0) {
        if (errno == EWOULDBLOCK && peekRecord(path, r, true)) noteNamed(path, r);
        return;
    }
    uint32_t magic = 0;
    ssize_t n = pread(rec, &magic, sizeof magic, 0);
    if (n == 0 || (n == static_cast<ssize_t>(sizeof magic) && magic == kRecordMagic)) {
        // An empty file is a record whose maker ended before writing it (a maker that
        // still runs finds it gone once it holds the lock, and makes another).
        readRecord(rec, r);
        bool changed = prune(r, path);
        if (changed || r.head.count == 0) putRecord(rec, r, path);
        noteNamed(path, r);
    }
    unlockRecord(rec);
}

/// Ends the pass: the sockets of ended programs that no record names go.
void endPass() noexcept {
    std::sort(pass.named, pass.named + pass.namedCount);
    for (size_t i = 0; i < pass.endedCount && !pass.incomplete; i++)
        if (!std::binary_search(pass.named, pass.named + pass.namedCount, socketHash(pass.ended[i].path)))
            unlink(pass.ended[i].path);
    // Let go of the pass before closing it: a program forked meanwhile by another thread must
    // find no pass rather than one already freed, which it would close again.
    closedir(std::exchange(pass.dir, nullptr));
    pass.namedCount = pass.endedCount = 0;
    pass.incomplete = false;
}

void sweepFolder() noexcept {
    pid_t self = getpid();
    if (!TakeSoleTurn(sweeper, self)) return;
    if (pass.pid != self) {
        // A forked copy of the parent's pass, whose place in the folder the two would share.
        if (pass.dir) closedir(pass.dir);
        pass.dir = nullptr;
        pass.namedCount = pass.endedCount = 0;
        pass.incomplete = false;
        pass.pid = self;
    }
    if (!pass.dir && PeriodicRunDue(pass.last, kSweepEveryNs) && pipeFolder(pass.folder)) {
        pass.dir = OpenAtSweepCursor(SweptFolder::Pipes, pass.folder, &pass.fromFront);
        pass.wrapped = false;
        pass.first[0] = '\0';
    }
    Record *r = pass.dir ? newRecord() : nullptr;
    bool ended = false;
    for (int entries = 0, looked = 0; r && pass.dir && entries < kSweepEntries && looked < kSweepSlice; entries++) {
        dirent *entry = readdir(pass.dir);
        if (!entry && !pass.fromFront && !pass.wrapped) {
            rewinddir(pass.dir);
            pass.wrapped = true;
            continue;
        }
        if (!entry || (pass.wrapped && strcmp(entry->d_name, pass.first) == 0)) {
            endPass();
            ended = true;
            break;
        }
        const char *name = entry->d_name;
        if (!pass.first[0]) snprintf(pass.first, sizeof pass.first, "%s", name);
        char path[sizeof(sockaddr_un{}.sun_path)];
        if (name[0] == '.' || snprintf(path, sizeof path, "%s/%s", pass.folder, name) >= static_cast<int>(sizeof path))
            continue;
        looked++;
        pipeFilesSwept.fetch_add(1, std::memory_order_relaxed);
        if (strncmp(name, "%sock-", 6) == 0) {
            int pid = 0;
            unsigned long long started = 0;
            if (sscanf(name + 6, "%d-%llx-", &pid, &started) != 2 || pid <= 0 || programAlive(pid, started)) continue;
            SocketPath ended;
            memcpy(ended.path, path, sizeof path);
            push(pass.ended, pass.endedCount, pass.endedRoom, ended);   // else left for a later pass
        } else if (name[0] != '%') {
            sweepRecord(path, *r);
            looked += static_cast<int>(r->head.count);
        }
    }
    freeRecord(r);
    // Where the next call, of this program or another, goes on; the front after a whole pass.
    if (pass.dir || ended) SaveSweepCursor(SweptFolder::Pipes, pass.dir);
    sweeper.store(0, std::memory_order_release);
}

/// An instance goes: out of the record and its socket with it, so that a client that
/// claimed it and was not taken yet finds the pipe broken; no other instance's client is
/// touched. A forked child's copy of the end only closes its copy of the socket.
void leaveInstance(Instance *in) noexcept {
    if (__atomic_load_n(&in->owner, __ATOMIC_ACQUIRE) == getpid()) {
        int rec = lockRecord(in->path, false);
        auto *r = rec >= 0 ? newRecord() : nullptr;
        if (r) {
            readRecord(rec, *r);
            if (RecordEntry *e = entryOf(*r, in)) removeEntry(*r, static_cast<uint32_t>(e - r->entries));
            prune(*r, in->path);
            putRecord(rec, *r, in->path);
        }
        unlink(in->socket);
        close(in->fd);
        if (rec >= 0) unlockRecord(rec);
        freeRecord(r);
    } else {
        close(in->fd);
    }
    free(in->path);
    free(in->socket);
    delete in;
}

void destroyEnd(void *record) noexcept {
    auto *end = static_cast<PipeEnd *>(record);
    if (end->instance) leaveInstance(end->instance);
    if (end->fd >= 0) close(end->fd);
    if (end->adopted >= 0) close(end->adopted);
    free(end->left);
    delete end;
}

/// A process that ends with server ends still open takes their names with it, as its
/// handles go: nothing else would remove its sockets and its places in the records before
/// another program looks.
void removeSocketFilesAtExit() noexcept { RemovePipeNamesAtExit(); }

/// The server end takes the client that claimed its instance and connected, without waiting
/// itself: a client's open connects an instance at once, whether or not its server has asked
/// yet. 0 once the end has its client, ERROR_PIPE_LISTENING when none waits, or the error of
/// the accept. A client end has its connection from the start.
DWORD adoptWaitingClient(PipeEnd *end) noexcept {
    if (__atomic_load_n(&end->fd, __ATOMIC_ACQUIRE) >= 0) return 0;
    if (!end->instance) return ERROR_PIPE_LISTENING;
    DWORD err = 0;
    // Under the lock: two threads on one end must not both take a client for it.
    pthread_mutex_lock(&pipeLock);
    if (end->fd < 0) {
        int fd = accept4(end->instance->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            if (!end->noWait) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            __atomic_store_n(&end->fd, fd, __ATOMIC_RELEASE);
            uint64_t one = 1;
            ssize_t ignored = write(end->adopted, &one, sizeof one);
            (void)ignored;
        } else {
            err = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED
                      ? ERROR_PIPE_LISTENING
                      : WinErrorFromHost(errno);
        }
    }
    pthread_mutex_unlock(&pipeLock);
    return err;
}

/// Whether the end may move data that way, and has its client: 0, ERROR_ACCESS_DENIED (an
/// end never opened for it), or what adoptWaitingClient gives. Access comes first, as a
/// handle's rights are checked before the pipe's state.
DWORD readyToMove(PipeEnd *end, bool write) noexcept {
    if (!(write ? end->canWrite : end->canRead)) return ERROR_ACCESS_DENIED;
    return adoptWaitingClient(end);
}

/// A new instance's socket, listening before the record names it, so that a client never
/// finds an instance it cannot reach; `self` gets the instance's entry, free.
DWORD newInstance(const char *path, int message, RecordEntry &self, Instance **out) noexcept {
    static uint32_t made = 0;
    self = RecordEntry{static_cast<int32_t>(getpid()), __atomic_fetch_add(&made, 1, __ATOMIC_RELAXED), ownStart(),
                       1, static_cast<int32_t>(getpgrp())};
    char socket[sizeof(sockaddr_un{}.sun_path)];
    socketNameOf(path, self, socket);
    auto *in = new (std::nothrow) Instance{nullptr, nullptr, -1, self.pid, self.serial};
    if (!in || !(in->path = strdup(path)) || !(in->socket = strdup(socket))) {
        if (in) free(in->path);
        delete in;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Never waits in accept: a server end takes its client only when one is there.
    int fd = ::socket(AF_UNIX, (message ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    DWORD err = fd < 0 ? WinErrorFromHost(errno) : 0;
    if (!err) {
        unlink(socket);   // left by a program of this number that ended
        sockaddr_un a = addressOf(socket);
        // The claimed connection waits in the queue until its instance takes it.
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || ::listen(fd, 4) < 0) {
            err = WinErrorFromHost(errno);
            unlink(socket);
        }
    }
    if (err) {
        if (fd >= 0) close(fd);
        free(in->path);
        free(in->socket);
        delete in;
        return err;
    }
    in->fd = fd;
    static pthread_once_t exitHooked = PTHREAD_ONCE_INIT;
    pthread_once(&exitHooked, [] { atexit(removeSocketFilesAtExit); });
    *out = in;
    return 0;
}

HANDLE newEnd(Instance *in, int fd, int message, bool canRead, bool canWrite) noexcept {
    auto *end = new (std::nothrow) PipeEnd{in, fd, message, 0, nullptr, 0, 0};
    if (!end) return nullptr;
    end->canRead = canRead;
    end->canWrite = canWrite;
    if (in && (end->adopted = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
        delete end;
        return nullptr;
    }
    HANDLE h = InsertObject(ObjectType::PipeEnd, end, destroyEnd);
    if (!h) {
        if (end->adopted >= 0) close(end->adopted);
        delete end;
        return nullptr;
    }
    pthread_mutex_lock(&pipeLock);
    bool ok = push(ends, endCount, endCapacity, end);
    pthread_mutex_unlock(&pipeLock);
    if (!ok) {
        // Taken back as it came: the instance and descriptor stay the caller's.
        TakeObject(h, ObjectType::PipeEnd);
        end->instance = nullptr;
        end->fd = -1;
        ReleaseObject(h);
        return nullptr;
    }
    return h;
}

}  // namespace

int IsPipeName(const Kv_wchar *name) noexcept {
    static const char16_t prefix[] = u"\\\\.\\pipe\\";
    if (!name) return 0;
    for (int i = 0; i < 9; i++) {
        Kv_wchar c = name[i], want = static_cast<Kv_wchar>(prefix[i]);
        if (isSep(want) ? !isSep(c) : (c | 0x20) != (want | 0x20)) return 0;
    }
    return name[9] != 0;
}

HANDLE CreateNamedPipeW(const Kv_wchar *name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outSize,
                        DWORD inSize, DWORD timeout, void *security) noexcept {
    (void)outSize, (void)inSize, (void)security;
    // An instance moves data one way or both: an open mode that names neither is refused.
    DWORD direction = openMode & PIPE_ACCESS_DUPLEX;
    if (direction == 0 || maxInstances == 0 || maxInstances > kUnlimitedInstances) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    char *path = socketPath(name);
    if (!path) return INVALID_HANDLE_VALUE;
    sweepFolder();
    int message = (pipeMode & PIPE_TYPE_MESSAGE) != 0;
    int rec = lockRecord(path, true);
    if (rec < 0) {
        // A stopped program holds the record: no instance can be added for now, as if all were there.
        SetLastError(errno == EWOULDBLOCK ? ERROR_PIPE_BUSY : WinErrorFromHost(errno));
        free(path);
        return INVALID_HANDLE_VALUE;
    }
    auto *r = newRecord();
    DWORD err = r ? 0 : ERROR_NOT_ENOUGH_MEMORY;
    Instance *in = nullptr;
    if (r) {
        readRecord(rec, *r);
        prune(*r, path);
        if (r->head.count > 0) {
            // Instances of one name are alike, as their clients cannot tell them apart; the
            // first instance's limit holds for every program that adds one.
            if ((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) || r->head.direction != direction ||
                r->head.message != static_cast<uint32_t>(message))
                err = ERROR_ACCESS_DENIED;
            else if (r->head.maxInstances != kUnlimitedInstances && r->head.count >= r->head.maxInstances)
                err = ERROR_PIPE_BUSY;   // 255 sets no limit at all
        } else {
            r->head = RecordHead{kRecordMagic, direction, static_cast<uint32_t>(message), maxInstances, timeout, 0};
        }
    }
    // The entry's room first: once the socket listens, nothing may keep it out of the record.
    if (!err && r->head.count >= kMaxEntries) err = ERROR_PIPE_BUSY;
    if (!err && !roomFor(*r, r->head.count + 1)) err = ERROR_NOT_ENOUGH_MEMORY;
    RecordEntry self{};
    if (!err) err = newInstance(path, message, self, &in);
    if (!err) addEntry(*r, self);
    // A record made for nothing, or left by programs that ended, goes.
    if (r) putRecord(rec, *r, path);
    unlockRecord(rec);
    freeRecord(r);
    free(path);
    if (err) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = newEnd(in, -1, message, direction & PIPE_ACCESS_INBOUND, direction & PIPE_ACCESS_OUTBOUND);
    if (!h) {
        leaveInstance(in);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (ObjectRef<PipeEnd> end(h, ObjectType::PipeEnd); end) end->readMessages = (pipeMode & PIPE_READMODE_MESSAGE) != 0;
    return h;
}

HANDLE OpenNamedPipeClient(const Kv_wchar *name, DWORD access) noexcept {
    constexpr DWORD kGenericAll = 0x10000000u, kReadData = 0x1u, kWriteData = 0x2u;
    bool canRead = (access & (GENERIC_READ | kGenericAll | kReadData)) != 0;
    bool canWrite = (access & (GENERIC_WRITE | kGenericAll | kWriteData)) != 0;
    char *path = socketPath(name);
    if (!path) return INVALID_HANDLE_VALUE;
    sweepFolder();
    auto *r = newRecord();
    DWORD err = r ? 0 : ERROR_NOT_ENOUGH_MEMORY;
    int fd = -1, message = 0;
    // Each round either connects, fails, or forgets one instance whose socket is gone.
    for (bool again = r != nullptr; again;) {
        again = false;
        bool changed = false;
        int rec = lockPruned(path, *r, changed, err);
        if (rec < 0) break;
        RecordEntry *chosen = nullptr;
        if (r->head.count == 0) {
            err = ERROR_FILE_NOT_FOUND;   // what programs that ended left of the name goes too
        } else if (!canRead && !canWrite) {
            err = ERROR_INVALID_PARAMETER;   // a name that is served, asked for neither way
        } else if ((canRead && !(r->head.direction & PIPE_ACCESS_OUTBOUND)) ||
                   (canWrite && !(r->head.direction & PIPE_ACCESS_INBOUND))) {
            err = ERROR_ACCESS_DENIED;   // a client may not ask for a way the server does not go
        } else {
            for (uint32_t i = 0; i < r->head.count && !chosen; i++)
                if (r->entries[i].free) chosen = &r->entries[i];
            if (!chosen) err = ERROR_PIPE_BUSY;
        }
        if (chosen) {
            // The claim and the connection go together under the lock: the claimed instance
            // finds this connection waiting, and an instance that goes unclaimed finds none.
            message = static_cast<int>(r->head.message);
            char socket[sizeof(sockaddr_un{}.sun_path)];
            socketNameOf(path, *chosen, socket);
            sockaddr_un a = addressOf(socket);
            fd = ::socket(AF_UNIX, (message ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                err = WinErrorFromHost(errno);
            } else if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                chosen->free = 0;
                changed = true;
            } else {
                int e = errno;
                close(fd);
                fd = -1;
                if (e == ECONNREFUSED || e == ENOENT) {
                    // Its program no longer listens there, whatever the record says.
                    unlink(socket);
                    removeEntry(*r, static_cast<uint32_t>(chosen - r->entries));
                    changed = again = true;
                } else {
                    err = e == EAGAIN ? ERROR_PIPE_BUSY : WinErrorFromHost(e);
                }
            }
        }
        if (changed || r->head.count == 0) putRecord(rec, *r, path);
        unlockRecord(rec);
    }
    freeRecord(r);
    free(path);
    if (fd < 0) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = newEnd(nullptr, fd, message, canRead, canWrite);
    if (!h) {
        close(fd);   // the instance it claimed finds the pipe broken
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

BOOL WaitNamedPipeW(const Kv_wchar *name, DWORD timeout) noexcept {
    constexpr DWORD kWaitForever = 0xFFFFFFFFu;
    char *path = socketPath(name);
    if (!path) return 0;
    auto *r = newRecord();
    if (!r) {
        free(path);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    int64_t deadline = -1;   // set once the server's default wait is known
    DWORD err = 0;
    for (;;) {
        // A program stopped while it holds the record's lock (by a signal, a debugger) keeps
        // it for as long as it stays stopped: the wait never waits for the lock, and looks at
        // what the record says without it instead.
        int rec = lockRecord(path, false, RecordWait::Never);
        if (rec >= 0) {
            readRecord(rec, *r);
            if (prune(*r, path) || r->head.count == 0) putRecord(rec, *r, path);
            unlockRecord(rec);
        } else if (errno != EWOULDBLOCK || !peekRecord(path, *r)) {
            if (errno != ENOENT && errno != EWOULDBLOCK) err = WinErrorFromHost(errno);
            r->head.count = 0;
        }
        if (err) break;
        if (r->head.count == 0) {
            err = ERROR_FILE_NOT_FOUND;
            break;
        }
        bool freeOne = false;
        for (uint32_t i = 0; i < r->head.count && !freeOne; i++) freeOne = r->entries[i].free != 0;
        if (freeOne) break;
        DWORD wait = timeout ? timeout : r->head.defaultTimeout ? r->head.defaultTimeout : kDefaultWaitMs;
        int64_t now = MonotonicNs() / 1000000;
        if (deadline < 0 && wait != kWaitForever) deadline = now + wait;
        if (deadline >= 0 && now >= deadline) {
            err = ERROR_SEM_TIMEOUT;
            break;
        }
        // Any program may free an instance meanwhile: the record is looked at again
        // shortly, never for longer than the time left.
        int64_t nap = deadline >= 0 && deadline - now < 5 ? deadline - now : 5;
        timespec pause{0, static_cast<long>(nap) * 1000000};
        nanosleep(&pause, nullptr);
    }
    freeRecord(r);
    free(path);
    if (err) {
        SetLastError(err);
        return 0;
    }
    return 1;
}

namespace {

/// The host descriptor behind a handle that may be a pipe, or 0 with the error set: files,
/// devices and sockets have no pipe state, as on Windows.
int anonymousPipeOf(HANDLE pipe, int *fd) noexcept {
    *fd = fdOfHandle(pipe);
    struct stat st;
    if (*fd < 0 || fstat(*fd, &st) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (S_ISFIFO(st.st_mode)) return 1;
    SetLastError(S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_PARAMETER);
    return 0;
}

/// Makes the host descriptor wait or not, as PIPE_NOWAIT says; every copy of it shares that.
bool setHostNoWait(int fd, bool noWait) noexcept {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    int wanted = noWait ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

BOOL GetNamedPipeHandleStateW(HANDLE pipe, DWORD *state, DWORD *instances, DWORD *maxCount, DWORD *timeout,
                              Kv_wchar *userName, DWORD) noexcept {
    if (instances || maxCount || timeout || userName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD mode = 0;
    if (ObjectRef<PipeEnd> end(pipe, ObjectType::PipeEnd); end) {
        if (end->readMessages) mode |= PIPE_READMODE_MESSAGE;
        if (__atomic_load_n(&end->noWait, __ATOMIC_ACQUIRE)) mode |= PIPE_NOWAIT;
    } else {
        int fd = -1;
        if (!anonymousPipeOf(pipe, &fd)) return 0;
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0) {
            SetLastError(WinErrorFromHost(errno));
            return 0;
        }
        if (flags & O_NONBLOCK) mode |= PIPE_NOWAIT;
    }
    if (state) *state = mode;
    return 1;
}

BOOL SetNamedPipeHandleState(HANDLE pipe, const DWORD *mode, const DWORD *, const DWORD *) noexcept {
    ObjectRef<PipeEnd> end(pipe, ObjectType::PipeEnd);
    if (!end) {
        int fd = -1;
        if (!anonymousPipeOf(pipe, &fd)) return 0;
        if (mode && (*mode & PIPE_READMODE_MESSAGE)) {
            SetLastError(ERROR_INVALID_PARAMETER);   // an anonymous pipe carries bytes
            return 0;
        }
        if (mode && !setHostNoWait(fd, (*mode & PIPE_NOWAIT) != 0)) {
            SetLastError(WinErrorFromHost(errno));
            return 0;
        }
        return 1;
    }
    if (mode) {
        bool wantMessages = (*mode & PIPE_READMODE_MESSAGE) != 0;
        if (wantMessages && !end->message) {
            SetLastError(ERROR_INVALID_PARAMETER);   // a byte pipe has no messages to read
            return 0;
        }
        end->readMessages = wantMessages;
        bool noWait = (*mode & PIPE_NOWAIT) != 0;
        // Under the lock that the adoption of a client takes: the connection it takes gets the
        // mode asked for here, never the one before.
        pthread_mutex_lock(&pipeLock);
        __atomic_store_n(&end->noWait, noWait, __ATOMIC_RELEASE);
        int fd = end->fd;
        bool ok = fd < 0 || setHostNoWait(fd, noWait);
        int err = errno;
        pthread_mutex_unlock(&pipeLock);
        if (!ok) {
            SetLastError(WinErrorFromHost(err));
            return 0;
        }
    }
    return 1;
}

int IsNamedPipeEnd(HANDLE h) noexcept { return ObjectTypeOf(h) == ObjectType::PipeEnd; }

bool IsPipeEndOrOpenDescriptor(HANDLE h) noexcept {
    if (IsNamedPipeEnd(h)) return true;
    int fd = fdOfHandle(h);
    return fd >= 0 && fcntl(fd, F_GETFD) >= 0;
}

int PipeWritersGone(int fd) noexcept {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
}

int PipeDescriptorOf(HANDLE h) noexcept {
    if (ObjectRef<PipeEnd> end(h, ObjectType::PipeEnd); end) return end->fd;
    return fdOfHandle(h);
}

int PipeEndConnection(HANDLE h, bool *reads, bool *writes) noexcept {
    ObjectRef<PipeEnd> end(h, ObjectType::PipeEnd);
    if (!end || end->message || adoptWaitingClient(end.get()) != 0) return -1;
    __atomic_store_n(&end->lent, true, __ATOMIC_RELEASE);
    *reads = end->canRead;
    *writes = end->canWrite;
    return end->fd;
}

int CloseNamedPipeEnd(HANDLE h) noexcept {
    auto *end = static_cast<PipeEnd *>(TakeObject(h, ObjectType::PipeEnd));
    if (!end) return 0;
    pthread_mutex_lock(&pipeLock);
    drop(ends, endCount, end);
    pthread_mutex_unlock(&pipeLock);
    ForgetHandleIo(h, -1);   // leaves its completion port
    // Workers still running on the end hold it: they are told to stop, and the last of
    // them destroys it.
    cancelOperationsOf(h);
    // The peer sees the end go now, even while a worker still holds the record; not when a
    // descriptor has a copy of the connection, which carries on without the handle.
    if (end->fd >= 0 && !__atomic_load_n(&end->lent, __ATOMIC_ACQUIRE)) ::shutdown(end->fd, SHUT_RDWR);
    ReleaseObject(h);
    return 1;
}

void RemovePipeNamesAtExit() noexcept {
    // Each name's record is locked while pipeLock is held, against the usual order: only with
    // a bounded wait, so that a thread of this program that holds a record and waits for
    // pipeLock costs the ending program a moment, not its end. What cannot be locked keeps
    // this program's places, which the next look finds gone with it.
    auto *r = newRecord();
    pthread_mutex_lock(&pipeLock);
    for (size_t i = 0; i < endCount; i++) {
        Instance *in = ends[i]->instance;
        if (!in || in->owner != getpid()) continue;
        int rec = r ? lockRecord(in->path, false, RecordWait::Briefly) : -1;
        if (rec >= 0) {
            readRecord(rec, *r);
            if (RecordEntry *e = entryOf(*r, in)) removeEntry(*r, static_cast<uint32_t>(e - r->entries));
            putRecord(rec, *r, in->path);
            unlockRecord(rec);
        }
        unlink(in->socket);
        // Done for good: the instances still open when the program goes leave the record alone.
        __atomic_store_n(&in->owner, 0, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&pipeLock);
    freeRecord(r);
}

uint64_t PipeFilesSwept() noexcept { return pipeFilesSwept.load(std::memory_order_relaxed); }

namespace {

DWORD acceptClient(PipeEnd *end, int cancelFd) noexcept {
    for (;;) {
        // A negative cancel descriptor is left out of the poll.
        pollfd p[3] = {{end->instance->fd, POLLIN, 0}, {end->adopted, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        int n = poll(p, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WinErrorFromHost(errno);
        if (p[2].revents) return ERROR_OPERATION_ABORTED;
        // The client waiting, or taken already by this end's own read or write (whose wait
        // ends as the client came: success). It came while the connect waited, so the
        // connect succeeds even when the client has written and gone again since: what it
        // wrote is there to read.
        DWORD err = adoptWaitingClient(end);
        if (err != ERROR_PIPE_LISTENING) return err;
    }
}

/// One read from a pipe end; waits for data (or the cancel descriptor).
DWORD readEnd(PipeEnd *end, char *buffer, DWORD size, DWORD *got, int cancelFd) noexcept {
    *got = 0;
    if (DWORD err = readyToMove(end, false)) return err;
    pthread_mutex_lock(&end->leftLock);
    if (end->left) {
        size_t n = end->leftSize - end->leftAt < size ? end->leftSize - end->leftAt : size;
        memcpy(buffer, end->left + end->leftAt, n);
        end->leftAt += n;
        *got = static_cast<DWORD>(n);
        bool more = end->leftAt < end->leftSize;
        if (!more) {
            free(end->left);
            end->left = nullptr;
        }
        pthread_mutex_unlock(&end->leftLock);
        return more && end->readMessages ? ERROR_MORE_DATA : 0;
    }
    pthread_mutex_unlock(&end->leftLock);
    for (;;) {
        pollfd p[2] = {{end->fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        bool noWait = __atomic_load_n(&end->noWait, __ATOMIC_ACQUIRE);
        int n = poll(p, cancelFd >= 0 ? 2 : 1, noWait ? 0 : -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WinErrorFromHost(errno);
        if (n == 0) return ERROR_NO_DATA;   // nothing there, and the end does not wait
        if (cancelFd >= 0 && p[1].revents) return ERROR_OPERATION_ABORTED;
        if (end->message) break;
        // A descriptor with a copy of the connection may take the bytes between the poll and
        // the read: the read never waits, so that a cancel request still reaches this one.
        ssize_t taken = ::recv(end->fd, buffer, size, MSG_DONTWAIT);
        if (taken < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && noWait) return ERROR_NO_DATA;
        if (taken < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (taken < 0) return errno == ECONNRESET ? ERROR_BROKEN_PIPE : WinErrorFromHost(errno);
        if (taken == 0 && size > 0) return ERROR_BROKEN_PIPE;
        *got = static_cast<DWORD>(taken);
        return 0;
    }
    // A whole message: its size first, then all of it.
    ssize_t whole = ::recv(end->fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (whole < 0) return errno == ECONNRESET ? ERROR_BROKEN_PIPE : WinErrorFromHost(errno);
    char *message = static_cast<char *>(malloc(static_cast<size_t>(whole) + 1));
    if (!message) return ERROR_NOT_ENOUGH_MEMORY;
    ssize_t n = ::recv(end->fd, message, static_cast<size_t>(whole), 0);
    if (n <= 0) {
        free(message);
        if (n == 0) return ERROR_BROKEN_PIPE;
        return errno == ECONNRESET ? ERROR_BROKEN_PIPE : WinErrorFromHost(errno);
    }
    size_t take = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size;
    memcpy(buffer, message, take);
    *got = static_cast<DWORD>(take);
    if (take < static_cast<size_t>(n)) {
        pthread_mutex_lock(&end->leftLock);
        end->left = message;
        end->leftSize = static_cast<size_t>(n);
        end->leftAt = take;
        pthread_mutex_unlock(&end->leftLock);
        return end->readMessages ? ERROR_MORE_DATA : 0;
    }
    free(message);
    return 0;
}

/// Waits until the descriptor is ready for `events` or the cancel descriptor (if any) is
/// written: 0, ERROR_OPERATION_ABORTED, or the error of the wait.
DWORD waitReady(int fd, short events, int cancelFd) noexcept {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        int n = poll(p, cancelFd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WinErrorFromHost(errno);
        if (cancelFd >= 0 && p[1].revents) return ERROR_OPERATION_ABORTED;
        return 0;
    }
}

/// Writes all of a byte pipe's data, or one message; a writer stuck on a full pipe still
/// sees the cancel descriptor.
DWORD writeEnd(PipeEnd *end, const char *buffer, DWORD size, DWORD *put, int cancelFd) noexcept {
    *put = 0;
    if (DWORD err = readyToMove(end, true)) return err;
    size_t done = 0;
    do {
        ssize_t n = ::send(end->fd, buffer + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (__atomic_load_n(&end->noWait, __ATOMIC_ACQUIRE)) break;   // what fitted is written
                if (DWORD err = waitReady(end->fd, POLLOUT, cancelFd)) {
                    *put = static_cast<DWORD>(done);
                    return err;
                }
                continue;
            }
            *put = static_cast<DWORD>(done);
            return errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : WinErrorFromHost(errno);
        }
        done += static_cast<size_t>(n);
    } while (done < size && !end->message);
    *put = static_cast<DWORD>(done);
    return 0;
}

// ---- overlapped operations ----

enum class OpKind { Connect, Read, Write };

struct Operation {
    KvOverlapped *overlapped;
    HANDLE handle;
    OpKind kind;
    char *buffer;
    DWORD size;
    int cancel[2];   // written to by CancelIoEx
    off_t at;        // where a file with positions is read or written; -1 for a stream
};

/// A file with positions (a disk file or a device) is read and written where the record's Offset
/// and OffsetHigh say, as Windows does for every operation with a record: a fresh record reads
/// from the start, and the file's own position neither counts nor moves. A write at offset
/// 0xFFFFFFFF:0xFFFFFFFF goes to the end. -1 for a pipe, socket or console, which go on from where
/// they are.
off_t recordOffset(int fd, const KvOverlapped *ov, bool writing) noexcept {
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return -1;
    if (writing && ov->Offset == 0xFFFFFFFFu && ov->OffsetHigh == 0xFFFFFFFFu) return st.st_size;
    uint64_t at = (uint64_t{ov->OffsetHigh} << 32) | ov->Offset;
    return at > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<off_t>(at);
}

pthread_mutex_t opLock = PTHREAD_MUTEX_INITIALIZER;
Operation **ops = nullptr;
size_t opCount = 0, opCapacity = 0;

/// Wakes every worker running on the handle's operations (each then ends as cancelled).
/// Returns whether there was one.
bool cancelMatching(HANDLE h, KvOverlapped *ov) noexcept {
    pthread_mutex_lock(&opLock);
    bool found = false;
    for (size_t i = 0; i < opCount; i++) {
        Operation *op = ops[i];
        if (op->handle == h && (!ov || op->overlapped == ov)) {
            char one = 1;
            ssize_t ignored = write(op->cancel[1], &one, 1);
            (void)ignored;
            found = true;
        }
    }
    pthread_mutex_unlock(&opLock);
    return found;
}

void cancelOperationsOf(HANDLE h) noexcept { cancelMatching(h, nullptr); }

void finish(Operation *op, DWORD status, DWORD count) noexcept {
    // The record is filled while the operation is still listed: until then a cancel request
    // finds it (and is harmless), so that no caller sees it neither listed nor done.
    CompleteOverlapped(op->handle, op->overlapped, status, count);
    pthread_mutex_lock(&opLock);
    drop(ops, opCount, op);
    pthread_mutex_unlock(&opLock);
    close(op->cancel[0]);
    close(op->cancel[1]);
    delete op;
}

void *worker(void *raw) noexcept {
    auto *op = static_cast<Operation *>(raw);
    DWORD status = 0, count = 0;
    int fd = -1;
    if (ObjectRef<PipeEnd> end(op->handle, ObjectType::PipeEnd); end) {
        if (op->kind == OpKind::Connect) status = acceptClient(end.get(), op->cancel[0]);
        else if (op->kind == OpKind::Read) status = readEnd(end.get(), op->buffer, op->size, &count, op->cancel[0]);
        else status = writeEnd(end.get(), op->buffer, op->size, &count, op->cancel[0]);
    } else if ((fd = fdOfHandle(op->handle)) >= 0) {
        if (op->kind == OpKind::Read) {
            status = waitReady(fd, POLLIN, op->cancel[0]);
            if (status == 0) {
                ssize_t n = op->at >= 0 ? pread(fd, op->buffer, op->size, op->at) : read(fd, op->buffer, op->size);
                if (n < 0) status = WinErrorFromHost(errno);
                else if (n == 0 && op->size > 0) status = ERROR_BROKEN_PIPE;
                else count = static_cast<DWORD>(n);
            }
        } else {
            // A pipe takes at most one page without blocking once it polls writable: the
            // write goes in pieces of that size, so that a cancel request is seen between.
            struct stat st;
            bool fifo = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
            size_t done = 0;
            while (status == 0 && done < op->size) {
                status = waitReady(fd, POLLOUT, op->cancel[0]);
                if (status) break;
                size_t piece = op->size - done;
                if (fifo && piece > 4096) piece = 4096;
                ssize_t n = op->at >= 0 ? pwrite(fd, op->buffer + done, piece, op->at + static_cast<off_t>(done))
                                        : write(fd, op->buffer + done, piece);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) status = errno == EPIPE ? ERROR_NO_DATA : WinErrorFromHost(errno);
                else done += static_cast<size_t>(n);
            }
            count = static_cast<DWORD>(done);
        }
    } else {
        status = ERROR_INVALID_HANDLE;
    }
    finish(op, status, count);
    return nullptr;
}

bool readable(int fd) noexcept {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

/// A read that can end at once (data, end of file or an error waiting): true with its
/// outcome; false when it would wait.
bool readNow(HANDLE h, const KvOverlapped *ov, char *buffer, DWORD size, DWORD *status, DWORD *count) noexcept {
    *count = 0;
    *status = 0;
    if (ObjectRef<PipeEnd> end(h, ObjectType::PipeEnd); end) {
        if (end->fd < 0 || (!end->left && !readable(end->fd))) return false;
        *status = readEnd(end.get(), buffer, size, count, -1);
        return true;
    }
    int fd = fdOfHandle(h);
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (size == 0 && (p.revents & (POLLHUP | POLLIN)) == POLLHUP) {
        *status = ERROR_BROKEN_PIPE;   // nothing to read and no writer left
        return true;
    }
    off_t at = recordOffset(fd, ov, false);
    ssize_t n = at >= 0 ? pread(fd, buffer, size, at) : read(fd, buffer, size);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return false;
        *status = WinErrorFromHost(errno);
    } else if (n == 0 && size > 0) {
        struct stat st;
        *status = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ERROR_HANDLE_EOF : ERROR_BROKEN_PIPE;
    } else {
        *count = static_cast<DWORD>(n);
    }
    return true;
}

BOOL start(HANDLE h, OpKind kind, void *buffer, DWORD size, KvOverlapped *ov) noexcept {
    if (!ov) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A value that names no pipe end and no open descriptor fails here, as the call fails on
    // Windows, rather than reporting a pending operation whose only outcome is that error.
    if (!IsPipeEndOrOpenDescriptor(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (kind != OpKind::Connect) {
        // A pipe end that may not move data this way, or has no client, fails at once, as
        // it does on Windows.
        if (ObjectRef<PipeEnd> end(h, ObjectType::PipeEnd); end) {
            if (DWORD err = readyToMove(end.get(), kind == OpKind::Write)) {
                SetLastError(err);
                return 0;
            }
        }
    }
    if (kind == OpKind::Read) {
        // What is there already is read at once, as Windows does; a failure then is the
        // call's own (no completion is queued for it).
        DWORD status, count;
        if (readNow(h, ov, static_cast<char *>(buffer), size, &status, &count)) {
            if (status != 0 && status != ERROR_MORE_DATA) {
                SetLastError(status);
                return 0;
            }
            ov->InternalHigh = 0;
            __atomic_store_n(&ov->Internal, kStatusPending, __ATOMIC_RELEASE);
            CompleteOverlapped(h, ov, status, count);
            if (status == 0) return 1;
            SetLastError(status);
            return 0;
        }
    }
    int fd = kind == OpKind::Connect ? -1 : fdOfHandle(h);
    off_t at = fd >= 0 ? recordOffset(fd, ov, kind == OpKind::Write) : -1;
    auto *op = new (std::nothrow) Operation{ov, h, kind, static_cast<char *>(buffer), size, {-1, -1}, at};
    if (!op || pipe2(op->cancel, O_CLOEXEC) < 0) {
        delete op;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    ov->InternalHigh = 0;
    __atomic_store_n(&ov->Internal, kStatusPending, __ATOMIC_RELEASE);
    if (ov->hEvent) ResetEvent(ov->hEvent);
    pthread_mutex_lock(&opLock);
    bool listed = push(ops, opCount, opCapacity, op);
    pthread_mutex_unlock(&opLock);
    int rc = listed ? startHelperThread(worker, op, 64 * 1024) : ENOMEM;
    if (rc != 0) {
        pthread_mutex_lock(&opLock);
        drop(ops, opCount, op);
        pthread_mutex_unlock(&opLock);
        close(op->cancel[0]);
        close(op->cancel[1]);
        delete op;
        ov->Internal = 0;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    SetLastError(ERROR_IO_PENDING);
    return 0;
}

}  // namespace

void EndDescriptorOperations(HANDLE h) noexcept {
    if (!cancelMatching(h, nullptr)) return;
    // The workers read and write the descriptor by its number, so the number must not be
    // free for another file before they are done: each sees the cancel request at once and
    // ends, which a short wait covers; the bound keeps a worker stuck in the host's write from
    // holding up the close for good.
    for (int waited = 0; waited < 2000; waited++) {
        pthread_mutex_lock(&opLock);
        bool running = false;
        for (size_t i = 0; i < opCount && !running; i++) running = ops[i]->handle == h;
        pthread_mutex_unlock(&opLock);
        if (!running) return;
        usleep(1000);
    }
}

BOOL ConnectNamedPipe(HANDLE pipe, KvOverlapped *overlapped) noexcept {
    ObjectRef<PipeEnd> end(pipe, ObjectType::PipeEnd);
    if (!end || !end->instance) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // A client that came before the server asked has connected already, as on Windows; one
    // that has also gone again leaves an instance that can only be closed.
    DWORD now = adoptWaitingClient(end.get());
    if (now != ERROR_PIPE_LISTENING) {
        SetLastError(now != 0 ? now : PipeWritersGone(end->fd) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
        return 0;
    }
    if (overlapped) return start(pipe, OpKind::Connect, nullptr, 0, overlapped);
    DWORD status = acceptClient(end.get(), -1);
    if (status) {
        SetLastError(status);
        return 0;
    }
    return 1;
}

BOOL PipeRead(HANDLE h, void *buffer, DWORD size, DWORD *read, DWORD *error) noexcept {
    ObjectRef<PipeEnd> end(h, ObjectType::PipeEnd);
    if (!end) {
        *error = ERROR_INVALID_HANDLE;
        return 0;
    }
    DWORD got = 0;
    *error = readEnd(end.get(), static_cast<char *>(buffer), size, &got, -1);
    if (read) *read = got;
    return *error == 0;
}

BOOL PipeWrite(HANDLE h, const void *buffer, DWORD size, DWORD *written, DWORD *error) noexcept {
    ObjectRef<PipeEnd> end(h, ObjectType::PipeEnd);
    if (!end) {
        *error = ERROR_INVALID_HANDLE;
        return 0;
    }
    DWORD put = 0;
    *error = writeEnd(end.get(), static_cast<const char *>(buffer), size, &put, -1);
    if (written) *written = put;
    return *error == 0;
}

BOOL PipePeek(HANDLE h, void *buffer, DWORD size, DWORD *read, DWORD *available, DWORD *leftOfMessage) noexcept {
    ObjectRef<PipeEnd> ref(h, ObjectType::PipeEnd);
    PipeEnd *end = ref.get();
    int queued = 0;
    // A peek reads, if only a look: an end that cannot read has nothing to look at.
    if (end && !end->canRead) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (end) adoptWaitingClient(end);
    if (!end || end->fd < 0 || ioctl(end->fd, FIONREAD, &queued) < 0) {
        SetLastError(!end || end->fd < 0 || errno == EBADF ? ERROR_INVALID_HANDLE : WinErrorFromHost(errno));
        return 0;
    }
    if (!buffer) size = 0;
    size_t copied = 0, held = 0, message = 0;
    // The rest of a message that a short read took part of is still in the pipe for
    // Windows: it comes first, and it is the current message.
    pthread_mutex_lock(&end->leftLock);
    if (end->left) {
        held = end->leftSize - end->leftAt;
        copied = held < size ? held : size;
        if (copied) memcpy(buffer, end->left + end->leftAt, copied);
        message = held;
    }
    pthread_mutex_unlock(&end->leftLock);
    if (held == 0 && queued == 0 && PipeWritersGone(end->fd)) {
        SetLastError(ERROR_BROKEN_PIPE);   // as a read would find: nothing left, nobody to write
        return 0;
    }
    if (held == 0 && queued > 0) {
        if (end->message) {
            // The whole size of the next message, and no more of it than fits.
            ssize_t whole = ::recv(end->fd, size ? buffer : nullptr, size, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            if (whole > 0) {
                message = static_cast<size_t>(whole);
                copied = message < size ? message : size;
            }
        } else if (size > 0) {
            ssize_t n = ::recv(end->fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
            copied = n > 0 ? static_cast<size_t>(n) : 0;
        }
    }
    if (read) *read = static_cast<DWORD>(copied);
    if (available) *available = static_cast<DWORD>(held + static_cast<size_t>(queued));
    // A byte pipe has no messages: nothing is ever left of one.
    if (leftOfMessage) *leftOfMessage = end->message ? static_cast<DWORD>(message - copied) : 0;
    return 1;
}

BOOL StartOverlappedRead(HANDLE h, void *buffer, DWORD size, KvOverlapped *overlapped) noexcept {
    return start(h, OpKind::Read, buffer, size, overlapped);
}

BOOL StartOverlappedWrite(HANDLE h, const void *buffer, DWORD size, KvOverlapped *overlapped) noexcept {
    return start(h, OpKind::Write, const_cast<void *>(buffer), size, overlapped);
}

BOOL GetOverlappedResult(HANDLE, KvOverlapped *ov, DWORD *transferred, BOOL wait) noexcept {
    uintptr_t status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
    while (status == kStatusPending) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return 0;
        }
        if (ov->hEvent) {
            WaitForSingleObject(ov->hEvent, INFINITE);
        } else {
            // No event to sleep on: the record itself is watched.
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
    }
    if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
    if (status != 0) {
        SetLastError(static_cast<DWORD>(status));
        return 0;
    }
    return 1;
}

BOOL CancelIoEx(HANDLE h, KvOverlapped *ov) noexcept {
    // Test hook: a device that cannot cancel its operations, so that callers' handling of
    // an operation that cannot be stopped can be exercised.
    if (const char *hook = getenv("KAVREL_IO_UNCANCELLABLE"); hook && *hook && *hook != '0') {
        SetLastError(1u);   // ERROR_INVALID_FUNCTION
        return 0;
    }
    if (CancelReactorOperations(h, ov)) return 1;
    if (!cancelMatching(h, ov)) {
        SetLastError(ERROR_NOT_FOUND);
        return 0;
    }
    return 1;
}

// A fork waits until no thread is changing the list of running operations, which every close
// of a descriptor's handle looks through, the open ends that making or closing a
// pipe changes, or what is left of an end's message. The child has none of the workers,
// and a cancel it wrote to one of its parent's would end the parent's operation: it forgets them.
void PipeOperationsAtFork(ForkStep step) noexcept {
    switch (step) {
    case ForkStep::Prepare:
        pthread_mutex_lock(&opLock);
        pthread_mutex_lock(&pipeLock);
        for (size_t i = 0; i < endCount; i++) pthread_mutex_lock(&ends[i]->leftLock);
        break;
    case ForkStep::Parent:
        for (size_t i = 0; i < endCount; i++) pthread_mutex_unlock(&ends[i]->leftLock);
        pthread_mutex_unlock(&pipeLock);
        pthread_mutex_unlock(&opLock);
        break;
    case ForkStep::Child:
        for (size_t i = 0; i < endCount; i++) pthread_mutex_init(&ends[i]->leftLock, nullptr);
        pthread_mutex_init(&pipeLock, nullptr);
        for (size_t i = 0; i < opCount; i++) {
            close(ops[i]->cancel[0]);
            close(ops[i]->cancel[1]);
        }
        opCount = 0;
        pthread_mutex_init(&opLock, nullptr);
        break;
    }
}

// The table of records this program's threads hold is looked at by every wait for a record,
// the forked child's too: a fork waits until no thread is changing it. The child's rows are
// all its parent's, which it tells apart by their process id.
void PipeHoldersAtFork(ForkStep step) noexcept {
    switch (step) {
    case ForkStep::Prepare: pthread_mutex_lock(&heldHereLock); break;
    case ForkStep::Parent: pthread_mutex_unlock(&heldHereLock); break;
    case ForkStep::Child: pthread_mutex_init(&heldHereLock, nullptr); break;
    }
}

}  // namespace kv::win
