// Modules/_io/fileio.cpp: `_io.FileIO`, the raw binary stream over a C-runtime
// descriptor: the mode grammar and open flags, adoption of descriptors, the stat taken at
// open (which sizes readall), lazy seekability, the closefd ownership rule and the
// unclosed-file warning. Every read and write is one call on the descriptor.

#include <errno.h>
#include <string.h>

#include "_iomodule.h"
#include "internal/codecs.h"
#include "winapi.h"
#include "winapi_mapping.h"

namespace kv::io {
namespace {

namespace w = kv::win;

FileIOObject *asFile(KvObject *o) noexcept { return reinterpret_cast<FileIOObject *>(o); }

// Always returns null, so a method can return the call directly; checkOpen uses it only for the
// exception it raises.
KvObject *closedError() noexcept {
    KvErr_SetString(KvExc_ValueError, "I/O operation on closed file");
    return nullptr;
}

// Tests the descriptor alone: fd below 0 covers an object never opened, one already closed and one
// whose init failed. On false a ValueError is set, and the caller only has to return null.
bool checkOpen(FileIOObject *self) noexcept {
    if (self->fd >= 0) return true;
    closedError();
    return false;
}

// The flags come from the mode string given to fileInit, not from the descriptor, so an adopted
// descriptor is held to the mode its opener named even if the system would allow more.
bool checkMode(FileIOObject *self, bool wantRead) noexcept {
    if (wantRead ? self->readable : self->writable) return true;
    KvIOModuleState *st = stateOf(reinterpret_cast<KvObject *>(self));
    if (st) KvErr_Format(st->unsupported_operation, "File not open for %s", wantRead ? "reading" : "writing");
    return false;
}

// Nulling the pointer makes a second call harmless, which matters because init, truncate, close
// and dealloc all come through here. Once it is gone, readall falls back to its default capacity
// and _isatty_open_only asks the descriptor.
void freeStat(FileIOObject *self) noexcept {
    if (self->stat_at_open) {
        KvMem_Free(self->stat_at_open);
        self->stat_at_open = nullptr;
    }
}

/// Closes the descriptor; fd is -1 first so no path can close it twice. -1 with OSError.
int closeDescriptor(FileIOObject *self) noexcept {
    int fd = self->fd;
    self->fd = -1;
    int r = fd >= 0 ? w::crtClose(fd) : 0;
    // errno is kept across freeStat, since releasing memory may overwrite the code that the
    // OSError below is built from.
    int saved = errno;
    freeStat(self);
    if (r < 0) {
        errno = saved;
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    return 0;
}

// Rebuilds the mode from the flags, so the text can differ from what the caller passed: "r+" sets
// readable and writable without truncate and reads back as "rb+", while "w+" has truncate set and
// gives "wb+". The order of the tests matters, because created and appending are set together with
// writable.
const char *modeString(FileIOObject *self) noexcept {
    if (self->created) return self->readable ? "xb+" : "xb";
    if (self->appending) return self->readable ? "ab+" : "ab";
    if (!self->readable) return "wb";
    if (self->writable) return self->truncate ? "wb+" : "rb+";
    return "rb";
}

/// Portable seek; suppressPipe turns ESPIPE into position 0 (append on a pipe).
KvObject *portableSeek(FileIOObject *self, KvObject *posObj, int whence, bool suppressPipe) noexcept {
    // A null posObj means offset 0, so whence 1 asks for the current position and whence 2 goes to
    // the end.
    int64_t offset = 0;
    if (posObj) {
        Ref index(KvNumber_Index(posObj));
        if (!index) return nullptr;
        offset = KvLong_AsLongLong(index.get());
        // -1 is also a valid offset, for example one byte back with whence 1, so only a pending
        // exception marks a failed conversion.
        if (offset == -1 && KvErr_Occurred()) return nullptr;
    }
    int64_t r;
    intptr_t h = w::crtGetOsfhandle(self->fd);
    // Pipes are refused by hand, because the C runtime's seek on a pipe need not fail and its
    // result would mean nothing. A handle of -1 goes on to crtLseeki64, which then reports the
    // error.
    if (h != -1 && w::GetFileType(reinterpret_cast<HANDLE>(h)) == FILE_TYPE_PIPE) {
        r = -1;
        errno = KV_ESPIPE;
    } else {
        r = w::crtLseeki64(self->fd, offset, whence);
    }
    // Only the unknown state (-1) is replaced: the first seek or tell to get this far settles the
    // cached answer, and later results leave it alone. It is recorded before the ESPIPE case
    // below, so an append stream on a pipe opens normally yet is marked not seekable.
    if (self->seekable < 0) self->seekable = r >= 0 ? 1 : 0;
    if (r >= 0) return KvLong_FromLongLong(r);
    if (suppressPipe && errno == KV_ESPIPE) return KvLong_FromLong(0);
    KvErr_SetFromErrno(KvExc_OSError);
    return nullptr;
}

KvObject *fileNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    KvObject *o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    FileIOObject *self = asFile(o);
    // tp_new must leave a valid closed object, because init may fail or never run while close,
    // repr and dealloc still read these fields. An fd of 0 would name a real descriptor, hence -1.
    self->fd = -1;
    self->created = self->readable = self->writable = self->appending = self->truncate = 0;
    // Three states: -1 not yet asked, 0 no, 1 yes. portableSeek fills it in.
    self->seekable = -1;
    self->closefd = 1;
    self->stat_at_open = nullptr;
    return o;
}

/// Parses the mode into the object's flags and the C-runtime open flags; -1 with ValueError.
int parseMode(FileIOObject *self, const char *mode, int *flags) noexcept {
    bool rwa = false, plus = false;
    int f = 0;
    for (const char *s = mode; *s; s++) {
        switch (*s) {
            case 'x':
            case 'r':
            case 'w':
            case 'a':
                if (rwa) goto bad;
                rwa = true;
                if (*s == 'x') {
                    self->created = self->writable = 1;
                    f |= w::CRT_O_EXCL | w::CRT_O_CREAT;
                } else if (*s == 'r') {
                    self->readable = 1;
                } else if (*s == 'w') {
                    self->writable = self->truncate = 1;
                    f |= w::CRT_O_CREAT | w::CRT_O_TRUNC;
                } else {
                    self->writable = self->appending = 1;
                    f |= w::CRT_O_APPEND | w::CRT_O_CREAT;
                }
                break;
            case 'b': break;
            case '+':
                if (plus) goto bad;
                self->readable = self->writable = 1;
                plus = true;
                break;
            default:
                KvErr_Format(KvExc_ValueError, "invalid mode: %.200s", mode);
                return -1;
        }
    }
    // Catches the empty string and modes made only of 'b' and '+', which the loop accepts letter
    // by letter.
    if (!rwa) goto bad;
    // The access flag has to wait until the whole string is read, because a '+' may come after the
    // letter and turn a one-way mode into a two-way one.
    if (self->readable && self->writable) f |= w::CRT_O_RDWR;
    else if (self->writable) f |= w::CRT_O_WRONLY;
    else f |= w::CRT_O_RDONLY;
    // Binary keeps the runtime from translating line ends, and no-inherit keeps child processes
    // from receiving the descriptor.
    f |= w::CRT_O_NOINHERIT | w::CRT_O_BINARY;
    *flags = f;
    return 0;
bad:
    KvErr_SetString(KvExc_ValueError, "Must have exactly one of create/read/write/append mode and at most one plus");
    return -1;
}

// Steps run in a fixed order: convert the arguments, let go of any earlier descriptor, decide
// between descriptor and path, parse the mode, raise the audit event, then open or adopt. Nothing
// is opened before the audit hook has agreed. Until the descriptor is stored an error simply
// returns; after that, errors go through the fail label.
int fileInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    FileIOObject *self = asFile(op);
    static const char *const kwlist[] = {"file", "mode", "closefd", "opener", nullptr};
    KvObject *file, *modeObj = nullptr, *closefdObj = Kv_True, *opener = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:FileIO", kwlist, &file, &modeObj, &closefdObj, &opener))
        return -1;
    const char *mode = "r";
    if (modeObj) {
        if (!KvUnicode_Check(modeObj)) {
            badArgument("FileIO", "argument 'mode'", "str", modeObj);
            return -1;
        }
        mode = _KvUnicode_AsUTF8NoNUL(modeObj);
        if (!mode) return -1;
    }
    // Truth testing can run user code and raise, so it is done before the old descriptor is
    // touched.
    int closefd = KvObject_IsTrue(closefdObj);
    if (closefd < 0) return -1;

