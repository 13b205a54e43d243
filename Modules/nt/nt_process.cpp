// Modules/nt/nt_process.cpp: replacing the process, spawning programs, waiting for them,
// signalling and ending them, through the C runtime's process calls and the Windows
// process functions of windows/. Arguments reach the new program as the vector given:
// nothing here builds a command line for a shell, apart from `system`, whose job that is.

#include "nt_internal.h"

#include <errno.h>
#include <string.h>

#include "internal/codecs.h"
#include "internal/state.h"
#include "../windows/winapi.h"
#include "../windows/winapi_process.h"

namespace kv::nt {
namespace {

// Checks the caller's arguments, turns paths, argument lists and environments into wide strings,
// and hands them to the process calls of the C runtime and Windows. execCommon and spawnCommon
// each serve two entry points; both fill WideArray objects through fsDecodeToWide and raise the
// audit event after conversion, just before the call. Calls into the C runtime run under a
// SilentCrt, and spawning, waiting and `system` also give up the interpreter lock. A process
// started by spawnCommon can be waited for in ntWaitpid, whose packed status
// ntWaitstatusToExitcode unpacks.
struct PathHold {
    KvPathArg arg;
    // Runs on early returns too, so releasePathArg must cope with a record that was never
    // converted: ntStartfile leaves with `cwd` untouched when `filepath` is refused.
    ~PathHold() { releasePathArg(&arg); }
};

// Bad arguments reach the C runtime's process calls as error returns, not as an end of
// the process, while one of these lives.
struct SilentCrt {
    // The handler this thread had before, put back by the destructor so that nested holders unwind
    // in order.
    win::CrtInvalidParameterHandler previous;
    // The handler belongs to the thread, so the object must be made and destroyed on the thread
    // that makes the C runtime call.
    SilentCrt() noexcept
        : previous(win::crtSetThreadLocalInvalidParameterHandler(_Kv_SilentInvalidParameterHandler)) {}
    ~SilentCrt() { win::crtSetThreadLocalInvalidParameterHandler(previous); }
};

// A null-terminated array of wide strings in the memory domain, freed with its owner.
struct WideArray {
    // Null until allocate succeeds, in which case the destructor has nothing to free. After each
    // finished item, items[count] is null, the end mark the C runtime looks for.
    Kv_wchar **items = nullptr;
    // Strings owned so far, not the capacity. It rises after a string is stored, so a failure at
    // index 2 of 5 frees items 0 and 1 and leaves the uninitialized slots alone.
    Kv_ssize_t count = 0;
    ~WideArray() {
        if (!items) return;
        for (Kv_ssize_t i = 0; i < count; i++) KvMem_Free(items[i]);
        KvMem_Free(items);
    }
    // Reserves n + 1 pointers, the extra one for the closing null: n = 3 takes four. Call it once
    // per object, since a second call would lose the first block.
    bool allocate(Kv_ssize_t n) noexcept {
        // Refuses a negative count, and one so large that (n + 1) * sizeof(pointer) would wrap
        // around to a small block.
        if (n < 0 || static_cast<size_t>(n) >= SIZE_MAX / sizeof(Kv_wchar *) - 1) {
            KvErr_NoMemory();
            return false;
        }
        items = static_cast<Kv_wchar **>(KvMem_Malloc(static_cast<size_t>(n + 1) * sizeof(Kv_wchar *)));
        if (!items) {
            KvErr_NoMemory();
            return false;
        }
        items[0] = nullptr;
        return true;
    }
};

// Returns 1, or 0 with the error set. On success the caller owns *out and frees it with
// KvMem_Free, as WideArray does for its items.
int fsDecodeToWide(KvObject *obj, Kv_wchar **out) noexcept {
    KvObject *text = nullptr;
    if (!KvUnicode_FSDecoder(obj, &text)) return 0;
    *out = KvUnicode_AsWideCharString(text, nullptr);
    Kv_DECREF(text);
    return *out != nullptr;
}

/// Fills the array from the sequence's items; false with an exception.
bool makeArgvArray(KvObject *seq, Kv_ssize_t count, WideArray &out) noexcept {
    if (!out.allocate(count)) return false;
    for (Kv_ssize_t i = 0; i < count; i++) {
        // `count` was measured by the caller. If the list has shrunk since, this lookup fails with
        // an exception instead of reading past its end.
        KvObject *item = KvSequence_GetItem(seq, i);
        if (!item) return false;
        int ok = fsDecodeToWide(item, &out.items[i]);
        Kv_DECREF(item);
        if (!ok) return false;
        out.count = i + 1;
        out.items[i + 1] = nullptr;
    }
    return true;
}

/// A name is legal unless empty or holding "=" after its first character (the per-drive
/// current-directory variables begin with "=").
bool legalEnvName(KvObject *name) noexcept {
    // For "=C:" the search starts at index 1 and finds nothing, so the name is legal; "A=B" has
    // its "=" at index 1 and is refused.
    Kv_ssize_t n = KvUnicode_GET_LENGTH(name);
    if (n == 0) return false;
    return KvUnicode_FindChar(name, '=', 1, n, 1) < 0;
}

// Makes one "name=value" string per item, so PATH with C:\bin becomes PATH=C:\bin. The size taken
// first fixes the capacity: keys beyond it are not copied, and too few raise RuntimeError. On
// failure the strings made so far stay in `out` for its destructor.
bool makeEnvArray(KvObject *env, WideArray &out) noexcept {
    Kv_ssize_t count = KvMapping_Size(env);
    if (count < 0) return false;
    if (!out.allocate(count)) return false;
    KvObject *keys, *values;
    // An exact dict can be read directly. A subclass or another mapping may define its own keys()
    // and values(), so those methods are called instead.
    if (KvDict_CheckExact(env)) {
        keys = KvDict_Keys(env);
        values = KvDict_Values(env);
    } else {
        KvObject *keysName = KvUnicode_FromString("keys");
        KvObject *valuesName = KvUnicode_FromString("values");
        keys = keysName ? _KvMapping_MethodResultAsList(env, keysName) : nullptr;
        // Skipped when keys() failed, so that no further call runs while its exception is pending.
        values = valuesName && keys ? _KvMapping_MethodResultAsList(env, valuesName) : nullptr;
        Kv_XDECREF(keysName);
        Kv_XDECREF(valuesName);
    }
    // Stays false when either list is missing; the exception then comes from the call that failed.
    bool ok = false;
    if (keys && values) {
        if (!KvList_Check(keys) || !KvList_Check(values)) {
            KvErr_SetString(KvExc_TypeError, "env.keys() or env.values() is not a list");
        } else {
            ok = true;
            for (Kv_ssize_t i = 0; ok && i < count; i++) {
                // The lists may be shorter than the mapping claimed.
                if (i >= KvList_GET_SIZE(keys) || i >= KvList_GET_SIZE(values)) {
                    KvErr_SetString(KvExc_RuntimeError, "environment changed size during conversion");
                    ok = false;
                    break;
                }
                // Reset on each turn so that the three releases at the end of the body are right
                // whichever step failed.
                KvObject *key = nullptr, *value = nullptr, *entry = nullptr;
                if (!KvUnicode_FSDecoder(KvList_GET_ITEM(keys, i), &key) ||
                    !KvUnicode_FSDecoder(KvList_GET_ITEM(values, i), &value)) {
                    ok = false;
                } else if (!legalEnvName(key)) {
                    KvErr_SetString(KvExc_ValueError, "illegal environment variable name");
                    ok = false;
                } else {
                    // The name has to be checked before this join: afterwards "A=B" with value "C"
                    // could not be told from "A" with value "B=C".
                    entry = KvUnicode_FromFormat("%U=%U", key, value);
                    ok = entry && fsDecodeToWide(entry, &out.items[i]);
                    if (ok) {
                        out.count = i + 1;
                        out.items[i + 1] = nullptr;
                    }
                }
                Kv_XDECREF(key);
                Kv_XDECREF(value);
                Kv_XDECREF(entry);
            }
        }
    }
    Kv_XDECREF(keys);
    Kv_XDECREF(values);
    return ok;
}

// Looks at the subscript slot alone. An object that has it but lacks a size or keys() passes here
// and is refused later, in makeEnvArray.
bool hasMappingSubscript(KvObject *obj) noexcept {
    KvMappingSuite *m = Kv_TYPE(obj)->tp_as_map;
    return m && m->mp_subscript;
}

// Reads errno when called, so nothing that may change it can come between the failed call and this
// one. spawnCommon and ntWaitpid put their saved copy back first. The null result lets callers
// return it directly.
KvObject *crtErrnoOSError(KvObject *filename = nullptr) noexcept {
    return KvErr_SetFromErrnoWithFilenameObjects(KvExc_OSError, filename, nullptr);
}

// A successful exec does not come back, so every return from here is null with an exception set.
KvObject *execCommon(KvObject *pathObj, KvObject *argv, KvObject *env, bool withEnv) noexcept {
    // The exec replaces the whole process, other interpreters included, so it depends on a flag of
    // the calling interpreter.
    if (!(_KvInterpreterState_GET()->feature_flags & KV_FEATURE_EXEC)) {
        KvErr_SetString(KvExc_RuntimeError, "exec not supported for isolated subinterpreters");
        return nullptr;
    }
    PathHold path;
    path.arg.func_name = withEnv ? "execve" : "execv";
    if (!convertPathArg(pathObj, &path.arg)) return nullptr;
    if (!KvList_Check(argv) && !KvTuple_Check(argv)) {
        KvErr_SetString(KvExc_TypeError,
                        withEnv ? "execve: argv must be a tuple or list" : "execv() arg 2 must be a tuple or list");
        return nullptr;
    }
    Kv_ssize_t argc = KvObject_Size(argv);
    if (argc < 0) return nullptr;
    if (argc < 1) {
        KvErr_SetString(KvExc_ValueError, withEnv ? "execve: argv must not be empty" : "execv() arg 2 must not be empty");
        return nullptr;
    }
    if (withEnv && !hasMappingSubscript(env)) {
        KvErr_SetString(KvExc_TypeError, "execve: environment must be a mapping object");
        return nullptr;
    }
    WideArray args, envArray;
    if (!makeArgvArray(argv, argc, args)) return nullptr;
    // items[0] exists because argc is at least 1 and makeArgvArray has stored argc strings.
    if (args.items[0][0] == 0) {
        KvErr_SetString(KvExc_ValueError, withEnv ? "execve: argv first element cannot be empty"
                                                  : "execv() arg 2 first element cannot be empty");
        return nullptr;
    }
    if (withEnv && !makeEnvArray(env, envArray)) return nullptr;
    // Comes after all checks, so a hook sees arguments that were accepted, and a hook that raises
    // stops the exec. execv reports None in place of the environment.
    if (KvSys_Audit("os.exec", "OOO", path.arg.path_object, argv, withEnv ? env : Kv_None) < 0) return nullptr;
    {
        SilentCrt silent;
        win::crtWExecve(path.arg.wide_path, args.items, withEnv ? envArray.items : nullptr);
    }
    // The exec failed. `path` still holds the path object, so the OSError can name the file.
    return crtErrnoOSError(path.arg.path_object);
}

// Takes the whole argument tuple and counts it by hand: mode, path, argv and, for spawnve, env.
// Two items given to spawnv produce "spawnv expected 3 arguments, got 2".
KvObject *spawnCommon(KvObject *args, bool withEnv) noexcept {
    const char *name = withEnv ? "spawnve" : "spawnv";
    Kv_ssize_t given = KvTuple_GET_SIZE(args);
    Kv_ssize_t wanted = withEnv ? 4 : 3;
    if (given != wanted) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name, "", wanted, "s", given);
        return nullptr;
    }
    int mode = 0;
    if (toCInt(KvTuple_GET_ITEM(args, 0), &mode) < 0) return nullptr;
    PathHold path;
    path.arg.func_name = name;
    if (!convertPathArg(KvTuple_GET_ITEM(args, 1), &path.arg)) return nullptr;
    KvObject *argv = KvTuple_GET_ITEM(args, 2);
    KvObject *env = withEnv ? KvTuple_GET_ITEM(args, 3) : nullptr;
    if (!KvList_Check(argv) && !KvTuple_Check(argv)) {
        KvErr_Format(KvExc_TypeError, "%s() arg 2 must be a tuple or list", name);
        return nullptr;
    }
    Kv_ssize_t argc = KvObject_Size(argv);
    if (argc < 0) return nullptr;
    if (argc == 0) {
        KvErr_Format(KvExc_ValueError, "%s() arg 2 cannot be empty", name);
        return nullptr;
    }
    if (withEnv && !hasMappingSubscript(env)) {
        KvErr_SetString(KvExc_TypeError, "spawnve() arg 3 must be a mapping object");
        return nullptr;
    }
    WideArray argArray, envArray;
    if (!argArray.allocate(argc)) return nullptr;
    // The same conversion as makeArgvArray, written out so that a bad item's TypeError can be
    // reworded and an empty first string is refused before later items are converted.
    for (Kv_ssize_t i = 0; i < argc; i++) {
        KvObject *item = KvSequence_GetItem(argv, i);
        if (!item) return nullptr;
        int ok = fsDecodeToWide(item, &argArray.items[i]);
        Kv_DECREF(item);
        if (!ok) {
            // Just spawnv replaces the message, and just for a TypeError. Other errors, and all of
            // spawnve's, reach the caller as raised.
            if (!withEnv && KvErr_ExceptionMatches(KvExc_TypeError)) {
                KvErr_Clear();
                KvErr_SetString(KvExc_TypeError, "spawnv() arg 2 must contain only strings");
            }
            return nullptr;
        }
        argArray.count = i + 1;
        argArray.items[i + 1] = nullptr;
        if (i == 0 && argArray.items[0][0] == 0) {
            KvErr_SetString(KvExc_ValueError, "spawnv() arg 2 first element cannot be empty");
            return nullptr;
        }
    }
    if (withEnv && !makeEnvArray(env, envArray)) return nullptr;
    if (KvSys_Audit("os.spawn", "iOOO", mode, path.arg.path_object, argv, withEnv ? env : Kv_None) < 0) return nullptr;
    intptr_t result;
    int err;
    // From here to KvEval_RestoreThread no object may be touched; the call works on C strings
    // owned by `path`, `argArray` and `envArray`.
    KvThreadState *save = KvEval_SaveThread();
    {
        SilentCrt silent;
        result = win::crtWSpawnve(mode, path.arg.wide_path, argArray.items, withEnv ? envArray.items : nullptr);
        // Copied at once, because restoring the handler and taking the interpreter lock back may
        // both change errno.
        err = errno;
    }
    KvEval_RestoreThread(save);
    if (result == -1) {
        errno = err;
        return crtErrnoOSError();
    }
    // Depending on the mode, the C runtime gives an exit status or a process handle. A handle is
    // pointer-sized, hence Kv_ssize_t rather than int.
    return KvLong_FromSsize_t(static_cast<Kv_ssize_t>(result));
}

}  // namespace

