// Modules/_ssl/ssl_callbacks.cpp: the context's server-name and pre-shared-key callables and
// the trampolines OpenSSL calls during a handshake. A trampoline runs inside an OpenSSL call
// made with the interpreter lock released, so it takes the lock itself, and no exception
// ever escapes into OpenSSL: each is reported through the unraisable hook or becomes a
// refusal.
#include "ssl_internal.h"

#include <openssl/err.h>

#include <cstring>

namespace kv::ssl {
namespace {

// These values are passed to raiseFromText as the last argument, one per setter, so the two
// refusals stay distinguishable. Keep them distinct.
enum Site {
    kSitePskClient = 701,
    kSitePskServer = 702,
};

// Compared with a context's protocol field. A client-only context refuses the server-name and PSK
// server callables, and a server-only context refuses the PSK client callable.
constexpr int kProtocolTlsClient = 16, kProtocolTlsServer = 17;

ContextObject *asContext(KvObject *op) noexcept { return reinterpret_cast<ContextObject *>(op); }

// Runs the context's server-name callable and turns its outcome into OpenSSL's return code and
// alert. With no connection or no callable the name is accepted. Otherwise a None result accepts
// it, and an integer result refuses with that number as the alert.
extern "C" int servernameTrampoline(SSL *ssl, int *alert, void *) {
    // Read before anything else: the name belongs to the ClientHello being processed.
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    KvGILState_STATE gil = KvGILState_Ensure();
    ConnectionObject *conn = connectionOf(ssl);
    if (!conn) {
        KvGILState_Release(gil);
        return SSL_TLSEXT_ERR_OK;
    }
    // The callable may give the connection another context while it runs. This extra reference
    // keeps the context it was started from alive until the end.
    auto *ctx = reinterpret_cast<ContextObject *>(Kv_NewRef(reinterpret_cast<KvObject *>(conn->context)));
    int code = SSL_TLSEXT_ERR_OK;
    KvObject *callable = ctx->server_name_callback;
    if (callable) {
        // The callable may replace or clear sni_callback on this same context, which would drop
        // the field's reference in the middle of the call.
        Kv_INCREF(callable);
        KvObject *sock = callbackSocketOf(conn);
        KvObject *result = nullptr;
        bool called = false;
        // Refusal is the starting point: code and alert already describe a fatal internal error,
        // so a branch that fails need not set the code, and a None result is what turns it back to
        // OK.
        code = SSL_TLSEXT_ERR_ALERT_FATAL;
        *alert = SSL_AD_INTERNAL_ERROR;
        if (!sock) {
            // The owner or the socket is gone: refuse without a report.
        } else if (!name) {
            // A client that sent no server name still reaches the callable, which then gets None
            // in place of the text.
            result = KvObject_CallFunctionObjArgs(callable, sock, Kv_None, ctx, nullptr);
            called = true;
        } else {
            // The name goes through a bytes object so that, when strict ASCII decoding fails, the
            // report can show the raw bytes with %R.
            KvObject *bytes = KvBytes_FromString(name);
            KvObject *text =
                bytes ? KvUnicode_DecodeASCII(KvBytes_AS_STRING(bytes), KvBytes_GET_SIZE(bytes), "strict") : nullptr;
            if (!bytes) {
                KvErr_FormatUnraisable("Exception ignored in ssl servername callback");
            } else if (!text) {
                KvErr_FormatUnraisable("Exception ignored in ssl servername callback while decoding name %R", bytes);
            } else {
                result = KvObject_CallFunctionObjArgs(callable, sock, text, ctx, nullptr);
                called = true;
            }
            Kv_XDECREF(text);
            Kv_XDECREF(bytes);
        }
        // A null result alone is ambiguous, since it is also null when the socket was gone or the
        // name did not decode. The called flag limits this report and the handshake-failure alert
        // to a call that raised.
        if (called && !result) {
            KvErr_FormatUnraisable("Exception ignored in ssl servername callback while calling set SNI callback %R",
                                   callable);
            *alert = SSL_AD_HANDSHAKE_FAILURE;
        } else if (result == Kv_None) {
            code = SSL_TLSEXT_ERR_OK;
        } else if (result) {
            // The code stays fatal here and the integer merely selects the alert: a callable that
            // returns 40 refuses the handshake with alert 40.
            long value = KvLong_AsLong(result);
            // -1 is both a possible value and the conversion's error marker, so the pending
            // exception decides which one it is.
            if (value == -1 && KvErr_Occurred()) {
                KvErr_FormatUnraisable(
                    "Exception ignored in ssl servername callback while calling set SNI callback (result=%R)", result);
                *alert = SSL_AD_INTERNAL_ERROR;
            } else {
                *alert = static_cast<int>(value);
            }
        }
        Kv_XDECREF(result);
        Kv_XDECREF(sock);
        Kv_DECREF(callable);
    }
    // The references are dropped before the lock is released, because a decref may run a
    // destructor.
    Kv_DECREF(reinterpret_cast<KvObject *>(ctx));
    KvGILState_Release(gil);
    return code;
}

/// The text of a hint or identity OpenSSL hands over: None when absent or empty, else
/// decoded as UTF-8; null (error cleared) when it does not decode.
KvObject *optionalText(const char *text) noexcept {
    if (!text || !*text) Kv_RETURN_NONE;
    KvObject *res = KvUnicode_DecodeUTF8(text, static_cast<Kv_ssize_t>(std::strlen(text)), "strict");
    if (!res) KvErr_Clear();
    return res;
}

// Asks the context's callable for an (identity, psk) pair and copies both into OpenSSL's buffers.
// The return value is the key length in bytes, and 0 means no key.
extern "C" unsigned int pskClientTrampoline(SSL *ssl, const char *hint, char *identity, unsigned int maxIdentity,
                                            unsigned char *psk, unsigned int maxPsk) {
    KvGILState_STATE gil = KvGILState_Ensure();
    unsigned int result = 0;
    ConnectionObject *conn = connectionOf(ssl);
    KvObject *callable = conn && conn->context ? conn->context->psk_client_cb : nullptr;
    // Held for the whole call, so the callable survives even if it calls set_psk_client_callback
    // and replaces itself.
    Kv_XINCREF(callable);
    // Declared and nulled ahead of the first goto: C++ forbids jumping over an initialisation, and
    // the shared cleanup must be able to run from any exit.
    KvObject *hintObj = nullptr, *answer = nullptr, *identityBytes = nullptr;
    KvBufferView key{};
    bool haveKey = false;
    // No exception is set on this path, nor when the hint fails to decode, so both end as a silent
    // refusal.
    if (!callable) goto fail;
    hintObj = optionalText(hint);
    if (!hintObj) goto fail;
    answer = KvObject_CallOneArg(callable, hintObj);
    if (!answer) goto fail;
    if (!KvTuple_Check(answer) || KvTuple_GET_SIZE(answer) != 2) {
        KvErr_SetString(KvExc_TypeError, "the PSK client callback must return an (identity, psk) tuple");
        goto fail;
    }
    {
        // Borrowed from the tuple, as is the key item below; answer keeps both alive until the
        // cleanup.
        KvObject *id = KvTuple_GET_ITEM(answer, 0);
        if (id == Kv_None) {
            identityBytes = KvBytes_FromStringAndSize(nullptr, 0);
        } else if (KvUnicode_Check(id)) {
            identityBytes = KvUnicode_AsUTF8String(id);
        } else if (KvBytes_Check(id)) {
            // The other two branches create a new object, so a reference is taken here to let the
            // cleanup release identityBytes in the same way.
            identityBytes = Kv_NewRef(id);
        } else {
            KvErr_Format(KvExc_TypeError, "PSK identity must be str, bytes or None, not %T", id);
        }
        if (!identityBytes) goto fail;
        // Accepts any object that exports a simple contiguous buffer, not just bytes. An exported
        // buffer must be released, which haveKey records for the cleanup.
        if (KvObject_GetBuffer(KvTuple_GET_ITEM(answer, 1), &key, KvBUF_SIMPLE) < 0) goto fail;
        haveKey = true;
        // The identity needs one byte more than its length for the terminator: with maxIdentity
        // 128, 127 bytes fit and 128 are refused. The key has no terminator and may fill maxPsk
        // exactly.
        size_t idLen = static_cast<size_t>(KvBytes_GET_SIZE(identityBytes));
        // Too long for OpenSSL's buffers: no PSK, and nothing to report.
        if (idLen + 1 > maxIdentity || static_cast<size_t>(key.byte_len) > maxPsk) goto fail;
        std::memcpy(psk, key.data, static_cast<size_t>(key.byte_len));
        std::memcpy(identity, KvBytes_AS_STRING(identityBytes), idLen);
        identity[idLen] = '\0';
        // Assigned after both copies have succeeded, so an earlier jump to fail still returns 0.
        result = static_cast<unsigned int>(key.byte_len);
    }
    goto out;
fail:
    if (KvErr_Occurred())
        KvErr_FormatUnraisable("Exception ignored in ssl PSK client callback while calling callback %R",
                               callable ? callable : Kv_None);
out:
    if (haveKey) KvBuffer_Release(&key);
    Kv_XDECREF(identityBytes);
    Kv_XDECREF(answer);
    Kv_XDECREF(hintObj);
    Kv_XDECREF(callable);
    KvGILState_Release(gil);
    return result;
}

// The server-side counterpart: maps the client's identity to a key and returns its length, or 0
// for no key. Unlike the client version, it requires the callable to return bytes.
extern "C" unsigned int pskServerTrampoline(SSL *ssl, const char *identity, unsigned char *psk,
                                            unsigned int maxPsk) {
    KvGILState_STATE gil = KvGILState_Ensure();
    unsigned int result = 0;
    ConnectionObject *conn = connectionOf(ssl);
    KvObject *callable = conn && conn->context ? conn->context->psk_server_cb : nullptr;
    Kv_XINCREF(callable);
    KvObject *idObj = nullptr, *answer = nullptr;
    char *data;
    Kv_ssize_t len;
    if (!callable) goto fail;
    idObj = optionalText(identity);
    if (!idObj) goto fail;
    answer = KvObject_CallOneArg(callable, idObj);
    // For a non-bytes answer the conversion itself raises, and fail reports it. On success data
    // points into answer, so the copy must come before answer is released.
    if (!answer || KvBytes_AsStringAndSize(answer, &data, &len) < 0) goto fail;
    // A key that is too long is refused without a report, as no exception is pending; a length
    // equal to maxPsk still fits.
    if (static_cast<size_t>(len) > maxPsk) goto fail;
    std::memcpy(psk, data, static_cast<size_t>(len));
    result = static_cast<unsigned int>(len);
    goto out;
fail:
    if (KvErr_Occurred())
        KvErr_FormatUnraisable("Exception ignored in ssl PSK server callback while calling callback %R",
                               callable ? callable : Kv_None);
out:
    Kv_XDECREF(answer);
    Kv_XDECREF(idObj);
    Kv_XDECREF(callable);
    KvGILState_Release(gil);
    return result;
}

}  // namespace

KvObject *getSniCallback(KvObject *op, void *) noexcept {
    KvObject *cb = asContext(op)->server_name_callback;
    return Kv_NewRef(cb ? cb : Kv_None);
}

// Setter for sni_callback: a null value is an attempt to delete the attribute, and None is the way
// to remove the callback.
int setSniCallback(KvObject *op, KvObject *value, void *) noexcept {
    ContextObject *self = asContext(op);
    if (!value) {
        KvErr_Format(KvExc_AttributeError, "attribute 'sni_callback' of '%.100s' objects cannot be deleted",
                     KV_TYPE(op)->tp_name);
        return -1;
    }
    if (self->protocol == kProtocolTlsClient) {
        KvErr_SetString(KvExc_ValueError, "sni_callback cannot be set on TLS_CLIENT context");
        return -1;
    }
    if (KvCallable_Check(value)) {
        // The field is filled before the trampoline is installed, so the trampoline finds a
        // callable when it reads the field.
        Kv_XSETREF(self->server_name_callback, Kv_NewRef(value));
        SSL_CTX_set_tlsext_servername_callback(self->ssl_ctx, servernameTrampoline);
        return 0;
    }
    // Anything else first removes the callback; only None is then accepted.
    SSL_CTX_set_tlsext_servername_callback(self->ssl_ctx, nullptr);
    Kv_CLEAR(self->server_name_callback);
    if (value != Kv_None) {
        KvErr_SetString(KvExc_TypeError, "not a callable object");
        return -1;
    }
    return 0;
}

// None removes the callable. The protocol and type checks come before any change, so a refused
// call leaves the earlier callable in place.
KvObject *setPskClientCallback(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"callback", nullptr};
    KvObject *callback;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "O:set_psk_client_callback", kwlist, &callback))
        return nullptr;
    ContextObject *self = asContext(op);
    if (self->protocol == kProtocolTlsServer)
        return raiseFromText(self->module_state, "Cannot add PSK client callback to a PROTOCOL_TLS_SERVER context",
                             kSitePskClient);
    if (callback != Kv_None && !KvCallable_Check(callback)) {
        KvErr_SetString(KvExc_TypeError, "callback must be callable");
        return nullptr;
    }
    Kv_XSETREF(self->psk_client_cb, callback == Kv_None ? nullptr : Kv_NewRef(callback));
    // Installed according to the field just stored. With None the hook is removed from OpenSSL
    // too, rather than left to find an empty field.
    SSL_CTX_set_psk_client_callback(self->ssl_ctx, self->psk_client_cb ? pskClientTrampoline : nullptr);
    Kv_RETURN_NONE;
}

