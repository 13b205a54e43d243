// Modules/chardb/chardb_graphemes.cpp: the grapheme cluster properties and the extended
// grapheme cluster iterator with its Segment objects.
// The iterator carries three small state machines across characters (emoji ZWJ sequences,
// Indic conjuncts, regional-indicator pairs), so each boundary decision looks at one pair of
// break classes plus those states and never scans back.

#include "chardb_internal.h"
#include "structmember.h"

namespace kv::chardb {
namespace {

// Splits a str into extended grapheme clusters and answers three property queries about single
// characters. iterGraphemes fixes the range and resets the states; each iteratorNext call has
// nextBoundary read forward to the next break and wraps the stretch in a Segment, which holds the
// whole text and two offsets. The states stay in the iterator between calls, because the character
// that reveals a boundary has already been fed to them as the first of the following cluster.
// addGraphemeTypes must have filled the module state before an iterator can be made.
enum Gcb : uint8_t { Other, Prepend, CR, LF, Control, Extend, RegionalIndicator, SpacingMark, L, V, T, LV, LVT, ZWJ };
// The values are compared with the generated records and follow the order of kConjunctBreakNames,
// as Gcb follows kGraphemeBreakNames, so enum and list must change together. IncbExtend needs its
// own spelling because Extend is already an enumerator of Gcb in the same scope.
enum Incb : uint8_t { None, Linker, Consonant, IncbExtend };

// Holds a reference to the whole source str; the text of the cluster is cut out only when str()
// asks for it.
struct SegmentObject {
    KvObject ob_base;
    KvObject *str;
    Kv_ssize_t start, end;
};

// Before the first step pos equals segmentStart; after a boundary is found pos is one past it,
// since the character there has been read.
struct IteratorObject {
    KvObject ob_base;
    KvObject *str;
    Kv_ssize_t segmentStart, pos, end;
    int prevGcb;
    int pictState;    // 0 none, 1 pictographic + Extend*, 2 ... + ZWJ, 3 pictographic after 2
    int conjunctState;  // 0 none, 1 Consonant + Extend*, 2 ... with a Linker, 3 Consonant after 2
    // True when the current run of RegionalIndicator characters, counting the latest one read, has
    // odd length.
    bool riOdd;
};

// ---- Segment -----------------------------------------------------------------------

// Segments and iterators both hold their text and their heap type.
template <typename T>
void deallocHoldingStr(KvObject *self) noexcept {
    // The type is fetched first because self is gone by the time its reference is dropped.
    // Untracking comes before the clear so that the collector cannot meet a half-dismantled
    // object.
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(reinterpret_cast<T *>(self)->str);
    KvObject_GC_Del(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Instances of a heap type own a reference to it, so the type is visited along with the text.
template <typename T>
int traverseHoldingStr(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(reinterpret_cast<T *>(self)->str);
    return 0;
}

KvObject *segmentStr(KvObject *self) noexcept {
    auto *s = reinterpret_cast<SegmentObject *>(self);
    return KvUnicode_Substring(s->str, s->start, s->end);
}

KvObject *segmentRepr(KvObject *self) noexcept {
    auto *s = reinterpret_cast<SegmentObject *>(self);
    return KvUnicode_FromFormat("<Segment %zd:%zd>", s->start, s->end);
}

KvMemberEntry segmentMembers[] = {
    {"start", Kv_T_KVSSIZET, offsetof(SegmentObject, start), Kv_READONLY, "grapheme start"},
    {"end", Kv_T_KVSSIZET, offsetof(SegmentObject, end), Kv_READONLY, "grapheme end"},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry segmentSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(deallocHoldingStr<SegmentObject>)},
    {Kv_tp_traverse, reinterpret_cast<void *>(traverseHoldingStr<SegmentObject>)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_str, reinterpret_cast<void *>(segmentStr)},
    {Kv_tp_repr, reinterpret_cast<void *>(segmentRepr)},
    {Kv_tp_members, segmentMembers},
    {0, nullptr},
};

// Scripts cannot call this type; iteratorNext allocates the instances directly and fills in the
// fields.
KvType_Spec segmentSpec = {"chardb.Segment", static_cast<int32_t>(sizeof(SegmentObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                               Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                           segmentSlots};

// ---- the iterator ------------------------------------------------------------------

/// The index of the next cluster boundary after the segment start.
Kv_ssize_t nextBoundary(IteratorObject *it) noexcept {
    // A later call resumes at segmentStart + 1 with the states already covering segmentStart. If
    // the last boundary fell on the final character, the loop does not run and end is returned.
    while (it->pos < it->end) {
        const PropRecord &r = record(KvUnicode_READ_CHAR(it->str, it->pos));
        int g = r.graphemeBreak, k = r.conjunctBreak;
        // Pictographic, ZWJ, pictographic gives 1, 2, 3, and state 3 suppresses the break. From 3
        // a further ZWJ leads back to 2, so longer chains also stay whole.
        if (r.pictographic) it->pictState = it->pictState == 2 ? 3 : 1;
        else if (it->pictState == 1 || it->pictState == 3) it->pictState = g == Extend ? 1 : g == ZWJ ? 2 : 0;
        else it->pictState = 0;
        // Four indicators in a row give true, false, true, false: the second joins the first, the
        // third starts a new cluster and the fourth joins it.
        it->riOdd = g == RegionalIndicator && !it->riOdd;
        // Consonant, Linker, Consonant gives 1, 2, 3 and stays together. Consonant, IncbExtend,
        // Consonant gives 1, 1, 1, so this rule does not join them. A Linker after state 3 returns
        // to 2 and lets the conjunct go on.
        switch (k) {
        case Consonant: it->conjunctState = it->conjunctState == 2 ? 3 : 1; break;
        case Linker: it->conjunctState = it->conjunctState ? 2 : 0; break;
        case IncbExtend: it->conjunctState = it->conjunctState == 2 ? 2 : it->conjunctState ? 1 : 0; break;
        default: it->conjunctState = 0; break;
        }
        int p = it->prevGcb;
        it->prevGcb = g;
        // Reached only for the first character of the whole range, which has no predecessor to be
        // compared with; the states still have to take it in.
        if (it->pos == it->segmentStart) {
            ++it->pos;
            continue;
        }
        bool boundary;
        // The first matching rule wins, so the order matters. CR is tested first to keep CR LF
        // together, and the control tests precede the Extend test so that an Extend after a
        // control starts its own cluster.
        if (p == CR) boundary = g != LF;
        else if (p == LF || p == Control) boundary = true;
        else if (g == CR || g == LF || g == Control) boundary = true;
        else if (p == L && (g == L || g == V || g == LV || g == LVT)) boundary = false;
        else if ((p == V || p == LV) && (g == V || g == T)) boundary = false;
        else if ((p == T || p == LVT) && g == T) boundary = false;
        else if (g == Extend || g == SpacingMark || g == ZWJ) boundary = false;
        else if (p == Prepend) boundary = false;
        else if (it->conjunctState == 3) boundary = false;
        else if (it->pictState == 3) boundary = false;
        else if (p == RegionalIndicator && g == RegionalIndicator && !it->riOdd) boundary = false;
        else boundary = true;
        if (boundary) {
            Kv_ssize_t b = it->pos;
            it->segmentStart = b;
            ++it->pos;  // the character at the boundary is already in the states
            return b;
        }
        ++it->pos;
    }
    // Moving segmentStart to end is what makes the next iteratorNext call stop.
    it->segmentStart = it->end;
    return it->end;
}

KvObject *iteratorNext(KvObject *self) noexcept {
    auto *it = reinterpret_cast<IteratorObject *>(self);
    // Null without an exception set ends the iteration. This also covers an empty range and a
    // start beyond end.
    if (it->segmentStart >= it->end) return nullptr;
    // Saved before the call because nextBoundary overwrites segmentStart with the boundary it
    // finds.
    Kv_ssize_t start = it->segmentStart;
    Kv_ssize_t end = nextBoundary(it);
    auto *st = static_cast<ModuleState *>(KvType_GetModuleState(KV_TYPE(self)));
    if (!st) return nullptr;
    SegmentObject *seg = KvObject_GC_New(SegmentObject, reinterpret_cast<KvTypeObject *>(st->segmentType));
    if (!seg) return nullptr;
    seg->str = Kv_NewRef(it->str);
    seg->start = start;
    seg->end = end;
    // Tracked only after str is set, since the traverse function reads that field.
    KvObject_GC_Track(seg);
    return reinterpret_cast<KvObject *>(seg);
}

KvSlotEntry iteratorSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(deallocHoldingStr<IteratorObject>)},
    {Kv_tp_traverse, reinterpret_cast<void *>(traverseHoldingStr<IteratorObject>)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_iter, reinterpret_cast<void *>(KvObject_SelfIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(iteratorNext)},
    {0, nullptr},
};

KvType_Spec iteratorSpec = {"chardb.GraphemeBreakIterator", static_cast<int32_t>(sizeof(IteratorObject)), 0,
                            Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                                Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                            iteratorSlots};

}  // namespace

KvObject *graphemeClusterBreak(KvObject *, KvObject *arg) noexcept {
    Kv_UCS4 c;
    if (!charArg("grapheme_cluster_break", arg, false, &c)) return nullptr;
    // The break class is used directly as an index into the name list.
    return KvUnicode_FromString(kGraphemeBreakNames[record(c).graphemeBreak]);
}

KvObject *indicConjunctBreak(KvObject *, KvObject *arg) noexcept {
    Kv_UCS4 c;
    if (!charArg("indic_conjunct_break", arg, false, &c)) return nullptr;
    return KvUnicode_FromString(kConjunctBreakNames[record(c).conjunctBreak]);
}

KvObject *extendedPictographic(KvObject *, KvObject *arg) noexcept {
    Kv_UCS4 c;
    if (!charArg("extended_pictographic", arg, false, &c)) return nullptr;
    return KvBool_FromLong(record(c).pictographic);
}

KvObject *iterGraphemes(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("iter_graphemes", nargs, 1, 3)) return nullptr;
    KvObject *str = args[0];
    if (!KvUnicode_Check(str)) {
        _KvArg_BadArgument("iter_graphemes", "argument 1", "str", str);
        return nullptr;
    }
    Kv_ssize_t start = 0, end = KV_SSIZE_T_MAX;
    // Plain index conversion, not the slice one: a float is refused by the index protocol and an
    // int past the signed size range overflows instead of being clamped.
    if (nargs > 1) {
        start = KvNumber_AsSsize_t(args[1], KvExc_OverflowError);
        // -1 is also a legal index, so only a pending exception tells failure from value.
        if (start == -1 && KvErr_Occurred()) return nullptr;
    }
    if (nargs > 2) {
        end = KvNumber_AsSsize_t(args[2], KvExc_OverflowError);
        if (end == -1 && KvErr_Occurred()) return nullptr;
    }
    Kv_ssize_t n = KvUnicode_GET_LENGTH(str);
    // Clamping to the length comes before the negative adjustment. With a length of 5, end 9
    // becomes 5, end -2 becomes 3 and end -8 becomes 0.
    if (end > n) end = n;
    if (end < 0) {
        end += n;
        if (end < 0) end = 0;
    }
    // A start beyond the length is left as it is; it is then not below end, and the iterator
    // yields nothing.
    if (start < 0) {
        start += n;
        if (start < 0) start = 0;
    }
    auto *st = static_cast<ModuleState *>(KvModule_GetState(module));
    if (!st) return nullptr;
    IteratorObject *it = KvObject_GC_New(IteratorObject, reinterpret_cast<KvTypeObject *>(st->iteratorType));
    if (!it) return nullptr;
    it->str = Kv_NewRef(str);
    it->segmentStart = it->pos = start;
    it->end = end;
    // The allocation does not set these fields, so each state is given its neutral value by hand.
    it->prevGcb = 0;
    it->pictState = it->conjunctState = 0;
    it->riOdd = false;
    KvObject_GC_Track(it);
    return reinterpret_cast<KvObject *>(it);
}

// If the second type fails, the first stays in the state, where moduleClear releases it.
int addGraphemeTypes(KvObject *module, ModuleState *st) noexcept {
    st->segmentType = KvType_FromModuleAndSpec(module, &segmentSpec, nullptr);
    if (!st->segmentType) return -1;
    st->iteratorType = KvType_FromModuleAndSpec(module, &iteratorSpec, nullptr);
    return st->iteratorType ? 0 : -1;
}

}  // namespace kv::chardb
