// Modules/nt/ntmodule.cpp: the `nt` module — its definition, state and execution, the path
// and descriptor converters every function shares, the file-system path protocol, the
// environment snapshot and the current directory. The file operations are in
// nt_fileops.cpp. Kavrel code sees the Windows personality: Windows error numbers, C
// runtime open flags and "C:\..." paths over the host file system.

#include "nt_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "internal/ref.h"
#include "internal/state.h"
#include "../windows/winapi.h"

// Converts Kavrel arguments to wide paths and descriptors, serves the fspath, working directory
// and environment calls, and builds the nt module. A function sets up a KvPathArg, gives it to
// convertPathArg, uses wide_path or fd_value, and ends with releasePathArg. KvInit_nt hands
// ntModuleDef to the runtime, whose exec slot runs ntExec to fill the module's attributes and its
// KvOSModuleState; ntTraverse and ntClear must cover the same objects in that state. The result
// types belong to one module each, while the tables describing their fields are static and shared.
extern char **environ;

namespace kv::nt {
namespace {

// Error messages fall back to "path" when the caller gave the KvPathArg no argument name.
const char *nameOrPath(const char *argName) noexcept { return argName ? argName : "path"; }

// The three leading parts of the converter's messages: "func: " or nothing, then the name.
void messageParts(const KvPathArg *path, const char **func, const char **sep) noexcept {
    *func = path->func_name ? path->func_name : "";
    *sep = path->func_name ? ": " : "";
}

// The wording follows the same two switches, accept_fd and allow_none, that convertPathArg obeys.
// A new kind of accepted argument has to be added in both places, or the TypeError would name the
// wrong types.
const char *expectedTypes(const KvPathArg *path) noexcept {
    if (path->accept_fd && path->allow_none) return "string, bytes, os.PathLike, integer or None";
    if (path->accept_fd) return "string, bytes, os.PathLike or integer";
    if (path->allow_none) return "string, bytes, os.PathLike or None";
    return "string, bytes or os.PathLike";
}

// Keeps what follows the last dot, so "collections.OrderedDict" is reported as "OrderedDict". The
// result points into tp_name and is not to be freed; it is good only as long as the type is.
const char *shortTypeName(KvObject *obj) noexcept {
    const char *name = KV_TYPE(obj)->tp_name;
    const char *dot = strrchr(name, '.');
    return dot ? dot + 1 : name;
}

// The type's __fspath__ (new reference), or null, with an error only when the lookup failed.
// The name is made per call: a cached one would outlive a runtime that is finalized and
// started again.
KvObject *lookupFspath(KvObject *obj) noexcept {
    KvObject *name = KvUnicode_InternFromString("__fspath__");
    if (!name) return nullptr;
    // The lookup goes to the type and not to the instance, as for other special methods. A missing
    // method gives null with no error set, which is why callers ask KvErr_Occurred before they
    // treat null as a failure.
    KvObject *hook = _KvObject_LookupSpecial(obj, name);
    Kv_DECREF(name);
    return hook;
}

// Only looks for the slot and calls nothing, so the object may still fail when KvNumber_Index
// runs. An int or a bool passes, a float does not.
bool hasIndex(KvObject *obj) noexcept {
    KvNumberSuite *nb = KV_TYPE(obj)->tp_as_num;
    return nb && nb->nb_index;
}

// Wide form of a str path with the length and NUL checks; 0, or -1 with ValueError set.
int widenChecked(KvObject *text, KvPathArg *path) noexcept {
    Kv_ssize_t length = 0;
    Kv_wchar *wide = KvUnicode_AsWideCharString(text, &length);
    if (!wide) return -1;
    const char *func, *sep;
    messageParts(path, &func, &sep);
    // A lenient argument skips both checks, so its wide text may be longer than the limit or hold
    // NULs. Code using such a path must go by path_length and not look for the first NUL.
    if (!path->lenient) {
        // The limit is 32767 wide characters without the closing NUL: a path of 32767 passes and
        // one of 32768 is refused. It is measured on the wide form, not on the str.
        if (length > 0x7FFF) {
            KvMem_Free(wide);
            KvErr_Format(KvExc_ValueError, "%s%s%s too long for Windows", func, sep, nameOrPath(path->arg_name));
            return -1;
        }
        for (Kv_ssize_t i = 0; i < length; ++i) {
            if (wide[i] == 0) {
                KvMem_Free(wide);
                KvErr_Format(KvExc_ValueError, "%s%sembedded null character in %s", func, sep,
                             nameOrPath(path->arg_name));
                return -1;
            }
        }
    }
    // The path is written only after the checks have passed. From here the KvPathArg owns the
    // buffer, and releasePathArg gives it back with KvMem_Free, the match of the allocator used by
    // KvUnicode_AsWideCharString.
    path->wide_path = wide;
    path->path_length = length;
    return 0;
}

}  // namespace

// Returns 0 or -1 with an exception set, the reverse of the converters below, which return 1 for
// success and 0 for failure. KvNumber_Index lets in objects with __index__ and refuses floats, so
// nothing is rounded silently.
int toCInt(KvObject *obj, int *out) noexcept {
    KvObject *index = KvNumber_Index(obj);
    if (!index) return -1;
    int overflow = 0;
    long long v = KvLong_AsLongLongAndOverflow(index, &overflow);
    Kv_DECREF(index);
    // The value -1 is also a legal result, so it counts as a failure only when an exception is
    // set. A number too big for long long comes back as -1 with overflow set and no exception, and
    // is caught by the next test.
    if (v == -1 && KvErr_Occurred()) return -1;
    // The range is that of a 32-bit int: 2147483647 passes, 2147483648 does not. Without this test
    // the cast below would quietly change the number.
    if (overflow || v > INT32_MAX || v < INT32_MIN) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
        return -1;
    }
    *out = static_cast<int>(v);
    return 0;
}

// Returns 1 on success and 0 with an exception set. A bool is let through with a RuntimeWarning,
// and fails only when the warnings filter turns that into an exception. Negative numbers within
// the int range are accepted here, so the code that uses the descriptor has to deal with them.
int convertFdArg(KvObject *obj, int *fd) noexcept {
    if (KV_TYPE(obj) == &KvBool_Type &&
        KvErr_WarnFormat(KvExc_RuntimeWarning, 1, "bool is used as a file descriptor") < 0)
        return 0;
    KvObject *index = KvNumber_Index(obj);
    if (!index) return 0;
    int overflow = 0;
    long long v = KvLong_AsLongLongAndOverflow(index, &overflow);
    Kv_DECREF(index);
    if (v == -1 && KvErr_Occurred()) return 0;
    // The sign of overflow tells which end was passed when the number does not even fit a long
    // long. Both sources of "too big" share this message, and both sources of "too small" share
    // the next one.
    if (overflow > 0 || v > INT32_MAX) {
        KvErr_SetString(KvExc_OverflowError, "fd is greater than maximum");
        return 0;
    }
    if (overflow < 0 || v < INT32_MIN) {
        KvErr_SetString(KvExc_OverflowError, "fd is less than minimum");
        return 0;
    }
    *fd = static_cast<int>(v);
    return 1;
}

// None becomes kNoDirFd, so callers can tell "no descriptor given" from a number without a second
// flag.
int convertOptionalFd(KvObject *obj, int *fd) noexcept {
    if (obj == Kv_None) {
        *fd = kNoDirFd;
        return 1;
    }
    // Tested before convertFdArg so that a wrong type gets a message that mentions None, which the
    // plain descriptor converter would not offer.
    if (!hasIndex(obj)) {
        KvErr_Format(KvExc_TypeError, "argument should be integer or None, not %.200s", shortTypeName(obj));
        return 0;
    }
    return convertFdArg(obj, fd);
}

