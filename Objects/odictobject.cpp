// Objects/odictobject.cpp: the ordered dict: order list and node index, the item
// functions, the methods, equality, | and |=, construction, life cycle.
// The items live in the inherited dict table; the list holds keys only. Plain dict
// functions applied to an ordered dict bypass the list, so every walk here tolerates keys
// missing from either side and reports them as KeyError, never as a crash. Walks that run
// Kavrel code (hash, equality, item methods of subclasses) never touch a node after the
// call unless the mutation stamp shows that the list stayed as it was.

#include "odictobject.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/dict.h"
#include "internal/errors.h"
#include "internal/object_reduce.h"
#include "internal/ref.h"
#include "internal/tuple.h"
#include "internal/unicode.h"
#include "odictobject_internal.h"

using namespace kv;

namespace kv {
namespace odict {

// The null result lets functions that return an object raise and return in one statement; those
// that return int ignore it.
KvObject *mutatedError() noexcept {
    KvErr_SetString(KvExc_RuntimeError, "OrderedDict mutated during iteration");
    return nullptr;
}

namespace {

inline KvDictKeysObject *tableOf(KvOrderedDict *od) noexcept { return od->od_dict.ma_keytable; }
inline Kv_ssize_t slotCount(KvDictKeysObject *k) noexcept { return Kv_ssize_t{1} << k->kt_log2size; }

// Entry index of key in the current table, the next free entry index when the table lacks
// it, or -1 with an exception.
Kv_ssize_t tableIndex(KvOrderedDict *od, KvObject *key, Kv_hash_t hash) noexcept {
    KvObject *value;
    Kv_ssize_t ix = _Kv_dict_lookup(asObj(od), key, hash, &value);
    if (ix == IX_ERROR) return -1;
    // A missing key is no error here. With 5 entries in the table it yields 5, and callers look
    // that slot up in order_index like any other, where nodeAt decides whether a node counts.
    if (ix < 0 || !value) return tableOf(od)->kt_entrycount;
    return ix;
}

// order_index is laid out by entry index, so it holds good for one table alone. A resize swaps the
// table and shows up as a different pointer or slot count. The remembered pointer is compared, not
// dereferenced, so it may outlive its table.
bool indexIsCurrent(KvOrderedDict *od) noexcept {
    KvDictKeysObject *k = tableOf(od);
    return od->order_index && od->order_index_keys == k && od->order_index_size == slotCount(k);
}

// The node indexed at i, when it can belong to a key of that hash. A key that left the
// table behind our back leaves a stale node that may share a slot with a newer key; such
// a node is never handed out for the newer key.
KvOrderNode *nodeAt(KvOrderedDict *od, Kv_ssize_t i, Kv_hash_t hash) noexcept {
    // The hash is compared, not the key itself. The caller must have i from entryIndex, which
    // ensures that the index is current and i lies within it.
    KvOrderNode *node = od->order_index[i];
    return node && node->node_hash == hash ? node : nullptr;
}

// Maps every list node to the entry index of its key in the present table. The new array replaces
// the old one after all nodes are placed, so a failure on the way leaves the old index and the
// list as they were.
int rebuildIndex(KvOrderedDict *od) noexcept {
    KvDictKeysObject *k = tableOf(od);
    Kv_ssize_t size = slotCount(k);
    // Checked before the allocation so that the byte count, slots times pointer size, cannot
    // overflow.
    if (size > KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(KvOrderNode *))) {
        KvErr_NoMemory();
        return -1;
    }
    auto **fresh = static_cast<KvOrderNode **>(KvMem_Calloc(static_cast<size_t>(size), sizeof(KvOrderNode *)));
    if (!fresh) {
        KvErr_NoMemory();
        return -1;
    }
    uint64_t stamp = od->order_stamp;
    for (KvOrderNode *node = od->order_head; node; node = node->node_next) {
        // The reference keeps the key alive through the lookup, since an equality method could
        // remove this very node and with it the list's own reference.
        Ref key = Ref::borrow(node->node_key);
        Kv_ssize_t i = tableIndex(od, key.get(), node->node_hash);
        // A lookup may run Kavrel code that reshapes the list or the table under us.
        if (i < 0 || od->order_stamp != stamp || tableOf(od) != k) {
            // A negative index means the lookup has already raised; otherwise the list or table
            // changed, and the error is set here. Leaving at once also avoids reading node_next
            // from a node that may be gone.
            KvMem_Free(fresh);
            if (i >= 0) mutatedError();
            return -1;
        }
        // A node whose key has left the table gets the next free entry index, which can lie past
        // the end of the array, hence the bound.
        if (i < size) fresh[i] = node;
    }
    KvMem_Free(od->order_index);
    od->order_index = fresh;
    od->order_index_size = size;
    od->order_index_keys = k;
    return 0;
}

}  // namespace

// On success order_index matches the current table and the result lies within it, so callers may
// index the array directly as long as they run no Kavrel code in between. A missing key also
// succeeds, with the next free index.
Kv_ssize_t entryIndex(KvOrderedDict *od, KvObject *key, Kv_hash_t hash) noexcept {
    // The table can change while a lookup runs Kavrel code; a few rounds settle it, and
    // a key whose equality keeps reshaping the table is reported rather than chased.
    for (int round = 0; round < 16; round++) {
        if (!indexIsCurrent(od) && rebuildIndex(od) < 0) return -1;
        Kv_ssize_t i = tableIndex(od, key, hash);
        if (i < 0) return -1;
        // The second check is needed because the lookup itself may have replaced the table; i
        // would then belong to the old one, and another round starts with a rebuild.
        if (indexIsCurrent(od) && i < od->order_index_size) return i;
    }
    mutatedError();
    return -1;
}

// Null means either that the key has no node or that hashing or lookup raised, so callers must
// consult KvErr_Occurred. An empty list answers before the key is hashed, which means an
// unhashable key raises nothing here.
KvOrderNode *findNode(KvOrderedDict *od, KvObject *key) noexcept {
    if (!od->order_head) return nullptr;
    Kv_hash_t hash = KvObject_Hash(key);
    if (hash == -1) return nullptr;
    Kv_ssize_t i = entryIndex(od, key, hash);
    if (i < 0) return nullptr;
    return nodeAt(od, i, hash);
}

namespace {

// Expects a node that is on no list. The stamp goes up with each change of links, which is how
// walks in progress learn that their node pointers may be stale.
void linkAtTail(KvOrderedDict *od, KvOrderNode *node) noexcept {
    node->node_prev = od->order_tail;
    node->node_next = nullptr;
    if (od->order_tail) od->order_tail->node_next = node;
    else od->order_head = node;
    od->order_tail = node;
    od->order_stamp++;
}

void linkAtHead(KvOrderedDict *od, KvOrderNode *node) noexcept {
    node->node_next = od->order_head;
    node->node_prev = nullptr;
    if (od->order_head) od->order_head->node_prev = node;
    else od->order_tail = node;
    od->order_head = node;
    od->order_stamp++;
}

}  // namespace

// Gives a key its place at the end of the order. The key must already be in the table, because its
// entry index there decides the slot in order_index. If that slot has a matching node the call
// succeeds without change, so storing a new value under an old key keeps its position.
int appendNode(KvOrderedDict *od, KvObject *key, Kv_hash_t hash) noexcept {
    Ref held = Ref::borrow(key);
    Kv_ssize_t i = entryIndex(od, key, hash);
    if (i < 0) {
        if (!KvErr_Occurred()) _KvErr_SetKeyError(key);
        return -1;
    }
    if (nodeAt(od, i, hash)) return 0;
    auto *node = static_cast<KvOrderNode *>(KvMem_Malloc(sizeof(KvOrderNode)));
    if (!node) {
        KvErr_NoMemory();
        return -1;
    }
    // The reference taken at the top passes to the node, which owns it until dropNode or
    // clearNodes gives it up.
    node->node_key = held.release();
    node->node_hash = hash;
    linkAtTail(od, node);
    // No Kavrel code has run since entryIndex returned, so i still fits the current index.
    od->order_index[i] = node;
    return 0;
}

// Takes the node off the list but neither frees it nor touches order_index. Moving a node relies
// on this: the index slot goes on pointing at the same node while its links change. Removing the
// sole node leaves head and tail both null.
void unlinkNode(KvOrderedDict *od, KvOrderNode *node) noexcept {
    if (od->order_head == node) od->order_head = node->node_next;
    else if (node->node_prev) node->node_prev->node_next = node->node_next;
    if (od->order_tail == node) od->order_tail = node->node_prev;
    else if (node->node_next) node->node_next->node_prev = node->node_prev;
    node->node_next = nullptr;
    node->node_prev = nullptr;
    od->order_stamp++;
}

// Removes a key's node from index and list and frees it. It must run before the key is deleted
// from the table, since the slot is found through the table. Callers that already have the node
// pass it; with null it is looked up here. A key without a node gives 0, not an error.
int dropNode(KvOrderedDict *od, KvOrderNode *node, KvObject *key, Kv_hash_t hash) noexcept {
    if (!od->order_head) return 0;
    uint64_t stamp = od->order_stamp;
    Kv_ssize_t i = entryIndex(od, key, hash);
    if (i < 0) return KvErr_Occurred() ? -1 : 0;
    // A given node is trusted only while the list stayed as it was during the lookup.
    if (node && od->order_stamp != stamp) {
        mutatedError();
        return -1;
    }
    if (!node) node = nodeAt(od, i, hash);
    if (!node) return 0;
    // The slot is emptied only if it holds this node, so another key's node is not lost from the
    // index.
    if (od->order_index[i] == node) od->order_index[i] = nullptr;
    unlinkNode(od, node);
    // The node is off the list by now, so code run by the key's destructor does not meet it when
    // walking from either end.
    Kv_DECREF(node->node_key);
    KvMem_Free(node);
    return 0;
}

// Frees index, nodes and the nodes' key references, and leaves the table alone; callers that empty
// the dict clear the table themselves. It also works on a list that is already empty.
void clearNodes(KvOrderedDict *od) noexcept {
    KvMem_Free(od->order_index);
    KvOrderNode *node = od->order_head;
    od->order_index = nullptr;
    od->order_index_size = 0;
    od->order_index_keys = nullptr;
    od->order_head = nullptr;
    od->order_tail = nullptr;
    // The list is detached first: dropping a key may run a destructor that looks at us.
    while (node) {
        KvOrderNode *next = node->node_next;
        Kv_DECREF(node->node_key);
        KvMem_Free(node);
        node = next;
    }
    od->order_stamp++;
}

// Stores in the table first and then in the list, because appendNode needs the key's entry index.
// The item methods of subclasses are not run.
int setItemWithHash(KvOrderedDict *od, KvObject *key, KvObject *value, Kv_hash_t hash) noexcept {
    KvDictObject *mp = &od->od_dict;
    // Both insert functions consume a reference to key and value, so each gets its own. The shared
    // empty table cannot be written to and needs the variant that sets up a real one.
    int rc = mp->ma_keytable == &_KvDict_EmptyKeys
                 ? _KvDict_InsertIntoEmpty(mp, Kv_NEWREF(key), hash, Kv_NEWREF(value))
                 : _KvDict_InsertStealing(mp, Kv_NEWREF(key), hash, Kv_NEWREF(value));
    if (rc < 0) return -1;
    if (appendNode(od, key, hash) == 0) return 0;
    // Roll the table back so that the key is not left outside the order list.
    KvObject *exc = KvErr_GetRaisedException();
    if (_KvDict_DelItem_KnownHash_LockHeld(asObj(od), key, hash) < 0) {
        KvObject *own = KvErr_GetRaisedException();
        KvException_SetContext(own, exc);
        KvErr_SetRaisedException(own);
    } else {
        KvErr_SetRaisedException(exc);
    }
    return -1;
}

// Removes the node, then the table entry, and returns the value as a new reference. The order list
// decides whether the key exists: without a node, the result is the default or KeyError. The
// caller must hold its own reference to key, as dropping the node releases the list's and the key
// is used again afterwards.
KvObject *popKeyWithHash(KvOrderedDict *od, KvObject *key, KvObject *deflt, Kv_hash_t hash) noexcept {
    if (od->order_head) {
        Kv_ssize_t i = entryIndex(od, key, hash);
        KvOrderNode *node = i >= 0 ? nodeAt(od, i, hash) : nullptr;
        if (node) {
            if (dropNode(od, node, key, hash) < 0) return nullptr;
            KvObject *value;
            int r = _KvDict_PopWithHash(&od->od_dict, key, hash, &value);
            if (r > 0) return value;
            if (r < 0) return nullptr;
        }
    }
    // Tells a failed lookup from a missing key; without it, an error raised by an equality method
    // would be covered up by the default.
    if (KvErr_Occurred()) return nullptr;
    if (deflt) return Kv_NEWREF(deflt);
    _KvErr_SetKeyError(key);
    return nullptr;
}

// Stores pairs from an iterable; every store goes through the item protocol so that a
// subclass's __setitem__ runs.
int addPairs(KvObject *self, KvObject *pairs) noexcept {
    // Earlier pairs stay stored when a later one fails. Each element may be any iterable of
    // exactly two items: ("a", 1) is stored, ("a",) fails on the second fetch, and ("a", 1, 2) is
    // caught by the third.
    Ref it(KvObject_GetIter(pairs));
    if (!it) return -1;
    KvObject *elem;
    int rc;
    while ((rc = KvIter_NextItem(it.get(), &elem)) > 0) {
        Ref pair(elem);
        Ref pairIt(KvObject_GetIter(elem));
        if (!pairIt) return -1;
        KvObject *k = nullptr, *v = nullptr, *extra = nullptr;
        int got = KvIter_NextItem(pairIt.get(), &k);
        if (got < 0) return -1;
        Ref key(k);
        if (got == 0) {
            KvErr_SetString(KvExc_ValueError, "need more than 0 values to unpack");
            return -1;
        }
        got = KvIter_NextItem(pairIt.get(), &v);
        if (got < 0) return -1;
        Ref value(v);
        if (got == 0) {
            KvErr_SetString(KvExc_ValueError, "need more than 1 value to unpack");
            return -1;
        }
        // This fetch should find nothing. Extra is null when the pair ends as expected, hence the
        // null-tolerant release.
        got = KvIter_NextItem(pairIt.get(), &extra);
        Kv_XDECREF(extra);
        if (got < 0) return -1;
        if (got > 0) {
            KvErr_SetString(KvExc_ValueError, "too many values to unpack (expected 2)");
            return -1;
        }
        if (KvObject_SetItem(self, key.get(), value.get()) < 0) return -1;
    }
    return rc < 0 || KvErr_Occurred() ? -1 : 0;
}

// Picks the first source that fits: the item list of an exact dict or frozen dict, then keys()
// with a lookup for each key, then items(), and last the argument itself as an iterable of pairs.
// An ordered dict is not an exact dict and so goes through keys().
int updateFromArg(KvObject *self, KvObject *arg) noexcept {
    if (KvDict_CheckExact(arg) || KvFrozenDict_CheckExact(arg)) {
        // The pairs are collected in a list first, so a __setitem__ that changes arg does not
        // disturb the loop.
        Ref items(_KvDict_ItemsAsList(arg));
        if (!items) return -1;
        return addPairs(self, items.get());
    }
    KvObject *keysMethod = nullptr;
    // A missing attribute leaves the pointer null and falls through to the next kind of source; a
    // negative result is a real error from the attribute lookup.
    if (KvObject_GetOptionalAttr(arg, _Kv_STR(keys), &keysMethod) < 0) return -1;
    if (keysMethod) {
        Ref keys(KvObject_CallNoArgs(keysMethod));
        Kv_DECREF(keysMethod);
        if (!keys) return -1;
        Ref it(KvObject_GetIter(keys.get()));
        if (!it) return -1;
        KvObject *key;
        int rc;
        while ((rc = KvIter_NextItem(it.get(), &key)) > 0) {
            Ref k(key);
            Ref value(KvObject_GetItem(arg, key));
            if (!value || KvObject_SetItem(self, key, value.get()) < 0) return -1;
        }
        return rc < 0 ? -1 : 0;
    }
    KvObject *itemsMethod = nullptr;
    if (KvObject_GetOptionalAttr(arg, _Kv_STR(items), &itemsMethod) < 0) return -1;
    if (itemsMethod) {
        Ref items(KvObject_CallNoArgs(itemsMethod));
        Kv_DECREF(itemsMethod);
        if (!items) return -1;
        return addPairs(self, items.get());
    }
    return addPairs(self, arg);
}

}  // namespace odict
}  // namespace kv

