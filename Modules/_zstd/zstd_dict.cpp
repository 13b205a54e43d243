// Modules/_zstd/zstd_dict.cpp: ZstdDict, the content of one Zstandard dictionary shared by
// any number of compressors and decompressors, with the library's prepared forms made on
// first use and kept for the object's life: one for decompression, one per compression level.

#include "zstd_internal.h"

#include <string.h>

#include "structmember.h"

namespace kv::zstdmod {
namespace {

// Holds one dictionary's bytes and lets many stream objects share them. dictNew copies and checks
// the content, and the copy stays unchanged until dictDealloc frees it. The attribute getters pair
// the object with a loading mode, and resolveZstdDict takes either such a pair or the bare object
// back apart when it arrives as a zstd_dict argument. The two digest functions build the library's
// prepared forms from the copy on first request and store them in the object. They release the
// interpreter lock while building, so callers must hold dict->lock around them.
KvObject *dictNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"", "is_raw", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "ZstdDict", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    // Exactly one positional argument is accepted, so is_raw can be given by keyword only.
    KvObject *const *argv = _KvArg_UnpackKeywords(KvTuple_ITEMS(args), nargs, kwargs, nullptr, &parser, 1, 1, 0, 0, buf);
    if (!argv) return nullptr;
    BufferArg content;
    if (content.get(argv[0]) < 0) return nullptr;
    bool isRaw = false;
    // Without keywords argv may be the argument tuple's own storage, where index 1 would lie past
    // the end; argAt compares the pointers and returns null instead.
    if (KvObject *o = argAt(argv, KvTuple_ITEMS(args), nargs, 1)) {
        int truth = KvObject_IsTrue(o);
        if (truth < 0) return nullptr;
        isRaw = truth != 0;
    }
    // The minimum holds for raw content too: seven bytes are refused even with is_raw=True.
    if (content.len() < 8) {
        KvErr_SetString(KvExc_ValueError, "Zstandard dictionary content too short (must have at least eight bytes)");
        return nullptr;
    }
    auto *self = reinterpret_cast<ZstdDictObject *>(_KvObject_GC_New(type));
    if (!self) return nullptr;
    // Every field gets a value before obj takes ownership, because any return below this point
    // runs dictDealloc, which frees whatever these pointers hold.
    self->digest_for_decompression = nullptr;
    self->digests_by_level = nullptr;
    self->content = nullptr;
    self->content_size = 0;
    self->dict_id = 0;
    self->lock = KvMutex{};
    Ref obj{self};
    if (!(self->digests_by_level = KvDict_New())) return nullptr;
    if (!(self->content = static_cast<char *>(KvMem_Malloc(content.len())))) return KvErr_NoMemory();
    // A private copy means that later writes to the caller's buffer, a bytearray for instance,
    // cannot alter a dictionary already in use.
    memcpy(self->content, content.data(), content.len());
    self->content_size = static_cast<Kv_ssize_t>(content.len());
    // The library answers 0 for content that is not in the standard dictionary format. That is an
    // error unless is_raw was given; a standard dictionary passed with is_raw=True still keeps its
    // non-zero id.
    self->dict_id = ZSTD_getDictID_fromDict(self->content, content.len());
    if (!isRaw && self->dict_id == 0) {
        KvErr_SetString(KvExc_ValueError, "invalid Zstandard dictionary");
        return nullptr;
    }
    // Tracking comes last, so the collector never sees a half-built object.
    KvObject_GC_Track(self);
    return obj.release();
}

// Also runs for objects dictNew gave up on, so the digest, content and level dict may each still
// be null. The type is read before tp_free and released after it, since the instance holds a
// reference to its heap type.
void dictDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<ZstdDictObject *>(op);
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    if (self->digest_for_decompression) ZSTD_freeDDict(self->digest_for_decompression);
    KvMem_Free(self->content);
    // The capsules free the prepared compression dictionaries.
    Kv_XDECREF(self->digests_by_level);
    type->tp_free(op);
    Kv_DECREF(type);
}

// The digests hold nothing that can refer back to the dictionary.
int dictTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    return 0;
}

