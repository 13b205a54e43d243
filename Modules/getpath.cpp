// Modules/getpath.cpp: runs the path calculation. The calculation itself is a Kavrel
// program, Modules/getpath.kv, frozen into the data library beside this one; this file
// unmarshals it, builds its globals (the configuration as a dict, the build's constants, a
// few environment values, the files of the executable and of this library, and the native
// path helpers the program calls), runs it and reads the configuration back.
//
// The helpers speak Windows paths ("C:\dir\file", a backslash between components); the
// windows/ layer maps such a name to the host file system, drive C: being its root.

#include "internal/loaded_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Kavrel.h"
#include "internal/eval_entry.h"
#include "internal/fileutils.h"
#include "internal/import.h"
#include "internal/initconfig.h"
#include "internal/pathconfig.h"
#include "internal/state.h"
#include "winapi.h"

namespace kv {
namespace getpath {
namespace {

using Wide = std::u16string;

constexpr KvStatus ok() noexcept { return KvStatus{0, nullptr, nullptr, 0}; }
constexpr KvStatus fail(const char *message) noexcept { return KvStatus{1, nullptr, message, 0}; }

// Start-up reads only tiny files; anything this big is not what the program looks for.
constexpr size_t kMaxReadBytes = 32768;
// The longest path the system's path combining produces.
constexpr size_t kMaxJoinedPath = 32768;
// The final-path buffer: a longer answer leaves the name as it was given.
constexpr size_t kFinalPathBuffer = 256;

// ---- wide texts ----

bool isSep(Kv_wchar c) { return c == u'\\' || c == u'/'; }

KvObject *strOf(const Wide &w) { return KvUnicode_FromWideChar(w.data(), static_cast<Kv_ssize_t>(w.size())); }

/// The text of a str; false with the error set.
bool wideOf(KvObject *s, Wide *out) {
    Kv_ssize_t n = 0;
    Kv_wchar *w = KvUnicode_AsWideCharString(s, &n);
    if (!w) return false;
    out->assign(w, static_cast<size_t>(n));
    KvMem_Free(w);
    return true;
}

// The system compares names ignoring case unit by unit, through the upper-case mapping.
Kv_wchar foldCase(Kv_wchar c) {
    if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<Kv_wchar>(c - 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    Kv_UCS4 upper = _KvUnicode_ToUppercase(c);
    return upper <= 0xFFFF ? static_cast<Kv_wchar>(upper) : c;
}

bool endsWithNoCase(const Wide &text, const Wide &suffix) {
    if (suffix.size() > text.size()) return false;
    size_t off = text.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); i++)
        if (foldCase(text[off + i]) != foldCase(suffix[i])) return false;
    return true;
}

Wide normalised(Wide p) {
    if (p.empty()) return p;
    Kv_ssize_t n = 0;
    _Kv_NormalizePathInPlace(p.data(), static_cast<Kv_ssize_t>(p.size()), &n);
    p.resize(static_cast<size_t>(n));
    return p;
}

bool isAbsolute(const Wide &p) { return _Kv_IsAbsolutePath(p.c_str()) != 0; }

/// Adds `more` after `path` as the system's path combining does: a name with a drive or
/// share of its own replaces the path, a name rooted without a drive keeps only the drive
/// of the path, anything else follows one backslash.
Wide combine(const Wide &path, const Wide &more) {
    if (more.empty()) return path;
    if (path.empty()) return more;
    Kv_ssize_t drive = 0, root = 0;
    _Kv_MeasurePathRoot(more.c_str(), static_cast<Kv_ssize_t>(more.size()), &drive, &root);
    if (drive > 0) return more;
    if (root > 0) {
        Kv_ssize_t pathDrive = 0, pathRoot = 0;
        _Kv_MeasurePathRoot(path.c_str(), static_cast<Kv_ssize_t>(path.size()), &pathDrive, &pathRoot);
        return path.substr(0, static_cast<size_t>(pathDrive)) + more;
    }
    Wide out = path;
    if (!isSep(out.back())) out += u'\\';
    return out + more;
}

/// The host name of a Windows path; empty when it names nothing on drive C:.
std::string hostOf(const Wide &p) {
    if (p.empty()) return {};
    char *host = kv::win::HostPathFromWide(p.c_str());
    if (!host) return {};
    std::string out = host;
    std::free(host);
    return out;
}

bool statOf(const Wide &p, struct stat *st) {
    std::string host = hostOf(p);
    return !host.empty() && ::stat(host.c_str(), st) == 0;
}

// ---- the native helpers ----

/// Argument i as a wide text, or false with TypeError for anything but a str.
bool textArg(const char *fname, KvObject *const *args, Kv_ssize_t i, Kv_ssize_t nargs, Wide *out) {
    KvObject *a = args[i];
    if (!KvUnicode_Check(a)) {
        char which[32];
        if (nargs > 1)
            std::snprintf(which, sizeof which, "argument %zd", static_cast<size_t>(i + 1));
        else
            std::snprintf(which, sizeof which, "argument");
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", fname, which, "str",
                     a == Kv_None ? "None" : KV_TYPE(a)->tp_name);
        return false;
    }
    return wideOf(a, out);
}

bool checkCount(const char *fname, Kv_ssize_t nargs, Kv_ssize_t want) {
    if (nargs == want) return true;
    KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", fname, "", want,
                 want == 1 ? "" : "s", nargs);
    return false;
}