using namespace kv::odict;

// ---- exported functions ----------------------------------------------------------------------

extern "C" {

KvObject *KvODict_New(void) noexcept { return _KvDict_TypeNewSlot(&KvODict_Type, nullptr, nullptr); }

int KvODict_SetItem(KvObject *od, KvObject *key, KvObject *value) noexcept {
    if (!od || !KvODict_Check(od) || !key || !value) {
        KvErr_BadInternalCall();
        return -1;
    }
    Kv_hash_t hash = KvObject_Hash(key);
    if (hash == -1) return -1;
    return setItemWithHash(asOD(od), key, value, hash);
}

// The node goes first, while the table can still give its index. A key unknown to the list passes
// dropNode silently, and the table deletion then has the last word on whether it exists.
int KvODict_DelItem(KvObject *od, KvObject *key) noexcept {
    if (!od || !KvODict_Check(od) || !key) {
        KvErr_BadInternalCall();
        return -1;
    }
    Kv_hash_t hash = KvObject_Hash(key);
    if (hash == -1) return -1;
    if (dropNode(asOD(od), nullptr, key, hash) < 0) return -1;
    return _KvDict_DelItem_KnownHash_LockHeld(od, key, hash);
}

}  // extern "C"

namespace kv {
namespace odict {
namespace {

// ---- slots ---------------------------------------------------------------------------------

int odictAssSubscript(KvObject *od, KvObject *key, KvObject *value) noexcept {
    // The mapping protocol uses this one slot for both store and delete; a null value means
    // delete.
    if (!value) return KvODict_DelItem(od, key);
    Kv_hash_t hash = KvObject_Hash(key);
    if (hash == -1) return -1;
    return setItemWithHash(asOD(od), key, value, hash);
}

void odictDealloc(KvObject *op) noexcept {
    KvOrderedDict *od = asOD(op);
    // Untracking comes first so that the collector cannot visit a half-dismantled object. The base
    // dealloc comes last because it gives up the object's memory, which the steps before it still
    // read.
    KvObject_GC_UnTrack(op);
    Kv_CLEAR(od->order_attrs);
    if (od->order_weakrefs) KvObject_ClearWeakRefs(op);
    clearNodes(od);
    KvDict_Type.tp_dealloc(op);
}

int odictTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    KvOrderedDict *od = asOD(op);
    Kv_VISIT(od->order_attrs);
    // Each node owns a key reference besides the one in the table. Both must be reported, or the
    // collector would see references it cannot account for and keep cycles through keys alive.
    for (KvOrderNode *node = od->order_head; node; node = node->node_next) Kv_VISIT(node->node_key);
    return KvDict_Type.tp_traverse(op, visit, arg);
}

int odictClear(KvObject *op) noexcept {
    Kv_CLEAR(asOD(op)->order_attrs);
    _KvDict_ClearUnlocked(op);
    clearNodes(asOD(op));
    return 0;
}

const char *shortName(KvObject *op) noexcept {
    const char *name = KV_TYPE(op)->tp_name;
    // For "collections.OrderedDict" this yields "OrderedDict"; a name without a dot is returned
    // whole. The result points into tp_name and must not be freed.
    const char *dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

KvObject *odictRepr(KvObject *op) noexcept {
    if (asOD(op)->od_dict.ma_count == 0) return KvUnicode_FromFormat("%s()", shortName(op));
    // A positive result means this object is already being printed further up, as when a dict
    // contains itself, and the inner occurrence becomes "...". Kv_ReprLeave must run on every path
    // after a zero result, including a failed copy.
    int rc = Kv_ReprEnter(op);
    if (rc != 0) return rc > 0 ? KvUnicode_FromString("...") : nullptr;
    KvObject *r = nullptr;
    KvObject *plain = KvDict_Copy(op);
    if (plain) {
        r = KvUnicode_FromFormat("%s(%R)", shortName(op), plain);
        Kv_DECREF(plain);
    }
    Kv_ReprLeave(op);
    return r;
}

}  // namespace

// Walks both lists in step and returns 1 for equal order, 0 for a difference and -1 with an
// exception. Lists of unequal length differ as soon as one runs out; a, b against b, a differs at
// the first pair.
int keysInSameOrder(KvOrderedDict *a, KvOrderedDict *b) noexcept {
    uint64_t stampA = a->order_stamp, stampB = b->order_stamp;
    KvOrderNode *na = a->order_head, *nb = b->order_head;
    for (;;) {
        if (!na && !nb) return 1;
        if (!na || !nb) return 0;
        Ref ka = Ref::borrow(na->node_key);
        Ref kb = Ref::borrow(nb->node_key);
        int eq = KvObject_RichCompareBool(ka.get(), kb.get(), KvCmp_EQUAL);
        if (eq < 0) return -1;
        // The comparison may have freed either node. Both stamps are therefore checked before
        // node_next is read, and before the result is believed.
        if (a->order_stamp != stampA || b->order_stamp != stampB) {
            mutatedError();
            return -1;
        }
        if (eq == 0) return 0;
        na = na->node_next;
        nb = nb->node_next;
    }
}

namespace {

KvObject *odictRichCompare(KvObject *v, KvObject *w, int op) noexcept {
    if (!KvODict_Check(v) || !isDictLike(w) || (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL))
        Kv_RETURN_NOTIMPLEMENTED;
    // The base comparison looks at contents without regard to order. Its answer stands when w is
    // not an ordered dict or when the contents differ; the order is compared only for two ordered
    // dicts with equal contents.
    KvObject *r = KvDict_Type.tp_richcompare(v, w, op);
    if (!r) return nullptr;
    if (!KvODict_Check(w)) return r;
    if ((op == KvCmp_EQUAL && r == Kv_False) || (op == KvCmp_NOT_EQUAL && r == Kv_True)) return r;
    Kv_DECREF(r);
    int same = keysInSameOrder(asOD(v), asOD(w));
    if (same < 0) return nullptr;
    // The order result is turned round for !=: with the same order, == gives True and != gives
    // False, and with a different order the two swap.
    return Kv_NEWREF((same == 1) == (op == KvCmp_EQUAL) ? Kv_True : Kv_False);
}

KvObject *odictIter(KvObject *op) noexcept { return _KvODictIter_New(op, kIterKeys); }

int odictInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept;

// The number protocol calls this with the ordered dict on either side. The result takes the type
// of the left operand if that is an ordered dict, else of the right, and the other operand must be
// dict-like.
KvObject *odictOr(KvObject *a, KvObject *b) noexcept {
    KvObject *left = a, *other = b;
    KvTypeObject *type;
    if (KvODict_Check(a)) {
        type = KV_TYPE(a);
    } else {
        type = KV_TYPE(b);
        other = a;
    }
    if (!isDictLike(other)) Kv_RETURN_NOTIMPLEMENTED;
    // The left operand fills the result and the right one updates it. So {a: 1} | {a: 2, b: 3}
    // gives a: 2, b: 3, where a keeps the place it had on the left.
    Ref result(KvObject_CallOneArg(reinterpret_cast<KvObject *>(type), left));
    if (!result) return nullptr;
    if (updateFromArg(result.get(), b) < 0) return nullptr;
    return result.release();
}

// Unlike |, this accepts any source updateFromArg can read, such as a list of pairs. Pairs stored
// before an error remain in self.
KvObject *odictInplaceOr(KvObject *self, KvObject *other) noexcept {
    if (updateFromArg(self, other) < 0) return nullptr;
    return Kv_NEWREF(self);
}

// ---- methods -------------------------------------------------------------------------------

KvObject *odictFromKeys(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"iterable", "value", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "fromkeys", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 2, 0, 0, buf);
    if (!argv) return nullptr;
    Kv_ssize_t total = nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0);
    KvObject *value = total > 1 && argv[1] ? argv[1] : Kv_None;
    return _KvDict_FromKeys(cls, argv[0], value);
}

KvObject *odictSizeOf(KvObject *self, KvObject *) noexcept {
    KvOrderedDict *od = asOD(self);
    Kv_ssize_t size = _KvDict_SizeOf(&od->od_dict);
    // The index costs one pointer per table slot and the list one node per key. Three items with
    // an 8-slot index add 64 bytes of pointers on a 64-bit platform, plus three nodes.
    size += static_cast<Kv_ssize_t>(sizeof(KvOrderNode *)) * od->order_index_size;
    if (od->order_head) size += static_cast<Kv_ssize_t>(sizeof(KvOrderNode)) * od->od_dict.ma_count;
    return KvLong_FromSsize_t(size);
}

KvObject *odictReduce(KvObject *self, KvObject *) noexcept {
    Ref state(_KvObject_CallGetState(self, 0));
    if (!state) return nullptr;
    Ref items(KvObject_CallMethodObjArgs(self, _Kv_STR(items), nullptr));
    if (!items) return nullptr;
    Ref itemsIter(KvObject_GetIter(items.get()));
    if (!itemsIter) return nullptr;
    Ref empty(KvTuple_New(0));
    if (!empty) return nullptr;
    // The five fields follow the pickle protocol: the type, its empty arguments, the instance
    // state, no list items, and an iterator of pairs. The pairs are stored one by one into an
    // empty instance, which restores the order. Items() is called as a method so that an override
    // in a subclass counts.
    return KvTuple_Pack(5, reinterpret_cast<KvObject *>(KV_TYPE(self)), empty.get(), state.get(), Kv_None,
                        itemsIter.get());
}

KvObject *odictSetDefault(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"key", "default", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "setdefault", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 2, 0, 0, buf);
    if (!argv) return nullptr;
    Kv_ssize_t total = nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0);
    KvObject *key = argv[0];
    KvObject *deflt = total > 1 && argv[1] ? argv[1] : Kv_None;
    // An exact ordered dict works on the table directly. A subclass goes through the generic
    // protocol below, so its __contains__, __getitem__ and __setitem__ take part.
    if (KvODict_CheckExact(self)) {
        KvObject *found = KvDict_GetItemWithError(self, key);
        if (found) return Kv_NEWREF(found);
        // A null result without an exception means the key is missing; with one, the lookup failed
        // and nothing may be inserted.
        if (KvErr_Occurred()) return nullptr;
        Kv_hash_t hash = KvObject_Hash(key);
        if (hash == -1) return nullptr;
        if (setItemWithHash(asOD(self), key, deflt, hash) < 0) return nullptr;
        return Kv_NEWREF(deflt);
    }
    int has = KvSequence_Contains(self, key);
    if (has < 0) return nullptr;
    if (has) return KvObject_GetItem(self, key);
    if (KvObject_SetItem(self, key, deflt) < 0) return nullptr;
    return Kv_NEWREF(deflt);
}

