// Objects/abstract_sequence.cpp: the sequence and mapping protocols. Dicts never count as
// sequences (their subscript takes keys, not indexes); classes that only define
// arithmetic special methods still concatenate and repeat through the number suite.

#include "internal/call.h"

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode.h"


namespace kv {
namespace {

// Carries out sequence and mapping operations on arbitrary objects by dispatching to the slots of
// their type, with fallbacks through the number suite, iteration or named methods. Each size or
// index function uses its own suite to do the work and looks at the other one only to choose a
// clearer TypeError. Conversions and searches drive an iterator, and optional lookups turn a
// KeyError into a plain "absent" result. Callers get null or -1 with an exception set on failure,
// except in the two HasKey functions that report the error and answer 0.
KvSequenceSuite *seqOf(KvObject *o) noexcept { return KV_TYPE(o)->tp_as_seq; }
KvMappingSuite *mapOf(KvObject *o) noexcept { return KV_TYPE(o)->tp_as_map; }
const char *typeName(KvObject *o) noexcept { return KV_TYPE(o)->tp_name; }

// Matches the two types themselves, not their subclasses. A subclass may override item access or
// keys(), so it has to take the generic route instead of the direct KvDict calls.
bool isExactDict(KvObject *o) noexcept { return KV_IS_TYPE(o, &KvDict_Type) || KV_IS_TYPE(o, &KvFrozenDict_Type); }

}  // namespace
}  // namespace kv

// ---- sequences ---------------------------------------------------------------------------

extern "C" int KvSequence_Check(KvObject *s) noexcept {
    // The type is read without a null check, so s must be a real object.
    if (KvType_FastSubclass(KV_TYPE(s), Kv_TPFLAGS_DICT_SUBCLASS)) return 0;
    KvSequenceSuite *m = kv::seqOf(s);
    // Having sq_item is the whole test; a type passes without a length slot.
    return m && m->sq_item;
}

extern "C" Kv_ssize_t KvSequence_Size(KvObject *s) noexcept {
    if (!s) return kv::nullArgumentInt();
    KvSequenceSuite *m = kv::seqOf(s);
    if (m && m->sq_length) return m->sq_length(s);
    KvMappingSuite *mp = kv::mapOf(s);
    // The mapping length is deliberately not used as a fallback; its presence only selects the
    // message.
    if (mp && mp->mp_length)
        KvErr_Format(KvExc_TypeError, "%.200s is not a sequence", kv::typeName(s));
    else
        KvErr_Format(KvExc_TypeError, "object of type '%.200s' has no len()", kv::typeName(s));
    return -1;
}

extern "C" Kv_ssize_t KvSequence_Length(KvObject *s) noexcept { return KvSequence_Size(s); }

extern "C" KvObject *KvSequence_Concat(KvObject *s, KvObject *o) noexcept {
    if (!s || !o) return kv::nullArgument();
    KvSequenceSuite *m = kv::seqOf(s);
    // The type's own concatenation slot decides alone; its errors and results are returned as they
    // are, with no second attempt through the number suite.
    if (m && m->sq_concat) return m->sq_concat(s, o);
    // Both operands must look like sequences before addition is tried, otherwise two plain numbers
    // would be summed instead of rejected.
    if (KvSequence_Check(s) && KvSequence_Check(o)) {
        KvObject *result = _KvNumber_BinarySlotDispatch(s, o, KV_NB_SLOT(nb_add));
        // A null result from a raised exception also differs from Kv_NotImplemented and is
        // returned here, which keeps the original exception. Only the "no handler" marker falls
        // through, and its reference must be dropped.
        if (result != Kv_NotImplemented) return result;
        Kv_DECREF(result);
    }
    KvErr_Format(KvExc_TypeError, "'%.200s' object can't be concatenated", kv::typeName(s));
    return nullptr;
}

