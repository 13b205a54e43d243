// Modules/itertools/itertools_simple.cpp: the itertools iterators that keep a small, fixed state:
// count, repeat, cycle, chain, islice, starmap, compress, filterfalse, dropwhile, takewhile,
// accumulate, pairwise, batched and zip_longest.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "itertools_internal.h"

#include "internal/call.h"
#include "internal/typing.h"
#include "internal/dict.h"
#include "internal/ref.h"

namespace kv::itertools {
namespace {

// Implements iterators that compute their values on demand and share one pattern. A new function
// checks the arguments, gets iterators over any inputs and fills a fresh object; references made
// before the allocation sit in Ref, so an early return drops them. A next function pulls from the
// inputs and returns an owned item, or null for the end as well as for an error, told apart by the
// pending exception. Traverse and clear name the owned fields, and genericDealloc empties an
// object through its clear. The slot tables at the end tie these functions to the specs the module
// builds its types from.
constexpr Kv_ssize_t kSlowMode = INT64_MAX;   // count's fast counter once it holds no machine value

/// The next item of an iterator through its slot; null at the end or on an error.
KvObject *nextOf(KvObject *it) noexcept { return KV_TYPE(it)->tp_iternext(it); }

/// After a null from a next slot: true when a real error is pending (a StopIteration is cleared).
bool realError() noexcept {
    // A next slot may end with no exception at all or with StopIteration set. Both are the plain
    // end here, and clearing StopIteration lets the caller carry on, as chain does with its next
    // input.
    if (!KvErr_Occurred()) return false;
    if (!KvErr_ExceptionMatches(KvExc_StopIteration)) return true;
    KvErr_Clear();
    return false;
}


// ---- count ----

struct CountObject {
    KvObject ob_base;
    // The object has two modes. Below kSlowMode, cnt is the next value and long_cnt is null; at
    // kSlowMode, long_cnt holds the next value as an object and step is added by number
    // arithmetic.
    Kv_ssize_t cnt;
    KvObject *long_cnt;
    KvObject *step;
};

KvObject *countNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    static const char *const keywords[] = {"start", "step", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "count", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[2] = {nullptr, nullptr};
    if (!unpackKeywords(args, kwds, &parser, 0, 2, argv)) return nullptr;
    KvObject *start = argv[0], *step = argv[1];
    if ((start && !KvNumber_Check(start)) || (step && !KvNumber_Check(step))) {
        KvErr_SetString(KvExc_TypeError, "a number is required");
        return nullptr;
    }
    // Fast mode needs integer arguments here and a step of 1 further down. count(5) runs on the
    // machine counter; count(5, 2), count(0.5) and a start of 2**70 run in slow mode.
    bool fast = (!start || KvLong_Check(start)) && (!step || KvLong_Check(step));
    Kv_ssize_t cnt = 0;
    Ref longCnt;
    if (!start) {
        longCnt.reset(KvLong_FromLong(0));
        if (!longCnt) return nullptr;
    } else {
        if (fast) {
            cnt = KvLong_AsSsize_t(start);
            // -1 is a valid start, so only the pending error reveals an overflow. The start is
            // then kept as an object and counted in slow mode.
            if (cnt == -1 && KvErr_Occurred()) {
                KvErr_Clear();
                fast = false;
            }
        }
        longCnt = Ref::borrow(start);
    }
    Ref stepRef{step ? Kv_NewRef(step) : KvLong_FromLong(1)};
    if (!stepRef) return nullptr;
    if (fast) {
        Kv_long one = KvLong_AsLong(stepRef.get());
        if (one == 1) {
            // Fast mode drops the object form; holdSlowCounter builds one if the counter reaches
            // the marker.
            longCnt.reset();
        } else {
            // A step too large for a long leaves an error pending. It merely rules out fast mode,
            // so it must not leave the constructor.
            KvErr_Clear();
            fast = false;
        }
    }
    if (!fast) cnt = kSlowMode;
    auto *c = as<CountObject>(type->tp_alloc(type, 0));
    if (!c) return nullptr;
    c->cnt = cnt;
    c->long_cnt = longCnt.release();
    c->step = stepRef.release();
    return reinterpret_cast<KvObject *>(c);
}

/// In slow mode, makes sure the slow counter is set; false with the error set. A counter that
/// reached the marker value in fast mode (by counting up or by starting there) has no slow
/// counter yet, and the marker itself is the value it stands at.
bool holdSlowCounter(CountObject *c) noexcept {
    // For example, count(INT64_MAX - 1) first returns INT64_MAX - 1 and leaves cnt at INT64_MAX.
    // The next call comes here, finds no object and creates INT64_MAX, the value that is due.
    if (!c->long_cnt) c->long_cnt = KvLong_FromSsize_t(kSlowMode);
    return c->long_cnt != nullptr;
}

KvObject *countNext(KvObject *self) noexcept {
    auto *c = as<CountObject>(self);
    if (c->cnt != kSlowMode) return KvLong_FromSsize_t(c->cnt++);
    if (!holdSlowCounter(c)) return nullptr;
    // The following value is computed before the state changes, so a failing addition leaves the
    // counter where it was.
    KvObject *next = KvNumber_Add(c->long_cnt, c->step);
    if (!next) return nullptr;
    // The reference held on the current value passes to the caller, and the field takes over the
    // one on the new value.
    KvObject *current = c->long_cnt;
    c->long_cnt = next;
    return current;
}

KvObject *countRepr(KvObject *self) noexcept {
    auto *c = as<CountObject>(self);
    // No step is printed here, because fast mode implies a step of 1.
    if (c->cnt != kSlowMode) return KvUnicode_FromFormat("%s(%zd)", shortName(self), c->cnt);
    if (!holdSlowCounter(c)) return nullptr;
    // Only an integer step of 1 is left out: count(0.5) prints as count(0.5), while count(0.5,
    // 1.0) prints both numbers. A step beyond the long range is just not 1, so its overflow error
    // is cleared.
    if (KvLong_Check(c->step)) {
        Kv_long step = KvLong_AsLong(c->step);
        if (step == -1 && KvErr_Occurred()) KvErr_Clear();
        if (step == 1) return KvUnicode_FromFormat("%s(%R)", shortName(self), c->long_cnt);
    }
    return KvUnicode_FromFormat("%s(%R, %R)", shortName(self), c->long_cnt, c->step);
}

// An instance owns a reference to its heap type, so the type is reported along with the fields;
// otherwise the collector could not account for a cycle that runs through the type.
int countTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<CountObject>(self)->long_cnt);
    Kv_VISIT(as<CountObject>(self)->step);
    return 0;
}

