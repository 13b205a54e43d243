// Modules/socket/socket_object.cpp: the socket object: one Windows socket handle with a
// per-object timeout. Every call that may block goes through one engine that waits for
// readiness (when the socket has a timeout) and then makes the call with the interpreter
// lock released, retrying after interruptions once the signal handlers have run.
#include "socket_internal.h"

#include "structmember.h"

#include <cstring>

namespace kv::sock {

// Builds the exception from the calling thread's last Winsock code, falling back to errno when
// that code is 0. It has to run before another Winsock call replaces the code. The null result
// lets a caller write `return setSocketError()`.
KvObject *setSocketError() {
    int code = win::WSAGetLastError();
    if (code != 0) return KvErr_SetExcFromWindowsErr(KvExc_OSError, code);
    return KvErr_SetFromErrno(KvExc_OSError);
}

// Finds the module through the type instead of a global, so the lookup starts from whatever type
// the instance has. sockInit treats a null result as a failure and returns -1 without setting an
// exception of its own.
SocketModuleState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &moduleDef);
    return module ? static_cast<SocketModuleState *>(KvModule_GetState(module)) : nullptr;
}

// Converts a timeout argument to the internal form: None becomes kNoTimeout, 0 means not waiting,
// and a positive value is a limit. *out is written on the success paths alone, so a failed
// settimeout leaves the socket's old timeout in place.
int parseTimeout(KvObject *value, KvTime_t *out) noexcept {
    if (value == Kv_None) {
        *out = kNoTimeout;
        return 0;
    }
    KvTime_t t;
    if (_KvTime_FromSecondsObject(&t, value, KvTime_ROUND_TIMEOUT) < 0) return -1;
    // Negative durations have to be refused here because a negative internal value stands for "no
    // limit" elsewhere: sockGettimeout reports it as None and waitReady then passes select no
    // bound.
    if (t < 0) {
        KvErr_SetString(KvExc_ValueError, "Timeout value out of range");
        return -1;
    }
    KvTimeval tv;
    bool fits = _KvTime_AsTimeval(t, &tv, KvTime_ROUND_TIMEOUT) == 0;
    // The value must fit both a timeval and a 32-bit count of milliseconds. For example 3,000,000
    // seconds is 3,000,000,000 ms, above the limit of 2,147,483,647, so it is refused; the longest
    // accepted wait is a little under 25 days.
    if (fits && _KvTime_AsMilliseconds(t, KvTime_ROUND_TIMEOUT) > INT32_MAX) fits = false;
    if (!fits) {
        // A failed conversion above may have left its own exception; clearing it gives both range
        // failures the same message.
        KvErr_Clear();
        KvErr_SetString(KvExc_OverflowError, "timeout doesn't fit into C timeval");
        return -1;
    }
    *out = t;
    return 0;
}

