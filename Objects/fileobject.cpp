// Objects/fileobject.cpp: the file-object helpers through which the runtime writes to and
// reads from any object with write/readline/flush/fileno, and the standard-error printer
// that serves as sys.stderr before the I/O stack exists. The printer never raises for a
// bad descriptor: it is what error reports are written to.

#include "fileobject.h"

#include "Kavrel.h"
#include "internal/ref.h"
#include "winapi.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

using kv::Ref;

namespace {

// ob_base has to stay the first member, because asPrinter and KvFile_NewStdPrinter cast between
// this struct and KvObject. The printer borrows fd: neither its close method nor its deallocation
// closes the descriptor.
struct StdPrinterObject {
    KvObject ob_base;
    int32_t fd;
};

StdPrinterObject *asPrinter(KvObject *o) { return reinterpret_cast<StdPrinterObject *>(o); }

// The hook and its user data are set as a pair by KvFile_SetOpenCodeHook and read by
// KvFile_OpenCodeObject. Once a non-null hook is stored, the setter refuses to replace it.
KvOpenCodeHookFunction openCodeHook = nullptr;
void *openCodeUserData = nullptr;

/// New reference to _io.open, or null with the error set.
KvObject *ioOpen() {
    return KvImport_ImportModuleAttrString("_io", "open");
}

/// Writes all of buf to fd, retrying interrupted and partial writes; -1 with errno set.
Kv_ssize_t writeAll(int fd, const char *buf, size_t n) {
    kv::win::CrtCall call(fd);
    if (!call) return -1;   // errno EBADF: a standard stream closed at start, its number since reused
    size_t done = 0;
    while (done < n) {
        // Each pass resumes at buf + done. With 10 bytes to write and a first write of 4, done
        // becomes 4 and the next call offers the remaining 6.
        ssize_t w = ::write(call.host(), buf + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            // An error after a partial write still gives -1, so the count of bytes already written
            // is not reported.
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    return static_cast<Kv_ssize_t>(done);
}

// The returned number counts encoded bytes, not characters: a lone "é" gives 2, since that is its
// UTF-8 length.
KvObject *printerWrite(KvObject *self, KvObject *text) {
    StdPrinterObject *p = asPrinter(self);
    if (!KvUnicode_Check(text)) {
        _KvArg_BadArgument("write", "argument", "str", text);
        return nullptr;
    }
    // With a negative descriptor the text is dropped and None returned, so reporting an error
    // cannot itself fail for want of a stream. The type check above still applies.
    if (p->fd < 0) Kv_RETURN_NONE;
    Kv_ssize_t size = 0;
    const char *utf8 = KvUnicode_AsUTF8AndSize(text, &size);
    // Declared outside the branch because utf8 may point into this bytes object, which has to live
    // until writeAll has finished.
    Ref encoded;
    if (utf8 == nullptr) {
        // Lone surrogates: write them escaped rather than fail while reporting an error.
        KvErr_Clear();
        encoded.reset(_KvUnicode_AsUTF8String(text, "backslashreplace"));
        if (!encoded) return nullptr;
        utf8 = KvBytes_AS_STRING(encoded.get());
        size = KvBytes_GET_SIZE(encoded.get());
    }
    Kv_ssize_t n = writeAll(p->fd, utf8, static_cast<size_t>(size));
    if (n < 0) {
        // A non-blocking descriptor that cannot take more data yields None instead of an
        // exception.
        if (errno == EAGAIN) Kv_RETURN_NONE;
        return KvErr_SetFromErrno(KvExc_OSError);
    }
    return KvLong_FromSsize_t(n);
}

// Serves both close and flush. Writing goes straight to the descriptor, so there is nothing to
// flush, and closing leaves the printer usable, which is why closed reports False.
KvObject *printerNothing(KvObject *, KvObject *) { Kv_RETURN_NONE; }
KvObject *printerFileno(KvObject *self, KvObject *) { return KvLong_FromLong(asPrinter(self)->fd); }
KvObject *printerIsatty(KvObject *self, KvObject *) {
    int fd = asPrinter(self)->fd;
    return KvBool_FromLong(fd >= 0 && ::isatty(fd));
}
KvObject *printerClosed(KvObject *, void *) { Kv_RETURN_FALSE; }
KvObject *printerEncoding(KvObject *, void *) { Kv_RETURN_NONE; }
KvObject *printerMode(KvObject *, void *) { return KvUnicode_FromString("w"); }
KvObject *printerRepr(KvObject *self) {
    return KvUnicode_FromFormat("<stdprinter(fd=%d) object at %p>", asPrinter(self)->fd, self);
}

KvMethodEntry printerMethods[] = {
    {"close", KV_CFUNC(printerNothing), METH_ZEROARGS, nullptr},
    {"flush", KV_CFUNC(printerNothing), METH_ZEROARGS, nullptr},
    {"fileno", KV_CFUNC(printerFileno), METH_ZEROARGS, nullptr},
    {"isatty", KV_CFUNC(printerIsatty), METH_ZEROARGS, nullptr},
    {"write", KV_CFUNC(printerWrite), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry printerGetSet[] = {
    {"closed", printerClosed, nullptr, "True if the file is closed", nullptr},
    {"encoding", printerEncoding, nullptr, "Encoding of the file", nullptr},
    {"mode", printerMode, nullptr, "String giving the file mode", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

// Scripts cannot instantiate this type; KvFile_NewStdPrinter builds its objects with
// KvObject_Malloc, which tp_free matches with KvObject_Free.
KvTypeObject KvStdPrinter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "stderrprinter",
    .tp_basicsize = sizeof(StdPrinterObject),
    .tp_dealloc = [](KvObject *self) { KV_TYPE(self)->tp_free(self); },
    .tp_repr = printerRepr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_methods = printerMethods,
    .tp_getset = printerGetSet,
    .tp_free = KvObject_Free,
};

KvObject *KvFile_FromFd(int fd, const char *, const char *mode, int buffering, const char *encoding,
                        const char *errors, const char *newline, int closefd) noexcept {
    // fd is a C-runtime descriptor, as every descriptor number of the C interface is: a host
    // descriptor that C code opened itself becomes one through crtAdopt first. Guessing here
    // would make a closed descriptor's number adopt whatever the host has under it.
    Ref open{ioOpen()};
    if (!open) return nullptr;
    // The arguments are positional, so their order must match the parameters of _io.open: file,
    // mode, buffering, encoding, errors, newline, closefd. The unnamed second parameter of this
    // function is ignored.
    return KvObject_CallFunction(open.get(), "isisssO", fd, mode, buffering, encoding, errors, newline,
                                 closefd ? Kv_True : Kv_False);
}

// The sign of n selects the behaviour. A positive n is passed to readline as its limit, and zero
// reads a whole line; both return the result unchanged, empty at end of file. A negative n reads a
// whole line, strips one trailing newline and raises EOFError on an empty result. For "ab\n", zero
// gives "ab\n" and -1 gives "ab".
KvObject *KvFile_GetLine(KvObject *f, int n) noexcept {
    if (f == nullptr) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    Ref result{n > 0 ? KvObject_CallMethod(f, "readline", "i", n) : KvObject_CallMethod(f, "readline", nullptr)};
    if (!result) return nullptr;
    if (!KvUnicode_Check(result.get()) && !KvBytes_Check(result.get())) {
        KvErr_Format(KvExc_TypeError, "%T.readline() must return a str, not %T", f, result.get());
        return nullptr;
    }
    if (n >= 0) return result.release();
    if (KvBytes_Check(result.get())) {
        Kv_ssize_t len = KvBytes_GET_SIZE(result.get());
        // Only a zero length means end of file. A blank line arrives as "\n", length 1, and is
        // returned as an empty object without an error.
        if (len == 0) {
            KvErr_SetString(KvExc_EOFError, "EOF when reading a line");
            return nullptr;
        }
        if (KvBytes_AS_STRING(result.get())[len - 1] == '\n')
            return KvBytes_FromStringAndSize(KvBytes_AS_STRING(result.get()), len - 1);
        return result.release();
    }
    Kv_ssize_t len = KvUnicode_GET_LENGTH(result.get());
    if (len == 0) {
        KvErr_SetString(KvExc_EOFError, "EOF when reading a line");
        return nullptr;
    }
    if (KvUnicode_READ_CHAR(result.get(), len - 1) == '\n') return KvUnicode_Substring(result.get(), 0, len - 1);
    return result.release();
}

// Writes str(v) when flags contains Kv_PRINT_RAW and repr(v) otherwise. Whatever write returns is
// discarded: any non-null result counts as success, even a count shorter than the text.
int KvFile_WriteObject(KvObject *v, KvObject *f, int flags) noexcept {
    if (f == nullptr) {
        KvErr_SetString(KvExc_TypeError, "writeobject with NULL file");
        return -1;
    }
    Ref value{(flags & Kv_PRINT_RAW) ? KvObject_Str(v) : KvObject_Repr(v)};
    if (!value) return -1;
    Ref result{KvObject_CallMethod(f, "write", "O", value.get())};
    return result ? 0 : -1;
}

int KvFile_WriteString(const char *s, KvObject *f) noexcept {
    if (f == nullptr) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "null file for KvFile_WriteString");
        return -1;
    }
    // An exception already pending is left in place and nothing is written, so a caller can chain
    // several writes and check for failure once at the end.
    if (KvErr_Occurred()) return -1;
    Ref text{KvUnicode_FromString(s)};
    if (!text) return -1;
    return KvFile_WriteObject(text.get(), f, Kv_PRINT_RAW);
}

int _KvFile_CallFlush(KvObject *f) noexcept {
    Ref result{KvObject_CallMethod(f, "flush", nullptr)};
    return result ? 0 : -1;
}

// Returns a non-negative descriptor, or -1 with an exception set. An int is used directly; for
// other objects the result of fileno() is used.
int KvObject_AsFileDescriptor(KvObject *o) noexcept {
    int fd;
    if (KvLong_Check(o)) {
        // bool is a subclass of int, so True would pass as descriptor 1. The call fails only if
        // the warning is turned into an exception.
        if (KvBool_Check(o) && KvErr_WarnFormat(KvExc_RuntimeWarning, 1, "bool is used as a file descriptor") < 0)
            return -1;
        fd = KvLong_AsInt(o);
    } else {
        KvObject *meth = nullptr;
        KvObject *name = KvUnicode_InternFromString("fileno");
        if (name == nullptr) return -1;
        int found = KvObject_GetOptionalAttr(o, name, &meth);
        Kv_DECREF(name);
        if (found < 0) return -1;
        if (found == 0) {
            KvErr_SetString(KvExc_TypeError, "argument must be an int, or have a fileno() method.");
            return -1;
        }
        // Takes over the reference from the lookup, releasing it on each return path below.
        Ref method{meth};
        Ref result{KvObject_CallNoArgs(meth)};
        if (!result) return -1;
        if (!KvLong_Check(result.get())) {
            KvErr_Format(KvExc_TypeError, "%T.fileno() must return an int, not %T", o, result.get());
            return -1;
        }
        fd = KvLong_AsInt(result.get());
    }
    // KvLong_AsInt gives -1 both for a failed conversion and for a real -1. The pending exception
    // tells them apart; a real -1 goes on to the ValueError below.
    if (fd == -1 && KvErr_Occurred()) return -1;
    if (fd < 0) {
        KvErr_Format(KvExc_ValueError, "file descriptor cannot be a negative integer (%i)", fd);
        return -1;
    }
    return fd;
}

// Argument-parser convention: 1 for success, 0 for failure with an exception set. out must point
// to an int and is left untouched on failure.
int _KvLong_FileDescriptor_Converter(KvObject *o, void *out) noexcept {
    int fd = KvObject_AsFileDescriptor(o);
    if (fd == -1) return 0;
    *static_cast<int *>(out) = fd;
    return 1;
}

int _Kv_Off_t_Converter(KvObject *o, void *out) noexcept {
    long long v = KvLong_AsLongLong(o);
    // Unlike a descriptor, -1 is a valid offset, so it counts as failure only when an exception is
    // pending.
    if (v == -1 && KvErr_Occurred()) return 0;
    *static_cast<int64_t *>(out) = v;
    return 1;
}

// Reads one line, storing "\r", "\n" or "\r\n" as a single "\n". From "ab\r\ncd" with n = 10 it
// stores "ab\n", sets size to 3 and leaves the stream at "c". n must be at least 1, because the
// terminator is written even when nothing is read. A non-null fobj is refused with ENXIO.
char *_Kv_UniversalNewlineFgetsWithSize(char *buf, int n, FILE *stream, KvObject *fobj, size_t *size) noexcept {
    if (fobj != nullptr) {
        errno = ENXIO;
        return nullptr;
    }
    char *p = buf;
    int c = 0;
    // Stopping at n == 1 keeps the last byte of buf for the terminator.
    while (n > 1 && (c = getc(stream)) != EOF) {
        if (c == '\r') {
            int next = getc(stream);
            // The character after "\r" is consumed only if it completes "\r\n"; otherwise it goes
            // back to start the next line.
            if (next != '\n' && next != EOF) ungetc(next, stream);
            *p++ = '\n';
            break;
        }
        *p++ = static_cast<char>(c);
        n--;
        if (c == '\n') break;
    }
    *p = '\0';
    // The explicit length lets callers handle lines that contain null bytes, where strlen would
    // stop early.
    if (size != nullptr) *size = static_cast<size_t>(p - buf);
    return p == buf ? nullptr : buf;
}

char *Kv_UniversalNewlineFgets(char *buf, int n, FILE *stream, KvObject *fobj) noexcept {
    return _Kv_UniversalNewlineFgetsWithSize(buf, n, stream, fobj, nullptr);
}

KvObject *KvFile_NewStdPrinter(int fd) noexcept {
    // Any descriptor other than those of stdout and stderr gives null with no exception set, so
    // callers cannot rely on one being pending.
    if (fd != fileno(stdout) && fd != fileno(stderr)) return nullptr;
    StdPrinterObject *p = static_cast<StdPrinterObject *>(KvObject_Malloc(sizeof(StdPrinterObject)));
    if (p == nullptr) return KvErr_NoMemory();
    KvObject_Init(reinterpret_cast<KvObject *>(p), &KvStdPrinter_Type);
    p->fd = fd;
    return reinterpret_cast<KvObject *>(p);
}

// May be called before the runtime is initialised. In that case auditing is skipped and a refusal
// is reported by -1 alone, without an exception. Afterwards an audit hook can veto the change
// before the existing hook is even looked at.
int KvFile_SetOpenCodeHook(KvOpenCodeHookFunction hook, void *userData) noexcept {
    bool initialised = Kv_IsInitialized();
    if (initialised) {
        if (KvSys_Audit("setopencodehook", nullptr) < 0) return -1;
    }
    if (openCodeHook != nullptr) {
        if (initialised) KvErr_SetString(KvExc_SystemError, "failed to change existing open_code hook");
        return -1;
    }
    openCodeHook = hook;
    openCodeUserData = userData;
    return 0;
}

KvObject *KvFile_OpenCodeObject(KvObject *path) noexcept {
    if (!KvUnicode_Check(path)) {
        KvErr_Format(KvExc_TypeError, "'path' must be 'str', not '%.200s'", KV_TYPE(path)->tp_name);
        return nullptr;
    }
    // The hook replaces the default open entirely, and its result, null included, goes to the
    // caller unchanged.
    if (openCodeHook != nullptr) return openCodeHook(path, openCodeUserData);
    Ref open{ioOpen()};
    if (!open) return nullptr;
    return KvObject_CallFunction(open.get(), "Os", path, "rb");
}

KvObject *KvFile_OpenCode(const char *utf8path) noexcept {
    Ref path{KvUnicode_FromString(utf8path)};
    return path ? KvFile_OpenCodeObject(path.get()) : nullptr;
}

}  // extern "C"
