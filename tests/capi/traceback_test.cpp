// tests/capi/traceback_test.cpp: traceback entries made as exceptions leave frames, the
// printed form of a traceback and of chained exceptions, name suggestions and the
// unraisable-exception report.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/eval_entry.h"
#include "internal/state.h"
#include "internal/traceback.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// A stream object written in Kavrel that collects what is written to it.
const char *kCaptureClass =
    "class Capture:\n"
    "    def __init__(self):\n"
    "        self.parts = []\n"
    "    def write(self, s):\n"
    "        self.parts.append(s)\n"
    "    def flush(self):\n"
    "        pass\n"
    "    def text(self):\n"
    "        return ''.join(self.parts)\n";

// Fixture that puts a Capture object in sys.stderr, so text written through an explicit stream
// argument and text written through sys.stderr land in the same list of parts. Tests run Kavrel
// source in the fixture's globals, take the raised exception and compare what captured() returns.
// Since captured() also empties the list, one test can check several reports in turn.
class Traceback : public kvtest::KavrelCode {
protected:
    void SetUp() override {
        KvInterpreterState *interp = _KvInterpreterState_GET();
        // The interpreter may come without a sys dictionary; one is then made before the base
        // class sets up, and ownSysdict remembers that TearDown has to release it. A dictionary
        // that was already there is left in place, which is why tests delete the sys entries they
        // add.
        if (interp->sysdict == nullptr) {
            interp->sysdict = KvDict_New();
            ownSysdict = true;
        }
        KavrelCode::SetUp();
        nameModule("__main__");
        exec(kCaptureClass);
        capture = evalExpr("Capture()");
        ASSERT_NE(capture, nullptr) << pendingMessage();
        // mkdtemp writes the chosen name over the XXXXXX in place, so it needs a writable buffer.
        // dir is set after the call succeeds and stays empty otherwise, which tells TearDown that
        // there is no folder to remove.
        std::string tmpl = kvtest::tempPath("kvtbXXXXXX");
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        KvObject *sysdict = interp->sysdict;
        KvObject *old = nullptr;
        // Takes a strong reference to the previous stream, held until TearDown. It stays null when
        // sys had no stderr, and TearDown then deletes the key instead of restoring a value.
        KvDict_GetItemStringRef(sysdict, "stderr", &old);
        savedStderr = old;
        KvDict_SetItemString(sysdict, "stderr", capture);
    }
    void TearDown() override {
        KvInterpreterState *interp = _KvInterpreterState_GET();
        if (savedStderr) KvDict_SetItemString(interp->sysdict, "stderr", savedStderr);
        else KvDict_DelItemString(interp->sysdict, "stderr");
        // Drops any exception still pending, whether from the test body or from the dictionary
        // calls just above, before the base class tears down.
        KvErr_Clear();
        Kv_CLEAR(savedStderr);
        Kv_CLEAR(capture);
        KavrelCode::TearDown();
        // Released last, after the base class teardown, and just when SetUp created it.
        if (ownSysdict) Kv_CLEAR(interp->sysdict);
        // An empty dir means SetUp did not get as far as making the folder, so the delete command
        // is not run without a path.
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            (void)!system(cmd.c_str());
        }
    }
    // Returns a new reference, or null with the exception pending. globals serves as both
    // namespaces, so an expression sees the names that earlier source run by the same test
    // defined.
    KvObject *evalExpr(const char *expr) { return KvRun_String(expr, Kv_eval_input, globals, globals); }

    /// Writes source to a file in the test folder; its path.
    std::string writeFile(const char *name, const std::string &source) {
        std::string path = dir + "/" + name;
        // Binary mode keeps the bytes exactly as given; the line-end and encoding tests depend on
        // lone CRs, CR LF pairs and non-UTF-8 bytes reaching the disk unchanged.
        FILE *fp = fopen(path.c_str(), "wb");
        fwrite(source.data(), 1, source.size(), fp);
        fclose(fp);
        return path;
    }
    /// Compiles the file's text under its path and runs it; the exception it raised (new
    /// reference) or null when it succeeded.
    KvObject *runFileExpectingError(const std::string &path, const std::string &source) {
        // The code is compiled from the string, while the path given here is the name the
        // traceback printer later opens to fetch source lines. Callers therefore have to write the
        // same text to that path first, or the printed lines would not match the line numbers.
        KvObject *code = Kv_CompileString(source.c_str(), path.c_str(), Kv_file_input);
        // A compile error counts as the raised exception too, so callers need not tell it from a
        // runtime error.
        if (code == nullptr) return KvErr_GetRaisedException();
        KvObject *r = KvEval_EvalCode(code, globals, globals);
        Kv_DECREF(code);
        if (r != nullptr) {
            Kv_DECREF(r);
            return nullptr;
        }
        return KvErr_GetRaisedException();
    }
    /// What the capture stream received so far, and empties it.
    std::string captured() {
        KvObject *text = KvObject_CallMethod(capture, "text", nullptr);
        // A failure of the stream itself is turned into text, so the caller's comparison fails
        // with the reason in view rather than on an empty string. The bytes are copied into s
        // before text is released.
        std::string s = text ? KvUnicode_AsUTF8(text) : "<error: " + pendingMessage() + ">";
        Kv_XDECREF(text);
        KvObject *parts = KvObject_GetAttrString(capture, "parts");
        // Assigning null to the whole slice deletes the items in place. The stream keeps the same
        // list object, so later writes go on appending to it.
        if (parts) KvList_SetSlice(parts, 0, KvList_GET_SIZE(parts), nullptr);
        Kv_XDECREF(parts);
        return s;
    }
    std::string displayed(KvObject *exc) {
        // The stream is passed explicitly, so this works whatever sys.stderr holds at the time.
        // The exception is borrowed and can be displayed again, as the limit test does.
        _KvErr_DisplayToFile(capture, exc, nullptr);
        return captured();
    }

    // Both are owned references, cleared in TearDown; savedStderr is null when sys had no stderr.
    KvObject *capture = nullptr, *savedStderr = nullptr;
    bool ownSysdict = false;
    std::string dir;
};

