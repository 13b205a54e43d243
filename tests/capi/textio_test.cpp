// tests/capi/textio_test.cpp: the text layer seen from its buffer: when encoded output
// reaches the buffer (chunk threshold, write-through, line buffering), failures of the
// buffer and the codec objects, the abstract text base class, and the standard streams
// built over descriptors.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Kavrel.h"
#include "internal/lifecycle.h"
#include "kavrel_fixture.h"
#include "tolvane/initconfig.h"
#include "../../windows/winapi.h"

namespace {

using kvtest::pendingMessage;

const char *const kPrelude = R"(
import _io

def caught(fn, *args, **kw):
    try:
        fn(*args, **kw)
    except Exception as e:
        return type(e).__name__ + ': ' + str(e)
    return 'no error'

class Recorder(_io.BytesIO):
    """A byte stream that logs what the text layer hands it."""
    def __init__(self, data=b''):
        super().__init__(data)
        self.log = []
    def write(self, b):
        self.log.append(('write', len(b)))
        return super().write(b)
    def flush(self):
        self.log.append(('flush',))
        return super().flush()

def wrap(buffer=None, **kw):
    kw.setdefault('encoding', 'utf-8')
    return _io.TextIOWrapper(Recorder() if buffer is None else buffer, **kw)
)";

class TextIO : public kvtest::KavrelCode {
protected:
    void SetUp() override {
        KavrelCode::SetUp();
        exec(kPrelude);
    }
    /// Statements (each ending in a newline, may be empty), then the expression to show.
    struct Row {
        const char *source;
        const char *expr;
        const char *want;
    };
    /// Runs the rows in order; later rows see the names earlier rows bound.
    template <size_t N>
    void table(const Row (&rows)[N]) {
        for (const Row &r : rows) {
            std::string text = std::string(r.source) + r.expr;
            EXPECT_EQ(run(text.c_str()), r.want) << text;
        }
    }
};

TEST_F(TextIO, OutputReachesTheBufferAtTheRightTime) {
    const Row cases[] = {
        // Small writes wait for the chunk threshold; a large piece first flushes what is queued.
        {"t = wrap()\nt.write('a' * 10)\nt.write('b' * 10)\n", "t.buffer.log", "[]"},
        {"t.write('c' * 10000)\n", "t.buffer.log", "[('write', 20), ('write', 10000)]"},
        {"t.flush()\n", "(t.buffer.log[-1], len(t.buffer.getvalue()))", "(('flush',), 10020)"},
        {"", "(t.write(''), t.buffer.log[-1])", "(0, ('flush',))"},
        // Non-ASCII text is encoded at once and queued with the ASCII pieces in order.
        {"t = wrap()\nt.write('x')\nt.write('\\u20ac')\nt.write('y')\nt.flush()\n",
         "(t.buffer.getvalue(), t.buffer.log)", "(b'x\\xe2\\x82\\xacy', [('write', 5), ('flush',)])"},
        // Write-through hands over every write but never flushes the buffer.
        {"t = wrap(write_through=True)\nt.write('ab')\nt.write('c\\n')\n", "t.buffer.log",
         "[('write', 2), ('write', 3)]"},
        // Line buffering flushes on "\n" or "\r" only.
        {"t = wrap(line_buffering=True, newline='')\nt.write('no end')\n", "t.buffer.log", "[]"},
        {"t.write('cr\\r')\n", "t.buffer.log", "[('write', 9), ('flush',)]"},
        {"t.write('lf\\n')\nt.write('more')\n", "t.buffer.log[2:]", "[('write', 3), ('flush',)]"},
        // _CHUNK_SIZE is also the write threshold.
        {"t = wrap()\nt._CHUNK_SIZE = 4\nt.write('abc')\nlog1 = list(t.buffer.log)\nt.write('d')\n",
         "(log1, t.buffer.log)", "([], [('write', 4)])"},
    };
    table(cases);
}

TEST_F(TextIO, BufferAndCodecFailures) {
    exec(R"(
class BadWrite(Recorder):
    def write(self, b):
        raise OSError('disk full')

class NoneRead(_io.BytesIO):
    def read(self, n=-1):
        return None
    read1 = read

class StrRead(_io.BytesIO):
    def read1(self, n=-1):
        return 'text'

class BadReadline(_io.TextIOWrapper):
    def readline(self, size=-1):
        return b'bytes'

class BadEncoder:
    name = 'bad'
    def encode(self, text):
        return 'not bytes'
)");
    const Row cases[] = {
        // close() closes the buffer even when the final flush fails, and reports the flush error.
        {"b = BadWrite()\nt = wrap(b)\nt.write('x')\n", "(caught(t.close), b.closed)", "('OSError: disk full', True)"},
        {"", "caught(wrap(NoneRead()).read)", "'BlockingIOError: Read returned None.'"},
        {"", "caught(wrap(StrRead()).read, 2)",
         "\"TypeError: underlying read1() should have returned a bytes-like object, not 'str'\""},
        {"", "caught(next, BadReadline(_io.BytesIO(b'x'), encoding='ascii'))",
         "\"OSError: readline() should have returned a str object, not 'bytes'\""},
        {"t = wrap(_io.BytesIO(), encoding='ascii')\n", "caught(t.write, '\\u20ac')[:18]", "'UnicodeEncodeError'"},
        // A text subclass may override replace(); its result must still be text.
        {"class Odd(str):\n    def replace(self, a, b):\n        return 5\n",
         "caught(wrap(_io.BytesIO()).write, Odd('a\\nb'))", "'TypeError: replace() should return a str, not int'"},
        {"", "caught(wrap, _io.BytesIO(), errors=1)",
         "\"TypeError: TextIOWrapper() argument 'errors' must be str or None, not int\""},
    };
    table(cases);
}