KvObject *boolResult(bool b) { return Kv_NewRef(b ? Kv_True : Kv_False); }

/// The one path argument of a helper; false with TypeError for a wrong count or type.
bool onePath(const char *fname, KvObject *const *args, Kv_ssize_t nargs, Wide *path) {
    return checkCount(fname, nargs, 1) && textArg(fname, args, 0, nargs, path);
}

KvObject *gpAbspath(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    Wide path;
    if (!onePath("abspath", args, nargs, &path)) return nullptr;
    Wide norm = normalised(path);
    Kv_wchar *abs = nullptr;
    if (_Kv_AbsolutePath(norm.c_str(), &abs) < 0 || !abs) {
        KvErr_SetString(KvExc_OSError, "failed to make path absolute");
        return nullptr;
    }
    Wide result = normalised(Wide(abs));
    KvMem_RawFree(abs);
    return strOf(result);
}

KvObject *gpBasename(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    Wide path;
    if (!onePath("basename", args, nargs, &path)) return nullptr;
    size_t sep = path.rfind(u'\\');
    return strOf(sep == Wide::npos ? path : path.substr(sep + 1));
}

KvObject *gpDirname(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    Wide path;
    if (!onePath("dirname", args, nargs, &path)) return nullptr;
    size_t sep = path.rfind(u'\\');
    return strOf(sep == Wide::npos ? Wide() : path.substr(0, sep));
}

KvObject *gpHassuffix(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    if (!checkCount("hassuffix", nargs, 2)) return nullptr;
    Wide path, suffix;
    if (!textArg("hassuffix", args, 0, nargs, &path) || !textArg("hassuffix", args, 1, nargs, &suffix))
        return nullptr;
    return boolResult(endsWithNoCase(path, suffix));
}

KvObject *gpIsabs(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    Wide path;
    if (!onePath("isabs", args, nargs, &path)) return nullptr;
    return boolResult(isAbsolute(path));
}

KvObject *gpIsdir(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    Wide path;
    if (!onePath("isdir", args, nargs, &path)) return nullptr;
    struct stat st;
    return boolResult(statOf(path, &st) && S_ISDIR(st.st_mode));
}

KvObject *gpIsfile(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    Wide path;
    if (!onePath("isfile", args, nargs, &path)) return nullptr;
    struct stat st;
    return boolResult(statOf(path, &st) && !S_ISDIR(st.st_mode));
}

KvObject *gpIsxfile(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    Wide path;
    if (!onePath("isxfile", args, nargs, &path)) return nullptr;
    // The platform marks a program by its suffix, not by a permission bit.
    struct stat st;
    bool file = statOf(path, &st) && !S_ISDIR(st.st_mode);
    return boolResult(file && path.size() >= 4 && endsWithNoCase(path, u".exe"));
}

