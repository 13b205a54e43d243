// Modules/_ssl/ssl_socket.cpp: the TLS connection object (_SSLSocket) and the engine that
// drives OpenSSL's handshake, read, write, sendfile and shutdown against a socket's timeout.
// A connection sits over a socket object of _socket, which it reads directly and holds only
// weakly, or over two MemoryBIOs that the caller pumps. The query methods are in
// ssl_inspect.cpp.
#include "ssl_internal.h"

#include "socket/socket_internal.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kv::ssl {

using sock::SocketObject;

namespace {

// Each value names the place an error is raised from. It goes as the site argument to
// raiseFromText, raiseFromQueue, raiseSslError or raiseIoError, and no branch in this code depends
// on it. The kSiteSocket values are for lookups that find no live socket; the others are for the
// operation itself.
enum Site {
    kSiteSslNew = 801,
    kSiteHostName = 802,
    kSiteVerifyHost = 803,
    kSiteSetSession = 804,
    kSiteSocketHandshake = 805,
    kSiteSocketRead = 806,
    kSiteSocketWrite = 807,
    kSiteSocketSendfile = 808,
    kSiteSocketShutdown = 809,
    kSiteHandshake = 810,
    kSiteRead = 811,
    kSiteWrite = 812,
    kSiteSendfile = 813,
    kSiteShutdown = 814,
    kSitePending = 815,
    kSiteEof = 816,
};

// Compared with ctx->protocol in newConnection: 16 refuses a server connection and 17 refuses a
// client one. A context with another protocol value may make either end.
constexpr int kProtocolTlsClient = 16, kProtocolTlsServer = 17;
constexpr int kErrorEof = 8;

ConnectionObject *asConn(KvObject *op) noexcept { return reinterpret_cast<ConnectionObject *>(op); }
SslModuleState *stateOf(ConnectionObject *self) noexcept { return self->context->module_state; }

// The exact type is compared first, so the subtype walk runs only for other types. Callers cast
// the object to its C struct afterwards, so this check has to come before the cast.
bool isInstance(KvObject *obj, KvTypeObject *type) noexcept {
    return KV_TYPE(obj) == type || KvType_IsSubtype(KV_TYPE(obj), type);
}

// The setters get a null value when the attribute is being deleted. Each of them calls this first,
// before it looks at the value.
int cannotDelete(KvObject *self, const char *name) noexcept {
    KvErr_Format(KvExc_AttributeError, "attribute '%s' of '%.100s' objects cannot be deleted", name,
                 KV_TYPE(self)->tp_name);
    return -1;
}

/// Sets both BIOs of a socket connection blocking or not, as the socket's timeout asks.
void setNonBlocking(SSL *ssl, bool on) noexcept {
    // Both BIOs must already be attached to the SSL. That is why newConnection calls this only
    // after SSL_set_fd, and lookupSocket only on a finished connection.
    BIO_set_nbio(SSL_get_rbio(ssl), on ? 1 : 0);
    BIO_set_nbio(SSL_get_wbio(ssl), on ? 1 : 0);
}

// ---- the socket and waiting on it ---------------------------------------------------------

/// The socket an operation runs over: a strong reference for the operation's length, or
/// null over memory BIOs. -1 with SSLError "Underlying socket connection gone" when the
/// socket has died or been closed.
int lookupSocket(ConnectionObject *self, int site, SocketObject **out) noexcept {
    *out = nullptr;
    // No weak reference means the connection runs over memory BIOs. The result is then success
    // with a null socket, which the callers read as a timeout of 0: they never wait.
    if (!self->socket_ref) return 0;
    KvObject *obj = nullptr;
    if (KvWeakref_GetRef(self->socket_ref, &obj) < 0) return -1;
    auto *s = reinterpret_cast<SocketObject *>(obj);
    // A dead weak reference gives null, while a closed socket object can still be alive with an
    // invalid descriptor. Both end in the same error, and the second case still has a reference to
    // drop.
    if (!s || s->fd == INVALID_SOCKET) {
        Kv_XDECREF(obj);
        raiseFromText(stateOf(self), "Underlying socket connection gone", site);
        return -1;
    }
    // The socket's mode may have changed since the last operation.
    setNonBlocking(self->ssl, s->timeout >= 0);
    *out = s;
    // The caller now owns the reference in *out and must drop it on every path. *out was nulled
    // before anything could fail, so dropping it with Kv_XDECREF is also right after an error.
    return 0;
}

// NonBlocking and Blocking both mean that no wait took place: the first because waiting is not
// allowed, the second because the socket has no timeout and OpenSSL's own call does the blocking.
// SocketClosed is found before select is called, and Ready also covers a select that failed.
enum class Wait { NonBlocking, Blocking, TimedOut, SocketClosed, Ready };

/// Waits until the socket can be read (or written), at most `timeout` nanoseconds.
Wait waitSocket(SocketObject *s, bool writing, KvTime_t timeout) noexcept {
    // Memory BIOs have no socket to wait on, since the caller moves the bytes. They are treated
    // like a socket with timeout 0, so a WANT_READ goes straight back to the caller.
    if (!s || timeout == 0) return Wait::NonBlocking;
    // A negative time left on a socket with a timeout means its deadline has passed.
    if (timeout < 0) return s->timeout > 0 ? Wait::TimedOut : Wait::Blocking;
    // Another thread may have closed the socket while the interpreter lock was released for the
    // TLS call, so the descriptor is looked at again before each wait.
    if (s->fd == INVALID_SOCKET) return Wait::SocketClosed;
    KvTimeval tv{};
    // Rounding up keeps the wait from ending before the time asked for: 1,500 ns becomes 2
    // microseconds, and 1 ns becomes 1 microsecond instead of 0, which would make select poll and
    // return at once.
    _KvTime_AsTimeval_clamp(timeout, &tv, KvTime_ROUND_CEILING);
    win::timeval_win limit{tv.tv_sec, tv.tv_usec};
    win::fd_set_win set;
    // Only the count needs a start value: a Winsock fd_set is a count followed by an array of
    // handles, not a bit mask, so the entries beyond the count are not read.
    set.fd_count = 0;
    win::FdSetAdd(s->fd, &set);
    int rc;
    // The wait can last as long as the timeout, so other threads must be able to run meanwhile.
    // The operation's strong reference keeps the socket object alive through it. Winsock ignores
    // the first argument of select.
    Kv_BEGIN_ALLOW_THREADS
    rc = win::select(0, writing ? nullptr : &set, writing ? &set : nullptr, nullptr, &limit);
    Kv_END_ALLOW_THREADS
    // A failed wait lets the next OpenSSL call report what is wrong with the socket.
    return rc == 0 ? Wait::TimedOut : Wait::Ready;
}

/// The state of a failed OpenSSL call, taken before anything else can touch errno.
IoErrorState captureError(SSL *ssl, int rc) noexcept {
    // The two system error codes are saved first because SSL_get_error may run code that changes
    // them. SSL_get_error also reads the error queue of the current thread, so this has to run in
    // the thread that made the call and before any other OpenSSL call there.
    IoErrorState err;
    err.winsock_error = win::WSAGetLastError();
    err.c_errno = errno;
    err.ssl_error = SSL_get_error(ssl, rc);
    return err;
}

/// What an operation raises when its wait times out or finds the socket closed; a null text
/// means the outcome just repeats the call.
struct WaitTexts {
    // The class and text raised when the wait runs out of time. The texts are static C strings,
    // and the class is borrowed, so nothing here needs freeing.
    KvObject *timeout_class;
    const char *timed_out;
    const char *closed;
};

/// Drives one OpenSSL call to an end. `call` makes the call with the interpreter lock
/// released and reports whether it failed, filling `err` if so. Returns 0 when the loop ended
/// (`err` tells how, `*taken` holds an exception a callback raised), -1 with an exception set
/// when a wait timed out, found the socket closed or a signal handler raised.
template <typename Call>
int ioLoop(ConnectionObject *self, SocketObject *s, const WaitTexts &texts, Call &&call, IoErrorState *err,
           KvObject **taken) noexcept {
    // The timeout is read once, and the deadline is fixed before the first call, so all waits of
    // one operation share a single budget. A timeout of 0 or below has no deadline.
    KvTime_t timeout = s ? s->timeout : 0;
    KvTime_t deadline = timeout > 0 ? _KvDeadline_Init(timeout) : 0;
    *taken = nullptr;
    // A pass makes the call, collects what callbacks raised, runs signal handlers, and then waits
    // only if OpenSSL asked for more input or output. Leaving through return 0 hands err and
    // *taken to finishIo; leaving with -1 means an exception is already set, and finishIo must not
    // be called.
    for (;;) {
        bool failed;
        Kv_BEGIN_ALLOW_THREADS
        // OpenSSL sets errno only on failure; a stale value must not be taken for its.
        errno = 0;
        win::WSASetLastError(0);
        failed = call(err);
        Kv_END_ALLOW_THREADS
        if (!failed) *err = IoErrorState{0, 0, 0};
        // A callback run inside the OpenSSL call may have left an exception set. It is taken off
        // here and kept apart, so that finishIo can raise the TLS error and chain this one to it.
        // The loop ends even if OpenSSL asked for a retry.
        if (KvErr_Occurred()) {
            *taken = KvErr_GetRaisedException();
            return 0;
        }
        // Signal handlers get their turn on each pass, so a handler that raises can break off an
        // operation that would otherwise keep waiting for the peer.
        if (KvErr_CheckSignals() < 0) return -1;
        // The time left replaces the full timeout. With a 5 second timeout, if the first wait
        // takes 2 seconds, the second gets at most 3. Once the deadline has passed the value is
        // negative, which waitSocket reports as TimedOut because the socket's own timeout is
        // positive.
        if (timeout > 0) timeout = _KvDeadline_Get(deadline);
        Wait outcome;
        if (err->ssl_error == SSL_ERROR_WANT_READ) outcome = waitSocket(s, false, timeout);
        else if (err->ssl_error == SSL_ERROR_WANT_WRITE) outcome = waitSocket(s, true, timeout);
        else return 0;
        // Here err still holds WANT_READ or WANT_WRITE, so finishIo turns it into an exception and
        // the caller can try again later. This is the normal way out for non-blocking sockets and
        // for memory BIOs that have run dry.
        if (outcome == Wait::NonBlocking) return 0;
        if (outcome == Wait::TimedOut && texts.timed_out) {
            KvErr_SetString(texts.timeout_class, texts.timed_out);
            return -1;
        }
        // Whatever reaches the end of the body without returning, namely Ready, Blocking, or an
        // outcome whose text is null, makes the same OpenSSL call again.
        if (outcome == Wait::SocketClosed && texts.closed) {
            KvErr_SetString(stateOf(self)->ssl_error, texts.closed);
            return -1;
        }
    }
}

/// The checks every looping operation starts with after the socket lookup: a connection
/// that has seen an unexpected end of stream fails at once.
bool eofSeen(ConnectionObject *self, int site) noexcept {
    // Callers run this after lookupSocket, so a vanished socket is reported ahead of the end of
    // stream. On true the exception is set and the caller only has to clean up.
    if (!self->eof_seen) return false;
    ConnectionView view = viewOf(self);
    raiseSslError(stateOf(self), &view, stateOf(self)->eof_error, kErrorEof, "EOF occurred in violation of protocol",
                  site, 0);
    return true;
}

/// The writes wait once for the socket to take data before the first call.
bool waitBeforeWrite(ConnectionObject *self, SocketObject *s, const char *timedOut) noexcept {
    // This wait gets the full timeout, and ioLoop then starts its own deadline. A write can
    // therefore take up to one timeout here and another in the loop: with 5 seconds set, nearly 10
    // in all.
    KvTime_t timeout = s ? s->timeout : 0;
    switch (waitSocket(s, true, timeout)) {
        case Wait::TimedOut: KvErr_SetString(KvExc_TimeoutError, timedOut); return false;
        case Wait::SocketClosed: KvErr_SetString(stateOf(self)->ssl_error, "Underlying socket has been closed."); return false;
        // NonBlocking and Blocking go ahead as well: the first may not wait, and the second lets
        // the OpenSSL call block.
        default: return true;
    }
}

/// Ends an operation whose loop finished: the TLS error of a failed call (with a callback's
/// exception chained behind it), or the callback's exception alone. 0 when neither.
int finishIo(ConnectionObject *self, const IoErrorState &err, KvObject *taken, int site) noexcept {
    // ioLoop zeroes the state after a successful call, so a nonzero ssl_error means that the last
    // call failed. The exception in taken is passed on to whichever function raises it, so the
    // caller must not release or reuse it afterwards.
    if (err.ssl_error != 0) {
        ConnectionView view = viewOf(self);
        raiseIoError(stateOf(self), &view, err, taken, site);
        return -1;
    }
    if (taken) {
        KvErr_SetRaisedException(taken);
        return -1;
    }
    return 0;
}

// ---- operations -------------------------------------------------------------------------

KvObject *doHandshake(KvObject *op, KvObject *) noexcept {
    ConnectionObject *self = asConn(op);
    SocketObject *s;
    // Nothing is owned yet when the lookup fails, so this early return is enough. From here on,
    // every path has to reach the Kv_XDECREF at the end.
    if (lookupSocket(self, kSiteSocketHandshake, &s) < 0) return nullptr;
    KvObject *result = nullptr;
    if (!eofSeen(self, kSiteEof)) {
        IoErrorState err{};
        KvObject *taken = nullptr;
        WaitTexts texts{KvExc_TimeoutError, "_ssl:1159: The handshake operation timed out",
                        "_ssl:1163: Underlying socket has been closed."};
        SSL *ssl = self->ssl;
        // The lambda runs without the interpreter lock, so it must not touch interpreter objects.
        // It captures the raw SSL pointer for that reason. SSL_do_handshake succeeds only with a
        // result above 0; both 0 and negative results count as failures.
        int rc = ioLoop(self, s, texts, [ssl](IoErrorState *e) {
            int r = SSL_do_handshake(ssl);
            if (r > 0) return false;
            *e = captureError(ssl, r);
            return true;
        }, &err, &taken);
        if (rc == 0 && finishIo(self, err, taken, kSiteHandshake) == 0) result = Kv_NewRef(Kv_None);
    }
    Kv_XDECREF(reinterpret_cast<KvObject *>(s));
    return result;
}

KvObject *sslRead(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    ConnectionObject *self = asConn(op);
    if (nargs < 1 || nargs > 2) {
        KvErr_SetString(KvExc_TypeError, "_ssl._SSLSocket.read requires 1 to 2 arguments");
        return nullptr;
    }
    Kv_ssize_t size = KvNumber_AsSsize_t(args[0], KvExc_OverflowError);
    if (size == -1 && KvErr_Occurred()) return nullptr;
    KvBufferView view{};
    // The argument count decides the mode. With a buffer the data is written in place and the
    // count is returned; without one, a new bytes object is returned.
    bool haveBuffer = nargs == 2;
    if (haveBuffer && KvObject_GetBuffer(args[1], &view, KvBUF_WRITABLE) < 0) {
        // The buffer error is replaced by one that names the method and the argument. No view was
        // obtained, so there is nothing to release.
        KvErr_Clear();
        _KvArg_BadArgument("read", "argument 2", "read-write bytes-like object", args[1]);
        return nullptr;
    }
    // A negative size is an error only when a bytes object has to be made. With a buffer it means
    // the whole buffer, as handled below.
    if (!haveBuffer && size < 0) {
        KvErr_SetString(KvExc_ValueError, "size should not be negative");
        return nullptr;
    }
    SocketObject *s;
    KvObject *result = nullptr;
    KvBytesWriter *writer = nullptr;
    if (lookupSocket(self, kSiteSocketRead, &s) < 0) goto out;
    if (eofSeen(self, kSiteEof)) goto out;
    {
        void *dest;
        if (!haveBuffer) {
            // Answered without calling OpenSSL, but only after the socket and end-of-stream
            // checks, so read(0) still raises on a dead connection.
            if (size == 0) {
                result = KvBytes_FromStringAndSize(nullptr, 0);
                goto out;
            }
            writer = KvBytesWriter_Create(size);
            if (!writer) goto out;
            dest = KvBytesWriter_GetData(writer);
        } else {
            // A size that is zero, negative or too large means the whole buffer. For a 100-byte
            // buffer, sizes of 0, -1 and 500 all become 100, while 40 stays 40. After this line,
            // size is 0 only if the buffer itself is empty.
            if (size <= 0 || size > view.byte_len) size = view.byte_len;
            if (size > INT_MAX) {
                KvErr_SetString(KvExc_OverflowError, "maximum length can't fit in a C 'int'");
                goto out;
            }
            if (size == 0) {
                result = KvLong_FromLong(0);
                goto out;
            }
            // The view stays held until the out label, so the memory remains valid while the
            // interpreter lock is released. In the other mode, the writer belongs to this call and
            // gives the same guarantee.
            dest = view.data;
        }
        IoErrorState err{};
        KvObject *taken = nullptr;
        size_t count = 0;
        SSL *ssl = self->ssl;
        // The closed text is null, so a socket found closed during the wait does not raise here.
        // The loop calls SSL_read_ex again, and OpenSSL reports the failure itself.
        WaitTexts texts{KvExc_TimeoutError, "The read operation timed out", nullptr};
        int rc = ioLoop(self, s, texts, [ssl, dest, size, &count](IoErrorState *e) {
            if (SSL_read_ex(ssl, dest, static_cast<size_t>(size), &count) == 1) return false;
            *e = captureError(ssl, 0);
            // The peer's close_notify ends the stream cleanly: an empty read.
            if (e->ssl_error == SSL_ERROR_ZERO_RETURN && SSL_get_shutdown(ssl) == SSL_RECEIVED_SHUTDOWN) {
                count = 0;
                return false;
            }
            // The test above needs the received flag alone. If our own close_notify has gone out
            // too, SSL_get_shutdown gives both bits, 3 instead of 2, and the read ends as an error
            // and not as an empty result.
            return true;
        }, &err, &taken);
        if (rc < 0 || finishIo(self, err, taken, kSiteRead) < 0) goto out;
        if (haveBuffer) {
            result = KvLong_FromSize_t(count);
        } else {
            // The writer was made for the full size and is cut to what arrived: a read of 1024
            // that got 10 bytes yields 10. The pointer is nulled next so that the cleanup does not
            // discard a finished writer.
            result = KvBytesWriter_FinishWithSize(writer, static_cast<Kv_ssize_t>(count));
            writer = nullptr;
        }
    }
out:
    // A writer that is still set here means the read failed after it was created. The view, the
    // writer and the socket may each be absent, so the cleanup tests for them.
    if (writer) KvBytesWriter_Discard(writer);
    if (haveBuffer) KvBuffer_Release(&view);
    Kv_XDECREF(reinterpret_cast<KvObject *>(s));
    return result;
}

KvObject *sslWrite(KvObject *op, KvObject *arg) noexcept {
    ConnectionObject *self = asConn(op);
    KvBufferView view{};
    if (KvObject_GetBuffer(arg, &view, KvBUF_SIMPLE) < 0) return nullptr;
    SocketObject *s;
    KvObject *result = nullptr;
    // The order matters: the lookup sets s, which the wait uses, and each step that fails leaves
    // its own exception set. A failure skips the body and falls through to the shared cleanup,
    // with result still null.
    if (lookupSocket(self, kSiteSocketWrite, &s) == 0 && !eofSeen(self, kSiteEof) &&
        waitBeforeWrite(self, s, "The write operation timed out")) {
        IoErrorState err{};
        KvObject *taken = nullptr;
        size_t written = 0;
        SSL *ssl = self->ssl;
        const void *data = view.data;
        size_t len = static_cast<size_t>(view.byte_len);
        WaitTexts texts{KvExc_TimeoutError, "The write operation timed out", "Underlying socket has been closed."};
        // Pointer and length are captured by value and stay the same across passes. OpenSSL
        // requires that a write which ended in WANT_READ or WANT_WRITE be repeated with the same
        // data.
        int rc = ioLoop(self, s, texts, [ssl, data, len, &written](IoErrorState *e) {
            if (SSL_write_ex(ssl, data, len, &written) == 1) return false;
            *e = captureError(ssl, 0);
            return true;
        }, &err, &taken);
        if (rc == 0 && finishIo(self, err, taken, kSiteWrite) == 0) result = KvLong_FromSize_t(written);
    }
    // Released only after the loop is over, because the view pins the bytes that OpenSSL reads
    // while other threads may run.
    KvBuffer_Release(&view);
    Kv_XDECREF(reinterpret_cast<KvObject *>(s));
    return result;
}

KvObject *sslSendfile(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    ConnectionObject *self = asConn(op);
    int fd, flags = 0;
    long long offset;
    unsigned long long size;
    // The offset is parsed as signed and the size as unsigned 64-bit; flags may be left out and is
    // then 0.
    if (!KvArg_ParseArray(args, nargs, "iLK|i:sendfile", &fd, &offset, &size, &flags)) return nullptr;
    SocketObject *s;
    KvObject *result = nullptr;
    if (lookupSocket(self, kSiteSocketSendfile, &s) == 0 && !eofSeen(self, kSiteEof) &&
        waitBeforeWrite(self, s, "The sendfile operation timed out")) {
        IoErrorState err{};
        KvObject *taken = nullptr;
        ossl_ssize_t sent = 0;
        SSL *ssl = self->ssl;
        WaitTexts texts{KvExc_TimeoutError, "The sendfile operation timed out", "Underlying socket has been closed."};
        int rc = ioLoop(self, s, texts, [ssl, fd, offset, size, flags, &sent](IoErrorState *e) {
            sent = SSL_sendfile(ssl, fd, static_cast<off_t>(offset), static_cast<size_t>(size), flags);
            // A result of 0 counts as success and is returned as a count of 0. Only negative
            // results are looked up as errors.
            if (sent >= 0) return false;
            *e = captureError(ssl, static_cast<int>(sent));
            return true;
        }, &err, &taken);
        if (rc == 0) {
            // Peeking leaves the error in the queue, so finishIo still finds it if the special
            // case below does not apply. The reason code is used only when the call failed with
            // SSL_ERROR_SSL, since the queue says nothing about other outcomes.
            unsigned long code = ERR_peek_error();
            if (err.ssl_error == SSL_ERROR_SSL && ERR_GET_REASON(code) == 276) {
                raiseFromText(stateOf(self), "Some I/O error occurred in sendfile()", kSiteSendfile);
                // This branch does not go through finishIo, so a callback's exception has to be
                // chained here or it would be lost.
                if (taken) _KvErr_ChainExceptions1(taken);
            } else if (finishIo(self, err, taken, kSiteSendfile) == 0) {
                result = KvLong_FromUnsignedLongLong(static_cast<unsigned long long>(sent));
            }
        }
    }
    Kv_XDECREF(reinterpret_cast<KvObject *>(s));
    return result;
}

KvObject *sslShutdown(KvObject *op, KvObject *) noexcept {
    ConnectionObject *self = asConn(op);
    SocketObject *s;
    if (lookupSocket(self, kSiteSocketShutdown, &s) < 0) return nullptr;
    KvTime_t timeout = s ? s->timeout : 0;
    KvTime_t deadline = timeout > 0 ? _KvDeadline_Init(timeout) : 0;
    IoErrorState err{};
    KvObject *taken = nullptr;
    int rc = 0;
    // This method has its own loop because SSL_shutdown has three outcomes: above 0 both
    // close_notify messages are exchanged, 0 means only ours is out, and below 0 is an error or a
    // request to wait. The counter belongs to this call, while shutdown_seen_zero stays on the
    // connection for later calls.
    for (int zeros = 0;;) {
        SSL *ssl = self->ssl;
        bool seenZero = self->shutdown_seen_zero;
        Kv_BEGIN_ALLOW_THREADS
        errno = 0;
        win::WSASetLastError(0);
        // After a first zero answer, reading ahead could swallow the peer's close_notify.
        if (seenZero) SSL_set_read_ahead(ssl, 0);
        rc = SSL_shutdown(ssl);
        // Filled only on failure and read only while rc is negative, so a value left from an
        // earlier pass cannot be mistaken for the state of a later, successful one.
        if (rc < 0) err = captureError(ssl, rc);
        Kv_END_ALLOW_THREADS
        if (KvErr_Occurred()) {
            // The loop ends here whatever rc is. If rc is negative the exception is passed to
            // raiseIoError along with the TLS error; otherwise it is raised alone after the loop.
            taken = KvErr_GetRaisedException();
            break;
        }
        if (rc > 0) break;
        if (rc == 0) {
            // The first zero only says our close_notify is out: ask once more for the peer's.
            if (++zeros == 2) break;
            // On a non-blocking socket the usual course is a first answer of 0, which sets this
            // flag, and then -1 with WANT_READ because the peer has not replied. That leaves the
            // loop and is raised. A later call starts with the flag set and so turns read-ahead
            // off at once.
            self->shutdown_seen_zero = 1;
            continue;
        }
        if (timeout > 0) timeout = _KvDeadline_Get(deadline);
        Wait outcome;
        const bool reading = err.ssl_error == SSL_ERROR_WANT_READ;
        if (reading) outcome = waitSocket(s, false, timeout);
        else if (err.ssl_error == SSL_ERROR_WANT_WRITE) outcome = waitSocket(s, true, timeout);
        else break;
        if (outcome == Wait::TimedOut) {
            KvErr_SetString(KvExc_TimeoutError,
                            reading ? "The read operation timed out" : "The write operation timed out");
            Kv_XDECREF(reinterpret_cast<KvObject *>(s));
            return nullptr;
        }
        // Only Ready is worth another try. With the other outcomes rc is still negative, so the
        // code below raises the saved error.
        if (outcome != Wait::Ready) break;
    }
    if (rc < 0) {
        ConnectionView view = viewOf(self);
        raiseIoError(stateOf(self), &view, err, taken, kSiteShutdown);
        Kv_XDECREF(reinterpret_cast<KvObject *>(s));
        return nullptr;
    }
    if (taken) {
        KvErr_SetRaisedException(taken);
        Kv_XDECREF(reinterpret_cast<KvObject *>(s));
        return nullptr;
    }
    if (!s) Kv_RETURN_NONE;
    // The strong reference taken by lookupSocket passes to the caller as the return value, so it
    // is not dropped on this path.
    return reinterpret_cast<KvObject *>(s);
}

KvObject *sslPending(KvObject *op, KvObject *) noexcept {
    ConnectionObject *self = asConn(op);
    int count;
    IoErrorState err{};
    Kv_BEGIN_ALLOW_THREADS
    errno = 0;
    // SSL_pending looks only at data OpenSSL has already processed and does no input or output.
    // That is why there is no socket lookup, no wait and no end-of-stream check here.
    count = SSL_pending(self->ssl);
    if (count < 0) err = captureError(self->ssl, count);
    Kv_END_ALLOW_THREADS
    if (count < 0) {
        ConnectionView view = viewOf(self);
        return raiseIoError(stateOf(self), &view, err, nullptr, kSitePending);
    }
    return KvLong_FromLong(count);
}

// ---- attributes -------------------------------------------------------------------------

KvObject *getContext(KvObject *op, void *) noexcept {
    return Kv_NewRef(reinterpret_cast<KvObject *>(asConn(op)->context));
}

int setContext(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "context");
    ConnectionObject *self = asConn(op);
    if (!isInstance(value, stateOf(self)->context_type)) {
        KvErr_SetString(KvExc_TypeError, "The value must be a SSLContext");
        return -1;
    }
    // The new reference is taken before the old one is dropped, so assigning the context already
    // in use cannot free it. The old context is released last, when the SSL no longer uses it.
    auto *ctx = reinterpret_cast<ContextObject *>(Kv_NewRef(value));
    ContextObject *old = self->context;
    self->context = ctx;
    SSL_set_SSL_CTX(self->ssl, ctx->ssl_ctx);
    // The message callback is set per connection, so it has to follow the new context. Passing
    // null removes one that the old context had installed.
    SSL_set_msg_callback(self->ssl, ctx->message_callback ? traceCallback : nullptr);
    Kv_DECREF(reinterpret_cast<KvObject *>(old));
    return 0;
}

