// Modules/builtins/bltin_iter.cpp: the iteration builtins (iter, next, all, any, sorted) and the lazy
// iterator types filter, map and zip. map and zip can check in strict mode that all their
// inputs end together; zip recycles its result tuple when the caller dropped it.

#include "bltinmodule.h"

#include "bltin_internal.h"
#include "internal/alloc_guard.h"
#include "internal/call.h"
#include "internal/ref.h"
#include "internal/state.h"

#include <cstddef>
#include <vector>

using kv::Ref;

namespace {

KvObject *asObj(KvTypeObject *t) { return reinterpret_cast<KvObject *>(t); }

/// The step slot of an iterator, or null when the object is not one.
KvIterNextFn stepOf(KvObject *it) { return KvIter_Check(it) ? KV_TYPE(it)->tp_iternext : nullptr; }

/// After an iterator gave nothing: 0 at a clean end (a StopIteration cleared), -1 with an
/// error pending.
int endOfIteration() {
    // An iterator may end by returning null with no error set or with StopIteration set; both
    // count as a clean end.
    if (!KvErr_Occurred()) return 0;
    if (!KvErr_ExceptionMatches(KvExc_StopIteration)) return -1;
    KvErr_Clear();
    return 0;
}

/// Builds the tuple of iterators of args[first..n), or null.
KvObject *iteratorsOf(KvObject *const *args, Kv_ssize_t first, Kv_ssize_t n) {
    // Slots are shifted by `first`: map passes 1 to skip its function, so args[1] lands in slot 0,
    // while zip passes 0. If a later argument is not iterable, the Ref drops the tuple with the
    // iterators gathered so far.
    Ref iters{KvTuple_New(n - first)};
    if (!iters) return nullptr;
    for (Kv_ssize_t i = first; i < n; i++) {
        KvObject *it = KvObject_GetIter(args[i]);
        if (it == nullptr) return nullptr;
        KvTuple_SET_ITEM(iters.get(), i - first, it);
    }
    return iters.release();
}

/// The strict-mode check after iterator `i` (of `iters`) ran out while others may not have.
/// Returns null always: with ValueError when the lengths differ, with nothing (a clean
/// end) when every other iterator is exhausted too.
KvObject *strictMismatch(const char *fname, KvObject *iters, Kv_ssize_t i) {
    // A real error from the iterator takes precedence over any complaint about length.
    if (endOfIteration() < 0) return nullptr;
    // Supplies the text between "argument" and the number: k = 1 gives "argument 1", k = 2 gives
    // "arguments 1-2".
    auto plural = [](Kv_ssize_t k) { return k == 1 ? " " : "s 1-"; };
    // Iterators are stepped in order, so when i is not 0 the ones before it have already given an
    // item this round. With i = 2 the message reads "argument 3 is shorter than arguments 1-2".
    if (i != 0) {
        KvErr_Format(KvExc_ValueError, "%s() argument %zd is shorter than argument%s%zd", fname, i + 1, plural(i), i);
        return nullptr;
    }
    // The first iterator ended, so the others must be probed to learn whether they end as well. A
    // probe that yields an item consumes and discards it; j = 1 then reports "argument 2 is longer
    // than argument 1".
    for (Kv_ssize_t j = 1; j < KvTuple_GET_SIZE(iters); j++) {
        KvObject *it = KvTuple_GET_ITEM(iters, j);
        KvObject *item = KV_TYPE(it)->tp_iternext(it);
        if (item != nullptr) {
            Kv_DECREF(item);
            KvErr_Format(KvExc_ValueError, "%s() argument %zd is longer than argument%s%zd", fname, j + 1, plural(j), j);
            return nullptr;
        }
        if (endOfIteration() < 0) return nullptr;
    }
    return nullptr;
}

// ---- filter ----

struct FilterObject {
    // The object owns both references. `func` may be None, which filterNext treats as a plain
    // truth test, and `it` is already an iterator, not the iterable passed in.
    KvObject ob_base;
    KvObject *func;
    KvObject *it;
};

// `iters` is a tuple with one iterator per iterable, at least one, as newMap demands. `strict` can
// change after creation through __setstate__.
struct MapObject {
    KvObject ob_base;
    KvObject *iters;
    KvObject *func;
    int32_t strict;
};

// `tuplesize` equals the length of both `iters` and `result`. `result` is the tuple that zipNext
// tries to hand out again; it starts out filled with None.
struct ZipObject {
    KvObject ob_base;
    Kv_ssize_t tuplesize;
    KvObject *iters;
    KvObject *result;
    int32_t strict;
};

// An unchecked cast: it relies on `ob_base` being the first member of each object struct.
template <class T>
T *as(KvObject *op) {
    return reinterpret_cast<T *>(op);
}

// The iterator is obtained before the object is allocated, so a non-iterable argument fails with
// nothing to undo. If allocation fails, the Ref releases the iterator.
KvObject *newFilter(KvTypeObject *type, KvObject *func, KvObject *seq) {
    Ref it{KvObject_GetIter(seq)};
    if (!it) return nullptr;
    KvObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as<FilterObject>(self)->func = Kv_NEWREF(func);
    as<FilterObject>(self)->it = it.release();
    return self;
}

KvObject *filterNew(KvTypeObject *type, KvObject *args, KvObject *kwds) {
    // Keywords are refused for filter itself and for subclasses that keep its tp_init. A subclass
    // with its own tp_init may take keywords, which are ignored here.
    if ((type == &KvFilter_Type || type->tp_init == KvFilter_Type.tp_init) && !_KvArg_NoKeywords("filter", kwds))
        return nullptr;
    if (!_KvArg_CheckPositional("filter", KvTuple_GET_SIZE(args), 2, 2)) return nullptr;
    return newFilter(type, KvTuple_GET_ITEM(args, 0), KvTuple_GET_ITEM(args, 1));
}

KvObject *filterVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    if (!_KvArg_NoKwnames("filter", kwnames)) return nullptr;
    Kv_ssize_t n = KvVectorcall_NARGS(nargsf);
    if (!_KvArg_CheckPositional("filter", n, 2, 2)) return nullptr;
    return newFilter(reinterpret_cast<KvTypeObject *>(type), args[0], args[1]);
}

