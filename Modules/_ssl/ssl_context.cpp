// Modules/_ssl/ssl_context.cpp: the TLS context object, one OpenSSL SSL_CTX with the settings
// every connection made from it shares: protocol bounds, options, verification, ciphers,
// groups, signature algorithms and ALPN. Loading certificates and trust lives in ssl_load.cpp.
#include "ssl_internal.h"

#include "../openssl_compat.h"
#include "internal/codecs.h"

#include <openssl/x509v3.h>

#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>
#include <vector>

namespace kv::ssl {

namespace {

// Sites named in the messages of errors raised here.
enum Site {
    // Each value tags one kind of failure and is handed to raiseFromQueue or raiseFromText along
    // with the module state. kSiteVerifyFlags serves two calls, the clearing and the setting step
    // of setVerifyFlags.
    kSiteNew = 101,
    kSiteVerifyFlags = 102,
    kSiteCiphersuites = 103,
    kSiteGroups = 104,
    kSiteClientSigalgs = 105,
    kSiteServerSigalgs = 106,
    kSiteGetGroups = 107,
    kSiteEcdhCurve = 108,
    kSiteGetCiphers = 109,
};

// contextNew adds these bits to whatever SSL_CTX_new already switched on, because
// SSL_CTX_set_options only ORs bits in. The type is 64 bits wide to match OpenSSL 3's option word.
constexpr uint64_t kDefaultOptions = 0x82420050ULL;
// Bits 25 to 29 of the option word. setOptions warns when an assignment newly turns one of them
// on.
constexpr uint64_t kProtocolDisableBits = 0x3E000000ULL;
// These are the numbers a caller passes as the protocol argument. The fixed-version protocols 3, 4
// and 5 appear only as cases in contextNew.
constexpr int kProtocolTlsClient = 16, kProtocolTlsServer = 17, kProtocolTls = 2;

ContextObject *asContext(KvObject *op) noexcept { return reinterpret_cast<ContextObject *>(op); }

// Only the version-flexible methods take a minimum and maximum version. The fixed-version
// protocols are already tied to one version, so contextNew skips the default minimum for them and
// setProtoVersion refuses them.
bool versionBoundsSettable(int protocol) noexcept {
    return protocol == kProtocolTls || protocol == kProtocolTlsClient || protocol == kProtocolTlsServer;
}

// SSL_CTX_set_verify replaces the mode and the callback together, so every mode change here goes
// through this helper. Calling OpenSSL directly with a null callback would drop
// blockedKeyVerifyCallback.
void setVerify(SSL_CTX *ctx, int mode) noexcept { SSL_CTX_set_verify(ctx, mode, blockedKeyVerifyCallback); }

/// The text of a str argument without NUL characters; null with the generated-style
/// bad-argument TypeError (or ValueError for an embedded NUL).
const char *strArgument(const char *method, KvObject *arg) noexcept {
    if (!KvUnicode_Check(arg)) {
        _KvArg_BadArgument(method, "argument", "str", arg);
        return nullptr;
    }
    Kv_ssize_t len;
    const char *text = KvUnicode_AsUTF8AndSize(arg, &len);
    // OpenSSL reads the text as a C string and would stop at the first NUL, silently ignoring the
    // rest. A str of "a", NUL, "b" has length 3 but strlen 1, so it is refused. A null text skips
    // this test and is returned with its error already set.
    if (text && static_cast<size_t>(len) != std::strlen(text)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    return text;
}

// A setter receives a null value when the attribute is being deleted. This sets the error and
// returns -1, so a setter can return the result directly.
int cannotDelete(KvObject *self, const char *name) noexcept {
    KvErr_Format(KvExc_AttributeError, "attribute '%s' of '%.100s' objects cannot be deleted", name,
                 KV_TYPE(self)->tp_name);
    return -1;
}

// ---- creation and lifetime ------------------------------------------------------------

KvObject *contextNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    // Builds the object in a fixed order: check the arguments, pick the method, create the
    // SSL_CTX, allocate the object, fill every field, then apply the defaults. Once the fields are
    // filled, a failure only has to drop the object, and contextDealloc releases the SSL_CTX.
    SslModuleState *st = stateOfType(type);
    if (!st) return nullptr;
    // A subclass with an initialiser of its own may take more arguments, keywords included; the
    // protocol is still the first positional one.
    if (type == st->context_type || type->tp_init == st->context_type->tp_init) {
        // An empty keyword dict is let through; only one with entries is passed on to be rejected.
        // This strict branch also covers a subclass that inherits the base initialiser.
        if (kwargs && KvDict_GET_SIZE(kwargs) != 0 && !_KvArg_NoKeywords("_SSLContext", kwargs)) return nullptr;
        if (!_KvArg_CheckPositional("_SSLContext", KvTuple_GET_SIZE(args), 1, 1)) return nullptr;
    } else if (!_KvArg_CheckPositional("_SSLContext", KvTuple_GET_SIZE(args), 1, KV_SSIZE_T_MAX)) {
        // At least one positional argument is still required, since the protocol is read from
        // index 0 below. Extra positional and keyword arguments are left for the subclass's own
        // initialiser.
        return nullptr;
    }
    // -1 is both a possible value and the error marker, so the pending error decides. A real -1
    // goes on to the switch, matches no case and ends as an invalid protocol.
    int protocol = KvLong_AsInt(KvTuple_GET_ITEM(args, 0));
    if (protocol == -1 && KvErr_Occurred()) return nullptr;

    const SSL_METHOD *method = nullptr;
    const char *deprecated = nullptr;
    // The fixed-version methods are old in OpenSSL 3 but are still what those protocols ask for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    switch (protocol) {
        // Setting both method and warning text here means the warning is raised in one place after
        // the switch. The client and server protocols leave the text null and so never warn.
        case 2: method = TLS_method(); deprecated = "ssl.PROTOCOL_TLS is deprecated"; break;
        case 3: method = TLSv1_method(); deprecated = "ssl.PROTOCOL_TLSv1 is deprecated"; break;
        case 4: method = TLSv1_1_method(); deprecated = "ssl.PROTOCOL_TLSv1_1 is deprecated"; break;
        case 5: method = TLSv1_2_method(); deprecated = "ssl.PROTOCOL_TLSv1_2 is deprecated"; break;
        case kProtocolTlsClient: method = TLS_client_method(); break;
        case kProtocolTlsServer: method = TLS_server_method(); break;
        default: break;
    }
#pragma GCC diagnostic pop
    // If warnings are turned into errors this returns a negative value and creation stops. Nothing
    // has been allocated yet, so there is nothing to release.
    if (deprecated && KvErr_WarnEx(KvExc_DeprecationWarning, deprecated, 2) < 0) return nullptr;
    if (!method) return KvErr_Format(KvExc_ValueError, "invalid or unsupported protocol version %i", protocol);