int countClear(KvObject *self) noexcept {
    Kv_CLEAR(as<CountObject>(self)->long_cnt);
    Kv_CLEAR(as<CountObject>(self)->step);
    return 0;
}

// ---- repeat ----

struct RepeatObject {
    KvObject ob_base;
    KvObject *element;
    Kv_ssize_t cnt;   // -1: endless
};

KvObject *repeatNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"object", "times", nullptr};
    KvObject *element;
    Kv_ssize_t cnt = -1;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "O|n:repeat", kwlist, &element, &cnt)) return nullptr;
    // A missing count means endless and a negative one means no items, yet both leave cnt
    // negative. The number of arguments given tells them apart: repeat(x, -1) gets cnt 0,
    // repeat(x) keeps -1.
    Kv_ssize_t given = KvTuple_GET_SIZE(args) + (kwds ? KvDict_GET_SIZE(kwds) : 0);
    if (given == 2 && cnt < 0) cnt = 0;
    auto *r = as<RepeatObject>(type->tp_alloc(type, 0));
    if (!r) return nullptr;
    r->element = Kv_NewRef(element);
    r->cnt = cnt;
    return reinterpret_cast<KvObject *>(r);
}

KvObject *repeatNext(KvObject *self) noexcept {
    auto *r = as<RepeatObject>(self);
    // At 0 the iterator stays finished. The value -1 passes both tests unchanged, so an endless
    // repeat does not count.
    if (r->cnt == 0) return nullptr;
    if (r->cnt > 0) r->cnt--;
    return Kv_NewRef(r->element);
}

KvObject *repeatRepr(KvObject *self) noexcept {
    auto *r = as<RepeatObject>(self);
    // The number printed is what remains: repeat('a', 3) shows as repeat('a', 2) after one item.
    if (r->cnt == -1) return KvUnicode_FromFormat("%s(%R)", shortName(self), r->element);
    return KvUnicode_FromFormat("%s(%R, %zd)", shortName(self), r->element, r->cnt);
}

KvObject *repeatLengthHint(KvObject *self, KvObject *) noexcept {
    auto *r = as<RepeatObject>(self);
    // An endless repeat has no length to report. Otherwise cnt is already the number of items
    // still to come.
    if (r->cnt == -1) {
        KvErr_SetString(KvExc_TypeError, "len() of unsized object");
        return nullptr;
    }
    return KvLong_FromSize_t(static_cast<size_t>(r->cnt));
}

int repeatTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<RepeatObject>(self)->element);
    return 0;
}

int repeatClear(KvObject *self) noexcept {
    Kv_CLEAR(as<RepeatObject>(self)->element);
    return 0;
}

// ---- cycle ----

struct CycleObject {
    KvObject ob_base;
    KvObject *it;
    // The items of the first pass, in order. Later passes read from this list alone, so its size
    // grows with the input.
    KvObject *saved;
    Kv_ssize_t index;   // negative during the first pass
};

KvObject *cycleNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    if (!positionalOnly(type, &ItertoolsState::cycle_type, args, kwds, 1, 1)) return nullptr;
    Ref it{KvObject_GetIter(KvTuple_GET_ITEM(args, 0))};
    if (!it) return nullptr;
    Ref saved{KvList_New(0)};
    if (!saved) return nullptr;
    auto *c = as<CycleObject>(type->tp_alloc(type, 0));
    if (!c) return nullptr;
    c->it = it.release();
    c->saved = saved.release();
    c->index = -1;
    return reinterpret_cast<KvObject *>(c);
}

KvObject *cycleNext(KvObject *self) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    auto *c = as<CycleObject>(self);
    if (c->index < 0) {
        KvObject *item = KvIter_Next(c->it);
        if (item) {
            // The list takes its own reference, so the one from KvIter_Next can go to the caller.
            if (KvList_Append(c->saved, item) < 0) {
                Kv_DECREF(item);
                return nullptr;
            }
            return item;
        }
        // KvIter_Next clears StopIteration itself, so whatever is pending here is a real error.
        // index stays negative then, and a later call asks the source again.
        if (KvErr_Occurred()) return nullptr;
        // Set before the source is dropped: dropping it can run code that calls back into this
        // iterator, and such a call must already take the replay path.
        c->index = 0;
        Kv_CLEAR(c->it);
    }
    Kv_ssize_t length = KvList_GET_SIZE(c->saved);
    // An empty input saved nothing, so there is nothing to repeat and later calls end here too.
    if (length == 0) return nullptr;
    if (c->index >= length) c->index = 0;   // the list never shrinks, but stay in bounds
    KvObject *item = Kv_NewRef(KvList_GET_ITEM(c->saved, c->index));
    // With three saved items the index runs 0, 1, 2, 0: at 2, the next position 3 reaches the
    // length and wraps.
    c->index = c->index + 1 >= length ? 0 : c->index + 1;
    return item;
}

int cycleTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<CycleObject>(self)->it);
    Kv_VISIT(as<CycleObject>(self)->saved);
    return 0;
}

int cycleClear(KvObject *self) noexcept {
    Kv_CLEAR(as<CycleObject>(self)->it);
    Kv_CLEAR(as<CycleObject>(self)->saved);
    return 0;
}

// ---- chain ----

struct ChainObject {
    KvObject ob_base;
    // source yields the iterables, and active is the iterator over the current one. A null source
    // means the chain is finished; a null active means the next iterable is still to be fetched.
    KvObject *source;
    KvObject *active;
};

// Both ways to build a chain end here. active is not set, so the code counts on tp_alloc handing
// out zeroed memory: chainNext reads the null as a request for the first iterable.
KvObject *chainMake(KvTypeObject *type, KvObject *iterable) noexcept {
    Ref source{KvObject_GetIter(iterable)};
    if (!source) return nullptr;
    auto *c = as<ChainObject>(type->tp_alloc(type, 0));
    if (!c) return nullptr;
    c->source = source.release();
    return reinterpret_cast<KvObject *>(c);
}

