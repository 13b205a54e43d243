// Objects/unicode_intern.cpp: interning (per-interpreter dict of canonical strs), the
// process-wide table of statically allocated strs, the text record of an interpreter,
// and the subsystem's start-up and teardown.
// Invariant: a mortal interned str's two dict references (key and value) are not
// counted in its count; deallocation and teardown restore them before the dict drops them.

#include "internal/unicode.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/dict.h"
#include "internal/state.h"
#include "internal/unicode_ctype.h"

namespace kv {
namespace {

constexpr Kv_ssize_t kInternedStartCount = 3000;

// Used until the interpreter record embeds its own text record.
UnicodeInterpState fallbackState;

template <class I>
UnicodeInterpState &stateOf(I *interp) noexcept {
    if constexpr (requires(I *i) { i->unicode; }) {
        return interp->unicode;
    } else {
        (void)interp;
        return fallbackState;
    }
}

template <class I>
bool isMainInterp(I *interp) noexcept {
    return interp == _KvRuntime.interpreters_main || _KvRuntime.interpreters_main == nullptr;
}

template <class I>
bool ownsAllocator(I *interp) noexcept {
    return isMainInterp(interp) || !interp->use_main_obmalloc;
}

// The static-string table: open addressing over the raw domain; keys are the static
// strs themselves. Filled once by the main interpreter, read-only afterwards.
struct StaticTable {
    KvObject **slots = nullptr;
    size_t mask = 0;
    size_t used = 0;
};
StaticTable staticTable;

bool staticTableCreate(size_t buckets) noexcept {
    auto **slots = static_cast<KvObject **>(KvMem_RawMalloc(buckets * sizeof(KvObject *)));
    if (!slots) return false;
    std::memset(slots, 0, buckets * sizeof(KvObject *));
    staticTable.slots = slots;
    staticTable.mask = buckets - 1;
    staticTable.used = 0;
    return true;
}

KvObject *staticTableLookup(KvObject *s) noexcept {
    if (!staticTable.slots) return nullptr;
    Kv_hash_t hash = _KvStaticStr_Hash(s);
    size_t i = static_cast<size_t>(hash) & staticTable.mask;
    while (KvObject *e = staticTable.slots[i]) {
        // Unequal hashes settle most probes without comparing the texts.
        if (strHashOf(e) == hash && _KvStaticStr_Equal(e, s)) return e;
        i = (i + 1) & staticTable.mask;
    }
    return nullptr;
}

KvObject *staticTableFindAscii(Kv_hash_t hash, const char *text, Kv_ssize_t n) noexcept {
    if (!staticTable.slots) return nullptr;
    size_t i = static_cast<size_t>(hash) & staticTable.mask;
    while (KvObject *e = staticTable.slots[i]) {
        if (strHashOf(e) == hash && strKind(e) == 1 && strLength(e) == n &&
            std::memcmp(strData(e), text, static_cast<size_t>(n)) == 0)
            return e;
        i = (i + 1) & staticTable.mask;
    }
    return nullptr;
}

bool staticTableInsert(KvObject *s) noexcept {
    if ((staticTable.used + 1) * 2 > staticTable.mask + 1) {
        StaticTable old = staticTable;
        if (!staticTableCreate((old.mask + 1) * 2)) {
            staticTable = old;
            return false;
        }
        for (size_t j = 0; j <= old.mask; ++j) {
            if (KvObject *e = old.slots[j]) {
                size_t i = static_cast<size_t>(_KvStaticStr_Hash(e)) & staticTable.mask;
                while (staticTable.slots[i]) i = (i + 1) & staticTable.mask;
                staticTable.slots[i] = e;
                ++staticTable.used;
            }
        }
        KvMem_RawFree(old.slots);
    }
    size_t i = static_cast<size_t>(_KvStaticStr_Hash(s)) & staticTable.mask;
    while (staticTable.slots[i]) i = (i + 1) & staticTable.mask;
    staticTable.slots[i] = s;
    ++staticTable.used;
    return true;
}

void staticTableDestroy() noexcept {
    KvMem_RawFree(staticTable.slots);
    staticTable = StaticTable{};
}

void internStatic(KvObject **p) noexcept {
    KvObject *s = *p;
    KvObject *existing = staticTableLookup(s);
    if (existing && existing != s) {
        *p = existing;
        return;
    }
    if (!existing && !staticTableInsert(s)) _Kv_FatalErrorFunc("intern_static", "failed to intern static string");
    strSetInterned(s, SSTATE_INTERNED_IMMORTAL_STATIC);
}

KvObject *staticStrAt(size_t i) noexcept {
    static KvObject *const table[] = {
#define KV_STATIC_STR(name, text) _Kv_STR(name),
#include "internal/static_strings.def"
    };
    return i < sizeof(table) / sizeof(table[0]) ? table[i] : nullptr;
}

void immortalize(KvObject *s) noexcept {
    _Kv_SetImmortal(s);
    strSetInterned(s, SSTATE_INTERNED_IMMORTAL);
}

}  // namespace

UnicodeInterpState &unicodeState(KvInterpreterState *interp) noexcept { return stateOf(interp); }
UnicodeInterpState &unicodeState() noexcept {
    KvThreadState *t = _KvThreadState_GET();
    return t ? stateOf(t->interp) : fallbackState;
}

}  // namespace kv

