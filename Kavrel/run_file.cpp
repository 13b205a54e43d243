// Kavrel/run_file.cpp: running Kavrel code from an open C stream as the __main__ program
// (source or compiled), standard input as one program, and the interactive loop that
// reads, compiles and runs one statement at a time. Also the exit check: the one place
// that decides whether an uncaught exception ends the process, and with which code.

#include "kvrun.h"

#include "Kavrel.h"
#include "fileobject.h"
#include "fileutils.h"
#include "lifecycle.h"
#include "internal/arena.h"
#include "internal/import.h"
#include "internal/parser.h"
#include "internal/ref.h"
#include "internal/state.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using kv::Ref;

extern "C" {
// The file-system decoder of the text codecs, called by name while it is being built.
KV_EXPORT KvObject *KvUnicode_DecodeFSDefault(const char *s) KV_NOEXCEPT;
}

namespace kv {
namespace {

constexpr int kEofCode = 11;           // the parser's "end of input" status
constexpr int kMaxMemoryErrors = 16;   // the loop gives up on the 17th in a row
constexpr uint16_t kCompiledMagicWord = 3706;

// Process-wide note that a KeyboardInterrupt reached the exit check. _KvErr_TakeExitRequest sets
// it, and the interactive loop takes it back for interrupts it has dealt with itself.
std::atomic<int32_t> exitByInterrupt{0};

/// "prefix: message\n" on sys.stderr, or the C stream while sys has none.
void writeMessage(const char *message) noexcept { KvSys_FormatStderr("ulmar: %s\n", message); }

/// The exception display; it runs the exit check first.
void printPending() noexcept { KvErr_PrintEx(1); }

/// The __main__ module (new reference), created and registered when missing.
KvObject *mainModule() noexcept { return KvImport_AddModuleRef("__main__"); }

/// A C string file name as a str; a decoding failure is printed (null).
KvObject *decodeNameOrPrint(const char *filename) noexcept {
    // A failure has already been printed when null comes back, so callers just return -1 without
    // printing again.
    KvObject *name = KvUnicode_DecodeFSDefault(filename);
    if (name == nullptr) printPending();
    return name;
}

/// The str of a sys attribute, or null (no error) when it is missing or fails. The text is the
/// program's, of any length: callers read its UTF-8 form in place (utf8Or) rather than copy it.
Ref sysText(const char *attr) noexcept {
    KvObject *value = nullptr;
    if (KvSys_GetOptionalAttrString(attr, &value) <= 0) {
        KvErr_Clear();
        return Ref{};
    }
    // Owns the attribute while its str is made; the text returned holds its own reference.
    Ref holder{value};
    Ref text{KvObject_Str(value)};
    if (!text) KvErr_Clear();
    return text;
}

/// The encoding of sys.stdin when it has one (a str), else null with no error.
Ref stdinEncoding() noexcept {
    KvObject *in = nullptr;
    if (KvSys_GetOptionalAttrString("stdin", &in) <= 0) {
        KvErr_Clear();
        return Ref{};
    }
    Ref holder{in};
    // A program may set sys.stdin to None or to an object of its own, so neither the attribute nor
    // its type is taken for granted.
    if (in == Kv_None) return Ref{};
    KvObject *enc = nullptr;
    if (KvObject_GetOptionalAttrString(in, "encoding", &enc) <= 0) {
        KvErr_Clear();
        return Ref{};
    }
    Ref encHolder{enc};
    if (!KvUnicode_Check(enc)) return Ref{};
    return encHolder;
}

/// The UTF-8 form of a str held by `text`, or `fallback` when there is none or it fails.
const char *utf8Or(const Ref &text, const char *fallback) noexcept {
    // The pointer belongs to the str in text, so the Ref has to outlive its use.
    if (!text) return fallback;
    const char *utf8 = KvUnicode_AsUTF8(text.get());
    if (utf8 != nullptr) return utf8;
    KvErr_Clear();
    return fallback;
}

// A name that has no UTF-8 form counts as not matching, with no error left behind.
bool endsWith(KvObject *name, const char *suffix) noexcept {
    Kv_ssize_t size = 0;
    const char *text = KvUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) {
        KvErr_Clear();
        return false;
    }
    size_t n = std::strlen(suffix);
    // The length is tested first so that the offset cannot go below the start: "a.kvc" with ".kvc"
    // compares 4 bytes from position 5 - 4 = 1.
    return static_cast<size_t>(size) >= n && std::memcmp(text + size - n, suffix, n) == 0;
}

/// Sets the text of a SyntaxError raised at the prompt to the offending typed line.
void attachTypedLine(KvObject *src) noexcept {
    // Taken off so that the calls below start with no exception pending; it is put back at the end
    // whatever they do.
    KvObject *exc = KvErr_GetRaisedException();
    Ref lines{KvObject_CallMethod(src, "splitlines", "O", Kv_True)};
    bool ok = false;
    if (lines) {
        KvObject *lineno = nullptr;
        if (KvObject_GetOptionalAttrString(exc, "lineno", &lineno) > 0) {
            Ref holder{lineno};
            Kv_ssize_t n = KvLong_Check(lineno) ? KvLong_AsSsize_t(lineno) : -1;
            if (KvList_Check(lines.get()) && n >= 1 && n <= KvList_GET_SIZE(lines.get()))
                ok = KvObject_SetAttrString(exc, "text", KvList_GET_ITEM(lines.get(), n - 1)) == 0;
            else
                ok = true;
        }
    }
    (void)ok;
    KvErr_Clear();  // a failed fix-up must not replace the syntax error
    KvErr_SetRaisedException(exc);
}

/// Writes an object raw (its str) to sys.stderr, or to the C error stream without one.
void printExitText(KvObject *value) noexcept {
    KvObject *err = nullptr;
    int found = KvSys_GetOptionalAttrString("stderr", &err);
    if (found < 0) {
        KvErr_Clear();
    } else if (found > 0 && err != Kv_None) {
        // A failed write is dropped, since the process is about to end and the exit code must
        // still get through.
        if (KvFile_WriteObject(value, err, Kv_PRINT_RAW) < 0) KvErr_Clear();
    } else {
        if (KvObject_Print(value, stderr, Kv_PRINT_RAW) < 0) KvErr_Clear();
        std::fflush(stderr);
    }
    Kv_XDECREF(err);
    KvSys_WriteStderr("\n");
}

}  // namespace
}  // namespace kv