extern "C" KvObject *KvSequence_Repeat(KvObject *o, Kv_ssize_t count) noexcept {
    if (!o) return kv::nullArgument();
    KvSequenceSuite *m = kv::seqOf(o);
    if (m && m->sq_repeat) return m->sq_repeat(o, count);
    if (KvSequence_Check(o)) {
        // The number dispatch works on objects, so the native count is boxed first; the Ref
        // releases it on each way out.
        kv::Ref n{KvLong_FromSsize_t(count)};
        if (!n) return nullptr;
        KvObject *result = _KvNumber_BinarySlotDispatch(o, n.get(), KV_NB_SLOT(nb_multiply));
        if (result != Kv_NotImplemented) return result;
        Kv_DECREF(result);
    }
    KvErr_Format(KvExc_TypeError, "'%.200s' object can't be repeated", kv::typeName(o));
    return nullptr;
}

// Prefers the in-place slot, then plain concatenation, then the number suite. The result may be a
// different object from s, so callers must continue with the returned reference.
extern "C" KvObject *KvSequence_InPlaceConcat(KvObject *s, KvObject *o) noexcept {
    if (!s || !o) return kv::nullArgument();
    KvSequenceSuite *m = kv::seqOf(s);
    if (m && m->sq_inplace_concat) return m->sq_inplace_concat(s, o);
    if (m && m->sq_concat) return m->sq_concat(s, o);
    if (KvSequence_Check(s) && KvSequence_Check(o)) {
        // Passes both the in-place and the plain addition slot, so classes that define only
        // ordinary addition can still take part.
        KvObject *result = _KvNumber_InPlaceSlotDispatch(s, o, KV_NB_SLOT(nb_inplace_add), KV_NB_SLOT(nb_add));
        if (result != Kv_NotImplemented) return result;
        Kv_DECREF(result);
    }
    KvErr_Format(KvExc_TypeError, "'%.200s' object can't be concatenated", kv::typeName(s));
    return nullptr;
}

// Follows the same order as KvSequence_InPlaceConcat, with the count boxed as an int only if
// neither repeat slot exists.
extern "C" KvObject *KvSequence_InPlaceRepeat(KvObject *o, Kv_ssize_t count) noexcept {
    if (!o) return kv::nullArgument();
    KvSequenceSuite *m = kv::seqOf(o);
    if (m && m->sq_inplace_repeat) return m->sq_inplace_repeat(o, count);
    if (m && m->sq_repeat) return m->sq_repeat(o, count);
    if (KvSequence_Check(o)) {
        kv::Ref n{KvLong_FromSsize_t(count)};
        if (!n) return nullptr;
        KvObject *result =
            _KvNumber_InPlaceSlotDispatch(o, n.get(), KV_NB_SLOT(nb_inplace_multiply), KV_NB_SLOT(nb_multiply));
        if (result != Kv_NotImplemented) return result;
        Kv_DECREF(result);
    }
    KvErr_Format(KvExc_TypeError, "'%.200s' object can't be repeated", kv::typeName(o));
    return nullptr;
}

namespace kv {
namespace {
/// A negative index counts from the end when the sequence knows its length.
bool adjustIndex(KvObject *s, KvSequenceSuite *m, Kv_ssize_t *i) noexcept {
    // The length is added once and no range check is made. With length 5, -1 becomes 4, while -7
    // becomes -2 and is left for the item slot to deal with. Without sq_length the negative index
    // reaches the slot unchanged. m must not be null.
    if (*i < 0 && m->sq_length) {
        Kv_ssize_t l = m->sq_length(s);
        // A failing length call has already set the exception, so callers just return their error
        // value.
        if (l < 0) return false;
        *i += l;
    }
    return true;
}
}  // namespace
}  // namespace kv

extern "C" KvObject *KvSequence_GetItem(KvObject *s, Kv_ssize_t i) noexcept {
    if (!s) return kv::nullArgument();
    KvSequenceSuite *m = kv::seqOf(s);
    if (m && m->sq_item) {
        // Passes the address of the local i, so the slot below sees the adjusted index.
        if (!kv::adjustIndex(s, m, &i)) return nullptr;
        return m->sq_item(s, i);
    }
    KvMappingSuite *mp = kv::mapOf(s);
    // The operation has already failed at this point; a subscript slot only means the object is
    // better described as not being a sequence.
    if (mp && mp->mp_subscript)
        KvErr_Format(KvExc_TypeError, "%.200s is not a sequence", kv::typeName(s));
    else
        KvErr_Format(KvExc_TypeError, "'%.200s' object does not support indexing", kv::typeName(s));
    return nullptr;
}

