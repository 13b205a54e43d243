// Modules/gcmodule.cpp: the built-in `gc` module, Kavrel's window on the cycle collector of
// the calling interpreter. It keeps no state: every function reads or changes the collector
// state of the current thread's interpreter, and `garbage`/`callbacks` are that state's lists.

#include "Kavrel.h"
#include "internal/gc.h"
#include "internal/state.h"

namespace kv {
namespace {

// Lets Kavrel code read and change the cycle collector's settings, counters and object lists. The
// functions fetch the calling interpreter's state through gcState() when they need it, so one copy
// of the code serves several interpreters. Object queries walk circular lists whose head is a
// sentinel and not an object: a walk starts at the head's successor and stops on reaching the head
// again. Unfreezing splices the permanent list back into the oldest generation. KvInit_gc hands
// out the module definition, and gcExec later fills a module object with the state's two lists and
// the debug constants.
KvGCState *gcState() noexcept { return currentGCState(); }

// Works on a head and on an object's link alike, and gives the head itself for an empty list.
// Unlike gc_prev, whose KV_GC_PREV_FLAGS bits must be masked off first, gc_next is used here as a
// plain pointer.
KvGCLink *headAt(KvGCLink *l) noexcept { return reinterpret_cast<KvGCLink *>(l->gc_next); }

KvObject *gcEnable(KvObject *, KvObject *) noexcept {
    // Only the flag changes: no collection is started here, and counts and thresholds keep their
    // values.
    gcState()->enabled = 1;
    Kv_RETURN_NONE;
}

KvObject *gcDisable(KvObject *, KvObject *) noexcept {
    gcState()->enabled = 0;
    Kv_RETURN_NONE;
}

KvObject *gcIsEnabled(KvObject *, KvObject *) noexcept { return KvBool_FromLong(gcState()->enabled != 0); }

// Takes at most one argument, by position or as `generation`, checks it and passes it to the
// collector with the manual reason. The `enabled` flag is not looked at here, so a call still
// reaches the collector after disable().
KvObject *gcCollect(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"generation", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "collect", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[1] = {nullptr};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 1, 0, 0, buf);
    if (argv == nullptr) return nullptr;
    int generation = 2;
    // Positional and keyword arguments are counted together, so argv[0] is read only when the
    // caller passed something; otherwise the default of 2, a full collection, stands. None does
    // not count as omitted here, unlike in gcGetObjects.
    Kv_ssize_t given = nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0);
    if (given > 0 && argv[0] != nullptr) {
        generation = KvLong_AsInt(argv[0]);
        // -1 is both the error result and a possible value. A real -1 sets no exception, falls
        // through to the range check and is reported there as ValueError.
        if (generation == -1 && KvErr_Occurred()) return nullptr;
    }
    if (generation < 0 || generation > 2) {
        KvErr_SetString(KvExc_ValueError, "invalid generation");
        return nullptr;
    }
    int64_t n = _KvGC_CollectGeneration(_KvThreadState_GET(), generation, KV_GC_REASON_MANUAL);
    // The same double meaning applies to the result: only -1 together with a pending exception is
    // a failure.
    if (n == -1 && KvErr_Occurred()) return nullptr;
    return KvLong_FromSsize_t(n);
}

KvObject *gcSetDebug(KvObject *, KvObject *flags) noexcept {
    int value = KvLong_AsInt(flags);
    if (value == -1 && KvErr_Occurred()) return nullptr;
    // The whole mask is replaced, not merged with the old one, and unknown bits are not rejected.
    // To add a flag, the caller must combine it with get_debug(); 0 turns all flags off.
    gcState()->debug = value;
    Kv_RETURN_NONE;
}

KvObject *gcGetDebug(KvObject *, KvObject *) noexcept { return KvLong_FromLong(gcState()->debug); }

KvObject *gcGetCount(KvObject *, KvObject *) noexcept {
    KvGCState *st = gcState();
    return Kv_BuildValue("(iii)", st->generations[0].count, st->generations[1].count, st->generations[2].count);
}

