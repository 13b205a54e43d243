// Modules/_ssl/ssl_load.cpp: loading a TLS context's own certificate chain and key, its trust
// anchors and Diffie-Hellman parameters, and what its trust store holds. OpenSSL reads files
// with the interpreter lock released; a password callback takes the lock back for the call.
#include "ssl_internal.h"

#include "../openssl_compat.h"
#include "winapi.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

namespace kv::ssl {
namespace {

// Marks the place where a load failed; the value goes to raiseFromQueue or raiseFromText together
// with the module state. The numbers are distinct, so the same OpenSSL error raised at two places
// can be told apart.
enum Site {
    kSiteKeyCheck = 301,
    kSiteCertChain = 302,
    kSiteVerifyLocations = 303,
    kSiteCadataBuffer = 304,
    kSiteCadataEmpty = 305,
    kSiteCadataRead = 306,
    kSiteDhRead = 307,
    kSiteDhSet = 308,
    kSiteDefaultPaths = 309,
};

ContextObject *asContext(KvObject *op) noexcept { return reinterpret_cast<ContextObject *>(op); }

/// What one load_cert_chain call hands its password callback.
struct PasswordInfo {
    // Rewritten each time the interpreter lock is let go. After a password callback it holds the
    // newest state, and loadCertChain must restore that one, not the one from before the load.
    KvThreadState *saved_thread_state;
    KvObject *callable;
    // Owned, allocated with KvMem_Malloc and not zero-terminated; size gives its length.
    char *password;
    int32_t size;
    int32_t failed;
};

/// Drops the private copy of the password; the bytes are wiped first so the secret does not
/// linger in freed memory.
void dropPassword(PasswordInfo *info) noexcept {
    // The wipe needs the old length, so size is reset only afterwards. A repeated call finds null
    // and frees nothing.
    if (info->password) {
        OPENSSL_cleanse(info->password, static_cast<size_t>(info->size));
        KvMem_Free(info->password);
    }
    info->password = nullptr;
    info->size = 0;
}

/// Takes a private copy of a password given as str, bytes or bytearray; false with
/// TypeError `message` for any other type.
bool setPassword(PasswordInfo *info, KvObject *value, const char *message) noexcept {
    // Set only for str. For bytes and bytearray, data points into value itself, so value must stay
    // alive until the copy is made.
    KvObject *utf8 = nullptr;
    const char *data;
    Kv_ssize_t len;
    if (KvUnicode_Check(value)) {
        utf8 = KvUnicode_AsUTF8String(value);
        if (!utf8) return false;
        data = KvBytes_AS_STRING(utf8);
        len = KvBytes_GET_SIZE(utf8);
    } else if (KvBytes_Check(value)) {
        data = KvBytes_AS_STRING(value);
        len = KvBytes_GET_SIZE(value);
    } else if (KvByteArray_Check(value)) {
        data = KvByteArray_AS_STRING(value);
        len = KvByteArray_GET_SIZE(value);
    } else {
        KvErr_SetString(KvExc_TypeError, message);
        return false;
    }
    bool ok = false;
    if (len > 2147483647) {
        KvErr_Format(KvExc_ValueError, "password cannot be longer than %d bytes", 2147483647);
    } else {
        // The callable may be asked twice in one load, for an encrypted chain file and then the
        // key, so the earlier copy goes first. If the allocation then fails, info is left with
        // null and 0.
        dropPassword(info);
        // An empty password still gets one byte, so a null result can only mean that memory ran
        // out.
        info->password = static_cast<char *>(KvMem_Malloc(len ? static_cast<size_t>(len) : 1));
        if (!info->password) {
            KvErr_SetString(KvExc_MemoryError, "unable to allocate password buffer");
        } else {
            std::memcpy(info->password, data, static_cast<size_t>(len));
            info->size = static_cast<int32_t>(len);
            ok = true;
        }
    }
    if (utf8) {
        // The encoded copy held the secret too.
        OPENSSL_cleanse(KvBytes_AS_STRING(utf8), static_cast<size_t>(KvBytes_GET_SIZE(utf8)));
        Kv_DECREF(utf8);
    }
    return ok;
}

// OpenSSL calls this during loadCertChain with the interpreter lock released, so both ways out
// must release it again. The result is the number of bytes put in buf, or -1 to fail the load.
// With neither callable nor password it returns 0, an empty password, and OpenSSL's own terminal
// prompt does not appear.
extern "C" int passwordCallback(char *buf, int size, int, void *userdata) {
    auto *info = static_cast<PasswordInfo *>(userdata);
    KvEval_RestoreThread(info->saved_thread_state);
    // An earlier call in this load already left an exception pending; the callable must not run on
    // top of it.
    if (info->failed) goto fail;
    if (info->callable) {
        KvObject *result = KvObject_CallNoArgs(info->callable);
        if (!result) goto fail;
        bool ok = setPassword(info, result, "password callback must return a string");
        Kv_DECREF(result);
        if (!ok) goto fail;
    }
    // With a buffer of 1024 bytes, a password of 1024 is copied and one of 1025 ends in
    // ValueError. No room is needed for a terminating zero, since the length is returned.
    if (info->size > size) {
        KvErr_Format(KvExc_ValueError, "password cannot be longer than %d bytes", size);
        goto fail;
    }
    info->saved_thread_state = KvEval_SaveThread();
    std::memcpy(buf, info->password, static_cast<size_t>(info->size));
    return info->size;
fail:
    info->saved_thread_state = KvEval_SaveThread();
    // Tells loadCertChain to keep the pending exception instead of building one from errno or
    // OpenSSL's queue.
    info->failed = 1;
    return -1;
}

/// Converts a path argument to the host form, replacing a TypeError by `message`.
bool pathArgument(KvObject *arg, const char *message, std::string *out) noexcept {
    if (hostPath(arg, out)) return true;
    // Only a wrong type is reworded; running out of memory, for instance, keeps its own exception.
    if (KvErr_ExceptionMatches(KvExc_TypeError)) {
        KvErr_Clear();
        KvErr_SetString(KvExc_TypeError, message);
    }
    return false;
}

}  // namespace

// Reads the chain, then the key, then checks that the two match, each step running only if the one
// before returned 1. A failure does not undo what an earlier step already put into the context.
KvObject *loadCertChain(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"certfile", "keyfile", "password", nullptr};
    KvObject *certArg, *keyArg = Kv_None, *passArg = Kv_None;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "O|OO:load_cert_chain", kwlist, &certArg, &keyArg,
                                     &passArg))
        return nullptr;
    ContextObject *self = asContext(op);
    SslModuleState *st = self->module_state;
    // Both errno and the error queue are consulted after a failure, so leftovers of earlier calls
    // would be blamed on this one.
    errno = 0;
    ERR_clear_error();
    std::string certfile, keyfile;
    if (!pathArgument(certArg, "certfile should be a valid filesystem path", &certfile)) return nullptr;
    bool haveKey = keyArg != Kv_None;
    if (haveKey && !pathArgument(keyArg, "keyfile should be a valid filesystem path", &keyfile)) return nullptr;

    PasswordInfo info{nullptr, nullptr, nullptr, 0, 0};
    if (passArg != Kv_None) {
        if (KvCallable_Check(passArg)) info.callable = passArg;
        else if (!setPassword(&info, passArg, "password should be a string or callable")) return nullptr;
    }

    KvMutex_Lock(&self->context_lock);
    SSL_CTX *ctx = self->ssl_ctx;
    // The callback belongs to the whole context, and its user data will point at info on this
    // stack. Both must be put back before returning, so there is no return between here and the
    // unlock.
    pem_password_cb *oldCb = SSL_CTX_get_default_passwd_cb(ctx);
    void *oldData = SSL_CTX_get_default_passwd_cb_userdata(ctx);
    SSL_CTX_set_default_passwd_cb(ctx, passwordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &info);

    // step records how far the load got: 0 for the chain, 1 for the key, 2 for the match check.
    int step = 0, rc;
    info.saved_thread_state = KvEval_SaveThread();
    rc = SSL_CTX_use_certificate_chain_file(ctx, certfile.c_str());
    if (rc == 1) {
        step = 1;
        rc = SSL_CTX_use_PrivateKey_file(ctx, haveKey ? keyfile.c_str() : certfile.c_str(), SSL_FILETYPE_PEM);
    }
    if (rc == 1) {
        step = 2;
        rc = SSL_CTX_check_private_key(ctx);
    }
    // Taken before the interpreter lock is reacquired, which could change errno.
    int savedErrno = errno;
    KvEval_RestoreThread(info.saved_thread_state);

    KvObject *result = Kv_None;
    if (rc != 1) {
        result = nullptr;
        // The match check opens no file, so errno says nothing about it and the queue gives the
        // reason.
        if (step == 2) {
            raiseFromQueue(st, kSiteKeyCheck);
        } else if (info.failed) {
            // The exception raised inside the password callback stands.
        } else if (savedErrno != 0) {
            errno = kv::win::CrtErrnoFromHost(savedErrno);
            // The key file is named only if it was given and was the one being read. Without
            // keyfile the key comes from certfile, so certfile is named at both steps.
            KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, step == 1 && haveKey ? keyArg : certArg);
        } else {
            raiseFromQueue(st, kSiteCertChain);
        }
        ERR_clear_error();
    }
    SSL_CTX_set_default_passwd_cb(ctx, oldCb);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, oldData);
    KvMutex_Unlock(&self->context_lock);
    dropPassword(&info);
    return result;
}