extern "C" int KvSequence_SetItem(KvObject *s, Kv_ssize_t i, KvObject *o) noexcept {
    if (!s) return kv::nullArgumentInt();
    KvSequenceSuite *m = kv::seqOf(s);
    if (m && m->sq_ass_item) {
        if (!kv::adjustIndex(s, m, &i)) return -1;
        // o is passed on unchecked, and a null o makes the same slot call that KvSequence_DelItem
        // makes.
        return m->sq_ass_item(s, i, o);
    }
    KvMappingSuite *mp = kv::mapOf(s);
    if (mp && mp->mp_ass_subscript)
        KvErr_Format(KvExc_TypeError, "%.200s is not a sequence", kv::typeName(s));
    else
        KvErr_Format(KvExc_TypeError, "'%.200s' object does not support item assignment", kv::typeName(s));
    return -1;
}

// Deletion has no slot of its own: it is sq_ass_item with a null value, so a type implementing
// that slot must handle both cases.
extern "C" int KvSequence_DelItem(KvObject *s, Kv_ssize_t i) noexcept {
    if (!s) return kv::nullArgumentInt();
    KvSequenceSuite *m = kv::seqOf(s);
    if (m && m->sq_ass_item) {
        if (!kv::adjustIndex(s, m, &i)) return -1;
        return m->sq_ass_item(s, i, nullptr);
    }
    KvMappingSuite *mp = kv::mapOf(s);
    if (mp && mp->mp_ass_subscript)
        KvErr_Format(KvExc_TypeError, "%.200s is not a sequence", kv::typeName(s));
    else
        KvErr_Format(KvExc_TypeError, "'%.200s' object doesn't support item deletion", kv::typeName(s));
    return -1;
}

// Slicing goes through the mapping subscript with a slice object, not through the sequence suite.
// The bounds are passed as given; negative values are not adjusted here.
extern "C" KvObject *KvSequence_GetSlice(KvObject *s, Kv_ssize_t i1, Kv_ssize_t i2) noexcept {
    if (!s) return kv::nullArgument();
    KvMappingSuite *mp = kv::mapOf(s);
    if (mp && mp->mp_subscript) {
        kv::Ref slice{_KvSlice_FromIndices(i1, i2)};
        if (!slice) return nullptr;
        return mp->mp_subscript(s, slice.get());
    }
    KvErr_Format(KvExc_TypeError, "'%.200s' object is unsliceable", kv::typeName(s));
    return nullptr;
}

namespace kv {
namespace {
// Shared by slice assignment and deletion; a null o means delete, both for the slot and for the
// choice of message. s must already be checked for null.
int assignSlice(KvObject *s, Kv_ssize_t i1, Kv_ssize_t i2, KvObject *o) noexcept {
    KvMappingSuite *mp = mapOf(s);
    if (mp && mp->mp_ass_subscript) {
        Ref slice{_KvSlice_FromIndices(i1, i2)};
        if (!slice) return -1;
        return mp->mp_ass_subscript(s, slice.get(), o);
    }
    KvErr_Format(KvExc_TypeError,
                 o ? "'%.200s' object doesn't support slice assignment" : "'%.200s' object doesn't support slice deletion",
                 typeName(s));
    return -1;
}
}  // namespace
}  // namespace kv

extern "C" int KvSequence_SetSlice(KvObject *s, Kv_ssize_t i1, Kv_ssize_t i2, KvObject *o) noexcept {
    if (!s) return kv::nullArgumentInt();
    // A null o is not rejected, so it has the same effect as KvSequence_DelSlice.
    return kv::assignSlice(s, i1, i2, o);
}

extern "C" int KvSequence_DelSlice(KvObject *s, Kv_ssize_t i1, Kv_ssize_t i2) noexcept {
    if (!s) return kv::nullArgumentInt();
    return kv::assignSlice(s, i1, i2, nullptr);
}

