// windows/winapi_iocp.h: I/O completion ports, overlapped socket operations, the Winsock
// extension functions and registered waits.
//
// A completion port is an in-process queue of packets with a condition variable. Socket
// operations started with an OVERLAPPED record are carried out by one reactor thread on
// epoll; file and pipe operations keep the worker of winapi_pipe.cpp. Either way an
// operation ends in CompleteOverlapped, which fills the record as Windows does (Internal
// holds the pending status 259 while the operation runs, then the Windows error code of
// its outcome; InternalHigh the bytes transferred), signals its event and queues a packet
// on the port the handle is associated with.
#pragma once

#include <stdint.h>

#include "winapi.h"
#include "winapi_pipe.h"

#define ERROR_NETNAME_DELETED 64u
#define ERROR_HANDLE_EOF 38u
#define ERROR_CONNECTION_REFUSED 1225u
#define ERROR_CONNECTION_ABORTED 1236u
#define ERROR_NETWORK_UNREACHABLE 1231u
#define ERROR_HOST_UNREACHABLE 1232u
#define ERROR_PORT_UNREACHABLE 1234u
#define WSA_IO_PENDING 997
#define WT_EXECUTEINWAITTHREAD 0x4u
#define WT_EXECUTEONLYONCE 0x8u
#define SIO_GET_EXTENSION_FUNCTION_POINTER_WIN 0xC8000006u
#define SO_UPDATE_ACCEPT_CONTEXT_WIN 0x700B
#define SO_UPDATE_CONNECT_CONTEXT_WIN 0x7010
#define TF_DISCONNECT_WIN 0x1u
#define TF_REUSE_SOCKET_WIN 0x2u

namespace kv::win {

/// The pending status an OVERLAPPED record's Internal holds while its operation runs.
constexpr uintptr_t kOverlappedPending = 0x103;

/// Ends an operation: fills the record, signals its event and queues a packet on the port
/// `handle` is associated with (none when it is not).
void CompleteOverlapped(HANDLE handle, KvOverlapped *overlapped, DWORD status, DWORD bytes) noexcept;
/// Cancels the reactor's operations on the handle (all of them for a null record): each
/// completes with ERROR_OPERATION_ABORTED before this returns. Whether there was one.
bool CancelReactorOperations(HANDLE handle, KvOverlapped *overlapped) noexcept;
/// The descriptor behind a socket or a descriptor handle is about to be closed: its
/// operations end as aborted and the handle leaves its completion port.
void ForgetHandleIo(HANDLE handle, int fd) noexcept;

/// A new port (file INVALID_HANDLE_VALUE, existing port null), or the association of a
/// handle with a new or an existing port under a key. A handle already associated gives
/// ERROR_INVALID_PARAMETER. The concurrency value is accepted and ignored.
KV_EXPORT HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, uintptr_t key, DWORD concurrency) noexcept;
/// Takes the oldest packet within the time. TRUE for a packet of a successful operation;
/// FALSE with *overlapped set and the operation's error for a failed one; FALSE with a null
/// *overlapped and WAIT_TIMEOUT when none came, ERROR_ABANDONED_WAIT_0 when the port was
/// closed while waiting, ERROR_INVALID_HANDLE for a handle that is no port.
KV_EXPORT BOOL GetQueuedCompletionStatus(HANDLE port, DWORD *bytes, uintptr_t *key, KvOverlapped **overlapped,
                                         DWORD milliseconds) noexcept;
KV_EXPORT BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, uintptr_t key, KvOverlapped *overlapped) noexcept;
/// 1 when the handle was a completion port (closed now), 0 for any other handle.
int CloseCompletionPort(HANDLE handle) noexcept;

/// One buffer of a scatter/gather socket call.
struct WSABUF {
    ULONG len;
    char *buf;
};
/// Overlapped forms only (a record is required, one buffer): SOCKET_ERROR with
/// WSA_IO_PENDING once the reactor has the operation, or with the error that refused it.
/// A send completes when the whole buffer went out; a received datagram's sender is
/// written to `from` (a Windows address record) before the completion.
KV_EXPORT int WSARecv(SOCKET s, WSABUF *buffers, DWORD count, DWORD *received, DWORD *flags,
                      KvOverlapped *overlapped, void *completion) noexcept;
KV_EXPORT int WSASend(SOCKET s, WSABUF *buffers, DWORD count, DWORD *sent, DWORD flags, KvOverlapped *overlapped,
                      void *completion) noexcept;