KvObject *gcSetThreshold(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (nargs < 1 || nargs > 3) {
        KvErr_SetString(KvExc_TypeError, "gc.set_threshold requires 1 to 3 arguments");
        return nullptr;
    }
    // All arguments are converted before the first threshold is written, so a failure in the
    // second or third leaves the old settings whole.
    int values[3];
    for (Kv_ssize_t i = 0; i < nargs; i++) {
        values[i] = KvLong_AsInt(args[i]);
        if (values[i] == -1 && KvErr_Occurred()) return nullptr;
    }
    KvGCState *st = gcState();
    // Only the generations given are changed: with one argument, generation 0 gets a new threshold
    // while 1 and 2 keep theirs.
    for (Kv_ssize_t i = 0; i < nargs; i++) st->generations[i].threshold = values[i];
    Kv_RETURN_NONE;
}

KvObject *gcGetThreshold(KvObject *, KvObject *) noexcept {
    KvGCState *st = gcState();
    return Kv_BuildValue("(iii)", st->generations[0].threshold, st->generations[1].threshold,
                         st->generations[2].threshold);
}

/// Appends every object of a generation list except `skip`; -1 on failure.
int appendListObjects(KvObject *result, KvGCLink *head, KvObject *skip) noexcept {
    // An empty list ends the loop at once, because its head links to itself.
    for (KvGCLink *l = headAt(head); l != head; l = headAt(l)) {
        KvObject *op = gcObject(l);
        // The result is a container and may be in the very list being walked; without this test it
        // could end up holding itself.
        if (op == skip) continue;
        if (KvList_Append(result, op) < 0) return -1;
    }
    return 0;
}

// Collects the objects of one generation or of all three into a new list. The permanent list is
// not visited, so frozen objects do not appear until they are unfrozen.
KvObject *gcGetObjects(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"generation", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "get_objects", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[1] = {nullptr};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 1, 0, 0, buf);
    if (argv == nullptr) return nullptr;
    // -1 stands for all generations, and both a missing argument and None leave it in place.
    Kv_ssize_t generation = -1;
    Kv_ssize_t given = nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0);
    if (given > 0 && argv[0] != nullptr && argv[0] != Kv_None) {
        KvObject *index = KvNumber_Index(argv[0]);
        if (index == nullptr) return nullptr;
        generation = KvLong_AsSsize_t(index);
        Kv_DECREF(index);
        if (generation == -1 && KvErr_Occurred()) return nullptr;
    }
    // The audit event comes before the range checks, so a hook also sees values that are about to
    // be rejected, and sees -1 when all generations are asked for.
    if (KvSys_Audit("gc.get_objects", "n", generation) < 0) return nullptr;
    if (generation >= 3) {
        KvErr_Format(KvExc_ValueError,
                     "generation parameter must be less than the number of available generations (%i)", 3);
        return nullptr;
    }
    // -1 must pass because it already means all generations; the first value refused here is -2.
    if (generation < -1) {
        KvErr_SetString(KvExc_ValueError, "generation parameter cannot be negative");
        return nullptr;
    }
    KvObject *result = KvList_New(0);
    if (result == nullptr) return nullptr;
    KvGCState *st = gcState();
    // Turns the choice into an inclusive index range: -1 gives 0 to 2, while 1 gives 1 to 1. The
    // checks above have limited the value to -1 through 2, so the narrowing casts lose nothing.
    int first = generation == -1 ? 0 : static_cast<int>(generation);
    int last = generation == -1 ? 2 : static_cast<int>(generation);
    for (int i = first; i <= last; i++) {
        if (appendListObjects(result, &st->generations[i].head, result) < 0) {
            Kv_DECREF(result);
            return nullptr;
        }
    }
    return result;
}