namespace {

/// Adds the certificates in `data` (PEM text or DER) to the context's store; -1 with the
/// error set.
int loadCertData(ContextObject *self, const char *data, Kv_ssize_t len, bool pem) noexcept {
    SslModuleState *st = self->module_state;
    if (len <= 0) {
        KvErr_SetString(KvExc_ValueError, "Empty certificate data");
        return -1;
    }
    if (len > 2147483647) {
        KvErr_SetString(KvExc_OverflowError, "Certificate data is too long.");
        return -1;
    }
    // The BIO reads data in place without copying it, so the caller must keep the bytes alive
    // until this returns. Its length is an int, hence the limit above.
    BIO *bio = BIO_new_mem_buf(data, static_cast<int>(len));
    if (!bio) {
        raiseFromText(st, "Can't allocate buffer", kSiteCadataBuffer);
        return -1;
    }
    X509_STORE *store = SSL_CTX_get_cert_store(self->ssl_ctx);
    int loaded = 0;
    bool reachedEnd = false;
    for (;;) {
        X509 *cert;
        if (pem) {
            cert = PEM_read_bio_X509(bio, nullptr, SSL_CTX_get_default_passwd_cb(self->ssl_ctx),
                                     SSL_CTX_get_default_passwd_cb_userdata(self->ssl_ctx));
        } else {
            // At the end of DER input another d2i call would queue an error, so the end is looked
            // for first. PEM input has no such test and ends with a failed read instead.
            if (BIO_eof(bio)) {
                reachedEnd = true;
                break;
            }
            cert = d2i_X509_bio(bio, nullptr);
        }
        if (!cert) break;
        int ok = X509_STORE_add_cert(store, cert);
        // The store holds its own reference, so this one is dropped whether or not the add worked.
        X509_free(cert);
        if (!ok) {
            unsigned long err = ERR_peek_last_error();
            // A certificate that is already in the store counts as loaded, so giving the same data
            // twice is not an error.
            if (ERR_GET_LIB(err) == ERR_LIB_X509 && ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                ERR_clear_error();
            } else {
                break;
            }
        }
        loaded++;
    }
    BIO_free(bio);
    unsigned long err = ERR_peek_last_error();
    if (loaded == 0) {
        raiseFromText(st,
                      pem ? "no start line: cadata does not contain a certificate"
                          : "not enough data: cadata does not contain a certificate",
                      kSiteCadataEmpty);
        return -1;
    }
    // For PEM text with two certificates, the third read fails with "no start line" while loaded
    // is 2; that is the normal end. DER followed by stray bytes stops with reachedEnd false and
    // goes on to the error below, though the certificates added so far stay in the store.
    if (reachedEnd || (pem && ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
        ERR_clear_error();
        return 0;
    }
    if (err != 0) {
        raiseFromQueue(st, kSiteCadataRead);
        return -1;
    }
    return 0;
}

}  // namespace

// cadata is added first, then cafile and capath together. If the second part fails, the
// certificates from cadata remain in the store.
KvObject *loadVerifyLocations(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"cafile", "capath", "cadata", nullptr};
    KvObject *cafileArg = Kv_None, *capathArg = Kv_None, *cadataArg = Kv_None;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "|OOO:load_verify_locations", kwlist, &cafileArg,
                                     &capathArg, &cadataArg))
        return nullptr;
    ContextObject *self = asContext(op);
    errno = 0;
    bool haveFile = cafileArg != Kv_None, havePath = capathArg != Kv_None, haveData = cadataArg != Kv_None;
    if (!haveFile && !havePath && !haveData) {
        KvErr_SetString(KvExc_TypeError, "cafile, capath and cadata cannot be all omitted");
        return nullptr;
    }
    std::string cafile, capath;
    // Both paths are converted before anything is added, so an unusable path argument leaves the
    // store as it was.
    if (haveFile && !pathArgument(cafileArg, "cafile should be a valid filesystem path", &cafile)) return nullptr;
    if (havePath && !pathArgument(capathArg, "capath should be a valid filesystem path", &capath)) return nullptr;

    if (haveData) {
        if (KvUnicode_Check(cadataArg)) {
            KvObject *ascii = KvUnicode_AsASCIIString(cadataArg);
            if (!ascii) {
                if (KvErr_ExceptionMatches(KvExc_UnicodeEncodeError)) {
                    KvErr_Clear();
                    KvErr_SetString(KvExc_TypeError, "cadata should be an ASCII string or a bytes-like object");
                }
                return nullptr;
            }
            int rc = loadCertData(self, KvBytes_AS_STRING(ascii), KvBytes_GET_SIZE(ascii), true);
            Kv_DECREF(ascii);
            if (rc < 0) return nullptr;
        } else if (KvObject_CheckBuffer(cadataArg)) {
            KvBufferView view{};
            // This request also accepts strided and many-dimensional buffers, which lets the test
            // below refuse them with its own message.
            if (KvObject_GetBuffer(cadataArg, &view, KvBUF_FULL_RO) < 0) return nullptr;
            // The loader reads the bytes straight from data, so a strided view would be misread.
            if (view.ndim > 1 || !KvBuffer_IsContiguous(&view, 'C')) {
                KvBuffer_Release(&view);
                KvErr_SetString(KvExc_TypeError, "cadata should be a contiguous buffer with a single dimension");
                return nullptr;
            }
            // The argument's type picks the format: str is read as PEM, a buffer as DER. PEM text
            // passed as bytes is therefore parsed as DER and refused.
            int rc = loadCertData(self, static_cast<const char *>(view.data), view.byte_len, false);
            KvBuffer_Release(&view);
            if (rc < 0) return nullptr;
        } else {
            KvErr_SetString(KvExc_TypeError, "cadata should be an ASCII string or a bytes-like object");
            return nullptr;
        }
    }

    if (haveFile || havePath) {
        int rc;
        int savedErrno;
        Kv_BEGIN_ALLOW_THREADS
        KvMutex_Lock(&self->context_lock);
        // context_lock is waited for with the interpreter lock released, so a holder that needs
        // the interpreter back can finish.
        rc = SSL_CTX_load_verify_locations(self->ssl_ctx, haveFile ? cafile.c_str() : nullptr,
                                           havePath ? capath.c_str() : nullptr);
        // Saved before the unlock and before the interpreter lock returns, as either could
        // overwrite it.
        savedErrno = errno;
        KvMutex_Unlock(&self->context_lock);
        Kv_END_ALLOW_THREADS
        if (rc != 1) {
            if (savedErrno != 0) {
                errno = kv::win::CrtErrnoFromHost(savedErrno);
                KvErr_SetFromErrno(KvExc_OSError);
            } else {
                raiseFromQueue(self->module_state, kSiteVerifyLocations);
            }
            ERR_clear_error();
            return nullptr;
        }
    }
    Kv_RETURN_NONE;
}

