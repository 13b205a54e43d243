// Modules/itertools/itertools_grouping.cpp: the itertools objects that share state with each other:
// groupby with its groups, and tee with its copyable iterators and their shared buffer links.
// Invariant: a tee copy's index never passes its link's number read, and a link has a next
// link only once its cells are full.

#include <cstddef>

#include "itertools_internal.h"

#include "internal/call.h"
#include "internal/ref.h"

namespace kv::itertools {
namespace {

// Without a base-type flag these types cannot be subclassed, so their constructors can build the
// type held in the module state.
constexpr uint64_t kHiddenFlags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE;

// ---- groupby and _grouper ----

struct GroupbyObject {
    KvObject ob_base;
    KvObject *it;
    KvObject *keyfunc;     // None: the value is its own key
    // Key of the group groupbyNext made last; null before the first one.
    KvObject *tgtkey;
    // Key of the value read last. It is null once a group has handed that value out, which tells
    // groupbyNext to read on.
    KvObject *currkey;
    KvObject *currvalue;
    KvObject *currgrouper;   // the group handed out last; compared, never followed or owned
    // Borrowed: it is neither visited nor released with the object.
    ItertoolsState *state;
};

struct GrouperObject {
    KvObject ob_base;
    // Owned, so a groupby outlives its groups. The way back, currgrouper, is not counted, so the
    // pair forms no reference cycle.
    KvObject *parent;
    KvObject *tgtkey;
};

const char *const kGroupbyKeywords[] = {"iterable", "key", nullptr};
_KvArg_Parser groupbyParser = {nullptr, kGroupbyKeywords, "groupby", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

// If the input is not iterable, the half-built object is dropped. Its unset fields must be null by
// then, for which the code relies on tp_alloc zeroing the memory.
KvObject *groupbyNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    KvObject *argv[2] = {nullptr, nullptr};
    if (!unpackKeywords(args, kwds, &groupbyParser, 1, 2, argv)) return nullptr;
    ItertoolsState *st = stateOfType(type);
    if (!st) return nullptr;
    auto *g = as<GroupbyObject>(type->tp_alloc(type, 0));
    if (!g) return nullptr;
    g->keyfunc = Kv_NewRef(argv[1] ? argv[1] : Kv_None);
    g->state = st;
    g->it = KvObject_GetIter(argv[0]);
    if (!g->it) {
        Kv_DECREF(reinterpret_cast<KvObject *>(g));
        return nullptr;
    }
    return reinterpret_cast<KvObject *>(g);
}

/// Reads the next value and its key into the current ones; -1 at the end or on an error.
int groupbyStep(GroupbyObject *g) noexcept {
    if (kv::iteratorStackGuard()) return -1;
    KvObject *value = KvIter_Next(g->it);
    if (!value) return -1;
    // Value and key are both in hand before either field changes, so a key function that raises
    // leaves the old pair in place. The value just read is lost in that case.
    KvObject *key = g->keyfunc == Kv_None ? Kv_NewRef(value) : KvObject_CallOneArg(g->keyfunc, value);
    if (!key) {
        Kv_DECREF(value);
        return -1;
    }
    Kv_XSETREF(g->currvalue, value);
    Kv_XSETREF(g->currkey, key);
    return 0;
}

/// target == current key, both held meanwhile since the comparison may run Kavrel code; 1, 0 or -1.
int keysEqual(KvObject *target, KvObject *current) noexcept {
    Ref t = Ref::borrow(target), c = Ref::borrow(current);
    return KvObject_RichCompareBool(t.get(), c.get(), KvCmp_EQUAL);
}

/// A group reading `parent` for values keyed `tgtkey`, recorded as the parent's current group.
KvObject *makeGrouper(GroupbyObject *parent, KvObject *tgtkey) noexcept {
    auto *gr = KvObject_GC_New(GrouperObject, parent->state->grouper_type);
    if (!gr) return nullptr;
    gr->parent = Kv_NewRef(reinterpret_cast<KvObject *>(parent));
    gr->tgtkey = Kv_NewRef(tgtkey);
    // The new group takes over at once: an older group of the same parent no longer finds itself
    // here and ends.
    parent->currgrouper = reinterpret_cast<KvObject *>(gr);
    KvObject_GC_Track(gr);
    return reinterpret_cast<KvObject *>(gr);
}

// Skips what is left of the previous group, then opens the next. For 'AAB', the first call reads A
// and, with no target key yet, returns A's group. If that group is not read, the second call finds
// A equal to the target, reads the second A, then B, which differs and becomes the new target.
KvObject *groupbyNext(KvObject *self) noexcept {
    auto *g = as<GroupbyObject>(self);
    g->currgrouper = nullptr;   // the group handed out before is finished
    for (;;) {
        if (g->currkey) {
            if (!g->tgtkey) break;
            int equal = keysEqual(g->tgtkey, g->currkey);
            if (equal < 0) return nullptr;
            if (equal == 0) break;
        }
        if (groupbyStep(g) < 0) return nullptr;
    }
    Kv_XSETREF(g->tgtkey, Kv_NewRef(g->currkey));
    KvObject *group = makeGrouper(g, g->tgtkey);
    if (!group) return nullptr;
    return _KvTuple_FromPairSteal(Kv_NewRef(g->currkey), group);
}

// currgrouper is left out because it is not owned; visiting it would show the collector a
// reference that was never counted.
int groupbyTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    auto *g = as<GroupbyObject>(self);
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(g->it);
    Kv_VISIT(g->keyfunc);
    Kv_VISIT(g->tgtkey);
    Kv_VISIT(g->currkey);
    Kv_VISIT(g->currvalue);
    return 0;
}

int groupbyClear(KvObject *self) noexcept {
    auto *g = as<GroupbyObject>(self);
    Kv_CLEAR(g->it);
    Kv_CLEAR(g->keyfunc);
    Kv_CLEAR(g->tgtkey);
    Kv_CLEAR(g->currkey);
    Kv_CLEAR(g->currvalue);
    return 0;
}

// Builds a group straight from a groupby and a key, and through makeGrouper ends the parent's
// current group. The type check must come first, since the argument is then read as a
// GroupbyObject.
KvObject *grouperNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    if (!positionalOnly(type, &ItertoolsState::grouper_type, args, kwds, 2, 2)) return nullptr;
    ItertoolsState *st = stateOfType(type);
    if (!st) return nullptr;
    KvObject *parent = KvTuple_GET_ITEM(args, 0);
    if (!KvType_IsSubtype(KV_TYPE(parent), st->groupby_type)) {
        _KvArg_BadArgument("_grouper", "argument 1", st->groupby_type->tp_name, parent);
        return nullptr;
    }
    return makeGrouper(as<GroupbyObject>(parent), KvTuple_GET_ITEM(args, 1));
}