extern "C" {

int _KvRun_ConfigFlag(const char *name) KV_NOEXCEPT {
    // Asked while an exception may be pending (the exit check): keep it aside.
    KvObject *saved = KvErr_GetRaisedException();
    int value = 0;
    // A name the configuration does not know counts as 0.
    if (KvConfig_GetInt(name, &value) < 0) value = 0;
    KvErr_Clear();
    KvErr_SetRaisedException(saved);
    return value;
}

void _KvRuntime_SetExitByInterrupt(int value) KV_NOEXCEPT { kv::exitByInterrupt.exchange(value); }

int _KvRuntime_ExitByInterrupt(void) KV_NOEXCEPT { return kv::exitByInterrupt.load(); }

// Returns 1 with *exitcode set and the exception consumed if the process is to end. Otherwise it
// returns 0 and leaves any exception pending for the caller to display.
int _KvErr_TakeExitRequest(int *exitcode) KV_NOEXCEPT {
    KvObject *pending = KvErr_Occurred();
    if (pending == nullptr) return 0;
    if (KvErr_GivenExceptionMatches(pending, KvExc_KeyboardInterrupt)) {
        // An interrupt is only noted here; its traceback still has to be shown, so this is not an
        // exit request.
        kv::exitByInterrupt.exchange(1);
        return 0;
    }
    // In inspect mode a SystemExit is treated like any other exception and stays pending.
    if (_KvRun_ConfigFlag("inspect") || !KvErr_GivenExceptionMatches(pending, KvExc_SystemExit)) return 0;

    // Pushes out buffered C output before any exit text is written to the error stream.
    std::fflush(stdout);
    Ref exc{KvErr_GetRaisedException()};
    // The code for an exit value that is neither None nor an int: SystemExit("bye") prints bye and
    // gives 1.
    int code = 1;
    KvObject *value = nullptr;
    int found = KvObject_GetOptionalAttrString(exc.get(), "code", &value);
    Ref holder{value};
    if (found <= 0) {
        KvErr_Clear();
        kv::printExitText(exc.get());
    } else if (value == Kv_None) {
        code = 0;
    } else if (KvLong_Check(value)) {
        long long wide = KvLong_AsLongLong(value);
        if (wide == -1 && KvErr_Occurred()) {
            KvErr_Clear();
            // An int too large for long long gives -1.
            code = -1;
        } else {
            // Keeps the low 32 bits: 4294967297 becomes 1, and -1 stays -1.
            code = static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(wide)));
        }
    } else {
        kv::printExitText(value);
    }
    *exitcode = code;
    return 1;
}

