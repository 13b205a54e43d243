// Objects/slot_table.cpp: slot ids and the slot iterator, the slot definition table, and the
// operations that keep a type's native slots and its special methods in step (wrappers at
// readiness, dispatchers at class creation, recomputation after assignments).
// Invariant: rows of one slot are adjacent in the table, so a slot group is a row and the
// rows after it with the same field.

#include "internal/typeslots.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "Kavrel.h"
#include "internal/dict.h"
#include "internal/typeobject.h"
#include "internal/state.h"
#include "internal/ref.h"
#include "internal/unicode.h"

// ---- slot ids --------------------------------------------------------------------------

extern "C" {
const char *const _KvSlot_names[_Kv_slot_count] = {
#define SLOTID(id, name, mode, value, null_rule, dup_rule) name,
#include "internal/slotids.def"
};
}

namespace kv {
namespace {

enum class SlotMode : uint8_t { NONE, TYPE, MODULE, BOTH, LEGACY };
enum class SlotValue : uint8_t { NONE, FUNC, PTR, INT, SIZE, NEST };
enum class SlotRule : uint8_t { NONE, ERR, DEP, ALLOW };

struct SlotIdInfo {
    SlotMode mode;
    SlotValue value;
    SlotRule nullRule;
    SlotRule dupRule;
};

constexpr SlotIdInfo kSlotIds[_Kv_slot_count] = {
#define SLOTID(id, name, mode, value, null_rule, dup_rule) \
    {SlotMode::mode, SlotValue::value, SlotRule::null_rule, SlotRule::dup_rule},
#include "internal/slotids.def"
};

const char *modeName(int mode) {
    switch (mode) {
    case 0: return "type";
    case 1: return "module";
    case 2: return "compat";
    default: return "generic slot";
    }
}

/// Maps an id as written to the id it stands for in this mode, or Kv_slot_invalid.
uint16_t mapId(uint16_t id, bool typeMode) {
    if (id >= 1 && id <= 4) return static_cast<uint16_t>(id + (typeMode ? 87 : 83));
    if (id >= _Kv_slot_count) return Kv_slot_invalid;
    SlotMode m = kSlotIds[id].mode;
    if (m == SlotMode::BOTH) return id;
    if (m == (typeMode ? SlotMode::TYPE : SlotMode::MODULE)) return id;
    return Kv_slot_invalid;
}

bool isLegacyKind(int32_t kind) {
    return kind == KvSlotKind_LEGACY_TYPE || kind == KvSlotKind_LEGACY_MODULE;
}

void advance(KvSlotLevel *lvl) {
    const char *p = static_cast<const char *>(lvl->slot);
    lvl->slot = p + (isLegacyKind(lvl->kind) ? sizeof(KvSlotEntry) : sizeof(KvSlotRecord));
}

bool failIteration(KvSlotIterator *it) {
    it->current.sl_id = Kv_slot_invalid;
    return true;
}

/// The checking-pass rules for the slot in `current`. False with the error set.
bool checkSlot(KvSlotIterator *it) {
    const KvSlotRecord &cur = it->current;
    const int id = cur.sl_id;
    const char *name = _KvSlot_Name(id);
    const bool genericLevel = it->cur_level->kind == KvSlotKind_GENERIC;
    const bool genericTop = it->levels[0].kind == KvSlotKind_GENERIC;

    if ((id == Kv_tp_methods || id == Kv_tp_members || id == Kv_tp_getset ||
         id == Kv_mod_methods) && genericLevel && !(cur.sl_flags & KvSlot_STATIC)) {
        KvErr_Format(KvExc_SystemError, "%s requires KvSlot_STATIC", name);
        return false;
    }
    const SlotIdInfo &info = kSlotIds[id];
    if ((info.value == SlotValue::FUNC || info.value == SlotValue::PTR) && cur.sl_value == 0) {
        if (info.nullRule == SlotRule::ERR) {
            KvErr_Format(KvExc_SystemError, "NULL not allowed for slot %s", name);
            return false;
        }
        if (info.nullRule == SlotRule::DEP && genericTop &&
            KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                             "NULL value in slot %s is deprecated", name) < 0)
            return false;
    }
    if (_KvSlotIterator_SawSlot(it, id)) {
        const char *sep = it->owner_name ? " " : "";
        const char *owner = it->owner_name ? it->owner_name : "";
        if (info.dupRule == SlotRule::ERR) {
            KvErr_Format(KvExc_SystemError, "%s%s%s has multiple %s (%d) slots",
                         modeName(it->mode), sep, owner, name, id);
            return false;
        }
        if (info.dupRule == SlotRule::DEP && genericTop &&
            KvErr_WarnFormat(KvExc_DeprecationWarning, 0,
                             "%s%s%s has multiple %s (%d) slots. This is deprecated.",
                             modeName(it->mode), sep, owner, name, id) < 0)
            return false;
    }
    it->seen[id / 32] |= 1u << (id % 32);
    return true;
}

}  // namespace
}  // namespace kv

