// Modules/_ssl/ssl_module.cpp: the _ssl extension module: its state and set-up, constants and
// version data, the module functions (random numbers, object identifiers, default trust
// paths, signature algorithms) and the path hand-over between the C:\ form and the host.
#include "ssl_internal.h"
#include "internal/alloc_guard.h"
#include "internal/module_slots.h"

#include "../openssl_compat.h"
#include "internal/codecs.h"
#include "winapi.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kv::ssl {

// An OpenSSL cipher list, taken in order of preference. Entries with ! strike suites out for good,
// whichever entry brought them in: ECDH+AES also selects suites with a SHA-1 MAC, and !SHA1
// removes those again. addConstants publishes the text as _DEFAULT_CIPHERS.
const char kDefaultCiphers[] =
    "@SECLEVEL=2:ECDH+AESGCM:ECDH+CHACHA20:ECDH+AES:DHE+AES:!aNULL:!eNULL:!aDSS:!SHA1:!AESCCM";

// For code that has only a type at hand and not the module. Whatever error the lookup left is
// replaced by one RuntimeError, so a null result comes with that exception set.
SslModuleState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &moduleDef);
    auto *st = module ? static_cast<SslModuleState *>(KvModule_GetState(module)) : nullptr;
    if (!st) {
        KvErr_Clear();
        KvErr_SetString(KvExc_RuntimeError, "Cannot find internal module state");
    }
    return st;
}

// Goes from the path object to text, to wide characters, to the host form, and fills out only when
// it returns true. On false an exception is pending; loadCertChain and loadVerifyLocations rely on
// a TypeError among them to put in their own wording.
bool hostPath(KvObject *path, std::string *out) noexcept {
    KvObject *text = nullptr;
    if (!KvUnicode_FSDecoder(path, &text)) return false;
    Kv_wchar *wide = KvUnicode_AsWideCharString(text, nullptr);
    if (!wide) {
        Kv_DECREF(text);
        return false;
    }
    char *host = kv::win::HostPathFromWide(wide);
    // wide comes from the interpreter's allocator and is released with KvMem_Free, while host
    // further down needs plain free; the two must not be swapped.
    KvMem_Free(wide);
    if (!host) {
        // errno separates the two reasons for a null result: out of memory is raised here, and a
        // path without a host form is passed on as it stands.
        if (errno == ENOMEM) {
            Kv_DECREF(text);
            KvErr_NoMemory();
            return false;
        }
        // Another drive or a device: there is no such file here, and OpenSSL says so.
        const char *utf8 = KvUnicode_AsUTF8(text);
        // The path goes out unconverted and the call succeeds, so the failure shows up only when
        // the file is opened. The assignment can throw bad_alloc, which must not leave a noexcept
        // function, so it runs inside growOrNoMemory.
        bool ok = utf8 != nullptr && kv::growOrNoMemory([&] { *out = utf8; });
        Kv_DECREF(text);
        return ok;
    }
    Kv_DECREF(text);
    // The path is the program's, of any length.
    bool stored = kv::growOrNoMemory([&] { *out = host; });
    free(host);
    return stored;
}

KvObject *windowsPathFromHost(const char *path) noexcept {
    // Only absolute host paths are converted. A relative one such as certs/ca.pem, or an empty
    // text, is decoded as it stands.
    if (path[0] != '/') return KvUnicode_DecodeFSDefault(path);
    Kv_wchar *wide = kv::win::WidePathFromHost(path);
    if (!wide) return KvErr_NoMemory();
    // Counts the units up to the terminating zero, because KvUnicode_FromWideChar is given an
    // explicit length.
    Kv_ssize_t n = 0;
    while (wide[n]) n++;
    KvObject *res = KvUnicode_FromWideChar(wide, n);
    free(wide);
    return res;
}

