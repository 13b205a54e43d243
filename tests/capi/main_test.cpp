// tests/capi/main_test.cpp: the run layer under the console entry — the exit check, the
// compiled-file test, the line reader, the statement-by-statement loop over a stream — and
// the console program itself, run as a child: its options and environment variables, exit
// statuses, error displays, output errors, paths, and its prompts on a pseudo-terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Kavrel.h"
#include "fail_alloc.h"
#include "internal/lifecycle.h"
#include "internal/parser.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;

/// A temporary stream holding `text`, positioned at its start.
FILE *streamWith(const std::string &text) {
    FILE *fp = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), fp);
    std::rewind(fp);
    return fp;
}

/// Raises the result of evaluating `expr` (an exception instance) in fresh globals.
void raiseFrom(const char *expr) {
    KvObject *globals = KvDict_New();
    KvDict_SetItemString(globals, "__builtins__", _KvInterpreterState_GET()->builtins);
    KvObject *exc = KvRun_String(expr, Kv_eval_input, globals, globals);
    Kv_DECREF(globals);
    ASSERT_NE(exc, nullptr) << pendingMessage();
    KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
    Kv_DECREF(exc);
}

TEST(ExitCheck, SystemExitCodesAndOtherExceptions) {
    ASSERT_NE(_KvInterpreterState_GET()->builtins, nullptr);
    struct Case {
        const char *exc;
        int taken;
        int code;
    } cases[] = {
        {"SystemExit(3)", 1, 3},
        {"SystemExit()", 1, 0},
        {"SystemExit(None)", 1, 0},
        {"SystemExit(2**40 + 3)", 1, 3},   // low 32 bits
        {"SystemExit(-1)", 1, -1},
        {"SystemExit(2**70)", 1, -1},      // does not fit: -1
        {"SystemExit('text')", 1, 1},      // printed, status 1
        {"ValueError('no')", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exc);
        raiseFrom(c.exc);
        int code = 12345;
        EXPECT_EQ(_KvErr_TakeExitRequest(&code), c.taken);
        if (c.taken) {
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(KvErr_Occurred(), nullptr);  // the exception was taken
        } else {
            EXPECT_NE(KvErr_Occurred(), nullptr);  // left for the caller to print
            KvErr_Clear();
        }
    }
}

TEST(ExitCheck, KeyboardInterruptIsRecordedNotTaken) {
    _KvRuntime_SetExitByInterrupt(0);
    KvErr_SetNone(KvExc_KeyboardInterrupt);
    int code = 7;
    EXPECT_EQ(_KvErr_TakeExitRequest(&code), 0);
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_KeyboardInterrupt));
    KvErr_Clear();
    EXPECT_EQ(_KvRuntime_ExitByInterrupt(), 1);
    _KvRuntime_SetExitByInterrupt(0);
}

TEST(CompiledFile, NameSuffixOrMagicWhenAllowedToRead) {
    KvObject *kvc = KvUnicode_FromString("x.kvc");
    KvObject *ulmc = KvUnicode_FromString("x.ulmc");
    KvObject *plain = KvUnicode_FromString("x.kv");
    FILE *source = streamWith("print(1)\n");
    FILE *magic = streamWith(std::string("\x7a\x0e\x0d\x0a", 4) + "rest");
    EXPECT_EQ(_KvRun_IsCompiledFile(source, kvc, 0), 1);
    EXPECT_EQ(_KvRun_IsCompiledFile(source, ulmc, 0), 1);
    EXPECT_EQ(_KvRun_IsCompiledFile(source, plain, 1), 0);
    EXPECT_EQ(_KvRun_IsCompiledFile(magic, plain, 0), 0);  // may not read: not peeked
    EXPECT_EQ(_KvRun_IsCompiledFile(magic, plain, 1), 1);
    EXPECT_EQ(std::ftell(magic), 0);                       // rewound after the peek
    std::fgetc(magic);
    EXPECT_EQ(_KvRun_IsCompiledFile(magic, plain, 1), 0);  // not at the start
    std::fclose(source);
    std::fclose(magic);
    Kv_DECREF(kvc);
    Kv_DECREF(ulmc);
    Kv_DECREF(plain);
}

TEST(CompiledFile, BadMagicIsRefused) {
    KvObject *globals = KvDict_New();
    FILE *fp = streamWith(std::string("\x7b\x0e\x0d\x0a", 4) + std::string(12, '\0'));
    EXPECT_EQ(_KvRun_CompiledFile(fp, globals, globals, nullptr), nullptr);  // closes fp
    EXPECT_EQ(pendingMessage(), "RuntimeError: Bad magic number in .kvc file");
    Kv_DECREF(globals);
}

/// A compiled file: the cache header (magic, flags, two ignored words) and the marshalled code.
std::string compiledFile(const char *source) {
    KvObject *code = Kv_CompileString(source, "<compiled>", Kv_file_input);
    if (code == nullptr) return {};
    KvObject *data = _KvMarshal_DumpToBytes(code, Kv_MARSHAL_VERSION, 1);
    Kv_DECREF(code);
    if (data == nullptr) return {};
    std::string out("\x7a\x0e\x0d\x0a", 4);
    out.append(12, '\0');
    out.append(KvBytes_AS_STRING(data), static_cast<size_t>(KvBytes_GET_SIZE(data)));
    Kv_DECREF(data);
    return out;
}

TEST(CompiledFile, RunsAsTheMainScriptWithItsLoader) {
    std::string bytes = compiledFile("compiled_seen = (__file__, type(__loader__).__name__)\n");
    ASSERT_FALSE(bytes.empty()) << pendingMessage();
    std::string path = kvtest::tempPath("kv_main_test_XXXXXX");
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    FILE *fp = std::fopen(path.c_str(), "rb");
    KvObject *name = KvUnicode_FromString(path.c_str());
    KvObject *r = _KvRun_MainScriptFile(fp, name, 1, nullptr);  // closes fp; magic found by peeking
    std::string err = r ? "" : pendingMessage();
    Kv_XDECREF(r);
    unlink(path.c_str());
    ASSERT_EQ(err, "");
    KvObject *main = KvImport_AddModuleRef("__main__");
    KvObject *dict = KvModule_GetDict(main);
    KvObject *seen = KvDict_GetItemString(dict, "compiled_seen");
    EXPECT_EQ(seen ? kvtest::repr(seen) : "<missing>", "('" + std::string(path) + "', 'SourcelessFileLoader')");
    EXPECT_EQ(KvDict_ContainsString(dict, "__file__"), 0);  // removed again after the run
    Kv_DECREF(name);
    Kv_DECREF(main);
}

TEST(LineReader, ReadsLinesKeepingTheirEnds) {
    std::string longLine(5000, 'x');
    FILE *fp = streamWith("abc\n" + longLine + "\nlast");
    FILE *out = std::tmpfile();
    const char *want[] = {"abc\n", nullptr, "last", "", ""};
    std::string longWant = longLine + "\n";
    for (const char *w : want) {
        char *line = KvOS_Readline(fp, out, "");
        ASSERT_NE(line, nullptr) << pendingMessage();
        EXPECT_EQ(std::string(line), w ? std::string(w) : longWant);
        KvMem_Free(line);
    }
    std::fclose(fp);
    std::fclose(out);
}

TEST(LineReader, RefusesReentry) {
    FILE *fp = streamWith("abc\n");
    _KvOS_ReadlineTState = _KvThreadState_GET();
    EXPECT_EQ(KvOS_Readline(fp, stdout, ""), nullptr);
    EXPECT_EQ(pendingMessage(), "RuntimeError: can't re-enter readline");
    _KvOS_ReadlineTState = nullptr;
    std::fclose(fp);
}

TEST(LineReader, InputHookRunsBeforeEachRead) {
    // Text that end of input cuts short is read again before it is returned, so the hook
    // runs once more; a whole line needs one read.
    static int calls;
    struct Case {
        const char *text, *line;
        int reads;
    } cases[] = {
        {"one\n", "one\n", 1},
        {"abc", "abc", 2},
        {"", "", 1},
    };
    KvOS_InputHook = [] { calls++; };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        calls = 0;
        FILE *fp = streamWith(c.text);
        char *line = KvOS_Readline(fp, stdout, "");
        std::fclose(fp);
        EXPECT_NE(line, nullptr) << pendingMessage();
        if (line != nullptr) EXPECT_EQ(std::string(line), c.line);
        KvMem_Free(line);
        EXPECT_EQ(calls, c.reads);
    }
    KvOS_InputHook = nullptr;
}

/// Runs the statement loop over `text` in __main__ and returns __main__.<name>'s repr.
std::string loopThenRead(const std::string &text, const char *name, int *status) {
    FILE *fp = streamWith(text);
    KvObject *filename = KvUnicode_FromString("<loop-test>");
    KvObject *r = _KvRun_ReadEvalPrintLoop(fp, filename, nullptr);
    *status = r != nullptr;
    Kv_XDECREF(r);
    Kv_DECREF(filename);
    std::fclose(fp);
    if (r == nullptr) return pendingMessage();
    KvObject *main = KvImport_AddModuleRef("__main__");
    KvObject *v = KvDict_GetItemString(KvModule_GetDict(main), name);
    std::string s = v ? kvtest::repr(v) : "<missing>";
    Kv_DECREF(main);
    return s;
}