KvObject *_KvRun_StringInMain(const char *str, KvObject *filename, KvCompileFlags *flags) KV_NOEXCEPT {
    // Holds the module while the code runs, since the dictionary used below belongs to it.
    Ref main{kv::mainModule()};
    if (!main) return nullptr;
    Ref name = filename ? Ref::borrow(filename) : Ref{KvUnicode_FromString("<string>")};
    if (!name) return nullptr;
    KvObject *dict = KvModule_GetDict(main.get());
    return _KvRun_StringNamed(str, name.get(), Kv_file_input, dict, dict, flags);
}

int KvRun_SimpleStringFlags(const char *command, KvCompileFlags *flags) KV_NOEXCEPT {
    Ref result{_KvRun_StringInMain(command, nullptr, flags)};
    if (!result) {
        kv::printPending();
        return -1;
    }
    return 0;
}

int KvRun_SimpleString(const char *command) KV_NOEXCEPT { return KvRun_SimpleStringFlags(command, nullptr); }

// The name decides first, so a compiled suffix is believed without a look at the content.
// Otherwise the first two bytes are compared, provided that the caller allows reading and the
// stream is still at its start.
int _KvRun_IsCompiledFile(FILE *fp, KvObject *filename, int mayRead) KV_NOEXCEPT {
    if (kv::endsWith(filename, ".kvc") || kv::endsWith(filename, ".ulmc")) return 1;
    // Only a stream the caller lets us close need be seekable; peeking needs a rewind.
    if (!mayRead || std::ftell(fp) != 0) return 0;
    unsigned char head[2];
    size_t got = std::fread(head, 1, 2, fp);
    std::rewind(fp);
    // The word is stored low byte first: 3706 = 14 * 256 + 122, so a match starts with bytes 122
    // and 14. The length test comes first because a shorter file leaves head partly unset.
    return got == 2 && (head[0] | (head[1] << 8)) == kv::kCompiledMagicWord;
}

int _KvRun_SetMainLoader(KvObject *dict, KvObject *filename, const char *loaderName) KV_NOEXCEPT {
    KvObject *bootstrap = _KvImport_GetImportLib();
    if (bootstrap == nullptr) {
        KvErr_SetString(KvExc_RuntimeError, "no import bootstrap");
        return -1;
    }
    Ref external{KvObject_GetAttrString(bootstrap, "_bootstrap_external")};
    if (!external) return -1;
    Ref cls{KvObject_GetAttrString(external.get(), loaderName)};
    if (!cls) return -1;
    Ref loader{KvObject_CallFunction(cls.get(), "sO", "__main__", filename)};
    if (!loader) return -1;
    return KvDict_SetItemString(dict, "__loader__", loader.get());
}