namespace {

SslModuleState *stateOfModule(KvObject *module) noexcept {
    return static_cast<SslModuleState *>(KvModule_GetState(module));
}

// ---- module functions ------------------------------------------------------------------

KvObject *randAdd(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("RAND_add", nargs, 2, 2)) return nullptr;
    KvBufferView view{};
    const char *data;
    Kv_ssize_t len;
    bool haveView = false;
    if (KvUnicode_Check(args[0])) {
        data = KvUnicode_AsUTF8AndSize(args[0], &len);
        if (!data) return nullptr;
    } else {
        if (KvObject_GetBuffer(args[0], &view, KvBUF_SIMPLE) < 0) return nullptr;
        haveView = true;
        data = static_cast<const char *>(view.data);
        len = view.byte_len;
    }
    double entropy = KvFloat_CheckExact(args[1]) ? KvFloat_AS_DOUBLE(args[1]) : KvFloat_AsDouble(args[1]);
    // -1.0 is also a legal number, so only together with a pending exception does it mean that the
    // conversion failed.
    if (entropy == -1.0 && KvErr_Occurred()) {
        if (haveView) KvBuffer_Release(&view);
        return nullptr;
    }
    do {
        // RAND_add takes an int count, so longer input goes in pieces: 3,000,000,000 bytes become
        // 2,147,483,647 and then 852,516,353. The test stands at the end of the loop, so empty
        // input still makes one call with length 0.
        int piece = len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(len);
        RAND_add(data, piece, entropy);
        data += piece;
        len -= piece;
    } while (len > 0);
    if (haveView) KvBuffer_Release(&view);
    Kv_RETURN_NONE;
}

KvObject *randBytes(KvObject *module, KvObject *arg) noexcept {
    int n = KvLong_AsInt(arg);
    if (n == -1 && KvErr_Occurred()) return nullptr;
    // Zero passes and yields an empty bytes object; only negative counts are refused.
    if (n < 0) {
        KvErr_SetString(KvExc_ValueError, "num must be positive");
        return nullptr;
    }
    // Created without content and filled in place by RAND_bytes. On failure the object is dropped,
    // so half-filled bytes never reach the caller.
    KvObject *bytes = KvBytes_FromStringAndSize(nullptr, n);
    if (!bytes) return nullptr;
    // RAND_bytes reports failure as 0 or -1, so anything other than 1 is an error. The exception
    // then carries the pair of OpenSSL's error code and its reason text.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(KvBytes_AS_STRING(bytes)), n) != 1) {
        Kv_DECREF(bytes);
        unsigned long code = ERR_get_error();
        const char *why = ERR_reason_error_string(code);
        KvObject *v = Kv_BuildValue("(ks)", static_cast<unsigned long>(code), why);
        if (v) {
            KvErr_SetObject(stateOfModule(module)->ssl_error, v);
            Kv_DECREF(v);
        }
        return nullptr;
    }
    return bytes;
}

KvObject *randStatus(KvObject *, KvObject *) noexcept { return KvBool_FromLong(RAND_status()); }

/// A default path text: str, bytes when it does not decode (that error dropped), or None.
KvObject *defaultPathText(const char *text, bool isPath) noexcept {
    if (!text) Kv_RETURN_NONE;
    KvObject *res = isPath ? windowsPathFromHost(text) : KvUnicode_DecodeFSDefault(text);
    // Only a decoding error falls back to bytes; any other failure stays pending and null is
    // returned.
    if (!res && KvErr_ExceptionMatches(KvExc_UnicodeDecodeError)) {
        KvErr_Clear();
        res = KvBytes_FromStringAndSize(text, static_cast<Kv_ssize_t>(std::strlen(text)));
    }
    return res;
}

KvObject *getDefaultVerifyPaths(KvObject *, KvObject *) noexcept {
    KvObject *items[4] = {
        defaultPathText(X509_get_default_cert_file_env(), false),
        defaultPathText(X509_get_default_cert_file(), true),
        defaultPathText(X509_get_default_cert_dir_env(), false),
        defaultPathText(X509_get_default_cert_dir(), true),
    };
    KvObject *res = nullptr;
    // The tuple takes its own references, so the loop below drops all four items in either case.
    // If one is null, res stays null and the exception from that item is what the caller sees.
    if (items[0] && items[1] && items[2] && items[3]) res = KvTuple_Pack(4, items[0], items[1], items[2], items[3]);
    for (KvObject *o : items) Kv_XDECREF(o);
    return res;
}

