// Modules/math/randommodule.cpp: the `_random` module: `Random`, the 32-bit Mersenne
// Twister MT19937 exactly as its authors published it, so that a seed gives the same
// sequence everywhere. Around it: seeds turned into keys of 32-bit words, floats of 53
// bits, big random ints, and the state tuple of getstate/setstate.

#include <cstdint>
#include <cstring>

#include "Kavrel.h"
#include "internal/long.h"
#include "internal/ref.h"
#include "winapi.h"

namespace kv::random {
namespace {

// Each Random object holds 624 state words and a position: a draw tempers the word at the position
// and steps on, and once the words are used up the whole array is rewritten. Construction and
// seed() both go through seedFrom, which turns the argument into 32-bit words that initByArray
// spreads over the state. random() and getrandbits() shape the raw words of genrandUint32 and
// advance the same position, so the order of calls on one object decides the results. The type and
// the absolute-value function live in per-module state, which randomExec fills before any object
// can be seeded.
constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908B0DFu;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7FFFFFFFu;

// The whole generator apart from the object header. The index stays within 0..kN: genrandUint32
// resets it after a twist, and randomSetstate refuses other values.
struct RandomObject {
    KvObject ob_base;
    int32_t index;  // next word to temper; kN: twist first
    uint32_t state[kN];
};

// Holds two owned references, filled by randomExec and dropped by randomClear. A field added here
// has to be handled in randomTraverse and randomClear as well.
struct ModuleState {
    KvTypeObject *randomType;
    KvObject *longAbs;  // int.__abs__, unbound: seeds of int subclasses ignore their own
};

// Declared early because stateOfType needs its address, while the definition at the end needs the
// functions in between.
extern KvModuleDef randomModuleDef;

ModuleState *stateOf(KvObject *module) noexcept { return static_cast<ModuleState *>(KvModule_GetState(module)); }

/// The module state through the object's type; null with TypeError for a foreign class.
ModuleState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &randomModuleDef);
    return module ? stateOf(module) : nullptr;
}

// The cast works because ob_base is the first member. Nothing is checked here, so self must
// already be a Random or an instance of a subclass.
RandomObject *asRandom(KvObject *self) noexcept { return reinterpret_cast<RandomObject *>(self); }

// ---- MT19937 ----

void initGenrand(RandomObject *self, uint32_t s) noexcept {
    uint32_t *mt = self->state;
    mt[0] = s;
    // Each word depends on the one before it, and adding i makes the step differ from place to
    // place. The arithmetic wraps modulo 2^32 by design.
    for (int i = 1; i < kN; ++i) mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<uint32_t>(i);
    // Marks all words as used, so the first draw twists before it reads. initByArray relies on
    // this, as it never sets the index itself.
    self->index = kN;
}

// Mixes a key of any length from one word up into the state; keyLength must not be 0, since key[0]
// is read at once. The key is only read, so the caller may free it afterwards.
void initByArray(RandomObject *self, const uint32_t *key, size_t keyLength) noexcept {
    uint32_t *mt = self->state;
    initGenrand(self, 19650218u);
    size_t i = 1, j = 0;
    // Runs for the longer of state and key, so every key word is used at least once and every
    // state word from 1 up is touched. A one-word key is reused 624 times; a 700-word key takes
    // 700 steps and wraps round the state.
    for (size_t k = kN > keyLength ? kN : keyLength; k; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<uint32_t>(j);
        if (++i >= kN) {
            // Word 0 is never mixed directly. It takes a copy of the last word so that the step
            // for word 1 still has a predecessor to read.
            mt[0] = mt[kN - 1];
            i = 1;
        }
        if (++j >= keyLength) j = 0;
    }
    // The second pass carries on from wherever i stopped. With a key of up to 624 words that is i
    // = 2, so 623 steps cover 2..623 and then 1, each once.
    for (size_t k = kN - 1; k; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
        if (++i >= kN) {
            mt[0] = mt[kN - 1];
            i = 1;
        }
    }
    // The next twist reads only the top bit of the old word 0, which is the bit set here.
    mt[0] = 0x80000000u;  // a non-zero state whatever the key
}

