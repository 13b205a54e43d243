// Modules/_digestlib/digestlib_kdf.cpp: the second half of _digestlib: PBKDF2-HMAC and
// scrypt, one-shot and incremental HMAC, and a digest comparison whose running time does
// not depend on where two values differ. Keys and passwords are read in place from the
// caller's buffers and never copied or kept.
#include "digestlib_internal.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>

#include <cstring>

#include "../hashframe.h"

namespace kv::digestlib {
namespace {

namespace hf = hashframe;

// Derives keys with PBKDF2 and scrypt, computes HMACs in one call or step by step, and compares
// two values. Caller buffers are pinned in View objects while libcrypto reads them, which lets the
// long computations run with the interpreter lock released. Both HMAC entry points resolve their
// digest through digestForMac, which also prepares the parameters libcrypto expects. hmacNew
// builds an HmacObject whose updates and snapshots share one mutex, and its digests are finished
// on a duplicate of the context, so feeding can go on afterwards.
constexpr Kv_ssize_t kMaxInput = 0x7FFFFFFF;   // caller data below 2^31 bytes
// An HMAC is as long as the output of its digest, and the longest of the fixed-length ones, such
// as SHA-512, gives 64 bytes.
constexpr size_t kMaxMac = 64;

/// A buffer view released when it goes out of scope.
struct View {
    KvBufferView view{};
    // Set only by a successful take, so the destructor releases nothing after a failed one or when
    // no view was requested.
    bool held = false;
    View() = default;
    // A copy would release the same buffer a second time.
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    ~View() {
        if (held) KvBuffer_Release(&view);
    }
    /// A simple view of `obj` (any exporter); false with the error set.
    bool take(KvObject *obj) noexcept {
        // Meant to be called once per View: a second call would overwrite the first view without
        // releasing it.
        held = KvObject_GetBuffer(obj, &view, KvBUF_SIMPLE) == 0;
        return held;
    }
    /// As the digest modules accept data: no text, one dimension.
    bool takeHashInput(KvObject *obj) noexcept {
        held = hf::hashInputView(obj, &view) == 0;
        return held;
    }
    /// A non-null pointer even for empty input: libcrypto reads a null one as "absent".
    const unsigned char *bytes() const noexcept {
        static const unsigned char kEmpty[1] = {0};
        return view.byte_len ? static_cast<const unsigned char *>(view.data) : kEmpty;
    }
    Kv_ssize_t size() const noexcept { return view.byte_len; }
};

bool tooLong(const View &v, const char *message) noexcept {
    // A size of 0x7FFFFFFF passes and 0x80000000 raises OverflowError. pbkdf2Hmac relies on this
    // when it casts sizes to int.
    if (v.size() <= kMaxInput) return false;
    KvErr_SetString(KvExc_OverflowError, message);
    return true;
}

/// A text argument converted to UTF-8 without NUL characters, or null with the error set.
const char *nameArgument(KvObject *obj, const char *fname, const char *display) noexcept {
    if (!KvUnicode_Check(obj)) {
        _KvArg_BadArgument(fname, display, "str", obj);
        return nullptr;
    }
    Kv_ssize_t size;
    const char *name = KvUnicode_AsUTF8AndSize(obj, &size);
    // The result is used as a C string, so a NUL inside would cut it short: "sha1", a NUL and "x"
    // has size 6 but strlen 4. When the conversion itself fails, name is null, size is not read,
    // and the null is returned with the exception already set.
    if (name && std::strlen(name) != static_cast<size_t>(size)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    return name;
}

// ---- the digest behind an HMAC -------------------------------------------------------------

/// The digest for a MAC and what libcrypto calls it.
struct MacDigest {
    // Owned by this struct and freed by its destructor, also when digestForMac stops halfway;
    // EVP_MD_free accepts null. Pass the struct by reference, since a copy would free the same
    // digest again.
    EVP_MD *md = nullptr;
    const char *opensslName = nullptr;
    // hmacNew and hmacDigest read this after libcrypto refuses the MAC: for an extendable-output
    // digest they then report an unsupported digest instead of a general library error.
    bool xof = false;
    int nid = 0;
    // One entry naming the digest and one end marker, the form in which libcrypto's MAC functions
    // take their settings.
    OSSL_PARAM params[2];
    ~MacDigest() { EVP_MD_free(md); }
};

/// Resolves a `digest`/`digestmod` argument (a name or one of the module's constructor
/// functions); false with the error set.
bool digestForMac(DigestModuleState *st, KvObject *arg, MacDigest &out) noexcept {
    KvObject *name = arg;
    // Text is used as the name directly. Anything else has to be a key of constructor_names, so
    // passing the openssl_sha256 function selects the digest recorded for it.
    if (!KvUnicode_Check(arg)) {
        name = KvDict_GetItemWithError(st->constructor_names, arg);
        if (!name) {
            // Null without a pending exception means that arg is simply not a key. A failure of
            // the lookup itself, for instance with an unhashable object, is passed on unchanged.
            if (!KvErr_Occurred()) raiseUnsupportedDigest(st->unsupported_digestmod_error, arg);
            return false;
        }
    }
    const char *utf8 = KvUnicode_AsUTF8(name);
    if (!utf8) return false;
    out.md = fetchDigest(st, utf8, UseKind::Mac);
    if (!out.md) return false;
    out.nid = EVP_MD_get_type(out.md);
    out.xof = (EVP_MD_get_flags(out.md) & EVP_MD_FLAG_XOF) != 0;
    out.opensslName = opensslNameFromNid(out.nid);
    // The MAC is told its digest by name, not through out.md, so a digest without a libcrypto name
    // cannot be used even though the fetch succeeded.
    if (!out.opensslName) {
        raiseUnsupportedDigest(st->unsupported_digestmod_error, arg);
        return false;
    }
    // The parameter stores the pointer and not the text, so the name must stay valid until the MAC
    // call that reads params has returned.
    out.params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(out.opensslName),
                                                      std::strlen(out.opensslName));
    out.params[1] = OSSL_PARAM_construct_end();
    return true;
}

// ---- HMAC objects --------------------------------------------------------------------------

struct HmacObject {
    KvObject ob_base;
    KvMutex mutex;
    // Owned by the object. Updates and duplication hold the mutex, because a long update can run
    // while other threads hold the interpreter lock.
    EVP_MAC_CTX *ctx;
    // Kept beside the context so that name and repr can look up the module's name for the digest;
    // hmacCopy hands it on to the new object.
    int32_t nid;
};

HmacObject *asHmac(KvObject *op) noexcept { return reinterpret_cast<HmacObject *>(op); }

// Takes ownership of ctx whatever happens: it ends up in the new object, or is freed here when the
// allocation fails. Callers must not free it after this call.
KvObject *allocHmac(KvTypeObject *type, EVP_MAC_CTX *ctx, int nid) noexcept {
    KvObject *op = type->tp_alloc(type, 0);
    if (!op) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    asHmac(op)->mutex = KvMutex{};
    asHmac(op)->ctx = ctx;
    asHmac(op)->nid = nid;
    return op;
}

void hmacDealloc(KvObject *op) noexcept {
    // Read before tp_free, after which op no longer exists; the type's reference goes last because
    // tp_free is reached through it.
    KvTypeObject *type = KV_TYPE(op);
    EVP_MAC_CTX_free(asHmac(op)->ctx);
    asHmac(op)->ctx = nullptr;
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

/// Feeds `obj` under the object's mutex (the interpreter lock released for long input);
/// false with the error set.
bool hmacFeed(HmacObject *self, KvObject *obj) noexcept {
    // Lives until the function returns, so the data stays pinned for the whole feed.
    // EVP_MAC_update takes a size_t length, so long input needs no splitting here, unlike in
    // feedBytes.
    View v;
    if (!v.takeHashInput(obj)) return false;
    int ok = hf::lockedFeed(&self->mutex, v.size(), [&] {
        return EVP_MAC_update(self->ctx, static_cast<const unsigned char *>(v.view.data),
                              static_cast<size_t>(v.size()));
    });
    // The exception is raised once lockedFeed is done, outside the mutex.
    if (!ok) {
        raiseOpensslErrorMem(KvExc_ValueError, "error in OpenSSL function %s()", "EVP_MAC_update");
        return false;
    }
    return true;
}

/// A duplicate of the object's context, or null with the error set.
EVP_MAC_CTX *lockedDup(HmacObject *self) noexcept {
    // hmacFeed uses the same mutex, so the duplicate never contains half of an update.
    KvMutex_Lock(&self->mutex);
    EVP_MAC_CTX *dup = EVP_MAC_CTX_dup(self->ctx);
    KvMutex_Unlock(&self->mutex);
    if (!dup) raiseOpensslErrorMem(KvExc_ValueError, "error in OpenSSL function %s()", "EVP_MAC_CTX_dup");
    return dup;
}

/// The MAC length, or 0 with the error set.
size_t macSize(HmacObject *self) noexcept {
    size_t size = EVP_MAC_CTX_get_mac_size(self->ctx);
    // Zero can double as the failure value because a usable MAC is never empty; hmacFinish and the
    // digest_size getter both test for it.
    if (size == 0) raiseOpensslError(KvExc_SystemError, "missing digest size");
    return size;
}

/// The MAC of everything fed so far into `out`; its length, or 0 with the error set.
size_t hmacFinish(HmacObject *self, unsigned char *out) noexcept {
    // The caller's buffer must have room for this many bytes; digest and hexdigest each pass one
    // of kMaxMac.
    size_t size = macSize(self);
    if (size == 0) return 0;
    // Finalising ends a context, so a duplicate is finalised instead. After update("a"), digest(),
    // update("b"), the next digest() is the MAC of "ab".
    EVP_MAC_CTX *dup = lockedDup(self);
    if (!dup) return 0;
    size_t written = 0;
    int ok = EVP_MAC_final(dup, out, &written, size);
    EVP_MAC_CTX_free(dup);
    if (!ok) {
        raiseOpensslError(KvExc_ValueError, "error in OpenSSL function %s()", "EVP_MAC_final");
        return 0;
    }
    return size;
}

const char *const kUpdateKeywords[] = {"msg", nullptr};
_KvArg_Parser updateParser = {nullptr, kUpdateKeywords, "update", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *hmacUpdate(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &updateParser, 1, 1, 0, 0, buf);
    // The order matters: argv is null after a failed unpack, and the test stops before argv[0] is
    // read.
    if (!argv || !hmacFeed(asHmac(op), argv[0])) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *hmacDigestMethod(KvObject *op, KvObject *) noexcept {
    unsigned char out[kMaxMac];
    size_t n = hmacFinish(asHmac(op), out);
    return n ? KvBytes_FromStringAndSize(reinterpret_cast<const char *>(out), static_cast<Kv_ssize_t>(n)) : nullptr;
}

KvObject *hmacHexdigest(KvObject *op, KvObject *) noexcept {
    unsigned char out[kMaxMac];
    size_t n = hmacFinish(asHmac(op), out);
    return n ? _Kv_strhex(reinterpret_cast<const char *>(out), static_cast<Kv_ssize_t>(n)) : nullptr;
}

KvObject *hmacCopy(KvObject *op, KvObject *) noexcept {
    // Duplicated before the new object exists, so the mutex is not held during the allocation.
    // allocHmac frees the duplicate if that allocation fails.
    EVP_MAC_CTX *dup = lockedDup(asHmac(op));
    return dup ? allocHmac(KV_TYPE(op), dup, asHmac(op)->nid) : nullptr;
}

KvObject *hmacGetName(KvObject *op, void *) noexcept {
    const char *name = digestNameFromNid(asHmac(op)->nid);
    // A digest the module calls sha256 gives "hmac-sha256".
    return name ? KvUnicode_FromFormat("hmac-%s", name) : nullptr;
}

KvObject *hmacRepr(KvObject *op) noexcept {
    const char *name = digestNameFromNid(asHmac(op)->nid);
    return name ? KvUnicode_FromFormat("<%s HMAC object @ %p>", name, op) : nullptr;
}

KvObject *hmacGetDigestSize(KvObject *op, void *) noexcept {
    size_t size = macSize(asHmac(op));
    return size ? KvLong_FromSize_t(size) : nullptr;
}

KvObject *hmacGetBlockSize(KvObject *op, void *) noexcept {
    return KvLong_FromSize_t(EVP_MAC_CTX_get_block_size(asHmac(op)->ctx));
}

KvMethodEntry hmacMethods[] = {
    {"update", KV_CFUNC(hmacUpdate), METH_VECTOR | METH_KWARGS,
     "update($self, /, msg)\n--\n\nUpdate the HMAC object with msg."},
    {"digest", KV_CFUNC(hmacDigestMethod), METH_ZEROARGS,
     "digest($self, /)\n--\n\nReturn the digest of the bytes passed to the update() method so far."},
    {"hexdigest", KV_CFUNC(hmacHexdigest), METH_ZEROARGS,
     "hexdigest($self, /)\n--\n\nReturn hexadecimal digest of the bytes passed to the update() method so far."},
    {"copy", KV_CFUNC(hmacCopy), METH_ZEROARGS, "copy($self, /)\n--\n\nReturn a copy (\"clone\") of the HMAC object."},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry hmacGetset[] = {
    {"digest_size", hmacGetDigestSize, nullptr, nullptr, nullptr},
    {"block_size", hmacGetBlockSize, nullptr, nullptr, nullptr},
    {"name", hmacGetName, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry hmacSlots[] = {
    {Kv_tp_doc, const_cast<char *>("The object used to calculate HMAC of a message.")},
    {Kv_tp_repr, reinterpret_cast<void *>(hmacRepr)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(hmacDealloc)},
    {Kv_tp_methods, hmacMethods},
    {Kv_tp_getset, hmacGetset},
    {0, nullptr},
};

/// Reads a signed 32-bit int argument; false with the error set.
bool int32Arg(KvObject *obj, int32_t *out) noexcept {
    int v = KvLong_AsInt(obj);
    // -1 is a legal argument as well as the failure value, so only a pending exception means
    // failure. An iteration count of -1 therefore gets through here and is refused by the range
    // check in pbkdf2Hmac.
    if (v == -1 && KvErr_Occurred()) return false;
    *out = v;
    return true;
}

/// Reads an unsigned 32-bit int argument; false with the error set.
bool uint32Arg(KvObject *obj, uint32_t *out) noexcept {
    Kv_ulong v = KvLong_AsUnsignedLong(obj);
    if (v == static_cast<Kv_ulong>(-1) && KvErr_Occurred()) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

const char *const kPbkdf2Keywords[] = {"hash_name", "password", "salt", "iterations", "dklen", nullptr};
_KvArg_Parser pbkdf2Parser = {nullptr, kPbkdf2Keywords, "pbkdf2_hmac", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
const char *const kScryptKeywords[] = {"password", "salt", "n", "r", "p", "maxmem", "dklen", nullptr};
_KvArg_Parser scryptParser = {nullptr, kScryptKeywords, "scrypt", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
const char *const kHmacDigestKeywords[] = {"key", "msg", "digest", nullptr};
_KvArg_Parser hmacDigestParser = {nullptr, kHmacDigestKeywords, "hmac_digest", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
const char *const kHmacNewKeywords[] = {"key", "msg", "digestmod", nullptr};
_KvArg_Parser hmacNewParser = {nullptr, kHmacNewKeywords, "hmac_new", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

}  // namespace

// Unlike the two hash types this one cannot be subclassed. It cannot be called directly either, so
// objects come from hmacNew and hmacCopy, which both supply a live context.
KvType_Spec hmacSpec = {"_digestlib.HMAC", static_cast<int32_t>(sizeof(HmacObject)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_DISALLOW_INSTANTIATION, hmacSlots};

KvObject *pbkdf2Hmac(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[5] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &pbkdf2Parser, 4, 5, 0, 0, buf);
    if (!argv) return nullptr;
    // dklen is the optional fifth argument. When argv is the caller's own array and nargs is 4,
    // there is no argv[4] to read.
    KvObject *dklenObj = argv != args || nargs > 4 ? argv[4] : nullptr;
    const char *name = nameArgument(argv[0], "pbkdf2_hmac", "argument 'hash_name'");
    if (!name) return nullptr;
    // Both views last until the function returns, so the bytes stay in place while the derivation
    // runs without the interpreter lock, and each early return releases whatever was taken.
    View password, salt;
    int32_t iterations;
    if (!password.take(argv[1]) || !salt.take(argv[2]) || !int32Arg(argv[3], &iterations)) return nullptr;
    EVP_MD *md = fetchDigest(stateOfModule(module), name, UseKind::KeyDerivation);
    if (!md) return nullptr;
    // Frees the fetched digest on every path from here on, including the many error returns.
    struct MdHolder {
        EVP_MD *md;
        ~MdHolder() { EVP_MD_free(md); }
    } holder{md};
    // Must come before the casts to int in the PKCS5_PBKDF2_HMAC call, which takes its lengths as
    // int.
    if (tooLong(password, "password is too long.") || tooLong(salt, "salt is too long.")) return nullptr;
    if (iterations < 1) {
        KvErr_SetString(KvExc_ValueError, "iteration value must be greater than 0.");
        return nullptr;
    }
    int32_t dklen;
    // An omitted dklen and an explicit None both mean one digest's worth of output: 32 bytes for
    // sha256.
    if (!dklenObj || dklenObj == Kv_None) dklen = EVP_MD_get_size(md);
    else if (!int32Arg(dklenObj, &dklen)) return nullptr;
    // Applies to the digest's own size as well as to a length given by the caller.
    if (dklen < 1) {
        KvErr_SetString(KvExc_ValueError, "key length must be greater than 0.");
        return nullptr;
    }
    // The key is derived straight into the writer's memory, which spares a second buffer and a
    // copy.
    KvBytesWriter *w = KvBytesWriter_Create(dklen);
    if (!w) return nullptr;
    auto *out = static_cast<unsigned char *>(KvBytesWriter_GetData(w));
    int ok;
    // No interpreter call may be made until the lock is back, so the outcome is kept in ok and
    // becomes an exception afterwards.
    Kv_BEGIN_ALLOW_THREADS
    ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.bytes()), static_cast<int>(password.size()),
                           salt.bytes(), static_cast<int>(salt.size()), iterations, md, dklen, out);
    Kv_END_ALLOW_THREADS
    if (!ok) {
        // Drops the output buffer, so a failed derivation returns no partial key.
        KvBytesWriter_Discard(w);
        return raiseOpensslError(KvExc_ValueError, "error in OpenSSL function %s()", "PKCS5_PBKDF2_HMAC");
    }
    return KvBytesWriter_Finish(w);
}

KvObject *scryptFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[7] = {};
    // salt, n, r and p are required keyword-only parameters.
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &scryptParser, 1, 1, 4, 0, buf);
    if (!argv) return nullptr;
    View password, salt;
    uint32_t n, r, p;
    // These stand when the keywords are absent. A maxmem of 0 makes libcrypto apply its own memory
    // limit.
    int32_t maxmem = 0, dklen = 64;
    if (!password.take(argv[0]) || !salt.take(argv[1]) || !uint32Arg(argv[2], &n) || !uint32Arg(argv[3], &r) ||
        !uint32Arg(argv[4], &p) || (argv[5] && !int32Arg(argv[5], &maxmem)) || (argv[6] && !int32Arg(argv[6], &dklen)))
        return nullptr;
    if (tooLong(password, "password is too long") || tooLong(salt, "salt is too long")) return nullptr;
    // A power of two has a single bit set, so n & (n - 1) clears it to 0: 16 & 15 is 0 and passes,
    // 12 & 11 is 8 and is refused. The test n < 2 is needed as well, because 0 and 1 also give 0.
    if (n < 2 || (n & (n - 1))) {
        KvErr_SetString(KvExc_ValueError, "n must be a power of 2");
        return nullptr;
    }
    if (maxmem < 0) {
        KvErr_Format(KvExc_ValueError, "maxmem must be positive and at most %d", INT32_MAX);
        return nullptr;
    }
    if (dklen < 1) {
        KvErr_Format(KvExc_ValueError, "dklen must be at least 1 and at most %d", INT32_MAX);
        return nullptr;
    }
    // A trial call: with no output buffer libcrypto only checks n, r, p and maxmem against each
    // other. A bad combination thus gets its own message, before the output is allocated or the
    // costly derivation starts.
    if (!EVP_PBE_scrypt(nullptr, 0, nullptr, 0, n, r, p, static_cast<uint64_t>(maxmem), nullptr, 0))
        return raiseOpensslValueError("invalid parameter combination for n, r, p, and maxmem");
    KvBytesWriter *w = KvBytesWriter_Create(dklen);
    if (!w) return nullptr;
    auto *out = static_cast<unsigned char *>(KvBytesWriter_GetData(w));
    int ok;
    Kv_BEGIN_ALLOW_THREADS
    ok = EVP_PBE_scrypt(reinterpret_cast<const char *>(password.bytes()), static_cast<size_t>(password.size()),
                        salt.bytes(), static_cast<size_t>(salt.size()), n, r, p, static_cast<uint64_t>(maxmem), out,
                        static_cast<size_t>(dklen));
    Kv_END_ALLOW_THREADS
    if (!ok) {
        // As in pbkdf2Hmac, the writer is discarded on failure and finished on success, once the
        // interpreter lock is held again.
        KvBytesWriter_Discard(w);
        return raiseOpensslError(KvExc_ValueError, "error in OpenSSL function %s()", "EVP_PBE_scrypt");
    }
    return KvBytesWriter_Finish(w);
}

KvObject *hmacDigest(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[3] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &hmacDigestParser, 3, 3, 0, 0, buf);
    if (!argv) return nullptr;
    // These and d stay alive across the unlocked section below, which reads the key, the message
    // and the digest parameters through them.
    View key, msg;
    if (!key.take(argv[0]) || !msg.take(argv[1])) return nullptr;
    if (tooLong(key, "key is too long.") || tooLong(msg, "msg is too long.")) return nullptr;
    DigestModuleState *st = stateOfModule(module);
    MacDigest d;
    if (!digestForMac(st, argv[2], d)) return nullptr;
    unsigned char out[kMaxMac];
    size_t outLen = 0;
    // EVP_Q_mac returns the output pointer, or null on failure, so res serves only as the status;
    // the length arrives in outLen.
    unsigned char *res;
    Kv_BEGIN_ALLOW_THREADS
    res = EVP_Q_mac(nullptr, "HMAC", nullptr, nullptr, d.params, key.bytes(), static_cast<size_t>(key.size()),
                    msg.bytes(), static_cast<size_t>(msg.size()), out, sizeof out, &outLen);
    Kv_END_ALLOW_THREADS
    if (!res) {
        if (d.xof) return raiseUnsupportedDigest(st->unsupported_digestmod_error, argv[2]);
        return raiseOpensslError(KvExc_ValueError, "error in OpenSSL function %s()", "EVP_Q_mac");
    }
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(out), static_cast<Kv_ssize_t>(outLen));
}

KvObject *hmacNew(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[3] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &hmacNewParser, 1, 3, 0, 0, buf);
    if (!argv) return nullptr;
    // Guards against reading past the caller's array: for hmac_new(key) nargs is 1, and both
    // arg(1) and arg(2) give null.
    auto arg = [&](int i) -> KvObject * { return argv != args || i < nargs ? argv[i] : nullptr; };
    KvObject *msg = arg(1), *digestmod = arg(2);
    DigestModuleState *st = stateOfModule(module);
    EVP_MAC_CTX *ctx = nullptr;
    // nid has to outlive the block below, while d and the digest it owns are freed at its end.
    bool xof = false;
    int nid = 0;
    {
        View key;
        if (!key.take(argv[0])) return nullptr;
        if (tooLong(key, "key is too long.")) return nullptr;
        // The parser has to treat digestmod as optional because it follows the optional msg, so
        // its absence is detected here. An unusable or overlong key is reported first.
        if (!digestmod) {
            KvErr_SetString(KvExc_TypeError, "Missing required parameter 'digestmod'.");
            return nullptr;
        }
        // Declared in the same block as the key, so params and the name it points to are still
        // valid when EVP_MAC_init reads them.
        MacDigest d;
        if (!digestForMac(st, digestmod, d)) return nullptr;
        nid = d.nid;
        xof = d.xof;
        ctx = EVP_MAC_CTX_new(st->hmac_algorithm);
        if (!ctx) return raiseOpensslErrorMem(KvExc_ValueError, "error in OpenSSL function %s()", "EVP_MAC_CTX_new");
        if (!EVP_MAC_init(ctx, key.bytes(), static_cast<size_t>(key.size()), d.params)) {
            // No object owns the context yet, so it is freed by hand. Once allocHmac has been
            // called, that is no longer this function's task.
            EVP_MAC_CTX_free(ctx);
            if (xof) return raiseUnsupportedDigest(st->unsupported_digestmod_error, digestmod);
            return raiseOpensslError(KvExc_ValueError, "error in OpenSSL function %s()", "EVP_MAC_init");
        }
    }   // the key view is released here: the context keeps only its own copy of the key
    KvObject *op = allocHmac(st->hmac_type, ctx, nid);
    if (!op) return nullptr;
    // None counts as no initial message. When the feed fails, op already owns ctx, and dropping
    // the reference frees both.
    if (msg && msg != Kv_None && !hmacFeed(asHmac(op), msg)) {
        Kv_DECREF(op);
        return nullptr;
    }
    return op;
}

KvObject *compareDigest(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("compare_digest", nargs, 2, 2)) return nullptr;
    KvObject *a = args[0], *b = args[1];
    const unsigned char *pa, *pb;
    Kv_ssize_t la, lb;
    View va, vb;
    // Two strings are compared through their text and need no View. Any other pairing goes to the
    // buffer branch.
    if (KvUnicode_Check(a) && KvUnicode_Check(b)) {
        if (!_KvUnicode_IS_ASCII(a) || !_KvUnicode_IS_ASCII(b)) {
            KvErr_SetString(KvExc_TypeError, "comparing strings with non-ASCII characters is not supported");
            return nullptr;
        }
        // These pointers belong to the string objects, which the caller keeps alive for the call.
        // In ASCII text each character is one byte, so la and lb are also the text lengths.
        pa = reinterpret_cast<const unsigned char *>(KvUnicode_AsUTF8AndSize(a, &la));
        pb = pa ? reinterpret_cast<const unsigned char *>(KvUnicode_AsUTF8AndSize(b, &lb)) : nullptr;
        if (!pb) return nullptr;
    } else {
        auto exports = [](KvObject *o) {
            KvBufferSuite *bs = KV_TYPE(o)->tp_as_buf;
            return bs && bs->bf_getbuffer;
        };
        // Refuses only when neither operand exports a buffer. If just one does, the other fails in
        // singleDim with the error of the buffer request.
        if (!exports(a) && !exports(b)) {
            KvErr_Format(KvExc_TypeError,
                         "unsupported operand types(s) or combination of types: '%.100s' and '%.100s'",
                         KV_TYPE(a)->tp_name, KV_TYPE(b)->tp_name);
            return nullptr;
        }
        auto singleDim = [](View &v, KvObject *o) {
            if (!v.take(o)) return false;
            // Only byte lengths are compared later, so without this a 2 by 3 array and a 3 by 2
            // one of the same item type could count as equal.
            if (v.view.ndim > 1) {
                KvErr_SetString(KvExc_BufferError, "Buffer must be single dimension");
                return false;
            }
            return true;
        };
        if (!singleDim(va, a) || !singleDim(vb, b)) return nullptr;
        // bytes() is non-null even for empty buffers, so two empty values go through the
        // comparison with length 0 and come out equal.
        pa = va.bytes();
        pb = vb.bytes();
        la = va.size();
        lb = vb.size();
    }
    // Always a full pass over b, whatever the lengths: the time depends on len(b) only.
    int diff = la == lb ? CRYPTO_memcmp(pa, pb, static_cast<size_t>(lb)) : CRYPTO_memcmp(pb, pb, static_cast<size_t>(lb));
    // diff alone is not the answer: with lengths 3 and 5, b is compared with itself over 5 bytes
    // and diff is 0, and it is la == lb that makes the result False.
    return KvBool_FromLong(la == lb && diff == 0);
}

}  // namespace kv::digestlib