KvObject *gcGetStats(KvObject *, KvObject *) noexcept {
    KvGCState *st = gcState();
    // Zeroed first, so that an interpreter without a statistics block still yields three
    // dictionaries, all with zero values.
    KvGCStatsEntry current[3] = {};
    if (KvGCGenerationStats *s = st->generation_stats) {
        // Picks the ring entry at the recorded index, or entry 0 when the index lies outside the
        // ring. It returns a copy, so the numbers reported stay fixed even if a collection updates
        // the rings while the dictionaries are being built.
        auto pick = [](const KvGCStatsEntry *ring, int8_t index, int size) {
            return ring[index >= 0 && index < size ? index : 0];
        };
        current[0] = pick(s->young, s->young_index, KV_GC_STATS_RING0);
        current[1] = pick(s->old1, s->old1_index, KV_GC_STATS_RING_OLD);
        current[2] = pick(s->old2, s->old2_index, KV_GC_STATS_RING_OLD);
    }
    KvObject *result = KvList_New(0);
    if (result == nullptr) return nullptr;
    for (const KvGCStatsEntry &e : current) {
        // The casts matter: each "n" in the format reads a Kv_ssize_t from the variable arguments,
        // so a field of another width must be converted before it is passed.
        KvObject *d = Kv_BuildValue("{snsnsnsnsd}", "collections", static_cast<Kv_ssize_t>(e.collections),
                                    "collected", static_cast<Kv_ssize_t>(e.collected), "uncollectable",
                                    static_cast<Kv_ssize_t>(e.uncollectable), "candidates",
                                    static_cast<Kv_ssize_t>(e.candidates), "duration", e.duration);
        if (d == nullptr || KvList_Append(result, d) < 0) {
            // Reached with d null when building failed, or with d still owned when the append
            // failed; the null-tolerant release covers both.
            Kv_XDECREF(d);
            Kv_DECREF(result);
            return nullptr;
        }
        // The list holds its own reference, so the one from Kv_BuildValue is dropped here.
        Kv_DECREF(d);
    }
    return result;
}

KvObject *gcIsTracked(KvObject *, KvObject *obj) noexcept { return KvBool_FromLong(KvObject_GC_IsTracked(obj)); }

KvObject *gcIsFinalized(KvObject *, KvObject *obj) noexcept {
    return KvBool_FromLong(KvObject_GC_IsFinalized(obj));
}

// Traverse callback that compares by identity, not equality. Its 1 stops the traversal early and
// tells gcGetReferrers that a match was found; it does not signal an error.
int referrersVisit(KvObject *op, void *arg) noexcept {
    KvObject *objs = static_cast<KvObject *>(arg);
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(objs); i++)
        if (KvTuple_GET_ITEM(objs, i) == op) return 1;
    return 0;
}

// Finds referrers by brute force: it traverses the objects in the three generations and tests each
// reference against all targets. The cost therefore grows with the number of tracked references
// times the number of arguments. Referrers that are untracked or frozen are not found, since they
// are in none of the lists walked.
KvObject *gcGetReferrers(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    KvObject *objs = KvTuple_FromArray(args, nargs);
    if (objs == nullptr) return nullptr;
    if (KvSys_Audit("gc.get_referrers", "(O)", objs) < 0) {
        Kv_DECREF(objs);
        return nullptr;
    }
    KvObject *result = KvList_New(0);
    if (result == nullptr) {
        Kv_DECREF(objs);
        return nullptr;
    }
    KvGCState *st = gcState();
    for (int i = 0; i < 3; i++) {
        KvGCLink *head = &st->generations[i].head;
        for (KvGCLink *l = headAt(head); l != head; l = headAt(l)) {
            KvObject *op = gcObject(l);
            // The argument tuple refers to every target and the result list refers to what it has
            // gathered, so both could show up as false referrers.
            if (op == objs || op == result) continue;
            KvTraverseFn traverse = KV_TYPE(op)->tp_traverse;
            // Zero means that no reference matched. Because the first match ends the traversal, an
            // object that refers to several targets, or to one target twice, is added once.
            if (traverse == nullptr || traverse(op, referrersVisit, objs) == 0) continue;
            if (KvList_Append(result, op) < 0) {
                Kv_DECREF(result);
                Kv_DECREF(objs);
                return nullptr;
            }
        }
    }
    Kv_DECREF(objs);
    return result;
}

// Traverse callback that gathers each reference it is given. Here 1 does mean failure: it stops
// the traversal, and the exception set by the append is left for gcGetReferents to pass on.
int referentsVisit(KvObject *op, void *arg) noexcept {
    return KvList_Append(static_cast<KvObject *>(arg), op) < 0 ? 1 : 0;
}