TEST_F(Traceback, MultiLevelProgramPrintsEveryFrameWithItsSourceLine) {
    std::string source =
        "def inner(x):\n"
        "\treturn 10 / x\n"          // a tab: stripped like spaces
        "\n"
        "def outer():\n"
        "    return inner(0)\n"
        "\n"
        "outer()\n";
    std::string path = writeFile("prog.kv", source);
    KvObject *exc = runFileExpectingError(path, source);
    ASSERT_NE(exc, nullptr);
    std::string want = "Traceback (most recent call last):\n"
                       "  File \"" + path + "\", line 7, in <module>\n"
                       "    outer()\n"
                       "  File \"" + path + "\", line 5, in outer\n"
                       "    return inner(0)\n"
                       "  File \"" + path + "\", line 2, in inner\n"
                       "    return 10 / x\n"
                       "ZeroDivisionError: division by zero\n";
    EXPECT_EQ(displayed(exc), want);

    // The entries themselves: outermost first, lines computed lazily from the offsets.
    KvObject *tb = KvException_GetTraceback(exc);
    // Compared by name: a test program that names the type object gets a copy of it.
    ASSERT_TRUE(tb && std::string(KV_TYPE(tb)->tp_name) == "traceback");
    // A separate locals dictionary holds tb, so the name does not end up in the test's globals.
    KvObject *ns = KvDict_New();
    KvDict_SetItemString(ns, "tb", tb);
    KvObject *lines = KvRun_String("[tb.tb_lineno, tb.tb_next.tb_lineno, tb.tb_next.tb_next.tb_lineno, "
                                   "tb.tb_next.tb_next.tb_next, tb.tb_next.tb_next.tb_frame.f_code.co_name, tb.__dir__()]",
                                   Kv_eval_input, globals, ns);
    // Three entries, then None as the end of the chain. The last entry's frame belongs to inner,
    // where the division failed, which confirms that tb_next leads inwards.
    EXPECT_EQ(repr(lines), "[7, 5, 2, None, 'inner', ['tb_frame', 'tb_next', 'tb_lasti', 'tb_lineno']]");
    Kv_XDECREF(lines);
    Kv_DECREF(ns);
    Kv_DECREF(tb);
    Kv_DECREF(exc);
}

TEST_F(Traceback, PseudoFileNamesAndLimitsChangeWhatIsPrinted) {
    const char *src = "def f(n):\n    return f(n - 1) if n else 1 / 0\nf(5)\n";
    KvObject *exc = nullptr;
    {
        KvObject *r = KvRun_String(src, Kv_file_input, globals, globals);
        ASSERT_EQ(r, nullptr);
        exc = KvErr_GetRaisedException();
    }
    // <string> sources show no source lines; six identical f entries collapse after three.
    std::string once = "  File \"<string>\", line 2, in f\n";
    // Six equal entries: three are printed and the remaining 6 - 3 = 3 are counted in the summary
    // line. The module's entry differs, so it is not part of the run.
    EXPECT_EQ(displayed(exc), "Traceback (most recent call last):\n"
                              "  File \"<string>\", line 3, in <module>\n" + once + once + once +
                                  "  [Previous line repeated 3 more times]\n"
                                  "ZeroDivisionError: division by zero\n");

    KvObject *sysdict = _KvInterpreterState_GET()->sysdict;
    // A limit of zero or less drops the header along with the entries and leaves the message line.
    // A limit of 1 keeps the innermost entry, the one in f, not the module's. A null want stands
    // for the full, unlimited text.
    struct Case {
        const char *limit;  // value of sys.tracebacklimit, evaluated
        const char *want;
    } cases[] = {
        {"0", "ZeroDivisionError: division by zero\n"},
        {"-3", "ZeroDivisionError: division by zero\n"},
        {"1", "Traceback (most recent call last):\n  File \"<string>\", line 2, in f\n"
              "ZeroDivisionError: division by zero\n"},
        {"'many'", nullptr},  // not an int: the default, everything
        {"10**30", nullptr},  // larger than a C long: everything
    };
    std::string full = "Traceback (most recent call last):\n  File \"<string>\", line 3, in <module>\n" + once +
                       once + once + "  [Previous line repeated 3 more times]\nZeroDivisionError: division by zero\n";
    for (const Case &c : cases) {
        KvObject *v = evalExpr(c.limit);
        ASSERT_NE(v, nullptr);
        // The limit is set after the exception was raised and still takes effect, because it acts
        // on the printing and not on the recorded entries. That is why one exception serves all
        // the cases.
        KvDict_SetItemString(sysdict, "tracebacklimit", v);
        Kv_DECREF(v);
        EXPECT_EQ(displayed(exc), c.want ? std::string(c.want) : full) << "limit " << c.limit;
    }
    // The sys dictionary can outlive this test, and a limit left in it would shorten the
    // tracebacks of later ones.
    KvDict_DelItemString(sysdict, "tracebacklimit");
    Kv_DECREF(exc);
}

