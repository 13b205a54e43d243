// Modules/_ssl/ssl_cert.cpp: certificates as Kavrel sees them: the dict of decoded fields
// (subject, issuer, validity, alternative names, OCSP, CA-issuer and CRL locations), the DER
// export, the Certificate object and the text of object identifiers.
#include "ssl_internal.h"

#include "internal/getargs.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace kv::ssl {
namespace {

// Passed to the raise helpers to mark which step failed. kSiteAltName and kSiteObjText each serve
// two calls.
enum Site {
    kSiteNameText = 201,
    kSiteNameValue = 202,
    kSiteBioLine = 203,
    kSiteAltName = 204,
    kSiteObjText = 205,
    kSiteDer = 206,
    kSitePublicBytes = 207,
    kSiteRepr = 208,
};

// Lets BioPtr free the BIO on each early return, so the functions below need no cleanup code for
// it.
struct BioFree {
    void operator()(BIO *b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

/// One line (at most 2047 bytes) that was printed into `bio`, as str; null with the error set.
KvObject *readBioLine(SslModuleState *st, BIO *bio) noexcept {
    char buf[2048];
    int len = BIO_gets(bio, buf, sizeof(buf) - 1);
    if (len < 0) return raiseFromQueue(st, kSiteBioLine);
    return KvUnicode_FromStringAndSize(buf, len);
}

// Decodes one attribute value. A bit string has no text form and comes back as raw bytes; other
// types are converted by OpenSSL to UTF-8 in a buffer it allocates, which is released here once
// the str is made.
KvObject *nameEntryValue(SslModuleState *st, const ASN1_STRING *value) noexcept {
    if (ASN1_STRING_type(value) == V_ASN1_BIT_STRING)
        return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                                         ASN1_STRING_length(value));
    unsigned char *utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) return raiseFromQueue(st, kSiteNameValue);
    KvObject *res = KvUnicode_DecodeUTF8(reinterpret_cast<const char *>(utf8), len, "strict");
    OPENSSL_free(utf8);
    return res;
}

/// Appends a tuple of the pairs in `rdn` to `out` and empties `rdn`; -1 on failure.
int closeRdn(KvObject *out, KvObject **rdn) noexcept {
    // The caller's pointer is cleared whether or not the tuple was made, so the caller's cleanup
    // cannot release the list twice. It must create a new list before adding more pairs.
    KvObject *t = KvList_AsTuple(*rdn);
    Kv_CLEAR(*rdn);
    if (!t) return -1;
    int rc = KvList_Append(out, t);
    Kv_DECREF(t);
    return rc;
}

// Builds the nested tuple for a subject or issuer: a tuple of RDNs, each a tuple of (attribute,
// value) pairs. OpenSSL stores a name as a flat list of entries with a set number, and consecutive
// entries that share a number belong to one RDN. Sets 0, 1, 1 give two RDNs with one and two
// pairs. A name without entries gives an empty tuple.
KvObject *nameTuple(SslModuleState *st, const X509_NAME *name) noexcept {
    KvObject *out = KvList_New(0);
    KvObject *rdn = KvList_New(0);
    if (!out || !rdn) goto fail;
    {
        int last = -1;
        int count = X509_NAME_entry_count(name);
        for (int i = 0; i < count; i++) {
            const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
            int set = X509_NAME_ENTRY_set(entry);
            // The first entry always differs from -1, but nothing has been collected yet; the size
            // check keeps an empty RDN out of the result.
            if (set != last && KvList_GET_SIZE(rdn) > 0) {
                if (closeRdn(out, &rdn) < 0) goto fail;
                rdn = KvList_New(0);
                if (!rdn) goto fail;
            }
            last = set;
            // With no_name false the attribute is given by name where OpenSSL knows one, such as
            // commonName, and in dotted form otherwise.
            KvObject *attr = objectToText(st, X509_NAME_ENTRY_get_object(entry), false);
            if (!attr) goto fail;
            KvObject *value = nameEntryValue(st, X509_NAME_ENTRY_get_data(entry));
            if (!value) {
                Kv_DECREF(attr);
                goto fail;
            }
            // The pair takes its own references to attr and value, so the local ones are dropped
            // at once, whether or not packing succeeded.
            KvObject *pair = KvTuple_Pack(2, attr, value);
            Kv_DECREF(attr);
            Kv_DECREF(value);
            int rc = pair ? KvList_Append(rdn, pair) : -1;
            Kv_XDECREF(pair);
            if (rc < 0) goto fail;
        }
        // The loop closes an RDN when the next one starts, so the last one is still open here.
        if (KvList_GET_SIZE(rdn) > 0 && closeRdn(out, &rdn) < 0) goto fail;
    }
    Kv_XDECREF(rdn);
    {
        KvObject *res = KvList_AsTuple(out);
        Kv_DECREF(out);
        return res;
    }
fail:
    Kv_XDECREF(out);
    Kv_XDECREF(rdn);
    return nullptr;
}

// Formats the raw address by its length: 4 bytes as dotted decimal, 16 as IPv6, and any other
// length as a placeholder instead of an error.
KvObject *ipAddressText(const ASN1_OCTET_STRING *ip) noexcept {
    const unsigned char *p = ASN1_STRING_get0_data(ip);
    int len = ASN1_STRING_length(ip);
    char buf[64];
    if (len == 4) {
        std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    } else if (len == 16) {
        int n = 0;
        // Joins two bytes into each group, high byte first: 0x20 and 0x01 give 2001. Groups lose
        // leading zeros and runs of zeros are not shortened, so ::1 is written 0:0:0:0:0:0:0:1.
        // The longest result is 39 characters, which fits the buffer.
        for (int i = 0; i < 8; i++)
            n += std::snprintf(buf + n, sizeof buf - n, i ? ":%X" : "%X", (p[2 * i] << 8) | p[2 * i + 1]);
    } else {
        std::strcpy(buf, "<invalid>");
    }
    return KvUnicode_FromString(buf);
}

/// The (kind, value) pair that GENERAL_NAME_print writes for `name`, split at its first ':'.
KvObject *printedPair(SslModuleState *st, BIO *bio, GENERAL_NAME *name) noexcept {
    (void)BIO_reset(bio);
    // The BIO is shared with the caller and was emptied just above; otherwise text left from an
    // earlier field would be read back first.
    GENERAL_NAME_print(bio, name);
    char buf[2048];
    int len = BIO_gets(bio, buf, sizeof(buf) - 1);
    if (len < 0) return raiseFromQueue(st, kSiteAltName);
    buf[len] = '\0';
    char *colon = std::strchr(buf, ':');
    if (!colon) return KvErr_Format(KvExc_ValueError, "Invalid value %.200s", buf);
    // Both lengths are derived from the colon. For "X400Name:<unsupported>", 22 characters long,
    // the colon is at 8, so the kind has 8 characters and the value 22 - 9 = 13.
    return Kv_BuildValue("(s#s#)", buf, static_cast<Kv_ssize_t>(colon - buf), colon + 1,
                         static_cast<Kv_ssize_t>(len - (colon + 1 - buf)));
}

// Decodes by the stored length, so a null byte inside the name stays visible in the str instead of
// cutting it short. The "N" format hands the reference to value over to the tuple.
KvObject *stringPair(const char *kind, const ASN1_STRING *s) noexcept {
    KvObject *value = KvUnicode_DecodeUTF8(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                                           ASN1_STRING_length(s), "strict");
    if (!value) return nullptr;
    return Kv_BuildValue("(sN)", kind, value);
}

// Turns the alternative names into a tuple of (kind, value) pairs in certificate order. bio is
// scratch space for the kinds that OpenSSL has to print. One name that fails to decode makes the
// whole call fail.
KvObject *altNames(SslModuleState *st, BIO *bio, GENERAL_NAMES *names) noexcept {
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
        GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        KvObject *pair = nullptr;
        switch (name->type) {
            case GEN_EMAIL: pair = stringPair("email", name->d.rfc822Name); break;
            case GEN_DNS: pair = stringPair("DNS", name->d.dNSName); break;
            case GEN_URI: pair = stringPair("URI", name->d.uniformResourceIdentifier); break;
            case GEN_DIRNAME: {
                // A directory name has the same shape as a subject, so the value is the nested
                // tuple from nameTuple.
                KvObject *n = nameTuple(st, name->d.directoryName);
                pair = n ? Kv_BuildValue("(sN)", "DirName", n) : nullptr;
                break;
            }
            case GEN_IPADD: {
                KvObject *ip = ipAddressText(name->d.iPAddress);
                pair = ip ? Kv_BuildValue("(sN)", "IP Address", ip) : nullptr;
                break;
            }
            case GEN_RID: {
                char buf[2048];
                int len = i2t_ASN1_OBJECT(buf, sizeof(buf) - 1, name->d.registeredID);
                if (len < 0) {
                    raiseFromQueue(st, kSiteAltName);
                } else if (len >= static_cast<int>(sizeof(buf))) {
                    pair = Kv_BuildValue("(ss)", "Registered ID", "<INVALID>");
                } else {
                    pair = Kv_BuildValue("(ss#)", "Registered ID", buf, static_cast<Kv_ssize_t>(len));
                }
                break;
            }
            case GEN_OTHERNAME:
            case GEN_X400:
            case GEN_EDIPARTY: pair = printedPair(st, bio, name); break;
            default:
                // Where warnings are turned into errors this call fails; pair then stays null and
                // the check after the switch returns with that exception set.
                if (KvErr_WarnFormat(KvExc_RuntimeWarning, 1, "Unknown general name type %d", name->type) < 0) break;
                pair = printedPair(st, bio, name);
                break;
        }
        if (!pair || KvList_Append(list, pair) < 0) {
            Kv_XDECREF(pair);
            Kv_DECREF(list);
            return nullptr;
        }
        // The list holds its own reference after the append, so the local one is released.
        Kv_DECREF(pair);
    }
    KvObject *res = KvList_AsTuple(list);
    Kv_DECREF(list);
    return res;
}