    if (self->fd >= 0) {
        // Re-initialisation: the previous descriptor is closed (or forgotten) first.
        if (self->closefd) {
            if (closeDescriptor(self) < 0) return -1;
        } else {
            self->fd = -1;
        }
    }
    freeStat(self);
    // Flags from an earlier init must go, since parseMode only ever sets them: reopening a "w"
    // object with "r" would otherwise leave it writable.
    self->created = self->readable = self->writable = self->appending = self->truncate = 0;
    self->seekable = -1;

    if (KvBool_Check(file) &&
        KvErr_WarnFormat(KvExc_RuntimeWarning, 1, "bool is used as a file descriptor") < 0)
        return -1;
    int fd = -1;
    Kv_wchar *wide = nullptr;
    if (KvLong_Check(file) || KvIndex_Check(file)) {
        // A real negative integer is an error at once. If the conversion itself raised, for
        // example on a value too large for int, the exception is dropped and the object is tried
        // as a path, so that widePath decides what to raise.
        fd = KvLong_AsInt(file);
        if (fd < 0) {
            if (!KvErr_Occurred()) {
                KvErr_SetString(KvExc_ValueError, "negative file descriptor");
                return -1;
            }
            KvErr_Clear();
            fd = -1;
        }
    }
    // From here wide is non-null exactly when the file is to be opened by name, and each early
    // return has to free it.
    if (fd < 0) {
        wide = widePath(file);
        if (!wide) return -1;
    }
    int flags = 0;
    if (parseMode(self, mode, &flags) < 0) {
        KvMem_Free(wide);
        return -1;
    }
    Ref modeText(KvUnicode_FromString(mode));
    if (!modeText) {
        KvMem_Free(wide);
        return -1;
    }
    // The hook sees the file as the caller passed it, together with the final open flags. A hook
    // that raises stops the call before any file is created or truncated.
    if (KvSys_Audit("open", "OOi", file, modeText.get(), flags) < 0) {
        KvMem_Free(wide);
        return -1;
    }
    // Tells the fail path whether this call obtained the descriptor. One that the caller passed in
    // must survive a failed init, whatever closefd says.
    bool ownsDescriptor = false;
    if (fd >= 0) {
        self->fd = fd;
        self->closefd = closefd ? 1 : 0;
    } else {
        self->closefd = 1;
        // A descriptor obtained here is known to nobody else, so with closefd false it would never
        // be closed.
        if (!closefd) {
            KvMem_Free(wide);
            KvErr_SetString(KvExc_ValueError, "Cannot use closefd=False with file name");
            return -1;
        }
        errno = 0;
        if (opener != Kv_None) {
            // The opener gets the original file object and the flags, so the converted path is of
            // no more use; it is freed before user code runs.
            KvMem_Free(wide);
            wide = nullptr;
            Ref r(KvObject_CallFunction(opener, "Oi", file, flags));
            if (!r) return -1;
            if (!KvLong_Check(r.get())) {
                KvErr_SetString(KvExc_TypeError, "expected integer from opener");
                return -1;
            }
            fd = KvLong_AsInt(r.get());
            if (fd < 0) {
                // The opener may return a negative number without raising, and then the error has
                // to be made here; a failed conversion has already set its own.
                if (!KvErr_Occurred()) KvErr_Format(KvExc_ValueError, "opener returned %d", fd);
                return -1;
            }
        } else {
            for (;;) {
                fd = w::crtWOpen(wide, flags, 0666);
                if (fd >= 0 || errno != KV_EINTR) break;
                // An interrupted open is tried again, but signal handlers run first, and one that
                // raises ends the attempt with its exception.
                if (KvErr_CheckSignals() < 0) {
                    KvMem_Free(wide);
                    return -1;
                }
            }
            KvMem_Free(wide);
            wide = nullptr;
            if (fd < 0) {
                KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, file);
                return -1;
            }
        }
        self->fd = fd;
        ownsDescriptor = true;
    }
    {
        auto *st = static_cast<KvStatRecord *>(KvMem_Malloc(sizeof(KvStatRecord)));
        if (!st) {
            KvErr_NoMemory();
            goto fail;
        }
        self->stat_at_open = st;
        // A failed stat is fatal only when the handle is invalid. For other failures the record is
        // dropped and the stream works without it, since it serves only as a hint for readall and
        // _isatty_open_only.
        if (_Kv_fstat_noraise(self->fd, st) < 0) {
            if (w::GetLastError() == ERROR_INVALID_HANDLE) {
                KvErr_SetFromWindowsErr(0);
                goto fail;
            }
            freeStat(self);
        } else if ((st->st_mode & KV_S_IFMT) == KV_S_IFDIR) {
            errno = KV_EISDIR;
            KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, file);
            goto fail;
        }
        // Applies to adopted descriptors and those from an opener as well, which may still be in
        // text mode; a path opened above already has the flag.
        w::crtSetmode(self->fd, w::CRT_O_BINARY);
        // The name is the argument as given, so for an adopted descriptor it is the integer.
        if (KvObject_SetAttrString(op, "name", file) < 0) goto fail;
        // Moves to the end now so that tell() reports the file's length before the first write,
        // not 0. On a pipe the ESPIPE is suppressed and the open still succeeds.
        if (self->appending) {
            KvObject *end = portableSeek(self, nullptr, 2, true);
            if (!end) goto fail;
            Kv_DECREF(end);
        }
    }
    return 0;