KvObject *chainNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    if (!positionalOnly(type, &ItertoolsState::chain_type, args, kwds, 0, KV_SSIZE_T_MAX)) return nullptr;
    // The argument tuple itself serves as the outer iterable. The arguments become iterators one
    // at a time in chainNext, so one that cannot be iterated is reported only when its turn comes.
    return chainMake(type, args);
}

// As a class method it receives the class it was called on, so a subclass gets an instance of
// itself.
KvObject *chainFromIterable(KvObject *cls, KvObject *iterable) noexcept {
    return chainMake(reinterpret_cast<KvTypeObject *>(cls), iterable);
}

KvObject *chainNext(KvObject *self) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    auto *c = as<ChainObject>(self);
    while (c->source) {
        if (!c->active) {
            KvObject *iterable = KvIter_Next(c->source);
            if (!iterable) {
                // The end and an error finish the chain alike: without a source, later calls
                // return null at once.
                Kv_CLEAR(c->source);
                return nullptr;
            }
            c->active = KvObject_GetIter(iterable);
            Kv_DECREF(iterable);
            // An item that cannot be iterated also finishes the chain for good, with the error
            // left pending.
            if (!c->active) {
                Kv_CLEAR(c->source);
                return nullptr;
            }
        }
        if (KvObject *item = nextOf(c->active)) return item;
        // An error inside the current input keeps both fields, so a later call goes on with the
        // same input.
        if (realError()) return nullptr;
        // The loop moves on to the next iterable and so passes over empty ones within a single
        // call: chain([], [], [1]) gives 1 at the first call.
        Kv_CLEAR(c->active);
    }
    return nullptr;
}

int chainTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<ChainObject>(self)->source);
    Kv_VISIT(as<ChainObject>(self)->active);
    return 0;
}

int chainClear(KvObject *self) noexcept {
    Kv_CLEAR(as<ChainObject>(self)->source);
    Kv_CLEAR(as<ChainObject>(self)->active);
    return 0;
}

// ---- islice ----

struct IsliceObject {
    KvObject ob_base;
    KvObject *it;
    // The index of the next item to give out, while cnt is the number of items taken from the
    // source so far. Items between the two are skipped.
    Kv_ssize_t next;
    Kv_ssize_t stop;   // -1: none
    Kv_ssize_t step;
    Kv_ssize_t cnt;
};

constexpr const char kStopMessage[] =
    "Stop argument for islice() must be None or an integer: 0 <= x <= sys.maxsize.";

/// A bound as a machine size; -1 when it is None, when it is -1, or when it does not convert.
Kv_ssize_t boundOf(KvObject *value, Kv_ssize_t none) noexcept {
    // None gives the caller's default. A failed conversion has its error cleared and becomes -1,
    // so the caller can report it with a ValueError of its own.
    if (value == Kv_None) return none;
    Kv_ssize_t n = KvNumber_AsSsize_t(value, KvExc_OverflowError);
    if (n == -1) KvErr_Clear();
    return n;
}

KvObject *isliceNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    if (!positionalOnly(type, &ItertoolsState::islice_type, args, kwds, 0, KV_SSIZE_T_MAX)) return nullptr;
    KvObject *seq, *a1, *a2 = nullptr, *a3 = nullptr;
    if (!KvArg_UnpackTuple(args, "islice", 2, 4, &seq, &a1, &a2, &a3)) return nullptr;
    Kv_ssize_t start = 0, stop, step = 1;
    // With two arguments the lone bound is the stop; with more, the first bound is the start.
    // islice(s, 5) stops at 5, and islice(s, 5, None) starts at 5 without a stop.
    if (!a2) {
        stop = a1 == Kv_None ? -1 : boundOf(a1, -1);
        // -1 doubles as the marker for no stop, so a -1 that came from anything but None is
        // refused before it could read as unlimited.
        if (a1 != Kv_None && stop == -1) {
            KvErr_SetString(KvExc_ValueError, kStopMessage);
            return nullptr;
        }
    } else {
        start = boundOf(a1, 0);
        stop = a2 == Kv_None ? -1 : boundOf(a2, -1);
        if (a2 != Kv_None && stop == -1) {
            KvErr_SetString(KvExc_ValueError, kStopMessage);
            return nullptr;
        }
    }
    // Catches what the stop checks let through: a stop of -2 or lower, and a start that is
    // negative or did not convert.
    if (start < 0 || stop < -1) {
        KvErr_SetString(KvExc_ValueError,
                        "Indices for islice() must be None or an integer: 0 <= x <= sys.maxsize.");
        return nullptr;
    }
    if (a3 && a3 != Kv_None) {
        step = boundOf(a3, 1);
        // Zero, negative and unconvertible steps all fail here. With a step of at least 1, the
        // next index grows until it overflows or meets the stop.
        if (step < 1) {
            KvErr_SetString(KvExc_ValueError, "Step for islice() must be a positive integer or None.");
            return nullptr;
        }
    }
    Ref it{KvObject_GetIter(seq)};
    if (!it) return nullptr;
    auto *s = as<IsliceObject>(type->tp_alloc(type, 0));
    if (!s) return nullptr;
    s->it = it.release();
    s->next = start;
    s->stop = stop;
    s->step = step;
    s->cnt = 0;
    return reinterpret_cast<KvObject *>(s);
}

KvObject *isliceNext(KvObject *self) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    auto *s = as<IsliceObject>(self);
    if (!s->it) return nullptr;
    KvObject *it = s->it;
    auto iternext = KV_TYPE(it)->tp_iternext;
    // Skipped items are still taken from the source and dropped, even past the stop: islice(s, 5,
    // 3) takes up to five items and returns none.
    while (s->cnt < s->next) {
        KvObject *item = iternext(it);
        if (!item) goto exhausted;
        Kv_DECREF(item);
        s->cnt++;
    }
    // Tested before fetching, so the source is not asked for an item at or beyond the stop.
    if (s->stop != -1 && s->cnt >= s->stop) goto exhausted;
    {
        KvObject *item = iternext(it);
        if (!item) goto exhausted;
        s->cnt++;
        Kv_ssize_t oldNext = s->next;
        // Signed overflow is undefined, so the sum is formed unsigned. A sum past the largest
        // index comes back negative and shows as smaller than oldNext.
        s->next = static_cast<Kv_ssize_t>(static_cast<uint64_t>(s->next) + static_cast<uint64_t>(s->step));
        // Take islice(s, 1, 6, 3): after index 1, next becomes 4; after index 4 it would become 7
        // and is cut to 6. The last call then skips index 5 and ends with exactly six items taken
        // from the source.
        if (s->next < oldNext || (s->stop != -1 && s->next > s->stop)) {
            // Past the largest index with no stop, the next wanted item lies beyond any source
            // that can be walked: pin the index there. The stop marker -1 would hand out the
            // very next item instead.
            s->next = s->stop != -1 ? s->stop : KV_SSIZE_T_MAX;
        }
        return item;
    }