KvObject *ntExecv(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t given = KvTuple_GET_SIZE(args);
    if (given != 2) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "execv", "", Kv_ssize_t{2}, "s",
                     given);
        return nullptr;
    }
    return execCommon(KvTuple_GET_ITEM(args, 0), KvTuple_GET_ITEM(args, 1), nullptr, false);
}

KvObject *ntExecve(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", "argv", "env", nullptr};
    KvObject *pathObj = nullptr, *argv = nullptr, *env = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OOO:execve", kwlist, &pathObj, &argv, &env)) return nullptr;
    return execCommon(pathObj, argv, env, true);
}

KvObject *ntSpawnv(KvObject *, KvObject *args) noexcept { return spawnCommon(args, false); }
KvObject *ntSpawnve(KvObject *, KvObject *args) noexcept { return spawnCommon(args, true); }

// Despite its name, `pid` is a process handle such as spawnv returns for a program it does not
// wait for, so it is read as a pointer-sized number.
KvObject *ntWaitpid(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t given = KvTuple_GET_SIZE(args);
    if (given != 2) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "waitpid", "", Kv_ssize_t{2}, "s",
                     given);
        return nullptr;
    }
    KvObject *index = KvNumber_Index(KvTuple_GET_ITEM(args, 0));
    if (!index) return nullptr;
    Kv_ssize_t pid = KvLong_AsSsize_t(index);
    Kv_DECREF(index);
    if (pid == -1 && KvErr_Occurred()) return nullptr;
    int options = 0;
    if (toCInt(KvTuple_GET_ITEM(args, 1), &options) < 0) return nullptr;
    int status = 0;
    intptr_t result;
    // An interrupted wait starts again after pending signal handlers have run; a handler that
    // raises ends it. Any other error becomes an OSError.
    for (;;) {
        int err;
        KvThreadState *save = KvEval_SaveThread();
        {
            SilentCrt silent;
            result = win::crtCwait(&status, static_cast<intptr_t>(pid), options);
            err = errno;
        }
        KvEval_RestoreThread(save);
        if (result != -1) break;
        errno = err;
        if (err != EINTR) return crtErrnoOSError();
        if (KvErr_CheckSignals() < 0) return nullptr;
    }
    // Going through uint32_t keeps a negative status from spreading its sign into the upper bits:
    // 3 becomes 768, and -1 becomes 0xFFFFFFFF00.
    unsigned long long shifted = static_cast<unsigned long long>(static_cast<uint32_t>(status)) << 8;
    return Kv_BuildValue("(nK)", static_cast<Kv_ssize_t>(result), shifted);
}

