// Modules/_ssl/ssl_testhooks.cpp: module functions that only test builds have. They reach
// what Kavrel code otherwise meets only over a live connection: a Certificate object made
// from a file, a verification of a chain through a context's store and verify callback, and
// a handshake between two contexts over memory buffers.
#include "ssl_internal.h"

#ifdef KV_SSL_TEST_HOOKS

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>

namespace kv::ssl {
namespace {

/// The certificates of a PEM file, in order; null with the error set.
STACK_OF(X509) *readChain(SslModuleState *st, KvObject *path) noexcept {
    // A returned stack holds at least one certificate, so callers may shift the first one off
    // without a null check. The caller owns the stack and the certificates in it.
    std::string host;
    if (!hostPath(path, &host)) return nullptr;
    BIO *bio = BIO_new_file(host.c_str(), "r");
    if (!bio) {
        ERR_clear_error();
        raiseDirect(st, "Can't open file");
        return nullptr;
    }
    STACK_OF(X509) *chain = sk_X509_new_null();
    while (chain) {
        // PEM_read_bio_X509 returns null both at the end of the file and at a block it can't
        // decode, so either one ends the loop with the certificates read so far.
        X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (!cert) break;
        if (!sk_X509_push(chain, cert)) X509_free(cert);
    }
    // Even a normal end of file leaves a "no start line" entry in OpenSSL's error queue, which a
    // later call could mistake for its own failure.
    ERR_clear_error();
    BIO_free(bio);
    if (chain && sk_X509_num(chain) == 0) {
        sk_X509_free(chain);
        chain = nullptr;
    }
    if (!chain) raiseDirect(st, "Error decoding PEM-encoded file");
    return chain;
}

}  // namespace

KvObject *testCertificate(KvObject *module, KvObject *path) noexcept {
    auto *st = static_cast<SslModuleState *>(KvModule_GetState(module));
    STACK_OF(X509) *chain = readChain(st, path);
    if (!chain) return nullptr;
    // The shift takes the first certificate out of the stack, so pop_free releases only the rest
    // and first is still valid for newCertificate.
    X509 *first = sk_X509_shift(chain);
    sk_X509_pop_free(chain, X509_free);
    return newCertificate(st, first);
}

KvObject *testVerify(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    auto *st = static_cast<SslModuleState *>(KvModule_GetState(module));
    if (!_KvArg_CheckPositional("_test_verify", nargs, 2, 2)) return nullptr;
    // The type check has to come before the cast below, which reads ssl_ctx straight out of the
    // object's memory.
    if (KvObject_IsInstance(args[0], reinterpret_cast<KvObject *>(st->context_type)) <= 0) {
        _KvArg_BadArgument("_test_verify", "argument 1", "_SSLContext", args[0]);
        return nullptr;
    }
    SSL_CTX *ctx = reinterpret_cast<ContextObject *>(args[0])->ssl_ctx;
    STACK_OF(X509) *chain = readChain(st, args[1]);
    if (!chain) return nullptr;
    X509 *leaf = sk_X509_shift(chain);
    X509_STORE_CTX *vctx = X509_STORE_CTX_new();
    // Stays -1 only when the setup fails. After a verification it holds an X509_V_* code, where 0
    // (X509_V_OK) means the chain was accepted.
    int code = -1;
    if (vctx && X509_STORE_CTX_init(vctx, SSL_CTX_get_cert_store(ctx), leaf, chain)) {
        // Copies the context's verification settings, such as flags and depth, into this run,
        // because the store alone doesn't carry them.
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(vctx), SSL_CTX_get0_param(ctx));
        // The callback the context hands every connection.
        X509_STORE_CTX_set_verify_cb(vctx, SSL_CTX_get_verify_callback(ctx));
        X509_verify_cert(vctx);
        code = X509_STORE_CTX_get_error(vctx);
    }
    // The store context only borrows leaf and chain, so it goes first. The leaf was shifted off
    // the stack and needs its own free.
    X509_STORE_CTX_free(vctx);
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    if (code < 0) return raiseFromQueue(st, 401);
    // A refused chain is a result here, not an exception, so whatever the verification queued is
    // dropped and the code returned.
    ERR_clear_error();
    return KvLong_FromLong(code);
}