exhausted:
    // Dropping the source makes the end permanent, whether it came from the stop, from the source
    // running out or from an error.
    Kv_CLEAR(s->it);
    return nullptr;
}

int isliceTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<IsliceObject>(self)->it);
    return 0;
}

int isliceClear(KvObject *self) noexcept {
    Kv_CLEAR(as<IsliceObject>(self)->it);
    return 0;
}

// ---- starmap, filterfalse, dropwhile, takewhile: a function over one source ----

struct FuncIterObject {
    KvObject ob_base;
    KvObject *func;
    KvObject *it;
    int flag;   // dropwhile: done dropping; takewhile: stopped
};

// own names the state field of the type being built, which positionalOnly needs to tell that type
// from a subclass. flag is not set here: the next functions count on zeroed memory from tp_alloc.
KvObject *funcIterNew(KvTypeObject *type, KvObject *args, KvObject *kwds,
                      KvTypeObject *ItertoolsState::*own) noexcept {
    if (!positionalOnly(type, own, args, kwds, 2, 2)) return nullptr;
    Ref it{KvObject_GetIter(KvTuple_GET_ITEM(args, 1))};
    if (!it) return nullptr;
    auto *f = as<FuncIterObject>(type->tp_alloc(type, 0));
    if (!f) return nullptr;
    f->func = Kv_NewRef(KvTuple_GET_ITEM(args, 0));
    f->it = it.release();
    return reinterpret_cast<KvObject *>(f);
}

// This constructor and the three after it differ only in the state field they pass. What func and
// flag mean is decided by the type's next function.
KvObject *starmapNew(KvTypeObject *t, KvObject *a, KvObject *k) noexcept {
    return funcIterNew(t, a, k, &ItertoolsState::starmap_type);
}
KvObject *filterfalseNew(KvTypeObject *t, KvObject *a, KvObject *k) noexcept {
    return funcIterNew(t, a, k, &ItertoolsState::filterfalse_type);
}
KvObject *dropwhileNew(KvTypeObject *t, KvObject *a, KvObject *k) noexcept {
    return funcIterNew(t, a, k, &ItertoolsState::dropwhile_type);
}
KvObject *takewhileNew(KvTypeObject *t, KvObject *a, KvObject *k) noexcept {
    return funcIterNew(t, a, k, &ItertoolsState::takewhile_type);
}

KvObject *starmapNext(KvObject *self) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    auto *f = as<FuncIterObject>(self);
    Ref args{nextOf(f->it)};
    if (!args) return nullptr;
    // One item holds all the arguments of one call. An exact tuple is passed as it is and anything
    // else is copied into one, so starmap(pow, [[2, 5]]) calls pow(2, 5).
    if (!KvTuple_CheckExact(args.get())) {
        args.reset(KvSequence_Tuple(args.get()));
        if (!args) return nullptr;
    }
    return KvObject_Call(f->func, args.get(), nullptr);
}

/// The truth of func(item), or of item itself when func is None or bool; -1 on error.
int predicateTruth(KvObject *func, KvObject *item) noexcept {
    // Calling bool would give the same answer as testing the item, so for both values the call is
    // saved.
    if (func == Kv_None || func == reinterpret_cast<KvObject *>(&KvBool_Type)) return KvObject_IsTrue(item);
    Ref result{KvObject_CallOneArg(func, item)};
    if (!result) return -1;
    return KvObject_IsTrue(result.get());
}

KvObject *filterfalseNext(KvObject *self) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    auto *f = as<FuncIterObject>(self);
    auto iternext = KV_TYPE(f->it)->tp_iternext;
    for (;;) {
        KvObject *item = iternext(f->it);
        if (!item) return nullptr;
        int truth = predicateTruth(f->func, item);
        // A false item leaves with its reference. The release below serves both other cases, a
        // true item that is skipped and an error that ends the call.
        if (truth == 0) return item;
        Kv_DECREF(item);
        if (truth < 0) return nullptr;
    }
}

KvObject *dropwhileNext(KvObject *self) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    auto *f = as<FuncIterObject>(self);
    auto iternext = KV_TYPE(f->it)->tp_iternext;
    for (;;) {
        KvObject *item = iternext(f->it);
        if (!item) return nullptr;
        // After the first item that failed the predicate, the rest pass through without calling
        // it.
        if (f->flag) return item;
        Ref result{KvObject_CallOneArg(f->func, item)};
        // A failing predicate loses the item but leaves flag at 0, so a later call goes on testing
        // with the next one.
        if (!result) {
            Kv_DECREF(item);
            return nullptr;
        }
        int truth = KvObject_IsTrue(result.get());
        // The item that ends the dropping is itself returned: with the test x < 3, the input 1, 4,
        // 2 gives 4 and then 2, although 2 would pass the test.
        if (truth == 0) {
            f->flag = 1;
            return item;
        }
        Kv_DECREF(item);
        if (truth < 0) return nullptr;
    }
}

KvObject *takewhileNext(KvObject *self) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    auto *f = as<FuncIterObject>(self);
    if (f->flag) return nullptr;
    KvObject *item = nextOf(f->it);
    if (!item) return nullptr;
    Ref result{KvObject_CallOneArg(f->func, item)};
    if (!result) {
        Kv_DECREF(item);
        return nullptr;
    }
    int truth = KvObject_IsTrue(result.get());
    if (truth > 0) return item;
    Kv_DECREF(item);
    // The item that failed is already taken from the source and is lost: with x < 3, the input 1,
    // 4, 2 gives 1, consumes 4 and leaves 2 unread. An error leaves flag alone, so a later call
    // tries the next item.
    if (truth == 0) f->flag = 1;
    return nullptr;
}

