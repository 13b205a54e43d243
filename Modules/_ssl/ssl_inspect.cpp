// Modules/_ssl/ssl_inspect.cpp: what a TLS connection can tell about itself: the peer's
// certificate and chains, the cipher, group, signature schemes, version, ALPN protocol and
// compression agreed on, and its channel-binding data. Each is one or two OpenSSL queries.
#include "ssl_internal.h"

#include "../openssl_compat.h"
#include "internal/codecs.h"

#include <openssl/comp.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>

namespace kv::ssl {
namespace {

// Answers questions about a connection by reading OpenSSL's SSL object at the moment of the call;
// no answer is kept in the connection record. Each method reaches that object through asConn, and
// those that need the exception classes or certificate types get the module state through the
// connection's context. Something not negotiated or not present is mostly reported as None rather
// than as an error. Certificate chains go through chainList and ciphers through cipherTuple, which
// settle reference ownership and result shape in one place. The signature-scheme and
// channel-binding methods also depend on which side of the connection this is.
enum Site {
    // Appears as "(_ssl:601)" at the end of the message raiseFromQueue builds.
    kSitePostHandshake = 601,
};

ConnectionObject *asConn(KvObject *op) noexcept { return reinterpret_cast<ConnectionObject *>(op); }
SslModuleState *stateOf(KvObject *op) noexcept { return asConn(op)->context->module_state; }

// Gives (name, version, secret bits). The "z" formats turn a null string into None, and the null
// argument skips the algorithm's full key length.
KvObject *cipherTuple(const SSL_CIPHER *cipher) noexcept {
    const char *name = SSL_CIPHER_get_name(cipher);
    const char *version = SSL_CIPHER_get_version(cipher);
    int bits = SSL_CIPHER_get_bits(cipher, nullptr);
    return Kv_BuildValue("(zzi)", name, version, bits);
}

/// A list of Certificate objects for a chain, each holding its own reference; the peer's
/// own certificate first when `leaf` is given (its reference is taken over).
KvObject *chainList(SslModuleState *st, STACK_OF(X509) *chain, X509 *leaf) noexcept {
    KvObject *list = KvList_New(0);
    if (!list) {
        // newCertificate has not run yet, so the leaf's reference is still this function's to
        // release; X509_free accepts null.
        X509_free(leaf);
        return nullptr;
    }
    if (leaf) {
        // newCertificate takes over the leaf's reference even when it fails, so no path from here
        // on frees the leaf.
        KvObject *cert = newCertificate(st, leaf);
        if (!cert || KvList_Append(list, cert) < 0) {
            Kv_XDECREF(cert);
            Kv_DECREF(list);
            return nullptr;
        }
        Kv_DECREF(cert);
    }
    // A null chain is allowed and adds nothing, so a leaf alone gives a list of one.
    for (int i = 0; chain && i < sk_X509_num(chain); i++) {
        X509 *x = sk_X509_value(chain, i);
        // The chain only lends its certificates, while newCertificate consumes a reference.
        // Without this extra one, the certificate would be freed while the chain still points to
        // it.
        X509_up_ref(x);
        KvObject *cert = newCertificate(st, x);
        if (!cert || KvList_Append(list, cert) < 0) {
            Kv_XDECREF(cert);
            Kv_DECREF(list);
            return nullptr;
        }
        Kv_DECREF(cert);
    }
    return list;
}

// Turns OpenSSL's null for "nothing negotiated" into None.
KvObject *textOrNone(const char *text) noexcept {
    if (!text) Kv_RETURN_NONE;
    return KvUnicode_DecodeFSDefault(text);
}

}  // namespace

KvObject *getPeerCert(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    int der = 0;
    if (!KvArg_ParseArray(args, nargs, "|p:getpeercert", &der)) return nullptr;
    SSL *ssl = asConn(op)->ssl;
    if (!SSL_is_init_finished(ssl)) {
        KvErr_SetString(KvExc_ValueError, "handshake not done yet");
        return nullptr;
    }
    // The get1 call returns an owned reference, released once below after whichever branch ran.
    // None means that the peer sent no certificate.
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (!cert) Kv_RETURN_NONE;
    KvObject *res;
    // The DER bytes are returned whatever the verify mode; only the decoded form depends on it. A
    // null result from either helper passes through with its exception set.
    if (der) {
        res = certificateToDer(stateOf(op), cert);
    } else if (SSL_CTX_get_verify_mode(SSL_get_SSL_CTX(ssl)) & SSL_VERIFY_PEER) {
        res = decodeCertificate(stateOf(op), cert);
    } else {
        // An unverified certificate's contents are not vouched for: nothing is decoded.
        res = KvDict_New();
    }
    X509_free(cert);
    return res;
}

KvObject *getVerifiedChain(KvObject *op, KvObject *) noexcept {
    // A borrowed pointer that stays with the SSL object and must not be freed here; chainList
    // takes its own references.
    STACK_OF(X509) *chain = SSL_get0_verified_chain(asConn(op)->ssl);
    if (!chain) Kv_RETURN_NONE;
    return chainList(stateOf(op), chain, nullptr);
}

KvObject *getUnverifiedChain(KvObject *op, KvObject *) noexcept {
    ConnectionObject *self = asConn(op);
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(self->ssl);
    // On a client the chain already starts with the server's own certificate, so no leaf is
    // passed.
    if (self->side == 0) {
        if (!chain) Kv_RETURN_NONE;
        return chainList(stateOf(op), chain, nullptr);
    }
    // A server's copy of the client's chain lacks the client's own certificate.
    X509 *peer = SSL_get1_peer_certificate(self->ssl);
    if (!peer) Kv_RETURN_NONE;
    // chainList takes over `peer`, so it is not freed here. The chain may be null if the client
    // sent only its own certificate.
    return chainList(stateOf(op), chain, peer);
}

KvObject *getChannelBinding(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"cb_type", nullptr};
    KvObject *typeObj = nullptr;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "|O:get_channel_binding", kwlist, &typeObj))
        return nullptr;
    const char *type = "tls-unique";
    if (typeObj) {
        if (!KvUnicode_Check(typeObj)) {
            _KvArg_BadArgument("get_channel_binding", "argument 'cb_type'", "str", typeObj);
            return nullptr;
        }
        Kv_ssize_t len;
        type = KvUnicode_AsUTF8AndSize(typeObj, &len);
        if (!type) return nullptr;
        // strcmp stops at the first null character, so without this check "tls-unique" followed by
        // a null and more text would be accepted.
        if (static_cast<size_t>(len) != std::strlen(type)) {
            KvErr_SetString(KvExc_ValueError, "embedded null character");
            return nullptr;
        }
    }
    if (std::strcmp(type, "tls-unique") != 0)
        return KvErr_Format(KvExc_ValueError, "'%s' channel binding type not implemented", type);
    ConnectionObject *self = asConn(op);
    // The first Finished message of the handshake: the client's on a full handshake, the
    // server's on a resumed one.
    unsigned char buf[128];
    const bool reused = SSL_session_reused(self->ssl);
    // Chooses this side's Finished message or the peer's. Full handshake: the client uses its own,
    // the server its peer's. Resumed: the client uses its peer's, the server its own. Both ends
    // thus arrive at the same bytes.
    const bool own = (self->side == 0) != reused;
    size_t len = own ? SSL_get_finished(self->ssl, buf, sizeof buf) : SSL_get_peer_finished(self->ssl, buf, sizeof buf);
    if (len == 0) Kv_RETURN_NONE;
    // OpenSSL returns the message's full length even when it copied less, so the length is capped
    // to what the buffer holds.
    if (len > sizeof buf) len = sizeof buf;
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(buf), static_cast<Kv_ssize_t>(len));
}

