// windows/winapi_conio.cpp: console key input and character output, byte-range locks and
// heap compaction of the C runtime (see winapi_conio.h).
//
// Pending units: a key that reads as more than one unit (the two-call form of a special
// key, the later bytes of a UTF-8 character, the low half of a surrogate pair) leaves the
// rest in a small queue that the next reads take first; ungetch puts its unit in front.

#include "winapi_conio.h"
#include "winapi_share.h"
#include "winapi_utf8.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>

namespace kv::win {
namespace {

constexpr int kInput = 0, kOutput = 1;
constexpr unsigned kEnd = 0xFFFF;

std::mutex keyMutex;
std::deque<unsigned> pendingBytes;  // for crtGetch
std::deque<unsigned> pendingUnits;  // for crtGetwch
bool pushedBack = false;            // an ungetch waits to be read
unsigned highSurrogate = 0;         // crtPutwch's first half of a pair

// Raw mode for the length of one key; the settings come back on every way out.
class OneKeyRawMode {
public:
    OneKeyRawMode() noexcept {
        if (tcgetattr(kInput, &saved_) != 0) return;
        struct termios raw = saved_;
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(kInput, TCSANOW, &raw) == 0;
    }
    ~OneKeyRawMode() {
        if (active_) tcsetattr(kInput, TCSANOW, &saved_);
    }

private:
    struct termios saved_ {};
    bool active_ = false;
};

// One byte of input: -1 at the end, or when `waitMs` >= 0 and nothing came in time.
int readByte(int waitMs) noexcept {
    for (;;) {
        if (waitMs >= 0) {
            pollfd p{kInput, POLLIN, 0};
            int r = poll(&p, 1, waitMs);
            if (r <= 0) return -1;
        }
        unsigned char b;
        ssize_t n = ::read(kInput, &b, 1);
        if (n == 1) return b;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

struct SpecialKey {
    const char *sequence;  // after ESC
    unsigned prefix, code;
};

// Terminal escape sequences of the special keys, as xterm and the Linux console send them.
constexpr SpecialKey kSpecialKeys[] = {
    {"[A", 0xE0, 0x48}, {"[B", 0xE0, 0x50}, {"[C", 0xE0, 0x4D}, {"[D", 0xE0, 0x4B},
    {"OA", 0xE0, 0x48}, {"OB", 0xE0, 0x50}, {"OC", 0xE0, 0x4D}, {"OD", 0xE0, 0x4B},
    {"[H", 0xE0, 0x47}, {"[F", 0xE0, 0x4F}, {"OH", 0xE0, 0x47}, {"OF", 0xE0, 0x4F},
    {"[1~", 0xE0, 0x47}, {"[4~", 0xE0, 0x4F}, {"[7~", 0xE0, 0x47}, {"[8~", 0xE0, 0x4F},
    {"[2~", 0xE0, 0x52}, {"[3~", 0xE0, 0x53}, {"[5~", 0xE0, 0x49}, {"[6~", 0xE0, 0x51},
    {"OP", 0x00, 0x3B}, {"OQ", 0x00, 0x3C}, {"OR", 0x00, 0x3D}, {"OS", 0x00, 0x3E},
    {"[11~", 0x00, 0x3B}, {"[12~", 0x00, 0x3C}, {"[13~", 0x00, 0x3D}, {"[14~", 0x00, 0x3E},
    {"[15~", 0x00, 0x3F}, {"[17~", 0x00, 0x40}, {"[18~", 0x00, 0x41}, {"[19~", 0x00, 0x42},
    {"[20~", 0x00, 0x43}, {"[21~", 0x00, 0x44}, {"[23~", 0xE0, 0x85}, {"[24~", 0xE0, 0x86},
};

// Reads one key and appends its units: bytes (wide false) or UTF-16 units (wide true).
// False at the end of the input.
bool readKey(bool wide, std::deque<unsigned> &out) noexcept {
    bool tty = isatty(kInput);
    OneKeyRawMode mode;
    int b = readByte(-1);
    if (b < 0) return false;
    if (b == 0x1B) {
        // The rest of a sequence arrives at once; a lone Esc is followed by nothing.
        std::string seq;
        int next;
        while (seq.size() < 6 && (next = readByte(tty ? 50 : 0)) >= 0) {
            seq += static_cast<char>(next);
            if (seq.size() >= 2 && ((next >= 'A' && next <= 'Z') || next == '~')) break;
        }
        for (const SpecialKey &k : kSpecialKeys) {
            if (seq == k.sequence) {
                out.push_back(k.prefix);
                out.push_back(k.code);
                return true;
            }
        }
        out.push_back(0x1B);  // an unknown sequence reads as the characters it holds
        for (char c : seq) out.push_back(static_cast<unsigned char>(c));
        return true;
    }
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    std::string bytes(1, static_cast<char>(b));
    for (int i = 0; i < extra; ++i) {
        int c = readByte(-1);
        if (c < 0 || (c & 0xC0) != 0x80) {
            if (c >= 0) bytes += static_cast<char>(c);
            extra = -1;  // malformed: hand the bytes over as they are
            break;
        }
        bytes += static_cast<char>(c);
    }
    if (!wide || extra <= 0) {
        if (wide && extra < 0) {
            out.insert(out.end(), bytes.size(), 0xFFFD);  // one replacement a byte
            return true;
        }
        for (char c : bytes) out.push_back(static_cast<unsigned char>(c));
        return true;
    }
    uint32_t cp = static_cast<unsigned char>(bytes[0]) & (0x3F >> extra);
    for (size_t i = 1; i < bytes.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(0xD800 + (cp >> 10));
        out.push_back(0xDC00 + (cp & 0x3FF));
    } else {
        out.push_back(cp);
    }
    return true;
}

unsigned nextUnit(bool wide) noexcept {
    std::deque<unsigned> &queue = wide ? pendingUnits : pendingBytes;
    {
        std::lock_guard<std::mutex> guard(keyMutex);
        if (!queue.empty()) {
            unsigned u = queue.front();
            queue.pop_front();
            pushedBack = false;
            return u;
        }
    }
    // The wait for a key holds no lock, so that kbhit and output stay free meanwhile.
    std::deque<unsigned> key;
    if (!readKey(wide, key)) return kEnd;
    std::lock_guard<std::mutex> guard(keyMutex);
    queue.insert(queue.end(), key.begin(), key.end());
    unsigned u = queue.front();
    queue.pop_front();
    pushedBack = false;
    return u;
}

bool writeAll(const char *data, size_t n) noexcept {
    while (n > 0) {
        ssize_t w = ::write(kOutput, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            errno = CrtErrnoFromHost(errno);
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool writeCodePoint(uint32_t cp) noexcept {
    char buf[4];
    return writeAll(buf, writeUtf8(cp, buf));
}

}  // namespace

int crtKbhit() noexcept {
    {
        std::lock_guard<std::mutex> guard(keyMutex);
        if (!pendingBytes.empty() || !pendingUnits.empty()) return 1;
    }
    // Only a console has keys waiting: a file, a pipe or the null device at the standard
    // input polls as readable at its end too, which would report a key on every call.
    if (isatty(kInput) != 1) return 0;
    pollfd p{kInput, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) ? 1 : 0;
}

int crtGetch() noexcept { return static_cast<int>(nextUnit(false)); }

unsigned crtGetwch() noexcept { return nextUnit(true); }

int crtGetche() noexcept {
    int c = crtGetch();
    if (c != static_cast<int>(kEnd) && c != 0 && c != 0xE0) crtPutch(c);
    return c;
}

unsigned crtGetwche() noexcept {
    unsigned c = crtGetwch();
    if (c != kEnd && c != 0 && c != 0xE0) crtPutwch(c);
    return c;
}

int crtPutch(int ch) noexcept {
    char b = static_cast<char>(ch);
    return writeAll(&b, 1) ? (ch & 0xFF) : -1;
}

unsigned crtPutwch(unsigned ch) noexcept {
    ch &= 0xFFFF;
    if (ch >= 0xD800 && ch < 0xDC00) {
        highSurrogate = ch;
        return ch;
    }
    uint32_t cp = ch;
    if (ch >= 0xDC00 && ch < 0xE000) {
        if (!highSurrogate) cp = 0xFFFD;
        else cp = 0x10000 + ((highSurrogate - 0xD800) << 10) + (ch - 0xDC00);
    }
    highSurrogate = 0;
    return writeCodePoint(cp) ? ch : kEnd;
}

int crtUngetch(int ch) noexcept {
    std::lock_guard<std::mutex> guard(keyMutex);
    if (pushedBack || ch == -1) return -1;
    pendingBytes.push_front(static_cast<unsigned>(ch) & 0xFF);
    pushedBack = true;
    return ch & 0xFF;
}

unsigned crtUngetwch(unsigned ch) noexcept {
    std::lock_guard<std::mutex> guard(keyMutex);
    ch &= 0xFFFF;
    if (pushedBack || ch == kEnd) return kEnd;
    pendingUnits.push_front(ch);
    pushedBack = true;
    return ch;
}

namespace {

// fcntl with a lock of the open file; a host without such locks (EINVAL for the command) gets
// the process's lock instead, which still keeps every other process out.
int fileLock(int fd, int command, struct flock *lock) noexcept {
    if (fcntl(fd, command, lock) == 0) return 0;
    if (errno != EINVAL) return -1;
    lock->l_pid = 0;
    return fcntl(fd, command == F_OFD_GETLK ? F_GETLK : F_SETLK, lock);
}

// One attempt at the range for fd, the carrier of the program's locks of an open (see
// CrtRangeLock): 0, or the host's errno (EAGAIN or EACCES while someone else holds part of
// it). The host's locks belong to the carrier's open file, which no other descriptor, program
// or child shares: every other open of the file contends, and closing another descriptor of
// the same file releases nothing.
int tryLock(int fd, off_t start, off_t length) noexcept {
    struct flock lock{};
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    int access = fcntl(fd, F_GETFL);
    if (access < 0) return errno;
    if ((access & O_ACCMODE) != O_RDONLY) {
        lock.l_type = F_WRLCK;
        return fileLock(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
    }
    // The host grants an exclusive lock only to a descriptor open for writing, yet Windows
    // locks a range exclusively whatever the access. A reader takes a shared lock and keeps
    // it only when nobody else holds any lock on the range, so no two readers hold it
    // together: two that race may both give up, but never both succeed.
    struct flock probe = lock;
    probe.l_type = F_WRLCK;
    if (fileLock(fd, F_OFD_GETLK, &probe) != 0) return errno;
    if (probe.l_type != F_UNLCK) return EAGAIN;
    lock.l_type = F_RDLCK;
    if (fileLock(fd, F_OFD_SETLK, &lock) != 0) return errno;
    probe = lock;
    probe.l_type = F_WRLCK;
    if (fileLock(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK) return 0;
    lock.l_type = F_UNLCK;
    fileLock(fd, F_OFD_SETLK, &lock);
    return EAGAIN;
}

// The host's side of one lock or unlock, for CrtRangeLock: 0 or the host's errno. The range
// is kept where the host keeps it for the C runtime, off the sharing records of the file's
// opens, which any offset of the C runtime's would otherwise reach.
int hostUnlock(int host, int64_t start, int64_t length) noexcept {
    int64_t at = 0, bytes = 0;
    CrtRangeOnHost(start, length, &at, &bytes);
    struct flock lock{};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(at);
    lock.l_len = static_cast<off_t>(bytes);
    return fileLock(host, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

int hostLock(int host, int64_t start, int64_t length) noexcept {
    int64_t at = 0, bytes = 0;
    CrtRangeOnHost(start, length, &at, &bytes);
    return tryLock(host, static_cast<off_t>(at), static_cast<off_t>(bytes));
}

}  // namespace

int crtLocking(int fd, int mode, int32_t nbytes) noexcept {
    CrtCall call(fd);
    if (!call) return -1;   // errno EBADF: a handle value, or a host descriptor the runtime keeps
    off_t here = lseek(call.host(), 0, SEEK_CUR);
    if (here < 0 || nbytes < 0 || mode < 0 || mode > 4) {
        errno = here < 0 ? CrtErrnoFromHost(errno) : 22;  // EINVAL
        return -1;
    }
    // The host reads a length of zero as "to the end of the file"; a range of no bytes
    // holds nothing, so there is nothing to take or to give back.
    if (nbytes == 0) return 0;
    if (mode == 0) {
        // Only a range this open locked, whole: anything else is EACCES, as on Windows.
        int e = CrtRangeLock(fd, call.host(), here, nbytes, true, hostUnlock);
        if (e == 0) return 0;
        errno = CrtErrnoFromHost(e);
        return -1;
    }
    // The C runtime's locks are all exclusive: the "read" modes lock as the others do.
    bool retry = mode == 1 || mode == 3;
    for (int attempt = 0; attempt < (retry ? 10 : 1); ++attempt) {
        int e = CrtRangeLock(fd, call.host(), here, nbytes, false, hostLock);
        if (e == 0) return 0;
        if (e != EAGAIN && e != EACCES) {
            errno = CrtErrnoFromHost(e);
            return -1;
        }
        if (retry && attempt < 9) {
            struct timespec second{1, 0};
            nanosleep(&second, nullptr);
        }
    }
    errno = retry ? 36 : 13;  // EDEADLOCK after the retries, EACCES at once
    return -1;
}

int crtHeapmin() noexcept {
    malloc_trim(0);
    return 0;
}

}  // namespace kv::win