KvObject *gpJoinpath(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    if (nargs == 0) return KvUnicode_FromString("");
    Kv_ssize_t start = 0;
    for (Kv_ssize_t i = 0; i < nargs; i++) {
        if (args[i] == Kv_None) continue;
        if (!KvUnicode_Check(args[i])) {
            KvErr_SetString(KvExc_TypeError, "all arguments to joinpath() must be str or None");
            return nullptr;
        }
    }
    for (Kv_ssize_t i = nargs - 1; i > 0; i--) {
        Wide part;
        if (args[i] == Kv_None) continue;
        if (!wideOf(args[i], &part)) return nullptr;
        if (isAbsolute(part)) {
            start = i;
            break;
        }
    }
    Wide joined;
    bool first = true;
    for (Kv_ssize_t i = start; i < nargs; i++) {
        if (args[i] == Kv_None) continue;
        Wide part;
        if (!wideOf(args[i], &part)) return nullptr;
        if (first) {
            joined = part;
            first = false;
            continue;
        }
        joined = combine(joined, part);
        // The system's combining fails past its longest path, and says no more than that.
        if (joined.size() >= kMaxJoinedPath) {
            KvErr_SetString(KvExc_SystemError, "failed to join paths");
            return nullptr;
        }
    }
    return strOf(normalised(joined));
}

/// Opens a file that start-up reads, as Kv_fopen does in mode "rb", but only a regular file:
/// the open does not wait (a pipe nobody writes would hold start-up for ever) and anything
/// else is refused as a folder is (PermissionError). Null with the error set.
FILE *openRegular(KvObject *pathObj, const Wide &path) {
    if (KvSys_Audit("open", "Osi", pathObj, "rb", 0) < 0) return nullptr;
    if (path.find(u'\0') != Wide::npos) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    char *host = kv::win::HostPathFromWide(path.c_str());
    int fd = -1, err = errno;
    if (host) {
        fd = kv::win::OpenHostAsWindows(host, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0666);
        err = errno;
        std::free(host);
    }
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fd = -1;
            err = EACCES;
        }
    }
    FILE *f = nullptr;
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        f = ::fdopen(fd, "r");
        if (!f) {
            err = errno;
            ::close(fd);
        }
    }
    if (!f) {
        errno = kv::win::CrtErrnoFromHost(err);
        KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, pathObj);
    }
    return f;
}

KvObject *gpReadlines(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    if (!checkCount("readlines", nargs, 1)) return nullptr;
    Wide path;
    if (!textArg("readlines", args, 0, nargs, &path)) return nullptr;
    FILE *f = openRegular(args[0], path);
    if (!f) return nullptr;
    // Small steps: a buffer of the largest size would touch pages a short file never needs.
    std::string data;
    char chunk[4096];
    while (data.size() < kMaxReadBytes) {
        size_t n = std::fread(chunk, 1, sizeof chunk, f);
        if (n == 0) break;
        data.append(chunk, n);
    }
    Kv_fclose(f);
    if (data.size() >= kMaxReadBytes) {
        KvErr_SetString(KvExc_MemoryError, "cannot read file larger than 32KB during initialization");
        return nullptr;
    }
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    size_t i = 0;
    while (i < data.size()) {
        size_t j = data.find('\n', i);
        size_t end = j == std::string::npos ? data.size() : j;
        size_t stop = end;
        while (stop > i && (data[stop - 1] == '\r' || data[stop - 1] == '\n')) stop--;
        if (j != std::string::npos || stop > i) {
            // A byte that is no UTF-8 stays visible as its escape code point.
            KvObject *line = KvUnicode_DecodeUTF8(data.data() + i, static_cast<Kv_ssize_t>(stop - i), "surrogateescape");
            if (!line || KvList_Append(list, line) < 0) {
                Kv_XDECREF(line);
                Kv_DECREF(list);
                return nullptr;
            }
            Kv_DECREF(line);
        }
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return list;
}

KvObject *gpRealpath(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    Wide path;
    if (!onePath("realpath", args, nargs, &path)) return nullptr;
    if (path.find(u'\0') != Wide::npos) {
        KvErr_SetString(KvExc_ValueError, "path contains embedded nulls");
        return nullptr;
    }
    std::string host = hostOf(path);
    char *resolved = nullptr;
    DWORD error = 0;
    Kv_BEGIN_ALLOW_THREADS
    if (host.empty()) {
        error = ERROR_FILE_NOT_FOUND;
    } else {
        resolved = ::realpath(host.c_str(), nullptr);
        if (!resolved) error = kv::win::WinErrorFromHostPath(errno, host.c_str());
    }
    Kv_END_ALLOW_THREADS
    if (!resolved) return KvErr_SetFromWindowsErr(static_cast<int>(error));
    Kv_wchar *wide = kv::win::WidePathFromHost(resolved);
    std::free(resolved);
    if (!wide) return KvErr_NoMemory();
    // The final path comes with the long-path prefix, which goes when the plain name works.
    Wide final = u"\\\\?\\";
    final += wide;
    std::free(wide);
    if (final.size() >= kFinalPathBuffer) return Kv_NewRef(args[0]);
    Wide plain = final.substr(4);
    struct stat st;
    if (statOf(plain, &st)) final = plain;
    if (final.size() == path.size()) {
        bool same = true;
        for (size_t i = 0; same && i < final.size(); i++) same = foldCase(final[i]) == foldCase(path[i]);
        if (same) return Kv_NewRef(args[0]);
    }
    return strOf(final);
}

KvObject *gpWarn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    if (!checkCount("warn", nargs, 1)) return nullptr;
    Wide unused;
    if (!textArg("warn", args, 0, nargs, &unused)) return nullptr;
    KvObject *bytes = _KvUnicode_AsUTF8String(args[0], "backslashreplace");
    if (!bytes) return nullptr;
    std::fprintf(stderr, "%s\n", KvBytes_AS_STRING(bytes));
    Kv_DECREF(bytes);
    return Kv_NewRef(Kv_None);
}