KvObject *getSigalgs(KvObject *, KvObject *) noexcept {
    std::string names = osslcompat::builtinSigalgs();
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    size_t start = 0;
    // Splits at colons. For "ab:c" the first round takes characters 0 to 2 and moves start to 3;
    // the second finds no colon, uses the size 4 as the end, and start becomes 5, which stops the
    // loop. An empty text gives an empty list.
    while (start < names.size()) {
        size_t end = names.find(':', start);
        if (end == std::string::npos) end = names.size();
        KvObject *name = KvUnicode_DecodeFSDefaultAndSize(names.data() + start, static_cast<Kv_ssize_t>(end - start));
        if (!name || KvList_Append(list, name) < 0) {
            Kv_XDECREF(name);
            Kv_DECREF(list);
            return nullptr;
        }
        // The list holds its own reference after the append, so the local one is dropped.
        Kv_DECREF(name);
        start = end + 1;
    }
    return list;
}

/// The (nid, short name, long name, dotted number) tuple of an object.
KvObject *objectTuple(SslModuleState *st, const ASN1_OBJECT *obj) noexcept {
    // An identifier can be well formed and still be missing from OpenSSL's table. Such a dotted
    // number gets through OBJ_txt2obj and is refused here with "Unknown object".
    int nid = OBJ_obj2nid(obj);
    if (nid == NID_undef) {
        KvErr_SetString(KvExc_ValueError, "Unknown object");
        return nullptr;
    }
    KvObject *dotted = objectToText(st, obj, true);
    if (!dotted) return nullptr;
    // N hands the reference in dotted over to the tuple, so it is not dropped here; z turns a
    // missing name into None.
    return Kv_BuildValue("(izzN)", nid, OBJ_nid2sn(nid), OBJ_nid2ln(nid), dotted);
}

KvObject *txt2obj(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"txt", "name", nullptr};
    KvObject *txtObj, *nameObj = nullptr;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "O|O:txt2obj", kwlist, &txtObj, &nameObj)) return nullptr;
    if (!KvUnicode_Check(txtObj)) {
        _KvArg_BadArgument("txt2obj", "argument 'txt'", "str", txtObj);
        return nullptr;
    }
    Kv_ssize_t len;
    const char *txt = KvUnicode_AsUTF8AndSize(txtObj, &len);
    if (!txt) return nullptr;
    // OpenSSL reads up to the first zero byte, so without this test a text such as "CN", a zero
    // and more would be looked up as plain "CN".
    if (static_cast<size_t>(len) != std::strlen(txt)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    // The truth of name only once the text is converted: a bad text is reported first.
    int name = nameObj ? KvObject_IsTrue(nameObj) : 0;
    if (name < 0) return nullptr;
    // OpenSSL's flag is the reverse of name: 1 accepts dotted numbers only, 0 accepts short and
    // long names as well.
    ASN1_OBJECT *obj = OBJ_txt2obj(txt, name ? 0 : 1);
    if (!obj) {
        // The ValueError below tells the caller enough. OpenSSL's own entry would otherwise stay
        // queued and be picked up by a later, unrelated call.
        ERR_clear_error();
        return KvErr_Format(KvExc_ValueError, "unknown object '%.100s'", txt);
    }
    KvObject *res = objectTuple(stateOfModule(module), obj);
    // Frees an object built from a dotted number; for an entry of OpenSSL's built-in table the
    // call does nothing, so no distinction is needed.
    ASN1_OBJECT_free(obj);
    return res;
}

KvObject *nid2obj(KvObject *module, KvObject *arg) noexcept {
    int nid = KvLong_AsInt(arg);
    if (nid == -1 && KvErr_Occurred()) return nullptr;
    // Zero gets through, finds OpenSSL's "undefined" entry and is refused in objectTuple with
    // "Unknown object" instead.
    if (nid < 0) {
        KvErr_SetString(KvExc_ValueError, "NID must be positive.");
        return nullptr;
    }
    ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    if (!obj) {
        ERR_clear_error();
        return KvErr_Format(KvExc_ValueError, "unknown NID %i", nid);
    }
    KvObject *res = objectTuple(stateOfModule(module), obj);
    ASN1_OBJECT_free(obj);
    return res;
}

