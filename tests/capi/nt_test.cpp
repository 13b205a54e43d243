// tests/capi/nt_test.cpp: the nt module seen from Kavrel code — file status with its
// Windows mode bits, directory listing, the create/rename/remove round trip, descriptor
// I/O, the current directory, the path converter's errors and the Windows error numbers
// that failures carry.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "kavrel_fixture.h"
#include "../../windows/winapi.h"
#include "../../windows/winapi_process.h"
#include "../../windows/winapi_share.h"

namespace {

// Each test works in a fresh host folder, known to Kavrel code as D ("C:" and the host path).
class Nt : public kvtest::KavrelCode {
public:
    void SetUp() override {
        KavrelCode::SetUp();
        std::string pattern = kvtest::tempPath("nt_test_XXXXXX");
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        ASSERT_NE(getcwd(savedCwd, sizeof savedCwd), nullptr);
        exec("import nt");
        KvObject *d = KvUnicode_FromString(("C:" + dir).c_str());
        KvDict_SetItemString(globals, "D", d);
        Kv_DECREF(d);
    }
    void TearDown() override {
        if (chdir(savedCwd) != 0) ADD_FAILURE() << "cannot restore the directory";
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
        KavrelCode::TearDown();
    }
    void writeHostFile(const std::string &name, const char *text) {
        FILE *f = fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    std::string dir;
    char savedCwd[4096] = {0};
};

using Case = kvtest::KavrelCode::Case;

TEST_F(Nt, StatReportsWindowsModeBitsSizeAndTimes) {
    writeHostFile("a.txt", "hello");
    writeHostFile("ro.txt", "x");
    writeHostFile("tool.EXE", "");
    writeHostFile("run.bat", "");
    ASSERT_EQ(chmod((dir + "/ro.txt").c_str(), 0444), 0);
    exec("import nt\n"
         "def s(name): return nt.stat(D + '\\\\' + name)\n");
    const Case cases[] = {
        {"oct(s('a.txt').st_mode)", "'0o100666'"},
        {"s('a.txt').st_size", "5"},
        {"oct(s('ro.txt').st_mode)", "'0o100444'"},
        {"s('ro.txt').st_file_attributes", "1"},
        {"oct(s('tool.EXE').st_mode)", "'0o100777'"},
        {"oct(s('run.bat').st_mode)", "'0o100777'"},
        // A directory entry is told by the search alone, which marks nothing executable.
        {"[oct(e.stat().st_mode) for e in nt.scandir(D) if e.name == 'tool.EXE']", "['0o100666']"},
        {"oct(nt.stat(D).st_mode)", "'0o40777'"},
        {"nt.stat(D).st_file_attributes & 0x10", "16"},
        {"oct(nt.stat(D + '/').st_mode)", "'0o40777'"},
        // The two separators and a bytes path name the same file.
        {"s('a.txt').st_ino == nt.stat(D + '/a.txt').st_ino == nt.stat((D + '/a.txt').encode()).st_ino",
         "True"},
        {"len(s('a.txt'))", "10"},
        {"s('a.txt')[6]", "5"},
        {"s('a.txt')[7] == int(s('a.txt').st_atime)", "True"},
        {"s('a.txt').st_ctime == s('a.txt').st_birthtime", "True"},
        {"s('a.txt').st_mtime_ns // 1000000000 == s('a.txt')[8]", "True"},
        {"(s('a.txt').st_uid, s('a.txt').st_gid, s('a.txt').st_reparse_tag)", "(0, 0, 0)"},
        {"oct(nt.lstat(D + '/a.txt').st_mode)", "'0o100666'"},
        // A ten-item sequence gets its float times from the integer ones.
        {"nt.stat_result((1, 2, 3, 4, 5, 6, 7, 8, 9, 10)).st_mtime", "9"},
        {"nt.stat_result((1, 2, 3, 4, 5, 6, 7, 8, 9, 10)).st_ctime", "10"},
    };
    runTable(cases);
}

// The creation time is the file's birth time, which neither a change of times or attributes
// nor a write moves: stat, lstat and directory entries report it in st_ctime and
// st_birthtime, while a descriptor's st_ctime is the host's change time. The file's status
// is changed until the host's change time leaves its birth time (a bounded loop: one clock
// tick at most), so the two are told apart.
TEST_F(Nt, CreationTimeIsTheBirthTime) {
    writeHostFile("born.txt", "x");
    const std::string host = dir + "/born.txt";
    // Times are Windows file times, in steps of 100 ns.
    auto ticks = [](int64_t sec, int64_t nsec) { return std::to_string(sec * 1000000000LL + nsec - nsec % 100); };
    struct statx sx{};
    ASSERT_EQ(statx(AT_FDCWD, host.c_str(), 0, STATX_BTIME, &sx), 0);
    ASSERT_TRUE(sx.stx_mask & STATX_BTIME) << "the test folder's file system keeps no birth time";
    const std::string born = ticks(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    struct stat st{};
    for (int i = 0; i < 1000000; i++) {
        ASSERT_EQ(chmod(host.c_str(), (i & 1) ? 0644 : 0600), 0);
        ASSERT_EQ(stat(host.c_str(), &st), 0);
        if (ticks(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) != born) break;
    }
    exec("import nt, os\n"
         "p = D + '\\\\born.txt'\n"
         "fd = nt.open(p, nt.O_WRONLY | nt.O_APPEND)\n"
         "nt.write(fd, b'!')\n"
         "nt.close(fd)\n"
         "nt.utime(p, ns=(10**18, 10**18))\n"
         "fd = nt.open(p, nt.O_RDONLY)\n"
         "by_fd = nt.fstat(fd)\n"
         "nt.close(fd)\n"
         "entry = [e for e in nt.scandir(D) if e.name == 'born.txt'][0]\n");
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    const std::string changed = ticks(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    ASSERT_NE(changed, born);
    const Case cases[] = {
        {"nt.stat(p).st_birthtime_ns", born.c_str()},
        {"nt.stat(p).st_ctime_ns", born.c_str()},
        {"nt.lstat(p).st_birthtime_ns", born.c_str()},
        {"entry.stat().st_ctime_ns", born.c_str()},
        {"by_fd.st_birthtime_ns", born.c_str()},
        {"by_fd.st_ctime_ns", changed.c_str()},
        {"nt.stat(p).st_mtime_ns", "1000000000000000000"},
    };
    runTable(cases);
}

TEST_F(Nt, SymbolicLinksAndDescriptors) {
    writeHostFile("target.txt", "abc");
    ASSERT_EQ(symlink((dir + "/target.txt").c_str(), (dir + "/link").c_str()), 0);
    exec("import nt\n");
    const Case cases[] = {
        {"hex(nt.lstat(D + '/link').st_mode & 0xF000)", "'0xa000'"},
        {"hex(nt.lstat(D + '/link').st_reparse_tag)", "'0xa000000c'"},
        {"nt.stat(D + '/link').st_size", "3"},
        {"nt.stat(D + '/link', follow_symlinks=False).st_mode == nt.lstat(D + '/link').st_mode", "True"},
        // A link keeps no data of its own: its size is 0, whatever its target's name.
        {"nt.lstat(D + '/link').st_size", "0"},
        {"hex(nt.fstat(0).st_mode & 0xF000) in ('0x2000', '0x1000', '0x8000')", "True"},
    };
    runTable(cases);
    exec("fd = nt.open(D + '/target.txt', nt.O_RDONLY)\n"
         "by_fd = nt.stat(fd)\n"
         "by_fstat = nt.fstat(fd)\n"
         "nt.close(fd)\n");
    EXPECT_EQ(eval("(by_fd.st_size, by_fstat.st_size, oct(by_fstat.st_mode))"), "(3, 3, '0o100666')");
}

TEST_F(Nt, FailuresCarryWindowsErrorsAndFileNames) {
    writeHostFile("f.txt", "x");
    writeHostFile("other.txt", "y");
    ASSERT_EQ(mkdir((dir + "/full").c_str(), 0777), 0);
    writeHostFile("full/inside", "z");
    exec("import nt\n"
         "def err(f, *a):\n"
         "    try:\n"
         "        f(*a)\n"
         "    except OSError as e:\n"
         "        return (type(e).__name__, e.errno, e.winerror, e.filename == a[0],\n"
         "                e.filename2 == (a[1] if len(a) > 1 and type(a[1]) is str else None))\n"
         "    return 'no error'\n");
    const Case cases[] = {
        {"err(nt.stat, D + '/missing')", "('FileNotFoundError', 2, 2, True, True)"},
        {"err(nt.lstat, D + '/missing/deeper')", "('FileNotFoundError', 2, 3, True, True)"},
        {"err(nt.stat, D + '/f.txt/below')", "('FileNotFoundError', 2, 3, True, True)"},
        {"err(nt.listdir, D + '/missing')", "('FileNotFoundError', 2, 3, True, True)"},
        {"err(nt.listdir, D + '/f.txt')", "('NotADirectoryError', 20, 267, True, True)"},
        {"err(nt.mkdir, D + '/full')", "('FileExistsError', 17, 183, True, True)"},
        {"err(nt.rmdir, D + '/full')", "('OSError', 41, 145, True, True)"},
        {"err(nt.unlink, D + '/full')", "('PermissionError', 13, 5, True, True)"},
        {"err(nt.remove, D + '/missing')", "('FileNotFoundError', 2, 2, True, True)"},
        {"err(nt.rename, D + '/f.txt', D + '/other.txt')", "('FileExistsError', 17, 183, True, True)"},
        {"err(nt.replace, D + '/missing', D + '/x')", "('FileNotFoundError', 2, 2, True, True)"},
        {"err(nt.replace, D + '/f.txt', D + '/full')", "('PermissionError', 13, 5, True, True)"},
        // A drive that is not there leaves no path to the name.
        {"err(nt.stat, 'Q:\\\\nowhere')", "('FileNotFoundError', 2, 3, True, True)"},
        {"err(nt.open, D + '/missing', nt.O_RDONLY)", "('FileNotFoundError', 2, None, True, True)"},
        {"err(nt.open, D + '/f.txt', nt.O_CREAT | nt.O_EXCL | nt.O_WRONLY)",
         "('FileExistsError', 17, None, True, True)"},
        {"err(nt.close, 9999)", "('OSError', 9, None, False, True)"},
        {"err(nt.read, 9999, 1)", "('OSError', 9, None, False, True)"},
        {"err(nt.read, 0, -1)", "('OSError', 22, None, False, True)"},
        {"err(nt.fstat, 9999)", "('OSError', 9, 6, False, True)"},
    };
    runTable(cases);
}

TEST_F(Nt, ListdirNamesAndTypes) {
    writeHostFile("b.kv", "");
    writeHostFile("a.kv", "");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir + "/empty").c_str(), 0777), 0);
    exec("import nt\n");
    EXPECT_EQ(eval("sorted(nt.listdir(D))"), "['a.kv', 'b.kv', 'empty', 'sub']");
    // The names come in the file system's order, by upper-cased name, whatever order the host keeps.
    writeHostFile("C.kv", "");
    EXPECT_EQ(eval("nt.listdir(D), [e.name for e in nt.scandir(D)]"),
              "(['a.kv', 'b.kv', 'C.kv', 'empty', 'sub'], ['a.kv', 'b.kv', 'C.kv', 'empty', 'sub'])");
    ASSERT_EQ(unlink((dir + "/C.kv").c_str()), 0);
    EXPECT_EQ(eval("sorted(nt.listdir(path=(D + '\\\\').encode()))"), "[b'a.kv', b'b.kv', b'empty', b'sub']");
    EXPECT_EQ(eval("nt.listdir(D + '/empty')"), "[]");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(eval("sorted(nt.listdir()) == sorted(nt.listdir(None)) == sorted(nt.listdir('.'))"), "True");
    EXPECT_EQ(eval("len(nt.listdir())"), "4");
}

TEST_F(Nt, ScandirEntriesKeepTheirTypeAndFollowLinksOnDemand) {
    writeHostFile("f.txt", "abc");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0777), 0);
    ASSERT_EQ(symlink("f.txt", (dir + "/file_link").c_str()), 0);
    ASSERT_EQ(symlink("sub", (dir + "/dir_link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
    exec("import nt\n"
         "def row(e):\n"
         "    try:\n"
         "        size = e.stat().st_size\n"
         "    except FileNotFoundError as x:\n"
         "        size = 'missing %d' % x.winerror\n"
         "    return (e.name, e.is_dir(), e.is_dir(follow_symlinks=False), e.is_file(),\n"
         "            e.is_file(follow_symlinks=False), e.is_symlink(), size)\n"
         "with nt.scandir(D) as it:\n"
         "    entries = sorted(it, key=lambda e: e.name)\n"
         "rows = [row(e) for e in entries]\n"
         "by = {e.name: e for e in entries}\n");
    const Case cases[] = {
        {"rows[0]", "('dangling', False, False, False, False, True, 'missing 2')"},
        {"rows[1]", "('dir_link', True, False, False, False, True, 0)"},
        {"rows[2]", "('f.txt', False, False, True, True, False, 3)"},
        {"rows[3]", "('file_link', False, False, True, False, True, 3)"},
        {"rows[4]", "('sub', True, True, False, False, False, 0)"},
        {"by['f.txt'].path == D + '\\\\f.txt' and nt.fspath(by['f.txt']) == by['f.txt'].path", "True"},
        {"repr(by['sub'])", "\"<DirEntry 'sub'>\""},
        // Not a link: following changes nothing, so both calls give one object.
        {"by['f.txt'].stat() is by['f.txt'].stat(follow_symlinks=False)", "True"},
        {"by['file_link'].stat() is by['file_link'].stat(follow_symlinks=False)", "False"},
        {"hex(by['file_link'].stat(follow_symlinks=False).st_mode & 0xF000)", "'0xa000'"},
        {"by['f.txt'].inode() == nt.stat(D + '/f.txt').st_ino", "True"},
        {"by['f.txt'].stat().st_ino", "0"},
        {"sorted(e.name for e in nt.scandir((D + '/').encode()))[:2]", "[b'dangling', b'dir_link']"},
        {"[e.path for e in nt.scandir((D + '/').encode()) if e.name == b'f.txt'] == [(D + '/f.txt').encode()]",
         "True"},
        {"nt.scandir(D + '/missing')", "FileNotFoundError: [WinError 3] "},
        {"nt.DirEntry()", "TypeError: cannot create 'nt.DirEntry' instances"},
        {"by['sub'].is_symlink(1)", "TypeError: is_symlink() takes no arguments"},
    };
    for (const Case &c : cases) EXPECT_EQ(eval(c.expr).substr(0, strlen(c.want)), c.want) << c.expr;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(eval("sorted(e.path for e in nt.scandir())[:2]"), "['.\\\\dangling', '.\\\\dir_link']");
    // A closed iterator ends at once; closing twice is harmless.
    exec("it = nt.scandir(D)\n"
         "it.close()\n"
         "it.close()\n"
         "rest = list(it)\n");
    EXPECT_EQ(eval("rest"), "[]");
}

// Native code written for hosts that fork calls this after a fork; here it must link and change nothing.
TEST_F(Nt, AfterForkIsExportedAndChangesNothing) {
    KvOS_AfterFork();
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    EXPECT_EQ(eval("nt.getpid() > 0"), "True");
}

TEST_F(Nt, PathQueriesAnswerWithoutRaising) {
    writeHostFile("f.txt", "abc");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0777), 0);
    ASSERT_EQ(symlink("f.txt", (dir + "/file_link").c_str()), 0);
    ASSERT_EQ(symlink("sub", (dir + "/dir_link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
    exec("import nt\n"
         "names = ['f.txt', 'sub', 'file_link', 'dir_link', 'dangling', 'missing']\n"
         "def ask(f): return ''.join('1' if f(D + '\\\\' + n) else '0' for n in names)\n");
    // One digit per name, in the order of `names`.
    const Case cases[] = {
        {"ask(nt._path_exists)", "'111100'"},
        {"ask(nt._path_lexists)", "'111110'"},
        {"ask(nt._path_isfile)", "'101000'"},
        {"ask(nt._path_isdir)", "'010100'"},
        {"ask(nt._path_islink)", "'001110'"},
        {"ask(nt._path_isjunction)", "'000000'"},
        {"nt._path_exists('a\\0b'), nt._path_isdir('x' * 40000), nt._path_isfile(b'a\\0')", "(False, False, False)"},
        {"nt._path_exists(0), nt._path_exists(9999), nt._path_isdir(9999)", "(True, False, False)"},
        {"nt._path_exists(path=D), nt._path_isdevdrive(D)", "(True, False)"},
        {"nt._path_exists([])",
         "TypeError: _path_exists: path should be string, bytes, os.PathLike or integer, not list"},
        {"nt._path_isdir(path=D)", "TypeError: nt._path_isdir() takes no keyword arguments"},
    };
    for (const Case &c : cases) EXPECT_EQ(eval(c.expr).substr(0, strlen(c.want)), c.want) << c.expr;
}

TEST_F(Nt, DescriptorOperationsAndTheReadOnlyAttribute) {
    writeHostFile("f.txt", "0123456789");
    exec("import nt\n"
         "fd = nt.open(D + '/f.txt', nt.O_RDWR | nt.O_BINARY)\n"
         "seek_end = nt.lseek(fd, 0, 2)\n"
         "seek_mid = nt.lseek(fd, 4, 0)\n"
         "mid = nt.read(fd, 3)\n"
         "nt.ftruncate(fd, 5)\n"
         "copy = nt.dup(fd)\n"
         "copy_inheritable = nt.get_inheritable(copy)\n"
         "nt.set_inheritable(copy, True)\n"
         "now_inheritable = nt.get_inheritable(copy)\n"
         "target = nt.dup2(fd, copy + 1, inheritable=False)\n"
         "target_inheritable = nt.get_inheritable(target)\n"
         "nt.closerange(copy, target + 1)\n"
         "nt.close(fd)\n");
    const Case cases[] = {
        {"(seek_end, seek_mid, mid)", "(10, 4, b'456')"},
        {"nt.stat(D + '/f.txt').st_size", "5"},
        {"(copy_inheritable, now_inheritable, target == copy + 1, target_inheritable)",
         "(False, True, True, False)"},
        {"nt.isatty(copy), nt.isatty(9999)", "(False, False)"},
        {"nt.lseek(copy, 0, 0)", "OSError: [Errno 9] Bad file descriptor"},
        {"nt.closerange(1)", "TypeError: closerange expected 2 arguments, got 1"},
        // chmod touches only the read-only attribute; access answers from it.
        {"nt.chmod(D + '/f.txt', 0o444)\noct(nt.stat(D + '/f.txt').st_mode)", "'0o100444'"},
        {"nt.access(D + '/f.txt', nt.W_OK), nt.access(D + '/f.txt', nt.R_OK | nt.X_OK)", "(False, True)"},
        {"nt.chmod(D + '/f.txt', 0o200)\noct(nt.stat(D + '/f.txt').st_mode)", "'0o100666'"},
        {"nt.access(D + '/f.txt', nt.W_OK), nt.access(D + '/missing', nt.F_OK)", "(True, False)"},
        // The attributes are the name's own: a link is there even when its target is not, and
        // it is no read-only file for a read-only target.
        {"nt.symlink(D + '/missing', D + '/dangling')\nnt.access(D + '/dangling', nt.F_OK)", "True"},
        {"nt.chmod(D + '/f.txt', 0o444)\nnt.symlink(D + '/f.txt', D + '/to_ro')\n"
         "nt.access(D + '/to_ro', nt.W_OK), nt.access(D + '/f.txt', nt.W_OK)",
         "(True, False)"},
        {"nt.chmod(D + '/f.txt', 0o666)\nnt.access(D + '/f.txt/x', nt.F_OK)", "False"},
        {"nt.access(D, nt.W_OK, follow_symlinks=False)",
         "NotImplementedError: access: follow_symlinks unavailable on this platform"},
        {"nt.chmod(D + '/missing', 0o666)", "FileNotFoundError: [WinError 2] "},
        {"len(nt.urandom(16)), nt.urandom(0)", "(16, b'')"},
        {"nt.urandom(-1)", "ValueError: size cannot be negative"},
        {"nt.cpu_count() >= 1", "True"},
        {"type(nt.strerror(2))", "<class 'str'>"},
    };
    for (const Case &c : cases) EXPECT_EQ(run(c.expr).substr(0, strlen(c.want)), c.want) << c.expr;
    // A pipe has no position.
    exec("pr, pw = nt.pipe()\n");
    EXPECT_EQ(eval("nt.lseek(pr, 0, 0)"), "OSError: [Errno 29] Invalid seek");
    exec("nt.close(pr)\nnt.close(pw)\n");
}

TEST_F(Nt, PathNameFunctions) {
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0777), 0);
    exec("import nt\n");
    const Case cases[] = {
        {"nt._path_normpath('a//b/./c/..')", "'a\\\\b'"},
        {"nt._path_normpath('..\\\\a')", "'..\\\\a'"},
        {"nt._path_normpath('C:\\\\..')", "'C:\\\\'"},
        {"nt._path_normpath(''), nt._path_normpath('a/..'), nt._path_normpath(b'a/..')", "('.', '.', b'.')"},
        {"nt._path_normpath('\\\\\\\\server\\\\share\\\\..\\\\x')", "'\\\\\\\\server\\\\share\\\\x'"},
        {"nt._path_normpath('C:a\\\\..\\\\..\\\\b')", "'C:..\\\\b'"},
        {"nt._path_normpath('a\\0/./b')", "'a\\x00\\\\b'"},
        {"nt._path_splitroot_ex('C:dir')", "('C:', '', 'dir')"},
        {"nt._path_splitroot_ex('C:/x')", "('C:', '/', 'x')"},
        {"nt._path_splitroot_ex(path='C:/x')", "TypeError: nt._path_splitroot_ex() takes no keyword arguments"},
        {"nt._path_splitroot_ex()", "TypeError: nt._path_splitroot_ex() takes exactly one argument (0 given)"},
        {"nt._path_splitroot_ex(b'C:/x/y')", "(b'C:', b'/', b'x/y')"},
        {"nt._path_splitroot('C:/x/y'), nt._path_splitroot('rel\\\\x')", "(('C:/', 'x/y'), ('', 'rel\\\\x'))"},
        {"nt._getfullpathname(D + '/sub/../x.kv') == D.replace('/', '\\\\') + '\\\\x.kv'", "True"},
        {"nt._getfullpathname((D + '/x').encode()) == (D.replace('/', '\\\\') + '\\\\x').encode()", "True"},
        {"nt.chdir(D + '/sub')\nnt.getcwd() == D.replace('/', '\\\\') + '\\\\sub'", "True"},
        {"nt._getfullpathname('y') == D.replace('/', '\\\\') + '\\\\sub\\\\y'", "True"},
        {"nt.chdir(D + '/missing')", "FileNotFoundError: [WinError 2] "},
    };
    for (const Case &c : cases) EXPECT_EQ(run(c.expr).substr(0, strlen(c.want)), c.want) << c.expr;
}

// A bytes argument gets back the bytes it was decoded from: a lone surrogate comes in as its
// three UTF-8 bytes and must leave as the same three, not as the one byte it escapes.
TEST_F(Nt, BytesPathResultsKeepTheArgumentsEncoding) {
    ASSERT_EQ(mkdir((dir + "/raw\x80").c_str(), 0777), 0);
    exec("S = b'\\xed\\xb2\\x80'\n"
         "B = D.replace('/', '\\\\').encode()\n");
    const Case cases[] = {
        {"nt._getfullpathname(D.encode() + b'/x' + S) == B + b'\\\\x' + S", "True"},
        {"nt._path_normpath(b'a/./' + S)", "b'a\\\\\\xed\\xb2\\x80'"},
        {"nt._path_splitroot_ex(b'C:/' + S)", "(b'C:', b'/', b'\\xed\\xb2\\x80')"},
        {"nt.chdir(D + '/raw\\udc80')\nnt.getcwdb() == B + b'\\\\raw' + S", "True"},
    };
    for (const Case &c : cases) EXPECT_EQ(run(c.expr), c.want) << c.expr;
}

// _findfirstfile searches with the wildcards of the last component, the way the system's
// search does: first match by upper-cased name, "?" one character or none before a dot or at
// the end, no match an error naming the pattern.
TEST_F(Nt, FindFirstFileMatchesWildcards) {
    writeHostFile("ff_x.txt", "");
    writeHostFile("ff_b.txt", "");
    writeHostFile("Ff_A.txt", "");
    writeHostFile("ab", "");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0777), 0);
    const Case cases[] = {
        {"nt._findfirstfile(D + '\\\\ff_x.*')", "'ff_x.txt'"},
        {"nt._findfirstfile(D + '/ff_*.txt')", "'Ff_A.txt'"},
        {"nt._findfirstfile(D + '/FF_?.TXT')", "'Ff_A.txt'"},
        {"nt._findfirstfile(D + '/*_x*')", "'ff_x.txt'"},
        {"nt._findfirstfile(D + '/ab?')", "'ab'"},
        {"nt._findfirstfile(D + '/ab.*')", "'ab'"},
        {"nt._findfirstfile(D + '/s*')", "'sub'"},
        {"nt._findfirstfile(D + '/*')", "'.'"},
        {"nt._findfirstfile((D + '/ff_x*').encode())", "'ff_x.txt'"},
        {"nt._findfirstfile(D + '/ff_x')", "FileNotFoundError: [WinError 2] "},
        {"nt._findfirstfile(D + '/zz*')", "FileNotFoundError: [WinError 2] "},
        {"nt._findfirstfile(D + '/a?')", "'ab'"},
        {"nt._findfirstfile(D + '/x?')", "FileNotFoundError: [WinError 2] "},
        {"nt._findfirstfile(D + '/nope/*')", "FileNotFoundError: "},
    };
    for (const Case &c : cases) EXPECT_EQ(run(c.expr).substr(0, strlen(c.want)), c.want) << c.expr;
}

