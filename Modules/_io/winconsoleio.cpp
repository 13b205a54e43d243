// Modules/_io/winconsoleio.cpp: `_io._WindowsConsoleIO`, the raw stream over a console:
// UTF-16 with the console (ReadConsoleW, WriteConsoleW), UTF-8 bytes to the layers above,
// and the two console probes that open() and the prompt's line reader use.
// Invariant: `pending` holds the UTF-8 bytes of a character that did not fit into the last
// read's buffer, from the front, NUL-terminated unless all four bytes are used.

#include <errno.h>
#include <string.h>

#include "_iomodule.h"
#include "internal/codecs.h"
#include "internal/signals.h"
#include "winapi.h"

namespace kv::io {
namespace {

namespace w = kv::win;

// These bits share the object's `flags` word. The first two give the direction and `kCloseFd`
// records that the stream owns its descriptor, so code that resets the direction must mind the
// ownership bit too.
constexpr uint32_t kReadable = 0x2, kWritable = 0x4, kCloseFd = 0x8;
constexpr Kv_ssize_t kMaxRead = 33554432;   // bytes per read, and wide units per readall
constexpr DWORD kChunkUnits = 512;          // units per console read
// 49149 is 3 * 16383: one UTF-16 unit takes at most three UTF-8 bytes, so a longer slice of valid
// text would exceed the unit limit below in any case.
constexpr Kv_ssize_t kMaxWriteBytes = 49149;
// Exclusive bound: consoleWrite halves its slice until it makes fewer units than this.
constexpr int kMaxWriteUnits = 16384;

// State of one stream. consoleNew leaves it closed, consoleInit binds it to a descriptor, and the
// read and write paths work on the handle behind that descriptor, which they look up again on each
// call.
struct ConsoleIOObject {
    KvObject ob_base;
    // Negative means closed; checkOpen and the `closed` property rely on this, so each path that
    // gives the descriptor up also sets -1 here.
    int fd;
    uint32_t flags;
    char finalizing;
    uint32_t blksize;
    KvObject *weakreflist;
    KvObject *dict;
    // Four bytes is the longest UTF-8 sequence, so one whole character fits. A full array has no
    // terminator, which is why pendingLength also stops at the array's size.
    char pending[4];
};

ConsoleIOObject *asConsole(KvObject *o) noexcept { return reinterpret_cast<ConsoleIOObject *>(o); }

// Returns null so that a method can set the error and return in one statement; checkOpen uses it
// for the error alone.
KvObject *closedError() noexcept {
    KvErr_SetString(KvExc_ValueError, "I/O operation on closed file");
    return nullptr;
}

bool checkOpen(ConsoleIOObject *self) noexcept {
    if (self->fd >= 0) return true;
    closedError();
    return false;
}

// Expects an open stream to have been checked first, as its callers do. When the module state
// cannot be had, no error is set here and the result is still false.
bool checkMode(ConsoleIOObject *self, bool wantRead) noexcept {
    if (self->flags & (wantRead ? kReadable : kWritable)) return true;
    if (KvIOModuleState *st = stateOf(reinterpret_cast<KvObject *>(self)))
        KvErr_Format(st->unsupported_operation, "Console buffer does not support %s", wantRead ? "reading" : "writing");
    return false;
}

/// Closes the descriptor with the C runtime; fd is -1 first so that no path closes it twice.
void closeDescriptor(ConsoleIOObject *self) noexcept {
    int fd = self->fd;
    self->fd = -1;
    if (fd >= 0) {
        // errno is kept across the close, so a caller that is already reporting a failure does not
        // lose its cause.
        int saved = errno;
        w::crtClose(fd);
        errno = saved;
    }
}

/// The descriptor's handle; null with OSError when it has none.
HANDLE handleOf(ConsoleIOObject *self) noexcept {
    // -1 is the descriptor table's mark for "no handle". It is turned into null so that callers
    // can test the result as a pointer.
    intptr_t h = _Kv_get_osfhandle(self->fd);
    return h == -1 ? nullptr : reinterpret_cast<HANDLE>(h);
}

// Counts up to the first zero byte, so a NUL character stored here would read as "nothing
// pending".
size_t pendingLength(const ConsoleIOObject *self) noexcept {
    size_t n = 0;
    while (n < sizeof self->pending && self->pending[n]) n++;
    return n;
}

/// Moves up to `len` pending bytes to `buf`, shifting the rest forward; the number moved.
size_t takePending(ConsoleIOObject *self, char *buf, size_t len) noexcept {
    // With E2 82 AC pending and `len` 1, E2 is handed out, 82 AC moves to the front and one byte
    // at the end is zeroed, which leaves a pending length of 2.
    size_t have = pendingLength(self), n = have < len ? have : len;
    memcpy(buf, self->pending, n);
    memmove(self->pending, self->pending + n, have - n);
    // The freed tail must be zeroed, because the next pendingLength call finds the end by the
    // first zero byte.
    memset(self->pending + (have - n), 0, n);
    return n;
}

/// The argument checks of read, readinto and write: positional only, min..max of them.
bool positionalOnly(const char *name, Kv_ssize_t nargs, KvObject *kwnames, Kv_ssize_t min, Kv_ssize_t max) noexcept {
    if (kwnames && KvTuple_GET_SIZE(kwnames)) {
        KvErr_Format(KvExc_TypeError, "%s() takes no keyword arguments", name);
        return false;
    }
    return checkPositional(name, nargs, min, max);
}

// The range of first halves of a surrogate pair. A unit in it is not a character until the second
// half follows.
bool isHighSurrogate(Kv_wchar c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }

/// Reads at most `maxUnits` units of console input (KvMem_Free the result; *count units were
/// read, 0 at end of input). Null with the error set: a Windows error, a signal handler's
/// exception, or MemoryError. Ctrl+C runs the signal handlers and, when they do not raise,
/// reads on.
Kv_wchar *readWide(HANDLE h, DWORD maxUnits, DWORD *count) noexcept {
    // Allocated while the interpreter lock is still held; the loop below takes the lock back
    // before it resizes the buffer, too.
    auto *buf = static_cast<Kv_wchar *>(KvMem_Malloc(static_cast<size_t>(maxUnits) * sizeof(Kv_wchar)));
    if (!buf) {
        KvErr_NoMemory();
        return nullptr;
    }
    *count = 0;
    DWORD err = 0, off = 0;
    bool failed = false;  // an exception is pending once the lock is back
    // A console read can block until the user presses Enter, so other threads run meanwhile. From
    // here on, interpreter calls need the lock restored first.
    KvThreadState *ts = KvEval_SaveThread();
    while (off < maxUnits) {
        DWORD len = maxUnits - off < kChunkUnits ? maxUnits - off : kChunkUnits;
        // A value that no read of at most 512 units can return, so a call that succeeds without
        // storing a count can be told from one that read nothing.
        DWORD n = static_cast<DWORD>(-1);
        // A successful call need not reset the last error. Clearing it here makes the code looked
        // at after an empty read belong to this read.
        w::SetLastError(0);
        if (!w::ReadConsoleW(h, buf + off, len, &n, nullptr)) {
            err = w::GetLastError();
            break;
        }
        if (n == static_cast<DWORD>(-1) && w::GetLastError() == ERROR_OPERATION_ABORTED) {
            err = ERROR_OPERATION_ABORTED;
            break;
        }
        // An empty successful read has two meanings, told apart by the last error: zero is the end
        // of input, and an aborted operation is what Ctrl+C leaves behind.
        if (n == 0) {
            err = w::GetLastError();
            if (err != ERROR_OPERATION_ABORTED) break;  // 0: the normal end of input
            // Cleared because the loop may go on to a good read, and a leftover code would make
            // the final check throw that input away.
            err = 0;
            void *event = _KvOS_SigintEvent();
            // The read can return before the interrupt event is set, so the event gets up to 100
            // ms to arrive. On a timeout the console is simply read again.
            DWORD wait = w::WaitForSingleObject(event, 100);
            if (wait == WAIT_OBJECT_0) {
                // Reset before the handlers run, so that this interrupt is not taken for a new one
                // at the next empty read.
                w::ResetEvent(event);
                KvEval_RestoreThread(ts);
                int r = KvErr_CheckSignals();
                // The lock is released again before either way out, since the code after the loop
                // restores it exactly once.
                ts = KvEval_SaveThread();
                if (r < 0) {
                    failed = true;
                    break;
                }
                continue;
            }
            if (wait == WAIT_TIMEOUT) continue;
            err = w::GetLastError();
            break;
        }
        *count += n;
        // A short chunk or a final newline ends the call, so one call returns at most one line
        // even when `maxUnits` leaves room for more.
        if (n < len || buf[off + n - 1] == u'\n') break;
        // Only the last chunk needs this care: a pair split between two earlier chunks is
        // completed by the next pass. The result can therefore hold one unit more than the caller
        // asked for, and callers must leave room for it.
        if (off + kChunkUnits >= maxUnits && isHighSurrogate(buf[off + n - 1])) {
            // The low half is still in the console: make room for it and read it next.
            KvEval_RestoreThread(ts);
            auto *bigger = static_cast<Kv_wchar *>(
                KvMem_Realloc(buf, (static_cast<size_t>(maxUnits) + 1) * sizeof(Kv_wchar)));
            if (!bigger) KvErr_NoMemory();
            ts = KvEval_SaveThread();
            if (!bigger) {
                failed = true;
                break;
            }
            buf = bigger;
            maxUnits++;
            off += n;
        } else {
            // Here the chunk was full. With `maxUnits` 700 the reads are 512 and 188 units, and
            // `off` becomes 1024, which ends the loop.
            off += kChunkUnits;
        }
    }
    // Taking the lock back may change the thread's last error, so it is saved before and put back
    // after.
    DWORD lastError = w::GetLastError();
    KvEval_RestoreThread(ts);
    w::SetLastError(lastError);
    if (failed || err) {
        // With `failed` the exception is already set, by the signal handler or by the failed
        // allocation, and must not be replaced.
        if (!failed) KvErr_SetFromWindowsErr(static_cast<int>(err));
        KvMem_Free(buf);
        return nullptr;
    }
    // The rest of that line is dropped with it. The buffer is still returned and has to be freed,
    // since null is kept for errors.
    if (*count > 0 && buf[0] == 0x1A) *count = 0;  // Ctrl+Z first: end of input
    return buf;
}

/// The length of the longest prefix of buf[0..len) that does not end inside a UTF-8
/// sequence.
DWORD findUtf8Boundary(const char *buf, DWORD len) noexcept {
    // Looks back over at most three bytes, enough to find the lead byte of any cut sequence. For
    // 61 E2 82 the lead E2 is found at `i` 2 but needs 3 bytes, so the result is 1; for 61 E2 82
    // AC it is found at `i` 3 and the result is 4.
    for (DWORD i = 1; i < 4 && i <= len; i++) {
        auto c = static_cast<unsigned char>(buf[len - i]);
        if (c < 0x80) return len;
        if (c >= 0xC0) {
            DWORD size = c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 0;
            // A byte that cannot start a sequence is no reason to cut; the converter is left to
            // deal with it.
            if (size == 0) return len;
            return i < size ? len - i : len;
        }
    }
    // Reached for an empty buffer, for fewer than three bytes that are all continuation bytes, or
    // after three of them, as at the end of a complete four-byte character.
    return len;
}

int wideUnits(const char *buf, DWORD len) noexcept {
    // Zero length is answered here because MultiByteToWideChar treats it as an error.
    return len ? w::MultiByteToWideChar(CP_UTF8, 0, buf, static_cast<int>(len), nullptr, 0) : 0;
}

/// The number of bytes of buf[0..len) that make up its first `written` UTF-16 units, found
/// by halving on sequence boundaries.
DWORD utf8CountForWide(const char *buf, DWORD len, DWORD written) noexcept {
    DWORD start = 0;
    for (;;) {
        DWORD mid = 0;
        for (DWORD j = len / 2; j <= len; j++) {
            mid = findUtf8Boundary(buf, j);
            if (mid != 0) break;
        }
        if (mid == len) return start + len;
        if (mid == 0) mid = len > 1 ? len - 1 : 1;
        DWORD units = static_cast<DWORD>(wideUnits(buf, mid));
        if (units <= written) {
            buf += mid;
            start += mid;
            len -= mid;
            written -= units;
        } else {
            len = mid;
        }
    }
}

// Shared by read and readinto. It serves pending bytes first, then reads at most one line from the
// console and converts it straight into `buf`. It returns the byte count, 0 at end of input, or -1
// with an exception set.
Kv_ssize_t readIntoCore(KvIOModuleState *, ConsoleIOObject *self, char *buf, Kv_ssize_t len) noexcept {
    if (!checkOpen(self) || !checkMode(self, true)) return -1;
    if (len == 0) return 0;
    if (len > kMaxRead) {
        KvErr_Format(KvExc_ValueError, "cannot read more than %d bytes", static_cast<int>(kMaxRead));
        return -1;
    }
    HANDLE h = handleOf(self);
    if (!h) return -1;
    // A quarter of the bytes, because readWide may add a unit to finish a pair. For `len` 8 the
    // budget is 2; at worst 3 units come back, a three-byte character and a pair, making 7 bytes.
    // A buffer under 4 bytes still asks for one unit.
    Kv_ssize_t budget = len / 4 > 0 ? len / 4 : 1;
    Kv_ssize_t moved = static_cast<Kv_ssize_t>(takePending(self, buf, static_cast<size_t>(len)));
    if (moved) {
        buf += moved;
        len -= moved;
        // Pays for the room the pending bytes took. With `len` 8 and 3 bytes moved, 5 bytes and a
        // budget of 1 remain, so even a four-byte character fits.
        budget--;
    }
    // Small reads stop here with what was pending instead of waiting for the user to type more.
    if (len == 0 || budget == 0) return moved;
    DWORD units = 0;
    Kv_wchar *wide = readWide(h, static_cast<DWORD>(budget), &units);
    if (!wide) return -1;
    // End of input after pending bytes returns those bytes; the caller sees 0 on a later call.
    if (units == 0) {
        KvMem_Free(wide);
        return moved;
    }
    int converted = 0;
    DWORD err = 0, needed = 0;
    Kv_BEGIN_ALLOW_THREADS
    if (len < 4) {
        // Too small for any character: the whole of it goes to the pending bytes first.
        converted = w::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), self->pending,
                                           sizeof self->pending, nullptr, nullptr);
        if (converted) {
            // Terminates shorter characters for pendingLength. A four-byte one fills the array and
            // needs no terminator.
            if (converted < static_cast<int>(sizeof self->pending)) self->pending[converted] = 0;
            // From here `converted` counts the bytes given to the caller, not those converted.
            // Reading the euro sign with `len` 1 stores E2 82 AC, returns 1 and leaves 82 AC for
            // the next two calls.
            converted = static_cast<int>(takePending(self, buf, static_cast<size_t>(len)));
        }
    } else {
        converted = w::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), buf, static_cast<int>(len),
                                           nullptr, nullptr);
    }
    if (!converted) {
        err = w::GetLastError();
        // The conversion is repeated without an output buffer to learn the required size, which
        // turns the bare Windows error into a message with both numbers.
        if (err == ERROR_INSUFFICIENT_BUFFER)
            needed = static_cast<DWORD>(
                w::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), nullptr, 0, nullptr, nullptr));
    }
    Kv_END_ALLOW_THREADS
    KvMem_Free(wide);
    if (needed) {
        KvErr_Format(KvExc_SystemError, "Buffer had room for %zd bytes but %u bytes required", len,
                     static_cast<unsigned>(needed));
        return -1;
    }
    if (err) {
        KvErr_SetFromWindowsErr(static_cast<int>(err));
        return -1;
    }
    return moved + converted;
}

