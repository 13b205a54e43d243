// Modules/hmacmodule.cpp: the built-in module _hmac, HMAC over the kit's twelve hash
// functions: streaming HMAC objects and one-shot functions. Algorithms are named by text
// and looked up in a table built when the module is executed; a name is tried as given,
// then lower-cased.
#include "Kavrel.h"
#include "internal/module_slots.h"

#include <cstring>

#include "hashframe.h"
#include "hashkit/hashkit.h"

namespace kv {
namespace {

namespace hf = hashframe;
using hashkit::MacKind;

/// One algorithm. The table holds each row under its name and its preferred name; the row
/// is freed when the last of those keys goes.
struct HmacAlgInfo {
    // Points at a string literal, as preferredName does, so the table can use both as keys without
    // copying or freeing them.
    const char *name;
    MacKind kind;
    uint32_t blockSize;
    uint32_t digestSize;
    const char *preferredName;   // null: none
    KvObject *displayName;       // owned, made when the table is built
    // How many table keys lead to this row; it acts as the row's reference count.
    int64_t keyCount;
};

// Templates that buildTable copies to the heap; displayName and keyCount are filled in only on the
// copies. The order matters, because the compute_ functions pick their row by position.
const HmacAlgInfo kAlgs[] = {
    {"md5", MacKind::Md5, 64, 16, nullptr, nullptr, 0},
    {"sha1", MacKind::Sha1, 64, 20, nullptr, nullptr, 0},
    {"sha2_224", MacKind::Sha2_224, 64, 28, "sha224", nullptr, 0},
    {"sha2_256", MacKind::Sha2_256, 64, 32, "sha256", nullptr, 0},
    {"sha2_384", MacKind::Sha2_384, 128, 48, "sha384", nullptr, 0},
    {"sha2_512", MacKind::Sha2_512, 128, 64, "sha512", nullptr, 0},
    {"sha3_224", MacKind::Sha3_224, 144, 28, nullptr, nullptr, 0},
    {"sha3_256", MacKind::Sha3_256, 136, 32, nullptr, nullptr, 0},
    {"sha3_384", MacKind::Sha3_384, 104, 48, nullptr, nullptr, 0},
    {"sha3_512", MacKind::Sha3_512, 72, 64, nullptr, nullptr, 0},
    {"blake2s_32", MacKind::Blake2s32, 64, 32, "blake2s", nullptr, 0},
    {"blake2b_32", MacKind::Blake2b32, 128, 64, "blake2b", nullptr, 0},
};

struct HmacModState {
    // Owned here. Its rows are used only by lookups and are freed when hmacModClear destroys the
    // table.
    KvHashtable *table;
    KvObject *unknownHashError;
    KvTypeObject *hmacType;
    // The method name "lower", made once so that findAlgorithm need not build it on each lookup.
    KvObject *lower;
};

HmacModState *stateOf(KvObject *module) noexcept { return static_cast<HmacModState *>(KvModule_GetState(module)); }

struct HmacObj {
    KvObject ob_base;
    // Guards kit_state. Updates, digests and copies of one object take it, since kit states do no
    // locking of their own.
    KvMutex lock;
    KvObject *name;
    MacKind kind;
    uint32_t block_size;
    uint32_t digest_size;
    // Owned. It can be null while newFn is still building the object, and macFree accepts that.
    hashkit::MacState *kit_state;
};

// The cast holds because ob_base is the first member.
HmacObj *asHmac(KvObject *op) noexcept { return reinterpret_cast<HmacObj *>(op); }

// ---- the algorithm table -----------------------------------------------------------------

Kv_uhash_t hashName(const void *key) noexcept {
    const char *s = static_cast<const char *>(key);
    // Hashes the characters without the terminator, so names that compareNames calls equal also
    // hash alike.
    return static_cast<Kv_uhash_t>(Kv_HashBuffer(s, static_cast<Kv_ssize_t>(std::strlen(s))));
}

int compareNames(const void *a, const void *b) noexcept {
    // Answers 1 for equal names and 0 for different ones, where strcmp gives 0 for equal.
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

void dropRowKey(void *value) noexcept {
    auto *row = static_cast<HmacAlgInfo *>(value);
    // Runs once for each key. The sha2_256 row sits under two: dropping the first takes the count
    // from 2 to 1 and returns, dropping the second frees the row.
    if (--row->keyCount > 0) return;
    // displayName is still null if buildTable failed before making it, hence the null-tolerant
    // form.
    Kv_XDECREF(row->displayName);
    KvMem_Free(row);
}

/// Adds `row` under `key` unless the key is present. False when memory runs out.
bool addKey(KvHashtable *table, const char *key, HmacAlgInfo *row) noexcept {
    // A key already present counts as success and leaves keyCount alone, since no new entry points
    // at the row.
    if (_Kv_hashtable_get(table, key)) return true;
    if (_Kv_hashtable_set(table, key, row) < 0) return false;
    row->keyCount++;
    return true;
}

KvHashtable *buildTable() noexcept {
    KvHashtableAllocator alloc = {KvMem_Malloc, KvMem_Free};
    // The keys are literals and need no destructor; only the rows get one.
    KvHashtable *table = _Kv_hashtable_new_full(hashName, compareNames, nullptr, dropRowKey, &alloc);
    if (!table) {
        KvErr_NoMemory();
        return nullptr;
    }
    for (const HmacAlgInfo &info : kAlgs) {
        // Each table needs its own writable row, because the display name and key count are set
        // per module.
        auto *row = static_cast<HmacAlgInfo *>(KvMem_Malloc(sizeof(HmacAlgInfo)));
        if (!row) {
            KvErr_NoMemory();
            goto fail;
        }
        *row = info;
        if (!addKey(table, row->name, row) || (row->preferredName && !addKey(table, row->preferredName, row))) {
            // With a count of 0 the row never reached the table and must be freed here. If only
            // the second key failed, the count is 1 and destroying the table frees the row.
            if (row->keyCount == 0) KvMem_Free(row);
            KvErr_NoMemory();
            goto fail;
        }
        // The preferred name wins, so an object made with "sha2_256" or "sha256" is shown as
        // sha256, while md5 has only its own name. On failure the row is already in the table and
        // goes with it.
        row->displayName = KvUnicode_FromString(row->preferredName ? row->preferredName : row->name);
        if (!row->displayName) goto fail;
    }
    return table;
fail:
    // Calls dropRowKey for the keys stored so far, which frees the finished rows as well as a
    // partial one.
    _Kv_hashtable_destroy(table);
    return nullptr;
}

/// 1 with *row set, 0 when the name is not in the table, -1 with the error set.
int findAlgorithm(HmacModState *st, KvObject *name, const HmacAlgInfo **row) noexcept {
    // Anything that is not a string counts as an unknown name, so findOrRaise reports
    // UnknownHashError instead of a type error.
    if (!KvUnicode_Check(name)) return 0;
    const char *utf8 = KvUnicode_AsUTF8(name);
    if (!utf8) return -1;
    if ((*row = static_cast<const HmacAlgInfo *>(_Kv_hashtable_get(st->table, utf8)))) return 1;
    // Reached only when the exact spelling is missing: "SHA256" fails the first lookup, becomes
    // "sha256" and is found.
    KvObject *lowered = KvObject_VectorcallMethod(st->lower, &name, 1, nullptr);
    if (!lowered) return -1;
    utf8 = KvUnicode_AsUTF8(lowered);
    // utf8 points into lowered, so the lookup must come before the reference is dropped. The row
    // found belongs to the table and outlives it. Afterwards utf8 is only tested for null, never
    // read.
    if (utf8) *row = static_cast<const HmacAlgInfo *>(_Kv_hashtable_get(st->table, utf8));
    Kv_DECREF(lowered);
    if (!utf8) return -1;
    return *row ? 1 : 0;
}

/// The row of `name`, or null with UnknownHashError (or the lookup's error) set.
const HmacAlgInfo *findOrRaise(HmacModState *st, KvObject *name) noexcept {
    const HmacAlgInfo *row = nullptr;
    int r = findAlgorithm(st, name, &row);
    // A result of -1 already has its own exception set, which must not be replaced.
    if (r == 0) KvErr_Format(st->unknownHashError, "unsupported hash algorithm %S", name);
    return r == 1 ? row : nullptr;
}

// Turns a kit result into a Kavrel exception and returns -1, or returns 0 on success with nothing
// raised. Callers release their buffers and locks before calling it.
int raiseKitError(uint8_t code) noexcept {
    switch (code) {
        case hashkit::Success: return 0;
        case hashkit::InvalidAlgorithm: KvErr_SetString(KvExc_ValueError, "invalid HACL* algorithm"); break;
        case hashkit::InvalidIndicatorLen: KvErr_SetString(KvExc_ValueError, "invalid length"); break;
        case hashkit::MaximumLengthExceeded: KvErr_SetString(KvExc_OverflowError, "maximum length exceeded"); break;
        case hashkit::OutOfMemory: KvErr_NoMemory(); break;
        default:
            KvErr_Format(KvExc_RuntimeError, "HACL* internal routine failed with error code: %u", unsigned{code});
    }
    return -1;
}

// Gives macUpdate the int return type that feedKit is used with here.
int kitUpdate(hashkit::MacState *s, const uint8_t *p, uint32_t n) noexcept { return hashkit::macUpdate(s, p, n); }

/// A view of `obj` of less than 2^32 bytes; `what` names it in the overflow message.
bool limitedView(KvObject *obj, KvBufferView *view, const char *what) noexcept {
    if (hf::hashInputView(obj, view) < 0) return false;
    // The kit's key and one-shot lengths are 32 bits wide. 4294967295 bytes pass and one more is
    // refused, so the callers' casts to uint32_t lose nothing. On refusal the view is already
    // released, and the caller must not release it again.
    if (static_cast<uint64_t>(view->byte_len) > 0xFFFFFFFFu) {
        KvBuffer_Release(view);
        KvErr_Format(KvExc_OverflowError, "%s length exceeds %u", what, 0xFFFFFFFFu);
        return false;
    }
    return true;
}

KvObject *allocHmac(KvTypeObject *type) noexcept {
    KvObject *op = type->tp_alloc(type, 0);
    // newFn may drop the object before kit_state is set, and hmacDealloc then reads that field, so
    // this relies on tp_alloc returning zeroed memory.
    if (op) asHmac(op)->lock = KvMutex{};
    return op;
}

const char *const kNewKeywords[] = {"key", "msg", "digestmod", nullptr};
_KvArg_Parser newParser = {nullptr, kNewKeywords, "new", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *newFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[3] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &newParser, 1, 3, 0, 0, buf);
    if (!argv) return nullptr;
    // When the parser hands back the caller's own array, only nargs entries exist: for new(key),
    // arg(2) must give null and not read past the end. When it fills buf, the missing entries are
    // already null.
    auto arg = [&](int i) -> KvObject * { return argv != args || i < nargs ? argv[i] : nullptr; };
    KvObject *key = arg(0), *msg = arg(1), *digestmod = arg(2);
    // Checked by hand because msg, the argument before it, is optional, so the parser can only
    // require the key.
    if (!digestmod) {
        KvErr_SetString(KvExc_TypeError, "new() missing 1 required argument 'digestmod'");
        return nullptr;
    }
    HmacModState *st = stateOf(module);
    if (!st) return nullptr;
    const HmacAlgInfo *row = findOrRaise(st, digestmod);
    if (!row) return nullptr;
    const HmacAlgInfo &info = *row;
    KvObject *op = allocHmac(st->hmacType);
    if (!op) return nullptr;
    HmacObj *self = asHmac(op);
    // The object takes its own reference, so its name does not depend on the table staying alive.
    self->name = Kv_NEWREF(info.displayName);
    self->kind = info.kind;
    self->block_size = info.blockSize;
    self->digest_size = info.digestSize;
    KvBufferView view{};
    if (!limitedView(key, &view, "key")) {
        Kv_DECREF(op);
        return nullptr;
    }
    // The key is absorbed during this call, so its view can be released straight after. On failure
    // kit_state is null and dropping the object is enough.
    uint8_t code = hashkit::macCreate(info.kind, static_cast<const uint8_t *>(view.data),
                                      static_cast<uint32_t>(view.byte_len), &self->kit_state);
    KvBuffer_Release(&view);
    if (raiseKitError(code) < 0) {
        Kv_DECREF(op);
        return nullptr;
    }
    // None means the same as leaving msg out.
    if (msg && msg != Kv_None) {
        // No 32-bit limit applies here: feedKit takes a 64-bit length, unlike the key, which goes
        // to the kit in a single call.
        if (hf::hashInputView(msg, &view) < 0) {
            Kv_DECREF(op);
            return nullptr;
        }
        hashkit::MacState *kit = self->kit_state;
        // No lock is passed, because nothing else can reach the object until it is returned.
        int rc = hf::lockedFeed(nullptr, view.byte_len, [&] {
            return hf::feedKit(kitUpdate, kit, static_cast<const uint8_t *>(view.data),
                               static_cast<uint64_t>(view.byte_len));
        });
        KvBuffer_Release(&view);
        if (raiseKitError(static_cast<uint8_t>(rc)) < 0) {
            Kv_DECREF(op);
            return nullptr;
        }
    }
    return op;
}

/// The one-shot HMAC of `row`. The kit's one-shot can fail when the library cannot
/// allocate; that is MemoryError, never an unwritten result.
KvObject *computeRow(const HmacAlgInfo &row, KvObject *key, KvObject *msg) noexcept {
    KvBufferView keyView{}, msgView{};
    if (!limitedView(key, &keyView, "key")) return nullptr;
    // The key view is already held at this point, so this failure must release it.
    if (!limitedView(msg, &msgView, "message")) {
        KvBuffer_Release(&keyView);
        return nullptr;
    }
    // 64 bytes is the longest digest in the table, shared by SHA-512, SHA3-512 and BLAKE2b.
    uint8_t out[64];
    uint8_t code = hashkit::macCompute(row.kind, out, static_cast<const uint8_t *>(keyView.data),
                                       static_cast<uint32_t>(keyView.byte_len),
                                       static_cast<const uint8_t *>(msgView.data),
                                       static_cast<uint32_t>(msgView.byte_len));
    KvBuffer_Release(&msgView);
    KvBuffer_Release(&keyView);
    // Memory is the only cause left. Each row's kind is one the kit offers, and one key block plus
    // at most 2^32 - 1 message bytes stays far below the 2^61 - 1 limit.
    if (code != hashkit::Success) return KvErr_NoMemory();
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(out), row.digestSize);
}

const char *const kComputeKeywords[] = {"key", "msg", "digest", nullptr};
_KvArg_Parser computeParser = {nullptr, kComputeKeywords, "compute_digest", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *computeDigestFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[3] = {};
    // All three arguments are required, so argv[0] to argv[2] are set once this succeeds.
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &computeParser, 3, 3, 0, 0, buf);
    if (!argv) return nullptr;
    HmacModState *st = stateOf(module);
    if (!st) return nullptr;
    const HmacAlgInfo *row = findOrRaise(st, argv[2]);
    return row ? computeRow(*row, argv[0], argv[1]) : nullptr;
}

