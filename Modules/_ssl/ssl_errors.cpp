// Modules/_ssl/ssl_errors.cpp: the TLS exception classes, the tables that name OpenSSL's
// library and reason codes, and the builder that turns an OpenSSL error code into one
// exception with its library and reason names.
#include "ssl_internal.h"

#include "winapi.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>

namespace kv::ssl {
namespace {

// The module's own error numbers beside OpenSSL's SSL_ERROR_* values.
constexpr int kErrorEof = 8;
// Given to an error whose SSL_get_error answer has no case of its own in raiseIoError, so the
// exception still carries a defined number.
constexpr int kErrorInvalidCode = 10;

// One row of either generated table. buildCodeTables reads all three fields of the reason rows,
// but only `name` and `library` of the library rows.
struct ErrorNameRow {
    const char *name;
    int library;
    int reason;
};

#include "ssl_error_tables.inc"

/// The str of an SSLError: its strerror when that is a str (the message built here), else
/// the str of its arguments.
KvObject *sslErrorStr(KvObject *self) noexcept {
    // The cast holds because SSLError derives from OSError and its spec gives instances exactly
    // that record's size. raiseSslError calls the class with a number and a message, which OSError
    // stores as errno and strerror, so the message shows without OSError's own errno prefix.
    // raiseDirect passes one argument, which leaves strerror unset and takes the second path.
    auto *err = reinterpret_cast<KvOSErrorObject *>(self);
    if (err->strerror && KvUnicode_Check(err->strerror)) return Kv_NewRef(err->strerror);
    return KvObject_Str(err->args);
}

// The zero entry ends the array; the type builder reads slots until it meets it.
KvSlotEntry sslErrorSlots[] = {
    {Kv_tp_doc, const_cast<char *>("An error occurred in the SSL implementation.")},
    {Kv_tp_str, reinterpret_cast<void *>(sslErrorStr)},
    {0, nullptr},
};

// The size equals OSError's record, so no fields are added. BASETYPE must stay, as
// addExceptionClasses derives the other classes from this one. IMMUTABLETYPE locks the class only:
// raiseSslError still sets attributes on instances.
KvType_Spec sslErrorSpec = {"ssl.SSLError", static_cast<int32_t>(sizeof(KvOSErrorObject)), 0,
                            Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE, sslErrorSlots};

/// Splits an OpenSSL 3 code: a set top bit marks an operating-system error (library SYS,
/// the errno in the low 31 bits).
void splitCode(unsigned long code, int *library, int *reason) noexcept {
    // For example, 0x0A000086 has a clear top bit: shifting by 23 gives library 20 and the low 23
    // bits give reason 134. 0x80000068 has it set and gives ERR_LIB_SYS with errno 104.
    if (code & 0x80000000UL) {
        *library = ERR_LIB_SYS;
        *reason = static_cast<int>(code & 0x7FFFFFFFUL);
    } else {
        *library = static_cast<int>((code >> 23) & 0xFF);
        *reason = static_cast<int>(code & 0x7FFFFFUL);
    }
}

/// Looks `key` up in `table`; 0 with *name null when absent, -1 on a lookup failure.
int lookupName(KvObject *table, KvObject *key, KvObject **name) noexcept {
    *name = nullptr;
    // Callers build the key inside the call, so a null key means that step failed and has already
    // set the exception.
    if (!key) return -1;
    // A found entry arrives as a new reference that the caller must release. The key is released
    // on every outcome, and found and absent both become 0, so callers tell them apart by `*name`.
    int rc = KvDict_GetItemRef(table, key, name);
    Kv_DECREF(key);
    return rc < 0 ? -1 : 0;
}

}  // namespace

// Builds the message in order: "[library: reason] ", the text, ": " and the verify message, then
// the site. It then creates the exception, attaches the attributes and sets it. A failing step
// jumps to `done`, leaving that step's own exception set in place of the TLS error.
KvObject *raiseSslError(SslModuleState *st, const ConnectionView *conn, KvObject *cls, int number,
                        const char *text, int site, unsigned long code) noexcept {
    // Done before anything can fail, so the connection remembers the broken stream even if
    // building the exception does not succeed.
    if (number == kErrorEof && conn && conn->eof_seen) *conn->eof_seen = 1;
    // Everything released at `done` starts as null and is declared before the first goto, since
    // C++ forbids a jump past an initialization and the cleanup must accept values never filled
    // in.
    KvObject *reasonName = nullptr, *libraryName = nullptr, *verifyCode = nullptr, *verifyMessage = nullptr;
    KvObject *exc = nullptr;
    std::string message;
    if (code != 0) {
        int library, reason;
        splitCode(code, &library, &reason);
        // Absence from a table is no error: the name stays null, is left out of the message and
        // becomes None in the attribute. Only a real lookup failure stops the build.
        if (lookupName(st->error_code_names, Kv_BuildValue("(ii)", library, reason), &reasonName) < 0 ||
            lookupName(st->library_names, KvLong_FromLong(library), &libraryName) < 0)
            goto done;
        // A caller's text wins over OpenSSL's. The result can still be null for a code OpenSSL has
        // no text for, which the "unknown error" fallback below handles.
        if (!text) text = ERR_reason_error_string(code);
    }
    // Needs both the connection and this exact class, because the verify result is stored in the
    // SSL object. Without them verifyCode and verifyMessage stay null and their attributes are not
    // set.
    if (conn && cls == st->cert_verification_error) {
        long result = SSL_get_verify_result(conn->ssl);
        verifyCode = KvLong_FromLong(static_cast<int>(result));
        if (!verifyCode) goto done;
        // The two mismatch results get their own wording so that the message names the expected
        // host or address. `%S` formats an object through its str, so a hostname of None is
        // accepted too.
        if (result == X509_V_ERR_HOSTNAME_MISMATCH) {
            verifyMessage = KvUnicode_FromFormat("Hostname mismatch, certificate is not valid for '%S'.",
                                                 conn->server_hostname);
        } else if (result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            verifyMessage = KvUnicode_FromFormat("IP address mismatch, certificate is not valid for '%S'.",
                                                 conn->server_hostname);
        } else {
            const char *why = X509_verify_cert_error_string(result);
            verifyMessage = why ? KvUnicode_FromString(why) : Kv_NewRef(Kv_None);
        }
        if (!verifyMessage) goto done;
    }
    // The prefix depends on the library name: a known reason in an unknown library is not shown in
    // the message, though it still reaches the `reason` attribute.
    if (libraryName) {
        const char *lib = KvUnicode_AsUTF8AndSize(libraryName, nullptr);
        // The empty string keeps the null check below meaning only "conversion failed" when there
        // is no reason name. Both pointers refer to memory owned by the str objects, which live
        // until `done`.
        const char *why = reasonName ? KvUnicode_AsUTF8AndSize(reasonName, nullptr) : "";
        if (!lib || !why) goto done;
        message += "[";
        message += lib;
        if (reasonName) {
            message += ": ";
            message += why;
        }
        message += "] ";
    }
    if (text) {
        message += text;
    } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, "unknown error (0x%lx)", code);
        message += buf;
    }
    if (verifyMessage) {
        // Going through str lets the None stored for a missing verify text take the same path as a
        // real str.
        KvObject *shown = KvObject_Str(verifyMessage);
        const char *utf8 = shown ? KvUnicode_AsUTF8AndSize(shown, nullptr) : nullptr;
        if (utf8) {
            message += ": ";
            message += utf8;
        }
        Kv_XDECREF(shown);
        if (!utf8) goto done;
    }
    {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, " (_ssl:%d)", site);
        message += suffix;
        unsigned int bits = static_cast<unsigned int>(number);
        // Reduces a whole OpenSSL code to its reason part, as raiseFromQueue passes the full code
        // as `number`: 0x0A000086 becomes 134, and 0x80000002 becomes 2. Small SSL_ERROR_* values
        // pass unchanged.
        int masked = static_cast<int>(bits & ((bits & 0x80000000U) ? 0x7FFFFFFFU : 0x7FFFFFU));
        KvObject *msg = KvUnicode_FromStringAndSize(message.data(), static_cast<Kv_ssize_t>(message.size()));
        // The "N" format hands over the reference to `msg`, so it must not be released here.
        exc = msg ? KvObject_CallFunction(cls, "iN", masked, msg) : nullptr;
    }
    // `reason` and `library` are set on every exception built here, as None when unknown. If one
    // attribute cannot be set, the half-finished exception is dropped and the attribute error
    // stays as the one raised.
    if (exc && (KvObject_SetAttr(exc, st->str_reason, reasonName ? reasonName : Kv_None) < 0 ||
                KvObject_SetAttr(exc, st->str_library, libraryName ? libraryName : Kv_None) < 0 ||
                (verifyCode && (KvObject_SetAttr(exc, st->str_verify_code, verifyCode) < 0 ||
                                KvObject_SetAttr(exc, st->str_verify_message, verifyMessage) < 0))))
        Kv_CLEAR(exc);
    if (exc) KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
