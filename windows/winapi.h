// windows/winapi.h: the few Windows API calls the runtime makes, provided on Linux.
// Each keeps its Windows contract (names, argument meaning, results, last-error code);
// the .cpp files beside it say how each maps onto the host.
//
// Last-error code: a thread-local DWORD of its own, separate from errno. The stand-ins
// set it the way their Windows originals do: on failure to the code listed with each
// function, and TlsGetValue clears it to ERROR_SUCCESS on success (callers that must
// not disturb it save and restore it around the call).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <setjmp.h>
#include <time.h>

#include "kvport.h"

typedef uint32_t DWORD;
typedef int BOOL;
typedef void *LPVOID;
typedef size_t SIZE_T;
typedef int32_t NTSTATUS;
typedef void *BCRYPT_ALG_HANDLE;
typedef unsigned char *PUCHAR;
typedef uint32_t ULONG;

#define ERROR_SUCCESS 0u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INVALID_ADDRESS 487u

#define MEM_COMMIT 0x1000u
#define MEM_RESERVE 0x2000u
#define MEM_RELEASE 0x8000u
#define MEM_RESET 0x80000u
#define MEM_LARGE_PAGES 0x20000000u
#define PAGE_READWRITE 0x04u
#define PAGE_EXECUTE_READWRITE 0x40u

#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu

#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002u
#define STATUS_SUCCESS ((NTSTATUS)0)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000Du)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001u)

namespace kv::win {

/// Reserves and commits zeroed read-write memory, 64 KiB aligned as on Windows. Only
/// a null address with MEM_COMMIT (reserving implicitly, as Windows does for a null address),
/// optionally with MEM_RESERVE, and PAGE_READWRITE or PAGE_EXECUTE_READWRITE is supported
/// (else ERROR_INVALID_PARAMETER). Null and ERROR_NOT_ENOUGH_MEMORY on failure, also when the
/// system refuses memory that is both writable and executable.
/// MEM_LARGE_PAGES (with MEM_COMMIT | MEM_RESERVE) needs a size that is a multiple of
/// GetLargePageMinimum() and gives a region aligned to it; no privilege is needed here: the
/// region is only advised for huge pages, and stays ordinary memory where the system has none.
/// MEM_RESET alone (with any protection), on an address inside a region, discards the
/// contents of every page that holds a byte of the range while keeping the pages usable,
/// and returns the address (their contents are then undefined, as on Windows; here they
/// read as zero); a range that is not all mapped gives ERROR_INVALID_ADDRESS.
KV_EXPORT LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) noexcept;
/// Releases a whole region from VirtualAlloc: size 0 and MEM_RELEASE only
/// (else ERROR_INVALID_PARAMETER); a null address gives ERROR_INVALID_ADDRESS.
KV_EXPORT BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) noexcept;
/// The size and alignment of a large page for MEM_LARGE_PAGES: 2 MiB.
KV_EXPORT SIZE_T GetLargePageMinimum() noexcept;

/// What this stand-in fills of the system information: the page size.
struct SYSTEM_INFO {
    DWORD dwPageSize;
};
KV_EXPORT void GetSystemInfo(SYSTEM_INFO *info) noexcept;
/// Nothing to switch off: no per-thread library notifications exist here. Always TRUE.
KV_EXPORT BOOL DisableThreadLibraryCalls(void *module) noexcept;
/// No COM error objects exist here: S_FALSE (1) and a null object.
KV_EXPORT int32_t GetErrorInfo(DWORD reserved, void **info) noexcept;

/// Thread-local slots over pthread keys (a slot starts null in every thread).
KV_EXPORT DWORD TlsAlloc() noexcept;
KV_EXPORT BOOL TlsFree(DWORD index) noexcept;
KV_EXPORT LPVOID TlsGetValue(DWORD index) noexcept;
KV_EXPORT BOOL TlsSetValue(DWORD index, LPVOID value) noexcept;

KV_EXPORT DWORD GetLastError() noexcept;
KV_EXPORT void SetLastError(DWORD code) noexcept;

/// The monotonic-clock time `ms` milliseconds from now: the deadline of the host's timed
/// condition and futex waits.
KV_EXPORT timespec MonotonicDeadline(unsigned ms) noexcept;

/// Fills the buffer from the kernel's random source (getrandom(2)). Only the system
/// preferred generator is supported: a null algorithm with that flag.
KV_EXPORT NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG length,
                         ULONG flags) noexcept;

}  // namespace kv::win

// ---- files and descriptors (windows/winapi_file.cpp) ----
// The C runtime's descriptor layer and the handle calls made on its descriptors. Paths
// are UTF-16 Windows paths: drive C: (or no drive) is the host root, "\" and "/" both
// separate; other drives and UNC names do not exist (ENOENT / ERROR_PATH_NOT_FOUND).
// Every crt* function sets errno to the Windows C runtime's number on failure.
typedef void *HANDLE;
typedef intptr_t INT_PTR;
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_NO_DATA 232u
#define FILE_TYPE_UNKNOWN 0u
#define FILE_TYPE_DISK 1u
#define FILE_TYPE_CHAR 2u
#define FILE_TYPE_PIPE 3u
#define HANDLE_FLAG_INHERIT 0x1u
#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

namespace kv::win {

// Descriptors and handles are two number spaces, as on Windows. A C-runtime descriptor is a
// row of the layer's own table (below kCrtDescriptorLimit), and its handle is that of the host
// descriptor behind the row. The handle of a host descriptor (a file, a pipe, a console, a
// socket; below kHostDescriptorLimit) is kDescriptorHandleBase + 4 * descriptor: a multiple
// of four like Windows handle values, from 2^30 up to 2^31 - 4, so a positive C int that
// stays the same when cut to 32 bits and is never a descriptor number. The descriptor calls
// refuse such a number with EBADF even where the host's limit would let a descriptor have it.
// The kernel-object handles of winapi_objects.h lie far above this range, from 2^48.
constexpr int kHostDescriptorLimit = 1 << 28;
constexpr intptr_t kDescriptorHandleBase = intptr_t{1} << 30;
// The C runtime's table has this many rows, as on Windows: dup2 onto a number at or past it
// fails with EBADF, and an open once every row is taken with EMFILE. A host whose descriptor
// limit is lower lowers it further (CrtDescriptorLimit). The bound keeps the table a fixed
// size, so a far number costs nothing once it is closed.
constexpr int kCrtDescriptorLimit = 8192;

/// Whether fd is a number a C-runtime descriptor can have; the descriptor calls answer EBADF
/// for any other, touching nothing.
inline bool IsDescriptorNumber(int fd) noexcept { return fd >= 0 && fd < kCrtDescriptorLimit; }
/// The number of rows in use now: kCrtDescriptorLimit, or the host's limit on descriptors
/// (the soft one) when that is lower.
KV_EXPORT int CrtDescriptorLimit() noexcept;
/// Whether fd is a number the handle encoding can carry as a host descriptor.
inline bool IsHostDescriptorNumber(int fd) noexcept { return fd >= 0 && fd < kHostDescriptorLimit; }
/// The host descriptor behind a handle value, or -1 for a value that names none.
inline int DescriptorOfHandle(HANDLE h) noexcept {
    intptr_t v = reinterpret_cast<intptr_t>(h) - kDescriptorHandleBase;
    if (v < 0 || v >= intptr_t{4} * kHostDescriptorLimit || (v & 3) != 0) return -1;
    return static_cast<int>(v >> 2);
}
/// The handle value of a host descriptor; INVALID_HANDLE_VALUE for a number no descriptor
/// handle can hold.
inline HANDLE HandleOfDescriptor(int fd) noexcept {
    if (!IsHostDescriptorNumber(fd)) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(kDescriptorHandleBase + intptr_t{4} * fd);
}

// Open flags of the C runtime (the values Kavrel code sees).
constexpr int CRT_O_RDONLY = 0x0, CRT_O_WRONLY = 0x1, CRT_O_RDWR = 0x2, CRT_O_APPEND = 0x8, CRT_O_TEMPORARY = 0x40,
              CRT_O_NOINHERIT = 0x80, CRT_O_CREAT = 0x100, CRT_O_TRUNC = 0x200, CRT_O_EXCL = 0x400,
              CRT_O_TEXT = 0x4000, CRT_O_BINARY = 0x8000, CRT_O_WTEXT = 0x10000,
              CRT_O_U16TEXT = 0x20000, CRT_O_U8TEXT = 0x40000;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};

/// FileBasicInfo of GetFileInformationByHandleEx: the four times (100 ns units since 1601)
/// and the attributes.
struct FILE_BASIC_INFO {
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    DWORD FileAttributes;
};
constexpr int FileBasicInfo = 0;