// Serves starmap, filterfalse, dropwhile and takewhile, whose slot tables pass the prefix
// funcIter.
int funcIterTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<FuncIterObject>(self)->func);
    Kv_VISIT(as<FuncIterObject>(self)->it);
    return 0;
}

int funcIterClear(KvObject *self) noexcept {
    Kv_CLEAR(as<FuncIterObject>(self)->func);
    Kv_CLEAR(as<FuncIterObject>(self)->it);
    return 0;
}

// ---- compress ----

struct CompressObject {
    KvObject ob_base;
    KvObject *data;
    KvObject *selectors;
};

KvObject *compressNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    static const char *const keywords[] = {"data", "selectors", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "compress", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[2] = {nullptr, nullptr};
    // Both arguments are required, and either may be given by position or by keyword.
    if (!unpackKeywords(args, kwds, &parser, 2, 2, argv)) return nullptr;
    KvObject *data = argv[0], *selectors = argv[1];
    Ref dataIt{KvObject_GetIter(data)};
    if (!dataIt) return nullptr;
    Ref selectorIt{KvObject_GetIter(selectors)};
    if (!selectorIt) return nullptr;
    auto *c = as<CompressObject>(type->tp_alloc(type, 0));
    if (!c) return nullptr;
    c->data = dataIt.release();
    c->selectors = selectorIt.release();
    return reinterpret_cast<KvObject *>(c);
}

KvObject *compressNext(KvObject *self) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    auto *c = as<CompressObject>(self);
    auto dataNext = KV_TYPE(c->data)->tp_iternext;
    auto selectorNext = KV_TYPE(c->selectors)->tp_iternext;
    for (;;) {
        // The datum is fetched before its selector. When the selectors are the shorter input, one
        // datum beyond them has been taken and is dropped.
        KvObject *datum = dataNext(c->data);
        if (!datum) return nullptr;
        KvObject *selector = selectorNext(c->selectors);
        if (!selector) {
            Kv_DECREF(datum);
            return nullptr;
        }
        int truth = KvObject_IsTrue(selector);
        Kv_DECREF(selector);
        // A true selector passes the datum's reference to the caller. Otherwise it is released
        // first, and then an error ends the call while a false selector goes round again.
        if (truth > 0) return datum;
        Kv_DECREF(datum);
        if (truth < 0) return nullptr;
    }
}

int compressTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<CompressObject>(self)->data);
    Kv_VISIT(as<CompressObject>(self)->selectors);
    return 0;
}

int compressClear(KvObject *self) noexcept {
    Kv_CLEAR(as<CompressObject>(self)->data);
    Kv_CLEAR(as<CompressObject>(self)->selectors);
    return 0;
}

// ---- accumulate ----

struct AccumulateObject {
    KvObject ob_base;
    // The running result. It is null until the first value is known, and is then combined with the
    // next item.
    KvObject *total;
    KvObject *it;
    KvObject *binop;     // null: addition
    KvObject *initial;   // None once given out
};

KvObject *accumulateNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    static const char *const keywords[] = {"iterable", "func", "initial", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "accumulate", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[3] = {nullptr, nullptr, nullptr};
    // At most two arguments may be positional, so initial can only come by keyword. Absent ones
    // are read as None, which makes initial=None the same as leaving it out.
    if (!unpackKeywords(args, kwds, &parser, 1, 2, argv)) return nullptr;
    KvObject *iterable = argv[0], *func = argv[1] ? argv[1] : Kv_None, *initial = argv[2] ? argv[2] : Kv_None;
    Ref it{KvObject_GetIter(iterable)};
    if (!it) return nullptr;
    auto *a = as<AccumulateObject>(type->tp_alloc(type, 0));
    if (!a) return nullptr;
    a->it = it.release();
    a->binop = func == Kv_None ? nullptr : Kv_NewRef(func);
    a->initial = Kv_NewRef(initial);
    return reinterpret_cast<KvObject *>(a);
}

KvObject *accumulateNext(KvObject *self) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    auto *a = as<AccumulateObject>(self);
    // An initial value is given out first, without taking an item from the source, and the field
    // then turns to None so that this happens once. accumulate([1, 2], initial=10) gives 10, 11,
    // 13.
    if (a->initial != Kv_None) {
        Kv_XDECREF(a->total);
        a->total = a->initial;
        a->initial = Kv_NewRef(Kv_None);
        return Kv_NewRef(a->total);
    }
    KvObject *item = nextOf(a->it);
    if (!item) return nullptr;
    // Without an initial value the first item is both the total and the first output, and binop is
    // not called for it: 1, 2, 3 gives 1, 3, 6.
    if (!a->total) {
        a->total = Kv_NewRef(item);
        return item;
    }
    KvObject *next = a->binop ? KvObject_CallFunctionObjArgs(a->binop, a->total, item, nullptr)
                              : KvNumber_Add(a->total, item);
    Kv_DECREF(item);
    // A failed step leaves total as it was, but the item it worked on is already consumed.
    if (!next) return nullptr;
    Kv_SETREF(a->total, next);
    return Kv_NewRef(next);
}

int accumulateTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    auto *a = as<AccumulateObject>(self);
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(a->total);
    Kv_VISIT(a->it);
    Kv_VISIT(a->binop);
    Kv_VISIT(a->initial);
    return 0;
}

int accumulateClear(KvObject *self) noexcept {
    auto *a = as<AccumulateObject>(self);
    Kv_CLEAR(a->total);
    Kv_CLEAR(a->it);
    Kv_CLEAR(a->binop);
    Kv_CLEAR(a->initial);
    return 0;
}

// ---- pairwise ----

struct PairwiseObject {
    KvObject ob_base;
    KvObject *it;
    // The right half of the last pair, kept as the left half of the next one. It is null before
    // the first pair and after the end.
    KvObject *old;
    KvObject *result;
};

KvObject *pairwiseNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    if (!positionalOnly(type, &ItertoolsState::pairwise_type, args, kwds, 1, 1)) return nullptr;
    Ref it{KvObject_GetIter(KvTuple_GET_ITEM(args, 0))};
    if (!it) return nullptr;
    Ref result{KvTuple_Pack(2, Kv_None, Kv_None)};
    if (!result) return nullptr;
    auto *p = as<PairwiseObject>(type->tp_alloc(type, 0));
    if (!p) return nullptr;
    p->it = it.release();
    p->result = result.release();
    return reinterpret_cast<KvObject *>(p);
}