uint32_t genrandUint32(RandomObject *self) noexcept {
    uint32_t *mt = self->state;
    if (self->index >= kN) {
        // Joins the top bit of one word to the low 31 bits of the next, then folds in a word kM
        // places ahead, counted round the array. It updates in place, so the three calls below
        // must run in ascending order.
        auto mix = [mt](int kk, int next, int far) {
            uint32_t y = (mt[kk] & kUpperMask) | (mt[next] & kLowerMask);
            mt[kk] = mt[far] ^ (y >> 1) ^ ((y & 1u) ? kMatrixA : 0u);
        };
        int kk = 0;
        // The array is split to avoid a modulo. Here kk is 0..226 and the far word, 397..623, is
        // still old; in the next loop kk is 227..622 and the far word, 0..395, is already new.
        for (; kk < kN - kM; ++kk) mix(kk, kk + 1, kk + kM);
        for (; kk < kN - 1; ++kk) mix(kk, kk + 1, kk + (kM - kN));
        // The last word wraps round: its neighbour is the new word 0 and its far word is number
        // 396.
        mix(kN - 1, 0, kM - 1);
        self->index = 0;
    }
    // Tempering works on a copy, so the stored word stays as the next twist needs it.
    uint32_t y = mt[self->index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

// ---- seeding ----

/// A key from the system's generator, else from the clocks and the process id.
void seedFromSystem(RandomObject *self) noexcept {
    uint32_t key[kN];
    if (win::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(key), sizeof key, BCRYPT_USE_SYSTEM_PREFERRED_RNG) ==
        STATUS_SUCCESS) {
        // Fills a key as long as the state, so each key word is used exactly once in the first
        // pass.
        initByArray(self, key, kN);
        return;
    }
    KvTime_t now = 0, counter = 0;
    KvTime_TimeRaw(&now);
    KvTime_PerfCounterRaw(&counter);
    // Unsigned copies let both 64-bit readings be split into halves, giving five key words with
    // the process id.
    auto wall = static_cast<uint64_t>(now), perf = static_cast<uint64_t>(counter);
    uint32_t fallback[5] = {static_cast<uint32_t>(wall), static_cast<uint32_t>(wall >> 32),
                            static_cast<uint32_t>(win::crtGetpid()), static_cast<uint32_t>(perf),
                            static_cast<uint32_t>(perf >> 32)};
    initByArray(self, fallback, 5);
}

/// Seeds from n: None takes the system's entropy; an int its magnitude; anything else its
/// hash. The key is complete before the state changes, so a failure keeps the old state.
int seedFrom(RandomObject *self, KvObject *arg, ModuleState *st) noexcept {
    // Both a missing argument, passed as null, and an explicit None end here.
    if (arg == nullptr || arg == Kv_None) {
        seedFromSystem(self);
        return 0;
    }
    Ref n;
    if (KvLong_CheckExact(arg)) {
        // Taking the magnitude drops the sign, so 5 and -5 give the same sequence.
        n.reset(KvLong_Type.tp_as_num->nb_absolute(arg));
    } else if (KvLong_Check(arg)) {
        n.reset(KvObject_CallOneArg(st->longAbs, arg));
    } else {
        Kv_hash_t h = KvObject_Hash(arg);
        // A result of -1 alone does not prove failure; the error indicator decides.
        if (h == -1 && KvErr_Occurred()) return -1;
        // The cast keeps the value non-negative: a hash of -2 becomes 2^64 - 2, which makes a key
        // of two words.
        n.reset(KvLong_FromUnsignedLongLong(static_cast<uint64_t>(h)));
    }
    if (!n) return -1;
    int64_t bits = _KvLong_NumBits(n.get());
    if (bits < 0) return -1;
    // Rounds up to whole words: 32 bits give 1 and 33 give 2. Zero has no bits but still gets one
    // word, because initByArray needs a non-empty key.
    size_t words = bits == 0 ? 1 : static_cast<size_t>((bits - 1) / 32 + 1);
    // Keeps words * 4 below from overflowing.
    if (words > static_cast<size_t>(KV_SSIZE_T_MAX - 1) / 4) {
        KvErr_NoMemory();
        return -1;
    }
    auto *bytes = static_cast<unsigned char *>(KvMem_Malloc(words * 4));
    if (bytes == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    if (_KvLong_AsByteArray(reinterpret_cast<KvLongObject *>(n.get()), bytes, words * 4, 1, 0, 1) < 0) {
        KvMem_Free(bytes);
        return -1;
    }
    // Little-endian bytes to words, in place: word i only reads bytes 4i..4i+3.
    auto *key = reinterpret_cast<uint32_t *>(bytes);
    for (size_t i = 0; i < words; ++i) {
        const unsigned char *b = bytes + 4 * i;
        // Building the word by shifts makes the key the same on hosts of either byte order. The
        // right side is read in full before key[i] overwrites those bytes.
        key[i] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                 static_cast<uint32_t>(b[3]) << 24;
    }
    initByArray(self, key, words);
    KvMem_Free(bytes);
    return 0;
}

// ---- methods ----

KvObject *randomRandom(KvObject *self, KvObject *) noexcept {
    // The first draw gives the upper 27 bits and the second the lower 26; the two declarators are
    // evaluated in that order, and swapping them would change every sequence.
    uint32_t a = genrandUint32(asRandom(self)) >> 5, b = genrandUint32(asRandom(self)) >> 6;
    // Computes (a * 2^26 + b) / 2^53. A first draw of 0x80000000 gives a = 2^26, and with b = 0
    // the result is 0.5. The largest numerator is 2^53 - 1, so 1.0 is never reached.
    return KvFloat_FromDouble((a * 67108864.0 + b) * (1.0 / 9007199254740992.0));
}

KvObject *randomSeed(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("seed", nargs, 0, 1)) return nullptr;
    ModuleState *st = stateOfType(KV_TYPE(self));
    if (st == nullptr || seedFrom(asRandom(self), nargs ? args[0] : nullptr, st) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Returns 625 ints, the state words in order and then the index, which is the layout
// randomSetstate expects. On failure the Ref drops the partly filled tuple.
KvObject *randomGetstate(KvObject *self, KvObject *) noexcept {
    RandomObject *r = asRandom(self);
    Ref state{KvTuple_New(kN + 1)};
    if (!state) return nullptr;
    for (int i = 0; i < kN; ++i) {
        KvObject *word = KvLong_FromUnsignedLong(r->state[i]);
        if (word == nullptr) return nullptr;
        KvTuple_SET_ITEM(state.get(), i, word);
    }
    KvObject *index = KvLong_FromLong(r->index);
    if (index == nullptr) return nullptr;
    KvTuple_SET_ITEM(state.get(), kN, index);
    return state.release();
}

KvObject *randomSetstate(KvObject *self, KvObject *state) noexcept {
    if (!KvTuple_Check(state)) {
        KvErr_SetString(KvExc_TypeError, "state vector must be a tuple");
        return nullptr;
    }
    if (KvTuple_GET_SIZE(state) != kN + 1) {
        KvErr_SetString(KvExc_ValueError, "state vector is the wrong size");
        return nullptr;
    }
    // Words are collected here first, so a bad item halfway through leaves the generator as it
    // was.
    uint32_t words[kN];
    for (int i = 0; i < kN; ++i) {
        Kv_ulong w = KvLong_AsUnsignedLong(KvTuple_GET_ITEM(state, i));
        if (w == static_cast<Kv_ulong>(-1) && KvErr_Occurred()) return nullptr;
        words[i] = w;
    }
    int overflow;
    Kv_long index = KvLong_AsLongAndOverflow(KvTuple_GET_ITEM(state, kN), &overflow);
    if (overflow) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C long");
        return nullptr;
    }
    if (index == -1 && KvErr_Occurred()) return nullptr;
    // kN itself is valid and means that the next draw twists; a larger or negative index would
    // point outside the state array.
    if (index < 0 || index > kN) {
        KvErr_SetString(KvExc_ValueError, "invalid state");
        return nullptr;
    }
    // Nothing can fail from here on, so index and words change together.
    RandomObject *r = asRandom(self);
    r->index = index;
    std::memcpy(r->state, words, sizeof words);
    Kv_RETURN_NONE;
}

KvObject *randomGetrandbits(KvObject *self, KvObject *arg) noexcept {
    uint64_t k;
    Kv_ssize_t needed = KvLong_AsNativeBytes(arg, &k, sizeof k,
                                             KV_NB_NATIVE | KV_NB_UNSIGNED_OK | KV_NB_NO_NEGATIVE | KV_NB_USE_INDEX);
    if (needed < 0) return nullptr;
    if (needed > static_cast<Kv_ssize_t>(sizeof k)) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large for C uint64_t");
        return nullptr;
    }
    RandomObject *r = asRandom(self);
    // Zero bits consume no draw. The case must come before the next line, where a shift by 32
    // would be undefined.
    if (k == 0) return KvLong_FromLong(0);
    // Keeps the top bits of a single draw: for k = 5 the word is shifted right by 27.
    if (k <= 32) return KvLong_FromUnsignedLong(genrandUint32(r) >> (32 - k));
    uint64_t words = (k - 1) / 32 + 1;
    auto *bytes = static_cast<unsigned char *>(KvMem_Malloc(words * 4));
    if (bytes == nullptr) return KvErr_NoMemory();
    // Word 0 is the least significant; a last partial word keeps the top bits of its draw.
    for (uint64_t i = 0; i < words; ++i, k -= 32) {
        uint32_t w = genrandUint32(r);
        if (k < 32) w >>= 32 - k;
        // Bytes are stored lowest first whatever the host's order, matching the conversion below.
        for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(w >> (8 * b));
    }
    KvObject *result = _KvLong_FromByteArray(bytes, words * 4, 1, 0);
    KvMem_Free(bytes);
    return result;
}

// Seeds the object at construction; without an argument it takes the same path as None. Calling it
// again reseeds the object.
int randomInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    ModuleState *st = stateOfType(KV_TYPE(self));
    if (st == nullptr) return -1;
    // A subclass with a constructor of its own may take keywords; the plain type may not.
    if ((KV_TYPE(self) == st->randomType || KV_TYPE(self)->tp_new == st->randomType->tp_new) &&
        !_KvArg_NoKeywords("Random", kwargs))
        return -1;
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    if (!_KvArg_CheckPositional("Random", nargs, 0, 1)) return -1;
    return seedFrom(asRandom(self), nargs ? KvTuple_GET_ITEM(args, 0) : nullptr, st);
}