done:
    Kv_XDECREF(exc);
    Kv_XDECREF(reasonName);
    Kv_XDECREF(libraryName);
    Kv_XDECREF(verifyCode);
    Kv_XDECREF(verifyMessage);
    return nullptr;
}

// First picks class, number and text from `err.ssl_error` and the newest queue entry, then raises
// once at the end. Cases that turn out to be operating-system failures set a plain OSError at once
// and mark it with `osError`.
KvObject *raiseIoError(SslModuleState *st, const ConnectionView *conn, IoErrorState err, KvObject *taken,
                       int site) noexcept {
    // Peeking leaves the entry in the queue. A code of 0 means the queue is empty, and library and
    // reason then stay 0.
    unsigned long code = ERR_peek_last_error();
    KvObject *cls = st->ssl_error;
    int number = 0;
    const char *text = nullptr;
    bool osError = false;
    int library = 0, reason = 0;
    if (code) splitCode(code, &library, &reason);
    const bool systemCode = code != 0 && ((code & 0x80000000UL) || library == ERR_LIB_SYS);
    switch (err.ssl_error) {
        case SSL_ERROR_ZERO_RETURN:
            cls = st->zero_return_error, number = SSL_ERROR_ZERO_RETURN;
            text = "TLS/SSL connection has been closed (EOF)";
            break;
        case SSL_ERROR_WANT_READ:
            cls = st->want_read_error, number = SSL_ERROR_WANT_READ, text = "The operation did not complete (read)";
            break;
        case SSL_ERROR_WANT_WRITE:
            cls = st->want_write_error, number = SSL_ERROR_WANT_WRITE;
            text = "The operation did not complete (write)";
            break;
        case SSL_ERROR_WANT_X509_LOOKUP:
            number = SSL_ERROR_WANT_X509_LOOKUP, text = "The operation did not complete (X509 lookup)";
            break;
        case SSL_ERROR_WANT_CONNECT:
            number = SSL_ERROR_WANT_CONNECT, text = "The operation did not complete (connect)";
            break;
        case SSL_ERROR_SYSCALL:
            // With an empty queue the cause comes from the values saved after the call: the socket
            // error first, then errno. If both are 0 the peer ended the stream without a proper
            // TLS close, which is reported as EOF.
            if (code == 0) {
                ERR_clear_error();
                if (err.winsock_error != 0) {
                    KvErr_SetExcFromWindowsErr(KvExc_OSError, err.winsock_error);
                    osError = true;
                } else if (err.c_errno != 0) {
                    // The saved errno uses the host's numbering, so it is converted before
                    // KvErr_SetFromErrno reads it from `errno`.
                    errno = kv::win::CrtErrnoFromHost(err.c_errno);
                    KvErr_SetFromErrno(KvExc_OSError);
                    osError = true;
                } else {
                    cls = st->eof_error, number = kErrorEof, text = "EOF occurred in violation of protocol";
                }
            } else if (systemCode) {
                // For a system code the reason part is itself the errno, so it is converted the
                // same way.
                errno = kv::win::CrtErrnoFromHost(reason);
                KvErr_SetFromErrno(KvExc_OSError);
                osError = true;
            } else {
                number = SSL_ERROR_SYSCALL;
                if (library == ERR_LIB_SSL && reason == SSL_R_CERTIFICATE_VERIFY_FAILED) cls = st->cert_verification_error;
            }
            break;
        case SSL_ERROR_SSL:
            if (systemCode) {
                errno = kv::win::CrtErrnoFromHost(reason);
                KvErr_SetFromErrno(KvExc_OSError);
                osError = true;
                break;
            }
            number = SSL_ERROR_SSL;
            // Text is given only when there is no code; otherwise it stays null and raiseSslError
            // takes OpenSSL's reason text.
            if (code == 0) text = "A failure in the SSL library occurred";
            if (library == ERR_LIB_SSL && reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
                cls = st->cert_verification_error;
            } else if (library == ERR_LIB_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                // The number becomes kErrorEof, which also makes raiseSslError set the
                // connection's eof_seen flag. The fixed text replaces OpenSSL's, while the library
                // and reason names still come from the code.
                cls = st->eof_error, number = kErrorEof, text = "EOF occurred in violation of protocol";
            }
            break;
        default:
            number = kErrorInvalidCode, text = "Invalid error code";
            break;
    }
    // An OSError is already set in the other case and must not be replaced. Clearing after the
    // report keeps this entry from being taken for the cause of a later failure.
    if (!osError) {
        raiseSslError(st, conn, cls, number, text, site, code);
        ERR_clear_error();
    }
    // Must come last, as chaining attaches `taken` to the exception that is currently set.
    if (taken) _KvErr_ChainExceptions1(taken);
    return nullptr;
}