fail:
    if (ownsDescriptor) {
        // The exception is set aside while closing, because closeDescriptor may raise its own. If
        // it does, the two are chained; if not, the first one is put back.
        KvObject *exc = KvErr_GetRaisedException();
        if (closeDescriptor(self) < 0) _KvErr_ChainExceptions1(exc);
        else KvErr_SetRaisedException(exc);
    } else {
        // Forgets the caller's descriptor without closing it, so that neither a later close nor
        // dealloc can act on it.
        self->fd = -1;
    }
    freeStat(self);
    return -1;
}

/// Gives bytes that reads of fd returned, and that a failing read loop cannot hand on, back
/// to the descriptor, last part first, so that the reads after it return them first and in
/// order. False when some could not be kept (the descriptor is gone, or no memory). errno
/// and any raised exception stand.
bool giveBack(int fd, const char *data, Kv_ssize_t n) noexcept {
    int saved = errno;
    // One push takes an unsigned count, so the data goes in parts of at most 1 GiB. With 2.5 GiB,
    // the parts start at offsets 1.5 GiB, 0.5 GiB and 0, the last being 0.5 GiB long. Since later
    // pushes are read first, the bytes come back from offset 0 upward.
    constexpr Kv_ssize_t kPart = 1 << 30;
    bool kept = true;
    while (n > 0 && kept) {
        Kv_ssize_t part = n < kPart ? n : kPart;
        kept = w::crtPushBack(fd, data + n - part, static_cast<unsigned>(part)) == 0;
        if (kept) n -= part;
    }
    errno = saved;
    return kept;
}