KvObject *gcGetReferents(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    {
        // This tuple exists only for the audit event and is released before the walk, which reads
        // the caller's argument array directly.
        KvObject *objs = KvTuple_FromArray(args, nargs);
        if (objs == nullptr) return nullptr;
        int rc = KvSys_Audit("gc.get_referents", "(O)", objs);
        Kv_DECREF(objs);
        if (rc < 0) return nullptr;
    }
    KvObject *result = KvList_New(0);
    if (result == nullptr) return nullptr;
    for (Kv_ssize_t i = 0; i < nargs; i++) {
        KvObject *op = args[i];
        // Objects outside the collector's scheme are passed over without an error, so they simply
        // add nothing to the result.
        if (!KvObject_IS_GC(op)) continue;
        KvTraverseFn traverse = KV_TYPE(op)->tp_traverse;
        if (traverse == nullptr) continue;
        // Nothing removes duplicates: if two arguments refer to the same object, or one refers to
        // it twice, the object is listed each time it is visited.
        if (traverse(op, referentsVisit, result) != 0) {
            Kv_DECREF(result);
            return nullptr;
        }
    }
    return result;
}

KvObject *gcFreeze(KvObject *, KvObject *) noexcept {
    KvThreadState *ts = _KvThreadState_GET();
    // The interpreter normally comes from the thread state; the direct lookup is used only when
    // there is none.
    KvInterpreterState *interp = ts ? ts->interp : _KvInterpreterState_GET();
    _KvGC_Freeze(interp);
    Kv_RETURN_NONE;
}

// Moves the whole permanent list to the end of generation 2 by relinking its two ends, so the time
// does not depend on how many objects are frozen. The generation's `count` is left as it is.
KvObject *gcUnfreeze(KvObject *, KvObject *) noexcept {
    KvGCState *st = gcState();
    KvGCLink *from = &st->permanent.head;
    KvGCLink *to = &st->generations[2].head;
    // An empty list must be left alone: its first and last links would be the permanent head
    // itself, and the splice would chain that sentinel into generation 2 as if it were an object.
    if (from->gc_next != reinterpret_cast<uintptr_t>(from)) {
        KvGCLink *first = headAt(from);
        // The head's gc_prev leads to the last element, which spares a walk. The flag bits stored
        // in the same word must be cleared before it can be used as a pointer.
        KvGCLink *last = reinterpret_cast<KvGCLink *>(from->gc_prev & ~KV_GC_PREV_FLAGS);
        KvGCLink *toLast = reinterpret_cast<KvGCLink *>(to->gc_prev & ~KV_GC_PREV_FLAGS);
        // With A, B frozen and X in generation 2, X now leads to A, A points back to X, B leads to
        // the generation's head and the head points back to B, giving head, X, A, B, head. If
        // generation 2 is empty, toLast is its head and the same four stores still work.
        toLast->gc_next = reinterpret_cast<uintptr_t>(first);
        // The flags in gc_prev belong to the object and not to its position, so only the pointer
        // part is replaced.
        first->gc_prev = reinterpret_cast<uintptr_t>(toLast) | (first->gc_prev & KV_GC_PREV_FLAGS);
        last->gc_next = reinterpret_cast<uintptr_t>(to);
        to->gc_prev = reinterpret_cast<uintptr_t>(last);
        // Linking the permanent head to itself marks its list empty; otherwise later walks from it
        // would run into generation 2 and never meet their starting point.
        from->gc_next = from->gc_prev = reinterpret_cast<uintptr_t>(from);
    }
    Kv_RETURN_NONE;
}

KvObject *gcGetFreezeCount(KvObject *, KvObject *) noexcept {
    KvGCLink *head = &gcState()->permanent.head;
    Kv_ssize_t n = 0;
    // No total is kept, so the links are counted on each call, in time proportional to the number
    // of frozen objects.
    for (KvGCLink *l = headAt(head); l != head; l = headAt(l)) n++;
    return KvLong_FromSsize_t(n);
}