KvObject *odictPop(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"key", "default", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "pop", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 2, 0, 0, buf);
    if (!argv) return nullptr;
    Kv_ssize_t total = nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0);
    KvObject *key = argv[0];
    // Null stands for "no default given" and leads to KeyError, while an explicit None is returned
    // as the default. That is why, unlike in setdefault, an absent argument is not replaced by
    // None.
    KvObject *deflt = total > 1 ? argv[1] : nullptr;
    Kv_hash_t hash = KvObject_Hash(key);
    if (hash == -1) return nullptr;
    return popKeyWithHash(asOD(self), key, deflt, hash);
}

// A "last" flag: absent means true.
int lastFlag(KvObject *const *argv, Kv_ssize_t total, Kv_ssize_t at) noexcept {
    if (total <= at || !argv[at]) return 1;
    return KvObject_IsTrue(argv[at]);
}

KvObject *odictPopItem(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"last", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "popitem", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 1, 0, 0, buf);
    if (!argv) return nullptr;
    int last = lastFlag(argv, nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0), 0);
    if (last < 0) return nullptr;
    KvOrderedDict *od = asOD(self);
    if (!od->order_head) {
        KvErr_SetString(KvExc_KeyError, "dictionary is empty");
        return nullptr;
    }
    KvOrderNode *node = last ? od->order_tail : od->order_head;
    // Popping drops the node together with the list's reference, yet the key is still needed for
    // the table and for the returned pair. The final tuple takes over both this reference and the
    // value's.
    Ref key = Ref::borrow(node->node_key);
    KvObject *value = popKeyWithHash(od, key.get(), nullptr, node->node_hash);
    if (!value) return nullptr;
    return _KvTuple_FromPairSteal(key.release(), value);
}