/// Host errno -> the errno the Windows C runtime sets for the same failure (the two agree on
/// most low numbers); a name too long is ENOENT there, and an errno no stand-in meets is
/// the C runtime's EOTHER (131).
KV_EXPORT int CrtErrnoFromHost(int hostErrno) noexcept;
/// Host errno -> the Windows error code the system reports for the same failure
/// (ERROR_TOO_MANY_OPEN_FILES for EMFILE, ERROR_FILENAME_EXCED_RANGE for ENAMETOOLONG, a
/// Winsock code for a failure only sockets have); ERROR_INVALID_FUNCTION for an errno no
/// stand-in meets.
KV_EXPORT DWORD WinErrorFromHost(int hostErrno) noexcept;
/// How many errno values the C runtime has a message for (0 to kCrtMessageCount - 1).
inline constexpr int kCrtMessageCount = 43;
/// The C runtime's strerror: the message for one of its errno numbers, "Unknown error" for
/// any other number (never null).
KV_EXPORT const char *crtStrerror(int errnum) noexcept;
/// As WinErrorFromHost for a call that named the host path: a missing entry is
/// ERROR_PATH_NOT_FOUND when a folder on the way to it is missing too (or is no folder),
/// ERROR_FILE_NOT_FOUND when only the last component is. Clobbers errno.
KV_EXPORT DWORD WinErrorFromHostPath(int hostErrno, const char *hostPath) noexcept;
/// As WinErrorFromHostPath for a call that makes or moves a name: what exists already is a folder
/// or link as often as a file (ERROR_ALREADY_EXISTS), and a busy entry is one in use by another
/// process (ERROR_SHARING_VIOLATION).
DWORD WinErrorOfNaming(int hostErrno, const char *hostPath) noexcept;
/// UTF-16 Windows path -> host path (malloc'd, NUL-terminated), read as the name's full path
/// reads (see readSegments in windows/winapi_file.cpp): "\\?\C:\x" and "\\.\C:\x" are "C:\x", the
/// null device NUL (in any folder, with any extension) is "/dev/null". Null with errno ENOENT
/// for paths outside drive C:, EINVAL for bad UTF-16, ENOMEM.
KV_EXPORT char *HostPathFromWide(const Kv_wchar *path) noexcept;
/// As HostPathFromWide for a name a call removes, moves, links or marks: null with errno
/// EACCES for the null device, which is opened by name but never changed by one.
KV_EXPORT char *HostNameToChange(const Kv_wchar *path) noexcept;
/// Host absolute path -> "C:\..." (malloc'd UTF-16, NUL-terminated); null on ENOMEM.
KV_EXPORT Kv_wchar *WidePathFromHost(const char *path) noexcept;
/// The n bytes of a host name (UTF-8) as UTF-16 written to out, which has room for a unit per
/// byte; returns the units written. A byte that starts no valid sequence (an overlong form, an
/// encoded surrogate or a value past U+10FFFF) becomes 0xDC00 + the byte, which HostPathFromWide
/// turns back into that byte, so every host name comes back whole. With `backslashes` each "/"
/// becomes a backslash.
KV_EXPORT size_t WidenHostBytes(const char *text, size_t n, Kv_wchar *out, bool backslashes) noexcept;
/// Whether a host file of this st_mode carries the read-only attribute, which Windows then
/// enforces on everyone: a regular file without the owner's write bit (chmod without S_IWRITE
/// clears the write bits). Folders, devices and pipes never count.
KV_EXPORT bool HasReadOnlyAttribute(unsigned hostMode) noexcept;
/// Whether the host object of this st_mode, named `host` (links followed) or, with a null
/// name, open as host descriptor `fd`, shows the read-only attribute: anything without the
/// owner's write bit, and a folder with the attribute's own mark. Keeps errno.
KV_EXPORT bool ShowsReadOnlyAttribute(unsigned hostMode, const char *host, int fd) noexcept;
/// Gives the host object named `host` (links followed) or, with a null name, open as host
/// descriptor `fd`, the read-only attribute, or takes it away; its other bits stay. A folder
/// keeps its write bits and carries a mark instead, since Windows lets everyone add, rename
/// and remove entries in a read-only folder; only a file system without extended attributes
/// makes it clear the write bits. 0, or -1 with the host errno.
KV_EXPORT int SetReadOnlyAttribute(const char *host, int fd, bool readOnly) noexcept;
/// A symbolic link's own read-only attribute. The host gives links no mode bits of their own,
/// so the attribute is kept as the extended attribute "trusted.ulmar.readonly" of the link;
/// the host allows that only in its trusted namespace, which takes the administrator's
/// capability. Without it the link's attribute is not kept (SetLinkReadOnly still answers 0),
/// and the target is left alone all the same. LinkShowsReadOnly keeps errno; SetLinkReadOnly
/// gives 0, or -1 with the host errno.
KV_EXPORT bool LinkShowsReadOnly(const char *host) noexcept;
KV_EXPORT int SetLinkReadOnly(const char *host, bool readOnly) noexcept;
/// The Windows attributes of the host entry `host` whose own st_mode (not followed) is
/// `hostMode`: a link is a reparse point, a folder when what it leads to is one, and read-only
/// by its own mark; anything else is read-only as ShowsReadOnlyAttribute says. No attribute at
/// all reads FILE_ATTRIBUTE_NORMAL. Keeps errno.
KV_EXPORT DWORD HostFileAttributes(const char *host, unsigned hostMode) noexcept;
/// The attributes of a name as HostFileAttributes gives them, the name's last link not
/// followed; INVALID_FILE_ATTRIBUTES and ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when
/// nothing is there.
KV_EXPORT DWORD GetFileAttributesW(const Kv_wchar *name) noexcept;
/// Sets a name's attributes; of them the host keeps only FILE_ATTRIBUTE_READONLY, which is set
/// or cleared as SetReadOnlyAttribute does (a link's own, as SetLinkReadOnly keeps it: the
/// name's last link is not followed). Failures as GetFileAttributesW's.
KV_EXPORT BOOL SetFileAttributesW(const Kv_wchar *name, DWORD attributes) noexcept;
/// ::open(host, hostFlags, mode) as Windows opens a file by name, refused with EACCES and the
/// file left as it was: a folder; writing to or emptying an existing file with the read-only
/// attribute, whoever asks; emptying a file mapped in this process; writing to the file open
/// as host descriptor `held` (-1 for none), by whatever name or link, as a caller that reads
/// it without sharing write access holds it; an open of the file already there that forbids
/// what this one does, or does what the C runtime's opens forbid (see winapi_share.h). The
/// check is made on the descriptor opened, before any emptying. A plain host descriptor (no
/// C-runtime descriptor), or -1 with the host errno; a refusal also leaves its Windows error
/// in *refusal, if given.
KV_EXPORT int OpenHostAsWindows(const char *host, int hostFlags, unsigned mode, DWORD *refusal = nullptr,
                                int held = -1) noexcept;

/// _putenv: "NAME=VALUE" sets, "NAME=" removes; a name may begin with "=" ("=C:"). 0, or -1
/// with the C runtime's errno (EINVAL for an entry without a name or "=", ENOMEM).
KV_EXPORT int crtPutenv(const char *utf8Entry) noexcept;
/// Sets the variable (value null: removes it; "" keeps it, empty). A name may begin with "=" but
/// hold no other "=" (else ERROR_INVALID_PARAMETER, as an empty name). Texts reach the host as
/// UTF-8, an escaped host byte (U+DC80..U+DCFF) as that byte.
KV_EXPORT BOOL SetEnvironmentVariableW(const Kv_wchar *name, const Kv_wchar *value) noexcept;

// Entries the runtime passes to programs it starts ("__KV_...=list") are read and removed as
// the library loads. Windows compares environment names ignoring letter case, so every
// spelling of such a name is removed, while only the exact one is read: another spelling is
// the program's own and names nothing.
/// Removes every entry under `name` from this process's environment; the value of the one
/// spelled exactly as `name` (malloc'd), or null.
char *TakeEnvironmentEntry(const char *name) noexcept;
/// `base` (the strings stay base's) without any entry under `name`, with `entry` added when
/// it is not null: a calloc'd array to free, or null with errno ENOMEM.
char **EnvironmentWithEntry(char *const *base, const char *name, char *entry) noexcept;

// The C runtime's descriptors are a table of their own, as on Windows: 0, 1 and 2 when they
// are open as the library loads, and every descriptor a crt* call below opened or made and
// crtClose has not closed. A descriptor number is a row of that table, never a host
// descriptor: the host descriptor behind a row is the layer's own (at a number of the host's
// choosing), so the host descriptors behind sockets, handles, mappings and the libraries' own
// files are out of reach of descriptor calls, and descriptor numbers are the lowest free ones
// whatever the host has open. Rows 0, 1 and 2 also keep host descriptors 0, 1 and 2 on their
// files, as the standard handles follow them on Windows.
/// Whether fd is one of the C runtime's descriptors. Lock-free: safe in a signal handler.
KV_EXPORT bool IsCrtDescriptor(int fd) noexcept;
/// Begins a host call on a C-runtime descriptor made outside the crt* calls: the host
/// descriptor to use until EndCrtCall, or -1 with errno EBADF for a number that is no
/// C-runtime descriptor. A close or dup2 meanwhile in another thread leaves that host
/// descriptor open, on the same file, until EndCrtCall. Lock-free: safe in a signal handler.
KV_EXPORT int BeginCrtCall(int fd) noexcept;
/// Ends a call BeginCrtCall began, given the host descriptor it gave; keeps errno.
KV_EXPORT void EndCrtCall(int host) noexcept;
/// BeginCrtCall and EndCrtCall as one scope.
class CrtCall {
public:
    explicit CrtCall(int fd) noexcept : host_(BeginCrtCall(fd)) {}
    ~CrtCall() {
        if (host_ >= 0) EndCrtCall(host_);
    }
    CrtCall(const CrtCall &) = delete;
    CrtCall &operator=(const CrtCall &) = delete;
    explicit operator bool() const noexcept { return host_ >= 0; }
    /// The host descriptor the call works on; -1 when it did not begin.
    int host() const noexcept { return host_; }

private:
    int host_;
};
/// Byte-range locking through descriptor fd while a call holds its host descriptor `host`:
/// `hostCall` makes the host's change to [start, start + length) (0, or the host's errno) on
/// the descriptor that carries this program's locks of fd's open file, under the table's lock,
/// so that no other lock or unlock of that open comes between the check and the change. The
/// ranges belong to the open, shared by every descriptor of it however it was made, and to
/// this program alone. An unlock must name exactly a range locked through the open, and a
/// lock must not overlap one: else EACCES, the host untouched. The ranges go with the last
/// descriptor of the open to close. 0, or a host errno (EBADF when fd no longer holds `host`).
int CrtRangeLock(int fd, int host, int64_t start, int64_t length, bool unlock,
                 int (*hostCall)(int host, int64_t start, int64_t length)) noexcept;