// The calling flag in each entry must match the signature of its function: randomSeed takes an
// argument array with a count, the others a single object. The null entry ends the table.
KvMethodEntry randomMethods[] = {
    {"random", KV_CFUNC(randomRandom), METH_ZEROARGS,
     "random($self, /)\n--\n\nrandom() -> x in the interval [0, 1)."},
    {"seed", KV_CFUNC(randomSeed), METH_VECTOR,
     "seed($self, n=None, /)\n--\n\nseed([n]) -> None.\n\nDefaults to use urandom and falls back to a combination\n"
     "of the current time and the process identifier."},
    {"getstate", KV_CFUNC(randomGetstate), METH_ZEROARGS,
     "getstate($self, /)\n--\n\ngetstate() -> tuple containing the current state."},
    {"setstate", KV_CFUNC(randomSetstate), METH_ONEARG,
     "setstate($self, state, /)\n--\n\nsetstate(state) -> None.  Restores generator state."},
    {"getrandbits", KV_CFUNC(randomGetrandbits), METH_ONEARG,
     "getrandbits($self, k, /)\n--\n\ngetrandbits(k) -> x.  Generates an int with k random bits."},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry randomSlots[] = {
    {Kv_tp_doc, const_cast<char *>("Random() -> create a random number generator with its own internal state.")},
    {Kv_tp_new, reinterpret_cast<void *>(KvType_GenericNew)},
    {Kv_tp_init, reinterpret_cast<void *>(randomInit)},
    {Kv_tp_free, reinterpret_cast<void *>(KvObject_Free)},
    {Kv_tp_methods, randomMethods},
    {0, nullptr},
};

KvType_Spec randomSpec = {"_random.Random", static_cast<int32_t>(sizeof(RandomObject)), 0,
                          Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE, randomSlots};

int randomExec(KvObject *module) noexcept {
    ModuleState *st = stateOf(module);
    // Stored in the state before it is checked or added, so that after a later failure the
    // reference is still there for randomClear to drop.
    st->randomType = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &randomSpec, nullptr));
    if (st->randomType == nullptr || KvModule_AddType(module, st->randomType) < 0) return -1;
    st->longAbs = KvObject_GetAttrString(reinterpret_cast<KvObject *>(&KvLong_Type), "__abs__");
    return st->longAbs ? 0 : -1;
}

