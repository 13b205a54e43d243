// tests/capi/main_test.cpp: the run layer under the console entry — the exit check, the
// compiled-file test, the line reader, the statement-by-statement loop over a stream —
// and the console program's prompts on a pseudo-terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Kavrel.h"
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
    char path[] = "/tmp/kv_main_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    FILE *fp = std::fopen(path, "rb");
    KvObject *name = KvUnicode_FromString(path);
    KvObject *r = _KvRun_MainScriptFile(fp, name, 1, nullptr);  // closes fp; magic found by peeking
    std::string err = r ? "" : pendingMessage();
    Kv_XDECREF(r);
    unlink(path);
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

TEST(LineReader, InputHookRunsBeforeReads) {
    static int calls;
    calls = 0;
    KvOS_InputHook = [] { calls++; };
    FILE *fp = streamWith("one\n");
    char *line = KvOS_Readline(fp, stdout, "");
    KvOS_InputHook = nullptr;
    ASSERT_NE(line, nullptr);
    KvMem_Free(line);
    EXPECT_GE(calls, 1);
    std::fclose(fp);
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

// ---- the console program on a pseudo-terminal ----

#ifdef KV_ULMAR_PATH

/// ulmar started on a new pseudo-terminal (standard input, output and error).
class Terminal {
public:
    explicit Terminal(const char *command = nullptr, const char *startup = nullptr) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) < 0 || unlockpt(master_) < 0) return;
        const char *slaveName = ptsname(master_);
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
            setenv("KAVRELHOME", KV_SOURCE_DIR, 1);  // the standard library of the source tree
            if (startup != nullptr) setenv("KAVRELSTARTUP", startup, 1);
            if (command != nullptr)
                execl(KV_ULMAR_PATH, "ulmar", "-c", command, static_cast<char *>(nullptr));
            else
                execl(KV_ULMAR_PATH, "ulmar", static_cast<char *>(nullptr));
            _exit(127);
        }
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

    /// Reads until `want` appears after the last match (or 10 s pass); true when found.
    bool waitFor(const std::string &want) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    /// The exit status once the program ends (within 10 s), else -1. Output read meanwhile
    /// joins the transcript. Once the program has closed the terminal the master reports a
    /// hang-up at once, so the wait must sleep then rather than spin through its budget
    /// before the exiting process becomes reapable.
    int exitStatus() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string seen_;
    size_t consumed_ = 0;
};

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
    t.type("\x04");  // end of input on the terminal
    EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
}

TEST(ConsoleProgram, BannerAndExitFromThePrompt) {
    Terminal t;
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("Kavrel ")) << t.transcript();
    ASSERT_TRUE(t.waitFor(" on win32")) << t.transcript();
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    t.type("raise SystemExit(5)\n");
    EXPECT_EQ(t.exitStatus(), 5) << t.transcript();
}

TEST(ConsoleProgram, StartupFileAndInteractiveHookRunBeforeThePrompt) {
    char path[] = "/tmp/kv_startup_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = "import sys\nstartup_value = 7\nsys.__interactivehook__ = lambda: print('hook' + ' ran')\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    Terminal t(nullptr, path);
    ASSERT_TRUE(t.started());
    EXPECT_TRUE(t.waitFor("hook ran")) << t.transcript();
    ASSERT_TRUE(t.waitFor("ulmar> ")) << t.transcript();
    t.type("print(startup_value * 6)\n");  // the startup file ran in __main__
    EXPECT_TRUE(t.waitFor("42")) << t.transcript();
    t.type("\x04");
    EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
    unlink(path);
}

TEST(ConsoleProgram, InputKeepsALastLineEndedByEndOfInput) {
    // On a terminal, end of input typed after some text ends that line without a newline.
    Terminal t("print(repr(input('name? ')))");
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("name? ")) << t.transcript();
    t.type("abc\x04");
    t.type("\x04");
    EXPECT_TRUE(t.waitFor("'abc'")) << t.transcript();
    EXPECT_EQ(t.exitStatus(), 0) << t.transcript();
}

#endif  // KV_ULMAR_PATH

}  // namespace