KvObject *odictKeys(KvObject *self, KvObject *) noexcept { return _KvDict_NewView(self, &KvODictKeys_Type); }
KvObject *odictValues(KvObject *self, KvObject *) noexcept { return _KvDict_NewView(self, &KvODictValues_Type); }
KvObject *odictItems(KvObject *self, KvObject *) noexcept { return _KvDict_NewView(self, &KvODictItems_Type); }

// The positional source is applied before the keywords, so update({"a": 1}, a=2) leaves 2. All
// stores use the item protocol. A null args counts as no positional argument.
KvObject *odictUpdate(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    Kv_ssize_t n = args ? KvTuple_GET_SIZE(args) : 0;
    if (n > 1) {
        KvErr_Format(KvExc_TypeError, "update() takes at most 1 positional argument (%zd given)", n);
        return nullptr;
    }
    if (n == 1) {
        Ref arg = Ref::borrow(KvTuple_GET_ITEM(args, 0));
        if (updateFromArg(self, arg.get()) < 0) return nullptr;
    }
    if (kwds && KvDict_GET_SIZE(kwds) > 0) {
        Ref items(_KvDict_ItemsAsList(kwds));
        if (!items || addPairs(self, items.get()) < 0) return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *odictClearMethod(KvObject *self, KvObject *) noexcept {
    // The same two steps as in odictClear, but the instance attributes are kept.
    _KvDict_ClearUnlocked(self);
    clearNodes(asOD(self));
    Kv_RETURN_NONE;
}

KvObject *odictCopy(KvObject *self, KvObject *) noexcept {
    KvOrderedDict *od = asOD(self);
    bool exact = KvODict_CheckExact(self);
    // A subclass is created by calling its type without arguments, so its constructor must accept
    // that. This may run Kavrel code, which is why the stamp is read afterwards.
    Ref copy(exact ? KvODict_New() : KvObject_CallNoArgs(reinterpret_cast<KvObject *>(KV_TYPE(self))));
    if (!copy) return nullptr;
    uint64_t stamp = od->order_stamp;
    for (KvOrderNode *node = od->order_head; node; node = node->node_next) {
        Ref key = Ref::borrow(node->node_key);
        Kv_hash_t hash = node->node_hash;
        if (exact) {
            KvObject *value = KvDict_GetItemWithError(self, key.get());
            if (!value) {
                if (!KvErr_Occurred()) _KvErr_SetKeyError(key.get());
                return nullptr;
            }
            // The table lends the value without a reference. Inserting into the copy can run
            // equality methods that delete it from self, so it is held until the store is done.
            Ref held = Ref::borrow(value);
            if (setItemWithHash(asOD(copy.get()), key.get(), held.get(), hash) < 0) return nullptr;
        } else {
            Ref value(KvObject_GetItem(self, key.get()));
            if (!value || KvObject_SetItem(copy.get(), key.get(), value.get()) < 0) return nullptr;
        }
        // Checked at the end of each round, before the loop header reads node_next from a node
        // that may have been freed.
        if (od->order_stamp != stamp) return mutatedError();
    }
    return copy.release();
}

KvObject *odictReversed(KvObject *self, KvObject *) noexcept { return _KvODictIter_New(self, kIterKeys | kIterReversed); }

KvObject *odictMoveToEnd(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"key", "last", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "move_to_end", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 2, 0, 0, buf);
    if (!argv) return nullptr;
    KvObject *key = argv[0];
    int last = lastFlag(argv, nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0), 1);
    if (last < 0) return nullptr;
    KvOrderedDict *od = asOD(self);
    if (!od->order_head) {
        _KvErr_SetKeyError(key);
        return nullptr;
    }
    KvOrderNode *end = last ? od->order_tail : od->order_head;
    // The same object already at the wanted end needs no hash or lookup. A key that is equal but a
    // different object takes the full path and is compared by node further down.
    if (end->node_key == key) Kv_RETURN_NONE;
    Ref held = Ref::borrow(key);
    KvOrderNode *node = findNode(od, key);
    if (!node) {
        if (!KvErr_Occurred()) _KvErr_SetKeyError(key);
        return nullptr;
    }
    // With a, b, c, moving a to the end gives b, c, a. The node keeps its address and the table is
    // not changed, so order_index stays valid without a rebuild. A node already in place is left
    // alone, and the stamp with it, so running walks are not disturbed.
    if (last && node != od->order_tail) {
        unlinkNode(od, node);
        linkAtTail(od, node);
    } else if (!last && node != od->order_head) {
        unlinkNode(od, node);
        linkAtHead(od, node);
    }
    Kv_RETURN_NONE;
}

