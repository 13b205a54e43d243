// Kavrel/traceback_dump.cpp: writing Kavrel stacks to a descriptor while the process may be
// dying. Callers are signal handlers, the watchdog thread and the fatal-error path, so the
// code here allocates nothing, takes no lock and never runs Kavrel code: every text goes out
// from small stack buffers through the C runtime's lock-free write (CR LF on a descriptor in
// text mode). The records it reads may belong to a thread that is changing them right now or
// to memory already freed; each pointer is tested against the freed fill patterns before it
// is followed, and each frame's `previous` link is read before the frame is written, so the
// worst outcome is a cut report.

#include "internal/traceback_dump.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Kavrel.h"
#include "codeobject.h"
#include "internal/code.h"
#include "internal/frame.h"
#include "internal/gil.h"
#include "internal/state.h"
#include "../windows/winapi.h"

namespace kv {
namespace {

constexpr Kv_ssize_t kMaxStringLength = 500;
constexpr int kMaxFrameDepth = 100;
constexpr int64_t kDefaultMaxThreads = 100;
constexpr char kHexDigits[] = "0123456789abcdef";

bool looksFreed(uintptr_t p) noexcept {
    return p < 256 || p == 0xCDCDCDCDCDCDCDCDull || p == 0xDDDDDDDDDDDDDDDDull || p == 0xFDFDFDFDFDFDFDFDull ||
           p >= 0xFFFFFFFFFFFFFF00ull;
}

bool looksFreed(const void *p) noexcept { return looksFreed(reinterpret_cast<uintptr_t>(p)); }

bool threadIdLooksFreed(uint32_t id) noexcept {
    return id == 0 || id == 0xCDCDCDCDu || id == 0xDDDDDDDDu || id == 0xFDFDFDFDu || id == 0xFFFFFFFFu;
}

bool tstateLooksFreed(const KvThreadState *t) noexcept {
    return looksFreed(t) || looksFreed(t->interp) || threadIdLooksFreed(t->thread_id);
}

// An object that may be followed: its address and its type pointer look alive.
bool objectUsable(KvObject *op) noexcept { return !looksFreed(op) && !_KvObject_IsFreed(op); }

void writeText(int fd, const char *text) noexcept { _Kv_WriteBytesToFd(fd, text, std::strlen(text)); }

void writeChar(int fd, char c) noexcept { _Kv_WriteBytesToFd(fd, &c, 1); }

// One character escaped as the report shows it: printable ASCII as itself, else \x, \u or \U.
void writeEscapedChar(int fd, uint32_t ch) noexcept {
    if (ch >= 32 && ch <= 126) {
        writeChar(fd, static_cast<char>(ch));
        return;
    }
    char buf[10];
    int digits = ch <= 0xFF ? 2 : ch <= 0xFFFF ? 4 : 8;
    buf[0] = '\\';
    buf[1] = digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
    for (int i = 0; i < digits; i++) buf[2 + i] = kHexDigits[(ch >> (4 * (digits - 1 - i))) & 0xF];
    _Kv_WriteBytesToFd(fd, buf, static_cast<size_t>(2 + digits));
}

// The line of the frame's current instruction, or -1 when it cannot be had.
int frameLine(const KvEvalFrame *frame, KvCodeObj *code) noexcept {
    if (looksFreed(frame->instr_ptr)) return -1;
    intptr_t units = frame->instr_ptr - code->co_code_adaptive;
    if (units < 0) return -1;
    if (code->co_linetable == nullptr || !objectUsable(code->co_linetable) || !KvBytes_Check(code->co_linetable))
        return -1;
    int offset = static_cast<int>(units) * 2;
    return _KvCode_Addr2LineChecked(code, offset);
}

// Writes one frame; false when it was invalid (nothing, or a line with "???", written).
bool dumpFrame(int fd, const KvEvalFrame *frame) noexcept {
    if (frame->owner == KV_FRAME_OWNED_BY_NATIVE_STACK) return true;
    if (frame->frame_globals == nullptr || frame->frame_builtins == nullptr) return false;
    if (kvRefIsNull(frame->executable) || kvRefIsTaggedInt(frame->executable)) return false;
    KvObject *exe = kvRefObject(frame->executable);
    if (!objectUsable(exe) || KV_TYPE(exe) != &KvCode_Type) return false;
    auto *code = reinterpret_cast<KvCodeObj *>(exe);

    bool valid = true;
    writeText(fd, "  File ");
    KvObject *filename = code->co_filename;
    if (filename && objectUsable(filename) && KvUnicode_Check(filename)) {
        writeChar(fd, '"');
        _Kv_WriteStrEscapedToFd(fd, filename);
        writeChar(fd, '"');
    } else {
        writeText(fd, "???");
        valid = false;
    }
    writeText(fd, ", line ");
    int line = frameLine(frame, code);
    if (line >= 0) {
        _Kv_WriteDecimalToFd(fd, static_cast<uint64_t>(line));
    } else {
        writeText(fd, "???");
        valid = false;
    }
    writeText(fd, " in ");
    KvObject *name = code->co_name;
    if (name && objectUsable(name) && KvUnicode_Check(name)) {
        _Kv_WriteStrEscapedToFd(fd, name);
    } else {
        writeText(fd, "???");
        valid = false;
    }
    writeChar(fd, '\n');
    return valid;
}

// Wide text as the dump writes names: printable ASCII as it is, anything else escaped.
void writeWideEscaped(int fd, const Kv_wchar *text, size_t length) noexcept {
    for (size_t i = 0; i < length; i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        }
        if (c >= 0x20 && c < 0x7F) {
            writeChar(fd, static_cast<char>(c));
        } else if (c < 0x100) {
            writeText(fd, "\\x");
            _Kv_WriteHexToFd(fd, c, 2);
        } else if (c < 0x10000) {
            writeText(fd, "\\u");
            _Kv_WriteHexToFd(fd, c, 4);
        } else {
            writeText(fd, "\\U");
            _Kv_WriteHexToFd(fd, c, 8);
        }
    }
}

void dumpThreadHeader(int fd, KvThreadState *tstate, bool current) noexcept {
    writeText(fd, current ? "Current thread 0x" : "Thread 0x");
    _Kv_WriteHexToFd(fd, tstate->thread_id, 8);
    // The description is read in place: no allocation, no lock.
    size_t length = 0;
    const Kv_wchar *name = tstate->thread_id ? win::PeekThreadDescription(tstate->thread_id, &length) : nullptr;
    if (name != nullptr && length > 0) {
        writeText(fd, " [");
        writeWideEscaped(fd, name, length);
        writeChar(fd, ']');
    }
    writeText(fd, " (most recent call first):\n");
}

}  // namespace
}  // namespace kv