KvObject *consoleNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    KvObject *o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    ConsoleIOObject *self = asConsole(o);
    // Marks the object closed before consoleInit has run, so methods called on an uninitialised
    // stream raise ValueError, and a later init does not mistake zero for an open descriptor.
    self->fd = -1;
    self->flags = 0;
    self->blksize = 0;
    self->weakreflist = nullptr;
    return o;
}

// Order matters: the old descriptor is let go, the file and mode are parsed, the descriptor is
// bound, and last the console's kind is checked against the mode. Failures after the mode loop
// begins go through `fail`, which frees the name and leaves the object closed.
int consoleInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    ConsoleIOObject *self = asConsole(op);
    static const char *const kwlist[] = {"file", "mode", "closefd", "opener", nullptr};
    KvObject *file, *modeObj = nullptr, *opener = Kv_None;
    int closefd = 1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|OpO:_WindowsConsoleIO", kwlist, &file, &modeObj, &closefd,
                                     &opener))
        return -1;
    const char *mode = "r";
    if (modeObj) {
        if (!KvUnicode_Check(modeObj)) {
            badArgument("_WindowsConsoleIO", "argument 'mode'", "str", modeObj);
            return -1;
        }
        mode = _KvUnicode_AsUTF8NoNUL(modeObj);
        if (!mode) return -1;
    }
    // `__init__` can be called again on a live object. A descriptor the stream owns is closed; a
    // borrowed one is just forgotten.
    if (self->fd >= 0) {
        if (self->flags & kCloseFd) closeDescriptor(self);
        else self->fd = -1;
    }
    // A stream opened again takes its directions from the new mode only.
    self->flags = 0;

    // A warning filter can turn this warning into an exception, hence the check of the result.
    if (KvBool_Check(file) && KvErr_WarnFormat(KvExc_RuntimeWarning, 1, "bool is used as a file descriptor") < 0)
        return -1;
    char kind = 0;
    int fd = KvLong_AsInt(file);
    Kv_wchar *name = nullptr;
    // A negative result has two causes. Without an exception the caller passed a negative number;
    // with one, the argument did not convert to an int and is tried as a file name.
    if (fd < 0) {
        if (!KvErr_Occurred()) {
            KvErr_SetString(KvExc_ValueError, "negative file descriptor");
            return -1;
        }
        KvErr_Clear();
        name = widePath(file);
        if (!name) return -1;
        // The probe may return 'x' for the name CON, which fits either direction; the mode loop
        // settles it.
        kind = _KvIO_ProbeConsoleFile(file);
    }

    bool rwa = false;
    for (const char *s = mode; *s; s++) {
        switch (*s) {
            case '+':
            case 'a':
            case 'b':
            case 'x': break;
            case 'r':
            case 'w':
                // A second direction letter is refused, even a repeated one: "rr" and "rw" both
                // end in the mode error, while "rb+" passes as plain reading.
                if (rwa) goto badMode;
                rwa = true;
                self->flags |= *s == 'r' ? kReadable : kWritable;
                if (kind == 'x') kind = *s;
                break;
            default:
                KvErr_Format(KvExc_ValueError, "invalid mode: %.200s", mode);
                goto fail;
        }
    }
    if (!rwa) goto badMode;

    if (name) {
        // A stream that opens the console by name owns the new descriptor, which is also why
        // closefd=False is refused here.
        self->flags |= kCloseFd;
        if (!closefd) {
            KvErr_SetString(KvExc_ValueError, "Cannot use closefd=False with file name");
            goto fail;
        }
        HANDLE h;
        // Both access rights are tried first, and the one the mode needs only when that fails. The
        // error is read before the lock is taken back, which could overwrite it.
        DWORD err;
        Kv_BEGIN_ALLOW_THREADS
        h = w::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            h = w::CreateFileW(name, (self->flags & kWritable) ? GENERIC_WRITE : GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        err = w::GetLastError();
        Kv_END_ALLOW_THREADS
        if (h == INVALID_HANDLE_VALUE) {
            KvErr_SetExcFromWindowsErrWithFilenameObject(KvExc_OSError, static_cast<int>(err), file);
            goto fail;
        }
        int access = (self->flags & kWritable) ? w::CRT_O_WRONLY : w::CRT_O_RDONLY;
        // On success the descriptor owns the handle, and closing the descriptor closes both. On
        // failure the handle is still separate and is closed by hand below.
        self->fd = _Kv_FdFromOsHandleQuiet(reinterpret_cast<intptr_t>(h), access | w::CRT_O_BINARY | w::CRT_O_NOINHERIT);
        if (self->fd < 0) {
            KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, file);
            w::CloseFileHandle(h);
            goto fail;
        }
        // The name alone did not tell the kind, so the opened handle is asked.
        if (kind == 0) kind = _KvIO_ConsoleHandleKind(h);
    } else {
        self->fd = fd;
        // A stream built on a descriptor leaves it to its owner, whatever closefd says.
        self->flags &= ~kCloseFd;
        if (kind == 0) kind = _KvIO_ConsoleHandleKind(reinterpret_cast<void *>(_Kv_OsHandleOfFdQuiet(fd)));
    }
    // `kind` is 0 when the handle is no console at all, so this test and the next refuse ordinary
    // files as well as consoles of the wrong direction.
    if ((self->flags & kWritable) && kind != 'w') {
        KvErr_SetString(KvExc_ValueError, "Cannot open console input buffer for writing");
        goto fail;
    }
    if ((self->flags & kReadable) && kind != 'r') {
        KvErr_SetString(KvExc_ValueError, "Cannot open console output buffer for reading");
        goto fail;
    }
    self->blksize = KV_IO_DEFAULT_BUFFER_SIZE;
    // A second init must not hand out bytes left from the previous console.
    memset(self->pending, 0, sizeof self->pending);
    if (KvObject_SetAttrString(op, "name", file) < 0) goto fail;
    KvMem_Free(name);
    return 0;