// chdir records the new folder as the drive's current folder in the "=C:" variable, which
// started programs inherit.
TEST_F(Nt, ChdirRecordsTheDrivesFolder) {
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0777), 0);
    exec("nt.chdir(D + '/sub')\n");
    std::string want = "C:" + dir + "/sub";
    for (char &c : want) c = c == '/' ? '\\' : c;
    const char *recorded = getenv("=C:");
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(std::string(recorded), want);
    exec("nt.chdir(D)\n");
    ASSERT_NE(getenv("=C:"), nullptr);
    EXPECT_EQ(std::string(getenv("=C:")), want.substr(0, want.size() - 4));
    // A folder name that is no UTF-8 is recorded with the host's own bytes, and the change of
    // folder is not reported as a failure.
    ASSERT_EQ(mkdir((dir + "/raw\xff").c_str(), 0777), 0);
    EXPECT_EQ(run("nt.chdir(D + '/raw\\udcff')"), "None");
    ASSERT_NE(getenv("=C:"), nullptr);
    EXPECT_EQ(std::string(getenv("=C:")), want.substr(0, want.size() - 4) + "\\raw\xff");
}

TEST_F(Nt, CreateRenameRemoveRoundTrip) {
    exec("import nt\n"
         "nt.mkdir(D + '\\\\cache')\n"
         "tmp = D + '\\\\cache\\\\m.kvc.123'\n"
         "fd = nt.open(tmp, nt.O_EXCL | nt.O_CREAT | nt.O_WRONLY | nt.O_BINARY, 0o666)\n"
         "written = nt.write(fd, b'line\\nmore')\n"
         "nt.close(fd)\n"
         "nt.replace(tmp, D + '/cache/m.kvc')\n"
         "names = nt.listdir(D + '/cache')\n"
         "fd = nt.open(D + '/cache/m.kvc', nt.O_RDONLY | nt.O_BINARY)\n"
         "back = nt.read(fd, 100)\n"
         "rest = nt.read(fd, 100)\n"
         "nt.close(fd)\n");
    EXPECT_EQ(eval("(written, names, back, rest)"), "(9, ['m.kvc'], b'line\\nmore', b'')");
    // replace puts a file over an existing one; rename moves it when the name is free.
    exec("fd = nt.open(D + '/cache/new', nt.O_CREAT | nt.O_WRONLY | nt.O_BINARY)\n"
         "nt.write(fd, b'new')\n"
         "nt.close(fd)\n"
         "nt.replace(D + '/cache/new', D + '/cache/m.kvc')\n"
         "nt.rename(D + '/cache/m.kvc', D + '/cache/moved')\n");
    EXPECT_EQ(eval("(nt.listdir(D + '/cache'), nt.stat(D + '/cache/moved').st_size)"), "(['moved'], 3)");
    exec("nt.unlink(D + '/cache/moved')\n"
         "nt.rmdir(D + '/cache')\n");
    EXPECT_EQ(eval("nt.listdir(D)"), "[]");
    EXPECT_EQ(eval("nt.write(1, 'text')"), "TypeError: a bytes-like object is required, not 'str'");
}