// Returns a new reference, or null on failure. With closeit the stream is closed on the early
// exits too, so the caller must not touch it afterwards. Without it the stream stays the caller's,
// and compiled code is recognised by name alone.
KvObject *_KvRun_MainScriptFile(FILE *fp, KvObject *filename, int closeit, KvCompileFlags *flags) KV_NOEXCEPT {
    Ref main{kv::mainModule()};
    if (!main) {
        if (closeit) std::fclose(fp);
        return nullptr;
    }
    KvObject *dict = KvModule_GetDict(main.get());
    int hasFile = KvDict_ContainsString(dict, "__file__");
    if (hasFile < 0) {
        if (closeit) std::fclose(fp);
        return nullptr;
    }
    // Remembers who set __file__: a value that was there before the run is left in place
    // afterwards.
    bool setFile = false;
    if (!hasFile) {
        if (KvDict_SetItemString(dict, "__file__", filename) < 0) {
            kv::writeMessage("failed to set __main__.__file__");
            if (closeit) std::fclose(fp);
            return nullptr;
        }
        setFile = true;
    }

    Ref result;
    bool ok = true;
    int compiled = _KvRun_IsCompiledFile(fp, filename, closeit);
    if (compiled < 0) {
        if (closeit) std::fclose(fp);
        ok = false;
    } else if (compiled) {
        if (closeit) std::fclose(fp);
        // Compiled code is read through a fresh binary stream, whatever mode the caller's was
        // opened in.
        FILE *again = Kv_fopen(filename, "rb");
        if (again == nullptr) {
            kv::writeMessage("Can't reopen .kvc file");
            ok = false;
        } else if (_KvRun_SetMainLoader(dict, filename, "SourcelessFileLoader") < 0) {
            kv::writeMessage("failed to set __main__.__loader__");
            std::fclose(again);
            ok = false;
        } else {
            result.reset(_KvRun_CompiledFile(again, dict, dict, flags));
        }
    } else {
        bool stdinName = KvUnicode_EqualToUTF8(filename, "<stdin>");
        // Without the import bootstrap a loader cannot be made; the script still runs.
        if (!stdinName && _KvImport_GetImportLib() != nullptr &&
            _KvRun_SetMainLoader(dict, filename, "SourceFileLoader") < 0) {
            kv::writeMessage("failed to set __main__.__loader__");
            if (closeit) std::fclose(fp);
            ok = false;
        } else {
            result.reset(_KvRun_FileNamed(fp, filename, Kv_file_input, dict, dict, closeit, flags));
        }
    }
    if (ok) _KvRun_FlushOutputs();

    if (setFile) {
        // The script's exception is set aside so that the removal runs with none pending.
        KvObject *saved = KvErr_GetRaisedException();
        if (KvDict_PopString(dict, "__file__", nullptr) < 0) {
            KvErr_Clear();
            kv::writeMessage("failed to delete __main__.__file__");
            result.reset(nullptr);
        }
        KvErr_SetRaisedException(saved);
    }
    return result.release();
}

int KvRun_SimpleFileExFlags(FILE *fp, const char *filename, int closeit, KvCompileFlags *flags) KV_NOEXCEPT {
    Ref name{kv::decodeNameOrPrint(filename)};
    if (!name) {
        if (closeit) std::fclose(fp);
        return -1;
    }
    Ref result{_KvRun_MainScriptFile(fp, name.get(), closeit, flags)};
    if (!result) {
        kv::printPending();
        return -1;
    }
    return 0;
}

int KvRun_SimpleFile(FILE *fp, const char *filename) KV_NOEXCEPT {
    return KvRun_SimpleFileExFlags(fp, filename, 0, nullptr);
}

int KvRun_SimpleFileEx(FILE *fp, const char *filename, int closeit) KV_NOEXCEPT {
    return KvRun_SimpleFileExFlags(fp, filename, closeit, nullptr);
}

