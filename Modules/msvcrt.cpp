// Modules/msvcrt.cpp: the `msvcrt` module, thin wrappers over C-runtime calls: console
// keys and characters, byte-range locks, descriptor modes and handles, heap compaction
// and the error mode. The calls that may meet a bad descriptor run under the silent
// invalid-parameter handler, so they fail with errno instead of ending the process.
// setmode in text mode makes reads and writes on the descriptor translate line ends.

#include "Kavrel.h"
#include "internal/fileutils.h"
#include "winapi.h"
#include "winapi_conio.h"

#include <cerrno>

namespace kv {
namespace {

// Runs a C-runtime call with the silent invalid-parameter handler installed.
template <typename Call>
auto silently(Call &&call) noexcept {
    // The handler is swapped for the calling thread only, and the one found there is put back
    // afterwards, so nested use or a handler set further out survives.
    win::CrtInvalidParameterHandler previous =
        win::crtSetThreadLocalInvalidParameterHandler(_Kv_SilentInvalidParameterHandler);
    // The result waits in a local so that the old handler is back in place before the caller goes
    // on. Callers read errno after this returns, so any step added behind the call must leave
    // errno alone.
    auto r = call();
    win::crtSetThreadLocalInvalidParameterHandler(previous);
    return r;
}

// Turns the current errno into an OSError without file names. It must be reached before anything
// else can change errno, and callers return its result directly as their failure value.
KvObject *errnoError() noexcept { return KvErr_SetFromErrnoWithFilenameObjects(KvExc_OSError, nullptr, nullptr); }

// Converts an object to a C int and writes *out only on success. On false an exception is set, so
// callers just return nullptr.
bool cInt(KvObject *o, int *out) noexcept {
    int overflow = 0;
    long long v = KvLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is both a legal value and the error mark, so only a pending exception tells them apart.
    if (v == -1 && KvErr_Occurred()) return false;
    // Two ranges are checked: overflow is nonzero for a value beyond long long, while the
    // comparisons catch one such as 2147483648, which fits long long but is one more than
    // INT32_MAX.
    if (overflow || v > INT32_MAX || v < INT32_MIN) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

KvObject *heapminFn(KvObject *, KvObject *) noexcept {
    if (win::crtHeapmin() != 0) return errnoError();
    Kv_RETURN_NONE;
}

// All three arguments become plain C integers first, because the lock call runs with the thread
// state released and must not touch any object.
KvObject *lockingFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("locking", nargs, 3, 3)) return nullptr;
    int fd, mode, nbytes;
    if (!cInt(args[0], &fd) || !cInt(args[1], &mode)) return nullptr;
    Kv_long n = KvLong_AsLong(args[2]);
    if (n == -1 && KvErr_Occurred()) return nullptr;
    nbytes = static_cast<int>(n);
    if (KvSys_Audit("msvcrt.locking", "iil", fd, mode, n) < 0) return nullptr;
    // Waiting for a region held by someone else can take a while, so other threads may run during
    // the call.
    KvThreadState *save = KvEval_SaveThread();
    int rc = silently([&] { return win::crtLocking(fd, mode, nbytes); });
    // Taking the thread state back can itself change errno, so the value left by the lock call is
    // saved here and restored just before errnoError reads it.
    int err = errno;
    KvEval_RestoreThread(save);
    errno = err;
    if (rc != 0) return errnoError();
    Kv_RETURN_NONE;
}

KvObject *setmodeFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("setmode", nargs, 2, 2)) return nullptr;
    int fd, mode;
    if (!cInt(args[0], &fd) || !cInt(args[1], &mode)) return nullptr;
    // The mode that was in force comes back on success, so a caller can hand it to a later setmode
    // to undo the change; -1 is the failure mark.
    int previous = silently([&] { return win::crtSetmode(fd, mode); });
    if (previous == -1) return errnoError();
    return KvLong_FromLong(previous);
}