KvObject *dictRepr(KvObject *op) noexcept {
    auto *self = reinterpret_cast<ZstdDictObject *>(op);
    return KvUnicode_FromFormat("<ZstdDict dict_id=%u dict_size=%zd>", self->dict_id, self->content_size);
}

Kv_ssize_t dictLength(KvObject *op) noexcept { return reinterpret_cast<ZstdDictObject *>(op)->content_size; }

KvObject *getContent(KvObject *op, void *) noexcept {
    auto *self = reinterpret_cast<ZstdDictObject *>(op);
    return KvBytes_FromStringAndSize(self->content, self->content_size);
}

// Yields the (dictionary, mode) pair that resolveZstdDict recognises. The tuple holds its own
// reference to the dictionary, so `zd.as_prefix` stays usable after `zd` itself is dropped.
template <int Mode>
KvObject *getWithMode(KvObject *op, void *) noexcept {
    Ref mode{KvLong_FromLong(Mode)};
    if (!mode) return nullptr;
    return KvTuple_Pack(2, op, mode.get());
}

// Destructor of the capsules made in compressionDigestForLevel. The null name must match the one
// given to KvCapsule_New, or the pointer lookup fails.
void freeCDict(KvObject *capsule) noexcept {
    ZSTD_freeCDict(static_cast<ZSTD_CDict *>(KvCapsule_GetPointer(capsule, nullptr)));
}

// dict_id is read straight from the struct, so the type code must keep matching the field's
// uint32_t.
KvMemberEntry dictMembers[] = {
    {"dict_id", Kv_T_UINT32, offsetof(ZstdDictObject, dict_id), Kv_READONLY,
     "The Zstandard dictionary, an int between 0 and 2**32.\n\n"
     "A non-zero value represents an ordinary Zstandard dictionary, conforming to the standardised format.\n\n"
     "A value of zero indicates a 'raw content' dictionary, without any restrictions on format or content."},
    {nullptr, 0, 0, 0, nullptr},
};

