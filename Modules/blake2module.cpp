// Modules/blake2module.cpp: the built-in module _blake2, BLAKE2b and BLAKE2s with their full
// parameter set. The processor test only names the variant an object records: every
// variant hashes with the same kit, so digests never depend on it.
#include "Kavrel.h"
#include "internal/module_slots.h"

#include <cpuid.h>
#include <cstring>

#include "hashframe.h"
#include "hashkit/hashkit.h"

namespace kv {
namespace {

namespace hf = hashframe;

// Builds hash objects that pair a hashkit state with a lock, a variant and a digest length.
// blake2Exec probes the processor, records two flags in the module state and creates both types
// from one macro, so they share their methods and blake2New tells them apart by type name.
// Construction checks the arguments against a Limits record, packs them into a parameter block,
// creates the state and feeds the initial data. From then on copying and finishing work on the
// state under the object's lock, and blake2Clear frees it.
enum Blake2Variant : int32_t { Blake2sPortable = 0, Blake2bPortable = 1, Blake2sVec128 = 2, Blake2bVec256 = 3 };

bool isWide(int32_t v) noexcept { return v == Blake2bPortable || v == Blake2bVec256; }

// lock guards kit_state and digest_size; finish, copyMethod and getDigestSize take it. Each object
// owns its own kit_state, since copies get theirs from blake2Copy. variant is set in allocBlake
// and not changed afterwards, so it is read without the lock.
struct Blake2Obj {
    KvObject ob_base;
    KvMutex lock;
    hashkit::Blake2State *kit_state;
    int32_t variant;
    uint8_t digest_size;   // the state's digest length, as the kit was created with it
};

Blake2Obj *asBlake(KvObject *op) noexcept { return reinterpret_cast<Blake2Obj *>(op); }

struct Blake2ModState {
    KvTypeObject *blake2b;
    KvTypeObject *blake2s;
    uint8_t vec128_usable;
    uint8_t vec256_usable;
};

/// The sizes of one type.
struct Limits {
    const char *name;
    int maxDigest;
    size_t maxKey;
    size_t saltLen;
    uint64_t maxNodeOffset;
};
// These numbers bound what blake2New accepts, while addType publishes its own copies as class and
// module constants, so the two sets have to be changed together. saltLen is also the limit for
// person.
const Limits kWideLimits = {"blake2b", 64, 64, 16, ~uint64_t{0}};
// The node offset of BLAKE2s has 48 bits, so 2^48 - 1 passes and 2^48 raises OverflowError in
// blake2New, although a 64-bit variable could hold it.
const Limits kNarrowLimits = {"blake2s", 32, 32, 8, (uint64_t{1} << 48) - 1};

int kitUpdate(hashkit::Blake2State *s, const uint8_t *p, uint32_t n) noexcept { return hashkit::blake2Update(s, p, n); }

// The collector's allocator runs no C++ constructors, so the fields are set by hand, and tracking
// comes last so that the collector does not meet a half-filled object. Callers install kit_state
// themselves and drop the object if that fails.
Blake2Obj *allocBlake(KvTypeObject *type, int32_t variant) noexcept {
    auto *self = reinterpret_cast<Blake2Obj *>(_KvObject_GC_New(type));
    if (!self) return nullptr;
    self->lock = KvMutex{};
    self->kit_state = nullptr;
    self->variant = variant;
    self->digest_size = 0;
    KvObject_GC_Track(self);
    return self;
}

/// An unsigned parameter into `width` bytes; the overflow message names the C type.
bool unsignedArg(KvObject *o, void *out, Kv_ssize_t width, const char *tooLarge) noexcept {
    // The result is the number of bytes the value needs, or negative with an error set. With width
    // 4, 4294967295 fits, while 4294967296 needs more than 4 bytes and takes the overflow branch.
    Kv_ssize_t need = KvLong_AsNativeBytes(o, out, width, KV_NB_NATIVE_ENDIAN | KV_NB_UNSIGNED_OK | KV_NB_NO_NEGATIVE |
                                                              KV_NB_USE_INDEX);
    if (need < 0) return false;
    if (need > width) {
        KvErr_SetString(KvExc_OverflowError, tooLarge);
        return false;
    }
    return true;
}

/// Simple views of key, salt and person, released together.
struct Views {
    KvBufferView v[3] = {};
    // Marks the views that were really acquired, so the destructor releases just those when
    // blake2New leaves early, for example after key was read and salt was refused.
    bool held[3] = {};
    ~Views() {
        for (int i = 0; i < 3; i++)
            if (held[i]) KvBuffer_Release(&v[i]);
    }
    bool get(int i, KvObject *o) noexcept {
        if (!o) return true;
        if (KvObject_GetBuffer(o, &v[i], KvBUF_SIMPLE) < 0) return false;
        held[i] = true;
        return true;
    }
    size_t len(int i) const noexcept { return held[i] ? static_cast<size_t>(v[i].byte_len) : 0; }
    const uint8_t *data(int i) const noexcept { return held[i] ? static_cast<const uint8_t *>(v[i].data) : nullptr; }
};

// The order fixes the indices blake2New passes to arg(), from 0 for data to 13 for string. Moving
// a name means renumbering those calls, and adding one means enlarging buf.
const char *const kKeywords[] = {"data", "digest_size", "key", "salt", "person", "fanout", "depth", "leaf_size",
                                 "node_offset", "node_depth", "inner_size", "last_node", "usedforsecurity",
                                 "string", nullptr};
_KvArg_Parser blake2bParser = {nullptr, kKeywords, "blake2b", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser blake2sParser = {nullptr, kKeywords, "blake2s", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

// An omitted argument leaves the caller's default in *out. Since -1 is also a legal int, the error
// indicator tells it from a failed conversion; a real -1 goes on to the range checks.
bool intArg(KvObject *o, int *out) noexcept {
    if (!o) return true;
    *out = KvLong_AsInt(o);
    return !(*out == -1 && KvErr_Occurred());
}

bool rangeCheck(const char *what, int value, int lo, int hi) noexcept {
    if (value >= lo && value <= hi) return true;
    KvErr_Format(KvExc_ValueError, "'%s' must be between %zu and %zu", what, static_cast<size_t>(lo),
                 static_cast<size_t>(hi));
    return false;
}

bool lengthCheck(const char *what, size_t len, size_t max) noexcept {
    if (len <= max) return true;
    KvErr_Format(KvExc_ValueError, "maximum %s length is %zu bytes, got %zd", what, max, static_cast<Kv_ssize_t>(len));
    return false;
}

// Converts the arguments, then allocates the object, then checks the ranges, so an argument of the
// wrong type is reported before a size that is out of range. Once self exists, errors leave
// through fail().
KvObject *blake2New(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    auto *st = static_cast<Blake2ModState *>(KvType_GetModuleState(type));
    if (!st) return nullptr;
    // The type name chooses the limits, the parser and the kit's width. The string must match the
    // one given to KV_BLAKE2_SPEC below, because any other name is taken as BLAKE2s.
    bool wide = strcmp(type->tp_name, "_blake2.blake2b") == 0;
    const Limits &lim = wide ? kWideLimits : kNarrowLimits;
    KvObject *buf[14] = {};
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    KvObject *const *argv = _KvArg_UnpackKeywords(KvTuple_ITEMS(args), nargs, kwargs, nullptr,
                                                  wide ? &blake2bParser : &blake2sParser, 0, 1, 0, 0, buf);
    if (!argv) return nullptr;
    // Without keywords the unpacker may hand back the tuple's own items instead of buf, and slots
    // from nargs on then lie outside the tuple. For blake2b(b'x') arg(1) has to yield null, which
    // keeps the default digest size.
    auto arg = [&](int i) -> KvObject * { return argv != KvTuple_ITEMS(args) || i < nargs ? argv[i] : nullptr; };
    int digestSize = lim.maxDigest, fanout = 1, depth = 1, nodeDepth = 0, innerSize = 0;
    uint32_t leafSize = 0;
    uint64_t nodeOffset = 0;
    bool lastNode = false;
    Views views;
    if (!intArg(arg(1), &digestSize) || !views.get(0, arg(2)) || !views.get(1, arg(3)) || !views.get(2, arg(4)) ||
        !intArg(arg(5), &fanout) || !intArg(arg(6), &depth))
        return nullptr;
    if (arg(7) && !unsignedArg(arg(7), &leafSize, 4, "Kavrel int too large for C unsigned long")) return nullptr;
    if (arg(8) && !unsignedArg(arg(8), &nodeOffset, 8, "Kavrel int too large for C unsigned long long")) return nullptr;
    if (!intArg(arg(9), &nodeDepth) || !intArg(arg(10), &innerSize)) return nullptr;
    if (arg(11)) {
        int r = KvObject_IsTrue(arg(11));
        if (r < 0) return nullptr;
        lastNode = r != 0;
    }
    // The value has no effect on the hash, but its truth test can raise, and that error must be
    // passed on.
    if (arg(12) && KvObject_IsTrue(arg(12)) < 0) return nullptr;
    KvObject *data;
    if (!hf::pickHashData(arg(0), arg(13), &data)) return nullptr;

    int32_t variant = wide ? (st->vec256_usable ? Blake2bVec256 : Blake2bPortable)
                           : (st->vec128_usable ? Blake2sVec128 : Blake2sPortable);
    Blake2Obj *self = allocBlake(type, variant);
    if (!self) return nullptr;
    // Dropping the one reference leads to blake2Dealloc, so a state that was already created goes
    // with the object. The error must be set before this is called.
    auto fail = [&]() -> KvObject * {
        Kv_DECREF(reinterpret_cast<KvObject *>(self));
        return nullptr;
    };
    if (digestSize < 1 || digestSize > lim.maxDigest) {
        KvErr_Format(KvExc_ValueError, "digest_size for %s must be between 1 and %d bytes, got %d", lim.name,
                     lim.maxDigest, digestSize);
        return fail();
    }
    // These checks have to precede the uint8_t casts below: a fanout of 256 would otherwise be
    // stored as 0, which is a legal value of its own.
    if (!lengthCheck("key", views.len(0), lim.maxKey) || !lengthCheck("salt", views.len(1), lim.saltLen) ||
        !lengthCheck("person", views.len(2), lim.saltLen) || !rangeCheck("fanout", fanout, 0, 255) ||
        !rangeCheck("depth", depth, 1, 255) || !rangeCheck("node_depth", nodeDepth, 0, 255) ||
        !rangeCheck("inner_size", innerSize, 0, lim.maxDigest))
        return fail();
    if (nodeOffset > lim.maxNodeOffset) {
        KvErr_SetString(KvExc_OverflowError, "'node_offset' is too large");
        return fail();
    }
    // Value-initialised so that a short salt or person is padded with zero bytes: b'abc' as salt
    // sets the first three bytes and the rest stay 0.
    hashkit::Blake2Params p{};
    p.digestLength = static_cast<uint8_t>(digestSize);
    p.keyLength = static_cast<uint8_t>(views.len(0));
    p.fanout = static_cast<uint8_t>(fanout);
    p.depth = static_cast<uint8_t>(depth);
    p.leafLength = leafSize;
    p.nodeOffset = nodeOffset;
    p.nodeDepth = static_cast<uint8_t>(nodeDepth);
    p.innerLength = static_cast<uint8_t>(innerSize);
    p.lastNode = lastNode;
    // An omitted argument has a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (views.len(1)) std::memcpy(p.salt, views.data(1), views.len(1));
    if (views.len(2)) std::memcpy(p.person, views.data(2), views.len(2));
    self->kit_state = hashkit::blake2Create(wide, p, views.data(0));
    if (!self->kit_state) {
        KvErr_NoMemory();
        return fail();
    }
    self->digest_size = p.digestLength;
    if (data) {
        KvBufferView view{};
        if (hf::hashInputView(data, &view) < 0) return fail();
        hashkit::Blake2State *kit = self->kit_state;
        // Nobody has been given self yet, so no lock is passed. The view stays held until the feed
        // is over, because the kit reads straight from its memory.
        hf::lockedFeed(nullptr, view.byte_len, [&] {
            return hf::feedKit(kitUpdate, kit, static_cast<const uint8_t *>(view.data),
                               static_cast<uint64_t>(view.byte_len));
        });
        KvBuffer_Release(&view);
    }
    return reinterpret_cast<KvObject *>(self);
}

// Nulls the pointer after freeing, so that a dealloc following the collector's clear does not free
// the same state twice.
int blake2Clear(KvObject *op) noexcept {
    hashkit::blake2Free(asBlake(op)->kit_state);
    asBlake(op)->kit_state = nullptr;
    return 0;
}

// Untracking comes first, so the collector cannot visit an object that is being taken apart. The
// type is read before tp_free because op is gone afterwards, and the instance's reference to it is
// dropped last.
void blake2Dealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    blake2Clear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Shared last step of digest and hexdigest. out must have room for the digest length, and a
// failure in the kit becomes a MemoryError, set after the lock is released.
bool finish(Blake2Obj *self, uint8_t *out) noexcept {
    KvMutex_Lock(&self->lock);
    bool ok = hashkit::blake2Finish(self->kit_state, out);
    KvMutex_Unlock(&self->lock);
    if (!ok) KvErr_NoMemory();
    return ok;
}

constexpr auto digestMethod = hf::digestMethod<Blake2Obj, finish>;
constexpr auto hexdigestMethod = hf::hexdigestMethod<Blake2Obj, finish>;
constexpr auto updateMethod = hf::updateMethod<Blake2Obj, kitUpdate>;

// The new object is allocated before the source's lock is taken, which keeps object allocation out
// of the locked section. State and digest length are copied together, and a failed blake2Copy is
// handled after unlocking.
KvObject *copyMethod(KvObject *op, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!hf::checkNoCopyArgs(nargs, kwnames)) return nullptr;
    Blake2Obj *src = asBlake(op);
    Blake2Obj *copy = allocBlake(cls, src->variant);
    if (!copy) return nullptr;
    KvMutex_Lock(&src->lock);
    copy->kit_state = hashkit::blake2Copy(src->kit_state);
    copy->digest_size = src->digest_size;
    KvMutex_Unlock(&src->lock);
    if (!copy->kit_state) {
        Kv_DECREF(reinterpret_cast<KvObject *>(copy));
        return KvErr_NoMemory();
    }
    return reinterpret_cast<KvObject *>(copy);
}

KvObject *getName(KvObject *op, void *) noexcept {
    return KvUnicode_FromString(isWide(asBlake(op)->variant) ? "blake2b" : "blake2s");
}
KvObject *getBlockSize(KvObject *op, void *) noexcept { return KvLong_FromLong(isWide(asBlake(op)->variant) ? 128 : 64); }
KvObject *getDigestSize(KvObject *op, void *) noexcept {
    Blake2Obj *self = asBlake(op);
    KvMutex_Lock(&self->lock);
    int size = self->digest_size;
    KvMutex_Unlock(&self->lock);
    return KvLong_FromLong(size);
}

KvMethodEntry blake2Methods[] = {
    {"copy", KV_CFUNC(copyMethod), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "copy($self, /)\n--\n\nReturn a copy of the hash object."},
    {"digest", KV_CFUNC(digestMethod), METH_ZEROARGS, "digest($self, /)\n--\n\nReturn the digest value as a bytes object."},
    {"hexdigest", KV_CFUNC(hexdigestMethod), METH_ZEROARGS,
     "hexdigest($self, /)\n--\n\nReturn the digest value as a string of hexadecimal digits."},
    {"update", KV_CFUNC(updateMethod), METH_ONEARG,
     "update($self, data, /)\n--\n\nUpdate this hash object's state with the provided bytes-like object."},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry blake2Getset[] = {
    {"name", getName, nullptr, nullptr, nullptr},
    {"block_size", getBlockSize, nullptr, nullptr, nullptr},
    {"digest_size", getDigestSize, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Defines the slot array and spec of one type. Both types get the same functions, and the traverse
// function visits just the type, because an instance holds no other object reference.
#define KV_BLAKE2_SPEC(var, specName, doc)                                                              \
    KvSlotEntry var##Slots[] = {                                                                         \
        {Kv_tp_clear, reinterpret_cast<void *>(blake2Clear)},                                            \
        {Kv_tp_dealloc, reinterpret_cast<void *>(blake2Dealloc)},                                        \
        {Kv_tp_traverse, reinterpret_cast<void *>(hf::visitTypeOnly)},                                   \
        {Kv_tp_doc, const_cast<char *>(doc)},                                                            \
        {Kv_tp_methods, blake2Methods},                                                                  \
        {Kv_tp_getset, blake2Getset},                                                                    \
        {Kv_tp_new, reinterpret_cast<void *>(blake2New)},                                                \
        {0, nullptr},                                                                                    \
    };                                                                                                   \
    KvType_Spec var = {specName, static_cast<int32_t>(sizeof(Blake2Obj)), 0,                             \
                       Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE, var##Slots}
#define KV_BLAKE2_DOC(fn, title)                                                                  \
    #fn "(data=b'', *, digest_size=_blake2." #fn ".MAX_DIGEST_SIZE,\n"                           \
        "        key=b'', salt=b'', person=b'', fanout=1, depth=1, leaf_size=0,\n"               \
        "        node_offset=0, node_depth=0, inner_size=0, last_node=False,\n"                  \
        "        usedforsecurity=True, string=None)\n--\n\nReturn a new " title " hash object."
KV_BLAKE2_SPEC(blake2bSpec, "_blake2.blake2b", KV_BLAKE2_DOC(blake2b, "BLAKE2b"));
KV_BLAKE2_SPEC(blake2sSpec, "_blake2.blake2s", KV_BLAKE2_DOC(blake2s, "BLAKE2s"));
#undef KV_BLAKE2_SPEC
#undef KV_BLAKE2_DOC

/// Creates, stores and adds one type with its class attributes and module constants.
int addType(KvObject *module, KvType_Spec *spec, KvTypeObject **slot, const char *prefix, int salt, int key,
            int digest) noexcept {
    *slot = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, spec, nullptr));
    // The new type is already stored in the module state, so the error returns below need no
    // release: blake2ModClear drops it.
    if (!*slot || KvModule_AddType(module, *slot) < 0) return -1;
    const struct {
        const char *name;
        int value;
    } consts[] = {{"SALT_SIZE", salt}, {"PERSON_SIZE", salt}, {"MAX_KEY_SIZE", key}, {"MAX_DIGEST_SIZE", digest}};
    // The type is created as immutable, so its constants go straight into its dictionary instead
    // of through attribute assignment.
    for (const auto &c : consts) {
        KvObject *v = KvLong_FromLong(c.value);
        if (!v) return -1;
        int rc = KvDict_SetItemString((*slot)->tp_attrs, c.name, v);
        Kv_DECREF(v);
        if (rc < 0) return -1;
    }
    char name[40];
    for (const auto &c : consts) {
        snprintf(name, sizeof name, "%s_%s", prefix, c.name);
        if (KvModule_AddIntConstant(module, name, c.value) < 0) return -1;
    }
    return 0;
}

int blake2Exec(KvObject *module) noexcept {
    auto *st = static_cast<Blake2ModState *>(KvModule_GetState(module));
    if (!st) return -1;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Cleared first, so a processor that cannot answer the query leaves the portable variants in
    // place.
    st->vec128_usable = st->vec256_usable = 0;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        bool vec128 = (d & (1u << 25)) && (d & (1u << 26)) && (d & (1u << 15)) && (c & 1u) && (c & (1u << 19)) &&
                      (c & (1u << 20));
        bool avx = (c & (1u << 28)) != 0;
        unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
        bool avx2 = __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) && (b7 & (1u << 5));
        st->vec128_usable = vec128;
        st->vec256_usable = vec128 && avx && avx2;
    }
    KvObject *gil = KvLong_FromLong(hf::kGilMinSize);
    if (!gil) return -1;
    int rc = KvModule_AddObjectRef(module, "_GIL_MINSIZE", gil);
    Kv_DECREF(gil);
    if (rc < 0) return -1;
    if (addType(module, &blake2bSpec, &st->blake2b, "BLAKE2B", 16, 64, 64) < 0) return -1;
    return addType(module, &blake2sSpec, &st->blake2s, "BLAKE2S", 8, 32, 32);
}

int blake2ModTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    // Both types are reported because a type made from a module refers back to it, and the
    // collector can break that cycle only if it sees these references.
    if (auto *st = static_cast<Blake2ModState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->blake2b));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->blake2s));
    }
    return 0;
}

// Kv_CLEAR nulls the fields, so blake2ModFree can run this again after the collector without
// dropping a reference twice.
int blake2ModClear(KvObject *module) noexcept {
    if (auto *st = static_cast<Blake2ModState *>(KvModule_GetState_DuringGC(module))) {
        Kv_CLEAR(st->blake2b);
        Kv_CLEAR(st->blake2s);
    }
    return 0;
}

void blake2ModFree(void *module) noexcept { blake2ModClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *blake2ModSlots = standardModuleSlots<blake2Exec>;

KvModuleDef blake2Def = {KvModuleDef_HEAD_INIT, "_blake2", "_blake2 provides BLAKE2b and BLAKE2s for digestlib\n",
                         sizeof(Blake2ModState), nullptr, blake2ModSlots, blake2ModTraverse, blake2ModClear,
                         blake2ModFree};

}  // namespace
}  // namespace kv

extern "C" KV_EXPORT KvObject *KvInit__blake2(void) noexcept { return KvModuleDef_Init(&kv::blake2Def); }