TEST(InteractiveLoop, RunsStatementsUntilEndOfInput) {
    int ok = 0;
    // A failing statement is reported and the loop goes on; compound statements span lines.
    std::string text =
        "loop_x = 40\n"
        "1 / 0\n"
        "def loop_f(a):\n"
        "    return a + 2\n"
        "\n"
        "loop_x = loop_f(loop_x)\n";
    EXPECT_EQ(loopThenRead(text, "loop_x", &ok), "42");
    EXPECT_EQ(ok, 1);
}

TEST(InteractiveLoop, SystemExitEndsTheLoop) {
    int ok = 1;
    std::string msg = loopThenRead("loop_y = 1\nraise SystemExit(4)\nloop_y = 2\n", "loop_y", &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(msg, "SystemExit: 4");
}

TEST(RunString, StringInMainUsesMainNamespace) {
    KvObject *r = _KvRun_StringInMain("main_ns_value = 6 * 7\n", nullptr, nullptr);
    ASSERT_NE(r, nullptr) << pendingMessage();
    Kv_DECREF(r);
    KvObject *main = KvImport_AddModuleRef("__main__");
    KvObject *v = KvDict_GetItemString(KvModule_GetDict(main), "main_ns_value");
    EXPECT_EQ(v ? kvtest::repr(v) : "<missing>", "42");
    Kv_DECREF(main);
}

TEST(Ensure, DetachesAnotherInterpretersStateAndHandsItBack) {
    // A native callback of the main interpreter reached while a sub-interpreter's thread
    // state is current: the other state is set aside and restored, never a fatal error.
    KvThreadState *mainTs = KvThreadState_Get();
    KvInterpreterGuard *guard = KvInterpreterGuard_FromCurrent();
    ASSERT_NE(guard, nullptr);
    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr) << pendingMessage();
    ASSERT_EQ(KvThreadState_GetUnchecked(), sub);
    KvThreadState *previous = KvThreadState_Ensure(guard);
    EXPECT_EQ(previous, sub);
    KvThreadState *ensured = KvThreadState_GetUnchecked();
    ASSERT_NE(ensured, nullptr);
    EXPECT_EQ(ensured->interp, mainTs->interp);
    EXPECT_NE(ensured, mainTs);
    KvObject *v = KvLong_FromLong(42);
    EXPECT_EQ(kvtest::repr(v), "42");
    Kv_XDECREF(v);
    KvThreadState_Release(previous);
    EXPECT_EQ(KvThreadState_GetUnchecked(), sub);
    Kv_EndInterpreter(sub);
    KvThreadState_Swap(mainTs);
    KvInterpreterGuard_Close(guard);
}

TEST(SyntaxLocation, AFailedNameDecodingKeepsTheLocatedException) {
    // Decoding the file name runs out of memory: the exception being located survives and
    // gets its location without a file name.
    KvErr_SetString(KvExc_ValueError, "located");
    {
        kvtest::FailNthAllocation fail(1);
        KvErr_SyntaxLocationEx("a_source_file_of_some_length.kv", 3, -1);
        EXPECT_TRUE(fail.fired());
    }
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_TRUE(KvErr_GivenExceptionMatches(exc, KvExc_ValueError)) << kvtest::repr(exc);
    for (auto [name, want] : {std::pair{"lineno", "3"}, {"offset", "None"}, {"msg", "'located'"}}) {
        KvObject *v = KvObject_GetAttrString(exc, name);
        EXPECT_EQ(v ? kvtest::repr(v) : pendingMessage(), want) << name;
        Kv_XDECREF(v);
    }
    EXPECT_EQ(KvObject_HasAttrString(exc, "filename"), 0);   // no name to give it
    Kv_DECREF(exc);
}

// ---- the console program on a pseudo-terminal ----

#ifdef KV_ULMAR_PATH

/// A host path as the program names it: the host file system is drive C:.
std::string windowsName(const std::string &hostPath) {
    std::string out = "C:" + hostPath;
    for (char &c : out)
        if (c == '/') c = '\\';
    return out;
}

/// ulmar started on a new pseudo-terminal (standard input, output and error).
class Terminal {
public:
    /// How long a step of the program is waited for. Only a program that has gone wrong takes
    /// that long, but a loaded machine may hold back one that has not for seconds.
    static constexpr std::chrono::seconds kWait{60};
    explicit Terminal(const char *command = nullptr, const char *startup = nullptr) {
        std::vector<std::string> args;
        if (command != nullptr) args = {"-c", command};
        start(args, startup);
    }
    /// ulmar started with the arguments `args`, and `env` applied after the defaults
    /// ("NAME=value"; a bare "NAME" removes the variable).
    explicit Terminal(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        start(args, nullptr, env);
    }
    ~Terminal() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    bool started() const { return master_ >= 0 && pid_ > 0; }

    void type(const std::string &text) { (void)!write(master_, text.data(), text.size()); }
    /// Whether the terminal is in its line mode with echo (as a shell expects to find it).
    bool inLineMode() const {
        struct termios t{};
        return tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    }
    /// Waits until `done` holds: false after kWait.
    template <typename Done>
    static bool waitUntil(Done done) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    /// Whether the program's main thread sleeps (its state S), as in a wait.
    bool sleeping() const {
        std::string stat;
        if (FILE *f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r")) {
            char buf[512];
            stat.assign(buf, std::fread(buf, 1, sizeof buf, f));
            std::fclose(f);
        }
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
    }
    /// Types `keys` once the program is editing a line (its terminal is out of line mode), so
    /// that no key reaches the terminal's own line discipline first. False after kWait.
    bool typeAtLine(const std::string &keys) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            struct termios t{};
            if (tcgetattr(master_, &t) == 0 && !(t.c_lflag & ICANON)) break;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        type(keys);
        return true;
    }

    /// Reads until `want` appears after the last match (or kWait passes); true when found.
    bool waitFor(const std::string &want) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            size_t at = seen_.find(want, consumed_);
            if (at != std::string::npos) {
                consumed_ = at + want.size();
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[512];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return false;
            seen_.append(buf, static_cast<size_t>(n));
        }
    }
    /// The exit status once the program ends (within kWait), else -1. Output read meanwhile
    /// joins the transcript. Once the program has closed the terminal the master reports a
    /// hang-up at once, so the wait must sleep then rather than spin through its budget
    /// before the exiting process becomes reapable.
    int exitStatus() {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            char buf[512];
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) {
                    seen_.append(buf, static_cast<size_t>(n));
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return -1;
    }
    const std::string &transcript() const { return seen_; }

private:
    void start(std::vector<std::string> args, const char *startup, const std::vector<std::string> &env = {}) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) < 0 || unlockpt(master_) < 0) return;
        const char *slaveName = ptsname(master_);
        args.insert(args.begin(), "ulmar");
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string home = windowsName(KV_SOURCE_DIR);   // made before the fork
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            int slave = open(slaveName, O_RDWR);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            if (slave > 2) close(slave);
            close(master_);
            setenv("KAVREL_BASIC_REPL", "1", 1);
            setenv("KAVRELHOME", home.c_str(), 1);  // the standard library of the source tree
            setenv("KAVRELDONTWRITEBYTECODE", "1", 1);   // which stays as it is
            if (startup != nullptr) setenv("KAVRELSTARTUP", startup, 1);
            for (const std::string &e : env) {
                size_t eq = e.find('=');
                if (eq == std::string::npos) unsetenv(e.c_str());
                else setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
            }
            execv(KV_ULMAR_PATH, argv.data());
            _exit(127);
        }
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string seen_;
    size_t consumed_ = 0;
};

/// Where `runUlmar` connects the program's standard output.
enum class Output { Pipe, FullDisk, ClosedPipe };

struct Outcome {
    int status = -1;   // exit status; 128 + signal number when a signal ended it
    std::string out;   // standard output and error with CR LF line ends read as "\n"
    std::string err;
};

std::string withoutCarriageReturns(std::string s) {
    for (size_t at; (at = s.find("\r\n")) != std::string::npos;) s.erase(at, 1);
    return s;
}