TEST_F(Traceback, RepeatCountUsesSingularForOneExtraEntry) {
    // Four identical entries: three shown and "1 more time".
    const char *src = "def f(n):\n    return f(n - 1) if n else 1 / 0\nf(3)\n";
    // f(3) runs with n = 3, 2, 1, 0, so four equal entries are made and one is left over after the
    // three shown.
    KvObject *r = KvRun_String(src, Kv_file_input, globals, globals);
    ASSERT_EQ(r, nullptr);
    KvObject *exc = KvErr_GetRaisedException();
    std::string text = displayed(exc);
    EXPECT_NE(text.find("  [Previous line repeated 1 more time]\n"), std::string::npos) << text;
    Kv_DECREF(exc);
}

TEST_F(Traceback, ChainedExceptionsPrintOldestFirstWithTheirMessages) {
    // An exception raised in a handler is joined to the handled one by the "During handling"
    // sentence; `from e` uses the "direct cause" sentence instead. In both the older exception
    // comes first, with its own traceback and a blank line on either side of the sentence. A class
    // defined in the test source prints without a module prefix, as "Oops: x" shows.
    struct Case {
        const char *source;
        std::string want;
    } cases[] = {
        {"try:\n    1 / 0\nexcept ZeroDivisionError:\n    raise KeyError('k')\n",
         "Traceback (most recent call last):\n  File \"<string>\", line 2, in <module>\n"
         "ZeroDivisionError: division by zero\n\n"
         "During handling of the above exception, another exception occurred:\n\n"
         "Traceback (most recent call last):\n  File \"<string>\", line 4, in <module>\n"
         "KeyError: 'k'\n"},
        {"try:\n    1 / 0\nexcept ZeroDivisionError as e:\n    raise ValueError('bad') from e\n",
         "Traceback (most recent call last):\n  File \"<string>\", line 2, in <module>\n"
         "ZeroDivisionError: division by zero\n\n"
         "The above exception was the direct cause of the following exception:\n\n"
         "Traceback (most recent call last):\n  File \"<string>\", line 4, in <module>\n"
         "ValueError: bad\n"},
        // `from None` suppresses the context; an empty message prints the bare class name.
        {"try:\n    1 / 0\nexcept ZeroDivisionError:\n    raise ValueError() from None\n",
         "Traceback (most recent call last):\n  File \"<string>\", line 4, in <module>\nValueError\n"},
        {"class Oops(Exception):\n    pass\nraise Oops('x')\n",
         "Traceback (most recent call last):\n  File \"<string>\", line 3, in <module>\nOops: x\n"},
    };
    for (const Case &c : cases) {
        KvObject *r = KvRun_String(c.source, Kv_file_input, globals, globals);
        ASSERT_EQ(r, nullptr) << c.source;
        KvObject *exc = KvErr_GetRaisedException();
        EXPECT_EQ(displayed(exc), c.want) << c.source;
        Kv_DECREF(exc);
    }
}

TEST_F(Traceback, DisplayCopesWithCyclesOddModulesAndNonExceptions) {
    // Two exceptions that are each other's context are each printed once.
    KvObject *r = KvRun_String("a = KeyError('a')\nb = ValueError('b')\na.__context__ = b\nb.__context__ = a\n"
                               "class M(Exception):\n    pass\nM.__module__ = 7\nm = M('odd')\n"
                               "class N(Exception):\n    pass\nN.__module__ = 'pkg.mod'\nn = N()\n",
                               Kv_file_input, globals, globals);
    ASSERT_NE(r, nullptr) << pendingMessage();
    Kv_DECREF(r);
    // From a the walk reaches its context b, whose context is a again, and stops there; b is then
    // printed before a. None of these exceptions was raised, so no traceback header appears. A
    // __module__ that is not a string prints as <unknown>, while a string other than the main
    // module's name becomes a prefix. A value that is no exception yields a TypeError report on
    // the same stream.
    struct Case {
        const char *expr;
        std::string want;
    } cases[] = {
        {"a", "ValueError: b\n\nDuring handling of the above exception, another exception occurred:\n\n"
              "KeyError: 'a'\n"},
        {"m", "<unknown>.M: odd\n"},
        {"n", "pkg.mod.N\n"},
        {"42", "TypeError: print_exception(): Exception expected for value, int found\n"},
    };
    for (const Case &c : cases) {
        KvObject *v = evalExpr(c.expr);
        ASSERT_NE(v, nullptr);
        // The report for 42 is also read from the stream, so the non-exception case needs no
        // separate check of the error state.
        EXPECT_EQ(displayed(v), c.want) << c.expr;
        Kv_DECREF(v);
    }
    // The chain stays as it was; only __context__ was set by hand.
    KvErr_Clear();
}