// Fills a newly created module object. The collector's lists must already exist in the current
// interpreter; any failure returns -1 with an exception set.
int gcExec(KvObject *module) noexcept {
    KvGCState *st = gcState();
    if (st->garbage == nullptr || st->callbacks == nullptr) {
        KvErr_SetString(KvExc_SystemError, "the collector's lists do not exist");
        return -1;
    }
    // The module gets the state's own list objects, not copies, so what Kavrel code appends to
    // `callbacks` lands in the list the state holds. Assigning a new list to the module attribute
    // does not change the state's pointer.
    if (KvModule_AddObjectRef(module, "garbage", st->garbage) < 0) return -1;
    if (KvModule_AddObjectRef(module, "callbacks", st->callbacks) < 0) return -1;
    static const struct {
        const char *name;
        Kv_long value;
    } flags[] = {{"DEBUG_STATS", KV_GC_DEBUG_STATS},
                 {"DEBUG_COLLECTABLE", KV_GC_DEBUG_COLLECTABLE},
                 {"DEBUG_UNCOLLECTABLE", KV_GC_DEBUG_UNCOLLECTABLE},
                 {"DEBUG_SAVEALL", KV_GC_DEBUG_SAVEALL},
                 {"DEBUG_LEAK", KV_GC_DEBUG_LEAK}};
    for (const auto &f : flags)
        if (KvModule_AddIntConstant(module, f.name, f.value) < 0) return -1;
    return 0;
}

const char kModuleDoc[] =
    "This module provides access to the garbage collector for reference cycles.\n"
    "\n"
    "enable() -- Enable automatic garbage collection.\n"
    "disable() -- Disable automatic garbage collection.\n"
    "isenabled() -- Returns true if automatic collection is enabled.\n"
    "collect() -- Do a full collection right now.\n"
    "get_count() -- Return the current collection counts.\n"
    "get_stats() -- Return list of dictionaries containing per-generation stats.\n"
    "set_debug() -- Set debugging flags.\n"
    "get_debug() -- Get debugging flags.\n"
    "set_threshold() -- Set the collection thresholds.\n"
    "get_threshold() -- Return the current collection thresholds.\n"
    "get_objects() -- Return a list of all objects tracked by the collector.\n"
    "is_tracked() -- Returns true if a given object is tracked.\n"
    "is_finalized() -- Returns true if a given object has been already finalized.\n"
    "get_referrers() -- Return the list of objects that refer to an object.\n"
    "get_referents() -- Return the list of objects that an object refers to.\n"
    "freeze() -- Freeze all tracked objects and ignore them for future collections.\n"
    "unfreeze() -- Unfreeze all objects in the permanent generation.\n"
    "get_freeze_count() -- Return the number of objects in the permanent generation.\n";