// The flags must agree with each function's parameters: METH_VECTOR passes an array and a count,
// METH_KWARGS adds the keyword names, and the other two kinds take one object after the module.
// The null entry ends the table.
KvMethodEntry moduleMethods[] = {
    {"RAND_add", KV_CFUNC(randAdd), METH_VECTOR,
     "RAND_add($module, string, entropy, /)\n--\n\n"
     "Feeds string (text or bytes) to OpenSSL's random generator, crediting it with\n"
     "entropy bytes of randomness."},
    {"RAND_bytes", KV_CFUNC(randBytes), METH_ONEARG,
     "RAND_bytes($module, n, /)\n--\n\nn bytes from OpenSSL's random generator, fit for keys."},
    {"RAND_status", KV_CFUNC(randStatus), METH_ZEROARGS,
     "RAND_status($module, /)\n--\n\n"
     "Whether OpenSSL's random generator has been seeded well enough to be used."},
    {"get_default_verify_paths", KV_CFUNC(getDefaultVerifyPaths), METH_ZEROARGS,
     "get_default_verify_paths($module, /)\n--\n\n"
     "Where set_default_verify_paths() looks for trusted CAs: (file variable, file,\n"
     "folder variable, folder), the paths in the C:\\ form."},
    {"get_sigalgs", KV_CFUNC(getSigalgs), METH_ZEROARGS,
     "get_sigalgs($module, /)\n--\n\nThe names of the signature algorithms OpenSSL offers for TLS."},
    {"txt2obj", KV_CFUNC(txt2obj), METH_VECTOR | METH_KWARGS,
     "txt2obj($module, /, txt, name=False)\n--\n\n"
     "(nid, short name, long name, dotted number) of an object identifier given as\n"
     "its dotted number, or with name=True also by its short or long name."},
    {"nid2obj", KV_CFUNC(nid2obj), METH_ONEARG,
     "nid2obj($module, nid, /)\n--\n\n(nid, short name, long name, dotted number) of an object identifier's number."},
    {"enum_certificates", KV_CFUNC(enumCertificates), METH_VECTOR | METH_KWARGS,
     "enum_certificates($module, /, store_name)\n--\n\n"
     "The certificates of a system store (\"ROOT\", \"CA\", \"MY\"): (DER bytes, encoding,\n"
     "trust) for each, trust being True or the set of usages it is trusted for."},
    {"enum_crls", KV_CFUNC(enumCrls), METH_VECTOR | METH_KWARGS,
     "enum_crls($module, /, store_name)\n--\n\nThe certificate revocation lists of a system store: (DER bytes, encoding) for each."},
    {"_test_decode_cert", KV_CFUNC(testDecodeCert), METH_ONEARG,
     "_test_decode_cert($module, path, /)\n--\n\nThe decoded fields of the first PEM certificate in a file."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- constants and version -------------------------------------------------------------

struct IntConstant {
    const char *name;
    long long value;
};

// Values are written out as numbers, so they do not follow the OpenSSL headers by themselves. Some
// names share a value on purpose: PROTOCOL_SSLv23 and PROTOCOL_TLS are both 2.
// VERIFY_CRL_CHECK_CHAIN is 12, which is 8 plus the leaf bit 4, so checking the chain includes the
// leaf.
const IntConstant kIntConstants[] = {
    {"SSL_ERROR_ZERO_RETURN", 6}, {"SSL_ERROR_WANT_READ", 2}, {"SSL_ERROR_WANT_WRITE", 3},
    {"SSL_ERROR_WANT_X509_LOOKUP", 4}, {"SSL_ERROR_SYSCALL", 5}, {"SSL_ERROR_SSL", 1},
    {"SSL_ERROR_WANT_CONNECT", 7}, {"SSL_ERROR_EOF", 8}, {"SSL_ERROR_INVALID_ERROR_CODE", 10},
    {"CERT_NONE", 0}, {"CERT_OPTIONAL", 1}, {"CERT_REQUIRED", 2},
    {"VERIFY_DEFAULT", 0}, {"VERIFY_CRL_CHECK_LEAF", 4}, {"VERIFY_CRL_CHECK_CHAIN", 12},
    {"VERIFY_X509_STRICT", 32}, {"VERIFY_ALLOW_PROXY_CERTS", 64}, {"VERIFY_X509_TRUSTED_FIRST", 0x8000},
    {"VERIFY_X509_PARTIAL_CHAIN", 0x80000},
    {"ALERT_DESCRIPTION_CLOSE_NOTIFY", 0}, {"ALERT_DESCRIPTION_UNEXPECTED_MESSAGE", 10},
    {"ALERT_DESCRIPTION_BAD_RECORD_MAC", 20}, {"ALERT_DESCRIPTION_RECORD_OVERFLOW", 22},
    {"ALERT_DESCRIPTION_DECOMPRESSION_FAILURE", 30}, {"ALERT_DESCRIPTION_HANDSHAKE_FAILURE", 40},
    {"ALERT_DESCRIPTION_BAD_CERTIFICATE", 42}, {"ALERT_DESCRIPTION_UNSUPPORTED_CERTIFICATE", 43},
    {"ALERT_DESCRIPTION_CERTIFICATE_REVOKED", 44}, {"ALERT_DESCRIPTION_CERTIFICATE_EXPIRED", 45},
    {"ALERT_DESCRIPTION_CERTIFICATE_UNKNOWN", 46}, {"ALERT_DESCRIPTION_ILLEGAL_PARAMETER", 47},
    {"ALERT_DESCRIPTION_UNKNOWN_CA", 48}, {"ALERT_DESCRIPTION_ACCESS_DENIED", 49},
    {"ALERT_DESCRIPTION_DECODE_ERROR", 50}, {"ALERT_DESCRIPTION_DECRYPT_ERROR", 51},
    {"ALERT_DESCRIPTION_PROTOCOL_VERSION", 70}, {"ALERT_DESCRIPTION_INSUFFICIENT_SECURITY", 71},
    {"ALERT_DESCRIPTION_INTERNAL_ERROR", 80}, {"ALERT_DESCRIPTION_USER_CANCELLED", 90},
    {"ALERT_DESCRIPTION_NO_RENEGOTIATION", 100}, {"ALERT_DESCRIPTION_UNSUPPORTED_EXTENSION", 110},
    {"ALERT_DESCRIPTION_CERTIFICATE_UNOBTAINABLE", 111}, {"ALERT_DESCRIPTION_UNRECOGNIZED_NAME", 112},
    {"ALERT_DESCRIPTION_BAD_CERTIFICATE_STATUS_RESPONSE", 113},
    {"ALERT_DESCRIPTION_BAD_CERTIFICATE_HASH_VALUE", 114}, {"ALERT_DESCRIPTION_UNKNOWN_PSK_IDENTITY", 115},
    {"PROTOCOL_SSLv23", 2}, {"PROTOCOL_TLS", 2}, {"PROTOCOL_TLS_CLIENT", 16}, {"PROTOCOL_TLS_SERVER", 17},
    {"PROTOCOL_TLSv1", 3}, {"PROTOCOL_TLSv1_1", 4}, {"PROTOCOL_TLSv1_2", 5},
};

// Bit masks meant to be combined with OR; an entry of 0 adds nothing to the result. OP_ALL is
// 0x80000050, or 2147483728, which does not fit a signed 32-bit integer, hence the long long field
// and the unsigned conversion in addConstants.
const IntConstant kOptionConstants[] = {
    {"OP_ALL", 0x80000050}, {"OP_NO_SSLv2", 0}, {"OP_NO_SSLv3", 0x2000000}, {"OP_NO_TLSv1", 0x4000000},
    {"OP_NO_TLSv1_1", 0x10000000}, {"OP_NO_TLSv1_2", 0x8000000}, {"OP_NO_TLSv1_3", 0x20000000},
    {"OP_CIPHER_SERVER_PREFERENCE", 0x400000}, {"OP_SINGLE_DH_USE", 0}, {"OP_NO_TICKET", 0x4000},
    {"OP_LEGACY_SERVER_CONNECT", 4}, {"OP_SINGLE_ECDH_USE", 0}, {"OP_NO_COMPRESSION", 0x20000},
    {"OP_ENABLE_MIDDLEBOX_COMPAT", 0x100000}, {"OP_NO_RENEGOTIATION", 0x40000000},
    {"OP_IGNORE_UNEXPECTED_EOF", 128}, {"OP_ENABLE_KTLS", 8},
};

// The PROTO_ numbers from 768 to 772 are the TLS wire versions 0x0300 to 0x0304. The two limits
// are negative, so they cannot be mistaken for one of them.
const IntConstant kLaterConstants[] = {
    {"HOSTFLAG_ALWAYS_CHECK_SUBJECT", 1}, {"HOSTFLAG_NEVER_CHECK_SUBJECT", 32}, {"HOSTFLAG_NO_WILDCARDS", 2},
    {"HOSTFLAG_NO_PARTIAL_WILDCARDS", 4}, {"HOSTFLAG_MULTI_LABEL_WILDCARDS", 8},
    {"HOSTFLAG_SINGLE_LABEL_SUBDOMAINS", 16},
    {"ENCODING_PEM", 1}, {"ENCODING_DER", 2},
    {"PROTO_MINIMUM_SUPPORTED", -2}, {"PROTO_MAXIMUM_SUPPORTED", -1}, {"PROTO_SSLv3", 768},
    {"PROTO_TLSv1", 769}, {"PROTO_TLSv1_1", 770}, {"PROTO_TLSv1_2", 771}, {"PROTO_TLSv1_3", 772},
};

struct BoolConstant {
    const char *name;
    bool value;
};

// Fixed answers, not probed from the OpenSSL library that is loaded at run time.
const BoolConstant kFeatureConstants[] = {
    {"HAS_SNI", true}, {"HAS_TLS_UNIQUE", true}, {"HAS_ECDH", true}, {"HAS_NPN", false},
    {"HAS_ALPN", true}, {"HAS_SSLv2", false}, {"HAS_SSLv3", false}, {"HAS_TLSv1", true},
    {"HAS_TLSv1_1", true}, {"HAS_TLSv1_2", true}, {"HAS_TLSv1_3", true}, {"HAS_PSK", true},
    {"HAS_PSK_TLS13", true}, {"HAS_PHA", true}, {"HAS_ECH", false},
};

// Takes over the reference to value, which callers pass straight from a conversion without testing
// it.
int addLongConstant(KvObject *module, const char *name, KvObject *value) noexcept {
    return KvModule_Add(module, name, value);
}

// Stops at the first failure and returns -1 with the exception set. Names added before that stay
// in the module.
int addConstants(KvObject *module) noexcept {
    if (KvModule_AddStringConstant(module, "_DEFAULT_CIPHERS", kDefaultCiphers) < 0) return -1;
    for (const IntConstant &c : kIntConstants)
        if (addLongConstant(module, c.name, KvLong_FromLongLong(c.value)) < 0) return -1;
    for (const IntConstant &c : kOptionConstants)
        if (addLongConstant(module, c.name, KvLong_FromUnsignedLongLong(static_cast<unsigned long long>(c.value))) < 0)
            return -1;
    for (const IntConstant &c : kLaterConstants)
        if (addLongConstant(module, c.name, KvLong_FromLongLong(c.value)) < 0) return -1;
    // AddObjectRef leaves the caller's reference alone, which suits the shared True and False
    // objects.
    for (const BoolConstant &c : kFeatureConstants)
        if (KvModule_AddObjectRef(module, c.name, c.value ? Kv_True : Kv_False) < 0) return -1;
    return 0;
}

KvStructSequence_FieldDef versionFields[] = {
    {"major", "Major release number"}, {"minor", "Minor release number"}, {"fix", "Fix release number"},
    {"patch", "Patch release number"}, {"status", "Release status"}, {nullptr, nullptr},
};

// The 5 has to match the named entries in versionFields and the parts that versionTuple fills in,
// in the same order.
KvStructSequence_Description versionDesc = {
    "ssl.OPENSSL_VERSION_INFO", "ssl.OPENSSL_VERSION_INFO\n\nOpenSSL version information as a named tuple.",
    versionFields, 5};

KvObject *versionTuple(KvTypeObject *type, unsigned long n) noexcept {
    KvObject *t = KvStructSequence_New(type);
    if (!t) return nullptr;
    // From the top, the number holds 4 bits for major, 8 each for minor, fix and patch, and 4 for
    // status. For example, 0x300000d0 gives (3, 0, 0, 13, 0), and 0x1010117f gives (1, 1, 1, 23,
    // 15).
    const unsigned long parts[5] = {(n >> 28) & 0xF, (n >> 20) & 0xFF, (n >> 12) & 0xFF, (n >> 4) & 0xFF, n & 0xF};
    for (int i = 0; i < 5; i++) {
        KvObject *v = KvLong_FromUnsignedLongLong(parts[i]);
        if (!v) {
            Kv_DECREF(t);
            return nullptr;
        }
        // The tuple takes over v, so dropping t on a later failure releases the parts already
        // stored as well.
        KvStructSequence_SetItem(t, i, v);
    }
    return t;
}

// Publishes two versions that can differ: OpenSSL_version_num() asks the library in use at run
// time, while the OPENSSL_VERSION_NUMBER macro was fixed at compile time.
int addVersion(KvObject *module) noexcept {
    if (KvModule_Add(module, "OPENSSL_VERSION_NUMBER", KvLong_FromUnsignedLongLong(OpenSSL_version_num())) < 0 ||
        KvModule_AddStringConstant(module, "OPENSSL_VERSION", OpenSSL_version(OPENSSL_VERSION)) < 0)
        return -1;
    KvTypeObject *type = KvStructSequence_NewType(&versionDesc);
    if (!type) return -1;
    int rc = KvModule_Add(module, "OPENSSL_VERSION_INFO", versionTuple(type, OpenSSL_version_num()));
    // The interface the module is compiled against: the headers' own version number.
    KvObject *api = rc < 0 ? nullptr : versionTuple(type, OPENSSL_VERSION_NUMBER);
    // The tuples keep their type alive, so the local reference can go now, before the test for
    // failure, and no way out has to repeat it.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
    if (!api) return -1;
    rc = KvModule_AddObjectRef(module, "OPENSSL_API_VERSION_INFO", api);
    // The same tuple object is bound under both names.
    if (rc == 0) rc = KvModule_AddObjectRef(module, "_OPENSSL_API_VERSION", api);
    Kv_DECREF(api);
    return rc;
}

// The new type is stored in the module state at once, so the state owns it and moduleClear
// releases it even if a later step of the set-up fails.
int addType(KvObject *module, KvTypeObject **slot, KvType_Spec *spec) noexcept {
    *slot = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, spec, nullptr));
    return *slot ? 0 : -1;
}

