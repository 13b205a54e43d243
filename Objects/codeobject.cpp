// Objects/codeobject.cpp: code objects: validation, construction (interning, quickening),
// derived values, watchers, extra slots, deallocation and the constant identity key.
// Invariant: a finished code object owns every reference field, its names and slot names
// are interned exact str, and co_code_adaptive holds ob_size quickened code units.

#include "internal/code.h"

#include <math.h>
#include <string.h>

#include <atomic>

#include "Kavrel.h"
#include "internal/opcode.h"
#include "internal/initconfig.h"
#include "internal/monitoring_engine.h"
#include "internal/state.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Each slot owns one bit of active_code_watchers, and the masks built from a slot number are cast
// to uint8_t, so eight is as far as this can grow without widening the mask as well.
constexpr int kWatcherSlots = 8;
// Bounds the indices handed out by _KvCode_RequestExtraIndex, so valid ones run from 0 to 253. The
// deallocator applies the same bound when it walks the free functions, and the two must stay in
// step.
constexpr int kMaxExtraIndices = 254;

// The code services live in the interpreter state; outside any thread state (late in
// finalisation) the main interpreter answers.
KvInterpreterState &svc() {
    // Uses the unchecked getter because having no thread state is an expected case here. interp()
    // below has no such fallback, which is why codeDealloc tests its result for null.
    KvThreadState *ts = KvThreadState_GetUnchecked();
    return (ts && ts->interp) ? *ts->interp : _KvRuntime.main_interpreter;
}