KvObject *fileReadall(KvObject *op, KvObject *) noexcept;

KvObject *fileRead(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    FileIOObject *self = asFile(op);
    if (!checkPositional("read", nargs, 0, 1)) return nullptr;
    if (!checkOpen(self) || !checkMode(self, true)) return nullptr;
    Kv_ssize_t size = -1;
    if (nargs == 1 && !sizeOrNone(args[0], &size)) return nullptr;
    // A missing or negative size means read to the end.
    if (size < 0) return fileReadall(op, nullptr);
    // One call moves at most 2147483647 bytes, so a larger request gets a short result instead of
    // a loop. Clamping before the allocation also avoids reserving memory that a single read could
    // not fill.
    if (size > 2147483647) size = 2147483647;
    Ref data(KvBytes_FromStringAndSize(nullptr, size));
    if (!data) return nullptr;
    Kv_ssize_t n = _Kv_ReadFd(self->fd, KvBytes_AS_STRING(data.get()), static_cast<size_t>(size));
    if (n < 0) {
        // No data ready on a non-blocking descriptor is reported as None, to be told apart from
        // the empty bytes object that means end of file.
        if (errno == KV_EAGAIN) {
            KvErr_Clear();
            Kv_RETURN_NONE;
        }
        return nullptr;
    }
    // Ownership leaves the Ref first, because the resize may replace the object that out points
    // to. A full read skips the resize.
    KvObject *out = data.release();
    if (n != size && _KvBytes_Resize(&out, n) < 0) return nullptr;
    return out;
}

