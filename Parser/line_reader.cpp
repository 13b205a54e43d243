// Parser/line_reader.cpp: reading one line of interactive input after a prompt, for the
// interactive tokenizer and input(). The interpreter lock is given up while the reader
// waits, an embedding program may replace the reader, and a GUI toolkit may run its event
// loop through the input hook between read attempts.

#include "kvrun.h"

#include "Kavrel.h"
#include "internal/codecs.h"
#include "internal/fileutils.h"
#include "internal/io.h"
#include "internal/signals.h"
#include "internal/state.h"
#include "winapi.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

extern "C" {
// Lock hand-over of the thread layer; when it is missing there is no lock to give up.
KV_EXPORT KvThreadState *KvEval_SaveThread(void) KV_NOEXCEPT;
KV_EXPORT void KvEval_RestoreThread(KvThreadState *tstate) KV_NOEXCEPT;

void (*KvOS_InputHook)(void) = nullptr;
char *(*KvOS_ReadlineFunctionPointer)(FILE *, FILE *, const char *) = nullptr;
KvThreadState *_KvOS_ReadlineTState = nullptr;
}

namespace kv {
namespace {

// One reader at a time in the whole process: two threads prompting on one console would
// interleave their prompts and split each other's lines.
pthread_mutex_t readerMutex = PTHREAD_MUTEX_INITIALIZER;

constexpr size_t kFirstBufferSize = 100;

KvThreadState *releaseLock() noexcept {
    return KvEval_SaveThread();
}

// The last-error values of the operating system are part of what a failed read reports, so
// taking the lock back must not disturb them.
void retakeLock(KvThreadState *saved) noexcept {
    if (saved == nullptr) return;
    int err = errno;
    DWORD winErr = win::GetLastError();
    KvEval_RestoreThread(saved);
    errno = err;
    win::SetLastError(winErr);
}

bool inMainInterpreter() noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    return tstate == nullptr || tstate->interp == _KvRuntime.interpreters_main ||
           _KvRuntime.interpreters_main == nullptr;
}

void runInputHook() noexcept {
    if (KvOS_InputHook != nullptr && inMainInterpreter()) KvOS_InputHook();
}

// A read that failed for another reason while an interrupt was pending ends as interrupted;
// the caller's thread state is asked, since the reader runs without the current one.
bool interrupted(KvThreadState *saved) noexcept {
    KvThreadState *tstate = saved != nullptr ? saved : _KvThreadState_GET();
    return tstate != nullptr && _KvOS_InterruptOccurred(tstate) != 0;
}

// Raising needs the thread state; the reader runs without it.
void raiseWithLock(KvThreadState *saved, KvObject *type, const char *message) noexcept {
    retakeLock(saved);
    KvErr_SetString(type, message);
    (void)releaseLock();
}

// One fgets into buf[0..cap); 1 text read, 0 end of input or error, -1 stop with an
// exception pending. Text cut short by end of input is not yet a line: the caller reads
// again, and that read meets the end of input (on a terminal, a second end-of-input key).
int readChunk(char *buf, int cap, FILE *in, KvThreadState *saved) noexcept {
    for (;;) {
        runInputHook();
        errno = 0;
        std::clearerr(in);
        if (std::fgets(buf, cap, in) != nullptr) return 1;
        if (std::feof(in)) {
            std::clearerr(in);
            return 0;
        }
        if (errno == EINTR) {
            retakeLock(saved);
            int failed = KvErr_CheckSignals();
            (void)releaseLock();
            if (failed < 0) return -1;
            continue;
        }
        if (interrupted(saved)) {
            retakeLock(saved);
            KvErr_SetNone(KvExc_KeyboardInterrupt);
            (void)releaseLock();
            return -1;
        }
        return 0;
    }
}

// The console reader's buffer: a line of up to kConsoleUnits - 1 units needs no allocation.
constexpr DWORD kConsoleUnits = 16384;
constexpr DWORD kConsoleGrowth = 1024;
Kv_wchar consoleUnits[kConsoleUnits];

void raiseWindowsError(KvThreadState *saved, DWORD code) noexcept {
    retakeLock(saved);
    KvErr_SetFromWindowsErr(static_cast<int>(code));
    (void)releaseLock();
}

void raiseNoMemory(KvThreadState *saved) noexcept {
    retakeLock(saved);
    KvErr_NoMemory();
    (void)releaseLock();
}

/// The console input handle of the C standard input when the console reader is to serve it,
/// else null.
void *consoleInputOf(FILE *in, KvThreadState *saved) noexcept {
    if (in != stdin) return nullptr;
    if (saved != nullptr && saved->interp->config.legacy_windows_stdio) return nullptr;
    void *handle = reinterpret_cast<void *>(_Kv_OsHandleOfFdQuiet(fileno(stdin)));
    return _KvIO_ConsoleHandleKind(handle) == 'r' ? handle : nullptr;
}

/// Writes the prompt to the console when standard error is one, else prints it there.
/// False with MemoryError set when the prompt cannot be converted.
bool consolePrompt(const char *prompt, KvThreadState *saved) noexcept {
    void *err = reinterpret_cast<void *>(_Kv_OsHandleOfFdQuiet(fileno(stderr)));
    if (_KvIO_ConsoleHandleKind(err) != 'w') {
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
        return true;
    }
    int n = static_cast<int>(std::strlen(prompt));
    if (n == 0) return true;
    int units = win::MultiByteToWideChar(CP_UTF8, 0, prompt, n, nullptr, 0);
    auto *wide = units > 0 ? static_cast<Kv_wchar *>(KvMem_RawMalloc(static_cast<size_t>(units) * sizeof(Kv_wchar)))
                           : nullptr;
    if (wide == nullptr || win::MultiByteToWideChar(CP_UTF8, 0, prompt, n, wide, units) != units) {
        KvMem_RawFree(wide);
        raiseNoMemory(saved);
        return false;
    }
    DWORD written = 0;
    std::fflush(stderr);
    win::WriteConsoleW(err, wide, static_cast<DWORD>(units), &written, nullptr);
    KvMem_RawFree(wide);
    return true;
}

}  // namespace
}  // namespace kv

