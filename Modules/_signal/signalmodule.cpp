// Modules/_signal/signalmodule.cpp: the `_signal` module: setting and reading the Kavrel-level action
// of a signal, raising one, the wakeup descriptor, and the installation of the default
// interrupt handler when the main interpreter imports the module.
// Invariant: a signal whose stored handler is a callable has the native handler installed;
// the stored handler is replaced only after the native action was set successfully.

#include "internal/signals.h"

#include <cerrno>

#include "internal/fileutils.h"
#include "internal/method_args.h"
#include "internal/state.h"
#include "../windows/winapi.h"

namespace kv::sig {
namespace {

// Gives Kavrel programs control of a process-wide signal record that every interpreter shares.
// Setting an action checks the arguments and the thread, sets the native action, then swaps the
// stored handler in that record. When a signal arrives, the native handler only marks it as
// tripped; the stored callable runs later, on the main thread, at a signal check. Execution of the
// module must create the shared markers before anything compares against them, and only the main
// interpreter fills the handler entries, so that a later import elsewhere leaves them alone.
constexpr const char kModuleDoc[] =
    "Signal handling for Kavrel programs.\n\n"
    "Functions:\n"
    "  signal() -- choose the action for a signal\n"
    "  getsignal() -- the action chosen for a signal\n"
    "  raise_signal() -- send a signal to this process\n"
    "  strsignal() -- the description of a signal\n"
    "  set_wakeup_fd() -- a descriptor that receives each signal's number\n"
    "  valid_signals() -- the signals that can have an action\n"
    "  default_int_handler() -- the interrupt action: raises KeyboardInterrupt\n"
    "  alarm(), pause(), setitimer(), getitimer(), pthread_kill(), pthread_sigmask(),\n"
    "  sigwait() -- not offered on this platform\n\n"
    "Constants:\n"
    "  SIG_DFL -- the system's default action\n"
    "  SIG_IGN -- ignore the signal\n"
    "  NSIG -- one more than the highest signal number\n"
    "  SIGINT, SIGTERM, ... -- the signal numbers\n"
    "  CTRL_C_EVENT, CTRL_BREAK_EVENT -- console control events\n\n"
    "A handler is called with two arguments: the signal number and the stack frame\n"
    "that was running when the signal arrived (or None).";

// One copy per module object, holding the two markers that signalFunc compares a handler with.
// They are set by moduleExec, so the functions rely on it having run.
struct ModuleState {
    KvObject *sigDfl;  // borrowed from the process-wide record
    KvObject *sigIgn;
};

ModuleState *stateOf(KvObject *module) noexcept { return static_cast<ModuleState *>(KvModule_GetState(module)); }

// The only numbers signalFunc accepts and validSignals reports. The list has gaps, so it is
// narrower than the 1 to kNsig - 1 range that getsignal and strsignal accept.
constexpr int kValidSignals[] = {win::CRT_SIGINT,  win::CRT_SIGILL,   win::CRT_SIGFPE,  win::CRT_SIGSEGV,
                                 win::CRT_SIGTERM, win::CRT_SIGBREAK, win::CRT_SIGABRT};

bool isValidSignal(int signum) noexcept {
    for (int v : kValidSignals)
        if (v == signum) return true;
    return false;
}

// The text of a signal that has one; the others (SIGBREAK among them) have none.
const char *signalText(int signum) noexcept {
    switch (signum) {
        case win::CRT_SIGINT: return "Interrupt";
        case win::CRT_SIGILL: return "Illegal instruction";
        case win::CRT_SIGFPE: return "Floating-point exception";
        case win::CRT_SIGSEGV: return "Segmentation fault";
        case win::CRT_SIGTERM: return "Terminated";
        case win::CRT_SIGABRT: return "Aborted";
        default: return nullptr;
    }
}

// TypeError "NAME expected N arguments, got M" for a function with a fixed count.
bool exactArgs(const char *name, Kv_ssize_t nargs, Kv_ssize_t want) noexcept {
    if (nargs == want) return true;
    KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name, "", want,
                 want == 1 ? "" : "s", nargs);
    return false;
}

// KvLong_AsInt returns -1 both for the number -1 and for a failure, so the pending exception
// decides between them. Call it with no exception pending, or a genuine -1 is taken for an error.
bool intArg(KvObject *arg, int *out) noexcept {
    *out = KvLong_AsInt(arg);
    return !(*out == -1 && KvErr_Occurred());
}

// Guards the lookup in handlerOf, which indexes an array of kNsig entries without a check of its
// own. Slot 0 is refused too: signal numbers start at 1.
bool signalNumberInRange(KvObject *arg, int *signum) noexcept {
    if (!intArg(arg, signum)) return false;
    if (*signum < 1 || *signum >= kNsig) {
        KvErr_SetString(KvExc_ValueError, "signal number out of range");
        return false;
    }
    return true;
}

// Never returns a value: with two arguments it raises KeyboardInterrupt, and a wrong count raises
// TypeError. The null result is what makes runTrippedHandlers stop and pass the exception on to
// the interrupted code.
KvObject *defaultIntHandler(KvObject *, KvObject *const *, Kv_ssize_t nargs) noexcept {
    if (!exactArgs("default_int_handler", nargs, 2)) return nullptr;
    KvErr_SetNone(KvExc_KeyboardInterrupt);
    return nullptr;
}

KvObject *signalFunc(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!exactArgs("signal", nargs, 2)) return nullptr;
    int signum;
    if (!intArg(args[0], &signum)) return nullptr;
    KvObject *handler = args[1];
    if (!isValidSignal(signum)) {
        KvErr_SetString(KvExc_ValueError, "invalid signal value");
        return nullptr;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    // Handlers run on the main thread, and the record belongs to the whole process, so a change
    // from another thread or interpreter is refused before anything is touched.
    if (!canHandleSignals(tstate)) {
        KvErr_SetString(KvExc_ValueError, "signal only works in main thread of the main interpreter");
        return nullptr;
    }
    // A callable int subclass counts as callable: the call slot is looked at first.
    ModuleState *ms = stateOf(module);
    // isMarker compares exact ints by value, so a plain 1 works as SIG_IGN and a plain 0 as
    // SIG_DFL. An int subclass without a call slot matches neither and ends in the TypeError.
    win::CrtSignalHandler action;
    if (Kv_TYPE(handler)->tp_call != nullptr) action = cHandler;
    else if (isMarker(handler, ms->sigIgn)) action = win::CRT_SIG_IGN;
    else if (isMarker(handler, ms->sigDfl)) action = win::CRT_SIG_DFL;
    else {
        KvErr_SetString(KvExc_TypeError,
                        "signal handler must be signal.SIG_IGN, signal.SIG_DFL, or a callable object");
        return nullptr;
    }
    // Signals that arrived under the old handler are handled by it.
    if (_KvSignal_RunPendingHandlers(tstate) < 0) return nullptr;
    // If a pending handler raised above, or this call fails, the stored handler is still the old
    // one. A signal that lands between this call and the exchange only trips its entry; the
    // handler is looked up at a later check on this same thread, which finds the new one.
    if (win::crtSignal(signum, action) == win::CRT_SIG_ERR) {
        KvErr_SetFromErrno(KvExc_OSError);
        return nullptr;
    }
    // The record takes its own reference to the new handler and hands over the one it held to the
    // old, so the result is returned without another increment.
    KvObject *old = exchangeHandler(signum, handler);
    return old != nullptr ? old : Kv_NewRef(Kv_None);
}

KvObject *getsignal(KvObject *, KvObject *arg) noexcept {
    int signum;
    if (!signalNumberInRange(arg, &signum)) return nullptr;
    // The record's reference is only borrowed here, so a new one is made for the caller. An empty
    // entry reads as None.
    KvObject *handler = handlerOf(signum);
    return Kv_NewRef(handler != nullptr ? handler : Kv_None);
}

KvObject *strsignal(KvObject *, KvObject *arg) noexcept {
    int signum;
    if (!signalNumberInRange(arg, &signum)) return nullptr;
    const char *text = signalText(signum);
    // A number in range without a text gives None, as SIGBREAK does, while 0 or kNsig has already
    // raised ValueError.
    if (text == nullptr) Kv_RETURN_NONE;
    return KvUnicode_FromString(text);
}

KvObject *raiseSignal(KvObject *, KvObject *arg) noexcept {
    int signum;
    if (!intArg(arg, &signum)) return nullptr;
    // Without the lock, so that a handler that waits for another thread cannot deadlock;
    // an unsupported number fails with EINVAL instead of ending the process.
    KvThreadState *saved = KvEval_SaveThread();
    int rc = win::crtRaise(signum);
    // Taking the lock back may run code that changes errno, so it is kept from right after the
    // call and put back before the exception is built.
    int err = errno;
    KvEval_RestoreThread(saved);
    if (rc != 0) {
        errno = err;
        KvErr_SetFromErrno(KvExc_OSError);
        return nullptr;
    }
    // On the main thread the handler runs here, before the function returns: raising SIGINT with
    // default_int_handler set ends in KeyboardInterrupt instead of None. On an unrelated thread
    // the trip stays for the main thread to serve.
    if (KvErr_CheckSignals() < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Works out whether the number is a socket or a C-runtime descriptor, because the native handler
// must choose between send and write without testing it again. All checks come before setWakeup,
// so a refused call leaves the previous descriptor in use.
KvObject *setWakeupFd(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"", "warn_on_full_buffer", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "set_wakeup_fd", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[2];
    if (!unpackArgs(args, nargs, kwnames, &parser, 1, 1, argv)) return nullptr;
    // Read as 64 bits because a socket handle need not fit in an int; the range test for ordinary
    // descriptors comes later.
    long long fd = KvLong_AsLongLong(argv[0]);
    if (fd == -1 && KvErr_Occurred()) return nullptr;
    int warn = 1;
    // argv[1] is null when the keyword was left out, which keeps the default of 1. Otherwise its
    // truth value counts, and a failing truth test ends the call.
    if (argv[1] != nullptr && (warn = KvObject_IsTrue(argv[1])) < 0) return nullptr;
    if (!canHandleSignals(_KvThreadState_GET())) {
        KvErr_SetString(KvExc_ValueError, "set_wakeup_fd only works in main thread of the main interpreter");
        return nullptr;
    }
    int useSend = 0;
    // -1 turns the writes off, so there is nothing to probe and the socket module is not imported.
    if (fd != -1) {
        // The socket layer is set up by its module, and the socket test below needs it: when
        // that module cannot be imported, the descriptor cannot be told apart and is refused.
        KvObject *socketModule = KvImport_ImportModule("_socket");
        if (socketModule == nullptr) return nullptr;
        Kv_DECREF(socketModule);
        int soError = 0;
        int length = sizeof soError;
        // Reading the pending error is used as a probe: it succeeds only on a socket, and the
        // value read is not used.
        if (win::getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET_WIN, SO_ERROR_WIN, reinterpret_cast<char *>(&soError),
                            &length) == 0) {
            useSend = 1;
        } else {
            int code = win::WSAGetLastError();
            // Only "not a socket" lets the number be tried as a C-runtime descriptor. Any other
            // code is reported as it is.
            if (code != WSAENOTSOCK) {
                KvErr_SetFromWindowsErr(code);
                return nullptr;
            }
            // Must precede the narrowing below: 4294967299 would otherwise become 3 and pass as an
            // unrelated descriptor.
            if (fd < INT32_MIN || fd > INT32_MAX) {
                KvErr_SetString(KvExc_ValueError, "invalid fd");
                return nullptr;
            }
            KvStatRecord status;
            // Fails for a descriptor that is not open, so the error shows up here and not later
            // inside the native handler.
            if (_Kv_fstat(static_cast<int>(fd), &status) != 0) return nullptr;
        }
    }
    // Keeps the low 32 bits. A socket handle above INT32_MAX is stored as a negative int, and
    // writeWakeupByte turns it back through uint32_t: 0x80000004 is stored as -2147483644 and sent
    // to as 0x80000004. The value -1 stays -1, the "off" mark.
    int old = setWakeup(static_cast<int>(static_cast<uint32_t>(fd)), warn, useSend);
    return KvLong_FromLong(old);
}

KvObject *validSignals(KvObject *, KvObject *) noexcept {
    KvObject *set = KvSet_New(nullptr);
    if (set == nullptr) return nullptr;
    for (int signum : kValidSignals) {
        KvObject *number = KvLong_FromLong(signum);
        // _KvSet_AddTakeRef takes over the reference to number, so only the set is released on
        // failure.
        if (number == nullptr || _KvSet_AddTakeRef(set, number) < 0) {
            Kv_DECREF(set);
            return nullptr;
        }
    }
    return set;
}

// Records what each signal's native action is now and, for an interrupt signal still at the
// default action, makes it raise KeyboardInterrupt.
int installHandlers(KvObject *dict) noexcept {
    KvObject *dfl = defaultMarker(), *ign = ignoreMarker();
    for (int signum = 1; signum < kNsig; ++signum) {
        // Reads the action already in force, so that what the host program chose is recorded and
        // not overwritten.
        win::CrtSignalHandler current = win::crtQuerySignal(signum);
        // A native handler that is neither default nor ignore has no Kavrel object, so it is
        // stored as None, and getsignal reports it that way.
        KvObject *handler = current == win::CRT_SIG_DFL ? dfl : current == win::CRT_SIG_IGN ? ign : Kv_None;
        Kv_XDECREF(exchangeHandler(signum, handler));
    }
    // A process started with SIGINT ignored, or with a handler of its own, keeps that choice and
    // gets no KeyboardInterrupt.
    if (handlerOf(win::CRT_SIGINT) != dfl) return 0;
    // The lookup gives a borrowed reference; exchangeHandler adds the one the record owns.
    KvObject *intHandler = KvDict_GetItemString(dict, "default_int_handler");
    if (intHandler == nullptr) {
        // A missing key may set no exception, and returning -1 needs one.
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_KeyError, "default_int_handler");
        return -1;
    }
    Kv_XDECREF(exchangeHandler(win::CRT_SIGINT, intHandler));
    if (win::crtSignal(win::CRT_SIGINT, cHandler) == win::CRT_SIG_ERR) {
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    return 0;
}

int moduleExec(KvObject *module) noexcept {
    // Must come first: defaultMarker and ignoreMarker return null until the markers exist, and
    // installHandlers stores them as handlers.
    ensureMarkers();
    ModuleState *ms = stateOf(module);
    ms->sigDfl = defaultMarker();
    ms->sigIgn = ignoreMarker();
    struct Constant {
        const char *name;
        int value;
    };
    static constexpr Constant kConstants[] = {
        {"NSIG", kNsig},
        {"SIGINT", win::CRT_SIGINT},
        {"SIGBREAK", win::CRT_SIGBREAK},
        {"SIGILL", win::CRT_SIGILL},
        {"SIGABRT", win::CRT_SIGABRT},
        {"SIGFPE", win::CRT_SIGFPE},
        {"SIGSEGV", win::CRT_SIGSEGV},
        {"SIGTERM", win::CRT_SIGTERM},
        {"CTRL_C_EVENT", static_cast<int>(CTRL_C_EVENT)},
        {"CTRL_BREAK_EVENT", static_cast<int>(CTRL_BREAK_EVENT)},
    };
    for (const Constant &c : kConstants)
        if (KvModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    KvObject *dict = KvModule_GetDict(module);
    if (KvDict_SetItemString(dict, "SIG_DFL", ms->sigDfl) < 0 ||
        KvDict_SetItemString(dict, "SIG_IGN", ms->sigIgn) < 0)
        return -1;
    KvThreadState *tstate = _KvThreadState_GET();
    // The entries are shared by the process, so running this in a sub-interpreter would replace
    // the main interpreter's handlers. Other interpreters get just the functions and constants.
    if (tstate->interp == _KvRuntime.interpreters_main && installHandlers(dict) < 0) return -1;
    return 0;
}


// Each flag must match the signature of its function: METH_VECTOR ones take an array and a count,
// METH_ONEARG ones a single object, and METH_KWARGS adds the keyword names. The null entry ends
// the table.
KvMethodEntry signalMethods[] = {
    {"default_int_handler", KV_CFUNC(defaultIntHandler), METH_VECTOR,
     "default_int_handler($module, signalnum, frame, /)\n--\n\n"
     "The default handler for SIGINT installed by Kavrel.\n\n"
     "It raises KeyboardInterrupt."},
    {"signal", KV_CFUNC(signalFunc), METH_VECTOR,
     "signal($module, signalnum, handler, /)\n--\n\n"
     "Set the action for the given signal.\n\n"
     "The handler is SIG_DFL, SIG_IGN or a callable, which is called with the signal\n"
     "number and the interrupted frame. Returns the previous action."},
    {"raise_signal", KV_CFUNC(raiseSignal), METH_ONEARG,
     "raise_signal($module, signalnum, /)\n--\n\n"
     "Send a signal to the executing process."},
    {"strsignal", KV_CFUNC(strsignal), METH_ONEARG,
     "strsignal($module, signalnum, /)\n--\n\n"
     "Return the system description of the given signal.\n\n"
     "None when the signal has no description; ValueError for a number out of range."},
    {"getsignal", KV_CFUNC(getsignal), METH_ONEARG,
     "getsignal($module, signalnum, /)\n--\n\n"
     "Return the current action for the given signal.\n\n"
     "SIG_DFL, SIG_IGN, the callable handler, or None when the action was not set\n"
     "from Kavrel."},
    {"set_wakeup_fd", KV_CFUNC(setWakeupFd), METH_VECTOR | METH_KWARGS,
     "set_wakeup_fd($module, fd, /, *, warn_on_full_buffer=True)\n--\n\n"
     "Sets the fd to be written to (with the signal number) when a signal comes in.\n\n"
     "The descriptor or socket should be non-blocking; -1 turns the writes off.\n"
     "Returns the previous descriptor, or -1."},
    {"valid_signals", KV_CFUNC(validSignals), METH_ZEROARGS,
     "valid_signals($module, /)\n--\n\n"
     "Return a set of valid signal numbers on this platform."},
    {nullptr, nullptr, 0, nullptr},
};


KvABIInfo signalAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// The module can be loaded in several interpreters, each with its own ModuleState. What they share
// is the signal record, whose fields are atomics.
KvSlotEntry signalSlots[] = {
    {Kv_mod_abi, &signalAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// sizeof(ModuleState) reserves the per-module memory that stateOf returns.
KvModuleDef signalModuleDef = {KvModuleDef_HEAD_INIT, "_signal", kModuleDoc, sizeof(ModuleState), signalMethods,
                               signalSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv::sig

// Only hands over the definition. The module object is made afterwards, and moduleExec then runs
// through the exec slot.
extern "C" KV_EXPORT KvObject *KvInit__signal(void) noexcept { return KvModuleDef_Init(&kv::sig::signalModuleDef); }
