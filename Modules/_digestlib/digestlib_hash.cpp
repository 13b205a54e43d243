// Modules/_digestlib/digestlib_hash.cpp: the hash objects of _digestlib (HASH, and HASHXOF
// for extendable output) and their constructors. Finishing always works on a copy of the
// object's context, so digests can be taken repeatedly and updates can follow.
#include "digestlib_internal.h"

#include <cstring>

#include "../hashframe.h"
#include "../openssl_compat.h"

namespace kv::digestlib {
namespace {

namespace hf = hashframe;

// Wraps libcrypto digest contexts as interpreter objects that can be fed, copied and read out.
// Both constructor routes, hashNew with its name argument and the macro-built hashCtor_ functions,
// go through ctorWith to makeHash, which fetches the digest, picks HASH or HASHXOF by the digest's
// XOF flag and feeds any initial data. Updates run under the object's mutex, and digest and copy
// snapshot the context through lockedCopy under the same mutex. Both types share this layout, so
// asHash serves either. makeHash and hashCopy return objects with their context set, and the
// methods rely on that.
struct HashObject {
    KvObject ob_base;
    KvMutex mutex;
    EVP_MD_CTX *ctx;
};

HashObject *asHash(KvObject *op) noexcept { return reinterpret_cast<HashObject *>(op); }

// Sets the exception and yields null, so a method can return the call itself; finishFixed and
// finishXof drop the result and return their own failure value.
KvObject *functionError(const char *function) noexcept {
    return raiseOpensslError(KvExc_ValueError, "error in OpenSSL function %s()", function);
}

/// Feeds `len` bytes in pieces that fit libcrypto's int-sized lengths; false at the first
/// failing piece.
bool feedBytes(EVP_MD_CTX *ctx, const uint8_t *data, Kv_ssize_t len) noexcept {
    // The largest signed 32-bit value. An input of 0x80000000 bytes takes two rounds, 0x7FFFFFFF
    // bytes and then 1; the digest does not depend on how the data is split. Empty input skips the
    // loop and counts as success.
    constexpr Kv_ssize_t kPiece = 0x7FFFFFFF;
    while (len > 0) {
        Kv_ssize_t n = len < kPiece ? len : kPiece;
        if (!EVP_DigestUpdate(ctx, data, static_cast<size_t>(n))) return false;
        data += n;
        len -= n;
    }
    return true;
}

KvObject *allocHash(KvTypeObject *type) noexcept {
    KvObject *op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    // Both fields are set before a caller can fail and drop the object, so hashDealloc may run
    // without a context ever having been created: EVP_MD_CTX_free accepts null.
    asHash(op)->mutex = KvMutex{};
    asHash(op)->ctx = nullptr;
    return op;
}

void hashDealloc(KvObject *op) noexcept {
    // The type is read first because op is gone after tp_free, and its reference is dropped last
    // because the tp_free call still goes through it.
    KvTypeObject *type = KV_TYPE(op);
    EVP_MD_CTX_free(asHash(op)->ctx);
    asHash(op)->ctx = nullptr;
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

/// Copies the object's context into `into` under the object's mutex; false with the error set.
bool lockedCopy(HashObject *self, EVP_MD_CTX *into) noexcept {
    // hashUpdate hands this same mutex to lockedFeed, so the copy sees an update either complete
    // or not yet begun, even when a long feed runs with the interpreter lock released.
    KvMutex_Lock(&self->mutex);
    int ok = EVP_MD_CTX_copy(into, self->ctx);
    KvMutex_Unlock(&self->mutex);
    // Raised after the unlock, so no exception is built while the mutex is held. The Mem variant
    // turns a failed allocation inside the copy into MemoryError.
    if (!ok) raiseOpensslErrorMem(KvExc_ValueError, "error in OpenSSL function %s()", "EVP_MD_CTX_copy");
    return ok != 0;
}

/// The digest of everything fed so far into `out` (64 bytes); its length, or -1 with the error set.
int finishFixed(HashObject *self, uint8_t *out) noexcept {
    EVP_MD_CTX *tmp = EVP_MD_CTX_new();
    if (!tmp) {
        KvErr_NoMemory();
        return -1;
    }
    // Stays -1 when lockedCopy fails, which has already set the exception.
    int size = -1;
    if (lockedCopy(self, tmp)) {
        // The size is asked of the private copy, so self->ctx is not read outside the mutex.
        // Knowing it here is why EVP_DigestFinal gets null for its length output.
        size = osslcompat::mdCtxGetSize(tmp);
        if (!EVP_DigestFinal(tmp, out, nullptr)) {
            functionError("EVP_DigestFinal");
            size = -1;
        }
    }
    EVP_MD_CTX_free(tmp);
    return size;
}

KvObject *hashDigest(KvObject *op, KvObject *) noexcept {
    // EVP_MAX_MD_SIZE covers the longest fixed-length digest of libcrypto, so the output fits
    // without knowing the algorithm.
    uint8_t out[EVP_MAX_MD_SIZE];
    int size = finishFixed(asHash(op), out);
    return size < 0 ? nullptr : KvBytes_FromStringAndSize(reinterpret_cast<const char *>(out), size);
}

KvObject *hashHexdigest(KvObject *op, KvObject *) noexcept {
    uint8_t out[EVP_MAX_MD_SIZE];
    int size = finishFixed(asHash(op), out);
    return size < 0 ? nullptr : _Kv_strhex(reinterpret_cast<const char *>(out), size);
}

/// Writes `len` bytes of extendable output; false with the error set.
bool finishXof(HashObject *self, uint8_t *out, Kv_ssize_t len) noexcept {
    EVP_MD_CTX *tmp = EVP_MD_CTX_new();
    if (!tmp) {
        KvErr_NoMemory();
        return false;
    }
    bool ok = lockedCopy(self, tmp);
    // Runs only after a successful copy, so a failure is reported once, by the step that failed.
    if (ok && !EVP_DigestFinalXOF(tmp, out, static_cast<size_t>(len))) {
        functionError("EVP_DigestFinalXOF");
        ok = false;
    }
    EVP_MD_CTX_free(tmp);
    return ok;
}

const char *const kLengthKeywords[] = {"length", nullptr};
_KvArg_Parser xofDigestParser = {nullptr, kLengthKeywords, "digest", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser xofHexdigestParser = {nullptr, kLengthKeywords, "hexdigest", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

/// The `length` argument: 0 or more, or -1 with the error set.
Kv_ssize_t xofLength(_KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[1] = {};
    // The minimum and maximum of 1 make `length` required; it may come by position or by keyword.
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, 1, 1, 0, 0, buf);
    if (!argv) return -1;
    Kv_ssize_t len = KvNumber_AsSsize_t(argv[0], KvExc_OverflowError);
    // -1 is both the conversion's failure value and a number a caller can pass. digest(-1) has no
    // exception pending, so it goes on to the ValueError below, while an int too large for
    // Kv_ssize_t leaves here with OverflowError.
    if (len == -1 && KvErr_Occurred()) return -1;
    if (len < 0) {
        KvErr_SetString(KvExc_ValueError, "length cannot be negative");
        return -1;
    }
    return len;
}

KvObject *xofDigest(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Kv_ssize_t len = xofLength(&xofDigestParser, args, nargs, kwnames);
    if (len < 0) return nullptr;
    // A zero length has one possible answer, so neither a writer nor a context copy is made.
    if (len == 0) return KvBytes_FromStringAndSize(nullptr, 0);
    KvBytesWriter *w = KvBytesWriter_Create(len);
    if (!w) return nullptr;
    if (!finishXof(asHash(op), static_cast<uint8_t *>(KvBytesWriter_GetData(w)), len)) {
        // A writer ends in either Discard or Finish; here the unfilled buffer is thrown away and
        // the exception from finishXof stands.
        KvBytesWriter_Discard(w);
        return nullptr;
    }
    return KvBytesWriter_Finish(w);
}

KvObject *xofHexdigest(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Kv_ssize_t len = xofLength(&xofHexdigestParser, args, nargs, kwnames);
    if (len < 0) return nullptr;
    if (len == 0) return KvUnicode_FromString("");
    // The caller chooses the length, so no fixed stack buffer would do. Each raw byte becomes two
    // digits: length 16 gives a string of 32 characters. The buffer is freed below whether or not
    // the output succeeded.
    auto *out = static_cast<uint8_t *>(KvMem_Malloc(static_cast<size_t>(len)));
    if (!out) return KvErr_NoMemory();
    KvObject *res = finishXof(asHash(op), out, len) ? _Kv_strhex(reinterpret_cast<const char *>(out), len) : nullptr;
    KvMem_Free(out);
    return res;
}

KvObject *hashUpdate(KvObject *op, KvObject *obj) noexcept {
    KvBufferView view{};
    // The view stays held until lockedFeed returns, because the lambda reads view.data, possibly
    // while other threads run and could change the exporting object.
    if (hf::hashInputView(obj, &view) < 0) return nullptr;
    HashObject *self = asHash(op);
    bool ok = hf::lockedFeed(&self->mutex, view.byte_len, [&] {
        return feedBytes(self->ctx, static_cast<const uint8_t *>(view.data), view.byte_len);
    });
    // Released on success and failure alike, before the failure becomes an exception.
    KvBuffer_Release(&view);
    if (!ok) return functionError("EVP_DigestUpdate");
    Kv_RETURN_NONE;
}

KvObject *hashCopy(KvObject *op, KvObject *) noexcept {
    // Allocating from the source's own type keeps a copied HASHXOF a HASHXOF. On the failure paths
    // below, dropping the reference runs hashDealloc, which frees the context if there is one.
    KvObject *res = allocHash(KV_TYPE(op));
    if (!res) return nullptr;
    asHash(res)->ctx = EVP_MD_CTX_new();
    if (!asHash(res)->ctx) {
        Kv_DECREF(res);
        return KvErr_NoMemory();
    }
    if (!lockedCopy(asHash(op), asHash(res)->ctx)) {
        Kv_DECREF(res);
        return nullptr;
    }
    return res;
}

/// The algorithm's name as the module gives it, or null with the error set.
const char *nameOf(HashObject *self) noexcept {
    // Borrowed from the context, so it must not be freed here.
    const EVP_MD *md = EVP_MD_CTX_get0_md(self->ctx);
    if (!md) {
        raiseOpensslError(KvExc_ValueError, "missing EVP_MD for HASH context");
        return nullptr;
    }
    return digestNameFromNid(EVP_MD_get_type(md));
}

KvObject *hashGetName(KvObject *op, void *) noexcept {
    const char *name = nameOf(asHash(op));
    return name ? KvUnicode_FromString(name) : nullptr;
}

KvObject *hashRepr(KvObject *op) noexcept {
    // Goes through the name getter, so a context without a digest makes repr fail with the same
    // error. The name is a new reference, dropped whether or not formatting works.
    KvObject *name = hashGetName(op, nullptr);
    if (!name) return nullptr;
    KvObject *res = KvUnicode_FromFormat("<%U %T object @ %p>", name, op, op);
    Kv_DECREF(name);
    return res;
}

KvObject *hashGetDigestSize(KvObject *op, void *) noexcept {
    return KvLong_FromLong(osslcompat::mdCtxGetSize(asHash(op)->ctx));
}

KvObject *hashGetBlockSize(KvObject *op, void *) noexcept {
    return KvLong_FromLong(EVP_MD_get_block_size(EVP_MD_CTX_get0_md(asHash(op)->ctx)));
}

// The output length is chosen at each digest call, so there is no fixed size to report.
KvObject *xofGetDigestSize(KvObject *, void *) noexcept { return KvLong_FromLong(0); }

KvMethodEntry hashMethods[] = {
    {"copy", KV_CFUNC(hashCopy), METH_ZEROARGS, "copy($self, /)\n--\n\nReturn a copy of the hash object."},
    {"digest", KV_CFUNC(hashDigest), METH_ZEROARGS, "digest($self, /)\n--\n\nReturn the digest value as a bytes object."},
    {"hexdigest", KV_CFUNC(hashHexdigest), METH_ZEROARGS,
     "hexdigest($self, /)\n--\n\nReturn the digest value as a string of hexadecimal digits."},
    {"update", KV_CFUNC(hashUpdate), METH_ONEARG, "update($self, obj, /)\n--\n\nUpdate this hash object's state with the provided string."},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry hashGetset[] = {
    {"digest_size", hashGetDigestSize, nullptr, nullptr, nullptr},
    {"block_size", hashGetBlockSize, nullptr, nullptr, nullptr},
    {"name", hashGetName, nullptr, "algorithm name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry hashSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(hashDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(hashRepr)},
    {Kv_tp_doc, const_cast<char *>("HASH(name, string=b'')\n--\n\n"
                                    "A hash is an object used to calculate a checksum of a string of information.")},
    {Kv_tp_methods, hashMethods},
    {Kv_tp_getset, hashGetset},
    {0, nullptr},
};

KvMethodEntry xofMethods[] = {
    {"digest", KV_CFUNC(xofDigest), METH_VECTOR | METH_KWARGS,
     "digest($self, /, length)\n--\n\nReturn the digest value as a bytes object."},
    {"hexdigest", KV_CFUNC(xofHexdigest), METH_VECTOR | METH_KWARGS,
     "hexdigest($self, /, length)\n--\n\nReturn the digest value as a string of hexadecimal digits."},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry xofGetset[] = {
    {"digest_size", xofGetDigestSize, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Lists only what differs from HASH: digest and hexdigest with a length, and a digest_size of 0.
// There is no dealloc, repr, copy, update, name or block_size here, so a type built from these
// slots depends on its base type for them.
KvSlotEntry xofSlots[] = {
    {Kv_tp_doc, const_cast<char *>("HASHXOF(name, string=b'')\n--\n\n"
                                    "A hash is an object used to calculate a checksum of a string of information.")},
    {Kv_tp_methods, xofMethods},
    {Kv_tp_getset, xofGetset},
    {0, nullptr},
};

// Calling the type directly is disallowed, since that would yield an object with no context;
// makeHash and hashCopy are the ways to get one. Subclassing stays allowed.
constexpr uint64_t kHashFlags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE |
                                Kv_TPFLAGS_DISALLOW_INSTANTIATION;

/// A hash object of the digest `name`, fed with `data` (null: none); null with the error set.
KvObject *makeHash(DigestModuleState *st, const char *name, bool forSecurity, KvObject *data) noexcept {
    KvBufferView view{};
    // Returns directly because there is no view to release yet; the exits after this one go
    // through done. Taking the view before the fetch also means that unusable data is reported
    // ahead of an unknown name.
    if (data && hf::hashInputView(data, &view) < 0) return nullptr;
    auto done = [&](KvObject *res) {
        if (data) KvBuffer_Release(&view);
        return res;
    };
    EVP_MD *md = fetchDigest(st, name, forSecurity ? UseKind::Default : UseKind::NonSecurity);
    if (!md) return done(nullptr);
    // shake_128 carries the XOF flag and becomes a HASHXOF; sha256 does not and becomes a HASH.
    KvTypeObject *type = (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) ? st->hashxof_type : st->hash_type;
    KvObject *op = allocHash(type);
    // Null when the allocation failed. The steps below test ok first, so self is not dereferenced
    // in that case.
    HashObject *self = asHash(op);
    bool ok = op != nullptr;
    if (ok && !(self->ctx = EVP_MD_CTX_new())) {
        KvErr_NoMemory();
        ok = false;
    }
    if (ok && !EVP_DigestInit_ex(self->ctx, md, nullptr)) {
        functionError("EVP_DigestInit_ex");
        ok = false;
    }
    // Nothing else sees the object yet: no mutex.
    if (ok && data && view.byte_len > 0 &&
        !hf::lockedFeed(nullptr, view.byte_len, [&] {
            return feedBytes(self->ctx, static_cast<const uint8_t *>(view.data), view.byte_len);
        })) {
        functionError("EVP_DigestUpdate");
        ok = false;
    }
    // An initialised context holds its own reference to the digest, so this one is dropped on both
    // outcomes.
    EVP_MD_free(md);
    if (!ok) {
        // The X form is needed because op is null when the allocation was what failed.
        Kv_XDECREF(op);
        return done(nullptr);
    }
    return done(op);
}

/// Applies the data/string rules; false with the error set.
KvObject *ctorWith(KvObject *module, const char *name, const hf::CtorArgs &args) noexcept {
    // If this is still null after pickHashData, makeHash returns a hash that has been fed nothing.
    KvObject *data = nullptr;
    if (!hf::pickHashData(args.data, args.string, &data)) return nullptr;
    return makeHash(stateOfModule(module), name, args.usedForSecurity, data);
}

const char *const kNewKeywords[] = {"name", "data", "usedforsecurity", "string", nullptr};
_KvArg_Parser newParser = {nullptr, kNewKeywords, "new", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

}  // namespace

KvType_Spec hashSpec = {"_digestlib.HASH", static_cast<int32_t>(sizeof(HashObject)), 0, kHashFlags, hashSlots};
KvType_Spec hashxofSpec = {"_digestlib.HASHXOF", static_cast<int32_t>(sizeof(HashObject)), 0, kHashFlags, xofSlots};

KvObject *hashNew(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[4] = {};
    // One or two positional arguments are accepted, name and data; usedforsecurity and string can
    // come by keyword only.
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &newParser, 1, 2, 0, 0, buf);
    if (!argv) return nullptr;
    // argv may be the caller's own array, which ends after nargs entries. For new("sha256") nargs
    // is 1, so arg(1) must give null without reading argv[1]. When argv is buf, all four slots
    // exist and absent ones are null.
    auto arg = [&](int i) -> KvObject * { return argv != args || i < nargs ? argv[i] : nullptr; };
    KvObject *nameObj = argv[0];
    if (!KvUnicode_Check(nameObj)) {
        _KvArg_BadArgument("new", "argument 'name'", "str", nameObj);
        return nullptr;
    }
    Kv_ssize_t size;
    const char *name = KvUnicode_AsUTF8AndSize(nameObj, &size);
    if (!name) return nullptr;
    // The lookup takes a C string. A name of "md5", a NUL and "x" has size 5 but strlen 3, and
    // would otherwise be looked up as plain md5.
    if (strlen(name) != static_cast<size_t>(size)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    hf::CtorArgs ctor{arg(1), arg(3), true};
    if (KvObject *ufs = arg(2)) {
        int t = KvObject_IsTrue(ufs);
        // The truth test can run the argument's own code and raise, so a negative result is passed
        // on as an error.
        if (t < 0) return nullptr;
        ctor.usedForSecurity = t != 0;
    }
    return ctorWith(module, name, ctor);
}

// Each expansion has its own static parser, so errors name the right function, and passes the
// row's text on as the digest name: the row sha3_256 defines hashCtor_sha3_256, which looks up
// "sha3_256". The same row list drives the declarations in the header, so a new row yields both.
#define KV_HASH_CTOR(algo)                                                                                    \
    KvObject *hashCtor_##algo(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept { \
        static _KvArg_Parser parser = {nullptr, hf::kCtorKeywords, "openssl_" #algo, nullptr, 0, 0, 0, 0, 0,  \
                                       nullptr, nullptr};                                                     \
        hf::CtorArgs ctor{};                                                                                  \
        if (!hf::parseCtorArgs(&parser, args, nargs, nullptr, kwnames, ctor)) return nullptr;                 \
        return ctorWith(module, #algo, ctor);                                                                 \
    }
KV_DIGESTLIB_CONSTRUCTORS(KV_HASH_CTOR)
#undef KV_HASH_CTOR

}  // namespace kv::digestlib
