// Modules/_ssl/ssl_internal.h: what the parts of the _ssl extension share: the module state,
// the records of contexts, connections, memory BIOs and sessions, the error builders that turn
// OpenSSL's error queue into exceptions, certificate decoding, the callbacks OpenSSL makes
// into the interpreter and the paths handed to OpenSSL.
#ifndef KV_SSL_INTERNAL_H
#define KV_SSL_INTERNAL_H

#include "Kavrel.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

namespace kv::ssl {

struct SslModuleState {
    KvTypeObject *context_type;
    KvTypeObject *connection_type;
    KvTypeObject *memory_bio_type;
    KvTypeObject *session_type;
    KvTypeObject *certificate_type;
    KvObject *ssl_error;
    KvObject *cert_verification_error;
    KvObject *zero_return_error;
    KvObject *want_read_error;
    KvObject *want_write_error;
    KvObject *syscall_error;
    KvObject *eof_error;
    KvObject *ech_rejected_error;
    KvObject *error_code_names;     // (library, reason) -> reason name
    KvObject *library_names;        // library -> library name
    KvTypeObject *socket_object_type;
    KvObject *str_library;
    KvObject *str_reason;
    KvObject *str_verify_code;
    KvObject *str_verify_message;
    KvThreadLock keylog_lock;
};

/// The record of a TLS context object.
struct ContextObject {
    KvObject ob_base;
    SSL_CTX *ssl_ctx;
    unsigned char *alpn_list;       // wire form, a private copy; null: none
    uint32_t alpn_list_len;
    KvObject *server_name_callback;
    int32_t check_hostname;
    int32_t protocol;
    int32_t post_handshake_auth;
    KvObject *message_callback;
    KvObject *keylog_filename;
    BIO *keylog_sink;
    SslModuleState *module_state;
    KvObject *psk_client_cb;
    KvObject *psk_server_cb;
    KvMutex context_lock;
};

/// The record of a Certificate object.
struct CertificateObject {
    KvObject ob_base;
    X509 *x509;
    Kv_hash_t hash;                 // -1 until first computed
};

/// The record of a TLS connection (_SSLSocket).
struct ConnectionObject {
    KvObject ob_base;
    KvObject *socket_ref;           // weak reference to the socket object; null over memory BIOs
    SSL *ssl;
    ContextObject *context;         // strong; replaceable through the `context` attribute
    char shutdown_seen_zero;        // SSL_shutdown has answered 0 once
    int32_t side;                   // 0 client, 1 server
    KvObject *owner_ref;            // weak reference to the owner, or null
    KvObject *server_hostname;      // str or null
    int32_t eof_seen;               // an unexpected end of stream was raised; never cleared
};

/// The record of a MemoryBIO.
struct MemoryBioObject {
    KvObject ob_base;
    BIO *bio;
    int32_t eof_written;
};

/// The record of an SSLSession.
struct SessionObject {
    KvObject ob_base;
    SSL_SESSION *session;
    ContextObject *context;         // strong: the context of the connection it came from
};

extern KvModuleDef moduleDef;
/// The cipher string every context starts with (also the module constant _DEFAULT_CIPHERS).
extern const char kDefaultCiphers[];
extern KvType_Spec contextSpec;
extern KvType_Spec certificateSpec;
extern KvType_Spec connectionSpec;
extern KvType_Spec memoryBioSpec;
extern KvType_Spec sessionSpec;

/// The state of the module that defined `type` (or a subclass of one of its types); null
/// with RuntimeError "Cannot find internal module state".
SslModuleState *stateOfType(KvTypeObject *type) noexcept;

// ---- errors (ssl_errors.cpp) ------------------------------------------------------------

/// What the error builder reads of a TLS connection: its OpenSSL object, the host name it
/// was made for (None or a str) and the flag that records an unexpected end of stream.
struct ConnectionView {
    SSL *ssl;
    KvObject *server_hostname;
    int32_t *eof_seen;
};

/// What a connection's last I/O call left behind: SSL_get_error's answer, the host errno
/// and the Windows socket error taken right after the call.
struct IoErrorState {
    int ssl_error;
    int c_errno;
    int winsock_error;
};

/// Builds and raises one TLS error of class `cls`; always returns null with an exception set.
/// `text` may be null (OpenSSL's reason text for `code` is used); `site` identifies the
/// raising place in the message only. With a connection, a certificate-verification error
/// also carries the connection's verify code and message.
KvObject *raiseSslError(SslModuleState *st, const ConnectionView *conn, KvObject *cls, int number,
                        const char *text, int site, unsigned long code) noexcept;
inline KvObject *raiseSslError(SslModuleState *st, KvObject *cls, int number, const char *text, int site,
                               unsigned long code) noexcept {
    return raiseSslError(st, nullptr, cls, number, text, site, code);
}
/// Raises the error for a failed I/O call of a connection (the class follows `err` and
/// OpenSSL's queue); `taken`, an exception caught during the call or null, is chained behind
/// it and its reference consumed. Returns null.
KvObject *raiseIoError(SslModuleState *st, const ConnectionView *conn, IoErrorState err, KvObject *taken,
                       int site) noexcept;
/// SSLError from the last error of OpenSSL's queue; the queue is cleared. Returns null.
KvObject *raiseFromQueue(SslModuleState *st, int site) noexcept;
/// SSLError from a text with no OpenSSL code; the queue is cleared. Returns null.
KvObject *raiseFromText(SslModuleState *st, const char *text, int site) noexcept;
/// SSLError with the message alone, no library or reason prefix and no site. Returns null.
KvObject *raiseDirect(SslModuleState *st, const char *text) noexcept;

/// Creates the eight exception classes and adds them to the module; -1 on failure.
int addExceptionClasses(KvObject *module, SslModuleState *st) noexcept;
/// Fills the two code tables from the generated rows; -1 on failure.
int buildCodeTables(SslModuleState *st) noexcept;

// ---- the peer-key check (ssl_verify.cpp) ------------------------------------------------

/// The verify callback every context installs: OpenSSL's verdict, plus refusal of any
/// certificate whose public key is on the block list (error X509_V_ERR_CERT_REJECTED).
extern "C" int blockedKeyVerifyCallback(int preverify_ok, X509_STORE_CTX *ctx);

// ---- certificates (ssl_cert.cpp) --------------------------------------------------------

KvObject *decodeCertificate(SslModuleState *st, X509 *cert) noexcept;
KvObject *certificateToDer(SslModuleState *st, X509 *cert) noexcept;
/// The text of an object identifier (the long name allowed unless `no_name`); None for an
/// empty text when `no_name` is set.
KvObject *objectToText(SslModuleState *st, const ASN1_OBJECT *obj, bool no_name) noexcept;
/// A new Certificate object over `cert`, whose reference it takes over (even on failure).
KvObject *newCertificate(SslModuleState *st, X509 *cert) noexcept;
KvObject *testDecodeCert(KvObject *module, KvObject *path) noexcept;

// ---- loading (ssl_load.cpp) ------------------------------------------------------------

KvObject *loadCertChain(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *loadVerifyLocations(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *loadDhParams(KvObject *self, KvObject *path) noexcept;
KvObject *setDefaultVerifyPaths(KvObject *self, KvObject *) noexcept;
KvObject *certStoreStats(KvObject *self, KvObject *) noexcept;
KvObject *getCaCerts(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;

// ---- sessions (ssl_bio.cpp) ------------------------------------------------------------

/// A new SSLSession of the connection's present session, None when it has none.
KvObject *newSession(ConnectionObject *conn) noexcept;

// ---- connections (ssl_socket.cpp) --------------------------------------------------------

/// The view of a connection that the error builders read.
inline ConnectionView viewOf(ConnectionObject *conn) noexcept {
    return ConnectionView{conn->ssl, conn->server_hostname ? conn->server_hostname : Kv_None, &conn->eof_seen};
}
/// The connection an OpenSSL callback runs for (application data index 0); null when none.
inline ConnectionObject *connectionOf(const SSL *ssl) noexcept {
    return static_cast<ConnectionObject *>(SSL_get_ex_data(ssl, 0));
}
/// The object that callbacks are given as the socket: the owner, else the socket object,
/// else the connection itself. New reference; null without an error set when the owner or
/// the socket has died.
KvObject *callbackSocketOf(ConnectionObject *conn) noexcept;
KvObject *wrapSocket(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *wrapBio(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;

// ---- connection inspection (ssl_inspect.cpp): methods of _SSLSocket ------------------------

KvObject *getPeerCert(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *getVerifiedChain(KvObject *self, KvObject *) noexcept;
KvObject *getUnverifiedChain(KvObject *self, KvObject *) noexcept;
KvObject *getChannelBinding(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *getCipher(KvObject *self, KvObject *) noexcept;
KvObject *getSharedCiphers(KvObject *self, KvObject *) noexcept;
KvObject *getGroup(KvObject *self, KvObject *) noexcept;
KvObject *getClientSigalg(KvObject *self, KvObject *) noexcept;
KvObject *getServerSigalg(KvObject *self, KvObject *) noexcept;
KvObject *getVersion(KvObject *self, KvObject *) noexcept;
KvObject *getAlpn(KvObject *self, KvObject *) noexcept;
KvObject *getCompression(KvObject *self, KvObject *) noexcept;
KvObject *verifyClientPostHandshake(KvObject *self, KvObject *) noexcept;
KvObject *usesKtls(KvObject *self, KvObject *) noexcept;

// ---- server-name and pre-shared-key callbacks (ssl_callbacks.cpp) ------------------------

KvObject *getSniCallback(KvObject *self, void *) noexcept;
int setSniCallback(KvObject *self, KvObject *value, void *) noexcept;
KvObject *setPskClientCallback(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *setPskServerCallback(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;

// ---- message trace and key log (ssl_trace.cpp) -------------------------------------------

/// OpenSSL's message callback: hands each protocol message to the context's callable.
extern "C" void traceCallback(int write_p, int version, int content_type, const void *buf, size_t len, SSL *ssl,
                              void *arg);
KvObject *getMsgCallback(KvObject *self, void *) noexcept;
int setMsgCallback(KvObject *self, KvObject *value, void *) noexcept;
KvObject *getKeylogFilename(KvObject *self, void *) noexcept;
int setKeylogFilename(KvObject *self, KvObject *value, void *) noexcept;

// ---- certificate stores (ssl_certstore.cpp) ----------------------------------------------

KvObject *enumCertificates(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *enumCrls(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;

// ---- paths -----------------------------------------------------------------------------

/// The host path for a Kavrel path object (str, bytes or path-like, in the C:\ form);
/// false with the error set. A path outside drive C: is kept as it was given, so that
/// OpenSSL reports it as missing.
bool hostPath(KvObject *path, std::string *out) noexcept;
/// The C:\ form of a host path, as str; a host path that is not absolute is kept.
KvObject *windowsPathFromHost(const char *path) noexcept;

}  // namespace kv::ssl

#endif  // KV_SSL_INTERNAL_H