namespace kv {
namespace {
/// Collected item references: 8 on the native stack, then a growing memory block whose
/// references the tuple takes over at the end.
class ItemCollector {
public:
    // Releases whatever is still held, which covers early returns in the middle of an iteration.
    // After toTuple the count is zero, so only a heap block remains to be freed.
    ~ItemCollector() {
        for (Kv_ssize_t i = 0; i < n_; i++) Kv_DECREF(items_[i]);
        if (items_ != small_) KvMem_Free(items_);
    }
    int push(KvObject *item) noexcept {   // steals item
        if (n_ == cap_ && grow() < 0) {
            // The item is consumed even on failure, so the caller must not release it after a
            // push, whatever the outcome.
            Kv_DECREF(item);
            return -1;
        }
        items_[n_++] = item;
        return 0;
    }
    /// A tuple that owns the collected references; the collector is empty afterwards.
    KvObject *toTuple() noexcept {
        KvObject *t = _KvTuple_FromArraySteal(items_, n_);
        // Stolen on success and released by the tuple code on failure.
        n_ = 0;
        return t;
    }

private:
    // Doubles the capacity: the ninth push moves from 8 to 16 slots, the seventeenth to 32. On
    // failure items_ and cap_ are untouched, so the destructor can still release everything
    // collected so far.
    int grow() noexcept {
        Kv_ssize_t cap = cap_ * 2;
        // Checked before the multiplication below, so the byte count can't exceed KV_SSIZE_T_MAX.
        if (cap > KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(KvObject *))) {
            KvErr_NoMemory();
            return -1;
        }
        // The inline array was not allocated by KvMem and must never be passed to KvMem_Realloc,
        // hence the separate first allocation.
        void *p = items_ == small_ ? KvMem_Malloc(static_cast<size_t>(cap) * sizeof(KvObject *))
                                   : KvMem_Realloc(items_, static_cast<size_t>(cap) * sizeof(KvObject *));
        // The new pointer is kept apart from items_ until it is known to be valid; overwriting
        // items_ with null would lose the old block and its references.
        if (!p) {
            KvErr_NoMemory();
            return -1;
        }
        // Only the move off the native stack needs a copy, because realloc carries the contents
        // over. The array is full whenever grow runs, so copying all of it is right.
        if (items_ == small_) std::memcpy(p, small_, sizeof small_);
        items_ = static_cast<KvObject **>(p);
        cap_ = cap;
        return 0;
    }
    KvObject *small_[8];
    // Points at small_ or at a heap block; comparing it with small_ is how the class knows whether
    // there is memory to free.
    KvObject **items_ = small_;
    // The first n_ entries of items_ are owned references; entries beyond that are uninitialised
    // and must not be read.
    Kv_ssize_t n_ = 0;
    // Must match the length of small_, since push relies on it to stop before the end of the
    // array.
    Kv_ssize_t cap_ = 8;
};
}  // namespace
}  // namespace kv

extern "C" KvObject *KvSequence_Tuple(KvObject *v) noexcept {
    if (!v) return kv::nullArgument();
    // An exact tuple is returned itself with a new reference. A tuple subclass is not an exact
    // match, so it is iterated into a new tuple.
    if (KvTuple_CheckExact(v)) return Kv_NEWREF(v);
    if (KV_IS_TYPE(v, &KvList_Type)) return KvList_AsTuple(v);
    kv::Ref it{KvObject_GetIter(v)};
    if (!it) return nullptr;
    kv::ItemCollector items;
    for (;;) {
        KvObject *item = KvIter_Next(it.get());
        if (!item) {
            // KvIter_Next returns null both at the end and on error; without this check a failed
            // iteration would yield a truncated tuple.
            if (KvErr_Occurred()) return nullptr;
            break;
        }
        if (items.push(item) < 0) return nullptr;
    }
    return items.toTuple();
}

// Builds a new list even if v is already one, so the caller can change the result without
// affecting v. If extending fails, the Ref discards the partly filled list.
extern "C" KvObject *KvSequence_List(KvObject *v) noexcept {
    if (!v) return kv::nullArgument();
    kv::Ref result{KvList_New(0)};
    if (!result) return nullptr;
    if (_KvList_ExtendFromIterable(result.get(), v) < 0) return nullptr;
    return result.release();
}