badMode:
    KvErr_SetString(KvExc_ValueError, "Must have exactly one of read or write mode");
fail:
    // The owned descriptor is closed, a borrowed one is left open, and in both cases the object
    // ends up closed.
    if (self->fd >= 0) {
        if (self->flags & kCloseFd) closeDescriptor(self);
        self->fd = -1;
    }
    KvMem_Free(name);
    return -1;
}

// Declared ahead because consoleRead passes negative sizes on to it.
KvObject *consoleReadall(KvObject *op, KvObject *) noexcept;

KvObject *consoleRead(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    ConsoleIOObject *self = asConsole(op);
    if (!positionalOnly("read", nargs, kwnames, 0, 1)) return nullptr;
    Kv_ssize_t size = -1;
    if (nargs == 1 && !sizeOrNone(args[0], &size)) return nullptr;
    if (!checkOpen(self) || !checkMode(self, true)) return nullptr;
    // The mode is checked before this hand-over; consoleReadall itself checks just that the stream
    // is open.
    if (size < 0) return consoleReadall(op, nullptr);
    if (size > kMaxRead) {
        KvErr_Format(KvExc_ValueError, "cannot read more than %d bytes", static_cast<int>(kMaxRead));
        return nullptr;
    }
    KvIOModuleState *st = stateOf(op);
    if (!st) return nullptr;
    // The writer is sized for the whole request and cut to the bytes really read at the end. It
    // must be discarded on the error path.
    KvBytesWriter *writer = KvBytesWriter_Create(size);
    if (!writer) return nullptr;
    Kv_ssize_t n = readIntoCore(st, self, static_cast<char *>(KvBytesWriter_GetData(writer)), size);
    if (n < 0) {
        KvBytesWriter_Discard(writer);
        return nullptr;
    }
    return KvBytesWriter_FinishWithSize(writer, n);
}