/// Runs ulmar with `args` in a clean environment (no KAVREL... or colour variables but the
/// source tree's standard library as home), plus `env` ("NAME=value"; a bare "NAME" removes
/// the variable), with `input` on standard input, in the folder `cwd` (null: the current
/// one), running `program` (a copy of ulmar, say). Gives up after 30 s.
Outcome runUlmar(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                 const std::string &input = "", Output output = Output::Pipe, const char *cwd = nullptr,
                 const char *program = KV_ULMAR_PATH) {
    Outcome r;
    std::string inPath = kvtest::tempPath("kv_main_input_XXXXXX");
    int in = mkstemp(inPath.data());
    if (in < 0) return r;
    unlink(inPath.c_str());
    if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return r;
    lseek(in, 0, SEEK_SET);
    int outPipe[2] = {-1, -1}, errPipe[2];
    int outFd = -1;
    if (output == Output::FullDisk) {
        outFd = open("/dev/full", O_WRONLY);
    } else if (pipe(outPipe) == 0) {
        outFd = outPipe[1];
        if (output == Output::ClosedPipe) {  // nobody will ever read
            close(outPipe[0]);
            outPipe[0] = -1;
        }
    }
    if (outFd < 0 || pipe(errPipe) < 0) return r;
    std::vector<std::string> envText;
    for (char **e = environ; *e; e++) {
        std::string v = *e;
        if (v.rfind("KAVREL", 0) == 0 || v.rfind("NO_COLOR=", 0) == 0 || v.rfind("FORCE_COLOR=", 0) == 0) continue;
        envText.push_back(v);
    }
    envText.push_back("KAVRELHOME=" + windowsName(KV_SOURCE_DIR));
    envText.push_back("KAVRELDONTWRITEBYTECODE=1");   // the source tree stays as it is
    for (const std::string &e : env) {  // replaces a variable of the same name
        size_t eq = e.find('=');
        std::string name = eq == std::string::npos ? e + "=" : e.substr(0, eq + 1);
        std::erase_if(envText, [&](const std::string &v) { return v.rfind(name, 0) == 0; });
        if (eq != std::string::npos) envText.push_back(e);
    }
    std::vector<char *> envp, argv;
    for (std::string &v : envText) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{"ulmar"};
    // -E and -I leave the variable above unread; -B keeps those programs off the caches as well.
    if (std::find(args.begin(), args.end(), "-E") != args.end() || std::find(args.begin(), args.end(), "-I") != args.end())
        argText.push_back("-B");
    argText.insert(argText.end(), args.begin(), args.end());
    for (std::string &a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);  // as a shell starts it: the program must cope itself
        if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
        dup2(in, 0);
        dup2(outFd, 1);
        dup2(errPipe[1], 2);
        execve(program, argv.data(), envp.data());
        _exit(127);
    }
    close(in);
    close(outFd);
    close(errPipe[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string rawOut, rawErr;
    int fds[2] = {outPipe[0], errPipe[0]};
    std::string *into[2] = {&rawOut, &rawErr};
    while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i], buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) {
            kill(pid, SIGKILL);
            close(fd);
        }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = withoutCarriageReturns(rawOut);
    r.err = withoutCarriageReturns(rawErr);
    return r;
}

std::string describe(const std::vector<std::string> &env, const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &e : env) s += e + " ";
    s += "ulmar";
    for (const std::string &a : args) s += " '" + a + "'";
    return s;
}

TEST(ConsoleProgram, OptionsAndEnvironmentVariablesActOnTheProgram) {
    const std::string home = KV_SOURCE_DIR;
    const std::string homeWindows = windowsName(home);
    // Cache prefixes in folders of the test's own in the temporary folder, not at the root:
    // another suite run on the machine counts new entries there as its own leftovers.
    const kvtest::TempDir cacheOne("kvc1"), cacheTwo("kvc2");
    const std::string prefixOne = windowsName(cacheOne.path()), prefixTwo = windowsName(cacheTwo.path());
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> args;   // "-c" and the program are added after these
        const char *program;             // printed values
        const char *out;                 // the whole standard output, without the last newline
        const char *errHas = "";         // "" when standard error must be empty
    } cases[] = {
        // -E and -I ignore every KAVREL variable; the variables apply otherwise.
        {{"KAVRELOPTIMIZE=2"}, {}, "sys.flags.optimize, sys.flags.ignore_environment", "2 0"},
        {{"KAVRELOPTIMIZE=2"}, {"-E"}, "sys.flags.optimize, sys.flags.ignore_environment", "0 1"},
        {{"KAVRELPATH=C:\\kvt"}, {"-I"},
         "sys.flags.isolated, sys.flags.ignore_environment, sys.flags.safe_path, sys.flags.no_user_site, "
         "'' in sys.path, 'kvt' in str(sys.path)",
         "1 1 True 1 False False"},
        {{"KAVRELHASHSEED=bad", "KAVREL_GIL=0"}, {"-E"}, "'ok'", "ok"},
        // Search path: the platform's own notation names the host file system as drive C:.
        {{"KAVRELPATH=C:\\kvt\\one;C:/kvt/two"}, {}, "sys.path[1:3]", "['C:\\\\kvt\\\\one', 'C:\\\\kvt\\\\two']"},
        {{"KAVRELPATH=C:\\kvt\\one"}, {"-E"}, "'kvt' in str(sys.path)", "False"},
        {{"KAVRELHOME=" + homeWindows}, {}, "'site' in sys.modules", "True"},
        {{"KAVRELSAFEPATH=1"}, {}, "'' in sys.path, sys.flags.safe_path", "False True"},
        {{}, {"-P"}, "'' in sys.path, sys.flags.safe_path", "False True"},
        {{}, {}, "'' == sys.path[0], sys.flags.safe_path", "True False"},
        // -S: no site at start-up.
        {{}, {"-S"}, "'site' in sys.modules, sys.flags.no_site", "False 1"},
        {{}, {}, "'site' in sys.modules, sys.flags.no_site", "True 0"},
        // -u: unbuffered output streams; standard input stays buffered.
        {{}, {"-u"},
         "sys.stdout.write_through, sys.stdout.line_buffering, type(sys.stdout.buffer).__name__, "
         "sys.stderr.write_through, type(sys.stdin.buffer).__name__",
         "True False FileIO True BufferedReader"},
        {{"KAVRELUNBUFFERED=1"}, {}, "sys.stdout.write_through, type(sys.stderr.buffer).__name__", "True FileIO"},
        {{}, {},
         "sys.stdout.write_through, sys.stdout.line_buffering, type(sys.stdout.buffer).__name__, "
         "sys.stderr.line_buffering",
         "False False BufferedWriter True"},
        // -X options reach sys._xoptions; a later one of the same name replaces the value.
        {{}, {"-X", "a=b", "-X", "c", "-X", "a=z"}, "sys._xoptions", "{'a': 'z', 'c': True}"},
        {{}, {"-X", "utf8=0"}, "sys.flags.utf8_mode", "0"},
        {{"KAVRELUTF8=0"}, {}, "sys.flags.utf8_mode", "0"},
        {{}, {"-X", "dev"}, "sys.flags.dev_mode", "True"},
        {{"KAVRELDEVMODE=1"}, {}, "sys.flags.dev_mode", "True"},
        {{}, {"-X", "warn_default_encoding"}, "sys.flags.warn_default_encoding", "1"},
        {{"KAVRELWARNDEFAULTENCODING=1"}, {}, "sys.flags.warn_default_encoding", "1"},
        {{"KAVRELINTMAXSTRDIGITS=700"}, {}, "sys.get_int_max_str_digits(), sys.flags.int_max_str_digits", "700 700"},
        {{"KAVRELINTMAXSTRDIGITS=700"}, {"-X", "int_max_str_digits=800"}, "sys.get_int_max_str_digits()", "800"},
        {{"KAVREL_CPU_COUNT=5"}, {}, "__import__('os').cpu_count()", "5"},
        {{"KAVREL_CPU_COUNT=5"}, {"-X", "cpu_count=3"}, "__import__('os').cpu_count()", "3"},
        {{}, {"-X", "frozen_modules=off"}, "__import__('__hello__').__spec__.origin.endswith('__hello__.kv')", "True"},
        {{"KAVREL_FROZEN_MODULES=off"}, {}, "__import__('__hello__').__spec__.origin.endswith('__hello__.kv')", "True"},
        {{}, {}, "__import__('__hello__').__spec__.origin", "frozen"},
        {{"KAVRELKVCACHEPREFIX=" + prefixOne}, {}, "sys.kvcache_prefix", prefixOne.c_str()},
        {{"KAVRELKVCACHEPREFIX=" + prefixOne}, {"-X", "kvcache_prefix=" + prefixTwo}, "sys.kvcache_prefix",
         prefixTwo.c_str()},
        {{}, {"-X", "importtime"}, "1", "1", "import time: self [us] | cumulative | imported package\n"},
        {{"KAVRELPROFILEIMPORTTIME=1"}, {}, "1", "1", "import time: self [us] | cumulative | imported package\n"},
        {{}, {"-X", "lazy_imports=all"}, "sys.flags.lazy_imports", "1"},
        {{"KAVREL_LAZY_IMPORTS=all"}, {}, "sys.flags.lazy_imports", "1"},
        {{}, {"-X", "context_aware_warnings=1", "-X", "thread_inherit_context=1"},
         "sys.flags.context_aware_warnings, sys.flags.thread_inherit_context", "1 1"},
        {{"KAVREL_CONTEXT_AWARE_WARNINGS=1", "KAVREL_THREAD_INHERIT_CONTEXT=1"}, {},
         "sys.flags.context_aware_warnings, sys.flags.thread_inherit_context", "1 1"},
        {{"KAVREL_GIL=1"}, {"-X", "gil=1"}, "sys.flags.gil", "1"},
        {{}, {}, "sys.is_remote_debug_enabled()", "True"},
        {{}, {"-X", "disable-remote-debug"}, "sys.is_remote_debug_enabled()", "False"},
        {{"KAVREL_DISABLE_REMOTE_DEBUG="}, {}, "sys.is_remote_debug_enabled()", "False"},
        {{}, {"-X", "tracemalloc"}, "__import__('_tracemalloc').get_traceback_limit()", "1"},
        {{"KAVRELTRACEMALLOC=5"}, {}, "__import__('_tracemalloc').get_traceback_limit()", "5"},
        {{}, {"-X", "showrefcount"}, "1", "1"},
        {{}, {"-X", "faulthandler"}, "__import__('faulthandler').is_enabled()", "True"},
        {{"KAVRELFAULTHANDLER=1"}, {}, "__import__('faulthandler').is_enabled()", "True"},
        {{"KAVRELFAULTHANDLER=1"}, {"-E"}, "__import__('faulthandler').is_enabled()", "False"},
        // Simple variables.
        {{"KAVRELDONTWRITEBYTECODE=1"}, {}, "sys.dont_write_bytecode", "True"},
        {{"KAVRELNOUSERSITE=1"}, {}, "sys.flags.no_user_site", "1"},
        {{"KAVRELVERBOSE=1"}, {}, "sys.flags.verbose", "1", nullptr},
        {{"KAVRELDEBUG=1"}, {}, "sys.flags.debug", "1", nullptr},
        {{"KAVRELINSPECT=1"}, {}, "sys.flags.inspect", "1"},
        {{"KAVRELHASHSEED=0"}, {}, "sys.flags.hash_randomization", "0"},
        {{"KAVRELHASHSEED=random"}, {}, "sys.flags.hash_randomization", "1"},
        {{"KAVRELIOENCODING=latin-1:replace"}, {}, "sys.stdout.encoding, sys.stdout.errors, sys.stderr.errors",
         "iso8859-1 replace backslashreplace"},
        // The configured name gives way to the codec's own.
        {{"KAVRELIOENCODING=UTF8"}, {}, "sys.stdout.encoding, sys.stdin.encoding, sys.stdout.errors", "utf-8 utf-8 strict"},
        {{"KAVRELLEGACYWINDOWSFSENCODING=1"}, {}, "sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()",
         "mbcs replace"},
        {{"KAVRELPLATLIBDIR=DLLz"}, {}, "sys.platlibdir", "DLLz"},
        {{"KAVRELWARNINGS=error::DeprecationWarning,ignore"}, {}, "sys.warnoptions",
         "['error::DeprecationWarning', 'ignore']"},
        {{"KAVRELWARNINGS=error"}, {"-W", "ignore"}, "__import__('warnings').warn('boom') or 'quiet'", "quiet"},
        // -b warns when bytes meet str or int; without it the comparison is silent.
        {{}, {}, "b'a' == 'a'", "False"},
        {{}, {"-b"}, "b'a' == 'a', b'a' == 1", "False False",
         "<string>:1: BytesWarning: Comparison between bytes and string\n"},
        {{}, {"-b"}, "b'a' == 1", "False", "<string>:1: BytesWarning: Comparison between bytes and int\n"},
        {{}, {"-b"}, "str(b'a')", "b'a'", "<string>:1: BytesWarning: str() on a bytes instance\n"},
        {{"KAVRELMALLOC=malloc"}, {}, "'ok'", "ok"},
        {{"KAVRELMALLOCSTATS=1"}, {}, "'ok'", "ok", "Small block threshold = 512, in 32 size classes."},
        {{"KAVRELMALLOCSTATS=1"}, {"-E"}, "'ok'", "ok", ""},
        {{"KAVRELMALLOCSTATS="}, {}, "'ok'", "ok", ""},
        {{"KAVRELBREAKPOINT=0"}, {}, "breakpoint()", "None"},
        {{"KAVRELUSERBASE=C:\\ub"}, {}, "__import__('site').USER_BASE", "C:\\ub"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-c");
        args.push_back(std::string("import sys; print(") + c.program + ")");
        SCOPED_TRACE(describe(c.env, args));
        Outcome r = runUlmar(args, c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.out) + "\n");
        if (c.errHas == nullptr) continue;
        if (*c.errHas)
            EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
    // Without the library folder there is no encodings module to start with: start-up ends
    // with the path report, after the warning unless warnings about the paths are off.
    const struct {
        std::vector<std::string> env;
        std::vector<std::string> args;
        bool warns;
    } missingLibrary[] = {
        {{"KAVRELHOME=/nonexistent/kv"}, {}, true},
        {{"KAVRELHOME=/nonexistent/kv"}, {"-X", "pathconfig_warnings=0"}, false},
        {{"KAVREL_PATHCONFIG_WARNINGS=0", "KAVRELHOME=/nonexistent/kv"}, {}, false},
    };
    for (const auto &c : missingLibrary) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-c", "print(1)"});
        SCOPED_TRACE(describe(c.env, args));
        Outcome r = runUlmar(args, c.env);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("Could not find the standard library directory") != std::string::npos, c.warns) << r.err;
        EXPECT_NE(r.err.find("Failed to import encodings module"), std::string::npos) << r.err;
    }
}