// Accepts None and reports NotImplementedError for a real descriptor, since dir_fd has no
// counterpart here. The value is converted first, so a wrong type still gives TypeError and a
// number out of range gives OverflowError.
int convertDirFd(KvObject *obj, int *fd) noexcept {
    if (!convertOptionalFd(obj, fd)) return 0;
    if (*fd != kNoDirFd) {
        KvErr_Format(KvExc_NotImplementedError, "%s%s%s unavailable on this platform", "", "", "dir_fd");
        return 0;
    }
    return 1;
}

// Every pointer is null after this call, so a second release of the same KvPathArg finds nothing
// to free. Callers rely on that when they release after a failed conversion, where convertPathArg
// may have released the buffer already. wide_path must not be used afterwards.
void releasePathArg(KvPathArg *path) noexcept {
    if (path->wide_path) KvMem_Free(path->wide_path);
    path->wide_path = nullptr;
    Kv_CLEAR(path->path_object);
    Kv_CLEAR(path->keep_alive);
}

// Tries the kinds in order: None if allowed, then str, bytes, and an integer if accept_fd is set;
// other objects are asked for __fspath__ first. On success path_object holds a new reference to
// the str, bytes, integer or None that was used. Failure returns 0 with an exception set, unless
// swallow_value_error turns a ValueError into a successful result marked by had_value_error.
int convertPathArg(KvObject *obj, KvPathArg *path) noexcept {
    // The argument parser calls a converter again with a null object to undo its work, after it
    // had answered kConvertNeedsRelease and a later argument failed.
    if (!obj) {
        releasePathArg(path);
        return 1;
    }
    KvObject *arg = Kv_NewRef(obj);
    const char *func, *sep;
    messageParts(path, &func, &sep);
    // None leaves wide_path null and fd_value at -1. Users of the path must test for that null;
    // hostPathOf, for one, reads it as the current directory.
    if (arg == Kv_None && path->allow_none) {
        path->wide_path = nullptr;
        path->fd_value = -1;
        path->path_length = 0;
        path->path_object = arg;
        path->had_value_error = 0;
        return kConvertNeedsRelease;
    }
    // An integer-like object is never asked for __fspath__ when accept_fd is set. The order of the
    // branches below still decides for a str or bytes subclass that also has __index__: it is
    // taken as a path.
    bool isFd = path->accept_fd && hasIndex(arg);
    bool isStr = KvUnicode_Check(arg), isBytes = KvBytes_Check(arg);
    if (!isFd && !isStr && !isBytes) {
        KvObject *hook = lookupFspath(arg);
        // A null hook with an error set means the lookup itself failed, and that error must not be
        // replaced by the TypeError for an unsuitable argument.
        if (!hook && KvErr_Occurred()) goto fail;
        // A class can set __fspath__ to None to declare that it is not a path. Such an object is
        // handled like one without the method and ends in the TypeError below.
        if (hook && hook != Kv_None) {
            KvObject *result = KvObject_CallNoArgs(hook);
            Kv_DECREF(hook);
            if (!result) goto fail;
            if (!KvUnicode_Check(result) && !KvBytes_Check(result)) {
                KvErr_Format(KvExc_TypeError, "expected %.200s.__fspath__() to return str or bytes, not %.200s",
                             _KvType_Name(KV_TYPE(arg)), _KvType_Name(KV_TYPE(result)));
                Kv_DECREF(result);
                goto fail;
            }
            // Drops the reference to the original object and goes on with the str or bytes it
            // returned. path_object, and with it audit events and error messages, therefore shows
            // the converted path and not the PathLike object.
            Kv_SETREF(arg, result);
            isStr = KvUnicode_Check(arg);
            isBytes = !isStr;
        } else {
            Kv_XDECREF(hook);
        }
    }
    if (isStr) {
        if (widenChecked(arg, path) < 0) goto fail;
    } else if (isBytes) {
        const char *data = KvBytes_AS_STRING(arg);
        Kv_ssize_t size = KvBytes_GET_SIZE(arg);
        // strlen stops at the first NUL, so a difference from the real size reveals one inside:
        // b"a\0b" has size 3 but strlen 1. Testing before the decode names the argument in the
        // message.
        if (!path->lenient && static_cast<Kv_ssize_t>(strlen(data)) != size) {
            KvErr_Format(KvExc_ValueError, "%s%sembedded null character in %s", func, sep,
                         nameOrPath(path->arg_name));
            goto fail;
        }
        // Bytes that the file-system encoding refuses make a ValueError, which the query
        // functions answer with False.
        KvObject *text = KvUnicode_DecodeFSDefaultAndSize(data, size);
        if (!text) goto fail;
        int rc = widenChecked(text, path);
        // The decoded text is needed only for the widening. path_object stays the bytes object the
        // caller gave, so a function can tell from it that its answer should be bytes too.
        Kv_DECREF(text);
        if (rc < 0) goto fail;
    } else if (isFd) {
        int fd = -1;
        if (!convertFdArg(arg, &fd)) goto fail;
        path->fd_value = fd;
        // Tells users of the argument to work on fd_value; wide_path was not set on this branch.
        path->given_as_fd = 1;
        path->path_length = 0;
        path->path_object = arg;
        path->had_value_error = 0;
        return kConvertNeedsRelease;
    } else {
        KvErr_Format(KvExc_TypeError, "%s%s%s should be %s, not %.200s", func, sep, nameOrPath(path->arg_name),
                     expectedTypes(path), shortTypeName(arg));
        goto fail;
    }
    path->fd_value = -1;
    path->had_value_error = 0;
    path->path_object = arg;
    return kConvertNeedsRelease;
fail:
    Kv_DECREF(arg);
    if (path->wide_path) {
        KvMem_Free(path->wide_path);
        path->wide_path = nullptr;
    }
    // Query functions want False, not an exception, for a path that cannot exist, such as "a\0b".
    // They get a successful conversion with no path and had_value_error set, and must test that
    // flag before using wide_path. Other exceptions, TypeError and MemoryError among them, still
    // reach the caller.
    if (path->swallow_value_error && KvErr_ExceptionMatches(KvExc_ValueError)) {
        KvErr_Clear();
        path->fd_value = -1;
        path->path_length = 0;
        path->path_object = nullptr;
        path->had_value_error = 1;
        return kConvertNeedsRelease;
    }
    return 0;
}

// A null wide_path comes from an argument of None and means the current directory. That "." is
// allocated by strdup, so the caller has to release it with free(), and null is possible when
// memory runs out.
char *hostPathOf(const KvPathArg &path) noexcept {
    if (!path.wide_path) return strdup(".");
    return kv::win::HostPathFromWide(path.wide_path);
}

// Path operations differ from the general table in two places: what exists already is a
// folder or link as often as a file, and a busy entry is one in use by another process.
uint32_t winErrorOfHost(int e) noexcept {
    switch (e) {
        case EEXIST: return 183;        // ERROR_ALREADY_EXISTS
        case EBUSY: return 32;          // ERROR_SHARING_VIOLATION
        default: return kv::win::WinErrorFromHost(e);
    }
}

// Gives back null with the exception set, so callers can write "return raiseWinError(...)". The
// code is a Windows error number; an errno value has to go through winErrorOfHost first. The
// filenames may be null.
KvObject *raiseWinError(uint32_t code, KvObject *filename, KvObject *filename2) noexcept {
    return KvErr_SetExcFromWindowsErrWithFilenameObjects(KvExc_OSError, static_cast<int>(code), filename,
                                                         filename2);
}

// Takes over the reference to text and returns a new one, either the same str or its encoded
// bytes. A null text passes straight through with its exception, so the result of a failing call
// can be handed in unchecked.
KvObject *pathInMode(KvObject *text, bool asBytes) noexcept {
    if (!text || !asBytes) return text;
    KvObject *bytes = KvUnicode_EncodeFSDefault(text);
    Kv_DECREF(text);
    return bytes;
}

