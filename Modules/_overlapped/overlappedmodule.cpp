// Modules/_overlapped/overlappedmodule.cpp: the `_overlapped` module, on which the event
// loop for completion ports is built — the Overlapped object, one asynchronous file, pipe
// or socket operation with the buffers it needs while it runs, and thin lock-releasing
// wrappers around completion ports, registered waits, events and a few socket calls.

#include <arpa/inet.h>
#include <pthread.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "Kavrel.h"
#include "internal/getargs.h"
#include "structmember.h"
#include "winapi.h"
#include "winapi_iocp.h"
#include "winapi_pipe.h"
#include "winapi_process.h"
#include "winapi_sync.h"

namespace kv::overlapped {
namespace {

using kv::win::KvOverlapped;

// Passed to CreateFileW when ConnectPipe opens a pipe. Without this flag the handle would be
// opened for synchronous I/O, and a ReadFile on it would block instead of returning
// ERROR_IO_PENDING.
constexpr DWORD kFileFlagOverlapped = 0x40000000u;
// Records are handled as raw bytes in the Windows layout: family at 0, port at 2, then either the
// IPv4 address at 4, or flow info at 4, the IPv6 address at 8 and the scope id at 24. 24 + 4 gives
// 28, and the 16-byte IPv4 record fits in the same room.
constexpr size_t kAddressRoom = 28;   // an IPv6 address record
// AcceptEx wants 16 bytes more than the largest address for each of the two addresses it stores:
// 28 + 16 = 44.
constexpr DWORD kAcceptAddressRoom = 44;

// Both the life stage of an Overlapped object and the tag that says which storage it holds. It
// starts as None, moves to an operation's kind just before the system call, and falls to
// NotStarted when that call fails outright. No path leads back to None, so an object carries one
// operation in its life.
enum class Kind : int32_t {
    None,
    NotStarted,
    Read,
    ReadInto,
    Write,
    Accept,
    Connect,
    Disconnect,
    ConnectNamedPipe,
    TransmitFile,
    ReadFrom,
    WriteTo,
    ReadFromInto,
};

// While an operation runs, the system holds the address of `overlapped` and writes into it and
// into the buffers below. The object must therefore not be freed before the operation ends, which
// ovDealloc sees to. The same address, given out as `address`, comes back in the completion packet
// and lets the event loop find the object again.
struct OverlappedObject {
    KvObject ob_base;
    KvOverlapped overlapped;
    // The handle the operation was issued on, kept because GetOverlappedResult and CancelIoEx need
    // it with the record. It is borrowed: nothing here closes it, and closing it is up to the
    // caller.
    HANDLE handle;
    uint32_t error;
    Kind kind;
    // The storage of the operation; which fields are in use follows from `kind`.
    KvObject *readBuffer;        // read, accept
    // Holds a view only while its `obj` is set; clearOperation tests that before releasing. The
    // view keeps the caller's memory exported for as long as the system may use it.
    KvBufferView userBuffer;     // read into, write, write to, read from into
    // The tuple built by the last successful getresult for the two receive-from kinds; null until
    // then.
    KvObject *result;            // read from, read from into
    KvObject *allocatedBuffer;   // read from
    unsigned char fromAddress[kAddressRoom];
    // WSARecvFrom gets a pointer to this and fills it in when the datagram arrives, which may be
    // long after the starting method has returned. That is why it lives in the object and not on
    // the stack.
    int32_t addressLength;
};

OverlappedObject *asOv(KvObject *op) noexcept { return reinterpret_cast<OverlappedObject *>(op); }

// The Winsock provider's extension functions, found once per process.
struct ExtensionFunctions {
    kv::win::AcceptExFn acceptEx;
    kv::win::ConnectExFn connectEx;
    kv::win::DisconnectExFn disconnectEx;
    kv::win::TransmitFileFn transmitFile;
};
// Filled by loadExtensionFunctions when the module is set up. The AcceptEx, ConnectEx,
// DisconnectEx and TransmitFile methods call through it without a null check, so loading has to
// succeed before the Overlapped type is handed out.
ExtensionFunctions extensions;

// Runs `f` with the interpreter lock released and returns what it returned, so `f` must return a
// value and must not create, change or release interpreter objects. The methods that start I/O
// read their error code inside `f`, before taking the lock again can disturb the thread's last
// error.
template <typename F>
auto unlocked(F &&f) noexcept {
    KvThreadState *ts = KvEval_SaveThread();
    auto r = f();
    KvEval_RestoreThread(ts);
    return r;
}

/// Raises the error of a Windows code (0: the thread's last error).
KvObject *raiseWindowsError(DWORD code) noexcept {
    // Has to come first: another system call could overwrite the thread's last error. Callers pass
    // 0 straight after a failed call and a saved code when something else ran in between.
    if (code == 0) code = kv::win::GetLastError();
    KvObject *cls = code == ERROR_CONNECTION_REFUSED   ? KvExc_ConnectionRefusedError
                    : code == ERROR_CONNECTION_ABORTED ? KvExc_ConnectionAbortedError
                                                       : KvExc_OSError;
    return KvErr_SetExcFromWindowsErr(cls, static_cast<int>(code));
}

// Prefers the sockets layer's own code and falls back to the thread's last error when that is 0,
// so that a failed socket call is less likely to be reported as 0, which callers would take for
// success.
DWORD socketError() noexcept {
    int code = kv::win::WSAGetLastError();
    return code ? static_cast<DWORD>(code) : kv::win::GetLastError();
}

// Converter for the "O&" format: 1 on success, 0 with an exception set. The number is taken as it
// stands, without a check that it names an open handle.
int toHandle(KvObject *obj, void *out) noexcept {
    void *v = KvLong_AsVoidPtr(obj);
    // A null pointer is also what the number 0 converts to, and 0 is a legal argument (no event,
    // no existing port), so only a pending exception marks a failure.
    if (!v && KvErr_Occurred()) return 0;
    *static_cast<HANDLE *>(out) = v;
    return 1;
}

int toDword(KvObject *obj, void *out) noexcept { return _KvLong_UnsignedLong_Converter(obj, out); }

// Handles go out as unsigned numbers, so INVALID_HANDLE_VALUE compares equal to the module
// constant of that name, 0xFFFFFFFFFFFFFFFF, and not to -1.
KvObject *handleValue(HANDLE h) noexcept {
    return KvLong_FromUnsignedLongLong(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
}

/// A handle given as an event that is neither of the two "no event" values nor an event.
bool namesNoEvent(HANDLE event) noexcept {
    // Null and INVALID_HANDLE_VALUE pass because the callers give each a meaning of its own;
    // another number has to be a real event before it is signalled or closed.
    return event != INVALID_HANDLE_VALUE && event != nullptr && !kv::win::IsEventObject(event);
}

// ---- socket addresses ----

/// Fills a zeroed 28-byte record from a (host, port) or (host, port, flowinfo, scope_id)
/// tuple; its length, or -1 with an exception set.
int parseSocketAddress(KvObject *tuple, unsigned char *record) noexcept {
    // Fields that are not written later, such as the last 8 bytes of the 16-byte IPv4 record, must
    // be zero when the record reaches the sockets layer.
    memset(record, 0, kAddressRoom);
    KvObject *host = nullptr;
    unsigned short port = 0;
    Kv_ulong flowinfo = 0, scope = 0;
    int family;
    // Read without a type check, so callers first run the argument through addressTuple. The size
    // alone picks the family: 2 items mean IPv4, 4 mean IPv6.
    Kv_ssize_t n = KvTuple_GET_SIZE(tuple);
    if (n == 2) {
        if (!KvArg_ParseTuple(tuple, "UH", &host, &port)) return -1;
        family = AF_INET_WIN;
    } else if (n == 4) {
        if (!KvArg_ParseTuple(tuple, "UHkk;ConnectEx(): illegal address_as_bytes argument", &host, &port, &flowinfo,
                              &scope))
            return -1;
        family = AF_INET6_WIN;
    } else {
        KvErr_SetString(KvExc_ValueError, "illegal address_as_bytes argument");
        return -1;
    }
    Kv_wchar *text = KvUnicode_AsWideCharString(host, nullptr);
    if (!text) return -1;
    // In and out: the room available on entry, the length of the record written on return, 16 for
    // IPv4 or 28 for IPv6. That length is what the function returns.
    int length = static_cast<int>(kAddressRoom);
    // Parses a numeric address and does not look up host names, so a name such as "localhost" ends
    // in the error branch below.
    int rc = kv::win::WSAStringToAddressW(text, family, nullptr, record, &length);
    KvMem_Free(text);
    if (rc != 0) {
        raiseWindowsError(socketError());
        return -1;
    }
    // Stored after the conversion, which sees just the host text and would otherwise leave its own
    // port there. The bytes go in network order: port 8080 is 0x1F90 and is stored as 1F 90.
    uint16_t netPort = htons(port);
    memcpy(record + 2, &netPort, 2);
    if (family == AF_INET6_WIN) {
        // The tuple's flow info and scope id replace whatever the conversion put at offsets 4 and
        // 24; the address between them, at 8 to 23, stays as converted.
        uint32_t f = flowinfo, s = scope;
        memcpy(record + 4, &f, 4);
        memcpy(record + 24, &s, 4);
    }
    return length;
}

// Turns a received sender record into (host, port) or (host, port, flowinfo, scope_id). Fields are
// copied out with memcpy because a byte array promises no alignment. A record that is still zeroed
// has family 0 and ends in the ValueError.
KvObject *unparseSocketAddress(const unsigned char *record) noexcept {
    uint16_t family;
    memcpy(&family, record, 2);
    uint16_t netPort;
    memcpy(&netPort, record + 2, 2);
    // The record carries the Windows family numbers, while inet_ntop below is the host platform's
    // and takes its AF_INET and AF_INET6. The two sets must not be mixed, since the IPv6 numbers
    // differ between systems.
    if (family == AF_INET_WIN) {
        char text[22];
        if (!inet_ntop(AF_INET, record + 4, text, sizeof text)) return KvErr_SetFromErrno(KvExc_OSError);
        return Kv_BuildValue("(si)", text, static_cast<int>(ntohs(netPort)));
    }
    if (family == AF_INET6_WIN) {
        char text[65];
        if (!inet_ntop(AF_INET6, record + 8, text, sizeof text)) return KvErr_SetFromErrno(KvExc_OSError);
        uint32_t flow, scope;
        memcpy(&flow, record + 4, 4);
        memcpy(&scope, record + 24, 4);
        return Kv_BuildValue("(siII)", text, static_cast<int>(ntohs(netPort)), static_cast<unsigned>(ntohl(flow)),
                             static_cast<unsigned>(scope));
    }
    KvErr_SetString(KvExc_ValueError, "recvfrom returned unsupported address family");
    return nullptr;
}

/// Asks the sockets provider for its four extension functions (once per process).
int loadExtensionFunctions() noexcept {
    // The four pointers are stored together after the last lookup succeeded, so a failed attempt
    // leaves them null and a later import tries again.
    if (extensions.acceptEx && extensions.connectEx && extensions.disconnectEx && extensions.transmitFile) return 0;
    // WSAIoctl needs a socket to reach the provider. This one is never bound or connected and is
    // closed on both ways out of the loop.
    SOCKET s = kv::win::WSASocketW(AF_INET_WIN, SOCK_STREAM_WIN, IPPROTO_TCP_WIN, nullptr, 0, 0);
    if (s == INVALID_SOCKET) {
        raiseWindowsError(socketError());
        return -1;
    }
    // The order must match the assignments after the loop: AcceptEx, ConnectEx, DisconnectEx,
    // TransmitFile. The entries are untyped pointers, so a swap would compile and then call the
    // wrong function.
    static const kv::win::GUID ids[4] = {
        {0xb5367df1, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}},
        {0x25a207b9, 0xddf3, 0x4660, {0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e}},
        {0x7fda2e11, 0x8630, 0x436f, {0xa0, 0x31, 0xf5, 0x36, 0xa6, 0xee, 0xc1, 0x57}},
        {0xb5367df0, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}},
    };
    void *entries[4] = {};
    for (int i = 0; i < 4; i++) {
        DWORD returned = 0;
        kv::win::GUID id = ids[i];
        if (kv::win::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER_WIN, &id, sizeof id, &entries[i],
                              sizeof entries[i], &returned, nullptr, nullptr) != 0) {
            // Read before closesocket, which may replace the sockets layer's error code.
            DWORD err = socketError();
            kv::win::closesocket(s);
            raiseWindowsError(err);
            return -1;
        }
    }
    kv::win::closesocket(s);
    extensions.acceptEx = reinterpret_cast<kv::win::AcceptExFn>(entries[0]);
    extensions.connectEx = reinterpret_cast<kv::win::ConnectExFn>(entries[1]);
    extensions.disconnectEx = reinterpret_cast<kv::win::DisconnectExFn>(entries[2]);
    extensions.transmitFile = reinterpret_cast<kv::win::TransmitFileFn>(entries[3]);
    return 0;
}