KvObject *loadDhParams(KvObject *op, KvObject *path) noexcept {
    ContextObject *self = asContext(op);
    FILE *f = Kv_fopen(path, "rb");
    if (!f) return nullptr;
    // Reset after the open, so that a value left by Kv_fopen is not taken for a read error.
    errno = 0;
    DH *dh;
    Kv_BEGIN_ALLOW_THREADS
    // The DH interface is the only reader of the "DH PARAMETERS" form that hands the
    // parameters straight to the context; it is kept though OpenSSL 3 marks it old.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    dh = PEM_read_DHparams(f, nullptr, nullptr, nullptr);
#pragma GCC diagnostic pop
    std::fclose(f);
    Kv_END_ALLOW_THREADS
    if (!dh) {
        if (errno != 0) {
            ERR_clear_error();
            errno = kv::win::CrtErrnoFromHost(errno);
            return KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, path);
        }
        return raiseFromQueue(self->module_state, kSiteDhRead);
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The context keeps its own hold on the parameters, so dh is freed here on success and failure
    // alike.
    long ok = SSL_CTX_set_tmp_dh(self->ssl_ctx, dh);
    DH_free(dh);
#pragma GCC diagnostic pop
    if (!ok) return raiseFromQueue(self->module_state, kSiteDhSet);
    Kv_RETURN_NONE;
}