TEST_F(Nt, CurrentDirectoryIsAWindowsPath) {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::string shown = "C:";   // as repr shows it: the drive, and each separator a doubled backslash
    for (char c : dir) shown += c == '/' ? std::string("\\\\") : std::string(1, c);
    exec("import nt\n");
    EXPECT_EQ(eval("nt.getcwd()"), "'" + shown + "'");
    EXPECT_EQ(eval("nt.getcwdb()"), "b'" + shown + "'");
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(eval("nt.getcwd()"), "'C:\\\\'");
}

TEST_F(Nt, PathArgumentsAndFspath) {
    writeHostFile("p.txt", "pp");
    exec("import nt\n"
         "class P:\n"
         "    def __init__(self, v): self.v = v\n"
         "    def __fspath__(self): return self.v\n"
         "class NoPath:\n"
         "    __fspath__ = None\n"
         "class Boom:\n"
         "    def __fspath__(self): raise KeyError('inner')\n");
    const Case cases[] = {
        {"nt.fspath('s'), nt.fspath(b'b')", "('s', b'b')"},
        {"nt.fspath(P('x')), nt.fspath(path=P(b'y'))", "('x', b'y')"},
        {"nt.fspath(1)", "TypeError: expected str, bytes or os.PathLike object, not int"},
        {"nt.fspath(NoPath())", "TypeError: expected str, bytes or os.PathLike object, not NoPath"},
        {"nt.fspath(P(3))", "TypeError: expected P.__fspath__() to return str or bytes, not int"},
        {"nt.fspath(Boom())", "KeyError: 'inner'"},
        {"nt.stat(P(D + '/p.txt')).st_size", "2"},
        {"nt.stat(P(3))", "TypeError: expected P.__fspath__() to return str or bytes, not int"},
        {"nt.stat([])", "TypeError: stat: path should be string, bytes, os.PathLike or integer, not list"},
        {"nt.stat(None)", "TypeError: stat: path should be string, bytes, os.PathLike or integer, not NoneType"},
        {"nt.lstat(3)", "TypeError: lstat: path should be string, bytes or os.PathLike, not int"},
        {"nt.listdir(3)", "TypeError: listdir: path should be string, bytes, os.PathLike or None, not int"},
        {"nt.rename(D, 5)", "TypeError: rename: dst should be string, bytes or os.PathLike, not int"},
        {"nt.stat('a\\0b')", "ValueError: stat: embedded null character in path"},
        {"nt.stat(b'a\\0b')", "ValueError: stat: embedded null character in path"},
        {"nt.stat('x' * 32768)", "ValueError: stat: path too long for Windows"},
        {"nt.stat(b'\\xff\\xfe')",
         "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
        {"nt._path_exists(b'\\xff'), nt._path_isdir(b'\\xff')", "(False, False)"},
        {"nt.stat(2 ** 31)", "OverflowError: fd is greater than maximum"},
        {"nt.stat(-2 ** 31 - 1)", "OverflowError: fd is less than minimum"},
        {"nt.stat(D, dir_fd=3)", "NotImplementedError: dir_fd unavailable on this platform"},
        {"nt.stat(D, dir_fd=None).st_size, nt.stat(D, dir_fd=-100).st_size", "(0, 0)"},
        {"nt.stat(D, dir_fd='x')", "TypeError: argument should be integer or None, not str"},
        {"nt.stat(0, follow_symlinks=False)", "ValueError: stat: cannot use fd and follow_symlinks together"},
        {"nt.replace(D, D, src_dir_fd=4)",
         "NotImplementedError: replace: src_dir_fd and dst_dir_fd unavailable on this platform"},
        {"nt.close(2 ** 40)", "OverflowError: Kavrel int too large to convert to C int"},
    };
    runTable(cases);
}

TEST_F(Nt, ModuleAttributesAndEnvironment) {
    setenv("NT_TEST_VALUE", "x=y", 1);
    exec("import nt\n");
    const Case cases[] = {
        {"nt.error is OSError", "True"},
        {"(nt.O_RDONLY, nt.O_WRONLY, nt.O_RDWR, nt.O_CREAT, nt.O_EXCL, nt.O_TRUNC, nt.O_BINARY, nt.O_NOINHERIT)",
         "(0, 1, 2, 256, 1024, 512, 32768, 128)"},
        {"(nt.F_OK, nt.R_OK, nt.W_OK, nt.X_OK, nt.TMP_MAX)", "(0, 4, 2, 1, 2147483647)"},
        {"nt._have_functions", "['HAVE_FTRUNCATE', 'MS_WINDOWS']"},
        {"type(nt.environ) is dict and all(type(k) is str for k in nt.environ)", "True"},
        {"nt._create_environ()['NT_TEST_VALUE']", "'x=y'"},
        {"nt._create_environ() is not nt._create_environ()", "True"},
        {"nt.stat_result.__name__", "'stat_result'"},
        {"nt.getpid() > 0", "True"},
        {"[t.__name__ for t in (nt.stat_result, nt.statvfs_result, nt.terminal_size, nt.times_result, nt.uname_result)]",
         "['stat_result', 'statvfs_result', 'terminal_size', 'times_result', 'uname_result']"},
        {"tuple(nt.terminal_size((80, 24))), nt.terminal_size((80, 24)).lines", "((80, 24), 24)"},
        {"t = nt.times()\nlen(t), type(t.user), t.elapsed", "(5, <class 'float'>, 0.0)"},
        {"hasattr(nt, 'ScandirIterator'), nt.DirEntry.__name__", "(False, 'DirEntry')"},
    };
    runTable(cases);
    unsetenv("NT_TEST_VALUE");
}

TEST_F(Nt, PutenvAndUnsetenvChangeTheProcessEnvironment) {
    exec("import nt\n"
         "nt.putenv('NT_TEST_PUT', 'a b=c')\n");
    const char *value = getenv("NT_TEST_PUT");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "a b=c");
    const Case cases[] = {
        {"nt._create_environ()['NT_TEST_PUT']", "'a b=c'"},
        {"nt.unsetenv('NT_TEST_PUT'), 'NT_TEST_PUT' in nt._create_environ()", "(None, False)"},
        {"nt.unsetenv('NT_TEST_NEVER_SET')", "None"},
        {"nt.putenv('', 'x')", "ValueError: illegal environment variable name"},
        {"nt.putenv('A=B', 'x')", "ValueError: illegal environment variable name"},
        {"nt.putenv('NT_X', 'a\\0b')", "ValueError: embedded null character"},
        {"nt.putenv('NT_X', 'v' * (32767 - 5))", "None"},
        {"nt.putenv('NT_X', 'v' * (32767 - 4))",
         "ValueError: the environment variable is longer than 32767 characters"},
        {"nt.putenv(1, 'x')", "TypeError: putenv() argument 1 must be str, not int"},
        {"nt.putenv('NT_X', None)", "TypeError: putenv() argument 2 must be str, not None"},
        {"nt.unsetenv(b'NT_X')", "TypeError: unsetenv() argument must be str, not bytes"},
    };
    runTable(cases);
    unsetenv("NT_X");
}