// Gathers lines as UTF-16 until readWide reports the end of input, then converts them all in one
// go behind the pending bytes. A newline does not end it.
KvObject *consoleReadall(KvObject *op, KvObject *) noexcept {
    ConsoleIOObject *self = asConsole(op);
    if (!checkOpen(self)) return nullptr;
    HANDLE h = handleOf(self);
    if (!h) return nullptr;
    DWORD cap = kChunkUnits, len = 0;
    // The extra unit is room for the low surrogate that readWide may add beyond `cap - len`; `len`
    // can then be `cap` + 1, which the growth test below allows for.
    auto *buf = static_cast<Kv_wchar *>(KvMem_Malloc((static_cast<size_t>(cap) + 1) * sizeof(Kv_wchar)));
    if (!buf) return KvErr_NoMemory();
    for (;;) {
        if (len >= cap) {
            // Roughly doubles while small, then grows by an eighth. From 512 the step would be 768
            // and is raised to 2048, giving 2560; the next capacity is 2560 + 2816 = 5376.
            DWORD grow = cap <= 65536 ? cap + 256 : cap / 8;
            if (grow < 2048) grow = 2048;
            DWORD next = cap + grow;
            if (next > static_cast<DWORD>(kMaxRead)) break;  // keep what was read
            if (next < cap) {
                KvMem_Free(buf);
                KvErr_SetString(KvExc_OverflowError,
                                "unbounded read returned more bytes than a Kavrel bytes object can hold");
                return nullptr;
            }
            auto *bigger = static_cast<Kv_wchar *>(KvMem_Realloc(buf, (static_cast<size_t>(next) + 1) * sizeof(Kv_wchar)));
            if (!bigger) {
                KvMem_Free(buf);
                return KvErr_NoMemory();
            }
            buf = bigger;
            cap = next;
        }
        DWORD n = 0;
        Kv_wchar *chunk = readWide(h, cap - len, &n);
        if (!chunk) {
            KvMem_Free(buf);
            return nullptr;
        }
        if (n) memcpy(buf + len, chunk, static_cast<size_t>(n) * sizeof(Kv_wchar));
        KvMem_Free(chunk);
        // An empty chunk is the end of input, such as Ctrl+Z at the start of a line.
        if (n == 0) break;
        len += n;
    }
    int bytes = 0;
    DWORD err = 0;
    if (len) {
        Kv_BEGIN_ALLOW_THREADS
        bytes = w::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
        if (!bytes) err = w::GetLastError();
        Kv_END_ALLOW_THREADS
        if (!bytes) {
            KvMem_Free(buf);
            return KvErr_SetFromWindowsErr(static_cast<int>(err));
        }
    }
    // Counted after the blocking reads, during which another thread may have used up pending
    // bytes.
    size_t have = pendingLength(self);
    if (len == 0 && have == 0) {
        KvMem_Free(buf);
        return KvBytes_FromStringAndSize(nullptr, 0);
    }
    Kv_ssize_t size = bytes + static_cast<Kv_ssize_t>(have);
    KvObject *result = KvBytes_FromStringAndSize(nullptr, size);
    if (!result) {
        KvMem_Free(buf);
        return nullptr;
    }
    char *out = KvBytes_AS_STRING(result);
    // Pending bytes belong to a character read earlier, so they go in front of the new text.
    Kv_ssize_t produced = static_cast<Kv_ssize_t>(takePending(self, out, have));
    if (len) {
        int converted;
        Kv_BEGIN_ALLOW_THREADS
        converted = w::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(len), out + produced, bytes, nullptr,
                                           nullptr);
        if (!converted) err = w::GetLastError();
        Kv_END_ALLOW_THREADS
        if (!converted) {
            KvMem_Free(buf);
            Kv_DECREF(result);
            return KvErr_SetFromWindowsErr(static_cast<int>(err));
        }
        produced += converted;
    }
    KvMem_Free(buf);
    // Cuts the result if fewer bytes were produced than were reserved.
    if (produced < size && _KvBytes_Resize(&result, produced) < 0) return nullptr;
    return result;
}