KvObject *gpWarnIgnored(KvObject *, KvObject *const *, Kv_ssize_t) { return Kv_NewRef(Kv_None); }

KvMethodEntry kNatives[] = {
    {"abspath", KV_CFUNC(gpAbspath), METH_VECTOR, "abspath($module, path, /)\n--\n\nReturn the absolute path."},
    {"basename", KV_CFUNC(gpBasename), METH_VECTOR,
     "basename($module, path, /)\n--\n\nReturn the last component of the path."},
    {"dirname", KV_CFUNC(gpDirname), METH_VECTOR,
     "dirname($module, path, /)\n--\n\nReturn the path without its last component."},
    {"hassuffix", KV_CFUNC(gpHassuffix), METH_VECTOR,
     "hassuffix($module, path, suffix, /)\n--\n\nReturn True if the path ends with the suffix, ignoring the case."},
    {"isabs", KV_CFUNC(gpIsabs), METH_VECTOR, "isabs($module, path, /)\n--\n\nReturn True if the path is absolute."},
    {"isdir", KV_CFUNC(gpIsdir), METH_VECTOR, "isdir($module, path, /)\n--\n\nReturn True if the path is a folder."},
    {"isfile", KV_CFUNC(gpIsfile), METH_VECTOR, "isfile($module, path, /)\n--\n\nReturn True if the path is a file."},
    {"isxfile", KV_CFUNC(gpIsxfile), METH_VECTOR,
     "isxfile($module, path, /)\n--\n\nReturn True if the path is an executable file."},
    {"joinpath", KV_CFUNC(gpJoinpath), METH_VECTOR, "joinpath($module, /, *args)\n--\n\nJoin the path components."},
    {"readlines", KV_CFUNC(gpReadlines), METH_VECTOR,
     "readlines($module, path, /)\n--\n\nReturn the lines of a small file."},
    {"realpath", KV_CFUNC(gpRealpath), METH_VECTOR, "realpath($module, path, /)\n--\n\nResolve a symlinked file."},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry kWarn = {"warn", KV_CFUNC(gpWarn), METH_VECTOR, "warn($module, message, /)\n--\n\nPrint a warning."};
KvMethodEntry kWarnIgnored = {"warn", KV_CFUNC(gpWarnIgnored), METH_VECTOR,
                              "warn($module, message, /)\n--\n\nIgnore a warning."};

// ---- the program's globals ----

int setItem(KvObject *dict, const char *key, KvObject *value) {
    if (!value) return -1;
    int rc = KvDict_SetItemString(dict, key, value);
    Kv_DECREF(value);
    return rc;
}

/// Stores the value unless the key is there already (the value is taken either way).
int setDefault(KvObject *dict, const char *key, KvObject *value) {
    if (!value) return -1;
    KvObject *old = KvDict_GetItemString(dict, key);
    if (old) {
        Kv_DECREF(value);
        return 0;
    }
    return setItem(dict, key, value);
}

/// A text as str, None for null or empty.
KvObject *textOrNone(const Kv_wchar *w) {
    if (!w || !*w) return Kv_NewRef(Kv_None);
    return KvUnicode_FromWideChar(w, -1);
}

/// An environment variable as str; None when unset, empty or not convertible.
KvObject *envValue(const char *name) {
    const char *v = std::getenv(name);
    if (!v || !*v) return Kv_NewRef(Kv_None);
    KvObject *s = KvUnicode_DecodeUTF8(v, static_cast<Kv_ssize_t>(std::strlen(v)), "surrogateescape");
    if (!s) {
        KvErr_Clear();
        return Kv_NewRef(Kv_None);
    }
    return s;
}

/// The process's program file as the system names it, or null.
KvObject *programFile() {
    Kv_wchar buf[1024];
    DWORD n = kv::win::GetModuleFileNameW(nullptr, buf, 1024);
    if (n == 0 || n >= 1024) return Kv_NewRef(Kv_None);
    return KvUnicode_FromWideChar(buf, static_cast<Kv_ssize_t>(n));
}

/// Fills the globals in the order the program's inputs are listed. With `live` the values
/// are this process's; without, every input the caller did not give is None (or its
/// constant), which lets the program run over made-up inputs.
int fillGlobals(KvObject *g, int warnings, bool live) {
    auto put = [&](const char *key, KvObject *value) { return live ? setItem(g, key, value) : setDefault(g, key, value); };
    if (live) {
        // The registry is optional input: without the module the calculation goes on.
        KvObject *winreg = KvImport_ImportModule("winreg");
        if (!winreg) KvErr_Clear();
        if (put("winreg", winreg ? winreg : Kv_NewRef(Kv_None)) < 0) return -2;
    } else if (put("winreg", Kv_NewRef(Kv_None)) < 0) {
        return -2;
    }
    if (put("os_name", KvUnicode_FromString("nt")) < 0 || put("WITH_NEXT_FRAMEWORK", KvLong_FromLong(0)) < 0 ||
        put("PREFIX", Kv_NewRef(Kv_None)) < 0 || put("EXEC_PREFIX", Kv_NewRef(Kv_None)) < 0 ||
        put("KAVRELPATH", Kv_NewRef(Kv_None)) < 0 || put("VPATH", KvUnicode_FromString("..\\..")) < 0 ||
        put("PLATLIBDIR", KvUnicode_FromString("DLLs")) < 0 || put("KVDEBUGEXT", Kv_NewRef(Kv_None)) < 0 ||
        put("VERSION_MAJOR", KvLong_FromLong(3)) < 0 || put("VERSION_MINOR", KvLong_FromLong(16)) < 0 ||
        put("KVWINVER", KvUnicode_FromString("3.16")) < 0 || put("EXE_SUFFIX", KvUnicode_FromString(".exe")) < 0)
        return -1;
    for (const char *name : {"PATH", "KAVRELHOME", "KAVRELEXECUTABLE", "__KVVENV_LAUNCHER__"}) {
        std::string key = std::string("ENV_") + name;
        if (put(key.c_str(), live ? envValue(name) : Kv_NewRef(Kv_None)) < 0) return -1;
    }
    // A launcher's note is for this start-up only, not for the programs this one starts.
    if (live) ::unsetenv("__KVVENV_LAUNCHER__");
    if (put("real_executable", live ? programFile() : Kv_NewRef(Kv_None)) < 0) return -1;
    if (put("library", live ? textOrNone(_KvPathConfig_LibraryPath()) : Kv_NewRef(Kv_None)) < 0) return -1;
    if (put("executable_dir", Kv_NewRef(Kv_None)) < 0) return -1;
    if (put("kv_setpath", live ? textOrNone(_KvPathConfig_GetSetPath()) : Kv_NewRef(Kv_None)) < 0) return -1;
    for (KvMethodEntry *m = kNatives; m->ml_name; m++)
        if (put(m->ml_name, KvCFunction_New(m, nullptr)) < 0) return -1;
    if (put("warn", KvCFunction_New(warnings ? &kWarn : &kWarnIgnored, nullptr)) < 0) return -1;
    if (put("ABI_THREAD", Kv_NewRef(Kv_None)) < 0) return -1;
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (interp->builtins && put("__builtins__", Kv_NewRef(interp->builtins)) < 0) return -1;
    return 0;
}

/// Runs the program over prepared globals: 0, or -1 with the program's exception set.
int runProgram(KvObject *code, KvObject *globals) {
    KvObject *result = KvEval_EvalCode(code, globals, globals);
    if (!result) return -1;
    Kv_DECREF(result);
    return 0;
}

std::string libraryHostPath() {
    const char *path = nullptr;
    void *base = nullptr;
    if (!kv::loadedObjectOf(reinterpret_cast<void *>(&_KvPathConfig_Calculate), &path, &base)) return {};
    char *resolved = ::realpath(path, nullptr);
    if (!resolved) return path;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

}  // namespace
}  // namespace getpath
}  // namespace kv

