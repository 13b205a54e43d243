// Kavrel/lifecycle_stdio.cpp: the __main__ module, the standard streams of sys, and the
// process-exit helpers (native exit functions, Kv_Exit, the interactivity test and the C
// signal-handler wrappers).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kavrel.h"
#include "fileobject.h"
#include "moduleobject.h"
#include "traceback.h"
#include "codecs.h"
#include "internal/fileutils.h"
#include "internal/import.h"
#include "internal/io.h"
#include "internal/initconfig.h"
#include "internal/lifecycle.h"
#include "internal/state.h"
#include "winapi.h"

namespace kv {
namespace {

// Result values for the start-up steps in this file. Code 0 is success and 1 is failure, where the
// origin names the step and the message says what went wrong. The steps clear the pending
// exception before they return a failure, so the status is all that a caller gets.
constexpr KvStatus ok() noexcept { return KvStatus{0, nullptr, nullptr, 0}; }
constexpr KvStatus fail(const char *origin, const char *message) noexcept {
    return KvStatus{1, origin, message, 0};
}

// Picks the first source that exists: the configured wide string, then the fallback, then None.
// With no configured error handler and the fallback "strict", the result is the text "strict". The
// caller owns the returned reference, and a null result means the text could not be built.
KvObject *textOrNone(const Kv_wchar *w, const char *fallback) noexcept {
    if (w) return KvUnicode_FromWideChar(w, -1);
    if (fallback) return KvUnicode_FromString(fallback);
    return Kv_NewRef(Kv_None);
}

// A missing sys dictionary is turned into a RuntimeError, so callers can treat it like a failed
// insertion: -1 with an exception pending.
int setSysItem(const char *name, KvObject *value) noexcept {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (!interp->sysdict) {
        KvErr_SetString(KvExc_RuntimeError, "no sys module");
        return -1;
    }
    return KvDict_SetItemString(interp->sysdict, name, value);
}

// Binds one object under two names, the backup first. If the backup cannot be stored, the public
// name is left as it was.
int storeStream(const char *name, const char *saved, KvObject *stream) noexcept {
    if (setSysItem(saved, stream) < 0) return -1;
    return setSysItem(name, stream);
}

// While the I/O module cannot build text streams, sys gets the plain printers of the
// output descriptors, so that print() and error reports work; stdin stays None.
int installPrinters() noexcept {
    KvObject *out = KvFile_NewStdPrinter(STDOUT_FILENO);
    KvObject *err = KvFile_NewStdPrinter(STDERR_FILENO);
    int rc = -1;
    // The chain stops at the first failure, so names stored before it stay in sys even though the
    // result is -1. The references held here are dropped on both outcomes.
    if (out && err && storeStream("stdin", "__stdin__", Kv_None) == 0 &&
        storeStream("stdout", "__stdout__", out) == 0 && storeStream("stderr", "__stderr__", err) == 0)
        rc = 0;
    Kv_XDECREF(out);
    Kv_XDECREF(err);
    return rc;
}

// A C-runtime descriptor with a file behind it: a standard stream closed at start may have its
// number taken since by a descriptor the runtime keeps for itself, which is no stream.
bool isValidFd(int fd) noexcept { return _Kv_IsValidFD(fd) != 0; }

// Looks up the codec of stderr's encoding once now, so that reporting an error later
// (perhaps out of memory or deep in a recursion) does not have to import a codec first.
void warmStderrCodec(KvObject *stream) noexcept {
    // Everything here is best effort. A stream without a text encoding or a failed lookup is not
    // an error, and the final clear drops whatever exception that left, so start-up goes on.
    KvObject *encoding = KvObject_GetAttrString(stream, "encoding");
    const char *text = encoding && KvUnicode_Check(encoding) ? KvUnicode_AsUTF8(encoding) : nullptr;
    if (text) Kv_XDECREF(_KvCodec_SearchEncoding(text));
    Kv_XDECREF(encoding);
    KvErr_Clear();
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {
// The closing zero is required, because the array is converted with length -1, which means "up to
// the terminator".
constexpr Kv_wchar kUtf8[] = {u'u', u't', u'f', u'-', u'8', 0};
}  // namespace
}  // namespace kv

extern "C" {

// Builds a stream in layers: a binary file on the descriptor, the raw object beneath it, and a
// text wrapper on top. Returns a new reference to the wrapper, None if the descriptor is unusable,
// or null on any other error. Failures jump to one exit that releases whatever was built so far,
// which is why the object pointers start as null.
KvObject *_KvStdio_CreateStream(const KvConfig *config, KvObject *io, int fd, int write_mode, const char *name,
                                const Kv_wchar *encoding, const Kv_wchar *errors) KV_NOEXCEPT {
    if (!kv::isValidFd(fd)) return Kv_NewRef(Kv_None);
    // Only output can be unbuffered. With buffered_stdio 0, stdout gets 0 while stdin still gets
    // -1, the default buffering, since the text layer needs a buffered reader to read from.
    int buffering = (write_mode && config->buffered_stdio == 0) ? 0 : -1;
    const char *mode = write_mode ? "wb" : "rb";
    // The last argument is closefd: False keeps the descriptor open when the stream object is
    // closed or destroyed.
    KvObject *buf = KvObject_CallMethod(io, "open", "isiOOOO", fd, mode, buffering, Kv_None, Kv_None, Kv_None,
                                        Kv_False);
    KvObject *raw = nullptr, *text = nullptr, *nameObj = nullptr, *encObj = nullptr, *errObj = nullptr,
             *res = nullptr;
    bool console = false;
    if (!buf) goto failed;
    // With buffering on, open returns a buffer object that wraps the raw file. With buffering 0 it
    // returns the raw file itself, so a second reference is taken and both cases can release buf
    // and raw alike.
    if (buffering) {
        raw = KvObject_GetAttrString(buf, "raw");
        if (!raw) goto failed;
    } else {
        raw = Kv_NewRef(buf);
    }
    nameObj = KvUnicode_FromString(name);
    if (!nameObj || KvObject_SetAttrString(raw, "name", nameObj) < 0) goto failed;
    {
        // The console stream speaks UTF-8 whatever the configuration asks for.
        KvIOModuleState *st = _KvIO_StateOfModule(io);
        if (!st) goto failed;
        if (st->WindowsConsoleIO && KvType_IsSubtype(KV_TYPE(raw), st->WindowsConsoleIO)) encoding = kv::kUtf8;
    }
    // The raw object is asked rather than the descriptor, so the answer comes from the type that
    // open chose.
    res = KvObject_CallMethod(raw, "isatty", nullptr);
    if (!res) goto failed;
    {
        int truth = KvObject_IsTrue(res);
        if (truth < 0) goto failed;
        console = truth == 1;
    }
    {
        // Unbuffered mode passes text straight through and needs no line buffering. Otherwise a
        // console and stderr flush at line ends: with buffered_stdio 1 and both outputs redirected
        // to files, stderr is still line buffered but stdout is not.
        bool writeThrough = config->buffered_stdio == 0;
        bool lineBuffering = config->buffered_stdio != 0 && (console || fd == STDERR_FILENO);
        // No configured encoding: the console's code page, else the process's ANSI one.
        if (encoding) {
            encObj = KvUnicode_FromWideChar(encoding, -1);
        } else {
            encObj = _Kv_ConsoleEncodingOfFd(fd);
            // None means that the descriptor has no console encoding. A null result is a real
            // error; it skips this branch and is caught by the check below.
            if (encObj == Kv_None) {
                Kv_DECREF(encObj);
                encObj = _Kv_LocaleEncodingName();
            }
        }
        errObj = kv::textOrNone(errors, "strict");
        if (!encObj || !errObj) goto failed;
        text = KvObject_CallMethod(io, "TextIOWrapper", "OOOsOO", buf, encObj, errObj, nullptr,
                                   lineBuffering ? Kv_True : Kv_False, writeThrough ? Kv_True : Kv_False);
        if (!text) goto failed;
        KvObject *modeObj = KvUnicode_FromString(write_mode ? "w" : "r");
        if (!modeObj || KvObject_SetAttrString(text, "mode", modeObj) < 0) {
            Kv_XDECREF(modeObj);
            // The shared exit does not release the wrapper, so it has to be dropped here.
            Kv_CLEAR(text);
            goto failed;
        }
        Kv_DECREF(modeObj);
    }
    Kv_XDECREF(buf);
    Kv_XDECREF(raw);
    Kv_XDECREF(nameObj);
    Kv_XDECREF(encObj);
    Kv_XDECREF(errObj);
    Kv_XDECREF(res);
    return text;

failed:
    Kv_XDECREF(buf);
    Kv_XDECREF(raw);
    Kv_XDECREF(nameObj);
    Kv_XDECREF(encObj);
    Kv_XDECREF(errObj);
    Kv_XDECREF(res);
    // The descriptor may have become invalid after the check at the top. An OSError then counts as
    // "no stream", the same result as a descriptor that was unusable from the start.
    if (KvErr_ExceptionMatches(KvExc_OSError) && !kv::isValidFd(fd)) {
        KvErr_Clear();
        return Kv_NewRef(Kv_None);
    }
    return nullptr;
}

// Installs the three streams in sys, or the plain printers when `_io` or its TextIOWrapper is
// unavailable. That fallback counts as success; only a failure to install the printers makes it an
// error.
KvStatus _KvLifecycle_InitSysStreams(KvThreadState *tstate) KV_NOEXCEPT {
    constexpr const char *origin = "init_sys_streams";
    const KvConfig *config = &tstate->interp->config;
    KvObject *io = nullptr;
    io = KvImport_ImportModule("_io");
    bool textLayer = false;
    if (io) {
        // The answer has three values: 1 for present, 0 for absent and -1 for an error, which is
        // cleared and treated as absent.
        int has = KvObject_HasAttrStringWithError(io, "TextIOWrapper");
        if (has < 0) KvErr_Clear();
        textLayer = has == 1;
    } else {
        KvErr_Clear();
    }
    if (!textLayer) {
        Kv_XDECREF(io);
        if (kv::installPrinters() < 0) {
            KvErr_Clear();
            return kv::fail(origin, "can't initialize sys standard streams");
        }
        return kv::ok();
    }
    struct Std {
        int fd;
        int write;
        const char *name;
        const char *attr;
        const char *saved;
    } const streams[] = {{STDIN_FILENO, 0, "<stdin>", "stdin", "__stdin__"},
                         {STDOUT_FILENO, 1, "<stdout>", "stdout", "__stdout__"},
                         {STDERR_FILENO, 1, "<stderr>", "stderr", "__stderr__"}};
    static const Kv_wchar kBackslashReplace[] = {'b', 'a', 'c', 'k', 's', 'l', 'a', 's', 'h',
                                                 'r', 'e', 'p', 'l', 'a', 'c', 'e', 0};
    for (const Std &s : streams) {
        const Kv_wchar *errors = s.fd == STDERR_FILENO ? kBackslashReplace : config->stdio_errors;
        KvObject *stream = _KvStdio_CreateStream(config, io, s.fd, s.write, s.name, config->stdio_encoding, errors);
        if (stream && stream != Kv_None && s.fd == STDERR_FILENO) kv::warmStderrCodec(stream);
        // None is a valid stream here and is stored like the others; only null is a failure.
        if (!stream || kv::storeStream(s.attr, s.saved, stream) < 0) {
            Kv_XDECREF(stream);
            Kv_DECREF(io);
            // The exception is reported and cleared first, so that the printers are installed with
            // no error pending. They replace all three names, including streams stored by earlier
            // rounds.
            KvErr_PrintEx(0);
            KvErr_Clear();
            // Leave working printers behind for a start-up that goes on regardless.
            if (kv::installPrinters() < 0) KvErr_Clear();
            return kv::fail(origin, "can't initialize sys standard streams");
        }
        Kv_DECREF(stream);
    }
    Kv_DECREF(io);
    return kv::ok();
}

// Fetches or creates `__main__` and fills in `__builtins__` and `__loader__` only where they are
// missing, so values already set survive a repeated call.
KvStatus _KvLifecycle_AddMainModule(KvInterpreterState *interp) KV_NOEXCEPT {
    constexpr const char *origin = "add_main_module";
    KvObject *mainName = KvUnicode_FromString("__main__");
    if (!mainName) {
        KvErr_Clear();
        return kv::fail(origin, "can't create __main__ module");
    }
    KvObject *mod = KvImport_AddModuleObject(mainName);   // borrowed
    // The borrowed reference is turned into an owned one that lasts for the rest of the function,
    // so every return below has to release it.
    Kv_XINCREF(mod);
    Kv_DECREF(mainName);
    if (!mod) {
        KvErr_Clear();
        return kv::fail(origin, "can't create __main__ module");
    }
    KvObject *d = KvModule_GetDict(mod);
    KvObject *found = nullptr;
    int has = KvDict_GetItemStringRef(d, "__builtins__", &found);
    // Only the presence of the key matters, so the value is released at once; it is still null if
    // nothing was found.
    Kv_XDECREF(found);
    if (has < 0) {
        Kv_DECREF(mod);
        KvErr_Clear();
        return kv::fail(origin, "Failed to test __main__.__builtins__");
    }
    if (has == 0) {
        KvObject *bimod = interp->modules ? KvDict_GetItemString(interp->modules, "builtins") : nullptr;
        if (!bimod) {
            Kv_DECREF(mod);
            KvErr_Clear();
            return kv::fail(origin, "Failed to retrieve builtins module");
        }
        if (KvDict_SetItemString(d, "__builtins__", bimod) < 0) {
            Kv_DECREF(mod);
            KvErr_Clear();
            return kv::fail(origin, "Failed to initialize __main__.__builtins__");
        }
    }
    KvObject *loader = nullptr;
    if (KvDict_GetItemStringRef(d, "__loader__", &loader) < 0) {
        Kv_DECREF(mod);
        KvErr_Clear();
        return kv::fail(origin, "Failed to test __main__.__loader__");
    }
    // A loader of None counts as missing. If importlib is not set up yet, the entry is left alone
    // and the step still succeeds.
    if (!loader || loader == Kv_None) {
        KvObject *importlib = interp->imports.importlib;
        if (importlib) {
            KvObject *bi = KvObject_GetAttrString(importlib, "BuiltinImporter");
            if (!bi) {
                Kv_XDECREF(loader);
                Kv_DECREF(mod);
                KvErr_Clear();
                return kv::fail(origin, "Failed to retrieve BuiltinImporter");
            }
            int rc = KvDict_SetItemString(d, "__loader__", bi);
            Kv_DECREF(bi);
            if (rc < 0) {
                Kv_XDECREF(loader);
                Kv_DECREF(mod);
                KvErr_Clear();
                return kv::fail(origin, "Failed to initialize __main__.__loader__");
            }
        }
    }
    Kv_XDECREF(loader);
    Kv_DECREF(mod);
    return kv::ok();
}

int Kv_AtExit(void (*func)(void)) KV_NOEXCEPT {
    KvProcessRuntime *runtime = &_KvRuntime;
    // Spins until the previous value was 0, meaning that this thread took the lock. The acquire
    // here pairs with the release below, so the next holder sees the updated count and slot.
    while (runtime->atexit_lock.exchange(1, std::memory_order_acquire)) {
    }
    int rc = -1;
    // The table has 32 slots. The 32nd registration fills index 31 and the next one returns -1
    // without storing anything.
    if (runtime->atexit_count < 32) {
        runtime->atexit_funcs[runtime->atexit_count++] = func;
        rc = 0;
    }
    runtime->atexit_lock.store(0, std::memory_order_release);
    return rc;
}

// Ends the process through the C library's exit after finalizing the runtime. The main-program
// mark is taken off before finalization starts, and a failed finalization replaces the caller's
// status with 120.
void Kv_Exit(int status) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate && _KvThreadState_RunsMainProgram(tstate)) _KvInterpreterState_SetNotRunningMain(tstate->interp);
    if (Kv_FinalizeEx() < 0) status = 120;
    std::exit(status);
}

int Kv_FdIsInteractive(FILE *fp, const char *filename) KV_NOEXCEPT {
    if (::isatty(fileno(fp))) return 1;
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "Kv_FdIsInteractive");
    if (!tstate->interp->config.interactive) return 0;
    return !filename || std::strcmp(filename, "<stdin>") == 0 || std::strcmp(filename, "???") == 0;
}