// The null setters make these attributes read-only. The three mode attributes build a new tuple on
// each access.
KvGetSetEntry dictGetSets[] = {
    {"dict_content", getContent, nullptr, "The content of a Zstandard dictionary, as a bytes object.", nullptr},
    {"as_digested_dict", getWithMode<kDigested>, nullptr,
     "Load as a digested dictionary to compressor.\n\n"
     "Pass this attribute as zstd_dict argument:\ncompress(dat, zstd_dict=zd.as_digested_dict)",
     nullptr},
    {"as_undigested_dict", getWithMode<kUndigested>, nullptr,
     "Load as an undigested dictionary to compressor.\n\n"
     "Pass this attribute as zstd_dict argument:\ncompress(dat, zstd_dict=zd.as_undigested_dict)",
     nullptr},
    {"as_prefix", getWithMode<kPrefix>, nullptr,
     "Load as a prefix to compressor/decompressor.\n\n"
     "Pass this attribute as zstd_dict argument:\ncompress(dat, zstd_dict=zd.as_prefix)",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kDictDoc[] =
    "ZstdDict(dict_content, /, *, is_raw=False)\n--\n\n"
    "Represents a Zstandard dictionary.\n\n"
    "  dict_content\n    The content of a Zstandard dictionary as a bytes-like object.\n"
    "  is_raw\n    If true, perform no checks on *dict_content*, useful for some\n"
    "    advanced cases. Otherwise, check that the content represents\n"
    "    a Zstandard dictionary created by the zstd library or CLI.\n\n"
    "The dictionary can be used for compression or decompression, and can be shared\n"
    "by multiple ZstdCompressor or ZstdDecompressor objects.";

KvSlotEntry dictSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(dictNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(dictDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(dictRepr)},
    {Kv_tp_doc, const_cast<char *>(kDictDoc)},
    {Kv_sq_length, reinterpret_cast<void *>(dictLength)},
    {Kv_tp_traverse, reinterpret_cast<void *>(dictTraverse)},
    {Kv_tp_members, dictMembers},
    {Kv_tp_getset, dictGetSets},
    {0, nullptr},
};

}  // namespace

// The GC flag belongs together with _KvObject_GC_New, the untracking in dictDealloc and the
// traverse slot; change them together.
KvType_Spec dictSpec = {"compression.zstd.ZstdDict", static_cast<int32_t>(sizeof(ZstdDictObject)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE, dictSlots};

// Writes *dict and *mode only on success and takes no new reference, so the argument must outlive
// the use of *dict.
bool resolveZstdDict(ZstdState *st, KvObject *arg, int defaultMode, ZstdDictObject **dict, int *mode) noexcept {
    if (!st) return false;
    if (isInstance(arg, st->dict_type)) {
        *dict = reinterpret_cast<ZstdDictObject *>(arg);
        *mode = defaultMode;
        return true;
    }
    // The checks run left to right: the items are read only once the tuple is known to have two. A
    // tuple subclass is not accepted.
    if (KvTuple_CheckExact(arg) && KvTuple_GET_SIZE(arg) == 2 && isInstance(KvTuple_GET_ITEM(arg, 0), st->dict_type) &&
        KvLong_Check(KvTuple_GET_ITEM(arg, 1))) {
        // -1 is also a valid int, so only a pending error marks a failed conversion; a plain -1
        // falls through to the TypeError below.
        int m = KvLong_AsInt(KvTuple_GET_ITEM(arg, 1));
        if (m == -1 && KvErr_Occurred()) return false;
        if (m == kDigested || m == kUndigested || m == kPrefix) {
            *dict = reinterpret_cast<ZstdDictObject *>(KvTuple_GET_ITEM(arg, 0));
            *mode = m;
            return true;
        }
    }
    KvErr_SetString(KvExc_TypeError, "zstd_dict argument should be a ZstdDict object.");
    return false;
}

ZSTD_CDict *compressionDigestForLevel(ZstdState *st, ZstdDictObject *dict, int level) noexcept {
    // The key is the level exactly as given, so 0 and the library's default level get separate
    // entries although 0 means the default.
    Ref key{KvLong_FromLong(level)};
    if (!key) return nullptr;
    KvObject *found = nullptr;
    int r = KvDict_GetItemRef(dict->digests_by_level, key.get(), &found);
    if (r < 0) return nullptr;
    if (r > 0) {
        Ref capsule{found};
        return static_cast<ZSTD_CDict *>(KvCapsule_GetPointer(capsule.get(), nullptr));
    }
    ZSTD_CDict *cdict;
    // Other threads can run during this slow step; dict->lock, held by the caller, keeps a second
    // thread from building the same level.
    Kv_BEGIN_ALLOW_THREADS
    cdict = ZSTD_createCDict(dict->content, static_cast<size_t>(dict->content_size), level);
    Kv_END_ALLOW_THREADS
    if (!cdict) {
        KvErr_SetString(st->ZstdError, "Failed to create a ZSTD_CDict instance from Zstandard dictionary content.");
        return nullptr;
    }
    Ref capsule{KvCapsule_New(cdict, nullptr, freeCDict)};
    if (!capsule) {
        // No capsule exists yet to own cdict, so it has to be freed by hand.
        ZSTD_freeCDict(cdict);
        return nullptr;
    }
    // The dictionary owns the capsule from here on; dropping ours on failure frees cdict.
    if (KvDict_SetItem(dict->digests_by_level, key.get(), capsule.get()) < 0) return nullptr;
    return cdict;
}

ZSTD_DDict *decompressionDigest(ZstdState *st, ZstdDictObject *dict) noexcept {
    // A failed build leaves the field null, so the next call tries again instead of remembering
    // the failure.
    if (!dict->digest_for_decompression) {
        ZSTD_DDict *ddict;
        Kv_BEGIN_ALLOW_THREADS
        ddict = ZSTD_createDDict(dict->content, static_cast<size_t>(dict->content_size));
        Kv_END_ALLOW_THREADS
        dict->digest_for_decompression = ddict;
    }
    if (!dict->digest_for_decompression)
        KvErr_SetString(st->ZstdError, "Failed to create a ZSTD_DDict instance from Zstandard dictionary content.");
    return dict->digest_for_decompression;
}

}  // namespace kv::zstdmod