/// The URI locations of the authority-information-access entries with method `nid`; an
/// empty list when there are none.
KvObject *aiaLocations(X509 *cert, int nid) noexcept {
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    auto *info = static_cast<AUTHORITY_INFO_ACCESS *>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    // A null here covers a missing extension as well as one that OpenSSL could not decode; both
    // give the empty list.
    if (!info) return list;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(info); i++) {
        ACCESS_DESCRIPTION *ad = sk_ACCESS_DESCRIPTION_value(info, i);
        // Entries of the other access method are skipped, as are locations that are not URIs.
        // decodeCertificate therefore calls this once for OCSP and once for the CA issuers.
        if (OBJ_obj2nid(ad->method) != nid || ad->location->type != GEN_URI) continue;
        const ASN1_STRING *uri = ad->location->d.uniformResourceIdentifier;
        KvObject *text = KvUnicode_FromStringAndSize(reinterpret_cast<const char *>(ASN1_STRING_get0_data(uri)),
                                                     ASN1_STRING_length(uri));
        if (!text || KvList_Append(list, text) < 0) {
            Kv_XDECREF(text);
            // Clearing the list makes the shared exit return null with the exception set, while
            // info is still freed on the way out.
            Kv_CLEAR(list);
            break;
        }
        Kv_DECREF(text);
    }
    AUTHORITY_INFO_ACCESS_free(info);
    return list;
}

