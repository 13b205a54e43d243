// Modules/nt/nt_fdops.cpp: the `nt` module's descriptor operations (lseek, dup, dup2,
// isatty, ftruncate, closerange, inheritable flags), the read-only attribute (access,
// chmod), umask and the small system-information functions (urandom, cpu_count,
// strerror). Descriptors are the C runtime's; failures report its errno values.

#include "nt_internal.h"
#include "winapi_mapping.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "internal/state.h"
#include "kvhash.h"
#include "../windows/winapi.h"

namespace kv::nt {
namespace {

// Raises from the current errno, so call it straight after the failing operation. The file name is
// optional and may be null.
KvObject *errnoError(KvObject *filename = nullptr) noexcept {
    return KvErr_SetFromErrnoWithFilenameObjects(KvExc_OSError, filename, nullptr);
}

// Positional-only arguments converted to C ints; 0, or -1 with the error set.
int intArgs(KvObject *args, const char *func, Kv_ssize_t count, int *out) noexcept {
    // out must have room for count values. The count is checked before any conversion, but a
    // failure at a later argument leaves the earlier ones already written.
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    if (n != count) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", func, "", count,
                     count == 1 ? "" : "s", n);
        return -1;
    }
    for (Kv_ssize_t i = 0; i < count; ++i)
        if (toCInt(KvTuple_GET_ITEM(args, i), &out[i]) < 0) return -1;
    return 0;
}

// By name, the name's own attributes: read, the read-only one changed, written back. 0 or the
// Windows error.
DWORD setAttributeByName(const Kv_wchar *name, bool readOnly) noexcept {
    DWORD attrs;
    // Starts at 0 so that a failed read, which skips the write, is reported just like a failed
    // write.
    BOOL ok = 0;
    Kv_BEGIN_ALLOW_THREADS
    attrs = kv::win::GetFileAttributesW(name);
    // Only the one bit changes: attributes 0x20 become 0x21 when read-only is set and go back to
    // 0x20 when it is cleared.
    if (attrs != INVALID_FILE_ATTRIBUTES)
        ok = kv::win::SetFileAttributesW(name, readOnly ? attrs | FILE_ATTRIBUTE_READONLY : attrs & ~FILE_ATTRIBUTE_READONLY);
    Kv_END_ALLOW_THREADS
    return ok ? 0 : kv::win::GetLastError();
}

// Through a handle: the basic information read, the read-only attribute changed, written
// back. An attribute field left empty would mean "unchanged" to the write, so a file left with
// no attribute gets the one that stands for none. 0 or the Windows error.
DWORD setAttributeByHandle(HANDLE h, bool readOnly) noexcept {
    // The structure also carries the file times. It is read first and written back whole, so the
    // write does not send uninitialised times.
    kv::win::FILE_BASIC_INFO basic;
    if (!kv::win::GetFileInformationByHandleEx(h, kv::win::FileBasicInfo, &basic, sizeof basic))
        return kv::win::GetLastError();
    DWORD attrs = readOnly ? basic.FileAttributes | FILE_ATTRIBUTE_READONLY : basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    // A file whose only attribute was read-only (0x01) would end at 0 here, so 0x80 is written in
    // its place.
    basic.FileAttributes = attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
    return kv::win::SetFileInformationByHandle(h, kv::win::FileBasicInfo, &basic, sizeof basic) ? 0
                                                                                                 : kv::win::GetLastError();
}

// Through a descriptor's handle; ERROR_INVALID_HANDLE for a descriptor that has none.
DWORD setAttributeByFd(int fd, bool readOnly) noexcept {
    // The quiet lookup gives -1 and raises nothing, since this function reports by error code and
    // leaves the exception to its callers. The handle still belongs to the descriptor, so it is
    // not closed here.
    intptr_t h = _Kv_OsHandleOfFdQuiet(fd);
    if (h == -1) return ERROR_INVALID_HANDLE;
    DWORD err;
    // setAttributeByHandle works on plain Windows data and touches no objects, so it may run with
    // the thread state released.
    Kv_BEGIN_ALLOW_THREADS
    err = setAttributeByHandle(reinterpret_cast<HANDLE>(h), readOnly);
    Kv_END_ALLOW_THREADS
    return err;
}