KvObject *getServerSide(KvObject *op, void *) noexcept { return KvBool_FromLong(asConn(op)->side == 1); }

KvObject *getServerHostname(KvObject *op, void *) noexcept {
    KvObject *name = asConn(op)->server_hostname;
    return Kv_NewRef(name ? name : Kv_None);
}

KvObject *getOwner(KvObject *op, void *) noexcept {
    ConnectionObject *self = asConn(op);
    if (!self->owner_ref) Kv_RETURN_NONE;
    KvObject *owner = nullptr;
    if (KvWeakref_GetRef(self->owner_ref, &owner) < 0) return nullptr;
    // KvWeakref_GetRef already gave a strong reference, which is handed on as it is. An owner that
    // has died reads as None, the same as one never set.
    return owner ? owner : Kv_NewRef(Kv_None);
}

int setOwner(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "owner");
    ConnectionObject *self = asConn(op);
    // The old reference goes first, so if the new one cannot be made, for example because the
    // value does not support weak references, the connection is left with no owner.
    Kv_CLEAR(self->owner_ref);
    self->owner_ref = KvWeakref_NewRef(value, nullptr);
    return self->owner_ref ? 0 : -1;
}

KvObject *getSession(KvObject *op, void *) noexcept { return newSession(asConn(op)); }