namespace {

// ---- file-system path protocol ----

KvObject *fspathImpl(KvObject *path) noexcept {
    // A str or bytes object, subclasses included, is returned itself and its own __fspath__ is not
    // called. The result is always a new reference, as with the object a hook returns.
    if (KvUnicode_Check(path) || KvBytes_Check(path)) return Kv_NewRef(path);
    KvObject *hook = lookupFspath(path);
    if (!hook && KvErr_Occurred()) return nullptr;
    // None as the hook counts as no hook, as in convertPathArg. Here it has to be released before
    // the error is raised.
    if (!hook || hook == Kv_None) {
        Kv_XDECREF(hook);
        KvErr_Format(KvExc_TypeError, "expected str, bytes or os.PathLike object, not %.200s", shortTypeName(path));
        return nullptr;
    }
    KvObject *result = KvObject_CallNoArgs(hook);
    Kv_DECREF(hook);
    if (!result) return nullptr;
    // The result of the hook is accepted only as str or bytes and is not asked for __fspath__ in
    // its turn, so a chain of PathLike objects ends in a TypeError.
    if (KvUnicode_Check(result) || KvBytes_Check(result)) return result;
    KvErr_Format(KvExc_TypeError, "expected %.200s.__fspath__() to return str or bytes, not %.200s",
                 _KvType_Name(KV_TYPE(path)), _KvType_Name(KV_TYPE(result)));
    Kv_DECREF(result);
    return nullptr;
}

KvObject *ntFspath(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", nullptr};
    KvObject *path = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:fspath", kwlist, &path)) return nullptr;
    return fspathImpl(path);
}

// ---- current directory ----

KvObject *currentDirectory(bool asBytes) noexcept {
    // Most folders fit on the stack. GetCurrentDirectoryW returns the length without the NUL when
    // the text fits, and otherwise the size needed with the NUL, so 255 characters fit here and
    // return 255, while 300 characters return 301.
    Kv_wchar small[256];
    Kv_wchar *wide = small;
    DWORD n = kv::win::GetCurrentDirectoryW(256, small);
    // The error is read straight after the call, before another call can replace it. Zero means
    // failure, as a current directory always has at least one character.
    DWORD err = n ? 0 : kv::win::GetLastError();
    if (n >= 256) {
        // A longer folder: a buffer of the size it reported, and a second read.
        DWORD need = n;
        wide = static_cast<Kv_wchar *>(KvMem_RawMalloc(need * sizeof(Kv_wchar)));
        if (!wide) return KvErr_NoMemory();
        // With the folder of 300 characters need is 301, and a good second read returns 300, below
        // need. A result of need or more says that the buffer was too small again.
        n = kv::win::GetCurrentDirectoryW(need, wide);
        if (n == 0) err = kv::win::GetLastError();
        if (n >= need) {   // moved meanwhile to a folder longer still
            // Zero sends the code below to the error branch; otherwise it would read n characters
            // from a buffer that was not filled with them.
            n = 0;
            err = 234;     // ERROR_MORE_DATA
        }
    }
    KvObject *text = n ? KvUnicode_FromWideChar(wide, static_cast<Kv_ssize_t>(n)) : raiseWinError(err, nullptr);
    // Runs after the text has been copied into the str or the error raised. The stack buffer must
    // not reach KvMem_RawFree, hence the comparison.
    if (wide != small) KvMem_RawFree(wide);
    return pathInMode(text, asBytes);
}

KvObject *ntGetcwd(KvObject *, KvObject *) noexcept { return currentDirectory(false); }
// The bytes are the same directory put through the file-system encoding by pathInMode, and can
// fail there if a character has no encoded form.
KvObject *ntGetcwdb(KvObject *, KvObject *) noexcept { return currentDirectory(true); }

// This is the host's process id, taken from getpid without translation.
KvObject *ntGetpid(KvObject *, KvObject *) noexcept { return KvLong_FromLong(static_cast<Kv_long>(getpid())); }

// ---- environment ----

// A fresh dict of the process environment: first value wins, entries without "=" are
// skipped ("=" as the first character belongs to the name, as drive-cwd entries do).
KvObject *environSnapshot() noexcept {
    KvObject *dict = KvDict_New();
    if (!dict) return nullptr;
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *text = *entry;
        // Searching from the second character keeps a leading "=" in the name: "=C:=C:\dir" gives
        // the name "=C:" and the value "C:\dir". An ordinary "A=B=C" splits at its first "=",
        // giving "A" and "B=C".
        const char *eq = strchr(text + (text[0] == '=' ? 1 : 0), '=');
        if (!eq) continue;
        // The surrogateescape handler keeps bytes that are not valid UTF-8 as lone surrogates, so
        // one odd entry does not make the whole snapshot fail.
        KvObject *key = KvUnicode_DecodeUTF8(text, eq - text, "surrogateescape");
        KvObject *value = key ? KvUnicode_DecodeUTF8(eq + 1, static_cast<Kv_ssize_t>(strlen(eq + 1)),
                                                     "surrogateescape")
                              : nullptr;
        // KvDict_SetDefault stores the value only if the name is new, which is what lets the first
        // of two equal names win. Its result is a borrowed reference, used only as a success flag
        // and not released.
        KvObject *kept = value ? KvDict_SetDefault(dict, key, value) : nullptr;
        Kv_XDECREF(key);
        Kv_XDECREF(value);
        // Null here can come from a failed decode of either part or from the dict. In each case
        // the exception is already set, and the half-filled dict is dropped.
        if (!kept) {
            Kv_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

KvObject *ntCreateEnviron(KvObject *, KvObject *) noexcept { return environSnapshot(); }

// The environment entry NAME=VALUE is checked as the C runtime's wide environment would
// hold it; an empty value removes the variable, as "NAME=" does there.
KvObject *setEnvironment(KvObject *name, KvObject *value) noexcept {
    Kv_ssize_t nameLength = KvUnicode_GetLength(name);
    // The test for "=" starts at the second character, matching environSnapshot: "=C:" is a legal
    // name, "A=B" and the empty name are not. Without it "A=B" would set a variable A with a value
    // beginning "B=".
    bool legal = nameLength > 0;
    for (Kv_ssize_t i = 1; legal && i < nameLength; ++i)
        if (KvUnicode_ReadChar(name, i) == '=') legal = false;
    if (!legal) {
        KvErr_SetString(KvExc_ValueError, "illegal environment variable name");
        return nullptr;
    }
    // Removal builds "NAME=", the same text as setting an empty value, so putenv with "" has the
    // effect of unsetenv. The Ref releases the entry on each way out of the function.
    kv::Ref entry{value ? KvUnicode_FromFormat("%U=%U", name, value) : KvUnicode_FromFormat("%U=", name)};
    if (!entry) return nullptr;
    Kv_ssize_t length = 0;
    // The wide copy serves only to measure the entry and look for NULs; the host call below takes
    // UTF-8. It is freed before the tests, so the error returns have nothing left to release.
    Kv_wchar *wide = KvUnicode_AsWideCharString(entry.get(), &length);
    if (!wide) return nullptr;
    bool hasNul = false;
    for (Kv_ssize_t i = 0; i < length; ++i)
        if (wide[i] == 0) hasNul = true;
    KvMem_Free(wide);
    // The limit covers name, "=" and value together. A name of 4 characters leaves room for a
    // value of 32762, since 4 + 1 + 32762 = 32767; one more is refused. An entry that is too long
    // and also holds a NUL gets this error, as the length is tested first.
    if (length >= 32768) {
        KvErr_Format(KvExc_ValueError, "the environment variable is longer than %u characters", 32767u);
        return nullptr;
    }
    if (hasNul) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    // The UTF-8 text belongs to the str in entry, so it must not be freed here and entry has to
    // stay alive until crtPutenv has returned.
    const char *hostEntry = _KvUnicode_AsUTF8NoNUL(entry.get());
    if (!hostEntry) return nullptr;
    // Changes the process environment alone. The dict stored as nt.environ was filled when the
    // module was executed and does not follow; _create_environ makes a new one.
    if (kv::win::crtPutenv(hostEntry) != 0) return KvErr_SetFromErrno(KvExc_OSError);
    Kv_RETURN_NONE;
}

// Returns false with a TypeError set. None is reported as "None" and not by the name of its type.
bool requireStr(KvObject *obj, const char *func, const char *argName) noexcept {
    if (KvUnicode_Check(obj)) return true;
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", func, argName, "str",
                 obj == Kv_None ? "None" : KV_TYPE(obj)->tp_name);
    return false;
}

KvObject *ntPutenv(KvObject *, KvObject *args) noexcept {
    KvObject *name = nullptr, *value = nullptr;
    if (!KvArg_UnpackTuple(args, "putenv", 2, 2, &name, &value)) return nullptr;
    if (!requireStr(name, "putenv", "argument 1") || !requireStr(value, "putenv", "argument 2")) return nullptr;
    // The hook is asked after the type checks, so it always sees two str objects, and before
    // anything is changed, so a refusal leaves the environment as it was.
    if (KvSys_Audit("os.putenv", "OO", name, value) < 0) return nullptr;
    return setEnvironment(name, value);
}

KvObject *ntUnsetenv(KvObject *, KvObject *name) noexcept {
    if (!requireStr(name, "unsetenv", "argument")) return nullptr;
    if (KvSys_Audit("os.unsetenv", "(O)", name) < 0) return nullptr;
    // A null value is the signal for removal in setEnvironment. The name passes the same checks as
    // in putenv.
    return setEnvironment(name, nullptr);
}

// ---- stat_result ----

KvStructSequence_FieldDef statResultFields[] = {
    {"st_mode", "protection bits"},
    {"st_ino", "inode"},
    {"st_dev", "device"},
    {"st_nlink", "number of hard links"},
    {"st_uid", "user ID of owner"},
    {"st_gid", "group ID of owner"},
    {"st_size", "total size, in bytes"},
    {nullptr, "integer time of last access"},   // fields 7-9: unnamed, set at execution
    {nullptr, "integer time of last modification"},
    {nullptr, "integer time of last change"},
    {"st_atime", "time of last access"},
    {"st_mtime", "time of last modification"},
    {"st_ctime", "time of last change"},
    {"st_atime_ns", "time of last access in nanoseconds"},
    {"st_mtime_ns", "time of last modification in nanoseconds"},
    {"st_ctime_ns", "time of last change in nanoseconds"},
    {"st_birthtime", "time of creation"},
    {"st_birthtime_ns", "time of creation in nanoseconds"},
    {"st_file_attributes", "Windows file attribute bits"},
    {"st_reparse_tag", "Windows reparse tag"},
    {nullptr, nullptr},
};

// The 10 is the length of the tuple view: st_mode to st_size and the three unnamed integer times.
// The ten fields after them can be read only as attributes, so inserting a field before that
// border would shift what tuple users unpack.
KvStructSequence_Description statResultDesc = {
    "os.stat_result",
    "stat_result: Result from stat, fstat, or lstat.\n\n"
    "This object may be accessed either as a tuple of\n"
    "  (mode, ino, dev, nlink, uid, gid, size, atime, mtime, ctime)\n"
    "or via the attributes st_mode, st_ino, st_dev, st_nlink, st_uid, and so on.\n\n"
    "See os.stat for more information.",
    statResultFields,
    10,
};


KvStructSequence_FieldDef statvfsFields[] = {
    {"f_bsize", nullptr}, {"f_frsize", nullptr}, {"f_blocks", nullptr}, {"f_bfree", nullptr},
    {"f_bavail", nullptr}, {"f_files", nullptr}, {"f_ffree", nullptr}, {"f_favail", nullptr},
    {"f_flag", nullptr}, {"f_namemax", nullptr}, {"f_fsid", nullptr}, {nullptr, nullptr},
};
// Eleven fields are described but 10 are visible in the tuple, so f_fsid is reachable only as an
// attribute.
KvStructSequence_Description statvfsDesc = {
    "os.statvfs_result",
    "statvfs_result: Result from statvfs or fstatvfs.\n\n"
    "This object may be accessed either as a tuple of\n"
    "  (bsize, frsize, blocks, bfree, bavail, files, ffree, favail, flag, namemax),\n"
    "or via the attributes f_bsize, f_frsize, f_blocks, f_bfree, and so on.\n\n"
    "See os.statvfs for more information.",
    statvfsFields, 10,
};

KvStructSequence_FieldDef terminalSizeFields[] = {
    {"columns", "width of the terminal window in characters"},
    {"lines", "height of the terminal window in characters"},
    {nullptr, nullptr},
};
// Both fields are in the tuple, columns first, so code that unpacks the result depends on this
// order.
KvStructSequence_Description terminalSizeDesc = {
    "os.terminal_size", "A tuple of (columns, lines) for holding terminal window size", terminalSizeFields, 2,
};

KvStructSequence_FieldDef timesFields[] = {
    {"user", "user time"},
    {"system", "system time"},
    {"children_user", "user time of children"},
    {"children_system", "system time of children"},
    {"elapsed", "elapsed time since an arbitrary point in the past"},
    {nullptr, nullptr},
};
// All five fields are tuple items, in the order of the table. Code that fills the structure by
// index has to follow that order.
KvStructSequence_Description timesDesc = {
    "nt.times_result",
    "times_result: Result from os.times().\n\n"
    "This object may be accessed either as a tuple of\n"
    "  (user, system, children_user, children_system, elapsed),\n"
    "or via the attributes user, system, children_user, children_system,\n"
    "and elapsed.\n\n"
    "See os.times for more information.",
    timesFields, 5,
};

KvStructSequence_FieldDef unameFields[] = {
    {"sysname", "operating system name"},
    {"nodename", "name of machine on network (implementation-defined)"},
    {"release", "operating system release"},
    {"version", "operating system version"},
    {"machine", "hardware identifier"},
    {nullptr, nullptr},
};
// As with times_result, the five fields are all tuple items and the count must grow along with the
// table.
KvStructSequence_Description unameDesc = {
    "nt.uname_result",
    "uname_result: Result from os.uname().\n\n"
    "This object may be accessed either as a tuple of\n"
    "  (sysname, nodename, release, version, machine),\n"
    "or via the attributes sysname, nodename, release, version, and machine.\n\n"
    "See os.uname for more information.",
    unameFields, 5,
};

// Makes one result type, keeps it in the state field and adds it under its attribute name.
int addResultType(KvObject *module, KvStructSequence_Description *desc, KvObject **field, const char *name) noexcept {
    KvTypeObject *type = KvStructSequence_NewType(desc);
    if (!type) return -1;
    *field = reinterpret_cast<KvObject *>(type);
    // The state keeps the reference made by KvStructSequence_NewType, and the module takes another
    // for its attribute. If adding fails, the state still owns the type, and ntClear releases it,
    // so nothing is undone here.
    return KvModule_AddObjectRef(module, name, *field);
}
// Declared ahead because statResultNew compares against the definition, while ntModuleDef can only
// be written after the functions it lists.
KvModuleDef *ntDefinition() noexcept;

// A stat_result built from a short sequence gets its float times from the integer ones.
KvObject *statResultNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *name = KvUnicode_FromString("nt");
    // A constructor receives the type and no module, so the module is found by name among those
    // imported. An absent module gives null without an error, hence the separate RuntimeError
    // below.
    KvObject *module = name ? KvImport_GetModule(name) : nullptr;
    Kv_XDECREF(name);
    if (!module) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "the nt module is not imported");
        return nullptr;
    }
    // Another object may stand under the name "nt". Its state would not be a KvOSModuleState, so
    // the definition is compared before stateOf is read. The function pointer is copied out before
    // the module reference is dropped, and a null base covers both a foreign module and a state
    // not yet filled.
    KvNewFn base = KvModule_GetDef(module) == ntDefinition() ? stateOf(module)->stat_result_base_new : nullptr;
    Kv_DECREF(module);
    if (!base) {
        KvErr_SetString(KvExc_RuntimeError, "the nt module has no stat_result constructor");
        return nullptr;
    }
    // This is the constructor the type had before ntExec replaced it. It checks the sequence and
    // sets the attributes not supplied to None.
    KvObject *result = base(type, args, kwargs);
    if (!result) return nullptr;
    for (int i = 7; i <= 9; ++i) {
        // Items 7, 8 and 9 are the integer times and 10, 11 and 12 the float ones, so i + 3 pairs
        // them. A sequence of ten items with 5 as its eighth gives st_atime 5 where it would be
        // None; a time that was supplied is kept.
        KvObject *old = KvStructSequence_GetItem(result, i + 3);
        if (old == Kv_None) {
            // KvStructSequence_GetItem lends its reference, and KvStructSequence_SetItem takes one
            // over without releasing what the slot held. So the integer gets a new reference, and
            // the old None is released by hand on the next line.
            KvStructSequence_SetItem(result, i + 3, Kv_NewRef(KvStructSequence_GetItem(result, i)));
            Kv_DECREF(old);
        }
    }
    return result;
}