// Reports the same two references that randomClear drops. The state can be null here, hence the
// test.
int randomTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<ModuleState *>(KvModule_GetState_DuringGC(module));
    if (st) {
        Kv_VISIT(st->randomType);
        Kv_VISIT(st->longAbs);
    }
    return 0;
}

int randomClear(KvObject *module) noexcept {
    if (ModuleState *st = stateOf(module)) {
        Kv_CLEAR(st->randomType);
        Kv_CLEAR(st->longAbs);
    }
    return 0;
}

// Adapts randomClear to the signature of the free hook. Cleared fields are null, so running after
// an earlier clear is harmless.
void randomFree(void *module) noexcept { randomClear(static_cast<KvObject *>(module)); }

KvABIInfo randomAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// The type and the function reference sit in ModuleState instead of globals, which lets each
// interpreter have its own copy of the module.
KvSlotEntry randomModuleSlots[] = {
    {Kv_mod_abi, &randomAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(randomExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef randomModuleDef = {KvModuleDef_HEAD_INIT,
                               "_random",
                               "Module implements the Mersenne Twister random number generator.",
                               sizeof(ModuleState),
                               nullptr,
                               randomModuleSlots,
                               randomTraverse,
                               randomClear,
                               randomFree};

}  // namespace
}  // namespace kv::random

// Only hands over the definition; the type is created later, when randomExec runs on the new
// module.
extern "C" KV_EXPORT KvObject *KvInit__random(void) noexcept { return KvModuleDef_Init(&kv::random::randomModuleDef); }