// ---- the Overlapped object ----

void clearOperation(OverlappedObject *self) noexcept {
    // Releases the storage that belongs to the kind, so it may run only when the system no longer
    // uses that storage: after a start that failed, or in deallocation once the operation has
    // ended. Kinds without storage, such as Connect, fall to the default.
    switch (self->kind) {
        case Kind::Read:
        case Kind::Accept: Kv_CLEAR(self->readBuffer); break;
        case Kind::ReadInto:
        case Kind::Write:
        case Kind::WriteTo:
            if (self->userBuffer.obj) KvBuffer_Release(&self->userBuffer);
            break;
        case Kind::ReadFrom:
            Kv_CLEAR(self->result);
            Kv_CLEAR(self->allocatedBuffer);
            break;
        case Kind::ReadFromInto:
            Kv_CLEAR(self->result);
            if (self->userBuffer.obj) KvBuffer_Release(&self->userBuffer);
            break;
        default: break;
    }
    // NotStarted and not None: alreadyAttempted keeps refusing the object, and getresult reports
    // that the operation failed to start instead of asking the system about it.
    self->kind = Kind::NotStarted;
}

/// The record says done and its event is set, for a start that ended at once with a
/// status the caller still treats as an outcome.
void markCompletion(OverlappedObject *self) noexcept {
    // `pending`, cancel and deallocation all compare this field with kOverlappedPending; 0 makes
    // each of them treat the operation as ended.
    self->overlapped.Internal = 0;
    // The event is null when the object was made with event=0, and there is nothing to signal
    // then.
    if (self->overlapped.hEvent) kv::win::SetEvent(self->overlapped.hEvent);
}

// True, with a ValueError set, for an object that has already been used. A start that failed
// counts as used too, because it leaves NotStarted behind; a call rejected for its arguments does
// not, because the kind is still None.
bool alreadyAttempted(OverlappedObject *self) noexcept {
    if (self->kind == Kind::None) return false;
    KvErr_SetString(KvExc_ValueError, "operation already attempted");
    return true;
}

/// Takes the caller's buffer as the operation's (writable ones for operations the kernel
/// writes into); false with an exception set.
bool takeBuffer(OverlappedObject *self, KvObject *obj, bool writable, const char *fname, const char *argname,
                KvBufferView *view) noexcept {
    if (KvObject_GetBuffer(obj, view, KvBUF_SIMPLE) < 0) return false;
    // The simple request above does not ask for write access, so a read-only object such as bytes
    // gets this far and has to be turned away here.
    if (writable && view->readonly) {
        KvBuffer_Release(view);
        _KvArg_BadArgument(fname, argname, "read-write bytes-like object", obj);
        return false;
    }
    if (alreadyAttempted(self)) {
        KvBuffer_Release(view);
        return false;
    }
    // Lengths are later cast to a 32-bit DWORD. 4294967295 bytes still fit; 4294967296 would
    // become 0, so it is refused.
    if (view->byte_len >= static_cast<Kv_ssize_t>(0x100000000LL)) {
        KvBuffer_Release(view);
        KvErr_SetString(KvExc_ValueError, "buffer too large");
        return false;
    }
    return true;
}

/// What a start returns for the reading operations: None while in flight or done; the
/// broken pipe keeps the storage so that getresult still gives what was read.
KvObject *afterRead(OverlappedObject *self, DWORD err) noexcept {
    // Stored before the outcome is judged, so `error` shows the code both after a normal start (0
    // or ERROR_IO_PENDING) and after one that raised.
    self->error = err;
    switch (err) {
        case ERROR_BROKEN_PIPE:
            markCompletion(self);
            return raiseWindowsError(err);
        case 0:
        // A message longer than the buffer on a message pipe: part of it has been read, so this
        // counts as an outcome and getresult returns that part.
        case ERROR_MORE_DATA:
        case ERROR_IO_PENDING: Kv_RETURN_NONE;
        default:
            // The call was refused, so the system holds no pointer into the storage and it can be
            // released at once.
            clearOperation(self);
            return raiseWindowsError(err);
    }
}

// For the operations that do not read: ERROR_IO_PENDING is the usual answer and 0 means done at
// once, and both return None. Any other code releases the storage and raises.
KvObject *afterStart(OverlappedObject *self, DWORD err) noexcept {
    self->error = err;
    if (err == 0 || err == ERROR_IO_PENDING) Kv_RETURN_NONE;
    clearOperation(self);
    return raiseWindowsError(err);
}