KV_EXPORT int WSARecvFrom(SOCKET s, WSABUF *buffers, DWORD count, DWORD *received, DWORD *flags, void *from,
                          int *fromLength, KvOverlapped *overlapped, void *completion) noexcept;
KV_EXPORT int WSASendTo(SOCKET s, WSABUF *buffers, DWORD count, DWORD *sent, DWORD flags, const void *to,
                        int toLength, KvOverlapped *overlapped, void *completion) noexcept;
/// A numeric IPv4 or IPv6 address (IPv6 with an optional "%scope") into a Windows address
/// record of the family; WSAEINVAL for text that is no address, WSAEFAULT when *length is
/// too small (it is set to the size needed).
KV_EXPORT int WSAStringToAddressW(const Kv_wchar *text, int family, void *protocolInfo, void *address,
                                  int *length) noexcept;
/// connect without caller or callee data and quality-of-service records (others WSAEOPNOTSUPP).
KV_EXPORT int WSAConnect(SOCKET s, const void *name, int length, void *callerData, void *calleeData, void *sqos,
                         void *gqos) noexcept;

/// The extension functions WSAIoctl hands out for SIO_GET_EXTENSION_FUNCTION_POINTER.
/// AcceptEx: the accepted connection takes over the accept socket's handle; the buffer gets
/// the local address at receiveLength and the remote one localLength bytes further, each
/// as a 32-bit length followed by the Windows address record. Receiving data with the
/// accept is not supported (receiveLength must be 0). ConnectEx: the socket must be bound;
/// no data is sent with the connection. DisconnectEx: shuts the connection down; with
/// TF_REUSE_SOCKET the handle becomes a fresh unconnected socket of the same kind.
/// TransmitFile: sends `count` bytes (0: to the end) of the file from the record's offset,
/// then with TF_DISCONNECT or TF_REUSE_SOCKET ends the connection as DisconnectEx does; head
/// and tail buffers are not supported.
typedef BOOL (*AcceptExFn)(SOCKET listenSocket, SOCKET acceptSocket, void *buffer, DWORD receiveLength,
                           DWORD localLength, DWORD remoteLength, DWORD *received, KvOverlapped *overlapped);
typedef BOOL (*ConnectExFn)(SOCKET s, const void *name, int length, const void *sendBuffer, DWORD sendLength,
                            DWORD *sent, KvOverlapped *overlapped);
typedef BOOL (*DisconnectExFn)(SOCKET s, KvOverlapped *overlapped, DWORD flags, DWORD reserved);
typedef BOOL (*TransmitFileFn)(SOCKET s, HANDLE file, DWORD count, DWORD perSend, KvOverlapped *overlapped,
                               void *buffers, DWORD flags);
/// The entry point for an extension function's identifier, or null.
void *ExtensionFunction(const GUID *id) noexcept;

/// Registered waits. The callback runs once on a waiter thread of its own, without the
/// interpreter lock: timedOut is 0 when the object was signalled, 1 when the time ran out.
/// Objects are those the waits on several handles accept (events of CreateEventW,
/// mutexes, processes); others give ERROR_INVALID_HANDLE. Only WT_EXECUTEINWAITTHREAD and
/// WT_EXECUTEONLYONCE are supported as flags.
typedef void (*WaitOrTimerCallback)(void *context, uint8_t timedOut);
KV_EXPORT BOOL RegisterWaitForSingleObject(HANDLE *waitHandle, HANDLE object, WaitOrTimerCallback callback,
                                           void *context, DWORD milliseconds, DWORD flags) noexcept;
/// Stops the wait. Both forms return once the callback has returned or can no longer run
/// (the waiter wakes at once; a running callback is only a packet post), so that the caller
/// knows which; UnregisterWaitEx then sets the event it is given (not INVALID_HANDLE_VALUE
/// or null).
KV_EXPORT BOOL UnregisterWait(HANDLE waitHandle) noexcept;
KV_EXPORT BOOL UnregisterWaitEx(HANDLE waitHandle, HANDLE completionEvent) noexcept;

// What the reactor needs of the Winsock stand-in (windows/winapi_socket.cpp).
int WsaErrorFromHostErrno(int hostErrno) noexcept;
/// A Windows address record -> host record (`out` holds a sockaddr_storage); false with the
/// Windows sockets error set.
bool HostSocketAddress(const void *address, int length, void *out, unsigned *outLength) noexcept;
/// A host record -> Windows record, truncated to *length, which becomes the full size.
void WinSocketAddress(const void *host, unsigned hostLength, void *address, int *length) noexcept;

}  // namespace kv::win