TEST_F(Traceback, PrintExGoesThroughTheHookAndRecordsTheLastException) {
    KvObject *sysdict = _KvInterpreterState_GET()->sysdict;
    KvObject *r = KvRun_String("seen = []\ndef hook(t, v, tb):\n    seen.append((t.__name__, str(v), tb is None))\n"
                               "def bad_hook(t, v, tb):\n    raise RuntimeError('hook broke')\n",
                               Kv_file_input, globals, globals);
    ASSERT_NE(r, nullptr) << pendingMessage();
    Kv_DECREF(r);
    KvObject *hook = KvDict_GetItemString(globals, "hook");
    KvDict_SetItemString(sysdict, "excepthook", hook);
    // Set from native code with no Kavrel frame involved, so the exception has no traceback. The
    // hook sees None as its third argument, and last_traceback is None below.
    KvErr_SetString(KvExc_KeyError, "k");
    KvErr_PrintEx(1);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    KvObject *seen = evalExpr("seen");
    // The outer quotes come from repr of the tuple, the inner ones from str() of a KeyError, which
    // shows the repr of its key: str(v) is 'k' with its quotes.
    EXPECT_EQ(repr(seen), "[('KeyError', \"'k'\", True)]");
    Kv_XDECREF(seen);
    // A borrowed reference, valid while the sys dictionary holds the entry; it is not released
    // here.
    KvObject *last = KvDict_GetItemString(sysdict, "last_value");
    EXPECT_TRUE(last && KvErr_GivenExceptionMatches(last, KvExc_KeyError));
    EXPECT_EQ(KvDict_GetItemString(sysdict, "last_traceback"), Kv_None);

    // Flag 0 leaves the sys attributes alone.
    KvDict_DelItemString(sysdict, "last_value");
    KvErr_SetString(KvExc_ValueError, "v");
    KvErr_PrintEx(0);
    EXPECT_EQ(KvDict_GetItemString(sysdict, "last_value"), nullptr);

    // A failing hook: both exceptions are shown.
    KvDict_SetItemString(sysdict, "excepthook", KvDict_GetItemString(globals, "bad_hook"));
    KvErr_SetString(KvExc_ValueError, "original");
    KvErr_PrintEx(0);
    std::string text = captured();
    // rfind with position 0 can match at the start alone, so this is a "starts with" test. The
    // RuntimeError was raised in Kavrel code and has a traceback of its own between the heading
    // and its message, hence two partial checks rather than one full comparison.
    EXPECT_EQ(text.rfind("Error in sys.excepthook:\n", 0), 0u) << text;
    EXPECT_NE(text.find("RuntimeError: hook broke\n\nOriginal exception was:\nValueError: original\n"),
              std::string::npos) << text;

    // No hook at all.
    KvDict_DelItemString(sysdict, "excepthook");
    KvErr_SetString(KvExc_ValueError, "alone");
    KvErr_PrintEx(0);
    // Without a hook the exception is still printed after the notice, so it is not lost.
    EXPECT_EQ(captured(), "sys.excepthook is missing\nValueError: alone\n");
    KvErr_PrintEx(0);  // nothing pending: nothing happens
    EXPECT_EQ(captured(), "");
    // These three remain from the call with flag 1; last_value was already deleted above. They go
    // so that the sys dictionary does not keep the exception alive after the test.
    KvDict_DelItemString(sysdict, "last_exc");
    KvDict_DelItemString(sysdict, "last_type");
    KvDict_DelItemString(sysdict, "last_traceback");
}

TEST_F(Traceback, SyntaxErrorsShowTheirLineAndCaret) {
    // The parenthesis is never closed, so compilation fails and no frame of the program runs. The
    // report therefore starts at the File line, without the "Traceback" header.
    KvObject *r = KvRun_String("x = (1 +\n", Kv_file_input, globals, globals);
    ASSERT_EQ(r, nullptr);
    KvObject *exc = KvErr_GetRaisedException();
    std::string text = displayed(exc);
    // The source line is shown even though <string> names no file to read it from, unlike the
    // runtime errors from <string> above. The caret's column and the message wording are left open
    // by the checks that follow.
    EXPECT_EQ(text.rfind("  File \"<string>\", line 1\n    x = (1 +\n", 0), 0u) << text;
    EXPECT_NE(text.find("^"), std::string::npos) << text;
    EXPECT_NE(text.find("\nSyntaxError: "), std::string::npos) << text;
    Kv_DECREF(exc);
}