// Returns 0 with the tree, kEofCode with no exception, or -1 with one. The tree is built in the
// caller's arena and must not be used after that is freed; the source text is a reference the
// caller has to release.
int _KvRun_ParseInteractiveStatement(FILE *fp, KvObject *filename, KvCompileFlags *flags, KvArena *arena,
                                     KvAstMod **tree, KvObject **interactiveSrc) KV_NOEXCEPT {
    *tree = nullptr;
    *interactiveSrc = nullptr;
    kv::Ref encoding;
    if (fp == stdin) encoding = kv::stdinEncoding();
    // Looked up for each statement, so a program that changes sys.ps1 sees the new prompt on the
    // next one.
    kv::Ref ps1 = kv::sysText("ps1");
    kv::Ref ps2 = kv::sysText("ps2");
    if (KvSys_Audit("compile", "OO", Kv_None, filename) < 0) return -1;
    int errcode = 0;
    const char *enc = kv::utf8Or(encoding, nullptr);
    if (enc != nullptr && *enc == '\0') enc = nullptr;
    // The encoding and prompt pointers reach into the Refs above, which therefore have to live
    // until the parser returns.
    KvAstMod *mod = _KvParser_ParseFileStream(fp, Kv_single_input, filename,
                                              enc, kv::utf8Or(ps1, ""),
                                              kv::utf8Or(ps2, ""), flags, &errcode, interactiveSrc, arena);
    if (mod != nullptr) {
        *tree = mod;
        return 0;
    }
    Kv_CLEAR(*interactiveSrc);
    if (errcode == kv::kEofCode) {
        KvErr_Clear();
        return kv::kEofCode;
    }
    return -1;
}

int _KvRun_RunInteractiveStatement(FILE *fp, KvObject *filename, KvCompileFlags *flags) KV_NOEXCEPT {
    if (!KvUnicode_Check(filename)) {
        KvErr_Format(KvExc_TypeError, "expect str for filename, got %T", filename);
        return -1;
    }
    KvArena *arena = _KvArena_New();
    if (arena == nullptr) return -1;
    KvAstMod *mod = nullptr;
    KvObject *srcRaw = nullptr;
    int status = _KvRun_ParseInteractiveStatement(fp, filename, flags, arena, &mod, &srcRaw);
    // Takes ownership right away, so that each return below releases the text.
    Ref src{srcRaw};
    if (status != 0) {
        _KvArena_Free(arena);
        return status;
    }
    Ref main{kv::mainModule()};
    if (!main) {
        _KvArena_Free(arena);
        return -1;
    }
    KvObject *dict = KvModule_GetDict(main.get());
    Ref result{_KvRun_CompileAndRunTree(mod, filename, dict, dict, flags, arena, src.get(), 1)};
    // The tree lives in the arena, so it is freed only after the statement has been compiled and
    // run.
    _KvArena_Free(arena);
    if (!result) {
        if (src && KvErr_ExceptionMatches(KvExc_SyntaxError)) kv::attachTypedLine(src.get());
        return -1;
    }
    _KvRun_FlushOutputs();
    return 0;
}

// Returns None at end of input. Null means that the exception is left for the caller: a SystemExit
// outside inspect mode, too many memory errors in a row, or a failed prompt lookup.
KvObject *_KvRun_ReadEvalPrintLoop(FILE *fp, KvObject *filename, KvCompileFlags *flags) KV_NOEXCEPT {
    KvCompileFlags local{0, 16};
    if (flags == nullptr) flags = &local;
    struct Prompt {
        const char *name;
        const char *text;
    } prompts[] = {{"ps1", "ulmar> "}, {"ps2", "...> "}};
    for (const Prompt &p : prompts) {
        KvObject *value = nullptr;
        int found = KvSys_GetOptionalAttrString(p.name, &value);
        Kv_XDECREF(value);
        if (found < 0) return nullptr;
        if (found == 0) {
            Ref text{KvUnicode_FromString(p.text)};
            // Not fatal: a missing prompt is later read as an empty string.
            if (!text || KvSys_SetObject(p.name, text.get()) < 0) KvErr_Clear();
        }
    }
    int memoryErrors = 0;
    for (;;) {
        int status = _KvRun_RunInteractiveStatement(fp, filename, flags);
        if (status == kv::kEofCode) return Kv_NewRef(Kv_None);
        if (status == 0 || !KvErr_Occurred()) {
            memoryErrors = 0;
            continue;
        }
        if (KvErr_ExceptionMatches(KvExc_MemoryError)) {
            // The count is of consecutive errors: the 16th is still printed and the loop goes on,
            // and any other outcome resets it.
            if (++memoryErrors > kv::kMaxMemoryErrors) return nullptr;
        } else {
            memoryErrors = 0;
        }
        // Left unprinted for the caller, whose own display runs the exit check and ends the
        // process from there.
        if (!_KvRun_ConfigFlag("inspect") && KvErr_ExceptionMatches(KvExc_SystemExit)) return nullptr;
        // An interrupt typed at the prompt is handled here and the session goes on, so it
        // must not turn into the "ended by an interrupt" exit status.
        int interruptedBefore = _KvRuntime_ExitByInterrupt();
        kv::printPending();
        // An interrupt noted before this statement is kept; only one that the display just
        // recorded is undone.
        if (!interruptedBefore) _KvRuntime_SetExitByInterrupt(0);
    }
}