int execTypes(KvObject *module) noexcept {
    SslModuleState *st = stateOfModule(module);
    if (addType(module, &st->context_type, &contextSpec) < 0 ||
        addType(module, &st->connection_type, &connectionSpec) < 0 ||
        addType(module, &st->memory_bio_type, &memoryBioSpec) < 0 ||
        addType(module, &st->session_type, &sessionSpec) < 0 ||
        addType(module, &st->certificate_type, &certificateSpec) < 0)
        return -1;
    // Types are published only after all five exist, so a failed creation leaves none of them
    // visible in the module.
    for (KvTypeObject *type : {st->context_type, st->connection_type, st->memory_bio_type, st->session_type,
                               st->certificate_type})
        if (KvModule_AddType(module, type) < 0) return -1;
    return 0;
}

int execExceptions(KvObject *module) noexcept { return addExceptionClasses(module, stateOfModule(module)); }

int execSocketType(KvObject *module) noexcept {
    // The socket module's table starts with its socket type; nothing else of it is used.
    auto *table = static_cast<KvTypeObject **>(KvCapsule_Import("_socket.CAPI", 1));
    if (!table) return -1;
    if (!table[0]) {
        KvErr_SetString(KvExc_ImportError, "_socket.CAPI holds no socket type");
        return -1;
    }
    // The table keeps its own reference; the one taken here is given back by moduleClear.
    stateOfModule(module)->socket_object_type =
        reinterpret_cast<KvTypeObject *>(Kv_NewRef(reinterpret_cast<KvObject *>(table[0])));
    return 0;
}

