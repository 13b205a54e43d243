// tests/capi/io_test.cpp: the file utilities (paths, locale text, descriptors, stat) and the
// `_io` module: FileIO modes/flags/errors, the buffered reader/writer/random/pair streams
// against recording raw streams written in Kavrel, open()'s argument checks, and the
// abstract base classes' shared algorithms.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/fileutils.h"
#include "internal/io.h"
#include "internal/state.h"
#include "test_support.h"
#include "../../windows/winapi.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Each byte becomes one 16-bit unit with no decoding, so the helper suits ASCII test paths. The
// cast through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, where a signed char
// would give 0xFFE9. The loop ends at the first NUL, so a row cannot carry an embedded one.
std::u16string wide(const char *s) {
    std::u16string w;
    for (; *s; s++) w.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
    return w;
}

// The length is explicit because the callers get a pointer and a count back from the path
// functions. Each unit is cut to its low byte, so 0x20AC would come out as 0xAC; compare ASCII
// results with it and nothing wider.
std::string narrow(const Kv_wchar *w, Kv_ssize_t n) {
    std::string s;
    for (Kv_ssize_t i = 0; i < n; i++) s.push_back(static_cast<char>(w[i]));
    return s;
}

using kvtest::TempDir;

// Goes straight to the host's open and write, so no text-mode translation can touch the bytes.
// O_TRUNC lets a test reuse a name for new content. The ASSERT macros leave just this helper when
// they fail; the calling test carries on and reports its own failures after that.
void writeFile(const std::string &path, const std::string &data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// Reads through the host, independent of the C-runtime layer under test. A file that cannot be
// opened gives the text "<missing>", which keeps it apart from an existing empty file, which gives
// "". A read error ends the loop just as the end of the file does.
std::string readFile(const std::string &path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

/* ---- file utilities ---- */

TEST(FileUtils, MeasurePathRoot) {
    // Both lengths count UTF-16 units, and the root starts where the drive ends. In
    // \\?\UNC\srv\shr\x the prefix takes 8 units, srv, a separator and shr take 7 more, so the
    // drive is 15 and the one separator before x is the root. C:x has a drive of 2 and no root.
    struct Row {
        const char *path;
        Kv_ssize_t drive, root;
    } rows[] = {
        {"\\\\?\\UNC\\srv\\shr\\x", 15, 1}, {"//srv/shr", 9, 0}, {"//srv", 5, 0}, {"\\\\?\\C:\\x", 6, 1},
        {"\\\\.\\pipe\\a", 8, 1},           {"C:x", 2, 0},       {"C:\\x", 2, 1}, {"\\x", 0, 1},
        {"x", 0, 0},
    };
    for (const Row &r : rows) {
        std::u16string w = wide(r.path);
        // Starting at -1, a length no row expects, makes a call that leaves an output unset fail
        // instead of passing on the value from the row before.
        Kv_ssize_t drive = -1, root = -1;
        _Kv_MeasurePathRoot(reinterpret_cast<const Kv_wchar *>(w.c_str()), -1, &drive, &root);
        EXPECT_EQ(drive, r.drive) << r.path;
        EXPECT_EQ(root, r.root) << r.path;
    }
}

TEST(FileUtils, NormalizeAndAbsolutePaths) {
    // What a ".." may remove depends on what stands before it. C:\x\..\..\y stops at the root and
    // gives C:\y, and \\server\share keeps its share, but the relative a/../.. has no root to stop
    // at and leaves "..". Forward slashes come out as backslashes in the same pass.
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"a/..", ""},        {".", ""},         {"a\\b\\..\\c", "a\\c"}, {"C:\\x\\..\\..\\y", "C:\\y"},
        {"\\\\server\\share\\..\\x", "\\\\server\\share\\x"},       {"./a", "a"},
        {"a/./b/", "a\\b"},  {"..\\a", "..\\a"}, {"/..", "\\"},       {"a/../..", ".."},
        {"C:a/../..", "C:.."}, {"//srv", "\\\\srv"}, {"C:/", "C:\\"},
    };
    for (const Row &r : rows) {
        // The function edits the text where it lies, so each row gets its own writable copy
        // through data(). That copy has to outlive the checks below, which read the result through
        // the returned pointer p and free nothing.
        std::u16string w = wide(r.in);
        Kv_ssize_t n = -1;
        Kv_wchar *p = _Kv_NormalizePathInPlace(reinterpret_cast<Kv_wchar *>(w.data()), -1, &n);
        EXPECT_EQ(narrow(p, n), r.out) << r.in;
        // The returned length must exclude the terminator, and the text must be terminated exactly
        // there; leftovers of a longer input, such as a/./b/ shrinking to a\b, may not follow
        // directly.
        EXPECT_EQ(p[n], 0) << r.in;
    }
    // Absolute needs both a drive and a root: C:x has just the drive and \x just the root, so both
    // count as relative, while a share such as \\srv\shr counts as absolute with nothing after it.
    struct Abs {
        const char *path;
        int absolute;
    } abs[] = {{"C:\\x", 1}, {"C:x", 0}, {"\\x", 0}, {"x", 0}, {"\\\\srv\\shr", 1}};
    for (const Abs &a : abs) {
        std::u16string w = wide(a.path);
        EXPECT_EQ(_Kv_IsAbsolutePath(reinterpret_cast<const Kv_wchar *>(w.c_str())), a.absolute) << a.path;
    }
    // Relative paths are joined to the current folder, which lives on drive C:.
    std::u16string rel = wide("sub\\..\\f.txt");
    Kv_wchar *out = nullptr;
    ASSERT_EQ(_Kv_AbsolutePath(reinterpret_cast<const Kv_wchar *>(rel.c_str()), &out), 0);
    Kv_ssize_t n = 0;
    while (out[n]) n++;
    std::string got = narrow(out, n);
    // The result is a raw allocation that belongs to the caller. It is released as soon as narrow
    // has copied it, so out must not be used past this point.
    KvMem_RawFree(out);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The "sub\.." part cancels out as text, so no folder named sub has to exist. With /tmp/t as
    // the current folder the expected text is C:\tmp\t\f.txt, once the loop below has turned the
    // slashes around.
    std::string expect = std::string("C:") + cwd + "/f.txt";
    for (char &c : expect)
        if (c == '/') c = '\\';
    EXPECT_EQ(got, expect);
}