/// The host descriptor behind a C-runtime descriptor now, or -1: only for looking (tests,
/// diagnostics); a call on it takes CrtCall.
KV_EXPORT int CrtHostDescriptor(int fd) noexcept;
/// A host descriptor just made, moved up to the layer's own numbers (where code that passes a
/// C-runtime descriptor to the host by mistake finds nothing), the original closed; itself when
/// it cannot move.
KV_EXPORT int MoveDescriptorHigh(int fd) noexcept;
/// Makes a host descriptor that code outside the C runtime opened the C-runtime descriptor of
/// the same number (a descriptor a C program hands to the runtime), binary. 0 (also when the
/// number is a C-runtime descriptor already), or -1 with errno EBADF when the host has no
/// such descriptor or it is one the layer keeps behind another descriptor, ENOMEM.
KV_EXPORT int crtAdopt(int fd) noexcept;
/// Two new binary descriptors on an anonymous pipe, neither inherited: fds[0] reads, fds[1]
/// writes. 0, or -1 with errno and the last Windows error set.
KV_EXPORT int crtPipe(int fds[2]) noexcept;
/// Closes every C-runtime descriptor from max(first, 0) up to last, ignoring failures.
KV_EXPORT void crtCloseRange(int first, int last) noexcept;
/// The handle calls' close of a handle's host descriptor, with ::close's result: when the
/// host descriptor is behind a C-runtime descriptor, that descriptor ends, as the Windows
/// descriptor is dead once its handle is closed; a call still running on it keeps the host
/// descriptor open until it leaves.
int CloseHandleDescriptor(int host) noexcept;
/// The environment entry's name through which a program started by crtWSpawnve or crtWExecve
/// learns which descriptors it inherits; the runtime removes it from the environment as the
/// library loads, and drops it from any environment it starts a program with, in any
/// letter case (TakeEnvironmentEntry, EnvironmentWithEntry).
inline constexpr char kCrtInheritanceName[] = "__KV_CRT_INHERITED";
/// "NAME=list" (malloc'd) of the descriptors a started program inherits: each one open and
/// not marked non-inheritable, with its number, the host descriptor that carries its file to
/// the child, and its text or binary mode. Null when there is none (errno 0), or on ENOMEM.
char *CrtInheritanceEntry() noexcept;
/// Takes what a list in that entry's form (the text after "=") names, as the library does as
/// it loads: each listed host descriptor open here and still naming the listed file becomes
/// the listed C-runtime descriptor in the listed mode, unless that number is taken; a
/// malformed list ends where it goes wrong. Any text is safe to give it, which the fuzz
/// harness of that form relies on.
KV_EXPORT void CrtAdoptInherited(const char *list) noexcept;
/// Takes the holders of temporary files a parent made for this process, from a list in the
/// form of the kCrtTemporaryName entry (the text after "="), as the library does as it loads.
/// Any text is safe to give it, which the fuzz harness of that form relies on.
KV_EXPORT void CrtAdoptTemporaries(const char *list) noexcept;
/// A new descriptor in the mode its flags name: binary with CRT_O_BINARY, a Unicode mode
/// with one of those, else text (CRT_O_TEXT or none). Flags with both CRT_O_WRONLY and
/// CRT_O_RDWR name no access mode: EINVAL, before anything is looked at. Refused with EACCES,
/// the file untouched: a folder, whatever the flags; writing to or truncating an existing file
/// with the read-only attribute (HasReadOnlyAttribute), whoever asks; truncating a file mapped
/// in this process; an open that conflicts with the file's other opens, as the C runtime's open
/// shares reading and writing only, and deleting too with CRT_O_TEMPORARY (see
/// winapi_share.h); and, with EMFILE, any open while every descriptor number is taken. With
/// CRT_O_TEMPORARY (refused a file with the read-only attribute) the file is removed, under
/// the name it has then, when the last open of it closes in any process: its descriptors and
/// their copies, handles duplicated from them, mappings made of them, programs started with
/// them, and opens of it without the flag.
KV_EXPORT int crtWOpen(const Kv_wchar *path, int crtFlags, int pmode) noexcept;
KV_EXPORT int crtOpen(const char *utf8Path, int crtFlags, int pmode) noexcept;
/// This process lets go of the temporary files it still holds, the last holder removing
/// each, as its exit does on Windows: at exit, and from ExitProcess, which skips the exit
/// handlers.
KV_EXPORT void CrtRemoveTemporaries() noexcept;
/// Removes the file at the host path when it is a temporary file (O_TEMPORARY, delete on close)
/// that no program holds any more, its last holder killed: Windows removed it with that
/// program's handles. Only the name its mark gives is taken (where it was opened, or where this
/// runtime renamed it), whichever name that carries the mark is asked about; another link stays,
/// an ordinary file with the data, and so does a copy. True when the host path went.
/// Every call that finds or acts on a name by path (a status, an open, a removal, a rename, a
/// link, a copy) asks first.
KV_EXPORT bool RemoveUnheldTemporary(const char *host) noexcept;
/// Removes what programs that ended without letting go (killed) left of the temporary files
/// they held, wherever those are, as far as a bounded share of work a call goes: at the
/// first call in a program, then at most once a second. Called as a program takes a
/// temporary file and as it lists a folder (the import system lists some as a program
/// starts, so every program sweeps once early on). Never waits for another program.
KV_EXPORT void SweepTemporaryFiles() noexcept;
/// The entry that tells a started program which of its descriptors hold temporary files
/// for it (CrtTemporaryHandoff), read and removed as the library loads.
inline constexpr char kCrtTemporaryName[] = "__KV_CRT_TEMPORARY";
/// What a program about to start needs to hold this process's temporary files that reach
/// it through host descriptors it inherits: for each such file a new open file description
/// of its own that holds it (close-on-exec here: the caller places each at the same number
/// in the child), and the entry naming them ("name=fd:dev:ino;...", null when there are
/// none). The destructor closes this process's copies, which lets go of nothing.
struct TemporaryHandoff {
    int *fds = nullptr;
    size_t count = 0;
    char *entry = nullptr;
    TemporaryHandoff() = default;
    TemporaryHandoff(const TemporaryHandoff &) = delete;
    TemporaryHandoff &operator=(const TemporaryHandoff &) = delete;
    ~TemporaryHandoff();
};
/// Fills `out` for the host descriptors listed[0..listedCount) and, with `inheritable`, every
/// host descriptor not marked close-on-exec. False with errno ENOMEM.
bool CrtTemporaryHandoff(const int *listed, size_t listedCount, bool inheritable, TemporaryHandoff *out) noexcept;
/// Around an exec: this process's holders give up their locks (`failed` false), so that the
/// descriptors the new program inherits on the same open files hold nothing for it beyond
/// its handoff, and the last holder of a file removes it, as at exit; with `failed` they take
/// back the locks of the files still there.
void CrtHoldersAcrossExec(bool failed) noexcept;
/// One more use of this process's holder of the temporary file behind host descriptor fd,
/// for a mapping that must keep the file after the descriptors close; null when the file is
/// no temporary one here. ReleaseTemporaryFile ends it (null is ignored).
void *HoldTemporaryFile(int fd) noexcept;
void ReleaseTemporaryFile(void *hold) noexcept;
/// After this runtime renamed the temporary file open as host descriptor fd from the name its
/// mark gave (MarkedUnderItsName): the mark names the new one, and this process's record lists
/// the file under it, so that it goes from there once its holders end, killed or not.
void CrtTemporaryRenamed(int fd) noexcept;
/// The handle just made on host descriptor `copy`, a copy of another's, holds a temporary
/// file as a descriptor does, until CloseHandleDescriptor closes it.
void HoldTemporaryForHandle(int copy) noexcept;
/// In text mode CR LF reads as LF and Ctrl+Z ends the data of a file or pipe until the next
/// seek; the result counts the bytes stored. A signal while a final CR waits for the byte
/// after it ends the read with -1 and EINTR, so that the caller can look at the signals, and
/// all the read took is kept for the next read. Bytes kept (that, or the byte read ahead after
/// a CR where the descriptor cannot seek back) come first in any mode, with what the host has
/// ready behind them: such a read waits at most for the byte after a final CR.
KV_EXPORT int crtRead(int fd, void *buf, unsigned count) noexcept;
/// Gives back `count` bytes, the last that reads of fd returned, which the caller could not
/// hand on (a read loop that a signal handler's exception ends): the next reads return them
/// first, in order and as they are (no second translation), before anything kept or still in
/// the file. A binary descriptor that can seek simply seeks back. 0, or -1 with errno EBADF
/// (not a C-runtime descriptor: nobody can read them from it) or ENOMEM (nothing kept).
KV_EXPORT int crtPushBack(int fd, const void *buf, unsigned count) noexcept;
/// In text mode each LF is written as CR LF; the result counts the caller's bytes.
KV_EXPORT int crtWrite(int fd, const void *buf, unsigned count) noexcept;
/// As crtWrite (LF as CR LF in text mode), taking no lock and allocating nothing: for a
/// signal handler, which may have interrupted a thread inside crtRead or crtWrite.
KV_EXPORT int crtWriteFromSignal(int fd, const void *buf, unsigned count) noexcept;
KV_EXPORT int crtClose(int fd) noexcept;
/// The new position, or -1 with errno: EBADF, or EINVAL for an origin other than SEEK_SET,
/// SEEK_CUR and SEEK_END (0 to 2) or a position before the start.
KV_EXPORT int64_t crtLseeki64(int fd, int64_t offset, int whence) noexcept;
/// 0, or the errno value (also stored in errno). A descriptor not open for writing is refused
/// with EACCES (last error ERROR_ACCESS_DENIED), and so is cutting off part of a mapping of the
/// file in any of the user's programs (last error ERROR_USER_MAPPED_FILE).
KV_EXPORT int crtChsize(int fd, int64_t size) noexcept;
/// _commit: the file's data and attributes written through to the disk; 0, or -1 with EBADF for a
/// bad descriptor, one opened for reading only (last error ERROR_ACCESS_DENIED: a flush needs
/// write access) or one whose object cannot be flushed (a pipe, a terminal), EINTR when a signal
/// cut the flush short.
KV_EXPORT int crtCommit(int fd) noexcept;
KV_EXPORT int crtIsatty(int fd) noexcept;
/// Previous translation mode, or -1 with EBADF (EINVAL for an unknown mode). CRT_O_TEXT
/// translates line ends from now on (crtRead, crtWrite); the Unicode modes are only recorded.
KV_EXPORT int crtSetmode(int fd, int mode) noexcept;
/// A copy in the same translation mode.
KV_EXPORT int crtDup(int fd) noexcept;
/// _dup2: fd2 is closed as by crtClose if open, then names fd's file in fd's translation
/// mode. 0, or -1 with the C runtime's errno (EBADF for a bad descriptor or an fd2 at or past
/// CrtDescriptorLimit, ENOMEM). A call still running on the old fd2 finishes on the old file.
KV_EXPORT int crtDup2(int fd, int fd2) noexcept;
/// The descriptor's handle, or -1 with errno EBADF. The handle stays the descriptor's. For a
/// descriptor from crtOpenOsfhandle it is the handle that descriptor was made for, while
/// that handle is open.
KV_EXPORT INT_PTR crtGetOsfhandle(int fd) noexcept;
/// A new descriptor for the handle, or -1 with errno EBADF. A handle from crtGetOsfhandle
/// stays its descriptor's and is the new one's too: closing either closes it for both, and
/// every later call on the other, its crtClose too, fails with EBADF. Any other handle passes
/// to the new descriptor, and crtClose of that closes the handle too. Binary unless the flags
/// name a text mode (CRT_O_TEXT or a Unicode one).
KV_EXPORT int crtOpenOsfhandle(INT_PTR handle, int flags) noexcept;
/// Wide stat of a path: only st_mode-like information: 0 and *mode, or -1 with errno.
KV_EXPORT int crtWStatMode(const Kv_wchar *path, uint16_t *mode) noexcept;

KV_EXPORT DWORD GetFileType(HANDLE h) noexcept;
KV_EXPORT BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION *info) noexcept;
/// The path of the file or folder a handle has open, as "\\?\C:\..." (flags 0: the normalised
/// name with its drive; other flags give ERROR_INVALID_PARAMETER). Characters written (without
/// NUL), or the size needed (with NUL) when the buffer is short; 0 and the last error on
/// failure: ERROR_INVALID_HANDLE for a value that names no descriptor, ERROR_INVALID_FUNCTION
/// for a pipe, socket, device or other object without a name in the file system.
KV_EXPORT DWORD GetFinalPathNameByHandleW(HANDLE h, Kv_wchar *buffer, DWORD size, DWORD flags) noexcept;
/// Sets the last access and last write times of the file a handle has open (null: left as
/// they are). The host keeps the creation time itself: one given is accepted and not kept. A
/// time before 1601 (the top bit set) gives ERROR_INVALID_PARAMETER.
KV_EXPORT BOOL SetFileTime(HANDLE h, const FILETIME *creation, const FILETIME *access, const FILETIME *write) noexcept;
/// When a host file was made: its birth time where the file system keeps one, else the
/// earlier of its last-write and status-change times (the nearest the host keeps, and one
/// that a change of attributes alone does not move). `path` null asks about the descriptor
/// `fd`; otherwise about the path, whose last link is followed when `follow`.
KV_EXPORT struct timespec HostCreationTime(int fd, const char *path, bool follow, const struct timespec &mtime,
                                           const struct timespec &ctime) noexcept;
KV_EXPORT BOOL GetHandleInformation(HANDLE h, DWORD *flags) noexcept;
KV_EXPORT BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) noexcept;
KV_EXPORT DWORD GetACP() noexcept;
/// Length written (without NUL), or the size needed (with NUL) when the buffer is short; 0 on failure.
KV_EXPORT DWORD GetCurrentDirectoryW(DWORD size, Kv_wchar *buffer) noexcept;
/// Makes the folder the process's current one. A file gives ERROR_DIRECTORY (267), a name below
/// a file or a missing folder ERROR_PATH_NOT_FOUND, a missing last name ERROR_FILE_NOT_FOUND.
KV_EXPORT BOOL SetCurrentDirectoryW(const Kv_wchar *path) noexcept;
/// The space of the volume that holds the folder: free to the caller, in all and free in all,
/// in bytes (any pointer may be null). A file gives ERROR_DIRECTORY (267), as Windows asks for
/// a folder; a missing one ERROR_PATH_NOT_FOUND or ERROR_FILE_NOT_FOUND.
KV_EXPORT BOOL GetDiskFreeSpaceExW(const Kv_wchar *folder, uint64_t *freeToCaller, uint64_t *total,
                                   uint64_t *totalFree) noexcept;

