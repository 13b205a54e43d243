// Modules/_ssl/ssl_certstore.cpp: the system certificate stores, read by name so that the
// language's ssl library can trust what the system trusts. The system stores here are the
// host's CA bundle: "ROOT" holds its certificates, trusted for every use (the bundle carries
// no usage restrictions); "CA" and "MY" exist and are empty; no store holds revocation lists.
// Any other name is a store that opens nowhere.
#include "ssl_internal.h"

#include "winapi.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace kv::ssl {
namespace {

const char kCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";
// What opening a system store that exists in no location reports.
constexpr int kStoreNotFound = 2;  // ERROR_FILE_NOT_FOUND

enum class Store { Root, Empty, Missing };

// The texts of the two encoding types the stores use, made and interned once per process on
// first use and kept: every entry of every call shares them. They are immortal, so any
// interpreter may hand them out.
std::atomic<KvObject *> x509Text{nullptr}, pkcs7Text{nullptr};

/// An entry's encoding type: "x509_asn" (1) or "pkcs_7_asn" (0x10000), any other as its number.
KvObject *encodingType(unsigned long type) noexcept {
    std::atomic<KvObject *> *slot = type == 1 ? &x509Text : type == 0x10000 ? &pkcs7Text : nullptr;
    if (!slot) return KvLong_FromUnsignedLong(type);
    KvObject *s = slot->load(std::memory_order_acquire);
    if (!s) {
        s = KvUnicode_FromString(type == 1 ? "x509_asn" : "pkcs_7_asn");
        if (!s) return nullptr;
        KvUnicode_InternImmortal(&s);
        KvObject *first = nullptr;
        // Another interpreter may have made it meanwhile: its text is the one kept.
        if (!slot->compare_exchange_strong(first, s, std::memory_order_acq_rel)) s = first;
    }
    return Kv_NewRef(s);
}

bool sameName(const char *a, const char *b) noexcept {
    for (; *a && *b; a++, b++)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

/// The store a name opens, or Missing with OSError set; a non-str is a bad argument.
bool storeArgument(const char *fname, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames, Store *out) noexcept {
    static const char *const kwlist[] = {"store_name", nullptr};
    KvObject *nameObj;
    char format[64];
    std::snprintf(format, sizeof format, "O:%s", fname);
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, format, kwlist, &nameObj)) return false;
    if (!KvUnicode_Check(nameObj)) {
        _KvArg_BadArgument(fname, "argument 'store_name'", "str", nameObj);
        return false;
    }
    Kv_ssize_t len;
    const char *name = KvUnicode_AsUTF8AndSize(nameObj, &len);
    if (!name) return false;
    if (static_cast<size_t>(len) != std::strlen(name)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return false;
    }
    if (sameName(name, "ROOT")) *out = Store::Root;
    else if (sameName(name, "CA") || sameName(name, "MY")) *out = Store::Empty;
    else {
        KvErr_SetExcFromWindowsErr(KvExc_OSError, kStoreNotFound);
        return false;
    }
    return true;
}

/// Adds an entry for each certificate of the bundle to `entries`; an unreadable bundle is an
/// empty store. -1 with the error set.
int addBundle(KvObject *entries) noexcept {
    BIO *bio = BIO_new_file(kCaBundle, "r");
    if (!bio) {
        ERR_clear_error();
        return 0;
    }
    int rc = 0;
    while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        unsigned char *der = nullptr;
        int len = i2d_X509(cert, &der);
        X509_free(cert);
        if (len <= 0) continue;
        KvObject *encoding = encodingType(1);  // X509_ASN_ENCODING: the bundle is X.509 certificates
        KvObject *entry = encoding ? Kv_BuildValue("(y#OO)", reinterpret_cast<const char *>(der),
                                                   static_cast<Kv_ssize_t>(len), encoding, Kv_True)
                                   : nullptr;
        Kv_XDECREF(encoding);
        OPENSSL_free(der);
        if (!entry || KvSet_Add(entries, entry) < 0) rc = -1;
        Kv_XDECREF(entry);
        if (rc < 0) break;
    }
    ERR_clear_error();
    BIO_free(bio);
    return rc;
}

}  // namespace

KvObject *enumCertificates(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Store store;
    if (!storeArgument("enum_certificates", args, nargs, kwnames, &store)) return nullptr;
    KvObject *entries = KvSet_New(nullptr);
    if (!entries) return nullptr;
    if (store == Store::Root && addBundle(entries) < 0) {
        Kv_DECREF(entries);
        return nullptr;
    }
    KvObject *list = KvSequence_List(entries);
    Kv_DECREF(entries);
    return list;
}

KvObject *enumCrls(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Store store;
    if (!storeArgument("enum_crls", args, nargs, kwnames, &store)) return nullptr;
    return KvList_New(0);
}

}  // namespace kv::ssl