    SSL_CTX *ctx;
    // The interpreter is released while OpenSSL builds the context. Only the local ctx and method
    // are touched in between, so no interpreter object is used without it.
    Kv_BEGIN_ALLOW_THREADS
    ctx = SSL_CTX_new(method);
    Kv_END_ALLOW_THREADS
    if (!ctx) return raiseFromQueue(st, kSiteNew);

    KvObject *op = type->tp_alloc(type, 0);
    if (!op) {
        // No object owns the SSL_CTX yet, so it must be freed by hand here. After the assignment
        // to self->ssl_ctx below, contextDealloc does that.
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // All fields are set before the first step that can fail. The error paths below drop the
    // object, and contextDealloc and contextClear read these pointers, so each must be null or
    // valid by then.
    ContextObject *self = asContext(op);
    self->ssl_ctx = ctx;
    self->alpn_list = nullptr;
    self->alpn_list_len = 0;
    self->server_name_callback = nullptr;
    self->protocol = protocol;
    self->post_handshake_auth = 0;
    self->message_callback = nullptr;
    self->keylog_filename = nullptr;
    self->keylog_sink = nullptr;
    self->module_state = st;
    self->psk_client_cb = nullptr;
    self->psk_server_cb = nullptr;
    self->context_lock = KvMutex{};

    // A client starts with host name checking on and a peer certificate required; every other
    // protocol, including the generic one, starts with both off. The pairing matters: checking the
    // name without verifying the certificate is a state setVerifyMode and setCheckHostname also
    // prevent.
    if (protocol == kProtocolTlsClient) {
        self->check_hostname = 1;
        setVerify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    } else {
        self->check_hostname = 0;
        setVerify(ctx, SSL_VERIFY_NONE);
    }
    SSL_CTX_set_options(ctx, kDefaultOptions);
    // Dropping the object is enough on failure, since it now owns ctx. The OpenSSL queue is
    // emptied first so that stale entries are not reported by a later, unrelated error.
    if (!SSL_CTX_set_cipher_list(ctx, kDefaultCiphers)) {
        ERR_clear_error();
        raiseDirect(st, "No cipher can be selected.");
        Kv_DECREF(op);
        return nullptr;
    }
    // This is only the starting bound; minimum_version can lower or raise it later. Fixed-version
    // protocols are skipped because their method already decides the version.
    if (versionBoundsSettable(protocol) && !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) {
        KvErr_Format(KvExc_ValueError, "Failed to set minimum protocol 0x%x", TLS1_2_VERSION);
        Kv_DECREF(op);
        return nullptr;
    }
    // Lets OpenSSL give back a connection's read and write buffers while they are not needed,
    // which saves memory when many connections sit idle.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // The get0 call returns a pointer into the SSL_CTX, so changes take effect in place and it
    // must not be freed.
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
    // Chain building looks for an issuer in the trust store before using the certificates the peer
    // sent, so a chain can end at a trusted certificate even if the peer supplied a different
    // path.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_TRUSTED_FIRST);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The SSL_CTX setting stays off; the wish of the caller is kept apart in the object's
    // post_handshake_auth field.
    SSL_CTX_set_post_handshake_auth(ctx, 0);
    return op;
}

// Reports every object reference the context holds, so that cycles such as a callback that refers
// back to its own context can be found. The type is visited too, because an instance owns a
// reference to it, dropped at the end of contextDealloc.
int contextTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    ContextObject *self = asContext(op);
    Kv_VISIT(self->server_name_callback);
    Kv_VISIT(self->message_callback);
    Kv_VISIT(self->keylog_filename);
    Kv_VISIT(self->psk_client_cb);
    Kv_VISIT(self->psk_server_cb);
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    return 0;
}

// Run by the collector to break cycles and again by contextDealloc. Each field is null afterwards,
// so a second run does nothing. The type reference, the SSL_CTX and the ALPN list are left for
// contextDealloc.
int contextClear(KvObject *op) noexcept {
    ContextObject *self = asContext(op);
    Kv_CLEAR(self->server_name_callback);
    Kv_CLEAR(self->message_callback);
    Kv_CLEAR(self->keylog_filename);
    Kv_CLEAR(self->psk_client_cb);
    Kv_CLEAR(self->psk_server_cb);
    if (BIO *sink = self->keylog_sink) {
        // The field is emptied before the interpreter is released, so another thread that runs
        // meanwhile cannot pick up a BIO that is being freed. Releasing it matters because freeing
        // a file BIO can flush and close the file.
        self->keylog_sink = nullptr;
        Kv_BEGIN_ALLOW_THREADS
        BIO_free_all(sink);
        Kv_END_ALLOW_THREADS
    }
    return 0;
}

// Tears the object down in order: leave the collector's list, drop the references, release the
// SSL_CTX, then the memory, then the type.
void contextDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    ContextObject *self = asContext(op);
    // Must come first, so that a collection started by the steps below does not traverse a
    // half-dismantled object.
    KvObject_GC_UnTrack(op);
    contextClear(op);
    if (self->ssl_ctx) {
        // SSL_CTX_free only drops one reference, and a connection may still hold another. The
        // server name callback is removed first so that a surviving SSL_CTX does not go on calling
        // it after this object is gone.
        SSL_CTX_set_tlsext_servername_callback(self->ssl_ctx, nullptr);
        SSL_CTX_free(self->ssl_ctx);
    }
    KvMem_Free(self->alpn_list);
    type->tp_free(op);
    // The type is released last because tp_free has just been read from it, and this may be the
    // final reference to a subclass.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// ---- methods ------------------------------------------------------------------------------

KvObject *setCiphers(KvObject *op, KvObject *arg) noexcept {
    const char *list = strArgument("set_ciphers", arg);
    if (!list) return nullptr;
    if (!SSL_CTX_set_cipher_list(asContext(op)->ssl_ctx, list)) {
        // The library's queue says nothing more useful than that no cipher matched.
        ERR_clear_error();
        return raiseDirect(asContext(op)->module_state, "No cipher can be selected.");
    }
    Kv_RETURN_NONE;
}

// Unlike setCiphers, which empties OpenSSL's queue and reports a fixed text, this and the group
// and signature setters below hand their text and a site number to raiseFromText.
KvObject *setCiphersuites(KvObject *op, KvObject *arg) noexcept {
    const char *list = strArgument("set_ciphersuites", arg);
    if (!list) return nullptr;
    if (!SSL_CTX_set_ciphersuites(asContext(op)->ssl_ctx, list))
        return raiseFromText(asContext(op)->module_state, "No cipher suite can be selected.", kSiteCiphersuites);
    Kv_RETURN_NONE;
}

// Replaces the whole group list of the context. setEcdhCurve writes the same setting, so whichever
// of the two is called last wins.
KvObject *setGroups(KvObject *op, KvObject *arg) noexcept {
    const char *list = strArgument("set_groups", arg);
    if (!list) return nullptr;
    if (!SSL_CTX_set1_groups_list(asContext(op)->ssl_ctx, list))
        return raiseFromText(asContext(op)->module_state, "unrecognized group", kSiteGroups);
    Kv_RETURN_NONE;
}

KvObject *setClientSigalgs(KvObject *op, KvObject *arg) noexcept {
    const char *list = strArgument("set_client_sigalgs", arg);
    if (!list) return nullptr;
    if (!SSL_CTX_set1_client_sigalgs_list(asContext(op)->ssl_ctx, list))
        return raiseFromText(asContext(op)->module_state, "unrecognized signature algorithm", kSiteClientSigalgs);
    Kv_RETURN_NONE;
}

KvObject *setServerSigalgs(KvObject *op, KvObject *arg) noexcept {
    const char *list = strArgument("set_server_sigalgs", arg);
    if (!list) return nullptr;
    if (!SSL_CTX_set1_sigalgs_list(asContext(op)->ssl_ctx, list))
        return raiseFromText(asContext(op)->module_state, "unrecognized signature algorithm", kSiteServerSigalgs);
    Kv_RETURN_NONE;
}

// The names come from osslcompat::implementedGroups, which is not given this context. A list
// chosen earlier with set_groups therefore does not narrow the result; the object only supplies
// the module state for an error.
KvObject *getGroups(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"include_aliases", nullptr};
    int aliases = 0;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "|$p:get_groups", kwlist, &aliases)) return nullptr;
    std::vector<const char *> names;
    if (!osslcompat::implementedGroups(aliases != 0, &names))
        return raiseFromText(asContext(op)->module_state, "Can't get groups", kSiteGetGroups);
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    for (const char *name : names) {
        KvObject *text = KvUnicode_DecodeFSDefault(name);
        if (!text || KvList_Append(list, text) < 0) {
            // The text may be null here if decoding failed, hence the null-tolerant release. On
            // success the list keeps its own reference and ours is dropped just below.
            Kv_XDECREF(text);
            Kv_DECREF(list);
            return nullptr;
        }
        Kv_DECREF(text);
    }
    return list;
}