extern "C" {

const char *_KvSlot_Name(int id) noexcept {
    if (id < 0 || id >= _Kv_slot_count) return "<unknown_slot>";
    return _KvSlot_names[id];
}

void _KvSlotIterator_Init(KvSlotIterator *it, const KvSlotRecord *slots, int mode) noexcept {
    std::memset(it, 0, sizeof *it);
    it->levels[0].slot = slots;
    it->levels[0].kind = KvSlotKind_GENERIC;
    it->cur_level = &it->levels[0];
    it->mode = mode;
    it->state = KvSlotIterator_CHECKING;
}

void _KvSlotIterator_InitLegacy(KvSlotIterator *it, const KvSlotEntry *entries, int kind) noexcept {
    std::memset(it, 0, sizeof *it);
    it->levels[0].slot = entries;
    it->levels[0].kind = kind;
    it->cur_level = &it->levels[0];
    it->mode = kind;
    it->state = KvSlotIterator_CHECKING;
}

bool _KvSlotIterator_Next(KvSlotIterator *it) noexcept {
    using namespace kv;
    it->current.sl_id = Kv_slot_invalid;
    const bool typeMode = it->mode == 0;
    for (;;) {
        KvSlotLevel *lvl = it->cur_level;
        if (!lvl->slot) {
            if (it->depth == 0) {
                it->state |= KvSlotIterator_FINISHED;
                return false;
            }
            it->depth--;
            it->cur_level = &it->levels[it->depth];
            advance(it->cur_level);
            continue;
        }
        uint16_t written;
        uint16_t flags;
        uint64_t value;
        if (isLegacyKind(lvl->kind)) {
            const KvSlotEntry *e = static_cast<const KvSlotEntry *>(lvl->slot);
            written = static_cast<uint16_t>(e->slot & 0xFFFF);
            flags = KvSlot_LEGACY;
            value = reinterpret_cast<uintptr_t>(e->pfunc);
        } else {
            const KvSlotRecord *r = static_cast<const KvSlotRecord *>(lvl->slot);
            written = r->sl_id;
            flags = r->sl_flags;
            value = r->sl_value;
        }
        const uint16_t id = mapId(written, typeMode);
        if (id == Kv_slot_invalid) {
            if (flags & KvSlot_OPTIONAL) {
                advance(lvl);
                continue;
            }
            const char *mode = modeName(it->mode);
            if (written < _Kv_slot_count)
                KvErr_Format(KvExc_SystemError, "invalid %s slot %d (%s)", mode, (int)written,
                             _KvSlot_names[written]);
            else if (written == Kv_slot_invalid)
                KvErr_Format(KvExc_SystemError, "invalid slot (Kv_slot_invalid, %u)", 65535u);
            else
                KvErr_Format(KvExc_SystemError, "unknown %s slot ID %u", mode, (unsigned)written);
            return failIteration(it);
        }
        if (id == Kv_slot_end) {
            if (flags & KvSlot_OPTIONAL) {
                KvErr_Format(KvExc_SystemError, "invalid flags for Kv_slot_end: 0x%x", (unsigned)flags);
                return failIteration(it);
            }
            lvl->slot = nullptr;
            continue;
        }
        if (id == Kv_slot_subslots || id == Kv_tp_slots || id == Kv_mod_slots) {
            if (value == 0) {
                advance(lvl);
                continue;
            }
            if (it->levels[0].kind == KvSlotKind_LEGACY_MODULE && lvl->kind == KvSlotKind_GENERIC &&
                !(flags & KvSlot_STATIC)) {
                KvErr_SetString(KvExc_SystemError, "slots included from KvModuleDef must be static");
                return failIteration(it);
            }
            if (it->depth + 1 >= KvSlotIterator_MAX_LEVELS) {
                KvErr_Format(KvExc_SystemError, "%s (slot %d): too many levels of nested slots",
                             _KvSlot_Name(id), (int)written);
                return failIteration(it);
            }
            it->depth++;
            KvSlotLevel *inner = &it->levels[it->depth];
            inner->slot = reinterpret_cast<const void *>(static_cast<uintptr_t>(value));
            inner->kind = id == Kv_slot_subslots ? KvSlotKind_GENERIC
                        : id == Kv_tp_slots      ? KvSlotKind_LEGACY_TYPE
                                                 : KvSlotKind_LEGACY_MODULE;
            it->cur_level = inner;
            continue;
        }
        it->current.sl_id = id;
        it->current.sl_flags = flags;
        it->current.sl_value = value;
        if ((it->state & KvSlotIterator_CHECKING) && !checkSlot(it)) {
            // Leave the level where it is: the iterator is not meant to continue.
            it->current.sl_id = Kv_slot_invalid;
            return true;
        }
        advance(lvl);
        return true;
    }
}

void _KvSlotIterator_Rewind(KvSlotIterator *it, const void *slots) noexcept {
    it->state &= static_cast<uint8_t>(~(KvSlotIterator_FINISHED | KvSlotIterator_CHECKING));
    it->cur_level->slot = slots;
    it->current.sl_id = 0;
}

bool _KvSlotIterator_SawSlot(KvSlotIterator *it, int id) noexcept {
    if (id < 0 || id >= 128) return false;
    return (it->seen[id / 32] >> (id % 32)) & 1u;
}

}  // extern "C"