// ---- libraries (windows/winapi_library.cpp) ----
// A library is a shared object opened with dlopen; its handle is the dlopen handle. Only the
// handles LoadLibraryExW and GetModuleHandleExW gave out are followed, and only while a
// reference to them is held (a module found by address without one stays valid): every call
// that takes a module fails with ERROR_MOD_NOT_FOUND for any other value, the loader never
// seeing it.
typedef void *HMODULE;
typedef unsigned int UINT;
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x100u
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x200u
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x400u
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x1000u
#define SEM_FAILCRITICALERRORS 0x1u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x2u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x4u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x1000u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_BAD_EXE_FORMAT 193u
/// The system's text for a Windows error code or a COM result (ASCII; the texts of error
/// codes end in a full stop, those of COM results do not), or null when the stand-in has none.
KV_EXPORT const char *SystemMessageText(DWORD code) noexcept;
/// Loads the library at the path (UTF-16). Null and ERROR_MOD_NOT_FOUND when the file
/// is missing, ERROR_BAD_EXE_FORMAT when it cannot be loaded; the loader's text for the
/// failure is what FormatMessageW then gives for that code on this thread.
/// With LOAD_LIBRARY_SEARCH_USER_DIRS or LOAD_LIBRARY_SEARCH_DEFAULT_DIRS a bare name is
/// looked for in the folders added with AddDllDirectory first.
KV_EXPORT HMODULE LoadLibraryExW(const Kv_wchar *path, HANDLE file, DWORD flags) noexcept;
/// The symbol's address, or null and ERROR_PROC_NOT_FOUND. A name value below 0x10000 is an
/// ordinal, which shared objects do not export: always ERROR_PROC_NOT_FOUND.
KV_EXPORT void *GetProcAddress(HMODULE module, const char *name) noexcept;
/// Gives back one reference; the last one unloads the library and ends its handle.
KV_EXPORT BOOL FreeLibrary(HMODULE module) noexcept;
/// A library already loaded, by the name it was loaded by (no reference taken: it stays only as
/// long as others hold it); null with ERROR_MOD_NOT_FOUND when none is. No Windows system
/// library is loaded here, so "kernel32.dll" is never found.
KV_EXPORT HMODULE GetModuleHandleW(const Kv_wchar *name) noexcept;
/// FROM_ADDRESS only: the library containing the address (name is that address).
KV_EXPORT BOOL GetModuleHandleExW(DWORD flags, const Kv_wchar *name, HMODULE *module) noexcept;
/// The module's path in its Windows form (the program's for a null module), NUL-terminated; its
/// length, or size with ERROR_INSUFFICIENT_BUFFER when cut to fit; 0 on failure.
KV_EXPORT DWORD GetModuleFileNameW(HMODULE module, Kv_wchar *buffer, DWORD size) noexcept;
/// Process error mode: stored and returned (no dialogs exist here).
KV_EXPORT UINT SetErrorMode(UINT mode) noexcept;
/// FROM_SYSTEM with IGNORE_INSERTS only: the text of a system error code, ending in CR LF;
/// characters written (without NUL), 0 when there is no text.
KV_EXPORT DWORD FormatMessageW(DWORD flags, const void *source, DWORD messageId, DWORD languageId,
                               Kv_wchar *buffer, DWORD size, void *arguments) noexcept;
/// The names of the libraries a loaded library depends on, in order, each passed to
/// `visit` (the PE import directory on Windows; the DT_NEEDED entries here).
KV_EXPORT void EnumImportedLibraries(HMODULE module, void (*visit)(const char *name, void *ctx),
                                     void *ctx) noexcept;

}  // namespace kv::win

// ---- threads, semaphores and clocks (windows/winapi_thread.cpp) ----
// Kernel objects are records named by a row of the handle table (windows/winapi_objects.h):
// here semaphores (mutex + condition variable + count) and threads (a joinable pthread).
// CloseHandle takes every kind, and descriptor handles; any other value fails with
// ERROR_INVALID_HANDLE without being followed.
typedef int32_t LONG;
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define ERROR_TOO_MANY_POSTS 298u
#define ERROR_TIMEOUT 1460u
namespace kv::win {
/// Unnamed semaphores only (name must be null); null and ERROR_INVALID_PARAMETER for a bad
/// count or maximum, ERROR_NOT_ENOUGH_MEMORY when out of memory.
KV_EXPORT HANDLE CreateSemaphoreW(void *attributes, LONG initial, LONG maximum, const Kv_wchar *name) noexcept;
/// Adds count; ERROR_TOO_MANY_POSTS (nothing added) when that would pass the maximum.
KV_EXPORT BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG *previous) noexcept;
/// Semaphores: takes one unit within the time (milliseconds or INFINITE). Threads: waits for
/// the thread's end, INFINITE only (else ERROR_INVALID_PARAMETER). WAIT_OBJECT_0,
/// WAIT_TIMEOUT, or WAIT_FAILED with the last-error code set.
KV_EXPORT DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) noexcept;
KV_EXPORT BOOL CloseHandle(HANDLE handle) noexcept;
/// Sleeps; an alertable sleep of INFINITE never returns here (no APCs are ever queued).
KV_EXPORT DWORD SleepEx(DWORD milliseconds, BOOL alertable) noexcept;
/// Monotonic ticks of 1 ns (frequency 1,000,000,000).
KV_EXPORT BOOL QueryPerformanceCounter(int64_t *count) noexcept;
KV_EXPORT BOOL QueryPerformanceFrequency(int64_t *frequency) noexcept;
/// 100 ns units since 1601-01-01 (UTC).
KV_EXPORT void GetSystemTimePreciseAsFileTime(FILETIME *time) noexcept;
/// The same clock: the host gives every reader its precise time.
KV_EXPORT void GetSystemTimeAsFileTime(FILETIME *time) noexcept;
/// The C runtime's clock: processor time used by the process, in milliseconds (its
/// CLOCKS_PER_SEC is 1000), in the 32-bit clock_t of the C runtime.
KV_EXPORT int32_t crtClock() noexcept;
KV_EXPORT DWORD GetCurrentThreadId() noexcept;
/// The C runtime's _getpid: the id of the calling process.
KV_EXPORT int crtGetpid() noexcept;
/// The C runtime's thread start: the handle (0 with errno set on failure) and the id.
/// A stack size of 0 takes the system default.
KV_EXPORT uintptr_t crtBeginThreadEx(void *security, unsigned stackSize, unsigned (*start)(void *), void *arg,
                                     unsigned initFlag, unsigned *threadId) noexcept;
/// Ends the calling thread (its start routine does not return).
[[noreturn]] KV_EXPORT void crtEndThreadEx(unsigned code) noexcept;

// Thread descriptions (windows/winapi_threadname.cpp): UTF-16 text per thread, empty at first.
typedef int32_t HRESULT;
inline constexpr HRESULT kEInvalidArg = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT kEOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
/// Only the calling thread (its pseudo handle) can be named or asked.
KV_EXPORT HRESULT SetThreadDescription(HANDLE thread, const Kv_wchar *description) noexcept;
/// A copy of the description, released with LocalFree.
KV_EXPORT HRESULT GetThreadDescription(HANDLE thread, Kv_wchar **description) noexcept;
KV_EXPORT void *LocalFree(void *memory) noexcept;
/// The description of the thread with this OS id, read in place without allocating or
/// locking (for fault dumps); null when it has none.
KV_EXPORT const Kv_wchar *PeekThreadDescription(DWORD tid, size_t *length) noexcept;
}  // namespace kv::win

// ---- signals ----
// The Windows C runtime's signals (windows/winapi_signal.cpp). Callers see the Windows
// numbers and the C runtime's contract: a handler is reset to the default action when its
// signal is delivered, only seven numbers are supported, and an unsupported number fails
// with EINVAL. Each maps onto one host signal; the host's terminal interrupt and quit
// keys are the console's Ctrl+C and Ctrl+Break, delivered through the C runtime's console
// control handler as SIGINT and SIGBREAK. Events are manual- or auto-reset flags that a
// signal handler may set (no lock is taken to set one).
#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define WAIT_ABANDONED 0x80u
#define ERROR_OPERATION_ABORTED 995u
namespace kv::win {
constexpr int CRT_SIGINT = 2, CRT_SIGILL = 4, CRT_SIGFPE = 8, CRT_SIGSEGV = 11, CRT_SIGTERM = 15,
              CRT_SIGBREAK = 21, CRT_SIGABRT = 22, CRT_NSIG = 23;
typedef void (*CrtSignalHandler)(int);
/// The C runtime's special actions (the values 0, 1 and -1 of its handler type).
inline CrtSignalHandler const CRT_SIG_DFL = nullptr;
inline CrtSignalHandler const CRT_SIG_IGN = reinterpret_cast<CrtSignalHandler>(static_cast<intptr_t>(1));
inline CrtSignalHandler const CRT_SIG_ERR = reinterpret_cast<CrtSignalHandler>(static_cast<intptr_t>(-1));

/// The host signal of a Windows signal number, or 0 when the C runtime does not support it.
KV_EXPORT int HostSignalFromCrt(int crtSignal) noexcept;
/// The Windows number of a host signal, or 0 when it stands for none.
KV_EXPORT int CrtSignalFromHost(int hostSignal) noexcept;
/// Sets the action of a Windows signal; the previous one, or CRT_SIG_ERR with errno EINVAL
/// (22) for an unsupported number or action. An action that the host had from elsewhere
/// comes back as an opaque value that restores it exactly when it is set again. Safe
/// inside a signal handler.
KV_EXPORT CrtSignalHandler crtSignal(int sig, CrtSignalHandler handler) noexcept;
/// The current action, unchanged; CRT_SIG_ERR for an unsupported number.
KV_EXPORT CrtSignalHandler crtQuerySignal(int sig) noexcept;
/// Delivers the signal to the calling thread as the C runtime does; 0, or -1 with errno EINVAL
/// for an unsupported number. With the default action the process ends as the host's
/// default action for the mapped signal says.
KV_EXPORT int crtRaise(int sig) noexcept;
/// The thread that receives the console's Ctrl+C / Ctrl+Break (its blocking reads are cut
/// short by them); the calling thread. The Windows console wakes its reader in the same way.
KV_EXPORT void SetConsoleControlThread() noexcept;
/// Forgets the console control thread (finalisation): the events are then handled on
/// whichever thread the host picks.
KV_EXPORT void ClearConsoleControlThread() noexcept;

/// Unnamed events only (name must be null, attributes null); null and
/// ERROR_INVALID_PARAMETER otherwise, ERROR_NOT_ENOUGH_MEMORY when out of memory.
KV_EXPORT HANDLE CreateEventA(void *attributes, BOOL manualReset, BOOL initialState, const char *name) noexcept;
/// ERROR_INVALID_HANDLE when the handle names no open event (or was closed meanwhile).
KV_EXPORT BOOL SetEvent(HANDLE event) noexcept;
/// SetEvent for a signal handler: an atomic store and a futex wake, and on failure no last
/// error, which belongs to the code the signal interrupted.
KV_EXPORT BOOL SetEventInSignal(HANDLE event) noexcept;
KV_EXPORT BOOL ResetEvent(HANDLE event) noexcept;
/// Events: waits until set (an auto-reset event is reset by the wait that sees it).
/// Other handles: WaitForSingleObjectEx. WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
KV_EXPORT DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) noexcept;
/// Closes an event or a waitable timer (ERROR_INVALID_HANDLE for other handles).
KV_EXPORT BOOL CloseEventHandle(HANDLE event) noexcept;

}  // namespace kv::win