/// The server side's choice among the client's ALPN offer; the interpreter is not needed.
extern "C" int alpnSelect(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *client,
                          unsigned int client_len, void *arg) {
    // The argument is the context object registered by setAlpnProtocols, so the list read here is
    // the object's own copy, not the one OpenSSL keeps for clients.
    ContextObject *self = static_cast<ContextObject *>(arg);
    static const unsigned char empty[1] = {0};
    // A missing list on either side becomes a valid pointer with length 0, so the selection below
    // has no null pointer to read.
    const unsigned char *server = self->alpn_list ? self->alpn_list : empty;
    unsigned int server_len = self->alpn_list ? self->alpn_list_len : 0;
    if (!client) {
        client = empty;
        client_len = 0;
    }
    // The server's list is passed first, so its order decides. With a server list of h2, http/1.1
    // and a client offer of http/1.1, h2, the result is h2.
    int rc = SSL_select_next_proto(const_cast<unsigned char **>(out), outlen, server, server_len, client, client_len);
    // Without a common protocol the selection function still fills in a fallback, but NOACK makes
    // OpenSSL ignore it: the handshake goes on with no protocol agreed instead of failing.
    return rc == OPENSSL_NPN_NEGOTIATED ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

// Keeps a copy of the wire-form list in the object for alpnSelect and also gives it to OpenSSL for
// the client's offer. One call therefore prepares the context for either role.
KvObject *setAlpnProtocols(KvObject *op, KvObject *arg) noexcept {
    ContextObject *self = asContext(op);
    KvBufferView view{};
    if (KvObject_GetBuffer(arg, &view, KvBUF_SIMPLE) < 0) return nullptr;
    // The length is stored in 32 bits, so a longer buffer would be cut off without notice. Exactly
    // 4294967295 bytes still passes. The view must be released on this and every later path.
    if (static_cast<unsigned long long>(view.byte_len) > 0xFFFFFFFFULL) {
        KvBuffer_Release(&view);
        return KvErr_Format(KvExc_OverflowError, "protocols longer than %u bytes", 4294967295U);
    }
    KvMem_Free(self->alpn_list);
    // An empty buffer still asks for one byte, so a null result means only that memory ran out. In
    // that case the pointer is already null and the length is reset to 0, which alpnSelect treats
    // as an empty list.
    self->alpn_list = static_cast<unsigned char *>(KvMem_Malloc(view.byte_len ? view.byte_len : 1));
    if (!self->alpn_list) {
        self->alpn_list_len = 0;
        KvBuffer_Release(&view);
        return KvErr_NoMemory();
    }
    std::memcpy(self->alpn_list, view.data, static_cast<size_t>(view.byte_len));
    self->alpn_list_len = static_cast<uint32_t>(view.byte_len);
    KvBuffer_Release(&view);
    // This OpenSSL call returns 0 on success, the reverse of the other setters in use here, so the
    // test must not be turned into a plain "not".
    if (SSL_CTX_set_alpn_protos(self->ssl_ctx, self->alpn_list, self->alpn_list_len) != 0) return KvErr_NoMemory();
    SSL_CTX_set_alpn_select_cb(self->ssl_ctx, alpnSelect, self);
    Kv_RETURN_NONE;
}

KvObject *setEcdhCurve(KvObject *op, KvObject *arg) noexcept {
    KvObject *name = nullptr;
    if (!KvUnicode_FSConverter(arg, &name)) return nullptr;
    // Looks the curve up by OpenSSL's short name, for example "prime256v1"; an unknown name gives
    // 0. The converted bytes are needed only for this lookup, and the error message formats the
    // original argument instead.
    int nid = OBJ_sn2nid(KvBytes_AS_STRING(name));
    Kv_DECREF(name);
    if (nid == 0) {
        ERR_clear_error();
        return KvErr_Format(KvExc_ValueError, "unknown elliptic curve name %R", arg);
    }
    // A list of one replaces any groups set before, which is how key exchange becomes limited to
    // this curve.
    int groups[1] = {nid};
    if (!SSL_CTX_set1_groups(asContext(op)->ssl_ctx, groups, 1))
        return raiseFromQueue(asContext(op)->module_state, kSiteEcdhCurve);
    Kv_RETURN_NONE;
}

KvObject *sessionStats(KvObject *op, KvObject *) noexcept {
    SSL_CTX *ctx = asContext(op)->ssl_ctx;
    struct Stat {
        const char *key;
        int command;
    };
    // Pairs each key of the result with the control command that reads its counter. A new counter
    // needs only a new row.
    static const Stat stats[] = {
        {"number", SSL_CTRL_SESS_NUMBER}, {"connect", SSL_CTRL_SESS_CONNECT},
        {"connect_good", SSL_CTRL_SESS_CONNECT_GOOD}, {"connect_renegotiate", SSL_CTRL_SESS_CONNECT_RENEGOTIATE},
        {"accept", SSL_CTRL_SESS_ACCEPT}, {"accept_good", SSL_CTRL_SESS_ACCEPT_GOOD},
        {"accept_renegotiate", SSL_CTRL_SESS_ACCEPT_RENEGOTIATE}, {"hits", SSL_CTRL_SESS_HIT},
        {"misses", SSL_CTRL_SESS_MISSES}, {"timeouts", SSL_CTRL_SESS_TIMEOUTS},
        {"cache_full", SSL_CTRL_SESS_CACHE_FULL},
    };
    KvObject *dict = KvDict_New();
    if (!dict) return nullptr;
    for (const Stat &s : stats) {
        // OpenSSL's counters are its own (LP64) long.
        long value = SSL_CTX_ctrl(ctx, s.command, 0, nullptr);
        KvObject *v = KvLong_FromLongLong(value);
        if (!v || KvDict_SetItemString(dict, s.key, v) < 0) {
            // The value may be null if creating the number failed. The partly filled dict is
            // dropped, so the caller gets either all counters or an error.
            Kv_XDECREF(v);
            Kv_DECREF(dict);
            return nullptr;
        }
        Kv_DECREF(v);
    }
    return dict;
}

// Gives None for identifier 0, which OpenSSL uses for "undefined". An AEAD cipher, for instance,
// has no separate digest, so its digest entry is None. The result is a new reference that
// cipherDict passes on.
KvObject *nidLongName(int nid) noexcept {
    const char *name = nid ? OBJ_nid2ln(nid) : nullptr;
    if (!name) Kv_RETURN_NONE;
    return KvUnicode_FromString(name);
}

KvObject *cipherDict(const SSL_CIPHER *cipher) noexcept {
    char description[512] = {0};
    SSL_CIPHER_description(cipher, description, sizeof(description) - 1);
    size_t len = std::strlen(description);
    // OpenSSL ends the description with a newline, which is cut off here. The length test keeps
    // the index in range for an empty text.
    if (len > 1 && description[len - 1] == '\n') description[--len] = '\0';
    int alg_bits = 0;
    // The return value is the effective strength and alg_bits the nominal key size. They can
    // differ: triple DES counts as 112 bits of strength with a 168-bit key.
    int strength_bits = SSL_CIPHER_get_bits(cipher, &alg_bits);
    // The "N" items take over the references made by nidLongName, so nothing is released
    // afterwards, while "O" takes its own reference to the shared True or False. Format letters
    // and arguments must be kept in step when a key is added.
    return Kv_BuildValue("{sksssssssisisOsNsNsNsN}", "id", static_cast<Kv_ulong>(SSL_CIPHER_get_id(cipher)), "name",
                         SSL_CIPHER_get_name(cipher), "protocol", SSL_CIPHER_get_version(cipher), "description",
                         description, "strength_bits", strength_bits, "alg_bits", alg_bits, "aead",
                         SSL_CIPHER_is_aead(cipher) ? Kv_True : Kv_False, "symmetric",
                         nidLongName(SSL_CIPHER_get_cipher_nid(cipher)), "digest",
                         nidLongName(SSL_CIPHER_get_digest_nid(cipher)), "kea",
                         nidLongName(SSL_CIPHER_get_kx_nid(cipher)), "auth",
                         nidLongName(SSL_CIPHER_get_auth_nid(cipher)));
}

KvObject *getCiphers(KvObject *op, KvObject *) noexcept {
    ContextObject *self = asContext(op);
    // A throwaway connection is made because the list wanted is the one a connection would have.
    // It never touches a socket.
    SSL *ssl = SSL_new(self->ssl_ctx);
    if (!ssl) return raiseFromQueue(self->module_state, kSiteGetCiphers);
    STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(ssl);
    KvObject *list = KvList_New(0);
    // Any failure clears the list, which ends the loop and makes the function return null with the
    // error set. The stack and its ciphers are borrowed, so the connection is freed only after the
    // loop.
    for (int i = 0; list && i < sk_SSL_CIPHER_num(ciphers); i++) {
        KvObject *d = cipherDict(sk_SSL_CIPHER_value(ciphers, i));
        if (!d || KvList_Append(list, d) < 0) Kv_CLEAR(list);
        Kv_XDECREF(d);
    }
    SSL_free(ssl);
    return list;
}

// ---- attributes ------------------------------------------------------------------------

KvObject *getProtocol(KvObject *op, void *) noexcept { return KvLong_FromLong(asContext(op)->protocol); }

KvObject *getVerifyMode(KvObject *op, void *) noexcept {
    // The mask keeps the two bits this module sets: 1 for verifying the peer and 2 for failing
    // without a certificate. OpenSSL's combined 3 is reported as 2, and a lone 2 has no meaning
    // here and raises.
    switch (SSL_CTX_get_verify_mode(asContext(op)->ssl_ctx) & 3) {
        case SSL_VERIFY_NONE: return KvLong_FromLong(0);
        case SSL_VERIFY_PEER: return KvLong_FromLong(1);
        case SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT: return KvLong_FromLong(2);
        default: return raiseDirect(asContext(op)->module_state, "invalid return value from SSL_CTX_get_verify_mode");
    }
}

int setVerifyMode(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "verify_mode");
    ContextObject *self = asContext(op);
    int n = KvLong_AsInt(value);
    if (n == -1 && KvErr_Occurred()) return -1;
    int mode;
    switch (n) {
        case 0:
            // Host name checking needs a verified certificate, so verification cannot be switched
            // off underneath it. The caller must set check_hostname to false first.
            if (self->check_hostname) {
                KvErr_SetString(KvExc_ValueError, "Cannot set verify_mode to CERT_NONE when check_hostname is enabled.");
                return -1;
            }
            mode = SSL_VERIFY_NONE;
            break;
        case 1: mode = SSL_VERIFY_PEER; break;
        // The caller's 2 is not OpenSSL's 2: it maps to both bits together, value 3, and
        // getVerifyMode maps it back.
        case 2: mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT; break;
        default: KvErr_SetString(KvExc_ValueError, "invalid value for verify_mode"); return -1;
    }
    setVerify(self->ssl_ctx, mode);
    return 0;
}