// Undoes the shift made by ntWaitpid: 768 gives 3, and 0xFFFFFFFF00 gives 4294967295 rather than
// -1. The low eight bits are dropped, so 769 gives 3 as well.
KvObject *ntWaitstatusToExitcode(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"status", nullptr};
    KvObject *statusObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:waitstatus_to_exitcode", kwlist, &statusObj)) return nullptr;
    KvObject *index = KvNumber_Index(statusObj);
    if (!index) return nullptr;
    unsigned long long status = KvLong_AsUnsignedLongLong(index);
    Kv_DECREF(index);
    // The all-ones value is both the error mark and a possible input. Without a pending exception
    // it goes on to the range test, which refuses it.
    if (status == static_cast<unsigned long long>(-1) && KvErr_Occurred()) return nullptr;
    // A Windows wait status is a 32-bit exit code shifted left by eight bits.
    if (status >= 0x10000000000ull) {
        KvErr_Format(KvExc_ValueError, "invalid exit code: %llu", status >> 8);
        return nullptr;
    }
    return KvLong_FromUnsignedLongLong(status >> 8);
}

// The number from the C runtime is returned unchanged: it is not shifted like a wait status, and a
// failure there raises no exception.
KvObject *ntSystem(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"command", nullptr};
    KvObject *command = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:system", kwlist, &command)) return nullptr;
    if (!KvUnicode_Check(command)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "system", "argument 'command'",
                     "str", command == Kv_None ? "None" : Kv_TYPE(command)->tp_name);
        return nullptr;
    }
    if (KvSys_Audit("os.system", "(O)", command) < 0) return nullptr;
    // A private copy, because `command` may not be touched once the interpreter lock is released.
    // It is freed after the lock is back, as the memory domain requires.
    Kv_wchar *wide = KvUnicode_AsWideCharString(command, nullptr);
    if (!wide) return nullptr;
    int status;
    KvThreadState *save = KvEval_SaveThread();
    {
        SilentCrt silent;
        status = win::crtWSystem(wide);
    }
    KvEval_RestoreThread(save);
    KvMem_Free(wide);
    return KvLong_FromLong(static_cast<Kv_long>(status));
}

