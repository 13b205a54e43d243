// Modules/_bisectmodule.cpp: the built-in module _bisect, binary search for the insertion
// point of a value in a sorted sequence, and insertion there. Only "<" is used. Elements
// are fetched through the sequence's item slot at every step, so comparisons that change
// the sequence can make the answer meaningless but never make the search read freed
// memory.

#include "Kavrel.h"

#include "internal/eval_entry.h"
#include "internal/ref.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Lives in the memory the module system allocates for each module object, so every module instance
// has its own copy. It owns one reference to insert_name, taken in bisectExec and dropped in
// bisectClear.
struct BisectState {
    KvObject *insert_name;   // interned "insert": the method called on non-list sequences
};

BisectState *stateOf(KvObject *module) noexcept { return static_cast<BisectState *>(KvModule_GetState(module)); }

/// Which side of a run of equal elements the insertion point falls on.
enum class Side { Left, Right };

/// The test that moves the search to the right half: x < element for the right bisection
/// fails there, element < x for the left one succeeds. The same-type fast path calls the
/// rich comparison directly and is dropped for the rest of the search after the first
/// NotImplemented. 1, 0, or -1 with the error set. May run Kavrel code.
int compareStep(Side side, KvObject *x, KvObject *element, KvTypeObject *xType, KvRichCmpFn &compare) noexcept {
    // Both sides ask "<" with the operands swapped, so elements need no other operator. For x = 3
    // against an element 3 both tests are false, and search reads that false as "go right" for
    // Side::Right and "go left" for Side::Left.
    KvObject *left = side == Side::Right ? x : element;
    KvObject *right = side == Side::Right ? element : x;
    // The slot is called directly only when both operands have exactly x's type. Mixed types need
    // the generic protocol, which decides which operand's method is tried first.
    if (compare && KV_TYPE(element) == xType) {
        Ref res{compare(left, right, KvCmp_LESS)};
        if (!res) return -1;
        if (res.get() == Kv_True) return 1;
        if (res.get() == Kv_False) return 0;
        // A rich comparison may return an object that is not a bool; its truth value decides, and
        // computing that can itself fail with -1.
        if (res.get() != Kv_NotImplemented) return KvObject_IsTrue(res.get());
        // compare is a reference to the variable in search, so clearing it here affects the later
        // steps too. Control then falls through to the generic call, which compares this same pair
        // again and can also try the reflected operation.
        compare = nullptr;
    }
    return KvObject_RichCompareBool(left, right, KvCmp_LESS);
}

/// The checks of a's length and item slots, with the messages of the generic protocols.
bool checkSequence(KvObject *a, bool needLength) noexcept {
    // search dereferences the sequence suite without further tests, so this must succeed first.
    // The length slot is required only when hi was not given: a type with items but no length can
    // still be searched with an explicit hi.
    KvTypeObject *type = KV_TYPE(a);
    KvSequenceSuite *sq = type->tp_as_seq;
    KvMappingSuite *mp = type->tp_as_map;
    if (needLength && !(sq && sq->sq_length)) {
        // The message depends on the mapping slots: a type that has a length only as a mapping is
        // called "not a sequence", while one with neither slot has no len() at all.
        if (mp && mp->mp_length)
            KvErr_Format(KvExc_TypeError, "%.200s is not a sequence", type->tp_name);
        else
            KvErr_Format(KvExc_TypeError, "object of type '%.200s' has no len()", type->tp_name);
        return false;
    }
    if (!(sq && sq->sq_item)) {
        if (mp && mp->mp_subscript)
            KvErr_Format(KvExc_TypeError, "%.200s is not a sequence", type->tp_name);
        else
            KvErr_Format(KvExc_TypeError, "'%.200s' object does not support indexing", type->tp_name);
        return false;
    }
    return true;
}

