// Objects/odictobject_iter.cpp: iterators over an ordered dict's list and the three
// view types. An iterator holds the next key, not a node: a node may be freed by any
// change of the list, a key reference stays valid, and the node is found again through
// the node index at the next step.

#include "odictobject.h"

#include "Kavrel.h"
#include "internal/dict.h"
#include "internal/errors.h"
#include "internal/ref.h"
#include "internal/tuple.h"
#include "odictobject_internal.h"

using namespace kv;
using namespace kv::odict;

namespace {

// Walks an ordered dict's list one step per call and hands out keys, values or pairs according to
// the kind bits. _KvODictIter_New records the dict's entry count and order stamp, and nextKey
// compares both with the live dict before it looks at the list. iterNext then turns the key from
// nextKey into what the kind asks for. The view types reach the same constructor through viewIter.
// A null iter_next_key ends the walk at the next step, and a null iter_odict makes every later
// step return null without an exception.
struct ODictIterObject {
    KvObject ob_base;
    int32_t iter_kind;
    KvObject *iter_odict;  // null once finished
    Kv_ssize_t iter_expected_count;
    uint64_t iter_expected_stamp;
    KvObject *iter_next_key;
    KvObject *iter_pair;
};

inline ODictIterObject *asIter(KvObject *op) noexcept { return reinterpret_cast<ODictIterObject *>(op); }

void finish(ODictIterObject *it) noexcept {
    Kv_CLEAR(it->iter_next_key);
    Kv_CLEAR(it->iter_odict);
}

// Gives the caller the reference that iter_next_key held, then refills the field with the
// neighbour's key. For a forward walk over a, b the calls return a (b is stored), b (null is
// stored), then null with the dict dropped. Null comes with an exception except at the normal end.
KvObject *nextKey(ODictIterObject *it) noexcept {
    if (!it->iter_next_key) {
        Kv_CLEAR(it->iter_odict);
        return nullptr;
    }
    KvOrderedDict *od = asOD(it->iter_odict);
    // Tested before the count, so a change that alters both is reported as a mutation.
    if (od->order_stamp != it->iter_expected_stamp) {
        mutatedError();
        finish(it);
        return nullptr;
    }
    if (od->od_dict.ma_count != it->iter_expected_count) {
        KvErr_SetString(KvExc_RuntimeError, "OrderedDict changed size during iteration");
        // No real count equals -1, so a later call fails too, even if the dict has gone back to
        // its old size.
        it->iter_expected_count = -1;
        return nullptr;
    }
    KvOrderNode *node = findNode(od, it->iter_next_key);
    if (!node) {
        // findNode also returns null on failure, so KeyError is set only when no exception is
        // pending. The key is cleared afterwards because the error needs it.
        if (!KvErr_Occurred()) _KvErr_SetKeyError(it->iter_next_key);
        Kv_CLEAR(it->iter_next_key);
        return nullptr;
    }
    KvObject *key = it->iter_next_key;
    KvOrderNode *next = (it->iter_kind & kIterReversed) ? node->node_prev : node->node_next;
    it->iter_next_key = next ? Kv_NEWREF(next->node_key) : nullptr;
    return key;
}

KvObject *iterNext(KvObject *op) noexcept {
    ODictIterObject *it = asIter(op);
    if (!it->iter_odict) return nullptr;
    KvObject *key = nextKey(it);
    if (!key) return nullptr;
    // Keys-only kinds (2 and 3) leave here without a value lookup. Kinds with the values bit need
    // the key for the lookup even when they don't return it.
    if (!(it->iter_kind & kIterValues)) return key;
    KvObject *value;
    int r = KvDict_GetItemRef(it->iter_odict, key, &value);
    if (r <= 0) {
        if (r == 0) _KvErr_SetKeyError(key);
        Kv_DECREF(key);
        finish(it);
        return nullptr;
    }
    if (!(it->iter_kind & kIterKeys)) {
        Kv_DECREF(key);
        return value;
    }
    // The pair made by the constructor holds two Nones and has one owner, so the first step can
    // already refill it. A caller that keeps a pair gets fresh tuples in later steps, which are
    // not stored in iter_pair.
    KvObject *pair = it->iter_pair;
    if (pair && Kv_REFCNT(pair) == 1) {
        // Nobody else holds the last pair: hand it out again with new items.
        Kv_INCREF(pair);
        KvObject *oldKey = KvTuple_GET_ITEM(pair, 0);
        KvObject *oldValue = KvTuple_GET_ITEM(pair, 1);
        KvTuple_SET_ITEM(pair, 0, key);
        KvTuple_SET_ITEM(pair, 1, value);
        // A hash cached for the previous items would be wrong for the new ones.
        reinterpret_cast<KvTupleObject *>(pair)->ob_cachedhash = -1;
        // The old items are released only once both slots are refilled, because a release can run
        // arbitrary code.
        Kv_XDECREF(oldKey);
        Kv_XDECREF(oldValue);
        // The tuple may be untracked from when its items could not form cycles; the new items may
        // be able to.
        if (!KvObject_GC_IsTracked(pair)) KvObject_GC_Track(pair);
        return pair;
    }
    KvObject *fresh = _KvTuple_FromPairSteal(key, value);
    if (!fresh) finish(it);
    return fresh;
}

// Untracking comes first so that a collection set off by the releases below can't visit a
// half-dismantled iterator.
void iterDealloc(KvObject *op) noexcept {
    ODictIterObject *it = asIter(op);
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(it->iter_odict);
    Kv_XDECREF(it->iter_next_key);
    Kv_XDECREF(it->iter_pair);
    KvObject_GC_Del(op);
}

// Visits the same three references that iterDealloc drops; a new owned field belongs in both.
int iterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    ODictIterObject *it = asIter(op);
    Kv_VISIT(it->iter_odict);
    Kv_VISIT(it->iter_next_key);
    Kv_VISIT(it->iter_pair);
    return 0;
}