// Works on the parent's current value and key. groupbyNext has already read the first value of the
// group, so the source is asked only when currvalue is null, that is, after a value was handed
// out.
KvObject *grouperNext(KvObject *self) noexcept {
    auto *gr = as<GrouperObject>(self);
    auto *g = as<GroupbyObject>(gr->parent);
    if (g->currgrouper != self) return nullptr;
    if (!g->currvalue && groupbyStep(g) < 0) return nullptr;
    // A different key ends the group but leaves the value in place, where groupbyNext finds it as
    // the start of the next group. A failed comparison also returns null, with its error set.
    if (keysEqual(gr->tgtkey, g->currkey) <= 0) return nullptr;
    // The reference moves to the caller without a count change, so the field is nulled. currkey
    // goes too, so that groupbyNext does not take a used value for one still waiting.
    KvObject *value = g->currvalue;
    g->currvalue = nullptr;
    Kv_CLEAR(g->currkey);
    return value;
}

int grouperTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<GrouperObject>(self)->parent);
    Kv_VISIT(as<GrouperObject>(self)->tgtkey);
    return 0;
}

int grouperClear(KvObject *self) noexcept {
    Kv_CLEAR(as<GrouperObject>(self)->parent);
    Kv_CLEAR(as<GrouperObject>(self)->tgtkey);
    return 0;
}