// An environment switch is on when it is non-empty and does not start with '0'.
bool envFlag(const char *name) {
    // Only the first character counts: "0" and "01" are off, while "1", "no" and "off" are all on.
    const char *v = getenv(name);
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// Stores the number only if the whole text parses and lies in lo..hi, both ends included;
// otherwise *out keeps what it held. With bounds 1 and 8191, "12x" fails at the trailing x and
// "8192" fails the range. Digits too large for a long are clamped by strtol to its limits, which
// the range test then rejects.
void readEnvInt(const char *name, int lo, int hi, int32_t *out) {
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0') return;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (*end == '\0' && n >= lo && n <= hi) *out = static_cast<int32_t>(n);
}

// The counters quickening writes, read once (values outside the ranges are ignored).
void tuneOnce() {
    // The flag lives in the interpreter state, so each interpreter reads the environment once,
    // when it first quickens code. Changing a variable after that has no effect on it.
    if (svc().code_tuning_read) return;
    svc().code_tuning_read = true;
    svc().specialization_enabled = !envFlag("KAVREL_SPECIALIZATION_OFF");
    // The stress presets come before the individual variables so that an explicit value wins: with
    // stress on and a resume value of 20 given, resume starts at 20 while the jump value stays 63.
    if (envFlag("KAVREL_JIT_STRESS")) {
        svc().jump_backward_initial_value = 63;
        svc().resume_initial_value = 127;
    }
    // The upper bounds keep the packed counter within 16 bits. quicken shifts the value left by
    // three and puts the back-off in the low bits, so the extremes 8191 and 6 give 65528 + 6 =
    // 65534.
    readEnvInt("KAVREL_JIT_JUMP_BACKWARD_INITIAL_VALUE", 1, 8191, &svc().jump_backward_initial_value);
    readEnvInt("KAVREL_JIT_JUMP_BACKWARD_INITIAL_BACKOFF", 0, 6, &svc().jump_backward_initial_backoff);
    readEnvInt("KAVREL_JIT_RESUME_INITIAL_VALUE", 1, 8191, &svc().resume_initial_value);
    readEnvInt("KAVREL_JIT_RESUME_INITIAL_BACKOFF", 0, 6, &svc().resume_initial_backoff);
}

KvInterpreterState *interp() { return KvInterpreterState_Get(); }

void badArgument() { KvErr_BadInternalCall(); }

// Replaces every item of the tuple by its immortal interned copy.
int internNamesImmortal(KvObject *tuple) {
    KvInterpreterState *is = nullptr;
    for (Kv_ssize_t i = KvTuple_GET_SIZE(tuple); --i >= 0;) {
        KvObject *v = KvTuple_GET_ITEM(tuple, i);
        if (!KvUnicode_CheckExact(v)) {
            KvErr_SetString(KvExc_SystemError, "non-string found in code slot");
            return -1;
        }
        // Names read from marshalled code come interned for good already.
        unsigned state = _KvUnicode_INTERNED(v);
        if (state == SSTATE_INTERNED_IMMORTAL || state == SSTATE_INTERNED_IMMORTAL_STATIC) continue;
        // The interpreter is looked up only when some name really needs interning, so a tuple of
        // names that are already immortal costs no lookup at all.
        if (is == nullptr) is = interp();
        _KvUnicode_InternImmortal(is, &KvTuple_ITEMS(tuple)[i]);
    }
    return 0;
}

int internConstants(KvObject *tuple, bool *modified);

// Name-like ASCII str constants are interned (mortal); tuples and frozensets recurse.
int internConstants(KvObject *tuple, bool *modified) {
    for (Kv_ssize_t i = KvTuple_GET_SIZE(tuple); --i >= 0;) {
        KvObject *v = KvTuple_GET_ITEM(tuple, i);
        if (KvUnicode_CheckExact(v)) {
            // Interning a str already interned leaves it as it is.
            if (_KvUnicode_INTERNED(v) == SSTATE_NOT_INTERNED && _KvCode_IsAsciiNameLike(v)) {
                KvObject *w = v;
                _KvUnicode_InternMortal(interp(), &w);
                // Interning may hand back an equal str that was interned earlier. Only then does
                // the slot change, and only then does a frozenset holding this item have to be
                // rebuilt.
                if (w != v) {
                    KvTuple_ITEMS(tuple)[i] = w;
                    if (modified) *modified = true;
                }
            }
        } else if (KvTuple_CheckExact(v)) {
            // A nested tuple keeps its identity, since its items are swapped inside it. The outer
            // container therefore still holds the right object and needs no report of the change.
            if (internConstants(v, nullptr) < 0) return -1;
        } else if (KV_IS_TYPE(v, &KvFrozenSet_Type)) {
            // A frozenset's items cannot be swapped in place, so they are copied to a tuple,
            // interned there, and a new frozenset is built from the result. If nothing was
            // replaced, the original set stays and only the temporary tuple is dropped.
            KvObject *items = KvSequence_Tuple(v);
            if (items == nullptr) return -1;
            bool changed = false;
            if (internConstants(items, &changed) < 0) {
                Kv_DECREF(items);
                return -1;
            }
            if (changed) {
                KvObject *fs = KvFrozenSet_New(items);
                if (fs == nullptr) {
                    Kv_DECREF(items);
                    return -1;
                }
                KvTuple_ITEMS(tuple)[i] = fs;
                // The tuple owned a reference to the old set. It is released only after the slot
                // already holds the new one, so the tuple never points at a freed object.
                Kv_DECREF(v);
                if (modified) *modified = true;
            }
            Kv_DECREF(items);
        }
    }
    return 0;
}

// Calls the registered callbacks in slot order. One that fails has its error reported as
// unraisable and the rest still run, so a watcher cannot stop a code object from being created or
// destroyed.
void callWatchers(KvCodeEvent event, KvCodeObj *co) {
    if (svc().active_code_watchers == 0) return;
    for (int i = 0; i < kWatcherSlots; ++i) {
        auto cb = reinterpret_cast<KvCode_WatchCallback>(svc().code_watchers[i]);
        if (cb == nullptr) continue;
        if (cb(event, co) < 0)
            KvErr_FormatUnraisable("Exception ignored in %s watcher callback for %R",
                                   event == KV_CODE_EVENT_CREATE ? "KV_CODE_EVENT_CREATE"
                                                                 : "KV_CODE_EVENT_DESTROY",
                                   reinterpret_cast<KvObject *>(co));
    }
}

// What quickening does at each opcode: the counter its first cache unit gets (an index
// into the counters below; 0 when the opcode has no caches) and whether it is GET_ITER.
// One table lookup settles the instructions without caches, most of any code.
enum : uint8_t { kNoCounter = 0, kAdaptive = 1, kJump = 2, kBranch = 3, kResume = 4, kGetIter = 8 };

// The low three bits pick the counter and bit 8 marks GET_ITER, so both fit in one byte. If
// GET_ITER has caches its entry is 1 | 8 = 9, and 9 & 7 gives back counter 1; without caches it is
// 8. Any new counter kind must stay below 8 and needs an element in the counters array of quicken.
struct QuickenTable {
    uint8_t what[256];
    QuickenTable() {
        for (int op = 0; op < 256; ++op) {
            uint8_t w = kNoCounter;
            if (_KvOpcode_Caches[op] != 0) {
                w = kAdaptive;
                if (op == Op::JUMP_BACKWARD) w = kJump;
                else if (op == Op::POP_JUMP_IF_FALSE || op == Op::POP_JUMP_IF_NONE ||
                         op == Op::POP_JUMP_IF_NOT_NONE || op == Op::POP_JUMP_IF_TRUE)
                    w = kBranch;
                else if (op == Op::RESUME) w = kResume;
            }
            if (op == Op::GET_ITER) w |= kGetIter;
            what[op] = w;
        }
    }
};

// Pre-sets every inline-cache counter so the first executions need no special case.
void quicken(KvCodeObj *co) {
    static const QuickenTable table;
    // Must run before the counters are computed, because it fills in the switch and the initial
    // values read just below.
    tuneOnce();
    // Indexed by the counter kinds above. These are the values used while specialization is off;
    // read as value and back-off packed the way the lines below do it, 7 is value 0 with back-off
    // 7. The branch entry is a history pattern, not such a pair, and is the same in both modes.
    uint16_t counters[5] = {0, 7, 7, 0x5555, 7};  // 0x5555, alternating bits: an even branch history
    if (svc().specialization_enabled) {
        // The value sits above three bits of back-off. With the stress preset of 63 and a back-off
        // of 6 this gives 504 + 6 = 510.
        counters[kJump] =
            static_cast<uint16_t>((svc().jump_backward_initial_value << 3) | svc().jump_backward_initial_backoff);
        counters[kResume] = static_cast<uint16_t>((svc().resume_initial_value << 3) | svc().resume_initial_backoff);
        counters[kAdaptive] = 9;  // value 1, back-off 1
    }
    uint16_t *units = co->co_code_adaptive;
    Kv_ssize_t n = co->ob_base.ob_size;
    // Walks whole instructions, not units. The loop stops one unit early because units[i + 1] is
    // written, and a last unit has no room for a cache after it.
    for (Kv_ssize_t i = 0; i + 1 < n; ++i) {
        int op = units[i] & 0xFF;
        uint8_t what = table.what[op];
        if (what == 0) continue;
        // Only a non-zero GET_ITER argument is rewritten: to 2 in a coroutine or iterable
        // coroutine, to 3 in any other code. A zero argument stays zero.
        if ((what & kGetIter) && (units[i] >> 8) != 0) {
            int arg = (co->co_flags & (KV_CO_COROUTINE | KV_CO_ITERABLE_COROUTINE)) ? 2 : 3;
            units[i] = static_cast<uint16_t>(op | (arg << 8));
        }
        int caches = _KvOpcode_Caches[op];
        if (caches == 0) continue;
        // Only the first cache unit receives a counter; the others keep the bytes copied from the
        // input. Skipping over all of them is essential, since cache contents read as opcodes
        // would lead to counters being written over real instructions.
        units[i + 1] = counters[what & 7];
        i += caches;
    }
}

// The derived cache of every code object with few names until it asks for one of its own:
// shared, never written, its name hints all vacant. The name instructions so read a hint
// without first testing that the code has one; refilling a hint makes the code's own cache.
constexpr size_t kSharedNameHints = 256;
// Has the same layout as a private cache, the header followed directly by the hints, so readers
// can treat both alike. derivedCache never returns this object, so no tuple or bytes of one code
// object can end up in its header and be seen by others.
struct SharedDerivedCache {
    KvCodeDerivedCache header;
    KvNameHint hints[kSharedNameHints];
    SharedDerivedCache() : header{nullptr, nullptr, nullptr, nullptr, 0} {
        for (KvNameHint &h : hints) h = KvNameHint{kvNameHintVacant(), nullptr, 0, 0, 0};
    }
};
SharedDerivedCache sharedDerivedCache;
static_assert(offsetof(SharedDerivedCache, hints) == sizeof(KvCodeDerivedCache), "the hints follow the header");

// Returns the code object's private cache, making it on first need and replacing the shared one.
// Everything that stores a derived value must come through here. Returns null with a memory error
// set, leaving co_derived_cache as it was. It reads co_names, so that field must already be
// filled.
KvCodeDerivedCache *derivedCache(KvCodeObj *co) {
    if (co->co_derived_cache == nullptr || co->co_derived_cache == &sharedDerivedCache) {
        // Made with all its name hints, vacant, as the shared one has them: the name
        // instructions reach a hint with no test.
        size_t n = static_cast<size_t>(KvTuple_GET_SIZE(co->co_names));
        // A code object without names still gets one vacant hint, so the array is never empty.
        if (n == 0) n = 1;
        auto *cache = static_cast<KvCodeDerivedCache *>(KvMem_Malloc(sizeof(KvCodeDerivedCache) + n * sizeof(KvNameHint)));
        if (cache == nullptr) {
            KvErr_NoMemory();
            return nullptr;
        }
        *cache = KvCodeDerivedCache{nullptr, nullptr, nullptr, nullptr, n};
        KvNameHint *hints = kvCodeNameHints(cache);
        for (size_t i = 0; i < n; ++i) hints[i] = KvNameHint{kvNameHintVacant(), nullptr, 0, 0, 0};
        co->co_derived_cache = cache;
    }
    return static_cast<KvCodeDerivedCache *>(co->co_derived_cache);
}

// Names of the slots whose kind has the bit (free slots: only those that are neither
// local nor cell), in slot order.
KvObject *slotNamesWithKind(KvCodeObj *co, int bit, int count) {
    // The tuple is sized from a tally made in build, so the test below must select slots by the
    // same rule as that tally. If it chose fewer, the tuple would keep empty items at its end; if
    // more, the loop would cut names off.
    KvObject *t = KvTuple_New(count);
    if (t == nullptr) return nullptr;
    const uint8_t *kinds = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(co->co_slotkinds));
    int j = 0;
    for (int i = 0; i < co->co_slotcount && j < count; ++i) {
        int k = kinds[i];
        bool take = (k & bit) != 0;
        // A slot flagged free that is also local or cell is left out, matching how build counts
        // nfree. A slot that is both local and cell, on the other hand, is listed under both of
        // those kinds.
        if (bit == KV_SLOT_FREE) take = take && !(k & (KV_SLOT_LOCAL | KV_SLOT_CELL));
        if (!take) continue;
        KvTuple_SET_ITEM(t, j++, Kv_NewRef(KvTuple_GET_ITEM(co->co_localsplusnames, i)));
    }
    return t;
}