TEST_F(Nt, LinksShowWindowsNamesAndRefuseWhatTheyCannotDo) {
    writeHostFile("target.txt", "abc");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0777), 0);
    exec("W = D.replace('/', '\\\\')\n");   // the form the system reports names in
    const Case cases[] = {
        // A link to an absolute target reads back in the drive form behind the long-path
        // prefix, a relative one as written, with backslashes; bytes in, bytes out.
        {"nt.symlink(D + '\\\\target.txt', D + '\\\\abs')\nnt.readlink(D + '\\\\abs') == '\\\\\\\\?\\\\' + W + '\\\\target.txt'", "True"},
        {"nt.symlink('sub/../target.txt', D + '/rel')\nnt.readlink(D + '/rel')", "'sub\\\\..\\\\target.txt'"},
        {"nt.readlink((D + '/rel').encode())", "b'sub\\\\..\\\\target.txt'"},
        {"nt.stat(D + '/rel').st_size", "3"},
        {"nt.readlink(D + '/target.txt')", "OSError: [WinError 4390] The file or directory is not a reparse point"},
        {"nt.readlink(D + '/sub')", "OSError: [WinError 4390] The file or directory is not a reparse point"},
        {"nt.readlink(D + '/missing').winerror", "FileNotFoundError: [WinError 2] " },
        {"nt.readlink(0)", "NotImplementedError: readlink cannot read file descriptors on this platform"},
        {"nt.symlink(D + '/target.txt', D + '/abs')", "FileExistsError"},
        // A hard link shares the file.
        {"nt.link(D + '/target.txt', D + '/hard')\nnt.stat(D + '/hard').st_ino == nt.stat(D + '/target.txt').st_ino",
         "True"},
        {"nt.link(D + '/target.txt', D + '/h2', follow_symlinks=True)",
         "NotImplementedError: link: follow_symlinks=True unavailable on this platform"},
        {"nt.link(D + '/target.txt', D + '/h2', src_dir_fd=3)",
         "NotImplementedError: link: src_dir_fd and dst_dir_fd unavailable on this platform"},
        // The final name resolves links and carries the long-path prefix.
        {"nt._getfinalpathname(D + '/rel') == '\\\\\\\\?\\\\' + W + '\\\\target.txt'", "True"},
        {"nt._getfinalpathname((D + '/sub/').encode()) == ('\\\\\\\\?\\\\' + W + '\\\\sub').encode()", "True"},
        {"nt._getfinalpathname(D + '/missing')", "FileNotFoundError: [WinError 2] "},
        {"nt._getfinalpathname(D + '/missing/x')", "FileNotFoundError: [WinError 3] "},
        {"nt._getfinalpathname(D + '/target.txt/x')", "FileNotFoundError: [WinError 3] "},
        // The file behind a name that has gone while it is open keeps that name.
        {"fd = nt.open(D + '/gone.txt', nt.O_CREAT | nt.O_TEMPORARY)\n"
         "n = nt._getfinalpathname(D + '/gone.txt') == '\\\\\\\\?\\\\' + W + '\\\\gone.txt'\nnt.close(fd)\n"
         "n, nt.access(D + '/gone.txt', 0)",
         "(True, False)"},
        // A device has no name in the file system.
        {"nt._getfinalpathname('NUL')", "OSError: [WinError 1] "},
        {"nt.listdrives()", "['C:\\\\']"},
        {"total, free = nt._getdiskusage(D + '/target.txt')\ntotal >= free > 0", "True"},
        // The folder of a file is found by cutting its name only while it fits 260 characters;
        // past that the file is no folder to ask about.
        {"deep = D + '/' + 'd' * 240\nnt.mkdir(deep)\nnt.close(nt.open(deep + '/f', nt.O_CREAT))\nnt._getdiskusage(deep + '/f')",
         "NotADirectoryError: [WinError 267] "},
        {"len(nt._getdiskusage(deep))", "2"},
        // Every name of drive C: is on the one volume whose root is C:\, whatever its length.
        {"nt._getvolumepathname(D), nt._getvolumepathname(D.encode()), nt._getvolumepathname(deep + '/' + 'x' * 300)",
         "('C:\\\\', b'C:\\\\', 'C:\\\\')"},
    };
    for (const Case &c : cases) {
        std::string got = run(c.expr);
        // Error cases compare by their leading text: the Windows message varies.
        EXPECT_EQ(got.substr(0, strlen(c.want)), c.want) << c.expr;
    }
}