// ---- faulthandler ----
// Structured exceptions of the Windows personality (windows/winapi_fault.cpp): exceptions
// raised with RaiseException pass through the vectored handlers, in registration order with
// `first` ones in front (at most 32 registrations). Hardware faults reach this host as
// signals; a fault signal handler turns them into their exception code with
// ExceptionCodeFromFault and runs the handlers with DispatchFaultException. An exception no
// handler continues ends the process as an unhandled one: the C runtime's signal for its
// code (access violation SIGSEGV, illegal instruction SIGILL, arithmetic faults SIGFPE) with
// the default action, otherwise _exit with the code's low byte (a host exit status holds
// only 8 bits).
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)
#define EXCEPTION_NONCONTINUABLE 0x1u
#define EXCEPTION_MAXIMUM_PARAMETERS 15u
#define SEM_NOGPFAULTERRORBOX 0x2u
#define EXCEPTION_SINGLE_STEP 0x80000004u
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_NONCONTINUABLE_EXCEPTION 0xC0000025u
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define EXCEPTION_STACK_OVERFLOW 0xC00000FDu
namespace kv::win {
struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD *ExceptionRecord;
    void *ExceptionAddress;
    DWORD NumberParameters;
    uintptr_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD *ExceptionRecord;
    void *ContextRecord;            // no processor context on this host: null
};
/// EXCEPTION_CONTINUE_SEARCH or EXCEPTION_CONTINUE_EXECUTION.
typedef LONG (*PVECTORED_EXCEPTION_HANDLER)(EXCEPTION_POINTERS *info);
/// A handle for RemoveVectoredExceptionHandler, or null and ERROR_NOT_ENOUGH_MEMORY when
/// the table is full.
KV_EXPORT void *AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) noexcept;
/// 1 when the handle was registered (it is gone now), else 0.
KV_EXPORT ULONG RemoveVectoredExceptionHandler(void *handle) noexcept;
/// Runs the handlers; returns when one continues a continuable exception. Continuing a
/// non-continuable one raises EXCEPTION_NONCONTINUABLE_EXCEPTION in its place. At most
/// EXCEPTION_MAXIMUM_PARAMETERS arguments are kept.
KV_EXPORT void RaiseException(DWORD code, DWORD flags, DWORD nargs, const uintptr_t *args) noexcept;
/// The exception code of a fault signal (its siginfo_t and ucontext_t): access violation,
/// stack overflow (a fault just below the stack pointer), in-page error, illegal
/// instruction, an arithmetic code or the trap flag's single step; 0 for a signal a process
/// sent and for a breakpoint trap. Signal-safe.
KV_EXPORT DWORD ExceptionCodeFromFault(int hostSignal, const void *siginfo, const void *ucontext) noexcept;
/// Runs the vectored handlers for a fault from inside its signal handler (no lock, no
/// allocation); 1 when one continued execution (the instruction is then retried), else 0.
KV_EXPORT BOOL DispatchFaultException(DWORD code, void *address) noexcept;
/// The thread's guard around a native call that may fault. While armed, a processor fault on
/// the thread that no vectored handler continues is recorded here and the thread jumps
/// back to `jump` (taken with sigsetjmp(jump, 1)) instead of dying. Guards nest: the
/// innermost armed one is asked first.
///
/// A memory guard (ArmMemoryFaultGuard) stands around a short operation that expects to
/// fault now and then, such as a copy out of a mapped view whose file may shrink. It takes
/// only access violations and in-page errors, only at addresses in [low, high) (high 0: at
/// any address), and takes them before the vectored handlers run: an expected fault is no
/// crash, and no fault report may see it. Every other fault goes on as if the memory guard
/// were not armed: to the memory guards around it, the vectored handlers, then the nearest
/// ordinary guard.
struct FaultGuard {
    sigjmp_buf jump;
    DWORD code;                     // the exception code of the fault
    uintptr_t information[2];       // access violation: 1 for a write, 0 for a read; the address
    FaultGuard *previous;
    uintptr_t low, high;            // a memory guard's addresses
    bool memoryOnly;
};
KV_EXPORT void ArmFaultGuard(FaultGuard *guard) noexcept;
/// Arms a memory guard over [within, within + length), or over every address when within
/// is null.
KV_EXPORT void ArmMemoryFaultGuard(FaultGuard *guard, const void *within, SIZE_T length) noexcept;
/// Disarms either kind; a guard that took a fault is disarmed already.
KV_EXPORT void DisarmFaultGuard(FaultGuard *guard) noexcept;
/// The one host handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGTRAP that guards need,
/// installed on the first call with what was there before (the default action, a sanitizer's
/// handler) kept as its fallback. A handler installed over it later must begin with
/// HostFaultDispatch, as the fault handler's does (or HostFaultDispatchOnce, as the C
/// runtime's signal layer does), or guards stop working. Idempotent and
/// cheap enough to call before every guarded call.
KV_EXPORT void InstallHostFaultHandler() noexcept;
/// The shared first steps of any fault signal handler: the memory guards that take the
/// fault, the vectored handlers (1: one continued, retry the instruction), then the
/// thread's nearest ordinary guard (a guard that takes the fault does not return).
/// 0 when none took the fault; *code then holds its exception code (0 for a signal a
/// process sent). A handler that gets 0 goes on with its report or the previous action.
KV_EXPORT int HostFaultDispatch(int hostSignal, void *siginfo, void *ucontext, DWORD *code) noexcept;
/// HostFaultDispatch for a handler that others may chain to (the C runtime's signal layer):
/// skipped when a handler above it ran the shared steps for this fault already, and leaves
/// no mark behind. Needs the siginfo and ucontext of an SA_SIGINFO delivery.
KV_EXPORT int HostFaultDispatchOnce(int hostSignal, void *siginfo, void *ucontext) noexcept;
/// Puts the host fault handler back as the action of one of its signals, once it has been
/// installed in this process: what "the default action" of that signal means from then on,
/// so that guards keep working. 1 when it did. Safe inside a signal handler.
KV_EXPORT int RestoreHostFaultHandler(int hostSignal) noexcept;
/// 1 when the host fault handler is the current action of the signal.
KV_EXPORT int HostFaultHandlerHolds(int hostSignal) noexcept;
/// The C runtime's abort behaviour bits (1 message, 2 fault report): stored, previous returned.
KV_EXPORT unsigned crtSetAbortBehavior(unsigned flags, unsigned mask) noexcept;
}  // namespace kv::win

// ---- file handles by name (windows/winapi_file.cpp) ----
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define OPEN_EXISTING 3u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FSCTL_GET_REPARSE_POINT 0x900A8u
#define FSCTL_QUERY_PERSISTENT_VOLUME_STATE 0x9023Cu
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu
#define ERROR_NOT_A_REPARSE_POINT 4390u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_INSUFFICIENT_BUFFER 122u
namespace kv::win {
/// Opens or makes a file or opens a console device. The file's data is read with GENERIC_READ,
/// GENERIC_ALL or FILE_READ_DATA, and written with GENERIC_WRITE, GENERIC_ALL, FILE_WRITE_DATA
/// or FILE_APPEND_DATA (that one alone: every write at the end); any other access, 0 among
/// them, opens the file to be looked at only (type, information, closing: ReadFile and
/// WriteFile give ERROR_ACCESS_DENIED). The access and the share mode are weighed against the
/// other opens of the file (see winapi_share.h: ERROR_SHARING_VIOLATION); security and the
/// template are accepted and ignored; of the flags only three count: FILE_FLAG_BACKUP_SEMANTICS,
/// with which OPEN_EXISTING and OPEN_ALWAYS open a folder (whose handle reads nothing:
/// ERROR_INVALID_FUNCTION), and FILE_FLAG_DELETE_ON_CLOSE, with which a file goes when its last
/// handle or open closes, in any process, as one opened with CRT_O_TEMPORARY does (a file
/// with the read-only attribute is refused it: ERROR_ACCESS_DENIED); a handle on such a file
/// opened without it holds the file too; and FILE_FLAG_OPEN_REPARSE_POINT, with which OPEN_EXISTING
/// and OPEN_ALWAYS open a symbolic link as itself when the handle is to look at it only, for
/// DeviceIoControl to read; with data or delete access, and for what is no link, the flag
/// changes nothing.
/// Every creation disposition (CREATE_NEW to TRUNCATE_EXISTING, 1 to 5) works, others give
/// ERROR_INVALID_PARAMETER. Pipe and console names need GENERIC_READ or GENERIC_WRITE (else
/// ERROR_INVALID_PARAMETER). The console names
/// "CONIN$", "CONOUT$" and "CON" (any case, also after "\\.\" or "\\?\") open the
/// terminal: CONIN$ as console input, CONOUT$ as console output, CON as input for reading
/// or output for writing (both at once: ERROR_INVALID_PARAMETER, as on Windows). A folder
/// without backup semantics, or one to make, replace or empty, gives ERROR_ACCESS_DENIED.
/// INVALID_HANDLE_VALUE and the last error on failure. On success the last error is
/// ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found the file (or folder) there, and
/// 0 otherwise, whatever an earlier call left.
KV_EXPORT HANDLE CreateFileW(const Kv_wchar *name, DWORD access, DWORD share, void *security, DWORD disposition,
                             DWORD flags, HANDLE templateFile) noexcept;
/// Whether the name is one of the console's ("CONIN$", "CONOUT$", "CON"; any case, also after
/// "\\.\" or "\\?\"), which CreateFileW opens as the terminal.
KV_EXPORT bool IsConsoleName(const Kv_wchar *name) noexcept;
/// Closes a handle from CreateFileW, a pipe name's client end included, which goes as
/// CloseHandle closes it.
KV_EXPORT BOOL CloseFileHandle(HANDLE h) noexcept;
/// FSCTL_QUERY_PERSISTENT_VOLUME_STATE: the 16-byte state record given, its volume flags cleared
/// (drive C: is no developer volume); a record shorter than that gives ERROR_INVALID_PARAMETER.
/// FSCTL_GET_REPARSE_POINT (any other control code: ERROR_INVALID_FUNCTION): the reparse
/// data of a symbolic link opened as itself (FILE_FLAG_OPEN_REPARSE_POINT), as a Windows
/// symbolic link keeps it: IO_REPARSE_TAG_SYMLINK, then the substitute and print names in one
/// buffer. An absolute target is "\??\C:\..." as substitute and "C:\..." as print name; a
/// relative one is both names as written, with backslashes, and the flag
/// SYMLINK_FLAG_RELATIVE (1). ERROR_NOT_A_REPARSE_POINT for anything else that is open,
/// ERROR_INSUFFICIENT_BUFFER when the data does not fit.
KV_EXPORT BOOL DeviceIoControl(HANDLE h, DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize,
                               DWORD *returned, void *overlapped) noexcept;
/// The full path: "\\?\" and "\\.\" paths unchanged, the bare console and null device names
/// as "\\.\NAME", others made absolute against the current folder of drive C: with "." and
/// ".." resolved and "\" as separator. Characters written (without NUL), or the size needed
/// (with NUL) when the buffer is short; 0 and the last error on failure. `filePart` must be
/// null.
KV_EXPORT DWORD GetFullPathNameW(const Kv_wchar *name, DWORD size, Kv_wchar *buffer, Kv_wchar **filePart) noexcept;
/// A symbolic link `link` to `target`. A full target is kept normalised, as Windows keeps it
/// ("." and ".." resolved by name); a relative one as written. The host keeps no folder flag
/// on a link, so SYMBOLIC_LINK_FLAG_DIRECTORY (1) changes nothing, and every user may make
/// links (SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, 2); other flags give
/// ERROR_INVALID_PARAMETER. A name taken gives ERROR_ALREADY_EXISTS, a missing folder on the
/// way ERROR_PATH_NOT_FOUND.
KV_EXPORT BOOL CreateSymbolicLinkW(const Kv_wchar *link, const Kv_wchar *target, DWORD flags) noexcept;
/// A second name `link` for the file `existing`; security is accepted and ignored. A missing
/// source is ERROR_FILE_NOT_FOUND (or ERROR_PATH_NOT_FOUND without its folder), then a missing
/// folder on the way to the new name ERROR_PATH_NOT_FOUND; a name taken ERROR_ALREADY_EXISTS.
KV_EXPORT BOOL CreateHardLinkW(const Kv_wchar *link, const Kv_wchar *existing, void *security) noexcept;
/// The security attributes a creation takes: the record's length, a security descriptor and
/// whether handles are inherited.
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void *lpSecurityDescriptor;
    BOOL bInheritHandle;
};
/// A security descriptor from its text form (revision 1), released with LocalFree. The host
/// keeps no access lists: the layer knows the one list the runtime asks for, a protected list
/// giving full access to the system, the administrators and the owner alone
/// ("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)"), which stands for access by the
/// owner alone. Any other text gives ERROR_INVALID_PARAMETER, another revision
/// ERROR_UNKNOWN_REVISION (1305).
KV_EXPORT BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(const Kv_wchar *text, DWORD revision,
                                                                    void **descriptor, ULONG *size) noexcept;