// ---- slot definition table -----------------------------------------------------------------

#define KV_SUITE_TYPE KvTypeObject
#define KV_SUITE_ASYNC KvAsyncSuite
#define KV_SUITE_NUMBER KvNumberSuite
#define KV_SUITE_MAPPING KvMappingSuite
#define KV_SUITE_SEQUENCE KvSequenceSuite
#define KV_SUITE_BUFFER KvBufferSuite

extern "C" {
KvSlotDef _KvSlotDefs[KvSlotDef_COUNT + 1] = {
#define SLOTDEF(name, suite, field, dispatcher, wrapper, flags, params, text)                   \
    {name, {KvSlotSuite_##suite, static_cast<uint16_t>(offsetof(KV_SUITE_##suite, field))},      \
     (KvAnyFn)(dispatcher), (KvWrapperFn)(KvAnyFn)(wrapper),                                             \
     sizeof(params) > 1 ? name params "\n--\n\n" text : "", flags, nullptr},
#include "internal/slotdefs.def"
    {nullptr, {0, 0}, nullptr, nullptr, nullptr, 0, nullptr},
};
}

#undef KV_SUITE_TYPE
#undef KV_SUITE_ASYNC
#undef KV_SUITE_NUMBER
#undef KV_SUITE_MAPPING
#undef KV_SUITE_SEQUENCE
#undef KV_SUITE_BUFFER

namespace kv {
namespace {

/// Where `slot` lives in `type`: null when its suite is missing. Inline for the loops that
/// visit every row of the table for every type.
inline void **slotPtr(KvTypeObject *type, KvSlotField slot) noexcept {
    char *base;
    switch (slot.suite) {
    case KvSlotSuite_TYPE: base = reinterpret_cast<char *>(type); break;
    case KvSlotSuite_ASYNC: base = reinterpret_cast<char *>(type->tp_as_async); break;
    case KvSlotSuite_NUMBER: base = reinterpret_cast<char *>(type->tp_as_num); break;
    case KvSlotSuite_MAPPING: base = reinterpret_cast<char *>(type->tp_as_map); break;
    case KvSlotSuite_SEQUENCE: base = reinterpret_cast<char *>(type->tp_as_seq); break;
    case KvSlotSuite_BUFFER: base = reinterpret_cast<char *>(type->tp_as_buf); break;
    default: return nullptr;
    }
    if (!base) return nullptr;
    return reinterpret_cast<void **>(base + slot.offset);
}

/// slotPtr for loops over many rows of one type: the suite bases are read once.
class SuiteBases {
public:
    explicit SuiteBases(KvTypeObject *type) noexcept
        : base_{reinterpret_cast<char *>(type), reinterpret_cast<char *>(type->tp_as_async),
                reinterpret_cast<char *>(type->tp_as_num), reinterpret_cast<char *>(type->tp_as_map),
                reinterpret_cast<char *>(type->tp_as_seq), reinterpret_cast<char *>(type->tp_as_buf)} {}
    void **slot(KvSlotField f) const noexcept {
        if (f.suite > KvSlotSuite_BUFFER) return nullptr;
        char *b = base_[f.suite];
        return b ? reinterpret_cast<void **>(b + f.offset) : nullptr;
    }

private:
    char *base_[KvSlotSuite_BUFFER + 1];
};

/// Slot rows by name text: the first row of every name, so that the keys of a dict can be
/// matched to slot names without a lookup per name. Hashed on the text itself, which stays
/// the same across runtimes whatever their str hash secret.
class SlotNameIndex {
public:
    SlotNameIndex() {
        std::memset(rows_, 0xFF, sizeof rows_);
        for (int i = 0; i < KvSlotDef_COUNT; i++) {
            const char *name = _KvSlotDefs[i].name;
            size_t n = std::strlen(name);
            lengths_[i] = static_cast<uint8_t>(n);
            size_t h = textHash(name, n) & (kSize - 1);
            bool seen = false;
            while (rows_[h] != kEmpty) {
                if (std::strcmp(_KvSlotDefs[rows_[h]].name, name) == 0) {
                    seen = true;
                    break;
                }
                h = (h + 1) & (kSize - 1);
            }
            if (!seen) rows_[h] = static_cast<uint8_t>(i);
        }
    }
    /// The first row named `key`, or -1 when no row has that name.
    int rowOf(KvObject *key) const {
        if (!strIsAscii(key)) return -1;
        Kv_ssize_t n = strLength(key);
        const char *text = static_cast<const char *>(strData(key));
        if (n < 5 || text[0] != '_' || text[1] != '_' || text[n - 1] != '_' || text[n - 2] != '_') return -1;
        return rowOfText(text, static_cast<size_t>(n), key);
    }
    /// The first row whose name is the n characters at `text`, or -1. `key`, when given, is
    /// a str of that text: a row whose interned name is that very object matches at once.
    int rowOfText(const char *text, size_t n, KvObject *key = nullptr) const {
        for (size_t h = textHash(text, n) & (kSize - 1); rows_[h] != kEmpty; h = (h + 1) & (kSize - 1)) {
            int row = rows_[h];
            if (key && _KvSlotDefs[row].name_object == key) return row;
            if (lengths_[row] == n && std::memcmp(_KvSlotDefs[row].name, text, n) == 0) return row;
        }
        return -1;
    }

private:
    static constexpr size_t kSize = 256;
    static constexpr uint8_t kEmpty = 0xFF;
    static_assert(KvSlotDef_COUNT < kEmpty && KvSlotDef_COUNT * 2 < kSize);
    // The length and three inner characters tell the special-method names apart well enough
    // (every name has at least five characters).
    static size_t textHash(const char *p, size_t n) {
        uint32_t h = static_cast<uint32_t>(n);
        h = h * 31 + static_cast<unsigned char>(p[2]);
        h = h * 31 + static_cast<unsigned char>(p[3]);
        h = h * 31 + static_cast<unsigned char>(p[n - 3]);
        return (h * 2654435761u) >> 16;
    }
    uint8_t rows_[kSize];
    uint8_t lengths_[KvSlotDef_COUNT];
};

const SlotNameIndex &slotNameIndex() {
    static const SlotNameIndex index;
    return index;
}

constexpr int kSameNameCapacity = 10;

/// Per row (end row included): a count, then the rows sharing its name in table order.
uint8_t sameName[KvSlotDef_COUNT + 1][1 + kSameNameCapacity];
bool sameNameReady = false;

/// Rows [head, end) of a group fill one slot field; the groups cover the table in order.
struct SlotGroup {
    uint8_t head, end;
};
SlotGroup slotGroups[KvSlotDef_COUNT];
int slotGroupCount = 0;

/// Names are compared as text here; the interned name objects of equal texts are one object,
/// so the grouping is the same as by name object.
void fillSameName() {
    std::memset(sameName, 0xFF, sizeof sameName);
    const SlotNameIndex &index = slotNameIndex();
    // Each row joins the record of the first row of its name, in table order; every row of
    // a name then gets a copy of that record.
    uint8_t first[KvSlotDef_COUNT];
    uint8_t count[KvSlotDef_COUNT] = {};
    for (int i = 0; i < KvSlotDef_COUNT; i++) {
        const char *name = _KvSlotDefs[i].name;
        int f = index.rowOfText(name, std::strlen(name));
        first[i] = static_cast<uint8_t>(f);
        if (count[f] < kSameNameCapacity) sameName[f][1 + count[f]++] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < KvSlotDef_COUNT; i++) {
        if (first[i] != i) std::memcpy(sameName[i], sameName[first[i]], sizeof sameName[i]);
        sameName[i][0] = count[first[i]];
    }
    int groups = 0;
    for (int i = 0; i < KvSlotDef_COUNT;) {
        int j = i + 1;
        while (j < KvSlotDef_COUNT && _KvSlotDefs[j].slot.suite == _KvSlotDefs[i].slot.suite &&
               _KvSlotDefs[j].slot.offset == _KvSlotDefs[i].slot.offset)
            j++;
        slotGroups[groups++] = {static_cast<uint8_t>(i), static_cast<uint8_t>(j)};
        i = j;
    }
    slotGroupCount = groups;
    sameNameReady = true;
}

const uint8_t *sameNameRecord(const KvSlotDef *def) {
    if (!sameNameReady) fillSameName();
    return sameName[def - _KvSlotDefs];
}

/// Every row's name object; false with the error set when one cannot be made.
bool ensureAllNames() {
    for (int i = 0; i < KvSlotDef_COUNT; i++)
        if (!_KvSlotDef_NameObject(&_KvSlotDefs[i])) return false;
    return true;
}

bool sameField(KvSlotField a, KvSlotField b) {
    return a.suite == b.suite && a.offset == b.offset;
}

bool isField(KvSlotField f, size_t typeOffset) {
    return f.suite == KvSlotSuite_TYPE && f.offset == typeOffset;
}

template <class F>
void *fnAddr(F f) {
    return reinterpret_cast<void *>(f);
}

/// Whether `owner` is `type` or one of its bases.
bool isBaseOf(KvTypeObject *owner, KvTypeObject *type) {
    KvObject *mro = type->tp_mro;
    if (mro) {
        // From the end: the owners asked about are mostly the built-in types the MRO ends with.
        for (Kv_ssize_t i = KvTuple_GET_SIZE(mro); i-- > 0;)
            if (KvTuple_GET_ITEM(mro, i) == reinterpret_cast<KvObject *>(owner)) return true;
        return false;
    }
    for (KvTypeObject *t = type; t; t = t->tp_base)
        if (t == owner) return true;
    return owner == &KvBaseObject_Type;
}

/// The one slot filled for the name of `def` on `type`, or null when none or several are.
void **singleFilledSlot(KvTypeObject *type, const KvSlotDef *def, void **computing) {
    const uint8_t *rec = sameNameRecord(def);
    if (rec[0] < 2) return computing;
    void **found = nullptr;
    int filled = 0;
    for (int k = 0; k < rec[0]; k++) {
        void **p = slotPtr(type, _KvSlotDefs[rec[1 + k]].slot);
        if (p && *p) {
            if (p != found) filled++;
            found = p;
        }
    }
    return filled == 1 ? found : nullptr;
}

/// What every slot name resolves to along a type's MRO, found in one walk over the MRO's
/// dicts instead of one walk per name: the value of the first dict holding the name.
/// Valid only while no dict on the MRO changes. Built only when every dict holds plain str
/// keys, whose comparisons run no code, so the walk finds what a lookup per name would.
class MroSlotValues {
public:
    /// False when some dict holds keys of other kinds: then every name must be looked up.
    bool build(KvTypeObject *type) {
        if (!sameNameReady) fillSameName();
        KvObject *mro = type->tp_mro;
        if (!mro) return false;
        const SlotNameIndex &index = slotNameIndex();
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(mro); i++) {
            KvObject *base = KvTuple_GET_ITEM(mro, i);
            if (!KvType_Check(base)) continue;
            KvObject *dict = _KvType_BorrowDict(reinterpret_cast<KvTypeObject *>(base));
            if (!dict) continue;
            if (!KvDict_Check(dict)) return false;
            KvDictObject *mp = reinterpret_cast<KvDictObject *>(dict);
            KvDictKeysObject *k = mp->ma_keytable;
            if (mp->ma_splitvalues || k->kt_kind != KEYS_STR) return false;
            const KvDictStrEntry *ep = dkStrEntries(k);
            for (Kv_ssize_t j = 0; j < k->kt_entrycount; j++) {
                if (!ep[j].me_key || !ep[j].me_value) continue;
                int row = index.rowOf(ep[j].me_key);
                if (row >= 0 && !values_[row]) values_[row] = ep[j].me_value;
            }
        }
        return true;
    }
    /// Borrowed; null when no dict on the MRO holds the row's name. The name records are
    /// filled before any of these is built.
    KvObject *find(const KvSlotDef *row) const { return values_[sameName[row - _KvSlotDefs][1]]; }
    KvObject *findRow(int row) const { return values_[sameName[row][1]]; }

private:
    KvObject *values_[KvSlotDef_COUNT] = {};
};

/// Recomputes the slot group that starts at `head` on `type`. Never raises: lookup failures
/// count as "not found". `resolved`, when given, says what each name resolves to.
void updateOneGroup(KvTypeObject *type, const KvSlotDef *head, const MroSlotValues *resolved = nullptr) {
    void **ptr = slotPtr(type, head->slot);
    if (!ptr) return;
    void *specific = nullptr;
    void *generic = nullptr;
    bool useGeneric = false;
    const bool isIterNext = isField(head->slot, offsetof(KvTypeObject, tp_iternext));
    const bool isNew = isField(head->slot, offsetof(KvTypeObject, tp_new));
    const bool isHash = isField(head->slot, offsetof(KvTypeObject, tp_hash));

    for (const KvSlotDef *row = head; row->name && sameField(row->slot, head->slot); row++) {
        // A name no dict on the MRO holds leaves the group as it is (but for the iterator slot).
        if (resolved && !isIterNext && !resolved->find(row)) continue;
        KvObject *name = _KvSlotDef_NameObject(const_cast<KvSlotDef *>(row));
        if (!name) {
            KvErr_Clear();
            continue;
        }
        int found = 0;
        KvTaggedRef ref = kNullTaggedRef;
        if (resolved) {
            KvObject *value = resolved->find(row);
            found = value ? 1 : 0;
            ref = taggedFromBorrowed(value);
        } else if (!type->tp_mro && KvType_Ready(type) < 0) {
            KvErr_Clear();
        } else {
            found = _KvType_FindNameInMro(type, name, &ref);
            if (found < 0) KvErr_Clear();
        }
        if (found <= 0) {
            if (isIterNext) specific = fnAddr(&_KvObject_IterNextUnsupported);
            continue;
        }
        KvObject *d = taggedObject(ref);
        if (KV_IS_TYPE(d, &KvWrapperDescr_Type) &&
            (reinterpret_cast<KvWrapperDescrObject *>(d)->d_base == row ||
             _KvSlotDef_NameObject(reinterpret_cast<KvWrapperDescrObject *>(d)->d_base) == name)) {
            KvWrapperDescrObject *wd = reinterpret_cast<KvWrapperDescrObject *>(d);
            void **single = singleFilledSlot(type, row, ptr);
            if (!single || single == ptr) generic = reinterpret_cast<void *>(row->dispatcher);
            if ((specific && specific != wd->d_wrapped) || wd->d_base->wrapper != row->wrapper)
                useGeneric = true;
            else if (isBaseOf(wd->d_common.d_type, type))
                specific = wd->d_wrapped;
            else
                useGeneric = true;
        } else if ((KV_IS_TYPE(d, &KvCFunction_Type) || KV_IS_TYPE(d, &KvCMethod_Type)) &&
                   reinterpret_cast<KvCFunctionObject *>(d)->m_ml->ml_meth ==
                       KV_CFUNC(_KvType_ConstructorWrapper) &&
                   isNew) {
            specific = fnAddr(type->tp_new);
        } else if (d == Kv_None && isHash) {
            specific = fnAddr(&KvObject_HashNotImplemented);
        } else {
            useGeneric = true;
            if (!generic && KV_IS_TYPE(d, &KvMethodDescr_Type) &&
                fnAddr(reinterpret_cast<KvMethodDescrObject *>(d)->d_method->ml_meth) == *ptr)
                generic = *ptr;
            else
                generic = reinterpret_cast<void *>(row->dispatcher);
            if (row->dispatcher == reinterpret_cast<KvAnyFn>(&_KvSlot_Call))
                type->tp_flags &= ~Kv_TPFLAGS_HAVE_VECTORCALL;
        }
        taggedClose(ref);
    }
    *ptr = (specific && !useGeneric) ? specific : generic;
}

}  // namespace
}  // namespace kv