KvOS_sighandler_t KvOS_getsig(int sig) KV_NOEXCEPT {
    // Signals are numbered as the Windows C runtime numbers them (as `_signal` does), and only
    // its seven are known; any other number is refused without touching a handler.
    switch (sig) {
        case kv::win::CRT_SIGINT:
        case kv::win::CRT_SIGILL:
        case kv::win::CRT_SIGFPE:
        case kv::win::CRT_SIGSEGV:
        case kv::win::CRT_SIGTERM:
        case kv::win::CRT_SIGBREAK:
        case kv::win::CRT_SIGABRT:
            break;
        default:
            return kv::win::CRT_SIG_ERR;
    }
    // The handler can only be read by replacing it: signal returns the previous one, which is then
    // put back. If the first call fails, nothing was replaced and there is nothing to restore.
    kv::win::CrtSignalHandler handler = kv::win::crtSignal(sig, kv::win::CRT_SIG_IGN);
    if (handler != kv::win::CRT_SIG_ERR) kv::win::crtSignal(sig, handler);
    return handler;
}

// Unlike the getter, this does not filter the signal number but passes it on as it is. The result
// is whatever crtSignal returns.
KvOS_sighandler_t KvOS_setsig(int sig, KvOS_sighandler_t handler) KV_NOEXCEPT { return kv::win::crtSignal(sig, handler); }

}  // extern "C"