KvObject *consoleReadinto(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!positionalOnly("readinto", nargs, kwnames, 1, 1)) return nullptr;
    KvObject *buffer = args[0];
    KvBufferView view;
    if (KvObject_GetBuffer(buffer, &view, KvBUF_WRITABLE) < 0) {
        // The buffer protocol's own error is replaced by an argument error that names the expected
        // type.
        KvErr_Clear();
        badArgument("readinto", "argument 1", "read-write bytes-like object", buffer);
        return nullptr;
    }
    KvIOModuleState *st = stateOf(op);
    // The open and mode checks happen inside readIntoCore, so the view is released on one path
    // whatever the outcome.
    Kv_ssize_t n = st ? readIntoCore(st, asConsole(op), static_cast<char *>(view.data), view.byte_len) : -1;
    KvBuffer_Release(&view);
    return n < 0 ? nullptr : KvLong_FromSsize_t(n);
}

// Writes at most one slice per call and returns a byte count that may be smaller than the input,
// so the caller has to send the remainder itself.
KvObject *consoleWrite(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!positionalOnly("write", nargs, kwnames, 1, 1)) return nullptr;
    ConsoleIOObject *self = asConsole(op);
    KvObject *b = args[0];
    KvBufferView view;
    if (KvObject_GetBuffer(b, &view, KvBUF_SIMPLE) < 0) {
        KvErr_Clear();
        KvErr_Format(KvExc_TypeError, "a bytes-like object is required, not '%.100s'", KV_TYPE(b)->tp_name);
        return nullptr;
    }
    HANDLE h = nullptr;
    if (!checkOpen(self) || !checkMode(self, false) || !(h = handleOf(self))) {
        KvBuffer_Release(&view);
        return nullptr;
    }
    if (view.byte_len == 0) {
        KvBuffer_Release(&view);
        return KvLong_FromLong(0);
    }
    const char *data = static_cast<const char *>(view.data);
    // Limiting the length before the cast also keeps a very large buffer size from being cut off
    // in a DWORD.
    DWORD len = static_cast<DWORD>(view.byte_len < kMaxWriteBytes ? view.byte_len : kMaxWriteBytes);
    int units;
    Kv_BEGIN_ALLOW_THREADS
    for (;;) {
        // Repeated in each round because halving can land inside a sequence. For 49149 bytes of
        // ASCII the lengths are 49149, 24574 and 12287, the first to make fewer than 16384 units.
        len = findUtf8Boundary(data, len);
        units = wideUnits(data, len);
        if (units < kMaxWriteUnits) break;
        len /= 2;
    }
    Kv_END_ALLOW_THREADS
    if (units == 0) {
        KvBuffer_Release(&view);
        return KvLong_FromLong(0);
    }
    auto *wide = static_cast<Kv_wchar *>(KvMem_Malloc(static_cast<size_t>(units) * sizeof(Kv_wchar)));
    if (!wide) {
        KvBuffer_Release(&view);
        return KvErr_NoMemory();
    }
    DWORD err = 0;
    Kv_BEGIN_ALLOW_THREADS
    int converted = w::MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(len), wide, units);
    DWORD written = 0;
    if (!converted) {
        err = w::GetLastError();
    } else if (!w::WriteConsoleW(h, wide, static_cast<DWORD>(converted), &written, nullptr)) {
        err = w::GetLastError();
    } else if (written < static_cast<DWORD>(converted)) {
        len = utf8CountForWide(data, len, written);
    }
    Kv_END_ALLOW_THREADS
    KvMem_Free(wide);
    // Held until now because the unlocked conversion above reads from the view's memory.
    KvBuffer_Release(&view);
    if (err) return KvErr_SetFromWindowsErr(static_cast<int>(err));
    return KvLong_FromSsize_t(static_cast<Kv_ssize_t>(len));
}