KvObject *testHandshake(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    auto *st = static_cast<SslModuleState *>(KvModule_GetState(module));
    if (!_KvArg_CheckPositional("_test_handshake", nargs, 2, 3)) return nullptr;
    for (int i = 0; i < 2; i++) {
        if (KvObject_IsInstance(args[i], reinterpret_cast<KvObject *>(st->context_type)) <= 0) {
            _KvArg_BadArgument("_test_handshake", i ? "argument 2" : "argument 1", "_SSLContext", args[i]);
            return nullptr;
        }
    }
    KvObject *hostname = nargs > 2 ? args[2] : Kv_None;
    const char *host = nullptr;
    if (hostname != Kv_None && !(host = KvUnicode_AsUTF8AndSize(hostname, nullptr))) return nullptr;
    auto *clientCtx = reinterpret_cast<ContextObject *>(args[0]);
    auto *serverCtx = reinterpret_cast<ContextObject *>(args[1]);
    SSL *client = SSL_new(clientCtx->ssl_ctx);
    SSL *server = SSL_new(serverCtx->ssl_ctx);
    BIO *clientBio = nullptr, *serverBio = nullptr;
    // Size 0 picks OpenSSL's default buffer size. What one half of the pair writes, the other half
    // reads.
    if (!client || !server || !BIO_new_bio_pair(&clientBio, 0, &serverBio, 0)) {
        SSL_free(client);
        SSL_free(server);
        return raiseFromQueue(st, 402);
    }
    // Each SSL takes over its half of the pair, used for both reading and writing, so SSL_free at
    // the end releases the BIOs too.
    SSL_set_bio(client, clientBio, clientBio);
    SSL_set_bio(server, serverBio, serverBio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    if (host) {
        // Null means the text is not an IP address. Only DNS names go into the server name
        // extension, and the failed parse leaves an error to clear.
        ASN1_OCTET_STRING *ip = a2i_IPADDRESS(host);
        if (!ip) {
            ERR_clear_error();
            SSL_set_tlsext_host_name(client, host);
        }
        if (clientCtx->check_hostname) {
            X509_VERIFY_PARAM *param = SSL_get0_param(client);
            // An address is matched as raw bytes, 4 for IPv4 or 16 for IPv6. For a name, length 0
            // tells OpenSSL to use strlen.
            if (ip) X509_VERIFY_PARAM_set1_ip(param, ASN1_STRING_get0_data(ip), ASN1_STRING_length(ip));
            else X509_VERIFY_PARAM_set1_host(param, host, 0);
        }
        ASN1_OCTET_STRING_free(ip);
    }
    int32_t eofSeen = 0;
    KvObject *result = nullptr;
    bool clientDone = false, serverDone = false;
    // Each round moves the handshake on by at least one flight; a handful always suffices.
    for (int round = 0; round < 16 && !(clientDone && serverDone); round++) {
        SSL *sides[2] = {client, server};
        bool *done[2] = {&clientDone, &serverDone};
        for (int i = 0; i < 2 && !result; i++) {
            if (*done[i]) continue;
            // Cleared first so that the errno handed to raiseIoError comes from this attempt.
            errno = 0;
            int rc = SSL_do_handshake(sides[i]);
            if (rc == 1) {
                *done[i] = true;
                continue;
            }
            int error = SSL_get_error(sides[i], rc);
            // Wanting I/O is normal, as the peer's answer isn't in the buffer yet. In a plain TLS
            // 1.3 run, round 0 carries the ClientHello and the server's flight, and round 1
            // finishes the client and then the server.
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
            ConnectionView view{sides[i], hostname, &eofSeen};
            raiseIoError(st, &view, IoErrorState{error, errno, 0}, nullptr, i ? 404 : 403);
            goto out;
        }
    }
    // Reached with a side still unfinished only after all 16 rounds. The result stays null and the
    // exception is set.
    if (!(clientDone && serverDone)) {
        raiseFromText(st, "handshake did not finish", 405);
    } else {
        const unsigned char *alpn = nullptr;
        unsigned int alpnLen = 0;
        SSL_get0_alpn_selected(client, &alpn, &alpnLen);
        // The alpn pointer refers to memory inside client, so the tuple must be built before
        // SSL_free. It holds the protocol version and the ALPN bytes, or None when no protocol was
        // agreed.
        result = alpn ? Kv_BuildValue("(sy#)", SSL_get_version(client), alpn, static_cast<Kv_ssize_t>(alpnLen))
                      : Kv_BuildValue("(sO)", SSL_get_version(client), Kv_None);
    }
out:
    SSL_free(client);
    SSL_free(server);
    return result;
}

}  // namespace kv::ssl

#endif  // KV_SSL_TEST_HOOKS