void filterDealloc(KvObject *self) {
    // Untracking comes first, so the collector cannot traverse the object while its fields are
    // being released.
    KvObject_GC_UnTrack(self);
    Kv_XDECREF(as<FilterObject>(self)->func);
    Kv_XDECREF(as<FilterObject>(self)->it);
    KV_TYPE(self)->tp_free(self);
}

int filterTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    Kv_VISIT(as<FilterObject>(self)->it);
    Kv_VISIT(as<FilterObject>(self)->func);
    return 0;
}

KvObject *filterNext(KvObject *self) {
    if (kv::iteratorStackGuard()) return nullptr;
    FilterObject *f = as<FilterObject>(self);
    KvIterNextFn step = KV_TYPE(f->it)->tp_iternext;
    // None and bool give the same answer as testing the item itself, so the call per item is
    // saved.
    bool plainTruth = f->func == Kv_None || f->func == asObj(&KvBool_Type);
    for (;;) {
        KvObject *item = step(f->it);
        // Null is passed on as it came, with or without an error pending; the caller tells a clean
        // end from a failure.
        if (item == nullptr) return nullptr;
        int ok;
        if (plainTruth) {
            ok = KvObject_IsTrue(item);
        } else {
            KvObject *good = KvObject_CallOneArg(f->func, item);
            if (good == nullptr) {
                Kv_DECREF(item);
                return nullptr;
            }
            ok = KvObject_IsTrue(good);
            Kv_DECREF(good);
        }
        // The reference from step() goes to the caller. A rejected item, or one whose truth test
        // raised, is released below.
        if (ok > 0) return item;
        Kv_DECREF(item);
        if (ok < 0) return nullptr;
    }
}

KvObject *filterReduce(KvObject *self, KvObject *) {
    // The live iterator is stored, not the original iterable, so a rebuilt filter continues from
    // the current position.
    return Kv_BuildValue("O(OO)", asObj(KV_TYPE(self)), as<FilterObject>(self)->func, as<FilterObject>(self)->it);
}