KvObject *fileReadall(KvObject *op, KvObject *) noexcept {
    FileIOObject *self = asFile(op);
    if (!checkOpen(self) || !checkMode(self, true)) return nullptr;
    Kv_ssize_t capacity = 8192;
    if (self->stat_at_open && self->stat_at_open->st_size > 0 && self->stat_at_open->st_size < 2147483647) {
        int64_t size = self->stat_at_open->st_size;
        // The spare byte lets the loop see end of file without growing: for 100 bytes the capacity
        // is 101, the first read takes 100, and the second has room for one and returns 0.
        capacity = size + 1;
        // For a large file the position is worth one more call: with size 1000000 and position
        // 900000 the capacity becomes 100001, not 1000001. If the seek fails or the position lies
        // past the size, the first estimate stays. It is only an estimate, as the loop reads on if
        // the file has grown.
        if (capacity > 65536) {
            int64_t pos = w::crtLseeki64(self->fd, 0, 1);
            if (size >= pos && pos >= 0 && size - pos < 2147483646) capacity = size - pos + 1;
        }
    }
    KvBytesWriter *writer = KvBytesWriter_Create(capacity);
    if (!writer) return nullptr;
    Kv_ssize_t have = 0;
    for (;;) {
        if (have >= capacity) {
            // Small buffers about double and large ones grow by an eighth, with at least 8192
            // bytes added: 8192 grows by 8448 to 16640, and 800000 grows by 100000. This keeps the
            // number of resizes low without a large surplus at the end.
            Kv_ssize_t addend = have <= 65536 ? have + 256 : have / 8;
            if (addend < 8192) addend = 8192;
            if (have > INT64_MAX - addend) {
                KvBytesWriter_Discard(writer);
                KvErr_SetString(KvExc_OverflowError,
                                "unbounded read returned more bytes than a Kavrel bytes object can hold");
                return nullptr;
            }
            capacity = have + addend;
            // When the buffer cannot grow, the bytes already taken are handed back to the
            // descriptor before the writer is discarded, so a later read can still return them.
            if (KvBytesWriter_Resize(writer, capacity) < 0) {
                (void)giveBack(self->fd, static_cast<char *>(KvBytesWriter_GetData(writer)), have);
                KvBytesWriter_Discard(writer);
                return nullptr;
            }
        }
        // Fetched anew in each round, because a resize may have moved the buffer.
        char *data = static_cast<char *>(KvBytesWriter_GetData(writer));
        Kv_ssize_t n = _Kv_ReadFd(self->fd, data + have, static_cast<size_t>(capacity - have));
        if (n == 0) break;
        if (n < 0) {
            if (errno != KV_EAGAIN) {
                // An exception (a signal handler's too) must not cost what earlier reads took.
                (void)giveBack(self->fd, data, have);
                KvBytesWriter_Discard(writer);
                return nullptr;
            }
            KvErr_Clear();
            // Running dry before the first byte gives None. After some bytes the loop ends and
            // returns what it has, so nothing already read is lost.
            if (have == 0) {
                KvBytesWriter_Discard(writer);
                Kv_RETURN_NONE;
            }
            break;
        }
        have += n;
    }
    return KvBytesWriter_FinishWithSize(writer, have);
}

KvObject *fileReadinto(KvObject *op, KvObject *buffer) noexcept {
    FileIOObject *self = asFile(op);
    KvBufferView view;
    // Any failure to get a writable buffer, whatever its type, is replaced by one uniform argument
    // error.
    if (KvObject_GetBuffer(buffer, &view, KvBUF_WRITABLE) < 0) {
        KvErr_Clear();
        badArgument("readinto", "argument 1", "read-write bytes-like object", buffer);
        return nullptr;
    }
    // The buffer is already held here, so a refusal has to release it; otherwise the exporter
    // would stay locked against resizing.
    if (!checkOpen(self) || !checkMode(self, true)) {
        KvBuffer_Release(&view);
        return nullptr;
    }
    Kv_ssize_t n = _Kv_ReadFd(self->fd, view.data, static_cast<size_t>(view.byte_len));
    KvBuffer_Release(&view);
    if (n < 0) {
        if (errno == KV_EAGAIN) {
            KvErr_Clear();
            Kv_RETURN_NONE;
        }
        return nullptr;
    }
    return KvLong_FromSsize_t(n);
}

KvObject *fileWrite(KvObject *op, KvObject *b) noexcept {
    FileIOObject *self = asFile(op);
    KvBufferView view;
    if (KvObject_GetBuffer(b, &view, KvBUF_SIMPLE) < 0) {
        // Its own TypeError for an object without buffers; an exporter's error as it is.
        return nullptr;
    }
    // As in readinto, the view was taken before these checks and must be released when they
    // refuse.
    if (!checkOpen(self) || !checkMode(self, false)) {
        KvBuffer_Release(&view);
        return nullptr;
    }
    Kv_ssize_t n = _Kv_WriteFdCommon(self->fd, view.data, static_cast<size_t>(view.byte_len), 1);
    KvBuffer_Release(&view);
    if (n < 0) {
        if (errno == KV_EAGAIN) {
            KvErr_Clear();
            Kv_RETURN_NONE;
        }
        return nullptr;
    }
    return KvLong_FromSsize_t(n);
}

KvObject *fileSeek(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    FileIOObject *self = asFile(op);
    if (!checkPositional("seek", nargs, 1, 2)) return nullptr;
    int whence = 0;
    if (nargs == 2) {
        // whence is converted before the open check because the conversion may run user code that
        // closes the file. Values outside 0 to 2 are not filtered here; the runtime's seek judges
        // them.
        whence = KvLong_AsInt(args[1]);
        if (whence == -1 && KvErr_Occurred()) return nullptr;
    }
    if (!checkOpen(self)) return nullptr;
    return portableSeek(self, args[0], whence, false);
}

KvObject *fileTell(KvObject *op, KvObject *) noexcept {
    FileIOObject *self = asFile(op);
    if (!checkOpen(self)) return nullptr;
    // Offset 0 from the current position moves nothing. As a side effect it settles the cached
    // seekable answer if that was still unknown.
    return portableSeek(self, nullptr, 1, false);
}