// Collects the URIs from the full names of every distribution point into one flat list. Like
// aiaLocations, it returns an empty list when the extension yields nothing and null on failure.
KvObject *crlLocations(X509 *cert) noexcept {
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    auto *points = static_cast<CRL_DIST_POINTS *>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    if (!points) return list;
    // The inner break leaves just the loop over names, so the outer loop tests list as well;
    // without that, the next append would use a null list.
    for (int i = 0; list && i < sk_DIST_POINT_num(points); i++) {
        DIST_POINT *dp = sk_DIST_POINT_value(points, i);
        // Type 0 is the full-name form, the one for which the fullname member read below is valid.
        // A point with a name relative to the issuer, or with no name, is skipped.
        if (!dp->distpoint || dp->distpoint->type != 0) continue;
        GENERAL_NAMES *names = dp->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); j++) {
            GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, j);
            if (gn->type != GEN_URI) continue;
            const ASN1_STRING *uri = gn->d.uniformResourceIdentifier;
            KvObject *text = KvUnicode_FromStringAndSize(reinterpret_cast<const char *>(ASN1_STRING_get0_data(uri)),
                                                         ASN1_STRING_length(uri));
            if (!text || KvList_Append(list, text) < 0) {
                Kv_XDECREF(text);
                Kv_CLEAR(list);
                break;
            }
            Kv_DECREF(text);
        }
    }
    CRL_DIST_POINTS_free(points);
    return list;
}

