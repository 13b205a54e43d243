// Modules/_ssl/ssl_errors.cpp: the TLS exception classes, the tables that name OpenSSL's
// library and reason codes, and the builder that turns an OpenSSL error code into one
// exception with its library and reason names.
#include "ssl_internal.h"

#include <openssl/err.h>

#include <cstdio>

namespace kv::ssl {
namespace {

struct ErrorNameRow {
    const char *name;
    int library;
    int reason;
};

#include "ssl_error_tables.inc"

/// The str of an SSLError: its strerror when that is a str (the message built here), else
/// the str of its arguments.
KvObject *sslErrorStr(KvObject *self) noexcept {
    auto *err = reinterpret_cast<KvOSErrorObject *>(self);
    if (err->strerror && KvUnicode_Check(err->strerror)) return Kv_NewRef(err->strerror);
    return KvObject_Str(err->args);
}

KvSlotEntry sslErrorSlots[] = {
    {Kv_tp_doc, const_cast<char *>("An error occurred in the SSL implementation.")},
    {Kv_tp_str, reinterpret_cast<void *>(sslErrorStr)},
    {0, nullptr},
};

KvType_Spec sslErrorSpec = {"ssl.SSLError", static_cast<int32_t>(sizeof(KvOSErrorObject)), 0,
                            Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE, sslErrorSlots};

/// Splits an OpenSSL 3 code: a set top bit marks an operating-system error (library SYS,
/// the errno in the low 31 bits).
void splitCode(unsigned long code, int *library, int *reason) noexcept {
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
    if (!key) return -1;
    int rc = KvDict_GetItemRef(table, key, name);
    Kv_DECREF(key);
    return rc < 0 ? -1 : 0;
}

}  // namespace

KvObject *raiseSslError(SslModuleState *st, KvObject *cls, int number, const char *text, int site,
                        unsigned long code) noexcept {
    KvObject *reasonName = nullptr, *libraryName = nullptr;
    if (code != 0) {
        int library, reason;
        splitCode(code, &library, &reason);
        if (lookupName(st->error_code_names, Kv_BuildValue("(ii)", library, reason), &reasonName) < 0 ||
            lookupName(st->library_names, KvLong_FromLong(library), &libraryName) < 0) {
            Kv_XDECREF(reasonName);
            return nullptr;
        }
        if (!text) text = ERR_reason_error_string(code);
    }
    std::string message;
    bool ok = true;
    if (libraryName) {
        const char *lib = KvUnicode_AsUTF8AndSize(libraryName, nullptr);
        const char *why = reasonName ? KvUnicode_AsUTF8AndSize(reasonName, nullptr) : "";
        ok = lib && why;
        if (ok) {
            message += "[";
            message += lib;
            if (reasonName) {
                message += ": ";
                message += why;
            }
            message += "] ";
        }
    }
    if (text) {
        message += text;
    } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, "unknown error (0x%lx)", code);
        message += buf;
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, " (_ssl:%d)", site);
    message += suffix;

    KvObject *exc = nullptr;
    if (ok) {
        unsigned long mask = (static_cast<unsigned long>(number) & 0x80000000UL) ? 0x7FFFFFFFUL : 0x7FFFFFUL;
        int masked = static_cast<int>(static_cast<unsigned long>(static_cast<unsigned int>(number)) & mask);
        KvObject *msg = KvUnicode_FromStringAndSize(message.data(), static_cast<Kv_ssize_t>(message.size()));
        exc = msg ? KvObject_CallFunction(cls, "iN", masked, msg) : nullptr;
    }
    if (exc && (KvObject_SetAttr(exc, st->str_reason, reasonName ? reasonName : Kv_None) < 0 ||
                KvObject_SetAttr(exc, st->str_library, libraryName ? libraryName : Kv_None) < 0))
        Kv_CLEAR(exc);
    Kv_XDECREF(reasonName);
    Kv_XDECREF(libraryName);
    if (exc) {
        KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
        Kv_DECREF(exc);
    }
    return nullptr;
}

KvObject *raiseFromQueue(SslModuleState *st, int site) noexcept {
    unsigned long code = ERR_peek_last_error();
    raiseSslError(st, st->ssl_error, static_cast<int>(code), nullptr, site, code);
    ERR_clear_error();
    return nullptr;
}

KvObject *raiseFromText(SslModuleState *st, const char *text, int site) noexcept {
    raiseSslError(st, st->ssl_error, 0, text, site, 0);
    ERR_clear_error();
    return nullptr;
}

KvObject *raiseDirect(SslModuleState *st, const char *text) noexcept {
    KvErr_SetString(st->ssl_error, text);
    return nullptr;
}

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
        KvObject *bases = s.slot == &st->cert_verification_error ? KvTuple_Pack(2, st->ssl_error, KvExc_ValueError)
                                                                 : Kv_NewRef(st->ssl_error);
        if (!bases) return -1;
        *s.slot = KvErr_NewExceptionWithDoc(s.name, s.doc, bases, nullptr);
        Kv_DECREF(bases);
        if (!*s.slot || KvModule_AddObjectRef(module, s.attr, *s.slot) < 0) return -1;
    }
    return 0;
}

int buildCodeTables(SslModuleState *st) noexcept {
    st->error_code_names = KvDict_New();
    st->library_names = KvDict_New();
    if (!st->error_code_names || !st->library_names) return -1;
    for (const ErrorNameRow &row : kReasonRows) {
        KvObject *key = Kv_BuildValue("(ii)", row.library, row.reason);
        KvObject *name = KvUnicode_FromString(row.name);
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