KvObject *fileTruncate(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    FileIOObject *self = asFile(op);
    if (!checkPositional("truncate", nargs, 0, 1)) return nullptr;
    if (!checkOpen(self) || !checkMode(self, false)) return nullptr;
    Ref size;
    if (nargs == 0 || args[0] == Kv_None) {
        // Without a size the file is cut at the current position, so a stream that cannot seek
        // fails here with the seek's error.
        size.reset(portableSeek(self, nullptr, 1, false));
        if (!size) return nullptr;
    } else {
        size = Ref::borrow(args[0]);
    }
    Ref index(KvNumber_Index(size.get()));
    if (!index) return nullptr;
    int64_t n = KvLong_AsLongLong(index.get());
    if (n == -1 && KvErr_Occurred()) return nullptr;
    errno = 0;
    // Returns 0 or the error code itself, not -1, which is why r is compared with EACCES and
    // copied to errno below.
    int r = w::crtChsize(self->fd, n);
    if (r == EACCES && w::GetLastError() == ERROR_USER_MAPPED_FILE) {
        // A mapped view of the file would lose pages: the system's own refusal.
        KvErr_SetExcFromWindowsErrWithFilenameObjects(KvExc_OSError, ERROR_USER_MAPPED_FILE, nullptr, nullptr);
        return nullptr;
    }
    if (r != 0) {
        errno = r;
        KvErr_SetFromErrno(KvExc_OSError);
        return nullptr;
    }
    freeStat(self);  // the size seen at open no longer holds
    // Returns the caller's own object, not the integer derived from it, or the position found
    // above when no size was given.
    return size.release();
}

// The source is the object named in the warning, which may be a wrapper around this stream.
// Nothing is reported for a closed stream or for a descriptor this object does not own.
KvObject *fileDeallocWarn(KvObject *op, KvObject *source) noexcept {
    FileIOObject *self = asFile(op);
    if (self->fd >= 0 && self->closefd) {
        // Any exception in flight is parked, since the warning machinery runs user code and may
        // raise. If a filter turns the warning into an error it is reported as unraisable, and the
        // parked exception is restored in either case.
        KvObject *saved = KvErr_GetRaisedException();
        if (KvErr_ResourceWarning(source, 1, "unclosed file %R", source) < 0) {
            if (KvErr_ExceptionMatches(KvExc_Warning))
                KvErr_FormatUnraisable("Exception ignored while finalizing file %R", op);
            KvErr_Clear();
        }
        KvErr_SetRaisedException(saved);
    }
    Kv_RETURN_NONE;
}

KvObject *fileClose(KvObject *op, KvObject *) noexcept {
    FileIOObject *self = asFile(op);
    // The base close runs first, while the descriptor is still valid, and its failure does not
    // stop the release of the descriptor below.
    KvObject *res = iobaseClose(op, nullptr);
    // A borrowed descriptor is only forgotten: the object becomes closed while the descriptor
    // stays open for its owner.
    if (!self->closefd) {
        self->fd = -1;
        return res;
    }
    KvObject *exc = res ? nullptr : KvErr_GetRaisedException();
    // The warning must come before closeDescriptor, which sets fd to -1 and would make
    // fileDeallocWarn silent. An explicit close by the user leaves finalizing at 0 and does not
    // warn.
    if (self->finalizing && self->fd >= 0) {
        KvObject *r = fileDeallocWarn(op, op);
        Kv_XDECREF(r);
    }
    int rc = closeDescriptor(self);
    // The base close's exception outlives the close of the descriptor; if both fail they are
    // chained. A repeated close finds fd at -1 and closes nothing.
    if (exc) {
        if (rc < 0) _KvErr_ChainExceptions1(exc);
        else KvErr_SetRaisedException(exc);
        Kv_XDECREF(res);
        return nullptr;
    }
    if (rc < 0) {
        Kv_XDECREF(res);
        return nullptr;
    }
    return res;
}

KvObject *fileSeekable(KvObject *op, KvObject *) noexcept {
    FileIOObject *self = asFile(op);
    if (!checkOpen(self)) return nullptr;
    // The probe is a tell whose result is thrown away; portableSeek stores the answer. Its error
    // is cleared, so an unseekable stream yields False without an exception.
    if (self->seekable < 0) {
        KvObject *pos = portableSeek(self, nullptr, 1, false);
        if (pos) Kv_DECREF(pos);
        else KvErr_Clear();
    }
    return KvBool_FromLong(self->seekable > 0);
}

