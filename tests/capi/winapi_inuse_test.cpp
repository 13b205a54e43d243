// tests/capi/winapi_inuse_test.cpp: the checks of folders and program files in use look only
// at the programs of the register (this runtime's and the ones they started): what a check
// reads stays the same however many other processes run and whatever they hold, a program's
// place goes with it however it ends, and the other threads of a program run on while its
// checks look.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kavrel_fixture.h"
#include "other_processes.h"
#include "test_support.h"
#include "../../windows/winapi.h"
#include "../../windows/winapi_inuse.h"
#include "../../windows/winapi_process.h"
#include "../../windows/winapi_programs.h"

extern char **environ;

namespace {

namespace w = kv::win;

using kvtest::OtherProcesses;
using kvtest::TempDir;
using kvtest::writeFile;

std::u16string wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readLink(const char *path) {
    char text[PATH_MAX];
    ssize_t n = readlink(path, text, sizeof text);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

/// A program started as Kavrel code starts one (so it gets a place in the register), running
/// `program` in `folder` until the object goes.
class Started {
public:
    Started(const std::string &program, const std::string &folder) {
        std::u16string app = wide(program), dir = wide(folder), line = u"sleep 600";
        w::KvProcessInformation info{};
        if (w::CreateProcessW(reinterpret_cast<const Kv_wchar *>(app.c_str()), reinterpret_cast<Kv_wchar *>(line.data()),
                              0, 0, nullptr, reinterpret_cast<const Kv_wchar *>(dir.c_str()), nullptr, &info)) {
            process_ = info.hProcess;
            pid_ = static_cast<pid_t>(info.dwProcessId);
            w::CloseHandle(info.hThread);
        }
    }
    ~Started() { end(); }
    Started(const Started &) = delete;
    Started &operator=(const Started &) = delete;
    bool ok() const { return process_ != nullptr; }
    pid_t pid() const { return pid_; }
    /// Waits (at most 10 s) until the program sleeps, its start done: the host's loader opens
    /// files of its own as it starts, which a count of descriptors would meet.
    bool settled() const {
        std::string at = "/proc/" + std::to_string(pid_) + "/syscall";
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::ifstream in(at);
            std::string call;
            // clock_nanosleep or nanosleep, where the program waits out its time.
            if ((in >> call) && (call == "230" || call == "35")) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void end() {
        if (!process_) return;
        w::TerminateProcess(process_, 1);
        w::WaitForSingleObject(process_, 10000);
        w::CloseHandle(process_);
        process_ = nullptr;
    }

private:
    HANDLE process_ = nullptr;
    pid_t pid_ = 0;
};

/// What one check answered and what it looked at.
struct Looked {
    DWORD answer;
    w::InUseLooks looks;
};

Looked look(const std::function<DWORD()> &check) {
    w::InUseLooks before = w::InUseLooksSoFar();
    DWORD answer = check();
    w::InUseLooks after = w::InUseLooksSoFar();
    return Looked{answer, {after.programs - before.programs, after.descriptors - before.descriptors,
                           after.maps - before.maps, after.published - before.published}};
}

/// A register of the test's own, so that the programs others run on the machine stay out of
/// what is counted; the user's again when the object goes.
class OwnRegister {
public:
    explicit OwnRegister(const std::string &path) { w::UseProgramRegister(path.c_str()); }
    ~OwnRegister() { w::UseProgramRegister(nullptr); }
};

/// A folder with what the tests use: a program file (a copy of a host program) run by a
/// started program that works in the folder's "sub"; and a folder "quiet" that only other
/// processes use, with a file they hold and a file with an execute bit nobody runs.
struct Scene {
    explicit Scene(const TempDir &dir)
        : folder(dir.file("folder")), sub(folder + "/sub"), program(folder + "/sleep.exe"),
          other(folder + "/other"), quiet(dir.file("quiet")), held(quiet + "/held"), tool(quiet + "/tool.exe") {}
    bool make() const {
        return mkdir(folder.c_str(), 0755) == 0 && mkdir(sub.c_str(), 0755) == 0 &&
               writeFile(program, readFile("/bin/sleep"), 0755) && writeFile(other, "other", 0644) &&
               mkdir(quiet.c_str(), 0755) == 0 && writeFile(held, "held", 0644) && writeFile(tool, "tool", 0755);
    }
    std::string folder, sub, program, other, quiet, held, tool;
};

// Every check reads the register's programs (this one and the started one) and nothing of the
// 500 other processes, which work in "quiet" and hold 200 descriptors each of a file there: the
// answers and the count of programs, descriptors and maps read are the same before and after
// they start. Before, each check read every process of the machine, and the rename of "quiet"
// read all of their descriptors and maps.
TEST(InUse, LooksStayTheSameBesideOtherProcesses) {
    TempDir dir("inuse");
    OwnRegister reg(dir.file("register"));
    Scene scene(dir);
    ASSERT_TRUE(scene.make());
    OtherProcesses others;
    Started started(scene.program, scene.sub);
    ASSERT_TRUE(started.ok() && started.settled());
    struct Row {
        const char *what;
        std::function<DWORD()> check;
        DWORD answer;
    };
    const Row rows[] = {
        {"rename of a folder where a started program works and runs from",
         [&] { return w::FolderInUse(scene.folder.c_str(), false); }, ERROR_ACCESS_DENIED},
        {"removal of the folder it works in", [&] { return w::FolderInUse(scene.sub.c_str(), true); },
         ERROR_SHARING_VIOLATION},
        {"removal of the program file it runs", [&] { return w::ProgramFileInUse(scene.program.c_str()); },
         ERROR_ACCESS_DENIED},
        {"rename of a folder only other processes use", [&] { return w::FolderInUse(scene.quiet.c_str(), false); },
         0},
        {"removal of that folder", [&] { return w::FolderInUse(scene.quiet.c_str(), true); }, 0},
        {"removal of a program file nobody of ours runs", [&] { return w::ProgramFileInUse(scene.tool.c_str()); },
         0},
    };
    std::vector<Looked> alone;
    for (const Row &row : rows) {
        alone.push_back(look(row.check));
        EXPECT_EQ(alone.back().answer, row.answer) << row.what;
        // This program and the started one, and no other.
        EXPECT_GE(alone.back().looks.programs, 1u) << row.what;
        EXPECT_LE(alone.back().looks.programs, 2u) << row.what;
    }
    // The rename of "quiet" reads everything of both: their descriptors and maps.
    EXPECT_EQ(alone[3].looks.programs, 2u);
    EXPECT_EQ(alone[3].looks.maps, 2u);
    EXPECT_GT(alone[3].looks.descriptors, 0u);
    ASSERT_TRUE(others.start(500, 200, scene.quiet, scene.held));
    for (size_t i = 0; i < std::size(rows); i++) {
        Looked beside = look(rows[i].check);
        EXPECT_EQ(beside.answer, rows[i].answer) << rows[i].what;
        EXPECT_EQ(beside.looks.programs, alone[i].looks.programs) << rows[i].what;
        EXPECT_EQ(beside.looks.descriptors, alone[i].looks.descriptors) << rows[i].what;
        EXPECT_EQ(beside.looks.maps, alone[i].looks.maps) << rows[i].what;
    }
}

// A program's place goes with it however it ends: a started one ended by its starter, and one
// of this runtime's killed (its place then left as it was, found free by the next look). A
// program started by one that is killed keeps its place while it runs, whatever program it
// is, and it goes when that program ends. Nothing is left to sweep.
TEST(InUse, PlacesGoWithTheirPrograms) {
    TempDir dir("inuse");
    OwnRegister reg(dir.file("register"));
    Scene scene(dir);
    ASSERT_TRUE(scene.make());
    auto programs = [] {
        w::InUseLooks looks = look([] { return w::FolderInUse("/", true); }).looks;
        return looks.programs + looks.published;
    };
    ASSERT_EQ(programs(), 1u);   // this one
    {
        Started started(scene.program, scene.sub);
        ASSERT_TRUE(started.ok());
        EXPECT_EQ(programs(), 2u);
        EXPECT_EQ(w::FolderInUse(scene.sub.c_str(), true), ERROR_SHARING_VIOLATION);
    }
    EXPECT_EQ(programs(), 1u);
    EXPECT_EQ(w::FolderInUse(scene.sub.c_str(), true), 0u);

    // A program of ours that takes its place and starts one, then is killed with it running.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        w::RegisterThisProgram();
        Started inner(scene.program, scene.sub);
        pid_t innerPid = inner.ok() ? inner.pid() : 0;
        if (write(ready[1], &innerPid, sizeof innerPid) != sizeof innerPid) _exit(1);
        pause();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(ready[1]);
    pid_t innerPid = 0;
    ssize_t n = read(ready[0], &innerPid, sizeof innerPid);
    close(ready[0]);
    // Neither outlives the test, whatever it finds.
    struct Ended {
        pid_t forked, inner;
        ~Ended() {
            if (inner > 0) kill(inner, SIGKILL);
            if (forked > 0 && kill(forked, SIGKILL) == 0) waitpid(forked, nullptr, 0);
        }
    } ended{pid, innerPid};
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof innerPid));
    ASSERT_GT(innerPid, 0);
    EXPECT_EQ(programs(), 3u);   // this one, the forked one and the program it started
    EXPECT_EQ(w::FolderInUse(scene.sub.c_str(), true), ERROR_SHARING_VIOLATION);
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    ended.forked = 0;
    // The program it started runs on and goes on holding its folder and its file, as long as
    // it runs: no runtime program is left to hold its place.
    EXPECT_EQ(programs(), 2u);
    EXPECT_EQ(w::FolderInUse(scene.sub.c_str(), true), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(w::FolderInUse(scene.sub.c_str(), false), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(w::FolderInUse(scene.folder.c_str(), false), ERROR_ACCESS_DENIED);
    EXPECT_EQ(w::ProgramFileInUse(scene.program.c_str()), ERROR_ACCESS_DENIED);
    // Its end lets them go; the host's first process reaps it meanwhile.
    kill(innerPid, SIGKILL);
    ended.inner = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (programs() != 1u && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(programs(), 1u);
    EXPECT_EQ(w::FolderInUse(scene.sub.c_str(), true), 0u);
    EXPECT_EQ(w::ProgramFileInUse(scene.program.c_str()), 0u);
}

// A started program's file counts from the moment the start returns, as Windows maps a
// process's image before CreateProcess returns: the host lets the starter go on while the
// program is still being mapped, and a look made at once found nothing below the folder.
TEST(InUse, AStartedProgramCountsAtOnce) {
    TempDir dir("inuse");
    OwnRegister reg(dir.file("register"));
    Scene scene(dir);
    ASSERT_TRUE(scene.make());
    std::string image = readFile(scene.program);
    for (int round = 0; round < 50; round++) {
        // A file of its own each round, so that no round finds the last one's pages ready.
        std::string folder = dir.file(("round" + std::to_string(round)).c_str()), program = folder + "/run.exe";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_TRUE(writeFile(program, image, 0755));
        Started started(program, dir.path());
        ASSERT_TRUE(started.ok());
        EXPECT_EQ(w::FolderInUse(folder.c_str(), false), ERROR_ACCESS_DENIED) << round;
        EXPECT_EQ(w::ProgramFileInUse(program.c_str()), ERROR_ACCESS_DENIED) << round;
    }
}


// Beside 200 idle programs of this runtime, a check reads what they published in the register
// and looks into none of them but those that use what it asks about: the answers are right, and
// the programs, descriptors and maps looked into stay as few as beside none. Before, every
// check looked into each program: its current folder, its program, and for a rename its every
// descriptor and its whole map.
TEST(InUse, ChecksReadWhatRuntimeProgramsPublish) {
    TempDir dir("inuse");
    OwnRegister reg(dir.file("register"));
    Scene scene(dir);
    ASSERT_TRUE(scene.make());
    std::string work = dir.file("work"), busy = dir.file("busy"), self = readLink("/proc/self/exe");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
    struct Row {
        const char *what;
        std::function<DWORD()> check;
        DWORD answer;
    };
    const Row rows[] = {
        {"rename of a folder nobody uses", [&] { return w::FolderInUse(scene.quiet.c_str(), false); }, 0},
        {"removal of a folder nobody works in", [&] { return w::FolderInUse(scene.sub.c_str(), true); }, 0},
        {"removal of a program file nobody runs", [&] { return w::ProgramFileInUse(scene.tool.c_str()); }, 0},
    };
    std::vector<Looked> alone;
    for (const Row &row : rows) {
        alone.push_back(look(row.check));
        ASSERT_EQ(alone.back().answer, row.answer) << row.what;
    }
    kvtest::IdleRuntimePrograms idle;
    ASSERT_TRUE(idle.start(200, work, busy));
    for (size_t i = 0; i < std::size(rows); i++) {
        Looked beside = look(rows[i].check);
        EXPECT_EQ(beside.answer, rows[i].answer) << rows[i].what;
        // A summary may name a folder nobody uses, rarely: a look or two more, never one each.
        EXPECT_LE(beside.looks.programs, alone[i].looks.programs + 2) << rows[i].what;
        EXPECT_LE(beside.looks.maps, alone[i].looks.maps + 2) << rows[i].what;
        EXPECT_LE(beside.looks.descriptors, alone[i].looks.descriptors + 200) << rows[i].what;
    }
    // What they use is found all the same, from what they published.
    const Row used[] = {
        {"rename of the folder where they hold files", [&] { return w::FolderInUse(busy.c_str(), false); },
         ERROR_ACCESS_DENIED},
        {"rename of the folder above where they work", [&] { return w::FolderInUse(work.c_str(), false); },
         ERROR_ACCESS_DENIED},
        {"removal of a folder one works in", [&] { return w::FolderInUse((work + "/7").c_str(), true); },
         ERROR_SHARING_VIOLATION},
        {"removal of the program file they run", [&] { return w::ProgramFileInUse(self.c_str()); },
         ERROR_ACCESS_DENIED},
    };
    for (const Row &row : used) {
        Looked found = look(row.check);
        EXPECT_EQ(found.answer, row.answer) << row.what;
        // The first that uses it ends the looks.
        EXPECT_LE(found.looks.programs, 3u) << row.what;
    }
}
// What another program published counts only while its record is whole. Each row damages the
// record of an idle program beside the check, keeping its head (magic, id, start): the
// file cut inside the records and grown back by a later write, and the summary zeroed. Before,
// such a record read as one that holds nothing, and the folder where they hold files was let
// go to a rename, the one where one works to a removal.
TEST(InUse, ARecordNotWholeSendsTheCheckIntoTheProgram) {
    TempDir dir("inuse");
    constexpr size_t kHead = 16;   // magic, id, start
    const char kMagic[] = {0x4B, 0x76, 0x50, 0x68};
    struct Damage {
        const char *what;
        std::function<bool(const std::string &published, const std::vector<off_t> &records)> apply;
    };
    const Damage damages[] = {
        {"cut inside the records and grown back",
         [](const std::string &published, const std::vector<off_t> &records) {
             struct stat st;
             if (stat(published.c_str(), &st) != 0 || truncate(published.c_str(), records.front() + kHead + 8) != 0)
                 return false;
             int fd = open(published.c_str(), O_WRONLY | O_CLOEXEC);
             char last = 0;
             bool ok = fd >= 0 && pwrite(fd, &last, 1, st.st_size - 1) == 1;
             if (fd >= 0) close(fd);
             return ok;
         }},
        {"summary zeroed behind the head",
         [](const std::string &published, const std::vector<off_t> &records) {
             int fd = open(published.c_str(), O_WRONLY | O_CLOEXEC);
             const std::string zeros(sizeof(w::PublishedHolds), '\0');
             bool ok = fd >= 0;
             for (off_t at : records)
                 ok = ok && pwrite(fd, zeros.data(), zeros.size(), at + kHead) == static_cast<ssize_t>(zeros.size());
             if (fd >= 0) close(fd);
             return ok;
         }},
    };
    int round = 0;
    for (const Damage &damage : damages) {
        std::string own = dir.file(("round" + std::to_string(round++)).c_str());
        ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
        std::string work = own + "/work", busy = own + "/busy", registerPath = own + "/register";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
        OwnRegister reg(registerPath);
        kvtest::IdleRuntimePrograms idle;
        ASSERT_TRUE(idle.start(1, work, busy));
        ASSERT_EQ(w::FolderInUse(busy.c_str(), false), ERROR_ACCESS_DENIED) << damage.what;
        // The idle program's record: a head naming another process than this one.
        std::string text = readFile(registerPath + ".published");
        std::vector<off_t> records;
        for (size_t at = 0; at + kHead <= text.size(); at += 8) {
            int32_t pid;
            memcpy(&pid, text.data() + at + 4, sizeof pid);
            if (memcmp(text.data() + at, kMagic, 4) == 0 && pid > 0 && pid != getpid())
                records.push_back(static_cast<off_t>(at));
        }
        ASSERT_EQ(records.size(), 1u) << damage.what;
        ASSERT_TRUE(damage.apply(registerPath + ".published", records)) << damage.what;
        EXPECT_EQ(w::FolderInUse(busy.c_str(), false), ERROR_ACCESS_DENIED) << damage.what;
        EXPECT_EQ(w::FolderInUse((work + "/0").c_str(), true), ERROR_SHARING_VIOLATION) << damage.what;
        EXPECT_EQ(w::FolderInUse(work.c_str(), false), ERROR_ACCESS_DENIED) << damage.what;
    }
}

// Whether another thread ran while the checking thread was in a look: the first look of a call
// waits until the other thread has taken the interpreter lock once more (at most 10 s). A look
// made with the lock held leaves that thread no way to run and fails the row.
std::atomic<long> ticks{0};
std::atomic<int> watchedLooks{0};
std::atomic<bool> ranDuringLook{false};

void waitForAnotherThread() {
    if (watchedLooks.fetch_add(1) != 0) return;
    long before = ticks.load();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ticks.load() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ranDuringLook = ticks.load() != before;
}

class InUseThreads : public kvtest::KavrelCode {};

// The calls of Kavrel code that look at what programs use let the interpreter lock go while
// they look: another thread of the program takes it and runs meanwhile.
TEST_F(InUseThreads, AnotherThreadRunsDuringTheLooks) {
    TempDir dir("inuse");
    OwnRegister reg(dir.file("register"));
    Scene scene(dir);
    ASSERT_TRUE(scene.make());
    Started started(scene.program, scene.sub);
    ASSERT_TRUE(started.ok());
    std::string names = "import nt, _winapi\nFOLDER = '" + scene.folder + "'\nSUB = '" + scene.sub +
                        "'\nPROGRAM = '" + scene.program + "'\nOTHER = '" + scene.other +
                        "'\ndef failure(call):\n    try:\n        call()\n    except OSError as e:\n"
                        "        return e.winerror, e.errno\n";
    exec(names.c_str());
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            KvGILState_STATE st = KvGILState_Ensure();
            ticks++;
            KvGILState_Release(st);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    w::WatchInUseLooks(waitForAnotherThread);
    // (the call, its refusal as (winerror, errno))
    const Case rows[] = {
        {"failure(lambda: nt.rename(FOLDER, FOLDER + '.moved'))", "(5, 13)"},
        {"failure(lambda: nt.replace(FOLDER, FOLDER + '.moved'))", "(5, 13)"},
        {"failure(lambda: nt.rmdir(SUB))", "(32, 13)"},
        {"failure(lambda: nt.remove(PROGRAM))", "(5, 13)"},
        {"failure(lambda: nt.unlink(PROGRAM))", "(5, 13)"},
        {"failure(lambda: nt.replace(OTHER, PROGRAM))", "(5, 13)"},
        {"failure(lambda: nt.open(PROGRAM, nt.O_RDONLY | nt.O_TEMPORARY))", "(None, 13)"},
        {"failure(lambda: _winapi.CreateFile(PROGRAM, _winapi.GENERIC_READ, 7, 0, _winapi.OPEN_EXISTING, "
         "0x04000000, 0))",
         "(5, 13)"},
    };
    for (const Case &row : rows) {
        watchedLooks = 0;
        ranDuringLook = false;
        EXPECT_EQ(run(row.expr), row.want) << row.expr;
        EXPECT_GT(watchedLooks.load(), 0) << row.expr;
        EXPECT_TRUE(ranDuringLook.load()) << row.expr;
    }
    w::WatchInUseLooks(nullptr);
    stop = true;
    Kv_BEGIN_ALLOW_THREADS
    ticker.join();
    Kv_END_ALLOW_THREADS
}

}  // namespace