Kv_hash_t _KvStaticStr_Hash(const void *key) noexcept {
    auto *s = static_cast<KvObject *>(const_cast<void *>(key));
    return _KvUnicode_HashSlot(s);
}

int _KvStaticStr_Equal(const void *a, const void *b) noexcept {
    if (a && b) return _KvUnicode_SameContents(static_cast<KvObject *>(const_cast<void *>(a)),
                                               static_cast<KvObject *>(const_cast<void *>(b)));
    return a == b;
}

KvObject *_KvUnicode_InternWithMode(KvInterpreterState *interp, KvObject *s, int immortalize) noexcept {
    if (!s) return nullptr;
    if (!KvUnicode_CheckExact(s)) return s;
    switch (kv::strInterned(s)) {
    case SSTATE_INTERNED_IMMORTAL:
    case SSTATE_INTERNED_IMMORTAL_STATIC:
        return s;
    case SSTATE_INTERNED_MORTAL:
        if (immortalize) kv::immortalize(s);
        return s;
    default:
        break;
    }
    if (KV_IS_IMMORTAL(s)) immortalize = 1;
    if (kv::strLength(s) == 1 && kv::strKind(s) == 1) {
        KvObject *single = _KvUnicode_LatinSingleton(static_cast<const Kv_UCS1 *>(kv::strData(s))[0]);
        if (single != s) Kv_DECREF(s);
        return single;
    }
    if (KvObject *st = kv::staticTableLookup(s)) {
        if (st != s) Kv_DECREF(s);
        return st;
    }
    KvObject *interned = kv::unicodeState(interp).interned;
    if (!interned) return s;
    KvObject *stored = nullptr;
    int rc = KvDict_SetDefaultRef(interned, s, s, &stored);
    if (rc < 0) {
        KvErr_Clear();
        return s;
    }
    if (stored != s) {
        Kv_DECREF(s);
        if (immortalize && kv::strInterned(stored) == SSTATE_INTERNED_MORTAL) kv::immortalize(stored);
        // The dict keeps `stored` alive; hand the caller the reference set-default gave.
        return stored;
    }
    Kv_DECREF(stored);
    if (!KV_IS_IMMORTAL(s)) {
        // The dict's key and value references are not counted.
        s->ob_refcount -= 2;
    }
    kv::strSetInterned(s, SSTATE_INTERNED_MORTAL);
    if (immortalize) kv::immortalize(s);
    return s;
}

KvObject *_KvUnicode_InternAscii(KvInterpreterState *interp, const char *text, Kv_ssize_t n,
                                 int immortalize) noexcept {
    // The hash of an ASCII str is the hash of its bytes: with it both tables can be searched
    // before any str is made, and most names asked for are there already.
    Kv_hash_t hash = KvHash_GetFuncDef()->hash_function(text, n);
    if (hash == -1) hash = -2;
    if (KvObject *st = kv::staticTableFindAscii(hash, text, n)) return st;
    KvObject *interned = kv::unicodeState(interp).interned;
    if (interned) {
        if (KvObject *found = _KvDict_FindAsciiKey(interned, hash, text, n)) {
            if (immortalize && kv::strInterned(found) == SSTATE_INTERNED_MORTAL) kv::immortalize(found);
            return Kv_NewRef(found);
        }
    }
    KvObject *s = _KvUnicode_FromASCIIBuffer(text, n);
    if (!s) return nullptr;
    kv::strSetHash(s, hash);
    // Known to be in neither table: add it without searching them again.
    if (interned && KvDict_CheckExact(interned)) {
        KvDictObject *mp = reinterpret_cast<KvDictObject *>(interned);
        if (mp->ma_keytable != &_KvDict_EmptyKeys && !mp->ma_splitvalues &&
            mp->ma_keytable->kt_kind == KEYS_STR) {
            Kv_INCREF(s);
            Kv_INCREF(s);
            if (_KvDict_InsertNewCombined(mp, hash, s, s) < 0) {
                s->ob_refcount -= 2;
                KvErr_Clear();
                return s;
            }
            mp->ma_count++;
            // The dict's key and value references are not counted.
            s->ob_refcount -= 2;
            kv::strSetInterned(s, SSTATE_INTERNED_MORTAL);
            if (immortalize) kv::immortalize(s);
            return s;
        }
    }
    return _KvUnicode_InternWithMode(interp, s, immortalize);
}