int execCodeTables(KvObject *module) noexcept { return buildCodeTables(stateOfModule(module)); }

int execConstants(KvObject *module) noexcept { return addConstants(module); }

int execVersion(KvObject *module) noexcept { return addVersion(module); }

int execNames(KvObject *module) noexcept {
    SslModuleState *st = stateOfModule(module);
    // Made once and kept in the state until moduleClear. The four results are tested together at
    // the end, and those that were created are still released if another failed.
    st->str_library = KvUnicode_InternFromString("library");
    st->str_reason = KvUnicode_InternFromString("reason");
    st->str_verify_code = KvUnicode_InternFromString("verify_code");
    st->str_verify_message = KvUnicode_InternFromString("verify_message");
    return st->str_library && st->str_reason && st->str_verify_code && st->str_verify_message ? 0 : -1;
}

int execKeylogLock(KvObject *module) noexcept {
    SslModuleState *st = stateOfModule(module);
    // A plain lock and not an object, so traverse and clear leave it alone and moduleFree releases
    // it.
    st->keylog_lock = KvThread_allocate_lock();
    if (!st->keylog_lock) {
        KvErr_NoMemory();
        return -1;
    }
    return 0;
}

// Must visit the objects the state owns that could be part of a reference cycle; a new object
// field belongs both here and in moduleClear. The four str_ names are left out because strings
// refer to nothing else. The state can still be null if the collector runs early.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<SslModuleState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->context_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->connection_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->memory_bio_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->session_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->certificate_type));
        Kv_VISIT(st->ssl_error);
        Kv_VISIT(st->cert_verification_error);
        Kv_VISIT(st->zero_return_error);
        Kv_VISIT(st->want_read_error);
        Kv_VISIT(st->want_write_error);
        Kv_VISIT(st->syscall_error);
        Kv_VISIT(st->eof_error);
        Kv_VISIT(st->ech_rejected_error);
        Kv_VISIT(st->error_code_names);
        Kv_VISIT(st->library_names);
        Kv_VISIT(reinterpret_cast<KvObject *>(st->socket_object_type));
    }
    return 0;
}