// ---- map ----

KvObject *newMap(KvTypeObject *type, KvObject *const *args, Kv_ssize_t n, int strict) {
    // This check must come before iteratorsOf, which would otherwise be asked for a tuple of size
    // -1 when n is 0.
    if (n < 2) {
        KvErr_SetString(KvExc_TypeError, "map() must have at least two arguments.");
        return nullptr;
    }
    Ref iters{iteratorsOf(args, 1, n)};
    if (!iters) return nullptr;
    KvObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as<MapObject>(self)->iters = iters.release();
    as<MapObject>(self)->func = Kv_NEWREF(args[0]);
    as<MapObject>(self)->strict = strict;
    return self;
}

KvObject *mapNew(KvTypeObject *type, KvObject *args, KvObject *kwds) {
    int strict = 0;
    if (kwds != nullptr) {
        static const char *const kwlist[] = {"strict", nullptr};
        // The positional arguments are any number of iterables, so the parser gets an empty tuple
        // in their place and checks the keywords alone.
        Ref empty{KvTuple_New(0)};
        if (!empty) return nullptr;
        if (!KvArg_ParseTupleAndKeywords(empty.get(), kwds, "|$p:map", kwlist, &strict)) return nullptr;
    }
    return newMap(type, &KvTuple_GET_ITEM(args, 0), KvTuple_GET_SIZE(args), strict);
}

KvObject *mapVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    auto *tp = reinterpret_cast<KvTypeObject *>(type);
    // A call with keywords takes the generic route, which ends in mapNew where `strict` is parsed.
    // Without keywords, strict is 0.
    if (kwnames != nullptr && KvTuple_GET_SIZE(kwnames) != 0)
        return _KvObject_MakeTpCall(_KvThreadState_GET(), type, args, KvVectorcall_NARGS(nargsf), kwnames);
    return newMap(tp, args, KvVectorcall_NARGS(nargsf), 0);
}

void mapDealloc(KvObject *self) {
    KvObject_GC_UnTrack(self);
    Kv_XDECREF(as<MapObject>(self)->iters);
    Kv_XDECREF(as<MapObject>(self)->func);
    KV_TYPE(self)->tp_free(self);
}

int mapTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    Kv_VISIT(as<MapObject>(self)->iters);
    Kv_VISIT(as<MapObject>(self)->func);
    return 0;
}

KvObject *mapNext(KvObject *self) {
    if (kv::iteratorStackGuard()) return nullptr;
    MapObject *m = as<MapObject>(self);
    Kv_ssize_t n = KvTuple_GET_SIZE(m->iters);
    // Up to five arguments fit in this array, which spares the usual call a heap allocation; `big`
    // must outlive the call because `stack` may point into it.
    KvObject *small[5];
    std::vector<KvObject *> big;
    KvObject **stack = small;
    if (n > 5) {
        // One slot per iterator the program passed to map().
        if (!kv::growOrNoMemory([&] { big.resize(static_cast<size_t>(n)); })) return nullptr;
        stack = big.data();
    }
    // `got` counts the items owned in `stack`. It stays below n when an iterator gave nothing, and
    // is then also the index of that iterator.
    Kv_ssize_t got = 0;
    for (; got < n; got++) {
        KvObject *it = KvTuple_GET_ITEM(m->iters, got);
        KvObject *item = KV_TYPE(it)->tp_iternext(it);
        if (item == nullptr) break;
        stack[got] = item;
    }
    KvObject *result = nullptr;
    if (got == n) {
        result = KvObject_Vectorcall(m->func, stack, static_cast<size_t>(n), nullptr);
        result = _Kv_CheckFunctionResult(_KvThreadState_GET(), m->func, result, nullptr);
    }
    // The call only borrows the arguments, so the items are released here both after a call and
    // after a round cut short.
    for (Kv_ssize_t i = 0; i < got; i++) Kv_DECREF(stack[i]);
    // With inputs of lengths 3 and 2, the third round stops with got = 1 and strict mode reports
    // argument 2 as shorter. Without strict, the null result and any pending error go to the
    // caller unchanged.
    if (got < n && m->strict) return strictMismatch("map", m->iters, got);
    return result;
}