// The class is SSLError whatever the code, and with no connection no verify details are added. An
// empty queue gives "unknown error (0x0)" followed by the site, with library and reason None.
KvObject *raiseFromQueue(SslModuleState *st, int site) noexcept {
    unsigned long code = ERR_peek_last_error();
    raiseSslError(st, st->ssl_error, static_cast<int>(code), nullptr, site, code);
    ERR_clear_error();
    return nullptr;
}

// Code 0 skips the name lookups, so the message is the text and the site, and library and reason
// are None.
KvObject *raiseFromText(SslModuleState *st, const char *text, int site) noexcept {
    raiseSslError(st, st->ssl_error, 0, text, site, 0);
    ERR_clear_error();
    return nullptr;
}

// Bypasses raiseSslError, so the exception gets no library or reason attribute and OpenSSL's queue
// is left as it is.
KvObject *raiseDirect(SslModuleState *st, const char *text) noexcept {
    KvErr_SetString(st->ssl_error, text);
    return nullptr;
}

// SSLError has to exist first, as it is the base of the classes made in the loop. The state keeps
// its own reference to each class beside the module's.
int addExceptionClasses(KvObject *module, SslModuleState *st) noexcept {
    st->ssl_error = KvType_FromModuleAndSpec(module, &sslErrorSpec, KvExc_OSError);
    if (!st->ssl_error || KvModule_AddObjectRef(module, "SSLError", st->ssl_error) < 0) return -1;
    struct Sub {
        KvObject **slot;
        const char *attr;
        const char *name;
        const char *doc;
    };
    const Sub subs[] = {
        {&st->cert_verification_error, "SSLCertVerificationError", "ssl.SSLCertVerificationError",
         "A certificate could not be verified."},
        {&st->zero_return_error, "SSLZeroReturnError", "ssl.SSLZeroReturnError", "SSL/TLS session closed cleanly."},
        {&st->want_write_error, "SSLWantWriteError", "ssl.SSLWantWriteError",
         "Non-blocking SSL socket needs to write more data\nbefore the requested operation can be completed."},
        {&st->want_read_error, "SSLWantReadError", "ssl.SSLWantReadError",
         "Non-blocking SSL socket needs to read more data\nbefore the requested operation can be completed."},
        {&st->syscall_error, "SSLSyscallError", "ssl.SSLSyscallError", "System error when attempting SSL operation."},
        {&st->eof_error, "SSLEOFError", "ssl.SSLEOFError", "SSL/TLS connection terminated abruptly."},
        {&st->ech_rejected_error, "SSLECHRejectedError", "ssl.SSLECHRejectedError",
         "SSL/TLS handshake failed because the server rejected Encrypted Client Hello."},
    };
    for (const Sub &s : subs) {
        // A verification failure is also a ValueError, so handlers for either catch it. Both
        // branches yield a new reference, which is why one release below fits the tuple and the
        // single base alike.
        KvObject *bases = s.slot == &st->cert_verification_error ? KvTuple_Pack(2, st->ssl_error, KvExc_ValueError)
                                                                 : Kv_NewRef(st->ssl_error);
        if (!bases) return -1;
        *s.slot = KvErr_NewExceptionWithDoc(s.name, s.doc, bases, nullptr);
        Kv_DECREF(bases);
        if (!*s.slot || KvModule_AddObjectRef(module, s.attr, *s.slot) < 0) return -1;
    }
    return 0;
}