// Serves all three name tuples through a pointer to the cache field to fill. The cache keeps one
// reference and the caller gets another, so repeated calls return the same tuple until the code
// object dies.
KvObject *cachedSlotNames(KvCodeObj *co, KvObject *KvCodeDerivedCache::*field, int bit, int count) {
    KvCodeDerivedCache *cache = derivedCache(co);
    if (cache == nullptr) return nullptr;
    if (cache->*field == nullptr) {
        KvObject *names = slotNamesWithKind(co, bit, count);
        if (names == nullptr) return nullptr;
        // Making the tuple may run code that fills the field first.
        cache = static_cast<KvCodeDerivedCache *>(co->co_derived_cache);
        if (cache->*field == nullptr) cache->*field = names;
        else Kv_DECREF(names);
    }
    return Kv_NewRef(cache->*field);
}

// ---- deallocation (the rest of the type is in codeobject_type.cpp) ----

void codeDealloc(KvObject *self) {
    auto *co = reinterpret_cast<KvCodeObj *>(self);
    KvInterpreterState *is = interp();
    // Counted before the watchers run, so the generation advances even when a watcher keeps the
    // object alive, and again when that object is finally destroyed.
    if (is) std::atomic_ref<uint64_t>(is->code_object_generation).fetch_add(1);
    if (svc().active_code_watchers) {
        // A watcher sees a live object; if it keeps a reference, the object survives.
        self->ob_refcount = 1;
        KvObject *pending = KvErr_GetRaisedException();  // as for functions: keep an error in flight
        callWatchers(KV_CODE_EVENT_DESTROY, co);
        KvErr_SetRaisedException(pending);
        // Takes back the temporary reference. A remaining count means a watcher kept one, and
        // since nothing has been released yet the object is still whole.
        if (--self->ob_refcount > 0) return;
    }
    // A function version cache entry that names this code must not outlive it. The entry
    // is borrowed and may name other code, already gone: compare, never look through it.
    auto &entry = svc().func_version_cache[co->co_version_id & 0xFFF];
    if (entry.code == self) {
        entry.func = nullptr;
        entry.code = nullptr;
    }
    if (auto *extra = static_cast<KvCodeExtraSlots *>(co->co_extra_slots)) {
        // A free function runs for each stored index, including slots that are still null, whereas
        // KvUnstable_Code_SetExtra calls it only for a non-null old value. Functions registered
        // for an index must therefore cope with null.
        for (int64_t i = 0; i < extra->count && i < kMaxExtraIndices; ++i)
            if (svc().co_extra_freefuncs[i]) svc().co_extra_freefuncs[i](extra->slots[i]);
        KvMem_Free(extra);
    }
    Kv_XDECREF(co->co_consts);
    Kv_XDECREF(co->co_names);
    Kv_XDECREF(co->co_localsplusnames);
    Kv_XDECREF(co->co_slotkinds);
    Kv_XDECREF(co->co_filename);
    Kv_XDECREF(co->co_name);
    Kv_XDECREF(co->co_qualname);
    Kv_XDECREF(co->co_linetable);
    Kv_XDECREF(co->co_exceptiontable);
    auto *cache = static_cast<KvCodeDerivedCache *>(co->co_derived_cache);
    // The shared cache is static and owned by no code object, so it must not be freed here. It may
    // also be null when construction failed before a cache was assigned.
    if (cache != nullptr && co->co_derived_cache != &kv::sharedDerivedCache) {
        Kv_XDECREF(cache->cached_code);
        Kv_XDECREF(cache->cached_varnames);
        Kv_XDECREF(cache->cached_cellvars);
        Kv_XDECREF(cache->cached_freevars);
        KvMem_Free(cache);
    }
    if (co->co_weakrefs != nullptr) KvObject_ClearWeakRefs(self);
    _KvMonitoring_FreeCodeData(co);
    KvObject_Free(self);
}

// True for negative zero alone: -0.0 compares equal to 0.0, so the sign bit has to be asked for
// separately, and -1.5 fails the first test.
bool isExactZeroWithSign(double d) { return d == 0.0 && signbit(d); }

}  // namespace
}  // namespace kv

void _KvCode_Dealloc(KvObject *self) noexcept { kv::codeDealloc(self); }