KvObject *getCipher(KvObject *op, KvObject *) noexcept {
    const SSL_CIPHER *cipher = SSL_get_current_cipher(asConn(op)->ssl);
    if (!cipher) Kv_RETURN_NONE;
    return cipherTuple(cipher);
}

// The result follows the order of this side's own list, keeping the ciphers the client also
// offered. None when either list is missing, as on the client side, where no client offer is
// received.
KvObject *getSharedCiphers(KvObject *op, KvObject *) noexcept {
    SSL *ssl = asConn(op)->ssl;
    STACK_OF(SSL_CIPHER) *own = SSL_get_ciphers(ssl);
    STACK_OF(SSL_CIPHER) *client = SSL_get_client_ciphers(ssl);
    if (!own || !client) Kv_RETURN_NONE;
    KvObject *list = KvList_New(0);
    for (int i = 0; list && i < sk_SSL_CIPHER_num(own); i++) {
        const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(own, i);
        if (sk_SSL_CIPHER_find(client, cipher) < 0) continue;
        KvObject *t = cipherTuple(cipher);
        // Clearing the list also ends the loop through its condition, so the failure returns null
        // with the exception set.
        if (!t || KvList_Append(list, t) < 0) Kv_CLEAR(list);
        Kv_XDECREF(t);
    }
    return list;
}