/// The insertion point in a[lo:hi]; hi = -1 means len(a). -1 with the error set.
Kv_ssize_t search(Side side, KvObject *a, KvObject *x, Kv_ssize_t lo, Kv_ssize_t hi, KvObject *key) noexcept {
    // An explicit hi of -1 is indistinguishable from an omitted one and also means the whole
    // length. Any other negative hi leaves the range empty, so the loop is skipped and lo is
    // returned.
    if (!checkSequence(a, hi == -1)) return -1;
    KvSequenceSuite *sq = KV_TYPE(a)->tp_as_seq;
    if (hi == -1) {
        hi = sq->sq_length(a);
        if (hi < 0) return -1;
    }
    // One recursion level covers the whole search, because the fast path in compareStep calls the
    // comparison slot without going through the generic entry point. It is taken after the early
    // returns above, so they have nothing to undo.
    if (Kv_EnterRecursiveCall(side == Side::Right ? " in _bisect.bisect_right" : " in _bisect.bisect_left"))
        return -1;
    KvTypeObject *xType = KV_TYPE(x);
    KvRichCmpFn compare = xType->tp_richcompare;
    // With an empty range the answer is lo itself: lo = 5, hi = 3 returns 5 without touching an
    // element.
    Kv_ssize_t result = lo;
    while (lo < hi) {
        // Unsigned halves: lo + hi cannot overflow.
        Kv_ssize_t mid = static_cast<Kv_ssize_t>((static_cast<size_t>(lo) + static_cast<size_t>(hi)) / 2);
        // The item slot hands over a new reference, and Ref holds it until the end of this step.
        // The element therefore stays alive even if the key function or the comparison removes it
        // from the sequence.
        Ref element{sq->sq_item(a, mid)};
        if (!element) {
            result = -1;
            // Errors leave by break, not return, so that the recursion level taken above is given
            // back below.
            break;
        }
        if (key != Kv_None) {
            // The key applies to elements only; x is compared as passed in. The old element is
            // released only after the call has returned, so it is alive while the key function
            // runs.
            element.reset(KvObject_CallOneArg(key, element.get()));
            if (!element) {
                result = -1;
                break;
            }
        }
        int r = compareStep(side, x, element.get(), xType, compare);
        if (r < 0) {
            result = -1;
            break;
        }
        // True means the insertion point is at mid or before it. For a = [1, 3, 3, 5] and x = 3,
        // the right search probes index 2 (3 < 3 is false, lo = 3), then index 3 (3 < 5 is true,
        // hi = 3) and returns 3. The left search probes 2, 1 and 0, ending with 1 < 3 true, lo =
        // 1, and returns 1.
        if ((side == Side::Right) == (r != 0))
            hi = mid;
        else
            lo = mid + 1;
        result = lo;
    }
    Kv_LeaveRecursiveCall();
    return result;
}

/// The parsed arguments shared by the four functions.
struct Args {
    // The object pointers are borrowed from the caller's arguments and are valid only during the
    // call, so nothing here is released.
    KvObject *a;
    KvObject *x;
    Kv_ssize_t lo;
    Kv_ssize_t hi;
    KvObject *key;
};

bool parseArgs(_KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs,
               KvObject *kwnames, Args &out) noexcept {
    KvObject *buf[5] = {};
    // At least two and at most four arguments may be positional, which makes key, the fifth,
    // keyword-only.
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, 2, 4, 0, 0, buf);
    if (!argv) return false;
    // The unpacker may return the caller's own array when no rearranging is needed. That array has
    // only nargs entries, so reading further would run past the arguments; in buf an absent
    // argument is a null entry.
    auto arg = [&](int i) -> KvObject * { return argv != args || i < nargs ? argv[i] : nullptr; };
    out.a = arg(0);
    out.x = arg(1);
    out.lo = 0;
    out.hi = -1;
    out.key = Kv_None;
    if (KvObject *lo = arg(2)) {
        Ref index{_KvNumber_Index(lo)};
        if (!index) return false;
        out.lo = KvLong_AsSsize_t(index.get());
        // -1 is both the error value and a possible lo, so the error indicator tells them apart. A
        // genuine -1 goes on to the ValueError below.
        if (out.lo == -1 && KvErr_Occurred()) return false;
        if (out.lo < 0) {
            KvErr_SetString(KvExc_ValueError, "lo cannot be negative");
            return false;
        }
    }
    if (KvObject *hi = arg(3)) {
        if (!_Kv_convert_optional_to_ssize_t(hi, &out.hi)) return false;
    }
    if (KvObject *key = arg(4)) out.key = key;
    return true;
}