TEST(FileUtils, LocaleTextRoundTrip) {
    size_t n = 0;
    // Byte 0xFF cannot occur in UTF-8, so the decoder escapes it as 0xDC00 + 0xFF = 0xDCFF, one
    // unit for one byte, which gives n = 2. Encoding reverses that and must return the original
    // two bytes.
    Kv_wchar *w = Kv_DecodeLocale("a\xff", &n);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(w[0], u'a');
    EXPECT_EQ(w[1], 0xDCFF);
    size_t pos = 99;
    char *back = Kv_EncodeLocale(w, &pos);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, "a\xff");
    // The two directions use different allocators: encoded bytes are released with KvMem_Free,
    // decoded wide text with KvMem_RawFree. Swapping the two calls would hand memory to the wrong
    // allocator.
    KvMem_Free(back);
    KvMem_RawFree(w);

    // Strict decoding reports the offending byte's offset; unknown handlers are refused.
    Kv_wchar *out = nullptr;
    size_t where = 0;
    // The offset counts input bytes: "ab" fills 0 and 1, so the bad byte is at 2. The same call is
    // repeated with 1 as its fourth argument, and both forms must agree on the result and the
    // offset.
    EXPECT_EQ(_Kv_DecodeLocale("ab\xfe", &out, &where, 0, KV_ERROR_STRICT), KV_LOCALE_BADDATA);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(where, 2u);
    EXPECT_EQ(_Kv_DecodeLocale("ab\xfe", &out, &where, 1, KV_ERROR_STRICT), KV_LOCALE_BADDATA);
    EXPECT_EQ(where, 2u);
    // The text "ab" would decode without trouble, so the refusal shows that the handler value is
    // checked even when no byte would need it.
    EXPECT_EQ(_Kv_DecodeLocale("ab", &out, &where, 0, 7), KV_LOCALE_BADHANDLER);
    // A lone surrogate that is not an escaped byte cannot be encoded.
    const Kv_wchar lone[] = {u'x', 0xD800, 0};
    EXPECT_EQ(Kv_EncodeLocale(lone, &pos), nullptr);
    EXPECT_EQ(pos, 1u);
    char *enc = nullptr;
    // Surrogateescape reverses units that stand for an escaped byte, such as 0xDCFF. 0xD800 is not
    // one of them, so even this handler refuses it, at unit index 1.
    EXPECT_EQ(_Kv_EncodeLocale(lone, &enc, nullptr, &pos, 1, KV_ERROR_SURROGATEESCAPE), KV_LOCALE_BADDATA);
    EXPECT_EQ(pos, 1u);
    // A failure hands out no text and no length; the position only for bad data.
    size_t len = 99;
    // The value 99 is a marker. Finding 0 in len and 1 in pos afterwards proves that the failing
    // call wrote both, rather than leaving what the caller had there.
    pos = 99;
    EXPECT_EQ(_Kv_EncodeLocale(lone, &enc, &len, &pos, 0, KV_ERROR_STRICT), KV_LOCALE_BADDATA);
    EXPECT_EQ(enc, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(pos, 1u);
    // Both markers are set again, since the bad-data call has just changed them. With an unknown
    // handler no unit is at fault, so the position has to come back as 0 and not as the 1 that bad
    // data gives.
    len = pos = 99;
    EXPECT_EQ(_Kv_EncodeLocale(lone, &enc, &len, &pos, 0, 7), KV_LOCALE_BADHANDLER);
    EXPECT_EQ(enc, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(pos, 0u);
}

// The C runtime's conversions hand out 16-bit units: a character past U+FFFF is a pair when
// decoding, and no unit of a pair converts alone when encoding. A locale-conventions field keeps
// such a character, where the locale decoder refuses it.
TEST(FileUtils, CurrentLocaleWideCharactersAreUtf16) {
    // Copied into a string because a later setlocale call may overwrite the text its returned
    // pointer refers to. The locale belongs to the whole process, so it is put back at the end for
    // the tests that run afterwards.
    std::string saved = setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    Kv_wchar w[8] = {};
    // With no destination the function just counts: one unit for "a" and two for the four-byte
    // character, without the terminator. The call after it writes into w and must return the same
    // 3.
    EXPECT_EQ(kv::win::crtMbstowcs(nullptr, "a\xf0\x9f\x98\x80", 0), 3u);
    EXPECT_EQ(kv::win::crtMbstowcs(w, "a\xf0\x9f\x98\x80", 8), 3u);
    EXPECT_EQ(w[0], u'a');
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits are 0x3D and its lower ten 0x200, so the
    // pair is 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    EXPECT_EQ(w[1], 0xD83D);
    EXPECT_EQ(w[2], 0xDE00);
    EXPECT_EQ(w[3], 0);
    EXPECT_EQ(kv::win::crtMbstowcs(w, "a\xf0\x9f\x98\x80", 2), 1u);  // the pair does not fit whole
    EXPECT_EQ(kv::win::crtMbstowcs(nullptr, "a\xff", 0), static_cast<size_t>(-1));
    char one[MB_LEN_MAX];
    // U+20AC lies between U+0800 and U+FFFF and takes three bytes in UTF-8. The two surrogates
    // after it are halves of a character, so each fails with -1 when passed by itself.
    EXPECT_EQ(kv::win::crtWctomb(one, 0x20AC), 3);
    EXPECT_EQ(kv::win::crtWctomb(one, 0xD83D), -1);
    EXPECT_EQ(kv::win::crtWctomb(one, 0xDE00), -1);

    KvObject *field = _Kv_LocaleConvText("\xf0\x9f\x98\x80", nullptr);
    ASSERT_NE(field, nullptr) << pendingMessage();
    // String objects count code points, so the character that took two units above has length 1
    // here and reads back as 0x1F600.
    EXPECT_EQ(KvUnicode_GetLength(field), 1);
    EXPECT_EQ(KvUnicode_ReadChar(field, 0), 0x1F600u);
    Kv_DECREF(field);
    field = _Kv_LocaleConvText("a\xff", "surrogateescape");
    ASSERT_NE(field, nullptr) << pendingMessage();
    EXPECT_EQ(KvUnicode_ReadChar(field, 1), 0xDCFFu);
    Kv_DECREF(field);
    setlocale(LC_CTYPE, saved.c_str());
}


// One write to a terminal hands the console at most 32,767 bytes and reports that count; any
// other descriptor takes the whole request. A thread drains the far side so no write waits
// on a full buffer.
TEST(FileUtils, OneWriteToATerminalTakesAtMost32767Bytes) {
    // The parameters are captured by value because the thread outlives the call that starts it.
    // Polling in steps of 100 ms against a 60-second deadline means that a write which delivers
    // too little ends in a failed comparison, not in a join that never returns.
    auto drain = [](int hostFd, size_t want) {
        return std::thread([hostFd, want] {
            std::vector<char> buf(65536);
            size_t got = 0;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (got < want && std::chrono::steady_clock::now() < deadline) {
                pollfd pfd{hostFd, POLLIN, 0};
                if (::poll(&pfd, 1, 100) <= 0) continue;
                ssize_t n = ::read(hostFd, buf.data(), buf.size());
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
        });
    };
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    // The terminal side can be opened only after grantpt and unlockpt have run on the master.
    // O_NOCTTY on both opens keeps the pair from becoming the controlling terminal of the test
    // process.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    // Raw mode switches off the line discipline's output processing, so the master receives
    // exactly the bytes written and the reader's count can match the expected one.
    termios raw{};
    ASSERT_EQ(::tcgetattr(tty, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(tty, TCSANOW, &raw), 0);
    // Adoption registers the host descriptor with the C-runtime layer under the same number. From
    // here on crtClose ends it, while master stays a plain host descriptor and is closed with the
    // host's close.
    ASSERT_EQ(kv::win::crtAdopt(tty), 0);
    int p[2];
    ASSERT_EQ(kv::win::crtPipe(p), 0);
    const std::string data(100000, 'x');
    // The rows straddle the limit: 32,766 and 32,767 go out whole, 32,768 loses one byte, and
    // 100,000 is cut to the same 32,767. The pipe row has the large size too, which shows that the
    // cut depends on the terminal and not on the count.
    const struct {
        bool terminal;
        size_t count;
        Kv_ssize_t written;
    } cases[] = {
        {true, 32766, 32766}, {true, 32767, 32767}, {true, 32768, 32767}, {true, 100000, 32767},
        {false, 100000, 100000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        int fd = c.terminal ? tty : p[1];
        // The reader starts before the write, since 100,000 bytes are more than a Linux pipe holds
        // by default and the write would wait for room. It waits for c.written rather than
        // c.count, because the part that was cut off never arrives. Poll and read are host calls,
        // hence the translated descriptor for the pipe.
        std::thread reader = drain(c.terminal ? master : kv::win::CrtHostDescriptor(p[0]), c.written);
        EXPECT_EQ(_Kv_write(fd, data.data(), c.count), c.written) << pendingMessage();
        // Joined within the round, so that two readers never compete for the bytes of one
        // descriptor.
        reader.join();
    }
    kv::win::crtClose(tty);
    kv::win::crtClose(p[0]);
    kv::win::crtClose(p[1]);
    ::close(master);
}
TEST(FileUtils, DescriptorsStatAndErrors) {
    TempDir dir;
    std::string path = dir.file("d.bin");
    int fd = _Kv_open(path.c_str(), 0x1 | 0x100 | 0x8000);  // write-only | create | binary
    ASSERT_GE(fd, 0) << pendingMessage();
    EXPECT_EQ(_Kv_GetHandleInheritable(fd, 1), 0);  // never inherited by child processes
    EXPECT_EQ(_Kv_write(fd, "hello", 5), 5);
    KvStatRecord st;
    ASSERT_EQ(_Kv_fstat(fd, &st), 0) << pendingMessage();
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(st.st_mode & KV_S_IFMT, KV_S_IFREG);
    // The comparison is exact: a file that can be written shows read and write for owner, group
    // and others, with no allowance for the process's umask.
    EXPECT_EQ(st.st_mode & 0777, 0666);
    // A loose lower bound in seconds since 1970. It catches a time left at zero without tying the
    // test to the clock of the machine.
    EXPECT_GT(st.st_mtime_t.sec, 1600000000);
    // A duplicate does not take over inheritability by accident: it starts at 0 like the original,
    // and changes to 1 only after the explicit call below.
    int d = _Kv_dup(fd);
    ASSERT_GE(d, 0) << pendingMessage();
    EXPECT_EQ(_Kv_GetHandleInheritable(d, 1), 0);
    EXPECT_EQ(_Kv_set_inheritable(d, 1, nullptr), 0);
    EXPECT_EQ(_Kv_GetHandleInheritable(d, 1), 1);
    kv::win::crtClose(d);
    kv::win::crtClose(fd);
    EXPECT_EQ(readFile(path), "hello");
    // The number is tested after its close, when it no longer stands for a descriptor. The noraise
    // form reports through its result and errno.
    EXPECT_EQ(_Kv_IsValidFD(fd), 0);
    EXPECT_EQ(_Kv_fstat_noraise(fd, &st), -1);
    EXPECT_EQ(errno, KV_EBADF);

    EXPECT_EQ(_Kv_open(dir.file("missing").c_str(), 0), -1);
    // Searching backwards from position 0 can match only at index 0, so rfind(text, 0) == 0 is a
    // starts-with test. It is used throughout because the messages go on with paths that differ
    // from run to run.
    EXPECT_EQ(pendingMessage().rfind("FileNotFoundError: [Errno 2]", 0), 0u);

    // An empty non-blocking pipe reports EAGAIN; a pipe without reader EPIPE (no signal).
    int p[2];
    ASSERT_EQ(kv::win::crtPipe(p), 0);
    // fcntl is a host call and needs the host's number, not the C-runtime one. Without O_NONBLOCK
    // the read of the empty pipe below would wait for good, as the write end is open in this same
    // process.
    fcntl(kv::win::CrtHostDescriptor(p[0]), F_SETFL, O_NONBLOCK);
    ASSERT_EQ(_Kv_fstat_noraise(p[0], &st), 0);
    // Compared whole, without the KV_S_IFMT mask: a pipe's mode carries its type and no permission
    // bits.
    EXPECT_EQ(st.st_mode, KV_S_IFIFO);
    char b[4];
    EXPECT_EQ(_Kv_ReadFd(p[0], b, sizeof b), -1);
    EXPECT_EQ(errno, KV_EAGAIN);
    EXPECT_EQ(pendingMessage().rfind("BlockingIOError", 0), 0u);
    // The read end has to go first. With no reader left, the write below fails with EPIPE and must
    // turn into an exception, where the host's default reaction to SIGPIPE would end the test
    // process.
    kv::win::crtClose(p[0]);
    EXPECT_EQ(_Kv_write(p[1], "x", 1), -1);
    EXPECT_EQ(errno, KV_EPIPE);
    EXPECT_EQ(pendingMessage().rfind("BrokenPipeError", 0), 0u);
    EXPECT_EQ(_Kv_write_noraise(p[1], "x", 1), -1);
    // Holds only if pendingMessage has taken the earlier BrokenPipeError away and the noraise
    // write set no exception of its own.
    EXPECT_FALSE(KvErr_Occurred());
    kv::win::crtClose(p[1]);

    // C streams from path objects, with the Windows drive and separators.
    KvObject *missing = KvUnicode_FromString(("C:" + dir.file("nothere")).c_str());
    EXPECT_EQ(Kv_fopen(missing, "rb"), nullptr);
    std::string msg = pendingMessage();
    EXPECT_EQ(msg.rfind("FileNotFoundError: [Errno 2]", 0), 0u) << msg;
    // The file's name must appear in the message, so the exception was built with the path and not
    // from the error number alone.
    EXPECT_NE(msg.find("nothere"), std::string::npos) << msg;
    Kv_DECREF(missing);
    // The same file is reached here by a drive and backslashes, after the missing one was named
    // with a drive and forward slashes. Both spellings have to lead to the host path.
    std::string winPath = "C:" + path;
    for (char &c : winPath)
        if (c == '/') c = '\\';
    KvObject *existing = KvUnicode_FromString(winPath.c_str());
    FILE *f = Kv_fopen(existing, "rb");
    ASSERT_NE(f, nullptr) << pendingMessage();
    char line[8] = {0};
    EXPECT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "hello");
    EXPECT_EQ(Kv_fclose(f), 0);
    KvStatRecord sst;
    EXPECT_EQ(_Kv_stat(existing, &sst), 0);
    EXPECT_EQ(sst.st_mode & KV_S_IFMT, KV_S_IFREG);
    Kv_DECREF(existing);
    KvObject *folder = KvUnicode_FromString(dir.path().c_str());
    EXPECT_EQ(_Kv_stat(folder, &sst), 0);
    EXPECT_EQ(sst.st_mode & KV_S_IFMT, KV_S_IFDIR);
    Kv_DECREF(folder);
    // The C locale's numeric separators.
    KvObject *point = nullptr, *sep = nullptr;
    // In the C locale the decimal point is "." and the thousands separator is empty. The call
    // hands over two new references, which are released below.
    ASSERT_EQ(_Kv_LocaleNumericSeparators(localeconv(), &point, &sep), 0) << pendingMessage();
    EXPECT_EQ(repr(point), "'.'");
    EXPECT_EQ(repr(sep), "''");
    Kv_DECREF(point);
    Kv_DECREF(sep);
    KvObject *notPath = KvLong_FromLong(3);
    // An object that is no path gives -2, with the TypeError pending, so a caller can tell it from
    // the 0 of a successful stat.
    EXPECT_EQ(_Kv_stat(notPath, &sst), -2);
    EXPECT_EQ(pendingMessage().rfind("TypeError", 0), 0u);
    Kv_DECREF(notPath);
}

// Kv_fopen opens as every other open by name does: a read-only file refuses each mode that
// would write to or empty it, the super-user included, and keeps its content; a folder never
// opens as a stream. The stream sits on a plain host descriptor that children don't inherit.
TEST(FileUtils, StreamsByPathRefuseReadOnlyFilesAndFolders) {
    TempDir dir;
    const std::string ro = dir.file("ro.txt");
    writeFile(ro, "kept");
    // Made read-only after the content is written, since writeFile itself needs to open the file
    // for writing.
    ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
    struct Row {
        std::string path;
        const char *mode;
        bool opens;
    };
    // The rows cover the writing modes, plain and with "+", then two reading modes that must still
    // work, then a folder for reading and for writing. A refused row expects the same error
    // whether the cause is the file or the folder.
    const Row rows[] = {
        {ro, "w", false},  {ro, "wb", false}, {ro, "a", false},  {ro, "ab", false},
        {ro, "r+", false}, {ro, "w+", false}, {ro, "a+", false}, {ro, "rb", true},
        {ro, "rt", true},  {dir.path(), "rb", false}, {dir.path(), "w", false},
    };
    for (const Row &r : rows) {
        KvObject *path = KvUnicode_FromString(("C:" + r.path).c_str());
        ASSERT_NE(path, nullptr);
        // Cleared for each row, so that the KV_EACCES checked below comes from this call and not
        // from an earlier one.
        errno = 0;
        FILE *f = Kv_fopen(path, r.mode);
        Kv_DECREF(path);
        if (r.opens) {
            ASSERT_NE(f, nullptr) << r.mode << ": " << pendingMessage();
            EXPECT_FALSE(kv::win::IsCrtDescriptor(fileno(f))) << r.mode;
            EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) << r.mode;
            char buf[8] = {0};
            // Asks for 8 bytes and gets the 4 that exist. The zeroed buffer supplies the
            // terminator that the string comparison needs.
            EXPECT_EQ(fread(buf, 1, sizeof buf, f), 4u) << r.mode;
            EXPECT_STREQ(buf, "kept");
            EXPECT_EQ(Kv_fclose(f), 0);
        } else {
            EXPECT_EQ(f, nullptr) << r.path << " " << r.mode;
            if (f) Kv_fclose(f);
            EXPECT_EQ(errno, KV_EACCES) << r.path << " " << r.mode;
            std::string msg = pendingMessage();
            EXPECT_EQ(msg.rfind("PermissionError: [Errno 13]", 0), 0u) << r.mode << ": " << msg;
        }
        // Checked after each row, not just at the end: a mode such as "w" that emptied the file
        // before being refused would show up here at once, with the mode in the message.
        EXPECT_EQ(readFile(ro), "kept") << r.mode;
    }

    // Writable files still take every mode as before: emptied, appended to, created.
    const std::string rw = dir.file("rw.txt");
    writeFile(rw, "old");
    KvObject *rwPath = KvUnicode_FromString(("C:" + rw).c_str());
    FILE *f = Kv_fopen(rwPath, "a");
    ASSERT_NE(f, nullptr) << pendingMessage();
    fputs("+1", f);
    EXPECT_EQ(Kv_fclose(f), 0);
    EXPECT_EQ(readFile(rw), "old+1");
    // Opening with "w+b" empties the file immediately, which is why the content is read as ""
    // before anything is written through f.
    f = Kv_fopen(rwPath, "w+b");
    ASSERT_NE(f, nullptr) << pendingMessage();
    EXPECT_EQ(readFile(rw), "");
    fputs("new", f);
    // C requires a reposition between writing and reading on the same update stream. The rewind
    // also flushes "new" and moves back to the start, so the read gets those 3 bytes.
    rewind(f);
    char back[8] = {0};
    EXPECT_EQ(fread(back, 1, sizeof back, f), 3u);
    EXPECT_STREQ(back, "new");
    EXPECT_EQ(Kv_fclose(f), 0);
    Kv_DECREF(rwPath);
    KvObject *fresh = KvUnicode_FromString(("C:" + dir.file("fresh.txt")).c_str());
    // The "x" makes creation exclusive, so the first call creates the file and the identical
    // second call must fail with error 17. The mode "q" then fails with error 22 although the file
    // exists, so the mode itself is refused.
    f = Kv_fopen(fresh, "wx");
    ASSERT_NE(f, nullptr) << pendingMessage();
    EXPECT_EQ(Kv_fclose(f), 0);
    EXPECT_EQ(Kv_fopen(fresh, "wx"), nullptr);
    EXPECT_EQ(pendingMessage().rfind("FileExistsError: [Errno 17]", 0), 0u);
    EXPECT_EQ(Kv_fopen(fresh, "q"), nullptr);
    EXPECT_EQ(pendingMessage().rfind("OSError: [Errno 22]", 0), 0u);
    Kv_DECREF(fresh);
}

/// Everything crtRead gives from fd until the end of its data.
std::string readToEnd(int fd) {
    std::string out;
    // A small buffer makes longer content arrive in several reads, so state carried between reads
    // is exercised too. An error result of -1 ends the loop like the end of the data, and then the
    // caller's comparison sees a text that is too short.
    char buf[64];
    int n;
    while ((n = kv::win::crtRead(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Opening by name may wait for long (a FIFO waits for its writer): both opens let the other
// threads run meanwhile. Here the writer is a thread that needs the interpreter lock first;
// a guard that opens the FIFO without the lock after a minute keeps a failure from hanging.
TEST(FileUtils, OpensByNameLetOtherThreadsRun) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    enum Which { kOpen, kFopen };
    for (Which which : {kOpen, kFopen}) {
        SCOPED_TRACE(which == kOpen ? "_Kv_open" : "Kv_fopen");
        // Declared inside the loop so that each of the two opens starts with fresh flags. They are
        // atomic because three threads read and write them: opened stops the helpers, wrote
        // records the expected path and rescued the failure.
        std::atomic<bool> opened{false}, wrote{false}, rescued{false};
        std::thread writer([&] {
            // The main thread holds the lock when it goes into the open, so this call returns
            // during the open only if the open gave the lock up. Without that, the writer would
            // wait here and the reader would wait for the writer.
            KvGILState_STATE g = KvGILState_Ensure();
            // A writer's open succeeds at once only while a reader is waiting in its own open.
            for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                 !opened.load() && std::chrono::steady_clock::now() < until;) {
                // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody has it
                // open for reading. The loop therefore keeps trying until the main thread has
                // reached its own open, and success proves that both ran at the same time.
                int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    wrote = true;
                    close(fd);
                    break;
                }
                usleep(5000);
            }
            // The writer keeps the lock while it retries and sleeps. The main thread gets it back
            // after this release, and so returns from its open only once the writer has finished.
            KvGILState_Release(g);
        });
        // The guard never asks for the interpreter lock, so it can still act when the writer is
        // stuck waiting for it. Its blocking open for writing completes the reader's open after a
        // minute, and rescued then fails the test.
        std::thread guard([&] {
            for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                 !opened.load() && std::chrono::steady_clock::now() < until;)
                usleep(10000);
            if (opened.load()) return;
            rescued = true;
            close(open(fifo.c_str(), O_WRONLY));
        });
        if (which == kOpen) {
            int fd = _Kv_open(fifo.c_str(), 0);   // read-only
            // Set directly after the open, whatever its result, so that the two helper loops end
            // early instead of running out their minute.
            opened = true;
            EXPECT_GE(fd, 0) << pendingMessage();
            if (fd >= 0) kv::win::crtClose(fd);
        } else {
            KvObject *path = KvUnicode_FromString(fifo.c_str());
            FILE *f = Kv_fopen(path, "rb");
            opened = true;
            EXPECT_NE(f, nullptr) << pendingMessage();
            if (f) Kv_fclose(f);
            Kv_DECREF(path);
        }
        // The lock has to be given up for the joins. If the open returned early with an error, the
        // writer may still be waiting to acquire the lock, and joining it while holding the lock
        // would hang.
        Kv_BEGIN_ALLOW_THREADS
        guard.join();
        writer.join();
        Kv_END_ALLOW_THREADS
        EXPECT_FALSE(rescued.load());
        EXPECT_TRUE(wrote.load());
    }
}

// Bytes a reader gives back come next, as it had them: before the rest of a pipe, and
// untranslated in text mode; a seekable binary file takes
// them back by its position; a seek forgets those of a text file.
TEST(FileUtils, GivenBackBytesComeFirstAsTheyWere) {
    namespace w = kv::win;
    int p[2];
    ASSERT_EQ(w::crtPipe(p), 0);
    ASSERT_EQ(w::crtWrite(p[1], "first", 5), 5);
    char buf[16];
    ASSERT_EQ(w::crtRead(p[0], buf, sizeof buf), 5);
    ASSERT_EQ(w::crtWrite(p[1], " part", 5), 5);
    ASSERT_EQ(w::crtRead(p[0], buf + 5, sizeof buf - 5), 5);
    EXPECT_EQ(w::crtPushBack(p[0], buf + 5, 5), 0);   // the later first, as a loop gives back
    EXPECT_EQ(w::crtPushBack(p[0], buf, 5), 0);
    ASSERT_EQ(w::crtWrite(p[1], "rest", 4), 4);
    // Closing the write end lets readToEnd find an end of data; with it open, the last read would
    // wait for more. The ten bytes given back must come before "rest", although "rest" was already
    // in the pipe.
    w::crtClose(p[1]);
    EXPECT_EQ(readToEnd(p[0]), "first partrest");
    w::crtClose(p[0]);

    // Text mode: CR CR LF reads as CR LF, which given back must not read as LF; given bytes
    // come out in reads of any size, before what the pipe has.
    ASSERT_EQ(w::crtPipe(p), 0);
    // The return value is the mode before the change. Only the read end becomes text; the write
    // end stays binary, so the CR and LF bytes below go into the pipe exactly as written.
    ASSERT_EQ(w::crtSetmode(p[0], w::CRT_O_TEXT), w::CRT_O_BINARY);
    ASSERT_EQ(w::crtWrite(p[1], "x\r\r\ny", 5), 5);
    // Five bytes become four: the first CR stays, and the second CR joins with the LF to give one
    // LF, so x CR CR LF y reads as x CR LF y.
    ASSERT_EQ(w::crtRead(p[0], buf, sizeof buf), 4);
    ASSERT_EQ(std::string(buf, 4), "x\r\ny");
    EXPECT_EQ(w::crtPushBack(p[0], buf, 4), 0);
    ASSERT_EQ(w::crtWrite(p[1], "a\r", 2), 2);
    // The read takes x and CR from the bytes given back and leaves LF and y. A CR now waits in the
    // pipe, and its LF follows in the next write. The rest reads as LF y, then a LF b: the pipe's
    // own CR LF is translated, the pair that was given back is not.
    EXPECT_EQ(w::crtRead(p[0], buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "x\r");
    ASSERT_EQ(w::crtWrite(p[1], "\nb", 2), 2);
    w::crtClose(p[1]);
    EXPECT_EQ(readToEnd(p[0]), "\nya\nb");
    w::crtClose(p[0]);

    TempDir dir;
    std::string path = dir.file("g.bin");
    writeFile(path, "hello\r\nworld");
    int fd = w::crtOpen(path.c_str(), w::CRT_O_RDONLY | w::CRT_O_BINARY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(w::crtRead(fd, buf, sizeof buf), 12);
    // "hello", CR, LF and "world" make 12 bytes. Giving back the last 5 moves the position from 12
    // to 7, so the next read starts at "world" again.
    EXPECT_EQ(w::crtPushBack(fd, buf + 7, 5), 0);
    EXPECT_EQ(w::crtLseeki64(fd, 0, SEEK_CUR), 7);
    EXPECT_EQ(readToEnd(fd), "world");
    ASSERT_EQ(w::crtLseeki64(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(w::crtSetmode(fd, w::CRT_O_TEXT), w::CRT_O_BINARY);
    // Asking for 6 in text mode gives "hello" and one LF, which stand for 7 bytes of the file.
    ASSERT_EQ(w::crtRead(fd, buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "hello\n");
    EXPECT_EQ(w::crtPushBack(fd, buf, 6), 0);
    // The seek has to drop the 6 bytes just given back. If they survived, the text would start
    // with "hello" twice.
    ASSERT_EQ(w::crtLseeki64(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(readToEnd(fd), "hello\nworld");
    w::crtClose(fd);

    // Nothing can read them from a number that is no C-runtime descriptor.
    EXPECT_EQ(w::crtPushBack(fd, "z", 1), -1);
    EXPECT_EQ(errno, KV_EBADF);
}

/// Whether thread `tid` of this process is inside read(2) on `fd`, as the host shows it.
bool threadReads(pid_t tid, int fd) {
    // The kernel shows a blocked thread's system call as a number followed by its arguments in
    // hex. Number 0 is read on x86-64, and its first argument is the descriptor. A thread that is
    // not blocked shows the single word "running", so the second extraction fails and the answer
    // is false.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string call, first;
    if (!(in >> call >> first)) return false;
    return call == "0" && std::stoul(first, nullptr, 16) == static_cast<unsigned long>(fd);
}

// A descriptor closed while another thread waits in a read on it: the descriptor is gone at
// once, but its host descriptor stays open, on the same pipe, until the read is over, so that
// the host cannot hand that number to a socket or a library's file under the read. A child
// forked meanwhile, where that read never ends, closes the host descriptor itself.
TEST(FileUtils, CloseDuringReadKeepsTheNumberUntilTheReadEnds) {
    int p[2];
    ASSERT_EQ(kv::win::crtPipe(p), 0);
    // The host's number is looked up while p[0] is still valid, because the checks after the close
    // need it and the C-runtime number no longer leads to it.
    int host = kv::win::CrtHostDescriptor(p[0]);
    ASSERT_GE(host, 0);
    std::atomic<pid_t> tid{0};
    // A plain int is enough: the reader writes it once and the main thread looks at it after the
    // join. The value -2 is neither an error result nor a byte count.
    int got = -2;
    std::thread reader([&] {
        tid = gettid();
        char b[8];
        got = kv::win::crtRead(p[0], b, sizeof b);
    });
    // The close must happen while the read is truly under way. Having started the thread is not
    // enough, so the loop asks the kernel until the thread is seen blocked in read on this
    // descriptor, for at most a minute.
    bool waiting = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !waiting && std::chrono::steady_clock::now() < until;) {
        waiting = tid != 0 && threadReads(tid, host);
        if (!waiting) std::this_thread::yield();
    }
    ASSERT_TRUE(waiting);
    ASSERT_EQ(kv::win::crtClose(p[0]), 0);
    EXPECT_FALSE(kv::win::IsCrtDescriptor(p[0]));
    EXPECT_GE(fcntl(host, F_GETFD), 0);   // kept for the read, though no descriptor
    char b;
    // The old number refuses new reads and a second close, even though the first read is still
    // running on the pipe behind it.
    EXPECT_EQ(kv::win::crtRead(p[0], &b, 1), -1);
    EXPECT_EQ(errno, KV_EBADF);
    EXPECT_EQ(kv::win::crtClose(p[0]), -1);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // A fork copies only the calling thread, so in the child the waiting reader does not exist.
    // The child reports through its exit status, 0 when the host descriptor is closed, and leaves
    // by _exit so that it runs none of the parent's test teardown or exit handlers.
    if (child == 0) _exit(fcntl(host, F_GETFD) < 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The byte ends the pending read, so got becomes 1. After the join the host descriptor has no
    // user left, and fcntl on it must fail.
    ASSERT_EQ(kv::win::crtWrite(p[1], "z", 1), 1);   // the read still has its pipe
    reader.join();
    EXPECT_EQ(got, 1);
    EXPECT_LT(fcntl(host, F_GETFD), 0);   // closed once the read is over
    kv::win::crtClose(p[1]);
}

// A child forked without exec while another thread changes a descriptor's mode can change
// modes itself: the lock over the mode tables is never inherited held.
TEST(FileUtils, ForkWhileAnotherThreadSetsModesLeavesTheChildTheTables) {
    int p[2];
    ASSERT_EQ(kv::win::crtPipe(p), 0);
    std::atomic<bool> stop{false};
    // Switches the mode back and forth without a pause, so that a fork has a fair chance of
    // falling in the middle of a change.
    std::thread churn([&] {
        while (!stop) {
            kv::win::crtSetmode(p[1], kv::win::CRT_O_TEXT);
            kv::win::crtSetmode(p[1], kv::win::CRT_O_BINARY);
        }
    });
    int stuck = 0;
    // Whether one fork meets the other thread inside a change is a matter of timing, hence up to
    // 200 rounds. The loop stops at the first stuck child, as each of those costs a full minute.
    for (int round = 0; round < 200 && stuck == 0; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child changes its own copy of the tables, and the churning thread touches only p[1].
        // In the parent p[0] therefore stays binary, and the previous mode must come back as
        // binary in each round.
        if (child == 0) _exit(kv::win::crtSetmode(p[0], kv::win::CRT_O_TEXT) == kv::win::CRT_O_BINARY ? 0 : 1);
        int status = 0;
        pid_t done = 0;
        // Polls with WNOHANG, because a child waiting for a lock that nobody in it can release
        // would never exit, and a blocking wait would hang the test along with it.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             (done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until;)
            usleep(1000);
        if (done == 0) {   // stuck for good: ended here so that no process stays behind
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            stuck++;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
    // The thread uses p[1] until it is joined, so the pipe is closed after the join and not
    // before.
    stop = true;
    churn.join();
    EXPECT_EQ(stuck, 0);
    kv::win::crtClose(p[0]);
    kv::win::crtClose(p[1]);
}

// The writer for signal handlers translates as crtWrite does, by the descriptor's mode as that
// changes, though it reads the mode without the table's lock, and through a buffer much
// smaller than some of the texts.
TEST(FileUtils, SignalWriterFollowsTheTextMode) {
    namespace w = kv::win;
    std::string mixed;
    // A line end at each index divisible by 3 gives 134 of them, and the other 266 pieces are
    // "ab", so the text has 666 bytes and grows to 800 in text mode.
    for (int i = 0; i < 400; i++) mixed += i % 3 ? "ab" : "\n";
    // The list runs from the empty text to 700 line ends, which double to 1,400 bytes. In the last
    // text the line end follows 127 letters, so its CR lands at offset 127 and its LF at 128, a
    // place where output sent in pieces could split the pair.
    const std::string texts[] = {"", "x", "\n", "a\nb\n", mixed, std::string(700, '\n'),
                                 std::string(127, 'a') + "\n" + std::string(300, 'b') + "\n"};
    auto crlf = [](const std::string &s) {
        std::string out;
        for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    std::string path = kvtest::tempPath("kv_signal_writer_XXXXXX");
    // mkstemp replaces the trailing X letters inside the string itself, hence the writable data().
    // Its descriptor is closed right away, since the test needs descriptors opened through the
    // C-runtime layer.
    int made = mkstemp(path.data());
    ASSERT_GE(made, 0);
    close(made);
    // Reads with a separate binary stream, so the comparison sees the raw bytes in the file,
    // including each CR.
    auto contents = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Writes every text through fd from the start of the file and checks what landed.
    auto expectWrites = [&](int fd, bool text, const char *how) {
        for (const std::string &s : texts) {
            SCOPED_TRACE(std::string(how) + ", " + std::to_string(s.size()) + " bytes");
            // Both steps are needed for a clean start: cutting the file does not move the
            // position, and a write at the old offset would leave a run of zero bytes before it.
            ASSERT_EQ(w::crtChsize(fd, 0), 0);
            ASSERT_EQ(w::crtLseeki64(fd, 0, 0), 0);
            // The result counts the caller's bytes and not the bytes that reach the file: "a\nb\n"
            // gives 4 although 6 bytes land in text mode.
            EXPECT_EQ(w::crtWriteFromSignal(fd, s.data(), static_cast<unsigned>(s.size())),
                      static_cast<int>(s.size()));
            EXPECT_EQ(contents(), text ? crlf(s) : s);
        }
    };

    int fd = w::crtOpen(path.c_str(), w::CRT_O_RDWR, 0);   // text unless the flags say otherwise
    ASSERT_GE(fd, 0);
    expectWrites(fd, true, "opened without a mode");
    // The mode is copied at the moment of duplication and belongs to each descriptor from then on.
    // Setting fd to binary below must therefore leave copy in text mode, even though both share
    // one open file.
    int copy = w::crtDup(fd);
    expectWrites(copy, true, "a copy of a text descriptor");
    w::crtSetmode(fd, w::CRT_O_BINARY);
    expectWrites(fd, false, "set binary");
    expectWrites(copy, true, "the copy stays text");
    w::crtSetmode(fd, w::CRT_O_U8TEXT);
    expectWrites(fd, false, "a Unicode mode moves bytes as they are");
    w::crtSetmode(fd, w::CRT_O_TEXT);
    expectWrites(fd, true, "set text again");
    // After dup2 the number fd refers to the file of copy, with the text mode copied from it.
    // Setting copy to binary afterwards must not reach fd.
    ASSERT_EQ(w::crtDup2(copy, fd), 0);
    w::crtSetmode(copy, w::CRT_O_BINARY);
    expectWrites(fd, true, "made a copy of a text descriptor by dup2");
    w::crtClose(fd);
    w::crtClose(copy);
    // The numbers come back for binary descriptors, which must not inherit a text mark.
    int again = w::crtOpen(path.c_str(), w::CRT_O_RDWR | w::CRT_O_BINARY, 0);
    int second = w::crtOpen(path.c_str(), w::CRT_O_RDWR | w::CRT_O_BINARY, 0);
    ASSERT_GE(again, 0);
    ASSERT_GE(second, 0);
    expectWrites(again, false, "binary, opened again");
    expectWrites(second, false, "binary, opened again");
    w::crtClose(again);
    w::crtClose(second);
    unlink(path.c_str());
}

/* ---- the _io module, driven from Kavrel code ---- */

// Raw streams that record what the buffered layer asks of them.
const char *kPrelude = R"(
class Raw(_io._RawIOBase):
    def __init__(self, data=b'', would_block=False, bad_len=None):
        self.data = data
        self.pos = 0
        self.reads = []
        self.written = []
        self.would_block = would_block
        self.bad_len = bad_len
    def readable(self):
        return True
    def writable(self):
        return True
    def seekable(self):
        return True
    def readinto(self, b):
        self.reads.append(len(b))
        if self.would_block:
            return None
        if self.bad_len is not None:
            return self.bad_len
        n = min(len(b), len(self.data) - self.pos)
        b[:n] = self.data[self.pos:self.pos + n]
        self.pos += n
        return n
    def write(self, b):
        if self.would_block:
            return None
        if self.bad_len is not None:
            return self.bad_len
        self.written.append(b.tobytes())
        return len(b)
    def tell(self):
        return self.pos
    def seek(self, p, whence=0):
        self.pos = p if whence == 0 else self.pos + p
        return self.pos

def caught(f):
    try:
        return f()
    except Exception as e:
        return type(e).__name__ + ': ' + str(e)
)";

// One row of a table test: statements to run, which may be empty, then an expression, then the
// expected repr of its value. Because a repr is compared, a Kavrel string appears with its quotes;
// an exception that escapes gives its bare "Type: message".
struct Case {
    const char *source;
    const char *expr;
    const char *expected;
};

class IOModule : public ::testing::Test {
protected:
    /// Runs each case in order (later rows see earlier rows' names).
    void table(const std::vector<Case> &cases) {
        for (const Case &c : cases) EXPECT_EQ(run(c.source, c.expr), c.expected) << c.source << " | " << c.expr;
    }
    void SetUp() override {
        // The init function returns a module definition, not a finished module. The object is
        // therefore built here in the two steps an import would take: created from the definition
        // and a spec that carries the name, then filled in by KvModule_Exec.
        KvObject *def = KvInit__io();
        ASSERT_NE(def, nullptr) << pendingMessage();
        KvObject *spec = KvModule_New("spec");
        KvObject *name = KvUnicode_FromString("_io");
        KvObject_SetAttrString(spec, "name", name);
        Kv_DECREF(name);
        mod = KvModule_FromDefAndSpec(reinterpret_cast<KvModuleDef *>(def), spec);
        Kv_DECREF(spec);
        ASSERT_NE(mod, nullptr) << pendingMessage();
        ASSERT_EQ(KvModule_Exec(mod), 0) << pendingMessage();
        KvInterpreterState *interp = _KvInterpreterState_GET();
        if (interp->builtins) {
            // Both branches leave an owned reference in builtinsDict, so TearDown can release it
            // the same way. builtinsModule stays null when the interpreter already has its
            // builtins.
            builtinsDict = Kv_NewRef(interp->builtins);
        } else {
            builtinsModule = _KvBuiltins_CreateModule(interp);
            ASSERT_NE(builtinsModule, nullptr) << pendingMessage();
            // A freshly created builtins module needs the exception types registered as well; the
            // code in the tables refers to names such as ValueError and BlockingIOError.
            ASSERT_EQ(_KvExc_RegisterInBuiltins(builtinsModule), 0) << pendingMessage();
            builtinsDict = Kv_NewRef(KvModule_GetDict(builtinsModule));
        }
        globals = KvDict_New();
        KvDict_SetItemString(globals, "__builtins__", builtinsDict);
        KvObject *main = KvUnicode_FromString("__main__");
        KvDict_SetItemString(globals, "__name__", main);
        Kv_DECREF(main);
        KvDict_SetItemString(globals, "_io", mod);
        // D ends with a slash, so that the rows can name a file as D + 'f'.
        KvObject *d = KvUnicode_FromString((dir.path() + "/").c_str());
        KvDict_SetItemString(globals, "D", d);
        Kv_DECREF(d);
        // The prelude runs in the same dictionary the tests use, which makes Raw and caught
        // available to each row.
        KvObject *r = KvRun_String(kPrelude, Kv_file_input, globals, globals);
        ASSERT_NE(r, nullptr) << pendingMessage();
        Kv_DECREF(r);
    }
    void TearDown() override {
        // Functions defined in the tests refer to this dictionary and are stored in it, so
        // releasing the reference alone would leave the cycle alive. Clearing it first drops the
        // streams while the module is still held. The null checks matter because gtest calls
        // TearDown even after SetUp stopped at a failed ASSERT.
        if (globals) KvDict_Clear(globals);
        Kv_XDECREF(globals);
        Kv_XDECREF(builtinsDict);
        Kv_XDECREF(builtinsModule);
        Kv_XDECREF(mod);
        // Classes refer to themselves in cycles, so those that the rows defined need a collection
        // before the next test starts.
        KvGC_Collect();
    }
    /// Runs statements, then evaluates `expr`; repr of the value or "Type: message".
    std::string run(const std::string &source, const char *expr) {
        // If the statements fail, their error is the result and expr is not evaluated. Names
        // persist in globals between calls, which is what lets a later row use them.
        KvObject *r = KvRun_String(source.c_str(), Kv_file_input, globals, globals);
        if (!r) return pendingMessage();
        Kv_DECREF(r);
        r = KvRun_String(expr, Kv_eval_input, globals, globals);
        std::string s = r ? repr(r) : pendingMessage();
        Kv_XDECREF(r);
        return s;
    }
    // The dictionary takes a reference of its own, so the local one is dropped here.
    void setInt(const char *name, long v) {
        KvObject *o = KvLong_FromLong(v);
        KvDict_SetItemString(globals, name, o);
        Kv_DECREF(o);
    }
    /// A C-runtime descriptor (read-write, binary) on a new file holding `data`.
    int freshFd(const char *name, const std::string &data = "0123456789") {
        // The caller owns the returned descriptor and must close it or pass it to an object that
        // does. Since writeFile empties an existing file, a test can ask for the same name several
        // times.
        std::string path = dir.file(name);
        writeFile(path, data);
        return kv::win::crtOpen(path.c_str(), kv::win::CRT_O_RDWR | kv::win::CRT_O_BINARY, 0);
    }

    TempDir dir;
    // All start as null, so that TearDown can release them however far SetUp came.
    KvObject *mod = nullptr, *builtinsModule = nullptr, *builtinsDict = nullptr, *globals = nullptr;
};


TEST_F(IOModule, StateUnsupportedOperationAndOffsets) {
    EXPECT_EQ(run("", "(issubclass(_io.UnsupportedOperation, OSError), issubclass(_io.UnsupportedOperation, ValueError), "
                      "_io.UnsupportedOperation.__module__, _io.DEFAULT_BUFFER_SIZE, _io.BlockingIOError is BlockingIOError)"),
              "(True, True, 'io', 131072, True)");
    EXPECT_EQ(run("", "(_io.FileIO.__mro__[1].__name__, _io.BufferedReader.__mro__[1].__name__, "
                      "_io._RawIOBase.__mro__[1].__name__)"),
              "('_RawIOBase', '_BufferedIOBase', '_IOBase')");
    // A class written in Kavrel finds the state of the module its base came from.
    KvIOModuleState *st = _KvIO_StateOfModule(mod);
    ASSERT_NE(st, nullptr);
    KvObject *sub = KvRun_String("type('Sub', (Raw,), {})", Kv_eval_input, globals, globals);
    ASSERT_NE(sub, nullptr) << pendingMessage();
    EXPECT_EQ(_KvIO_StateOfType(reinterpret_cast<KvTypeObject *>(sub)), st);
    Kv_DECREF(sub);
    // A type that does not come from the module has no state to find: the lookup returns null and
    // leaves a TypeError pending.
    EXPECT_EQ(_KvIO_StateOfType(&KvLong_Type), nullptr);
    EXPECT_EQ(pendingMessage().rfind("TypeError", 0), 0u);

    // 2**63 is one more than the largest signed 64-bit offset. The result -1 alone proves little,
    // because negative offsets such as the -7 below are converted as they are, so the pending
    // message is checked too.
    KvObject *big = KvRun_String("2**63", Kv_eval_input, globals, globals);
    EXPECT_EQ(KvNumber_AsFileOffset(big), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: cannot fit 'int' into an offset-sized integer");
    Kv_DECREF(big);
    KvObject *neg = KvLong_FromLong(-7);
    EXPECT_EQ(KvNumber_AsFileOffset(neg), -7);
    Kv_DECREF(neg);
}

// The opener records the flags it is given. For 'w' that is 33665, or 0x8381, which contains the
// write-only 0x1, the create 0x100 and the binary 0x8000 used in the descriptor test. Adding "+"
// changes just the access part: 'r' rises by 2, from 0 to 2, and the other three by 1, from 1 to
// 2. The mode shown by the object puts "b" before the "+".
TEST_F(IOModule, FileIOModesAndFlags) {
    struct Mode {
        const char *mode, *flags, *shown;
    } modes[] = {
        {"r", "32896", "rb"},  {"w", "33665", "wb"},   {"a", "33161", "ab"},   {"x", "34177", "xb"},
        {"r+", "32898", "rb+"}, {"w+", "33666", "wb+"}, {"a+", "33162", "ab+"}, {"xb+", "34178", "xb+"},
    };
    for (const Mode &m : modes) {
        int fd = freshFd("modes.bin");
        ASSERT_GE(fd, 0);
        setInt("FD", fd);
        // The opener ignores the path and returns FD, so no file named 'opened' has to exist, and
        // even the exclusive mode 'x' can be tried. The file object takes the descriptor over,
        // which the check after close confirms.
        std::string src = std::string("seen = []\ndef op(path, flags):\n    seen.append(flags)\n    return FD\n"
                                      "f = _io.FileIO(D + 'opened', '") + m.mode + "', opener=op)\n";
        EXPECT_EQ(run(src, "(seen[0], f.mode, f.name == D + 'opened')"),
                  std::string("(") + m.flags + ", '" + m.shown + "', True)") << m.mode;
        EXPECT_EQ(run("", "f.close()"), "None");
        EXPECT_FALSE(kv::win::IsCrtDescriptor(fd)) << "the opener's descriptor belongs to the FileIO";
    }
}

TEST_F(IOModule, FileIOConstructionErrors) {
    writeFile(dir.file("f"), "data");
    const char *exact = "ValueError: Must have exactly one of create/read/write/append mode and at most one plus";
    // Two rows look alike but fail differently. -1 is a valid int and is refused as a descriptor,
    // while 2**40 does not fit a C int, is then treated as a path and gets the path's TypeError.
    // The modes '' and 'b' fail with the same message as 'rw', because they name no action at all.
    std::vector<Case> cases = {
        {"", "_io.FileIO(D + 'f', 'rw')", exact},
        {"", "_io.FileIO(D + 'f', 'r++')", exact},
        {"", "_io.FileIO(D + 'f', '')", exact},
        {"", "_io.FileIO(D + 'f', 'b')", exact},
        {"", "_io.FileIO(D + 'f', 'rt')", "ValueError: invalid mode: rt"},
        {"", "_io.FileIO(D + 'f', 1)", "TypeError: FileIO() argument 'mode' must be str, not int"},
        {"", "_io.FileIO(-1)", "ValueError: negative file descriptor"},
        {"", "_io.FileIO(2**40)", "TypeError: expected str, bytes or os.PathLike object, not int"},
        {"", "_io.FileIO(D + 'f', 'r', closefd=False)", "ValueError: Cannot use closefd=False with file name"},
        {"", "_io.FileIO(D + 'f\\0')", "ValueError: embedded null character"},
        {"", "_io.FileIO(D + 'f', opener=lambda p, f: -1)", "ValueError: opener returned -1"},
        {"", "_io.FileIO(D + 'f', opener=lambda p, f: '3')", "TypeError: expected integer from opener"},
        {"", "_io.FileIO(D + 'missing').name", "<missing>"},
        {"", "_io.FileIO(D + 'f', 'x')", "<exists>"},
        {"", "_io.FileIO(D)", "<dir>"},
        {"", "_io.FileIO(D, 'w')", "<dir>"},
        // Bytes paths mean what they mean to nt: the file-system decoder refuses bytes that
        // are no text (nothing is created), and path-like objects are taken.
        {"", "_io.FileIO(D.encode() + b'caf\\xe9', 'wb')", "<undecodable>"},
        {"", "_io.open(D.encode() + b'caf\\xe9', 'rb')", "<undecodable>"},
        {"", "(lambda f: (f.read(), f.close())[0])(_io.FileIO(type('P', (), {'__fspath__': lambda s: (D + 'f').encode()})()))",
         "b'data'"},
    };
    for (const Case &c : cases) {
        // Expected texts in angle brackets are labels, not messages. The real messages contain the
        // temporary folder's path or a position that depends on its length, so for those rows only
        // the fixed beginning is compared.
        std::string got = run(c.source, c.expr);
        if (std::string(c.expected) == "<missing>")
            EXPECT_EQ(got.rfind("FileNotFoundError: [Errno 2]", 0), 0u) << got;
        else if (std::string(c.expected) == "<exists>")
            EXPECT_EQ(got.rfind("FileExistsError: [Errno 17]", 0), 0u) << got;
        else if (std::string(c.expected) == "<dir>")   // a folder never opens as a file, by name
            EXPECT_EQ(got.rfind("PermissionError: [Errno 13]", 0), 0u) << got;
        else if (std::string(c.expected) == "<undecodable>")
            EXPECT_EQ(got.rfind("UnicodeDecodeError: 'utf-8' codec can't decode byte 0xe9 in position", 0), 0u) << got;
        else
            EXPECT_EQ(got, c.expected) << c.expr;
    }
    EXPECT_NE(::access((dir.path() + "/caf\xe9").c_str(), F_OK), 0) << "an undecodable name reached the host";
    // A directory descriptor passed as an integer is refused but stays open.
    int dfd = ::open(dir.path().c_str(), O_RDONLY);
    ASSERT_EQ(kv::win::crtAdopt(dfd), 0);   // handed over as C code would
    setInt("DFD", dfd);
    // The result starts with a quote because caught returned a string and run gives its repr. By
    // descriptor a folder is refused as IsADirectoryError, whereas the rows above get
    // PermissionError for the same folder by name.
    EXPECT_EQ(run("", "caught(lambda: _io.FileIO(DFD))").rfind("'IsADirectoryError: [Errno 21]", 0), 0u);
    EXPECT_NE(fcntl(dfd, F_GETFD), -1);
    kv::win::crtClose(dfd);
}

// Kv_fopen reads its path through the file-system decoder, as open() does: path-like objects
// (str or bytes inside), bytes that are text, and the decoder's refusals, with nothing made
// on the host for a name that is no text.
TEST_F(IOModule, StreamsByPathTakeEveryPathForm) {
    writeFile(dir.file("t.txt"), "kept");
    // The expression 1 is there only to show that the class statement ran; an error in it would
    // have come back as the result instead.
    ASSERT_EQ(run("class P:\n    def __init__(self, v): self.v = v\n    def __fspath__(self): return self.v\n", "1"),
              "1");
    struct Row {
        const char *expr, *mode, *want;   // want: what is read, or the start of the error
    } rows[] = {
        {"D + 't.txt'", "rb", "kept"},
        {"P(D + 't.txt')", "rb", "kept"},
        {"P((D + 't.txt').encode())", "rb", "kept"},
        {"(D + 't.txt').encode()", "rb", "kept"},
        {"D.encode() + b'caf\\xe9'", "rb", "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xe9 in position"},
        {"D.encode() + b'caf\\xe9'", "wb", "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xe9 in position"},
        {"P(D.encode() + b'caf\\xe9')", "wb", "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xe9 in position"},
        {"P(5)", "rb", "TypeError: expected P.__fspath__() to return str or bytes, not int"},
        {"5", "rb", "TypeError: expected str, bytes or os.PathLike object, not int"},
        {"P(D + 't\\0')", "rb", "ValueError: embedded null character"},
    };
    for (const Row &r : rows) {
        KvObject *path = KvRun_String(r.expr, Kv_eval_input, globals, globals);
        ASSERT_NE(path, nullptr) << r.expr << ": " << pendingMessage();
        FILE *f = Kv_fopen(path, r.mode);
        Kv_DECREF(path);
        std::string got;
        if (f) {
            char buf[16];
            got.assign(buf, fread(buf, 1, sizeof buf, f));
            Kv_fclose(f);
        } else {
            got = pendingMessage();
        }
        // Only as many characters as the row gives are compared, since the decoding errors
        // continue with a position that depends on the length of the temporary path.
        EXPECT_EQ(got.substr(0, strlen(r.want)), r.want) << r.expr << " " << r.mode;
    }
    EXPECT_NE(::access((dir.path() + "/caf\xe9").c_str(), F_OK), 0) << "an undecodable name reached the host";
}

TEST_F(IOModule, FileIOReadWriteSeekTruncate) {
    // After 11 bytes are written, read(5) and read() split them, and seek(-5, 2) lands at 11 - 5 =
    // 6. truncate(4) shortens the file without moving the position, so tell() still says 11. The
    // seek to 0 and readall() then give b'hell', and the final read(None) finds nothing more.
    EXPECT_EQ(run("f = _io.FileIO(D + 'rw.bin', 'w+')\n"
                  "r = [f.write(b'hello world'), f.tell(), f.seek(0), f.read(5), f.read(), f.read(), f.seek(-5, 2),\n"
                  "     f.readall(), f.truncate(4), f.tell(), f.seek(0), f.readall(), f.seekable(), f.readable(),\n"
                  "     f.writable(), f.isatty(), f._isatty_open_only(), f.closefd, f.closed, f._blksize, f.read(None)]\n"
                  "f.close()\n",
                  "r"),
              "[11, 11, 0, b'hello', b' world', b'', 6, b'world', 4, 11, 0, b'hell', True, True, True, False, False, "
              "True, False, 131072, b'']");
    EXPECT_EQ(readFile(dir.file("rw.bin")), "hell");
    // Appending writes at the end whatever the position.
    EXPECT_EQ(run("f = _io.FileIO(D + 'rw.bin', 'a')\nr = [f.tell(), f.write(b'!'), f.mode]\nf.close()\n", "r"),
              "[4, 1, 'ab']");
    EXPECT_EQ(readFile(dir.file("rw.bin")), "hell!");
    // The last entry passes a string to a file opened for reading and gets a TypeError, not
    // UnsupportedOperation: the argument is converted before the mode is looked at.
    EXPECT_EQ(run("f = _io.FileIO(D + 'rw.bin', 'r')\n", "(f.write.__name__, caught(lambda: f.write(b'x')), "
                                                        "caught(lambda: f.truncate()), caught(lambda: f.write('s')))"),
              "('write', 'UnsupportedOperation: File not open for writing', 'UnsupportedOperation: File not open for "
              "writing', \"TypeError: a bytes-like object is required, not 'str'\")");
    EXPECT_EQ(run("g = _io.FileIO(D + 'rw.bin', 'w')\n", "caught(lambda: g.read())"),
              "'UnsupportedOperation: File not open for reading'");
    // The second f.close() must pass without an error. The operations after it fail with the
    // closed-file message, while closed and repr still work.
    EXPECT_EQ(run("g.close()\nf.close()\nf.close()\n",
                  "(f.closed, caught(f.read), caught(f.fileno), caught(f.tell), caught(lambda: f.seek(0)), repr(f))"),
              "(True, 'ValueError: I/O operation on closed file', 'ValueError: I/O operation on closed file', "
              "'ValueError: I/O operation on closed file', 'ValueError: I/O operation on closed file', "
              "'<_io.FileIO [closed]>')");
    EXPECT_EQ(run("", "caught(lambda: f.__getstate__())"), "\"TypeError: cannot pickle 'FileIO' instances\"");
}

TEST_F(IOModule, FileIODescriptorsPipesAndOwnership) {
    // The test keeps ownership of FD through the first object, which is made with closefd=False.
    // The second object is made without it and takes FD along when it is deleted.
    int fd = freshFd("own.bin");
    setInt("FD", fd);
    std::string expect = "\"<_io.FileIO name=" + std::to_string(fd) + " mode='rb' closefd=False>\"";
    EXPECT_EQ(run("f = _io.FileIO(FD, 'r', closefd=False)\n", "repr(f)"), expect);
    EXPECT_EQ(run("f.close()\n", "(f.closed, caught(f.fileno))"), "(True, 'ValueError: I/O operation on closed file')");
    EXPECT_TRUE(kv::win::IsCrtDescriptor(fd)) << "closefd=False leaves the descriptor open";
    // Dropping an open FileIO that owns its descriptor closes it.
    EXPECT_EQ(run("f = _io.FileIO(FD, 'r')\ndel f\n", "1"), "1");
    EXPECT_FALSE(kv::win::IsCrtDescriptor(fd));
    // True counts as the integer 1, so the object wraps descriptor 1, the standard output.
    // closefd=False is essential here, because the object is dropped later and would otherwise
    // close the output of the test program.
    EXPECT_EQ(run("f = caught(lambda: _io.FileIO(True, 'r', closefd=False))\n", "f.fileno()"), "1");

    int p[2];
    ASSERT_EQ(kv::win::crtPipe(p), 0);
    setInt("PR", p[0]);
    setInt("PW", p[1]);
    // Opening the pipe for appending succeeds, although a pipe cannot move to its end and an
    // explicit seek fails with error 29. Reading 2 of the 3 bytes leaves b'z' for the next step.
    EXPECT_EQ(run("w = _io.FileIO(PW, 'a', closefd=False)\nr = _io.FileIO(PR, 'r', closefd=False)\n",
                  "(w.write(b'xyz'), caught(lambda: r.seek(0)), r.seekable(), r.read(2), r.readall.__name__)"),
              "(3, 'OSError: [Errno 29] Invalid seek', False, b'xy', 'readall')");
    fcntl(kv::win::CrtHostDescriptor(p[0]), F_SETFL, O_NONBLOCK);
    // A short result comes first, b'z' for a request of 5. After that None means that nothing is
    // there now, in contrast to b'', which would mean the end of the data; readall follows the
    // same rule.
    EXPECT_EQ(run("", "(r.read(5), r.read(5), r.readall())"), "(b'z', None, None)");
    kv::win::crtClose(p[0]);
    // A pipe without reader: BrokenPipeError, never a signal.
    EXPECT_EQ(run("", "caught(lambda: w.write(b'x'))"), "'BrokenPipeError: [Errno 32] Broken pipe'");
    // Neither file object owns its descriptor, so the test closes both ends itself.
    kv::win::crtClose(p[1]);
}

TEST_F(IOModule, DescriptorsHandedOverByCCode) {
    // A descriptor C code opened itself is no C-runtime descriptor until crtAdopt hands it
    // over; KvFile_FromFd takes C-runtime descriptors only, and Kavrel code may then use the
    // number too.
    const char *kBad = "'OSError: [WinError 6] The handle is invalid'";
    writeFile(dir.file("c.bin"), "from C");
    int fd = ::open(dir.file("c.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    setInt("FD", fd);
    ASSERT_FALSE(kv::win::IsCrtDescriptor(fd));
    // The import also leaves nt in the shared names for the later expressions of this test.
    EXPECT_EQ(run("import nt\n", "caught(lambda: nt.fstat(FD))"), kBad);
    EXPECT_EQ(KvFile_FromFd(fd, nullptr, "rb", -1, nullptr, nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(pendingMessage().rfind("OSError", 0), 0u);
    // The failed call must leave the host descriptor open, because it still belongs to the code
    // that opened it.
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "not taken over by guess";
    ASSERT_EQ(kv::win::crtAdopt(fd), 0);
    KvObject *f = KvFile_FromFd(fd, nullptr, "rb", -1, nullptr, nullptr, nullptr, 1);
    ASSERT_NE(f, nullptr) << pendingMessage();
    // The dictionary keeps the file object alive for the expressions below, so the local reference
    // can go.
    KvDict_SetItemString(globals, "f", f);
    Kv_DECREF(f);
    EXPECT_EQ(run("", "(f.read(), nt.fstat(FD).st_size, f.fileno() == FD)"), "(b'from C', 6, True)");
    EXPECT_EQ(run("f.close()\n", "caught(lambda: nt.fstat(FD))"), kBad);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the file object owned the descriptor";
    // A number the host has not open stays unknown: the file object's open reports it.
    EXPECT_EQ(KvFile_FromFd(fd, nullptr, "rb", -1, nullptr, nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(pendingMessage().rfind("OSError", 0), 0u);
}

TEST_F(IOModule, BufferedReaderReadPaths) {
    // raw.reads is one list that keeps growing and is printed after the whole tuple is done, so it
    // shows later reads too. With 20 bytes and a buffer of 4, read(10) fetches 8 directly, then
    // fills the buffer with 4 and uses 2. The final read() returns those 2 left over and the last
    // 8 from raw, in reads of 131,072 that end with an empty one: [8, 4, 131072, 131072].
    std::vector<Case> cases = {
        // peek returns what is buffered (size ignored), or one raw read of a buffer's worth.
        {"raw = Raw(b'abcdefghij')\nb = _io.BufferedReader(raw, 8)\n",
         "(b.peek(1), raw.reads, b.read(3), b.peek(100), b.read1(100), raw.reads)",
         "(b'abcdefgh', [8], b'abc', b'defgh', b'defgh', [8])"},
        {"", "(b.read1(), raw.reads, b.read1(0), b.read(0), raw.reads)", "(b'ij', [8, 8], b'', b'', [8, 8])"},
        // Whole blocks bypass the buffer; only the tail goes through it.
        {"raw = Raw(bytes(range(65, 65 + 20)))\nb = _io.BufferedReader(raw, 4)\n", "(b.read(10), raw.reads, b.read())",
         "(b'ABCDEFGHIJ', [8, 4, 131072, 131072], b'KLMNOPQRST')"},
        {"raw = Raw(b'x' * 5)\nb = _io.BufferedReader(raw, 3000)\n", "(b.read(-1), b.read(), raw.reads)",
         "(b'xxxxx', b'', [131072, 131072, 131072])"},
        // Non-blocking raw streams: nothing now.
        {"raw = Raw(would_block=True)\nb = _io.BufferedReader(raw, 8)\n", "(b.read(5), b.read1(5), b.peek())",
         "(None, b'', b'')"},
        {"", "(caught(lambda: b.read(-2)), caught(lambda: b.seek(0, 3)), caught(b.truncate))",
         "('ValueError: read length must be non-negative or -1', 'ValueError: whence value 3 unsupported', "
         "'UnsupportedOperation: truncate')"},
        {"raw = Raw(bad_len=99)\nb = _io.BufferedReader(raw, 8)\n", "caught(lambda: b.read(1))",
         "'OSError: raw readinto() returned invalid length 99 (should have been between 0 and 8)'"},
        // Buffered bytes stay readable after raw was closed underneath.
        {"raw = Raw(b'abcdefgh')\nb = _io.BufferedReader(raw, 8)\nfirst = b.read(4)\nraw.close()\n",
         "(first, b.read(4), caught(lambda: b.read(1)), b.closed)",
         "(b'abcd', b'efgh', 'ValueError: read of closed file', True)"},
        // A close whose flush fails still frees the buffer, and what was read ahead into it goes
        // with it: no read path may copy from the freed buffer afterwards.
        {"class FlushFails(_io.BufferedReader):\n    def flush(self):\n        raise KeyError('flush')\n"
         "raw = Raw(b'abcdefgh')\nb = FlushFails(raw, 8)\nfirst = b.read(2)\n",
         "(first, caught(b.close), raw.closed, caught(lambda: b.read(1)), caught(b.peek), caught(lambda: b.read1(1)), "
         "caught(b.readline), caught(lambda: b.readinto(bytearray(2))), caught(lambda: b.seek(1, 1)), b.close())",
         "(b'ab', \"KeyError: 'flush'\", True, 'ValueError: read of closed file', 'ValueError: peek of closed file', "
         "'ValueError: read of closed file', 'ValueError: readline of closed file', "
         "'ValueError: readinto of closed file', 'ValueError: seek of closed file', None)"},
        {"class RandomFlushFails(_io.BufferedRandom):\n    def flush(self):\n        raise KeyError('flush')\n"
         "raw = Raw(b'abcdefgh')\nb = RandomFlushFails(raw, 8)\nfirst = b.read(2)\n",
         "(first, caught(b.close), caught(lambda: b.read(1)), caught(lambda: b.write(b'x')), b.__sizeof__() == "
         "type(b).__basicsize__)",
         "(b'ab', \"KeyError: 'flush'\", 'ValueError: read of closed file', 'ValueError: write to closed file', True)"},
        {"raw = Raw(b'ab\\ncd\\nef')\nb = _io.BufferedReader(raw, 4)\n",
         "(b.readline(), b.readline(1), b.readline(), list(b), b.readline())",
         "(b'ab\\n', b'c', b'd\\n', [b'ef'], b'')"},
        {"raw = Raw(b'0123456789')\nb = _io.BufferedReader(raw, 4)\n",
         "(b.read(2), b.tell(), b.seek(1), b.read(1), b.seek(2, 1), b.read(2), b.tell(), b.seek(-1, 2) >= 0)",
         "(b'01', 2, 1, b'1', 4, b'45', 6, True)"},
        {"", "(b.detach() is raw, caught(b.read), caught(lambda: b.name), repr(b))",
         "(True, 'ValueError: raw stream has been detached', 'ValueError: raw stream has been detached', "
         "'<_io.BufferedReader>')"},
        {"", "caught(lambda: _io.BufferedReader.__new__(_io.BufferedReader).read())",
         "'ValueError: I/O operation on uninitialized object'"},
        {"", "caught(lambda: _io.BufferedReader(Raw(), 0))", "'ValueError: buffer size must be strictly positive'"},
        {"class WO(Raw):\n    def readable(self):\n        return False\n", "caught(lambda: _io.BufferedReader(WO()))",
         "'UnsupportedOperation: File or stream is not readable.'"},
        {"", "caught(lambda: _io.BufferedReader(Raw(), 1 << 62))", "'MemoryError: '"},
        // A raw stream that keeps the memory it was handed cannot reach it after the call.
        {"class Keep(Raw):\n    def readinto(self, b):\n        self.kept = b\n        return Raw.readinto(self, b)\n"
         "    def write(self, b):\n        self.kept = b\n        return len(b)\n"
         "k = Keep(b'abcd')\nkb = _io.BufferedReader(k, 4)\nkb.read(1)\n",
         "(caught(lambda: k.kept[0]), caught(lambda: len(k.kept)), caught(lambda: k.kept.__setitem__(0, 1)), "
         "_io.BufferedWriter(k, 2).write(b'xyz'), caught(k.kept.tobytes))",
         "('ValueError: operation forbidden on released memoryview object', "
         "'ValueError: operation forbidden on released memoryview object', "
         "'ValueError: operation forbidden on released memoryview object', 3, "
         "'ValueError: operation forbidden on released memoryview object')"},
        // A raw stream calling back into the stream that is reading from it.
        {"class Re(Raw):\n    def readinto(self, b):\n        self.results.append(caught(lambda: self.outer.read(1)))\n"
         "        self.results.append(caught(self.outer.detach))\n"
         "        self.results.append(caught(lambda: self.outer.__init__(Raw())))\n"
         "        return Raw.readinto(self, b)\nre = Re(b'abc')\nre.results = []\nob = _io.BufferedReader(re, 4)\n"
         "re.outer = ob\n",
         "(ob.read(2), list(re.results), ob.read())",
         "(b'ab', ['RuntimeError: reentrant call inside <_io.BufferedReader>', "
         "'RuntimeError: reentrant call inside <_io.BufferedReader>', "
         "'RuntimeError: reentrant call inside <_io.BufferedReader>'], b'c')"},
    };
    // In the reentrancy row, list(re.results) takes a copy before ob.read() runs, because that
    // read calls readinto again and adds more results. Its three entries are the refused read,
    // detach and second __init__. The outer read still finishes with b'ab', so a refused inner
    // call does no harm to the buffer's state.
    table(cases);
}

TEST_F(IOModule, BufferedReadintoAndFileBacking) {
    writeFile(dir.file("r.bin"), "0123456789abcdef");
    // Reading 3 bytes through a buffer of 4 moves the raw position to 4 and leaves b'3' buffered.
    // peek() and read1(9) both return just that byte, without going to the file for more. The last
    // row runs on the closed stream and still expects a TypeError, so the argument is checked
    // before the closed state.
    std::vector<Case> cases = {
        {"b = _io.BufferedReader(_io.FileIO(D + 'r.bin'), 4)\n",
         "(b.read(3), b.raw.tell(), b.peek(), b.read1(9), b.read(), b.read(), b.name == D + 'r.bin', b.mode)",
         "(b'012', 4, b'3', b'3', b'456789abcdef', b'', True, 'rb')"},
        {"", "(b.seek(0), b.readline(), b.fileno() > 2, b.seekable(), b.readable(), b.isatty())",
         "(0, b'0123456789abcdef', True, True, True, False)"},
        {"b.close()\n", "(b.closed, b.raw.closed, b.close(), caught(b.read), caught(b.peek), caught(b.readline))",
         "(True, True, None, 'ValueError: read of closed file', 'ValueError: peek of closed file', "
         "'ValueError: readline of closed file')"},
        {"", "caught(lambda: b.readinto(b'abc'))",
         "'TypeError: readinto() argument must be read-write bytes-like object, not bytes'"},
    };
    table(cases);
}

TEST_F(IOModule, BufferedWriterAndNonBlocking) {
    // In the blocked rows the buffer has 8 places. b'xxx' takes 3, so of ten y only 5 are accepted
    // and characters_written is 5; then the buffer is full and z counts 0. Once raw accepts data,
    // the flush delivers exactly the eight accepted bytes. The invalid length 9 is judged against
    // the 4 bytes offered in that call and not against the buffer size of 2.
    std::vector<Case> cases = {
        // A write that does not fit flushes the pending data first, then is buffered itself.
        {"raw = Raw()\nw = _io.BufferedWriter(raw, 8)\n", "(w.write(b'hello'), w.write(b'world'), raw.written)",
         "(5, 5, [b'hello'])"},
        {"w.flush()\n", "raw.written", "[b'hello', b'world']"},
        // A full buffer's worth goes straight to raw in one call.
        {"raw = Raw()\nw = _io.BufferedWriter(raw, 8)\n", "(w.write(b'12345678'), raw.written, w.flush(), raw.written)",
         "(8, [b'12345678'], None, [b'12345678'])"},
        {"raw = Raw()\nw = _io.BufferedWriter(raw, 4)\n", "(w.write(b'ab'), w.write(b'0123456789'), raw.written)",
         "(2, 10, [b'ab', b'0123456789'])"},
        // Raw cannot take data now: what fits is accepted and counted.
        {"raw = Raw(would_block=True)\nw = _io.BufferedWriter(raw, 8)\n"
         "def blocked(f):\n    try:\n        f()\n    except BlockingIOError as e:\n        return e.characters_written\n",
         "(w.write(b'xxx'), blocked(w.flush), blocked(lambda: w.write(b'y' * 10)), blocked(lambda: w.write(b'z')))",
         "(3, 0, 5, 0)"},
        {"raw.would_block = False\nw.flush()\n", "raw.written", "[b'xxxyyyyy']"},
        {"raw = Raw(bad_len=9)\nw = _io.BufferedWriter(raw, 2)\n", "caught(lambda: w.write(b'abcd'))",
         "'OSError: raw write() returned invalid length 9 (should have been between 0 and 4)'"},
        {"raw = Raw()\nw = _io.BufferedWriter(raw, 8)\nw.write(b'tail')\nw.close()\n",
         "(raw.written, raw.closed, caught(lambda: w.write(b'x')), caught(w.flush))",
         "([b'tail'], True, 'ValueError: write to closed file', 'ValueError: flush of closed file')"},
        {"", "(caught(lambda: _io.BufferedWriter(Raw()).write('s')), caught(lambda: _io.BufferedWriter(Raw()).read()))",
         "(\"TypeError: a bytes-like object is required, not 'str'\", 'UnsupportedOperation: read')"},
    };
    table(cases);
}

TEST_F(IOModule, BufferedRandomInterleavesReadsAndWrites) {
    writeFile(dir.file("x.bin"), "0123456789");
    // read(1) pulls 4 bytes ahead, so the raw file stands at 4 while the stream stands at 1. The
    // write of b'X' has to land at 1, and raw.tell() is 2 after the flush, which shows that the
    // read-ahead was undone. Writing three bytes at 8 extends the ten-byte file to 11, and
    // truncate(5) cuts it to what is checked at the end.
    std::vector<Case> cases = {
        {"f = _io.BufferedRandom(_io.FileIO(D + 'x.bin', 'r+'), 4)\n",
         "(f.read(1), f.write(b'X'), f.flush(), f.raw.tell(), f.tell(), f.read(2))", "(b'0', 1, None, 2, 2, b'23')"},
        {"", "(f.seek(8), f.write(b'YZ!'), f.seek(0), f.read(), f.truncate(5), f.seek(0, 2))",
         "(8, 3, 0, b'0X234567YZ!', 5, 5)"},
        {"f.close()\n", "f.closed", "True"},
        {"class NS(Raw):\n    def seekable(self):\n        return False\n", "caught(lambda: _io.BufferedRandom(NS()))",
         "'UnsupportedOperation: File or stream is not seekable.'"},
    };
    table(cases);
    // Read back through the host after f was closed, so the check covers the file itself and not
    // what the stream still held.
    EXPECT_EQ(readFile(dir.file("x.bin")), "0X234");
}

TEST_F(IOModule, BufferedRWPair) {
    // The writer side buffers b'zz', so the copy made by list() is empty, while the uncopied list
    // shows the bytes after the flush. Closing the pair closes both raw streams. Seeking is
    // refused because the two sides share no position.
    std::vector<Case> cases = {
        {"", "caught(lambda: _io.BufferedRWPair(Raw(b'ab'), Raw(), buffer_size=10))",
         "'TypeError: BufferedRWPair() takes no keyword arguments'"},
        {"", "caught(lambda: _io.BufferedRWPair(Raw()))",
         "'TypeError: BufferedRWPair expected at least 2 arguments, got 1'"},
        {"r, w = Raw(b'ab'), Raw()\np = _io.BufferedRWPair(r, w)\n",
         "(p.read(), p.write(b'zz'), list(w.written), p.flush(), w.written, p.closed, p.isatty(), p.readable(), p.writable())",
         "(b'ab', 2, [], None, [b'zz'], False, False, True, True)"},
        {"p.close()\n", "(p.closed, r.closed, w.closed, caught(lambda: p.seek(0)))",
         "(True, True, True, 'UnsupportedOperation: seek')"},
    };
    table(cases);
}

TEST_F(IOModule, OpenArgumentsAndLayers) {
    writeFile(dir.file("o.bin"), "abc");
    // The order of the rows matters. The row that lists the types opens the file with 'wb' and
    // thereby empties it, which is why the 'ab+' row starts at 0 and the unbuffered read gives
    // b''. The path-like row then writes 13 bytes, and open_code reads them back. For buffering, 1
    // in binary mode means the default size, and values outside a C int overflow on both sides.
    std::vector<Case> cases = {
        {"P = D + 'o.bin'\n", "caught(lambda: _io.open(P, 'rr'))", "\"ValueError: invalid mode: 'rr'\""},
        {"", "caught(lambda: _io.open(P, 'rq'))", "\"ValueError: invalid mode: 'rq'\""},
        {"", "caught(lambda: _io.open(P, 'rw'))", "'ValueError: must have exactly one of create/read/write/append mode'"},
        {"", "caught(lambda: _io.open(P, 'b'))",
         "'ValueError: Must have exactly one of create/read/write/append mode and at most one plus'"},
        {"", "caught(lambda: _io.open(P, 'tb'))", "\"ValueError: can't have text and binary mode at once\""},
        {"", "caught(lambda: _io.open(P, 'rb', encoding='x'))",
         "\"ValueError: binary mode doesn't take an encoding argument\""},
        {"", "caught(lambda: _io.open(P, 'rb', errors='x'))", "\"ValueError: binary mode doesn't take an errors argument\""},
        {"", "caught(lambda: _io.open(P, 'rb', newline='x'))",
         "\"ValueError: binary mode doesn't take a newline argument\""},
        {"", "caught(lambda: _io.open(P, 1))", "\"TypeError: open() argument 'mode' must be str, not int\""},
        {"", "caught(lambda: _io.open(P, 'rb', encoding=1))",
         "\"TypeError: open() argument 'encoding' must be str or None, not int\""},
        {"", "caught(lambda: _io.open(1.5, 'rb'))", "'TypeError: expected str, bytes or os.PathLike object, not float'"},
        {"", "(lambda f: (type(f).__name__, f.read(), f.close()))(_io.open(P, encoding='ascii'))",
         "('TextIOWrapper', 'abc', None)"},
        {"", "[type(_io.open(P, m)).__name__ for m in ('rb', 'wb', 'ab', 'rb+')]",
         "['BufferedReader', 'BufferedWriter', 'BufferedWriter', 'BufferedRandom']"},
        {"f = _io.open(P, 'ab+')\n", "(f.raw.mode, f.mode, f.tell(), f.close())", "('ab+', 'ab+', 0, None)"},
        {"f = _io.open(P, 'rb', buffering=0)\n", "(type(f).__name__, f.read(), f.close())", "('FileIO', b'', None)"},
        {"f = _io.open(P, 'rb', buffering=1)\n", "(type(f).__name__, f.__sizeof__() >= 131072, f.close())",
         "('BufferedReader', True, None)"},
        {"", "caught(lambda: _io.open(P, 'rb', buffering=2**31))",
         "'OverflowError: Kavrel int too large to convert to C int'"},   // a C int
        {"", "caught(lambda: _io.open(P, 'rb', -2**31 - 1))", "'OverflowError: Kavrel int too large to convert to C int'"},
        {"class PL:\n    def __fspath__(self):\n        return P\n", "_io.open(PL(), 'wb').write(b'via path-like')", "13"},
        {"", "(_io.open_code(P).read(), caught(lambda: _io.open_code(1)))",
         "(b'via path-like', \"TypeError: open_code() argument 'path' must be str, not int\")"},
        {"", "(_io.text_encoding(None), _io.text_encoding('x'), caught(lambda: _io.text_encoding()))",
         "('utf-8', 'x', 'TypeError: text_encoding expected at least 1 argument, got 0')"},
    };
    table(cases);
    // Descriptors adopted without ownership stay open.
    int fd = freshFd("d.bin", "xyz");
    setInt("FD", fd);
    EXPECT_EQ(run("f = _io.open(FD, 'rb', closefd=False)\n", "(f.read(), f.close())"), "(b'xyz', None)");
    EXPECT_TRUE(kv::win::IsCrtDescriptor(fd));
    // Closed by the test, since closefd=False left the descriptor in its hands.
    kv::win::crtClose(fd);
}

TEST_F(IOModule, BaseClassAlgorithms) {
    // A close whose flush fails still closes: the second close returns None and flushes stays 1.
    // In P, readline uses peek to choose its read sizes: the newline is the third byte, so it
    // reads 3; then "cd" has none, so it reads 2; then peek is empty and it tries 1. In L, the
    // lengths 4, 6 and 3 add up to 4, 10 and 13, and readlines(10) stops once the sum exceeds 10.
    std::vector<Case> cases = {
        {"class F(_io._IOBase):\n    def flush(self):\n        self.flushes = getattr(self, 'flushes', 0) + 1\n"
         "        raise ValueError('boom')\nf = F()\n",
         "(caught(f.close), f.closed, f.close(), f.flushes, caught(_io._IOBase.flush.__get__(f)))",
         "('ValueError: boom', True, None, 1, 'ValueError: I/O operation on closed file.')"},
        {"class P(_io._IOBase):\n    def __init__(self):\n        self.reads = []\n        self.data = b'ab\\ncd'\n"
         "    def peek(self, n):\n        return self.data\n    def read(self, n):\n        self.reads.append(n)\n"
         "        r = self.data[:n]\n        self.data = self.data[n:]\n        return r\np = P()\n",
         "(p.readline(5), list(p.reads), p.readline(0), p.readline(), p.reads)", "(b'ab\\n', [3], b'', b'cd', [3, 2, 1])"},
        {"class L(_io._IOBase):\n    def __init__(self):\n        self.lines = [b'aaa\\n', b'bbbbb\\n', b'cc\\n', b'dddd\\n']\n"
         "    def readline(self, size=-1):\n        return self.lines.pop(0) if self.lines else b''\n",
         "(L().readlines(10), len(L().readlines()), len(L().readlines(0)), list(L())[3])",
         "([b'aaa\\n', b'bbbbb\\n', b'cc\\n'], 4, 4, b'dddd\\n')"},
        {"class N(_io._IOBase):\n    def readline(self):\n        return 5\n", "caught(lambda: list(N()))",
         "\"TypeError: object of type 'int' has no len()\""},
        {"class R5(_io._RawIOBase):\n    def readinto(self, b):\n        return 5\n", "caught(lambda: R5().read(4))",
         "'ValueError: readinto returned 5 outside buffer size 4'"},
        {"class NB(_io._RawIOBase):\n    def __init__(self):\n        self.n = 0\n    def read(self, n):\n"
         "        self.n += 1\n        return b'data' if self.n == 1 else None\n",
         "(NB().readall(), type('E', (NB,), {'read': lambda s, n: None})().readall())", "(b'data', None)"},
        {"", "(Raw(b'xyz').read(2), Raw(b'xyz').read(), Raw(b'xyz').read(0))", "(b'xy', b'xyz', b'')"},
        {"class W(_io._IOBase):\n    def __init__(self):\n        self.got = []\n    def write(self, x):\n"
         "        self.got.append(x)\nw = W()\nw.writelines([b'a', b'b'])\n",
         "(w.got, w.__enter__() is w, w.seekable(), w.readable(), w.writable(), w.isatty(), caught(w.fileno), "
         "caught(lambda: w.seek(0)), caught(w.truncate), caught(w.tell))",
         "([b'a', b'b'], True, False, False, False, False, 'UnsupportedOperation: fileno', "
         "'UnsupportedOperation: seek', 'UnsupportedOperation: truncate', 'UnsupportedOperation: seek')"},
        {"w.close()\n", "(caught(w.__enter__), caught(w.isatty), caught(lambda: w.writelines([])), caught(lambda: iter(w)))",
         "('ValueError: I/O operation on closed file.', 'ValueError: I/O operation on closed file.', "
         "'ValueError: I/O operation on closed file.', 'ValueError: I/O operation on closed file.')"},
        {"class BB(_io._BufferedIOBase):\n    def read(self, n):\n        return b'toolong'\n",
         "(caught(lambda: BB().readinto(b'ro')), caught(lambda: _io._BufferedIOBase().read(1)), "
         "caught(_io._BufferedIOBase().detach))",
         "('TypeError: readinto() argument must be read-write bytes-like object, not bytes', "
         "'UnsupportedOperation: read', 'UnsupportedOperation: detach')"},
        {"", "(caught(lambda: _io._RawIOBase().readinto(None)), caught(lambda: _io._RawIOBase().write(b'')))",
         "('NotImplementedError: ', 'NotImplementedError: ')"},
    };
    // NB shows how readall treats None: after some data it ends the result and returns b'data',
    // but as the first answer it is returned itself. Raw defines no read of its own, so the rows
    // that call it go through the base class, which builds read on readinto. R5 claims 5 bytes for
    // a buffer of 4 and has to be refused there.
    table(cases);
}

TEST_F(IOModule, BytesIOSharingAndPositions) {
    // The stream shares the bytes object it was given, so getvalue() and a read of the whole
    // content return v itself. The first write has to copy, because v must not change. Writing
    // after a seek beyond the end fills the gap with zero bytes: position 5 gives five zeros and
    // then b'!'.
    std::vector<Case> cases = {
        {"v = b'0123456789'\nb = _io.BytesIO(v)\n", "(b.getvalue() is v, b.read() is v, b.tell(), b.read(), b.read(None))",
         "(True, True, 10, b'', b'')"},
        {"b.seek(0)\nb.write(b'X')\n", "(v, b.getvalue(), b.getvalue() is v)", "(b'0123456789', b'X123456789', False)"},
        {"e = _io.BytesIO()\ne.seek(5)\ne.write(b'!')\n", "(e.getvalue(), e.tell())", "(b'\\x00\\x00\\x00\\x00\\x00!', 6)"},
        {"p = _io.BytesIO(b'x' * 200000)\n", "(len(p.peek()), p.tell(), len(p.peek(10)), p.read1(3), p.peek(1))",
         "(131072, 0, 10, b'xxx', b'x')"},
        {"s = _io.BytesIO(b'ab\\ncd\\nef')\n",
         "(s.readline(), s.readline(1), s.readline(None), list(s), s.seek(0), s.readlines(5), s.readlines())",
         "(b'ab\\n', b'c', b'd\\n', [b'ef'], 0, [b'ab\\n', b'cd\\n'], [b'ef'])"},
        {"", "(caught(lambda: s.seek(-1)), s.seek(2), s.seek(-5, 1), caught(lambda: s.seek(2**63 - 1, 1) if s.seek(1) "
             "else 0), caught(lambda: s.seek(0, 3)))",
         "('ValueError: negative seek value -1', 2, 0, 'OverflowError: new position too large', "
         "'ValueError: invalid whence (3, should be 0, 1 or 2)')"},
        {"t = _io.BytesIO(b'abcdef')\nt.seek(4)\n",
         "(t.truncate(2), t.tell(), t.getvalue(), caught(lambda: t.truncate(-1)), t.truncate(), t.getvalue())",
         "(2, 4, b'ab', 'ValueError: negative size value -1', 4, b'ab')"},
        {"", "caught(lambda: _io.BytesIO().readlines('x'))", "\"TypeError: integer argument expected, got 'str'\""},
        {"c = _io.BytesIO(b'abc')\nc.close()\n",
         "(c.closed, caught(lambda: c.write('s')), caught(lambda: c.write(b's')), caught(c.read), caught(c.getvalue))",
         "(True, \"TypeError: a bytes-like object is required, not 'str'\", 'ValueError: I/O operation on closed file.', "
         "'ValueError: I/O operation on closed file.', 'ValueError: I/O operation on closed file.')"},
        {"w = _io.BytesIO()\n", "(w.write(b'ab'), w.writelines([b'c', b'd']), w.getvalue(), w.readable(), w.isatty())",
         "(2, None, b'abcd', True, False)"},
        {"st = _io.BytesIO(b'xy')\nst.z = 1\n", "(st.__getstate__(), caught(lambda: st.__setstate__((b'q', -1, None))), "
                                               "st.getvalue(), caught(lambda: st.__setstate__(1)))",
         "((b'xy', 0, {'z': 1}), 'ValueError: position value cannot be negative', b'q', "
         "'TypeError: _io.BytesIO.__setstate__ argument should be 3-tuple, got int')"},
        {"", "(st.__setstate__((b'abc', 2, {'k': 2})), st.read(), st.k, st.z)", "(None, b'c', 2, 1)"},
    };
    // truncate(2) leaves the position at 4, and a later truncate() uses that 4 without lengthening
    // the content, which stays b'ab'. The state (b'q', -1, None) fails on its position, yet the
    // content is already replaced by then. A state's dictionary is merged into the object's own,
    // so z is still there after k arrives.
    table(cases);
}

TEST_F(IOModule, BytesIOExports) {
    // While a view exists the memory must stay where it is, so write and truncate are refused and
    // reading goes on. After release() the write lands at position 2, where read(2) had stopped,
    // and gives b'abZd'. Closing with a view alive is allowed, and the view still reads its bytes.
    std::vector<Case> cases = {
        {"b = _io.BytesIO(b'abcd')\nv = b.getbuffer()\n",
         "(len(v), v.tobytes(), caught(lambda: b.write(b'z')), caught(b.truncate), b.read(2), b.getvalue())",
         "(4, b'abcd', 'BufferError: Existing exports of data: object cannot be re-sized', "
         "'BufferError: Existing exports of data: object cannot be re-sized', b'ab', b'abcd')"},
        {"v.release()\n", "(b.write(b'Z'), b.getvalue())", "(1, b'abZd')"},
        {"v = b.getbuffer()\nb.close()\n", "(b.closed, v.tobytes())", "(True, b'abZd')"},
        {"del v\n", "caught(b.getbuffer)", "'ValueError: I/O operation on closed file.'"},
    };
    table(cases);
}

TEST_F(IOModule, IncrementalNewlineDecoder) {
    // A CR at the end of the input is held back, because the next piece may start with LF: 'a\r'
    // gives 'a' and the state flag 1, and '\nb' then counts as one CR LF. With final=True nothing
    // can follow, so the CR is released, as LF when translating and as CR otherwise. newlines
    // collects the kinds seen until reset().
    std::vector<Case> cases = {
        {"d = _io.IncrementalNewlineDecoder(None, True)\n",
         "(d.decode('a\\r'), d.getstate(), d.decode('\\nb'), d.newlines, d.getstate())",
         "('a', (b'', 1), '\\nb', '\\r\\n', (b'', 0))"},
        {"t = _io.IncrementalNewlineDecoder(None, True)\nu = _io.IncrementalNewlineDecoder(None, False)\n",
         "(t.decode('a\\r', final=True), t.newlines, u.decode('a\\r', True), u.newlines)", "('a\\n', '\\r', 'a\\r', '\\r')"},
        {"", "(u.decode('x\\r\\ny\\nz'), u.newlines, u.reset(), u.newlines, u.decode('p\\rq'), u.newlines)",
         "('x\\r\\ny\\nz', ('\\r', '\\n', '\\r\\n'), None, None, 'p\\rq', '\\r')"},
        {"t.setstate((b'', 3))\n", "(t.decode('', True), t.newlines, t.decode('k'))", "('\\n', '\\r', 'k')"},
        {"", "(caught(lambda: t.decode(b'x')), caught(lambda: t.setstate(1)), caught(lambda: t.setstate((1,))))",
         "(\"TypeError: decoder should return a string result, not 'bytes'\", 'TypeError: state argument must be a tuple', "
         "'TypeError: setstate(): illegal state argument')"},
        {"class Inner:\n    def __init__(self):\n        self.calls = []\n    def decode(self, data, final=False):\n"
         "        self.calls.append((data, final))\n        return ''.join([chr(c) for c in data])\n    def getstate(self):\n"
         "        return (b'pend', 3)\n    def setstate(self, st):\n        self.calls.append(st)\n"
         "    def reset(self):\n        self.calls.append('reset')\ninner = Inner()\n"
         "w = _io.IncrementalNewlineDecoder(inner, translate=True)\n",
         "(w.decode(b'a\\r\\nb'), w.getstate(), w.setstate((b'x', 5)), w.reset(), inner.calls)",
         "('a\\nb', (b'pend', 6), None, None, [(b'a\\r\\nb', False), (b'x', 2), 'reset'])"},
        {"", "caught(lambda: _io.IncrementalNewlineDecoder.__new__(_io.IncrementalNewlineDecoder).decode('x'))",
         "'ValueError: IncrementalNewlineDecoder.__init__() not called'"},
        {"", "caught(lambda: _io.IncrementalNewlineDecoder(None))",
         "\"TypeError: IncrementalNewlineDecoder() missing required argument 'translate' (pos 2)\""},
    };
    // The flag in the state combines two things: the lowest bit says that a CR is held back, and
    // the inner decoder's flag sits above it. An inner flag of 3 with no CR pending is reported as
    // 3 * 2 = 6, and setting 5 passes 5 / 2 = 2 to the inner decoder and marks a CR. With no inner
    // decoder, setting 3 still marks the CR, which the final decode of '' then delivers.
    table(cases);
}

}  // namespace