KvObject *fileReadable(KvObject *op, KvObject *) noexcept {
    if (!checkOpen(asFile(op))) return nullptr;
    return KvBool_FromLong(asFile(op)->readable);
}

KvObject *fileWritable(KvObject *op, KvObject *) noexcept {
    if (!checkOpen(asFile(op))) return nullptr;
    return KvBool_FromLong(asFile(op)->writable);
}

KvObject *fileFileno(KvObject *op, KvObject *) noexcept {
    if (!checkOpen(asFile(op))) return nullptr;
    return KvLong_FromLong(asFile(op)->fd);
}

KvObject *fileIsatty(KvObject *op, KvObject *) noexcept {
    if (!checkOpen(asFile(op))) return nullptr;
    return KvBool_FromLong(w::crtIsatty(asFile(op)->fd));
}

KvObject *fileIsattyOpenOnly(KvObject *op, KvObject *) noexcept {
    FileIOObject *self = asFile(op);
    // The stat from open can rule out a terminal without a system call, since only character
    // devices can be one. Without a stat, or for a character device, the descriptor is asked. The
    // mode describes the file as it was at open.
    if (self->stat_at_open && (self->stat_at_open->st_mode & KV_S_IFMT) != KV_S_IFCHR) Kv_RETURN_FALSE;
    return fileIsatty(op, nullptr);
}

KvObject *fileReadallMethod(KvObject *op, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!refuseArguments("readall() takes no arguments", nargs, kwnames)) return nullptr;
    return fileReadall(op, nullptr);
}
KvObject *fileCloseMethod(KvObject *op, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!refuseArguments("close() takes no arguments", nargs, kwnames)) return nullptr;
    return fileClose(op, nullptr);
}

KvObject *fileClosedGet(KvObject *op, void *) noexcept { return KvBool_FromLong(asFile(op)->fd < 0); }
KvObject *fileClosefdGet(KvObject *op, void *) noexcept { return KvBool_FromLong(asFile(op)->closefd); }
KvObject *fileModeGet(KvObject *op, void *) noexcept { return KvUnicode_FromString(modeString(asFile(op))); }
KvObject *fileBlksizeGet(KvObject *, void *) noexcept { return KvLong_FromLong(KV_IO_DEFAULT_BUFFER_SIZE); }

KvObject *fileRepr(KvObject *op) noexcept {
    FileIOObject *self = asFile(op);
    const char *type = KV_TYPE(op)->tp_name;
    if (self->fd < 0) return KvUnicode_FromFormat("<%.100s [closed]>", type);
    KvObject *name = nullptr;
    // The name lives in the instance dictionary, so user code may have deleted or replaced it.
    // When it is absent, the descriptor number is shown instead.
    if (KvObject_GetOptionalAttrString(op, "name", &name) < 0) return nullptr;
    const char *closefd = self->closefd ? "True" : "False";
    if (!name) return KvUnicode_FromFormat("<%.100s fd=%d mode='%s' closefd=%s>", type, self->fd, modeString(self), closefd);
    // The name can be any object, even one whose repr leads back to this file, so the guard turns
    // endless recursion into a RuntimeError.
    int status = Kv_ReprEnter(op);
    KvObject *r = nullptr;
    if (status == 0) {
        r = KvUnicode_FromFormat("<%.100s name=%R mode='%s' closefd=%s>", type, name, modeString(self), closefd);
        Kv_ReprLeave(op);
    } else if (status > 0) {
        KvErr_Format(KvExc_RuntimeError, "reentrant call inside %.100s.__repr__", type);
    }
    Kv_DECREF(name);
    return r;
}

int fileTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    // Instances hold a reference to their heap type, so the collector has to see it along with the
    // dictionary.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asFile(op)->dict);
    return 0;
}

int fileClear(KvObject *op) noexcept {
    Kv_CLEAR(asFile(op)->dict);
    return 0;
}

void fileDealloc(KvObject *op) noexcept {
    FileIOObject *self = asFile(op);
    // Set before finalization so that fileClose, when reached from there, knows that nobody closed
    // the file explicitly and warns.
    self->finalizing = 1;
    // A negative result ends deallocation here, with the object's fields and memory left intact.
    if (_KvIOBase_Finalize(op) < 0) return;
    KvTypeObject *tp = KV_TYPE(op);
    // The collector must stop tracking the object before its fields are torn down, or a collection
    // could visit it half destroyed.
    KvObject_GC_UnTrack(op);
    freeStat(self);
    if (self->weakreflist) KvObject_ClearWeakRefs(op);
    Kv_CLEAR(self->dict);
    tp->tp_free(op);
    // The type is released last, through the saved pointer, because op is already freed and
    // tp_free is reached through the type.
    Kv_DECREF(tp);
}

