// windows/winapi_file.cpp: the C runtime's descriptor layer and the handle calls made on
// its descriptors, over POSIX descriptors (a handle value lies in a range of its own, see
// winapi.h), and the few calls that name files: CreateFileW, GetFullPathNameW.
// Failures leave the Windows C runtime's errno numbers, which is what Kavrel code sees.

#include "winapi.h"
#include "winapi_handles.h"
#include "winapi_iocp.h"
#include "internal/alloc_guard.h"
#include "winapi_pipe.h"
#include "winapi_mapping.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include "internal/utf8_unit.h"

namespace kv::win {
namespace {

int failWithHostErrno() noexcept {
    errno = CrtErrnoFromHost(errno);
    return -1;
}

// Which host descriptors are C-runtime descriptors: one bit per number. Reads take no lock
// (every read and write asks, and so does a signal handler); the bits of the first 64 Ki
// numbers are static, those of higher numbers (possible only under a raised descriptor
// limit) are allocated a block at a time and never freed, so a reader never meets a block
// going away.
constexpr int kBlockBits = 1 << 16;
constexpr int kBlockWords = kBlockBits / 64;
constexpr int kBlocks = kDescriptorLimit / kBlockBits;
std::atomic<uint64_t> firstBlock[kBlockWords];
std::atomic<std::atomic<uint64_t> *> higherBlocks[kBlocks];

// The calls inside the host on each number, laid out in blocks as the marks are (a block of
// counts exists before its block of marks). A close while another thread is inside a call
// must not free the number under that call: a text-mode read goes back to the host for the
// byte after a CR, a write loops over its chunks, and the host may meanwhile have given the
// number to a socket or a library's file. The low bits count the calls; kClosing says the
// descriptor was closed meanwhile, kParked that its number holds a dead stand-in until the
// last call leaves and closes it.
constexpr uint32_t kClosing = 1u << 31;
constexpr uint32_t kParked = 1u << 30;
constexpr uint32_t kCallsMask = kParked - 1;
std::atomic<uint32_t> firstCalls[kBlockBits];
std::atomic<std::atomic<uint32_t> *> higherCalls[kBlocks];

// Which descriptors are in text mode, one bit per number in blocks as the marks are (a block
// of these exists before its block of marks): the writer that runs in a signal handler must
// translate line ends without the lock of the mode table. The table stays the authority;
// this copy follows it under that lock (modesChanged).
std::atomic<uint64_t> firstText[kBlockWords];
std::atomic<std::atomic<uint64_t> *> higherText[kBlocks];

/// The word holding fd's text bit; null for a number outside the range or whose block does
/// not exist.
std::atomic<uint64_t> *textWordOf(int fd) noexcept {
    if (!IsDescriptorNumber(fd)) return nullptr;
    int block = fd / kBlockBits, word = (fd % kBlockBits) / 64;
    if (block == 0) return &firstText[word];
    std::atomic<uint64_t> *bits = higherText[block].load(std::memory_order_acquire);
    return bits ? &bits[word] : nullptr;
}

/// fd's count of calls; null for a number outside the range or whose block does not exist.
std::atomic<uint32_t> *callsOf(int fd) noexcept {
    if (!IsDescriptorNumber(fd)) return nullptr;
    int block = fd / kBlockBits;
    if (block == 0) return &firstCalls[fd];
    std::atomic<uint32_t> *calls = higherCalls[block].load(std::memory_order_acquire);
    return calls ? &calls[fd % kBlockBits] : nullptr;
}

/// The word holding fd's bit; null for a number outside the range, or when its block does
/// not exist (yet: with `make`, null only when memory ran out).
std::atomic<uint64_t> *crtWordOf(int fd, bool make) noexcept {
    if (!IsDescriptorNumber(fd)) return nullptr;
    int block = fd / kBlockBits, word = (fd % kBlockBits) / 64;
    if (block == 0) return &firstBlock[word];
    std::atomic<uint64_t> *bits = higherBlocks[block].load(std::memory_order_acquire);
    if (!bits && make) {
        if (!higherCalls[block].load(std::memory_order_acquire)) {
            auto *calls = new (std::nothrow) std::atomic<uint32_t>[kBlockBits]();
            if (!calls) return nullptr;
            std::atomic<uint32_t> *none = nullptr;
            if (!higherCalls[block].compare_exchange_strong(none, calls, std::memory_order_acq_rel))
                delete[] calls;   // another thread's block won
        }
        if (!higherText[block].load(std::memory_order_acquire)) {
            auto *text = new (std::nothrow) std::atomic<uint64_t>[kBlockWords]();
            if (!text) return nullptr;
            std::atomic<uint64_t> *none = nullptr;
            if (!higherText[block].compare_exchange_strong(none, text, std::memory_order_acq_rel))
                delete[] text;   // another thread's block won
        }
        auto *fresh = new (std::nothrow) std::atomic<uint64_t>[kBlockWords]();
        if (!fresh) return nullptr;
        if (higherBlocks[block].compare_exchange_strong(bits, fresh, std::memory_order_acq_rel))
            bits = fresh;
        else
            delete[] fresh;   // another thread's block won; `bits` is that one
    }
    return bits ? &bits[word] : nullptr;
}

uint64_t crtBitOf(int fd) noexcept { return uint64_t{1} << (fd % 64); }

void setTextMark(int fd, bool text) noexcept {
    std::atomic<uint64_t> *word = textWordOf(fd);
    if (!word) return;   // no block: no descriptor there either
    if (text) word->fetch_or(crtBitOf(fd), std::memory_order_release);
    else word->fetch_and(~crtBitOf(fd), std::memory_order_release);
}

bool textMarked(int fd) noexcept {
    const std::atomic<uint64_t> *word = textWordOf(fd);
    return word && (word->load(std::memory_order_acquire) & crtBitOf(fd)) != 0;
}

/// Marks fd a C-runtime descriptor; false with errno ENOMEM when its block cannot be made.
bool markCrtDescriptor(int fd) noexcept {
    std::atomic<uint64_t> *word = crtWordOf(fd, true);
    if (!word) {
        errno = 12;  // ENOMEM
        return false;
    }
    word->fetch_or(crtBitOf(fd), std::memory_order_seq_cst);
    return true;
}

/// Unmarks fd; whether this call took the mark off. Before the host closes it: once closed,
/// the number may come back at once in another thread as a socket or a library's file,
/// which must never be taken for fd.
bool unmarkCrtDescriptor(int fd) noexcept {
    std::atomic<uint64_t> *word = crtWordOf(fd, false);
    return word && (word->fetch_and(~crtBitOf(fd), std::memory_order_seq_cst) & crtBitOf(fd)) != 0;
}

/// The number a descriptor closed under a running call is parked on: the read end of a pipe
/// without writers, so that what is left of the call reads nothing and fails to write. Made
/// at the first such close and kept; -1 when it cannot be made.
int standIn() noexcept {
    static std::atomic<int> made{-1};
    int fd = made.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) return -1;
    ::close(ends[1]);
    if (made.compare_exchange_strong(fd, ends[0], std::memory_order_acq_rel)) return ends[0];
    ::close(ends[0]);   // another thread's stand-in won; `fd` is that one
    return fd;
}

/// Closes the host descriptor of fd, whose mark the caller just took off: at once when no
/// call is inside, else by putting the stand-in over it (the file is closed, the number stays
/// taken) for the last call to close. The host's result, as ::close gives it.
int closeNumber(int fd) noexcept {
    std::atomic<uint32_t> *calls = callsOf(fd);   // made before the mark was
    uint32_t seen = calls->fetch_or(kClosing, std::memory_order_seq_cst);
    uint32_t expected = kClosing;
    if ((seen & kCallsMask) == 0 && calls->compare_exchange_strong(expected, 0, std::memory_order_seq_cst))
        return ::close(fd);
    int spare = standIn();
    if (spare < 0 || ::dup3(spare, fd, O_CLOEXEC) < 0) {
        // Nothing to park the number on: closed as it was before calls were counted.
        calls->fetch_and(~kClosing, std::memory_order_seq_cst);
        return ::close(fd);
    }
    uint32_t now = calls->fetch_or(kParked, std::memory_order_seq_cst) | kParked;
    expected = kClosing | kParked;
    if (now == expected && calls->compare_exchange_strong(expected, 0, std::memory_order_seq_cst)) ::close(fd);
    return 0;
}

/// In a child forked without exec only the forking thread runs: the calls other threads were
/// inside never leave there, so the counts start again from none, and a number parked for
/// such a call, or left by a close cut short by the fork, is closed now instead of never.
void callsAfterFork() noexcept {
    for (int block = 0; block < kBlocks; block++) {
        std::atomic<uint32_t> *calls = block == 0 ? firstCalls : higherCalls[block].load(std::memory_order_acquire);
        if (!calls) continue;
        for (int i = 0; i < kBlockBits; i++) {
            uint32_t state = calls[i].load(std::memory_order_relaxed);
            if (state == 0) continue;
            calls[i].store(0, std::memory_order_relaxed);
            if (state & kClosing) ::close(block * kBlockBits + i);
        }
    }
}

/// The standard streams open as the library loads are the first C-runtime descriptors, as
/// the C runtime takes its first three from the process's standard handles.
struct StandardDescriptors {
    StandardDescriptors() noexcept {
        for (int fd = 0; fd < 3; fd++)
            if (fcntl(fd, F_GETFD) >= 0) markCrtDescriptor(fd);
    }
} standardDescriptors;

/// -1 with errno EACCES and `why` as the last error (and in *refusal); fd, if open, closed.
int refuseOpen(int fd, DWORD why, DWORD *refusal) noexcept {
    if (fd >= 0) ::close(fd);
    if (refusal) *refusal = why;
    SetLastError(why);
    errno = EACCES;
    return -1;
}

/// ::open of an existing file or a new one, telling which (*created): a file this open makes
/// is nobody's read-only file yet, whatever mode it gets. A name that appears and vanishes
/// under the attempts, or a link to nowhere (which O_EXCL refuses), ends in a plain open
/// that counts as opening an existing file.
int openOrCreate(const char *host, int flags, mode_t mode, bool *created) noexcept {
    *created = false;
    if ((flags & O_CREAT) && !(flags & O_EXCL)) {
        for (int attempt = 0; attempt < 3; attempt++) {
            int fd = ::open(host, flags | O_EXCL, mode);
            if (fd >= 0) {
                *created = true;
                return fd;
            }
            if (errno != EEXIST) return -1;
            fd = ::open(host, flags & ~O_CREAT, mode);
            if (fd >= 0 || errno != ENOENT) return fd;
        }
        return ::open(host, flags, mode);
    }
    int fd = ::open(host, flags, mode);
    *created = fd >= 0 && (flags & O_CREAT);
    return fd;
}

/// Empties the regular file open as fd: through fd when it may write, else (a read-only
/// open that asked to truncate) through a writable descriptor of that same open file, which
/// the name might no longer reach. 0, or -1 with errno.
int emptyOpenFile(int fd, int access) noexcept {
    if (access != O_RDONLY) return ::ftruncate(fd, 0);
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int writer = ::open(self, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (writer < 0) return -1;
    int rc = ::ftruncate(writer, 0);
    int e = errno;
    ::close(writer);
    errno = e;
    return rc;
}

// ::open as Windows opens a file by name, refusing where the host would go ahead, each time
// with EACCES, the Windows error (also in *refusal) as the last error, and the file as it
// was: a folder, whatever the access (ERROR_ACCESS_DENIED); writing to or emptying a file
// with the read-only attribute, whoever asks, the super-user too (ERROR_ACCESS_DENIED); and
// emptying a file with a view mapped in this process, whose users would lose the view's
// pages (ERROR_USER_MAPPED_FILE). The file is looked at through the descriptor just opened,
// never by name beforehand, and emptied only after that: the name may be given another file
// or mode in between, the open file may not, so a read-only file is never emptied.
int openAsWindows(const char *host, int flags, mode_t mode, DWORD *refusal = nullptr) noexcept {
    const int access = flags & O_ACCMODE;
    const bool emptying = flags & O_TRUNC;
    const bool writing = access != O_RDONLY || emptying;
    bool created = false;
    int fd = writing ? openOrCreate(host, flags & ~O_TRUNC, mode, &created) : ::open(host, flags, mode);
    if (fd < 0) return errno == EISDIR ? refuseOpen(-1, ERROR_ACCESS_DENIED, refusal) : -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (S_ISDIR(st.st_mode) || (writing && !created && HasReadOnlyAttribute(st.st_mode)))
        return refuseOpen(fd, ERROR_ACCESS_DENIED, refusal);
    if (!emptying || !S_ISREG(st.st_mode)) return fd;
    if (MappedFileExtent(fd) > 0) return refuseOpen(fd, ERROR_USER_MAPPED_FILE, refusal);
    if (st.st_size != 0 && emptyOpenFile(fd, access) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool isSep(Kv_wchar c) noexcept { return c == u'\\' || c == u'/'; }

/// A write to a pipe whose reader is gone must fail with EPIPE as on Windows, not end the
/// process: the host's broken-pipe signal is ignored once, unless the embedder set a handler.
void ignoreBrokenPipeSignal() noexcept {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    struct sigaction current{};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}

/// FILETIME: 100 ns units since 1601-01-01.
FILETIME fileTimeOf(const struct timespec &ts) noexcept {
    uint64_t v = static_cast<uint64_t>(ts.tv_sec + 11644473600LL) * 10000000ULL +
                 static_cast<uint64_t>(ts.tv_nsec) / 100u;
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

int hostOpenFlags(int crt) noexcept {
    int f = 0;
    switch (crt & 3) {
        case CRT_O_WRONLY: f = O_WRONLY; break;
        case CRT_O_RDWR: f = O_RDWR; break;
        default: f = O_RDONLY; break;
    }
    if (crt & CRT_O_APPEND) f |= O_APPEND;
    if (crt & CRT_O_CREAT) f |= O_CREAT;
    if (crt & CRT_O_TRUNC) f |= O_TRUNC;
    if (crt & CRT_O_EXCL) f |= O_EXCL;
    if (crt & CRT_O_NOINHERIT) f |= O_CLOEXEC;
    return f;
}

}  // namespace

DWORD WinErrorFromHostPath(int e, const char *hostPath) noexcept {
    if (e != ENOENT || !hostPath) return WinErrorFromHost(e);
    // Windows tells a missing file from a missing folder on the way to it: the folder part
    // (up to the last separator, trailing ones aside) is looked at on its own.
    size_t n = strlen(hostPath);
    while (n > 1 && hostPath[n - 1] == '/') n--;
    size_t cut = n;
    while (cut > 0 && hostPath[cut - 1] != '/') cut--;
    if (cut <= 1) return ERROR_FILE_NOT_FOUND;   // in the current folder or the root
    char *folder = strndup(hostPath, cut);      // the separator stays: only a folder passes
    if (!folder) return ERROR_FILE_NOT_FOUND;
    struct stat st;
    bool missing = stat(folder, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    free(folder);
    return missing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
}

char *HostPathFromWide(const Kv_wchar *path) noexcept {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    size_t n = 0;
    while (path[n]) n++;
    const Kv_wchar *p = path, *end = path + n;
    // "\\?\C:\x" and "\\.\C:\x" name the same file as "C:\x".
    if (n >= 6 && isSep(p[0]) && isSep(p[1]) && (p[2] == u'?' || p[2] == u'.') && isSep(p[3]) && p[5] == u':')
        p += 4;
    else if (n >= 2 && isSep(p[0]) && isSep(p[1])) {
        errno = ENOENT;  // UNC names and devices other than drive C: do not exist here
        return nullptr;
    }
    if (end - p >= 2 && p[1] == u':') {
        if (p[0] != u'C' && p[0] != u'c') {
            errno = ENOENT;
            return nullptr;
        }
        p += 2;
    }
    // The null device keeps its Windows name.
    static const char16_t nul[] = u"NUL";
    if (end - p == 3) {
        bool same = true;
        for (int i = 0; i < 3; i++)
            if ((p[i] | 0x20) != (nul[i] | 0x20)) same = false;
        if (same) return strdup("/dev/null");
    }
    size_t cap = static_cast<size_t>(end - p) * 3 + 1;
    char *out = static_cast<char *>(malloc(cap));
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t o = 0;
    while (p < end) {
        uint32_t c = *p++;
        if (c == u'\\') c = '/';
        if (c >= 0xD800 && c <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            out[o++] = static_cast<char>(c - 0xDC00);  // an escaped undecodable byte
            continue;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            free(out);
            errno = EINVAL;
            return nullptr;
        }
        o += kv::writeUtf8(c, out + o);
    }
    out[o] = '\0';
    return out;
}

bool HasReadOnlyAttribute(unsigned hostMode) noexcept { return S_ISREG(hostMode) && !(hostMode & S_IWUSR); }

int OpenHostAsWindows(const char *host, int hostFlags, unsigned mode) noexcept {
    return openAsWindows(host, hostFlags, static_cast<mode_t>(mode));
}

Kv_wchar *WidePathFromHost(const char *path) noexcept {
    size_t n = strlen(path);
    Kv_wchar *out = static_cast<Kv_wchar *>(malloc((n + 3) * sizeof(Kv_wchar)));
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t o = 0;
    if (path[0] == '/') {
        out[o++] = u'C';
        out[o++] = u':';
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(path), *end = p + n;
    while (p < end) {
        uint32_t c = *p;
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && p + len <= end;
        for (int i = 1; ok && i < len; i++) ok = (p[i] & 0xC0) == 0x80;
        if (!ok) {
            out[o++] = static_cast<Kv_wchar>(0xDC00 + c);  // keep undecodable bytes recoverable
            p++;
            continue;
        }
        if (len == 1) c = *p;
        else if (len == 2) c = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        else if (len == 3) c = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        else c = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        p += len;
        if (c == '/') c = u'\\';
        if (c >= 0x10000) {
            c -= 0x10000;
            out[o++] = static_cast<Kv_wchar>(0xD800 + (c >> 10));
            out[o++] = static_cast<Kv_wchar>(0xDC00 + (c & 0x3FF));
        } else {
            out[o++] = static_cast<Kv_wchar>(c);
        }
    }
    out[o] = 0;
    return out;
}

namespace {

/// The file a descriptor names, to tell it from a later one under the same number.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId &o) const noexcept { return dev == o.dev && ino == o.ino; }
};

bool fileIdOf(int fd, FileId *id) noexcept {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *id = FileId{st.st_dev, st.st_ino};
    return true;
}

std::mutex modesMutex;

/// Bytes taken from the host that no reader has had yet, oldest first and as the host gave
/// them (before any line-end translation): the byte read ahead after a CR where the
/// descriptor cannot seek back, or all that a text read took before a signal cut it. A few
/// bytes live inline, so keeping the usual single byte can never fail; more go to the C
/// heap, where running out of memory is an answer instead of an abort.
class KeptBytes {
public:
    KeptBytes() noexcept = default;
    KeptBytes(KeptBytes &&other) noexcept { *this = std::move(other); }
    KeptBytes &operator=(KeptBytes &&other) noexcept {
        if (this == &other) return *this;
        free(heap_);
        heap_ = other.heap_;
        size_ = other.size_;
        memcpy(inline_, other.inline_, sizeof inline_);
        other.heap_ = nullptr;
        other.size_ = 0;
        return *this;
    }
    KeptBytes(const KeptBytes &) = delete;
    KeptBytes &operator=(const KeptBytes &) = delete;
    ~KeptBytes() { free(heap_); }

    bool empty() const noexcept { return size_ == 0; }
    unsigned char front() const noexcept { return data()[0]; }

    /// Moves up to `count` bytes from the front into buf; how many.
    size_t take(unsigned char *buf, size_t count) noexcept {
        size_t n = count < size_ ? count : size_;
        memcpy(buf, data(), n);
        drop(n);
        return n;
    }

    /// Forgets the first n bytes (n at most the size).
    void drop(size_t n) noexcept {
        unsigned char *from = data();
        size_t left = size_ - n;
        if (heap_ && left <= sizeof inline_) {
            memcpy(inline_, from + n, left);
            free(heap_);
            heap_ = nullptr;
        } else {
            memmove(from, from + n, left);
        }
        size_ = left;
    }

    /// Puts n bytes in front of those kept; false, nothing changed, when memory runs out.
    bool prepend(const unsigned char *bytes, size_t n) noexcept {
        size_t total = size_ + n;
        if (total <= sizeof inline_) {   // then nothing is on the heap either
            memmove(inline_ + n, inline_, size_);
            memcpy(inline_, bytes, n);
        } else {
            auto *grown = static_cast<unsigned char *>(malloc(total));
            if (!grown) return false;
            memcpy(grown, bytes, n);
            memcpy(grown + n, data(), size_);
            free(heap_);
            heap_ = grown;
        }
        size_ = total;
        return true;
    }

private:
    unsigned char *data() noexcept { return heap_ ? heap_ : inline_; }
    const unsigned char *data() const noexcept { return heap_ ? heap_ : inline_; }

    unsigned char *heap_ = nullptr;   // set exactly when size_ passes the inline room
    size_t size_ = 0;
    unsigned char inline_[16];
};

// How a descriptor in a translated mode reads and writes; binary descriptors (the default)
// have no entry. The file is kept with the mode: a descriptor closed without crtClose leaves
// its entry behind, and a later descriptor under the same number must not inherit it.
struct Translation {
    int mode = 0;           // CRT_O_TEXT, a Unicode mode (recorded only), or binary while
                            // bytes kept or given back wait
    FileId id{};
    bool atCtrlZ = false;   // a text read met Ctrl+Z: the end of the data until a seek
    KeptBytes kept;         // come before anything the host has, whatever the mode
    // Bytes a reader took and gave back (crtPushBack) because it could not hand them on:
    // read already, so translated already; they come first of all, as they are.
    KeptBytes given;

    bool holdsBytes() const noexcept { return !kept.empty() || !given.empty(); }
};
std::map<int, Translation> modes;
// Whether any descriptor has an entry: reads and writes look only then, so binary I/O takes
// no lock. Stored under modesMutex.
std::atomic<bool> anyModes{false};
// Descriptors whose handle the program was given by crtGetOsfhandle: the handle still
// belongs to the descriptor.
std::map<int, FileId> lent;
// Descriptors made by crtOpenOsfhandle, with the handle they were made for and the host
// descriptor behind it (a named-pipe end's connection for a pipe end): while that descriptor
// still names the same file, crtGetOsfhandle gives that handle back, as on Windows, where the
// new descriptor wraps the handle itself. `owns`: no descriptor owned the handle (one from
// CreateFile, CreatePipe, CreateNamedPipe or DuplicateHandle), so it passed to the new
// descriptor and closing that closes the handle too.
struct Wrapped {
    int handleFd;
    FileId id;
    bool owns;
    HANDLE handle;
};
std::map<int, Wrapped> wrapped;

// A child forked without exec runs only the forking thread: the fork waits until no other
// thread is inside the mode tables, so that the child never finds modesMutex held for good
// or a table half changed. The lock is taken last of all (no other lock is ever taken under
// it), so waiting for it before a fork cannot wait on a lock the forking thread holds.
void lockTablesForFork() noexcept { modesMutex.lock(); }
void unlockTablesAfterFork() noexcept { modesMutex.unlock(); }
void freshTablesAfterFork() noexcept {
    modesMutex.unlock();
    callsAfterFork();
}
struct ForkHooks {
    ForkHooks() noexcept { pthread_atfork(lockTablesForFork, unlockTablesAfterFork, freshTablesAfterFork); }
} forkHooks;

// After fd's entry changed (or went). Caller holds modesMutex.
void modesChanged(int fd) noexcept {
    anyModes.store(!modes.empty(), std::memory_order_release);
    auto it = modes.find(fd);
    setTextMark(fd, it != modes.end() && it->second.mode == CRT_O_TEXT);
}

/// The translation mode that open flags ask for, or `fallback` when they name none. Binary
/// wins over every text mode given with it.
int modeOfFlags(int flags, int fallback) noexcept {
    if (flags & CRT_O_BINARY) return CRT_O_BINARY;
    for (int unicode : {CRT_O_U8TEXT, CRT_O_U16TEXT, CRT_O_WTEXT})
        if (flags & unicode) return unicode;
    return (flags & CRT_O_TEXT) ? CRT_O_TEXT : fallback;
}

/// A fresh entry in `mode` for the file fd names now.
Translation translationOf(int fd, int mode) noexcept {
    Translation t;
    t.mode = mode;
    (void)fileIdOf(fd, &t.id);
    return t;
}

/// The entry of fd, or null; a stale one (another file under the number) is dropped. Caller
/// holds modesMutex.
Translation *entryOf(int fd) noexcept {
    auto it = modes.find(fd);
    if (it == modes.end()) return nullptr;
    FileId now{};
    if (fileIdOf(fd, &now) && now == it->second.id) return &it->second;
    modes.erase(it);
    modesChanged(fd);
    return nullptr;
}

/// The text-mode entry of fd, or null. Caller holds modesMutex.
Translation *textEntry(int fd) noexcept {
    Translation *t = entryOf(fd);
    return t && t->mode == CRT_O_TEXT ? t : nullptr;
}

/// The entry that bytes taken from fd are kept in: fd's own, or, when another thread set fd
/// binary meanwhile (which drops an entry with nothing kept), a fresh binary one, as
/// crtSetmode keeps one for bytes waiting. Null when fd names another file than `id` by now:
/// the descriptor those bytes came from is gone. Caller holds modesMutex.
Translation *entryForKeeping(int fd, const FileId &id) noexcept {
    if (Translation *t = entryOf(fd)) return t;
    FileId now{};
    if (!fileIdOf(fd, &now) || !(now == id)) return nullptr;
    Translation *t = &(modes[fd] = translationOf(fd, CRT_O_BINARY));
    modesChanged(fd);
    return t;
}

/// Puts bytes taken from fd back in front of what it keeps; false when memory ran out.
bool keepInFront(int fd, const FileId &id, const unsigned char *bytes, size_t n) noexcept {
    std::lock_guard<std::mutex> guard(modesMutex);
    Translation *t = entryForKeeping(fd, id);
    if (!t) return true;   // nobody can read them any more
    if (t->kept.prepend(bytes, n)) return true;
    if (t->mode == CRT_O_BINARY && !t->holdsBytes()) {
        modes.erase(fd);
        modesChanged(fd);
    }
    return false;
}

/// What fd has ready now, up to `room` bytes, without waiting for more: 0 when nothing is
/// there (a failure is left for the next read to meet).
size_t takeWaiting(int fd, unsigned char *buf, size_t room) noexcept {
    int saved = errno;
    size_t got = 0;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN)) {
        ssize_t n = ::read(fd, buf, room);
        if (n > 0) got = static_cast<size_t>(n);
    }
    errno = saved;
    return got;
}

/// CR LF becomes LF, in place, over the first `end` of the n bytes in buf; `after` is the
/// byte that follows the n (-1: not known, the CR stays). The length left.
size_t joinLineEnds(unsigned char *buf, size_t end, size_t n, int after) noexcept {
    size_t out = 0;
    for (size_t i = 0; i < end; i++) {
        unsigned char c = buf[i];
        if (c == '\r' && (i + 1 < n ? buf[i + 1] : after) == '\n') {
            c = '\n';
            if (i + 1 < end) i++;
        }
        buf[out++] = c;
    }
    return out;
}

// A read of a descriptor that has an entry. In text mode CR LF becomes LF, and Ctrl+Z ends
// the data of a file or pipe (not of a terminal, whose Ctrl+Z is a key like any other) until
// the next seek. A CR at the end of what the host gave is decided by the next byte, read
// ahead and put back (or kept where the descriptor cannot seek). Kept bytes come first in
// every mode, followed by what the host has ready then: the C runtime's read puts its
// look-ahead byte in front of what its one host read brings, but that read would wait for
// more while holding a byte the caller could have, and this one never does. False when fd
// has no entry, or only a binary one with nothing kept.
bool textRead(int fd, unsigned char *buf, unsigned count, int *result) noexcept {
    bool text;
    size_t n;        // bytes in buf, as the host gave them
    int after = -1;  // the byte that follows them, where the kept bytes tell
    FileId id{};
    {
        std::lock_guard<std::mutex> guard(modesMutex);
        Translation *t = entryOf(fd);
        if (!t) return false;
        text = t->mode == CRT_O_TEXT;
        if (!text && !t->holdsBytes()) return false;
        *result = 0;
        if (count == 0) return true;
        if (!t->given.empty()) {
            // Given back by a reader that could not hand them on: they were the next bytes
            // before Ctrl+Z or anything kept, and the reader translated them already.
            *result = static_cast<int>(t->given.take(buf, count));
            if (t->mode == CRT_O_BINARY && !t->holdsBytes()) {
                modes.erase(fd);
                modesChanged(fd);
            }
            return true;
        }
        if (text && t->atCtrlZ) return true;
        id = t->id;
        n = t->kept.take(buf, count);
        if (text && n > 0 && buf[n - 1] == '\r' && !t->kept.empty()) {
            // The byte that decides the CR is kept too: taken here, where no other read can
            // take it first.
            after = t->kept.front();
            if (after == '\n') t->kept.drop(1);
        }
        if (t->mode == CRT_O_BINARY && !t->holdsBytes()) {
            modes.erase(fd);
            modesChanged(fd);
        }
    }
    if (n == 0) {
        ssize_t got = ::read(fd, buf, count);
        if (got < 0) {
            *result = failWithHostErrno();
            return true;
        }
        n = static_cast<size_t>(got);
    } else if (n < count) {
        n += takeWaiting(fd, buf + n, count - n);
    }
    if (!text) {
        *result = static_cast<int>(n);
        return true;
    }
    size_t end = n;
    bool ctrlZ = false;
    if (isatty(fd) != 1) {
        if (const void *z = memchr(buf, 0x1A, n)) {
            end = static_cast<size_t>(static_cast<const unsigned char *>(z) - buf);
            ctrlZ = true;
        }
    }
    int keep = -1;  // the byte read ahead after the CR, which the descriptor cannot take back
    if (!ctrlZ && end > 0 && buf[end - 1] == '\r' && after < 0) {
        unsigned char next = 0;
        ssize_t m = ::read(fd, &next, 1);
        if (m < 0 && errno == EINTR) {
            // A signal while waiting for the byte after a CR: the read ends, failing with
            // EINTR so that the caller runs the signal handlers (a Ctrl+C must end a read
            // whose writer sends nothing more), and all it took waits for the next read: a
            // handler that raises must not cost the bytes before the CR.
            if (keepInFront(fd, id, buf, n)) {
                errno = 4;  // EINTR
                *result = -1;
                return true;
            }
            // No memory to keep them: what came before the CR goes out now, the CR waits.
            if (n > 1 && keepInFront(fd, id, buf + n - 1, 1)) end = --n;
        } else if (m == 1) {
            after = next;
            if (next != '\n' && ::lseek(fd, -1, SEEK_CUR) < 0) keep = next;
        }
    }
    size_t out = joinLineEnds(buf, end, n, after);
    if (ctrlZ || keep >= 0) {
        std::lock_guard<std::mutex> guard(modesMutex);
        Translation *t = keep >= 0 ? entryForKeeping(fd, id) : entryOf(fd);
        if (t && t->mode == CRT_O_TEXT) t->atCtrlZ = t->atCtrlZ || ctrlZ;
        if (t && keep >= 0) {
            unsigned char byte = static_cast<unsigned char>(keep);
            (void)t->kept.prepend(&byte, 1);   // inline room, unless a racing read filled it
        }
    }
    *result = static_cast<int>(out);
    return true;
}

/// Writes count bytes with each LF as CR LF, translating through `chunk` (room for at least
/// two bytes) so that nothing is allocated. The result counts the caller's bytes, as the C
/// runtime's does: those whose translation went out whole; -1 with errno when nothing did.
int writeTranslated(int fd, const unsigned char *buf, unsigned count, unsigned char *chunk,
                    size_t room) noexcept {
    unsigned done = 0;  // the caller's bytes whose translation is written whole
    while (done < count) {
        unsigned take = 0;
        size_t len = 0;
        while (done + take < count && len + 2 <= room) {
            unsigned char c = buf[done + take++];
            if (c == '\n') chunk[len++] = '\r';
            chunk[len++] = c;
        }
        size_t written = 0;
        while (written < len) {
            ssize_t n = ::write(fd, chunk + written, len - written);
            if (n >= 0) {
                written += static_cast<size_t>(n);
                continue;
            }
            if (done == 0 && written == 0) return failWithHostErrno();
            // Report what went out: the caller's bytes wholly written before the failure.
            for (size_t i = 0, at = 0; i < take; i++) {
                at += buf[done + i] == '\n' ? 2 : 1;
                if (at > written) break;
                done++;
            }
            return static_cast<int>(done);
        }
        done += take;
    }
    return static_cast<int>(done);
}

// A write in text mode: each LF goes out as CR LF. False when fd is not in text mode.
bool textWrite(int fd, const unsigned char *buf, unsigned count, int *result) noexcept {
    {
        std::lock_guard<std::mutex> guard(modesMutex);
        if (!textEntry(fd)) return false;
    }
    unsigned char chunk[8192];
    *result = writeTranslated(fd, buf, count, chunk, sizeof chunk);
    return true;
}

/// Drops every record under fd's number (an earlier descriptor there may have been closed
/// without crtClose) and gives fd an entry in `mode` unless that is binary.
void resetRecords(int fd, int mode) noexcept {
    std::lock_guard<std::mutex> guard(modesMutex);
    modes.erase(fd);
    lent.erase(fd);
    wrapped.erase(fd);
    if (mode != CRT_O_BINARY) modes[fd] = translationOf(fd, mode);
    modesChanged(fd);
}

/// A descriptor the host just gave out becomes a C-runtime descriptor in `mode`. False with
/// errno ENOMEM, the descriptor closed, when it cannot be marked.
bool takeNewDescriptor(int fd, int mode) noexcept {
    if (!markCrtDescriptor(fd)) {
        ::close(fd);
        errno = 12;  // ENOMEM
        return false;
    }
    resetRecords(fd, mode);
    return true;
}

// ---- descriptors handed to a spawned or exec'd program ----
// The parent's inheritable descriptors travel to the child in one environment entry, each as
// "fd:mode:dev:ino;" (mode 't' or 'b'). The child takes a listed number only while it names
// the same file there, so an entry carried on by a program that is not ours, past a
// redirection or into a process that embeds the runtime, never makes a stranger's
// descriptor a C-runtime one.

/// A growable text for the entry; `ok` turns false for good when memory runs out.
struct EntryText {
    char *text = nullptr;
    size_t length = 0, capacity = 0;
    bool ok = true;
    void append(const char *s, size_t n) noexcept {
        if (!ok) return;
        if (length + n + 1 > capacity) {
            size_t grown = capacity ? capacity * 2 : 256;
            while (grown < length + n + 1) grown *= 2;
            char *bigger = static_cast<char *>(realloc(text, grown));
            if (!bigger) {
                ok = false;
                return;
            }
            text = bigger;
            capacity = grown;
        }
        memcpy(text + length, s, n);
        length += n;
        text[length] = '\0';
    }
    void append(const char *s) noexcept { append(s, strlen(s)); }
    void appendNumber(uint64_t v) noexcept {
        char digits[21];
        size_t n = sizeof digits;
        do {
            digits[--n] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        append(digits + n, sizeof digits - n);
    }
};

/// Adds fd to the entry when it is open and would survive the exec; caller holds modesMutex.
void describeInheritable(int fd, EntryText &out) noexcept {
    int flags = fcntl(fd, F_GETFD);
    struct stat st;
    if (flags < 0 || (flags & FD_CLOEXEC) || fstat(fd, &st) != 0) return;
    // Only the plain text mode goes over; a Unicode mode reaches the child as text, the
    // child's runtime knowing no more of a descriptor than text or binary.
    Translation *t = entryOf(fd);
    bool text = t && t->mode != CRT_O_BINARY;
    out.appendNumber(static_cast<uint64_t>(fd));
    out.append(text ? ":t:" : ":b:");
    out.appendNumber(static_cast<uint64_t>(st.st_dev));
    out.append(":");
    out.appendNumber(static_cast<uint64_t>(st.st_ino));
    out.append(";");
}

/// Reads a decimal number at *p up to `stop`; false for anything else.
bool parseNumber(const char **p, char stop, uint64_t *value) noexcept {
    const char *s = *p;
    uint64_t v = 0;
    if (*s < '0' || *s > '9') return false;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<uint64_t>(*s - '0');
    }
    if (*s != stop) return false;
    *p = s + 1;
    *value = v;
    return true;
}

/// Takes the descriptors the parent listed, in their modes; a malformed entry ends the list
/// there. Runs while the library loads, before anything else looks at the descriptors.
void adoptListed(const char *list) noexcept {
    const char *p = list;
    while (*p) {
        uint64_t fd = 0, dev = 0, ino = 0;
        if (!parseNumber(&p, ':', &fd) || (p[0] != 't' && p[0] != 'b') || p[1] != ':') return;
        bool text = p[0] == 't';
        p += 2;
        if (!parseNumber(&p, ':', &dev) || !parseNumber(&p, ';', &ino)) return;
        if (fd >= static_cast<uint64_t>(kDescriptorLimit)) continue;
        int number = static_cast<int>(fd);
        struct stat st;
        if (fcntl(number, F_GETFD) < 0 || fstat(number, &st) != 0 || static_cast<uint64_t>(st.st_dev) != dev ||
            static_cast<uint64_t>(st.st_ino) != ino)
            continue;
        if (markCrtDescriptor(number)) resetRecords(number, text ? CRT_O_TEXT : CRT_O_BINARY);
    }
}

/// Consumes the entry as the library loads: it is gone from the environment before any
/// Kavrel code or environment snapshot can see it, and so before anything this process
/// starts could inherit it by accident. Defined after the mode tables it fills.
struct InheritedDescriptors {
    InheritedDescriptors() noexcept {
        const char *value = getenv(kCrtInheritanceName);
        if (!value) return;
        char *copy = strdup(value);
        unsetenv(kCrtInheritanceName);
        if (!copy) return;
        adoptListed(copy);
        free(copy);
    }
} inheritedDescriptors;

}  // namespace

void CrtAdoptInherited(const char *list) noexcept { adoptListed(list); }

bool IsCrtDescriptor(int fd) noexcept {
    const std::atomic<uint64_t> *word = crtWordOf(fd, false);
    return word && (word->load(std::memory_order_seq_cst) & crtBitOf(fd)) != 0;
}

// The last call out of a parked number closes it.
void EndCrtCall(int fd) noexcept {
    std::atomic<uint32_t> *calls = callsOf(fd);
    uint32_t parked = kClosing | kParked;
    if (calls->fetch_sub(1, std::memory_order_seq_cst) - 1 == parked &&
        calls->compare_exchange_strong(parked, 0, std::memory_order_seq_cst)) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
}

// The count goes up before the mark is read and a close takes the mark off before it reads
// the count, so one of the two sees the other.
bool BeginCrtCall(int fd) noexcept {
    std::atomic<uint32_t> *calls = callsOf(fd);
    if (!calls) {
        errno = 9;  // EBADF
        return false;
    }
    calls->fetch_add(1, std::memory_order_seq_cst);
    if (IsCrtDescriptor(fd)) return true;
    EndCrtCall(fd);
    errno = 9;  // EBADF
    return false;
}

int CloseHandleDescriptor(int fd) noexcept { return unmarkCrtDescriptor(fd) ? closeNumber(fd) : ::close(fd); }

char *CrtInheritanceEntry() noexcept {
    EntryText out;
    out.append(kCrtInheritanceName);
    out.append("=");
    size_t empty = out.length;
    {
        std::lock_guard<std::mutex> guard(modesMutex);
        for (int block = 0; block < kBlocks; block++) {
            const std::atomic<uint64_t> *bits =
                block == 0 ? firstBlock : higherBlocks[block].load(std::memory_order_acquire);
            if (!bits) continue;
            for (int word = 0; word < kBlockWords; word++) {
                uint64_t set = bits[word].load(std::memory_order_acquire);
                while (set) {
                    int bit = __builtin_ctzll(set);
                    set &= set - 1;
                    describeInheritable(block * kBlockBits + word * 64 + bit, out);
                }
            }
        }
    }
    if (!out.ok || out.length == empty) {
        free(out.text);
        errno = out.ok ? 0 : 12;  // ENOMEM
        return nullptr;
    }
    return out.text;
}

int crtAdopt(int fd) noexcept {
    if (!IsDescriptorNumber(fd) || fcntl(fd, F_GETFD) < 0) {
        errno = 9;  // EBADF
        return -1;
    }
    if (IsCrtDescriptor(fd)) return 0;
    // A number parked under a call on a closed descriptor holds the stand-in, no file of C's.
    if (std::atomic<uint32_t> *calls = callsOf(fd); calls && (calls->load() & kClosing)) {
        errno = 9;  // EBADF
        return -1;
    }
    if (!markCrtDescriptor(fd)) return -1;
    resetRecords(fd, CRT_O_BINARY);
    return 0;
}

int crtPipe(int fds[2]) noexcept {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) {
        SetLastError(WinErrorFromHost(errno));
        return failWithHostErrno();
    }
    if (!takeNewDescriptor(ends[0], CRT_O_BINARY)) {
        ::close(ends[1]);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    if (!takeNewDescriptor(ends[1], CRT_O_BINARY)) {
        crtClose(ends[0]);
        errno = 12;  // ENOMEM
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    fds[0] = ends[0];
    fds[1] = ends[1];
    return 0;
}

int crtOpen(const char *utf8Path, int crtFlags, int pmode) noexcept {
    int fd = openAsWindows(utf8Path, hostOpenFlags(crtFlags), static_cast<mode_t>(pmode));
    if (fd < 0) return failWithHostErrno();
    // Text unless the flags say otherwise, as the C runtime opens: callers that mean bytes
    // ask for binary.
    return takeNewDescriptor(fd, modeOfFlags(crtFlags, CRT_O_TEXT)) ? fd : -1;
}

int crtWOpen(const Kv_wchar *path, int crtFlags, int pmode) noexcept {
    char *host = HostPathFromWide(path);
    if (!host) return failWithHostErrno();
    int fd = crtOpen(host, crtFlags, pmode);
    int saved = errno;
    free(host);
    errno = saved;
    return fd;
}

int crtRead(int fd, void *buf, unsigned count) noexcept {
    CrtCall call(fd);
    if (!call) return -1;
    int translated;
    if (anyModes.load(std::memory_order_acquire) &&
        textRead(fd, static_cast<unsigned char *>(buf), count, &translated))
        return translated;
    ssize_t n = ::read(fd, buf, count);
    return n < 0 ? failWithHostErrno() : static_cast<int>(n);
}

int crtPushBack(int fd, const void *buf, unsigned count) noexcept {
    CrtCall call(fd);
    if (!call) return -1;
    if (count == 0) return 0;
    std::lock_guard<std::mutex> guard(modesMutex);
    Translation *t = entryOf(fd);
    if (!t) {
        // Binary with nothing waiting: a file that can seek takes its bytes back itself, so
        // its position stays true; anything else keeps them here.
        if (::lseek(fd, -static_cast<off_t>(count), SEEK_CUR) >= 0) return 0;
        t = &(modes[fd] = translationOf(fd, CRT_O_BINARY));
        modesChanged(fd);
    }
    if (t->given.prepend(static_cast<const unsigned char *>(buf), count)) return 0;
    if (t->mode == CRT_O_BINARY && !t->holdsBytes()) {
        modes.erase(fd);
        modesChanged(fd);
    }
    errno = 12;  // ENOMEM
    return -1;
}

int crtWrite(int fd, const void *buf, unsigned count) noexcept {
    CrtCall call(fd);
    if (!call) return -1;
    ignoreBrokenPipeSignal();
    int translated;
    if (anyModes.load(std::memory_order_acquire) &&
        textWrite(fd, static_cast<const unsigned char *>(buf), count, &translated))
        return translated;
    ssize_t n = ::write(fd, buf, count);
    return n < 0 ? failWithHostErrno() : static_cast<int>(n);
}

int crtWriteFromSignal(int fd, const void *buf, unsigned count) noexcept {
    CrtCall call(fd);   // atomics, errno and close only: safe here too
    if (!call) return -1;
    ignoreBrokenPipeSignal();   // sigaction and an atomic flag: both safe here
    if (textMarked(fd)) {
        // Small: this may run on a signal handler's own stack.
        unsigned char chunk[256];
        return writeTranslated(fd, static_cast<const unsigned char *>(buf), count, chunk, sizeof chunk);
    }
    ssize_t n = ::write(fd, buf, count);
    return n < 0 ? failWithHostErrno() : static_cast<int>(n);
}

namespace {

/// Drops what is recorded of fd as it goes (so that a descriptor given its number later
/// starts afresh); when fd owned the handle it was made for, that record comes back for
/// closeOwnedHandle, else *owned is left alone. Caller holds modesMutex.
void forgetRecords(int fd, Wrapped *owned) noexcept {
    modes.erase(fd);
    lent.erase(fd);
    auto it = wrapped.find(fd);
    if (it == wrapped.end()) return;
    if (it->second.owns) *owned = it->second;
    wrapped.erase(it);
}

/// Closes the handle that a descriptor from crtOpenOsfhandle owned, once that descriptor is
/// gone: unless it was closed already and its number names another file by now.
void closeOwnedHandle(const Wrapped &owned) noexcept {
    int ownedFd = owned.handleFd;
    FileId now{};
    if (ownedFd < 0 || !fileIdOf(ownedFd, &now) || !(now == owned.id)) return;
    // A pipe end's connection belongs to its record, which the handle's close ends.
    if (fdOfHandle(owned.handle) < 0) {
        CloseHandle(owned.handle);
        return;
    }
    resetRecords(ownedFd, CRT_O_BINARY);
    ForgetHandleIo(handleOfFd(ownedFd), ownedFd);
    CloseHandleDescriptor(ownedFd);
}

}  // namespace

int crtClose(int fd) noexcept {
    // Only the call that takes the mark closes: two threads closing the same descriptor must
    // not close the host descriptor that reuses the number in between.
    if (!unmarkCrtDescriptor(fd)) {
        errno = 9;  // EBADF
        return -1;
    }
    Wrapped owned{-1, {}, false, nullptr};
    {
        std::lock_guard<std::mutex> guard(modesMutex);
        forgetRecords(fd, &owned);
        modesChanged(fd);
    }
    closeOwnedHandle(owned);
    return closeNumber(fd) < 0 ? failWithHostErrno() : 0;
}

void crtCloseRange(int first, int last) noexcept {
    if (first < 0) first = 0;
    if (last >= kDescriptorLimit) last = kDescriptorLimit - 1;
    // Word by word over the marks, so that a range up to the limit costs nothing for the
    // numbers no descriptor has, and a number that is no C-runtime descriptor is never closed.
    for (int fd = first; fd <= last;) {
        if (fd % kBlockBits == 0 && fd > 0 && !higherBlocks[fd / kBlockBits].load(std::memory_order_acquire)) {
            fd += kBlockBits;   // a block never made holds no descriptor
            continue;
        }
        const std::atomic<uint64_t> *word = crtWordOf(fd, false);
        uint64_t bits = word ? word->load(std::memory_order_acquire) >> (fd % 64) : 0;
        if (bits == 0) {
            fd += 64 - fd % 64;
            continue;
        }
        fd += __builtin_ctzll(bits);
        if (fd > last) break;
        crtClose(fd);
        fd++;
    }
}

int64_t crtLseeki64(int fd, int64_t offset, int whence) noexcept {
    CrtCall call(fd);
    if (!call) return -1;
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (r < 0) return failWithHostErrno();
    if (anyModes.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(modesMutex);
        if (Translation *t = textEntry(fd)) {  // a seek leaves Ctrl+Z and anything read ahead behind
            t->atCtrlZ = false;
            t->kept = KeptBytes();
            t->given = KeptBytes();
        }
    }
    return static_cast<int64_t>(r);
}

int crtChsize(int fd, int64_t size) noexcept {
    CrtCall call(fd);
    if (!call) return errno;
    if (size < 0) {
        errno = EINVAL;
        return EINVAL;
    }
    // The size of a file changes only through a descriptor that may write to it.
    if (int flags = fcntl(fd, F_GETFL); flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
        SetLastError(ERROR_ACCESS_DENIED);
        errno = EACCES;
        return EACCES;
    }
    if (size < MappedFileExtent(fd)) {   // a mapped view would lose pages under its users
        SetLastError(ERROR_USER_MAPPED_FILE);
        errno = EACCES;
        return EACCES;
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) < 0) {
        failWithHostErrno();
        return errno;
    }
    return 0;
}

int crtIsatty(int fd) noexcept {
    CrtCall call(fd);
    if (!call) return 0;
    int r = ::isatty(fd);
    if (!r) errno = CrtErrnoFromHost(errno);
    return r;
}

// Text mode translates line ends on reads and writes (see textRead and textWrite); the
// Unicode modes are recorded and reported back, and their descriptors move bytes as they are.
int crtSetmode(int fd, int mode) noexcept {
    CrtCall call(fd);
    if (!call) return -1;
    if (fcntl(fd, F_GETFD) < 0) return failWithHostErrno();
    static constexpr int kModes[] = {CRT_O_TEXT, CRT_O_BINARY, CRT_O_WTEXT, CRT_O_U16TEXT, CRT_O_U8TEXT};
    bool known = false;
    for (int m : kModes) known = known || m == mode;
    if (!known) {
        errno = 22;  // EINVAL
        return -1;
    }
    std::lock_guard<std::mutex> guard(modesMutex);
    Translation *t = entryOf(fd);
    int previous = t ? t->mode : CRT_O_BINARY;
    if (mode == CRT_O_BINARY) {
        // Bytes a text read kept wait for the next read: a pipe cannot take them back.
        if (t && t->holdsBytes()) t->mode = CRT_O_BINARY;
        else modes.erase(fd);
    } else if (!t || t->mode != mode) {
        Translation fresh = translationOf(fd, mode);
        if (t) {
            fresh.kept = std::move(t->kept);
            fresh.given = std::move(t->given);
        }
        modes[fd] = std::move(fresh);
    }
    modesChanged(fd);
    return previous;
}

int crtDup(int fd) noexcept {
    CrtCall call(fd);
    if (!call) return -1;
    int r = ::dup(fd);
    if (r < 0) return failWithHostErrno();
    // The copy starts in the original's mode, as the C runtime's copies do.
    int mode = CRT_O_BINARY;
    {
        std::lock_guard<std::mutex> guard(modesMutex);
        if (Translation *t = entryOf(fd)) mode = t->mode;
    }
    return takeNewDescriptor(r, mode) ? r : -1;
}

int crtDup2(int fd, int fd2) noexcept {
    CrtCall call(fd);
    if (!call || !IsDescriptorNumber(fd2)) {
        errno = 9;  // EBADF
        return -1;
    }
    if (!IsCrtDescriptor(fd2)) {
        // A number the host has open but the C runtime never gave out belongs to a socket, a
        // handle or a library's file: replacing it would close that under its user.
        if (fcntl(fd2, F_GETFD) >= 0) {
            errno = 9;  // EBADF
            return -1;
        }
        // Marking fd2 below must not fail once it names fd's file.
        if (!crtWordOf(fd2, true)) {
            errno = 12;  // ENOMEM
            return -1;
        }
    }
    if (::dup2(fd, fd2) < 0) return failWithHostErrno();
    if (fd == fd2) return 0;
    markCrtDescriptor(fd2);
    // fd2 was closed first, as crtClose would close it, and now starts in fd's mode, as the
    // C runtime's copies do.
    Wrapped owned{-1, {}, false, nullptr};
    {
        std::lock_guard<std::mutex> guard(modesMutex);
        forgetRecords(fd2, &owned);
        Translation *t = entryOf(fd);
        if (t && t->mode != CRT_O_BINARY) modes[fd2] = translationOf(fd2, t->mode);
        modesChanged(fd2);
    }
    if (owned.handleFd != fd) closeOwnedHandle(owned);
    return 0;
}

INT_PTR crtGetOsfhandle(int fd) noexcept {
    CrtCall call(fd);
    FileId id{};
    if (!call || fcntl(fd, F_GETFD) < 0 || !fileIdOf(fd, &id)) {
        errno = 9;  // EBADF
        return -1;
    }
    std::lock_guard<std::mutex> guard(modesMutex);
    auto it = wrapped.find(fd);
    FileId now{};
    if (it != wrapped.end() && it->second.id == id && fileIdOf(it->second.handleFd, &now) && now == id)
        return reinterpret_cast<INT_PTR>(it->second.handle);
    lent[fd] = id;
    return reinterpret_cast<INT_PTR>(handleOfFd(fd));
}

int crtOpenOsfhandle(INT_PTR handle, int flags) noexcept {
    // Each call makes a descriptor of its own: the handle's own descriptor number (the
    // caller's, for a handle from crtGetOsfhandle) never comes back, so that closing the
    // result cannot close the caller's descriptor.
    int fd = fdOfHandle(reinterpret_cast<HANDLE>(handle));
    if (fd < 0) fd = PipeEndConnection(reinterpret_cast<HANDLE>(handle));
    int fdFlags = fd < 0 ? -1 : fcntl(fd, F_GETFD);
    FileId id{};
    if (fdFlags < 0 || !fileIdOf(fd, &id)) {
        errno = 9;  // EBADF
        return -1;
    }
    // The new descriptor is inherited exactly when the handle is.
    int copy = fcntl(fd, (fdFlags & FD_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (copy < 0) return failWithHostErrno();
    // Binary unless the flags ask for a text mode: a handle carries no mode of its own.
    if (!takeNewDescriptor(copy, modeOfFlags(flags, CRT_O_BINARY))) return -1;
    std::lock_guard<std::mutex> guard(modesMutex);
    auto it = lent.find(fd);
    bool owned = it != lent.end() && it->second == id;
    wrapped[copy] = Wrapped{fd, id, !owned, reinterpret_cast<HANDLE>(handle)};
    return copy;
}

int crtWStatMode(const Kv_wchar *path, uint16_t *mode) noexcept {
    char *host = HostPathFromWide(path);
    if (!host) return failWithHostErrno();
    struct stat st;
    int r = ::stat(host, &st);
    int saved = errno;
    free(host);
    if (r < 0) {
        errno = CrtErrnoFromHost(saved);
        return -1;
    }
    // The Windows runtime's mode: type bits, owner permissions copied to all three classes.
    unsigned perm = (st.st_mode & S_IWUSR) ? 0666u : 0444u;
    if (S_ISDIR(st.st_mode)) perm |= 0111u;
    unsigned type = S_ISDIR(st.st_mode) ? 0x4000u : S_ISCHR(st.st_mode) ? 0x2000u : S_ISFIFO(st.st_mode) ? 0x1000u : 0x8000u;
    *mode = static_cast<uint16_t>(type | perm);
    return 0;
}

DWORD GetFileType(HANDLE h) noexcept {
    int fd = fdOfHandle(h);
    struct stat st;
    if (fd < 0 && IsNamedPipeEnd(h)) {   // either end, connected or still waiting for a client
        SetLastError(ERROR_SUCCESS);
        return FILE_TYPE_PIPE;
    }
    if (fd < 0 || fstat(fd, &st) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    SetLastError(ERROR_SUCCESS);
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_DISK;
    if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION *info) noexcept {
    int fd = fdOfHandle(h);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
        SetLastError(fd < 0 ? ERROR_INVALID_HANDLE : WinErrorFromHost(errno));
        return 0;
    }
    memset(info, 0, sizeof *info);
    DWORD attrs = 0;
    if (S_ISDIR(st.st_mode)) attrs |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(st.st_mode & S_IWUSR)) attrs |= FILE_ATTRIBUTE_READONLY;
    info->dwFileAttributes = attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
    info->ftCreationTime = fileTimeOf(st.st_ctim);
    info->ftLastAccessTime = fileTimeOf(st.st_atim);
    info->ftLastWriteTime = fileTimeOf(st.st_mtim);
    info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    uint64_t ino = static_cast<uint64_t>(st.st_ino);
    info->nFileIndexHigh = static_cast<DWORD>(ino >> 32);
    info->nFileIndexLow = static_cast<DWORD>(ino & 0xFFFFFFFFu);
    return 1;
}

BOOL GetHandleInformation(HANDLE h, DWORD *flags) noexcept {
    int fd = fdOfHandle(h);
    int f = fd < 0 ? -1 : fcntl(fd, F_GETFD);
    if (f < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    *flags = (f & FD_CLOEXEC) ? 0u : HANDLE_FLAG_INHERIT;
    return 1;
}

BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) noexcept {
    int fd = fdOfHandle(h);
    int f = fd < 0 ? -1 : fcntl(fd, F_GETFD);
    if (f < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (mask & HANDLE_FLAG_INHERIT) {
        int nf = (flags & HANDLE_FLAG_INHERIT) ? (f & ~FD_CLOEXEC) : (f | FD_CLOEXEC);
        if (nf != f && fcntl(fd, F_SETFD, nf) < 0) {
            SetLastError(WinErrorFromHost(errno));
            return 0;
        }
    }
    return 1;
}

DWORD GetACP() noexcept { return 65001u; }  // the host's locale text is UTF-8

DWORD GetCurrentDirectoryW(DWORD size, Kv_wchar *buffer) noexcept {
    char *cwd = getcwd(nullptr, 0);
    if (!cwd) {
        SetLastError(WinErrorFromHost(errno));
        return 0;
    }
    Kv_wchar *wide = WidePathFromHost(cwd);
    free(cwd);
    if (!wide) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    DWORD n = 0;
    while (wide[n]) n++;
    if (!buffer || size < n + 1) {
        free(wide);
        return n + 1;
    }
    memcpy(buffer, wide, (n + 1) * sizeof(Kv_wchar));
    free(wide);
    return n;
}

}  // namespace kv::win

// ---- files by name ----

namespace kv::win {
namespace {

/// Compares a wide string with an ASCII name, ignoring ASCII letter case.
bool sameName(const Kv_wchar *s, size_t n, const char *name) noexcept {
    size_t m = strlen(name);
    if (n != m) return false;
    for (size_t i = 0; i < n; i++) {
        Kv_wchar c = s[i];
        if (c >= u'a' && c <= u'z') c = static_cast<Kv_wchar>(c - 32);
        if (c != static_cast<unsigned char>(name[i])) return false;
    }
    return true;
}

size_t wideLength(const Kv_wchar *s) noexcept {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

/// "\\.\" or "\\?\" in front: the length of that prefix, else 0.
size_t devicePrefix(const Kv_wchar *s, size_t n) noexcept {
    return n >= 4 && isSep(s[0]) && isSep(s[1]) && (s[2] == u'.' || s[2] == u'?') && isSep(s[3]) ? 4 : 0;
}

/// Without a controlling terminal (a process in a session of its own) the console is the
/// terminal its standard streams still name, as a console program's inherited handles do:
/// input from the standard input, output from the standard output or else the standard
/// error. The terminal is opened afresh with `access`, since the console layer tells input
/// from output by a descriptor's access. -1 with errno ENXIO when no stream is a terminal.
int openStandardTerminal(bool input, int access) noexcept {
    static constexpr int kInput[] = {0}, kOutput[] = {1, 2};
    const int *first = input ? kInput : kOutput;
    const int *last = input ? kInput + 1 : kOutput + 2;
    for (const int *stream = first; stream != last; ++stream) {
        char path[256];
        if (isatty(*stream) != 1 || ttyname_r(*stream, path, sizeof path) != 0) continue;
        int fd = ::open(path, access);
        if (fd >= 0) return fd;
    }
    errno = ENXIO;
    return -1;
}

}  // namespace

HANDLE CreateFileW(const Kv_wchar *name, DWORD access, DWORD, void *, DWORD disposition, DWORD,
                   HANDLE) noexcept {
    if (!name || disposition < 1 || disposition > 5 || !(access & (GENERIC_READ | GENERIC_WRITE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (IsPipeName(name)) return OpenNamedPipeClient(name, access);
    bool reading = access & GENERIC_READ, writing = access & GENERIC_WRITE;
    size_t n = wideLength(name);
    size_t skip = devicePrefix(name, n);
    int fd;
    if (sameName(name + skip, n - skip, "CONIN$") || sameName(name + skip, n - skip, "CONOUT$") ||
        sameName(name + skip, n - skip, "CON")) {
        // The console buffers are the controlling terminal; the direction is the access
        // mode of the descriptor, which is how the console layer tells input from output.
        bool input = sameName(name + skip, n - skip, "CONIN$") ||
                     (sameName(name + skip, n - skip, "CON") && reading);
        if (sameName(name + skip, n - skip, "CON") && reading && writing) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        int access = (input ? O_RDONLY : O_WRONLY) | O_NOCTTY | O_CLOEXEC;
        fd = ::open("/dev/tty", access);
        if (fd < 0 && errno == ENXIO) fd = openStandardTerminal(input, access);
        if (fd < 0) {
            SetLastError(errno == ENXIO ? ERROR_FILE_NOT_FOUND : WinErrorFromHost(errno));
            return INVALID_HANDLE_VALUE;
        }
        return handleOfFd(fd);
    }
    char *host = HostPathFromWide(name);
    if (!host) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromHost(errno));
        return INVALID_HANDLE_VALUE;
    }
    // CREATE_NEW 1, CREATE_ALWAYS 2, OPEN_EXISTING 3, OPEN_ALWAYS 4, TRUNCATE_EXISTING 5.
    static const int kDisposition[] = {0, O_CREAT | O_EXCL, O_CREAT | O_TRUNC, 0, O_CREAT, O_TRUNC};
    DWORD refusal = 0;   // folders among them: they open only with backup semantics
    fd = openAsWindows(host, (reading && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC |
                                 O_NOCTTY | kDisposition[disposition], 0666, &refusal);
    DWORD failure = fd >= 0 ? 0 : refusal ? refusal : WinErrorFromHostPath(errno, host);
    free(host);
    if (fd < 0) {
        SetLastError(failure);
        return INVALID_HANDLE_VALUE;
    }
    return handleOfFd(fd);
}

BOOL CloseFileHandle(HANDLE h) noexcept {
    int fd = fdOfHandle(h);
    if (fd < 0 || CloseHandleDescriptor(fd) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

// The full name; its copies may throw bad_alloc, the name being the caller's, of any length.
static DWORD fullPathName(const Kv_wchar *name, DWORD size, Kv_wchar *buffer, Kv_wchar **filePart) {
    if (!name || !*name || filePart) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = wideLength(name);
    std::u16string full;
    if (devicePrefix(name, n)) {
        full.assign(name, n);
    } else if (sameName(name, n, "CON") || sameName(name, n, "CONIN$") || sameName(name, n, "CONOUT$") ||
               sameName(name, n, "NUL")) {
        full = u"\\\\.\\";
        full.append(name, n);
    } else {
        // Root and drive first, then the components with "." and ".." applied.
        std::u16string rest;
        if (n >= 2 && isSep(name[0]) && isSep(name[1])) {
            full = u"\\\\";
            rest.assign(name + 2, n - 2);
        } else if (n >= 2 && name[1] == u':') {
            full.assign(name, 2);
            full += u'\\';
            bool rooted = n >= 3 && isSep(name[2]);
            if (!rooted && (name[0] == u'C' || name[0] == u'c')) {  // relative to drive C:'s folder
                DWORD need = GetCurrentDirectoryW(0, nullptr);
                std::u16string cwd(need, u'\0');
                DWORD got = need ? GetCurrentDirectoryW(need, cwd.data()) : 0;
                if (!got) return 0;
                cwd.resize(got);
                full = cwd.substr(0, 3);
                rest = cwd.substr(3) + u"\\";
            }
            rest.append(name + (rooted ? 3 : 2), n - (rooted ? 3 : 2));
        } else if (isSep(name[0])) {
            full = u"C:\\";
            rest.assign(name + 1, n - 1);
        } else {
            DWORD need = GetCurrentDirectoryW(0, nullptr);
            std::u16string cwd(need, u'\0');
            DWORD got = need ? GetCurrentDirectoryW(need, cwd.data()) : 0;
            if (!got) return 0;
            cwd.resize(got);
            full = cwd.substr(0, 3);
            rest = cwd.substr(3) + u"\\" + std::u16string(name, n);
        }
        size_t root = full.size();
        size_t start = 0;
        bool trailing = !rest.empty() && isSep(rest.back());
        while (start <= rest.size()) {
            size_t end = start;
            while (end < rest.size() && !isSep(rest[end])) end++;
            std::u16string part = rest.substr(start, end - start);
            if (part == u"..") {
                size_t cut = full.size() > root ? full.find_last_of(u'\\', full.size() - 2) : std::u16string::npos;
                if (cut != std::u16string::npos && cut + 1 >= root) full.resize(cut + 1);
            } else if (!part.empty() && part != u".") {
                full += part;
                full += u'\\';
            }
            start = end + 1;
        }
        if (full.size() > root && !trailing) full.pop_back();
    }
    if (!buffer || size < full.size() + 1) return static_cast<DWORD>(full.size() + 1);
    memcpy(buffer, full.data(), full.size() * sizeof(Kv_wchar));
    buffer[full.size()] = 0;
    return static_cast<DWORD>(full.size());
}

DWORD GetFullPathNameW(const Kv_wchar *name, DWORD size, Kv_wchar *buffer, Kv_wchar **filePart) noexcept {
    DWORD n = 0;
    if (!kv::fitsInMemory([&] { n = fullPathName(name, size, buffer, filePart); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return n;
}

}  // namespace kv::win
