// Modules/nt/nt_internal.h: what the files of the `nt` module share — the path-argument
// record, the module state and the helpers that turn host failures into the Windows
// errors Kavrel code sees. The host file system is drive C: ("/" and "\" both separate).
#pragma once

#include <stdint.h>

#include "Kavrel.h"
#include "internal/fileutils.h"
#include "../../windows/winapi.h"

namespace kv::nt {

/// Stands for "no directory descriptor" wherever a dir_fd was omitted or None.
constexpr int kNoDirFd = -100;

/// Runs a Windows call (true on success) with the interpreter lock let go, and keeps the error
/// it left in *err before the lock is taken back.
template <class Call>
bool unlockedWinCall(DWORD *err, Call call) noexcept {
    bool ok;
    Kv_BEGIN_ALLOW_THREADS
    ok = call();
    *err = ok ? 0 : kv::win::GetLastError();
    Kv_END_ALLOW_THREADS
    return ok;
}

/// Returned by the path converter when the record needs a later release.
constexpr int kConvertNeedsRelease = 0x20000;

/// One converted path argument; lives on the stack of one call, released on every exit.
struct KvPathArg {
    const char *func_name = nullptr;
    const char *arg_name = nullptr;   // null reads "path"
    int32_t allow_none = 0;
    int32_t lenient = 0;
    int32_t want_wide = 1;
    int32_t swallow_value_error = 0;
    int32_t accept_fd = 0;
    Kv_wchar *wide_path = nullptr;      // memory domain, owned
    char *narrow_path = nullptr;        // never filled: every function wants the wide form
    int32_t fd_value = -1;
    int32_t given_as_fd = 0;
    int32_t had_value_error = 0;
    int64_t path_length = 0;
    KvObject *path_object = nullptr;    // owned
    KvObject *keep_alive = nullptr;     // owned
};

struct KvOSModuleState {
    KvObject *ns_per_second;
    KvObject *dir_entry_type;
    KvObject *scandir_iterator_type;
    KvNewFn stat_result_base_new;
    KvObject *stat_result_type;
    KvObject *statvfs_result_type;
    KvObject *terminal_size_type;
    KvObject *times_result_type;
    KvObject *uname_result_type;
    KvObject *st_mode_name;
};

inline KvOSModuleState *stateOf(KvObject *module) noexcept {
    return static_cast<KvOSModuleState *>(KvModule_GetState(module));
}

int convertPathArg(KvObject *obj, KvPathArg *path) noexcept;
void releasePathArg(KvPathArg *path) noexcept;
int convertFdArg(KvObject *obj, int *fd) noexcept;
int convertOptionalFd(KvObject *obj, int *fd) noexcept;
int convertDirFd(KvObject *obj, int *fd) noexcept;
/// The record's path on the host (malloc'd); null with errno set when it names nothing here.
char *hostPathOf(const KvPathArg &path) noexcept;
/// The Windows error a failed host call with this errno reports.
uint32_t winErrorOfHost(int hostErrno) noexcept;
/// OSError from a Windows error code with up to two file names; always null.
KvObject *raiseWinError(uint32_t code, KvObject *filename, KvObject *filename2 = nullptr) noexcept;
/// The stat of a Windows path: asked by name, else through an open of it, else from its
/// parent folder's entry; devices, pipes and the console tell only their kind. 0, or -1 with
/// the Windows error set; errno is 0 either way. Needs no interpreter lock.
int statPath(const Kv_wchar *path, KvStatRecord *st, bool traverse) noexcept;
/// The record a directory search's entry tells (no identifier, no link count); st_ctime is
/// the entry's change time, 0.
void statFromFindData(const kv::win::WIN32_FIND_DATAW &data, KvStatRecord *st) noexcept;
KvObject *makeStatResult(KvObject *module, const KvStatRecord &st) noexcept;
/// `text` as a path result: itself, or for a bytes argument its file-system encoding, which
/// gives back the bytes the argument was decoded from. Steals `text` (null passes through);
/// null with the error set.
KvObject *pathInMode(KvObject *text, bool asBytes) noexcept;
/// The full path of a name as GetFullPathNameW gives it, raw-allocated; 0, or -1 with the
/// Windows error set. A copy that cannot be made leaves *out null. Needs no interpreter lock.
int absolutePathWide(const Kv_wchar *path, Kv_wchar **out) noexcept;
/// The C-int conversion of descriptors and flags ("Kavrel int too large to convert to C int").
int toCInt(KvObject *obj, int *out) noexcept;

// Module functions (the method table lives in ntmodule.cpp).
KvObject *ntStat(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntLstat(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntFstat(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntListdir(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntMkdir(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntRmdir(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntUnlink(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntRemove(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntRename(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntReplace(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntOpen(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntClose(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntRead(KvObject *module, KvObject *args) noexcept;
KvObject *ntWrite(KvObject *module, KvObject *args) noexcept;
KvObject *ntScandir(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
/// Makes nt.ScandirIterator and nt.DirEntry (state, and the DirEntry attribute); 0 or -1.
int scandirExecTypes(KvObject *module) noexcept;
KvObject *ntLseek(KvObject *module, KvObject *args) noexcept;
KvObject *ntDup(KvObject *module, KvObject *fd) noexcept;
KvObject *ntDup2(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntIsatty(KvObject *module, KvObject *fd) noexcept;
KvObject *ntFtruncate(KvObject *module, KvObject *args) noexcept;
KvObject *ntCloserange(KvObject *module, KvObject *args) noexcept;
KvObject *ntGetInheritable(KvObject *module, KvObject *fd) noexcept;
KvObject *ntSetInheritable(KvObject *module, KvObject *args) noexcept;
KvObject *ntAccess(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntChmod(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntUmask(KvObject *module, KvObject *mask) noexcept;
KvObject *ntUrandom(KvObject *module, KvObject *size) noexcept;
KvObject *ntCpuCount(KvObject *module, KvObject *unused) noexcept;
KvObject *ntStrerror(KvObject *module, KvObject *code) noexcept;
KvObject *ntTimes(KvObject *module, KvObject *unused) noexcept;
KvObject *ntChdir(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntGetfullpathname(KvObject *module, KvObject *path) noexcept;
KvObject *ntPathSplitroot(KvObject *module, KvObject *path) noexcept;
KvObject *ntPathSplitrootEx(KvObject *module, KvObject *arg) noexcept;
KvObject *ntPathNormpath(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntPathExists(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntPathLexists(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntPathIsdir(KvObject *module, KvObject *arg) noexcept;
KvObject *ntPathIsfile(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntPathIslink(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntPathIsjunction(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntPathIsdevdrive(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntReadlink(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntSymlink(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntLink(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntUtime(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntFsync(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntTruncate(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntPipe(KvObject *module, KvObject *unused) noexcept;
KvObject *ntGetfinalpathname(KvObject *module, KvObject *path) noexcept;
KvObject *ntGetvolumepathname(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntGetdiskusage(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntListdrives(KvObject *module, KvObject *unused) noexcept;
KvObject *ntGetTerminalSize(KvObject *module, KvObject *args) noexcept;
KvObject *ntDeviceEncoding(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntSupportsVirtualTerminal(KvObject *module, KvObject *unused) noexcept;
KvObject *ntInputhook(KvObject *module, KvObject *unused) noexcept;
KvObject *ntIsInputhookInstalled(KvObject *module, KvObject *unused) noexcept;
KvObject *ntGetppid(KvObject *module, KvObject *unused) noexcept;
KvObject *ntGetlogin(KvObject *module, KvObject *unused) noexcept;
KvObject *ntExit(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntAbort(KvObject *module, KvObject *unused) noexcept;
KvObject *ntSystem(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntWaitstatusToExitcode(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntGetBlocking(KvObject *module, KvObject *fd) noexcept;
KvObject *ntSetBlocking(KvObject *module, KvObject *args) noexcept;
KvObject *ntFindfirstfile(KvObject *module, KvObject *path) noexcept;
KvObject *ntKill(KvObject *module, KvObject *args) noexcept;
KvObject *ntExecv(KvObject *module, KvObject *args) noexcept;
KvObject *ntExecve(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntSpawnv(KvObject *module, KvObject *args) noexcept;
KvObject *ntSpawnve(KvObject *module, KvObject *args) noexcept;
KvObject *ntWaitpid(KvObject *module, KvObject *args) noexcept;
KvObject *ntStartfile(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntFchmod(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntLchmod(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntReadinto(KvObject *module, KvObject *args) noexcept;
KvObject *ntGetHandleInheritable(KvObject *module, KvObject *handle) noexcept;
KvObject *ntSetHandleInheritable(KvObject *module, KvObject *args) noexcept;
KvObject *ntListvolumes(KvObject *module, KvObject *unused) noexcept;
KvObject *ntListmounts(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntAddDllDirectory(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *ntRemoveDllDirectory(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;

}  // namespace kv::nt
