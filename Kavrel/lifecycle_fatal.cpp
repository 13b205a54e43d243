// Kavrel/lifecycle_fatal.cpp: fatal errors, the last resort for a state the runtime cannot
// recover from. The report must work without a thread state, during finalisation and when
// its own output fails: until it knows that the calling thread holds its own thread state
// it only writes to the descriptor (no allocation, no locks, no Kavrel code).

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kavrel.h"
#include "fileobject.h"
#include "moduleobject.h"
#include "traceback.h"
#include "internal/faulthandler.h"
#include "internal/lifecycle.h"
#include "internal/state.h"
#include "internal/traceback_dump.h"
#include "../windows/winapi_debug.h"


namespace kv {
namespace {

// Counts entries into _Kv_FatalErrorReport and is never reset: only the entry that finds 0 writes
// a report. A fatal error raised while reporting therefore goes straight to the abort or exit
// instead of recursing.
int fatalEntered = 0;
// Kept apart from fatalEntered because _Kv_FatalErrorPrintf ends by calling _Kv_FatalErrorReport,
// which must still find its own counter at 0 to write the rest of the report.
int fatalPrintfEntered = 0;

void writeText(int fd, const char *text) noexcept { _Kv_WriteBytesToFd(fd, text, std::strlen(text)); }

// Fills the buffer from the last digit backwards, so the width is fixed and zero-padded: 0x1f
// gives 000000000000001f. There is no terminator, hence the explicit length of 16.
void writeHex16(int fd, uintptr_t v) noexcept {
    char buf[16];
    for (int i = 15; i >= 0; i--) {
        buf[i] = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    }
    _Kv_WriteBytesToFd(fd, buf, 16);
}

// A dict entry read without hashing or calls; the fatal path may run while the dict is
// being changed, which is accepted.
KvObject *findItemByWalk(KvObject *dict, const char *name) noexcept {
    Kv_ssize_t pos = 0;
    KvObject *k, *v;
    while (KvDict_Next(dict, &pos, &k, &v)) {
        // The ASCII test comes first because strcmp needs one byte per character; other keys are
        // skipped.
        if (KvUnicode_Check(k) && _KvUnicode_IS_ASCII(k) &&
            std::strcmp(reinterpret_cast<const char *>(_KvUnicode_DATA_ANY(k)), name) == 0)
            return v;
    }
    return nullptr;
}

// True when name equals an entry or lies below it as a submodule: with the entry "json", both
// "json" and "json.decoder" match but "jsonx" does not. Without a set nothing counts as standard
// library.
bool inStdlib(KvObject *stdlib, KvObject *name) noexcept {
    if (!stdlib) return false;
    Kv_ssize_t pos = 0;
    KvObject *entry;
    Kv_hash_t hash;
    Kv_ssize_t nlen = KvUnicode_GET_LENGTH(name);
    while (_KvSet_NextEntry(stdlib, &pos, &entry, &hash)) {
        if (!KvUnicode_Check(entry)) continue;
        Kv_ssize_t elen = KvUnicode_GET_LENGTH(entry);
        // Keeps the memcmp below from reading past the end of name.
        if (elen > nlen) continue;
        // The comparison is on raw storage, so both strings must use the same character width; the
        // kind doubles as that width in bytes.
        if ((int)_KvUnicode_STATE_KIND(entry) != (int)_KvUnicode_STATE_KIND(name)) continue;
        size_t width = static_cast<size_t>((int)_KvUnicode_STATE_KIND(entry));
        if (std::memcmp(_KvUnicode_DATA_ANY(entry), _KvUnicode_DATA_ANY(name), static_cast<size_t>(elen) * width) != 0)
            continue;
        if (elen == nlen) return true;
        // Here elen is less than nlen, so the index is in range. The dot is what separates a
        // submodule from a name that merely starts alike.
        if (KvUnicode_READ((int)_KvUnicode_STATE_KIND(name), _KvUnicode_DATA_ANY(name), elen) == '.') return true;
    }
    return false;
}

// Takes the pending exception and displays it on sys.stderr; 1 when it had a traceback.
int printPendingException(KvThreadState *tstate) noexcept {
    KvObject *exc = tstate->current_exception;
    if (!exc) return 0;
    // The reference now belongs to this function, which drops it on both ways out.
    tstate->current_exception = nullptr;
    KvInterpreterState *interp = tstate->interp;
    KvObject *stream = interp->sysdict ? KvDict_GetItemString(interp->sysdict, "stderr") : nullptr;
    // With nowhere to display it the exception is dropped, and the 0 makes the caller dump the
    // thread stacks instead.
    if (!stream || stream == Kv_None) {
        Kv_DECREF(exc);
        return 0;
    }
    KvObject *tb = reinterpret_cast<KvBaseExceptionObject *>(exc)->traceback;
    bool hasTraceback = tb && tb != Kv_None;
    KvErr_Display(nullptr, exc, nullptr);
    Kv_DECREF(exc);
    Kv_INCREF(stream);
    if (_KvFile_CallFlush(stream) < 0) KvErr_Clear();
    Kv_DECREF(stream);
    return hasTraceback ? 1 : 0;
}

void dumpTracebacks(int fd, KvInterpreterState *interp, KvThreadState *tstate) noexcept {
    writeText(fd, "\n");
    (void)KvUnstable_DumpTracebackThreads(fd, interp, tstate, 0);
}

// A copy for an attached debugger. The message is sent in pieces of at most 127 bytes, each
// byte taken as one character: it is not decoded, since the text may be what is broken.
void toDebugger(const char *msg) noexcept {
    kv::win::OutputDebugStringW(u"Fatal Kavrel error: ");
    if (msg != nullptr) {
        // Room for 127 characters and the terminator: a 300-byte message goes out as pieces of
        // 127, 127 and 46.
        Kv_wchar piece[128];
        for (size_t left = std::strlen(msg); left > 0;) {
            size_t n = left < 127 ? left : 127;
            // The cast prevents sign extension where char is signed: byte 0xE9 becomes 0x00E9, not
            // 0xFFE9.
            for (size_t i = 0; i < n; i++) piece[i] = static_cast<unsigned char>(msg[i]);
            piece[n] = 0;
            kv::win::OutputDebugStringW(piece);
            msg += n;
            left -= n;
        }
    }
    kv::win::OutputDebugStringW(u"\n");
}

}  // namespace
}  // namespace kv