// What the name leads to, opened to change its attributes with backup semantics (a folder
// too); 0 or the Windows error.
DWORD setAttributeFollowing(const Kv_wchar *name, bool readOnly) noexcept {
    // Read access is needed as well as write, because setAttributeByHandle fetches the current
    // attributes before it changes them.
    constexpr DWORD kReadWriteAttributes = 0x180u;   // FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES
    DWORD err;
    // The open does not ask for the reparse point itself, so a symbolic link leads to its target.
    // That is the difference from setAttributeByName.
    Kv_BEGIN_ALLOW_THREADS
    HANDLE h = kv::win::CreateFileW(name, kReadWriteAttributes, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr);
    // The error code is captured before the handle is closed, because closing may replace the
    // thread's last error.
    err = h == INVALID_HANDLE_VALUE ? kv::win::GetLastError() : setAttributeByHandle(h, readOnly);
    // This function opened the handle, so it closes it whether the attribute change worked or not;
    // a failed open leaves nothing to close.
    if (h != INVALID_HANDLE_VALUE) kv::win::CloseFileHandle(h);
    Kv_END_ALLOW_THREADS
    return err;
}

}  // namespace

KvObject *ntLseek(KvObject *, KvObject *args) noexcept {
    KvObject *fdObj = nullptr, *posObj = nullptr, *whenceObj = nullptr;
    if (!KvArg_UnpackTuple(args, "lseek", 3, 3, &fdObj, &posObj, &whenceObj)) return nullptr;
    int fd = -1, whence = 0;
    if (toCInt(fdObj, &fd) < 0) return nullptr;
    // The position is a full 64-bit value, unlike fd and whence, so offsets beyond 2 GiB work. -1
    // is a legal number here and an error only with an exception pending.
    long long position = KvLong_AsLongLong(posObj);
    if (position == -1 && KvErr_Occurred()) return nullptr;
    if (toCInt(whenceObj, &whence) < 0) return nullptr;
    // A descriptor without a handle is left to crtLseeki64, which refuses it.
    intptr_t h = _Kv_OsHandleOfFdQuiet(fd);
    if (h != -1 && kv::win::GetFileType(reinterpret_cast<HANDLE>(h)) == FILE_TYPE_PIPE) {
        // No runtime call has failed at this point, so errno is set by hand for errnoError to pick
        // up.
        errno = KV_ESPIPE;   // a pipe has no position
        return errnoError();
    }
    // The result is the new position from the start of the file, so any negative value means
    // failure.
    int64_t result = kv::win::crtLseeki64(fd, position, whence);
    if (result < 0) return errnoError();
    return KvLong_FromLongLong(result);
}

KvObject *ntDup(KvObject *, KvObject *fdObj) noexcept {
    int fd = -1;
    if (toCInt(fdObj, &fd) < 0) return nullptr;
    // A negative result goes straight back as nullptr, without errnoError: the helper is relied on
    // to have set the exception.
    int copy = _Kv_dup(fd);
    return copy < 0 ? nullptr : KvLong_FromLong(copy);
}

KvObject *ntDup2(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"fd", "fd2", "inheritable", nullptr};
    KvObject *fdObj = nullptr, *fd2Obj = nullptr, *inhObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|O:dup2", kwlist, &fdObj, &fd2Obj, &inhObj)) return nullptr;
    int fd = -1, fd2 = -1;
    if (toCInt(fdObj, &fd) < 0 || toCInt(fd2Obj, &fd2) < 0) return nullptr;
    // Leaving the argument out means inheritable, and any object is judged by its truth value,
    // which can itself raise.
    int inheritable = inhObj ? KvObject_IsTrue(inhObj) : 1;
    if (inheritable < 0) return nullptr;
    // The copy is made first and its inheritance is removed afterwards. Whatever fd2 referred to
    // before is closed by this step and does not come back if a later one fails.
    if (kv::win::crtDup2(fd, fd2) < 0) return errnoError();
    if (!inheritable && _Kv_set_inheritable(fd2, 0, nullptr) < 0) {
        // The caller asked for a descriptor that children do not get. If that cannot be arranged
        // the copy is closed, so none is left open with the wrong setting.
        kv::win::crtClose(fd2);
        return nullptr;
    }
    return KvLong_FromLong(fd2);
}