namespace {

// Family, type, protocol and flags are C ints converted by KvLong_AsInt, whose overflow
// error names the C int (the parser's "i" unit would name a C long).
int cIntArg(KvObject *obj, void *out) noexcept {
    // A parser converter for the "O&" unit: 1 means converted, 0 means failed with an exception
    // set. -1 is also a legal argument, so the error indicator decides which of the two it was.
    int v = KvLong_AsInt(obj);
    if (v == -1 && KvErr_Occurred()) return 0;
    *static_cast<int *>(out) = v;
    return 1;
}

// 0 ready, 1 timed out, -1 failed (reason in the socket error code).
int waitReady(SocketObject *s, bool writing, KvTime_t interval, bool connect) {
    // A closed socket is reported as ready, so the operation that follows runs on the invalid
    // handle and its own error reaches the caller instead of a timeout.
    if (s->fd == INVALID_SOCKET) return 0;
    win::timeval_win tv{};
    const win::timeval_win *bound = nullptr;
    // A negative interval leaves bound null, which makes select wait without limit. Otherwise the
    // time is rounded up, so that the wait does not end just short of the deadline: 1.5 seconds
    // becomes tv_sec 1 and tv_usec 500000.
    if (interval >= 0) {
        KvTimeval kt;
        _KvTime_AsTimeval_clamp(interval, &kt, KvTime_ROUND_CEILING);
        tv.tv_sec = kt.tv_sec;
        tv.tv_usec = kt.tv_usec;
        bound = &tv;
    }
    win::fd_set_win ready{}, except{};
    win::FdSetAdd(s->fd, &ready);
    // Windows reports a failed connection attempt through the except set, not the write set.
    // Without this entry a refused connect would look like silence until the timeout ran out.
    if (connect) win::FdSetAdd(s->fd, &except);
    int n = unlocked([&] {
        // Winsock ignores the first argument. The one handle goes in the read or the write set
        // according to the direction, and the lock is released because this call may sleep for the
        // whole interval.
        return win::select(static_cast<int>(s->fd + 1), writing ? nullptr : &ready, writing ? &ready : nullptr,
                           &except, bound);
    });
    if (n < 0) return -1;
    // select returns the number of ready handles, with 0 meaning that the time ran out. Readiness
    // through the except set counts as ready too; connectAndWait then reads the actual outcome
    // from the socket.
    return n == 0 ? 1 : 0;
}

// Sets the exception and returns null. The engine and connectAndWait ignore the return value and
// report -1 themselves.
KvObject *timedOut() {
    KvErr_SetString(KvExc_TimeoutError, "timed out");
    return nullptr;
}

using Operation = bool (*)(SocketObject *s, void *data);

// The engine with an explicit starting timeout (sendall hands it the time left).
int blockingCallWith(SocketObject *s, bool writing, Operation op, void *data, KvTime_t initial) {
    // Only a positive timeout leads to a wait in select. With 0 the handle is in non-blocking mode
    // and the operation fails at once with WSAEWOULDBLOCK; with no timeout the handle is in
    // blocking mode and the operation itself waits.
    bool usesDeadline = initial > 0;
    bool haveDeadline = false;
    KvTime_t deadline = 0;
    for (;;) {
        if (usesDeadline) {
            for (;;) {
                KvTime_t interval;
                // The deadline is fixed on the first pass and later passes wait for what is left
                // of it. With a timeout of 5 seconds and an interruption after 2, the second wait
                // gets about 3 seconds, so retries do not stretch the total.
                if (!haveDeadline) {
                    deadline = _KvDeadline_Init(initial);
                    haveDeadline = true;
                    interval = initial;
                } else {
                    interval = _KvDeadline_Get(deadline);
                }
                if (interval < 0) {
                    timedOut();
                    return -1;
                }
                int r = waitReady(s, writing, interval, false);
                if (r < 0) {
                    // An interrupted wait first gives the signal handlers their turn. If one
                    // raises, that exception ends the call; otherwise the loop computes the
                    // remaining time and waits again.
                    if (win::WSAGetLastError() == WSAEINTR) {
                        if (KvErr_CheckSignals() < 0) return -1;
                        continue;
                    }
                    s->raise_error();
                    return -1;
                }
                if (r == 1) {
                    timedOut();
                    return -1;
                }
                break;
            }
        }
        for (;;) {
            // The operation runs without the interpreter lock, so it may touch the handle and the
            // plain data it was given but no interpreter objects. It leaves its result in data and
            // reports failure through the socket error code.
            bool ok = unlocked([&] { return op(s, data); });
            if (ok) return 0;
            // Interruption repeats the operation directly, without another readiness wait. Other
            // errors leave this loop with the code still set for the checks below.
            if (win::WSAGetLastError() != WSAEINTR) break;
            if (KvErr_CheckSignals() < 0) return -1;
        }
        // A readiness report can be a false positive: with a timeout, wait again.
        if (s->timeout > 0 && win::WSAGetLastError() == WSAEWOULDBLOCK) continue;
        // Reached for real errors, and for WSAEWOULDBLOCK on a socket with timeout 0, where "would
        // block" is the answer the caller is meant to see.
        s->raise_error();
        return -1;
    }
}

// The usual entry to the engine, with the socket's own timeout as the limit for this one call.
// Returns 0, or -1 with an exception set.
int blockingCall(SocketObject *s, bool writing, Operation op, void *data) {
    return blockingCallWith(s, writing, op, data, s->timeout);
}

// The cast through a signed 64-bit type turns INVALID_SOCKET, which has all bits set, into -1.
// That is how fileno() and detach() come to give -1 for a closed socket.
KvObject *newReturnedHandle(SOCKET h) { return KvLong_FromLongLong(static_cast<long long>(static_cast<int64_t>(h))); }

// ---- connect ----

// Returns 0, a socket error code (returning mode), or -1 with an exception set.
int connectAndWait(SocketObject *s, const SockAddr *addr, int length, bool raising) {
    // connect is issued once and not through the engine, because repeating it while an attempt is
    // in progress would fail. An attempt that does not finish at once is followed with select and
    // SO_ERROR instead.
    int rc = unlocked([&] { return win::connect(s->fd, addr, length); });
    if (rc == 0) return 0;
    int err = win::WSAGetLastError();
    bool wait;
    // After an interruption the attempt goes on in the background, so it is waited for unless the
    // timeout is 0; this includes sockets without a limit. WSAEWOULDBLOCK is the normal start of a
    // connect on a handle in non-blocking mode and is waited for when the timeout is positive.
    if (err == WSAEINTR) {
        if (KvErr_CheckSignals() < 0) return -1;
        wait = s->timeout != 0;
    } else {
        wait = s->timeout > 0 && err == WSAEWOULDBLOCK;
    }
    if (!wait) {
        if (raising) {
            // The signal handlers may have run since the code was read and may have replaced it,
            // so it is put back before raise_error reads it.
            win::WSASetLastError(err);
            s->raise_error();
            return -1;
        }
        return err;
    }
    KvTime_t initial = s->timeout;
    bool usesDeadline = initial > 0;
    // The deadline starts after the initial connect call returns. Without a limit it stays unused,
    // and the negative initial value goes to waitReady as an unbounded wait.
    KvTime_t deadline = usesDeadline ? _KvDeadline_Init(initial) : 0;
    bool first = true;
    for (;;) {
        KvTime_t interval = initial;
        if (usesDeadline) {
            interval = first ? initial : _KvDeadline_Get(deadline);
            first = false;
            if (interval < 0) {
                if (raising) {
                    timedOut();
                    return -1;
                }
                // In returning mode a timeout is reported as WSAEWOULDBLOCK, since no TimeoutError
                // is raised there.
                return WSAEWOULDBLOCK;
            }
        }
        int r = waitReady(s, true, interval, true);
        if (r < 0) {
            int code = win::WSAGetLastError();
            if (code == WSAEINTR) {
                // Even in returning mode an exception from a signal handler wins: -1 tells
                // connectCommon that an exception is set, which no positive Winsock code can be
                // mistaken for.
                if (KvErr_CheckSignals() < 0) return -1;
                continue;
            }
            if (raising) {
                s->raise_error();
                return -1;
            }
            return code;
        }
        if (r == 1) {
            if (raising) {
                timedOut();
                return -1;
            }
            return WSAEWOULDBLOCK;
        }
        // Being ready says that the attempt has ended, not that it succeeded. SO_ERROR holds the
        // outcome: 0 for connected, or for example WSAECONNREFUSED.
        for (;;) {
            int soError = 0;
            bool complete = unlocked([&] {
                int len = sizeof soError;
                if (win::getsockopt(s->fd, SOL_SOCKET_WIN, SO_ERROR_WIN, reinterpret_cast<char *>(&soError), &len) !=
                    0)
                    return false;
                if (soError == 0) return true;
                // Puts the connection's own error where a failed call would leave it, so one path
                // below handles both a failing getsockopt and a failed connect.
                win::WSASetLastError(soError);
                return false;
            });
            if (complete) return 0;
            int code = win::WSAGetLastError();
            if (code == WSAEINTR) {
                if (KvErr_CheckSignals() < 0) return -1;
                continue;
            }
            // The break leaves the inner loop, and the outer one waits again for the time that
            // remains until the deadline.
            if (s->timeout > 0 && code == WSAEWOULDBLOCK) break;   // wait again
            if (raising) {
                s->raise_error();
                return -1;
            }
            return code;
        }
    }
}

// ---- slots ----

KvObject *sockNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    // Allocates through the type's own slot, so a subclass gets an instance of its own size.
    auto allocFn = reinterpret_cast<KvObject *(*)(KvTypeObject *, Kv_ssize_t)>(KvType_GetSlot(type, Kv_tp_alloc));
    KvObject *op = allocFn(type, 0);
    if (!op) return nullptr;
    auto *s = reinterpret_cast<SocketObject *>(op);
    // The object must be a valid closed socket before sockInit runs. If initialisation fails or is
    // skipped, the finalizer sees INVALID_SOCKET and has nothing to close.
    s->fd = INVALID_SOCKET;
    s->timeout = kNoTimeout;
    s->raise_error = setSocketError;
    s->quick_ack = 0;
    return op;
}

