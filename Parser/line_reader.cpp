// Parser/line_reader.cpp: reading one line of interactive input after a prompt, for the
// interactive tokenizer and input(). The interpreter lock is given up while the reader
// waits, an embedding program may replace the reader, and a GUI toolkit may run its event
// loop through the input hook between read attempts.

#include "kvrun.h"

#include "Kavrel.h"
#include "internal/signals.h"
#include "internal/state.h"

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

// The last-error value of the operating system is part of what a failed read reports, so
// taking the lock back must not disturb it.
void retakeLock(KvThreadState *saved) noexcept {
    if (saved == nullptr) return;
    int err = errno;
    KvEval_RestoreThread(saved);
    errno = err;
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

// One fgets into buf[0..cap); 1 text read, 2 text read up to end of input, 0 end of input
// or error, -1 stop with an exception pending.
int readChunk(char *buf, int cap, FILE *in, KvThreadState *saved) noexcept {
    for (;;) {
        runInputHook();
        errno = 0;
        std::clearerr(in);
        if (std::fgets(buf, cap, in) != nullptr) {
            // Text cut short by end of input is a whole line: on a terminal, end of input
            // typed after some text ends that line, and reading again would wait for more.
            if (std::feof(in)) {
                std::clearerr(in);
                return 2;
            }
            return 1;
        }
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

}  // namespace
}  // namespace kv

extern "C" {

char *_KvOS_StdioReadline(FILE *in, FILE *out, const char *prompt) KV_NOEXCEPT {
    // Called without the thread state: every error is raised with it taken back briefly.
    KvThreadState *saved = _KvOS_ReadlineTState;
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
        if (got == 2 || (len > 0 && buf[len - 1] == '\n')) break;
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