KvObject *mapReduce(KvObject *self, KvObject *) {
    MapObject *m = as<MapObject>(self);
    Kv_ssize_t n = KvTuple_GET_SIZE(m->iters);
    Ref args{KvTuple_New(n + 1)};
    if (!args) return nullptr;
    KvTuple_SET_ITEM(args.get(), 0, Kv_NEWREF(m->func));
    for (Kv_ssize_t i = 0; i < n; i++) KvTuple_SET_ITEM(args.get(), i + 1, Kv_NEWREF(KvTuple_GET_ITEM(m->iters, i)));
    // The "N" format takes over the tuple's reference, hence release(). The third element, True,
    // is the state handed to setStrict on rebuilding, since the constructor arguments do not carry
    // the flag.
    if (m->strict) return Kv_BuildValue("ONO", asObj(KV_TYPE(self)), args.release(), Kv_True);
    return Kv_BuildValue("ON", asObj(KV_TYPE(self)), args.release());
}

// Serves map and zip alike. The flag is stored only after the truth test succeeded, so a failing
// state leaves the old value in place.
template <class T>
KvObject *setStrict(KvObject *self, KvObject *state) {
    int strict = KvObject_IsTrue(state);
    if (strict < 0) return nullptr;
    as<T>(self)->strict = strict;
    Kv_RETURN_NONE;
}

// ---- zip ----

KvObject *zipNew(KvTypeObject *type, KvObject *args, KvObject *kwds) {
    int strict = 0;
    if (kwds != nullptr) {
        static const char *const kwlist[] = {"strict", nullptr};
        Ref empty{KvTuple_New(0)};
        if (!empty) return nullptr;
        if (!KvArg_ParseTupleAndKeywords(empty.get(), kwds, "|$p:zip", kwlist, &strict)) return nullptr;
    }
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    Ref iters{iteratorsOf(&KvTuple_GET_ITEM(args, 0), 0, n)};
    if (!iters) return nullptr;
    Ref result{KvTuple_New(n)};
    if (!result) return nullptr;
    // The slots need real objects, because zipNext releases the old item of each slot it refills.
    for (Kv_ssize_t i = 0; i < n; i++) KvTuple_SET_ITEM(result.get(), i, Kv_NEWREF(Kv_None));
    KvObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    ZipObject *z = as<ZipObject>(self);
    z->tuplesize = n;
    z->iters = iters.release();
    z->result = result.release();
    z->strict = strict;
    return self;
}

void zipDealloc(KvObject *self) {
    KvObject_GC_UnTrack(self);
    Kv_XDECREF(as<ZipObject>(self)->iters);
    Kv_XDECREF(as<ZipObject>(self)->result);
    KV_TYPE(self)->tp_free(self);
}

int zipTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    // Both tuples can take part in reference cycles, the result tuple through the items of the
    // last row it held.
    Kv_VISIT(as<ZipObject>(self)->iters);
    Kv_VISIT(as<ZipObject>(self)->result);
    return 0;
}

KvObject *zipNext(KvObject *self) {
    if (kv::iteratorStackGuard()) return nullptr;
    ZipObject *z = as<ZipObject>(self);
    Kv_ssize_t n = z->tuplesize;
    // zip() without iterables is exhausted from the start, in strict mode too.
    if (n == 0) return nullptr;
    KvObject *result = z->result;
    // A count of 1 means that only this zip object holds the tuple, so changing it cannot be seen
    // by the caller. A loop that unpacks each row gets the same tuple back; list(zip(...)) keeps
    // the rows and so needs a new tuple each time.
    bool reuse = KV_REFCNT(result) == 1;
    if (reuse) {
        // This is the reference returned to the caller. Taking it before the iterators run also
        // raises the count to 2, so a nested call on the same zip object builds its own tuple.
        Kv_INCREF(result);
    } else {
        result = KvTuple_New(n);
        if (result == nullptr) return nullptr;
    }
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *it = KvTuple_GET_ITEM(z->iters, i);
        KvObject *item = KV_TYPE(it)->tp_iternext(it);
        if (item == nullptr) {
            // Drops the extra reference of a reused tuple, or frees a new one with the items set
            // so far. A reused tuple may then hold a mix of old and new items, which the next
            // successful round overwrites.
            Kv_DECREF(result);
            if (z->strict) return strictMismatch("zip", z->iters, i);
            return nullptr;
        }
        if (reuse) {
            KvObject *old = KvTuple_GET_ITEM(result, i);
            // The new item is stored before the old one is released, since that release may run
            // arbitrary code that must not find a dead object in the slot.
            KvTuple_SET_ITEM(result, i, item);
            Kv_DECREF(old);
        } else {
            KvTuple_SET_ITEM(result, i, item);
        }
    }
    // The collector may have untracked the recycled tuple while it held only atoms.
    if (reuse) _KvTuple_Rearm(result);
    return result;
}

