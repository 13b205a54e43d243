// Objects/dict_type.cpp: the dict type (slots, methods, construction) and the native |
// functions built on the table: list builders, set-default, popitem, size in memory,
// representation and equality. The frozendict type shares most slots.
// Invariant: walks that may run Kavrel code re-read the table at every step and hold
// references to the key and value they work on.

#include "dict_internal.h"


#include <cstring>

#include "internal/typing.h"
#include "internal/call.h"
#include "internal/errors.h"
#include "internal/late_bound.h"
#include "internal/tuple.h"

using namespace kv;

namespace kv {
namespace {

#define BAD_CALL() KvErr_BadInternalCall()

// Sets a TypeError and returns null, so a caller that returns KvObject* can return the call
// directly. The bound text carries its own trailing space: checkArity("get", 0, 1, 2) gives "get
// expected at least 1 argument, got 0".
KvObject *arityError(const char *name, const char *bound, Kv_ssize_t limit, Kv_ssize_t got) noexcept {
    KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name, bound, limit,
                 limit == 1 ? "" : "s", got);
    return nullptr;
}

// Clears bit 63 of the argument word, which can be set next to the count. With that bit set and
// one argument, the raw word is 2^63 + 1 and the result is 1. Comparing or indexing with the raw
// word would go wrong.
inline Kv_ssize_t positionalCount(size_t nargsf) noexcept {
    return static_cast<Kv_ssize_t>(nargsf & ~(static_cast<size_t>(1) << 63));
}

// Accepts a count from min to max, both included. On false a TypeError is already set, so the
// caller only has to return null.
bool checkArity(const char *name, Kv_ssize_t nargs, Kv_ssize_t min, Kv_ssize_t max) noexcept {
    if (nargs < min) {
        arityError(name, "at least ", min, nargs);
        return false;
    }
    if (nargs > max) {
        arityError(name, "at most ", max, nargs);
        return false;
    }
    return true;
}

// ---- slots ----------------------------------------------------------------

void dictDealloc(KvObject *op) noexcept {
    KvDictObject *mp = asDict(op);
    if (mp->ma_tagbits & 0xFF) {
        bool immortal = KV_IS_IMMORTAL(op);
        // The count is raised to 1 for the length of the event. Otherwise a watcher that takes and
        // drops a reference would bring it from 1 back to 0 and start this function a second time
        // on the same object. Immortal objects keep their count untouched.
        if (!immortal) op->ob_refcount = 1;
        sendEvent(mp, KvDict_EVENT_DEALLOCATED, nullptr, nullptr);
        if (!immortal && --op->ob_refcount != 0) return;  // a watcher revived it
    }
    KvObject_GC_UnTrack(op);
    KvDictKeysObject *keys = mp->ma_keytable;
    KvSplitValues *values = mp->ma_splitvalues;
    if (values) {
        // A separately allocated values array is owned by this dict, so its references and its
        // memory are released here. An embedded array is left alone, and only the hold on the key
        // table is dropped.
        if (!values->sv_embedded) {
            for (size_t i = 0; i < values->sv_capacity; i++) Kv_XDECREF(values->sv_values[i]);
            KvMem_Free(values);
        }
        _KvDictKeys_Release(keys);
    } else if (keys) {
        _KvDictKeys_Release(keys);
    }
    // Only exact dicts are recycled: a frozendict has an extra hash word, and a subclass may have
    // a size of its own. When the free list does not take the object, tp_free gets it.
    if (KvDict_CheckExact(op) && freeListPush(&dictFreeLists()->dicts, op, kDictFreeLimit)) return;
    KV_TYPE(op)->tp_free(op);
}

KvObject *dictRepr(KvObject *op) noexcept { return _KvDict_ReprEntries(op); }

Kv_ssize_t dictLength(KvObject *op) noexcept { return asDict(op)->ma_count; }

// Only == and != are answered; ordering operators and operands that are not dict-like give
// NotImplemented. One equality result serves both operators: for != on unequal dicts r is 0, so
// (false == false) selects True. A negative r means that a comparison raised.
KvObject *dictRichCompare(KvObject *v, KvObject *w, int op) noexcept {
    if (!isDictLike(v) || !isDictLike(w) || (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL))
        Kv_RETURN_NOTIMPLEMENTED;
    int r = _KvDict_EqualEntries(v, w);
    if (r < 0) return nullptr;
    return Kv_NEWREF((r == 1) == (op == KvCmp_EQUAL) ? Kv_True : Kv_False);
}

// Reports to the garbage collector each reference that could be part of a cycle. It must agree
// with the table layout in use, since the three layouts keep their values in different places.
int dictTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    KvDictObject *mp = asDict(op);
    KvDictKeysObject *k = mp->ma_keytable;
    Kv_ssize_t n = k->kt_entrycount;
    if (mp->ma_splitvalues) {
        // The entry count belongs to the shared key table, while the capacity belongs to this
        // dict's own array. The loop stops at the smaller of the two so that it does not read past
        // the array.
        for (Kv_ssize_t i = 0; i < n && i < mp->ma_splitvalues->sv_capacity; i++)
            Kv_VISIT(mp->ma_splitvalues->sv_values[i]);
    } else if (k->kt_kind == KEYS_STR) {
        // Keys of a str table are not visited, because a str refers to no other object and cannot
        // close a cycle. Removed entries hold a null value here and reach Kv_VISIT unfiltered.
        KvDictStrEntry *e = dkStrEntries(k);
        for (Kv_ssize_t i = 0; i < n; i++) Kv_VISIT(e[i].me_value);
    } else {
        KvDictGeneralEntry *e = dkGeneralEntries(k);
        for (Kv_ssize_t i = 0; i < n; i++)
            if (e[i].me_value) {
                Kv_VISIT(e[i].me_value);
                Kv_VISIT(e[i].me_key);
            }
    }
    return 0;
}

int dictClear(KvObject *op) noexcept {
    _KvDict_ClearUnlocked(op);
    return 0;
}

KvObject *dictIter(KvObject *op) noexcept { return _KvDictIter_New(op, &KvDictIterKey_Type); }

int dictContainsSlot(KvObject *op, KvObject *key) noexcept { return _KvDict_ContainsKey(op, key); }

}  // namespace
}  // namespace kv