// Gets a handle in one of three ways: a new socket, a copy made from a share() record, or an
// existing handle given as a number. The object's fields are filled in after the handle has been
// obtained, so an earlier failure leaves them as they were.
int sockInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    auto *s = reinterpret_cast<SocketObject *>(self);
    static const char *const kwlist[] = {"family", "type", "proto", "fileno", nullptr};
    // -1 stands for "not given". A new socket replaces it with a default, while an existing handle
    // is asked for its family and type.
    int family = -1, type = -1, proto = -1;
    KvObject *fdobj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "|O&O&O&O:socket", kwlist, cIntArg, &family, cIntArg, &type,
                                     cIntArg, &proto, &fdobj))
        return -1;
    SocketModuleState *st = stateOfType(KV_TYPE(self));
    if (!st) return -1;
    SOCKET fd = INVALID_SOCKET;
    if (fdobj == nullptr || fdobj == Kv_None) {
        // The audit hook runs before the system call, so a hook that raises prevents the socket
        // from being created. It sees the arguments as given, with -1 for those left out.
        if (KvSys_Audit("socket.__new__", "Oiii", self, family, type, proto) < 0) return -1;
        if (family == -1) family = kAfInet;
        if (type == -1) type = kSockStream;
        if (proto == -1) proto = 0;
        fd = unlocked([&] {
            // The no-inherit flag applies at creation, which leaves no moment in which a child
            // process started by another thread could inherit the handle.
            return win::WSASocketW(family, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        });
        if (fd == INVALID_SOCKET) {
            setSocketError();
            return -1;
        }
    } else if (KvBytes_Check(fdobj)) {
        // The record is copied into a structure of fixed size below, so its length must match
        // exactly before memcpy reads from it.
        if (KvBytes_GET_SIZE(fdobj) != static_cast<Kv_ssize_t>(win::kProtocolInfoSize)) {
            KvErr_Format(KvExc_ValueError, "socket descriptor string has wrong size, should be %zu bytes.",
                         win::kProtocolInfoSize);
            return -1;
        }
        win::WSAPROTOCOL_INFOW info;
        std::memcpy(info.bytes, KvBytes_AS_STRING(fdobj), sizeof info.bytes);
        // The three values are copied out of the byte record with memcpy because it is a plain
        // byte array at this point, with no typed fields to read. They replace whatever family,
        // type and protocol the caller passed.
        int32_t f, t, p;
        std::memcpy(&f, info.bytes + win::kProtocolInfoFamily, 4);
        std::memcpy(&t, info.bytes + win::kProtocolInfoType, 4);
        std::memcpy(&p, info.bytes + win::kProtocolInfoProtocol, 4);
        if (KvSys_Audit("socket.__new__", "Oiii", self, f, t, p) < 0) return -1;
        fd = unlocked([&] {
            return win::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                   WSA_FLAG_OVERLAPPED);
        });
        if (fd == INVALID_SOCKET) {
            setSocketError();
            return -1;
        }
        // The creation flags above do not include the no-inherit one, so inheritance is switched
        // off in a separate step. If that fails, the new handle is closed, as no object owns it
        // yet.
        if (!win::SetHandleInformation(win::SocketHandle(fd), HANDLE_FLAG_INHERIT, 0)) {
            KvErr_SetFromWindowsErr(0);
            win::closesocket(fd);
            return -1;
        }
        family = f;
        type = t;
        proto = p;
    } else {
        long long v = KvLong_AsLongLong(fdobj);
        // -1 is both the converter's failure value and the number of a closed socket, so an
        // exception is added only when the conversion did not already set one.
        if (v == -1) {
            if (!KvErr_Occurred()) KvErr_SetString(KvExc_ValueError, "negative file descriptor");
            return -1;
        }
        fd = static_cast<SOCKET>(v);
        SockAddr addr;
        std::memset(&addr, 0, sizeof addr);
        int length = sizeof addr;
        // This call checks that the number is a socket and reads its family. An unbound socket
        // fails here with WSAEINVAL; that is tolerated when the caller named the family, whereas
        // WSAENOTSOCK ends the call in either case.
        if (win::getsockname(fd, &addr, &length) != 0) {
            if (family == -1 || win::WSAGetLastError() == WSAENOTSOCK) {
                setSocketError();
                return -1;
            }
        } else if (family == -1) {
            family = addr.family;
        }
        // A type given by the caller is taken as it stands; otherwise the system is asked for it
        // through SO_TYPE.
        if (type == -1) {
            int tmp = 0;
            int len = sizeof tmp;
            if (win::getsockopt(fd, SOL_SOCKET_WIN, SO_TYPE_WIN, reinterpret_cast<char *>(&tmp), &len) != 0) {
                setSocketError();
                return -1;
            }
            type = tmp;
        }
        proto = 0;
    }
    s->fd = fd;
    s->raise_error = setSocketError;
    s->family = family;
    s->type = type;
    s->proto = proto;
    // A new object starts with the module-wide default timeout as it is at this moment; the value
    // is copied, so a later change of the default does not reach this socket.
    s->timeout = st->default_timeout;
    // Timeout 0 and positive timeouts both need the handle in non-blocking mode. For a positive
    // one the engine waits in select, and a false readiness report must then yield WSAEWOULDBLOCK
    // instead of blocking past the deadline.
    if (s->timeout >= 0) {
        uint32_t on = 1;
        if (win::ioctlsocket(fd, FIONBIO_WIN, &on) != 0) {
            KvErr_SetExcFromWindowsErr(KvExc_OSError, win::WSAGetLastError());
            win::closesocket(fd);
            s->fd = INVALID_SOCKET;
            return -1;
        }
    }
    s->state = st;
    return 0;
}

void sockFinalize(KvObject *self) noexcept {
    auto *s = reinterpret_cast<SocketObject *>(self);
    // A finalizer can run while an exception is being handled. That exception is set aside here
    // and restored at the end, so the warning and the close cannot disturb it.
    KvObject *saved = KvErr_GetRaisedException();
    if (s->fd != INVALID_SOCKET) {
        // When the warning filters turn this warning into an error, there is no caller to raise it
        // to, so it is reported as unraisable. Other failures are dropped, and the handle is
        // closed either way.
        if (KvErr_ResourceWarning(self, 1, "unclosed %R", self) < 0) {
            if (KvErr_ExceptionMatches(KvExc_Warning)) KvErr_FormatUnraisable("Exception ignored while finalizing socket %R", self);
            else KvErr_Clear();
        }
        SOCKET fd = s->fd;
        // Marked closed before the lock is released, so that code running meanwhile cannot use or
        // close a handle number that the system may already have given to another socket.
        s->fd = INVALID_SOCKET;
        unlocked([&] { return win::closesocket(fd); });
    }
    KvErr_SetRaisedException(saved);
}

void sockDealloc(KvObject *self) noexcept {
    // A negative result means that the finalizer brought the object back to life, so its memory
    // must not be freed.
    if (KvObject_CallFinalizerFromDealloc(self) < 0) return;
    // The type is read before the object is freed and released afterwards, because the instance
    // holds a reference to its type and freeFn comes from that type.
    KvTypeObject *tp = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    auto freeFn = reinterpret_cast<void (*)(void *)>(KvType_GetSlot(tp, Kv_tp_free));
    freeFn(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(tp));
}

// Reports the reference to the type to the collector; the socket's other fields hold numbers and
// plain pointers.
int sockTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept { return _KvObject_VisitType(self, visit, arg); }

KvObject *sockRepr(KvObject *self) noexcept {
    auto *s = reinterpret_cast<SocketObject *>(self);
    long fd = -1;
    if (s->fd != INVALID_SOCKET) {
        // A C long has 32 bits on Windows while a handle may have 64. A larger value raises
        // instead of being printed cut short; a closed socket shows fd=-1.
        if (s->fd > 0x7FFFFFFF) {
            KvErr_SetString(KvExc_OverflowError, "no printf formatter to display the socket descriptor in decimal");
            return nullptr;
        }
        fd = static_cast<long>(s->fd);
    }
    return KvUnicode_FromFormat("<socket object, fd=%ld, family=%d, type=%d, proto=%d>", fd, s->family, s->type,
                                s->proto);
}

// ---- methods ----

#define SELF auto *s = reinterpret_cast<SocketObject *>(self)

// Carries the arguments and the result of accept through the engine's untyped data pointer. It
// lives on sockAccept's stack, which outlasts the call.
struct AcceptData {
    SockAddr *addr;
    int *length;
    SOCKET result;
};