/// A new folder: the owner's alone with a descriptor from the call above, else with the default
/// access. A name taken gives ERROR_ALREADY_EXISTS, a missing folder on the way
/// ERROR_PATH_NOT_FOUND.
KV_EXPORT BOOL CreateDirectoryW(const Kv_wchar *path, SECURITY_ATTRIBUTES *security) noexcept;
}  // namespace kv::win

// ---- what the file system tells of names and handles (windows/winapi_fileinfo.cpp) ----
// A host entry described the Windows way: a symbolic link is a reparse point
// (IO_REPARSE_TAG_SYMLINK) and a folder when what it leads to is one; the read-only
// attribute is HostFileAttributes'; a folder's and a link's size is 0; the creation time is
// the host's birth time (or the earlier of the last write and the last change where the
// file system keeps none); the volume serial number is the host device and the file id its
// inode.
#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_DIRECTORY 267u
#define ERROR_CANT_ACCESS_FILE 1920u
namespace kv::win {
/// FileStandardInfo of GetFileInformationByHandleEx.
struct FILE_STANDARD_INFO {
    int64_t AllocationSize;
    int64_t EndOfFile;
    DWORD NumberOfLinks;
    uint8_t DeletePending;
    uint8_t Directory;
};
/// FileAttributeTagInfo: the attributes and, for a reparse point, its tag.
struct FILE_ATTRIBUTE_TAG_INFO {
    DWORD FileAttributes;
    DWORD ReparseTag;
};
/// FileIdInfo: the volume and the 128-bit file id (little-endian).
struct FILE_ID_INFO {
    uint64_t VolumeSerialNumber;
    uint8_t FileId[16];
};
constexpr int FileStandardInfo = 1, FileAttributeTagInfo = 9, FileIdInfo = 18;
/// What GetFileInformationByName gives for FileStatBasicByNameInfo (104 bytes).
struct FILE_STAT_BASIC_INFORMATION {
    int64_t FileId;
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    int64_t AllocationSize;
    int64_t EndOfFile;
    DWORD FileAttributes;
    DWORD ReparseTag;
    DWORD NumberOfLinks;
    DWORD DeviceType;
    DWORD DeviceCharacteristics;
    DWORD Reserved;
    uint64_t VolumeSerialNumber;
    uint8_t FileId128[16];
};
constexpr int FileStatBasicByNameInfo = 3;
constexpr DWORD FILE_DEVICE_DISK = 7;
/// The status of a name without opening it, its last link not followed (FileStatBasicByNameInfo
/// only; another class or a short record gives ERROR_INVALID_PARAMETER). Only file-system
/// objects answer (DeviceType FILE_DEVICE_DISK): a pipe or console name, and a host device,
/// FIFO or socket, give ERROR_NOT_SUPPORTED, as a device that keeps no such record does. A
/// missing name is ERROR_FILE_NOT_FOUND, or ERROR_PATH_NOT_FOUND when a folder on the way is
/// missing too.
KV_EXPORT BOOL GetFileInformationByName(const Kv_wchar *name, int infoClass, void *info, ULONG size) noexcept;
/// FileBasicInfo, FileStandardInfo, FileAttributeTagInfo and FileIdInfo of the file, folder or
/// link (opened as itself) behind a descriptor handle; any other class, or a record too short,
/// gives ERROR_INVALID_PARAMETER, a value that names no descriptor ERROR_INVALID_HANDLE.
KV_EXPORT BOOL GetFileInformationByHandleEx(HANDLE h, int infoClass, void *info, DWORD size) noexcept;
/// FileBasicInfo only (else ERROR_INVALID_PARAMETER): the read-only attribute of the file,
/// folder or link behind the handle is set or cleared as FileAttributes says, as
/// SetFileAttributesW would by name; 0 there leaves the attributes alone. The host keeps its own
/// times here: the four times given are accepted and not applied.
KV_EXPORT BOOL SetFileInformationByHandle(HANDLE h, int infoClass, const void *info, DWORD size) noexcept;

/// What GetFileAttributesExW gives at its one level, GetFileExInfoStandard.
struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
constexpr int GetFileExInfoStandard = 0;
/// The attributes, times and size of a name, its last link not followed (another level gives
/// ERROR_INVALID_PARAMETER); failures as GetFileAttributesW's.
KV_EXPORT BOOL GetFileAttributesExW(const Kv_wchar *name, int level, void *info) noexcept;

/// One entry of a directory search.
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;   // a reparse point's tag
    DWORD dwReserved1;
    Kv_wchar cFileName[260];
    Kv_wchar cAlternateFileName[14];
};
/// A search of the folder a pattern names, by the wildcards of its last component ('*' any
/// run, '?' one character or none at the end or before a dot, a dot followed only by
/// wildcards also matches the end of a name without one; letters compared without regard to
/// ASCII case), in the order the file system keeps: "." and ".." first (a drive's root has
/// neither), then by upper-cased name. A last component without wildcards finds that name
/// alone. The first entry is written to *data; the search handle, or INVALID_HANDLE_VALUE with
/// ERROR_FILE_NOT_FOUND when nothing matches, ERROR_PATH_NOT_FOUND for a missing folder or a
/// file on the way, ERROR_DIRECTORY when the folder is a file. A search never shows a temporary
/// file that a killed program left to go with it: it goes as the search meets it (and the
/// first search in a while sweeps what killed programs left anywhere).
KV_EXPORT HANDLE FindFirstFileW(const Kv_wchar *pattern, WIN32_FIND_DATAW *data) noexcept;
/// As FindFirstFileW for a caller that reads only the names: this search's entries, the first
/// and those FindNextFileW gives, carry cFileName alone (every other field 0), and no entry's
/// status is read, so a name that goes while the search runs is still handed out. No Windows
/// call: a listing's way to cost about what reading the folder does.
KV_EXPORT HANDLE FindFirstFileNamesW(const Kv_wchar *pattern, WIN32_FIND_DATAW *data) noexcept;
/// The next entry; ERROR_NO_MORE_FILES after the last. An entry whose name went since the
/// folder was read is passed over.
KV_EXPORT BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW *data) noexcept;
/// Ends a search; ERROR_INVALID_HANDLE for a value that names none.
KV_EXPORT BOOL FindClose(HANDLE search) noexcept;
}  // namespace kv::win

// ---- taking names away (windows/winapi_remove.cpp) ----
// A removal or rename opens what it takes away to delete it, weighed against the other opens
// of the file as winapi_share.h says, keeps that open until the name is gone, and takes only
// what it weighed: a name that came to lead to another file meanwhile is weighed again, and one
// another program holds past a moment is busy (ERROR_SHARING_VIOLATION). What is in use
// (winapi_inuse.h) is refused as Windows refuses it.
#define MOVEFILE_REPLACE_EXISTING 0x1u
#define ERROR_ALREADY_EXISTS 183u
namespace kv::win {
/// Removes a file or a link to one. A folder, a link to a folder, a file or link with the
/// read-only attribute, a running program's file and a file mapped in a view give
/// ERROR_ACCESS_DENIED; an open that does not share deleting ERROR_SHARING_VIOLATION.
KV_EXPORT BOOL DeleteFileW(const Kv_wchar *name) noexcept;
/// Removes an empty folder, or a link to a folder (the link alone). A file gives
/// ERROR_DIRECTORY, a folder with the read-only attribute ERROR_ACCESS_DENIED, one that holds
/// anything ERROR_DIR_NOT_EMPTY (145), some process's current folder ERROR_SHARING_VIOLATION.
KV_EXPORT BOOL RemoveDirectoryW(const Kv_wchar *path) noexcept;
/// Renames a file or folder; with MOVEFILE_REPLACE_EXISTING over a file there (the only flag:
/// any other gives ERROR_INVALID_PARAMETER), never over a folder or a file with the read-only
/// attribute (ERROR_ACCESS_DENIED). A name taken without the flag gives ERROR_ALREADY_EXISTS;
/// a folder with anything below it in use ERROR_ACCESS_DENIED.
KV_EXPORT BOOL MoveFileExW(const Kv_wchar *from, const Kv_wchar *to, DWORD flags) noexcept;
}  // namespace kv::win

// ---- the console (windows/winapi_console.cpp, windows/console_line_editor.cpp) ----
// A terminal is the console. A terminal descriptor opened for reading only, and the
// standard input descriptor, are console input; every other terminal descriptor is console
// output. The console speaks UTF-16 to its callers and UTF-8 to the terminal. Console input
// is always in line mode with echo: ReadConsoleW hands out one edited line, ending in
// "\r\n", keeping what does not fit for the next call. Line editing keys: Left/Right
// (Ctrl: by word), Home/End, Backspace/Delete, Insert (overwrite mode), Up/Down (the lines
// entered earlier in the process), Esc (clears the line), Enter. The terminal's interrupt
// and quit keys are the console's Ctrl+C and Ctrl+Break: the line is dropped, the control
// event is delivered (SIGINT / SIGBREAK) and the read ends with no characters and
// ERROR_OPERATION_ABORTED. The terminal's end-of-file key on an empty line types Ctrl+Z
// and Enter; a terminal that hangs up reads the same way. The terminal is in raw mode only
// while a line is being edited, and its settings are put back on every way out.
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
#define ENABLE_PROCESSED_INPUT 0x1u
#define ENABLE_LINE_INPUT 0x2u
#define ENABLE_ECHO_INPUT 0x4u
#define ENABLE_INSERT_MODE 0x20u
#define ENABLE_PROCESSED_OUTPUT 0x1u
#define ENABLE_WRAP_AT_EOL_OUTPUT 0x2u
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x4u
namespace kv::win {
/// The handle of the standard input, output or error descriptor; null when it is closed.
KV_EXPORT HANDLE GetStdHandle(DWORD which) noexcept;
/// The mode of a console handle; 0 and ERROR_INVALID_HANDLE for anything else.
KV_EXPORT BOOL GetConsoleMode(HANDLE h, DWORD *mode) noexcept;
/// Console input only (else 0 and ERROR_INVALID_HANDLE): characters waiting to be read.
KV_EXPORT BOOL GetNumberOfConsoleInputEvents(HANDLE h, DWORD *count) noexcept;
/// A console screen buffer as GetConsoleScreenBufferInfo describes it: its size, the cursor,
/// the text attributes, the window onto it and the largest window it could have.
struct COORD {
    int16_t X, Y;
};
struct SMALL_RECT {
    int16_t Left, Top, Right, Bottom;
};
struct CONSOLE_SCREEN_BUFFER_INFO {
    COORD dwSize;
    COORD dwCursorPosition;
    uint16_t wAttributes;
    SMALL_RECT srWindow;
    COORD dwMaximumWindowSize;
};
/// Console output only (else 0 and ERROR_INVALID_HANDLE): the terminal's size as the buffer
/// and the window, which start at the top left; the cursor reads as there too, and the
/// attributes as light grey on black.
KV_EXPORT BOOL GetConsoleScreenBufferInfo(HANDLE h, CONSOLE_SCREEN_BUFFER_INFO *info) noexcept;
/// Reads up to `count` UTF-16 units of the current line from console input (waits for a
/// whole line when none is pending). `control` must be null.
KV_EXPORT BOOL ReadConsoleW(HANDLE h, Kv_wchar *buffer, DWORD count, DWORD *read, void *control) noexcept;
/// Writes UTF-16 text to console output (a lone surrogate shows as U+FFFD); `*written` is
/// `count` on success.
KV_EXPORT BOOL WriteConsoleW(HANDLE h, const Kv_wchar *buffer, DWORD count, DWORD *written,
                             void *reserved) noexcept;
/// Puts the terminal settings back when a line is being edited; safe in a signal handler.
/// The signal layer calls it before a signal's default action ends the process.
KV_EXPORT void RestoreConsoleTerminal() noexcept;
}  // namespace kv::win