int KvRun_InteractiveLoopFlags(FILE *fp, const char *filename, KvCompileFlags *flags) KV_NOEXCEPT {
    Ref name{kv::decodeNameOrPrint(filename)};
    if (!name) return -1;
    Ref result{_KvRun_ReadEvalPrintLoop(fp, name.get(), flags)};
    if (!result) {
        kv::printPending();
        return -1;
    }
    return 0;
}

int KvRun_InteractiveLoop(FILE *fp, const char *filename) KV_NOEXCEPT {
    return KvRun_InteractiveLoopFlags(fp, filename, nullptr);
}

int KvRun_InteractiveOneObject(FILE *fp, KvObject *filename, KvCompileFlags *flags) KV_NOEXCEPT {
    int status = _KvRun_RunInteractiveStatement(fp, filename, flags);
    // End of input is no error, so kEofCode is passed on without printing anything.
    if (status == -1) {
        kv::printPending();
        _KvRun_FlushOutputs();
    }
    return status;
}

int KvRun_InteractiveOneFlags(FILE *fp, const char *filename, KvCompileFlags *flags) KV_NOEXCEPT {
    Ref name{kv::decodeNameOrPrint(filename)};
    if (!name) return -1;
    return KvRun_InteractiveOneObject(fp, name.get(), flags);
}

int KvRun_InteractiveOne(FILE *fp, const char *filename) KV_NOEXCEPT {
    return KvRun_InteractiveOneFlags(fp, filename, nullptr);
}

KvObject *_KvRun_FileOrInteractive(FILE *fp, KvObject *filename, int closeit, KvCompileFlags *flags) KV_NOEXCEPT {
    Ref name = filename ? Ref::borrow(filename) : Ref{KvUnicode_FromString("???")};
    if (!name) {
        if (closeit) std::fclose(fp);
        return nullptr;
    }
    bool interactive = isatty(fileno(fp));
    if (!interactive && _KvRun_ConfigFlag("interactive"))
        interactive = KvUnicode_EqualToUTF8(name.get(), "<stdin>") || KvUnicode_EqualToUTF8(name.get(), "???");
    if (!interactive) return _KvRun_MainScriptFile(fp, name.get(), closeit, flags);
    KvObject *result = _KvRun_ReadEvalPrintLoop(fp, name.get(), flags);
    // The loop leaves the stream open, so it is closed here, while the script path hands closeit
    // on.
    if (closeit) std::fclose(fp);
    return result;
}

int KvRun_AnyFileExFlags(FILE *fp, const char *filename, int closeit, KvCompileFlags *flags) KV_NOEXCEPT {
    Ref name;
    if (filename != nullptr) {
        name.reset(kv::decodeNameOrPrint(filename));
        if (!name) {
            if (closeit) std::fclose(fp);
            return -1;
        }
    }
    Ref result{_KvRun_FileOrInteractive(fp, name.get(), closeit, flags)};
    if (!result) {
        kv::printPending();
        return -1;
    }
    return 0;
}

int KvRun_AnyFile(FILE *fp, const char *filename) KV_NOEXCEPT {
    return KvRun_AnyFileExFlags(fp, filename, 0, nullptr);
}

int KvRun_AnyFileEx(FILE *fp, const char *filename, int closeit) KV_NOEXCEPT {
    return KvRun_AnyFileExFlags(fp, filename, closeit, nullptr);
}

int KvRun_AnyFileFlags(FILE *fp, const char *filename, KvCompileFlags *flags) KV_NOEXCEPT {
    return KvRun_AnyFileExFlags(fp, filename, 0, flags);
}

}  // extern "C"
