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
/// Ends the process; its handles then report `code` as the exit code.
KV_EXPORT BOOL TerminateProcess(HANDLE process, UINT code) noexcept;
/// STILL_ACTIVE while the process runs.
KV_EXPORT BOOL GetExitCodeProcess(HANDLE process, DWORD *code) noexcept;
KV_EXPORT DWORD GetProcessId(HANDLE process) noexcept;
/// CTRL_C_EVENT or CTRL_BREAK_EVENT to a process group (0: the caller's own group).
KV_EXPORT BOOL GenerateConsoleCtrlEvent(DWORD event, DWORD group) noexcept;

/// _wspawnve (envp null: the caller's environment). P_WAIT gives the exit code, P_NOWAIT and
/// P_NOWAITO a process handle, P_DETACH 0; -1 with the C runtime's errno on failure.
KV_EXPORT intptr_t crtWSpawnve(int mode, const Kv_wchar *path, const Kv_wchar *const *argv,
                               const Kv_wchar *const *envp) noexcept;
/// _wexecve (envp null: the caller's environment); returns only on failure (-1, errno).
KV_EXPORT intptr_t crtWExecve(const Kv_wchar *path, const Kv_wchar *const *argv, const Kv_wchar *const *envp) noexcept;
/// _cwait: waits for the process behind the handle, stores its exit code and returns the
/// handle; -1 with errno ECHILD for a bad handle, EINTR when a signal interrupted the wait.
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