KvObject *setPskServerCallback(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"callback", "identity_hint", nullptr};
    KvObject *callback, *hintObj = Kv_None;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "O|O:set_psk_server_callback", kwlist, &callback, &hintObj))
        return nullptr;
    const char *hint = nullptr;
    if (hintObj != Kv_None) {
        if (!KvUnicode_Check(hintObj)) {
            _KvArg_BadArgument("set_psk_server_callback", "argument 'identity_hint'", "str or None", hintObj);
            return nullptr;
        }
        Kv_ssize_t len;
        // The pointer belongs to hintObj, which the caller's arguments keep alive during this
        // call.
        hint = KvUnicode_AsUTF8AndSize(hintObj, &len);
        if (!hint) return nullptr;
        // OpenSSL takes the hint as a C string and would cut it at a null. "a\0b" has length 3 but
        // strlen gives 1, so it is rejected.
        if (static_cast<size_t>(len) != std::strlen(hint)) {
            KvErr_SetString(KvExc_ValueError, "embedded null character");
            return nullptr;
        }
    }
    ContextObject *self = asContext(op);
    if (self->protocol == kProtocolTlsClient)
        return raiseFromText(self->module_state, "Cannot add PSK server callback to a PROTOCOL_TLS_CLIENT context",
                             kSitePskServer);
    if (callback == Kv_None) {
        // Removing the callback also removes the hint, even if the caller passed one.
        hint = nullptr;
    } else if (!KvCallable_Check(callback)) {
        KvErr_SetString(KvExc_TypeError, "callback must be callable");
        return nullptr;
    }
    // Done before the callable is swapped: if OpenSSL rejects the hint, the earlier callable and
    // hook stay as they were. The error queue is then emptied so that a later operation does not
    // pick up this failure.
    if (SSL_CTX_use_psk_identity_hint(self->ssl_ctx, hint) != 1) {
        ERR_clear_error();
        KvErr_SetString(KvExc_ValueError, "failed to set identity hint");
        return nullptr;
    }
    Kv_XSETREF(self->psk_server_cb, callback == Kv_None ? nullptr : Kv_NewRef(callback));
    SSL_CTX_set_psk_server_callback(self->ssl_ctx, self->psk_server_cb ? pskServerTrampoline : nullptr);
    Kv_RETURN_NONE;
}

}  // namespace kv::ssl