// Lists and tuples come back as they are, so the result may be the caller's own object and should
// not be modified; anything else is copied into a list.
extern "C" KvObject *KvSequence_Fast(KvObject *v, const char *m) noexcept {
    if (!v) return kv::nullArgument();
    if (KV_IS_TYPE(v, &KvList_Type) || KvTuple_CheckExact(v)) return Kv_NEWREF(v);
    kv::Ref it{KvObject_GetIter(v)};
    if (!it) {
        // Obtaining the iterator separately limits the caller's message m to the "not iterable"
        // case. A TypeError raised later, while items are being read, keeps its own text.
        if (KvErr_ExceptionMatches(KvExc_TypeError)) KvErr_SetString(KvExc_TypeError, m);
        return nullptr;
    }
    return KvSequence_List(it.get());
}

// One loop serves three searches. Looking for b in [a, b, b], COUNT returns 2, INDEX returns 1
// because n has passed one item, and CONTAINS returns 1 at the first match. Errors give -1.
extern "C" Kv_ssize_t _KvSequence_ScanForItem(KvObject *seq, KvObject *obj, int operation) noexcept {
    if (!seq || !obj) return kv::nullArgumentInt();
    kv::Ref it{KvObject_GetIter(seq)};
    if (!it) {
        // Only a TypeError is reworded; any other exception raised while getting the iterator is
        // kept.
        if (KvErr_ExceptionMatches(KvExc_TypeError)) {
            KvErr_Format(KvExc_TypeError,
                         operation == KV_ITERSEARCH_CONTAINS ? "argument of type '%.200s' is not a container or iterable"
                                                             : "argument of type '%.200s' is not iterable",
                         kv::typeName(seq));
        }
        return -1;
    }
    Kv_ssize_t n = 0;
    bool wrapped = false;
    for (;;) {
        KvObject *item = KvIter_Next(it.get());
        if (!item) {
            if (KvErr_Occurred()) return -1;
            break;
        }
        int cmp = KvObject_RichCompareBool(item, obj, KvCmp_EQUAL);
        // Released before the comparison result is examined, so the error and match returns don't
        // leak the item.
        Kv_DECREF(item);
        // The comparison can run user code and raise, which ends the search instead of counting as
        // unequal.
        if (cmp < 0) return -1;
        if (cmp > 0) {
            switch (operation) {
            case KV_ITERSEARCH_COUNT:
                // Tested before the increment, so the counter never passes its maximum.
                if (n == KV_SSIZE_T_MAX) {
                    KvErr_SetString(KvExc_OverflowError, "count exceeds C integer size");
                    return -1;
                }
                n++;
                break;
            case KV_ITERSEARCH_INDEX:
                if (wrapped) {
                    KvErr_SetString(KvExc_OverflowError, "index exceeds C integer size");
                    return -1;
                }
                return n;
            case KV_ITERSEARCH_CONTAINS:
                return 1;
            }
        } else if (operation == KV_ITERSEARCH_INDEX) {
            if (n == KV_SSIZE_T_MAX) wrapped = true;
            n++;
        }
    }
    // An index search leaves the loop only when nothing matched, and n then holds the number of
    // items seen, so it must not be returned.
    if (operation == KV_ITERSEARCH_INDEX) {
        KvErr_SetString(KvExc_ValueError, "sequence.index(x): x not in sequence");
        return -1;
    }
    // Holds the total for COUNT. For CONTAINS n was never incremented, so an exhausted search
    // returns 0, meaning absent.
    return n;
}

extern "C" Kv_ssize_t KvSequence_Count(KvObject *s, KvObject *o) noexcept {
    return _KvSequence_ScanForItem(s, o, KV_ITERSEARCH_COUNT);
}

extern "C" Kv_ssize_t KvSequence_Index(KvObject *s, KvObject *o) noexcept {
    return _KvSequence_ScanForItem(s, o, KV_ITERSEARCH_INDEX);
}

extern "C" int KvSequence_Contains(KvObject *seq, KvObject *ob) noexcept {
    if (!seq || !ob) return kv::nullArgumentInt();
    KvSequenceSuite *m = kv::seqOf(seq);
    // A type's own membership test replaces the linear scan, so it also defines what counts as
    // contained.
    if (m && m->sq_contains) return m->sq_contains(seq, ob);
    // The narrowing cast loses nothing, since a CONTAINS scan returns only -1, 0 or 1.
    return static_cast<int>(_KvSequence_ScanForItem(seq, ob, KV_ITERSEARCH_CONTAINS));
}