KvObject *ntIsatty(KvObject *, KvObject *fdObj) noexcept {
    int fd = -1;
    if (toCInt(fdObj, &fd) < 0) return nullptr;
    // Only a failed int conversion raises here; a zero answer from the runtime simply becomes
    // False, and any nonzero one True.
    return KvBool_FromLong(kv::win::crtIsatty(fd) != 0);
}

KvObject *ntFtruncate(KvObject *, KvObject *args) noexcept {
    KvObject *fdObj = nullptr, *lengthObj = nullptr;
    if (!KvArg_UnpackTuple(args, "ftruncate", 2, 2, &fdObj, &lengthObj)) return nullptr;
    int fd = -1;
    if (toCInt(fdObj, &fd) < 0) return nullptr;
    long long length = KvLong_AsLongLong(lengthObj);
    if (length == -1 && KvErr_Occurred()) return nullptr;
    // The audit hook runs after both conversions and before the file is touched, so a hook that
    // raises leaves the length unchanged.
    if (KvSys_Audit("os.truncate", "iL", fd, length) < 0) return nullptr;
    int rc;
    // An interrupted call is repeated as long as the signal handlers raise nothing. If one does,
    // the loop ends with rc still nonzero and its exception pending.
    do {
        rc = kv::win::crtChsize(fd, length);
    } while (rc == KV_EINTR && KvErr_CheckSignals() == 0);
    if (rc != 0) {
        // The exception from a signal handler is passed on as it is, not replaced by an OSError
        // for the interruption.
        if (KvErr_Occurred()) return nullptr;
        // EACCES alone would hide the cause when the file is mapped into memory, so in that case
        // the more exact Windows error is raised.
        if (rc == EACCES && kv::win::GetLastError() == ERROR_USER_MAPPED_FILE)
            return raiseWinError(ERROR_USER_MAPPED_FILE, nullptr);
        // crtChsize returns its error code directly, so the code is stored in errno for errnoError
        // to read.
        errno = rc;
        return errnoError();
    }
    Kv_RETURN_NONE;
}

KvObject *ntCloserange(KvObject *, KvObject *args) noexcept {
    // The range excludes its upper end: closerange(3, 6) closes 3, 4 and 5, while the runtime call
    // takes an inclusive last descriptor, hence the minus one. An empty or reversed range does
    // nothing, and that test also keeps the subtraction from overflowing.
    int bounds[2];
    if (intArgs(args, "closerange", 2, bounds) < 0) return nullptr;
    // The C runtime's descriptors only: a socket's or a library's host descriptor in the
    // range is not one, and stays open.
    if (bounds[1] > bounds[0]) kv::win::crtCloseRange(bounds[0], bounds[1] - 1);
    Kv_RETURN_NONE;
}

KvObject *ntGetInheritable(KvObject *, KvObject *fdObj) noexcept {
    int fd = -1;
    if (toCInt(fdObj, &fd) < 0) return nullptr;
    // A negative result means failure, with the exception left to the helper; otherwise the number
    // becomes a bool.
    int r = _Kv_GetHandleInheritable(fd, 1);
    return r < 0 ? nullptr : KvBool_FromLong(r);
}