extern "C" {

const Kv_wchar *_KvPathConfig_LibraryPath(void) KV_NOEXCEPT {
    // The library's own file as the system names it, found once from one of its functions.
    static Kv_wchar *path = []() noexcept -> Kv_wchar * {
        std::string host = kv::getpath::libraryHostPath();
        if (host.empty() || host[0] != '/') return nullptr;
        Kv_wchar *w = kv::win::WidePathFromHost(host.c_str());
        if (!w) return nullptr;
        Kv_wchar *copy = _KvMem_CopyWideStringLibc(w);
        std::free(w);
        return copy;
    }();
    return path;
}

int _KvGetpath_InstallNatives(KvObject *globals, int warnings) KV_NOEXCEPT {
    using namespace kv::getpath;
    for (KvMethodEntry *m = kNatives; m->ml_name; m++)
        if (setItem(globals, m->ml_name, KvCFunction_New(m, nullptr)) < 0) return -1;
    return setItem(globals, "warn", KvCFunction_New(warnings ? &kWarn : &kWarnIgnored, nullptr));
}

KvObject *_Kv_Get_Getpath_CodeObject(void) KV_NOEXCEPT {
    Kv_ssize_t size = 0;
    const unsigned char *data = _KvImport_FrozenGetpath(&size);
    if (!data || size <= 0) {
        KvErr_SetString(KvExc_ImportError, "the frozen path calculation program is missing");
        return nullptr;
    }
    return KvMarshal_ReadObjectFromString(reinterpret_cast<const char *>(data), size);
}

int _KvGetpath_Run(KvObject *globals) KV_NOEXCEPT {
    using namespace kv::getpath;
    KvObject *config = KvDict_GetItemString(globals, "config");
    if (!config || !KvDict_Check(config)) {
        KvErr_SetString(KvExc_TypeError, "getpath: \"config\" must be a dict");
        return -1;
    }
    KvObject *warnings = KvDict_GetItemString(config, "pathconfig_warnings");
    int warn = !warnings || (KvLong_Check(warnings) && KvLong_AsLong(warnings) == 1);
    if (fillGlobals(globals, warn, false) < 0) return -1;
    KvObject *code = _Kv_Get_Getpath_CodeObject();
    if (!code) return -1;
    int rc = runProgram(code, globals);
    Kv_DECREF(code);
    return rc;
}

KvStatus _KvPathConfig_Calculate(KvConfig *config, int compute) KV_NOEXCEPT {
    using namespace kv::getpath;
    KvStatus st = _KvPathConfig_ApplyGlobals(config);
    if (st.kind != 0 || !compute) return st;
    if (!_KvThreadState_GET()) return fail("cannot calculate path configuration without GIL");
    KvObject *cdict = _KvConfig_AsDict(config);
    KvObject *globals = cdict ? KvDict_New() : nullptr;
    if (!globals || KvDict_SetItemString(globals, "config", cdict) < 0) {
        Kv_XDECREF(cdict);
        Kv_XDECREF(globals);
        KvErr_Clear();
        return fail("memory allocation failed");
    }
    auto drop = [&](KvObject *code) {
        // The program's functions refer to the globals: clearing breaks that cycle.
        KvDict_Clear(globals);
        Kv_XDECREF(code);
        Kv_DECREF(cdict);
        Kv_DECREF(globals);
    };
    KvObject *code = _Kv_Get_Getpath_CodeObject();
    if (!code || !KvCode_Check(code)) {
        KvErr_Clear();
        drop(code);
        return fail("error reading frozen getpath.kv");
    }
    int filled = fillGlobals(globals, config->pathconfig_warnings == 1, true);
    if (filled == -2) {
        KvErr_Clear();
        drop(code);
        return fail("error importing winreg module");
    }
    if (filled < 0) {
        KvErr_FormatUnraisable("Exception ignored while preparing getpath");
        drop(code);
        return fail("error evaluating initial values");
    }
    if (runProgram(code, globals) < 0) {
        KvErr_FormatUnraisable("Exception ignored while running getpath");
        drop(code);
        return fail("error evaluating path");
    }
    int rc = _KvConfig_FromDict(config, cdict);
    if (rc < 0) KvErr_FormatUnraisable("Exception ignored while reading getpath results");
    drop(code);
    return rc < 0 ? fail("error getting getpath results") : ok();
}

}  // extern "C"
