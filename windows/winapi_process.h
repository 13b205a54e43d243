// windows/winapi_process.h: processes as Windows sees them — process handles, the C
// runtime's spawn, exec, wait and system calls, termination with an exit code and the
// console control events — over the host's posix_spawn, pidfds and process groups.
#pragma once

#include <stdint.h>

#include "winapi.h"

#define PROCESS_ALL_ACCESS 0x1FFFFFu
#define STILL_ACTIVE 259u
#define CRT_P_WAIT 0
#define CRT_P_NOWAIT 1
#define CRT_P_OVERLAY 2
#define CRT_P_NOWAITO 3
#define CRT_P_DETACH 4

namespace kv::win {

/// A handle on the process with this id (a pidfd record); null with ERROR_INVALID_PARAMETER
/// when no such process exists.
KV_EXPORT HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid) noexcept;
/// Ends the process; its handles then report `code` as the exit code. The current process
/// (its pseudo handle) ends as ExitProcess ends it.
KV_EXPORT BOOL TerminateProcess(HANDLE process, UINT code) noexcept;
/// Ends this process at once with the code, running no exit handler; only the names of
/// kernel objects that it alone held go with it first, as they go with its handles.
[[noreturn]] KV_EXPORT void ExitProcess(UINT code) noexcept;
/// STILL_ACTIVE while the process runs.
KV_EXPORT BOOL GetExitCodeProcess(HANDLE process, DWORD *code) noexcept;
/// Stops every thread of the process, or lets them go on; a stop takes effect soon after the
/// call, thread by thread. Stops do not nest: one NtResumeProcess undoes any number.
/// STATUS_SUCCESS; STATUS_PROCESS_IS_TERMINATING (0xC000010A) once the process has ended,
/// STATUS_INVALID_HANDLE (0xC0000008) for a value that names no process handle,
/// STATUS_ACCESS_DENIED (0xC0000022) for a process of another user.
KV_EXPORT NTSTATUS NtSuspendProcess(HANDLE process) noexcept;
KV_EXPORT NTSTATUS NtResumeProcess(HANDLE process) noexcept;
KV_EXPORT DWORD GetProcessId(HANDLE process) noexcept;
/// CTRL_C_EVENT or CTRL_BREAK_EVENT to a process group (0: the caller's own group).
KV_EXPORT BOOL GenerateConsoleCtrlEvent(DWORD event, DWORD group) noexcept;

/// _wspawnve (envp null: the caller's environment). P_WAIT gives the exit code, P_NOWAIT and
/// P_NOWAITO a process handle, P_DETACH 0; -1 with the C runtime's errno on failure. The program
/// inherits what CreateProcessW without a handle list hands on: the inheritable descriptors
/// and shared semaphores, under the same numbers and values.
KV_EXPORT intptr_t crtWSpawnve(int mode, const Kv_wchar *path, const Kv_wchar *const *argv,
                               const Kv_wchar *const *envp) noexcept;
/// _wexecve (envp null: the caller's environment); returns only on failure (-1, errno). The
/// new program inherits as from crtWSpawnve. The temporary files it does not inherit are let
/// go of just before, as at an exit, so a program that cannot be run (missing, a folder, not
/// executable) is refused before that.
KV_EXPORT intptr_t crtWExecve(const Kv_wchar *path, const Kv_wchar *const *argv, const Kv_wchar *const *envp) noexcept;
/// _cwait: waits for the process behind the handle, stores its exit code, closes the handle
/// (its value is then free for another) and returns it; -1 with errno ECHILD for a bad handle, EINTR when a signal interrupted the wait.
KV_EXPORT intptr_t crtCwait(int *status, intptr_t process, int action) noexcept;
/// _wsystem: the command run by the command interpreter; its exit code, -1 with errno when
/// it could not be started. A null command asks whether an interpreter exists (1 or 0).
KV_EXPORT int crtWSystem(const Kv_wchar *command) noexcept;