// The flags in each row must agree with the function's parameters: METH_VECTOR functions take an
// array and a count, and METH_KWARGS adds the tuple of keyword names. Change both together. The
// row of nulls ends the table and must stay last.
KvMethodEntry gcMethods[] = {
    {"enable", KV_CFUNC(gcEnable), METH_ZEROARGS,
     "enable($module, /)\n--\n\nEnable automatic garbage collection."},
    {"disable", KV_CFUNC(gcDisable), METH_ZEROARGS,
     "disable($module, /)\n--\n\nDisable automatic garbage collection."},
    {"isenabled", KV_CFUNC(gcIsEnabled), METH_ZEROARGS,
     "isenabled($module, /)\n--\n\nReturns true if automatic garbage collection is enabled."},
    {"collect", KV_CFUNC(gcCollect), METH_VECTOR | METH_KWARGS,
     "collect($module, /, generation=2)\n--\n\nRun the garbage collector.\n\n"
     "With no arguments, run a full collection.  The optional argument\n"
     "may be an integer specifying which generation to collect.  A ValueError\n"
     "is raised if the generation number is invalid.\n\n"
     "The number of unreachable objects is returned."},
    {"set_debug", KV_CFUNC(gcSetDebug), METH_ONEARG,
     "set_debug($module, flags, /)\n--\n\nSet the garbage collection debugging flags.\n\n"
     "  flags\n    An integer that can have the following bits turned on:\n"
     "      DEBUG_STATS - Print statistics during collection.\n"
     "      DEBUG_COLLECTABLE - Print collectable objects found.\n"
     "      DEBUG_UNCOLLECTABLE - Print unreachable but uncollectable objects\n        found.\n"
     "      DEBUG_SAVEALL - Save objects to gc.garbage rather than freeing them.\n"
     "      DEBUG_LEAK - Debug leaking programs (everything but STATS).\n\n"
     "Debugging information is written to sys.stderr."},
    {"get_debug", KV_CFUNC(gcGetDebug), METH_ZEROARGS,
     "get_debug($module, /)\n--\n\nGet the garbage collection debugging flags."},
    {"get_count", KV_CFUNC(gcGetCount), METH_ZEROARGS,
     "get_count($module, /)\n--\n\nReturn a three-tuple of the current collection counts."},
    {"set_threshold", KV_CFUNC(gcSetThreshold), METH_VECTOR,
     "set_threshold(threshold0, [threshold1, [threshold2]])\n"
     "Set the collection thresholds (the collection frequency).\n\n"
     "Setting 'threshold0' to zero disables collection.\n"},
    {"get_threshold", KV_CFUNC(gcGetThreshold), METH_ZEROARGS,
     "get_threshold($module, /)\n--\n\nReturn the current collection thresholds."},
    {"get_objects", KV_CFUNC(gcGetObjects), METH_VECTOR | METH_KWARGS,
     "get_objects($module, /, generation=None)\n--\n\n"
     "Return a list of objects tracked by the collector (excluding the list returned).\n\n"
     "  generation\n    Generation to extract the objects from.\n\n"
     "If generation is not None, return only the objects tracked by the collector\n"
     "that are in that generation."},
    {"get_stats", KV_CFUNC(gcGetStats), METH_ZEROARGS,
     "get_stats($module, /)\n--\n\nReturn a list of dictionaries containing per-generation statistics."},
    {"is_tracked", KV_CFUNC(gcIsTracked), METH_ONEARG,
     "is_tracked($module, obj, /)\n--\n\nReturns true if the object is tracked by the garbage collector.\n\n"
     "Simple atomic objects will return false."},
    {"is_finalized", KV_CFUNC(gcIsFinalized), METH_ONEARG,
     "is_finalized($module, obj, /)\n--\n\nReturns true if the object has been already finalized by the GC."},
    {"get_referrers", KV_CFUNC(gcGetReferrers), METH_VECTOR,
     "get_referrers($module, /, *objs)\n--\n\nReturn the list of objects that directly refer to any of 'objs'."},
    {"get_referents", KV_CFUNC(gcGetReferents), METH_VECTOR,
     "get_referents($module, /, *objs)\n--\n\nReturn the list of objects that are directly referred to by 'objs'."},
    {"freeze", KV_CFUNC(gcFreeze), METH_ZEROARGS,
     "freeze($module, /)\n--\n\nFreeze all current tracked objects and ignore them for future collections.\n\n"
     "This can be used before a fork to make the collector copy-on-write friendly.\n"
     "Note: collection before a fork may free pages for future allocation and thus\n"
     "cause copy-on-write."},
    {"unfreeze", KV_CFUNC(gcUnfreeze), METH_ZEROARGS,
     "unfreeze($module, /)\n--\n\nUnfreeze all objects in the permanent generation.\n\n"
     "Put all objects in the permanent generation back into oldest generation."},
    {"get_freeze_count", KV_CFUNC(gcGetFreezeCount), METH_ZEROARGS,
     "get_freeze_count($module, /)\n--\n\nReturn the number of objects in the permanent generation."},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo gcAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// Support for interpreters with their own lock rests on the functions going through the current
// interpreter's collector state; collector data cached in a static variable would break that. The
// zero row ends the table.
KvSlotEntry gcSlots[] = {
    {Kv_mod_abi, &gcAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(gcExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef gcModuleDef = {KvModuleDef_HEAD_INIT, "gc", kModuleDoc, 0, gcMethods, gcSlots,
                           nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

// Returns the prepared definition and not a finished module; the attributes are added when the
// exec slot runs gcExec on the module object.
extern "C" KV_EXPORT KvObject *KvInit_gc(void) noexcept { return KvModuleDef_Init(&kv::gcModuleDef); }