extern "C" {

int _Kv_PointerLooksFreed(const void *p) KV_NOEXCEPT { return kv::looksFreed(p) ? 1 : 0; }

void _Kv_WriteBytesToFd(int fd, const void *data, size_t n) KV_NOEXCEPT {
    // The C runtime's errno numbers, which crtWriteFromSignal leaves.
    constexpr int kCrtEintr = 4, kCrtEnospc = 28;
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        // Through the C runtime's write, lock-free: a descriptor in text mode gets CR LF.
        unsigned chunk = n > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<unsigned>(n);
        int written;
        for (;;) {
            written = kv::win::crtWriteFromSignal(fd, p, chunk);
            if (written >= 0) break;
            if (errno == kCrtEintr) continue;
            // A full device may still take a shorter piece.
            if (errno == kCrtEnospc && chunk > 1) {
                chunk /= 2;
                continue;
            }
            return;  // errno tells the caller, who ignores it (EBADF: a handle value, or a host
                     // descriptor kept by the runtime)
        }
        if (written == 0) return;
        p += written;
        n -= static_cast<size_t>(written);
    }
}

void _Kv_WriteASCIIToFd(int fd, const char *text) KV_NOEXCEPT {
    if (text) kv::writeText(fd, text);
}

void _Kv_WriteDecimalToFd(int fd, uint64_t value) KV_NOEXCEPT {
    char buf[20];  // 2**64 has 20 digits
    size_t i = sizeof buf;
    do {
        buf[--i] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    _Kv_WriteBytesToFd(fd, buf + i, sizeof buf - i);
}

void _Kv_WriteHexToFd(int fd, uint64_t value, int width) KV_NOEXCEPT {
    char buf[16];
    if (width > 16) width = 16;
    size_t first = width > 0 ? sizeof buf - static_cast<size_t>(width) : sizeof buf;  // padded from here
    size_t i = sizeof buf;
    do {
        buf[--i] = kv::kHexDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (i > first) buf[--i] = '0';
    _Kv_WriteBytesToFd(fd, buf + i, sizeof buf - i);
}

void _Kv_WriteStrEscapedToFd(int fd, KvObject *text) KV_NOEXCEPT {
    if (text == nullptr || !kv::objectUsable(text) || !KvUnicode_Check(text)) return;
    const void *data = _KvUnicode_DATA_ANY(text);
    if (data == nullptr || kv::looksFreed(data)) return;
    Kv_ssize_t length = KvUnicode_GET_LENGTH(text);
    if (length < 0) return;
    Kv_ssize_t shown = length > kv::kMaxStringLength ? kv::kMaxStringLength : length;
    int kind = static_cast<int>(_KvUnicode_STATE_KIND(text));
    bool plain = false;
    if (_KvUnicode_IS_ASCII(text)) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        plain = true;
        for (Kv_ssize_t i = 0; i < shown && plain; i++) plain = bytes[i] >= 32 && bytes[i] <= 126;
        if (plain) _Kv_WriteBytesToFd(fd, bytes, static_cast<size_t>(shown));
    }
    if (!plain)
        for (Kv_ssize_t i = 0; i < shown; i++) kv::writeEscapedChar(fd, KvUnicode_READ(kind, data, i));
    if (length > kv::kMaxStringLength) kv::writeText(fd, "...");
}

void _Kv_WriteWideEscapedToFd(int fd, const Kv_wchar *text) KV_NOEXCEPT {
    if (text == nullptr) return;
    size_t length = 0;
    while (text[length] != 0 && length <= static_cast<size_t>(kv::kMaxStringLength)) length++;
    size_t shown = length > static_cast<size_t>(kv::kMaxStringLength) ? kv::kMaxStringLength : length;
    for (size_t i = 0; i < shown; i++) {
        uint32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < shown && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            uint32_t low = text[++i];
            kv::writeEscapedChar(fd, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else {
            kv::writeEscapedChar(fd, unit);
        }
    }
    if (length > shown) kv::writeText(fd, "...");
}

void _Kv_DumpTraceback(int fd, KvThreadState *tstate) KV_NOEXCEPT {
    if (tstate == nullptr || kv::tstateLooksFreed(tstate)) {
        kv::writeText(fd, "  <freed thread state>\n");
        return;
    }
    const KvEvalFrame *frame = tstate->current_frame;
    if (frame == nullptr) {
        kv::writeText(fd, "  <no Kavrel frame>\n");
        return;
    }
    for (int depth = 0; depth < kv::kMaxFrameDepth; depth++) {
        if (kv::looksFreed(frame)) {
            kv::writeText(fd, "  <freed frame>\n");
            return;
        }
        // Read before writing: the thread may pop this frame while we write it.
        const KvEvalFrame *previous = frame->previous;
        if (!kv::dumpFrame(fd, frame)) {
            kv::writeText(fd, "  <invalid frame>\n");
            return;
        }
        if (previous == nullptr) return;
        frame = previous;
    }
}

void KvUnstable_DumpTraceback(int fd, KvThreadState *tstate) KV_NOEXCEPT {
    kv::writeText(fd, "Stack (most recent call first):\n");
    _Kv_DumpTraceback(fd, tstate);
}

const char *KvUnstable_DumpTracebackThreads(int fd, KvInterpreterState *interp, KvThreadState *current,
                                            int64_t max_threads) KV_NOEXCEPT {
    if (max_threads <= 0) max_threads = kv::kDefaultMaxThreads;
    // The GIL-state slot names this OS thread's own thread state even while it does not
    // hold the lock, as in a signal handler.
    if (current == nullptr) current = _Kv_tss_gilstate;
    if (current != nullptr && kv::tstateLooksFreed(current)) return "tstate is freed";
    if (interp == nullptr) {
        if (current != nullptr) interp = current->interp;
        else interp = _KvRuntime.gilstate_interp;
        if (interp == nullptr) return "unable to get the interpreter state";
    }
    if (kv::looksFreed(interp)) return "interp is freed";
    KvThreadState *tstate = interp->threads_head;
    if (tstate == nullptr) return "unable to get the thread head state";

    int64_t written = 0;
    for (; tstate != nullptr; tstate = tstate->next) {
        if (written != 0) kv::writeText(fd, "\n");
        if (written >= max_threads) {
            kv::writeText(fd, "...\n");
            break;
        }
        if (kv::tstateLooksFreed(tstate)) {
            kv::writeText(fd, "<freed thread state>\n");
            break;
        }
        bool isCurrent = tstate == current;
        kv::dumpThreadHeader(fd, tstate, isCurrent);
        if (isCurrent && __atomic_load_n(&interp->gc.collecting, __ATOMIC_RELAXED) != 0)
            kv::writeText(fd, "  Garbage-collecting\n");
        _Kv_DumpTraceback(fd, tstate);
        written++;
    }
    return nullptr;
}

void _Kv_DumpStack(int fd) KV_NOEXCEPT {
    kv::writeText(fd, "Current thread's C stack trace (most recent call first):\n");
    kv::writeText(fd, "  <cannot get C stack on this system>\n");
}

void _Kv_InitDumpStack(void) KV_NOEXCEPT {}

}  // extern "C"