KvObject *pairwiseNext(KvObject *self) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    auto *p = as<PairwiseObject>(self);
    if (!p->it) return nullptr;
    // The first call needs two items. If the source holds just one, the fetch of the second fails
    // and no pair comes out, so pairwise([1]) is empty.
    if (!p->old) {
        p->old = nextOf(p->it);
        if (!p->old) {
            Kv_CLEAR(p->it);
            return nullptr;
        }
        if (!p->it) {   // a re-entrant call ran the source out meanwhile
            Kv_CLEAR(p->old);
            return nullptr;
        }
    }
    // A reference of its own keeps the left item alive: the source can call back into this
    // iterator, which may replace or clear p->old meanwhile.
    Ref old = Ref::borrow(p->old);
    KvObject *item = nextOf(p->it);
    // An error from the source takes the same way out with the exception still pending, and the
    // iterator is finished afterwards.
    if (!item) {
        Kv_CLEAR(p->it);
        Kv_CLEAR(p->old);
        return nullptr;
    }
    KvObject *result = p->result;
    if (reusable(result)) {
        // This is the reference the caller will receive. Taken before the refill, it also makes
        // reusable answer false to a nested call while the old contents are being released.
        Kv_INCREF(result);
        refill(result, 0, Kv_NewRef(old.get()));
        refill(result, 1, Kv_NewRef(item));
        refilled(result);
    } else {
        result = KvTuple_Pack(2, old.get(), item);
        if (!result) {
            Kv_DECREF(item);
            return nullptr;
        }
    }
    // The object takes over the reference on item, since the pair has its own. For 1, 2, 3 the
    // first call gives (1, 2) and keeps 2, and the second gives (2, 3).
    Kv_SETREF(p->old, item);
    return result;
}

int pairwiseTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<PairwiseObject>(self)->it);
    Kv_VISIT(as<PairwiseObject>(self)->old);
    Kv_VISIT(as<PairwiseObject>(self)->result);
    return 0;
}

int pairwiseClear(KvObject *self) noexcept {
    Kv_CLEAR(as<PairwiseObject>(self)->it);
    Kv_CLEAR(as<PairwiseObject>(self)->old);
    Kv_CLEAR(as<PairwiseObject>(self)->result);
    return 0;
}

// ---- batched ----

struct BatchedObject {
    KvObject ob_base;
    KvObject *it;
    Kv_ssize_t batch_size;   // -1 once exhausted
    bool strict;
};

KvObject *batchedNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    static const char *const keywords[] = {"iterable", "n", "strict", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "batched", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[3] = {nullptr, nullptr, nullptr};
    // iterable and n are required, by position or keyword; strict is taken by keyword only.
    if (!unpackKeywords(args, kwds, &parser, 2, 2, argv)) return nullptr;
    KvObject *iterable = argv[0];
    Kv_ssize_t n = indexArg(argv[1]);
    // A plain -1 goes on to the range check below; only a failed conversion returns here, with its
    // own error.
    if (n == -1 && KvErr_Occurred()) return nullptr;
    int strict = argv[2] ? KvObject_IsTrue(argv[2]) : 0;
    if (strict < 0) return nullptr;
    if (n < 1) {
        KvErr_SetString(KvExc_ValueError, "n must be at least one");
        return nullptr;
    }
    Ref it{KvObject_GetIter(iterable)};
    if (!it) return nullptr;
    auto *b = as<BatchedObject>(type->tp_alloc(type, 0));
    if (!b) return nullptr;
    b->it = it.release();
    b->batch_size = n;
    b->strict = strict != 0;
    return reinterpret_cast<KvObject *>(b);
}

KvObject *batchedNext(KvObject *self) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    auto *b = as<BatchedObject>(self);
    if (b->batch_size < 0) return nullptr;
    Kv_ssize_t n = b->batch_size;
    // Made at full size before anything is fetched, so memory is needed for n items even when
    // fewer remain. A short last batch is cut down at the end.
    KvObject *result = KvTuple_New(n);
    if (!result) return nullptr;
    auto iternext = KV_TYPE(b->it)->tp_iternext;
    Kv_ssize_t i = 0;
    for (; i < n; i++) {
        KvObject *item = iternext(b->it);
        if (!item) break;
        KvTuple_SET_ITEM(result, i, item);
    }
    // A full batch returns without looking for the end. With four items and n = 2, the end is
    // found by a third call that stops with i at 0.
    if (i == n) return result;
    // The check at the top looks at batch_size alone, so the end has to be marked there as well as
    // by dropping the source.
    auto exhaust = [b]() noexcept {
        b->batch_size = -1;
        Kv_CLEAR(b->it);
    };
    // realError comes first because it also clears a StopIteration, which must not be pending when
    // a short batch is returned. With no item read there is no batch to give, error or not.
    if (realError() || i == 0) {
        exhaust();
        Kv_DECREF(result);
        return nullptr;
    }
    if (b->strict) {
        exhaust();
        Kv_DECREF(result);
        KvErr_SetString(KvExc_ValueError, "batched(): incomplete batch");
        return nullptr;
    }
    // With five items and n = 2, the third call stops at i = 1 and the tuple shrinks to one item.
    // The iterator is not marked as exhausted here, so the next call asks the source again.
    if (_KvTuple_Resize(&result, i) < 0) return nullptr;
    return result;
}

int batchedTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<BatchedObject>(self)->it);
    return 0;
}

int batchedClear(KvObject *self) noexcept {
    Kv_CLEAR(as<BatchedObject>(self)->it);
    return 0;
}

// ---- zip_longest ----

struct ZipLongestObject {
    KvObject ob_base;
    Kv_ssize_t tuplesize;
    // The number of inputs that have not run out. Zero ends the zip and is also set after an
    // error.
    Kv_ssize_t numactive;
    KvObject *ittuple;   // slots become null as inputs run out
    KvObject *result;
    KvObject *fillvalue;
};