// Kv_CLEAR sets each field to null before dropping the reference. That makes it harmless for
// moduleFree to run this again after the collector has done so.
int moduleClear(KvObject *module) noexcept {
    if (auto *st = static_cast<SslModuleState *>(KvModule_GetState_DuringGC(module))) {
        Kv_CLEAR(st->context_type);
        Kv_CLEAR(st->connection_type);
        Kv_CLEAR(st->memory_bio_type);
        Kv_CLEAR(st->session_type);
        Kv_CLEAR(st->certificate_type);
        Kv_CLEAR(st->ssl_error);
        Kv_CLEAR(st->cert_verification_error);
        Kv_CLEAR(st->zero_return_error);
        Kv_CLEAR(st->want_read_error);
        Kv_CLEAR(st->want_write_error);
        Kv_CLEAR(st->syscall_error);
        Kv_CLEAR(st->eof_error);
        Kv_CLEAR(st->ech_rejected_error);
        Kv_CLEAR(st->error_code_names);
        Kv_CLEAR(st->library_names);
        Kv_CLEAR(st->socket_object_type);
        Kv_CLEAR(st->str_library);
        Kv_CLEAR(st->str_reason);
        Kv_CLEAR(st->str_verify_code);
        Kv_CLEAR(st->str_verify_message);
    }
    return 0;
}