/// The low 32 bits of an index value; a value outside the 32-bit range (signed or
/// unsigned) warns first. False with the error set.
bool flagsArgument(KvObject *value, uint32_t *out) noexcept {
    // Accepts anything with an integer index, not just int. The converted object is owned here and
    // must be released on each way out.
    KvObject *index = KvNumber_Index(value);
    if (!index) return false;
    long long v = KvLong_AsLongLong(index);
    bool outOfRange = false;
    if (v == -1 && KvErr_Occurred()) {
        // Only an overflow is turned into the out-of-range case; any other error is passed to the
        // caller as it is.
        if (!KvErr_ExceptionMatches(KvExc_OverflowError)) {
            Kv_DECREF(index);
            return false;
        }
        KvErr_Clear();
        outOfRange = true;
    } else if (v < -2147483648LL || v > 4294967295LL) {
        // The accepted range joins the signed and unsigned 32-bit ranges, so -1 passes without a
        // warning and becomes 0xFFFFFFFF.
        outOfRange = true;
    }
    // Out-of-range values are cut down, not refused, unless the warning has been made an error.
    // For example 4294967301, which is 2^32 + 5, warns and then yields 5.
    if (outOfRange && KvErr_WarnEx(KvExc_DeprecationWarning, "integer value out of range", 1) < 0) {
        Kv_DECREF(index);
        return false;
    }
    *out = static_cast<uint32_t>(KvLong_AsUnsignedLongLongMask(index));
    Kv_DECREF(index);
    return !KvErr_Occurred();
}