// The base class closes first, while the descriptor is still usable. If that raises, the
// descriptor is closed all the same and the exception is raised again afterwards.
KvObject *consoleClose(KvObject *op, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!refuseArguments("close() takes no arguments", nargs, kwnames)) return nullptr;
    ConsoleIOObject *self = asConsole(op);
    KvObject *res = iobaseClose(op, nullptr);
    if (!(self->flags & kCloseFd)) {
        self->fd = -1;
        return res;
    }
    // Taken out of the error state so that the descriptor is closed with no exception pending.
    KvObject *exc = res ? nullptr : KvErr_GetRaisedException();
    closeDescriptor(self);
    if (exc) {
        _KvErr_ChainExceptions1(exc);
        return nullptr;
    }
    return res;
}

KvObject *consoleReadable(KvObject *op, KvObject *) noexcept {
    if (!checkOpen(asConsole(op))) return nullptr;
    return KvBool_FromLong((asConsole(op)->flags & kReadable) != 0);
}

KvObject *consoleWritable(KvObject *op, KvObject *) noexcept {
    if (!checkOpen(asConsole(op))) return nullptr;
    return KvBool_FromLong((asConsole(op)->flags & kWritable) != 0);
}

KvObject *consoleFileno(KvObject *op, KvObject *) noexcept {
    if (!checkOpen(asConsole(op))) return nullptr;
    return KvLong_FromLong(asConsole(op)->fd);
}