int _KvCode_IsAsciiNameLike(KvObject *s) noexcept {
    if (!_KvUnicode_IS_ASCII(s)) return 0;
    const unsigned char *p = static_cast<const unsigned char *>(_KvUnicode_DATA_ANY(s));
    Kv_ssize_t n = KvUnicode_GET_LENGTH(s);
    // Looser than an identifier: a leading digit is allowed, so "1abc" passes, while "a-b" and
    // "a.b" do not. The ASCII test above lets the data be read as one byte per character.
    for (Kv_ssize_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return 0;
    }
    return 1;
}

namespace kv {
namespace {

// The checks of the constructor record; `code` and `len` are the instructions, which come
// from rec->code or, for the marshal reader, straight from its input (then `rawCode`).
int checkRecord(const KvCodeBuildRecord *r, const char *code, Kv_ssize_t len, bool rawCode) {
    // The order matters: the null test for the record comes before its fields are read, and each
    // object is tested for null and then for type before its size is taken. Names and kinds must
    // have equal length because later loops index both with the same i.
    bool shapeOk =
        r != nullptr && r->argcount >= r->posonlyargcount && r->posonlyargcount >= 0 &&
        r->kwonlyargcount >= 0 && r->stacksize >= 0 && r->flags >= 0 && code != nullptr && len >= 0 &&
        r->consts && KvTuple_Check(r->consts) && r->names && KvTuple_Check(r->names) && r->slotnames &&
        KvTuple_Check(r->slotnames) && r->slotkinds && KvBytes_Check(r->slotkinds) &&
        KvTuple_GET_SIZE(r->slotnames) == KvBytes_GET_SIZE(r->slotkinds) && r->filename &&
        KvUnicode_Check(r->filename) && r->name && KvUnicode_Check(r->name) && r->qualname &&
        KvUnicode_Check(r->qualname) && r->linetable && KvBytes_Check(r->linetable) && r->exceptiontable &&
        KvBytes_Check(r->exceptiontable);
    if (!shapeOk) {
        kv::badArgument();
        return -1;
    }
    if (len >= INT32_MAX) {
        KvErr_SetString(KvExc_OverflowError, "code: co_code larger than INT_MAX");
        return -1;
    }
    // Input bytes are copied unit by unit, so only a bytes object must be aligned.
    if (len % 2 != 0 || (!rawCode && reinterpret_cast<uintptr_t>(code) % 2 != 0)) {
        KvErr_SetString(KvExc_ValueError, "code: co_code is malformed");
        return -1;
    }
    // Each parameter needs a local slot, including the ones for *args and **kwargs. With two
    // positional, one keyword-only and *args, needed is 2 + 1 + 1 = 4, so three locals are
    // refused. The sum is 64-bit so that large counts cannot overflow.
    int64_t locals = 0;
    const uint8_t *kinds = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(r->slotkinds));
    for (Kv_ssize_t i = 0; i < KvBytes_GET_SIZE(r->slotkinds); ++i)
        if (kinds[i] & KV_SLOT_LOCAL) ++locals;
    int64_t needed = static_cast<int64_t>(r->argcount) + r->kwonlyargcount +
                     ((r->flags & KV_CO_VARARGS) ? 1 : 0) + ((r->flags & KV_CO_VARKEYWORDS) ? 1 : 0);
    if (locals < needed) {
        KvErr_SetString(KvExc_ValueError, "code: co_varnames is too small");
        return -1;
    }
    return 0;
}

// Expects a record that passed checkRecord. It interns the caller's tuples in place, so these must
// not be visible to code that counts on their items staying the same objects. The record keeps its
// own references; the new code object takes its own, and the caller still has to release the
// record's.
KvCodeObj *build(KvCodeBuildRecord *r, const char *code, Kv_ssize_t len) {
    if (kv::internNamesImmortal(r->names) < 0) return nullptr;
    if (kv::internConstants(r->consts, nullptr) < 0) return nullptr;
    if (kv::internNamesImmortal(r->slotnames) < 0) return nullptr;

    // Without debug ranges only line numbers are kept, which shrinks every code object.
    KvObject *strippedTable = nullptr;
    // The configuration is consulted only with a thread state present; without one the full line
    // table is kept. This happens before allocation, so until the code object exists each error
    // path has only the stripped table to release.
    if (_KvThreadState_GET()) {
        const KvConfig *config = _Kv_GetConfig();
        if (config && !config->code_debug_ranges) {
            strippedTable = _KvLineTable_StripColumns(r->linetable);
            if (strippedTable == nullptr) return nullptr;
        }
    }

    // Static types are readied on first use until the registry lists this one.
    if (!(KvCode_Type.tp_flags & Kv_TPFLAGS_READY) && KvType_Ready(&KvCode_Type) < 0) {
        Kv_XDECREF(strippedTable);
        return nullptr;
    }
    Kv_ssize_t units = len / 2;
    KvCodeObj *co = KvObject_NewVar(KvCodeObj, &KvCode_Type, units);
    if (co == nullptr) {
        Kv_XDECREF(strippedTable);
        return nullptr;
    }
    // Everything the deallocator touches is set before anything can fail.
    char *fixedStart = reinterpret_cast<char *>(&co->co_consts);
    memset(fixedStart, 0, offsetof(KvCodeObj, co_code_adaptive) - offsetof(KvCodeObj, co_consts));

    int slots = static_cast<int>(KvTuple_GET_SIZE(r->slotnames));
    const uint8_t *kinds = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(r->slotkinds));
    // The kinds are bit sets, so one slot may be counted twice. For kinds local, local | cell,
    // cell and free, the totals are 2 locals, 2 cells and 1 free over 4 slots.
    int nlocals = 0, ncells = 0, nfree = 0;
    for (int i = 0; i < slots; ++i) {
        int k = kinds[i];
        if (k & KV_SLOT_LOCAL) ++nlocals;
        if (k & KV_SLOT_CELL) ++ncells;
        if ((k & KV_SLOT_FREE) && !(k & (KV_SLOT_LOCAL | KV_SLOT_CELL))) ++nfree;
    }
    // A declared depth of 0 is raised to 1, so every frame has at least one stack entry. The frame
    // size below uses the raised value: 3 slots and a depth of 0 give 3 + 1 + 10 = 14.
    int stacksize = r->stacksize == 0 ? 1 : r->stacksize;