TEST_F(Nt, TimeStampsTruncationAndPipes) {
    writeHostFile("f.txt", "0123456789");
    exec("P = D + '/f.txt'\n");
    const Case cases[] = {
        {"nt.utime(P, (1000000000, 1500000000.5))\ns = nt.stat(P)\n(s.st_atime, s.st_mtime)",
         "(1000000000.0, 1500000000.5)"},
        {"nt.utime(P, ns=(5 * 10**9 + 7, 6 * 10**9))\nnt.stat(P).st_atime_ns", "5000000000"},
        {"nt.utime(P)\nnt.stat(P).st_mtime > 1500000000", "True"},
        // The times go through the file's handle as FILETIMEs: before 1601, or past what one
        // holds, the system refuses them and the file keeps its times.
        {"nt.utime(P, (7, 8))\nnt.utime(P, (-11644473601, 8))", "OSError: [WinError 87] "},
        {"nt.utime(P, (2**62, 8))", "OSError: [WinError 87] "},
        {"nt.stat(P).st_mtime", "8.0"},
        {"fd = nt.open(P, nt.O_RDONLY)\nnt.utime(P, (9, 10))\nnt.close(fd)\nnt.stat(P).st_mtime", "10.0"},
        {"nt.utime(D + '/f.txt/x')", "FileNotFoundError: [WinError 3] "},
        {"nt.utime(P, (1, 2), ns=(1, 2))", "ValueError: utime: you may specify either 'times' or 'ns' but not both"},
        {"nt.utime(P, [1, 2])", "TypeError: utime: 'times' must be either a tuple of two numbers or None"},
        {"nt.utime(P, ns=[1, 2])", "TypeError: utime: 'ns' must be a tuple of two ints"},
        {"nt.utime(P, follow_symlinks=False)", "NotImplementedError: utime: follow_symlinks unavailable on this platform"},
        {"nt.truncate(P, 4)\nnt.stat(P).st_size", "4"},
        {"fd = nt.open(P, nt.O_RDWR)\nnt.truncate(fd, 2)\nnt.fsync(fd)\nnt.close(fd)\nnt.stat(P).st_size", "2"},
        // The C runtime's flush takes any refusal for a bad descriptor: a pipe keeps nothing to flush.
        {"r, w = nt.pipe()\ntry:\n    nt.fsync(r)\nfinally:\n    nt.close(r)\n    nt.close(w)", "OSError: [Errno 9] Bad file descriptor"},
        {"r, w = nt.pipe()\nnt.write(w, b'ab')\nnt.close(w)\ndata = nt.read(r, 10)\nnt.close(r)\ndata", "b'ab'"},
        {"r, w = nt.pipe()\nflags = (nt.get_inheritable(r), nt.get_inheritable(w))\nnt.close(r)\nnt.close(w)\nflags",
         "(False, False)"},
        {"nt.waitstatus_to_exitcode(3 << 8)", "3"},
        {"nt.waitstatus_to_exitcode(-1)", "OverflowError: can't convert negative"},
        {"nt.waitstatus_to_exitcode(2 ** 64 - 1)", "ValueError: invalid exit code: 72057594037927935"},
        {"nt.get_terminal_size(1, 2)", "TypeError: get_terminal_size expected at most 1 argument, got 2"},
        {"nt.get_terminal_size(nt.open(P, nt.O_RDONLY))", "OSError: "},
        {"nt._is_inputhook_installed(), nt._inputhook()", "(False, 0)"},
        {"nt.getppid() > 0 and nt.getppid() != nt.getpid()", "True"},
        {"nt.system('exit 3')", "3"},
        {"nt.system(None)", "TypeError: system() argument 'command' must be str, not None"},
        {"r, w = nt.pipe()\nnt.set_blocking(r, False)\nb = (nt.get_blocking(r), nt.get_blocking(w))\nnt.close(r)\nnt.close(w)\nb",
         "(False, True)"},
        {"nt._findfirstfile(P)", "'f.txt'"},
        {"nt._findfirstfile(D + '/nope')", "FileNotFoundError"},
        {"nt.kill(-5, 9)", "OSError: [WinError 87]"},
        {"nt.kill(1)", "TypeError: kill expected 2 arguments, got 1"},
    };
    for (const Case &c : cases) {
        std::string got = run(c.expr);
        EXPECT_EQ(got.substr(0, strlen(c.want)), c.want) << c.expr;
    }
}