KvObject *setDefaultVerifyPaths(KvObject *op, KvObject *) noexcept {
    ContextObject *self = asContext(op);
    int rc;
    Kv_BEGIN_ALLOW_THREADS
    rc = SSL_CTX_set_default_verify_paths(self->ssl_ctx);
    Kv_END_ALLOW_THREADS
    if (!rc) return raiseFromQueue(self->module_state, kSiteDefaultPaths);
    Kv_RETURN_NONE;
}

KvObject *certStoreStats(KvObject *op, KvObject *) noexcept {
    STACK_OF(X509_OBJECT) *objs = osslcompat::storeObjects(SSL_CTX_get_cert_store(asContext(op)->ssl_ctx));
    if (!objs) {
        KvErr_SetString(KvExc_MemoryError, "failed to query cert store");
        return nullptr;
    }
    // ca counts a subset of x509: three certificates, two of them CAs, and one revocation list
    // give x509 3, crl 1, x509_ca 2.
    long x509 = 0, crl = 0, ca = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objs); i++) {
        X509_OBJECT *obj = sk_X509_OBJECT_value(objs, i);
        switch (X509_OBJECT_get_type(obj)) {
            case X509_LU_X509:
                x509++;
                if (X509_check_ca(X509_OBJECT_get0_X509(obj))) ca++;
                break;
            case X509_LU_CRL: crl++; break;
            default: break;
        }
    }
    // The stack is ours and holds its own references; freeing it leaves the store's content
    // untouched.
    sk_X509_OBJECT_pop_free(objs, X509_OBJECT_free);
    return Kv_BuildValue("{sisisi}", "x509", static_cast<int>(x509), "crl", static_cast<int>(crl), "x509_ca",
                         static_cast<int>(ca));
}