// The order fixes the indices that parseArgs uses: a is 0, x is 1, lo is 2, hi is 3 and key is 4.
const char *const kKeywords[] = {"a", "x", "lo", "hi", "key", nullptr};
_KvArg_Parser bisectRightParser = {nullptr, kKeywords, "bisect_right", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser bisectLeftParser = {nullptr, kKeywords, "bisect_left", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser insortRightParser = {nullptr, kKeywords, "insort_right", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser insortLeftParser = {nullptr, kKeywords, "insort_left", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *bisectImpl(Side side, _KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs,
                     KvObject *kwnames) noexcept {
    Args p;
    if (!parseArgs(parser, args, nargs, kwnames, p)) return nullptr;
    // x goes in without the key applied, so with a key function the caller passes a value
    // comparable to the keys, not to the elements.
    Kv_ssize_t index = search(side, p.a, p.x, p.lo, p.hi, p.key);
    if (index < 0) return nullptr;
    return KvLong_FromSsize_t(index);
}

KvObject *insortImpl(KvObject *module, Side side, _KvArg_Parser *parser, KvObject *const *args,
                     Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Args p;
    if (!parseArgs(parser, args, nargs, kwnames, p)) return nullptr;
    Kv_ssize_t index;
    if (p.key == Kv_None) {
        index = search(side, p.a, p.x, p.lo, p.hi, p.key);
    } else {
        // search applies the key to elements only, so x's key is computed here and held until the
        // search ends. The insertion below still stores x itself, not its key.
        Ref keyOfX{KvObject_CallOneArg(p.key, p.x)};   // once, not at every step
        if (!keyOfX) return nullptr;
        index = search(side, p.a, keyOfX.get(), p.lo, p.hi, p.key);
    }
    // lo is never negative after parseArgs, so a negative index can only mean failure with the
    // error set.
    if (index < 0) return nullptr;
    // Only exact lists take the direct route. A list subclass goes through its insert method, so
    // an override is honoured.
    if (KvList_CheckExact(p.a)) {
        if (KvList_Insert(p.a, index, p.x) < 0) return nullptr;
    } else {
        BisectState *st = stateOf(module);
        if (!st) return nullptr;
        Ref res{_KvObject_CallMethod(p.a, st->insert_name, "nO", index, p.x)};
        if (!res) return nullptr;
    }
    Kv_RETURN_NONE;
}

// The module argument is ignored because a plain search needs no state; the insort functions pass
// it on to reach insert_name.
KvObject *bisectRightFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return bisectImpl(Side::Right, &bisectRightParser, args, nargs, kwnames);
}

KvObject *bisectLeftFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return bisectImpl(Side::Left, &bisectLeftParser, args, nargs, kwnames);
}

KvObject *insortRightFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return insortImpl(module, Side::Right, &insortRightParser, args, nargs, kwnames);
}

KvObject *insortLeftFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return insortImpl(module, Side::Left, &insortLeftParser, args, nargs, kwnames);
}

int bisectExec(KvObject *module) noexcept {
    BisectState *st = stateOf(module);
    if (!st) return -1;
    KvObject *name = KvUnicode_FromString("insert");
    if (!name) return -1;
    // Interning may replace name with an already existing equal string, which is why its address
    // is passed and the state is filled only afterwards.
    _KvUnicode_InternMortal(_KvInterpreterState_GET(), &name);
    st->insert_name = name;
    return 0;
}