/// Stores `list` as a tuple under `key` when it has items; takes the reference. -1 on failure.
int storeNonEmpty(KvObject *dict, const char *key, KvObject *list) noexcept {
    // A null list means that the collecting function failed and has set the exception, so calls
    // can be nested without a check in between.
    if (!list) return -1;
    int rc = 0;
    if (KvList_GET_SIZE(list) > 0) {
        KvObject *t = KvList_AsTuple(list);
        rc = t ? KvDict_SetItemString(dict, key, t) : -1;
        Kv_XDECREF(t);
    }
    Kv_DECREF(list);
    return rc;
}

// Stores a freshly made value and takes over its reference, since the dict keeps its own. A null
// value passes the failure on, which lets decodeCertificate chain the builders directly.
int storeNew(KvObject *dict, const char *key, KvObject *value) noexcept {
    if (!value) return -1;
    int rc = KvDict_SetItemString(dict, key, value);
    Kv_DECREF(value);
    return rc;
}

}  // namespace

// Text of an object identifier: dotted numbers when no_name is true, otherwise OpenSSL's name for
// it if there is one. An empty dotted text becomes None, while an empty text in name mode stays an
// empty str.
KvObject *objectToText(SslModuleState *st, const ASN1_OBJECT *obj, bool no_name) noexcept {
    char buf[256];
    // The returned length is that of the full text, even when the buffer held just part of it. For
    // a text of 300 characters, len is 300, and the second call gets 301 bytes to include the
    // terminator.
    int len = OBJ_obj2txt(buf, sizeof buf, obj, no_name ? 1 : 0);
    if (len < 0) return raiseFromQueue(st, kSiteObjText);
    if (len >= static_cast<int>(sizeof buf)) {
        // Too long for the buffer: ask again with room for the whole text.
        char *big = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(len) + 1));
        if (!big) return KvErr_NoMemory();
        len = OBJ_obj2txt(big, len + 1, obj, no_name ? 1 : 0);
        KvObject *res = len < 0 ? raiseFromQueue(st, kSiteObjText) : KvUnicode_FromStringAndSize(big, len);
        KvMem_Free(big);
        return res;
    }
    if (len == 0 && no_name) Kv_RETURN_NONE;
    return KvUnicode_FromStringAndSize(buf, len);
}

// Builds the dict of decoded fields. Subject, issuer, version, serial number and validity dates
// are present on success, while the remaining keys depend on the certificate's extensions. Any
// failure releases the partly filled dict and returns null.
KvObject *decodeCertificate(SslModuleState *st, X509 *cert) noexcept {
    KvObject *dict = KvDict_New();
    if (!dict) return nullptr;
    // The encoded version counts from zero, so a stored 2 is reported as 3.
    if (storeNew(dict, "subject", nameTuple(st, X509_get_subject_name(cert))) < 0 ||
        storeNew(dict, "issuer", nameTuple(st, X509_get_issuer_name(cert))) < 0 ||
        storeNew(dict, "version", KvLong_FromLongLong(X509_get_version(cert) + 1)) < 0) {
        Kv_DECREF(dict);
        return nullptr;
    }
    // One memory BIO serves all the printed fields. It is reset before each print so that a line
    // holds one field.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        Kv_DECREF(dict);
        return raiseDirect(st, "failed to allocate BIO");
    }
    (void)BIO_reset(bio.get());
    i2a_ASN1_INTEGER(bio.get(), X509_get0_serialNumber(cert));
    if (storeNew(dict, "serialNumber", readBioLine(st, bio.get())) < 0) goto fail;
    (void)BIO_reset(bio.get());
    ASN1_TIME_print(bio.get(), X509_get0_notBefore(cert));
    if (storeNew(dict, "notBefore", readBioLine(st, bio.get())) < 0) goto fail;
    (void)BIO_reset(bio.get());
    ASN1_TIME_print(bio.get(), X509_get0_notAfter(cert));
    if (storeNew(dict, "notAfter", readBioLine(st, bio.get())) < 0) goto fail;
    if (auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
        KvObject *pairs = altNames(st, bio.get(), names);
        // The pairs hold copies of the text, so the OpenSSL names can be freed before the result
        // is checked, which covers the failure path too.
        GENERAL_NAMES_free(names);
        if (storeNew(dict, "subjectAltName", pairs) < 0) goto fail;
    }
    // Unlike subjectAltName, which is stored whenever its extension decodes, these keys are left
    // out when no location was found.
    if (storeNonEmpty(dict, "OCSP", aiaLocations(cert, NID_ad_OCSP)) < 0 ||
        storeNonEmpty(dict, "caIssuers", aiaLocations(cert, NID_ad_ca_issuers)) < 0 ||
        storeNonEmpty(dict, "crlDistributionPoints", crlLocations(cert)) < 0)
        goto fail;
    return dict;