KvObject *ntSetInheritable(KvObject *, KvObject *args) noexcept {
    int values[2];
    if (intArgs(args, "set_inheritable", 2, values) < 0) return nullptr;
    // The flag was converted as a C int by intArgs, so here any nonzero number means inheritable,
    // while dup2 takes the truth value of any object.
    if (_Kv_set_inheritable(values[0], values[1] != 0, nullptr) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *ntAccess(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", "mode", "dir_fd", "effective_ids", "follow_symlinks", nullptr};
    KvObject *pathObj = nullptr, *modeObj = nullptr, *dirFdObj = nullptr, *effObj = nullptr, *followObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOO:access", kwlist, &pathObj, &modeObj, &dirFdObj, &effObj,
                                     &followObj))
        return nullptr;
    KvPathArg path;
    path.func_name = "access";
    if (!convertPathArg(pathObj, &path)) {
        // The path argument is released on this failing path too; from here on, every way out must
        // do the same.
        releasePathArg(&path);
        return nullptr;
    }
    int mode = 0, dirFd = kNoDirFd, effective = 0, follow = 1;
    KvObject *result = nullptr;
    // The conversions run in order and stop at the first failure. Result then stays nullptr, and
    // control still passes through the shared release at the end.
    if (toCInt(modeObj, &mode) < 0 || (dirFdObj && !convertDirFd(dirFdObj, &dirFd)) ||
        (effObj && (effective = KvObject_IsTrue(effObj)) < 0) ||
        (followObj && (follow = KvObject_IsTrue(followObj)) < 0)) {
        // the error is set
    } else if (!follow) {
        // A request the platform cannot honour is refused with an exception, so the caller does
        // not get an answer to a different question.
        KvErr_Format(KvExc_NotImplementedError, "%s%s%s unavailable on this platform", "access", ": ",
                     "follow_symlinks");
    } else if (effective) {
        KvErr_Format(KvExc_NotImplementedError, "%s%s%s unavailable on this platform", "access", ": ",
                     "effective_ids");
    } else {
        // Windows answers from the name's own attributes: anything there is readable and
        // executable; only a read-only file refuses writing.
        DWORD attrs;
        // The wide path belongs to the path argument, which is released only at the end, so it
        // stays valid while other threads run.
        Kv_BEGIN_ALLOW_THREADS
        attrs = kv::win::GetFileAttributesW(path.wide_path);
        Kv_END_ALLOW_THREADS
        bool ok = attrs != INVALID_FILE_ATTRIBUTES;
        // Bit 2 of the mode asks for write access. A read-only file (attributes 0x21) gives False,
        // but a read-only folder (0x11) still gives True. A name that cannot be looked up gives
        // False and no exception.
        if (ok && (mode & 2) && (attrs & FILE_ATTRIBUTE_READONLY) && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) ok = false;
        result = KvBool_FromLong(ok);
    }
    releasePathArg(&path);
    return result;
}

KvObject *ntChmod(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", "mode", "dir_fd", "follow_symlinks", nullptr};
    KvObject *pathObj = nullptr, *modeObj = nullptr, *dirFdObj = nullptr, *followObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|$OO:chmod", kwlist, &pathObj, &modeObj, &dirFdObj, &followObj))
        return nullptr;
    KvPathArg path;
    path.func_name = "chmod";
    // chmod also takes an open descriptor in place of a path; given_as_fd below tells which of the
    // two arrived.
    path.accept_fd = 1;
    if (!convertPathArg(pathObj, &path)) {
        releasePathArg(&path);
        return nullptr;
    }
    int mode = 0, dirFd = kNoDirFd;
    KvObject *result = nullptr;
    // The default is not to follow: without follow_symlinks, a symbolic link's own attributes are
    // changed.
    int follow = 0;
    if (toCInt(modeObj, &mode) < 0 || (dirFdObj && !convertDirFd(dirFdObj, &dirFd)) ||
        (followObj && (follow = KvObject_IsTrue(followObj)) < 0)) {
        // the error is set
    } else if (KvSys_Audit("os.chmod", "Oii", path.path_object, mode, -1) >= 0) {
        // Only the read-only attribute changes: S_IWRITE (0x80) clears it, its absence sets it.
        bool readOnly = !(mode & 0x80);
        // A descriptor wins over the follow flag, which has no meaning for an open file. As for
        // the mode, 0o644 (0x1A4) contains 0x80 and makes the file writable, while 0o444 (0x124)
        // does not and makes it read-only.
        uint32_t code = path.given_as_fd ? setAttributeByFd(path.fd_value, readOnly)
                        : follow         ? setAttributeFollowing(path.wide_path, readOnly)
                                         : setAttributeByName(path.wide_path, readOnly);
        // The three helpers return a Windows error code and raise nothing themselves, so the
        // exception is made here, where the path object is at hand.
        if (code) {
            raiseWinError(code, path.path_object);
        } else {
            result = Kv_NewRef(Kv_None);
        }
    }
    releasePathArg(&path);
    return result;
}

KvObject *ntUmask(KvObject *, KvObject *maskObj) noexcept {
    int mask = 0;
    if (toCInt(maskObj, &mask) < 0) return nullptr;
    // Only the nine permission bits reach the host call, so 0o1022 is applied as 0o022. The mask
    // belongs to the whole process, and the previous one is returned.
    return KvLong_FromLong(static_cast<Kv_long>(::umask(static_cast<mode_t>(mask) & 0777)));
}

