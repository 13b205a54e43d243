// Modules/main.cpp: the console entry. It turns an argument vector into a running
// runtime, runs one mode (command string, module, script file or standard input),
// optionally drops into the prompt afterwards, finalises and returns the exit status.
// Exceptions become exit codes in exactly two places (exitCodeFromError/-To).

#include "Kavrel.h"
#include "fileutils.h"
#include "internal/fileutils.h"
#include "internal/import.h"
#include "internal/initconfig.h"
#include "internal/lifecycle.h"
#include "internal/pathconfig.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode_type.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using kv::Ref;

namespace kv::mainentry {
namespace {

// The value does not fit a 32-bit int, so the cast yields the negative -1073741510. runMain
// returns it ahead of both other statuses.
constexpr int kInterruptStatus = static_cast<int>(0xC000013AU);
constexpr int kFinalizeFailedStatus = 120;

// The configuration the driver reads: the main interpreter's.
KvConfig *activeConfig = nullptr;

/// "kavrel: <text>\n" on sys.stderr (C stderr as fallback).
void formatMessage(const char *text) noexcept { KvSys_FormatStderr("kavrel: %s\n", text); }

void writeStderr(const char *text) noexcept { KvSys_WriteStderr("%s", text); }

/// "kavrel: " then the message formatted with the str rules (%R etc.), then a newline.
void reportError(const char *format, ...) noexcept {
    writeStderr("kavrel: ");
    va_list va;
    va_start(va, format);
    // The pending exception is set aside so that formatting starts without one, and putting it
    // back at the end lets the caller still turn it into an exit code. If formatting itself fails,
    // that second error is dropped and only the prefix and the newline come out.
    KvObject *saved = KvErr_GetRaisedException();
    Ref text{KvUnicode_FromFormatV(format, va)};
    va_end(va);
    const char *utf8 = text ? KvUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) KvErr_Clear();
    else KvSys_FormatStderr("%U", text.get());
    KvErr_SetRaisedException(saved);
    writeStderr("\n");
}

/// The exit code for the pending exception: a SystemExit's code, else 1 after printing.
int exitCodeFromError() noexcept {
    // Either way the pending exception is used up, so call this once per failure and only with an
    // exception set. An exit request carrying 3 gives 3, while an ordinary error is printed and
    // gives 1.
    int code = 0;
    if (_KvErr_TakeExitRequest(&code)) return code;
    KvErr_PrintEx(1);
    return 1;
}

/// 1 with *code stored when the pending exception asks to exit; else prints it, 0.
int exitCodeFromErrorTo(int *code) noexcept {
    if (_KvErr_TakeExitRequest(code)) return 1;
    KvErr_PrintEx(1);
    return 0;
}

bool stdinIsConsole() noexcept { return isatty(fileno(stdin)) != 0; }

// Piped input still counts as interactive when the option asks for it; runStdin, by contrast,
// tests the terminal alone before it tries the richer console.
bool stdinIsInteractive(const KvConfig *config) noexcept { return stdinIsConsole() || config->interactive; }

int makePendingCalls() noexcept { return Kv_MakePendingCalls(); }

KvObject *wideToStr(const Kv_wchar *w) noexcept { return KvUnicode_FromWideChar(w, -1); }

// A variable that is set but empty counts as not set.
bool envSet(const char *name) noexcept {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

/// Switches the configuration's inspect option; 1 with *code when the driver must stop.
int setInspect(int value, int *code) noexcept {
    // An ordinary failure here is printed and still returns 0, so the caller goes on with the
    // option unchanged. Only an exit request makes the result 1.
    Ref v{KvLong_FromLong(value)};
    if (v && KvConfig_Set("inspect", v.get()) == 0) return 0;
    formatMessage("Could not set the inspect flag");
    return exitCodeFromErrorTo(code);
}

int runCommand(const Kv_wchar *command) noexcept {
    Ref text{wideToStr(command)};
    if (!text) {
        formatMessage("Unable to decode the command from the command line:");
        return exitCodeFromError();
    }
    // The audit event carries the text as given, before the common indentation is removed, and an
    // exception from it stops the command before anything is compiled.
    if (KvSys_Audit("tolvane.run_command", "O", text.get()) < 0) return exitCodeFromError();
    Ref dedented{_KvUnicode_DedentLines(text.get())};
    // utf8 is not freed here; dedented stays in scope until the run has finished, so keep it alive
    // if this code is rearranged.
    const char *utf8 = dedented ? KvUnicode_AsUTF8(dedented.get()) : nullptr;
    if (utf8 == nullptr) {
        formatMessage("Unable to decode the command from the command line:");
        return exitCodeFromError();
    }
    KvCompileFlags flags{KvCF_IGNORE_COOKIE, 16};
    Ref name{KvUnicode_FromString("<string>")};
    if (!name) return exitCodeFromError();
    Ref result{_KvRun_StringInMain(utf8, name.get(), &flags)};
    return result ? 0 : exitCodeFromError();
}

// setArgv0 travels as the second positional argument of the runpy function. runOneMode passes 1
// for a module named by the user and 0 when it runs "__main__" from a folder or archive.
int runModule(const Kv_wchar *module, int setArgv0) noexcept {
    if (KvSys_Audit("tolvane.run_module", "u", module) < 0) return exitCodeFromError();
    Ref runner{KvImport_ImportModuleAttrString("runpy", "_run_module_as_main")};
    if (!runner) {
        formatMessage("Could not import runpy._run_module_as_main");
        return exitCodeFromError();
    }
    Ref name{wideToStr(module)};
    if (!name) {
        formatMessage("Could not convert module name to unicode");
        return exitCodeFromError();
    }
    Ref args{KvTuple_Pack(2, name.get(), setArgv0 ? Kv_True : Kv_False)};
    if (!args) {
        formatMessage("Could not create arguments for runpy._run_module_as_main");
        return exitCodeFromError();
    }
    Ref result{KvObject_Call(runner.get(), args.get(), nullptr)};
    return result ? 0 : exitCodeFromError();
}

int runFile(KvObject *name, int skipFirstLine) noexcept {
    if (KvSys_Audit("tolvane.run_file", "O", name) < 0) return exitCodeFromError();
    FILE *fp = Kv_fopen(name, "rb");
    if (fp == nullptr) {
        reportError("can't open file %R:", name);
        (void)exitCodeFromError();
        // The status is 2 whatever the pending exception was; the call above is made only to print
        // and clear it.
        return 2;
    }
    if (skipFirstLine) {
        // The first line goes, its newline stays, so later lines keep their numbers.
        int c;
        while ((c = std::getc(fp)) != EOF && c != '\n') {
        }
        if (c == '\n') std::ungetc(c, fp);
    }
    struct stat st;
    // Opening a directory for reading can succeed, so the type is checked on the open descriptor.
    // The mask keeps the file-type bits: mode 0x41ED gives 0x4000 and is refused, 0x81A4 gives
    // 0x8000 and goes on. If fstat fails, the file is treated as runnable.
    if (fstat(fileno(fp), &st) == 0 && (st.st_mode & 0xF000) == 0x4000) {
        reportError("%R is a directory, cannot continue", name);
        std::fclose(fp);
        return 1;
    }
    if (makePendingCalls() < 0) {
        std::fclose(fp);
        return exitCodeFromError();
    }
    KvCompileFlags flags{0, 16};
    // The early exits above close fp themselves, but from here on nothing in this function does:
    // the argument 1 hands the closing to the callee. runStdin and runStartupFile pass 0 instead.
    Ref result{_KvRun_FileOrInteractive(fp, name, 1, &flags)};
    return result ? 0 : exitCodeFromError();
}

int startConsole(int startup) noexcept {
    // Importing and reaching the entry fail for different reasons, and the message says which.
    Ref module{KvImport_ImportModule("_kvrepl.main")};
    // By now runStdin has already imported the _kvrepl package, so a failure at this point is
    // reported as an error and does not fall back to the built-in loop.
    if (!module) {
        formatMessage("Could not import _kvrepl.main");
        return exitCodeFromError();
    }
    Ref console{KvObject_GetAttrString(module.get(), "interactive_console")};
    if (!console) {
        formatMessage("Could not access _kvrepl.main.interactive_console");
        return exitCodeFromError();
    }
    // The console is given the __main__ module itself, so a prompt opened after a script works on
    // the names that script left there.
    Ref main{KvImport_AddModuleRef("__main__")};
    Ref kwargs{KvDict_New()};
    if (!main || !kwargs || KvDict_SetItemString(kwargs.get(), "mainmodule", main.get()) < 0 ||
        KvDict_SetItemString(kwargs.get(), "kavrelstartup", startup ? Kv_True : Kv_False) < 0)
        return exitCodeFromError();
    Ref empty{KvTuple_New(0)};
    if (!empty) return exitCodeFromError();
    Ref result{KvObject_Call(console.get(), empty.get(), kwargs.get())};
    return result ? 0 : exitCodeFromError();
}

int runStdin(const KvConfig *config, int startup) noexcept {
    // Pending calls run before the audit event, and a failure of either ends the mode before any
    // input is read.
    if (makePendingCalls() < 0 || KvSys_Audit("tolvane.run_stdin", nullptr) < 0) return exitCodeFromError();
    // KAVREL_BASIC_REPL is honoured only while environment variables are in use; with them off, a
    // terminal always tries the console package first.
    if (stdinIsConsole() && (!config->use_environment || !envSet("KAVREL_BASIC_REPL"))) {
        Ref repl{KvImport_ImportModule("_kvrepl")};
        if (repl) return startConsole(startup);
        // Only a missing module leads to the fallback. Any other import error means the package
        // exists but is broken, and it is shown to the user.
        if (!KvErr_ExceptionMatches(KvExc_ModuleNotFoundError)) {
            formatMessage("Could not import _kvrepl.main");
            return exitCodeFromError();
        }
        KvErr_Clear();  // no console package: the built-in loop serves, silently
    }
    Ref name{KvUnicode_FromString("<stdin>")};
    if (!name) return exitCodeFromError();
    KvCompileFlags flags{0, 16};
    // The 0 leaves stdin open after the loop ends. The startup argument has no effect on this
    // path; it only reaches the console package.
    Ref result{_KvRun_FileOrInteractive(stdin, name.get(), 0, &flags)};
    return result ? 0 : exitCodeFromError();
}

/// 1 when the driver must stop with *code.
int runStartupFile(const KvConfig *config, int *code) noexcept {
    if (!config->use_environment) return 0;
    const char *value = std::getenv("KAVRELSTARTUP");
    if (value == nullptr || *value == '\0') return 0;
    // Bytes that are not valid UTF-8 survive as lone surrogates, for example 0xFF becomes U+DCFF,
    // so a path in another encoding can still be named.
    Ref name{KvUnicode_DecodeUTF8(value, static_cast<Kv_ssize_t>(std::strlen(value)), "surrogateescape")};
    if (!name) return exitCodeFromErrorTo(code);
    if (KvSys_Audit("tolvane.run_startup", "O", name.get()) < 0) return exitCodeFromErrorTo(code);
    FILE *fp = Kv_fopen(name.get(), "r");
    if (fp == nullptr) {
        formatMessage("Could not open KAVRELSTARTUP");
        return exitCodeFromErrorTo(code);
    }
    KvCompileFlags flags{0, 16};
    // The 0 keeps ownership of fp here, hence the fclose below. An ordinary exception in the
    // startup file is printed and the prompt still opens; an exit request makes the driver stop
    // with its code.
    Ref result{_KvRun_MainScriptFile(fp, name.get(), 0, &flags)};
    std::fclose(fp);
    return result ? 0 : exitCodeFromErrorTo(code);
}

/// 1 when the driver must stop with *code.
int runInteractiveHook(int *code) noexcept {
    KvObject *hook = nullptr;
    int found = KvSys_GetOptionalAttrString("__interactivehook__", &hook);
    // A missing hook and a failed lookup are treated alike: any error is cleared and the prompt
    // goes on without a hook.
    if (found <= 0) {
        KvErr_Clear();
        return 0;
    }
    // The lookup returned an owned reference, and holder releases it on every path below. The
    // hook's own result is dropped at once by the temporary Ref.
    Ref holder{hook};
    if (KvSys_Audit("tolvane.run_interactivehook", "O", hook) < 0 || !Ref{KvObject_CallNoArgs(hook)}) {
        formatMessage("Failed calling sys.__interactivehook__:");
        return exitCodeFromErrorTo(code);
    }
    return 0;
}

/// Remembers in *importer a script that the import system can run from (a folder or an
/// archive). 1 when the driver must stop with *code.
int getImporterPath(const KvConfig *config, Ref &importer, int *code) noexcept {
    if (config->run_filename == nullptr) return 0;
    Ref name{wideToStr(config->run_filename)};
    Ref finder{name ? KvImport_GetImporter(name.get()) : nullptr};
    // A failed conversion of the name leaves finder empty too, so both failures share this
    // message.
    if (!finder) {
        formatMessage("Failed checking if argv[0] is an import path entry:");
        return exitCodeFromErrorTo(code);
    }
    // None means no import hook accepts the path, so importer stays empty and runOneMode later
    // treats the name as a plain file.
    if (finder.get() != Kv_None) importer = std::move(name);
    return 0;
}

int updateSysPath0(const KvConfig *config, KvObject *importer) noexcept {
    Ref entry;
    if (importer != nullptr) {
        entry = Ref::borrow(importer);
    } else {
        // safe_path is consulted only without an importer. A folder or archive being run has to be
        // on sys.path, or its __main__ could not be found.
        if (config->safe_path) return 0;
        KvObject *raw = nullptr;
        // The result has three cases: negative is an error, 0 means there is no entry to add, and
        // positive means raw now holds an owned string.
        int r = _KvPathConfig_FirstPathEntry(&config->argv, &raw);
        if (r < 0) return -1;
        if (r == 0) return 0;
        entry.reset(raw);
    }
    if (!KvUnicode_Check(entry.get())) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return -1;
    }
    {
        Kv_ssize_t size = 0;
        Kv_wchar *wide = KvUnicode_AsWideCharString(entry.get(), &size);
        if (wide == nullptr) return -1;
        // The entry is recorded in the configuration through activeConfig, because config is const
        // here; runProgram passes that same object.
        KvStatus st = KvConfig_SetString(activeConfig, &activeConfig->sys_path_0, wide);
        KvMem_Free(wide);
        if (st.kind != 0) {
            (void)_KvErr_SetFromKvStatus(st);
            return -1;
        }
    }
    KvObject *path = nullptr;
    // path may be null or an object of the wrong type, which is why the release below accepts
    // null. A lookup error is cleared so that the RuntimeError takes its place.
    if (KvSys_GetOptionalAttrString("path", &path) <= 0 || !KvList_Check(path)) {
        Kv_XDECREF(path);
        KvErr_Clear();
        KvErr_SetString(KvExc_RuntimeError, "unable to get sys.path");
        return -1;
    }
    // Index 0 puts the entry ahead of the existing ones, so its modules are found first.
    int r = KvList_Insert(path, 0, entry.get());
    Kv_DECREF(path);
    return r;
}

// The banner goes to stderr, which keeps redirected standard output free of it.
void writeBanner(const KvConfig *config) noexcept {
    std::fprintf(stderr, "Kavrel %s on %s\n", Kv_GetVersion(), "win32");
    if (config->site_import)
        std::fprintf(stderr, "%s\n", "Type \"help\", \"copyright\", \"credits\" or \"license\" for more information.");
    std::fflush(stderr);
}

int runOneMode(const KvConfig *config, KvObject *importer) noexcept {
    if (config->run_command != nullptr) return runCommand(config->run_command);
    if (config->run_module != nullptr) return runModule(config->run_module, 1);
    // importer must be tested before run_filename, since it is only ever set from that name and
    // both are then non-null. The other order would send a folder to runFile, which refuses it
    // with status 1.
    if (importer != nullptr) return runModule(u"__main__", 0);
    if (config->run_filename != nullptr) {
        Ref name{wideToStr(config->run_filename)};
        if (!name) return exitCodeFromError();
        return runFile(name.get(), config->skip_source_first_line);
    }
    // Piped input without the interactive option is run as a plain program: no startup file and no
    // interactive hook.
    if (!stdinIsConsole() && !config->interactive) return runStdin(config, 0);
    int code = 0;
    // The steps run left to right and stop at the first exit request: a startup file that exits
    // with 3 makes 3 the result, and neither the hook nor the prompt runs. Ordinary errors are
    // printed and the next step follows.
    if (setInspect(0, &code) || runStartupFile(config, &code) || runInteractiveHook(&code)) return code;
    return runStdin(config, 0);
}

}  // namespace