extern "C" {

char *_KvOS_ConsoleReadline(KvThreadState *tstate, void *console_input) KV_NOEXCEPT {
    Kv_wchar *units = kv::consoleUnits;
    Kv_wchar *heap = nullptr;
    DWORD cap = kv::kConsoleUnits - 1, total = 0;
    for (;;) {
        kv::runInputHook();
        DWORD n = 0;
        if (!kv::win::ReadConsoleW(console_input, units + total, cap - total, &n, nullptr)) {
            kv::raiseWindowsError(tstate, kv::win::GetLastError());
            KvMem_RawFree(heap);
            return nullptr;
        }
        if (n == static_cast<DWORD>(-1) && kv::win::GetLastError() == ERROR_OPERATION_ABORTED) break;
        if (n == 0) {
            DWORD err = kv::win::GetLastError();
            DWORD wait = WAIT_FAILED;
            if (err == ERROR_OPERATION_ABORTED) {
                // Ctrl+C: the signal handlers decide whether the read ends or goes on.
                void *event = _KvOS_SigintEvent();
                wait = kv::win::WaitForSingleObject(event, 100);
                if (wait == WAIT_OBJECT_0) {
                    kv::win::ResetEvent(event);
                    kv::retakeLock(tstate);
                    int failed = KvErr_CheckSignals();
                    (void)kv::releaseLock();
                    if (failed < 0) {
                        KvMem_RawFree(heap);
                        return nullptr;
                    }
                    continue;
                }
                if (wait == WAIT_TIMEOUT) continue;
                err = kv::win::GetLastError();
            }
            kv::raiseWindowsError(tstate, err);
            KvMem_RawFree(heap);
            return nullptr;
        }
        total += n;
        if (units[total - 1] == u'\n') break;
        if (total == cap) {
            size_t bytes = (static_cast<size_t>(cap) + 1 + kv::kConsoleGrowth) * sizeof(Kv_wchar);
            auto *bigger = static_cast<Kv_wchar *>(heap ? KvMem_RawRealloc(heap, bytes) : KvMem_RawMalloc(bytes));
            if (bigger == nullptr) {
                KvMem_RawFree(heap);
                kv::raiseNoMemory(tstate);
                return nullptr;
            }
            if (heap == nullptr) std::memcpy(bigger, kv::consoleUnits, total * sizeof(Kv_wchar));
            heap = units = bigger;
            cap += kv::kConsoleGrowth;
        }
    }
    // A line that starts with Ctrl+Z is the console's end of input.
    if (total > 0 && units[0] == 0x1A) total = 0;
    int bytes = total ? kv::win::WideCharToMultiByte(CP_UTF8, 0, units, static_cast<int>(total), nullptr, 0,
                                                     nullptr, nullptr)
                      : 0;
    if (total && bytes == 0) {
        kv::raiseWindowsError(tstate, kv::win::GetLastError());
        KvMem_RawFree(heap);
        return nullptr;
    }
    char *line = static_cast<char *>(KvMem_RawMalloc(static_cast<size_t>(bytes) + 1));
    if (line == nullptr) {
        KvMem_RawFree(heap);
        kv::raiseNoMemory(tstate);
        return nullptr;
    }
    if (bytes) kv::win::WideCharToMultiByte(CP_UTF8, 0, units, static_cast<int>(total), line, bytes, nullptr, nullptr);
    line[bytes] = '\0';
    KvMem_RawFree(heap);
    return line;
}

char *_KvOS_StdioReadline(FILE *in, FILE *out, const char *prompt) KV_NOEXCEPT {
    // Called without the thread state: every error is raised with it taken back briefly.
    KvThreadState *saved = _KvOS_ReadlineTState;
    if (void *console = kv::consoleInputOf(in, saved)) {
        std::fflush(out);
        if (prompt != nullptr && !kv::consolePrompt(prompt, saved)) return nullptr;
        std::clearerr(in);
        return _KvOS_ConsoleReadline(saved, console);
    }
    std::fflush(out);
    if (prompt != nullptr) std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);

    size_t cap = kv::kFirstBufferSize;
    char *buf = static_cast<char *>(KvMem_RawMalloc(cap));
    if (buf == nullptr) {
        kv::retakeLock(saved);
        KvErr_NoMemory();
        (void)kv::releaseLock();
        return nullptr;
    }
    buf[0] = '\0';
    if (fileno(in) < 0) return buf;  // a stream with no descriptor reads as an empty line

    size_t len = 0;
    for (;;) {
        int room = static_cast<int>(cap - len);
        int got = kv::readChunk(buf + len, room, in, saved);
        if (got < 0) {
            KvMem_RawFree(buf);
            return nullptr;
        }
        if (got == 0) {
            buf[len] = '\0';  // whatever came before end of input, possibly nothing
            break;
        }
        len += std::strlen(buf + len);
        if (len > 0 && buf[len - 1] == '\n') break;
        // A line longer than the buffer: grow to twice what was read, plus room for more.
        size_t next = 2 * len + 2;
        if (next - len > static_cast<size_t>(INT_MAX)) {
            KvMem_RawFree(buf);
            kv::raiseWithLock(saved, KvExc_OverflowError, "input line too long");
            return nullptr;
        }
        char *bigger = static_cast<char *>(KvMem_RawRealloc(buf, next));
        if (bigger == nullptr) {
            KvMem_RawFree(buf);
            kv::retakeLock(saved);
            KvErr_NoMemory();
            (void)kv::releaseLock();
            return nullptr;
        }
        buf = bigger;
        cap = next;
    }
    char *exact = static_cast<char *>(KvMem_RawRealloc(buf, len + 1));
    if (exact == nullptr) {
        KvMem_RawFree(buf);
        kv::retakeLock(saved);
        KvErr_NoMemory();
        (void)kv::releaseLock();
        return nullptr;
    }
    return exact;
}