KvObject *ntUrandom(KvObject *, KvObject *sizeObj) noexcept {
    // Any object that offers an integer index is accepted, not only an int. The temporary is
    // released as soon as its value is read.
    KvObject *index = KvNumber_Index(sizeObj);
    if (!index) return nullptr;
    Kv_ssize_t size = KvLong_AsSsize_t(index);
    Kv_DECREF(index);
    if (size == -1 && KvErr_Occurred()) return nullptr;
    // A genuine -1 passes the test above because no exception is pending, and is refused here with
    // the other negative sizes.
    if (size < 0) {
        KvErr_SetString(KvExc_ValueError, "size cannot be negative");
        return nullptr;
    }
    // The object starts with undefined content and is filled in place, which is allowed only
    // because no other code has seen it yet.
    KvObject *bytes = KvBytes_FromStringAndSize(nullptr, size);
    if (!bytes) return nullptr;
    if (_KvOS_URandom(KvBytes_AS_STRING(bytes), size) < 0) {
        // A partly filled result must not get out, so it is dropped when the random source fails.
        Kv_DECREF(bytes);
        return nullptr;
    }
    return bytes;
}

KvObject *ntCpuCount(KvObject *, KvObject *) noexcept {
    // A count fixed by the configuration wins over the machine's.
    int32_t configured = _KvInterpreterState_GET()->config.cpu_count;
    // Zero or a negative number in the configuration means that no count was fixed, and the host
    // is asked.
    if (configured >= 1) return KvLong_FromLong(configured);
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    // An unknown count is reported as None, so callers must be ready for a result that is not a
    // number.
    if (count < 1) Kv_RETURN_NONE;
    return KvLong_FromLong(static_cast<Kv_long>(count));
}

KvObject *ntStrerror(KvObject *, KvObject *codeObj) noexcept {
    int code = 0;
    if (toCInt(codeObj, &code) < 0) return nullptr;
    return _Kv_strerror(code);
}

}  // namespace kv::nt

namespace kv::nt {

KvObject *ntTimes(KvObject *module, KvObject *) noexcept {
    struct rusage usage;
    // getrusage is a host call with a host errno, so the code is translated before a Windows-style
    // error is raised.
    if (getrusage(RUSAGE_SELF, &usage) < 0) return raiseWinError(winErrorOfHost(errno), nullptr);
    KvObject *result = KvStructSequence_New(reinterpret_cast<KvTypeObject *>(stateOf(module)->times_result_type));
    if (!result) return nullptr;
    // The process's own user and kernel times; children and elapsed time are not reported.
    double values[5] = {usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6,
                        usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6, 0.0, 0.0, 0.0};
    bool ok = true;
    // Seconds and microseconds were joined above as floating-point seconds: 2 s and 500000 µs give
    // 2.5.
    for (int i = 0; i < 5; ++i) {
        KvObject *v = KvFloat_FromDouble(values[i]);
        if (!v) {
            ok = false;
            // None stands in for a value that could not be created, so each slot holds a valid
            // reference. The whole result is then dropped after the loop.
            v = Kv_NewRef(Kv_None);
        }
        // The slot takes over the reference to v, so there is no release here.
        KvStructSequence_SetItem(result, i, v);
    }
    if (!ok) {
        Kv_DECREF(result);
        return nullptr;
    }
    return result;
}

}  // namespace kv::nt

namespace kv::nt {

KvObject *ntFchmod(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"fd", "mode", nullptr};
    KvObject *fdObj = nullptr, *modeObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO:fchmod", kwlist, &fdObj, &modeObj)) return nullptr;
    int fd = -1, mode = 0;
    if (toCInt(fdObj, &fd) < 0 || toCInt(modeObj, &mode) < 0) return nullptr;
    // Raises the same audit event as chmod, with the descriptor in the place of the path, so one
    // hook sees both.
    if (KvSys_Audit("os.chmod", "iii", fd, mode, -1) < 0) return nullptr;
    // Only the read-only attribute changes: S_IWRITE (0x80) clears it, its absence sets it.
    if (DWORD code = setAttributeByFd(fd, !(mode & 0x80))) return raiseWinError(code, nullptr);
    Kv_RETURN_NONE;
}