// The second argument has two uses: a console event code sends that event, and any other number
// becomes the exit code of a process ended at once. kill(pid, 15) leaves exit code 15, and the
// target gets no chance to handle it.
KvObject *ntKill(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t given = KvTuple_GET_SIZE(args);
    if (given != 2) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "kill", "", Kv_ssize_t{2}, "s",
                     given);
        return nullptr;
    }
    int pid = 0;
    if (toCInt(KvTuple_GET_ITEM(args, 0), &pid) < 0) return nullptr;
    KvObject *sigIndex = KvNumber_Index(KvTuple_GET_ITEM(args, 1));
    if (!sigIndex) return nullptr;
    Kv_ssize_t sig = KvLong_AsSsize_t(sigIndex);
    Kv_DECREF(sigIndex);
    if (sig == -1 && KvErr_Occurred()) return nullptr;
    if (KvSys_Audit("os.kill", "in", pid, sig) < 0) return nullptr;
    uint32_t code = static_cast<uint32_t>(sig);
    // Windows defines these as 0 and 1, so signal 0 sends Ctrl+C instead of testing whether the
    // process exists. For both, `pid` names a console process group.
    if (code == CTRL_C_EVENT || code == CTRL_BREAK_EVENT) {
        if (!win::GenerateConsoleCtrlEvent(code, static_cast<uint32_t>(pid))) return raiseWinError(win::GetLastError(), nullptr);
        Kv_RETURN_NONE;
    }
    HANDLE process = win::OpenProcess(PROCESS_ALL_ACCESS, 0, static_cast<uint32_t>(pid));
    if (!process) return raiseWinError(win::GetLastError(), nullptr);
    BOOL ok = win::TerminateProcess(process, code);
    // Read before CloseHandle, which may overwrite the last error.
    uint32_t err = win::GetLastError();
    win::CloseHandle(process);
    if (!ok) return raiseWinError(err, nullptr);
    Kv_RETURN_NONE;
}

