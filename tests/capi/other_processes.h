// tests/capi/other_processes.h: a crowd of host processes that are no program of this runtime,
// for the checks (and their benchmark) whose cost must not grow with what else runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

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

}  // namespace kvtest
