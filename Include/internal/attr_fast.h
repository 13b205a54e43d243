// Include/internal/attr_fast.h: the evaluation loop's in-line reads of instance attributes.
// Attribute values are mostly mortal objects (floats, instances, lists), so taking a reference
// is laid out as the straight path and the immortal case (small ints, None, interned str)
// branches; the general kvRefNew keeps the opposite layout for constants.
#pragma once

#include "internal/dict.h"
#include "internal/specialize.h"

/// A new stack reference to o, as kvRefNew gives it, with the count increment in line.
KV_ALWAYS_INLINE KvTaggedRef kvRefNewMostlyMortal(KvObject *o) {
    uint32_t c = o->ob_refcount;
    uintptr_t bits = reinterpret_cast<uintptr_t>(o);
    if (__builtin_expect(static_cast<int32_t>(c) >= 0, 1)) {  // the test of kvObjectIsImmortal
        o->ob_refcount = c + 1;
        return KvTaggedRef{bits};
    }
    return KvTaggedRef{bits | kvTagBorrowed};
}

/// Drops a stack reference known to hold an object (never null, the error marker or a tagged
/// int): only the borrowed bit is tested, as kvRefClose would after its other tests.
KV_ALWAYS_INLINE void kvRefCloseObject(KvTaggedRef r) {
    if (!(r.bits & 1)) Kv_DECREF(reinterpret_cast<KvObject *>(r.bits));
}

/// The attribute that the LOAD_ATTR_INSTANCE_VALUE at `instr` reads from `owner`'s inline
/// values when all its guards hold (borrowed), else null: the one statement of those guards,
/// for the handler and for the local load that does the read in its place.
KV_ALWAYS_INLINE KvObject *instanceValueAt(KvObject *owner, const uint16_t *instr) {
    KvTypeObject *tp = KV_TYPE(owner);
    if (!kv::versionMatches(tp->tp_version_tag, kv::readU32(instr + kv::kLoadAttrVersion))) return nullptr;
    KvSplitValues *values = kv::inlineValues(owner);
    if (!values->sv_valid) return nullptr;
    uint16_t offset = instr[kv::kLoadAttrIndex];
    // Instances made before the class's shared keys grew have fewer value slots.
    if (offset >= tp->tp_basicsize + 8 + 8 * static_cast<Kv_ssize_t>(values->sv_capacity)) return nullptr;
    return *reinterpret_cast<KvObject **>(reinterpret_cast<char *>(owner) + offset);
}