extern "C" int KvSequence_In(KvObject *w, KvObject *v) noexcept { return KvSequence_Contains(w, v); }

// ---- mappings ---------------------------------------------------------------------------

extern "C" int KvMapping_Check(KvObject *o) noexcept {
    // Unlike KvSequence_Check, this accepts null and answers 0. It tests only for a subscript
    // slot, so a sequence type that has one passes too.
    return o && kv::mapOf(o) && kv::mapOf(o)->mp_subscript;
}

// The mirror image of KvSequence_Size: a sequence length is not used, it only changes the message
// to "not a mapping".
extern "C" Kv_ssize_t KvMapping_Size(KvObject *o) noexcept {
    if (!o) return kv::nullArgumentInt();
    KvMappingSuite *m = kv::mapOf(o);
    if (m && m->mp_length) return m->mp_length(o);
    KvSequenceSuite *s = kv::seqOf(o);
    if (s && s->sq_length)
        KvErr_Format(KvExc_TypeError, "%.200s is not a mapping", kv::typeName(o));
    else
        KvErr_Format(KvExc_TypeError, "object of type '%.200s' has no len()", kv::typeName(o));
    return -1;
}

extern "C" Kv_ssize_t KvMapping_Length(KvObject *o) noexcept { return KvMapping_Size(o); }

extern "C" KvObject *KvMapping_GetItemString(KvObject *o, const char *key) noexcept {
    if (!key) return kv::nullArgument();
    kv::Ref okey{KvUnicode_FromString(key)};
    if (!okey) return nullptr;
    // A null o is not tested earlier; KvObject_GetItem rejects it, and the temporary key is
    // released on return.
    return KvObject_GetItem(o, okey.get());
}

extern "C" int KvMapping_SetItemString(KvObject *o, const char *key, KvObject *value) noexcept {
    if (!key) return kv::nullArgumentInt();
    kv::Ref okey{KvUnicode_FromString(key)};
    if (!okey) return -1;
    return KvObject_SetItem(o, okey.get(), value);
}

// Returns 1 with a new reference in *result, 0 with null if the key is absent, or -1 with null and
// an exception set. Callers can thus tell a missing key from a failed lookup.
extern "C" int KvMapping_GetOptionalItem(KvObject *obj, KvObject *key, KvObject **result) noexcept {
    if (!obj || !key) {
        *result = nullptr;
        return kv::nullArgumentInt();
    }
    // Exact dicts skip the generic path, where a missing key would first raise a KeyError that
    // then has to be cleared.
    if (kv::isExactDict(obj)) return KvDict_GetItemRef(obj, key, result);
    *result = KvObject_GetItem(obj, key);
    if (*result) return 1;
    // Only KeyError means absent. An IndexError from a sequence, for example, is passed on as an
    // error.
    if (!KvErr_ExceptionMatches(KvExc_KeyError)) return -1;
    KvErr_Clear();
    return 0;
}

// Same lookup with the outputs swapped: the item is returned and the 1, 0 or -1 code goes to
// *status. A null return alone doesn't say whether the key was absent or the lookup failed.
extern "C" KvObject *_KvMapping_GetOptionalItem2(KvObject *obj, KvObject *key, int *status) noexcept {
    KvObject *item = nullptr;
    *status = KvMapping_GetOptionalItem(obj, key, &item);
    return item;
}

extern "C" int KvMapping_GetOptionalItemString(KvObject *obj, const char *key, KvObject **result) noexcept {
    if (!key) {
        *result = nullptr;
        return kv::nullArgumentInt();
    }
    kv::Ref okey{KvUnicode_FromString(key)};
    // *result is written on this path as well, so a caller may release it without looking at the
    // return code.
    if (!okey) {
        *result = nullptr;
        return -1;
    }
    return KvMapping_GetOptionalItem(obj, okey.get(), result);
}

