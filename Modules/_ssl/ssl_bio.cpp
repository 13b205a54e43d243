// Modules/_ssl/ssl_bio.cpp: two small objects of the TLS module. A MemoryBIO is an in-memory
// byte pipe over an OpenSSL memory BIO; a pair of them carries a connection's ciphertext when
// the caller moves the bytes itself. An SSLSession holds a finished connection's session so a
// later connection can resume it.
#include "ssl_internal.h"

#include "../openssl_compat.h"

#include <openssl/err.h>

#include <climits>
#include <cstring>

namespace kv::ssl {
namespace {

// Wraps an OpenSSL memory BIO and an SSL_SESSION as objects that free their C handle when they are
// deallocated. Bytes written to a pipe wait in the BIO until a read takes them out. write_eof()
// changes two pieces of state together: the eof_written flag, which this object's own write and
// eof consult, and the BIO's empty-read result, which OpenSSL consults. A session comes from
// newSession, which pairs it with the connection's context; comparison later reaches the session
// type through that context.
enum Site {
    kSiteBioRead = 501,
    kSiteBioWrite = 502,
};

// Both casts are unchecked, so the caller must already know the type. sessionRichcompare casts its
// right operand only after comparing types.
MemoryBioObject *asBio(KvObject *op) noexcept { return reinterpret_cast<MemoryBioObject *>(op); }
SessionObject *asSession(KvObject *op) noexcept { return reinterpret_cast<SessionObject *>(op); }

/// The module state behind a MemoryBIO; null with RuntimeError when it cannot be found.
SslModuleState *bioState(KvObject *op) noexcept { return stateOfType(KV_TYPE(op)); }

// ---- MemoryBIO --------------------------------------------------------------------------

KvObject *bioNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    SslModuleState *st = stateOfType(type);
    if (!st) return nullptr;
    // A subclass with an initialiser of its own decides what arguments it takes.
    if (type == st->memory_bio_type || type->tp_init == st->memory_bio_type->tp_init) {
        // Applies to MemoryBIO itself and to subclasses that inherit its tp_init, so MemoryBIO(5)
        // fails here before a BIO is allocated.
        if (!_KvArg_NoPositional("MemoryBIO", args)) return nullptr;
        if (kwargs && !_KvArg_NoKeywords("MemoryBIO", kwargs)) return nullptr;
    }
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio) {
        KvErr_SetString(KvExc_MemoryError, "failed to allocate BIO");
        return nullptr;
    }
    // An empty pipe tells its reader to come back later (a connection turns that into
    // SSLWantReadError) until write_eof() says the stream has really ended.
    BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    // With -1, reading the empty BIO returns -1 and asks for a retry; 0 would mean end of stream,
    // which is what bioWriteEof switches to.
    BIO_set_mem_eof_return(bio, -1);
    KvObject *op = type->tp_alloc(type, 0);
    if (!op) {
        // No object owns the BIO yet, so bioDealloc will not run for it and it must be freed by
        // hand.
        BIO_free(bio);
        return nullptr;
    }
    asBio(op)->bio = bio;
    asBio(op)->eof_written = 0;
    return op;
}