// A size of 0 still allocates one byte, so that the operation has storage of its own to point at.
// The system is told the size the caller gave, 0, and getresult cuts the object down to the count
// transferred.
KvObject *newBytes(DWORD size) noexcept { return KvBytes_FromStringAndSize(nullptr, size ? size : 1); }

// The outcome of a call that reports failure through the thread's last error, or through
// the sockets layer's: 0 when it succeeded.
DWORD lastErrorUnless(BOOL ok) noexcept { return ok ? 0u : kv::win::GetLastError(); }
DWORD socketErrorUnless(bool ok) noexcept { return ok ? 0u : socketError(); }

/// Starts a read into storage of the operation's own of `size` bytes; false with an
/// exception set.
bool takeFreshBuffer(OverlappedObject *self, HANDLE h, DWORD size) noexcept {
    // Checked before anything is stored, so the buffer of an operation in flight is not replaced.
    if (alreadyAttempted(self)) return false;
    KvObject *buf = newBytes(size);
    if (!buf) return false;
    // The fields are set once the allocation has succeeded; when it fails the kind is still None
    // and the object can be used for another try.
    self->readBuffer = buf;
    self->kind = Kind::Read;
    self->handle = h;
    return true;
}

/// Starts an operation on the caller's buffer, the method's second argument; false with
/// an exception set.
bool takeUserBuffer(OverlappedObject *self, HANDLE h, KvObject *bufObj, bool writable, const char *fname,
                    Kind kind) noexcept {
    if (!takeBuffer(self, bufObj, writable, fname, "argument 2", &self->userBuffer)) return false;
    // Set after the buffer has been accepted: a refused argument leaves the kind as it was, and
    // from here on clearOperation knows there is a view to release.
    self->kind = kind;
    self->handle = h;
    return true;
}

// The descriptor itself may be a temporary, since the sockets layer copies it before the call
// returns; the memory it points to must stay until the operation ends. The length cast loses
// nothing because takeBuffer refused 4 GiB and more.
kv::win::WSABUF userWsaBuffer(OverlappedObject *self) noexcept {
    return {static_cast<ULONG>(self->userBuffer.byte_len), static_cast<char *>(self->userBuffer.data)};
}

/// A socket address argument must be a tuple; false with an exception set.
bool addressTuple(KvObject *addrObj, const char *fname, const char *argname) noexcept {
    // Guards parseSocketAddress, which reads the tuple's size unchecked.
    if (KvTuple_Check(addrObj)) return true;
    _KvArg_BadArgument(fname, argname, "tuple", addrObj);
    return false;
}

// No byte count is asked for: it is passed as null, which ReadFile allows with an overlapped
// record, and the count is taken later from GetOverlappedResult.
DWORD readInto(OverlappedObject *self, HANDLE h, void *data, DWORD size) noexcept {
    return unlocked([&] { return lastErrorUnless(kv::win::ReadFile(h, data, size, nullptr, &self->overlapped)); });
}

// The record's offset is zeroed in ovNew and not set here, so a read from a seekable file starts
// at byte 0; pipes ignore the offset.
KvObject *ovReadFile(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE h;
    DWORD size;
    if (!KvArg_ParseTuple(args, "O&O&:ReadFile", toHandle, &h, toDword, &size)) return nullptr;
    if (!takeFreshBuffer(self, h, size)) return nullptr;
    return afterRead(self, readInto(self, h, KvBytes_AS_STRING(self->readBuffer), size));
}

KvObject *ovReadFileInto(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE h;
    KvObject *bufObj;
    if (!KvArg_ParseTuple(args, "O&O:ReadFileInto", toHandle, &h, &bufObj)) return nullptr;
    if (!takeUserBuffer(self, h, bufObj, true, "ReadFileInto", Kind::ReadInto)) return nullptr;
    // The whole length of the caller's buffer is the read size. The bytes land there directly, and
    // getresult returns just their count.
    return afterRead(self, readInto(self, h, self->userBuffer.data, static_cast<DWORD>(self->userBuffer.byte_len)));
}

DWORD recvInto(OverlappedObject *self, HANDLE h, char *data, DWORD size, DWORD flags) noexcept {
    return unlocked([&] {
        kv::win::WSABUF buf{size, data};
        // The flags are an in and out parameter, so a copy is passed. Both locals may live on the
        // stack: for an overlapped call they are written only if it completes at once, and later
        // results come through the record.
        DWORD received = 0, f = flags;
        int rc = kv::win::WSARecv(reinterpret_cast<SOCKET>(h), &buf, 1, &received, &f, &self->overlapped, nullptr);
        return socketErrorUnless(rc == 0);
    });
}

KvObject *ovWSARecv(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE h;
    // The flags start at 0 because the argument is optional and the parser leaves the variable
    // alone when it is not given.
    DWORD size, flags = 0;
    if (!KvArg_ParseTuple(args, "O&O&|O&:WSARecv", toHandle, &h, toDword, &size, toDword, &flags)) return nullptr;
    if (!takeFreshBuffer(self, h, size)) return nullptr;
    return afterRead(self, recvInto(self, h, KvBytes_AS_STRING(self->readBuffer), size, flags));
}

KvObject *ovWSARecvInto(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE h;
    KvObject *bufObj;
    DWORD flags;
    if (!KvArg_ParseTuple(args, "O&OO&:WSARecvInto", toHandle, &h, &bufObj, toDword, &flags)) return nullptr;
    if (!takeUserBuffer(self, h, bufObj, true, "WSARecvInto", Kind::ReadInto)) return nullptr;
    return afterRead(self, recvInto(self, h, static_cast<char *>(self->userBuffer.data),
                                    static_cast<DWORD>(self->userBuffer.byte_len), flags));
}

KvObject *ovWriteFile(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE h;
    KvObject *bufObj;
    if (!KvArg_ParseTuple(args, "O&O:WriteFile", toHandle, &h, &bufObj)) return nullptr;
    // Read-only objects such as bytes are accepted, since the system just reads from them.
    // getresult does not release the view; it is held until the object is deallocated or the start
    // fails.
    if (!takeUserBuffer(self, h, bufObj, false, "WriteFile", Kind::Write)) return nullptr;
    DWORD err = unlocked([&] {
        return lastErrorUnless(kv::win::WriteFile(h, self->userBuffer.data,
                                                  static_cast<DWORD>(self->userBuffer.byte_len), nullptr,
                                                  &self->overlapped));
    });
    return afterStart(self, err);
}

KvObject *ovWSASend(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE h;
    KvObject *bufObj;
    DWORD flags;
    if (!KvArg_ParseTuple(args, "O&OO&:WSASend", toHandle, &h, &bufObj, toDword, &flags)) return nullptr;
    if (!takeUserBuffer(self, h, bufObj, false, "WSASend", Kind::Write)) return nullptr;
    DWORD err = unlocked([&] {
        kv::win::WSABUF buf = userWsaBuffer(self);
        DWORD sent = 0;
        int rc = kv::win::WSASend(reinterpret_cast<SOCKET>(h), &buf, 1, &sent, flags, &self->overlapped, nullptr);
        return socketErrorUnless(rc == 0);
    });
    return afterStart(self, err);
}

KvObject *ovAcceptEx(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE listenHandle, acceptHandle;
    if (!KvArg_ParseTuple(args, "O&O&:AcceptEx", toHandle, &listenHandle, toHandle, &acceptHandle)) return nullptr;
    if (alreadyAttempted(self)) return nullptr;
    // Room for the local and the remote address, 2 * 44 = 88 bytes, which AcceptEx writes when a
    // connection arrives.
    KvObject *buf = KvBytes_FromStringAndSize(nullptr, 2 * kAcceptAddressRoom);
    if (!buf) return nullptr;
    memset(KvBytes_AS_STRING(buf), 0, 2 * kAcceptAddressRoom);
    self->readBuffer = buf;
    self->kind = Kind::Accept;
    // The operation is issued on the listening socket, so that is the handle needed to fetch its
    // result or cancel it. The accepting socket is not remembered and must be kept open by the
    // caller.
    self->handle = listenHandle;
    DWORD err = unlocked([&] {
        DWORD received = 0;
        // The 0 after the buffer is the room for first data. With none, the operation completes as
        // soon as a client connects and does not wait for it to send something.
        return socketErrorUnless(extensions.acceptEx(reinterpret_cast<SOCKET>(listenHandle),
                                                     reinterpret_cast<SOCKET>(acceptHandle), KvBytes_AS_STRING(buf),
                                                     0, kAcceptAddressRoom, kAcceptAddressRoom, &received,
                                                     &self->overlapped));
    });
    return afterStart(self, err);
}