char *KvOS_Readline(FILE *in, FILE *out, const char *prompt) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate != nullptr && _KvOS_ReadlineTState == tstate) {
        KvErr_SetString(KvExc_RuntimeError, "can't re-enter readline");
        return nullptr;
    }
    KvThreadState *released = kv::releaseLock();
    pthread_mutex_lock(&kv::readerMutex);
    _KvOS_ReadlineTState = tstate;
    if (KvOS_ReadlineFunctionPointer == nullptr) KvOS_ReadlineFunctionPointer = _KvOS_StdioReadline;

    char *raw;
    bool terminals = isatty(fileno(in)) && isatty(fileno(out));
    if (terminals && kv::inMainInterpreter() && KvOS_ReadlineFunctionPointer != _KvOS_StdioReadline)
        raw = KvOS_ReadlineFunctionPointer(in, out, prompt);
    else
        raw = _KvOS_StdioReadline(in, out, prompt);

    _KvOS_ReadlineTState = nullptr;
    pthread_mutex_unlock(&kv::readerMutex);
    kv::retakeLock(released);
    if (raw == nullptr) return nullptr;

    // Callers free the line with the object domain's allocator.
    size_t n = std::strlen(raw) + 1;
    char *line = static_cast<char *>(KvMem_Malloc(n));
    if (line == nullptr) {
        KvMem_RawFree(raw);
        KvErr_NoMemory();
        return nullptr;
    }
    std::memcpy(line, raw, n);
    KvMem_RawFree(raw);
    return line;
}

}  // extern "C"