KvObject *zipReduce(KvObject *self, KvObject *) {
    ZipObject *z = as<ZipObject>(self);
    // The iterators go in as constructor arguments and continue from their current positions. The
    // row tuple is left out, because zipNew makes a fresh one.
    if (z->strict) return Kv_BuildValue("OOO", asObj(KV_TYPE(self)), z->iters, Kv_True);
    return Kv_BuildValue("OO", asObj(KV_TYPE(self)), z->iters);
}

KvMethodEntry filterMethods[] = {
    {"__reduce__", KV_CFUNC(filterReduce), METH_ZEROARGS, "Return state information for pickling."},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry mapMethods[] = {
    {"__reduce__", KV_CFUNC(mapReduce), METH_ZEROARGS, "Return state information for pickling."},
    {"__setstate__", KV_CFUNC(setStrict<MapObject>), METH_ONEARG, "Set state information for unpickling."},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry zipMethods[] = {
    {"__reduce__", KV_CFUNC(zipReduce), METH_ZEROARGS, "Return state information for pickling."},
    {"__setstate__", KV_CFUNC(setStrict<ZipObject>), METH_ONEARG, "Set state information for unpickling."},
    {nullptr, nullptr, 0, nullptr},
};

// The GC flag goes with the traverse functions and the untracking in the deallocators; the
// base-type flag permits subclasses, which is why the constructors allocate through
// type->tp_alloc.
constexpr uint32_t kIterFlags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE;

}  // namespace

extern "C" {

// Both ways of creating a filter, tp_new and tp_vectorcall, end in newFilter. The object is its
// own iterator, so a second loop over it resumes where the first stopped.
KvTypeObject KvFilter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "filter",
    .tp_basicsize = sizeof(FilterObject),
    .tp_dealloc = filterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = kIterFlags,
    .tp_doc = "filter(function, iterable, /)\n--\n\n"
              "Return an iterator yielding those items of iterable for which function(item)\n"
              "is true. If function is None, return the items that are true.",
    .tp_traverse = filterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = filterNext,
    .tp_methods = filterMethods,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = filterNew,
    .tp_free = KvObject_GC_Del,
    .tp_vectorcall = filterVectorcall,
};

// The vectorcall entry spares plain calls the argument tuple; calls with keywords still reach
// mapNew.
KvTypeObject KvMap_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "map",
    .tp_basicsize = sizeof(MapObject),
    .tp_dealloc = mapDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = kIterFlags,
    .tp_doc = "map(function, iterable, /, *iterables, strict=False)\n--\n\n"
              "Make an iterator that computes the function using arguments from\n"
              "each of the iterables. Stops when the shortest iterable is exhausted;\n"
              "with strict=True, raises ValueError when the iterables differ in length.",
    .tp_traverse = mapTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = mapNext,
    .tp_methods = mapMethods,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = mapNew,
    .tp_free = KvObject_GC_Del,
    .tp_vectorcall = mapVectorcall,
};

// No tp_vectorcall is set here, so zipNew handles creation with and without keywords.
KvTypeObject KvZip_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "zip",
    .tp_basicsize = sizeof(ZipObject),
    .tp_dealloc = zipDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = kIterFlags,
    .tp_doc = "zip(*iterables, strict=False)\n--\n\n"
              "The zip object yields n-length tuples, where n is the number of iterables\n"
              "passed as positional arguments to zip(). Stops when the shortest iterable is\n"
              "exhausted; with strict=True, raises ValueError when they differ in length.",
    .tp_traverse = zipTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = zipNext,
    .tp_methods = zipMethods,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = zipNew,
    .tp_free = KvObject_GC_Del,
};

}  // extern "C"