bool opAccept(SocketObject *s, void *data) {
    auto *d = static_cast<AcceptData *>(data);
    d->result = win::accept(s->fd, d->addr, d->length);
    return d->result != INVALID_SOCKET;
}

KvObject *sockAccept(KvObject *self, KvObject *) noexcept {
    SELF;
    int length;
    // The length depends on the socket's family and is the capacity passed to accept, which
    // overwrites it with the length of the peer's address.
    if (!getSockAddrLen(s, &length)) return nullptr;
    SockAddr addr;
    std::memset(&addr, 0, sizeof addr);
    AcceptData data{&addr, &length, INVALID_SOCKET};
    if (blockingCall(s, false, opAccept, &data) < 0) return nullptr;
    SOCKET c = data.result;
    // The accepted handle must not reach child processes, so inheritance is switched off before it
    // is handed out. Until the tuple is built the handle belongs to this method, and the failure
    // paths here close it.
    if (!win::SetHandleInformation(win::SocketHandle(c), HANDLE_FLAG_INHERIT, 0)) {
        KvErr_SetFromWindowsErr(0);
        win::closesocket(c);
        return nullptr;
    }
    KvObject *h = newReturnedHandle(c);
    KvObject *a = h ? buildAddress(&addr, length, s->proto) : nullptr;
    if (!a) {
        Kv_XDECREF(h);
        win::closesocket(c);
        return nullptr;
    }
    // The tuple takes its own references, so the two made here are dropped whether or not packing
    // succeeds.
    KvObject *r = KvTuple_Pack(2, h, a);
    Kv_DECREF(h);
    Kv_DECREF(a);
    return r;
}

KvObject *sockBind(KvObject *self, KvObject *address) noexcept {
    SELF;
    SockAddr addr;
    int length;
    // The address is parsed before the audit event, so a malformed address raises without the hook
    // being called, and the hook runs before the socket is bound.
    if (!parseAddress(s, address, &addr, &length, "bind")) return nullptr;
    if (KvSys_Audit("socket.bind", "OO", self, address) < 0) return nullptr;
    int rc = unlocked([&] { return win::bind(s->fd, &addr, length); });
    if (rc != 0) return s->raise_error();
    Kv_RETURN_NONE;
}

KvObject *sockClose(KvObject *self, KvObject *) noexcept {
    SELF;
    SOCKET fd = s->fd;
    if (fd != INVALID_SOCKET) {
        // The field is cleared first, so a second close() finds nothing to do and returns None,
        // and other threads see a closed socket while the lock is released.
        s->fd = INVALID_SOCKET;
        int rc = unlocked([&] { return win::closesocket(fd); });
        // A connection reset by the peer is not treated as a failure of close().
        if (rc != 0 && win::WSAGetLastError() != WSAECONNRESET) return s->raise_error();
    }
    Kv_RETURN_NONE;
}

// Shared by connect and connect_ex. Bad addresses and refusals by the audit hook raise in both;
// raising decides what happens to errors of the connection itself, for example WSAECONNREFUSED,
// which connect_ex returns as the int 10061.
KvObject *connectCommon(KvObject *self, KvObject *address, const char *caller, bool raising) {
    SELF;
    SockAddr addr;
    int length;
    if (!parseAddress(s, address, &addr, &length, caller)) return nullptr;
    if (KvSys_Audit("socket.connect", "OO", self, address) < 0) return nullptr;
    int rc = connectAndWait(s, &addr, length, raising);
    if (rc < 0) return nullptr;
    if (raising) Kv_RETURN_NONE;
    return KvLong_FromLong(rc);
}

KvObject *sockConnect(KvObject *self, KvObject *address) noexcept { return connectCommon(self, address, "connect", true); }
KvObject *sockConnectEx(KvObject *self, KvObject *address) noexcept {
    return connectCommon(self, address, "connect_ex", false);
}

KvObject *sockDetach(KvObject *self, KvObject *) noexcept {
    SELF;
    SOCKET fd = s->fd;
    // Ownership of the handle passes to the caller: with the field cleared, neither close() nor
    // the finalizer will close it.
    s->fd = INVALID_SOCKET;
    return newReturnedHandle(fd);
}

KvObject *sockFileno(KvObject *self, KvObject *) noexcept {
    SELF;
    return newReturnedHandle(s->fd);
}

// Reads the local or the peer address. The length goes in as the capacity for the socket's family
// and comes back as the size used, which buildAddress needs.
KvObject *nameCommon(KvObject *self, bool peer) {
    SELF;
    int length;
    if (!getSockAddrLen(s, &length)) return nullptr;
    SockAddr addr;
    std::memset(&addr, 0, sizeof addr);
    int rc = peer ? win::getpeername(s->fd, &addr, &length) : win::getsockname(s->fd, &addr, &length);
    if (rc != 0) return s->raise_error();
    return buildAddress(&addr, length, s->proto);
}

KvObject *sockGetpeername(KvObject *self, KvObject *) noexcept { return nameCommon(self, true); }
KvObject *sockGetsockname(KvObject *self, KvObject *) noexcept { return nameCommon(self, false); }

KvObject *sockGetsockopt(KvObject *self, KvObject *args) noexcept {
    SELF;
    int level, option, buflen = 0;
    if (!KvArg_ParseTuple(args, "ii|i:getsockopt", &level, &option, &buflen)) return nullptr;
    if (buflen == 0) {
        // This option is not read from the system: the answer is the value that sockSetsockopt
        // last stored, or 0 from sockNew.
        if (static_cast<uint32_t>(option) == kQuickAckOption) return KvLong_FromLong(s->quick_ack);
        int value = 0;
        int len = sizeof value;
        if (win::getsockopt(s->fd, level, option, reinterpret_cast<char *>(&value), &len) != 0)
            return s->raise_error();
        return KvLong_FromLong(value);
    }
    // Zero was handled above as a request for an int, so this refuses negative sizes and those
    // over 1024.
    if (buflen <= 0 || buflen > 1024) {
        KvErr_SetString(KvExc_OSError, "getsockopt buflen out of range");
        return nullptr;
    }
    KvObject *buf = KvBytes_FromStringAndSize(nullptr, buflen);
    if (!buf) return nullptr;
    // len goes in as the capacity and comes back as the number of bytes written. With a buffer
    // size of 16 and a 4-byte option, the object is cut from 16 bytes to 4.
    int len = buflen;
    if (win::getsockopt(s->fd, level, option, KvBytes_AS_STRING(buf), &len) != 0) {
        Kv_DECREF(buf);
        return s->raise_error();
    }
    if (_KvBytes_Resize(&buf, len) < 0) return nullptr;
    return buf;
}

