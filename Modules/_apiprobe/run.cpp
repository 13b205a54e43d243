// Modules/_apiprobe/run.cpp: the run-source area of _apiprobe: one function per entry of the
// runtime's source runners (strings, streams run as scripts, interactive statements and loops,
// compiling text). The functions open the stream themselves, call the entry, and check what the
// entry did to the stream: closed when asked to, left open otherwise.
#include "apiprobe.h"
#include "internal/fileutils.h"
#include "../../windows/winapi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fcntl.h>

namespace {

/// The record handed to the entries: null unless the caller asked for flags (and, where the
/// function takes one, a feature version).
struct FlagsArg {
    // The starting feature version of 16 reaches an entry only through whenNonZero, because
    // whenEither writes both fields.
    KvCompileFlags record = {0, 16};

    // The pointer leads into this object, so the FlagsArg must outlive the entry call; the callers
    // keep it as a local of the calling function. Flags 0 gives null, flags 1024 gives the record
    // {1024, 16}.
    KvCompileFlags *whenNonZero(int flags) noexcept {
        record.flags = flags;
        return flags ? &record : nullptr;
    }
    // One non-zero value is enough to hand over the record, and the other then goes along as it
    // is: flags 0 with feature 8 gives {0, 8}, and flags 1024 with feature 0 gives {1024, 0}, not
    // the initial 16.
    KvCompileFlags *whenEither(int flags, int feature) noexcept {
        record.flags = flags;
        record.feature_version = feature;
        return (flags || feature) ? &record : nullptr;
    }
};

using kv::apiprobe::nullable;

/// Whether the stream's descriptor is still open. A stream from Kv_fopen sits on a host
/// descriptor of the runtime's own, which is no C-runtime descriptor (the descriptor calls
/// refuse it), so the host is asked.
bool streamOpen(int fd) noexcept { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

// ---- the runners that take a path object ---------------------------------------------------------

/// Opens the path for reading (through the runtime, so Windows paths work), or standard input
/// for "<stdin>", which the entry must never close.
FILE *openPath(KvObject *path, int *closeit) noexcept {
    // The type is tested first because the text comparison needs a str; a path of another type
    // goes on to Kv_fopen.
    int isStdin = KvUnicode_Check(path) && KvUnicode_EqualToUTF8(path, "<stdin>");
    if (isStdin) {
        // Overrides what the caller asked for, so that both the entry and the later stream check
        // see 0. The pointer is null for functions that have no closeit.
        if (closeit) *closeit = 0;
        return stdin;
    }
    return Kv_fopen(path, "r");
}

/// The stream check after an int-returning entry; no `closeit` for a function that has none (any
/// value a caller gives, -1 too, is a closeit).
KvObject *finishStream(FILE *fp, int fd, std::optional<int> closeit, int result) noexcept {
    // Three cases: no closeit means the entry has no say over the stream and must leave it open, 0
    // means it was told to leave it open, and any other value means it must have closed it.
    if (!closeit) {
        KV_APIPROBE_ASSERT(streamOpen(fd));
        // Closing comes after the check, since a stream closed here first would always fail it.
        std::fclose(fp);
    } else if (*closeit == 0) {
        // The stream is not closed on this path: its descriptor is gone already, and a second
        // fclose on a closed stream is undefined.
        if (!streamOpen(fd)) {
            KvErr_SetString(KvExc_AssertionError, "Bad file descriptor after execution");
            return nullptr;
        }
        std::fclose(fp);
    } else if (streamOpen(fd)) {
        KvErr_SetString(KvExc_AssertionError, "File was not closed after execution");
        // The entry left the stream open, so it is closed here before the failure goes back;
        // otherwise the descriptor would leak.
        std::fclose(fp);
        return nullptr;
    }
    // These entries report failure through the int alone, so no exception may be pending. A result
    // of -1 therefore goes back as the integer -1 and not as a raised exception.
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromLong(result);
}

// Shared body of the path runners: open, call the entry, check the stream, convert the int. The
// entry is a callable taking the stream and a closeit value, which wrappers without a closeit
// ignore.
template <typename Entry>
KvObject *runPath(KvObject *path, std::optional<int> closeit, bool interactive, Entry entry) noexcept {
    // Passes the address of the value inside the optional, so openPath can change it. With
    // "<stdin>" and closeit 1, the value becomes 0 before the entry is called, and finishStream
    // then expects an open stream.
    FILE *fp = openPath(path, closeit ? &*closeit : nullptr);
    if (!fp) return nullptr;
    // The descriptor number is read before the call because the entry may close the stream, after
    // which fp must not be used, not even by fileno.
    int fd = fileno(fp);
    int result = entry(fp, closeit.value_or(0));
    // For interactive entries the exception state is tested straight after the call, ahead of the
    // stream check; finishStream tests it again for all entries.
    if (interactive) KV_APIPROBE_ASSERT(!KvErr_Occurred());
    return finishStream(fp, fd, closeit, result);
}

// The path decides which file is opened, while the name is only handed to the entry, so the two
// may differ.
KvObject *run_simplefile(KvObject *, KvObject *args) noexcept {
    KvObject *path;
    const char *name;
    if (!KvArg_ParseTuple(args, "Oy", &path, &name)) return nullptr;
    // Capturing by reference is sound because runPath calls the lambda before it returns, while
    // name and the argument tuple behind it still exist.
    return runPath(path, std::nullopt, false, [&](FILE *fp, int) { return KvRun_SimpleFile(fp, name); });
}

KvObject *run_simplefileex(KvObject *, KvObject *args) noexcept {
    KvObject *path;
    const char *name;
    int closeit = 0;
    if (!KvArg_ParseTuple(args, "Oy|i", &path, &name, &closeit)) return nullptr;
    // An omitted closeit still arrives as a present value of 0, not as nullopt, so finishStream
    // takes the branch that raises AssertionError when the stream was closed.
    return runPath(path, closeit, false, [&](FILE *fp, int close) { return KvRun_SimpleFileEx(fp, name, close); });
}

KvObject *run_simplefileexflags(KvObject *, KvObject *args) noexcept {
    KvObject *path;
    const char *name;
    int closeit = 0, flags = 0;
    // The arguments are positional, so a caller who wants flags must give closeit too.
    if (!KvArg_ParseTuple(args, "Oy|ii", &path, &name, &closeit, &flags)) return nullptr;
    FlagsArg record;
    // The record is a local declared outside the lambda, which keeps the captured pointer valid
    // for the whole run.
    KvCompileFlags *pflags = record.whenNonZero(flags);
    return runPath(path, closeit, false,
                   [&](FILE *fp, int close) { return KvRun_SimpleFileExFlags(fp, name, close, pflags); });
}

// Runs as non-interactive here, so the exception state is looked at only in finishStream, after
// the stream check.
KvObject *run_anyfile(KvObject *, KvObject *args) noexcept {
    KvObject *path;
    const char *name;
    if (!KvArg_ParseTuple(args, "Oy", &path, &name)) return nullptr;
    return runPath(path, std::nullopt, false, [&](FILE *fp, int) { return KvRun_AnyFile(fp, name); });
}

KvObject *run_anyfileflags(KvObject *, KvObject *args) noexcept {
    KvObject *path;
    const char *name;
    int flags = 0;
    // There is no closeit in this signature: the third argument is the flags value, where
    // run_anyfileex takes closeit in the same place.
    if (!KvArg_ParseTuple(args, "Oy|i", &path, &name, &flags)) return nullptr;
    FlagsArg record;
    KvCompileFlags *pflags = record.whenNonZero(flags);
    return runPath(path, std::nullopt, false, [&](FILE *fp, int) { return KvRun_AnyFileFlags(fp, name, pflags); });
}

KvObject *run_anyfileex(KvObject *, KvObject *args) noexcept {
    KvObject *path;
    const char *name;
    int closeit = 0;
    if (!KvArg_ParseTuple(args, "Oy|i", &path, &name, &closeit)) return nullptr;
    return runPath(path, closeit, false, [&](FILE *fp, int close) { return KvRun_AnyFileEx(fp, name, close); });
}

KvObject *run_anyfileexflags(KvObject *, KvObject *args) noexcept {
    KvObject *path;
    const char *name;
    int closeit = 0, flags = 0;
    // Takes closeit before flags; with (path, name, 1) the entry is asked to close the stream and
    // gets a null flags pointer.
    if (!KvArg_ParseTuple(args, "Oy|ii", &path, &name, &closeit, &flags)) return nullptr;
    FlagsArg record;
    KvCompileFlags *pflags = record.whenNonZero(flags);
    return runPath(path, closeit, false,
                   [&](FILE *fp, int close) { return KvRun_AnyFileExFlags(fp, name, close, pflags); });
}

KvObject *run_interactiveone(KvObject *, KvObject *args) noexcept {
    KvObject *path;
    const char *name;
    if (!KvArg_ParseTuple(args, "Oy", &path, &name)) return nullptr;
    // Passing true adds the exception check directly after the entry; the stream must still be
    // open afterwards, as there is no closeit.
    return runPath(path, std::nullopt, true, [&](FILE *fp, int) { return KvRun_InteractiveOne(fp, name); });
}

KvObject *run_interactiveoneflags(KvObject *, KvObject *args) noexcept {
    KvObject *path;
    const char *name;
    int flags = 0;
    if (!KvArg_ParseTuple(args, "Oy|i", &path, &name, &flags)) return nullptr;
    FlagsArg record;
    KvCompileFlags *pflags = record.whenNonZero(flags);
    return runPath(path, std::nullopt, true,
                   [&](FILE *fp, int) { return KvRun_InteractiveOneFlags(fp, name, pflags); });
}

// Unlike its two neighbours above, this one takes the name as an object and passes it on
// unconverted, so any type reaches the entry.
KvObject *run_interactiveoneobject(KvObject *, KvObject *args) noexcept {
    KvObject *path, *name;
    int flags = 0;
    if (!KvArg_ParseTuple(args, "OO|i", &path, &name, &flags)) return nullptr;
    FlagsArg record;
    KvCompileFlags *pflags = record.whenNonZero(flags);
    return runPath(path, std::nullopt, true,
                   [&](FILE *fp, int) { return KvRun_InteractiveOneObject(fp, name, pflags); });
}

KvObject *run_interactiveloop(KvObject *, KvObject *args) noexcept {
    KvObject *path;
    const char *name;
    if (!KvArg_ParseTuple(args, "Oy", &path, &name)) return nullptr;
    // Stream handling is the same as for a single statement: the loop must leave the stream open
    // when it ends, and finishStream closes it.
    return runPath(path, std::nullopt, true, [&](FILE *fp, int) { return KvRun_InteractiveLoop(fp, name); });
}

KvObject *run_interactiveloopflags(KvObject *, KvObject *args) noexcept {
    KvObject *path;
    const char *name;
    int flags = 0;
    if (!KvArg_ParseTuple(args, "Oy|i", &path, &name, &flags)) return nullptr;
    FlagsArg record;
    KvCompileFlags *pflags = record.whenNonZero(flags);
    return runPath(path, std::nullopt, true,
                   [&](FILE *fp, int) { return KvRun_InteractiveLoopFlags(fp, name, pflags); });
}

// ---- the runners that take a file name -------------------------------------------------------------

/// Opens a Windows file name (UTF-8; drive C:, either separator) for reading with the C
/// runtime. A missing name is refused: the C runtime must never see a null name.
FILE *openFileName(const char *filename, Kv_ssize_t length) noexcept {
    // The "z#" format used by the callers turns None into a null pointer, which is caught here
    // before any conversion.
    if (!filename) {
        KvErr_SetString(KvExc_TypeError, "the file name must be a str or bytes object, not None");
        return nullptr;
    }
    KvObject *text = KvUnicode_FromStringAndSize(filename, length);
    if (!text) return nullptr;
    Kv_wchar *wide = KvUnicode_AsWideCharString(text, nullptr);
    // The wide copy is separate storage, so the str can go before the copy's own null check; that
    // way no path leaks it.
    Kv_DECREF(text);
    if (!wide) return nullptr;
    // Two allocators are in play: the wide text is released with KvMem_Free, the host path with
    // std::free. They must not be swapped.
    char *host = kv::win::HostPathFromWide(wide);
    KvMem_Free(wide);
    FILE *fp = nullptr;
    if (host) {
        fp = std::fopen(host, "r");
        // free may change errno, so the reason fopen failed is kept across it for the exception
        // built below.
        int saved = errno;
        std::free(host);
        errno = saved;
    }
    // Covers both failures, a path that could not be converted and a file that could not be
    // opened. The errno is translated from the host's numbering before the OSError is made from
    // it, and the exception carries the name as the caller wrote it, not the host path.
    if (!fp) {
        errno = kv::win::CrtErrnoFromHost(errno);
        KvErr_SetFromErrnoWithFilename(KvExc_OSError, filename);
    }
    return fp;
}

/// Calls the entry and checks the stream the way the file-name runners do; no `closeit` for a
/// function that has none.
template <typename Entry>
KvObject *runFileName(const char *filename, Kv_ssize_t length, std::optional<int> closeit, Entry entry) noexcept {
    FILE *fp = openFileName(filename, length);
    if (!fp) return nullptr;
    // Read before the entry runs, since fp is no longer usable once the entry has closed it.
    int fd = fileno(fp);
    // The entry returns an object reference, or null with its exception. Each path below either
    // hands that reference to the caller or drops it.
    KvObject *result = entry(fp, closeit.value_or(0));
    if (!closeit) {
        KV_APIPROBE_ASSERT(streamOpen(fd));
        std::fclose(fp);
        return result;
    }
    if (*closeit) {
        if (result && streamOpen(fd)) {
            KvErr_SetString(KvExc_AssertionError, "File was not closed after execution");
            // The AssertionError takes the place of a successful result, so the reference is
            // released here.
            Kv_DECREF(result);
            std::fclose(fp);
            return nullptr;
        }
        return result;
    }
    // With closeit 0 the stream still belongs to this function, which closes it whether the entry
    // succeeded or failed.
    if (streamOpen(fd)) {
        std::fclose(fp);
        return result;
    }
    KvErr_SetString(KvExc_AssertionError, "Bad file descriptor after execution");
    // The result may be null here because this check also runs after a failed entry, hence the X
    // form.
    Kv_XDECREF(result);
    return nullptr;
}

KvObject *run_file(KvObject *, KvObject *args) noexcept {
    const char *filename;
    Kv_ssize_t length;
    int start;
    KvObject *globals, *locals = nullptr;
    if (!KvArg_ParseTuple(args, "z#iO|O", &filename, &length, &start, &globals, &locals)) return nullptr;
    globals = nullable(globals);
    // An omitted locals is a null pointer and stays null; only an argument that was given goes
    // through nullable.
    locals = locals ? nullable(locals) : nullptr;
    return runFileName(filename, length, std::nullopt,
                       [&](FILE *fp, int) { return KvRun_File(fp, filename, start, globals, locals); });
}

KvObject *run_fileex(KvObject *, KvObject *args) noexcept {
    const char *filename;
    Kv_ssize_t length;
    int start, closeit = 0;
    KvObject *globals, *locals = nullptr;
    // The closeit value comes after locals, so locals must be given in order to set it.
    if (!KvArg_ParseTuple(args, "z#iO|Oi", &filename, &length, &start, &globals, &locals, &closeit)) return nullptr;
    globals = nullable(globals);
    locals = locals ? nullable(locals) : nullptr;
    return runFileName(filename, length, closeit, [&](FILE *fp, int close) {
        return KvRun_FileEx(fp, filename, start, globals, locals, close);
    });
}

KvObject *run_fileflags(KvObject *, KvObject *args) noexcept {
    const char *filename;
    Kv_ssize_t length;
    int start, flags = 0, feature = 0;
    KvObject *globals, *locals = nullptr;
    if (!KvArg_ParseTuple(args, "z#iO|Oii", &filename, &length, &start, &globals, &locals, &flags, &feature))
        return nullptr;
    globals = nullable(globals);
    locals = locals ? nullable(locals) : nullptr;
    FlagsArg record;
    // This family uses whenEither, so a feature version alone is enough to produce a record: flags
    // 0 with feature 7 passes {0, 7}.
    KvCompileFlags *pflags = record.whenEither(flags, feature);
    return runFileName(filename, length, std::nullopt, [&](FILE *fp, int) {
        return KvRun_FileFlags(fp, filename, start, globals, locals, pflags);
    });
}

KvObject *run_fileexflags(KvObject *, KvObject *args) noexcept {
    const char *filename;
    Kv_ssize_t length;
    int start, closeit = 0, flags = 0, feature = 0;
    KvObject *globals, *locals = nullptr;
    // The optional order is locals, closeit, flags, feature; each one can be given only when those
    // before it are given too.
    if (!KvArg_ParseTuple(args, "z#iO|Oiii", &filename, &length, &start, &globals, &locals, &closeit, &flags,
                          &feature))
        return nullptr;
    globals = nullable(globals);
    locals = locals ? nullable(locals) : nullptr;
    FlagsArg record;
    KvCompileFlags *pflags = record.whenEither(flags, feature);
    return runFileName(filename, length, closeit, [&](FILE *fp, int close) {
        return KvRun_FileExFlags(fp, filename, start, globals, locals, close, pflags);
    });
}

// ---- strings and compilation --------------------------------------------------------------------

KvObject *run_string(KvObject *, KvObject *args) noexcept {
    const char *source;
    int start;
    KvObject *globals = nullptr, *locals = nullptr;
    // Here globals may be left out as well, so both mappings get a null guard, while
    // run_stringflags requires globals.
    if (!KvArg_ParseTuple(args, "yi|OO", &source, &start, &globals, &locals)) return nullptr;
    return KvRun_String(source, start, globals ? nullable(globals) : nullptr, locals ? nullable(locals) : nullptr);
}

KvObject *run_stringflags(KvObject *, KvObject *args) noexcept {
    const char *source;
    Kv_ssize_t length;
    int start, flags = 0, feature = 0;
    KvObject *globals, *locals = nullptr;
    // The "#" in the format writes a length, but the runner takes a plain C string, so only the
    // pointer is passed on.
    if (!KvArg_ParseTuple(args, "z#iO|Oii", &source, &length, &start, &globals, &locals, &flags, &feature))
        return nullptr;
    FlagsArg record;
    return KvRun_StringFlags(source, start, nullable(globals), locals ? nullable(locals) : nullptr,
                             record.whenEither(flags, feature));
}

// Counterpart of finishStream for entries without a stream: no exception may be left behind, and a
// failure goes back as the plain int.
KvObject *intResult(int result) noexcept {
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromLong(result);
}

KvObject *run_simplestring(KvObject *, KvObject *args) noexcept {
    const char *source;
    if (!KvArg_ParseTuple(args, "y", &source)) return nullptr;
    return intResult(KvRun_SimpleString(source));
}

KvObject *run_simplestringflags(KvObject *, KvObject *args) noexcept {
    const char *source;
    int flags = 0;
    if (!KvArg_ParseTuple(args, "y|i", &source, &flags)) return nullptr;
    FlagsArg record;
    // The record lives until the function returns, so the pointer made within the argument list is
    // good for the whole call.
    return intResult(KvRun_SimpleStringFlags(source, record.whenNonZero(flags)));
}

KvObject *run_compilestringflags(KvObject *, KvObject *args) noexcept {
    const char *source, *filename;
    int start, flags = 0, feature = 0;
    if (!KvArg_ParseTuple(args, "yyi|ii", &source, &filename, &start, &flags, &feature)) return nullptr;
    FlagsArg record;
    // The filename is only handed to the compiler along with the source; this function opens no
    // file. The compiled object, or null on failure, is returned as it comes.
    return Kv_CompileStringFlags(source, filename, start, record.whenEither(flags, feature));
}

KvObject *run_compilestringexflags(KvObject *, KvObject *args) noexcept {
    const char *source, *filename;
    // An optimize argument that is left out reaches the entry as -1, not 0; a caller who wants 0
    // must pass it.
    int start, flags = 0, feature = 0, optimize = -1;
    if (!KvArg_ParseTuple(args, "yyi|iii", &source, &filename, &start, &flags, &feature, &optimize)) return nullptr;
    FlagsArg record;
    return Kv_CompileStringExFlags(source, filename, start, record.whenEither(flags, feature), optimize);
}

// Takes the filename as an object and hands it over unconverted, where the two functions above
// need bytes.
KvObject *run_compilestringobject(KvObject *, KvObject *args) noexcept {
    const char *source;
    KvObject *filename;
    int start, flags = 0, feature = 0, optimize = -1;
    if (!KvArg_ParseTuple(args, "yOi|iii", &source, &filename, &start, &flags, &feature, &optimize)) return nullptr;
    FlagsArg record;
    return Kv_CompileStringObject(source, filename, start, record.whenEither(flags, feature), optimize);
}

// Each entry uses METH_ARGTUPLE, matching functions that parse a positional tuple. The null entry
// at the end stops the reader of the table and must stay last.
KvMethodEntry runMethods[] = {
    {"run_string", KV_CFUNC(run_string), METH_ARGTUPLE, nullptr},
    {"run_stringflags", KV_CFUNC(run_stringflags), METH_ARGTUPLE, nullptr},
    {"run_simplefile", KV_CFUNC(run_simplefile), METH_ARGTUPLE, nullptr},
    {"run_simplefileex", KV_CFUNC(run_simplefileex), METH_ARGTUPLE, nullptr},
    {"run_simplefileexflags", KV_CFUNC(run_simplefileexflags), METH_ARGTUPLE, nullptr},
    {"run_anyfile", KV_CFUNC(run_anyfile), METH_ARGTUPLE, nullptr},
    {"run_anyfileflags", KV_CFUNC(run_anyfileflags), METH_ARGTUPLE, nullptr},
    {"run_anyfileex", KV_CFUNC(run_anyfileex), METH_ARGTUPLE, nullptr},
    {"run_anyfileexflags", KV_CFUNC(run_anyfileexflags), METH_ARGTUPLE, nullptr},
    {"run_interactiveone", KV_CFUNC(run_interactiveone), METH_ARGTUPLE, nullptr},
    {"run_interactiveoneflags", KV_CFUNC(run_interactiveoneflags), METH_ARGTUPLE, nullptr},
    {"run_interactiveoneobject", KV_CFUNC(run_interactiveoneobject), METH_ARGTUPLE, nullptr},
    {"run_file", KV_CFUNC(run_file), METH_ARGTUPLE, nullptr},
    {"run_fileex", KV_CFUNC(run_fileex), METH_ARGTUPLE, nullptr},
    {"run_fileflags", KV_CFUNC(run_fileflags), METH_ARGTUPLE, nullptr},
    {"run_fileexflags", KV_CFUNC(run_fileexflags), METH_ARGTUPLE, nullptr},
    {"run_simplestring", KV_CFUNC(run_simplestring), METH_ARGTUPLE, nullptr},
    {"run_simplestringflags", KV_CFUNC(run_simplestringflags), METH_ARGTUPLE, nullptr},
    {"run_interactiveloop", KV_CFUNC(run_interactiveloop), METH_ARGTUPLE, nullptr},
    {"run_interactiveloopflags", KV_CFUNC(run_interactiveloopflags), METH_ARGTUPLE, nullptr},
    {"run_compilestringflags", KV_CFUNC(run_compilestringflags), METH_ARGTUPLE, nullptr},
    {"run_compilestringexflags", KV_CFUNC(run_compilestringexflags), METH_ARGTUPLE, nullptr},
    {"run_compilestringobject", KV_CFUNC(run_compilestringobject), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns -1 at the first step that fails and leaves what was already added in the module.
int apiprobe_init_run(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, runMethods) < 0) return -1;
    // Exported so that callers can build a flags argument by name; combined, the two give 1024 |
    // 2048 = 3072.
    if (KvModule_AddIntConstant(m, "KvCF_ONLY_AST", 1024) < 0) return -1;
    if (KvModule_AddIntConstant(m, "KvCF_IGNORE_COOKIE", 2048) < 0) return -1;
    return 0;
}