KvObject *getGroup(KvObject *op, KvObject *) noexcept {
    SSL *ssl = asConn(op)->ssl;
    // Without a session there is no agreed group to ask for, so the query is skipped.
    if (!SSL_get_session(ssl)) Kv_RETURN_NONE;
    return textOrNone(osslcompat::groupName(ssl));
}

KvObject *getClientSigalg(KvObject *op, KvObject *) noexcept {
    // The client's scheme is this side's own on a client and the peer's on a server.
    ConnectionObject *self = asConn(op);
    return textOrNone(osslcompat::signatureName(self->ssl, self->side != 0));
}

// Mirror of getClientSigalg: a client asks for its peer's scheme, a server for its own.
KvObject *getServerSigalg(KvObject *op, KvObject *) noexcept {
    ConnectionObject *self = asConn(op);
    return textOrNone(osslcompat::signatureName(self->ssl, self->side == 0));
}

KvObject *getVersion(KvObject *op, KvObject *) noexcept {
    SSL *ssl = asConn(op)->ssl;
    // Before the handshake ends the version is not settled, so None is returned instead of a
    // provisional value.
    if (!SSL_is_init_finished(ssl)) Kv_RETURN_NONE;
    const char *version = SSL_get_version(ssl);
    if (std::strcmp(version, "unknown") == 0) Kv_RETURN_NONE;
    return KvUnicode_FromString(version);
}

KvObject *getAlpn(KvObject *op, KvObject *) noexcept {
    const unsigned char *proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(asConn(op)->ssl, &proto, &len);
    if (!proto) Kv_RETURN_NONE;
    // The protocol name is not null-terminated, so its length must be passed. Bytes that are not
    // valid UTF-8 raise a decoding error.
    return KvUnicode_DecodeUTF8(reinterpret_cast<const char *>(proto), len, "strict");
}

KvObject *getCompression(KvObject *op, KvObject *) noexcept {
    const COMP_METHOD *method = SSL_get_current_compression(asConn(op)->ssl);
    if (!method) Kv_RETURN_NONE;
    int nid = COMP_get_type(method);
    // A method without a known identifier counts as no compression, the same as no method at all.
    if (nid == NID_undef) Kv_RETURN_NONE;
    const char *name = OBJ_nid2sn(nid);
    if (!name) Kv_RETURN_NONE;
    return KvUnicode_DecodeFSDefault(name);
}

KvObject *verifyClientPostHandshake(KvObject *op, KvObject *) noexcept {
    // Success only schedules the certificate request; the exchange itself takes place during later
    // I/O on the connection. A refusal leaves its cause in OpenSSL's queue, which raiseFromQueue
    // reports and clears.
    if (!SSL_verify_client_post_handshake(asConn(op)->ssl)) return raiseFromQueue(stateOf(op), kSitePostHandshake);
    Kv_RETURN_NONE;
}

// A fixed answer that does not look at the connection.
KvObject *usesKtls(KvObject *, KvObject *) noexcept { Kv_RETURN_FALSE; }

}  // namespace kv::ssl
