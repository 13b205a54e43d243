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
#include "../windows/winapi_programs.h"
#include "internal/ref.h"

namespace kv::nt {
namespace {

const Kv_wchar kDot[] = {u'.', 0};

bool bytesPath(const KvPathArg &path) noexcept { return path.path_object && KvBytes_Check(path.path_object); }

// A str of the wide text, or bytes in the file-system encoding for a bytes path.
KvObject *pathResult(const Kv_wchar *text, Kv_ssize_t length, bool asBytes) noexcept {
    KvObject *str = KvUnicode_FromWideChar(text, length);
    if (!str || !asBytes) return str;
    KvObject *bytes = _KvUnicode_AsUTF8String(str, "surrogateescape");
    Kv_DECREF(str);
    return bytes;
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
// letter + ":", which a started program inherits; a folder on a network share has none.
int recordDriveFolder() noexcept {
    DWORD need = kv::win::GetCurrentDirectoryW(0, nullptr);
    if (need == 0) return raiseWinError(kv::win::GetLastError(), nullptr), -1;
    std::vector<Kv_wchar> wide(need);
    DWORD got = kv::win::GetCurrentDirectoryW(need, wide.data());
    if (got == 0 || got >= need) return raiseWinError(got ? 14u : kv::win::GetLastError(), nullptr), -1;
    kv::Ref text{KvUnicode_FromWideChar(wide.data(), got)};
    if (!text) return -1;
    const char *utf8 = KvUnicode_AsUTF8(text.get());
    if (!utf8) return -1;
    bool share = (utf8[0] == '\\' || utf8[0] == '/') && (utf8[1] == '\\' || utf8[1] == '/');
    if (share || !utf8[0]) return 0;
    std::string entry = std::string("=") + utf8[0] + ":=" + utf8;
    if (kv::win::crtPutenv(entry.c_str()) < 0) return raiseWinError(14u, nullptr), -1;
    return 0;
}

}  // namespace

KvObject *ntChdir(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    KvPathArg path;
    KvObject *result = nullptr;
    if (onePath(args, kwargs, "O:chdir", "chdir", false, &path) == 0 &&
        KvSys_Audit("os.chdir", "(O)", path.path_object) >= 0) {
        char *host = hostPathOf(path);
        int rc = host ? ::chdir(host) : -1;
        int err = errno;
        if (rc == 0) kv::win::PublishCurrentFolder();
        // A file is "the directory name is invalid", as for listing it; a path through a
        // file to something further is not found.
        struct stat hs;
        bool file = rc < 0 && err == ENOTDIR && host && stat(host, &hs) == 0 && !S_ISDIR(hs.st_mode);
        uint32_t code = file ? 267u : host ? winErrorOfHostPath(err, host) : winErrorOfHost(err);
        free(host);
        if (rc < 0)
            raiseWinError(code, path.path_object);
        else if (recordDriveFolder() == 0)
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
        if (_Kv_AbsolutePath(path.wide_path, &absolute) < 0) {
            raiseWinError(kv::win::GetLastError() ? kv::win::GetLastError() : 87u, path.path_object);
        } else if (!absolute) {
            KvErr_NoMemory();
        } else {
            Kv_ssize_t n = 0;
            while (absolute[n]) ++n;
            // Like GetFullPathNameW, the result is normalised: backslashes, no "." or "..".
            Kv_ssize_t normalized = n;
            Kv_wchar *text = _Kv_NormalizePathInPlace(absolute, n, &normalized);
            result = pathResult(text, normalized, bytesPath(path));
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