TEST_F(Nt, StatModuleModeTestsConstantsAndFilemode) {
    exec("import _stat\n");
    const Case cases[] = {
        {"_stat.S_ISDIR(0o40755), _stat.S_ISDIR(0o100644), _stat.S_ISREG(0o100644)", "(True, False, True)"},
        {"_stat.S_IMODE(0o104755), _stat.S_IFMT(0o104755)", "(2541, 32768)"},
        {"_stat.filemode(0o104755), _stat.filemode(0o1000), _stat.filemode(0xFFFF)",
         "('-rwsr-xr-x', '?--------T', '?rwsrwsrwt')"},
        {"_stat.S_ISDOOR(0o100644), _stat.S_ISPORT(0), _stat.S_ISWHT(0)", "(False, False, False)"},
        {"_stat.S_ISDOOR('x')", "TypeError: 'str' object cannot be interpreted as an integer"},
        {"_stat.S_ISDOOR(65536)", "OverflowError: mode out of range"},
        {"_stat.S_ISDOOR(-1)", "OverflowError"},
        {"_stat.SF_SETTABLE, _stat.IO_REPARSE_TAG_SYMLINK, _stat.UF_HIDDEN", "(-65536, 2684354572, 32768)"},
        {"class M:\n    def __index__(self): return 0o100644\n_stat.S_ISREG(M())", "True"},
        {"_stat.S_IFDIR, _stat.ST_CTIME, _stat.FILE_ATTRIBUTE_VIRTUAL", "(16384, 9, 65536)"},
    };
    for (const auto &c : cases) {
        std::string got = run(c.expr);
        EXPECT_EQ(got.substr(0, strlen(c.want)), c.want) << c.expr;
    }
}