// A source line is read as a text file reads it: in the file's declared encoding, with a line
// ending at LF, CR LF or a lone CR; a line that does not decode is no line.
TEST_F(Traceback, SourceLinesKeepTheirEncodingAndLineEnds) {
    struct Case {
        const char *name;
        std::string bytes;
        int line;
        const char *want;   // the printed line, "" for none
    } cases[] = {
        {"cp1252.kv", "# coding: cp1252\nx = 'caf\xe9 \x80'\n", 2, "    x = 'caf\xc3\xa9 \xe2\x82\xac'\n"},
        {"sjis.kv", "# -*- coding: shift_jis -*-\ns = '\x93\xfa\x96\x7b'\n", 2, "    s = '\xe6\x97\xa5\xe6\x9c\xac'\n"},
        {"latin1.kv", "# coding: latin-1\nx = '\xe9'\n", 2, "    x = '\xc3\xa9'\n"},
        {"bad.kv", "x = '\xff'\n", 1, ""},
        {"cr.kv", "a = 1\rb = 2\r  c = 3\r", 2, "    b = 2\n"},
        {"cr3.kv", "a = 1\rb = 2\r  c = 3\r", 3, "    c = 3\n"},
        {"cr4.kv", "a = 1\rb = 2\r  c = 3\r", 4, ""},
        {"crlf.kv", "a\r\n\r\nb\r\n", 3, "    b\n"},
        {"mixed.kv", "a\r\nb\rc\nd", 4, "    d\n"},
        {"cr_cp1252.kv", "#!/bin/kavrel\r# coding: cp1252\rx = '\xe9'\r", 3, "    x = '\xc3\xa9'\n"},
    };
    for (const Case &c : cases) {
        std::string path = writeFile(c.name, c.bytes);
        KvObject *filename = KvUnicode_FromString(path.c_str());
        ASSERT_NE(filename, nullptr);
        // The 4 is the indent written before the line, in place of the line's own leading blanks:
        // "  c = 3" is printed with four spaces, not six.
        int rc = _Kv_DisplaySourceLine(capture, filename, c.line, 4, nullptr, nullptr);
        Kv_DECREF(filename);
        // The return code is checked just where a line is expected; for the other cases the empty
        // output is what counts.
        if (*c.want) EXPECT_EQ(rc, 0) << c.name << ": " << pendingMessage();
        // Clears what a failed read or decode may have left pending, so that it cannot disturb
        // captured() or the next case.
        KvErr_Clear();
        EXPECT_EQ(captured(), c.want) << c.name;
    }
}

// A file that does not open by its name is looked for in each directory of sys.path under the
// part of its name after the last backslash; a name written with "/" keeps that whole text.
TEST_F(Traceback, SourceLinesAreFoundThroughTheSearchPath) {
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    writeFile("top.kv", "top line\n");
    writeFile("sub/low.kv", "low line\n");
    KvObject *sysdict = _KvInterpreterState_GET()->sysdict;
    KvObject *saved = nullptr;
    // saved stays null when sys has no path, and the end of the test then deletes the key rather
    // than restoring it.
    ASSERT_GE(KvDict_GetItemStringRef(sysdict, "path", &saved), 0);
    // The search path holds the test folder alone, so a hit through it has to come from the two
    // files written above.
    KvObject *path = KvList_New(0);
    KvObject *item = KvUnicode_FromString(dir.c_str());
    ASSERT_EQ(KvList_Append(path, item), 0);
    Kv_DECREF(item);
    ASSERT_EQ(KvDict_SetItemString(sysdict, "path", path), 0);
    Kv_DECREF(path);
    // "nowhere\sub/low.kv" is cut after its last backslash to "sub/low.kv", which exists under the
    // folder. "sub\low.kv" is cut to "low.kv", which does not exist at the top level, so it fails
    // although the file is there under sub. "nowhere/top.kv" has no backslash, stays whole and is
    // not found either.
    struct Case {
        const char *name;
        const char *want;  // the printed line, "" for none
    } cases[] = {
        {"nowhere\\top.kv", "    top line\n"},
        {"C:\\nowhere\\deep\\top.kv", "    top line\n"},
        {"nowhere\\sub/low.kv", "    low line\n"},
        {"sub/low.kv", "    low line\n"},
        {"nowhere/top.kv", ""},
        {"sub\\low.kv", ""},
    };
    for (const Case &c : cases) {
        KvObject *filename = KvUnicode_FromString(c.name);
        ASSERT_NE(filename, nullptr);
        int rc = _Kv_DisplaySourceLine(capture, filename, 1, 4, nullptr, nullptr);
        Kv_DECREF(filename);
        // A line that cannot be found gives -1 and writes nothing, so a caller can tell it from a
        // printed line.
        EXPECT_EQ(rc, *c.want ? 0 : -1) << c.name << ": " << pendingMessage();
        KvErr_Clear();
        EXPECT_EQ(captured(), c.want) << c.name;
    }
    if (saved) KvDict_SetItemString(sysdict, "path", saved);
    else KvDict_DelItemString(sysdict, "path");
    Kv_XDECREF(saved);
}