/// The kernel-object layer's hooks: 1 when the handle is a process record (closed or waited
/// for), 0 when it is some other kind.
int CloseProcessObject(HANDLE handle) noexcept;
int IsProcessObject(HANDLE handle) noexcept;
DWORD WaitProcessObject(HANDLE handle, DWORD milliseconds) noexcept;

}  // namespace kv::win

// ---- process creation and anonymous pipes ----
#define STARTF_USESTDHANDLES 0x100u
#define CREATE_NEW_PROCESS_GROUP 0x200u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_NO_DATA 232u

namespace kv::win {

/// What CreateProcessW takes of the startup record. The handle list stands for the
/// process-thread attribute of that name: when present, only those handles are inherited,
/// and each must be inheritable already (CreateProcessW refuses another with
/// ERROR_INVALID_PARAMETER).
struct KvStartupInfo {
    DWORD dwFlags;
    uint16_t wShowWindow;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
    const uint64_t *handleList;
    size_t handleCount;
    int hasHandleList;
};

struct KvProcessInformation {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

/// The command line is split by the Windows argument rules and the vector is given to the
/// program as is (no shell). Without an application name the first argument names the
/// program, looked up on PATH when it has no separator. The environment block is
/// "NAME=VALUE" strings each ending in NUL, with a final NUL (null: the caller's own).
/// CREATE_NEW_PROCESS_GROUP gives the child a process group of its own; other creation
/// flags have no effect. hThread is a second handle on the process.
KV_EXPORT BOOL CreateProcessW(const Kv_wchar *applicationName, Kv_wchar *commandLine, BOOL inheritHandles,
                              DWORD creationFlags, const Kv_wchar *environment, const Kv_wchar *currentDirectory,
                              const KvStartupInfo *startup, KvProcessInformation *info) noexcept;
/// Splits a command line by the Windows rules into malloc'd UTF-8 strings (a null-ended,
/// malloc'd vector); null with errno.
KV_EXPORT char **SplitCommandLine(const Kv_wchar *commandLine) noexcept;
KV_EXPORT void FreeSplitCommandLine(char **argv) noexcept;

/// An anonymous pipe: two non-inheritable descriptor handles.
KV_EXPORT BOOL CreatePipe(HANDLE *readEnd, HANDLE *writeEnd, void *attributes, DWORD size) noexcept;
/// ReadFile on a pipe whose writers are all gone fails with ERROR_BROKEN_PIPE; WriteFile on
/// a pipe without readers with ERROR_NO_DATA.
KV_EXPORT BOOL ReadFile(HANDLE h, void *buffer, DWORD size, DWORD *read, void *overlapped) noexcept;
KV_EXPORT BOOL WriteFile(HANDLE h, const void *buffer, DWORD size, DWORD *written, void *overlapped) noexcept;
/// Anonymous pipes are byte pipes, with nothing ever left of a message; named-pipe ends
/// go to PipePeek (winapi_pipe.h). An empty pipe whose writers have all gone fails with
/// ERROR_BROKEN_PIPE, as ReadFile does.
KV_EXPORT BOOL PeekNamedPipe(HANDLE h, void *buffer, DWORD size, DWORD *read, DWORD *available,
                             DWORD *leftOfMessage) noexcept;
/// Closes whatever the handle names: a process, a descriptor handle, or any kernel object.
KV_EXPORT BOOL CloseAnyHandle(HANDLE h) noexcept;
/// A new handle on the same object, of any kind: a descriptor handle gets a descriptor of its
/// own, a process or mapping a record of its own (a mapping's with the access asked for
/// unless DUPLICATE_SAME_ACCESS), any other kernel object a second row naming it; closing
/// either handle leaves the other working.
KV_EXPORT BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE *target,
                               DWORD access, BOOL inherit, DWORD options) noexcept;
/// Milliseconds since the system started.
KV_EXPORT uint64_t GetTickCount64() noexcept;

}  // namespace kv::win