    KvInterpreterState *is = kv::interp();
    // Interning can replace the pointer it is given, so it works on local references of our own.
    // The record's pointers stay unchanged and the results move into the code object without
    // another increment.
    KvObject *filename = Kv_NewRef(r->filename), *name = Kv_NewRef(r->name), *qualname = Kv_NewRef(r->qualname);
    _KvUnicode_InternMortal(is, &filename);
    _KvUnicode_InternMortal(is, &name);
    _KvUnicode_InternMortal(is, &qualname);
    co->co_filename = filename;
    co->co_name = name;
    co->co_qualname = qualname;
    co->co_flags = r->flags;
    co->co_firstlineno = r->firstlineno;
    co->co_linetable = strippedTable ? strippedTable : Kv_NewRef(r->linetable);
    co->co_consts = Kv_NewRef(r->consts);
    co->co_names = Kv_NewRef(r->names);
    co->co_localsplusnames = Kv_NewRef(r->slotnames);
    co->co_slotkinds = Kv_NewRef(r->slotkinds);
    co->co_argcount = r->argcount;
    co->co_posonlyargcount = r->posonlyargcount;
    co->co_kwonlyargcount = r->kwonlyargcount;
    co->co_stacksize = stacksize;
    co->co_slotcount = slots;
    co->co_nlocals = nlocals;
    co->co_cellcount = ncells;
    co->co_freecount = nfree;
    co->co_exceptiontable = Kv_NewRef(r->exceptiontable);
    co->co_framesize = slots + stacksize + 10;
    co->co_version_id = kv::svc().next_code_version;
    // Once the counter wraps to 0 every later code object stays unversioned.
    if (kv::svc().next_code_version != 0) ++kv::svc().next_code_version;

    memcpy(co->co_code_adaptive, code, static_cast<size_t>(units) * 2);
    // Holds the index of the first RESUME that is not the start of a generator expression, or the
    // number of units if there is none. The scan looks at every unit without skipping caches, so
    // it belongs before quicken, whose counters could otherwise be taken for opcodes.
    co->co_first_traceable = static_cast<int32_t>(units);
    for (Kv_ssize_t i = 0; i < units; ++i) {
        uint16_t u = co->co_code_adaptive[i];
        if ((u & 0xFF) == kv::Op::RESUME && ((u >> 8) & 7) != kv::RESUME_AT_GEN_EXPR_START) {
            co->co_first_traceable = static_cast<int32_t>(i);
            break;
        }
    }
    kv::quicken(co);
    // The name instructions read a hint without testing that the code has one: a code with
    // few names starts on the shared cache, any other gets its own now.
    if (KvTuple_GET_SIZE(co->co_names) <= static_cast<Kv_ssize_t>(kv::kSharedNameHints)) {
        co->co_derived_cache = &kv::sharedDerivedCache;
    } else if (kv::derivedCache(co) == nullptr) {
        Kv_DECREF(co);
        return nullptr;
    }
    // Comes last, so watchers see a finished object: fields set, code quickened and a hint cache
    // in place.
    kv::callWatchers(KV_CODE_EVENT_CREATE, co);
    return co;
}

}  // namespace
}  // namespace kv

// The type of the code object is tested first because the call below reads its bytes and size
// directly, before checkRecord has looked at anything.
int _KvCode_CheckConstructorArgs(const KvCodeBuildRecord *r) noexcept {
    if (r == nullptr || r->code == nullptr || !KvBytes_Check(r->code)) {
        kv::badArgument();
        return -1;
    }
    return kv::checkRecord(r, KvBytes_AS_STRING(r->code), KvBytes_GET_SIZE(r->code), false);
}

// Makes no checks of its own. The record must have passed _KvCode_CheckConstructorArgs or be
// correct by construction, as in KvCode_NewEmpty.
KvCodeObj *_KvCode_NewFromConstructor(KvCodeBuildRecord *r) noexcept {
    return kv::build(r, KvBytes_AS_STRING(r->code), KvBytes_GET_SIZE(r->code));
}

// Takes the instructions as a plain byte range, with size in bytes, and copies them, so the buffer
// may go away afterwards. The record's own code field is not read and may be null.
KvCodeObj *_KvCode_NewFromInstructions(KvCodeBuildRecord *r, const char *code, Kv_ssize_t size) noexcept {
    if (kv::checkRecord(r, code, size, true) < 0) return nullptr;
    return kv::build(r, code, size);
}

