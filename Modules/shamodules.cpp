// Modules/shamodules.cpp: the built-in modules _md5, _sha1, _sha2 and _sha3. One object
// record serves the twelve digests; the algorithm it was made for picks its name, sizes and type.
#include "Kavrel.h"
#include "internal/module_slots.h"

#include <cstring>

#include "hashframe.h"
#include "hashkit/hashkit.h"

namespace kv {
namespace {

using hashkit::Algo;
namespace hf = hashframe;

// One hash object of any of the twelve algorithms. It owns kit_state, which is null until the kit
// state has been created and again after sha3Clear. Finishing and copying take lock, so that
// threads sharing the object do not use the kit state at the same time.
struct DigestObj {
    KvObject ob_base;
    KvMutex lock;
    Algo algo;
    int32_t digest_size;
    hashkit::DigestState *kit_state;
};

// The cast works because ob_base is the first member, so both pointers have the same address.
DigestObj *asDigest(KvObject *op) noexcept { return reinterpret_cast<DigestObj *>(op); }

/// A digest as the modules know it; `slot` is the type's place in its module's state.
struct AlgoInfo {
    Algo algo;
    const char *name;
    // In bytes. It is 0 for the two SHAKE algorithms, whose callers choose the length at each
    // digest call.
    int32_t digestSize;
    // In bytes. For SHA-3 it is 200 minus twice the digest size: sha3_256 has 200 - 64 = 136.
    int32_t blockSize;
    int slot;
};

// Rows must stand in the order of the Algo values, because infoOf uses the value as the index.
// Slots start again at 0 for each module, which is why md5, sha1, sha224 and sha3_224 share slot
// 0.
const AlgoInfo kAlgos[] = {
    {Algo::Md5, "md5", 16, 64, 0},         {Algo::Sha1, "sha1", 20, 64, 0},
    {Algo::Sha224, "sha224", 28, 64, 0},   {Algo::Sha256, "sha256", 32, 64, 1},
    {Algo::Sha384, "sha384", 48, 128, 2},  {Algo::Sha512, "sha512", 64, 128, 3},
    {Algo::Sha3_224, "sha3_224", 28, 144, 0}, {Algo::Sha3_256, "sha3_256", 32, 136, 1},
    {Algo::Sha3_384, "sha3_384", 48, 104, 2}, {Algo::Sha3_512, "sha3_512", 64, 72, 3},
    {Algo::Shake128, "shake_128", 0, 168, 4}, {Algo::Shake256, "shake_256", 0, 136, 5},
};

// There is no range check: algo must be one of the twelve values with a row in the table.
const AlgoInfo &infoOf(Algo algo) noexcept { return kAlgos[static_cast<int>(algo)]; }

/// The module state: the module's types, in slot order.
struct DigestModState {
    // Sized for _sha3, which has six types. The other modules fill one or four places and leave
    // the rest null. The references are owned by the state and released by modClear.
    KvTypeObject *types[6];
};

DigestModState *stateOf(KvObject *module) noexcept { return static_cast<DigestModState *>(KvModule_GetState(module)); }

// Gives the kit's update a plain function of fixed signature, which construct passes to feedKit
// and updateMethod takes as a template argument.
int kitUpdate(hashkit::DigestState *s, const uint8_t *p, uint32_t n) noexcept { return hashkit::digestUpdate(s, p, n); }

/// A new, tracked object with a fresh kit state; null with MemoryError.
DigestObj *newDigest(KvTypeObject *type, Algo algo) noexcept {
    // Each field is set by hand below, before the object can be seen by the collector or by
    // digestDealloc.
    auto *self = reinterpret_cast<DigestObj *>(_KvObject_GC_New(type));
    if (!self) return nullptr;
    self->lock = KvMutex{};
    self->algo = algo;
    self->digest_size = infoOf(algo).digestSize;
    // Must be null before the object is tracked and before digestCreate can fail, since
    // digestDealloc hands this field to digestFree.
    self->kit_state = nullptr;
    KvObject_GC_Track(self);
    self->kit_state = hashkit::digestCreate(algo);
    if (!self->kit_state) {
        // Dropping the one reference runs digestDealloc, which also gives back the reference to
        // the type. The error is set afterwards, so the teardown cannot disturb it.
        Kv_DECREF(reinterpret_cast<KvObject *>(self));
        KvErr_NoMemory();
        return nullptr;
    }
    return self;
}

/// Makes an object of `type` for `algo` with the constructor arguments; the module
/// functions and the SHA-3 types' creation slot share it.
KvObject *construct(KvTypeObject *type, Algo algo, _KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs,
                    KvObject *kwargs, KvObject *kwnames) noexcept {
    // Arguments are parsed and the input's buffer is opened before the object is made, so bad
    // input fails with nothing to undo.
    hf::CtorArgs a;
    if (!hf::parseCtorArgs(parser, args, nargs, kwargs, kwnames, a)) return nullptr;
    KvObject *data;
    // data stays null when the caller gave no input; the object then starts as the hash of
    // nothing, ready for update.
    if (!hf::pickHashData(a.data, a.string, &data)) return nullptr;
    KvBufferView view{};
    if (data && hf::hashInputView(data, &view) < 0) return nullptr;
    DigestObj *self = newDigest(type, algo);
    if (self && data) {
        hashkit::DigestState *kit = self->kit_state;
        // No lock is passed, because the new object has not been returned to anyone yet.
        hf::lockedFeed(nullptr, view.byte_len, [&] {
            return hf::feedKit(kitUpdate, kit, static_cast<const uint8_t *>(view.data),
                               static_cast<uint64_t>(view.byte_len));
        });
    }
    // The view is released even when newDigest failed; the null result then carries that call's
    // error.
    if (data) KvBuffer_Release(&view);
    return reinterpret_cast<KvObject *>(self);
}

// Finds the type through the algorithm's slot: Sha256 has slot 1, which is SHA256Type in the state
// of _sha2. The algorithm must belong to the given module, because slot 1 means another type in
// _sha3.
KvObject *constructIn(KvObject *module, Algo algo, _KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs,
                      KvObject *kwnames) noexcept {
    DigestModState *st = stateOf(module);
    if (!st) return nullptr;
    return construct(st->types[infoOf(algo).slot], algo, parser, args, nargs, nullptr, kwnames);
}

void digestDealloc(KvObject *op) noexcept {
    // The type is read first, because the object's memory is gone by the time its reference to the
    // type is dropped. Untracking comes before any teardown, so the collector does not meet a
    // half-destroyed object.
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    hashkit::digestFree(asDigest(op)->kit_state);
    asDigest(op)->kit_state = nullptr;
    KvObject_GC_Del(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

/// The digest so far, written into `out` (64 bytes) under the object's lock.
bool finish(DigestObj *self, uint8_t *out) noexcept {
    // The table's largest digest size is 64, so the caller's buffer fits every algorithm. The
    // error is set after unlocking, which keeps the locked part down to the kit call.
    KvMutex_Lock(&self->lock);
    bool ok = hashkit::digestFinish(self->kit_state, out, static_cast<size_t>(self->digest_size));
    KvMutex_Unlock(&self->lock);
    if (!ok) KvErr_NoMemory();
    return ok;
}

// These three are generated from shared templates, with finish and kitUpdate filling in what is
// specific to this object. The SHA-3 types use all three, and the SHAKE types only updateMethod.
constexpr auto digestMethod = hf::digestMethod<DigestObj, finish>;
constexpr auto hexdigestMethod = hf::hexdigestMethod<DigestObj, finish>;
constexpr auto updateMethod = hf::updateMethod<DigestObj, kitUpdate>;

// METH_METHOD passes the class that defines the method as cls, and the module state is reached
// through it. The copy gets its type from that state by the algorithm's slot.
KvObject *copyMethod(KvObject *op, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs,
                     KvObject *kwnames) noexcept {
    if (!hf::checkNoCopyArgs(nargs, kwnames)) return nullptr;
    DigestObj *src = asDigest(op);
    auto *st = static_cast<DigestModState *>(KvType_GetModuleState(cls));
    if (!st) return nullptr;
    auto *copy = reinterpret_cast<DigestObj *>(_KvObject_GC_New(st->types[infoOf(src->algo).slot]));
    if (!copy) return nullptr;
    copy->lock = KvMutex{};
    copy->algo = src->algo;
    // Null until the copy is made, so a failure below can drop the object through digestDealloc.
    copy->kit_state = nullptr;
    KvObject_GC_Track(copy);
    // Held while the source is read, so that an update in another thread cannot change the state
    // halfway through the copy. The new object was allocated before the lock was taken.
    KvMutex_Lock(&src->lock);
    copy->digest_size = src->digest_size;
    copy->kit_state = hashkit::digestCopy(src->kit_state);
    KvMutex_Unlock(&src->lock);
    if (!copy->kit_state) {
        Kv_DECREF(reinterpret_cast<KvObject *>(copy));
        return KvErr_NoMemory();
    }
    return reinterpret_cast<KvObject *>(copy);
}

KvObject *getName(KvObject *op, void *) noexcept {
    const char *name = infoOf(asDigest(op)->algo).name;
    return KvUnicode_FromStringAndSize(name, static_cast<Kv_ssize_t>(strlen(name)));
}
// Reports 0 for SHAKE objects, as their length is not fixed.
KvObject *getDigestSize(KvObject *op, void *) noexcept { return KvLong_FromLong(asDigest(op)->digest_size); }
KvObject *getBlockSize(KvObject *op, void *) noexcept { return KvLong_FromLong(infoOf(asDigest(op)->algo).blockSize); }

// The SHA-3 and SHAKE tables below copy entries from here by index, so copy, digest and hexdigest
// must stay at 0, 1 and 2.
KvMethodEntry digestMethods[] = {
    {"copy", KV_CFUNC(copyMethod), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "copy($self, /)\n--\n\nReturn a copy of the hash object."},
    {"digest", KV_CFUNC(digestMethod), METH_ZEROARGS, "digest($self, /)\n--\n\nReturn the digest value as a bytes object."},
    {"hexdigest", KV_CFUNC(hexdigestMethod), METH_ZEROARGS,
     "hexdigest($self, /)\n--\n\nReturn the digest value as a string of hexadecimal digits."},
    {"update", KV_CFUNC(updateMethod), METH_ONEARG,
     "update($self, obj, /)\n--\n\nUpdate this hash object's state with the provided string."},
    {nullptr, nullptr, 0, nullptr},
};

// sha3Getset copies the first three entries by index; one added here does not reach the SHA-3
// types by itself.
KvGetSetEntry digestGetset[] = {
    {"block_size", getBlockSize, nullptr, nullptr, nullptr},
    {"name", getName, nullptr, nullptr, nullptr},
    {"digest_size", getDigestSize, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Shared by the MD5, SHA-1 and SHA-2 types. There is no creation slot, since their objects come
// from the module functions.
KvSlotEntry digestSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(digestDealloc)},
    {Kv_tp_methods, digestMethods},
    {Kv_tp_getset, digestGetset},
    {Kv_tp_traverse, reinterpret_cast<void *>(hf::visitTypeOnly)},
    {0, nullptr},
};

// Calling one of these types from a script is refused, so md5() and its siblings are the way to
// get an object. newDigest allocates directly and is not affected.
constexpr uint32_t kTypeFlags =
    Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_DISALLOW_INSTANTIATION;

// The specs differ in name alone. What an object computes depends on the algo stored in it, not on
// its type.
#define KV_DIGEST_SPEC(var, specName) \
    KvType_Spec var = {specName, static_cast<int32_t>(sizeof(DigestObj)), 0, kTypeFlags, digestSlots}
KV_DIGEST_SPEC(md5Spec, "_md5.md5");
KV_DIGEST_SPEC(sha1Spec, "_sha1.sha1");
KV_DIGEST_SPEC(sha224Spec, "_sha2.SHA224Type");
KV_DIGEST_SPEC(sha256Spec, "_sha2.SHA256Type");
KV_DIGEST_SPEC(sha384Spec, "_sha2.SHA384Type");
KV_DIGEST_SPEC(sha512Spec, "_sha2.SHA512Type");
#undef KV_DIGEST_SPEC

// ---- SHA-3 and SHAKE: types created by calling them --------------------------------------

const char *const kSha3Keywords[] = {"data", "usedforsecurity", "string", nullptr};
// One parser for all six types: argument errors name "sha3_224" whichever was called.
_KvArg_Parser sha3Parser = {nullptr, kSha3Keywords, "sha3_224", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

// Turns the called type into an algorithm by its place in the state. shake_128 is types[4], and
// Sha3_224 plus 4 is Shake128. This holds only while kSha3Specs and the Algo values list the six
// in the same order.
KvObject *sha3New(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    auto *st = static_cast<DigestModState *>(KvType_GetModuleState(type));
    if (!st) return nullptr;
    for (int i = 0; i < 6; i++) {
        if (st->types[i] == type) {
            Algo algo = static_cast<Algo>(static_cast<int>(Algo::Sha3_224) + i);
            // A type call brings its keywords as a dict, a module function as a tuple of names.
            // construct takes both forms, and the one not used is null.
            return construct(type, algo, &sha3Parser, KvTuple_ITEMS(args), KvTuple_GET_SIZE(args), kwargs, nullptr);
        }
    }
    KvErr_SetString(KvExc_TypeError, "cannot create this SHA-3 type");
    return nullptr;
}

// The field is set to null because digestDealloc still runs later and would otherwise free the
// same state twice.
int sha3Clear(KvObject *op) noexcept {
    hashkit::digestFree(asDigest(op)->kit_state);
    asDigest(op)->kit_state = nullptr;
    return 0;
}

/// The length argument of SHAKE's digests: -1 with the error set.
Kv_ssize_t shakeLength(_KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // Exactly one argument is taken, by position or as length=. buf is the room the unpacker needs
    // to put a keyword argument in its place.
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, 1, 1, 0, 0, buf);
    if (!argv) return -1;
    // Accepts any object that converts to an integer through __index__, so a float is refused.
    KvObject *index = _KvNumber_Index(argv[0]);
    if (!index) return -1;
    Kv_ssize_t len = KvLong_AsSsize_t(index);
    Kv_DECREF(index);
    // -1 is also a valid conversion result, so the error indicator decides. A real -1 goes on to
    // the ValueError below.
    if (len == -1 && KvErr_Occurred()) return -1;
    if (len < 0) {
        KvErr_SetString(KvExc_ValueError, "length cannot be negative");
        return -1;
    }
    // The largest length accepted is 536870911 bytes. Its hexadecimal text has 1073741822
    // characters, which still fits a signed 32-bit number.
    if (len >= (Kv_ssize_t{1} << 29)) {
        KvErr_SetString(KvExc_OverflowError, "digest length is too large");
        return -1;
    }
    return len;
}

// Does the work of finish for SHAKE, with the length given by the caller because digest_size is 0
// there. out must have room for len bytes; both callers skip the call when len is 0.
void squeeze(DigestObj *self, uint8_t *out, Kv_ssize_t len) noexcept {
    KvMutex_Lock(&self->lock);
    hashkit::digestFinish(self->kit_state, out, static_cast<size_t>(len));
    KvMutex_Unlock(&self->lock);
}

// The two parsers share this list and differ in the method name that argument errors show.
const char *const kLengthKeywords[] = {"length", nullptr};
_KvArg_Parser shakeDigestParser = {nullptr, kLengthKeywords, "digest", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser shakeHexParser = {nullptr, kLengthKeywords, "hexdigest", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *shakeDigest(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Kv_ssize_t len = shakeLength(&shakeDigestParser, args, nargs, kwnames);
    if (len < 0) return nullptr;
    KvObject *out = KvBytes_FromStringAndSize(nullptr, len);
    // The bytes object is written in place, which is allowed while nothing else refers to it. A
    // length of 0 must not be written, since an empty bytes object may be shared.
    if (out && len) squeeze(asDigest(op), reinterpret_cast<uint8_t *>(KvBytes_AS_STRING(out)), len);
    return out;
}

KvObject *shakeHexdigest(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Kv_ssize_t len = shakeLength(&shakeHexParser, args, nargs, kwnames);
    if (len < 0) return nullptr;
    // Handled before the allocation, so neither the buffer nor the kit is used for an empty
    // result.
    if (len == 0) return KvUnicode_FromStringAndSize("", 0);
    auto *buf = static_cast<uint8_t *>(KvMem_Malloc(static_cast<size_t>(len)));
    if (!buf) return KvErr_NoMemory();
    squeeze(asDigest(op), buf, len);
    KvObject *res = _Kv_strhex(reinterpret_cast<const char *>(buf), len);
    // The buffer is freed whether or not the text could be made; a null res passes on with its
    // error.
    KvMem_Free(buf);
    return res;
}

bool isShake(const DigestObj *d) noexcept { return d->algo == Algo::Shake128 || d->algo == Algo::Shake256; }

// For shake_128 this is 168 * 8 = 1344.
KvObject *getRateBits(KvObject *op, void *) noexcept { return KvLong_FromLong(infoOf(asDigest(op)->algo).blockSize * 8); }
// The Keccak state is 200 bytes, and what the rate leaves is the capacity: (200 - 136) * 8 = 512
// for sha3_256. Rate and capacity together always make 1600 bits.
KvObject *getCapacityBits(KvObject *op, void *) noexcept {
    return KvLong_FromLong((200 - infoOf(asDigest(op)->algo).blockSize) * 8);
}
// The result is a single raw byte that depends only on whether the algorithm is a SHAKE. The
// length is passed because the byte has no terminator after it.
KvObject *getSuffix(KvObject *op, void *) noexcept {
    const char suffix = isShake(asDigest(op)) ? '\x1f' : '\x06';
    return KvBytes_FromStringAndSize(&suffix, 1);
}

constexpr const char *kSha3UpdateDoc =
    "update($self, data, /)\n--\n\nUpdate this hash object's state with the provided bytes-like object.";

// Copies the shared entries and replaces update only for its help text. digestMethods must stay
// defined above, so that it is filled in before it is copied.
KvMethodEntry sha3Methods[] = {
    digestMethods[0], digestMethods[1], digestMethods[2],
    {"update", KV_CFUNC(updateMethod), METH_ONEARG, kSha3UpdateDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Only copy is shared: digest and hexdigest need a length here, so they have their own functions
// and calling flags.
KvMethodEntry shakeMethods[] = {
    digestMethods[0],
    {"digest", KV_CFUNC(shakeDigest), METH_VECTOR | METH_KWARGS,
     "digest($self, /, length)\n--\n\nReturn the digest value as a bytes object."},
    {"hexdigest", KV_CFUNC(shakeHexdigest), METH_VECTOR | METH_KWARGS,
     "hexdigest($self, /, length)\n--\n\nReturn the digest value as a string of hexadecimal digits."},
    {"update", KV_CFUNC(updateMethod), METH_ONEARG, kSha3UpdateDoc},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry sha3Getset[] = {
    digestGetset[0], digestGetset[1], digestGetset[2],
    {"_capacity_bits", getCapacityBits, nullptr, nullptr, nullptr},
    {"_rate_bits", getRateBits, nullptr, nullptr, nullptr},
    {"_suffix", getSuffix, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unlike kTypeFlags, this allows the types to be called, which leads to sha3New.
constexpr uint32_t kSha3Flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE;

// Each type gets a slot array of its own because the help text is one of the slots. Compared with
// digestSlots, there are also a clear slot and a creation slot.
#define KV_SHA3_SPEC(var, specName, methods, doc)                                                       \
    KvSlotEntry var##Slots[] = {                                                                         \
        {Kv_tp_clear, reinterpret_cast<void *>(sha3Clear)},                                              \
        {Kv_tp_dealloc, reinterpret_cast<void *>(digestDealloc)},                                        \
        {Kv_tp_traverse, reinterpret_cast<void *>(hf::visitTypeOnly)},                                   \
        {Kv_tp_doc, const_cast<char *>(doc)},                                                            \
        {Kv_tp_methods, methods},                                                                        \
        {Kv_tp_getset, sha3Getset},                                                                      \
        {Kv_tp_new, reinterpret_cast<void *>(sha3New)},                                                  \
        {0, nullptr},                                                                                    \
    };                                                                                                   \
    KvType_Spec var = {specName, static_cast<int32_t>(sizeof(DigestObj)), 0, kSha3Flags, var##Slots}
#define KV_SHA3_DOC(fn, n) \
    #fn "([data], *, usedforsecurity=True) -> SHA3 object\n\nReturn a new SHA3 hash object with a hashbit length of " n " bytes."
#define KV_SHAKE_DOC(fn) #fn "([data], *, usedforsecurity=True) -> SHAKE object\n\nReturn a new SHAKE hash object."
KV_SHA3_SPEC(sha3_224Spec, "_sha3.sha3_224", sha3Methods, KV_SHA3_DOC(sha3_224, "28"));
KV_SHA3_SPEC(sha3_256Spec, "_sha3.sha3_256", sha3Methods, KV_SHA3_DOC(sha3_256, "32"));
KV_SHA3_SPEC(sha3_384Spec, "_sha3.sha3_384", sha3Methods, KV_SHA3_DOC(sha3_384, "48"));
KV_SHA3_SPEC(sha3_512Spec, "_sha3.sha3_512", sha3Methods, KV_SHA3_DOC(sha3_512, "64"));
KV_SHA3_SPEC(shake128Spec, "_sha3.shake_128", shakeMethods, KV_SHAKE_DOC(shake_128));
KV_SHA3_SPEC(shake256Spec, "_sha3.shake_256", shakeMethods, KV_SHAKE_DOC(shake_256));
#undef KV_SHA3_SPEC
#undef KV_SHA3_DOC
#undef KV_SHAKE_DOC

// ---- module functions ------------------------------------------------------------------

#define KV_DIGEST_FUNCTION(fn, algo)                                                                 \
    _KvArg_Parser fn##Parser = {nullptr, hf::kCtorKeywords, #fn, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr}; \
    KvObject *fn##Fn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept { \
        return constructIn(module, algo, &fn##Parser, args, nargs, kwnames);                        \
    }
// Each use defines a parser and a function, here md5Parser and md5Fn. Separate parsers let
// argument errors name the function that was called.
KV_DIGEST_FUNCTION(md5, Algo::Md5)
KV_DIGEST_FUNCTION(sha1, Algo::Sha1)
KV_DIGEST_FUNCTION(sha224, Algo::Sha224)
KV_DIGEST_FUNCTION(sha256, Algo::Sha256)
KV_DIGEST_FUNCTION(sha384, Algo::Sha384)
KV_DIGEST_FUNCTION(sha512, Algo::Sha512)
#undef KV_DIGEST_FUNCTION

#define KV_DIGEST_ENTRY(fn, title)                                                                     \
    {#fn, KV_CFUNC(fn##Fn), METH_VECTOR | METH_KWARGS,                                                 \
     #fn "($module, /, data=b'', *, usedforsecurity=True, string=None)\n--\n\n"                        \
         "Return a new " title " hash object; optionally initialized with a string."}

KvMethodEntry md5Methods[] = {KV_DIGEST_ENTRY(md5, "MD5"), {nullptr, nullptr, 0, nullptr}};
KvMethodEntry sha1Methods[] = {KV_DIGEST_ENTRY(sha1, "SHA1"), {nullptr, nullptr, 0, nullptr}};
// The order here is free, as functions are found by name; it is kSha2Specs that must follow the
// slots.
KvMethodEntry sha2Methods[] = {
    KV_DIGEST_ENTRY(sha256, "SHA-256"), KV_DIGEST_ENTRY(sha224, "SHA-224"),
    KV_DIGEST_ENTRY(sha512, "SHA-512"), KV_DIGEST_ENTRY(sha384, "SHA-384"),
    {nullptr, nullptr, 0, nullptr},
};
#undef KV_DIGEST_ENTRY

// ---- module shape ----------------------------------------------------------------------

/// Creates the types of `specs` into the state, stopping at the first failure, then adds
/// them: under `single` (one type) or under their short names; then the `implementation`
/// text when one is given, and the lock-release threshold last.
int execWith(KvObject *module, KvType_Spec *const *specs, int count, const char *single,
             const char *implementation = nullptr) noexcept {
    // A failure at any step returns -1 and leaves the types made so far in the state, where
    // modClear releases them.
    DigestModState *st = stateOf(module);
    if (!st) return -1;
    for (int i = 0; i < count; i++) {
        st->types[i] = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, specs[i], nullptr));
        if (!st->types[i]) return -1;
    }
    for (int i = 0; i < count; i++) {
        // The lone types need an explicit name: the spec name _md5.md5 would give the attribute
        // md5, which is the module's function.
        int rc = single ? KvModule_AddObjectRef(module, single, reinterpret_cast<KvObject *>(st->types[i]))
                        : KvModule_AddType(module, st->types[i]);
        if (rc < 0) return -1;
    }
    if (implementation && KvModule_AddStringConstant(module, "implementation", implementation) < 0) return -1;
    return KvModule_AddIntConstant(module, "_GIL_MINSIZE", hf::kGilMinSize);
}

KvType_Spec *const kMd5Specs[] = {&md5Spec};
KvType_Spec *const kSha1Specs[] = {&sha1Spec};
// The position in this list becomes the index in the state, so it must match the slot column of
// kAlgos: sha224 0, sha256 1, sha384 2, sha512 3.
KvType_Spec *const kSha2Specs[] = {&sha224Spec, &sha256Spec, &sha384Spec, &sha512Spec};
// The order counts twice: for the slots that copyMethod looks up, and for the index that sha3New
// adds to Sha3_224.
KvType_Spec *const kSha3Specs[] = {&sha3_224Spec, &sha3_256Spec, &sha3_384Spec, &sha3_512Spec, &shake128Spec, &shake256Spec};

// The count passed by each of these must equal the length of its list, and may not exceed the six
// places in the state.
int md5Exec(KvObject *m) noexcept { return execWith(m, kMd5Specs, 1, "MD5Type"); }
int sha1Exec(KvObject *m) noexcept { return execWith(m, kSha1Specs, 1, "SHA1Type"); }
int sha2Exec(KvObject *m) noexcept { return execWith(m, kSha2Specs, 4, nullptr); }
int sha3Exec(KvObject *m) noexcept { return execWith(m, kSha3Specs, 6, nullptr, "HACL"); }

// Reports the state's type references to the collector. All six places are offered, and the null
// ones are skipped.
int modTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<DigestModState *>(KvModule_GetState_DuringGC(module)))
        for (KvTypeObject *t : st->types) Kv_VISIT(reinterpret_cast<KvObject *>(t));
    return 0;
}

// Iterates by reference, so the state's own entries become null and a second run, from modFree,
// finds nothing left to drop.
int modClear(KvObject *module) noexcept {
    if (auto *st = static_cast<DigestModState *>(KvModule_GetState_DuringGC(module)))
        for (KvTypeObject *&t : st->types) Kv_CLEAR(t);
    return 0;
}

void modFree(void *module) noexcept { modClear(static_cast<KvObject *>(module)); }

// The definitions differ in name, exec function and method table; the state layout and its three
// handlers are the same for all four modules.
#define KV_DIGEST_MODULE(var, name, exec, methods)                                                  \
    KvModuleDef var = {KvModuleDef_HEAD_INIT, name, nullptr, sizeof(DigestModState), methods,          \
                       standardModuleSlots<exec>, modTraverse, modClear, modFree};
KV_DIGEST_MODULE(md5Def, "_md5", md5Exec, md5Methods)
KV_DIGEST_MODULE(sha1Def, "_sha1", sha1Exec, sha1Methods)
KV_DIGEST_MODULE(sha2Def, "_sha2", sha2Exec, sha2Methods)
KvMethodEntry sha3ModuleMethods[] = {{nullptr, nullptr, 0, nullptr}};
// Its method table is empty because the types themselves are called to make the objects.
KV_DIGEST_MODULE(sha3Def, "_sha3", sha3Exec, sha3ModuleMethods)
#undef KV_DIGEST_MODULE

}  // namespace
}  // namespace kv

// Each module has its own entry point and its own state, though all four share the code above. The
// returned definition leads to the matching exec function through its slots.
extern "C" KV_EXPORT KvObject *KvInit__md5(void) noexcept { return KvModuleDef_Init(&kv::md5Def); }
extern "C" KV_EXPORT KvObject *KvInit__sha1(void) noexcept { return KvModuleDef_Init(&kv::sha1Def); }
extern "C" KV_EXPORT KvObject *KvInit__sha2(void) noexcept { return KvModuleDef_Init(&kv::sha2Def); }
extern "C" KV_EXPORT KvObject *KvInit__sha3(void) noexcept { return KvModuleDef_Init(&kv::sha3Def); }