TEST_F(TextIO, AbstractTextBase) {
    const Row cases[] = {
        {"b = _io._TextIOBase()\n", "(b.encoding, b.newlines, b.errors)", "(None, None, None)"},
        {"", "(caught(b.read), caught(b.readline, 3), caught(b.write, 'x'))",
         "('UnsupportedOperation: read', 'UnsupportedOperation: readline', 'UnsupportedOperation: write')"},
        {"", "(caught(b.detach), caught(b.detach, 1))",
         "('UnsupportedOperation: detach', 'TypeError: detach() takes no arguments')"},
        {"", "(caught(b.write, None), caught(b.read, 1, 2))",
         "('TypeError: write() argument 1 must be str, not None', 'TypeError: read expected at most 1 argument, got 2')"},
        {"", "issubclass(_io.TextIOWrapper, _io._TextIOBase) and issubclass(_io.StringIO, _io._TextIOBase)", "True"},
        {"", "caught(wrap().__getstate__)", "\"TypeError: cannot pickle 'TextIOWrapper' instances\""},
    };
    table(cases);
}

TEST_F(TextIO, DefaultAndLocaleEncodings) {
    // No encoding means UTF-8 in UTF-8 mode, else the ANSI code page's codec; "locale" always
    // means the code page.
    const char *defaultName = _KvRuntime.preconfig.utf8_mode ? "utf-8" : "cp65001";
    EXPECT_EQ(run("(wrap(encoding=None).encoding, wrap(encoding='locale').encoding)"),
              std::string("('") + defaultName + "', 'cp65001')");
    EXPECT_EQ(run("t = wrap(encoding='locale')\nt.write('\\u00e9')\nt.flush()\nt.buffer.getvalue()"), "b'\\xc3\\xa9'");
}

/// A standard stream over the write end of a pipe, as start-up builds it. The pipe is made by
/// the C runtime, as the streams take only its descriptors.
class StdStream : public TextIO {
protected:
    void SetUp() override {
        TextIO::SetUp();
        ASSERT_EQ(kv::win::crtPipe(fds_), 0);
        io_ = KvImport_ImportModule("_io");
        ASSERT_NE(io_, nullptr) << pendingMessage();
        KvConfig_InitKavrelConfig(&config_);
    }
    void TearDown() override {
        Kv_XDECREF(io_);
        KvConfig_Clear(&config_);
        kv::win::crtClose(fds_[0]);
        if (fds_[1] >= 0) kv::win::crtClose(fds_[1]);
        TextIO::TearDown();
    }
    /// Creates the stream and binds it as `s`; returns the repr of its settings.
    std::string create(int fd, int writeMode, const char *name) {
        KvObject *s = _KvStdio_CreateStream(&config_, io_, fd, writeMode, name, nullptr, nullptr);
        if (!s) return pendingMessage();
        KvDict_SetItemString(globals, "s", s);
        Kv_DECREF(s);
        return run("s if s is None else (s.mode, s.name, s.line_buffering, s.write_through, type(s.buffer).__name__)");
    }
    std::string readPipe() {
        char buf[256];
        int n = kv::win::crtRead(fds_[0], buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    int fds_[2] = {-1, -1};
    KvObject *io_ = nullptr;
    KvConfig config_{};
};

TEST_F(StdStream, BufferedAndUnbufferedOutput) {
    config_.buffered_stdio = 1;
    EXPECT_EQ(create(fds_[1], 1, "<stdout>"), "('w', '<stdout>', False, False, 'BufferedWriter')");
    EXPECT_EQ(run("s.write('hi\\n')\ns.flush()\n"), "None");
    EXPECT_EQ(readPipe(), "hi\r\n");
    // -u: the text layer writes straight through to the raw stream.
    config_.buffered_stdio = 0;
    EXPECT_EQ(create(fds_[1], 1, "<stdout>"), "('w', '<stdout>', False, True, 'FileIO')");
    EXPECT_EQ(run("s.write('x')\n"), "None");
    EXPECT_EQ(readPipe(), "x");
}

TEST_F(StdStream, ClosedDescriptorGivesNone) {
    int fd = fds_[1];
    kv::win::crtClose(fd);
    fds_[1] = -1;
    EXPECT_EQ(create(fd, 1, "<stdout>"), "None");
    // A number the host has open for something that is no C-runtime descriptor (a standard
    // stream closed at start, its number taken since by the runtime) is no stream either.
    int host[2];
    ASSERT_EQ(pipe(host), 0);
    EXPECT_EQ(create(host[1], 1, "<stdout>"), "None");
    ::close(host[0]);
    ::close(host[1]);
}

TEST_F(StdStream, InputAndPrintOverTheStreams) {
    EXPECT_EQ(create(fds_[0], 0, "<stdin>"), "('r', '<stdin>', False, False, 'BufferedReader')");
    const char text[] = "first\r\nsecond";
    ASSERT_EQ(kv::win::crtWrite(fds_[1], text, sizeof text - 1), static_cast<int>(sizeof text - 1));
    kv::win::crtClose(fds_[1]);
    fds_[1] = -1;
    // KvFile_GetLine strips the line end; at the end it raises EOFError.
    KvObject *s = KvDict_GetItemString(globals, "s");
    const char *want[] = {"'first'", "'second'"};
    for (const char *w : want) {
        KvObject *line = KvFile_GetLine(s, -1);
        EXPECT_EQ(kvtest::repr(line), w);
        Kv_XDECREF(line);
    }
    EXPECT_EQ(KvFile_GetLine(s, -1), nullptr);
    EXPECT_EQ(pendingMessage(), "EOFError: EOF when reading a line");
}

}  // namespace