// ---- construction (exported: the ordered dict and frozendict build on them) ----
extern "C" {

// Makes an empty dict that points at the common empty key table, so no table is allocated until
// the first insert. All fields are set before tracking, because a collection may traverse the
// object from then on.
KvObject *_KvDict_TypeNewSlot(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    KvObject *op = _KvType_AllocNoTrack(type, 0);
    if (!op) return nullptr;
    KvDictObject *mp = asDict(op);
    mp->ma_count = 0;
    mp->ma_tagbits = 0;
    mp->ma_splitvalues = nullptr;
    mp->ma_keytable = emptyKeys();
    KvObject_GC_Track(op);
    return op;
}

// Adds to whatever the dict already holds; nothing is cleared first, so a second __init__ call
// merges its items into the old ones. The positional argument goes in before the keywords.
int _KvDict_InitSlot(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    KvObject *arg = nullptr;
    if (!KvArg_UnpackTuple(args, "dict", 0, 1, &arg)) return -1;
    if (arg) {
        int r = _KvDict_UpdateFromArg(self, arg);
        if (r != 0) return r;
    }
    if (kwds) {
        if (!KvArg_ValidateKeywordArguments(kwds)) return -1;
        if (_KvDict_MergeMapping(self, kwds, 1, nullptr) < 0) return -1;
    }
    return 0;
}

// Builds a dict straight from the call's argument array, without an argument tuple or keyword
// dict. Keyword values follow the positional ones: for dict(m, b=2), nargs is 1, kwnames is ("b",)
// and the value is args[1]. Keywords are stored last, so dict({"a": 1}, a=2) holds 2. On failure
// the Ref drops the partly filled dict.
KvObject *_KvDict_VectorcallSlot(KvObject *, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    Kv_ssize_t nargs = positionalCount(nargsf);
    if (nargs > 1) return arityError("dict", "at most ", 1, nargs);
    Ref d(_KvDict_NewWithKeys(emptyKeys(), nullptr, 0, 0));
    if (!d) return nullptr;
    if (nargs == 1 && _KvDict_UpdateFromArg(d.get(), args[0]) < 0) return nullptr;
    if (kwnames) {
        Kv_ssize_t nkw = KvTuple_GET_SIZE(kwnames);
        for (Kv_ssize_t i = 0; i < nkw; i++)
            if (KvDict_SetItem(d.get(), KvTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return nullptr;
    }
    return d.release();
}

KvObject *_KvFrozenDict_VectorcallSlot(KvObject *type, KvObject *const *args, size_t nargsf,
                               KvObject *kwnames) noexcept {
    Kv_ssize_t nargs = positionalCount(nargsf);
    if (nargs > 1) return arityError("frozendict", "at most ", 1, nargs);
    KvTypeObject *tp = reinterpret_cast<KvTypeObject *>(type);
    Kv_ssize_t nkw = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
    // An exact frozendict passed alone is returned itself with a new reference, since it cannot
    // change. Keywords would add items and a subclass needs an object of its own type, so both
    // cases build a new object.
    if (nargs == 1 && nkw == 0 && KV_IS_TYPE(args[0], &KvFrozenDict_Type) && tp == &KvFrozenDict_Type)
        return Kv_NEWREF(args[0]);
    KvObject *op = _KvType_AllocNoTrack(tp, 0);
    if (!op) return nullptr;
    Ref d(op);
    KvDictObject *mp = asDict(op);
    mp->ma_count = 0;
    mp->ma_tagbits = 0;
    mp->ma_keytable = emptyKeys();
    mp->ma_splitvalues = nullptr;
    // The hash cache is the word directly after KvDictObject; tp_basicsize reserves it. It must
    // hold -1, meaning not computed yet, before anything can ask for the hash, or frozenDictHash
    // would return leftover memory.
    reinterpret_cast<Kv_hash_t *>(mp + 1)[0] = -1;
    if (nargs == 1 && _KvDict_UpdateFromArg(op, args[0]) < 0) return nullptr;
    for (Kv_ssize_t i = 0; i < nkw; i++)
        if (_KvDict_SetItemStealing(mp, Kv_NEWREF(KvTuple_GET_ITEM(kwnames, i)), Kv_NEWREF(args[nargs + i])) < 0)
            return nullptr;
    // Tracking waits until the contents are complete, so the collector does not come across a
    // half-filled frozendict while the update above runs Kavrel code.
    KvObject_GC_Track(op);
    return d.release();
}

// Fills the object during creation, because a frozendict takes no items afterwards. As in the
// vectorcall slot, the hash word starts at -1 and tracking comes last; a failed update drops the
// untracked object.
KvObject *_KvFrozenDict_TypeNewSlot(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    KvObject *op = _KvType_AllocNoTrack(type, 0);
    if (!op) return nullptr;
    KvDictObject *mp = asDict(op);
    mp->ma_count = 0;
    mp->ma_tagbits = 0;
    mp->ma_keytable = emptyKeys();
    mp->ma_splitvalues = nullptr;
    reinterpret_cast<Kv_hash_t *>(mp + 1)[0] = -1;
    if (args && _KvDict_UpdateFromArgs(op, args, kwds, "frozendict") < 0) {
        Kv_DECREF(op);
        return nullptr;
    }
    KvObject_GC_Track(op);
    return op;
}

// A null iterable gives an empty frozendict, and an exact frozendict comes back as itself. Any
// other argument is packed into a one-element tuple for the ordinary constructor. The caller owns
// the result in each case.
KvObject *KvFrozenDict_New(KvObject *iterable) noexcept {
    if (!iterable) return _KvFrozenDict_TypeNewSlot(&KvFrozenDict_Type, kv::emptyTuple(), nullptr);
    if (KV_IS_TYPE(iterable, &KvFrozenDict_Type)) return Kv_NEWREF(iterable);
    KvObject *args = KvTuple_Pack(1, iterable);
    if (!args) return nullptr;
    KvObject *r = _KvFrozenDict_TypeNewSlot(&KvFrozenDict_Type, args, nullptr);
    Kv_DECREF(args);
    return r;
}

}  // extern "C"

namespace kv {
namespace {

// ---- methods ----------------------------------------------------------------

KvObject *dictContainsMethod(KvObject *self, KvObject *key) noexcept {
    int r = _KvDict_ContainsKey(self, key);
    if (r < 0) return nullptr;
    return Kv_NEWREF(r ? Kv_True : Kv_False);
}

KvObject *dictSizeOfMethod(KvObject *self, KvObject *) noexcept {
    return KvLong_FromSsize_t(_KvDict_SizeOf(asDict(self)));
}

// Returns a new reference to the stored value, or to the default (None if not passed) when the key
// is absent. The default is not stored. A hash of -1 means that hashing raised, for example for a
// list as key.
KvObject *dictGet(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkArity("get", nargs, 1, 2)) return nullptr;
    KvObject *key = args[0];
    Kv_hash_t hash = keyHashFor(self, key);
    if (hash == -1) return nullptr;
    KvObject *value;
    Kv_ssize_t ix;
    KvDictKeysObject *k = asDict(self)->ma_keytable;
    if (k->kt_kind != KEYS_GENERAL && KvUnicode_CheckExact(key)) {
        // An exact str in a table of str keys: the probe compares contents and runs no code,
        // so it goes straight to the str-key search.
        ix = findStrKey(k, key, hash);
        // A split dict can share a table that knows the name while this dict has no value for it.
        // The slot is then null, and the call falls through to the default just as for an unknown
        // name.
        value = ix >= 0 ? *valueSlot(asDict(self), ix) : nullptr;
    } else {
        // This lookup can compare keys with Kavrel code and so can fail. IX_ERROR must be told
        // apart from a plain miss, because both come without a usable value and only the error has
        // an exception set.
        ix = _Kv_dict_lookup(self, key, hash, &value);
        if (ix == IX_ERROR) return nullptr;
    }
    if (value) return Kv_NEWREF(value);
    return Kv_NEWREF(nargs == 2 ? args[1] : Kv_None);
}

// Asks the core for a new reference, since a method result belongs to the caller. The borrowed
// form that KvDict_SetDefault uses would not do here.
KvObject *dictSetDefaultMethod(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkArity("setdefault", nargs, 1, 2)) return nullptr;
    KvObject *result;
    if (_KvDict_SetDefaultCore(self, args[0], nargs == 2 ? args[1] : Kv_None, &result, 1) < 0)
        return nullptr;
    return result;
}

// KvDict_Pop has three outcomes: negative for an error, positive with a value whose reference is
// passed on, and zero for a missing key. Only zero looks at the default, and it is the argument
// count that decides: pop(k, None) returns None, while pop(k) raises KeyError.
KvObject *dictPopMethod(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkArity("pop", nargs, 1, 2)) return nullptr;
    KvObject *value;
    int r = KvDict_Pop(self, args[0], &value);
    if (r < 0) return nullptr;
    if (r > 0) return value;
    if (nargs == 2) return Kv_NEWREF(args[1]);
    _KvErr_SetKeyError(args[0]);
    return nullptr;
}

KvObject *dictPopItemMethod(KvObject *self, KvObject *) noexcept { return _KvDict_PopLastItem(self); }

KvObject *dictKeysMethod(KvObject *self, KvObject *) noexcept { return _KvDict_NewView(self, &KvDictKeys_Type); }
KvObject *dictItemsMethod(KvObject *self, KvObject *) noexcept { return _KvDict_NewView(self, &KvDictItems_Type); }
KvObject *dictValuesMethod(KvObject *self, KvObject *) noexcept {
    return _KvDict_NewView(self, &KvDictValues_Type);
}

KvObject *dictUpdateMethod(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (_KvDict_UpdateFromArgs(self, args, kwds, "update") < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *dictFromKeysMethod(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkArity("fromkeys", nargs, 1, 2)) return nullptr;
    return _KvDict_FromKeys(cls, args[0], nargs == 2 ? args[1] : Kv_None);
}

KvObject *dictClearMethod(KvObject *self, KvObject *) noexcept {
    _KvDict_ClearUnlocked(self);
    Kv_RETURN_NONE;
}

KvObject *dictCopyMethod(KvObject *self, KvObject *) noexcept { return KvDict_Copy(self); }

// ---- frozendict ---------------------------------------------------------------

inline Kv_hash_t *frozenHashField(KvObject *op) noexcept {
    return reinterpret_cast<Kv_hash_t *>(asDict(op) + 1);
}

inline uint64_t rotl31(uint64_t x) noexcept { return (x << 31) | (x >> 33); }

// Hashes keys and values together and caches the result. Pair hashes are combined with XOR, so
// insertion order does not matter, as equality requires: {a: 1, b: 2} and {b: 2, a: 1} get the
// same hash.
Kv_hash_t frozenDictHash(KvObject *op) noexcept {
    Kv_hash_t *cached = frozenHashField(op);
    if (*cached != -1) return *cached;
    if (stackGuard(_KvThreadState_GET(), " while hashing a frozendict") != 0) return -1;
    KvDictObject *mp = asDict(op);
    uint64_t acc = 0;
    Kv_ssize_t pos = 0;
    EntryView e;
    while (nextItem(mp, &pos, &e)) {
        // Each value must be hashable. If one is not, the error is passed on and the cache stays
        // at -1, so a later call tries again and fails the same way.
        Kv_hash_t vh = KvObject_Hash(e.value);
        if (vh == -1) return -1;
        // The key hash comes from the table and is not computed again. Key and value enter in
        // separate rounds, with a rotate and multiply between them, so {1: 2} and {2: 1} do not
        // simply cancel to the same pair hash.
        uint64_t t = 0x27D4EB2F165667C5ull + static_cast<uint64_t>(e.hash) * 0xC2B2AE3D27D4EB4Full;
        t = rotl31(t) * 0x9E3779B185EBCA87ull;
        t += static_cast<uint64_t>(vh) * 0xC2B2AE3D27D4EB4Full;
        t = rotl31(t) * 0x9E3779B185EBCA87ull;
        t += 0x27D4EB2F1663B4B4ull;
        if (t == ~0ull) t = 1546275796;
        // The pair hash is scrambled before the XOR, so that regular patterns in the pair hashes
        // are less likely to cancel each other out.
        acc ^= ((t ^ 89869747ull) ^ (t << 16)) * 3644798167ull;
    }
    uint64_t h = acc ^ ((static_cast<uint64_t>(mp->ma_count) + 1) * 1927868237ull);
    h ^= (h >> 11) ^ (h >> 25);
    h = h * 69069ull + 907133923ull;
    // All bits set is -1 as a signed hash, which means both "error" to callers and "not computed"
    // in the cache. A fixed substitute keeps a finished hash distinct from either.
    if (h == ~0ull) h = 590923713;
    *cached = static_cast<Kv_hash_t>(h);
    return *cached;
}

// Wraps the dict text in the type's name, so a subclass shows its own: frozendict({'a': 1}). An
// empty one prints as frozendict(), without braces.
KvObject *frozenDictRepr(KvObject *op) noexcept {
    const char *name = KV_TYPE(op)->tp_name;
    if (asDict(op)->ma_count == 0) return KvUnicode_FromFormat("%s()", name);
    KvObject *inner = _KvDict_ReprEntries(op);
    if (!inner) return nullptr;
    KvObject *r = KvUnicode_FromFormat("%s(%U)", name, inner);
    Kv_DECREF(inner);
    return r;
}

// Supplies the constructor arguments for copying and pickling: a one-element tuple with a plain
// dict of the items. The "N" format hands the reference to d over to the tuple, so d is not
// released here.
KvObject *frozenDictGetNewArgs(KvObject *self, KvObject *) noexcept {
    KvObject *d = _KvDict_VectorcallSlot(reinterpret_cast<KvObject *>(&KvDict_Type), &self, 1, nullptr);
    if (!d) return nullptr;
    return Kv_BuildValue("(N)", d);
}

// An exact frozendict is its own copy. A subclass instance is really copied, and the copy is
// tracked here if the copy routine left it untracked; tracking an object twice is not allowed,
// hence the test.
KvObject *frozenDictCopyMethod(KvObject *self, KvObject *) noexcept {
    if (KV_IS_TYPE(self, &KvFrozenDict_Type)) return Kv_NEWREF(self);
    KvObject *r = _KvDict_CopyKeepKind(self);
    if (r && !KvObject_GC_IsTracked(r)) KvObject_GC_Track(r);
    return r;
}

KvObject *dictReversedMethod(KvObject *self, KvObject *) noexcept {
    return _KvDictIter_New(self, &KvDictRevIterKey_Type);
}

// Rows shared by the dict and frozendict tables, so that the two cannot drift apart; none of them
// changes the dict. METH_REPLACE lets the direct __contains__ and __getitem__ functions stand in
// for the wrappers made from the type's slots.
#define DICT_COMMON_READ_METHODS                                                                         \
    {"__contains__", KV_CFUNC(dictContainsMethod), METH_ONEARG | METH_REPLACE,                           \
     "__contains__($self, key, /)\n--\n\nWhether key is present."},   \
    {"__getitem__", KV_CFUNC(_KvDict_Subscript), METH_ONEARG | METH_REPLACE,                             \
     "__getitem__($self, key, /)\n--\n\nThe value stored under key; KeyError when absent."},                                             \
    {"__sizeof__", KV_CFUNC(dictSizeOfMethod), METH_ZEROARGS,                                            \
     "__sizeof__($self, /)\n--\n\nBytes of memory the dict uses (shared key tables not counted)."},                   \
    {"get", KV_CFUNC(dictGet), METH_VECTOR,                                                              \
     "get($self, key, default=None, /)\n--\n\n"                                                          \
     "The value stored under key, or default when the key is absent."}

// Rows flagged METH_CLASS receive the class in place of an instance, which is how fromkeys can
// build a subclass. The all-null row ends the table and must stay last.
KvMethodEntry dictMethods[] = {
    DICT_COMMON_READ_METHODS,
    {"setdefault", KV_CFUNC(dictSetDefaultMethod), METH_VECTOR,
     "setdefault($self, key, default=None, /)\n--\n\n"
     "Store default under key unless the key is present; give the value now stored."},
    {"pop", KV_CFUNC(dictPopMethod), METH_VECTOR,
     "pop($self, key, default=<unrepresentable>, /)\n--\n\n"
     "Remove key and give its value; without the key, give default, or raise KeyError\n"
     "when no default was passed."},
    {"popitem", KV_CFUNC(dictPopItemMethod), METH_ZEROARGS,
     "popitem($self, /)\n--\n\nRemove the most recently inserted item and give it as a (key, value) tuple;\n"
     "KeyError when the dict is empty."},
    {"keys", KV_CFUNC(dictKeysMethod), METH_ZEROARGS,
     "keys($self, /)\n--\n\nA live, set-like view of the keys."},
    {"items", KV_CFUNC(dictItemsMethod), METH_ZEROARGS,
     "items($self, /)\n--\n\nA live, set-like view of the (key, value) items."},
    {"values", KV_CFUNC(dictValuesMethod), METH_ZEROARGS,
     "values($self, /)\n--\n\nA live view of the values."},
    {"update", KV_CFUNC(dictUpdateMethod), METH_ARGTUPLE | METH_KWARGS,
     "Store the items of one optional argument (a mapping with keys(), or an iterable\n"
     "of (key, value) pairs), then the keyword arguments, replacing existing values."},
    {"fromkeys", KV_CFUNC(dictFromKeysMethod), METH_VECTOR | METH_CLASS,
     "fromkeys($type, iterable, value=None, /)\n--\n\n"
     "A new mapping of the class with each element of iterable as a key, all mapped to value."},
    {"clear", KV_CFUNC(dictClearMethod), METH_ZEROARGS,
     "clear($self, /)\n--\n\nEmpty the dict."},
    {"copy", KV_CFUNC(dictCopyMethod), METH_ZEROARGS,
     "copy($self, /)\n--\n\nA new dict with the same items (the keys and values themselves are shared)."},
    {"__reversed__", KV_CFUNC(dictReversedMethod), METH_ZEROARGS,
     "__reversed__($self, /)\n--\n\nReturn a reverse iterator over the dict keys."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "__class_getitem__($cls, item, /)\n--\n\nA generic alias of the class with the given arguments."},
    {nullptr, nullptr, 0, nullptr},
};

// Leaves out setdefault, pop, popitem, update and clear, which would change the contents. A method
// added here must not alter the items, because the cached hash is not computed again.
KvMethodEntry frozenDictMethods[] = {
    DICT_COMMON_READ_METHODS,
    {"keys", KV_CFUNC(dictKeysMethod), METH_ZEROARGS,
     "keys($self, /)\n--\n\nA live, set-like view of the keys."},
    {"items", KV_CFUNC(dictItemsMethod), METH_ZEROARGS,
     "items($self, /)\n--\n\nA live, set-like view of the (key, value) items."},
    {"values", KV_CFUNC(dictValuesMethod), METH_ZEROARGS,
     "values($self, /)\n--\n\nA live view of the values."},
    {"fromkeys", KV_CFUNC(dictFromKeysMethod), METH_VECTOR | METH_CLASS,
     "fromkeys($type, iterable, value=None, /)\n--\n\n"
     "A new mapping of the class with each element of iterable as a key, all mapped to value."},
    {"copy", KV_CFUNC(frozenDictCopyMethod), METH_ZEROARGS,
     "copy($self, /)\n--\n\nA frozendict with the same items (the object itself for an exact frozendict)."},
    {"__reversed__", KV_CFUNC(dictReversedMethod), METH_ZEROARGS,
     "__reversed__($self, /)\n--\n\nReturn a reverse iterator over the dict keys."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "__class_getitem__($cls, item, /)\n--\n\nA generic alias of the class with the given arguments."},
    {"__getnewargs__", KV_CFUNC(frozenDictGetNewArgs), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSequenceSuite dictAsSequence = {.sq_contains = dictContainsSlot};
KvMappingSuite dictAsMapping = {dictLength, _KvDict_Subscript, _KvDict_StoreSubscript};
// The null store slot makes item assignment and deletion on a frozendict raise TypeError.
KvMappingSuite frozenDictAsMapping = {dictLength, _KvDict_Subscript, nullptr};

}  // namespace

namespace {
KvNumberSuite dictAsNumber = {.nb_or = _KvDict_Or, .nb_inplace_or = _KvDict_InplaceOr};
// There is no in-place slot, so f |= other falls back to nb_or and binds the name to the result;
// the frozendict that f named before keeps its items.
KvNumberSuite frozenDictAsNumber = {.nb_or = _KvFrozenDict_Or};
}  // namespace

}  // namespace kv

extern "C" {

// Hashing is refused because the contents can change. tp_alloc leaves new objects untracked, which
// is why each constructor above tracks the object itself.
KvTypeObject KvDict_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "dict",
    .tp_basicsize = static_cast<Kv_ssize_t>(sizeof(KvDictObject)),
    .tp_dealloc = kv::dictDealloc,
    .tp_repr = kv::dictRepr,
    .tp_as_num = &kv::dictAsNumber,
    .tp_as_seq = &kv::dictAsSequence,
    .tp_as_map = &kv::dictAsMapping,
    .tp_hash = KvObject_HashNotImplemented,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DICT_SUBCLASS | _Kv_TPFLAGS_MATCH_SELF | Kv_TPFLAGS_HAVE_GC |
                Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_MAPPING,
    .tp_doc = "dict(): an empty dictionary.\n"
              "dict(mapping): a dictionary holding the items of the mapping.\n"
              "dict(iterable): a dictionary filled from an iterable of (key, value) pairs.\n"
              "dict(**kwargs): a dictionary of the keyword arguments, in the order given.",
    .tp_traverse = kv::dictTraverse,
    .tp_clear = kv::dictClear,
    .tp_richcompare = kv::dictRichCompare,
    .tp_iter = kv::dictIter,
    .tp_methods = kv::dictMethods,
    .tp_init = _KvDict_InitSlot,
    .tp_alloc = _KvType_AllocNoTrack,
    .tp_new = _KvDict_TypeNewSlot,
    .tp_free = KvObject_GC_Del,
    .tp_version_tag = 8,
    .tp_vectorcall = _KvDict_VectorcallSlot,
};

// Shares deallocation, traversal, comparison and iteration with dict, which works because the
// struct begins with the same fields. The basic size adds one word for the cached hash. The
// dict-subclass flag is not set, so a frozendict does not pass as a dict where that flag is
// tested. Contents are set by tp_new and tp_vectorcall, and there is no tp_init of its own.
KvTypeObject KvFrozenDict_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "frozendict",
    .tp_basicsize = static_cast<Kv_ssize_t>(sizeof(KvDictObject) + sizeof(Kv_hash_t)),
    .tp_dealloc = kv::dictDealloc,
    .tp_repr = kv::frozenDictRepr,
    .tp_as_num = &kv::frozenDictAsNumber,
    .tp_as_seq = &kv::dictAsSequence,
    .tp_as_map = &kv::frozenDictAsMapping,
    .tp_hash = kv::frozenDictHash,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = _Kv_TPFLAGS_MATCH_SELF | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_MAPPING,
    .tp_doc = "frozendict() -> new empty immutable dictionary\n"
              "frozendict(mapping) -> new immutable dictionary initialized from a mapping\n"
              "    object's (key, value) pairs\n"
              "frozendict(iterable) -> new immutable dictionary initialized as if via:\n"
              "    d = {}\n"
              "    for k, v in iterable:\n"
              "        d[k] = v\n"
              "    d = frozendict(d)\n"
              "frozendict(**kwargs) -> new immutable dictionary initialized with the name=value\n"
              "    pairs in the keyword argument list.  For example:  frozendict(one=1, two=2)",
    .tp_traverse = kv::dictTraverse,
    .tp_clear = kv::dictClear,
    .tp_richcompare = kv::dictRichCompare,
    .tp_iter = kv::dictIter,
    .tp_methods = kv::frozenDictMethods,
    .tp_alloc = _KvType_AllocNoTrack,
    .tp_new = _KvFrozenDict_TypeNewSlot,
    .tp_free = KvObject_GC_Del,
    .tp_version_tag = 12,
    .tp_vectorcall = _KvFrozenDict_VectorcallSlot,
};

// Lookup for d[key] when the caller already has the hash, which must be the key's own. Returns a
// new reference, or null with an exception set.
KvObject *_KvDict_SubscriptKnownHash(KvObject *d, KvObject *key, Kv_hash_t hash) noexcept {
    KvObject *value;
    Kv_ssize_t ix = _Kv_dict_lookup(d, key, hash, &value);
    if (ix == IX_ERROR) return nullptr;
    if (value) return Kv_NEWREF(value);
    KvTypeObject *tp = KV_TYPE(d);
    // Only subclasses can define __missing__, so the exact types skip the search. Whatever the
    // hook returns becomes the result of d[key]; it is not stored in the dict here.
    if (tp != &KvDict_Type && tp != &KvFrozenDict_Type) {
        KvObject *missing = _KvObject_LookupSpecial(d, _Kv_STR(__missing__));
        if (missing) {
            KvObject *r = KvObject_CallOneArg(missing, key);
            Kv_DECREF(missing);
            return r;
        }
        // A null from the special lookup can mean "not defined" or "the lookup failed". Without
        // this test, a KeyError would replace the real exception.
        if (KvErr_Occurred()) return nullptr;
    }
    _KvErr_SetKeyError(key);
    return nullptr;
}

KvObject *_KvDict_Subscript(KvObject *d, KvObject *key) noexcept {
    Kv_hash_t hash = keyHashFor(d, key);
    if (hash == -1) return nullptr;
    return _KvDict_SubscriptKnownHash(d, key, hash);
}

// One slot serves both d[key] = value and del d[key]; a null value stands for deletion.
int _KvDict_StoreSubscript(KvObject *d, KvObject *key, KvObject *value) noexcept {
    return value ? KvDict_SetItem(d, key, value) : KvDict_DelItem(d, key);
}

// Returns a new list of the keys in table order. The list is allocated at full size first, so the
// copying loop needs no memory and the dict cannot change under it.
KvObject *_KvDict_KeysAsList(KvObject *d) noexcept {
    if (!d || !isDictLike(d)) {
        BAD_CALL();
        return nullptr;
    }
    KvDictObject *mp = asDict(d);
    for (;;) {
        Kv_ssize_t n = mp->ma_count;
        KvObject *list = KvList_New(n);
        if (!list) return nullptr;
        // Allocating the list can start a garbage collection, whose finalizers may add or remove
        // items. With 3 items before and 4 after, the list would be too short, so it is dropped
        // and the loop starts again with 4.
        if (n != mp->ma_count) {
            Kv_DECREF(list);
            continue;
        }
        Kv_ssize_t pos = 0, j = 0;
        KvObject *key;
        while (_KvDict_NextEntry(d, &pos, &key, nullptr, nullptr)) KvList_SetItem(list, j++, Kv_NEWREF(key));
        return list;
    }
}

// Works like _KvDict_KeysAsList, with the same recount after the allocation, so the two lists
// match position by position as long as the dict is unchanged between the calls.
KvObject *_KvDict_ValuesAsList(KvObject *d) noexcept {
    if (!d || !isDictLike(d)) {
        BAD_CALL();
        return nullptr;
    }
    KvDictObject *mp = asDict(d);
    for (;;) {
        Kv_ssize_t n = mp->ma_count;
        KvObject *list = KvList_New(n);
        if (!list) return nullptr;
        if (n != mp->ma_count) {
            Kv_DECREF(list);
            continue;
        }
        Kv_ssize_t pos = 0, j = 0;
        KvObject *value;
        while (_KvDict_NextEntry(d, &pos, nullptr, &value, nullptr))
            KvList_SetItem(list, j++, Kv_NEWREF(value));
        return list;
    }
}

// Creates the list and all its pair tuples before reading any item. Filling them then allocates
// nothing, and a single recount after the last allocation is enough.
KvObject *_KvDict_ItemsAsList(KvObject *d) noexcept {
    if (!d || !isDictLike(d)) {
        BAD_CALL();
        return nullptr;
    }
    KvDictObject *mp = asDict(d);
    for (;;) {
        Kv_ssize_t n = mp->ma_count;
        KvObject *list = KvList_New(n);
        if (!list) return nullptr;
        for (Kv_ssize_t i = 0; i < n; i++) {
            KvObject *t = _KvTuple_AllocRaw(2);
            if (!t) {
                Kv_DECREF(list);
                return nullptr;
            }
            // Both fields are cleared before tracking, because allocating the next tuple can start
            // a collection that traverses this one.
            KvTuple_SET_ITEM(t, 0, nullptr);
            KvTuple_SET_ITEM(t, 1, nullptr);
            KvObject_GC_Track(t);
            KvList_SetItem(list, i, t);
        }
        if (n != mp->ma_count) {
            Kv_DECREF(list);
            continue;
        }
        Kv_ssize_t pos = 0, j = 0;
        EntryView e;
        while (nextItem(mp, &pos, &e)) {
            // The list keeps ownership of the tuple and the pointer is only borrowed. The tuple
            // can still be filled in place, because no other code has been given the list yet.
            KvObject *t = KvList_GetItem(list, j++);
            KvTuple_SET_ITEM(t, 0, Kv_NEWREF(e.key));
            KvTuple_SET_ITEM(t, 1, Kv_NEWREF(e.value));
        }
        return list;
    }
}

KvObject *KvDict_Keys(KvObject *d) noexcept { return _KvDict_KeysAsList(d); }
KvObject *KvDict_Values(KvObject *d) noexcept { return _KvDict_ValuesAsList(d); }
KvObject *KvDict_Items(KvObject *d) noexcept { return _KvDict_ItemsAsList(d); }

// Finds key or inserts deflt with a single hash computation. Returns 1 if the key was present, 0
// if deflt was inserted and -1 on error. A non-null result receives the value now stored, or null
// on error; it is a new reference if want_new_ref is set, otherwise one borrowed from the dict.
int _KvDict_SetDefaultCore(KvObject *d, KvObject *key, KvObject *deflt, KvObject **result,
                           int want_new_ref) noexcept {
    if (!key || !deflt) {
        if (result) *result = nullptr;
        KvErr_BadInternalCall();
        return -1;
    }
    if (KV_DICT_CHECK_MUTABLE(d, false) < 0) {
        if (result) *result = nullptr;
        return -1;
    }
    KvDictObject *mp = asDict(d);
    // Hashing may run Kavrel code that changes the dict, so it comes before the first look at the
    // key table. The choice between the paths below would otherwise rest on an outdated table.
    Kv_hash_t hash = keyHashFor(d, key);
    if (hash == -1) {
        if (result) *result = nullptr;
        return -1;
    }
    KvObject *stored;
    int rc;
    if (mp->ma_keytable == emptyKeys()) {
        if (insertIntoEmpty(mp, Kv_NEWREF(key), hash, Kv_NEWREF(deflt)) < 0) {
            if (result) *result = nullptr;
            return -1;
        }
        stored = deflt;
        rc = 0;
        goto done;
    }
    if (mp->ma_splitvalues && KvUnicode_CheckExact(key)) {
        // Finds the name in the shared table or adds it there. An index of 0 or more says where
        // this dict's value belongs. A negative one means the shared table did not take the name,
        // and the general insert at the end handles it.
        Kv_ssize_t ix = _KvDictKeys_InsertSharedKey(mp->ma_keytable, key, hash);
        if (ix >= 0) {
            // The name may be in the shared table only because another dict added it. A null value
            // here means that this dict lacks the key, so deflt goes in.
            KvObject *v = mp->ma_splitvalues->sv_values[ix];
            if (v) {
                stored = v;
                rc = 1;
            } else {
                _KvDict_InsertSplitValue(mp, key, deflt, ix);
                stored = deflt;
                rc = 0;
            }
            goto done;
        }
    } else {
        // As for a store: a split dict stops sharing before a key that is not an exact str is
        // compared with names that only other instances gave the shared table.
        if (mp->ma_splitvalues && _KvDict_Resize(mp, growthLog2(mp->ma_count), 0) < 0) {
            if (result) *result = nullptr;
            return -1;
        }
        KvObject *v;
        Kv_ssize_t ix = _Kv_dict_lookup(d, key, hash, &v);
        if (ix == IX_ERROR) {
            if (result) *result = nullptr;
            return -1;
        }
        if (v) {
            stored = v;
            rc = 1;
            goto done;
        }
    }
    // Reached only when the key is known to be absent. The table takes over these two references
    // if the insert succeeds; if it fails they are still ours and are dropped below.
    Kv_INCREF(key);
    Kv_INCREF(deflt);
    if (insertNewCombined(mp, hash, key, deflt) < 0) {
        Kv_DECREF(key);
        Kv_DECREF(deflt);
        if (result) *result = nullptr;
        return -1;
    }
    // The other insert paths jump to done and skip this line, so their helpers have to do the
    // counting. Moving it below the label would count those items twice.
    mp->ma_count++;
    stored = deflt;
    rc = 0;
done:
    if (result) *result = want_new_ref ? Kv_NEWREF(stored) : stored;
    return rc;
}

// Returns a borrowed reference, which stays valid only while the dict keeps the value. Callers
// that need to hold on to it should use KvDict_SetDefaultRef.
KvObject *KvDict_SetDefault(KvObject *d, KvObject *key, KvObject *deflt) noexcept {
    KvObject *r;
    if (_KvDict_SetDefaultCore(d, key, deflt, &r, 0) < 0) return nullptr;
    return r;
}

int KvDict_SetDefaultRef(KvObject *d, KvObject *key, KvObject *deflt, KvObject **result) noexcept {
    return _KvDict_SetDefaultCore(d, key, deflt, result, 1);
}

// Removes the last item in insertion order and moves its references into a new tuple. The dict
// must be combined for this, and any watcher must have been told about exactly the item that
// leaves.
KvObject *_KvDict_PopLastItem(KvObject *d) noexcept {
    KvDictObject *mp = asDict(d);
    // The result is allocated before the dict is examined: allocation can run a collection that
    // changes the dict, and if memory runs out here no item has been lost.
    KvObject *res = _KvTuple_AllocRaw(2);
    if (!res) return nullptr;
    KvTuple_SET_ITEM(res, 0, nullptr);
    KvTuple_SET_ITEM(res, 1, nullptr);
    KvObject_GC_Track(res);
    if (mp->ma_count == 0) {
        Kv_DECREF(res);
        KvErr_SetString(KvExc_KeyError, "popitem(): dictionary is empty");
        return nullptr;
    }
    // A split dict's keys are shared with other dicts, so an entry cannot be cut from that table.
    // Resizing gives this dict a table of its own first.
    if (mp->ma_splitvalues && _KvDict_Resize(mp, mp->ma_keytable->kt_log2size, 1) < 0) {
        Kv_DECREF(res);
        return nullptr;
    }
    KvDictKeysObject *k;
    Kv_ssize_t i;
    EntryView e;
    for (;;) {
        // Table, version reset and last index are taken afresh on each pass, because a watcher
        // called in the previous pass may have replaced the table.
        k = mp->ma_keytable;
        k->kt_version = 0;
        // Deleted items leave entries with a null value, so the scan moves back to the last live
        // one. With entries a, b and a deleted c, the count is 3, and i goes from 2 to 1.
        i = k->kt_entrycount - 1;
        while (i >= 0 && !*valueSlot(mp, i)) i--;
        if (i < 0 || mp->ma_splitvalues) {  // a watcher emptied or re-split the dict
            Kv_DECREF(res);
            KvErr_SetString(KvExc_KeyError, "popitem(): dictionary is empty");
            return nullptr;
        }
        e = entryAt(mp, k, i);
        if (!(mp->ma_tagbits & 0xFF)) break;
        // Holding the key keeps its address from being reused if the watcher deletes it, so the
        // pointer comparison below cannot mistake a new key for the old one.
        Ref held = Ref::borrow(e.key);
        sendEvent(mp, KvDict_EVENT_DELETED, e.key, nullptr);
        // A watcher may change the dict; take the last item again if it did.
        if (mp->ma_keytable == k && !mp->ma_splitvalues && i < k->kt_entrycount &&
            entryAt(mp, k, i).key == e.key && entryAt(mp, k, i).value) {
            // The item must still be the last one. If the watcher appended another, j stops at it
            // before the end, and the outer loop goes round again and announces the new last item.
            Kv_ssize_t j = i + 1;
            while (j < k->kt_entrycount && !*valueSlot(mp, j)) j++;
            if (j == k->kt_entrycount) {
                // Read again because the watcher may have stored a different value under the same
                // key; the old e.value could be a released object.
                e = entryAt(mp, k, i);
                break;
            }
        }
    }
    // The hash is needed to find the index slot, and it must be read before the entry is wiped.
    // General entries store it beside the key, while str entries do not and take it from the str.
    Kv_hash_t hash;
    if (k->kt_kind == KEYS_GENERAL) {
        KvDictGeneralEntry *ge = &dkGeneralEntries(k)[i];
        hash = ge->me_hash;
        *ge = {-1, nullptr, nullptr};
    } else {
        KvDictStrEntry *se = &dkStrEntries(k)[i];
        hash = strHash(se->me_key);
        *se = {nullptr, nullptr};
    }
    Kv_ssize_t slot = _KvDictKeys_FindIndexSlot(k, hash, i);
    // The slot is marked as a dummy, not as empty. A search for another key may have to step over
    // it, and an empty slot would end that search too early.
    ixSet(k, static_cast<size_t>(slot), IX_DUMMY);
    // The references move from the wiped entry to the tuple, so no counts change.
    KvTuple_SET_ITEM(res, 0, e.key);
    KvTuple_SET_ITEM(res, 1, e.value);
    // Cuts off the removed entry along with any deleted ones behind it: with a count of 5 and i at
    // 2, the count becomes 2. kt_usable is not raised, since the dummy still occupies an index
    // slot.
    k->kt_entrycount = i;
    mp->ma_count--;
    return res;
}

// Uses the type's basic size, so the extra words of a subclass count. A split dict adds 8 bytes
// for each entry its key table can hold: 24 usable and 6 used give 240. The key table is added
// only when this dict is its sole owner.
Kv_ssize_t _KvDict_SizeOf(KvDictObject *mp) noexcept {
    Kv_ssize_t size = KV_TYPE(mp)->tp_basicsize;
    KvDictKeysObject *k = mp->ma_keytable;
    if (mp->ma_splitvalues) size += 8 * (k->kt_usable + k->kt_entrycount);
    if (k->kt_refcount == 1) size += static_cast<Kv_ssize_t>(dictKeysSize(k));
    return size;
}

// Builds the "{k: v}" text for dict and, as its inner part, for frozendict. Kv_ReprEnter marks the
// dict as being printed, so one that contains itself prints {...} at that point instead of
// recursing forever. Each exit after a successful enter must call Kv_ReprLeave, or later calls
// would print {...} too.
KvObject *_KvDict_ReprEntries(KvObject *d) noexcept {
    int rc = Kv_ReprEnter(d);
    if (rc != 0) return rc > 0 ? KvUnicode_FromString("{...}") : nullptr;
    KvDictObject *mp = asDict(d);
    if (mp->ma_count == 0) {
        Kv_ReprLeave(d);
        return KvUnicode_FromString("{}");
    }
    // The size hint is 6 characters an item, the length with one-character keys and values: {1: 2,
    // 3: 4} has 2 items and 12 characters. Longer text makes the writer grow.
    KvUnicodeWriter *w = KvUnicodeWriter_Create(6 * mp->ma_count);
    if (!w) {
        Kv_ReprLeave(d);
        return nullptr;
    }
    bool first = true;
    Kv_ssize_t pos = 0;
    EntryView e;
    if (KvUnicodeWriter_WriteChar(w, '{') < 0) goto error;
    while (nextItem(mp, &pos, &e)) {
        // The repr of a key or value can run code that deletes the item from the dict. These
        // references keep both objects alive until the pass ends, also when it leaves by goto.
        Ref key = Ref::borrow(e.key);
        Ref value = Ref::borrow(e.value);
        if (!first && KvUnicodeWriter_WriteASCII(w, ", ", 2) < 0) goto error;
        first = false;
        if (KvUnicodeWriter_WriteRepr(w, key.get()) < 0) goto error;
        if (KvUnicodeWriter_WriteASCII(w, ": ", 2) < 0) goto error;
        if (KvUnicodeWriter_WriteRepr(w, value.get()) < 0) goto error;
    }
    if (KvUnicodeWriter_WriteChar(w, '}') < 0) goto error;
    Kv_ReprLeave(d);
    return KvUnicodeWriter_Finish(w);
error:
    Kv_ReprLeave(d);
    KvUnicodeWriter_Discard(w);
    return nullptr;
}

// Returns 1 for equal, 0 for different and -1 if a comparison raised. With equal counts it is
// enough to find each key of a in b with an equal value; b has no room for extra keys. Order plays
// no part.
int _KvDict_EqualEntries(KvObject *a, KvObject *b) noexcept {
    KvDictObject *ma = asDict(a);
    if (ma->ma_count != asDict(b)->ma_count) return 0;
    // The table and its entry count are read again on each pass, because comparing keys or values
    // may run code that changes or replaces the table of a.
    for (Kv_ssize_t i = 0; i < ma->ma_keytable->kt_entrycount; i++) {
        KvDictKeysObject *k = ma->ma_keytable;
        EntryView e = entryAt(ma, k, i);
        if (!e.key || !e.value) continue;
        Ref key = Ref::borrow(e.key);
        Ref aval = Ref::borrow(e.value);
        KvObject *bval;
        // Uses the hash stored with a's entry, so keys are not hashed again. A null bval then
        // means either a failed comparison, reported as -1, or a key that b lacks, which settles
        // the answer as 0.
        Kv_ssize_t ix = _Kv_dict_lookup(b, key.get(), e.hash, &bval);
        if (!bval) return ix == IX_ERROR ? -1 : 0;
        Ref bref = Ref::borrow(bval);
        int cmp = KvObject_RichCompareBool(aval.get(), bref.get(), KvCmp_EQUAL);
        // Passes on both 0 for unequal values and -1 for an error; only a positive result moves on
        // to the next entry.
        if (cmp <= 0) return cmp;
    }
    return 1;
}

}  // extern "C"