int setSession(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "session");
    ConnectionObject *self = asConn(op);
    if (!isInstance(value, stateOf(self)->session_type)) {
        KvErr_SetString(KvExc_TypeError, "Value is not a SSLSession.");
        return -1;
    }
    auto *session = reinterpret_cast<SessionObject *>(value);
    // The SSL_CTX pointers are compared, not the context objects. After the context attribute has
    // been replaced, a session must belong to the new context.
    if (session->context->ssl_ctx != self->context->ssl_ctx) {
        KvErr_SetString(KvExc_ValueError, "Session refers to a different SSLContext.");
        return -1;
    }
    if (self->side != 0) {
        KvErr_SetString(KvExc_ValueError, "Cannot set session for server-side SSLSocket.");
        return -1;
    }
    // A session can only be offered in the client's first message, so it has to be set before the
    // handshake. newConnection does this through the same setter when a session is passed in.
    if (SSL_is_init_finished(self->ssl)) {
        KvErr_SetString(KvExc_ValueError, "Cannot set session after handshake.");
        return -1;
    }
    if (!SSL_set_session(self->ssl, session->session)) {
        raiseFromQueue(stateOf(self), kSiteSetSession);
        return -1;
    }
    return 0;
}

KvObject *getSessionReused(KvObject *op, void *) noexcept {
    return KvBool_FromLong(SSL_session_reused(asConn(op)->ssl));
}

