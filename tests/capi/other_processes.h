// tests/capi/other_processes.h: crowds of processes for the checks (and their benchmark) whose
// cost must not grow with what else runs: host processes that are no program of this runtime,
// and idle programs of this runtime.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "../../windows/winapi.h"
#include "../../windows/winapi_programs.h"

extern char **environ;

namespace kvtest {

/// Processes that are no program of this runtime (copies of a host program started apart from
/// it), each working in a folder and holding many descriptors of a file there, until the object
/// goes. The descriptors they inherit are closed here once they run, so that what this process
/// has open stays as it was.
class OtherProcesses {
public:
    OtherProcesses() = default;
    ~OtherProcesses() {
        if (group_ > 0) kill(-group_, SIGKILL);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    }
    OtherProcesses(const OtherProcesses &) = delete;
    OtherProcesses &operator=(const OtherProcesses &) = delete;
    /// Starts `count` of them: false when one could not be started.
    bool start(int count, int descriptors, const std::string &folder, const std::string &file) {
        std::vector<int> held;
        int fd = open(file.c_str(), O_RDONLY);
        for (int i = 0; fd >= 0 && i < descriptors; i++) {
            held.push_back(fd);
            fd = i + 1 < descriptors ? dup(fd) : -1;
        }
        bool ok = static_cast<int>(held.size()) == descriptors;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, group_);   // one group, ended at once
        char name[] = "sleep", time[] = "300";
        char *argv[] = {name, time, nullptr};
        for (int i = 0; i < count && ok; i++) {
            pid_t pid = 0;
            ok = posix_spawn(&pid, "/bin/sleep", &actions, &attr, argv, environ) == 0;
            if (!ok) break;
            children_.push_back(pid);
            if (group_ == 0) {
                group_ = pid;
                posix_spawnattr_setpgroup(&attr, group_);
            }
        }
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        for (int h : held) close(h);
        return ok;
    }

private:
    pid_t group_ = 0;
    std::vector<pid_t> children_;
};

/// Forked copies of this program that take their places in the register it uses, each doing
/// what it was started with until the object goes.
class ForkedRuntimePrograms {
public:
    ForkedRuntimePrograms() = default;
    ~ForkedRuntimePrograms() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    ForkedRuntimePrograms(const ForkedRuntimePrograms &) = delete;
    ForkedRuntimePrograms &operator=(const ForkedRuntimePrograms &) = delete;

protected:
    /// Forks one: the child runs `ready`, tells the parent how it went, then runs `run`, which
    /// does not return. False when the child did not get going.
    template <class Ready, class Run>
    bool forkOne(Ready ready, Run run) {
        int told[2];
        if (pipe2(told, O_CLOEXEC) != 0) return false;
        pid_t pid = fork();
        if (pid == 0) {
            close(told[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            char done = ready() ? 1 : 0;
            if (write(told[1], &done, 1) != 1) _exit(1);
            close(told[1]);
            run();
            _exit(0);
        }
        close(told[1]);
        char done = 0;
        bool ok = pid > 0 && read(told[0], &done, 1) == 1 && done == 1;
        close(told[0]);
        if (pid > 0) pids_.push_back(pid);
        return ok;
    }
    size_t started() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

/// Programs of this runtime that do nothing, each working in a folder of its own below `work`
/// and holding a file open in `busy`.
class IdleRuntimePrograms : public ForkedRuntimePrograms {
public:
    /// Starts `count` of them: false when one did not get going.
    bool start(int count, const std::string &work, const std::string &busy) {
        for (int i = 0; i < count; i++) {
            std::string folder = work + "/" + std::to_string(started());
            std::string file = busy + "/" + std::to_string(started());
            if (mkdir(folder.c_str(), 0755) != 0 || !writeFile(file, "held", 0644)) return false;
            bool ok = forkOne(
                [&] {
                    bool done = chdir(folder.c_str()) == 0;
                    kv::win::RegisterThisProgram();
                    return kv::win::OpenHostAsWindows(file.c_str(), O_RDONLY | O_CLOEXEC, 0) >= 0 && done;
                },
                [] {
                    for (;;) pause();
                });
            if (!ok) return false;
        }
        return true;
    }
};

/// Programs of this runtime that open and close a file of their own below `folder` without
/// pause: each open passes the gate that folder renames take.
class BusyRuntimePrograms : public ForkedRuntimePrograms {
public:
    /// Starts `count` of them: false when one did not get going.
    bool start(int count, const std::string &folder) {
        for (int i = 0; i < count; i++) {
            std::string file = folder + "/busy" + std::to_string(started());
            bool ok = forkOne(
                [&] {
                    kv::win::RegisterThisProgram();
                    int fd = kv::win::OpenHostAsWindows(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                    if (fd >= 0) close(fd);
                    return fd >= 0;
                },
                [&] {
                    for (;;) {
                        int fd = kv::win::OpenHostAsWindows(file.c_str(), O_RDWR | O_CLOEXEC, 0);
                        if (fd >= 0) close(fd);
                    }
                });
            if (!ok) return false;
        }
        return true;
    }
};
}  // namespace kvtest