KvMethodEntry fileMethods[] = {
    {"read", KV_CFUNC(fileRead), METH_VECTOR, nullptr},
    {"readall", KV_CFUNC(fileReadallMethod), METH_VECTOR | METH_KWARGS, nullptr},
    {"readinto", KV_CFUNC(fileReadinto), METH_ONEARG, nullptr},
    {"write", KV_CFUNC(fileWrite), METH_ONEARG, nullptr},
    {"seek", KV_CFUNC(fileSeek), METH_VECTOR, nullptr},
    {"tell", KV_CFUNC(fileTell), METH_ZEROARGS, nullptr},
    {"truncate", KV_CFUNC(fileTruncate), METH_VECTOR, nullptr},
    {"close", KV_CFUNC(fileCloseMethod), METH_VECTOR | METH_KWARGS, nullptr},
    {"seekable", KV_CFUNC(fileSeekable), METH_ZEROARGS, nullptr},
    {"readable", KV_CFUNC(fileReadable), METH_ZEROARGS, nullptr},
    {"writable", KV_CFUNC(fileWritable), METH_ZEROARGS, nullptr},
    {"fileno", KV_CFUNC(fileFileno), METH_ZEROARGS, nullptr},
    {"isatty", KV_CFUNC(fileIsatty), METH_ZEROARGS, nullptr},
    {"_isatty_open_only", KV_CFUNC(fileIsattyOpenOnly), METH_ZEROARGS, nullptr},
    {"_dealloc_warn", KV_CFUNC(fileDeallocWarn), METH_ONEARG, nullptr},
    {"__getstate__", KV_CFUNC(_KvIOBase_GetStateRefusal), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry fileGetset[] = {
    {"closed", fileClosedGet, nullptr, nullptr, nullptr},
    {"closefd", fileClosefdGet, nullptr, nullptr, nullptr},
    {"mode", fileModeGet, nullptr, nullptr, nullptr},
    {"_blksize", fileBlksizeGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The two offset entries are read when the type is created and tell it where the weak reference
// list and the dictionary sit in the struct. _finalizing is writable, so code outside can mark the
// stream as being finalized.
KvMemberEntry fileMembers[] = {
    {"_finalizing", Kv_T_BOOLBYTE, offsetof(FileIOObject, finalizing), 0, nullptr},
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(FileIOObject, weakreflist), Kv_READONLY, nullptr},
    {"__dictoffset__", Kv_T_KVSSIZET, offsetof(FileIOObject, dict), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry fileSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(fileNew)},
    {Kv_tp_init, reinterpret_cast<void *>(fileInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(fileDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(fileTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(fileClear)},
    {Kv_tp_repr, reinterpret_cast<void *>(fileRepr)},
    {Kv_tp_methods, fileMethods},
    {Kv_tp_members, fileMembers},
    {Kv_tp_getset, fileGetset},
    {0, nullptr},
};

}  // namespace

bool isFileIO(KvObject *op) noexcept {
    // Subclasses carry their own tp_dealloc, so the base chain is walked until the one belonging
    // to FileIO turns up. Comparing function pointers needs no module state.
    for (KvTypeObject *t = KV_TYPE(op); t != nullptr; t = t->tp_base)
        if (t->tp_dealloc == fileDealloc) return true;
    return false;
}

bool rawGiveBack(KvObject *raw, const char *data, Kv_ssize_t n) noexcept {
    // Only a plain FileIO: a subclass's reads may not come from its descriptor.
    if (KV_TYPE(raw)->tp_dealloc != fileDealloc) return false;
    FileIOObject *self = asFile(raw);
    // False when the stream is closed or the bytes could not all be kept; no exception is set for
    // a closed stream.
    return self->fd >= 0 && giveBack(self->fd, data, n);
}

// Returns a wide string that the caller frees with KvMem_Free, as fileInit does on each of its
// exits, or null with an exception set.
Kv_wchar *widePath(KvObject *file) noexcept {
    // The file-system decoder: a bytes path names what the same bytes name to `nt`, and
    // bytes that the file-system encoding refuses raise instead of reaching the host.
    KvObject *decoded = nullptr;
    if (!KvUnicode_FSDecoder(file, &decoded)) return nullptr;
    Ref text{decoded};
    return KvUnicode_AsWideCharString(text.get(), nullptr);
}

// The GC flag goes together with the traverse and clear slots and the untracking in fileDealloc,
// so they have to change together.
KvType_Spec fileIOSpec = {"_io.FileIO", static_cast<int32_t>(sizeof(FileIOObject)), 0,
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                              Kv_TPFLAGS_HAVE_FINALIZE,
                          fileSlots};

}  // namespace kv::io
