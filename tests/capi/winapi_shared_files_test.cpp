// tests/capi/winapi_shared_files_test.cpp: the files the user's programs share to coordinate
// (the places of the sweeps, the register of running programs) are the user's to cut short,
// fill with anything, remove or replace: no program ends for it, and the checks of what is in
// use go on finding the running programs.

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "../../windows/winapi.h"
#include "../../windows/winapi_inuse.h"
#include "../../windows/winapi_process.h"
#include "../../windows/winapi_programs.h"
#include "../../windows/winapi_sweep_cursor.h"

namespace {

namespace w = kv::win;

using kvtest::TempDir;
using kvtest::writeFile;

std::string readFile(const std::string &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    return text;
}

/// Whether `path` is a regular file only this user may use, and no link.
bool ownFile(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

/// Runs `body` in a forked child: its exit status (0 when body returned true), or -signal when
/// a signal ended it, so that a fault ends the row, not the test program.
int inChild(const std::function<bool()> &body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1000;
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

/// What the user does to a shared file at `path`, which stays a file of theirs elsewhere
/// (`elsewhere`) where the row replaces it.
struct Damage {
    const char *what;
    std::function<bool(const std::string &path, const std::string &elsewhere)> apply;
    bool replaces;   // the name no longer leads to the file the programs have open
};

const Damage kDamages[] = {
    {"cut to nothing", [](const std::string &p, const std::string &) { return truncate(p.c_str(), 0) == 0; }, false},
    {"cut to 3 bytes", [](const std::string &p, const std::string &) { return truncate(p.c_str(), 3) == 0; }, false},
    {"written over with 0xFF",
     [](const std::string &p, const std::string &) { return writeFile(p, std::string(4096, '\xFF'), 0600); }, false},
    {"removed", [](const std::string &p, const std::string &) { return unlink(p.c_str()) == 0; }, true},
    {"replaced by a folder",
     [](const std::string &p, const std::string &e) { return rename(p.c_str(), e.c_str()) == 0 && mkdir(p.c_str(), 0700) == 0; },
     true},
    {"replaced by a link to a file of the user's alone",
     [](const std::string &p, const std::string &e) {
         return rename(p.c_str(), e.c_str()) == 0 && writeFile(e + ".target", "target", 0600) &&
                symlink((e + ".target").c_str(), p.c_str()) == 0;
     },
     true},
    {"given to others to read", [](const std::string &p, const std::string &) { return chmod(p.c_str(), 0644) == 0; },
     true},
};

/// The names beside `path` that hold what stood at it once: "<path>.aside" and any other
/// name of that kind.
std::vector<std::string> asidesOf(const std::string &path) {
    std::string folder = path.substr(0, path.rfind('/')), prefix = path.substr(path.rfind('/') + 1) + ".aside";
    std::vector<std::string> found;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *entry = readdir(d))
            if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) found.push_back(entry->d_name);
        closedir(d);
    }
    return found;
}

/// After a row: the name leads to a file of the user's alone again, a link's target is as it
/// was (never followed), and nothing that stood at the name is left beside it.
void expectMadeAnew(const Damage &damage, const std::string &path, const std::string &elsewhere) {
    EXPECT_TRUE(ownFile(path)) << damage.what;
    EXPECT_EQ(asidesOf(path), std::vector<std::string>{}) << damage.what;
    if (access((elsewhere + ".target").c_str(), F_OK) == 0) {
        EXPECT_EQ(readFile(elsewhere + ".target"), "target") << damage.what;
    }
}

// The places of the sweeps were a mapped file: one cut short ended every program of the user
// with SIGBUS at its next sweep. Now a program reads and writes them whatever the file has
// become, a sweep after a damage starts from a place again, and a program that opens the file
// afterwards finds a file of the user's alone at its name.
TEST(SharedFiles, TheSweepPlacesSurviveWhatTheUserDoesToThem) {
    for (const Damage &damage : kDamages) {
        TempDir dir("sharedfiles");
        std::string path = dir.file("sweep"), elsewhere = dir.file("sweep.old"), folder = dir.file("swept");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        for (const char *name : {"a", "b", "c"}) ASSERT_TRUE(writeFile(folder + "/" + name, "", 0600));
        int status = inChild([&] {
            w::UseSweepCursorFile(path.c_str());
            auto sweep = [&](w::SweptFolder which, bool *fromFront) {
                DIR *d = w::OpenAtSweepCursor(which, folder.c_str(), fromFront);
                if (!d) return false;
                // A place written over may stand past the last file: nothing to read then.
                (void)readdir(d);
                w::SaveSweepCursor(which, d);
                closedir(d);
                return true;
            };
            bool front = false;
            if (!sweep(w::SweptFolder::Names, &front) || !front) return false;
            if (!damage.apply(path, elsewhere)) return false;
            // This program's open, then a program's that opens the file afresh.
            for (int round = 0; round < 2; round++) {
                if (round == 1) w::UseSweepCursorFile(path.c_str());
                for (auto which : {w::SweptFolder::Names, w::SweptFolder::Pipes}) {
                    if (!sweep(which, &front) || !sweep(which, &front) || front) return false;
                }
            }
            return true;
        });
        EXPECT_EQ(status, 0) << damage.what;
        expectMadeAnew(damage, path, elsewhere);
    }
}