// ---- waitable timers and waits on several handles (windows/winapi_signal.cpp) ----
// A timer is a due time on the monotonic clock; it is signalled once that time has passed.
// Timers made without CREATE_WAITABLE_TIMER_MANUAL_RESET are reset by the wait that sees
// them. The waits sleep on an event's futex word bounded by the earliest due time.
#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x1u
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x2u
#define TIMER_ALL_ACCESS 0x1F0003u
#define MAXIMUM_WAIT_OBJECTS 64u
namespace kv::win {
/// Unnamed timers only (name and attributes null, else ERROR_INVALID_PARAMETER); the timer
/// starts unarmed and unsignalled. ERROR_NOT_ENOUGH_MEMORY when out of memory.
KV_EXPORT HANDLE CreateWaitableTimerExW(void *attributes, const Kv_wchar *name, DWORD flags,
                                        DWORD access) noexcept;
/// Arms the timer once: a negative due time is relative (100-ns units from now), a positive
/// one an absolute FILETIME (UTC). Periods, completion routines and wake contexts are not
/// supported (ERROR_INVALID_PARAMETER); the tolerable delay is ignored.
KV_EXPORT BOOL SetWaitableTimerEx(HANDLE timer, const int64_t *dueTime, LONG period, void *completionRoutine,
                                  void *completionArg, void *wakeContext, ULONG tolerableDelay) noexcept;
/// Waits until one of the handles is signalled (waitAll must be false); events and timers
/// only, at most one of them an event (ERROR_INVALID_PARAMETER otherwise). WAIT_OBJECT_0 +
/// the index of the first signalled handle, WAIT_TIMEOUT, or WAIT_FAILED.
KV_EXPORT DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll,
                                       DWORD milliseconds) noexcept;
}  // namespace kv::win

// ---- the C runtime's multibyte conversions (windows/winapi_mbcs.cpp) ----
#define CRT_EILSEQ 42
namespace kv::win {
/// The C runtime's mbstowcs: the text up to its NUL in the current character type as UTF-16
/// (a character above U+FFFF is a surrogate pair). With out null only counts. The units
/// written, without the NUL, which follows when room is left; a character that does not fit
/// whole ends the output. (size_t)-1 with errno CRT_EILSEQ at a byte sequence that is no
/// character.
KV_EXPORT size_t crtMbstowcs(Kv_wchar *out, const char *in, size_t size) noexcept;
/// The C runtime's wctomb: the multibyte form of one 16-bit unit into out (MB_LEN_MAX bytes)
/// and its length, or -1 with errno CRT_EILSEQ when the unit has none. A unit converts alone,
/// so no surrogate unit has one.
KV_EXPORT int crtWctomb(char *out, Kv_wchar unit) noexcept;
}  // namespace kv::win

// ---- processor times and the C runtime's calendar (windows/winapi_time.cpp) ----
#define CRT_EINVAL 22
#define CRT_ENOMEM 12
namespace kv::win {
/// The pseudo handles of the calling process and thread.
KV_EXPORT HANDLE GetCurrentProcess() noexcept;
KV_EXPORT HANDLE GetCurrentThread() noexcept;
/// The processor time used so far, as 100-ns counts; the host clock does not split kernel
/// from user time, so the whole count is user time and kernel time is 0. Creation and exit
/// times are 0. Only the pseudo handles are known (else ERROR_INVALID_HANDLE).
KV_EXPORT BOOL GetProcessTimes(HANDLE process, FILETIME *creation, FILETIME *exit, FILETIME *kernel,
                               FILETIME *user) noexcept;
KV_EXPORT BOOL GetThreadTimes(HANDLE thread, FILETIME *creation, FILETIME *exit, FILETIME *kernel,
                              FILETIME *user) noexcept;
/// The last second the C runtime's 64-bit calendar functions accept: 3000-12-31 23:59:59 UTC.
inline constexpr int64_t kCrtMaxTime64 = 32535215999;
/// The C runtime's _gmtime64_s and _localtime64_s: fill the record with the UTC or local
/// calendar fields of a time stamp and return 0, or return CRT_EINVAL, leaving the record
/// alone, for a time stamp before 1970 or after kCrtMaxTime64 (or a null argument).
KV_EXPORT int crtGmtime64s(struct tm *tm, const int64_t *time) noexcept;
KV_EXPORT int crtLocaltime64s(struct tm *tm, const int64_t *time) noexcept;
/// The C runtime's _mktime64: normalises the record and returns the time stamp, or -1 with
/// the record left alone when the local time given lies before the epoch or after
/// kCrtMaxTime64.
KV_EXPORT int64_t crtMktime64(struct tm *tm) noexcept;
/// The C runtime's _tzset and the variables it sets: seconds west of UTC, whether the zone
/// has daylight-saving time, and the standard (0) and daylight (1) zone names.
KV_EXPORT void crtTzset() noexcept;
KV_EXPORT LONG crtTimezone() noexcept;
KV_EXPORT int crtDaylight() noexcept;
KV_EXPORT const char *crtTzname(int which) noexcept;
struct TIME_ZONE_INFORMATION {
    LONG Bias;
    Kv_wchar StandardName[32];
    LONG StandardBias;
    Kv_wchar DaylightName[32];
    LONG DaylightBias;
};
/// The zone of the C runtime's settings (the host's TZ): its bias and daylight bias (the
/// latter from this year's rules, an hour when the zone keeps no daylight time) and names;
/// returns 0 (the dates at which daylight time starts and ends are not filled in).
KV_EXPORT DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION *info) noexcept;
/// The C runtime's wcsftime on 16-bit units: the C99 conversions (with the E and O
/// modifiers) and the `#` flag only; any other directive, or a lone '%' at the end, gives
/// 0 with errno EINVAL (22). 0 also when the result does not fit in size units. A record
/// with a zone name keeps it and its offset (%Z, %z); one without (built by hand) gets the C
/// runtime's zone: the name and offset of standard or daylight time as its flag says, an
/// unknown flag being settled by the zone's rules for that local time.
KV_EXPORT size_t crtWcsftime(Kv_wchar *out, size_t size, const Kv_wchar *format, const struct tm *tm) noexcept;
/// The C runtime's per-thread invalid-parameter handler: sets the calling thread's handler,
/// returns the previous one. The stand-ins never call it (they fail with errno instead).
typedef void (*CrtInvalidParameterHandler)(const Kv_wchar *expression, const Kv_wchar *function,
                                           const Kv_wchar *file, unsigned line, uintptr_t reserved);
KV_EXPORT CrtInvalidParameterHandler crtSetThreadLocalInvalidParameterHandler(CrtInvalidParameterHandler h) noexcept;
}  // namespace kv::win
/// The empty handler native code installs around C-runtime calls that may get an invalid
/// argument, so that they fail with errno set instead of ending the process.
extern "C" KV_EXPORT void _Kv_SilentInvalidParameterHandler(const Kv_wchar *expression, const Kv_wchar *function,
                                                            const Kv_wchar *file, unsigned line,
                                                            uintptr_t reserved) noexcept;

// ---- Windows sockets (windows/winapi_socket.cpp) ----
// Winsock 2 over the host's sockets. A SOCKET is the handle of its host descriptor (in the
// range of descriptor handles, above every descriptor number), so that one socket value names
// the same object in the socket calls and in the handle calls, and no descriptor call takes it.
// Callers pass and get the Windows values of families, types, levels, options, flags and
// address records (the family field of every record included), and every failing call
// leaves its Windows sockets code for WSAGetLastError (errno is left as it was). send,
// getsockopt of SO_ERROR and WSAGetLastError are safe inside a signal handler.
typedef uintptr_t SOCKET;
#define INVALID_SOCKET (~static_cast<SOCKET>(0))
#define SOCKET_ERROR (-1)
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSATYPE_NOT_FOUND 10109
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004
#define ERROR_MORE_DATA 234u

// Windows values (the host's differ for most of them).
#define AF_UNSPEC_WIN 0
#define AF_INET_WIN 2
#define AF_INET6_WIN 23
#define AF_BLUETOOTH_WIN 32
#define AF_HYPERV_WIN 34
#define SOCK_STREAM_WIN 1
#define SOCK_DGRAM_WIN 2
#define SOCK_RAW_WIN 3
#define SOCK_RDM_WIN 4
#define SOCK_SEQPACKET_WIN 5
#define SOL_SOCKET_WIN 0xFFFF
#define IPPROTO_IP_WIN 0
#define IPPROTO_TCP_WIN 6
#define IPPROTO_UDP_WIN 17
#define IPPROTO_IPV6_WIN 41
#define SO_REUSEADDR_WIN 0x4
#define SO_EXCLUSIVEADDRUSE_WIN (~SO_REUSEADDR_WIN)
#define SO_KEEPALIVE_WIN 0x8
#define SO_LINGER_WIN 0x80
#define SO_SNDBUF_WIN 0x1001
#define SO_RCVBUF_WIN 0x1002
#define SO_SNDTIMEO_WIN 0x1005
#define SO_RCVTIMEO_WIN 0x1006
#define SO_ERROR_WIN 0x1007
#define SO_TYPE_WIN 0x1008
#define TCP_NODELAY_WIN 1
#define MSG_OOB_WIN 0x1
#define MSG_PEEK_WIN 0x2
#define MSG_DONTROUTE_WIN 0x4
#define MSG_WAITALL_WIN 0x8
#define FIONBIO_WIN static_cast<int32_t>(0x8004667Eu)
#define FD_SETSIZE_WIN 512
#define WSA_FLAG_OVERLAPPED 0x01u
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80u
#define FROM_PROTOCOL_INFO (-1)
#define SIO_RCVALL_WIN 0x98000001u
#define SIO_KEEPALIVE_VALS_WIN 0x98000004u
#define SIO_LOOPBACK_FAST_PATH_WIN 0x98000010u
#define SIO_TCP_SET_ACK_FREQUENCY_WIN 0x98000017u
#define AI_PASSIVE_WIN 0x1
#define AI_CANONNAME_WIN 0x2
#define AI_NUMERICHOST_WIN 0x4
#define AI_NUMERICSERV_WIN 0x8
#define AI_ALL_WIN 0x100
#define AI_ADDRCONFIG_WIN 0x400
#define AI_V4MAPPED_WIN 0x800
#define NI_NOFQDN_WIN 0x1
#define NI_NUMERICHOST_WIN 0x2
#define NI_NAMEREQD_WIN 0x4
#define NI_NUMERICSERV_WIN 0x8
#define NI_DGRAM_WIN 0x10
#define INADDR_NONE_WIN 0xFFFFFFFFu
#define ComputerNamePhysicalDnsHostname_WIN 5
#define MibIfTableRaw_WIN 1
#define RPC_S_OK 0
#define RPC_S_INVALID_STRING_UUID 1705
#define VER_MINORVERSION 0x1u
#define VER_MAJORVERSION 0x2u
#define VER_BUILDNUMBER 0x4u
#define VER_GREATER_EQUAL 3
#define ERROR_OLD_WIN_VERSION 1150u