/// The host file's contents, or "(gone)" when there is none.
std::string hostContents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(gone)";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// A program stopped (SIGSTOP, a debugger) while it holds bytes of the user's sharing gate
/// file: a child that locks them as a program of this runtime does and is stopped there. It
/// is killed when the object goes, or sooner by end().
class StoppedGateHolder {
public:
    explicit StoppedGateHolder(std::initializer_list<off_t> gates) : gates_(gates) {
        char gateFile[64];
        snprintf(gateFile, sizeof gateFile, "/dev/shm/kvshare-%lu", static_cast<unsigned long>(geteuid()));
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only calls a child of a threaded program may make.
            ::close(ready[0]);
            int fd = ::open(gateFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) _exit(1);
            for (off_t at : gates_) {
                struct flock fl{};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                fl.l_start = at;
                fl.l_len = 1;
                if (fcntl(fd, F_OFD_SETLKW, &fl) != 0) _exit(1);
            }
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) _exit(1);
            raise(SIGSTOP);
            for (;;) pause();
        }
        ::close(ready[1]);
        char byte = 0;
        int status = 0;
        stopped_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && waitpid(pid_, &status, WUNTRACED) == pid_ &&
                   WIFSTOPPED(status);
        ::close(ready[0]);
    }
    ~StoppedGateHolder() { end(); }
    StoppedGateHolder(const StoppedGateHolder &) = delete;
    StoppedGateHolder &operator=(const StoppedGateHolder &) = delete;

    bool stopped() const { return stopped_; }
    /// The program is killed: what it held goes with it.
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::vector<off_t> gates_;
    pid_t pid_ = -1;
    bool stopped_ = false;
};

/// Where the user's gate file keeps the gates of the host file at path (see SharingGatesOf),
/// or nothing when it is not there.
struct Gates {
    bool found = false;
    off_t weighing = 0, acting = 0;
};
Gates gatesOf(const std::string &path) {
    Gates g;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return g;
    kv::win::SharingGatesOf(st.st_dev, st.st_ino, &g.weighing, &g.acting);
    g.found = true;
    return g;
}

/// How many records of the user's register of temporary files that no program holds list the
/// file at host path `real` (its full name, links resolved).
int unheldRecordsNaming(const std::string &real) {
    char folder[64];
    snprintf(folder, sizeof folder, "/dev/shm/kvtemp-%lu", static_cast<unsigned long>(geteuid()));
    DIR *records = opendir(folder);
    if (!records) return 0;
    const std::string entry = ":" + real + std::string(1, '\0');
    int found = 0;
    while (dirent *e = readdir(records)) {
        if (e->d_name[0] == '.') continue;
        int fd = openat(dirfd(records), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        // A program holds its own record locked while it runs.
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
            std::string bytes;
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
            if (bytes.find(entry) != std::string::npos) found++;
            flock(fd, LOCK_UN);
        }
        ::close(fd);
    }
    closedir(records);
    return found;
}

/// Whether the host's file system under `folder` keeps user extended attributes, which mark
/// temporary files.
bool keepsUserAttributes(const std::string &folder) {
    std::string probe = folder + "/probe";
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool kept = fsetxattr(fd, "user.ulmar.temporary", "", 0, 0) == 0;
    ::close(fd);
    unlink(probe.c_str());
    return kept;
}

/// The full name of the host path, links resolved, as marks name files.
std::string resolvedPath(const std::string &path) {
    char *resolved = realpath(path.c_str(), nullptr);
    std::string real = resolved ? resolved : "";
    free(resolved);
    return real;
}

/// Sweeps as programs do, at most once a second each, until the host file at `path` holds
/// `contents` ("(gone)" for none) and no record nobody holds names `real` any more, or a minute
/// has passed.
void sweepUntilSettled(const std::string &path, const char *contents, const std::string &real) {
    for (time_t until = time(nullptr) + 60;
         (hostContents(path) != contents || unheldRecordsNaming(real) != 0) && time(nullptr) < until;) {
        kv::win::SweepTemporaryFiles();
        usleep(100000);
    }
}

/// Kavrel code that opens P to be deleted as its handle closes, writes to it and closes it.
constexpr char kWriteAndCloseDeletingHandle[] =
    "h = _winapi.CreateFile(P, _winapi.GENERIC_WRITE, 7, 0, _winapi.OPEN_EXISTING, 0x04000000, 0)\n"
    "_winapi.WriteFile(h, b'written')\n"
    "_winapi.CloseHandle(h)\n";