extern "C" {

KvObject *_KvSlot_InternedName(KvObject **cache, const char *text) noexcept {
    if (_KvUnicode_HasOwnInterned()) {
        // The cache belongs to the interpreters sharing the main table; this one only takes
        // a static str from it and otherwise interns the name in its own table.
        KvObject *shared = std::atomic_ref<KvObject *>(*cache).load(std::memory_order_acquire);
        if (shared && _KvUnicode_INTERNED(shared) == SSTATE_INTERNED_IMMORTAL_STATIC) return shared;
        return _KvUnicode_OwnImmortalName(text);
    }
    KvObject *s = *cache;
    // A name made before the interned table existed is replaced once interning works:
    // slot names are compared by identity with the names attribute code uses.
    if (s && _KvUnicode_INTERNED(s) != SSTATE_NOT_INTERNED) return s;
    // Until interning works, a fresh copy would only be dropped again for the one kept.
    if (s && !KV_IS_IMMORTAL(s) && !_KvUnicode_InterningReady()) return s;
    if (s && KV_IS_IMMORTAL(s)) {
        // Kept from an earlier runtime, whose finalisation un-interned it: intern this
        // same object again rather than leave it behind for a new copy each start-up.
        KvObject *again = s;
        KvUnicode_InternImmortal(&again);
        if (_KvUnicode_INTERNED(again) == SSTATE_NOT_INTERNED) return s;
        // Like a first-time name: interned with a count that never drops, so tearing
        // the interned table down leaves it to the cache instead of freeing it.
        if (_KvUnicode_INTERNED(again) == SSTATE_INTERNED_IMMORTAL)
            kv::strSetInterned(again, SSTATE_INTERNED_MORTAL);
        *cache = again;
        return again;
    }
    KvObject *fresh = KvUnicode_InternFromString(text);
    if (!fresh) return s ? (KvErr_Clear(), s) : nullptr;
    if (fresh == s) return s;
    if (_KvUnicode_INTERNED(fresh) == SSTATE_NOT_INTERNED) {
        // Interning does not work yet: one uninterned name per cache serves until it
        // does, owned by the cache, so early callers do not each leave a copy behind.
        if (s) {
            Kv_DECREF(fresh);
            return s;
        }
        *cache = fresh;
        return fresh;
    }
    // Shared by every interpreter and kept for the process: it must never go away.
    _Kv_SetImmortal(fresh);
    // An equal name someone else interned as immortal would be freed when the interned
    // table is torn down, leaving the cache dangling; mark it like our own names.
    if (_KvUnicode_INTERNED(fresh) == SSTATE_INTERNED_IMMORTAL)
        kv::strSetInterned(fresh, SSTATE_INTERNED_MORTAL);
    *cache = fresh;
    // The early name goes with the cache's reference; dict keys that still hold it keep
    // it until their dicts are cleared.
    if (s && !KV_IS_IMMORTAL(s)) Kv_DECREF(s);
    return fresh;
}

KvObject *_KvSlotDef_NameObject(KvSlotDef *def) noexcept {
    return _KvSlot_InternedName(&def->name_object, def->name);
}

void **_KvType_SlotPtr(KvTypeObject *type, KvSlotField slot) noexcept {
    return kv::slotPtr(type, slot);
}

int _KvTypes_PrepareSlotTable(KvInterpreterState *interp) noexcept {
    if (interp != &_KvRuntime.main_interpreter) return 0;
    kv::fillSameName();
    return kv::ensureAllNames() ? 0 : -1;
}

KvObject *_KvType_GetSlotWrapperNames(void) noexcept {
    if (!kv::ensureAllNames()) return nullptr;
    KvObject *list = KvList_New(KvSlotDef_COUNT);
    if (!list) return nullptr;
    for (int i = 0; i < KvSlotDef_COUNT; i++) {
        KvObject *name = _KvSlotDefs[i].name_object;
        Kv_INCREF(name);
        if (KvList_SetItem(list, i, name) < 0) {
            Kv_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

int _KvType_AddSlotWrappers(KvTypeObject *type) noexcept {
    using kv::fnAddr;
    KvObject *dict = _KvType_BorrowDict(type);
    if (!dict) {
        KvErr_Format(KvExc_SystemError, "type %s has no dict", type->tp_name);
        return -1;
    }
    KvTypeObject *base = type->tp_base;
    const bool checkInherited = (type->tp_flags & _Kv_TPFLAGS_STATIC_BUILTIN) && base;
    const kv::SuiteBases suites(type);
    const kv::SuiteBases baseSuites(checkInherited ? base : type);
    for (KvSlotDef *row = _KvSlotDefs; row->name; row++) {
        if (!row->wrapper) continue;
        void **ptr = suites.slot(row->slot);
        if (!ptr || !*ptr) continue;
        if (checkInherited) {
            void **bptr = baseSuites.slot(row->slot);
            if (bptr && *bptr == *ptr) {
                bool inherited = true;
                if (kv::isField(row->slot, offsetof(KvTypeObject, tp_hash)))
                    inherited = type->tp_richcompare == base->tp_richcompare;
                else if (kv::isField(row->slot, offsetof(KvTypeObject, tp_richcompare)))
                    inherited = type->tp_hash == base->tp_hash;
                if (inherited) continue;
            }
        }
        KvObject *name = _KvSlotDef_NameObject(row);
        if (!name) return -1;
        int has = KvDict_Contains(dict, name);
        if (has < 0) return -1;
        if (has) continue;
        if (*ptr == fnAddr(&KvObject_HashNotImplemented)) {
            if (KvDict_SetItem(dict, name, Kv_None) < 0) return -1;
            continue;
        }
        // The interned slot name is the object interning the text would give back.
        KvObject *descr = _KvUnicode_INTERNED(name) != SSTATE_NOT_INTERNED
                              ? _KvDescr_NewWrapperNamed(type, row, *ptr, name)
                              : KvDescr_NewWrapper(type, row, *ptr);
        if (!descr) return -1;
        int rc = KvDict_SetItem(dict, name, descr);
        Kv_DECREF(descr);
        if (rc < 0) return -1;
    }
    return 0;
}

void _KvType_InstallDispatchers(KvTypeObject *type) noexcept {
    using kv::fnAddr;
    kv::MroSlotValues resolved;
    const bool haveResolved = resolved.build(type);
    const kv::SuiteBases suites(type);
    for (int g = 0; g < kv::slotGroupCount; g++) {
        const KvSlotDef *head = &_KvSlotDefs[kv::slotGroups[g].head];
        // Most groups have no name anywhere on the MRO: the slot is then emptied (the iterator
        // slot refuses instead), which is what recomputing the group would conclude.
        bool anyFound = !haveResolved;
        for (int r = kv::slotGroups[g].head; !anyFound && r < kv::slotGroups[g].end; r++)
            anyFound = resolved.findRow(r) != nullptr;
        if (anyFound) {
            kv::updateOneGroup(type, head, haveResolved ? &resolved : nullptr);
        } else if (void **ptr = suites.slot(head->slot)) {
            *ptr = kv::isField(head->slot, offsetof(KvTypeObject, tp_iternext))
                       ? fnAddr(&_KvObject_IterNextUnsupported)
                       : nullptr;
        }
    }
}

int _KvType_UpdateSlotGroups(KvTypeObject *type, void *groups) noexcept {
    for (KvSlotDef **g = static_cast<KvSlotDef **>(groups); *g; g++)
        kv::updateOneGroup(type, *g);
    return 0;
}

int _KvType_UpdateSubclassSlots(KvTypeObject *type, KvObject *name,
                                int (*step)(KvTypeObject *, void *), void *data) noexcept {
    if (!_KvType_BorrowSubclassRegistry(type)) return 0;
    KvObject *subs = _KvType_SubclassList(type);
    if (!subs) return -1;
    kv::Ref owner{subs};
    Kv_ssize_t n = KvList_Size(subs);
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *sub = KvList_GetItem(subs, i);
        KvTypeObject *s = reinterpret_cast<KvTypeObject *>(sub);
        kv::Ref hold = kv::Ref::borrow(sub);
        KvObject *dict = _KvType_BorrowDict(s);
        if (dict && KvDict_Check(dict)) {
            int has = KvDict_Contains(dict, name);
            if (has < 0) return -1;
            if (has) continue;   // the subclass overrides the name: its slots stay
        }
        if (step(s, data) < 0) return -1;
        if (_KvType_UpdateSubclassSlots(s, name, step, data) < 0) return -1;
    }
    return 0;
}

int _KvType_UpdateSlot(KvTypeObject *type, KvObject *name) noexcept {
    if (!kv::ensureAllNames()) return -1;
    KvSlotDef *groups[10];
    int n = 0;
    for (KvSlotDef *row = _KvSlotDefs; row->name && n < 9; row++) {
        if (row->name_object != name) continue;
        KvSlotDef *head = row;
        while (head > _KvSlotDefs && kv::sameField((head - 1)->slot, head->slot)) head--;
        groups[n++] = head;
    }
    groups[n] = nullptr;
    if (n == 0) return 0;
    _KvType_UpdateSlotGroups(type, groups);
    return _KvType_UpdateSubclassSlots(type, name, _KvType_UpdateSlotGroups, groups);
}

}  // extern "C"

extern "C" void _KvSlot_KeepNamesAcrossFinalization(void) noexcept {
    // Code that interned an equal name as immortal after ours was made would have the
    // interned table free it when torn down, while the table still points at it.
    for (KvSlotDef *row = _KvSlotDefs; row->name; row++) {
        KvObject *s = row->name_object;
        if (s && KV_IS_IMMORTAL(s) && _KvUnicode_INTERNED(s) == SSTATE_INTERNED_IMMORTAL)
            kv::strSetInterned(s, SSTATE_INTERNED_MORTAL);
    }
}