// An open stream is enough for the answer, because consoleInit refuses any handle that is not a
// console.
KvObject *consoleIsatty(KvObject *op, KvObject *) noexcept {
    if (!checkOpen(asConsole(op))) return nullptr;
    Kv_RETURN_TRUE;
}

KvObject *consoleRepr(KvObject *op) noexcept {
    ConsoleIOObject *self = asConsole(op);
    const char *type = KV_TYPE(op)->tp_name;
    if (self->fd < 0) return KvUnicode_FromFormat("<%.100s [closed]>", type);
    const char *closefd = (self->flags & kCloseFd) ? "True" : "False";
    if (self->flags & kReadable) return KvUnicode_FromFormat("<%.100s mode='rb' closefd=%s>", type, closefd);
    if (self->flags & kWritable) return KvUnicode_FromFormat("<%.100s mode='wb' closefd=%s>", type, closefd);
    KvErr_SetString(KvExc_SystemError, "_WindowsConsoleIO has invalid mode");
    return nullptr;
}

// The three properties skip checkOpen, so they also answer on a closed stream; the flags outlive
// the descriptor.
KvObject *consoleClosedGet(KvObject *op, void *) noexcept { return KvBool_FromLong(asConsole(op)->fd == -1); }
KvObject *consoleClosefdGet(KvObject *op, void *) noexcept {
    return KvBool_FromLong((asConsole(op)->flags & kCloseFd) != 0);
}
KvObject *consoleModeGet(KvObject *op, void *) noexcept {
    return KvUnicode_FromString((asConsole(op)->flags & kReadable) ? "rb" : "wb");
}

// The type is visited because each instance holds a reference to it, the one that consoleDealloc
// drops last.
int consoleTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asConsole(op)->dict);
    return 0;
}

int consoleClear(KvObject *op) noexcept {
    Kv_CLEAR(asConsole(op)->dict);
    return 0;
}

void consoleDealloc(KvObject *op) noexcept {
    ConsoleIOObject *self = asConsole(op);
    self->finalizing = 1;
    // A negative result stops the teardown before anything has been released, leaving the object
    // whole.
    if (_KvIOBase_Finalize(op) < 0) return;
    // Fetched now because the object's memory is gone by the time the type's reference is dropped.
    KvTypeObject *tp = KV_TYPE(op);
    // Untracked before the fields are cleared, so the collector cannot visit a half-dismantled
    // object.
    KvObject_GC_UnTrack(op);
    if (self->weakreflist) KvObject_ClearWeakRefs(op);
    Kv_CLEAR(self->dict);
    tp->tp_free(op);
    Kv_DECREF(tp);
}