KvObject *ovConnectEx(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE h;
    KvObject *addrObj;
    if (!KvArg_ParseTuple(args, "O&O:ConnectEx", toHandle, &h, &addrObj)) return nullptr;
    if (!addressTuple(addrObj, "ConnectEx", "argument 2")) return nullptr;
    if (alreadyAttempted(self)) return nullptr;
    unsigned char record[kAddressRoom];
    int length = parseSocketAddress(addrObj, record);
    if (length < 0) return nullptr;
    // Reached only with a valid address, so a bad tuple raises without using up the object.
    self->kind = Kind::Connect;
    self->handle = h;
    DWORD err = unlocked([&] {
        DWORD sent = 0;
        // ConnectEx fails on a socket that is not bound yet, which is what the module's BindLocal
        // is for. No first data is sent along, hence the null and 0.
        return socketErrorUnless(
            extensions.connectEx(reinterpret_cast<SOCKET>(h), record, length, nullptr, 0, &sent, &self->overlapped));
    });
    return afterStart(self, err);
}

KvObject *ovDisconnectEx(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE h;
    DWORD flags;
    if (!KvArg_ParseTuple(args, "O&O&:DisconnectEx", toHandle, &h, toDword, &flags)) return nullptr;
    if (alreadyAttempted(self)) return nullptr;
    self->kind = Kind::Disconnect;
    self->handle = h;
    DWORD err = unlocked([&] {
        // With the exported TF_REUSE_SOCKET flag the socket handle can afterwards be used for
        // another AcceptEx or ConnectEx instead of being closed.
        return socketErrorUnless(extensions.disconnectEx(reinterpret_cast<SOCKET>(h), &self->overlapped, flags, 0));
    });
    return afterStart(self, err);
}

KvObject *ovTransmitFile(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE sock, file;
    DWORD offset, offsetHigh, count, perSend, flags;
    if (!KvArg_ParseTuple(args, "O&O&O&O&O&O&O&:TransmitFile", toHandle, &sock, toHandle, &file, toDword, &offset,
                          toDword, &offsetHigh, toDword, &count, toDword, &perSend, toDword, &flags))
        return nullptr;
    if (alreadyAttempted(self)) return nullptr;
    self->kind = Kind::TransmitFile;
    self->handle = sock;
    // The record carries the 64-bit file position in two halves and must have it before the call.
    // To start at 5 GiB, 0x140000000, the caller passes offset 0x40000000 and offset_high 1.
    self->overlapped.Offset = offset;
    self->overlapped.OffsetHigh = offsetHigh;
    DWORD err = unlocked([&] {
        // A count of 0 sends the file up to its end, and a per-send size of 0 leaves the block
        // size to the system.
        return socketErrorUnless(extensions.transmitFile(reinterpret_cast<SOCKET>(sock), file, count, perSend,
                                                         &self->overlapped, nullptr, flags));
    });
    return afterStart(self, err);
}

KvObject *ovConnectNamedPipe(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE h;
    if (!KvArg_ParseTuple(args, "O&:ConnectNamedPipe", toHandle, &h)) return nullptr;
    if (alreadyAttempted(self)) return nullptr;
    self->kind = Kind::ConnectNamedPipe;
    self->handle = h;
    DWORD err = unlocked([&] { return lastErrorUnless(kv::win::ConnectNamedPipe(h, &self->overlapped)); });
    self->error = err;
    switch (err) {
        // A client had connected before this call. The system starts no operation and will queue
        // no packet, so the record is marked done by hand, and True tells the caller not to wait
        // for a completion.
        case ERROR_PIPE_CONNECTED:
            markCompletion(self);
            Kv_RETURN_TRUE;
        case 0:
        case ERROR_IO_PENDING: Kv_RETURN_FALSE;
        default:
            clearOperation(self);
            return raiseWindowsError(err);
    }
}

KvObject *ovWSASendTo(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE h;
    KvObject *bufObj, *addrObj;
    DWORD flags;
    if (!KvArg_ParseTuple(args, "O&OO&O:WSASendTo", toHandle, &h, &bufObj, toDword, &flags, &addrObj))
        return nullptr;
    if (!addressTuple(addrObj, "WSASendTo", "argument 4")) return nullptr;
    unsigned char record[kAddressRoom];
    // The address is parsed before the buffer is taken, so a bad address raises with no view held.
    int length = parseSocketAddress(addrObj, record);
    if (length < 0) return nullptr;
    if (!takeUserBuffer(self, h, bufObj, false, "WSASendTo", Kind::WriteTo)) return nullptr;
    DWORD err = unlocked([&] {
        kv::win::WSABUF buf = userWsaBuffer(self);
        DWORD sent = 0;
        int rc = kv::win::WSASendTo(reinterpret_cast<SOCKET>(h), &buf, 1, &sent, flags, record, length,
                                    &self->overlapped, nullptr);
        return socketErrorUnless(rc == 0);
    });
    return afterStart(self, err);
}

DWORD recvFrom(OverlappedObject *self, HANDLE h, char *data, DWORD size, DWORD flags) noexcept {
    // Starting from zeroes means that a sender the system never filled in shows up as family 0,
    // which unparseSocketAddress rejects, and not as leftover bytes. The length is reset to the
    // full 28 bytes as the room offered to WSARecvFrom.
    memset(self->fromAddress, 0, sizeof self->fromAddress);
    self->addressLength = static_cast<int32_t>(kAddressRoom);
    return unlocked([&] {
        kv::win::WSABUF buf{size, data};
        DWORD received = 0, f = flags;
        int rc = kv::win::WSARecvFrom(reinterpret_cast<SOCKET>(h), &buf, 1, &received, &f, self->fromAddress,
                                      &self->addressLength, &self->overlapped, nullptr);
        return socketErrorUnless(rc == 0);
    });
}

KvObject *ovWSARecvFrom(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE h;
    DWORD size, flags = 0;
    if (!KvArg_ParseTuple(args, "O&O&|O&:WSARecvFrom", toHandle, &h, toDword, &size, toDword, &flags))
        return nullptr;
    if (alreadyAttempted(self)) return nullptr;
    KvObject *buf = newBytes(size);
    if (!buf) return nullptr;
    self->allocatedBuffer = buf;
    self->result = nullptr;
    self->kind = Kind::ReadFrom;
    self->handle = h;
    return afterRead(self, recvFrom(self, h, KvBytes_AS_STRING(buf), size, flags));
}

KvObject *ovWSARecvFromInto(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    HANDLE h;
    KvObject *bufObj;
    DWORD size, flags = 0;
    if (!KvArg_ParseTuple(args, "O&OO&|O&:WSARecvFromInto", toHandle, &h, &bufObj, toDword, &size, toDword, &flags))
        return nullptr;
    // Taken into a local first, because the size check that follows can still fail and must then
    // release it without touching the object.
    KvBufferView view;
    if (!takeBuffer(self, bufObj, true, "WSARecvFromInto", "argument 2", &view)) return nullptr;
    // The caller names the number of bytes to receive apart from the buffer: 100 bytes into a
    // 200-byte buffer is fine, 200 into a 100-byte one would write past its end.
    if (view.byte_len < static_cast<Kv_ssize_t>(size)) {
        KvBuffer_Release(&view);
        KvErr_SetString(KvExc_ValueError, "nbytes is greater than the length of the buffer");
        return nullptr;
    }
    // Ownership of the view passes to the object here; from now on clearOperation releases it, not
    // this method.
    self->userBuffer = view;
    self->result = nullptr;
    self->kind = Kind::ReadFromInto;
    self->handle = h;
    return afterRead(self, recvFrom(self, h, static_cast<char *>(view.data), size, flags));
}