KvObject *getVerifyFlags(KvObject *op, void *) noexcept {
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(asContext(op)->ssl_ctx);
    return KvLong_FromUnsignedLongLong(X509_VERIFY_PARAM_get_flags(param));
}

// Assignment means "exactly these flags", but OpenSSL offers only separate set and clear calls, so
// the difference to the present flags is worked out first. Assigning 0 also removes the
// trusted-first flag that contextNew sets.
int setVerifyFlags(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "verify_flags");
    if (!KvIndex_Check(value)) {
        KvErr_Format(KvExc_TypeError, "attribute 'verify_flags' must be int, not %T", value);
        return -1;
    }
    uint32_t flags;
    if (!flagsArgument(value, &flags)) return -1;
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(asContext(op)->ssl_ctx);
    unsigned long present = X509_VERIFY_PARAM_get_flags(param);
    // With 0x8000 present and 0x80 wanted, clear becomes 0x8000 and set becomes 0x80. Flags in
    // both stay untouched, and an empty difference makes no call.
    unsigned long clear = present & ~static_cast<unsigned long>(flags);
    unsigned long set = ~present & flags;
    if (clear && !X509_VERIFY_PARAM_clear_flags(param, clear)) {
        raiseFromQueue(asContext(op)->module_state, kSiteVerifyFlags);
        return -1;
    }
    if (set && !X509_VERIFY_PARAM_set_flags(param, set)) {
        raiseFromQueue(asContext(op)->module_state, kSiteVerifyFlags);
        return -1;
    }
    return 0;
}