KvObject *zipLongestNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    KvObject *fillvalue = Kv_None;
    // fillvalue is the one keyword accepted. An empty dictionary counts as no keywords, and with
    // two or more the call is refused even if fillvalue is among them.
    if (kwds && KvDict_CheckExact(kwds) && KvDict_GET_SIZE(kwds) > 0) {
        fillvalue = KvDict_GET_SIZE(kwds) == 1 ? KvDict_GetItemString(kwds, "fillvalue") : nullptr;
        if (!fillvalue) {
            // An error that is already pending is kept; the general message stands for a wrong
            // name or too many keywords.
            if (!KvErr_Occurred())
                KvErr_SetString(KvExc_TypeError, "zip_longest() got an unexpected keyword argument");
            return nullptr;
        }
    }
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    Ref ittuple{KvTuple_New(n)};
    if (!ittuple) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *it = KvObject_GetIter(KvTuple_GET_ITEM(args, i));
        // The Ref drops the tuple and with it the iterators made so far; slots not reached yet are
        // null.
        if (!it) return nullptr;
        KvTuple_SET_ITEM(ittuple.get(), i, it);
    }
    Ref result{KvTuple_New(n)};
    if (!result) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) KvTuple_SET_ITEM(result.get(), i, Kv_NewRef(Kv_None));
    auto *z = as<ZipLongestObject>(type->tp_alloc(type, 0));
    if (!z) return nullptr;
    z->tuplesize = n;
    z->numactive = n;
    z->ittuple = ittuple.release();
    z->result = result.release();
    // Up to here fillvalue is borrowed from the keywords or is None, so the object takes a
    // reference of its own.
    z->fillvalue = Kv_NewRef(fillvalue);
    return reinterpret_cast<KvObject *>(z);
}

/// The next item of input i, or the fill value once it ran out; null ends the whole zip.
KvObject *zipLongestItem(ZipLongestObject *z, Kv_ssize_t i) noexcept {
    KvObject *it = KvTuple_GET_ITEM(z->ittuple, i);
    if (!it) return Kv_NewRef(z->fillvalue);
    if (KvObject *item = KvIter_Next(it)) return item;
    z->numactive--;
    // When the last input runs out the zip ends at once, rather than giving a row of nothing but
    // fill values. With inputs 1, 2 and 3 and fill value 0, the rows are (1, 3) and (2, 0), and
    // the third call ends here. Zero makes an error just as final.
    if (z->numactive == 0 || KvErr_Occurred()) {
        z->numactive = 0;
        return nullptr;
    }
    // The slot is emptied before the iterator is released, so code run by the release finds null
    // there and not a dying iterator.
    KvTuple_SET_ITEM(z->ittuple, i, nullptr);
    Kv_DECREF(it);
    return Kv_NewRef(z->fillvalue);
}

KvObject *zipLongestNext(KvObject *self) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    auto *z = as<ZipLongestObject>(self);
    if (z->tuplesize == 0 || z->numactive == 0) return nullptr;
    KvObject *result = z->result;
    // Decided once, before any input runs. The reference taken below would make a second test
    // fail, and it also keeps a nested call on this iterator from refilling the same tuple.
    bool reuse = reusable(result);
    if (reuse) {
        Kv_INCREF(result);
    } else {
        result = KvTuple_New(z->tuplesize);
        if (!result) return nullptr;
    }
    for (Kv_ssize_t i = 0; i < z->tuplesize; i++) {
        KvObject *item = zipLongestItem(z, i);
        if (!item) {
            // For a reused tuple this gives back only the extra reference; z->result keeps it,
            // with the slots before i already refilled. A new tuple is freed with the items it
            // has.
            Kv_DECREF(result);
            return nullptr;
        }
        if (reuse)
            refill(result, i, item);
        else
            KvTuple_SET_ITEM(result, i, item);
    }
    // A tuple fresh from KvTuple_New has no cached hash to forget, so only a reused one needs
    // this.
    if (reuse) refilled(result);
    return result;
}

int zipLongestTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<ZipLongestObject>(self)->ittuple);
    Kv_VISIT(as<ZipLongestObject>(self)->result);
    Kv_VISIT(as<ZipLongestObject>(self)->fillvalue);
    return 0;
}

int zipLongestClear(KvObject *self) noexcept {
    Kv_CLEAR(as<ZipLongestObject>(self)->ittuple);
    Kv_CLEAR(as<ZipLongestObject>(self)->result);
    Kv_CLEAR(as<ZipLongestObject>(self)->fillvalue);
    return 0;
}

// ---- type specs ----