// Performs the full lookup and discards the item, so a user-defined subscript method runs with
// whatever side effects it has.
extern "C" int KvMapping_HasKeyWithError(KvObject *obj, KvObject *key) noexcept {
    KvObject *res = nullptr;
    int rc = KvMapping_GetOptionalItem(obj, key, &res);
    // The item is null when the key is absent or the lookup failed, hence the null-tolerant
    // release.
    Kv_XDECREF(res);
    return rc;
}

extern "C" int KvMapping_HasKeyStringWithError(KvObject *obj, const char *key) noexcept {
    KvObject *res = nullptr;
    int rc = KvMapping_GetOptionalItemString(obj, key, &res);
    Kv_XDECREF(res);
    return rc;
}

// Can't signal failure to its caller: a return of 0 means either absent or an error that was
// reported and dropped.
extern "C" int KvMapping_HasKey(KvObject *obj, KvObject *key) noexcept {
    int rc;
    if (!obj || !key) {
        // Called only to set the exception; its null return value is not needed, and the report
        // below picks the exception up.
        kv::nullArgument();
        rc = -1;
    } else {
        rc = KvMapping_HasKeyWithError(obj, key);
    }
    if (rc < 0) {
        // Consumes the pending exception, so the caller isn't handed a 0 with an error still set.
        KvErr_FormatUnraisable(
            "Exception ignored in KvMapping_HasKey(); consider using KvMapping_HasKeyWithError(), "
            "KvMapping_GetOptionalItem() or KvObject_GetItem()");
        return 0;
    }
    return rc;
}

extern "C" int KvMapping_HasKeyString(KvObject *obj, const char *key) noexcept {
    int rc;
    if (!obj || !key) {
        kv::nullArgument();
        rc = -1;
    } else {
        // Building the key string can fail too, and that error is swallowed in the same way as a
        // failed lookup.
        rc = KvMapping_HasKeyStringWithError(obj, key);
    }
    if (rc < 0) {
        KvErr_FormatUnraisable(
            "Exception ignored in KvMapping_HasKeyString(); consider using KvMapping_HasKeyStringWithError(), "
            "KvMapping_GetOptionalItemString() or KvMapping_GetItemString()");
        return 0;
    }
    return rc;
}

// Calls the named method and returns its result as an exact list. A result that is already an
// exact list is handed over without copying, so it may be a list the object itself still holds.
extern "C" KvObject *_KvMapping_MethodResultAsList(KvObject *o, KvObject *meth_name) noexcept {
    kv::Ref meth_output{kv::callMethodNoArgs(o, meth_name)};
    if (!meth_output) return nullptr;
    if (KV_IS_TYPE(meth_output.get(), &KvList_Type)) return meth_output.release();
    kv::Ref it{KvObject_GetIter(meth_output.get())};
    if (!it) {
        // Names the object and method at fault, which the plain "not iterable" error would not.
        // Other exceptions stay as raised.
        if (KvErr_ExceptionMatches(KvExc_TypeError))
            KvErr_Format(KvExc_TypeError, "%T.%U() must return an iterable, not %T", o, meth_name,
                         meth_output.get());
        return nullptr;
    }
    // The method's result was kept for the message above; from here only the iterator is needed.
    meth_output.reset();
    return KvSequence_List(it.get());
}

extern "C" KvObject *KvMapping_Keys(KvObject *o) noexcept {
    if (!o) return kv::nullArgument();
    // Exact dicts produce their keys directly. Other objects, dict subclasses included, have their
    // keys() method called, so overrides are respected.
    if (kv::isExactDict(o)) return KvDict_Keys(o);
    return _KvMapping_MethodResultAsList(o, _Kv_STR(keys));
}

extern "C" KvObject *KvMapping_Items(KvObject *o) noexcept {
    if (!o) return kv::nullArgument();
    if (kv::isExactDict(o)) return KvDict_Items(o);
    // The list holds whatever items() yields; its elements are not checked to be pairs.
    return _KvMapping_MethodResultAsList(o, _Kv_STR(items));
}

extern "C" KvObject *KvMapping_Values(KvObject *o) noexcept {
    if (!o) return kv::nullArgument();
    // isExactDict reads the object's type, so the null check has to come first.
    if (kv::isExactDict(o)) return KvDict_Values(o);
    return _KvMapping_MethodResultAsList(o, _Kv_STR(values));
}