fail:
    Kv_DECREF(dict);
    return nullptr;
}

KvObject *certificateToDer(SslModuleState *st, X509 *cert) noexcept {
    unsigned char *der = nullptr;
    // With der null, i2d_X509 allocates the output itself, so it must be freed with OPENSSL_free
    // after the copy into the bytes object.
    int len = i2d_X509(cert, &der);
    if (len < 0) return raiseFromQueue(st, kSiteDer);
    KvObject *res = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(der), len);
    OPENSSL_free(der);
    return res;
}

// Reads one PEM certificate from a file and returns its decoded dict. OpenSSL's queue is cleared
// on the open and parse failures because the error raised carries a fixed message instead.
KvObject *testDecodeCert(KvObject *module, KvObject *path) noexcept {
    auto *st = static_cast<SslModuleState *>(KvModule_GetState(module));
    std::string host;
    if (!hostPath(path, &host)) return nullptr;
    BioPtr bio(BIO_new(BIO_s_file()));
    if (!bio) return raiseDirect(st, "Can't malloc memory to read file");
    if (BIO_read_filename(bio.get(), host.c_str()) <= 0) {
        ERR_clear_error();
        return raiseDirect(st, "Can't open file");
    }
    X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) {
        ERR_clear_error();
        return raiseDirect(st, "Error decoding PEM-encoded file");
    }
    KvObject *res = decodeCertificate(st, cert);
    // decodeCertificate borrows the certificate, so it is freed here whether or not decoding
    // succeeded.
    X509_free(cert);
    return res;
}

// ---- the Certificate object ----------------------------------------------------------------

namespace {

CertificateObject *asCert(KvObject *op) noexcept { return reinterpret_cast<CertificateObject *>(op); }

// The module state is found through the object's type, as the slots and methods below are not
// handed the module.
SslModuleState *certState(KvObject *op) noexcept {
    return static_cast<SslModuleState *>(KvType_GetModuleState(KV_TYPE(op)));
}

// Serialises the certificate into a memory BIO. Formats 1 and 257 produce PEM and return str;
// format 2 produces DER and returns bytes. Another number raises ValueError before anything is
// written.
KvObject *certPublicBytes(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"format", nullptr};
    int format = 1;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "|O&:public_bytes", kwlist, _KvArg_IntConverter,
                                     &format))
        return nullptr;
    SslModuleState *st = certState(op);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return raiseDirect(st, "failed to allocate BIO");
    int rc;
    switch (format) {
        case 1: rc = PEM_write_bio_X509(bio.get(), asCert(op)->x509); break;
        case 2: rc = i2d_X509_bio(bio.get(), asCert(op)->x509); break;
        case 257: rc = PEM_write_bio_X509_AUX(bio.get(), asCert(op)->x509); break;
        default: KvErr_SetString(KvExc_ValueError, "Unsupported format"); return nullptr;
    }
    if (rc != 1) return raiseFromQueue(st, kSitePublicBytes);
    char *data = nullptr;
    // data points into the BIO's own memory. Both returns below copy it before bio is destroyed.
    long len = BIO_get_mem_data(bio.get(), &data);
    if (len < 0 || !data) {
        KvErr_SetString(KvExc_ValueError, "Not a memory BIO");
        return nullptr;
    }
    if (format == 2) return KvBytes_FromStringAndSize(data, len);
    return KvUnicode_DecodeUTF8(data, len, "strict");
}