KvObject *openOsfhandleFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("open_osfhandle", nargs, 2, 2)) return nullptr;
    void *handle = KvLong_AsVoidPtr(args[0]);
    // A handle value of 0 also converts to a null pointer, so null is an error only when an
    // exception is pending.
    if (!handle && KvErr_Occurred()) return nullptr;
    int flags;
    if (!cInt(args[1], &flags)) return nullptr;
    // The audit format reads its arguments as an unsigned long long and an int, so the handle is
    // widened to exactly that type before it goes through the variadic call.
    if (KvSys_Audit("msvcrt.open_osfhandle", "Ki", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)),
                    flags) < 0)
        return nullptr;
    int fd = silently([&] { return win::crtOpenOsfhandle(reinterpret_cast<INT_PTR>(handle), flags); });
    if (fd == -1) return errnoError();
    return KvLong_FromLong(fd);
}

KvObject *getOsfhandleFn(KvObject *, KvObject *arg) noexcept {
    int fd;
    if (!cInt(arg, &fd)) return nullptr;
    if (KvSys_Audit("msvcrt.get_osfhandle", "(i)", fd) < 0) return nullptr;
    // Unlike the neighbouring calls, failure is recognised by a pending exception and not by
    // errno, so errnoError is not used here.
    intptr_t handle = silently([&] { return _Kv_get_osfhandle(fd); });
    if ((handle == 0 || handle == -1) && KvErr_Occurred()) return nullptr;
    // Going through uintptr_t first keeps the result non-negative: a handle with its top bit set
    // comes out as a large positive integer.
    return KvLong_FromUnsignedLongLong(static_cast<unsigned long long>(static_cast<uintptr_t>(handle)));
}

// Only polls, so the thread state is kept. The runtime's number is passed on as it is, which makes
// the result an int and not a bool.
KvObject *kbhitFn(KvObject *, KvObject *) noexcept { return KvLong_FromLong(win::crtKbhit()); }

// Keeps the low 8 bits of a key code as a one-byte string; 0xE0, the prefix of a special key,
// becomes b'\xe0' whether or not char is signed.
KvObject *byteResult(int c) noexcept {
    char b = static_cast<char>(c);
    return KvBytes_FromStringAndSize(&b, 1);
}

// Blocks until a key arrives, so the thread state is released around the read alone. It must be
// back before byteResult, which creates an object.
KvObject *getchFn(KvObject *, KvObject *) noexcept {
    KvThreadState *save = KvEval_SaveThread();
    int c = win::crtGetch();
    KvEval_RestoreThread(save);
    return byteResult(c);
}

// Waits in the same way as getchFn; only the echoing runtime call differs.
KvObject *getcheFn(KvObject *, KvObject *) noexcept {
    KvThreadState *save = KvEval_SaveThread();
    int c = win::crtGetche();
    KvEval_RestoreThread(save);
    return byteResult(c);
}

KvObject *getwchFn(KvObject *, KvObject *) noexcept {
    KvThreadState *save = KvEval_SaveThread();
    // The wide value goes to the string helper whole and not through byteResult, so a unit above
    // 255 survives: 0x20AC comes back as the euro sign.
    unsigned c = win::crtGetwch();
    KvEval_RestoreThread(save);
    return _KvUnicode_CharObject(c);
}

KvObject *getwcheFn(KvObject *, KvObject *) noexcept {
    KvThreadState *save = KvEval_SaveThread();
    unsigned c = win::crtGetwche();
    KvEval_RestoreThread(save);
    return _KvUnicode_CharObject(c);
}

// A byte string of length 1 (bytes or bytearray).
bool oneByte(const char *fname, KvObject *o, char *out) noexcept {
    // Accepts exactly one byte and copies it out, so a later change to a bytearray has no effect
    // on the call. The length is tested before the read, which keeps index 0 in range for empty
    // input.
    if (KvBytes_Check(o)) {
        if (KvBytes_GET_SIZE(o) == 1) {
            *out = KvBytes_AS_STRING(o)[0];
            return true;
        }
        // bytes and bytearray have separate messages so that the text names the type and length
        // the caller passed; b"ab" is reported as length 2.
        KvErr_Format(KvExc_TypeError, "%s(): argument must be a byte string of length 1, not a bytes object of length %zd",
                     fname, KvBytes_GET_SIZE(o));
        return false;
    }
    if (KvByteArray_Check(o)) {
        if (KvByteArray_GET_SIZE(o) == 1) {
            *out = KvByteArray_AS_STRING(o)[0];
            return true;
        }
        KvErr_Format(KvExc_TypeError,
                     "%s(): argument must be a byte string of length 1, not a bytearray object of length %zd", fname,
                     KvByteArray_GET_SIZE(o));
        return false;
    }
    // Any other type ends here, a str of length 1 included.
    _KvArg_BadArgument(fname, "argument", "a byte string of length 1", o);
    return false;
}