TEST(ConsoleProgram, OptimisationAndDebugRangesReachTheCompiler) {
    const char *asserts = "assert False, 'ran'\nprint(__debug__)";
    const char *docs = "def f():\n    'doc'\nprint(f.__doc__)";
    const char *columns = "def f(): return xx + 1\nprint(list(f.__code__.co_positions())[2][2:])";
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> args;   // before "-c" and the program
        const char *program;
        int status;
        const char *out;
    } cases[] = {
        {{}, {}, asserts, 1, ""},
        {{}, {"-O"}, asserts, 0, "False\n"},
        {{"KAVRELOPTIMIZE=1"}, {}, asserts, 0, "False\n"},
        {{"KAVRELOPTIMIZE=1"}, {"-E"}, asserts, 1, ""},
        {{}, {"-O"}, docs, 0, "doc\n"},
        {{}, {"-OO"}, docs, 0, "None\n"},
        {{"KAVRELOPTIMIZE=2"}, {}, docs, 0, "None\n"},
        {{}, {}, columns, 0, "(16, 18)\n"},
        {{}, {"-X", "no_debug_ranges"}, columns, 0, "(None, None)\n"},
        {{"KAVRELNODEBUGRANGES=1"}, {}, columns, 0, "(None, None)\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-c");
        args.push_back(c.program);
        SCOPED_TRACE(describe(c.env, args));
        Outcome r = runUlmar(args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.status == 1) {
            EXPECT_NE(r.err.find("AssertionError: ran\n"), std::string::npos) << r.err;
        }
    }
}

TEST(ConsoleProgram, HelpIsColouredAsTheEnvironmentSays) {
    // Standard output is a pipe here, so only the variables can switch colour on.
    const std::string coloured = "\x1b[1;34musage:\x1b[0m \x1b[1;35mulmar\x1b[0m [";
    const std::string plain = "usage: ulmar [";
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> args;
        const std::string &start;
    } cases[] = {
        {{}, {"-h"}, plain},
        {{"KAVREL_COLORS=1"}, {"-h"}, coloured},
        {{"KAVREL_COLORS=1"}, {"-E", "-h"}, plain},   // -E: the variable is not read
        {{"FORCE_COLOR=1"}, {"-h"}, coloured},
        {{"NO_COLOR=", "FORCE_COLOR=1"}, {"-h"}, plain},   // set, even empty, and tested first
        {{"KAVREL_COLORS=0", "FORCE_COLOR=1"}, {"-h"}, plain},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.env, c.args));
        Outcome r = runUlmar(c.args, c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, c.start.size()), c.start);
        EXPECT_EQ(r.err, "");
    }
}

TEST(ConsoleProgram, BadSettingsStopStartUpWithTheirMessage) {
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> args;
        int status;
        const char *err;   // the whole of standard error
        bool startOnly = false;   // err is only the start: a traceback of the cause follows
    } cases[] = {
        {{}, {"-X", "gil=0", "-c", "1"}, 1,
         "Fatal Kavrel error: config_read_gil: Disabling the GIL is not supported by this build\n"
         "Kavrel runtime state: preinitialized\n\n"},
        {{"KAVRELHASHSEED=bad"}, {"-c", "1"}, 1,
         "Fatal Kavrel error: config_init_hash_seed: KAVRELHASHSEED must be \"random\" or an integer in range "
         "[0; 4294967295]\nKavrel runtime state: preinitialized\n\n"},
        {{}, {"-X", "frozen_modules=OFF", "-c", "1"}, 1,
         "Fatal Kavrel error: bad value for option -X frozen_modules (expected \"on\" or \"off\")\n"
         "Kavrel runtime state: preinitialized\n\n"},
        {{"KAVRELINTMAXSTRDIGITS=639"}, {"-c", "1"}, 1,
         "Fatal Kavrel error: config_init_int_max_str_digits: KAVRELINTMAXSTRDIGITS: invalid limit; must be "
         ">= 640 or 0 for unlimited.\nKavrel runtime state: preinitialized\n\n"},
        {{"KAVRELMALLOC=bogus"}, {"-c", "1"}, 1,
         "Fatal Kavrel error: preconfig_init_allocator: KAVRELMALLOC: unknown allocator\n"
         "Kavrel runtime state: preinitializing\n\n"},
        {{"KAVRELIOENCODING=nosuchcodec"}, {"-c", "1"}, 1,
         "Fatal Kavrel error: init_stdio_encoding: failed to get the Kavrel codec name of the stdio encoding\n"
         "Kavrel runtime state: core initialized\nLookupError: unknown encoding: nosuchcodec\n",
         true},
        {{}, {"-Z", "-c", "1"}, 2,
         "Invalid option '-Z'\nusage: ulmar [option] ... [-c cmd | -m mod | file | -] [arg] ...\n"
         "Try `kavrel -h' for more information.\n"},
        {{}, {"-W"}, 2,
         "Argument expected for the -W option\nusage: ulmar"
         " [option] ... [-c cmd | -m mod | file | -] [arg] ...\nTry `kavrel -h' for more information.\n"},
    };
    for (const Case &c : cases) {
        const std::vector<std::string> &args = c.args;
        SCOPED_TRACE(describe(c.env, args));
        Outcome r = runUlmar(args, c.env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(c.startOnly ? r.err.substr(0, std::strlen(c.err)) : r.err, c.err);
    }
}