// ---- module definition ----

struct IntConstant {
    const char *name;
    Kv_long value;
};

// The numbers are written out and not taken from host headers, whose flags can differ: 1024 is
// O_EXCL here but O_APPEND on x86 Linux. Code that passes these flags to a host call has to
// translate them.
const IntConstant kConstants[] = {
    {"F_OK", 0}, {"R_OK", 4}, {"W_OK", 2}, {"X_OK", 1}, {"TMP_MAX", 2147483647},
    {"O_RDONLY", 0}, {"O_WRONLY", 1}, {"O_RDWR", 2}, {"O_APPEND", 8}, {"O_CREAT", 256},
    {"O_EXCL", 1024}, {"O_TRUNC", 512}, {"O_BINARY", 32768},
    {"O_TEXT", 16384}, {"O_NOINHERIT", 128}, {"O_SHORT_LIVED", 4096}, {"O_TEMPORARY", 64},
    {"O_RANDOM", 16}, {"O_SEQUENTIAL", 32}, {"EX_OK", 0}, {"P_WAIT", 0}, {"P_NOWAIT", 1},
    {"P_NOWAITO", 3}, {"P_OVERLAY", 2}, {"P_DETACH", 4},
    {"_LOAD_LIBRARY_SEARCH_DEFAULT_DIRS", 4096}, {"_LOAD_LIBRARY_SEARCH_APPLICATION_DIR", 512},
    {"_LOAD_LIBRARY_SEARCH_SYSTEM32", 2048}, {"_LOAD_LIBRARY_SEARCH_USER_DIRS", 1024},
    {"_LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR", 256},
};