/// A program of this runtime that does nothing, working in `folder`, with its place in the
/// register at `path`; ended with the object.
class IdleProgram {
public:
    IdleProgram(const std::string &path, const std::string &folder) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            w::UseProgramRegister(path.c_str());
            char done = chdir(folder.c_str()) == 0 ? 1 : 0;
            w::RegisterThisProgram();
            if (write(ready[1], &done, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char done = 0;
        ok_ = pid_ > 0 && read(ready[0], &done, 1) == 1 && done == 1;
        close(ready[0]);
    }
    ~IdleProgram() {
        if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
    }
    IdleProgram(const IdleProgram &) = delete;
    IdleProgram &operator=(const IdleProgram &) = delete;
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

/// A host program started as Kavrel code starts one, working in `folder`; ended with the
/// object.
class StartedProgram {
public:
    explicit StartedProgram(const std::string &folder) {
        std::u16string app = u"/bin/sleep", line = u"sleep 600", dir(folder.begin(), folder.end());
        w::KvProcessInformation info{};
        if (w::CreateProcessW(reinterpret_cast<const Kv_wchar *>(app.c_str()), reinterpret_cast<Kv_wchar *>(line.data()),
                              0, 0, nullptr, reinterpret_cast<const Kv_wchar *>(dir.c_str()), nullptr, &info)) {
            process_ = info.hProcess;
            w::CloseHandle(info.hThread);
        }
    }
    ~StartedProgram() {
        if (!process_) return;
        w::TerminateProcess(process_, 1);
        w::WaitForSingleObject(process_, 10000);
        w::CloseHandle(process_);
    }
    StartedProgram(const StartedProgram &) = delete;
    StartedProgram &operator=(const StartedProgram &) = delete;
    bool ok() const { return process_ != nullptr; }

private:
    HANDLE process_ = nullptr;
};

// A register that the user cut short, wrote over, removed, replaced by a folder or a link, or
// gave others to read (and the same done to what the programs publish beside it) hid every
// running program from the checks: a program that opened it
// afterwards could not use it, or found nothing in it. Now a running program that checks or
// starts a program next takes its places anew and carries over the programs it knew of, idle
// ones too, so that a program that opens the register afterwards finds them all: a program
// that does nothing but work in its folder, and a host program started by this one.
TEST(SharedFiles, AReplacedRegisterStillListsTheRunningPrograms) {
    for (const Damage &damage : kDamages) {
        TempDir dir("sharedfiles");
        std::string path = dir.file("register"), elsewhere = dir.file("register.old");
        std::string idleFolder = dir.file("idle"), startedFolder = dir.file("started");
        ASSERT_EQ(mkdir(idleFolder.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(startedFolder.c_str(), 0700), 0);
        w::UseProgramRegister(path.c_str());
        {
            IdleProgram idle(path, idleFolder);
            StartedProgram started(startedFolder);
            ASSERT_TRUE(idle.ok() && started.ok()) << damage.what;
            // A look of this program's before, and one of a program that opens the register
            // afresh (a forked child opens its own).
            auto bothInUse = [&] {
                return w::FolderInUse(idleFolder.c_str(), true) == ERROR_SHARING_VIOLATION &&
                       w::FolderInUse(startedFolder.c_str(), true) == ERROR_SHARING_VIOLATION;
            };
            ASSERT_TRUE(bothInUse()) << damage.what;
            ASSERT_TRUE(damage.apply(path, elsewhere)) << damage.what;
            ASSERT_TRUE(damage.apply(path + ".published", elsewhere + ".published")) << damage.what;
            EXPECT_TRUE(bothInUse()) << damage.what;
            EXPECT_EQ(inChild(bothInUse), 0) << damage.what;
        }
        w::UseProgramRegister(nullptr);
        expectMadeAnew(damage, path, elsewhere);
        expectMadeAnew(damage, path + ".published", elsewhere + ".published");
    }
}


// The same damage done while the only programs are idle ones, which never read the register
// after taking their places: nobody had carried them over, so a program that opened the
// register afterwards found nothing of them, and their folders could be renamed and removed.
// Now such a program asks the host which programs lock places of the register, or of the one
// that stood at its name, and lists them again: the idle programs' folders stay in use for
// it, for any program after it, and for this one.
TEST(SharedFiles, ADamagedRegisterStillListsIdleProgramsNobodyLookedAt) {
    // Zeros under the locks read as places let go of: only the locks tell.
    std::vector<Damage> damages(std::begin(kDamages), std::end(kDamages));
    damages.push_back({"written over with zeros",
                       [](const std::string &p, const std::string &) { return writeFile(p, std::string(4096, '\0'), 0600); },
                       false});
    for (const Damage &damage : damages) {
        TempDir dir("sharedfiles");
        std::string path = dir.file("register"), elsewhere = dir.file("register.old");
        std::string first = dir.file("first"), second = dir.file("second");
        ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
        w::UseProgramRegister(path.c_str());
        {
            IdleProgram a(path, first), b(path, second);
            ASSERT_TRUE(a.ok() && b.ok()) << damage.what;
            ASSERT_TRUE(damage.apply(path, elsewhere)) << damage.what;
            ASSERT_TRUE(damage.apply(path + ".published", elsewhere + ".published")) << damage.what;
            auto bothInUse = [&] {
                return w::FolderInUse(first.c_str(), true) == ERROR_SHARING_VIOLATION &&
                       w::FolderInUse(second.c_str(), true) == ERROR_SHARING_VIOLATION;
            };
            EXPECT_EQ(inChild(bothInUse), 0) << damage.what;
            EXPECT_EQ(inChild(bothInUse), 0) << damage.what;
            EXPECT_TRUE(bothInUse()) << damage.what;
        }
        w::UseProgramRegister(nullptr);
        expectMadeAnew(damage, path, elsewhere);
    }
}

// Each program that found a shared file damaged moved it to a name of its own beside it and
// left it there for good, so that a few damages left a pile of them. Now what is moved aside
// goes once it is of no more use, and at most one thing stays beside the name: a folder that
// holds something of the user's, which is never removed.
TEST(SharedFiles, NothingPilesUpBesideADamagedFile) {
    TempDir dir("sharedfiles");
    std::string path = dir.file("register"), sweep = dir.file("sweep"), folder = dir.file("held");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    w::UseProgramRegister(path.c_str());
    IdleProgram idle(path, folder);
    ASSERT_TRUE(idle.ok());
    auto reopen = [&] {
        // A program that opens both afresh.
        return inChild([&] {
            w::UseSweepCursorFile(sweep.c_str());
            DIR *d = w::OpenAtSweepCursor(w::SweptFolder::Names, folder.c_str(), nullptr);
            if (!d) return false;
            w::SaveSweepCursor(w::SweptFolder::Names, d);
            closedir(d);
            return w::FolderInUse(folder.c_str(), true) == ERROR_SHARING_VIOLATION;
        });
    };
    ASSERT_EQ(reopen(), 0);
    for (int round = 0; round < 3; round++) {
        for (const Damage &damage : kDamages) {
            std::string elsewhere = dir.file("old") + std::to_string(round) + damage.what;
            for (const std::string &p : {path, sweep}) ASSERT_TRUE(damage.apply(p, elsewhere + p.back())) << damage.what;
            EXPECT_EQ(reopen(), 0) << damage.what;
            for (const std::string &p : {path, sweep}) {
                EXPECT_TRUE(ownFile(p)) << damage.what;
                EXPECT_EQ(asidesOf(p), std::vector<std::string>{}) << damage.what;
            }
        }
    }
    // A folder with something in it stays, whole, as the one thing beside the name.
    for (const std::string &p : {path, sweep}) {
        ASSERT_EQ(rename(p.c_str(), (p + ".was").c_str()), 0);
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        ASSERT_TRUE(writeFile(p + "/kept", "kept", 0600));
    }
    EXPECT_EQ(reopen(), 0);
    for (const std::string &p : {path, sweep}) {
        EXPECT_TRUE(ownFile(p));
        EXPECT_EQ(asidesOf(p), std::vector<std::string>{p.substr(p.rfind('/') + 1) + ".aside"});
        EXPECT_EQ(readFile(p + ".aside/kept"), "kept");
    }
    w::UseProgramRegister(nullptr);
}

}  // namespace