extern "C" {

void _Kv_FatalErrorDumpRuntime(int fd) KV_NOEXCEPT {
    KvProcessRuntime *runtime = &_KvRuntime;
    kv::writeText(fd, "Kavrel runtime state: ");
    // Tested before the start-up flags, latest phase first. Kv_FinalizeEx clears initialized and
    // core_initialized but not preinitialized here, so another order could report a runtime being
    // torn down as merely preinitialized.
    KvThreadState *finalizing = runtime->finalizing.load();
    if (finalizing) {
        kv::writeText(fd, "finalizing (tstate=0x");
        kv::writeHex16(fd, reinterpret_cast<uintptr_t>(finalizing));
        kv::writeText(fd, ")");
    } else if (runtime->initialized.load()) {
        kv::writeText(fd, "initialized");
    } else if (runtime->core_initialized.load()) {
        kv::writeText(fd, "core initialized");
    } else if (runtime->preinitialized.load()) {
        kv::writeText(fd, "preinitialized");
    } else if (runtime->preinitializing.load()) {
        kv::writeText(fd, "preinitializing");
    } else {
        kv::writeText(fd, "unknown");
    }
    kv::writeText(fd, "\n");
}

void _Kv_WriteExtensionModuleList(int fd, KvInterpreterState *interp) KV_NOEXCEPT {
    if (!interp || !interp->modules || !KvDict_Check(interp->modules)) return;
    KvObject *stdlib = interp->sysdict ? kv::findItemByWalk(interp->sysdict, "stdlib_module_names") : nullptr;
    // The walk in inStdlib needs a real set. If sys holds something else the filter is dropped,
    // and standard library modules are listed too.
    if (stdlib && !KvFrozenSet_Check(stdlib)) stdlib = nullptr;
    Kv_ssize_t pos = 0;
    KvObject *key, *value;
    uint64_t count = 0;
    while (KvDict_Next(interp->modules, &pos, &key, &value)) {
        if (!KvUnicode_Check(key) || !KvModule_Check(value)) continue;
        auto *mod = reinterpret_cast<KvModuleObject *>(value);
        if (!mod->token_is_def || !mod->module_token) continue;
        if (kv::inStdlib(stdlib, key)) continue;
        // The heading waits for the first match, so a run without matches prints nothing at all.
        kv::writeText(fd, count == 0 ? "\nExtension modules: " : ", ");
        _Kv_WriteStrEscapedToFd(fd, key);
        count++;
    }
    if (count) {
        kv::writeText(fd, " (total: ");
        _Kv_WriteDecimalToFd(fd, static_cast<uint64_t>(count));
        kv::writeText(fd, ")\n");
    }
}

void _Kv_FatalErrorReport(int fd, int header, const char *func, const char *msg, int status) KV_NOEXCEPT {
    if (kv::fatalEntered++ == 0) {
        if (header) {
            kv::writeText(fd, "Fatal Kavrel error: ");
            if (func) {
                kv::writeText(fd, func);
                kv::writeText(fd, ": ");
            }
            kv::writeText(fd, msg ? msg : "<message not set>");
            kv::writeText(fd, "\n");
        }
        _Kv_FatalErrorDumpRuntime(fd);
        KvThreadState *tstate = _KvThreadState_GET();
        KvThreadState *gilstate = KvGILState_GetThisThreadState();
        KvInterpreterState *interp = tstate ? tstate->interp : gilstate ? gilstate->interp : nullptr;
        // Only when both lookups agree does this thread hold its own thread state, and only then
        // may the steps that run Kavrel code follow.
        if (gilstate && gilstate == tstate) {
            // A displayed traceback replaces the dump of all threads; an exception without one
            // still gets the dump.
            if (!kv::printPendingException(tstate)) kv::dumpTracebacks(fd, interp, tstate);
            _Kv_WriteExtensionModuleList(fd, interp);
            _KvFaulthandler_Shutdown();
            (void)_KvFinalize_FlushStdStreams();
            KvErr_Clear();
        } else {
            // Passes the state belonging to this thread, possibly null, since the current one is
            // not its own.
            kv::dumpTracebacks(fd, interp, gilstate);
            _Kv_WriteExtensionModuleList(fd, interp);
        }
        kv::toDebugger(msg);
    }
    // Reached by nested entries as well, so no call returns: -1 aborts, while the 1 from
    // Kv_ExitStatusException exits with code 1.
    if (status < 0) std::abort();
    std::exit(status);
}

void _Kv_FatalErrorFunc(const char *func, const char *msg) KV_NOEXCEPT {
    _Kv_FatalErrorReport(STDERR_FILENO, 1, func, msg, -1);
}

void Kv_FatalError(const char *msg) KV_NOEXCEPT { _Kv_FatalErrorReport(STDERR_FILENO, 1, nullptr, msg, -1); }

void _Kv_FatalErrorPrintf(const char *func, const char *format, ...) KV_NOEXCEPT {
    // A second entry, for instance from a failure during the report, aborts without output.
    if (kv::fatalPrintfEntered++) std::abort();
    kv::writeText(STDERR_FILENO, "Fatal Kavrel error: ");
    if (func) {
        kv::writeText(STDERR_FILENO, func);
        kv::writeText(STDERR_FILENO, ": ");
    }
    va_list va;
    va_start(va, format);
    std::vfprintf(stderr, format, va);
    va_end(va);
    std::fputs("\n", stderr);
    // The report below writes directly to the descriptor, so buffered text must go out first to
    // keep the message ahead of the runtime state.
    std::fflush(stderr);
    // The header is already written, so 0 suppresses a second one.
    _Kv_FatalErrorReport(STDERR_FILENO, 0, nullptr, nullptr, -1);
}

void _Kv_FatalRefcountErrorFunc(const char *func, const char *msg) KV_NOEXCEPT {
    _Kv_FatalErrorPrintf(func, "%s: bug likely caused by a refcount error in a C extension", msg);
}

void Kv_ExitStatusException(KvStatus status) KV_NOEXCEPT {
    // An exit request ends the process with its own code and no report.
    if (status.kind == 2) std::exit(status.exit_value);
    if (status.kind == 1) _Kv_FatalErrorReport(STDERR_FILENO, 1, status.origin, status.message, 1);
    Kv_FatalError("Kv_ExitStatusException() must not be called on success");
}

}  // extern "C"