// Asks the system for the outcome and turns it into the value of the kind: bytes for Read, (bytes,
// address) for ReadFrom, (count, address) for ReadFromInto and a plain count for the others.
// Without `wait`, an operation still in flight raises ERROR_IO_INCOMPLETE and stays as it is, so
// the call can be repeated.
KvObject *ovGetresult(KvObject *op, KvObject *args) noexcept {
    auto *self = asOv(op);
    int wait = 0;
    if (!KvArg_ParseTuple(args, "|O&:getresult", _KvArg_IntConverter, &wait)) return nullptr;
    if (self->kind == Kind::None) {
        KvErr_SetString(KvExc_ValueError, "operation not yet attempted");
        return nullptr;
    }
    if (self->kind == Kind::NotStarted) {
        KvErr_SetString(KvExc_ValueError, "operation failed to start");
        return nullptr;
    }
    DWORD transferred = 0;
    DWORD err = unlocked([&] {
        // With `wait` set this blocks until the operation ends, which is why it runs without the
        // interpreter lock.
        return lastErrorUnless(kv::win::GetOverlappedResult(self->handle, &self->overlapped, &transferred, wait));
    });
    self->error = err;
    if (err != 0 && err != ERROR_MORE_DATA) {
        bool keep = false;
        // The other end of the pipe closed. For a read that is the end of the data and not a
        // failure, so kinds that hold a place for the data go on and return what was transferred,
        // usually nothing; writes and connects raise.
        if (err == ERROR_BROKEN_PIPE) {
            keep = self->kind == Kind::Read || self->kind == Kind::ReadInto ||
                   (self->kind == Kind::ReadFrom && (self->result || self->allocatedBuffer)) ||
                   (self->kind == Kind::ReadFromInto && self->result);
        }
        if (!keep) return raiseWindowsError(err);
    }
    switch (self->kind) {
        case Kind::Read:
            // Trims the buffer to what arrived: 4096 bytes asked for and 10 received give a
            // 10-byte object. A second call finds the sizes equal and skips the resize, which
            // matters because the first caller then shares the object and a shared bytes object
            // must not be resized.
            if (KvBytes_GET_SIZE(self->readBuffer) != static_cast<Kv_ssize_t>(transferred) &&
                _KvBytes_Resize(&self->readBuffer, static_cast<Kv_ssize_t>(transferred)) < 0)
                return nullptr;
            return Kv_NewRef(self->readBuffer);
        case Kind::ReadFrom: {
            if (KvBytes_GET_SIZE(self->allocatedBuffer) != static_cast<Kv_ssize_t>(transferred) &&
                _KvBytes_Resize(&self->allocatedBuffer, static_cast<Kv_ssize_t>(transferred)) < 0)
                return nullptr;
            KvObject *addr = unparseSocketAddress(self->fromAddress);
            if (!addr) return nullptr;
            KvObject *tuple = KvTuple_Pack(2, self->allocatedBuffer, addr);
            // The tuple holds its own reference to the address, so the one from
            // unparseSocketAddress is dropped whether or not packing worked.
            Kv_DECREF(addr);
            if (!tuple) return nullptr;
            // The object keeps the tuple's first reference and drops the tuple of an earlier call;
            // the caller gets a new reference.
            Kv_XSETREF(self->result, tuple);
            return Kv_NewRef(tuple);
        }
        case Kind::ReadFromInto: {
            KvObject *addr = unparseSocketAddress(self->fromAddress);
            if (!addr) return nullptr;
            // The "N" format hands over the reference to `addr`, so no release follows as it does
            // in the case above.
            KvObject *tuple = Kv_BuildValue("(kN)", static_cast<Kv_ulong>(transferred), addr);
            if (!tuple) return nullptr;
            Kv_XSETREF(self->result, tuple);
            return Kv_NewRef(tuple);
        }
        // Bytes moved for writes and reads into a caller's buffer. For accepts and connects, which
        // carry no data here, the call mainly tells whether they succeeded.
        default: return KvLong_FromUnsignedLong(transferred);
    }
}

KvObject *ovCancel(KvObject *op, KvObject *) noexcept {
    auto *self = asOv(op);
    // Nothing to stop: never started, failed to start, or already ended. Internal is loaded
    // atomically because the completing side writes it from another thread.
    if (self->kind == Kind::None || self->kind == Kind::NotStarted ||
        __atomic_load_n(&self->overlapped.Internal, __ATOMIC_ACQUIRE) != kv::win::kOverlappedPending)
        Kv_RETURN_NONE;
    DWORD err = unlocked([&] { return lastErrorUnless(kv::win::CancelIoEx(self->handle, &self->overlapped)); });
    // ERROR_NOT_FOUND means the operation ended between the test above and this call, which is as
    // good as cancelled. Success is just a request: the operation still completes, as a rule with
    // ERROR_OPERATION_ABORTED, and its buffers stay in use until then.
    if (err != 0 && err != ERROR_NOT_FOUND) return raiseWindowsError(err);
    Kv_RETURN_NONE;
}

KvObject *ovNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"event", nullptr};
    HANDLE event = INVALID_HANDLE_VALUE;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|O&:Overlapped", kwlist, toHandle, &event)) return nullptr;
    // The object signals and closes its event: a number that names no event is refused
    // here rather than used as one.
    if (namesNoEvent(event)) return raiseWindowsError(ERROR_INVALID_HANDLE);
    // Three cases: the default asks for a fresh event, 0 gives an object without an event, and a
    // real event handle is taken over.
    if (event == INVALID_HANDLE_VALUE) {
        // Manual reset and not signalled. Once the operation ends the event stays set, so a waiter
        // and a later getresult both see it; an auto-reset event would be used up by the first
        // wait.
        event = unlocked([] { return kv::win::CreateEventW(nullptr, 1, 0, nullptr); });
        if (!event) return raiseWindowsError(0);
    }
    KvObject *op = type->tp_alloc(type, 0);
    if (!op) {
        // The object would have owned the event, so without an object it is closed here, a handle
        // passed in by the caller included.
        if (event) kv::win::CloseHandle(event);
        return nullptr;
    }
    auto *self = asOv(op);
    memset(&self->overlapped, 0, sizeof self->overlapped);
    self->overlapped.hEvent = event;
    self->handle = nullptr;
    self->error = 0;
    self->kind = Kind::None;
    self->readBuffer = self->result = self->allocatedBuffer = nullptr;
    memset(&self->userBuffer, 0, sizeof self->userBuffer);
    memset(self->fromAddress, 0, sizeof self->fromAddress);
    self->addressLength = 0;
    return op;
}

// Operations whose deallocation could not confirm that they stopped: kept for good, in
// reach, because the operation may still write into them.
pthread_mutex_t abandonedLock = PTHREAD_MUTEX_INITIALIZER;
// Process-wide and under a mutex of its own, because interpreters may run in parallel, each with
// its own lock. Entries are added and not taken out.
KvObject **abandoned = nullptr;
size_t abandonedCount = 0, abandonedCapacity = 0;

void keepAbandoned(KvObject *op) noexcept {
    pthread_mutex_lock(&abandonedLock);
    if (abandonedCount == abandonedCapacity) {
        // Capacity goes 8, 16, 32 and so on.
        size_t want = abandonedCapacity ? abandonedCapacity * 2 : 8;
        auto **bigger = static_cast<KvObject **>(KvMem_RawRealloc(abandoned, want * sizeof(KvObject *)));
        // When growing fails the old array stays valid and the object is merely not listed. It is
        // still not freed, because ovDealloc returns without releasing it.
        if (bigger) abandoned = bigger, abandonedCapacity = want;
    }
    if (abandonedCount < abandonedCapacity) abandoned[abandonedCount++] = op;
    pthread_mutex_unlock(&abandonedLock);
}