/// The deallocator of the hidden helper types, which free their memory directly.
void hiddenDealloc(KvObject *self) noexcept {
    // The type is fetched first because self is gone by the time its reference is dropped.
    // tp_clear does all the releasing, so each type using this must let go of everything it owns
    // there.
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    type->tp_clear(self);
    KvObject_GC_Del(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// ---- tee: the buffer links and the copies ----

constexpr int kLinkCells = 57;

struct TeeDataObject {
    KvObject ob_base;
    KvObject *it;       // shared by every link of a chain; null once cleared
    int numread;        // cells [0, numread) hold owned values
    int running;        // set while the source is being asked, against re-entry
    // Owned; null while this is the last link of its chain.
    KvObject *nextlink;
    // Cells from numread on are uninitialised, so traversal and clearing must stop at numread.
    KvObject *values[kLinkCells];
};

struct TeeObject {
    KvObject ob_base;
    TeeDataObject *dataobj;
    int index;   // the cell of the next value within dataobj
    KvObject *weakreflist;
    ItertoolsState *state;
};

/// A fresh, empty link reading `it`; null with the error set.
KvObject *newDataObject(ItertoolsState *st, KvObject *it) noexcept {
    // This memory does not come zeroed, so the fields the collector looks at are set before
    // tracking begins. values can stay unset while numread is 0.
    auto *d = KvObject_GC_New(TeeDataObject, st->teedataobject_type);
    if (!d) return nullptr;
    d->it = Kv_XNewRef(it);
    d->numread = 0;
    d->running = 0;
    d->nextlink = nullptr;
    KvObject_GC_Track(d);
    return reinterpret_cast<KvObject *>(d);
}

/// A copy of `type` standing at `index` of `data` (owned, taken over even on failure); null with the error set.
KvObject *newTee(KvTypeObject *type, KvObject *data, int index, ItertoolsState *st) noexcept {
    Ref owned{data};
    auto *to = KvObject_GC_New(TeeObject, type);
    if (!to) return nullptr;
    to->dataobj = as<TeeDataObject>(owned.release());
    to->index = index;
    to->weakreflist = nullptr;
    to->state = st;
    KvObject_GC_Track(to);
    return reinterpret_cast<KvObject *>(to);
}

/// A copy standing where `source` stands; null with the error set.
KvObject *teeCopy(KvObject *source) noexcept {
    // Both copies then share this link and those after it; the place within the chain is each
    // one's own.
    auto *from = as<TeeObject>(source);
    return newTee(KV_TYPE(source), Kv_NewRef(reinterpret_cast<KvObject *>(from->dataobj)), from->index, from->state);
}

KvObject *teeFromIterable(ItertoolsState *st, KvObject *iterable) noexcept {
    Ref it{KvObject_GetIter(iterable)};
    if (!it) return nullptr;
    // Copying an iterator that is already a tee shares its buffer instead of stacking a second one
    // on top.
    if (KvType_IsSubtype(KV_TYPE(it.get()), st->tee_type)) return teeCopy(it.get());
    KvObject *data = newDataObject(st, it.get());
    return data ? newTee(st->tee_type, data, 0, st) : nullptr;
}

KvObject *teeNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    if (!positionalOnly(type, &ItertoolsState::tee_type, args, kwds, 1, 1)) return nullptr;
    ItertoolsState *st = stateOfType(type);
    return st ? teeFromIterable(st, KvTuple_GET_ITEM(args, 0)) : nullptr;
}

// Serves a buffered value if another copy has read ahead, else asks the source and stores the
// answer for the others. If copy X reads first, numread and X's index become 1; copy Y, still at
// index 0, then gets values[0] without touching the source.
KvObject *teeNext(KvObject *self) noexcept {
    auto *to = as<TeeObject>(self);
    if (to->index >= kLinkCells) {
        TeeDataObject *d = to->dataobj;
        // The first copy to leave a full link creates the next one and the others find it. After
        // its 57th value a copy has index 57, so its next call moves it to cell 0 of the following
        // link.
        if (!d->nextlink) {
            d->nextlink = newDataObject(to->state, d->it);
            if (!d->nextlink) return nullptr;
        }
        // Moving on may free the old link: the copy held the last reference to it.
        Kv_SETREF(to->dataobj, as<TeeDataObject>(Kv_NewRef(d->nextlink)));
        to->index = 0;
    }
    TeeDataObject *d = to->dataobj;
    if (to->index < d->numread) return Kv_NewRef(d->values[to->index++]);
    // This comes after the buffer test, so stored values can be had even while the source is being
    // asked. What is refused is a source that, from within its own step, asks its chain for a
    // value not yet read.
    if (d->running) {
        KvErr_SetString(KvExc_RuntimeError, "cannot re-enter the tee iterator");
        return nullptr;
    }
    if (!d->it) return nullptr;   // the collector cleared the chain
    if (kv::iteratorStackGuard()) return nullptr;
    d->running = 1;
    KvObject *value = KvIter_Next(d->it);
    d->running = 0;
    if (!value) return nullptr;   // the index stays, so a later call asks the source again
    if (d->numread >= kLinkCells) {   // only a collector clear during the call can get here
        Kv_DECREF(value);
        return nullptr;
    }
    // The cell keeps one reference for the other copies and the caller gets another.
    d->values[d->numread++] = value;
    to->index = d->numread;
    return Kv_NewRef(value);
}

KvObject *teeCopyMethod(KvObject *self, KvObject *) noexcept { return teeCopy(self); }

int teeTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(reinterpret_cast<KvObject *>(as<TeeObject>(self)->dataobj));
    return 0;
}