KvObject *sockIoctl(KvObject *self, KvObject *args) noexcept {
    SELF;
    Kv_ulong cmd;
    KvObject *option;
    // The first parse just learns the command, taking the option as an arbitrary object; the
    // matching case then parses the arguments again with the types that command needs.
    if (!KvArg_ParseTuple(args, "kO:ioctl", &cmd, &option)) return nullptr;
    uint32_t in[3];
    DWORD inLength;
    switch (cmd) {
        case SIO_RCVALL_WIN:
        case SIO_LOOPBACK_FAST_PATH_WIN: {
            unsigned int v;
            if (!KvArg_ParseTuple(args, "kI:ioctl", &cmd, &v)) return nullptr;
            in[0] = v;
            inLength = 4;
            break;
        }
        // Takes a tuple of three numbers and passes them as three consecutive 32-bit values. (1,
        // 10000, 3000) fills in[0] to in[2] in that order, 12 bytes in total.
        case SIO_KEEPALIVE_VALS_WIN: {
            Kv_ulong a, b, c;
            if (!KvArg_ParseTuple(args, "k(kkk):ioctl", &cmd, &a, &b, &c)) return nullptr;
            in[0] = static_cast<uint32_t>(a);
            in[1] = static_cast<uint32_t>(b);
            in[2] = static_cast<uint32_t>(c);
            inLength = 12;
            break;
        }
        default:
            KvErr_Format(KvExc_ValueError, "invalid ioctl command %lu", static_cast<unsigned long>(cmd));
            return nullptr;
    }
    DWORD returned = 0;
    if (win::WSAIoctl(s->fd, static_cast<DWORD>(cmd), in, inLength, nullptr, 0, &returned, nullptr, nullptr) ==
        SOCKET_ERROR)
        return setSocketError();
    return KvLong_FromUnsignedLong(returned);
}

KvObject *sockShare(KvObject *self, KvObject *arg) noexcept {
    SELF;
    uint32_t pid = 0;
    // Native byte order, unsigned, through __index__: the size the value needs comes back.
    Kv_ssize_t needed = KvLong_AsNativeBytes(arg, &pid, sizeof pid, 3 | 4 | 16);
    if (needed < 0) return nullptr;
    // A process id that needs more than 4 bytes, such as 2**32, gives a deprecation warning. The
    // call goes on with the bytes that fitted unless the warning filters turn the warning into an
    // exception.
    if (needed > static_cast<Kv_ssize_t>(sizeof pid) &&
        KvErr_WarnEx(KvExc_DeprecationWarning, "integer value out of range", 1) < 0)
        return nullptr;
    win::WSAPROTOCOL_INFOW info;
    int rc = unlocked([&] { return win::WSADuplicateSocketW(s->fd, pid, &info); });
    if (rc != 0) return setSocketError();
    // The whole record is returned as raw bytes; sockInit accepts it as fileno if its size is
    // exactly the same.
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(info.bytes), sizeof info.bytes);
}

KvObject *sockListen(KvObject *self, KvObject *args) noexcept {
    SELF;
    int backlog = 128;
    if (!KvArg_ParseTuple(args, "|i:listen", &backlog)) return nullptr;
    // Negative backlogs are raised to 0, so for example -5 is passed to the system as 0.
    if (backlog < 0) backlog = 0;
    int rc = unlocked([&] { return win::listen(s->fd, backlog); });
    if (rc != 0) return s->raise_error();
    Kv_RETURN_NONE;
}

// Shared by the four receiving methods. Without an address the last three fields are unused; with
// one, addrCapacity keeps the original size, since recvfrom overwrites addrLength.
struct RecvData {
    char *buffer;
    int length;
    int flags;
    int result;
    SockAddr *addr;
    int addrLength;
    int addrCapacity;
};

bool opRecv(SocketObject *s, void *data) {
    auto *d = static_cast<RecvData *>(data);
    d->result = win::recv(s->fd, d->buffer, d->length, d->flags);
    // A result of 0 is a success: on a stream it means that the peer has closed, and the caller
    // gets empty bytes.
    return d->result >= 0;
}

bool opRecvfrom(SocketObject *s, void *data) {
    auto *d = static_cast<RecvData *>(data);
    // The engine may run this more than once, so the address and its length are reset on each
    // attempt. Otherwise a retry could start with a length changed by the attempt before.
    std::memset(d->addr, 0, sizeof *d->addr);
    d->addrLength = d->addrCapacity;
    d->result = win::recvfrom(s->fd, d->buffer, d->length, d->flags, d->addr, &d->addrLength);
    return d->result >= 0;
}

// Winsock takes lengths as int while buffers are measured in Kv_ssize_t. A larger request is cut
// down, not refused; the callers cope because a transfer may be short anyway, and sendall goes on
// with the rest.
int clampLength(Kv_ssize_t n) { return n > kMaxIoLength ? kMaxIoLength : static_cast<int>(n); }

KvObject *sockRecv(KvObject *self, KvObject *args) noexcept {
    SELF;
    Kv_ssize_t size;
    int flags = 0;
    if (!KvArg_ParseTuple(args, "n|O&:recv", &size, cIntArg, &flags)) return nullptr;
    if (size < 0) {
        KvErr_SetString(KvExc_ValueError, "negative buffersize in recv");
        return nullptr;
    }
    KvObject *buf = KvBytes_FromStringAndSize(nullptr, size);
    // A null buf passes the allocation failure on, and a request for 0 bytes returns empty bytes
    // without touching the socket.
    if (!buf || size == 0) return buf;
    RecvData d{KvBytes_AS_STRING(buf), clampLength(size), flags, 0, nullptr, 0, 0};
    if (blockingCall(s, false, opRecv, &d) < 0) {
        Kv_DECREF(buf);
        return nullptr;
    }
    // The bytes object was made for the full request and shrinks to what arrived: asking for 4096
    // and receiving 100 leaves 100 bytes. When resizing fails, buf is not released here, as the
    // resize call has already dealt with it.
    if (d.result != size && _KvBytes_Resize(&buf, d.result) < 0) return nullptr;
    return buf;
}

// The writable buffer of the two _into methods, taken while the arguments are parsed so that it
// is refused before the counts are converted. Released by the parser when a later argument
// fails, else by the method.
struct IntoBuffer {
    const char *name;
    KvBufferView view;
};

int intoBufferArg(KvObject *obj, void *out) noexcept {
    auto *b = static_cast<IntoBuffer *>(out);
    // The parser calls again with a null object when a later argument fails, which is the cue to
    // release the view. Returning Kv_CLEANUP_SUPPORTED below is what asks for that second call.
    if (!obj) {
        KvBuffer_Release(&b->view);
        return 1;
    }
    if (KvObject_GetBuffer(obj, &b->view, KvBUF_WRITABLE) < 0) {
        // The reason why the buffer was refused is replaced by an argument error that names the
        // method and the kind of object expected.
        KvErr_Clear();
        _KvArg_BadArgument(b->name, "argument 'buffer'", "read-write bytes-like object", obj);
        return 0;
    }
    return Kv_CLEANUP_SUPPORTED;
}

// Common argument handling of the two _into methods: the writable view and the count.
bool intoArgs(KvObject *args, KvObject *kwds, const char *format, const char *name, KvBufferView *view,
              Kv_ssize_t *nbytes, int *flags) {
    static const char *const kwlist[] = {"buffer", "nbytes", "flags", nullptr};
    // The view is passed to the caller after the whole parse has succeeded. From then on the
    // caller must release it on every path, while after a failure there is nothing left to
    // release.
    IntoBuffer buffer{name, {}};
    *nbytes = 0;
    *flags = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, format, kwlist, intoBufferArg, &buffer, nbytes, cIntArg, flags))
        return false;
    *view = buffer.view;
    return true;
}