KvCodeObj *KvUnstable_Code_NewWithPosOnlyArgs(int32_t argcount, int32_t posonlyargcount, int32_t kwonlyargcount,
                                             int32_t nlocals, int32_t stacksize, int32_t flags, KvObject *code,
                                             KvObject *consts, KvObject *names, KvObject *varnames,
                                             KvObject *freevars, KvObject *cellvars, KvObject *filename,
                                             KvObject *name, KvObject *qualname, int32_t firstlineno,
                                             KvObject *linetable, KvObject *exceptiontable) noexcept {
    // Only these three are checked here, because the slot table is built from them before a record
    // exists. The remaining arguments are left to _KvCode_CheckConstructorArgs.
    if (!varnames || !KvTuple_Check(varnames) || !cellvars || !KvTuple_Check(cellvars) || !freevars ||
        !KvTuple_Check(freevars)) {
        kv::badArgument();
        return nullptr;
    }
    Kv_ssize_t nvar = KvTuple_GET_SIZE(varnames), ncell = KvTuple_GET_SIZE(cellvars),
               nfree = KvTuple_GET_SIZE(freevars);
    // An upper bound, reached when no cell shares a name with a local. With varnames (a, b),
    // cellvars (b, c) and freevars (d) it is 5, but the slots become a, b, c, d with b both local
    // and cell, so used ends at 4.
    Kv_ssize_t cap = nvar + ncell + nfree;
    KvObject *slotnames = KvTuple_New(cap);
    if (slotnames == nullptr) return nullptr;
    KvObject *slotkinds = KvBytes_FromStringAndSize(nullptr, cap);
    if (slotkinds == nullptr) {
        Kv_DECREF(slotnames);
        return nullptr;
    }
    auto *kinds = reinterpret_cast<uint8_t *>(KvBytes_AS_STRING(slotkinds));
    Kv_ssize_t used = 0;
    for (Kv_ssize_t i = 0; i < nvar; ++i) {
        KvTuple_SET_ITEM(slotnames, used, Kv_NewRef(KvTuple_GET_ITEM(varnames, i)));
        kinds[used++] = KV_SLOT_LOCAL;
    }
    KvObject *result = nullptr;
    for (Kv_ssize_t c = 0; c < ncell; ++c) {
        KvObject *cell = KvTuple_GET_ITEM(cellvars, c);
        Kv_ssize_t merged = -1;
        // Names are compared by value because they need not be interned yet. A cell that is not a
        // str matches nothing and gets a slot of its own; interning in build then refuses it with
        // a SystemError.
        for (Kv_ssize_t v = 0; v < nvar && KvUnicode_Check(cell); ++v) {
            KvObject *var = KvTuple_GET_ITEM(varnames, v);
            if (KvUnicode_Check(var) && KvUnicode_Compare(cell, var) == 0) {
                merged = v;
                break;
            }
        }
        if (merged >= 0) {
            kinds[merged] |= KV_SLOT_CELL;  // an argument that is also a cell keeps one slot
            continue;
        }
        KvTuple_SET_ITEM(slotnames, used, Kv_NewRef(cell));
        kinds[used++] = KV_SLOT_CELL;
    }
    for (Kv_ssize_t f = 0; f < nfree; ++f) {
        KvTuple_SET_ITEM(slotnames, used, Kv_NewRef(KvTuple_GET_ITEM(freevars, f)));
        kinds[used++] = KV_SLOT_FREE;
    }
    // In code without the optimized flag, locals touched by LOAD_FAST_AND_CLEAR are marked hidden.
    // This runs after all slots are laid out, since the argument indexes the full table. Nothing
    // happens if code is not a bytes object; the record check reports that later.
    if (!(flags & KV_CO_OPTIMIZED) && code && KvBytes_Check(code)) {
        const auto *units = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(code));
        Kv_ssize_t n = KvBytes_GET_SIZE(code) / 2;
        uint32_t ext = 0;
        for (Kv_ssize_t i = 0; i < n; ++i) {
            int op = units[2 * i];
            uint32_t arg = ext | units[2 * i + 1];
            if (op == kv::Op::EXTENDED_ARG) {
                // Prefixes supply the higher bytes of the argument: EXTENDED_ARG 1 followed by an
                // argument of 4 gives 256 + 4 = 260. Any other opcode resets the prefix so it
                // cannot leak into a later instruction.
                ext = arg << 8;
                continue;
            }
            ext = 0;
            if (op == kv::Op::LOAD_FAST_AND_CLEAR) {
                if (static_cast<Kv_ssize_t>(arg) >= used) {
                    KvErr_Format(KvExc_ValueError, "code: LOAD_FAST_AND_CLEAR oparg %d out of range",
                                 static_cast<int>(arg));
                    goto done;
                }
                kinds[arg] |= KV_SLOT_HIDDEN;
            }
            // Steps over the inline caches, which would otherwise be decoded as instructions and
            // could mark the wrong slot.
            i += kv::cacheUnitsOf(op);
        }
    }
    if (used < cap) {
        // Merged cells left unused room at the end.
        KvObject *shrunk = KvTuple_GetSlice(slotnames, 0, used);
        if (shrunk == nullptr) goto done;
        Kv_SETREF(slotnames, shrunk);
        // Resizing may move the bytes object, so the kinds pointer taken earlier must not be used
        // from here on. Both objects have to shrink to the same length, or checkRecord rejects the
        // record.
        if (_KvBytes_Resize(&slotkinds, used) < 0) goto done;
    }
    {
        KvCodeBuildRecord rec{filename, name, qualname, flags, code, firstlineno, linetable, consts, names,
                              slotnames, slotkinds, argcount, posonlyargcount, kwonlyargcount, stacksize,
                              exceptiontable};
        // The general checks come before the comparison with nlocals, so a malformed record is
        // reported as such even when the count is wrong too.
        if (_KvCode_CheckConstructorArgs(&rec) < 0) goto done;
        if (nlocals != nvar) {
            KvErr_SetString(KvExc_ValueError, "code: co_nlocals != len(co_varnames)");
            goto done;
        }
        result = reinterpret_cast<KvObject *>(_KvCode_NewFromConstructor(&rec));
    }
done:
    // Reached on success and failure alike. The code object holds its own references by then, so
    // the two temporaries are dropped in both cases.
    Kv_XDECREF(slotnames);
    Kv_XDECREF(slotkinds);
    return reinterpret_cast<KvCodeObj *>(result);
}

KvCodeObj *KvUnstable_Code_New(int32_t argcount, int32_t kwonlyargcount, int32_t nlocals, int32_t stacksize,
                               int32_t flags, KvObject *code, KvObject *consts, KvObject *names,
                               KvObject *varnames, KvObject *freevars, KvObject *cellvars, KvObject *filename,
                               KvObject *name, KvObject *qualname, int32_t firstlineno, KvObject *linetable,
                               KvObject *exceptiontable) noexcept {
    return KvUnstable_Code_NewWithPosOnlyArgs(argcount, 0, kwonlyargcount, nlocals, stacksize, flags, code,
                                              consts, names, varnames, freevars, cellvars, filename, name,
                                              qualname, firstlineno, linetable, exceptiontable);
}

// Builds a placeholder with no arguments, constants or names, whose body raises AssertionError if
// it is ever run. It is useful where only a file name, a function name and a line are needed.
KvCodeObj *KvCode_NewEmpty(const char *filename, const char *funcname, int firstlineno) noexcept {
    static const uint8_t kCode[] = {
        kv::Op::RESUME, 0, kv::Op::CACHE, 0, kv::Op::LOAD_COMMON_CONSTANT, kv::CONSTANT_ASSERTIONERROR,
        kv::Op::RAISE_VARARGS, 1,
    };
    static const uint8_t kLines[] = {0xEB, 0x00};  // one line-only entry over the four units
    KvCodeObj *result = nullptr;
    KvObject *fn = KvUnicode_FromString(filename);
    // Each object is made only if the one before it exists, so a single test of the last is
    // enough. Once one fails the rest stay null, XDECREF skips them, and null is returned with the
    // first error still set.
    KvObject *name = fn ? KvUnicode_FromString(funcname) : nullptr;
    KvObject *code = name ? KvBytes_FromStringAndSize(reinterpret_cast<const char *>(kCode), sizeof kCode) : nullptr;
    KvObject *lines = code ? KvBytes_FromStringAndSize(reinterpret_cast<const char *>(kLines), sizeof kLines) : nullptr;
    KvObject *empty = lines ? KvBytes_FromStringAndSize("", 0) : nullptr;
    KvObject *consts = empty ? KvTuple_New(0) : nullptr;
    KvObject *names = consts ? KvTuple_New(0) : nullptr;
    KvObject *slots = names ? KvTuple_New(0) : nullptr;
    if (slots) {
        // The name doubles as the qualified name, and the one empty bytes object serves both as
        // slot kinds and as exception table. That works because the code object takes a separate
        // reference for each field.
        KvCodeBuildRecord rec{fn, name, name, 0, code, firstlineno, lines, consts, names,
                              slots, empty, 0, 0, 0, 1, empty};
        result = _KvCode_NewFromConstructor(&rec);
    }
    Kv_XDECREF(fn);
    Kv_XDECREF(name);
    Kv_XDECREF(code);
    Kv_XDECREF(lines);
    Kv_XDECREF(empty);
    Kv_XDECREF(consts);
    Kv_XDECREF(names);
    Kv_XDECREF(slots);
    return result;
}