// The wide counterpart of oneByte: takes a str only, and fname serves just for the error text.
bool oneChar(const char *fname, KvObject *o, unsigned *out) noexcept {
    if (!KvUnicode_Check(o)) {
        _KvArg_BadArgument(fname, "argument", "a unicode character", o);
        return false;
    }
    Kv_ssize_t n = KvUnicode_GetLength(o);
    // The empty string is refused here as well, so the read at index 0 below stays in range.
    if (n != 1) {
        KvErr_Format(KvExc_TypeError, "%s(): argument must be a unicode character, not a string of length %zd", fname,
                     n);
        return false;
    }
    *out = KvUnicode_ReadChar(o, 0) & 0xFFFF;  // one 16-bit unit, as the C runtime takes it
    return true;
}

KvObject *putchFn(KvObject *, KvObject *arg) noexcept {
    char c;
    if (!oneByte("putch", arg, &c)) return nullptr;
    // A console write can fail without setting errno. Clearing it first makes sure that a nonzero
    // value afterwards comes from this call and not from an earlier one.
    errno = 0;
    // The cast stops sign extension: where char is signed, the byte 0xFF would otherwise be passed
    // as -1 and not 255.
    int r = silently([&] { return win::crtPutch(static_cast<unsigned char>(c)); });
    if (r == -1) {
        // With no errno to report, a fixed message is used in its place, since an OSError built
        // from errno 0 would say nothing useful.
        if (errno) return errnoError();
        KvErr_SetString(KvExc_OSError, "write to console failed");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *ungetchFn(KvObject *, KvObject *arg) noexcept {
    char c;
    if (!oneByte("ungetch", arg, &c)) return nullptr;
    // The byte is cast as in putchFn. Every failure is reported through errno here, with no
    // fallback text.
    if (silently([&] { return win::crtUngetch(static_cast<unsigned char>(c)); }) == -1) return errnoError();
    Kv_RETURN_NONE;
}

KvObject *putwchFn(KvObject *, KvObject *arg) noexcept {
    unsigned c;
    if (!oneChar("putwch", arg, &c)) return nullptr;
    // Cleared for the same reason as in putchFn: the test below must not see a stale value.
    errno = 0;
    unsigned r = silently([&] { return win::crtPutwch(c); });
    // The wide calls signal failure with 0xFFFF, the 16-bit end-of-file value, and not with -1 as
    // the byte calls do.
    if (r == 0xFFFF) {
        if (errno) return errnoError();
        KvErr_SetString(KvExc_OSError, "write to console failed");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *ungetwchFn(KvObject *, KvObject *arg) noexcept {
    unsigned c;
    if (!oneChar("ungetwch", arg, &c)) return nullptr;
    // As in putwchFn, the result is compared with 0xFFFF; a test against -1 would not match it.
    if (silently([&] { return win::crtUngetwch(c); }) == 0xFFFF) return errnoError();
    Kv_RETURN_NONE;
}

KvObject *getErrorModeFn(KvObject *, KvObject *) noexcept {
    win::UINT mode = silently([] { return win::GetErrorMode(); });
    return KvLong_FromUnsignedLong(mode);
}

KvObject *setErrorModeFn(KvObject *, KvObject *arg) noexcept {
    // Any integer: its low 32 bits, with a warning when it needs more.
    KvObject *i = _KvNumber_Index(arg);
    if (!i) return nullptr;
    // Masking wraps without raising: -1 gives all bits set, so after the cut to 32 bits it means
    // the same mode as 0xFFFFFFFF.
    unsigned long long bits = KvLong_AsUnsignedLongLongMask(i);
    int overflow = 0;
    long long value = KvLong_AsLongLongAndOverflow(i, &overflow);
    // The reference is dropped before the error test, so the failing path needs no release of its
    // own.
    Kv_DECREF(i);
    if (KvErr_Occurred()) return nullptr;
    // Both the signed and the unsigned 32-bit reading are accepted silently, from -2147483648 to
    // 4294967295. A value of 4294967297 is outside, so it warns and then sets mode 1.
    bool fits = !overflow && value >= INT32_MIN && value <= static_cast<long long>(UINT32_MAX);
    // When warnings are turned into exceptions this returns before SetErrorMode runs, so the mode
    // stays as it was.
    if (!fits && KvErr_WarnEx(KvExc_DeprecationWarning, "integer value out of range", 1) < 0) return nullptr;
    auto mode = static_cast<win::UINT>(bits & 0xFFFFFFFFu);
    win::UINT previous = silently([&] { return win::SetErrorMode(mode); });
    return KvLong_FromUnsignedLong(previous);
}

// Each flag must match the signature of its function: METH_VECTOR passes an argument array with a
// count, METH_ONEARG the object itself, METH_ZEROARGS nothing of use. The empty entry at the end
// stops the scan.
KvMethodEntry msvcrtMethods[] = {
    {"heapmin", KV_CFUNC(heapminFn), METH_ZEROARGS,
     "heapmin($module, /)\n--\n\nMinimize the malloc() heap.\n\nForce the malloc() heap to clean itself up and return unused blocks\n"
     "to the operating system. On failure, this raises OSError."},
    {"locking", KV_CFUNC(lockingFn), METH_VECTOR,
     "locking($module, fd, mode, nbytes, /)\n--\n\nLock part of a file based on file descriptor fd from the C runtime.\n\n"
     "Raises OSError on failure. The locked region of the file extends from\nthe current file position for nbytes bytes, "
     "and may continue beyond\nthe end of the file. mode must be one of the LK_* constants listed\nbelow. Multiple "
     "regions in a file may be locked at the same time, but\nmay not overlap. Adjacent regions are not merged; they must "
     "be\nunlocked individually."},
    {"setmode", KV_CFUNC(setmodeFn), METH_VECTOR,
     "setmode($module, fd, mode, /)\n--\n\nSet the line-end translation mode for the file descriptor fd.\n\n"
     "To set it to text mode, flags should be os.O_TEXT; for binary, it\nshould be os.O_BINARY.\n\nReturn value is the "
     "previous mode."},
    {"open_osfhandle", KV_CFUNC(openOsfhandleFn), METH_VECTOR,
     "open_osfhandle($module, handle, flags, /)\n--\n\nCreate a C runtime file descriptor from the file handle handle.\n\n"
     "The flags parameter should be a bitwise OR of os.O_APPEND, os.O_RDONLY,\nand os.O_TEXT. The returned file "
     "descriptor may be used as a parameter\nto os.fdopen() to create a file object."},
    {"get_osfhandle", KV_CFUNC(getOsfhandleFn), METH_ONEARG,
     "get_osfhandle($module, fd, /)\n--\n\nReturn the file handle for the file descriptor fd.\n\n"
     "Raises OSError if fd is not recognized."},
    {"kbhit", KV_CFUNC(kbhitFn), METH_ZEROARGS,
     "kbhit($module, /)\n--\n\nReturns a nonzero value if a keypress is waiting to be read. Otherwise, return 0."},
    {"getch", KV_CFUNC(getchFn), METH_ZEROARGS,
     "getch($module, /)\n--\n\nRead a keypress and return the resulting character as a byte string.\n\n"
     "Nothing is echoed to the console. This call will block if a keypress is\nnot already available, but will not "
     "wait for Enter to be pressed. If the\npressed key was a special function key, this will return '\\000' or\n"
     "'\\xe0'; the next call will return the keycode. The Control-C keypress\ncannot be read with this function."},
    {"getche", KV_CFUNC(getcheFn), METH_ZEROARGS,
     "getche($module, /)\n--\n\nSimilar to getch(), but the keypress will be echoed if possible."},
    {"putch", KV_CFUNC(putchFn), METH_ONEARG,
     "putch($module, char, /)\n--\n\nPrint the byte string char to the console without buffering."},
    {"ungetch", KV_CFUNC(ungetchFn), METH_ONEARG,
     "ungetch($module, char, /)\n--\n\nOpposite of getch.\n\nCause the byte string char to be \"pushed back\" into "
     "the\nconsole buffer; it will be the next character read by\ngetch() or getche()."},
    {"GetErrorMode", KV_CFUNC(getErrorModeFn), METH_ZEROARGS,
     "GetErrorMode($module, /)\n--\n\nWrapper around GetErrorMode."},
    {"SetErrorMode", KV_CFUNC(setErrorModeFn), METH_ONEARG,
     "SetErrorMode($module, mode, /)\n--\n\nWrapper around SetErrorMode."},
    {"getwch", KV_CFUNC(getwchFn), METH_ZEROARGS,
     "getwch($module, /)\n--\n\nWide char variant of getch(), returning a Unicode value."},
    {"getwche", KV_CFUNC(getwcheFn), METH_ZEROARGS,
     "getwche($module, /)\n--\n\nWide char variant of getche(), returning a Unicode value."},
    {"putwch", KV_CFUNC(putwchFn), METH_ONEARG,
     "putwch($module, unicode_char, /)\n--\n\nWide char variant of putch(), accepting a Unicode value."},
    {"ungetwch", KV_CFUNC(ungetwchFn), METH_ONEARG,
     "ungetwch($module, unicode_char, /)\n--\n\nWide char variant of ungetch(), accepting a Unicode value."},
    {nullptr, nullptr, 0, nullptr},
};

// Fills a freshly created module with its constants. It returns 0, or -1 with an exception set at
// the first addition that fails.
int msvcrtExec(KvObject *module) noexcept {
    static const struct {
        const char *name;
        long value;
    } locks[] = {{"LK_LOCK", 1}, {"LK_NBLCK", 2}, {"LK_NBRLCK", 4}, {"LK_RLCK", 3}};
    for (const auto &c : locks) {
        KvObject *v = KvLong_FromLong(c.value);
        if (!v) return -1;
        int rc = KvModule_AddObjectRef(module, c.name, v);
        // The module holds its own reference after a successful add, so this one is released
        // whether or not the add worked.
        Kv_DECREF(v);
        if (rc < 0) return -1;
    }
    // The chain stops at the first failure, so no further call is made while an exception is
    // pending.
    if (KvModule_AddIntConstant(module, "LK_UNLCK", 0) < 0 ||
        KvModule_AddIntConstant(module, "SEM_FAILCRITICALERRORS", 1) < 0 ||
        KvModule_AddIntConstant(module, "SEM_NOALIGNMENTFAULTEXCEPT", 4) < 0 ||
        KvModule_AddIntConstant(module, "SEM_NOGPFAULTERRORBOX", 2) < 0 ||
        KvModule_AddIntConstant(module, "SEM_NOOPENFILEERRORBOX", 0x8000) < 0)
        return -1;
    KvObject *version = KvUnicode_FromFormat("%d.%d.%d.%d", 14, 44, 35220, 0);
    if (!version) return -1;
    // The status is kept until the string is released, then returned as the result of the whole
    // function.
    int rc = KvModule_AddObjectRef(module, "CRT_ASSEMBLY_VERSION", version);
    Kv_DECREF(version);
    return rc;
}

// The slots declare support for interpreters that each have their own lock. That holds while the
// functions here share no changing static data, so think of this before adding any.
KvSlotEntry msvcrtSlots[] = {
    {Kv_mod_exec, reinterpret_cast<void *>(msvcrtExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// The 0 is the size of the per-module state: there is none, and the functions ignore their module
// argument.
KvModuleDef msvcrtModuleDef = {KvModuleDef_HEAD_INIT, "msvcrt", nullptr, 0, msvcrtMethods, msvcrtSlots,
                               nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

// Hands back only the definition; the module object is made from it later, and msvcrtExec then
// runs on that object. C linkage keeps the exported name plain, so it can be looked up by name.
extern "C" KV_EXPORT KvObject *KvInit_msvcrt(void) noexcept { return KvModuleDef_Init(&kv::msvcrtModuleDef); }