KvObject *sockRecvInto(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    SELF;
    KvBufferView view;
    Kv_ssize_t nbytes;
    int flags;
    if (!intoArgs(args, kwds, "O&|nO&:recv_into", "recv_into", &view, &nbytes, &flags)) return nullptr;
    KvObject *result = nullptr;
    if (nbytes < 0) {
        KvErr_SetString(KvExc_ValueError, "negative buffersize in recv_into");
    } else {
        // 0, also the default, means the length of the whole buffer. An empty buffer therefore
        // still gives 0 and returns 0 without a system call.
        if (nbytes == 0) nbytes = view.byte_len;
        if (nbytes > view.byte_len) {
            KvErr_SetString(KvExc_ValueError, "buffer too small for requested bytes");
        } else if (nbytes == 0) {
            result = KvLong_FromLong(0);
        } else {
            RecvData d{static_cast<char *>(view.data), clampLength(nbytes), flags, 0, nullptr, 0, 0};
            if (blockingCall(s, false, opRecv, &d) == 0) result = KvLong_FromSsize_t(d.result);
        }
    }
    // The view stays held while the lock is released in recv, which keeps the exporter from
    // resizing or freeing the memory that is being written to. The error branches above also come
    // through here.
    KvBuffer_Release(&view);
    return result;
}

KvObject *sockRecvfrom(KvObject *self, KvObject *args) noexcept {
    SELF;
    Kv_ssize_t size;
    int flags = 0;
    if (!KvArg_ParseTuple(args, "n|O&:recvfrom", &size, cIntArg, &flags)) return nullptr;
    if (size < 0) {
        KvErr_SetString(KvExc_ValueError, "negative buffersize in recvfrom");
        return nullptr;
    }
    int capacity;
    if (!getSockAddrLen(s, &capacity)) return nullptr;
    // Unlike recv, a size of 0 still goes to the socket, because the sender's address is part of
    // the result.
    KvObject *buf = KvBytes_FromStringAndSize(nullptr, size);
    if (!buf) return nullptr;
    SockAddr addr;
    RecvData d{KvBytes_AS_STRING(buf), clampLength(size), flags, 0, &addr, 0, capacity};
    if (blockingCall(s, false, opRecvfrom, &d) < 0) {
        Kv_DECREF(buf);
        return nullptr;
    }
    KvObject *a = buildAddress(&addr, d.addrLength, s->proto);
    if (!a) {
        Kv_DECREF(buf);
        return nullptr;
    }
    // By now both the data and the address are held, so a failed resize has to drop the address,
    // whereas buf has been dealt with by the resize call.
    if (d.result != size && _KvBytes_Resize(&buf, d.result) < 0) {
        Kv_DECREF(a);
        return nullptr;
    }
    KvObject *r = KvTuple_Pack(2, buf, a);
    Kv_DECREF(buf);
    Kv_DECREF(a);
    return r;
}

KvObject *sockRecvfromInto(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    SELF;
    KvBufferView view;
    Kv_ssize_t nbytes;
    int flags;
    if (!intoArgs(args, kwds, "O&|nO&:recvfrom_into", "recvfrom_into", &view, &nbytes, &flags)) return nullptr;
    KvObject *result = nullptr;
    int capacity;
    if (nbytes < 0) {
        KvErr_SetString(KvExc_ValueError, "negative buffersize in recvfrom_into");
    } else if (nbytes > view.byte_len) {
        KvErr_SetString(KvExc_ValueError, "nbytes is greater than the length of the buffer");
    } else if (getSockAddrLen(s, &capacity)) {
        if (nbytes == 0) nbytes = view.byte_len;
        SockAddr addr;
        RecvData d{static_cast<char *>(view.data), clampLength(nbytes), flags, 0, &addr, 0, capacity};
        if (blockingCall(s, false, opRecvfrom, &d) == 0) {
            KvObject *a = buildAddress(&addr, d.addrLength, s->proto);
            if (a) {
                // The "N" unit hands over the reference to a, so it must not be released here.
                result = Kv_BuildValue("(nN)", static_cast<Kv_ssize_t>(d.result), a);
            }
        }
    }
    KvBuffer_Release(&view);
    return result;
}

// Used by send, sendall and sendto. A null addr selects win::send and a set one win::sendto.
struct SendData {
    const char *buffer;
    int length;
    int flags;
    int result;
    const SockAddr *addr;
    int addrLength;
};

bool opSend(SocketObject *s, void *data) {
    auto *d = static_cast<SendData *>(data);
    d->result = d->addr ? win::sendto(s->fd, d->buffer, d->length, d->flags, d->addr, d->addrLength)
                        : win::send(s->fd, d->buffer, d->length, d->flags);
    return d->result >= 0;
}

KvObject *sockSend(KvObject *self, KvObject *args) noexcept {
    SELF;
    KvBufferView view;
    int flags = 0;
    if (!KvArg_ParseTuple(args, "y*|O&:send", &view, cIntArg, &flags)) return nullptr;
    SendData d{static_cast<const char *>(view.data), clampLength(view.byte_len), flags, 0, nullptr, 0};
    int rc = blockingCall(s, true, opSend, &d);
    // The view has to outlive the call, since the data is read while the lock is released. The
    // count is kept in d and can be read after the release.
    KvBuffer_Release(&view);
    if (rc < 0) return nullptr;
    return KvLong_FromLong(d.result);
}

KvObject *sockSendall(KvObject *self, KvObject *args) noexcept {
    SELF;
    KvBufferView view;
    int flags = 0;
    if (!KvArg_ParseTuple(args, "y*|O&:sendall", &view, cIntArg, &flags)) return nullptr;
    const char *p = static_cast<const char *>(view.data);
    Kv_ssize_t left = view.byte_len;
    KvTime_t initial = s->timeout;
    bool usesDeadline = initial > 0;
    KvTime_t remaining = initial;
    KvTime_t deadline = 0;
    bool first = true;
    KvObject *result = nullptr;
    for (;;) {
        // Tested before the first send, so empty data returns None without a system call. Breaks
        // further down leave result null with an exception set.
        if (left <= 0) {
            result = Kv_None;
            Kv_INCREF(result);
            break;
        }
        if (usesDeadline) {
            if (first) {
                deadline = _KvDeadline_Init(initial);
                first = false;
            } else {
                // Each round gets what is left of one deadline instead of a fresh timeout. Zero
                // must count as expired, because the engine takes an initial value of 0 as "do not
                // wait" and would skip the readiness wait.
                remaining = _KvDeadline_Get(deadline);
                if (remaining <= 0) {
                    timedOut();
                    break;
                }
            }
        }
        SendData d{p, clampLength(left), flags, 0, nullptr, 0};
        if (blockingCallWith(s, true, opSend, &d, remaining) < 0) break;
        // Partial sends are normal: if 4 of 10 bytes are taken, p moves on by 4 and left becomes 6
        // for the next round.
        p += d.result;
        left -= d.result;
        // Signal handlers get a turn between rounds, so a long transfer can be stopped even when
        // no single send is interrupted.
        if (KvErr_CheckSignals() < 0) break;
    }
    KvBuffer_Release(&view);
    return result;
}