KvObject *ntLchmod(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", "mode", nullptr};
    KvObject *pathObj = nullptr, *modeObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO:lchmod", kwlist, &pathObj, &modeObj)) return nullptr;
    KvPathArg path;
    path.func_name = "lchmod";
    if (!convertPathArg(pathObj, &path)) {
        releasePathArg(&path);
        return nullptr;
    }
    int mode = 0;
    KvObject *result = nullptr;
    // Either test failing leaves its exception set and result at nullptr, and the path is still
    // released below.
    if (toCInt(modeObj, &mode) == 0 && KvSys_Audit("os.chmod", "Oii", path.path_object, mode, -1) >= 0) {
        // By name: a symbolic link's own attributes, never its target's.
        if (uint32_t code = setAttributeByName(path.wide_path, !(mode & 0x80)))
            raiseWinError(code, path.path_object);
        else
            result = Kv_NewRef(Kv_None);
    }
    releasePathArg(&path);
    return result;
}

KvObject *ntReadinto(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t given = KvTuple_GET_SIZE(args);
    if (given != 2) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "readinto", "", Kv_ssize_t{2}, "s",
                     given);
        return nullptr;
    }
    int fd = -1;
    if (toCInt(KvTuple_GET_ITEM(args, 0), &fd) < 0) return nullptr;
    KvObject *target = KvTuple_GET_ITEM(args, 1);
    KvBufferView view;
    // The writable view pins the target's memory for the read, and an object that cannot provide
    // one, such as bytes, is refused.
    if (KvObject_GetBuffer(target, &view, KvBUF_WRITABLE) < 0) {
        // The first error is replaced, so every unsuitable object gets the same TypeError naming
        // its type.
        KvErr_Clear();
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "readinto", "argument 2",
                     "read-write bytes-like object", Kv_TYPE(target)->tp_name);
        return nullptr;
    }
    Kv_ssize_t n = _Kv_ReadFd(fd, view.data, static_cast<size_t>(view.byte_len));
    // Released before the result is examined, so a failed read does not leave the target locked.
    KvBuffer_Release(&view);
    if (n < 0) return nullptr;
    // The count may be smaller than the buffer, and 0 means end of file or an empty buffer. Bytes
    // past the count are not part of the data read.
    return KvLong_FromSsize_t(n);
}

namespace {

// Reads an integer as a handle, returning 0, or -1 with the exception set. Zero converts to a null
// handle without error, and it is left to the Windows call to judge it.
int handleArg(KvObject *obj, HANDLE *out) noexcept {
    void *value = KvLong_AsVoidPtr(obj);
    if (!value && KvErr_Occurred()) return -1;
    *out = value;
    return 0;
}

}  // namespace

KvObject *ntGetHandleInheritable(KvObject *, KvObject *handleObj) noexcept {
    HANDLE h;
    if (handleArg(handleObj, &h) < 0) return nullptr;
    DWORD flags = 0;
    // Handle functions report through the Windows last error and not errno, so raiseWinError is
    // used here.
    if (!kv::win::GetHandleInformation(h, &flags)) return raiseWinError(kv::win::GetLastError(), nullptr);
    return KvBool_FromLong(flags & HANDLE_FLAG_INHERIT);
}

KvObject *ntSetHandleInheritable(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t given = KvTuple_GET_SIZE(args);
    if (given != 2) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "set_handle_inheritable", "",
                     Kv_ssize_t{2}, "s", given);
        return nullptr;
    }
    HANDLE h;
    if (handleArg(KvTuple_GET_ITEM(args, 0), &h) < 0) return nullptr;
    // The truth test can run the object's own code and raise, so it is finished before the handle
    // is changed.
    int inheritable = KvObject_IsTrue(KvTuple_GET_ITEM(args, 1));
    if (inheritable < 0) return nullptr;
    // The second argument is the mask of bits to change and the third their new value, so the
    // handle's other flags are left as they were.
    if (!kv::win::SetHandleInformation(h, HANDLE_FLAG_INHERIT, inheritable ? HANDLE_FLAG_INHERIT : 0))
        return raiseWinError(kv::win::GetLastError(), nullptr);
    Kv_RETURN_NONE;
}

}  // namespace kv::nt