// Runs once for each module object, possibly in several interpreters at once. It stops at the
// first failure with -1 and the exception set; what the state holds by then is left to ntClear,
// and only local references need releasing here.
int ntExec(KvObject *module) noexcept {
    KvOSModuleState *state = stateOf(module);
    // KvModule_Add takes over the reference even when it fails, and accepts null as a failure with
    // the exception already set. The snapshot can therefore be passed without a check of its own.
    if (KvModule_Add(module, "environ", environSnapshot()) < 0) return -1;
    for (const IntConstant &c : kConstants)
        if (KvModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    // nt.error is OSError itself under a second name, so an except clause for either catches both.
    if (KvModule_AddObjectRef(module, "error", KvExc_OSError) < 0) return -1;

    // Filled once: interpreters under their own locks run this at the same time.
    static std::once_flag unnamedFields;
    std::call_once(unnamedFields, [] {
        for (int i = 7; i <= 9; ++i) statResultFields[i].name = KvStructSequence_UnnamedField;
    });
    // Has to come after the call_once, since the type reads the field names from statResultFields
    // when it is made. It does not use addResultType because its constructor is changed below.
    KvTypeObject *statType = KvStructSequence_NewType(&statResultDesc);
    if (!statType) return -1;
    state->stat_result_type = reinterpret_cast<KvObject *>(statType);
    if (KvModule_AddObjectRef(module, "stat_result", state->stat_result_type) < 0) return -1;
    // The old constructor must be saved before it is overwritten, because statResultNew calls it
    // through the state. Were the order reversed, the saved pointer would be statResultNew and it
    // would call itself without end. The type is new for this module, so no other module is
    // affected.
    state->stat_result_base_new = statType->tp_new;
    statType->tp_new = statResultNew;

    if (addResultType(module, &statvfsDesc, &state->statvfs_result_type, "statvfs_result") < 0) return -1;
    if (addResultType(module, &terminalSizeDesc, &state->terminal_size_type, "terminal_size") < 0) return -1;
    if (scandirExecTypes(module) < 0) return -1;
    if (addResultType(module, &timesDesc, &state->times_result_type, "times_result") < 0) return -1;
    if (addResultType(module, &unameDesc, &state->uname_result_type, "uname_result") < 0) return -1;

    // The int for one second in nanoseconds and the name below are made once here, so that
    // functions using them need no allocation of their own for each call.
    state->ns_per_second = KvLong_FromLong(1000000000);
    if (!state->ns_per_second) return -1;
    state->st_mode_name = KvUnicode_InternFromString("st_mode");
    if (!state->st_mode_name) return -1;

    // A list of the names of available features, kept as the private attribute _have_functions.
    // Only the two names written in the loop are reported.
    KvObject *have = KvList_New(0);
    if (!have) return -1;
    for (const char *name : {"HAVE_FTRUNCATE", "MS_WINDOWS"}) {
        KvObject *text = KvUnicode_FromString(name);
        // KvList_Append takes its own reference, so text is released whether or not it was added.
        // A null text counts as a failed append.
        int rc = text ? KvList_Append(have, text) : -1;
        Kv_XDECREF(text);
        if (rc < 0) {
            Kv_DECREF(have);
            return -1;
        }
    }
    // The reference to have passes to KvModule_Add in success and failure alike, so it must not be
    // released after this call.
    return KvModule_Add(module, "_have_functions", have);
}

// Reports each object held in the state to the garbage collector. A new object field has to be
// added both here and in ntClear: left out here, a cycle through it is never found; left out
// there, it leaks. stat_result_base_new is a plain function pointer and needs neither.
int ntTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    KvOSModuleState *s = stateOf(module);
    // The collector can reach a module whose state has not been allocated yet, so null is an
    // ordinary case here and in ntClear.
    if (!s) return 0;
    Kv_VISIT(s->ns_per_second);
    Kv_VISIT(s->dir_entry_type);
    Kv_VISIT(s->scandir_iterator_type);
    Kv_VISIT(s->stat_result_type);
    Kv_VISIT(s->statvfs_result_type);
    Kv_VISIT(s->terminal_size_type);
    Kv_VISIT(s->times_result_type);
    Kv_VISIT(s->uname_result_type);
    Kv_VISIT(s->st_mode_name);
    return 0;
}

// Kv_CLEAR sets each field to null before it drops the reference, so code run by a destructor
// cannot meet a dead pointer, and a second call finds nothing to release.
int ntClear(KvObject *module) noexcept {
    KvOSModuleState *s = stateOf(module);
    if (!s) return 0;
    Kv_CLEAR(s->ns_per_second);
    Kv_CLEAR(s->dir_entry_type);
    Kv_CLEAR(s->scandir_iterator_type);
    Kv_CLEAR(s->stat_result_type);
    Kv_CLEAR(s->statvfs_result_type);
    Kv_CLEAR(s->terminal_size_type);
    Kv_CLEAR(s->times_result_type);
    Kv_CLEAR(s->uname_result_type);
    Kv_CLEAR(s->st_mode_name);
    return 0;
}

