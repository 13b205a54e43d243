// windows/winapi_pipe.h: named pipes and overlapped I/O. A pipe "\\.\pipe\NAME" is a
// Unix-domain socket in a folder private to the user (SOCK_SEQPACKET for message pipes);
// an overlapped operation runs on a worker thread of its own that signals the record's
// event when it ends, and CancelIoEx wakes that worker.
#pragma once

#include <stdint.h>

#include "winapi.h"

#define ERROR_IO_INCOMPLETE 996u
#define ERROR_IO_PENDING 997u
#define ERROR_PIPE_CONNECTED 535u
#define ERROR_PIPE_BUSY 231u
#define ERROR_PIPE_LISTENING 536u
#define ERROR_SEM_TIMEOUT 121u
#define ERROR_NOT_FOUND 1168u
#define PIPE_ACCESS_INBOUND 0x1u
#define PIPE_ACCESS_OUTBOUND 0x2u
#define PIPE_ACCESS_DUPLEX 0x3u
#define PIPE_TYPE_MESSAGE 0x4u
#define PIPE_READMODE_MESSAGE 0x2u
#define PIPE_NOWAIT 0x1u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x80000u

namespace kv::win {

/// The system's OVERLAPPED layout: status, count, offset words and the event.
struct KvOverlapped {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};

/// One more instance of the name, from any program: ERROR_ACCESS_DENIED when the name is served
/// with other modes (or with FILE_FLAG_FIRST_PIPE_INSTANCE), ERROR_PIPE_BUSY past the first
/// instance's `maxInstances` (1 to 255, 255 for no limit; else ERROR_INVALID_PARAMETER).
KV_EXPORT HANDLE CreateNamedPipeW(const Kv_wchar *name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                                  DWORD outSize, DWORD inSize, DWORD timeout, void *security) noexcept;
/// Waits for a client. Overlapped: ERROR_IO_PENDING, and the event is set when one came.
/// A client already connected: ERROR_PIPE_CONNECTED; one that came and has gone again:
/// ERROR_NO_DATA.
KV_EXPORT BOOL ConnectNamedPipe(HANDLE pipe, KvOverlapped *overlapped) noexcept;
/// The client end of a named pipe (CreateFileW sends pipe names here). It connects a free
/// instance, of any program, at once: the server can read and write before it calls
/// ConnectNamedPipe. ERROR_PIPE_BUSY when every instance has its client. The end
/// reads when `access` holds GENERIC_READ, GENERIC_ALL or FILE_READ_DATA and writes when it
/// holds GENERIC_WRITE, GENERIC_ALL or FILE_WRITE_DATA; ERROR_INVALID_PARAMETER for neither, once
/// the name is found served (a name nobody serves is ERROR_FILE_NOT_FOUND whatever the access).
KV_EXPORT HANDLE OpenNamedPipeClient(const Kv_wchar *name, DWORD access) noexcept;
/// Whether the name is a pipe name ("\\.\pipe\..." with either slash).
KV_EXPORT int IsPipeName(const Kv_wchar *name) noexcept;
/// Waits until an instance of the name is free: ERROR_FILE_NOT_FOUND when none exists,
/// ERROR_SEM_TIMEOUT when the time runs out (0: the server's default wait, 0xFFFFFFFF: no limit).
KV_EXPORT BOOL WaitNamedPipeW(const Kv_wchar *name, DWORD timeout) noexcept;
/// The mode of a pipe end: PIPE_READMODE_MESSAGE for a named-pipe end that reads whole
/// messages, PIPE_NOWAIT for an end whose reads and writes never wait (an anonymous pipe's end
/// keeps it as its descriptor's O_NONBLOCK, shared by every copy of the descriptor). Only the
/// state is kept: asking for the instance count, the collection settings or the user name
/// fails with ERROR_INVALID_PARAMETER. What is no pipe fails as on Windows: a file with
/// ERROR_INVALID_PARAMETER, a device or a socket with ERROR_INVALID_FUNCTION, and a value
/// that names nothing with ERROR_INVALID_HANDLE.
KV_EXPORT BOOL GetNamedPipeHandleStateW(HANDLE pipe, DWORD *state, DWORD *instances, DWORD *maxCount,
                                        DWORD *timeout, Kv_wchar *userName, DWORD userNameSize) noexcept;
/// Changes the read mode and PIPE_NOWAIT of a pipe end (a byte pipe has no message mode:
/// ERROR_INVALID_PARAMETER); the collection settings are accepted and ignored. What is no pipe
/// fails as for GetNamedPipeHandleStateW.
KV_EXPORT BOOL SetNamedPipeHandleState(HANDLE pipe, const DWORD *mode, const DWORD *maxCount,
                                       const DWORD *timeout) noexcept;
/// The descriptor behind a descriptor handle or a named-pipe end; -1 for other values.
int PipeDescriptorOf(HANDLE h) noexcept;
/// The connection behind a named-pipe end that a C-runtime descriptor can carry: a byte pipe
/// with its client (a server end takes a client that has connected meanwhile). -1 for anything
/// else: an end still waiting has nothing to read or write yet, and a descriptor's plain reads
/// would cut the messages of a message pipe, losing what a short read left. `reads` and
/// `writes` get what the end was opened for. From then on the connection lives until the
/// last copy of it goes: closing the handle no longer shuts it down.
int PipeEndConnection(HANDLE h, bool *reads, bool *writes) noexcept;
/// Whether the pipe or socket behind the descriptor has nothing more to come: every writer
/// (or the peer) has closed its end. Does not wait.
int PipeWritersGone(int fd) noexcept;
/// Reads and writes on named-pipe ends (message pipes keep what a short read left over);
/// 0 with the error when the handle is no named-pipe end (the caller tries descriptors),
/// ERROR_ACCESS_DENIED for a way the end was not opened for and ERROR_PIPE_LISTENING for a
/// server end that no client has opened, both without waiting.
BOOL PipeRead(HANDLE h, void *buffer, DWORD size, DWORD *read, DWORD *error) noexcept;
BOOL PipeWrite(HANDLE h, const void *buffer, DWORD size, DWORD *written, DWORD *error) noexcept;
/// Looks at the data waiting on a named-pipe end without taking it: the bytes copied, all
/// the bytes waiting, and for a message pipe what is left of the current message past the
/// bytes copied (all of it without a buffer); a peek never crosses into the next message.
/// An end that cannot read has nothing to look at: ERROR_ACCESS_DENIED.
BOOL PipePeek(HANDLE h, void *buffer, DWORD size, DWORD *read, DWORD *available, DWORD *leftOfMessage) noexcept;
int IsNamedPipeEnd(HANDLE h) noexcept;
/// Whether the value names a pipe end or a descriptor that is open: what a read, a write or a
/// completion port can be given.
bool IsPipeEndOrOpenDescriptor(HANDLE h) noexcept;
int CloseNamedPipeEnd(HANDLE h) noexcept;
/// Takes this process out of the records of the pipe names it serves, and removes its
/// sockets, as it ends.
KV_EXPORT void RemovePipeNamesAtExit() noexcept;
/// How many files of the user's pipe folder the sweeps of this process have looked at, so
/// that a test can see how much of that work one call does.
KV_EXPORT uint64_t PipeFilesSwept() noexcept;
/// Cancels the overlapped reads and writes running on a descriptor's handle and waits for
/// them to end, so that none of them reaches a file that takes the descriptor's number next.
void EndDescriptorOperations(HANDLE h) noexcept;
/// Starts an overlapped read or write: ERROR_IO_PENDING once the worker runs. A named-pipe
/// end that may not go that way, or has no client, fails at once as PipeRead does.
BOOL StartOverlappedRead(HANDLE h, void *buffer, DWORD size, KvOverlapped *overlapped) noexcept;
BOOL StartOverlappedWrite(HANDLE h, const void *buffer, DWORD size, KvOverlapped *overlapped) noexcept;
/// Waits on the record's event, or watches the record when it has none.
KV_EXPORT BOOL GetOverlappedResult(HANDLE h, KvOverlapped *overlapped, DWORD *transferred, BOOL wait) noexcept;
/// ERROR_NOT_FOUND when the operation is no longer running. With the environment variable
/// KAVREL_IO_UNCANCELLABLE set (not "0") every request fails with ERROR_INVALID_FUNCTION, as
/// for a device that cannot cancel: a test hook.
KV_EXPORT BOOL CancelIoEx(HANDLE h, KvOverlapped *overlapped) noexcept;

}  // namespace kv::win