KvObject *sockSendto(KvObject *self, KvObject *args) noexcept {
    SELF;
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    KvBufferView view;
    int flags = 0;
    KvObject *address;
    // The optional flags come before the address, which one format string cannot express, so the
    // number of arguments selects the format. A wrong count is refused before a view is taken.
    if (n == 2) {
        if (!KvArg_ParseTuple(args, "y*O:sendto", &view, &address)) return nullptr;
    } else if (n == 3) {
        if (!KvArg_ParseTuple(args, "y*iO:sendto", &view, &flags, &address)) return nullptr;
    } else {
        KvErr_Format(KvExc_TypeError, "sendto() takes 2 or 3 arguments (%zd given)", n);
        return nullptr;
    }
    SockAddr addr;
    int length;
    KvObject *result = nullptr;
    // Once parsing has succeeded the view is held, so a bad address or a refusal by the audit hook
    // skips the send but still reaches the release below.
    if (parseAddress(s, address, &addr, &length, "sendto") &&
        KvSys_Audit("socket.sendto", "OO", self, address) >= 0) {
        SendData d{static_cast<const char *>(view.data), clampLength(view.byte_len), flags, 0, &addr, length};
        if (blockingCall(s, true, opSend, &d) == 0) result = KvLong_FromLong(d.result);
    }
    KvBuffer_Release(&view);
    return result;
}

KvObject *sockSetblocking(KvObject *self, KvObject *arg) noexcept {
    SELF;
    int block = KvObject_IsTrue(arg);
    if (block < 0) return nullptr;
    // The timeout and the handle's mode change together because the engine depends on both: True
    // stores kNoTimeout and sets nb to 0, False stores 0 and sets nb to 1.
    s->timeout = block ? kNoTimeout : 0;
    uint32_t nb = !block;
    if (win::ioctlsocket(s->fd, FIONBIO_WIN, &nb) != 0)
        return KvErr_SetExcFromWindowsErr(KvExc_OSError, win::WSAGetLastError());
    Kv_RETURN_NONE;
}

KvObject *sockGetblocking(KvObject *self, KvObject *) noexcept {
    SELF;
    // Goes by the timeout and not by the handle's mode: with a timeout of 5 seconds the handle is
    // non-blocking, yet the result is True because calls do wait.
    return KvBool_FromLong(s->timeout != 0);
}

KvObject *sockSettimeout(KvObject *self, KvObject *arg) noexcept {
    SELF;
    KvTime_t t;
    if (parseTimeout(arg, &t) < 0) return nullptr;
    s->timeout = t;
    // A limit of 5 seconds and a limit of 0 both give nb = 1, since timed waits happen in select
    // and not in the operation; None gives nb = 0.
    uint32_t nb = t >= 0;
    if (win::ioctlsocket(s->fd, FIONBIO_WIN, &nb) != 0)
        return KvErr_SetExcFromWindowsErr(KvExc_OSError, win::WSAGetLastError());
    Kv_RETURN_NONE;
}

KvObject *sockGettimeout(KvObject *self, KvObject *) noexcept {
    SELF;
    if (s->timeout < 0) Kv_RETURN_NONE;
    return KvFloat_FromDouble(KvTime_AsSecondsDouble(s->timeout));
}

// Adapts sockGettimeout to the getter signature, so the attribute and the method give the same
// answer.
KvObject *sockTimeoutGet(KvObject *self, void *) noexcept { return sockGettimeout(self, nullptr); }

KvObject *sockSetsockopt(KvObject *self, KvObject *args) noexcept {
    SELF;
    int level, option;
    KvObject *value;
    unsigned int optlen = 0;
    if (!KvArg_ParseTuple(args, "iiO|I:setsockopt", &level, &option, &value, &optlen)) return nullptr;
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    // Three arguments need a real value, and the form with None needs a fourth giving the length.
    // The number of arguments is tested because optlen is 0 both when left out and when passed as
    // 0.
    if (nargs == 3 && value == Kv_None) {
        KvErr_SetString(KvExc_TypeError, "setsockopt() requires 4 arguments when the third argument is None");
        return nullptr;
    }
    if (nargs == 4 && value != Kv_None) {
        KvErr_Format(KvExc_TypeError,
                     "setsockopt() only takes 4 arguments when the third argument is None (got %T)", value);
        return nullptr;
    }
    int rc;
    // The kinds are tried in a fixed order: an object that converts to an index is treated as an
    // int even if it also exports a buffer.
    if (KvIndex_Check(value)) {
        int flag;
        if (!KvArg_Parse(value, "i", &flag)) return nullptr;
        // This option goes through a control code instead of setsockopt. The value is stored after
        // the system has accepted it, because sockGetsockopt answers from that field.
        if (static_cast<uint32_t>(option) == kQuickAckOption) {
            DWORD returned = 0;
            if (win::WSAIoctl(s->fd, SIO_TCP_SET_ACK_FREQUENCY_WIN, &flag, sizeof flag, nullptr, 0, &returned, nullptr,
                              nullptr) != 0)
                return s->raise_error();
            s->quick_ack = flag;
            Kv_RETURN_NONE;
        }
        rc = win::setsockopt(s->fd, level, option, reinterpret_cast<const char *>(&flag), sizeof flag);
    } else if (value == Kv_None) {
        // No data is passed, just a null pointer with the caller's length.
        rc = win::setsockopt(s->fd, level, option, nullptr, static_cast<int>(optlen));
    } else if (KvObject_CheckBuffer(value)) {
        KvBufferView view;
        if (!KvArg_Parse(value, "y*", &view)) return nullptr;
        // setsockopt takes its length as an int, so a larger view must be refused before the cast
        // below could cut it short. The view is released on this path as well.
        if (view.byte_len > INT32_MAX) {
            KvBuffer_Release(&view);
            KvErr_Format(KvExc_OverflowError, "socket option is larger than %i bytes", INT32_MAX);
            return nullptr;
        }
        rc = win::setsockopt(s->fd, level, option, static_cast<const char *>(view.data), static_cast<int>(view.byte_len));
        KvBuffer_Release(&view);
    } else {
        KvErr_Format(KvExc_TypeError, "socket option should be int, bytes-like object or None (got %T)", value);
        return nullptr;
    }
    if (rc < 0) return s->raise_error();
    Kv_RETURN_NONE;
}

KvObject *sockShutdown(KvObject *self, KvObject *arg) noexcept {
    SELF;
    int how = KvLong_AsInt(arg);
    // -1 may be a real argument, in which case it is passed on and the system judges it.
    if (how == -1 && KvErr_Occurred()) return nullptr;
    int rc = unlocked([&] { return win::shutdown(s->fd, how); });
    if (rc != 0) return s->raise_error();
    Kv_RETURN_NONE;
}

#undef SELF