KvObject *getCaCerts(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"binary_form", nullptr};
    int binary = 0;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "|p:get_ca_certs", kwlist, &binary)) return nullptr;
    ContextObject *self = asContext(op);
    STACK_OF(X509_OBJECT) *objs = osslcompat::storeObjects(SSL_CTX_get_cert_store(self->ssl_ctx));
    if (!objs) {
        KvErr_SetString(KvExc_MemoryError, "failed to query cert store");
        return nullptr;
    }
    KvObject *list = KvList_New(0);
    // A failed item clears list, which ends the loop. The stack is still freed, and null is
    // returned with the exception set.
    for (int i = 0; list && i < sk_X509_OBJECT_num(objs); i++) {
        X509_OBJECT *obj = sk_X509_OBJECT_value(objs, i);
        if (X509_OBJECT_get_type(obj) != X509_LU_X509) continue;
        X509 *cert = X509_OBJECT_get0_X509(obj);
        if (!X509_check_ca(cert)) continue;
        KvObject *item = binary ? certificateToDer(self->module_state, cert)
                                : decodeCertificate(self->module_state, cert);
        if (!item || KvList_Append(list, item) < 0) Kv_CLEAR(list);
        Kv_XDECREF(item);
    }
    sk_X509_OBJECT_pop_free(objs, X509_OBJECT_free);
    return list;
}

}  // namespace kv::ssl