KvMethodEntry repeatMethods[] = {
    {"__length_hint__", KV_CFUNC(repeatLengthHint), METH_ZEROARGS,
     "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry chainMethods[] = {
    {"from_iterable", KV_CFUNC(chainFromIterable), METH_ONEARG | METH_CLASS,
     "from_iterable($type, iterable, /)\n--\n\n"
     "Alternative chain() constructor taking a single iterable argument that evaluates lazily."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "chain is generic over the type of its contents.\n\n"
     "This is the union of the types of the input iterable contents."},
    {nullptr, nullptr, 0, nullptr},
};

// The macro joins the prefix count with Traverse and Clear, so those functions must be named
// countTraverse and countClear. An extra row needs its trailing comma, because the macro places
// the terminator directly behind it.
KvSlotEntry countSlots[] = KV_ITER_SLOTS(count, countNew, countNext,
    "count(start=0, step=1)\n--\n\n"
    "Return a count object whose .__next__() method returns consecutive values.\n\n"
    "Equivalent to:\n    def count(firstval=0, step=1):\n        x = firstval\n"
    "        while 1:\n            yield x\n            x += step",
    {Kv_tp_repr, reinterpret_cast<void *>(countRepr)},);
KvSlotEntry repeatSlots[] = KV_ITER_SLOTS(repeat, repeatNew, repeatNext,
    "repeat(object [,times]) -> create an iterator which returns the object\n"
    "for the specified number of times.  If not specified, returns the object\nendlessly.",
    {Kv_tp_repr, reinterpret_cast<void *>(repeatRepr)}, {Kv_tp_methods, repeatMethods},);
KvSlotEntry cycleSlots[] = KV_ITER_SLOTS(cycle, cycleNew, cycleNext,
    "cycle(iterable, /)\n--\n\n"
    "Return elements from the iterable until it is exhausted. Then repeat the sequence indefinitely.");
KvSlotEntry chainSlots[] = KV_ITER_SLOTS(chain, chainNew, chainNext,
    "chain(*iterables)\n--\n\n"
    "Return a chain object whose .__next__() method returns elements from the\n"
    "first iterable until it is exhausted, then elements from the next\n"
    "iterable, until all of the iterables are exhausted.",
    {Kv_tp_methods, chainMethods},);
KvSlotEntry isliceSlots[] = KV_ITER_SLOTS(islice, isliceNew, isliceNext,
    "islice(iterable, stop) --> islice object\n"
    "islice(iterable, start, stop[, step]) --> islice object\n\n"
    "Return an iterator whose next() method returns selected values from an\n"
    "iterable.  If start is specified, will skip all preceding elements;\n"
    "otherwise, start defaults to zero.  Step defaults to one.  If\n"
    "specified as another value, step determines how many values are\n"
    "skipped between successive calls.  Works like a slice() on a list\n"
    "but returns an iterator.");
KvSlotEntry starmapSlots[] = KV_ITER_SLOTS(funcIter, starmapNew, starmapNext,
    "starmap(function, iterable, /)\n--\n\n"
    "Return an iterator whose values are returned from the function evaluated with an argument tuple taken "
    "from the given sequence.");
KvSlotEntry compressSlots[] = KV_ITER_SLOTS(compress, compressNew, compressNext,
    "compress(data, selectors)\n--\n\n"
    "Return data elements corresponding to true selector elements.\n\n"
    "Forms a shorter iterator from selected data elements using the selectors to\n"
    "choose the data elements.");
KvSlotEntry filterfalseSlots[] = KV_ITER_SLOTS(funcIter, filterfalseNew, filterfalseNext,
    "filterfalse(function, iterable, /)\n--\n\n"
    "Return those items of iterable for which function(item) is false.\n\n"
    "If function is None, return the items that are false.");
KvSlotEntry dropwhileSlots[] = KV_ITER_SLOTS(funcIter, dropwhileNew, dropwhileNext,
    "dropwhile(predicate, iterable, /)\n--\n\n"
    "Drop items from the iterable while predicate(item) is true.\n\n"
    "Afterwards, return every element until the iterable is exhausted.");
KvSlotEntry takewhileSlots[] = KV_ITER_SLOTS(funcIter, takewhileNew, takewhileNext,
    "takewhile(predicate, iterable, /)\n--\n\n"
    "Return successive entries from an iterable as long as the predicate evaluates to true for each entry.");
KvSlotEntry accumulateSlots[] = KV_ITER_SLOTS(accumulate, accumulateNew, accumulateNext,
    "accumulate(iterable, func=None, *, initial=None)\n--\n\n"
    "Return series of accumulated sums (or other binary function results).");
// This table and the one for batched name their allocator; the others leave the slot to be
// inherited.
KvSlotEntry pairwiseSlots[] = KV_ITER_SLOTS(pairwise, pairwiseNew, pairwiseNext,
    "pairwise(iterable, /)\n--\n\n"
    "Return an iterator of overlapping pairs taken from the input iterator.\n\n"
    "    s -> (s0,s1), (s1,s2), (s2, s3), ...",
    {Kv_tp_alloc, reinterpret_cast<void *>(KvType_GenericAlloc)},);
KvSlotEntry batchedSlots[] = KV_ITER_SLOTS(batched, batchedNew, batchedNext,
    "batched(iterable, n, *, strict=False)\n--\n\n"
    "Batch data into tuples of length n. The last batch may be shorter than n.\n\n"
    "Loops over the input iterable and accumulates data into tuples\n"
    "up to size n.  The input is consumed lazily, just enough to\n"
    "fill a batch.  The result is yielded as soon as a batch is full\n"
    "or when the input iterable is exhausted.\n\n"
    "If \"strict\" is True, raises a ValueError if the final batch is shorter\n"
    "than n.",
    {Kv_tp_alloc, reinterpret_cast<void *>(KvType_GenericAlloc)},);
KvSlotEntry zipLongestSlots[] = KV_ITER_SLOTS(zipLongest, zipLongestNew, zipLongestNext,
    "zip_longest(*iterables, fillvalue=None)\n--\n\n"
    "Return a zip_longest object whose .__next__() method returns a tuple where\n"
    "the i-th element comes from the i-th iterable argument.  The .__next__()\n"
    "method continues until the longest iterable in the argument sequence\n"
    "is exhausted and then it raises StopIteration.  When the shorter iterables\n"
    "are exhausted, the fillvalue is substituted in their place.  The fillvalue\n"
    "defaults to None or can be specified by a keyword argument.");
}  // namespace

// The record gives the instance size that tp_alloc provides, so it must be the one the type's
// functions cast to. dropwhile, filterfalse, starmap and takewhile all use FuncIterObject.
KV_ITER_SPEC(accumulateSpec, "accumulate", AccumulateObject, accumulateSlots)
KV_ITER_SPEC(batchedSpec, "batched", BatchedObject, batchedSlots)
KV_ITER_SPEC(chainSpec, "chain", ChainObject, chainSlots)
KV_ITER_SPEC(compressSpec, "compress", CompressObject, compressSlots)
KV_ITER_SPEC(countSpec, "count", CountObject, countSlots)
KV_ITER_SPEC(cycleSpec, "cycle", CycleObject, cycleSlots)
KV_ITER_SPEC(dropwhileSpec, "dropwhile", FuncIterObject, dropwhileSlots)
KV_ITER_SPEC(filterfalseSpec, "filterfalse", FuncIterObject, filterfalseSlots)
KV_ITER_SPEC(isliceSpec, "islice", IsliceObject, isliceSlots)
KV_ITER_SPEC(pairwiseSpec, "pairwise", PairwiseObject, pairwiseSlots)
KV_ITER_SPEC(repeatSpec, "repeat", RepeatObject, repeatSlots)
KV_ITER_SPEC(starmapSpec, "starmap", FuncIterObject, starmapSlots)
KV_ITER_SPEC(takewhileSpec, "takewhile", FuncIterObject, takewhileSlots)
KV_ITER_SPEC(zipLongestSpec, "zip_longest", ZipLongestObject, zipLongestSlots)

}  // namespace kv::itertools