// hiddenDealloc does its releasing through this function, so the weak references are cleared here,
// before dataobj goes.
int teeClear(KvObject *self) noexcept {
    auto *to = as<TeeObject>(self);
    if (to->weakreflist) KvObject_ClearWeakRefs(self);
    Kv_CLEAR(to->dataobj);
    return 0;
}

// Builds a link from an iterator, a list of values already read, and the next link or None. A next
// link is accepted only with a full list of 57 values, and a longer list is refused; both keep the
// rule that only full links have a successor.
KvObject *dataObjectNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    if (!positionalOnly(type, &ItertoolsState::teedataobject_type, args, kwds, 3, 3, "teedataobject"))
        return nullptr;
    ItertoolsState *st = stateOfType(type);
    if (!st) return nullptr;
    KvObject *values = KvTuple_GET_ITEM(args, 1);
    KvObject *next = KvTuple_GET_ITEM(args, 2);
    if (!KvList_Check(values)) {
        _KvArg_BadArgument("teedataobject", "argument 2", "list", values);
        return nullptr;
    }
    Ref self{newDataObject(st, KvTuple_GET_ITEM(args, 0))};
    if (!self) return nullptr;
    auto *d = as<TeeDataObject>(self.get());
    Kv_ssize_t n = KvList_GET_SIZE(values);
    if (n <= kLinkCells) {
        for (Kv_ssize_t i = 0; i < n; i++) d->values[i] = Kv_NewRef(KvList_GET_ITEM(values, i));
        // Set after the cells are filled, since it marks them as owned. If the checks below fail,
        // dropping self releases exactly these n values.
        d->numread = static_cast<int>(n);
        if (next == Kv_None) return self.release();
        if (n == kLinkCells && KV_TYPE(next) == st->teedataobject_type) {
            d->nextlink = Kv_NewRef(next);
            return self.release();
        }
    }
    KvErr_SetString(KvExc_ValueError, "Invalid arguments");
    return nullptr;
}

int dataObjectTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    auto *d = as<TeeDataObject>(self);
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(d->it);
    for (int i = 0; i < d->numread; i++) Kv_VISIT(d->values[i]);
    Kv_VISIT(d->nextlink);
    return 0;
}

int dataObjectClear(KvObject *self) noexcept {
    auto *d = as<TeeDataObject>(self);
    Kv_CLEAR(d->it);
    // numread goes to 0 before the values are dropped, so code run by a dropped value that reaches
    // this link finds no cell to read.
    int numread = d->numread;
    d->numread = 0;
    for (int i = 0; i < numread; i++) Kv_CLEAR(d->values[i]);
    // Free the links this one alone keeps alive one after the other, so a long chain
    // never recurses link by link through the deallocator.
    KvObject *next = d->nextlink;
    d->nextlink = nullptr;
    while (next) {
        // Another holder, such as a copy standing further on, still needs this link and what
        // follows it, so one reference is dropped and the walk ends.
        if (Kv_REFCNT(next) != 1) {
            Kv_DECREF(next);
            break;
        }
        // Detaching the rest first means the drop below frees one link alone, whose own clear
        // finds no successor. For A, B, C with B and C held by the chain only, clearing A frees B
        // and then C from this one loop.
        KvObject *after = as<TeeDataObject>(next)->nextlink;
        as<TeeDataObject>(next)->nextlink = nullptr;
        Kv_DECREF(next);
        next = after;
    }
    return 0;
}

// ---- type specs ----

KvMethodEntry teeMethods[] = {
    {"__copy__", KV_CFUNC(teeCopyMethod), METH_ZEROARGS, "Returns an independent iterator."},
    {nullptr, nullptr, 0, nullptr},
};