// Defines a one-shot function for a fixed row of kAlgs, with no name lookup and no module state.
// It takes exactly two positional arguments. The number must match the row's position:
// compute_sha224 uses 2, the sha2_224 row.
#define KV_COMPUTE_FN(fn, row)                                                                    \
    KvObject *fn##Fn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {              \
        if (!_KvArg_CheckPositional(#fn, nargs, 2, 2)) return nullptr;                            \
        return computeRow(kAlgs[row], args[0], args[1]);                                               \
    }
KV_COMPUTE_FN(compute_md5, 0)
KV_COMPUTE_FN(compute_sha1, 1)
KV_COMPUTE_FN(compute_sha224, 2)
KV_COMPUTE_FN(compute_sha256, 3)
KV_COMPUTE_FN(compute_sha384, 4)
KV_COMPUTE_FN(compute_sha512, 5)
KV_COMPUTE_FN(compute_sha3_224, 6)
KV_COMPUTE_FN(compute_sha3_256, 7)
KV_COMPUTE_FN(compute_sha3_384, 8)
KV_COMPUTE_FN(compute_sha3_512, 9)
KV_COMPUTE_FN(compute_blake2s_32, 10)
KV_COMPUTE_FN(compute_blake2b_32, 11)
#undef KV_COMPUTE_FN

// ---- HMAC objects ------------------------------------------------------------------------

KvObject *hmacRepr(KvObject *op) noexcept {
    return KvUnicode_FromFormat("<%U HMAC object @ %p>", asHmac(op)->name, op);
}

void hmacDealloc(KvObject *op) noexcept {
    // The type is read first and released last: tp_free is called through it, and afterwards the
    // object can no longer be read. Each instance holds a reference to its type.
    KvTypeObject *type = KV_TYPE(op);
    Kv_CLEAR(asHmac(op)->name);
    hashkit::macFree(asHmac(op)->kit_state);
    asHmac(op)->kit_state = nullptr;
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvObject *copyMethod(KvObject *op, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!hf::checkNoCopyArgs(nargs, kwnames)) return nullptr;
    // cls comes from the METH_METHOD calling convention, so the type is at hand without going
    // through the module state.
    KvObject *res = allocHmac(cls);
    if (!res) return nullptr;
    HmacObj *src = asHmac(op), *copy = asHmac(res);
    // Only the source is locked, since no other thread can see the copy yet. Without the lock,
    // macCopy could duplicate a state that another thread is updating.
    KvMutex_Lock(&src->lock);
    copy->name = Kv_NEWREF(src->name);
    copy->kind = src->kind;
    copy->block_size = src->block_size;
    copy->digest_size = src->digest_size;
    copy->kit_state = hashkit::macCopy(src->kit_state);
    KvMutex_Unlock(&src->lock);
    // Raised only after the lock is released. Dropping the half-built copy is fine, as macFree
    // accepts null.
    if (!copy->kit_state) {
        Kv_DECREF(res);
        return KvErr_NoMemory();
    }
    return res;
}

const char *const kUpdateKeywords[] = {"msg", nullptr};
_KvArg_Parser updateParser = {nullptr, kUpdateKeywords, "update", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *updateMethod(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &updateParser, 1, 1, 0, 0, buf);
    if (!argv) return nullptr;
    KvBufferView view{};
    if (hf::hashInputView(argv[0], &view) < 0) return nullptr;
    HmacObj *self = asHmac(op);
    // Passing the object's lock keeps the feed from running alongside a digest or copy of the same
    // object.
    int rc = hf::lockedFeed(&self->lock, view.byte_len, [&] {
        return hf::feedKit(kitUpdate, self->kit_state, static_cast<const uint8_t *>(view.data),
                           static_cast<uint64_t>(view.byte_len));
    });
    // Released before the result is checked, so success and failure share one release.
    KvBuffer_Release(&view);
    if (raiseKitError(static_cast<uint8_t>(rc)) < 0) return nullptr;
    Kv_RETURN_NONE;
}

bool finish(HmacObj *self, uint8_t *out) noexcept {
    // macFinish leaves the state unchanged but reads it to make its duplicate, so it still must
    // not overlap an update.
    KvMutex_Lock(&self->lock);
    uint8_t code = hashkit::macFinish(self->kit_state, out);
    KvMutex_Unlock(&self->lock);
    return raiseKitError(code) == 0;
}

KvObject *digestMethod(KvObject *op, KvObject *) noexcept {
    // Sized for the longest digest; only the first digest_size bytes are written by the finish and
    // returned.
    uint8_t out[64];
    if (!finish(asHmac(op), out)) return nullptr;
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(out), asHmac(op)->digest_size);
}