// Functions that take keywords need METH_KWARGS to match their three-parameter signature, as the
// two _into methods show. The entry of nulls ends the table and must stay last.
KvMethodEntry sockMethods[] = {
    {"_accept", KV_CFUNC(sockAccept), METH_ZEROARGS,
     "_accept() -> (handle, address)\n\nTakes the next pending connection: its new handle as an int and the peer's address."},
    {"bind", KV_CFUNC(sockBind), METH_ONEARG, "bind(address)\n\nGives the socket its local address."},
    {"close", KV_CFUNC(sockClose), METH_ZEROARGS, "close()\n\nCloses the handle; later calls on the socket fail."},
    {"connect", KV_CFUNC(sockConnect), METH_ONEARG, "connect(address)\n\nConnects to the address; failures raise."},
    {"connect_ex", KV_CFUNC(sockConnectEx), METH_ONEARG,
     "connect_ex(address) -> code\n\nConnects to the address; 0, or the Windows socket error code of the failure."},
    {"detach", KV_CFUNC(sockDetach), METH_ZEROARGS,
     "detach() -> handle\n\nLeaves the socket closed without closing its handle, which is returned."},
    {"fileno", KV_CFUNC(sockFileno), METH_ZEROARGS, "fileno() -> handle\n\nThe socket's handle as an int; -1 once closed."},
    {"getpeername", KV_CFUNC(sockGetpeername), METH_ZEROARGS, "getpeername() -> address\n\nThe address of the connected peer."},
    {"getsockname", KV_CFUNC(sockGetsockname), METH_ZEROARGS, "getsockname() -> address\n\nThe socket's own address."},
    {"getsockopt", KV_CFUNC(sockGetsockopt), METH_ARGTUPLE,
     "getsockopt(level, option[, buffersize]) -> value\n\nReads an option: an int, or with a buffer size of 1 to 1024 "
     "the bytes the system wrote."},
    {"ioctl", KV_CFUNC(sockIoctl), METH_ARGTUPLE,
     "ioctl(cmd, option) -> int\n\nSends a control code: SIO_RCVALL with an RCVALL_* value, SIO_KEEPALIVE_VALS with "
     "(onoff, time, interval) in milliseconds, SIO_LOOPBACK_FAST_PATH with a flag."},
    {"share", KV_CFUNC(sockShare), METH_ONEARG,
     "share(process_id) -> bytes\n\nA record from which that process makes its own socket for the same connection."},
    {"listen", KV_CFUNC(sockListen), METH_ARGTUPLE,
     "listen([backlog])\n\nAccepts connections from now on, queueing up to backlog of them (128 when not given; "
     "negative counts as 0)."},
    {"recv", KV_CFUNC(sockRecv), METH_ARGTUPLE,
     "recv(buffersize[, flags]) -> data\n\nReceives at most buffersize bytes; empty bytes once the peer has closed."},
    {"recv_into", KV_CFUNC(sockRecvInto), METH_ARGTUPLE | METH_KWARGS,
     "recv_into(buffer[, nbytes[, flags]]) -> count\n\nReceives into a writable buffer, at most nbytes (0: the "
     "buffer's length)."},
    {"recvfrom", KV_CFUNC(sockRecvfrom), METH_ARGTUPLE,
     "recvfrom(buffersize[, flags]) -> (data, address)\n\nAs recv, with the sender's address."},
    {"recvfrom_into", KV_CFUNC(sockRecvfromInto), METH_ARGTUPLE | METH_KWARGS,
     "recvfrom_into(buffer[, nbytes[, flags]]) -> (count, address)\n\nAs recv_into, with the sender's address."},
    {"send", KV_CFUNC(sockSend), METH_ARGTUPLE,
     "send(data[, flags]) -> count\n\nSends what the system takes at once; the count may be less than the data."},
    {"sendall", KV_CFUNC(sockSendall), METH_ARGTUPLE,
     "sendall(data[, flags])\n\nSends all the data; a timeout covers the whole call. On failure some of the data "
     "may have been sent."},
    {"sendto", KV_CFUNC(sockSendto), METH_ARGTUPLE,
     "sendto(data[, flags], address) -> count\n\nAs send, to the given address."},
    {"setblocking", KV_CFUNC(sockSetblocking), METH_ONEARG,
     "setblocking(flag)\n\nTrue: calls wait without limit (no timeout). False: calls never wait (timeout 0)."},
    {"getblocking", KV_CFUNC(sockGetblocking), METH_ZEROARGS,
     "getblocking() -> bool\n\nFalse when the socket's calls never wait (a timeout of 0), else True."},
    {"settimeout", KV_CFUNC(sockSettimeout), METH_ONEARG,
     "settimeout(timeout)\n\nSeconds that each call may wait (a float or int), 0 for never, None for no limit."},
    {"gettimeout", KV_CFUNC(sockGettimeout), METH_ZEROARGS,
     "gettimeout() -> seconds or None\n\nThe socket's timeout; None when calls wait without limit."},
    {"setsockopt", KV_CFUNC(sockSetsockopt), METH_ARGTUPLE,
     "setsockopt(level, option, value)\nsetsockopt(level, option, None, optlen)\n\nSets an option from an int, from "
     "bytes, or with no value and a length."},
    {"shutdown", KV_CFUNC(sockShutdown), METH_ONEARG,
     "shutdown(how)\n\nEnds receiving (SHUT_RD), sending (SHUT_WR) or both (SHUT_RDWR)."},
    {nullptr, nullptr, 0, nullptr},
};

// Read directly from the object at the given offsets. They are read-only because they describe the
// handle, and changing the fields would not change the socket.
KvMemberEntry sockMembers[] = {
    {"family", Kv_T_INT, offsetof(SocketObject, family), Kv_READONLY, "the socket family"},
    {"type", Kv_T_INT, offsetof(SocketObject, type), Kv_READONLY, "the socket type"},
    {"proto", Kv_T_INT, offsetof(SocketObject, proto), Kv_READONLY, "the socket protocol"},
    {nullptr, 0, 0, 0, nullptr},
};

// There is no setter: a timeout has to go through settimeout() or setblocking(), which also switch
// the handle's blocking mode.
KvGetSetEntry sockGetset[] = {
    {"timeout", sockTimeoutGet, nullptr, "the socket timeout", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots depend on each other: sockNew prepares the closed state that sockFinalize relies on,
// and sockDealloc runs the finalizer before it frees the memory. The zero entry ends the list.
KvSlotEntry sockSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(sockNew)},
    {Kv_tp_init, reinterpret_cast<void *>(sockInit)},
    {Kv_tp_finalize, reinterpret_cast<void *>(sockFinalize)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(sockDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(sockRepr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(sockTraverse)},
    {Kv_tp_doc, const_cast<char *>(
         "socket(family=AF_INET, type=SOCK_STREAM, proto=0) -> socket object\n"
         "socket(family=-1, type=-1, proto=-1, fileno=None) -> socket object\n\n"
         "One Windows socket handle. A new socket is AF_INET and SOCK_STREAM unless told otherwise\n"
         "and is not inherited by child processes. With fileno (an open handle, or the record made\n"
         "by share()) the socket takes that handle over; family and type not given are read from it.")},
    {Kv_tp_methods, sockMethods},
    {Kv_tp_members, sockMembers},
    {Kv_tp_getset, sockGetset},
    {0, nullptr},
};

}  // namespace

// The collector flag goes with sockTraverse and with the untracking in sockDealloc, so these must
// change together. Subclassing is allowed, which is why sockNew allocates through the type's slot
// and sockInit looks up the module from the instance's type.
KvType_Spec socketSpec = {"_socket.socket", static_cast<int32_t>(sizeof(SocketObject)), 0,
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_HAVE_GC,
                          sockSlots};

}  // namespace kv::sock