TEST_F(Traceback, TracebackObjectsCheckTheirArguments) {
    // grab returns the traceback of an exception it caught itself, so tb is an entry for grab's
    // own frame. TB is taken from that object, which gives the cases a constructor to call.
    KvObject *r = KvRun_String("def grab():\n    try:\n        raise ValueError\n    except ValueError as e:\n"
                               "        return e.__traceback__\ntb = grab()\nTB = type(tb)\n",
                               Kv_file_input, globals, globals);
    ASSERT_NE(r, nullptr) << pendingMessage();
    Kv_DECREF(r);
    // The constructor takes the next entry, the frame, the instruction offset and the line. Line
    // -1 asks for the line to be worked out from the offset: offset 0 in grab gives 1, the line of
    // its def, while an explicit 42 is returned unchanged. In the two-entry loop the first
    // assignment links t2 to tb and succeeds; the second would close the circle and is refused.
    struct Case {
        const char *source;
        const char *want;  // repr of `out`, or the error
    } cases[] = {
        {"out = TB(None, tb.tb_frame, 0, -1).tb_lineno", "1"},
        {"out = TB(None, tb.tb_frame, 6, 42).tb_lineno", "42"},
        {"out = TB(tb, tb.tb_frame, 0, 1).tb_next is tb", "True"},
        {"out = TB(None, 5, 0, 0)", "TypeError: traceback() argument 'tb_frame' must be frame, not int"},
        {"out = TB(3, tb.tb_frame, 0, 0)", "TypeError: expected traceback object or None, got 'int'"},
        {"t2 = TB(None, tb.tb_frame, 0, 0)\nt2.tb_next = tb\ntb.tb_next = t2", "ValueError: traceback loop detected"},
        {"tb.tb_next = tb", "ValueError: traceback loop detected"},
        {"tb.tb_next = 1", "TypeError: expected traceback object, got 'int'"},
        {"del tb.tb_next", "AttributeError: attribute 'tb_next' of 'traceback' objects cannot be deleted"},
        {"out = tb.tb_lasti >= 0 and tb.tb_frame.f_code.co_name", "'grab'"},
    };
    for (const Case &c : cases) {
        KvObject *res = KvRun_String(c.source, Kv_file_input, globals, globals);
        std::string got;
        if (res == nullptr) {
            got = pendingMessage();
        } else {
            Kv_DECREF(res);
            got = repr(KvDict_GetItemString(globals, "out"));
        }
        EXPECT_EQ(got, c.want) << c.source;
        // Removes the result so that a later case cannot pass on an old value. Cases that failed
        // never set it, and the clear that follows drops whatever this deletion leaves pending.
        KvDict_DelItemString(globals, "out");
        KvErr_Clear();
    }
}

TEST_F(Traceback, SyntheticEntriesFromNativeCode) {
    KvErr_SetString(KvExc_ValueError, "from native");
    // The entry is attached to the pending exception, so the error has to be set first. No source
    // line follows the File line in the expected text, as there is no native.c to read it from.
    _KvTraceback_Add("callback", "native.c", 12);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(displayed(exc), "Traceback (most recent call last):\n  File \"native.c\", line 12, in callback\n"
                              "ValueError: from native\n");
    Kv_DECREF(exc);
}

// ---- name suggestions ----