// ---- creation and lifetime --------------------------------------------------------------

int traverseConnection(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    return 0;
}

void deallocConnection(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    ConnectionObject *self = asConn(op);
    // Untracking comes first so that the collector cannot visit the object while its fields are
    // being torn down.
    KvObject_GC_UnTrack(op);
    if (self->ssl) {
        // No close_notify goes out from here: freeing must not write to a socket that may
        // already belong to someone else.
        SSL_set_shutdown(self->ssl, SSL_get_shutdown(self->ssl) | SSL_SENT_SHUTDOWN);
        // This also drops the SSL's references to its BIOs. A BIO made by SSL_set_fd does not own
        // the descriptor, so the socket stays open.
        SSL_free(self->ssl);
    }
    Kv_CLEAR(self->socket_ref);
    Kv_CLEAR(self->context);
    Kv_CLEAR(self->owner_ref);
    Kv_CLEAR(self->server_hostname);
    type->tp_free(op);
    // An instance of a heap type holds a reference to that type. It is dropped last, because
    // tp_free is reached through the type.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

/// Programs the connection for the host name it was made for: SNI for a DNS name, and with
/// check_hostname the name or address the peer's certificate must match.
int configureHostname(ConnectionObject *self, const char *name, size_t len) noexcept {
    // The name is rejected before anything is stored. X509_VERIFY_PARAM_set1_host gives a leading
    // dot a special meaning, matching any subdomain, which is not one host's name.
    if (len == 0 || name[0] == '.') {
        KvErr_SetString(KvExc_ValueError, "server_hostname cannot be an empty string or start with a leading dot.");
        return -1;
    }
    // Decides whether the name is an address literal: an IPv4 literal parses to 4 octets, an IPv6
    // literal to 16, and a DNS name gives null. That last result is expected, so the error it
    // queued is cleared and cannot be blamed on a later call.
    ASN1_OCTET_STRING *ip = a2i_IPADDRESS(name);
    if (!ip) ERR_clear_error();
    int rc = -1;
    self->server_hostname = KvUnicode_DecodeASCII(name, static_cast<Kv_ssize_t>(len), "strict");
    if (self->server_hostname) {
        // SNI is defined for DNS names only, so an address literal is not sent. It is still
        // checked against the certificate below when check_hostname is on.
        if (!ip && !SSL_set_tlsext_host_name(self->ssl, name)) {
            raiseFromQueue(stateOf(self), kSiteHostName);
        } else if (self->context->check_hostname) {
            X509_VERIFY_PARAM *param = SSL_get0_param(self->ssl);
            int ok = ip ? X509_VERIFY_PARAM_set1_ip(param, ASN1_STRING_get0_data(ip), ASN1_STRING_length(ip))
                        : X509_VERIFY_PARAM_set1_host(param, name, len);
            if (ok) rc = 0;
            else raiseFromQueue(stateOf(self), kSiteVerifyHost);
        } else {
            rc = 0;
        }
    }
    // Reached on every path after the parse. Freeing null is allowed, so a DNS name needs no
    // separate case.
    ASN1_OCTET_STRING_free(ip);
    return rc;
}

/// A new connection from `ctx`, over the socket `s` or the two BIOs; null with the error set.
KvObject *newConnection(ContextObject *ctx, SocketObject *s, MemoryBioObject *in, MemoryBioObject *out,
                        int serverSide, KvObject *hostname, KvObject *owner, KvObject *session) noexcept {
    // Both protocol checks come before the object is allocated, so refusing costs no cleanup.
    SslModuleState *st = ctx->module_state;
    if (serverSide && ctx->protocol == kProtocolTlsClient)
        return raiseFromText(st, "Cannot create a server socket with a PROTOCOL_TLS_CLIENT context", kSiteSslNew);
    if (!serverSide && ctx->protocol == kProtocolTlsServer)
        return raiseFromText(st, "Cannot create a client socket with a PROTOCOL_TLS_SERVER context", kSiteSslNew);
    auto *self = KvObject_GC_New(ConnectionObject, st->connection_type);
    if (!self) return nullptr;
    // Every field is set before the first step that can fail, because those failures drop the
    // object and deallocConnection reads these pointers. The context must be in place early as
    // well, since stateOf goes through it.
    self->socket_ref = nullptr;
    self->ssl = nullptr;
    self->context = reinterpret_cast<ContextObject *>(Kv_NewRef(reinterpret_cast<KvObject *>(ctx)));
    self->shutdown_seen_zero = 0;
    self->side = serverSide ? 1 : 0;
    self->owner_ref = nullptr;
    self->server_hostname = nullptr;
    self->eof_seen = 0;
    KvObject *op = reinterpret_cast<KvObject *>(self);

    // Errors left on this thread by earlier calls are dropped, so raiseFromQueue reports what
    // SSL_new itself put there.
    ERR_clear_error();
    SSL *ssl;
    Kv_BEGIN_ALLOW_THREADS
    KvMutex_Lock(&ctx->context_lock);
    // The context's lock is held only while SSL_new copies settings from the shared SSL_CTX. It is
    // taken after the interpreter lock is released, so waiting for it does not hold up other
    // threads.
    ssl = SSL_new(ctx->ssl_ctx);
    KvMutex_Unlock(&ctx->context_lock);
    Kv_END_ALLOW_THREADS
    if (!ssl) {
        Kv_DECREF(op);
        return raiseFromQueue(st, kSiteSslNew);
    }
    self->ssl = ssl;
    if (serverSide) {
        // A server that verifies clients needs a session id context for sessions to be resumed.
        // sizeof counts the closing NUL, so the id is 7 bytes long, well within OpenSSL's limit of
        // 32.
        static const unsigned char kSessionContext[] = "Kavrel";
        SSL_set_session_id_context(ssl, kSessionContext, sizeof kSessionContext);
    }
    // Lets a callback that receives only the SSL find its connection. No reference is taken, as
    // one would keep the connection alive forever; the SSL is freed in deallocConnection.
    SSL_set_ex_data(ssl, 0, self);
    if (s) {
        SSL_set_fd(ssl, win::SocketDescriptor(s->fd));
    } else {
        // SSL_set_bio takes over the references it is given, so each BIO gets one more first. The
        // MemoryBIO objects keep their own and can be freed before or after the connection.
        BIO_up_ref(in->bio);
        BIO_up_ref(out->bio);
        SSL_set_bio(ssl, in->bio, out->bio);
    }
    // After a WANT_WRITE the caller may retry with equal bytes at another address, which OpenSSL
    // refuses without the moving-buffer mode. Auto-retry lets a blocking read carry on past
    // records that hold no application data.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
    if (ctx->post_handshake_auth == 1) {
        if (serverSide) {
            int mode = SSL_get_verify_mode(ssl);
            // The flag is added only where the context already asks for a client certificate,
            // because it has no meaning without SSL_VERIFY_PEER. The current callback is passed
            // back so that it stays in place.
            if (mode & SSL_VERIFY_PEER) SSL_set_verify(ssl, mode | SSL_VERIFY_POST_HANDSHAKE, SSL_get_verify_callback(ssl));
        } else {
            SSL_set_post_handshake_auth(ssl, 1);
        }
    }
    if (hostname) {
        Kv_ssize_t len = KvBytes_GET_SIZE(hostname);
        if (configureHostname(self, KvBytes_AS_STRING(hostname), static_cast<size_t>(len)) < 0) {
            Kv_DECREF(op);
            return nullptr;
        }
    }
    // A timeout of 0 or more needs non-blocking BIOs, because the waiting is then done by select.
    // A negative timeout leaves them blocking. lookupSocket repeats this choice before each
    // operation.
    if (s && s->timeout >= 0) setNonBlocking(ssl, true);
    Kv_BEGIN_ALLOW_THREADS
    if (serverSide) SSL_set_accept_state(ssl);
    else SSL_set_connect_state(ssl);
    Kv_END_ALLOW_THREADS
    if (s && !(self->socket_ref = KvWeakref_NewRef(reinterpret_cast<KvObject *>(s), nullptr))) {
        Kv_DECREF(op);
        return nullptr;
    }
    // None stands for an argument that was not given. Both values go through the attribute setters
    // and so get the same checks: a session passed for a server connection is refused here. The
    // side, the SSL and the context must be set by this point.
    if ((owner != Kv_None && setOwner(op, owner, nullptr) < 0) ||
        (session != Kv_None && setSession(op, session, nullptr) < 0)) {
        Kv_DECREF(op);
        return nullptr;
    }
    // The collector sees the object only once it is complete. No step after this can fail.
    KvObject_GC_Track(op);
    return op;
}

/// The ASCII bytes of a host-name argument (null for None); false with the error set.
bool hostnameArgument(const char *fname, KvObject *value, KvObject **out) noexcept {
    *out = nullptr;
    // None leaves *out null with a true result, and newConnection then skips SNI and the name
    // check setup altogether.
    if (value == Kv_None) return true;
    if (!KvUnicode_Check(value)) {
        _KvArg_BadArgument(fname, "argument 'server_hostname'", "str or None", value);
        return false;
    }
    *out = KvUnicode_AsASCIIString(value);
    // A name with non-ASCII characters fails here with the encoding error, so an international
    // name must already be in its ASCII form.
    if (!*out) return false;
    // OpenSSL takes the name as C text in one place and by its length in another: a NUL
    // would make the two disagree on what the name is.
    if (std::memchr(KvBytes_AS_STRING(*out), 0, static_cast<size_t>(KvBytes_GET_SIZE(*out)))) {
        Kv_CLEAR(*out);
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return false;
    }
    return true;
}

// The handlers not defined above are the query methods. Both uses_ktls entries share one function,
// and the all-null entry ends the table.
KvMethodEntry connectionMethods[] = {
    {"do_handshake", KV_CFUNC(doHandshake), METH_ZEROARGS, "do_handshake($self, /)\n--\n\nRuns the TLS handshake."},
    {"read", KV_CFUNC(sslRead), METH_VECTOR,
     "read(size, [buffer])\n"
     "Reads up to size decrypted bytes: as bytes, or into buffer, returning the count."},
    {"write", KV_CFUNC(sslWrite), METH_ONEARG,
     "write($self, b, /)\n--\n\nEncrypts and sends the bytes of b; returns how many were written."},
    {"pending", KV_CFUNC(sslPending), METH_ZEROARGS,
     "pending($self, /)\n--\n\nHow many decrypted bytes can be read without waiting."},
    {"shutdown", KV_CFUNC(sslShutdown), METH_ZEROARGS,
     "shutdown($self, /)\n--\n\nEnds the TLS session with close_notify; returns the socket (None over memory BIOs)."},
    {"sendfile", KV_CFUNC(sslSendfile), METH_VECTOR,
     "sendfile($self, fd, offset, size, flags=0, /)\n--\n\n"
     "Sends size bytes of the file fd from offset over the connection. Needs kernel TLS,\n"
     "which this build does not use, so it fails with SSLError."},
    {"getpeercert", KV_CFUNC(getPeerCert), METH_VECTOR,
     "getpeercert($self, der=False, /)\n--\n\n"
     "The peer's certificate: decoded (empty when it was not verified), as DER bytes with\n"
     "der, or None when the peer sent none."},
    {"get_verified_chain", KV_CFUNC(getVerifiedChain), METH_ZEROARGS,
     "get_verified_chain($self, /)\n--\n\nThe peer's chain as verified, leaf first, as Certificate objects."},
    {"get_unverified_chain", KV_CFUNC(getUnverifiedChain), METH_ZEROARGS,
     "get_unverified_chain($self, /)\n--\n\nThe chain the peer sent, leaf first, as Certificate objects."},
    {"get_channel_binding", KV_CFUNC(getChannelBinding), METH_VECTOR | METH_KWARGS,
     "get_channel_binding($self, /, cb_type='tls-unique')\n--\n\n"
     "Channel-binding data of the connection, or None before the handshake."},
    {"cipher", KV_CFUNC(getCipher), METH_ZEROARGS,
     "cipher($self, /)\n--\n\n(name, protocol, secret bits) of the cipher in use, or None."},
    {"shared_ciphers", KV_CFUNC(getSharedCiphers), METH_ZEROARGS,
     "shared_ciphers($self, /)\n--\n\nThe ciphers both sides offered, as cipher tuples, or None."},
    {"group", KV_CFUNC(getGroup), METH_ZEROARGS, "group($self, /)\n--\n\nThe key-exchange group agreed on, or None."},
    {"client_sigalg", KV_CFUNC(getClientSigalg), METH_ZEROARGS,
     "client_sigalg($self, /)\n--\n\nThe signature scheme the client signed with, or None."},
    {"server_sigalg", KV_CFUNC(getServerSigalg), METH_ZEROARGS,
     "server_sigalg($self, /)\n--\n\nThe signature scheme the server signed with, or None."},
    {"version", KV_CFUNC(getVersion), METH_ZEROARGS,
     "version($self, /)\n--\n\nThe protocol version agreed on, such as \"TLSv1.3\", or None before the handshake."},
    {"selected_alpn_protocol", KV_CFUNC(getAlpn), METH_ZEROARGS,
     "selected_alpn_protocol($self, /)\n--\n\nThe application protocol agreed on, or None."},
    {"compression", KV_CFUNC(getCompression), METH_ZEROARGS,
     "compression($self, /)\n--\n\nThe compression method in use, or None."},
    {"verify_client_post_handshake", KV_CFUNC(verifyClientPostHandshake), METH_ZEROARGS,
     "verify_client_post_handshake($self, /)\n--\n\nAsks a TLS 1.3 client for its certificate after the handshake."},
    {"uses_ktls_for_send", KV_CFUNC(usesKtls), METH_ZEROARGS,
     "uses_ktls_for_send($self, /)\n--\n\nAlways False: connections never use kernel TLS."},
    {"uses_ktls_for_recv", KV_CFUNC(usesKtls), METH_ZEROARGS,
     "uses_ktls_for_recv($self, /)\n--\n\nAlways False: connections never use kernel TLS."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes an attribute read-only. The setters for context, owner and session also
// reject deletion.
KvGetSetEntry connectionGetset[] = {
    {"context", getContext, setContext, "The TLS context the connection uses; may be replaced, e.g. by a\n"
                                        "server-name callback that picks another certificate.", nullptr},
    {"server_side", getServerSide, nullptr, "Whether this is the server end.", nullptr},
    {"server_hostname", getServerHostname, nullptr, "The host name the connection was made for, or None.", nullptr},
    {"owner", getOwner, setOwner, "The object callbacks see as the socket (held weakly), or None.", nullptr},
    {"session", getSession, setSession, "The TLS session, to offer to a later connection for resumption.", nullptr},
    {"session_reused", getSessionReused, nullptr, "Whether the handshake resumed an earlier session.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry connectionSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(deallocConnection)},
    {Kv_tp_traverse, reinterpret_cast<void *>(traverseConnection)},
    {Kv_tp_methods, connectionMethods},
    {Kv_tp_getset, connectionGetset},
    {0, nullptr},
};

}  // namespace

// Prefers the owner, then the socket, and falls back to the connection itself when it has neither,
// as with memory BIOs. The result is a new reference, or null if the preferred object has died; it
// does not then try the next one. No exception is left set.
KvObject *callbackSocketOf(ConnectionObject *conn) noexcept {
    KvObject *ref = conn->owner_ref ? conn->owner_ref : conn->socket_ref;
    if (!ref) return Kv_NewRef(reinterpret_cast<KvObject *>(conn));
    KvObject *obj = nullptr;
    if (KvWeakref_GetRef(ref, &obj) < 0) KvErr_Clear();
    return obj;
}

KvObject *wrapSocket(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"sock", "server_side", "server_hostname", "owner", "session", nullptr};
    KvObject *sockObj, *sideObj, *hostObj = Kv_None, *owner = Kv_None, *session = Kv_None;
    // sock and server_side are required, server_hostname may be given by position, and owner and
    // session only by keyword. The three optional ones start as None, which newConnection and
    // hostnameArgument take as absent.
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "OO|O$OO:_wrap_socket", kwlist, &sockObj, &sideObj,
                                     &hostObj, &owner, &session))
        return nullptr;
    auto *ctx = reinterpret_cast<ContextObject *>(self);
    KvTypeObject *socketType = ctx->module_state->socket_object_type;
    // This check must come before the cast to SocketObject below, because the connection reads the
    // socket's descriptor and timeout straight from the struct.
    if (!isInstance(sockObj, socketType)) {
        _KvArg_BadArgument("_wrap_socket", "argument 'sock'", socketType->tp_name, sockObj);
        return nullptr;
    }
    int serverSide = KvObject_IsTrue(sideObj);
    if (serverSide < 0) return nullptr;
    KvObject *host;
    if (!hostnameArgument("_wrap_socket", hostObj, &host)) return nullptr;
    KvObject *res = newConnection(ctx, reinterpret_cast<SocketObject *>(sockObj), nullptr, nullptr, serverSide, host,
                                  owner, session);
    // newConnection copies what it needs from the name, so the encoded bytes are dropped here
    // whether it succeeded or not.
    Kv_XDECREF(host);
    return res;
}