KvMethodEntry consoleMethods[] = {
    {"read", KV_CFUNC(consoleRead), METH_VECTOR | METH_KWARGS, nullptr},
    {"readall", KV_CFUNC(consoleReadall), METH_ZEROARGS, nullptr},
    {"readinto", KV_CFUNC(consoleReadinto), METH_VECTOR | METH_KWARGS, nullptr},
    {"write", KV_CFUNC(consoleWrite), METH_VECTOR | METH_KWARGS, nullptr},
    {"close", KV_CFUNC(consoleClose), METH_VECTOR | METH_KWARGS, nullptr},
    {"readable", KV_CFUNC(consoleReadable), METH_ZEROARGS, nullptr},
    {"writable", KV_CFUNC(consoleWritable), METH_ZEROARGS, nullptr},
    {"fileno", KV_CFUNC(consoleFileno), METH_ZEROARGS, nullptr},
    {"isatty", KV_CFUNC(consoleIsatty), METH_ZEROARGS, nullptr},
    {"_isatty_open_only", KV_CFUNC(consoleIsatty), METH_ZEROARGS, nullptr},
    {"__getstate__", KV_CFUNC(_KvIOBase_GetStateRefusal), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry consoleGetset[] = {
    {"closed", consoleClosedGet, nullptr, "True if the file is closed", nullptr},
    {"closefd", consoleClosefdGet, nullptr, "True if the file descriptor will be closed by close().", nullptr},
    {"mode", consoleModeGet, nullptr, "String giving the file mode", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Fields are read by offset, so each type code must match the width of its field: 32 bits for
// `blksize`, one byte for `finalizing`.
KvMemberEntry consoleMembers[] = {
    {"_blksize", Kv_T_UINT32, offsetof(ConsoleIOObject, blksize), 0, nullptr},
    {"_finalizing", Kv_T_BOOLBYTE, offsetof(ConsoleIOObject, finalizing), 0, nullptr},
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(ConsoleIOObject, weakreflist), Kv_READONLY, nullptr},
    {"__dictoffset__", Kv_T_KVSSIZET, offsetof(ConsoleIOObject, dict), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char kConsoleDoc[] =
    "_WindowsConsoleIO(file, mode='r', closefd=True, opener=None)\n\n"
    "A raw stream over a console buffer, given by descriptor or by name.\n\n"
    "The mode is 'rb' (the default) to read bytes or 'wb' to write them; other\n"
    "mode characters are ignored. The opener is always ignored.";

KvSlotEntry consoleSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(consoleNew)},
    {Kv_tp_init, reinterpret_cast<void *>(consoleInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(consoleDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(consoleRepr)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_doc, const_cast<char *>(kConsoleDoc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(consoleTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(consoleClear)},
    {Kv_tp_methods, consoleMethods},
    {Kv_tp_members, consoleMembers},
    {Kv_tp_getset, consoleGetset},
    {0, nullptr},
};

// Folds ASCII letters of `s` only, so `name` must be given in capitals. Both strings must end
// together: "conin$" matches "CONIN$", while "CON" does not.
bool sameName(const Kv_wchar *s, const char *name) noexcept {
    size_t i = 0;
    for (; s[i] && name[i]; i++) {
        Kv_wchar c = s[i];
        if (c >= u'a' && c <= u'z') c = static_cast<Kv_wchar>(c - 32);
        if (c != static_cast<unsigned char>(name[i])) return false;
    }
    return s[i] == 0 && name[i] == 0;
}

char consoleNameKind(const Kv_wchar *s) noexcept {
    if (sameName(s, "CONIN$")) return 'r';
    if (sameName(s, "CONOUT$")) return 'w';
    // CON stands for input or output depending on how it is opened, so the direction stays
    // undecided.
    if (sameName(s, "CON")) return 'x';
    return 0;
}

}  // namespace

KvType_Spec winConsoleIOSpec = {"_io._WindowsConsoleIO", static_cast<int32_t>(sizeof(ConsoleIOObject)), 0,
                                Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC |
                                    Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_HAVE_FINALIZE,
                                consoleSlots};

}  // namespace kv::io

extern "C" {

char _KvIO_ConsoleHandleKind(void *handle) KV_NOEXCEPT {
    if (handle == INVALID_HANDLE_VALUE) return 0;
    DWORD mode = 0, events = 0;
    if (!kv::win::GetConsoleMode(handle, &mode)) return 0;
    // Both kinds of console handle have a mode, but only an input buffer can report its events;
    // that second call tells 'r' from 'w'.
    return kv::win::GetNumberOfConsoleInputEvents(handle, &events) ? 'r' : 'w';
}

char _KvIO_ProbeConsoleFile(KvObject *file) KV_NOEXCEPT {
    // Every failure on the way means "not a console"; the caller's error state is kept.
    KvObject *saved = KvErr_GetRaisedException();
    char kind = 0;
    Kv_long fd = KvLong_AsLong(file);
    // -1 is also a legal integer, so only together with an exception does it mean that the
    // conversion failed. A plain negative number is no console and yields 0.
    if (!(fd == -1 && KvErr_Occurred())) {
        if (fd >= 0) {
            intptr_t h = _Kv_OsHandleOfFdQuiet(static_cast<int>(fd));
            if (h != -1) kind = _KvIO_ConsoleHandleKind(reinterpret_cast<void *>(h));
        }
    } else {
        KvErr_Clear();
        Kv_wchar *name = kv::io::widePath(file);
        if (name) {
            kind = kv::io::consoleNameKind(name);
            if (!kind) {
                Kv_wchar small[260];
                Kv_wchar *full = small;
                DWORD n = kv::win::GetFullPathNameW(name, 260, small, nullptr);
                // When the buffer is too small, the call returns the size needed including the
                // terminator, so `n` can be used as the new allocation's length. On success it
                // returns the length without it, which is why `got` must be below `n`.
                if (n >= 260) {
                    full = static_cast<Kv_wchar *>(KvMem_Malloc(static_cast<size_t>(n) * sizeof(Kv_wchar)));
                    DWORD got = full ? kv::win::GetFullPathNameW(name, n, full, nullptr) : 0;
                    if (got == 0 || got >= n) {
                        KvMem_Free(full);
                        full = nullptr;
                    }
                } else if (n == 0) {
                    full = nullptr;
                }
                if (full) {
                    const Kv_wchar *rest = full;
                    size_t len = 0;
                    while (full[len]) len++;
                    // Strips a device prefix, `\\.\` or `\\?\`, so that `\\.\CONIN$` is compared
                    // as `CONIN$`. The length test comes first to keep the index within the
                    // string.
                    if (len > 3 && full[3] == u'\\' && (full[2] == u'.' || full[2] == u'?') && full[1] == u'\\' &&
                        full[0] == u'\\')
                        rest = full + 4;
                    kind = kv::io::consoleNameKind(rest);
                    if (full != small) KvMem_Free(full);
                }
            }
            KvMem_Free(name);
        }
    }
    // Drops whatever the probing raised before the caller's own exception goes back.
    KvErr_Clear();
    KvErr_SetRaisedException(saved);
    return kind;
}

}  // extern "C"