// Returns the iter builtin with a list of what is left: after a is taken from a, b, c, the list is
// b, c. A finished iterator gives an empty list, and an error while the copy runs is passed on.
KvObject *iterReduce(KvObject *op, KvObject *) noexcept {
    ODictIterObject *it = asIter(op);
    // A copy is run to the end so that the iterator itself does not advance.
    Ref copy(_KvObject_GC_New(&KvODictIter_Type));
    if (!copy) return nullptr;
    ODictIterObject *c = asIter(copy.get());
    c->iter_kind = it->iter_kind;
    c->iter_odict = Kv_XNEWREF(it->iter_odict);
    c->iter_expected_count = it->iter_expected_count;
    c->iter_expected_stamp = it->iter_expected_stamp;
    c->iter_next_key = Kv_XNEWREF(it->iter_next_key);
    // With no pair to reuse, the copy builds a new tuple for each item.
    c->iter_pair = nullptr;
    KvObject_GC_Track(copy.get());
    KvObject *list = KvSequence_List(copy.get());
    if (!list) return nullptr;
    KvObject *iterFn = builtinNamed("iter");
    if (!iterFn) {
        Kv_DECREF(list);
        return nullptr;
    }
    // The N codes take over both references, so neither is released here.
    return Kv_BuildValue("N(N)", iterFn, list);
}

KvMethodEntry iterMethods[] = {
    {"__reduce__", KV_CFUNC(iterReduce), METH_ZEROARGS, "Return state information for pickling"},
    {nullptr, nullptr, 0, nullptr},
};

// The check is needed because _KvODictIter_New casts its argument without testing the type.
KvObject *viewIter(KvObject *view, int kind) noexcept {
    KvObject *d = reinterpret_cast<KvDictViewObject *>(view)->view_dict;
    if (!d || !KvODict_Check(d)) {
        KvErr_Format(KvExc_TypeError, "%s requires an OrderedDict", KV_TYPE(view)->tp_name);
        return nullptr;
    }
    return _KvODictIter_New(d, kind);
}

// The kinds passed on are 2 for keys, 4 for values and 6 for items; the reversed forms add 1.
KvObject *keysIter(KvObject *v) noexcept { return viewIter(v, kIterKeys); }
KvObject *itemsIter(KvObject *v) noexcept { return viewIter(v, kIterKeys | kIterValues); }
KvObject *valuesIter(KvObject *v) noexcept { return viewIter(v, kIterValues); }
KvObject *keysReversed(KvObject *v, KvObject *) noexcept { return viewIter(v, kIterKeys | kIterReversed); }
KvObject *itemsReversed(KvObject *v, KvObject *) noexcept {
    return viewIter(v, kIterKeys | kIterValues | kIterReversed);
}
KvObject *valuesReversed(KvObject *v, KvObject *) noexcept { return viewIter(v, kIterValues | kIterReversed); }

KvMethodEntry keysMethods[] = {
    {"__reversed__", KV_CFUNC(keysReversed), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry itemsMethods[] = {
    {"__reversed__", KV_CFUNC(itemsReversed), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry valuesMethods[] = {
    {"__reversed__", KV_CFUNC(valuesReversed), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

extern "C" {

KvObject *_KvODictIter_New(KvObject *odObj, int kind) noexcept {
    KvOrderedDict *od = asOD(odObj);
    KvObject *pair = nullptr;
    // Both bits must be set: kinds 6 and 7 get a pair, while 2 to 5 leave it null.
    if ((kind & (kIterKeys | kIterValues)) == (kIterKeys | kIterValues)) {
        pair = _KvTuple_FromPairSteal(Kv_NEWREF(Kv_None), Kv_NEWREF(Kv_None));
        if (!pair) return nullptr;
    }
    KvObject *op = _KvObject_GC_New(&KvODictIter_Type);
    if (!op) {
        Kv_XDECREF(pair);
        return nullptr;
    }
    ODictIterObject *it = asIter(op);
    it->iter_pair = pair;
    it->iter_kind = kind;
    // An empty dict has no first node, so the next key is null and the first step ends the walk.
    KvOrderNode *first = (kind & kIterReversed) ? od->order_tail : od->order_head;
    it->iter_next_key = first ? Kv_NEWREF(first->node_key) : nullptr;
    it->iter_expected_count = od->od_dict.ma_count;
    it->iter_expected_stamp = od->order_stamp;
    it->iter_odict = Kv_NEWREF(odObj);
    // Tracking waits until every field is set, since iterTraverse reads them.
    KvObject_GC_Track(op);
    return op;
}

KvTypeObject KvODictIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "odict_iterator",
    .tp_basicsize = sizeof(ODictIterObject),
    .tp_dealloc = iterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = iterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = iterNext,
    .tp_methods = iterMethods,
};

KvTypeObject KvODictKeys_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "odict_keys",
    .tp_iter = keysIter,
    .tp_methods = keysMethods,
    .tp_base = &KvDictKeys_Type,
};

KvTypeObject KvODictItems_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "odict_items",
    .tp_iter = itemsIter,
    .tp_methods = itemsMethods,
    .tp_base = &KvDictItems_Type,
};

KvTypeObject KvODictValues_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "odict_values",
    .tp_iter = valuesIter,
    .tp_methods = valuesMethods,
    .tp_base = &KvDictValues_Type,
};

}  // extern "C"