void runProgram(int *exitcode) noexcept {
    KvConfig *config = activeConfig;
    // A negative result means no such option was given and the run continues.
    int code = _KvConfig_ReportDeferredOption(config);
    if (code >= 0) {  // usage, help or version text printed
        *exitcode = code;
        return;
    }
    KvStatus st = _KvPathConfig_UpdateGlobal(config);
    if (st.kind != 0) {
        (void)_KvErr_SetFromKvStatus(st);
        *exitcode = exitCodeFromError();
        return;
    }
    Ref importer;
    if (getImporterPath(config, importer, &code)) {
        *exitcode = code;
        return;
    }
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // Records whether the running-main mark was set, so that a break before that point does not
    // undo a mark that was never made.
    bool marked = false;
    // The loop body runs once; it exists so that each break lands on the shared cleanup below. The
    // returns above it happen before there is anything to undo.
    do {
        if (makePendingCalls() < 0) {
            *exitcode = exitCodeFromError();
            break;
        }
        bool noMode = config->run_command == nullptr && config->run_module == nullptr &&
                      config->run_filename == nullptr;
        // These imports come before updateSysPath0, so a readline module lying in the script's
        // folder is not picked up through the entry added there. Both are optional, and a failed
        // import is silently dropped.
        if (!config->isolated && (config->inspect || noMode) && stdinIsConsole()) {
            for (const char *name : {"readline", "rlcompleter"}) {
                Ref m{KvImport_ImportModule(name)};
                if (!m) KvErr_Clear();
            }
        }
        if (updateSysPath0(config, importer.get()) < 0) {
            *exitcode = exitCodeFromError();
            break;
        }
        // quiet wins over everything. With verbose the banner appears even for a script; otherwise
        // it needs no chosen mode and an interactive stdin.
        if (!config->quiet && (config->verbose || (noMode && stdinIsInteractive(config)))) writeBanner(config);
        (void)_KvInterpreterState_SetRunningMain(interp);
        marked = true;
        if (makePendingCalls() < 0) {
            *exitcode = exitCodeFromError();
            break;
        }
        *exitcode = runOneMode(config, importer.get());
        // A failure in these late calls replaces the exit code that the mode has just produced.
        if (makePendingCalls() < 0) {
            *exitcode = exitCodeFromError();
            break;
        }
        // The variable is read only after the program has run, so a value the program puts into
        // its own process environment counts as well.
        if (!config->inspect && config->use_environment && envSet("KAVRELINSPECT")) {
            if (setInspect(1, &code)) {
                *exitcode = code;
                break;
            }
        }
        // Read again: the step above or the program itself may have switched it on.
        if (!config->inspect) break;
        // With no mode chosen, stdin has already been the program, so no second session is opened
        // on it. Otherwise the prompt's status replaces the program's: a script that failed with
        // 1, followed by a prompt that ends normally, gives 0.
        if ((stdinIsConsole() || config->interactive) && !noMode) {
            // The option is switched off before the prompt starts; code inside the prompt sees
            // inspect as 0.
            if (setInspect(0, &code) || runInteractiveHook(&code)) {
                *exitcode = code;
                break;
            }
            *exitcode = runStdin(config, 1);
        }
    } while (false);
    if (marked) _KvInterpreterState_SetNotRunningMain(interp);
}