// The flags must match each function's signature: METH_VECTOR with METH_KWARGS passes an argument
// array, a count and keyword names, METH_ARGTUPLE with METH_KWARGS a tuple and a dict, and
// METH_ZEROARGS an unused second argument. The null entry ends the table.
KvMethodEntry odictMethods[] = {
    {"fromkeys", KV_CFUNC(odictFromKeys), METH_VECTOR | METH_KWARGS | METH_CLASS,
     "fromkeys($type, /, iterable, value=None)\n--\n\n"
     "Create a new ordered dictionary with keys from iterable and values set to value."},
    {"__sizeof__", KV_CFUNC(odictSizeOf), METH_ZEROARGS, "__sizeof__($self, /)\n--\n\n"},
    {"__reduce__", KV_CFUNC(odictReduce), METH_ZEROARGS, "Return state information for pickling"},
    {"setdefault", KV_CFUNC(odictSetDefault), METH_VECTOR | METH_KWARGS,
     "setdefault($self, /, key, default=None)\n--\n\n"
     "Insert key with a value of default if key is not in the dictionary.\n\n"
     "Return the value for key if key is in the dictionary, else default."},
    {"pop", KV_CFUNC(odictPop), METH_VECTOR | METH_KWARGS,
     "pop($self, /, key, default=<unrepresentable>)\n--\n\n"
     "od.pop(key[,default]) -> v, remove specified key and return the corresponding value.\n\n"
     "If the key is not found, return the default if given; otherwise,\nraise a KeyError."},
    {"popitem", KV_CFUNC(odictPopItem), METH_VECTOR | METH_KWARGS,
     "popitem($self, /, last=True)\n--\n\n"
     "Remove and return a (key, value) pair from the dictionary.\n\n"
     "Pairs are returned in LIFO order if last is true or FIFO order if false."},
    {"keys", KV_CFUNC(odictKeys), METH_ZEROARGS, ""},
    {"values", KV_CFUNC(odictValues), METH_ZEROARGS, ""},
    {"items", KV_CFUNC(odictItems), METH_ZEROARGS, ""},
    {"update", KV_CFUNC(odictUpdate), METH_ARGTUPLE | METH_KWARGS, ""},
    {"clear", KV_CFUNC(odictClearMethod), METH_ZEROARGS, "clear($self, /)\n--\n\nRemove all items from ordered dict."},
    {"copy", KV_CFUNC(odictCopy), METH_ZEROARGS, "copy($self, /)\n--\n\nA shallow copy of ordered dict."},
    {"__reversed__", KV_CFUNC(odictReversed), METH_ZEROARGS, "od.__reversed__() <==> reversed(od)"},
    {"move_to_end", KV_CFUNC(odictMoveToEnd), METH_VECTOR | METH_KWARGS,
     "move_to_end($self, /, key, last=True)\n--\n\n"
     "Move an existing element to the end (or beginning if last is false).\n\n"
     "Raise KeyError if the element does not exist."},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry odictGetSet[] = {
    {"__dict__", KvObject_GenericGetDict, KvObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Shares the work with update(), so calling __init__ again on a filled dict merges the new items
// instead of replacing the old ones. The argument count is checked here first to give a
// constructor-style message.
int odictInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    Kv_ssize_t n = KvObject_Size(args);
    if (n < 0) return -1;
    if (n > 1) {
        KvErr_Format(KvExc_TypeError, "expected at most 1 argument, got %zd", n);
        return -1;
    }
    KvObject *r = odictUpdate(self, args, kwds);
    if (!r) return -1;
    Kv_DECREF(r);
    return 0;
}

KvNumberSuite odictAsNumber = {.nb_or = odictOr, .nb_inplace_or = odictInplaceOr};
// The length and subscript slots are left null and come from the dict base type; only storing and
// deleting need to keep the list in step.
KvMappingSuite odictAsMapping = {nullptr, nullptr, odictAssSubscript};

}  // namespace
}  // namespace odict
}  // namespace kv

