// tests/capi/faulthandler_test.cpp: the signal-safe stack dumper and the fault handler:
// exact dump texts and limits, the module's argument errors, the watchdog, and crashes of
// a child `ulmar` that must print the report and still die of their signal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Kavrel.h"
#include "internal/faulthandler.h"
#include "internal/lifecycle.h"
#include "internal/state.h"
#include "internal/traceback_dump.h"
#include "test_support.h"
#include "../../windows/winapi.h"

namespace {

using kvtest::pendingMessage;

/// A temporary file that collects what is written to its descriptor, which the test hands to
/// the runtime as C code would: a C-runtime descriptor from then on, closed as one.
class CaptureFile {
public:
    // On success the object holds an open file without a name; if mkstemp fails, fd_ is -1 and is
    // neither adopted nor closed later.
    CaptureFile() {
        std::string path = kvtest::tempPath("kv_faulthandler_XXXXXX");
        // mkstemp fills in the XXXXXX in place, so it needs the string's own writable buffer, and
        // path holds the real file name afterwards.
        fd_ = mkstemp(path.data());
        // The name goes away at once while the data stays reachable through the descriptor, so a
        // failing or crashing test leaves no file behind.
        unlink(path.c_str());
        if (fd_ >= 0) kv::win::crtAdopt(fd_);
    }
    // The descriptor was adopted by the C runtime, so it is closed there too. Whatever still
    // writes to it, such as an armed watchdog, has to be cancelled before the object goes out of
    // scope.
    ~CaptureFile() {
        if (fd_ >= 0) kv::win::crtClose(fd_);
    }
    int fd() const { return fd_; }
    // Reads the whole content from the start each time. pread takes its own offset and leaves the
    // descriptor's write position alone, so a test can call this between dumps, or while the
    // watchdog thread is writing.
    std::string text() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(fd_, buf, sizeof buf, at)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

private:
    int fd_ = -1;
};

// Searching resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "\n" to "\r\n" would otherwise go on without end. The searched text must not
// be empty.
std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Eight lower-case digits, padded with zeros, as the dumps print thread ids: 0x1000 becomes
// "00001000".
std::string hexId(uint32_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", id);
    return buf;
}

// The search moves on by one character after a match, so overlapping matches count separately:
// "aa" occurs twice in "aaa".
size_t countOf(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

/// Waits until the file's text satisfies `done`: false after a minute. The watchdog thread
/// may be held back for a long while on a loaded machine, so no fixed pause is enough.
template <typename Done>
bool waitForText(const CaptureFile &f, Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The text is tested before the clock, so after the last pause there is one more look at the
    // file before the wait is given up.
    while (!done(f.text())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// Runs statements (with FD replaced by the capture descriptor) in fresh globals; "" on
/// success, else "Type: message" of the error.
std::string run(const std::string &source, const CaptureFile *capture = nullptr) {
    // Each "FD" in the source is replaced, wherever it stands: with descriptor 7, "file=FD"
    // becomes "file=7". The statements must therefore not use these two letters for anything else.
    std::string code = capture ? replaceAll(source, "FD", std::to_string(capture->fd())) : source;
    KvObject *globals = KvDict_New();
    // The builtins come from the current interpreter, so the same helper also works while a
    // sub-interpreter is current.
    KvDict_SetItemString(globals, "__builtins__", _KvInterpreterState_GET()->builtins);
    KvObject *r = KvRun_String(code.c_str(), Kv_file_input, globals, globals);
    // Functions defined by the statements refer back to these globals. Emptying the dict breaks
    // that cycle, so the objects go away here and not at some later collection.
    KvDict_Clear(globals);
    Kv_DECREF(globals);
    if (r == nullptr) return pendingMessage();
    Kv_DECREF(r);
    return "";
}

// ---- writers ----

TEST(DumpWriters, DecimalAndHexadecimal) {
    // The width pads but does not cut: 0xABCDEF at width 8 gains two zeros, while 0x123456789A
    // keeps its ten digits. UINT64_MAX gives the longest output of both writers, 20 decimal and 16
    // hexadecimal digits.
    struct Case {
        uint64_t value;
        int width;  // -1: decimal
        const char *want;
    } cases[] = {
        {0, -1, "0"},
        {7, -1, "7"},
        {1234567890, -1, "1234567890"},
        {UINT64_MAX, -1, "18446744073709551615"},
        {0, 8, "00000000"},
        {0xABCDEF, 8, "00abcdef"},
        {0x123456789AULL, 8, "123456789a"},
        {UINT64_MAX, 16, "ffffffffffffffff"},
    };
    for (const Case &c : cases) {
        CaptureFile f;
        if (c.width < 0) _Kv_WriteDecimalToFd(f.fd(), c.value);
        else _Kv_WriteHexToFd(f.fd(), c.value, c.width);
        EXPECT_EQ(f.text(), c.want) << c.value;
    }
}

TEST(DumpWriters, StrIsEscapedAndCut) {
    struct Case {
        std::string utf8;
        std::string want;
    } cases[] = {
        {"plain name", "plain name"},
        {"caf\xc3\xa9", "caf\\xe9"},
        {"\xe2\x82\xac" "5", "\\u20ac5"},
        {"x\xf0\x9f\x98\x80", "x\\U0001f600"},
        {"tab\there\n", "tab\\x09here\\x0a"},
        {std::string(600, 'a'), std::string(500, 'a') + "..."},
        {std::string(500, 'b'), std::string(500, 'b')},
        {std::string(499, 'c') + "\xc3\xa9\xc3\xa9", std::string(499, 'c') + "\\xe9..."},
    };
    for (const Case &c : cases) {
        KvObject *s = KvUnicode_FromStringAndSize(c.utf8.data(), static_cast<Kv_ssize_t>(c.utf8.size()));
        ASSERT_NE(s, nullptr);
        CaptureFile f;
        _Kv_WriteStrEscapedToFd(f.fd(), s);
        EXPECT_EQ(f.text(), c.want);
        Kv_DECREF(s);
    }
    // Not a str: nothing at all.
    CaptureFile f;
    // A real object of another type and a null pointer are both tried on one file, so output from
    // either call would show up in the comparison.
    KvObject *n = KvLong_FromLong(5);
    _Kv_WriteStrEscapedToFd(f.fd(), n);
    _Kv_WriteStrEscapedToFd(f.fd(), nullptr);
    Kv_DECREF(n);
    EXPECT_EQ(f.text(), "");
}

TEST(DumpWriters, WideTextCombinesPairsAndKeepsLoneSurrogates) {
    // The text is in UTF-16 units. The pair D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    const Kv_wchar pair[] = {u'a', 0xD83D, 0xDE00, u'b', 0};
    const Kv_wchar lone[] = {0xD800, u'x', 0xDC00, 0};
    const Kv_wchar latin[] = {u'n', 0xE9, 0x20AC, 0};
    // One unit more than the limit, so the cut shows. The writer is given no length, hence the
    // terminating zero added below.
    std::vector<Kv_wchar> longText(501, u'z');
    longText.push_back(0);
    struct Case {
        const Kv_wchar *text;
        std::string want;
    } cases[] = {
        {pair, "a\\U0001f600b"},
        {lone, "\\ud800x\\udc00"},
        {latin, "n\\xe9\\u20ac"},
        {longText.data(), std::string(500, 'z') + "..."},
    };
    for (const Case &c : cases) {
        CaptureFile f;
        _Kv_WriteWideEscapedToFd(f.fd(), c.text);
        EXPECT_EQ(f.text(), c.want);
    }
}

TEST(DumpWriters, InvalidDescriptorWritesNothingAndReturns) {
    // Cleared first, so that EBADF can come only from the write that follows.
    errno = 0;
    _Kv_WriteASCIIToFd(-1, "lost");
    EXPECT_EQ(errno, EBADF);
    // With a number that is not an open descriptor, the dump has nowhere to go and simply has to
    // return. The call for all threads also returns null, which means no error: failed writes are
    // not reported through its result.
    KvUnstable_DumpTraceback(987654, _KvThreadState_GET());
    EXPECT_EQ(KvUnstable_DumpTracebackThreads(987654, nullptr, _KvThreadState_GET(), 0), nullptr);
}

TEST(DumpWriters, NativeStackSectionSaysItIsUnavailable) {
    CaptureFile f;
    _Kv_DumpStack(f.fd());
    EXPECT_EQ(f.text(),
              "Current thread's C stack trace (most recent call first):\n  <cannot get C stack on this system>\n");
}

// ---- thread and frame walks ----

TEST(DumpThreads, FreedPointersAreReportedNotFollowed) {
    // Made-up addresses with no object behind them. The dumper has to recognise them by their
    // value, since reading through them would crash the test.
    auto *freedTstate = reinterpret_cast<KvThreadState *>(0xDDDDDDDDDDDDDDDDull);
    auto *freedInterp = reinterpret_cast<KvInterpreterState *>(0xCDCDCDCDCDCDCDCDull);
    CaptureFile f;
    // The two refused calls return their reason and write nothing to the file, so the text
    // compared further down holds only the output of the third call.
    EXPECT_STREQ(KvUnstable_DumpTracebackThreads(f.fd(), nullptr, freedTstate, 0), "tstate is freed");
    EXPECT_STREQ(KvUnstable_DumpTracebackThreads(f.fd(), freedInterp, _KvThreadState_GET(), 0), "interp is freed");
    KvUnstable_DumpTraceback(f.fd(), reinterpret_cast<KvThreadState *>(0x10));
    EXPECT_EQ(f.text(), "Stack (most recent call first):\n  <freed thread state>\n");
    // Addresses close to zero and close to the top of the address space count as freed as well as
    // the repeated byte pattern; the last value is three below the highest address.
    for (uintptr_t p : {uintptr_t{0}, uintptr_t{255}, uintptr_t{0xFDFDFDFDFDFDFDFDull}, ~uintptr_t{0} - 3})
        EXPECT_EQ(_Kv_PointerLooksFreed(reinterpret_cast<void *>(p)), 1) << p;
    // The address of a live object must pass, or the dumper would refuse real thread states.
    EXPECT_EQ(_Kv_PointerLooksFreed(&f), 0);
}

/// Extra thread states on the current interpreter's list, with ids of their own and no frames.
class ExtraThreads : public ::testing::Test {
protected:
    void add(int n) {
        for (int i = 0; i < n; i++) {
            KvThreadState *t = KvThreadState_New(_KvInterpreterState_GET());
            // A failed assertion leaves only this helper. States added before it are already in
            // extra_ and are still released by TearDown.
            ASSERT_NE(t, nullptr);
            t->thread_id = 0x1000u + static_cast<uint32_t>(i);
            extra_.push_back(t);
        }
    }
    // Runs even if an assertion ended the test early, so that the extra states do not stay on the
    // interpreter's list and appear in the dumps of later tests.
    void TearDown() override {
        for (KvThreadState *t : extra_) {
            KvThreadState_Clear(t);
            KvThreadState_Delete(t);
        }
    }
    std::vector<KvThreadState *> extra_;
};

TEST_F(ExtraThreads, EveryThreadHasItsSectionAndTheCapStopsTheList) {
    add(2);
    KvThreadState *me = _KvThreadState_GET();
    CaptureFile all, capped, defaulted;
    // A maximum of 0 does not mean no threads: the dump still holds the three sections checked
    // below.
    ASSERT_EQ(KvUnstable_DumpTracebackThreads(all.fd(), nullptr, me, 0), nullptr);
    ASSERT_EQ(KvUnstable_DumpTracebackThreads(capped.fd(), nullptr, me, 2), nullptr);
    std::string text = all.text();
    // New thread states go in front of the list; the test thread runs no Kavrel code here.
    std::string threads;
    // The expected text is built by walking the same list, so it does not depend on where each
    // state was inserted. Sections are separated by an empty line, and only the test's own state
    // is called "Current thread".
    for (KvThreadState *t = _KvInterpreterState_GET()->threads_head; t; t = t->next) {
        if (!threads.empty()) threads += "\n";
        threads += (t == me ? "Current thread 0x" : "Thread 0x") + hexId(t->thread_id) +
                   " (most recent call first):\n  <no Kavrel frame>\n";
    }
    EXPECT_EQ(text, threads);
    // The two added states and the test's own. The interpreter must have no other thread state at
    // this point, so earlier tests have to release theirs.
    EXPECT_EQ(countOf(text, "(most recent call first)"), 3u);
    std::string cut = capped.text();
    EXPECT_EQ(countOf(cut, "(most recent call first)"), 2u);
    // With three threads and a cap of 2, the third section is replaced by a line of dots. The
    // compared tail is five characters long, both newlines included.
    EXPECT_EQ(cut.substr(cut.size() - 5), "\n...\n");
}

TEST(DumpThreads, CurrentThreadFramesExactly) {
    CaptureFile f;
    const char *source =
        "import faulthandler\n"
        "def inner():\n"
        "    faulthandler.dump_traceback(file=FD, all_threads=False)\n"
        "    faulthandler.dump_traceback(FD)\n"
        "def outer():\n"
        "    inner()\n"
        "outer()\n";
    ASSERT_EQ(run(source, &f), "");
    // The two dumps differ only in the line that inner is running, 3 and then 4, so one pattern
    // serves both. The outer frames stay at their call lines, 6 and 7.
    std::string frames = "  File \"<string>\", line %d in inner\n"
                         "  File \"<string>\", line 6 in outer\n"
                         "  File \"<string>\", line 7 in <module>\n";
    // With all_threads=False the header has no thread id; the default form names the current
    // thread. No empty line stands between the two, as they come from separate calls.
    std::string want = "Stack (most recent call first):\n" + replaceAll(frames, "%d", "3") + "Current thread 0x" +
                       hexId(_KvThreadState_GET()->thread_id) + " (most recent call first):\n" +
                       replaceAll(frames, "%d", "4");
    EXPECT_EQ(f.text(), want);
}

TEST(DumpThreads, DeepRecursionStopsAtOneHundredFrames) {
    CaptureFile f;
    const char *source =
        "import faulthandler\n"
        "def down(n):\n"
        "    if n == 0:\n"
        "        faulthandler.dump_traceback(FD, all_threads=False)\n"
        "    else:\n"
        "        down(n - 1)\n"
        "down(150)\n";
    ASSERT_EQ(run(source, &f), "");
    std::string text = f.text();
    // down runs for n from 150 to 0, which makes 151 frames, and the module adds one. The
    // innermost 100 are printed and the outer 52 are left out, <module> among them.
    EXPECT_EQ(countOf(text, "  File "), 100u);
    EXPECT_EQ(countOf(text, "line 4 in down"), 1u);
    EXPECT_EQ(countOf(text, "<module>"), 0u);
    EXPECT_EQ(text.find("<invalid frame>"), std::string::npos);
}

TEST(DumpThreads, EscapedFunctionAndFileNames) {
    CaptureFile f;
    // The doubled backslashes leave the escapes for Kavrel to read, so the function name holds the
    // real characters. The dump turns them back into escapes, and the expected text has the same
    // spelling. The file name of 600 letters is cut to 500 like any other str.
    std::string source =
        "import faulthandler\n"
        "def dump():\n"
        "    faulthandler.dump_traceback(FD, all_threads=False)\n"
        "dump.__code__ = dump.__code__.replace(co_name='caf\\xe9\\u20ac\\U0001f600')\n"
        "c = compile('dump()', '" + std::string(600, 'p') + "', 'exec')\n"
        "exec(c)\n";
    ASSERT_EQ(run(source, &f), "");
    std::string text = f.text();
    EXPECT_NE(text.find("  File \"<string>\", line 3 in caf\\xe9\\u20ac\\U0001f600\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  File \"" + std::string(500, 'p') + "...\", line 1 in <module>\n"), std::string::npos)
        << text;
}

TEST(DumpThreads, SubInterpreterDumpsItsOwnThreads) {
    // Kept so that the test can return to it: the new interpreter's thread state is the current
    // one until the swap back.
    KvThreadState *mainTs = KvThreadState_Get();
    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    CaptureFile f;
    std::string got = run("import faulthandler\n"
                          "def here():\n"
                          "    faulthandler.dump_traceback(FD)\n"
                          "here()\n",
                          &f);
    // Read before the interpreter ends, because the thread state is gone after that.
    uint32_t subId = sub->thread_id;
    Kv_EndInterpreter(sub);
    // Ending the sub-interpreter leaves no current thread state. The main one is put back before
    // the first check that could end the test, so a failure does not upset the tests that follow.
    KvThreadState_Swap(mainTs);
    ASSERT_EQ(got, "");
    // Only the sub-interpreter's one thread state, although the main one is on this thread too.
    EXPECT_EQ(f.text(), "Current thread 0x" + hexId(subId) +
                            " (most recent call first):\n"
                            "  File \"<string>\", line 3 in here\n"
                            "  File \"<string>\", line 4 in <module>\n");
}


// ---- module functions ----

TEST(FaulthandlerModule, ArgumentErrors) {
    // Each expected text is the start of the message: a bare type name checks just the type. A bad
    // number passed directly is a ValueError, while one that comes out of fileno() is a
    // RuntimeError. 2**32 is the first value that does not fit 32 unsigned bits.
    struct Case {
        const char *call;
        const char *want;
    } cases[] = {
        {"faulthandler.enable(file=-1)", "ValueError: file is not a valid file descriptor"},
        {"faulthandler.dump_traceback(-5)", "ValueError: file is not a valid file descriptor"},
        {"faulthandler.enable(file=BadFileno())", "RuntimeError: file.fileno() is not a valid file descriptor"},
        {"faulthandler.enable(file=StrFileno())", "RuntimeError: file.fileno() is not a valid file descriptor"},
        {"faulthandler.enable(file=object())", "AttributeError"},
        {"faulthandler.dump_traceback_later(0)", "ValueError: timeout must be greater than 0"},
        {"faulthandler.dump_traceback_later(-1.5)", "ValueError: timeout must be greater than 0"},
        {"faulthandler.dump_traceback_later(5000000)", "OverflowError: timeout value is too large"},
        {"faulthandler.dump_traceback_later('1')", "TypeError"},
        {"faulthandler._raise_exception(2**32)", "OverflowError: Kavrel int too large for C unsigned int"},
        {"faulthandler._raise_exception(-1)", "ValueError"},
        {"faulthandler._raise_exception(1, 2**40)", "OverflowError: Kavrel int too large for C unsigned int"},
        {"faulthandler._sigsegv(1, 2)", "TypeError: _sigsegv expected at most 1 argument, got 2"},
        {"faulthandler.enable(max_threads='x')", "TypeError"},
    };
    std::string prelude =
        "import faulthandler\n"
        "class BadFileno:\n"
        "    def fileno(self): return -1\n"
        "class StrFileno:\n"
        "    def fileno(self): return '2'\n";
    for (const Case &c : cases) {
        std::string got = run(prelude + c.call + "\n");
        EXPECT_EQ(got.substr(0, std::strlen(c.want)), c.want) << c.call << " gave " << got;
    }
    // None of the refused enable calls may leave the handler switched on.
    EXPECT_EQ(_KvFaulthandler_Record()->enabled, 0);
}

TEST(FaulthandlerModule, EnableDisableAndTheKeptFile) {
    CaptureFile f;
    std::string source =
        "import faulthandler\n"
        "class Stream:\n"
        "    flushed = 0\n"
        "    def fileno(self): return FD\n"
        "    def flush(self): Stream.flushed += 1\n"
        "s = Stream()\n"
        "assert faulthandler.is_enabled() is False\n"
        "assert faulthandler.disable() is False\n"
        "faulthandler.enable(file=s, all_threads=False, c_stack=False, max_threads=7)\n"
        "assert faulthandler.is_enabled() is True\n"
        "assert Stream.flushed == 1\n";
    // The options all differ from what a plain enable() would be tested with, and the record is
    // read directly below to see that each one arrived. The flush count shows that enable flushes
    // the stream once.
    ASSERT_EQ(run(source, &f), "");
    _KvFaultHandlerRecord *r = _KvFaulthandler_Record();
    EXPECT_EQ(r->fd, f.fd());
    EXPECT_NE(r->file, nullptr);  // kept alive while enabled
    EXPECT_EQ(r->all_threads, 0);
    EXPECT_EQ(r->c_stack, 0);
    EXPECT_EQ(r->max_threads, 7);
    EXPECT_EQ(r->interp, _KvInterpreterState_GET());
    struct sigaction current{};
    sigaction(SIGSEGV, nullptr, &current);
    // The handler runs on an alternate stack; after a stack overflow there is no room left on the
    // normal one to run it.
    EXPECT_TRUE(current.sa_flags & SA_ONSTACK);
    void (*enabledHandler)(int, siginfo_t *, void *) = current.sa_sigaction;
    // An int descriptor keeps no object.
    ASSERT_EQ(run("import faulthandler\nfaulthandler.enable(2)\n"), "");
    EXPECT_EQ(r->file, nullptr);
    EXPECT_EQ(r->fd, 2);
    ASSERT_EQ(run("import faulthandler\nassert faulthandler.disable() is True\nassert faulthandler.disable() is False\n"
                  "assert not faulthandler.is_enabled()\n"),
              "");
    // Disabling puts back what was there before: the host fault handler that native calls'
    // fault guards rely on, which passes unguarded faults on to the default action.
    sigaction(SIGSEGV, nullptr, &current);
    EXPECT_NE(current.sa_sigaction, enabledHandler);
    EXPECT_NE(current.sa_handler, SIG_DFL);
}

TEST(FaulthandlerModule, StreamReferencesAreReturned) {
    CaptureFile f;
    // The counts are compared with a base taken in the same way, so the temporary reference held
    // by the getrefcount call cancels out. Plain dumps give back what they take, while enable and
    // the armed watchdog each keep one reference. The 60 seconds keep the watchdog from firing in
    // between, and the finally block restores sys.stderr before the capture file is closed.
    std::string source =
        "import faulthandler, sys\n"
        "class Stream:\n"
        "    def fileno(self): return FD\n"
        "    def flush(self): pass\n"
        "s = Stream()\n"
        "saved = sys.stderr\n"
        "sys.stderr = s\n"
        "try:\n"
        "    base = sys.getrefcount(s)\n"
        "    faulthandler.dump_traceback(all_threads=False)\n"
        "    faulthandler.dump_c_stack()\n"
        "    faulthandler.dump_traceback(s)\n"
        "    assert sys.getrefcount(s) == base, (base, sys.getrefcount(s))\n"
        "    faulthandler.enable()\n"
        "    assert sys.getrefcount(s) == base + 1\n"  // kept while enabled
        "    faulthandler.dump_traceback_later(60)\n"
        "    assert sys.getrefcount(s) == base + 2\n"
        "    faulthandler.cancel_dump_traceback_later()\n"
        "    faulthandler.disable()\n"
        "    assert sys.getrefcount(s) == base, (base, sys.getrefcount(s))\n"
        "finally:\n"
        "    sys.stderr = saved\n";
    ASSERT_EQ(run(source, &f), "");
    // One line for each of the three dumps: the single-thread form, the all-threads form and the C
    // stack. Enabling and arming write nothing.
    EXPECT_EQ(countOf(f.text(), "Stack (most recent call first):\n"), 1u);
    EXPECT_EQ(countOf(f.text(), "Current thread 0x"), 1u);
    EXPECT_EQ(countOf(f.text(), "<cannot get C stack on this system>"), 1u);
}


TEST(FaulthandlerModule, BoolDescriptorWarnsFirst) {
    kvtest::ShowAllWarnings show;
    // The filter at the front turns the warning into an error, so the call stops there and no dump
    // reaches descriptor 1, the value of True. The finally block removes the filter again for
    // later tests.
    std::string got = run(
        "import faulthandler, _warnings\n"
        "_warnings.filters.insert(0, ('error', None, RuntimeWarning, None, 0))\n"
        "try:\n"
        "    faulthandler.dump_traceback(True)\n"
        "finally:\n"
        "    del _warnings.filters[0]\n");
    EXPECT_EQ(got, "RuntimeWarning: bool is used as a file descriptor");
}

TEST(FaulthandlerModule, ConstantsAndDocumentation) {
    ASSERT_EQ(run("import faulthandler as f\n"
                  "assert f._EXCEPTION_ACCESS_VIOLATION == 0xC0000005\n"
                  "assert f._EXCEPTION_INT_DIVIDE_BY_ZERO == 0xC0000094\n"
                  "assert f._EXCEPTION_STACK_OVERFLOW == 0xC00000FD\n"
                  "assert f._EXCEPTION_NONCONTINUABLE == 1\n"
                  "assert f._EXCEPTION_NONCONTINUABLE_EXCEPTION == 0xC0000025\n"
                  "assert f.__doc__ == 'faulthandler module.'\n"
                  "assert f.dump_traceback_later.__doc__.startswith('Dump the traceback of all threads in')\n"),
              "");
}

// ---- the watchdog ----

TEST(Watchdog, HeaderTexts) {
    // 90061.000001 seconds are 25 hours, 1 minute and 1 second plus one microsecond, and the hours
    // are not folded into days. The fraction is left out when it is zero, and a timeout below a
    // microsecond is shown as one microsecond.
    struct Case {
        const char *timeout;
        const char *header;
    } cases[] = {
        {"1.5", "Timeout (0:00:01.500000)!\n"},
        {"3600", "Timeout (1:00:00)!\n"},
        {"90061.000001", "Timeout (25:01:01.000001)!\n"},
        {"1e-9", "Timeout (0:00:00.000001)!\n"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(run(std::string("import faulthandler\nfaulthandler.dump_traceback_later(") + c.timeout + ", file=2)\n"),
                  "");
        // The header stays in the record until the cancel, even if the shortest timeout has
        // already fired. The pointer must not be used after the cancel, which drops the text.
        const char *header = _KvFaulthandler_Record()->watchdog.header;
        ASSERT_NE(header, nullptr);
        EXPECT_STREQ(header, c.header);
        // The stored length does not count the terminating zero.
        EXPECT_EQ(_KvFaulthandler_Record()->watchdog.header_length, static_cast<int64_t>(std::strlen(c.header)));
        ASSERT_EQ(run("import faulthandler\nfaulthandler.cancel_dump_traceback_later()\n"), "");
        EXPECT_EQ(_KvFaulthandler_Record()->watchdog.header, nullptr);
    }
}

TEST(Watchdog, FiresOnceRepeatsAndCancels) {
    uint32_t me = _KvThreadState_GET()->thread_id;
    // The dump is made by the watchdog's own thread, so the test thread appears as "Thread" and
    // not as "Current thread".
    std::string head = "Timeout (0:00:00.050000)!\nThread 0x" + hexId(me) + " (most recent call first):\n";
    {
        CaptureFile f;
        ASSERT_EQ(run("import faulthandler\nfaulthandler.dump_traceback_later(0.05, file=FD)\n", &f), "");
        // The dump may arrive in several writes. Waiting for text beyond the header that ends in a
        // newline avoids judging half a frame line.
        EXPECT_TRUE(waitForText(f, [&](const std::string &t) { return t.size() > head.size() && t.back() == '\n'; }))
            << f.text();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));   // eight periods
        // No repeat: one dump only. A loaded machine may hold the arming statement back past
        // the timeout, and the dump then shows it running.
        std::string text = f.text();
        EXPECT_TRUE(text == head + "  <no Kavrel frame>\n" || text == head + "  File \"<string>\", line 2 in <module>\n")
            << text;
        // Cancelled inside the block, before the capture file closes the descriptor that the
        // watchdog was given.
        ASSERT_EQ(run("import faulthandler\nfaulthandler.cancel_dump_traceback_later()\n"), "");
    }
    {
        CaptureFile f;
        ASSERT_EQ(run("import faulthandler\nfaulthandler.dump_traceback_later(0.05, repeat=True, file=FD)\n", &f),
                  "");
        // Three headers show that the timer was armed again after a repeat, and not just after the
        // first dump.
        EXPECT_TRUE(
            waitForText(f, [](const std::string &t) { return countOf(t, "Timeout (0:00:00.050000)!\n") >= 3; }));
        ASSERT_EQ(run("import faulthandler\nfaulthandler.cancel_dump_traceback_later()\n"), "");
        // Read once the cancel has returned; a dump still under way then would make the later
        // comparison fail. The pause of 150 ms gives three more periods in which a surviving timer
        // would write.
        std::string text = f.text();
        EXPECT_GE(countOf(text, "Timeout (0:00:00.050000)!\n"), 3u) << text;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(f.text(), text);  // nothing after the cancel
    }
    {
        CaptureFile f;
        // The second cancel finds nothing armed and must not raise an error.
        ASSERT_EQ(run("import faulthandler\n"
                      "faulthandler.dump_traceback_later(0.2, file=FD)\n"
                      "faulthandler.dump_traceback_later(0.1, file=FD)\n"  // replaces the first
                      "faulthandler.cancel_dump_traceback_later()\n"
                      "faulthandler.cancel_dump_traceback_later()\n",
                      &f),
                  "");
        // Nothing comes after the cancel. A loaded machine may hold the statements back past
        // a timeout, and a dump before the cancel is then right.
        std::string text = f.text();
        // Longer than both timeouts, so the replaced 0.2 second timer would also have fired by now
        // if it had survived.
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        EXPECT_EQ(f.text(), text);
    }
}

// A child forked (without exec) by an embedding program while a watchdog waits has no
// watchdog thread: it cancels the schedule without waiting for the parent's thread. A child
// still running after the bound is killed and counted.
TEST(Watchdog, AForkedChildCancelsWithoutItsParentsThread) {
    // The long timeout makes sure the watchdog is still waiting when the process forks.
    ASSERT_EQ(run("import faulthandler\nfaulthandler.dump_traceback_later(60, file=2)\n"), "");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // program. The exit code carries the result: 0 if the statements ran without an error.
        _exit(run("import faulthandler\nfaulthandler.cancel_dump_traceback_later()\n").empty() ? 0 : 1);
    }
    int status = 0;
    pid_t r = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG, waitpid returns 0 as long as the child runs, so the loop ends when the child
    // does or when the minute is over.
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (r == 0) {
        kill(pid, SIGKILL);
        // Collects the killed child so that no zombie remains. Its result is not stored in r,
        // which stays 0 and makes the check below report the hang.
        waitpid(pid, &status, 0);
    }
    EXPECT_NE(r, 0) << "the child waited for its parent's watchdog";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The child cancelled its own copy of the schedule; the parent's watchdog is still armed and
    // needs its own cancel.
    ASSERT_EQ(run("import faulthandler\nfaulthandler.cancel_dump_traceback_later()\n"), "");
}

// ---- fatal errors from native code ----

KvObject *callFatalError(KvObject *, KvObject *) { Kv_FatalError("native code gave up"); }

TEST(FatalErrorDeathTest, DumpsTheKavrelStackOfTheCallingThread) {
    // In this style the child starts the test program anew instead of going on from a bare fork,
    // so it does not depend on threads that the parent may have had.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Static, so that the entry outlives the function object made from it.
    static KvMethodEntry entry = {"give_up", KV_CFUNC(callFatalError), METH_ZEROARGS, nullptr};
    auto body = [] {
        KvObject *fn = KvCFunction_New(&entry, nullptr);
        KvObject *globals = KvDict_New();
        KvDict_SetItemString(globals, "__builtins__", _KvInterpreterState_GET()->builtins);
        KvDict_SetItemString(globals, "give_up", fn);
        // give_up ends the process, so the lines after this call are reached only if the fatal
        // error returned, and then the death test fails.
        KvObject *r = KvRun_String("def deeper():\n    give_up()\ndeeper()\n", Kv_file_input, globals, globals);
        Kv_XDECREF(r);
    };
    // The pattern is a regular expression, hence the escaped parentheses and the digit class for
    // the thread id. The native function has no Kavrel frame, so the innermost line shown is the
    // call in deeper.
    EXPECT_DEATH(body(),
                 "Fatal Kavrel error: native code gave up\n"
                 "Kavrel runtime state: initialized\n\n"
                 "Current thread 0x[0-9a-f]{8} \\(most recent call first\\):\n"
                 "  File \"<string>\", line 2 in deeper\n"
                 "  File \"<string>\", line 3 in <module>\n");
}


// ---- hardware faults of native code ----

volatile int keepRecursing = 1;

// Uses at least 1 KiB of stack per call. The volatile flag hides that the recursion has no end,
// and reading the frame after the inner call keeps the compiler from turning the recursion into a
// loop.
int recurseWithoutEnd(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (!keepRecursing) return frame[0];
    return recurseWithoutEnd(depth + 1) + frame[0];
}

// Called inside the death test's child, so the handlers of the test program itself stay as they
// are. The C stack section is off to keep the expected reports short enough to match in full.
void enableOnStderr() {
    ASSERT_EQ(run("import faulthandler\nfaulthandler.enable(2, c_stack=False)\n"), "");
}

TEST(HardwareFaultDeathTest, ReportedAsWindowsExceptionsThenDieOfTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string ownThread = "Current thread 0x[0-9a-f]{8} \\(most recent call first\\):\n  <no Kavrel frame>\n";
    // The pattern is anchored at both ends, so a second report or any stray output fails the test.
    // The volatile pointer keeps the store to null from being optimised away.
    EXPECT_EXIT(
        {
            enableOnStderr();
            int *volatile nowhere = nullptr;
            *nowhere = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "^Windows fatal exception: access violation\n\n" + ownThread + "$");
    // The C runtime also turns an integer division by zero into SIGFPE: two reports.
    EXPECT_EXIT(
        {
            enableOnStderr();
            volatile int zero = 0;
            volatile int one = 1;
            volatile int quotient = one / zero;
            (void)quotient;
        },
        ::testing::KilledBySignal(SIGFPE),
        "^Windows fatal exception: int divide by zero\n\n" + ownThread +
            "Fatal Kavrel error: Floating-point exception\n\n" + ownThread + "$");
    // Ends in the same signal as the null store, but the report must call it a stack overflow.
    // Printing it depends on the handler having a stack of its own.
    EXPECT_EXIT(
        {
            enableOnStderr();
            recurseWithoutEnd(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "^Windows fatal exception: stack overflow\n\n" + ownThread + "$");
}

// ---- crashes of a child ulmar ----

struct ChildResult {
    // The raw value from waitpid, to be read with WIFEXITED, WIFSIGNALED and their kin.
    int status = 0;
    std::string err;
};

// The interpreter is expected in the bin directory next to the tests' directory: a test program
// /b/tests/t gives /b/tests/../bin/ulmar. An empty result makes the fixture skip its tests.
std::string ulmarPath() {
    char self[4096];
    // readlink adds no terminating zero, so one byte of the buffer is held back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../bin/ulmar";
}

std::string sourceRoot() {
    return std::string(KV_SOURCE_DIR);
}

/// Runs ulmar with the arguments and an optional extra environment entry; stderr and the
/// wait status. Stops the child after 60 seconds.
/// With `trigger`, the signal `sendSignal` goes to the child once its stderr shows the text.
ChildResult runUlmar(const std::vector<std::string> &args, const char *extraEnv = nullptr,
                     const char *trigger = nullptr, int sendSignal = 0) {
    ChildResult result;
    std::string exe = ulmarPath();
    int pipefd[2];
    if (pipe(pipefd) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 2);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        close(pipefd[0]);
        std::string home = "KAVRELHOME=" + sourceRoot();
        // putenv keeps the pointer instead of copying the text, so the string must stay alive
        // until execv.
        putenv(const_cast<char *>(home.c_str()));
        // A setting inherited from the shell would switch the handler on in tests that expect it
        // off. It is removed before the extra entry is added, since that entry may set the same
        // variable.
        unsetenv("KAVRELFAULTHANDLER");
        if (extraEnv) putenv(const_cast<char *>(extraEnv));
        std::vector<char *> argv{const_cast<char *>("ulmar")};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Reached only if execv failed. The code 127 is no signal death, so the crash checks fail
        // instead of taking it for the expected end.
        _exit(127);
    }
    // The parent's copy of the write end has to go, or read would not see the end of the stream
    // when the child dies.
    close(pipefd[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    for (;;) {
        pollfd p{pipefd[0], POLLIN, 0};
        // Worked out anew on each pass, so the limit covers the whole run and not each wait. A
        // poll that times out or is interrupted comes back here.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        // Zero bytes mean that the last write end is closed, normally because the child has ended.
        if (n <= 0) break;
        result.err.append(buf, static_cast<size_t>(n));
        // The search covers all the text so far, so a trigger split over two reads is found.
        // Clearing it afterwards keeps the signal from being sent twice.
        if (trigger && result.err.find(trigger) != std::string::npos) {
            kill(pid, sendSignal);
            trigger = nullptr;
        }
    }
    close(pipefd[0]);
    // After a timeout the status shows SIGKILL, which the tests then reject as the wrong signal.
    waitpid(pid, &result.status, 0);
    return result;
}

class ChildCrash : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(ulmarPath().c_str(), X_OK) != 0) GTEST_SKIP() << "no ulmar beside the tests";
    }
};

// True only if the signal itself ended the process. A handler that printed its report and then
// exited with a code would not pass.
bool diedBy(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

const char *const kCrashProgram =
    "import faulthandler\n"
    "def crash():\n"
    "    faulthandler.%s\n"
    "crash()\n";

TEST_F(ChildCrash, FatalSignalsPrintTheReportAndStillKill) {
    struct Case {
        const char *call;
        const char *name;
        int sig;
    } cases[] = {
        {"_sigsegv()", "Segmentation fault", SIGSEGV},
        {"_sigsegv(True)", "Segmentation fault", SIGSEGV},
        {"_sigfpe()", "Floating-point exception", SIGFPE},
        {"_sigabrt()", "Aborted", SIGABRT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        std::string program = replaceAll(kCrashProgram, "%s", c.call);
        ChildResult r = runUlmar({"-X", "faulthandler", "-c", program});
        EXPECT_TRUE(diedBy(r.status, c.sig)) << r.status;
        std::string head = std::string("Fatal Kavrel error: ") + c.name + "\n\nCurrent thread 0x";
        // The thread id changes from run to run, so the text before it and the text after it are
        // checked separately.
        EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
        EXPECT_NE(r.err.find(" (most recent call first):\n"
                             "  File \"<string>\", line 3 in crash\n"
                             "  File \"<string>\", line 4 in <module>\n"
                             "\nCurrent thread's C stack trace (most recent call first):\n"
                             "  <cannot get C stack on this system>\n"),
                  std::string::npos)
            << r.err;
        // The signal must still kill the process after the report, and doing so must not print the
        // report again.
        EXPECT_EQ(countOf(r.err, "Fatal Kavrel error"), 1u) << r.err;
    }
}

TEST_F(ChildCrash, EnvironmentVariableAndOptionsOfEnable) {
    ChildResult viaEnv = runUlmar({"-c", replaceAll(kCrashProgram, "%s", "_sigsegv()")},
                                  "KAVRELFAULTHANDLER=1");
    EXPECT_TRUE(diedBy(viaEnv.status, SIGSEGV));
    // rfind with position 0 tests whether the text starts with the given words; a match further on
    // does not count.
    EXPECT_EQ(viaEnv.err.rfind("Fatal Kavrel error: Segmentation fault\n\n", 0), 0u) << viaEnv.err;

    ChildResult single = runUlmar({"-c",
                                   "import faulthandler\n"
                                   "faulthandler.enable(all_threads=False, c_stack=False)\n"
                                   "def crash():\n"
                                   "    faulthandler._sigsegv()\n"
                                   "crash()\n"});
    EXPECT_TRUE(diedBy(single.status, SIGSEGV));
    // With one thread and no C stack the report has no thread id or other changing part, so it can
    // be compared as a whole.
    EXPECT_EQ(single.err,
              "Fatal Kavrel error: Segmentation fault\n\n"
              "Stack (most recent call first):\n"
              "  File \"<string>\", line 4 in crash\n"
              "  File \"<string>\", line 5 in <module>\n");

    ChildResult off = runUlmar({"-c", "import faulthandler\nassert not faulthandler.is_enabled()\n"
                                      "faulthandler._sigsegv()\n"});
    EXPECT_TRUE(diedBy(off.status, SIGSEGV));
    // Without the handler the same crash is silent, which shows that the reports in the other
    // tests come from it.
    EXPECT_EQ(off.err, "");
}

// The report goes out through the C runtime's write from inside the signal handler: a
// descriptor that os.open made in text mode gets CR LF line ends, a binary one bare LF.
TEST_F(ChildCrash, FatalReportFollowsTheDescriptorsMode) {
    std::string path = kvtest::tempPath("kv_fatal_report_XXXXXX");
    int made = mkstemp(path.data());
    ASSERT_GE(made, 0);
    // Only the name is needed here: the child opens the file itself, so that its own os.open
    // decides the mode.
    close(made);
    // The first round opens in text mode, the second adds os.O_BINARY. O_TRUNC in the program
    // empties the file, so the second report does not mix with the first.
    for (const char *extra : {"", " | os.O_BINARY"}) {
        SCOPED_TRACE(extra);
        ChildResult r = runUlmar({"-c", std::string("import faulthandler, os\n"
                                                    "fd = os.open(r'") + path + "', os.O_WRONLY | os.O_TRUNC" + extra +
                                            ")\n"
                                            "faulthandler.enable(fd, c_stack=False)\n"
                                            "def crash():\n"
                                            "    faulthandler._sigsegv()\n"
                                            "crash()\n"});
        EXPECT_TRUE(diedBy(r.status, SIGSEGV)) << r.status << r.err;
        std::string report;
        if (FILE *f = fopen(path.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) report.append(buf, n);
            fclose(f);
        }
        std::string want = "Fatal Kavrel error: Segmentation fault\n\nCurrent thread 0x";
        std::string frames = " (most recent call first):\n"
                             "  File \"<string>\", line 5 in crash\n"
                             "  File \"<string>\", line 6 in <module>\n";
        // An empty extra is the text mode round, where both expected parts need CR LF line ends.
        if (*extra == '\0') {
            want = replaceAll(want, "\n", "\r\n");
            frames = replaceAll(frames, "\n", "\r\n");
        }
        EXPECT_EQ(report.substr(0, want.size()), want) << report;
        EXPECT_NE(report.find(frames), std::string::npos) << report;
    }
    unlink(path.c_str());
}

TEST_F(ChildCrash, SegmentationFaultSentByAnotherProcessStillKills) {
    // The signal is sent once "ready" appears, when the handler is installed and spin is running.
    // The loop has no end of its own, so the signal has to stop it.
    ChildResult r = runUlmar({"-X", "faulthandler", "-c",
                              "import sys\n"
                              "def spin():\n"
                              "    sys.stderr.write('ready\\n'); sys.stderr.flush()\n"
                              "    n = 0\n"
                              "    while n >= 0: n += 1\n"
                              "spin()\n"},
                             nullptr, "ready", SIGSEGV);
    EXPECT_TRUE(diedBy(r.status, SIGSEGV)) << r.status;
    // The text stream ends its line the platform way; the report writes bare "\n".
    EXPECT_EQ(r.err.rfind("ready\r\nFatal Kavrel error: Segmentation fault\n\nCurrent thread 0x", 0), 0u) << r.err;
    // The signal may arrive on different lines of spin, so its line number is left out of the
    // comparison.
    EXPECT_NE(r.err.find(" in spin\n  File \"<string>\", line 6 in <module>\n"), std::string::npos) << r.err;
}


TEST_F(ChildCrash, WindowsExceptionsGoThroughTheFilter) {
    ChildResult av = runUlmar(
        {"-X", "faulthandler", "-c", replaceAll(kCrashProgram, "%s", "_raise_exception(0xC0000005)")});
    // The access violation ends the process with the matching signal and not with an exit code.
    EXPECT_TRUE(diedBy(av.status, SIGSEGV)) << av.status;
    EXPECT_EQ(av.err.rfind("Windows fatal exception: access violation\n\nCurrent thread 0x", 0), 0u) << av.err;
    EXPECT_NE(av.err.find("line 3 in crash\n"), std::string::npos) << av.err;
    EXPECT_EQ(av.err.find("Fatal Kavrel error"), std::string::npos) << av.err;  // one report only

    ChildResult other = runUlmar(
        {"-X", "faulthandler", "-c", replaceAll(kCrashProgram, "%s", "_raise_exception(0xE0001234)")});
    EXPECT_EQ(other.err.rfind("Windows fatal exception: code 0xe0001234\n\n", 0), 0u) << other.err;
    // This code has no signal to match, so the process exits with it, and the wait status keeps
    // the low eight bits: 0xE0001234 leaves 0x34.
    EXPECT_TRUE(WIFEXITED(other.status) && WEXITSTATUS(other.status) == 0x34) << other.status;

    // Not an error code: the filter stays silent.
    ChildResult info = runUlmar(
        {"-X", "faulthandler", "-c", replaceAll(kCrashProgram, "%s", "_raise_exception(0x40000015)")});
    EXPECT_EQ(info.err, "");
    // Silent, but still fatal: the process exits with the low byte of the code, 0x15.
    EXPECT_TRUE(WIFEXITED(info.status) && WEXITSTATUS(info.status) == 0x15) << info.status;
}

TEST_F(ChildCrash, FatalErrorInAThreadWithoutState) {
    ChildResult r = runUlmar({"-c",
                              "import faulthandler\n"
                              "def wait_here():\n"
                              "    faulthandler._fatal_error_c_thread()\n"
                              "wait_here()\n"});
    EXPECT_TRUE(diedBy(r.status, SIGABRT)) << r.status;
    // The error is raised in a new thread that has no thread state, so the waiting thread is
    // listed as "Thread" and not as the current one. The handler is not enabled here; a fatal
    // error prints this report by itself.
    EXPECT_EQ(r.err.rfind("Fatal Kavrel error: faulthandler_fatal_error_thread: in new thread\n"
                          "Kavrel runtime state: initialized\n\nThread 0x",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("  File \"<string>\", line 3 in wait_here\n  File \"<string>\", line 4 in <module>\n"),
              std::string::npos)
        << r.err;
}

TEST_F(ChildCrash, WatchdogExitEndsAHungProgram) {
    ChildResult r = runUlmar({"-c",
                              "import faulthandler\n"
                              "faulthandler.dump_traceback_later(0.2, exit=True)\n"
                              "def spin():\n"
                              "    while True:\n"
                              "        pass\n"
                              "spin()\n"});
    // The watchdog ends the process with exit code 1 and no signal. If it failed to, the endless
    // loop would run until runUlmar kills the child, and this check would see a signal instead.
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
    EXPECT_EQ(r.err.rfind("Timeout (0:00:00.200000)!\nThread 0x", 0), 0u) << r.err;
    // The timeout can hit either line of the loop, so only the function name and the caller's line
    // are compared.
    EXPECT_NE(r.err.find(" in spin\n  File \"<string>\", line 6 in <module>\n"), std::string::npos) << r.err;
}

}  // namespace