// runMain calls this only after finalisation, since it clears process-wide data such as the path
// configuration and the stored arguments.
void freeMain() noexcept {
    _KvImport_ResetInittab();
    _KvPathConfig_ClearGlobal();
    _Kv_ClearArgcArgv();
    _KvLifecycle_MarkRuntimeNotReady();
}

// Only kind 2 clears the global data first. Control must not come back from the last call, because
// the function is declared noreturn.
[[noreturn]] void exitOnStatus(KvStatus status) noexcept {
    if (status.kind == 2) freeMain();
    Kv_ExitStatusException(status);
}

/// Initialisation from the arguments: the pre-configuration, the configuration and the
/// runtime. An error or exit status is returned for exitOnStatus.
KvStatus initFromArgs(const KvMainArgs *args) noexcept {
    KvStatus st = _KvRuntime_EnsureInitialized();
    if (st.kind != 0) return st;
    KvPreConfig preconfig;
    KvPreConfig_InitKavrelConfig(&preconfig);
    st = _Kv_PreInitializeFromKvArgv(&preconfig, args);
    // Returning here needs no cleanup, because config has not been set up yet.
    if (st.kind != 0) return st;
    KvConfig config;
    KvConfig_InitKavrelConfig(&config);
    st = _KvConfig_PreInitialize(&config, args);
    // Each step runs only while the status is still 0, so the first failure is the one returned,
    // and KvConfig_Clear runs on both success and failure. The driver later reads the
    // interpreter's configuration, not this local one.
    if (st.kind == 0) st = _KvArgv_AsWstrList(args, &config.argv);
    if (st.kind == 0) st = Kv_InitializeFromConfig(&config);
    KvConfig_Clear(&config);
    return st;
}