namespace kv::bltin {

KvObject *iter(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"", "stop_value", "stop_exception", nullptr};
    KvObject *obj = nullptr, *stopValue = nullptr, *stopExc = nullptr;
    // The common one-argument call skips the parser.
    if (kwnames == nullptr && nargs == 1) return KvObject_GetIter(args[0]);
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "O|O$O:iter", kwlist, &obj, &stopValue, &stopExc))
        return nullptr;
    // iter(obj) with neither stop argument given asks for obj's own iterator. A stop_value of None
    // is not null, so it counts as given and selects the callable form.
    if (stopValue == nullptr && stopExc == nullptr) return KvObject_GetIter(obj);
    if (!KvCallable_Check(obj)) {
        KvErr_SetString(KvExc_TypeError, "iter(): the first argument must be callable");
        return nullptr;
    }
    // stopValue may be null here, when stop_exception alone was given. Without stop_exception,
    // StopIteration is used.
    return _KvCallIter_NewWithStop(obj, stopValue, stopExc ? stopExc : KvExc_StopIteration);
}

KvObject *next(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("next", nargs, 1, 2)) return nullptr;
    KvObject *it = args[0];
    KvIterNextFn step = stepOf(it);
    if (step == nullptr) {
        KvErr_Format(KvExc_TypeError, "'%.200s' object is not an iterator", KV_TYPE(it)->tp_name);
        return nullptr;
    }
    KvObject *value = step(it);
    if (value != nullptr) return value;
    // The default replaces a clean end only; another exception from the iterator still reaches the
    // caller.
    if (nargs == 2) {
        if (endOfIteration() < 0) return nullptr;
        return Kv_NEWREF(args[1]);
    }
    // An iterator may end without setting an error, but a builtin that returns null must have one
    // pending, so StopIteration is supplied.
    if (!KvErr_Occurred()) KvErr_SetNone(KvExc_StopIteration);
    return nullptr;
}

/// all() when `want` is false, any() when it is true: stops at the first item whose truth
/// equals `want`.
KvObject *allOrAny(KvObject *iterable, bool want) {
    Ref it{KvObject_GetIter(iterable)};
    if (!it) return nullptr;
    KvIterNextFn step = KV_TYPE(it.get())->tp_iternext;
    for (;;) {
        KvObject *item = step(it.get());
        if (item == nullptr) break;
        int truth = KvObject_IsTrue(item);
        Kv_DECREF(item);
        if (truth < 0) return nullptr;
        // For all(), want is false: [1, 0, 2] stops at 0 and returns False, leaving 2 unread. For
        // any(), the same list stops at 1 and returns True.
        if ((truth > 0) == want) return KvBool_FromLong(want);
    }
    if (endOfIteration() < 0) return nullptr;
    // No item matched, so the answer is the opposite: an empty iterable gives True for all() and
    // False for any().
    return KvBool_FromLong(!want);
}

KvObject *all(KvObject *, KvObject *iterable) noexcept { return allOrAny(iterable, false); }
KvObject *any(KvObject *, KvObject *iterable) noexcept { return allOrAny(iterable, true); }

KvObject *sorted(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!_KvArg_CheckPositional("sorted", nargs, 1, 1)) return nullptr;
    // The copy in a new list leaves the caller's object unchanged and lets any iterable be sorted.
    Ref list{KvSequence_List(args[0])};
    if (!list) return nullptr;
    Ref sort{KvObject_GetAttrString(list.get(), "sort")};
    if (!sort) return nullptr;
    // The keywords (key, reverse) pass through to list.sort unchanged, values after args[0].
    Ref result{KvObject_Vectorcall(sort.get(), args + 1, 0, kwnames)};
    if (!result) return nullptr;
    // list.sort works in place, so its own result serves as an error check and the list is what
    // gets returned.
    return list.release();
}

}  // namespace kv::bltin