KvObject *certGetInfo(KvObject *op, KvObject *) noexcept { return decodeCertificate(certState(op), asCert(op)->x509); }

KvObject *certRepr(KvObject *op) noexcept {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        KvErr_SetString(KvExc_MemoryError, "failed to allocate BIO");
        return nullptr;
    }
    // Writes the subject in RFC 2253 style, which lists the RDNs in reverse of their stored order.
    if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(asCert(op)->x509), 0, XN_FLAG_RFC2253) <= 0)
        return raiseFromQueue(certState(op), kSiteRepr);
    char *data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    KvObject *subject = KvUnicode_DecodeUTF8(data ? data : "", data ? len : 0, "strict");
    if (!subject) return nullptr;
    KvObject *res = KvUnicode_FromFormat("<%s '%U'>", KV_TYPE(op)->tp_name, subject);
    Kv_DECREF(subject);
    return res;
}

Kv_hash_t certHash(KvObject *op) noexcept {
    CertificateObject *self = asCert(op);
    // -1 marks a hash that is not computed yet, and newCertificate sets it. The cast through
    // uint32_t makes the widening unsigned: with a 64-bit Kv_hash_t, 0xFFFFFFFF becomes 4294967295
    // rather than -1. Certificates that compare equal have the same subject and so the same hash,
    // while different ones may share it.
    if (self->hash == -1) self->hash = static_cast<Kv_hash_t>(static_cast<uint32_t>(X509_subject_name_hash(self->x509)));
    return self->hash;
}

KvObject *certRichCompare(KvObject *a, KvObject *b, int op) noexcept {
    // Certificates have no order, so just == and != are answered. The type test must come before
    // asCert(b), because the cast itself checks nothing.
    if ((op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) || KV_TYPE(b) != certState(a)->certificate_type) Kv_RETURN_NOTIMPLEMENTED;
    bool equal = X509_cmp(asCert(a)->x509, asCert(b)->x509) == 0;
    return KvBool_FromLong(op == KvCmp_EQUAL ? equal : !equal);
}

void certDealloc(KvObject *op) noexcept {
    // The type is read first because op is gone after tp_free. An instance holds a reference to
    // its heap type, which is dropped last.
    KvTypeObject *type = KV_TYPE(op);
    X509_free(asCert(op)->x509);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMethodEntry certMethods[] = {
    {"public_bytes", KV_CFUNC(certPublicBytes), METH_VECTOR | METH_KWARGS,
     "public_bytes($self, /, format=Encoding.PEM)\n--\n\nThe certificate in PEM (a str) or DER (bytes) form."},
    {"get_info", KV_CFUNC(certGetInfo), METH_ZEROARGS, "get_info($self, /)\n--\n\nThe decoded fields."},
    {nullptr, nullptr, 0, nullptr},
};

// The zero entry ends the table; add new slots before it.
KvSlotEntry certSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(certDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(certRepr)},
    {Kv_tp_hash, reinterpret_cast<void *>(certHash)},
    {Kv_tp_richcompare, reinterpret_cast<void *>(certRichCompare)},
    {Kv_tp_methods, certMethods},
    {0, nullptr},
};

}  // namespace

// Wraps cert in a new Certificate and takes ownership of it even on failure, when it is freed
// here. A caller must not free it afterwards, and one that wants to keep using it needs its own
// reference.
KvObject *newCertificate(SslModuleState *st, X509 *cert) noexcept {
    KvTypeObject *type = st->certificate_type;
    KvObject *op = type->tp_alloc(type, 0);
    if (!op) {
        X509_free(cert);
        return nullptr;
    }
    asCert(op)->x509 = cert;
    asCert(op)->hash = -1;
    return op;
}

// Direct instantiation is disabled because an object made that way would have no X509 behind it;
// instances are made through newCertificate.
KvType_Spec certificateSpec = {"_ssl.Certificate", static_cast<int32_t>(sizeof(CertificateObject)), 0,
                               Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                               certSlots};

}  // namespace kv::ssl