TEST(ConsoleProgram, OutputErrorsAndTheFlushAtExit) {
    const char *fullDisk = "OSError: [Errno 28] No space left on device\n";
    struct Case {
        Output output;
        const char *program;
        int status;
        std::string err;
        const char *out;
    } cases[] = {
        // Buffered text that cannot be written fails when finalisation flushes it: status 120.
        {Output::FullDisk, "print('hi')", 120, std::string("Exception ignored while flushing sys.stdout:\n") + fullDisk, ""},
        // A flush in the program raises there; the one at exit fails again.
        {Output::FullDisk, "import sys\nsys.stdout.write('hi')\nsys.stdout.flush()", 120,
         std::string("Traceback (most recent call last):\n  File \"<string>\", line 3, in <module>\n") + fullDisk +
             "Exception ignored while flushing sys.stdout:\n" + fullDisk,
         ""},
        // A pipe that nobody reads: BrokenPipeError, not the end of the process by a signal.
        {Output::ClosedPipe, "for i in range(100000): print(i)", 120,
         "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
         "BrokenPipeError: [Errno 32] Broken pipe\n"
         "Exception ignored while flushing sys.stdout:\nBrokenPipeError: [Errno 32] Broken pipe\n",
         ""},
        // Text still buffered at the end reaches both streams, without a newline of its own.
        {Output::Pipe, "import sys\nsys.stdout.write('out')\nsys.stderr.write('err')", 0, "err", "out"},
    };
    const bool fullDevice = access("/dev/full", W_OK) == 0;
    for (const Case &c : cases) {
        if (c.output == Output::FullDisk && !fullDevice) continue;   // no device that is always full
        SCOPED_TRACE(c.program);
        Outcome r = runUlmar({"-c", c.program}, {}, "", c.output);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(ConsoleProgram, FilesThatCannotBeWrittenGiveTheirErrors) {
    // A folder cannot be opened as a file by anyone.
    Outcome dir = runUlmar({"-c", "f = open('/tmp', 'w')"});
    EXPECT_EQ(dir.status, 1);
    EXPECT_EQ(dir.err, "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
                       "PermissionError: [Errno 13] Permission denied: '/tmp'\n");

    std::string path = kvtest::tempPath("kv_main_readonly_XXXXXX");
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "kept", 4), 4);
    close(fd);
    chmod(path.c_str(), 0444);
    // A read-only file refuses everyone, the super-user too; so does a file the kernel keeps
    // read-only, where there is one.
    std::vector<std::string> targets = {path};
    if (geteuid() == 0) {
        int probe = open("/sys/kernel/notes", O_WRONLY);
        if (probe >= 0)
            close(probe);
        else if (errno == EACCES)
            targets.push_back("/sys/kernel/notes");
    }
    for (const std::string &target : targets) {
        Outcome r = runUlmar({"-c", "f = open('" + target + "', 'w')"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
                         "PermissionError: [Errno 13] Permission denied: '" + target + "'\n");
    }
    struct stat st;
    EXPECT_TRUE(stat(path.c_str(), &st) == 0 && st.st_size == 4);   // not emptied on the way
    unlink(path.c_str());
}

/// A temporary script holding `text`; removed with the object.
class Script {
public:
    explicit Script(const std::string &text) {
        std::string name = kvtest::tempPath("kv_main_script_XXXXXX");
        int fd = mkstemp(name.data());
        if (fd >= 0) {
            path_ = name;
            if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path_.clear();
            close(fd);
        }
    }
    ~Script() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

TEST(ConsoleProgram, UncaughtExceptionsAreDisplayedWithTheirSource) {
    Script failing("def f():\n    return 1 / 0\n\nf()\n");
    Script badSyntax("x = 1\ny = (1,\n 2 +)\n");
    ASSERT_FALSE(failing.path().empty());
    ASSERT_FALSE(badSyntax.path().empty());
    // Scripts are named in the platform's notation.
    const std::string f = windowsName(failing.path()), s = windowsName(badSyntax.path());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{failing.path()}, 1,
         "Traceback (most recent call last):\n  File \"" + f + "\", line 4, in <module>\n    f()\n  File \"" + f +
             "\", line 2, in f\n    return 1 / 0\nZeroDivisionError: division by zero\n"},
        // The syntax error's own line, the offending text and the caret under it; the message
        // line does not repeat the file and line.
        {{badSyntax.path()}, 1,
         "  File \"" + s + "\", line 3\n    2 +)\n       ^\nSyntaxError: invalid syntax\n"},
        {{"-c", "counter = 1\nprint(countr)"}, 1,
         "Traceback (most recent call last):\n  File \"<string>\", line 2, in <module>\n"
         "NameError: name 'countr' is not defined. Did you mean: 'counter'?\n"},
        {{"-c", "import sys\nsys.exitt(0)"}, 1,
         "Traceback (most recent call last):\n  File \"<string>\", line 2, in <module>\n"
         "AttributeError: module 'sys' has no attribute 'exitt'. Did you mean: 'exit'?\n"},
        {{"-c", "class P:\n    value = 1\nP().valeu"}, 1,
         "Traceback (most recent call last):\n  File \"<string>\", line 3, in <module>\n"
         "AttributeError: 'P' object has no attribute 'valeu'. Did you mean: 'value'?\n"},
        {{"-c", "import sys\nsys.exit('msg')"}, 1, "msg\n"},
        // -W error turns a warning into its exception.
        {{"-W", "error", "-c", "import warnings\nwarnings.warn('boom')"}, 1,
         "Traceback (most recent call last):\n  File \"<string>\", line 2, in <module>\nUserWarning: boom\n"},
        // -bb turns the bytes warnings into errors.
        {{"-bb", "-c", "b'a' == 'a'"}, 1,
         "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
         "BytesWarning: Comparison between bytes and string\n"},
        {{"-c", "raise SystemExit(3)"}, 3, ""},
        // 0xC000013A as a process status keeps its low eight bits.
        {{"-c", "raise KeyboardInterrupt"}, 0x3A,
         "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\nKeyboardInterrupt\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe({}, c.args));
        Outcome r = runUlmar(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(ConsoleProgram, ArgumentsThatAreNotUtf8) {
    // Bytes that are not UTF-8 reach the program as U+DC80..U+DCFF and never stop start-up.
    std::string folder = kvtest::tempPath("kv_main_bytes_XXXXXX");
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    std::string script = std::string(folder) + "/k\xe9.kv";
    FILE *f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("import os, sys\nprint(ascii(os.path.basename(__file__)), ascii(sys.argv[1:]))\n", f);
    std::fclose(f);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out;
        const char *err;
    } cases[] = {
        {{"-c", "import sys; print(ascii(sys.argv))", "\xff"}, 0, "['-c', '\\udcff']\n", ""},
        {{script, "\xfe"}, 0, "'k\\udce9.kv' ['\\udcfe']\n", ""},
        {{"-c", "print('\xff')"}, 1, "",
         "kavrel: Unable to decode the command from the command line:\nUnicodeEncodeError: 'utf-8' codec can't "
         "encode character '\\udcff' in position 7: surrogates not allowed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe({}, c.args));
        Outcome r = runUlmar(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    unlink(script.c_str());
    rmdir(folder.c_str());
}

TEST(ConsoleProgram, WindowsPersonalityFromAnyFolder) {
    // Without a home the build tree is found from the program's own place, whatever the folder.
    for (const char *folder : {"/", "/tmp"}) {
        SCOPED_TRACE(folder);
        Outcome r = runUlmar({"-c", "import sys, os\nprint(sys.platform, os.name, os.path.__name__, os.sep, "
                                    "os.getcwd()[:3], 'site' in sys.modules)"},
                             {"KAVRELHOME"}, "", Output::Pipe, folder);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "win32 nt ntpath \\ C:\\ True\n");
        EXPECT_EQ(r.err, "");
        r = runUlmar({"-V"}, {"KAVRELHOME"}, "", Output::Pipe, folder);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Kavrel 1.0.0\n");
    }
}

TEST(ConsoleProgram, LongPathsForTheScriptAndTheCurrentFolder) {
    // Folders far beyond the platform's classic 260-character limit. A script names its folder
    // whatever its length; the working folder that -m starts from must fit the classic buffer,
    // so from this deep there is no first entry and the module is not found.
    std::string base = kvtest::tempPath("kv_main_long_XXXXXX");
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    std::string folder = base;
    std::vector<std::string> made;
    for (int i = 0; i < 5; i++) {
        folder += "/" + std::string(70, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        made.push_back(folder);
    }
    std::string script = folder + "/long_script.kv", module = folder + "/long_module.kv";
    const char *text = "import os, sys\nprint(len(sys.path[0]), os.path.basename(__file__))\n";
    for (const std::string &p : {script, module}) {
        FILE *f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    const size_t entry = windowsName(folder).size();   // sys.path[0] names the folder as drive C:
    std::string lengths = std::to_string(entry) + " long_script.kv\n";
    struct Case {
        std::vector<std::string> args;
        const char *cwd;
        std::string out;
    } cases[] = {
        {{script}, nullptr, lengths},
        {{"long_script.kv"}, folder.c_str(), lengths},
        {{"-m", "long_module"}, folder.c_str(), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe({}, c.args));
        Outcome r = runUlmar(c.args, {}, "", Output::Pipe, c.cwd);
        EXPECT_EQ(r.status, c.out.empty() ? 1 : 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.out.empty()) EXPECT_NE(r.err.find("No module named long_module"), std::string::npos) << r.err;
    }
    unlink(script.c_str());
    unlink(module.c_str());
    for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
    rmdir(base.c_str());
}

TEST(ConsoleProgram, PathsInThePlatformNotationAlsoInAVirtualEnvironment) {
    // The program's own paths name the host file system as drive C:, even without site.
    Outcome r = runUlmar({"-S", "-c",
                          "import sys\nprint(sys.executable, sys.prefix == sys.base_prefix, "
                          "all(p == '' or p.startswith('C:\\\\') for p in sys.path))"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, windowsName(KV_ULMAR_PATH) + " True True\n");
    EXPECT_EQ(r.err, "");

    // A copy of the program in <venv>/bin next to a kvvenv.cfg that names the real program's
    // folder: the environment is its prefix, and site finds nothing unexpected.
    std::string root = kvtest::tempPath("kv_main_venv_XXXXXX");
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    std::string venv = root, bin = venv + "/bin", copy = bin + "/ulmar", cfg = venv + "/kvvenv.cfg";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    {
        std::string real = KV_ULMAR_PATH;
        FILE *in = std::fopen(real.c_str(), "rb");
        FILE *out = std::fopen(copy.c_str(), "wb");
        ASSERT_TRUE(in && out);
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) std::fwrite(buf, 1, n, out);
        std::fclose(in);
        std::fclose(out);
        chmod(copy.c_str(), 0755);
        FILE *c = std::fopen(cfg.c_str(), "w");
        ASSERT_NE(c, nullptr);
        std::fprintf(c, "home = %s\n", real.substr(0, real.rfind('/')).c_str());
        std::fclose(c);
    }
    r = runUlmar({"-c", "import sys\nprint(sys.prefix, sys.executable, sys.base_prefix != sys.prefix)"},
                 {"KAVRELHOME"}, "", Output::Pipe, nullptr, copy.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, windowsName(venv) + " " + windowsName(copy) + " True\n");
    EXPECT_EQ(r.err, "");
    unlink(cfg.c_str());
    unlink(copy.c_str());
    rmdir(bin.c_str());
    rmdir(root.c_str());
}

TEST(ConsoleProgram, PathCalculationNamesPathsTheWindowsWay) {
    // Copies of the program in folders of their own: a virtual environment whose
    // kvvenv.cfg names the real program's folder as sys.executable does, and a program with
    // a ._pth file whose lines are joined to its folder and normalised (without site, which
    // would tidy the entries itself).
    std::string root = kvtest::tempPath("kv_main_getpath_XXXXXX");
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    const std::string real = KV_ULMAR_PATH, realDir = real.substr(0, real.rfind('/'));
    auto copyProgram = [&](const std::string &folder) {
        std::string cmd = "mkdir -p '" + folder + "' && cp '" + real + "' '" + folder + "/ulmar'";
        return std::system(cmd.c_str()) == 0;
    };
    auto write = [](const std::string &path, const std::string &text) {
        FILE *f = std::fopen(path.c_str(), "w");
        if (f == nullptr) return false;
        std::fputs(text.c_str(), f);
        return std::fclose(f) == 0;
    };
    const std::string venv = std::string(root) + "/v", app = std::string(root) + "/p";
    ASSERT_TRUE(copyProgram(venv + "/bin") && copyProgram(app + "/bin"));
    ASSERT_TRUE(write(venv + "/kvvenv.cfg", "home = " + windowsName(realDir) + "\n"));
    // The library folder is named in full: only the lines of the file make up the path.
    const std::string lib = windowsName(std::string(KV_SOURCE_DIR) + "/Lib");
    ASSERT_TRUE(write(app + "/bin/ulmar._pth", "..\\b\n# a note\nsub/x\n" + lib + "\n"));
    const std::string venvProgram = venv + "/bin/ulmar", appProgram = app + "/bin/ulmar";
    // Landmark files that are pipes nobody writes are passed over, not waited for: start-up
    // goes on as without them.
    const std::string piped = std::string(root) + "/f";
    ASSERT_TRUE(copyProgram(piped + "/bin"));
    ASSERT_EQ(mkfifo((piped + "/kvvenv.cfg").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((piped + "/bin/ulmar._pth").c_str(), 0600), 0);
    const std::string pipedProgram = piped + "/bin/ulmar";
    const std::string hugeHome = "KAVRELHOME=C:\\" + std::string(100000, 'h');
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string program;
        int status;
        std::string out;
        std::string errHas;   // "" when standard error must be empty
    } cases[] = {
        {{"KAVRELHOME"},
         {"-S", "-c", "import sys; print(sys.prefix, sys.base_prefix, sys._base_executable, sep='|')"},
         venvProgram, 0,
         windowsName(venv) + "|" + windowsName(KV_SOURCE_DIR) + "|" + windowsName(real) + "\n", ""},
        {{"KAVRELHOME"},
         {"-c", "import sys; print(*sys.path, sys.flags.isolated, 'site' in sys.modules, sep='|')"},
         appProgram, 0,
         windowsName(app + "/b") + "|" + windowsName(app + "/bin/sub/x") + "|" + lib + "|1|False\n", ""},
        // A home in the platform's notation is quoted as it was given (and without a library
        // there is no start-up).
        {{"KAVRELHOME=C:\\h1;C:\\h2"}, {"-c", "pass"}, real, 1, "",
         "WARN: Could not find the standard library directory! The Kavrel 'home' directory was set to "
         "'C:\\\\h1;C:\\\\h2', is this correct?\n"},
        {{"KAVRELHOME=C:\\h1;C:\\h2"}, {"-X", "frozen_modules=off", "-c", "pass"}, real, 1, "",
         "  KAVRELHOME = 'C:\\h1;C:\\h2'\n"},
        {{}, {"-c", "import sys; print(sys.prefix == sys.base_prefix, sys.flags.isolated)"}, pipedProgram, 0,
         "True 0\n", ""},
        // A home far longer than any path fails the join, which the path calculation reports.
        {{hugeHome}, {"-c", "pass"}, real, 1, "", "SystemError: failed to join paths\nFatal Kavrel error: error evaluating path\n"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(describe(c.env, c.args) + " " + c.program);
        Outcome r = runUlmar(c.args, c.env, "", Output::Pipe, nullptr, c.program.c_str());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.errHas.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
    std::string cmd = std::string("rm -rf '") + root + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(ConsoleProgram, SyntaxErrorAtThePromptShowsTheTypedLine) {
    Terminal t;
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    t.type("x = (1 +)\n");
    EXPECT_TRUE(t.waitFor("File \"<stdin>\", line 1")) << t.transcript();
    EXPECT_TRUE(t.waitFor("    x = (1 +)")) << t.transcript();
    EXPECT_TRUE(t.waitFor("^")) << t.transcript();
    EXPECT_TRUE(t.waitFor("SyntaxError: invalid syntax")) << t.transcript();
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    ASSERT_TRUE(t.typeAtLine("\x04")) << t.transcript();
    EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
}

TEST(ConsoleProgram, TheTerminalSizeIsTheConsoleOutputsWindow) {
    // Standard input is console input, which has no screen buffer; the output has one.
    Terminal t(std::vector<std::string>{"-c",
                "import nt\n"
                "try:\n"
                "    nt.get_terminal_size(0)\n"
                "except OSError as e:\n"
                "    print('input', e.winerror)\n"
                "print('output', type(nt.get_terminal_size(1)).__name__)\n"});
    ASSERT_TRUE(t.started());
    EXPECT_TRUE(t.waitFor("input 6")) << t.transcript();
    EXPECT_TRUE(t.waitFor("output terminal_size")) << t.transcript();
    EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
}

TEST(ConsoleProgram, InspectPrintsTheProgramsSystemExitThenPrompts) {
    // With -i a SystemExit of the program is printed like any error and the prompt follows.
    Terminal t({"-i", "-c", "x = 41\nraise SystemExit(4)"});
    ASSERT_TRUE(t.started());
    EXPECT_TRUE(t.waitFor("SystemExit: 4")) << t.transcript();
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    t.type("print(x + 1)\n");
    EXPECT_TRUE(t.waitFor("42")) << t.transcript();
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    // The prompt runs with inspect switched off again, so a SystemExit typed there ends it.
    t.type("raise SystemExit(5)\n");
    EXPECT_EQ(t.exitStatus(), 5) << t.transcript();
}

TEST(ConsoleProgram, KavrelInspectSetByTheProgramLeadsToThePrompt) {
    Terminal t(std::vector<std::string>{"-c", "import os\nos.environ['KAVRELINSPECT'] = '1'\nvalue = 6"});
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    t.type("print(value * 7)\n");
    EXPECT_TRUE(t.waitFor("42")) << t.transcript();
    ASSERT_TRUE(t.typeAtLine("\x04")) << t.transcript();
    EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
}

TEST(ConsoleProgram, PromptsOnATerminal) {
    Terminal t;
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    t.type("6 * 7\n");
    EXPECT_TRUE(t.waitFor("42")) << t.transcript();
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    // A compound statement asks for its continuation lines with the second prompt.
    t.type("def f(x):\n");
    ASSERT_TRUE(t.waitFor("...> ")) << t.transcript();
    t.type("    return x + 1\n");
    ASSERT_TRUE(t.waitFor("...> ")) << t.transcript();
    t.type("\n");
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    t.type("print(f(41))\n");
    EXPECT_TRUE(t.waitFor("42")) << t.transcript();
    // An error is reported and the prompt comes back.
    t.type("1/0\n");
    EXPECT_TRUE(t.waitFor("ZeroDivisionError")) << t.transcript();
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    // A program-set prompt replaces the default from the next statement on.
    t.type("import sys; sys.ps1 = 'cus' + 'tom> '\n");  // the echo must not match
    EXPECT_TRUE(t.waitFor("custom> ")) << t.transcript();
    ASSERT_TRUE(t.typeAtLine("\x04")) << t.transcript();  // end of input on the terminal
    EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
}

TEST(ConsoleProgram, BannerAndExitFromThePrompt) {
    Terminal t;
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("Kavrel ")) << t.transcript();
    ASSERT_TRUE(t.waitFor(" on win32")) << t.transcript();
    // The whole banner: the version text, the platform and, with site, the help hint.
    std::string banner = std::string("Kavrel ") + Kv_GetVersion() + " on win32";
    EXPECT_NE(t.transcript().find(banner), std::string::npos) << t.transcript();
    EXPECT_TRUE(t.waitFor("Type \"help\", \"copyright\", \"credits\" or \"license\" for more information."))
        << t.transcript();
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    t.type("raise SystemExit(5)\n");
    EXPECT_EQ(t.exitStatus(), 5) << t.transcript();
}

TEST(ConsoleProgram, NoBannerWithQuietOrARunMode) {
    // The banner greets an interactive start only: -q drops it, and so does a command with -i.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-q"}, {"-i", "-c", "pass"}}) {
        SCOPED_TRACE(args[0]);
        Terminal t(args);
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
        ASSERT_TRUE(t.typeAtLine("\x04")) << t.transcript();
        EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
        EXPECT_EQ(t.transcript().find("Kavrel "), std::string::npos) << t.transcript();
    }
}

TEST(ConsoleProgram, StartupFileAndInteractiveHookRunBeforeThePrompt) {
    std::string path = kvtest::tempPath("kv_startup_XXXXXX");
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    std::string text = "import sys\nstartup_value = 7\nsys.__interactivehook__ = lambda: print('hook' + ' ran')\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    Terminal t(nullptr, path.c_str());
    ASSERT_TRUE(t.started());
    EXPECT_TRUE(t.waitFor("hook ran")) << t.transcript();
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    t.type("print(startup_value * 6)\n");  // the startup file ran in __main__
    EXPECT_TRUE(t.waitFor("42")) << t.transcript();
    ASSERT_TRUE(t.typeAtLine("\x04")) << t.transcript();
    EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
    unlink(path.c_str());
}

TEST(ConsoleProgram, ConsolePackageStartsThePromptOrSaysWhyNot) {
    // On a console without KAVREL_BASIC_REPL the prompt comes from the package _kvrepl; each
    // way of failing to reach its entry has its own message, and a missing package quietly
    // leaves the built-in loop in charge.
    std::string root = kvtest::tempPath("kv_main_repl_XXXXXX");
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    auto put = [&](const std::string &rel, const char *text) {
        std::string path = std::string(root) + "/" + rel;
        for (size_t at = path.find('/', root.size() + 1); at != std::string::npos; at = path.find('/', at + 1))
            mkdir(path.substr(0, at).c_str(), 0700);
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    };
    const char *console = "def interactive_console(*args, **kw):\n"
                          "    print('entry', args, sorted(kw), kw['mainmodule'].__name__, kw['kavrelstartup'])\n";
    put("good/_kvrepl/__init__.kv", "");
    put("good/_kvrepl/main.kv", console);
    put("noentry/_kvrepl/__init__.kv", "");
    put("noentry/_kvrepl/main.kv", "x = 1\n");
    put("nomain/_kvrepl/__init__.kv", "");
    put("broken/_kvrepl/__init__.kv", "raise KeyError('in the package')\n");
    put("exits/_kvrepl/__init__.kv", "");
    put("exits/_kvrepl/main.kv", "def interactive_console(**kw): raise SystemExit(9)\n");
    mkdir((std::string(root) + "/none").c_str(), 0700);
    struct Case {
        const char *folder;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<const char *> shown;   // in this order
        int status;
    } cases[] = {
        {"good", {"-q"}, {}, {"entry () ['kavrelstartup', 'mainmodule'] __main__ False"}, 0},
        {"good", {"-q", "-i", "-c", "pass"}, {}, {"entry () ['kavrelstartup', 'mainmodule'] __main__ True"}, 0},
        {"good", {"-q"}, {"KAVREL_BASIC_REPL=1"}, {"ulmar> "}, 0},
        {"good", {"-q"}, {"KAVREL_BASIC_REPL="}, {"entry ()"}, 0},
        {"none", {"-q"}, {}, {"ulmar> "}, 0},
        {"noentry", {"-q"}, {}, {"kavrel: Could not access _kvrepl.main.interactive_console",
                                "AttributeError: module '_kvrepl.main' has no attribute 'interactive_console'"}, 1},
        {"nomain", {"-q"}, {}, {"kavrel: Could not import _kvrepl.main", "ModuleNotFoundError"}, 1},
        {"broken", {"-q"}, {}, {"kavrel: Could not import _kvrepl.main", "KeyError: 'in the package'"}, 1},
        {"exits", {"-q"}, {}, {}, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + c.args.back() + (c.env.empty() ? "" : " " + c.env[0]));
        std::vector<std::string> env = {"KAVREL_BASIC_REPL", "KAVRELPATH=" + windowsName(std::string(root) + "/" + c.folder)};
        env.insert(env.end(), c.env.begin(), c.env.end());
        Terminal t(c.args, env);
        ASSERT_TRUE(t.started());
        for (const char *want : c.shown) EXPECT_TRUE(t.waitFor(want)) << t.transcript();
        if (t.transcript().find("ulmar> ") != std::string::npos) ASSERT_TRUE(t.typeAtLine("\x04")) << t.transcript();
        EXPECT_EQ(t.exitStatus(), c.status) << t.transcript();
    }
    std::string cleanup = std::string("rm -rf ") + root;
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

TEST(ConsoleProgram, StartupFailuresAreReportedAndThePromptFollows) {
    Script hook("import sys\nsys.__interactivehook__ = lambda: 1 / 0\n");
    ASSERT_FALSE(hook.path().empty());
    struct Case {
        std::string startup;
        const char *message;
        const char *error;
    } cases[] = {
        {"/nonexistent/kv_startup.kv", "kavrel: Could not open KAVRELSTARTUP", "FileNotFoundError: [Errno 2]"},
        {hook.path(), "kavrel: Failed calling sys.__interactivehook__:", "ZeroDivisionError: division by zero"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.startup);
        Terminal t(nullptr, c.startup.c_str());
        ASSERT_TRUE(t.started());
        EXPECT_TRUE(t.waitFor(c.message)) << t.transcript();
        EXPECT_TRUE(t.waitFor(c.error)) << t.transcript();
        ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
        ASSERT_TRUE(t.typeAtLine("\x04")) << t.transcript();
        EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
    }
}

TEST(ConsoleProgram, InputReadsAnEditedConsoleLineAndCtrlZEndsIt) {
    // input() reads the console's edited line; Ctrl+Z then Enter at the start of a line is
    // the console's end of input, and so is the terminal's end-of-file key on an empty line.
    Terminal t("print(repr(input('name? ')))\nprint(repr(input('more? ')))\ninput('last? ')");
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("name? ")) << t.transcript();
    ASSERT_TRUE(t.typeAtLine("abd\x7f" "c\r")) << t.transcript();
    EXPECT_TRUE(t.waitFor("'abc'")) << t.transcript();
    ASSERT_TRUE(t.waitFor("more? ")) << t.transcript();
    ASSERT_TRUE(t.typeAtLine("x\x1a" "y\r")) << t.transcript();  // not first: an ordinary character
    EXPECT_TRUE(t.waitFor("'x\\x1ay'")) << t.transcript();
    ASSERT_TRUE(t.waitFor("last? ")) << t.transcript();
    ASSERT_TRUE(t.typeAtLine("\x1a\r")) << t.transcript();
    EXPECT_TRUE(t.waitFor("EOFError")) << t.transcript();
    EXPECT_EQ(t.exitStatus(), 1) << t.transcript();

    Terminal eof("print(repr(input('name? ')))");
    ASSERT_TRUE(eof.started());
    ASSERT_TRUE(eof.waitFor("name? ")) << eof.transcript();
    ASSERT_TRUE(eof.typeAtLine("\x04")) << eof.transcript();
    EXPECT_TRUE(eof.waitFor("EOFError")) << eof.transcript();
    EXPECT_EQ(eof.exitStatus(), 1) << eof.transcript();

    // Ctrl+C in input() raises KeyboardInterrupt, and the terminal is back in line mode.
    Terminal ctrlC("input('name? ')");
    ASSERT_TRUE(ctrlC.started());
    ASSERT_TRUE(ctrlC.waitFor("name? ")) << ctrlC.transcript();
    ASSERT_TRUE(ctrlC.typeAtLine("abc\x03")) << ctrlC.transcript();
    EXPECT_TRUE(ctrlC.waitFor("KeyboardInterrupt")) << ctrlC.transcript();
    EXPECT_EQ(ctrlC.exitStatus(), 58) << ctrlC.transcript();
    EXPECT_TRUE(ctrlC.inLineMode());
}

TEST(ConsoleProgram, LineEditingKeysAtThePrompt) {
    const std::string up = "\x1b[A", down = "\x1b[B", right = "\x1b[C", left = "\x1b[D", home = "\x1b[H",
                      end = "\x1b[F", del = "\x1b[3~", backspace = "\x7f", esc = "\x1b";
    const std::string ctrlA = "\x01", ctrlE = "\x05", ctrlK = "\x0b", ctrlU = "\x15", ctrlW = "\x17",
                      ctrlL = "\x0c", ctrlB = "\x02", ctrlT = "\x14", shiftTab = "\x1b[Z";
    Terminal t;
    ASSERT_TRUE(t.started());
    struct Step {
        std::string keys;
        const char *output;           // what the statement prints
        const char *shown = nullptr;  // what the terminal is sent before that
    } steps[] = {
        {"x = 41\r", nullptr},
        // Up recalls "x = 41"; Home, two Rights, Delete '=', '+', Right, Delete '4' give "x + 1".
        {up + home + right + right + del + "+" + right + del + "\r", "42"},
        // Left then Backspace removes the '8' in front of the last character.
        {"print(6 * 87)" + left + left + backspace + "\r", "42"},
        // Esc clears a line; what follows is typed on an empty line.
        {"undefined_name" + esc + "print('cleared')\r", "cleared"},
        // Home inserts in front, End goes back to the end.
        {"rint(40 + 2" + home + "p" + end + ")\r", "42"},
        // Up twice and Down once: the second line back, the one before the last.
        {up + up + down + "\r", "42"},
        // Up past the oldest line stays there; Down past the newest gives back the typed text.
        {up + up + up + up + up + up + up + down + down + down + down + down + down + "print('fresh')" + up +
             down + "\r",
         "fresh"},
        // Multi-byte characters move as one.
        {"print('\xc3\xa9t\xc3\xa9'[::-1])" + left + left + left + left + backspace + "\r", "\xc3\xa9t"},
        // Ctrl+A and Ctrl+E: the start and the end of the line.
        {"rint(40 + 2" + ctrlA + "p" + ctrlE + ")\r", "42"},
        // Ctrl+K kills from the cursor to the end, Ctrl+U from the start to the cursor.
        {"print(42)junk" + left + left + left + left + ctrlK + "\r", "42"},
        {"junk junk print(42)" + left + left + left + left + left + left + left + left + left + ctrlU + "\r", "42"},
        // Ctrl+W deletes the word before the cursor with the blanks after it, in the middle
        // of the line as at its end.
        {"x = 99  40 + 2" + left + left + left + left + left + left + ctrlW + "\r", nullptr},
        {"print(x) oops  " + ctrlW + "\r", "42"},
        // Ctrl+L clears the screen and draws the prompt and the line again at the top.
        {"print(42)" + left + ctrlL + "\r", "42", "\x1b[H\x1b[2Julmar> print(42)"},
        // Keys without a meaning here do nothing: no control character reaches the line.
        {"print(4" + ctrlB + ctrlT + shiftTab + "2)\r", "42"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.keys);
        ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
        ASSERT_TRUE(t.typeAtLine(s.keys)) << t.transcript();
        if (s.shown) {
            EXPECT_TRUE(t.waitFor(s.shown)) << t.transcript();
        }
        if (s.output) {
            EXPECT_TRUE(t.waitFor(std::string("\n") + s.output + "\r")) << t.transcript();
        }
    }
    EXPECT_EQ(t.transcript().find("Error"), std::string::npos) << t.transcript();
    EXPECT_EQ(t.transcript().find("U+001B"), std::string::npos) << t.transcript();
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    ASSERT_TRUE(t.typeAtLine("\x1a\r")) << t.transcript();
    EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
}

TEST(ConsoleProgram, StandardStreamsOnAConsoleAreConsoleStreams) {
    // The standard streams sit on the console stream and carry UTF-8; reading through them
    // gets the edited line, and the stream errors need a real console to be reached.
    Terminal t(std::vector<std::string>{KV_SOURCE_DIR "/tests/lang/fixtures/console_streams.kv"});
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("line? ")) << t.transcript();
    ASSERT_TRUE(t.typeAtLine("h\xc3\xa9llo!" "\x7f\r")) << t.transcript();
    ASSERT_TRUE(t.waitFor("bytes? ")) << t.transcript();
    ASSERT_TRUE(t.typeAtLine("\xc3\xa9\r")) << t.transcript();
    ASSERT_TRUE(t.waitFor("all? ")) << t.transcript();
    // Both lines at once, while the first read edits: between two reads the terminal is in
    // its own line mode, where Ctrl+Z is the suspend key and never reaches the program.
    ASSERT_TRUE(t.typeAtLine("one\r\x1a\r")) << t.transcript();
    EXPECT_TRUE(t.waitFor("console streams ok")) << t.transcript();
    EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
}

TEST(ConsoleProgram, CtrlCAtThePromptAndInARunningStatement) {
    Terminal t;
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    // At the prompt: the read is cut short, the interrupt reported, and the prompt is back.
    ASSERT_TRUE(t.typeAtLine("\x03")) << t.transcript();
    EXPECT_TRUE(t.waitFor("KeyboardInterrupt")) << t.transcript();
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    // In a running statement: the loop stops with KeyboardInterrupt, the session goes on.
    t.type("while True: pass\n");
    ASSERT_TRUE(t.waitFor("...> ")) << t.transcript();
    ASSERT_TRUE(t.typeAtLine("\n")) << t.transcript();
    // Once the editor has put the terminal back in its line mode, the statement runs and the
    // key is a signal; typed before that, the editor's raw mode would leave it a plain byte.
    ASSERT_TRUE(Terminal::waitUntil([&] { return t.inLineMode(); })) << t.transcript();
    t.type("\x03");
    EXPECT_TRUE(t.waitFor("KeyboardInterrupt")) << t.transcript();
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    t.type("print(6 * 7)\n");
    EXPECT_TRUE(t.waitFor("42")) << t.transcript();
    ASSERT_TRUE(t.typeAtLine("\x04")) << t.transcript();
    EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
}

// A lock wait on the main thread ends with KeyboardInterrupt, with and without a timeout.
TEST(ConsoleProgram, CtrlCEndsALockWait) {
    Terminal t(
        "import _thread\n"
        "lock = _thread.allocate_lock()\n"
        "lock.acquire()\n"
        "for timeout in (-1, 60):\n"
        "    try:\n"
        "        print('parked', timeout)\n"
        "        lock.acquire(timeout=timeout)\n"
        "        print('acquired a held lock')\n"
        "    except KeyboardInterrupt:\n"
        "        print('interrupted', timeout)\n");
    ASSERT_TRUE(t.started());
    for (const char *timeout : {"-1", "60"}) {
        ASSERT_TRUE(t.waitFor(std::string("parked ") + timeout)) << t.transcript();
        // Into the wait: past the print, the program sleeps nowhere else.
        ASSERT_TRUE(Terminal::waitUntil([&] { return t.sleeping(); })) << t.transcript();
        t.type("\x03");
        ASSERT_TRUE(t.waitFor(std::string("interrupted ") + timeout)) << t.transcript();
    }
    EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
}

// A Tcl interpreter keeps its events running while the prompt waits for a line: a repeating
// Tcl timer goes on firing there, and a line typed meanwhile still runs.
TEST(ConsoleProgram, TclEventsRunWhileThePromptWaits) {
    Script startup(
        "import _tkbridge\n"
        "tk = _tkbridge.create(None, 'x', 'Tk', False, 1, False)\n"
        "ticks = []\n"
        "def tick():\n"
        "    ticks.append(1)\n"
        "    if len(ticks) == 5: print('five ticks', flush=True)\n"
        "tk.createcommand('tick', tick)\n"
        "tk.eval('proc again {} {tick; after 10 again}; again')\n");
    ASSERT_FALSE(startup.path().empty());
    Terminal t(nullptr, startup.path().c_str());
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    EXPECT_TRUE(t.waitFor("five ticks")) << t.transcript();  // all but the first at the prompt
    t.type("print('typed', 6 * 7, len(ticks) >= 5)\r");
    EXPECT_TRUE(t.waitFor("typed 42 True")) << t.transcript();
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    t.type("raise SystemExit(3)\r");
    EXPECT_EQ(t.exitStatus(), 3) << t.transcript();
}

#endif  // KV_ULMAR_PATH

}  // namespace
