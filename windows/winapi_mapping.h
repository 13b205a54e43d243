// windows/winapi_mapping.h: file mappings and views, and a guard that turns a memory fault
// inside a short operation on a view into an error code (windows/winapi_mapping.cpp).
//
// A mapping is a kernel-object record behind a HANDLE that CloseHandle takes. It holds a
// descriptor of its own: a duplicate of the file's, or an anonymous memory file; a named
// mapping maps through its name's hold instead (windows/winapi_names.h): the POSIX
// shared-memory object of paging-file memory, or the named file as this process keeps it
// open, so two mappings of one name share bytes, also across processes. Views are mmap
// regions: MAP_SHARED, or MAP_PRIVATE for FILE_MAP_COPY. The allocation granularity is the
// page size.
#pragma once

#include <stdint.h>

#include "winapi.h"

#define PAGE_READONLY 0x02u
#define PAGE_WRITECOPY 0x08u
#define FILE_MAP_COPY 0x1u
#define FILE_MAP_WRITE 0x2u
#define FILE_MAP_READ 0x4u
#ifndef ERROR_ALREADY_EXISTS
#define ERROR_ALREADY_EXISTS 183u
#endif
#define ERROR_NOACCESS 998u
#define ERROR_SWAPERROR 999u
#define ERROR_FILE_INVALID 1006u
#define ERROR_MAPPED_ALIGNMENT 1132u
#define ERROR_USER_MAPPED_FILE 1224u

namespace kv::win {

/// file INVALID_HANDLE_VALUE maps paging-file memory of the size given (size 0:
/// ERROR_INVALID_PARAMETER). For a file, size 0 means the file's size (an empty file gives
/// ERROR_FILE_INVALID); PAGE_READWRITE extends a shorter file to the size, the read-only
/// and copy protections refuse it (ERROR_NOT_ENOUGH_MEMORY). A name makes the mapping one
/// object with every mapping of that name, in any process of the user: when the name is in
/// use already, the handle is on that mapping as it was made (paging-file memory or a file,
/// whatever this call asks, the file left untouched) and ERROR_ALREADY_EXISTS is left as the
/// last error. Null and the last error on failure. The security attributes must be null.
KV_EXPORT HANDLE CreateFileMappingW(HANDLE file, void *security, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                                    const Kv_wchar *name) noexcept;
/// A new handle to the named mapping; null and ERROR_FILE_NOT_FOUND when no mapping of that
/// name is open. Its views may do no more than `access` allows (FILE_MAP_READ,
/// FILE_MAP_WRITE, which reads too, FILE_MAP_EXECUTE, or generic rights), nor write a named
/// file that this process may only read: a view asking more gives ERROR_ACCESS_DENIED.
KV_EXPORT HANDLE OpenFileMappingW(DWORD access, BOOL inherit, const Kv_wchar *name) noexcept;
/// A view of `bytes` bytes (0: to the end of the mapping) at the offset, which must be a
/// multiple of the granularity (ERROR_MAPPED_ALIGNMENT); a view past the mapping's end or
/// a write view of a read-only mapping gives ERROR_ACCESS_DENIED. A view keeps the bytes it
/// maps, not the name of their mapping.
KV_EXPORT LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                               SIZE_T bytes) noexcept;
/// The base address must be one MapViewOfFile returned (else ERROR_INVALID_ADDRESS).
KV_EXPORT BOOL UnmapViewOfFile(const void *base) noexcept;
/// Writes the pages of [address, address + bytes) back (bytes 0: to the view's end).
KV_EXPORT BOOL FlushViewOfFile(const void *address, SIZE_T bytes) noexcept;
/// The size of the file behind a descriptor handle.
KV_EXPORT BOOL GetFileSizeEx(HANDLE file, int64_t *size) noexcept;
/// A second handle to the same open file, not inherited by child processes (the
/// same-process form of DuplicateHandle).
KV_EXPORT BOOL DuplicateFileHandle(HANDLE file, HANDLE *duplicate) noexcept;
/// Sets the file's length (SetFilePointerEx to the size, then SetEndOfFile). Cutting off part
/// of a mapping of the file, in any of the user's programs, is refused with
/// ERROR_USER_MAPPED_FILE, as on Windows; growing it never is.
KV_EXPORT BOOL SetFileLengthByHandle(HANDLE file, int64_t length) noexcept;
/// The page size, which is also the allocation granularity of views.
KV_EXPORT DWORD MappingGranularity() noexcept;
/// A second handle on the mapping, with the source handle's access or the one asked for,
/// which may not exceed it (ERROR_ACCESS_DENIED).
KV_EXPORT HANDLE DuplicateMappingHandle(HANDLE handle, DWORD access, BOOL sameAccess) noexcept;
/// Closes a mapping handle; 0 without touching the last error for anything else.
KV_EXPORT BOOL CloseMappingHandle(HANDLE handle) noexcept;

/// How far into the file behind the descriptor the views mapped in this process reach
/// (the same file through any descriptor); 0 when none is mapped. A file may not be made
/// shorter than this: its views would lose pages under their users.
KV_EXPORT int64_t MappedFileExtent(int fd) noexcept;
/// Sets the length of the regular file open as fd, unless a mapping or view of it in any of the
/// user's programs reaches past the new length (a view mapped in this process too, through
/// whatever descriptor): 0, or -1 with errno, and *mapped true when it was a mapping that stood in
/// the way (EACCES). The size changes through `writer` when given (a descriptor of the same
/// open file that may write), else through fd. With `growOnly` a file already as long or longer
/// keeps its length. Growing is never refused: nothing mapped is lost by it.
KV_EXPORT int SetLengthUnlessMapped(int fd, int64_t length, bool *mapped, int writer = -1,
                                    bool growOnly = false) noexcept;
/// The host fault handler's step for an in-page error: when the address lies in a view
/// whose file shrank (another process truncated it), the view's pages from that one to its
/// end are replaced by zero-filled pages, so that whatever read or wrote it (a buffer
/// consumer of a map) goes on, and 1 is returned: try the access again. 0 for any other
/// address. Safe inside a signal handler.
KV_EXPORT int ReplaceVanishedViewPages(const void *address) noexcept;
/// Whether the view at this base lost pages that way: its owner then refuses to use it.
KV_EXPORT int ViewLostPages(const void *base) noexcept;
/// Whether the view at this base maps the file behind the descriptor handle: a view made
/// through a name in use may be of another file, or of paging-file memory.
KV_EXPORT int ViewMapsFile(const void *base, HANDLE file) noexcept;

/// A memory fault caught by RunFaultGuarded.
struct GuardedFault {
    DWORD code;         // EXCEPTION_ACCESS_VIOLATION or EXCEPTION_IN_PAGE_ERROR
    uintptr_t address;  // the address whose access faulted
};

/// Runs fn(context) on this thread under a memory guard (ArmMemoryFaultGuard): an access
/// violation or in-page error while it runs is caught and returns its code with *fault
/// filled, else 0 once fn returns. With `within` non-null only faults at addresses in
/// [within, within + length) are caught. Caught faults never reach the vectored handlers;
/// other faults go on as they would without the guard. fn must not hold resources a jump
/// out of it would leak.
KV_EXPORT DWORD RunFaultGuarded(void (*fn)(void *context), void *context, const void *within, size_t length,
                                GuardedFault *fault) noexcept;

}  // namespace kv::win