void _KvUnicode_InternMortal(KvInterpreterState *interp, KvObject **p) noexcept {
    *p = _KvUnicode_InternWithMode(interp, *p, 0);
}

void _KvUnicode_InternImmortal(KvInterpreterState *interp, KvObject **p) noexcept {
    *p = _KvUnicode_InternWithMode(interp, *p, 1);
}

void _KvUnicode_InternInPlace(KvInterpreterState *interp, KvObject **p) noexcept {
    *p = _KvUnicode_InternWithMode(interp, *p, 1);
}

void KvUnicode_InternInPlace(KvObject **p) noexcept {
    *p = _KvUnicode_InternWithMode(_KvInterpreterState_GET(), *p, 0);
}

void KvUnicode_InternImmortal(KvObject **p) noexcept {
    *p = _KvUnicode_InternWithMode(_KvInterpreterState_GET(), *p, 1);
}

KvObject *_KvUnicode_InternCString(KvInterpreterState *interp, const char *cp, int immortalize) noexcept {
    auto &st = kv::unicodeState(interp);
    auto &entry = st.texts[(reinterpret_cast<uintptr_t>(cp) ^ reinterpret_cast<uintptr_t>(cp) >> 8) &
                           (kv::UnicodeInterpState::kTextSlots - 1)];
    if (entry.text == cp) {
        // The str holds no NUL: a match of its n bytes stops short of the end of cp.
        KvObject *s = entry.str;
        size_t n = static_cast<size_t>(kv::strLength(s));
        if (std::strncmp(cp, static_cast<const char *>(kv::strData(s)), n) == 0 && cp[n] == '\0')
            return Kv_NewRef(s);
    }
    // Names are nearly always short ASCII: copy them without running the UTF-8 decoder.
    size_t n = 0;
    while (n < 64 && cp[n] && static_cast<unsigned char>(cp[n]) < 0x80) ++n;
    if (n >= 2 && n < 64 && cp[n] == '\0') {
        KvObject *s = _KvUnicode_InternAscii(interp, cp, static_cast<Kv_ssize_t>(n), immortalize);
        // Only a str that lives as long as the interned table may be remembered here.
        if (s && (kv::strInterned(s) == SSTATE_INTERNED_IMMORTAL ||
                  kv::strInterned(s) == SSTATE_INTERNED_IMMORTAL_STATIC))
            entry = {cp, s};
        return s;
    }
    KvObject *s = KvUnicode_FromString(cp);
    if (!s) return nullptr;
    return _KvUnicode_InternWithMode(interp, s, immortalize);
}

KvObject *KvUnicode_InternFromString(const char *cp) noexcept {
    return _KvUnicode_InternCString(_KvInterpreterState_GET(), cp, 0);
}

Kv_ssize_t _KvUnicode_CountImmortalInterned(void) noexcept {
    KvObject *interned = kv::unicodeState().interned;
    if (!interned) return 0;
    Kv_ssize_t pos = 0, count = 0;
    KvObject *key, *value;
    while (KvDict_Next(interned, &pos, &key, &value))
        if (kv::strInterned(key) == SSTATE_INTERNED_IMMORTAL) ++count;
    return count;
}

// ---- start-up and teardown ----------------------------------------------------------

KvStatus _KvUnicode_InitGlobalObjects(KvInterpreterState *interp) noexcept {
    if (kv::isMainInterp(interp) && !kv::staticTable.slots) {
        _KvUnicode_InitLinebreakMask();
        if (!kv::staticTableCreate(16)) {
            KvErr_Clear();
            return KvStatus{1, "init_global_interned_strings", "failed to create global interned dict", 0};
        }
        for (size_t i = 0; KvObject *s = kv::staticStrAt(i); ++i) kv::internStatic(&s);
        for (Kv_UCS4 c = 0; c < 256; ++c) {
            KvObject *s = _KvUnicode_LatinSingleton(c);
            kv::internStatic(&s);
        }
    }
    auto &st = kv::unicodeState(interp);
    if (kv::ownsAllocator(interp)) {
        // Start-up alone interns about three thousand names (the import machinery, site and the
        // modules it loads): a table that holds them from the start is never rehashed while
        // it grows to that size, about ten times otherwise.
        st.interned = _KvDict_NewPresizedKind(kv::kInternedStartCount, 1);
        if (!st.interned) {
            KvErr_Clear();
            return KvStatus{1, "_KvUnicode_InitGlobalObjects", "failed to create interned dict", 0};
        }
    } else {
        st.interned = Kv_XNEWREF(kv::unicodeState(_KvRuntime.interpreters_main).interned);
    }
    return KvStatus{0, nullptr, nullptr, 0};
}