// Keys must have the shape raiseSslError looks up: a (library, reason) tuple for reasons, a plain
// int for libraries. If two rows share a key, the later one wins.
int buildCodeTables(SslModuleState *st) noexcept {
    st->error_code_names = KvDict_New();
    st->library_names = KvDict_New();
    if (!st->error_code_names || !st->library_names) return -1;
    for (const ErrorNameRow &row : kReasonRows) {
        KvObject *key = Kv_BuildValue("(ii)", row.library, row.reason);
        KvObject *name = KvUnicode_FromString(row.name);
        // The dict takes its own references, so key and name are released whether or not the
        // insert worked. On failure the partly filled dicts remain in the state.
        int rc = key && name ? KvDict_SetItem(st->error_code_names, key, name) : -1;
        Kv_XDECREF(key);
        Kv_XDECREF(name);
        if (rc < 0) return -1;
    }
    for (const ErrorNameRow &row : kLibraryRows) {
        KvObject *key = KvLong_FromLong(row.library);
        KvObject *name = KvUnicode_FromString(row.name);
        int rc = key && name ? KvDict_SetItem(st->library_names, key, name) : -1;
        Kv_XDECREF(key);
        Kv_XDECREF(name);
        if (rc < 0) return -1;
    }
    return 0;
}

}  // namespace kv::ssl