KvObject *getCheckHostname(KvObject *op, void *) noexcept { return KvBool_FromLong(asContext(op)->check_hostname); }

// Turning the check on also raises a mode of "no verification" to "certificate required", since a
// name check needs a verified certificate. Optional verification is left as it is, and turning the
// check off does not lower the mode again.
int setCheckHostname(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "check_hostname");
    ContextObject *self = asContext(op);
    int on = KvObject_IsTrue(value);
    if (on < 0) return -1;
    if (on && SSL_CTX_get_verify_mode(self->ssl_ctx) == SSL_VERIFY_NONE)
        setVerify(self->ssl_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    self->check_hostname = on;
    return 0;
}

KvObject *getHostFlags(KvObject *op, void *) noexcept {
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(asContext(op)->ssl_ctx);
    return KvLong_FromUnsignedLongLong(X509_VERIFY_PARAM_get_hostflags(param));
}

int setHostFlags(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "_host_flags");
    uint32_t flags;
    if (!flagsArgument(value, &flags)) return -1;
    // This call overwrites the whole flag word, so no set and clear difference is needed as in
    // setVerifyFlags. Assigning 0 therefore also drops the wildcard restriction from contextNew.
    X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(asContext(op)->ssl_ctx), flags);
    return 0;
}

KvObject *getOptions(KvObject *op, void *) noexcept {
    return KvLong_FromUnsignedLongLong(SSL_CTX_get_options(asContext(op)->ssl_ctx));
}

int setOptions(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "options");
    if (!KvLong_Check(value)) {
        KvErr_Format(KvExc_TypeError, "an integer is required (got type %T)", value);
        return -1;
    }
    // The largest unsigned value doubles as the error marker, so only a pending error makes it a
    // failure.
    unsigned long long wanted = KvLong_AsUnsignedLongLong(value);
    if (wanted == static_cast<unsigned long long>(-1) && KvErr_Occurred()) return -1;
    SSL_CTX *ctx = asContext(op)->ssl_ctx;
    uint64_t present = SSL_CTX_get_options(ctx);
    // With present bits 0110 and wanted bits 0011, set is 0001 and clear is 0100. Only newly added
    // bits can trigger the deprecation warning below, so writing back the present options is
    // silent. The warning comes before any change, so a warning raised as an error leaves the
    // options as they were.
    uint64_t set = wanted & ~present;
    uint64_t clear = present & ~wanted;
    if ((set & kProtocolDisableBits) &&
        KvErr_WarnEx(KvExc_DeprecationWarning, "ssl.OP_NO_SSL*/ssl.OP_NO_TLS* options are deprecated", 2) < 0)
        return -1;
    if (clear) SSL_CTX_clear_options(ctx, clear);
    if (set) SSL_CTX_set_options(ctx, set);
    return 0;
}

// Shared by both version attributes. Beside real protocol versions it takes two markers, -2 for
// the lowest supported version and -1 for the highest, and translates them to what OpenSSL expects
// for the bound being set.
int setProtoVersion(KvObject *op, KvObject *value, bool maximum) noexcept {
    if (!value) return cannotDelete(op, maximum ? "maximum_version" : "minimum_version");
    ContextObject *self = asContext(op);
    int v = KvLong_AsInt(value);
    // -1 is a valid marker here as well as the error result, so the pending error must be checked
    // before it is trusted.
    if (v == -1 && KvErr_Occurred()) return -1;
    if (!versionBoundsSettable(self->protocol)) {
        KvErr_SetString(KvExc_ValueError,
                        "The context's protocol doesn't support modification of highest and lowest version.");
        return -1;
    }
    const char *deprecated = nullptr;
    switch (v) {
        case SSL3_VERSION: deprecated = "ssl.TLSVersion.SSLv3 is deprecated"; break;
        case TLS1_VERSION: deprecated = "ssl.TLSVersion.TLSv1 is deprecated"; break;
        case TLS1_1_VERSION: deprecated = "ssl.TLSVersion.TLSv1_1 is deprecated"; break;
        case TLS1_2_VERSION:
        case TLS1_3_VERSION:
        case -2:
        case -1: break;
        default: KvErr_Format(KvExc_ValueError, "Unsupported TLS/SSL version 0x%x", v); return -1;
    }
    if (deprecated && KvErr_WarnEx(KvExc_DeprecationWarning, deprecated, 2) < 0) return -1;
    if (maximum) {
        // OpenSSL reads 0 as "no bound on this side". For the maximum that is what -1 asks for,
        // while -2 has to name a concrete version, TLS 1.0.
        if (v == -1) v = 0;
        else if (v == -2) v = TLS1_VERSION;
    } else {
        // The mirror case: for the minimum, -2 means no lower bound and becomes 0, while -1
        // becomes TLS 1.3.
        if (v == -2) v = 0;
        else if (v == -1) v = TLS1_3_VERSION;
    }
    int ok = maximum ? SSL_CTX_set_max_proto_version(self->ssl_ctx, v) : SSL_CTX_set_min_proto_version(self->ssl_ctx, v);
    if (!ok) {
        KvErr_Format(KvExc_ValueError, "Unsupported protocol version 0x%x", v);
        return -1;
    }
    return 0;
}