namespace kv::win {

/// The protocol-information record (628 bytes). Besides the family, type and protocol at their
/// Windows offsets the stand-in keeps in it the id under which the sharing process holds the
/// socket for the target, both process ids and the marks the socket carries.
constexpr size_t kProtocolInfoSize = 628;
constexpr size_t kProtocolInfoFamily = 76, kProtocolInfoType = 88, kProtocolInfoProtocol = 92;
// The id (8 bytes), the sharing process and the target process fill the provider id; the
// marks are the low byte of the provider's reserved word.
constexpr size_t kProtocolInfoId = 20, kProtocolInfoOwner = 28, kProtocolInfoTarget = 32, kProtocolInfoMarks = 112;
struct WSAPROTOCOL_INFOW {
    unsigned char bytes[kProtocolInfoSize];
};
struct WSADATA {
    uint16_t wVersion;
    uint16_t wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};
struct fd_set_win {
    uint32_t fd_count;
    SOCKET fd_array[FD_SETSIZE_WIN];
};
struct timeval_win {
    int32_t tv_sec;
    int32_t tv_usec;
};
/// ADDRINFOA in its Windows field order (the canonical name before the address).
struct addrinfo_win {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    char *ai_canonname;
    void *ai_addr;
    addrinfo_win *ai_next;
};
struct hostent_win {
    char *h_name;
    char **h_aliases;
    int16_t h_addrtype;
    int16_t h_length;
    char **h_addr_list;
};
/// SERVENT in its 64-bit Windows field order.
struct servent_win {
    char *s_name;
    char **s_aliases;
    char *s_proto;
    int16_t s_port;   // network order
};
struct protoent_win {
    char *p_name;
    char **p_aliases;
    int16_t p_proto;
};
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
/// MIB_IF_ROW2 (1352 bytes): the stand-in fills the LUID (offset 0) and the index (offset 8).
constexpr size_t kIfRow2Size = 1352;
struct MIB_IF_ROW2 {
    uint64_t InterfaceLuid;
    uint32_t InterfaceIndex;
    unsigned char rest[kIfRow2Size - 12];
};
struct MIB_IF_TABLE2 {
    uint32_t NumEntries;
    MIB_IF_ROW2 Table[1];
};
struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
    uint16_t wServicePackMajor;
    uint16_t wServicePackMinor;
    uint16_t wSuiteMask;
    uint8_t wProductType;
    uint8_t wReserved;
};

inline void FdSetAdd(SOCKET s, fd_set_win *set) noexcept {
    for (uint32_t i = 0; i < set->fd_count; i++)
        if (set->fd_array[i] == s) return;
    if (set->fd_count < FD_SETSIZE_WIN) set->fd_array[set->fd_count++] = s;
}
inline bool FdIsSet(SOCKET s, const fd_set_win *set) noexcept {
    for (uint32_t i = 0; i < set->fd_count; i++)
        if (set->fd_array[i] == s) return true;
    return false;
}

/// Bookkeeping only: versions 1.1 to 2.2 are accepted (else WSAVERNOTSUPPORTED).
KV_EXPORT int WSAStartup(uint16_t version, WSADATA *data) noexcept;
KV_EXPORT int WSACleanup() noexcept;
KV_EXPORT int WSAGetLastError() noexcept;
KV_EXPORT void WSASetLastError(int code) noexcept;
/// Families AF_INET and AF_INET6 (the host has neither Bluetooth nor Hyper-V sockets:
/// WSAEAFNOSUPPORT). With a protocol-information record from WSADuplicateSocketW the socket
/// that the sharing process keeps for this process is adopted, with the exclusive-use mark it
/// had; a record made for another process, or one adopted already, gives WSAEINVAL.
KV_EXPORT SOCKET WSASocketW(int af, int type, int protocol, const WSAPROTOCOL_INFOW *info, uint32_t group,
                            DWORD flags) noexcept;
/// Keeps a duplicate of the socket for the process until that process adopts it or ends, so
/// the caller may close its own socket at once; a process that does not exist gives WSAEINVAL.
KV_EXPORT int WSADuplicateSocketW(SOCKET s, DWORD processId, WSAPROTOCOL_INFOW *info) noexcept;
/// A socket value is its own handle (GetHandleInformation, SetHandleInformation, CloseHandle,
/// the completion-port calls all take it as it is), in the handle range of the host descriptor
/// behind it: no socket value is a C-runtime descriptor number.
inline HANDLE SocketHandle(SOCKET s) noexcept { return reinterpret_cast<HANDLE>(s); }
/// The host descriptor behind a socket value, or -1 for a value that names none. Only for
/// native code that hands the descriptor to a host library (the TLS engine).
inline int SocketDescriptor(SOCKET s) noexcept { return DescriptorOfHandle(SocketHandle(s)); }
/// The socket value of a host descriptor (INVALID_SOCKET past kHostDescriptorLimit).
inline SOCKET SocketOfDescriptor(int fd) noexcept { return reinterpret_cast<SOCKET>(HandleOfDescriptor(fd)); }
KV_EXPORT int closesocket(SOCKET s) noexcept;
KV_EXPORT int bind(SOCKET s, const void *addr, int length) noexcept;
KV_EXPORT int listen(SOCKET s, int backlog) noexcept;
/// The new socket takes the listening socket's non-blocking mode, as on Windows.
KV_EXPORT SOCKET accept(SOCKET s, void *addr, int *length) noexcept;
/// A connection that cannot complete at once on a non-blocking socket fails with
/// WSAEWOULDBLOCK, as on Windows.
KV_EXPORT int connect(SOCKET s, const void *addr, int length) noexcept;
KV_EXPORT int recv(SOCKET s, char *buffer, int length, int flags) noexcept;
KV_EXPORT int recvfrom(SOCKET s, char *buffer, int length, int flags, void *from, int *fromLength) noexcept;
/// Never raises the host's broken-pipe signal; safe inside a signal handler. Bytes sent, or -1.
KV_EXPORT int send(SOCKET s, const char *buffer, int length, int flags) noexcept;
KV_EXPORT int sendto(SOCKET s, const char *buffer, int length, int flags, const void *to, int toLength) noexcept;
KV_EXPORT int shutdown(SOCKET s, int how) noexcept;
KV_EXPORT int getsockname(SOCKET s, void *addr, int *length) noexcept;
KV_EXPORT int getpeername(SOCKET s, void *addr, int *length) noexcept;
/// Options are translated to the host's; SO_ERROR answers a Windows sockets code, SO_TYPE a
/// Windows type; an option the host lacks fails with WSAENOPROTOOPT. SO_EXCLUSIVEADDRUSE is
/// kept by the stand-in (a host socket without SO_REUSEADDR already has its address to
/// itself); setting it together with SO_REUSEADDR fails with WSAEINVAL, in either order.
/// IP_RECVDSTADDR, which the host lacks, is kept by the stand-in too; the source-filter
/// options take the Windows record (group, source, interface) and cannot be read.
KV_EXPORT int getsockopt(SOCKET s, int level, int optname, char *value, int *length) noexcept;
KV_EXPORT int setsockopt(SOCKET s, int level, int optname, const char *value, int length) noexcept;
/// FIONBIO only (switches the host's non-blocking mode).
KV_EXPORT int ioctlsocket(SOCKET s, int32_t cmd, uint32_t *arg) noexcept;
/// The keep-alive values and the acknowledgement frequency become the host's TCP options;
/// the loopback fast path is accepted and changes nothing; SIO_RCVALL fails with
/// WSAEOPNOTSUPP (the host has no such switch on these sockets).
KV_EXPORT int WSAIoctl(SOCKET s, DWORD code, void *in, DWORD inLength, void *out, DWORD outLength,
                       DWORD *returned, void *overlapped, void *completion) noexcept;
/// At most 512 handles per set; the first argument is ignored; all three sets null or empty
/// give WSAEINVAL; a handle that is not a socket WSAENOTSOCK. Sets are rewritten to the
/// ready handles; the count of ready handles over all three, 0 on time-out. A non-blocking
/// connection that failed is exceptional but not writable. A host signal ends the wait with
/// WSAEINTR.
KV_EXPORT int select(int nfds, fd_set_win *readfds, fd_set_win *writefds, fd_set_win *exceptfds,
                     const timeval_win *timeout) noexcept;
/// Errors are Windows sockets codes (WSAHOST_NOT_FOUND, WSATYPE_NOT_FOUND, ...).
KV_EXPORT int getaddrinfo(const char *node, const char *service, const addrinfo_win *hints,
                          addrinfo_win **result) noexcept;
KV_EXPORT void freeaddrinfo(addrinfo_win *list) noexcept;
KV_EXPORT int getnameinfo(const void *addr, int length, char *host, DWORD hostLength, char *service,
                          DWORD serviceLength, int flags) noexcept;
/// The entries live in storage of the calling thread until its next call of the same kind.
KV_EXPORT hostent_win *gethostbyname(const char *name) noexcept;
KV_EXPORT hostent_win *gethostbyaddr(const char *addr, int length, int type) noexcept;
KV_EXPORT servent_win *getservbyname(const char *name, const char *proto) noexcept;
KV_EXPORT servent_win *getservbyport(int port, const char *proto) noexcept;
KV_EXPORT protoent_win *getprotobyname(const char *name) noexcept;
KV_EXPORT int inet_pton(int af, const char *text, void *out) noexcept;
KV_EXPORT const char *inet_ntop(int af, const void *addr, char *out, size_t size) noexcept;
/// Network order; INADDR_NONE_WIN when the text is not an address.
KV_EXPORT uint32_t inet_addr(const char *text) noexcept;
/// Per-thread buffer.
KV_EXPORT char *inet_ntoa(uint32_t addr) noexcept;
KV_EXPORT BOOL GetComputerNameExW(int format, Kv_wchar *buffer, DWORD *size) noexcept;
KV_EXPORT uint32_t if_nametoindex(const char *name) noexcept;
KV_EXPORT char *if_indextoname(uint32_t index, char *name) noexcept;
KV_EXPORT DWORD GetIfTable2Ex(int level, MIB_IF_TABLE2 **table) noexcept;
KV_EXPORT void FreeMibTable(void *table) noexcept;
KV_EXPORT DWORD ConvertInterfaceLuidToNameW(const uint64_t *luid, Kv_wchar *name, size_t length) noexcept;
KV_EXPORT DWORD GetCurrentProcessId() noexcept;
KV_EXPORT int UuidFromStringW(const Kv_wchar *text, GUID *uuid) noexcept;
/// Lower-case text; free it with RpcStringFreeW.
KV_EXPORT int UuidToStringW(const GUID *uuid, Kv_wchar **text) noexcept;
KV_EXPORT int RpcStringFreeW(Kv_wchar **text) noexcept;
KV_EXPORT uint64_t VerSetConditionMask(uint64_t mask, DWORD typeBit, uint8_t condition) noexcept;
/// The system answers as Windows 10 (10.0) of the build set below (16299 unless changed).
KV_EXPORT BOOL VerifyVersionInfoA(OSVERSIONINFOEXA *info, DWORD typeMask, uint64_t conditionMask) noexcept;
/// Test hook: the build number VerifyVersionInfoA compares against.
KV_EXPORT void SetReportedWindowsBuild(DWORD build) noexcept;
// RPC runtime (windows/winapi_rpc.cpp).
typedef int32_t RPC_STATUS;
#define RPC_S_UUID_NO_ADDRESS 1739
#define RPC_S_UUID_LOCAL_ONLY 1824
/// A time-based (version 1) identifier: 100 ns ticks since 1582-10-15, a clock sequence
/// drawn once per process, and the node of a network interface's hardware address. Without
/// one the node is random (multicast bit set) and the status RPC_S_UUID_LOCAL_ONLY. Values
/// never repeat within the process, even when the clock stands still or steps back.
KV_EXPORT RPC_STATUS UuidCreateSequential(GUID *uuid) noexcept;

/// COM strings (oleaut32): a 32-bit byte count in front of the UTF-16 units and a zero unit
/// behind them; a BSTR points at the first unit. The memory comes from the C heap here.
typedef Kv_wchar *BSTR;
/// A new BSTR of `length` units copied from `text` (left uninitialised when text is null,
/// terminated either way); null when memory runs out or the byte count overflows 32 bits.
KV_EXPORT BSTR SysAllocStringLen(const Kv_wchar *text, uint32_t length) noexcept;
/// Frees a BSTR; null is ignored.
KV_EXPORT void SysFreeString(BSTR text) noexcept;
/// The length in units, read from the prefix; 0 for null.
KV_EXPORT uint32_t SysStringLen(BSTR text) noexcept;
}  // namespace kv::win