KvObject *wrapBio(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"incoming", "outgoing", "server_side", "server_hostname",
                                         "owner", "session", nullptr};
    KvObject *in, *out, *sideObj, *hostObj = Kv_None, *owner = Kv_None, *session = Kv_None;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "OOO|O$OO:_wrap_bio", kwlist, &in, &out, &sideObj,
                                     &hostObj, &owner, &session))
        return nullptr;
    auto *ctx = reinterpret_cast<ContextObject *>(self);
    KvTypeObject *bioType = ctx->module_state->memory_bio_type;
    // Both arguments are checked before newConnection reads their bio fields. From there on the
    // path is that of wrapSocket, with a null socket telling newConnection to use the BIOs.
    if (!isInstance(in, bioType)) {
        _KvArg_BadArgument("_wrap_bio", "argument 'incoming'", "_ssl.MemoryBIO", in);
        return nullptr;
    }
    if (!isInstance(out, bioType)) {
        _KvArg_BadArgument("_wrap_bio", "argument 'outgoing'", "_ssl.MemoryBIO", out);
        return nullptr;
    }
    int serverSide = KvObject_IsTrue(sideObj);
    if (serverSide < 0) return nullptr;
    KvObject *host;
    if (!hostnameArgument("_wrap_bio", hostObj, &host)) return nullptr;
    KvObject *res = newConnection(ctx, nullptr, reinterpret_cast<MemoryBioObject *>(in),
                                  reinterpret_cast<MemoryBioObject *>(out), serverSide, host, owner, session);
    Kv_XDECREF(host);
    return res;
}

// Direct instantiation is barred because the methods use ssl and context without testing for null,
// and only newConnection fills them in.
KvType_Spec connectionSpec = {"_ssl._SSLSocket", static_cast<int32_t>(sizeof(ConnectionObject)), 0,
                              Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_HAVE_GC |
                                  Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                              connectionSlots};

}  // namespace kv::ssl