KvObject *getMinimumVersion(KvObject *op, void *) noexcept {
    long v = SSL_CTX_get_min_proto_version(asContext(op)->ssl_ctx);
    // An unset bound, 0 in OpenSSL, is shown as the marker -2. The translation is not fully
    // reversible: a minimum assigned as -1 was stored as TLS 1.3 and reads back as 772.
    return KvLong_FromLongLong(v == 0 ? -2 : v);
}

int setMinimumVersion(KvObject *op, KvObject *value, void *) noexcept { return setProtoVersion(op, value, false); }

KvObject *getMaximumVersion(KvObject *op, void *) noexcept {
    long v = SSL_CTX_get_max_proto_version(asContext(op)->ssl_ctx);
    // An unset upper bound is shown as -1. A maximum assigned as -2 was stored as TLS 1.0 and
    // reads back as 769.
    return KvLong_FromLongLong(v == 0 ? -1 : v);
}

int setMaximumVersion(KvObject *op, KvObject *value, void *) noexcept { return setProtoVersion(op, value, true); }

KvObject *getNumTickets(KvObject *op, void *) noexcept {
    return KvLong_FromUnsignedLongLong(SSL_CTX_get_num_tickets(asContext(op)->ssl_ctx));
}

int setNumTickets(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "num_tickets");
    ContextObject *self = asContext(op);
    Kv_long n = KvLong_AsLong(value);
    if (n == -1 && KvErr_Occurred()) return -1;
    // Must precede the cast to size_t below, which would turn a negative count into a huge one. It
    // also precedes the protocol test, so a negative value gets this message on a client context
    // too.
    if (n < 0) {
        KvErr_SetString(KvExc_ValueError, "value must be non-negative");
        return -1;
    }
    // Only the dedicated server protocol qualifies; a generic context, protocol 2, is refused
    // although it can act as a server. Reading the attribute has no such limit.
    if (self->protocol != kProtocolTlsServer) {
        KvErr_SetString(KvExc_ValueError, "SSLContext is not a server context.");
        return -1;
    }
    if (SSL_CTX_set_num_tickets(self->ssl_ctx, static_cast<size_t>(n)) != 1) {
        KvErr_SetString(KvExc_ValueError, "failed to set num tickets.");
        return -1;
    }
    return 0;
}

KvObject *getPostHandshakeAuth(KvObject *op, void *) noexcept {
    return KvBool_FromLong(asContext(op)->post_handshake_auth);
}