int bisectClear(KvObject *module) noexcept {
    // Kv_CLEAR also sets the field to null, so running this twice, once from the collector and
    // again from bisectFree, releases the name only once.
    if (auto *st = static_cast<BisectState *>(KvModule_GetState_DuringGC(module))) Kv_CLEAR(st->insert_name);
    return 0;
}

void bisectFree(void *module) noexcept { bisectClear(static_cast<KvObject *>(module)); }

KvMethodEntry bisectMethods[] = {
    {"bisect_right", KV_CFUNC(bisectRightFn), METH_VECTOR | METH_KWARGS,
     "bisect_right($module, /, a, x, lo=0, hi=None, *, key=None)\n--\n\n"
     "Return the index where to insert item x in list a, assuming a is sorted.\n\n"
     "The return value i is such that all e in a[:i] have e <= x, and all e in\n"
     "a[i:] have e > x.  So if x already appears in the list, a.insert(i, x) will\n"
     "insert just after the rightmost x already there.\n\n"
     "Optional args lo (default 0) and hi (default len(a)) bound the\n"
     "slice of a to be searched.\n\n"
     "A custom key function can be supplied to customize the sort order."},
    {"insort_right", KV_CFUNC(insortRightFn), METH_VECTOR | METH_KWARGS,
     "insort_right($module, /, a, x, lo=0, hi=None, *, key=None)\n--\n\n"
     "Insert item x in list a, and keep it sorted assuming a is sorted.\n\n"
     "If x is already in a, insert it to the right of the rightmost x.\n\n"
     "Optional args lo (default 0) and hi (default len(a)) bound the\n"
     "slice of a to be searched.\n\n"
     "A custom key function can be supplied to customize the sort order."},
    {"bisect_left", KV_CFUNC(bisectLeftFn), METH_VECTOR | METH_KWARGS,
     "bisect_left($module, /, a, x, lo=0, hi=None, *, key=None)\n--\n\n"
     "Return the index where to insert item x in list a, assuming a is sorted.\n\n"
     "The return value i is such that all e in a[:i] have e < x, and all e in\n"
     "a[i:] have e >= x.  So if x already appears in the list, a.insert(i, x) will\n"
     "insert just before the leftmost x already there.\n\n"
     "Optional args lo (default 0) and hi (default len(a)) bound the\n"
     "slice of a to be searched.\n\n"
     "A custom key function can be supplied to customize the sort order."},
    {"insort_left", KV_CFUNC(insortLeftFn), METH_VECTOR | METH_KWARGS,
     "insort_left($module, /, a, x, lo=0, hi=None, *, key=None)\n--\n\n"
     "Insert item x in list a, and keep it sorted assuming a is sorted.\n\n"
     "If x is already in a, insert it to the left of the leftmost x.\n\n"
     "Optional args lo (default 0) and hi (default len(a)) bound the\n"
     "slice of a to be searched.\n\n"
     "A custom key function can be supplied to customize the sort order."},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo bisectAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry bisectSlots[] = {
    {Kv_mod_abi, &bisectAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(bisectExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef bisectModuleDef = {
    KvModuleDef_HEAD_INIT,
    "_bisect",
    "Bisection algorithms.\n\n"
    "This module provides support for maintaining a list in sorted order without\n"
    "having to sort the list after each insertion. For long lists of items with\n"
    "expensive comparison operations, this can be an improvement over the more\n"
    "common approach.\n",
    sizeof(BisectState),
    bisectMethods,
    bisectSlots,
    nullptr,
    bisectClear,
    bisectFree,
};

}  // namespace
}  // namespace kv

// Returns the definition rather than a finished module: the import machinery then creates the
// module object and runs bisectExec on it through the exec slot.
extern "C" KV_EXPORT KvObject *KvInit__bisect(void) noexcept { return KvModuleDef_Init(&kv::bisectModuleDef); }