void moduleFree(void *module) noexcept {
    moduleClear(static_cast<KvObject *>(module));
    if (auto *st = static_cast<SslModuleState *>(KvModule_GetState_DuringGC(static_cast<KvObject *>(module)))) {
        // The lock is null if the set-up failed before execKeylogLock ran.
        if (st->keylog_lock) KvThread_free_lock(st->keylog_lock);
        st->keylog_lock = nullptr;
    }
}

// The exec entries run from top to bottom, and the first that returns -1 makes the import fail.
// Per-interpreter use works because objects made during set-up live in SslModuleState or in the
// module, not in static variables.
KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &internalModuleAbi},
    {Kv_mod_exec, reinterpret_cast<void *>(execTypes)},
    {Kv_mod_exec, reinterpret_cast<void *>(execExceptions)},
    {Kv_mod_exec, reinterpret_cast<void *>(execSocketType)},
    {Kv_mod_exec, reinterpret_cast<void *>(execCodeTables)},
    {Kv_mod_exec, reinterpret_cast<void *>(execConstants)},
    {Kv_mod_exec, reinterpret_cast<void *>(execVersion)},
    {Kv_mod_exec, reinterpret_cast<void *>(execNames)},
    {Kv_mod_exec, reinterpret_cast<void *>(execKeylogLock)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

}  // namespace

// The state size given here makes each module object carry its own SslModuleState. The address of
// this definition is also the key by which stateOfType finds the module from a type.
KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_ssl",
                         "Implementation module for SSL socket operations.  See the socket module\n"
                         "for documentation.",
                         sizeof(SslModuleState), moduleMethods, moduleSlots, moduleTraverse, moduleClear, moduleFree};

}  // namespace kv::ssl

extern "C" __attribute__((visibility("default"))) KvObject *KvInit__ssl(void) noexcept {
    // libcrypto takes an allocator only before its first allocation; _digestlib asks for the
    // same raw-domain functions, so whichever module is imported first, the choice is the same.
    _KvMem_UseRawAllocatorForCrypto();
    // Returns only the definition; the import machinery then creates the module object and runs
    // the exec entries of moduleSlots on it.
    return KvModuleDef_Init(&kv::ssl::moduleDef);
}
