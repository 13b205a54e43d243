// Modules/nt/nt_paths.cpp: the `nt` functions that work on path names rather than file
// contents and that the Windows path module builds on: chdir, _getfullpathname,
// _path_splitroot, _path_splitroot_ex and _path_normpath. Results are str, or bytes for a
// bytes path argument.

#include "nt_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../windows/winapi.h"
#include "internal/ref.h"

namespace kv::nt {
namespace {

const Kv_wchar kDot[] = {u'.', 0};

bool bytesPath(const KvPathArg &path) noexcept { return path.path_object && KvBytes_Check(path.path_object); }

// A str of the wide text, or bytes in the file-system encoding for a bytes path.
KvObject *pathResult(const Kv_wchar *text, Kv_ssize_t length, bool asBytes) noexcept {
    return pathInMode(KvUnicode_FromWideChar(text, length), asBytes);
}

// One path argument, positional or keyword as the format says; 0, or -1 with the error set.
int onePath(KvObject *args, KvObject *kwargs, const char *format, const char *func, bool lenient,
            KvPathArg *path) noexcept {
    static const char *const kwlist[] = {"path", nullptr};
    KvObject *obj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &obj)) return -1;
    path->func_name = func;
    path->lenient = lenient;
    return convertPathArg(obj, path) ? 0 : -1;
}

// The system remembers the current folder of each drive in a variable named "=" + the drive
// letter + ":", which a started program inherits; a folder on a network share has none. The
// new folder is read back as the system holds it. 0 or the Windows error; needs no
// interpreter lock.
DWORD recordDriveFolder() noexcept {
    Kv_wchar small[260];
    Kv_wchar *folder = small;
    DWORD n = kv::win::GetCurrentDirectoryW(260, small);
    if (n >= 260) {
        folder = static_cast<Kv_wchar *>(KvMem_RawMalloc(static_cast<size_t>(n) * sizeof(Kv_wchar)));
        if (!folder) return 14;   // ERROR_OUTOFMEMORY
        DWORD need = n;
        n = kv::win::GetCurrentDirectoryW(need, folder);
        if (n >= need) {   // it grew meanwhile
            KvMem_RawFree(folder);
            return 14;
        }
    }
    DWORD err = n == 0 ? kv::win::GetLastError() : 0;
    bool share = n >= 2 && (folder[0] == u'\\' || folder[0] == u'/') && (folder[1] == u'\\' || folder[1] == u'/');
    if (n > 0 && !share) {
        Kv_wchar name[] = {u'=', folder[0], u':', 0};
        if (!kv::win::SetEnvironmentVariableW(name, folder)) err = kv::win::GetLastError();
    }
    if (folder != small) KvMem_RawFree(folder);
    return err;
}

}  // namespace

KvObject *ntChdir(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    KvPathArg path;
    KvObject *result = nullptr;
    if (onePath(args, kwargs, "O:chdir", "chdir", false, &path) == 0 &&
        KvSys_Audit("os.chdir", "(O)", path.path_object) >= 0) {
        DWORD err, recorded = 0;
        if (!unlockedWinCall(&err, [&] {
                return kv::win::SetCurrentDirectoryW(path.wide_path) && (recorded = recordDriveFolder()) == 0;
            }))
            raiseWinError(recorded ? recorded : err, recorded ? nullptr : path.path_object);
        else
            result = Kv_NewRef(Kv_None);
    }
    releasePathArg(&path);
    return result;
}

KvObject *ntGetfullpathname(KvObject *, KvObject *arg) noexcept {
    KvObject *args = KvTuple_Pack(1, arg);
    if (!args) return nullptr;
    KvPathArg path;
    KvObject *result = nullptr;
    if (onePath(args, nullptr, "O:_getfullpathname", "_getfullpathname", false, &path) == 0) {
        Kv_wchar *absolute = nullptr;
        DWORD err = 0;
        if (!unlockedWinCall(&err, [&] { return absolutePathWide(path.wide_path, &absolute) == 0; })) {
            raiseWinError(err, path.path_object);
        } else if (!absolute) {
            KvErr_NoMemory();
        } else {
            Kv_ssize_t n = 0;
            while (absolute[n]) ++n;
            result = pathResult(absolute, n, bytesPath(path));
            KvMem_RawFree(absolute);
        }
    }
    Kv_DECREF(args);
    releasePathArg(&path);
    return result;
}

KvObject *ntPathSplitroot(KvObject *, KvObject *arg) noexcept {
    KvObject *args = KvTuple_Pack(1, arg);
    if (!args) return nullptr;
    KvPathArg path;
    KvObject *result = nullptr;
    if (onePath(args, nullptr, "O:_path_splitroot", "_path_splitroot", false, &path) == 0) {
        Kv_ssize_t drive = 0, root = 0;
        _Kv_MeasurePathRoot(path.wide_path, path.path_length, &drive, &root);
        Kv_ssize_t end = drive + root;
        KvObject *empty = KvUnicode_FromString("");
        if (!empty) {
            // the error is set
        } else if (end == 0) {
            result = KvTuple_Pack(2, empty, path.path_object);   // no root at all
        } else {
            // The caller's own characters, slashes included, on both sides of the root.
            KvObject *text = KvUnicode_FromWideChar(path.wide_path, path.path_length);
            KvObject *head = text ? KvUnicode_Substring(text, 0, end) : nullptr;
            KvObject *tail = head ? KvUnicode_Substring(text, end, path.path_length) : nullptr;
            if (tail) result = KvTuple_Pack(2, head, tail);
            Kv_XDECREF(text);
            Kv_XDECREF(head);
            Kv_XDECREF(tail);
        }
        Kv_XDECREF(empty);
    }
    Kv_DECREF(args);
    releasePathArg(&path);
    return result;
}

KvObject *ntPathSplitrootEx(KvObject *, KvObject *arg) noexcept {
    KvPathArg path;
    path.func_name = "_path_splitroot_ex";
    path.lenient = true;
    KvObject *result = nullptr;
    if (convertPathArg(arg, &path)) {
        Kv_ssize_t drive = 0, root = 0, n = path.path_length;
        _Kv_MeasurePathRoot(path.wide_path, n, &drive, &root);
        bool asBytes = bytesPath(path);
        KvObject *d = pathResult(path.wide_path, drive, asBytes);
        KvObject *r = d ? pathResult(path.wide_path + drive, root, asBytes) : nullptr;
        KvObject *t = r ? pathResult(path.wide_path + drive + root, n - drive - root, asBytes) : nullptr;
        if (t) result = KvTuple_Pack(3, d, r, t);
        Kv_XDECREF(d);
        Kv_XDECREF(r);
        Kv_XDECREF(t);
    }
    releasePathArg(&path);
    return result;
}

KvObject *ntPathNormpath(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    KvPathArg path;
    KvObject *result = nullptr;
    if (onePath(args, kwargs, "O:_path_normpath", "_path_normpath", true, &path) == 0) {
        bool asBytes = bytesPath(path);
        if (path.path_length == 0) {
            result = pathResult(kDot, 1, asBytes);
        } else {
            Kv_ssize_t normalized = 0;
            Kv_wchar *text = _Kv_NormalizePathInPlace(path.wide_path, path.path_length, &normalized);
            // Everything cancelled out ("a/..") leaves the current directory.
            result = normalized == 0 ? pathResult(kDot, 1, asBytes) : pathResult(text, normalized, asBytes);
        }
    }
    releasePathArg(&path);
    return result;
}

}  // namespace kv::nt