// A program stopped while it weighs an open of a file holds that file's gate, and nothing
// else waits for it beyond a moment: a removal, rename or replace of a file open nowhere goes
// through, and the file a temporary open or a delete-on-close handle was let in to goes, with
// what was written through it, as that open closes. Weighed without the gate, a removal still
// meets an open that forbids deleting (the C runtime's), which keeps the file and its data.
TEST_F(Nt, AProgramStoppedInAnOpenHoldsNoRemovalOrDeletionUp) {
    exec("import _winapi\n");
    struct Row {
        const char *name;
        const char *act;      // P is the file, Q another one beside it
        const char *movedTo;  // where P's data goes, or null when it goes with P
        bool heldOpen = false;
    };
    const Row rows[] = {
        {"remove", "nt.remove(P)\n", nullptr},
        {"rename", "nt.rename(P, P + '.moved')\n", ".moved"},
        {"replace", "nt.replace(P, Q)\n", ".other"},
        {"temporary-open",
         "fd = nt.open(P, nt.O_RDWR | nt.O_TEMPORARY | nt.O_BINARY)\nnt.write(fd, b'written')\nnt.close(fd)\n",
         nullptr},
        {"delete-on-close-handle",
         "h = _winapi.CreateFile(P, _winapi.GENERIC_READ | _winapi.GENERIC_WRITE, 7, 0, _winapi.OPEN_EXISTING,"
         " 0x04000000, 0)\n_winapi.WriteFile(h, b'written')\n_winapi.CloseHandle(h)\n",
         nullptr},
        {"remove-held-open", "nt.remove(P)", nullptr, true},
        {"rename-held-open", "nt.rename(P, P + '.moved')", nullptr, true},
        {"replace-held-open", "nt.replace(P, Q)", nullptr, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string p = dir + "/" + row.name, q = p + ".other";
        writeHostFile(row.name, "old");
        writeHostFile(std::string(row.name) + ".other", "other");
        exec(("P = D + '/" + std::string(row.name) + "'\nQ = P + '.other'\n").c_str());
        if (row.heldOpen) exec("held = nt.open(P, nt.O_RDWR | nt.O_BINARY)\n");
        Gates pg = gatesOf(p), qg = gatesOf(q);
        ASSERT_TRUE(pg.found && qg.found);
        StoppedGateHolder holder({pg.weighing, qg.weighing});
        ASSERT_TRUE(holder.stopped());
        if (row.heldOpen) {
            EXPECT_EQ(run(row.act).substr(0, 31), "PermissionError: [WinError 32] ");
            exec("nt.close(held)\n");
            EXPECT_EQ(hostContents(p), "old");
            continue;
        }
        EXPECT_EQ(run(row.act), "None");
        EXPECT_EQ(hostContents(p), "(gone)");
        if (row.movedTo) {
            EXPECT_EQ(hostContents(p + row.movedTo), "old");
        }
    }
}

// A program stopped while it removes or renames a file (between its look at the name and
// its act) holds the gate that act takes, which no other act may pass by: a removal meets
// the file as busy. A deletion let in meanwhile is owed, not lost: its file keeps its mark,
// and goes at the first look at its name once the gate is free, or, when its program has
// ended by then, at a later program's sweep.
TEST_F(Nt, ADeletionAStoppedRemoverHoldsUpIsOwed) {
    if (!keepsUserAttributes(dir)) GTEST_SKIP() << "the host's file system keeps no user attributes";
    const std::string real = resolvedPath(dir);
    ASSERT_FALSE(real.empty());
    exec("import _winapi\n");
    // Its handle let in and closed with the gate held, by this program or by one that ends.
    enum class Who { ThisProgram, EndedProgram };
    struct Row {
        const char *name;
        Who who;
    };
    const Row rows[] = {{"this-program", Who::ThisProgram}, {"ended-program", Who::EndedProgram}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string p = dir + "/" + row.name;
        writeHostFile(row.name, "old");
        exec(("P = D + '/" + std::string(row.name) + "'\n").c_str());
        Gates pg = gatesOf(p);
        ASSERT_TRUE(pg.found);
        StoppedGateHolder holder({pg.acting});
        ASSERT_TRUE(holder.stopped());
        EXPECT_EQ(run("nt.remove(P)").substr(0, 29), "PermissionError: [WinError 32");
        if (row.who == Who::ThisProgram) {
            exec(kWriteAndCloseDeletingHandle);
            holder.end();
            EXPECT_EQ(run("nt.stat(P)").substr(0, 28), "FileNotFoundError: [WinError");
            EXPECT_EQ(hostContents(p), "(gone)");
        } else {
            std::u16string wide;
            for (char c : "C:" + p) wide += static_cast<char16_t>(c);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                HANDLE h = kv::win::CreateFileW(reinterpret_cast<const Kv_wchar *>(wide.c_str()), GENERIC_WRITE, 7,
                                                nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
                DWORD wrote = 0;
                bool ok = h != INVALID_HANDLE_VALUE && kv::win::WriteFile(h, "written", 7, &wrote, nullptr) &&
                          kv::win::CloseFileHandle(h);
                kv::win::CrtRemoveTemporaries();   // as its exit lets go
                _exit(ok ? 0 : 1);
            }
            int status = -1;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_EQ(status, 0);
            holder.end();
        }
        // Sweeps come at most once a second, in this program and in every other of the user's;
        // what was owed goes, and so does the record that listed it.
        const std::string named = real + "/" + row.name;
        sweepUntilSettled(p, "(gone)", named);
        EXPECT_EQ(hostContents(p), "(gone)");
        EXPECT_EQ(unheldRecordsNaming(named), 0);
    }
}

// The deletion such a close owes is the file's deletion all the same, as on Windows, where the
// file went with its last handle: while the gate stays held, a program that meets the name
// (the closer or another; an open, a listing, an exclusive create) finds it gone, the file
// goes as it is met, and whatever was made under the name since stays.
TEST_F(Nt, AnOwedDeletionIsNotUndoneByThoseThatMeetTheName) {
    if (!keepsUserAttributes(dir)) GTEST_SKIP() << "the host's file system keeps no user attributes";
    const std::string real = resolvedPath(dir);
    ASSERT_FALSE(real.empty());
    exec("import _winapi\n");
    struct Row {
        const char *name;
        const char *meets;   // Kavrel code run by the closer; null: another program opens the file
        const char *want;    // what it gives (a prefix)
        const char *after;   // the host file once the gate is free and a program has swept
    };
    const Row rows[] = {
        {"closer-opens", "nt.open(P, nt.O_RDONLY)", "FileNotFoundError", "(gone)"},
        {"closer-lists", "N in nt.listdir(D)", "False", "(gone)"},
        {"closer-makes", "fd = nt.open(P, nt.O_CREAT | nt.O_EXCL | nt.O_WRONLY | nt.O_BINARY)\n"
                         "nt.write(fd, b'fresh')\nnt.close(fd)\n", "None", "fresh"},
        {"other-opens", nullptr, "2", "(gone)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string p = dir + "/" + row.name;
        writeHostFile(row.name, "old");
        exec(("N = '" + std::string(row.name) + "'\nP = D + '/' + N\n").c_str());
        Gates pg = gatesOf(p);
        ASSERT_TRUE(pg.found);
        StoppedGateHolder holder({pg.acting});
        ASSERT_TRUE(holder.stopped());
        exec(kWriteAndCloseDeletingHandle);
        if (row.meets) {
            EXPECT_EQ(run(row.meets).substr(0, strlen(row.want)), row.want);
        } else {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                int fd = kv::win::crtOpen(p.c_str(), kv::win::CRT_O_RDONLY | kv::win::CRT_O_BINARY, 0);
                _exit(fd >= 0 ? 0 : errno);
            }
            int status = -1;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(std::to_string(WEXITSTATUS(status)), row.want);
        }
        holder.end();
        const std::string named = real + "/" + row.name;
        sweepUntilSettled(p, row.after, named);
        EXPECT_EQ(hostContents(p), row.after);
        EXPECT_EQ(unheldRecordsNaming(named), 0);
        unlink(p.c_str());
    }
}

}  // namespace