// A module can be freed without the collector having cleared it first, so the references are
// dropped here as well; after an earlier ntClear this does nothing.
void ntFree(void *module) noexcept { ntClear(static_cast<KvObject *>(module)); }

constexpr const char kModuleDoc[] =
    "This module provides access to operating system functionality that is\n"
    "standardized by the C Standard and the POSIX standard (a thinly\n"
    "disguised Unix interface).  Refer to the library manual and\n"
    "corresponding Unix manual entries for more information on calls.";

// The flags must agree with each function's parameters, as KV_CFUNC casts the pointer and the
// compiler no longer checks it. METH_ONEARG passes the argument itself, METH_ARGTUPLE a tuple, and
// METH_KWARGS adds a third parameter for keywords. The text up to "--" and the blank line in each
// docstring is read as the signature shown by introspection, so it has to match the names the
// function parses. The null entry ends the table.
KvMethodEntry ntMethods[] = {
    {"stat", KV_CFUNC(ntStat), METH_ARGTUPLE | METH_KWARGS,
     "stat($module, /, path, *, dir_fd=None, follow_symlinks=True)\n--\n\n"
     "Perform a stat system call on the given path."},
    {"access", KV_CFUNC(ntAccess), METH_ARGTUPLE | METH_KWARGS,
     "access($module, /, path, mode, *, dir_fd=None, effective_ids=False, follow_symlinks=True)\n--\n\n"
     "Use the real uid/gid to test for access to a path."},
    {"chmod", KV_CFUNC(ntChmod), METH_ARGTUPLE | METH_KWARGS,
     "chmod($module, /, path, mode, *, dir_fd=None, follow_symlinks=(os.name != 'nt'))\n--\n\n"
     "Change the access permissions of a file."},
    {"fchmod", KV_CFUNC(ntFchmod), METH_ARGTUPLE | METH_KWARGS,
     "fchmod($module, /, fd, mode)\n--\n\nSet or clear the read-only attribute of an open file.\n\n"
     "The file becomes writable when mode holds stat.S_IWRITE, read-only otherwise."},
    {"lchmod", KV_CFUNC(ntLchmod), METH_ARGTUPLE | METH_KWARGS,
     "lchmod($module, /, path, mode)\n--\n\nSet or clear the read-only attribute of path itself, not following a link.\n\n"
     "The file becomes writable when mode holds stat.S_IWRITE, read-only otherwise."},
    {"chdir", KV_CFUNC(ntChdir), METH_ARGTUPLE | METH_KWARGS,
     "chdir($module, /, path)\n--\n\nChange the current working directory to the specified path."},
    {"getcwd", KV_CFUNC(ntGetcwd), METH_ZEROARGS, "getcwd($module, /)\n--\n\nReturn a unicode string representing the current working directory."},
    {"getcwdb", KV_CFUNC(ntGetcwdb), METH_ZEROARGS, "getcwdb($module, /)\n--\n\nReturn a bytes string representing the current working directory."},
    {"link", KV_CFUNC(ntLink), METH_ARGTUPLE | METH_KWARGS,
     "link($module, /, src, dst, *, src_dir_fd=None, dst_dir_fd=None, follow_symlinks=(os.name != 'nt'))\n--\n\n"
     "Create a hard link to a file."},
    {"listdir", KV_CFUNC(ntListdir), METH_ARGTUPLE | METH_KWARGS,
     "listdir($module, /, path=None)\n--\n\nReturn a list containing the names of the files in the directory."},
    {"listdrives", KV_CFUNC(ntListdrives), METH_ZEROARGS,
     "listdrives($module, /)\n--\n\nReturn a list containing the names of drives in the system.\n\n"
     "A drive name typically looks like 'C:\\\\'."},
    {"listmounts", KV_CFUNC(ntListmounts), METH_ARGTUPLE | METH_KWARGS,
     "listmounts($module, /, volume)\n--\n\nThe mount points of a volume named by its GUID path (see listvolumes())."},
    {"listvolumes", KV_CFUNC(ntListvolumes), METH_ZEROARGS,
     "listvolumes($module, /)\n--\n\nThe volumes of the system, as volume GUID paths."},
    {"lstat", KV_CFUNC(ntLstat), METH_ARGTUPLE | METH_KWARGS,
     "lstat($module, /, path, *, dir_fd=None)\n--\n\nPerform a stat system call on the given path, without following symbolic links."},
    {"mkdir", KV_CFUNC(ntMkdir), METH_ARGTUPLE | METH_KWARGS,
     "mkdir($module, /, path, mode=511, *, dir_fd=None)\n--\n\nCreate a directory."},
    {"readlink", KV_CFUNC(ntReadlink), METH_ARGTUPLE | METH_KWARGS,
     "readlink($module, /, path, *, dir_fd=None)\n--\n\nReturn a string representing the path to which the symbolic link points."},
    {"rename", KV_CFUNC(ntRename), METH_ARGTUPLE | METH_KWARGS,
     "rename($module, /, src, dst, *, src_dir_fd=None, dst_dir_fd=None)\n--\n\nRename a file or directory."},
    {"replace", KV_CFUNC(ntReplace), METH_ARGTUPLE | METH_KWARGS,
     "replace($module, /, src, dst, *, src_dir_fd=None, dst_dir_fd=None)\n--\n\n"
     "Rename a file or directory, overwriting the destination."},
    {"rmdir", KV_CFUNC(ntRmdir), METH_ARGTUPLE | METH_KWARGS,
     "rmdir($module, /, path, *, dir_fd=None)\n--\n\nRemove a directory."},
    {"symlink", KV_CFUNC(ntSymlink), METH_ARGTUPLE | METH_KWARGS,
     "symlink($module, /, src, dst, target_is_directory=False, *, dir_fd=None)\n--\n\n"
     "Create a symbolic link pointing to src named dst."},
    {"system", KV_CFUNC(ntSystem), METH_ARGTUPLE | METH_KWARGS,
     "system($module, /, command)\n--\n\nExecute the command in a subshell."},
    {"umask", KV_CFUNC(ntUmask), METH_ONEARG, "umask($module, mask, /)\n--\n\nSet the current numeric umask and return the previous umask."},
    {"unlink", KV_CFUNC(ntUnlink), METH_ARGTUPLE | METH_KWARGS,
     "unlink($module, /, path, *, dir_fd=None)\n--\n\nRemove a file (same as remove())."},
    {"remove", KV_CFUNC(ntRemove), METH_ARGTUPLE | METH_KWARGS,
     "remove($module, /, path, *, dir_fd=None)\n--\n\nRemove a file (same as unlink())."},
    {"utime", KV_CFUNC(ntUtime), METH_ARGTUPLE | METH_KWARGS,
     "utime($module, /, path, times=None, *, ns=<unrepresentable>, dir_fd=None, follow_symlinks=True)\n--\n\n"
     "Set the access and modified time of path."},
    {"times", KV_CFUNC(ntTimes), METH_ZEROARGS, "times($module, /)\n--\n\nReturn a collection containing process timing information."},
    {"_exit", KV_CFUNC(ntExit), METH_ARGTUPLE | METH_KWARGS,
     "_exit($module, /, status)\n--\n\nExit to the system with specified status, without normal exit processing."},
    {"execv", KV_CFUNC(ntExecv), METH_ARGTUPLE,
     "execv($module, path, argv, /)\n--\n\nReplace this process with the program at path, given the argument list argv."},
    {"execve", KV_CFUNC(ntExecve), METH_ARGTUPLE | METH_KWARGS,
     "execve($module, /, path, argv, env)\n--\n\nReplace this process with the program at path, given argv and the environment mapping env."},
    {"spawnv", KV_CFUNC(ntSpawnv), METH_ARGTUPLE,
     "spawnv($module, mode, path, argv, /)\n--\n\nStart the program at path with the argument list argv.\n\n"
     "With P_WAIT the result is its exit code, with P_NOWAIT a process handle for waitpid()."},
    {"spawnve", KV_CFUNC(ntSpawnve), METH_ARGTUPLE,
     "spawnve($module, mode, path, argv, env, /)\n--\n\nStart the program at path with argv and the environment mapping env.\n\n"
     "With P_WAIT the result is its exit code, with P_NOWAIT a process handle for waitpid()."},
    {"getpid", KV_CFUNC(ntGetpid), METH_ZEROARGS, "getpid($module, /)\n--\n\nReturn the current process id."},
    {"getppid", KV_CFUNC(ntGetppid), METH_ZEROARGS,
     "getppid($module, /)\n--\n\nReturn the parent's process id.\n\n"
     "If the parent process has already exited, Windows machines will still\n"
     "return its id; others systems will return the id of the 'init' process (1)."},
    {"getlogin", KV_CFUNC(ntGetlogin), METH_ZEROARGS,
     "getlogin($module, /)\n--\n\nReturn the actual login name."},
    {"kill", KV_CFUNC(ntKill), METH_ARGTUPLE,
     "kill($module, pid, signal, /)\n--\n\nKill a process with a signal."},
    {"startfile", KV_CFUNC(ntStartfile), METH_ARGTUPLE | METH_KWARGS,
     "startfile($module, /, filepath, operation=<unrepresentable>, arguments=<unrepresentable>, cwd=None, show_cmd=1)\n--\n\n"
     "Open filepath with the program the system associates with it."},
    {"waitpid", KV_CFUNC(ntWaitpid), METH_ARGTUPLE,
     "waitpid($module, pid, options, /)\n--\n\nWait until the process behind the handle pid ends.\n\n"
     "The result is (pid, exit code << 8); options is passed on unchanged."},
    {"open", KV_CFUNC(ntOpen), METH_ARGTUPLE | METH_KWARGS,
     "open($module, /, path, flags, mode=511, *, dir_fd=None)\n--\n\nOpen a file for low level IO.  Returns a file descriptor (integer)."},
    {"close", KV_CFUNC(ntClose), METH_ARGTUPLE | METH_KWARGS,
     "close($module, /, fd)\n--\n\nClose a file descriptor."},
    {"closerange", KV_CFUNC(ntCloserange), METH_ARGTUPLE,
     "closerange($module, fd_low, fd_high, /)\n--\n\nCloses all file descriptors in [fd_low, fd_high), ignoring errors."},
    {"device_encoding", KV_CFUNC(ntDeviceEncoding), METH_ARGTUPLE | METH_KWARGS,
     "device_encoding($module, /, fd)\n--\n\nReturn a string describing the encoding of a terminal's file descriptor.\n\n"
     "The file descriptor must be attached to a terminal.\nIf the device is not a terminal, return None."},
    {"dup", KV_CFUNC(ntDup), METH_ONEARG, "dup($module, fd, /)\n--\n\nReturn a duplicate of a file descriptor."},
    {"dup2", KV_CFUNC(ntDup2), METH_ARGTUPLE | METH_KWARGS,
     "dup2($module, /, fd, fd2, inheritable=True)\n--\n\nDuplicate file descriptor."},
    {"lseek", KV_CFUNC(ntLseek), METH_ARGTUPLE,
     "lseek($module, fd, position, whence, /)\n--\n\nSet the position of a file descriptor.  Return the new position."},
    {"read", KV_CFUNC(ntRead), METH_ARGTUPLE, "read($module, fd, length, /)\n--\n\nRead from a file descriptor.  Returns a bytes object."},
    {"readinto", KV_CFUNC(ntReadinto), METH_ARGTUPLE,
     "readinto($module, fd, buffer, /)\n--\n\nRead from the descriptor fd into a writable bytes-like buffer.\n\n"
     "Returns how many bytes were read: 0 at end of file or for an empty buffer."},
    {"write", KV_CFUNC(ntWrite), METH_ARGTUPLE, "write($module, fd, data, /)\n--\n\nWrite a bytes object to a file descriptor."},
    {"fstat", KV_CFUNC(ntFstat), METH_ARGTUPLE | METH_KWARGS,
     "fstat($module, /, fd)\n--\n\nPerform a stat system call on the given file descriptor."},
    {"isatty", KV_CFUNC(ntIsatty), METH_ONEARG,
     "isatty($module, fd, /)\n--\n\nReturn True if the fd is connected to a terminal."},
    {"pipe", KV_CFUNC(ntPipe), METH_ZEROARGS,
     "pipe($module, /)\n--\n\nCreate a pipe.\n\nReturns a tuple of two file descriptors:\n  (read_fd, write_fd)"},
    {"ftruncate", KV_CFUNC(ntFtruncate), METH_ARGTUPLE,
     "ftruncate($module, fd, length, /)\n--\n\nTruncate a file, specified by file descriptor, to a specific length."},
    {"truncate", KV_CFUNC(ntTruncate), METH_ARGTUPLE | METH_KWARGS,
     "truncate($module, /, path, length)\n--\n\nTruncate a file, specified by path, to a specific length."},
    {"putenv", KV_CFUNC(ntPutenv), METH_ARGTUPLE, "putenv($module, name, value, /)\n--\n\nChange or add an environment variable."},
    {"unsetenv", KV_CFUNC(ntUnsetenv), METH_ONEARG, "unsetenv($module, name, /)\n--\n\nDelete an environment variable."},
    {"strerror", KV_CFUNC(ntStrerror), METH_ONEARG,
     "strerror($module, code, /)\n--\n\nTranslate an error code to a message string."},
    {"fsync", KV_CFUNC(ntFsync), METH_ARGTUPLE | METH_KWARGS,
     "fsync($module, /, fd)\n--\n\nForce write of fd to disk."},
    {"abort", KV_CFUNC(ntAbort), METH_ZEROARGS,
     "abort($module, /)\n--\n\nAbort the interpreter immediately.\n\n"
     "This function 'dumps core' or otherwise fails in the hardest way possible\n"
     "on the hosting operating system.  This function never returns."},
    {"_getfullpathname", KV_CFUNC(ntGetfullpathname), METH_ONEARG, "_getfullpathname($module, path, /)\n--\n\n"},
    {"_getdiskusage", KV_CFUNC(ntGetdiskusage), METH_ARGTUPLE | METH_KWARGS,
     "_getdiskusage($module, /, path)\n--\n\nReturn disk usage statistics about the given path as a (total, free) tuple."},
    {"_getfinalpathname", KV_CFUNC(ntGetfinalpathname), METH_ONEARG,
     "_getfinalpathname($module, path, /)\n--\n\nA helper function for samepath on windows."},
    {"_findfirstfile", KV_CFUNC(ntFindfirstfile), METH_ONEARG,
     "_findfirstfile($module, path, /)\n--\n\nA function to get the real file name without accessing the file in Windows."},
    {"_getvolumepathname", KV_CFUNC(ntGetvolumepathname), METH_ARGTUPLE | METH_KWARGS,
     "_getvolumepathname($module, /, path)\n--\n\nA helper function for ismount on Win32."},
    {"_path_splitroot", KV_CFUNC(ntPathSplitroot), METH_ONEARG,
     "_path_splitroot($module, path, /)\n--\n\nRemoves everything after the root on Win32."},
    {"_path_splitroot_ex", KV_CFUNC(ntPathSplitrootEx), METH_ONEARG,
     "_path_splitroot_ex($module, path, /)\n--\n\nSplit a pathname into drive, root and tail."},
    {"_path_normpath", KV_CFUNC(ntPathNormpath), METH_ARGTUPLE | METH_KWARGS,
     "_path_normpath($module, /, path)\n--\n\nNormalize path, eliminating double slashes, etc."},
    {"urandom", KV_CFUNC(ntUrandom), METH_ONEARG,
     "urandom($module, size, /)\n--\n\nReturn a bytes object containing random bytes suitable for cryptographic use."},
    {"get_terminal_size", KV_CFUNC(ntGetTerminalSize), METH_ARGTUPLE,
     "get_terminal_size($module, fd=<unrepresentable>, /)\n--\n\nReturn the size of the terminal window as (columns, lines)."},
    {"cpu_count", KV_CFUNC(ntCpuCount), METH_ZEROARGS,
     "cpu_count($module, /)\n--\n\nReturn the number of logical CPUs in the system."},
    {"get_inheritable", KV_CFUNC(ntGetInheritable), METH_ONEARG,
     "get_inheritable($module, fd, /)\n--\n\nGet the close-on-exe flag of the specified file descriptor."},
    {"set_inheritable", KV_CFUNC(ntSetInheritable), METH_ARGTUPLE,
     "set_inheritable($module, fd, inheritable, /)\n--\n\nSet the inheritable flag of the specified file descriptor."},
    {"get_handle_inheritable", KV_CFUNC(ntGetHandleInheritable), METH_ONEARG,
     "get_handle_inheritable($module, handle, /)\n--\n\nWhether child processes inherit the handle."},
    {"set_handle_inheritable", KV_CFUNC(ntSetHandleInheritable), METH_ARGTUPLE,
     "set_handle_inheritable($module, handle, inheritable, /)\n--\n\nSet whether child processes inherit the handle."},
    {"get_blocking", KV_CFUNC(ntGetBlocking), METH_ONEARG,
     "get_blocking($module, fd, /)\n--\n\nGet the blocking mode of the file descriptor.\n\n"
     "Return False if the pipe behind it does not wait (PIPE_NOWAIT), True otherwise."},
    {"set_blocking", KV_CFUNC(ntSetBlocking), METH_ARGTUPLE,
     "set_blocking($module, fd, blocking, /)\n--\n\nSet the blocking mode of the specified file descriptor.\n\n"
     "Make the pipe behind it not wait (PIPE_NOWAIT) if blocking is False,\nwait otherwise."},
    {"scandir", KV_CFUNC(ntScandir), METH_ARGTUPLE | METH_KWARGS,
     "scandir($module, /, path=None)\n--\n\nReturn an iterator of DirEntry objects for given path."},
    {"fspath", KV_CFUNC(ntFspath), METH_ARGTUPLE | METH_KWARGS,
     "fspath($module, /, path)\n--\n\nReturn the file system path representation of the object.\n\n"
     "If the object is str or bytes, then allow it to pass through as-is. If the\n"
     "object defines __fspath__(), then return the result of that method. All other\n"
     "types raise a TypeError."},
    {"_add_dll_directory", KV_CFUNC(ntAddDllDirectory), METH_ARGTUPLE | METH_KWARGS,
     "_add_dll_directory($module, /, path)\n--\n\nAdd a directory to the DLL search path.\n\n"
     "Returns a cookie for _remove_dll_directory()."},
    {"_remove_dll_directory", KV_CFUNC(ntRemoveDllDirectory), METH_ARGTUPLE | METH_KWARGS,
     "_remove_dll_directory($module, /, cookie)\n--\n\nTake back a directory added with _add_dll_directory(), given its cookie."},
    {"waitstatus_to_exitcode", KV_CFUNC(ntWaitstatusToExitcode), METH_ARGTUPLE | METH_KWARGS,
     "waitstatus_to_exitcode($module, /, status)\n--\n\nConvert a wait status to an exit code."},
    {"_path_isdevdrive", KV_CFUNC(ntPathIsdevdrive), METH_ARGTUPLE | METH_KWARGS,
     "_path_isdevdrive($module, /, path)\n--\n\nDetermines whether the specified path is on a Windows Dev Drive."},
    {"_path_isdir", KV_CFUNC(ntPathIsdir), METH_ONEARG,
     "_path_isdir($module, path, /)\n--\n\nReturn true if the pathname refers to an existing directory."},
    {"_path_isfile", KV_CFUNC(ntPathIsfile), METH_ARGTUPLE | METH_KWARGS,
     "_path_isfile($module, /, path)\n--\n\nTest whether a path is a regular file"},
    {"_path_islink", KV_CFUNC(ntPathIslink), METH_ARGTUPLE | METH_KWARGS,
     "_path_islink($module, /, path)\n--\n\nTest whether a path is a symbolic link"},
    {"_path_isjunction", KV_CFUNC(ntPathIsjunction), METH_ARGTUPLE | METH_KWARGS,
     "_path_isjunction($module, /, path)\n--\n\nTest whether a path is a junction"},
    {"_path_exists", KV_CFUNC(ntPathExists), METH_ARGTUPLE | METH_KWARGS,
     "_path_exists($module, /, path)\n--\n\nTest whether a path exists.  Returns False for broken symbolic links."},
    {"_path_lexists", KV_CFUNC(ntPathLexists), METH_ARGTUPLE | METH_KWARGS,
     "_path_lexists($module, /, path)\n--\n\nTest whether a path exists.  Returns True for broken symbolic links."},
    {"_supports_virtual_terminal", KV_CFUNC(ntSupportsVirtualTerminal), METH_ZEROARGS,
     "_supports_virtual_terminal($module, /)\n--\n\nChecks if virtual terminal is supported in windows"},
    {"_inputhook", KV_CFUNC(ntInputhook), METH_ZEROARGS,
     "_inputhook($module, /)\n--\n\nCalls KvOS_InputHook dropping the GIL first"},
    {"_is_inputhook_installed", KV_CFUNC(ntIsInputhookInstalled), METH_ZEROARGS,
     "_is_inputhook_installed($module, /)\n--\n\nChecks if KvOS_InputHook is set"},
    {"_create_environ", KV_CFUNC(ntCreateEnviron), METH_ZEROARGS,
     "_create_environ($module, /)\n--\n\nCreate the environment dictionary."},
    {nullptr, nullptr, 0, nullptr},
};