extern "C" {

// Instances are dicts with order fields added, so slots not named here are inherited from
// KvDict_Type. The two offsets tell the runtime where an instance keeps its attributes and weak
// references. Hashing is switched off because the contents can change while equality depends on
// them.
KvTypeObject KvODict_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "collections.OrderedDict",
    .tp_basicsize = sizeof(KvOrderedDict),
    .tp_dealloc = kv::odict::odictDealloc,
    .tp_repr = kv::odict::odictRepr,
    .tp_as_num = &kv::odict::odictAsNumber,
    .tp_as_map = &kv::odict::odictAsMapping,
    .tp_hash = KvObject_HashNotImplemented,
    .tp_flags = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE,
    .tp_doc = "Dictionary that remembers insertion order",
    .tp_traverse = kv::odict::odictTraverse,
    .tp_clear = kv::odict::odictClear,
    .tp_richcompare = kv::odict::odictRichCompare,
    .tp_weaklistoffset = offsetof(KvOrderedDict, order_weakrefs),
    .tp_iter = kv::odict::odictIter,
    .tp_methods = kv::odict::odictMethods,
    .tp_getset = kv::odict::odictGetSet,
    .tp_base = &KvDict_Type,
    .tp_dictoffset = offsetof(KvOrderedDict, order_attrs),
    .tp_init = kv::odict::odictInit,
    .tp_alloc = KvType_GenericAlloc,
};

}  // extern "C"