void bioDealloc(KvObject *op) noexcept {
    // Read before tp_free, after which op may no longer be touched; the instance's reference to
    // its type is released last.
    KvTypeObject *type = KV_TYPE(op);
    // A connection over this BIO holds a reference of its own and keeps it alive.
    if (asBio(op)->bio) BIO_free(asBio(op)->bio);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvObject *bioRead(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    int size = -1;
    if (!KvArg_ParseArray(args, nargs, "|i:read", &size)) return nullptr;
    MemoryBioObject *self = asBio(op);
    size_t pending = BIO_ctrl_pending(self->bio);
    // BIO_read counts in int, so one call returns at most INT_MAX bytes; with 3 GiB waiting, the
    // rest stays for later calls.
    int avail = pending > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(pending);
    // With 10 bytes waiting, a size of -1 or 50 becomes 10, while 4 stays 4.
    if (size < 0 || size > avail) size = avail;
    // An empty pipe gives empty bytes both before and after write_eof(), so callers need eof to
    // tell the two apart. Returning here also keeps the BIO's -1 for an empty read from being
    // raised as an error.
    if (size == 0) return KvBytes_FromStringAndSize(nullptr, 0);
    KvObject *bytes = KvBytes_FromStringAndSize(nullptr, size);
    if (!bytes) return nullptr;
    int got = BIO_read(self->bio, KvBytes_AS_STRING(bytes), size);
    if (got < 0) {
        Kv_DECREF(bytes);
        SslModuleState *st = bioState(op);
        return st ? raiseFromQueue(st, kSiteBioRead) : nullptr;
    }
    if (got != size && _KvBytes_Resize(&bytes, got) < 0) return nullptr;
    return bytes;
}

KvObject *bioWrite(KvObject *op, KvObject *arg) noexcept {
    MemoryBioObject *self = asBio(op);
    KvBufferView view{};
    // Once the buffer is held, every path must reach the release at the end, so failures below
    // leave result null instead of returning early.
    if (KvObject_GetBuffer(arg, &view, KvBUF_SIMPLE) < 0) return nullptr;
    KvObject *result = nullptr;
    if (view.byte_len > INT_MAX) {
        KvErr_Format(KvExc_OverflowError, "string longer than %d bytes", INT_MAX);
    } else if (self->eof_written) {
        if (SslModuleState *st = bioState(op)) raiseDirect(st, "cannot write() after write_eof()");
    } else {
        // The length check above makes this cast to int lossless.
        int n = BIO_write(self->bio, view.data, static_cast<int>(view.byte_len));
        // The state is needed only to raise an error; if the lookup itself fails, its RuntimeError
        // is the one left set.
        SslModuleState *st = n < 0 ? bioState(op) : nullptr;
        if (n < 0) {
            if (st) raiseFromQueue(st, kSiteBioWrite);
        }
        else result = KvLong_FromLong(n);
    }
    KvBuffer_Release(&view);
    return result;
}

KvObject *bioWriteEof(KvObject *op, KvObject *) noexcept {
    MemoryBioObject *self = asBio(op);
    self->eof_written = 1;
    // Once the pending bytes are read the reader now sees the end of the stream.
    BIO_clear_flags(self->bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    // Bytes still waiting are delivered first; only a read of the drained BIO returns 0.
    BIO_set_mem_eof_return(self->bio, 0);
    Kv_RETURN_NONE;
}

KvObject *bioPending(KvObject *op, void *) noexcept {
    // Not clamped to int, so this can exceed what a single read() returns.
    return KvLong_FromUnsignedLongLong(BIO_ctrl_pending(asBio(op)->bio));
}

KvObject *bioEof(KvObject *op, void *) noexcept {
    MemoryBioObject *self = asBio(op);
    // Both conditions are needed: 5 bytes left after write_eof() give False, and so does a drained
    // pipe that was never ended.
    return KvBool_FromLong(BIO_ctrl_pending(self->bio) == 0 && self->eof_written);
}

KvMethodEntry bioMethods[] = {
    {"read", KV_CFUNC(bioRead), METH_VECTOR,
     "read($self, size=-1, /)\n--\n\nUp to size bytes from the pipe; all that is waiting when size is negative."},
    {"write", KV_CFUNC(bioWrite), METH_ONEARG,
     "write($self, b, /)\n--\n\nAppends the bytes of b; returns how many were written."},
    {"write_eof", KV_CFUNC(bioWriteEof), METH_ZEROARGS,
     "write_eof($self, /)\n--\n\nMarks the end of the stream: once what is waiting has been read, readers\n"
     "see the end instead of being asked to retry. Writing afterwards fails."},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry bioGetset[] = {
    {"pending", bioPending, nullptr, "The number of bytes waiting to be read.", nullptr},
    {"eof", bioEof, nullptr, "Whether the stream has ended: write_eof() was called and nothing is left to read.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No traverse or clear slot: the struct's BIO and flag are not objects the collector could follow.
KvSlotEntry bioSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(bioNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(bioDealloc)},
    {Kv_tp_methods, bioMethods},
    {Kv_tp_getset, bioGetset},
    {Kv_tp_doc, const_cast<char *>("MemoryBIO()\n--\n\nAn in-memory byte pipe for a TLS connection without a socket.")},
    {0, nullptr},
};

// ---- SSLSession -------------------------------------------------------------------------

int sessionTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    // The type is visited too because each instance owns a reference to it, which sessionDealloc
    // gives back.
    Kv_VISIT(reinterpret_cast<KvObject *>(asSession(op)->context));
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    return 0;
}

int sessionClear(KvObject *op) noexcept {
    // Drops only the context, the reference that can be part of a cycle. The SSL_SESSION stays
    // until sessionDealloc, and code that runs after this must expect a null context.
    Kv_CLEAR(asSession(op)->context);
    return 0;
}

void sessionDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    // Must come before the fields are torn down, so that the collector cannot traverse a
    // half-dismantled object.
    KvObject_GC_UnTrack(op);
    Kv_CLEAR(asSession(op)->context);
    if (asSession(op)->session) SSL_SESSION_free(asSession(op)->session);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvObject *sessionRichcompare(KvObject *left, KvObject *right, int op) noexcept {
    SessionObject *self = asSession(left);
    // The context is null once sessionClear has run; the comparison then answers NotImplemented.
    KvTypeObject *sessionType = self->context ? self->context->module_state->session_type : nullptr;
    if (!sessionType || KV_TYPE(left) != sessionType || KV_TYPE(right) != sessionType ||
        (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL))
        Kv_RETURN_NOTIMPLEMENTED;
    bool equal = left == right;
    if (!equal) {
        unsigned int leftLen = 0, rightLen = 0;
        const unsigned char *leftId = SSL_SESSION_get_id(self->session, &leftLen);
        const unsigned char *rightId = SSL_SESSION_get_id(asSession(right)->session, &rightLen);
        // Lengths are compared first so that memcmp stays inside both IDs: 32 bytes against 16 is
        // unequal without reading either.
        equal = leftLen == rightLen && std::memcmp(leftId, rightId, leftLen) == 0;
    }
    return KvBool_FromLong(op == KvCmp_EQUAL ? equal : !equal);
}

KvObject *sessionTime(KvObject *op, void *) noexcept {
    return KvLong_FromLongLong(osslcompat::sessionGetTime(asSession(op)->session));
}

KvObject *sessionTimeout(KvObject *op, void *) noexcept {
    // OpenSSL's own (LP64) long.
    return KvLong_FromLongLong(SSL_SESSION_get_timeout(asSession(op)->session));
}

KvObject *sessionTicketLifetimeHint(KvObject *op, void *) noexcept {
    return KvLong_FromUnsignedLongLong(SSL_SESSION_get_ticket_lifetime_hint(asSession(op)->session));
}

KvObject *sessionId(KvObject *op, void *) noexcept {
    unsigned int len = 0;
    // The pointer refers to memory inside the session, and the explicit length matters because an
    // ID is binary and may contain zero bytes.
    const unsigned char *id = SSL_SESSION_get_id(asSession(op)->session, &len);
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(id), len);
}

KvObject *sessionHasTicket(KvObject *op, void *) noexcept {
    return KvBool_FromLong(SSL_SESSION_has_ticket(asSession(op)->session));
}

KvGetSetEntry sessionGetset[] = {
    {"time", sessionTime, nullptr, "When the session was made, in seconds since the epoch.", nullptr},
    {"timeout", sessionTimeout, nullptr, "How long the session may be resumed, in seconds.", nullptr},
    {"ticket_lifetime_hint", sessionTicketLifetimeHint, nullptr,
     "How long the server suggests keeping its ticket, in seconds.", nullptr},
    {"id", sessionId, nullptr, "The session ID.", nullptr},
    {"has_ticket", sessionHasTicket, nullptr, "Whether the session carries a ticket from the server.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry sessionSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(sessionDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(sessionTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(sessionClear)},
    {Kv_tp_richcompare, reinterpret_cast<void *>(sessionRichcompare)},
    {Kv_tp_getset, sessionGetset},
    {0, nullptr},
};

}  // namespace

KvObject *newSession(ConnectionObject *conn) noexcept {
    // get1 adds a reference, which the new object takes over and sessionDealloc releases; a
    // connection without a session yields None.
    SSL_SESSION *session = SSL_get1_session(conn->ssl);
    if (!session) Kv_RETURN_NONE;
    KvTypeObject *type = conn->context->module_state->session_type;
    auto *self = KvObject_GC_New(SessionObject, type);
    if (!self) {
        // The reference from get1 has no owner yet on this path.
        SSL_SESSION_free(session);
        return nullptr;
    }
    self->session = session;
    self->context = reinterpret_cast<ContextObject *>(Kv_NewRef(reinterpret_cast<KvObject *>(conn->context)));
    // Tracking comes last because the collector may call sessionTraverse from here on, and that
    // reads context.
    KvObject_GC_Track(reinterpret_cast<KvObject *>(self));
    return reinterpret_cast<KvObject *>(self);
}

KvType_Spec memoryBioSpec = {"_ssl.MemoryBIO", static_cast<int32_t>(sizeof(MemoryBioObject)), 0,
                             Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE, bioSlots};

// The GC flag goes with the traverse and clear slots and the GC allocation in newSession. Without
// the base-type flag there are no subclasses, so the exact type test in sessionRichcompare is
// enough.
KvType_Spec sessionSpec = {"_ssl.SSLSession", static_cast<int32_t>(sizeof(SessionObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_HAVE_GC |
                               Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                           sessionSlots};

}  // namespace kv::ssl