// Both version fields come from the headers this is compiled with. The module uses internal
// interfaces, as the flag says, and so belongs to exactly that runtime.
KvABIInfo ntAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// With per-interpreter locks declared as supported, ntExec and the functions can run at the same
// time in different interpreters. Objects must therefore stay in the module state, and static data
// may be changed only under a guard such as the once_flag in ntExec. The zero entry ends the list.
KvSlotEntry ntSlots[] = {
    {Kv_mod_abi, &ntAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(ntExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// The size makes the runtime allocate one KvOSModuleState for each module object, which is where
// stateOf finds it. The last three functions look after that memory's references: traverse for the
// collector, clear to break cycles, and free at the end.
KvModuleDef ntModuleDef = {KvModuleDef_HEAD_INIT, "nt", kModuleDoc, sizeof(KvOSModuleState), ntMethods,
                           ntSlots, ntTraverse, ntClear, ntFree};

// Gives statResultNew the address that identifies this module's definition.
KvModuleDef *ntDefinition() noexcept { return &ntModuleDef; }

}  // namespace
}  // namespace kv::nt

extern "C" {

// The C interface to the same code as nt.fspath. It returns a new reference, or null with an
// exception set, and needs a non-null object because the type is examined at once.
KV_EXPORT KvObject *KvOS_FSPath(KvObject *path) noexcept { return kv::nt::fspathImpl(path); }

KV_EXPORT void KvOS_AfterFork(void) noexcept {}

// Returns the definition and not a finished module: the import system creates the module object
// from it and then runs the slots. Each interpreter that imports nt thus gets its own module and
// state.
KV_EXPORT KvObject *KvInit_nt(void) noexcept { return KvModuleDef_Init(&kv::nt::ntModuleDef); }

}  // extern "C"