KvObject *hexdigestMethod(KvObject *op, KvObject *) noexcept {
    uint8_t out[64];
    if (!finish(asHmac(op), out)) return nullptr;
    // Each byte becomes two hex digits, so a 32-byte digest gives 64 characters.
    return _Kv_strhex(reinterpret_cast<const char *>(out), asHmac(op)->digest_size);
}

// Builds names such as "hmac-sha256" from the display name.
KvObject *getName(KvObject *op, void *) noexcept { return KvUnicode_FromFormat("hmac-%U", asHmac(op)->name); }
KvObject *getBlockSize(KvObject *op, void *) noexcept { return KvLong_FromUnsignedLong(asHmac(op)->block_size); }
KvObject *getDigestSize(KvObject *op, void *) noexcept { return KvLong_FromUnsignedLong(asHmac(op)->digest_size); }

KvMethodEntry hmacMethods[] = {
    {"copy", KV_CFUNC(copyMethod), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "copy($self, /)\n--\n\nReturn a hash object that is a clone of this one."},
    {"update", KV_CFUNC(updateMethod), METH_VECTOR | METH_KWARGS,
     "update($self, /, msg)\n--\n\nUpdate the HMAC object with the given message."},
    {"digest", KV_CFUNC(digestMethod), METH_ZEROARGS,
     "digest($self, /)\n--\n\nReturn the digest of the bytes passed to the update() method so far.\n\n"
     "This method may raise a MemoryError."},
    {"hexdigest", KV_CFUNC(hexdigestMethod), METH_ZEROARGS,
     "hexdigest($self, /)\n--\n\nReturn hexadecimal digest of the bytes passed to the update() method so far.\n\n"
     "This may be used to exchange the value safely in email or other\nnon-binary environments.\n\n"
     "This method may raise a MemoryError."},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry hmacGetset[] = {
    {"name", getName, nullptr, nullptr, nullptr},
    {"block_size", getBlockSize, nullptr, nullptr, nullptr},
    {"digest_size", getDigestSize, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry hmacSlots[] = {
    {Kv_tp_repr, reinterpret_cast<void *>(hmacRepr)},
    {Kv_tp_methods, hmacMethods},
    {Kv_tp_getset, hmacGetset},
    {Kv_tp_dealloc, reinterpret_cast<void *>(hmacDealloc)},
    {0, nullptr},
};

// Instantiation through the type is disallowed, so objects come only from new() and copy(), which
// both return them with kit_state set. The methods rely on that and do not test it for null.
KvType_Spec hmacSpec = {"_hmac.HMAC", static_cast<int32_t>(sizeof(HmacObj)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_DISALLOW_INSTANTIATION, hmacSlots};

// ---- module shape ------------------------------------------------------------------------

#define KV_COMPUTE_ENTRY(fn) \
    {#fn, KV_CFUNC(fn##Fn), METH_VECTOR, #fn "($module, key, msg, /)\n--\n\n"}
KvMethodEntry hmacModuleMethods[] = {
    {"new", KV_CFUNC(newFn), METH_VECTOR | METH_KWARGS,
     "new($module, /, key, msg=None, digestmod=None)\n--\n\nReturn a new HMAC object."},
    {"compute_digest", KV_CFUNC(computeDigestFn), METH_VECTOR | METH_KWARGS,
     "compute_digest($module, /, key, msg, digest)\n--\n\n"},
    KV_COMPUTE_ENTRY(compute_md5), KV_COMPUTE_ENTRY(compute_sha1), KV_COMPUTE_ENTRY(compute_sha224),
    KV_COMPUTE_ENTRY(compute_sha256), KV_COMPUTE_ENTRY(compute_sha384), KV_COMPUTE_ENTRY(compute_sha512),
    KV_COMPUTE_ENTRY(compute_sha3_224), KV_COMPUTE_ENTRY(compute_sha3_256), KV_COMPUTE_ENTRY(compute_sha3_384),
    KV_COMPUTE_ENTRY(compute_sha3_512), KV_COMPUTE_ENTRY(compute_blake2s_32), KV_COMPUTE_ENTRY(compute_blake2b_32),
    {nullptr, nullptr, 0, nullptr},
};
#undef KV_COMPUTE_ENTRY

// Fills the module state step by step. A failure returns -1 and leaves the earlier pieces in the
// state, where hmacModClear can release them.
int hmacExec(KvObject *module) noexcept {
    HmacModState *st = stateOf(module);
    if (!st) return -1;
    st->table = buildTable();
    if (!st->table) return -1;
    st->unknownHashError = KvErr_NewException("_hmac.UnknownHashError", KvExc_ValueError, nullptr);
    // The module gets its own reference, so the one in the state stays valid even if a script
    // deletes the attribute.
    if (!st->unknownHashError || KvModule_AddObjectRef(module, "UnknownHashError", st->unknownHashError) < 0)
        return -1;
    st->hmacType = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &hmacSpec, nullptr));
    if (!st->hmacType || KvModule_AddType(module, st->hmacType) < 0) return -1;
    st->lower = KvUnicode_FromString("lower");
    if (!st->lower) return -1;
    return KvModule_AddIntConstant(module, "_GIL_MINSIZE", hf::kGilMinSize);
}

int hmacModTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(module)));
    // The state can be missing, so it is tested before use. The table is not visited; the only
    // objects its rows hold are display-name strings, which cannot form cycles.
    if (auto *st = static_cast<HmacModState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(st->unknownHashError);
        Kv_VISIT(reinterpret_cast<KvObject *>(st->hmacType));
        Kv_VISIT(st->lower);
    }
    return 0;
}