void ovDealloc(KvObject *op) noexcept {
    auto *self = asOv(op);
    // A deallocation can happen between another call's failure and the reading of its error code,
    // so the thread's last error is saved here and put back on both ways out.
    DWORD saved = kv::win::GetLastError();
    if (__atomic_load_n(&self->overlapped.Internal, __ATOMIC_ACQUIRE) == kv::win::kOverlappedPending &&
        self->kind != Kind::NotStarted && self->kind != Kind::None) {
        unlocked([&] {
            BOOL cancelled = kv::win::CancelIoEx(self->handle, &self->overlapped);
            DWORD n = 0;
            // The cancel's success serves as the wait flag: a cancelled operation is waited for
            // until it has really ended, while one that could not be cancelled is only polled, so
            // that deallocation does not hang on it.
            return kv::win::GetOverlappedResult(self->handle, &self->overlapped, &n, cancelled);
        });
        // An operation that has ended has let go of the record, whatever it ended with (a handle
        // closed under it gives ERROR_INVALID_HANDLE): only one still running is kept.
        bool running = __atomic_load_n(&self->overlapped.Internal, __ATOMIC_ACQUIRE) == kv::win::kOverlappedPending;
        if (running) {
            // The operation may still write into the record, the buffers and the event:
            // all of them stay, for good, rather than be freed under it.
            char repr[96];
            // The text is put together from the type name and the address, because the object's
            // reference count has already run out and it should not be passed to code that would
            // take new references.
            snprintf(repr, sizeof repr, "<%s object at %p>", Kv_TYPE(op)->tp_name, static_cast<void *>(op));
            KvErr_Format(KvExc_RuntimeError, "%s still has pending operation at deallocation, the process may crash",
                         repr);
            KvErr_FormatUnraisable("Exception ignored while deallocating overlapped operation %s", repr);
            keepAbandoned(op);
            kv::win::SetLastError(saved);
            return;
        }
    }
    // Safe to reach only with the operation ended: before that the system could signal a closed
    // handle, or another object's if the number had been reused.
    if (self->overlapped.hEvent) kv::win::CloseHandle(self->overlapped.hEvent);
    clearOperation(self);
    kv::win::SetLastError(saved);
    // Fetched before the memory goes, since the type pointer lives in it. Each instance holds a
    // reference to its type, which is dropped last.
    KvTypeObject *type = Kv_TYPE(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// The same number appears as the fourth item of a GetQueuedCompletionStatus result, which is how a
// packet is matched to its object.
KvObject *ovGetAddress(KvObject *op, void *) noexcept { return KvLong_FromVoidPtr(&asOv(op)->overlapped); }

KvObject *ovGetPending(KvObject *op, void *) noexcept {
    auto *self = asOv(op);
    // The kind is tested as well, so that a failed start is not shown as in flight whatever its
    // record still says.
    return KvBool_FromLong(__atomic_load_n(&self->overlapped.Internal, __ATOMIC_ACQUIRE) ==
                               kv::win::kOverlappedPending &&
                           self->kind != Kind::NotStarted);
}

KvMethodEntry ovMethods[] = {
    {"getresult", KV_CFUNC(ovGetresult), METH_ARGTUPLE,
     "getresult($self, wait=False, /)\n--\n\nThe result of the operation; waits for it when wait is true."},
    {"cancel", KV_CFUNC(ovCancel), METH_ZEROARGS, "cancel($self, /)\n--\n\nAsks for the pending operation to stop."},
    {"ReadFile", KV_CFUNC(ovReadFile), METH_ARGTUPLE,
     "ReadFile($self, handle, size, /)\n--\n\nStarts reading up to size bytes from the handle."},
    {"ReadFileInto", KV_CFUNC(ovReadFileInto), METH_ARGTUPLE,
     "ReadFileInto($self, handle, buf, /)\n--\n\nStarts reading from the handle into a writable buffer."},
    {"WSARecv", KV_CFUNC(ovWSARecv), METH_ARGTUPLE,
     "WSARecv($self, handle, size, flags=0, /)\n--\n\nStarts receiving up to size bytes from the socket."},
    {"WSARecvInto", KV_CFUNC(ovWSARecvInto), METH_ARGTUPLE,
     "WSARecvInto($self, handle, buf, flags, /)\n--\n\nStarts receiving from the socket into a writable buffer."},
    {"WriteFile", KV_CFUNC(ovWriteFile), METH_ARGTUPLE,
     "WriteFile($self, handle, buf, /)\n--\n\nStarts writing the buffer to the handle."},
    {"WSASend", KV_CFUNC(ovWSASend), METH_ARGTUPLE,
     "WSASend($self, handle, buf, flags, /)\n--\n\nStarts sending the buffer on the socket."},
    {"AcceptEx", KV_CFUNC(ovAcceptEx), METH_ARGTUPLE,
     "AcceptEx($self, listen_handle, accept_handle, /)\n--\n\nStarts accepting a connection into accept_handle."},
    {"ConnectEx", KV_CFUNC(ovConnectEx), METH_ARGTUPLE,
     "ConnectEx($self, client_handle, address_as_bytes, /)\n--\n\nStarts connecting a bound socket."},
    {"DisconnectEx", KV_CFUNC(ovDisconnectEx), METH_ARGTUPLE,
     "DisconnectEx($self, handle, flags, /)\n--\n\nStarts closing the socket's connection."},
    {"TransmitFile", KV_CFUNC(ovTransmitFile), METH_ARGTUPLE,
     "TransmitFile($self, socket, file, offset, offset_high, count_to_write, count_per_send, flags, /)\n--\n\n"
     "Starts sending part of a file on the socket."},
    {"ConnectNamedPipe", KV_CFUNC(ovConnectNamedPipe), METH_ARGTUPLE,
     "ConnectNamedPipe($self, handle, /)\n--\n\nStarts waiting for a client; True when one is connected already."},
    {"WSARecvFrom", KV_CFUNC(ovWSARecvFrom), METH_ARGTUPLE,
     "WSARecvFrom($self, handle, size, flags=0, /)\n--\n\nStarts receiving a datagram and its sender."},
    {"WSASendTo", KV_CFUNC(ovWSASendTo), METH_ARGTUPLE,
     "WSASendTo($self, handle, buf, flags, address_as_bytes, /)\n--\n\nStarts sending a datagram to the address."},
    {"WSARecvFromInto", KV_CFUNC(ovWSARecvFromInto), METH_ARGTUPLE,
     "WSARecvFromInto($self, handle, buf, size, flags=0, /)\n--\n\n"
     "Starts receiving a datagram into a writable buffer, with its sender."},
    {nullptr, nullptr, 0, nullptr},
};

// `event` is read straight out of the embedded record, so its offset is the record's offset in the
// object plus the field's offset in the record.
KvMemberEntry ovMembers[] = {
    {"error", Kv_T_UINT32, static_cast<Kv_ssize_t>(offsetof(OverlappedObject, error)), Kv_READONLY,
     "The Windows error code of the last start or result."},
    {"event", Kv_T_UINT64,
     static_cast<Kv_ssize_t>(offsetof(OverlappedObject, overlapped) + offsetof(KvOverlapped, hEvent)), Kv_READONLY,
     "The handle of the event signalled when the operation ends."},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry ovGetSet[] = {
    {"address", ovGetAddress, nullptr, "The address of the operation's OVERLAPPED record.", nullptr},
    {"pending", ovGetPending, nullptr, "Whether the operation is still in flight.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry ovSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(ovNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(ovDealloc)},
    {Kv_tp_doc, const_cast<char *>("Overlapped(event=INVALID_HANDLE_VALUE)\n--\n\nOne asynchronous operation.")},
    {Kv_tp_methods, ovMethods},
    {Kv_tp_members, ovMembers},
    {Kv_tp_getset, ovGetSet},
    {0, nullptr},
};

KvType_Spec ovSpec = {"_overlapped.Overlapped", static_cast<int32_t>(sizeof(OverlappedObject)), 0,
                      Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE, ovSlots};

// ---- module functions ----

KvObject *mCreateIoCompletionPort(KvObject *, KvObject *args) noexcept {
    // The key is parsed like a handle because it is a pointer-sized number; the port just carries
    // it and returns it with every packet of that handle.
    HANDLE file, port, key;
    DWORD concurrency;
    if (!KvArg_ParseTuple(args, "O&O&O&O&:CreateIoCompletionPort", toHandle, &file, toHandle, &port, toHandle, &key,
                          toDword, &concurrency))
        return nullptr;
    HANDLE result = unlocked([&] {
        // With INVALID_HANDLE_VALUE as the file and 0 as the port this makes a new port. With a
        // real handle and port it ties the handle to the port and returns that same port.
        return kv::win::CreateIoCompletionPort(file, port, reinterpret_cast<uintptr_t>(key), concurrency);
    });
    if (!result) return raiseWindowsError(0);
    return handleValue(result);
}

KvObject *mGetQueuedCompletionStatus(KvObject *, KvObject *args) noexcept {
    HANDLE port;
    DWORD msecs;
    if (!KvArg_ParseTuple(args, "O&O&:GetQueuedCompletionStatus", toHandle, &port, toDword, &msecs)) return nullptr;
    DWORD bytes = 0;
    uintptr_t key = 0;
    KvOverlapped *address = nullptr;
    DWORD err = unlocked([&] {
        return lastErrorUnless(kv::win::GetQueuedCompletionStatus(port, &bytes, &key, &address, msecs));
    });
    // A null record means that no packet was taken off the port, so the error is about the wait
    // itself: a timeout gives None and anything else raises.
    if (!address) {
        if (err == WAIT_TIMEOUT) Kv_RETURN_NONE;
        return raiseWindowsError(err);
    }
    // A packet of a failed operation also arrives here. Its code is returned as the first item and
    // not raised, so that the event loop can pass the failure to the operation the address belongs
    // to.
    return Kv_BuildValue("(kkKK)", static_cast<Kv_ulong>(err), static_cast<Kv_ulong>(bytes),
                         static_cast<unsigned long long>(key),
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
}

KvObject *mPostQueuedCompletionStatus(KvObject *, KvObject *args) noexcept {
    HANDLE port, key, address;
    DWORD bytes;
    if (!KvArg_ParseTuple(args, "O&O&O&O&:PostQueuedCompletionStatus", toHandle, &port, toDword, &bytes, toHandle,
                          &key, toHandle, &address))
        return nullptr;
    BOOL ok = unlocked([&] {
        // The address is carried as a plain number and not read, so the caller may post a value
        // that stands for something other than a real record.
        return kv::win::PostQueuedCompletionStatus(port, bytes, reinterpret_cast<uintptr_t>(key),
                                                   static_cast<KvOverlapped *>(address));
    });
    if (!ok) return raiseWindowsError(0);
    Kv_RETURN_NONE;
}

// The block a registered wait hands its callback: the port, then the address to post.
struct WaitContext {
    HANDLE port;
    KvOverlapped *address;
};

// Runs on the wait's own thread, without the interpreter lock. The context is freed when
// the wait is unregistered: a wait stopped before it fired never calls back, and its
// context would be lost if only the callback freed it.
void postFromWait(void *raw, uint8_t timedOut) noexcept {
    auto *ctx = static_cast<WaitContext *>(raw);
    // The outcome travels in the byte count, with error and key 0: for address A the reader gets
    // (0, 0, 0, A) when the object was signalled and (0, 1, 0, A) when the time ran out.
    kv::win::PostQueuedCompletionStatus(ctx->port, timedOut ? 1 : 0, 0, ctx->address);
}

// The contexts of registered waits by wait handle, process-wide (waits do not belong to an
// interpreter).
struct WaitEntry {
    HANDLE wait;
    WaitContext *ctx;
};
// Guards the table below. The interpreter lock would not do, because interpreters with separate
// locks share these waits.
pthread_mutex_t waitLock = PTHREAD_MUTEX_INITIALIZER;
WaitEntry *waitEntries = nullptr;
size_t waitCount = 0, waitCapacity = 0;

// Adds the pair to the table, which grows 16, 32, 64 and so on. On false nothing was added and the
// context still belongs to the caller.
bool rememberWait(HANDLE wait, WaitContext *ctx) noexcept {
    pthread_mutex_lock(&waitLock);
    bool ok = true;
    if (waitCount == waitCapacity) {
        size_t want = waitCapacity ? waitCapacity * 2 : 16;
        auto *bigger = static_cast<WaitEntry *>(KvMem_RawRealloc(waitEntries, want * sizeof(WaitEntry)));
        if (bigger) waitEntries = bigger, waitCapacity = want;
        else ok = false;
    }
    if (ok) waitEntries[waitCount++] = WaitEntry{wait, ctx};
    pthread_mutex_unlock(&waitLock);
    return ok;
}

/// Frees the context of a wait that can no longer call back.
void forgetWait(HANDLE wait) noexcept {
    pthread_mutex_lock(&waitLock);
    // A handle that is not in the table is passed over without an error.
    for (size_t i = 0; i < waitCount; i++)
        if (waitEntries[i].wait == wait) {
            KvMem_RawFree(waitEntries[i].ctx);
            // Fills the gap with the last entry, so the order is not kept. Removing the first of
            // three moves the third into its place and leaves a count of 2; removing the last one
            // copies it onto itself.
            waitEntries[i] = waitEntries[--waitCount];
            break;
        }
    pthread_mutex_unlock(&waitLock);
}

KvObject *mRegisterWaitWithQueue(KvObject *, KvObject *args) noexcept {
    HANDLE object, port, address;
    DWORD timeout;
    if (!KvArg_ParseTuple(args, "O&O&O&O&:RegisterWaitWithQueue", toHandle, &object, toHandle, &port, toHandle,
                          &address, toDword, &timeout))
        return nullptr;
    auto *ctx = static_cast<WaitContext *>(KvMem_RawMalloc(sizeof(WaitContext)));
    if (!ctx) return raiseWindowsError(0);
    // Filled in before registering, because the object may already be signalled and the callback
    // may then run before RegisterWaitForSingleObject has returned.
    ctx->port = port;
    ctx->address = static_cast<KvOverlapped *>(address);
    HANDLE wait = nullptr;
    // The callback fires at most once and runs on the thread that does the waiting, so it must be
    // short; postFromWait just queues a packet.
    if (!kv::win::RegisterWaitForSingleObject(&wait, object, postFromWait, ctx, timeout,
                                              WT_EXECUTEINWAITTHREAD | WT_EXECUTEONLYONCE)) {
        // Saved before the free, which could change the thread's last error.
        DWORD err = kv::win::GetLastError();
        KvMem_RawFree(ctx);
        return raiseWindowsError(err);
    }
    if (!rememberWait(wait, ctx)) {
        kv::win::UnregisterWait(wait);
        KvMem_RawFree(ctx);
        return KvErr_NoMemory();
    }
    return handleValue(wait);
}

// Shared end of both unregister functions. On failure the context stays in the table:
// UnregisterWait also reports failure, with ERROR_IO_PENDING, while the callback is still running,
// and the callback reads the context.
KvObject *afterUnregister(BOOL ok, HANDLE wait) noexcept {
    if (!ok) return raiseWindowsError(0);
    forgetWait(wait);
    Kv_RETURN_NONE;
}

KvObject *mUnregisterWait(KvObject *, KvObject *args) noexcept {
    HANDLE wait;
    if (!KvArg_ParseTuple(args, "O&:UnregisterWait", toHandle, &wait)) return nullptr;
    return afterUnregister(unlocked([&] { return kv::win::UnregisterWait(wait); }), wait);
}

KvObject *mUnregisterWaitEx(KvObject *, KvObject *args) noexcept {
    HANDLE wait, event;
    if (!KvArg_ParseTuple(args, "O&O&:UnregisterWaitEx", toHandle, &wait, toHandle, &event)) return nullptr;
    // The two values let through mean different things to UnregisterWaitEx: null returns without
    // waiting for a running callback, and INVALID_HANDLE_VALUE waits until it has finished. A real
    // event is signalled once the wait is gone.
    if (namesNoEvent(event)) return raiseWindowsError(ERROR_INVALID_HANDLE);
    return afterUnregister(unlocked([&] { return kv::win::UnregisterWaitEx(wait, event); }), wait);
}

KvObject *mCreateEvent(KvObject *, KvObject *args) noexcept {
    KvObject *attributes, *nameObj;
    int manualReset, initialState;
    if (!KvArg_ParseTuple(args, "OO&O&O:CreateEvent", &attributes, _KvArg_IntConverter, &manualReset,
                          _KvArg_IntConverter, &initialState, &nameObj))
        return nullptr;
    if (nameObj != Kv_None && !KvUnicode_Check(nameObj)) {
        _KvArg_BadArgument("CreateEvent", "argument 4", "str or None", nameObj);
        return nullptr;
    }
    Kv_wchar *name = nullptr;
    // None leaves the name null, which makes an unnamed event.
    if (nameObj != Kv_None && !(name = KvUnicode_AsWideCharString(nameObj, nullptr))) return nullptr;
    if (attributes != Kv_None) {
        KvMem_Free(name);
        KvErr_SetString(KvExc_ValueError, "EventAttributes must be None");
        return nullptr;
    }
    // If an event of that name exists already, the call succeeds and returns a handle to it, and
    // the reset mode and initial state given here are ignored.
    HANDLE event = unlocked([&] { return kv::win::CreateEventW(nullptr, manualReset, initialState, name); });
    KvMem_Free(name);
    if (!event) return raiseWindowsError(0);
    return handleValue(event);
}

/// Sets or clears the event named by the one argument; `format` names the method.
KvObject *onEvent(KvObject *args, const char *format, BOOL (*call)(HANDLE) noexcept) noexcept {
    HANDLE h;
    if (!KvArg_ParseTuple(args, format, toHandle, &h)) return nullptr;
    // The handle comes from the caller as a bare number, so one that names something else, or
    // nothing, is refused with ERROR_INVALID_HANDLE before the call.
    if (!kv::win::IsEventObject(h)) return raiseWindowsError(ERROR_INVALID_HANDLE);
    BOOL ok = unlocked([&] { return call(h); });
    if (!ok) return raiseWindowsError(0);
    Kv_RETURN_NONE;
}

KvObject *mSetEvent(KvObject *, KvObject *args) noexcept { return onEvent(args, "O&:SetEvent", kv::win::SetEvent); }

KvObject *mResetEvent(KvObject *, KvObject *args) noexcept {
    return onEvent(args, "O&:ResetEvent", kv::win::ResetEvent);
}

KvObject *mBindLocal(KvObject *, KvObject *args) noexcept {
    HANDLE h;
    int family;
    if (!KvArg_ParseTuple(args, "O&O&:BindLocal", toHandle, &h, _KvArg_IntConverter, &family)) return nullptr;
    if (family != AF_INET_WIN && family != AF_INET6_WIN) {
        KvErr_SetString(KvExc_ValueError, "Only AF_INET and AF_INET6 families are supported");
        return nullptr;
    }
    // The zeroes are the arguments: an all-zero address is the wildcard, and port 0 lets the
    // system choose one. Just the family has to be written in.
    unsigned char record[kAddressRoom] = {};
    uint16_t fam = static_cast<uint16_t>(family);
    memcpy(record, &fam, 2);
    // The length has to fit the family, 16 bytes for an IPv4 record and 28 for IPv6, although the
    // array has room for the larger one in both cases.
    int length = family == AF_INET_WIN ? 16 : 28;
    if (kv::win::bind(reinterpret_cast<SOCKET>(h), record, length) == SOCKET_ERROR)
        return raiseWindowsError(socketError());
    Kv_RETURN_NONE;
}

KvObject *mFormatMessage(KvObject *, KvObject *args) noexcept {
    DWORD code;
    if (!KvArg_ParseTuple(args, "O&:FormatMessage", toDword, &code)) return nullptr;
    // The platform layer fills a caller buffer; no system text comes near this size.
    Kv_wchar text[1024];
    // Inserts are ignored because no arguments are passed for them; placeholders such as %1 stay
    // in the text as they are.
    DWORD n = kv::win::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                      0x400, text, static_cast<DWORD>(sizeof text / sizeof text[0]), nullptr);
    // A length of 0 means the system has no text for the code, and a made-up message is returned
    // instead of an error.
    if (n == 0) return KvUnicode_FromFormat("unknown error code %u", static_cast<unsigned>(code));
    while (n > 0 && (text[n - 1] == u' ' || (text[n - 1] >= u'\t' && text[n - 1] <= u'\r'))) n--;
    // System messages end in a line break, so the loop above drops trailing spaces and the
    // characters from tab to carriage return. "Access is denied." followed by \r\n goes from 19
    // characters to 17.
    return KvUnicode_FromWideChar(text, static_cast<Kv_ssize_t>(n));
}

KvObject *mConnectPipe(KvObject *, KvObject *args) noexcept {
    KvObject *addr;
    if (!KvArg_ParseTuple(args, "O:ConnectPipe", &addr)) return nullptr;
    if (!KvUnicode_Check(addr)) {
        _KvArg_BadArgument("ConnectPipe", "argument", "str", addr);
        return nullptr;
    }
    Kv_wchar *name = KvUnicode_AsWideCharString(addr, nullptr);
    if (!name) return nullptr;
    HANDLE h = unlocked([&] {
        // Opens an existing pipe for reading and writing and shares it with nobody. When all
        // instances of the pipe are taken this fails with ERROR_PIPE_BUSY, which the module
        // exports so that callers can recognise it and try again.
        return kv::win::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    kFileFlagOverlapped, nullptr);
    });
    KvMem_Free(name);
    if (h == INVALID_HANDLE_VALUE) return raiseWindowsError(0);
    return handleValue(h);
}

KvObject *mWSAConnect(KvObject *, KvObject *args) noexcept {
    HANDLE h;
    KvObject *addrObj;
    if (!KvArg_ParseTuple(args, "O&O:WSAConnect", toHandle, &h, &addrObj)) return nullptr;
    if (!addressTuple(addrObj, "WSAConnect", "argument 2")) return nullptr;
    unsigned char record[kAddressRoom];
    int length = parseSocketAddress(addrObj, record);
    if (length < 0) return nullptr;
    int rc = unlocked([&] {
        // An ordinary call without an overlapped record. On a stream socket it may block until the
        // peer answers, hence the released lock; on a datagram socket it just sets the default
        // peer.
        return kv::win::WSAConnect(reinterpret_cast<SOCKET>(h), record, length, nullptr, nullptr, nullptr, nullptr);
    });
    if (rc != 0) return raiseWindowsError(socketError());
    Kv_RETURN_NONE;
}

KvMethodEntry moduleMethods[] = {
    {"CreateIoCompletionPort", KV_CFUNC(mCreateIoCompletionPort), METH_ARGTUPLE,
     "CreateIoCompletionPort($module, handle, port, key, concurrency, /)\n--\n\n"
     "Creates a completion port or associates the handle with one."},
    {"GetQueuedCompletionStatus", KV_CFUNC(mGetQueuedCompletionStatus), METH_ARGTUPLE,
     "GetQueuedCompletionStatus($module, port, msecs, /)\n--\n\n"
     "The next packet as (err, bytes, key, address), or None when none came in time."},
    {"PostQueuedCompletionStatus", KV_CFUNC(mPostQueuedCompletionStatus), METH_ARGTUPLE,
     "PostQueuedCompletionStatus($module, port, bytes, key, address, /)\n--\n\nQueues a packet on the port."},
    {"RegisterWaitWithQueue", KV_CFUNC(mRegisterWaitWithQueue), METH_ARGTUPLE,
     "RegisterWaitWithQueue($module, Object, CompletionPort, Overlapped, Timeout, /)\n--\n\n"
     "Posts a packet for the address once the object is signalled (0) or the time ran out (1)."},
    {"UnregisterWait", KV_CFUNC(mUnregisterWait), METH_ARGTUPLE,
     "UnregisterWait($module, WaitHandle, /)\n--\n\nStops a registered wait."},
    {"UnregisterWaitEx", KV_CFUNC(mUnregisterWaitEx), METH_ARGTUPLE,
     "UnregisterWaitEx($module, WaitHandle, Event, /)\n--\n\nStops a registered wait, then signals the event."},
    {"CreateEvent", KV_CFUNC(mCreateEvent), METH_ARGTUPLE,
     "CreateEvent($module, EventAttributes, ManualReset, InitialState, Name, /)\n--\n\nCreates an event."},
    {"SetEvent", KV_CFUNC(mSetEvent), METH_ARGTUPLE, "SetEvent($module, Handle, /)\n--\n\nSignals the event."},
    {"ResetEvent", KV_CFUNC(mResetEvent), METH_ARGTUPLE, "ResetEvent($module, Handle, /)\n--\n\nClears the event."},
    {"BindLocal", KV_CFUNC(mBindLocal), METH_ARGTUPLE,
     "BindLocal($module, handle, family, /)\n--\n\nBinds the socket to the family's wildcard address, port 0."},
    {"FormatMessage", KV_CFUNC(mFormatMessage), METH_ARGTUPLE,
     "FormatMessage($module, error_code, /)\n--\n\nThe system's text for a Windows error code."},
    {"ConnectPipe", KV_CFUNC(mConnectPipe), METH_ARGTUPLE,
     "ConnectPipe($module, addr, /)\n--\n\nOpens the client end of a named pipe for overlapped I/O."},
    {"WSAConnect", KV_CFUNC(mWSAConnect), METH_ARGTUPLE,
     "WSAConnect($module, client_handle, address_as_bytes, /)\n--\n\nConnects the socket to the address."},
    {nullptr, nullptr, 0, nullptr},
};

// The order matters: Windows sockets must be running before loadExtensionFunctions opens its
// socket, and the functions must be loaded before the type whose methods call them is added. An
// error at any step returns -1 and the import fails.
int moduleExec(KvObject *module) noexcept {
    // Importing the socket module starts Windows sockets for the process.
    KvObject *socketModule = KvImport_ImportModule("_socket");
    if (!socketModule) return -1;
    Kv_DECREF(socketModule);
    if (loadExtensionFunctions() < 0) return -1;
    KvObject *type = KvType_FromModuleAndSpec(module, &ovSpec, nullptr);
    if (!type) return -1;
    int rc = KvModule_AddType(module, reinterpret_cast<KvTypeObject *>(type));
    // The module keeps its own reference to the type, so the one from creation is dropped whether
    // or not adding it worked.
    Kv_DECREF(type);
    if (rc < 0) return -1;
    struct {
        const char *name;
        unsigned long long value;
    } constants[] = {
        {"ERROR_IO_PENDING", ERROR_IO_PENDING},
        {"ERROR_NETNAME_DELETED", ERROR_NETNAME_DELETED},
        {"ERROR_OPERATION_ABORTED", ERROR_OPERATION_ABORTED},
        {"ERROR_SEM_TIMEOUT", ERROR_SEM_TIMEOUT},
        {"ERROR_PIPE_BUSY", ERROR_PIPE_BUSY},
        {"ERROR_PORT_UNREACHABLE", ERROR_PORT_UNREACHABLE},
        {"INFINITE", INFINITE},
        {"INVALID_HANDLE_VALUE", 0xFFFFFFFFFFFFFFFFull},
        {"NULL", 0},
        {"SO_UPDATE_ACCEPT_CONTEXT", SO_UPDATE_ACCEPT_CONTEXT_WIN},
        {"SO_UPDATE_CONNECT_CONTEXT", SO_UPDATE_CONNECT_CONTEXT_WIN},
        {"TF_REUSE_SOCKET", TF_REUSE_SOCKET_WIN},
    };
    for (const auto &c : constants) {
        KvObject *v = KvLong_FromUnsignedLongLong(c.value);
        // There is no release of `v` here, because KvModule_Add takes over the reference.
        if (!v || KvModule_Add(module, c.name, v) < 0) return -1;
    }
    return 0;
}

KvABIInfo abiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// Declares that the module may be loaded into several interpreters, each with its own lock. That
// is why the process-wide tables above have mutexes of their own.
KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &abiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_overlapped", nullptr, 0, moduleMethods,
                         moduleSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv::overlapped

// Returns the definition and not a finished module; the import machinery creates the module from
// it and then runs moduleExec through the exec slot.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__overlapped(void) noexcept {
    return KvModuleDef_Init(&kv::overlapped::moduleDef);
}