int runMain() noexcept {
    // Cleared at the start so that the check after finalisation reports only an interrupt from
    // this run.
    _KvRuntime_SetExitByInterrupt(0);
    // This points into the interpreter state, so nothing may read it once Kv_FinalizeEx has run;
    // the exit code is kept in a local for that reason.
    activeConfig = &_KvInterpreterState_GET()->config;
    int exitcode = 0;
    runProgram(&exitcode);
    int finalized = Kv_FinalizeEx();
    freeMain();
    // An interrupt outranks a failed finalisation, which outranks the program's own status: a
    // script that returned 0 still gives 120 if finalising fails.
    if (_KvRuntime_ExitByInterrupt()) return kInterruptStatus;
    if (finalized < 0) return kFinalizeFailedStatus;
    return exitcode;
}

int consoleMain(const KvMainArgs *args) noexcept {
    KvStatus st = initFromArgs(args);
    // Any non-zero kind ends the process here, including a plain request to exit, so runMain
    // always starts on an initialised runtime.
    if (st.kind != 0) exitOnStatus(st);
    return runMain();
}

}  // namespace kv::mainentry

extern "C" {

int Kv_Main(int argc, Kv_wchar **argv) KV_NOEXCEPT {
    KvMainArgs args{argc, 0, nullptr, argv};
    return kv::mainentry::consoleMain(&args);
}

// The flag 1 goes with the byte vector and a null wide one; Kv_Main passes 0 with the two pointers
// the other way round.
int Kv_BytesMain(int argc, char **argv) KV_NOEXCEPT {
    KvMainArgs args{argc, 1, argv, nullptr};
    return kv::mainentry::consoleMain(&args);
}

// Nothing is initialised on this path, so the caller must have set up the runtime first; runMain
// reads the current interpreter state straight away and also finalises it.
int Kv_RunMain(void) KV_NOEXCEPT { return kv::mainentry::runMain(); }

}  // extern "C"