// Tells the type where a TeeObject keeps its weak reference list, which is what makes it possible
// to refer to a tee weakly.
KvMemberEntry teeMembers[] = {
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(TeeObject, weakreflist), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry groupbySlots[] = KV_ITER_SLOTS(groupby, groupbyNew, groupbyNext,
    "groupby(iterable, key=None)\n--\n\n"
    "make an iterator that returns consecutive keys and groups from the iterable\n\n"
    "  iterable\n"
    "    Elements to divide into groups according to the key function.\n"
    "  key\n"
    "    A function for computing the group category for each element.\n"
    "    If the key function is not specified or is None, the element itself\n"
    "    is used for grouping.");

// hiddenDealloc calls tp_clear without a test, so the clear slot has to stay filled in each table
// that uses it.
KvSlotEntry grouperSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(hiddenDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(grouperTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(grouperClear)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_iter, reinterpret_cast<void *>(KvObject_SelfIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(grouperNext)},
    {Kv_tp_new, reinterpret_cast<void *>(grouperNew)},
    {Kv_tp_free, reinterpret_cast<void *>(KvObject_GC_Del)},
    {0, nullptr},
};

KvSlotEntry teeSlots[] = {
    {Kv_tp_doc, const_cast<char *>("_tee(iterable, /)\n--\n\nIterator wrapped to make it copyable.")},
    {Kv_tp_dealloc, reinterpret_cast<void *>(hiddenDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(teeTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(teeClear)},
    {Kv_tp_iter, reinterpret_cast<void *>(KvObject_SelfIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(teeNext)},
    {Kv_tp_methods, teeMethods},
    {Kv_tp_members, teeMembers},
    {Kv_tp_new, reinterpret_cast<void *>(teeNew)},
    {Kv_tp_free, reinterpret_cast<void *>(KvObject_GC_Del)},
    {0, nullptr},
};

// No iter or iternext slot: a link just holds values, and the tee objects do the walking.
KvSlotEntry dataObjectSlots[] = {
    {Kv_tp_doc, const_cast<char *>("teedataobject(iterable, values, next, /)\n--\n\n"
                                   "Data container common to multiple tee objects.")},
    {Kv_tp_dealloc, reinterpret_cast<void *>(hiddenDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(dataObjectTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(dataObjectClear)},
    {Kv_tp_new, reinterpret_cast<void *>(dataObjectNew)},
    {Kv_tp_free, reinterpret_cast<void *>(KvObject_GC_Del)},
    {0, nullptr},
};

}  // namespace

KV_ITER_SPEC(groupbySpec, "groupby", GroupbyObject, groupbySlots)
KvType_Spec grouperSpec = {"itertools._grouper", static_cast<int32_t>(sizeof(GrouperObject)), 0, kHiddenFlags,
                           grouperSlots};
KvType_Spec teeSpec = {"itertools._tee", static_cast<int32_t>(sizeof(TeeObject)), 0, kHiddenFlags, teeSlots};
KvType_Spec teedataobjectSpec = {"itertools._tee_dataobject", static_cast<int32_t>(sizeof(TeeDataObject)), 0,
                                 kHiddenFlags, dataObjectSlots};

// Returns n tee iterators at the same position over one shared chain. The first comes from the
// input, and each further one is a copy of the one before.
KvObject *teeFunction(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("tee", nargs, 1, 2)) return nullptr;
    Kv_ssize_t n = 2;
    if (nargs == 2) {
        n = indexArg(args[1]);
        if (n == -1 && KvErr_Occurred()) return nullptr;
    }
    if (n < 0) {
        KvErr_SetString(KvExc_ValueError, "n cannot be negative");
        return nullptr;
    }
    Ref result{KvTuple_New(n)};
    // n == 0 returns the empty tuple before args[0] is looked at. A failed allocation leaves here
    // too, as null.
    if (!result || n == 0) return result.release();
    Ref it{KvObject_GetIter(args[0])};
    if (!it) return nullptr;
    auto *st = static_cast<ItertoolsState *>(KvModule_GetState(module));
    KvObject *copy = teeFromIterable(st, it.get());
    if (!copy) return nullptr;
    KvTuple_SET_ITEM(result.get(), 0, copy);
    for (Kv_ssize_t i = 1; i < n; i++) {
        // The tuple took over the previous copy's reference, so `copy` is just borrowed when it
        // serves as the source. On failure, dropping the tuple releases the copies made so far.
        copy = teeCopy(copy);
        if (!copy) return nullptr;
        KvTuple_SET_ITEM(result.get(), i, copy);
    }
    return result.release();
}

}  // namespace kv::itertools