void _KvUnicode_ClearInternedDict(KvInterpreterState *interp) noexcept {
    auto &st = kv::unicodeState(interp);
    for (auto &e : st.texts) e = {};
    if (!st.interned) return;
    if (kv::ownsAllocator(interp)) KvDict_Clear(st.interned);
    Kv_CLEAR(st.interned);
}

void _KvUnicode_ReleaseInterned(KvInterpreterState *interp) noexcept {
    auto &st = kv::unicodeState(interp);
    // The strs remembered by text are about to lose their immortality.
    for (auto &e : st.texts) e = {};
    if (!st.interned) return;
    if (!kv::ownsAllocator(interp)) {
        _KvUnicode_ClearInternedDict(interp);
        return;
    }
    const bool main = kv::isMainInterp(interp);
    auto release = [main](KvObject *key) {
        switch (kv::strInterned(key)) {
        case SSTATE_INTERNED_MORTAL: {
            uint32_t c = key->ob_refcount;
            if (c < KV_IMMORTAL_REFCNT) key->ob_refcount = c + 2 >= 0x80000000u ? KV_IMMORTAL_REFCNT : c + 2;
            kv::strSetInterned(key, SSTATE_NOT_INTERNED);
            break;
        }
        case SSTATE_INTERNED_IMMORTAL:
            key->ob_refcount = 2;
            kv::strSetInterned(key, SSTATE_NOT_INTERNED);
            break;
        case SSTATE_INTERNED_IMMORTAL_STATIC:
            if (main) kv::strSetInterned(key, SSTATE_NOT_INTERNED);
            break;
        default:
            break;
        }
    };
    // Thousands of names: the table's entries are read in place when it has the usual layout
    // (nothing here changes the dict, so a walk in entry order sees what iterating would).
    auto *mp = reinterpret_cast<KvDictObject *>(st.interned);
    if (KvDict_CheckExact(st.interned) && !mp->ma_splitvalues && mp->ma_keytable->kt_kind == KEYS_STR) {
        KvDictKeysObject *k = mp->ma_keytable;
        KvDictStrEntry *e = kv::dkStrEntries(k);
        for (Kv_ssize_t i = 0; i < k->kt_entrycount; ++i)
            if (e[i].me_key && e[i].me_value) release(e[i].me_key);
    } else {
        Kv_ssize_t pos = 0;
        KvObject *key, *value;
        while (KvDict_Next(st.interned, &pos, &key, &value)) release(key);
    }
    // Identifier strs must outlive the clearing; _KvUnicode_Fini releases them.
    for (Kv_ssize_t i = 0; i < st.idsSize; ++i) Kv_XINCREF(st.ids[i]);
    _KvUnicode_ClearInternedDict(interp);
    if (main) {
        // Static strs stay interned until the main interpreter ends.
        for (size_t i = 0; i <= kv::staticTable.mask && kv::staticTable.slots; ++i)
            if (KvObject *s = kv::staticTable.slots[i]) kv::strSetInterned(s, SSTATE_NOT_INTERNED);
        kv::staticTableDestroy();
    }
}

void _KvUnicode_Fini(KvInterpreterState *interp) noexcept {
    auto &st = kv::unicodeState(interp);
    for (Kv_ssize_t i = 0; i < st.idsSize; ++i) Kv_CLEAR(st.ids[i]);
    KvMem_Free(st.ids);
    st.ids = nullptr;
    st.idsSize = 0;
    if (st.writerFree) {
        KvMem_Free(st.writerFree);
        st.writerFree = nullptr;
        st.writerFreeCount = 0;
    }
}

int _KvUnicode_HasOwnInterned(void) noexcept {
    KvThreadState *t = _KvThreadState_GET();
    return t && t->interp && !t->interp->use_main_obmalloc;
}

int _KvUnicode_InterningReady(void) noexcept {
    return kv::staticTable.slots != nullptr || kv::unicodeState().interned != nullptr;
}

KvObject *_KvUnicode_OwnImmortalName(const char *text) noexcept {
    KvObject *s = KvUnicode_FromString(text);
    if (!s) return nullptr;
    KvUnicode_InternImmortal(&s);
    // Interning can only fail for want of memory; the caller borrows what it gets.
    if (!KV_IS_IMMORTAL(s)) _Kv_SetImmortal(s);
    return s;
}