// Arguments are checked and converted first, so a wrong type is reported as such before the final
// NotImplementedError.
KvObject *ntStartfile(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"filepath", "operation", "arguments", "cwd", "show_cmd", nullptr};
    KvObject *fileObj = nullptr, *operation = nullptr, *arguments = nullptr, *cwdObj = nullptr, *showObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO:startfile", kwlist, &fileObj, &operation, &arguments,
                                     &cwdObj, &showObj))
        return nullptr;
    PathHold file, cwd;
    file.arg.func_name = "startfile";
    file.arg.arg_name = "filepath";
    if (!convertPathArg(fileObj, &file.arg)) return nullptr;
    if (operation && !KvUnicode_Check(operation)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "startfile", "argument 'operation'",
                     "str", operation == Kv_None ? "None" : Kv_TYPE(operation)->tp_name);
        return nullptr;
    }
    if (arguments && !KvUnicode_Check(arguments)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "startfile", "argument 'arguments'",
                     "str", arguments == Kv_None ? "None" : Kv_TYPE(arguments)->tp_name);
        return nullptr;
    }
    cwd.arg.func_name = "startfile";
    cwd.arg.arg_name = "cwd";
    // None is accepted for `cwd`, while an explicit None for `operation` or `arguments` is refused
    // as not being a str.
    cwd.arg.allow_none = 1;
    if (cwdObj && !convertPathArg(cwdObj, &cwd.arg)) return nullptr;
    int show = 1;
    if (showObj && toCInt(showObj, &show) < 0) return nullptr;
    // This system has no shell that opens documents with their associated programs.
    KvErr_SetString(KvExc_NotImplementedError, "startfile not available on this platform");
    return nullptr;
}

}  // namespace kv::nt