// A parameter that is also a cell appears both here and in KvCode_GetCellvars, since one slot
// carries both bits. All three getters return a new reference, or null with an error set.
KvObject *KvCode_GetVarnames(KvCodeObj *co) noexcept {
    return kv::cachedSlotNames(co, &KvCodeDerivedCache::cached_varnames, KV_SLOT_LOCAL, co->co_nlocals);
}

KvObject *KvCode_GetCellvars(KvCodeObj *co) noexcept {
    return kv::cachedSlotNames(co, &KvCodeDerivedCache::cached_cellvars, KV_SLOT_CELL, co->co_cellcount);
}

KvObject *KvCode_GetFreevars(KvCodeObj *co) noexcept {
    return kv::cachedSlotNames(co, &KvCodeDerivedCache::cached_freevars, KV_SLOT_FREE, co->co_freecount);
}

// Rebuilds the two bytes per unit, opcode first and argument second, from baseCodeUnit instead of
// copying the adaptive array, so counters stay out of the result. The bytes are made once and then
// kept in the private cache.
KvObject *_KvCode_UnspecializedBytes(KvCodeObj *co) noexcept {
    KvCodeDerivedCache *cache = kv::derivedCache(co);
    if (cache == nullptr) return nullptr;
    if (cache->cached_code == nullptr) {
        Kv_ssize_t n = co->ob_base.ob_size;
        KvObject *bytes = KvBytes_FromStringAndSize(nullptr, n * 2);
        if (bytes == nullptr) return nullptr;
        auto *out = reinterpret_cast<uint8_t *>(KvBytes_AS_STRING(bytes));
        memset(out, 0, static_cast<size_t>(n) * 2);
        for (Kv_ssize_t i = 0; i < n; ++i) {
            uint16_t u = kv::baseCodeUnit(co, i);
            int op = u & 0xFF;
            out[2 * i] = static_cast<uint8_t>(op);
            out[2 * i + 1] = static_cast<uint8_t>(u >> 8);
            i += _KvOpcode_Caches[op];  // cache units stay zero
        }
        // The cache is read again after the allocation, as in cachedSlotNames, and a result stored
        // there meanwhile wins. All callers thus share one bytes object.
        cache = static_cast<KvCodeDerivedCache *>(co->co_derived_cache);
        if (cache->cached_code == nullptr) cache->cached_code = bytes;
        else Kv_DECREF(bytes);
    }
    return Kv_NewRef(cache->cached_code);
}

// Gives hints that may be written, so it moves the code object off the shared cache if needed.
// Failing to get memory is not an error for the caller: the exception is cleared, and null just
// means there is nowhere to store a hint.
KvNameHint *_KvCode_NameHints(KvCodeObj *co) noexcept {
    KvCodeDerivedCache *cache = kv::derivedCache(co);
    if (cache == nullptr) {
        KvErr_Clear();
        return nullptr;
    }
    return kvCodeNameHints(cache);
}

KvObject *KvCode_GetCode(KvCodeObj *co) noexcept { return _KvCode_UnspecializedBytes(co); }

// Builds a key under which constants that compare equal but behave differently stay apart. 1 is
// its own key, True becomes (bool, True) and 1.0 becomes (float, 1.0), so the three never merge
// although they are equal. The result is a new reference, or null with an error set.
KvObject *_KvCode_MakeConstIdentityKey(KvObject *op) noexcept {
    if (op == Kv_None || op == Kv_Ellipsis || KvLong_CheckExact(op) || KvUnicode_CheckExact(op) ||
        KvCode_Check(op))
        return Kv_NewRef(op);
    KvObject *type = reinterpret_cast<KvObject *>(KV_TYPE(op));
    if (KvBool_Check(op) || KV_IS_TYPE(op, &KvBytes_Type)) return _KvTuple_FromPair(type, op);
    if (KV_IS_TYPE(op, &KvFloat_Type)) {
        // -0.0 == 0.0, but the two must stay separate constants.
        if (kv::isExactZeroWithSign(KvFloat_AS_DOUBLE(op))) return KvTuple_Pack(3, type, op, Kv_None);
        return _KvTuple_FromPair(type, op);
    }
    // Containers are keyed through their items, because (1,) == (1.0,) would otherwise merge them.
    // Their keys are (1,) and ((float, 1.0),). No type is added for the tuple itself.
    if (KvTuple_CheckExact(op)) {
        Kv_ssize_t n = KvTuple_GET_SIZE(op);
        KvObject *keys = KvTuple_New(n);
        if (keys == nullptr) return nullptr;
        for (Kv_ssize_t i = 0; i < n; ++i) {
            KvObject *k = _KvCode_MakeConstIdentityKey(KvTuple_GET_ITEM(op, i));
            if (k == nullptr) {
                Kv_DECREF(keys);
                return nullptr;
            }
            KvTuple_SET_ITEM(keys, i, k);
        }
        return keys;
    }
    if (KV_IS_TYPE(op, &KvFrozenSet_Type)) {
        KvObject *keys = KvSet_New(nullptr);
        if (keys == nullptr) return nullptr;
        Kv_ssize_t pos = 0;
        KvObject *item;
        Kv_hash_t hash;
        while (_KvSet_NextEntry(op, &pos, &item, &hash)) {
            KvObject *k = _KvCode_MakeConstIdentityKey(item);
            if (k == nullptr || KvSet_Add(keys, k) < 0) {
                // Both failures meet here: k is null if making the key failed and owned if adding
                // it did, so XDECREF covers either.
                Kv_XDECREF(k);
                Kv_DECREF(keys);
                return nullptr;
            }
            Kv_DECREF(k);
        }
        KvObject *frozen = KvFrozenSet_New(keys);
        Kv_DECREF(keys);
        if (frozen == nullptr) return nullptr;
        // Equality of the original sets ignores item types, so the set of item keys is what
        // separates {1} from {1.0}. The original rides along in the pair and is kept alive by it.
        return _KvTuple_FromPairSteal(frozen, Kv_NewRef(op));
    }
    if (KvSlice_Check(op)) {
        auto *s = reinterpret_cast<KvSliceObj *>(op);
        KvObject *a = _KvCode_MakeConstIdentityKey(s->start);
        KvObject *b = a ? _KvCode_MakeConstIdentityKey(s->stop) : nullptr;
        KvObject *c = b ? _KvCode_MakeConstIdentityKey(s->step) : nullptr;
        // Each part is made only if the previous one succeeded, so a null c stands for any
        // failure, and a and b are released if they exist.
        if (c == nullptr) {
            Kv_XDECREF(a);
            Kv_XDECREF(b);
            return nullptr;
        }
        KvObject *slice = _KvBuildSlice_ConsumeRefs(a, b, c);
        if (slice == nullptr) return nullptr;
        return _KvTuple_FromPairSteal(slice, Kv_NewRef(op));
    }
    if (KV_IS_TYPE(op, &KvComplex_Type)) {
        // 0j, -0j, complex(-0.0, 0) and complex(-0.0, -0.0) all compare equal, yet each one
        // prints and divides differently: the tag keeps the four sign patterns apart.
        KvComplexValue z = reinterpret_cast<KvComplexObj *>(op)->cval;
        bool realNeg = kv::isExactZeroWithSign(z.real), imagNeg = kv::isExactZeroWithSign(z.imag);
        if (!realNeg && !imagNeg) return _KvTuple_FromPair(type, op);
        // The tag is True if both parts are negative zero, False if only the imaginary part is and
        // None if only the real part is. With neither, the plain pair is used, whose different
        // length keeps it distinct from the tagged triples.
        KvObject *tag = realNeg && imagNeg ? Kv_True : imagNeg ? Kv_False : Kv_None;
        return KvTuple_Pack(3, type, op, tag);
    }
    // Any other object merges only with itself.
    KvObject *id = KvLong_FromVoidPtr(op);
    if (id == nullptr) return nullptr;
    return _KvTuple_FromPairSteal(id, Kv_NewRef(op));
}

