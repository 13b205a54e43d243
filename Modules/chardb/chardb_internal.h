// Modules/chardb/chardb_internal.h: what the parts of the chardb module share: record lookups,
// the two views (current data and Unicode 3.2.0) and the functions of each part.
#pragma once

#include "Kavrel.h"
#include "chardb_lists.h"
#include "chardb_tables.h"

namespace kv::chardb {

/// The 3.2.0 view object: the same questions answered through the change records.
struct UcdObject {
    KvObject ob_base;
    const char *version;
    const ChangeRecord *(*getRecord)(Kv_UCS4 c);
    Kv_UCS4 (*normalization)(Kv_UCS4 c);  // replacement during decomposition, or 0
};

struct ModuleState {
    KvObject *segmentType;
    KvObject *iteratorType;
};

inline const PropRecord &record(Kv_UCS4 c) noexcept {
    if (c >= 0x110000) return kPropRecords[0];
    return kPropRecords[kPropIndex2[(static_cast<uint32_t>(kPropIndex1[c >> kPropShift]) << kPropShift) +
                                    (c & ((1u << kPropShift) - 1))]];
}

/// The 3.2.0 view when self is not a module (module functions get the module as self).
inline const UcdObject *viewOf(KvObject *self) noexcept {
    return self && !KvModule_Check(self) ? reinterpret_cast<const UcdObject *>(self) : nullptr;
}

/// True when the view has c unassigned (characters added after its version).
inline bool unassignedIn(const UcdObject *view, Kv_UCS4 c) noexcept {
    return view && view->getRecord(c)->category == 0;
}

inline bool isAliasCode(Kv_UCS4 c) noexcept { return c >= kAliasBase && c < kAliasBase + static_cast<unsigned>(kAliasCount); }
inline bool isNamedSeqCode(Kv_UCS4 c) noexcept {
    return c >= kNamedSeqBase && c < kNamedSeqBase + static_cast<unsigned>(kNamedSeqCount);
}

/// The character of a one-character str argument, or false with TypeError set. withDefault
/// selects the "argument 1" wording of functions that also take a default.
bool charArg(const char *fname, KvObject *arg, bool withDefault, Kv_UCS4 *out) noexcept;

/// Decomposition record of c (header word first), or null; the 3.2.0 view has none for
/// characters it does not know.
const uint32_t *decompositionOf(const UcdObject *view, Kv_UCS4 c) noexcept;

// Normalization (chardb_normalize.cpp).
KvObject *normalize(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *isNormalized(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;

// Names (chardb_names.cpp).
KvObject *name(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *lookup(KvObject *self, KvObject *arg) noexcept;
/// A capsule around the name interface record (no destructor: the record is static).
KvObject *newNameCapsule() noexcept;

// Grapheme clusters (chardb_graphemes.cpp).
KvObject *graphemeClusterBreak(KvObject *self, KvObject *arg) noexcept;
KvObject *indicConjunctBreak(KvObject *self, KvObject *arg) noexcept;
KvObject *extendedPictographic(KvObject *self, KvObject *arg) noexcept;
KvObject *iterGraphemes(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;
/// Creates the Segment and GraphemeBreakIterator types of the module into its state; -1 on error.
int addGraphemeTypes(KvObject *module, ModuleState *st) noexcept;

}  // namespace kv::chardb