int setPostHandshakeAuth(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) {
        KvErr_SetString(KvExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    int on = KvObject_IsTrue(value);
    if (on < 0) return -1;
    // Only the object's field changes. The SSL_CTX keeps the "off" that contextNew gave it.
    asContext(op)->post_handshake_auth = on;
    return 0;
}

KvObject *getSecurityLevel(KvObject *op, void *) noexcept {
    return KvLong_FromLong(SSL_CTX_get_security_level(asContext(op)->ssl_ctx));
}

// The flags of each row must match the function's parameters: one argument, none, or an array with
// keyword names. In each text the part before the "--" line is the signature and the rest the help
// text. The all-null row ends the table.
KvMethodEntry contextMethods[] = {
    {"set_ciphers", KV_CFUNC(setCiphers), METH_ONEARG, "set_ciphers($self, cipherlist, /)\n--\n\nTLS 1.2 and older ciphers, as an OpenSSL cipher string."},
    {"set_ciphersuites", KV_CFUNC(setCiphersuites), METH_ONEARG, "set_ciphersuites($self, ciphersuites, /)\n--\n\nTLS 1.3 cipher suites, colon-separated."},
    {"set_groups", KV_CFUNC(setGroups), METH_ONEARG, "set_groups($self, grouplist, /)\n--\n\nThe key-exchange groups offered, colon-separated, in order of preference."},
    {"get_groups", KV_CFUNC(getGroups), METH_VECTOR | METH_KWARGS,
     "get_groups($self, /, *, include_aliases=False)\n--\n\nThe key-exchange groups OpenSSL offers."},
    {"set_client_sigalgs", KV_CFUNC(setClientSigalgs), METH_ONEARG,
     "set_client_sigalgs($self, sigalgslist, /)\n--\n\nThe signature algorithms allowed for client certificates."},
    {"set_server_sigalgs", KV_CFUNC(setServerSigalgs), METH_ONEARG,
     "set_server_sigalgs($self, sigalgslist, /)\n--\n\nThe signature algorithms offered for handshakes."},
    {"_set_alpn_protocols", KV_CFUNC(setAlpnProtocols), METH_ONEARG, "_set_alpn_protocols($self, protos, /)\n--\n\nThe application protocols offered or accepted, in wire form (length-prefixed names)."},
    {"load_cert_chain", KV_CFUNC(loadCertChain), METH_VECTOR | METH_KWARGS,
     "load_cert_chain($self, /, certfile, keyfile=None, password=None)\n--\n\nLoads this side's certificate chain and private key; password (text, bytes\n"
     "or a callable returning one) unlocks an encrypted key."},
    {"load_verify_locations", KV_CFUNC(loadVerifyLocations), METH_VECTOR | METH_KWARGS,
     "load_verify_locations($self, /, cafile=None, capath=None, cadata=None)\n--\n\nAdds trusted CA certificates from a file, a folder or data (PEM text or\n"
     "DER bytes)."},
    {"load_dh_params", KV_CFUNC(loadDhParams), METH_ONEARG, "load_dh_params($self, path, /)\n--\n\nLoads Diffie-Hellman parameters (PEM) for DHE key exchange."},
    {"set_default_verify_paths", KV_CFUNC(setDefaultVerifyPaths), METH_ZEROARGS,
     "set_default_verify_paths($self, /)\n--\n\nTrusts the CAs at OpenSSL's default locations."},
    {"set_ecdh_curve", KV_CFUNC(setEcdhCurve), METH_ONEARG, "set_ecdh_curve($self, name, /)\n--\n\nLimits elliptic-curve key exchange to the one named curve."},
    {"session_stats", KV_CFUNC(sessionStats), METH_ZEROARGS, "session_stats($self, /)\n--\n\nThe counters of the session cache."},
    {"cert_store_stats", KV_CFUNC(certStoreStats), METH_ZEROARGS,
     "cert_store_stats($self, /)\n--\n\n"
     "How many certificates, CA certificates and revocation lists the trust store holds.\n\n"
     "Certificates of a capath folder count only once a verification has read them."},
    {"get_ca_certs", KV_CFUNC(getCaCerts), METH_VECTOR | METH_KWARGS,
     "get_ca_certs($self, /, binary_form=False)\n--\n\n"
     "The CA certificates of the trust store, decoded, or as DER bytes with binary_form.\n\n"
     "Certificates of a capath folder appear only once a verification has read them."},
    {"get_ciphers", KV_CFUNC(getCiphers), METH_ZEROARGS, "get_ciphers($self, /)\n--\n\nA dict for each cipher a connection from this context would offer."},
    {"_wrap_socket", KV_CFUNC(wrapSocket), METH_VECTOR | METH_KWARGS,
     "_wrap_socket($self, /, sock, server_side, server_hostname=None, *, owner=None,\n"
     "             session=None)\n--\n\nA new TLS connection over a socket object."},
    {"_wrap_bio", KV_CFUNC(wrapBio), METH_VECTOR | METH_KWARGS,
     "_wrap_bio($self, /, incoming, outgoing, server_side, server_hostname=None, *,\n"
     "          owner=None, session=None)\n--\n\n"
     "A new TLS connection whose ciphertext goes through two MemoryBIOs that the caller pumps."},
    {"set_psk_client_callback", KV_CFUNC(setPskClientCallback), METH_VECTOR | METH_KWARGS,
     "set_psk_client_callback($self, /, callback)\n--\n\n"
     "Sets the callable a client asks for a pre-shared key: called with the server's\n"
     "identity hint (or None), it returns (identity, psk). None removes it."},
    {"set_psk_server_callback", KV_CFUNC(setPskServerCallback), METH_VECTOR | METH_KWARGS,
     "set_psk_server_callback($self, /, callback, identity_hint=None)\n--\n\n"
     "Sets the callable a server asks for a client's pre-shared key: called with the\n"
     "client's identity (or None), it returns the key as bytes. None removes it and the hint."},
    {nullptr, nullptr, 0, nullptr},
};

// Each row holds a name, getter, setter, help text and closure. A null setter makes the attribute
// read-only, as for protocol and security_level. The setters are also called for deletion, with a
// null value, which is why they test for it first.
KvGetSetEntry contextGetset[] = {
    {"protocol", getProtocol, nullptr, nullptr, nullptr},
    {"verify_mode", getVerifyMode, setVerifyMode, nullptr, nullptr},
    {"verify_flags", getVerifyFlags, setVerifyFlags, nullptr, nullptr},
    {"check_hostname", getCheckHostname, setCheckHostname, nullptr, nullptr},
    {"_host_flags", getHostFlags, setHostFlags, nullptr, nullptr},
    {"options", getOptions, setOptions, nullptr, nullptr},
    {"minimum_version", getMinimumVersion, setMinimumVersion, nullptr, nullptr},
    {"maximum_version", getMaximumVersion, setMaximumVersion, nullptr, nullptr},
    {"num_tickets", getNumTickets, setNumTickets, "How many TLS 1.3 session tickets a server sends (servers only).", nullptr},
    {"post_handshake_auth", getPostHandshakeAuth, setPostHandshakeAuth, nullptr, nullptr},
    {"security_level", getSecurityLevel, nullptr, "OpenSSL's security level for this context (read-only).", nullptr},
    {"sni_callback", getSniCallback, setSniCallback,
     "Called as (socket, server name or None, context) when a client names the server it\n"
     "wants; it may switch the connection's context and returns None or an alert number.",
     nullptr},
    {"_msg_callback", getMsgCallback, setMsgCallback, "Called with every TLS protocol message sent or received.",
     nullptr},
    {"keylog_filename", getKeylogFilename, setKeylogFilename,
     "The file that connection secrets are appended to, for protocol analysers, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The traverse and clear entries belong with the garbage collection flag in contextSpec; the
// collector needs them to find and break cycles through the callbacks. The zero entry ends the
// list.
KvSlotEntry contextSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(contextNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(contextDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(contextTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(contextClear)},
    {Kv_tp_methods, contextMethods},
    {Kv_tp_getset, contextGetset},
    {0, nullptr},
};

}  // namespace

// The size must be that of ContextObject, since asContext casts to it. Subclassing is allowed,
// which is why contextNew distinguishes the type it is given, and the type itself cannot be
// changed after creation.
KvType_Spec contextSpec = {"_ssl._SSLContext", static_cast<int32_t>(sizeof(ContextObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_HAVE_GC,
                           contextSlots};

}  // namespace kv::ssl