// Takes the lowest vacant slot and returns its number as the ID, so an ID given up through
// KvCode_ClearWatcher can be handed out again.
int KvCode_AddWatcher(KvCode_WatchCallback callback) noexcept {
    for (int i = 0; i < kv::kWatcherSlots; ++i) {
        if (kv::svc().code_watchers[i] == nullptr) {
            kv::svc().code_watchers[i] = reinterpret_cast<void *>(callback);
            // The bit must follow the slot, because callWatchers and codeDealloc test only the
            // mask to decide whether there is anything to call. Slot 3, for example, sets the
            // value 8.
            kv::svc().active_code_watchers |= static_cast<uint8_t>(1u << i);
            return i;
        }
    }
    KvErr_SetString(KvExc_RuntimeError, "no more code watcher IDs available");
    return -1;
}

int KvCode_ClearWatcher(int id) noexcept {
    if (id < 0 || id >= kv::kWatcherSlots) {
        KvErr_Format(KvExc_ValueError, "Invalid code watcher ID %d", id);
        return -1;
    }
    if (kv::svc().code_watchers[id] == nullptr) {
        KvErr_Format(KvExc_ValueError, "No code watcher set for ID %d", id);
        return -1;
    }
    kv::svc().code_watchers[id] = nullptr;
    kv::svc().active_code_watchers &= static_cast<uint8_t>(~(1u << id));
    return 0;
}

// Returns the next index, counting up from 0, or -1 without setting an exception once all are
// taken. free_fn may be null, in which case stored values are simply dropped.
Kv_ssize_t _KvCode_RequestExtraIndex(KvFreeFn free_fn) noexcept {
    if (kv::svc().co_extra_user_count >= kv::kMaxExtraIndices) return -1;
    kv::svc().co_extra_freefuncs[kv::svc().co_extra_user_count] = free_fn;
    return kv::svc().co_extra_user_count++;
}

// An index outside the stored range is not an error: *extra becomes null and 0 is returned, just
// as for an index that was never set on this code object. *extra is left untouched only when the
// first argument is not a code object.
int KvUnstable_Code_GetExtra(KvObject *code, Kv_ssize_t index, void **extra) noexcept {
    if (code == nullptr || !KvCode_Check(code)) {
        kv::badArgument();
        return -1;
    }
    auto *slots = static_cast<KvCodeExtraSlots *>(reinterpret_cast<KvCodeObj *>(code)->co_extra_slots);
    *extra = (index < 0 || slots == nullptr || index >= slots->count) ? nullptr : slots->slots[index];
    return 0;
}

int KvUnstable_Code_SetExtra(KvObject *code, Kv_ssize_t index, void *extra) noexcept {
    if (code == nullptr || !KvCode_Check(code) || index < 0 || index >= kv::svc().co_extra_user_count) {
        kv::badArgument();
        return -1;
    }
    auto *co = reinterpret_cast<KvCodeObj *>(code);
    auto *slots = static_cast<KvCodeExtraSlots *>(co->co_extra_slots);
    if (slots != nullptr && index < slots->count) {
        void *old = slots->slots[index];
        // The new value is in place before the old one is freed, so a free function that looks at
        // this slot does not find the pointer it is releasing.
        slots->slots[index] = extra;
        if (old != nullptr && kv::svc().co_extra_freefuncs[index]) kv::svc().co_extra_freefuncs[index](old);
        return 0;
    }
    // Grows to cover every index registered so far, not just this one, which saves reallocating
    // for each. If three are registered and the array holds one, setting index 2 makes it three
    // long and nulls slot 1. The earlier range check guarantees index < count.
    int64_t count = kv::svc().co_extra_user_count;
    size_t bytes = offsetof(KvCodeExtraSlots, slots) + sizeof(void *) * static_cast<size_t>(count);
    auto *grown = static_cast<KvCodeExtraSlots *>(KvMem_Realloc(slots, bytes));
    // On failure the old array is still valid and still attached to the code object, so nothing
    // stored before is lost.
    if (grown == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    // A fresh block has no meaningful count, so it starts from 0. The new tail has to be nulled
    // because the getter and the deallocator read each slot below count.
    int64_t old = slots ? grown->count : 0;
    for (int64_t i = old; i < count; ++i) grown->slots[i] = nullptr;
    grown->count = count;
    grown->slots[index] = extra;
    co->co_extra_slots = grown;
    return 0;
}