TEST(Suggestions, EditCostWeighsCaseChangesAtHalf) {
    // An insertion, deletion or substitution costs 2 and a change of case costs 1. "kitten" to
    // "sitting" takes two substitutions and one insertion, 3 * 2 = 6; "" to "abc" takes three
    // insertions, also 6. A max of -1 sets no limit. When the cost exceeds the limit the result is
    // max + 1: "ab" and "ac" with max 0 give 1, not 2, and the last case gives 101.
    struct Case {
        const char *a, *b;
        Kv_ssize_t max;
        Kv_ssize_t want;
    } cases[] = {
        {"quux", "Quux", -1, 1}, {"quux", "qux", -1, 2}, {"a", "b", -1, 2}, {"ab", "ac", 0, 1},
        {"same", "same", -1, 0}, {"kitten", "sitting", -1, 6}, {"", "abc", -1, 6},
        // A differing middle of 41 bytes is too far apart, whatever the limit.
        {"x" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "y", "x" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb" "y", 100,
         101},
    };
    for (const Case &c : cases) {
        KvObject *a = KvUnicode_FromString(c.a);
        KvObject *b = KvUnicode_FromString(c.b);
        EXPECT_EQ(_Kv_UTF8_Edit_Cost(a, b, c.max), c.want) << c.a << " / " << c.b;
        Kv_DECREF(a);
        Kv_DECREF(b);
    }
    // Arguments that are not strings return -1 with a TypeError pending. No real cost is negative,
    // so the two cannot be confused.
    EXPECT_EQ(_Kv_UTF8_Edit_Cost(Kv_None, Kv_None, -1), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: bad argument type for built-in operation");
}

TEST(Suggestions, ClosestCandidateWins) {
    auto suggest = [](const char *name, std::initializer_list<const char *> names) -> std::string {
        KvObject *list = KvList_New(0);
        for (const char *n : names) {
            KvObject *s = KvUnicode_FromString(n);
            KvList_Append(list, s);
            Kv_DECREF(s);
        }
        KvObject *nameObj = KvUnicode_FromString(name);
        KvObject *r = _Kv_CalculateSuggestions(list, nameObj);
        std::string out = r ? KvUnicode_AsUTF8(r) : (KvErr_Occurred() ? pendingMessage() : "<none>");
        Kv_XDECREF(r);
        Kv_DECREF(nameObj);
        Kv_DECREF(list);
        return out;
    };
    EXPECT_EQ(suggest("ab", {"ac", "ad"}), "ac");                      // first of equal distance
    // "counter" costs 1 for the changed case; "Countre" costs 4, since its last two letters both
    // differ.
    EXPECT_EQ(suggest("Counter", {"counter", "Countre"}), "counter");  // a case change is cheaper
    EXPECT_EQ(suggest("lenght", {"length", "list"}), "length");
    EXPECT_EQ(suggest("x", {"x"}), "<none>");                          // the name itself is skipped
    EXPECT_EQ(suggest("print", {"zzzzzz", "qqq"}), "<none>");          // nothing close enough
    KvObject *many = KvList_New(0);
    // Fills the list to exactly the size at which no suggestion is made any more; removing one
    // entry below brings it back under the limit.
    for (int i = 0; i < 750; ++i) {
        KvObject *s = KvUnicode_FromFormat("name%d", i);
        KvList_Append(many, s);
        Kv_DECREF(s);
    }
    KvObject *close = KvUnicode_FromString("name7x");
    EXPECT_EQ(_Kv_CalculateSuggestions(many, close), nullptr);  // 750 candidates: never
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    // Drops the last entry, leaving 749. "name7" is one deletion from "name7x", cost 2, and
    // "name70" to "name79" are one substitution away, also cost 2. "name7" wins because it comes
    // first in the list.
    KvList_SetSlice(many, 749, 750, nullptr);
    KvObject *found = _Kv_CalculateSuggestions(many, close);
    EXPECT_EQ(repr(found), "'name7'");
    Kv_XDECREF(found);
    Kv_DECREF(close);
    Kv_DECREF(many);
}

TEST(Suggestions, ModuleFunctionChecksItsArguments) {
    // The init function returns a module definition rather than a finished module, hence the cast.
    // The module is then created from it with a spec and executed in a separate step before its
    // function is used.
    KvObject *def = KvInit__suggestions();
    ASSERT_NE(def, nullptr) << pendingMessage();
    // An ordinary module object with a name attribute serves as the spec here.
    KvObject *spec = KvModule_New("spec");
    KvObject *specName = KvUnicode_FromString("_suggestions");
    KvObject_SetAttrString(spec, "name", specName);
    Kv_DECREF(specName);
    KvObject *module = KvModule_FromDefAndSpec(reinterpret_cast<KvModuleDef *>(def), spec);
    Kv_DECREF(spec);
    ASSERT_NE(module, nullptr) << pendingMessage();
    ASSERT_EQ(KvModule_Exec(module), 0) << pendingMessage();
    KvObject *fn = KvObject_GetAttrString(module, "_generate_suggestions");
    ASSERT_NE(fn, nullptr) << pendingMessage();
    // Each args string is a tuple that the call below unpacks, so the last case passes one
    // argument. "appel" is 4 away from both "apple" and "apply", two substitutions each, and the
    // first in the list is chosen.
    struct Case {
        const char *args;
        const char *want;
    } cases[] = {
        {"(['apple', 'apply'], 'appel')", "'apple'"},
        {"(['zzz'], 'appel')", "None"},
        {"(('apple',), 'appel')", "TypeError: candidates must be a list"},
        {"(['apple', 3], 'appel')", "TypeError: all elements in 'candidates' must be strings"},
        {"(['apple'], 3)", "TypeError: _generate_suggestions() argument 2 must be str, not int"},
        {"(['apple'],)", "TypeError: _generate_suggestions expected 2 arguments, got 1"},
    };
    KvObject *g = KvDict_New();
    KvDict_SetItemString(g, "f", fn);
    // This test runs without the fixture, so it builds its own globals and supplies the builtins
    // for them by hand.
    KvObject *b = _KvBuiltins_CreateModule(_KvInterpreterState_GET());
    KvDict_SetItemString(g, "__builtins__", KvModule_GetDict(b));
    for (const Case &c : cases) {
        std::string src = std::string("f(*") + c.args + ")";
        KvObject *r = KvRun_String(src.c_str(), Kv_eval_input, g, g);
        EXPECT_EQ(r ? repr(r) : pendingMessage(), c.want) << c.args;
        Kv_XDECREF(r);
    }
    // Emptied before the references are released, so that anything still holding g no longer keeps
    // the function and the builtins dictionary alive through it.
    KvDict_Clear(g);
    Kv_DECREF(g);
    Kv_DECREF(b);
    Kv_DECREF(fn);
    Kv_DECREF(module);
}

TEST_F(Traceback, DisplayProposesCloseNames) {
    // The proposed names come from different places: module globals, the locals of the failing
    // function's frame, the attributes of the object and those of the module imported from.
    // "countr" is one insertion from "counter". The cases share one globals dictionary, so names
    // defined by earlier cases remain candidates in later ones.
    struct Case {
        const char *source;
        const char *tail;  // the message line
    } cases[] = {
        {"counter = 1\ncountr + 1\n", "NameError: name 'countr' is not defined. Did you mean: 'counter'?\n"},
        {"def f():\n    length = 3\n    return lenght\nf()\n",
         "NameError: name 'lenght' is not defined. Did you mean: 'length'?\n"},
        {"class P:\n    def __init__(self):\n        self.value = 1\nP().valeu\n",
         "AttributeError: 'P' object has no attribute 'valeu'. Did you mean: 'value'?\n"},
        {"zzz_nothing_like_it\n", "NameError: name 'zzz_nothing_like_it' is not defined\n"},
        {"from marshal import dumpz\n", "ImportError: cannot import name 'dumpz' from 'marshal' (unknown location). Did you mean: 'dump'?\n"},
    };
    for (const Case &c : cases) {
        KvObject *r = KvRun_String(c.source, Kv_file_input, globals, globals);
        ASSERT_EQ(r, nullptr) << c.source;
        KvObject *exc = KvErr_GetRaisedException();
        std::string text = displayed(exc);
        std::string tail = c.tail;
        // An "ends with" test, because a traceback precedes the message. The size check comes
        // first, as the subtraction would wrap around for a text shorter than the tail.
        EXPECT_TRUE(text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            << text;
        Kv_DECREF(exc);
    }
}

// ---- unraisable exceptions ----

TEST_F(Traceback, UnraisableReportsGoToTheHookOrToStderr) {
    KvObject *sysdict = _KvInterpreterState_GET()->sysdict;
    KvObject *obj = KvUnicode_FromString("the object");
    // Without a format the heading is "Exception ignored in: " and the repr of the object; with
    // one, the formatted message takes the place of the words before the colon.
    struct Case {
        const char *format;  // null: KvErr_WriteUnraisable
        const char *want;
    } cases[] = {
        {nullptr, "Exception ignored in: 'the object'\nValueError: boom\n"},
        {"Exception ignored while testing", "Exception ignored while testing: 'the object'\nValueError: boom\n"},
    };
    for (const Case &c : cases) {
        KvErr_SetString(KvExc_ValueError, "boom");
        if (c.format) {
            // The format has no conversions, so nothing is read from this empty argument list.
            va_list none{};
            format_unraisable_v(c.format, none, obj);
        } else {
            KvErr_WriteUnraisable(obj);
        }
        // Reporting uses up the pending exception, so the caller goes on with a clean error state.
        EXPECT_EQ(KvErr_Occurred(), nullptr);
        EXPECT_EQ(captured(), c.want);
    }
    // A message without an object.
    KvErr_SetString(KvExc_KeyError, "k");
    // With neither a message nor an object there is no heading, just the exception line.
    KvErr_WriteUnraisable(nullptr);
    EXPECT_EQ(captured(), "KeyError: 'k'\n");

    // A hook receives the record; a hook that raises is reported in its place.
    KvObject *r = KvRun_String("got = []\ndef hook(a):\n    got.append((a.exc_type.__name__, str(a.exc_value), "
                               "a.err_msg, a.object, len(a)))\n"
                               "def bad(a):\n    raise OSError('hook failed')\n",
                               Kv_file_input, globals, globals);
    ASSERT_NE(r, nullptr) << pendingMessage();
    Kv_DECREF(r);
    KvDict_SetItemString(sysdict, "unraisablehook", KvDict_GetItemString(globals, "hook"));
    KvErr_SetString(KvExc_ValueError, "boom");
    KvErr_WriteUnraisable(obj);
    KvObject *got = evalExpr("got");
    // The record can be read by attribute and has length 5. err_msg is None because
    // KvErr_WriteUnraisable was given no message; the default heading belongs to the default
    // writer.
    EXPECT_EQ(repr(got), "[('ValueError', 'boom', None, 'the object', 5)]");
    Kv_XDECREF(got);
    KvDict_SetItemString(sysdict, "unraisablehook", KvDict_GetItemString(globals, "bad"));
    KvErr_SetString(KvExc_ValueError, "first");
    KvErr_WriteUnraisable(obj);
    std::string text = captured();
    // The hook's repr contains an address that changes from run to run, so the check stops before
    // it.
    EXPECT_EQ(text.rfind("Exception ignored in sys.unraisablehook: <function bad at ", 0), 0u) << text;
    EXPECT_NE(text.find("OSError: hook failed\n"), std::string::npos) << text;
    // Unlike a failing sys.excepthook, where both exceptions are shown, the original one is not
    // printed here.
    EXPECT_EQ(text.find("first"), std::string::npos) << text;
    // A hook set to None: the default writer; stderr set to None: silence.
    KvDict_SetItemString(sysdict, "unraisablehook", Kv_None);
    KvErr_SetString(KvExc_ValueError, "boom");
    KvErr_WriteUnraisable(obj);
    EXPECT_EQ(captured(), "Exception ignored in: 'the object'\nValueError: boom\n");
    KvDict_SetItemString(sysdict, "stderr", Kv_None);
    KvErr_SetString(KvExc_ValueError, "boom");
    KvErr_WriteUnraisable(obj);
    // With stderr set to None there is nowhere to write, yet the exception still has to be
    // consumed.
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    // Puts the capture stream back in place of None, the state SetUp established, before the hook
    // entry is removed.
    KvDict_SetItemString(sysdict, "stderr", capture);
    KvDict_DelItemString(sysdict, "unraisablehook");
    Kv_DECREF(obj);
}

}  // namespace