int hmacModClear(KvObject *module) noexcept {
    if (auto *st = static_cast<HmacModState *>(KvModule_GetState_DuringGC(module))) {
        if (KvHashtable *table = st->table) {
            // The pointer is cleared before the table is destroyed, so a second run, such as
            // hmacModFree after a clear, finds null and does not destroy it twice.
            st->table = nullptr;
            _Kv_hashtable_destroy(table);
        }
        Kv_CLEAR(st->unknownHashError);
        Kv_CLEAR(st->hmacType);
        Kv_CLEAR(st->lower);
    }
    return 0;
}

// Reuses the clear, which does nothing for members already released.
void hmacModFree(void *module) noexcept { hmacModClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *hmacModSlots = standardModuleSlots<hmacExec>;

KvModuleDef hmacDef = {KvModuleDef_HEAD_INIT, "_hmac",        nullptr,      sizeof(HmacModState), hmacModuleMethods,
                       hmacModSlots,          hmacModTraverse, hmacModClear, hmacModFree};

}  // namespace
}  // namespace kv

// Only hands over the definition; the table, the exception and the type are made later by
// hmacExec, for each module separately.
extern "C" KV_EXPORT KvObject *KvInit__hmac(void) noexcept { return KvModuleDef_Init(&kv::hmacDef); }
